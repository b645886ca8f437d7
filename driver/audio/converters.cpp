#include "driver/audio/converters.h"

#include <cstring>

namespace nelvo8 {

namespace {

// The sample laws. Client samples are little-endian, as the buffers the port framework hands us;
// unaligned client bytes are read and written through memcpy, which the compiler turns into
// plain loads and stores.
struct Law8 {
    static constexpr uint32_t kBytes = 1;
    // (byte + 128) << 16 in the sample bits; the carry into bit 24 is dropped so that a ring
    // word's upper byte is 0 from every play converter.
    static int32_t ToRing(const uint8_t* p) { return static_cast<int32_t>(static_cast<uint32_t>(p[0] ^ 0x80u) << 16); }
    static void ToClient(uint8_t* p, int32_t w) {
        p[0] = static_cast<uint8_t>((static_cast<uint32_t>(w) >> 16) ^ 0x80u);
    }
};

struct Law16 {
    static constexpr uint32_t kBytes = 2;
    static int32_t ToRing(const uint8_t* p) {
        uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<int32_t>(static_cast<uint32_t>(v) << 8);
    }
    static void ToClient(uint8_t* p, int32_t w) {
        const auto v = static_cast<uint16_t>(static_cast<uint32_t>(w) >> 8);
        std::memcpy(p, &v, sizeof v);
    }
};

struct Law24 {
    static constexpr uint32_t kBytes = 3;
    static int32_t ToRing(const uint8_t* p) {
        return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                    static_cast<uint32_t>(p[2]) << 16);
    }
    static void ToClient(uint8_t* p, int32_t w) {
        const auto u = static_cast<uint32_t>(w);
        p[0] = static_cast<uint8_t>(u);
        p[1] = static_cast<uint8_t>(u >> 8);
        p[2] = static_cast<uint8_t>(u >> 16);
    }
};

struct Law32 {
    static constexpr uint32_t kBytes = 4;
    static int32_t ToRing(const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<int32_t>(v >> 8);
    }
    static void ToClient(uint8_t* p, int32_t w) {
        const uint32_t v = static_cast<uint32_t>(w) << 8;
        std::memcpy(p, &v, sizeof v);
    }
};

// The tight loops. Packed layouts (no padding in the frame) have their stride fixed at compile
// time so the compiler can vectorise them (with SSE2, which a DPC may use without saving extended
// processor state, all but the 24-bit ones); anything else goes channel by channel with the
// frame's stride. Which loop runs is decided once per run.

template <class Law>
void PlayOne(const uint8_t* __restrict h, size_t stride, int32_t* __restrict a, uint32_t n) {
    for (size_t i = 0; i < n; ++i) a[i] = Law::ToRing(h + i * stride);
}

template <class Law>
void PlayMonoPacked(const uint8_t* __restrict h, int32_t* __restrict a, int32_t* __restrict b, uint32_t n) {
    for (size_t i = 0; i < n; ++i) {
        const int32_t w = Law::ToRing(h + i * Law::kBytes);
        a[i] = w;
        b[i] = w;
    }
}

template <class Law>
void PlayStereoPacked(const uint8_t* __restrict h, int32_t* __restrict a, int32_t* __restrict b, uint32_t n) {
    for (size_t i = 0; i < n; ++i) {
        a[i] = Law::ToRing(h + i * 2 * Law::kBytes);
        b[i] = Law::ToRing(h + i * 2 * Law::kBytes + Law::kBytes);
    }
}

template <class Law>
void RecordOne(uint8_t* __restrict h, size_t stride, const int32_t* __restrict a, uint32_t n) {
    for (size_t i = 0; i < n; ++i) Law::ToClient(h + i * stride, a[i]);
}

template <class Law>
void RecordOnePacked(uint8_t* __restrict h, const int32_t* __restrict a, uint32_t n) {
    for (size_t i = 0; i < n; ++i) Law::ToClient(h + i * Law::kBytes, a[i]);
}

template <class Law>
void RecordStereoPacked(uint8_t* __restrict h, const int32_t* __restrict a, const int32_t* __restrict b,
                        uint32_t n) {
    for (size_t i = 0; i < n; ++i) {
        Law::ToClient(h + i * 2 * Law::kBytes, a[i]);
        Law::ToClient(h + i * 2 * Law::kBytes + Law::kBytes, b[i]);
    }
}

// Packed stereo frames of 8 and 16 bits are read and written as one word per frame, so that
// splitting a frame into its two channels is shifts and masks within a vector lane, which SSE2
// has, rather than a shuffle of lanes, which it mostly has not.
template <class Word>
Word LoadFrame(const uint8_t* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

template <class Word>
void StoreFrame(uint8_t* p, Word w) {
    std::memcpy(p, &w, sizeof w);
}

template <>
void PlayStereoPacked<Law8>(const uint8_t* __restrict h, int32_t* __restrict a, int32_t* __restrict b, uint32_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t f = LoadFrame<uint16_t>(h + 2 * i) ^ 0x8080u;
        a[i] = static_cast<int32_t>((f & 0xFF) << 16);
        b[i] = static_cast<int32_t>((f & 0xFF00) << 8);
    }
}

template <>
void PlayStereoPacked<Law16>(const uint8_t* __restrict h, int32_t* __restrict a, int32_t* __restrict b, uint32_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t f = LoadFrame<uint32_t>(h + 4 * i);
        a[i] = static_cast<int32_t>((f << 16) >> 8);
        b[i] = static_cast<int32_t>((f >> 8) & 0x00FFFF00);
    }
}

template <>
void RecordStereoPacked<Law8>(uint8_t* __restrict h, const int32_t* __restrict a, const int32_t* __restrict b,
                              uint32_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t f = (static_cast<uint32_t>(a[i]) >> 16 & 0xFF) | (static_cast<uint32_t>(b[i]) >> 8 & 0xFF00);
        StoreFrame(h + 2 * i, static_cast<uint16_t>(f ^ 0x8080u));
    }
}

template <>
void RecordStereoPacked<Law16>(uint8_t* __restrict h, const int32_t* __restrict a, const int32_t* __restrict b,
                               uint32_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t f = (static_cast<uint32_t>(a[i]) >> 8 & 0xFFFF) | (static_cast<uint32_t>(b[i]) << 8 & 0xFFFF0000u);
        StoreFrame(h + 4 * i, f);
    }
}

// Two 24-bit samples read as one 64-bit word (6 bytes and 2 of the next samples) become two
// ring words with one shift and two masks. The word reaches 2 bytes past its two samples, so
// the last pair of a run goes through the byte law and no read leaves the run.
inline uint64_t SplitPair24(const uint8_t* p) {
    uint64_t q;
    std::memcpy(&q, p, sizeof q);
    return (q & 0x0000000000FFFFFFull) | (q << 8 & 0x00FFFFFF00000000ull);
}

template <>
void PlayMonoPacked<Law24>(const uint8_t* __restrict h, int32_t* __restrict a, int32_t* __restrict b, uint32_t n) {
    const size_t pairs = n >= 2 ? (n - 1) / 2 : 0;
    for (size_t g = 0; g < pairs; ++g) {
        const uint64_t r = SplitPair24(h + 6 * g);
        std::memcpy(a + 2 * g, &r, sizeof r);
        std::memcpy(b + 2 * g, &r, sizeof r);
    }
    for (size_t i = 2 * pairs; i < n; ++i) a[i] = b[i] = Law24::ToRing(h + 3 * i);
}

template <>
void PlayStereoPacked<Law24>(const uint8_t* __restrict h, int32_t* __restrict a, int32_t* __restrict b, uint32_t n) {
    // Two frames at a time, so that each channel gets one 64-bit store of two words.
    const size_t pairs = n >= 1 ? (n - 1) / 2 : 0;
    for (size_t g = 0; g < pairs; ++g) {
        const uint64_t f0 = SplitPair24(h + 12 * g);
        const uint64_t f1 = SplitPair24(h + 12 * g + 6);
        const uint64_t left = (f0 & 0xFFFFFFFFull) | f1 << 32;
        const uint64_t right = f0 >> 32 | (f1 & 0xFFFFFFFF00000000ull);
        std::memcpy(a + 2 * g, &left, sizeof left);
        std::memcpy(b + 2 * g, &right, sizeof right);
    }
    for (size_t i = 2 * pairs; i < n; ++i) {
        a[i] = Law24::ToRing(h + 6 * i);
        b[i] = Law24::ToRing(h + 6 * i + 3);
    }
}

// Two 24-bit samples go out as one 64-bit write of 6 bytes and 2 bytes that the next write
// covers again; the run's last pair goes through the byte law, so no write leaves the run.
inline void JoinPair24(uint8_t* p, int32_t s0, int32_t s1) {
    const uint64_t q = (static_cast<uint64_t>(static_cast<uint32_t>(s0)) & 0xFFFFFF) |
                       (static_cast<uint64_t>(static_cast<uint32_t>(s1)) & 0xFFFFFF) << 24;
    std::memcpy(p, &q, sizeof q);
}

template <>
void RecordOnePacked<Law24>(uint8_t* __restrict h, const int32_t* __restrict a, uint32_t n) {
    const size_t pairs = n >= 1 ? (n - 1) / 2 : 0;
    for (size_t g = 0; g < pairs; ++g) JoinPair24(h + 6 * g, a[2 * g], a[2 * g + 1]);
    for (size_t i = 2 * pairs; i < n; ++i) Law24::ToClient(h + 3 * i, a[i]);
}

template <>
void RecordStereoPacked<Law24>(uint8_t* __restrict h, const int32_t* __restrict a, const int32_t* __restrict b,
                               uint32_t n) {
    const size_t frames = n >= 1 ? n - 1 : 0;
    for (size_t i = 0; i < frames; ++i) JoinPair24(h + 6 * i, a[i], b[i]);
    for (size_t i = frames; i < n; ++i) {
        Law24::ToClient(h + 6 * i, a[i]);
        Law24::ToClient(h + 6 * i + 3, b[i]);
    }
}

template <class Law>
void MovePlayMono(const Converter& c, uint8_t* host, int32_t* ring, size_t length, uint32_t frames) {
    if (c.frame_bytes == Law::kBytes) {
        PlayMonoPacked<Law>(host, ring, ring + length, frames);
        return;
    }
    PlayOne<Law>(host, c.frame_bytes, ring, frames);
    std::memcpy(ring + length, ring, size_t{frames} * sizeof(int32_t));
}

template <class Law>
void MovePlay(const Converter& c, uint8_t* host, int32_t* ring, size_t length, uint32_t frames) {
    if (c.channels == 2 && c.frame_bytes == 2 * Law::kBytes) {
        PlayStereoPacked<Law>(host, ring, ring + length, frames);
        return;
    }
    for (uint32_t ch = 0; ch < c.channels; ++ch)
        PlayOne<Law>(host + ch * Law::kBytes, c.frame_bytes, ring + ch * length, frames);
}

template <class Law>
void MoveRecord(const Converter& c, uint8_t* host, int32_t* ring, size_t length, uint32_t frames) {
    if (c.channels == 1 && c.frame_bytes == Law::kBytes) {
        RecordOnePacked<Law>(host, ring, frames);
        return;
    }
    if (c.channels == 2 && c.frame_bytes == 2 * Law::kBytes) {
        RecordStereoPacked<Law>(host, ring, ring + length, frames);
        return;
    }
    for (uint32_t ch = 0; ch < c.channels; ++ch)
        RecordOne<Law>(host + ch * Law::kBytes, c.frame_bytes, ring + ch * length, frames);
}

constexpr ConverterMove kMoves[kConverterKinds] = {
    MovePlayMono<Law8>, MovePlayMono<Law16>, MovePlayMono<Law24>, MovePlayMono<Law32>,
    MovePlay<Law8>,     MovePlay<Law16>,     MovePlay<Law24>,     MovePlay<Law32>,
    MoveRecord<Law8>,   MoveRecord<Law16>,   MoveRecord<Law24>,   MoveRecord<Law32>,
};

constexpr const char* kNames[kConverterKinds] = {
    "play mono 8", "play mono 16", "play mono 24", "play mono 32", "play 8",    "play 16",
    "play 24",     "play 32",      "record 8",     "record 16",    "record 24", "record 32",
};

}  // namespace

bool ChooseConverter(uint32_t direction, const StreamRequest& format, Converter* out) {
    const uint32_t channels = format.channels;
    const uint32_t bytes = format.bytes_per_sample;
    if (out == nullptr || (direction != kDirectionPlay && direction != kDirectionRecord)) return false;
    if (channels == 0 || channels > kConverterMaxChannels || bytes == 0 || bytes > 4) return false;
    if (format.bytes_per_frame < channels * bytes || format.bytes_per_frame > kConverterMaxFrameBytes) return false;

    uint32_t kind = kConvertRecord8;
    if (direction == kDirectionPlay) kind = channels == 1 ? kConvertPlayMono8 : kConvertPlay8;
    kind += bytes - 1;
    out->kind = static_cast<ConverterKind>(kind);
    out->channels = channels;
    out->sample_bytes = bytes;
    out->frame_bytes = format.bytes_per_frame;
    out->ring_channels = direction == kDirectionPlay && channels == 1 ? 2 : channels;
    out->move = kMoves[kind];
    return true;
}

uint32_t RunConverter(const Converter& c, CyclicBuffer& buffer, RingCursor& ring, uint32_t frames) {
    const uint32_t fb = c.frame_bytes;
    if (c.move == nullptr || fb == 0 || fb > kConverterMaxFrameBytes) return 0;
    if (buffer.start == nullptr || buffer.size < fb || buffer.offset >= buffer.size) return 0;
    if (ring.ring == nullptr || ring.length == 0 || ring.position >= ring.length) return 0;

    const bool record = c.kind >= kConvertRecord8;
    uint32_t offset = buffer.offset;
    uint32_t position = ring.position;
    uint32_t left = frames;
    while (left > 0) {
        const uint32_t tail = buffer.size - offset;
        if (tail < fb) {
            // The frame runs over the buffer's end: it is the last `tail` bytes and the first
            // `head` bytes. Gathered either way, so that a record frame's padding keeps its bytes.
            const uint32_t head = fb - tail;
            uint8_t frame[kConverterMaxFrameBytes];
            std::memcpy(frame, buffer.start + offset, tail);
            std::memcpy(frame + tail, buffer.start, head);
            c.move(c, frame, ring.ring + position, ring.length, 1);
            if (record) {
                std::memcpy(buffer.start + offset, frame, tail);
                std::memcpy(buffer.start, frame + tail, head);
            }
            offset = head;
            if (++position == ring.length) position = 0;
            --left;
            continue;
        }
        uint32_t n = ring.length - position;
        if (n > left) n = left;
        // The buffer's end comes first at most once per pass over the buffer: only then divide.
        if (uint64_t{n} * fb > tail) n = tail / fb;
        c.move(c, buffer.start + offset, ring.ring + position, ring.length, n);
        offset += n * fb;
        if (offset == buffer.size) offset = 0;
        position += n;
        if (position == ring.length) position = 0;
        left -= n;
    }
    buffer.offset = offset;
    ring.position = position;
    return frames;
}

const char* ConverterName(ConverterKind kind) {
    return kind < kConverterKinds ? kNames[kind] : "none";
}

}  // namespace nelvo8
