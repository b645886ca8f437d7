// Device handles and synchronous device I/O: the part of the system's I/O manager that turns a
// program's calls into requests for a driver.
//
// Every request is sent to the top of the device's stack with a final completion of our own,
// which takes the status, gives back locked pages and frees the request on whatever context
// completed it; the caller's thread waits for that and then copies buffered output to the
// caller. The state a completion touches is shared with it, so a driver that completes late
// (or after breaking the rules) never writes into a stack frame that is gone.
#include "platform/user/io.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/files.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/kernel.h"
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
    bool busy = false;
    kern::IoStatusBlock iosb;
    std::vector<uint8_t> system_buffer;
};

struct OpenFile {
    std::unique_ptr<FileObject> file;
    DeviceObject* device = nullptr;  // top of the stack at open time, referenced
    std::shared_ptr<Call> cached;
};

struct HandleTables {
    std::map<const sim::Process*, std::map<Handle, OpenFile>> by_process;
    Handle next = 4;  // multiples of four, as the target system's are
    uint64_t cleanup_cookie = 0;
    // Calls whose request a driver kept against the rules: its late completion still writes
    // into them, so they stay until the machine goes.
    std::vector<std::shared_ptr<Call>> abandoned;

    HandleTables();
    ~HandleTables() {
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

void Violation(const std::string& message) {
    sim::Machine::Current().Violation(message);
}

bool IsError(NtStatus s) {
    return static_cast<uint32_t>(s) >= 0xC0000000u;
}

// The process a call acts for; nullptr (with a violation: a program bug, not bad input) when
// the calling context runs for none.
sim::Process* Caller(const char* what) {
    sim::Process* p = sim::ProcessTable::For(sim::Machine::Current()).Current();
    if (p == nullptr) Violation(std::string("user::") + what + " called outside any process");
    return p;
}

bool Overlaps(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
    return a < b + b_len && b < a + a_len;
}

// Whether [p, p + length) touches memory the simulation keeps for `process`.
bool TouchesMemoryOf(const sim::Process& process, const uint8_t* p, size_t length) {
    for (const auto& r : process.regions()) {
        if (Overlaps(p, length, r.base, r.length)) return true;
    }
    for (const auto& m : process.mappings()) {
        if (Overlaps(p, length, m.address, m.length)) return true;
    }
    return false;
}

// Checks a caller's buffer as the system probes it. `*tracked` tells whether it is memory the
// simulation keeps for the caller (then its pages can be locked as the process's own).
NtStatus CheckBuffer(const sim::Process& caller, const void* buffer, uint32_t length, sim::Protection need,
                     bool* tracked) {
    *tracked = false;
    if (length == 0) return kern::STATUS_SUCCESS;
    auto* p = static_cast<const uint8_t*>(buffer);
    auto start = reinterpret_cast<uintptr_t>(p);
    if (p == nullptr || start + length < start) return STATUS_ACCESS_VIOLATION;
    if (TouchesMemoryOf(caller, p, length)) {
        if (!caller.CanAccess(p, length, need)) return STATUS_ACCESS_VIOLATION;
        *tracked = true;
        return kern::STATUS_SUCCESS;
    }
    // Another process's memory is not mapped in the caller's address space.
    for (const sim::Process* other : sim::ProcessTable::For(sim::Machine::Current()).All()) {
        if (other != &caller && TouchesMemoryOf(*other, p, length)) return STATUS_ACCESS_VIOLATION;
    }
    return kern::STATUS_SUCCESS;
}

// A cached system buffer larger than this goes after its request rather than staying with the
// handle.
constexpr size_t kKeptSystemBuffer = 64u << 10;

// A fresh request for `device` with one location set up for `major` on `file`, sent by
// `process` from user mode. nullptr when no request can be had.
Irp* NewRequest(DeviceObject* device, uint8_t major, FileObject* file, sim::Process& process) {
    Irp* irp = kern::AllocateIrp(device->StackSize);
    if (irp == nullptr) return nullptr;
    kern::IoStackLocation* next = kern::GetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->File = file;
    irp->RequestorMode = kern::AccessMode::User;
    irp->Thread_ = kern::inspect::KernelProcess(&process);
    return irp;
}

// Sends the request and waits until it is complete. False when the driver broke the rules so
// that there is nothing to wait for (it returned without completing and without pending); the
// request then stays with the driver and `*status` is what its dispatch returned.
bool SendAndWait(DeviceObject* device, Irp* irp, const std::shared_ptr<Call>& call, NtStatus* status) {
    kern::InitializeEvent(&call->done, kern::EventType::Notification, false);
    call->completed = false;
    Call* shared = call.get();
    kern::inspect::SetFinalCompletion(irp, [call = shared](Irp* done) {
        call->iosb = done->IoStatus;
        if (done->MdlAddress != nullptr) {
            kern::UnlockPages(done->MdlAddress);
            kern::FreeMdl(done->MdlAddress);
            done->MdlAddress = nullptr;
        }
        kern::FreeIrp(done);
        call->completed = true;
        kern::SetEvent(&call->done);
    });
    NtStatus dispatched = kern::CallDriver(device, irp);
    if (!call->completed && dispatched != kern::STATUS_PENDING) {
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

// Cleanup, then close, then the device may go. A file object whose request the driver kept
// against the rules stays allocated: the driver may still reach it.
void CloseFile(sim::Process& process, OpenFile open) {
    bool keep = false;
    for (uint8_t major : {kern::IRP_MJ_CLEANUP, kern::IRP_MJ_CLOSE}) {
        Irp* irp = NewRequest(open.device, major, open.file.get(), process);
        if (irp == nullptr) continue;
        auto call = std::make_shared<Call>();
        NtStatus status = kern::STATUS_SUCCESS;
        if (!SendAndWait(open.device, irp, call, &status)) keep = true;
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
        std::map<Handle, OpenFile> handles = std::move(it->second);
        by_process.erase(it);
        for (auto& [h, open] : handles) CloseFile(p, std::move(open));
    });
}

}  // namespace

NtStatus OpenDevice(std::u16string_view name, Handle* handle) {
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
    Irp* irp = NewRequest(top, kern::IRP_MJ_CREATE, file.get(), *process);
    bool finished = false;
    if (irp == nullptr) {
        status = kern::STATUS_INSUFFICIENT_RESOURCES;
        finished = true;
    } else {
        finished = SendAndWait(top, irp, std::make_shared<Call>(), &status);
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
    tables.by_process[process].emplace(h, OpenFile{std::move(file), top});
    *handle = h;
    return kern::STATUS_SUCCESS;
}

NtStatus OpenDevice(std::string_view name, Handle* handle) {
    std::u16string wide;
    wide.reserve(name.size());
    for (char c : name) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            if (handle != nullptr) *handle = kNullHandle;
            return kern::STATUS_OBJECT_NAME_INVALID;
        }
        wide.push_back(static_cast<char16_t>(c));
    }
    return OpenDevice(std::u16string_view(wide), handle);
}

namespace {

// The open file behind `handle` in `process`'s table (and that table), or nullptr.
OpenFile* FindHandle(sim::Process* process, Handle handle, std::map<Handle, OpenFile>** table_out) {
    if (process == nullptr) return nullptr;
    HandleTables& tables = Tables();
    auto table = tables.by_process.find(process);
    if (table == tables.by_process.end()) return nullptr;
    auto entry = table->second.find(handle);
    if (entry == table->second.end()) return nullptr;
    *table_out = &table->second;
    return &entry->second;
}

}  // namespace

NtStatus DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t in_length, void* out,
                         uint32_t out_length, uint32_t* returned) {
    if (returned != nullptr) *returned = 0;
    sim::Process* process = Caller("DeviceIoControl");
    std::map<Handle, OpenFile>* table = nullptr;
    OpenFile* open = FindHandle(process, handle, &table);
    if (open == nullptr) return kern::STATUS_INVALID_HANDLE;
    FileObject* file = open->file.get();
    DeviceObject* device = open->device;

    const uint32_t method = kern::CtlMethod(code);
    if (method == kern::METHOD_NEITHER) return kern::STATUS_NOT_IMPLEMENTED;
    bool in_tracked = false;
    bool out_tracked = false;
    // An in-direct request's "output" is data the driver reads.
    auto out_need = method == kern::METHOD_IN_DIRECT ? sim::Protection::ReadOnly : sim::Protection::ReadWrite;
    NtStatus status = CheckBuffer(*process, in, in_length, sim::Protection::ReadOnly, &in_tracked);
    if (kern::NtSuccess(status)) status = CheckBuffer(*process, out, out_length, out_need, &out_tracked);
    if (!kern::NtSuccess(status)) return status;

    uint32_t system_bytes = method == kern::METHOD_BUFFERED ? std::max(in_length, out_length) : in_length;
    if (system_bytes > kMaxSystemBuffer) return kern::STATUS_INSUFFICIENT_RESOURCES;

    // This thread's reference keeps the call alive across the wait, even if another thread
    // closes the handle meanwhile.
    std::shared_ptr<Call> call = open->cached;
    if (call == nullptr || call->busy) {
        call = std::make_shared<Call>();
        if (open->cached == nullptr) open->cached = call;
    }
    struct Claim {
        Call* call;
        explicit Claim(Call* c) : call(c) { call->busy = true; }
        ~Claim() {
            if (call == nullptr) return;
            call->busy = false;
            if (call->system_buffer.capacity() > kKeptSystemBuffer) std::vector<uint8_t>().swap(call->system_buffer);
        }
    } claim(call.get());
    // Zeroed: no stale bytes of an earlier request reach the driver.
    call->system_buffer.assign(system_bytes, 0);
    if (in_length > 0) std::memcpy(call->system_buffer.data(), in, in_length);
    Irp* irp = NewRequest(device, kern::IRP_MJ_DEVICE_CONTROL, file, *process);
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
    kern::IoStackLocation* next = kern::GetNextIrpStackLocation(irp);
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
        Violation("a device-control request completed with " + std::to_string(given) + " bytes for a " +
                  std::to_string(out_length) + "-byte output buffer");
        given = out_length;
    }
    // Only what the driver says it wrote comes back; the rest of the caller's buffer stays.
    if (method == kern::METHOD_BUFFERED && given > 0) std::memcpy(out, call->system_buffer.data(), given);
    if (returned != nullptr) *returned = static_cast<uint32_t>(given);
    return status;
}

NtStatus CloseHandle(Handle handle) {
    sim::Process* process = Caller("CloseHandle");
    std::map<Handle, OpenFile>* table = nullptr;
    OpenFile* found = FindHandle(process, handle, &table);
    if (found == nullptr) return kern::STATUS_INVALID_HANDLE;
    // Out of the table first: the handle is gone for every later call, even one the driver
    // makes happen while it handles the close.
    OpenFile open = std::move(*found);
    table->erase(handle);
    CloseFile(*process, std::move(open));
    return kern::STATUS_SUCCESS;
}

size_t OpenHandleCount() {
    sim::Process* process = sim::ProcessTable::For(sim::Machine::Current()).Current();
    HandleTables& tables = Tables();
    auto table = tables.by_process.find(process);
    return table == tables.by_process.end() ? 0 : table->second.size();
}

}  // namespace user
