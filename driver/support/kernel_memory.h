// Contiguous and DMA memory, mutexes made on demand, and the two ways driver code reaches a
// process's memory: locking a small user block into system space, and sharing a driver buffer
// with the calling process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/dma.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/usermem.h"

namespace nelvo8 {

// Zeroed, physically contiguous memory below 4 GB, or none.
void* AllocateContiguous(size_t bytes);
void FreeContiguous(void** slot);

// An initialised mutex of its own allocation, or none.
kern::Mutex* NewMutex();
void FreeMutex(kern::Mutex** slot);

// The DMA adapter of the card (bus master, 32-bit addresses, PCI bus, one map register) and a
// zeroed common buffer of `bytes` from it. STATUS_NO_MEMORY when no adapter or no buffer can be
// had, STATUS_DEVICE_CONFIGURATION_ERROR when the adapter lacks the common-buffer operations,
// STATUS_INVALID_PARAMETER for missing arguments or a size of 0 or above 4 GB. On failure no
// adapter is kept and the outputs are cleared.
kern::NtStatus GetDmaBuffer(kern::DeviceObject* pdo, size_t bytes, kern::DmaAdapter** adapter,
                            kern::PhysicalAddress* logical, void** virtual_address);
// Frees the buffer and puts the adapter back; clears the three slots.
void FreeDmaBuffer(kern::DmaAdapter** adapter, size_t bytes, kern::PhysicalAddress* logical, void** virtual_address);

// The block the driver keeps locked for a client (the 4100-byte lock map).
inline constexpr uint32_t kUserBlockBytes = 4100;

// Locks the kUserBlockBytes starting at `user_address` in the calling process and maps them into
// system space. Below dispatch level only; the pages are probed for read and write in `mode`.
// Returns the system address and the descriptor to give back to UnlockUserBlock, or none (the
// descriptor slot then stays empty and nothing stays locked).
void* LockUserBlock(void* user_address, kern::Mdl** descriptor, kern::AccessMode mode = kern::AccessMode::User);
// Unmaps, unlocks and frees; clears the slot.
void UnlockUserBlock(kern::Mdl** descriptor);

// A driver buffer seen by one process.
struct SharedView {
    void* user_address;      // the buffer's first byte as the process sees it
    kern::Process* process;  // the process that may unmap it
    kern::Mdl* mdl;
};

// Maps exactly the pages of `buffer` (non-paged driver memory) into the calling process with
// `protection` (PAGE_READONLY or PAGE_READWRITE) and records the process. None on failure.
SharedView* ShareWithProcess(void* buffer, size_t bytes, uint32_t protection);
// Frees the record and clears the slot. The view is unmapped only when called in the recorded
// process; another process cannot reach that address space, so the view then stays until its
// process ends.
void UnshareFromProcess(SharedView** slot);

}  // namespace nelvo8
