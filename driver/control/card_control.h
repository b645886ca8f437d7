// The card control protocol: the requests control programs send to a card's control device.
#pragma once

#include <cstdint>

#include "driver/core/card.h"

namespace nelvo8 {

// The product number CARDCTL_GET_VERSION answers; no program interprets it.
inline constexpr uint16_t kCardControlProductNumber = 0x0800;

// Open wave streams, MIDI streams and pairs of the ASIO engine on the card: while any is open
// the card's configuration may not change.
int32_t CardInUseCount(const CardCore* core);

// Serves one device-control request on a card's control device and completes it. The input is
// in irp->SystemBuffer; the output in SystemBuffer (buffered codes) or in irp->MdlAddress
// (out-direct codes). Returns the request's status.
kern::NtStatus CardControlRequest(CardInstance* instance, kern::Irp* irp);

// Detaches the meter slots `process_id` attached on the card: a program that ended without
// detaching must not keep them taken for good.
void ReleaseProcessMeters(CardCore* core, uint32_t process_id);

// The driver's process-exit notice: meters, buffers and register windows the process left
// behind are released.
void ControlProcessEnded(uint32_t process_id, bool create);

}  // namespace nelvo8
