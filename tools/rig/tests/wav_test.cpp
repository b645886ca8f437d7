// The WAV module: files it writes are the WAV files other programs read (checked on the bytes,
// not through the module), files written by hand read into the client layout, and files a pair
// cannot play are refused with their reason.
#include "tools/rig/wav.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/rig/tests/run_rig.h"

namespace rig::wav {
namespace {

namespace fs = std::filesystem;

class WavFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("nv_wav_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

void Put16(std::string* s, uint16_t v) {
    s->push_back(static_cast<char>(v & 0xFF));
    s->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* s, uint32_t v) {
    Put16(s, static_cast<uint16_t>(v & 0xFFFF));
    Put16(s, static_cast<uint16_t>(v >> 16));
}

// A plain WAV file as the format lays it out: RIFF, a 16-byte fmt chunk, the data chunk.
std::string HandMadeWav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                        const std::string& data) {
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    std::string s = "RIFF";
    Put32(&s, static_cast<uint32_t>(4 + 8 + 16 + 8 + data.size()));
    s += "WAVEfmt ";
    Put32(&s, 16);
    Put16(&s, tag);
    Put16(&s, channels);
    Put32(&s, rate);
    Put32(&s, rate * align);
    Put16(&s, align);
    Put16(&s, bits);
    s += "data";
    Put32(&s, static_cast<uint32_t>(data.size()));
    return s + data;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

uint32_t Le(const std::string& s, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
    return v;
}

// Bytes of a sample pattern that reaches both ends of the range and silence at every depth.
std::vector<uint8_t> Pattern(uint32_t bits, uint32_t channels, uint32_t frames) {
    std::vector<uint8_t> data(static_cast<size_t>(frames) * channels * bits / 8);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
    const uint32_t n = bits / 8;
    // Frame 0: the most negative sample, then the most positive, then silence.
    for (uint32_t c = 0; c < channels; ++c) {
        PutSample(data.data() + c * n, bits, INT32_MIN);
        PutSample(data.data() + (channels + c) * n, bits, INT32_MAX);
        PutSample(data.data() + (2 * channels + c) * n, bits, 0);
    }
    return data;
}

TEST_F(WavFiles, EveryDepthAndLayoutRoundTripsAndIsAPlainPcmFile) {
    for (uint32_t bits : {8u, 16u, 24u, 32u}) {
        for (uint32_t channels : {1u, 2u}) {
            SCOPED_TRACE(Describe(bits, channels, 44100));
            Audio a;
            a.bits = bits;
            a.channels = channels;
            a.rate = 44100;
            a.data = Pattern(bits, channels, 101);
            const std::string path = Path("rt.wav");
            std::string error;
            ASSERT_TRUE(Write(path, a, &error)) << error;

            // The file on disk: the header says what was written, and the data chunk holds the
            // client-layout bytes as they are.
            const std::string file = rigtest::ReadFile(path);
            ASSERT_GE(file.size(), 44u);
            EXPECT_EQ(file.substr(0, 4), "RIFF");
            EXPECT_EQ(file.substr(8, 4), "WAVE");
            const size_t fmt = file.find("fmt ");
            ASSERT_NE(fmt, std::string::npos);
            EXPECT_EQ(Le(file, fmt + 8, 2), 1u);  // integer PCM
            EXPECT_EQ(Le(file, fmt + 10, 2), channels);
            EXPECT_EQ(Le(file, fmt + 12, 4), 44100u);
            EXPECT_EQ(Le(file, fmt + 20, 2), channels * bits / 8);
            EXPECT_EQ(Le(file, fmt + 22, 2), bits);
            const size_t data = file.find("data", fmt);
            ASSERT_NE(data, std::string::npos);
            ASSERT_EQ(Le(file, data + 4, 4), a.data.size());
            EXPECT_EQ(file.substr(data + 8, a.data.size()), std::string(a.data.begin(), a.data.end()));

            Audio back;
            ASSERT_TRUE(Read(path, &back, &error)) << error;
            EXPECT_EQ(back.bits, bits);
            EXPECT_EQ(back.channels, channels);
            EXPECT_EQ(back.rate, 44100u);
            EXPECT_EQ(back.Frames(), 101u);
            EXPECT_EQ(back.data, a.data);
            // The samples as 32-bit words: the ends and silence where the pattern put them.
            EXPECT_EQ(SampleAt(back, 0, channels - 1), static_cast<int32_t>(0x80000000u));
            EXPECT_EQ(SampleAt(back, 1, 0), static_cast<int32_t>(0x7FFFFFFFu >> (32 - bits) << (32 - bits)));
            EXPECT_EQ(SampleAt(back, 2, 0), 0);
        }
    }
}

TEST_F(WavFiles, FilesWrittenElsewhereReadIntoTheClientLayout) {
    struct Case {
        uint16_t bits;
        std::string data;  // two stereo frames
    };
    const Case cases[] = {
        {8, std::string("\x00\x80\xff\x7f", 4)},
        {16, std::string("\x00\x80\xff\x7f\x01\x00\xfe\xff", 8)},
        {24, std::string("\x00\x00\x80\xff\xff\x7f\x01\x02\x03\xfd\xfe\xff", 12)},
        {32, std::string("\x00\x00\x00\x80\xff\xff\xff\x7f\x01\x02\x03\x04\xfc\xfd\xfe\xff", 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::string path = Path("hand.wav");
        WriteBytes(path, HandMadeWav(1, 2, 22050, c.bits, c.data));
        Audio a;
        std::string error;
        ASSERT_TRUE(Read(path, &a, &error)) << error;
        EXPECT_EQ(a.bits, c.bits);
        EXPECT_EQ(a.channels, 2u);
        EXPECT_EQ(a.rate, 22050u);
        EXPECT_EQ(std::string(a.data.begin(), a.data.end()), c.data);
    }
    // Silence at 8 bits is 0x80: the word it stands for is zero.
    Audio eight;
    eight.bits = 8;
    eight.channels = 1;
    eight.data = {0x80, 0x00, 0xFF};
    EXPECT_EQ(SampleAt(eight, 0, 0), 0);
    EXPECT_EQ(SampleAt(eight, 1, 0), static_cast<int32_t>(0x80000000u));
    EXPECT_EQ(SampleAt(eight, 2, 0), 0x7F000000);
}

TEST_F(WavFiles, FilesAPairCannotPlayAreRefusedWithTheReason) {
    fs::create_directories(Path("folder"));
    WriteBytes(Path("text.wav"), "this is not a sound file at all, just words\n");
    WriteBytes(Path("float.wav"), HandMadeWav(3, 2, 48000, 32, std::string(16, '\0')));
    WriteBytes(Path("ulaw.wav"), HandMadeWav(7, 1, 8000, 8, std::string(8, '\x7f')));
    WriteBytes(Path("six.wav"), HandMadeWav(1, 6, 48000, 16, std::string(24, '\0')));
    struct Case {
        std::string file;
        const char* reason;
    };
    const Case cases[] = {
        {"missing.wav", "no such file"},
        {"folder", "it is a directory"},
        {"text.wav", "as a WAV file"},
        {"float.wav", "32-bit float samples, not integer PCM"},
        {"ulaw.wav", "u-law samples, not integer PCM"},
        {"six.wav", "has 6 channels; a pair plays one or two"},
    };
    for (const Case& c : cases) {
        Audio a;
        a.data = {1, 2, 3};
        std::string error;
        EXPECT_FALSE(Read(Path(c.file), &a, &error)) << c.file;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.file << ": " << error;
        EXPECT_NE(error.find(c.file), std::string::npos) << c.file << ": " << error;
        EXPECT_EQ(a.data.size(), 3u) << c.file << ": a refused file leaves the audio as it was";
    }
    // Writing: a depth the format has no integer layout for, and a folder that is not there.
    Audio twelve;
    twelve.bits = 12;
    std::string error;
    EXPECT_FALSE(Write(Path("twelve.wav"), twelve, &error));
    EXPECT_NE(error.find("12-bit"), std::string::npos) << error;
    Audio fine;
    EXPECT_FALSE(Write(Path("no/such/folder.wav"), fine, &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

TEST_F(WavFiles, ManyChannelsAreWrittenWithTheExtensibleHeader) {
    Audio a;
    a.bits = 24;
    a.channels = 16;
    a.rate = 96000;
    a.data = Pattern(24, 16, 10);
    std::string error;
    ASSERT_TRUE(Write(Path("outputs.wav"), a, &error)) << error;
    const std::string file = rigtest::ReadFile(Path("outputs.wav"));
    const size_t fmt = file.find("fmt ");
    ASSERT_NE(fmt, std::string::npos);
    EXPECT_EQ(Le(file, fmt + 8, 2), 0xFFFEu);
    EXPECT_EQ(Le(file, fmt + 10, 2), 16u);
    const size_t data = file.find("data", fmt);
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(file.substr(data + 8), std::string(a.data.begin(), a.data.end()));
    // Reading is for what a pair plays: sixteen channels are refused.
    Audio back;
    EXPECT_FALSE(Read(Path("outputs.wav"), &back, &error));
    EXPECT_NE(error.find("16 channels"), std::string::npos) << error;
}

}  // namespace
}  // namespace rig::wav
