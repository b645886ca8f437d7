// Locks, levels and DPCs on a machine with two processors whose contexts interleave by seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/inspect/core.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"
#include "sim/testing/seeds.h"

namespace kern {
namespace {

using sim::kMilli;
using sim::testing::FirstSeed;
using sim::testing::ForEachSeed;

// A pool allocation is a switch point: between it and the store, the other processor may run.
void SwitchPoint() {
    FreePool(AllocatePool(PoolType::NonPaged, 16, MakeTag("TEST")), MakeTag("TEST"));
}

struct Counting {
    SpinLock lock;
    bool locked = false;
    int counter = 0;
    std::vector<std::string> log;
};
Counting* g_counting = nullptr;

void CountingThread(void* name) {
    Counting& c = *g_counting;
    for (int i = 0; i < 40; ++i) {
        Irql old = PASSIVE_LEVEL;
        if (c.locked) old = AcquireSpinLock(&c.lock);
        int v = c.counter;
        SwitchPoint();
        c.counter = v + 1;
        c.log.push_back(static_cast<const char*>(name));
        if (c.locked) ReleaseSpinLock(&c.lock, old);
    }
}

// Two threads each add 40 to a counter by read, switch point, write; returns the total and
// the order of their steps.
Counting CountOn(sim::Machine& m, bool locked) {
    Counting c;
    g_counting = &c;
    c.locked = locked;
    InitializeSpinLock(&c.lock);
    Handle a = nullptr, b = nullptr;
    EXPECT_EQ(CreateSystemThread(&a, CountingThread, const_cast<char*>("a")), STATUS_SUCCESS);
    EXPECT_EQ(CreateSystemThread(&b, CountingThread, const_cast<char*>("b")), STATUS_SUCCESS);
    m.RunFor(10 * kMilli);
    CloseHandle(a);
    CloseHandle(b);
    g_counting = nullptr;
    return c;
}

Counting RunCounters(uint64_t seed, bool locked) {
    sim::Machine m(sim::Processors(2, seed));
    return CountOn(m, locked);
}

// The same, on a machine built with `built` whose main context first passes `warm_up` switch
// points alone, drawing from the generator, and which is then reseeded (when `reseed` is given).
Counting RunCountersAfter(uint64_t built, int warm_up, std::optional<uint64_t> reseed) {
    sim::Machine m(sim::Processors(2, built));
    for (int i = 0; i < warm_up; ++i) SwitchPoint();
    if (reseed) m.scheduler().Reseed(*reseed);
    return CountOn(m, false);
}

TEST(Multiprocessor, UnlockedUpdatesAreLostUnderSomeSeedAndLockedOnesNever) {
    int64_t lossy = FirstSeed(0, 50, [](uint64_t seed) { return RunCounters(seed, false).counter < 80; });
    EXPECT_GE(lossy, 0) << "no seed interleaved the two processors' read-modify-writes";
    ForEachSeed(0, 200, [](uint64_t seed) { EXPECT_EQ(RunCounters(seed, true).counter, 80); });
}

TEST(Multiprocessor, OneSeedOneInterleaving) {
    Counting first = RunCounters(11, false);
    Counting again = RunCounters(11, false);
    EXPECT_EQ(first.log, again.log);
    EXPECT_EQ(first.counter, again.counter);
    bool differs = false;
    for (uint64_t seed = 12; seed < 20 && !differs; ++seed) differs = RunCounters(seed, false).log != first.log;
    EXPECT_TRUE(differs) << "the seed does not change the interleaving";
    // Both threads made progress side by side, not one after the other.
    auto switches = std::adjacent_find(first.log.begin(), first.log.end(), std::not_equal_to<>());
    EXPECT_NE(switches, first.log.end());
}

// What ran before a reseed, and the seed the machine was built with, no longer matter: the same
// state and the same new seed give the same interleaving (a fuzz target reseeds per input).
TEST(Multiprocessor, AReseedFixesTheInterleavingFromThereOn) {
    const Counting a = RunCountersAfter(11, 3, 500);
    const Counting b = RunCountersAfter(12, 40, 500);
    EXPECT_EQ(a.log, b.log);
    EXPECT_EQ(a.counter, b.counter);
    EXPECT_NE(RunCountersAfter(11, 3, std::nullopt).log, RunCountersAfter(12, 40, std::nullopt).log)
        << "without the reseed the two histories interleave differently";
    bool differs = false;
    for (uint64_t seed = 501; seed < 510 && !differs; ++seed) differs = RunCountersAfter(11, 3, seed).log != a.log;
    EXPECT_TRUE(differs) << "the new seed does not change the interleaving";

    sim::Machine m(sim::Processors(2, 1, sim::RecordingViolations()));
    m.scheduler().Reseed(77);
    Event e;
    InitializeEvent(&e, EventType::Notification, false);
    Irql old = RaiseToDispatch();
    WaitForSingleObject(&e, nullptr);
    LowerIrql(old);
    EXPECT_TRUE(m.HasViolation("2 processors, seed 77")) << "a violation names the seed that reproduces it";
}

// While one processor holds a spin lock and the other spins for it, both are at dispatch level:
// a passive thread gets neither until the lock is free.
struct Spinning {
    SpinLock lock;
    bool held = false;
    bool waiter_trying = false;
    bool stop = false;
    int passive_steps = 0;
    int steps_while_held = -1;
    bool waiter_got_it = false;
};
Spinning* g_spin = nullptr;

TEST(Multiprocessor, ASpinningProcessorRunsNothingElseAndTheHolderRuns) {
    ForEachSeed(0, 50, [](uint64_t seed) {
        sim::Machine m(sim::Processors(2, seed));
        Spinning s;
        g_spin = &s;
        InitializeSpinLock(&s.lock);
        Handle holder = nullptr, waiter = nullptr, passive = nullptr;
        CreateSystemThread(&holder, [](void*) {
            Spinning& s = *g_spin;
            Irql old = AcquireSpinLock(&s.lock);
            s.held = true;
            while (!s.waiter_trying) YieldProcessor();
            int before = s.passive_steps;
            for (int i = 0; i < 50; ++i) YieldProcessor();
            s.steps_while_held = s.passive_steps - before;
            s.held = false;
            ReleaseSpinLock(&s.lock, old);
        }, nullptr);
        CreateSystemThread(&waiter, [](void*) {
            Spinning& s = *g_spin;
            while (!s.held) YieldProcessor();
            s.waiter_trying = true;
            Irql old = AcquireSpinLock(&s.lock);
            s.waiter_got_it = !s.held;
            ReleaseSpinLock(&s.lock, old);
        }, nullptr);
        CreateSystemThread(&passive, [](void*) {
            Spinning& s = *g_spin;
            while (!s.stop) {
                ++s.passive_steps;
                YieldProcessor();
            }
        }, nullptr);
        m.RunFor(5 * kMilli);
        s.stop = true;
        m.RunFor(kMilli);
        EXPECT_EQ(s.steps_while_held, 0);
        EXPECT_TRUE(s.waiter_got_it);
        EXPECT_GT(s.passive_steps, 0);
        for (Handle h : {holder, waiter, passive}) CloseHandle(h);
        g_spin = nullptr;
    });
}

// A DPC is queued on the processor that queues it; once it has started it can be queued again
// and run on the other processor at the same time. A flush waits for both processors' queues.
struct Deferred {
    Dpc dpc;
    int inside = 0;
    int most_inside = 0;
    int runs = 0;
    int queued = 0;
    std::vector<int> processors;
};
Deferred* g_deferred = nullptr;

void DeferredRoutine(Dpc*, void*, void*, void*) {
    Deferred& d = *g_deferred;
    d.processors.push_back(static_cast<int>(CurrentProcessorNumber()));
    d.most_inside = std::max(d.most_inside, ++d.inside);
    for (int i = 0; i < 5; ++i) SwitchPoint();
    --d.inside;
    ++d.runs;
}

void QueueingThread(void*) {
    for (int i = 0; i < 10; ++i) {
        if (InsertQueueDpc(&g_deferred->dpc, nullptr, nullptr)) ++g_deferred->queued;
        SwitchPoint();
    }
}

Deferred RunDeferred(uint64_t seed) {
    sim::Machine m(sim::Processors(2, seed));
    Deferred d;
    g_deferred = &d;
    InitializeDpc(&d.dpc, DeferredRoutine, nullptr);
    Handle a = nullptr, b = nullptr;
    CreateSystemThread(&a, QueueingThread, nullptr);
    CreateSystemThread(&b, QueueingThread, nullptr);
    m.RunFor(kMilli);
    FlushQueuedDpcs();
    EXPECT_EQ(d.runs, d.queued);
    EXPECT_EQ(inspect::DpcsQueued(), 0u);
    CloseHandle(a);
    CloseHandle(b);
    g_deferred = nullptr;
    return d;
}

TEST(Multiprocessor, ADpcRunsOnTwoProcessorsAtOnceAndFlushWaitsForBoth) {
    int64_t both = FirstSeed(0, 100, [](uint64_t seed) {
        Deferred d = RunDeferred(seed);
        bool on_both = std::count(d.processors.begin(), d.processors.end(), 0) > 0 &&
                       std::count(d.processors.begin(), d.processors.end(), 1) > 0;
        return d.most_inside == 2 && on_both;
    });
    EXPECT_GE(both, 0) << "no seed ran the DPC on both processors at once";
}

TEST(Multiprocessor, TheSeedIsInTheRuleViolation) {
    sim::Machine m(sim::Processors(2, 4242, sim::RecordingViolations()));
    Event e;
    InitializeEvent(&e, EventType::Notification, false);
    Irql old = RaiseToDispatch();
    WaitForSingleObject(&e, nullptr);
    LowerIrql(old);
    EXPECT_TRUE(m.HasViolation("2 processors, seed 4242"));
}

}  // namespace
}  // namespace kern
