// The card's three MIDI filters as the port framework sees them: one MIDI miniport per
// subdevice (subdevice 0 with the input and output 0, subdevices 1 and 2 with outputs 1 and 2),
// their streams over the MIDI data path, and the service group through which the input poll
// reaches the port.
//
// The miniports outlive the core they drive: the framework holds them through their ports until
// the adapter device is removed and, after that, as long as a program keeps a filter open. When
// the core goes (stop or removal), each miniport gives its streams' ports back and from then on
// answers without touching the card: reads find nothing, writes are dropped. A restart binds the
// same miniports to the new core.
#pragma once

#include "driver/audio/midi.h"
#include "driver/core/card.h"
#include "platform/portcls/ports.h"

namespace nelvo8 {

// The pins of a MIDI filter.
inline constexpr uint32_t kMidiRenderPin = 0;
inline constexpr uint32_t kMidiRenderBridgePin = 1;
inline constexpr uint32_t kMidiCaptureBridgePin = 3;
inline constexpr uint32_t kMidiCapturePin = 2;

// The filter descriptor of subdevice `index` (0 has the capture pins as well).
const pc::FilterDescriptor* MidiFilterDescriptor(uint32_t index);

// A miniport bound to `subdevice` (reference for the caller); STATUS_INVALID_DEVICE_STATE when
// another miniport drives the subdevice.
kern::NtStatus NewMidiMiniport(MidiSubdevice* subdevice, pc::IMiniportMidi** out);

// The driver's own service group: one request at a time reaches the members, a request made
// while one is under way is dropped.
kern::NtStatus NewMidiServiceGroup(pc::IServiceGroup** out);

// Registers the card's MIDI filters on its adapter device (first start) or binds the ones
// registered before to the new core (restart), and writes the proxy class and the friendly name
// beside every device interface of each. Passive level. The first failure ends the work; what
// was made stays for ReleaseMidiFilters.
kern::NtStatus RegisterMidiFilters(CardInstance* instance);
// Drops the driver's hold of the filters (the card goes). The framework releases its own at the
// adapter device's removal.
void ReleaseMidiFilters(CardInstance* instance);

}  // namespace nelvo8
