// DMA adapters, common buffers, contiguous memory, and the mapping of a card's registers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/kernel.h"
#include "sim/card/card_model.h"
#include "sim/machine.h"
#include "sim/phys_memory.h"

namespace kern {
namespace {

using sim::kMilli;

// Violations are recorded in m.violations() for the test to inspect.
sim::MachineOptions Recording() {
    sim::MachineOptions o;
    o.violations = sim::ViolationPolicy::Record;
    return o;
}

// A 32-bit bus master with transfers of at most 4096 bytes; GetDmaAdapter then reports one map
// register.
DeviceDescription BusMaster32() {
    DeviceDescription d;
    d.Master = true;
    d.Dma32BitAddresses = true;
    d.MaximumLength = 4096;
    return d;
}

// The device writes through the logical address and the driver reads through the virtual pointer;
// both reach the same memory.
TEST(KernelDma, CommonBufferIsSeenByTheDeviceAtItsLogicalAddress) {
    sim::Machine m;
    DeviceObject pdo;
    DeviceDescription d = BusMaster32();
    uint32_t map_registers = 0;
    // A default-constructed DeviceObject is enough for the kernel to hand out an adapter.
    DmaAdapter* adapter = GetDmaAdapter(&pdo, &d, &map_registers);
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(map_registers, 1u);
    ASSERT_NE(adapter->Operations->AllocateCommonBuffer, nullptr);

    constexpr uint32_t kRing = 1 << 20;
    PhysicalAddress logical = 0;
    auto* ring =
        static_cast<uint32_t*>(adapter->Operations->AllocateCommonBuffer(adapter, kRing, &logical, false));
    ASSERT_NE(ring, nullptr);
    // The 1 MiB ring starts on a page boundary and ends at or below 0xFFFFFFFF, as
    // Dma32BitAddresses requires.
    EXPECT_EQ(logical % kPageSize, 0u);
    EXPECT_LE(logical + kRing - 1, 0xFFFFFFFFu);
    EXPECT_EQ(GetPhysicalAddress(ring), logical);
    // The buffer is physically contiguous: element 1000 of uint32_t is 4000 bytes past the logical
    // base.
    EXPECT_EQ(GetPhysicalAddress(ring + 1000), logical + 4000);

    uint32_t sample = 0x00C0FFEE;
    ASSERT_TRUE(m.memory().DeviceWrite(logical + 4 * 1000, &sample, 4));
    EXPECT_EQ(ring[1000], sample);
    auto adapters = inspect::LiveDmaAdapters();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].pdo, &pdo);
    EXPECT_EQ(adapters[0].common_buffers, 1u);

    adapter->Operations->FreeCommonBuffer(adapter, kRing, logical, ring, false);
    // Freeing the only common buffer leaves no physical blocks behind.
    EXPECT_TRUE(m.memory().Blocks().empty());
    adapter->Operations->PutDmaAdapter(adapter);
    EXPECT_TRUE(inspect::LiveDmaAdapters().empty());
}

// Each knob stays set until the test clears it, so every one is reset before the next step.
TEST(KernelDma, KnobsTakeTheAdapterOrItsBuffersAway) {
    sim::Machine m;
    DeviceObject pdo;
    DeviceDescription d = BusMaster32();
    inspect::Knobs().no_dma_adapter = true;
    EXPECT_EQ(GetDmaAdapter(&pdo, &d, nullptr), nullptr);
    inspect::Knobs().no_dma_adapter = false;

    inspect::Knobs().adapter_lacks_common_buffer = true;
    DmaAdapter* bare = GetDmaAdapter(&pdo, &d, nullptr);
    ASSERT_NE(bare, nullptr);
    // With this knob set, the operations table has no common-buffer entries, so a driver must
    // check for null before calling them.
    EXPECT_EQ(bare->Operations->AllocateCommonBuffer, nullptr);
    EXPECT_EQ(bare->Operations->FreeCommonBuffer, nullptr);
    bare->Operations->PutDmaAdapter(bare);
    inspect::Knobs().adapter_lacks_common_buffer = false;

    DmaAdapter* adapter = GetDmaAdapter(&pdo, &d, nullptr);
    // The count makes exactly one allocation fail. That failure writes 0 to the logical address,
    // and the next call succeeds.
    inspect::Knobs().fail_common_buffers = 1;
    PhysicalAddress logical = 1;
    EXPECT_EQ(adapter->Operations->AllocateCommonBuffer(adapter, 4096, &logical, false), nullptr);
    EXPECT_EQ(logical, 0u);
    void* va = adapter->Operations->AllocateCommonBuffer(adapter, 4096, &logical, false);
    EXPECT_NE(va, nullptr);
    adapter->Operations->FreeCommonBuffer(adapter, 4096, logical, va, false);
    adapter->Operations->PutDmaAdapter(adapter);
    EXPECT_TRUE(inspect::LiveDmaAdapters().empty());
}

// Every misuse must record exactly one violation and change nothing: both memory blocks and both
// adapters stay live after each case.
TEST(KernelDma, MisusedBuffersAndAdaptersAreViolations) {
    sim::Machine m(Recording());
    DeviceObject pdo;
    DeviceDescription d = BusMaster32();
    DmaAdapter* adapter = GetDmaAdapter(&pdo, &d, nullptr);
    DmaAdapter* other = GetDmaAdapter(&pdo, &d, nullptr);
    PhysicalAddress logical = 0;
    auto* va =
        static_cast<uint8_t*>(adapter->Operations->AllocateCommonBuffer(adapter, 8192, &logical, false));
    ASSERT_NE(va, nullptr);
    // Contiguous memory is a second kind of block, used to test freeing through the wrong call.
    void* contiguous = AllocateContiguousMemory(4096, 0xFFFFFFFF);

    struct Case {
        const char* name;
        void (*run)(DmaAdapter* adapter, DmaAdapter* other, PhysicalAddress logical, uint8_t* va,
                    void* contiguous);
        const char* expected;
    };
    const Case cases[] = {
        {"wrong length",
         [](DmaAdapter* a, DmaAdapter*, PhysicalAddress l, uint8_t* v, void*) {
             a->Operations->FreeCommonBuffer(a, 4096, l, v, false);
         },
         "length 4096"},
        {"wrong logical address",
         [](DmaAdapter* a, DmaAdapter*, PhysicalAddress l, uint8_t* v, void*) {
             a->Operations->FreeCommonBuffer(a, 8192, l + 4096, v, false);
         },
         "logical address"},
        {"address inside the buffer",
         [](DmaAdapter* a, DmaAdapter*, PhysicalAddress l, uint8_t* v, void*) {
             // va + 4096 is inside the 8192-byte buffer, not its start.
             a->Operations->FreeCommonBuffer(a, 8192, l, v + 4096, false);
         },
         "not the start of a common buffer"},
        {"another adapter",
         [](DmaAdapter*, DmaAdapter* o, PhysicalAddress l, uint8_t* v, void*) {
             o->Operations->FreeCommonBuffer(o, 8192, l, v, false);
         },
         "did not allocate"},
        {"contiguous memory freed as a common buffer",
         [](DmaAdapter* a, DmaAdapter*, PhysicalAddress, uint8_t*, void* c) {
             a->Operations->FreeCommonBuffer(a, 4096, GetPhysicalAddress(c), c, false);
         },
         "not the start of a common buffer"},
        {"common buffer freed as contiguous memory",
         [](DmaAdapter*, DmaAdapter*, PhysicalAddress, uint8_t* v, void*) { FreeContiguousMemory(v); },
         "not the start of contiguous memory"},
        {"adapter put back with a live buffer",
         [](DmaAdapter* a, DmaAdapter*, PhysicalAddress, uint8_t*, void*) {
             a->Operations->PutDmaAdapter(a);
         },
         "still allocated"},
    };
    // The violation list is cleared before each case so that its first entry belongs to that case.
    for (const auto& c : cases) {
        m.ClearViolations();
        c.run(adapter, other, logical, va, contiguous);
        ASSERT_EQ(m.violations().size(), 1u) << c.name;
        EXPECT_NE(m.violations()[0].find(c.expected), std::string::npos)
            << c.name << ": " << m.violations()[0];
        EXPECT_EQ(m.memory().Blocks().size(), 2u) << c.name;
        EXPECT_EQ(inspect::LiveDmaAdapters().size(), 2u) << c.name;
    }

    // Once put back, an adapter is gone for good.
    other->Operations->PutDmaAdapter(other);
    m.ClearViolations();
    PhysicalAddress l2 = 0;
    // A zero-length request fails without recording a violation; the single violation counted
    // below comes from the next call.
    EXPECT_EQ(AllocateContiguousMemory(0, 0xFFFFFFFF), nullptr);
    DmaOperations* ops = adapter->Operations;
    // other has been put back, so an allocation through it returns nullptr and records a
    // violation, even though the table pointer came from adapter.
    EXPECT_EQ(ops->AllocateCommonBuffer(other, 4096, &l2, false), nullptr);
    EXPECT_EQ(m.violations().size(), 1u);

    // Freeing with the correct length and addresses adds no violation, and releases every block.
    adapter->Operations->FreeCommonBuffer(adapter, 8192, logical, va, false);
    adapter->Operations->PutDmaAdapter(adapter);
    FreeContiguousMemory(contiguous);
    EXPECT_EQ(m.violations().size(), 1u);
    EXPECT_TRUE(m.memory().Blocks().empty());
}

TEST(KernelDma, ContiguousMemoryRespectsTheHighestAddress) {
    sim::Machine m;
    for (PhysicalAddress highest : {PhysicalAddress{0xFFFFFFFF}, PhysicalAddress{0x1FFFFFFF}}) {
        // Three pages and one byte; the check below allows for the last page starting three pages
        // past the base.
        void* p = AllocateContiguousMemory(3 * kPageSize + 1, highest);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kPageSize, 0u);
        // The last page starts at or below the requested highest address.
        EXPECT_LE(GetPhysicalAddress(p) + 3 * kPageSize, highest);
        FreeContiguousMemory(p);
    }
    // No page is available at or below 0x0FFFFFFF in this machine, so the request fails.
    EXPECT_EQ(AllocateContiguousMemory(kPageSize, 0x0FFFFFFF), nullptr);
    // Makes the next contiguous allocation fail once; the one after it succeeds.
    inspect::Knobs().fail_contiguous = 1;
    EXPECT_EQ(AllocateContiguousMemory(kPageSize, 0xFFFFFFFF), nullptr);
    void* p = AllocateContiguousMemory(kPageSize, 0xFFFFFFFF);
    EXPECT_NE(p, nullptr);
    FreeContiguousMemory(p);
    int not_physical = 0;
    // A pointer to ordinary stack memory has no physical address and yields 0.
    EXPECT_EQ(GetPhysicalAddress(&not_physical), 0u);
}

// ---- Registers ----

constexpr uint64_t kBar = 0xF1000000;
// The interrupt vector the card raises and the ISR test connects to.
constexpr uint32_t kVector = 17;

// Records register traffic and raises the interrupt when DMA is started; reading the status
// word acknowledges it.
class Recorder : public sim::CardBehaviour {
  public:
    std::string_view name() const override { return "recorder"; }
    void Attach(sim::CardModel& card) override {
        card_ = &card;
        // Writes to the DMA base register are stored in dma_base for the test to read back.
        card.ClaimWrite(sim::card::wr::kDmaBase, this, [this](uint32_t v) { dma_base = v; });
        // Reads of the MIDI data register always return 0x5A.
        card.ClaimRead(sim::card::rd::kMidiData, this, [] { return 0x5Au; });
        card.ClaimWrite(sim::card::wr::kDmaControl, this, [this](uint32_t v) {
            // Only bit 1 of a DMA control write starts a transfer; it sets the start status and
            // raises the line at once.
            if (v & 2) {
                card_->SetStatus(sim::card::status::kStart);
                card_->line().Raise(1);
            }
        });
    }
    void Reset() override { dma_base = 0; }
    // Reading the status register clears the start bit and lowers the line; the ISR test relies on
    // this.
    void StatusRead(uint32_t) override {
        card_->ClearStatus(sim::card::status::kStart);
        card_->line().Lower(1);
    }
    uint32_t dma_base = 0;

  private:
    sim::CardModel* card_ = nullptr;
};

// The assertions tie offset 0x04 to the DMA base write and offset 0xA4 to the MIDI data read.
// Writes are logged in order whether or not a behaviour claims them.
TEST(KernelRegisters, MappedRegistersReachTheCardAtTheirOffsets) {
    sim::Machine m;
    sim::CardModel card(m, "card", kBar, kVector);
    Recorder& rec = card.Add<Recorder>();
    volatile uint32_t* regs = MapIoSpace(kBar, 0x1000, CacheType::NonCached);
    ASSERT_NE(regs, nullptr);
    ASSERT_EQ(inspect::LiveIoMappings().size(), 1u);
    EXPECT_EQ(inspect::LiveIoMappings()[0].bus, kBar);

    WriteRegisterUlong(regs + 0x04 / 4, 0x10000000);
    WriteRegisterUlong(regs + 0x3FC / 4, 3);
    EXPECT_EQ(rec.dma_base, 0x10000000u);
    EXPECT_EQ(ReadRegisterUlong(regs + 0xA4 / 4), 0x5Au);
    EXPECT_EQ(ReadRegisterUlong(regs + 0xA0 / 4), 0u);  // nobody answers that read
    ASSERT_EQ(card.write_log().size(), 2u);
    EXPECT_EQ(card.write_log()[0].offset, 0x04u);
    EXPECT_EQ(card.write_log()[1].offset, 0x3FCu);
    EXPECT_EQ(card.write_log()[1].value, 3u);
    // Both reads count, including the one to offset 0xA0 that no behaviour answered.
    EXPECT_EQ(inspect::Registers().reads, 2u);
    EXPECT_EQ(inspect::Registers().writes, 2u);

    // Only a range a device answers can be mapped, and a mapping can be made to fail.
    EXPECT_EQ(MapIoSpace(kBar + 0x800, 0x1000, CacheType::NonCached), nullptr);
    EXPECT_EQ(MapIoSpace(0xF2000000, 0x1000, CacheType::NonCached), nullptr);
    inspect::Knobs().fail_io_mappings = 1;
    EXPECT_EQ(MapIoSpace(kBar, 0x1000, CacheType::NonCached), nullptr);
    UnmapIoSpace(regs, 0x1000);
    EXPECT_TRUE(inspect::LiveIoMappings().empty());
}

// Each bad access records two violations, one for the read and one for the write; the second holds
// the write's message. None of them reaches the card.
TEST(KernelRegisters, BadRegisterAccessesAreViolations) {
    sim::Machine m(Recording());
    sim::CardModel card(m, "card", kBar, kVector);
    volatile uint32_t* regs = MapIoSpace(kBar, 0x100, CacheType::NonCached);
    ASSERT_NE(regs, nullptr);
    volatile uint32_t not_a_register = 0;
    auto* bytes = reinterpret_cast<volatile uint8_t*>(regs);

    struct Case {
        const char* name;
        volatile uint32_t* reg;
        const char* expected;
    };
    const Case cases[] = {
        {"outside every mapping", &not_a_register, "outside every register mapping"},
        {"unaligned", reinterpret_cast<volatile uint32_t*>(bytes + 2), "unaligned or past its end"},
        {"past the mapped length", regs + 0x100 / 4, "unaligned or past its end"},
    };
    for (const auto& c : cases) {
        m.ClearViolations();
        // A bad read returns all ones instead of touching the card.
        EXPECT_EQ(ReadRegisterUlong(c.reg), 0xFFFFFFFFu) << c.name;
        WriteRegisterUlong(c.reg, 1);
        ASSERT_EQ(m.violations().size(), 2u) << c.name;
        EXPECT_NE(m.violations()[1].find(c.expected), std::string::npos)
            << c.name << ": " << m.violations()[1];
    }
    EXPECT_EQ(card.counters().reads + card.counters().writes, 0u);

    m.ClearViolations();
    // The mapping survives an unmap with the wrong length, so the next unmap with the right length
    // succeeds.
    UnmapIoSpace(regs, 0x80);  // the wrong length changes nothing
    EXPECT_EQ(m.violations().size(), 1u);
    UnmapIoSpace(regs, 0x100);
    // A read through a released mapping is a violation; the unmap after it is another, giving
    // three in all.
    ReadRegisterUlong(regs);
    UnmapIoSpace(regs, 0x100);
    ASSERT_EQ(m.violations().size(), 3u);
    EXPECT_NE(m.violations()[1].find("already released"), std::string::npos) << m.violations()[1];
    EXPECT_EQ(card.counters().reads, 0u);
}

// Before the card goes, the unanswered read returns 0. After it goes, a read returns all ones, and
// both that read and the write are counted as traffic to an absent device.
TEST(KernelRegisters, AReadOfACardThatLeftTheBusSeesAllOnes) {
    sim::Machine m;
    auto card = std::make_unique<sim::CardModel>(m, "card", kBar, kVector);
    volatile uint32_t* regs = MapIoSpace(kBar, 0x1000, CacheType::NonCached);
    ASSERT_NE(regs, nullptr);
    EXPECT_EQ(ReadRegisterUlong(regs), 0u);
    card.reset();
    EXPECT_EQ(ReadRegisterUlong(regs), 0xFFFFFFFFu);
    WriteRegisterUlong(regs + 1, 5);
    EXPECT_EQ(inspect::Registers().to_absent_device, 2u);
    UnmapIoSpace(regs, 0x1000);
}

struct IsrContext {
    volatile uint32_t* regs = nullptr;
    std::vector<std::string>* log = nullptr;
};

// Reading the status register also acknowledges the card. If the start bit is clear, the interrupt
// is not the card's and the routine declines it.
bool CardIsr(InterruptObject*, void* context) {
    auto* c = static_cast<IsrContext*>(context);
    uint32_t status = ReadRegisterUlong(c->regs);
    if ((status & sim::card::status::kStart) == 0) return false;
    c->log->push_back("isr at level " + std::to_string(CurrentIrql()));
    return true;
}

// The ISR runs at SynchronizeLevel 5 inside WriteRegisterUlong, before the writer's next
// statement.
TEST(KernelRegisters, AnInterruptRaisedByAWriteIsTakenBeforeTheWriterGoesOn) {
    sim::Machine m;
    sim::CardModel card(m, "card", kBar, kVector);
    card.Add<Recorder>();
    std::vector<std::string> log;
    IsrContext ctx{MapIoSpace(kBar, 0x1000, CacheType::NonCached), &log};
    InterruptObject* interrupt = nullptr;
    InterruptConnection c;
    c.Routine = CardIsr;
    c.Context = &ctx;
    c.Vector = kVector;
    c.Level = 5;
    c.SynchronizeLevel = 5;
    ASSERT_EQ(ConnectInterrupt(&interrupt, &c), STATUS_SUCCESS);

    // Value 2 sets bit 1 of the DMA control register, which raises the card's interrupt.
    WriteRegisterUlong(ctx.regs + sim::card::wr::kDmaControl / 4, 2);
    log.push_back("writer goes on");
    EXPECT_EQ(log, (std::vector<std::string>{"isr at level 5", "writer goes on"}));
    EXPECT_FALSE(m.interrupts().Asserted(kVector));  // the status read acknowledged it

    // Disconnecting first means the ISR can no longer read ctx.regs once the mapping is released.
    DisconnectInterrupt(interrupt);
    UnmapIoSpace(ctx.regs, 0x1000);
}

}  // namespace
}  // namespace kern
