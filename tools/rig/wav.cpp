/*
 * Converts between WAV files and the in-memory Audio layout through libsndfile. Read checks that
 * the path exists and is not a directory, opens it, and rejects non-WAV types, non-integer
 * subtypes, channel counts other than one or two and missing rates. It then reads every frame as
 * 32-bit words and packs each one with PutSample. Write picks a PCM subtype from the depth,
 * unpacks each sample with SampleAt into words and hands them to libsndfile, so the two helpers
 * must stay exact inverses over the top `bits` bits of a word.
 */
#include "tools/rig/wav.h"

#include <sndfile.h>

#include <filesystem>
#include <memory>

namespace rig::wav {

namespace {

// Gives File an sf_close deleter, so every early return in Read and Write after a successful open
// closes the handle.
struct Closer {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using File = std::unique_ptr<SNDFILE, Closer>;

// Used only for Read's error text; any subtype not listed, including PCM ones BitsOf knows, falls
// to the generic phrase.
std::string SubtypeName(int subtype) {
    switch (subtype) {
        case SF_FORMAT_FLOAT:
            return "32-bit float";
        case SF_FORMAT_DOUBLE:
            return "64-bit float";
        case SF_FORMAT_ULAW:
            return "u-law";
        case SF_FORMAT_ALAW:
            return "A-law";
        case SF_FORMAT_IMA_ADPCM:
            return "IMA ADPCM";
        case SF_FORMAT_MS_ADPCM:
            return "MS ADPCM";
        case SF_FORMAT_GSM610:
            return "GSM 6.10";
        default:
            return "an encoding other than PCM";
    }
}

// Zero marks every subtype Read refuses; both 8-bit forms give 8 and are stored as unsigned bytes
// by PutSample.
uint32_t BitsOf(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_S8:
            return 8;
        case SF_FORMAT_PCM_16:
            return 16;
        case SF_FORMAT_PCM_24:
            return 24;
        case SF_FORMAT_PCM_32:
            return 32;
        default:
            return 0;
    }
}

}  // namespace

bool ValidBits(uint32_t bits) {
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

uint8_t SilenceByte(uint32_t bits) {
    return bits == 8 ? 0x80 : 0x00;
}

// Bytes are little-endian and land at the top of the word: at 16 bits, bytes 0x34 0x12 shift by 16
// and 24 to give 0x12340000. At 8 bits the byte is flipped by 0x80, so silence 0x80 becomes word
// 0. Callers must keep frame below Frames() and channel below channels, since the pointer is not
// bounds-checked.
int32_t SampleAt(const Audio& audio, uint64_t frame, uint32_t channel) {
    const uint32_t n = audio.BytesPerSample();
    const uint8_t* p = audio.data.data() + frame * audio.BlockAlign() + channel * n;
    if (n == 1) return static_cast<int32_t>(static_cast<uint32_t>(p[0] ^ 0x80) << 24);
    uint32_t word = 0;
    for (uint32_t i = 0; i < n; ++i) word |= static_cast<uint32_t>(p[i]) << (32 - 8 * n + 8 * i);
    return static_cast<int32_t>(word);
}

// Writes the top bits/8 bytes of word, lowest first, and drops the lower 32-8n bits; at 8 bits the
// top byte is flipped back, so word 0 writes 0x80. out must hold bits/8 bytes.
void PutSample(uint8_t* out, uint32_t bits, int32_t word) {
    const uint32_t u = static_cast<uint32_t>(word);
    if (bits == 8) {
        out[0] = static_cast<uint8_t>((u >> 24) ^ 0x80);
        return;
    }
    const uint32_t n = bits / 8;
    for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(u >> (32 - 8 * n + 8 * i));
}

std::string Describe(uint32_t bits, uint32_t channels, uint32_t rate) {
    std::string layout = channels == 1   ? "mono"
                         : channels == 2 ? "stereo"
                                         : std::to_string(channels) + " channels";
    return std::to_string(bits) + "-bit " + layout + " " + std::to_string(rate) + " Hz";
}

bool Read(const std::string& path, Audio* audio, std::string* error) {
    // With ec the filesystem checks do not throw; an error in exists() reads as no such file.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        *error = "cannot read '" + path + "': no such file";
        return false;
    }
    if (std::filesystem::is_directory(path, ec)) {
        *error = "cannot read '" + path + "': it is a directory";
        return false;
    }
    SF_INFO info{};
    File file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        *error = "cannot read '" + path + "' as a WAV file: " + sf_strerror(nullptr);
        return false;
    }
    const int type = info.format & SF_FORMAT_TYPEMASK;
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if (type != SF_FORMAT_WAV && type != SF_FORMAT_WAVEX) {
        *error = "'" + path + "' is not a WAV file";
        return false;
    }
    const uint32_t bits = BitsOf(subtype);
    if (bits == 0) {
        *error = "'" + path + "' holds " + SubtypeName(subtype) +
                 " samples, not integer PCM (8, 16, 24 or 32-bit)";
        return false;
    }
    if (info.channels < 1 || info.channels > 2) {
        *error = "'" + path + "' has " + std::to_string(info.channels) + " channels; a pair plays one or two";
        return false;
    }
    if (info.samplerate <= 0) {
        *error = "'" + path + "' has no sample rate";
        return false;
    }
    Audio a;
    a.channels = static_cast<uint32_t>(info.channels);
    a.bits = bits;
    a.rate = static_cast<uint32_t>(info.samplerate);
    // libsndfile hands every integer depth as 32-bit words with the file's bits at the top, so
    // taking the top bits back loses nothing.
    std::vector<int32_t> words(static_cast<size_t>(info.frames) * a.channels);
    // A short read is not an error: got may fall below info.frames, and words is cut to got frames
    // before packing.
    const sf_count_t got = sf_readf_int(file.get(), words.data(), info.frames);
    if (got < 0) {
        *error = "cannot read the samples of '" + path + "': " + sf_strerror(file.get());
        return false;
    }
    words.resize(static_cast<size_t>(got) * a.channels);
    a.data.resize(words.size() * a.BytesPerSample());
    for (size_t i = 0; i < words.size(); ++i)
        PutSample(a.data.data() + i * a.BytesPerSample(), bits, words[i]);
    *audio = std::move(a);
    return true;
}

bool Write(const std::string& path, const Audio& audio, std::string* error) {
    if (!ValidBits(audio.bits) || audio.channels == 0 || audio.rate == 0) {
        *error = "cannot write " + Describe(audio.bits, audio.channels, audio.rate) + " as a PCM WAV file";
        return false;
    }
    // Bits were checked at the top, so the default case only ever meets 32.
    int subtype = SF_FORMAT_PCM_16;
    switch (audio.bits) {
        case 8:
            subtype = SF_FORMAT_PCM_U8;
            break;
        case 16:
            subtype = SF_FORMAT_PCM_16;
            break;
        case 24:
            subtype = SF_FORMAT_PCM_24;
            break;
        default:
            subtype = SF_FORMAT_PCM_32;
            break;
    }
    SF_INFO info{};
    info.channels = static_cast<int>(audio.channels);
    info.samplerate = static_cast<int>(audio.rate);
    // Beyond stereo, the plain header leaves the speakers unsaid; the extensible one is the
    // standard form for such files.
    info.format = (audio.channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | subtype;
    File file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) {
        *error = "cannot write '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    // Frames() ignores any trailing bytes that do not fill a whole frame, so they are not written.
    const uint64_t frames = audio.Frames();
    std::vector<int32_t> words(frames * audio.channels);
    for (uint64_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < audio.channels; ++c) words[f * audio.channels + c] = SampleAt(audio, f, c);
    }
    // A short write counts as failure; the partly written file is still closed by File.
    if (sf_writef_int(file.get(), words.data(), static_cast<sf_count_t>(frames)) !=
        static_cast<sf_count_t>(frames)) {
        *error = "cannot write the samples of '" + path + "': " + sf_strerror(file.get());
        return false;
    }
    return true;
}

}  // namespace rig::wav
