// The pending-request queue: the kernel's cancel-safe queue with our six routines, holding
// requests (the ASIO device's notification reads) until an event completes them. A request
// cancelled by its issuer while queued completes with STATUS_CANCELLED and 0 bytes.
#pragma once

#include <cstddef>

#include "platform/kernel/irp.h"

namespace nelvo8 {

struct PendingQueue {
    kern::Irp* first;  // linked through Irp::ListNext / ListPrev, oldest first
    kern::Irp* last;
    uint32_t all_requests;  // DrainQueue cancels every request, whatever its file
    uint32_t reserved;
    kern::SpinLock lock;  // stored just before the queue object; the lock routines find it there
    kern::CancelSafeQueue csq;
};
static_assert(offsetof(PendingQueue, csq) == offsetof(PendingQueue, lock) + sizeof(kern::SpinLock));

// A new, empty queue (non-paged), or none.
PendingQueue* CreatePendingQueue(bool all_requests);
// Queues the request at the tail (marked pending, cancellable). Returns STATUS_PENDING, for the
// dispatch routine to return; STATUS_INVALID_PARAMETER when the queue or request is missing.
kern::NtStatus InsertPending(PendingQueue* queue, kern::Irp* irp);
// Removes the oldest request, or the oldest of `file` when a file object is given; none when
// there is none. The caller completes it.
kern::Irp* RemovePending(PendingQueue* queue, kern::FileObject* file);
// Completes every queued request with STATUS_CANCELLED (with the all-requests flag, or when
// `file` is none; else only those of `file`). When nothing is left queued the queue is freed,
// the slot cleared and the result is 1. Requests of other files keep the queue alive (0), since
// freeing it would leave them in freed memory. Nothing may insert while this runs.
int DrainQueue(PendingQueue** slot, kern::FileObject* file);

}  // namespace nelvo8
