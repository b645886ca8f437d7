// The tagged kernel pool: its ledger, the faults it reports and the failures a test injects.
#include "platform/kernel/inspect/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "sim/machine.h"

namespace kern {
namespace {

// The reports checked below quote these tags as 'PCI ' and 'UNI1', so their trailing spaces and
// exact four characters matter to the string searches.
constexpr PoolTag kCard = MakeTag("PCI ");
constexpr PoolTag kCore = MakeTag("UNI1");
constexpr PoolTag kList = MakeTag("LST ");

// With violations recorded, a bad call does not stop the test, and the test can read each message
// back from the machine afterwards.
sim::MachineOptions Recording() {
    sim::MachineOptions o;
    o.violations = sim::ViolationPolicy::Record;
    return o;
}

TEST(KernelPool, LedgerShowsWhatATeardownLeftBehind) {
    sim::Machine m;
    void* card = AllocatePoolZero(PoolType::NonPaged, 500, kCard);
    void* core1 = AllocatePool(PoolType::NonPaged, 100, kCore);
    void* core2 = AllocatePool(PoolType::Paged, 28, kCore);
    ASSERT_NE(card, nullptr);
    ASSERT_NE(core1, nullptr);
    ASSERT_NE(core2, nullptr);
    // Every pool block is expected to be 16-byte aligned, whatever its size or pool type.
    for (void* p : {card, core1, core2}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // The zeroing allocation must clear the whole 500 bytes, so the check reads the last byte,
    // index 499.
    EXPECT_EQ(static_cast<uint8_t*>(card)[499], 0);

    FreePool(core1, kCore);
    // Worked numbers: kCore got 100 and 28 bytes, so the peak was 2 blocks and 128 bytes across
    // both pool types; freeing the 100-byte block leaves 1 block of 28 bytes, with 2 allocations
    // and 1 free counted.
    inspect::TagLedger core = inspect::PoolLedger(kCore);
    EXPECT_EQ(core.outstanding, 1u);
    EXPECT_EQ(core.outstanding_bytes, 28u);
    EXPECT_EQ(core.peak, 2u);
    EXPECT_EQ(core.peak_bytes, 128u);
    EXPECT_EQ(core.allocations, 2u);
    EXPECT_EQ(core.frees, 1u);

    std::string report;
    // The report must name each tag still holding memory, with its bytes, its pool type and the
    // text "in main"; kList has nothing outstanding and must not stop the check.
    EXPECT_FALSE(inspect::NothingOutstanding({kCard, kCore, kList}, &report));
    EXPECT_NE(report.find("'PCI ': 500 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("'UNI1': 28 bytes (paged"), std::string::npos) << report;
    EXPECT_NE(report.find("in main"), std::string::npos) << report;
    auto live = inspect::LivePoolAllocations(kCore);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, core2);

    FreePool(card, kCard);
    FreePool(core2);  // the untagged free finds the tag itself
    // The report string still holds the earlier text here, so an empty result shows that a clean
    // check overwrites it.
    EXPECT_TRUE(inspect::NothingOutstanding({kCard, kCore, kList}, &report));
    EXPECT_EQ(report, "");
}

TEST(KernelPool, EachMachineStartsWithAnEmptyLedger) {
    {
        sim::Machine m;
        // Both the leak and the endless kCore failure belong to this inner machine, which is gone
        // before the next one starts.
        ASSERT_NE(AllocatePool(PoolType::NonPaged, 64, kCard), nullptr);  // leaked on purpose
        inspect::FailPoolAllocations(kCore, inspect::kFailForever);
    }
    sim::Machine m;
    EXPECT_TRUE(inspect::NothingOutstanding({kCard}));
    EXPECT_EQ(inspect::PoolLedger(kCard).allocations, 0u);
    // A kCore allocation succeeds, so the injected failure did not outlive its machine either.
    void* p = AllocatePool(PoolType::NonPaged, 8, kCore);
    EXPECT_NE(p, nullptr);
    FreePool(p, kCore);
}

TEST(KernelPool, BadFreesAreViolationsAndChangeNothing) {
    sim::Machine m(Recording());
    auto* p = static_cast<uint8_t*>(AllocatePool(PoolType::NonPaged, 64, kCard));
    // Allocated and freed at once, so that the table below has a pointer to free a second time.
    void* gone = AllocatePool(PoolType::NonPaged, 64, kCard);
    FreePool(gone, kCard);
    int on_stack = 0;

    struct Case {
        const char* name;
        void* p;
        bool tagged;
        PoolTag tag;
        const char* expected;
    };
    const Case cases[] = {
        {"wrong tag", p, true, kCore, "with tag 'UNI1' of an allocation tagged 'PCI '"},
        {"double free", gone, true, kCard, "double free"},
        {"unknown pointer", &on_stack, false, 0, "not a live pool allocation"},
        {"pointer inside an allocation", p + 16, true, kCard, "inside an allocation (tag 'PCI ')"},
        {"null", nullptr, false, 0, "null pointer"},
    };
    for (const auto& c : cases) {
        // Cleared before each case, so that exactly one violation per bad free can be asserted.
        m.ClearViolations();
        if (c.tagged) {
            FreePool(c.p, c.tag);
        } else {
            FreePool(c.p);
        }
        ASSERT_EQ(m.violations().size(), 1u) << c.name;
        EXPECT_NE(m.violations()[0].find(c.expected), std::string::npos)
            << c.name << ": " << m.violations()[0];
        // Only p is live, since gone was freed properly; every refused free must leave that count
        // at 1.
        EXPECT_EQ(inspect::PoolLedger(kCard).outstanding, 1u) << c.name;
    }
    // Writing the last byte shows that p survived the wrong-tag free and the free of an interior
    // pointer.
    p[63] = 1;  // still ours
    m.ClearViolations();
    FreePool(p, kCard);
    EXPECT_TRUE(m.violations().empty());
}

TEST(KernelPool, PagedPoolIsRefusedAtDispatchLevel) {
    sim::Machine m(Recording());
    void* paged = AllocatePool(PoolType::Paged, 32, kCore);
    ASSERT_NE(paged, nullptr);

    Irql old = RaiseToDispatch();
    // A paged allocation at dispatch level returns null and records one violation.
    EXPECT_EQ(AllocatePool(PoolType::Paged, 32, kCore), nullptr);
    EXPECT_EQ(m.violations().size(), 1u);
    // Freeing the paged block at dispatch level is the second violation, and the block is kept, as
    // the ledger check after lowering shows.
    FreePool(paged, kCore);
    EXPECT_EQ(m.violations().size(), 2u);
    // Non-paged pool works at dispatch level and adds no violation.
    void* nonpaged = AllocatePool(PoolType::NonPaged, 32, kCore);
    EXPECT_NE(nonpaged, nullptr);
    FreePool(nonpaged, kCore);
    LowerIrql(old);

    EXPECT_EQ(m.violations().size(), 2u);
    EXPECT_EQ(inspect::PoolLedger(kCore).outstanding, 1u);  // the refused free kept it
    FreePool(paged, kCore);
    EXPECT_EQ(inspect::PoolLedger(kCore).outstanding, 0u);
}

TEST(KernelPool, InjectedFailuresHitTheChosenAllocations) {
    sim::Machine m;
    // Returns one character per try, 'o' for success and 'x' for failure, and frees every success
    // so that kCard's outstanding count stays at 0.
    auto run = [](PoolTag tag, int n) {
        std::string pattern;
        for (int i = 0; i < n; ++i) {
            void* p = AllocatePool(PoolType::NonPaged, 16, tag);
            pattern += p != nullptr ? 'o' : 'x';
            if (p != nullptr) FreePool(p, tag);
        }
        return pattern;
    };

    // Traced by the pattern below: the first kCard allocation passes, the next two fail, and later
    // ones pass again.
    inspect::FailPoolAllocations(kCard, 2, 1);
    EXPECT_EQ(run(kCore, 3), "ooo");  // other tags are untouched
    EXPECT_EQ(run(kCard, 5), "oxxoo");
    EXPECT_EQ(inspect::PoolLedger(kCard).failures, 2u);
    EXPECT_EQ(inspect::PoolLedger(kCard).outstanding, 0u);

    // Every kCard allocation fails until the failures are cleared.
    inspect::FailPoolAllocations(kCard, inspect::kFailForever);
    EXPECT_EQ(run(kCard, 4), "xxxx");
    inspect::ClearPoolFailures();
    EXPECT_EQ(run(kCard, 2), "oo");

    // Any tag: the third allocation of the bring-up fails, whichever tag it has.
    inspect::FailAnyPoolAllocations(1, 2);
    // Four allocations in a row, one each; only the third, kCard's, fails.
    std::string mixed = run(kCore, 1);
    mixed += run(kList, 1);
    mixed += run(kCard, 1);
    mixed += run(kCore, 1);
    EXPECT_EQ(mixed, "ooxo");
    // Failures add up across clearing: 2 from "oxxoo", 4 from "xxxx" and 1 from the mixed run make
    // 7.
    EXPECT_EQ(inspect::PoolLedger(kCard).failures, 7u);
    // kList made the second allocation of the mixed run, which was let through.
    EXPECT_EQ(inspect::PoolLedger(kList).failures, 0u);
}

}  // namespace
}  // namespace kern
