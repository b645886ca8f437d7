// KernelList: a spin-locked, reference-counted list whose items carry a hidden header in front
// of the payload. Callers only ever hold payload addresses.
//
// An item lives as long as somebody holds a reference. NewItem hands out the first one; once
// the item is appended, that reference belongs to the list and is dropped by whoever retires
// the item (Retire returns 1 to exactly one caller). A retired item vanishes from iteration at
// once but stays linked, and so stays a valid place to continue a walk from, until its last
// reference goes; only then is it unlinked, its release routine run and its memory freed.
//
// All routines may be called at or below dispatch level, take the list's spin lock, and accept
// a missing head or payload by returning 0 or none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/sync.h"

namespace nelvo8 {

// Called with the payload just before the item's memory is freed, without the list's lock.
using ReleaseRoutine = void (*)(void* payload);

struct ListLink {
    ListLink* next;
    ListLink* prev;
};

// The hidden header in front of each payload.
struct KernelListItemHeader {
    ListLink links;
    uint32_t references;  // changed atomically, under the list's lock
    uint32_t reserved0;
    ReleaseRoutine release;
    uint32_t flags;  // kItemLinked | kItemValid
    uint32_t reserved1;
};
static_assert(sizeof(KernelListItemHeader) == 40);
static_assert(offsetof(KernelListItemHeader, links) == 0);
static_assert(offsetof(ListLink, next) == 0);
static_assert(offsetof(ListLink, prev) == 8);
static_assert(offsetof(KernelListItemHeader, references) == 16);
static_assert(offsetof(KernelListItemHeader, release) == 24);
static_assert(offsetof(KernelListItemHeader, flags) == 32);

inline constexpr uint32_t kItemLinked = 0x1;
inline constexpr uint32_t kItemValid = 0x2;

// The head: an empty list links to itself.
struct KernelList {
    ListLink links;  // next = first item, prev = last item
    uint32_t payload_size;
    kern::SpinLock lock;
};

KernelList* CreateList(uint32_t payload_size);
// 1 when the list was empty and has been freed (the slot is cleared); else 0 and nothing changes.
int DestroyList(KernelList** slot);

// A zeroed payload with one reference, valid, not linked.
void* NewItem(KernelList* head);
// 1 when the item was not linked and is now the last item.
int Append(KernelList* head, void* payload);
// Keeps the list ordered: the item goes in front of the first valid item for which
// goes_before(payload, item) is true, else at the tail. The predicate runs under the spin lock.
// 1 when the item was not linked and is now linked.
using OrderPredicate = bool (*)(const void* new_payload, const void* listed_payload);
int InsertOrdered(KernelList* head, void* payload, OrderPredicate goes_before);
// 1 when the item was linked and valid: stores the routine and clears the valid bit.
int Retire(KernelList* head, void* payload, ReleaseRoutine release);
// Drops one reference; 1 when it was the last (the item is then gone).
int ReleaseItem(KernelList* head, void* payload);

// First and Next hand out an item WITHOUT a reference. The item may be retired and freed by
// another thread the moment the list's lock is dropped, so their result is only safe to use
// where nobody else can release items (a single owner, or before the list is shared). Any walk
// that does work between steps uses FirstRef/NextRef and releases what they return.
void* First(KernelList* head);
void* Next(KernelList* head, void* payload);
// As First and Next, with a reference taken under the lock; the caller releases it with
// ReleaseItem. NextRef needs the caller to hold a reference on `payload` (which keeps it
// linked) and does not drop it.
void* FirstRef(KernelList* head);
void* NextRef(KernelList* head, void* payload);

// The first valid item whose 8-byte value at `offset` in the payload equals `key`; none when
// the payload is smaller than offset + 8. FindByKey takes no reference (same rule as First);
// FindByKeyRef takes one.
void* FindByKey(KernelList* head, uint32_t offset, uint64_t key);
void* FindByKeyRef(KernelList* head, uint32_t offset, uint64_t key);

}  // namespace nelvo8
