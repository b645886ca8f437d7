// User-mode device I/O: opening a device by its names, buffered, direct and neither
// device-control requests, who the driver sees as the caller, closing, bad handles and buffers,
// and requests the driver completes later.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/files.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/requestor.h"
#include "platform/user/io.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace {

using namespace kern;
using user::Handle;

constexpr uint32_t kType = 0x8123;
// Input {u32 count, u8 fill}: the driver writes `count` fill bytes as its answer.
constexpr uint32_t kFillBuffered = CtlCode(kType, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kFillDirect = CtlCode(kType, 0x801, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// As the fill requests, but completed from a timer's DPC 10 ms later.
constexpr uint32_t kLateBuffered = CtlCode(kType, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint32_t kLateDirect = CtlCode(kType, 0x803, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Answers a WhoAmI record.
constexpr uint32_t kWhoAmI = CtlCode(kType, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Writes the fill bytes, then completes with the status given after the fill byte.
constexpr uint32_t kFillAndFail = CtlCode(kType, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Returns success without completing the request (a driver bug); the test completes it later.
constexpr uint32_t kForget = CtlCode(kType, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Method neither: the driver probes both buffers where the caller named them (alignment 1),
// then writes `count` fill bytes in place, scribbles on the rest of the output and completes
// with the request's status.
constexpr uint32_t kNeitherFill = CtlCode(kType, 0x807, METHOD_NEITHER, FILE_ANY_ACCESS);
// Method neither: output byte i = input byte i + 1, front to back, as many as the output holds.
constexpr uint32_t kNeitherIncrement = CtlCode(kType, 0x808, METHOD_NEITHER, FILE_ANY_ACCESS);
// As kNeitherFill without the scribble, but the output is locked in the caller's context and
// filled from a timer's DPC 10 ms later.
constexpr uint32_t kNeitherLate = CtlCode(kType, 0x809, METHOD_NEITHER, FILE_ANY_ACCESS);
// As kLateBuffered, but the timer's DPC comes after 1 ms while the dispatch itself waits 2 ms
// before it returns STATUS_PENDING: the request is complete before its dispatch returns.
constexpr uint32_t kLateWithinDispatch = CtlCode(kType, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct FillRequest {
    uint32_t count;
    uint8_t fill;
    uint8_t pad[3];
    NtStatus status;  // kFillAndFail only
};

struct WhoAmI {
    uint32_t is_admin;
    uint32_t process_id;
    char16_t user[16];
};

struct Seen {
    uint8_t major;
    const FileObject* file;
    std::u16string name;  // FileObjectName at the time
    uint32_t process_id;
    uint32_t input_length = 0;
    uint32_t output_length = 0;
    bool system_buffer_is_callers = false;
    // Of a buffered request: the system buffer after the input, as the driver found it.
    std::vector<uint8_t> after_input;
    // Of a neither request: the addresses the driver got, who sent it, what its probes said.
    const void* type3 = nullptr;
    void* user_buffer = nullptr;
    AccessMode mode = AccessMode::Kernel;
    NtStatus probe = STATUS_SUCCESS;
};

// ---- The test driver ----
std::vector<Seen> g_seen;
Irp* g_held = nullptr;
Mdl* g_late_output = nullptr;  // kNeitherLate: the output the DPC fills
FillRequest g_late_request{};
Timer g_timer;
Dpc g_dpc;

std::u16string Text(const UnicodeString& s) {
    return std::u16string(s.Buffer != nullptr ? s.Buffer : u"", s.Length / 2);
}

// Where the answer goes: the system buffer, or the caller's locked pages.
uint8_t* Output(Irp* irp) {
    if (irp->MdlAddress == nullptr) return static_cast<uint8_t*>(irp->SystemBuffer);
    return static_cast<uint8_t*>(
        MapLockedPages(irp->MdlAddress, AccessMode::Kernel, CacheType::Cached, PagePriority::Normal, PAGE_READWRITE));
}

// Writes the fill; scribbles on the rest of a buffered output to show it never goes back.
void Fill(Irp* irp, const FillRequest& req) {
    uint32_t out_len = GetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    uint32_t n = req.count < out_len ? req.count : out_len;
    uint8_t* out = Output(irp);
    std::memset(out, req.fill, n);
    if (irp->MdlAddress == nullptr) std::memset(out + n, 0x55, out_len - n);
    irp->IoStatus.Information = n;
}

void LateDpc(Dpc*, void*, void*, void*) {
    Irp* irp = g_held;
    g_held = nullptr;
    if (g_late_output != nullptr) {
        Mdl* mdl = std::exchange(g_late_output, nullptr);
        uint32_t n = std::min(g_late_request.count, mdl->ByteCount);
        auto* out = static_cast<uint8_t*>(
            MapLockedPages(mdl, AccessMode::Kernel, CacheType::Cached, PagePriority::Normal, PAGE_READWRITE));
        std::memset(out, g_late_request.fill, n);
        UnlockPages(mdl);
        FreeMdl(mdl);
        irp->IoStatus.Information = n;
        irp->IoStatus.Status = STATUS_SUCCESS;
        CompleteRequest(irp, 0);
        return;
    }
    FillRequest req{};
    std::memcpy(&req, irp->SystemBuffer, sizeof req);
    Fill(irp, req);
    irp->IoStatus.Status = STATUS_SUCCESS;
    CompleteRequest(irp, 0);
}

NtStatus Complete(Irp* irp, NtStatus status) {
    irp->IoStatus.Status = status;
    CompleteRequest(irp, 0);
    return status;
}

// The caller's buffers as it named them, reached in its context after the probes a driver of
// this method must make.
NtStatus DispatchNeither(Irp* irp, Seen seen) {
    auto& p = GetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    const auto* in = static_cast<const uint8_t*>(p.Type3InputBuffer);
    auto* out = static_cast<uint8_t*>(irp->UserBuffer);
    seen.type3 = in;
    seen.user_buffer = out;
    seen.mode = irp->RequestorMode;
    seen.probe = ProbeForRead(in, p.InputBufferLength, 1);
    if (NtSuccess(seen.probe)) seen.probe = ProbeForWrite(out, p.OutputBufferLength, 1);
    g_seen.push_back(seen);
    irp->IoStatus.Information = 0;
    if (!NtSuccess(seen.probe)) return Complete(irp, seen.probe);
    if (p.IoControlCode == kNeitherIncrement) {
        if (p.InputBufferLength < p.OutputBufferLength) return Complete(irp, STATUS_INVALID_PARAMETER);
        for (uint32_t i = 0; i < p.OutputBufferLength; ++i) out[i] = static_cast<uint8_t>(in[i] + 1);
        irp->IoStatus.Information = p.OutputBufferLength;
        return Complete(irp, STATUS_SUCCESS);
    }
    FillRequest req{};
    if (p.InputBufferLength < offsetof(FillRequest, pad)) return Complete(irp, STATUS_INVALID_PARAMETER);
    std::memcpy(&req, in, std::min<size_t>(p.InputBufferLength, sizeof req));
    if (p.IoControlCode == kNeitherLate) {
        Mdl* mdl = AllocateMdl(out, p.OutputBufferLength);
        if (mdl == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        NtStatus locked = ProbeAndLockPages(mdl, AccessMode::User, LockOperation::Write);
        if (!NtSuccess(locked)) {
            FreeMdl(mdl);
            return Complete(irp, locked);
        }
        g_late_output = mdl;
        g_late_request = req;
        MarkIrpPending(irp);
        g_held = irp;
        SetTimer(&g_timer, -100000, &g_dpc);  // 10 ms
        return STATUS_PENDING;
    }
    uint32_t n = std::min(req.count, p.OutputBufferLength);
    if (p.OutputBufferLength > 0) {
        std::memset(out, req.fill, n);
        std::memset(out + n, 0x55, p.OutputBufferLength - n);
    }
    irp->IoStatus.Information = n;
    return Complete(irp, req.status);
}

NtStatus Dispatch(DeviceObject*, Irp* irp) {
    IoStackLocation* s = GetCurrentIrpStackLocation(irp);
    Seen seen{s->MajorFunction, s->File, Text(FileObjectName(s->File)), RequestorProcessId(irp)};
    if (s->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        g_seen.push_back(seen);
        irp->IoStatus.Information = 0;
        // A create with the remainder "\refuse" is turned away.
        return Complete(irp, seen.name == u"\\refuse" ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
    }
    auto& p = s->Parameters.DeviceIoControl;
    seen.input_length = p.InputBufferLength;
    seen.output_length = p.OutputBufferLength;
    if (CtlMethod(p.IoControlCode) == METHOD_NEITHER) return DispatchNeither(irp, std::move(seen));
    seen.system_buffer_is_callers = irp->SystemBuffer == irp->UserBuffer;
    if (CtlMethod(p.IoControlCode) == METHOD_BUFFERED && p.OutputBufferLength > p.InputBufferLength) {
        const auto* b = static_cast<const uint8_t*>(irp->SystemBuffer);
        seen.after_input.assign(b + p.InputBufferLength, b + p.OutputBufferLength);
    }
    g_seen.push_back(seen);
    FillRequest req{};
    if (p.IoControlCode != kWhoAmI) {
        if (p.InputBufferLength < offsetof(FillRequest, pad)) return Complete(irp, STATUS_INVALID_PARAMETER);
        std::memcpy(&req, irp->SystemBuffer, std::min<size_t>(p.InputBufferLength, sizeof req));
    }
    switch (p.IoControlCode) {
    case kFillBuffered:
    case kFillDirect:
        Fill(irp, req);
        return Complete(irp, STATUS_SUCCESS);
    case kFillAndFail:
        Fill(irp, req);
        return Complete(irp, req.status);
    case kLateBuffered:
    case kLateDirect:
        MarkIrpPending(irp);
        g_held = irp;
        SetTimer(&g_timer, -100000, &g_dpc);  // 10 ms
        return STATUS_PENDING;
    case kLateWithinDispatch: {
        MarkIrpPending(irp);
        g_held = irp;
        SetTimer(&g_timer, -10000, &g_dpc);  // 1 ms
        const Timeout two_ms = -20000;
        DelayExecutionThread(&two_ms);
        return STATUS_PENDING;
    }
    case kForget:
        g_held = irp;
        return STATUS_SUCCESS;
    case kWhoAmI: {
        if (p.OutputBufferLength < sizeof(WhoAmI)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        WhoAmI who{};
        who.is_admin = RequestorIsAdmin(irp) ? 1 : 0;
        who.process_id = RequestorProcessId(irp);
        UnicodeString name{0, sizeof who.user - 2, who.user};
        NtStatus st = GetRequestorUserName(irp, &name);
        std::memcpy(irp->SystemBuffer, &who, sizeof who);
        irp->IoStatus.Information = sizeof who;
        return Complete(irp, st);
    }
    default:
        irp->IoStatus.Information = 0;
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

class UserIo : public ::testing::Test {
protected:
    UserIo() : machine_(sim::RecordingViolations()) {
        g_seen.clear();
        g_held = nullptr;
        g_late_output = nullptr;
        InitializeTimer(&g_timer);
        InitializeDpc(&g_dpc, LateDpc, nullptr);
        for (uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL}) {
            driver_.MajorFunction[major] = Dispatch;
        }
        UnicodeString name{};
        InitUnicodeString(&name, u"\\Device\\nvTest000");
        EXPECT_EQ(CreateDevice(&driver_, 0, &name, kType, 0, false, &device_), STATUS_SUCCESS);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        UnicodeString link{};
        InitUnicodeString(&link, u"\\DosDevices\\nvTest000");
        EXPECT_EQ(CreateSymbolicLink(&link, &name), STATUS_SUCCESS);
        auto& processes = sim::ProcessTable::For(machine_);
        app_ = &processes.Create("app.exe", {"alice", false});
        tool_ = &processes.Create("tool.exe", {"root", true});
    }

    Handle Open(std::u16string_view name = u"\\\\.\\nvTest000") {
        Handle h = user::kNullHandle;
        EXPECT_EQ(user::OpenDevice(name, &h), STATUS_SUCCESS);
        return h;
    }

    sim::Machine machine_;
    DriverObject driver_;
    DeviceObject* device_ = nullptr;
    sim::Process* app_ = nullptr;
    sim::Process* tool_ = nullptr;
};

TEST_F(UserIo, OpensByNameLinkAndInterfaceWithTheRemainderForTheDriver) {
    // An interface on a physical device, with our device on top of its stack.
    DriverObject bus;
    DeviceObject* pdo = nullptr;
    ASSERT_EQ(detail::CreatePhysicalDevice(&bus, 0, u"PCI\\VEN_5AD1&DEV_6C30", &pdo), STATUS_SUCCESS);
    DeviceObject* fdo = nullptr;
    ASSERT_EQ(CreateDevice(&driver_, 0, nullptr, kType, 0, false, &fdo), STATUS_SUCCESS);
    AttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    const Guid klass = {0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};
    UnicodeString reference{};
    InitUnicodeString(&reference, u"{8AABA140-29B9-407a-B57B-E27237A831E4}");
    UnicodeString link{};
    ASSERT_EQ(RegisterDeviceInterface(pdo, &klass, &reference, &link), STATUS_SUCCESS);
    ASSERT_EQ(SetDeviceInterfaceState(&link, true), STATUS_SUCCESS);
    std::u16string path = u"\\\\?\\" + Text(link).substr(4);  // "\??\" as a program writes it
    FreeUnicodeString(&link);

    struct Case {
        std::u16string name;
        const DeviceObject* device;
        std::u16string remainder;
    };
    const Case cases[] = {
        {u"\\Device\\nvTest000", device_, u""},
        {u"\\\\.\\nvTest000", device_, u""},
        {u"\\\\.\\NVTEST000", device_, u""},
        {u"\\DosDevices\\nvTest000", device_, u""},
        {u"\\\\.\\nvTest000\\extra", device_, u"\\extra"},
        {path, fdo, u"\\{8AABA140-29B9-407a-B57B-E27237A831E4}"},
    };
    sim::ProcessScope as(*app_);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        g_seen.clear();
        Handle h = Open(c.name);
        ASSERT_NE(h, user::kNullHandle);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].major, IRP_MJ_CREATE);
        EXPECT_EQ(g_seen[0].name, c.remainder);
        EXPECT_EQ(g_seen[0].file->Device, c.device);
        EXPECT_EQ(g_seen[0].file->Owner, inspect::KernelProcess(app_));
        // Requests on the handle reach the same file object.
        FillRequest req{1, 0x11, {}, 0};
        uint8_t out = 0;
        EXPECT_EQ(user::DeviceIoControl(h, kFillBuffered, &req, sizeof req, &out, 1, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(g_seen.back().file, g_seen[0].file);
        EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    }
    // The ASCII form names the same device.
    Handle h = user::kNullHandle;
    EXPECT_EQ(user::OpenDevice(std::string_view("\\\\.\\nvTest000"), &h), STATUS_SUCCESS);
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

TEST_F(UserIo, OpenFailuresLeaveNoHandleAndNoReference) {
    DeviceObject* initialising = nullptr;
    UnicodeString name{};
    InitUnicodeString(&name, u"\\Device\\nvTest001");
    ASSERT_EQ(CreateDevice(&driver_, 0, &name, kType, 0, false, &initialising), STATUS_SUCCESS);
    DeviceObject* exclusive = nullptr;
    InitUnicodeString(&name, u"\\Device\\nvTest002");
    ASSERT_EQ(CreateDevice(&driver_, 0, &name, kType, 0, true, &exclusive), STATUS_SUCCESS);
    exclusive->Flags &= ~DO_DEVICE_INITIALIZING;

    sim::ProcessScope as(*app_);
    Handle first_exclusive = Open(u"\\Device\\nvTest002");
    struct Case {
        std::u16string name;
        NtStatus status;
    };
    const Case cases[] = {
        {u"\\\\.\\nothing", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"nvTest000", STATUS_OBJECT_NAME_INVALID},
        {u"\\\\.\\", STATUS_OBJECT_NAME_INVALID},
        {u"", STATUS_OBJECT_NAME_INVALID},
        {std::u16string(u"\\\\.\\nvTest000\0x", 16), STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\nvTest001", STATUS_DEVICE_NOT_READY},
        {u"\\Device\\nvTest002", STATUS_ACCESS_DENIED},           // exclusive and already open
        {u"\\\\.\\nvTest000\\refuse", STATUS_ACCESS_DENIED},      // the driver's own answer
    };
    for (const Case& c : cases) {
        Handle h = 77;
        EXPECT_EQ(user::OpenDevice(c.name, &h), c.status) << std::string(c.name.begin(), c.name.end());
        EXPECT_EQ(h, user::kNullHandle);
    }
    Handle h = 77;
    EXPECT_EQ(user::OpenDevice(std::string_view("\\\\.\\nv\xC3\xA9"), &h), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(h, user::kNullHandle);
    EXPECT_EQ(user::OpenHandleCount(), 1u);
    EXPECT_EQ(user::CloseHandle(first_exclusive), STATUS_SUCCESS);
    EXPECT_EQ(inspect::KnownFileObjects(), 0u);
    // No reference is left behind: a deleted device goes at once.
    DeleteDevice(device_);
    EXPECT_FALSE(inspect::DeviceAlive(device_));
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// Both methods give back only what the driver wrote; the direct one works in the caller's own
// bytes and gets only the input in a system buffer.
TEST_F(UserIo, BufferedAndOutDirectGiveBackOnlyWhatTheDriverWrote) {
    struct Case {
        const char* what;
        uint32_t code;
        uint32_t count;
        NtStatus status;     // kFillAndFail
        NtStatus expected;
        uint32_t returned;
        size_t changed;      // leading bytes of the caller's buffer the driver's answer replaced
    };
    const Case cases[] = {
        {"buffered, part", kFillBuffered, 5, 0, STATUS_SUCCESS, 5, 5},
        {"buffered, whole", kFillBuffered, 32, 0, STATUS_SUCCESS, 32, 32},
        {"buffered, nothing", kFillBuffered, 0, 0, STATUS_SUCCESS, 0, 0},
        {"out direct, part", kFillDirect, 7, 0, STATUS_SUCCESS, 7, 7},
        {"out direct, whole", kFillDirect, 32, 0, STATUS_SUCCESS, 32, 32},
        {"error copies nothing", kFillAndFail, 6, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, 0, 0},
        {"warning copies", kFillAndFail, 6, STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW, 6, 6},
    };
    sim::ProcessScope as(*app_);
    Handle h = Open();
    // A buffer of the process's own, and one from the program's untracked heap.
    auto* region = static_cast<uint8_t*>(app_->Allocate(64, sim::Protection::ReadWrite));
    std::vector<uint8_t> heap(32);
    for (uint8_t* out : {region, heap.data()}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::memset(out, 0xEE, 32);
            FillRequest req{c.count, 0xA5, {}, c.status};
            uint32_t returned = 99;
            EXPECT_EQ(user::DeviceIoControl(h, c.code, &req, sizeof req, out, 32, &returned), c.expected);
            EXPECT_EQ(returned, c.returned);
            for (size_t i = 0; i < 32; ++i) {
                ASSERT_EQ(out[i], i < c.changed ? 0xA5 : 0xEE) << "byte " << i;
            }
            const Seen& seen = g_seen.back();
            EXPECT_EQ(seen.input_length, sizeof req);
            EXPECT_EQ(seen.output_length, 32u);
            EXPECT_FALSE(seen.system_buffer_is_callers);
            EXPECT_EQ(seen.process_id, app_->id());
        }
    }
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_TRUE(inspect::LiveMdls().empty());
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

TEST_F(UserIo, TheDriverSeesWhoCalls) {
    WhoAmI who{};
    for (sim::Process* p : {app_, tool_}) {
        sim::ProcessScope as(*p);
        Handle h = Open();
        uint32_t returned = 0;
        ASSERT_EQ(user::DeviceIoControl(h, kWhoAmI, nullptr, 0, &who, sizeof who, &returned), STATUS_SUCCESS);
        EXPECT_EQ(returned, sizeof who);
        EXPECT_EQ(who.is_admin, p->user().is_admin ? 1u : 0u);
        EXPECT_EQ(who.process_id, p->id());
        EXPECT_EQ(std::u16string(who.user), p == tool_ ? u"root" : u"alice");
        EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    }
    // A request built in kernel mode is trusted and belongs to no process.
    Event done;
    InitializeEvent(&done, EventType::Notification, false);
    IoStatusBlock iosb;
    who = WhoAmI{};
    Irp* irp = BuildDeviceIoControlRequest(kWhoAmI, device_, nullptr, 0, &who, sizeof who, false, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(CallDriver(device_, irp), STATUS_SUCCESS);
    EXPECT_EQ(who.is_admin, 1u);
    EXPECT_EQ(who.process_id, 0u);
    EXPECT_EQ(std::u16string(who.user), u"SYSTEM");
    // A name that does not fit is refused whole.
    std::array<char16_t, 2> small{};
    UnicodeString name{0, 4, small.data()};
    Irp* probe = AllocateIrp(1);
    probe->RequestorMode = AccessMode::User;
    probe->Thread_ = inspect::KernelProcess(app_);
    EXPECT_EQ(GetRequestorUserName(probe, &name), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(name.Length, 0u);
    FreeIrp(probe);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

TEST_F(UserIo, CloseSendsCleanupThenCloseAndEndingAProcessClosesItsHandles) {
    Handle h = user::kNullHandle;
    {
        sim::ProcessScope as(*app_);
        h = Open();
        EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
        EXPECT_EQ(user::CloseHandle(h), STATUS_INVALID_HANDLE);
    }
    ASSERT_EQ(g_seen.size(), 3u);
    const uint8_t order[] = {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_seen[i].major, order[i]);
        EXPECT_EQ(g_seen[i].file, g_seen[0].file);
        EXPECT_EQ(g_seen[i].process_id, app_->id());
    }

    g_seen.clear();
    Handle tools = user::kNullHandle;
    {
        sim::ProcessScope as(*tool_);
        tools = Open();
        Open();
        EXPECT_EQ(user::OpenHandleCount(), 2u);
    }
    tool_->End();
    ASSERT_EQ(g_seen.size(), 6u);
    for (size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(g_seen[i].major, i % 2 == 0 ? IRP_MJ_CLEANUP : IRP_MJ_CLOSE);
        EXPECT_EQ(g_seen[i].process_id, tool_->id());
    }
    {
        // The ended process's handles are gone for good.
        sim::ProcessScope as(*tool_);
        EXPECT_EQ(user::OpenHandleCount(), 0u);
        uint8_t out = 0;
        EXPECT_EQ(user::DeviceIoControl(tools, kFillBuffered, nullptr, 0, &out, 1, nullptr), STATUS_INVALID_HANDLE);
    }
    EXPECT_EQ(inspect::KnownFileObjects(), 0u);
    DeleteDevice(device_);
    EXPECT_FALSE(inspect::DeviceAlive(device_));  // every open's reference is gone
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

TEST_F(UserIo, BadHandlesAndBuffersAreRefusedBeforeTheDriverSeesThem) {
    Handle other = user::kNullHandle;
    {
        sim::ProcessScope as(*tool_);
        other = Open();
    }
    sim::ProcessScope as(*app_);
    Handle h = Open();
    Handle closed = Open();
    EXPECT_EQ(user::CloseHandle(closed), STATUS_SUCCESS);
    auto* read_only = static_cast<uint8_t*>(app_->Allocate(4096, sim::Protection::ReadOnly));
    auto* own = static_cast<uint8_t*>(app_->Allocate(4096, sim::Protection::ReadWrite));
    auto* foreign = static_cast<uint8_t*>(tool_->Allocate(4096, sim::Protection::ReadWrite));
    FillRequest req{4, 1, {}, 0};
    uint8_t out[8] = {};

    struct Case {
        const char* what;
        Handle handle;
        uint32_t code;
        const void* in;
        uint32_t in_length;
        void* out;
        uint32_t out_length;
        NtStatus status;
    };
    const Case cases[] = {
        {"null handle", user::kNullHandle, kFillBuffered, &req, sizeof req, out, 8, STATUS_INVALID_HANDLE},
        {"made-up handle", 0x1234, kFillBuffered, &req, sizeof req, out, 8, STATUS_INVALID_HANDLE},
        {"closed handle", closed, kFillBuffered, &req, sizeof req, out, 8, STATUS_INVALID_HANDLE},
        {"another process's handle", other, kFillBuffered, &req, sizeof req, out, 8, STATUS_INVALID_HANDLE},
        {"null input", h, kFillBuffered, nullptr, 8, out, 8, user::STATUS_ACCESS_VIOLATION},
        {"null output", h, kFillBuffered, &req, sizeof req, nullptr, 8, user::STATUS_ACCESS_VIOLATION},
        {"null direct output", h, kFillDirect, &req, sizeof req, nullptr, 8, user::STATUS_ACCESS_VIOLATION},
        {"output read-only", h, kFillBuffered, &req, sizeof req, read_only, 8, user::STATUS_ACCESS_VIOLATION},
        {"direct output read-only", h, kFillDirect, &req, sizeof req, read_only, 8, user::STATUS_ACCESS_VIOLATION},
        {"output past the region", h, kFillDirect, &req, sizeof req, own + 4092, 8, user::STATUS_ACCESS_VIOLATION},
        {"input of another process", h, kFillBuffered, foreign, 8, out, 8, user::STATUS_ACCESS_VIOLATION},
        {"system buffer beyond the pool", h, kFillBuffered, &req, 65u << 20, out, 8, STATUS_INSUFFICIENT_RESOURCES},
    };
    size_t seen_before = g_seen.size();
    for (const Case& c : cases) {
        uint32_t returned = 99;
        EXPECT_EQ(user::DeviceIoControl(c.handle, c.code, c.in, c.in_length, c.out, c.out_length, &returned),
                  c.status)
            << c.what;
        EXPECT_EQ(returned, 0u) << c.what;
    }
    EXPECT_EQ(g_seen.size(), seen_before);
    // Empty buffers may be null; a read-only buffer may be input.
    EXPECT_EQ(user::DeviceIoControl(h, kFillBuffered, nullptr, 0, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
    uint32_t returned = 99;
    EXPECT_EQ(user::DeviceIoControl(h, kFillBuffered, read_only, sizeof req, out, 8, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 0u);  // the zeroed page asks for no bytes
    EXPECT_EQ(g_seen.size(), seen_before + 2);
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_TRUE(inspect::LiveMdls().empty());
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

TEST_F(UserIo, APendingRequestIsWaitedForUntilTheDriverCompletesIt) {
    sim::ProcessScope as(*app_);
    Handle h = Open();
    auto* region = static_cast<uint8_t*>(app_->Allocate(4096, sim::Protection::ReadWrite));
    for (uint32_t code : {kLateBuffered, kLateDirect}) {
        std::memset(region, 0xEE, 16);
        FillRequest req{3, 0x3C, {}, 0};
        uint32_t returned = 0;
        sim::Nanos start = machine_.Now();
        EXPECT_EQ(user::DeviceIoControl(h, code, &req, sizeof req, region, 16, &returned), STATUS_SUCCESS);
        EXPECT_EQ(g_held, nullptr);  // the DPC has run
        EXPECT_GE(machine_.Now() - start, 10 * sim::kMilli);
        EXPECT_EQ(returned, 3u);
        const uint8_t expected[6] = {0x3C, 0x3C, 0x3C, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(std::memcmp(region, expected, sizeof expected), 0);
    }
    EXPECT_TRUE(inspect::LiveMdls().empty());
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// A request that pends but is complete before its dispatch returns has nothing left to wait
// for: its caller gets the answer at once, and the handle serves the next request as before.
TEST_F(UserIo, ARequestCompletedBeforeItsDispatchReturnsIsNotWaitedFor) {
    sim::ProcessScope as(*app_);
    Handle h = Open();
    std::vector<uint8_t> out(8, 0xEE);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        FillRequest late{3, 0x3C, {}, 0};
        uint32_t returned = 0;
        const sim::Nanos start = machine_.Now();
        ASSERT_EQ(user::DeviceIoControl(h, kLateWithinDispatch, &late, sizeof late, out.data(), 8, &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(g_held, nullptr);
        EXPECT_LT(machine_.Now() - start, 3 * sim::kMilli);  // the dispatch's own 2 ms, no more
        EXPECT_EQ(returned, 3u);
        EXPECT_EQ(out, (std::vector<uint8_t>{0x3C, 0x3C, 0x3C, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
        FillRequest now{2, 0x11, {}, 0};
        ASSERT_EQ(user::DeviceIoControl(h, kFillBuffered, &now, sizeof now, out.data(), 8, &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, 2u);
        out.assign(8, 0xEE);
    }
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// A handle's requests share one system buffer while they come one after the other: what a
// driver left in it must not reach the next request. A request sent on the same handle while
// another one pends gets a buffer of its own, and each answer reaches its own caller.
TEST_F(UserIo, RequestsOnOneHandleNeverSeeEachOthersBuffers) {
    sim::ProcessScope as(*app_);
    Handle h = Open();
    std::vector<uint8_t> out(64, 0xEE);
    FillRequest req{4, 0xA5, {}, 0};
    // The driver scribbles over everything after its answer.
    ASSERT_EQ(user::DeviceIoControl(h, kFillBuffered, &req, sizeof req, out.data(), 64, nullptr), STATUS_SUCCESS);
    for (uint32_t out_length : {64u, 32u, 64u}) {
        ASSERT_EQ(user::DeviceIoControl(h, kFillBuffered, &req, sizeof req, out.data(), out_length, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(g_seen.back().after_input, std::vector<uint8_t>(out_length - sizeof req, 0)) << out_length;
    }

    std::vector<uint8_t> late_out(16, 0xEE);
    bool late_done = false;
    machine_.scheduler().Spawn("second thread", [&] {
        sim::ProcessScope same(*app_);
        FillRequest late{3, 0x3C, {}, 0};
        uint32_t returned = 0;
        EXPECT_EQ(user::DeviceIoControl(h, kLateBuffered, &late, sizeof late, late_out.data(), 16, &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, 3u);
        late_done = true;
    });
    machine_.RunFor(sim::kMilli);  // the late request now pends in the driver
    ASSERT_NE(g_held, nullptr);
    FillRequest now{5, 0x11, {}, 0};
    uint32_t returned = 0;
    ASSERT_EQ(user::DeviceIoControl(h, kFillBuffered, &now, sizeof now, out.data(), 16, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 5u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11, 0x11, 0xEE}));
    EXPECT_FALSE(late_done);
    machine_.RunFor(20 * sim::kMilli);
    EXPECT_TRUE(late_done);
    EXPECT_EQ(std::vector<uint8_t>(late_out.begin(), late_out.begin() + 4), (std::vector<uint8_t>{0x3C, 0x3C, 0x3C, 0xEE}));
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// A program may close a handle while another of its threads still waits for a request on it:
// that thread gets its answer all the same, in its own buffer.
TEST_F(UserIo, AHandleClosedWhileItsRequestPendsStillAnswersTheWaitingThread) {
    sim::ProcessScope as(*app_);
    Handle h = Open();
    std::vector<uint8_t> late_out(8, 0xEE);
    NtStatus status = STATUS_UNSUCCESSFUL;
    uint32_t returned = 0;
    bool done = false;
    machine_.scheduler().Spawn("waiting thread", [&] {
        sim::ProcessScope same(*app_);
        FillRequest late{3, 0x3C, {}, 0};
        status = user::DeviceIoControl(h, kLateBuffered, &late, sizeof late, late_out.data(), 8, &returned);
        done = true;
    });
    machine_.RunFor(sim::kMilli);  // the request now pends in the driver
    ASSERT_NE(g_held, nullptr);
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_FALSE(done);
    machine_.RunFor(20 * sim::kMilli);
    ASSERT_TRUE(done);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(late_out, (std::vector<uint8_t>{0x3C, 0x3C, 0x3C, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// A driver that returns without completing and without pending leaves nothing to wait for;
// its late completion must not reach the caller's buffer any more.
TEST_F(UserIo, ADriverThatNeitherCompletesNorPendsIsReportedAndItsLateCompletionIsHarmless) {
    sim::ProcessScope as(*app_);
    Handle h = Open();
    std::vector<uint8_t> out(8, 0xEE);
    FillRequest req{4, 0x77, {}, 0};
    EXPECT_EQ(user::DeviceIoControl(h, kForget, &req, sizeof req, out.data(), 8, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(machine_.HasViolation("without completing the request or marking it pending"));
    ASSERT_NE(g_held, nullptr);
    Fill(g_held, req);
    Complete(g_held, STATUS_SUCCESS);
    EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
}

uintptr_t PageOffset(const void* p) {
    return reinterpret_cast<uintptr_t>(p) & (kPageSize - 1);
}

// The driver reaches the caller's bytes itself. Memory the process holds reaches it as it
// stands, so what the driver leaves there stays; the program's own stack and heap reach it in
// a region of the process for the call, and only what the driver reports comes back.
TEST_F(UserIo, NeitherWorksInTheCallersBytesWhereverTheyLie) {
    sim::ProcessScope as(*app_);
    Handle h = Open();
    auto* region = static_cast<uint8_t*>(app_->Allocate(2 * 4096, sim::Protection::ReadWrite));
    uint8_t* region_input = region + 4096 + 12;
    std::vector<uint8_t> heap(64);
    FillRequest stack_input{};
    struct Place {
        const char* what;
        void* in;
        uint8_t* out;
        bool in_held;
        bool out_held;
    };
    const Place places[] = {
        {"region to region", region_input, region, true, true},
        {"stack to heap", &stack_input, heap.data() + 3, false, false},
        {"stack to region", &stack_input, region, false, true},
        {"region to heap", region_input, heap.data() + 3, true, false},
    };
    struct Case {
        const char* what;
        uint32_t count;
        NtStatus status;
        uint32_t returned;
    };
    const Case cases[] = {
        {"part", 5, STATUS_SUCCESS, 5},
        {"whole", 32, STATUS_SUCCESS, 32},
        {"nothing", 0, STATUS_SUCCESS, 0},
        {"warning", 6, STATUS_BUFFER_OVERFLOW, 6},
        {"error", 6, STATUS_INVALID_PARAMETER, 0},
    };
    const size_t regions = app_->regions().size();
    for (const Place& place : places) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(place.what) + ", " + c.what);
            FillRequest req{c.count, 0xA5, {}, c.status};
            std::memcpy(place.in, &req, sizeof req);
            std::memset(place.out, 0xEE, 32);
            uint32_t returned = 99;
            EXPECT_EQ(user::DeviceIoControl(h, kNeitherFill, place.in, sizeof req, place.out, 32, &returned),
                      c.status);
            EXPECT_EQ(returned, c.returned);
            for (size_t i = 0; i < 32; ++i) {
                // In the process's memory the driver's writes are the caller's bytes; in the
                // program's own, the reported ones come back.
                uint8_t expected = place.out_held ? (i < c.count ? 0xA5 : 0x55) : (i < c.returned ? 0xA5 : 0xEE);
                ASSERT_EQ(place.out[i], expected) << "byte " << i;
            }
            const Seen& seen = g_seen.back();
            EXPECT_EQ(seen.probe, STATUS_SUCCESS);
            EXPECT_EQ(seen.mode, AccessMode::User);
            EXPECT_EQ(seen.process_id, app_->id());
            EXPECT_EQ(seen.input_length, sizeof req);
            EXPECT_EQ(seen.output_length, 32u);
            EXPECT_EQ(seen.type3 == place.in, place.in_held);
            EXPECT_EQ(seen.user_buffer == place.out, place.out_held);
            EXPECT_EQ(PageOffset(seen.type3), PageOffset(place.in));
            EXPECT_EQ(PageOffset(seen.user_buffer), PageOffset(place.out));
            EXPECT_EQ(app_->regions().size(), regions);  // the stand-ins are given back
        }
    }
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_TRUE(inspect::LiveMdls().empty());
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// One buffer of the program's stays one for the driver, at its offset in its page: a request
// working in place sees its own writes, and the pages it spans are all there.
TEST_F(UserIo, NeitherKeepsAProgramBufferWholeAndAtItsPageOffset) {
    sim::ProcessScope as(*app_);
    Handle h = Open();
    std::vector<uint8_t> heap(4 * 4096);
    uint8_t* p = heap.data() + ((4093 - PageOffset(heap.data())) & (kPageSize - 1));
    ASSERT_EQ(PageOffset(p), 4093u);
    for (size_t i = 0; i < 4100; ++i) p[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> before(p, p + 4100);

    // The same 4100 bytes in and out: they span three pages.
    uint32_t returned = 0;
    ASSERT_EQ(user::DeviceIoControl(h, kNeitherIncrement, p, 4100, p, 4100, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 4100u);
    EXPECT_EQ(g_seen.back().type3, g_seen.back().user_buffer);
    EXPECT_EQ(PageOffset(g_seen.back().user_buffer), 4093u);
    EXPECT_NE(g_seen.back().user_buffer, p);
    for (size_t i = 0; i < 4100; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(before[i] + 1)) << "byte " << i;

    // The output 8 bytes into the input: front to back, each byte the driver reads past the
    // first 8 is one it wrote itself.
    std::memcpy(p, before.data(), 4100);
    ASSERT_EQ(user::DeviceIoControl(h, kNeitherIncrement, p, 72, p + 8, 64, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 64u);
    EXPECT_EQ(static_cast<const uint8_t*>(g_seen.back().user_buffer) - static_cast<const uint8_t*>(g_seen.back().type3),
              8);
    for (size_t i = 0; i < 8; ++i) ASSERT_EQ(p[i], before[i]) << "byte " << i;
    for (size_t i = 0; i < 64; ++i) {
        ASSERT_EQ(p[8 + i], static_cast<uint8_t>(before[i % 8] + i / 8 + 1)) << "byte " << 8 + i;
    }
    EXPECT_EQ(p[72], before[72]);
    EXPECT_TRUE(app_->regions().empty());
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// Nothing is refused before the driver: what the caller may not use that way fails in the
// driver's probe, with the driver's status, and no byte of the caller's changes.
TEST_F(UserIo, NeitherBuffersTheDriversProbeRefusesChangeNothing) {
    sim::ProcessScope as(*app_);
    Handle h = Open();
    auto* read_only = static_cast<uint8_t*>(app_->Allocate(4096, sim::Protection::ReadWrite));
    auto* own = static_cast<uint8_t*>(app_->Allocate(4096, sim::Protection::ReadWrite));
    auto* foreign = static_cast<uint8_t*>(tool_->Allocate(4096, sim::Protection::ReadWrite));
    for (uint8_t* r : {read_only, own, foreign}) std::memset(r, 0xEE, 4096);
    ASSERT_TRUE(app_->Protect(read_only, sim::Protection::ReadOnly));
    auto* kernel = reinterpret_cast<uint8_t*>(uintptr_t{0xFFFFF80000001000});
    auto* past_user = reinterpret_cast<uint8_t*>(kHighestUserAddress - 3);
    FillRequest req{4, 0xA5, {}, 0};

    struct Case {
        const char* what;
        const void* in;
        uint32_t in_length;
        void* out;
        uint32_t out_length;
    };
    const Case cases[] = {
        {"read-only region as output", &req, sizeof req, read_only, 8},
        {"output past the end of a region", &req, sizeof req, own + 4092, 8},
        {"another process's region as output", &req, sizeof req, foreign, 8},
        {"another process's region as input", foreign, sizeof req, own, 8},
        {"null output", &req, sizeof req, nullptr, 8},
        {"null input", nullptr, sizeof req, own, 8},
        {"kernel address as output", &req, sizeof req, kernel, 8},
        {"kernel address as input", kernel, sizeof req, own, 8},
        {"output past the user range", &req, sizeof req, past_user, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t seen_before = g_seen.size();
        uint32_t returned = 99;
        EXPECT_EQ(user::DeviceIoControl(h, kNeitherFill, c.in, c.in_length, c.out, c.out_length, &returned),
                  STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(returned, 0u);
        ASSERT_EQ(g_seen.size(), seen_before + 1);
        EXPECT_EQ(g_seen.back().probe, STATUS_ACCESS_VIOLATION);
        // Only the program's own memory is placed elsewhere.
        if (c.in != &req) {
            EXPECT_EQ(g_seen.back().type3, c.in);
        }
        EXPECT_EQ(g_seen.back().user_buffer, c.out);
    }
    for (uint8_t* r : {read_only, own, foreign}) {
        EXPECT_EQ(std::vector<uint8_t>(r, r + 4096), std::vector<uint8_t>(4096, 0xEE));
    }
    EXPECT_EQ(app_->regions().size(), 2u);
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// The driver may keep the request and finish it later through the pages it locked; the
// program's buffer has its stand-in until then.
TEST_F(UserIo, APendingNeitherRequestIsWaitedForInTheCallersBytes) {
    sim::ProcessScope as(*app_);
    Handle h = Open();
    auto* region = static_cast<uint8_t*>(app_->Allocate(4096, sim::Protection::ReadWrite));
    std::vector<uint8_t> heap(16);
    for (uint8_t* out : {region, heap.data()}) {
        SCOPED_TRACE(out == region ? "region" : "heap");
        std::memset(out, 0xEE, 16);
        FillRequest req{3, 0x3C, {}, 0};
        uint32_t returned = 0;
        sim::Nanos start = machine_.Now();
        EXPECT_EQ(user::DeviceIoControl(h, kNeitherLate, &req, sizeof req, out, 16, &returned), STATUS_SUCCESS);
        EXPECT_EQ(g_held, nullptr);  // the DPC has run
        EXPECT_GE(machine_.Now() - start, 10 * sim::kMilli);
        EXPECT_EQ(returned, 3u);
        const uint8_t expected[6] = {0x3C, 0x3C, 0x3C, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(std::memcmp(out, expected, sizeof expected), 0);
        EXPECT_EQ(app_->regions().size(), 1u);
    }
    EXPECT_TRUE(inspect::LiveMdls().empty());
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

}  // namespace
