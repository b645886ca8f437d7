// Access from user mode to device registers through a register window the driver mapped into
// the calling process. Such a window cannot be loaded from or stored to directly: every access
// goes through these calls, which reach the device as the kernel's own register access does.
#pragma once

#include <cstdint>

#include "platform/user/io.h"

namespace user {

// Reads/writes a 32-bit device register through a register window mapped into the calling
// process. STATUS_ACCESS_VIOLATION when the calling process has no live view covering the 4
// bytes at `address` (never mapped, unmapped, another process's view, process ended) or it is
// misaligned; nothing reaches the device then.
NtStatus ReadRegister32(const volatile void* address, uint32_t* value);
NtStatus WriteRegister32(volatile void* address, uint32_t value);

}  // namespace user
