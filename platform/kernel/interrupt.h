// Interrupt connection. The service routine runs on the machine's interrupt dispatcher at the
// connected level, holding the interrupt's spin lock.
#pragma once

#include "platform/kernel/sync.h"

namespace kern {

struct InterruptObject;
using ServiceRoutine = bool (*)(InterruptObject* interrupt, void* context);
using SynchronizeRoutine = bool (*)(void* context);

enum class InterruptMode { LevelSensitive, Latched };

struct InterruptConnection {
    ServiceRoutine Routine = nullptr;
    void* Context = nullptr;
    SpinLock* Lock = nullptr;  // optional; the object's own lock otherwise
    uint32_t Vector = 0;
    Irql Level = DEVICE_LEVEL_BASE;
    Irql SynchronizeLevel = DEVICE_LEVEL_BASE;
    InterruptMode Mode = InterruptMode::LevelSensitive;
    bool Shareable = true;
    uint64_t Affinity = 1;
};

NtStatus ConnectInterrupt(InterruptObject** interrupt, const InterruptConnection* connection);
void DisconnectInterrupt(InterruptObject* interrupt);
// Runs `routine` at the interrupt's level holding its lock.
bool SynchronizeExecution(InterruptObject* interrupt, SynchronizeRoutine routine, void* context);
Irql AcquireInterruptSpinLock(InterruptObject* interrupt);
void ReleaseInterruptSpinLock(InterruptObject* interrupt, Irql old);

}  // namespace kern
