// The card model's DMA engine: the ring layout in host memory, the start handshake and its
// timing, the start and half reports with their acknowledgement, the memory the card may reach,
// the faults a test can provoke, and the cost of a running ring.
#include "sim/card/dma_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/phys_memory.h"

namespace sim {
namespace {

constexpr uint64_t kBase = 0xF0000000;
constexpr int kVector = 16;
constexpr uint32_t kBufferBytes = 1 << 20;
constexpr uint32_t kRun = 1, kEnable = 2;
using card::status::kBlock;
using card::status::kDmaReady;
using card::status::kHalf;
using card::status::kStart;

MachineOptions Recording() {
    MachineOptions o;
    o.violations = ViolationPolicy::Record;
    return o;
}

// A card with its DMA engine and a 1 MiB ring buffer mapped for it, driven through its
// registers as the driver does.
class DmaCard {
  public:
    explicit DmaCard(Machine& m, uint64_t base = kBase, int vector = kVector)
        : m_(m), card_(m, "PCI\\VEN_5AD1&DEV_6C30", base, vector) {
        dma_ = &card_.Add<DmaEngine>();
        dma_->set_capture_limit(65536);
        ring_ = static_cast<int32_t*>(m.memory().Allocate(kBufferBytes, 0xFFFFFFFF, BlockKind::CommonBuffer, nullptr,
                                                           &logical_, &card_));
        std::memset(ring_, 0, kBufferBytes);
    }
    ~DmaCard() { m_.memory().Free(ring_); }

    // Samples of channel `ch` at ring length `l`.
    int32_t* Ring(uint32_t ch, uint32_t l) { return ring_ + size_t{ch} * l; }
    void Program(uint32_t blocks, uint32_t play, uint32_t record, uint32_t card_control = 0) {
        card_.Write32(card::wr::kDmaBase, static_cast<uint32_t>(logical_));
        card_.Write32(card::wr::kDmaBlocks, blocks);
        card_.Write32(card::wr::kPlayEnables, play);
        card_.Write32(card::wr::kRecordEnables, record);
        card_.Write32(card::wr::kCardControl, card_control);
    }
    void Control(uint32_t v) { card_.Write32(card::wr::kDmaControl, v); }
    uint32_t Status() { return card_.Read32(card::rd::kStatus); }
    // The driver's side of the start handshake, on a card that answers in its time: the ready
    // bit, the enable, the time the start takes, then `control` (the run bit). The start report
    // stays latched for the test to see.
    void Start(uint32_t control = kEnable | kRun) {
        if ((card_.status() & kDmaReady) == 0) m_.RunFor(dma_->ready_delay());
        Control(kEnable);
        m_.RunFor(dma_->start_delay());
        if (control != kEnable) Control(control);
    }
    uint64_t logical() const { return logical_; }

    CardModel& card() { return card_; }
    DmaEngine& dma() { return *dma_; }

  private:
    Machine& m_;
    CardModel card_;
    DmaEngine* dma_ = nullptr;
    int32_t* ring_ = nullptr;
    uint64_t logical_ = 0;
};

// 48 kHz: half of a 16-block ring (128 samples) takes 2.667 ms; each half ends on its tick of
// the clock, rounded down to the nanosecond, so a half may end a nanosecond past k x kHalf16.
constexpr Nanos kHalf16 = 128 * kSecond / 48000;

TEST(CardDmaEngine, PlayAndRecordRingsSitAtChannelTimesRingLength) {
    Machine m;
    DmaCard c(m);
    constexpr uint32_t L = 256;
    // Play channels 0 and 1 hold ramps of their own; record channel 33 hears the test pattern.
    for (uint32_t i = 0; i < L; ++i) {
        c.Ring(0, L)[i] = static_cast<int32_t>(1000 + i);
        c.Ring(1, L)[i] = static_cast<int32_t>(-1 - static_cast<int32_t>(i));
    }
    c.dma().set_input(33, DmaEngine::Input::Pattern);
    c.Program(16, 0b11, 1u << 1);
    c.Start();

    m.RunFor(kHalf16);
    EXPECT_EQ(c.dma().output(0).size(), L / 2);  // one half, moved in one go
    m.RunFor(kHalf16 + 1);
    ASSERT_EQ(c.dma().counters().halves, 2u);
    std::vector<int32_t> played0 = c.dma().output(0);
    std::vector<int32_t> played1 = c.dma().output(1);
    EXPECT_EQ(played0, std::vector<int32_t>(c.Ring(0, L), c.Ring(0, L) + L));
    // Channel 1's ring begins at byte 1024 of the buffer.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c.Ring(1, L)) - reinterpret_cast<uint8_t*>(c.Ring(0, L)), 1024);
    EXPECT_EQ(played1, std::vector<int32_t>(c.Ring(1, L), c.Ring(1, L) + L));
    for (uint32_t i = 0; i < L; ++i) ASSERT_EQ(c.Ring(33, L)[i], DmaEngine::PatternSample(33, i)) << i;
    EXPECT_EQ(c.Ring(32, L)[0], 0);  // not enabled: untouched
    EXPECT_EQ(c.Ring(34, L)[0], 0);
    EXPECT_TRUE(c.dma().output(2).empty());
    EXPECT_EQ(c.dma().counters().samples_moved, 3u * L);
    EXPECT_EQ(c.dma().counters().dma_faults, 0u);
    EXPECT_TRUE(m.violations().empty());
}

// The position follows the clock through each half and the wrap, and holds where a pause
// leaves the half to start over.
TEST(CardDmaEngine, PositionFollowsTheClockThroughTheRing) {
    Machine m;
    DmaCard c(m);
    EXPECT_EQ(c.dma().position(), 0u);  // no ring yet
    c.Program(16, 0b1, 0);
    c.Start();
    const Nanos sample = kSecond / 48000;
    m.RunFor(10 * sample + sample / 2);
    EXPECT_EQ(c.dma().position(), 10u);
    m.RunFor(kHalf16);  // into the second half
    EXPECT_EQ(c.dma().half(), 1u);
    EXPECT_EQ(c.dma().position(), 128u + 10u);
    m.RunFor(kHalf16);  // wrapped
    EXPECT_EQ(c.dma().half(), 0u);
    EXPECT_EQ(c.dma().position(), 10u);
    c.Control(kEnable);  // paused: the half starts over when run comes back
    EXPECT_EQ(c.dma().position(), 0u);
    m.RunFor(kHalf16);
    EXPECT_EQ(c.dma().position(), 0u);
}

// The capture keeps the newest samples in order across its wrap, however the halves fall.
TEST(CardDmaEngine, CaptureKeepsTheNewestSamplesInOrder) {
    Machine m;
    DmaCard c(m);
    constexpr uint32_t L = 256;
    for (uint32_t i = 0; i < L; ++i) c.Ring(0, L)[i] = static_cast<int32_t>(i);
    c.dma().set_capture_limit(300);
    c.Program(16, 0b1, 0);
    c.Start();
    m.RunFor(3 * kHalf16 + 2);  // 384 samples played: 0..255, 0..127
    std::vector<int32_t> expected;
    for (int32_t i = 84; i < 256; ++i) expected.push_back(i);
    for (int32_t i = 0; i < 128; ++i) expected.push_back(i);
    EXPECT_EQ(c.dma().output(0), expected);
    c.dma().set_capture_limit(0);
    m.RunFor(kHalf16);
    EXPECT_TRUE(c.dma().output(0).empty());
}

TEST(CardDmaEngine, LoopbackRecordsWhatThePlayRingHolds) {
    Machine m;
    DmaCard c(m);
    constexpr uint32_t L = 64;
    for (uint32_t i = 0; i < L; ++i) c.Ring(3, L)[i] = static_cast<int32_t>(0x300 + i);
    c.dma().set_input(35, DmaEngine::Input::Pattern);  // loopback wins over the input
    c.Program(4, 0, 1u << 3, 0x8 | 0x2);
    c.Start();
    m.RunFor(kSecond / 100);
    EXPECT_GE(c.dma().counters().halves, 2u);
    EXPECT_EQ(std::vector<int32_t>(c.Ring(35, L), c.Ring(35, L) + L),
              std::vector<int32_t>(c.Ring(3, L), c.Ring(3, L) + L));
}

// The half is read and written in place when every ring lies in the card's buffer, access by
// access when the rings of the last channels would run past it (300 blocks: channels up to 53
// fit in 1 MiB); what moves must not differ. Record channel 33 hears the pattern, 34 silence
// (over old samples), 35 the loopback of play channel 3 in the second run.
TEST(CardDmaEngine, RingsInOneBufferOrNotMoveTheSameSamples) {
    for (uint32_t blocks : {16u, 300u}) {
        for (uint32_t card_control : {0u, 0x8u}) {
            SCOPED_TRACE(std::to_string(blocks) + " blocks, card control " + std::to_string(card_control));
            Machine m(Recording());
            DmaCard c(m);
            const uint32_t L = blocks * 16;
            for (uint32_t i = 0; i < L; ++i) {
                c.Ring(0, L)[i] = static_cast<int32_t>(7 * i + 1);
                c.Ring(3, L)[i] = -static_cast<int32_t>(i) - 5;
                c.Ring(34, L)[i] = 0x5555;
            }
            c.dma().set_input(33, DmaEngine::Input::Pattern);
            c.Program(blocks, 1u << 0 | 1u << 3, 1u << 1 | 1u << 2 | 1u << 3, card_control);
            c.Start();
            m.RunFor(uint64_t{L} * kSecond / 48000 + kMilli);
            ASSERT_EQ(c.dma().counters().halves, 2u);
            EXPECT_EQ(c.dma().output(0), std::vector<int32_t>(c.Ring(0, L), c.Ring(0, L) + L));
            EXPECT_EQ(c.dma().output(3), std::vector<int32_t>(c.Ring(3, L), c.Ring(3, L) + L));
            const bool loopback = card_control != 0;
            for (uint32_t i = 0; i < L; ++i) {
                ASSERT_EQ(c.Ring(33, L)[i], loopback ? 0 : DmaEngine::PatternSample(33, i)) << i;
                ASSERT_EQ(c.Ring(34, L)[i], 0) << i;
                ASSERT_EQ(c.Ring(35, L)[i], loopback ? c.Ring(3, L)[i] : 0) << i;
            }
            EXPECT_EQ(c.dma().counters().samples_moved, 5u * L);
            EXPECT_EQ(c.dma().counters().dma_faults, 0u);
            EXPECT_TRUE(m.violations().empty());
        }
    }
}

TEST(CardDmaEngine, RingsBeyondTheBufferAreCaughtByTheCheckedAccess) {
    struct Case {
        uint32_t blocks;
        bool fault;
    };
    // 64 rings of 256 blocks fill 1 MiB exactly; one block more reaches past it.
    for (Case k : {Case{256, false}, Case{258, true}, Case{300, true}}) {
        Machine m(Recording());
        DmaCard c(m);
        c.Program(k.blocks, 0xFFFFFFFF, 0xFFFFFFFF);
        c.Start();
        m.RunFor(k.blocks * 16 * kSecond / 48000 + kMilli);
        EXPECT_GE(c.dma().counters().halves, 2u) << k.blocks;
        EXPECT_EQ(c.dma().counters().dma_faults != 0, k.fault) << k.blocks;
        EXPECT_EQ(!m.violations().empty(), k.fault) << k.blocks;
        if (k.fault) {
            EXPECT_NE(m.violations()[0].find("DMA overrun"), std::string::npos) << m.violations()[0];
        }
    }
}

TEST(CardDmaEngine, StartAndHalvesAreLatchedUntilAStatusReadSeesThem) {
    Machine m;
    DmaCard c(m);
    c.Program(16, 1, 0);
    c.Start(kEnable);
    EXPECT_TRUE(c.card().line().asserted());
    EXPECT_TRUE(m.interrupts().Asserted(kVector));
    // At the start of the ring: the first half. The engine is busy, so not ready for a start.
    EXPECT_EQ(c.Status(), kStart | kHalf);
    EXPECT_FALSE(c.card().line().asserted());
    EXPECT_EQ(c.Status(), kHalf);

    // Enabled but not running: the ring stands at its start.
    m.RunFor(10 * kHalf16);
    EXPECT_EQ(c.dma().counters().halves, 0u);
    c.Control(kEnable | kRun);
    m.RunFor(kHalf16 - 1);
    EXPECT_FALSE(c.card().line().asserted());
    m.RunFor(1);
    EXPECT_TRUE(c.card().line().asserted());
    EXPECT_EQ(c.Status(), kBlock);  // first half done: the card is in the second
    m.RunFor(kHalf16 + 1);
    EXPECT_EQ(c.Status(), kBlock | kHalf);
    // An unacknowledged report stays and the next half merges into it.
    m.RunFor(2 * kHalf16 + 10);
    EXPECT_EQ(c.dma().counters().block_reports, 4u);
    EXPECT_EQ(c.Status(), kBlock | kHalf);

    // A pause holds the ring; a halt (enable off) and a new enable start it over with a report.
    c.Control(kEnable);
    m.RunFor(10 * kHalf16);
    EXPECT_EQ(c.dma().counters().halves, 4u);
    c.Control(0);
    EXPECT_EQ(c.Status(), 0u);  // draining: ready again after the ready delay
    c.Start(kEnable);
    EXPECT_EQ(c.Status(), kStart | kHalf);
    EXPECT_EQ(c.dma().counters().start_reports, 2u);
}

// Each phase of the handshake takes the card its delay, from power-on, from a halt and from an
// enable; an enable the card is not ready for is ignored, and one withdrawn before the start
// report starts nothing.
TEST(CardDmaEngine, TheStartHandshakeTakesTheCardItsDelays) {
    struct Case {
        const char* name;
        int64_t ready_us;  // -1: the default
        int64_t start_us;
    };
    const Case cases[] = {{"defaults", -1, -1}, {"at once", 0, 0}, {"slow", 3000, 700}, {"slow start", 1, 2000}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Machine m;
        DmaCard c(m);
        if (k.ready_us >= 0) {
            ASSERT_TRUE(c.card().SetKnob("dma.ready_delay_us", k.ready_us));
            ASSERT_TRUE(c.card().SetKnob("dma.start_delay_us", k.start_us));
            c.card().Reset();  // power-on again, with the new delay
        } else {
            EXPECT_GT(c.dma().ready_delay(), 0);
            EXPECT_GT(c.dma().start_delay(), 0);
        }
        const Nanos ready = c.dma().ready_delay();
        const Nanos start = c.dma().start_delay();
        c.Program(16, 1, 0);

        if (ready > 0) {
            m.RunFor(ready - 1);
            EXPECT_EQ(c.Status(), 0u);
            c.Control(kEnable | kRun);  // too early: ignored
            c.Control(0);
            m.RunFor(1);
        }
        EXPECT_EQ(c.Status(), kDmaReady);
        m.RunFor(start + kHalf16);
        EXPECT_EQ(c.dma().counters().start_reports, 0u);
        EXPECT_EQ(c.dma().counters().halves, 0u);

        // An accepted enable makes the engine busy at once and reports the start later.
        c.Control(kEnable | kRun);
        if (start > 0) {
            EXPECT_EQ(c.Status(), 0u);
            m.RunFor(start - 1);
            EXPECT_EQ(c.Status(), 0u);
            EXPECT_FALSE(c.card().line().asserted());
            m.RunFor(1);
        }
        EXPECT_EQ(c.Status(), kStart | kHalf);
        m.RunFor(kHalf16);  // the ring runs from the start on
        EXPECT_EQ(c.Status(), kBlock);

        // The halt: the engine drains for the ready delay.
        c.Control(0);
        if (ready > 0) {
            EXPECT_EQ(c.Status(), 0u);
            m.RunFor(ready - 1);
            EXPECT_EQ(c.Status(), 0u);
            m.RunFor(1);
        }
        EXPECT_EQ(c.Status(), kDmaReady);
        if (start > 0) {
            c.Control(kEnable | kRun);
            c.Control(0);  // withdrawn before the card started
            m.RunFor(ready + start + 2 * kHalf16);
            EXPECT_EQ(c.Status(), kDmaReady);
        }
        EXPECT_EQ(c.dma().counters().start_reports, 1u);
        EXPECT_EQ(c.dma().counters().halves, 1u);
    }
}

TEST(CardDmaEngine, StatusFaultsKeepTheCardFromStartingOrReporting) {
    Machine m;
    DmaCard c(m);
    EXPECT_TRUE(c.card().SetKnob("dma.error_bits", 0x5));
    EXPECT_FALSE(c.card().SetKnob("dma.error_bits", 0x10));
    EXPECT_TRUE(c.card().SetKnob("dma.no_ready", 1));
    EXPECT_FALSE(c.card().SetKnob("dma.no_ready", 2));
    EXPECT_FALSE(c.card().SetKnob("dma.bogus", 1));
    EXPECT_EQ(c.Status(), 0x5u);
    c.card().Reset();  // the faults outlive a reset
    c.Program(16, 1, 0);
    EXPECT_EQ(c.Status(), 0x5u);

    // Without the ready bit an enable starts nothing.
    c.Control(kEnable | kRun);
    m.RunFor(4 * kHalf16);
    EXPECT_FALSE(c.card().line().asserted());
    EXPECT_EQ(c.dma().counters().halves, 0u);

    // Ready, but the start report is lost: the ring runs all the same.
    c.Control(0);
    c.dma().SetNoReady(false);
    c.dma().knobs.no_start_interrupt = true;
    c.Start();
    EXPECT_FALSE(c.card().line().asserted());
    m.RunFor(kHalf16);
    EXPECT_EQ(c.Status() & (kStart | kBlock), kBlock);

    // No block reports: halves move, the line stays quiet.
    c.dma().knobs.no_block_interrupts = true;
    m.RunFor(4 * kHalf16 + 10);
    EXPECT_EQ(c.dma().counters().halves, 5u);
    EXPECT_EQ(c.dma().counters().block_reports, 1u);
    EXPECT_FALSE(c.card().line().asserted());
}

// The card reaches only the memory mapped for it: pointed at another card's ring or at memory of
// the system, it moves nothing there and the machine reports the overrun.
TEST(CardDmaEngine, TheCardReachesOnlyTheBufferMappedForIt) {
    struct Case {
        const char* name;
        int target;  // 0 its own ring, 1 another card's ring, 2 memory of the system
        bool fault;
    };
    const Case cases[] = {{"its own ring", 0, false}, {"another card's ring", 1, true}, {"system memory", 2, true}};
    constexpr uint32_t L = 256;
    constexpr int32_t kUntouched = 0x5A5A5A5A;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Machine m(Recording());
        DmaCard c(m);
        DmaCard other(m, kBase + 0x10000, kVector + 1);
        uint64_t system = 0;
        auto* system_memory = static_cast<int32_t*>(
            m.memory().Allocate(kBufferBytes, 0xFFFFFFFF, BlockKind::Contiguous, nullptr, &system));
        ASSERT_NE(system_memory, nullptr);
        std::fill(system_memory, system_memory + kBufferBytes / 4, kUntouched);
        std::fill(other.Ring(0, 0), other.Ring(0, 0) + kBufferBytes / 4, kUntouched);
        for (uint32_t i = 0; i < L; ++i) c.Ring(0, L)[i] = static_cast<int32_t>(i + 1);
        const uint64_t targets[] = {c.logical(), other.logical(), system};
        const int32_t* target_memory[] = {c.Ring(0, 0), other.Ring(0, 0), system_memory};

        c.dma().set_input(32, DmaEngine::Input::Pattern);
        c.Program(16, 0b1, 0b1);
        c.card().Write32(card::wr::kDmaBase, static_cast<uint32_t>(targets[k.target]));
        c.Start();
        m.RunFor(2 * kHalf16 + 1);
        ASSERT_EQ(c.dma().counters().halves, 2u);
        EXPECT_EQ(c.dma().counters().dma_faults != 0, k.fault);
        if (k.fault) {
            ASSERT_FALSE(m.violations().empty());
            EXPECT_NE(m.violations()[0].find("not mapped for this device"), std::string::npos) << m.violations()[0];
            EXPECT_TRUE(c.dma().output(0).empty());  // nothing was read
            const int32_t* record = target_memory[k.target] + size_t{32} * L;
            for (uint32_t i = 0; i < L; ++i) ASSERT_EQ(record[i], kUntouched) << i;
        } else {
            EXPECT_TRUE(m.violations().empty()) << m.violations()[0];
            EXPECT_EQ(c.dma().output(0).size(), L);
            EXPECT_EQ(c.Ring(32, L)[L - 1], DmaEngine::PatternSample(32, L - 1));
        }
        m.memory().Free(system_memory);
    }
}

TEST(CardDmaEngine, CoalescedAndRepeatedReportsCarryTheSameHalfBitTwice) {
    Machine m;
    DmaCard c(m);
    c.Program(16, 0, 0);
    c.Start(kEnable);
    EXPECT_EQ(c.Status() & (kStart | kHalf), kStart | kHalf);
    ASSERT_TRUE(c.card().SetKnob("dma.coalesce", 1));
    c.Control(kEnable | kRun);

    // The first half goes unreported; the report of the second shows the first half again,
    // the same half bit as the start.
    m.RunFor(kHalf16);
    EXPECT_FALSE(c.card().line().asserted());
    m.RunFor(kHalf16 + 1);
    EXPECT_EQ(c.Status() & (kBlock | kHalf), kBlock | kHalf);
    EXPECT_EQ(c.dma().counters().halves, 2u);

    // A repeated report comes again, with the same half bit, after the first was acknowledged.
    c.dma().knobs.repeat = 1;
    m.RunFor(kHalf16 + 1);
    EXPECT_EQ(c.Status() & (kBlock | kHalf), kBlock);
    EXPECT_FALSE(c.card().line().asserted());
    m.RunFor(20 * kMicro);
    EXPECT_TRUE(c.card().line().asserted());
    EXPECT_EQ(c.Status() & (kBlock | kHalf), kBlock);
    EXPECT_EQ(c.dma().counters().halves, 3u);
    EXPECT_EQ(c.dma().counters().block_reports, 3u);
}

// Each knob on a half's report, turned on for four halves and off again: what the card raises
// and counts while it is on, and one report a half once it is off. The driver's side acknowledges
// each half's report, and again after the card's repeat delay.
TEST(CardDmaEngine, HalfReportKnobsActWhileOnAndTheCardReportsEveryHalfOnceOff) {
    struct Case {
        const char* knob;
        int64_t value;
        uint64_t seen;  // reports the driver sees in the four halves
        uint64_t dropped, coalesced, repeated;
    };
    const Case cases[] = {
        {"dma.drop", 1000, 0, 4, 0, 0},
        {"dma.drop", 1, 3, 1, 0, 0},
        {"dma.no_block_interrupts", 1, 0, 4, 0, 0},
        {"dma.coalesce", 1000, 0, 0, 4, 0},
        {"dma.coalesce", 3, 1, 0, 3, 0},
        {"dma.repeat", 1000, 8, 0, 0, 4},
        {"dma.repeat", 1, 5, 0, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.knob) + " " + std::to_string(k.value));
        Machine m;
        DmaCard c(m);
        c.Program(16, 0, 0);
        c.Start();
        EXPECT_EQ(c.Status() & kStart, kStart);
        auto run_halves = [&](int halves) {
            uint64_t seen = 0;
            for (int i = 0; i < halves; ++i) {
                m.RunFor(c.dma().next_half_time() - m.Now());
                for (int ack = 0; ack < 2; ++ack) {
                    m.RunFor(20 * kMicro);
                    if ((c.Status() & kBlock) != 0) ++seen;
                }
            }
            return seen;
        };
        ASSERT_TRUE(c.card().SetKnob(k.knob, k.value));
        EXPECT_EQ(run_halves(4), k.seen);
        const DmaEngine::Counters on = c.dma().counters();
        EXPECT_EQ(on.halves, 4u);
        EXPECT_EQ(on.block_reports, k.seen);
        EXPECT_EQ(c.card().line().raised(kBlock), k.seen);
        EXPECT_EQ(on.dropped_reports, k.dropped);
        EXPECT_EQ(on.coalesced_reports, k.coalesced);
        EXPECT_EQ(on.repeated_reports, k.repeated);

        ASSERT_TRUE(c.card().SetKnob(k.knob, 0));
        EXPECT_EQ(run_halves(4), 4u);
        const DmaEngine::Counters off = c.dma().counters();
        EXPECT_EQ(off.block_reports - on.block_reports, 4u);
        EXPECT_EQ(off.dropped_reports, on.dropped_reports);
        EXPECT_EQ(off.coalesced_reports, on.coalesced_reports);
        EXPECT_EQ(off.repeated_reports, on.repeated_reports);
    }
}

// A half's report raised late: the half bit moves when the half ends, the report and its
// interrupt come the knob's microseconds later, in order even when they come after the next half
// has ended, and none comes once the ring is stopped. Off, the next half is reported at once.
TEST(CardDmaEngine, ADelayedReportComesItsDelayAfterTheHalf) {
    Machine m;
    DmaCard c(m);
    c.Program(16, 0, 0);
    c.Start();
    EXPECT_EQ(c.Status(), kStart | kHalf);
    ASSERT_TRUE(c.card().SetKnob("dma.report_delay_us", 300));
    EXPECT_FALSE(c.card().SetKnob("dma.report_delay_us", DmaEngine::kMaxReportDelay / kMicro + 1));

    m.RunFor(c.dma().next_half_time() - m.Now());
    EXPECT_EQ(c.dma().counters().halves, 1u);
    EXPECT_FALSE(c.card().line().asserted());
    EXPECT_EQ(c.Status(), 0u);  // in the second half, nothing reported yet
    m.RunFor(300 * kMicro - 1);
    EXPECT_FALSE(c.card().line().asserted());
    m.RunFor(1);
    EXPECT_TRUE(c.card().line().asserted());
    EXPECT_EQ(c.Status(), kBlock);
    EXPECT_EQ(c.dma().counters().delayed_reports, 1u);

    // Longer than a half: reports queue behind each other and each still comes its delay late.
    ASSERT_TRUE(c.card().SetKnob("dma.report_delay_us", 6000));
    std::vector<Nanos> half_ends;
    for (int i = 0; i < 3; ++i) {
        half_ends.push_back(c.dma().next_half_time());
        m.RunFor(half_ends.back() - m.Now());
    }
    EXPECT_EQ(c.dma().delayed_reports_pending(), 3u);
    for (Nanos end : half_ends) {
        const uint64_t raised = c.card().line().raised(kBlock);
        m.RunFor(end + 6 * kMilli - 1 - m.Now());
        EXPECT_EQ(c.card().line().raised(kBlock), raised);
        m.RunFor(1);
        EXPECT_EQ(c.card().line().raised(kBlock), raised + 1);
        c.Status();
    }

    // Off: once the reports still under way are out, the next half is reported as it ends.
    ASSERT_TRUE(c.card().SetKnob("dma.report_delay_us", 0));
    m.RunFor(7 * kMilli);
    ASSERT_EQ(c.dma().delayed_reports_pending(), 0u);
    c.Status();
    const uint64_t delayed = c.dma().counters().delayed_reports;
    m.RunFor(c.dma().next_half_time() - m.Now());
    EXPECT_TRUE(c.card().line().asserted());
    EXPECT_EQ(c.Status() & kBlock, kBlock);
    EXPECT_EQ(c.dma().counters().delayed_reports, delayed);

    // A stop drops what was still to come.
    ASSERT_TRUE(c.card().SetKnob("dma.report_delay_us", 6000));
    m.RunFor(c.dma().next_half_time() - m.Now());
    EXPECT_EQ(c.dma().delayed_reports_pending(), 1u);
    const uint64_t reports = c.dma().counters().block_reports;
    c.Control(0);
    EXPECT_EQ(c.dma().delayed_reports_pending(), 0u);
    m.RunFor(10 * kMilli);
    EXPECT_EQ(c.dma().counters().block_reports, reports);
    EXPECT_FALSE(c.card().line().asserted());
}

TEST(CardDmaEngine, CostGrowsWithHalvesNotWithSamples) {
    struct Case {
        uint32_t blocks;
        uint64_t halves_per_second;  // 48000 / (blocks x 8)
    };
    for (Case k : {Case{16, 375}, Case{2, 3000}, Case{250, 24}}) {
        Machine m;
        DmaCard c(m);
        c.Program(k.blocks, 0xFFFFFFFF, 0xFFFFFFFF);
        c.Start();
        uint64_t before = m.scheduler().events_run();
        const uint64_t handshake_events = c.dma().counters().events;  // the ready bit and the start
        m.RunFor(kSecond);
        uint64_t events = m.scheduler().events_run() - before;
        EXPECT_EQ(c.dma().counters().halves, k.halves_per_second) << k.blocks;
        EXPECT_EQ(c.dma().counters().events - handshake_events, k.halves_per_second) << k.blocks;
        // Every sample of 64 channels moved, yet the clock saw one event a half (and the wake-up
        // of the test's own sleep).
        EXPECT_EQ(c.dma().counters().samples_moved, k.halves_per_second * k.blocks * 8 * 64) << k.blocks;
        EXPECT_LE(events, k.halves_per_second + 2) << k.blocks;
    }
}

TEST(CardDmaEngine, ClockChangesTakeEffectAndNoClockStopsTheRing) {
    Machine m;
    DmaCard c(m);
    c.Program(16, 0, 0);
    c.Start();
    m.RunFor(kSecond);
    EXPECT_EQ(c.dma().counters().halves, 375u);
    ASSERT_TRUE(c.card().SetKnob("dma.rate", 96000));
    m.RunFor(kSecond);
    EXPECT_EQ(c.dma().counters().halves, 375u + 750u);
    c.dma().set_sample_rate(0);
    m.RunFor(kSecond);
    EXPECT_EQ(c.dma().counters().halves, 1125u);
    c.dma().set_sample_rate(48000);
    m.RunFor(kSecond);
    EXPECT_EQ(c.dma().counters().halves, 1500u);
}

}  // namespace
}  // namespace sim
