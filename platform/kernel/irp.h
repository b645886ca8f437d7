// I/O requests: stack locations, dispatch and completion, cancellation, cancel-safe queues.
#pragma once

#include "platform/kernel/device.h"

namespace kern {

struct Mdl;
struct Process;
struct ResourceList;

// A completion routine returns this to keep the request: completion stops there, and whoever
// keeps it finishes or frees it.
constexpr NtStatus STATUS_MORE_PROCESSING_REQUIRED = Status(0xC0000016);

// Device-control codes: (device type << 16) | (access << 14) | (function << 2) | method.
constexpr uint32_t METHOD_BUFFERED = 0;
constexpr uint32_t METHOD_IN_DIRECT = 1;
constexpr uint32_t METHOD_OUT_DIRECT = 2;
constexpr uint32_t METHOD_NEITHER = 3;
constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t FILE_READ_ACCESS = 1;
constexpr uint32_t FILE_WRITE_ACCESS = 2;
constexpr uint32_t CtlCode(uint32_t device_type, uint32_t function, uint32_t method, uint32_t access) {
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}
constexpr uint32_t CtlMethod(uint32_t code) {
    return code & 3;
}

struct FileObject {
    DeviceObject* Device = nullptr;
    void* FsContext = nullptr;
    void* FsContext2 = nullptr;
    Process* Owner = nullptr;  // process that opened it
};

struct IoStatusBlock {
    NtStatus Status = STATUS_SUCCESS;
    uint64_t Information = 0;
};

using CompletionRoutine = NtStatus (*)(DeviceObject* device, Irp* irp, void* context);
using CancelRoutine = void (*)(DeviceObject* device, Irp* irp);

struct IoStackLocation {
    uint8_t MajorFunction = 0;
    uint8_t MinorFunction = 0;
    uint8_t Control = 0;
    DeviceObject* Device = nullptr;
    FileObject* File = nullptr;
    CompletionRoutine Completion = nullptr;
    void* CompletionContext = nullptr;
    struct {
        struct {
            uint32_t OutputBufferLength;
            uint32_t InputBufferLength;
            uint32_t IoControlCode;
            void* Type3InputBuffer;
        } DeviceIoControl;
        struct {
            uint32_t Length;
            int64_t ByteOffset;
        } Read;
        struct {
            const ResourceList* AllocatedResources;
            const ResourceList* AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            uint32_t Type;  // 0 = system power, 1 = device power
            uint32_t State;
        } Power;
        struct {
            void* Argument1;
            void* Argument2;
        } Others;
    } Parameters = {};
};

struct Irp {
    IoStatusBlock IoStatus;
    void* SystemBuffer = nullptr;  // buffered I/O
    Mdl* MdlAddress = nullptr;     // direct I/O
    void* UserBuffer = nullptr;
    AccessMode RequestorMode = AccessMode::Kernel;
    bool Cancel = false;
    bool PendingReturned = false;
    Irql CancelIrql = PASSIVE_LEVEL;
    CancelRoutine Cancel_ = nullptr;
    int8_t StackCount = 0;
    int8_t CurrentLocation = 0;  // index into Stack of the current location (StackCount+... when not yet passed)
    IoStackLocation* Stack = nullptr;
    Process* Thread_ = nullptr;  // requesting process
    // The thread that issued the request (its CurrentThread()), for a request a driver may keep:
    // when that thread ends the request is cancelled, and its issuer learns of the completion
    // through UserEvent, UserIosb and its final completion, on whatever context completes it.
    void* IssuingThread = nullptr;
    void* DriverContext[4] = {};
    Irp* ListNext = nullptr;  // queue links for cancel-safe queues and drivers
    Irp* ListPrev = nullptr;
    IoStatusBlock* UserIosb = nullptr;
    Event* UserEvent = nullptr;
    void* kernel = nullptr;  // owned by the kernel stand-in
};

Irp* AllocateIrp(int8_t stack_size);
void FreeIrp(Irp* irp);
// The location of the driver the request is at; nullptr when no driver holds it. Inline, as
// the system's own: a driver asks for it several times per request.
inline IoStackLocation* GetCurrentIrpStackLocation(Irp* irp) {
    if (irp == nullptr || irp->CurrentLocation < 0 || irp->CurrentLocation >= irp->StackCount) return nullptr;
    return &irp->Stack[irp->CurrentLocation];
}
IoStackLocation* GetNextIrpStackLocation(Irp* irp);
void SkipCurrentIrpStackLocation(Irp* irp);
void CopyCurrentIrpStackLocationToNext(Irp* irp);
void SetCompletionRoutine(Irp* irp, CompletionRoutine routine, void* context, bool on_success, bool on_error,
                          bool on_cancel);
void MarkIrpPending(Irp* irp);
// Passes the request to `device` (its driver's dispatch routine for the next stack location).
NtStatus CallDriver(DeviceObject* device, Irp* irp);
// Completes the request: runs completion routines from the bottom up, signals the user event
// and copies the status block, then frees requests built by the helpers below.
void CompleteRequest(Irp* irp, int8_t priority_boost);
// Builds a device-control request (buffered method when the code says so) for `device`;
// `event` is signaled and `iosb` filled when it completes.
Irp* BuildDeviceIoControlRequest(uint32_t code, DeviceObject* device, void* input, uint32_t input_length,
                                 void* output, uint32_t output_length, bool internal, Event* event,
                                 IoStatusBlock* iosb);

// Builds a read request of `length` bytes into `buffer` for `device`, on `file`, from the
// calling thread (IssuingThread) and its process (Thread_; the request then comes from user
// mode): the request a program's overlapped read makes, which the driver may keep pending and
// complete later from any context. The device's flags choose the transfer: buffered (a zeroed
// system buffer, of which the first `Information` bytes are copied to `buffer` on success),
// direct (`buffer` locked for write and described by MdlAddress) or neither (UserBuffer).
// `event` is signaled and `iosb` filled when it completes; the kernel frees it then. Checking
// `buffer` is the issuer's part. nullptr for a device that does not exist, a null buffer with a
// nonzero length, or a direct buffer that cannot be locked.
Irp* BuildAsynchronousReadRequest(DeviceObject* device, FileObject* file, void* buffer, uint32_t length,
                                  Event* event, IoStatusBlock* iosb);

// ---- Cancellation ----
Irql AcquireCancelSpinLock();
void ReleaseCancelSpinLock(Irql old);
CancelRoutine SetCancelRoutine(Irp* irp, CancelRoutine routine);
bool CancelIrp(Irp* irp);

// ---- Cancel-safe queue with the driver's six routines ----
struct CancelSafeQueue;
using CsqInsertIrpRoutine = void (*)(CancelSafeQueue* csq, Irp* irp);
using CsqRemoveIrpRoutine = void (*)(CancelSafeQueue* csq, Irp* irp);
using CsqPeekNextIrpRoutine = Irp* (*)(CancelSafeQueue* csq, Irp* irp, void* peek_context);
using CsqAcquireLockRoutine = void (*)(CancelSafeQueue* csq, Irql* irql);
using CsqReleaseLockRoutine = void (*)(CancelSafeQueue* csq, Irql irql);
using CsqCompleteCanceledIrpRoutine = void (*)(CancelSafeQueue* csq, Irp* irp);

struct CancelSafeQueue {
    CsqInsertIrpRoutine Insert = nullptr;
    CsqRemoveIrpRoutine Remove = nullptr;
    CsqPeekNextIrpRoutine PeekNext = nullptr;
    CsqAcquireLockRoutine Acquire = nullptr;
    CsqReleaseLockRoutine Release = nullptr;
    CsqCompleteCanceledIrpRoutine CompleteCanceled = nullptr;
};
NtStatus InitializeCsq(CancelSafeQueue* csq, CsqInsertIrpRoutine insert, CsqRemoveIrpRoutine remove,
                       CsqPeekNextIrpRoutine peek, CsqAcquireLockRoutine acquire, CsqReleaseLockRoutine release,
                       CsqCompleteCanceledIrpRoutine complete_canceled);
// Queues the request as pending with a cancel routine of the queue's own.
void CsqInsertIrp(CancelSafeQueue* csq, Irp* irp);
// Removes and returns the first request the driver's peek routine selects, or nullptr. The
// peek context is the driver's: a file object or a process to take the requests of one file
// (at cleanup) or of one process.
Irp* CsqRemoveNextIrp(CancelSafeQueue* csq, void* peek_context);

}  // namespace kern
