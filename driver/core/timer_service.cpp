#include "driver/core/timer_service.h"


#include "driver/core/card_hooks.h"
#include "driver/core/clock.h"
#include "driver/support/kernel_list.h"
#include "driver/core/sync_bus.h"
#include "driver/support/work_queue.h"

namespace nelvo8 {

namespace {

TimerService* ServiceOf(CardCore* core) {
    if (core == nullptr || core->instance == nullptr || core->instance->globals == nullptr) return nullptr;
    return &core->instance->globals->timer_service;
}

// The list word keeps the card list still for a whole tick; whoever takes a card out waits
// for the tick to end.
void TakeListWord(TimerService* ts) {
    while (kern::InterlockedCompareExchange(&ts->list_word, 1, 0) != 0) kern::YieldProcessor();
}
void GiveListWord(TimerService* ts) {
    kern::InterlockedExchange(&ts->list_word, 0);
}

// Decrements a count that must not go below 0; returns the new value, or -1 when it was 0
// already (an unbalanced call, which changes nothing).
int32_t DecrementToZero(volatile int32_t* count) {
    int32_t seen = kern::InterlockedCompareExchange(count, 0, 0);
    while (seen > 0) {
        int32_t before = kern::InterlockedCompareExchange(count, seen - 1, seen);
        if (before == seen) return seen - 1;
        seen = before;
    }
    return -1;
}

void Arm(TimerService* ts, uint32_t microseconds) {
    // A due time of 0 would be an absolute time in the past; the shortest wait is 1 us.
    int64_t us = microseconds != 0 ? microseconds : 1;
    kern::SetTimer(&ts->timer, -10 * us, &ts->dpc);
}

void PollCard(CardCore* core) {
    // The parts above the core poll what they serve by the tick (the MIDI input has no
    // interrupt), before the tick is counted.
    RunCardHooks(core, kHookTimerTick, core->timer_ticks, 0);
    core->timer_ticks += 1;
    if (core->timer_ticks % kHousekeepingTicks != 0 || core->work_queue == nullptr) return;
    // A job still queued or running covers this turn: a worker held up (by the control mutex, a
    // slow request) must not find a pile of jobs that then run back to back.
    if (kern::InterlockedCompareExchange(&core->housekeeping_posted, 1, 0) != 0) return;
    WorkItem* item = NewWorkItem(core->work_queue, 0, HousekeepingJob, core);
    if (item != nullptr && kern::NtSuccess(PostWork(core->work_queue, item))) return;
    if (item != nullptr) ReleaseWorkItem(core->work_queue, item);
    kern::InterlockedExchange(&core->housekeeping_posted, 0);
}

}  // namespace

kern::NtStatus InitTimerService(DriverGlobals* globals, uint32_t interval_us) {
    if (globals == nullptr) return kern::STATUS_INVALID_PARAMETER;
    TimerService& ts = globals->timer_service;
    kern::InitializeTimer(&ts.timer);
    kern::InitializeDpc(&ts.dpc, TimerDpc, globals);
    ts.interval_us = interval_us;
    ts.busy = 0;
    ts.skipped_ticks = 0;
    ts.list_word = 0;
    ts.wanting = 0;
    ts.resolution_set = 0;
    ts.cards = CreateList(sizeof(CardCore*));
    return ts.cards != nullptr ? kern::STATUS_SUCCESS : kern::STATUS_INSUFFICIENT_RESOURCES;
}

void TeardownTimerService(DriverGlobals* globals) {
    if (globals == nullptr) return;
    TimerService& ts = globals->timer_service;
    kern::InterlockedExchange(&ts.wanting, 0);
    // A tick that is queued or running re-arms only while a card wants the timer; cancelling
    // again after the flush catches one that got past that check before.
    kern::CancelTimer(&ts.timer);
    kern::FlushQueuedDpcs();
    kern::CancelTimer(&ts.timer);
    while (kern::InterlockedCompareExchange(&ts.busy, 0, 0) != 0) kern::YieldProcessor();
    if (ts.cards == nullptr) return;
    // Cards that never left are dropped, so the list can go.
    for (void* item = FirstRef(ts.cards); item != nullptr; item = FirstRef(ts.cards)) {
        if (Retire(ts.cards, item, nullptr)) ReleaseItem(ts.cards, item);
        ReleaseItem(ts.cards, item);
    }
    DestroyList(&ts.cards);
}

kern::NtStatus AddTimerCard(CardCore* core) {
    TimerService* ts = ServiceOf(core);
    if (ts == nullptr || ts->cards == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
    auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(core));
    if (FindByKey(ts->cards, 0, key) == nullptr) {
        auto* entry = static_cast<CardCore**>(NewItem(ts->cards));
        if (entry == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
        *entry = core;
        Append(ts->cards, entry);
    }
    core->instance->interrupt_connected = 1;
    return kern::STATUS_SUCCESS;
}

void RemoveTimerCard(CardCore* core) {
    TimerService* ts = ServiceOf(core);
    if (ts == nullptr || ts->cards == nullptr) return;
    kern::Irql old = kern::RaiseToDispatch();
    TakeListWord(ts);
    void* entry = FindByKeyRef(ts->cards, 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(core)));
    if (entry != nullptr) {
        if (Retire(ts->cards, entry, nullptr)) ReleaseItem(ts->cards, entry);
        ReleaseItem(ts->cards, entry);
    }
    // A card that leaves without being suspended first still gives up its claim on the timer,
    // or the timer would run on for a card that is gone.
    if (core->instance->interrupt_connected != 0 && kern::InterlockedCompareExchange(&core->timer_suspend, 0, 0) == 0) {
        if (DecrementToZero(&ts->wanting) == 0) kern::CancelTimer(&ts->timer);
    }
    core->instance->interrupt_connected = 0;
    GiveListWord(ts);
    kern::LowerIrql(old);
}

void TimerDpc(kern::Dpc* /*dpc*/, void* context, void* /*arg1*/, void* /*arg2*/) {
    auto* globals = static_cast<DriverGlobals*>(context);
    if (globals == nullptr) return;
    TimerService* ts = &globals->timer_service;
    int64_t frequency = 0;
    int64_t start = kern::QueryPerformanceCounter(&frequency);

    // The tick still running re-arms the timer; this one only counts.
    if (kern::InterlockedCompareExchange(&ts->busy, 1, 0) != 0) {
        kern::InterlockedIncrement(&ts->skipped_ticks);
        return;
    }
    TakeListWord(ts);
    for (void* entry = FirstRef(ts->cards); entry != nullptr;) {
        CardCore* core = *static_cast<CardCore**>(entry);
        if (core != nullptr && kern::InterlockedCompareExchange(&core->timer_suspend, 0, 0) == 0) PollCard(core);
        void* next = NextRef(ts->cards, entry);
        ReleaseItem(ts->cards, entry);
        entry = next;
    }
    GiveListWord(ts);
    kern::InterlockedExchange(&ts->busy, 0);

    // The period counts from the start of this tick, so slow polling does not slow the rate;
    // but the system gets at least kMinTimerPeriodUs to itself after every tick.
    int64_t end = kern::QueryPerformanceCounter(nullptr);
    int64_t elapsed_us = frequency > 0 ? (end - start) * 1000000 / frequency : 0;
    int64_t next = static_cast<int64_t>(ts->interval_us) - elapsed_us;
    if (next < kMinTimerPeriodUs) next = kMinTimerPeriodUs;
    // Once no card wants the timer (all suspended or gone) a tick must not bring it back.
    if (kern::InterlockedCompareExchange(&ts->wanting, 0, 0) > 0) Arm(ts, static_cast<uint32_t>(next));
}

void ResumeTimer(CardCore* core) {
    TimerService* ts = ServiceOf(core);
    if (ts == nullptr) return;
    if (DecrementToZero(&core->timer_suspend) != 0) return;
    if (core->instance->interrupt_connected == 0) return;
    if (kern::InterlockedIncrement(&ts->wanting) != 1) return;
    if (ts->resolution_set == 0) {
        kern::SetTimerResolution(kTimerResolution, true);
        ts->resolution_set = 1;
    }
    Arm(ts, ts->interval_us);
}

void SuspendTimer(CardCore* core) {
    TimerService* ts = ServiceOf(core);
    if (ts == nullptr) return;
    if (kern::InterlockedIncrement(&core->timer_suspend) != 1) return;
    if (core->instance->interrupt_connected == 0) return;
    if (DecrementToZero(&ts->wanting) == 0) kern::CancelTimer(&ts->timer);
}

void SuspendTimerAndWait(CardCore* core) {
    TimerService* ts = ServiceOf(core);
    if (ts == nullptr) return;
    kern::Irql old = kern::RaiseToDispatch();
    TakeListWord(ts);
    SuspendTimer(core);
    GiveListWord(ts);
    kern::LowerIrql(old);
    while (kern::InterlockedCompareExchange(&core->dpc_entries, 0, 0) != 0) kern::YieldProcessor();
}

kern::NtStatus StartCardWorker(CardCore* core) {
    if (core == nullptr) return kern::STATUS_INVALID_PARAMETER;
    if (core->work_queue != nullptr) return kern::STATUS_SUCCESS;
    core->work_queue = CreateWorkQueue();
    return core->work_queue != nullptr ? kern::STATUS_SUCCESS : kern::STATUS_INSUFFICIENT_RESOURCES;
}

void StopCardWorker(CardCore* core) {
    if (core == nullptr) return;
    DestroyWorkQueue(&core->work_queue);
    // A job dropped with the queue never ran to clear its mark.
    kern::InterlockedExchange(&core->housekeeping_posted, 0);
}

void HousekeepingJob(WorkItem* item) {
    auto* core = static_cast<CardCore*>(item->context);
    if (core == nullptr) return;
    if (core->control_mutex != nullptr) kern::WaitForSingleObject(core->control_mutex, nullptr);
    const int32_t run = kern::InterlockedIncrement(&core->housekeeping_runs);
    if (core->hardware_ready) {
        MeasureClockSources(core);
        if (run % 2 == 0) BusClockingWatch(core);
        // The mixer's mute lock and the meter scan take their turns from the run number.
        RunCardHooks(core, kHookHousekeeping, static_cast<uint32_t>(run), 0);
    }
    if (core->control_mutex != nullptr) kern::ReleaseMutex(core->control_mutex);
    kern::InterlockedExchange(&core->housekeeping_posted, 0);
}

kern::NtStatus QueryPowerChangeState(CardCore* /*core*/, uint32_t state) {
    return state <= kPowerD3 ? kern::STATUS_SUCCESS : kern::STATUS_NOT_IMPLEMENTED;
}

kern::NtStatus PowerChangeState(CardCore* core, uint32_t state) {
    if (state > kPowerD3) return kern::STATUS_NOT_IMPLEMENTED;
    if (core == nullptr) return kern::STATUS_INVALID_PARAMETER;
    // One suspension stands for all of D2 and D3, however the system moves between them; only
    // the way back to D0 gives it up. Counting each low state would leave the timer suspended
    // for good after D2 -> D3 -> D0.
    if ((state == kPowerD2 || state == kPowerD3) && core->power_suspended == 0) {
        core->power_suspended = 1;
        SuspendTimerAndWait(core);
    } else if (state == kPowerD0 && core->power_suspended != 0) {
        core->power_suspended = 0;
        ResumeTimer(core);
    }
    core->power_state = state;
    return kern::STATUS_SUCCESS;
}

}  // namespace nelvo8
