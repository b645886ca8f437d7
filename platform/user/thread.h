// Threads of user-mode programs: each is a context of the simulated machine that runs for the
// process that created it. A thread's handle is signaled once the thread has ended; its exit
// code is what its routine returned.
//
// Priorities are kept and reported as the system keeps them. The simulated scheduler orders
// threads of user mode by their interrupt level only, so a priority does not yet change which
// ready thread runs first.
#pragma once

#include <cstdint>

#include "platform/user/io.h"

namespace user {

// Relative thread priorities, as the system numbers them.
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
// What GetThreadPriority gives for a handle that names no thread.
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
// The exit code of a thread that still runs.
constexpr uint32_t STILL_ACTIVE = 259;

// Names the calling thread wherever a thread handle is taken; never in the handle table.
constexpr Handle kCurrentThread = static_cast<Handle>(-2);

using ThreadRoutine = uint32_t (*)(void* parameter);

// Starts `routine(parameter)` on a new thread of the calling process; a suspended thread runs
// once ResumeThread brings its count to zero. `*id` (may be nullptr) gets the thread's id.
// STATUS_ACCESS_VIOLATION for a null `handle` or `routine`.
NtStatus CreateThread(ThreadRoutine routine, void* parameter, bool suspended, Handle* handle, uint32_t* id);
// Decrements the suspend count; returns the count before, or 0xFFFFFFFF for a handle that
// names no thread.
uint32_t ResumeThread(Handle thread);
// STATUS_INVALID_PARAMETER for a value that is not one of the priorities above.
NtStatus SetThreadPriority(Handle thread, int priority);
int GetThreadPriority(Handle thread);
// STILL_ACTIVE while the thread runs.
NtStatus GetExitCodeThread(Handle thread, uint32_t* exit_code);
uint32_t GetCurrentThreadId();
// Gives the processor to another ready thread, if there is one; true when one ran.
bool SwitchToThread();

}  // namespace user
