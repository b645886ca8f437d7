// The audio steps as a user meets them: a tone file to play, the card's outputs written as a
// WAV file sample for sample as the card model made them, the filters the driver registered,
// and plain messages for what cannot be done.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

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
}

TEST_F(RigAudio, WhatCannotBeDoneIsSaidPlainly) {
    const std::string tone = Path("t.wav");
    struct Case {
        std::vector<std::string> steps;
        const char* error;
    };
    const Case cases[] = {
        // Until the card registers its wave filters.
        {{"play 0 1 " + tone}, "card 0 has no wave filter for pair 1"},
        {{"record 0 6 " + Path("r.wav") + " 10ms"}, "card 0 has no wave filter for pair 6"},
        {{"node 0 1 volume -6.5"}, "card 0 has no wave filter for pair 1"},
        // Words.
        {{"play 0 0 " + Path("missing.wav")}, "no such file"},
        {{"play 0 8 " + tone}, "'8' is not a pair (0..7)"},
        {{"play 1 0 " + tone}, "there is no card 1"},
        {{"record 0 0 " + Path("r.wav") + " 10ms 12/2/48000"}, "is not a format BITS/CHANNELS/RATE"},
        {{"record 0 0 " + Path("r.wav") + " 10ms 16/3/48000"}, "is not a format BITS/CHANNELS/RATE"},
        {{"node 0 0 loud 1"}, "unknown node 'loud'"},
        {{"node 0 4 gain 0"}, "pair 4 has no input gain"},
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
    // Showing what is not there is no failure.
    Result r = RunRig(Steps({"plug", "run 600ms", "show nodes 0"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("card 0 has no wave filter for any pair"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace rig
