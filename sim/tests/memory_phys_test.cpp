// Physical memory of the simulated PC: blocks for DMA, the device's checked access to them,
// and the register windows on the bus.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/mmio.h"
#include "sim/phys_memory.h"

namespace sim {
namespace {

// Violations are recorded rather than left to the default policy, so a test can count and read
// them through m.violations().
MachineOptions Recording() {
    MachineOptions o;
    o.violations = ViolationPolicy::Record;
    return o;
}

TEST(MemoryBlocks, AreContiguousAlignedAndBelowTheHighestAddress) {
    Machine m;
    PhysicalMemory& mem = m.memory();

    // A 32-bit device and a device that only reaches the first 512 MiB.
    for (uint64_t highest : {uint64_t{0xFFFFFFFF}, uint64_t{0x1FFFFFFF}}) {
        // Each size runs under both limits: one byte, one page and 1 MiB, so a block smaller than
        // a page and one spanning many pages are both checked.
        for (size_t bytes : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
            uint64_t logical = 0;
            auto* p = static_cast<uint8_t*>(
                mem.Allocate(bytes, highest, BlockKind::CommonBuffer, nullptr, &logical));
            ASSERT_NE(p, nullptr) << bytes;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % PhysicalMemory::kPageSize, 0u);
            EXPECT_EQ(logical % PhysicalMemory::kPageSize, 0u);
            EXPECT_GE(logical, PhysicalMemory::kFirstAddress);
            EXPECT_LE(logical + bytes - 1, highest);
            // Every byte of the block translates both ways.
            EXPECT_EQ(mem.ToLogical(p + bytes - 1), logical + bytes - 1);
            EXPECT_EQ(mem.ToHost(logical + bytes - 1), p + bytes - 1);
            // Translation ends at the block's last byte, not at its page: for the 1-byte block, p
            // + 1 still lies in the same page but maps to 0 and nullptr.
            EXPECT_EQ(mem.ToLogical(p + bytes), 0u);
            EXPECT_EQ(mem.ToHost(logical + bytes), nullptr);
        }
    }

    // Nothing fits below the first address, nothing is handed out for zero bytes, and the
    // capacity bounds what all blocks together may use.
    EXPECT_EQ(mem.Allocate(4096, PhysicalMemory::kFirstAddress - 1, BlockKind::Contiguous, nullptr), nullptr);
    EXPECT_EQ(mem.Allocate(0, UINT64_MAX, BlockKind::Contiguous, nullptr), nullptr);
    // The capacity is set to exactly 8192 bytes above what is in use, so 8193 bytes is refused and
    // 8192 bytes, the boundary itself, still fits.
    mem.set_capacity(mem.in_use() + 8192);
    EXPECT_EQ(mem.Allocate(8193, UINT64_MAX, BlockKind::Contiguous, nullptr), nullptr);
    EXPECT_NE(mem.Allocate(8192, UINT64_MAX, BlockKind::Contiguous, nullptr), nullptr);
}

TEST(MemoryBlocks, FreshMemoryIsNotZeroAndFreedAddressesAreNotReusedAtOnce) {
    Machine m;
    PhysicalMemory& mem = m.memory();
    uint64_t first = 0;
    auto* p = static_cast<uint8_t*>(mem.Allocate(4096, UINT64_MAX, BlockKind::Contiguous, nullptr, &first));
    ASSERT_NE(p, nullptr);
    // A new block holds fill_byte in every position checked here, and that byte is nonzero, so
    // reading memory before writing it does not yield zeros.
    EXPECT_EQ(p[0], mem.fill_byte());
    EXPECT_NE(mem.fill_byte(), 0);
    ASSERT_TRUE(mem.Free(p));
    // A second Free of the same pointer reports false instead of freeing again.
    EXPECT_FALSE(mem.Free(p));
    uint64_t second = 0;
    ASSERT_NE(mem.Allocate(4096, UINT64_MAX, BlockKind::Contiguous, nullptr, &second), nullptr);
    // The block allocated next gets a different address, and the freed address no longer finds any
    // block.
    EXPECT_NE(second, first);
    EXPECT_EQ(mem.FindByLogical(first), nullptr);
}

TEST(MemoryDeviceAccess, AnAccessNotWhollyInsideOneBlockIsAnOverrunAndMovesNothing) {
    Machine m(Recording());
    PhysicalMemory& mem = m.memory();
    constexpr size_t kLen = 4096 + 100;  // not a whole number of pages: the tail page is checked by bytes
    uint64_t a = 0, b = 0, freed = 0;
    auto* pa = static_cast<uint8_t*>(mem.Allocate(kLen, UINT64_MAX, BlockKind::CommonBuffer, nullptr, &a));
    ASSERT_NE(mem.Allocate(kLen, UINT64_MAX, BlockKind::CommonBuffer, nullptr, &b), nullptr);
    // This block is freed at once, leaving an address that belonged to a block and now has none,
    // which the "freed block" case uses.
    void* pf = mem.Allocate(64, UINT64_MAX, BlockKind::CommonBuffer, nullptr, &freed);
    ASSERT_TRUE(mem.Free(pf));
    // The block is filled with 0x11 so that any byte a failing write changes would show in the
    // check below.
    std::memset(pa, 0x11, kLen);

    struct Case {
        const char* name;
        uint64_t logical;
        size_t bytes;
        bool ok;
    };
    // "spans into the next block" starts at a and runs b - a + 4 bytes, reaching 4 bytes into b,
    // so two live blocks are not treated as one range.
    const Case cases[] = {
        {"whole block", a, kLen, true},
        {"last byte", a + kLen - 1, 1, true},
        {"one byte past the end", a + kLen, 1, false},
        {"crosses the end", a + kLen - 4, 8, false},
        {"starts before the block", a - 4, 8, false},
        {"into the unused part of the last page", a + kLen + 16, 4, false},
        {"spans into the next block", a, static_cast<size_t>(b - a) + 4, false},
        {"freed block", freed, 4, false},
        {"no memory there", 0x1000, 4, false},
    };
    for (const auto& c : cases) {
        m.ClearViolations();
        uint64_t overruns = mem.counters().overruns;
        // The output is prefilled with 0xEE, so a failing read can be seen to have copied nothing.
        std::vector<uint8_t> out(c.bytes, 0xEE);
        EXPECT_EQ(mem.DeviceRead(c.logical, out.data(), c.bytes), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(out, std::vector<uint8_t>(c.bytes, 0xEE)) << c.name;
        }
        std::vector<uint8_t> in(c.bytes, 0x22);
        EXPECT_EQ(mem.DeviceWrite(c.logical, in.data(), c.bytes), c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(m.violations().empty()) << c.name;
            // A successful write left 0x22 in the block, and refilling with 0x11 gives the next
            // case a known state.
            std::memset(pa, 0x11, kLen);
        } else {
            // Each failing call adds one overrun, so the read and the write together add two, and
            // each records one violation.
            EXPECT_EQ(mem.counters().overruns, overruns + 2) << c.name;
            ASSERT_EQ(m.violations().size(), 2u) << c.name;
            // The violation text names the byte count and the hex start address of the access.
            EXPECT_NE(m.violations()[0].find(std::to_string(c.bytes) + " bytes"), std::string::npos)
                << c.name;
            char addr[32];
            std::snprintf(addr, sizeof addr, "0x%llx", static_cast<unsigned long long>(c.logical));
            EXPECT_NE(m.violations()[0].find(addr), std::string::npos) << m.violations()[0];
            for (size_t i = 0; i < kLen; ++i) ASSERT_EQ(pa[i], 0x11) << c.name << " wrote into the block";
        }
    }
    // Only successful writes count: the whole-block case writes kLen bytes and the last-byte case
    // writes 1, giving kLen + 1.
    EXPECT_EQ(mem.counters().bytes_written, kLen + 1);
}

// A window that only reports its length, returns 0 on reads and ignores writes, so it serves for
// placing windows and as a device identity for mapping blocks.
class FakeWindow : public MmioDevice {
  public:
    explicit FakeWindow(uint64_t length) : length_(length) {}
    uint64_t WindowLength() const override { return length_; }
    uint32_t Read32(uint64_t) override { return 0; }
    void Write32(uint64_t, uint32_t) override {}

  private:
    uint64_t length_;
};

// A device's own access reaches only the blocks mapped for it, and none once it has left the
// bus; an access that names no device (a test poking memory) reaches any block.
TEST(MemoryDeviceAccess, ADeviceReachesOnlyBlocksMappedForIt) {
    Machine m(Recording());
    PhysicalMemory& mem = m.memory();
    FakeWindow a(0x1000), b(0x1000);
    ASSERT_TRUE(mem.AddWindow(0xF0000000, &a));
    ASSERT_TRUE(mem.AddWindow(0xF0001000, &b));
    uint64_t for_a = 0, for_b = 0, for_none = 0;
    // The last argument names the device the block is mapped for; the block at for_none below is
    // mapped for none.
    ASSERT_NE(mem.Allocate(64, UINT64_MAX, BlockKind::CommonBuffer, nullptr, &for_a, &a), nullptr);
    ASSERT_NE(mem.Allocate(64, UINT64_MAX, BlockKind::CommonBuffer, nullptr, &for_b, &b), nullptr);
    ASSERT_NE(mem.Allocate(64, UINT64_MAX, BlockKind::Contiguous, nullptr, &for_none), nullptr);
    EXPECT_EQ(mem.FindByLogical(for_a)->device, &a);

    struct Case {
        const char* name;
        const MmioDevice* requester;
        uint64_t logical;
        bool ok;
    };
    auto check = [&](const Case& c) {
        m.ClearViolations();
        uint32_t word = 7;
        EXPECT_EQ(mem.DeviceWrite(c.logical, &word, 4, c.requester), c.ok) << c.name;
        EXPECT_EQ(mem.DeviceRead(c.logical, &word, 4, c.requester), c.ok) << c.name;
        // Each refused call records one violation, so a refused case yields two.
        EXPECT_EQ(m.violations().size(), c.ok ? 0u : 2u) << c.name;
        if (!c.ok && !m.violations().empty()) {
            EXPECT_NE(m.violations()[0].find("not mapped for this device"), std::string::npos) << m.violations()[0];
        }
    };
    const Case cases[] = {
        {"its own block", &a, for_a, true},
        {"another device's block", &a, for_b, false},
        {"a block for no device", &a, for_none, false},
        {"the other device's own", &b, for_b, true},
        {"no device named", nullptr, for_b, true},
    };
    for (const Case& c : cases) check(c);

    // Gone from the bus: its blocks belong to nobody; a block mapped anew serves its new device.
    ASSERT_TRUE(mem.RemoveWindow(&a));
    EXPECT_EQ(mem.FindByLogical(for_a)->device, nullptr);
    check({"a device that left the bus", &a, for_a, false});
    // MapForDevice gives an existing block to a new device, and the owner check follows it at
    // once.
    ASSERT_TRUE(mem.MapForDevice(for_a, &b));
    check({"mapped for the other device", &b, for_a, true});
    // Only a block's start address is accepted; an address 4 bytes inside it is refused.
    EXPECT_FALSE(mem.MapForDevice(for_a + 4, &b));  // no block starts there
    mem.RemoveWindow(&b);
}

TEST(MemoryWindows, DevicesAreFoundByBusAddressAndNeverOverlapMemory) {
    Machine m;
    PhysicalMemory& mem = m.memory();
    FakeWindow card(0x1000), other(0x1000), in_ram(0x3000);
    ASSERT_TRUE(mem.AddWindow(0xF0000000, &card));
    // 0xF0000800 lies inside the card's 0x1000-byte window, which runs from 0xF0000000 to
    // 0xF0000FFF.
    EXPECT_FALSE(mem.AddWindow(0xF0000800, &other));  // overlaps the card
    ASSERT_TRUE(mem.AddWindow(0xF0001000, &other));   // adjacent is fine

    auto hit = mem.FindWindow(0xF0000FFC);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->device, &card);
    // The offset is the bus address minus the window base: 0xF0000FFC - 0xF0000000 = 0xFFC.
    EXPECT_EQ(hit->offset, 0xFFCu);
    EXPECT_EQ(mem.FindWindow(0xF0001004)->device, &other);
    EXPECT_FALSE(mem.FindWindow(0xF0002000));
    // WindowContaining returns the base of the one window that wholly holds the range; from
    // 0xF0000800, 0x1000 bytes cross into the other device's window, so no base is returned.
    EXPECT_EQ(mem.WindowContaining(0xF0000000, 0x1000), 0xF0000000u);
    EXPECT_FALSE(mem.WindowContaining(0xF0000800, 0x1000));  // runs into the next device

    // A window placed where memory would go pushes blocks past it, and a window cannot be
    // placed over a block.
    ASSERT_TRUE(mem.AddWindow(PhysicalMemory::kFirstAddress, &in_ram));
    uint64_t logical = 0;
    ASSERT_NE(mem.Allocate(4096, UINT64_MAX, BlockKind::Contiguous, nullptr, &logical), nullptr);
    // The window covers kFirstAddress through kFirstAddress + 0x2FFF, so the block has to start at
    // or after the window's end.
    EXPECT_GE(logical, PhysicalMemory::kFirstAddress + 0x3000);
    FakeWindow late(0x1000);
    // Adding a window at the block's address is refused because it would cover that block.
    EXPECT_FALSE(mem.AddWindow(logical, &late));

    EXPECT_TRUE(mem.RemoveWindow(&card));
    EXPECT_FALSE(mem.FindWindow(0xF0000000));
    EXPECT_FALSE(mem.RemoveWindow(&card));
    mem.RemoveWindow(&other);
    mem.RemoveWindow(&in_ram);
}

}  // namespace
}  // namespace sim
