#include "driver/support/work_queue.h"


#include "driver/support/pool_tags.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"

namespace nelvo8 {

namespace {

kern::Handle WorkerHandle(WorkQueue* q) {
    return kern::InterlockedCompareExchangePointer(&q->thread, nullptr, nullptr);
}

// Strictly lower priorities go first; equal ones keep the order in which they came.
bool RunsBefore(const void* new_payload, const void* listed_payload) {
    return static_cast<const WorkItem*>(new_payload)->priority < static_cast<const WorkItem*>(listed_payload)->priority;
}

// Takes the list's reference away from a queued item. Only the caller that retires the item
// may drop that reference, so the worker and a destroyer never both drop it.
bool TakeFromList(KernelList* list, WorkItem* item) {
    if (!Retire(list, item, nullptr)) return false;
    ReleaseItem(list, item);
    return true;
}

void WorkerThread(void* context) {
    auto* q = static_cast<WorkQueue*>(context);
    for (;;) {
        if (kern::WaitForSingleObject(&q->event, nullptr) != kern::STATUS_SUCCESS) continue;
        // One item at a time from the head: an item posted while a routine runs takes its place
        // by priority before the next pick.
        for (;;) {
            auto* item = static_cast<WorkItem*>(FirstRef(q->items));
            if (item == nullptr) break;
            if (!TakeFromList(q->items, item)) {
                ReleaseItem(q->items, item);
                continue;
            }
            if (item->routine == nullptr) {
                ReleaseItem(q->items, item);
                // Last touch of the queue: once the handle is clear the destroyer frees it.
                kern::InterlockedExchangePointer(&q->thread, nullptr);
                return;
            }
            kern::InterlockedExchange(&item->state, kWorkRunning);
            item->routine(item);
            ReleaseItem(q->items, item);
        }
    }
}

}  // namespace

WorkQueue* CreateWorkQueue() {
    auto* q = static_cast<WorkQueue*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, sizeof(WorkQueue), kTagGeneral));
    if (q == nullptr) return nullptr;
    kern::InitializeEvent(&q->event, kern::EventType::Synchronization, false);
    q->items = CreateList(sizeof(WorkItem));
    if (q->items != nullptr) q->shutdown = static_cast<WorkItem*>(NewItem(q->items));
    if (q->shutdown != nullptr) q->shutdown->priority = kShutdownPriority;
    kern::Handle thread = nullptr;
    if (q->shutdown != nullptr && kern::NtSuccess(kern::CreateSystemThread(&thread, WorkerThread, q))) {
        // The worker cannot end before it sees the shutdown item, so it cannot clear the field
        // before this store.
        kern::InterlockedExchangePointer(&q->thread, thread);
        return q;
    }
    if (q->shutdown != nullptr) ReleaseWorkItem(q, q->shutdown);
    DestroyList(&q->items);
    kern::FreePool(q, kTagGeneral);
    return nullptr;
}

WorkItem* NewWorkItem(WorkQueue* queue, int32_t priority, WorkRoutine routine, void* context) {
    // A routine-less item would stop the worker behind the destroyer's back, and ordinary work
    // at the shutdown priority would run ahead of the stop.
    if (queue == nullptr || routine == nullptr || priority <= kShutdownPriority) return nullptr;
    auto* item = static_cast<WorkItem*>(NewItem(queue->items));
    if (item == nullptr) return nullptr;
    item->state = kWorkIdle;
    item->priority = priority;
    item->routine = routine;
    item->context = context;
    return item;
}

void ReleaseWorkItem(WorkQueue* queue, WorkItem* item) {
    if (queue == nullptr || item == nullptr) return;
    ReleaseItem(queue->items, item);
}

kern::NtStatus PostWork(WorkQueue* queue, WorkItem* item) {
    if (queue == nullptr || item == nullptr) return kern::STATUS_UNSUCCESSFUL;
    if (kern::InterlockedCompareExchange(&item->state, kWorkQueued, kWorkIdle) != kWorkIdle) {
        return kern::STATUS_UNSUCCESSFUL;
    }
    if (!InsertOrdered(queue->items, item, RunsBefore)) {
        kern::InterlockedExchange(&item->state, kWorkIdle);
        return kern::STATUS_UNSUCCESSFUL;
    }
    kern::SetEvent(&queue->event);
    return kern::STATUS_SUCCESS;
}

void DestroyWorkQueue(WorkQueue** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    WorkQueue* q = *slot;
    kern::Handle handle = WorkerHandle(q);
    void* thread_object = nullptr;
    if (handle != nullptr && !kern::NtSuccess(kern::ReferenceObjectByHandle(handle, &thread_object))) {
        thread_object = nullptr;
    }
    if (!kern::NtSuccess(PostWork(q, q->shutdown))) ReleaseWorkItem(q, q->shutdown);
    q->shutdown = nullptr;
    while (WorkerHandle(q) != nullptr) kern::YieldProcessor();
    if (thread_object != nullptr) {
        // The handle is clear before the thread has returned; make sure no code of ours is
        // still on its stack when the caller goes on to unload.
        if (kern::CurrentIrql() == kern::PASSIVE_LEVEL) kern::WaitForSingleObject(thread_object, nullptr);
        kern::DereferenceObject(thread_object);
    }
    if (handle != nullptr) kern::CloseHandle(handle);
    // Work still queued is dropped without running; walked with references so that an item
    // cannot vanish under us.
    for (auto* item = static_cast<WorkItem*>(FirstRef(q->items)); item != nullptr;
         item = static_cast<WorkItem*>(FirstRef(q->items))) {
        TakeFromList(q->items, item);
        ReleaseItem(q->items, item);
    }
    DestroyList(&q->items);
    kern::FreePool(q, kTagGeneral);
    *slot = nullptr;
}

}  // namespace nelvo8
