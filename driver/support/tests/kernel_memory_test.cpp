// Contiguous and DMA memory, mutexes, user blocks locked for the driver, and driver buffers
// shared with a process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/support/kernel_memory.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"
#include "sim/phys_memory.h"
#include "sim/process.h"

namespace nelvo8 {
namespace {

// Pool tag for the 6000-byte buffer that SharedViewTest allocates and frees itself. It is kept
// apart from kTagGeneral, so the ledger check on kTagGeneral sees only what sharing allocates.
constexpr kern::PoolTag kTestBuffer = kern::MakeTag("Test");

// Violations are recorded rather than acted on. UserBlockTest's destructor reads them from
// machine_.violations() after ending both processes.
sim::MachineOptions Recording() {
    sim::MachineOptions o;
    o.violations = sim::ViolationPolicy::Record;
    return o;
}

// Compares each of the n bytes with value and stops at the first mismatch. For n == 0 it returns
// true.
bool AllBytes(const void* p, size_t n, uint8_t value) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != value) return false;
    }
    return true;
}

TEST(KernelMemory, ContiguousMemoryIsZeroedAndBelow4G) {
    sim::Machine machine;
    ASSERT_NE(machine.memory().fill_byte(), 0);  // fresh blocks are not zero by themselves
    // Three whole pages plus 10 bytes. The block ends partway into a fourth page, so the zero
    // check also covers a partial page.
    constexpr size_t kBytes = 3 * kern::kPageSize + 10;
    void* p = AllocateContiguous(kBytes);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllBytes(p, kBytes, 0));
    EXPECT_NE(kern::GetPhysicalAddress(p), 0u);
    // Checks the last byte, not just the start, so the whole block is reachable with a 32-bit
    // physical address.
    EXPECT_LE(kern::GetPhysicalAddress(p) + kBytes - 1, 0xFFFFFFFFu);
    // FreeContiguous takes the pointer's address and must null it. An empty Blocks() list
    // afterwards shows that no simulated physical memory is still held.
    FreeContiguous(&p);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(machine.memory().Blocks().empty());

    // The knob forces the next contiguous allocation to fail. A zero-byte request is refused as
    // well.
    kern::inspect::Knobs().fail_contiguous = 1;
    EXPECT_EQ(AllocateContiguous(kBytes), nullptr);
    EXPECT_EQ(AllocateContiguous(0), nullptr);
}

TEST(KernelMemory, NewMutexIsReadyToUseAndTagged) {
    sim::Machine machine;
    kern::Mutex* m = NewMutex();
    ASSERT_NE(m, nullptr);
    // The outstanding count rises by one per live allocation under the tag, so one mutex is
    // exactly one pool block.
    EXPECT_EQ(kern::inspect::PoolLedger(kTagMutex).outstanding, 1u);
    // A wait with a null timeout succeeds at once on a mutex nobody initialized by hand. This
    // shows NewMutex hands it out ready and unowned.
    EXPECT_EQ(kern::WaitForSingleObject(m, nullptr), kern::STATUS_SUCCESS);
    EXPECT_TRUE(kern::MutexOwnedByCaller(m));
    kern::ReleaseMutex(m);
    EXPECT_FALSE(kern::MutexOwnedByCaller(m));
    FreeMutex(&m);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagMutex).outstanding, 0u);

    // Makes the next allocation under kTagMutex fail. NewMutex must then return null.
    kern::inspect::FailPoolAllocations(kTagMutex, 1);
    EXPECT_EQ(NewMutex(), nullptr);
}

TEST(KernelMemory, DmaBufferComesZeroedFromABusMasterAdapter) {
    sim::Machine machine;
    kern::DeviceObject pdo;
    // 1 << 20 is 1,048,576 bytes, which is 256 pages at the 4096-byte page size the user-block
    // offsets below rely on.
    constexpr size_t kRing = size_t{1} << 20;
    kern::DmaAdapter* adapter = nullptr;
    kern::PhysicalAddress logical = 0;
    void* ring = nullptr;
    // GetDmaBuffer fills three out-parameters: the adapter, the address the device uses, and the
    // driver's own pointer to the ring.
    ASSERT_EQ(GetDmaBuffer(&pdo, kRing, &adapter, &logical, &ring), kern::STATUS_SUCCESS);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(kern::GetPhysicalAddress(ring), logical);
    // As with contiguous memory, the last byte of the ring must lie within 32 bits, not only its
    // start.
    EXPECT_LE(logical + kRing - 1, 0xFFFFFFFFu);
    EXPECT_TRUE(AllBytes(ring, kRing, 0));
    // The card reaches the whole ring at its logical address.
    uint32_t word = 0x12345678;
    // logical + kRing - 4 is offset 0xFFFFC, the final word of the ring. A device write there
    // succeeds only if the ring is reachable to its end.
    EXPECT_TRUE(machine.memory().DeviceWrite(logical + kRing - 4, &word, 4));
    // The inspector sees exactly one adapter, tied to this PDO, limited to 32-bit addresses, and
    // holding the one common buffer just obtained.
    auto adapters = kern::inspect::LiveDmaAdapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].pdo, &pdo);
    EXPECT_LE(adapters[0].highest, 0xFFFFFFFFu);
    EXPECT_EQ(adapters[0].common_buffers, 1u);

    FreeDmaBuffer(&adapter, kRing, &logical, &ring);
    EXPECT_EQ(adapter, nullptr);
    EXPECT_EQ(ring, nullptr);
    EXPECT_TRUE(kern::inspect::LiveDmaAdapters().empty());
    EXPECT_TRUE(machine.memory().Blocks().empty());
}

TEST(KernelMemory, DmaBufferFailuresKeepNoAdapter) {
    struct Case {
        const char* name;
        void (*knob)(kern::inspect::MemoryKnobs&);
        kern::NtStatus expected;
    };
    const Case cases[] = {
        {"no adapter", [](kern::inspect::MemoryKnobs& k) { k.no_dma_adapter = true; }, kern::STATUS_NO_MEMORY},
        {"adapter without common buffers",
         [](kern::inspect::MemoryKnobs& k) { k.adapter_lacks_common_buffer = true; },
         kern::STATUS_DEVICE_CONFIGURATION_ERROR},
        {"no buffer", [](kern::inspect::MemoryKnobs& k) { k.fail_common_buffers = 1; }, kern::STATUS_NO_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Machine machine;
        kern::DeviceObject pdo;
        c.knob(kern::inspect::Knobs());
        // Each out-parameter is preset to a non-null value. The checks below then prove that every
        // failure path clears all three rather than leaving them untouched.
        kern::DmaAdapter* adapter = reinterpret_cast<kern::DmaAdapter*>(1);
        kern::PhysicalAddress logical = 1;
        void* ring = &logical;
        EXPECT_EQ(GetDmaBuffer(&pdo, 1 << 20, &adapter, &logical, &ring), c.expected);
        EXPECT_EQ(adapter, nullptr);
        EXPECT_EQ(logical, 0u);
        EXPECT_EQ(ring, nullptr);
        // Holds even in the "no buffer" case, where an adapter was obtained before the buffer
        // failed; it must have been put back.
        EXPECT_TRUE(kern::inspect::LiveDmaAdapters().empty());
        EXPECT_TRUE(machine.memory().Blocks().empty());
    }
    sim::Machine machine;
    kern::DeviceObject pdo;
    kern::DmaAdapter* adapter = nullptr;
    kern::PhysicalAddress logical = 0;
    void* ring = nullptr;
    // A null PDO, a zero length and a null adapter out-pointer are each rejected with
    // STATUS_INVALID_PARAMETER before any adapter is acquired.
    EXPECT_EQ(GetDmaBuffer(nullptr, 4096, &adapter, &logical, &ring), kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetDmaBuffer(&pdo, 0, &adapter, &logical, &ring), kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetDmaBuffer(&pdo, 4096, nullptr, &logical, &ring), kern::STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(kern::inspect::LiveDmaAdapters().empty());
}

// ---- User blocks ----

class UserBlockTest : public ::testing::Test {
protected:
    // The order matters. Locked MDLs are checked first, then both processes are ended, and any
    // violation recorded at their end is reported. gtest evaluates the streamed front() only when
    // the expectation fails, so an empty list is never read.
    ~UserBlockTest() override {
        EXPECT_TRUE(kern::inspect::LiveMdls().empty());
        // A process that ends with pages still locked for the driver is a violation.
        table_.End(host_);
        table_.End(other_);
        EXPECT_TRUE(machine_.violations().empty()) << machine_.violations().front();
    }

    // Members are built in declaration order. The machine must exist before the process table
    // taken from it, and the table before the two processes it creates.
    sim::Machine machine_{Recording()};
    sim::ProcessTable& table_ = sim::ProcessTable::For(machine_);
    sim::Process& host_ = table_.Create("host.exe");
    sim::Process& other_ = table_.Create("other.exe");
};

TEST_F(UserBlockTest, ABlockAcrossThreePagesIsLockedAndMappedWhole) {
    auto* region = static_cast<uint8_t*>(host_.Allocate(3 * kern::kPageSize, sim::Protection::ReadWrite));
    // 4100 bytes reach a third page once they start past offset 4092 of the first.
    uint8_t* block = region + 4094;
    // 4092 + 4100 = 8192 ends exactly at the end of the second page. Starting at 4094 gives 8194,
    // two bytes into a third page.
    ASSERT_EQ(kern::PagesSpanned(reinterpret_cast<uintptr_t>(region + 4092), kUserBlockBytes), 2u);
    ASSERT_EQ(kern::PagesSpanned(reinterpret_cast<uintptr_t>(block), kUserBlockBytes), 3u);

    kern::Mdl* mdl = nullptr;
    void* system = nullptr;
    {
        // The host is the current process only for the lock call. The system mapping is then used
        // below with no process current.
        sim::ProcessScope as_host(host_);
        system = LockUserBlock(block, &mdl);
    }
    ASSERT_NE(system, nullptr);
    ASSERT_NE(mdl, nullptr);
    // Exactly one MDL is live: it covers the block's user address and kUserBlockBytes, it is
    // locked and mapped into system space, and it belongs to the host.
    auto mdls = kern::inspect::LiveMdls();
    ASSERT_EQ(mdls.size(), 1u);
    EXPECT_EQ(mdls[0].address, block);
    EXPECT_EQ(mdls[0].bytes, kUserBlockBytes);
    EXPECT_TRUE(mdls[0].locked);
    EXPECT_TRUE(mdls[0].system_mapped);
    EXPECT_EQ(mdls[0].owner_process, host_.id());

    // The driver updates the block from any context; the last word lies in the third page.
    uint32_t last = 0xCAFE;
    // Writes the last word through the system mapping and reads it back through the user address.
    // This shows that both names refer to the same pages, including the third.
    std::memcpy(static_cast<uint8_t*>(system) + kUserBlockBytes - 4, &last, 4);
    last = 0;
    std::memcpy(&last, block + kUserBlockBytes - 4, 4);
    EXPECT_EQ(last, 0xCAFEu);

    // UnlockUserBlock nulls the MDL pointer. The fixture's destructor then checks that no MDL
    // remains.
    UnlockUserBlock(&mdl);
    EXPECT_EQ(mdl, nullptr);
}

TEST_F(UserBlockTest, BlocksThatCannotBeLockedLeaveNothingBehind) {
    auto* two_pages = static_cast<uint8_t*>(host_.Allocate(2 * kern::kPageSize, sim::Protection::ReadWrite));
    auto* read_only = static_cast<uint8_t*>(host_.Allocate(2 * kern::kPageSize, sim::Protection::ReadOnly));
    auto* theirs = static_cast<uint8_t*>(other_.Allocate(2 * kern::kPageSize, sim::Protection::ReadWrite));
    struct Case {
        const char* name;
        void* address;
        sim::Process* as;
        kern::Irql level;
    };
    const Case cases[] = {
        // Two pages hold it up to offset 4092; from 4094 its last two bytes are in a third page
        // the process does not have.
        {"tail past the process's pages", two_pages + 4094, &host_, kern::PASSIVE_LEVEL},
        {"read-only pages", read_only, &host_, kern::PASSIVE_LEVEL},
        {"another process's pages", theirs, &host_, kern::PASSIVE_LEVEL},
        {"no process", two_pages, nullptr, kern::PASSIVE_LEVEL},
        {"dispatch level", two_pages, &host_, kern::DISPATCH_LEVEL},
        {"no address", nullptr, &host_, kern::PASSIVE_LEVEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Enter returns the process that was current before and may switch to null. Leave restores
        // it after each case, so cases do not leak context into each other.
        sim::Process* previous = table_.Enter(c.as);
        kern::Irql old = kern::RaiseIrql(c.level);
        // Preset to a non-null value, so the null check proves that each failure clears the
        // out-parameter.
        kern::Mdl* mdl = reinterpret_cast<kern::Mdl*>(1);
        EXPECT_EQ(LockUserBlock(c.address, &mdl), nullptr);
        EXPECT_EQ(mdl, nullptr);
        kern::LowerIrql(old);
        table_.Leave(previous);
        EXPECT_TRUE(kern::inspect::LiveMdls().empty());
    }

    sim::ProcessScope as_host(host_);
    kern::inspect::Knobs().fail_mdls = 1;
    kern::Mdl* mdl = nullptr;
    EXPECT_EQ(LockUserBlock(two_pages, &mdl), nullptr);
    // A null MDL out-pointer is refused.
    EXPECT_EQ(LockUserBlock(two_pages, nullptr), nullptr);
    // The whole block at the start of two pages is fine.
    EXPECT_NE(LockUserBlock(two_pages, &mdl), nullptr);
    UnlockUserBlock(&mdl);
}

// ---- Sharing driver buffers ----

class SharedViewTest : public UserBlockTest {
protected:
    // Runs after the base constructor has built the machine and processes. It takes a zeroed
    // 6000-byte non-paged buffer under the test's own tag.
    SharedViewTest() { buffer_ = static_cast<uint8_t*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, 6000, kTestBuffer)); }
    // Runs before the base destructor. Sharing must have released every kTagGeneral block before
    // the buffer is freed and the processes are ended.
    ~SharedViewTest() override {
        EXPECT_TRUE(kern::inspect::NothingOutstanding({kTagGeneral}));
        kern::FreePool(buffer_, kTestBuffer);
    }

    // Makes p current, which may be null, shares the whole 6000-byte buffer with the requested
    // protection, then restores the previous process.
    SharedView* ShareAs(sim::Process* p, uint32_t protection) {
        sim::Process* previous = table_.Enter(p);
        SharedView* view = ShareWithProcess(buffer_, 6000, protection);
        table_.Leave(previous);
        return view;
    }
    // Unshares with p as the current process and expects the view pointer to be nulled, whichever
    // process that is.
    void UnshareAs(sim::Process* p, SharedView** view) {
        sim::Process* previous = table_.Enter(p);
        UnshareFromProcess(view);
        table_.Leave(previous);
        EXPECT_EQ(*view, nullptr);
    }

    uint8_t* buffer_ = nullptr;
};

TEST_F(SharedViewTest, TheOwnerSeesExactlyTheBufferUntilItUnshares) {
    SharedView* view = ShareAs(&host_, kern::PAGE_READONLY);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->process, kern::inspect::KernelProcess(&host_));
    auto* user = static_cast<uint8_t*>(view->user_address);
    // A byte written through the driver's buffer appears at the same offset in the user view, so
    // both address the same pages.
    buffer_[5999] = 0x42;
    EXPECT_EQ(user[5999], 0x42);
    EXPECT_TRUE(host_.CanAccess(user, 6000, sim::Protection::ReadOnly));
    EXPECT_FALSE(host_.CanAccess(user, 6000, sim::Protection::ReadWrite));
    EXPECT_FALSE(other_.CanAccess(user, 1, sim::Protection::ReadOnly));
    auto views = kern::inspect::LiveUserMappings();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].process, host_.id());
    // The mapping length is rounded to whole pages. For example, if buffer_ starts 100 bytes into
    // a page, 100 + 6000 = 6100 spans two pages, giving 8192.
    EXPECT_EQ(views[0].length, kern::PagesSpanned(reinterpret_cast<uintptr_t>(buffer_), 6000) * size_t{kern::kPageSize});

    UnshareAs(&host_, &view);
    EXPECT_TRUE(kern::inspect::LiveUserMappings().empty());
    EXPECT_FALSE(host_.CanAccess(user, 1, sim::Protection::ReadOnly));
}

TEST_F(SharedViewTest, AnotherProcessDropsTheRecordAndTheViewEndsWithItsProcess) {
    SharedView* view = ShareAs(&host_, kern::PAGE_READWRITE);
    ASSERT_NE(view, nullptr);
    auto* user = static_cast<uint8_t*>(view->user_address);
    // Unsharing from a process that does not own the view still frees the record and nulls the
    // pointer. The host's mapping stays in place.
    UnshareAs(&other_, &view);
    // The record is gone (checked by the fixture); the host keeps its view until it ends.
    EXPECT_TRUE(host_.CanAccess(user, 6000, sim::Protection::ReadWrite));
    ASSERT_EQ(kern::inspect::LiveUserMappings().size(), 1u);
    // Ending the host is what removes its mapping.
    table_.End(host_);
    EXPECT_TRUE(kern::inspect::LiveUserMappings().empty());
}

TEST_F(SharedViewTest, SharingFailsCleanly) {
    EXPECT_EQ(ShareAs(nullptr, kern::PAGE_READONLY), nullptr);  // no process to map into
    EXPECT_EQ(ShareAs(&host_, 0x40), nullptr);                  // not a protection we hand out
    // Each knob forces one step of sharing to fail in turn: the user mapping, the MDL, then the
    // kTagGeneral pool allocation. After all of them, no mapping or MDL is left.
    kern::inspect::Knobs().fail_user_mappings = 1;
    EXPECT_EQ(ShareAs(&host_, kern::PAGE_READONLY), nullptr);
    kern::inspect::Knobs().fail_mdls = 1;
    EXPECT_EQ(ShareAs(&host_, kern::PAGE_READONLY), nullptr);
    kern::inspect::FailPoolAllocations(kTagGeneral, 1);
    EXPECT_EQ(ShareAs(&host_, kern::PAGE_READONLY), nullptr);
    EXPECT_TRUE(kern::inspect::LiveUserMappings().empty());
    EXPECT_TRUE(kern::inspect::LiveMdls().empty());
}

}  // namespace
}  // namespace nelvo8
