// Device handles and device I/O: the part of the system's I/O manager that turns a program's
// calls into requests for a driver, and the process's handle table, which also holds its events
// and threads.
//
// Every request is sent to the top of the device's stack with a final completion of our own,
// which takes the status, gives back locked pages and frees the request on whatever context
// completed it; the caller's thread waits for that and then copies buffered output to the
// caller. The state a completion touches is shared with it, so a driver that completes late
// (or after breaking the rules) never writes into a stack frame that is gone.
//
// An overlapped read keeps its own record until the driver completes it: the completion writes
// the bytes and the status into the caller's buffer and overlapped record at once (as the
// system does before the issuing thread next runs), then sets the record's event or queues the
// completion routine to the issuing thread, which runs it in its next alertable wait.
#include "platform/user/io.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/files.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/kernel.h"
#include "platform/user/errors.h"
#include "platform/user/internal.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace user {

namespace {

using kern::DeviceObject;
using kern::FileObject;
using kern::Irp;

// A system buffer larger than this is more than the system's pool would give a caller.
constexpr uint32_t kMaxSystemBuffer = 64u << 20;
// Characters a counted name can hold.
constexpr size_t kMaxNameChars = 0x7FFF;

// What a completion shares with the thread that waits for it. A handle keeps one for its
// device-control requests, with a system buffer as large as the largest it has carried, so that
// a program's steady stream of small requests allocates nothing; a second request on the handle
// while the first is under way (another thread, a request that pends) gets one of its own.
struct Call {
    kern::Event done{};
    bool completed = false;
    // The request is still in its dispatch: a completion now is found by the issuer when the
    // dispatch returns, and wakes nobody.
    bool dispatching = false;
    bool busy = false;
    uint32_t holders = 0;  // CallRefs to it
    kern::IoStatusBlock iosb;
    std::vector<uint8_t> system_buffer;
};

// A counted reference to a call: the handle's cache, a thread waiting for its request, the
// list of abandoned calls. The machine's contexts run one at a time on one thread, so the count
// needs none of the atomic operations a shared pointer would make every request pay twice.
class CallRef {
  public:
    CallRef() = default;
    static CallRef New() { return CallRef(new Call()); }
    CallRef(const CallRef& other) : CallRef(other.call_) {}
    CallRef(CallRef&& other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
    CallRef& operator=(CallRef other) noexcept {
        std::swap(call_, other.call_);
        return *this;
    }
    ~CallRef() {
        if (call_ != nullptr && --call_->holders == 0) delete call_;
    }
    Call* get() const { return call_; }
    Call* operator->() const { return call_; }
    explicit operator bool() const { return call_ != nullptr; }

  private:
    explicit CallRef(Call* call) : call_(call) {
        if (call_ != nullptr) ++call_->holders;
    }
    Call* call_ = nullptr;
};

// An entry of a process's handle table: an open file (`file` set) or another object.
struct OpenFile {
    std::unique_ptr<FileObject> file;
    DeviceObject* device = nullptr;  // top of the stack at open time, referenced
    CallRef cached;
    bool overlapped = false;
    std::shared_ptr<user::detail::Object> object;
};

// An overlapped (or synchronous) read while the driver holds it, and until its completion has
// been delivered.
struct Read {
    Irp* irp = nullptr;  // while the driver holds the request
    const FileObject* file = nullptr;
    const user::detail::Thread* issuer = nullptr;
    std::weak_ptr<user::detail::Thread> thread;  // the APC's target; it may end first
    Overlapped* overlapped = nullptr;
    OverlappedCompletionRoutine routine = nullptr;
    std::shared_ptr<user::detail::Object> event;
    user::detail::Object done{user::detail::Object::Kind::Completion, true};
    uint8_t* buffer = nullptr;
    uint32_t length = 0;
    std::vector<uint8_t> system_buffer;  // devices with buffered I/O
    bool buffered = false;
    bool dispatching = true;
    bool completed = false;
    bool abandoned = false;  // the caller was told it failed; a late completion touches nothing of its
    NtStatus status = kern::STATUS_PENDING;
    uint32_t bytes = 0;
};

using HandleTable = std::map<Handle, OpenFile>;

struct HandleTables {
    // Each process also finds its own table through its user_io slot, without a lookup.
    std::map<sim::Process*, HandleTable> by_process;
    Handle next = 4;  // multiples of four, as the target system's are
    uint64_t cleanup_cookie = 0;
    // Calls whose request a driver kept against the rules: its late completion still writes
    // into them, so they stay until the machine goes.
    std::vector<CallRef> abandoned;
    // Reads the drivers hold, oldest first.
    std::vector<std::shared_ptr<Read>> reads;

    HandleTables();
    ~HandleTables() {
        for (auto& [process, handles] : by_process) process->user_io = nullptr;
        // The process table is older than this state and outlives it.
        sim::Machine* m = sim::Machine::CurrentOrNull();
        if (auto* table = m != nullptr ? m->FindExtension<sim::ProcessTable>() : nullptr) {
            table->RemoveCallback(cleanup_cookie);
        }
    }
};

HandleTables& Tables() {
    return sim::Machine::Current().Extension<HandleTables>();
}

[[gnu::cold, gnu::noinline]] void Violation(const std::string& message) {
    sim::Machine::Current().Violation(message);
}

bool IsError(NtStatus s) {
    return static_cast<uint32_t>(s) >= 0xC0000000u;
}

[[gnu::cold, gnu::noinline]] void ReportNoProcess(const char* what) {
    Violation(std::string("user::") + what + " called outside any process");
}

// The process a call acts for (in `table`); nullptr (with a violation: a program bug, not bad
// input) when the calling context runs for none.
sim::Process* Caller(const sim::ProcessTable& table, const char* what) {
    sim::Process* p = table.ProcessOf(sim::Machine::Current().scheduler().Current());
    if (p == nullptr) ReportNoProcess(what);
    return p;
}
sim::Process* Caller(const char* what) {
    return Caller(sim::ProcessTable::For(sim::Machine::Current()), what);
}

// The part of CheckBuffer for a machine where some process holds memory.
[[gnu::noinline]] NtStatus CheckHeldBuffer(const sim::ProcessTable& table, const sim::Process& caller,
                                           const uint8_t* p, uint32_t length, sim::Protection need,
                                           bool* tracked) {
    if (caller.Touches(p, length)) {
        if (!caller.CanAccess(p, length, need)) return STATUS_ACCESS_VIOLATION;
        *tracked = true;
        return kern::STATUS_SUCCESS;
    }
    // Another process's memory is not mapped in the caller's address space.
    if (table.Touching(p, length, &caller) != nullptr) return STATUS_ACCESS_VIOLATION;
    return kern::STATUS_SUCCESS;
}

// Checks a caller's buffer as the system probes it. `*tracked` tells whether it is memory the
// simulation keeps for the caller (then its pages can be locked as the process's own).
inline NtStatus CheckBuffer(const sim::ProcessTable& table, const sim::Process& caller, const void* buffer,
                            uint32_t length, sim::Protection need, bool* tracked) {
    *tracked = false;
    if (length == 0) return kern::STATUS_SUCCESS;
    auto* p = static_cast<const uint8_t*>(buffer);
    auto start = reinterpret_cast<uintptr_t>(p);
    if (p == nullptr || start + length < start) return STATUS_ACCESS_VIOLATION;
    // Memory no process holds is the program's own heap or stack.
    if (!table.AnyHolds()) return kern::STATUS_SUCCESS;
    return CheckHeldBuffer(table, caller, p, length, need, tracked);
}

// A cached system buffer larger than this goes after its request rather than staying with the
// handle.
constexpr size_t kKeptSystemBuffer = 64u << 10;

// A fresh request for `device` with one location (`*next` when asked for) set up for `major` on
// `file`, sent from user mode by the process that opened the file (handles are a process's
// own). nullptr when no request can be had.
Irp* NewRequest(DeviceObject* device, uint8_t major, FileObject* file, kern::IoStackLocation** next = nullptr) {
    Irp* irp = kern::AllocateIrp(device->StackSize);
    if (irp == nullptr) return nullptr;
    kern::IoStackLocation* location = kern::GetNextIrpStackLocation(irp);
    location->MajorFunction = major;
    location->File = file;
    irp->RequestorMode = kern::AccessMode::User;
    irp->Thread_ = file->Owner;
    if (next != nullptr) *next = location;
    return irp;
}

[[gnu::cold, gnu::noinline]] void ReportOverlong(uint64_t given, uint32_t out_length) {
    Violation("a device-control request completed with " + std::to_string(given) + " bytes for a " +
              std::to_string(out_length) + "-byte output buffer");
}

// The final completion of every request the stand-in sends: takes the status, gives back
// locked pages and frees the request on whatever context completed it, then wakes the caller.
void FinishCall(Irp* done, void* context) {
    auto* call = static_cast<Call*>(context);
    call->iosb = done->IoStatus;
    if (done->MdlAddress != nullptr) {
        kern::UnlockPages(done->MdlAddress);
        kern::FreeMdl(done->MdlAddress);
        done->MdlAddress = nullptr;
    }
    kern::FreeIrp(done);
    call->completed = true;
    if (!call->dispatching) kern::SetEvent(&call->done);
}

// Sends the request and waits until it is complete. False when the driver broke the rules so
// that there is nothing to wait for (it returned without completing and without pending); the
// request then stays with the driver and `*status` is what its dispatch returned.
bool SendAndWait(DeviceObject* device, Irp* irp, const CallRef& call, NtStatus* status) {
    call->completed = false;
    call->dispatching = true;
    kern::inspect::SetFinalCompletion(irp, FinishCall, call.get());
    NtStatus dispatched = kern::CallDriver(device, irp);
    call->dispatching = false;
    if (call->completed) {
        // Completed within its dispatch, as most requests are: there is nothing to wait for.
        *status = call->iosb.Status;
        return true;
    }
    // Armed only now: nothing between the dispatch's return and the wait lets another context
    // complete the request, and a completion from here on (also a late one of a request the
    // driver kept against the rules) sets it.
    kern::InitializeEvent(&call->done, kern::EventType::Notification, false);
    if (dispatched != kern::STATUS_PENDING) {
        Violation("a dispatch routine returned status " + std::to_string(static_cast<uint32_t>(dispatched)) +
                  " without completing the request or marking it pending");
        call->busy = true;  // never handed out again
        Tables().abandoned.push_back(call);
        *status = dispatched;
        return false;
    }
    kern::WaitForSingleObject(&call->done, nullptr);
    *status = call->iosb.Status;
    return true;
}

// Turns a program's device name into the kernel's form; empty when it has no known form.
std::u16string NativeName(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxNameChars || name.find(char16_t(0)) != std::u16string_view::npos) {
        return {};
    }
    for (std::u16string_view prefix : {std::u16string_view(u"\\\\.\\"), std::u16string_view(u"\\\\?\\")}) {
        if (name.substr(0, prefix.size()) == prefix) {
            if (name.size() == prefix.size()) return {};
            return u"\\??\\" + std::u16string(name.substr(prefix.size()));
        }
    }
    if (name[0] != u'\\') return {};
    return std::u16string(name);
}

bool DeviceHasOpenFile(const DeviceObject* device) {
    for (const auto& [process, handles] : Tables().by_process) {
        for (const auto& [h, open] : handles) {
            if (open.device == device) return true;
        }
    }
    return false;
}

// Asks the drivers to cancel the reads `which` selects that they still hold.
template <class Which>
void CancelReads(Which which) {
    // Taken first: a cancel routine may complete its read (and others) at once.
    std::vector<std::shared_ptr<Read>> chosen;
    for (const auto& read : Tables().reads) {
        if (read->irp != nullptr && which(*read)) chosen.push_back(read);
    }
    for (const auto& read : chosen) {
        if (read->irp != nullptr) (void)kern::CancelIrp(read->irp);
    }
}

// Cleanup, then close, then the device may go. A file object whose request the driver kept
// against the rules stays allocated: the driver may still reach it.
void CloseFile(OpenFile open) {
    bool keep = false;
    for (uint8_t major : {kern::IRP_MJ_CLEANUP, kern::IRP_MJ_CLOSE}) {
        Irp* irp = NewRequest(open.device, major, open.file.get());
        if (irp != nullptr) {
            CallRef call = CallRef::New();
            NtStatus status = kern::STATUS_SUCCESS;
            if (!SendAndWait(open.device, irp, call, &status)) keep = true;
        }
        // A driver completes the file's reads at cleanup; those it still holds are cancelled.
        if (major == kern::IRP_MJ_CLEANUP) CancelReads([&](const Read& r) { return r.file == open.file.get(); });
    }
    // A read the driver still holds names the file object.
    for (const auto& read : Tables().reads) {
        if (read->file == open.file.get()) keep = true;
    }
    kern::inspect::ForgetFileObject(open.file.get());
    kern::DereferenceObject(open.device);
    if (keep) (void)open.file.release();
}

HandleTables::HandleTables() {
    // Ending a process closes its handles, in its own context, as the target system does.
    cleanup_cookie = sim::ProcessTable::For(sim::Machine::Current()).OnCleanup([this](sim::Process& p) {
        auto it = by_process.find(&p);
        if (it == by_process.end()) return;
        HandleTable handles = std::move(it->second);
        p.user_io = nullptr;
        by_process.erase(it);
        for (auto& [h, open] : handles) {
            if (open.file != nullptr) CloseFile(std::move(open));
        }
    });
}

}  // namespace

NtStatus OpenDevice(std::u16string_view name, Handle* handle, uint32_t flags) {
    if (handle == nullptr) return STATUS_ACCESS_VIOLATION;
    *handle = kNullHandle;
    sim::Process* process = Caller("OpenDevice");
    if (process == nullptr || process->ended()) return kern::STATUS_ACCESS_DENIED;
    std::u16string native = NativeName(name);
    if (native.empty()) return kern::STATUS_OBJECT_NAME_INVALID;

    DeviceObject* top = nullptr;
    std::u16string remainder;
    NtStatus status = kern::inspect::OpenDevice(native, &top, &remainder);
    if (!kern::NtSuccess(status)) return status;
    // A device created exclusive serves one open file at a time.
    if (kern::inspect::DeviceExclusive(top) && DeviceHasOpenFile(top)) {
        kern::DereferenceObject(top);
        return kern::STATUS_ACCESS_DENIED;
    }

    auto file = std::make_unique<FileObject>();
    file->Device = top;
    file->Owner = kern::inspect::KernelProcess(process);
    kern::inspect::SetFileObjectName(file.get(), remainder);
    Irp* irp = NewRequest(top, kern::IRP_MJ_CREATE, file.get());
    bool finished = false;
    if (irp == nullptr) {
        status = kern::STATUS_INSUFFICIENT_RESOURCES;
        finished = true;
    } else {
        finished = SendAndWait(top, irp, CallRef::New(), &status);
    }
    if (!kern::NtSuccess(status) || !finished) {
        kern::inspect::ForgetFileObject(file.get());
        kern::DereferenceObject(top);
        if (!finished) (void)file.release();  // the driver still holds a request naming it
        return kern::NtSuccess(status) ? kern::STATUS_UNSUCCESSFUL : status;
    }
    HandleTables& tables = Tables();
    Handle h = tables.next;
    tables.next += 4;
    HandleTable& table = tables.by_process[process];
    process->user_io = &table;
    OpenFile entry{std::move(file), top};
    entry.overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
    table.emplace(h, std::move(entry));
    *handle = h;
    return kern::STATUS_SUCCESS;
}

NtStatus OpenDevice(std::string_view name, Handle* handle, uint32_t flags) {
    std::u16string wide;
    wide.reserve(name.size());
    for (char c : name) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            if (handle != nullptr) *handle = kNullHandle;
            return kern::STATUS_OBJECT_NAME_INVALID;
        }
        wide.push_back(static_cast<char16_t>(c));
    }
    return OpenDevice(std::u16string_view(wide), handle, flags);
}

namespace {

// The handles `process` holds, or nullptr when it never held one (or has ended).
HandleTable* TableOf(const sim::Process* process) {
    return process != nullptr ? static_cast<HandleTable*>(process->user_io) : nullptr;
}

// The open file behind `handle` in `process`'s table (and that table), or nullptr.
OpenFile* FindHandle(sim::Process* process, Handle handle, HandleTable** table_out) {
    HandleTable* table = TableOf(process);
    if (table == nullptr) return nullptr;
    auto entry = table->find(handle);
    if (entry == table->end()) return nullptr;
    *table_out = table;
    return &entry->second;
}

// The open file behind `handle` in `process`'s table, or nullptr (also for another object).
OpenFile* FindFile(sim::Process* process, Handle handle) {
    HandleTable* table = nullptr;
    OpenFile* open = FindHandle(process, handle, &table);
    return open != nullptr && open->file != nullptr ? open : nullptr;
}

// The call a device-control request on `open` waits through: the handle's own while no other
// request uses it, else one of its own.
CallRef TakeCall(OpenFile& open) {
    CallRef call = open.cached;
    if (!call || call->busy) {
        call = CallRef::New();
        if (!open.cached) open.cached = call;
    }
    return call;
}

// Holds a call for one request. A call whose request the driver kept (`call` set to nullptr)
// stays busy for good.
struct Claim {
    Call* call;
    explicit Claim(Call* c) : call(c) { call->busy = true; }
    ~Claim() {
        if (call == nullptr) return;
        call->busy = false;
        if (call->system_buffer.capacity() > kKeptSystemBuffer) std::vector<uint8_t>().swap(call->system_buffer);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
};

// Whether a buffer of a method-neither request is the program's own stack or heap, which the
// simulation does not track but the target maps in the caller's address space. Null, system
// and wrapping addresses and memory some process holds are not: the driver gets them as they
// stand and its probe judges them, as it would on the target.
bool IsProgramMemory(const sim::ProcessTable& table, const sim::Process& caller, const void* buffer,
                     uint32_t length) {
    if (buffer == nullptr || length == 0) return false;
    auto start = reinterpret_cast<uintptr_t>(buffer);
    uintptr_t last = start + (length - 1);
    if (last < start || last > kern::kHighestUserAddress) return false;
    // Memory the program gave back is not its own any more, whatever the host keeps there.
    if (caller.Freed(buffer, length)) return false;
    if (!table.AnyHolds()) return true;
    return !caller.Touches(buffer, length) && table.Touching(buffer, length, &caller) == nullptr;
}

// The stand-ins for a method-neither request's buffers in the program's own memory: regions of
// the calling process, so the driver's probe finds them where it looks. Given back when the
// request is over, unless the driver kept the request and may still write into them.
class Scratch {
  public:
    explicit Scratch(sim::Process& process) : process_(process) {}
    ~Scratch() {
        if (kept_) return;
        for (size_t i = 0; i < count_; ++i) (void)process_.Free(regions_[i]);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // A copy of the `length` bytes at `host` at the same offset within its page, so that it
    // spans as many pages as the original; nullptr when the process can take no more memory.
    uint8_t* Place(const uint8_t* host, size_t length) {
        if (count_ == regions_.size() || length > kMaxSystemBuffer) return nullptr;
        size_t offset = reinterpret_cast<uintptr_t>(host) & (kern::kPageSize - 1);
        auto* region = static_cast<uint8_t*>(process_.Allocate(offset + length, sim::Protection::ReadWrite));
        if (region == nullptr) return nullptr;
        regions_[count_++] = region;
        std::memcpy(region + offset, host, length);
        return region + offset;
    }
    void Keep() { kept_ = true; }

  private:
    sim::Process& process_;
    std::array<uint8_t*, 2> regions_{};
    size_t count_ = 0;
    bool kept_ = false;
};

// A device-control request of the neither method: the driver gets the caller's addresses and
// reaches the bytes itself, in the caller's context, after probing them. Nothing is checked or
// copied here but the program's untracked memory, which is moved into scratch regions of the
// process for the call (the output's bytes too, since the driver works on them in place) and
// whose output comes back as far as the driver says it wrote.
NtStatus ControlNeither(const sim::ProcessTable& processes, sim::Process& process, OpenFile& open, uint32_t code,
                        const void* in, uint32_t in_length, void* out, uint32_t out_length, uint32_t* returned) {
    const bool in_program = IsProgramMemory(processes, process, in, in_length);
    const bool out_program = IsProgramMemory(processes, process, out, out_length);
    auto* in_bytes = static_cast<const uint8_t*>(in);
    auto* out_bytes = static_cast<uint8_t*>(out);
    const auto in_start = reinterpret_cast<uintptr_t>(in);
    const auto out_start = reinterpret_cast<uintptr_t>(out);
    const void* type3 = in;
    uint8_t* user_buffer = out_bytes;
    Scratch scratch(process);
    if (in_program && out_program && in_start < out_start + out_length && out_start < in_start + in_length) {
        // One buffer in the program's memory stays one for the driver, which may rely on the
        // overlap (a request that works in place).
        uintptr_t low = std::min(in_start, out_start);
        uintptr_t high = std::max(in_start + in_length, out_start + out_length);
        uint8_t* placed = scratch.Place(reinterpret_cast<const uint8_t*>(low), high - low);
        if (placed == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
        type3 = placed + (in_start - low);
        user_buffer = placed + (out_start - low);
    } else {
        if (in_program && (type3 = scratch.Place(in_bytes, in_length)) == nullptr) {
            return kern::STATUS_INSUFFICIENT_RESOURCES;
        }
        if (out_program && (user_buffer = scratch.Place(out_bytes, out_length)) == nullptr) {
            return kern::STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    CallRef call = TakeCall(open);
    Claim claim(call.get());
    kern::IoStackLocation* next = nullptr;
    Irp* irp = NewRequest(open.device, kern::IRP_MJ_DEVICE_CONTROL, open.file.get(), &next);
    if (irp == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
    irp->UserBuffer = user_buffer;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = in_length;
    next->Parameters.DeviceIoControl.OutputBufferLength = out_length;
    next->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(type3);

    NtStatus status = kern::STATUS_SUCCESS;
    if (!SendAndWait(open.device, irp, call, &status)) {
        claim.call = nullptr;
        scratch.Keep();
        return status;
    }
    if (IsError(status)) return status;
    uint64_t given = call->iosb.Information;
    if (given > out_length) {
        ReportOverlong(given, out_length);
        given = out_length;
    }
    if (out_program && given > 0) std::memcpy(out_bytes, user_buffer, given);
    if (returned != nullptr) *returned = static_cast<uint32_t>(given);
    return status;
}

}  // namespace

NtStatus DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t in_length, void* out,
                         uint32_t out_length, uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    const sim::ProcessTable& processes = sim::ProcessTable::For(sim::Machine::Current());
    sim::Process* process = Caller(processes, "DeviceIoControl");
    OpenFile* open = FindFile(process, handle);
    if (open == nullptr) return kern::STATUS_INVALID_HANDLE;
    FileObject* file = open->file.get();
    DeviceObject* device = open->device;

    const uint32_t method = kern::CtlMethod(code);
    if (method == kern::METHOD_NEITHER) {
        return ControlNeither(processes, *process, *open, code, in, in_length, out, out_length, returned);
    }
    bool in_tracked = false;
    bool out_tracked = false;
    // An in-direct request's "output" is data the driver reads.
    auto out_need = method == kern::METHOD_IN_DIRECT ? sim::Protection::ReadOnly : sim::Protection::ReadWrite;
    NtStatus status = CheckBuffer(processes, *process, in, in_length, sim::Protection::ReadOnly, &in_tracked);
    if (kern::NtSuccess(status)) status = CheckBuffer(processes, *process, out, out_length, out_need, &out_tracked);
    if (!kern::NtSuccess(status)) return status;

    uint32_t system_bytes = method == kern::METHOD_BUFFERED ? std::max(in_length, out_length) : in_length;
    if (system_bytes > kMaxSystemBuffer) return kern::STATUS_INSUFFICIENT_RESOURCES;

    // This thread's reference keeps the call alive across the wait, even if another thread
    // closes the handle meanwhile.
    CallRef call = TakeCall(*open);
    Claim claim(call.get());
    // The input over the start, the rest zeroed: no stale bytes of an earlier request reach the
    // driver.
    call->system_buffer.resize(system_bytes);
    if (in_length > 0) std::memcpy(call->system_buffer.data(), in, in_length);
    if (system_bytes > in_length) std::memset(call->system_buffer.data() + in_length, 0, system_bytes - in_length);
    kern::IoStackLocation* next = nullptr;
    Irp* irp = NewRequest(device, kern::IRP_MJ_DEVICE_CONTROL, file, &next);
    if (irp == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
    if (method != kern::METHOD_BUFFERED && out_length > 0) {
        kern::Mdl* mdl = kern::AllocateMdl(out, out_length);
        if (mdl == nullptr) {
            kern::FreeIrp(irp);
            return kern::STATUS_INSUFFICIENT_RESOURCES;
        }
        auto op = method == kern::METHOD_IN_DIRECT ? kern::LockOperation::Read : kern::LockOperation::Write;
        // Untracked host memory cannot be probed as the process's; it is locked as it stands.
        auto mode = out_tracked ? kern::AccessMode::User : kern::AccessMode::Kernel;
        if (!kern::NtSuccess(kern::ProbeAndLockPages(mdl, mode, op))) {
            kern::FreeMdl(mdl);
            kern::FreeIrp(irp);
            return STATUS_ACCESS_VIOLATION;
        }
        irp->MdlAddress = mdl;
    }
    irp->SystemBuffer = system_bytes > 0 ? call->system_buffer.data() : nullptr;
    irp->UserBuffer = out;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = in_length;
    next->Parameters.DeviceIoControl.OutputBufferLength = out_length;

    if (!SendAndWait(device, irp, call, &status)) {
        claim.call = nullptr;  // the driver still holds the request and its buffer
        return status;
    }
    if (IsError(status)) return status;
    uint64_t given = call->iosb.Information;
    if (given > out_length) {
        ReportOverlong(given, out_length);
        given = out_length;
    }
    // Only what the driver says it wrote comes back; the rest of the caller's buffer stays.
    if (method == kern::METHOD_BUFFERED && given > 0) std::memcpy(out, call->system_buffer.data(), given);
    if (returned != nullptr) *returned = static_cast<uint32_t>(given);
    return status;
}

NtStatus CloseHandle(Handle handle) {
    sim::Process* process = Caller("CloseHandle");
    HandleTable* table = nullptr;
    OpenFile* found = FindHandle(process, handle, &table);
    if (found == nullptr) return kern::STATUS_INVALID_HANDLE;
    // Out of the table first: the handle is gone for every later call, even one the driver
    // makes happen while it handles the close.
    OpenFile open = std::move(*found);
    table->erase(handle);
    if (open.file != nullptr) CloseFile(std::move(open));
    return kern::STATUS_SUCCESS;
}

size_t OpenHandleCount() {
    HandleTable* table = TableOf(sim::ProcessTable::For(sim::Machine::Current()).Current());
    return table == nullptr ? 0 : table->size();
}

// ---- Reads ----

namespace {

void StoreResult(Overlapped* overlapped, NtStatus status, uint32_t bytes) {
    overlapped->Internal = static_cast<uintptr_t>(static_cast<uint32_t>(status));
    overlapped->InternalHigh = bytes;
}

// Tells the issuer a read has completed: sets the record's event, queues the routine.
void Deliver(const std::shared_ptr<Read>& read) {
    if (read->event != nullptr) detail::Signal(read->event.get());
    if (read->routine == nullptr) return;
    if (std::shared_ptr<detail::Thread> thread = read->thread.lock()) {
        detail::QueueApc(*thread, [read] {
            read->routine(ErrorFromStatus(read->status), read->bytes, read->overlapped);
        });
    }
}

[[gnu::cold, gnu::noinline]] void ReportOverlongRead(uint64_t given, uint32_t length) {
    Violation("a read completed with " + std::to_string(given) + " bytes for a " + std::to_string(length) +
              "-byte buffer");
}

// The final completion of a read, on whatever context completed it.
void FinishRead(Irp* done, void* context) {
    HandleTables& tables = Tables();
    auto it = std::find_if(tables.reads.begin(), tables.reads.end(),
                           [context](const std::shared_ptr<Read>& r) { return r.get() == context; });
    if (it == tables.reads.end()) return;  // cannot happen: every read stays listed until here
    std::shared_ptr<Read> read = std::move(*it);
    tables.reads.erase(it);

    read->status = done->IoStatus.Status;
    uint64_t given = IsError(read->status) ? 0 : done->IoStatus.Information;
    if (given > read->length) {
        ReportOverlongRead(given, read->length);
        given = read->length;
    }
    if (read->buffered && given > 0 && !read->abandoned) std::memcpy(read->buffer, read->system_buffer.data(), given);
    if (done->MdlAddress != nullptr) {
        kern::UnlockPages(done->MdlAddress);
        kern::FreeMdl(done->MdlAddress);
        done->MdlAddress = nullptr;
    }
    kern::FreeIrp(done);
    read->irp = nullptr;
    read->bytes = static_cast<uint32_t>(given);
    read->completed = true;
    if (read->abandoned) return;
    if (read->overlapped != nullptr) StoreResult(read->overlapped, read->status, read->bytes);
    detail::Signal(&read->done);
    // A read completed within its dispatch is delivered by its issuer, which knows whether the
    // driver pended it.
    if (!read->dispatching) Deliver(read);
}

NtStatus IssueRead(const char* what, Handle handle, void* buffer, uint32_t length, uint32_t* read_bytes,
                   Overlapped* overlapped, OverlappedCompletionRoutine routine) {
    if (read_bytes != nullptr) *read_bytes = 0;
    const sim::ProcessTable& processes = sim::ProcessTable::For(sim::Machine::Current());
    sim::Process* process = Caller(processes, what);
    OpenFile* open = FindFile(process, handle);
    if (open == nullptr) return kern::STATUS_INVALID_HANDLE;
    const bool ex = routine != nullptr;
    const bool asynchronous = open->overlapped;
    if (asynchronous && overlapped == nullptr) return kern::STATUS_INVALID_PARAMETER;
    bool tracked = false;
    NtStatus status = CheckBuffer(processes, *process, buffer, length, sim::Protection::ReadWrite, &tracked);
    if (!kern::NtSuccess(status)) return status;
    if (length > kMaxSystemBuffer) return kern::STATUS_INSUFFICIENT_RESOURCES;
    std::shared_ptr<detail::Object> event;
    if (!ex && overlapped != nullptr && overlapped->Event != kNullHandle) {
        event = detail::FindObject(overlapped->Event);
        if (event == nullptr || event->kind != detail::Object::Kind::Event) return kern::STATUS_INVALID_HANDLE;
    }

    DeviceObject* device = open->device;
    auto read = std::make_shared<Read>();
    read->file = open->file.get();
    std::shared_ptr<detail::Thread> issuer = detail::CurrentThread();
    read->issuer = issuer.get();
    read->thread = issuer;
    read->overlapped = asynchronous ? overlapped : nullptr;
    read->routine = routine;
    read->event = event;
    read->buffer = static_cast<uint8_t*>(buffer);
    read->length = length;

    kern::IoStackLocation* next = nullptr;
    Irp* irp = NewRequest(device, kern::IRP_MJ_READ, open->file.get(), &next);
    if (irp == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
    next->Parameters.Read.Length = length;
    if (overlapped != nullptr) {
        next->Parameters.Read.ByteOffset =
            static_cast<int64_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
    }
    if ((device->Flags & kern::DO_BUFFERED_IO) != 0) {
        read->buffered = true;
        // Zeroed: no stale bytes of an earlier request reach the driver.
        read->system_buffer.assign(length, 0);
        irp->SystemBuffer = length > 0 ? read->system_buffer.data() : nullptr;
    } else if ((device->Flags & kern::DO_DIRECT_IO) != 0 && length > 0) {
        kern::Mdl* mdl = kern::AllocateMdl(buffer, length);
        if (mdl == nullptr) {
            kern::FreeIrp(irp);
            return kern::STATUS_INSUFFICIENT_RESOURCES;
        }
        auto mode = tracked ? kern::AccessMode::User : kern::AccessMode::Kernel;
        if (!kern::NtSuccess(kern::ProbeAndLockPages(mdl, mode, kern::LockOperation::Write))) {
            kern::FreeMdl(mdl);
            kern::FreeIrp(irp);
            return STATUS_ACCESS_VIOLATION;
        }
        irp->MdlAddress = mdl;
    }
    irp->UserBuffer = buffer;
    if (event != nullptr) detail::Reset(event.get());
    if (read->overlapped != nullptr) StoreResult(read->overlapped, kern::STATUS_PENDING, 0);

    read->irp = irp;
    Tables().reads.push_back(read);
    kern::inspect::SetFinalCompletion(irp, FinishRead, read.get());
    NtStatus dispatched = kern::CallDriver(device, irp);
    read->dispatching = false;
    if (!read->completed && dispatched != kern::STATUS_PENDING) {
        Violation("a dispatch routine returned status " + std::to_string(static_cast<uint32_t>(dispatched)) +
                  " without completing the read or marking it pending");
        read->abandoned = true;
        return dispatched;
    }
    if (!asynchronous) {
        if (!read->completed) (void)detail::Wait({&read->done}, false, std::nullopt, false);
        if (read_bytes != nullptr) *read_bytes = read->bytes;
        return read->status;
    }
    if (dispatched == kern::STATUS_PENDING) return kern::STATUS_PENDING;
    // Completed within the dispatch: a failure is the call's own and nothing more happens.
    if (IsError(read->status)) return read->status;
    Deliver(read);
    if (read_bytes != nullptr) *read_bytes = read->bytes;
    return read->status;
}

}  // namespace

NtStatus ReadFile(Handle handle, void* buffer, uint32_t length, uint32_t* read, Overlapped* overlapped) {
    return IssueRead("ReadFile", handle, buffer, length, read, overlapped, nullptr);
}

NtStatus ReadFileEx(Handle handle, void* buffer, uint32_t length, Overlapped* overlapped,
                    OverlappedCompletionRoutine routine) {
    if (overlapped == nullptr || routine == nullptr) return kern::STATUS_INVALID_PARAMETER;
    {
        OpenFile* open = FindFile(Caller("ReadFileEx"), handle);
        if (open == nullptr) return kern::STATUS_INVALID_HANDLE;
        if (!open->overlapped) return kern::STATUS_INVALID_PARAMETER;
    }
    return IssueRead("ReadFileEx", handle, buffer, length, nullptr, overlapped, routine);
}

NtStatus GetOverlappedResult(Handle handle, Overlapped* overlapped, uint32_t* bytes, bool wait) {
    if (bytes != nullptr) *bytes = 0;
    if (overlapped == nullptr) return STATUS_ACCESS_VIOLATION;
    if (FindFile(Caller("GetOverlappedResult"), handle) == nullptr) return kern::STATUS_INVALID_HANDLE;
    auto pending = [overlapped] {
        return static_cast<NtStatus>(static_cast<uint32_t>(overlapped->Internal)) == kern::STATUS_PENDING;
    };
    if (pending() && wait) {
        std::shared_ptr<Read> read;
        for (const auto& r : Tables().reads) {
            if (r->overlapped == overlapped && !r->abandoned) read = r;
        }
        if (read != nullptr) (void)detail::Wait({&read->done}, false, std::nullopt, false);
    }
    if (pending()) return kern::STATUS_PENDING;
    if (bytes != nullptr) *bytes = static_cast<uint32_t>(overlapped->InternalHigh);
    return static_cast<NtStatus>(static_cast<uint32_t>(overlapped->Internal));
}

NtStatus CancelIo(Handle handle) {
    OpenFile* open = FindFile(Caller("CancelIo"), handle);
    if (open == nullptr) return kern::STATUS_INVALID_HANDLE;
    const FileObject* file = open->file.get();
    std::shared_ptr<detail::Thread> self = detail::CurrentThread();
    CancelReads([&](const Read& r) { return r.file == file && r.issuer == self.get(); });
    return kern::STATUS_SUCCESS;
}

// ---- What the other user-mode services share ----

namespace detail {

Handle InsertObject(sim::Process* process, std::shared_ptr<Object> object) {
    if (process == nullptr || process->ended() || object == nullptr) return kNullHandle;
    HandleTables& tables = Tables();
    Handle h = tables.next;
    tables.next += 4;
    HandleTable& table = tables.by_process[process];
    process->user_io = &table;
    OpenFile entry;
    entry.object = std::move(object);
    table.emplace(h, std::move(entry));
    return h;
}

std::shared_ptr<Object> FindObject(Handle handle) {
    HandleTable* table = nullptr;
    OpenFile* open = FindHandle(Caller("a wait or object call"), handle, &table);
    return open != nullptr ? open->object : nullptr;
}

sim::Process* CallingProcess(const char* what) {
    return Caller(what);
}

void CancelThreadIo(const Thread& thread) {
    sim::Machine* m = sim::Machine::CurrentOrNull();
    if (m == nullptr || m->FindExtension<HandleTables>() == nullptr) return;
    CancelReads([&](const Read& r) { return r.issuer == &thread; });
}

}  // namespace detail

}  // namespace user
