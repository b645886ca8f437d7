#include "driver/support/kernel_time.h"

#include "platform/kernel/irql.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/thread.h"

namespace nelvo8 {

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr uint64_t kUnitsPerMillisecond = 10'000;  // 100-ns units

}  // namespace

uint64_t MillisecondClock() {
    return kern::QueryTickCount() * kern::QueryTimeIncrement() / kUnitsPerMillisecond;
}

uint64_t CounterToNanoseconds(int64_t counter, int64_t frequency) {
    if (frequency <= 0 || counter < 0) return 0;
    auto c = static_cast<uint64_t>(counter);
    auto f = static_cast<uint64_t>(frequency);
    // The remainder is below the frequency, but scaled by 10^9 it can still pass 64 bits for a
    // fast counter.
    __extension__ using Wide = unsigned __int128;
    return c / f * kNanosPerSecond + static_cast<uint64_t>(static_cast<Wide>(c % f) * kNanosPerSecond / f);
}

uint64_t NanosecondClock() {
    int64_t frequency = 0;
    int64_t counter = kern::QueryPerformanceCounter(&frequency);
    return CounterToNanoseconds(counter, frequency);
}

void Delay(uint32_t milliseconds) {
    if (milliseconds == 0) return;
    if (kern::CurrentIrql() > kern::APC_LEVEL) {
        // The clock moves in whole ticks and the first reading may be a tick old, so the poll
        // runs one tick longer than asked: a delay never ends early, which is what hardware
        // settling times need.
        uint64_t tick = (kern::QueryTimeIncrement() + kUnitsPerMillisecond - 1) / kUnitsPerMillisecond;
        uint64_t start = MillisecondClock();
        while (MillisecondClock() - start < milliseconds + tick) kern::YieldProcessor();
        return;
    }
    kern::Timeout interval = -static_cast<kern::Timeout>(milliseconds) * static_cast<kern::Timeout>(kUnitsPerMillisecond);
    kern::DelayExecutionThread(&interval);
}

}  // namespace nelvo8
