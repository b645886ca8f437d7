// The card's wave filters as the port framework sees them: one wave miniport of the cyclic-buffer
// model per pair couple (the play and the record pair on the same two channels of a group), with
// a render pin, a capture pin, their bridge pins and the couple's volume and mute nodes.
//
// Like the MIDI filters, the filters outlive the core they drive: the framework holds them
// through their ports until the adapter device is removed, and longer while a program keeps a
// filter open. When the core goes, each filter leaves its card's node table, waits for the
// requests under way and lets its streams go without touching the card; a restart binds the same
// filters to the new core.
#pragma once

#include <cstdint>

#include "driver/audio/wave_private.h"
#include "driver/core/card.h"
#include "platform/portcls/ports.h"

namespace nelvo8 {

// Subdevices of one card: four couples in each of the two groups.
inline constexpr uint32_t kWaveFiltersPerCard = kWaveGroups * kPairsPerDirection;

// The descriptor of a couple's filter. Systems of major version 6 name each couple's bridge pins
// with identifiers of their own (so that each endpoint gets its own name); every other version
// shares one descriptor per group. nullptr outside 8 cards.
const pc::FilterDescriptor* WaveFilterDescriptor(uint32_t card, uint32_t group, uint32_t position, bool major6);

// "nelvo8" and three 4-digit lower-case hexadecimal fields: card, group, position.
void WaveSubdeviceName(uint32_t card, uint32_t group, uint32_t position, char16_t (&name)[20]);

// Registers the card's wave filters on its adapter device in group and position order (first
// start) or binds the ones registered before to the new core (restart), and writes the proxy
// class and the friendly name beside every device interface of each. Passive level. The first
// failure ends the work; what was made stays for ReleaseWaveFilters.
kern::NtStatus RegisterWaveFilters(CardInstance* instance);
// The core is going (stop or removal): every filter lets it go. Under the driver-wide control
// mutex, with the card DPC quiesced.
void UnbindWaveFilters(CardInstance* instance);
// Drops the driver's hold of the filters (the card goes). The framework releases its own at the
// adapter device's removal.
void ReleaseWaveFilters(CardInstance* instance);

}  // namespace nelvo8
