// Level metering: the meter model of the mixer settings, the periodic scan of the card's peak
// registers, and the meter slots that clients attach to.
#pragma once

#include <cstdint>

#include "driver/core/card.h"
#include "driver/mixer/mixer_card.h"

namespace nelvo8 {

// Builds the meter model (core creation): every factor 1.0, each channel its own peak index,
// and the meter channels of the stream pairs. Runs after InitTransport, which builds the pairs
// afresh.
void InitMeters(CardCore* core);
// Recomputes the master and send factors of meter-model channel `channel` (0..23) from its
// copies of the mixer values.
void RecomputeMeterFactors(CardCore* core, uint32_t channel);
// Sets the changed flag of every attached meter slot of the pair.
void MarkPairChanged(StreamPair* pair);
// One scan of the peak registers into the attached slots (every fourth housekeeping run, under
// the core's control mutex).
void MeterScan(CardCore* core);

// Slot allocation for the meter requests, on behalf of `process` (kMeterKernelHolder for kernel
// mode), which then holds the slot; an index, or -1 when all 16 are attached, when the process
// already holds its share of kMeterSlotsPerProcess there, or when the pair or group does not
// exist. A new slot starts cleared and in use; the caller records its start result. A detach of
// a slot that is not attached changes nothing.
int AttachStreamMeter(StreamPair* pair, uint32_t process);
void DetachStreamMeter(StreamPair* pair, int slot);
int AttachBusMeter(CardCore* core, uint32_t group, uint32_t process);
void DetachBusMeter(CardCore* core, uint32_t group, int slot);
// True when `slot` is attached and `process` holds it.
bool MeterSlotHeldBy(const MeterSlots& slots, int slot, uint32_t process);

}  // namespace nelvo8
