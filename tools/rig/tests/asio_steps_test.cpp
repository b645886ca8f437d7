// The asio steps as a user meets them: a host runs a session, plays its tone into the cards'
// DMA loopback and writes what its inputs heard back, and says plainly what it cannot do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/process.h"
#include "tools/rig/steps.h"
#include "tools/rig/tests/run_rig.h"
#include "tools/rig/wav.h"

namespace rig {
namespace {

namespace fs = std::filesystem;

const char* const kCardKey = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card";

// The host's tone at session position `position`, as a 24-bit sample: half scale.
int32_t Tone(double hz, uint32_t rate, uint64_t position) {
    const double cycle = std::fmod(hz * static_cast<double>(position), static_cast<double>(rate));
    return static_cast<int32_t>(std::lround(0x7FFFFF / 2.0 * std::sin(2.0 * std::acos(-1.0) * cycle / rate)));
}

// The first number after `label` in `text` from `from` on; -1 when there is none.
int64_t NumberAfter(const std::string& text, const std::string& label, size_t from = 0) {
    const size_t at = text.find(label, from);
    if (at == std::string::npos) return -1;
    size_t p = at + label.size();
    while (p < text.size() && text[p] == ' ') ++p;
    size_t end = p;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return end == p ? -1 : std::stoll(text.substr(p, end - p));
}

class RigAsio : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("nv_rig_asio_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        rig_ = std::make_unique<Rig>(false, false, out_);
    }
    void TearDown() override {
        rig_->UnloadDriver();
        // The host is a program of its own: gone with its stop or the driver's unload.
        for (sim::Process* p : sim::ProcessTable::For(rig_->machine()).All()) {
            EXPECT_TRUE(p->ended()) << p->name() << " still runs";
        }
        rig_.reset();
        fs::remove_all(dir_);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // `cards` cards with their DMA loopback set before they are plugged, so that what a host
    // plays on a card's first pair comes back on its first record pair.
    void Boot(int cards) {
        for (int n = 0; n < cards; ++n) {
            Do({std::string("set ") + kCardKey + std::to_string(n) + " DmaLoopback dword:1"});
        }
        ASSERT_TRUE(rig_->LoadDriver());
        for (int n = 0; n < cards; ++n) Do({"plug"});
        Do({"run 20ms"});
    }
    void Do(const std::vector<std::string>& steps) {
        for (const std::string& step : steps) ASSERT_NO_THROW(rig_->Execute(step)) << step << "\n" << out_.str();
    }
    // The message a step is refused with; "" when it was not.
    std::string Refusal(const std::string& step) {
        try {
            rig_->Execute(step);
        } catch (const StepError& e) {
            return e.message;
        }
        return "";
    }
    std::string Since(size_t from) const { return out_.str().substr(from); }

    fs::path dir_;
    std::ostringstream out_;
    std::unique_ptr<Rig> rig_;
};

TEST_F(RigAsio, TheToneComesBackThroughTheLoopbackIntoTheFile) {
    Boot(1);
    const std::string file = Path("asio.wav");
    // 997 Hz: no whole number of samples to a period, so that a lost or doubled buffer shows as a
    // jump of phase rather than vanishing into one.
    Do({"asio start 0 64 tone 997", "run 200ms"});
    size_t from = out_.str().size();
    Do({"show asio"});
    const std::string shown = Since(from);
    const int64_t switches = NumberAfter(shown, "switches seen");
    const int64_t position = NumberAfter(shown, "last position");
    // The card's own clock at its default rate.
    const uint32_t rate = static_cast<uint32_t>(NumberAfter(shown, "session rate"));
    EXPECT_EQ(rate, 44100u) << shown;
    EXPECT_NE(shown.find("session rate 44100 Hz, buffers of 64 samples"), std::string::npos) << shown;
    // 200 ms of 64-sample buffers, and each switch one buffer further.
    EXPECT_NEAR(static_cast<double>(switches), 0.2 * rate / 64, 3) << shown;
    EXPECT_EQ(position, (switches - 1) * 64) << shown;
    EXPECT_EQ(NumberAfter(shown, ", rate"), rate) << shown;
    EXPECT_NE(shown.find("notifications lost: 0 buffers"), std::string::npos) << shown;
    EXPECT_NE(shown.find("reads pending 8"), std::string::npos) << shown;
    EXPECT_NE(shown.find("device table:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("0x6C300000 record   card 0 group 0 pair 0, 2 channels"), std::string::npos) << shown;
    EXPECT_NE(shown.find("0x6C300080 playback card 0 group 0 pair 0, 2 channels"), std::string::npos) << shown;

    from = out_.str().size();
    Do({"run 100ms", "asio stop " + file});
    EXPECT_NE(Since(from).find("asio host stopped, exited and closed after"), std::string::npos) << Since(from);

    wav::Audio a;
    std::string error;
    ASSERT_TRUE(wav::Read(file, &a, &error)) << error;
    EXPECT_EQ(a.bits, 24u);
    EXPECT_EQ(a.channels, 2u);
    EXPECT_EQ(a.rate, rate);
    // From the third buffer (position 128) to the last switch's buffer end.
    const int64_t stopped_at = NumberAfter(Since(from), "(last position");
    ASSERT_GT(stopped_at, 0) << Since(from);
    EXPECT_EQ(static_cast<int64_t>(a.Frames()), stopped_at + 64 - 128);

    // Both channels carry the tone as it was played, sample for sample, at one delay: the file's
    // frame f is position f + 128, which heard the tone of position f + 128 - delay.
    uint64_t first = 0;
    while (first < a.Frames() && wav::SampleAt(a, first, 0) == 0) ++first;
    ASSERT_LT(first + 4800, a.Frames()) << "the inputs heard next to nothing";
    int64_t delay = -1;
    for (int64_t d = 0; d < 8192 && delay < 0; ++d) {
        bool match = true;
        for (uint64_t f = first; f < first + 64 && match; ++f) {
            match = static_cast<int64_t>(f) + 128 - d >= 0 &&
                    (wav::SampleAt(a, f, 0) >> 8) == Tone(997, rate, f + 128 - static_cast<uint64_t>(d));
        }
        if (match) delay = d;
    }
    ASSERT_GE(delay, 0) << "the first samples heard are not the tone";
    // Two buffers exactly: the half the host fills at a switch plays, and comes back into the
    // record half of the same index, until the next switch; the host takes that half at the switch
    // after. Any other delay is a host that reads or files its input halves wrong.
    EXPECT_EQ(delay, 2 * 64);
    for (uint64_t f = first; f < a.Frames(); ++f) {
        const int32_t want = Tone(997, rate, f + 128 - static_cast<uint64_t>(delay));
        ASSERT_EQ(wav::SampleAt(a, f, 0) >> 8, want) << "left, frame " << f << ", delay " << delay;
        ASSERT_EQ(wav::SampleAt(a, f, 1) >> 8, want) << "right, frame " << f << ", delay " << delay;
    }
    EXPECT_NE(Refusal("asio stop"), "") << "a second stop found a host";
}

TEST_F(RigAsio, AFilePlaysOnceAndThenSilence) {
    Boot(1);
    const std::string tone = Path("short.wav");
    const std::string file = Path("heard.wav");
    // 50 ms of a 24-bit stereo tone: the inputs hear it, then nothing.
    Do({"tone " + tone + " 440 50ms 24 2 48000 -6", "asio start 0 128 file " + tone, "run 300ms",
        "asio stop " + file});
    wav::Audio played, heard;
    std::string error;
    ASSERT_TRUE(wav::Read(tone, &played, &error)) << error;
    ASSERT_TRUE(wav::Read(file, &heard, &error)) << error;
    uint64_t first = 0;
    while (first < heard.Frames() && wav::SampleAt(heard, first, 0) == 0) ++first;
    // The file's first frames went out while the inputs were not yet kept (positions below 256),
    // so the recording starts inside the file: find where, then it follows to its end.
    ASSERT_LT(first, heard.Frames()) << "nothing came back";
    uint64_t at = 0;
    while (at < played.Frames() && (wav::SampleAt(played, at, 0) >> 8) != (wav::SampleAt(heard, first, 0) >> 8)) ++at;
    ASSERT_LT(at, played.Frames());
    uint64_t matched = 0;
    for (uint64_t p = at, f = first; p < played.Frames() && f < heard.Frames(); ++p, ++f, ++matched) {
        for (uint32_t c = 0; c < 2; ++c) {
            ASSERT_EQ(wav::SampleAt(heard, f, c) >> 8, wav::SampleAt(played, p, c) >> 8) << "frame " << f;
        }
    }
    EXPECT_GT(matched, played.Frames() / 2);
    for (uint64_t f = first + matched; f < heard.Frames(); ++f) {
        ASSERT_EQ(wav::SampleAt(heard, f, 0), 0) << "frame " << f << " after the file's end";
    }
}

TEST_F(RigAsio, RefusalsSayWhyAndLeaveNoHostBehind) {
    Boot(1);
    struct Case {
        std::string step;
        std::string error;
    };
    const Case cases[] = {
        {"asio stop", "no ASIO host is running"},
        {"asio start 3", "there is no card 3"},
        {"asio start 0,0", "card 0 is named twice"},
        {"asio start x", "'x' is not a card number"},
        // Not a multiple of 16, and above the largest: refused by the driver at the buffers.
        {"asio start 0 100", "the driver refused buffers of 100 samples: the host saw error 24 (ERROR_BAD_LENGTH)"},
        {"asio start 0 4096", "the driver refused buffers of 4096 samples: the host saw error 24 (ERROR_BAD_LENGTH)"},
        {"asio start 0 64 tone 30000", "30000 Hz is not below half the session's rate of 44100 Hz"},
        {"asio start 0 64 tone -5", "'-5' is not a frequency in Hz"},
        {"asio start 0 64 chirp 5", "expected: asio start CARD[,CARD...] [BUFFER] [tone HZ|file FILE.wav]"},
        {"asio start 0 64 file " + Path("none.wav"), "none.wav"},
        {"asio stop a b", "expected: asio stop [FILE.wav]"},
    };
    for (const Case& c : cases) {
        const std::string message = Refusal(c.step);
        EXPECT_NE(message.find(c.error), std::string::npos) << c.step << ": " << message;
        // Nothing half made stays: the host's program is gone, and the next host gets the card.
        for (sim::Process* p : sim::ProcessTable::For(rig_->machine()).All()) {
            EXPECT_TRUE(p->ended()) << c.step << " left " << p->name() << " running";
        }
    }
    Do({"asio start 0 64", "run 20ms"});
    size_t from = out_.str().size();
    EXPECT_NE(Refusal("asio start 0 64").find("an ASIO host is already running (asio stop first)"),
              std::string::npos);
    // The refused second start left the first running.
    Do({"run 20ms", "show asio"});
    EXPECT_NE(Since(from).find("running, playing a 1000 Hz sine at half scale"), std::string::npos) << Since(from);
    EXPECT_GT(NumberAfter(Since(from), "switches seen"), static_cast<int64_t>(0.04 * 44100 / 64) - 3) << Since(from);
    Do({"asio stop"});
}

TEST(RigAsioScript, ShowWithoutAHostListsTheTableAndAHostLeftRunningEndsWithTheRig) {
    const std::string key = std::string(kCardKey) + "0";
    rigtest::Result r =
        rigtest::RunRig(rigtest::Steps({"set " + key + " DmaLoopback dword:1", "plug", "run 20ms", "show asio",
                                        "asio start 0", "run 50ms"}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const size_t none = r.out.find("asio host: none running");
    ASSERT_NE(none, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x6C300080 playback card 0", none), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("asio host started on card 0: buffers of 256 samples at 44100 Hz"), std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace rig
