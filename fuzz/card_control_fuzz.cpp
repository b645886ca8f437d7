// Throws arbitrary request sequences at a card's control device, the way a broken or hostile
// control program could, and stops at the first request after which the machine is no longer
// sound: a rule of the platform broken, pool memory left behind, the card's identity changed, or
// the card's DMA engine sent outside the memory the driver gave it.
//
// A world (the machine, the driver loaded, one card plugged, started and moving samples) lives
// for kWorldInputs inputs: bringing up a card costs far more than a request. Each input is a
// short sequence of requests sent by one user process through the ordinary user-mode device
// path, on a handle that process keeps open. A request may instead come from an administrator's
// process, which may map buffers and register windows. After every input the world is back where
// it was: what the input attached, mapped or allocated is given back through the protocol (or,
// for one administrator input in kAdminLifetime, by ending the process, after which nothing the
// driver mapped or attached for it may be left), and no pool allocation has been added.
//
// Worlds take turns: world N has one processor when N is even and two when N is odd, its bring-up
// interleaved by seed N. On two processors the interleaving of every input is fixed by the input
// itself: the scheduler is reseeded with a hash of the input's bytes before its first request.
// A retired world is taken down the way an uninstall would (the processes end, the driver is
// unloaded), and the pool must then be empty. What the machine keeps for ended processes and
// finished contexts goes with the world; the record of the driver's notifications is cleared
// after every input.
//
// Reproducing a failure: the report names the world and the input's seed. Run the target on the
// failing input with CARD_CONTROL_FUZZ_WORLD set to the world's number, e.g.
//   CARD_CONTROL_FUZZ_WORLD=7 build/fuzz/fuzz/card_control_fuzz build/fuzz/crash-<sha1>
// which builds world 7 (two processors, bring-up seed 7) and runs the input in it. The input meets
// a fresh world rather than one earlier inputs have changed (mixer values, clock settings); a
// fault that needs that history shows with the inputs that made it, e.g. the corpus run again in
// the same world. A failure at a world's take-down comes of all the inputs it served; the input
// saved with it only began the next world.
//
// Input layout, repeated until the bytes run out or kMaxRequests were sent:
//   selector(1) flags(1) then, for most selectors,
//     in_length(2) out_length(2) [code(1 or 4)] patch_offset(2) patch_length(1) patch bytes
//   or, for a mixer selector, target(1) index(1) kind(1) sub(1) value(1 [+4])
// The selector picks the code: mostly a row of the driver's own request table, sometimes another
// function or method of the same device type, sometimes four bytes of the input, and sometimes a
// well-formed mixer record built from the mixer's ranges and their extremes. The flags make the
// lengths ones the code's row accepts instead of the raw ones, start the input from the previous
// answer (so references the driver handed out come back), let simulated time run after the
// request (until the driver's next timer tick or card interrupt), and send it from the
// administrator's process.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/control/card_control.h"
#include "fuzz/fuzz_support.h"
#include "driver/core/card.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/parameters.h"
#include "driver/core/register_access.h"
#include "driver/driver_entry.h"
#include "driver/mixer/mixer_card.h"
#include "driver/mixer/mixer_types.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/inspect/section.h"
#include "platform/user/io.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/phys_memory.h"
#include "sim/pnp.h"
#include "sim/process.h"

namespace {

using namespace fuzz_support;

constexpr const char* kHardwareId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
constexpr const char* kDeviceName = "\\\\.\\nelvo8Crd000";
constexpr size_t kMaxRequests = 8;
constexpr uint32_t kMaxInput = 4096;
constexpr uint32_t kMaxOutput = 12 * 1024;  // room for the largest numbered answer
// After a request whose flag asks for it, the machine runs until the driver has done the next
// piece of work that time brings (a tick of its timer, an interrupt of the card), which the
// timer's period keeps well under this bound; in steps, so that it stops soon after.
constexpr sim::Nanos kRunAfterRequest = sim::kMilli;
constexpr sim::Nanos kRunStep = 50 * sim::kMicro;
// Ending a process closes its handle, which saves the whole card: too slow for every input.
constexpr uint64_t kAdminLifetime = 64;
// Inputs a world serves before the next one (with the other number of processors) replaces it.
constexpr uint64_t kWorldInputs = 4096;
// Memory the card's DMA may be given in all. A buffer request of hundreds of megabytes would
// otherwise be granted and filled byte by byte, for nothing a smaller one does not show; one the
// machine cannot give is refused, which the driver must survive too.
constexpr size_t kDmaMemory = size_t{8} << 20;
const char* const kWorldVariable = "CARD_CONTROL_FUZZ_WORLD";

// What identifies the world and the input in flight, for the report of a failure; written out
// only then.
struct Where {
    std::string (*describe)() = nullptr;
    std::string phase = "bring-up of the first world";
};
Where g_where;

[[noreturn]] void Fail(const std::string& what) {
    const std::string where = g_where.describe != nullptr ? g_where.describe() : g_where.phase;
    std::fprintf(stderr, "card control fuzz: %s\n  in %s\n", what.c_str(), where.c_str());
    std::fflush(stderr);
    std::abort();
}

// Flag bits of a request.
constexpr uint8_t kFlagRecordInput = 0x01;   // in_length is one the code's row accepts
constexpr uint8_t kFlagRecordOutput = 0x02;  // out_length is one the code's row accepts
constexpr uint8_t kFlagFromAnswer = 0x04;    // the input starts as the previous answer
constexpr uint8_t kFlagRunTime = 0x08;       // let the machine run after the request
constexpr uint8_t kFlagAdmin = 0x10;         // sent by the input's administrator process

// Selector ranges: rows of the request table, mixer records, any code of the family, raw codes.
constexpr uint8_t kFirstMixerSelector = 176;
constexpr uint8_t kFirstFamilySelector = 200;
constexpr uint8_t kFirstRawSelector = 240;

int Processors(uint64_t world) { return world % 2 == 0 ? 1 : 2; }

sim::MachineOptions WorldOptions(uint64_t world) {
    return sim::Processors(Processors(world), world, sim::RecordingViolations());
}

// One world: a machine with the driver loaded and one card running.
struct World {
    const uint64_t number;
    sim::Machine machine;
    uint64_t inputs = 0;
    kern::DriverObject* driver = nullptr;
    sim::CardModel* card = nullptr;
    sim::DmaEngine* dma = nullptr;
    nelvo8::CardCore* core = nullptr;
    nelvo8::HardwareIdentity identity{};
    uint64_t work_items_at_start = 0;
    sim::Process* process = nullptr;
    user::Handle handle = user::kNullHandle;
    sim::Process* admin = nullptr;
    user::Handle admin_handle = user::kNullHandle;

    explicit World(uint64_t n) : number(n), machine(WorldOptions(n)) {
        g_where = Where{nullptr, "bring-up of " + Name()};
        machine.memory().set_capacity(kDmaMemory);
        driver = kern::inspect::LoadDriver(u"nelvo8", nelvo8::DriverEntry);
        if (driver == nullptr) Fail("the driver did not load");
        // The card's log of register writes is for tests that read it back. Nothing here does,
        // and keeping it would cost a part of every register write.
        const int slot = machine.pnp().Plug(kHardwareId, [](sim::CardModel& model) { model.set_write_log_capacity(0); });
        card = machine.pnp().Card(slot);
        if (card == nullptr) Fail("no card model behind the plugged device");
        dma = card->Find<sim::DmaEngine>();
        if (dma == nullptr) Fail("the card model has no DMA engine");
        nelvo8::DriverGlobals* globals = nelvo8::Globals();
        if (globals == nullptr || globals->cards == nullptr || globals->cards->core == nullptr) {
            Fail("the driver did not bring the card up");
        }
        core = globals->cards->core;
        // A running ring, so that whatever a request changes meets the DMA engine at work.
        nelvo8::WriteRegister(core, nelvo8::kRegPlayEnable, 0xFFFFFFFF);
        nelvo8::WriteRegister(core, nelvo8::kRegRecordEnable, 0xFFFFFFFF);
        if (nelvo8::StartDma(core) == 0) Fail("the card's DMA did not start");
        machine.RunFor(10 * sim::kMilli);
        const nelvo8::CardInfo* info = nelvo8::CardInfoRecord(core->card_number);
        if (info == nullptr) Fail("the card has no parameter record");
        identity = info->identity;
        work_items_at_start = kern::inspect::PoolLedger(kWorkItemTag).outstanding;
        process = &sim::ProcessTable::For(machine).Create("fuzz", sim::UserIdentity{"user", false});
        // One handle for the world's life: closing one saves every mixer value to the registry,
        // which would cost far more than the requests of an input.
        sim::ProcessScope scope(*process);
        if (!kern::NtSuccess(user::OpenDevice(std::string_view(kDeviceName), &handle))) {
            Fail("cannot open the control device");
        }
        CheckSound([] { return std::string("bring-up"); });
    }

    std::string Name() const {
        return "world " + std::to_string(number) + " (" + std::to_string(Processors(number)) +
               (Processors(number) == 1 ? " processor" : " processors") + ", bring-up seed " +
               std::to_string(number) + "; replay with " + kWorldVariable + "=" + std::to_string(number) + ")";
    }

    void StartAdmin() {
        if (admin != nullptr) return;
        admin = &sim::ProcessTable::For(machine).Create("fuzz admin", sim::UserIdentity{"admin", true});
        sim::ProcessScope as(*admin);
        if (!kern::NtSuccess(user::OpenDevice(std::string_view(kDeviceName), &admin_handle))) {
            Fail("the administrator cannot open the control device");
        }
    }

    void EndAdmin() {
        if (admin == nullptr) return;
        admin->End();
        admin = nullptr;
        admin_handle = user::kNullHandle;
    }

    void RunToNextWork() {
        const uint32_t ticks = core->timer_ticks;
        const uint32_t interrupts = core->counters.total;
        for (sim::Nanos ran = 0; ran < kRunAfterRequest; ran += kRunStep) {
            machine.RunFor(kRunStep);
            if (core->timer_ticks != ticks || core->counters.total != interrupts) return;
        }
    }

    // `after()` names what the machine did last; it is asked only for a report.
    template <class After>
    void CheckSound(After after) {
        if (!machine.violations().empty()) Fail(after() + ": violation: " + machine.violations().front());
        const nelvo8::CardInfo* info = nelvo8::CardInfoRecord(core->card_number);
        if (info == nullptr) Fail(after() + ": the card's parameter record is gone");
        if (std::memcmp(&info->identity, &identity, sizeof identity) != 0) Fail(after() + ": the card's identity changed");
        const uint64_t work_items = kern::inspect::PoolLedger(kWorkItemTag).outstanding;
        if (work_items > work_items_at_start + kWorkItemsInFlight) {
            Fail(after() + ": " + std::to_string(work_items) + " work items outstanding, " +
                 std::to_string(work_items_at_start) + " after bring-up");
        }
        if (dma->counters().dma_faults != 0) {
            Fail(after() + ": the DMA engine faulted " + std::to_string(dma->counters().dma_faults) + " times");
        }
    }
    void CheckSound(const char* after) {
        CheckSound([after] { return std::string(after); });
    }

    // The world goes as an uninstall takes a driver away: its processes end (their handles are
    // closed), the driver unloads with the card still plugged, and the pool is then empty.
    void TakeDown() {
        g_where = Where{nullptr, "take-down of " + Name() + " after " + std::to_string(inputs) + " inputs"};
        EndAdmin();
        process->End();
        CheckSound("the processes ended");
        if (kern::inspect::UnloadDriver(driver) != kern::STATUS_SUCCESS) Fail("the driver did not unload");
        if (!machine.violations().empty()) Fail("unload: violation: " + machine.violations().front());
        const std::string left = LivePool();
        if (!left.empty()) Fail("pool allocations left after the driver unloaded:" + left);
    }
};

// Growth that outlasts the work a request set going: a notification of a rate or speed-mode
// change, for one, is freed only once the system has delivered it, a moment later. The machine
// runs in steps until the growth is gone, up to kSettle.
constexpr sim::Nanos kSettle = 20 * sim::kMilli;
constexpr sim::Nanos kSettleStep = sim::kMilli;
std::string SettledGrowth(World& w, const PoolCounts& before) {
    static PoolCounts now;
    CountPool(&now);
    std::string grown = Growth(before, now);
    for (sim::Nanos ran = 0; !grown.empty() && ran < kSettle; ran += kSettleStep) {
        w.machine.RunFor(kSettleStep);
        CountPool(&now);
        grown = Growth(before, now);
    }
    return grown;
}

int32_t MetersAttached(const nelvo8::CardCore* core) {
    int32_t n = 0;
    for (const nelvo8::WaveGroup& g : core->groups) {
        for (const nelvo8::StreamPair& p : g.record) n += nelvo8::PairMeterOf(&p).meter.attached;
        for (const nelvo8::StreamPair& p : g.play) n += nelvo8::PairMeterOf(&p).meter.attached;
    }
    for (const nelvo8::MeterSlots& b : nelvo8::MetersOf(core).bus) n += b.attached;
    return n;
}

// The world of the next input: the one in use, or its successor once it has served its inputs.
// Never destroyed at exit: the run ends with the process, and tearing the machine down then
// would only add a second, unrelated place to fail.
World* g_world = nullptr;
uint64_t g_seed = 0;

std::string DescribeInput() {
    return g_world->Name() + ", input " + std::to_string(g_world->inputs) + " of the world, input seed " + Hex64(g_seed);
}

World& TheWorld() {
    return NextWorld(g_world, kWorldVariable, kWorldInputs);
}

// ---- Mixer records from the mixer's ranges and their extremes ----

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Addresses just outside the mixer's ranges, and the far ends of the type.
constexpr int32_t kOddAddresses[] = {-1, -2, kMin, kMax, kMin + 1, kMax - 1, 0x100, 0x10000};

// Values where the mixer's arithmetic turns: the type's ends, zero and its neighbours, the level
// unity (0x8000) and the top of a level (0xFFFF) with their neighbours, the ends of the analog
// gain, the route codes from "none" past the last, and products that overflow 32 bits.
constexpr int32_t kExtremeValues[] = {
    kMin, kMin + 1, kMin + 0x8000, -0x10000, -0x8000, -0x7FFF, -2, -1, 0, 1, 2, 3,
    0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF, 0x10000, 0x10001, 0x1FFFF, 0x20000, 0x7FFF8000,
    kMax - 0x8000, kMax - 1, kMax, static_cast<int32_t>(0x80008000u), static_cast<int32_t>(0xFFFF0000u),
    nelvo8::kRouteNone, nelvo8::kSourceFirstTdmInput, nelvo8::kSourceLastTdmInput, nelvo8::kSourceFirstSum,
    nelvo8::kSourceLastSum, nelvo8::kSourceSelf, nelvo8::kSourceRecordBeside, nelvo8::kSourceNone,
    nelvo8::kSourceNone + 1, nelvo8::kRouteCodes - 1, nelvo8::kRouteCodes, 100, 1000, 46341, 46340 * 46340,
};
constexpr size_t kExtremeCount = sizeof(kExtremeValues) / sizeof(kExtremeValues[0]);

// Most picks land inside [0, count); the rest on an odd address.
int32_t PickAddress(uint8_t b, int32_t count) {
    constexpr uint8_t kInside = 224;
    if (b < kInside) return b % count;
    const size_t odd = b - kInside;
    constexpr size_t kOdd = sizeof(kOddAddresses) / sizeof(kOddAddresses[0]);
    // Just past the range is the most telling of the odd ones.
    return odd % (kOdd + 1) == kOdd ? count : kOddAddresses[odd % (kOdd + 1)];
}

// Mostly an extreme from the table, else one next to it, else four raw bytes of the input.
int32_t PickValue(Reader& in) {
    const uint8_t b = in.U8();
    const int32_t extreme = kExtremeValues[b % kExtremeCount];
    if (b < 128) return extreme;
    // The neighbours the table does not list, wrapping at the ends of the type.
    if (b < 192) return static_cast<int32_t>(static_cast<uint32_t>(extreme) + (b % 2 == 0 ? 1u : ~0u));
    return static_cast<int32_t>(in.U32());
}

// A well-formed mixer set or get record: target, index, kind and sub mostly within the mixer's
// ranges for the target, the value an extreme.
std::vector<uint8_t> MixerRecord(Reader& in, bool set) {
    constexpr int32_t kIndexes[nelvo8::kMixerTargets] = {nelvo8::kMixerIndexes, nelvo8::kDspSums, nelvo8::kDspOutputs};
    constexpr int32_t kKinds[nelvo8::kMixerTargets] = {nelvo8::kMixerKinds, 1, 5};
    const int32_t target = PickAddress(in.U8(), nelvo8::kMixerTargets);
    const int32_t t = target >= 0 && target < nelvo8::kMixerTargets ? target : nelvo8::kTargetChannel;
    const int32_t index = PickAddress(in.U8(), kIndexes[t]);
    const int32_t kind = PickAddress(in.U8(), kKinds[t]);
    const bool has_subs = t == nelvo8::kTargetChannel && (kind == nelvo8::kChnSend || kind == nelvo8::kChnBusPre);
    const int32_t sub = PickAddress(in.U8(), has_subs ? nelvo8::kMixerSubs : 1);
    std::vector<uint8_t> bytes;
    if (set) {
        const nelvo8::CardCtlMixerSet q{0, target, index, kind, sub, PickValue(in)};
        bytes.resize(sizeof q);
        std::memcpy(bytes.data(), &q, sizeof q);
    } else {
        const nelvo8::CardCtlMixerGet q{0, target, index, kind, sub};
        bytes.resize(sizeof q);
        std::memcpy(bytes.data(), &q, sizeof q);
    }
    return bytes;
}

uint32_t PickCode(Reader& in, uint8_t selector, const nelvo8::ControlRequestRow** row) {
    const std::span<const nelvo8::ControlRequestRow> rows = nelvo8::ControlRequests();
    if (selector < kFirstMixerSelector) {
        *row = &rows[selector % rows.size()];
        return (*row)->code;
    }
    uint32_t code;
    if (selector < kFirstRawSelector) {
        // Any function of the family with any method, including the gaps between known codes.
        const uint32_t offset = in.U8() % 0x68;
        code = nelvo8::CardCtlCode(0x800 + offset / 4, offset % 4);
    } else {
        code = in.U32();
    }
    *row = nelvo8::FindControlRequest(code);
    return code;
}

// A length the row's rule accepts: its size, or for a least size anything from there up to
// `limit` (numbered answers differ in size by the number), picked by `raw`.
uint32_t Accepted(const nelvo8::RequestSize& size, uint16_t raw, uint32_t limit) {
    switch (size.match) {
        case nelvo8::SizeMatch::kExact:
            return size.bytes;
        case nelvo8::SizeMatch::kAtLeast:
            return size.bytes >= limit ? size.bytes : size.bytes + raw % (limit - size.bytes + 1);
        case nelvo8::SizeMatch::kAny:
            break;
    }
    return raw % (limit + 1);
}

// One request as the input describes it.
struct Request {
    uint32_t code = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> input;
    uint32_t out_length = 0;
};

Request ReadRequest(Reader& in, const std::vector<uint8_t>& answer) {
    Request r;
    const uint8_t selector = in.U8();
    r.flags = in.U8();
    if (selector >= kFirstMixerSelector && selector < kFirstFamilySelector) {
        const bool set = selector % 2 == 0;
        r.code = set ? nelvo8::CARDCTL_SET_MIXER_VALUE : nelvo8::CARDCTL_GET_MIXER_VALUE;
        r.input = MixerRecord(in, set);
        r.out_length = sizeof(nelvo8::CardCtlMixerAnswer);
        return r;
    }
    const uint16_t raw_in = in.U16();
    const uint16_t raw_out = in.U16();
    const nelvo8::ControlRequestRow* row = nullptr;
    r.code = PickCode(in, selector, &row);
    const uint16_t patch_offset = in.U16();
    const uint8_t patch_length = in.U8();

    uint32_t in_length = raw_in % (kMaxInput + 1);
    r.out_length = raw_out % (kMaxOutput + 1);
    if (row != nullptr && (r.flags & kFlagRecordInput) != 0) in_length = Accepted(row->input, raw_in, kMaxInput);
    if (row != nullptr && (r.flags & kFlagRecordOutput) != 0) r.out_length = Accepted(row->output, raw_out, kMaxOutput);

    r.input.assign(in_length, 0);
    const size_t reused = answer.size() < r.input.size() ? answer.size() : r.input.size();
    if ((r.flags & kFlagFromAnswer) != 0 && reused > 0) std::memcpy(r.input.data(), answer.data(), reused);
    uint8_t patch[256];
    const size_t taken = in.Take(patch, patch_length);
    for (size_t k = 0; k < taken && in_length > 0; ++k) r.input[(patch_offset + k) % in_length] = patch[k];
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = TheWorld();
    const uint64_t seed = InputSeed(data, size);
    ++w.inputs;
    g_seed = seed;
    g_where.describe = DescribeInput;
    // The input's own interleaving, whatever the inputs before it drew from the generator.
    w.machine.scheduler().Reseed(seed);
    Reader in(data, size);
    static PoolCounts pool_before;
    CountPool(&pool_before);
    bool admin_used = false;
    // What the administrator was given: buffer records and register window addresses.
    std::vector<nelvo8::CardCtlSharedBuffer> buffers;
    std::vector<uint64_t> windows;

    std::vector<uint8_t> answer;
    struct Attached {
        uint64_t slot_ref;
        uint64_t pair_ref;
        bool admin;
    };
    // Every meter the input got attached, per entry.
    std::vector<Attached> attached[nelvo8::kMeterEntries];
    for (size_t i = 0; i < kMaxRequests && !in.empty(); ++i) {
        Request r = ReadRequest(in, answer);
        const uint32_t code = r.code;
        const uint32_t in_length = static_cast<uint32_t>(r.input.size());
        const uint32_t out_length = r.out_length;
        const bool as_admin = (r.flags & kFlagAdmin) != 0;
        if (as_admin) {
            w.StartAdmin();
            admin_used = true;
        }
        std::vector<uint8_t> out(out_length, 0);
        uint32_t returned = 0;
        kern::NtStatus status;
        {
            sim::ProcessScope as(as_admin ? *w.admin : *w.process);
            status = user::DeviceIoControl(as_admin ? w.admin_handle : w.handle, code,
                                           r.input.empty() ? nullptr : r.input.data(), in_length,
                                           out.empty() ? nullptr : out.data(), out_length, &returned);
        }
        const auto what = [&] {
            return "request " + std::to_string(i) + " code " + Hex32(code) + " in " + std::to_string(in_length) +
                   " out " + std::to_string(out_length);
        };
        if (returned > out_length) {
            Fail(what() + ": answered " + std::to_string(returned) + " bytes into a buffer of " + std::to_string(out_length));
        }
        if (!kern::NtSuccess(status) && returned != 0) Fail(what() + ": failed with " + Hex32(static_cast<uint32_t>(status)) + " yet gave bytes back");
        if ((r.flags & kFlagRunTime) != 0) w.RunToNextWork();
        w.CheckSound(what);
        // What the administrator's requests map and attach lives until given back.
        const std::string grown = admin_used ? std::string() : SettledGrowth(w, pool_before);
        if (!grown.empty()) Fail(what() + ": pool allocations left behind:" + grown);
        answer.assign(out.begin(), out.begin() + returned);
        if (as_admin && kern::NtSuccess(status) && code == nelvo8::CARDCTL_ALLOC_SHARED_BUFFER &&
            returned == sizeof(nelvo8::CardCtlSharedBuffer)) {
            nelvo8::CardCtlSharedBuffer b;
            std::memcpy(&b, out.data(), sizeof b);
            buffers.push_back(b);
        }
        if (as_admin && kern::NtSuccess(status) && code == nelvo8::CARDCTL_MAP_REGISTERS &&
            returned == sizeof(nelvo8::CardCtlRegisterAddress)) {
            nelvo8::CardCtlRegisterAddress a;
            std::memcpy(&a, out.data(), sizeof a);
            windows.push_back(a.address);
        }
        if (code == nelvo8::CARDCTL_METER_ATTACH && kern::NtSuccess(status) && returned == sizeof(nelvo8::CardCtlMeterRecord)) {
            nelvo8::CardCtlMeterRecord rec;
            std::memcpy(&rec, out.data(), sizeof rec);
            for (uint32_t e = 0; e < nelvo8::kMeterEntries; ++e) {
                if (rec.entries[e].state == nelvo8::kMeterEntryAttached && rec.entries[e].slot_ref != 0) {
                    attached[e].push_back(Attached{rec.entries[e].slot_ref, rec.entries[e].pair_ref, as_admin});
                }
            }
        }
    }

    // Now and then the administrator's process ends holding what it was given, and the driver
    // has to take it all back; otherwise the input gives it back through the protocol. The input
    // decides which, so that a replay of it does the same.
    const bool ending = admin_used && seed % kAdminLifetime == 0;

    // Meters the input attached are released again through the protocol, so that the slots do
    // not fill up over the run and every input meets the same meter state. A slot serves only
    // the process that attached it, so each process detaches its own; one record detaches one
    // slot per entry. The administrator's slots go with its process when it ends.
    for (const bool by_admin : {false, true}) {
        if (by_admin && (ending || w.admin == nullptr)) break;
        while (true) {
            bool more = false;
            nelvo8::CardCtlMeterRecord detach{};
            for (uint32_t e = 0; e < nelvo8::kMeterEntries; ++e) {
                auto it = std::find_if(attached[e].rbegin(), attached[e].rend(),
                                       [&](const Attached& a) { return a.admin == by_admin; });
                if (it == attached[e].rend()) continue;
                detach.entries[e].slot_ref = it->slot_ref;
                detach.entries[e].pair_ref = it->pair_ref;
                attached[e].erase(std::next(it).base());
                more = true;
            }
            if (!more) break;
            nelvo8::CardCtlMeterRecord out{};
            uint32_t returned = 0;
            sim::ProcessScope as(by_admin ? *w.admin : *w.process);
            const kern::NtStatus status =
                user::DeviceIoControl(by_admin ? w.admin_handle : w.handle, nelvo8::CARDCTL_METER_DETACH, &detach,
                                      sizeof detach, &out, sizeof out, &returned);
            if (!kern::NtSuccess(status)) {
                Fail("detaching the input's meters failed: " + Hex32(static_cast<uint32_t>(status)));
            }
            w.CheckSound("meter detach");
        }
    }

    if (admin_used && !ending) {
        sim::ProcessScope as(*w.admin);
        // Given back as the process that got them; one the input already gave back is refused.
        for (const nelvo8::CardCtlSharedBuffer& b : buffers) {
            user::DeviceIoControl(w.admin_handle, nelvo8::CARDCTL_FREE_SHARED_BUFFER, &b, sizeof b, nullptr, 0, nullptr);
        }
        for (uint64_t address : windows) {
            const nelvo8::CardCtlRegisterAddress a{address};
            user::DeviceIoControl(w.admin_handle, nelvo8::CARDCTL_UNMAP_REGISTERS, &a, sizeof a, nullptr, 0, nullptr);
        }
        w.CheckSound("the administrator's buffers and windows were given back");
    }
    if (ending) {
        w.EndAdmin();
        w.CheckSound("the administrator's process ended");
    }
    if (!kern::inspect::PhysicalViews().empty()) Fail("a view of physical memory was left behind");
    if (MetersAttached(w.core) != 0) Fail(std::to_string(MetersAttached(w.core)) + " meter slots left attached");
    const std::string grown = SettledGrowth(w, pool_before);
    if (!grown.empty()) Fail("pool allocations left after the meters were detached:" + grown);
    // The record of notifications the driver sent is for tests that look at it; here it would
    // only grow.
    kern::inspect::ClearDeviceChangeLog();
    return 0;
}
