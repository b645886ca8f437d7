// A card's way from a Plug and Play device to a running card, and back.
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

// Add-device and start-device callbacks of the adapter driver.
kern::NtStatus AddDevice(kern::DriverObject* driver, kern::DeviceObject* pdo);
kern::NtStatus StartDevice(kern::DeviceObject* fdo, kern::Irp* irp, const kern::ResourceList* resources);
// The Plug and Play filter of the card's adapter device, in front of the framework's handling.
kern::NtStatus CardPnp(kern::DeviceObject* device, kern::Irp* irp);
// Every other request to a device of a card's stack: a card control file opened on the adapter
// device (its interface with the control reference string) is served by the card control
// dispatch, as the card's control device is; the rest goes to the framework unchanged.
kern::NtStatus AudioDeviceRequest(kern::DeviceObject* device, kern::Irp* irp);

// The state kept for the card whose stack holds `fdo`; none for any other device.
CardPnpState* PnpStateOf(kern::DeviceObject* fdo);

// Turns off the card's bus channels, takes it out of the timer service, disconnects its
// interrupt and waits until no DPC of the card is queued or running; only what exists is undone.
void StopCard(CardInstance* instance);
// Plug and Play stop: requests under way end and new ones find the card not ready, programs
// lose their views of it, the card stops, its core goes and its register window is unmapped. The
// instance stays in the list with its number and control device, for the start that follows.
// Passive level; takes the control mutex.
void StopForRestart(CardInstance* instance);
// Everything of the card but its instance goes: no request finds the card any more and those
// under way have ended, no program keeps a view of it, the card is stopped and its core
// destroyed. Passive level; takes the control mutex.
void TakeDownCard(CardInstance* instance);
// Full teardown at removal.
void RemoveCard(CardInstance* instance);
// Destroys the card's core (saves its parameters when it ran) and its DMA ring.
void DestroyCore(CardInstance* instance);
// Unlinks and frees the instance with its control device. The card must be taken down first.
void DestroyInstance(CardInstance* instance);

kern::NtStatus WriteCardInitState(uint32_t slot);

// The hardware part of starting the card: DMA base address, card control, DMA block count and
// loopback, status check. 1 when done (also when already started), kStageNoCore without a core,
// kStageStatusError when the status word shows an error.
int32_t HardwareStart(CardCore* core);


}  // namespace nelvo8
