// The card model's DSP: its memory written in the driver's order (and the orders that break
// it), programs built with the driver's own formulas mixing play channels and inputs into sums
// and onto the physical outputs, the inputs with their converter gain, and the peak meters.
#include "sim/card/dsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "sim/card/clock_unit.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/phys_memory.h"
#include "sim/pnp.h"

namespace sim {
namespace {

constexpr const char* kHardwareId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

// ---- The driver's view of the DSP program ----

// A gain as the driver turns it into a coefficient: round-half-up(x x 8192), 16 bits.
uint16_t Coefficient(double x) {
    return static_cast<uint16_t>(static_cast<uint32_t>(std::floor(x * 8192 + 0.5)));
}

// Position j of every mixing block: play channels 0..7, then record channels 0..15, the last
// one carrying the sum destination in its low byte.
uint16_t BlockWord(uint32_t j) {
    if (j < 8) return static_cast<uint16_t>(4096 * j + 1024);
    if (j < 23) return static_cast<uint16_t>(4096 * (j - 8) + 3840);
    return 0xFF2C;
}

constexpr uint32_t kBankSums = 2, kBankPlay = 4, kBankRecord = 15;

struct Program {
    uint32_t mixing;
    std::array<uint16_t, 256> instr{};
    std::array<uint16_t, 256> coef{};

    explicit Program(uint32_t level) : mixing(48u << (level - 1)) {
        for (uint32_t w = 0; w < mixing; ++w) instr[w] = BlockWord(w % 24);
    }
    // The master words of a DSP channel (0..7 play, 8..15 analog inputs, 16..23 TDM inputs).
    void Master(uint32_t channel, double left, double right) {
        coef[channel] = Coefficient(left);
        coef[channel + 24] = Coefficient(right);
    }
    // Stereo sum s sent to output d, or nowhere for d < 0.
    void SumDestination(uint32_t s, int d) {
        uint16_t& left = instr[24 * (2 * s + 1) - 1];
        uint16_t& right = instr[24 * (2 * s + 2) - 1];
        left = static_cast<uint16_t>((left & 0xFF00) | (d < 0 ? 2 : d * 32 + 15));
        right = static_cast<uint16_t>((right & 0xFF00) | (d < 0 ? 2 : d * 32 + 31));
    }
    // Output o's words for source s of bank k, with the output volumes (0x8000 = unity).
    void Output(uint32_t o, uint32_t s, uint32_t k, uint32_t left_volume, uint32_t right_volume) {
        const uint32_t e = (o * 32 + s * 8192 + k * 256) & 0xFFFF;
        instr[mixing + 15 - 2 * o] = static_cast<uint16_t>(e + 11);
        instr[mixing + 14 - 2 * o] = static_cast<uint16_t>(e + 4123);
        coef[mixing + 15 - 2 * o] = static_cast<uint16_t>(left_volume / 4);
        coef[mixing + 14 - 2 * o] = static_cast<uint16_t>(right_volume / 4);
    }
};

void WriteWord(CardModel& card, uint32_t position, uint16_t instruction, uint16_t coefficient) {
    card.Write32(DspUnit::kAddressRegister, position);
    card.Write32(DspUnit::kCoefficientRegister, coefficient);
    card.Write32(DspUnit::kInstructionRegister, instruction);
}

void BulkLoad(CardModel& card, const Program& p) {
    card.Write32(DspUnit::kAddressRegister, 0);
    for (uint32_t w = 0; w < 256; ++w) {
        card.Write32(DspUnit::kCoefficientRegister, p.coef[w]);
        card.Write32(DspUnit::kInstructionRegister, p.instr[w]);
    }
}

// A converter register as the driver shifts it out: each write twice, 0 before and after.
void WriteConverter(CardModel& card, uint32_t select_mask, uint32_t reg, uint32_t data) {
    auto twice = [&](uint32_t v) {
        card.Write32(card::wr::kConverterSerial, v);
        card.Write32(card::wr::kConverterSerial, v);
    };
    twice(0);
    const uint32_t word = ((reg | 0xA0) << 8) | data;
    for (int i = 15; i >= 0; --i) {
        const uint32_t bit = word >> i & 1;
        twice(select_mask | bit);
        twice(select_mask | bit | 0x2);
    }
    twice(0);
}

// ---- A plugged card with a 256-sample ring (halves of 128 at 48 kHz) ----

class DspCard {
  public:
    static constexpr uint32_t L = 256;

    explicit DspCard(Machine& m) : m_(m) {
        const int index = m.pnp().Plug(kHardwareId);
        EXPECT_GE(index, 0);
        card_ = m.pnp().Card(index);
        dsp_ = card_->Find<DspUnit>();
        dsp_->set_capture_limit(L);
        ring_ = static_cast<int32_t*>(
            m.memory().Allocate(64 * L * 4, 0xFFFFFFFF, BlockKind::CommonBuffer, nullptr, &logical_, card_));
        std::memset(ring_, 0, 64 * L * 4);
    }
    ~DspCard() { m_.memory().Free(ring_); }

    int32_t* Ring(uint32_t channel) { return ring_ + size_t{channel} * L; }
    // A ring word's 24 bits at the DSP's full scale, and a full-scale sample as its ring word.
    static int32_t Full(int32_t word) { return static_cast<int32_t>(static_cast<uint32_t>(word) << 8); }
    static int32_t Word(int32_t full) { return full >> 8; }
    void SpeedMode(uint32_t level) { card_->Write32(card::wr::kSpeedMode, level); }
    // Runs the ring once round (two halves) and stops it; the start waits for the card as a
    // driver's handshake does.
    void RunRing(uint32_t play, uint32_t record, uint32_t rounds = 1) {
        const DmaEngine& dma = *card_->Find<DmaEngine>();
        card_->Write32(card::wr::kDmaBase, static_cast<uint32_t>(logical_));
        card_->Write32(card::wr::kDmaBlocks, L / 16);
        card_->Write32(card::wr::kPlayEnables, play);
        card_->Write32(card::wr::kRecordEnables, record);
        if ((card_->status() & card::status::kDmaReady) == 0) m_.RunFor(dma.ready_delay());
        card_->Write32(card::wr::kDmaControl, 0x2);
        m_.RunFor(dma.start_delay());
        card_->Write32(card::wr::kDmaControl, 0x3);
        card_->Read32(card::rd::kStatus);
        m_.RunFor(rounds * L * kSecond / 48000 + kMilli);
        card_->Write32(card::wr::kDmaControl, 0);
    }
    uint32_t Peak(uint32_t position) {
        card_->Write32(card::wr::kPeakIndex, position);
        return card_->Read32(card::rd::kPeakData);
    }

    CardModel& card() { return *card_; }
    DspUnit& dsp() { return *dsp_; }

  private:
    Machine& m_;
    CardModel* card_ = nullptr;
    DspUnit* dsp_ = nullptr;
    int32_t* ring_ = nullptr;
    uint64_t logical_ = 0;
};

TEST(CardDsp, WordsInTheDriversOrderLandInTheImagesAndBrokenOrdersAreCounted) {
    Machine m;
    DspCard c(m);
    DspUnit& dsp = c.dsp();

    Program p(3);
    for (uint32_t ch = 0; ch < 24; ++ch) p.Master(ch, 0.001 * ch, 1.0 - 0.01 * ch);
    p.SumDestination(0, 0);
    p.Output(7, 3, kBankPlay, 0x8000, 0xFFFF);
    BulkLoad(c.card(), p);
    EXPECT_EQ(dsp.instructions(), p.instr);
    EXPECT_EQ(dsp.coefficients(), p.coef);
    EXPECT_EQ(dsp.address(), 256u);  // ran to the end, as the bulk load leaves it
    WriteWord(c.card(), 37, 0xBEEF, 0x1234);
    EXPECT_EQ(dsp.instructions()[37], 0xBEEF);
    EXPECT_EQ(dsp.coefficients()[37], 0x1234);
    EXPECT_EQ(dsp.address(), 38u);
    EXPECT_EQ(dsp.counters().write_order_faults, 0u);
    EXPECT_EQ(dsp.counters().instruction_writes, 257u);

    struct Write {
        uint32_t offset;
        uint32_t value;
    };
    constexpr uint32_t A = DspUnit::kAddressRegister, C = DspUnit::kCoefficientRegister,
                       I = DspUnit::kInstructionRegister;
    struct Case {
        const char* what;
        std::vector<Write> writes;
        uint64_t faults;
        uint32_t position;  // where the words would land
        uint16_t instr;     // what the images then hold there
        uint16_t coef;
    };
    const Case cases[] = {
        {"instruction without coefficient", {{A, 5}, {I, 0x1111}}, 1, 5, 0x1111, 0},
        {"coefficient twice", {{A, 6}, {C, 1}, {C, 2}, {I, 0x2222}}, 1, 6, 0x2222, 2},
        {"coefficient left by a new address", {{A, 7}, {C, 9}, {A, 8}, {C, 3}, {I, 0x3333}}, 1, 8, 0x3333, 3},
        {"address out of range", {{A, 256}, {C, 4}, {I, 0x4444}}, 3, 0, 0, 0},
        {"auto-increment past 255", {{A, 255}, {C, 5}, {I, 0x5555}, {C, 6}, {I, 0x6666}}, 2, 255, 0x5555, 5},
    };
    for (const Case& k : cases) {
        c.card().Reset();
        for (const Write& w : k.writes) c.card().Write32(w.offset, w.value);
        EXPECT_EQ(dsp.counters().write_order_faults, k.faults) << k.what;
        EXPECT_FALSE(dsp.last_fault().empty()) << k.what;
        EXPECT_EQ(dsp.instructions()[k.position], k.instr) << k.what;
        EXPECT_EQ(dsp.coefficients()[k.position], k.coef) << k.what;
        // A word past 255 must not wrap round to position 0.
        if (k.position != 0) {
            EXPECT_EQ(dsp.instructions()[0], 0) << k.what;
        }
    }
    EXPECT_NE(dsp.last_fault().find("255"), std::string::npos);
}

// Play channel 0 and analog input 2 mixed into the master with pan-like coefficients; the
// master routed to output 0 and (as its non-owner) output 3 at half volume; outputs 5, 6 and 7
// straight from a play pair, a record pair and the play pair again at nearly twice.
TEST(CardDsp, AProgramBuiltWithTheDriversFormulasMixesAndRoutes) {
    for (uint32_t level = 1; level <= 3; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        Machine m;
        DspCard c(m);
        constexpr int32_t kAnalog = 4000000;
        ASSERT_TRUE(c.dsp().SetInputSignal(InputKind::Analog, 2, Signal::Constant(kAnalog)));
        ASSERT_TRUE(c.dsp().SetInputSignal(InputKind::Analog, 3, Signal::Ramp(-1000, 7)));
        for (uint32_t i = 0; i < DspCard::L; ++i) {
            c.Ring(0)[i] = static_cast<int32_t>(4000 * i) - 400000;
            c.Ring(2)[i] = i % 16 == 3 ? 0x600000 : i % 16 == 4 ? -0x600000 : static_cast<int32_t>(i * 3) - 500;
            c.Ring(3)[i] = -static_cast<int32_t>(i * 11);
        }

        Program p(level);
        p.Master(0, 1.0, 0.5);     // play channel 0
        p.Master(10, 0.25, 1.0);  // analog input 2
        p.SumDestination(0, 0);
        p.Output(0, 0, kBankSums, 0x8000, 0x8000);
        p.Output(3, 0, kBankSums, 0x4000, 0x8000);
        p.Output(5, 1, kBankPlay, 0x8000, 0x8000);
        p.Output(6, 9, kBankRecord, 0x8000, 0x8000);
        p.Output(7, 1, kBankPlay, 0xFFFF, 0x8000);
        c.SpeedMode(level);
        BulkLoad(c.card(), p);
        c.RunRing(0b1101, 0);
        ASSERT_EQ(c.dsp().counters().halves, 2u);

        std::vector<std::vector<int32_t>> out;
        for (uint32_t ch = 0; ch < DspUnit::kOutputs; ++ch) {
            out.push_back(c.dsp().output(ch));
            ASSERT_EQ(out.back().size(), DspCard::L) << ch;
        }
        for (uint32_t i = 0; i < DspCard::L; ++i) {
            SCOPED_TRACE("sample " + std::to_string(i));
            const int32_t play0 = DspCard::Full(c.Ring(0)[i]), play2 = DspCard::Full(c.Ring(2)[i]),
                          play3 = DspCard::Full(c.Ring(3)[i]);
            const int32_t left = play0 + kAnalog / 4, right = play0 / 2 + kAnalog;
            ASSERT_EQ(out[0][i], left);
            ASSERT_EQ(out[1][i], right);
            ASSERT_EQ(out[6][i], left / 2);
            ASSERT_EQ(out[7][i], right);
            ASSERT_EQ(out[10][i], play2);
            ASSERT_EQ(out[11][i], play3);
            ASSERT_EQ(out[12][i], kAnalog);
            ASSERT_EQ(out[13][i], -1000 + 7 * static_cast<int32_t>(i));
            // Volume 0xFFFF: coefficient 0x3FFF, saturated at the ends of the 32-bit range.
            const auto scaled = static_cast<int32_t>(std::floor(play2 * (0x3FFF / 8192.0)));
            ASSERT_EQ(out[14][i], i % 16 == 3   ? std::numeric_limits<int32_t>::max()
                                  : i % 16 == 4 ? std::numeric_limits<int32_t>::min()
                                                : scaled);
            ASSERT_EQ(out[15][i], play3);
            for (uint32_t silent : {2u, 3u, 4u, 5u, 8u, 9u}) ASSERT_EQ(out[silent][i], 0) << silent;
        }
    }
}

// Level 0 runs no program; a program made for one level means nothing at another, since the
// output words sit after that level's mixing words.
TEST(CardDsp, OnlyTheLevelTheProgramWasBuiltForSounds) {
    struct Case {
        uint32_t speed_mode;
        bool sounds;
    };
    for (Case k : {Case{0, false}, Case{1, true}, Case{2, false}}) {
        Machine m;
        DspCard c(m);
        c.dsp().SetInputSignal(InputKind::Tdm, 5, Signal::Constant(123456));
        Program p(1);
        p.Master(21, 1.0, 1.0);
        p.SumDestination(0, 2);
        p.Output(2, 2, kBankSums, 0x8000, 0x8000);
        BulkLoad(c.card(), p);
        c.SpeedMode(k.speed_mode);
        c.RunRing(0, 0);
        EXPECT_EQ(c.dsp().level(), k.speed_mode);
        const std::vector<int32_t> left = c.dsp().output(4), right = c.dsp().output(5);
        ASSERT_EQ(left.size(), DspCard::L);
        EXPECT_EQ(left, std::vector<int32_t>(DspCard::L, k.sounds ? 123456 : 0)) << k.speed_mode;
        EXPECT_EQ(right, left) << k.speed_mode;
    }
}

// The converter gain scales an analog input for the recording and for the DSP alike; the TDM
// inputs take no gain, and the test pattern still overrides what a record channel hears.
TEST(CardDsp, ConverterGainScalesTheAnalogInputs) {
    Machine m;
    DspCard c(m);
    constexpr int32_t kLevel = 0x10000000;
    for (uint32_t i = 0; i < 3; ++i) c.dsp().SetInputSignal(InputKind::Analog, i, Signal::Constant(kLevel));
    c.dsp().SetInputSignal(InputKind::Tdm, 0, Signal::Constant(-kLevel));
    Program p(1);
    p.Output(0, 8, kBankRecord, 0x8000, 0x8000);  // record pair 8: analog inputs 0 and 1
    c.SpeedMode(1);
    BulkLoad(c.card(), p);
    const uint32_t record = 0b111 | 1u << 8;  // record channels 32, 33, 34 and 40

    c.RunRing(0, record);  // no gain written yet: unity
    EXPECT_EQ(c.Ring(32)[0], DspCard::Word(kLevel));
    EXPECT_EQ(c.Ring(33)[DspCard::L - 1], DspCard::Word(kLevel));

    WriteConverter(c.card(), 1u << 2, 4, 0x40);  // converter 0 left: half
    WriteConverter(c.card(), 1u << 2, 5, 0xFF);  // converter 0 right: 255/128
    WriteConverter(c.card(), 1u << 3, 4, 0x00);  // converter 1 left: silent
    c.dsp().ClearOutputs();
    c.RunRing(0, record);
    const int32_t half = kLevel / 2, loud = static_cast<int32_t>(int64_t{kLevel} * 255 / 128);
    EXPECT_EQ(std::vector<int32_t>(c.Ring(32), c.Ring(32) + DspCard::L), std::vector<int32_t>(DspCard::L, DspCard::Word(half)));
    EXPECT_EQ(std::vector<int32_t>(c.Ring(33), c.Ring(33) + DspCard::L),
              std::vector<int32_t>(DspCard::L, DspCard::Word(loud)));
    EXPECT_EQ(c.Ring(34)[5], 0);
    EXPECT_EQ(c.Ring(40)[5], DspCard::Word(-kLevel));
    EXPECT_EQ(c.dsp().output(0), std::vector<int32_t>(DspCard::L, half));
    EXPECT_EQ(c.dsp().output(1), std::vector<int32_t>(DspCard::L, loud));

    c.card().Find<DmaEngine>()->set_input(33, DmaEngine::Input::Pattern);
    c.RunRing(0, record);
    EXPECT_EQ(c.Ring(33)[9], DmaEngine::PatternSample(33, 9));
    EXPECT_EQ(c.Ring(32)[9], DspCard::Word(half));

    EXPECT_FALSE(c.dsp().SetInputSignal(InputKind::Tdm, 8, Signal::Constant(1)));
    EXPECT_FALSE(c.dsp().SetInputSignal(InputKind::Analog, 0, Signal::Sine(-1.0, 5)));
    EXPECT_FALSE(c.dsp().SetInputSignal(InputKind::Analog, 0, Signal::Sine(std::numeric_limits<double>::quiet_NaN(), 5)));
    EXPECT_EQ(c.dsp().input_signal(InputKind::Analog, 0).value, kLevel);
}

TEST(CardDsp, PeaksAndAnalogFlagsAreReadAndCleared) {
    Machine m;
    DspCard c(m);
    DspUnit& dsp = c.dsp();
    dsp.SetInputSignal(InputKind::Analog, 3, Signal::Constant(0x7FFF0000));          // full scale
    dsp.SetInputSignal(InputKind::Analog, 4, Signal::Constant(-0x7FFEFFFF));         // just under
    dsp.SetInputSignal(InputKind::Analog, 5, Signal::Constant(0x41000000));          // over with gain
    dsp.SetInputSignal(InputKind::Tdm, 2, Signal::Sine(1000, 0x40000000));          // peaks at 1/4 cycle
    WriteConverter(c.card(), 1u << 4, 5, 0xFF);  // converter 2 right = analog input 5
    c.Ring(9)[17] = DspCard::Word(std::numeric_limits<int32_t>::min());
    c.Ring(1)[3] = DspCard::Word(0x12345678);
    c.Ring(7)[200] = 0x7FFFFFFF;  // not enabled: heard nowhere
    Program p(1);
    p.Output(4, 4, kBankPlay, 0x8000, 0x8000);  // play channels 8, 9 on output 4
    c.SpeedMode(1);
    BulkLoad(c.card(), p);
    c.RunRing(1u << 9 | 1u << 1, 0);

    struct Case {
        uint32_t position;
        uint32_t peak;
    };
    const Case cases[] = {
        {3, 32767},             // 0x7FFF0000: high word 0x7FFF
        {4, 32767},             // -0x7FFEFFFF: high word -32767
        {5, 32767},             // 0x41000000 x 255/128, saturated to positive full scale
        {18, 16384},            // TDM input 2: 0x40000000
        {9, 0x1234},            // play channel 1: 0x12345678
        {25, 32768},            // play channel 9 at negative full scale
        {15, 0},                // play channel 7 was not enabled
        {41, 32768},            // output 4 right: play channel 9 x 4, saturated negative
        {40, 0},                // output 4 left: play channel 8, silent
        {0, 0},
        {47, 0},
        {48, 0},
        {63, 0},
    };
    for (const Case& k : cases) EXPECT_EQ(c.Peak(k.position), k.peak) << k.position;
    for (const Case& k : cases) EXPECT_EQ(c.Peak(k.position), 0u) << "after a read, " << k.position;

    EXPECT_EQ(c.card().Read32(card::rd::kAnalogPeaks), 1u << 3 | 1u << 5);
    EXPECT_EQ(c.card().Read32(card::rd::kAnalogPeaks), 0u);

    // The next round sets them again; a reset of the card clears them unread.
    c.RunRing(1u << 9, 0);
    EXPECT_EQ(dsp.analog_peaks(), 1u << 3 | 1u << 5);
    EXPECT_EQ(dsp.peak(25), 32768u);
    c.card().Reset();
    EXPECT_EQ(c.card().Read32(card::rd::kAnalogPeaks), 0u);
    EXPECT_EQ(c.Peak(25), 0u);
}

// Programs read a peak as linear with 32768 = full scale: the magnitude of the sample's high
// word, so negative full scale reads one more than positive full scale. One sample per play
// channel, the rest of each ring silent.
TEST(CardDsp, APeakIsTheMagnitudeOfTheHighWord) {
    struct Case {
        const char* name;
        int32_t sample;
        uint32_t peak;
    };
    const Case cases[] = {
        {"positive full scale", std::numeric_limits<int32_t>::max(), 32767},
        {"negative full scale", std::numeric_limits<int32_t>::min(), 32768},
        {"silence", 0, 0},
        {"below one step", 0xFFFF, 0},
        {"one step", 0x10000, 1},
        {"minus one step", -0x10000, 1},
        {"minus one, whose high word is -1", -1, 1},
        {"half scale", 0x40000000, 16384},
        {"minus half scale", -0x40000000, 16384},
        {"one step below negative full scale", -0x7FFF0000, 32767},
        {"just past it", -0x7FFF0001, 32768},
    };
    static_assert(std::size(cases) <= 16, "one play channel with a meter per case");
    Machine m;
    DspCard c(m);
    uint32_t play = 0;
    for (uint32_t ch = 0; ch < std::size(cases); ++ch) {
        c.Ring(ch)[DspCard::L / 2 + 7] = DspCard::Word(cases[ch].sample);
        play |= 1u << ch;
    }
    c.RunRing(play, 0);
    for (uint32_t ch = 0; ch < std::size(cases); ++ch) {
        const uint32_t position = ch < 8 ? 8 + ch : 24 + (ch - 8);
        EXPECT_EQ(c.Peak(position), cases[ch].peak) << cases[ch].name;
        EXPECT_EQ(DspUnit::PeakOf(cases[ch].sample), cases[ch].peak) << cases[ch].name;
    }
}

// A sine of whole hertz is computed once per period and then repeated; it must stay exactly
// what the formula gives at every sample, past many periods and through a gain. A sine of a
// fraction of a hertz is computed sample by sample. Four rounds of the ring: samples 768..1023.
TEST(CardDsp, SinesAreExactAtEverySample) {
    struct Case {
        double frequency;
        int32_t amplitude;
        uint8_t gain;  // of the analog input the sine is on
    };
    const Case cases[] = {
        {1000, std::numeric_limits<int32_t>::max(), 0x80},  // period 48
        {440, 0x40000000, 0x40},                            // period 600, at half gain
        {997.25, -0x30000000, 0x80},                        // no whole period
        {19999, 0x7FFF0000, 0xFF},                          // period 48000, saturated by the gain
    };
    Machine m;
    DspCard c(m);
    for (uint32_t j = 0; j < std::size(cases); ++j) {
        ASSERT_TRUE(c.dsp().SetInputSignal(InputKind::Analog, j, Signal::Sine(cases[j].frequency, cases[j].amplitude)));
        WriteConverter(c.card(), 1u << (2 + j / 2), 4 + j % 2, cases[j].gain);
    }
    constexpr uint32_t kRounds = 4;
    c.RunRing(0, 0b1111, kRounds);
    for (uint32_t j = 0; j < std::size(cases); ++j) {
        for (uint32_t i = 0; i < DspCard::L; ++i) {
            const double k = (kRounds - 1) * DspCard::L + i;
            const double cycles = std::fmod(cases[j].frequency * k, 48000.0) / 48000;
            const double v = cases[j].amplitude * std::sin(2 * std::numbers::pi * cycles);
            const int64_t expected = std::clamp<int64_t>(std::llround(v) * cases[j].gain / 128, INT32_MIN, INT32_MAX);
            ASSERT_EQ(c.Ring(32 + j)[i], DspCard::Word(static_cast<int32_t>(expected))) << cases[j].frequency << " Hz, sample " << k;
        }
    }
}

// The DSP skips a source only when it is silent over the whole half: a single sample in either
// half of a play channel reaches both a sum and a straight route.
TEST(CardDsp, OneSampleInAHalfIsHeard) {
    Machine m;
    DspCard c(m);
    c.Ring(5)[3] = DspCard::Word(0x1234500);
    c.Ring(5)[DspCard::L - 1] = -1;  // the smallest step below zero
    Program p(1);
    p.Master(5, 1.0, 0.0);
    p.SumDestination(0, 0);
    p.Output(0, 0, kBankSums, 0x8000, 0x8000);
    p.Output(1, 2, kBankPlay, 0x8000, 0x4000);  // play channels 4 and 5
    c.SpeedMode(1);
    BulkLoad(c.card(), p);
    c.RunRing(1u << 4 | 1u << 5, 0);
    std::vector<int32_t> expected(DspCard::L, 0);
    expected[3] = 0x1234500;
    expected[DspCard::L - 1] = -256;
    EXPECT_EQ(c.dsp().output(0), expected);  // the master, left
    EXPECT_EQ(c.dsp().output(1), std::vector<int32_t>(DspCard::L, 0));
    expected[3] /= 2;
    expected[DspCard::L - 1] = -128;
    EXPECT_EQ(c.dsp().output(3), expected);
    EXPECT_EQ(c.Peak(32), 0x123u);
}

// ---- Everything at once, against digests of what the model once produced ----

// FNV-1a over 32-bit words.
class Digest {
  public:
    void Add(uint32_t word) {
        for (int i = 0; i < 4; ++i) {
            hash_ ^= word >> (8 * i) & 0xFF;
            hash_ *= 0x100000001B3ull;
        }
    }
    void Add(const int32_t* samples, size_t count) {
        for (size_t i = 0; i < count; ++i) Add(static_cast<uint32_t>(samples[i]));
    }
    uint64_t value() const { return hash_; }

  private:
    uint64_t hash_ = 0xCBF29CE484222325ull;
};

// A program of random words drawn mostly from what the DSP understands (play and record
// channels, sum slots, sum destinations and output codes, some of them repeated), with zero,
// small and full-scale coefficients; one generator seed per level.
Program RandomProgram(uint32_t level, uint32_t seed) {
    std::mt19937 gen(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
    Program p(level);
    auto source = [&](bool sums) {
        const uint32_t banks[] = {kBankPlay, kBankPlay, kBankPlay, kBankRecord, kBankRecord, kBankRecord, 7,
                                  kBankSums, kBankSums, kBankSums};
        return static_cast<uint16_t>(pick(16) << 12 | banks[pick(sums ? 10 : 7)] << 8);
    };
    auto coefficient = [&] {
        switch (pick(8)) {
            case 0: return uint16_t{0};
            case 1: return uint16_t{0xFFFF};
            case 2:
            case 3: return uint16_t{8192};
            default: return static_cast<uint16_t>(pick(4096));
        }
    };
    for (uint32_t w = 0; w < p.mixing; ++w) {
        p.instr[w] = static_cast<uint16_t>(source(false) | pick(256));
        p.coef[w] = coefficient();
        if (w % 24 == 23) {
            // Slots of the first four outputs only, so that blocks meet in them; now and then nowhere.
            const uint32_t d = pick(4);
            const uint32_t codes[] = {d * 32 + 15, d * 32 + 31, d * 32 + 15, d * 32 + 31, 2, 14};
            p.instr[w] = static_cast<uint16_t>((p.instr[w] & 0xFF00) | codes[pick(6)]);
        }
    }
    for (uint32_t k = 0; k < 16; ++k) {
        const uint32_t o = pick(8);
        const uint32_t codes[] = {o * 32 + 11, o * 32 + 27, o * 32 + 11, o * 32 + 27, o * 32 + 11, o * 32 + 27, 3};
        p.instr[p.mixing + k] = static_cast<uint16_t>(source(true) | codes[pick(7)]);
        p.coef[p.mixing + k] = coefficient();
    }
    return p;
}

// Random programs at every level over live inputs at several gains, play rings full of ramps,
// extremes, sparse and silent halves, and rounds with the test pattern, loopback and level 0:
// every output, every record ring and every meter, digested. The digests were recorded from
// the plain sample-by-sample model, and again when the rings took their samples right-justified
// in 24 bits; any change to the arithmetic or to what is heard changes them.
TEST(CardDsp, OutputsRecordsAndMetersOfARichScenarioStayAsRecorded) {
    Machine m;
    DspCard c(m);
    DspUnit& dsp = c.dsp();
    constexpr uint32_t kRounds = 3;  // ring rounds per run
    dsp.set_capture_limit(kRounds * DspCard::L);

    dsp.SetInputSignal(InputKind::Analog, 0, Signal::Sine(997, 0x60000000));
    dsp.SetInputSignal(InputKind::Analog, 1, Signal::Ramp(-0x7FFFFF00, 0x1234567));
    dsp.SetInputSignal(InputKind::Analog, 2, Signal::Constant(0x70000000));  // overloads at any gain above unity
    dsp.SetInputSignal(InputKind::Analog, 4, Signal::Constant(-0x12345678));
    dsp.SetInputSignal(InputKind::Analog, 5, Signal::Sine(19000, 0x7FFFFFFF));
    dsp.SetInputSignal(InputKind::Analog, 7, Signal::Ramp(5, -3));
    dsp.SetInputSignal(InputKind::Tdm, 0, Signal::Sine(440, 0x10000000));
    dsp.SetInputSignal(InputKind::Tdm, 3, Signal::Constant(std::numeric_limits<int32_t>::min()));
    dsp.SetInputSignal(InputKind::Tdm, 7, Signal::Ramp(0, 0x10001));
    WriteConverter(c.card(), 1u << 2, 5, 0xC0);  // analog 1 at 1.5
    WriteConverter(c.card(), 1u << 3, 4, 0xFF);  // analog 2 at 255/128
    WriteConverter(c.card(), 1u << 4, 5, 0x01);  // analog 5 at 1/128
    WriteConverter(c.card(), 1u << 5, 4, 0x00);  // analog 6 silent (and silent anyway)

    std::mt19937 gen(20240611);
    auto fill_rings = [&] {
        for (uint32_t ch = 0; ch < 32; ++ch) {
            int32_t* r = c.Ring(ch);
            for (uint32_t i = 0; i < DspCard::L; ++i) {
                switch (ch % 8) {
                    case 0: r[i] = static_cast<int32_t>(gen()); break;
                    case 1: r[i] = i % 2 == 0 ? INT32_MAX : INT32_MIN; break;
                    case 2: r[i] = 0; break;
                    case 3: r[i] = i == DspCard::L - 1 ? 1 : 0; break;  // one sample in the second half
                    case 4: r[i] = i == 5 ? -1 : 0; break;              // one sample in the first half
                    case 5: r[i] = static_cast<int32_t>(i * 0x01010101u - 0x40000000u); break;
                    case 6: r[i] = static_cast<int32_t>(gen() >> 12) - 0x80000; break;
                    default: r[i] = static_cast<int32_t>(gen() | 0x80000000u); break;
                }
            }
        }
    };
    // Play channel 6 and 13 are not enabled: their rings hold sound that nobody hears.
    const uint32_t play = ~(1u << 6 | 1u << 13);
    const uint32_t record = 0xFFFFFFFFu;

    std::vector<uint64_t> digests;
    auto digest_round = [&] {
        Digest d;
        for (uint32_t o = 0; o < DspUnit::kOutputs; ++o) {
            const std::vector<int32_t> out = dsp.output(o);
            d.Add(static_cast<uint32_t>(out.size()));
            d.Add(out.data(), out.size());
        }
        for (uint32_t ch = 32; ch < 64; ++ch) d.Add(c.Ring(ch), DspCard::L);
        for (uint32_t pos = 0; pos < DspUnit::kPeakPositions; ++pos) d.Add(c.Peak(pos));
        d.Add(c.card().Read32(card::rd::kAnalogPeaks));
        digests.push_back(d.value());
        dsp.ClearOutputs();
    };

    for (uint32_t level = 1; level <= 3; ++level) {
        c.SpeedMode(level);
        BulkLoad(c.card(), RandomProgram(level, 77 + level));
        fill_rings();
        c.RunRing(play, record, kRounds);
        digest_round();
    }
    // Gains changed under the same program, a record channel on the test pattern.
    WriteConverter(c.card(), 1u << 2, 4, 0x40);
    WriteConverter(c.card(), 1u << 4, 5, 0xFF);
    c.card().Find<DmaEngine>()->set_input(35, DmaEngine::Input::Pattern);
    fill_rings();
    c.RunRing(play, record, kRounds);
    digest_round();
    // Loopback: the record rings hear the play rings; the DSP still hears the inputs.
    c.card().Write32(card::wr::kCardControl, 0x8);
    c.RunRing(play, record, kRounds);
    digest_round();
    c.card().Write32(card::wr::kCardControl, 0);
    // No program at level 0; the meters and records still move.
    c.SpeedMode(0);
    c.RunRing(play, record, kRounds);
    digest_round();
    // A program of the driver's formulas: masters panned, sums to several outputs, straight routes.
    Program p(2);
    for (uint32_t ch = 0; ch < 24; ++ch) p.Master(ch, 0.1 * (ch % 7), 1.0 - 0.04 * ch);
    p.SumDestination(0, 0);
    p.SumDestination(1, 1);
    p.SumDestination(2, -1);
    p.Output(0, 0, kBankSums, 0x8000, 0x8000);
    p.Output(1, 1, kBankSums, 0xFFFF, 0x2000);
    p.Output(2, 0, kBankSums, 0x4000, 0x8000);
    p.Output(3, 2, kBankPlay, 0x8000, 0xFFFF);
    p.Output(4, 8, kBankRecord, 0xFFFF, 0x8000);
    p.Output(5, 13, kBankRecord, 0x8000, 0x8000);
    p.Output(6, 7, kBankPlay, 0x8000, 0x8000);
    c.SpeedMode(2);
    BulkLoad(c.card(), p);
    fill_rings();
    c.RunRing(play, record, kRounds);
    digest_round();

    const std::vector<uint64_t> recorded = {
        0xbcf368232a5554b4ull, 0x1f25a102a3af76ebull, 0xb5fa47de287ba9b6ull, 0xd7722f12af91c7ebull,
        0xd1157d2a44676bf0ull, 0x14577e7a150c430cull, 0xb63c43603d0a3fceull,
    };
    ASSERT_EQ(digests.size(), recorded.size());
    for (size_t i = 0; i < digests.size(); ++i) {
        EXPECT_EQ(digests[i], recorded[i]) << "round " << i << ": 0x" << std::hex << digests[i];
    }
}

}  // namespace
}  // namespace sim
