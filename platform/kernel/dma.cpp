// DMA adapters, common buffers and contiguous memory come from the machine's physical memory,
// where the logical address of a byte is its physical address. Register mappings are address
// ranges reserved without any access rights: a driver can do arithmetic on them, but a direct
// load or store faults at once, so every register access has to go through the functions
// below, which forward it to the device on the bus.
#include "platform/kernel/dma.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/usermem.h"
#include "sim/card/card_model.h"
#include "sim/mmio.h"
#include "sim/phys_memory.h"
#include "sim/pnp.h"

namespace kern {

namespace {

std::string Hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}


using detail::LevelAtMost;
using detail::TakeFailure;

struct AdapterRecord {
    DmaAdapter adapter;
    DmaOperations operations;
    const DeviceObject* pdo = nullptr;
    uint64_t highest = 0;
    size_t common_buffers = 0;
};

struct IoMapping {
    PhysicalAddress bus = 0;
    size_t length = 0;
    size_t reserved = 0;  // bytes of the reservation (whole pages)
    CacheType cache = CacheType::NonCached;
    bool live = true;
};

struct DmaState {
    std::map<const DmaAdapter*, std::unique_ptr<AdapterRecord>> adapters;
    // By base address. Unmapped ranges stay reserved (and listed as dead) until the machine
    // goes, so that a stale register pointer is recognised instead of landing in a new mapping.
    std::map<uintptr_t, IoMapping> io;
    // The mapping the last register access went through: a driver works one card's registers
    // at a time, and entries of `io` never move.
    uintptr_t last_base = 0;
    IoMapping* last = nullptr;
    inspect::RegisterCounters registers;

    ~DmaState() {
        for (auto& [base, m] : io) munmap(reinterpret_cast<void*>(base), m.reserved);
    }
};

DmaState& State() {
    return detail::Machine().Extension<DmaState>();
}

sim::PhysicalMemory& Memory() {
    return detail::Machine().memory();
}

AdapterRecord* LiveAdapter(DmaAdapter* adapter, const char* what) {
    DmaState& s = State();
    auto it = s.adapters.find(adapter);
    if (it == s.adapters.end()) {
        detail::Violation(std::string(what) +
                          " with an adapter that is not live (never obtained or already put back)");
        return nullptr;
    }
    return it->second.get();
}

// Memory a process still sees must not go back: the process would read and write whatever the
// pages hold next. False, with a violation, when some live process has a view of the block.
bool NotViewed(const sim::MemoryBlock& block, const char* what) {
    uint32_t holder = detail::RamViewHolder(block.logical, block.length);
    if (holder == 0) return true;
    detail::Violation(std::string(what) + " of memory at " + Hex(block.logical) + " that process " +
                      std::to_string(holder) + " still has a view of");
    return false;
}

void PutAdapter(DmaAdapter* adapter) {
    if (!LevelAtMost(DISPATCH_LEVEL, "PutDmaAdapter")) return;
    AdapterRecord* rec = LiveAdapter(adapter, "PutDmaAdapter");
    if (rec == nullptr) return;
    if (rec->common_buffers != 0) {
        detail::Violation("PutDmaAdapter while " + std::to_string(rec->common_buffers) +
                          " common buffer(s) of the adapter are still allocated");
        return;
    }
    State().adapters.erase(adapter);
}

void* AllocateCommon(DmaAdapter* adapter, uint32_t length, PhysicalAddress* logical, bool /*cache_enabled*/) {
    if (logical != nullptr) *logical = 0;
    if (!LevelAtMost(PASSIVE_LEVEL, "AllocateCommonBuffer")) return nullptr;
    AdapterRecord* rec = LiveAdapter(adapter, "AllocateCommonBuffer");
    if (rec == nullptr) return nullptr;
    if (logical == nullptr) {
        detail::Violation("AllocateCommonBuffer without a place for the logical address");
        return nullptr;
    }
    if (length == 0 || TakeFailure(inspect::Knobs().fail_common_buffers)) return nullptr;
    // The buffer is mapped for the device the adapter serves, and for no other bus master.
    const sim::MmioDevice* device = detail::Machine().pnp().Card(detail::PnpIndexOf(rec->pdo));
    void* va = Memory().Allocate(length, rec->highest, sim::BlockKind::CommonBuffer, adapter, logical, device);
    if (va != nullptr) ++rec->common_buffers;
    return va;
}

void FreeCommon(DmaAdapter* adapter, uint32_t length, PhysicalAddress logical, void* virtual_address,
                bool /*cache_enabled*/) {
    if (!LevelAtMost(PASSIVE_LEVEL, "FreeCommonBuffer")) return;
    AdapterRecord* rec = LiveAdapter(adapter, "FreeCommonBuffer");
    if (rec == nullptr) return;
    const sim::MemoryBlock* block = Memory().FindByHost(virtual_address);
    if (block == nullptr || block->host != virtual_address || block->kind != sim::BlockKind::CommonBuffer) {
        detail::Violation("FreeCommonBuffer of an address that is not the start of a common buffer");
        return;
    }
    if (block->owner != adapter) {
        detail::Violation("FreeCommonBuffer through an adapter that did not allocate the buffer");
        return;
    }
    if (block->logical != logical || block->length != length) {
        detail::Violation("FreeCommonBuffer with logical address " + Hex(logical) + " and length " +
                          std::to_string(length) + " for a buffer at " + Hex(block->logical) + " of " +
                          std::to_string(block->length) + " bytes");
        return;
    }
    if (!NotViewed(*block, "FreeCommonBuffer")) return;
    Memory().Free(virtual_address);
    --rec->common_buffers;
}

// The mapping that holds `reg` (live or dead).
std::map<uintptr_t, IoMapping>::iterator FindIo(DmaState& s, const volatile uint32_t* reg) {
    auto addr = reinterpret_cast<uintptr_t>(reg);
    auto it = s.io.upper_bound(addr);
    if (it == s.io.begin()) return s.io.end();
    --it;
    if (addr - it->first >= it->second.reserved) return s.io.end();
    return it;
}

// Checks a register access; the bus address on success.
bool ResolveRegister(const volatile uint32_t* reg, const char* what, PhysicalAddress* bus) {
    DmaState& s = State();
    const auto addr = reinterpret_cast<uintptr_t>(reg);
    if (s.last != nullptr && addr - s.last_base < s.last->reserved) {
        const uintptr_t offset = addr - s.last_base;
        if (s.last->live && offset % 4 == 0 && offset + 4 <= s.last->length) {
            *bus = s.last->bus + offset;
            return true;
        }
    }
    auto it = FindIo(s, reg);
    if (it == s.io.end()) {
        detail::Violation(std::string(what) + " at an address outside every register mapping");
        return false;
    }
    s.last_base = it->first;
    s.last = &it->second;
    if (!it->second.live) {
        detail::Violation(std::string(what) +
                          " through a register mapping already released with UnmapIoSpace");
        return false;
    }
    uintptr_t offset = reinterpret_cast<uintptr_t>(reg) - it->first;
    if (offset % 4 != 0 || offset + 4 > it->second.length) {
        detail::Violation(std::string(what) + " at offset " + Hex(offset) + " of a register mapping of " +
                          std::to_string(it->second.length) + " bytes (unaligned or past its end)");
        return false;
    }
    *bus = it->second.bus + offset;
    return true;
}

// A register access is a preemption point: an interrupt the access raised is taken before the
// driver's next instruction, as on the real bus.
void AfterRegisterAccess() {
    sim::Scheduler& s = detail::Sched();
    if (!s.InEvent()) s.Yield();
}

}  // namespace

DmaAdapter* GetDmaAdapter(DeviceObject* pdo, const DeviceDescription* description, uint32_t* map_registers) {
    if (map_registers != nullptr) *map_registers = 0;
    if (!LevelAtMost(PASSIVE_LEVEL, "GetDmaAdapter")) return nullptr;
    if (pdo == nullptr || description == nullptr) {
        detail::Violation("GetDmaAdapter without a device or a description");
        return nullptr;
    }
    inspect::MemoryKnobs& knobs = inspect::Knobs();
    if (knobs.no_dma_adapter) return nullptr;
    auto rec = std::make_unique<AdapterRecord>();
    rec->pdo = pdo;
    rec->highest = description->Dma64BitAddresses ? UINT64_MAX : 0xFFFFFFFFull;
    rec->operations.PutDmaAdapter = &PutAdapter;
    if (!knobs.adapter_lacks_common_buffer) {
        rec->operations.AllocateCommonBuffer = &AllocateCommon;
        rec->operations.FreeCommonBuffer = &FreeCommon;
    }
    rec->adapter.Operations = &rec->operations;
    rec->adapter.kernel = rec.get();
    if (map_registers != nullptr) {
        uint32_t pages = PagesSpanned(0, description->MaximumLength);
        *map_registers = pages == 0 ? 1 : std::min<uint32_t>(pages, 256);
    }
    DmaAdapter* adapter = &rec->adapter;
    State().adapters.emplace(adapter, std::move(rec));
    return adapter;
}

void* AllocateContiguousMemory(size_t bytes, PhysicalAddress highest) {
    if (!LevelAtMost(DISPATCH_LEVEL, "AllocateContiguousMemory")) return nullptr;
    if (bytes == 0 || TakeFailure(inspect::Knobs().fail_contiguous)) return nullptr;
    return Memory().Allocate(bytes, highest, sim::BlockKind::Contiguous, nullptr);
}

void FreeContiguousMemory(void* base) {
    if (!LevelAtMost(APC_LEVEL, "FreeContiguousMemory")) return;
    const sim::MemoryBlock* block = Memory().FindByHost(base);
    if (block == nullptr || block->host != base || block->kind != sim::BlockKind::Contiguous) {
        detail::Violation("FreeContiguousMemory of an address that is not the start of contiguous memory");
        return;
    }
    if (!NotViewed(*block, "FreeContiguousMemory")) return;
    Memory().Free(base);
}

PhysicalAddress GetPhysicalAddress(const void* address) {
    return Memory().ToLogical(address);
}

volatile uint32_t* MapIoSpace(PhysicalAddress start, size_t length, CacheType cache) {
    if (!LevelAtMost(DISPATCH_LEVEL, "MapIoSpace")) return nullptr;
    if (length == 0 || TakeFailure(inspect::Knobs().fail_io_mappings)) return nullptr;
    // Only a range that some device answers can be mapped; anything else is a wrong resource.
    if (!Memory().WindowContaining(start, length)) return nullptr;
    size_t reserved = (length + kPageSize - 1) / kPageSize * kPageSize;
    void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    State().io.emplace(reinterpret_cast<uintptr_t>(base), IoMapping{start, length, reserved, cache, true});
    return static_cast<volatile uint32_t*>(base);
}

void UnmapIoSpace(volatile uint32_t* base, size_t length) {
    if (!LevelAtMost(DISPATCH_LEVEL, "UnmapIoSpace")) return;
    DmaState& s = State();
    auto it = s.io.find(reinterpret_cast<uintptr_t>(base));
    if (it == s.io.end() || !it->second.live) {
        detail::Violation("UnmapIoSpace of an address that is not a live register mapping");
        return;
    }
    if (it->second.length != length) {
        detail::Violation("UnmapIoSpace with length " + std::to_string(length) + " of a mapping of " +
                          std::to_string(it->second.length) + " bytes");
        return;
    }
    it->second.live = false;
}

uint32_t ReadRegisterUlong(volatile uint32_t* reg) {
    detail::Sched().Interleave();
    PhysicalAddress bus = 0;
    if (!ResolveRegister(reg, "register read", &bus)) return 0xFFFFFFFFu;
    return detail::BusRead32(bus);
}

void WriteRegisterUlong(volatile uint32_t* reg, uint32_t value) {
    detail::Sched().Interleave();
    PhysicalAddress bus = 0;
    if (!ResolveRegister(reg, "register write", &bus)) return;
    detail::BusWrite32(bus, value);
}

namespace detail {

uint32_t BusRead32(PhysicalAddress bus) {
    DmaState& s = State();
    ++s.registers.reads;
    uint32_t value = 0xFFFFFFFFu;  // what a read of a device that is gone returns on the bus
    if (auto hit = Memory().FindWindow(bus)) {
        value = hit->device->Read32(hit->offset);
    } else {
        ++s.registers.to_absent_device;
    }
    AfterRegisterAccess();
    return value;
}

void BusWrite32(PhysicalAddress bus, uint32_t value) {
    DmaState& s = State();
    ++s.registers.writes;
    if (auto hit = Memory().FindWindow(bus)) {
        hit->device->Write32(hit->offset, value);
    } else {
        ++s.registers.to_absent_device;
    }
    AfterRegisterAccess();
}

}  // namespace detail

// ---- Inspection ----

namespace inspect {

MemoryKnobs& Knobs() {
    return detail::Machine().Extension<MemoryKnobs>();
}

std::vector<DmaAdapterInfo> LiveDmaAdapters() {
    std::vector<DmaAdapterInfo> out;
    for (const auto& [adapter, rec] : State().adapters) {
        out.push_back(DmaAdapterInfo{adapter, rec->pdo, rec->highest, rec->common_buffers});
    }
    return out;
}

std::vector<IoMappingInfo> LiveIoMappings() {
    std::vector<IoMappingInfo> out;
    for (const auto& [base, m] : State().io) {
        if (m.live)
            out.push_back(
                IoMappingInfo{reinterpret_cast<const volatile uint32_t*>(base), m.bus, m.length, m.cache});
    }
    return out;
}

const RegisterCounters& Registers() {
    return State().registers;
}

}  // namespace inspect
}  // namespace kern
