// Spin locks, mutexes, events and waits.
#pragma once

#include <cstdint>

#include "platform/kernel/types.h"

namespace kern {

// Relative timeouts are negative counts of 100-ns units, absolute ones positive (as the target
// system takes them); nullptr waits for ever; a zero timeout only tests the state.
using Timeout = int64_t;

// ---- Spin locks (raise to dispatch level while held) ----
struct SpinLock {
    void* owner = nullptr;  // the context holding it
    void* waiters = nullptr;
};
void InitializeSpinLock(SpinLock* lock);
// Raises to dispatch level and takes the lock; returns the level to restore.
Irql AcquireSpinLock(SpinLock* lock);
void ReleaseSpinLock(SpinLock* lock, Irql old);
// Callers already at dispatch level.
void AcquireSpinLockAtDpcLevel(SpinLock* lock);
void ReleaseSpinLockFromDpcLevel(SpinLock* lock);

// ---- Dispatcher objects: anything a thread can wait on ----
struct DispatcherHeader {
    enum class Kind : uint8_t { None, NotificationEvent, SynchronizationEvent, Mutex, Timer, Thread, Semaphore };
    Kind kind = Kind::None;
    int32_t signal_state = 0;
    void* waiters = nullptr;  // owned by the kernel stand-in
};

enum class EventType { Notification, Synchronization };

struct Event {
    DispatcherHeader header;
};
void InitializeEvent(Event* e, EventType type, bool signaled);
// Returns the previous state.
int32_t SetEvent(Event* e);
int32_t ResetEvent(Event* e);
void ClearEvent(Event* e);
int32_t ReadStateEvent(const Event* e);

// Kernel mutex: recursive for its owner; waits at passive or APC level only.
struct Mutex {
    DispatcherHeader header;
    void* owner = nullptr;
    uint32_t recursion = 0;
    uint32_t level = 0;  // owned-level of the mutex (informational)
};
void InitializeMutex(Mutex* m, uint32_t level);
// Returns the previous state; releasing a mutex not owned by the caller is a violation.
int32_t ReleaseMutex(Mutex* m);
bool MutexOwnedByCaller(const Mutex* m);

// Waits for one object. STATUS_SUCCESS when it became signaled (and was consumed, for
// synchronization objects), STATUS_TIMEOUT when the timeout passed.
NtStatus WaitForSingleObject(void* object, const Timeout* timeout);

// Relative delay of the calling thread (passive or APC level).
NtStatus DelayExecutionThread(const Timeout* interval);

}  // namespace kern
