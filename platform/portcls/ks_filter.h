// The client side of a registered subdevice, as the system's streaming layer reaches it: open
// the filter behind a device interface link, ask for its descriptor, intersect data ranges,
// send property and event requests to its nodes, and open pins (streams) and drive them.
// Used by the system's audio client stand-in (audio_client.h) and by tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/portcls/ports.h"

namespace pc {

namespace detail {
struct Subdevice;
}

// One byte a MIDI capture pin received, with the simulated time (ns) the port read it at.
struct TimedMidiByte {
    int64_t time_ns;
    uint8_t byte;
};

// An open stream on a pin. Operations that do not fit the pin's kind answer
// STATUS_INVALID_DEVICE_REQUEST.
class KsPin {
public:
    virtual ~KsPin() = default;
    uint32_t PinId() const { return pin_id_; }
    bool Capture() const { return capture_; }
    KsState State() const { return state_; }
    // Walks the stream through every state between the present one and `target`, in order;
    // stops at the first the stream refuses (its status), leaving the state reached.
    NtStatus SetState(KsState target);
    virtual NtStatus SetFormat(const void* format, uint32_t bytes);

    // ---- MIDI ----
    // Queues bytes for the stream; what it does not take at once is offered again later.
    virtual NtStatus WriteMidi(const uint8_t* bytes, uint32_t length);
    // Bytes written but not taken yet.
    virtual uint32_t PendingMidi() const { return 0; }
    // Moves out the bytes received so far.
    virtual NtStatus ReadMidi(std::vector<TimedMidiByte>* bytes);

    // ---- Wave, cyclic buffer ----
    virtual NtStatus SetNotificationFreq(uint32_t interval_ms, uint32_t* framing_size);
    virtual NtStatus Position(uint32_t* offset);
    virtual NtStatus Buffer(uint8_t** base, uint32_t* bytes);
    // Called (at dispatch level, in the context that notified the port) each time the port is
    // served for this pin.
    using ServiceCallback = void (*)(void* context, KsPin* pin);
    virtual void SetServiceCallback(ServiceCallback callback, void* context);

protected:
    KsPin(uint32_t pin, bool capture) : pin_id_(pin), capture_(capture) {}
    virtual NtStatus StreamSetState(KsState state) = 0;

private:
    uint32_t pin_id_;
    bool capture_;
    KsState state_ = KsState::Stop;
};

class KsFilter {
public:
    // Opens the filter behind an enabled device interface link of a subdevice.
    static NtStatus Open(std::u16string_view link, KsFilter** filter);
    // Closes every pin still open (walking each to STOP) and drops the client's events.
    void Close();

    const FilterDescriptor* Descriptor() const { return descriptor_; }

    // Intersects `client_range` with each of the pin's ranges in order: the miniport's own
    // intersection first, the framework's default where it answers STATUS_NOT_IMPLEMENTED.
    // Writes the format into `format` (`output_length` bytes); the size needed goes to
    // `result_length` (STATUS_BUFFER_OVERFLOW for a zero length).
    NtStatus Intersect(uint32_t pin, const KsDataRange* client_range, uint32_t output_length, void* format,
                       uint32_t* result_length);

    // A property request on a node (kFilterNode: the filter), routed to its automation table.
    // `value_size` carries in the buffer's bytes and out the bytes answered.
    NtStatus Property(uint32_t node, const Guid& set, uint32_t id, uint32_t verb, const void* instance,
                      uint32_t instance_size, void* value, uint32_t* value_size);

    // Enables an event of a node (kFilterNode: the filter); the entry stays the framework's
    // until DisableEvent or Close.
    NtStatus EnableEvent(uint32_t node, const Guid& set, uint32_t id, EventEntry** entry);
    NtStatus DisableEvent(EventEntry* entry);

    // Opens a stream on a pin with a format record of `bytes` bytes.
    NtStatus CreatePin(uint32_t pin, const void* format, uint32_t bytes, KsPin** out);
    // Walks the stream to STOP and destroys it.
    void ClosePin(KsPin* pin);

private:
    KsFilter() = default;
    ~KsFilter() = default;
    const EventItem* FindEvent(uint32_t node, const Guid& set, uint32_t id, const AutomationTable** table) const;
    detail::Subdevice* sub_ = nullptr;
    const FilterDescriptor* descriptor_ = nullptr;
    std::vector<uint32_t> instances_;  // per pin
    std::vector<KsPin*> pins_;
    std::vector<EventEntry*> events_;
};

}  // namespace pc
