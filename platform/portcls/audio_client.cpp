/*
 * Opens program streams on a filter's pins and reads or sets filter and node properties, using
 * only the client calls of KsFilter and KsPin. Both stream kinds build a client data range and
 * intersect it with the pin in two calls: the first gets the format's size, the second gets the
 * format itself. They then create the pin with that format. A wave stream registers OnService with
 * the pin. Each service moves the span between the last position and the current one through the
 * program's source or sink, and SetState fills the buffer before a render stream first runs.
 */
#include "platform/portcls/audio_client.h"

#include <algorithm>
#include <cstring>

namespace pc::sysaudio {

using namespace kern;

NtStatus MidiStream::Open(KsFilter* filter, uint32_t pin, MidiStream** out) {
    if (filter == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    // A program asks for a MIDI stream of any technology.
    const KsDataRange wanted{sizeof(KsDataRange), 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
                             KSDATAFORMAT_WILDCARD};
    uint32_t size = 0;
    // A zero-length query must come back as STATUS_BUFFER_OVERFLOW with the size needed; a success
    // here leaves no format to create a pin with, so it counts as unsuccessful.
    NtStatus status = filter->Intersect(pin, &wanted, 0, nullptr, &size);
    if (status != STATUS_BUFFER_OVERFLOW) return NtSuccess(status) ? STATUS_UNSUCCESSFUL : status;
    std::vector<uint8_t> format(size);
    status = filter->Intersect(pin, &wanted, size, format.data(), &size);
    if (!NtSuccess(status)) return status;
    KsPin* p = nullptr;
    status = filter->CreatePin(pin, format.data(), size, &p);
    if (!NtSuccess(status)) return status;
    // The pin is closed again if it cannot reach RUN, so a failed Open leaves no pin open and
    // `*out` stays null.
    status = p->SetState(KsState::Run);
    if (!NtSuccess(status)) {
        filter->ClosePin(p);
        return status;
    }
    *out = new MidiStream(filter, p);
    return STATUS_SUCCESS;
}

void MidiStream::Close() {
    // ClosePin walks the pin to STOP before destroying it; the stream object is gone after this
    // call.
    filter_->ClosePin(pin_);
    delete this;
}

NtStatus WaveStream::Open(KsFilter* filter, uint32_t pin, const Request& request, WaveStream** out) {
    if (filter == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    if (pin >= filter->Descriptor()->PinCount) return STATUS_INVALID_PARAMETER;
    // A pin whose data flows out of the filter is a capture pin and needs a sink; any other pin
    // renders and needs a source.
    const bool capture = filter->Descriptor()->Pins[pin].DataFlow == KsDataFlow::Out;
    if (capture ? request.sink == nullptr : request.source == nullptr) return STATUS_INVALID_PARAMETER;
    // The program's format as a range of one point.
    const KsDataRangeAudio wanted{{sizeof(KsDataRangeAudio), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                                   KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                  request.channels, request.bits, request.bits, request.rate, request.rate};
    uint32_t size = 0;
    NtStatus status = filter->Intersect(pin, &wanted.DataRange, 0, nullptr, &size);
    if (status != STATUS_BUFFER_OVERFLOW) return NtSuccess(status) ? STATUS_UNSUCCESSFUL : status;
    std::vector<uint8_t> format(size);
    status = filter->Intersect(pin, &wanted.DataRange, size, format.data(), &size);
    if (!NtSuccess(status)) return status;
    KsPin* p = nullptr;
    status = filter->CreatePin(pin, format.data(), size, &p);
    if (!NtSuccess(status)) return status;
    auto* s = new WaveStream(filter, p, request);
    // The stream keeps the intersected format bytes, which Format() returns.
    s->format_ = std::move(format);
    // The pin writes its framing size into framing_; the status of this call is not checked.
    p->SetNotificationFreq(request.notification_ms, &s->framing_);
    // The stream itself is the context OnService receives.
    p->SetServiceCallback(OnService, s);
    *out = s;
    return STATUS_SUCCESS;
}

// Moves `bytes` bytes of the cyclic buffer from offset `from` on, wrapping at its end.
void WaveStream::Move(uint32_t from, uint32_t bytes) {
    uint8_t* base = nullptr;
    uint32_t size = 0;
    if (!NtSuccess(pin_->Buffer(&base, &size)) || base == nullptr || size == 0) return;
    while (bytes > 0) {
        // Each run stops at the end of the buffer. For example, with size 4800, from 4000 and
        // bytes 1600, the first run is 800 bytes at 4000, then `from` wraps to 0 for the remaining
        // 800.
        uint32_t run = std::min(bytes, size - from);
        if (request_.source != nullptr) {
            request_.source(request_.context, base + from, run);
        } else {
            request_.sink(request_.context, base + from, run);
        }
        moved_ += run;
        bytes -= run;
        from = (from + run) % size;
    }
}

void WaveStream::OnService(void* context, KsPin* pin) {
    auto* self = static_cast<WaveStream*>(context);
    uint32_t position = 0;
    uint8_t* base = nullptr;
    uint32_t size = 0;
    if (!NtSuccess(pin->Position(&position)) || !NtSuccess(pin->Buffer(&base, &size)) || size == 0) return;
    // Render refills what the device played since the last service, capture takes what it
    // recorded: both the span from the last position to this one.
    const uint32_t advance = (position + size - self->last_) % size;
    self->Move(self->last_, advance);
    self->last_ = position;
}

NtStatus WaveStream::SetState(KsState state) {
    // The buffer is filled only when a render stream leaves STOP for RUN; capture streams and
    // resumes from PAUSE or ACQUIRE skip it.
    if (state == KsState::Run && pin_->State() == KsState::Stop && request_.source != nullptr) {
        uint8_t* base = nullptr;
        uint32_t size = 0;
        if (NtSuccess(pin_->Buffer(&base, &size))) Move(0, size);  // start with a full buffer
    }
    NtStatus status = pin_->SetState(state);
    // The pin's actual state is checked rather than `status`, so last_ returns to 0 whenever the
    // pin ends up stopped, even after a failed walk.
    if (pin_->State() == KsState::Stop) last_ = 0;
    return status;
}

void WaveStream::Close() {
    // The callback is cleared before the pin closes, so no service reaches the stream once it is
    // deleted.
    pin_->SetServiceCallback(nullptr, nullptr);
    filter_->ClosePin(pin_);
    delete this;
}

NtStatus GetNodeValue(KsFilter* filter, uint32_t node, const Guid& set, uint32_t id, int32_t channel, int32_t* value) {
    if (filter == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
    const AudioChannelInstance instance{channel, 0};
    uint32_t size = sizeof *value;
    NtStatus status = filter->Property(node, set, id, KSPROPERTY_TYPE_GET, &instance, sizeof instance, value, &size);
    // A successful answer of any size other than 4 bytes counts as unsuccessful.
    if (NtSuccess(status) && size != sizeof *value) return STATUS_UNSUCCESSFUL;
    return status;
}

NtStatus SetNodeValue(KsFilter* filter, uint32_t node, const Guid& set, uint32_t id, int32_t channel, int32_t value) {
    if (filter == nullptr) return STATUS_INVALID_PARAMETER;
    const AudioChannelInstance instance{channel, 0};
    uint32_t size = sizeof value;
    return filter->Property(node, set, id, KSPROPERTY_TYPE_SET, &instance, sizeof instance, &value, &size);
}

// ---- Pin properties of a filter ----

NtStatus GetPinProperty(KsFilter* filter, uint32_t pin, const Guid& set, uint32_t id, std::vector<uint8_t>* answer) {
    if (filter == nullptr || answer == nullptr) return STATUS_INVALID_PARAMETER;
    // The vector is cleared before any call, so every failure leaves it empty.
    answer->clear();
    const PinInstance instance{pin, 0};
    uint32_t size = 0;
    NtStatus status = filter->Property(kFilterNode, set, id, KSPROPERTY_TYPE_GET, &instance, sizeof instance, nullptr,
                                       &size);
    if (status != STATUS_BUFFER_OVERFLOW) return NtSuccess(status) ? STATUS_UNSUCCESSFUL : status;
    answer->resize(size);
    status = filter->Property(kFilterNode, set, id, KSPROPERTY_TYPE_GET, &instance, sizeof instance, answer->data(),
                              &size);
    // A failed second call leaves `answer` empty; a success trims it to the size the handler
    // reported.
    answer->resize(NtSuccess(status) ? size : 0);
    return status;
}

}  // namespace pc::sysaudio
