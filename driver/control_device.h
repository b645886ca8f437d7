// Control devices: named devices with a "\DosDevices\" link whose requests the driver serves
// itself (the card's control devices, the system and the ASIO device).
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

// The descriptor's name stem is the name without "\Device\" ("nelvo8Crd").
kern::NtStatus CreateControlDevice(const ControlDeviceDescriptor* descriptor, kern::DeviceObject** device);
// Records the device as a REG_DWORD of its type under "Devices" below `key_path` (created).
kern::NtStatus RecordDevice(const kern::UnicodeString* key_path, kern::DeviceObject* device);
void DeleteControlDevice(kern::DeviceObject** device);
// The driver's descriptor in a device's extension (after the framework's bytes); none for a
// device without one.
ControlDeviceDescriptor* DescriptorOf(kern::DeviceObject* device);

// Builds "<parameters path>\<sub>" (sub may hold several levels) into `out` (255 characters).
kern::NtStatus BuildKeyPath(const kern::UnicodeString* base, const char16_t* sub, uint32_t number,
                            kern::UnicodeString* out, char16_t* buffer);

}  // namespace nelvo8
