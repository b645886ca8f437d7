/*
 * Implements the pending-request queue over the kernel's cancel-safe queue. The six callbacks
 * registered at creation keep a doubly linked list of requests through their ListNext and ListPrev
 * fields, with its ends in the PendingQueue. The callbacks receive only the embedded
 * CancelSafeQueue, so they step back by field offsets to reach the queue and its spin lock.
 * Dispatch code queues with InsertPending and event code takes requests out with RemovePending.
 * Teardown calls DrainQueue, which cancels what is left and frees the queue only once its list is
 * empty.
 */
#include "driver/support/pending_queue.h"

#include "driver/support/pool_tags.h"
#include "platform/kernel/pool.h"

namespace nelvo8 {

namespace {

PendingQueue* QueueOf(kern::CancelSafeQueue* csq) {
    // Valid only for the csq embedded in a PendingQueue, which is the one CreatePendingQueue
    // registers these callbacks on.
    return reinterpret_cast<PendingQueue*>(reinterpret_cast<uint8_t*>(csq) - offsetof(PendingQueue, csq));
}

kern::SpinLock* LockOf(kern::CancelSafeQueue* csq) {
    // Relies on the header's static_assert that lock lies directly before csq.
    return reinterpret_cast<kern::SpinLock*>(reinterpret_cast<uint8_t*>(csq) - sizeof(kern::SpinLock));
}

void CsqInsert(kern::CancelSafeQueue* csq, kern::Irp* irp) {
    PendingQueue* q = QueueOf(csq);
    // Appending at the tail keeps the list oldest first, the order RemovePending hands requests
    // out in.
    irp->ListNext = nullptr;
    irp->ListPrev = q->last;
    if (q->last != nullptr) {
        q->last->ListNext = irp;
    } else {
        q->first = irp;
    }
    q->last = irp;
}

void CsqRemove(kern::CancelSafeQueue* csq, kern::Irp* irp) {
    PendingQueue* q = QueueOf(csq);
    if (irp->ListPrev != nullptr) {
        irp->ListPrev->ListNext = irp->ListNext;
    } else {
        q->first = irp->ListNext;
    }
    if (irp->ListNext != nullptr) {
        irp->ListNext->ListPrev = irp->ListPrev;
    } else {
        q->last = irp->ListPrev;
    }
    // Cleared links keep a removed request from pointing back into the queue.
    irp->ListNext = irp->ListPrev = nullptr;
}

kern::Irp* CsqPeekNext(kern::CancelSafeQueue* csq, kern::Irp* irp, void* peek_context) {
    PendingQueue* q = QueueOf(csq);
    auto* file = static_cast<kern::FileObject*>(peek_context);
    // A null request starts at the head; otherwise the scan resumes after the request given. With
    // no file object every request matches; with one, only requests whose current stack location
    // names that file.
    for (kern::Irp* r = irp == nullptr ? q->first : irp->ListNext; r != nullptr; r = r->ListNext) {
        if (file == nullptr) return r;
        kern::IoStackLocation* location = kern::GetCurrentIrpStackLocation(r);
        if (location != nullptr && location->File == file) return r;
    }
    return nullptr;
}

void CsqAcquire(kern::CancelSafeQueue* csq, kern::Irql* irql) {
    *irql = kern::AcquireSpinLock(LockOf(csq));
}

void CsqRelease(kern::CancelSafeQueue* csq, kern::Irql irql) {
    kern::ReleaseSpinLock(LockOf(csq), irql);
}

// Zero bytes and STATUS_CANCELLED with no priority boost, for issuer cancels and for DrainQueue
// alike.
void CompleteCancelled(kern::Irp* irp) {
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = kern::STATUS_CANCELLED;
    kern::CompleteRequest(irp, 0);
}

void CsqCompleteCanceled(kern::CancelSafeQueue*, kern::Irp* irp) {
    CompleteCancelled(irp);
}

}  // namespace

PendingQueue* CreatePendingQueue(bool all_requests) {
    auto* q = static_cast<PendingQueue*>(
        kern::AllocatePoolZero(kern::PoolType::NonPaged, sizeof(PendingQueue), kTagGeneral));
    if (q == nullptr) return nullptr;
    q->all_requests = all_requests ? 1 : 0;
    kern::InitializeSpinLock(&q->lock);
    kern::InitializeCsq(&q->csq, CsqInsert, CsqRemove, CsqPeekNext, CsqAcquire, CsqRelease, CsqCompleteCanceled);
    return q;
}

kern::NtStatus InsertPending(PendingQueue* queue, kern::Irp* irp) {
    if (queue == nullptr || irp == nullptr) return kern::STATUS_INVALID_PARAMETER;
    kern::CsqInsertIrp(&queue->csq, irp);
    return kern::STATUS_PENDING;
}

kern::Irp* RemovePending(PendingQueue* queue, kern::FileObject* file) {
    if (queue == nullptr) return nullptr;
    return kern::CsqRemoveNextIrp(&queue->csq, file);
}

int DrainQueue(PendingQueue** slot, kern::FileObject* file) {
    if (slot == nullptr || *slot == nullptr) return 0;
    PendingQueue* q = *slot;
    // With the all-requests flag the file argument is ignored and every request is taken.
    kern::FileObject* which = q->all_requests ? nullptr : file;
    // Removed through the queue so that a cancel racing with us completes each request once.
    while (kern::Irp* irp = kern::CsqRemoveNextIrp(&q->csq, which)) CompleteCancelled(irp);
    // The list is read under the queue's own lock, the same one the callbacks run under.
    kern::Irql old = kern::AcquireSpinLock(&q->lock);
    bool empty = q->first == nullptr;
    kern::ReleaseSpinLock(&q->lock, old);
    // Requests of other files are still linked through this memory, so it cannot be freed yet.
    if (!empty) return 0;
    kern::FreePool(q, kTagGeneral);
    *slot = nullptr;
    return 1;
}

}  // namespace nelvo8
