#include "sim/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace sim {
namespace {

// A scenario with several contexts, sleeps, wakes and clock events; every step is written to
// a log with its virtual time.
std::vector<std::string> RunScenario() {
    Scheduler s(TimeMode::Stepped);
    s.EnableTrace(true);
    s.Adopt("main");
    std::vector<std::string> log;
    auto note = [&](const std::string& what) { log.push_back(std::to_string(s.Now()) + " " + what); };
    Context* waiter = nullptr;
    waiter = s.Spawn("waiter", [&] {
        note("waiter blocks");
        bool woken = s.Block("test");
        note(woken ? "waiter woken" : "waiter timed out");
        woken = s.Block("test", s.Now() + 3 * kMilli);
        note(woken ? "waiter woken" : "waiter timed out");
    });
    s.Spawn("ticker", [&] {
        for (int i = 0; i < 3; ++i) {
            s.SleepFor(2 * kMilli);
            note("tick " + std::to_string(i));
        }
        s.Wake(waiter);
    });
    s.After(5 * kMilli, [&] { note("event at 5ms"); });
    s.After(5 * kMilli, [&] { note("second event at 5ms"); });
    s.SleepFor(20 * kMilli);
    note("main done");
    for (auto& t : s.trace()) log.push_back("trace " + t);
    return log;
}

TEST(Scheduler, SteppedRunsAreReproducibleAndOrdered) {
    auto first = RunScenario();
    auto second = RunScenario();
    EXPECT_EQ(first, second);
    std::vector<std::string> expected = {
        "0 waiter blocks",
        "2000000 tick 0",
        "4000000 tick 1",
        "5000000 event at 5ms",
        "5000000 second event at 5ms",
        "6000000 tick 2",
        "6000000 waiter woken",
        "9000000 waiter timed out",
        "20000000 main done",
    };
    std::vector<std::string> steps(first.begin(), first.begin() + static_cast<long>(expected.size()));
    EXPECT_EQ(steps, expected);
}

TEST(Scheduler, LongWaitsCostNoRealTime) {
    Scheduler s(TimeMode::Stepped);
    s.Adopt("main");
    int ticks = 0;
    s.Spawn("sleeper", [&] {
        for (int i = 0; i < 1000; ++i) {
            s.SleepFor(500 * kMilli);
            ++ticks;
        }
    });
    auto start = std::chrono::steady_clock::now();
    s.SleepFor(1000 * 500 * kMilli + 1);
    auto real = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ticks, 1000);
    EXPECT_EQ(s.Now(), 1000 * 500 * kMilli + 1);
    // 500 simulated seconds; a generous bound that only a real wait could exceed.
    EXPECT_LT(real, std::chrono::seconds(30));
}

TEST(Scheduler, HigherLevelPreemptsAtYieldAndEqualLevelDoesNot) {
    Scheduler s(TimeMode::Stepped);
    Context* main = s.Adopt("main");
    std::vector<std::string> order;
    Context* dispatcher = s.Spawn("dispatch", [&] { order.push_back("dispatch"); }, kDispatchLevel);
    Context* peer = s.Spawn("peer", [&] { order.push_back("peer"); });
    (void)dispatcher;
    (void)peer;
    // At dispatch level nothing of equal priority may preempt.
    main->level = kDispatchLevel;
    s.Yield();
    EXPECT_TRUE(order.empty());
    main->level = kPassiveLevel;
    s.Yield();
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(order[0], "dispatch");
    s.YieldToEqual();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[1], "peer");
}

TEST(Scheduler, BusyClockReadsMoveTimeOn) {
    Scheduler s(TimeMode::Stepped);
    s.Adopt("main");
    Nanos start = s.ReadClock();
    int reads = 0;
    while (s.ReadClock() < start + 5 * kMilli) ++reads;
    EXPECT_GE(s.Now(), start + 5 * kMilli);
    EXPECT_GT(reads, 100);
}

TEST(Scheduler, SpinPauseLetsOthersRunAndGrows) {
    Scheduler s(TimeMode::Stepped);
    s.Adopt("main");
    bool flag = false;
    s.Spawn("setter", [&] {
        s.SleepFor(250 * kMilli);
        flag = true;
    });
    int pauses = 0;
    while (!flag) {
        s.SpinPause();
        ++pauses;
    }
    EXPECT_GE(s.Now(), 250 * kMilli);
    // Growth to 50 us steps: a 250 ms spin takes thousands of pauses, not millions.
    EXPECT_LT(pauses, 10000);
    EXPECT_LT(s.Now(), 250 * kMilli + 60 * kMicro);
}

TEST(Scheduler, CancelledEventsDoNotRun) {
    Scheduler s(TimeMode::Stepped);
    s.Adopt("main");
    int runs = 0;
    auto id = s.After(kMilli, [&] { ++runs; });
    s.After(2 * kMilli, [&] { ++runs; });
    EXPECT_TRUE(s.Cancel(id));
    EXPECT_FALSE(s.Cancel(id));
    s.SleepFor(3 * kMilli);
    EXPECT_EQ(runs, 1);
}

// Events run on whichever context was switching away when they fell due. A preemption point or
// a clock read reached from inside one must not hand the baton on with the event half done.
TEST(Scheduler, ClockEventsRunToTheirEndWithoutSwitching) {
    Scheduler s(TimeMode::Stepped);
    s.Adopt("main");
    std::vector<std::string> log;
    Context* high = s.Spawn(
        "high",
        [&] {
            s.Block("parked");
            log.push_back(s.InEvent() ? "high inside the event" : "high after the event");
        },
        kDispatchLevel);
    s.YieldToEqual();  // high runs up to its block
    s.After(kMilli, [&] {
        s.Wake(high);
        s.Yield();
        s.YieldToEqual();
        Nanos read = 0;
        for (int i = 0; i < 500; ++i) read = s.ReadClock();  // far past the busy-wait limit
        log.push_back("event done at " + std::to_string(read));
    });
    s.SleepFor(2 * kMilli);
    EXPECT_EQ(log, (std::vector<std::string>{"event done at 1000000", "high after the event"}));
    EXPECT_EQ(s.Now(), 2 * kMilli);
}

TEST(Scheduler, KillUnwindsBlockedContexts) {
    Scheduler s(TimeMode::Stepped);
    s.Adopt("main");
    bool unwound = false;
    s.Spawn("stuck", [&] {
        struct Guard {
            bool* flag;
            ~Guard() { *flag = true; }
        } g{&unwound};
        s.Block("forever");
    });
    s.SleepFor(kMilli);
    auto killed = s.KillAll();
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0], "stuck");
    EXPECT_TRUE(unwound);
}

TEST(Scheduler, RealTimeModeFollowsTheSteadyClock) {
    Scheduler s(TimeMode::RealTime);
    s.Adopt("main");
    bool fired = false;
    s.After(2 * kMilli, [&] { fired = true; });
    auto start = std::chrono::steady_clock::now();
    s.SleepFor(3 * kMilli);
    EXPECT_TRUE(fired);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3));
}

TEST(SchedulerDeath, DeadlockIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Scheduler s(TimeMode::Stepped);
            s.Adopt("main");
            s.Block("nothing will wake me");
        },
        "deadlock");
}

TEST(SchedulerDeath, WaitInsideAClockEventIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Scheduler s(TimeMode::Stepped);
            s.Adopt("main");
            s.After(kMilli, [&] { s.SleepFor(kMilli); });
            s.SleepFor(5 * kMilli);
        },
        "inside a clock event");
}

}  // namespace
}  // namespace sim
