// Steps on the machine as a whole: time, reboots, the bus and the kernel pool.
#include <algorithm>
#include <chrono>
#include <iostream>

#include "platform/kernel/inspect/pool.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "tools/rig/rig.h"
#include "tools/rig/steps.h"

namespace rig {

namespace {

void Run(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 2, 2);
    int64_t nanos = 0;
    if (!ParseDuration(w[1], &nanos)) {
        throw StepError{"'" + w[1] + "' is not a duration (for example 500us, 20ms, 2s)"};
    }
    const bool whole = RunMachine(rig, nanos);
    rig.out() << "time " << FormatTime(rig.machine().Now()) << (whole ? "" : " (stopped before the end of the run)")
              << "\n";
}

void Restart(Rig& rig, const StepCall& call) {
    Expect(call, 1, 1);
    rig.UnloadDriver();
    rig.machine().Restart();
    rig.LoadDriver();
    rig.out() << "restarted (boot " << rig.machine().boot_count() << ")\n";
}

void ShowDevices(Rig& rig, const StepCall& call) {
    Expect(call, 2, 2);
    std::string list = rig.machine().pnp().Describe();
    rig.out() << (list.empty() ? "no devices\n" : list);
}

void ShowPool(Rig& rig, const StepCall& call) {
    Expect(call, 2, 2);
    std::ostream& out = rig.out();
    bool any = false;
    for (kern::PoolTag tag : kern::inspect::PoolTags()) {
        kern::inspect::TagLedger l = kern::inspect::PoolLedger(tag);
        if (l.allocations == 0 && l.failures == 0) continue;
        any = true;
        out << "'" << kern::inspect::TagName(tag) << "' outstanding " << l.outstanding << " ("
            << l.outstanding_bytes << " bytes), peak " << l.peak << ", allocations " << l.allocations
            << ", frees " << l.frees << ", failures " << l.failures << "\n";
    }
    if (!any) out << "nothing allocated\n";
}

const Step kSteps[] = {
    {"run", "DURATION", "let the machine run (for example 500us, 20ms, 2s)", Run},
    {"restart", "", "a simulated reboot: volatile keys go, the driver is loaded again", Restart},
    {"show devices", "", "the devices on the bus and their resources", ShowDevices},
    {"show pool", "", "the kernel pool's ledger of each tag", ShowPool},
};

}  // namespace

bool RunMachine(Rig& rig, int64_t nanos) {
    // The run goes in slices so that a stop request ends it at the simulated time it reached and
    // a person sees how far a long one got. The slices are fixed in simulated time, not measured
    // on the host's clock: on several processors a seed must replay the same interleaving
    // however fast the host happens to be.
    constexpr int64_t kSlice = 100 * sim::kMilli;
    constexpr auto kProgressEvery = std::chrono::seconds(3);
    sim::Machine& m = rig.machine();
    const int64_t end = m.Now() + nanos;
    auto last_report = std::chrono::steady_clock::now();
    bool stopped = false;
    AudioBeforeRun(rig, nanos);
    while (m.Now() < end) {
        if (StopRequested() != 0) {
            stopped = true;
            break;
        }
        m.RunFor(std::min(AudioSlice(rig, kSlice), end - m.Now()));
        AudioAfterSlice(rig);
        const auto now = std::chrono::steady_clock::now();
        if (rig.progress() != nullptr && now - last_report >= kProgressEvery && m.Now() < end) {
            *rig.progress() << "nelvo8-rig: run: simulated time " << FormatTime(m.Now()) << " of "
                            << FormatTime(end) << std::endl;
            last_report = now;
        }
    }
    AudioAfterRun(rig);
    return !stopped;
}

StepFamily MachineSteps() {
    return {kSteps, nullptr};
}

}  // namespace rig
