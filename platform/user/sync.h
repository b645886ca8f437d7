// Events, waits and asynchronous procedure calls for user-mode programs.
//
// A handle of an event or a thread belongs to the process that made it, in the same table as
// its device handles; CloseHandle closes any of them. Waits block the calling simulated thread
// in the machine's time (stepped time moves on while every thread waits), and only a thread at
// passive level may wait.
//
// Asynchronous procedure calls (the completion routines of overlapped reads, QueueUserApc)
// run only on the thread they were queued to and only while that thread is in an alertable
// wait: the wait then runs every call queued, one after another in the order they were queued
// (calls queued meanwhile included), and returns WAIT_IO_COMPLETION.
#pragma once

#include <cstdint>

#include "platform/user/io.h"

namespace user {

// Wait results, as the system gives them.
constexpr uint32_t WAIT_OBJECT_0 = 0x00000000;
constexpr uint32_t WAIT_IO_COMPLETION = 0x000000C0;
constexpr uint32_t WAIT_TIMEOUT = 0x00000102;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
// A timeout that never passes.
constexpr uint32_t INFINITE = 0xFFFFFFFF;
// The most objects one wait takes.
constexpr uint32_t MAXIMUM_WAIT_OBJECTS = 64;

// Creates an event: a manual-reset event stays signaled until reset and releases every waiter;
// an auto-reset event releases one waiter (the oldest whose wait it completes) and is reset by
// that. STATUS_ACCESS_VIOLATION for a null `handle`.
NtStatus CreateEvent(bool manual_reset, bool initially_signaled, Handle* handle);
// STATUS_INVALID_HANDLE unless `handle` names an event of the calling process.
NtStatus SetEvent(Handle handle);
NtStatus ResetEvent(Handle handle);

// Waits until the object (an event or a thread) is signaled or `milliseconds` pass (0 only
// tests it). Alertable: an APC queued to the thread ends the wait with WAIT_IO_COMPLETION,
// after the thread ran its APCs; APCs already queued end it at once. WAIT_FAILED for a handle
// that names no such object.
uint32_t WaitForSingleObject(Handle handle, uint32_t milliseconds, bool alertable = false);
// Waits for any (WAIT_OBJECT_0 + the lowest index signaled) or all (WAIT_OBJECT_0) of
// 1..MAXIMUM_WAIT_OBJECTS objects. A wait for all is satisfied at once, never in part; the
// same handle twice in it fails (WAIT_FAILED).
uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool wait_all, uint32_t milliseconds,
                                bool alertable = false);
// Sleeps `milliseconds` (0 gives the processor to threads that are ready); alertable, it ends
// early with WAIT_IO_COMPLETION after running the thread's APCs. Returns 0 otherwise.
uint32_t SleepEx(uint32_t milliseconds, bool alertable);
inline void Sleep(uint32_t milliseconds) {
    (void)SleepEx(milliseconds, false);
}

// Queues `routine(parameter)` to the thread `thread` names (a thread handle, or
// kCurrentThread). STATUS_INVALID_HANDLE for a handle that names no thread.
using ApcRoutine = void (*)(uintptr_t parameter);
NtStatus QueueUserApc(ApcRoutine routine, Handle thread, uintptr_t parameter);

}  // namespace user
