// Threads of simulated user processes as the kernel sees them, for the user-mode stand-in and
// for tests: starting one so that the kernel sees it end, and the thread handles a process
// holds (the handles a program passes to a driver).
#pragma once

#include <functional>
#include <string>

#include "platform/kernel/kernel.h"
#include "sim/process.h"

namespace kern::inspect {

// Starts a thread of `process`: a context that runs `body` for the process, whose CurrentThread()
// is its thread object. When `body` returns the thread ends as on the target system: the
// requests it issued (Irp::IssuingThread) that a driver still holds are cancelled, then its
// object becomes signaled and no longer alive, and the thread's own reference goes. nullptr for
// a process that has ended.
sim::Context* StartUserThread(sim::Process& process, std::string name, std::function<void()> body);
// The thread object of a context (made on first use for a context that runs for a process;
// nullptr for a context that runs for none and is no system thread).
void* ThreadObjectOf(sim::Context* thread);
// A new handle of `process` to `thread`, holding a reference. Values come from a range of their
// own (from 0x10000000, multiples of four), apart from the handles the user-mode stand-in gives
// its files. The process's handles close when it ends. nullptr for an ended process.
Handle OpenThreadHandle(sim::Process& process, void* thread);
// STATUS_INVALID_HANDLE when `process` holds no such handle.
NtStatus CloseThreadHandle(sim::Process& process, Handle handle);
size_t ThreadHandlesOf(const sim::Process& process);

}  // namespace kern::inspect
