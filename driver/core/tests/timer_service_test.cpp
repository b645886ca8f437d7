// The driver-wide timer service: its period and the correction for slow ticks, ticks that
// overlap, suspended cards, power states, and a teardown that leaves nothing running.
#include "driver/core/timer_service.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/core/card_hooks.h"
#include "driver/support/kernel_memory.h"
#include "driver/support/pool_tags.h"
#include "driver/tests/created_card.h"
#include "platform/kernel/inspect/core.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/inspect/pool.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

using sim::kMicro;
using sim::kMilli;
using test::CreatedCard;
using test::TestDriver;

TEST(TimerService, FirstTickAfterTheIntervalLaterOnesAtLeastHalfAMillisecondApart) {
    sim::Machine machine;
    TestDriver driver(100);
    CreatedCard card(driver.globals(), 0);
    ASSERT_EQ(card.Connect(false), kern::STATUS_SUCCESS);
    EXPECT_FALSE(kern::inspect::TimerResolutionSet());
    ResumeTimer(card.core());
    EXPECT_TRUE(kern::inspect::TimerResolutionSet());
    EXPECT_EQ(kern::inspect::TimerResolution(), kTimerResolution);

    machine.RunFor(99 * kMicro);
    EXPECT_EQ(card.core()->timer_ticks, 0u);
    machine.RunFor(2 * kMicro);
    EXPECT_EQ(card.core()->timer_ticks, 1u);
    machine.RunFor(498 * kMicro);  // 599 us
    EXPECT_EQ(card.core()->timer_ticks, 1u);
    machine.RunFor(2 * kMicro);
    EXPECT_EQ(card.core()->timer_ticks, 2u);
    machine.RunFor(10 * kMilli);
    EXPECT_EQ(card.core()->timer_ticks, 22u);
    EXPECT_EQ(driver.timer().skipped_ticks, 0u);
}

TEST(TimerService, PeriodCountsFromTheStartOfASlowTick) {
    struct Case {
        uint32_t interval_us;
        sim::Nanos slow;  // how long the first tick is held up
        sim::Nanos earliest, latest;  // the second tick, from the first
    };
    const Case cases[] = {
        {2000, 0, 2000 * kMicro, 2001 * kMicro},
        {2000, 300 * kMicro, 2000 * kMicro, 2001 * kMicro},  // corrected: the rate stays
        {600, 300 * kMicro, 800 * kMicro, 851 * kMicro},     // but the system gets 500 us after it
    };
    for (const Case& k : cases) {
        sim::Machine machine;
        TestDriver driver(k.interval_us);
        CreatedCard card(driver.globals(), 0);
        ASSERT_EQ(card.Connect(false), kern::STATUS_SUCCESS);
        const sim::Nanos first = machine.Now() + k.interval_us * kMicro;
        ResumeTimer(card.core());
        // Someone holds the card list as the first tick comes.
        machine.RunFor(first - 50 * kMicro - machine.Now());
        kern::InterlockedExchange(&driver.timer().list_word, 1);
        machine.RunFor(50 * kMicro + k.slow);
        kern::InterlockedExchange(&driver.timer().list_word, 0);
        machine.RunFor(first + k.earliest - kMicro - machine.Now());
        EXPECT_EQ(card.core()->timer_ticks, 1u) << k.interval_us << " " << k.slow;
        machine.RunFor(first + k.latest - machine.Now());
        EXPECT_EQ(card.core()->timer_ticks, 2u) << k.interval_us << " " << k.slow;
    }
}

void TickOnAnotherProcessor(void* context) {
    auto* globals = static_cast<DriverGlobals*>(context);
    kern::Irql old = kern::RaiseToDispatch();
    TimerDpc(&globals->timer_service.dpc, globals, nullptr, nullptr);
    kern::LowerIrql(old);
}

TEST(TimerService, ATickWhileThePreviousRunsIsSkippedAndLeavesTheReArmToIt) {
    sim::Machine machine;
    TestDriver driver(1000);
    CreatedCard card(driver.globals(), 0);
    ASSERT_EQ(card.Connect(), kern::STATUS_SUCCESS);
    TimerService& ts = driver.timer();

    // A tick that cannot finish yet: it waits for the card list.
    kern::InterlockedExchange(&ts.list_word, 1);
    kern::Handle handle = nullptr;
    ASSERT_EQ(kern::CreateSystemThread(&handle, TickOnAnotherProcessor, driver.globals()), kern::STATUS_SUCCESS);
    machine.RunFor(1500 * kMicro);  // the timer comes at 1000 us
    EXPECT_EQ(ts.skipped_ticks, 1u);
    EXPECT_EQ(ts.busy, 1);
    EXPECT_EQ(card.core()->timer_ticks, 0u);
    EXPECT_EQ(ts.timer.event, 0u);  // the skipped tick did not arm the timer

    kern::InterlockedExchange(&ts.list_word, 0);
    void* thread = nullptr;
    ASSERT_EQ(kern::ReferenceObjectByHandle(handle, &thread), kern::STATUS_SUCCESS);
    kern::WaitForSingleObject(thread, nullptr);
    kern::DereferenceObject(thread);
    kern::CloseHandle(handle);
    EXPECT_EQ(card.core()->timer_ticks, 1u);
    EXPECT_EQ(ts.busy, 0);
    EXPECT_NE(ts.timer.event, 0u);  // the running tick armed it
    machine.RunFor(5 * kMilli + 10 * kMicro);
    EXPECT_EQ(card.core()->timer_ticks, 6u);
    EXPECT_EQ(ts.skipped_ticks, 1u);
}

TEST(TimerService, SuspendedCardsAreNeitherPolledNorGivenHousekeeping) {
    sim::Machine machine;
    TestDriver driver(1000);
    CreatedCard a(driver.globals(), 0);
    CreatedCard b(driver.globals(), 1);
    ASSERT_EQ(a.Connect(), kern::STATUS_SUCCESS);
    ASSERT_EQ(b.Connect(), kern::STATUS_SUCCESS);
    SuspendTimer(b.core());
    machine.RunFor(20 * kMilli + 10 * kMicro);
    EXPECT_EQ(a.core()->timer_ticks, 20u);
    EXPECT_EQ(a.core()->housekeeping_runs, 4);  // every fifth tick
    EXPECT_EQ(b.core()->timer_ticks, 0u);
    EXPECT_EQ(b.core()->housekeeping_runs, 0);

    // The job runs under the core's control mutex: while a control path holds it, the job waits,
    // and the turns that pass meanwhile add none (one job at a time).
    kern::Mutex* mutex = a.core()->control_mutex;
    ASSERT_NE(mutex, nullptr);
    kern::WaitForSingleObject(mutex, nullptr);
    ResumeTimer(b.core());
    machine.RunFor(10 * kMilli);
    EXPECT_EQ(a.core()->housekeeping_runs, 4);
    EXPECT_EQ(b.core()->timer_ticks, 10u);
    EXPECT_EQ(b.core()->housekeeping_runs, 2);
    kern::ReleaseMutex(mutex);
    machine.RunFor(10 * kMicro);
    EXPECT_EQ(a.core()->housekeeping_runs, 5);

    // With every card suspended the timer stops.
    SuspendTimer(a.core());
    SuspendTimer(b.core());
    EXPECT_EQ(driver.timer().wanting, 0);
    uint64_t dpcs = kern::inspect::DpcsRun();
    machine.RunFor(10 * kMilli);
    EXPECT_EQ(kern::inspect::DpcsRun(), dpcs);
    EXPECT_EQ(a.core()->timer_ticks, 30u);
    ResumeTimer(a.core());
    machine.RunFor(3 * kMilli + 10 * kMicro);
    EXPECT_EQ(a.core()->timer_ticks, 33u);
}

// The parts above the core poll on the tick through their hook: once a tick for every card the
// timer polls, with the tick's number, at dispatch level; never for a suspended card.
std::vector<std::pair<CardCore*, uint32_t>> g_ticks;
bool g_tick_below_dispatch = false;
void RecordTick(CardCore* core, uint32_t tick, uint32_t /*unused*/) {
    g_ticks.emplace_back(core, tick);
    if (kern::CurrentIrql() != kern::DISPATCH_LEVEL) g_tick_below_dispatch = true;
}

TEST(TimerService, TickHooksRunForEveryPolledCardWithTheTicksNumber) {
    sim::Machine machine;
    TestDriver driver(1000);
    CreatedCard a(driver.globals(), 0);
    CreatedCard b(driver.globals(), 1);
    g_ticks.clear();
    g_tick_below_dispatch = false;
    ASSERT_TRUE(AddCardHook(a.core(), kHookTimerTick, RecordTick));
    ASSERT_TRUE(AddCardHook(b.core(), kHookTimerTick, RecordTick));
    ASSERT_EQ(a.Connect(), kern::STATUS_SUCCESS);
    ASSERT_EQ(b.Connect(), kern::STATUS_SUCCESS);
    SuspendTimer(b.core());
    machine.RunFor(3 * kMilli + 10 * kMicro);
    const std::vector<std::pair<CardCore*, uint32_t>> expected = {{a.core(), 0}, {a.core(), 1}, {a.core(), 2}};
    EXPECT_EQ(g_ticks, expected);
    EXPECT_FALSE(g_tick_below_dispatch);
}

// A worker held up for a second finds one housekeeping job waiting, not the four hundred turns
// that passed, which would run back to back in no time; afterwards it gets its turns as before.
TEST(TimerService, AHeldUpWorkerFindsOneHousekeepingJobWaiting) {
    sim::Machine machine;
    TestDriver driver(500);
    CreatedCard card(driver.globals(), 0);
    ASSERT_EQ(card.Connect(), kern::STATUS_SUCCESS);
    CardCore* core = card.core();
    machine.RunFor(10 * kMilli + 10 * kMicro);
    const int32_t runs = core->housekeeping_runs;
    EXPECT_EQ(runs, 4);  // a job every 2.5 ms
    EXPECT_EQ(core->housekeeping_posted, 0);

    kern::WaitForSingleObject(core->control_mutex, nullptr);
    machine.RunFor(sim::kSecond);
    EXPECT_EQ(core->timer_ticks, 2020u);  // the timer went on all along
    EXPECT_EQ(core->housekeeping_runs, runs);
    EXPECT_EQ(core->housekeeping_posted, 1);
    kern::ReleaseMutex(core->control_mutex);
    machine.RunFor(10 * kMicro);
    EXPECT_EQ(core->housekeeping_runs, runs + 1);
    EXPECT_EQ(core->housekeeping_posted, 0);
    machine.RunFor(10 * kMilli);
    EXPECT_EQ(core->housekeeping_runs, runs + 5);
}

TEST(TimerService, PowerStatesHoldOneSuspensionUntilTheCardIsBackInD0) {
    struct Case {
        std::vector<uint32_t> states;
        std::vector<int32_t> suspend;  // the card's suspend count after each
    };
    const Case cases[] = {
        {{kPowerD2, kPowerD3, kPowerD0}, {1, 1, 0}},
        {{kPowerD3, kPowerD2, kPowerD1, kPowerD0}, {1, 1, 1, 0}},
        {{kPowerD1, kPowerD0}, {0, 0}},
        {{kPowerD3, kPowerD0, kPowerD3, kPowerD3, kPowerD0}, {1, 0, 1, 1, 0}},
        {{kPowerD0}, {0}},
    };
    for (const Case& k : cases) {
        sim::Machine machine;
        TestDriver driver(1000);
        CreatedCard card(driver.globals(), 0);
        ASSERT_EQ(card.Connect(), kern::STATUS_SUCCESS);
        for (size_t n = 0; n < k.states.size(); ++n) {
            EXPECT_EQ(PowerChangeState(card.core(), k.states[n]), kern::STATUS_SUCCESS);
            EXPECT_EQ(card.core()->power_state, k.states[n]);
            EXPECT_EQ(card.core()->timer_suspend, k.suspend[n]) << n;
        }
        // Back in D0 the card is polled again.
        uint32_t ticks = card.core()->timer_ticks;
        machine.RunFor(5 * kMilli);
        EXPECT_GE(card.core()->timer_ticks, ticks + 4);
    }

    sim::Machine machine;
    TestDriver driver(1000);
    CreatedCard card(driver.globals(), 0);
    for (uint32_t state : {kPowerD0, kPowerD1, kPowerD2, kPowerD3}) {
        EXPECT_EQ(QueryPowerChangeState(card.core(), state), kern::STATUS_SUCCESS);
    }
    EXPECT_EQ(QueryPowerChangeState(card.core(), 4), kern::STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(PowerChangeState(card.core(), 4), kern::STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(card.core()->power_state, kPowerD0);
    EXPECT_EQ(card.core()->timer_suspend, 1);
}

TEST(TimerService, TeardownLeavesNoTimerDpcWorkerOrMemoryBehind) {
    sim::Machine machine;
    {
        TestDriver driver(500);
        ASSERT_TRUE(driver.ok());
        CreatedCard a(driver.globals(), 0);
        CreatedCard b(driver.globals(), 1);
        for (CreatedCard* c : {&a, &b}) {
            ASSERT_EQ(c->Connect(), kern::STATUS_SUCCESS);
            ASSERT_EQ(StartDma(c->core()), 1);
        }
        machine.RunFor(20 * kMilli);
        EXPECT_GT(a.core()->housekeeping_runs, 0);
        EXPECT_GT(b.core()->counters.dpc_halves, 0u);
        EXPECT_EQ(kern::inspect::LiveSystemThreads().size(), 2u);  // the two workers

        // A card that leaves without being suspended first gives up its claim on the timer all
        // the same.
        kern::DisconnectInterrupt(b.instance()->interrupt);
        b.instance()->interrupt = nullptr;
        RemoveTimerCard(b.core());
        EXPECT_EQ(driver.timer().wanting, 1);
        EXPECT_EQ(b.instance()->interrupt_connected, 0u);
        a.Remove();
        EXPECT_EQ(driver.timer().wanting, 0);
        EXPECT_EQ(driver.timer().timer.event, 0u);
    }
    std::string report;
    EXPECT_TRUE(kern::inspect::NothingOutstanding({kTagListHead, kTagListItem, kTagGeneral}, &report)) << report;
    EXPECT_TRUE(kern::inspect::LiveSystemThreads().empty());
    EXPECT_EQ(kern::inspect::OpenThreadHandles(), 0u);
    EXPECT_TRUE(kern::inspect::LiveDmaAdapters().empty());
    EXPECT_EQ(kern::inspect::DpcsQueued(), 0u);
    uint64_t dpcs = kern::inspect::DpcsRun();
    machine.RunFor(20 * kMilli);
    EXPECT_EQ(kern::inspect::DpcsRun(), dpcs);
}

}  // namespace
}  // namespace nelvo8
