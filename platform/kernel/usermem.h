// Simulated processes and their memory as the kernel sees them: locking user buffers into
// system space, mapping driver memory into a process.
#pragma once

#include "platform/kernel/dma.h"
#include "platform/kernel/irp.h"

namespace kern {

constexpr uint32_t kPageSize = 4096;

enum class LockOperation { Read, Write, Modify };
enum class PagePriority { Low, Normal, High };

// Page protections for mappings into a process.
constexpr uint32_t PAGE_READONLY = 0x02;
constexpr uint32_t PAGE_READWRITE = 0x04;

// Memory descriptor of a buffer.
struct Mdl {
    void* StartVa = nullptr;  // page-aligned start of the buffer's first page
    uint32_t ByteOffset = 0;  // offset of the buffer in its first page
    uint32_t ByteCount = 0;
    Process* Owner = nullptr;  // process whose address space holds the buffer; nullptr = system
    bool Locked = false;
    bool NonPagedPool = false;
    void* MappedSystemVa = nullptr;
    void* kernel = nullptr;  // owned by the kernel stand-in
};

// Number of pages a buffer of `bytes` bytes at `address` touches.
constexpr uint32_t PagesSpanned(uintptr_t address, size_t bytes) {
    if (bytes == 0) return 0;
    return static_cast<uint32_t>(((address & (kPageSize - 1)) + bytes + kPageSize - 1) / kPageSize);
}

Mdl* AllocateMdl(void* address, uint32_t length);
void FreeMdl(Mdl* mdl);
// For non-paged kernel memory: describes it without locking.
void BuildMdlForNonPagedPool(Mdl* mdl);
// Probes the pages in the address space of the current process (user mode) or of the system
// and locks them. Where the target system raises an exception this returns
// STATUS_ACCESS_DENIED and leaves the pages unlocked.
NtStatus ProbeAndLockPages(Mdl* mdl, AccessMode mode, LockOperation operation);
void UnlockPages(Mdl* mdl);
// Maps the described pages into system space (mode Kernel) or into the current process (mode
// User). Returns nullptr on failure.
void* MapLockedPages(Mdl* mdl, AccessMode mode, CacheType cache, PagePriority priority, uint32_t protection);
void UnmapLockedPages(void* address, Mdl* mdl);

// The process whose thread makes the current call (nullptr for system threads).
Process* CurrentProcess();

// ---- Buffers a caller passes by address (requests of the "neither" method) ----
// Addresses above this belong to the system; no user buffer reaches them.
constexpr uintptr_t kHighestUserAddress = 0x00007FFFFFFEFFFF;

// Check [address, address + length) against the address space of the calling process before a
// driver touches it: the address a multiple of `alignment` (1, 2, 4, 8 or 16), the range not
// wrapping, wholly in the user part and wholly in memory the process holds (its own regions,
// views the kernel made in it), with write access for ProbeForWrite. Where the target system
// raises an exception these return the status the driver completes the request with:
// STATUS_DATATYPE_MISALIGNMENT for a misaligned address, STATUS_ACCESS_VIOLATION for any other
// fault (null, kernel memory, pages not mapped or read-only, another process's memory, a
// caller outside any process). A length of 0 passes, as on the target. PASSIVE_LEVEL or
// APC_LEVEL only (user pages may have to be brought in).
NtStatus ProbeForRead(const void* address, size_t length, uint32_t alignment);
NtStatus ProbeForWrite(void* address, size_t length, uint32_t alignment);
// Probe, then copy between a caller's buffer and kernel memory. On a fault nothing is copied and
// the probe's status comes back, so a handler returns it with no partial effect.
NtStatus CopyFromUser(void* destination, const void* user_source, size_t length);
NtStatus CopyToUser(void* user_destination, const void* source, size_t length);

}  // namespace kern
