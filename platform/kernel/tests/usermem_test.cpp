// Memory descriptors: locking a process's buffer for the kernel, and mapping kernel memory
// into a process for as long as the process lives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace kern {
namespace {

constexpr PoolTag kTag = MakeTag("UNI ");

// Options that record violations instead of failing at once, so a test can count and read them.
sim::MachineOptions Recording() {
    sim::MachineOptions o;
    o.violations = sim::ViolationPolicy::Record;
    return o;
}

TEST(KernelUserMemory, ProbeAndLockRefusesMemoryTheProcessDoesNotOwn) {
    sim::Machine m(Recording());
    sim::ProcessTable& table = sim::ProcessTable::For(m);
    sim::Process& host = table.Create("host.exe");
    sim::Process& stranger = table.Create("other.exe");
    auto* rw = static_cast<uint8_t*>(host.Allocate(8192, sim::Protection::ReadWrite));
    auto* ro = static_cast<uint8_t*>(host.Allocate(4096, sim::Protection::ReadOnly));
    auto* theirs = static_cast<uint8_t*>(stranger.Allocate(4096, sim::Protection::ReadWrite));
    void* kernel = AllocatePool(PoolType::NonPaged, 4100, kTag);

    struct Case {
        const char* name;
        void* address;
        uint32_t bytes;
        LockOperation op;
        bool as_host;
        NtStatus expected;
    };
    // 4100 bytes from an address near the end of a page touch two pages, as the driver's
    // locked user blocks do.
    const Case cases[] = {
        {"own read-write buffer over two pages", rw + 4000, 4100, LockOperation::Modify, true,
         STATUS_SUCCESS},
        {"own read-only buffer, read", ro, 100, LockOperation::Read, true, STATUS_SUCCESS},
        {"own read-only buffer, written", ro, 100, LockOperation::Write, true, STATUS_ACCESS_DENIED},
        {"runs past the end of the buffer", rw + 8000, 4100, LockOperation::Read, true, STATUS_ACCESS_DENIED},
        {"kernel memory", kernel, 4100, LockOperation::Read, true, STATUS_ACCESS_DENIED},
        {"another process's buffer", theirs, 16, LockOperation::Read, true, STATUS_ACCESS_DENIED},
        {"no process at all", rw, 16, LockOperation::Read, false, STATUS_ACCESS_DENIED},
    };
    // Enter makes host, or no process for the last case, the current process and returns the one
    // before, which Leave restores after each case. Traced cases: rw + 4000 plus 4100 ends at
    // 8100, inside 8192; rw + 8000 plus 4100 ends at 12100, past it.
    for (const auto& c : cases) {
        sim::Process* previous = table.Enter(c.as_host ? &host : nullptr);
        Mdl* mdl = AllocateMdl(c.address, c.bytes);
        ASSERT_NE(mdl, nullptr) << c.name;
        EXPECT_EQ(ProbeAndLockPages(mdl, AccessMode::User, c.op), c.expected) << c.name;
        EXPECT_EQ(mdl->Locked, c.expected == STATUS_SUCCESS) << c.name;
        if (mdl->Locked) {
            EXPECT_EQ(mdl->Owner, CurrentProcess()) << c.name;
            // For a locked user buffer, the test expects the kernel mapping to be the buffer's own
            // address.
            auto* system = static_cast<uint8_t*>(MapLockedPages(mdl, AccessMode::Kernel, CacheType::Cached,
                                                                PagePriority::Normal, PAGE_READWRITE));
            ASSERT_EQ(system, static_cast<uint8_t*>(c.address)) << c.name;
            // Each descriptor is freed before the next case, so the one live descriptor is at
            // index 0.
            EXPECT_EQ(inspect::LiveMdls().at(0).owner_process, host.id()) << c.name;
            // Unlocking before FreeMdl is required, since freeing a locked descriptor is a
            // violation.
            UnlockPages(mdl);
        }
        FreeMdl(mdl);
        table.Leave(previous);
    }
    EXPECT_TRUE(m.violations().empty()) << m.violations().front();
    EXPECT_TRUE(inspect::LiveMdls().empty());
    FreePool(kernel, kTag);
}

TEST(KernelUserMemory, BrokenDescriptorRulesAreViolations) {
    sim::Machine m(Recording());
    sim::ProcessTable& table = sim::ProcessTable::For(m);
    sim::Process& host = table.Create("host.exe");
    sim::ProcessScope as_host(host);
    void* user = host.Allocate(4096, sim::Protection::ReadWrite);
    void* paged = AllocatePool(PoolType::Paged, 64, kTag);

    Mdl* locked = AllocateMdl(user, 64);
    ASSERT_EQ(ProbeAndLockPages(locked, AccessMode::User, LockOperation::Write), STATUS_SUCCESS);
    Mdl* loose = AllocateMdl(user, 64);
    Mdl* pool = AllocateMdl(paged, 64);

    struct Case {
        const char* name;
        std::function<void()> run;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"lock twice", [&] { ProbeAndLockPages(locked, AccessMode::User, LockOperation::Read); }, "already"},
        {"free while locked", [&] { FreeMdl(locked); }, "still locked"},
        {"unlock what is not locked", [&] { UnlockPages(loose); }, "not locked"},
        {"map what is not locked",
         [&] {
             MapLockedPages(loose, AccessMode::Kernel, CacheType::Cached, PagePriority::Normal,
                            PAGE_READWRITE);
         },
         "neither locked nor non-paged"},
        {"paged pool as non-paged", [&] { BuildMdlForNonPagedPool(pool); }, "of paged pool"},
        {"user memory as non-paged", [&] { BuildMdlForNonPagedPool(loose); }, "memory of process"},
        {"user probe at dispatch level",
         [&] {
             Irql old = RaiseToDispatch();
             ProbeAndLockPages(loose, AccessMode::User, LockOperation::Read);
             LowerIrql(old);
         },
         "ProbeAndLockPages at level 2"},
        {"a descriptor nobody allocated",
         [&] {
             Mdl fake;
             FreeMdl(&fake);
         },
         "AllocateMdl did not give"},
        {"a descriptor freed before",
         [&] {
             Mdl* gone = AllocateMdl(user, 8);
             FreeMdl(gone);
             FreeMdl(gone);
         },
         "(or that was freed)"},
    };
    // Violations are cleared before each case, so each run must record exactly one, containing its
    // expected text.
    for (const auto& c : cases) {
        m.ClearViolations();
        c.run();
        ASSERT_EQ(m.violations().size(), 1u) << c.name;
        EXPECT_NE(m.violations()[0].find(c.expected), std::string::npos)
            << c.name << ": " << m.violations()[0];
    }
    // The broken calls changed nothing: locked is still locked after the refused free, loose was
    // not made non-paged, and only the three real descriptors are live.
    EXPECT_TRUE(locked->Locked);
    EXPECT_FALSE(loose->Locked);
    EXPECT_FALSE(loose->NonPagedPool);
    EXPECT_EQ(inspect::LiveMdls().size(), 3u);

    // Clearing here leaves only teardown and the forced allocation failure for the final check.
    m.ClearViolations();
    UnlockPages(locked);
    for (Mdl* mdl : {locked, loose, pool}) FreeMdl(mdl);
    FreePool(paged, kTag);
    // The next AllocateMdl fails and returns null, and a failed allocation is not a violation.
    inspect::Knobs().fail_mdls = 1;
    EXPECT_EQ(AllocateMdl(user, 8), nullptr);
    EXPECT_TRUE(m.violations().empty());
}

// The driver's way of sharing a buffer with the process that asked for it.
struct Shared {
    Mdl* mdl = nullptr;
    uint8_t* user = nullptr;
};

// Describes non-paged memory and maps it into the current process with the given protection. No
// lock is needed because the memory is non-paged. With no current process, user is null.
Shared Share(void* buffer, uint32_t bytes, uint32_t protection) {
    Shared s;
    s.mdl = AllocateMdl(buffer, bytes);
    BuildMdlForNonPagedPool(s.mdl);
    s.user = static_cast<uint8_t*>(
        MapLockedPages(s.mdl, AccessMode::User, CacheType::Cached, PagePriority::Normal, protection));
    return s;
}

TEST(KernelUserMemory, AViewOfKernelMemoryEndsWithItsProcess) {
    sim::Machine m(Recording());
    sim::ProcessTable& table = sim::ProcessTable::For(m);
    sim::Process& host = table.Create("host.exe");
    auto* buffer = static_cast<uint8_t*>(AllocatePoolZero(PoolType::NonPaged, 6000, kTag));

    Shared nowhere = Share(buffer, 6000, PAGE_READWRITE);
    EXPECT_EQ(nowhere.user, nullptr) << "no process to map into";
    FreeMdl(nowhere.mdl);

    Shared s;
    {
        sim::ProcessScope as_host(host);
        s = Share(buffer, 6000, PAGE_READONLY);
        ASSERT_NE(s.user, nullptr);
    }
    // The process sees the kernel's bytes, read-only, over exactly the buffer's pages.
    buffer[5999] = 0x42;
    EXPECT_EQ(s.user[5999], 0x42);
    EXPECT_TRUE(host.CanAccess(s.user, 6000, sim::Protection::ReadOnly));
    EXPECT_FALSE(host.CanAccess(s.user, 6000, sim::Protection::ReadWrite));
    auto views = inspect::LiveUserMappings();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].process, host.id());
    // If buffer starts on a page boundary, 6000 bytes span two pages, so the view covers two whole
    // pages.
    EXPECT_EQ(views[0].length, PagesSpanned(reinterpret_cast<uintptr_t>(buffer), 6000) * size_t{kPageSize});
    EXPECT_EQ(views[0].protection, PAGE_READONLY);
    EXPECT_EQ(views[0].mdl, s.mdl);

    // The driver lets go of its record from another context; the view stays the process's
    // until the process ends.
    FreeMdl(s.mdl);
    // The view outlives the freed descriptor, with its mdl field now null.
    EXPECT_EQ(inspect::LiveUserMappings().size(), 1u);
    EXPECT_EQ(inspect::LiveUserMappings()[0].mdl, nullptr);
    // Ending the process removes the view, and the address is no longer readable in it.
    table.End(host);
    EXPECT_TRUE(inspect::LiveUserMappings().empty());
    EXPECT_FALSE(host.CanAccess(s.user, 1, sim::Protection::ReadOnly));
    EXPECT_TRUE(m.violations().empty());
    FreePool(buffer, kTag);
}

TEST(KernelUserMemory, AViewIsUnmappedOnlyInItsOwnProcess) {
    sim::Machine m(Recording());
    sim::ProcessTable& table = sim::ProcessTable::For(m);
    sim::Process& host = table.Create("host.exe");
    sim::Process& other = table.Create("other.exe");
    void* buffer = AllocatePool(PoolType::NonPaged, 256, kTag);
    Shared s;
    {
        sim::ProcessScope as_host(host);
        s = Share(buffer, 256, PAGE_READWRITE);
        ASSERT_NE(s.user, nullptr);
    }
    UnlockPages(s.mdl);  // a non-paged descriptor was never locked
    {
        sim::ProcessScope as_other(other);
        // Unmapping in the wrong process is a violation that names both processes.
        UnmapLockedPages(s.user, s.mdl);
    }
    // Unmapping outside any process is a violation too, and the view is still mapped after both
    // attempts.
    UnmapLockedPages(s.user, s.mdl);
    ASSERT_EQ(m.violations().size(), 3u);
    EXPECT_NE(m.violations()[1].find("belongs to process " + std::to_string(host.id()) +
                                     ", called in process " + std::to_string(other.id())),
              std::string::npos)
        << m.violations()[1];
    EXPECT_NE(m.violations()[2].find("outside any process"), std::string::npos) << m.violations()[2];
    EXPECT_EQ(inspect::LiveUserMappings().size(), 1u);

    {
        sim::ProcessScope as_host(host);
        // Unmapping in the owning process succeeds without a violation. The forced mapping failure
        // that follows returns null without one as well.
        UnmapLockedPages(s.user, s.mdl);
        inspect::Knobs().fail_user_mappings = 1;
        EXPECT_EQ(
            MapLockedPages(s.mdl, AccessMode::User, CacheType::Cached, PagePriority::Normal, PAGE_READWRITE),
            nullptr);
    }
    EXPECT_TRUE(inspect::LiveUserMappings().empty());
    EXPECT_EQ(m.violations().size(), 3u);
    // The descriptor was never locked, so it can be freed as is.
    FreeMdl(s.mdl);
    FreePool(buffer, kTag);
}

TEST(KernelUserMemory, AProcessThatEndsWithLockedPagesIsAViolation) {
    sim::Machine m(Recording());
    sim::ProcessTable& table = sim::ProcessTable::For(m);
    sim::Process& host = table.Create("host.exe");
    auto* user = static_cast<uint8_t*>(host.Allocate(8192, sim::Protection::ReadWrite));
    Mdl* mdl = nullptr;
    uint8_t* system = nullptr;
    {
        sim::ProcessScope as_host(host);
        // 4000 + 4100 = 8100 bytes from the start of the allocation, so the range touches two
        // pages.
        mdl = AllocateMdl(user + 4000, 4100);
        ASSERT_EQ(ProbeAndLockPages(mdl, AccessMode::User, LockOperation::Modify), STATUS_SUCCESS);
        system = static_cast<uint8_t*>(
            MapLockedPages(mdl, AccessMode::Kernel, CacheType::Cached, PagePriority::Normal, PAGE_READWRITE));
    }
    // Ending the process while both pages are still locked is one violation, whose text gives the
    // count of 2.
    table.End(host);
    ASSERT_EQ(m.violations().size(), 1u);
    EXPECT_NE(m.violations()[0].find("ended with 2 page(s) still locked"), std::string::npos)
        << m.violations()[0];
    // The locked pages stay good for the kernel, as they would on the real system.
    system[4099] = 1;
    // Unlocking before FreeMdl keeps the teardown from adding a violation.
    UnlockPages(mdl);
    FreeMdl(mdl);
}

}  // namespace
}  // namespace kern
