// Views of physical memory in processes, and the notice drivers get when a process ends.
#include "platform/kernel/inspect/section.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"
#include "sim/mmio.h"
#include "sim/phys_memory.h"
#include "sim/process.h"

namespace kern {
namespace {

// The physical address where the register window is added, and the size of the common buffer in
// bytes.
constexpr uint64_t kBar = 0xF1000000;
constexpr uint32_t kRing = 0x4000;

// A device that only remembers what was written to it.
class Registers : public sim::MmioDevice {
public:
    // Reads return the offset ORed with a fixed high pattern; writes are only stored, so a test
    // can see whether any write reached the device.
    uint64_t WindowLength() const override { return 0x1000; }
    uint32_t Read32(uint64_t offset) override { return 0xA0000000u | static_cast<uint32_t>(offset); }
    void Write32(uint64_t offset, uint32_t value) override { writes.push_back({offset, value}); }
    std::vector<std::pair<uint64_t, uint32_t>> writes;
};

class Section : public ::testing::Test {
protected:
    // machine_ is declared before table_, app_ and other_, which are initialized from it in
    // declaration order; the fixture then makes a 32-bit master DMA adapter with a kRing-byte
    // common buffer and adds the register window at kBar.
    Section()
        : machine_(sim::RecordingViolations()),
          table_(sim::ProcessTable::For(machine_)),
          app_(table_.Create("app.exe")),
          other_(table_.Create("other.exe")) {
        DeviceDescription d;
        d.Master = true;
        d.Dma32BitAddresses = true;
        adapter_ = GetDmaAdapter(&pdo_, &d, nullptr);
        ring_ = static_cast<uint8_t*>(
            adapter_->Operations->AllocateCommonBuffer(adapter_, kRing, &logical_, false));
        EXPECT_NE(ring_, nullptr);
        EXPECT_TRUE(machine_.memory().AddWindow(kBar, &regs_));
    }
    // The window is removed again so the machine does not keep a pointer to regs_.
    ~Section() override { machine_.memory().RemoveWindow(&regs_); }

    // Mapping acts on the current process, so the call is wrapped in entering p and then restoring
    // whichever process was current before.
    NtStatus MapIn(sim::Process* p, PhysicalAddress start, size_t length, void** base) {
        sim::Process* previous = table_.Enter(p);
        NtStatus s = MapPhysicalMemoryView(start, length, base);
        table_.Leave(previous);
        return s;
    }
    NtStatus UnmapIn(sim::Process* p, void* base) {
        sim::Process* previous = table_.Enter(p);
        NtStatus s = UnmapPhysicalMemoryView(base);
        table_.Leave(previous);
        return s;
    }
    void FreeRing() { adapter_->Operations->FreeCommonBuffer(adapter_, kRing, logical_, ring_, false); }

    Registers regs_;  // outlives the machine, which may still name it
    sim::Machine machine_;
    sim::ProcessTable& table_;
    sim::Process& app_;
    sim::Process& other_;
    DeviceObject pdo_;
    DmaAdapter* adapter_ = nullptr;
    uint8_t* ring_ = nullptr;
    PhysicalAddress logical_ = 0;
};

TEST_F(Section, AViewOfACommonBufferIsTheCallersAlone) {
    void* base = nullptr;
    // A view of 0x2000 bytes starting 0x100 into the common buffer.
    ASSERT_EQ(MapIn(&app_, logical_ + 0x100, 0x2000, &base), STATUS_SUCCESS);
    auto* view = static_cast<uint8_t*>(base);
    // The view starts at the same host address as the kernel's pointer into the ring at that
    // offset.
    ASSERT_EQ(view, ring_ + 0x100);
    view[0x1FFF] = 0x5A;
    uint8_t seen = 0;
    // A write through the view is visible to the device at the matching physical address.
    ASSERT_TRUE(machine_.memory().DeviceRead(logical_ + 0x100 + 0x1FFF, &seen, 1));
    EXPECT_EQ(seen, 0x5A);
    EXPECT_TRUE(app_.CanAccess(view, 0x2000, sim::Protection::ReadWrite));
    // Access ends exactly at the view's length; one more byte is refused.
    EXPECT_FALSE(app_.CanAccess(view, 0x2001, sim::Protection::ReadOnly));
    EXPECT_FALSE(other_.CanAccess(view, 1, sim::Protection::ReadOnly));
    auto views = inspect::PhysicalViews();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].process, app_.id());
    EXPECT_EQ(views[0].base, base);
    EXPECT_EQ(views[0].length, 0x2000u);
    EXPECT_EQ(views[0].start, logical_ + 0x100);
    EXPECT_FALSE(views[0].device);
    EXPECT_TRUE(inspect::LiveUserMappings().empty());  // those are views of memory descriptors

    // Only the holder can take it away, and only by the address it got.
    EXPECT_EQ(UnmapIn(&other_, base), STATUS_NOT_MAPPED_VIEW);
    EXPECT_EQ(UnmapIn(&app_, view + 1), STATUS_NOT_MAPPED_VIEW);
    EXPECT_EQ(inspect::PhysicalViews().size(), 1u);
    EXPECT_TRUE(app_.CanAccess(view, 0x2000, sim::Protection::ReadWrite));
    EXPECT_EQ(UnmapIn(&app_, base), STATUS_SUCCESS);
    // A second unmap of the same base is refused, not counted twice.
    EXPECT_EQ(UnmapIn(&app_, base), STATUS_NOT_MAPPED_VIEW);
    EXPECT_FALSE(app_.CanAccess(view, 1, sim::Protection::ReadOnly));
    EXPECT_TRUE(inspect::PhysicalViews().empty());
    FreeRing();
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

TEST_F(Section, OnlyARangeInsideOnePieceOfMemoryIsMapped) {
    // A block of 4096 bytes whose physical addresses lie at or below 0xFFFFFFFF.
    void* contiguous = AllocateContiguousMemory(4096, 0xFFFFFFFF);
    ASSERT_NE(contiguous, nullptr);
    PhysicalAddress contiguous_at = GetPhysicalAddress(contiguous);
    struct Case {
        const char* name;
        sim::Process* caller;
        PhysicalAddress start;
        size_t length;
        NtStatus expected;
        bool device;
    };
    // Failing cases: zero length, a range crossing the end of the buffer by 4 bytes, 0xFF0 + 0x20
    // = 0x1010 past the 0x1000-byte window, unbacked memory, a range wrapping past UINT64_MAX, and
    // a call with no current process.
    const Case cases[] = {
        {"the whole common buffer", &app_, logical_, kRing, STATUS_SUCCESS, false},
        {"contiguous memory", &app_, contiguous_at, 4096, STATUS_SUCCESS, false},
        {"registers from an offset", &app_, kBar + 0x10, 0xFF0, STATUS_SUCCESS, true},
        {"nothing", &app_, logical_, 0, STATUS_INVALID_PARAMETER, false},
        {"past the end of the buffer", &app_, logical_ + kRing - 4, 8, STATUS_INVALID_PARAMETER, false},
        {"past the end of the registers", &app_, kBar + 0xFF0, 0x20, STATUS_INVALID_PARAMETER, true},
        {"memory nobody has", &app_, kBar - 0x1000, 0x10, STATUS_INVALID_PARAMETER, false},
        {"around the end of the address space", &app_, UINT64_MAX - 3, 8, STATUS_INVALID_PARAMETER, false},
        {"outside any process", nullptr, logical_, 16, STATUS_INVALID_PARAMETER, false},
    };
    for (const auto& c : cases) {
        // Preset to a non-null value so each failure must be seen writing null back.
        void* base = reinterpret_cast<void*>(uintptr_t{1});
        EXPECT_EQ(MapIn(c.caller, c.start, c.length, &base), c.expected) << c.name;
        if (c.expected != STATUS_SUCCESS) {
            EXPECT_EQ(base, nullptr) << c.name;
            EXPECT_TRUE(inspect::PhysicalViews().empty()) << c.name;
            continue;
        }
        auto views = inspect::PhysicalViews();
        ASSERT_EQ(views.size(), 1u) << c.name;
        EXPECT_EQ(views[0].device, c.device) << c.name;
        EXPECT_EQ(views[0].start, c.start) << c.name;
        // A view keeps the start's place in its page.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % kPageSize, c.start % kPageSize) << c.name;
        EXPECT_TRUE(app_.CanAccess(base, c.length, sim::Protection::ReadWrite)) << c.name;
        EXPECT_EQ(UnmapIn(&app_, base), STATUS_SUCCESS) << c.name;
    }

    void* base = nullptr;
    // A null out-pointer is refused.
    EXPECT_EQ(MapIn(&app_, logical_, 16, nullptr), STATUS_INVALID_PARAMETER);
    // The knob makes the next view fail for lack of resources; that is a status, not a violation.
    inspect::Knobs().fail_section_views = 1;
    EXPECT_EQ(MapIn(&app_, logical_, 16, &base), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(base, nullptr);
    EXPECT_TRUE(inspect::PhysicalViews().empty());
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];

    Irql old = RaiseToDispatch();
    // At dispatch level the map is refused and one violation names the call and the level.
    EXPECT_EQ(MapIn(&app_, logical_, 16, &base), STATUS_INVALID_PARAMETER);
    LowerIrql(old);
    ASSERT_EQ(machine_.violations().size(), 1u);
    EXPECT_NE(machine_.violations()[0].find("MapPhysicalMemoryView at level 2"), std::string::npos)
        << machine_.violations()[0];
    FreeContiguousMemory(contiguous);
    FreeRing();
}

TEST_F(Section, FreeingMemoryAProcessStillSeesIsAViolation) {
    void* contiguous = AllocateContiguousMemory(8192, 0xFFFFFFFF);
    ASSERT_NE(contiguous, nullptr);
    struct Case {
        const char* name;
        // Mapping 16 bytes in the middle shows that any overlap with a view blocks the free, not
        // only a view of the start.
        PhysicalAddress start;  // a byte inside the memory, not its first
        std::function<void()> free;
        std::function<bool()> still_there;
    };
    const std::vector<Case> cases = {
        {"common buffer", logical_ + 0x1000, [&] { FreeRing(); },
         [&] { return inspect::LiveDmaAdapters().at(0).common_buffers == 1; }},
        {"contiguous memory", GetPhysicalAddress(contiguous) + 0x1800,
         [&] { FreeContiguousMemory(contiguous); },
         [&] { return machine_.memory().FindByHost(contiguous) != nullptr; }},
    };
    for (const auto& c : cases) {
        machine_.ClearViolations();
        void* base = nullptr;
        ASSERT_EQ(MapIn(&app_, c.start, 16, &base), STATUS_SUCCESS) << c.name;
        c.free();
        ASSERT_EQ(machine_.violations().size(), 1u) << c.name;
        EXPECT_NE(machine_.violations()[0].find("process " + std::to_string(app_.id()) + " still has a view"),
                  std::string::npos)
            << c.name << ": " << machine_.violations()[0];
        EXPECT_TRUE(c.still_there()) << c.name;
        EXPECT_TRUE(app_.CanAccess(base, 16, sim::Protection::ReadWrite)) << c.name;
    }
    // Once the process is gone, so are its views, and the memory may go.
    machine_.ClearViolations();
    // Ending the process removes its views, so freeing each block again now works without a
    // violation.
    app_.End();
    for (const auto& c : cases) c.free();
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
    EXPECT_EQ(machine_.memory().FindByHost(contiguous), nullptr);
    EXPECT_EQ(inspect::LiveDmaAdapters().at(0).common_buffers, 0u);
}

// What the notify routine saw, per call.
struct Notice {
    // Whether the routine ran in the ending process's context, how many of that process's views
    // existed at the call, and the status of its unmap attempt.
    uint32_t process_id;
    bool create;
    bool in_its_context;
    size_t views_then;
    NtStatus unmap;
    Irql level;
};
// A notify routine gets no context pointer, so the test shares state with it through these
// globals.
std::vector<Notice> g_notices;
sim::Process* g_expected = nullptr;
void* g_ram_view = nullptr;

// As a driver does: lets go of the shared buffer it mapped for the process.
void OnProcess(uint32_t process_id, bool create) {
    Notice n{process_id, create, false, 0, STATUS_UNSUCCESSFUL, CurrentIrql()};
    n.in_its_context = CurrentProcess() == inspect::KernelProcess(g_expected);
    for (const auto& v : inspect::PhysicalViews()) n.views_then += v.process == process_id ? 1 : 0;
    n.unmap = UnmapPhysicalMemoryView(g_ram_view);
    g_notices.push_back(n);
}

TEST_F(Section, AnEndingProcessIsNotifiedInItsContextBeforeItsViewsGo) {
    g_notices.clear();
    g_expected = &app_;
    ASSERT_EQ(SetProcessNotifyRoutine(OnProcess, false), STATUS_SUCCESS);
    void* regs = nullptr;
    void* kept = nullptr;
    // The app gets a view of the ring and one of the registers; other gets its own view of the
    // ring.
    ASSERT_EQ(MapIn(&app_, logical_, kRing, &g_ram_view), STATUS_SUCCESS);
    ASSERT_EQ(MapIn(&app_, kBar, 0x1000, &regs), STATUS_SUCCESS);
    ASSERT_EQ(MapIn(&other_, logical_, 64, &kept), STATUS_SUCCESS);

    app_.End();
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].process_id, app_.id());
    EXPECT_FALSE(g_notices[0].create);
    EXPECT_TRUE(g_notices[0].in_its_context);
    // Both of the app's views were still there when the routine ran; the driver unmapped the ring
    // view itself.
    EXPECT_EQ(g_notices[0].views_then, 2u);
    EXPECT_EQ(g_notices[0].unmap, STATUS_SUCCESS);
    EXPECT_EQ(g_notices[0].level, PASSIVE_LEVEL);
    // The register view the driver left went with the process, and so did its access.
    auto views = inspect::PhysicalViews();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].process, other_.id());
    {
        // Acting as the ended app, the old register address neither reads nor writes, and no write
        // reached the device.
        sim::ProcessScope as_app(app_);
        uint32_t value = 0;
        EXPECT_FALSE(inspect::ReadViewRegister(regs, &value));
        EXPECT_FALSE(inspect::WriteViewRegister(regs, 1));
    }
    EXPECT_TRUE(regs_.writes.empty());
    app_.End();  // ending twice tells nobody
    EXPECT_EQ(g_notices.size(), 1u);

    // Without a routine, a process still ends cleanly.
    ASSERT_EQ(SetProcessNotifyRoutine(OnProcess, true), STATUS_SUCCESS);
    other_.End();
    EXPECT_EQ(g_notices.size(), 1u);
    EXPECT_TRUE(inspect::PhysicalViews().empty());
    FreeRing();
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// Each N instantiates a distinct function, so every routine has its own address.
template <int N>
void Numbered(uint32_t, bool) {}

TEST(ProcessNotify, TheTableHoldsEightDistinctRoutines) {
    sim::Machine m(sim::RecordingViolations());
    const ProcessNotifyRoutine routines[] = {Numbered<0>, Numbered<1>, Numbered<2>, Numbered<3>,
                                             Numbered<4>, Numbered<5>, Numbered<6>, Numbered<7>};
    // The table takes eight routines; a ninth, a duplicate, removing one that is not registered,
    // and a null routine are each refused.
    for (ProcessNotifyRoutine r : routines) ASSERT_EQ(SetProcessNotifyRoutine(r, false), STATUS_SUCCESS);
    EXPECT_EQ(SetProcessNotifyRoutine(Numbered<8>, false), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetProcessNotifyRoutine(Numbered<0>, false), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetProcessNotifyRoutine(Numbered<8>, true), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetProcessNotifyRoutine(nullptr, false), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(inspect::ProcessNotifyRoutines(), 8u);
    // Removing one frees a slot, and the ninth routine then fits; removing it a second time fails.
    ASSERT_EQ(SetProcessNotifyRoutine(Numbered<3>, true), STATUS_SUCCESS);
    EXPECT_EQ(SetProcessNotifyRoutine(Numbered<3>, true), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetProcessNotifyRoutine(Numbered<8>, false), STATUS_SUCCESS);
    // Clean-up; the status of each removal is not checked.
    for (ProcessNotifyRoutine r : routines) SetProcessNotifyRoutine(r, true);
    SetProcessNotifyRoutine(Numbered<8>, true);
    EXPECT_EQ(inspect::ProcessNotifyRoutines(), 0u);
    EXPECT_TRUE(m.violations().empty()) << m.violations()[0];
}

// Chooses whether the driver's unload routine removes the routine its entry point registered.
bool g_remove_at_unload = false;

void UnloadTest(DriverObject*) {
    if (g_remove_at_unload) SetProcessNotifyRoutine(Numbered<0>, true);
}

NtStatus EntryTest(DriverObject* driver, const UnicodeString*) {
    driver->DriverUnload = UnloadTest;
    return SetProcessNotifyRoutine(Numbered<0>, false);
}

TEST(ProcessNotify, ARoutineLeftRegisteredAtUnloadIsAViolation) {
    // Both runs load the same driver; only the second leaves its routine registered at unload.
    for (bool remove : {true, false}) {
        sim::Machine m(sim::RecordingViolations());
        g_remove_at_unload = remove;
        NtStatus status = STATUS_UNSUCCESSFUL;
        DriverObject* driver = inspect::LoadDriver(u"nvnotify", EntryTest, &status);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(inspect::ProcessNotifyRoutines(), 1u);
        EXPECT_EQ(inspect::UnloadDriver(driver), STATUS_SUCCESS);
        if (remove) {
            EXPECT_TRUE(m.violations().empty()) << m.violations()[0];
        } else {
            ASSERT_EQ(m.violations().size(), 1u);
            EXPECT_NE(m.violations()[0].find("1 process notify routine(s) still registered"),
                      std::string::npos)
                << m.violations()[0];
        }
        // Either way nothing calls into the unloaded driver when a process ends.
        EXPECT_EQ(inspect::ProcessNotifyRoutines(), 0u);
    }
}

}  // namespace
}  // namespace kern
