#include "driver/audio/wave_stream.h"

#include <new>

#include "driver/audio/converters.h"
#include "driver/core/clock.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/transport.h"
#include "driver/support/pool_tags.h"
#include "driver/support/spin_word.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/xstate.h"
#include "platform/portcls/ids.h"

namespace nelvo8 {

using namespace kern;

namespace {

constexpr uint32_t kFormatPcm = 1;
constexpr uint32_t kFormatAc3 = 146;
// The cyclic buffer holds this much audio.
constexpr uint64_t kBufferMs = 60;

class WaveStream;

// Holds the driver-wide control mutex and the filter's core entry for one stream operation.
class CoreEntry {
public:
    explicit CoreEntry(IWaveFilterPrivate* filter) : filter_(filter) {
        WaitForSingleObject(&Globals()->control_mutex, nullptr);
        entered_ = filter_->EnterCore();
    }
    ~CoreEntry() {
        if (entered_) filter_->LeaveCore();
        ReleaseMutex(&Globals()->control_mutex);
    }
    CoreEntry(const CoreEntry&) = delete;
    CoreEntry& operator=(const CoreEntry&) = delete;
    bool entered() const { return entered_; }

private:
    IWaveFilterPrivate* filter_;
    bool entered_ = false;
};

class WaveStream final : public pc::IMiniportWaveCyclicStream, public pc::RefCounted {
public:
    WaveStream(IWaveFilterPrivate* filter, pc::IPortWaveCyclic* port, bool capture)
        : capture_(capture), filter_(pc::Ref<IWaveFilterPrivate>::Share(filter)),
          port_(pc::Ref<pc::IPortWaveCyclic>::Share(port)) {}
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const pc::Guid& iid, void** out) override {
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        *out = nullptr;
        if (!pc::SameGuid(iid, pc::IID_IUnknown) && !pc::SameGuid(iid, pc::IID_IMiniportWaveCyclicStream)) {
            return pc::STATUS_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<pc::IMiniportWaveCyclicStream*>(this);
        return STATUS_SUCCESS;
    }

    NtStatus Open(const StreamRequest& request, pc::IDmaChannel** dma_out, pc::IServiceGroup** group_out);

    NtStatus SetFormat(const pc::KsDataFormat* format) override;
    uint32_t SetNotificationFreq(uint32_t interval_ms, uint32_t* framing_size) override;
    NtStatus SetState(pc::KsState state) override;
    NtStatus GetPosition(uint32_t* position) override;
    NtStatus NormalizePhysicalPosition(int64_t* position) override;
    void Silence(void* buffer, uint32_t bytes) override;

    // The pair lets the stream go (its core is going); nothing of the card is touched.
    void Detach() {
        pair_ = nullptr;
        state_ = pc::KsState::Stop;
    }

    // ---- The pair's routines (the card DPC, or the pair operations of SetState) ----
    static WaveStream* Of(StreamPair* pair) { return static_cast<WaveStream*>(pair->client.context); }
    static void FormatRoutine(StreamPair* pair, const StreamRequest* request);
    static void PlayTransfer(StreamPair* pair, uint32_t samples);
    static void RecordTransfer(StreamPair* pair, uint32_t samples);
    static void RecordHandUp(StreamPair* pair, uint32_t samples);
    static void PortNotify(StreamPair* pair);

private:
    ~WaveStream() override;
    void Destroy() override {
        this->~WaveStream();
        FreePool(this, kTagPortSupport);
    }
    int32_t StopRender(pc::KsState from, pc::KsState to);
    int32_t StopCapture(pc::KsState from, pc::KsState to);
    // Moves up to `frames` frames between the ring at the pair's transfer position and the
    // cyclic buffer; the pair's position follows. Returns the frames moved.
    uint32_t Move(StreamPair* pair, uint32_t frames, VectorWidth width);

    const bool capture_;
    pc::Ref<IWaveFilterPrivate> filter_;
    pc::Ref<pc::IPortWaveCyclic> port_;
    pc::Ref<pc::IDmaChannel> dma_;
    pc::Ref<pc::IServiceGroup> group_;
    // While the stream owns it. Changed under the control mutex with the filter's core entry.
    StreamPair* pair_ = nullptr;
    StreamRequest format_{};
    pc::KsState state_ = pc::KsState::Stop;
    // What the card DPC uses; changed only under the card's stream spin word once the pair is
    // open.
    Converter converter_{};
    bool converter_chosen_ = false;
    CyclicBuffer buffer_{};
};

uint32_t RingLengthOf(const StreamPair* pair) {
    return pair->core->position.ring_length;
}

uint32_t Min(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// The converter's wide loops use the 32-byte vector registers, which the card DPC may use only
// inside a save of that part of the processor's extended state. One save covers a whole transfer,
// however many runs of frames it makes; where the processor has no wide loops nothing is saved,
// and where the save fails the transfer runs the 16-byte loops.
class WideRegisters {
public:
    explicit WideRegisters(const Converter& converter)
        : held_(converter.wide_move != nullptr && NtSuccess(SaveExtendedProcessorState(XSTATE_MASK_AVX, &save_))) {}
    ~WideRegisters() {
        if (held_) RestoreExtendedProcessorState(&save_);
    }
    WideRegisters(const WideRegisters&) = delete;
    WideRegisters& operator=(const WideRegisters&) = delete;
    VectorWidth width() const { return held_ ? VectorWidth::kWide : VectorWidth::kNarrow; }

private:
    XStateSave save_{};
    const bool held_;
};

uint32_t WaveStream::Move(StreamPair* pair, uint32_t frames, VectorWidth width) {
    const uint32_t l = RingLengthOf(pair);
    if (frames == 0 || l == 0 || !converter_chosen_) return 0;
    // A run longer than the ring would overwrite what it just wrote.
    if (frames > l) frames = l;
    RingCursor ring{pair->ring_start, l, pair->transfer % l};
    // 0 when the buffer or the ring cannot be used (a buffer smaller than a frame, no ring):
    // the caller stops rather than asking again.
    const uint32_t moved = RunConverter(converter_, buffer_, ring, frames, width);
    if (moved != 0) {
        pair->transfer = ring.position;
        pair->remaining = l - ring.position;
    }
    return moved;
}

void WaveStream::FormatRoutine(StreamPair* pair, const StreamRequest* request) {
    WaveStream* s = Of(pair);
    // A pair being opened starts from no flags of a former client.
    pair->flags = 0;
    ResetPairPositions(pair);
    Converter chosen{};
    // No converter for the format: no transfer routine, so the open fails rather than running
    // an old converter on a new layout.
    if (!ChooseConverter(pair->direction, *request, &chosen)) {
        pair->client.transfer = nullptr;
        return;
    }
    s->converter_ = chosen;
    s->converter_chosen_ = true;
}

void WaveStream::PlayTransfer(StreamPair* pair, uint32_t samples) {
    WaveStream* s = Of(pair);
    if (s == nullptr) return;
    const uint32_t l = RingLengthOf(pair);
    if (l == 0) return;
    pair->pending += static_cast<int32_t>(samples);
    if ((pair->flags & kPairResync) != 0) {
        FillSilence(pair, pair->silence, pair->silence_room);
        uint32_t position = 0;
        Position(pair->core, &position, nullptr);
        pair->pending = static_cast<int32_t>(l);
        pair->transfer = position % l;
        pair->silence = pair->transfer;
        pair->silence_room = 0;
        pair->remaining = l - pair->transfer;
        pair->flags &= ~kPairResync;
    }
    if (pair->pending > static_cast<int32_t>(l)) pair->pending = static_cast<int32_t>(l);
    const WideRegisters wide(s->converter_);
    while (pair->pending > 0) {
        const uint32_t n = s->Move(pair, static_cast<uint32_t>(pair->pending), wide.width());
        if (n == 0) break;
        pair->pending -= static_cast<int32_t>(n);
        if ((pair->flags & kPairRunning) != 0 && (pair->flags & kPairAsio) == 0) {
            pair->silence_room += n;
            if (pair->silence_room >= l) {
                pair->silence_room = l;
                pair->silence = pair->transfer;
            }
        }
    }
}

void WaveStream::RecordTransfer(StreamPair* pair, uint32_t) {
    WaveStream* s = Of(pair);
    if (s == nullptr) return;
    const uint32_t l = RingLengthOf(pair);
    if (l == 0) return;
    if ((pair->flags & kPairResync) != 0) {
        // Back to the card: the newest `pending` samples end at its position.
        uint32_t position = 0;
        Position(pair->core, &position, nullptr);
        const uint32_t behind = pair->pending > 0 ? Min(static_cast<uint32_t>(pair->pending), l) : 0;
        pair->transfer = (position % l + l - behind) % l;
        pair->remaining = l - pair->transfer;
        pair->flags &= ~kPairResync;
    }
    if (pair->pending > static_cast<int32_t>(l)) {
        // The ring went round under the client: the oldest samples are gone.
        const uint32_t lost = static_cast<uint32_t>(pair->pending) - l;
        MoveTransfer(pair, lost);
        pair->pending = static_cast<int32_t>(l);
    }
    const WideRegisters wide(s->converter_);
    while (pair->pending > 0) {
        const uint32_t n = s->Move(pair, static_cast<uint32_t>(pair->pending), wide.width());
        if (n == 0) break;
        pair->pending -= static_cast<int32_t>(n);
    }
}

void WaveStream::RecordHandUp(StreamPair* pair, uint32_t samples) {
    WaveStream* s = Of(pair);
    if (s == nullptr) return;
    const WideRegisters wide(s->converter_);
    while (samples > 0) {
        const uint32_t n = s->Move(pair, samples, wide.width());
        if (n == 0) break;
        samples -= n;
    }
}

void WaveStream::PortNotify(StreamPair* pair) {
    WaveStream* s = Of(pair);
    if (s != nullptr && s->port_ && s->group_) s->port_->Notify(s->group_.get());
}

WaveStream::~WaveStream() {
    {
        CoreEntry entry(filter_.get());
        StreamPair* pair = pair_;
        if (entry.entered() && pair != nullptr && pair->wave_stream != 0 && Of(pair) == this) {
            CloseStream(pair);
            ClosePair(pair);
            pair->wave_stream = 0;
            // A DPC that began before the close may still be using the stream.
            AcquireSpinWord(&pair->core->stream_lock);
            pair->client = PairClient{};
            ReleaseSpinWord(&pair->core->stream_lock);
        }
        pair_ = nullptr;
    }
    group_.Reset();
    dma_.Reset();
    port_.Reset();
    filter_.Reset();
}

NtStatus WaveStream::Open(const StreamRequest& request, pc::IDmaChannel** dma_out, pc::IServiceGroup** group_out) {
    format_ = request;
    // 60 ms of whole frames.
    const uint64_t length = uint64_t{request.rate} * kBufferMs / 1000 * request.bytes_per_frame;
    if (length == 0 || length > 0x7FFFFFFF) return STATUS_UNSUCCESSFUL;
    NtStatus status = pc::PcNewServiceGroup(group_.Out(), nullptr);
    if (NtSuccess(status)) {
        status = port_->NewMasterDmaChannel(dma_.Out(), nullptr, nullptr, static_cast<uint32_t>(length));
    }
    if (NtSuccess(status)) status = dma_->AllocateBuffer(static_cast<uint32_t>(length));
    if (!NtSuccess(status)) return status;
    buffer_ = CyclicBuffer{static_cast<uint8_t*>(dma_->SystemAddress()), dma_->BufferSize(), 0};

    {
        CoreEntry entry(filter_.get());
        if (!entry.entered()) return STATUS_UNSUCCESSFUL;
        StreamPair* pair = capture_ ? filter_->RecordPair() : filter_->PlayPair();
        if (pair == nullptr) return STATUS_UNSUCCESSFUL;
        uint32_t lowest = 0;
        uint32_t highest = 0;
        RateRange(pair, &lowest, &highest);
        if (request.rate < lowest || request.rate > highest || !CheckFormat(pair, &request)) {
            return STATUS_UNSUCCESSFUL;
        }
        PairClient client{};
        client.context = this;
        client.format = FormatRoutine;
        client.transfer = capture_ ? RecordTransfer : PlayTransfer;
        client.notify = capture_ ? RecordTransfer : nullptr;
        client.hand_up = capture_ ? RecordHandUp : nullptr;
        client.port_notify = PortNotify;
        uint32_t rate = 0;
        if (OpenStream(pair, &request, &client, &rate) != 1) return STATUS_UNSUCCESSFUL;
        // The pair's channels and its hold on the clock, which its preparation needs.
        if (OpenPair(pair) != 1) {
            CloseStream(pair);
            return STATUS_UNSUCCESSFUL;
        }
        pair->wave_stream = 1;
        pair_ = pair;
    }
    *dma_out = dma_.get();
    dma_->AddRef();
    *group_out = group_.get();
    group_->AddRef();
    return STATUS_SUCCESS;
}

NtStatus WaveStream::SetFormat(const pc::KsDataFormat* format) {
    StreamRequest request{};
    if (!WaveRequestOf(format, &request)) return STATUS_UNSUCCESSFUL;
    CoreEntry entry(filter_.get());
    StreamPair* pair = pair_;
    if (!entry.entered() || pair == nullptr) return STATUS_UNSUCCESSFUL;
    CardCore* core = pair->core;
    uint32_t lowest = 0;
    uint32_t highest = 0;
    RateRange(pair, &lowest, &highest);
    if (request.rate < lowest || request.rate > highest || !CheckFormat(pair, &request)) return STATUS_UNSUCCESSFUL;
    // The source the clock has selected, whether or not the hardware already runs from it: a
    // locked outside clock is selected before the card follows it.
    const uint32_t source = core->clock.selected;
    if (source < kSourceCount) {
        const ClockSource& s = core->clock.sources[source];
        // A locked external clock runs at its own rate; the card cannot follow another.
        if (s.monitored && SourceLocked(core, source) && CurrentRate(core, source) != request.rate) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (state_ == pc::KsState::Run) return STATUS_UNSUCCESSFUL;
    Converter chosen{};
    if (!ChooseConverter(pair->direction, request, &chosen)) return STATUS_INVALID_PARAMETER;
    AcquireSpinWord(&core->stream_lock);
    converter_ = chosen;
    converter_chosen_ = true;
    // Frames of the new layout start at the buffer's start.
    buffer_.offset = 0;
    pair->channels = request.channels;
    pair->frame_bytes = request.bytes_per_frame;
    ReleaseSpinWord(&core->stream_lock);
    format_ = request;
    if (source < kSourceCount && SetSourceRate(core, source, request.rate) != 0) WaitForRate(core, source);
    return STATUS_SUCCESS;
}

uint32_t WaveStream::SetNotificationFreq(uint32_t interval_ms, uint32_t* framing_size) {
    if (framing_size != nullptr) {
        const uint64_t bytes = uint64_t{format_.rate} * format_.bytes_per_frame * interval_ms / 1000;
        *framing_size = bytes > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(bytes);
    }
    return interval_ms;
}

// The stop of a pair as closing performs it, or the halt that PAUSE and ACQUIRE ask for.
int32_t WaveStream::StopRender(pc::KsState from, pc::KsState to) {
    StreamPair* pair = pair_;
    const bool open = (pair->flags & kPairOpen) != 0;
    const bool halted = (pair->flags & kPairHalted) != 0;
    if (to == pc::KsState::Stop || (to == pc::KsState::Acquire && from == pc::KsState::Pause)) {
        StopStream(pair);
    } else if ((to == pc::KsState::Acquire && from == pc::KsState::Stop) ||
               (to == pc::KsState::Pause && from == pc::KsState::Run)) {
        if (open && !halted) {
            if ((pair->flags & kPairRunning) != 0) {
                StopPair(pair);
            } else {
                pair->flags |= kPairHalted;
            }
        }
    }
    return 1;
}

int32_t WaveStream::StopCapture(pc::KsState from, pc::KsState to) {
    StreamPair* pair = pair_;
    if (to == pc::KsState::Stop || (to == pc::KsState::Acquire && from == pc::KsState::Pause)) {
        StopStream(pair);
    } else if (to == pc::KsState::Pause && from == pc::KsState::Run) {
        if ((pair->flags & (kPairOpen | kPairRunning | kPairHalted)) == (kPairOpen | kPairRunning)) StopPair(pair);
    }
    return 1;
}

NtStatus WaveStream::SetState(pc::KsState state) {
    if (state > pc::KsState::Run) return STATUS_INVALID_PARAMETER;
    CoreEntry entry(filter_.get());
    StreamPair* pair = pair_;
    const pc::KsState from = state_;
    if (!entry.entered() || pair == nullptr) {
        // The card went: the stream walks its states without one, so that its program can
        // close it.
        state_ = state;
        if (state == pc::KsState::Stop) buffer_.offset = 0;
        return STATUS_SUCCESS;
    }
    if (state == from) return STATUS_SUCCESS;
    int32_t code = 1;
    if (state == pc::KsState::Run) {
        if (capture_) {
            if ((pair->flags & kPairRunning) == 0) PreparePair(pair);
            if ((pair->flags & kPairHalted) != 0 && !StartPair(pair)) code = kStreamStartFailed;
        } else {
            code = RunStream(pair);
            if (code == 1) code = ResumeStream(pair);
        }
    } else {
        if (capture_ && state == pc::KsState::Pause) state_ = state;
        code = capture_ ? StopCapture(from, state) : StopRender(from, state);
    }
    if (code != 1) {
        state_ = from;
        return STATUS_UNSUCCESSFUL;
    }
    if (state == pc::KsState::Stop) {
        AcquireSpinWord(&pair->core->stream_lock);
        buffer_.offset = 0;
        ReleaseSpinWord(&pair->core->stream_lock);
    }
    state_ = state;
    return STATUS_SUCCESS;
}

NtStatus WaveStream::GetPosition(uint32_t* position) {
    if (position == nullptr) return STATUS_INVALID_PARAMETER;
    // The DPC moves the offset; one aligned word read sees either value.
    *position = __atomic_load_n(&buffer_.offset, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

NtStatus WaveStream::NormalizePhysicalPosition(int64_t* position) {
    if (position == nullptr) return STATUS_INVALID_PARAMETER;
    if (format_.bytes_per_frame == 0 || format_.rate == 0) return STATUS_UNSUCCESSFUL;
    // Frames times 10^7 before the division by the rate: dividing 10^7 by a rate that does not
    // divide it would lose up to a whole 100-ns unit per frame.
    const int64_t frames = *position / format_.bytes_per_frame;
    *position = frames * 10'000'000 / format_.rate;
    return STATUS_SUCCESS;
}

void WaveStream::Silence(void* buffer, uint32_t bytes) {
    if (buffer == nullptr) return;
    // 8-bit samples are unsigned: their silence is the middle of the range.
    const uint8_t value = format_.bytes_per_sample == 1 ? 0x80 : 0;
    auto* p = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < bytes; ++i) p[i] = value;
}

}  // namespace

bool WaveRequestOf(const pc::KsDataFormat* format, StreamRequest* request) {
    if (format == nullptr || request == nullptr) return false;
    const pc::WaveFormatEx* wave = pc::WaveFormatOf(format, format->FormatSize);
    if (wave == nullptr) return false;
    if (!pc::SameGuid(format->MajorFormat, pc::KSDATAFORMAT_TYPE_AUDIO)) return false;
    const bool ac3 = pc::SameGuid(format->SubFormat, KSDATAFORMAT_SUBTYPE_AC3_SPDIF);
    if (!ac3 && !pc::SameGuid(format->SubFormat, pc::KSDATAFORMAT_SUBTYPE_PCM)) return false;
    if (!pc::SameGuid(format->Specifier, pc::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
        !pc::SameGuid(format->Specifier, pc::KSDATAFORMAT_SPECIFIER_DSOUND)) {
        return false;
    }
    // Checked before anything divides by it.
    if (wave->nChannels == 0 || wave->nChannels > kWaveMaxChannels) return false;
    if (wave->nBlockAlign == 0 || wave->nBlockAlign % wave->nChannels != 0) return false;
    if (wave->nSamplesPerSec == 0) return false;
    *request = StreamRequest{ac3 ? kFormatAc3 : kFormatPcm,
                             wave->nChannels,
                             wave->nSamplesPerSec,
                             static_cast<uint32_t>(wave->nBlockAlign / wave->nChannels),
                             wave->nBlockAlign,
                             0,
                             0};
    return true;
}

NtStatus NewWaveStream(IWaveFilterPrivate* filter, pc::IPortWaveCyclic* port, bool capture,
                       const pc::KsDataFormat* format, pc::IMiniportWaveCyclicStream** stream,
                       pc::IDmaChannel** dma_channel, pc::IServiceGroup** service_group) {
    if (stream != nullptr) *stream = nullptr;
    if (dma_channel != nullptr) *dma_channel = nullptr;
    if (service_group != nullptr) *service_group = nullptr;
    if (filter == nullptr || port == nullptr || stream == nullptr || dma_channel == nullptr ||
        service_group == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    StreamRequest request{};
    if (!WaveRequestOf(format, &request)) return STATUS_UNSUCCESSFUL;
    void* memory = AllocatePoolZero(PoolType::NonPaged, sizeof(WaveStream), kTagPortSupport);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* s = new (memory) WaveStream(filter, port, capture);
    NtStatus status = s->Open(request, dma_channel, service_group);
    if (!NtSuccess(status)) {
        s->Release();
        return status;
    }
    *stream = s;
    return STATUS_SUCCESS;
}

void DetachWaveStream(StreamPair* pair) {
    if (pair == nullptr || pair->wave_stream == 0) return;
    WaveStream* s = WaveStream::Of(pair);
    if (s != nullptr) s->Detach();
    pair->client = PairClient{};
    pair->wave_stream = 0;
    if ((pair->flags & kPairOpen) != 0) {
        pair->flags = 0;
        if (--pair->core->groups[pair->group].open_streams < 0) pair->core->groups[pair->group].open_streams = 0;
    }
}

}  // namespace nelvo8
