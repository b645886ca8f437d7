// What the user-mode services share among themselves: the objects a handle can name besides an
// open file, the threads of the simulated processes with their queues of asynchronous procedure
// calls, and the one wait that every blocking call goes through. Private to platform/user.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/user/io.h"
#include "sim/scheduler.h"

namespace sim {
class Process;
}

namespace user::detail {

struct Object;
struct Thread;

// One thread's wait: the objects it waits for, how, and (once decided) the wait's result. The
// wait is decided by whoever satisfies it (the setter of an object, the queuer of an APC, the
// timeout), so that an auto-reset object goes to exactly one waiter and a later reset cannot
// take back what a waiter was given.
struct Waiter {
    static constexpr uint32_t kUndecided = 0xFFFFFFFEu;
    sim::Context* context = nullptr;
    Thread* thread = nullptr;
    std::vector<Object*> objects;
    bool all = false;
    bool alertable = false;
    uint32_t result = kUndecided;
};

// An object a handle can name and a thread can wait on.
struct Object {
    enum class Kind : uint8_t { Event, Thread, Completion };
    explicit Object(Kind k, bool manual_reset) : kind(k), manual(manual_reset) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const Kind kind;
    // A satisfied wait leaves a manual-reset object signaled and resets an auto-reset one.
    const bool manual;
    bool signaled = false;
    std::vector<Waiter*> waiters;  // in the order they began to wait
};

// Signals `object` and satisfies the waits it now completes, oldest first.
void Signal(Object* object);
void Reset(Object* object);

// A thread of a simulated process: one scheduler context. Threads the programs create have a
// handle; any other context that calls a user-mode service (a test's main context) gets a
// record on its first call.
struct Thread : Object {
    Thread() : Object(Kind::Thread, true) {}
    sim::Context* context = nullptr;
    sim::Process* process = nullptr;
    uint32_t id = 0;
    int priority = 0;
    uint32_t exit_code = 0;
    bool ended = false;
    uint32_t suspend_count = 0;
    // Asynchronous procedure calls waiting for the thread's next alertable wait, in the order
    // they were queued.
    std::deque<std::function<void()>> apcs;
    Waiter* waiting = nullptr;  // the wait the thread is in, if any
};

// The record of the calling context (made on first use); nullptr outside any context.
std::shared_ptr<Thread> CurrentThread();
// Queues a call for `thread`'s next alertable wait and ends an alertable wait it is in. A call
// for a thread that has ended is dropped, as the system drops it.
void QueueApc(Thread& thread, std::function<void()> call);

// The wait behind every blocking call. `timeout` is nullopt for ever. Returns WAIT_OBJECT_0 +
// index (wait-any), WAIT_OBJECT_0 (wait-all), WAIT_TIMEOUT, WAIT_IO_COMPLETION (after running
// the thread's APCs; alertable only) or WAIT_FAILED (a wait no thread may make).
uint32_t Wait(const std::vector<Object*>& objects, bool all, std::optional<sim::Nanos> timeout, bool alertable);

// ---- Handles of objects, in the same table as open files ----
Handle InsertObject(sim::Process* process, std::shared_ptr<Object> object);
// The object `handle` names in the calling process, or nullptr (also when it names an open file).
std::shared_ptr<Object> FindObject(Handle handle);
// The process of the calling context, with a violation when there is none.
sim::Process* CallingProcess(const char* what);

// Cancels the reads the thread issued that are still under way (the thread is ending).
void CancelThreadIo(const Thread& thread);

}  // namespace user::detail
