// Throws arbitrary request sequences at the driver's ASIO device, the way a broken or hostile
// ASIO host could, and stops at the first request after which the machine is no longer sound: a
// rule of the platform broken, an answer longer than its buffer, the cards' DMA engines sent
// outside their memory, or (once the input is over and its file closed) a client, session, view,
// pending read, block-length hold or pool allocation left behind.
//
// A world (the machine, the driver loaded, two cards plugged and started) lives for kWorldInputs
// inputs. Each input opens a file on the device as a host process (sometimes the
// administrator's), sends a short sequence of requests through the ordinary user-mode path, lets
// simulated time run so that buffer switches complete its reads, and closes the file; closing
// must take back everything the input's clients held. Now and then the administrator's process
// ends instead, holding its file, as a host that crashed. Worlds take turns with one and two
// processors, as the card control target's do; on two, the input's bytes seed the interleaving.
//
// Reproducing a failure: run the target on the failing input with ASIO_DEVICE_FUZZ_WORLD set to
// the world the report names, e.g.
//   ASIO_DEVICE_FUZZ_WORLD=3 build/fuzz/fuzz/asio_device_fuzz build/fuzz/crash-<sha1>
//
// Input layout, repeated until the bytes run out or kMaxRequests were sent:
//   selector(1) flags(1) a(1) b(1) c(2) then, for some requests, more bytes as they ask
// The selector picks a request of the protocol (most of the time), a function next to it, or a
// raw code; the flags pick the lengths (the row's or the input's own), the handle (the one the
// driver gave the input, or four bytes of the input), the administrator's process, notification
// reads to queue, and time to run after the request.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "driver/asio/engine.h"
#include "driver/core/card.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/driver_entry.h"
#include "fuzz/fuzz_support.h"
#include "nelvo8/asio_device.h"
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
constexpr const char* kDeviceName = "\\\\.\\nelvo8Asio000";
constexpr int kCards = 2;
constexpr size_t kMaxRequests = 12;
constexpr uint32_t kMaxOutput = 8192;
constexpr sim::Nanos kRunStep = 200 * sim::kMicro;
constexpr uint64_t kWorldInputs = 2048;
constexpr uint64_t kAdminLifetime = 32;
constexpr size_t kDmaMemory = size_t{16} << 20;
const char* const kWorldVariable = "ASIO_DEVICE_FUZZ_WORLD";

constexpr uint8_t kFlagRowLengths = 0x01;  // the lengths the request's record asks for
constexpr uint8_t kFlagOwnHandle = 0x02;   // the handle the driver gave, not the input's bytes
constexpr uint8_t kFlagAdmin = 0x04;       // sent by the administrator's process
constexpr uint8_t kFlagRead = 0x08;        // queue a notification read after the request
constexpr uint8_t kFlagRunTime = 0x10;     // let the machine run after the request
constexpr uint8_t kFlagOddBuffer = 0x20;   // the output lies at an odd place of a process page
constexpr uint8_t kFirstRawSelector = 232;

std::string g_where = "bring-up of the first world";
std::string (*g_describe)() = nullptr;

[[noreturn]] void Fail(const std::string& what) {
    const std::string where = g_describe != nullptr ? g_describe() : g_where;
    std::fprintf(stderr, "asio device fuzz: %s\n  in %s\n", what.c_str(), where.c_str());
    std::fflush(stderr);
    std::abort();
}

int Processors(uint64_t world) { return world % 2 == 0 ? 1 : 2; }

// A host process of the world: its file of the current input and the reads it queued there.
struct Host {
    sim::Process* process = nullptr;
    user::Handle file = user::kNullHandle;
    uint64_t client = 0;  // the last handle the driver gave this host
    std::deque<user::Overlapped> reads;
    std::deque<std::vector<uint8_t>> read_buffers;
    uint8_t* page = nullptr;  // a page of the process's own memory for odd placements
};

struct World {
    const uint64_t number;
    sim::Machine machine;
    uint64_t inputs = 0;
    kern::DriverObject* driver = nullptr;
    std::vector<sim::DmaEngine*> dma;
    uint32_t device_ids[nelvo8::kAsioMaxDevices] = {};
    uint32_t device_count = 0;
    Host user;
    Host admin;

    explicit World(uint64_t n) : number(n), machine(sim::Processors(Processors(n), n, sim::RecordingViolations())) {
        g_where = "bring-up of " + Name();
        machine.memory().set_capacity(kDmaMemory);
        driver = kern::inspect::LoadDriver(u"nelvo8", nelvo8::DriverEntry);
        if (driver == nullptr) Fail("the driver did not load");
        for (int c = 0; c < kCards; ++c) {
            const int slot = machine.pnp().Plug(kHardwareId, [](sim::CardModel& m) { m.set_write_log_capacity(0); });
            sim::CardModel* card = machine.pnp().Card(slot);
            if (card == nullptr || card->Find<sim::DmaEngine>() == nullptr) Fail("no card model behind a plug");
            dma.push_back(card->Find<sim::DmaEngine>());
        }
        machine.RunFor(10 * sim::kMilli);
        for (uint32_t card = 0; card < kCards; ++card) {
            for (uint32_t group = 0; group < nelvo8::kWaveGroups; ++group) {
                for (uint32_t direction : {nelvo8::kAsioRecord, nelvo8::kAsioPlayback}) {
                    for (uint32_t pair = 0; pair < nelvo8::kPairsPerDirection; ++pair) {
                        device_ids[device_count++] = nelvo8::AsioDeviceId(card, group, direction, pair);
                    }
                }
            }
        }
        user.process = &sim::ProcessTable::For(machine).Create("host", sim::UserIdentity{"user", false});
        user.page = static_cast<uint8_t*>(user.process->Allocate(2 * sim::Process::kPageSize, sim::Protection::ReadWrite));
        CheckSound("bring-up");
    }

    std::string Name() const {
        return "world " + std::to_string(number) + " (" + std::to_string(Processors(number)) +
               (Processors(number) == 1 ? " processor" : " processors") + "; replay with " + kWorldVariable + "=" +
               std::to_string(number) + ")";
    }

    Host& AdminHost() {
        if (admin.process == nullptr) {
            admin.process = &sim::ProcessTable::For(machine).Create("host admin", sim::UserIdentity{"admin", true});
            admin.page = static_cast<uint8_t*>(admin.process->Allocate(2 * sim::Process::kPageSize, sim::Protection::ReadWrite));
        }
        return admin;
    }

    void CheckSound(const std::string& after) {
        if (!machine.violations().empty()) Fail(after + ": violation: " + machine.violations().front());
        for (const sim::DmaEngine* d : dma) {
            if (d->counters().dma_faults != 0) Fail(after + ": a card's DMA engine faulted");
        }
    }

    void TakeDown() {
        g_describe = nullptr;
        g_where = "take-down of " + Name() + " after " + std::to_string(inputs) + " inputs";
        if (admin.process != nullptr) admin.process->End();
        user.process->End();
        CheckSound("the processes ended");
        if (kern::inspect::UnloadDriver(driver) != kern::STATUS_SUCCESS) Fail("the driver did not unload");
        if (!machine.violations().empty()) Fail("unload: violation: " + machine.violations().front());
        const std::string left = LivePool();
        if (!left.empty()) Fail("pool allocations left after the driver unloaded:" + left);
    }
};

World* g_world = nullptr;
uint64_t g_seed = 0;

std::string DescribeInput() {
    return g_world->Name() + ", input " + std::to_string(g_world->inputs) + " of the world, input seed " + Hex64(g_seed);
}

World& TheWorld() {
    return NextWorld(g_world, kWorldVariable, kWorldInputs);
}

// The lengths a request's records have, for requests sent with the row's lengths.
struct Lengths {
    uint32_t in;
    uint32_t out;
};
Lengths RowLengths(uint32_t index, uint32_t count) {
    using namespace nelvo8;
    switch (index) {
        case 0: return {0, 8};
        case 2: return {12, 8};
        case 3: case 25: return {AsioInitRecordBytes(count), 0};
        case 5: case 7: return {8, 8};
        case 6: return {8, 16};
        case 8: return {12, 4};
        case 9: case 20: return {8, 4};
        case 10: return {12, 0};
        case 11: return {12, 48 * (count % 5 + 1)};
        case 12: return {12, 8};
        case 13: return {8, 16};
        case 14: return {8, 56};
        case 15: return {16, 24 * count};
        case 19: case 28: return {16, 0};
        case 21: return {12, 68};
        case 22: return {12, 4 * (count % 40)};
        case 23: return {1, 20};
        case 27: return {8, 4100};
        default: return {8, 0};
    }
}

constexpr uint32_t kSizes[] = {32, 64, 128, 256, 800, 2048, 40, 2064, 0, 48};

// Builds the input of request `index`: the handle first, then the request's own fields from the
// input's bytes, aimed at what the driver checks (counts, sizes, identifiers of real devices).
std::vector<uint8_t> BuildInput(Reader& in, World& w, Host& h, uint32_t index, uint8_t flags, uint32_t count,
                                uint32_t length) {
    std::vector<uint8_t> input(length, 0);
    uint64_t handle = (flags & kFlagOwnHandle) != 0 ? h.client : (uint64_t{in.U32()} << 32 | in.U32());
    if (input.size() >= 8) std::memcpy(input.data(), &handle, 8);
    auto put32 = [&](size_t at, uint32_t v) {
        if (at + 4 <= input.size()) std::memcpy(input.data() + at, &v, 4);
    };
    auto put64 = [&](size_t at, uint64_t v) {
        if (at + 8 <= input.size()) std::memcpy(input.data() + at, &v, 8);
    };
    switch (index) {
        case 3: case 25: {
            put64(8, in.U8() % 8 == 0 ? 0 : 1);
            put32(16, in.U16());
            put32(20, in.U8() % 40);
            put32(24, kSizes[in.U8() % (sizeof kSizes / sizeof kSizes[0])]);
            put32(28, in.U8() % 3 == 0 ? 48000 : 0);
            put32(32, static_cast<uint32_t>(static_cast<int32_t>(in.U8() % 6) - 1));
            put32(36, in.U8() & 1);
            put32(40, count);
            for (uint32_t i = 0; i < count && 44 + 4 * i + 4 <= input.size(); ++i) {
                const uint8_t pick = in.U8();
                put32(44 + 4 * i, pick < 224 ? w.device_ids[pick % w.device_count] : in.U32());
            }
            break;
        }
        case 2: case 8: case 10: case 11: case 12: case 21: case 22:
            put32(8, in.U8() < 200 ? uint32_t{in.U8()} % 8 + (index == 8 || index == 10 ? 44100u : 0u) : in.U32());
            break;
        case 15:
            put32(8, count);
            put32(12, kSizes[in.U8() % (sizeof kSizes / sizeof kSizes[0])]);
            break;
        case 19: case 28: {
            // An address of the host's own page (at any offset), none, a system one or any.
            const uint8_t pick = in.U8();
            uint64_t address = 0;
            if (pick < 160 && h.page != nullptr) {
                address = reinterpret_cast<uintptr_t>(h.page) + in.U16() % (2 * sim::Process::kPageSize);
            } else if (pick < 200) {
                address = 0xFFFFF80000001000ull;
            } else if (pick < 230) {
                address = 0;
            } else {
                address = uint64_t{in.U32()} << 12;
            }
            put64(8, address);
            break;
        }
        default:
            break;
    }
    return input;
}

void QueueRead(Host& h, uint32_t length) {
    sim::ProcessScope as(*h.process);
    h.read_buffers.emplace_back(length, 0);
    h.reads.emplace_back();
    user::ReadFile(h.file, h.read_buffers.back().data(), length, nullptr, &h.reads.back());
}

void OpenFile(World& w, Host& h) {
    sim::ProcessScope as(*h.process);
    if (!kern::NtSuccess(user::OpenDevice(std::string_view(kDeviceName), &h.file, user::FILE_FLAG_OVERLAPPED))) {
        Fail("the ASIO device did not open");
    }
    h.client = 0;
    (void)w;
}

void CloseFile(Host& h) {
    if (h.file == user::kNullHandle) return;
    {
        sim::ProcessScope as(*h.process);
        user::CloseHandle(h.file);
    }
    h.file = user::kNullHandle;
    h.client = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = TheWorld();
    const uint64_t seed = InputSeed(data, size);
    ++w.inputs;
    g_seed = seed;
    g_describe = DescribeInput;
    w.machine.scheduler().Reseed(seed);
    Reader in(data, size);
    static PoolCounts pool_before;
    CountPool(&pool_before);
    OpenFile(w, w.user);
    bool admin_used = false;

    for (size_t i = 0; i < kMaxRequests && !in.empty(); ++i) {
        const uint8_t selector = in.U8();
        const uint8_t flags = in.U8();
        const uint8_t a = in.U8();
        const uint8_t b = in.U8();
        const uint16_t c = in.U16();
        uint32_t code = 0;
        uint32_t index = selector % nelvo8::kAsioRequestCount;
        if (selector < kFirstRawSelector) {
            code = nelvo8::kAsioRequestCodes[index];
            if (selector >= 200) code = nelvo8::AsioCtlCode(index, a & 3) ^ ((selector & 1) != 0 ? 0x4 * 29 : 0);
        } else {
            code = in.U32();
            index = static_cast<uint32_t>(nelvo8::AsioRequestIndex(code) < 0 ? 0 : nelvo8::AsioRequestIndex(code));
        }
        Host& h = (flags & kFlagAdmin) != 0 ? w.AdminHost() : w.user;
        if ((flags & kFlagAdmin) != 0) {
            admin_used = true;
            if (h.file == user::kNullHandle) OpenFile(w, h);
        }
        // Counts mostly small, now and then one that overflows a length computed in 32 bits.
        const uint32_t count = b < 240 ? b % 9 : (b < 248 ? 0x40000000u : 0x0AAAAAABu);
        Lengths lengths = RowLengths(index, count);
        if ((flags & kFlagRowLengths) == 0) {
            lengths.in = c % 300;
            lengths.out = (uint32_t{a} << 4) % kMaxOutput;
        }
        if (lengths.in > 4096 || lengths.out > kMaxOutput) lengths = {lengths.in % 4096, lengths.out % kMaxOutput};
        std::vector<uint8_t> input = BuildInput(in, w, h, index, flags, count, lengths.in);
        std::vector<uint8_t> out(lengths.out + 8, 0);
        uint8_t* output = out.empty() ? nullptr : out.data();
        if ((flags & kFlagOddBuffer) != 0 && h.page != nullptr && lengths.out <= sim::Process::kPageSize) {
            output = h.page + (sim::Process::kPageSize - (a % 16));
        }
        uint32_t returned = 0;
        kern::NtStatus status;
        {
            sim::ProcessScope as(*h.process);
            status = user::DeviceIoControl(h.file, code, input.empty() ? nullptr : input.data(),
                                           static_cast<uint32_t>(input.size()), lengths.out == 0 ? nullptr : output,
                                           lengths.out, &returned);
        }
        const auto what = [&] {
            return "request " + std::to_string(i) + " code " + Hex32(code) + " in " + std::to_string(input.size()) +
                   " out " + std::to_string(lengths.out);
        };
        if (returned > lengths.out) Fail(what() + ": answered " + std::to_string(returned) + " bytes");
        if (!kern::NtSuccess(status) && returned != 0) Fail(what() + ": failed yet gave bytes back");
        if (code == nelvo8::ASIOCTL_OPEN && kern::NtSuccess(status) && returned == 8) std::memcpy(&h.client, output, 8);
        if ((flags & kFlagRead) != 0) QueueRead(h, 8 + (c % 80));
        if ((flags & kFlagRunTime) != 0) w.machine.RunFor(kRunStep * (1 + (a & 7)));
        w.CheckSound(what());
    }

    // The input's files close (the administrator's process ends now and then instead, as a host
    // that crashed): every client, session, view and read of the input must go with them.
    CloseFile(w.user);
    if (admin_used) {
        if (seed % kAdminLifetime == 0) {
            w.admin.process->End();
            w.admin = Host{};
            w.CheckSound("the administrator's process ended");
        } else {
            CloseFile(w.admin);
        }
    }
    w.machine.RunFor(kRunStep);
    w.CheckSound("the input's files closed");
    w.user.reads.clear();
    w.user.read_buffers.clear();
    w.admin.reads.clear();
    w.admin.read_buffers.clear();
    if (nelvo8::AsioEngine* e = nelvo8::Engine()) {
        if (e->clients != nullptr) Fail("a client outlived its file");
        if (e->sessions != nullptr) Fail("a session outlived its client");
        for (nelvo8::AsioDeviceEntry* d = e->devices; d != nullptr; d = d->next) {
            if (d->owner != nullptr) Fail("a device stayed owned");
        }
    }
    if (nelvo8::Dma().asio_holders != 0) Fail("a hold on the block length stayed");
    if (!kern::inspect::PhysicalViews().empty()) Fail("a view of a card's memory was left behind");
    if (kern::inspect::LiveIrps() != 0) Fail("a request stayed pending");
    static PoolCounts now;
    CountPool(&now);
    std::string grown = Growth(pool_before, now);
    for (int k = 0; !grown.empty() && k < 20; ++k) {
        w.machine.RunFor(sim::kMilli);
        CountPool(&now);
        grown = Growth(pool_before, now);
    }
    if (!grown.empty()) Fail("pool allocations left after the input:" + grown);
    kern::inspect::ClearDeviceChangeLog();
    return 0;
}
