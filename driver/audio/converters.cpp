#include "driver/audio/converters.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#if defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#include <tmmintrin.h>
#endif
#endif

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

// The portable loops. Packed layouts (no padding in the frame) have their stride fixed at compile
// time so the compiler can vectorise them; anything else goes channel by channel with the
// frame's stride. Which loop runs is decided once per run. On x86 the vector loops below do the
// packed runs but for their last few frames.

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

// The vector loops. Each takes the longest prefix of a run it can do in whole vectors without
// reading or writing a byte outside the run, and returns the frames it did; the portable loops
// above do the rest, so they run on every processor, and on x86 too for the short tail of a run
// (and for whole runs on kPortableLoops, which the tests compare with the vector loops).
enum class Path { kPortable, kSse2, kSsse3, kAvx2 };

template <class Law, Path P>
struct Vector {
    static size_t PlayMono(const uint8_t*, int32_t*, int32_t*, size_t) { return 0; }
    static size_t PlayStereo(const uint8_t*, int32_t*, int32_t*, size_t) { return 0; }
    static size_t RecordMono(uint8_t*, const int32_t*, size_t) { return 0; }
    static size_t RecordStereo(uint8_t*, const int32_t*, const int32_t*, size_t) { return 0; }
};

#if defined(__SSE2__) || defined(_M_X64)
#define NV_CONVERT_SSE2 1
// ---- x86 block. SSE2 is part of every x86-64 processor, and the card DPC may use the XMM
// registers without saving extended processor state; the AVX2 loops at the end of the block use
// the YMM registers, and run only for a caller that saved them (VectorWidth::kWide). Every loop
// must give exactly the results of the portable loop of the same converter.

// Vector loops are short; unrolled, they spend less of their time on the loop itself.
#define NV_UNROLL _Pragma("GCC unroll 4")

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i Load8(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
// The words of a ring read from `bytes` bytes into them: a shift by whole bytes done by the
// load ports rather than by the shift unit, which the shuffles need.
inline __m128i LoadShifted(const int32_t* w, size_t bytes) { return Load(reinterpret_cast<const uint8_t*>(w) + bytes); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline void Store2(int32_t* a, int32_t* b, __m128i v) {
    Store(a, v);
    Store(b, v);
}
// Dwords k0, k1 of x and k2, k3 of y.
template <int k0, int k1, int k2, int k3>
inline __m128i Pick(__m128i x, __m128i y) {
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), _MM_SHUFFLE(k3, k2, k1, k0)));
}

// Two 24-bit samples in the low 6 bytes of a 64-bit lane <-> two ring words in the lane.
inline __m128i Spread24(__m128i v) {
    return _mm_or_si128(_mm_and_si128(v, _mm_set1_epi64x(0xFFFFFF)),
                        _mm_and_si128(_mm_slli_epi64(v, 8), _mm_set1_epi64x(0x00FFFFFF00000000)));
}
inline __m128i Pack24(__m128i v) {
    return _mm_or_si128(_mm_and_si128(v, _mm_set1_epi64x(0xFFFFFF)),
                        _mm_and_si128(_mm_srli_epi64(v, 8), _mm_set1_epi64x(0xFFFFFF000000)));
}
// Writes the 6 sample bytes of each 64-bit lane of v at p and p + 6, as two 8-byte stores: the
// 2 bytes each writes past its samples belong to the next sample, which is written after it, so
// the caller must leave one more sample in the run.
inline void Store24Pairs(uint8_t* p, __m128i v) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 6), _mm_unpackhi_epi64(v, v));
}

template <>
struct Vector<Law8, Path::kSse2> {
    static size_t PlayMono(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
        size_t i = 0;
        NV_UNROLL
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_xor_si128(Load(h + i), sign);
            const __m128i lo = _mm_unpacklo_epi8(x, zero);
            const __m128i hi = _mm_unpackhi_epi8(x, zero);
            Store2(a + i, b + i, _mm_unpacklo_epi16(zero, lo));
            Store2(a + i + 4, b + i + 4, _mm_unpackhi_epi16(zero, lo));
            Store2(a + i + 8, b + i + 8, _mm_unpacklo_epi16(zero, hi));
            Store2(a + i + 12, b + i + 12, _mm_unpackhi_epi16(zero, hi));
        }
        return i;
    }
    static size_t PlayStereo(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i right = _mm_set1_epi32(0x00FF0000);
        size_t i = 0;
        NV_UNROLL
        for (; i + 8 <= n; i += 8) {
            const __m128i x = _mm_xor_si128(Load(h + 2 * i), sign);
            // A dword per frame: left in bits 0..7, right in bits 16..23.
            const __m128i lo = _mm_unpacklo_epi8(x, zero);
            const __m128i hi = _mm_unpackhi_epi8(x, zero);
            Store(a + i, _mm_slli_epi32(lo, 16));
            Store(a + i + 4, _mm_slli_epi32(hi, 16));
            Store(b + i, _mm_and_si128(lo, right));
            Store(b + i + 4, _mm_and_si128(hi, right));
        }
        return i;
    }
    // The sample byte of four words, one per dword; the load reads 2 bytes past them.
    static __m128i Byte2(const int32_t* w, __m128i low) { return _mm_and_si128(LoadShifted(w, 2), low); }
    static size_t RecordMono(uint8_t* h, const int32_t* a, size_t n) {
        const __m128i low = _mm_set1_epi32(0xFF);
        const __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
        size_t i = 0;
        NV_UNROLL
        for (; i + 16 < n; i += 16) {
            const __m128i lo = _mm_packs_epi32(Byte2(a + i, low), Byte2(a + i + 4, low));
            const __m128i hi = _mm_packs_epi32(Byte2(a + i + 8, low), Byte2(a + i + 12, low));
            Store(h + i, _mm_xor_si128(_mm_packus_epi16(lo, hi), sign));
        }
        return i;
    }
    // A frame per dword, left | right << 8, offset by 0x8000 so that the signed pack to 16 bits
    // keeps it; the pack's sign bit and the law's 0x80 of each byte go with one xor.
    static __m128i Frames(const int32_t* a, const int32_t* b) {
        const __m128i left = _mm_and_si128(LoadShifted(a, 2), _mm_set1_epi32(0xFF));
        const __m128i right = _mm_and_si128(LoadShifted(b, 1), _mm_set1_epi32(0xFF00));
        return _mm_sub_epi32(_mm_or_si128(left, right), _mm_set1_epi32(0x8000));
    }
    static size_t RecordStereo(uint8_t* h, const int32_t* a, const int32_t* b, size_t n) {
        const __m128i sign = _mm_set1_epi16(0x0080);
        size_t i = 0;
        NV_UNROLL
        for (; i + 8 < n; i += 8) {
            const __m128i f = _mm_packs_epi32(Frames(a + i, b + i), Frames(a + i + 4, b + i + 4));
            Store(h + 2 * i, _mm_xor_si128(f, sign));
        }
        return i;
    }
};

template <>
struct Vector<Law16, Path::kSse2> {
    static size_t PlayMono(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        const __m128i zero = _mm_setzero_si128();
        size_t i = 0;
        NV_UNROLL
        for (; i + 8 <= n; i += 8) {
            const __m128i x = Load(h + 2 * i);
            Store2(a + i, b + i, _mm_srli_epi32(_mm_unpacklo_epi16(zero, x), 8));
            Store2(a + i + 4, b + i + 4, _mm_srli_epi32(_mm_unpackhi_epi16(zero, x), 8));
        }
        return i;
    }
    static size_t PlayStereo(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        const __m128i mask = _mm_set1_epi32(0x00FFFF00);
        size_t i = 0;
        NV_UNROLL
        // The right sample, bits 16..31 of a frame, is read one byte on; the load reads 1 byte
        // past the frames.
        for (; i + 4 < n; i += 4) {
            Store(a + i, _mm_and_si128(_mm_slli_epi32(Load(h + 4 * i), 8), mask));
            Store(b + i, _mm_and_si128(Load(h + 4 * i + 1), mask));
        }
        return i;
    }
    // Bits 8..23 of four words, read one byte on (1 byte past them) and offset by 0x8000 so that
    // the signed pack to 16 bits keeps them; an xor after the pack takes the offset back.
    static __m128i Mid16(const int32_t* w) {
        return _mm_sub_epi32(_mm_and_si128(LoadShifted(w, 1), _mm_set1_epi32(0xFFFF)), _mm_set1_epi32(0x8000));
    }
    static size_t RecordMono(uint8_t* h, const int32_t* a, size_t n) {
        const __m128i sign = _mm_set1_epi16(static_cast<short>(0x8000));
        size_t i = 0;
        NV_UNROLL
        for (; i + 8 < n; i += 8) Store(h + 2 * i, _mm_xor_si128(_mm_packs_epi32(Mid16(a + i), Mid16(a + i + 4)), sign));
        return i;
    }
    static size_t RecordStereo(uint8_t* h, const int32_t* a, const int32_t* b, size_t n) {
        const __m128i low = _mm_set1_epi32(0xFFFF);
        size_t i = 0;
        NV_UNROLL
        for (; i + 4 < n; i += 4) {
            const __m128i left = _mm_and_si128(LoadShifted(a + i, 1), low);
            const __m128i right = _mm_slli_epi32(LoadShifted(b + i, 1), 16);
            Store(h + 4 * i, _mm_or_si128(left, right));
        }
        return i;
    }
};

template <>
struct Vector<Law24, Path::kSse2> {
    // Two 8-byte loads 6 bytes apart put samples 0, 1 and 2, 3 of a group of four in the low 6
    // bytes of the two 64-bit lanes; each load reads 2 bytes past its pair.
    static size_t PlayMono(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        size_t i = 0;
        NV_UNROLL
        for (; i + 4 < n; i += 4) {
            const uint8_t* p = h + 3 * i;
            Store2(a + i, b + i, Spread24(_mm_unpacklo_epi64(Load8(p), Load8(p + 6))));
        }
        return i;
    }
    // Four frames are 24 bytes. Loads at byte 0 and 6 hold left samples 0, 2 and 1, 3 in their
    // dwords 0 and 3; loads at byte 2 and 8 hold the right samples, one byte up, in the same dwords.
    static size_t PlayStereo(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        const __m128i mask = _mm_set1_epi32(0x00FFFFFF);
        size_t i = 0;
        NV_UNROLL
        for (; i + 4 <= n; i += 4) {
            const uint8_t* p = h + 6 * i;
            const __m128i left = Pick<0, 3, 0, 3>(Load(p), Load(p + 6));
            const __m128i right = Pick<0, 3, 0, 3>(Load(p + 2), Load(p + 8));
            Store(a + i, _mm_and_si128(_mm_shuffle_epi32(left, _MM_SHUFFLE(3, 1, 2, 0)), mask));
            Store(b + i, _mm_srli_epi32(_mm_shuffle_epi32(right, _MM_SHUFFLE(3, 1, 2, 0)), 8));
        }
        return i;
    }
    static size_t RecordMono(uint8_t* h, const int32_t* a, size_t n) {
        size_t i = 0;
        NV_UNROLL
        for (; i + 4 < n; i += 4) {
            uint8_t* p = h + 3 * i;
            const __m128i v = Pack24(Load(a + i));
            Store24Pairs(p, v);
        }
        return i;
    }
    static size_t RecordStereo(uint8_t* h, const int32_t* a, const int32_t* b, size_t n) {
        size_t i = 0;
        NV_UNROLL
        for (; i + 4 < n; i += 4) {
            const __m128i left = Load(a + i);
            const __m128i right = Load(b + i);
            Store24Pairs(h + 6 * i, Pack24(_mm_unpacklo_epi32(left, right)));
            Store24Pairs(h + 6 * i + 12, Pack24(_mm_unpackhi_epi32(left, right)));
        }
        return i;
    }
};

template <>
struct Vector<Law32, Path::kSse2> {
    static size_t PlayMono(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        // Samples read one byte on are the ring words but for their top byte; 1 byte past the run.
        const __m128i mask = _mm_set1_epi32(0x00FFFFFF);
        size_t i = 0;
        NV_UNROLL
        for (; i + 4 < n; i += 4) Store2(a + i, b + i, _mm_and_si128(Load(h + 4 * i + 1), mask));
        return i;
    }
    static size_t PlayStereo(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        size_t i = 0;
        NV_UNROLL
        for (; i + 4 <= n; i += 4) {
            const __m128i x0 = Load(h + 8 * i);
            const __m128i x1 = Load(h + 8 * i + 16);
            Store(a + i, _mm_srli_epi32(Pick<0, 2, 0, 2>(x0, x1), 8));
            Store(b + i, _mm_srli_epi32(Pick<1, 3, 1, 3>(x0, x1), 8));
        }
        return i;
    }
    static size_t RecordMono(uint8_t* h, const int32_t* a, size_t n) {
        size_t i = 0;
        NV_UNROLL
        for (; i + 8 <= n; i += 8) {
            Store(h + 4 * i, _mm_slli_epi32(Load(a + i), 8));
            Store(h + 4 * i + 16, _mm_slli_epi32(Load(a + i + 4), 8));
        }
        return i;
    }
    static size_t RecordStereo(uint8_t* h, const int32_t* a, const int32_t* b, size_t n) {
        size_t i = 0;
        NV_UNROLL
        for (; i + 4 <= n; i += 4) {
            const __m128i left = _mm_slli_epi32(Load(a + i), 8);
            const __m128i right = _mm_slli_epi32(Load(b + i), 8);
            Store(h + 8 * i, _mm_unpacklo_epi32(left, right));
            Store(h + 8 * i + 16, _mm_unpackhi_epi32(left, right));
        }
        return i;
    }
};

template <class Law>
struct Vector<Law, Path::kSsse3> : Vector<Law, Path::kSse2> {};

#if defined(__GNUC__)
#define NV_CONVERT_SSSE3 1
// SSSE3 adds a byte shuffle, which is what 24-bit samples need. Its instructions, in the encoding
// a target of "ssse3" alone gives, work on the same XMM registers and control state as SSE2, so a
// DPC may use them as it uses SSE2. ChooseConverter takes them only where the processor has them.
#define NV_SSSE3 __attribute__((target("ssse3")))

template <>
struct Vector<Law24, Path::kSsse3> {
    NV_SSSE3 static __m128i Bytes(char b0, char b1, char b2, char b3, char b4, char b5, char b6, char b7, char b8,
                                  char b9, char b10, char b11, char b12, char b13, char b14, char b15) {
        return _mm_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
    }
    // A 16-byte load per four samples: it reads 4 bytes past them.
    NV_SSSE3 static size_t PlayMono(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        const __m128i spread = Bytes(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
        size_t i = 0;
        NV_UNROLL
        for (; i + 6 <= n; i += 4) Store2(a + i, b + i, _mm_shuffle_epi8(Load(h + 3 * i), spread));
        return i;
    }
    // Two frames of 12 bytes become left 0, 1 and right 0, 1; the second load reads 4 bytes past
    // the four frames.
    NV_SSSE3 static size_t PlayStereo(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        const __m128i split = Bytes(0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, -1);
        size_t i = 0;
        NV_UNROLL
        for (; i + 5 <= n; i += 4) {
            const __m128i f01 = _mm_shuffle_epi8(Load(h + 6 * i), split);
            const __m128i f23 = _mm_shuffle_epi8(Load(h + 6 * i + 12), split);
            Store(a + i, _mm_unpacklo_epi64(f01, f23));
            Store(b + i, _mm_unpackhi_epi64(f01, f23));
        }
        return i;
    }
    // Four words become 12 bytes and 4 zero bytes, which the next store covers again: the run must
    // hold 2 more samples.
    NV_SSSE3 static size_t RecordMono(uint8_t* h, const int32_t* a, size_t n) {
        const __m128i pack = Bytes(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        size_t i = 0;
        NV_UNROLL
        for (; i + 6 <= n; i += 4) Store(h + 3 * i, _mm_shuffle_epi8(Load(a + i), pack));
        return i;
    }
    NV_SSSE3 static size_t RecordStereo(uint8_t* h, const int32_t* a, const int32_t* b, size_t n) {
        const __m128i pack = Bytes(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        size_t i = 0;
        NV_UNROLL
        for (; i + 5 <= n; i += 4) {
            const __m128i left = Load(a + i);
            const __m128i right = Load(b + i);
            Store(h + 6 * i, _mm_shuffle_epi8(_mm_unpacklo_epi32(left, right), pack));
            Store(h + 6 * i + 12, _mm_shuffle_epi8(_mm_unpackhi_epi32(left, right), pack));
        }
        return i;
    }
};

bool ProcessorHasSsse3() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSSE3) != 0;
}

#define NV_CONVERT_AVX2 1
// AVX2 doubles the vectors, which the converters of 24- and 32-bit stereo frames need to come
// near a library copy (and 16-bit ones gain from): their loops move 32 bytes of ring words per
// store, where on 16-byte vectors the stores alone (and the shuffles that feed them) cost twice a
// copy's. Lanes of 16 bytes shuffle apart from each other, so each loop loads its frames into the
// lanes in the order that leaves every channel's words in order, and needs no shuffle across
// lanes. A run's rest goes to the SSSE3 loops, then the portable ones.
#define NV_AVX2 __attribute__((target("avx2")))

template <class Law>
struct Vector<Law, Path::kAvx2> : Vector<Law, Path::kSsse3> {};

// 16 bytes at p into the low lane and 16 at q into the high one.
NV_AVX2 inline __m256i LoadLanes(const void* p, const void* q) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load(p)), Load(q), 1);
}
NV_AVX2 inline __m256i Load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
NV_AVX2 inline void Store32(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// 16-bit frames are one dword each: the SSE2 loops' shifts and masks, a lane twice as wide.
template <>
struct Vector<Law16, Path::kAvx2> : Vector<Law16, Path::kSsse3> {
    using Narrow = Vector<Law16, Path::kSsse3>;
    // The right sample is read one byte on; the load reads 1 byte past the frames.
    NV_AVX2 static size_t PlayStereo(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        const __m256i mask = _mm256_set1_epi32(0x00FFFF00);
        size_t i = 0;
        NV_UNROLL
        for (; i + 8 < n; i += 8) {
            Store32(a + i, _mm256_and_si256(_mm256_slli_epi32(Load32(h + 4 * i), 8), mask));
            Store32(b + i, _mm256_and_si256(Load32(h + 4 * i + 1), mask));
        }
        return i + Narrow::PlayStereo(h + 4 * i, a + i, b + i, n - i);
    }
    // Bits 8..23 of each word, read one byte on: 1 byte past the words.
    NV_AVX2 static size_t RecordStereo(uint8_t* h, const int32_t* a, const int32_t* b, size_t n) {
        const __m256i low = _mm256_set1_epi32(0xFFFF);
        size_t i = 0;
        NV_UNROLL
        for (; i + 8 < n; i += 8) {
            const __m256i left = _mm256_and_si256(Load32(reinterpret_cast<const uint8_t*>(a + i) + 1), low);
            const __m256i right = _mm256_slli_epi32(Load32(reinterpret_cast<const uint8_t*>(b + i) + 1), 16);
            Store32(h + 4 * i, _mm256_or_si256(left, right));
        }
        return i + Narrow::RecordStereo(h + 4 * i, a + i, b + i, n - i);
    }
};

template <>
struct Vector<Law24, Path::kAvx2> : Vector<Law24, Path::kSsse3> {
    using Narrow = Vector<Law24, Path::kSsse3>;
    // Both lanes: two frames of 12 bytes become left 0, 1 and right 0, 1.
    NV_AVX2 static __m256i Split() {
        return _mm256_setr_epi8(0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, -1,  //
                                0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, -1);
    }
    // The same, but the high lane's frames lie 4 bytes into it.
    NV_AVX2 static __m256i SplitHighAt4() {
        return _mm256_setr_epi8(0, 1, 2, -1, 6, 7, 8, -1, 3, 4, 5, -1, 9, 10, 11, -1,  //
                                4, 5, 6, -1, 10, 11, 12, -1, 7, 8, 9, -1, 13, 14, 15, -1);
    }
    // Both lanes: four words become 12 bytes and 4 zero bytes.
    NV_AVX2 static __m256i Pack() {
        return _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    }
    // Eight frames are 48 bytes: frames 0, 1 | 4, 5 and 2, 3 | 6, 7 in the lanes of two vectors,
    // whose 64-bit halves then join into left 0..7 and right 0..7. Frames 6, 7 are loaded with
    // the 4 bytes before them rather than after, so no load leaves the eight frames and a run of
    // eight frames is all vectors.
    NV_AVX2 static size_t PlayStereo(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        const __m256i split = Split();
        const __m256i split_at4 = SplitHighAt4();
        size_t i = 0;
        NV_UNROLL
        for (; i + 8 <= n; i += 8) {
            const uint8_t* p = h + 6 * i;
            const __m256i f0145 = _mm256_shuffle_epi8(LoadLanes(p, p + 24), split);
            const __m256i f2367 = _mm256_shuffle_epi8(LoadLanes(p + 12, p + 32), split_at4);
            Store32(a + i, _mm256_unpacklo_epi64(f0145, f2367));
            Store32(b + i, _mm256_unpackhi_epi64(f0145, f2367));
        }
        return i + Narrow::PlayStereo(h + 6 * i, a + i, b + i, n - i);
    }
    // Left and right 0..7 interleave into frames 0, 1 | 4, 5 and 2, 3 | 6, 7, packed to 12 bytes
    // a lane; four 16-byte stores in frame order each write 4 zero bytes that the next covers
    // again. The run's last eight frames end on a store that starts 4 bytes earlier, so that a
    // run of eight frames is all vectors and no store leaves it.
    NV_AVX2 static size_t RecordStereo(uint8_t* h, const int32_t* a, const int32_t* b, size_t n) {
        const __m256i pack = Pack();
        size_t i = 0;
        NV_UNROLL
        for (; i + 9 <= n; i += 8) {
            __m128i f45, f67;
            uint8_t* p = StoreFrames0To3(h + 6 * i, a + i, b + i, pack, &f45, &f67);
            Store(p + 24, f45);
            Store(p + 36, f67);
        }
        if (i + 8 <= n) {
            __m128i f45, f67;
            uint8_t* p = StoreFrames0To3(h + 6 * i, a + i, b + i, pack, &f45, &f67);
            Store(p + 24, f45);
            // Bytes 32..47: the last 4 of frame 5 (bytes 8..11 of f45), then frames 6, 7.
            Store(p + 32, _mm_or_si128(_mm_srli_si128(f45, 8), _mm_slli_si128(f67, 4)));
            i += 8;
        }
        return i + Narrow::RecordStereo(h + 6 * i, a + i, b + i, n - i);
    }
    // Stores frames 0..3 of eight at p and gives back frames 4, 5 and 6, 7 packed; returns p.
    NV_AVX2 static uint8_t* StoreFrames0To3(uint8_t* p, const int32_t* a, const int32_t* b, __m256i pack, __m128i* f45,
                                       __m128i* f67) {
        const __m256i left = Load32(a);
        const __m256i right = Load32(b);
        const __m256i f0145 = _mm256_shuffle_epi8(_mm256_unpacklo_epi32(left, right), pack);
        const __m256i f2367 = _mm256_shuffle_epi8(_mm256_unpackhi_epi32(left, right), pack);
        Store(p, _mm256_castsi256_si128(f0145));
        Store(p + 12, _mm256_castsi256_si128(f2367));
        *f45 = _mm256_extracti128_si256(f0145, 1);
        *f67 = _mm256_extracti128_si256(f2367, 1);
        return p;
    }
};

template <>
struct Vector<Law32, Path::kAvx2> : Vector<Law32, Path::kSsse3> {
    using Narrow = Vector<Law32, Path::kSsse3>;
    // Frames 0..3 and 4..7 in two loads; the even dwords of both are left 0, 1, 4, 5 | 2, 3, 6, 7,
    // the odd ones right, and a swap of the middle quarters puts each in order. Two whole loads
    // rather than four into lanes: the reads of the client's buffer are what this loop waits on,
    // and fewer, wider ones measured faster than the shuffle they save.
    NV_AVX2 static size_t PlayStereo(const uint8_t* h, int32_t* a, int32_t* b, size_t n) {
        size_t i = 0;
        NV_UNROLL
        for (; i + 8 <= n; i += 8) {
            const __m256 x0 = _mm256_castsi256_ps(Load32(h + 8 * i));
            const __m256 x1 = _mm256_castsi256_ps(Load32(h + 8 * i + 32));
            const __m256i left = _mm256_castps_si256(_mm256_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m256i right = _mm256_castps_si256(_mm256_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1)));
            Store32(a + i, _mm256_srli_epi32(_mm256_permute4x64_epi64(left, _MM_SHUFFLE(3, 1, 2, 0)), 8));
            Store32(b + i, _mm256_srli_epi32(_mm256_permute4x64_epi64(right, _MM_SHUFFLE(3, 1, 2, 0)), 8));
        }
        return i + Narrow::PlayStereo(h + 8 * i, a + i, b + i, n - i);
    }
    // Interleaving gives frames 0, 1 | 4, 5 and 2, 3 | 6, 7; the lanes go out in frame order.
    NV_AVX2 static size_t RecordStereo(uint8_t* h, const int32_t* a, const int32_t* b, size_t n) {
        size_t i = 0;
        NV_UNROLL
        for (; i + 8 <= n; i += 8) {
            const __m256i left = _mm256_slli_epi32(Load32(a + i), 8);
            const __m256i right = _mm256_slli_epi32(Load32(b + i), 8);
            const __m256i f0145 = _mm256_unpacklo_epi32(left, right);
            const __m256i f2367 = _mm256_unpackhi_epi32(left, right);
            Store32(h + 8 * i, _mm256_permute2x128_si256(f0145, f2367, 0x20));
            Store32(h + 8 * i + 32, _mm256_permute2x128_si256(f0145, f2367, 0x31));
        }
        return i + Narrow::RecordStereo(h + 8 * i, a + i, b + i, n - i);
    }
};

// AVX2 with the system's support for the YMM state: without the latter a save of it fails and
// the instructions fault.
bool ProcessorHasAvx2() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6) != 0x6) return false;
    return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & bit_AVX2) != 0;
}
#endif  // __GNUC__
#endif  // ---- end of the x86 block

template <class Law, Path P>
void MovePlayMono(const Converter& c, uint8_t* host, int32_t* ring, size_t length, uint32_t frames) {
    if (c.frame_bytes == Law::kBytes) {
        const size_t done = Vector<Law, P>::PlayMono(host, ring, ring + length, frames);
        PlayMonoPacked<Law>(host + done * Law::kBytes, ring + done, ring + length + done,
                            static_cast<uint32_t>(frames - done));
        return;
    }
    PlayOne<Law>(host, c.frame_bytes, ring, frames);
    std::memcpy(ring + length, ring, size_t{frames} * sizeof(int32_t));
}

template <class Law, Path P>
void MovePlay(const Converter& c, uint8_t* host, int32_t* ring, size_t length, uint32_t frames) {
    if (c.channels == 2 && c.frame_bytes == 2 * Law::kBytes) {
        const size_t done = Vector<Law, P>::PlayStereo(host, ring, ring + length, frames);
        PlayStereoPacked<Law>(host + done * 2 * Law::kBytes, ring + done, ring + length + done,
                              static_cast<uint32_t>(frames - done));
        return;
    }
    for (uint32_t ch = 0; ch < c.channels; ++ch)
        PlayOne<Law>(host + ch * Law::kBytes, c.frame_bytes, ring + ch * length, frames);
}

template <class Law, Path P>
void MoveRecord(const Converter& c, uint8_t* host, int32_t* ring, size_t length, uint32_t frames) {
    if (c.channels == 1 && c.frame_bytes == Law::kBytes) {
        const size_t done = Vector<Law, P>::RecordMono(host, ring, frames);
        RecordOnePacked<Law>(host + done * Law::kBytes, ring + done, static_cast<uint32_t>(frames - done));
        return;
    }
    if (c.channels == 2 && c.frame_bytes == 2 * Law::kBytes) {
        const size_t done = Vector<Law, P>::RecordStereo(host, ring, ring + length, frames);
        RecordStereoPacked<Law>(host + done * 2 * Law::kBytes, ring + done, ring + length + done,
                                static_cast<uint32_t>(frames - done));
        return;
    }
    for (uint32_t ch = 0; ch < c.channels; ++ch)
        RecordOne<Law>(host + ch * Law::kBytes, c.frame_bytes, ring + ch * length, frames);
}

template <Path P>
constexpr ConverterMove kMoves[kConverterKinds] = {
    MovePlayMono<Law8, P>, MovePlayMono<Law16, P>, MovePlayMono<Law24, P>, MovePlayMono<Law32, P>,
    MovePlay<Law8, P>,     MovePlay<Law16, P>,     MovePlay<Law24, P>,     MovePlay<Law32, P>,
    MoveRecord<Law8, P>,   MoveRecord<Law16, P>,   MoveRecord<Law24, P>,   MoveRecord<Law32, P>,
};

#if defined(NV_CONVERT_SSE2)
constexpr Path kBaselinePath = Path::kSse2;
#else
constexpr Path kBaselinePath = Path::kPortable;
#endif

// The fastest path this processor runs. Asked whenever a converter is chosen, which is rare
// (a format change), rather than once into a global, so that nothing runs at load time.
Path FastestPath() {
#if defined(NV_CONVERT_SSSE3)
    if (ProcessorHasSsse3()) return Path::kSsse3;
#endif
    return kBaselinePath;
}

ConverterMove MoveOn(ConverterKind kind, Path path) {
    switch (path) {
        case Path::kPortable:
            return kMoves<Path::kPortable>[kind];
        case Path::kSse2:
            return kMoves<Path::kSse2>[kind];
        case Path::kSsse3:
            return kMoves<Path::kSsse3>[kind];
        case Path::kAvx2:
            return kMoves<Path::kAvx2>[kind];
    }
    return nullptr;
}

// The wide moves, or null where the processor has none.
ConverterMove WideMove(ConverterKind kind) {
#if defined(NV_CONVERT_AVX2)
    if (ProcessorHasAvx2()) return MoveOn(kind, Path::kAvx2);
#endif
    (void)kind;
    return nullptr;
}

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
    out->move = MoveOn(out->kind, FastestPath());
    out->wide_move = WideMove(out->kind);
    return true;
}

uint32_t RunConverter(const Converter& c, CyclicBuffer& buffer, RingCursor& ring, uint32_t frames,
                      VectorWidth width) {
    const uint32_t fb = c.frame_bytes;
    const ConverterMove move = width == VectorWidth::kWide && c.wide_move != nullptr ? c.wide_move : c.move;
    if (move == nullptr || fb == 0 || fb > kConverterMaxFrameBytes) return 0;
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
            move(c, frame, ring.ring + position, ring.length, 1);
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
        move(c, buffer.start + offset, ring.ring + position, ring.length, n);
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

ConverterMove ConverterMoveOn(ConverterKind kind, ConverterPath path) {
    if (kind >= kConverterKinds) return nullptr;
    switch (path) {
        case ConverterPath::kPortableLoops:
            return MoveOn(kind, Path::kPortable);
        case ConverterPath::kBaselineVectors:
            return MoveOn(kind, kBaselinePath);
        case ConverterPath::kFastest:
            return MoveOn(kind, FastestPath());
        case ConverterPath::kWideVectors:
            return WideMove(kind);
    }
    return nullptr;
}

const char* ConverterName(ConverterKind kind) {
    return kind < kConverterKinds ? kNames[kind] : "none";
}

}  // namespace nelvo8
