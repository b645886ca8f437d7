#include "platform/kernel/rundown.h"

#include "platform/kernel/internal/core.h"
#include "platform/kernel/thread.h"

namespace kern {

namespace {

constexpr uint32_t kRunDown = 1;
constexpr uint32_t kHolder = 2;

// The interlocked operations on the count, each a switch point as the system's are. The
// machine's contexts run one at a time on one thread and change places only at switch points,
// so between two of them a plain read and write is as indivisible as a locked one: the switch
// points stay, the bus locks (a good part of every request's cost) go.
uint32_t Read(const RundownRef* ref) {
    detail::MaySwitch();
    return ref->count;
}

// Stores `exchange` when the count is `comparand`; returns the count it found.
uint32_t CompareExchange(RundownRef* ref, uint32_t exchange, uint32_t comparand) {
    detail::MaySwitch();
    const uint32_t was = ref->count;
    if (was == comparand) ref->count = exchange;
    return was;
}

[[gnu::cold, gnu::noinline]] void ReportOverRelease() {
    detail::Violation("a rundown protection released more often than acquired");
}

}  // namespace

void InitializeRundown(RundownRef* ref) {
    detail::MaySwitch();
    ref->count = 0;
    InitializeEvent(&ref->drained, EventType::Notification, false);
}

bool AcquireRundown(RundownRef* ref) {
    uint32_t seen = Read(ref);
    for (;;) {
        if ((seen & kRunDown) != 0) return false;
        const uint32_t was = CompareExchange(ref, seen + kHolder, seen);
        if (was == seen) return true;
        seen = was;
    }
}

void ReleaseRundown(RundownRef* ref) {
    uint32_t seen = Read(ref);
    for (;;) {
        if (seen < kHolder) {
            ReportOverRelease();
            return;
        }
        const uint32_t was = CompareExchange(ref, seen - kHolder, seen);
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
        const uint32_t was = CompareExchange(ref, seen | kRunDown, seen);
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
    detail::MaySwitch();
    ref->count = 0;
}

}  // namespace kern
