/*
 * Wraps the kernel memory services the driver uses as pairs of acquire and release routines:
 * zeroed contiguous memory below 4 GiB, pool-allocated mutexes, DMA common buffers, user blocks
 * locked and mapped into system space, and non-paged buffers mapped into the calling process. Each
 * release routine takes the address of the caller's pointer, returns at once when it is null, and
 * clears it afterwards, so releasing the same slot again does nothing. When a later step of an
 * acquire routine fails, the steps already taken are undone and the outputs are left null or zero.
 */
#include "driver/support/kernel_memory.h"

#include <cstring>

#include "driver/support/pool_tags.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"

namespace nelvo8 {

namespace {

// Passed as the highest acceptable physical address, which keeps the block within the first 4 GiB.
constexpr kern::PhysicalAddress kBelow4G = 0xFFFFFFFF;

bool HasCommonBufferOperations(const kern::DmaAdapter* adapter) {
    const kern::DmaOperations* ops = adapter->Operations;
    // Both routines are required; an adapter that lacks either is never used for a buffer.
    return ops != nullptr && ops->AllocateCommonBuffer != nullptr && ops->FreeCommonBuffer != nullptr;
}

void PutAdapter(kern::DmaAdapter* adapter) {
    // The adapter is handed back through its own operation table; without PutDmaAdapter nothing is
    // called.
    if (adapter->Operations != nullptr && adapter->Operations->PutDmaAdapter != nullptr) {
        adapter->Operations->PutDmaAdapter(adapter);
    }
}

}  // namespace

void* AllocateContiguous(size_t bytes) {
    // A zero size returns none rather than asking for an empty block.
    if (bytes == 0) return nullptr;
    void* p = kern::AllocateContiguousMemory(bytes, kBelow4G);
    // Zeroed here so that callers always receive cleared memory, the same as from the zeroing pool
    // allocations.
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
}

void FreeContiguous(void** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    kern::FreeContiguousMemory(*slot);
    *slot = nullptr;
}

kern::Mutex* NewMutex() {
    // Non-paged pool, so the mutex object stays resident.
    auto* m = static_cast<kern::Mutex*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, sizeof(kern::Mutex), kTagMutex));
    if (m != nullptr) kern::InitializeMutex(m, 0);
    return m;
}

void FreeMutex(kern::Mutex** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    kern::FreePool(*slot, kTagMutex);
    *slot = nullptr;
}

kern::NtStatus GetDmaBuffer(kern::DeviceObject* pdo, size_t bytes, kern::DmaAdapter** adapter,
                            kern::PhysicalAddress* logical, void** virtual_address) {
    // The output pointers are checked first so that they can be cleared before any other check;
    // every later failure leaves them null or zero.
    if (adapter == nullptr || logical == nullptr || virtual_address == nullptr) return kern::STATUS_INVALID_PARAMETER;
    *adapter = nullptr;
    *logical = 0;
    *virtual_address = nullptr;
    // The length must fit the 32-bit MaximumLength and common-buffer size it is cast to below.
    if (pdo == nullptr || bytes == 0 || bytes > 0xFFFFFFFFu) return kern::STATUS_INVALID_PARAMETER;
    kern::DeviceDescription description;
    description.Master = true;
    description.Dma32BitAddresses = true;
    description.InterfaceType = 5;  // PCI bus
    description.MaximumLength = static_cast<uint32_t>(bytes);
    // Passed by address so GetDmaAdapter can update it; the value is not read afterwards.
    uint32_t map_registers = 1;
    kern::DmaAdapter* a = kern::GetDmaAdapter(pdo, &description, &map_registers);
    if (a == nullptr) return kern::STATUS_NO_MEMORY;
    // An adapter that cannot both allocate and free common buffers is put back and reported as a
    // configuration error, not as a lack of memory.
    if (!HasCommonBufferOperations(a)) {
        PutAdapter(a);
        return kern::STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    kern::PhysicalAddress address = 0;
    // The final argument is the same value later passed to FreeCommonBuffer; the two calls must
    // agree.
    void* buffer = a->Operations->AllocateCommonBuffer(a, static_cast<uint32_t>(bytes), &address, false);
    if (buffer == nullptr) {
        PutAdapter(a);
        return kern::STATUS_NO_MEMORY;
    }
    // The card may play the ring before anyone writes it; it must play silence.
    std::memset(buffer, 0, bytes);
    *adapter = a;
    *logical = address;
    *virtual_address = buffer;
    return kern::STATUS_SUCCESS;
}

void FreeDmaBuffer(kern::DmaAdapter** adapter, size_t bytes, kern::PhysicalAddress* logical, void** virtual_address) {
    if (adapter == nullptr || *adapter == nullptr) return;
    kern::DmaAdapter* a = *adapter;
    // The buffer is freed only when its address is known and the adapter can free it; the adapter
    // is put back in every case.
    if (virtual_address != nullptr && *virtual_address != nullptr && HasCommonBufferOperations(a)) {
        // The size and logical address must be the ones used at allocation; a null logical pointer
        // is passed as 0.
        a->Operations->FreeCommonBuffer(a, static_cast<uint32_t>(bytes), logical != nullptr ? *logical : 0,
                                        *virtual_address, false);
    }
    PutAdapter(a);
    *adapter = nullptr;
    if (logical != nullptr) *logical = 0;
    if (virtual_address != nullptr) *virtual_address = nullptr;
}

void* LockUserBlock(void* user_address, kern::Mdl** descriptor, kern::AccessMode mode) {
    // Cleared first so every failure below returns with the descriptor null.
    if (descriptor == nullptr) return nullptr;
    *descriptor = nullptr;
    // Probing can fault pages in, which cannot happen at dispatch level.
    if (user_address == nullptr || kern::CurrentIrql() >= kern::DISPATCH_LEVEL) return nullptr;
    // The length is always kUserBlockBytes; the caller supplies only the address.
    kern::Mdl* mdl = kern::AllocateMdl(user_address, kUserBlockBytes);
    if (mdl == nullptr) return nullptr;
    // The block is not page aligned: past offset 4092 of a page it reaches into a third page.
    // The descriptor has to cover every page it touches, or writes to the tail would go to a
    // page that is neither locked nor mapped.
    auto address = reinterpret_cast<uintptr_t>(user_address);
    // The page count the descriptor actually covers, from its start address plus byte offset,
    // compared below with the pages the requested block touches.
    uint32_t covered = kern::PagesSpanned(reinterpret_cast<uintptr_t>(mdl->StartVa) + mdl->ByteOffset, mdl->ByteCount);
    if (mdl->ByteCount != kUserBlockBytes || covered != kern::PagesSpanned(address, kUserBlockBytes)) {
        kern::FreeMdl(mdl);
        return nullptr;
    }
    // Modify locks the pages for writing, to match the read-write system mapping made below.
    if (!kern::NtSuccess(kern::ProbeAndLockPages(mdl, mode, kern::LockOperation::Modify))) {
        kern::FreeMdl(mdl);
        return nullptr;
    }
    // Mapped into system space so the block can be reached whatever process is current.
    void* system = kern::MapLockedPages(mdl, kern::AccessMode::Kernel, kern::CacheType::Cached,
                                        kern::PagePriority::Normal, kern::PAGE_READWRITE);
    if (system == nullptr) {
        kern::UnlockPages(mdl);
        kern::FreeMdl(mdl);
        return nullptr;
    }
    *descriptor = mdl;
    return system;
}

void UnlockUserBlock(kern::Mdl** descriptor) {
    if (descriptor == nullptr || *descriptor == nullptr) return;
    kern::Mdl* mdl = *descriptor;
    // Undoes LockUserBlock in reverse order (unmap, unlock, free), skipping each step that did not
    // take place.
    if (mdl->MappedSystemVa != nullptr) kern::UnmapLockedPages(mdl->MappedSystemVa, mdl);
    if (mdl->Locked) kern::UnlockPages(mdl);
    kern::FreeMdl(mdl);
    *descriptor = nullptr;
}

SharedView* ShareWithProcess(void* buffer, size_t bytes, uint32_t protection) {
    if (buffer == nullptr || bytes == 0 || bytes > 0xFFFFFFFFu) return nullptr;
    // Only read-only or read-write views are accepted; any other protection returns none.
    if (protection != kern::PAGE_READONLY && protection != kern::PAGE_READWRITE) return nullptr;
    // The view records the calling process, because a user-mode mapping exists only in that
    // address space.
    kern::Process* process = kern::CurrentProcess();
    if (process == nullptr) return nullptr;
    auto* view = static_cast<SharedView*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, sizeof(SharedView), kTagGeneral));
    if (view == nullptr) return nullptr;
    view->mdl = kern::AllocateMdl(buffer, static_cast<uint32_t>(bytes));
    if (view->mdl != nullptr) {
        // Fills the descriptor from resident pages instead of probing and locking them, so the
        // buffer must come from non-paged memory.
        kern::BuildMdlForNonPagedPool(view->mdl);
        // User access mode maps the pages into the current process; if this fails, the descriptor
        // and the view are freed.
        view->user_address = kern::MapLockedPages(view->mdl, kern::AccessMode::User, kern::CacheType::Cached,
                                                  kern::PagePriority::Normal, protection);
        if (view->user_address != nullptr) {
            view->process = process;
            return view;
        }
        kern::FreeMdl(view->mdl);
    }
    kern::FreePool(view, kTagGeneral);
    return nullptr;
}

void UnshareFromProcess(SharedView** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    SharedView* view = *slot;
    // The user mapping is removed only when called from its own process; from any other process
    // only the descriptor and the view are freed.
    if (kern::CurrentProcess() == view->process) kern::UnmapLockedPages(view->user_address, view->mdl);
    kern::FreeMdl(view->mdl);
    kern::FreePool(view, kTagGeneral);
    *slot = nullptr;
}

}  // namespace nelvo8
