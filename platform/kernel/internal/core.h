// Per-machine state of the kernel stand-in's core (levels, waits, DPCs, threads, interrupts)
// and the helpers the other kernel services share. Private to platform/kernel.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/kernel/inspect/core.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace kern {

struct InterruptObject {
    InterruptConnection connection;
    SpinLock own_lock;
    bool connected = false;
    uint64_t serviced = 0;  // times its routine claimed the interrupt
};

namespace detail {

inline sim::Machine& Machine() {
    return sim::Machine::Current();
}
inline sim::Scheduler& Sched() {
    return sim::Machine::Current().scheduler();
}

// Per-machine objects of the kernel services. Every kernel call finds its service's state, so
// the look-up is one load: the state built for the current machine stays at hand until it is
// destroyed with that machine (only one machine exists at a time). A state type derives from
// MachineState<itself>, which forgets it on destruction.
template <class T>
struct StateSlot {
    static inline T* state = nullptr;
};
template <class T>
struct MachineState {
    MachineState() = default;
    MachineState(const MachineState&) = delete;
    MachineState& operator=(const MachineState&) = delete;
    ~MachineState() { StateSlot<T>::state = nullptr; }
};
template <class T>
[[gnu::noinline, gnu::cold]] T& BuildState() {
    T& state = Machine().Extension<T>();
    StateSlot<T>::state = &state;
    return state;
}
// The machine's object of type `T`, built on first use.
template <class T>
inline T& StateOf() {
    static_assert(std::is_base_of_v<MachineState<T>, T>, "a kernel state forgets itself when its machine goes");
    if (T* state = StateSlot<T>::state) return *state;
    return BuildState<T>();
}

// The level of a context; passive outside the machine's contexts (nullptr).
inline Irql LevelOf(const sim::Context* c) {
    return c == nullptr ? PASSIVE_LEVEL : static_cast<Irql>(c->level);
}
// The level of the running context.
inline Irql Level() {
    return LevelOf(Sched().Current());
}

void Violation(const std::string& message);
// Name of the running context, for messages.
std::string ContextName();

// Contexts blocked on an object (events, mutexes, timers, threads, spin locks), by the object's
// address, in the order they started to wait. Few objects have waiters at any time, and most
// signals and releases find none: a short list answers both at once, where hashing every
// address would cost each uncontended release its lookup.
struct WaitLists {
    struct List {
        const void* object = nullptr;
        std::vector<sim::Context*> contexts;
    };
    std::vector<List> lists;  // only objects somebody waits on, in no particular order
    // Waits an event or a mutex satisfied when it was signalled, as the system does: the waiter
    // has what it waited for even if the object changes again before it runs.
    std::unordered_map<const sim::Context*, const void*> granted;
    void Add(const void* obj, sim::Context* c);
    void Remove(const void* obj, sim::Context* c);
    void WakeOne(const void* obj) {
        const size_t i = Find(obj);
        if (i != lists.size()) WakeFirst(i, false);
    }
    void WakeAll(const void* obj) {
        const size_t i = Find(obj);
        if (i != lists.size()) WakeEvery(i, false);
    }
    // Satisfies the wait of the first waiter (nullptr when none waits) or of every waiter.
    sim::Context* GrantOne(const void* obj) {
        const size_t i = Find(obj);
        return i == lists.size() ? nullptr : WakeFirst(i, true);
    }
    void GrantAll(const void* obj) {
        const size_t i = Find(obj);
        if (i != lists.size()) WakeEvery(i, true);
    }
    // Whether `c`'s wait on `obj` was satisfied; the grant is used up.
    bool TakeGrant(const void* obj, const sim::Context* c);

  private:
    // The position of `obj`'s list, or lists.size() when nobody waits on it.
    size_t Find(const void* obj) const {
        for (size_t i = 0; i < lists.size(); ++i) {
            if (lists[i].object == obj) return i;
        }
        return lists.size();
    }
    // Takes the list at `i` out, with its waiters.
    std::vector<sim::Context*> Take(size_t i);
    // Wakes the first waiter of the list at `i`, or all of them; `grant` satisfies their waits.
    sim::Context* WakeFirst(size_t i, bool grant);
    void WakeEvery(size_t i, bool grant);
};

struct ThreadObject {
    DispatcherHeader header;  // first: a thread is waitable
    sim::Context* context = nullptr;
    StartRoutine routine = nullptr;
    void* start_context = nullptr;
    NtStatus exit_status = STATUS_SUCCESS;
    // The process a user thread belongs to (nullptr for system threads).
    sim::Process* process = nullptr;
    int32_t priority = 8;
    // False once the last reference went: the object stays in memory (a stale pointer must not
    // become a use-after-free of the host) but is no object any more.
    bool exists = true;
};

// The thread object of `c`, made on first use for a context that runs for a process.
ThreadObject* ThreadOf(sim::Context* c);
// A thread object that still exists, or nullptr with a violation naming `what`.
ThreadObject* LiveThread(void* thread, const char* what);
// Cancels every request `thread` issued that a driver still holds (its thread ends).
void CancelRequestsOfThread(void* thread);

struct CoreState : MachineState<CoreState> {
    CoreState();
    ~CoreState();
    void Shutdown();

    WaitLists waits;

    // DPC dispatchers: one per processor, each with its own queue and its own context at
    // dispatch level, pinned to its processor. A DPC goes to the queue of the processor that
    // queues it, so it can be queued again while it runs on another.
    struct DpcProcessor {
        std::deque<Dpc*> queue;
        sim::Context* context = nullptr;
        Dpc* running = nullptr;
    };
    std::vector<DpcProcessor> dpc;
    bool stopping = false;
    bool AnyDpcPending() const;
    uint64_t dpcs_run = 0;

    // Interrupt dispatcher.
    sim::Context* isr_context = nullptr;
    std::map<uint32_t, std::vector<InterruptObject*>> connections;  // by vector, connect order
    // What the dispatcher keeps per line, indexed by vector: it looks at it on every pass.
    struct LineService {
        uint64_t delivered = 0;  // service passes
        uint64_t unclaimed = 0;  // passes nobody claimed
        bool masked = false;     // storm protection
    };
    std::vector<LineService> line_service;
    LineService& ServiceOf(uint32_t vector) {
        if (line_service.size() <= vector) line_service.resize(vector + 1);
        return line_service[vector];
    }
    std::vector<InterruptObject*> isr_snapshot;  // the routines of the line being served
    bool isr_in_routine = false;  // between taking a routine's lock and giving it back
    NtStatus fail_next_connect = STATUS_SUCCESS;
    // Disconnected interrupt objects stay until the machine goes: the dispatcher may still hold
    // one in the list it is walking.
    std::vector<InterruptObject*> retired;

    // Threads and handles.
    std::map<Handle, ThreadObject*> handles;
    uintptr_t next_handle = 0x100;
    std::vector<ThreadObject*> threads;
    // Thread handles processes hold, from a range of their own so that they never meet the
    // handles the user-mode stand-in numbers for files.
    std::map<sim::Process*, std::map<Handle, ThreadObject*>> process_handles;
    uintptr_t next_process_handle = 0x10000000;
    uint64_t process_cleanup_cookie = 0;

    // Lateness behind each line, by vector: when its assertion was due, whether the first pass
    // of the dispatcher after it is still to come, and what was measured.
    struct LineTiming {
        int64_t due = -1;
        bool first_pass = false;
        inspect::LineLateness lateness;
        bool sampled = false;
    };
    std::vector<LineTiming> line_timing;
    LineTiming* TimingOf(uint32_t vector) {
        if (vector >= 4096) return nullptr;
        if (line_timing.size() <= vector) line_timing.resize(vector + 1);
        return &line_timing[vector];
    }
    // The vector whose routines the dispatcher runs now (-1 outside them).
    int64_t serving_vector = -1;

    uint32_t timer_resolution = 156250;
    bool timer_resolution_set = false;

    void DispatchDpcs(size_t processor);
    void DispatchInterrupts();
    // Wakes the interrupt dispatcher for a line whose routines run at `level`.
    void WakeInterruptDispatcher(int level);
    bool AnyInterruptPending() const;
};

inline CoreState& Core() {
    return StateOf<CoreState>();
}

// Consumes one unit of a "fail the next N" knob; a negative count never runs out.
bool TakeFailure(int64_t& count);
// Reports a call made at `level`, above the `highest` it is allowed at.
[[gnu::cold]] void ReportLevel(Irql level, Irql highest, const char* what);
// False, with a violation naming `what`, when the caller runs above `highest`.
inline bool LevelAtMost(Irql highest, const char* what) {
    const Irql level = Level();
    if (level <= highest) return true;
    ReportLevel(level, highest, what);
    return false;
}

// Takes and gives back a spin lock without touching the level (the callers manage it).
void LockAcquire(SpinLock* lock);
void LockRelease(SpinLock* lock);
[[gnu::cold]] void ReportAboveDispatch(Irql level, const char* what);
// Reports `what` as a violation when the caller `self` runs above dispatch level (outside
// clock events), for the calls the system allows only up to dispatch level; true when it did.
inline bool AboveDispatch(const sim::Scheduler& s, const sim::Context* self, const char* what) {
    // Clock events are the machine's own work, not code running at a level.
    if (s.InEvent() || LevelOf(self) <= DISPATCH_LEVEL) return false;
    ReportAboveDispatch(LevelOf(self), what);
    return true;
}
inline bool AboveDispatch(const char* what) {
    const sim::Scheduler& s = Sched();
    return AboveDispatch(s, s.Current(), what);
}

// Reference-counted kernel objects (threads, devices): the table holds the count and what to
// do when the last reference goes.
void RegisterObject(void* object, std::function<void()> on_last_release);
bool IsRegisteredObject(void* object);
// Removes the object's own reference (its creator's); it goes when no other reference is left.
void ReleaseObject(void* object);

// ---- Shared by the memory services ----
// Owner tag of the views the physical-memory section records in a process's address space,
// kept apart from the memory descriptors' ids that share those records.
constexpr uint64_t kSectionViewOwner = uint64_t{1} << 63;
// Id of a live process that holds a view of RAM overlapping [start, start + length), or 0.
uint32_t RamViewHolder(PhysicalAddress start, size_t length);
// A device register access on the bus, counted with the kernel's own register accesses; a
// device that has left the bus reads as all ones.
uint32_t BusRead32(PhysicalAddress bus);
void BusWrite32(PhysicalAddress bus, uint32_t value);
// At driver unload: a process notify routine still registered is reported and dropped (its
// code is gone).
void CheckProcessNotifyAtUnload();

// Converts a timeout in 100-ns units (negative relative, positive absolute system time) to a
// virtual deadline.
sim::Nanos DeadlineFrom(int64_t due_time);
int64_t BootSystemTime();

}  // namespace detail
}  // namespace kern
