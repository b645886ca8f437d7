// Simulated physical memory: the blocks a device may reach by bus-master DMA, and the register
// windows devices answer on the bus.
//
// Every block is physically contiguous, page aligned and backed by its own host allocation, so
// the sanitizers see a CPU-side overrun of one block as an overrun. Logical (bus) addresses are
// handed out from 0x10000000 upward so that 32-bit devices can reach them; freed addresses are
// not reused until the allocator wraps, so a device that keeps using a freed buffer hits no
// block at all instead of someone else's.
//
// Devices reach memory only through DeviceRead/DeviceWrite, which check that the access lies
// wholly inside one live block and, for a device that masters the access itself, that the block
// is mapped for that device (as an IOMMU maps a driver's buffer into one device's domain);
// anything else is a rule violation of the machine and moves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class MmioDevice;

enum class BlockKind { Contiguous, CommonBuffer };

struct MemoryBlock {
    uint64_t logical = 0;  // bus address of the first byte
    size_t length = 0;     // bytes asked for; device access is checked against this, not the page
    uint8_t* host = nullptr;
    BlockKind kind = BlockKind::Contiguous;
    const void* owner = nullptr;  // who allocated it (a DMA adapter, nullptr for the system)
    // The device the block is mapped for, the only one whose own accesses may reach it; nullptr
    // for none (also once that device has left the bus).
    const MmioDevice* device = nullptr;
    uint64_t serial = 0;          // allocation order, for reports
};

struct MmioHit {
    MmioDevice* device = nullptr;
    uint64_t offset = 0;
};

class PhysicalMemory {
  public:
    static constexpr uint64_t kPageSize = 4096;
    static constexpr uint64_t kFirstAddress = 0x10000000;
    // Allocations never reach this address; register windows of devices sit above it.
    static constexpr uint64_t kRamLimit = 0xE0000000;

    struct Counters {
        uint64_t device_reads = 0;
        uint64_t device_writes = 0;
        uint64_t bytes_read = 0;
        uint64_t bytes_written = 0;
        uint64_t overruns = 0;
        uint64_t allocations = 0;
        uint64_t failed_allocations = 0;
    };

    PhysicalMemory();
    ~PhysicalMemory();
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;

    // ---- Blocks ----
    // A block of `bytes` whose every address lies at or below `highest`; nullptr when none fits
    // (the range, the capacity) or `bytes` is 0. The contents are not cleared: fresh memory is
    // filled with fill_byte() so that code which forgets to clear it shows. `device` is the device
    // the block is mapped for.
    void* Allocate(size_t bytes, uint64_t highest, BlockKind kind, const void* owner,
                   uint64_t* logical = nullptr, const MmioDevice* device = nullptr);
    // Frees the block whose first byte is `host`; false (and nothing changes) otherwise.
    bool Free(void* host);
    // Maps the block that starts at `logical` for `device` (nullptr: for none), as the system
    // does for a device's own buffers; for a test that builds a device outside Plug and Play.
    // False when no block starts there.
    bool MapForDevice(uint64_t logical, const MmioDevice* device);
    const MemoryBlock* FindByHost(const void* p) const;
    const MemoryBlock* FindByLogical(uint64_t logical) const;
    // Logical address of a byte inside a block; 0 for memory that is no block.
    uint64_t ToLogical(const void* p) const;
    // Host address of a logical address inside a block; nullptr otherwise.
    void* ToHost(uint64_t logical) const;
    std::vector<MemoryBlock> Blocks() const;

    // Bytes of host memory that blocks may use together; beyond it allocation fails.
    void set_capacity(size_t bytes) { capacity_ = bytes; }
    size_t capacity() const { return capacity_; }
    size_t in_use() const { return in_use_; }
    void set_fill_byte(uint8_t b) { fill_ = b; }
    uint8_t fill_byte() const { return fill_; }

    // ---- Device access (bus-master DMA) ----
    // True when the whole access lay inside one live block, mapped for `requester` when one is
    // named (the device whose own access this is; nullptr: any block, as a test pokes memory);
    // otherwise a violation is reported (naming the address and length) and nothing is moved.
    bool DeviceRead(uint64_t logical, void* dst, size_t bytes, const MmioDevice* requester = nullptr);
    bool DeviceWrite(uint64_t logical, const void* src, size_t bytes, const MmioDevice* requester = nullptr);
    const Counters& counters() const { return counters_; }

    // ---- Register windows ----
    // Places `device`'s window (of device->WindowLength() bytes) at bus address `base`; false
    // when it would overlap another window or a memory block.
    bool AddWindow(uint64_t base, MmioDevice* device);
    // Removes the window of `device`; false when it has none. The device has left the bus:
    // blocks mapped for it are mapped for no device from now on.
    bool RemoveWindow(MmioDevice* device);
    // The device whose window holds `bus` and the offset into it.
    std::optional<MmioHit> FindWindow(uint64_t bus) const;
    // Base of the window that holds all of [bus, bus + length), if any.
    std::optional<uint64_t> WindowContaining(uint64_t bus, uint64_t length) const;

  private:
    struct Window {
        uint64_t length;
        MmioDevice* device;
    };
    const MemoryBlock* Containing(uint64_t logical, size_t bytes) const;
    // The block a device's access may use, or nullptr after reporting the overrun.
    const MemoryBlock* Reachable(const char* what, uint64_t logical, size_t bytes, const MmioDevice* requester);
    bool Occupied(uint64_t start, uint64_t end, uint64_t* next_free) const;
    std::optional<uint64_t> FindGap(uint64_t from, uint64_t bytes, uint64_t limit) const;
    void ReportOverrun(const char* what, uint64_t logical, size_t bytes);

    std::map<uint64_t, MemoryBlock> by_logical_;
    std::map<const uint8_t*, uint64_t> by_host_;  // host base -> logical base
    std::map<uint64_t, Window> windows_;
    // The window of the last register access, until the windows change.
    mutable uint64_t last_window_base_ = 0;
    mutable const Window* last_window_ = nullptr;
    uint64_t next_ = kFirstAddress;
    uint64_t serial_ = 0;
    size_t capacity_ = size_t{512} << 20;
    size_t in_use_ = 0;
    uint8_t fill_ = 0xA5;
    Counters counters_;
};

}  // namespace sim
