// The system's audio client as a stand-in: what the target system does when a program plays or
// records MIDI through a filter, and when the system mixer reads or changes a node. It speaks to
// filters only through the client side of the framework (ks_filter.h), as the system does.
#pragma once

#include <string_view>
#include <vector>

#include "platform/portcls/ks_filter.h"

namespace pc::sysaudio {

// A program's MIDI stream on a pin: the client range intersected with the pin's ranges, the
// pin created with the result and walked to RUN.
class MidiStream {
public:
    static NtStatus Open(KsFilter* filter, uint32_t pin, MidiStream** out);
    // Walks the stream to STOP and closes it.
    void Close();
    NtStatus Send(const uint8_t* bytes, uint32_t length) { return pin_->WriteMidi(bytes, length); }
    // Bytes sent but not yet taken by the device.
    uint32_t Unsent() const { return pin_->PendingMidi(); }
    // Moves out what the device delivered so far, with the time each byte was read.
    NtStatus Receive(std::vector<TimedMidiByte>* bytes) { return pin_->ReadMidi(bytes); }
    KsPin* Pin() const { return pin_; }

private:
    MidiStream(KsFilter* f, KsPin* p) : filter_(f), pin_(p) {}
    KsFilter* filter_;
    KsPin* pin_;
};

// The system mixer's access to a node: a 32-bit value per channel (-1: every channel), as the
// volume (16.16 dB) and mute (0 or 1) properties carry.
NtStatus GetNodeValue(KsFilter* filter, uint32_t node, const Guid& set, uint32_t id, int32_t channel, int32_t* value);
NtStatus SetNodeValue(KsFilter* filter, uint32_t node, const Guid& set, uint32_t id, int32_t channel, int32_t value);

}  // namespace pc::sysaudio
