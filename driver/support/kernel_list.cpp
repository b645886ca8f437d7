/*
 * Implements an intrusive doubly linked list in which each item's header sits directly in front of
 * its payload, so HeaderOf, PayloadOf and ItemOf convert between payload, link and header by a
 * fixed 40-byte offset. Every routine that reads or changes links, flags or the reference count
 * does so under the head's spin lock. The walking and search routines share Walk and Find, which
 * skip items whose valid bit is clear. An item goes through NewItem, Append or InsertOrdered,
 * Retire, then ReleaseItem until its count reaches zero; it is then unlinked, its release routine
 * runs outside the lock, and its memory is freed.
 */
#include "driver/support/kernel_list.h"

#include <cstring>

#include "driver/support/pool_tags.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/thread.h"

namespace nelvo8 {

namespace {

// Steps back over the header: a payload at address P has its header at P - 40.
KernelListItemHeader* HeaderOf(void* payload) {
    return reinterpret_cast<KernelListItemHeader*>(static_cast<uint8_t*>(payload) - sizeof(KernelListItemHeader));
}

// Links sit at offset 0 of the header, so the payload is the link address plus the header size.
void* PayloadOf(ListLink* link) {
    return reinterpret_cast<uint8_t*>(link) + sizeof(KernelListItemHeader);
}

// A plain cast works because links is the header's first member, as the static_asserts on the
// layout require.
KernelListItemHeader* ItemOf(ListLink* link) {
    return reinterpret_cast<KernelListItemHeader*>(link);
}

// The first valid item at or after `from`; none at the head. Caller holds the lock.
ListLink* FirstValidFrom(KernelList* head, ListLink* from) {
    // Stops at the head's own link, which has no header, so the head is never read as an item.
    for (ListLink* l = from; l != &head->links; l = l->next) {
        if (ItemOf(l)->flags & kItemValid) return l;
    }
    return nullptr;
}

// Where a walk continues after `payload`; none when the item is not in a list. Caller holds
// the lock.
ListLink* AfterItem(void* payload) {
    KernelListItemHeader* h = HeaderOf(payload);
    // Unlink sets an unlinked item's next to null, so the flag, not the pointer, decides; without
    // this test a walk would continue from a null pointer.
    if (!(h->flags & kItemLinked)) return nullptr;
    return h->links.next;
}

// Splices item in front of before; passing the head's link appends at the tail, because the head's
// prev is the last item. The four writes need the list's lock.
void LinkBefore(ListLink* item, ListLink* before) {
    item->next = before;
    item->prev = before->prev;
    before->prev->next = item;
    before->prev = item;
}

// Clearing the item's own pointers leaves no path back into the list; callers also clear
// kItemLinked so AfterItem stops following it.
void Unlink(ListLink* item) {
    item->prev->next = item->next;
    item->next->prev = item->prev;
    item->next = item->prev = nullptr;
}

bool PayloadHoldsKey(const KernelList* head, uint32_t offset) {
    // Widened to 64 bits so offset + 8 cannot wrap: with payload_size 16, offset 8 passes and
    // offset 9 fails.
    return static_cast<uint64_t>(offset) + sizeof(uint64_t) <= head->payload_size;
}

ListLink* FindKeyLocked(KernelList* head, uint32_t offset, uint64_t key) {
    // Only valid items are compared; retired items stay linked but never match.
    for (ListLink* l = FirstValidFrom(head, head->links.next); l != nullptr; l = FirstValidFrom(head, l->next)) {
        uint64_t value;
        // memcpy because the key need not be 8-byte aligned inside the payload.
        std::memcpy(&value, static_cast<uint8_t*>(PayloadOf(l)) + offset, sizeof(value));
        if (value == key) return l;
    }
    return nullptr;
}

// Shared body of the four walking routines. `from` is null for First, else the payload to
// continue after.
void* Walk(KernelList* head, void* from, bool take_reference) {
    if (head == nullptr) return nullptr;
    kern::Irql old = kern::AcquireSpinLock(&head->lock);
    // AfterItem yields null once `from` has been unlinked, which ends the walk instead of
    // following a cleared pointer.
    ListLink* start = from == nullptr ? head->links.next : AfterItem(from);
    ListLink* found = start == nullptr ? nullptr : FirstValidFrom(head, start);
    // The reference is taken before the lock is dropped, so the count cannot reach zero between
    // finding the item and returning it.
    if (found != nullptr && take_reference) kern::InterlockedIncrement(&ItemOf(found)->references);
    kern::ReleaseSpinLock(&head->lock, old);
    return found == nullptr ? nullptr : PayloadOf(found);
}

void* Find(KernelList* head, uint32_t offset, uint64_t key, bool take_reference) {
    // A key that would not fit in the payload is rejected before the lock is taken.
    if (head == nullptr || !PayloadHoldsKey(head, offset)) return nullptr;
    kern::Irql old = kern::AcquireSpinLock(&head->lock);
    ListLink* found = FindKeyLocked(head, offset, key);
    if (found != nullptr && take_reference) kern::InterlockedIncrement(&ItemOf(found)->references);
    kern::ReleaseSpinLock(&head->lock, old);
    return found == nullptr ? nullptr : PayloadOf(found);
}

}  // namespace

KernelList* CreateList(uint32_t payload_size) {
    auto* head = static_cast<KernelList*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, sizeof(KernelList),
                                                                 kTagListHead));
    if (head == nullptr) return nullptr;
    // An empty list is the head linking to itself; FirstValidFrom and the emptiness test in
    // DestroyList both rely on this.
    head->links.next = head->links.prev = &head->links;
    head->payload_size = payload_size;
    kern::InitializeSpinLock(&head->lock);
    return head;
}

int DestroyList(KernelList** slot) {
    if (slot == nullptr || *slot == nullptr) return 0;
    KernelList* head = *slot;
    kern::Irql old = kern::AcquireSpinLock(&head->lock);
    // Retired but still referenced items are still linked and count as present, so a list is freed
    // only once every item has been released.
    bool empty = head->links.next == &head->links;
    kern::ReleaseSpinLock(&head->lock, old);
    if (!empty) return 0;
    *slot = nullptr;
    kern::FreePool(head, kTagListHead);
    return 1;
}

void* NewItem(KernelList* head) {
    if (head == nullptr) return nullptr;
    // payload_size is fixed at creation, so every item of a list has the same size; a 24-byte
    // payload takes a 64-byte block.
    size_t bytes = sizeof(KernelListItemHeader) + head->payload_size;
    auto* h = static_cast<KernelListItemHeader*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, bytes, kTagListItem));
    if (h == nullptr) return nullptr;
    // This first reference becomes the list's once the item is linked, and it is the one Retire's
    // caller later drops.
    h->references = 1;
    h->flags = kItemValid;
    return reinterpret_cast<uint8_t*>(h) + sizeof(KernelListItemHeader);
}

int Append(KernelList* head, void* payload) {
    // A null predicate never picks a position, so the item goes in front of the head link, which
    // is the tail.
    return InsertOrdered(head, payload, nullptr);
}

int InsertOrdered(KernelList* head, void* payload, OrderPredicate goes_before) {
    if (head == nullptr || payload == nullptr) return 0;
    KernelListItemHeader* h = HeaderOf(payload);
    int done = 0;
    kern::Irql old = kern::AcquireSpinLock(&head->lock);
    // An item that is already linked is left where it is and 0 is returned, so it cannot be linked
    // twice.
    if (!(h->flags & kItemLinked)) {
        ListLink* before = &head->links;
        if (goes_before != nullptr) {
            for (ListLink* l = FirstValidFrom(head, head->links.next); l != nullptr;
                 l = FirstValidFrom(head, l->next)) {
                // Retired items are not offered to the predicate; the new item goes directly in
                // front of the first valid item that satisfies it, even when retired items sit
                // just before that item.
                if (goes_before(payload, PayloadOf(l))) {
                    before = l;
                    break;
                }
            }
        }
        LinkBefore(&h->links, before);
        h->flags |= kItemLinked;
        done = 1;
    }
    kern::ReleaseSpinLock(&head->lock, old);
    return done;
}

int Retire(KernelList* head, void* payload, ReleaseRoutine release) {
    if (head == nullptr || payload == nullptr) return 0;
    KernelListItemHeader* h = HeaderOf(payload);
    int done = 0;
    kern::Irql old = kern::AcquireSpinLock(&head->lock);
    // Both bits must be set: an unlinked item or one already retired returns 0, so only one caller
    // gets 1 and drops the list's reference.
    if ((h->flags & (kItemLinked | kItemValid)) == (kItemLinked | kItemValid)) {
        // The routine is stored now but run only by the ReleaseItem that drops the last reference.
        h->release = release;
        h->flags &= ~kItemValid;
        done = 1;
    }
    kern::ReleaseSpinLock(&head->lock, old);
    return done;
}

int ReleaseItem(KernelList* head, void* payload) {
    if (head == nullptr || payload == nullptr) return 0;
    KernelListItemHeader* h = HeaderOf(payload);
    kern::Irql old = kern::AcquireSpinLock(&head->lock);
    // The decremented count is judged under the lock, so only one caller can see it reach 0,
    // and a walker cannot take a new reference on an item that is on its way out.
    bool last = kern::InterlockedDecrement(&h->references) == 0;
    // Unlinking in the same lock hold as the last decrement means no walker can reach the item
    // afterwards; an item that was never appended is simply freed.
    if (last && (h->flags & kItemLinked)) {
        Unlink(&h->links);
        h->flags &= ~kItemLinked;
    }
    kern::ReleaseSpinLock(&head->lock, old);
    if (!last) return 0;
    // Runs after the lock is dropped and before the memory is freed, so the payload is still
    // readable inside the routine.
    if (h->release != nullptr) h->release(payload);
    kern::FreePool(h, kTagListItem);
    return 1;
}

void* First(KernelList* head) {
    return Walk(head, nullptr, false);
}

void* Next(KernelList* head, void* payload) {
    // A null payload ends the walk here; passed on, Walk would treat it as a request for the first
    // item.
    if (payload == nullptr) return nullptr;
    return Walk(head, payload, false);
}

void* FirstRef(KernelList* head) {
    return Walk(head, nullptr, true);
}

void* NextRef(KernelList* head, void* payload) {
    if (payload == nullptr) return nullptr;
    return Walk(head, payload, true);
}

void* FindByKey(KernelList* head, uint32_t offset, uint64_t key) {
    return Find(head, offset, key, false);
}

void* FindByKeyRef(KernelList* head, uint32_t offset, uint64_t key) {
    return Find(head, offset, key, true);
}

}  // namespace nelvo8
