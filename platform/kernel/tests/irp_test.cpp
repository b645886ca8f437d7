// Requests: dispatch through a device stack, completion routines, device-control requests,
// the rules a driver must keep, cancellation and the cancel-safe queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"

namespace kern {
namespace {

// Creates a device of type 0xC211 with no name and no extension, then clears
// DO_DEVICE_INITIALIZING, leaving it ready to be attached to and sent requests.
DeviceObject* MakeDevice(DriverObject* driver) {
    DeviceObject* d = nullptr;
    EXPECT_EQ(CreateDevice(driver, 0, nullptr, 0xC211, 0, false, &d), STATUS_SUCCESS);
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    return d;
}

// ---- A three-device stack: a filter on a function device on a bus device ----
//
// The filter passes requests on with a completion routine; the function device forwards them
// and waits for the lower one to finish (the routine stops completion), then adds its part;
// the bus device pends each request and completes it from its DPC.
std::vector<std::string> g_log;
// The lower devices that FdoDispatch and FilterDispatch forward to. The stack test sets them from
// AttachDeviceToDeviceStack before any request is sent.
DeviceObject* g_lower_of_fdo = nullptr;
DeviceObject* g_lower_of_filter = nullptr;

// Gets the device and request that BusDispatch passed to RequestDpc. It runs at DISPATCH_LEVEL,
// logged as 2, and completes the request with 4 bytes, which starts completion back up the stack.
void BusDpc(Dpc*, void* device, void* irp, void*) {
    g_log.push_back(
        std::string("bus dpc at level ") + std::to_string(CurrentIrql()) +
        (device != nullptr && static_cast<Irp*>(irp) != nullptr ? " with device and request" : ""));
    auto* r = static_cast<Irp*>(irp);
    r->IoStatus.Status = STATUS_SUCCESS;
    r->IoStatus.Information = 4;
    CompleteRequest(r, 0);
}

NtStatus BusDispatch(DeviceObject* device, Irp* irp) {
    g_log.push_back("bus dispatch");
    // The pending mark goes with the STATUS_PENDING return. It also makes PendingReturned true for
    // the routine above, which the fdo routine logs.
    MarkIrpPending(irp);
    RequestDpc(device, irp, nullptr);
    return STATUS_PENDING;
}

DeviceObject* g_fdo = nullptr;
// Runs when the bus completes the request; its device is the fdo, whose location set it. Setting
// the event wakes FdoDispatch. STATUS_MORE_PROCESSING_REQUIRED halts completion, so the fdo owns
// the request again.
NtStatus FdoRoutine(DeviceObject* device, Irp* irp, void* context) {
    g_log.push_back(std::string("fdo routine, own device ") + (device == g_fdo ? "yes" : "no") +
                    (irp->PendingReturned ? ", pending returned" : ""));
    SetEvent(static_cast<Event*>(context));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NtStatus FdoDispatch(DeviceObject*, Irp* irp) {
    g_log.push_back("fdo dispatch");
    // The event lives on this frame, so the dispatch must not return before the routine has set
    // it. Waiting only on a pending return is enough, because a synchronous return means the
    // routine already ran inside the lower completion.
    Event done;
    InitializeEvent(&done, EventType::Notification, false);
    CopyCurrentIrpStackLocationToNext(irp);
    SetCompletionRoutine(irp, FdoRoutine, &done, true, true, true);
    if (CallDriver(g_lower_of_fdo, irp) == STATUS_PENDING) WaitForSingleObject(&done, nullptr);
    g_log.push_back("fdo resumes with " + std::to_string(irp->IoStatus.Information) + " bytes");
    // The 4 bytes from the bus plus 1 give the 5 that the test expects in the caller's status
    // block.
    irp->IoStatus.Information += 1;
    NtStatus status = irp->IoStatus.Status;
    // A second completion is allowed because the routine stopped the first; this one resumes at
    // the filter's location. The fdo returns the status itself with no pending mark, which is why
    // the filter routine logs no pending returned.
    CompleteRequest(irp, 0);
    return status;
}

DeviceObject* g_filter = nullptr;
// Returning STATUS_SUCCESS lets completion reach the caller: the built request's status block and
// event are filled, and the request is freed.
NtStatus FilterRoutine(DeviceObject* device, Irp* irp, void*) {
    g_log.push_back(std::string("filter routine") +
                    (device == g_filter ? " on the filter" : " on another device") +
                    (irp->PendingReturned ? ", pending returned" : ""));
    return STATUS_SUCCESS;
}

NtStatus FilterDispatch(DeviceObject*, Irp* irp) {
    g_log.push_back("filter dispatch");
    CopyCurrentIrpStackLocationToNext(irp);
    SetCompletionRoutine(irp, FilterRoutine, nullptr, true, true, true);
    return CallDriver(g_lower_of_filter, irp);
}

// Sends one buffered device-control request through filter, fdo and bus. It checks the order of
// dispatches, the DPC and the completion routines in the shared log.
TEST(Requests, StackDispatchAndCompletionBottomUpWithAStopInTheMiddle) {
    sim::Machine machine;
    DriverObject bus;
    DriverObject function;
    DriverObject filter;
    bus.MajorFunction[IRP_MJ_DEVICE_CONTROL] = BusDispatch;
    function.MajorFunction[IRP_MJ_DEVICE_CONTROL] = FdoDispatch;
    filter.MajorFunction[IRP_MJ_DEVICE_CONTROL] = FilterDispatch;
    DeviceObject* pdo = MakeDevice(&bus);
    InitializeDpcRequest(pdo, BusDpc);
    DeviceObject* fdo = MakeDevice(&function);
    DeviceObject* top = MakeDevice(&filter);
    g_lower_of_fdo = AttachDeviceToDeviceStack(fdo, pdo);
    // Attaching to the pdo's stack puts the filter on its topmost device, which is by then the
    // fdo. The logged order, filter then fdo then bus, shows the filter forwards to the fdo.
    g_lower_of_filter = AttachDeviceToDeviceStack(top, pdo);
    g_filter = top;
    g_fdo = fdo;
    g_log.clear();

    Event event;
    InitializeEvent(&event, EventType::Notification, false);
    // Seeded with STATUS_PENDING and 99, so the checks below prove that completion overwrote both.
    IoStatusBlock iosb{STATUS_PENDING, 99};
    uint8_t out[8] = {};
    Irp* irp = BuildDeviceIoControlRequest(CtlCode(0xC211, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), top, nullptr,
                                           0, out, sizeof out, false, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // One location for each of the three devices, taken from the top device's stack size.
    EXPECT_EQ(irp->StackCount, 3);
    NtStatus status = CallDriver(top, irp);
    // The filter returns what the fdo returned synchronously, so the caller sees success, not
    // STATUS_PENDING.
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "filter dispatch",
                         "fdo dispatch",
                         "bus dispatch",
                         "bus dpc at level 2 with device and request",
                         "fdo routine, own device yes, pending returned",
                         "fdo resumes with 4 bytes",
                         "filter routine on the filter",
                     }));
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5u);
    EXPECT_EQ(ReadStateEvent(&event), 1);
    EXPECT_EQ(inspect::LiveIrps(), 0u);  // a built request goes with its completion
}

// ---- Which completion routines run ----
NtStatus g_reply = STATUS_SUCCESS;
// g_reply is the status CompleteAtOnce completes with. g_pend makes it mark the request pending
// and return STATUS_PENDING.
bool g_pend = false;
NtStatus CompleteAtOnce(DeviceObject*, Irp* irp) {
    if (g_pend) MarkIrpPending(irp);
    irp->IoStatus.Status = g_reply;
    CompleteRequest(irp, 0);
    return g_pend ? STATUS_PENDING : g_reply;
}

struct Seen {
    int calls = 0;
    bool pending_returned = false;
    // Starts at a non-null value, so the later check for a null device proves that Watch wrote it.
    DeviceObject* device = reinterpret_cast<DeviceObject*>(1);
};
NtStatus Watch(DeviceObject* device, Irp* irp, void* context) {
    auto* s = static_cast<Seen*>(context);
    ++s->calls;
    s->pending_returned = irp->PendingReturned;
    s->device = device;
    // Stopping completion keeps the request alive after CompleteRequest, so the test can read it
    // and free it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST(Requests, CompletionRoutinesRunWhenTheirConditionHolds) {
    sim::Machine machine;
    DriverObject driver;
    driver.MajorFunction[IRP_MJ_READ] = CompleteAtOnce;
    DeviceObject* dev = MakeDevice(&driver);
    struct Case {
        NtStatus status;
        bool cancelled, on_success, on_error, on_cancel, pend;
        bool invoked;
    };
    // In the third row, STATUS_BUFFER_OVERFLOW fails the success test, so only on_error invokes
    // the routine. The last row completes with STATUS_CANCELLED while Cancel is false, and
    // on_cancel alone does not fire. The cancel condition follows the Cancel flag, not the status.
    const Case cases[] = {
        {STATUS_SUCCESS, false, true, false, false, false, true},
        {STATUS_SUCCESS, false, false, true, true, false, false},
        {STATUS_BUFFER_OVERFLOW, false, false, true, false, false, true},  // a warning is no success
        {STATUS_INVALID_PARAMETER, false, true, false, false, false, false},
        {STATUS_INVALID_PARAMETER, false, false, true, false, true, true},
        {STATUS_CANCELLED, true, false, false, true, false, true},
        {STATUS_CANCELLED, false, false, false, true, false, false},
    };
    for (const auto& c : cases) {
        Irp* irp = AllocateIrp(dev->StackSize);
        // The caller fills the next location, which becomes the device's current one once
        // CallDriver moves down.
        GetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        Seen seen;
        SetCompletionRoutine(irp, Watch, &seen, c.on_success, c.on_error, c.on_cancel);
        irp->Cancel = c.cancelled;
        g_reply = c.status;
        g_pend = c.pend;
        NtStatus s = CallDriver(dev, irp);
        // A pending dispatch returns STATUS_PENDING whatever status it completed with.
        EXPECT_EQ(s, c.pend ? STATUS_PENDING : c.status);
        EXPECT_EQ(seen.calls, c.invoked ? 1 : 0) << std::hex << static_cast<uint32_t>(c.status);
        if (c.invoked) {
            EXPECT_EQ(seen.pending_returned, c.pend);
            EXPECT_EQ(seen.device, nullptr);  // the creator of the request has no device
        }
        FreeIrp(irp);
    }
    EXPECT_TRUE(machine.violations().empty());
}

// ---- Device-control requests and their buffers ----
struct SeenRequest {
    // What ControlDispatch saw. first_input_byte stays 0 when there is no system buffer or no
    // input.
    void* system_buffer;
    void* type3;
    void* user_buffer;
    Mdl* mdl;
    uint32_t in, out;
    uint8_t first_input_byte;
};
SeenRequest g_seen;
uint64_t g_information = 0;

NtStatus ControlDispatch(DeviceObject*, Irp* irp) {
    IoStackLocation* s = GetCurrentIrpStackLocation(irp);
    auto& p = s->Parameters.DeviceIoControl;
    g_seen = {irp->SystemBuffer,
              p.Type3InputBuffer,
              irp->UserBuffer,
              irp->MdlAddress,
              p.InputBufferLength,
              p.OutputBufferLength,
              0};
    if (irp->SystemBuffer != nullptr && p.InputBufferLength > 0) {
        g_seen.first_input_byte = *static_cast<uint8_t*>(irp->SystemBuffer);
    }
    // A buffered request answers in the same system buffer it got its input in.
    if (CtlMethod(p.IoControlCode) == METHOD_BUFFERED && irp->SystemBuffer != nullptr) {
        // Writes max(input, output) bytes, 6 in this test. Information then decides how many of
        // them reach the caller.
        std::memset(irp->SystemBuffer, 0xA5, std::max(p.InputBufferLength, p.OutputBufferLength));
    }
    irp->IoStatus.Status = g_reply;
    irp->IoStatus.Information = g_information;
    CompleteRequest(irp, 0);
    return g_reply;
}

TEST(Requests, DeviceControlBuffersFollowTheMethod) {
    sim::Machine machine(sim::RecordingViolations());
    DriverObject driver;
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = ControlDispatch;
    DeviceObject* dev = MakeDevice(&driver);
    uint8_t in[4] = {7, 8, 9, 10};
    uint8_t out[6];
    IoStatusBlock iosb;
    // Each run zeroes the caller's output, so a check on out shows only what this request copied
    // back. It also sets the reply and Information before building the request.
    auto run = [&](uint32_t method, NtStatus reply, uint64_t information, bool internal = false) {
        std::memset(out, 0, sizeof out);
        g_seen = {};
        g_reply = reply;
        g_information = information;
        Irp* irp = BuildDeviceIoControlRequest(CtlCode(0xC211, 0x812, method, FILE_ANY_ACCESS), dev, in,
                                               sizeof in, out, sizeof out, internal, nullptr, &iosb);
        EXPECT_NE(irp, nullptr);
        return CallDriver(dev, irp);
    };

    EXPECT_EQ(run(METHOD_BUFFERED, STATUS_SUCCESS, 3), STATUS_SUCCESS);
    // Buffered input is copied into a separate system buffer: the byte read is 7, but the pointer
    // differs from in.
    EXPECT_NE(g_seen.system_buffer, static_cast<void*>(in));
    EXPECT_EQ(g_seen.first_input_byte, 7);
    EXPECT_EQ(g_seen.in, 4u);
    EXPECT_EQ(g_seen.out, 6u);
    EXPECT_EQ(iosb.Information, 3u);
    // Information 3 copies back 3 of the 6 bytes the driver wrote.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0xA5, 0xA5, 0xA5, 0, 0, 0}));

    // A failed request copies nothing back; a warning still does.
    EXPECT_EQ(run(METHOD_BUFFERED, STATUS_INVALID_PARAMETER, 3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_PARAMETER);
    // With Information 6, the warning copies all six bytes, so the last one is 0xA5.
    EXPECT_EQ(run(METHOD_BUFFERED, STATUS_BUFFER_OVERFLOW, 6), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(out[5], 0xA5);
    EXPECT_TRUE(machine.violations().empty());

    // A driver claiming more bytes than the caller's buffer holds is caught, and only the
    // buffer is filled.
    EXPECT_EQ(run(METHOD_BUFFERED, STATUS_SUCCESS, 64), STATUS_SUCCESS);
    EXPECT_TRUE(machine.HasViolation("64 bytes for a 6-byte output buffer"));
    machine.ClearViolations();

    EXPECT_EQ(run(METHOD_NEITHER, STATUS_SUCCESS, 0), STATUS_SUCCESS);
    // METHOD_NEITHER hands the driver the caller's raw pointers: input through Type3InputBuffer,
    // output through UserBuffer, and no system buffer.
    EXPECT_EQ(g_seen.type3, static_cast<void*>(in));
    EXPECT_EQ(g_seen.user_buffer, static_cast<void*>(out));
    EXPECT_EQ(g_seen.system_buffer, nullptr);

    EXPECT_EQ(run(METHOD_OUT_DIRECT, STATUS_SUCCESS, 0), STATUS_SUCCESS);
    // METHOD_OUT_DIRECT describes the output with an MDL. The input still arrives in a system
    // buffer, so the first input byte reads 7.
    ASSERT_NE(g_seen.mdl, nullptr);
    EXPECT_EQ(g_seen.first_input_byte, 7);
    EXPECT_TRUE(inspect::LiveMdls().empty());  // unlocked and freed with the request

    // Nobody serves internal device control here: the system's default answer.
    EXPECT_EQ(run(METHOD_BUFFERED, STATUS_SUCCESS, 0, true), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    EXPECT_TRUE(machine.violations().empty());

    // Code 0 with a null input buffer but an input length of 4 makes the builder return no
    // request.
    EXPECT_EQ(BuildDeviceIoControlRequest(0, dev, nullptr, 4, nullptr, 0, false, nullptr, &iosb), nullptr);
}

// ---- Rules a driver must keep ----
NtStatus PendWithoutMark(DeviceObject*, Irp*) {
    // Each of these dispatch routines breaks one rule; the case table pairs it with text its
    // violation must contain.
    return STATUS_PENDING;
}
NtStatus MarkButSucceed(DeviceObject*, Irp* irp) {
    MarkIrpPending(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    CompleteRequest(irp, 0);
    return STATUS_SUCCESS;
}
NtStatus CompleteTwice(DeviceObject*, Irp* irp) {
    CompleteRequest(irp, 0);
    CompleteRequest(irp, 0);
    return STATUS_SUCCESS;
}
void NoCancel(DeviceObject*, Irp*) {}
NtStatus CompleteWithCancelRoutine(DeviceObject*, Irp* irp) {
    SetCancelRoutine(irp, NoCancel);
    CompleteRequest(irp, 0);
    return STATUS_SUCCESS;
}
NtStatus CompletePending(DeviceObject*, Irp* irp) {
    irp->IoStatus.Status = STATUS_PENDING;
    CompleteRequest(irp, 0);
    return STATUS_SUCCESS;
}
// The request has a single location, so there is none below for the copy.
NtStatus PassBeyondTheStack(DeviceObject* device, Irp* irp) {
    CopyCurrentIrpStackLocationToNext(irp);
    return CallDriver(device, irp);
}

TEST(Requests, BrokenRulesAreViolations) {
    struct Case {
        const char* name;
        DispatchRoutine dispatch;
        const char* expected;
    };
    const Case cases[] = {
        {"pending without mark", PendWithoutMark, "without marking the request pending"},
        {"mark but succeed", MarkButSucceed, "marked the request pending but returned"},
        {"complete twice", CompleteTwice, "completed twice"},
        {"cancel routine left", CompleteWithCancelRoutine, "cancel routine still set"},
        {"complete with pending", CompletePending, "completed with STATUS_PENDING"},
        {"no location left", PassBeyondTheStack, "no location left below"},
    };
    for (const auto& c : cases) {
        sim::Machine m(sim::RecordingViolations());
        DriverObject driver;
        driver.MajorFunction[IRP_MJ_WRITE] = c.dispatch;
        DeviceObject* dev = MakeDevice(&driver);
        // Completion does not free a request from AllocateIrp, so each case frees its own.
        Irp* irp = AllocateIrp(1);
        GetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
        CallDriver(dev, irp);
        EXPECT_TRUE(m.HasViolation(c.expected))
            << c.name << ": " << (m.violations().empty() ? "none" : m.violations()[0]);
        // CompleteWithCancelRoutine leaves its cancel routine in the request. The field is cleared
        // in every case before FreeIrp.
        irp->Cancel_ = nullptr;
        FreeIrp(irp);
    }
}

// Freed requests are kept for the next allocation of their stack size. One handed out again
// must carry nothing of its last life (pending marks, completion routines, status, buffers),
// and a pointer kept past FreeIrp must still be told apart from a live request.
NtStatus MarkAndHold(DeviceObject*, Irp* irp) {
    // Leaves the request pending with no cancel routine, so the test can complete it by hand.
    MarkIrpPending(irp);
    return STATUS_PENDING;
}

TEST(Requests, AFreedRequestComesBackCleanAndItsOldPointerIsDead) {
    sim::Machine m(sim::RecordingViolations());
    DriverObject driver;
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = MarkAndHold;
    DeviceObject* dev = MakeDevice(&driver);
    uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[16] = {};
    IoStatusBlock iosb;
    const uint32_t code = CtlCode(0xC211, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
    // This first life leaves things behind for the next one to drop: a pending mark, 8 input bytes
    // and a status.
    Irp* first = BuildDeviceIoControlRequest(code, dev, in, sizeof in, out, sizeof out, false, nullptr, &iosb);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CallDriver(dev, first), STATUS_PENDING);
    first->IoStatus.Status = STATUS_SUCCESS;
    CompleteRequest(first, 0);  // a built request goes with its completion
    EXPECT_EQ(inspect::LiveIrps(), 0u);

    // The same stack size takes the freed one; a short request sees zeros after its input.
    Irp* second = BuildDeviceIoControlRequest(code, dev, in, 2, out, 4, false, nullptr, &iosb);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(inspect::LiveIrps(), 1u);
    EXPECT_EQ(second->CurrentLocation, second->StackCount);
    EXPECT_FALSE(second->PendingReturned);
    EXPECT_EQ(second->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(second->Cancel_, nullptr);
    IoStackLocation* next = GetNextIrpStackLocation(second);
    EXPECT_EQ(next->Control, 0);  // the pending mark of the last life is gone
    const auto* buffer = static_cast<const uint8_t*>(second->SystemBuffer);
    // Only 2 input bytes are copied. The next two are zero, not the 3 and 4 of the first request.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 0, 0}));
    FreeIrp(second);
    EXPECT_TRUE(m.violations().empty()) << m.violations()[0];

    // Freed and not yet handed out again: every use is a violation, not a use of a new request.
    FreeIrp(second);
    EXPECT_TRUE(m.HasViolation("FreeIrp on a request that does not exist"));
    m.ClearViolations();
    // The dead pointer is refused with STATUS_INVALID_PARAMETER instead of being sent on to the
    // driver.
    EXPECT_EQ(CallDriver(dev, second), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m.HasViolation("CallDriver on a request that does not exist"));
    // A copy of a request is not the request.
    Irp* live = AllocateIrp(1);
    // The copy has its own address, which no live request has. A call on it is a violation even
    // though its fields match a live one.
    Irp copy = *live;
    m.ClearViolations();
    MarkIrpPending(&copy);
    EXPECT_TRUE(m.HasViolation("MarkIrpPending on a request that does not exist"));
    FreeIrp(live);
    EXPECT_EQ(inspect::LiveIrps(), 0u);
}

// ---- Cancellation ----
struct CancelSeen {
    // cancel_irql starts at 99, a value RecordCancel overwrites, so the checks prove it ran.
    // release chooses whether the routine gives back the cancel spin lock.
    int calls = 0;
    Irql level = 0;
    Irql cancel_irql = 99;
    DeviceObject* device = nullptr;
    bool release = true;
};
CancelSeen g_cancel;
void RecordCancel(DeviceObject* device, Irp* irp) {
    ++g_cancel.calls;
    g_cancel.level = CurrentIrql();
    g_cancel.cancel_irql = irp->CancelIrql;
    g_cancel.device = device;
    // A cancel routine is entered holding the cancel spin lock and releases it at CancelIrql, the
    // level from before the lock was taken. The second pass of the test skips this.
    if (g_cancel.release) ReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    CompleteRequest(irp, 0);
}
NtStatus HoldWithCancelRoutine(DeviceObject*, Irp* irp) {
    MarkIrpPending(irp);
    // Set after the pending mark, so a later CancelIrp finds the routine and calls it.
    SetCancelRoutine(irp, RecordCancel);
    return STATUS_PENDING;
}

TEST(Requests, CancelIrpRunsTheRoutineOnceUnderTheCancelLock) {
    sim::Machine machine(sim::RecordingViolations());
    DriverObject driver;
    driver.MajorFunction[IRP_MJ_READ] = HoldWithCancelRoutine;
    DeviceObject* dev = MakeDevice(&driver);
    // In the second pass the routine keeps the lock. The test expects a violation for that and
    // still expects the level back at PASSIVE_LEVEL.
    for (bool release : {true, false}) {
        g_cancel = {};
        g_cancel.release = release;
        Irp* irp = AllocateIrp(1);
        GetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        Seen seen;
        SetCompletionRoutine(irp, Watch, &seen, true, true, true);
        ASSERT_EQ(CallDriver(dev, irp), STATUS_PENDING);
        EXPECT_TRUE(CancelIrp(irp));
        EXPECT_FALSE(CancelIrp(irp));  // the routine was taken by the first
        EXPECT_EQ(g_cancel.calls, 1);
        EXPECT_EQ(g_cancel.level, DISPATCH_LEVEL);
        // CancelIrp was called at passive level, so that is the level saved for the routine to
        // restore.
        EXPECT_EQ(g_cancel.cancel_irql, PASSIVE_LEVEL);
        EXPECT_EQ(g_cancel.device, dev);
        // RecordCancel completes the request, so Watch runs once. Because Watch stops completion,
        // the request is left for FreeIrp.
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(CurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(machine.HasViolation("still holding the cancel spin lock"), !release);
        FreeIrp(irp);
    }
}

// ---- The cancel-safe queue ----
struct TestQueue {
    // State of the queue. The routines below keep items in arrival order under lock and count
    // inserts and removes. The tests read it all to see what the queue did.
    CancelSafeQueue csq;
    SpinLock lock;
    std::deque<Irp*> items;
    int inserted = 0;
    int removed = 0;
    std::vector<Irp*> cancelled;  // by CompleteCanceled, in order
};
TestQueue* g_queue = nullptr;
TestQueue* Of(CancelSafeQueue* csq) {
    // Each routine gets back the CancelSafeQueue passed to InitializeCsq; this checks it is the
    // one inside g_queue.
    EXPECT_EQ(csq, &g_queue->csq);
    return g_queue;
}
void QInsert(CancelSafeQueue* csq, Irp* irp) {
    Of(csq)->items.push_back(irp);
    ++Of(csq)->inserted;
}
void QRemove(CancelSafeQueue* csq, Irp* irp) {
    auto& items = Of(csq)->items;
    // Both CsqRemoveNextIrp and a cancel remove requests through here, so removed counts both.
    items.erase(std::find(items.begin(), items.end(), irp));
    ++Of(csq)->removed;
}
// The peek context picks requests by the tag in DriverContext[0]; none takes any.
Irp* QPeek(CancelSafeQueue* csq, Irp* after, void* tag) {
    // With after null, the search starts at the oldest request; otherwise it starts just past
    // after. A null tag takes the first request found, which keeps removal first in, first out.
    auto& items = Of(csq)->items;
    auto it = items.begin();
    if (after != nullptr) it = std::next(std::find(items.begin(), items.end(), after));
    for (; it != items.end(); ++it) {
        if (tag == nullptr || (*it)->DriverContext[0] == tag) return *it;
    }
    return nullptr;
}
// Saves the level from before the lock so that QRelease can restore it.
void QAcquire(CancelSafeQueue* csq, Irql* irql) {
    *irql = AcquireSpinLock(&Of(csq)->lock);
}
void QRelease(CancelSafeQueue* csq, Irql irql) {
    ReleaseSpinLock(&Of(csq)->lock, irql);
}
void QCompleteCanceled(CancelSafeQueue* csq, Irp* irp) {
    // Records the order of cancelled requests before completing them as cancelled.
    Of(csq)->cancelled.push_back(irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    CompleteRequest(irp, 0);
}

NtStatus QueueDispatch(DeviceObject*, Irp* irp) {
    // CsqInsertIrp marks the request pending, as the pending_returned check in the first queue
    // test shows, so this can return STATUS_PENDING without its own mark.
    CsqInsertIrp(&g_queue->csq, irp);
    return STATUS_PENDING;
}

class CancelSafeQueues : public ::testing::Test {
protected:
    // g_queue is set first, since every queue routine finds its state through it.
    CancelSafeQueues() {
        g_queue = &queue_;
        InitializeSpinLock(&queue_.lock);
        EXPECT_EQ(InitializeCsq(&queue_.csq, QInsert, QRemove, QPeek, QAcquire, QRelease, QCompleteCanceled),
                  STATUS_SUCCESS);
        driver_.MajorFunction[IRP_MJ_READ] = QueueDispatch;
        dev_ = MakeDevice(&driver_);
    }
    ~CancelSafeQueues() override {
        // Every sent request is freed here. Watch stopped each completion, so none was freed
        // before.
        for (Irp* irp : irps_) FreeIrp(irp);
        EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
    }
    // Sends a read that the queue keeps; `seen` counts its completions.
    Irp* Send(Seen* seen, void* tag = nullptr, bool cancelled_first = false) {
        // Recorded in irps_ for the destructor. The tag goes in DriverContext[0], where QPeek
        // reads it.
        Irp* irp = AllocateIrp(dev_->StackSize);
        irps_.push_back(irp);
        irp->DriverContext[0] = tag;
        GetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        SetCompletionRoutine(irp, Watch, seen, true, true, true);
        if (cancelled_first) {
            // With no cancel routine set yet, CancelIrp only sets the Cancel flag and returns
            // false.
            EXPECT_FALSE(CancelIrp(irp));
        }
        EXPECT_EQ(CallDriver(dev_, irp), STATUS_PENDING);
        return irp;
    }
    sim::Machine machine_{sim::RecordingViolations()};
    TestQueue queue_;
    DriverObject driver_;
    DeviceObject* dev_ = nullptr;
    std::vector<Irp*> irps_;
};

TEST_F(CancelSafeQueues, CancelWhileQueuedRemovesAndCompletesExactlyOnce) {
    Seen a, b, c;
    Irp* first = Send(&a);
    Irp* second = Send(&b);
    Irp* third = Send(&c);
    ASSERT_EQ(queue_.items.size(), 3u);

    // The queue's cancel routine takes second out through QRemove and hands it to
    // QCompleteCanceled. The second call finds no routine left.
    EXPECT_TRUE(CancelIrp(second));
    EXPECT_FALSE(CancelIrp(second));
    EXPECT_EQ(queue_.items, (std::deque<Irp*>{first, third}));
    EXPECT_EQ(queue_.cancelled, std::vector<Irp*>{second});
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(second->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_TRUE(b.pending_returned);

    EXPECT_EQ(CsqRemoveNextIrp(&queue_.csq, nullptr), first);
    EXPECT_EQ(CsqRemoveNextIrp(&queue_.csq, nullptr), third);
    EXPECT_EQ(CsqRemoveNextIrp(&queue_.csq, nullptr), nullptr);
    EXPECT_EQ(a.calls + c.calls, 0);
    for (Irp* irp : {first, third}) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        CompleteRequest(irp, 0);
    }
    EXPECT_EQ(queue_.inserted, 3);
    // Three inserts. removed counts the cancel of second plus the two removals by
    // CsqRemoveNextIrp.
    EXPECT_EQ(queue_.removed, 3);
    EXPECT_EQ(CurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(CancelSafeQueues, RemovedRequestsCanNoLongerBeCancelled) {
    Seen a, b;
    int tag_a = 0, tag_b = 0;
    Irp* first = Send(&a, &tag_a);
    Irp* second = Send(&b, &tag_b);
    // The peek context picks the second although the first is older.
    EXPECT_EQ(CsqRemoveNextIrp(&queue_.csq, &tag_b), second);
    // Removal cleared the cancel routine, so CancelIrp only sets the flag.
    EXPECT_FALSE(CancelIrp(second));
    EXPECT_TRUE(second->Cancel);  // the driver may look, but nobody completes it for it
    EXPECT_TRUE(queue_.cancelled.empty());
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(queue_.items, std::deque<Irp*>{first});
    second->IoStatus.Status = STATUS_SUCCESS;
    CompleteRequest(second, 0);
    EXPECT_EQ(b.calls, 1);
    // first is still queued with its routine, so it is cancelled as usual.
    EXPECT_TRUE(CancelIrp(first));
    EXPECT_EQ(queue_.cancelled, std::vector<Irp*>{first});
}

TEST_F(CancelSafeQueues, RequestCancelledBeforeItArrivesNeverEntersTheQueue) {
    Seen a;
    // Cancel is set before CsqInsertIrp, so the insert completes the request through
    // QCompleteCanceled at once, and QInsert never runs.
    Irp* irp = Send(&a, nullptr, true);
    EXPECT_EQ(queue_.inserted, 0);
    EXPECT_EQ(queue_.cancelled, std::vector<Irp*>{irp});
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(irp->Cancel_, nullptr);
}

TEST_F(CancelSafeQueues, RequestWhoseCancelIsUnderWayIsLeftToTheCancel) {
    Seen a, b;
    Irp* first = Send(&a);
    Irp* second = Send(&b);
    // CancelIrp on another processor has taken the first request's routine but not yet run it.
    Irql old = AcquireCancelSpinLock();
    first->Cancel = true;
    CancelRoutine routine = SetCancelRoutine(first, nullptr);
    ReleaseCancelSpinLock(old);
    ASSERT_NE(routine, nullptr);

    // CsqRemoveNextIrp skips first, whose routine is gone, and returns second. first stays queued
    // for the cancel in progress.
    EXPECT_EQ(CsqRemoveNextIrp(&queue_.csq, nullptr), second);
    EXPECT_EQ(queue_.items, std::deque<Irp*>{first});

    // ...and now runs it, as CancelIrp would.
    first->CancelIrql = AcquireCancelSpinLock();
    routine(dev_, first);
    EXPECT_TRUE(queue_.items.empty());
    EXPECT_EQ(queue_.cancelled, std::vector<Irp*>{first});
    EXPECT_EQ(a.calls, 1);
    second->IoStatus.Status = STATUS_SUCCESS;
    CompleteRequest(second, 0);
    EXPECT_EQ(b.calls, 1);
}

// Each call leaves out one piece: the completion routine for cancelled requests, the insert
// routine, or the queue itself. Each one is refused with STATUS_INVALID_PARAMETER.
TEST(CancelSafeQueue, InitialisationNeedsAllSixRoutines) {
    sim::Machine machine;
    CancelSafeQueue csq;
    EXPECT_EQ(InitializeCsq(&csq, QInsert, QRemove, QPeek, QAcquire, QRelease, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(InitializeCsq(&csq, nullptr, QRemove, QPeek, QAcquire, QRelease, QCompleteCanceled),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(InitializeCsq(nullptr, QInsert, QRemove, QPeek, QAcquire, QRelease, QCompleteCanceled),
              STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kern
