// The sample converters of wave streaming: they move frames between a stream's interleaved
// cyclic buffer in host memory and the card's DMA ring, which keeps one ring of L 32-bit words per
// channel (the sample in bits 0..23, two's complement; bits 24..31 carry no audio, and every play
// converter leaves them 0). Channel c of a pair or multichannel stream has its ring L words after
// channel c - 1.
//
// Twelve converters, by direction, channel count and client sample size:
//   play mono 8/16/24/32  one client channel into the first ring, the same word into the second
//   play 8/16/24/32       two or more client channels, one ring each
//   record 8/16/24/32     one ring per client channel (a mono stream takes the first ring)
// Sample laws, client sample <-> ring word:
//   8   word = (byte ^ 0x80) << 16           byte = (word >> 16) - 128
//   16  word = (unsigned 16-bit) << 8         16-bit = word >> 8
//   24  word bytes 0..2 = the sample bytes    sample = the word's low three bytes
//   32  word = (unsigned 32-bit) >> 8         32-bit = word << 8
//
// The client's buffer is one cyclic stream of bytes: a buffer that is not a whole number of
// frames has a frame that runs over its end and on at its start, and the converter gathers (or
// scatters) that frame through a small copy. Frame positions after it are not aligned to the
// buffer start; that is what the port framework sees too, since it counts the buffer in bytes.
//
// Converters run in the card DPC: no allocation, no division per sample, and the ring end and the
// buffer end are each tested once per run of frames. Pure functions, no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/core/transport_types.h"

namespace nelvo8 {

enum ConverterKind : uint32_t {
    kConvertPlayMono8,
    kConvertPlayMono16,
    kConvertPlayMono24,
    kConvertPlayMono32,
    kConvertPlay8,
    kConvertPlay16,
    kConvertPlay24,
    kConvertPlay32,
    kConvertRecord8,
    kConvertRecord16,
    kConvertRecord24,
    kConvertRecord32,
    kConverterKinds
};

// A multichannel stream spans at most the four pairs of one direction of a group.
inline constexpr uint32_t kConverterMaxChannels = 2 * kPairsPerDirection;
// The largest frame (block alignment) a converter takes, padding included.
inline constexpr uint32_t kConverterMaxFrameBytes = 64;

struct Converter;
// Moves `frames` frames between contiguous client bytes and the rings at `ring` (the first
// channel's ring at the run's position; channel c at ring + c * ring_length). Neither end wraps.
using ConverterMove = void (*)(const Converter& converter, uint8_t* host, int32_t* ring,
                               size_t ring_length, uint32_t frames);

// The converter chosen for a stream's format.
struct Converter {
    ConverterKind kind;
    uint32_t channels;       // of the client's buffer
    uint32_t sample_bytes;   // 1..4
    uint32_t frame_bytes;    // the client's block alignment: the stride of its frames
    uint32_t ring_channels;  // rings written or read (a mono play stream writes two)
    ConverterMove move;      // at most the 16-byte vector registers, which the card DPC may always use
    // Loops on the 32-byte registers, for a caller that holds them saved (see VectorWidth); null
    // where the processor lacks them.
    ConverterMove wide_move;
};

// The client's cyclic buffer: `offset` is the byte where the next frame starts.
struct CyclicBuffer {
    uint8_t* start;
    uint32_t size;
    uint32_t offset;
};

// The stream's place in the ring: `ring` is the first channel's ring of `length` words, the
// rings of the converter's other channels follow it; `position` is the next word.
struct RingCursor {
    int32_t* ring;
    uint32_t length;
    uint32_t position;
};

// Chooses the converter for a stream of `direction` (kDirectionPlay or kDirectionRecord) in
// `format`. The stream calls it whenever a format is applied, so a change of sample size or
// channel count brings the converter that fits. False for a format no converter takes (sample
// size outside 1..4, no channels or too many, a frame smaller than its samples or larger than
// kConverterMaxFrameBytes); *out then stays as it was, and the stream must refuse that format
// rather than run the old converter on the new layout.
bool ChooseConverter(uint32_t direction, const StreamRequest& format, Converter* out);

// The vector registers a run may use. Kernel code may use the 16-byte registers as it likes, and
// the wider ones only between a save of the extended processor state (its 32-byte part) and its
// restore: kWide is for a caller inside such a save, and takes the converter's wide loops.
enum class VectorWidth : uint32_t { kNarrow, kWide };

// Moves `frames` frames between the client's buffer and the ring with `converter`, wrapping each
// at its end, and moves both cursors on. Returns the frames moved: `frames`, or 0 when the
// converter, the buffer (null, smaller than one frame, offset outside it) or the ring (null,
// empty, position outside it) cannot be used, in which case nothing changes. A caller looping
// over its pending frames stops at 0.
uint32_t RunConverter(const Converter& converter, CyclicBuffer& buffer, RingCursor& ring, uint32_t frames,
                      VectorWidth width = VectorWidth::kNarrow);

// The implementations of every converter, which give the same results: the portable loops alone;
// the vector loops every processor of the target architecture runs (SSE2 on x86-64), else the
// portable loops; the fastest this processor runs on the 16-byte registers, which ChooseConverter
// takes as the converter's move; and those on the 32-byte registers (AVX2), its wide move, null
// where the processor or its system lacks them. For tests that hold them to each other. Null for
// a kind out of range.
enum class ConverterPath : uint32_t { kPortableLoops, kBaselineVectors, kFastest, kWideVectors };
ConverterMove ConverterMoveOn(ConverterKind kind, ConverterPath path);

// "play mono 16", "record 24", ...: for logs, tests and benchmarks.
const char* ConverterName(ConverterKind kind);

}  // namespace nelvo8
