/*
 * Keeps the simulated bus address space: memory blocks, each backed by its own page-aligned host
 * allocation and indexed both by bus address and by host base, and device register windows indexed
 * by base. Allocation looks for a gap from where the last block ended, then once from the bottom,
 * and each block takes an extra guard page of address space. Device DMA passes through Reachable,
 * which checks containment and mapping and reports violations to the current Machine. FindWindow
 * remembers the last window it hit until the windows change.
 */
#include "sim/phys_memory.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "sim/machine.h"
#include "sim/mmio.h"

namespace sim {

namespace {

// RoundUp(5000, 4096) is 8192.
constexpr uint64_t RoundUp(uint64_t v, uint64_t to) {
    return (v + to - 1) / to * to;
}

// Address space a block takes: its pages plus one unused page, so that two blocks are never
// adjacent on the bus and an address just past one block never lands in the next.
constexpr uint64_t Extent(uint64_t length) {
    // For 5000 bytes: 8192 of pages plus a 4096 guard page, 12288 in all.
    return RoundUp(length, PhysicalMemory::kPageSize) + PhysicalMemory::kPageSize;
}

std::string Hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

}  // namespace

PhysicalMemory::PhysicalMemory() = default;

PhysicalMemory::~PhysicalMemory() {
    // The aligned delete must get the same alignment the block was allocated with.
    for (auto& [logical, block] : by_logical_) {
        ::operator delete(block.host, std::align_val_t(kPageSize));
    }
}

bool PhysicalMemory::Occupied(uint64_t start, uint64_t end, uint64_t* next_free) const {
    // Blocks and windows do not overlap among themselves, so only the last one that starts
    // before `end` can reach into [start, end).
    auto b = by_logical_.lower_bound(end);
    if (b != by_logical_.begin()) {
        --b;
        uint64_t b_end = b->first + Extent(b->second.length);
        if (b_end > start) {
            *next_free = b_end;
            return true;
        }
    }
    auto w = windows_.lower_bound(end);
    if (w != windows_.begin()) {
        --w;
        uint64_t w_end = w->first + w->second.length;
        if (w_end > start) {
            *next_free = RoundUp(w_end, kPageSize);
            return true;
        }
    }
    return false;
}

std::optional<uint64_t> PhysicalMemory::FindGap(uint64_t from, uint64_t bytes, uint64_t limit) const {
    uint64_t candidate = RoundUp(from, kPageSize);
    uint64_t span = Extent(bytes);
    // Comparing span with limit - candidate keeps candidate + span from overflowing; each occupied
    // range pushes the candidate past itself until a whole extent fits below limit.
    while (candidate < limit && span <= limit - candidate) {
        uint64_t next_free = 0;
        if (!Occupied(candidate, candidate + span, &next_free)) return candidate;
        candidate = RoundUp(next_free, kPageSize);
    }
    return std::nullopt;
}

void* PhysicalMemory::Allocate(size_t bytes, uint64_t highest, BlockKind kind, const void* owner,
                               uint64_t* logical, const MmioDevice* device) {
    if (logical != nullptr) *logical = 0;
    // Capacity is counted in whole pages, as in_use_ is: a 1-byte request uses 4096.
    if (bytes == 0 || bytes > capacity_ || RoundUp(bytes, kPageSize) > capacity_ - in_use_) {
        ++counters_.failed_allocations;
        return nullptr;
    }
    // The guard page after a block must lie below the limit too, so the last page below
    // `highest` is never handed out; that costs nothing and keeps the search simple.
    uint64_t limit = highest >= kRamLimit ? kRamLimit : highest + 1;
    auto at = FindGap(next_, bytes, limit);
    // The second search, from the bottom, is where freed addresses can come back.
    if (!at) at = FindGap(kFirstAddress, bytes, limit);
    if (!at) {
        ++counters_.failed_allocations;
        return nullptr;
    }
    size_t rounded = RoundUp(bytes, kPageSize);
    // Nothrow aligned new: a host out of memory counts as a failed allocation instead of throwing.
    auto* host = static_cast<uint8_t*>(::operator new(rounded, std::align_val_t(kPageSize), std::nothrow));
    if (host == nullptr) {
        ++counters_.failed_allocations;
        return nullptr;
    }
    // Every rounded byte gets the fill, including the page tail past the requested length.
    std::memset(host, fill_, rounded);
    MemoryBlock block{*at, bytes, host, kind, owner, device, ++serial_};
    by_logical_.emplace(*at, block);
    by_host_.emplace(host, *at);
    in_use_ += rounded;
    // A 100-byte block at 0x10000000 moves next_ to 0x10002000, past its guard page.
    next_ = *at + Extent(bytes);
    ++counters_.allocations;
    if (logical != nullptr) *logical = *at;
    return host;
}

bool PhysicalMemory::Free(void* host) {
    // Only a block's first host byte matches; a pointer into its middle returns false.
    auto h = by_host_.find(static_cast<const uint8_t*>(host));
    if (h == by_host_.end()) return false;
    auto b = by_logical_.find(h->second);
    // in_use_ gives back the rounded size it took; next_ stays where it is.
    in_use_ -= RoundUp(b->second.length, kPageSize);
    ::operator delete(b->second.host, std::align_val_t(kPageSize));
    by_logical_.erase(b);
    by_host_.erase(h);
    return true;
}

bool PhysicalMemory::MapForDevice(uint64_t logical, const MmioDevice* device) {
    auto b = by_logical_.find(logical);
    if (b == by_logical_.end()) return false;
    b->second.device = device;
    return true;
}

const MemoryBlock* PhysicalMemory::FindByHost(const void* p) const {
    auto* byte = static_cast<const uint8_t*>(p);
    // upper_bound then one step back gives the last block whose host base is at or below p.
    auto h = by_host_.upper_bound(byte);
    if (h == by_host_.begin()) return nullptr;
    --h;
    const MemoryBlock& block = by_logical_.at(h->second);
    // Bytes past the requested length, though in the block's last page, belong to no block.
    if (byte >= block.host + block.length) return nullptr;
    return &block;
}

const MemoryBlock* PhysicalMemory::FindByLogical(uint64_t logical) const {
    return Containing(logical, 1);
}

uint64_t PhysicalMemory::ToLogical(const void* p) const {
    const MemoryBlock* block = FindByHost(p);
    if (block == nullptr) return 0;
    return block->logical + static_cast<uint64_t>(static_cast<const uint8_t*>(p) - block->host);
}

void* PhysicalMemory::ToHost(uint64_t logical) const {
    const MemoryBlock* block = Containing(logical, 1);
    if (block == nullptr) return nullptr;
    return block->host + (logical - block->logical);
}

std::vector<MemoryBlock> PhysicalMemory::Blocks() const {
    std::vector<MemoryBlock> out;
    out.reserve(by_logical_.size());
    for (const auto& [logical, block] : by_logical_) out.push_back(block);
    return out;
}

const MemoryBlock* PhysicalMemory::Containing(uint64_t logical, size_t bytes) const {
    auto b = by_logical_.upper_bound(logical);
    if (b == by_logical_.begin()) return nullptr;
    --b;
    const MemoryBlock& block = b->second;
    uint64_t offset = logical - block.logical;
    // Written as bytes > length - offset so no sum can overflow; with length 100, 8 bytes at
    // offset 96 fail.
    if (offset >= block.length || bytes > block.length - offset) return nullptr;
    return &block;
}

void PhysicalMemory::ReportOverrun(const char* what, uint64_t logical, size_t bytes) {
    ++counters_.overruns;
    std::string msg = std::string("DMA overrun: device ") + what + " of " + std::to_string(bytes) +
                      " bytes at logical address " + Hex(logical) + " is not inside one allocated block";
    // Name the block the access started in, which is usually the one the device meant.
    auto b = by_logical_.upper_bound(logical);
    if (b != by_logical_.begin()) {
        --b;
        // An address anywhere in the block's extent, guard page included, names the block: a
        // 16-byte write at offset 90 of a 100-byte block reports it.
        if (logical - b->first < Extent(b->second.length)) {
            msg += " (block " + Hex(b->first) + " has " + std::to_string(b->second.length) + " bytes)";
        }
    }
    Machine::Current().Violation(msg);
}

const MemoryBlock* PhysicalMemory::Reachable(const char* what, uint64_t logical, size_t bytes,
                                             const MmioDevice* requester) {
    const MemoryBlock* block = Containing(logical, bytes);
    if (block == nullptr) {
        ReportOverrun(what, logical, bytes);
        return nullptr;
    }
    // A block mapped for no device fails for every named requester.
    if (requester != nullptr && block->device != requester) {
        // Memory that exists but was given to someone else: another card's ring, a buffer of the
        // system. Writing it would corrupt them without any sign on the CPU side.
        ++counters_.overruns;
        Machine::Current().Violation(std::string("DMA overrun: device ") + what + " of " + std::to_string(bytes) +
                                     " bytes at logical address " + Hex(logical) + " lies in block " +
                                     Hex(block->logical) + " of " + std::to_string(block->length) +
                                     " bytes, which is not mapped for this device");
        return nullptr;
    }
    return block;
}

bool PhysicalMemory::DeviceRead(uint64_t logical, void* dst, size_t bytes, const MmioDevice* requester) {
    // Zero bytes succeed with no check and no count.
    if (bytes == 0) return true;
    const MemoryBlock* block = Reachable("read", logical, bytes, requester);
    if (block == nullptr) return false;
    std::memcpy(dst, block->host + (logical - block->logical), bytes);
    ++counters_.device_reads;
    counters_.bytes_read += bytes;
    return true;
}

bool PhysicalMemory::DeviceWrite(uint64_t logical, const void* src, size_t bytes, const MmioDevice* requester) {
    if (bytes == 0) return true;
    const MemoryBlock* block = Reachable("write", logical, bytes, requester);
    if (block == nullptr) return false;
    std::memcpy(block->host + (logical - block->logical), src, bytes);
    ++counters_.device_writes;
    counters_.bytes_written += bytes;
    return true;
}

bool PhysicalMemory::AddWindow(uint64_t base, MmioDevice* device) {
    if (device == nullptr) return false;
    uint64_t length = device->WindowLength();
    // base + length < base catches a window that would wrap past the top of the address space.
    if (length == 0 || base + length < base) return false;
    for (const auto& [b, w] : windows_) {
        // A device holds at most one window, so RemoveWindow can find it by device alone.
        if (w.device == device) return false;
    }
    uint64_t ignored = 0;
    // Blocks are checked with their guard page, which is harmless for a window.
    if (Occupied(base, base + length, &ignored)) return false;
    windows_.emplace(base, Window{length, device});
    last_window_ = nullptr;
    return true;
}

bool PhysicalMemory::RemoveWindow(MmioDevice* device) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->second.device == device) {
            windows_.erase(it);
            // Erasing frees the Window the cache may point to, so the cache is dropped.
            last_window_ = nullptr;
            for (auto& [logical, block] : by_logical_) {
                // Later accesses naming the departed device then fail the mapping check.
                if (block.device == device) block.device = nullptr;
            }
            return true;
        }
    }
    return false;
}

std::optional<MmioHit> PhysicalMemory::FindWindow(uint64_t bus) const {
    // Unsigned subtraction: an address below the cached base wraps to a huge offset and fails the
    // length test, so one comparison covers both ends.
    if (last_window_ != nullptr && bus - last_window_base_ < last_window_->length) {
        return MmioHit{last_window_->device, bus - last_window_base_};
    }
    auto w = windows_.upper_bound(bus);
    if (w == windows_.begin()) return std::nullopt;
    --w;
    if (bus - w->first >= w->second.length) return std::nullopt;
    // The cache fields are mutable so this const lookup can update them.
    last_window_base_ = w->first;
    last_window_ = &w->second;
    return MmioHit{w->second.device, bus - w->first};
}

std::optional<uint64_t> PhysicalMemory::WindowContaining(uint64_t bus, uint64_t length) const {
    auto w = windows_.upper_bound(bus);
    if (w == windows_.begin()) return std::nullopt;
    --w;
    uint64_t offset = bus - w->first;
    // Same overflow-safe containment test as Containing, applied to windows.
    if (offset >= w->second.length || length > w->second.length - offset) return std::nullopt;
    return w->first;
}

}  // namespace sim
