/*
 * Thread objects for system threads and for the threads of user processes are kept on top of the
 * simulated scheduler's contexts, next to the handle tables that reach them and the time queries.
 * CreateSystemThread makes an object, enters it into the kernel handle table and spawns a context
 * running ThreadBody, which signals the object and wakes its waiters at the end. A user thread
 * gets its object from StartUserThread or, lazily, from ThreadOf the first time its context is
 * seen; EndUserThread cancels its requests, signals it and drops its own reference. Each process
 * has its own handle table, holding one reference per handle, and a cleanup hook registered on the
 * first OpenThreadHandle empties it when the process ends. All times derive from the scheduler
 * clock in nanoseconds.
 */
#include "platform/kernel/thread.h"

#include <algorithm>

#include "platform/kernel/inspect/core.h"
#include "platform/kernel/inspect/threads.h"
#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/registry.h"

namespace kern {

using detail::Core;
using detail::Sched;
using detail::ThreadObject;

namespace {

// Unwinds a system thread that ends itself.
struct ThreadExit {
    // Becomes the thread's exit status once ThreadBody catches it.
    NtStatus status;
};

// Runs on the spawned context; catching ThreadExit lets a routine that ends itself take the same
// end path as one that returns, and a return leaves exit_status as it was.
void ThreadBody(ThreadObject* t) {
    try {
        t->routine(t->start_context);
    } catch (const ThreadExit& e) {
        t->exit_status = e.status;
    }
    // The level is reported but the thread still ends and signals, so its waiters are not
    // stranded.
    if (t->context->level != PASSIVE_LEVEL) {
        detail::Violation("system thread ended at level " + std::to_string(t->context->level));
    }
    // Set before WakeAll, so woken waiters find the object signaled.
    t->header.signal_state = 1;
    Core().waits.WakeAll(t);
}

}  // namespace

NtStatus CreateSystemThread(Handle* handle, StartRoutine routine, void* context) {
    if (handle == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
    // Checked after the parameters, so a null argument is refused without a violation at any
    // level.
    if (CurrentIrql() != PASSIVE_LEVEL) {
        detail::Violation("system thread created at level " + std::to_string(CurrentIrql()));
        return STATUS_UNSUCCESSFUL;
    }
    auto& core = Core();
    auto* t = new ThreadObject();
    t->header.kind = DispatcherHeader::Kind::Thread;
    t->routine = routine;
    t->start_context = context;
    core.threads.push_back(t);
    // The handle holds one reference; the running thread holds none of its own here, since the
    // object lives as long as the machine's thread table.
    detail::RegisterObject(t, [t] { t->exists = false; });
    // The handle is the counter's value taken as a pointer; stepping by 4 keeps every kernel
    // handle distinct.
    Handle h = reinterpret_cast<Handle>(core.next_handle);
    core.next_handle += 4;
    core.handles[h] = t;
    // Named by the table size after the push, which counts user threads too: with two objects
    // already in the table this becomes "thread 3".
    t->context = Sched().Spawn("thread " + std::to_string(core.threads.size()), [t] { ThreadBody(t); });
    // Marks the context as this thread's, so ThreadOf returns this object instead of making a
    // second one.
    t->context->user = t;
    *handle = h;
    return STATUS_SUCCESS;
}

void TerminateSystemThread(NtStatus status) {
    // Unwinds the routine's frames, running their destructors, up to the catch in ThreadBody.
    throw ThreadExit{status};
}

// Only the kernel table is searched; on success the caller holds a reference it must drop with
// DereferenceObject.
NtStatus ReferenceObjectByHandle(Handle handle, void** object) {
    auto& handles = Core().handles;
    auto it = handles.find(handle);
    if (it == handles.end() || object == nullptr) return STATUS_INVALID_HANDLE;
    ReferenceObject(it->second);
    *object = it->second;
    return STATUS_SUCCESS;
}

NtStatus CloseHandle(Handle handle) {
    auto& handles = Core().handles;
    auto it = handles.find(handle);
    // One handle space, as on the target: a key handle closes like any other.
    if (it == handles.end()) return RegCloseKey(handle);
    void* obj = it->second;
    // Erased before the reference goes, so the table never holds a handle to an object being
    // released.
    handles.erase(it);
    DereferenceObject(obj);
    return STATUS_SUCCESS;
}

// Null outside any context; a context that is neither a kernel thread nor part of a process is
// returned itself, which still differs per context.
void* CurrentThread() {
    sim::Context* c = Sched().Current();
    if (c == nullptr) return nullptr;
    if (ThreadObject* t = detail::ThreadOf(c)) return t;
    return c;
}

namespace detail {

namespace {

// Entry into core.threads is what LiveThread checks, and the object stays there after its last
// reference, flagged as gone by the callback.
ThreadObject* NewThreadObject(sim::Process* process) {
    auto* t = new ThreadObject();
    t->header.kind = DispatcherHeader::Kind::Thread;
    t->process = process;
    Core().threads.push_back(t);
    // The thread's own reference; when the last one goes the object is no more.
    RegisterObject(t, [t] { t->exists = false; });
    return t;
}

// Cold and not inlined, so building the message stays off the path of every LiveThread call.
[[gnu::cold, gnu::noinline]] void ReportNoThread(const char* what) {
    Violation(std::string(what) + " on something that is no thread object (or one whose last reference went)");
}

}  // namespace

ThreadObject* ThreadOf(sim::Context* c) {
    if (c == nullptr) return nullptr;
    // user caches the object, so each context gets at most one.
    if (c->user != nullptr) return static_cast<ThreadObject*>(c->user);
    // A program's thread the kernel has not met yet: its object is made now. Whoever started
    // it without StartUserThread ends it unseen, so only its context tells that it ended.
    sim::Process* p = sim::ProcessTable::For(Machine()).ProcessOf(c);
    // A context belonging to no process gets no object, and nothing is created.
    if (p == nullptr) return nullptr;
    ThreadObject* t = NewThreadObject(p);
    t->context = c;
    c->user = t;
    return t;
}

ThreadObject* LiveThread(void* thread, const char* what) {
    auto& threads = Core().threads;
    auto* t = static_cast<ThreadObject*>(thread);
    // The table search comes before reading exists, so a pointer not in the table is never
    // dereferenced.
    if (thread == nullptr || std::find(threads.begin(), threads.end(), t) == threads.end() || !t->exists) {
        ReportNoThread(what);
        return nullptr;
    }
    return t;
}

}  // namespace detail

namespace {

bool Ended(const ThreadObject* t) {
    // The finished context covers threads made lazily by ThreadOf, whose end never signals their
    // object.
    return t->header.signal_state != 0 || t->context == nullptr || t->context->finished();
}

// The end of a user thread, as the target system ends one: the requests it issued are cancelled
// first, then its object is signaled and its own reference goes.
void EndUserThread(ThreadObject* t) {
    // The level is reported, but the thread is still ended in full.
    if (t->context->level != PASSIVE_LEVEL) {
        detail::Violation("user thread ended at level " + std::to_string(t->context->level));
    }
    detail::CancelRequestsOfThread(t);
    t->header.signal_state = 1;
    Core().waits.WakeAll(t);
    // Drops the reference NewThreadObject registered; handles still open keep the object alive and
    // checkable.
    DereferenceObject(t);
}

// The process's handles go when it ends, with their references.
void CloseProcessThreadHandles(sim::Process& p) {
    auto& core = Core();
    auto it = core.process_handles.find(&p);
    if (it == core.process_handles.end()) return;
    // Moved out and erased first, so the process has no table while the references are being
    // released.
    std::map<Handle, ThreadObject*> handles = std::move(it->second);
    core.process_handles.erase(it);
    for (auto& [h, t] : handles) DereferenceObject(t);
}

}  // namespace

NtStatus ReferenceThreadByHandle(Handle handle, AccessMode mode, void** thread) {
    if (thread == nullptr) return STATUS_INVALID_HANDLE;
    *thread = nullptr;
    auto& core = Core();
    if (mode == AccessMode::Kernel) {
        auto it = core.handles.find(handle);
        if (it == core.handles.end()) return STATUS_INVALID_HANDLE;
        ReferenceObject(it->second);
        *thread = it->second;
        return STATUS_SUCCESS;
    }
    // A User handle is sought only in the calling process's own table, so one held by another
    // process or by the kernel is not found.
    sim::Process* caller = sim::ProcessTable::For(detail::Machine()).ProcessOf(Sched().Current());
    auto table = core.process_handles.find(caller);
    if (caller == nullptr || table == core.process_handles.end()) return STATUS_INVALID_HANDLE;
    auto it = table->second.find(handle);
    if (it == table->second.end()) return STATUS_INVALID_HANDLE;
    ReferenceObject(it->second);
    *thread = it->second;
    return STATUS_SUCCESS;
}

bool IsThreadAlive(void* thread) {
    ThreadObject* t = detail::LiveThread(thread, "IsThreadAlive");
    // A pointer LiveThread rejects is reported and counts as not alive.
    return t != nullptr && !Ended(t);
}

int32_t ThreadPriority(void* thread) {
    ThreadObject* t = detail::LiveThread(thread, "ThreadPriority");
    // 0, outside the valid 1..31, for a rejected pointer.
    return t != nullptr ? t->priority : 0;
}

NtStatus SetThreadPriority(void* thread, int32_t priority, int32_t* previous) {
    // Level, thread and range are checked in turn; any failure leaves both the priority and
    // `*previous` untouched, so 32 or 0 changes nothing.
    if (!detail::LevelAtMost(DISPATCH_LEVEL, "SetThreadPriority")) return STATUS_INVALID_PARAMETER;
    ThreadObject* t = detail::LiveThread(thread, "SetThreadPriority");
    if (t == nullptr) return STATUS_INVALID_PARAMETER;
    if (priority < 1 || priority > 31) return STATUS_INVALID_PARAMETER;
    if (previous != nullptr) *previous = t->priority;
    t->priority = priority;
    return STATUS_SUCCESS;
}

namespace inspect {

sim::Context* StartUserThread(sim::Process& process, std::string name, std::function<void()> body) {
    // An ended process gets no new thread and the caller gets null.
    if (process.ended()) return nullptr;
    ThreadObject* t = detail::NewThreadObject(&process);
    sim::Process* p = &process;
    // The body runs under the process's scope, so ProcessOf maps this context to it.
    t->context = Sched().Spawn(std::move(name), [t, p, body = std::move(body)] {
        sim::ProcessScope as(*p);
        body();
        // Not reached when the machine unwinds the thread at teardown.
        EndUserThread(t);
    });
    t->context->user = t;
    return t->context;
}

void* ThreadObjectOf(sim::Context* thread) {
    // Makes the object on first sight of a process context; null for a context outside any
    // process.
    return detail::ThreadOf(thread);
}

Handle OpenThreadHandle(sim::Process& process, void* thread) {
    ThreadObject* t = detail::LiveThread(thread, "OpenThreadHandle");
    if (t == nullptr || process.ended()) return nullptr;
    auto& core = Core();
    // A zero cookie means no cleanup hook has been registered yet, so the hook is added once for
    // all processes.
    if (core.process_cleanup_cookie == 0) {
        core.process_cleanup_cookie =
            sim::ProcessTable::For(detail::Machine()).OnCleanup([](sim::Process& p) { CloseProcessThreadHandles(p); });
    }
    // Each process handle holds its own reference, dropped by CloseThreadHandle or by the
    // process's cleanup.
    ReferenceObject(t);
    // One counter serves all processes, so no two process handles share a value.
    Handle h = reinterpret_cast<Handle>(core.next_process_handle);
    core.next_process_handle += 4;
    core.process_handles[&process][h] = t;
    return h;
}

NtStatus CloseThreadHandle(sim::Process& process, Handle handle) {
    auto& core = Core();
    auto table = core.process_handles.find(&process);
    if (table == core.process_handles.end()) return STATUS_INVALID_HANDLE;
    auto it = table->second.find(handle);
    if (it == table->second.end()) return STATUS_INVALID_HANDLE;
    ThreadObject* t = it->second;
    // Erased before the reference goes; an emptied table stays in the map until the process's
    // cleanup.
    table->second.erase(it);
    DereferenceObject(t);
    return STATUS_SUCCESS;
}

size_t ThreadHandlesOf(const sim::Process& process) {
    auto& handles = Core().process_handles;
    // The map is keyed by non-const pointers; the cast serves the lookup only.
    auto it = handles.find(const_cast<sim::Process*>(&process));
    return it == handles.end() ? 0 : it->second.size();
}

}  // namespace inspect

// ---- Time ----

namespace {
constexpr int64_t kCounterFrequency = 10'000'000;  // 100-ns counter, as on current systems
constexpr uint32_t kTimeIncrement = 10'000;        // one tick = 1 ms
}  // namespace

int64_t QueryPerformanceCounter(int64_t* frequency) {
    if (frequency != nullptr) *frequency = kCounterFrequency;
    // The clock counts nanoseconds; dividing by 100 gives 100-ns counts, so one second of 10^9 ns
    // reads 10^7.
    return Sched().ReadClock() / 100;
}

uint64_t PerformanceCounterNanoseconds() {
    int64_t frequency = 0;
    const auto counter = static_cast<uint64_t>(QueryPerformanceCounter(&frequency));
    const auto f = static_cast<uint64_t>(frequency);
    constexpr uint64_t kNanosPerSecond = 1'000'000'000;
    // counter * 10^9 would overflow after some fifteen minutes of a 10 MHz counter.
    return counter / f * kNanosPerSecond + counter % f * kNanosPerSecond / f;
}

uint64_t QueryTickCount() {
    // One tick is 10,000 * 100 = 1,000,000 ns; a clock of 3,500,000 ns reads tick 3.
    return static_cast<uint64_t>(Sched().ReadClock() / (static_cast<int64_t>(kTimeIncrement) * 100));
}

uint32_t QueryTimeIncrement() {
    return kTimeIncrement;
}

int64_t QuerySystemTime() {
    // The boot time plus the clock in 100-ns units.
    return detail::BootSystemTime() + Sched().ReadClock() / 100;
}

void StallExecutionProcessor(uint32_t microseconds) {
    // Zero yields to contexts of equal priority instead of sleeping for no time.
    if (microseconds == 0) {
        Sched().YieldToEqual();
        return;
    }
    // Cast to sim::Nanos before scaling, so the product is taken in that type and not in 32 bits.
    Sched().SleepFor(static_cast<sim::Nanos>(microseconds) * sim::kMicro);
}

uint32_t CurrentProcessorNumber() {
    return static_cast<uint32_t>(Sched().CurrentProcessor());
}

uint32_t ActiveProcessorCount() {
    return static_cast<uint32_t>(Sched().processors());
}

void YieldProcessor() {
    Sched().SpinPause();
}

// Setting 1000 gives 5000; clearing gives 156250 (15.625 ms) whatever was asked, and either way
// the value in force is returned.
uint32_t SetTimerResolution(uint32_t desired, bool set) {
    auto& core = Core();
    if (set) {
        // The system clock can go no finer than 0.5 ms.
        core.timer_resolution = desired < 5000 ? 5000 : desired;
        core.timer_resolution_set = true;
    } else {
        core.timer_resolution = 156250;
        core.timer_resolution_set = false;
    }
    return core.timer_resolution;
}

}  // namespace kern
