#include "platform/portcls/audio_client.h"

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
    NtStatus status = filter->Intersect(pin, &wanted, 0, nullptr, &size);
    if (status != STATUS_BUFFER_OVERFLOW) return NtSuccess(status) ? STATUS_UNSUCCESSFUL : status;
    std::vector<uint8_t> format(size);
    status = filter->Intersect(pin, &wanted, size, format.data(), &size);
    if (!NtSuccess(status)) return status;
    KsPin* p = nullptr;
    status = filter->CreatePin(pin, format.data(), size, &p);
    if (!NtSuccess(status)) return status;
    status = p->SetState(KsState::Run);
    if (!NtSuccess(status)) {
        filter->ClosePin(p);
        return status;
    }
    *out = new MidiStream(filter, p);
    return STATUS_SUCCESS;
}

void MidiStream::Close() {
    filter_->ClosePin(pin_);
    delete this;
}

NtStatus GetNodeValue(KsFilter* filter, uint32_t node, const Guid& set, uint32_t id, int32_t channel, int32_t* value) {
    if (filter == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
    const AudioChannelInstance instance{channel, 0};
    uint32_t size = sizeof *value;
    NtStatus status = filter->Property(node, set, id, KSPROPERTY_TYPE_GET, &instance, sizeof instance, value, &size);
    if (NtSuccess(status) && size != sizeof *value) return STATUS_UNSUCCESSFUL;
    return status;
}

NtStatus SetNodeValue(KsFilter* filter, uint32_t node, const Guid& set, uint32_t id, int32_t channel, int32_t value) {
    if (filter == nullptr) return STATUS_INVALID_PARAMETER;
    const AudioChannelInstance instance{channel, 0};
    uint32_t size = sizeof value;
    return filter->Property(node, set, id, KSPROPERTY_TYPE_SET, &instance, sizeof instance, &value, &size);
}

}  // namespace pc::sysaudio
