// The card model's MIDI unit: input bytes at the wire's pace through the FIFO and the latch,
// outputs that drain at the wire's pace and lose what finds them full, the hardware thru, the
// faults a test provokes and the driver's mistakes the unit counts.
#include "sim/card/midi_unit.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sim/machine.h"
#include "sim/pnp.h"

namespace sim {
namespace {

constexpr uint64_t kBase = 0xF0000000;
constexpr int kVector = 16;
constexpr Nanos kByte = MidiUnit::kByteTime;
constexpr uint32_t kAvailable = MidiUnit::kDataAvailable;
constexpr uint32_t kReady = MidiUnit::kByteReady;

uint32_t OutputOffset(int j) {
    return card::wr::kMidiOut0 + 4 * static_cast<uint32_t>(j);
}

// A bare card with only its MIDI unit, driven through its registers at the model's own offsets.
// Public, so that the cases of a table reach it.
class MidiCard : public ::testing::Test {
  public:
    uint32_t Status() { return card_.Read32(card::rd::kMidiStatus); }
    void Fetch() { card_.Write32(card::wr::kMidiFetch, 0); }
    uint32_t Data() { return card_.Read32(card::rd::kMidiData); }
    void Put(int j, uint32_t byte) { card_.Write32(OutputOffset(j), byte); }
    void Feed(std::vector<uint8_t> bytes) { midi_.FeedInput(bytes); }
    // The driver's read of one byte: fetch, wait for the latch, read it.
    uint32_t TakeByte() {
        Fetch();
        EXPECT_EQ(Status() & kReady, 0u) << "the latch is ready the moment it was asked";
        m_.RunFor(MidiUnit::kLatchDelay);
        EXPECT_NE(Status() & kReady, 0u);
        return Data();
    }
    std::vector<uint8_t> Bytes(int j) {
        std::vector<uint8_t> out;
        for (const auto& s : midi_.Sent(j)) out.push_back(s.byte);
        return out;
    }

    Machine m_;
    CardModel card_{m_, "PCI\\VEN_5AD1&DEV_6C30", kBase, kVector};
    MidiUnit& midi_ = card_.Add<MidiUnit>();
};

TEST_F(MidiCard, InputBytesArriveAtTheWireRateAndComeThroughTheLatchInOrder) {
    m_.RunFor(5 * kMicro);
    Feed({0x90, 0x3C, 0x7F});
    EXPECT_EQ(Status() & kAvailable, 0u);
    m_.RunFor(kByte - 1);
    EXPECT_EQ(Status() & kAvailable, 0u) << "a byte is there before its last bit";
    m_.RunFor(1);
    EXPECT_NE(Status() & kAvailable, 0u);
    EXPECT_EQ(midi_.input_waiting(), 1u);
    EXPECT_EQ(TakeByte(), 0x90u);
    EXPECT_EQ(Status() & kAvailable, 0u) << "the second byte is still on the wire";

    // Bytes fed later queue behind those on the wire.
    Feed({0xF8});
    m_.RunFor(3 * kByte);
    EXPECT_EQ(midi_.input_waiting(), 3u);
    EXPECT_EQ(midi_.input_on_wire(), 0u);
    std::vector<uint32_t> got;
    while (Status() & kAvailable) got.push_back(TakeByte());
    EXPECT_EQ(got, (std::vector<uint32_t>{0x3C, 0x7F, 0xF8}));
    EXPECT_EQ(midi_.counters().fetches, 4u);
    EXPECT_EQ(midi_.counters().fetches_while_empty + midi_.counters().data_reads_not_ready +
                  midi_.counters().fetches_over_unread,
              0u);
}

TEST_F(MidiCard, EachOutputSendsAtTheWireRateAndIsFullAtItsCapacity) {
    midi_.set_output_capacity(4);
    for (int j = 0; j < MidiUnit::kOutputs; ++j) {
        SCOPED_TRACE(j);
        const uint32_t full = MidiUnit::kOutputFull0 << j;
        const Nanos start = m_.Now();
        for (uint32_t b = 0; b < 5; ++b) Put(j, 0x40 + b + 0x100);  // only the low byte goes out
        EXPECT_EQ(Status() & 0x38, full) << "only this output is full";
        EXPECT_EQ(midi_.counters().writes_while_full[j], 1u) << "the fifth byte found the FIFO full";
        m_.RunFor(kByte - 1);
        EXPECT_NE(Status() & full, 0u);
        m_.RunFor(1);
        EXPECT_EQ(Status() & full, 0u) << "the first byte has left";
        Put(j, 0x50);
        m_.RunFor(10 * kByte);
        const std::vector<MidiUnit::SentByte> expected = {
            {0x40, start + kByte},     {0x41, start + 2 * kByte}, {0x42, start + 3 * kByte},
            {0x43, start + 4 * kByte}, {0x50, start + 5 * kByte},
        };
        EXPECT_EQ(midi_.Sent(j), expected);
    }
    // A byte written to an idle wire goes out one byte time after it was written.
    const Nanos later = m_.Now();
    Put(0, 0x7E);
    m_.RunFor(kByte);
    EXPECT_EQ(midi_.Sent(0).back(), (MidiUnit::SentByte{0x7E, later + kByte}));
}

TEST_F(MidiCard, ThruCopiesInputBytesToTheChosenOutputsFromTheMomentTheBitsChange) {
    card_.Write32(card::wr::kMidiThru, 0x5);
    Feed({0x90, 0x3C});
    m_.RunFor(kByte);
    card_.Write32(card::wr::kMidiThru, 0x2);  // after the first byte arrived, before the second
    Feed({0x80});
    m_.RunFor(10 * kByte);

    EXPECT_EQ(Bytes(0), std::vector<uint8_t>{0x90});
    EXPECT_EQ(Bytes(1), (std::vector<uint8_t>{0x3C, 0x80}));
    EXPECT_EQ(Bytes(2), std::vector<uint8_t>{0x90});
    // A thru byte goes out one byte time after it arrived, and it still reaches the input.
    EXPECT_EQ(midi_.Sent(0)[0].time, 2 * kByte);
    EXPECT_EQ(midi_.Sent(1)[1].time, 4 * kByte);
    EXPECT_EQ(midi_.input_waiting(), 3u);

    // The driver's bytes and the thru share the wire: one after the other, none lost.
    Put(1, 0xF8);
    Feed({0xFE});
    m_.RunFor(3 * kByte);
    EXPECT_EQ(Bytes(1), (std::vector<uint8_t>{0x3C, 0x80, 0xF8, 0xFE}));
    EXPECT_EQ(midi_.Sent(1)[3].time - midi_.Sent(1)[2].time, kByte);
}

TEST_F(MidiCard, StuckOutputsNeverDrainUntilFreedAndThruBytesThatFindThemFullAreLost) {
    ASSERT_TRUE(card_.SetKnob("midi.out_stuck", 0x2));
    midi_.set_output_capacity(2);
    card_.Write32(card::wr::kMidiThru, 0x3);
    Feed({1, 2, 3});
    m_.RunFor(4 * kByte);  // the third arrives after three byte times and leaves one later
    EXPECT_EQ(Bytes(0), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(Bytes(1).empty());
    EXPECT_EQ(Status() & 0x38, 0x10u);
    EXPECT_EQ(midi_.counters().thru_dropped, (std::array<uint64_t, 3>{0, 1, 0}));
    m_.RunFor(kSecond);
    EXPECT_EQ(midi_.output_fill(1), 2u);

    ASSERT_TRUE(card_.SetKnob("midi.out_stuck", 0));
    const Nanos freed = m_.Now();
    m_.RunFor(2 * kByte);
    ASSERT_EQ(midi_.Sent(1).size(), 2u);
    EXPECT_EQ(midi_.Sent(1)[0], (MidiUnit::SentByte{1, freed + kByte}));
    EXPECT_EQ(midi_.Sent(1)[1], (MidiUnit::SentByte{2, freed + 2 * kByte}));
}

TEST_F(MidiCard, ALatchThatNeverBecomesReadyKeepsTheReadyBitOff) {
    ASSERT_TRUE(card_.SetKnob("midi.latch_never_ready", 1));
    Feed({0x90, 0x40});
    m_.RunFor(2 * kByte);
    Fetch();
    m_.RunFor(kSecond);
    EXPECT_EQ(Status() & kReady, 0u);
    EXPECT_NE(Status() & kAvailable, 0u) << "the second byte still waits";
    Data();
    EXPECT_EQ(midi_.counters().data_reads_not_ready, 1u);
}

// What a driver does wrong is counted, and the card answers as hardware would.
TEST_F(MidiCard, DriverMistakesAreCounted) {
    struct Case {
        const char* what;
        std::function<void(MidiCard&)> act;
        std::function<uint64_t(const MidiUnit::Counters&)> counter;
        std::function<void(MidiCard&)> then;
    };
    const Case cases[] = {
        {"a fetch with nothing waiting", [](MidiCard& t) { t.Fetch(); },
         [](const auto& c) { return c.fetches_while_empty; },
         [](MidiCard& t) {
             t.m_.RunFor(kMilli);
             EXPECT_EQ(t.Status() & kReady, 0u);
         }},
        {"a data read before the byte is ready",
         [](MidiCard& t) {
             t.Feed({0x55, 0x66});
             t.m_.RunFor(2 * kByte);
             EXPECT_EQ(t.TakeByte(), 0x55u);
             t.Fetch();
             EXPECT_EQ(t.Data(), 0x55u) << "the latch shows its old byte until the new one is ready";
         },
         [](const auto& c) { return c.data_reads_not_ready; }, nullptr},
        {"a fetch over a byte never read",
         [](MidiCard& t) {
             t.Feed({0x55, 0x66});
             t.m_.RunFor(2 * kByte);
             t.Fetch();
             t.m_.RunFor(kMicro);
             t.Fetch();
         },
         [](const auto& c) { return c.fetches_over_unread; },
         [](MidiCard& t) {
             t.m_.RunFor(kMicro);
             EXPECT_EQ(t.Data(), 0x66u);
         }},
        {"a fetch with a value other than 0", [](MidiCard& t) { t.card_.Write32(card::wr::kMidiFetch, 1); },
         [](const auto& c) { return c.fetch_values_not_zero; }, nullptr},
        {"a byte written to a full FIFO",
         [](MidiCard& t) {
             t.midi_.set_output_capacity(1);
             t.Put(2, 0x11);
             t.Put(2, 0x22);
         },
         [](const auto& c) { return c.writes_while_full[2]; },
         [](MidiCard& t) {
             t.m_.RunFor(kMilli);
             EXPECT_EQ(t.Bytes(2), std::vector<uint8_t>{0x11}) << "the byte is lost, as in a FIFO";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card_.Reset();
        EXPECT_EQ(c.counter(midi_.counters()), 0u);
        c.act(*this);
        EXPECT_EQ(c.counter(midi_.counters()), 1u);
        if (c.then) c.then(*this);
    }
}

TEST_F(MidiCard, AFullInputFifoLosesWhatArrivesAndAResetEmptiesTheUnit) {
    midi_.set_output_capacity(MidiUnit::kMaxOutputCapacity);
    card_.Write32(card::wr::kMidiThru, 0x1);
    std::vector<uint8_t> many(MidiUnit::kInputCapacity + 2);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i);
    Feed(many);
    m_.RunFor(static_cast<Nanos>(many.size()) * kByte);
    EXPECT_EQ(midi_.input_waiting(), MidiUnit::kInputCapacity);
    EXPECT_EQ(midi_.counters().input_overruns, 2u);
    EXPECT_EQ(TakeByte(), 0u) << "the oldest bytes stay, the newest are lost";

    Feed({0x90, 0x91});
    card_.Reset();
    EXPECT_EQ(midi_.input_waiting(), 0u);
    EXPECT_EQ(midi_.output_fill(0), 0u);
    EXPECT_EQ(midi_.thru(), 0u);
    EXPECT_EQ(Status(), 0u);
    // Bytes on the wire come from outside and arrive after the reset; the thru is off now.
    m_.RunFor(2 * kByte);
    EXPECT_EQ(midi_.input_waiting(), 2u);
    EXPECT_TRUE(midi_.Sent(0).empty());
}

TEST(MidiUnitOnTheBus, EveryPluggedCardHasItWithItsKnobs) {
    Machine m;
    for (int n = 0; n < 2; ++n) {
        const int index = m.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02");
        ASSERT_GE(index, 0);
        CardModel& card = *m.pnp().Card(index);
        MidiUnit* midi = card.Find<MidiUnit>();
        ASSERT_NE(midi, nullptr);
        EXPECT_TRUE(card.SetKnob("midi.out_capacity", 6));
        EXPECT_EQ(midi->output_capacity(), 6u);
        EXPECT_FALSE(card.SetKnob("midi.out_capacity", 0)) << "a FIFO holds at least a byte";
        EXPECT_FALSE(card.SetKnob("midi.out_stuck", 8)) << "there are three outputs";
        EXPECT_TRUE(card.SetKnob("midi.latch_never_ready", 1));
        EXPECT_TRUE(midi->latch_never_ready());
    }
}

}  // namespace
}  // namespace sim
