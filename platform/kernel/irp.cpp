// I/O requests: stack locations, dispatch, completion with completion routines, cancellation
// and the cancel-safe queue.
//
// Stack locations are used from the top down, as on the target: a fresh request has
// CurrentLocation == StackCount (no location yet), CallDriver moves one location down, and
// completion walks back up, calling at each step the routine that the driver above set.
#include "platform/kernel/irp.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/usermem.h"
#include "sim/process.h"

namespace kern {

namespace {

using detail::Violation;

// Control bits of a stack location.
constexpr uint8_t SL_PENDING_RETURNED = 0x01;
constexpr uint8_t SL_INVOKE_ON_CANCEL = 0x20;
constexpr uint8_t SL_INVOKE_ON_SUCCESS = 0x40;
constexpr uint8_t SL_INVOKE_ON_ERROR = 0x80;

struct IrpHolder;

struct IrpRecord {
    IrpHolder* holder = nullptr;
    bool live = false;         // allocated and not yet freed
    uint64_t serial = 0;
    bool built = false;        // by BuildDeviceIoControlRequest: finished and freed by the kernel
    bool completed = false;    // completion reached the top
    int8_t lowest = 0;         // lowest location a driver was called at
    std::bitset<128> marked;   // MarkIrpPending per location (a stack has at most 127)
    // Buffered output of a built request.
    void* user_output = nullptr;
    uint32_t output_length = 0;
    bool copy_out = false;
    uint32_t method = METHOD_BUFFERED;
    // A built request's system buffer; it keeps its capacity when the request is freed.
    std::vector<uint8_t> system_buffer;
    CancelSafeQueue* csq = nullptr;  // the queue that holds the request
    inspect::FinalCompletion final = nullptr;
    void* final_context = nullptr;

    // Everything but the holder and the buffer's capacity back as in a fresh record.
    void Reset() {
        live = false;
        serial = 0;
        built = false;
        completed = false;
        lowest = 0;
        marked.reset();
        user_output = nullptr;
        output_length = 0;
        copy_out = false;
        method = METHOD_BUFFERED;
        system_buffer.clear();
        csq = nullptr;
        final = nullptr;
        final_context = nullptr;
    }
};

struct IrpHolder {
    Irp irp;
    std::unique_ptr<IoStackLocation[]> stack;
    IrpRecord record;
};

// Every request the kernel ever made stays in the pool until the machine goes; a freed one
// waits in the list of its stack size for the next allocation, as the system's lookaside lists
// keep them. A request finds its record through its own kernel field, and a pointer that is not
// a request of the pool, or one that was freed, is told apart by the record's back pointer and
// its live mark.
void CancelRequestsOf(const void* thread, const Process* process);

struct IrpState : detail::MachineState<IrpState> {
    std::vector<std::unique_ptr<IrpHolder>> pool;
    std::vector<std::vector<IrpHolder*>> free_by_stack;  // by stack size
    size_t live = 0;
    uint64_t next_serial = 1;
    SpinLock cancel_lock;
    uint64_t cleanup_cookie = 0;

    IrpState() {
        // A process that ends takes its threads with it, and their requests are cancelled as
        // each thread's are; this runs in the process's context, at passive level.
        cleanup_cookie = sim::ProcessTable::For(detail::Machine()).OnCleanup([](sim::Process& p) {
            if (Process* kp = static_cast<Process*>(p.kernel)) CancelRequestsOf(nullptr, kp);
        });
    }
    ~IrpState() {
        // The process table may have gone first (it then reads as absent).
        sim::Machine* m = sim::Machine::CurrentOrNull();
        if (auto* table = m != nullptr ? m->FindExtension<sim::ProcessTable>() : nullptr) {
            table->RemoveCallback(cleanup_cookie);
        }
    }
};

IrpState& State() {
    return detail::StateOf<IrpState>();
}

IrpRecord* LiveRecord(const Irp* irp) {
    if (irp == nullptr || irp->kernel == nullptr) return nullptr;
    auto* rec = static_cast<IrpRecord*>(irp->kernel);
    if (rec->holder == nullptr || &rec->holder->irp != irp || !rec->live) return nullptr;
    return rec;
}

// Rule violations are off every request's path: their messages are built out of line.
[[gnu::cold, gnu::noinline]] void Report(const char* message) {
    Violation(message);
}

[[gnu::cold, gnu::noinline]] void ReportNoRequest(const char* what) {
    Violation(std::string(what) + " on a request that does not exist (never allocated, or freed)");
}

inline IrpRecord* Record(const Irp* irp, const char* what) {
    IrpRecord* rec = LiveRecord(irp);
    if (rec == nullptr) ReportNoRequest(what);
    return rec;
}

IrpRecord* FindRecord(const Irp* irp, uint64_t serial) {
    IrpRecord* rec = LiveRecord(irp);
    return rec != nullptr && rec->serial == serial ? rec : nullptr;
}

[[gnu::cold, gnu::noinline]] void ReportLevelTooHigh(const char* what, Irql level) {
    Violation(std::string(what) + " called at level " + std::to_string(level));
}

inline bool AtMostDispatch(const char* what) {
    const Irql level = detail::Level();
    if (level <= DISPATCH_LEVEL) return true;
    ReportLevelTooHigh(what, level);
    return false;
}

bool IsError(NtStatus s) {
    return static_cast<uint32_t>(s) >= 0xC0000000u;
}

[[gnu::cold, gnu::noinline]] void ReportOverlong(uint64_t n, uint32_t length) {
    Violation("a buffered request completed with " + std::to_string(n) + " bytes for a " + std::to_string(length) +
              "-byte output buffer");
}

void Finish(Irp* irp, IrpRecord* rec) {
    rec->completed = true;
    if (rec->built) {
        uint32_t method = rec->method;
        if (rec->copy_out && !IsError(irp->IoStatus.Status)) {
            uint64_t n = irp->IoStatus.Information;
            if (n > rec->output_length) {
                ReportOverlong(n, rec->output_length);
                n = rec->output_length;
            }
            if (n > 0) std::memcpy(rec->user_output, irp->SystemBuffer, n);
        }
        if ((method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && irp->MdlAddress != nullptr) {
            UnlockPages(irp->MdlAddress);
            FreeMdl(irp->MdlAddress);
            irp->MdlAddress = nullptr;
        }
    }
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    Event* event = irp->UserEvent;
    if (rec->final != nullptr) {
        inspect::FinalCompletion fn = rec->final;
        rec->final = nullptr;
        fn(irp, rec->final_context);
    } else if (rec->built) {
        FreeIrp(irp);
    }
    // Last, so that a waiter woken by it finds the request finished.
    if (event != nullptr) SetEvent(event);
}

// The cancel routine of every request in a cancel-safe queue.
void CsqCancelRoutine(DeviceObject*, Irp* irp) {
    IrpRecord* rec = Record(irp, "the queue's cancel routine");
    CancelSafeQueue* csq = rec != nullptr ? rec->csq : nullptr;
    ReleaseCancelSpinLock(irp->CancelIrql);
    if (csq == nullptr) {
        Violation("a queued request was cancelled but no queue holds it");
        return;
    }
    Irql irql = PASSIVE_LEVEL;
    csq->Acquire(csq, &irql);
    csq->Remove(csq, irp);
    rec->csq = nullptr;
    csq->Release(csq, irql);
    csq->CompleteCanceled(csq, irp);
}

}  // namespace

namespace {

// A request of a stack size the pool has none of waiting: made once, kept until the machine goes.
[[gnu::noinline]] IrpHolder* NewHolder(IrpState& st, size_t size) {
    if (st.free_by_stack.size() <= size) st.free_by_stack.resize(size + 1);
    st.pool.push_back(std::make_unique<IrpHolder>());
    IrpHolder* h = st.pool.back().get();
    h->stack = std::make_unique<IoStackLocation[]>(size);
    return h;
}

}  // namespace

Irp* AllocateIrp(int8_t stack_size) {
    if (stack_size < 1) return nullptr;
    if (!AtMostDispatch("AllocateIrp")) return nullptr;
    auto& st = State();
    const auto size = static_cast<size_t>(stack_size);
    IrpHolder* h = nullptr;
    if (size < st.free_by_stack.size() && !st.free_by_stack[size].empty()) {
        auto& free = st.free_by_stack[size];
        h = free.back();
        free.pop_back();
        // A fresh request in every field, the record's buffer keeping its capacity. Copied from
        // a pristine one: the compiler makes a few wide stores of that, where assigning Irp{}
        // becomes a string instruction that costs more than the rest of the allocation.
        static const Irp kFresh{};
        std::memcpy(static_cast<void*>(&h->irp), &kFresh, sizeof(Irp));
        std::fill(h->stack.get(), h->stack.get() + size, IoStackLocation{});
        h->record.Reset();
    } else {
        h = NewHolder(st, size);
    }
    Irp* irp = &h->irp;
    irp->StackCount = stack_size;
    irp->CurrentLocation = stack_size;
    irp->Stack = h->stack.get();
    irp->kernel = &h->record;
    h->record.holder = h;
    h->record.live = true;
    h->record.serial = st.next_serial++;
    h->record.lowest = stack_size;
    ++st.live;
    return irp;
}

void FreeIrp(Irp* irp) {
    IrpRecord* rec = Record(irp, "FreeIrp");
    if (rec == nullptr) return;
    if (irp->Cancel_ != nullptr) Report("FreeIrp on a request that still has a cancel routine");
    if (rec->csq != nullptr) Report("FreeIrp on a request that is still in a cancel-safe queue");
    auto& st = State();
    rec->live = false;
    rec->final = nullptr;
    rec->final_context = nullptr;
    --st.live;
    st.free_by_stack[static_cast<size_t>(irp->StackCount)].push_back(rec->holder);
}

IoStackLocation* GetNextIrpStackLocation(Irp* irp) {
    if (irp == nullptr || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount) {
        Report("GetNextIrpStackLocation on a request with no location left below");
        return nullptr;
    }
    return &irp->Stack[irp->CurrentLocation - 1];
}

void SkipCurrentIrpStackLocation(Irp* irp) {
    if (irp == nullptr || irp->CurrentLocation >= irp->StackCount) {
        Violation("SkipCurrentIrpStackLocation on a request that has no current location");
        return;
    }
    ++irp->CurrentLocation;
}

void CopyCurrentIrpStackLocationToNext(Irp* irp) {
    IoStackLocation* cur = GetCurrentIrpStackLocation(irp);
    IoStackLocation* next = cur != nullptr ? GetNextIrpStackLocation(irp) : nullptr;
    if (next == nullptr) {
        if (cur == nullptr)
            Violation("CopyCurrentIrpStackLocationToNext on a request with no current location");
        return;
    }
    *next = *cur;
    next->Completion = nullptr;
    next->CompletionContext = nullptr;
    next->Control = 0;
}

void SetCompletionRoutine(Irp* irp, CompletionRoutine routine, void* context, bool on_success, bool on_error,
                          bool on_cancel) {
    IoStackLocation* next = GetNextIrpStackLocation(irp);
    if (next == nullptr) return;
    next->Completion = routine;
    next->CompletionContext = context;
    next->Control =
        static_cast<uint8_t>((on_success ? SL_INVOKE_ON_SUCCESS : 0) | (on_error ? SL_INVOKE_ON_ERROR : 0) |
                             (on_cancel ? SL_INVOKE_ON_CANCEL : 0));
}

void MarkIrpPending(Irp* irp) {
    IrpRecord* rec = Record(irp, "MarkIrpPending");
    IoStackLocation* cur = GetCurrentIrpStackLocation(irp);
    if (rec == nullptr || cur == nullptr) {
        if (rec != nullptr) Violation("MarkIrpPending on a request that no driver holds");
        return;
    }
    cur->Control |= SL_PENDING_RETURNED;
    rec->marked[static_cast<size_t>(irp->CurrentLocation)] = true;
}

NtStatus CallDriver(DeviceObject* device, Irp* irp) {
    IrpRecord* rec = Record(irp, "CallDriver");
    if (rec == nullptr) return STATUS_INVALID_PARAMETER;
    if (device == nullptr || !inspect::DeviceAlive(device)) {
        Report("CallDriver to a device object that does not exist");
        return STATUS_INVALID_PARAMETER;
    }
    if (!AtMostDispatch("CallDriver")) return STATUS_UNSUCCESSFUL;
    if (irp->CurrentLocation < 1) {
        Report("CallDriver with no stack location left (the request was built for a shorter stack)");
        return STATUS_INVALID_PARAMETER;
    }
    if (rec->completed) {
        Report("CallDriver with a request that has already been completed");
        return STATUS_INVALID_PARAMETER;
    }
    int8_t loc = --irp->CurrentLocation;
    if (loc < rec->lowest) rec->lowest = loc;
    IoStackLocation& s = irp->Stack[loc];
    s.Device = device;
    s.Control &= static_cast<uint8_t>(~SL_PENDING_RETURNED);
    rec->marked[static_cast<size_t>(loc)] = false;
    DispatchRoutine routine = nullptr;
    if (s.MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION && device->Driver != nullptr) {
        routine = device->Driver->MajorFunction[s.MajorFunction];
    }
    if (routine == nullptr) {
        // What the system installs for every function a driver leaves empty.
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        CompleteRequest(irp, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    uint64_t serial = rec->serial;
    NtStatus status = routine(device, irp);
    // The request may have been completed and freed meanwhile; only a request still out there
    // can be checked, and only the driver that kept it (did not pass it on) is held to the rule.
    rec = FindRecord(irp, serial);
    if (rec != nullptr && !rec->completed && rec->lowest >= loc) {
        bool marked = rec->marked[static_cast<size_t>(loc)];
        if (status == STATUS_PENDING && !marked) {
            Report("a dispatch routine returned STATUS_PENDING without marking the request pending");
        }
    }
    if (rec != nullptr && rec->marked[static_cast<size_t>(loc)] && status != STATUS_PENDING) {
        Report("a dispatch routine marked the request pending but returned another status");
    }
    return status;
}

void CompleteRequest(Irp* irp, int8_t) {
    IrpRecord* rec = Record(irp, "CompleteRequest");
    if (rec == nullptr) return;
    if (!AtMostDispatch("CompleteRequest")) return;
    if (rec->completed) {
        Report("request completed twice");
        return;
    }
    if (irp->Cancel_ != nullptr) {
        Report("request completed with its cancel routine still set");
        irp->Cancel_ = nullptr;
    }
    if (irp->IoStatus.Status == STATUS_PENDING) {
        Report("request completed with STATUS_PENDING");
    }
    if (rec->csq != nullptr) {
        Report("request completed while still in a cancel-safe queue");
    }
    while (irp->CurrentLocation < irp->StackCount) {
        IoStackLocation& s = irp->Stack[irp->CurrentLocation];
        irp->PendingReturned = (s.Control & SL_PENDING_RETURNED) != 0;
        CompletionRoutine routine = s.Completion;
        void* context = s.CompletionContext;
        uint8_t control = s.Control;
        s.Completion = nullptr;
        s.CompletionContext = nullptr;
        ++irp->CurrentLocation;
        // The routine belongs to the driver one location up, and gets that driver's device.
        DeviceObject* owner =
            irp->CurrentLocation < irp->StackCount ? irp->Stack[irp->CurrentLocation].Device : nullptr;
        NtStatus status = irp->IoStatus.Status;
        bool invoke = routine != nullptr && ((NtSuccess(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                                             (!NtSuccess(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                                             (irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0));
        if (invoke) {
            uint64_t serial = rec->serial;
            NtStatus r = routine(owner, irp, context);
            if (r == STATUS_MORE_PROCESSING_REQUIRED) return;
            rec = FindRecord(irp, serial);
            if (rec == nullptr) {
                Report("a completion routine freed the request without returning "
                    "STATUS_MORE_PROCESSING_REQUIRED");
                return;
            }
        } else if (irp->PendingReturned && irp->CurrentLocation < irp->StackCount) {
            // Without a routine of its own, the driver above inherits the pending mark.
            irp->Stack[irp->CurrentLocation].Control |= SL_PENDING_RETURNED;
        }
    }
    Finish(irp, rec);
}

Irp* BuildDeviceIoControlRequest(uint32_t code, DeviceObject* device, void* input, uint32_t input_length,
                                 void* output, uint32_t output_length, bool internal, Event* event,
                                 IoStatusBlock* iosb) {
    if (device == nullptr || !inspect::DeviceAlive(device) || (input == nullptr && input_length > 0) ||
        (output == nullptr && output_length > 0)) {
        return nullptr;
    }
    if (device->StackSize < 1) return nullptr;
    Irp* irp = AllocateIrp(device->StackSize);
    if (irp == nullptr) return nullptr;
    IrpRecord* rec = Record(irp, "BuildDeviceIoControlRequest");
    rec->built = true;
    uint32_t method = CtlMethod(code);
    rec->method = method;
    IoStackLocation* next = GetNextIrpStackLocation(irp);
    next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = input_length;
    next->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    if (method == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
    } else {
        uint32_t bytes = input_length;
        if (method == METHOD_BUFFERED && output_length > bytes) bytes = output_length;
        if (bytes > 0) {
            rec->system_buffer.assign(bytes, 0);  // zeroed: no stale bytes reach the driver
            if (input_length > 0) std::memcpy(rec->system_buffer.data(), input, input_length);
            irp->SystemBuffer = rec->system_buffer.data();
        }
        if (method == METHOD_BUFFERED) {
            rec->copy_out = output_length > 0;
            rec->user_output = output;
            rec->output_length = output_length;
        } else if (output_length > 0) {
            Mdl* mdl = AllocateMdl(output, output_length);
            if (mdl == nullptr) {
                FreeIrp(irp);
                return nullptr;
            }
            LockOperation op = method == METHOD_IN_DIRECT ? LockOperation::Read : LockOperation::Write;
            if (!NtSuccess(ProbeAndLockPages(mdl, AccessMode::Kernel, op))) {
                FreeMdl(mdl);
                FreeIrp(irp);
                return nullptr;
            }
            irp->MdlAddress = mdl;
        }
    }
    irp->RequestorMode = AccessMode::Kernel;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    return irp;
}

// ---- Cancellation ----

Irql AcquireCancelSpinLock() {
    return AcquireSpinLock(&State().cancel_lock);
}

void ReleaseCancelSpinLock(Irql old) {
    ReleaseSpinLock(&State().cancel_lock, old);
}

CancelRoutine SetCancelRoutine(Irp* irp, CancelRoutine routine) {
    if (Record(irp, "SetCancelRoutine") == nullptr) return nullptr;
    CancelRoutine old = irp->Cancel_;
    irp->Cancel_ = routine;
    return old;
}

bool CancelIrp(Irp* irp) {
    if (Record(irp, "CancelIrp") == nullptr) return false;
    if (!AtMostDispatch("CancelIrp")) return false;
    Irql old = AcquireCancelSpinLock();
    irp->Cancel = true;
    CancelRoutine routine = irp->Cancel_;
    irp->Cancel_ = nullptr;
    if (routine == nullptr) {
        ReleaseCancelSpinLock(old);
        return false;
    }
    irp->CancelIrql = old;
    DeviceObject* device =
        irp->CurrentLocation < irp->StackCount ? irp->Stack[irp->CurrentLocation].Device : nullptr;
    routine(device, irp);
    if (State().cancel_lock.owner == detail::Sched().Current()) {
        Violation("a cancel routine returned still holding the cancel spin lock");
        ReleaseCancelSpinLock(old);
    }
    return true;
}

// ---- Cancel-safe queue ----

NtStatus InitializeCsq(CancelSafeQueue* csq, CsqInsertIrpRoutine insert, CsqRemoveIrpRoutine remove,
                       CsqPeekNextIrpRoutine peek, CsqAcquireLockRoutine acquire,
                       CsqReleaseLockRoutine release, CsqCompleteCanceledIrpRoutine complete_canceled) {
    if (csq == nullptr || insert == nullptr || remove == nullptr || peek == nullptr || acquire == nullptr ||
        release == nullptr || complete_canceled == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    csq->Insert = insert;
    csq->Remove = remove;
    csq->PeekNext = peek;
    csq->Acquire = acquire;
    csq->Release = release;
    csq->CompleteCanceled = complete_canceled;
    return STATUS_SUCCESS;
}

void CsqInsertIrp(CancelSafeQueue* csq, Irp* irp) {
    IrpRecord* rec = Record(irp, "CsqInsertIrp");
    if (rec == nullptr) return;
    if (csq == nullptr || csq->Insert == nullptr) {
        Violation("CsqInsertIrp on a queue that was never initialised");
        return;
    }
    if (rec->csq != nullptr) {
        Violation("CsqInsertIrp with a request that is already queued");
        return;
    }
    // Marked before anything else: the caller returns STATUS_PENDING whatever happens below.
    if (GetCurrentIrpStackLocation(irp) != nullptr) MarkIrpPending(irp);
    Irql irql = PASSIVE_LEVEL;
    csq->Acquire(csq, &irql);
    rec->csq = csq;
    SetCancelRoutine(irp, CsqCancelRoutine);
    if (irp->Cancel && SetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before it got in, and nobody else has claimed the cancellation.
        rec->csq = nullptr;
        csq->Release(csq, irql);
        csq->CompleteCanceled(csq, irp);
        return;
    }
    // Either not cancelled, or its cancel routine already runs and waits for our lock; it then
    // takes the request out again.
    csq->Insert(csq, irp);
    csq->Release(csq, irql);
}

Irp* CsqRemoveNextIrp(CancelSafeQueue* csq, void* peek_context) {
    if (csq == nullptr || csq->PeekNext == nullptr) {
        Violation("CsqRemoveNextIrp on a queue that was never initialised");
        return nullptr;
    }
    Irql irql = PASSIVE_LEVEL;
    csq->Acquire(csq, &irql);
    Irp* irp = csq->PeekNext(csq, nullptr, peek_context);
    while (irp != nullptr) {
        // A request whose cancel routine is already on its way belongs to that routine.
        if (SetCancelRoutine(irp, nullptr) != nullptr) break;
        irp = csq->PeekNext(csq, irp, peek_context);
    }
    if (irp != nullptr) {
        csq->Remove(csq, irp);
        if (IrpRecord* rec = Record(irp, "CsqRemoveNextIrp")) rec->csq = nullptr;
    }
    csq->Release(csq, irql);
    return irp;
}

// ---- Requests of a thread or a process that ends ----

namespace {

// Cancels the requests `thread` issued (or, with thread nullptr, those `process` sent) that a
// driver still holds. Each cancel routine may complete, free or reuse requests, so the list is
// taken first and each request is found again by its serial before it is cancelled.
void CancelRequestsOf(const void* thread, const Process* process) {
    IrpState& st = State();
    std::vector<std::pair<Irp*, uint64_t>> held;
    for (const auto& h : st.pool) {
        const IrpRecord& rec = h->record;
        const Irp& irp = h->irp;
        // Only a request a driver was given and has not finished is the issuer's to cancel.
        if (!rec.live || rec.completed || rec.lowest >= irp.StackCount) continue;
        const bool mine = thread != nullptr ? irp.IssuingThread == thread : irp.Thread_ == process;
        if (mine) held.emplace_back(&h->irp, rec.serial);
    }
    for (auto& [irp, serial] : held) {
        if (FindRecord(irp, serial) != nullptr && !irp->Cancel) CancelIrp(irp);
    }
}

}  // namespace

namespace detail {
void CancelRequestsOfThread(void* thread) {
    if (thread != nullptr && StateSlot<IrpState>::state != nullptr) CancelRequestsOf(thread, nullptr);
}
}  // namespace detail

Irp* BuildAsynchronousReadRequest(DeviceObject* device, FileObject* file, void* buffer, uint32_t length,
                                  Event* event, IoStatusBlock* iosb) {
    if (device == nullptr || !inspect::DeviceAlive(device) || (buffer == nullptr && length > 0) ||
        device->StackSize < 1) {
        return nullptr;
    }
    Irp* irp = AllocateIrp(device->StackSize);
    if (irp == nullptr) return nullptr;
    IrpRecord* rec = Record(irp, "BuildAsynchronousReadRequest");
    rec->built = true;
    Process* process = CurrentProcess();
    IoStackLocation* next = GetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_READ;
    next->File = file;
    next->Parameters.Read.Length = length;
    if ((device->Flags & DO_BUFFERED_IO) != 0) {
        if (length > 0) {
            rec->system_buffer.assign(length, 0);  // zeroed: no stale bytes reach the issuer
            irp->SystemBuffer = rec->system_buffer.data();
        }
        rec->copy_out = length > 0;
        rec->user_output = buffer;
        rec->output_length = length;
    } else if ((device->Flags & DO_DIRECT_IO) != 0 && length > 0) {
        Mdl* mdl = AllocateMdl(buffer, length);
        const AccessMode mode = process != nullptr ? AccessMode::User : AccessMode::Kernel;
        if (mdl == nullptr || !NtSuccess(ProbeAndLockPages(mdl, mode, LockOperation::Write))) {
            if (mdl != nullptr) FreeMdl(mdl);
            FreeIrp(irp);
            return nullptr;
        }
        rec->method = METHOD_OUT_DIRECT;  // what Finish gives back
        irp->MdlAddress = mdl;
    }
    irp->UserBuffer = buffer;
    irp->RequestorMode = process != nullptr ? AccessMode::User : AccessMode::Kernel;
    irp->Thread_ = process;
    irp->IssuingThread = CurrentThread();
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    return irp;
}

namespace inspect {

size_t LiveIrps() {
    return State().live;
}

void SetFinalCompletion(Irp* irp, FinalCompletion routine, void* context) {
    if (IrpRecord* rec = Record(irp, "SetFinalCompletion")) {
        rec->final = routine;
        rec->final_context = context;
    }
}

}  // namespace inspect
}  // namespace kern
