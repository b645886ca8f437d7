// The sample converters: every converter's sample law on extremes, sign boundaries and zero;
// runs that wrap the ring and the client's buffer, at odd offsets and over a buffer that is not a
// whole number of frames, against a frame-by-frame model; inputs that cannot be used; and the
// choice of converter as a stream's format changes.
#include "driver/audio/converters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace nelvo8 {
namespace {

void PutSample(std::vector<uint8_t>& bytes, size_t at, uint32_t size, uint32_t value) {
    for (uint32_t j = 0; j < size; ++j) bytes[at + j] = static_cast<uint8_t>(value >> (8 * j));
}

uint32_t GetSample(const std::vector<uint8_t>& bytes, size_t at, uint32_t size) {
    uint32_t v = 0;
    for (uint32_t j = 0; j < size; ++j) v |= static_cast<uint32_t>(bytes[at + j]) << (8 * j);
    return v;
}

StreamRequest Format(uint32_t channels, uint32_t bytes, uint32_t frame_bytes = 0) {
    return {1, channels, 48000, bytes, frame_bytes != 0 ? frame_bytes : channels * bytes, 0, 0};
}

// Client sample (its low bytes) and ring word, written out by hand from the laws.
struct LawPair {
    uint32_t client;
    uint32_t word;
};

const std::vector<LawPair>& PlayLaw(uint32_t bytes) {
    static const std::vector<LawPair> laws[4] = {
        // 8-bit samples are offset binary: 0x80 is silence.
        {{0x00, 0x00800000}, {0x80, 0x00000000}, {0x7F, 0x00FF0000}, {0xFF, 0x007F0000}, {0x81, 0x00010000},
         {0x01, 0x00810000}},
        {{0x0000, 0}, {0x7FFF, 0x007FFF00}, {0x8000, 0x00800000}, {0xFFFF, 0x00FFFF00}, {0x0001, 0x00000100}},
        {{0, 0}, {0x7FFFFF, 0x007FFFFF}, {0x800000, 0x00800000}, {0xFFFFFF, 0x00FFFFFF}, {0x123456, 0x00123456}},
        // Only the upper 24 bits of a 32-bit sample reach the ring.
        {{0, 0}, {0x7FFFFFFF, 0x007FFFFF}, {0x80000000, 0x00800000}, {0xFFFFFFFF, 0x00FFFFFF}, {0x000000FF, 0},
         {0x00000100, 0x00000001}},
    };
    return laws[bytes - 1];
}

// Record words carry junk in bits 24..31 and below a short sample's bits: neither may show.
const std::vector<LawPair>& RecordLaw(uint32_t bytes) {
    static const std::vector<LawPair> laws[4] = {
        {{0x00, 0x00800000}, {0x80, 0}, {0x7F, 0x00FF0000}, {0xFF, 0x007F0000}, {0x00, 0xFF80FFFF},
         {0x81, 0x0001FFFF}},
        {{0, 0}, {0x7FFF, 0x007FFFFF}, {0x8000, 0xFF800000}, {0xFFFF, 0x00FFFF00}, {0x0001, 0x000001FF}},
        {{0, 0}, {0x800000, 0xFF800000}, {0x7FFFFF, 0x007FFFFF}, {0x123456, 0xAB123456}, {0xFFFFFF, 0xFFFFFFFF}},
        {{0, 0}, {0x80000000, 0xFF800000}, {0x7FFFFF00, 0x007FFFFF}, {0xFFFFFF00, 0x00FFFFFF},
         {0x00000100, 0xAB000001}},
    };
    return laws[bytes - 1];
}

struct LawCase {
    uint32_t direction;
    uint32_t channels;
    uint32_t bytes;
    ConverterKind kind;
};

// Every converter, and the record converters with both channel counts. A stereo stream's second
// channel carries the samples in reverse, so a swapped or repeated channel shows.
TEST(Converters, EveryConverterFollowsItsSampleLaw) {
    const LawCase cases[] = {
        {kDirectionPlay, 1, 1, kConvertPlayMono8},   {kDirectionPlay, 1, 2, kConvertPlayMono16},
        {kDirectionPlay, 1, 3, kConvertPlayMono24},  {kDirectionPlay, 1, 4, kConvertPlayMono32},
        {kDirectionPlay, 2, 1, kConvertPlay8},       {kDirectionPlay, 2, 2, kConvertPlay16},
        {kDirectionPlay, 2, 3, kConvertPlay24},      {kDirectionPlay, 2, 4, kConvertPlay32},
        {kDirectionRecord, 2, 1, kConvertRecord8},   {kDirectionRecord, 2, 2, kConvertRecord16},
        {kDirectionRecord, 2, 3, kConvertRecord24},  {kDirectionRecord, 2, 4, kConvertRecord32},
        {kDirectionRecord, 1, 1, kConvertRecord8},   {kDirectionRecord, 1, 2, kConvertRecord16},
        {kDirectionRecord, 1, 3, kConvertRecord24},  {kDirectionRecord, 1, 4, kConvertRecord32},
    };
    for (const LawCase& c : cases) {
        Converter conv{};
        ASSERT_TRUE(ChooseConverter(c.direction, Format(c.channels, c.bytes), &conv));
        SCOPED_TRACE(ConverterName(conv.kind) + std::string(c.channels == 1 ? ", one channel" : ", two channels"));
        EXPECT_EQ(conv.kind, c.kind);
        const bool play = c.direction == kDirectionPlay;
        const std::vector<LawPair>& law = play ? PlayLaw(c.bytes) : RecordLaw(c.bytes);
        const auto n = static_cast<uint32_t>(law.size());
        const uint32_t fb = c.channels * c.bytes;

        std::vector<uint8_t> host(n * fb, 0xCD);
        std::vector<int32_t> rings(2 * n, 0x5A5A5A5A);
        for (uint32_t i = 0; i < n; ++i) {
            const LawPair& other = law[n - 1 - i];
            if (play) {
                PutSample(host, i * fb, c.bytes, law[i].client);
                if (c.channels == 2) PutSample(host, i * fb + c.bytes, c.bytes, other.client);
            } else {
                rings[i] = static_cast<int32_t>(law[i].word);
                rings[n + i] = static_cast<int32_t>(other.word);
            }
        }
        CyclicBuffer buffer{host.data(), static_cast<uint32_t>(host.size()), 0};
        RingCursor ring{rings.data(), n, 0};
        ASSERT_EQ(RunConverter(conv, buffer, ring, n), n);
        EXPECT_EQ(buffer.offset, 0u);
        EXPECT_EQ(ring.position, 0u);

        for (uint32_t i = 0; i < n; ++i) {
            const LawPair& other = law[n - 1 - i];
            if (play) {
                EXPECT_EQ(static_cast<uint32_t>(rings[i]), law[i].word) << "frame " << i;
                // A mono stream plays its one channel on both channels of the pair.
                const uint32_t second = c.channels == 1 ? law[i].word : other.word;
                EXPECT_EQ(static_cast<uint32_t>(rings[n + i]), second) << "frame " << i;
            } else {
                EXPECT_EQ(GetSample(host, i * fb, c.bytes), law[i].client) << "frame " << i;
                if (c.channels == 2) {
                    EXPECT_EQ(GetSample(host, i * fb + c.bytes, c.bytes), other.client) << "frame " << i;
                }
            }
        }
    }
}

// Runs of 24-bit converters, whose law moves bytes unchanged, against a model that moves one
// frame at a time with every position taken modulo its end.
struct RunCase {
    const char* what;
    uint32_t direction;
    uint32_t channels;
    uint32_t frame_bytes;
    uint32_t buffer_size;
    uint32_t offset;
    uint32_t ring_length;
    uint32_t position;
    uint32_t frames;
};

TEST(Converters, RunsWrapTheRingAndTheBufferLikeAFrameByFrameModel) {
    const RunCase cases[] = {
        {"ring end inside the run", kDirectionPlay, 2, 6, 60, 0, 8, 5, 6},
        {"buffer end inside the run", kDirectionPlay, 2, 6, 36, 24, 16, 1, 5},
        {"both ends in one run, odd offset", kDirectionPlay, 2, 6, 66, 33, 9, 7, 8},
        {"mono, both ends, odd offset", kDirectionPlay, 1, 3, 31, 25, 5, 3, 9},
        {"mono with padded frames over the buffer end", kDirectionPlay, 1, 4, 30, 26, 5, 1, 9},
        {"buffer not whole frames, passes it twice", kDirectionPlay, 2, 6, 64, 50, 7, 3, 20},
        {"three channels, odd frame", kDirectionPlay, 3, 9, 40, 7, 6, 4, 7},
        {"record, both ends in one run, odd offset", kDirectionRecord, 2, 6, 66, 33, 9, 7, 8},
        {"record mono, buffer not whole frames", kDirectionRecord, 1, 3, 31, 29, 5, 3, 12},
        {"record with padded frames over the buffer end", kDirectionRecord, 2, 8, 44, 39, 6, 2, 7},
        {"record three channels, odd frame", kDirectionRecord, 3, 9, 40, 7, 6, 4, 7},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        Converter conv{};
        ASSERT_TRUE(ChooseConverter(c.direction, Format(c.channels, 3, c.frame_bytes), &conv));
        const bool play = c.direction == kDirectionPlay;
        const uint32_t rings_used = conv.ring_channels;

        std::vector<uint8_t> host(c.buffer_size);
        for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i * 37 + 11);
        std::vector<int32_t> rings(rings_used * c.ring_length);
        for (size_t i = 0; i < rings.size(); ++i)
            rings[i] = play ? static_cast<int32_t>(0xEEEEEEEE) : static_cast<int32_t>(0xA1000000u + i * 0x010203u);
        std::vector<uint8_t> want_host = host;
        std::vector<int32_t> want_rings = rings;
        for (uint32_t k = 0; k < c.frames; ++k) {
            const uint32_t pos = (c.position + k) % c.ring_length;
            const size_t base = c.offset + size_t{k} * c.frame_bytes;
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                uint32_t word = 0;
                for (uint32_t j = 0; j < 3; ++j) {
                    const size_t at = (base + ch * 3 + j) % c.buffer_size;
                    if (play) {
                        word |= static_cast<uint32_t>(host[at]) << (8 * j);
                    } else {
                        want_host[at] = static_cast<uint8_t>(static_cast<uint32_t>(rings[ch * c.ring_length + pos]) >> (8 * j));
                    }
                }
                if (play) {
                    want_rings[ch * c.ring_length + pos] = static_cast<int32_t>(word);
                    if (c.channels == 1) want_rings[c.ring_length + pos] = static_cast<int32_t>(word);
                }
            }
        }

        CyclicBuffer buffer{host.data(), c.buffer_size, c.offset};
        RingCursor ring{rings.data(), c.ring_length, c.position};
        // The transfer loop of a stream: it must end however the buffer is cut.
        uint32_t pending = c.frames;
        for (int calls = 0; pending > 0 && calls < 4; ++calls) {
            const uint32_t n = RunConverter(conv, buffer, ring, pending);
            ASSERT_NE(n, 0u);
            pending -= n;
        }
        EXPECT_EQ(pending, 0u);
        EXPECT_EQ(buffer.offset, (c.offset + size_t{c.frames} * c.frame_bytes) % c.buffer_size);
        EXPECT_EQ(ring.position, (c.position + c.frames) % c.ring_length);
        EXPECT_EQ(host, want_host);
        EXPECT_EQ(rings, want_rings);
    }
}

// The sample laws once more, per sample, for the model below.
uint32_t PlayWord(uint32_t bytes, uint32_t sample) {
    switch (bytes) {
        case 1: return ((sample ^ 0x80) & 0xFF) << 16;
        case 2: return sample << 8;
        case 3: return sample;
        default: return sample >> 8;
    }
}

uint32_t RecordSample(uint32_t bytes, uint32_t word) {
    switch (bytes) {
        case 1: return ((word >> 16) ^ 0x80) & 0xFF;
        case 2: return (word >> 8) & 0xFFFF;
        case 3: return word & 0xFFFFFF;
        default: return word << 8;
    }
}

// Every converter on every path it has (the portable loops, the vector loops of the baseline
// processor, the fastest this one runs on 16-byte registers, its wide loops) against a
// frame-by-frame model, on runs of every length from shorter than a vector to several vectors and
// an odd rest, started at each place in a vector, with the ring's end or the buffer's end in the middle of a vector and a frame over the
// buffer's end. Record words carry junk in every bit the law drops. The buffer and the rings are
// allocated to their exact size, so a vector loop reading or writing past a run's end at the
// end of either shows under the sanitizers, and a write past it elsewhere shows in the result.
struct PathRun {
    uint32_t ring_length;
    uint32_t position;
    uint32_t buffer_frames;  // the buffer's size, in frames plus `buffer_extra` bytes
    uint32_t buffer_extra;
    uint32_t offset_frames;
};

TEST(Converters, EveryPathMatchesAFrameByFrameModel) {
    const ConverterPath paths[] = {ConverterPath::kPortableLoops, ConverterPath::kBaselineVectors,
                                   ConverterPath::kFastest, ConverterPath::kWideVectors};
    const PathRun runs[] = {
        {97, 0, 90, 0, 0},     // one run, neither end inside it
        {97, 93, 90, 0, 5},    // the ring's end after 4 frames
        {64, 37, 61, 0, 20},   // both ends, in the middle of a vector
        {40, 3, 33, 1, 30},    // a frame over the buffer's end
        {23, 22, 17, 2, 16},   // the ring's end after one frame, a frame over the buffer's end
        {128, 5, 90, 0, 74},   // the buffer's end after 16 frames
        {100, 60, 90, 0, 10},  // the ring's end after 40 frames; the buffer's end after 80
    };
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8 ^ seed << 13;
    };
    for (uint32_t k = 0; k < kConverterKinds; ++k) {
        const auto kind = static_cast<ConverterKind>(k);
        const bool play = kind < kConvertRecord8;
        const uint32_t bytes = k % 4 + 1;
        for (uint32_t channels : {1u, 2u}) {
            if (play && (channels == 1) != (kind < kConvertPlay8)) continue;
            Converter chosen{};
            ASSERT_TRUE(ChooseConverter(play ? kDirectionPlay : kDirectionRecord, Format(channels, bytes), &chosen));
            ASSERT_EQ(chosen.kind, kind);
            EXPECT_EQ(chosen.move, ConverterMoveOn(kind, ConverterPath::kFastest));
            const uint32_t fb = chosen.frame_bytes;
            for (const PathRun& r : runs) {
                for (uint32_t frames : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 18u, 31u, 33u, 45u, 80u}) {
                    const uint32_t size = r.buffer_frames * fb + r.buffer_extra;
                    std::vector<uint8_t> host(size);
                    for (uint8_t& b : host) b = static_cast<uint8_t>(next());
                    std::vector<int32_t> rings(size_t{chosen.ring_channels} * r.ring_length);
                    for (int32_t& w : rings) w = static_cast<int32_t>(next());

                    std::vector<uint8_t> want_host = host;
                    std::vector<int32_t> want_rings = rings;
                    for (uint32_t f = 0; f < frames; ++f) {
                        const size_t pos = (r.position + f) % r.ring_length;
                        const size_t base = size_t{r.offset_frames} * fb + size_t{f} * fb;
                        for (uint32_t ch = 0; ch < channels; ++ch) {
                            const size_t at = base + ch * bytes;
                            if (play) {
                                uint32_t sample = 0;
                                for (uint32_t j = 0; j < bytes; ++j) sample |= uint32_t{host[(at + j) % size]} << (8 * j);
                                const auto word = static_cast<int32_t>(PlayWord(bytes, sample));
                                want_rings[ch * r.ring_length + pos] = word;
                                if (channels == 1) want_rings[r.ring_length + pos] = word;
                            } else {
                                const uint32_t sample = RecordSample(bytes, static_cast<uint32_t>(rings[ch * r.ring_length + pos]));
                                for (uint32_t j = 0; j < bytes; ++j)
                                    want_host[(at + j) % size] = static_cast<uint8_t>(sample >> (8 * j));
                            }
                        }
                    }

                    for (ConverterPath path : paths) {
                        SCOPED_TRACE(testing::Message() << ConverterName(kind) << ", " << channels << " channels, path "
                                                        << static_cast<int>(path) << ", ring " << r.ring_length << " at "
                                                        << r.position << ", buffer " << size << " at "
                                                        << r.offset_frames * fb << ", " << frames << " frames");
                        Converter conv = chosen;
                        conv.move = ConverterMoveOn(kind, path);
                        if (conv.move == nullptr && path == ConverterPath::kWideVectors) continue;  // none here
                        ASSERT_NE(conv.move, nullptr);
                        std::vector<uint8_t> got_host = host;
                        std::vector<int32_t> got_rings = rings;
                        CyclicBuffer buffer{got_host.data(), size, r.offset_frames * fb};
                        RingCursor ring{got_rings.data(), r.ring_length, r.position};
                        ASSERT_EQ(RunConverter(conv, buffer, ring, frames), frames);
                        EXPECT_EQ(ring.position, (r.position + frames) % r.ring_length);
                        EXPECT_EQ(buffer.offset, (size_t{r.offset_frames} * fb + size_t{frames} * fb) % size);
                        EXPECT_EQ(got_host, want_host);
                        EXPECT_EQ(got_rings, want_rings);
                    }
                }
            }
        }
    }
}

// Every vector path this processor runs (the wide loops too, where it has them) against the
// portable loops on the same random data: client buffers that start at odd addresses, runs of
// odd lengths from below one vector to thousands of frames, started at odd ring positions and
// client offsets, packed and padded frames. Guard bytes around the buffer and guard words around
// the rings catch a write past either end of a run that the vector loops get wrong.
struct UnalignedRun {
    uint32_t misalign;       // bytes from a 64-byte boundary to the buffer's start
    uint32_t buffer_frames;  // the buffer's size, in frames plus `buffer_extra` bytes
    uint32_t buffer_extra;
    uint32_t offset_frames;
    uint32_t ring_length;
    uint32_t position;
    uint32_t frames;
};

TEST(Converters, EveryPathMatchesThePortableLoopsAtUnalignedPositions) {
    const ConverterPath paths[] = {ConverterPath::kBaselineVectors, ConverterPath::kFastest,
                                   ConverterPath::kWideVectors};
    const UnalignedRun runs[] = {
        {1, 3000, 0, 0, 2880, 0, 2879},     // a DMA half of 60 ms but one frame
        {3, 300, 0, 11, 512, 131, 257},     // a half of 256 frames and one
        {5, 61, 1, 7, 97, 3, 53},           // a frame over the buffer's end
        {7, 40, 0, 3, 64, 57, 35},          // the ring's end after 7 frames
        {13, 200, 2, 1, 300, 9, 9},         // one vector of eight and one frame
        {33, 100, 0, 5, 100, 1, 17},
        {63, 50, 0, 49, 50, 25, 49},        // both ends in the middle of vectors
    };
    struct Layout {
        uint32_t channels;
        uint32_t padding;  // bytes of a frame after its samples
    };
    const Layout layouts[] = {{1, 0}, {2, 0}, {2, 2}, {3, 0}};
    constexpr uint32_t kGuard = 64;
    constexpr int32_t kGuardWord = 0x6B6B6B6B;
    uint32_t seed = 777;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 7 ^ seed << 11;
    };
    for (uint32_t k = 0; k < kConverterKinds; ++k) {
        const auto kind = static_cast<ConverterKind>(k);
        const bool play = kind < kConvertRecord8;
        const uint32_t bytes = k % 4 + 1;
        for (const Layout& layout : layouts) {
            if (play && (layout.channels == 1) != (kind < kConvertPlay8)) continue;
            Converter chosen{};
            const uint32_t fb = layout.channels * bytes + layout.padding;
            ASSERT_TRUE(ChooseConverter(play ? kDirectionPlay : kDirectionRecord, Format(layout.channels, bytes, fb),
                                        &chosen));
            ASSERT_EQ(chosen.kind, kind);
            EXPECT_EQ(chosen.wide_move, ConverterMoveOn(kind, ConverterPath::kWideVectors));
            for (const UnalignedRun& r : runs) {
                const uint32_t size = r.buffer_frames * fb + r.buffer_extra;
                const size_t ring_words = size_t{chosen.ring_channels} * r.ring_length;
                std::vector<uint8_t> host(kGuard + size + kGuard);
                for (uint8_t& b : host) b = static_cast<uint8_t>(next());
                std::vector<int32_t> rings(ring_words + 2 * kGuard / 4, kGuardWord);
                for (size_t i = 0; i < ring_words; ++i) rings[kGuard / 4 + i] = static_cast<int32_t>(next());

                // Runs `move` on a copy of `image` (guard, buffer, guard) placed so that the buffer
                // starts `misalign` bytes past a 64-byte boundary, and copies the result back.
                auto run = [&](ConverterMove move, std::vector<uint8_t>& image, std::vector<int32_t>& w) {
                    std::vector<uint8_t> place(image.size() + 64);
                    const size_t at = (r.misalign + 64 - (reinterpret_cast<uintptr_t>(place.data()) + kGuard) % 64) % 64;
                    std::memcpy(place.data() + at, image.data(), image.size());
                    Converter conv = chosen;
                    conv.move = move;
                    CyclicBuffer buffer{place.data() + at + kGuard, size, r.offset_frames * fb};
                    RingCursor ring{w.data() + kGuard / 4, r.ring_length, r.position};
                    const uint32_t moved = RunConverter(conv, buffer, ring, r.frames);
                    std::memcpy(image.data(), place.data() + at, image.size());
                    return moved;
                };
                std::vector<uint8_t> want_host = host;
                std::vector<int32_t> want_rings = rings;
                ASSERT_EQ(run(ConverterMoveOn(kind, ConverterPath::kPortableLoops), want_host, want_rings), r.frames);
                for (ConverterPath path : paths) {
                    const ConverterMove move = ConverterMoveOn(kind, path);
                    if (move == nullptr) continue;  // not on this processor
                    SCOPED_TRACE(testing::Message() << ConverterName(kind) << ", " << layout.channels << " channels in "
                                                    << fb << " bytes, path " << static_cast<int>(path) << ", buffer at "
                                                    << r.misalign << " mod 64, " << r.frames << " frames from ring "
                                                    << r.position << " of " << r.ring_length);
                    std::vector<uint8_t> got_host = host;
                    std::vector<int32_t> got_rings = rings;
                    ASSERT_EQ(run(move, got_host, got_rings), r.frames);
                    EXPECT_EQ(got_host, want_host);
                    EXPECT_EQ(got_rings, want_rings);
                }
            }
        }
    }
}

// A run takes the wide loops only when its caller says it holds the wider registers saved.
TEST(Converters, OnlyACallerWithTheWideRegistersSavedRunsTheWideLoops) {
    static int narrow_runs;
    static int wide_runs;
    Converter conv{};
    ASSERT_TRUE(ChooseConverter(kDirectionPlay, Format(2, 3), &conv));
    conv.move = [](const Converter&, uint8_t*, int32_t*, size_t, uint32_t) { ++narrow_runs; };
    const ConverterMove wide = [](const Converter&, uint8_t*, int32_t*, size_t, uint32_t) { ++wide_runs; };
    std::vector<uint8_t> host(60);
    std::vector<int32_t> rings(20);
    struct Case {
        VectorWidth width;
        bool has_wide;
        int narrow;
        int wide;
    };
    const Case cases[] = {
        {VectorWidth::kNarrow, true, 1, 0},
        {VectorWidth::kWide, true, 0, 1},
        {VectorWidth::kWide, false, 1, 0},  // a processor without them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << static_cast<int>(c.width) << (c.has_wide ? ", wide loops" : ""));
        narrow_runs = wide_runs = 0;
        conv.wide_move = c.has_wide ? wide : nullptr;
        CyclicBuffer buffer{host.data(), static_cast<uint32_t>(host.size()), 0};
        RingCursor ring{rings.data(), 10, 0};
        ASSERT_EQ(RunConverter(conv, buffer, ring, 5, c.width), 5u);
        EXPECT_EQ(narrow_runs, c.narrow);
        EXPECT_EQ(wide_runs, c.wide);
    }
}

TEST(Converters, UnusableBuffersRingsAndConvertersMoveNothing) {
    Converter stereo16{};
    ASSERT_TRUE(ChooseConverter(kDirectionPlay, Format(2, 2), &stereo16));
    std::vector<uint8_t> host(16, 0x11);
    std::vector<int32_t> rings(8, 7);
    struct Case {
        const char* what;
        Converter conv;
        CyclicBuffer buffer;
        RingCursor ring;
    };
    const Case cases[] = {
        {"buffer smaller than a frame", stereo16, {host.data(), 3, 0}, {rings.data(), 4, 0}},
        {"offset at the buffer end", stereo16, {host.data(), 16, 16}, {rings.data(), 4, 0}},
        {"no buffer", stereo16, {nullptr, 16, 0}, {rings.data(), 4, 0}},
        {"empty ring", stereo16, {host.data(), 16, 0}, {rings.data(), 0, 0}},
        {"position at the ring end", stereo16, {host.data(), 16, 0}, {rings.data(), 4, 4}},
        {"no converter chosen", Converter{}, {host.data(), 16, 0}, {rings.data(), 4, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CyclicBuffer buffer = c.buffer;
        RingCursor ring = c.ring;
        EXPECT_EQ(RunConverter(c.conv, buffer, ring, 3), 0u);
        EXPECT_EQ(buffer.offset, c.buffer.offset);
        EXPECT_EQ(ring.position, c.ring.position);
        EXPECT_EQ(rings, std::vector<int32_t>(8, 7));
    }
}

TEST(Converters, ChoiceFollowsDirectionChannelsAndSampleSize) {
    struct Case {
        uint32_t direction;
        StreamRequest format;
        bool chosen;
        ConverterKind kind;
        uint32_t ring_channels;
    };
    const Case cases[] = {
        {kDirectionPlay, Format(1, 2), true, kConvertPlayMono16, 2},
        {kDirectionPlay, Format(2, 3), true, kConvertPlay24, 2},
        {kDirectionPlay, Format(4, 4), true, kConvertPlay32, 4},
        {kDirectionPlay, Format(2, 1, 4), true, kConvertPlay8, 2},
        {kDirectionRecord, Format(1, 1), true, kConvertRecord8, 1},
        {kDirectionRecord, Format(8, 2), true, kConvertRecord16, 8},
        {kDirectionPlay, Format(2, 0), false, {}, 0},
        {kDirectionRecord, Format(2, 5), false, {}, 0},
        {kDirectionPlay, Format(0, 2, 4), false, {}, 0},
        {kDirectionRecord, Format(9, 2), false, {}, 0},
        {kDirectionPlay, Format(2, 2, 3), false, {}, 0},
        {kDirectionPlay, Format(2, 4, kConverterMaxFrameBytes + 1), false, {}, 0},
        {2, Format(2, 2), false, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << ", " << c.format.channels << " x "
                                        << c.format.bytes_per_sample << " bytes in " << c.format.bytes_per_frame);
        Converter conv{};
        conv.kind = kConvertRecord32;
        EXPECT_EQ(ChooseConverter(c.direction, c.format, &conv), c.chosen);
        if (c.chosen) {
            EXPECT_EQ(conv.kind, c.kind);
            EXPECT_EQ(conv.ring_channels, c.ring_channels);
            EXPECT_EQ(conv.frame_bytes, c.format.bytes_per_frame);
        } else {
            EXPECT_EQ(conv.kind, kConvertRecord32) << "a refused format changed the converter";
        }
    }
}

// A stream keeps one converter and chooses it again whenever its format changes: after a change
// from 16-bit stereo to 8-bit mono the same bytes are read as mono bytes, and a format no
// converter takes leaves the last one working.
TEST(Converters, AFormatChangeChoosesTheConverterAgain) {
    Converter conv{};
    std::vector<uint8_t> host = {0x00, 0x80, 0xFF, 0x7F};
    std::vector<int32_t> rings(4, -1);
    auto play = [&] {
        CyclicBuffer buffer{host.data(), static_cast<uint32_t>(host.size()), 0};
        RingCursor ring{rings.data(), 2, 0};
        return RunConverter(conv, buffer, ring, 2);
    };

    // One 16-bit stereo frame (0x8000, 0x7FFF), read twice around the buffer.
    ASSERT_TRUE(ChooseConverter(kDirectionPlay, Format(2, 2), &conv));
    ASSERT_EQ(play(), 2u);
    EXPECT_EQ(rings, (std::vector<int32_t>{0x00800000, 0x00800000, 0x007FFF00, 0x007FFF00}));

    const std::vector<int32_t> mono8 = {0x00800000, 0, 0x00800000, 0};
    ASSERT_TRUE(ChooseConverter(kDirectionPlay, Format(1, 1), &conv));
    std::fill(rings.begin(), rings.end(), -1);
    ASSERT_EQ(play(), 2u);
    EXPECT_EQ(rings, mono8);

    EXPECT_FALSE(ChooseConverter(kDirectionPlay, Format(2, 5), &conv));
    std::fill(rings.begin(), rings.end(), -1);
    ASSERT_EQ(play(), 2u);
    EXPECT_EQ(rings, mono8);
}

}  // namespace
}  // namespace nelvo8
