/*
 * Spin locks, events, mutexes and waits are built on the simulated scheduler. Each operation takes
 * the running context from Sched(), checks the level rules through detail::Violation, and calls
 * Interleave where another context may run in its place. A blocked context is recorded in
 * Core().waits under the object it waits for. A setter or releaser hands the object straight to
 * waiters with GrantOne or GrantAll. The woken waiter first collects that grant with TakeGrant and
 * only then tries TrySatisfy itself. AcquireSpinLock raises the context's level, and
 * ReleaseSpinLock restores it and yields so that work held back by the higher level can run.
 */
#include "platform/kernel/sync.h"

#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"

namespace kern {

using detail::Core;
using detail::Sched;

namespace detail {

namespace {

// The message is chosen by whether anyone holds the lock: a null owner means nobody holds it, and
// otherwise the releaser is not the owner. The function is cold and not inlined, which keeps the
// string building off the lock paths.
[[gnu::cold, gnu::noinline]] void ReportRelease(const SpinLock* lock) {
    Violation(lock->owner == nullptr ? "release of a spin lock that is not held"
                                     : "release of a spin lock held by another context");
}

[[gnu::cold, gnu::noinline]] void ReportRetaken() {
    Violation("spin lock taken again by its owner");
}

// `now` goes into the message; the only caller is AcquireSpinLock, and only when the level is
// above DISPATCH_LEVEL.
[[gnu::cold, gnu::noinline]] void ReportSpinLockLevel(Irql now) {
    Violation("spin lock acquired at level " + std::to_string(now) +
              " (the interrupt spin lock must be the innermost lock)");
}

// Takes the lock for `self`, the running context of `s`.
inline void TakeLock(sim::Scheduler& s, sim::Context* self, SpinLock* lock) {
    // An owner that waited for its own lock would block for ever, so the second take is reported
    // and the lock is left as it was.
    if (lock->owner == self) {
        ReportRetaken();
        return;
    }
    // This is a switch point before the check, so another context may take the lock first and send
    // this one into the wait loop.
    s.Interleave();
    // The owner is another context that gave up the processor while holding the lock (a stall,
    // a preemption by an interrupt): wait for it as a second processor would spin.
    while (lock->owner != nullptr) {
        Core().waits.Add(lock, self);
        s.Block("spin lock");
        Core().waits.Remove(lock, self);
    }
    lock->owner = self;
}

// Gives the lock back for `self`; false (reported) when `self` does not hold it.
inline bool GiveLock(sim::Scheduler& s, const sim::Context* self, SpinLock* lock) {
    // On a bad release the owner is left untouched; ReleaseSpinLock still restores the caller's
    // level afterwards.
    if (lock->owner != self) {
        ReportRelease(lock);
        return false;
    }
    lock->owner = nullptr;
    // The owner is cleared before waking, so the woken context finds the lock free when it
    // re-checks in TakeLock. The Interleave after it lets that waiter run before the releaser goes
    // on.
    Core().waits.WakeOne(lock);
    s.Interleave();
    return true;
}

}  // namespace

// Takes the lock for the current context without touching the level; callers are already at
// dispatch level.
void LockAcquire(SpinLock* lock) {
    sim::Scheduler& s = Sched();
    TakeLock(s, s.Current(), lock);
}

void ReportAboveDispatch(Irql level, const char* what) {
    Violation(std::string(what) + " at level " + std::to_string(level) +
              " (a service routine leaves such work to its DPC)");
}

void LockRelease(SpinLock* lock) {
    sim::Scheduler& s = Sched();
    GiveLock(s, s.Current(), lock);
}

}  // namespace detail

void InitializeSpinLock(SpinLock* lock) {
    lock->owner = nullptr;
    lock->waiters = nullptr;
}

// Above DISPATCH_LEVEL the call is reported, no lock is taken, and the current level is returned,
// so a matching release lowers to where the caller already is. The "innermost" test case calls
// this at DEVICE_LEVEL_BASE + 2.
Irql AcquireSpinLock(SpinLock* lock) {
    sim::Scheduler& s = Sched();
    sim::Context* self = s.Current();
    const Irql now = detail::LevelOf(self);
    if (now > DISPATCH_LEVEL) {
        detail::ReportSpinLockLevel(now);
        return now;
    }
    if (self == nullptr) {
        // Outside the machine: the raise reports it.
        Irql old = RaiseIrql(DISPATCH_LEVEL);
        // The nested detail::LockAcquire passes a null context to TakeLock, which then records a
        // null owner.
        detail::LockAcquire(lock);
        return old;
    }
    // At or below dispatch level the raise never lowers.
    self->level = DISPATCH_LEVEL;
    detail::TakeLock(s, self, lock);
    // Returning `now` lets ReleaseSpinLock go back exactly. Acquired at PASSIVE_LEVEL, the lock
    // returns 0, and ReleaseSpinLock(lock, 0) drops the context back to 0.
    return now;
}

void ReleaseSpinLock(SpinLock* lock, Irql old) {
    sim::Scheduler& s = Sched();
    sim::Context* self = s.Current();
    detail::GiveLock(s, self, lock);
    // LowerIrql handles two cases: no context, or an `old` above the present level, which would be
    // a raise disguised as a release. In both it reports the problem.
    if (self == nullptr || old > self->level) {
        LowerIrql(old);  // reports what is wrong with the lowering
        return;
    }
    self->level = old;
    // Work held back by the higher level (queued DPCs, pending interrupts) runs now.
    if (!s.InEvent()) s.Yield();
}

// Below dispatch level the call is reported and the lock is not taken. Above it, the call is
// reported but the lock is still taken.
void AcquireSpinLockAtDpcLevel(SpinLock* lock) {
    Irql now = CurrentIrql();
    if (now != DISPATCH_LEVEL) {
        detail::Violation("spin lock acquired at dispatch level while at level " + std::to_string(now));
        if (now < DISPATCH_LEVEL) return;
    }
    detail::LockAcquire(lock);
}

void ReleaseSpinLockFromDpcLevel(SpinLock* lock) {
    detail::LockRelease(lock);
}

// ---- Events ----

void InitializeEvent(Event* e, EventType type, bool signaled) {
    e->header.kind = type == EventType::Notification ? DispatcherHeader::Kind::NotificationEvent
                                                     : DispatcherHeader::Kind::SynchronizationEvent;
    e->header.signal_state = signaled ? 1 : 0;
    e->header.waiters = nullptr;
}

// AboveDispatch refuses the call above dispatch level and returns the unchanged state. The "event
// set from a service routine" test relies on this and expects state 0 afterwards.
int32_t SetEvent(Event* e) {
    sim::Scheduler& s = Sched();
    if (detail::AboveDispatch(s, s.Current(), "event set")) return e->header.signal_state;
    s.Interleave();
    int32_t old = e->header.signal_state;
    // A notification event stays signalled and every waiter now blocked gets a grant. A
    // synchronization event gives at most one grant and is signalled only when nobody was waiting.
    if (e->header.kind == DispatcherHeader::Kind::NotificationEvent) {
        e->header.signal_state = 1;
        Core().waits.GrantAll(e);
    } else if (Core().waits.GrantOne(e) == nullptr) {
        // A synchronization event goes to one waiter and stays unsignalled; with none waiting
        // it stays set for the next.
        e->header.signal_state = 1;
    }
    return old;
}

// Only the state is cleared. Grants already handed out by SetEvent stand, so waiters released by a
// set-then-reset still succeed.
int32_t ResetEvent(Event* e) {
    if (detail::AboveDispatch("event reset")) return e->header.signal_state;
    int32_t old = e->header.signal_state;
    e->header.signal_state = 0;
    return old;
}

void ClearEvent(Event* e) {
    if (detail::AboveDispatch("event cleared")) return;
    e->header.signal_state = 0;
}

// This has no level check and is readable from any level.
int32_t ReadStateEvent(const Event* e) {
    return e->header.signal_state;
}

// ---- Mutexes ----

namespace {
[[gnu::cold, gnu::noinline]] void ReportNotOwner() {
    detail::Violation("release of a mutex the caller does not own");
}
}  // namespace

// A signal_state of 1 means free. `level` is only stored here.
void InitializeMutex(Mutex* m, uint32_t level) {
    m->header.kind = DispatcherHeader::Kind::Mutex;
    m->header.signal_state = 1;
    m->header.waiters = nullptr;
    m->owner = nullptr;
    m->recursion = 0;
    m->level = level;
}

// Ownership is checked before the count changes, so a refused release leaves owner and recursion
// as they were.
int32_t ReleaseMutex(Mutex* m) {
    sim::Scheduler& s = Sched();
    sim::Context* self = s.Current();
    if (detail::AboveDispatch(s, self, "mutex released")) return m->header.signal_state;
    if (m->owner != self) {
        ReportNotOwner();
        return m->header.signal_state;
    }
    int32_t old = m->header.signal_state;
    // Taken twice, the mutex has recursion 2: the first release leaves 1 and the caller keeps it,
    // and the second reaches 0 and hands it over.
    if (--m->recursion == 0) {
        // Handed to the first waiter at once: the releasing thread cannot take it back before
        // that waiter runs.
        sim::Context* next = Core().waits.GrantOne(m);
        // The first waiter becomes owner with recursion 1. With no waiter, the owner is null and
        // the state goes back to 1.
        m->owner = next;
        m->recursion = next != nullptr ? 1 : 0;
        m->header.signal_state = next != nullptr ? 0 : 1;
    }
    s.Interleave();
    return old;
}

bool MutexOwnedByCaller(const Mutex* m) {
    // The null check means a free mutex is never reported as owned by a caller whose Current() is
    // null.
    return m->owner != nullptr && m->owner == Sched().Current();
}

// ---- Waits ----

namespace {

// Returns true when `self` may take the object now, consuming what the kind consumes. A
// synchronization event is cleared, a semaphore loses one count, and a mutex is claimed or its
// recursion grows. Notification events, timers and threads are only tested.
bool TrySatisfy(DispatcherHeader* h, sim::Context* self) {
    switch (h->kind) {
        case DispatcherHeader::Kind::NotificationEvent:
            return h->signal_state > 0;
        case DispatcherHeader::Kind::SynchronizationEvent:
            if (h->signal_state <= 0) return false;
            h->signal_state = 0;
            return true;
        case DispatcherHeader::Kind::Mutex: {
            // The cast relies on the header being the first member of Mutex.
            auto* m = reinterpret_cast<Mutex*>(h);
            if (m->owner == nullptr) {
                m->owner = self;
                m->recursion = 1;
                h->signal_state = 0;
                return true;
            }
            if (m->owner == self) {
                ++m->recursion;
                return true;
            }
            return false;
        }
        case DispatcherHeader::Kind::Timer:
        case DispatcherHeader::Kind::Thread:
            return h->signal_state > 0;
        case DispatcherHeader::Kind::Semaphore:
            if (h->signal_state <= 0) return false;
            --h->signal_state;
            return true;
        case DispatcherHeader::Kind::None:
            break;
    }
    return false;
}

// Why a wait is refused, reported; the status the wait returns.
[[gnu::cold, gnu::noinline]] NtStatus RefuseWait(const sim::Context* self, const DispatcherHeader* h) {
    if (self == nullptr) {
        detail::Violation("wait from a thread that is not part of the machine");
        return STATUS_UNSUCCESSFUL;
    }
    if (h == nullptr || h->kind == DispatcherHeader::Kind::None) {
        detail::Violation("wait on an object that is not a dispatcher object");
        return STATUS_INVALID_PARAMETER;
    }
    detail::Violation("blocking wait at level " + std::to_string(self->level));
    return STATUS_UNSUCCESSFUL;
}

}  // namespace

namespace {

// The wait that found its object not signalled: blocks until it is, or until the timeout.
[[gnu::noinline]] NtStatus WaitBlocked(sim::Context* self, DispatcherHeader* h, const Timeout* timeout) {
    // The deadline is computed once, so blocking again after a wake that found nothing does not
    // extend the timeout.
    std::optional<sim::Nanos> deadline;
    if (timeout != nullptr) deadline = detail::DeadlineFrom(*timeout);
    for (;;) {
        Core().waits.Add(h, self);
        bool woken = Sched().Block("wait for object", deadline);
        Core().waits.Remove(h, self);
        // The grant is checked first because the setter may already have consumed the state for
        // this waiter. A synchronization event is then back at 0, and a mutex already names this
        // context as owner.
        if (Core().waits.TakeGrant(h, self)) return STATUS_SUCCESS;
        if (TrySatisfy(h, self)) return STATUS_SUCCESS;
        // The wait ends as a timeout when Block returns false or the deadline has passed; any
        // other wake blocks again.
        if (!woken || (deadline && Sched().Now() >= *deadline)) return STATUS_TIMEOUT;
    }
}

}  // namespace

NtStatus WaitForSingleObject(void* object, const Timeout* timeout) {
    sim::Scheduler& s = Sched();
    sim::Context* self = s.Current();
    auto* h = static_cast<DispatcherHeader*>(object);
    if (self == nullptr || h == nullptr || h->kind == DispatcherHeader::Kind::None) return RefuseWait(self, h);
    // A zero timeout only tests the state and never blocks, so it is allowed up to dispatch level.
    // A null or nonzero timeout may block.
    const bool blocking = timeout == nullptr || *timeout != 0;
    if (blocking) {
        // A blocking wait at DISPATCH_LEVEL or above returns STATUS_UNSUCCESSFUL, as the "wait at
        // dispatch" case expects.
        if (self->level >= DISPATCH_LEVEL) return RefuseWait(self, h);
    } else if (detail::AboveDispatch(s, self, "test of an object's state by a wait")) {
        return STATUS_UNSUCCESSFUL;
    }
    s.Interleave();
    if (TrySatisfy(h, self)) return STATUS_SUCCESS;
    if (!blocking) return STATUS_TIMEOUT;
    return WaitBlocked(self, h, timeout);
}

// A null interval is rejected before the level check. DeadlineFrom turns a relative (negative) or
// absolute interval into virtual time, so -10000 sleeps 1 ms.
NtStatus DelayExecutionThread(const Timeout* interval) {
    if (interval == nullptr) return STATUS_INVALID_PARAMETER;
    if (CurrentIrql() > APC_LEVEL) {
        detail::Violation("delay of a thread at level " + std::to_string(CurrentIrql()));
        return STATUS_UNSUCCESSFUL;
    }
    sim::Nanos deadline = detail::DeadlineFrom(*interval);
    Sched().SleepUntil(deadline);
    return STATUS_SUCCESS;
}

}  // namespace kern
