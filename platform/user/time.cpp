/*
 * Hands user-mode programs the kernel's performance counter and frequency, and a millisecond
 * uptime read from the scheduler clock plus a per-machine start offset.
 */
#include "platform/user/time.h"

#include "platform/kernel/thread.h"
#include "platform/user/inspect.h"
#include "sim/machine.h"

namespace user {

namespace {

struct Uptime {
    sim::Nanos at_start = 0;
};

}  // namespace

bool QueryPerformanceCounter(int64_t* count) {
    if (count == nullptr) return false;
    *count = kern::QueryPerformanceCounter(nullptr);
    return true;
}

bool QueryPerformanceFrequency(int64_t* frequency) {
    if (frequency == nullptr) return false;
    (void)kern::QueryPerformanceCounter(frequency);
    return true;
}

uint32_t TimeGetTime() {
    sim::Machine& m = sim::Machine::Current();
    const Uptime* uptime = m.FindExtension<Uptime>();
    // For example, SetUptimeAtStart(1000) with the clock at 250 ms gives 1250; the cast to 32 bits
    // then wraps.
    sim::Nanos now = m.scheduler().ReadClock() + (uptime != nullptr ? uptime->at_start : 0);
    return static_cast<uint32_t>(static_cast<uint64_t>(now / sim::kMilli));
}

namespace inspect {

void SetUptimeAtStart(uint64_t milliseconds) {
    sim::Machine::Current().Extension<Uptime>().at_start = static_cast<sim::Nanos>(milliseconds) * sim::kMilli;
}

}  // namespace inspect

}  // namespace user
