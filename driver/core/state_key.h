// The slot's volatile "State" key below its device interface, where the Manager reads what
// became of each card.
#pragma once

#include <cstdint>

#include "driver/core/card.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

// Opens the slot's "State" key below its device interface (created volatile when missing). The
// caller closes it. STATUS_INVALID_PARAMETER for a slot above 7 or one without interface link.
kern::NtStatus OpenSlotStateKey(DriverGlobals* globals, uint32_t slot, kern::Handle* state_key);
// The same for a device interface link, before the card has a slot.
kern::NtStatus OpenStateKey(const kern::UnicodeString* link, kern::Handle* state_key);
// Writes "DisplayName" into the slot's "State" key.
kern::NtStatus WriteDisplayName(DriverGlobals* globals, uint32_t slot, const char16_t* text);

}  // namespace nelvo8
