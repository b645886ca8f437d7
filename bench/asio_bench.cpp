// BM_AsioSwitch: what one buffer switch of an ASIO session costs in the card DPC, for sessions
// of 1 and 8 cards. A host (a simulated process) selects the first record and the first
// playback pair of every card, makes buffers of 64 samples, starts, and keeps notification reads
// queued; the benchmark then calls the engine's half routine for every card of the session the
// way each card's DPC does (at dispatch level, under the card's stream spin word), so that every
// round is one switch that completes one read. The reference, timed in the same run, is a
// memcpy of one half of the session's samples (cards x 4 channels x 64 samples x 4 bytes):
// "x_memcpy" is how many such copies one switch costs; "allocations_per_switch" counts the
// pool allocations the switches made (none is allowed).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/asio/engine.h"
#include "driver/core/card.h"
#include "driver/core/globals.h"
#include "driver/core/timer_service.h"
#include "driver/driver_entry.h"
#include "driver/support/spin_word.h"
#include "nelvo8/asio_device.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/irql.h"
#include "platform/user/io.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"

namespace {

constexpr const char* kHardwareId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
constexpr uint32_t kBuffer = 64;
constexpr int kReads = 32;

uint64_t PoolAllocations() {
    uint64_t n = 0;
    for (kern::PoolTag tag : kern::inspect::PoolTags()) n += kern::inspect::PoolLedger(tag).allocations;
    return n;
}

double MemcpyNanos(size_t bytes) {
    std::vector<uint8_t> src(bytes, 0x5A);
    std::vector<uint8_t> dst(bytes);
    const int copies = 200000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < copies; ++i) {
        src[static_cast<size_t>(i) % bytes] = static_cast<uint8_t>(i);
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e9 / copies;
}

// A running session of `cards` cards, its host and its reads.
class AsioSession {
  public:
    ~AsioSession() {
        if (suspended_) {
            for (nelvo8::CardCore* core : cores_) nelvo8::ResumeTimer(core);
        }
        if (file_ != user::kNullHandle) {
            sim::ProcessScope scope(*process_);
            Simple(18);
            Simple(4);
            Simple(1);
            user::CloseHandle(file_);
        }
        for (int index : plugged_) machine_.pnp().Unplug(index);
        if (driver_ != nullptr) kern::inspect::UnloadDriver(driver_);
    }

    std::string Start(int cards) {
        driver_ = kern::inspect::LoadDriver(u"nelvo8", nelvo8::DriverEntry);
        if (driver_ == nullptr) return "driver entry failed";
        for (int n = 0; n < cards; ++n) {
            const int index = machine_.pnp().Plug(kHardwareId);
            if (index < 0) return "plug failed";
            plugged_.push_back(index);
        }
        machine_.RunFor(10 * sim::kMilli);
        process_ = &sim::ProcessTable::For(machine_).Create("host", sim::UserIdentity{"user", false});
        sim::ProcessScope scope(*process_);
        if (user::OpenDevice(std::string_view("\\\\.\\nelvo8Asio000"), &file_, user::FILE_FLAG_OVERLAPPED) !=
            kern::STATUS_SUCCESS) {
            return "the ASIO device did not open";
        }
        nelvo8::AsioHandleOutput opened{};
        if (Send(0, nullptr, 0, &opened, sizeof opened) != 0) return "open refused";
        client_ = opened.handle;
        std::vector<uint8_t> init(nelvo8::AsioInitRecordBytes(2 * static_cast<uint32_t>(cards)), 0);
        nelvo8::AsioInitRecord head{};
        head.handle = client_;
        head.notification = 1;
        head.priority = 24;
        head.buffer_size = kBuffer;
        head.clock_source = nelvo8::kAsioDefaultClockSource;
        head.device_count = 2 * static_cast<uint32_t>(cards);
        std::memcpy(init.data(), &head, sizeof head);
        std::vector<nelvo8::AsioBufferRecord> records;
        for (uint32_t card = 0; card < static_cast<uint32_t>(cards); ++card) {
            const uint32_t ids[2] = {nelvo8::AsioDeviceId(card, 0, nelvo8::kAsioRecord, 0),
                                     nelvo8::AsioDeviceId(card, 0, nelvo8::kAsioPlayback, 0)};
            std::memcpy(init.data() + nelvo8::kAsioInitIdsOffset + 8 * card, ids, sizeof ids);
            for (uint32_t side = 0; side < 2; ++side) {
                records.push_back({1, 2 * card + side, {0, 0}});
                records.push_back({0, 2 * card + side, {0, 0}});
            }
        }
        if (Send(3, init.data(), static_cast<uint32_t>(init.size())) != 0) return "init refused";
        nelvo8::AsioCreateBuffersInput buffers{client_, static_cast<uint32_t>(records.size()), kBuffer};
        if (Send(15, &buffers, sizeof buffers, records.data(),
                 static_cast<uint32_t>(records.size() * sizeof(nelvo8::AsioBufferRecord))) != 0) {
            return "buffers refused";
        }
        if (Simple(17) != 0) return "start refused";
        for (nelvo8::CardInstance* c = nelvo8::Globals()->cards; c != nullptr; c = c->next) cores_.push_back(c->core);
        if (static_cast<int>(cores_.size()) != cards) return "the driver lists another number of cards";
        // The cards' periodic housekeeping (clock measurements, jobs for their workers) would
        // run in the yields of the spin words and be charged to the switches.
        for (nelvo8::CardCore* core : cores_) nelvo8::SuspendTimerAndWait(core);
        suspended_ = true;
        return {};
    }

    // Queues reads until kReads wait.
    void QueueReads() {
        sim::ProcessScope scope(*process_);
        for (int i = 0; i < kReads; ++i) {
            if (reads_[i].Internal == static_cast<uintptr_t>(kern::STATUS_PENDING)) continue;
            reads_[i] = user::Overlapped{};
            user::ReadFile(file_, buffers_[i].data(), sizeof(nelvo8::AsioNotification), nullptr, &reads_[i]);
        }
    }

    // One switch: every card of the session finishes the half, as its DPC reports it.
    void Switch() {
        for (nelvo8::CardCore* core : cores_) {
            nelvo8::AcquireSpinWord(&core->stream_lock);
            nelvo8::RingHalf(core, half_, 2);
            nelvo8::ReleaseSpinWord(&core->stream_lock);
        }
        half_ ^= 1;
    }

  private:
    uint32_t Send(uint32_t index, const void* in, uint32_t in_length, void* out = nullptr, uint32_t out_length = 0) {
        uint32_t returned = 0;
        return kern::NtSuccess(user::DeviceIoControl(file_, nelvo8::kAsioRequestCodes[index], in, in_length, out,
                                                     out_length, &returned))
                   ? 0u
                   : 1u;
    }
    uint32_t Simple(uint32_t index) {
        nelvo8::AsioHandleInput in{client_};
        return Send(index, &in, sizeof in);
    }

    sim::Machine machine_;
    kern::DriverObject* driver_ = nullptr;
    std::vector<int> plugged_;
    sim::Process* process_ = nullptr;
    user::Handle file_ = user::kNullHandle;
    uint64_t client_ = 0;
    std::vector<nelvo8::CardCore*> cores_;
    std::array<user::Overlapped, kReads> reads_{};
    std::array<std::array<uint8_t, sizeof(nelvo8::AsioNotification)>, kReads> buffers_{};
    uint32_t half_ = 1;
    bool suspended_ = false;
};

void BM_AsioSwitch(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    AsioSession session;
    const std::string failed = session.Start(cards);
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    const size_t half_bytes = static_cast<size_t>(cards) * 4 * kBuffer * sizeof(int32_t);
    const double memcpy_ns = MemcpyNanos(half_bytes);
    uint64_t switches = 0;
    uint64_t allocations = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        session.QueueReads();
        const uint64_t before = PoolAllocations();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kReads; ++i) session.Switch();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        allocations += PoolAllocations() - before;
        switches += kReads;
        state.ResumeTiming();
    }
    const double switch_ns = seconds * 1e9 / static_cast<double>(switches);
    state.counters["ns_per_switch"] = switch_ns;
    state.counters["ns_per_card"] = switch_ns / cards;
    state.counters["x_memcpy"] = switch_ns / memcpy_ns;
    state.counters["allocations_per_switch"] = static_cast<double>(allocations) / static_cast<double>(switches);
}
BENCHMARK(BM_AsioSwitch)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
