// Levels, locks, waits, DPCs, timers, threads and interrupts of the kernel stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/inspect/core.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"

namespace kern {
namespace {

using sim::kMilli;

// Each case runs in its own Machine that records violations instead of stopping, so the case can
// finish after breaking a rule. A case passes when any recorded message contains `expected`; the
// first message is printed on failure.
TEST(KernelLevels, BrokenRulesAreViolations) {
    struct Case {
        const char* name;
        void (*run)();
        const char* expected;
    };
    // The objects are static because the cases are plain function pointers, and their lambdas
    // cannot capture locals.
    static Event event;
    static SpinLock lock;
    static Mutex mutex;
    static Timer timer;
    const Case cases[] = {
        {"wait at dispatch",
         [] {
             InitializeEvent(&event, EventType::Notification, false);
             Irql old = RaiseToDispatch();
             EXPECT_EQ(WaitForSingleObject(&event, nullptr), STATUS_UNSUCCESSFUL);
             LowerIrql(old);
         },
         "blocking wait"},
        {"raise that lowers",
         [] {
             Irql old = RaiseToDispatch();
             RaiseIrql(PASSIVE_LEVEL);
             LowerIrql(old);
         },
         "raise to level 0"},
        {"lower that raises", [] { LowerIrql(DISPATCH_LEVEL); }, "lower to level 2"},
        {"spin lock twice",
         [] {
             InitializeSpinLock(&lock);
             Irql old = AcquireSpinLock(&lock);
             // The second acquire is made at dispatch level by the context that already owns the
             // lock.
             AcquireSpinLockAtDpcLevel(&lock);
             ReleaseSpinLock(&lock, old);
         },
         "taken again"},
        {"spin lock released that nobody holds",
         [] {
             InitializeSpinLock(&lock);
             Irql old = RaiseToDispatch();
             // Nobody holds the lock, so GiveLock reports it, yet ReleaseSpinLock still lowers
             // back to `old`.
             ReleaseSpinLock(&lock, old);
             EXPECT_EQ(CurrentIrql(), old);  // the level comes back all the same
         },
         "not held"},
        {"spin lock inside the interrupt lock",
         [] {
             InitializeSpinLock(&lock);
             Irql old = RaiseIrql(DEVICE_LEVEL_BASE + 2);
             AcquireSpinLock(&lock);
             LowerIrql(old);
         },
         "innermost"},
        {"mutex released by a stranger",
         [] {
             InitializeMutex(&mutex, 0);
             // The mutex has no owner, so the calling context is not its owner.
             ReleaseMutex(&mutex);
         },
         "does not own"},
        {"mutex released from a service routine",
         [] {
             InitializeMutex(&mutex, 0);
             ASSERT_EQ(WaitForSingleObject(&mutex, nullptr), STATUS_SUCCESS);
             // The expected message "level 3" shows that DEVICE_LEVEL_BASE is level 3 here.
             Irql old = RaiseIrql(DEVICE_LEVEL_BASE);
             ReleaseMutex(&mutex);
             LowerIrql(old);
             EXPECT_TRUE(MutexOwnedByCaller(&mutex));  // refused, so still the caller's
             ReleaseMutex(&mutex);
         },
         "mutex released at level 3"},
        {"delay at dispatch",
         [] {
             Irql old = RaiseToDispatch();
             // -10000 units of 100 ns is a relative 1 ms.
             Timeout t = -10000;
             DelayExecutionThread(&t);
             LowerIrql(old);
         },
         "delay of a thread"},
        {"event set from a service routine",
         [] {
             InitializeEvent(&event, EventType::Notification, false);
             Irql old = RaiseIrql(DEVICE_LEVEL_BASE);
             SetEvent(&event);
             LowerIrql(old);
             EXPECT_EQ(ReadStateEvent(&event), 0);
         },
         "event set at level 3"},
        {"timer set from a service routine",
         [] {
             InitializeTimer(&timer);
             Irql old = RaiseIrql(DEVICE_LEVEL_BASE);
             SetTimer(&timer, -10000, nullptr);
             LowerIrql(old);
         },
         "timer set at level 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built per case so that violations recorded by one case cannot satisfy the next.
        sim::Machine m(sim::RecordingViolations());
        c.run();
        EXPECT_TRUE(m.HasViolation(c.expected)) << (m.violations().empty() ? "" : m.violations()[0]);
    }
}

TEST(KernelLevelsDeath, ViolationIsABugCheckByDefault) {
    // Without RecordingViolations, a violation stops the process. The threadsafe style runs the
    // statement in a fresh copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            sim::Machine m;
            LowerIrql(DISPATCH_LEVEL);
        },
        "rule violation");
}

TEST(KernelSync, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
    sim::Machine m;
    static Mutex mutex;
    InitializeMutex(&mutex, 0);
    // Taking the mutex twice leaves recursion 2 for the main context.
    ASSERT_EQ(WaitForSingleObject(&mutex, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(WaitForSingleObject(&mutex, nullptr), STATUS_SUCCESS);
    static std::vector<std::string> log;
    log.clear();
    Handle h;
    ASSERT_EQ(CreateSystemThread(
                  &h,
                  [](void*) {
                      Timeout zero = 0;
                      // A zero timeout on a held mutex returns STATUS_TIMEOUT without blocking;
                      // the blocking wait after it queues the thread as a waiter.
                      log.push_back(WaitForSingleObject(&mutex, &zero) == STATUS_TIMEOUT ? "busy" : "got");
                      WaitForSingleObject(&mutex, nullptr);
                      log.push_back("owned");
                      ReleaseMutex(&mutex);
                  },
                  nullptr),
              STATUS_SUCCESS);
    m.RunFor(kMilli);
    // This release brings recursion to 1, so the thread stays blocked and the log stays {"busy"}.
    ReleaseMutex(&mutex);
    m.RunFor(kMilli);
    EXPECT_EQ(log, std::vector<std::string>{"busy"});  // still held once
    ReleaseMutex(&mutex);
    m.RunFor(kMilli);
    EXPECT_EQ(log, (std::vector<std::string>{"busy", "owned"}));
    void* thread = nullptr;
    ASSERT_EQ(ReferenceObjectByHandle(h, &thread), STATUS_SUCCESS);
    // The thread object is signalled once its routine has returned, so this wait does not block.
    EXPECT_EQ(WaitForSingleObject(thread, nullptr), STATUS_SUCCESS);
    DereferenceObject(thread);
    EXPECT_EQ(CloseHandle(h), STATUS_SUCCESS);
    // The first close freed the handle, so a second close finds nothing.
    EXPECT_EQ(CloseHandle(h), STATUS_INVALID_HANDLE);
}

TEST(KernelSync, EventsWakeOneOrAllAndWaitsTimeOut) {
    sim::Machine m;
    static Event sync_event, notify_event;
    static int woken;
    InitializeEvent(&sync_event, EventType::Synchronization, false);
    InitializeEvent(&notify_event, EventType::Notification, false);
    woken = 0;
    std::vector<Handle> handles(4);
    for (int i = 0; i < 2; ++i) {
        CreateSystemThread(&handles[i], [](void*) {
            if (WaitForSingleObject(&sync_event, nullptr) == STATUS_SUCCESS) ++woken;
        }, nullptr);
        CreateSystemThread(&handles[2 + i], [](void*) {
            if (WaitForSingleObject(&notify_event, nullptr) == STATUS_SUCCESS) woken += 10;
        }, nullptr);
    }
    // Lets all four threads reach their waits before any event is set.
    m.RunFor(kMilli);
    SetEvent(&sync_event);
    m.RunFor(kMilli);
    // The synchronization event released one of its two waiters.
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(ReadStateEvent(&sync_event), 0);  // consumed by the waiter
    SetEvent(&notify_event);
    m.RunFor(kMilli);
    // The notification event released both of its waiters: 1 + 10 + 10 = 21.
    EXPECT_EQ(woken, 21);
    EXPECT_EQ(ReadStateEvent(&notify_event), 1);
    SetEvent(&sync_event);
    m.RunFor(kMilli);
    // The second set reaches the remaining synchronization waiter, giving 22.
    EXPECT_EQ(woken, 22);

    Event never;
    InitializeEvent(&never, EventType::Notification, false);
    // -20 * 10000 = -200000 units of 100 ns is 20 ms relative; virtual time then moves by exactly
    // 20 ms.
    Timeout t = -20 * 10000;  // 20 ms
    sim::Nanos before = m.Now();
    EXPECT_EQ(WaitForSingleObject(&never, &t), STATUS_TIMEOUT);
    EXPECT_EQ(m.Now() - before, 20 * kMilli);
    for (Handle h : handles) CloseHandle(h);
}

// A wait is satisfied when the object is signalled, not when the waiter gets to run: an event
// set and reset at once still releases its waiters, and a released mutex goes to the thread
// that waited for it even if the releaser asks again before that thread runs.
TEST(KernelSync, WaitsAreSatisfiedWhenTheObjectIsSignalled) {
    sim::Machine m;
    static Event pulse, sync_pulse;
    static Mutex mutex;
    static std::vector<std::string> log;
    log.clear();
    InitializeEvent(&pulse, EventType::Notification, false);
    InitializeEvent(&sync_pulse, EventType::Synchronization, false);
    InitializeMutex(&mutex, 0);
    std::vector<Handle> handles(3);
    CreateSystemThread(&handles[0], [](void*) {
        if (WaitForSingleObject(&pulse, nullptr) == STATUS_SUCCESS) log.push_back("pulse");
    }, nullptr);
    CreateSystemThread(&handles[1], [](void*) {
        if (WaitForSingleObject(&sync_pulse, nullptr) == STATUS_SUCCESS) log.push_back("sync pulse");
    }, nullptr);
    ASSERT_EQ(WaitForSingleObject(&mutex, nullptr), STATUS_SUCCESS);
    CreateSystemThread(&handles[2], [](void*) {
        WaitForSingleObject(&mutex, nullptr);
        log.push_back("mutex");
        ReleaseMutex(&mutex);
    }, nullptr);
    m.RunFor(kMilli);
    // The set grants both notification waiters before the reset clears the state, so the thread
    // still logs "pulse".
    SetEvent(&pulse);
    ResetEvent(&pulse);
    SetEvent(&sync_pulse);
    EXPECT_EQ(ReadStateEvent(&sync_pulse), 0);  // went to its waiter
    ReleaseMutex(&mutex);
    Timeout zero = 0;
    EXPECT_EQ(WaitForSingleObject(&mutex, &zero), STATUS_TIMEOUT);  // already the waiter's
    m.RunFor(kMilli);
    EXPECT_EQ(log, (std::vector<std::string>{"pulse", "sync pulse", "mutex"}));
    // The thread released the mutex, so it is free and a zero-timeout test succeeds.
    EXPECT_EQ(WaitForSingleObject(&mutex, &zero), STATUS_SUCCESS);
    ReleaseMutex(&mutex);
    for (Handle h : handles) CloseHandle(h);
}

// Main holds the lock at dispatch level and queues a DPC. The stall gives the processor to the
// DPC, which blocks in TakeLock. The release wakes it, and ReleaseSpinLock's Yield runs it after
// "stalled".
TEST(KernelSync, SpinLockHeldAcrossAStallMakesTheDpcWait) {
    sim::Machine m;
    static SpinLock lock;
    static Dpc dpc;
    static std::vector<std::string> log;
    log.clear();
    InitializeSpinLock(&lock);
    InitializeDpc(&dpc, [](Dpc*, void*, void*, void*) {
        AcquireSpinLockAtDpcLevel(&lock);
        log.push_back("dpc");
        ReleaseSpinLockFromDpcLevel(&lock);
    }, nullptr);
    Irql old = AcquireSpinLock(&lock);
    InsertQueueDpc(&dpc, nullptr, nullptr);
    log.push_back("queued");
    StallExecutionProcessor(100);
    log.push_back("stalled");
    ReleaseSpinLock(&lock, old);
    EXPECT_EQ(log, (std::vector<std::string>{"queued", "stalled", "dpc"}));
}

TEST(KernelDpc, RunsBeforePassiveCodeContinuesAndOnlyOnceWhenQueuedTwice) {
    sim::Machine m;
    static int runs;
    static Irql level_seen;
    runs = 0;
    Dpc dpc;
    InitializeDpc(&dpc, [](Dpc*, void*, void*, void*) {
        ++runs;
        level_seen = CurrentIrql();
    }, nullptr);
    Irql old = RaiseToDispatch();
    EXPECT_TRUE(InsertQueueDpc(&dpc, nullptr, nullptr));
    // The DPC is still queued, so queuing it again returns false and it runs once.
    EXPECT_FALSE(InsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_EQ(runs, 0);  // held back at dispatch level
    // Lowering to passive lets the held-back DPC run before LowerIrql returns, at DISPATCH_LEVEL.
    LowerIrql(old);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(level_seen, DISPATCH_LEVEL);
    EXPECT_EQ(inspect::DpcsRun(), 1u);
}

TEST(KernelTimer, OneShotTimerQueuesItsDpcAtTheDueTime) {
    sim::Machine m;
    static std::vector<sim::Nanos> fired;
    fired.clear();
    Dpc dpc;
    InitializeDpc(&dpc, [](Dpc*, void*, void*, void*) { fired.push_back(sim::Machine::Current().Now()); }, nullptr);
    Timer timer;
    InitializeTimer(&timer);
    // False because the timer was not yet set. The next call replaces 500 us with 1 ms and returns
    // true because the timer was pending.
    EXPECT_FALSE(SetTimer(&timer, -5000, &dpc));  // 500 us, relative
    EXPECT_TRUE(SetTimer(&timer, -10000, &dpc));  // re-armed: 1 ms
    m.RunFor(5 * kMilli);
    ASSERT_EQ(fired.size(), 1u);
    // The timer fires once, at 1 ms, which implies the machine starts at time 0.
    EXPECT_EQ(fired[0], kMilli);
    EXPECT_TRUE(ReadStateTimer(&timer));
    SetTimer(&timer, -10000, &dpc);
    // Cancelling a pending timer returns true, and its DPC never fires.
    EXPECT_TRUE(CancelTimer(&timer));
    m.RunFor(5 * kMilli);
    EXPECT_EQ(fired.size(), 1u);
}

TEST(KernelTime, ClocksFollowVirtualTime) {
    sim::Machine m;
    int64_t freq = 0;
    int64_t c0 = QueryPerformanceCounter(&freq);
    uint64_t t0 = QueryTickCount();
    m.RunFor(250 * kMilli);
    // Counter ticks times 1000 over the frequency give milliseconds. Tick count times the
    // increment gives units of 100 ns, and dividing by 10000 gives milliseconds again.
    EXPECT_EQ((QueryPerformanceCounter(nullptr) - c0) * 1000 / freq, 250);
    EXPECT_EQ((QueryTickCount() - t0) * QueryTimeIncrement() / 10000, 250u);
    Irql old = RaiseToDispatch();
    sim::Nanos before = m.Now();
    // At dispatch level the stall advances virtual time by exactly its length: 40 us.
    StallExecutionProcessor(40);
    EXPECT_EQ(m.Now() - before, 40 * sim::kMicro);
    LowerIrql(old);
}

TEST(KernelTime, StallLastsItsFullTimeWhenMoreDpcsArrive) {
    sim::Machine m;
    static Dpc stalling, next;
    static sim::Nanos stalled;
    static bool next_ran;
    stalled = 0;
    next_ran = false;
    InitializeDpc(&stalling, [](Dpc*, void*, void*, void*) {
        sim::Nanos t0 = sim::Machine::Current().Now();
        StallExecutionProcessor(100);
        stalled = sim::Machine::Current().Now() - t0;
    }, nullptr);
    InitializeDpc(&next, [](Dpc*, void*, void*, void*) { next_ran = true; }, nullptr);
    // Queued from passive code, so the DPC starts at once.
    InsertQueueDpc(&stalling, nullptr, nullptr);  // runs until its stall gives the processor away
    InsertQueueDpc(&next, nullptr, nullptr);      // wakes the dispatcher inside that stall
    m.RunFor(kMilli);
    // The stall still lasts its full 100 us even though the second DPC was dispatched inside it.
    EXPECT_EQ(stalled, 100 * sim::kMicro);
    EXPECT_TRUE(next_ran);
}

// A line driven by the test in place of a device.
struct FakeDevice {
    // The interrupt vector the device drives.
    int vector;
    int claims = 0;
    // Decides whether FakeIsr claims the interrupt or declines it.
    bool mine = true;
    Irql level_seen = 0;
};

// Records the level it was called at and declines when the device is not `mine`. Otherwise it
// counts a claim and drops the line, since the line would otherwise stay asserted.
bool FakeIsr(InterruptObject*, void* context) {
    auto* d = static_cast<FakeDevice*>(context);
    d->level_seen = CurrentIrql();
    if (!d->mine) return false;
    ++d->claims;
    sim::Machine::Current().interrupts().Drive(d->vector, d, false);  // acknowledge
    return true;
}

TEST(KernelInterrupt, SharedLevelLineReachesTheOwnerAtItsLevel) {
    sim::Machine m;
    FakeDevice a{20}, b{20};
    a.mine = false;
    InterruptObject* ia = nullptr;
    InterruptObject* ib = nullptr;
    InterruptConnection c;
    c.Routine = FakeIsr;
    c.Vector = 20;
    // Both connections use the same vector and level 6, so b is only reached after a declines.
    c.Level = 6;
    c.SynchronizeLevel = 6;
    c.Context = &a;
    ASSERT_EQ(ConnectInterrupt(&ia, &c), STATUS_SUCCESS);
    c.Context = &b;
    ASSERT_EQ(ConnectInterrupt(&ib, &c), STATUS_SUCCESS);
    EXPECT_EQ(inspect::InterruptConnections(20), 2u);

    // Asserts vector 20 with b as the source.
    m.interrupts().Drive(20, &b, true);
    m.RunFor(kMilli);
    EXPECT_EQ(b.claims, 1);
    EXPECT_EQ(b.level_seen, 6);
    EXPECT_EQ(a.level_seen, 6);  // asked first, declined
    EXPECT_EQ(inspect::InterruptsDelivered(20), 1u);

    // An interrupt raised by an event of the clock, while the main context runs passive code.
    m.scheduler().After(kMilli, [&] { m.interrupts().Drive(20, &b, true); });
    m.RunFor(2 * kMilli);
    EXPECT_EQ(b.claims, 2);

    // A non-shareable connection cannot join the line.
    InterruptObject* ic = nullptr;
    // Vector 20 already has two connections, so a non-shareable one is refused.
    c.Shareable = false;
    EXPECT_EQ(ConnectInterrupt(&ic, &c), STATUS_INVALID_PARAMETER);
    DisconnectInterrupt(ia);
    DisconnectInterrupt(ib);
    EXPECT_EQ(inspect::InterruptConnections(20), 0u);
}

TEST(KernelInterrupt, UnclaimedAssertedLineIsReportedAndMasked) {
    sim::Machine m(sim::RecordingViolations());
    // The only connection on vector 21 declines every time.
    FakeDevice d{21};
    d.mine = false;
    InterruptObject* io = nullptr;
    InterruptConnection c;
    c.Routine = FakeIsr;
    c.Context = &d;
    c.Vector = 21;
    ASSERT_EQ(ConnectInterrupt(&io, &c), STATUS_SUCCESS);
    m.interrupts().Drive(21, &d, true);
    m.RunFor(kMilli);
    // With no routine claiming the asserted line, it is reported and masked, and the unclaimed
    // count reaches 1.
    EXPECT_TRUE(m.HasViolation("no service routine claims it"));
    EXPECT_EQ(inspect::InterruptsUnclaimed(21), 1u);
    // Dropping the line unmasks it, so the next assertion is served again and the unclaimed count
    // stays 1.
    m.interrupts().Drive(21, &d, false);
    // Once released, the line is served again the next time it asserts.
    d.mine = true;
    m.interrupts().Drive(21, &d, true);
    m.RunFor(kMilli);
    EXPECT_EQ(d.claims, 1);
    EXPECT_EQ(inspect::InterruptsUnclaimed(21), 1u);
    DisconnectInterrupt(io);
}

TEST(KernelInterrupt, SynchronizeExecutionHoldsOffTheServiceRoutine) {
    sim::Machine m;
    static FakeDevice d{22};
    static InterruptObject* io = nullptr;
    static std::vector<std::string> log;
    log.clear();
    InterruptConnection c;
    c.Routine = [](InterruptObject* i, void* ctx) {
        log.push_back("isr");
        return FakeIsr(i, ctx);
    };
    c.Context = &d;
    c.Vector = 22;
    ASSERT_EQ(ConnectInterrupt(&io, &c), STATUS_SUCCESS);
    // The callback runs under the interrupt's lock. The line is asserted inside it, but the
    // routine waits for the lock, so "sync" comes before "isr".
    SynchronizeExecution(io, [](void*) {
        sim::Machine::Current().interrupts().Drive(22, &d, true);
        StallExecutionProcessor(10);  // the dispatcher gets the processor, but not the lock
        log.push_back("sync");
        return true;
    }, nullptr);
    m.RunFor(kMilli);
    EXPECT_EQ(log, (std::vector<std::string>{"sync", "isr"}));
    EXPECT_EQ(d.claims, 1);
    DisconnectInterrupt(io);
}

TEST(KernelInterrupt, LineAssertedWhileARoutineStallsLeavesThatRoutinesLevelAlone) {
    sim::Machine m(sim::RecordingViolations());
    static FakeDevice low{26}, high{27};
    static std::vector<Irql> low_levels;
    low_levels.clear();
    InterruptObject* il = nullptr;
    InterruptObject* ih = nullptr;
    InterruptConnection c;
    // The level-5 routine stalls 5 us, and at 2 us a level-8 line asserts and is served during the
    // stall. Both entries in low_levels must still read 5, and no violation may be recorded.
    c.Routine = [](InterruptObject* i, void* ctx) {
        low_levels.push_back(CurrentIrql());
        // A line of a higher level asserts while this routine waits for its device.
        sim::Machine::Current().scheduler().After(
            2 * sim::kMicro, [] { sim::Machine::Current().interrupts().Drive(high.vector, &high, true); });
        StallExecutionProcessor(5);
        low_levels.push_back(CurrentIrql());
        return FakeIsr(i, ctx);
    };
    c.Context = &low;
    c.Vector = 26;
    c.Level = c.SynchronizeLevel = 5;
    ASSERT_EQ(ConnectInterrupt(&il, &c), STATUS_SUCCESS);
    c.Routine = FakeIsr;
    c.Context = &high;
    c.Vector = 27;
    c.Level = c.SynchronizeLevel = 8;
    ASSERT_EQ(ConnectInterrupt(&ih, &c), STATUS_SUCCESS);
    m.interrupts().Drive(26, &low, true);
    m.RunFor(kMilli);
    EXPECT_EQ(low_levels, (std::vector<Irql>{5, 5}));
    EXPECT_EQ(high.claims, 1);
    EXPECT_EQ(high.level_seen, 8);
    EXPECT_TRUE(m.violations().empty()) << m.violations().front();
    DisconnectInterrupt(il);
    DisconnectInterrupt(ih);
}

TEST(KernelInterrupt, DpcRaisedAboveALineIsNotPreemptedByIt) {
    sim::Machine m;
    static FakeDevice d{25};
    static std::vector<std::string> log;
    log.clear();
    InterruptObject* io = nullptr;
    InterruptConnection c;
    c.Routine = [](InterruptObject* i, void* ctx) {
        log.push_back("isr");
        return FakeIsr(i, ctx);
    };
    c.Context = &d;
    c.Vector = 25;
    ASSERT_EQ(ConnectInterrupt(&io, &c), STATUS_SUCCESS);
    Dpc dpc;
    InitializeDpc(&dpc, [](Dpc*, void*, void*, void*) {
        Irql old = RaiseIrql(DEVICE_LEVEL_BASE + 5);
        sim::Machine::Current().interrupts().Drive(d.vector, &d, true);
        // Still above the line, so the routine is held back until the DPC lowers to dispatch
        // level.
        LowerIrql(DEVICE_LEVEL_BASE + 2);  // still above the line
        log.push_back("dpc above the line");
        LowerIrql(old);
        log.push_back("dpc back at dispatch level");
    }, nullptr);
    InsertQueueDpc(&dpc, nullptr, nullptr);
    // The log is checked right after queuing, with no RunFor, because a DPC queued from passive
    // code runs before InsertQueueDpc returns.
    EXPECT_EQ(log, (std::vector<std::string>{"dpc above the line", "isr", "dpc back at dispatch level"}));
    DisconnectInterrupt(io);
}

TEST(KernelTeardown, OtherLayersStillHaveTheDpcDispatcherAtTeardown) {
    static bool cleaned;
    static Dpc cleanup;
    cleaned = false;
    InitializeDpc(&cleanup, [](Dpc*, void*, void*, void*) { cleaned = true; }, nullptr);
    {
        sim::Machine m;
        // A layer that registered its teardown before the kernel core was first used, and
        // hands its last work to a DPC then.
        m.OnShutdown([] {
            InsertQueueDpc(&cleanup, nullptr, nullptr);
            FlushQueuedDpcs();
        });
        EXPECT_EQ(inspect::DpcsRun(), 0u);  // first use of the core
    }
    EXPECT_TRUE(cleaned);
}

TEST(KernelTeardownDeath, DpcStillBusyASecondIntoTeardownIsReportedNotAwaited) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static Dpc poll;
            sim::Machine m;
            // Polls a device that never answers, giving up only after ten simulated seconds.
            InitializeDpc(&poll, [](Dpc*, void*, void*, void*) {
                // 10000 stalls of 1000 us each make 10 simulated seconds. Teardown reports the DPC
                // instead of waiting for it to finish.
                for (int i = 0; i < 10000; ++i) StallExecutionProcessor(1000);
            }, nullptr);
            InsertQueueDpc(&poll, nullptr, nullptr);
        },
        "still running at shutdown: dpc");
}

TEST(KernelThreadDeath, LeakedThreadIsReportedAtTeardown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static Event never;
            sim::Machine m;
            InitializeEvent(&never, EventType::Notification, false);
            Handle h;
            CreateSystemThread(&h, [](void*) { WaitForSingleObject(&never, nullptr); }, nullptr);
            m.RunFor(kMilli);
            CloseHandle(h);
        },
        "still running at shutdown: thread 1");
}

}  // namespace
}  // namespace kern
