// Rundown protection: guards an object that requests use while its owner may take it away.
// A user acquires the protection before it touches the object and releases it when done; the
// owner runs the protection down before the object goes: from then on every acquisition fails,
// and the run-down returns once the last user has released. A run-down protection can be
// opened again for the next life of what it guards.
#pragma once

#include <cstdint>

#include "platform/kernel/sync.h"

namespace kern {

struct RundownRef {
    volatile uint32_t count = 0;  // twice the number of holders; bit 0 once run down
    Event drained;                // set by the last holder to leave a protection being run down
};

void InitializeRundown(RundownRef* ref);
// Any level up to dispatch. False once the protection is run down.
bool AcquireRundown(RundownRef* ref);
// Any level up to dispatch; only after an acquisition that succeeded.
void ReleaseRundown(RundownRef* ref);
// Refuses new holders and waits until every holder has released. Passive level. A protection
// that is already run down returns at once.
void WaitForRundown(RundownRef* ref);
// Opens a run-down protection again. Only after WaitForRundown has returned.
void ReInitializeRundown(RundownRef* ref);

}  // namespace kern
