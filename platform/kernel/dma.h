// DMA adapters and common buffers, contiguous memory, the mapping of device registers and the
// access to them.
#pragma once

#include "platform/kernel/device.h"

namespace kern {

using PhysicalAddress = uint64_t;

enum class CacheType { NonCached, Cached, WriteCombined };

struct DeviceDescription {
    uint32_t Version = 2;
    bool Master = false;
    bool ScatterGather = false;
    bool Dma32BitAddresses = false;
    bool Dma64BitAddresses = false;
    uint32_t InterfaceType = 5;  // PCI bus
    uint32_t MaximumLength = 0;
};

struct DmaAdapter;
struct DmaOperations {
    void (*PutDmaAdapter)(DmaAdapter* adapter) = nullptr;
    // Returns the virtual address and the logical (bus) address, or nullptr.
    void* (*AllocateCommonBuffer)(DmaAdapter* adapter, uint32_t length, PhysicalAddress* logical,
                                  bool cache_enabled) = nullptr;
    void (*FreeCommonBuffer)(DmaAdapter* adapter, uint32_t length, PhysicalAddress logical, void* virtual_address,
                             bool cache_enabled) = nullptr;
};

struct DmaAdapter {
    uint16_t Version = 1;
    uint16_t Size = sizeof(DmaAdapter);
    DmaOperations* Operations = nullptr;
    void* kernel = nullptr;  // owned by the kernel stand-in
};

// nullptr when no adapter can be had for the device.
DmaAdapter* GetDmaAdapter(DeviceObject* pdo, const DeviceDescription* description, uint32_t* map_registers);

// Physically contiguous, non-paged memory whose physical addresses lie at or below `highest`.
void* AllocateContiguousMemory(size_t bytes, PhysicalAddress highest);
void FreeContiguousMemory(void* base);
// Physical address of a byte of contiguous or common-buffer memory (0 for other memory).
PhysicalAddress GetPhysicalAddress(const void* address);

// Maps a device's memory range; the result is only ever used through the register functions.
volatile uint32_t* MapIoSpace(PhysicalAddress start, size_t length, CacheType cache);
void UnmapIoSpace(volatile uint32_t* base, size_t length);
uint32_t ReadRegisterUlong(volatile uint32_t* reg);
void WriteRegisterUlong(volatile uint32_t* reg, uint32_t value);

}  // namespace kern
