// Device registers reached from a process through a register window the driver mapped for it.
#include "platform/user/registers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/inspect/section.h"
#include "platform/kernel/kernel.h"
#include "platform/user/io.h"
#include "sim/machine.h"
#include "sim/mmio.h"
#include "sim/phys_memory.h"
#include "sim/process.h"

namespace {

using namespace kern;

// The physical base the fixture adds the fake device's window at; every view below is taken at or
// inside it.
constexpr uint64_t kBar = 0xF1000000;
// The device type given both to CreateDevice and to the control code, so the two agree.
constexpr uint32_t kType = 0x8124;
// Maps the whole register window into the caller and answers its address.
constexpr uint32_t kMapRegisters = CtlCode(kType, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A fake device with a window of 0x1000 bytes. A read answers 0xA0000000 ORed with its offset, so
// the test can tell which offset reached the device; for example, offset 0x1FC reads 0xA00001FC.
// Writes are kept in order as (offset, value) pairs.
class Registers : public sim::MmioDevice {
public:
    uint64_t WindowLength() const override { return 0x1000; }
    uint32_t Read32(uint64_t offset) override { return 0xA0000000u | static_cast<uint32_t>(offset); }
    void Write32(uint64_t offset, uint32_t value) override { writes.push_back({offset, value}); }
    std::vector<std::pair<uint64_t, uint32_t>> writes;
};

// ---- A driver that hands out register windows ----
std::vector<std::string> g_log;

// One routine for all four majors, which logs each request in g_log so that the tests can check
// their order. A device control request maps the whole window whatever its code, and answers
// STATUS_BUFFER_TOO_SMALL when the output buffer cannot hold a pointer.
NtStatus Dispatch(DeviceObject*, Irp* irp) {
    IoStackLocation* s = GetCurrentIrpStackLocation(irp);
    NtStatus status = STATUS_SUCCESS;
    // Reset first, so a failed request reports no bytes returned.
    irp->IoStatus.Information = 0;
    switch (s->MajorFunction) {
        case IRP_MJ_CREATE:
            g_log.push_back("create");
            break;
        case IRP_MJ_CLEANUP:
            g_log.push_back("cleanup");
            break;
        case IRP_MJ_CLOSE:
            g_log.push_back("close");
            break;
        case IRP_MJ_DEVICE_CONTROL: {
            g_log.push_back("map");
            void* base = nullptr;
            status = s->Parameters.DeviceIoControl.OutputBufferLength < sizeof base
                         ? STATUS_BUFFER_TOO_SMALL
                         : MapPhysicalMemoryView(kBar, 0x1000, &base);
            if (NtSuccess(status)) {
                // With METHOD_BUFFERED the address leaves through SystemBuffer, and Information
                // tells how many of its bytes reach the caller, which the test checks as
                // `returned`.
                std::memcpy(irp->SystemBuffer, &base, sizeof base);
                irp->IoStatus.Information = sizeof base;
            }
            break;
        }
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
    }
    irp->IoStatus.Status = status;
    CompleteRequest(irp, 0);
    return status;
}

// The address the second test gets from the driver; OnProcess unmaps it when a process ends.
void* g_window = nullptr;

// Tries to unmap g_window and logs whether a view was still there, so the test can tell whether
// the notice came while the window existed.
void OnProcess(uint32_t process_id, bool create) {
    NtStatus unmapped = UnmapPhysicalMemoryView(g_window);
    g_log.push_back("notify " + std::to_string(process_id) + (create ? " create" : " exit") +
                    (unmapped == STATUS_SUCCESS ? " unmapped" : " no view"));
}

class UserRegisters : public ::testing::Test {
protected:
    // Clears the globals the tests share, adds the device window at kBar and creates two processes
    // under the same account.
    UserRegisters() : machine_(sim::RecordingViolations()) {
        g_log.clear();
        g_window = nullptr;
        EXPECT_TRUE(machine_.memory().AddWindow(kBar, &regs_));
        auto& processes = sim::ProcessTable::For(machine_);
        app_ = &processes.Create("app.exe", {"root", true});
        other_ = &processes.Create("other.exe", {"root", true});
    }
    // The destructor body runs before any member is destroyed, so the window is removed while both
    // the machine and regs_ still exist.
    ~UserRegisters() override { machine_.memory().RemoveWindow(&regs_); }

    Registers regs_;  // outlives the machine, which may still name it
    sim::Machine machine_;
    sim::Process* app_ = nullptr;
    sim::Process* other_ = nullptr;
};

TEST_F(UserRegisters, AWindowReachesTheDeviceOnlyForItsProcessWhileItLives) {
    uint8_t* window = nullptr;
    {
        sim::ProcessScope as_app(*app_);
        void* base = nullptr;
        // The view starts 0x100 into the device window, so window + 8 reaches device offset 0x108
        // and window + 0xFC reaches 0x1FC, which is the last whole register of the 0x100-byte
        // view.
        ASSERT_EQ(MapPhysicalMemoryView(kBar + 0x100, 0x100, &base), STATUS_SUCCESS);
        window = static_cast<uint8_t*>(base);
        EXPECT_EQ(user::WriteRegister32(window + 8, 0x1234), STATUS_SUCCESS);
        uint32_t value = 0;
        EXPECT_EQ(user::ReadRegister32(window + 0xFC, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, 0xA00001FCu);
    }
    ASSERT_EQ(regs_.writes.size(), 1u);
    EXPECT_EQ(regs_.writes[0].first, 0x108u);
    EXPECT_EQ(regs_.writes[0].second, 0x1234u);
    EXPECT_EQ(inspect::Registers().writes, 1u);
    EXPECT_EQ(inspect::Registers().reads, 1u);

    uint32_t own = 0;
    struct Case {
        const char* name;
        sim::Process* caller;
        uint8_t* address;
    };
    // Each address must fail both ways. Straddling: 0xFE + 4 ends at 0x102, past the 0x100-byte
    // view. The other process has no view at all.
    const Case cases[] = {
        {"misaligned", app_, window + 2},
        {"past the end", app_, window + 0x100},
        {"straddling the end", app_, window + 0xFE},
        {"before the start", app_, window - 4},
        {"never mapped", app_, reinterpret_cast<uint8_t*>(&own)},
        {"another process's window", other_, window},
    };
    for (const auto& c : cases) {
        sim::ProcessScope as(*c.caller);
        uint32_t value = 7;
        EXPECT_EQ(user::ReadRegister32(c.address, &value), user::STATUS_ACCESS_VIOLATION) << c.name;
        // The untouched 7 shows a failed read leaves its output alone.
        EXPECT_EQ(value, 7u) << c.name;
        EXPECT_EQ(user::WriteRegister32(c.address, 1), user::STATUS_ACCESS_VIOLATION) << c.name;
    }
    // The unchanged counts show no refused access reached the device.
    EXPECT_EQ(regs_.writes.size(), 1u);
    EXPECT_EQ(inspect::Registers().reads, 1u);

    {
        sim::ProcessScope as_app(*app_);
        EXPECT_EQ(user::ReadRegister32(window, nullptr), user::STATUS_ACCESS_VIOLATION);
        // A card that left the bus answers all ones, as it does to the kernel.
        machine_.memory().RemoveWindow(&regs_);
        uint32_t value = 0;
        EXPECT_EQ(user::ReadRegister32(window, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, 0xFFFFFFFFu);
        // The window goes back before the unmap. The whole window is then mapped again, so app has
        // a live view when it ends.
        ASSERT_TRUE(machine_.memory().AddWindow(kBar, &regs_));
        ASSERT_EQ(UnmapPhysicalMemoryView(window), STATUS_SUCCESS);
        EXPECT_EQ(user::WriteRegister32(window + 8, 1), user::STATUS_ACCESS_VIOLATION);
        void* again = nullptr;
        ASSERT_EQ(MapPhysicalMemoryView(kBar, 0x1000, &again), STATUS_SUCCESS);
        window = static_cast<uint8_t*>(again);
    }
    app_->End();
    {
        sim::ProcessScope as_app(*app_);
        // Once the process has ended, its view no longer reaches the device.
        EXPECT_EQ(user::WriteRegister32(window, 1), user::STATUS_ACCESS_VIOLATION);
    }
    EXPECT_EQ(regs_.writes.size(), 1u);
    // The message is evaluated only when the check fails, so [0] is read only when a violation
    // exists.
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];

    // This call is made with no ProcessScope: it fails and is recorded as a violation.
    EXPECT_EQ(user::WriteRegister32(window, 1), user::STATUS_ACCESS_VIOLATION);
    ASSERT_EQ(machine_.violations().size(), 1u);
    EXPECT_NE(machine_.violations()[0].find("outside any process"), std::string::npos);
}

// The driver registers for process notices when it loads, before any program opens it; the
// notice must still come after the ending program's handles are closed, with its window there.
TEST_F(UserRegisters, AnEndingProgramIsNoticedAfterItsHandlesCloseWithItsWindowStillThere) {
    // Registration happens before the device exists. The second argument false registers here, and
    // true removes the routine at the end.
    ASSERT_EQ(SetProcessNotifyRoutine(OnProcess, false), STATUS_SUCCESS);
    DriverObject driver;
    for (uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
        driver.MajorFunction[major] = Dispatch;
    UnicodeString name{};
    InitUnicodeString(&name, u"\\Device\\nvRegs000");
    DeviceObject* device = nullptr;
    ASSERT_EQ(CreateDevice(&driver, 0, &name, kType, 0, false, &device), STATUS_SUCCESS);
    // Clearing the initializing flag lets the device accept opens.
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    {
        sim::ProcessScope as_app(*app_);
        user::Handle h = user::kNullHandle;
        ASSERT_EQ(user::OpenDevice(u"\\Device\\nvRegs000", &h), STATUS_SUCCESS);
        uint32_t returned = 0;
        // The output buffer is g_window itself, so the driver's address lands where OnProcess
        // unmaps it.
        ASSERT_EQ(user::DeviceIoControl(h, kMapRegisters, nullptr, 0, &g_window, sizeof g_window, &returned),
                  STATUS_SUCCESS);
        ASSERT_EQ(returned, sizeof g_window);
        EXPECT_EQ(user::WriteRegister32(static_cast<uint8_t*>(g_window) + 0x40, 5), STATUS_SUCCESS);
    }
    ASSERT_EQ(regs_.writes.size(), 1u);
    EXPECT_EQ(regs_.writes[0].first, 0x40u);

    // Ending the process closes its handle, giving cleanup and close, and only then the notice,
    // whose unmap succeeding shows the window was still there.
    app_->End();
    const std::vector<std::string> expected = {"create", "map", "cleanup", "close",
                                               "notify " + std::to_string(app_->id()) + " exit unmapped"};
    EXPECT_EQ(g_log, expected);
    // The notice's unmap removed the only view.
    EXPECT_TRUE(inspect::PhysicalViews().empty());
    ASSERT_EQ(SetProcessNotifyRoutine(OnProcess, true), STATUS_SUCCESS);
    DeleteDevice(device);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

}  // namespace
