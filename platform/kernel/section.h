// Views of physical memory in a process (the physical-memory section), and the notice drivers
// get when a process ends, so that what they mapped for it can go with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/dma.h"
#include "platform/kernel/status.h"

namespace kern {

// Maps `length` bytes of physical memory from `start` into the calling process, read and write.
// The range must lie wholly inside one piece of physical memory: contiguous memory or a common
// buffer the kernel handed out, or the memory range a device answers (its registers). A view of
// device memory is used only through user::ReadRegister32/WriteRegister32, as the kernel's own
// register mappings are used only through the register functions.
// PASSIVE_LEVEL only, in the context of a user process. *base gets the address of `start` in the
// process. STATUS_INVALID_PARAMETER for no process, a null `base`, length 0, or a range in no
// piece (or spanning pieces); STATUS_INSUFFICIENT_RESOURCES when no view can be made.
NtStatus MapPhysicalMemoryView(PhysicalAddress start, size_t length, void** base);
// Removes the view at `base` (what MapPhysicalMemoryView gave) from the calling process.
// STATUS_NOT_MAPPED_VIEW when the calling process holds no such view.
NtStatus UnmapPhysicalMemoryView(void* base);

// Runs the calling thread in the address space of the live process `process_id` until
// DetachProcess, as the system's stack attach does: how a driver unmaps a view outside the
// process's own calls. PASSIVE_LEVEL only. False, with nothing changed, when there is no such
// live process.
struct ProcessAttachment {
    void* previous = nullptr;
    bool attached = false;
};
bool AttachProcess(uint32_t process_id, ProcessAttachment* attachment);
void DetachProcess(ProcessAttachment* attachment);

// Called with create=false when a process ends: at PASSIVE_LEVEL, in the ending process's
// context, after its handles have been closed and while its views are still there. Processes
// are made by the simulated PC without a notice, so create=true is never sent.
using ProcessNotifyRoutine = void (*)(uint32_t process_id, bool create);
// Registers (remove=false) or removes a routine. At most 8 routines; registering one twice,
// removing an unknown one, a null routine or a full table: STATUS_INVALID_PARAMETER.
NtStatus SetProcessNotifyRoutine(ProcessNotifyRoutine routine, bool remove);

}  // namespace kern
