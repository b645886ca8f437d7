// The card worker: one system thread per card that runs posted work items at passive level,
// in ascending priority and first come, first served within one priority.
#pragma once

#include <cstdint>

#include "driver/support/kernel_list.h"
#include "platform/kernel/thread.h"

namespace nelvo8 {

struct WorkItem;
// Runs on the worker thread at passive level. The worker releases the item afterwards; the
// routine must not.
using WorkRoutine = void (*)(WorkItem* item);

// The payload of a work queue's list items.
struct WorkItem {
    uint32_t state;  // WorkState, changed atomically
    int32_t priority;
    WorkRoutine routine;  // none ends the worker
    void* context;
};

enum WorkState : uint32_t { kWorkIdle = 0, kWorkQueued = 1, kWorkRunning = 2 };

// Priority of the item that stops the worker; it sorts in front of all ordinary work.
inline constexpr int32_t kShutdownPriority = -1;

struct WorkQueue {
    kern::Event event;      // synchronization event: work was posted
    kern::Handle thread;    // cleared by the worker as the last thing it does with the queue
    KernelList* items;      // of WorkItem, sorted by priority
    WorkItem* shutdown;     // made with the queue, so that stopping the worker cannot fail
};

// Makes the queue and starts its worker (passive level). None when anything fails.
WorkQueue* CreateWorkQueue();
// A new item (idle, one reference) for the queue, or none. Ordinary work has a routine and a
// priority above kShutdownPriority; only the queue's own shutdown item goes without.
WorkItem* NewWorkItem(WorkQueue* queue, int32_t priority, WorkRoutine routine, void* context);
// Drops an item that could not be posted.
void ReleaseWorkItem(WorkQueue* queue, WorkItem* item);
// Queues the item by priority and wakes the worker. STATUS_UNSUCCESSFUL when the queue or the
// item is missing or the item is already queued or running.
kern::NtStatus PostWork(WorkQueue* queue, WorkItem* item);
// Stops the worker (passive level): the shutdown item goes to the head, the caller spins until
// the worker has cleared its handle, then every item still queued is released without running,
// and the list and the queue are freed. The slot is cleared.
void DestroyWorkQueue(WorkQueue** slot);

}  // namespace nelvo8
