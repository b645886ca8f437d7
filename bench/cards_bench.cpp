// Benchmarks of the real driver running cards on the simulated PC.
//
// BM_CardsStepped8x192k: how many times faster than real time the stepped machine runs eight
// cards at 192 kHz, 16 blocks, every channel enabled, with the samples really moved between the
// rings and the card. Each iteration lets one simulated second pass; the figure is x_realtime
// (simulated seconds per wall second). With sound:1 every analog input carries a tone, every
// play ring a pattern, and the driver's mixer sends them through the master sum, straight routes
// and faders to all outputs, so the card's DSP works on every half; with sound:0 everything is
// silent and the DSP has nothing to do. "of_memcpy" sets x_realtime against the same machine's
// memcpy of the bytes the rings moved, measured in the same run: 1.0 would be a card model that
// costs no more than copying its samples once.
//
// BM_CardHalfStepped / BM_CardHalfRealTime: what one half of the ring costs from the card's
// report through the driver's interrupt routine and DPC, with no channel enabled so that the
// path itself is measured and not the sample traffic. Everything else the machine does while the
// card runs (the driver's periodic timer and its housekeeping jobs among it) is charged to the
// halves as well: that is what a running card costs. The reference, timed in the same run, is a
// memcpy of one half's samples of all 64 channels (128 samples x 64 channels x 4 bytes = 32 KiB):
// "x_memcpy_half" is how many such copies one half costs.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/core/card.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/driver_entry.h"
#include "driver/core/register_access.h"
#include "driver/mixer/mixer.h"
#include "driver/mixer/mixer_types.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/card/dsp.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/registry_hive.h"

namespace {

constexpr const char* kHardwareId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
// Samples per channel in one half of the ring at the driver's default block count.
constexpr uint64_t kHalfSamples = uint64_t{nelvo8::kDefaultBlocks} * nelvo8::kSamplesPerBlock / 2;
constexpr uint64_t kAllChannels = sim::DmaEngine::kChannels;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Nanoseconds per memcpy of one half's samples of every channel.
double MemcpyHalfNanos() {
    const size_t bytes = kHalfSamples * kAllChannels * sizeof(int32_t);
    std::vector<int32_t> src(bytes / sizeof(int32_t), 0x5A5A5A5A);
    std::vector<int32_t> dst(src.size());
    const int copies = 20000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < copies; ++i) {
        src[static_cast<size_t>(i) % src.size()] = i;
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    return Seconds(std::chrono::steady_clock::now() - start) * 1e9 / copies;
}

// Nanoseconds per byte of a memcpy through buffers as large as the rings of `cards` cards, half
// by half as the cards move them: what the samples alone would cost.
double MemcpyNanosPerByte(int cards) {
    const size_t half = kHalfSamples * kAllChannels;  // samples of one card's half, all channels
    const size_t halves = 2 * static_cast<size_t>(cards);
    std::vector<int32_t> src(half * halves, 0x5A5A5A5A);
    std::vector<int32_t> dst(src.size());
    const int rounds = 2000;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (size_t h = 0; h < halves; ++h) {
            src[h * half + static_cast<size_t>(r) % half] = r;
            std::memcpy(dst.data() + h * half, src.data() + h * half, half * sizeof(int32_t));
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
    }
    const double bytes = static_cast<double>(rounds) * static_cast<double>(halves * half * sizeof(int32_t));
    return Seconds(std::chrono::steady_clock::now() - start) * 1e9 / bytes;
}

// Context switches and clock events per half: what the scheduler does for each half the cards
// complete.
void ReportSchedulerLoad(benchmark::State& state, sim::Machine& machine, uint64_t switches_before,
                         uint64_t events_before, uint64_t halves) {
    if (halves == 0) return;
    const auto h = static_cast<double>(halves);
    state.counters["switches_per_half"] = static_cast<double>(machine.scheduler().switches() - switches_before) / h;
    state.counters["events_per_half"] = static_cast<double>(machine.scheduler().events_run() - events_before) / h;
}

// What the card models and the driver have counted, summed over the cards.
struct Tally {
    uint64_t halves = 0;         // halves the card models' rings went through
    uint64_t samples = 0;        // samples the models moved, per channel, summed over channels
    uint64_t dma_faults = 0;
    uint64_t block_reports = 0;  // half reports the models raised
    uint64_t dpc_halves = 0;     // halves the driver's DPC served
    uint64_t isr_blocks = 0;     // half reports the driver's interrupt routine took
    uint64_t missed = 0;         // halves the driver found it had missed
};

// The driver loaded on a machine with cards plugged and their DMA running; everything is stopped,
// unplugged and unloaded again when it goes.
class RunningCards {
  public:
    explicit RunningCards(sim::Machine& machine) : machine_(machine) {}
    ~RunningCards() {
        for (nelvo8::CardCore* core : started_) nelvo8::StopDma(core);
        for (int index : plugged_) machine_.pnp().Unplug(index);
        if (driver_ != nullptr) kern::inspect::UnloadDriver(driver_);
    }
    RunningCards(const RunningCards&) = delete;
    RunningCards& operator=(const RunningCards&) = delete;

    // Loads the driver, plugs `cards` cards (each is brought up inside the plug) whose driver
    // runs them at `rate` from their oscillators (the clock mode that reaches it and that rate as
    // the default), enables every channel or none and starts DMA as a client does.
    // An empty string when all of it worked, else what failed.
    std::string Start(int cards, uint32_t rate, bool all_channels) {
        for (int n = 0; n < cards; ++n) {
            const std::string key =
                "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card" + std::to_string(n);
            machine_.hive().SetDword(key, "ClockMode", rate > 164000 ? 1 : 2);
            machine_.hive().SetDword(key, "DefaultRate", rate);
        }
        kern::NtStatus status = 0;
        driver_ = kern::inspect::LoadDriver(u"nelvo8", nelvo8::DriverEntry, &status);
        if (driver_ == nullptr) return "driver entry failed, status " + std::to_string(status);
        for (int n = 0; n < cards; ++n) {
            int index = machine_.pnp().Plug(kHardwareId);
            if (index < 0) return "plug failed";
            plugged_.push_back(index);
            sim::CardModel* card = machine_.pnp().Card(index);
            if (card == nullptr || card->Find<sim::DmaEngine>() == nullptr) return "no card model";
            models_.push_back(card);
        }
        nelvo8::DriverGlobals* globals = nelvo8::Globals();
        if (globals == nullptr) return "no driver globals";
        const uint32_t enables = all_channels ? 0xFFFFFFFFu : 0u;
        for (nelvo8::CardInstance* i = globals->cards; i != nullptr; i = i->next) {
            if (i->core == nullptr) return "card without core";
            nelvo8::WriteRegister(i->core, nelvo8::kRegPlayEnable, enables);
            nelvo8::WriteRegister(i->core, nelvo8::kRegRecordEnable, enables);
            if (nelvo8::StartDma(i->core) != 1) return "DMA start handshake failed";
            started_.push_back(i->core);
        }
        if (static_cast<int>(started_.size()) != cards) return "the driver lists a different number of cards";
        for (sim::CardModel* card : models_) {
            const sim::DmaEngine* dma = card->Find<sim::DmaEngine>();
            if (!dma->running() || dma->ring_length() != 2 * kHalfSamples) return "a ring is not running at 16 blocks";
            if (dma->sample_rate() != rate) return "a card does not run at " + std::to_string(rate) + " Hz";
        }
        return {};
    }

    // Sound on every card (`live`): a tone at each analog input (whole hertz, as a test tone
    // is), a pattern with no zero in it in every play ring; or silence, play rings cleared. The
    // mixer alike for both: the master sum (every channel at a fader below unity, panned to the
    // middle) on output 0, the analog pair 0/1 on output 7 and the play pairs on their own
    // outputs in between. An empty string when it worked.
    std::string Sound(bool live) {
        static constexpr uint32_t kTones[] = {220, 330, 440, 550, 660, 880, 1000, 1760};
        for (sim::CardModel* card : models_) {
            sim::DspUnit* dsp = card->Find<sim::DspUnit>();
            if (dsp == nullptr) return "no DSP on a card";
            for (uint32_t i = 0; live && i < sim::DspUnit::kInputsPerKind; ++i) {
                const sim::Signal tone = sim::Signal::Sine(kTones[i], 0x20000000);
                if (!dsp->SetInputSignal(sim::InputKind::Analog, i, tone)) return "the card refused a tone";
            }
        }
        for (nelvo8::CardInstance* i = nelvo8::Globals()->cards; i != nullptr; i = i->next) {
            auto* ring = static_cast<int32_t*>(i->dma_virtual);
            if (ring == nullptr) return "a card without its DMA buffer";
            const uint32_t length = i->core->position.ring_length;
            for (uint32_t ch = 0; ch < sim::DmaEngine::kPlayChannels; ++ch) {
                for (uint32_t k = 0; k < length; ++k) {
                    ring[ch * length + k] = live ? static_cast<int32_t>((ch + 1) << 24 | (k * 0x1357 + 1)) : 0;
                }
            }
            auto set = [&](int32_t target, int32_t index, int32_t kind, int32_t value) {
                const nelvo8::MixerAddress address{target, index, kind, 0};
                return nelvo8::SetMixerValue(i->core, address, value) == 1;
            };
            bool ok = set(nelvo8::kTargetOutput, 0, nelvo8::kOutRoute, nelvo8::kSourceFirstSum) &&
                      set(nelvo8::kTargetOutput, 7, nelvo8::kOutRoute, 8);
            for (int32_t ch = 0; ch < nelvo8::kDspChannels; ++ch) {
                ok = ok && set(nelvo8::kTargetChannel, ch, nelvo8::kChnFader, 0x6000) &&
                     set(nelvo8::kTargetChannel, ch, nelvo8::kChnPan, 0x8000);
            }
            if (!ok) return "the mixer refused a value";
        }
        return {};
    }

    Tally Read() const {
        Tally t;
        for (const sim::CardModel* card : models_) {
            const auto& c = card->Find<sim::DmaEngine>()->counters();
            t.halves += c.halves;
            t.samples += c.samples_moved;
            t.dma_faults += c.dma_faults;
            t.block_reports += c.block_reports;
        }
        for (const nelvo8::CardCore* core : started_) {
            t.dpc_halves += core->counters.dpc_halves;
            t.isr_blocks += core->counters.block;
            t.missed += core->counters.missed_halves;
        }
        return t;
    }

    // What is wrong with the stretch between two tallies; empty when nothing is. The engine's
    // samples_moved grows by the half's length for each channel it moved, so a half of every
    // channel adds 128 x 64. The driver may be one half behind a card at either end of the
    // stretch (a report raised at the very instant the stretch ends), so its interrupt routine
    // and DPC may differ from the cards by one half per card, never by more.
    std::string Check(const Tally& before, const Tally& after, uint64_t channels) const {
        const uint64_t halves = after.halves - before.halves;
        const uint64_t cards = started_.size();
        if (halves == 0) return "no half completed";
        if (after.samples - before.samples != halves * kHalfSamples * channels) {
            return "samples moved " + std::to_string(after.samples - before.samples) + " for " +
                   std::to_string(halves) + " halves";
        }
        if (after.dma_faults != before.dma_faults) return "DMA accesses refused";
        if (after.missed != before.missed) return "the driver missed halves";
        const uint64_t reports = after.block_reports - before.block_reports;
        const uint64_t taken = after.isr_blocks - before.isr_blocks;
        if (taken + cards < reports || taken > reports + cards) {
            return "the interrupt routine took " + std::to_string(taken) + " of " + std::to_string(reports) +
                   " half reports";
        }
        const uint64_t served = after.dpc_halves - before.dpc_halves;
        if (served + cards < halves || served > halves + cards) {
            return "the DPC served " + std::to_string(served) + " of " + std::to_string(halves) + " halves";
        }
        return {};
    }

  private:
    sim::Machine& machine_;
    kern::DriverObject* driver_ = nullptr;
    std::vector<int> plugged_;
    std::vector<sim::CardModel*> models_;
    std::vector<nelvo8::CardCore*> started_;
};

void BM_CardsStepped8x192k(benchmark::State& state) {
    sim::Machine machine;
    RunningCards cards(machine);
    std::string error = cards.Start(8, 192000, true);
    if (error.empty()) error = cards.Sound(state.range(0) != 0);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The model keeps the newest samples each play channel played; until those captures are
    // full a run also pays for growing them, which is not the steady state being measured.
    machine.RunFor(500 * sim::kMilli);
    const sim::Nanos stretch = sim::kSecond;
    double wall = 0;
    double cpu = 0;
    double simulated = 0;
    uint64_t halves = 0;
    const uint64_t switches_before = machine.scheduler().switches();
    const uint64_t events_before = machine.scheduler().events_run();
    for (auto _ : state) {
        Tally before = cards.Read();
        const double cpu_start = ProcessCpuSeconds();
        auto start = std::chrono::steady_clock::now();
        machine.RunFor(stretch);
        double seconds = Seconds(std::chrono::steady_clock::now() - start);
        cpu += ProcessCpuSeconds() - cpu_start;
        state.SetIterationTime(seconds);
        Tally after = cards.Read();
        error = cards.Check(before, after, kAllChannels);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        wall += seconds;
        simulated += static_cast<double>(stretch) / sim::kSecond;
        halves += after.halves - before.halves;
    }
    if (wall <= 0) return;
    state.counters["x_realtime"] = simulated / wall;
    // The stepped machine runs on one thread, so on a machine shared with other work the
    // process's own CPU time tells its cost better than the wall clock does.
    if (cpu > 0) state.counters["cpu_x_realtime"] = simulated / cpu;
    state.counters["halves_per_s"] = static_cast<double>(halves) / wall;
    state.counters["ns_per_half"] = wall * 1e9 / static_cast<double>(halves);
    const double bytes = static_cast<double>(halves * kHalfSamples * kAllChannels * 4);
    state.counters["MB_per_s"] = bytes / wall / 1e6;
    const double memcpy_wall = bytes * MemcpyNanosPerByte(8) * 1e-9;
    state.counters["memcpy_x_realtime"] = simulated / memcpy_wall;
    state.counters["of_memcpy"] = memcpy_wall / wall;
    ReportSchedulerLoad(state, machine, switches_before, events_before, halves);
}
BENCHMARK(BM_CardsStepped8x192k)
    ->ArgName("sound")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_CardHalfStepped(benchmark::State& state) {
    sim::Machine machine;
    RunningCards cards(machine);
    std::string error = cards.Start(1, 48000, false);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    double wall = 0;
    uint64_t served = 0;
    const uint64_t switches_before = machine.scheduler().switches();
    const uint64_t events_before = machine.scheduler().events_run();
    for (auto _ : state) {
        Tally before = cards.Read();
        auto start = std::chrono::steady_clock::now();
        machine.RunFor(sim::kSecond);
        double seconds = Seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(seconds);
        Tally after = cards.Read();
        error = cards.Check(before, after, 0);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        wall += seconds;
        served += after.dpc_halves - before.dpc_halves;
    }
    if (served == 0) return;
    const double per_half = wall * 1e9 / static_cast<double>(served);
    state.counters["ns_per_half"] = per_half;
    state.counters["x_memcpy_half"] = per_half / MemcpyHalfNanos();
    state.counters["halves"] = static_cast<double>(served);
    ReportSchedulerLoad(state, machine, switches_before, events_before, served);
}
BENCHMARK(BM_CardHalfStepped)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// In real time simulated time is wall time, so the cost is the CPU the whole process spends
// (every simulated context is a thread of it) per half the DPC served.
void BM_CardHalfRealTime(benchmark::State& state) {
    sim::MachineOptions options;
    options.mode = sim::TimeMode::RealTime;
    sim::Machine machine(options);
    RunningCards cards(machine);
    std::string error = cards.Start(1, 192000, false);
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    double cpu = 0;
    uint64_t served = 0;
    uint64_t missed = 0;
    uint64_t card_halves = 0;
    for (auto _ : state) {
        Tally before = cards.Read();
        const double cpu_start = ProcessCpuSeconds();
        machine.RunFor(200 * sim::kMilli);
        const double used = ProcessCpuSeconds() - cpu_start;
        Tally after = cards.Read();
        cpu += used;
        served += after.dpc_halves - before.dpc_halves;
        missed += after.missed - before.missed;
        card_halves += after.halves - before.halves;
        if (after.halves == before.halves) {
            state.SkipWithError("no half completed");
            break;
        }
    }
    if (served == 0) return;
    const double per_half = cpu * 1e9 / static_cast<double>(served);
    state.counters["cpu_ns_per_half"] = per_half;
    state.counters["x_memcpy_half"] = per_half / MemcpyHalfNanos();
    state.counters["halves"] = static_cast<double>(served);
    state.counters["card_halves"] = static_cast<double>(card_halves);
    state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_CardHalfRealTime)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
