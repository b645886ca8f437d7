// Looking inside the kernel core, for tests and tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

namespace kern::inspect {

uint64_t DpcsRun();
size_t DpcsQueued();
// Service passes of the interrupt dispatcher on a vector, and those no routine claimed.
uint64_t InterruptsDelivered(uint32_t vector);
uint64_t InterruptsUnclaimed(uint32_t vector);
size_t InterruptConnections(uint32_t vector);
// The next ConnectInterrupt fails with `status` (once).
void FailNextInterruptConnect(NtStatus status);
// Timer resolution in force (100-ns units) and whether a driver set it.
uint32_t TimerResolution();
bool TimerResolutionSet();
// System threads that have not ended.
std::vector<std::string> LiveSystemThreads();
size_t OpenThreadHandles();

}  // namespace kern::inspect
