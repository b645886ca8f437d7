#include "sim/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cfenv>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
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

// The event queue against a plain reference: events scheduled in a seeded random order, many
// at equal times, some cancelled (some twice, some after they ran), over rounds that hand the
// pool's slots out again. They must run in time order and, at equal times, in the order they
// were scheduled; an event scheduled from inside another for the same time runs after those.
TEST(Scheduler, EventsRunInTimeThenSchedulingOrderAcrossSlotReuse) {
    for (uint64_t seed : {1u, 7u, 12345u}) {
        Scheduler s(TimeMode::Stepped);
        s.Adopt("main");
        uint64_t rng = seed;
        auto next = [&rng](uint64_t bound) {
            rng = rng * 6364136223846793005ull + 1442695040888963407ull;
            return (rng >> 33) % bound;
        };
        std::vector<int> ran;
        std::vector<int> want;
        int order = 0;
        for (int round = 0; round < 6; ++round) {
            struct Planned {
                Nanos when;
                int order;
                Scheduler::EventId id;
                bool cancelled;
            };
            std::vector<Planned> planned;
            for (int i = 0; i < 200; ++i) {
                Nanos when = s.Now() + static_cast<Nanos>(next(20)) * kMicro;  // many ties
                int mine = order++;
                auto id = s.At(when, [&ran, mine] { ran.push_back(mine); });
                planned.push_back({when, mine, id, false});
            }
            for (int i = 0; i < 40; ++i) {
                Planned& p = planned[next(planned.size())];
                EXPECT_EQ(s.Cancel(p.id), !p.cancelled);
                EXPECT_FALSE(s.Cancel(p.id));
                p.cancelled = true;
            }
            std::stable_sort(planned.begin(), planned.end(),
                             [](const Planned& a, const Planned& b) { return a.when < b.when; });
            for (const Planned& p : planned) {
                if (!p.cancelled) want.push_back(p.order);
            }
            s.SleepFor(25 * kMicro);
            EXPECT_EQ(s.PendingEvents(), 0u);
            for (const Planned& p : planned) EXPECT_FALSE(s.Cancel(p.id)) << "an event that ran was cancelled";
        }
        EXPECT_EQ(ran, want) << "seed " << seed;
        // Equal times: one scheduled from inside goes after those already waiting.
        ran.clear();
        const Nanos t = s.Now() + kMicro;
        s.At(t, [&] {
            ran.push_back(1);
            s.At(t, [&] { ran.push_back(3); });
        });
        s.At(t, [&] { ran.push_back(2); });
        s.SleepFor(2 * kMicro);
        EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
        s.Release();
    }
}

// A callable that does not fit a slot is kept aside; either kind is destroyed when its event
// runs or is cancelled, and an id whose slot was handed out again cancels nothing.
TEST(Scheduler, EventCallablesAreReleasedAndStaleIdsCancelNothing) {
    Scheduler s(TimeMode::Stepped);
    s.Adopt("main");
    auto token = std::make_shared<int>(0);
    std::array<uint64_t, 32> big{};
    big[31] = 5;
    int runs = 0;
    auto small_id = s.After(kMicro, [token, &runs] { runs += *token + 1; });
    auto big_id = s.After(kMicro, [token, big, &runs] { runs += static_cast<int>(big[31]); });
    s.After(kMicro, [token, big, &runs] { runs += 10 * static_cast<int>(big[31]); });
    EXPECT_EQ(token.use_count(), 4);
    EXPECT_TRUE(s.Cancel(big_id));
    EXPECT_EQ(token.use_count(), 3);
    s.SleepFor(2 * kMicro);
    EXPECT_EQ(runs, 1 + 50);
    EXPECT_EQ(token.use_count(), 1);
    // The freed slots are taken again; the old ids must not reach the new events.
    int later = 0;
    s.After(kMicro, [&later] { ++later; });
    s.After(kMicro, [&later] { ++later; });
    EXPECT_FALSE(s.Cancel(small_id));
    EXPECT_FALSE(s.Cancel(big_id));
    EXPECT_FALSE(s.Cancel(0));
    EXPECT_FALSE(s.Cancel(~uint64_t{0}));
    s.SleepFor(2 * kMicro);
    EXPECT_EQ(later, 2);
    s.Release();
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

// Fills a frame with a pattern of its own, goes deeper, switches away at the bottom, and checks on
// the way back that no frame of the chain was touched while other contexts ran.
bool Descend(Scheduler& s, int depth, int tag, std::vector<const unsigned char*>& frames) {
    const auto pattern = static_cast<unsigned char>(tag * 31 + depth);
    unsigned char buffer[512];
    std::memset(buffer, pattern, sizeof buffer);
    frames.push_back(buffer);
    bool below = true;
    if (depth == 0) {
        s.SleepFor((tag + 1) * kMicro);
    } else {
        below = Descend(s, depth - 1, tag, frames);
    }
    return below && std::all_of(buffer, buffer + sizeof buffer, [&](unsigned char b) { return b == pattern; });
}

// Waves of contexts that all sit at the bottom of deep call chains at once; each wave starts on
// the stacks the previous one left behind.
TEST(SchedulerContexts, ManyDeepContextsKeepTheirStacksApart) {
    Scheduler s(TimeMode::Stepped);
    s.Adopt("main");
    constexpr int kWaves = 3;
    constexpr int kPerWave = 64;
    for (int wave = 0; wave < kWaves; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        std::vector<int> finished;
        int intact = 0;
        for (int i = 0; i < kPerWave; ++i) {
            // Spawned in reverse so that the order they end in comes from their sleeps alone.
            const int tag = kPerWave - 1 - i;
            s.Spawn("deep " + std::to_string(tag), [&, tag] {
                std::vector<const unsigned char*> frames;
                if (Descend(s, 120, tag, frames)) ++intact;
                finished.push_back(tag);
            });
        }
        s.SleepFor(kMilli);
        EXPECT_EQ(intact, kPerWave);
        ASSERT_EQ(finished.size(), static_cast<size_t>(kPerWave));
        EXPECT_TRUE(std::is_sorted(finished.begin(), finished.end()));
        EXPECT_EQ(s.LiveContexts(), std::vector<std::string>{"main"});
    }
}

// A context that ends hands on to whatever runs next: a context that has never run, one
// suspended in a block, or the adopted main context.
TEST(SchedulerContexts, EndingContextsHandOnToEveryKindOfContext) {
    Scheduler s(TimeMode::Stepped);
    Context* main = s.Adopt("main");
    std::vector<std::string> log;
    Context* b = nullptr;
    s.Spawn("a", [&] {
        log.push_back("a");
        b = s.Spawn("b", [&] {
            log.push_back("b");
            s.Spawn("c", [&] {
                log.push_back("c");
                s.Wake(b);
            });
            log.push_back(s.Block("b waits") ? "b woken" : "b timed out");
            s.Wake(main);
        });
    });
    EXPECT_TRUE(s.Block("main waits"));
    EXPECT_EQ(s.Current(), main);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "b woken"}));
    EXPECT_EQ(s.LiveContexts(), std::vector<std::string>{"main"});
    EXPECT_EQ(s.Now(), 0);
}

// The running-context pointer belongs to the scheduler's OS thread: another thread sees none.
TEST(SchedulerContexts, CurrentIsTheRunningContextOnlyOnTheSchedulersThread) {
    Scheduler s(TimeMode::Stepped);
    EXPECT_EQ(s.Current(), nullptr);
    Context* main = s.Adopt("main");
    EXPECT_EQ(s.Current(), main);
    Context* seen_inside = nullptr;
    Context* worker = s.Spawn("worker", [&] { seen_inside = s.Current(); });
    s.YieldToEqual();
    EXPECT_EQ(seen_inside, worker);
    EXPECT_EQ(s.Current(), main);
    Context* seen_elsewhere = main;
    std::thread([&] { seen_elsewhere = s.Current(); }).join();
    EXPECT_EQ(seen_elsewhere, nullptr);
    s.Release();
    EXPECT_EQ(s.Current(), nullptr);
}

// What the C++ runtime and the processor keep per thread stays with each context: the exception
// being handled (a bare rethrow), the count of exceptions unwinding, and the rounding mode.
TEST(SchedulerContexts, ExceptionAndFloatingPointStateIsPerContext) {
    Scheduler s(TimeMode::Stepped);
    Context* main = s.Adopt("main");
    std::vector<std::string> log;
    auto rethrown = [] {
        try {
            throw;
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    Context* handler = s.Spawn("handler", [&] {
        std::fesetround(FE_UPWARD);
        try {
            throw std::runtime_error("handler's");
        } catch (...) {
            s.Block("inside its handler");
            log.push_back("handler rethrows " + rethrown());
            log.push_back(std::string("handler rounds ") + (std::fegetround() == FE_UPWARD ? "up" : "otherwise"));
        }
        s.Wake(main);
    });
    s.Spawn("unwinder", [&] {
        struct YieldsWhileUnwinding {
            Scheduler& s;
            ~YieldsWhileUnwinding() { s.YieldToEqual(); }
        };
        try {
            YieldsWhileUnwinding y{s};
            throw std::logic_error("unwinder's");
        } catch (const std::exception& e) {
            log.push_back(std::string("unwinder caught ") + e.what());
        }
    });
    s.YieldToEqual();  // the handler blocks in its handler; the unwinder yields halfway out
    log.push_back("main sees " + std::to_string(std::uncaught_exceptions()) + " unwinding");
    log.push_back(std::string("main rounds ") + (std::fegetround() == FE_TONEAREST ? "to nearest" : "otherwise"));
    try {
        throw std::invalid_argument("main's");
    } catch (...) {
        s.Wake(handler);
        EXPECT_TRUE(s.Block("inside its own handler"));
        log.push_back("main rethrows " + rethrown());
    }
    EXPECT_EQ(log, (std::vector<std::string>{"main sees 0 unwinding", "main rounds to nearest",
                                             "unwinder caught unwinder's", "handler rethrows handler's",
                                             "handler rounds up", "main rethrows main's"}));
}

// Destroying the scheduler resumes each context that still waits once, unwinds it with
// ContextKilled on its own stack (where a further wait returns at once) and comes back; a
// context that never ran does not start. The same holds after the main context was released.
TEST(SchedulerContexts, TeardownUnwindsEveryWaitingContext) {
    for (bool released : {false, true}) {
        SCOPED_TRACE(released ? "released first" : "main still adopted");
        std::vector<std::string> log;
        {
            Scheduler s(TimeMode::Stepped);
            s.Adopt("main");
            struct Guard {
                Scheduler& s;
                std::vector<std::string>& log;
                ~Guard() {
                    bool woken = s.Block("while unwinding");
                    log.push_back(s.Current()->name() + (woken ? " woken" : " unwound"));
                }
            };
            s.Spawn("blocked", [&] {
                Guard g{s, log};
                std::vector<const unsigned char*> frames;
                Descend(s, 50, 0, frames);  // returns after the sleep at its bottom
                s.Block("forever");
                log.push_back("blocked returned");
            });
            s.Spawn("sleeping", [&] {
                Guard g{s, log};
                try {
                    s.SleepFor(kSecond);
                } catch (const ContextKilled&) {
                    log.push_back("sleeping saw the kill");
                    throw;
                }
                log.push_back("sleeping returned");
            });
            s.SleepFor(kMilli);
            s.Spawn("never ran", [&] { log.push_back("never ran ran"); });
            if (released) s.Release();
        }
        EXPECT_EQ(log, (std::vector<std::string>{"blocked unwound", "sleeping saw the kill", "sleeping unwound"}));
    }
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

// A late real-time wake-up finds two events due. The context the first one wakes runs before
// the second, as it would have on time; and the thread's sleeps have the least slack.
TEST(Scheduler, RealTimeCatchesUpOneDueTimeAtATime) {
    const long slack_before = Scheduler::ThreadTimerSlack();
    {
        Scheduler s(TimeMode::RealTime);
        s.Adopt("main");
        EXPECT_EQ(Scheduler::ThreadTimerSlack(), 1);
        std::vector<std::string> log;
        Context* isr = s.Spawn(
            "isr",
            [&] {
                s.BlockIdle("line");
                log.push_back("isr");
            },
            5);
        s.SleepFor(0);  // the isr context waits
        const Nanos first = s.Now() + 10 * kMicro;
        s.At(first + 10 * kMicro, [&] { log.push_back("second"); });
        s.At(first, [&] {
            log.push_back("first");
            EXPECT_EQ(s.EventDueTime(), first);
            s.Wake(isr);
        });
        // Late on purpose: both are due before the scheduler looks.
        while (s.Now() <= first + 10 * kMicro) {
        }
        s.Yield();
        s.SleepFor(kMicro);
        EXPECT_EQ(log, (std::vector<std::string>{"first", "isr", "second"}));
        s.Release();
    }
    EXPECT_EQ(Scheduler::ThreadTimerSlack(), slack_before);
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

// The last runnable context ends while everyone else waits for nothing: the report comes from
// the ending context's stack and names who waits.
TEST(SchedulerDeath, DeadlockAtTheEndOfTheLastRunnableContextIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Scheduler s(TimeMode::Stepped);
            s.Adopt("main");
            s.Spawn("last", [] {});
            s.Block("forever");
        },
        "deadlock.*context main: blocked \\(forever\\)");
}

}  // namespace
}  // namespace sim
