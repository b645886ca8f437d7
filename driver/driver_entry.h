// Driver entry, the driver's control devices and unload.
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

kern::NtStatus DriverEntry(kern::DriverObject* driver, const kern::UnicodeString* registry_path);

}  // namespace nelvo8
