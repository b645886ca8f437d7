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
// How late the routines behind an interrupt line ran, measured from the time the line's
// assertion was due (the card's event, however late the host ran it): its interrupt routine's
// first pass after each assertion, and each DPC that routine queued.
struct Lateness {
    uint64_t count = 0;
    int64_t max_ns = 0;
    // The smallest lateness that `fraction` of the samples do not exceed, to the microsecond
    // (the maximum above the histogram's range); 0 without samples.
    int64_t PercentileNs(double fraction) const;
    void Add(int64_t ns);
    // Samples by whole microseconds; the last bucket holds everything beyond.
    static constexpr size_t kBuckets = 20001;
    std::vector<uint32_t> by_micro;
};
struct LineLateness {
    Lateness interrupt;
    Lateness dpc;
};
// nullptr while the line has no sample.
const LineLateness* LatenessOf(uint32_t vector);
// The next ConnectInterrupt fails with `status` (once).
void FailNextInterruptConnect(NtStatus status);
// Timer resolution in force (100-ns units) and whether a driver set it.
uint32_t TimerResolution();
bool TimerResolutionSet();
// System threads that have not ended.
std::vector<std::string> LiveSystemThreads();
size_t OpenThreadHandles();

}  // namespace kern::inspect
