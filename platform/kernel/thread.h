// System threads, time and delays, interlocked operations.
#pragma once

#include <atomic>

#include "platform/kernel/sync.h"

namespace kern {

using StartRoutine = void (*)(void* context);

// A kernel handle to a thread object; closed with CloseHandle.
using Handle = void*;

// Starts a system thread at passive level. The thread object is a dispatcher object that
// becomes signaled when the thread ends (returns from its routine or calls TerminateSystemThread).
NtStatus CreateSystemThread(Handle* handle, StartRoutine routine, void* context);
// Ends the calling system thread; does not return.
[[noreturn]] void TerminateSystemThread(NtStatus status);
// Gets a referenced pointer to the thread object of a handle (for waiting on it).
NtStatus ReferenceObjectByHandle(Handle handle, void** object);
void DereferenceObject(void* object);
NtStatus CloseHandle(Handle handle);
// The calling thread's identity (unique per simulated context). For a system thread and for a
// thread of a user process it is the thread object, which the calls below take.
void* CurrentThread();

// ---- Thread objects: system threads and the threads of user processes ----
// A referenced pointer to the thread object behind `handle`: with mode User a handle the calling
// process holds (the one a program passes in a request), with mode Kernel a kernel handle.
// STATUS_INVALID_HANDLE for a handle the table does not hold (or a null `thread`),
// STATUS_OBJECT_TYPE_MISMATCH for a handle to something else. DereferenceObject drops the
// reference; while one is held the object stays valid, also after its thread ended.
NtStatus ReferenceThreadByHandle(Handle handle, AccessMode mode, void** thread);
// Whether the thread still runs. False once it ended (its object is then signaled).
bool IsThreadAlive(void* thread);
// The scheduling priority: 1..31, 8 for a new thread. The simulated scheduler keeps the value
// without acting on it, as stepped time has no use for it.
int32_t ThreadPriority(void* thread);
// Sets the priority; `*previous` (may be nullptr) gets the one before. STATUS_INVALID_PARAMETER
// for a priority outside 1..31 (nothing changes). Up to DISPATCH_LEVEL.
NtStatus SetThreadPriority(void* thread, int32_t priority, int32_t* previous);
// The processor the caller runs on, and how many the machine has.
uint32_t CurrentProcessorNumber();
uint32_t ActiveProcessorCount();

// ---- Time ----
// Performance counter; the frequency is written through `frequency` when given.
int64_t QueryPerformanceCounter(int64_t* frequency);
// The performance counter as nanoseconds of machine time (virtual in stepped time, the steady
// clock in real time), to the counter's resolution. Whole seconds and the remainder are scaled
// apart, so the value does not overflow in any machine's lifetime. Any level.
uint64_t PerformanceCounterNanoseconds();
// System tick count and the length of one tick in 100-ns units.
uint64_t QueryTickCount();
uint32_t QueryTimeIncrement();
// System time in 100-ns units since 1601 (simulated: fixed start + virtual time).
int64_t QuerySystemTime();
// Busy-waits the given number of microseconds (any level).
void StallExecutionProcessor(uint32_t microseconds);
// The pause inside a spin loop. In the simulated machine it lets other contexts run and time
// move on, so that a loop waiting for another context's store always terminates.
void YieldProcessor();
// Sets the system timer resolution (100-ns units); returns the resolution in force.
uint32_t SetTimerResolution(uint32_t desired, bool set);

namespace detail {
// Set while the machine has several processors: every interlocked operation is then a point
// where another processor's context may run first.
extern bool g_switch_points;
void SwitchPoint();
inline void MaySwitch() {
    if (g_switch_points) SwitchPoint();
}
}  // namespace detail

// ---- Interlocked operations (full barriers) ----
inline int32_t InterlockedIncrement(volatile int32_t* p) {
    detail::MaySwitch();
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(p)).fetch_add(1) + 1;
}
inline int32_t InterlockedDecrement(volatile int32_t* p) {
    detail::MaySwitch();
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(p)).fetch_sub(1) - 1;
}
inline int32_t InterlockedExchange(volatile int32_t* p, int32_t v) {
    detail::MaySwitch();
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(p)).exchange(v);
}
inline int32_t InterlockedExchangeAdd(volatile int32_t* p, int32_t v) {
    detail::MaySwitch();
    return std::atomic_ref<int32_t>(*const_cast<int32_t*>(p)).fetch_add(v);
}
// Returns the initial value; stores `exchange` when it equalled `comparand`.
inline int32_t InterlockedCompareExchange(volatile int32_t* p, int32_t exchange, int32_t comparand) {
    detail::MaySwitch();
    std::atomic_ref<int32_t>(*const_cast<int32_t*>(p)).compare_exchange_strong(comparand, exchange);
    return comparand;
}
// The same on unsigned words (counters, reference counts, state words), with the same meaning.
inline uint32_t InterlockedIncrement(volatile uint32_t* p) {
    detail::MaySwitch();
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(p)).fetch_add(1) + 1;
}
inline uint32_t InterlockedDecrement(volatile uint32_t* p) {
    detail::MaySwitch();
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(p)).fetch_sub(1) - 1;
}
inline uint32_t InterlockedExchange(volatile uint32_t* p, uint32_t v) {
    detail::MaySwitch();
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(p)).exchange(v);
}
inline uint32_t InterlockedCompareExchange(volatile uint32_t* p, uint32_t exchange, uint32_t comparand) {
    detail::MaySwitch();
    std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(p)).compare_exchange_strong(comparand, exchange);
    return comparand;
}
// Returns the old pointer.
inline void* InterlockedExchangePointer(void* volatile* p, void* v) {
    detail::MaySwitch();
    return std::atomic_ref<void*>(*const_cast<void**>(p)).exchange(v);
}
// Returns the initial pointer; stores `exchange` when it equalled `comparand`. With both null it
// reads the pointer with a full barrier.
inline void* InterlockedCompareExchangePointer(void* volatile* p, void* exchange, void* comparand) {
    detail::MaySwitch();
    std::atomic_ref<void*>(*const_cast<void**>(p)).compare_exchange_strong(comparand, exchange);
    return comparand;
}
inline int64_t InterlockedIncrement64(volatile int64_t* p) {
    detail::MaySwitch();
    return std::atomic_ref<int64_t>(*const_cast<int64_t*>(p)).fetch_add(1) + 1;
}

}  // namespace kern
