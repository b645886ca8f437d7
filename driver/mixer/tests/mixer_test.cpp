// The DSP mixer on a card brought up by the driver: what the mixer values make of the DSP
// program and coefficients the card receives, the output routing, the mute lock of the TDM
// channels, the analog input gain on the converters, and the locking of every DSP write.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/core/clock.h"
#include "driver/core/globals.h"
#include "driver/driver_entry.h"
#include "driver/core/register_access.h"
#include "driver/support/kernel_memory.h"
#include "driver/mixer/meters.h"
#include "driver/mixer/mixer.h"
#include "driver/core/parameters.h"
#include "driver/core/sync_bus.h"
#include "driver/tests/created_card.h"
#include "driver/core/transport.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/card/card_model.h"
#include "sim/card/clock_unit.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/registry_hive.h"

namespace nelvo8 {
namespace {

constexpr const char* kRev02 = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
constexpr const char* kCard0Key = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card0";
constexpr const char* kTdm = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\KorvatTdm";

// Offsets of the DSP's memory in the register window.
constexpr uint32_t kDspAddress = 0xB0;
constexpr uint32_t kDspCoefficient = 0xB4;
constexpr uint32_t kDspInstruction = 0xB8;

// The DSP memory as the card received it, replayed from the card's write log: an address, then
// coefficient and instruction pairs; the card moves to the next word after each instruction.
struct DspMemory {
    std::array<uint16_t, kDspWords> coefficient{};
    std::array<uint16_t, kDspWords> instruction{};
    std::vector<uint32_t> written;  // positions, in the order they were written, since the mark
};

DspMemory Replay(const sim::CardModel& card, size_t mark = 0) {
    DspMemory m;
    uint32_t address = 0;
    uint16_t coefficient = 0;
    size_t n = 0;
    for (const sim::CardModel::WriteRecord& w : card.write_log()) {
        if (w.offset == kDspAddress) address = w.value;
        if (w.offset == kDspCoefficient) coefficient = static_cast<uint16_t>(w.value);
        if (w.offset == kDspInstruction) {
            m.coefficient[address % kDspWords] = coefficient;
            m.instruction[address % kDspWords] = static_cast<uint16_t>(w.value);
            if (n >= mark) m.written.push_back(address);
            ++address;
        }
        ++n;
    }
    return m;
}

// The address byte a converter register goes out with.
uint8_t Reg(uint8_t r) { return static_cast<uint8_t>(0xA0 | r); }

// Table channel -> DSP channel (the mixing word of a channel is its DSP channel's position).
int32_t DspChannel(int32_t table_channel) {
    return table_channel < 8 ? table_channel + 8 : table_channel < 16 ? table_channel - 8 : table_channel;
}

// A card plugged into a loaded driver, with the clock mode that sets its DSP level (ClockMode
// 1, 2, 3 -> level 1, 2, 3). The card sees a good clock on the TDM bus (its mixer status bit 0
// is held set), so its TDM channels are open until a test says otherwise.
class MixerDsp : public ::testing::Test {
  protected:
    void Plug(uint32_t clock_mode = 3) {
        machine_.hive().SetDword(kCard0Key, "ClockMode", clock_mode);
        driver_ = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver_, nullptr);
        index_ = machine_.pnp().Plug(kRev02, [](sim::CardModel& card) {
            card.set_write_log_capacity(1 << 18);
            card.Find<sim::ClockUnit>()->SetMixerStatusBit0(true);
        });
        ASSERT_NE(Globals()->cards, nullptr);
        core_ = Globals()->cards->core;
        ASSERT_NE(core_, nullptr);
        ASSERT_EQ(MixerOf(core_).built, 1u);
        ASSERT_EQ(MixerOf(core_).dsp.level, static_cast<int32_t>(clock_mode));
    }
    void TearDown() override {
        if (driver_ != nullptr) {
            EXPECT_TRUE(machine_.pnp().Unplug(index_));
            EXPECT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
        }
    }

    int32_t Set(int32_t target, int32_t index, int32_t kind, int32_t value, int32_t sub = 0) {
        return SetMixerValue(core_, MixerAddress{target, index, kind, sub}, value);
    }
    int32_t Get(int32_t target, int32_t index, int32_t kind, int32_t* value, int32_t sub = 0) {
        return GetMixerValue(core_, MixerAddress{target, index, kind, sub}, value);
    }
    int32_t Table(int32_t target, int32_t index, int32_t kind, int32_t sub = 0) {
        return MixerOf(core_).table[target][index][kind][sub];
    }
    sim::CardModel& card() { return *machine_.pnp().Card(index_); }
    sim::ClockUnit& unit() { return *card().Find<sim::ClockUnit>(); }
    DspMemory Dsp(size_t mark = 0) { return Replay(card(), mark); }
    size_t Mark() { return card().write_log().size(); }
    // Position of an output's left word; the right word is the one before it.
    int32_t OutputLeft(int32_t o) { return MixerOf(core_).dsp.mixing_words + 15 - 2 * o; }
    void ChangeClockMode(int32_t mode) {
        CardInfoRecord(0)->clock_mode = mode;
        ApplyClockSettings(core_);
    }
    void Scan(int bit, int times = 1) {
        unit().SetMixerStatusBit0(bit != 0);
        for (int i = 0; i < times; ++i) MuteLockScan(core_);
    }

    sim::Machine machine_;
    kern::DriverObject* driver_ = nullptr;
    int index_ = -1;
    CardCore* core_ = nullptr;
};

// ---- Gain, send, pan and solo laws ----

// The controls the wave filter shows are told of through the mixer's hook, with what changed:
// a set of an output's mute or volume and of an analog input's gain, never a read.
std::vector<std::pair<uint32_t, uint32_t>> g_control_changes;
void HearControlChange(CardCore*, uint32_t control, uint32_t index) { g_control_changes.emplace_back(control, index); }

TEST_F(MixerDsp, ControlChangesReachTheHooksRegisteredWithTheMixer) {
    Plug();
    g_control_changes.clear();
    ASSERT_TRUE(AddMixerHook(core_, kMixerHookControlChange, HearControlChange));
    int32_t value = 0;
    ASSERT_EQ(Get(kTargetOutput, 5, kOutMute, &value), 1);
    EXPECT_TRUE(g_control_changes.empty());

    ASSERT_EQ(Set(kTargetOutput, 5, kOutMute, 1), 1);
    ASSERT_EQ(Set(kTargetOutput, 2, kOutVolLeft, 0x1000), 1);
    ASSERT_EQ(Set(kTargetChannel, 3, kChnAnaGain, 0x4000), 1);  // analog input 4: record pair 1, number 9
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {kControlOutputMute, 5}, {kControlOutputVolume, 2}, {kControlInputGain, 9}};
    EXPECT_EQ(g_control_changes, expected);
    EXPECT_FALSE(AddMixerHook(core_, kMixerHookCount, HearControlChange));
}

TEST_F(MixerDsp, SendCoefficientFollowsGainSumVolumeFaderAndPreOrPost) {
    Plug();
    struct Case {
        const char* what;
        int32_t send, gain, fader, sum, pre, mute;
        uint16_t expected;
    };
    const Case cases[] = {
        {"all at unity", 0x8000, 0x8000, 0x8000, 0x8000, 0, 0, 8192},
        {"post send takes the fader", 0x8000, 0x8000, 0x4000, 0x8000, 0, 0, 4096},
        {"pre send ignores the fader", 0x8000, 0x8000, 0x4000, 0x8000, 1, 0, 8192},
        {"post send of a muted channel is silent", 0x8000, 0x8000, 0x8000, 0x8000, 0, 1, 0},
        {"pre send of a muted channel stays", 0x8000, 0x8000, 0x8000, 0x8000, 1, 1, 8192},
        {"the aux bus volume weighs it", 0x8000, 0x4000, 0x8000, 0x4000, 0, 0, 2048},
    };
    // Table channel 2 sends to aux bus 4 (sum 6): block 6, DSP channel 10.
    const int32_t word = 24 * (4 + 2) + DspChannel(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Set(kTargetChannel, 2, kChnGain, c.gain), 1);
        ASSERT_EQ(Set(kTargetChannel, 2, kChnFader, c.fader), 1);
        ASSERT_EQ(Set(kTargetSum, 6, kSumVol, c.sum), 1);
        ASSERT_EQ(Set(kTargetChannel, 2, kChnBusPre, c.pre, 4), 1);
        ASSERT_EQ(Set(kTargetChannel, 2, kChnMute, c.mute), 1);
        const size_t mark = Mark();
        ASSERT_EQ(Set(kTargetChannel, 2, kChnSend, c.send, 4), 1);
        DspMemory dsp = Dsp(mark);
        EXPECT_EQ(dsp.coefficient[word], c.expected);
        // A send is one word.
        EXPECT_EQ(dsp.written, std::vector<uint32_t>{static_cast<uint32_t>(word)});
        if (c.mute != 0) {
            EXPECT_EQ(dsp.coefficient[DspChannel(2)], 0);
            EXPECT_EQ(dsp.coefficient[DspChannel(2) + 24], 0);
        }
    }
}

// A pan is not checked on its way in: the extremes of the value weigh like the ends of the range,
// and the left side's weight is worked out without overflowing.
TEST_F(MixerDsp, ExtremePansWeighLikeTheEndsOfTheRange) {
    Plug();
    struct Case {
        int32_t pan;
        uint16_t left, right;
    };
    const Case cases[] = {{INT32_MIN, 8192, 0}, {-1, 8192, 0}, {0x10000, 0, 8192}, {INT32_MAX, 0, 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pan);
        const size_t mark = Mark();
        ASSERT_EQ(Set(kTargetChannel, 9, kChnPan, c.pan), 1);
        DspMemory dsp = Dsp(mark);
        EXPECT_EQ(dsp.coefficient[1], c.left);
        EXPECT_EQ(dsp.coefficient[25], c.right);
    }
}

TEST_F(MixerDsp, PanLawOfTheMasterWordsAndTheMeterModel) {
    Plug();
    struct Case {
        int32_t pan;
        uint16_t left, right;
        double meter_left, meter_right;
    };
    const Case cases[] = {
        {0, 8192, 0, 1.0, 0.0},
        {0x4000, 8192, 4096, 1.0, 0.5},
        {0x8000, 8192, 8192, 1.0, 1.0},  // left 32767/32768 x 8192 rounds up
        {0xC000, 4096, 8192, 0.5, 1.0},  // left 16383/32768 x 8192 rounds up
        {0xFFFF, 0, 8192, 1.0 / 32768, 1.0},
    };
    // Table channel 9 is DSP channel 1: master words 1 and 25.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pan);
        const size_t mark = Mark();
        ASSERT_EQ(Set(kTargetChannel, 9, kChnPan, c.pan), 1);
        DspMemory dsp = Dsp(mark);
        EXPECT_EQ(dsp.coefficient[1], c.left);
        EXPECT_EQ(dsp.coefficient[25], c.right);
        EXPECT_EQ(dsp.written, (std::vector<uint32_t>{1, 25}));
        EXPECT_DOUBLE_EQ(MetersOf(core_).channels[9].pan[0], c.meter_left);
        EXPECT_DOUBLE_EQ(MetersOf(core_).channels[9].pan[1], c.meter_right);
    }
}

// Coefficients round half up exactly; past the 16-bit range they stay at the ceiling instead
// of wrapping, and nothing negative reaches the card.
TEST_F(MixerDsp, CoefficientsRoundHalfUpAndSaturate) {
    Plug();
    struct Case {
        int32_t value;
        uint16_t master;  // table channel 0 panned left: gain / 4
        uint16_t output;  // output volume / 4, integer division
    };
    const Case cases[] = {
        {0x8000, 8192, 8192},   {2, 1, 0},          {6, 2, 1},           {10, 3, 2},
        {0xFFFF, 16384, 16383}, {0x3FFFD, 65535, 65535}, {0x3FFFE, 0xFFFF, 65535}, {0x40000, 0xFFFF, 0xFFFF},
        {0x7FFFFFFF, 0xFFFF, 0xFFFF}, {-4, 0, 0},
    };
    const int32_t master = DspChannel(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(Set(kTargetChannel, 0, kChnGain, c.value), 1);
        ASSERT_EQ(Set(kTargetOutput, 2, kOutVolLeft, c.value), 1);
        DspMemory dsp = Dsp();
        EXPECT_EQ(dsp.coefficient[master], c.master);
        EXPECT_EQ(dsp.coefficient[OutputLeft(2)], c.output);
    }
}

TEST_F(MixerDsp, SoloSilencesTheOtherMastersOnlyAndClearingTheLastRestoresThem) {
    Plug();
    for (int32_t ch : {0, 1, 2}) ASSERT_EQ(Set(kTargetChannel, ch, kChnSend, 0x8000, 0), 1);
    const DspMemory before = Dsp();
    auto master_of = [](const DspMemory& m, int32_t ch) {
        return std::array<uint16_t, 2>{m.coefficient[DspChannel(ch)], m.coefficient[DspChannel(ch) + 24]};
    };
    auto send_of = [](const DspMemory& m, int32_t ch) { return m.coefficient[48 + DspChannel(ch)]; };
    for (int32_t ch : {0, 1, 2}) {
        ASSERT_NE(master_of(before, ch), (std::array<uint16_t, 2>{0, 0}));
        ASSERT_EQ(send_of(before, ch), 8192);
    }

    ASSERT_EQ(Set(kTargetChannel, 0, kChnSolo, 1), 1);
    ASSERT_EQ(Set(kTargetChannel, 2, kChnSolo, 7), 1);
    DspMemory soloed = Dsp();
    EXPECT_EQ(master_of(soloed, 0), master_of(before, 0));
    EXPECT_EQ(master_of(soloed, 1), (std::array<uint16_t, 2>{0, 0}));
    EXPECT_EQ(master_of(soloed, 2), master_of(before, 2));
    for (int32_t ch : {0, 1, 2}) EXPECT_EQ(send_of(soloed, ch), 8192);
    EXPECT_EQ(MixerOf(core_).solo_count, 2);
    EXPECT_EQ(MetersOf(core_).channels[2].solo, 1);

    // Setting a soloed channel's solo again counts nothing; one solo left still silences.
    ASSERT_EQ(Set(kTargetChannel, 2, kChnSolo, 1), 1);
    ASSERT_EQ(Set(kTargetChannel, 0, kChnSolo, 0), 1);
    EXPECT_EQ(MixerOf(core_).solo_count, 1);
    EXPECT_EQ(master_of(Dsp(), 0), (std::array<uint16_t, 2>{0, 0}));
    EXPECT_EQ(master_of(Dsp(), 1), (std::array<uint16_t, 2>{0, 0}));

    ASSERT_EQ(Set(kTargetChannel, 2, kChnSolo, 0), 1);
    EXPECT_EQ(MixerOf(core_).solo_count, 0);
    DspMemory after = Dsp();
    for (int32_t ch : {0, 1, 2}) EXPECT_EQ(master_of(after, ch), master_of(before, ch));
}

// ---- Routing ----

TEST_F(MixerDsp, TwoOutputsOnOneSumShareTheOwnersWords) {
    Plug();
    const int32_t m = MixerOf(core_).dsp.mixing_words;
    ASSERT_EQ(m, 192);
    // Output 3 first, then output 1: the lower-numbered output owns aux 0/1 (sum 17) anyway.
    ASSERT_EQ(Set(kTargetOutput, 3, kOutRoute, 17), 1);
    ASSERT_EQ(Set(kTargetOutput, 1, kOutRoute, 17), 1);
    DspMemory dsp = Dsp();
    // Output 1 receives the sum (source 1 = itself, bank 2); output 3 is pointed at output 1.
    EXPECT_EQ(dsp.instruction[OutputLeft(1)], 1 * 32 + 1 * 8192 + 2 * 256 + 11);
    EXPECT_EQ(dsp.instruction[OutputLeft(1) - 1], 1 * 32 + 1 * 8192 + 2 * 256 + 4123);
    EXPECT_EQ(dsp.instruction[OutputLeft(3)], 3 * 32 + 1 * 8192 + 2 * 256 + 11);
    EXPECT_EQ(dsp.instruction[OutputLeft(3) - 1], 3 * 32 + 1 * 8192 + 2 * 256 + 4123);
    // The sum's two last block words name output 1; the other sums have no destination.
    EXPECT_EQ(dsp.instruction[24 * 3 - 1], 0xFF00 | (1 * 32 + 15));
    EXPECT_EQ(dsp.instruction[24 * 4 - 1], 0xFF00 | (1 * 32 + 31));
    for (int32_t s : {0, 2, 3}) {
        EXPECT_EQ(dsp.instruction[24 * (2 * s + 1) - 1], 0xFF02) << s;
        EXPECT_EQ(dsp.instruction[24 * (2 * s + 2) - 1], 0xFF02) << s;
    }
    // The choice is the play pair's selected source, so a get, a save and a level change find it.
    int32_t value = 0;
    ASSERT_EQ(Get(kTargetOutput, 3, kOutRoute, &value), 1);
    EXPECT_EQ(value, 17);
    EXPECT_EQ(core_->groups[0].play[1].selected_source, 17);

    // Output 1 goes back to its own pair: output 3 takes the sum over.
    ASSERT_EQ(Set(kTargetOutput, 1, kOutRoute, 20), 1);
    dsp = Dsp();
    EXPECT_EQ(dsp.instruction[OutputLeft(1)], 1 * 32 + 1 * 8192 + 4 * 256 + 11);  // pair 1, play bank
    EXPECT_EQ(dsp.instruction[OutputLeft(3)], 3 * 32 + 3 * 8192 + 2 * 256 + 11);
    EXPECT_EQ(dsp.instruction[24 * 3 - 1], 0xFF00 | (3 * 32 + 15));
    EXPECT_EQ(dsp.instruction[24 * 4 - 1], 0xFF00 | (3 * 32 + 31));
}

TEST_F(MixerDsp, SourcesAreCheckedAndClaimedAndTheDspFollowsEvenARefusedOne) {
    Plug();
    StreamPair* out0 = &core_->groups[0].play[0];
    EXPECT_EQ(SetPairSource(&core_->groups[0].record[0], 20), kMixerNotPlayPair);
    for (int32_t bad : {-1, 23, 99}) {
        EXPECT_EQ(SetPairSource(out0, bad), kMixerInvalid) << bad;
        EXPECT_EQ(Set(kTargetOutput, 0, kOutRoute, bad), kMixerInvalid) << bad;
    }
    EXPECT_EQ(out0->selected_source, 20);

    // Every output holds a clock binding for the pair it connects; a sum needs none.
    const int32_t clients = core_->clock.clients;
    ASSERT_EQ(Set(kTargetOutput, 0, kOutRoute, 16), 1);
    EXPECT_EQ(core_->clock.clients, clients - 1);
    ASSERT_EQ(Set(kTargetOutput, 0, kOutRoute, 21), 1);  // the record pair beside it: pair 8
    EXPECT_EQ(out0->connected_source, 8);
    EXPECT_EQ(core_->clock.clients, clients);
    EXPECT_EQ(Dsp().instruction[OutputLeft(0)], (8 * 8192 + 15 * 256 + 11) & 0xFFFF);

    // Record pair 9 wants the word clock while another client holds the internal clock: the
    // output connects nothing, yet the DSP plays pair 9 and the choice is kept.
    const int slot = AttachClient(core_, kSourceInternal);
    ASSERT_GE(slot, 0);
    core_->groups[0].record[1].requested_source = kSourceWordClock;
    ASSERT_EQ(Set(kTargetOutput, 0, kOutRoute, 9), 1);
    EXPECT_EQ(out0->connected_source, kSourceNone);
    EXPECT_EQ(out0->selected_source, 9);
    EXPECT_EQ(Dsp().instruction[OutputLeft(0)], (9 * 8192 + 15 * 256 + 11) & 0xFFFF);

    // Once a rate client moves the clock to the word clock, the routing is asked again and the
    // pair connects.
    ClockClient rate_client{};
    rate_client.requested = kSourceWordClock;
    rate_client.source = kNoSource;
    uint32_t rate = 0;
    ASSERT_EQ(RequestRate(core_, &rate_client, &rate), kClockOk);
    ASSERT_EQ(core_->clock.selected, kSourceWordClock);
    EXPECT_EQ(out0->connected_source, 9);
    ReleaseRate(core_, &rate_client);
    DetachClient(core_, slot);
}

// ---- Levels ----

TEST_F(MixerDsp, SendStoredAtLevelOneTakesEffectAtLevelThree) {
    Plug(1);
    ASSERT_EQ(MixerOf(core_).dsp.mixing_words, 48);
    const size_t mark = Mark();
    ASSERT_EQ(Set(kTargetChannel, 4, kChnSend, 0x8000, 0), 1);
    EXPECT_TRUE(Dsp(mark).written.empty());
    int32_t value = 0;
    ASSERT_EQ(Get(kTargetChannel, 4, kChnSend, &value, 0), 1);
    EXPECT_EQ(value, 0x8000);
    // Output 0 plays its own pair 0 from the play bank, behind the 48 mixing words.
    EXPECT_EQ(Dsp().instruction[63], 4 * 256 + 11);

    ChangeClockMode(3);
    ASSERT_EQ(MixerOf(core_).dsp.level, 3);
    DspMemory dsp = Dsp();
    EXPECT_EQ(dsp.coefficient[48 + DspChannel(4)], 8192);
    // The program of eight blocks, then the output words, then nothing.
    for (int32_t block = 0; block < 8; ++block) {
        const uint16_t* w = &dsp.instruction[24 * block];
        EXPECT_EQ(w[0], 1024) << block;
        EXPECT_EQ(w[7], 7 * 4096 + 1024) << block;
        EXPECT_EQ(w[8], 3840) << block;
        EXPECT_EQ(w[22], (14 * 4096 + 3840) & 0xFFFF) << block;
        EXPECT_EQ(w[23] & 0xFF00, 0xFF00) << block;
    }
    EXPECT_EQ(dsp.instruction[207], 4 * 256 + 11);
    EXPECT_EQ(dsp.instruction[206], 4 * 256 + 4123);
    EXPECT_EQ(dsp.instruction[192], 7 * 32 + 7 * 8192 + 4 * 256 + 4123);  // output 7's right word
    for (int32_t k = 208; k < kDspWords; ++k) EXPECT_EQ(dsp.instruction[k], 0) << k;
    for (const ChannelMeterModel& ch : MetersOf(core_).channels) EXPECT_EQ(ch.metering_enabled, 1);
}

// The DSP program changes with the level it needs and only then: clock modes that keep the
// speed bits load nothing however often they are flipped, and each change of level loads that
// level's program once.
TEST_F(MixerDsp, AClockModeReloadsTheProgramOnlyWhenTheLevelChanges) {
    Plug(1);
    struct Step {
        int32_t mode;
        int32_t level;
        bool reload;
    };
    const Step steps[] = {
        {4, 1, false}, {1, 1, false}, {4, 1, false}, {6, 1, false}, {1, 1, false}, {2, 2, true},
        {5, 2, false}, {2, 2, false}, {7, 2, false}, {3, 3, true},  {7, 3, false}, {3, 3, false},
        {1, 1, true},  {2, 2, true},  {1, 1, true},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(n++);
        const size_t mark = Mark();
        ChangeClockMode(s.mode);
        EXPECT_EQ(MixerOf(core_).dsp.level, s.level);
        const DspMemory dsp = Dsp(mark);
        if (!s.reload) {
            EXPECT_TRUE(dsp.written.empty()) << dsp.written.size();
            continue;
        }
        // One bulk load of the whole program, then the values applied again word by word.
        ASSERT_GE(dsp.written.size(), static_cast<size_t>(kDspWords));
        for (int32_t k = 0; k < kDspWords; ++k) ASSERT_EQ(dsp.written[k], static_cast<uint32_t>(k));
    }
}

// After a level change the card holds the whole image, however applying the values again goes:
// with records that agree with the table the bulk load is all it needs; with records skewed
// away from the table (by hand here) applying the values again changes words the bulk load sent,
// and one of them changes and then goes back to what the bulk load sent.
TEST_F(MixerDsp, LevelChangeLeavesTheCardHoldingTheImage) {
    Plug(1);
    ASSERT_EQ(Set(kTargetChannel, 3, kChnFader, 0), 1);
    const int32_t muted = DspChannel(3);
    const int32_t open = DspChannel(5);
    struct Case {
        const char* name;
        int32_t mode;
        std::function<void(DspMixer&)> skew;
        bool bulk_only;
    };
    const Case cases[] = {
        {"records as the table", 3, [](DspMixer&) {}, true},
        {"a gain the table does not hold", 2, [&](DspMixer& d) { d.channels[open][kRecGain] = 0x1000; }, false},
        // The gain applied again opens channel 3's master words, its fader closes them again.
        {"a word changed and back", 3,
         [&](DspMixer& d) {
             d.channels[muted][kRecGain] = 0;
             d.channels[muted][kRecFader] = 0x8000;
         },
         false},
        {"records as the table again", 1, [](DspMixer&) {}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DspMixer& d = MixerOf(core_).dsp;
        k.skew(d);
        const size_t mark = Mark();
        ChangeClockMode(k.mode);
        ASSERT_EQ(d.level, k.mode);
        const DspMemory dsp = Dsp(mark);
        ASSERT_GE(dsp.written.size(), static_cast<size_t>(kDspWords));
        EXPECT_EQ(dsp.written.size() == static_cast<size_t>(kDspWords), k.bulk_only) << dsp.written.size();
        const DspMemory card = Dsp();
        for (int32_t w = 0; w < kDspWords; ++w) {
            ASSERT_EQ(card.coefficient[w], d.coefficients[w]) << w;
            ASSERT_EQ(card.instruction[w], d.instructions[w]) << w;
        }
        EXPECT_EQ(d.channels[open][kRecGain], 0x8000);
        EXPECT_EQ(d.channels[muted][kRecGain], 0x8000);
        EXPECT_EQ(d.channels[muted][kRecFader], 0);
    }
}

// A level change applies every value again; an output that keeps its TDM value must not give
// its channels up even for a moment (another card could take them), also when it shares them
// with the partner output that stays off.
TEST_F(MixerDsp, LevelChangeLeavesTheTdmClaimsAlone) {
    Plug();
    for (int32_t output : {0, 4}) {
        SCOPED_TRACE(output);
        ASSERT_EQ(Set(kTargetOutput, output, kOutTdmOnBus, 1), 1);
        ASSERT_EQ(TestTdmChannel(core_, 0) | TestTdmChannel(core_, 1), 3u);
        const std::u16string path = u"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\KorvatTdm\\usage-chn0";
        const sim::RegKey* key = machine_.hive().FindKey(path);
        ASSERT_NE(key, nullptr);
        const uint64_t id = key->id();

        ChangeClockMode(output == 0 ? 2 : 3);
        key = machine_.hive().FindKey(path);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->id(), id);  // never deleted and made again
        EXPECT_EQ(TestTdmChannel(core_, 0) | TestTdmChannel(core_, 1), 3u);
        EXPECT_EQ(Table(kTargetOutput, output, kOutTdmOnBus), 1);
        EXPECT_EQ(Table(kTargetOutput, 4 - output, kOutTdmOnBus), 0);

        ASSERT_EQ(Set(kTargetOutput, output, kOutTdmOnBus, 0), 1);
        EXPECT_EQ(TestTdmChannel(core_, 0) | TestTdmChannel(core_, 1), 0u);
    }

    // Another card holds channel 3: output 1 (channels 2 and 3) is refused, keeps its value and
    // leaves channel 2 free as well.
    machine_.hive().SetString(std::string(kTdm) + "\\usage-chn3", "Product", "Nelvo 8");
    machine_.hive().SetDword(std::string(kTdm) + "\\usage-chn3", "CardNumber", 5);
    EXPECT_EQ(Set(kTargetOutput, 1, kOutTdmOnBus, 1), kTdmClaimedElsewhere);
    EXPECT_EQ(Table(kTargetOutput, 1, kOutTdmOnBus), 0);
    EXPECT_EQ(TestTdmChannel(core_, 2), 0u);
    EXPECT_FALSE(machine_.hive().KeyExists(std::string(kTdm) + "\\usage-chn2"));
}

// ---- Values the handlers answer ----

TEST_F(MixerDsp, InvalidAddressesAndUnsupportedValuesChangeNothing) {
    Plug();
    struct Address {
        int32_t target, index, kind, sub;
    };
    const Address invalid[] = {
        {-1, 0, 1, 0}, {3, 0, 0, 0}, {0, -1, 1, 0}, {0, 24, 1, 0}, {0, 0, 9, 0}, {0, 0, 1, 1}, {0, 0, 2, 6},
        {0, 0, 3, -1}, {1, 8, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 1}, {2, 8, 0, 0}, {2, 0, 5, 0},
        {0, 8, kChnAnaGain, 0}, {0, 23, kChnAnaGain, 0},  // valid addresses, but no analog input
    };
    const auto before = std::make_unique<MixerState>(MixerOf(core_));
    const size_t mark = Mark();
    for (const Address& a : invalid) {
        SCOPED_TRACE(testing::Message() << a.target << "/" << a.index << "/" << a.kind << "/" << a.sub);
        int32_t value = 0x1234;
        EXPECT_EQ(GetMixerValue(core_, MixerAddress{a.target, a.index, a.kind, a.sub}, &value), kMixerInvalid);
        EXPECT_EQ(SetMixerValue(core_, MixerAddress{a.target, a.index, a.kind, a.sub}, 0x4000), kMixerInvalid);
    }
    // The input select answers every request and keeps nothing.
    int32_t value = 0;
    EXPECT_EQ(Get(kTargetChannel, 5, kChnInpSel, &value), 1);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(Set(kTargetChannel, 5, kChnInpSel, 3), 1);
    EXPECT_EQ(Get(kTargetChannel, 5, kChnInpSel, &value), 1);
    EXPECT_EQ(value, 0);

    EXPECT_EQ(std::memcmp(before->table, MixerOf(core_).table, sizeof before->table), 0);
    EXPECT_EQ(std::memcmp(before->dsp.channels, MixerOf(core_).dsp.channels, sizeof before->dsp.channels), 0);
    EXPECT_EQ(std::memcmp(before->dsp.coefficients, MixerOf(core_).dsp.coefficients, sizeof before->dsp.coefficients), 0);
    EXPECT_TRUE(Dsp(mark).written.empty());
}

TEST_F(MixerDsp, AnalogGainReachesTheConvertersLimitedTo16Bits) {
    Plug();
    // The start hook set every converter up before the gains were loaded.
    for (int conv = 0; conv < 4; ++conv) {
        EXPECT_EQ(unit().converter_register(conv, Reg(1)), 3) << conv;
        EXPECT_TRUE(unit().converter_register_written(conv, Reg(2))) << conv;
        EXPECT_EQ(unit().converter_register(conv, Reg(4)), 0x80) << conv;
        EXPECT_EQ(unit().converter_register(conv, Reg(5)), 0x80) << conv;
    }
    struct Case {
        int32_t index, value;
        int converter;
        uint8_t reg, byte;
        int32_t stored;
    };
    const Case cases[] = {
        {0, 0x4000, 0, 4, 0x40, 0x4000},
        {3, 0x12345, 1, 5, 0xFF, 0xFFFF},
        {6, -1, 3, 4, 0x00, 0},
        {7, 0x80FF, 3, 5, 0x80, 0x80FF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(Set(kTargetChannel, c.index, kChnAnaGain, c.value), 1);
        EXPECT_EQ(unit().converter_register(c.converter, Reg(c.reg)), c.byte);
        int32_t value = 0;
        ASSERT_EQ(Get(kTargetChannel, c.index, kChnAnaGain, &value), 1);
        EXPECT_EQ(value, c.stored);
    }
    EXPECT_EQ(core_->groups[0].record[1].analog_gain, 0xFFFF8000u);
    // Only the converter of the pair was written.
    EXPECT_EQ(unit().converter_register(2, Reg(4)), 0x80);

    // A muted side keeps its converter at what it has; the gain is still taken.
    core_->groups[0].record[2].analog_mute = 0x00010000;
    ASSERT_EQ(Set(kTargetChannel, 5, kChnAnaGain, 0x2000), 1);
    EXPECT_EQ(unit().converter_register(2, Reg(5)), 0x80);
    ASSERT_EQ(Set(kTargetChannel, 4, kChnAnaGain, 0x2000), 1);
    EXPECT_EQ(unit().converter_register(2, Reg(4)), 0x20);
    EXPECT_EQ(core_->groups[0].record[2].analog_gain, 0x20002000u);
}

TEST_F(MixerDsp, HandlersKeepTheMeterModel) {
    Plug();
    ASSERT_EQ(Set(kTargetChannel, 6, kChnGain, 0x4000), 1);
    ASSERT_EQ(Set(kTargetChannel, 6, kChnFader, 0xC000), 1);
    ASSERT_EQ(Set(kTargetChannel, 6, kChnBusPre, 5, 2), 1);
    const ChannelMeterModel& ch = MetersOf(core_).channels[6];
    EXPECT_DOUBLE_EQ(ch.gain, 0.5);
    EXPECT_DOUBLE_EQ(ch.fader, 1.5);
    EXPECT_EQ(ch.pre[2], 1);
    EXPECT_EQ(ch.master_factor[0], 750);  // even channel: panned left
    ASSERT_EQ(Set(kTargetChannel, 6, kChnMute, 3), 1);
    EXPECT_EQ(ch.mute, 1);
    EXPECT_EQ(ch.master_factor[0], 0);
    EXPECT_EQ(ch.send_factor[2], 500);  // pre: the mute does not reach it

    struct SumCase {
        int32_t value, thousandths;
    };
    for (const SumCase& c : {SumCase{0x8000, 1000}, SumCase{0x4000, 500}, SumCase{0xFFFF, 2000}, SumCase{0, 0}}) {
        ASSERT_EQ(Set(kTargetSum, 3, kSumVol, c.value), 1);
        EXPECT_EQ(MetersOf(core_).sum_volume[3], c.thousandths) << c.value;
    }
}

// ---- Mute lock ----

TEST_F(MixerDsp, MuteLockFollowsTheStatusBitOnlyWhenItHolds) {
    Plug();
    auto locked = [&] { return MetersOf(core_).channels[20].meter_lock != 0; };
    const int32_t word = DspChannel(20);  // even channel: panned left
    const uint16_t open = Dsp().coefficient[word];
    ASSERT_NE(open, 0);
    struct Step {
        int bit;
        bool locked;
    };
    // The lock holds while the bit reads 0 (no good clock on the TDM bus). A reading must come
    // four times in a row; a glitch starts the count again.
    const Step steps[] = {{0, false}, {0, false}, {1, false}, {0, false}, {0, false}, {0, false}, {0, true},
                          {1, true},  {1, true},  {1, true},  {1, false}};
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(n++);
        Scan(s.bit);
        EXPECT_EQ(locked(), s.locked);
        EXPECT_EQ(Dsp().coefficient[word], s.locked ? 0 : open);
    }
}

TEST_F(MixerDsp, MuteLockHoldsTdmInputsAndTheirOutputsAndGivesBackTheUsersMute) {
    Plug();
    auto output_open = [&](int32_t o) {
        DspMemory d = Dsp();
        return d.coefficient[OutputLeft(o)] != 0 && d.coefficient[OutputLeft(o) - 1] != 0;
    };
    auto channel_open = [&](int32_t ch) {
        DspMemory d = Dsp();
        return d.coefficient[DspChannel(ch)] != 0 || d.coefficient[DspChannel(ch) + 24] != 0;
    };
    ASSERT_EQ(Set(kTargetChannel, 21, kChnMute, 1), 1);
    ASSERT_EQ(Set(kTargetOutput, 0, kOutRoute, 12), 1);
    // Routed to a TDM input but not held: the output's mute works as ever.
    ASSERT_EQ(Set(kTargetOutput, 0, kOutMute, 1), 1);
    EXPECT_FALSE(output_open(0));
    ASSERT_EQ(Set(kTargetOutput, 0, kOutMute, 0), 1);
    EXPECT_TRUE(output_open(0));

    Scan(0, 4);
    EXPECT_FALSE(channel_open(20));
    EXPECT_EQ(MetersOf(core_).channels[20].mute, 1);
    EXPECT_FALSE(output_open(0));
    EXPECT_TRUE(output_open(1));
    EXPECT_TRUE(channel_open(15));

    // Held values take requests into the table only.
    const size_t mark = Mark();
    EXPECT_EQ(Set(kTargetChannel, 20, kChnMute, 1), 1);
    EXPECT_EQ(Set(kTargetChannel, 20, kChnMute, 0), 1);
    EXPECT_EQ(Set(kTargetOutput, 0, kOutMute, 1), 1);
    EXPECT_TRUE(Dsp(mark).written.empty());
    EXPECT_EQ(Table(kTargetChannel, 20, kChnMute), 0);
    EXPECT_EQ(Table(kTargetOutput, 0, kOutMute), 1);
    EXPECT_EQ(MetersOf(core_).channels[20].mute, 1);
    // An output routed to a TDM input while the lock holds is held at once.
    ASSERT_EQ(Set(kTargetOutput, 2, kOutRoute, 13), 1);
    EXPECT_FALSE(output_open(2));

    Scan(1, 4);
    EXPECT_TRUE(channel_open(20));
    EXPECT_EQ(MetersOf(core_).channels[20].meter_lock, 0);
    EXPECT_FALSE(channel_open(21));  // its user muted it before the lock
    EXPECT_EQ(MetersOf(core_).channels[21].mute, 1);
    EXPECT_FALSE(output_open(0));  // muted while held
    EXPECT_TRUE(output_open(2));
    ASSERT_EQ(Set(kTargetOutput, 0, kOutMute, 0), 1);
    EXPECT_TRUE(output_open(0));
}

// Bit 0 set means the card sees a good clock on the TDM bus, for the mute lock as for the bus
// clocking watch: a card clocked over a good bus keeps its TDM channels open and its bus
// clocking on. When the bus loses its clock, the lock holds the channels and the watch lets bus
// clocking go.
TEST(MixerMuteLock, ACardClockedOverAGoodTdmBusKeepsItsTdmChannelsOpen) {
    sim::Machine machine;
    test::TestDriver driver(500);
    test::ClockedCard card(driver.globals(), 0);
    test::ClockedCard master(driver.globals(), 1, [](CardInfo& info) { info.sync_bus_master = 1; });
    card.Rounds(11);
    ASSERT_TRUE(SourceLocked(card.core(), kSourceTdmBus));
    card.Apply([](CardInfo& info) {
        info.clock_switch_mode = 2;
        info.pref_csrc = 2;
    });
    ASSERT_EQ(card.unit().source(), sim::ClockUnit::Source::BusClocking);
    ASSERT_EQ(card.card().Connect(), kern::STATUS_SUCCESS);
    machine.RunFor(200 * sim::kMilli);
    EXPECT_EQ(card.unit().source(), sim::ClockUnit::Source::BusClocking);
    EXPECT_GT(card.core()->sync_bus.clocking_readings, 10u);
    EXPECT_EQ(MixerOf(card.core()).lock_applied, 0);
    for (int32_t t = 16; t < 24; ++t) EXPECT_EQ(MetersOf(card.core()).channels[t].meter_lock, 0) << t;

    // The master goes, and with it the clock of the TDM bus.
    master.Apply([](CardInfo& info) { info.sync_bus_master = 0; });
    machine.RunFor(200 * sim::kMilli);
    EXPECT_EQ(MixerOf(card.core()).lock_applied, 1);
    for (int32_t t = 16; t < 24; ++t) EXPECT_EQ(MetersOf(card.core()).channels[t].meter_lock, 1) << t;
    EXPECT_NE(card.unit().source(), sim::ClockUnit::Source::BusClocking);
}

// ---- Locking ----

// The DSP memory of a hand-built card, answering for the three registers: it notes whether the
// writer held the core's control mutex.
class LockWatch : public sim::CardBehaviour {
  public:
    kern::Mutex* mutex = nullptr;
    int writes = 0;
    int unlocked = 0;

    std::string_view name() const override { return "test-dsp-lock"; }
    void Attach(sim::CardModel& card) override {
        for (uint32_t offset : {kDspAddress, kDspCoefficient, kDspInstruction}) {
            card.ClaimWrite(offset, this, [this](uint32_t) {
                ++writes;
                if (mutex == nullptr || !kern::MutexOwnedByCaller(mutex)) ++unlocked;
            });
        }
    }
    void Reset() override {}
};

TEST(MixerLocking, EveryDspWriteHoldsTheControlMutex) {
    sim::Machine machine;
    test::TestDriver driver;
    test::ClockedCard card(driver.globals(), 0);
    LockWatch& watch = card.card().model().Add<LockWatch>();
    CardCore* core = card.core();
    ASSERT_NE(core->control_mutex, nullptr);
    watch.mutex = core->control_mutex;

    const std::pair<const char*, std::function<void()>> paths[] = {
        {"level change", [&] { ApplyMixerLevel(core, 3); }},
        {"stored values", [&] { LoadMixerValues(core); }},
        {"a value", [&] { SetMixerValue(core, MixerAddress{kTargetChannel, 3, kChnGain, 0}, 0x1000); }},
        {"an output", [&] { SetOutputValueDirect(core, 5, kOutVolRight, 0x1000); }},
        {"a source", [&] { SetPairSource(&core->groups[1].play[2], 17); }},
        {"the routing", [&] { ReapplyStreamRouting(core); }},
        {"the mute lock",
         [&] {
             card.unit().SetMixerStatusBit0(false);
             for (int i = 0; i < 4; ++i) MuteLockScan(core);
         }},
    };
    for (const auto& [what, run] : paths) {
        SCOPED_TRACE(what);
        const int before = watch.writes;
        run();
        EXPECT_GT(watch.writes, before);
        EXPECT_EQ(watch.unlocked, 0);
        EXPECT_FALSE(kern::MutexOwnedByCaller(core->control_mutex));
    }
    EXPECT_EQ(MetersOf(core).channels[16].meter_lock, 1);
}

}  // namespace
}  // namespace nelvo8
