// The sample converters of wave streaming, each on a DMA half of 256 frames and on 60 ms at
// 48 kHz (2880 frames), stereo streams except the mono play converters. The client's buffer holds
// 60 ms and the ring two runs, so the cursors wrap as they do in a stream. The reference, timed
// in the same run and in alternating batches with the converter, is a memcpy of the same ring
// bytes (frames x rings x 4) into the same rings: "x_memcpy" is what one run costs in such
// copies, from the fastest batch of each (other work on a shared machine only ever adds time, so
// the fastest batches are the ones it left alone). 1.2 is the aim; above 2 is a defect.
// "x_copy16" is the same ratio to a copy of those bytes 16 bytes at a time, the widest registers
// the card DPC may use without saving the processor's extended state: the library's memcpy takes
// the widest the processor has (256 or 512 bits on x86-64), and where the cache serves a fixed
// number of loads and stores per cycle a 16-byte stream cannot reach it whatever it computes.
// The converters run as the stream's transfer runs them, with the wide loops where the processor
// has them (the transfer holds the 32-byte registers saved; the one save per transfer is not in
// the figure, and the host here has nothing to save); x_copy16 shows, for those that stay on
// 16-byte loops, what they cost beyond moving their bytes at that width.
#include <benchmark/benchmark.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/audio/converters.h"

namespace {

using nelvo8::Converter;
using nelvo8::ConverterKind;

constexpr uint32_t kBufferFrames = 2880;  // 60 ms at 48 kHz
constexpr int kBatch = 64;

void CopyAtDpcWidth(int32_t* dst, const int32_t* src, size_t bytes) {
#if defined(__SSE2__)
    auto* d = reinterpret_cast<uint8_t*>(dst);
    const auto* s = reinterpret_cast<const uint8_t*>(src);
    size_t i = 0;
    for (; i + 64 <= bytes; i += 64) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
        const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), x0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 16), x1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 32), x2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 48), x3);
    }
    std::memcpy(d + i, s + i, bytes - i);
#else
    std::memcpy(dst, src, bytes);
#endif
}

double Nanos(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

void RunConverterBench(benchmark::State& state, ConverterKind kind, uint32_t frames) {
    const bool play = kind < nelvo8::kConvertRecord8;
    const uint32_t channels = kind < nelvo8::kConvertPlay8 ? 1 : 2;
    const uint32_t bytes = static_cast<uint32_t>(kind) % 4 + 1;
    const nelvo8::StreamRequest format{1, channels, 48000, bytes, channels * bytes, 0, 0};
    Converter conv{};
    if (!nelvo8::ChooseConverter(play ? nelvo8::kDirectionPlay : nelvo8::kDirectionRecord, format, &conv) ||
        conv.kind != kind) {
        state.SkipWithError("no converter for the format");
        return;
    }

    std::vector<uint8_t> host(size_t{kBufferFrames} * conv.frame_bytes);
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i * 131 + 7);
    const uint32_t length = 2 * frames;
    std::vector<int32_t> rings(size_t{conv.ring_channels} * length);
    for (size_t i = 0; i < rings.size(); ++i) rings[i] = static_cast<int32_t>(i * 0x01020304u);
    const size_t ring_bytes = size_t{frames} * conv.ring_channels * sizeof(int32_t);
    std::vector<int32_t> source(ring_bytes / sizeof(int32_t), 0x5A5A5A5A);

    nelvo8::CyclicBuffer buffer{host.data(), static_cast<uint32_t>(host.size()), 0};
    nelvo8::RingCursor ring{rings.data(), length, 0};
    double fastest_convert = 1e300;
    double fastest_copy = 1e300;
    double fastest_copy16 = 1e300;
    int64_t runs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(nelvo8::RunConverter(conv, buffer, ring, frames, nelvo8::VectorWidth::kWide));
            benchmark::ClobberMemory();
        }
        const double converted = Nanos(std::chrono::steady_clock::now() - start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            source[static_cast<size_t>(i) % source.size()] = i;
            std::memcpy(rings.data(), source.data(), ring_bytes);
            benchmark::DoNotOptimize(rings.data());
            benchmark::ClobberMemory();
        }
        const double copied = Nanos(std::chrono::steady_clock::now() - start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            source[static_cast<size_t>(i) % source.size()] = i;
            CopyAtDpcWidth(rings.data(), source.data(), ring_bytes);
            benchmark::DoNotOptimize(rings.data());
            benchmark::ClobberMemory();
        }
        const double copied16 = Nanos(std::chrono::steady_clock::now() - start);
        if (copied16 < fastest_copy16) fastest_copy16 = copied16;
        if (converted < fastest_convert) fastest_convert = converted;
        if (copied < fastest_copy) fastest_copy = copied;
        runs += kBatch;
        state.SetIterationTime(converted * 1e-9);
    }
    state.SetItemsProcessed(runs * frames);
    state.SetBytesProcessed(runs * static_cast<int64_t>(ring_bytes));
    if (runs > 0 && fastest_copy > 0) state.counters["x_memcpy"] = fastest_convert / fastest_copy;
    if (runs > 0 && fastest_copy16 > 0) state.counters["x_copy16"] = fastest_convert / fastest_copy16;
}

const bool kRegistered = [] {
    for (uint32_t k = 0; k < nelvo8::kConverterKinds; ++k) {
        for (uint32_t frames : {256u, kBufferFrames}) {
            const auto kind = static_cast<ConverterKind>(k);
            std::string name = std::string("Converter/") + nelvo8::ConverterName(kind) + "/" + std::to_string(frames);
            for (char& ch : name) {
                if (ch == ' ') ch = '_';
            }
            benchmark::RegisterBenchmark(name.c_str(), [kind, frames](benchmark::State& s) {
                RunConverterBench(s, kind, frames);
            })->UseManualTime()->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace
