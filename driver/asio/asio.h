// The kernel ASIO engine as the rest of the driver sees it: the ASIO device's requests, the
// cards coming and going, the clock's news.
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

// Everything the ASIO control device receives: create, read, device control, cleanup, close.
// Passive level, in the caller's context.
kern::NtStatus AsioDeviceRequest(kern::DeviceObject* device, kern::Irp* irp);

// A started card offers its stereo pairs to hosts; a card that stops or goes takes them back,
// and every session that used the card loses its devices, views and clock entries.
// Both at passive level, without the driver-wide control mutex held.
void AsioRegisterCardDevices(CardInstance* card);
void AsioUnregisterCardDevices(CardInstance* card);

// Ends every client and session and frees what the engine holds (driver unload).
void AsioUnload();

}  // namespace nelvo8
