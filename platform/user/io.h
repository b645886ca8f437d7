// Device handles and synchronous device I/O for user-mode programs (the rig, the Manager, the
// ASIO driver). This is the only road from a process to a driver: every call builds the
// request the system's I/O manager would build, sends it to the top of the device's stack and
// waits for its completion, however late that comes.
//
// Calls act for the simulated process the calling context runs for (sim::ProcessScope);
// handles belong to that process, and ending the process closes them.
//
// Buffers: a buffer that lies in memory the simulation keeps for a process (its regions, views
// the kernel made) must lie wholly in the caller's own memory with the access the request
// needs, or the call fails with STATUS_ACCESS_VIOLATION. Other host memory is the program's
// own stack and heap, which the simulation does not track, and is taken as the caller's.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/kernel/status.h"

namespace user {

using NtStatus = kern::NtStatus;

// What the system reports when a caller's buffer cannot be read or written.
constexpr NtStatus STATUS_ACCESS_VIOLATION = kern::Status(0xC0000005);

// A process's handle; 0 is never a valid one. Values are not reused while the machine lives,
// so a handle kept after closing fails cleanly.
using Handle = uintptr_t;
constexpr Handle kNullHandle = 0;

// Opens a device by its kernel name ("\Device\nelvo8Crd000"), a link in the user-mode form
// ("\\.\nelvo8Crd000") or the kernel form ("\DosDevices\...", "\??\..."), or a device
// interface path ("\\?\PCI#...#{guid}\reference"). Sends a create request with a new file
// object to the top of the device's stack; the part of the name past the device reaches the
// driver through kern::FileObjectName. On failure `*handle` is kNullHandle and the status is
// the kernel's (STATUS_OBJECT_NAME_NOT_FOUND, STATUS_NO_SUCH_DEVICE, ...) or the driver's.
// STATUS_OBJECT_NAME_INVALID for a name of no known form.
NtStatus OpenDevice(std::u16string_view name, Handle* handle);
// The same for an ASCII name; other bytes give STATUS_OBJECT_NAME_INVALID.
NtStatus OpenDevice(std::string_view name, Handle* handle);

// Sends a device-control request and waits for it. Returns the status the request completed
// with; `*returned` (may be nullptr) gets the bytes of output the driver gave (0 on an error
// status, when nothing is copied back).
// - buffered: one system buffer of max(in_length, out_length) bytes holding the input; on
//   completion only the first `Information` bytes are copied to `out`, the rest of `out` stays.
// - in direct / out direct: the input in a system buffer, `out` locked and described by the
//   request's memory descriptor; the driver works in the caller's bytes directly.
// - neither: not there yet (STATUS_NOT_IMPLEMENTED); none of our drivers uses it.
// STATUS_INVALID_HANDLE for a handle this process does not hold, STATUS_ACCESS_VIOLATION for
// a null buffer with a nonzero length or a buffer the process may not use that way.
NtStatus DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t in_length, void* out,
                         uint32_t out_length, uint32_t* returned);

// Sends the cleanup request, then the close request, and lets the device go. The handle is
// gone even when the driver fails either request. STATUS_INVALID_HANDLE for a handle this
// process does not hold.
NtStatus CloseHandle(Handle handle);

// Handles the calling process holds.
size_t OpenHandleCount();

}  // namespace user
