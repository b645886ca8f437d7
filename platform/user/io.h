// Device handles and device I/O for user-mode programs (the rig, the Manager, the ASIO
// driver). This is the only road from a process to a driver: every call builds the request the
// system's I/O manager would build and sends it to the top of the device's stack. Device
// controls wait for their completion, however late that comes; reads on a handle opened for
// overlapped I/O return at once and tell of their completion later (see ReadFile).
//
// Calls act for the simulated process the calling context runs for (sim::ProcessScope);
// handles belong to that process, and ending the process closes them.
//
// Buffers: a buffer that lies in memory the simulation keeps for a process (its regions, views
// the kernel made) must lie wholly in the caller's own memory with the access the request
// needs, or the call fails with STATUS_ACCESS_VIOLATION (the driver's probe decides this for
// device controls of the neither method). Other host memory is the program's own stack and
// heap, which the simulation does not track, and is taken as the caller's.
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
// `flags` may hold FILE_FLAG_OVERLAPPED.
NtStatus OpenDevice(std::u16string_view name, Handle* handle, uint32_t flags = 0);
// The same for an ASCII name; other bytes give STATUS_OBJECT_NAME_INVALID.
NtStatus OpenDevice(std::string_view name, Handle* handle, uint32_t flags = 0);

// Opens the handle for overlapped reads.
constexpr uint32_t FILE_FLAG_OVERLAPPED = 0x40000000;

// Sends a device-control request and waits for it. Returns the status the request completed
// with; `*returned` (may be nullptr) gets the bytes of output the driver gave (0 on an error
// status, when nothing is copied back).
// - buffered: one system buffer of max(in_length, out_length) bytes holding the input; on
//   completion only the first `Information` bytes are copied to `out`, the rest of `out` stays.
// - in direct / out direct: the input in a system buffer, `out` locked and described by the
//   request's memory descriptor; the driver works in the caller's bytes directly.
// - neither: no system buffer and no memory descriptor; the driver gets `in` as the location's
//   Type3InputBuffer and `out` as the request's UserBuffer and reaches them itself in the
//   caller's context, after probing them. Nothing is checked here: a null, system or foreign
//   address, or memory of the process without the access the driver asks for, fails in the
//   driver's probe with the status the driver completes with. Buffers in the program's own
//   untracked memory are placed for the call in scratch regions of the process at the same
//   offset within their page (input and output that overlap as one buffer), with their bytes;
//   on completion the first `Information` bytes of output come back, as for buffered.
// STATUS_INVALID_HANDLE for a handle this process does not hold; for the other methods,
// STATUS_ACCESS_VIOLATION for a null buffer with a nonzero length or a buffer the process may
// not use that way.
NtStatus DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t in_length, void* out,
                         uint32_t out_length, uint32_t* returned);

// The record of one overlapped read, laid out as the system's (32 bytes). The caller keeps it
// (and the read's buffer) until the read has completed; the system writes the read's status
// and byte count into it when it completes.
struct Overlapped {
    uintptr_t Internal = 0;      // the status; STATUS_PENDING while the read is under way
    uintptr_t InternalHigh = 0;  // bytes read
    uint32_t Offset = 0;
    uint32_t OffsetHigh = 0;
    Handle Event = kNullHandle;  // ReadFile: an event to reset at the start and set at the end
};
static_assert(sizeof(Overlapped) == 32);

// Runs as an asynchronous procedure call on the thread that issued the read, in that thread's
// next alertable wait (see sync.h): the system's error number of the read's status
// (ERROR_OPERATION_ABORTED for a cancelled read), the bytes read, the read's record.
using OverlappedCompletionRoutine = void (*)(uint32_t error, uint32_t bytes, Overlapped* overlapped);

// Sends a read request of `length` bytes into `buffer` (through a system buffer on a device
// with buffered I/O, the caller's locked pages on one with direct I/O, the caller's buffer as
// it stands otherwise; only the bytes the driver says it gave come back).
// - Handle opened without FILE_FLAG_OVERLAPPED: waits for the read; `overlapped` may be nullptr.
// - Handle opened with FILE_FLAG_OVERLAPPED: `overlapped` is required. STATUS_PENDING when the
//   driver pended the read; its event (if any) is set when it completes. Otherwise the read's
//   own status (an error status: nothing more happens).
// `*read` (may be nullptr) gets the bytes read when the read finished within the call.
NtStatus ReadFile(Handle handle, void* buffer, uint32_t length, uint32_t* read, Overlapped* overlapped);
// An overlapped read whose completion runs `routine` on the calling thread (see above), also when
// the driver completed it at once; the record's event is the caller's own and is not used.
// STATUS_PENDING or the success status of a read the driver completed at once (the routine is
// queued either way); an error status when the read failed at once (no routine runs).
// STATUS_INVALID_PARAMETER for a handle opened without FILE_FLAG_OVERLAPPED or a null
// `overlapped` or `routine`.
NtStatus ReadFileEx(Handle handle, void* buffer, uint32_t length, Overlapped* overlapped,
                    OverlappedCompletionRoutine routine);
// The status of the overlapped read `overlapped` records, and its bytes in `*bytes` (may be
// nullptr). While it is under way: waits for it when `wait` (not alertably), else returns
// STATUS_PENDING.
NtStatus GetOverlappedResult(Handle handle, Overlapped* overlapped, uint32_t* bytes, bool wait);
// Asks the driver to cancel every read the calling thread issued on `handle` that is still
// under way; each completes (STATUS_CANCELLED, when the driver honours the cancel) as any read
// does. Returns before they complete.
NtStatus CancelIo(Handle handle);

// Closes a handle of any kind. A device handle: sends the cleanup request, cancels the reads
// still under way on the file (from any thread), sends the close request, and lets the device
// go. The handle is gone even when the driver fails either request. STATUS_INVALID_HANDLE for
// a handle this process does not hold.
NtStatus CloseHandle(Handle handle);

// Handles the calling process holds (of any kind).
size_t OpenHandleCount();

}  // namespace user
