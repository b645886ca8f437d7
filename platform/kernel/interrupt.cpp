/*
 * Connects driver service routines to interrupt vectors, keeping each vector's objects in the core
 * state's per-vector list in connect order, where the interrupt dispatcher finds them. Connect
 * checks the level and sharing rules before adding an object. Disconnect takes the object out of
 * the list, waits until its lock is free, and then retires it rather than deleting it. The
 * acquire, release and synchronize calls raise to the connection's synchronize level and take the
 * same lock the service routine runs under.
 */
#include "platform/kernel/interrupt.h"

#include <algorithm>

#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"
#include "sim/interrupts.h"

namespace kern {

using detail::Core;

NtStatus ConnectInterrupt(InterruptObject** interrupt, const InterruptConnection* c) {
    if (interrupt == nullptr || c == nullptr || c->Routine == nullptr) return STATUS_INVALID_PARAMETER;
    if (CurrentIrql() != PASSIVE_LEVEL) {
        detail::Violation("interrupt connected at level " + std::to_string(CurrentIrql()));
        return STATUS_UNSUCCESSFUL;
    }
    auto& core = Core();
    // A failure status set in the core is returned once and then cleared, before the connection is
    // even validated.
    if (core.fail_next_connect != STATUS_SUCCESS) {
        NtStatus s = core.fail_next_connect;
        core.fail_next_connect = STATUS_SUCCESS;
        return s;
    }
    if (c->Level < DEVICE_LEVEL_BASE || c->Level >= HIGH_LEVEL || c->SynchronizeLevel < c->Level ||
        c->Vector >= static_cast<uint32_t>(sim::InterruptController::kVectors)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto& objs = core.connections[c->Vector];
    // On a vector with nothing connected, all_of is true, so the first connection always passes.
    // After that, the existing objects and the new one must all be shareable and use the same
    // mode.
    bool shared_ok = std::all_of(objs.begin(), objs.end(), [&](InterruptObject* o) {
        return o->connection.Shareable && c->Shareable && o->connection.Mode == c->Mode;
    });
    if (!shared_ok) return STATUS_INVALID_PARAMETER;
    auto* obj = new InterruptObject();
    obj->connection = *c;
    InitializeSpinLock(&obj->own_lock);
    obj->connected = true;
    objs.push_back(obj);
    *interrupt = obj;
    // A line that is already asserted is served at once.
    if (detail::Machine().interrupts().Asserted(static_cast<int>(c->Vector))) {
        // The yield gives the woken dispatcher a chance to serve the line.
        core.WakeInterruptDispatcher(c->Level);
        detail::Sched().Yield();
    }
    return STATUS_SUCCESS;
}

void DisconnectInterrupt(InterruptObject* interrupt) {
    if (interrupt == nullptr) return;
    if (CurrentIrql() != PASSIVE_LEVEL) {
        detail::Violation("interrupt disconnected at level " + std::to_string(CurrentIrql()));
    }
    auto& core = Core();
    auto it = core.connections.find(interrupt->connection.Vector);
    if (it == core.connections.end() ||
        std::find(it->second.begin(), it->second.end(), interrupt) == it->second.end()) {
        detail::Violation("disconnect of an interrupt that is not connected");
        return;
    }
    auto& objs = it->second;
    objs.erase(std::remove(objs.begin(), objs.end(), interrupt), objs.end());
    interrupt->connected = false;
    // Uses the caller's lock when the connection names one, and the object's own lock otherwise,
    // as the acquire and release calls below do.
    SpinLock* lock =
        interrupt->connection.Lock != nullptr ? interrupt->connection.Lock : &interrupt->own_lock;
    // The dispatcher may be inside this routine, preempted; it ends before the object goes.
    while (lock->owner != nullptr) detail::Sched().SpinPause();
    // Kept in memory until the machine goes, because the dispatcher's snapshot may still point at
    // it.
    core.retired.push_back(interrupt);
}

Irql AcquireInterruptSpinLock(InterruptObject* interrupt) {
    // Raises the level first and takes the lock second; the release below undoes them in reverse
    // order.
    Irql old = RaiseIrql(interrupt->connection.SynchronizeLevel);
    SpinLock* lock =
        interrupt->connection.Lock != nullptr ? interrupt->connection.Lock : &interrupt->own_lock;
    detail::LockAcquire(lock);
    return old;
}

void ReleaseInterruptSpinLock(InterruptObject* interrupt, Irql old) {
    SpinLock* lock =
        interrupt->connection.Lock != nullptr ? interrupt->connection.Lock : &interrupt->own_lock;
    detail::LockRelease(lock);
    LowerIrql(old);
}

bool SynchronizeExecution(InterruptObject* interrupt, SynchronizeRoutine routine, void* context) {
    Irql old = AcquireInterruptSpinLock(interrupt);
    bool r = routine(context);
    ReleaseInterruptSpinLock(interrupt, old);
    return r;
}

}  // namespace kern
