// The card's translated resources: the register window, mapped uncached, and its interrupt.
#pragma once

#include <cstdint>

#include "driver/core/card.h"
#include "driver/core/registers.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

// Records the translated resources in the instance and maps the memory range uncached. Exactly
// one memory range of at least kRegisterWindowBytes, one interrupt and no port range are
// accepted; anything else is STATUS_DEVICE_CONFIGURATION_ERROR. A mapping that fails is
// STATUS_INVALID_ADDRESS. A mapping made here stays, also on failure, until UnmapResources.
kern::NtStatus ParseResources(const kern::ResourceList* resources, CardInstance* instance);
void UnmapResources(CardInstance* instance);

}  // namespace nelvo8
