// KernelList: references, retirement and release, iteration, lookup by key.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/support/kernel_list.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/inspect/pool.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

// A 16-byte payload, key at offset 0 then the counter the release routine increments; the
// FindByKey bounds test depends on this size.
struct Entry {
    uint64_t key;
    int* released;  // counts runs of the release routine
};

// Release routine handed to Retire; its run count shows when an item's last reference went.
void CountRelease(void* payload) {
    ++*static_cast<Entry*>(payload)->released;
}

// Items still allocated under the list-item tag, read from the simulated pool's ledger.
size_t LiveItems() {
    return kern::inspect::PoolLedger(kTagListItem).outstanding;
}

class KernelListTest : public ::testing::Test {
protected:
    void SetUp() override {
        list_ = CreateList(sizeof(Entry));
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override {
        // Whatever a test leaves behind goes the ordinary way, so the ledger must come out clean.
        while (void* p = FirstRef(list_)) {
            // A Retire that returns 1 hands the list's reference to the caller, which drops it
            // here; the second release drops the reference FirstRef took.
            if (Retire(list_, p, nullptr)) ReleaseItem(list_, p);
            ReleaseItem(list_, p);
        }
        EXPECT_EQ(DestroyList(&list_), 1);
        EXPECT_EQ(kern::inspect::PoolLedger(kTagListItem).outstanding, 0u);
        EXPECT_EQ(kern::inspect::PoolLedger(kTagListHead).outstanding, 0u);
    }

    // Allocates, fills and appends an entry whose release counts into released_, expecting each
    // step to succeed.
    Entry* Add(uint64_t key) {
        auto* e = static_cast<Entry*>(NewItem(list_));
        EXPECT_NE(e, nullptr);
        e->key = key;
        e->released = &released_;
        EXPECT_EQ(Append(list_, e), 1);
        return e;
    }

    std::vector<uint64_t> Keys() {
        std::vector<uint64_t> keys;
        for (auto* e = static_cast<Entry*>(First(list_)); e != nullptr; e = static_cast<Entry*>(Next(list_, e))) {
            keys.push_back(e->key);
        }
        return keys;
    }

    sim::Machine machine_;
    KernelList* list_ = nullptr;
    int released_ = 0;
};

TEST_F(KernelListTest, NewItemsAreZeroedAndAppendedOnce) {
    auto* e = static_cast<Entry*>(NewItem(list_));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, 0u);
    EXPECT_EQ(e->released, nullptr);
    EXPECT_EQ(Keys(), std::vector<uint64_t>{});  // not linked until appended
    EXPECT_EQ(Append(list_, e), 1);
    // A second append of the same item is refused, so it appears once in the keys.
    EXPECT_EQ(Append(list_, e), 0);
    Add(2);
    Add(3);
    // The zeroed item appended first comes first: iteration keeps append order.
    EXPECT_EQ(Keys(), (std::vector<uint64_t>{0, 2, 3}));
}

TEST_F(KernelListTest, RetiredItemLeavesIterationAndIsReleasedOnceOnLastReference) {
    Add(1);
    Entry* b = Add(2);
    Add(3);
    size_t before = LiveItems();

    EXPECT_EQ(Retire(list_, b, CountRelease), 1);
    EXPECT_EQ(Retire(list_, b, CountRelease), 0);  // only one caller owns the list's reference
    EXPECT_EQ(Keys(), (std::vector<uint64_t>{1, 3}));
    // A retired item is skipped by lookup as well, yet not released while the caller still holds
    // the list's reference.
    EXPECT_EQ(FindByKey(list_, 0, 2), nullptr);
    EXPECT_EQ(released_, 0);

    EXPECT_EQ(ReleaseItem(list_, b), 1);
    EXPECT_EQ(released_, 1);
    // The last reference frees the item: one fewer under the item tag.
    EXPECT_EQ(LiveItems(), before - 1);
    EXPECT_EQ(Keys(), (std::vector<uint64_t>{1, 3}));
}

TEST_F(KernelListTest, WalkerReferenceKeepsRetiredItemUntilTheWalkerReleasesIt) {
    Entry* a = Add(1);
    Add(2);
    Add(3);
    size_t before = LiveItems();

    // A walker stands on item 2 with its own reference...
    auto* first = static_cast<Entry*>(FirstRef(list_));
    ASSERT_EQ(first, a);
    auto* held = static_cast<Entry*>(NextRef(list_, first));
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->key, 2u);
    // Dropping the walker's reference on item 1 returns 0 because the list still holds it.
    EXPECT_EQ(ReleaseItem(list_, first), 0);

    // ...while another thread retires it and drops the list's reference.
    EXPECT_EQ(Retire(list_, held, CountRelease), 1);
    // The walker's reference keeps item 2 alive: the release routine has not run and the ledger is
    // unchanged.
    EXPECT_EQ(ReleaseItem(list_, held), 0);
    EXPECT_EQ(released_, 0);
    EXPECT_EQ(LiveItems(), before);
    EXPECT_EQ(Keys(), (std::vector<uint64_t>{1, 3}));

    // The walker can still step on from where it stands.
    auto* next = static_cast<Entry*>(NextRef(list_, held));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->key, 3u);

    // Now the last reference goes, so the release routine runs once and the item is freed.
    EXPECT_EQ(ReleaseItem(list_, held), 1);
    EXPECT_EQ(released_, 1);
    EXPECT_EQ(LiveItems(), before - 1);
    // Item 3 is still in the list, so dropping the step's reference frees nothing.
    EXPECT_EQ(ReleaseItem(list_, next), 0);
    EXPECT_EQ(Keys(), (std::vector<uint64_t>{1, 3}));
}

TEST_F(KernelListTest, ReleasingAnItemThatWasNeverAppendedFreesIt) {
    auto* e = static_cast<Entry*>(NewItem(list_));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Retire(list_, e, CountRelease), 0);  // not linked: nothing to retire
    // Only the reference NewItem gave exists, so this release frees the item; with nothing else
    // added, the ledger falls to zero.
    EXPECT_EQ(ReleaseItem(list_, e), 1);
    EXPECT_EQ(LiveItems(), 0u);
}

TEST_F(KernelListTest, DestroyListOnANonEmptyListFreesNothing) {
    Entry* e = Add(1);
    KernelList* kept = list_;
    size_t heads = kern::inspect::PoolLedger(kTagListHead).outstanding;
    size_t items = LiveItems();

    // With an item linked, destroying is refused and the slot and both ledgers stay as they were.
    EXPECT_EQ(DestroyList(&list_), 0);
    EXPECT_EQ(list_, kept);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagListHead).outstanding, heads);
    EXPECT_EQ(LiveItems(), items);

    // A retired item with a reference still counts: it is still linked.
    void* ref = FirstRef(list_);
    ASSERT_EQ(ref, e);
    EXPECT_EQ(Retire(list_, e, nullptr), 1);
    EXPECT_EQ(ReleaseItem(list_, e), 0);
    // The retired item stays linked while FirstRef's reference stands, so the list is still not
    // empty.
    EXPECT_EQ(DestroyList(&list_), 0);
    // The last reference unlinks and frees the item, leaving the list empty.
    EXPECT_EQ(ReleaseItem(list_, ref), 1);
    // TearDown destroys the now empty list.
}

TEST_F(KernelListTest, FindByKeyReadsOnlyInsideThePayload) {
    struct Case {
        uint32_t offset;
        bool searched;
    };
    // The payload is 16 bytes: a key fits at offsets 0..8 and nowhere past that.
    const Case cases[] = {{0, true}, {4, true}, {8, true}, {9, false}, {16, false}, {0xFFFFFFF9u, false},
                          {0xFFFFFFFFu, false}};
    Entry* e = Add(0x1122334455667788);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        uint64_t key = 0;
        // The expected key comes from the entry's own bytes at that offset, so a searched case
        // must find this entry; the other cases look for 0 and must find nothing.
        if (c.searched) std::memcpy(&key, reinterpret_cast<uint8_t*>(e) + c.offset, sizeof(key));
        void* found = FindByKey(list_, c.offset, key);
        EXPECT_EQ(found, c.searched ? e : nullptr);
    }
}

TEST_F(KernelListTest, FindByKeySkipsRetiredItemsAndTheRefFormHoldsTheItem) {
    Entry* old_one = Add(7);
    Entry* new_one = Add(7);
    // With duplicate keys the oldest appended item is found first.
    EXPECT_EQ(FindByKey(list_, 0, 7), old_one);
    EXPECT_EQ(FindByKey(list_, 0, 8), nullptr);

    EXPECT_EQ(Retire(list_, old_one, CountRelease), 1);
    EXPECT_EQ(ReleaseItem(list_, old_one), 1);
    EXPECT_EQ(FindByKey(list_, 0, 7), new_one);

    // The Ref form takes its own reference, so the later retire and release leave the item
    // readable until this one is dropped.
    void* held = FindByKeyRef(list_, 0, 7);
    ASSERT_EQ(held, new_one);
    EXPECT_EQ(Retire(list_, new_one, CountRelease), 1);
    EXPECT_EQ(ReleaseItem(list_, new_one), 0);
    EXPECT_EQ(released_, 1);
    EXPECT_EQ(static_cast<Entry*>(held)->key, 7u);  // still readable: the reference holds it
    EXPECT_EQ(ReleaseItem(list_, held), 1);
    EXPECT_EQ(released_, 2);
}

TEST_F(KernelListTest, MissingHeadOrPayloadIsRefused) {
    Entry* e = Add(1);
    KernelList* none = nullptr;
    // Each missing list, slot or payload is refused with 0 or none.
    EXPECT_EQ(DestroyList(nullptr), 0);
    EXPECT_EQ(DestroyList(&none), 0);
    EXPECT_EQ(NewItem(nullptr), nullptr);
    EXPECT_EQ(Append(nullptr, e), 0);
    EXPECT_EQ(Append(list_, nullptr), 0);
    EXPECT_EQ(Retire(nullptr, e, CountRelease), 0);
    EXPECT_EQ(Retire(list_, nullptr, CountRelease), 0);
    EXPECT_EQ(ReleaseItem(nullptr, e), 0);
    EXPECT_EQ(ReleaseItem(list_, nullptr), 0);
    EXPECT_EQ(First(nullptr), nullptr);
    EXPECT_EQ(Next(nullptr, e), nullptr);
    EXPECT_EQ(Next(list_, nullptr), nullptr);
    EXPECT_EQ(FirstRef(nullptr), nullptr);
    EXPECT_EQ(NextRef(nullptr, e), nullptr);
    EXPECT_EQ(NextRef(list_, nullptr), nullptr);
    EXPECT_EQ(FindByKey(nullptr, 0, 1), nullptr);
    // None of it touched the item.
    EXPECT_EQ(Keys(), std::vector<uint64_t>{1});
    EXPECT_EQ(released_, 0);
}

}  // namespace
}  // namespace nelvo8
