// Events, the one wait every blocking call of user mode goes through, and the delivery of
// asynchronous procedure calls.
//
// A wait is decided by whoever ends it: the setter of an object hands an auto-reset object to
// exactly one waiter (the oldest whose wait it completes) and resets it in the same step, the
// queuer of an APC ends an alertable wait, the clock ends a wait whose time is up. The woken
// thread then only reads its result, so nothing that happens between the decision and the
// moment the thread runs again (a reset, a second waiter) can take back what it was given.
#include "platform/user/sync.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/user/internal.h"
#include "platform/user/thread.h"
#include "sim/machine.h"

namespace user {

namespace detail {

namespace {

sim::Scheduler& Sched() {
    return sim::Machine::Current().scheduler();
}

void Consume(Object* object) {
    if (!object->manual) object->signaled = false;
}

// Whether `w` can be satisfied now; if so, takes what it needs and gives its result.
bool TakeIfSatisfied(Waiter* w, uint32_t* result) {
    if (w->all) {
        if (w->objects.empty()) return false;
        for (Object* o : w->objects) {
            if (!o->signaled) return false;
        }
        for (Object* o : w->objects) Consume(o);
        *result = WAIT_OBJECT_0;
        return true;
    }
    for (size_t i = 0; i < w->objects.size(); ++i) {
        if (w->objects[i]->signaled) {
            Consume(w->objects[i]);
            *result = WAIT_OBJECT_0 + static_cast<uint32_t>(i);
            return true;
        }
    }
    return false;
}

void Detach(Waiter* w) {
    for (Object* o : w->objects) {
        auto it = std::find(o->waiters.begin(), o->waiters.end(), w);
        if (it != o->waiters.end()) o->waiters.erase(it);
    }
}

void Decide(Waiter* w, uint32_t result) {
    Detach(w);
    w->result = result;
    Sched().Wake(w->context);
}

void RunApcs(Thread& thread) {
    while (!thread.apcs.empty()) {
        std::function<void()> call = std::move(thread.apcs.front());
        thread.apcs.pop_front();
        call();
    }
}

[[gnu::cold, gnu::noinline]] uint32_t RefuseWait(const sim::Context* self) {
    sim::Machine::Current().Violation(self == nullptr ? std::string("user-mode wait outside any thread")
                                                      : "user-mode wait at level " + std::to_string(self->level));
    return WAIT_FAILED;
}

}  // namespace

void Signal(Object* object) {
    object->signaled = true;
    const std::vector<Waiter*> waiting = object->waiters;
    for (Waiter* w : waiting) {
        if (!object->signaled) break;
        if (w->result != Waiter::kUndecided) continue;
        uint32_t result = 0;
        if (TakeIfSatisfied(w, &result)) Decide(w, result);
    }
}

void Reset(Object* object) {
    object->signaled = false;
}

void QueueApc(Thread& thread, std::function<void()> call) {
    if (thread.ended) return;
    thread.apcs.push_back(std::move(call));
    Waiter* w = thread.waiting;
    if (w != nullptr && w->alertable && w->result == Waiter::kUndecided) Decide(w, WAIT_IO_COMPLETION);
}

uint32_t Wait(const std::vector<Object*>& objects, bool all, std::optional<sim::Nanos> timeout, bool alertable) {
    sim::Scheduler& sched = Sched();
    sim::Context* self = sched.Current();
    if (self == nullptr || self->level != sim::kPassiveLevel) return RefuseWait(self);
    std::shared_ptr<Thread> thread = CurrentThread();
    sched.Interleave();
    // APCs already queued end an alertable wait before its objects are looked at.
    if (alertable && !thread->apcs.empty()) {
        RunApcs(*thread);
        return WAIT_IO_COMPLETION;
    }
    Waiter w;
    w.context = self;
    w.thread = thread.get();
    w.objects = objects;
    w.all = all;
    w.alertable = alertable;
    uint32_t result = 0;
    if (TakeIfSatisfied(&w, &result)) return result;
    if (timeout && *timeout <= 0) return WAIT_TIMEOUT;

    std::optional<sim::Nanos> deadline;
    if (timeout) deadline = sched.Now() + *timeout;
    for (Object* o : objects) o->waiters.push_back(&w);
    thread->waiting = &w;
    // A context unwound while it waits (the machine goes) leaves no trace in the objects.
    struct Leave {
        Waiter* w;
        Thread* t;
        ~Leave() {
            Detach(w);
            t->waiting = nullptr;
        }
    } leave{&w, thread.get()};
    while (w.result == Waiter::kUndecided) {
        bool woken = sched.Block(alertable ? "alertable user wait" : "user wait", deadline);
        if (w.result != Waiter::kUndecided) break;
        if (woken) continue;
        if (!deadline) {
            w.result = WAIT_FAILED;  // the context is being ended
        } else if (sched.Now() >= *deadline) {
            w.result = WAIT_TIMEOUT;
        }
    }
    if (w.result == WAIT_IO_COMPLETION) RunApcs(*thread);
    return w.result;
}

}  // namespace detail

namespace {

std::optional<sim::Nanos> TimeoutOf(uint32_t milliseconds) {
    if (milliseconds == INFINITE) return std::nullopt;
    return static_cast<sim::Nanos>(milliseconds) * sim::kMilli;
}

std::shared_ptr<detail::Object> FindEvent(Handle handle) {
    std::shared_ptr<detail::Object> o = detail::FindObject(handle);
    return o != nullptr && o->kind == detail::Object::Kind::Event ? o : nullptr;
}

// An object a wait may take: an event, a thread, the calling thread.
std::shared_ptr<detail::Object> FindWaitable(Handle handle) {
    if (handle == kCurrentThread) return detail::CurrentThread();
    std::shared_ptr<detail::Object> o = detail::FindObject(handle);
    return o != nullptr && o->kind != detail::Object::Kind::Completion ? o : nullptr;
}

}  // namespace

NtStatus CreateEvent(bool manual_reset, bool initially_signaled, Handle* handle) {
    if (handle == nullptr) return STATUS_ACCESS_VIOLATION;
    *handle = kNullHandle;
    sim::Process* process = detail::CallingProcess("CreateEvent");
    if (process == nullptr) return kern::STATUS_ACCESS_DENIED;
    auto event = std::make_shared<detail::Object>(detail::Object::Kind::Event, manual_reset);
    event->signaled = initially_signaled;
    *handle = detail::InsertObject(process, std::move(event));
    return *handle != kNullHandle ? kern::STATUS_SUCCESS : kern::STATUS_ACCESS_DENIED;
}

NtStatus SetEvent(Handle handle) {
    std::shared_ptr<detail::Object> event = FindEvent(handle);
    if (event == nullptr) return kern::STATUS_INVALID_HANDLE;
    detail::Signal(event.get());
    sim::Machine::Current().scheduler().Interleave();
    return kern::STATUS_SUCCESS;
}

NtStatus ResetEvent(Handle handle) {
    std::shared_ptr<detail::Object> event = FindEvent(handle);
    if (event == nullptr) return kern::STATUS_INVALID_HANDLE;
    detail::Reset(event.get());
    return kern::STATUS_SUCCESS;
}

uint32_t WaitForSingleObject(Handle handle, uint32_t milliseconds, bool alertable) {
    return WaitForMultipleObjects(1, &handle, false, milliseconds, alertable);
}

uint32_t WaitForMultipleObjects(uint32_t count, const Handle* handles, bool wait_all, uint32_t milliseconds,
                                bool alertable) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return WAIT_FAILED;
    // The references keep every object alive while the wait lasts, whoever closes its handle.
    std::vector<std::shared_ptr<detail::Object>> held;
    std::vector<detail::Object*> objects;
    held.reserve(count);
    objects.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        std::shared_ptr<detail::Object> o = FindWaitable(handles[i]);
        if (o == nullptr) return WAIT_FAILED;
        if (wait_all && std::find(objects.begin(), objects.end(), o.get()) != objects.end()) return WAIT_FAILED;
        objects.push_back(o.get());
        held.push_back(std::move(o));
    }
    return detail::Wait(objects, wait_all, TimeoutOf(milliseconds), alertable);
}

uint32_t SleepEx(uint32_t milliseconds, bool alertable) {
    if (milliseconds == 0) {
        uint32_t r = detail::Wait({}, false, sim::Nanos{0}, alertable);
        if (r == WAIT_IO_COMPLETION) return r;
        sim::Machine::Current().scheduler().YieldToEqual();
        return 0;
    }
    uint32_t r = detail::Wait({}, false, TimeoutOf(milliseconds), alertable);
    return r == WAIT_IO_COMPLETION ? r : 0;
}

NtStatus QueueUserApc(ApcRoutine routine, Handle thread, uintptr_t parameter) {
    if (routine == nullptr) return kern::STATUS_INVALID_PARAMETER;
    std::shared_ptr<detail::Object> o = thread == kCurrentThread ? detail::CurrentThread() : detail::FindObject(thread);
    if (o == nullptr || o->kind != detail::Object::Kind::Thread) return kern::STATUS_INVALID_HANDLE;
    detail::QueueApc(static_cast<detail::Thread&>(*o), [routine, parameter] { routine(parameter); });
    return kern::STATUS_SUCCESS;
}

}  // namespace user
