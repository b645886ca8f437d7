// Threads of user-mode programs on the simulated machine's contexts, and the record every
// context that calls a user-mode service gets.
#include "platform/user/thread.h"

#include <map>
#include <string>

#include "platform/user/inspect.h"
#include "platform/user/internal.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace user {

namespace {

// A per-machine table. Besides threads made by CreateThread, it holds records made lazily for any
// context that calls CurrentThread.
struct Threads {
    // Every context that called a user-mode service, and every thread created and not ended.
    std::map<const sim::Context*, std::shared_ptr<detail::Thread>> by_context;
    // Created threads and lazily recorded contexts draw from this one counter, giving 4, 8, 12 and
    // so on.
    uint32_t next_id = 4;  // multiples of four, as the system's are
    // Counts only CreateThread threads. It goes up in CreateThread and down in End, which Run
    // alone calls.
    size_t live_created = 0;
};

// LiveThreads looks the table up with FindExtension instead, and allows it to be absent.
Threads& Table() {
    return sim::Machine::Current().Extension<Threads>();
}

sim::Scheduler& Sched() {
    return sim::Machine::Current().scheduler();
}

bool ValidPriority(int priority) {
    switch (priority) {
        case THREAD_PRIORITY_IDLE:
        case THREAD_PRIORITY_LOWEST:
        case THREAD_PRIORITY_BELOW_NORMAL:
        case THREAD_PRIORITY_NORMAL:
        case THREAD_PRIORITY_ABOVE_NORMAL:
        case THREAD_PRIORITY_HIGHEST:
        case THREAD_PRIORITY_TIME_CRITICAL:
            return true;
        default:
            return false;
    }
}

// kCurrentThread resolves to the caller's record, made on first use. Any other handle must name a
// Thread object; otherwise the result is nullptr, which each caller turns into its own error
// value.
std::shared_ptr<detail::Thread> FindThread(Handle handle) {
    if (handle == kCurrentThread) return detail::CurrentThread();
    std::shared_ptr<detail::Object> o = detail::FindObject(handle);
    if (o == nullptr || o->kind != detail::Object::Kind::Thread) return nullptr;
    return std::static_pointer_cast<detail::Thread>(o);
}

// The end of a thread: what it leaves queued is dropped, what it has under way is cancelled,
// and its waiters are released.
void End(detail::Thread& t, uint32_t exit_code) {
    // The exit code is set before ended and Signal, so a released waiter reads it through
    // GetExitCodeThread.
    t.exit_code = exit_code;
    t.ended = true;
    t.apcs.clear();
    detail::CancelThreadIo(t);
    Threads& table = Table();
    --table.live_created;
    detail::Signal(&t);
    // Erased last; the record stays alive through its handle and the captured shared_ptr.
    table.by_context.erase(t.context);
}

// The body of a spawned context. It enters the thread's process so its calls are attributed there,
// and waits while suspended. The loop re-checks the count, so the routine starts only at zero.
void Run(const std::shared_ptr<detail::Thread>& t, ThreadRoutine routine, void* parameter) {
    sim::ProcessTable& processes = sim::ProcessTable::For(sim::Machine::Current());
    processes.Enter(t->process);
    while (t->suspend_count > 0) Sched().Block("suspended user thread");
    uint32_t code = routine(parameter);
    End(*t, code);
    processes.Enter(nullptr);
}

}  // namespace

namespace detail {

// Returns nullptr outside any scheduler context. A context not made by CreateThread gets a record
// on first call, with an id but not counted as live.
std::shared_ptr<Thread> CurrentThread() {
    sim::Context* self = Sched().Current();
    if (self == nullptr) return nullptr;
    Threads& table = Table();
    auto it = table.by_context.find(self);
    if (it != table.by_context.end()) return it->second;
    auto t = std::make_shared<Thread>();
    t->context = self;
    t->process = sim::ProcessTable::For(sim::Machine::Current()).ProcessOf(self);
    t->id = table.next_id;
    t->exit_code = STILL_ACTIVE;
    table.next_id += 4;
    table.by_context.emplace(self, t);
    return t;
}

}  // namespace detail

NtStatus CreateThread(ThreadRoutine routine, void* parameter, bool suspended, Handle* handle, uint32_t* id) {
    if (handle == nullptr || routine == nullptr) return STATUS_ACCESS_VIOLATION;
    *handle = kNullHandle;
    sim::Process* process = detail::CallingProcess("CreateThread");
    if (process == nullptr || process->ended()) return kern::STATUS_ACCESS_DENIED;
    Threads& table = Table();
    auto t = std::make_shared<detail::Thread>();
    t->process = process;
    t->id = table.next_id;
    table.next_id += 4;
    t->exit_code = STILL_ACTIVE;
    t->suspend_count = suspended ? 1 : 0;
    Handle h = detail::InsertObject(process, t);
    if (h == kNullHandle) return kern::STATUS_ACCESS_DENIED;
    // The lambda holds a shared_ptr, keeping the record alive while the context runs.
    t->context = Sched().Spawn(process->name() + " thread " + std::to_string(t->id),
                               [t, routine, parameter] { Run(t, routine, parameter); });
    table.by_context.emplace(t->context, t);
    ++table.live_created;
    *handle = h;
    if (id != nullptr) *id = t->id;
    return kern::STATUS_SUCCESS;
}

// A thread created suspended has count 1: ResumeThread returns 1, the count drops to 0, and the
// context is woken. At 0 nothing changes and the call returns 0.
uint32_t ResumeThread(Handle thread) {
    std::shared_ptr<detail::Thread> t = FindThread(thread);
    if (t == nullptr) return 0xFFFFFFFFu;
    uint32_t before = t->suspend_count;
    if (before > 0 && --t->suspend_count == 0 && !t->ended) Sched().Wake(t->context);
    return before;
}

NtStatus SetThreadPriority(Handle thread, int priority) {
    std::shared_ptr<detail::Thread> t = FindThread(thread);
    if (t == nullptr) return kern::STATUS_INVALID_HANDLE;
    if (!ValidPriority(priority)) return kern::STATUS_INVALID_PARAMETER;
    t->priority = priority;
    return kern::STATUS_SUCCESS;
}

int GetThreadPriority(Handle thread) {
    std::shared_ptr<detail::Thread> t = FindThread(thread);
    return t != nullptr ? t->priority : THREAD_PRIORITY_ERROR_RETURN;
}

NtStatus GetExitCodeThread(Handle thread, uint32_t* exit_code) {
    if (exit_code == nullptr) return STATUS_ACCESS_VIOLATION;
    std::shared_ptr<detail::Thread> t = FindThread(thread);
    if (t == nullptr) return kern::STATUS_INVALID_HANDLE;
    *exit_code = t->ended ? t->exit_code : STILL_ACTIVE;
    return kern::STATUS_SUCCESS;
}

uint32_t GetCurrentThreadId() {
    std::shared_ptr<detail::Thread> t = detail::CurrentThread();
    return t != nullptr ? t->id : 0;
}

// The result is true only when the scheduler's switch count moved across the yield.
bool SwitchToThread() {
    uint64_t before = Sched().switches();
    Sched().YieldToEqual();
    return Sched().switches() != before;
}

namespace inspect {

// Gives 0 when there is no current machine, or when no thread table was made yet.
size_t LiveThreads() {
    sim::Machine* m = sim::Machine::CurrentOrNull();
    Threads* table = m != nullptr ? m->FindExtension<Threads>() : nullptr;
    return table != nullptr ? table->live_created : 0;
}

}  // namespace inspect

}  // namespace user
