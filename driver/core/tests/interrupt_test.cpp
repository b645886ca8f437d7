// The card's interrupt service routine and DPC: how status words are classified and counted,
// how halves reach the DPC, and the position the DPC gives the ring.
#include "driver/core/interrupt.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver/tests/created_card.h"
#include "platform/kernel/inspect/core.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

using sim::kMicro;
using test::CreatedCard;
using test::TestDriver;

constexpr uint32_t kStart = kStatusStart | kStatusHalf;  // a start finds the card in the first half
constexpr uint32_t kFirstHalfDone = kStatusBlock;        // the card is in the second half now
constexpr uint32_t kSecondHalfDone = kStatusBlock | kStatusHalf;
constexpr uint32_t kLetDpcsRun = 0x80000000;  // not a status word: the level drops for a moment

// The routine is called by hand at device level with the status word the card shows, so that
// DPCs stay queued between interrupts exactly as long as a case says.
class CardIsr : public ::testing::Test {
  protected:
    bool Run(const std::vector<uint32_t>& steps) {
        bool handled = false;
        kern::Irql old = kern::RaiseIrql(kern::DEVICE_LEVEL_BASE);
        for (uint32_t status : steps) {
            if (status == kLetDpcsRun) {
                kern::LowerIrql(old);
                kern::RaiseIrql(kern::DEVICE_LEVEL_BASE);
                continue;
            }
            card_.model().AssignStatus(~0u, status);
            handled = ServiceCardInterrupt(driver_.globals(), card_.instance());
        }
        pending_before_dpc_ = core()->halves_pending;
        queued_before_dpc_ = kern::inspect::DpcsQueued();
        kern::LowerIrql(old);
        return handled;
    }
    CardCore* core() { return card_.core(); }

    sim::Machine machine_;
    TestDriver driver_;
    CreatedCard card_{driver_.globals(), 0};
    int32_t pending_before_dpc_ = 0;
    size_t queued_before_dpc_ = 0;
};

TEST_F(CardIsr, StatusWordsAreClassifiedCountedAndHandedToTheDpc) {
    struct Case {
        const char* name;
        std::vector<uint32_t> steps;
        bool handled;
        uint32_t total, block, missed;
        int32_t pending;  // before the DPC ran
        size_t queued;
        uint32_t dpc_halves;
        uint32_t half_index;  // after the DPC
    };
    const Case cases[] = {
        {"a half before the first start is only counted", {kFirstHalfDone}, true, 1, 0, 0, 0, 0, 0, 0},
        {"the first half after a start", {kStart, kFirstHalfDone}, true, 2, 1, 0, 1, 1, 1, 0},
        {"two halves before the DPC runs", {kStart, kFirstHalfDone, kSecondHalfDone}, true, 3, 2, 0, 2, 1, 2, 1},
        {"the same half again with nothing pending is a repeated report",
         {kStart, kFirstHalfDone, kLetDpcsRun, kFirstHalfDone}, true, 3, 2, 0, 0, 0, 1, 0},
        {"the same half again behind a pending one is a missed half",
         {kStart, kFirstHalfDone, kFirstHalfDone}, true, 3, 2, 1, 3, 1, 1, 0},
        {"two reports of one half while a DPC is pending",
         {kStart, kFirstHalfDone, kSecondHalfDone, kSecondHalfDone}, true, 4, 3, 1, 4, 1, 2, 1},
        {"a start drops the halves not yet served", {kStart, kFirstHalfDone, kStart}, true, 3, 1, 0, 0, 1, 0, 1},
        {"no event of ours", {kStatusReadyForStart | kStatusCountedEvent | 0x3}, false, 0, 0, 0, 0, 0, 0, 0},
        {"a card that has left the bus", {0xFFFFFFFF}, false, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& k : cases) {
        // A fresh card state for every case.
        core()->counters = InterruptCounters{};
        core()->dma_started = 0;
        core()->halves_pending = 0;
        core()->last_half_bit = 0;
        core()->current_half_index = 0;
        bool handled = Run(k.steps);
        EXPECT_EQ(handled, k.handled) << k.name;
        EXPECT_EQ(core()->counters.total, k.total) << k.name;
        EXPECT_EQ(core()->counters.block, k.block) << k.name;
        EXPECT_EQ(core()->counters.missed_halves, k.missed) << k.name;
        EXPECT_EQ(pending_before_dpc_, k.pending) << k.name;
        EXPECT_EQ(queued_before_dpc_, k.queued) << k.name;
        EXPECT_EQ(core()->counters.dpc_halves, k.dpc_halves) << k.name;
        EXPECT_EQ(core()->current_half_index, k.half_index) << k.name;
        EXPECT_EQ(core()->halves_pending, 0) << k.name;
    }
}

TEST_F(CardIsr, EventsAndErrorBitsHaveCountersOfTheirOwn) {
    Run({kStart | kStatusCountedEvent | 0x1 | 0x4, kStatusBlock | kStatusCountedEvent | 0x8});
    EXPECT_EQ(core()->counters.total, 2u);
    EXPECT_EQ(core()->counters.counted_events, 2u);
    EXPECT_EQ(core()->counters.error_bits[0], 1u);
    EXPECT_EQ(core()->counters.error_bits[1], 0u);
    EXPECT_EQ(core()->counters.error_bits[2], 1u);
    EXPECT_EQ(core()->counters.error_bits[3], 1u);
    EXPECT_EQ(core()->dma_started, 1);
}

TEST_F(CardIsr, OnlyTheDriversOwnCardsAreServedAndTheirRegistersRead) {
    card_.model().AssignStatus(~0u, kStart);
    uint64_t reads = card_.model().counters().status_reads;
    CardInstance stranger{};
    stranger.core = core();  // even one that points at a real core
    kern::Irql old = kern::RaiseIrql(kern::DEVICE_LEVEL_BASE);
    EXPECT_FALSE(ServiceCardInterrupt(driver_.globals(), &stranger));
    EXPECT_FALSE(ServiceCardInterrupt(nullptr, card_.instance()));
    EXPECT_FALSE(ServiceCardInterrupt(driver_.globals(), nullptr));
    kern::LowerIrql(old);
    EXPECT_EQ(card_.model().counters().status_reads, reads);
    EXPECT_EQ(core()->counters.total, 0u);
}

// ---- With the card running: real interrupts from the card model ----

class RunningCard : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(card_.Connect(), kern::STATUS_SUCCESS);
        ASSERT_EQ(StartDma(core()), 1);
    }
    void RunHalves(uint64_t n) {
        uint64_t target = card_.dma().counters().halves + n;
        while (card_.dma().counters().halves < target) machine_.RunFor(100 * kMicro);
        machine_.RunFor(20 * kMicro);  // a repeated report comes 10 us after the first
    }
    CardCore* core() { return card_.core(); }

    sim::Machine machine_;
    TestDriver driver_;
    CreatedCard card_{driver_.globals(), 0};
};

TEST_F(RunningCard, EachHalfMovesThePositionByHalfARing) {
    const uint32_t l = core()->position.ring_length;
    ASSERT_EQ(l, 256u);
    uint32_t position = 1;
    uint32_t advance = 0;
    for (uint32_t expected : {l / 2, 0u, l / 2, 0u}) {
        RunHalves(1);
        Position(core(), &position, &advance);
        EXPECT_EQ(position, expected);
        EXPECT_EQ(advance, l / 2);
        EXPECT_EQ(core()->position.previous, expected);
        // The DPC serves the half the card has just entered.
        EXPECT_EQ(position, card_.dma().half() * l / 2);
    }
    EXPECT_EQ(core()->counters.dpc_halves, 4u);

    // A stopped transport has no position; the halves still count and keep their parity.
    core()->position.state = 0;
    RunHalves(1);
    Position(core(), &position, &advance);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(advance, 0u);
    EXPECT_EQ(core()->half_offset, 0u);
    EXPECT_EQ(core()->counters.dpc_halves, 5u);

    // Without the audio adapter object the DPC leaves the position alone.
    core()->position.state = 2;
    card_.instance()->audio_adapter = nullptr;
    RunHalves(1);
    EXPECT_EQ(core()->counters.dpc_halves, 6u);
    EXPECT_EQ(core()->position.current, 0u);
    card_.instance()->audio_adapter = &card_;
    RunHalves(1);
    Position(core(), &position, &advance);
    EXPECT_EQ(position, card_.dma().half() * l / 2);
}

TEST_F(RunningCard, TheHalfIndexFollowsTheCardThroughItsFaults) {
    struct Case {
        const char* name;
        uint32_t coalesce;
        uint32_t repeat;
        bool dpc_busy;  // another processor is inside the card's DPC for a while
    };
    const Case cases[] = {
        {"clean", 0, 0, false},
        {"two halves in one report", 1, 0, false},
        {"a report that comes twice", 0, 1, false},
        {"both, twice", 2, 2, false},
        {"the DPC busy elsewhere", 0, 0, true},
    };
    for (const Case& k : cases) {
        InterruptCounters before = core()->counters;
        uint64_t halves_before = card_.dma().counters().halves;
        card_.dma().knobs.coalesce = k.coalesce;
        card_.dma().knobs.repeat = k.repeat;
        if (k.dpc_busy) {
            core()->dpc_entries = 1;
            RunHalves(3);
            EXPECT_GT(core()->counters.dpc_reentries, before.dpc_reentries) << k.name;
            EXPECT_EQ(core()->counters.dpc_halves, before.dpc_halves) << k.name;
            EXPECT_GT(core()->halves_pending, 0) << k.name;
            core()->dpc_entries = 0;
        }
        RunHalves(8);
        uint64_t halves = card_.dma().counters().halves - halves_before;
        // After every DPC the next half to serve is the one the card has not entered yet.
        EXPECT_NE(core()->current_half_index, card_.dma().half()) << k.name;
        EXPECT_EQ(core()->halves_pending, 0) << k.name;
        EXPECT_EQ(core()->counters.block - before.block, halves - k.coalesce + k.repeat) << k.name;
        // A report that folds an odd number of halves in shows the half bit of the report before
        // it and is taken for a repeat (the DPC has long run): those halves go unserved, which
        // keeps the parity. After an even number the next report is served as one half.
        if (!k.dpc_busy) {
            const uint32_t unserved = k.coalesce + k.coalesce % 2;
            EXPECT_EQ(core()->counters.dpc_halves - before.dpc_halves, halves - unserved) << k.name;
        }
        EXPECT_EQ(core()->counters.missed_halves, before.missed_halves) << k.name;
    }
}

}  // namespace
}  // namespace nelvo8
