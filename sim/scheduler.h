// The clock and scheduler of the simulated PC.
//
// Every simulated context (kernel thread, the DPC dispatcher, the interrupt dispatcher, the
// test's own thread once adopted) is a fiber: it has a stack of its own, but all contexts of a
// scheduler run on the one OS thread that adopted them, and only one runs at any moment. A
// context gives the processor away only inside the scheduler: when it blocks, when it yields at
// a preemption point, or when it ends; the hand-off is a stack switch in user space. Because
// every hand-off and every choice of the next context is made here, in a fixed order, a run in
// stepped mode is reproducible, and simulated state needs no locks of its own.
//
// Stepped mode: virtual time moves only when no context can run; it then jumps to the next
// deadline. Real-time mode: the same rules, but the clock is the steady clock and an idle
// scheduler really sleeps until the next deadline.
//
// Processors: by default the machine has one, and a context runs until it waits or a context
// of higher priority preempts it. With several, each processor holds one context at a time,
// and at every switch point (a platform call another processor could notice: a register
// access, a lock, an interlocked operation, an allocation, a DPC queued, an event set, a wait)
// a seeded generator may hand the baton to another processor's context. The contexts still
// run one at a time on one OS thread, but the driver code in them sees the interleavings two
// processors produce, and one seed always produces the same one. A context that leaves its
// processor at dispatch level or above (spinning on a lock, preempted by an interrupt) keeps
// that processor reserved: until it comes back only higher levels run there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

// Virtual time in nanoseconds since the machine was built.
using Nanos = int64_t;
constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000 * kMicro;
constexpr Nanos kSecond = 1000 * kMilli;

enum class TimeMode { Stepped, RealTime };

// Interrupt-request levels as the scheduler needs them for preemption decisions. The kernel
// stand-in owns the rules; the scheduler only compares numbers.
constexpr int kPassiveLevel = 0;
constexpr int kDispatchLevel = 2;

class Scheduler;

// Thrown out of a blocking call when the machine is torn down while a context still waits;
// it unwinds the context's stack so that the stack can be freed.
struct ContextKilled {};

class Context {
public:
    const std::string& name() const { return name_; }
    // Level at which the context currently runs (the kernel stand-in keeps it up to date).
    int level = kPassiveLevel;
    // Free slot for the layer that runs on this context (the kernel stand-in keeps its
    // per-thread record here).
    void* user = nullptr;
    bool finished() const { return state_ == State::Finished; }
    uint64_t id() const { return id_; }
    const char* wait_reason() const { return why_; }
    // The processor the context occupies (-1 when it is not on one); always 0 or -1 on a
    // machine with one processor.
    int processor() const { return cpu_; }

private:
    friend class Scheduler;
    enum class State { Runnable, Running, Blocked, Finished };
    std::string name_;
    uint64_t id_ = 0;
    State state_ = State::Runnable;
    // Floor priority for dispatcher contexts (the DPC dispatcher), which compete at the higher
    // of it and their current level; -1 for ordinary threads, whose priority is their level.
    int fixed_priority_ = -1;
    bool woken_ = false;
    bool kill_ = false;
    const char* why_ = "";
    uint64_t timeout_event_ = 0;
    uint64_t runnable_seq_ = 0;
    // Consecutive clock reads without time moving (busy-wait detection).
    uint32_t idle_reads_ = 0;
    Nanos spin_pause_ = 0;
    // Several processors: the one occupied, the one the context is pinned to (a per-processor
    // dispatcher), and the one it must come back to (it left at a raised level).
    int cpu_ = -1;
    int pinned_ = -1;
    int home_ = -1;
    int last_cpu_ = 0;
    std::function<void()> body_;
    bool adopted_ = false;
    Scheduler* owner_ = nullptr;
    // The fiber: its mapping (guard page included; none for an adopted context, which lives on
    // its OS thread's own stack) and where it continues when it is switched to again.
    void* stack_map_ = nullptr;
    size_t stack_map_bytes_ = 0;
    void* resume_ = nullptr;
    // The usable stack as the address sanitizer is told about it at each switch, and the
    // sanitizer's fake stack of a suspended context.
    const void* stack_bottom_ = nullptr;
    size_t stack_size_ = 0;
    void* fake_stack_ = nullptr;
    // The C++ runtime's exception state (caught exceptions, uncaught count) is per OS thread;
    // each context keeps its own while suspended, as it would on a thread of its own.
    void* eh_caught_ = nullptr;
    unsigned int eh_uncaught_ = 0;
};

class Scheduler {
public:
    explicit Scheduler(TimeMode mode);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    TimeMode mode() const { return mode_; }
    Nanos Now() const;

    // A clock read from a context. In stepped mode a context that reads the clock many times
    // without anything else happening is busy-waiting; it is charged a microsecond so that its
    // loop ends.
    Nanos ReadClock();

    // ---- Events on the clock: callbacks that run inside the scheduler, in time order and, at
    // equal times, in the order they were scheduled. They must not block. ----
    // An event's callable is kept in a slot of the scheduler's own pool (inline up to a few
    // words of captures), so scheduling one allocates nothing once the pool has grown to the
    // machine's usual number of pending events.
    using EventId = uint64_t;
    template <class F>
    EventId At(Nanos when, F&& fn) {
        uint32_t slot = TakeSlot();
        SlotAt(slot).fn.Set(std::forward<F>(fn));
        return Push(when, slot);
    }
    template <class F>
    EventId After(Nanos delay, F&& fn) {
        return At(Now() + delay, std::forward<F>(fn));
    }
    // False when the event has run, was cancelled, or never existed.
    bool Cancel(EventId id);
    size_t PendingEvents() const { return heap_.size(); }
    // Timer slack of the calling OS thread in nanoseconds (real time sets it to the minimum
    // while a context is adopted).
    static long ThreadTimerSlack();
    // The time the running clock event was due (in real time it runs somewhat later); Now()
    // outside events.
    Nanos EventDueTime() const { return in_events_ ? event_due_ : Now(); }

    // ---- Contexts ----
    // Starts a new context; it becomes runnable at once (it runs when the scheduler picks it).
    // fixed_priority >= 0 makes it a dispatcher context that competes at least at that level;
    // processor >= 0 pins it to that processor.
    Context* Spawn(std::string name, std::function<void()> body, int fixed_priority = -1, int processor = -1);
    // Makes the calling OS thread a context that holds the baton (the test or rig main thread);
    // its own stack is the context's stack, and every context of the scheduler runs on it.
    Context* Adopt(std::string name);
    // Gives up the calling adopted context (it must be the running one). Other contexts stay
    // frozen until a context is adopted again.
    void Release();
    // The running context when called on the scheduler's OS thread, nullptr on any other.
    Context* Current() const;
    bool OnContext() const { return Current() != nullptr; }

    // ---- Blocking, for the primitives of the layers above. Only the running context calls
    // these, never a clock event (Block there aborts; the yields do nothing). Block returns
    // true when woken by Wake, false when the deadline passed or the context is being killed.
    // A woken context may find its condition still false and must check it again. ----
    bool Block(const char* why, std::optional<Nanos> deadline = std::nullopt);
    void Wake(Context* c);
    // Preemption point: lets every runnable context of higher priority run first. With several
    // processors it is also a switch point.
    void Yield();
    // Switch point: with several processors another processor's context may run first (a
    // seeded choice); with one, nothing happens.
    void Interleave() {
        if (multi_) MultiYield(true);
    }
    // A dispatcher's wait for work: unlike Block at a raised level, it leaves its processor free.
    bool BlockIdle(const char* why);
    // Lets every runnable context of equal or higher priority run, then continues.
    void YieldToEqual();
    void SleepUntil(Nanos t);
    void SleepFor(Nanos d) { SleepUntil(Now() + d); }
    // One turn of a busy-wait loop: lets everything else run and moves time on. Consecutive
    // pauses of one context grow from 100 ns to 50 us, so a long poll costs few steps while a
    // short one stays precise; any other wait of the context starts the growth again.
    void SpinPause();
    // ---- Processors. Set once, by the machine, before any context but the adopter exists. ----
    // `switch_permille` is the chance, at each switch point, that another processor's context
    // runs next.
    void SetProcessors(int count, uint64_t seed, unsigned switch_permille = 250);
    int processors() const { return cpus_.empty() ? 1 : static_cast<int>(cpus_.size()); }
    uint64_t seed() const { return seed_; }
    // Restarts the generator from `seed`: from here on the choices depend on the seed and the
    // machine's state, not on how many the run has drawn before (a fuzz target gives every input
    // its own interleaving this way). Violations name this seed from then on.
    void Reseed(uint64_t seed);
    // The processor of the running context; inside a clock event, that of the context that
    // was running when the event came due.
    int CurrentProcessor() const;

    // True while a clock event's callback runs (no context may be switched then).
    bool InEvent() const { return in_events_; }
    // Contexts that have not finished, by name (the adopted ones included).
    std::vector<std::string> LiveContexts() const;

    // Deadlock handler: called when no context can run and nothing is scheduled. The default
    // prints the waiting contexts and aborts.
    void SetDeadlockHandler(std::function<void(const std::string&)> h) { on_deadlock_ = std::move(h); }

    // Kills every context that has not finished (used at machine teardown); returns their names.
    // Each is resumed once and unwound by ContextKilled on its own stack before this returns.
    std::vector<std::string> KillAll();

    // Optional trace of context switches and events, for reproducibility checks.
    void EnableTrace(bool on) { trace_on_ = on; }
    const std::vector<std::string>& trace() const { return trace_; }
    void Trace(std::string line);

    uint64_t switches() const { return switches_; }
    uint64_t events_run() const { return events_run_; }
    std::string Describe() const;

private:
    int PriorityOf(const Context* c) const;
    void MakeRunnable(Context* c);
    // ---- Several processors ----
    struct Processor {
        Context* current = nullptr;   // the context on it, running or suspended at a switch point
        Context* reserved = nullptr;  // a context that left it at a raised level and comes back
    };
    bool Eligible(const Context* c, int cpu) const;
    void Occupy(Context* c, int cpu);
    // Takes `c` off its processor; `keep` reserves the processor when c's level is raised.
    void LeaveProcessor(Context* c, bool keep);
    // Puts runnable contexts on free processors and preempts lower priorities.
    void Place();
    // The context that runs next; `may_switch` lets the generator pick another processor's.
    Context* MultiPick(bool may_switch);
    void MultiYield(bool may_switch);
    uint64_t Random();
    // Hands the processor to the next context and returns when the caller runs again.
    void SwitchAway();
    Context* PickNext();
    // Nothing can run: time moves to the next event (stepped), or the thread sleeps until it;
    // with no event at all, the deadlock is reported.
    void MoveToNextEvent();
    void RunDueEvents();
    // Whether a context at dispatch level or above runs or is ready to run.
    bool RaisedWorkWaiting() const;
    // The stack switch itself, and what a context does first whenever it runs again.
    void SwitchTo(Context* from, Context* to);
    void Resumed(Context* self);
    void MakeFiber(Context* c);
    void FreeStack(Context* c);
    // The bottom of every fiber; it finds its context in the running-context pointer.
    [[noreturn]] static void FiberMain() noexcept;
    [[noreturn]] void Finish(Context* self);

    TimeMode mode_;
    std::chrono::steady_clock::time_point real_start_;
    Nanos stepped_now_ = 0;
    Context* running_ = nullptr;
    Context* killer_ = nullptr;
    // The context a switch came from, and an ended context whose stack the next one frees.
    Context* switch_from_ = nullptr;
    Context* dead_ = nullptr;
    std::vector<std::unique_ptr<Context>> contexts_;
    uint64_t next_id_ = 1;
    uint64_t runnable_counter_ = 0;
    std::vector<Context*> runnable_;
    // ---- Clock events: a binary min-heap of (time, sequence) over slots of a pool that only
    // grows. Equal times run in the order they were scheduled (the sequence breaks ties). A slot
    // keeps its place in the heap for cancelling and a generation that ends every id given out
    // for it once its event has run or was cancelled. ----
    class EventFn {
    public:
        EventFn() = default;
        EventFn(const EventFn&) = delete;
        EventFn& operator=(const EventFn&) = delete;
        ~EventFn() { Reset(); }
        template <class F>
        void Set(F&& f) {
            using D = std::decay_t<F>;
            if constexpr (sizeof(D) <= sizeof(inline_) && alignof(D) <= alignof(std::max_align_t)) {
                obj_ = new (inline_) D(std::forward<F>(f));
                destroy_ = [](void* p) { static_cast<D*>(p)->~D(); };
            } else {
                obj_ = new D(std::forward<F>(f));
                destroy_ = [](void* p) { delete static_cast<D*>(p); };
            }
            call_ = [](void* p) { (*static_cast<D*>(p))(); };
        }
        void operator()() { call_(obj_); }
        void Reset() {
            if (destroy_ == nullptr) return;
            auto destroy = destroy_;
            destroy_ = nullptr;
            call_ = nullptr;
            destroy(obj_);
        }

    private:
        alignas(std::max_align_t) unsigned char inline_[64];
        void* obj_ = nullptr;
        void (*call_)(void*) = nullptr;
        void (*destroy_)(void*) = nullptr;
    };
    static constexpr uint32_t kNotQueued = ~0u;
    static constexpr uint32_t kSlotsPerChunk = 256;
    struct EventSlot {
        EventFn fn;
        uint32_t generation = 1;
        uint32_t heap_pos = kNotQueued;
        uint32_t next_free = kNotQueued;
    };
    struct HeapEntry {
        Nanos when;
        uint64_t seq;
        uint32_t slot;
    };
    static bool Earlier(const HeapEntry& a, const HeapEntry& b) {
        return a.when != b.when ? a.when < b.when : a.seq < b.seq;
    }
    EventSlot& SlotAt(uint32_t slot) { return event_chunks_[slot / kSlotsPerChunk][slot % kSlotsPerChunk]; }
    uint32_t TakeSlot();
    void GiveBackSlot(uint32_t slot);
    EventId Push(Nanos when, uint32_t slot);
    void RemoveAt(size_t pos);
    void SiftUp(size_t pos);
    void SiftDown(size_t pos);
    void HeapSet(size_t pos, const HeapEntry& e) {
        heap_[pos] = e;
        SlotAt(e.slot).heap_pos = static_cast<uint32_t>(pos);
    }
    // Chunks keep their slots in place while the pool grows: a running event's callable stays
    // where it is while the event schedules others.
    std::vector<std::unique_ptr<EventSlot[]>> event_chunks_;
    uint32_t event_slots_ = 0;
    uint32_t free_slot_ = kNotQueued;
    std::vector<HeapEntry> heap_;
    uint64_t event_seq_ = 1;
    Nanos event_due_ = 0;
    bool trace_on_ = false;
    std::vector<std::string> trace_;
    uint64_t switches_ = 0;
    uint64_t events_run_ = 0;
    bool in_events_ = false;
    std::function<void(const std::string&)> on_deadlock_;
    bool multi_ = false;
    std::vector<Processor> cpus_;
    // Contexts that entered a busy-wait pause since time last moved.
    std::vector<Context*> spinners_;
    uint64_t seed_ = 0;
    uint64_t rng_ = 0;
    unsigned switch_permille_ = 0;
    int last_cpu_ = 0;
    // The adopting thread's timer slack before real time set it to the minimum (-1: untouched).
    long saved_slack_ = -1;
};

}  // namespace sim
