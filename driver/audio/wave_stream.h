// The streams of the wave filters: one per open stream pin, owning the pin's stream pair from
// its open to its destruction and moving samples between the port's cyclic buffer and the
// card's ring through a sample converter, in the card DPC.
//
// A stream reaches its card only through its filter's core entry (IWaveFilterPrivate), taken
// after the driver-wide control mutex. When the core goes, the filter detaches every stream from
// its pair (DetachWaveStream); from then on the stream walks its states and answers its
// position without a card, so that its program can close it.
#pragma once

#include "driver/audio/wave_private.h"
#include "driver/core/transport_types.h"
#include "platform/portcls/ports.h"

namespace nelvo8 {

// The pins of a wave filter.
inline constexpr uint32_t kWaveRenderPin = 0;
inline constexpr uint32_t kWaveRenderBridgePin = 1;
inline constexpr uint32_t kWaveCapturePin = 2;
inline constexpr uint32_t kWaveCaptureBridgePin = 3;

// The most channels a wave stream takes: it owns its pair's two rings and no other.
inline constexpr uint32_t kWaveMaxChannels = 2;

// The data subtype of AC-3 data carried as PCM words (format tag 146).
inline constexpr pc::Guid KSDATAFORMAT_SUBTYPE_AC3_SPDIF = pc::MakeGuid("{00000092-0000-0010-8000-00AA00389B71}");

// The pair request a format record stands for: the record's sizes hold together (its FormatSize
// is the bytes it came in), audio with a PCM or AC-3 subtype, specifier WAVEFORMATEX or DSOUND,
// 1..kWaveMaxChannels channels and a block that is a whole number of samples per channel.
bool WaveRequestOf(const pc::KsDataFormat* format, StreamRequest* request);

// A stream of `filter` on `pin` (the caller checked that the pin is a stream pin of the right
// direction) with `format`: opens the pin's pair, makes the port's DMA channel (60 ms of audio)
// and the stream's own service group, and answers all three with a reference each.
// STATUS_UNSUCCESSFUL when the pair refuses the format or is held by another client.
kern::NtStatus NewWaveStream(IWaveFilterPrivate* filter, pc::IPortWaveCyclic* port, bool capture,
                             const pc::KsDataFormat* format, pc::IMiniportWaveCyclicStream** stream,
                             pc::IDmaChannel** dma_channel, pc::IServiceGroup** service_group);

// The pair's core is going: the wave stream that owns `pair` (if any) lets it go without
// touching the card, and the pair forgets it. Under the driver-wide control mutex, with no
// stream operation under way and the card DPC quiesced.
void DetachWaveStream(StreamPair* pair);

}  // namespace nelvo8
