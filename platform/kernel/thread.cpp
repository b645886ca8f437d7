#include "platform/kernel/thread.h"

#include "platform/kernel/inspect/core.h"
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
    NtStatus status;
};

void ThreadBody(ThreadObject* t) {
    try {
        t->routine(t->start_context);
    } catch (const ThreadExit& e) {
        t->exit_status = e.status;
    }
    if (t->context->level != PASSIVE_LEVEL) {
        detail::Violation("system thread ended at level " + std::to_string(t->context->level));
    }
    t->header.signal_state = 1;
    Core().waits.WakeAll(t);
}

}  // namespace

NtStatus CreateSystemThread(Handle* handle, StartRoutine routine, void* context) {
    if (handle == nullptr || routine == nullptr) return STATUS_INVALID_PARAMETER;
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
    detail::RegisterObject(t, [] {});
    Handle h = reinterpret_cast<Handle>(core.next_handle);
    core.next_handle += 4;
    core.handles[h] = t;
    t->context = Sched().Spawn("thread " + std::to_string(core.threads.size()), [t] { ThreadBody(t); });
    t->context->user = t;
    *handle = h;
    return STATUS_SUCCESS;
}

void TerminateSystemThread(NtStatus status) {
    throw ThreadExit{status};
}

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
    handles.erase(it);
    DereferenceObject(obj);
    return STATUS_SUCCESS;
}

void* CurrentThread() {
    sim::Context* c = Sched().Current();
    if (c == nullptr) return nullptr;
    return c->user != nullptr ? c->user : static_cast<void*>(c);
}

// ---- Time ----

namespace {
constexpr int64_t kCounterFrequency = 10'000'000;  // 100-ns counter, as on current systems
constexpr uint32_t kTimeIncrement = 10'000;        // one tick = 1 ms
}  // namespace

int64_t QueryPerformanceCounter(int64_t* frequency) {
    if (frequency != nullptr) *frequency = kCounterFrequency;
    return Sched().ReadClock() / 100;
}

uint64_t QueryTickCount() {
    return static_cast<uint64_t>(Sched().ReadClock() / (static_cast<int64_t>(kTimeIncrement) * 100));
}

uint32_t QueryTimeIncrement() {
    return kTimeIncrement;
}

int64_t QuerySystemTime() {
    return detail::BootSystemTime() + Sched().ReadClock() / 100;
}

void StallExecutionProcessor(uint32_t microseconds) {
    if (microseconds == 0) {
        Sched().YieldToEqual();
        return;
    }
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
