// WAV files for the rig's audio steps, read and written through libsndfile.
//
// Audio is kept as a stream program hands it to a wave pin: interleaved frames of PCM samples,
// little-endian, 8-bit unsigned (0x80 = silence) and 16, 24 (three bytes) or 32-bit signed, as
// the wave format record of a pair's client describes them. Only integer PCM with one or two
// channels is read: a pair is stereo, and a float or compressed file would need a conversion
// the rig should not guess at. Any file of more channels can be written (the card's outputs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rig::wav {

struct Audio {
    uint32_t channels = 2;
    uint32_t bits = 16;  // 8, 16, 24 or 32
    uint32_t rate = 48000;
    std::vector<uint8_t> data;  // interleaved frames in the client layout

    uint32_t BytesPerSample() const { return bits / 8; }
    uint32_t BlockAlign() const { return channels * BytesPerSample(); }
    uint64_t Frames() const { return BlockAlign() == 0 ? 0 : data.size() / BlockAlign(); }
};

// Whether `bits` is a sample size the module reads and writes.
bool ValidBits(uint32_t bits);

// The byte one sample of silence is made of at `bits` (0x80 at 8 bits, 0 otherwise).
uint8_t SilenceByte(uint32_t bits);

// A sample as a 32-bit word with its bits at the top (the file's depth below them is zero),
// and back: the top `bits` bits of `word` in the client layout at `out`.
int32_t SampleAt(const Audio& audio, uint64_t frame, uint32_t channel);
void PutSample(uint8_t* out, uint32_t bits, int32_t word);

// Reads a PCM WAV file. False with a message naming the file and the reason: it cannot be
// opened or is no WAV file, its samples are not integer PCM (float, compressed), it has more
// than two channels.
bool Read(const std::string& path, Audio* audio, std::string* error);

// Writes `audio` as a PCM WAV file (the extensible header beyond two channels). False with a
// message for a bad format or a file that cannot be written.
bool Write(const std::string& path, const Audio& audio, std::string* error);

// "16-bit stereo 48000 Hz", "24-bit 16 channels 44100 Hz".
std::string Describe(uint32_t bits, uint32_t channels, uint32_t rate);

}  // namespace rig::wav
