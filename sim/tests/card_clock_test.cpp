// The card model's clocks: the sample clock each select gives the DMA engine, the meters read
// back through the driver's own decoding, the sync bus and TDM bus between cards, the speed and
// range bookkeeping, and the converters' serial port fed exactly as the driver feeds it.
#include "sim/card/clock_unit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/backplane.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace sim {
namespace {

constexpr const char* kHardwareId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

// ---- The driver's side of these registers, as the driver computes it ----

uint32_t DriverOscillatorWord(uint32_t rate) {
    return static_cast<uint32_t>(std::llround(rate * 3.3554432));
}

uint32_t DriverGatedHz(uint32_t reading) {
    const uint32_t count = reading & 0xFFFF;
    return (count * 4000 / 256 + 25) / 50 * 50;
}

uint32_t DriverPeriodHz(uint32_t reading) {
    const uint32_t p = reading & 0xFFFF;
    if (p == 0 || p == 0xFFFF) return 0;
    return static_cast<uint32_t>(std::lround(1600000.0 / (p + 1))) * 100;
}

// The step the driver rounds a measured rate to before it takes it.
uint32_t DriverRounded(uint32_t hz) {
    uint32_t step = hz > 130000 ? 400 : hz > 100000 ? 200 : hz > 30000 ? 100 : hz > 20000 ? 50 : 25;
    return static_cast<uint32_t>(std::lround(static_cast<double>(hz) / step)) * step;
}

// The converter speed word: shifted out most significant bit first, each write twice, the
// register written 0 before and after.
void DriverSendsConverterWord(CardModel& card, uint32_t word, int bits = 16, uint32_t selects = 0x3C) {
    auto write = [&](uint32_t v) {
        card.Write32(card::wr::kConverterSerial, v);
        card.Write32(card::wr::kConverterSerial, v);
    };
    card.Write32(card::wr::kConverterSerial, 0);
    for (int i = bits - 1; i >= 0; --i) {
        const uint32_t data = word >> i & 1;
        write(selects | data);
        write(selects | data | 0x2);
    }
    card.Write32(card::wr::kConverterSerial, 0);
}

// ---- Cards on the machine's bus, each with its DMA ring running (no channels enabled, so
// only the halves count) ----

CardModel& PlugCard(Machine& m) {
    int index = m.pnp().Plug(kHardwareId);
    EXPECT_GE(index, 0);
    CardModel& card = *m.pnp().Card(index);
    const DmaEngine& dma = *card.Find<DmaEngine>();
    card.Write32(card::wr::kDmaBlocks, 16);  // halves of 128 samples
    // The start handshake as a driver makes it: the ready bit, the enable, the start, the run.
    m.RunFor(dma.ready_delay());
    card.Write32(card::wr::kDmaControl, 0x2);
    m.RunFor(dma.start_delay());
    card.Write32(card::wr::kDmaControl, 0x3);
    card.Read32(card::rd::kStatus);  // acknowledges the start report
    return card;
}

ClockUnit& Clock(CardModel& card) {
    return *card.Find<ClockUnit>();
}

uint64_t Halves(CardModel& card) {
    return card.Find<DmaEngine>()->counters().halves;
}

// Halves a card completes in one second of simulated time.
uint64_t HalvesInASecond(Machine& m, CardModel& card) {
    uint64_t before = Halves(card);
    m.RunFor(kSecond);
    return Halves(card) - before;
}

void ExpectRunsAt(Machine& m, CardModel& card, uint32_t rate, const std::string& what) {
    EXPECT_EQ(Clock(card).rate(), rate) << what;
    EXPECT_EQ(card.Find<DmaEngine>()->sample_rate(), rate) << what;
    const auto halves = static_cast<int64_t>(HalvesInASecond(m, card));
    EXPECT_LE(std::llabs(halves - static_cast<int64_t>(rate / 128)), 1) << what << ": " << halves << " halves";
}

void SetOscillator(CardModel& card, uint32_t rate) {
    card.Write32(card::wr::kOscillator, DriverOscillatorWord(rate));
}

TEST(CardClock, TheOscillatorIsTheExactInverseOfTheDriversWord) {
    Machine m;
    CardModel& card = PlugCard(m);
    // Power-on: the internal oscillator at 48 kHz, before any driver touched the clock.
    EXPECT_EQ(Clock(card).oscillator_word(), DriverOscillatorWord(48000));
    EXPECT_EQ(Clock(card).source(), ClockUnit::Source::Internal);
    ExpectRunsAt(m, card, 48000, "power-on");

    for (uint32_t rate = 1000; rate <= 424000; rate += 7) {
        SetOscillator(card, rate);
        ASSERT_EQ(Clock(card).rate(), rate);
    }
    SetOscillator(card, 96000);
    ExpectRunsAt(m, card, 96000, "oscillator at 96000");
    card.Write32(card::wr::kOscillator, 0);
    ExpectRunsAt(m, card, 0, "oscillator word 0");
    card.Write32(card::wr::kOscillator, 0xFFFFFFFF);  // far beyond what the card can follow
    ExpectRunsAt(m, card, 0, "oscillator word all ones");
}

TEST(CardClock, EachSelectRunsTheRingFromItsSource) {
    struct Case {
        uint32_t select;
        ClockInput input;
        uint64_t hz;
        uint32_t rate;
        ClockUnit::Source source;
    };
    using S = ClockUnit::Source;
    const Case cases[] = {
        {1, ClockInput::SuperClock, 256 * 44100, 48000, S::Internal},  // the input is not used
        {8, ClockInput::WordClock, 44100, 44100, S::WordClock},
        {9, ClockInput::WordClock, 48000, 96000, S::WordClock},
        {10, ClockInput::WordClock, 48000, 192000, S::WordClock},
        {12, ClockInput::SuperClock, 256 * 44100, 44100, S::SuperClock},
        {13, ClockInput::SuperClock, 128 * 96000, 96000, S::SuperClock},
        {14, ClockInput::SuperClock, 64 * 192000, 192000, S::SuperClock},
        {12, ClockInput::WordClock, 48000, 188, S::SuperClock},  // the wrong signal: a crawl
        // Absent signals and sources: no clock, no halves.
        {12, ClockInput::None, 256 * 48000, 0, S::SuperClock},
        {9, ClockInput::WordClock, 0, 0, S::WordClock},
        {3, ClockInput::WordClock, 48000, 0, S::SyncBus},  // no master on the bus
        {0, ClockInput::WordClock, 48000, 0, S::TdmBus},
        {0x13, ClockInput::WordClock, 48000, 0, S::BusClocking},
        // Values that select nothing.
        {2, ClockInput::WordClock, 48000, 0, S::None},
        {11, ClockInput::WordClock, 48000, 0, S::None},
        {15, ClockInput::SuperClock, 256 * 48000, 0, S::None},
        {0x11, ClockInput::WordClock, 48000, 0, S::None},  // bus clocking without bits 0..1
    };
    for (const Case& k : cases) {
        Machine m;
        CardModel& card = PlugCard(m);
        Clock(card).SetClockInput(k.input, k.hz);
        card.Write32(card::wr::kClockSelect, k.select);
        const std::string what = "select " + std::to_string(k.select) + ", " + Clock(card).Describe();
        EXPECT_EQ(Clock(card).source(), k.source) << what;
        const uint64_t interrupts = card.line().assertions();
        ExpectRunsAt(m, card, k.rate, what);
        if (k.rate == 0) {
            EXPECT_EQ(card.line().assertions(), interrupts) << what;
        }
    }
}

TEST(CardClock, TheRingFollowsTheInputAsItComesAndGoes) {
    Machine m;
    CardModel& card = PlugCard(m);
    card.Write32(card::wr::kClockSelect, 12);
    ExpectRunsAt(m, card, 0, "super clock selected, nothing plugged");
    ASSERT_TRUE(card.SetKnob("clock.superclock", 256 * 48000));
    ExpectRunsAt(m, card, 48000, "super clock plugged in");
    ASSERT_TRUE(card.SetKnob("clock.superclock", 256 * 96000));
    ExpectRunsAt(m, card, 96000, "super clock doubled");
    ASSERT_TRUE(card.SetKnob("clock.superclock", 0));
    EXPECT_EQ(Clock(card).clock_input(), ClockInput::None);
    ExpectRunsAt(m, card, 0, "cable pulled");
    ASSERT_TRUE(card.SetKnob("clock.wordclock", 44100));
    card.Write32(card::wr::kClockSelect, 8);
    ExpectRunsAt(m, card, 44100, "word clock");

    // A reset brings the power-on clock back, and keeps what is plugged in.
    ASSERT_TRUE(card.SetKnob("clock.mixer_status0", 1));
    card.Reset();
    EXPECT_EQ(Clock(card).clock_select(), ClockUnit::kPowerOnClockSelect);
    EXPECT_EQ(Clock(card).clock_input(), ClockInput::WordClock);
    EXPECT_EQ(Clock(card).clock_input_frequency(), 44100u);
    EXPECT_EQ(card.Read32(card::rd::kMixerStatus), 1u);
    EXPECT_EQ(Clock(card).rate(), 48000u);
    card.Write32(card::wr::kClockSelect, 8);
    EXPECT_EQ(Clock(card).rate(), 44100u);

    EXPECT_FALSE(card.SetKnob("clock.wordclock", -1));
    EXPECT_FALSE(card.SetKnob("clock.superclock", static_cast<int64_t>(ClockUnit::kMaxInputFrequency) + 1));
    EXPECT_FALSE(card.SetKnob("clock.mixer_status0", 2));
    EXPECT_FALSE(card.SetKnob("clock.rate", 48000));
    ASSERT_TRUE(card.SetKnob("clock.mixer_status0", 0));
    EXPECT_EQ(card.Read32(card::rd::kMixerStatus), 0u);
    EXPECT_EQ(Clock(card).clock_input_frequency(), 44100u);  // refused values changed nothing
}

// Every meter input, read through the driver's decoding, gives back the rate it measures: within
// the meter's resolution and the driver's rounding, and exactly, once the driver has rounded
// it, for the rates a card normally runs at.
TEST(CardClock, MetersDecodeBackThroughTheDriversFormulas) {
    struct Case {
        uint32_t rate;
        bool standard;
    };
    const Case cases[] = {{48000, true},  {44100, true},  {96000, true},  {192000, true}, {88200, true},
                          {176400, true}, {32000, true},  {47990, false}, {11025, false}, {7350, false},
                          {100003, false}, {250000, false}, {22050, false}};
    Machine m;
    CardModel& master = PlugCard(m);
    CardModel& other = PlugCard(m);
    master.Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster);

    auto gated = [&](CardModel& c, uint32_t select) {
        c.Write32(card::wr::kGatedMeterSelect, select);
        return c.Read32(card::rd::kGatedMeter);
    };
    auto period = [&](CardModel& c, uint32_t select) {
        c.Write32(card::wr::kPeriodMeterSelect, select);
        m.RunFor(2 * kMilli);
        uint32_t reading = c.Read32(card::rd::kPeriodMeter);
        EXPECT_NE(reading & ClockUnit::kPeriodMeasured, 0u);
        return reading;
    };

    for (const Case& k : cases) {
        const double r = k.rate;
        const double gated_tolerance = 4000.0 / 256 / 2 + 1 + 25;
        const double period_tolerance = r * r / (2 * 160e6) * 1.01 + 51;
        SetOscillator(master, k.rate);
        other.Find<ClockUnit>()->SetClockInput(ClockInput::SuperClock, 256ull * k.rate);
        master.Find<ClockUnit>()->SetClockInput(ClockInput::WordClock, k.rate);
        struct Reading {
            const char* what;
            uint32_t hz;
            double tolerance;
        };
        const Reading readings[] = {
            {"gated, sync bus (the master's own)", DriverGatedHz(gated(master, 1)), gated_tolerance},
            {"gated, sync bus (another card)", DriverGatedHz(gated(other, 1)), gated_tolerance},
            {"gated, super clock / 256", DriverGatedHz(gated(other, 2)), gated_tolerance},
            {"period, internal", DriverPeriodHz(period(master, 1)), period_tolerance},
            {"period, word clock", DriverPeriodHz(period(master, 6)), period_tolerance},
            {"period, TDM bus", DriverPeriodHz(period(other, 3)), period_tolerance},
        };
        for (const Reading& x : readings) {
            EXPECT_LE(std::fabs(x.hz - r), std::ceil(x.tolerance)) << k.rate << " " << x.what << ": " << x.hz;
            if (k.standard) {
                EXPECT_EQ(DriverRounded(x.hz), k.rate) << x.what << ": " << x.hz;
            }
        }
    }

    // A word clock on the super-clock meter reads as nonsense, as it does on the real card:
    // 48000 / 256 Hz, which the driver's 50 Hz steps make 200.
    other.Find<ClockUnit>()->SetClockInput(ClockInput::WordClock, 48000);
    EXPECT_EQ(DriverGatedHz(gated(other, 2)), 200u);
    // Inputs the meters do not show read 0.
    EXPECT_EQ(gated(other, 0), 0u);
    EXPECT_EQ(gated(other, 6), 0u);
    EXPECT_EQ(DriverPeriodHz(period(other, 2)), 0u);

    // The ends of the period counter: no signal and a slow one give the full count, a signal
    // faster than the reference gives 0; the driver takes both as no signal.
    struct End {
        uint64_t hz;
        uint32_t p;
    };
    for (End e : {End{0, 0xFFFF}, End{2000, 0xFFFF}, End{2441, 0xFFFF}, End{2442, 65519}, End{12288000, 12},
                  End{200000000, 0}}) {
        other.Find<ClockUnit>()->SetClockInput(ClockInput::SuperClock, e.hz);
        EXPECT_EQ(period(other, 6) & 0xFFFF, e.p) << e.hz;
    }
    // The gated count saturates.
    other.Find<ClockUnit>()->SetClockInput(ClockInput::SuperClock, 300000000);
    EXPECT_EQ(gated(other, 2), 0xFFFFu);
}

TEST(CardClock, ThePeriodMeterReportsEachCompletedMeasurementOnce) {
    Machine m;
    CardModel& card = PlugCard(m);
    auto read = [&] { return card.Read32(card::rd::kPeriodMeter); };
    card.Write32(card::wr::kPeriodMeterSelect, 1);
    EXPECT_EQ(read(), 3332u);  // 48 kHz, no measurement yet
    m.RunFor(kMilli - 1);
    EXPECT_EQ(read() & ClockUnit::kPeriodMeasured, 0u);
    m.RunFor(1);
    EXPECT_EQ(read(), ClockUnit::kPeriodMeasured | 3332u);
    EXPECT_EQ(read() & ClockUnit::kPeriodMeasured, 0u);  // read: seen
    m.RunFor(3 * kMilli + kMilli / 2);  // three more completed, one bit tells of them
    EXPECT_NE(read() & ClockUnit::kPeriodMeasured, 0u);
    EXPECT_EQ(read() & ClockUnit::kPeriodMeasured, 0u);
    // A new select starts over: a millisecond from the write, not from the last measurement.
    m.RunFor(kMilli / 4);
    card.Write32(card::wr::kPeriodMeterSelect, 1);
    m.RunFor(kMilli / 2);
    EXPECT_EQ(read() & ClockUnit::kPeriodMeasured, 0u);
    m.RunFor(kMilli / 2);
    EXPECT_NE(read() & ClockUnit::kPeriodMeasured, 0u);
    // Measurements complete without a signal, so that the reader is never left waiting.
    card.Write32(card::wr::kPeriodMeterSelect, 6);
    m.RunFor(kMilli);
    EXPECT_EQ(read(), ClockUnit::kPeriodMeasured | 0xFFFFu);
}

TEST(CardClock, TheSyncBusMasterClocksTheCardsThatFollowIt) {
    Machine m;
    CardModel& a = PlugCard(m);
    CardModel& b = PlugCard(m);
    CardModel& c = PlugCard(m);
    b.Write32(card::wr::kClockSelect, 3);                 // sync bus
    c.Write32(card::wr::kClockSelect, 0x13);              // bus clocking from the TDM bus
    ExpectRunsAt(m, b, 0, "no master yet");
    SetOscillator(a, 96000);
    a.Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster | 0x3);
    EXPECT_EQ(Clock(a).sync_start_stop(), 3u);
    EXPECT_EQ(Clock(b).Describe(), "sync bus, 96000 Hz");
    ExpectRunsAt(m, b, 96000, "following the master");
    ExpectRunsAt(m, c, 96000, "bus clocking");
    ExpectRunsAt(m, a, 96000, "the master itself");

    // The master's clock moves: so do its followers.
    SetOscillator(a, 44100);
    ExpectRunsAt(m, b, 44100, "master at 44100");
    a.Find<ClockUnit>()->SetClockInput(ClockInput::WordClock, 48000);
    a.Write32(card::wr::kClockSelect, 9);
    ExpectRunsAt(m, b, 96000, "master on its word clock x2");
    EXPECT_EQ(Clock(c).rate(), 96000u);

    // A follower on the TDM bus select, and one that is master itself, which never follows.
    b.Write32(card::wr::kClockSelect, 0);
    EXPECT_EQ(Clock(b).rate(), 96000u);
    b.Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster);
    EXPECT_EQ(Clock(b).rate(), 0u);
    EXPECT_EQ(Clock(a).backplane()->sync_driver()->card().mmio_base(), a.mmio_base());
    b.Write32(card::wr::kSyncBus, 0);
    a.Write32(card::wr::kClockSelect, 3);  // a master selecting the bus drives nothing
    ExpectRunsAt(m, a, 0, "master on the sync bus");
    ExpectRunsAt(m, b, 0, "following a master without a clock");
    a.Write32(card::wr::kClockSelect, 1);
    EXPECT_EQ(Clock(b).rate(), 44100u);

    // A reset master lets go of the bus; one pulled from the bus too.
    a.Reset();
    EXPECT_EQ(Clock(b).rate(), 0u);
    a.Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster);
    EXPECT_EQ(Clock(b).rate(), 48000u);
    ASSERT_TRUE(m.pnp().Unplug(0, RemovalKind::Surprise));
    ExpectRunsAt(m, b, 0, "master pulled");
    EXPECT_EQ(Clock(b).backplane()->ports(), 2u);
}

// Mixer status bit 0 says whether the card sees a clock on the TDM bus: exactly when its "TDM
// Bus" meter has a period to time. The knob forces it either way and -1 gives it back to the bus.
TEST(CardClock, MixerStatusBitZeroIsTheClockOnTheTdmBus) {
    Machine m;
    CardModel& a = PlugCard(m);
    CardModel& b = PlugCard(m);
    auto bit = [](CardModel& c) { return c.Read32(card::rd::kMixerStatus); };
    auto tdm_meter = [&](CardModel& c) {
        c.Write32(card::wr::kPeriodMeterSelect, ClockUnit::kPeriodTdmBus);
        m.RunFor(2 * kMilli);
        return DriverPeriodHz(c.Read32(card::rd::kPeriodMeter));
    };
    EXPECT_EQ(bit(a), 0u);
    EXPECT_EQ(bit(b), 0u);
    EXPECT_EQ(tdm_meter(b), 0u);

    // A master clocks the TDM bus: every card sees it, the master too.
    SetOscillator(a, 48000);
    a.Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster);
    EXPECT_EQ(tdm_meter(b), 48000u);
    EXPECT_EQ(bit(b), 1u);
    EXPECT_EQ(bit(a), 1u);
    // Driving channels is no clock: without a master the bus is silent.
    a.Write32(card::wr::kTdmDrive, 0x3);
    a.Write32(card::wr::kSyncBus, 0);
    EXPECT_EQ(tdm_meter(b), 0u);
    EXPECT_EQ(bit(b), 0u);

    // Forced, the bit stays put whatever the bus does, until it is let go.
    ASSERT_TRUE(b.SetKnob("clock.mixer_status0", 1));
    EXPECT_EQ(bit(b), 1u);
    a.Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster);
    ASSERT_TRUE(b.SetKnob("clock.mixer_status0", 0));
    EXPECT_EQ(bit(b), 0u);
    EXPECT_TRUE(Clock(b).mixer_status0_forced());
    ASSERT_TRUE(b.SetKnob("clock.mixer_status0", -1));
    EXPECT_FALSE(Clock(b).mixer_status0_forced());
    EXPECT_EQ(bit(b), 1u);
    EXPECT_FALSE(b.SetKnob("clock.mixer_status0", -2));
    EXPECT_EQ(bit(b), 1u);
}

TEST(CardClock, ContentionOnTheBusesIsRecordedAndTheLowestCardDrives) {
    Machine m;
    CardModel& c0 = PlugCard(m);
    CardModel& c1 = PlugCard(m);
    CardModel& c2 = PlugCard(m);
    Backplane& bus = *Clock(c0).backplane();
    SetOscillator(c0, 96000);
    SetOscillator(c1, 44100);
    c2.Write32(card::wr::kClockSelect, 3);

    c1.Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster);
    EXPECT_EQ(Clock(c2).rate(), 44100u);
    EXPECT_EQ(bus.sync_contentions(), 0u);
    c0.Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster);
    EXPECT_EQ(bus.sync_contentions(), 1u);
    EXPECT_EQ(bus.last_sync_contention(), "sync bus: 2 masters (card 0, card 1); card 0 drives the clock");
    ExpectRunsAt(m, c2, 96000, "card 0 wins");
    c0.Write32(card::wr::kSyncBus, ClockUnit::kSyncMaster);  // the same contention, not a new one
    EXPECT_EQ(bus.sync_contentions(), 1u);
    c0.Write32(card::wr::kSyncBus, 0);
    EXPECT_EQ(Clock(c2).rate(), 44100u);

    c0.Write32(card::wr::kTdmDrive, 0b101);
    EXPECT_EQ(bus.tdm_contentions(), 0u);
    c1.Write32(card::wr::kTdmDrive, 0b110);
    ASSERT_EQ(bus.tdm_contentions(), 1u);
    EXPECT_EQ(bus.tdm_contention_log()[0].channel, 2u);
    EXPECT_EQ(bus.tdm_contention_log()[0].newcomer, "card 1");
    EXPECT_EQ(bus.tdm_contention_log()[0].holder, "card 0");
    EXPECT_EQ(bus.contended_tdm_channels(), 0b100u);
    EXPECT_EQ(bus.TdmDrivers(2), (std::vector<std::string>{"card 0", "card 1"}));
    c1.Write32(card::wr::kTdmDrive, 0b110);
    c2.Write32(card::wr::kTdmDrive, 1u << 31 | 1);
    ASSERT_EQ(bus.tdm_contentions(), 2u);
    EXPECT_EQ(bus.tdm_contention_log()[1].channel, 0u);
    EXPECT_EQ(bus.tdm_contention_log()[1].newcomer, "card 2");
    EXPECT_EQ(bus.contended_tdm_channels(), 0b101u);
    c0.Reset();
    EXPECT_EQ(bus.contended_tdm_channels(), 0u);
    EXPECT_TRUE(bus.TdmDrivers(32).empty());
}

TEST(CardClock, RangeCodeAndSpeedModeOutsideTheRateAreCounted) {
    struct Case {
        uint32_t speed_mode;
        uint32_t code;
        uint32_t rate;
        bool mismatch;
    };
    const Case cases[] = {
        {0, 7, 48000, false},   // no speed mode: anything goes
        {1, 2, 48000, false},   {1, 2, 31001, false}, {1, 2, 31000, true}, {1, 2, 62001, true},
        {1, 1, 96000, false},   {1, 0, 192000, false}, {1, 4, 7000, false},  {1, 4, 6999, true},
        {2, 1, 48000, false},   {2, 0, 136000, false}, {2, 0, 136001, true}, {2, 4, 3500, false},
        {3, 0, 48000, false},   {3, 0, 68001, true},   {3, 4, 1800, false},  {3, 1, 31000, false},
        {1, 5, 48000, true},    // codes without a band
    };
    for (const Case& k : cases) {
        Machine m;
        CardModel& card = PlugCard(m);
        SetOscillator(card, k.rate);
        card.Write32(card::wr::kSpeedMode, k.speed_mode);
        card.Write32(card::wr::kRateRange, k.code);
        EXPECT_EQ(Clock(card).speed_mode(), k.speed_mode);
        EXPECT_EQ(Clock(card).rate_range(), k.code);
        EXPECT_EQ(Clock(card).range_mismatch(), k.mismatch) << k.speed_mode << "/" << k.code << "/" << k.rate;
        ExpectRunsAt(m, card, k.rate, "a mismatch does not stop the card");
    }

    // Counted once each time the card leaves its band, as the driver's rate change does for a
    // moment until it writes the new code.
    Machine m;
    CardModel& card = PlugCard(m);
    card.Write32(card::wr::kRateRange, 2);
    card.Write32(card::wr::kSpeedMode, 1);
    EXPECT_FALSE(Clock(card).range_mismatch());
    SetOscillator(card, 96000);
    SetOscillator(card, 88200);
    EXPECT_EQ(Clock(card).counters().range_mismatches, 1u);
    card.Write32(card::wr::kRateRange, 1);
    EXPECT_FALSE(Clock(card).range_mismatch());
    card.Write32(card::wr::kClockSelect, 3);  // no clock: nothing to be wrong
    card.Write32(card::wr::kRateRange, 4);
    EXPECT_FALSE(Clock(card).range_mismatch());
    card.Write32(card::wr::kClockSelect, 1);
    EXPECT_EQ(Clock(card).counters().range_mismatches, 2u);
}

TEST(CardClock, TheConvertersTakeTheWordsTheDriverShiftsOut) {
    Machine m;
    CardModel& card = PlugCard(m);
    ClockUnit& clock = Clock(card);
    EXPECT_FALSE(clock.converter_register_written(0, 0xA2));
    for (uint32_t v : {64u, 69u, 74u}) {
        DriverSendsConverterWord(card, (0xA0 | 2) * 256 + v);
        for (int c = 0; c < ClockUnit::kConverters; ++c) {
            EXPECT_TRUE(clock.converter_register_written(c, 0xA2)) << c;
            EXPECT_EQ(clock.converter_register(c, 0xA2), v) << c;
        }
    }
    EXPECT_EQ(clock.counters().converter_words, 3u);

    // Only the selected converter takes a word.
    DriverSendsConverterWord(card, 0x1234, 16, 0x10);
    EXPECT_EQ(clock.converter_register(2, 0x12), 0x34);
    EXPECT_FALSE(clock.converter_register_written(0, 0x12));
    EXPECT_FALSE(clock.converter_register_written(3, 0x12));

    // Words of another length are framing errors and change nothing; clock edges without a
    // select are not part of any word.
    DriverSendsConverterWord(card, 0xA240, 15);
    DriverSendsConverterWord(card, 0x1A240, 17);
    card.Write32(card::wr::kConverterSerial, 0x2);
    card.Write32(card::wr::kConverterSerial, 0x0);
    EXPECT_EQ(clock.counters().framing_errors, 2u);
    EXPECT_EQ(clock.counters().converter_words, 4u);
    EXPECT_EQ(clock.converter_register(0, 0xA2), 74);
    EXPECT_FALSE(clock.converter_register_written(0, 0x22));  // where the 15 bits would have gone
    EXPECT_FALSE(clock.converter_register_written(4, 0xA2));
    EXPECT_FALSE(clock.converter_register_written(-1, 0xA2));

    // A word cut short by a reset is lost, and the converters power up empty.
    card.Write32(card::wr::kConverterSerial, 0x3C | 0x1);
    card.Write32(card::wr::kConverterSerial, 0x3C | 0x3);
    card.Reset();
    card.Write32(card::wr::kConverterSerial, 0);
    EXPECT_EQ(clock.counters().framing_errors, 0u);
    EXPECT_FALSE(clock.converter_register_written(0, 0xA2));
}

}  // namespace
}  // namespace sim
