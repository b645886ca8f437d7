// Format records against ranges, and the framework's default intersection.
#include <algorithm>
#include <cstring>

#include "platform/portcls/internal.h"

namespace pc {

using namespace kern;

namespace {

// A range identifier equal to the null identifier (the wildcard) matches any value; otherwise the
// two must be equal.
bool Matches(const Guid& range, const Guid& value) {
    return SameGuid(range, KSDATAFORMAT_WILDCARD) || SameGuid(range, value);
}

// Only such ranges get channel, bit and rate limits checked or intersected; an audio range shorter
// than KsDataRangeAudio is treated like any other range.
bool IsAudioRange(const KsDataRange* r) {
    return SameGuid(r->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) && !SameGuid(r->Specifier, KSDATAFORMAT_SPECIFIER_NONE) &&
           r->FormatSize >= sizeof(KsDataRangeAudio);
}

// Gives 64 for WAVEFORMATEX and 72 for DSOUND (after the 8-byte prefix); 0 means the specifier
// places no wave format here.
uint32_t WaveOffset(const Guid& specifier) {
    if (SameGuid(specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return sizeof(KsDataFormat);
    if (SameGuid(specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return sizeof(KsDataFormat) + kDsoundPrefixBytes;
    return 0;
}

}  // namespace

const WaveFormatEx* WaveFormatOf(const KsDataFormat* format, uint32_t bytes) {
    // The size check comes first so that FormatSize and Specifier are read only inside the record.
    if (format == nullptr || bytes < sizeof(KsDataFormat) || format->FormatSize != bytes) return nullptr;
    const uint32_t offset = WaveOffset(format->Specifier);
    if (offset == 0 || bytes < offset + sizeof(WaveFormatEx)) return nullptr;
    const auto* wave = reinterpret_cast<const WaveFormatEx*>(reinterpret_cast<const uint8_t*>(format) + offset);
    // The sum is done in 64 bits so a huge cbSize cannot wrap. For example, an 82-byte
    // WAVEFORMATEX record (64 + 18) admits only cbSize 0.
    if (uint64_t{offset} + sizeof(WaveFormatEx) + wave->cbSize > bytes) return nullptr;
    // An extensible format must declare at least its 22 extra bytes, which the previous check has
    // already placed inside the record.
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE && wave->cbSize < kWaveFormatExtensibleExtra) return nullptr;
    return wave;
}

bool FormatInRange(const KsDataFormat* format, uint32_t bytes, const KsDataRange* range) {
    if (!Matches(range->MajorFormat, format->MajorFormat) || !Matches(range->SubFormat, format->SubFormat) ||
        !Matches(range->Specifier, format->Specifier)) {
        return false;
    }
    // Non-audio ranges, such as MIDI ones, match on identifiers alone.
    if (!IsAudioRange(range)) return true;
    const WaveFormatEx* wave = WaveFormatOf(format, bytes);
    if (wave == nullptr) return false;
    const auto* a = reinterpret_cast<const KsDataRangeAudio*>(range);
    uint32_t bits = wave->wBitsPerSample;
    // The block alignment must be a nonzero multiple of the channel count. With 2 channels, 4
    // passes and 3 fails.
    return wave->nChannels >= 1 && wave->nChannels <= a->MaximumChannels && bits >= a->MinimumBitsPerSample &&
           bits <= a->MaximumBitsPerSample && wave->nSamplesPerSec >= a->MinimumSampleFrequency &&
           wave->nSamplesPerSec <= a->MaximumSampleFrequency && wave->nBlockAlign != 0 &&
           wave->nBlockAlign % wave->nChannels == 0;
}

NtStatus PcDefaultIntersection(const KsDataRange* client, const KsDataRange* own, uint32_t output_length, void* format,
                               uint32_t* result_length) {
    if (client == nullptr || own == nullptr || result_length == nullptr) return STATUS_INVALID_PARAMETER;
    // The client must hold a full head before its identifiers are read.
    if (client->FormatSize < sizeof(KsDataRange)) return STATUS_INVALID_PARAMETER;
    // Either side may be the wildcard; the result names the concrete one.
    auto pick = [](const Guid& a, const Guid& b, Guid* out) {
        if (SameGuid(a, KSDATAFORMAT_WILDCARD)) {
            *out = b;
        } else if (SameGuid(b, KSDATAFORMAT_WILDCARD) || SameGuid(a, b)) {
            *out = a;
        } else {
            return false;
        }
        return true;
    };
    KsDataFormat head{};
    if (!pick(client->MajorFormat, own->MajorFormat, &head.MajorFormat) ||
        !pick(client->SubFormat, own->SubFormat, &head.SubFormat) ||
        !pick(client->Specifier, own->Specifier, &head.Specifier)) {
        return STATUS_NO_MATCH;
    }
    head.Flags = own->Flags;
    uint32_t size = sizeof(KsDataFormat);
    WaveFormatEx wave{};
    const uint32_t offset = WaveOffset(head.Specifier);
    // Whether a wave format is built depends on the miniport's own range, not the client's.
    if (IsAudioRange(own)) {
        if (offset == 0) return STATUS_NO_MATCH;
        if (client->FormatSize < sizeof(KsDataRangeAudio)) return STATUS_NO_MATCH;
        const auto* c = reinterpret_cast<const KsDataRangeAudio*>(client);
        const auto* o = reinterpret_cast<const KsDataRangeAudio*>(own);
        const uint32_t channels = std::min(c->MaximumChannels, o->MaximumChannels);
        const uint32_t bits_low = std::max(c->MinimumBitsPerSample, o->MinimumBitsPerSample);
        // The bit depth is rounded down to whole bytes. A common maximum of 20 gives 16, which
        // then fails if the larger minimum is 18; a maximum of 7 gives 0.
        uint32_t bits = std::min(c->MaximumBitsPerSample, o->MaximumBitsPerSample) / 8 * 8;
        const uint32_t rate_low = std::max(c->MinimumSampleFrequency, o->MinimumSampleFrequency);
        const uint32_t rate = std::min(c->MaximumSampleFrequency, o->MaximumSampleFrequency);
        // The upper bound on channels keeps the count within the 16-bit nChannels field.
        if (channels == 0 || channels > 0xFFFF || bits == 0 || bits < bits_low || rate == 0 || rate < rate_low) {
            return STATUS_NO_MATCH;
        }
        wave.wFormatTag = WAVE_FORMAT_PCM;
        wave.nChannels = static_cast<uint16_t>(channels);
        wave.nSamplesPerSec = rate;
        wave.wBitsPerSample = static_cast<uint16_t>(bits);
        wave.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
        // For example, 2 channels at 16 bits give a block of 4 bytes, and at 48000 Hz that is
        // 192000 bytes per second.
        wave.nAvgBytesPerSec = wave.nBlockAlign * rate;
        wave.cbSize = 0;
        head.SampleSize = wave.nBlockAlign;
        // The result is 82 bytes with WAVEFORMATEX and 90 with DSOUND.
        size = offset + sizeof(WaveFormatEx);
    }
    head.FormatSize = size;
    *result_length = size;
    // A zero length is a size query; result_length is already set.
    if (output_length == 0) return STATUS_BUFFER_OVERFLOW;
    if (output_length < size || format == nullptr) return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<uint8_t*>(format);
    // Zeroing also clears the DSOUND prefix that lies between the head and the wave format.
    std::memset(out, 0, size);
    std::memcpy(out, &head, sizeof head);
    if (size > sizeof(KsDataFormat)) std::memcpy(out + offset, &wave, sizeof wave);
    return STATUS_SUCCESS;
}

}  // namespace pc
