// Level metering: the meter model's factors, the scan of the card's peak registers into the
// attached slots, the bus sums, and the slot allocation. The card under the scan is a hand-built
// one whose peak registers are a small stand-in defined here, so a test sets each position's
// peak exactly and sees which positions the driver reads.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "driver/mixer/meters.h"
#include "driver/tests/created_card.h"
#include "sim/card/behaviour.h"
#include "sim/card/card_model.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

using test::ClockedCard;
using test::TestDriver;

// The card's peak meters as the driver sees them: an index register selects a position, the
// data register answers its peak in the low half and clears it; the analog flag word clears
// when read. The upper bits answer noise, which the driver must not take for levels.
class PeakRegisters : public sim::CardBehaviour {
  public:
    static constexpr uint32_t kDataNoise = 0xA5A50000;
    static constexpr uint32_t kAnalogNoise = 0xFFFFFF00;

    std::array<uint16_t, kPeakPositions> peaks{};
    uint32_t analog = 0;
    std::vector<uint32_t> reads;  // the position selected at each data read

    std::string_view name() const override { return "test-peaks"; }
    void Attach(sim::CardModel& card) override {
        card.ClaimWrite(sim::card::wr::kPeakIndex, this, [this](uint32_t v) { index_ = v; });
        card.ClaimRead(sim::card::rd::kPeakData, this, [this] {
            reads.push_back(index_);
            if (index_ >= kPeakPositions) return kDataNoise;
            uint32_t v = peaks[index_];
            peaks[index_] = 0;
            return v | kDataNoise;
        });
        card.ClaimRead(sim::card::rd::kAnalogPeaks, this, [this] {
            uint32_t v = analog;
            analog = 0;
            return v | kAnalogNoise;
        });
    }
    void Reset() override {
        peaks.fill(0);
        analog = 0;
        index_ = 0;
    }

  private:
    uint32_t index_ = 0;
};

// A meter read request takes a slot's peaks and leaves them at 0.
MeterSlot Take(MeterSlot& s) {
    MeterSlot got = s;
    for (int side = 0; side < 2; ++side) {
        s.raw_peak[side] = s.post_gain_peak[side] = s.post_fader_peak[side] = s.master_peak[side] = 0;
    }
    s.changed = 0;
    return got;
}

// The mixer handlers' copies of one strip, as they store them before recomputing.
struct Strip {
    double gain = 1.0;
    double fader = 1.0;
    double pan[2] = {1.0, 1.0};
    int32_t mute = 0;
    std::array<int32_t, kAuxBuses> pre{};
};

void SetStrip(CardCore* core, uint32_t c, const Strip& s) {
    ChannelMeterModel& ch = MetersOf(core).channels[c];
    ch.gain = s.gain;
    ch.fader = s.fader;
    ch.pan[0] = s.pan[0];
    ch.pan[1] = s.pan[1];
    ch.mute = s.mute;
    for (uint32_t b = 0; b < kAuxBuses; ++b) ch.pre[b] = s.pre[b];
    RecomputeMeterFactors(core, c);
}

// A core with the mixer's state beside it: the meter model's arithmetic needs no machine.
struct BareCore {
    BareCore() { SetCardPart(&core, kPartMixer, &mixer, nullptr); }
    CardCore core{};
    MixerCard mixer{};
};

class Metered : public ::testing::Test {
  protected:
    Metered() : peaks_(card_.card().model().Add<PeakRegisters>()) {
        // As ApplyMixerLevel leaves it once the DSP runs a program.
        for (ChannelMeterModel& ch : MetersOf(core()).channels) ch.metering_enabled = 1;
    }

    CardCore* core() { return card_.core(); }
    StreamPair* Record(uint32_t group, uint32_t i) { return &core()->groups[group].record[i]; }
    StreamPair* Play(uint32_t group, uint32_t i) { return &core()->groups[group].play[i]; }
    MeterSlot& SlotOf(StreamPair* pair, int slot) { return PairMeterOf(pair).meter.slots[slot]; }
    MeterSlot& BusSlot(uint32_t group, int slot) { return MetersOf(core()).bus[group].slots[slot]; }
    void Scan() { MeterScan(core()); }

    sim::Machine machine_;
    TestDriver driver_;
    ClockedCard card_{driver_.globals(), 0};
    PeakRegisters& peaks_;
};

// ---- The model ----

TEST(MeterModel, FactorsFollowGainFaderPanMuteAndPreSwitch) {
    struct Case {
        const char* what;
        Strip strip;
        int32_t master[2];
        int32_t send[2];  // aux 0 (pre when the case sets it), aux 1 (post)
    };
    Strip pre0;
    pre0.pre[0] = 1;
    auto with = [](Strip s, auto change) {
        change(s);
        return s;
    };
    const Case cases[] = {
        {"unity", Strip{}, {1000, 1000}, {1000, 1000}},
        {"gain and fader multiply", with(Strip{}, [](Strip& s) { s.gain = 0.5; s.fader = 1.5; }), {750, 750}, {750, 750}},
        {"pan weighs the master only", with(Strip{}, [](Strip& s) { s.pan[0] = 0.25; }), {250, 1000}, {1000, 1000}},
        // 62.5 thousandths: neither truncated nor rounded to even.
        {"halves round up", with(Strip{}, [](Strip& s) { s.gain = 0.0625; }), {63, 63}, {63, 63}},
        {"pre send ignores the fader", with(pre0, [](Strip& s) { s.gain = 0.5; s.fader = 0.25; }), {125, 125}, {500, 125}},
        {"mute silences master and post sends", with(pre0, [](Strip& s) { s.mute = 1; s.gain = 2.0; }), {0, 0}, {2000, 0}},
        // Unchecked mixer values: kept inside a level's range, never wrapped.
        {"huge values saturate", with(Strip{}, [](Strip& s) { s.gain = 65536.0; s.fader = 65536.0; }), {INT32_MAX, INT32_MAX}, {INT32_MAX, INT32_MAX}},
        {"negative gain is silence", with(pre0, [](Strip& s) { s.gain = -1.0; }), {0, 0}, {0, 0}},
        {"not a number is silence", with(Strip{}, [](Strip& s) { s.fader = std::nan(""); }), {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BareCore bare;
        CardCore& core = bare.core;
        InitMeters(&core);
        SetStrip(&core, 5, c.strip);
        const ChannelMeterModel& ch = MetersOf(&core).channels[5];
        EXPECT_EQ(ch.master_factor[0], c.master[0]);
        EXPECT_EQ(ch.master_factor[1], c.master[1]);
        EXPECT_EQ(ch.send_factor[0], c.send[0]);
        EXPECT_EQ(ch.send_factor[1], c.send[1]);
        EXPECT_EQ(MetersOf(&core).recompute_nesting, 0);
        // Its neighbours keep their unity factors.
        EXPECT_EQ(MetersOf(&core).channels[4].master_factor[1], 1000);
        EXPECT_EQ(MetersOf(&core).channels[6].send_factor[0], 1000);
    }
}

TEST(MeterModel, RequestsOutsideTheModelChangeNothing) {
    BareCore bare;
    CardCore& core = bare.core;
    InitTransport(&core);
    InitMeters(&core);
    for (uint32_t p = 0; p < kPeakPositions; ++p) MetersOf(&core).peaks[p] = static_cast<uint16_t>(p * 7);
    ASSERT_EQ(AttachStreamMeter(&core.groups[0].play[1], kMeterKernelHolder), 0);
    std::vector<unsigned char> before(sizeof core);
    std::memcpy(before.data(), &core, sizeof core);
    std::vector<unsigned char> meters_before(sizeof bare.mixer);
    std::memcpy(meters_before.data(), &bare.mixer, sizeof bare.mixer);

    RecomputeMeterFactors(&core, kMeterChannels);
    RecomputeMeterFactors(&core, UINT32_MAX);
    RecomputeMeterFactors(nullptr, 0);
    for (int slot : {-1, 1, 16, 1000}) DetachStreamMeter(&core.groups[0].play[1], slot);
    DetachStreamMeter(nullptr, 0);
    for (int slot : {-1, 0, 16}) DetachBusMeter(&core, 0, slot);
    DetachBusMeter(&core, kBusMeterGroups, 0);
    DetachBusMeter(nullptr, 0, 0);
    MarkPairChanged(nullptr);
    MeterScan(nullptr);
    EXPECT_EQ(AttachBusMeter(&core, kBusMeterGroups, kMeterKernelHolder), -1);
    EXPECT_EQ(AttachBusMeter(nullptr, 0, kMeterKernelHolder), -1);
    EXPECT_EQ(AttachStreamMeter(nullptr, kMeterKernelHolder), -1);

    EXPECT_EQ(std::memcmp(before.data(), &core, sizeof core), 0);
    EXPECT_EQ(std::memcmp(meters_before.data(), &bare.mixer, sizeof bare.mixer), 0);
}

// ---- Slots ----

TEST(MeterSlots, SixteenSlotsPerOwnerReusedClean) {
    BareCore bare;
    CardCore& core = bare.core;
    InitTransport(&core);
    InitMeters(&core);
    struct Owner {
        const char* what;
        std::function<int()> attach;
        std::function<void(int)> detach;
        MeterSlots* slots;
    };
    StreamPair* pair = &core.groups[1].record[3];
    const Owner owners[] = {
        {"pair", [&] { return AttachStreamMeter(pair, kMeterKernelHolder); },
         [&](int s) { DetachStreamMeter(pair, s); }, &PairMeterOf(pair).meter},
        {"bus group 3", [&] { return AttachBusMeter(&core, 3, kMeterKernelHolder); },
         [&](int s) { DetachBusMeter(&core, 3, s); }, &MetersOf(&core).bus[3]},
    };
    for (const Owner& o : owners) {
        SCOPED_TRACE(o.what);
        for (int i = 0; i < static_cast<int>(kMeterSlotsPerOwner); ++i) EXPECT_EQ(o.attach(), i);
        EXPECT_EQ(o.attach(), -1);
        EXPECT_EQ(o.slots->attached, 16);

        // What the last client left behind must not reach the next one.
        MeterSlot& s = o.slots->slots[3];
        s = MeterSlot{1, 1, kMeterOtherClock, 1, {1, 1}, {9, 9}, {9, 9}, {9, 9}, {9, 9}};
        o.detach(3);
        EXPECT_EQ(o.slots->attached, 15);
        EXPECT_EQ(s.in_use, 0);
        o.detach(3);  // not attached any more
        EXPECT_EQ(o.slots->attached, 15);
        EXPECT_EQ(o.attach(), 3);
        EXPECT_EQ(o.slots->attached, 16);
        const MeterSlot fresh{1, 0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
        EXPECT_EQ(std::memcmp(&s, &fresh, sizeof s), 0);
    }
    // The other owners were not touched.
    EXPECT_EQ(PairMeterOf(&core.groups[1].record[2]).meter.attached, 0);
    EXPECT_EQ(MetersOf(&core).bus[2].attached, 0);
}

// One program cannot fill a pair or a sum: past its share it is refused while the slots last
// for others, each slot is held by the process that took it, and a slot given back leaves room
// for the same program again.
TEST(MeterSlots, AProcessHoldsNoMoreThanItsShareOfAPairOrGroup) {
    BareCore bare;
    CardCore& core = bare.core;
    InitTransport(&core);
    InitMeters(&core);
    constexpr uint32_t kGreedy = 7;
    constexpr uint32_t kManager = 9;
    StreamPair* pair = &core.groups[0].play[2];
    struct Owner {
        const char* what;
        std::function<int(uint32_t)> attach;
        std::function<void(int)> detach;
        MeterSlots* slots;
    };
    const Owner owners[] = {
        {"pair", [&](uint32_t p) { return AttachStreamMeter(pair, p); }, [&](int s) { DetachStreamMeter(pair, s); },
         &PairMeterOf(pair).meter},
        {"bus group 1", [&](uint32_t p) { return AttachBusMeter(&core, 1, p); },
         [&](int s) { DetachBusMeter(&core, 1, s); }, &MetersOf(&core).bus[1]},
    };
    for (const Owner& o : owners) {
        SCOPED_TRACE(o.what);
        for (int i = 0; i < static_cast<int>(kMeterSlotsPerProcess); ++i) ASSERT_EQ(o.attach(kGreedy), i);
        EXPECT_EQ(o.attach(kGreedy), -1);
        EXPECT_EQ(o.slots->attached, static_cast<int32_t>(kMeterSlotsPerProcess));
        const int managers = o.attach(kManager);
        EXPECT_EQ(managers, static_cast<int>(kMeterSlotsPerProcess));
        // Kernel-mode callers come from no program and are not held to a share.
        for (int i = 0; i < 6; ++i) EXPECT_GE(o.attach(kMeterKernelHolder), 0);

        for (int s = 0; s < static_cast<int>(kMeterSlotsPerOwner); ++s) {
            SCOPED_TRACE(s);
            const uint32_t holder = s < static_cast<int>(kMeterSlotsPerProcess) ? kGreedy
                                    : s == managers                             ? kManager
                                                                                : kMeterKernelHolder;
            const bool attached = s < managers + 7;
            EXPECT_EQ(MeterSlotHeldBy(*o.slots, s, holder), attached);
            EXPECT_FALSE(MeterSlotHeldBy(*o.slots, s, holder == kGreedy ? kManager : kGreedy));
        }
        for (int s : {-1, static_cast<int>(kMeterSlotsPerOwner), 1000}) {
            EXPECT_FALSE(MeterSlotHeldBy(*o.slots, s, kMeterKernelHolder));
        }

        // A slot given back is nobody's, and the program that gave it back may take one again.
        o.detach(1);
        EXPECT_FALSE(MeterSlotHeldBy(*o.slots, 1, kGreedy));
        EXPECT_FALSE(MeterSlotHeldBy(*o.slots, 1, kMeterKernelHolder));
        EXPECT_EQ(o.attach(kGreedy), 1);
        EXPECT_EQ(o.attach(kGreedy), -1);
        EXPECT_TRUE(MeterSlotHeldBy(*o.slots, 1, kGreedy));
    }
    // The share counts per pair: the same program still finds room at the pair beside.
    EXPECT_EQ(AttachStreamMeter(&core.groups[0].play[3], kGreedy), 0);
}

TEST(MeterSlots, MarkingAPairChangedFlagsOnlyItsAttachedSlots) {
    BareCore bare;
    CardCore& core = bare.core;
    InitTransport(&core);
    InitMeters(&core);
    StreamPair* pair = &core.groups[0].record[0];
    ASSERT_EQ(AttachStreamMeter(pair, kMeterKernelHolder), 0);
    ASSERT_EQ(AttachStreamMeter(pair, kMeterKernelHolder), 1);
    ASSERT_EQ(AttachStreamMeter(&core.groups[0].record[1], kMeterKernelHolder), 0);
    DetachStreamMeter(pair, 0);

    MarkPairChanged(pair);
    EXPECT_EQ(PairMeterOf(pair).meter.slots[0].changed, 0);
    EXPECT_EQ(PairMeterOf(pair).meter.slots[1].changed, 1);
    EXPECT_EQ(PairMeterOf(pair).meter.slots[2].changed, 0);
    EXPECT_EQ(PairMeterOf(&core.groups[0].record[1]).meter.slots[0].changed, 0);
}

// ---- The scan ----

// Every pair shows its own peak positions: the analog inputs, the first group's play channels,
// the TDM inputs, then the second group's play channels straight from the table. Every one of
// the 64 positions is read once per scan, and only the low half of a reading is a level.
TEST_F(Metered, EveryPairReadsItsOwnPeakPositions) {
    std::vector<StreamPair*> pairs;
    for (uint32_t g = 0; g < kWaveGroups; ++g) {
        for (uint32_t i = 0; i < kPairsPerDirection; ++i) {
            pairs.push_back(Record(g, i));
            pairs.push_back(Play(g, i));
            Play(g, i)->flags = kPairRunning;
        }
    }
    for (StreamPair* p : pairs) ASSERT_EQ(AttachStreamMeter(p, kMeterKernelHolder), 0);
    for (uint32_t p = 0; p < kPeakPositions; ++p) peaks_.peaks[p] = static_cast<uint16_t>(1000 + p);
    peaks_.analog = 0x85;  // inputs 0, 2 and 7

    Scan();
    std::vector<uint32_t> order(kPeakPositions);
    for (uint32_t p = 0; p < kPeakPositions; ++p) order[p] = p;
    EXPECT_EQ(peaks_.reads, order);
    EXPECT_EQ(MetersOf(core()).scans, 1u);

    struct Expect {
        StreamPair* pair;
        int32_t first_position;
        bool strip;  // has a mixer strip: derived meters at unity
    };
    std::vector<Expect> expected;
    for (uint32_t i = 0; i < kPairsPerDirection; ++i) {
        const auto k = static_cast<int32_t>(2 * i);
        expected.push_back({Record(0, i), k, true});
        expected.push_back({Play(0, i), 8 + k, true});
        expected.push_back({Record(1, i), 16 + k, true});
        expected.push_back({Play(1, i), 24 + k, false});
    }
    for (const Expect& e : expected) {
        SCOPED_TRACE(testing::Message() << "pair " << e.pair->group << "/" << e.pair->index << " dir "
                                        << e.pair->direction);
        const MeterSlot& s = SlotOf(e.pair, 0);
        EXPECT_EQ(s.running, kMeterRunning);
        for (int side = 0; side < 2; ++side) {
            const int32_t position = e.first_position + side;
            EXPECT_EQ(s.raw_peak[side], 1000 + position);
            EXPECT_EQ(s.post_gain_peak[side], e.strip ? 1000 + position : 0);
            EXPECT_EQ(s.post_fader_peak[side], e.strip ? 1000 + position : 0);
            EXPECT_EQ(s.master_peak[side], e.strip ? 1000 + position : 0);
            const bool analog_flag = position < 8 && ((0x85 >> position) & 1) != 0;
            EXPECT_EQ(s.analog_peak[side], analog_flag ? 1 : 0);
        }
    }

    // Slots hold the maxima until a read takes them; the analog flag shows the latest scan.
    peaks_.peaks[0] = 500;
    peaks_.peaks[1] = 5000;
    Scan();
    MeterSlot got = Take(SlotOf(Record(0, 0), 0));
    EXPECT_EQ(got.raw_peak[0], 1000);
    EXPECT_EQ(got.raw_peak[1], 5000);
    EXPECT_EQ(got.analog_peak[0], 0);
    Scan();
    got = Take(SlotOf(Record(0, 0), 0));
    EXPECT_EQ(got.raw_peak[0], 0);
    EXPECT_EQ(got.raw_peak[1], 0);
    EXPECT_EQ(peaks_.reads.size(), 3 * kPeakPositions);
}

TEST_F(Metered, RunningStateOfRecordPairsFollowsTheCardsClockAndOfPlayPairsTheirFlags) {
    ASSERT_EQ(core()->clock.selected, kSourceInternal);
    struct Case {
        const char* what;
        StreamPair* pair;
        uint32_t requested_source;
        uint32_t flags;
        int32_t state;
    };
    const Case cases[] = {
        {"record, any source", Record(0, 1), kNoSource, 0, kMeterRunning},
        {"record, the selected source", Record(0, 1), kSourceInternal, 0, kMeterRunning},
        {"record, another source", Record(0, 1), kSourceWordClock, 0, kMeterOtherClock},
        {"TDM record, another source", Record(1, 2), kSourceTdmBus, 0, kMeterOtherClock},
        {"play, running", Play(0, 3), kNoSource, kPairRunning | kPairReady, kMeterRunning},
        {"play, halted by its client", Play(0, 3), kNoSource, kPairRunning | kPairHalted, kMeterStopped},
        {"play, stopped", Play(0, 3), kNoSource, kPairReady, kMeterStopped},
        {"unmixed play, running", Play(1, 0), kNoSource, kPairRunning, kMeterRunning},
        {"unmixed play, stopped", Play(1, 0), kNoSource, 0, kMeterStopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamPair* pair = c.pair;
        ASSERT_EQ(AttachStreamMeter(pair, kMeterKernelHolder), 0);
        pair->requested_source = c.requested_source;
        pair->flags = c.flags;
        const int32_t position = PairMeterOf(pair).meter_channel[0] != kNoMeterChannel
                                     ? MetersOf(core()).channels[PairMeterOf(pair).meter_channel[0]].peak_index
                                     : PairMeterOf(pair).peak_index;
        peaks_.peaks[position] = 3000;
        peaks_.peaks[position + 1] = 4000;
        Scan();
        const MeterSlot& s = SlotOf(pair, 0);
        EXPECT_EQ(s.running, c.state);
        const bool live = c.state == kMeterRunning;
        EXPECT_EQ(s.raw_peak[0], live ? 3000 : 0);
        EXPECT_EQ(s.raw_peak[1], live ? 4000 : 0);
        DetachStreamMeter(pair, 0);
    }
}

// A record pair that falls off the card's clock drops the peaks it held; its derived meters
// see no more level from then on.
TEST_F(Metered, RecordPairOffTheCardsClockShowsNoPeaks) {
    StreamPair* pair = Record(0, 0);
    ASSERT_EQ(AttachStreamMeter(pair, kMeterKernelHolder), 0);
    peaks_.peaks[0] = 7000;
    peaks_.analog = 0x1;
    Scan();
    ASSERT_EQ(SlotOf(pair, 0).raw_peak[0], 7000);
    ASSERT_EQ(SlotOf(pair, 0).analog_peak[0], 1);

    pair->requested_source = kSourceSyncBus;
    peaks_.peaks[0] = 8000;
    peaks_.analog = 0x1;
    Scan();
    const MeterSlot& s = SlotOf(pair, 0);
    EXPECT_EQ(s.running, kMeterOtherClock);
    EXPECT_EQ(s.raw_peak[0], 0);
    EXPECT_EQ(s.master_peak[0], 0);
    EXPECT_EQ(s.analog_peak[0], 0);
    EXPECT_EQ(MetersOf(core()).channels[0].raw_peak, 0);
    EXPECT_EQ(MetersOf(core()).channels[0].post_fader_peak, 0);
}

TEST_F(Metered, MutedChannelShowsRawAndPostGainButNoPostFaderOrMaster) {
    StreamPair* pair = Record(0, 1);  // channels 2 and 3
    ASSERT_EQ(AttachStreamMeter(pair, kMeterKernelHolder), 0);
    Strip muted;
    muted.gain = 0.5;
    muted.mute = 1;
    SetStrip(core(), 2, muted);
    Strip open;
    open.gain = 0.5;
    open.fader = 0.25;
    open.pan[1] = 0.5;
    SetStrip(core(), 3, open);
    peaks_.peaks[2] = 5;  // post-gain 2.5 rounds up
    peaks_.peaks[3] = 8000;

    Scan();
    const MeterSlot& s = SlotOf(pair, 0);
    EXPECT_EQ(s.raw_peak[0], 5);
    EXPECT_EQ(s.post_gain_peak[0], 3);
    EXPECT_EQ(s.post_fader_peak[0], 0);
    EXPECT_EQ(s.master_peak[0], 0);
    EXPECT_EQ(s.raw_peak[1], 8000);
    EXPECT_EQ(s.post_gain_peak[1], 4000);
    EXPECT_EQ(s.post_fader_peak[1], 1000);
    EXPECT_EQ(s.master_peak[1], 8000 * 63 / 1000);  // right contribution: factor 62.5 -> 63
}

// While the mute lock holds a TDM input it reports nothing at all, scan after scan, and shows
// its level again once released.
TEST_F(Metered, TdmInputHeldByTheMuteLockReportsZeroLevels) {
    StreamPair* pair = Record(1, 2);  // TDM inputs 4 and 5: channels 20 and 21
    ASSERT_EQ(PairMeterOf(pair).meter_channel[0], 20);
    ASSERT_EQ(AttachStreamMeter(pair, kMeterKernelHolder), 0);
    ASSERT_EQ(AttachBusMeter(core(), 0, kMeterKernelHolder), 0);
    ASSERT_EQ(AttachBusMeter(core(), 1, kMeterKernelHolder), 0);
    ChannelMeterModel& ch = MetersOf(core()).channels[20];
    Strip pre;
    pre.pre[0] = 1;
    SetStrip(core(), 20, pre);
    // What the mute lock does to the channel.
    ch.meter_lock = 1;
    ch.mute = 1;
    RecomputeMeterFactors(core(), 20);

    for (int scan = 0; scan < 3; ++scan) {
        SCOPED_TRACE(scan);
        peaks_.peaks[20] = 6000;
        Scan();
        EXPECT_EQ(ch.raw_peak, 0);
        EXPECT_EQ(ch.post_gain_peak, 0);
        EXPECT_EQ(ch.post_fader_peak, 0);
        for (int32_t level : ch.bus_level) EXPECT_EQ(level, 0);
        const MeterSlot s = Take(SlotOf(pair, 0));
        EXPECT_EQ(s.running, kMeterRunning);
        EXPECT_EQ(s.raw_peak[0], 0);
        EXPECT_EQ(s.post_gain_peak[0], 0);
        // The pre-fader send would pass a muted channel; the lock holds it too.
        EXPECT_EQ(Take(BusSlot(1, 0)).raw_peak[0], 0);
        EXPECT_EQ(Take(BusSlot(0, 0)).raw_peak[0], 0);
    }

    ch.meter_lock = 0;
    ch.mute = 0;
    RecomputeMeterFactors(core(), 20);
    peaks_.peaks[20] = 6000;
    Scan();
    EXPECT_EQ(Take(SlotOf(pair, 0)).post_fader_peak[0], 6000);
    EXPECT_EQ(Take(BusSlot(0, 0)).raw_peak[0], 6000);
    EXPECT_EQ(Take(BusSlot(1, 0)).raw_peak[0], 6000);
}

// ---- Bus meters ----

// A pre-fader send passes a muted channel to its aux bus; a post-fader one and the master do
// not. The bus meters need no pair meter attached to see the channels.
TEST_F(Metered, PreFaderSendKeepsFeedingItsBusWhileTheChannelIsMuted) {
    ASSERT_EQ(AttachBusMeter(core(), 0, kMeterKernelHolder), 0);
    ASSERT_EQ(AttachBusMeter(core(), 1, kMeterKernelHolder), 0);  // aux 0 (pre) and aux 1 (post)
    Strip s;
    s.pre[0] = 1;
    s.fader = 0.5;
    SetStrip(core(), 4, s);

    peaks_.peaks[4] = 10000;
    Scan();
    MeterSlot aux = Take(BusSlot(1, 0));
    EXPECT_EQ(aux.running, kMeterRunning);
    EXPECT_EQ(aux.raw_peak[0], 10000);
    EXPECT_EQ(aux.raw_peak[1], 5000);
    EXPECT_EQ(Take(BusSlot(0, 0)).raw_peak[0], 5000);

    s.mute = 1;
    SetStrip(core(), 4, s);
    peaks_.peaks[4] = 10000;
    Scan();
    aux = Take(BusSlot(1, 0));
    EXPECT_EQ(aux.raw_peak[0], 10000);
    EXPECT_EQ(aux.raw_peak[1], 0);
    const MeterSlot master = Take(BusSlot(0, 0));
    EXPECT_EQ(master.raw_peak[0], 0);
    EXPECT_EQ(master.raw_peak[1], 0);
}

// Solo narrows the master meters to the soloed channels; the aux meters still add up every
// channel. Channels the DSP does not run yet do not count at all.
TEST_F(Metered, SoloNarrowsOnlyTheMasterSums) {
    ASSERT_EQ(AttachBusMeter(core(), 0, kMeterKernelHolder), 0);
    ASSERT_EQ(AttachBusMeter(core(), 1, kMeterKernelHolder), 0);
    MetersOf(core()).sum_volume[0] = 500;
    Play(0, 0)->flags = kPairRunning;  // channels 8 and 9
    auto scan = [&] {
        peaks_.peaks[0] = 1000;
        peaks_.peaks[9] = 300;   // a play channel
        peaks_.peaks[17] = 20;   // a TDM input
        Scan();
    };
    scan();
    MeterSlot master = Take(BusSlot(0, 0));
    EXPECT_EQ(master.raw_peak[0], 1320);
    EXPECT_EQ(master.master_peak[0], 660);  // after the sum volume
    EXPECT_EQ(master.master_peak[1], 1320);
    EXPECT_EQ(Take(BusSlot(1, 0)).raw_peak[0], 1320);

    MetersOf(core()).channels[9].solo = 1;
    MixerOf(core()).solo_count = 1;
    scan();
    master = Take(BusSlot(0, 0));
    EXPECT_EQ(master.raw_peak[0], 300);
    EXPECT_EQ(master.raw_peak[1], 300);
    const MeterSlot aux = Take(BusSlot(1, 0));
    EXPECT_EQ(aux.raw_peak[0], 1320);
    EXPECT_EQ(aux.raw_peak[1], 1320);

    MixerOf(core()).solo_count = 0;
    MetersOf(core()).channels[17].metering_enabled = 0;
    scan();
    EXPECT_EQ(Take(BusSlot(0, 0)).raw_peak[0], 1300);
}

TEST_F(Metered, BusMetersNeverReportMoreThanTheLimit) {
    ASSERT_EQ(AttachBusMeter(core(), 0, kMeterKernelHolder), 0);
    ASSERT_EQ(AttachBusMeter(core(), 3, kMeterKernelHolder), 0);
    struct Case {
        const char* what;
        uint32_t loud_channels;
        double gain;
        int32_t sum_volume;
        int32_t sum;
        int32_t post;
    };
    const Case cases[] = {
        {"many channels at full scale", kMeterChannels, 1.0, 1000, kMeterLimit, kMeterLimit},
        {"one channel with gain above unity", 1, 1.9999, 1000, kMeterLimit, kMeterLimit},
        {"only the sum volume goes over", 1, 0.75, 2000, 49151, kMeterLimit},
        {"a negative sum volume is silence", 1, 0.75, -1000, 49151, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t ch = 0; ch < kMeterChannels; ++ch) {
            Strip s;
            s.gain = c.gain;
            SetStrip(core(), ch, s);
            peaks_.peaks[ch] = ch < c.loud_channels ? 0xFFFF : 0;
        }
        MetersOf(core()).sum_volume[0] = c.sum_volume;  // master left
        MetersOf(core()).sum_volume[6] = c.sum_volume;  // aux 4
        Scan();
        for (uint32_t group : {0u, 3u}) {
            SCOPED_TRACE(group);
            const MeterSlot s = Take(BusSlot(group, 0));
            EXPECT_EQ(s.raw_peak[0], c.sum);
            EXPECT_EQ(s.master_peak[0], c.post);
        }
    }
}

}  // namespace
}  // namespace nelvo8
