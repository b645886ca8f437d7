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
// The calling thread's identity (unique per simulated context).
void* CurrentThread();
// The processor the caller runs on, and how many the machine has.
uint32_t CurrentProcessorNumber();
uint32_t ActiveProcessorCount();

// ---- Time ----
// Performance counter; the frequency is written through `frequency` when given.
int64_t QueryPerformanceCounter(int64_t* frequency);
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
