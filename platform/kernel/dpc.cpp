/*
 * Queues deferred calls onto per-processor lists kept by the kernel core, and runs kernel timers
 * as scheduler clock events. InsertQueueDpc appends to the current processor's queue and wakes
 * that processor's DPC context. Below dispatch level it also yields, so the DPC runs before the
 * caller goes on. A timer keeps the id of its pending clock event. When that event fires, the
 * timer becomes signaled, wakes every waiter, re-arms itself if periodic and then queues its DPC.
 */
#include "platform/kernel/dpc.h"

#include <algorithm>

#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"

namespace kern {

using detail::Core;
using detail::Sched;

void InitializeDpc(Dpc* dpc, DpcRoutine routine, void* context) {
    dpc->routine = routine;
    dpc->context = context;
    dpc->arg1 = nullptr;
    dpc->arg2 = nullptr;
    dpc->queued = false;
}

bool InsertQueueDpc(Dpc* dpc, void* arg1, void* arg2) {
    if (dpc->routine == nullptr) {
        detail::Violation("queue of a DPC that was never initialised");
        return false;
    }
    Sched().Interleave();
    // A DPC already queued keeps the arguments of its first insert; a second insert changes
    // nothing and returns false.
    if (dpc->queued) return false;
    auto& core = Core();
    if (core.stopping) return false;
    dpc->arg1 = arg1;
    dpc->arg2 = arg2;
    dpc->queued = true;
    dpc->origin_due = -1;
    // The origin is recorded only when the caller serves an interrupt line that has timing;
    // otherwise origin_due stays -1.
    if (core.serving_vector >= 0) {
        if (auto* t = core.TimingOf(static_cast<uint32_t>(core.serving_vector))) {
            dpc->origin_vector = static_cast<uint32_t>(core.serving_vector);
            dpc->origin_due = t->due;
        }
    }
    // The processor that queues it runs it (a clock event queues to the processor it came on).
    auto& target = core.dpc[static_cast<size_t>(Sched().CurrentProcessor()) % core.dpc.size()];
    // The processor number wraps over the queues, e.g. processor 5 with 4 queues uses queue 1.
    target.queue.push_back(dpc);
    Sched().Wake(target.context);
    // Below dispatch level the DPC runs before the caller continues.
    if (!Sched().InEvent() && CurrentIrql() < DISPATCH_LEVEL) Sched().Yield();
    return true;
}

bool RemoveQueueDpc(Dpc* dpc) {
    if (!dpc->queued) return false;
    // The DPC does not record which queue holds it, so every processor's queue is searched.
    for (auto& p : Core().dpc) p.queue.erase(std::remove(p.queue.begin(), p.queue.end(), dpc), p.queue.end());
    dpc->queued = false;
    return true;
}

void FlushQueuedDpcs() {
    if (CurrentIrql() >= DISPATCH_LEVEL) {
        detail::Violation("DPC flush at level " + std::to_string(CurrentIrql()));
        return;
    }
    // Every processor's queue, and a DPC still running on any of them.
    auto& core = Core();
    while (core.AnyDpcPending()) Sched().SpinPause();
}

// ---- Timers ----

namespace {

void ArmTimer(Timer* t, sim::Nanos deadline);

void Expire(Timer* t) {
    // Cleared first so that CancelTimer no longer reports or cancels the event that just fired; a
    // periodic re-arm below stores a fresh one.
    t->event = 0;
    t->header.signal_state = 1;
    Core().waits.WakeAll(t);
    // Each period counts from this expiry, so a 10 ms timer fires again 10 ms after now.
    if (t->period_ms > 0) ArmTimer(t, Sched().Now() + static_cast<sim::Nanos>(t->period_ms) * sim::kMilli);
    if (t->dpc != nullptr) InsertQueueDpc(t->dpc, nullptr, nullptr);
}

void ArmTimer(Timer* t, sim::Nanos deadline) {
    t->event = Sched().At(deadline, [t] { Expire(t); });
}

}  // namespace

void InitializeTimer(Timer* t) {
    t->header.kind = DispatcherHeader::Kind::Timer;
    t->header.signal_state = 0;
    t->header.waiters = nullptr;
    t->dpc = nullptr;
    t->event = 0;
    t->period_ms = 0;
}

bool SetTimer(Timer* t, int64_t due_time, Dpc* dpc) {
    return SetTimerEx(t, due_time, 0, dpc);
}

bool SetTimerEx(Timer* t, int64_t due_time, int32_t period_ms, Dpc* dpc) {
    if (t->header.kind != DispatcherHeader::Kind::Timer) {
        detail::Violation("set of a timer that was never initialised");
        return false;
    }
    if (detail::AboveDispatch("timer set")) return false;
    // Cancelling first means the timer never has two pending expiries; whether one was pending
    // becomes the return value.
    bool was_set = CancelTimer(t);
    t->header.signal_state = 0;
    t->dpc = dpc;
    // A negative period is treated as zero, which makes the timer one-shot.
    t->period_ms = period_ms < 0 ? 0 : period_ms;
    ArmTimer(t, detail::DeadlineFrom(due_time));
    return was_set;
}

bool CancelTimer(Timer* t) {
    if (detail::AboveDispatch("timer cancelled")) return false;
    if (t->event == 0) return false;
    Sched().Cancel(t->event);
    t->event = 0;
    return true;
}

bool ReadStateTimer(const Timer* t) {
    return t->header.signal_state > 0;
}

}  // namespace kern
