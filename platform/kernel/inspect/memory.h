// Looking inside the kernel's memory services, for tests, tools and the other platform
// layers: DMA adapters and their faults, register mappings, memory descriptors, and the
// kernel's object for a simulated process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/inspect/section.h"
#include "platform/kernel/kernel.h"
#include "sim/process.h"

namespace kern::inspect {

// ---- Processes ----
// The kernel's object for a simulated process (what FileObject::Owner, Irp::Thread_ and
// CurrentProcess() hold); built on first use, valid until the machine goes. nullptr for nullptr.
Process* KernelProcess(sim::Process* p);
sim::Process* SimProcess(const Process* p);

// ---- Faults a test can turn on ----
struct MemoryKnobs {
    // GetDmaAdapter finds no adapter for any device.
    bool no_dma_adapter = false;
    // Adapters come without the common-buffer operations.
    bool adapter_lacks_common_buffer = false;
    // The next N common-buffer allocations fail (kFailForever from pool.h: all of them).
    int64_t fail_common_buffers = 0;
    // The next N contiguous allocations fail.
    int64_t fail_contiguous = 0;
    // The next N register mappings fail.
    int64_t fail_io_mappings = 0;
    // The next N memory descriptors cannot be allocated.
    int64_t fail_mdls = 0;
    // The next N mappings into a process fail.
    int64_t fail_user_mappings = 0;
    // The next N views of physical memory in a process fail.
    int64_t fail_section_views = 0;
};
MemoryKnobs& Knobs();

// ---- DMA adapters ----
struct DmaAdapterInfo {
    const DmaAdapter* adapter = nullptr;
    const DeviceObject* pdo = nullptr;
    uint64_t highest = 0;       // highest logical address its buffers may have
    size_t common_buffers = 0;  // allocated through it and not yet freed
};
// Adapters not yet given back with PutDmaAdapter.
std::vector<DmaAdapterInfo> LiveDmaAdapters();

// ---- Register mappings ----
struct IoMappingInfo {
    const volatile uint32_t* base = nullptr;
    PhysicalAddress bus = 0;
    size_t length = 0;
    CacheType cache = CacheType::NonCached;
};
std::vector<IoMappingInfo> LiveIoMappings();
struct RegisterCounters {
    uint64_t reads = 0;
    uint64_t writes = 0;
    // Accesses that reached a mapping whose device has left the bus (reads see all ones).
    uint64_t to_absent_device = 0;
};
const RegisterCounters& Registers();

// ---- Memory descriptors ----
struct MdlInfo {
    const Mdl* mdl = nullptr;
    const void* address = nullptr;  // first byte described
    uint32_t bytes = 0;
    bool locked = false;
    bool system_mapped = false;
    uint32_t owner_process = 0;  // id of the process whose pages it describes, 0 for the system
    size_t user_mappings = 0;    // live views of it in processes
};
// Descriptors allocated and not yet freed.
std::vector<MdlInfo> LiveMdls();

struct UserMappingInfo {
    uint32_t process = 0;
    const void* address = nullptr;
    size_t length = 0;
    uint32_t protection = 0;   // PAGE_READONLY or PAGE_READWRITE
    const Mdl* mdl = nullptr;  // nullptr once the descriptor itself has been freed
};
// Views of kernel memory made from memory descriptors that live processes still hold (views
// of physical memory are listed by PhysicalViews).
std::vector<UserMappingInfo> LiveUserMappings();

}  // namespace kern::inspect
