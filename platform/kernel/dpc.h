// Deferred procedure calls and one-shot kernel timers.
#pragma once

#include "platform/kernel/sync.h"

namespace kern {

struct Dpc;
using DpcRoutine = void (*)(Dpc* dpc, void* deferred_context, void* arg1, void* arg2);

struct Dpc {
    DpcRoutine routine = nullptr;
    void* context = nullptr;
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    bool queued = false;
    // Kept by the kernel: when queued from an interrupt routine, the line and the time its
    // assertion was due (-1 otherwise), so that the DPC's lateness behind it can be measured.
    uint32_t origin_vector = 0;
    int64_t origin_due = -1;
};
void InitializeDpc(Dpc* dpc, DpcRoutine routine, void* context);
// Queues the DPC; false when it is already queued. DPCs run in queue order at dispatch level.
bool InsertQueueDpc(Dpc* dpc, void* arg1, void* arg2);
bool RemoveQueueDpc(Dpc* dpc);
// Waits until every DPC queued so far has run (passive level).
void FlushQueuedDpcs();

// One-shot (or periodic) kernel timer; a dispatcher object that becomes signaled when due and
// optionally queues a DPC.
struct Timer {
    DispatcherHeader header;
    Dpc* dpc = nullptr;
    uint64_t event = 0;  // the clock event of the pending expiry, 0 when not set
    int32_t period_ms = 0;
};
void InitializeTimer(Timer* t);
// Due time: negative = relative, positive = absolute, in 100-ns units. Returns true when the
// timer was already set (it is re-armed).
bool SetTimer(Timer* t, int64_t due_time, Dpc* dpc);
bool SetTimerEx(Timer* t, int64_t due_time, int32_t period_ms, Dpc* dpc);
// Returns true when the timer was pending.
bool CancelTimer(Timer* t);
bool ReadStateTimer(const Timer* t);

}  // namespace kern
