// Throws arbitrary request sequences at a card's control device, the way a broken or hostile
// control program could, and stops at the first request after which the machine is no longer
// sound: a rule of the platform broken, pool memory left behind, the card's identity changed, or
// the card's DMA engine sent outside the memory the driver gave it.
//
// One machine lives for the whole run (bringing up a card costs far more than a request): the
// driver loaded, one card plugged, started and moving samples. Each input is a short sequence of
// requests sent by one user process through the ordinary user-mode device path, on a handle
// that process keeps open. A request may instead come from an administrator's process, which
// may map buffers and register windows; the input gives them back through the protocol at its
// end, and every kAdminLifetime inputs that use it the process ends, after which nothing the
// driver mapped or attached for it may be left.
//
// Input layout, repeated until the bytes run out or kMaxRequests were sent:
//   selector(1) flags(1) in_length(2) out_length(2) patch_offset(2) patch_length(1) patch bytes
// The selector picks the code: mostly a row of the driver's own request table, sometimes another
// function or method of the same device type, sometimes four bytes of the input. The flags make
// the lengths ones the code's row accepts instead of the raw ones, start the input from the
// previous answer (so references the driver handed out come back), and let simulated time run
// after the request.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/card.h"
#include "driver/control/card_control.h"
#include "driver/mixer/mixer_card.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/driver_entry.h"
#include "driver/core/register_access.h"
#include "driver/core/parameters.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/inspect/section.h"
#include "platform/user/io.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"

namespace {

constexpr const char* kHardwareId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
constexpr const char* kDeviceName = "\\\\.\\nelvo8Crd000";
constexpr size_t kMaxRequests = 8;
constexpr uint32_t kMaxInput = 4096;
constexpr uint32_t kMaxOutput = 12 * 1024;  // room for the largest numbered answer
constexpr sim::Nanos kRunAfterRequest = sim::kMilli;
// Ending a process closes its handle, which saves the whole card: too slow for every input.
constexpr uint32_t kAdminLifetime = 64;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "card control fuzz: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Flag bits of a request.
constexpr uint8_t kFlagRecordInput = 0x01;   // in_length is one the code's row accepts
constexpr uint8_t kFlagRecordOutput = 0x02;  // out_length is one the code's row accepts
constexpr uint8_t kFlagFromAnswer = 0x04;    // the input starts as the previous answer
constexpr uint8_t kFlagRunTime = 0x08;       // let the machine run after the request
constexpr uint8_t kFlagAdmin = 0x10;         // sent by the input's administrator process

// Reads the input front to back; past the end everything reads as zero.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() {
        const uint16_t lo = U8();
        return static_cast<uint16_t>(lo | (U8() << 8));
    }
    uint32_t U32() {
        const uint32_t lo = U16();
        return lo | (static_cast<uint32_t>(U16()) << 16);
    }
    // Up to `n` bytes, fewer when the input ends first.
    size_t Take(uint8_t* dst, size_t n) {
        const size_t k = n < size_ - pos_ ? n : size_ - pos_;
        if (k > 0) std::memcpy(dst, data_ + pos_, k);
        pos_ += k;
        return k;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

using PoolCounts = std::map<kern::PoolTag, size_t>;

// Items of the driver's work queue come and go with the card's own timer and interrupt work, so
// how many are in flight at one instant says nothing about a request. They are held to a ceiling
// instead: a leak of them grows past it over the run.
constexpr kern::PoolTag kWorkItemTag = kern::MakeTag("LSTI");
constexpr size_t kWorkItemsInFlight = 16;

PoolCounts CountPool() {
    PoolCounts counts;
    for (kern::PoolTag tag : kern::inspect::PoolTags()) {
        if (tag == kWorkItemTag) continue;
        const size_t n = kern::inspect::LivePoolAllocations(tag).size();
        if (n > 0) counts[tag] = n;
    }
    return counts;
}

// Tags that hold more allocations than before, with both counts; empty when none does. Fewer is
// fine: the card's own work (timers, deferred calls) may free what it held when the input began.
std::string Growth(const PoolCounts& before, const PoolCounts& after) {
    std::string text;
    for (const auto& [tag, n] : after) {
        auto it = before.find(tag);
        const size_t was = it == before.end() ? 0 : it->second;
        if (n > was) text += " '" + kern::inspect::TagName(tag) + "' " + std::to_string(was) + "->" + std::to_string(n);
    }
    return text;
}

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// The world every input runs in, built on the first input and kept to the end of the run.
struct World {
    sim::Machine machine{sim::RecordingViolations()};
    kern::DriverObject* driver = nullptr;
    sim::CardModel* card = nullptr;
    sim::DmaEngine* dma = nullptr;
    nelvo8::CardCore* core = nullptr;
    nelvo8::HardwareIdentity identity{};
    size_t work_items_at_start = 0;
    sim::Process* process = nullptr;
    user::Handle handle = user::kNullHandle;
    sim::Process* admin = nullptr;
    user::Handle admin_handle = user::kNullHandle;
    uint32_t admin_inputs = 0;

    void StartAdmin() {
        if (admin != nullptr) return;
        admin = &sim::ProcessTable::For(machine).Create("fuzz admin", sim::UserIdentity{"admin", true});
        sim::ProcessScope as(*admin);
        if (!kern::NtSuccess(user::OpenDevice(std::string_view(kDeviceName), &admin_handle))) {
            Fail("the administrator cannot open the control device");
        }
    }

    World() {
        driver = kern::inspect::LoadDriver(u"nelvo8", nelvo8::DriverEntry);
        if (driver == nullptr) Fail("the driver did not load");
        const int slot = machine.pnp().Plug(kHardwareId);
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
        work_items_at_start = kern::inspect::LivePoolAllocations(kWorkItemTag).size();
        process = &sim::ProcessTable::For(machine).Create("fuzz", sim::UserIdentity{"user", false});
        // One handle for the whole run: closing one saves every mixer value to the registry,
        // which would cost far more than the requests of an input.
        sim::ProcessScope scope(*process);
        if (!kern::NtSuccess(user::OpenDevice(std::string_view(kDeviceName), &handle))) {
            Fail("cannot open the control device");
        }
        CheckSound("bring-up");
    }

    void CheckSound(const std::string& after) {
        if (!machine.violations().empty()) Fail(after + ": violation: " + machine.violations().front());
        const nelvo8::CardInfo* info = nelvo8::CardInfoRecord(core->card_number);
        if (info == nullptr) Fail(after + ": the card's parameter record is gone");
        if (std::memcmp(&info->identity, &identity, sizeof identity) != 0) Fail(after + ": the card's identity changed");
        const size_t work_items = kern::inspect::LivePoolAllocations(kWorkItemTag).size();
        if (work_items > work_items_at_start + kWorkItemsInFlight) {
            Fail(after + ": " + std::to_string(work_items) + " work items outstanding, " +
                 std::to_string(work_items_at_start) + " after bring-up");
        }
        if (dma->counters().dma_faults != 0) {
            Fail(after + ": the DMA engine faulted " + std::to_string(dma->counters().dma_faults) + " times");
        }
    }
};

// Growth that outlasts the work a request set going: a notification of a rate or speed-mode
// change, for one, is freed only once the system has delivered it, a moment later.
constexpr sim::Nanos kSettle = 20 * sim::kMilli;
std::string SettledGrowth(World& w, const PoolCounts& before) {
    std::string grown = Growth(before, CountPool());
    if (grown.empty()) return grown;
    w.machine.RunFor(kSettle);
    return Growth(before, CountPool());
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

World& TheWorld() {
    // Never destroyed: the run ends with the process, and tearing the machine down at exit
    // would only add a second, unrelated place to fail.
    static World* world = new World();
    return *world;
}

uint32_t PickCode(Reader& in, uint8_t selector, const nelvo8::ControlRequestRow** row) {
    const std::span<const nelvo8::ControlRequestRow> rows = nelvo8::ControlRequests();
    if (selector < 200) {
        *row = &rows[selector % rows.size()];
        return (*row)->code;
    }
    uint32_t code;
    if (selector < 240) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = TheWorld();
    Reader in(data, size);
    const PoolCounts pool_before = CountPool();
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
        const uint8_t selector = in.U8();
        const uint8_t flags = in.U8();
        const uint16_t raw_in = in.U16();
        const uint16_t raw_out = in.U16();
        const nelvo8::ControlRequestRow* row = nullptr;
        const uint32_t code = PickCode(in, selector, &row);
        const uint16_t patch_offset = in.U16();
        const uint8_t patch_length = in.U8();

        uint32_t in_length = raw_in % (kMaxInput + 1);
        uint32_t out_length = raw_out % (kMaxOutput + 1);
        if (row != nullptr && (flags & kFlagRecordInput) != 0) in_length = Accepted(row->input, raw_in, kMaxInput);
        if (row != nullptr && (flags & kFlagRecordOutput) != 0) {
            out_length = Accepted(row->output, raw_out, kMaxOutput);
        }

        std::vector<uint8_t> request(in_length, 0);
        const size_t reused = answer.size() < request.size() ? answer.size() : request.size();
        if ((flags & kFlagFromAnswer) != 0 && reused > 0) std::memcpy(request.data(), answer.data(), reused);
        std::vector<uint8_t> patch(patch_length);
        patch.resize(in.Take(patch.data(), patch.size()));
        for (size_t k = 0; k < patch.size() && in_length > 0; ++k) request[(patch_offset + k) % in_length] = patch[k];

        const bool as_admin = (flags & kFlagAdmin) != 0;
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
                                           request.empty() ? nullptr : request.data(), in_length,
                                           out.empty() ? nullptr : out.data(), out_length, &returned);
        }
        const std::string what = "request " + std::to_string(i) + " code " + Hex32(code) + " in " +
                                 std::to_string(in_length) + " out " + std::to_string(out_length);
        if (returned > out_length) {
            Fail(what + ": answered " + std::to_string(returned) + " bytes into a buffer of " + std::to_string(out_length));
        }
        if (!kern::NtSuccess(status) && returned != 0) Fail(what + ": failed with " + Hex32(static_cast<uint32_t>(status)) + " yet gave bytes back");
        if ((flags & kFlagRunTime) != 0) w.machine.RunFor(kRunAfterRequest);
        w.CheckSound(what);
        // What the administrator's requests map and attach lives until given back.
        const std::string grown = admin_used ? std::string() : SettledGrowth(w, pool_before);
        if (!grown.empty()) Fail(what + ": pool allocations left behind:" + grown);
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
    // has to take it all back; otherwise the input gives it back through the protocol.
    const bool ending = admin_used && ++w.admin_inputs % kAdminLifetime == 0;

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
        w.admin->End();
        w.admin = nullptr;
        w.admin_handle = user::kNullHandle;
        w.CheckSound("the administrator's process ended");
    }
    if (!kern::inspect::PhysicalViews().empty()) Fail("a view of physical memory was left behind");
    if (MetersAttached(w.core) != 0) Fail(std::to_string(MetersAttached(w.core)) + " meter slots left attached");
    const std::string grown = SettledGrowth(w, pool_before);
    if (!grown.empty()) Fail("pool allocations left after the meters were detached:" + grown);
    return 0;
}
