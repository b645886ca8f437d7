// Simulated processes: which memory is a process's own, how ending one takes its views away,
// and which process a simulated context runs for.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/process.h"

namespace sim {
namespace {

TEST(MemoryProcess, OnlyItsOwnRegionsAndViewsWithTheRightProtectionAreAccessible) {
    Machine m;
    ProcessTable& table = ProcessTable::For(m);
    Process& p = table.Create("host.exe");
    Process& q = table.Create("other.exe");
    auto* rw = static_cast<uint8_t*>(p.Allocate(8192, Protection::ReadWrite));
    auto* ro = static_cast<uint8_t*>(p.Allocate(100, Protection::ReadOnly));
    auto* theirs = static_cast<uint8_t*>(q.Allocate(4096, Protection::ReadWrite));
    ASSERT_NE(rw, nullptr);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ro) % Process::kPageSize, 0u);
    EXPECT_EQ(ro[4095], 0);  // whole pages, zeroed
    // A view of kernel memory, read-only, lying right after nothing the process owns.
    std::vector<uint8_t> kernel_buffer(3 * 4096);
    uint8_t* view = kernel_buffer.data();
    ASSERT_NE(p.AddMapping(view, 4096, Protection::ReadOnly, 7, "test view"), 0u);

    struct Case {
        const char* name;
        const void* p;
        size_t bytes;
        Protection need;
        bool ok;
    };
    const Case cases[] = {
        {"read-write region, written", rw, 8192, Protection::ReadWrite, true},
        {"read-only region, read", ro + 4000, 96, Protection::ReadOnly, true},
        {"read-only region, written", ro, 4, Protection::ReadWrite, false},
        {"runs past the region", rw + 8000, 400, Protection::ReadOnly, false},
        {"view, read", view + 10, 100, Protection::ReadOnly, true},
        {"view, written", view, 4, Protection::ReadWrite, false},
        {"past the view", view + 4096, 4, Protection::ReadOnly, false},
        {"another process's region", theirs, 4, Protection::ReadOnly, false},
        {"empty range", rw, 0, Protection::ReadOnly, false},
        {"null", nullptr, 4, Protection::ReadOnly, false},
    };
    for (const auto& c : cases) EXPECT_EQ(p.CanAccess(c.p, c.bytes, c.need), c.ok) << c.name;

    // A buffer may span two adjacent ranges: the view over the process's own pages.
    ASSERT_NE(p.AddMapping(rw + 8192 - 4096, 4096, Protection::ReadWrite, 8, "overlap"), 0u);
    EXPECT_TRUE(p.CanAccess(rw, 8192, Protection::ReadWrite));

    ASSERT_TRUE(p.Protect(rw, Protection::ReadOnly));
    EXPECT_FALSE(p.CanAccess(rw, 4, Protection::ReadWrite));
    ASSERT_TRUE(p.Free(ro));
    EXPECT_FALSE(p.CanAccess(ro, 4, Protection::ReadOnly));
    EXPECT_FALSE(p.Free(ro));
}

TEST(MemoryProcess, EndingAProcessRunsCleanupAsItThenTakesItsMemoryAway) {
    Machine m;
    ProcessTable& table = ProcessTable::For(m);
    Process& p = table.Create("host.exe", UserIdentity{"alice", true});
    EXPECT_EQ(p.user().name, "alice");
    EXPECT_TRUE(p.user().is_admin);
    void* region = p.Allocate(4096, Protection::ReadWrite);
    std::vector<uint8_t> kernel_buffer(4096);
    uint64_t view = p.AddMapping(kernel_buffer.data(), 4096, Protection::ReadWrite, 1, "shared");
    ASSERT_NE(view, 0u);

    std::vector<std::string> log;
    table.OnCleanup([&](Process& ending) {
        // Drivers release what they hold for the process from inside it, while its views
        // still exist.
        log.push_back(
            "cleanup as " + std::string(table.Current() == &ending ? "it" : "someone else") +
            (ending.FindMapping(kernel_buffer.data(), 1) != nullptr ? ", view present" : ", view gone"));
    });
    uint64_t removed = table.OnGone([&](Process&) { log.push_back("never"); });
    table.RemoveCallback(removed);
    table.OnGone([&](Process& gone) {
        log.push_back(std::string("gone") + (gone.mappings().empty() ? ", no views" : ", views left") +
                      (gone.CanAccess(region, 4, Protection::ReadOnly) ? ", region left" : ", no region"));
    });

    p.End();
    table.End(p);  // a second end changes nothing
    EXPECT_EQ(log, (std::vector<std::string>{"cleanup as it, view present", "gone, no views, no region"}));
    EXPECT_TRUE(p.ended());
    EXPECT_EQ(table.Current(), nullptr);  // the caller is itself again after the cleanup
    EXPECT_EQ(p.Allocate(4096, Protection::ReadWrite), nullptr);
    EXPECT_EQ(p.AddMapping(kernel_buffer.data(), 4096, Protection::ReadOnly, 1, "late"), 0u);
    EXPECT_EQ(table.Find(p.id()), &p);  // the object stays for those who still point at it
}

TEST(MemoryProcess, EachContextRunsForItsOwnProcess) {
    Machine m;
    ProcessTable& table = ProcessTable::For(m);
    Process& a = table.Create("a.exe");
    Process& b = table.Create("b.exe");
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(table.Current(), nullptr);

    Process* seen_by_worker = &a;
    {
        ProcessScope as_a(a);
        EXPECT_EQ(table.Current(), &a);
        {
            ProcessScope as_b(b);
            EXPECT_EQ(table.Current(), &b);
        }
        EXPECT_EQ(table.Current(), &a);
        // Another context does not inherit the process of the one that started it.
        m.scheduler().Spawn("worker", [&] { seen_by_worker = table.Current(); });
        m.RunFor(kMilli);
    }
    EXPECT_EQ(seen_by_worker, nullptr);
    EXPECT_EQ(table.Current(), nullptr);
}

// Every buffer of every request is checked against the other processes' memory. The table
// counts the processes that hold any, which lets the check end at once while none do; the
// count has to follow every way memory comes and goes, or a foreign buffer passes as the
// caller's own heap.
TEST(MemoryProcess, ABufferIsAnotherProcesssOnlyWhileThatProcessHoldsIt) {
    Machine m;
    ProcessTable& table = ProcessTable::For(m);
    Process& caller = table.Create("caller.exe");
    Process& other = table.Create("other.exe");
    std::vector<uint8_t> kernel_buffer(2 * Process::kPageSize);
    uint8_t* view = kernel_buffer.data() + 100;
    uint64_t view_id = 0;
    void* own = nullptr;
    void* region = nullptr;

    struct Step {
        const char* what;
        std::function<void()> run;
        bool any_holds;
        std::function<const void*()> probe;  // a buffer of 16 bytes
        const Process* holder;               // the process other than the caller it belongs to
    };
    const Step steps[] = {
        {"nobody holds memory", [] {}, false, [&] { return view; }, nullptr},
        {"the other maps a view",
         [&] { view_id = other.AddMapping(kernel_buffer.data(), kernel_buffer.size(), Protection::ReadOnly, 9, "v"); },
         true, [&] { return view; }, &other},
        {"the caller allocates too", [&] { own = caller.Allocate(100, Protection::ReadWrite); }, true,
         [&] { return view + 4000; }, &other},
        {"the other's view goes", [&] { other.RemoveMapping(view_id); }, true, [&] { return view; }, nullptr},
        {"the other allocates", [&] { region = other.Allocate(100, Protection::ReadWrite); }, true,
         [&] { return static_cast<uint8_t*>(region) + 4090; }, &other},
        {"the other ends", [&] { other.End(); }, true, [&] { return region; }, nullptr},
        {"the caller frees its own", [&] { caller.Free(own); }, false, [&] { return own; }, nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        EXPECT_EQ(table.AnyHolds(), step.any_holds);
        EXPECT_EQ(table.Touching(step.probe(), 16, &caller), step.holder);
        // Seen from the holder, the buffer is its own and nobody else's.
        if (step.holder != nullptr) {
            EXPECT_EQ(table.Touching(step.probe(), 16, step.holder), nullptr);
        }
    }
}

}  // namespace
}  // namespace sim
