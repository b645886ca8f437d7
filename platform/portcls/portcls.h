// The audio port framework as the adapter driver uses it: adapter driver initialisation, the
// adapter device of each card, and the framework's own request handling. Ports, miniports,
// service groups and subdevice registration are in ports.h.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/portcls/ports.h"

namespace pc {

using kern::NtStatus;

// Called when the framework starts a card's adapter device, with the translated resources.
using StartDeviceRoutine = NtStatus (*)(kern::DeviceObject* fdo, kern::Irp* irp, const kern::ResourceList* resources);

// Makes the framework the handler of every request of the driver and records the driver's
// add-device routine.
NtStatus PcInitializeAdapterDriver(kern::DriverObject* driver, const kern::UnicodeString* registry_path,
                                   kern::AddDeviceRoutine add_device);
// Creates the adapter device (FDO) of a card on top of its PDO. The first 512 bytes of the
// device extension belong to the framework; `extension_size` must leave room for them.
NtStatus PcAddAdapterDevice(kern::DriverObject* driver, kern::DeviceObject* pdo, StartDeviceRoutine start,
                            uint32_t max_subdevices, uint32_t extension_size);
// The adapter's power management: the framework asks it about device power states (D0..D3 as
// 0..3) and tells it of every change, before passing the request down.
struct AdapterPowerManagement {
    void* context = nullptr;
    // May a change to `state` happen? A failure refuses it.
    NtStatus (*query)(void* context, uint32_t state) = nullptr;
    void (*change)(void* context, uint32_t state) = nullptr;
};
// Registers (or, with an empty record, withdraws) the adapter's power management of the card
// whose adapter device is `fdo`.
NtStatus PcRegisterAdapterPowerManagement(kern::DeviceObject* fdo, const AdapterPowerManagement& power);

// The framework's handling of a request to one of its devices.
NtStatus PcDispatchIrp(kern::DeviceObject* device, kern::Irp* irp);

// Bytes of every device extension that belong to the framework.
constexpr uint32_t kFrameworkExtensionBytes = 512;

}  // namespace pc
