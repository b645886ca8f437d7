// The audio steps as a user meets them: a tone file to play, the card's outputs written as a
// WAV file sample for sample as the card model made them, the filters the driver registered,
// and plain messages for what cannot be done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/core/card.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/card/dsp.h"
#include "tools/rig/steps.h"
#include "tools/rig/tests/run_rig.h"
#include "tools/rig/wav.h"

namespace rig {
namespace {

namespace fs = std::filesystem;

using rigtest::Result;
using rigtest::RunRig;
using rigtest::Steps;

class RigAudio : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("nv_rig_audio_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(RigAudio, ToneWritesTheSineAskedFor) {
    Result r = RunRig(
        Steps({"tone " + Path("a.wav") + " 1000 1s", "tone " + Path("b.wav") + " 440 100ms 24 1 44100 -12"}));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("48000 frames, 16-bit stereo 48000 Hz"), std::string::npos) << r.out;

    struct Case {
        std::string file;
        uint32_t bits, channels, rate;
        double hz, db;
        uint64_t frames;
    };
    const Case cases[] = {
        {"a.wav", 16, 2, 48000, 1000, -6, 48000},
        {"b.wav", 24, 1, 44100, 440, -12, 4410},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        wav::Audio a;
        std::string error;
        ASSERT_TRUE(wav::Read(Path(c.file), &a, &error)) << error;
        EXPECT_EQ(a.bits, c.bits);
        EXPECT_EQ(a.channels, c.channels);
        EXPECT_EQ(a.rate, c.rate);
        ASSERT_EQ(a.Frames(), c.frames);
        // The peak at the level asked for, at the file's own depth; the channels alike; a
        // rising zero crossing once a period.
        const double full = std::ldexp(1.0, static_cast<int>(c.bits) - 1) - 1;
        const int64_t peak = std::lround(full * std::pow(10.0, c.db / 20));
        int64_t largest = 0;
        int rising = 0;
        int64_t previous = 0;
        for (uint64_t f = 0; f < a.Frames(); ++f) {
            const int64_t v = wav::SampleAt(a, f, 0) >> (32 - c.bits);
            largest = std::max(largest, std::abs(v));
            if (previous < 0 && v >= 0) ++rising;
            previous = v;
            for (uint32_t ch = 1; ch < a.channels; ++ch)
                ASSERT_EQ(wav::SampleAt(a, f, ch), wav::SampleAt(a, f, 0));
        }
        EXPECT_LE(std::abs(largest - peak), 1) << largest << " vs " << peak;
        const double periods = c.hz * static_cast<double>(c.frames) / c.rate;
        EXPECT_LE(std::abs(rising - periods), 1.0) << rising;
    }
}

TEST_F(RigAudio, OutputsAreTheCardsOutputWordsCutTo24Bits) {
    const std::string file = Path("outputs.wav");
    std::ostringstream out;
    Rig rig(false, false, out);
    ASSERT_TRUE(rig.LoadDriver());
    // A tone at the first analog input, through the master sum at half the fader to output 0.
    for (const char* step : {"plug", "dma 0 start", "signal 0 analog0 sine 1000 0x20000000",
                             "mix 0 0 0 7 0 0x4000", "mix 0 2 0 0 0 16", "run 600ms"}) {
        ASSERT_NO_THROW(rig.Execute(step)) << step << "\n" << out.str();
    }
    rig.Execute("outputs 0 " + file);
    EXPECT_FALSE(fs::exists(file)) << "written before the run";
    rig.Execute("run 100ms");

    sim::CardModel* model = rig.ModelOf(0);
    ASSERT_NE(model, nullptr);
    sim::DspUnit* dsp = model->Find<sim::DspUnit>();
    const uint32_t rate = model->Find<sim::DmaEngine>()->sample_rate();
    ASSERT_NE(rate, 0u);
    // The reader takes what a pair plays; sixteen channels are read here as any WAV reader
    // would, from the chunks.
    const std::string bytes = rigtest::ReadFile(file);
    const size_t fmt = bytes.find("fmt ");
    const size_t data = bytes.find("data");
    ASSERT_TRUE(fmt != std::string::npos && data != std::string::npos);
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
        return v;
    };
    wav::Audio a;
    a.channels = le(fmt + 10, 2);
    a.rate = le(fmt + 12, 4);
    a.bits = le(fmt + 22, 2);
    ASSERT_EQ(a.channels, 16u);
    ASSERT_EQ(a.bits, 24u);
    a.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data + 8), bytes.end());
    EXPECT_EQ(a.rate, rate);
    const std::vector<int32_t> left = dsp->output(0);
    // The run's samples, within a half ring of its length.
    EXPECT_NEAR(static_cast<double>(left.size()), rate / 10.0, rate / 50.0);
    ASSERT_EQ(a.Frames(), left.size());
    EXPECT_NE(out.str().find("wrote " + file + ": " + std::to_string(left.size()) + " frames"),
              std::string::npos)
        << out.str();
    int sounding = 0;
    for (uint32_t o = 0; o < 16; ++o) {
        const std::vector<int32_t> words = dsp->output(o);
        ASSERT_EQ(words.size(), a.Frames()) << o;
        for (size_t f = 0; f < words.size(); ++f) {
            // The 24-bit sample is the top of the 32-bit word: the word shifted right by 8.
            const int32_t sample = wav::SampleAt(a, f, o) >> 8;
            ASSERT_EQ(sample, words[f] >> 8) << "output " << o << " frame " << f;
            sounding += words[f] != 0 ? 1 : 0;
        }
    }
    EXPECT_GT(sounding, static_cast<int>(left.size() / 2)) << "the tone reached no output";

    // One run, one file: the next run leaves it alone.
    fs::remove(file);
    rig.Execute("run 10ms");
    EXPECT_FALSE(fs::exists(file));
    rig.UnloadDriver();
}

// A card brought up with the rig as the program, for the tests that look inside the card model.
class RigAudioCard : public RigAudio {
protected:
    void SetUp() override {
        RigAudio::SetUp();
        rig_ = std::make_unique<Rig>(false, false, out_);
        ASSERT_TRUE(rig_->LoadDriver());
        Do({"plug", "run 600ms"});
        model_ = rig_->ModelOf(0);
        ASSERT_NE(model_, nullptr);
        dma_ = model_->Find<sim::DmaEngine>();
        dsp_ = model_->Find<sim::DspUnit>();
        ASSERT_TRUE(dma_ != nullptr && dsp_ != nullptr);
    }
    void TearDown() override {
        rig_->UnloadDriver();
        rig_.reset();
        RigAudio::TearDown();
    }
    void Do(const std::vector<std::string>& steps) {
        for (const std::string& step : steps) ASSERT_NO_THROW(rig_->Execute(step)) << step << "\n" << out_.str();
    }
    // What the rig printed since `from`.
    std::string Since(size_t from) const { return out_.str().substr(from); }

    std::ostringstream out_;
    std::unique_ptr<Rig> rig_;
    sim::CardModel* model_ = nullptr;
    sim::DmaEngine* dma_ = nullptr;
    sim::DspUnit* dsp_ = nullptr;
};

// The ring word a file sample becomes on its way to the card: the card's rings carry 24-bit
// samples in bits 0..23, so an 8- or 16-bit sample goes up to bit 23 (8 bits offset binary, the
// rest two's complement), a 24-bit one is its three bytes and a 32-bit one loses its low byte.
// With the sample's bits at the top of a word (as SampleAt gives them) that is one shift for
// every depth; the cases below spell the depths out.
uint32_t PlayLaw(const wav::Audio& a, uint64_t frame, uint32_t channel) {
    const uint8_t* p = a.data.data() + frame * a.BlockAlign() + channel * a.BytesPerSample();
    switch (a.bits) {
        case 8:
            return static_cast<uint32_t>(p[0] ^ 0x80) << 16;
        case 16:
            return (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8) << 8;
        case 24:
            return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                   static_cast<uint32_t>(p[2]) << 16;
        default:
            return (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                    static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24) >>
                   8;
    }
}

// Where the file lies among `words` (two channels): the first word that is not silence is one
// of the file's frames, every word before it silence, and from there every word follows the
// file frame for frame to its end, then silence to the end of the words. The driver may begin
// a stream in a half of the ring the card is already playing; the frames of that half are then
// not heard, so the sound may begin a little into the file: `skipped` says how far.
struct Alignment {
    uint64_t skipped = 0;
    std::string error;
};
Alignment Align(const std::vector<int32_t> (&words)[2], const wav::Audio& a) {
    Alignment r;
    const size_t n = std::min(words[0].size(), words[1].size());
    size_t first = 0;
    while (first < n && words[0][first] == 0 && words[1][first] == 0) ++first;
    if (first == n) {
        r.error = "nothing of the file arrived";
        return r;
    }
    auto law = [&](uint64_t k, uint32_t side) { return PlayLaw(a, k, a.channels == 1 ? 0 : side); };
    for (uint64_t k = 0; k < a.Frames(); ++k) {
        if (static_cast<uint32_t>(words[0][first]) != law(k, 0) || static_cast<uint32_t>(words[1][first]) != law(k, 1))
            continue;
        r.skipped = k;
        for (size_t i = first; i < n; ++i) {
            const uint64_t f = k + (i - first);
            for (uint32_t side = 0; side < 2; ++side) {
                const uint32_t want = f < a.Frames() ? law(f, side) : 0;
                if (static_cast<uint32_t>(words[side][i]) != want) {
                    std::ostringstream os;
                    os << "word " << i << " (file frame " << f << ") channel " << side << " is 0x" << std::hex
                       << static_cast<uint32_t>(words[side][i]) << ", the law gives 0x" << want;
                    r.error = os.str();
                    return r;
                }
            }
        }
        if (n - first + k < a.Frames())
            r.error = "the file was cut short at frame " + std::to_string(n - first + k);
        return r;
    }
    r.error = "the first sound is no frame of the file";
    return r;
}

// Files of each depth, played on pair 0 with the mixer at unity, reach the pair's rings and the
// physical outputs 0/1 bit for bit by the play law (at the outputs, the ring's 24 bits at the
// top of the DSP's word); a mono file sounds on both sides. Unity is output 0 routed to its own
// play pair (the default route) and both output volume words at 0x8000, which the DSP gets as
// coefficient 8192: x1 exactly.
TEST_F(RigAudioCard, PlayedFilesReachTheRingsAndOutputsBitExact) {
    struct Case {
        uint32_t bits, channels;
    };
    const Case cases[] = {{16, 2}, {16, 1}, {8, 1}, {24, 2}, {32, 2}};
    const nelvo8::StreamPair& pair = rig_->Core(0)->groups[0].play[0];
    Do({"mix 0 2 0 0 0 20", "mix 0 2 0 2 0 32768", "mix 0 2 0 3 0 32768"});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels");
        const std::string tone = Path("tone" + std::to_string(c.bits) + "_" + std::to_string(c.channels) + ".wav");
        const std::string outputs = Path("outputs.wav");
        // 997 Hz: no period repeats another bit for bit, so a frame out of place shows.
        Do({"tone " + tone + " 997 100ms " + std::to_string(c.bits) + " " + std::to_string(c.channels)});
        wav::Audio a;
        std::string error;
        ASSERT_TRUE(wav::Read(tone, &a, &error)) << error;
        dma_->set_capture_limit(1u << 20);
        Do({"outputs 0 " + outputs, "play 0 0 " + tone, "run 300ms"});
        EXPECT_NE(out_.str().find("played out after 4800 of 4800 frames of " + tone), std::string::npos)
            << out_.str();

        const std::vector<int32_t> ring[2] = {dma_->output(pair.channel), dma_->output(pair.channel + 1)};
        const Alignment at_ring = Align(ring, a);
        EXPECT_EQ(at_ring.error, "") << "at the rings";
        // The DSP works at full scale: an output word at unity is the ring's 24 bits shifted up,
        // with nothing below them.
        std::vector<int32_t> out[2] = {dsp_->output(0), dsp_->output(1)};
        for (std::vector<int32_t>& side : out) {
            for (int32_t& w : side) {
                ASSERT_EQ(w & 0xFF, 0) << "an output word with bits below the ring's 24";
                w = static_cast<int32_t>((static_cast<uint32_t>(w) >> 8) & 0xFFFFFF);
            }
        }
        const Alignment at_outputs = Align(out, a);
        EXPECT_EQ(at_outputs.error, "") << "at the outputs";
        // At most the half the stream began in goes unheard.
        EXPECT_LE(at_ring.skipped, dma_->ring_length() / 2);
        EXPECT_EQ(at_outputs.skipped, at_ring.skipped);
        // The outputs file was written from those words (its cut to 24 bits has its own test).
        EXPECT_NE(out_.str().find("wrote " + outputs + ": " + std::to_string(out[0].size()) + " frames"),
                  std::string::npos)
            << out_.str();
        ASSERT_TRUE(fs::exists(outputs));
        fs::remove(outputs);
    }
}

// What a pair records is what the card put into its record rings, by the record law. The
// analog inputs 0/1 (record pair 0) carry ramps, which the converters pass unchanged at the
// gain the driver sets at start (0x8000, register 0x80, x1): sample k of the run is
// start + k x step, in the ring its top 24 bits, so the recording's first sample says where in the run it began and every
// later one is known. A ramp step per depth puts the counting into the bits the depth keeps.
TEST_F(RigAudioCard, RecordedInputsArriveBitExactByTheRecordLaw) {
    struct Case {
        const char* format;
        uint32_t bits, channels;
        uint32_t step;
    };
    const Case cases[] = {
        {"16/2/48000", 16, 2, 0x10000}, {"24/2/48000", 24, 2, 0x100}, {"32/2/48000", 32, 2, 0x100},
        {"8/2/48000", 8, 2, 0x1000000}, {"16/1/48000", 16, 1, 0x10000},
    };
    // The right input starts elsewhere, so that swapped channels show.
    constexpr uint32_t kRightStart = 0x5A5A5A00;
    // The card puts an input sample, full scale at the top of 32 bits, into its ring
    // right-justified in 24 bits.
    auto ring = [](uint32_t input) { return static_cast<uint32_t>(static_cast<int32_t>(input) >> 8); };
    auto law = [](uint32_t word, uint32_t bits) -> uint32_t {
        switch (bits) {
            case 8: return ((word >> 16) - 128) & 0xFF;
            case 16: return (word >> 8) & 0xFFFF;
            case 24: return word & 0xFFFFFF;
            default: return word << 8;
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string file = Path("recorded.wav");
        Do({"signal 0 analog0 ramp 0 " + std::to_string(c.step),
            "signal 0 analog1 ramp " + std::to_string(kRightStart) + " " + std::to_string(c.step),
            "record 0 0 " + file + " 100ms " + c.format});
        wav::Audio a;
        std::string error;
        ASSERT_TRUE(wav::Read(file, &a, &error)) << error;
        ASSERT_EQ(a.bits, c.bits);
        ASSERT_EQ(a.channels, c.channels);
        ASSERT_GT(a.Frames(), 2400u);
        // A sample as the file holds it: its bytes, little-endian.
        auto sample = [&](uint64_t f, uint32_t ch) {
            const uint8_t* p = a.data.data() + f * a.BlockAlign() + ch * a.BytesPerSample();
            uint32_t v = 0;
            for (uint32_t i = 0; i < a.BytesPerSample(); ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
            return v;
        };
        // The run's sample number of the recording's first frame, from the left ramp: the
        // depth keeps 8, 16 or 24 bits of the count, enough to know every later frame.
        const uint32_t kept = c.bits == 32 ? 24 : c.bits;
        uint32_t k0 = 0;
        while (k0 < (1u << kept) && law(ring(k0 * c.step), c.bits) != sample(0, 0)) ++k0;
        ASSERT_LT(k0, 1u << kept) << "the recording does not start on the ramp";
        const uint32_t starts[2] = {0, kRightStart};
        for (uint64_t f = 0; f < a.Frames(); ++f) {
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                // The ramp wraps as the card's adder does.
                const uint32_t word = ring(starts[ch] + (k0 + static_cast<uint32_t>(f)) * c.step);
                ASSERT_EQ(sample(f, ch), law(word, c.bits)) << "frame " << f << " channel " << ch;
            }
        }
        fs::remove(file);
    }
}

// The system mixer's volume node and the card control protocol's output volume are one value:
// a node level shows as the output volume word (and its DSP coefficient, a quarter of it), and
// an output volume set through the mixer shows in the node. The level law: 36 dB is 0x8000, a
// step of 0.45 dB per sixth of a doubling below it, 0 dB word 3, any negative level word 0.
TEST_F(RigAudioCard, VolumeNodesAndTheMixerShowOneValue) {
    auto word_of = [](double db) { return static_cast<int32_t>(std::lround(std::exp2((db / 0.45 + 10) / 6))); };
    size_t from = out_.str().size();
    Do({"node 0 0 volume 30", "show nodes 0", "show mixer 0"});
    std::string o = Since(from);
    const int32_t w30 = word_of(30);
    EXPECT_NE(o.find("pair 0: volume 30.00/30.00 dB"), std::string::npos) << o;
    EXPECT_NE(o.find("output 0 kind 2 sub 0: " + std::to_string(w30)), std::string::npos) << o;
    EXPECT_NE(o.find("output 0 kind 3 sub 0: " + std::to_string(w30)), std::string::npos) << o;
    // The DSP's two output words of output 0 (left and right, after the mixing words) carry a
    // quarter of it as their coefficient; no other word changed to it.
    int quarter = 0;
    for (size_t at = o.find("    word "); at != std::string::npos; at = o.find("    word ", at + 1)) {
        const std::string line = o.substr(at, o.find('\n', at) - at);
        quarter += line.substr(line.rfind('/') + 1) == std::to_string(w30 / 4) ? 1 : 0;
    }
    EXPECT_EQ(quarter, 2) << o;

    // The mixer's left volume at half of unity: 6 dB below 36 for the node; the right stays.
    from = out_.str().size();
    Do({"mix 0 2 0 2 0 16384", "show nodes 0"});
    o = Since(from);
    EXPECT_NE(o.find("pair 0: volume 33.30/30.00 dB"), std::string::npos) << o;

    // 36 dB is unity, 0 dB the smallest word above silence, below 0 dB silence.
    struct Case {
        const char* level;
        const char* reads;
        int32_t word;
    };
    const Case cases[] = {{"36", "36.00", 0x8000}, {"0", "0.00", 3}, {"-6", "-inf", 0}, {"40", "36.00", 0x8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        from = out_.str().size();
        Do({std::string("node 0 1 volume ") + c.level + " 1", "show nodes 0", "show mixer 0"});
        o = Since(from);
        EXPECT_NE(o.find(std::string("the node reads ") + c.reads + " dB"), std::string::npos) << o;
        const std::string word = "output 1 kind 3 sub 0: " + std::to_string(c.word) + " ";
        if (c.word == 0x8000) {
            EXPECT_EQ(o.find("output 1 kind 3 sub 0:"), std::string::npos) << "unity is the default: " << o;
        } else {
            EXPECT_NE(o.find(word), std::string::npos) << o;
        }
    }
}

TEST_F(RigAudio, ShowFiltersListsTheCardsOwnFiltersWithTheirInterfaces) {
    Result r = RunRig(Steps({"plug", "plug", "run 600ms", "show filters 0"}));
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string& o = r.out;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "  nelvo8_midi_0" + std::to_string(i) + "\n";
        const size_t at = o.find(name);
        ASSERT_NE(at, std::string::npos) << o;
        const size_t next = o.find("\n  nelvo8", at + 1);
        const std::string block = o.substr(at, next == std::string::npos ? std::string::npos : next - at);
        SCOPED_TRACE(block);
        EXPECT_NE(block.find("pin 0: "), std::string::npos);
        EXPECT_NE(block.find("range: music MIDI"), std::string::npos);
        EXPECT_NE(block.find("connection: "), std::string::npos);
        const std::string values = "FriendlyName \"Nelvo 8 Midi " + std::to_string(i + 1) +
                                   "\", CLSID \"{17CCA71B-ECD7-11D0-B908-00A0C9223196}\"";
        EXPECT_NE(block.find("interface audio: " + values), std::string::npos);
        EXPECT_NE(block.find("interface render: " + values), std::string::npos);
        // Only the first MIDI filter has the input.
        EXPECT_EQ(block.find("interface capture: " + values) != std::string::npos, i == 0);
    }
    // Card 1's filters are its own.
    EXPECT_EQ(o.find("nelvo8_midi_1"), std::string::npos) << o;

    // A wave filter's stream pins offer PCM twice, once for each way a program describes its
    // format; the ranges differ only in that.
    const size_t wave = o.find("  nelvo8000000000000\n");
    ASSERT_NE(wave, std::string::npos) << o;
    const size_t pin0 = o.find("    pin 0: ", wave);
    const size_t pin1 = o.find("    pin 1: ", wave);
    ASSERT_TRUE(pin0 != std::string::npos && pin1 != std::string::npos) << o;
    std::vector<std::string> ranges;
    for (size_t at = o.find("range:", pin0); at != std::string::npos && at < pin1; at = o.find("range:", at + 1))
        ranges.push_back(o.substr(at, o.find('\n', at) - at));
    ASSERT_EQ(ranges.size(), 2u) << o.substr(pin0, pin1 - pin0);
    const std::string specifiers[2] = {", specifier WAVEFORMATEX", ", specifier DSOUND"};
    for (int i = 0; i < 2; ++i) {
        const size_t at = ranges[i].find(specifiers[i]);
        ASSERT_NE(at, std::string::npos) << ranges[i];
        EXPECT_EQ(at + specifiers[i].size(), ranges[i].size()) << ranges[i];
        ranges[i].erase(at);
    }
    EXPECT_EQ(ranges[0], ranges[1]);
    EXPECT_NE(ranges[0].find("audio PCM, channels up to 2, bits 8..32"), std::string::npos) << ranges[0];
}

TEST_F(RigAudio, WhatCannotBeDoneIsSaidPlainly) {
    const std::string tone = Path("t.wav");
    struct Case {
        std::vector<std::string> steps;
        std::string error;
    };
    const Case cases[] = {
        // What a pair cannot take.
        {{"play 0 1 " + tone, "play 0 1 " + tone}, "card 0 pair 1 is still playing " + tone + " (stop 0 1 first)"},
        {{"record 0 6 " + Path("r.wav") + " 10ms 16/2/5000"},
         "card 0 pair 6 refused to record 16-bit stereo 5000 Hz (status 0xC0000272; the pin takes "},
        {{"tone " + Path("t8.wav") + " 1000 50ms 16 2 5000", "play 0 2 " + Path("t8.wav")},
         "card 0 pair 2 refused to play 16-bit stereo 5000 Hz"},
        {{"node 0 4 gain 0"}, "pair 4 has no input gain"},
        // Words.
        {{"play 0 0 " + Path("missing.wav")}, "no such file"},
        {{"play 0 8 " + tone}, "'8' is not a pair (0..7)"},
        {{"play 1 0 " + tone}, "there is no card 1"},
        {{"record 0 0 " + Path("r.wav") + " 10ms 12/2/48000"}, "is not a format BITS/CHANNELS/RATE"},
        {{"record 0 0 " + Path("r.wav") + " 10ms 16/3/48000"}, "is not a format BITS/CHANNELS/RATE"},
        {{"node 0 0 loud 1"}, "unknown node 'loud'"},
        {{"node 0 0 volume loud"}, "is not a level in dB"},
        {{"node 0 0 mute 2"}, "mute takes 0 or 1"},
        {{"node 0 0 volume 0 2"}, "is not a channel"},
        {{"stop 0 0"}, "card 0 pair 0 plays nothing"},
        {{"tone " + Path("x.wav") + " 30000 1s"}, "is not below half the rate"},
        {{"tone " + Path("x.wav") + " 1000 1s 12"}, "is not a sample size"},
        {{"tone " + Path("x.wav") + " 1000 1s 16 2 48000 3"}, "above 0 dBFS"},
        {{"tone " + Path("no/such/x.wav") + " 1000 1s"}, "cannot write"},
        {{"outputs 0 " + Path("o.wav"), "outputs 0 " + Path("p.wav")}, "outputs already go to"},
        {{"outputs 1 " + Path("o.wav")}, "there is no card 1"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> steps = {"plug", "run 600ms", "tone " + tone + " 1000 50ms"};
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        Result r = RunRig(Steps(steps));
        EXPECT_NE(r.code, 0) << c.steps.back();
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.steps.back() << ": " << r.err;
    }
    // Showing what is not there is no failure: a card in firmware-update mode has no wave filters.
    Result r = RunRig(Steps({"plug PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_03", "run 600ms", "show nodes 0"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("card 0 has no wave filter for any pair"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace rig
