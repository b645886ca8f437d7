// Cards that share one clock over the sync bus run their rings in step: their halves fall on the
// bus's ticks, at one instant for cards that began together, a constant whole number of samples
// apart for cards that did not, and with no drift against the clock over a long run.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/backplane.h"
#include "sim/card/clock_unit.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace sim {
namespace {

constexpr const char* kHardwareId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
constexpr uint32_t kBlocks = 16;  // halves of 128 samples
constexpr uint64_t kHalfSamples = kBlocks * 16 / 2;

DmaEngine& Dma(CardModel& card) {
    return *card.Find<DmaEngine>();
}

ClockUnit& Clock(CardModel& card) {
    return *card.Find<ClockUnit>();
}

// The tick of a clock of `rate` Hz with a tick at `phase` that falls at `t`; -1 when none does.
int64_t TickAt(Nanos t, Nanos phase, uint32_t rate) {
    const uint64_t elapsed = static_cast<uint64_t>(t - phase);
    const uint64_t tick = elapsed / kSecond * rate + (elapsed % kSecond * rate + kSecond - 1) / kSecond;
    const uint64_t at = tick / rate * kSecond + tick % rate * kSecond / rate;
    return at == elapsed ? static_cast<int64_t>(tick) : -1;
}

// Three cards on the machine's bus: card 0 the sync-bus master on its oscillator, cards 1 and 2
// following the bus, each ring programmed and ready for its start.
class ThreeCards {
  public:
    explicit ThreeCards(Machine& m, uint32_t rate) : m_(m) {
        for (int i = 0; i < 3; ++i) {
            const int index = m.pnp().Plug(kHardwareId);
            EXPECT_GE(index, 0);
            cards_.push_back(m.pnp().Card(index));
            cards_.back()->Write32(card::wr::kDmaBlocks, kBlocks);
        }
        master().Write32(card::wr::kOscillator, static_cast<uint32_t>(std::llround(rate * 3.3554432)));
        master().Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster);
        for (int i = 1; i < 3; ++i) card(i).Write32(card::wr::kClockSelect, ClockUnit::kSelectSyncBus);
        m.RunFor(Dma(master()).ready_delay());
    }

    CardModel& master() { return *cards_[0]; }
    CardModel& card(int i) { return *cards_[static_cast<size_t>(i)]; }

    // The driver's start handshake on card i: the enable, the time the start takes, the run.
    void Enable(int i) { card(i).Write32(card::wr::kDmaControl, 0x2); }
    void Run(int i) {
        card(i).Write32(card::wr::kDmaControl, 0x3);
        card(i).Read32(card::rd::kStatus);  // acknowledges the start report
    }
    void StartAllAtOnce() {
        for (int i = 0; i < 3; ++i) Enable(i);
        m_.RunFor(Dma(master()).start_delay());
        for (int i = 0; i < 3; ++i) Run(i);
    }

    // Runs to the next half of card 0 and past it.
    void RunOneHalf() { m_.RunFor(Dma(master()).next_half_time() - m_.Now()); }

  private:
    Machine& m_;
    std::vector<CardModel*> cards_;
};

// Started together, the three cards complete every half at the same instant with the same half
// index, and every half of them lies on the tick the clock puts it on: 10 s at each rate, through
// thousands of laps of the ring, without a nanosecond of drift.
TEST(CardSyncStep, CardsStartedTogetherCompleteEveryHalfAtTheSameInstant) {
    for (uint32_t rate : {32000u, 44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        Machine m;
        ThreeCards c(m, rate);
        const uint32_t actual = Clock(c.master()).rate();
        ASSERT_NEAR(actual, rate, 1);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(Dma(c.card(i)).sample_rate(), actual) << i;
            ASSERT_TRUE(Dma(c.card(i)).clock_phase().has_value()) << i;
        }
        c.StartAllAtOnce();
        const Nanos phase = *Dma(c.master()).clock_phase();
        const int64_t first = TickAt(Dma(c.master()).next_half_time(), phase, actual);
        ASSERT_GE(first, 0);

        const uint64_t halves = uint64_t{10} * actual / kHalfSamples;
        for (uint64_t k = 0; k < halves; ++k) {
            const Nanos t = Dma(c.master()).next_half_time();
            // The k-th half ends on its own tick counted from the phase: no drift.
            ASSERT_EQ(TickAt(t, phase, actual), first + static_cast<int64_t>(k * kHalfSamples)) << k;
            for (int i = 1; i < 3; ++i) {
                ASSERT_EQ(Dma(c.card(i)).next_half_time(), t) << "card " << i << ", half " << k;
                ASSERT_EQ(Dma(c.card(i)).half(), Dma(c.master()).half()) << "card " << i << ", half " << k;
            }
            c.RunOneHalf();
            ASSERT_EQ(m.Now(), t);
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Dma(c.card(i)).counters().halves, halves) << i;
    }
}

// Started one after another, as a driver starts them, the followers' halves still fall on the
// master's ticks: a whole number of samples after the master's, the same number for the whole
// run, and through a change of the master's rate, after which the three run in step again.
TEST(CardSyncStep, CardsStartedApartStayAWholeNumberOfSamplesApart) {
    Machine m;
    ThreeCards c(m, 48000);
    const Nanos start = Dma(c.master()).start_delay();
    c.Enable(0);
    m.RunFor(start);
    c.Run(0);
    m.RunFor(7 * kMicro);  // a fraction of a sample later
    c.Enable(1);
    m.RunFor(start);
    c.Run(1);
    m.RunFor(2300 * kMicro);  // most of a half later
    c.Enable(2);
    m.RunFor(start);
    c.Run(2);

    auto ticks_behind = [&](int i) {
        const uint32_t rate = Dma(c.master()).sample_rate();
        const Nanos phase = *Dma(c.master()).clock_phase();
        const int64_t mine = TickAt(Dma(c.card(i)).next_half_time(), phase, rate);
        const int64_t masters = TickAt(Dma(c.master()).next_half_time(), phase, rate);
        EXPECT_GE(mine, 0) << "card " << i << " off the bus's ticks";
        const auto half = static_cast<int64_t>(kHalfSamples);
        return ((mine - masters) % half + half) % half;
    };
    c.RunOneHalf();  // measured from just after a half of the master, as every time below
    const int64_t behind1 = ticks_behind(1);
    const int64_t behind2 = ticks_behind(2);
    EXPECT_GT(behind1, 0);
    EXPECT_NE(behind1, behind2);
    for (int k = 0; k < 3750; ++k) {  // 10 s
        c.RunOneHalf();
        ASSERT_EQ(ticks_behind(1), behind1) << k;
        ASSERT_EQ(ticks_behind(2), behind2) << k;
    }

    // The master moves to 96 kHz: the followers take the new clock at the same instant, and each
    // starts its half under way over on it, as the master does.
    c.master().Write32(card::wr::kOscillator, static_cast<uint32_t>(std::llround(96000 * 3.3554432)));
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(Dma(c.card(i)).sample_rate(), Dma(c.master()).sample_rate());
        EXPECT_EQ(Dma(c.card(i)).clock_phase(), Dma(c.master()).clock_phase());
        EXPECT_EQ(Dma(c.card(i)).next_half_time(), Dma(c.master()).next_half_time()) << i;
    }
    for (int k = 0; k < 7500; ++k) {
        c.RunOneHalf();
        ASSERT_EQ(Dma(c.card(1)).next_half_time(), Dma(c.master()).next_half_time()) << k;
        ASSERT_EQ(Dma(c.card(2)).next_half_time(), Dma(c.master()).next_half_time()) << k;
    }
}

// Only a clock shared over the bus carries a phase: a card on its own oscillator counts from its
// ring's start, and takes the bus's phase when it becomes master or follows the bus.
TEST(CardSyncStep, OnlyACardOnTheBusIsPhaseLocked) {
    Machine m;
    const int index = m.pnp().Plug(kHardwareId);
    ASSERT_GE(index, 0);
    CardModel& card = *m.pnp().Card(index);
    EXPECT_FALSE(Clock(card).phase_locked());
    EXPECT_FALSE(Dma(card).clock_phase().has_value());
    m.RunFor(3 * kMilli);
    card.Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster);
    EXPECT_TRUE(Clock(card).phase_locked());
    ASSERT_TRUE(Dma(card).clock_phase().has_value());
    EXPECT_EQ(*Dma(card).clock_phase(), Clock(card).backplane()->sync_phase());
    card.Write32(card::wr::kSyncBus, 0);
    EXPECT_FALSE(Dma(card).clock_phase().has_value());
    EXPECT_EQ(Clock(card).backplane()->sync_clock(), 0u);
}

}  // namespace
}  // namespace sim
