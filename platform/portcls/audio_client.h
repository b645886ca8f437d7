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

// A program's wave stream on a pin: the requested format intersected with the pin's ranges, the
// pin created with the result, the notification interval set, and the cyclic buffer kept filled
// (render, from `source`) or drained (capture, into `sink`) each time the port is served, by the
// bytes the stream's position moved on since the last service.
class WaveStream {
public:
    // Produces (render) or takes (capture) `bytes` bytes of audio.
    using Source = void (*)(void* context, uint8_t* data, uint32_t bytes);
    using Sink = void (*)(void* context, const uint8_t* data, uint32_t bytes);
    struct Request {
        uint32_t channels = 2;
        uint32_t bits = 16;
        uint32_t rate = 48000;
        uint32_t notification_ms = 10;
        Source source = nullptr;  // render
        Sink sink = nullptr;      // capture
        void* context = nullptr;
    };
    static NtStatus Open(KsFilter* filter, uint32_t pin, const Request& request, WaveStream** out);
    // Walks the stream to `state`; RUN starts with a full buffer, STOP starts over at offset 0.
    NtStatus SetState(KsState state);
    void Close();
    KsPin* Pin() const { return pin_; }
    uint32_t FramingSize() const { return framing_; }
    uint64_t BytesMoved() const { return moved_; }
    const std::vector<uint8_t>& Format() const { return format_; }

private:
    WaveStream(KsFilter* f, KsPin* p, const Request& r) : filter_(f), pin_(p), request_(r) {}
    static void OnService(void* context, KsPin* pin);
    void Move(uint32_t from, uint32_t bytes);
    KsFilter* filter_;
    KsPin* pin_;
    Request request_;
    std::vector<uint8_t> format_;
    uint32_t framing_ = 0;
    uint32_t last_ = 0;  // the position at the last service
    uint64_t moved_ = 0;
};

// The system mixer's access to a node: a 32-bit value per channel (-1: every channel), as the
// volume (16.16 dB) and mute (0 or 1) properties carry.
NtStatus GetNodeValue(KsFilter* filter, uint32_t node, const Guid& set, uint32_t id, int32_t channel, int32_t* value);
NtStatus SetNodeValue(KsFilter* filter, uint32_t node, const Guid& set, uint32_t id, int32_t channel, int32_t value);

// ---- Pin properties of a filter ----
// The instance of a pin property: the pin it asks about.
struct PinInstance {
    uint32_t PinId;
    uint32_t Reserved;
};
static_assert(sizeof(PinInstance) == 8);

// A filter property of variable size about a pin, as the system asks for it: the size first
// (a zero-length value), then the whole answer into `answer`.
NtStatus GetPinProperty(KsFilter* filter, uint32_t pin, const Guid& set, uint32_t id, std::vector<uint8_t>* answer);

}  // namespace pc::sysaudio
