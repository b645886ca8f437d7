#include "driver/control/shared_memory.h"

#include <cstring>

#include "driver/control/control_request.h"
#include "driver/support/kernel_memory.h"
#include "driver/support/pool_tags.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/section.h"

namespace nelvo8 {

using namespace kern;

namespace {

DeviceObject* PdoOf(const CardInstance* inst) {
    if (inst->globals == nullptr || inst->slot >= kMaxCards) return nullptr;
    return inst->globals->slots[inst->slot].pdo;
}

template <typename T>
T* NewRecord() {
    return static_cast<T*>(AllocatePoolZero(PoolType::NonPaged, sizeof(T), kTagGeneral));
}

// The driver's own record of the buffer a request names. Every field the driver gave out must
// agree: the request comes from user mode, and only a buffer the driver allocated may be freed
// or copied.
SharedBufferRecord** FindBuffer(DriverGlobals* g, const CardCtlSharedBuffer& q) {
    for (SharedBufferRecord** at = &g->shared_buffers; *at != nullptr; at = &(*at)->next) {
        const SharedBufferRecord& r = **at;
        if (reinterpret_cast<uint64_t>(r.adapter) == q.adapter && r.logical == q.logical_address &&
            reinterpret_cast<uint64_t>(r.driver_address) == q.driver_address && r.size == q.size) {
            return at;
        }
    }
    return nullptr;
}

// Unmaps (in the owner's context), frees and forgets.
void DropBuffer(SharedBufferRecord** at, bool unmap) {
    SharedBufferRecord* r = *at;
    if (unmap && r->process_address != nullptr) UnmapPhysicalMemoryView(r->process_address);
    FreeDmaBuffer(&r->adapter, r->size, &r->logical, &r->driver_address);
    *at = r->next;
    FreePool(r);
}

NtStatus AllocSharedBuffer(CardInstance* inst, uint32_t process, const CardCtlSharedBuffer& q,
                           CardCtlSharedBuffer* answer) {
    DriverGlobals* g = inst->globals;
    if (q.size == 0) return STATUS_INVALID_PARAMETER;
    auto* r = NewRecord<SharedBufferRecord>();
    if (r == nullptr) return STATUS_NO_MEMORY;
    NtStatus s = GetDmaBuffer(PdoOf(inst), q.size, &r->adapter, &r->logical, &r->driver_address);
    if (!NtSuccess(s)) {
        FreePool(r);
        return s;
    }
    r->size = q.size;
    s = MapPhysicalMemoryView(GetPhysicalAddress(r->driver_address), r->size, &r->process_address);
    if (!NtSuccess(s)) {
        // A buffer the caller cannot see is no answer: nothing stays allocated.
        FreeDmaBuffer(&r->adapter, r->size, &r->logical, &r->driver_address);
        FreePool(r);
        return s;
    }
    r->card = inst;
    r->owner = process;
    r->next = g->shared_buffers;
    g->shared_buffers = r;
    *answer = q;
    answer->process_address = reinterpret_cast<uint64_t>(r->process_address);
    answer->logical_address = r->logical;
    answer->adapter = reinterpret_cast<uint64_t>(r->adapter);
    answer->driver_address = reinterpret_cast<uint64_t>(r->driver_address);
    answer->owner_process = r->owner;
    return STATUS_SUCCESS;
}

// Only the process that holds the view may free the buffer: its view would otherwise keep
// reaching memory the system hands to someone else.
NtStatus FreeSharedBuffer(DriverGlobals* g, uint32_t process, const CardCtlSharedBuffer& q) {
    SharedBufferRecord** at = FindBuffer(g, q);
    if (at == nullptr) return STATUS_INVALID_PARAMETER;
    if ((*at)->owner != process) return STATUS_ACCESS_DENIED;
    DropBuffer(at, true);
    return STATUS_SUCCESS;
}

// The caller's buffer is the data both ways; the record says how much of it to copy.
NtStatus TransferShared(ControlRequest& request, bool write) {
    const CardCtlSharedTransfer q = InputRecord<CardCtlSharedTransfer>(request);
    SharedBufferRecord** at = FindBuffer(request.instance->globals, q.buffer);
    if (at == nullptr) return STATUS_INVALID_PARAMETER;
    const SharedBufferRecord& r = **at;
    // Both ends are checked, in 64 bits so that no sum wraps.
    if (q.count > request.output_length || uint64_t{q.offset} + q.count > r.size) return STATUS_INVALID_PARAMETER;
    if (q.count == 0) return STATUS_SUCCESS;
    uint8_t* caller = MapCallerBuffer(request.irp);
    if (caller == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    uint8_t* shared = static_cast<uint8_t*>(r.driver_address) + q.offset;
    if (write) {
        std::memcpy(shared, caller, q.count);
    } else {
        std::memcpy(caller, shared, q.count);
    }
    SetAnswerLength(request, q.count);
    return STATUS_SUCCESS;
}

NtStatus MapRegisters(CardInstance* inst, uint32_t process, const CardCtlRegisterWindow& q,
                      CardCtlRegisterAddress* answer) {
    const CardResources& res = inst->resources;
    if (q.window >= res.memory_count || res.registers == nullptr) return STATUS_INVALID_PARAMETER;
    auto* r = NewRecord<RegisterViewRecord>();
    if (r == nullptr) return STATUS_UNSUCCESSFUL;
    if (!NtSuccess(MapPhysicalMemoryView(res.register_start, res.register_length, &r->process_address))) {
        FreePool(r);
        return STATUS_UNSUCCESSFUL;
    }
    r->card = inst;
    r->owner = process;
    r->next = inst->globals->register_views;
    inst->globals->register_views = r;
    answer->address = reinterpret_cast<uint64_t>(r->process_address);
    return STATUS_SUCCESS;
}

// Only a register window this driver mapped for the caller is unmapped; any other view at that
// address is not the request's to remove.
NtStatus UnmapRegisters(DriverGlobals* g, uint32_t caller, const CardCtlRegisterAddress& q) {
    for (RegisterViewRecord** at = &g->register_views; *at != nullptr; at = &(*at)->next) {
        RegisterViewRecord* r = *at;
        if (r->owner != caller || reinterpret_cast<uint64_t>(r->process_address) != q.address) continue;
        if (!NtSuccess(UnmapPhysicalMemoryView(r->process_address))) return STATUS_UNSUCCESSFUL;
        *at = r->next;
        FreePool(r);
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

}  // namespace

NtStatus AllocSharedBufferRequest(ControlRequest& r) {
    CardCtlSharedBuffer answer;
    const NtStatus s = AllocSharedBuffer(r.instance, r.process, InputRecord<CardCtlSharedBuffer>(r), &answer);
    if (NtSuccess(s)) Answer(r, answer);
    return s;
}

NtStatus FreeSharedBufferRequest(ControlRequest& r) {
    return FreeSharedBuffer(r.instance->globals, r.process, InputRecord<CardCtlSharedBuffer>(r));
}

NtStatus ReadSharedBufferRequest(ControlRequest& r) { return TransferShared(r, false); }

NtStatus WriteSharedBufferRequest(ControlRequest& r) { return TransferShared(r, true); }

NtStatus MapRegistersRequest(ControlRequest& r) {
    CardCtlRegisterAddress answer;
    const NtStatus s = MapRegisters(r.instance, r.process, InputRecord<CardCtlRegisterWindow>(r), &answer);
    if (NtSuccess(s)) Answer(r, answer);
    return s;
}

NtStatus UnmapRegistersRequest(ControlRequest& r) {
    return UnmapRegisters(r.instance->globals, r.process, InputRecord<CardCtlRegisterAddress>(r));
}

void ReleaseProcessMemory(DriverGlobals* globals, uint32_t process_id) {
    if (globals == nullptr) return;
    WaitForSingleObject(&globals->control_mutex, nullptr);
    for (SharedBufferRecord** at = &globals->shared_buffers; *at != nullptr;) {
        if ((*at)->owner == process_id) {
            DropBuffer(at, true);
        } else {
            at = &(*at)->next;
        }
    }
    for (RegisterViewRecord** at = &globals->register_views; *at != nullptr;) {
        RegisterViewRecord* r = *at;
        if (r->owner == process_id) {
            UnmapPhysicalMemoryView(r->process_address);
            *at = r->next;
            FreePool(r);
        } else {
            at = &r->next;
        }
    }
    ReleaseMutex(&globals->control_mutex);
}

namespace {

// A view still held by a live process is taken out of its address space before the memory
// behind it goes: the process would otherwise read and write pages the system hands to others,
// or reach the card after its driver is gone.
void UnmapInOwner(uint32_t owner, void* process_address) {
    ProcessAttachment attachment;
    if (process_address == nullptr || !AttachProcess(owner, &attachment)) return;
    UnmapPhysicalMemoryView(process_address);
    DetachProcess(&attachment);
}

}  // namespace

void FreeAllSharedMemory(DriverGlobals* globals) {
    if (globals == nullptr) return;
    while (globals->shared_buffers != nullptr) {
        UnmapInOwner(globals->shared_buffers->owner, globals->shared_buffers->process_address);
        DropBuffer(&globals->shared_buffers, false);
    }
    while (globals->register_views != nullptr) {
        RegisterViewRecord* r = globals->register_views;
        UnmapInOwner(r->owner, r->process_address);
        globals->register_views = r->next;
        FreePool(r);
    }
}

void TakeCardViews(DriverGlobals* globals, const CardInstance* card) {
    if (globals == nullptr || card == nullptr) return;
    WaitForSingleObject(&globals->control_mutex, nullptr);
    for (RegisterViewRecord** at = &globals->register_views; *at != nullptr;) {
        RegisterViewRecord* r = *at;
        if (r->card == card) {
            UnmapInOwner(r->owner, r->process_address);
            *at = r->next;
            FreePool(r);
        } else {
            at = &r->next;
        }
    }
    // The buffer records stay until the buffers go; without a view they reach no process.
    for (SharedBufferRecord* r = globals->shared_buffers; r != nullptr; r = r->next) {
        if (r->card != card) continue;
        UnmapInOwner(r->owner, r->process_address);
        r->process_address = nullptr;
    }
    ReleaseMutex(&globals->control_mutex);
}

void FreeCardBuffers(DriverGlobals* globals, const CardInstance* card) {
    if (globals == nullptr || card == nullptr) return;
    WaitForSingleObject(&globals->control_mutex, nullptr);
    for (SharedBufferRecord** at = &globals->shared_buffers; *at != nullptr;) {
        if ((*at)->card == card) {
            UnmapInOwner((*at)->owner, (*at)->process_address);
            DropBuffer(at, false);
        } else {
            at = &(*at)->next;
        }
    }
    ReleaseMutex(&globals->control_mutex);
}

}  // namespace nelvo8
