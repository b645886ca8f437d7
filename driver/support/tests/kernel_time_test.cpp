// Delays in both regimes and the two clocks.
#include <gtest/gtest.h>

#include <cstdint>

#include "driver/support/kernel_time.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

using sim::kMilli;

TEST(KernelTime, DelayWaitsAtLeastTheTimeAskedAtEveryLevel) {
    struct Case {
        kern::Irql level;
        sim::Nanos slack;  // polling may overrun by a tick; a kernel wait is exact
    };
    const Case cases[] = {{kern::PASSIVE_LEVEL, 0}, {kern::APC_LEVEL, 0}, {kern::DISPATCH_LEVEL, 1 * kMilli + 100'000}};
    sim::Machine machine({.violations = sim::ViolationPolicy::Record});
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        for (uint32_t ms : {1u, 7u, 250u}) {
            // Start off a tick boundary too: a poll on a coarse clock is most at risk there.
            machine.RunFor(kMilli * 3 / 4);
            kern::Irql old = kern::RaiseIrql(c.level);
            sim::Nanos start = machine.Now();
            Delay(ms);
            sim::Nanos took = machine.Now() - start;
            kern::LowerIrql(old);
            EXPECT_GE(took, ms * kMilli) << ms;
            EXPECT_LE(took, ms * kMilli + c.slack) << ms;
        }
    }
    // A kernel wait at dispatch level would have been recorded here.
    EXPECT_TRUE(machine.violations().empty());
}

TEST(KernelTime, ClocksFollowVirtualTime) {
    sim::Machine machine;
    machine.RunFor(1234 * kMilli + kMilli / 2);
    EXPECT_EQ(MillisecondClock(), 1234u);
    // Three hours of a 10 MHz counter: counter times 10^9 no longer fits in 64 bits.
    machine.RunFor(3 * 3600 * sim::kSecond);
    int64_t frequency = 0;
    int64_t counter = kern::QueryPerformanceCounter(&frequency);
    ASSERT_GT(static_cast<double>(counter) * 1e9, 1.9e19);
    uint64_t ns = NanosecondClock();
    EXPECT_LE(ns, static_cast<uint64_t>(machine.Now()));
    EXPECT_GT(ns + 1'000'000'000 / static_cast<uint64_t>(frequency), static_cast<uint64_t>(machine.Now()));
}

TEST(KernelTime, CounterToNanosecondsDoesNotOverflow) {
    struct Case {
        int64_t counter;
        int64_t frequency;
        uint64_t nanoseconds;
    };
    const Case cases[] = {
        {0, 10'000'000, 0},
        {10'000'000, 10'000'000, 1'000'000'000},
        // 31.7 years of a 10 MHz counter plus 123.4567 ms.
        {10'000'000'000'000'000 + 1'234'567, 10'000'000, 1'000'000'000'000'000'000 + 123'456'700},
        // One year of the 3.579545 MHz timer plus one count (279.36 ns).
        {3'579'545LL * 86'400 * 365 + 1, 3'579'545, 31'536'000'000'000'000 + 279},
        // A counter faster than 18.4 GHz: the remainder alone, scaled, passes 64 bits.
        {30'000'000'000LL * 5 + 29'999'000'000LL, 30'000'000'000LL, 5'000'000'000 + 999'966'666},
        {5, 0, 0},
        {-5, 10'000'000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        EXPECT_EQ(CounterToNanoseconds(c.counter, c.frequency), c.nanoseconds);
    }
}

}  // namespace
}  // namespace nelvo8
