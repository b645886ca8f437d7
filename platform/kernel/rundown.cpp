#include "platform/kernel/rundown.h"

#include <atomic>

#include "platform/kernel/internal/core.h"
#include "platform/kernel/thread.h"

namespace kern {

namespace {

constexpr uint32_t kRunDown = 1;
constexpr uint32_t kHolder = 2;

// An interlocked read: a switch point like every interlocked operation, but a plain load
// rather than a compare-exchange that stores nothing.
uint32_t Read(RundownRef* ref) {
    detail::MaySwitch();
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(&ref->count)).load();
}

}  // namespace

void InitializeRundown(RundownRef* ref) {
    InterlockedExchange(&ref->count, 0u);
    InitializeEvent(&ref->drained, EventType::Notification, false);
}

bool AcquireRundown(RundownRef* ref) {
    uint32_t seen = Read(ref);
    for (;;) {
        if ((seen & kRunDown) != 0) return false;
        const uint32_t was = InterlockedCompareExchange(&ref->count, seen + kHolder, seen);
        if (was == seen) return true;
        seen = was;
    }
}

void ReleaseRundown(RundownRef* ref) {
    uint32_t seen = Read(ref);
    for (;;) {
        if (seen < kHolder) {
            detail::Violation("a rundown protection released more often than acquired");
            return;
        }
        const uint32_t was = InterlockedCompareExchange(&ref->count, seen - kHolder, seen);
        if (was == seen) break;
        seen = was;
    }
    // The event is the last thing the holder touches: once it is set, the owner may free the
    // protection with what it guards.
    if (seen - kHolder == kRunDown) SetEvent(&ref->drained);
}

void WaitForRundown(RundownRef* ref) {
    if (CurrentIrql() != PASSIVE_LEVEL) {
        detail::Violation("rundown waited for at level " + std::to_string(CurrentIrql()));
        return;
    }
    uint32_t seen = Read(ref);
    for (;;) {
        const uint32_t was = InterlockedCompareExchange(&ref->count, seen | kRunDown, seen);
        if (was == seen) break;
        seen = was;
    }
    if ((seen & ~kRunDown) == 0) return;
    WaitForSingleObject(&ref->drained, nullptr);
}

void ReInitializeRundown(RundownRef* ref) {
    if ((Read(ref) & ~kRunDown) != 0) {
        detail::Violation("a rundown protection opened again while it has holders");
        return;
    }
    ClearEvent(&ref->drained);
    InterlockedExchange(&ref->count, 0u);
}

}  // namespace kern
