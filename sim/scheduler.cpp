#include "sim/scheduler.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <sstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define NV_SIM_FIBER_ASAN 1
#endif

// x86-64 switches stacks with the few instructions below; elsewhere (or when asked for, to
// check the portable path) the C library's user contexts do it, at the price of a system call
// per switch for the signal mask.
#if !defined(__x86_64__) || defined(NV_SIM_PORTABLE_FIBERS)
#include <ucontext.h>
#define NV_SIM_FIBER_UCONTEXT 1
#endif

#if !defined(NV_SIM_FIBER_UCONTEXT)
// nv_sim_fiber_switch(save, resume): pushes the callee-saved registers and the floating-point
// control words (all that the calling convention lets a callee keep) on the current stack,
// stores the stack pointer in *save, and pops the same from the stack at `resume`. A new fiber's
// stack is laid out as if it had called the switch from nv_sim_fiber_start, which calls the
// function in r13 and marks the end of the stack for unwinders and debuggers.
extern "C" void nv_sim_fiber_switch(void** save, void* resume);
extern "C" void nv_sim_fiber_start();
asm(R"(
    .text
    .p2align 4
    .globl nv_sim_fiber_switch
    .hidden nv_sim_fiber_switch
    .type nv_sim_fiber_switch, @function
nv_sim_fiber_switch:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbx, 0
    pushq %r12
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r12, 0
    pushq %r13
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r13, 0
    pushq %r14
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r14, 0
    pushq %r15
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %r15, 0
    subq $16, %rsp
    .cfi_adjust_cfa_offset 16
    stmxcsr 8(%rsp)
    fnstcw (%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    fldcw (%rsp)
    ldmxcsr 8(%rsp)
    addq $16, %rsp
    .cfi_adjust_cfa_offset -16
    popq %r15
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r15
    popq %r14
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r14
    popq %r13
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r13
    popq %r12
    .cfi_adjust_cfa_offset -8
    .cfi_restore %r12
    popq %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    popq %rbp
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbp
    ret
    .cfi_endproc
    .size nv_sim_fiber_switch, .-nv_sim_fiber_switch

    .p2align 4
    .globl nv_sim_fiber_start
    .hidden nv_sim_fiber_start
    .type nv_sim_fiber_start, @function
nv_sim_fiber_start:
    .cfi_startproc
    .cfi_undefined %rip
    xorl %ebp, %ebp
    callq *%r13
    ud2
    .cfi_endproc
    .size nv_sim_fiber_start, .-nv_sim_fiber_start
)");
#endif

namespace sim {

namespace {
thread_local Context* tls_current = nullptr;
// A context reading the clock this many times while time stands still is busy-waiting.
constexpr uint32_t kBusyReadLimit = 100;
const char* const kSpinReason = "spin";
// In real time, an event this late means the host fell behind and the scheduler catches up.
constexpr Nanos kCatchingUp = 20 * kMicro;
// Raised work that keeps the processor this long (a routine polling for an event that is held
// back) no longer holds the events back.
constexpr Nanos kGiveUpCatchingUp = 100 * kMilli;

// Stack of a spawned context. Driver code keeps buffers of a few hundred bytes on the stack and
// clock events run on whichever stack is switching away; the sanitizer's red zones make every
// frame several times larger.
#if defined(NV_SIM_FIBER_ASAN)
constexpr size_t kStackBytes = size_t{2} << 20;
#else
constexpr size_t kStackBytes = size_t{256} << 10;
#endif

// The exception state the C++ runtime keeps per OS thread, as the Itanium C++ ABI lays it out.
struct EhGlobals {
    void* caught_exceptions;
    unsigned int uncaught_exceptions;
};

EhGlobals* ThreadEhGlobals() {
    return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals());
}

[[noreturn]] void FiberFailure(const char* what) {
    std::fprintf(stderr, "sim: %s\n", what);
    std::abort();
}
}  // namespace

Scheduler::Scheduler(TimeMode mode) : mode_(mode), real_start_(std::chrono::steady_clock::now()) {}

Scheduler::~Scheduler() {
    // Contexts still waiting are unwound so that nothing is left half done on their stacks.
    // That needs this OS thread: the adopted context, or no context at all (after Release).
    Context* cur = Current();
    bool ours = cur != nullptr && cur->owner_ == this;
    bool live = std::any_of(contexts_.begin(), contexts_.end(),
                            [](const auto& c) { return !c->finished() && !c->adopted_; });
    if (live && (ours ? running_ == cur && cur->adopted_ : running_ == nullptr)) KillAll();
    for (auto& c : contexts_) {
        if (c.get() != cur) FreeStack(c.get());
    }
    if (ours) tls_current = nullptr;
}

Nanos Scheduler::Now() const {
    if (mode_ == TimeMode::Stepped) return stepped_now_;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - real_start_)
        .count();
}

Nanos Scheduler::ReadClock() {
    Context* self = Current();
    // Clock events only read the time; they never pause.
    if (mode_ == TimeMode::Stepped && self != nullptr && running_ == self && !in_events_) {
        if (++self->idle_reads_ > kBusyReadLimit) {
            self->idle_reads_ = 0;
            SpinPause();
        }
    }
    return Now();
}

uint32_t Scheduler::TakeSlot() {
    if (free_slot_ != kNotQueued) {
        uint32_t slot = free_slot_;
        free_slot_ = SlotAt(slot).next_free;
        return slot;
    }
    if (event_slots_ % kSlotsPerChunk == 0) event_chunks_.push_back(std::make_unique<EventSlot[]>(kSlotsPerChunk));
    return event_slots_++;
}

void Scheduler::GiveBackSlot(uint32_t slot) {
    EventSlot& s = SlotAt(slot);
    s.fn.Reset();
    s.heap_pos = kNotQueued;
    // Every id of the slot's last event ends here; 0 is skipped so that no id is ever 0.
    if (++s.generation == 0) s.generation = 1;
    s.next_free = free_slot_;
    free_slot_ = slot;
}

Scheduler::EventId Scheduler::Push(Nanos when, uint32_t slot) {
    heap_.push_back(HeapEntry{when, event_seq_++, slot});
    SiftUp(heap_.size() - 1);
    return (static_cast<uint64_t>(SlotAt(slot).generation) << 32) | slot;
}

void Scheduler::SiftUp(size_t pos) {
    HeapEntry e = heap_[pos];
    while (pos > 0) {
        size_t parent = (pos - 1) / 2;
        if (!Earlier(e, heap_[parent])) break;
        HeapSet(pos, heap_[parent]);
        pos = parent;
    }
    HeapSet(pos, e);
}

void Scheduler::SiftDown(size_t pos) {
    HeapEntry e = heap_[pos];
    const size_t n = heap_.size();
    for (;;) {
        size_t child = 2 * pos + 1;
        if (child >= n) break;
        if (child + 1 < n && Earlier(heap_[child + 1], heap_[child])) ++child;
        if (!Earlier(heap_[child], e)) break;
        HeapSet(pos, heap_[child]);
        pos = child;
    }
    HeapSet(pos, e);
}

void Scheduler::RemoveAt(size_t pos) {
    SlotAt(heap_[pos].slot).heap_pos = kNotQueued;
    HeapEntry last = heap_.back();
    heap_.pop_back();
    if (pos == heap_.size()) return;
    HeapSet(pos, last);
    if (pos > 0 && Earlier(last, heap_[(pos - 1) / 2])) {
        SiftUp(pos);
    } else {
        SiftDown(pos);
    }
}

bool Scheduler::Cancel(EventId id) {
    const uint32_t slot = static_cast<uint32_t>(id);
    const uint32_t generation = static_cast<uint32_t>(id >> 32);
    if (slot >= event_slots_) return false;
    EventSlot& s = SlotAt(slot);
    if (s.generation != generation || s.heap_pos == kNotQueued) return false;
    RemoveAt(s.heap_pos);
    GiveBackSlot(slot);
    return true;
}

long Scheduler::ThreadTimerSlack() {
    return prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
}

Context* Scheduler::Current() const {
    return tls_current;
}

Context* Scheduler::Spawn(std::string name, std::function<void()> body, int fixed_priority, int processor) {
    auto owned = std::make_unique<Context>();
    Context* c = owned.get();
    c->name_ = std::move(name);
    c->id_ = next_id_++;
    c->fixed_priority_ = fixed_priority;
    c->pinned_ = multi_ && processor >= 0 && processor < static_cast<int>(cpus_.size()) ? processor : -1;
    c->level = fixed_priority >= 0 ? fixed_priority : kPassiveLevel;
    c->body_ = std::move(body);
    c->state_ = Context::State::Blocked;  // not yet in the run queue
    c->owner_ = this;
    contexts_.push_back(std::move(owned));
    Trace("spawn " + c->name_);
    MakeFiber(c);
    MakeRunnable(c);
    return c;
}

Context* Scheduler::Adopt(std::string name) {
    auto owned = std::make_unique<Context>();
    Context* c = owned.get();
    c->name_ = std::move(name);
    c->id_ = next_id_++;
    c->adopted_ = true;
    c->owner_ = this;
    if (running_ != nullptr) {
        std::fprintf(stderr, "sim: Adopt(%s) while context %s runs\n", c->name_.c_str(), running_->name_.c_str());
        std::abort();
    }
    contexts_.push_back(std::move(owned));
    running_ = c;
    c->state_ = Context::State::Running;
    tls_current = c;
    // Every context runs on this thread, and in real time its sleeps end at the card's
    // deadlines: the kernel's default slack of 50 us would make each of them that much later.
    // The thread's own slack comes back at Release.
    if (mode_ == TimeMode::RealTime && saved_slack_ < 0) {
        saved_slack_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        if (saved_slack_ >= 0) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    }
    if (multi_) {
        for (int i = 0; i < static_cast<int>(cpus_.size()); ++i) {
            if (cpus_[i].current == nullptr) {
                Occupy(c, i);
                break;
            }
        }
    }
    return c;
}

void Scheduler::Release() {
    Context* self = Current();
    if (self == nullptr || running_ != self) return;
    if (multi_) LeaveProcessor(self, false);
    self->state_ = Context::State::Finished;
    running_ = nullptr;
    tls_current = nullptr;
    if (saved_slack_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_slack_), 0, 0, 0);
    saved_slack_ = -1;
}

int Scheduler::PriorityOf(const Context* c) const {
    // A dispatcher context competes at least at its own level, and higher while its code has
    // raised the level (a DPC inside an interrupt's spin lock is not preempted by that line).
    return std::max(c->fixed_priority_, c->level);
}

void Scheduler::MakeRunnable(Context* c) {
    c->state_ = Context::State::Runnable;
    c->runnable_seq_ = ++runnable_counter_;
    runnable_.push_back(c);
}

void Scheduler::Trace(std::string line) {
    if (!trace_on_) return;
    trace_.push_back(std::to_string(Now()) + " " + line);
}

bool Scheduler::RaisedWorkWaiting() const {
    // The running context, unless it is on its way out (blocking, yielding, ending).
    if (running_ != nullptr && running_->state_ == Context::State::Running && PriorityOf(running_) >= kDispatchLevel) {
        return true;
    }
    for (const Context* c : runnable_) {
        if (PriorityOf(c) >= kDispatchLevel) return true;
    }
    for (const Processor& p : cpus_) {
        if (p.current != nullptr && p.current != running_ && PriorityOf(p.current) >= kDispatchLevel) return true;
    }
    return false;
}

void Scheduler::RunDueEvents() {
    if (in_events_) return;
    // In real time a late wake-up finds several events due at once. They run one due time at a
    // time, and a later one only once the interrupt and DPC work the earlier ones made ready has
    // run, as it would have on time: otherwise a card's next half would land before its
    // interrupt routine and DPC could take the first, a loss the simulated machine never had.
    // Work at a raised level that is running counts as well, but only while catching up: an
    // event on time still interrupts a DPC, as a device does.
    const bool catch_up = mode_ == TimeMode::RealTime;
    if (catch_up && !heap_.empty() && heap_[0].when > event_due_) {
        const Nanos late = Now() - heap_[0].when;
        if (late > kCatchingUp && late < kGiveUpCatchingUp && RaisedWorkWaiting()) return;
    }
    in_events_ = true;
    Nanos batch = 0;
    bool first = true;
    while (!heap_.empty()) {
        const HeapEntry top = heap_[0];
        if (top.when > Now()) break;
        if (catch_up && !first && top.when > batch) break;
        if (first) batch = top.when;
        first = false;
        RemoveAt(0);
        EventSlot& slot = SlotAt(top.slot);
        // Out of the heap, its id already counts as run for Cancel; the slot stays out of the
        // free list until the callable has run, so the events it schedules take other slots.
        event_due_ = top.when;
        ++events_run_;
        slot.fn();
        GiveBackSlot(top.slot);
    }
    in_events_ = false;
}

Context* Scheduler::PickNext() {
    for (;;) {
        RunDueEvents();
        if (!runnable_.empty()) {
            auto best = runnable_.begin();
            for (auto it = runnable_.begin(); it != runnable_.end(); ++it) {
                int p = PriorityOf(*it), bp = PriorityOf(*best);
                if (p > bp || (p == bp && (*it)->runnable_seq_ < (*best)->runnable_seq_)) best = it;
            }
            Context* next = *best;
            runnable_.erase(best);
            return next;
        }
        MoveToNextEvent();
    }
}

void Scheduler::MoveToNextEvent() {
    if (heap_.empty()) {
        std::string msg = "deadlock: no simulated context can run and nothing is scheduled\n" + Describe();
        if (on_deadlock_) {
            on_deadlock_(msg);
        } else {
            std::fprintf(stderr, "sim: %s\n", msg.c_str());
        }
        std::abort();
    }
    Nanos t = heap_[0].when;
    if (mode_ == TimeMode::Stepped) {
        if (t > stepped_now_) stepped_now_ = t;
    } else {
        // Every context of the scheduler lives on this OS thread, so nothing can arrive
        // before the deadline: the thread simply sleeps until then.
        std::this_thread::sleep_until(real_start_ + std::chrono::nanoseconds(t));
    }
}

void Scheduler::SwitchAway() {
    Context* self = running_;
    self->idle_reads_ = 0;
    Context* next = multi_ ? MultiPick(false) : PickNext();
    if (next == self) {
        self->state_ = Context::State::Running;
        return;
    }
    ++switches_;
    if (trace_on_) Trace("run " + next->name_);
    SwitchTo(self, next);
    self->state_ = Context::State::Running;
    // A context already unwinding (a destructor that yields) is not thrown at a second time.
    if (self->kill_ && std::uncaught_exceptions() == 0) throw ContextKilled{};
}

void Scheduler::SwitchTo(Context* from, Context* to) {
    running_ = to;
    tls_current = to;
    switch_from_ = from;
    EhGlobals* eh = ThreadEhGlobals();
    from->eh_caught_ = eh->caught_exceptions;
    from->eh_uncaught_ = eh->uncaught_exceptions;
    eh->caught_exceptions = to->eh_caught_;
    eh->uncaught_exceptions = to->eh_uncaught_;
#if defined(NV_SIM_FIBER_ASAN)
    // A context that has ended leaves for good; the sanitizer then drops its fake stack.
    __sanitizer_start_switch_fiber(from->finished() ? nullptr : &from->fake_stack_, to->stack_bottom_,
                                   to->stack_size_);
#endif
#if defined(NV_SIM_FIBER_UCONTEXT)
    // The suspended context's registers stay in its own frame until it runs again.
    ucontext_t here;
    from->resume_ = &here;
    if (swapcontext(&here, static_cast<ucontext_t*>(to->resume_)) != 0) FiberFailure("swapcontext failed");
#else
    nv_sim_fiber_switch(&from->resume_, to->resume_);
#endif
    Resumed(from);
}

void Scheduler::Resumed([[maybe_unused]] Context* self) {
#if defined(NV_SIM_FIBER_ASAN)
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(self->fake_stack_, &bottom, &size);
    // An adopted context's stack is its OS thread's; its bounds are learned when it is left.
    if (switch_from_ != nullptr && switch_from_->stack_map_ == nullptr) {
        switch_from_->stack_bottom_ = bottom;
        switch_from_->stack_size_ = size;
    }
#endif
    switch_from_ = nullptr;
    if (dead_ != nullptr) {
        FreeStack(dead_);
        dead_ = nullptr;
    }
}

void Scheduler::MakeFiber(Context* c) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = kStackBytes + page;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                     -1, 0);
    if (map == MAP_FAILED) FiberFailure("no memory for a context's stack");
    // The lowest page stays inaccessible, so that an overflow faults instead of writing into
    // whatever lies below.
    if (mprotect(map, page, PROT_NONE) != 0) FiberFailure("cannot protect a context's stack guard");
    c->stack_map_ = map;
    c->stack_map_bytes_ = bytes;
    char* bottom = static_cast<char*>(map) + page;
    char* top = static_cast<char*>(map) + bytes;
#if defined(NV_SIM_FIBER_UCONTEXT)
    const size_t record = (sizeof(ucontext_t) + 63) & ~size_t{63};
    top -= record;
    auto* uc = new (top) ucontext_t{};
    if (getcontext(uc) != 0) FiberFailure("getcontext failed");
    uc->uc_stack.ss_sp = bottom;
    uc->uc_stack.ss_size = static_cast<size_t>(top - bottom);
    uc->uc_link = nullptr;
    makecontext(uc, reinterpret_cast<void (*)()>(&Scheduler::FiberMain), 0);
    c->resume_ = uc;
#else
    // The frame nv_sim_fiber_switch pops: control words, r15 to r12, rbx, rbp, then the
    // return into nv_sim_fiber_start, which finds the stack 16-byte aligned for its call.
    auto* sp = reinterpret_cast<uintptr_t*>(top);
    *--sp = 0;
    *--sp = 0;
    *--sp = reinterpret_cast<uintptr_t>(&nv_sim_fiber_start);
    *--sp = 0;                                                    // rbp: the end of the frame chain
    *--sp = 0;                                                    // rbx
    *--sp = 0;                                                    // r12
    *--sp = reinterpret_cast<uintptr_t>(&Scheduler::FiberMain);  // r13
    *--sp = 0;                                                    // r14
    *--sp = 0;                                                    // r15
    *--sp = 0x1F80;                                               // MXCSR at power-on
    *--sp = 0x037F;                                               // x87 control word at power-on
    c->resume_ = sp;
#endif
    c->stack_bottom_ = bottom;
    c->stack_size_ = static_cast<size_t>(top - bottom);
}

void Scheduler::FreeStack(Context* c) {
    if (c->stack_map_ == nullptr) return;
#if defined(NV_SIM_FIBER_ASAN)
    // Frames that never returned leave their red zones poisoned; the next mapping at this
    // address must start clean.
    __asan_unpoison_memory_region(c->stack_map_, c->stack_map_bytes_);
#endif
    munmap(c->stack_map_, c->stack_map_bytes_);
    c->stack_map_ = nullptr;
    c->stack_map_bytes_ = 0;
    c->resume_ = nullptr;
}

bool Scheduler::Block(const char* why, std::optional<Nanos> deadline) {
    Context* self = Current();
    if (self == nullptr || running_ != self) {
        std::fprintf(stderr, "sim: Block(%s) outside the running context\n", why);
        std::abort();
    }
    if (in_events_) {
        // The event would never finish: its caller's PickNext cannot run events or move on.
        std::fprintf(stderr, "sim: Block(%s) inside a clock event; events must not wait\n", why);
        std::abort();
    }
    if (self->kill_) return false;
    if (why != kSpinReason) self->spin_pause_ = 0;
    // A context waiting at a raised level (spinning, stalling) keeps its processor to itself.
    if (multi_) LeaveProcessor(self, true);
    self->state_ = Context::State::Blocked;
    self->woken_ = false;
    self->why_ = why;
    self->timeout_event_ = 0;
    if (deadline) {
        self->timeout_event_ = At(*deadline, [this, self] {
            self->timeout_event_ = 0;
            if (self->state_ == Context::State::Blocked) {
                self->woken_ = false;
                MakeRunnable(self);
            }
        });
    }
    SwitchAway();
    if (self->timeout_event_ != 0) {
        Cancel(self->timeout_event_);
        self->timeout_event_ = 0;
    }
    self->why_ = "";
    return self->woken_;
}

bool Scheduler::BlockIdle(const char* why) {
    Context* self = Current();
    if (multi_ && self != nullptr && running_ == self && !in_events_ && !self->kill_) LeaveProcessor(self, false);
    return Block(why);
}

void Scheduler::Wake(Context* c) {
    if (c == nullptr || c->state_ != Context::State::Blocked || c->finished()) return;
    c->woken_ = true;
    MakeRunnable(c);
}

void Scheduler::Yield() {
    Context* self = Current();
    // A clock event runs to its end on whichever context happened to run it; switching away
    // from inside it would let other contexts run while the event is half done.
    if (self == nullptr || running_ != self || in_events_) return;
    if (multi_) {
        MultiYield(true);
        return;
    }
    RunDueEvents();
    int mine = PriorityOf(self);
    bool higher = std::any_of(runnable_.begin(), runnable_.end(), [&](Context* c) { return PriorityOf(c) > mine; });
    if (!higher) return;
    // A preempted context resumes before others of its priority, most recently preempted first.
    self->state_ = Context::State::Runnable;
    self->runnable_seq_ = 0;
    for (Context* c : runnable_) {
        if (c->runnable_seq_ == 0) c->runnable_seq_ = 1;  // older preemptions run after this one
    }
    runnable_.push_back(self);
    SwitchAway();
}

void Scheduler::YieldToEqual() {
    Context* self = Current();
    if (self == nullptr || running_ != self || in_events_) return;
    // At a raised level it steps aside only for what may run there.
    if (multi_) LeaveProcessor(self, true);
    MakeRunnable(self);
    SwitchAway();
}

void Scheduler::SleepUntil(Nanos t) {
    if (t <= Now()) {
        YieldToEqual();
        return;
    }
    // The DPC and interrupt dispatchers are woken whenever work arrives, also while one of
    // their routines stalls; a stall or delay still lasts its full time. Block returns false
    // at the deadline, and at once for a context being killed.
    while (Block("sleep", t) && Now() < t) {
    }
}

void Scheduler::SpinPause() {
    Context* self = Current();
    if (self == nullptr || running_ != self) return;
    Nanos pause = self->spin_pause_ == 0 ? 100 : std::min<Nanos>(self->spin_pause_ * 2, 50 * kMicro);
    if (multi_) spinners_.push_back(self);
    Block(kSpinReason, Now() + pause);
    self->spin_pause_ = pause;
}

std::vector<std::string> Scheduler::LiveContexts() const {
    std::vector<std::string> out;
    for (const auto& c : contexts_) {
        if (!c->finished()) out.push_back(c->name_);
    }
    return out;
}

void Scheduler::FiberMain() noexcept {
    Context* self = tls_current;
    Scheduler* s = self->owner_;
    s->Resumed(self);
    self->state_ = Context::State::Running;
    // A context killed before it ever ran ends without starting its body. ContextKilled is
    // caught here, on the context's own stack, after it has unwound every frame above; any other
    // exception leaving the body ends the program, as it would on a thread.
    if (!self->kill_) {
        try {
            self->body_();
        } catch (const ContextKilled&) {
        }
    }
    s->Finish(self);
}

void Scheduler::Finish(Context* self) {
    if (multi_) {
        LeaveProcessor(self, false);
        for (Processor& p : cpus_) {
            if (p.reserved == self) p.reserved = nullptr;
        }
    }
    self->state_ = Context::State::Finished;
    Trace("end " + self->name_);
    Context* next = nullptr;
    if (self->kill_) {
        // Teardown: the killer waits for the processor to come straight back.
        next = killer_;
    } else {
        next = multi_ ? MultiPick(false) : PickNext();
        ++switches_;
    }
    // This stack is still in use until the switch; the context that runs next frees it.
    dead_ = self;
    SwitchTo(self, next);
    FiberFailure("an ended context was resumed");
}

std::vector<std::string> Scheduler::KillAll() {
    std::vector<std::string> killed;
    Context* self = Current();
    Context* outer = tls_current;
    // With no context of this scheduler on the calling thread (after Release, or before any
    // Adopt) the thread's own stack stands in for the killer while the victims unwind.
    Context stand_in;
    if (self == nullptr || self->owner_ != this) {
        if (running_ != nullptr) FiberFailure("KillAll called outside the running context");
        stand_in.name_ = "teardown";
        stand_in.owner_ = this;
        stand_in.adopted_ = true;
        stand_in.state_ = Context::State::Running;
        running_ = &stand_in;
        self = &stand_in;
    }
    // Teardown needs no interleavings: the victims unwind one by one, on one processor.
    if (multi_) {
        multi_ = false;
        for (Processor& p : cpus_) p = Processor{};
        for (auto& c : contexts_) c->cpu_ = c->home_ = -1;
    }
    killer_ = self;
    // By index: a context unwinding may still spawn one, which is then killed as well.
    for (size_t i = 0; i < contexts_.size(); ++i) {
        Context* c = contexts_[i].get();
        if (c == self || c->finished() || c->adopted_) continue;
        killed.push_back(c->name_);
        c->kill_ = true;
        runnable_.erase(std::remove(runnable_.begin(), runnable_.end(), c), runnable_.end());
        SwitchTo(self, c);
    }
    killer_ = nullptr;
    if (self == &stand_in) {
        running_ = nullptr;
        tls_current = outer;
    }
    return killed;
}

std::string Scheduler::Describe() const {
    std::ostringstream os;
    os << "  time " << Now() << " ns, " << heap_.size() << " events pending";
    if (multi_) os << ", " << cpus_.size() << " processors, seed " << seed_;
    os << "\n";
    for (const auto& c : contexts_) {
        if (c->finished()) continue;
        os << "  context " << c->name_ << ": ";
        switch (c->state_) {
            case Context::State::Running: os << "running"; break;
            case Context::State::Runnable: os << "runnable"; break;
            case Context::State::Blocked: os << "blocked (" << c->why_ << ")"; break;
            case Context::State::Finished: os << "finished"; break;
        }
        os << ", level " << c->level;
        if (multi_ && c->cpu_ >= 0) os << ", processor " << c->cpu_;
        os << "\n";
    }
    return os.str();
}


// ---- Several processors ----

void Scheduler::SetProcessors(int count, uint64_t seed, unsigned switch_permille) {
    seed_ = seed;
    if (count <= 1) return;
    if (contexts_.size() > 1 || (contexts_.size() == 1 && !contexts_[0]->adopted_)) {
        FiberFailure("processors set after contexts were started");
    }
    multi_ = true;
    cpus_.assign(static_cast<size_t>(count), Processor{});
    switch_permille_ = std::min(switch_permille, 1000u);
    Reseed(seed);
    for (auto& c : contexts_) Occupy(c.get(), 0);
}

void Scheduler::Reseed(uint64_t seed) {
    seed_ = seed;
    // splitmix64's state may be anything; the seed is mixed so that near seeds diverge at once.
    rng_ = seed * 0x9E3779B97F4A7C15ull + 0xD1B54A32D192ED03ull;
}

uint64_t Scheduler::Random() {
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int Scheduler::CurrentProcessor() const {
    if (!multi_) return 0;
    if (running_ != nullptr && running_->cpu_ >= 0) return running_->cpu_;
    return last_cpu_;
}

bool Scheduler::Eligible(const Context* c, int cpu) const {
    if (c->pinned_ >= 0 && c->pinned_ != cpu) return false;
    if (c->home_ >= 0 && c->home_ != cpu) return false;
    const Processor& p = cpus_[static_cast<size_t>(cpu)];
    return p.reserved == nullptr || p.reserved == c || PriorityOf(c) > PriorityOf(p.reserved);
}

void Scheduler::Occupy(Context* c, int cpu) {
    Processor& p = cpus_[static_cast<size_t>(cpu)];
    p.current = c;
    if (p.reserved == c) p.reserved = nullptr;
    c->cpu_ = cpu;
    c->last_cpu_ = cpu;
    c->home_ = -1;
    c->state_ = Context::State::Running;
}

void Scheduler::LeaveProcessor(Context* c, bool keep) {
    int cpu = c->cpu_;
    if (cpu < 0) return;
    Processor& p = cpus_[static_cast<size_t>(cpu)];
    p.current = nullptr;
    c->cpu_ = -1;
    // Code at dispatch level or above owns its processor until it lowers the level: what it
    // interrupted, and anything at or below its level, waits for it there.
    if (keep && c->level >= kDispatchLevel) {
        p.reserved = c;
        c->home_ = cpu;
    } else {
        c->home_ = -1;
    }
}

void Scheduler::Place() {
    while (!runnable_.empty()) {
        // The best candidate first: highest priority, then the longest waiting.
        std::vector<Context*> order(runnable_.begin(), runnable_.end());
        std::sort(order.begin(), order.end(), [this](const Context* a, const Context* b) {
            int pa = PriorityOf(a), pb = PriorityOf(b);
            return pa != pb ? pa > pb : a->runnable_seq_ < b->runnable_seq_;
        });
        bool placed = false;
        for (Context* c : order) {
            int target = -1;
            // A free processor, the one it ran on last if that is free.
            if (c->last_cpu_ < static_cast<int>(cpus_.size()) && cpus_[c->last_cpu_].current == nullptr &&
                Eligible(c, c->last_cpu_)) {
                target = c->last_cpu_;
            }
            for (int i = 0; target < 0 && i < static_cast<int>(cpus_.size()); ++i) {
                if (cpus_[i].current == nullptr && Eligible(c, i)) target = i;
            }
            // Else the processor running the lowest priority below its own.
            if (target < 0) {
                int lowest = PriorityOf(c);
                for (int i = 0; i < static_cast<int>(cpus_.size()); ++i) {
                    Context* occ = cpus_[i].current;
                    if (occ != nullptr && PriorityOf(occ) < lowest && Eligible(c, i)) {
                        lowest = PriorityOf(occ);
                        target = i;
                    }
                }
            }
            if (target < 0) continue;
            runnable_.erase(std::find(runnable_.begin(), runnable_.end(), c));
            if (Context* occ = cpus_[target].current) {
                // Preempted: it resumes before others of its priority, most recent first.
                LeaveProcessor(occ, true);
                occ->state_ = Context::State::Runnable;
                for (Context* r : runnable_) {
                    if (r->runnable_seq_ == 0) r->runnable_seq_ = 1;
                }
                occ->runnable_seq_ = 0;
                runnable_.push_back(occ);
            }
            Occupy(c, target);
            placed = true;
            break;
        }
        if (!placed) return;
    }
}

Context* Scheduler::MultiPick(bool may_switch) {
    Context* self = running_;
    int home = self != nullptr && self->cpu_ >= 0 ? self->cpu_ : last_cpu_;
    for (;;) {
        RunDueEvents();
        Place();
        std::array<Context*, 64> ready{};
        size_t count = 0;
        for (const Processor& p : cpus_) {
            if (p.current != nullptr && count < ready.size()) ready[count++] = p.current;
        }
        if (count > 0) {
            // By default the processor that was running goes on (with whatever now occupies it,
            // if the running context left or was preempted); the generator may pick another.
            Context* stay = cpus_[static_cast<size_t>(home)].current;
            Context* next = stay;
            if (stay == nullptr || (may_switch && Random() % 1000 < switch_permille_)) {
                next = ready[Random() % count];
            }
            last_cpu_ = next->cpu_;
            return next;
        }
        MoveToNextEvent();
        // A context in a busy-wait pause is spinning on its processor, not asleep: whenever time
        // moves it looks again, side by side with whatever else time woke. Its pause only
        // bounds how far time may move while nothing else happens.
        for (Context* c : spinners_) {
            if (c->state_ == Context::State::Blocked && c->why_ == kSpinReason && c->timeout_event_ != 0) {
                Cancel(c->timeout_event_);
                c->timeout_event_ = 0;
                c->woken_ = false;
                MakeRunnable(c);
            }
        }
        spinners_.clear();
    }
}

void Scheduler::MultiYield(bool may_switch) {
    Context* self = Current();
    if (self == nullptr || running_ != self || in_events_ || self->kill_) return;
    self->idle_reads_ = 0;
    Context* next = MultiPick(may_switch);
    if (next == self) return;
    ++switches_;
    if (trace_on_) Trace("run " + next->name_ + " on " + std::to_string(next->cpu_));
    SwitchTo(self, next);
    // Whoever switched back to this context made it the occupant of a processor again.
    if (self->kill_ && std::uncaught_exceptions() == 0) throw ContextKilled{};
}

}  // namespace sim
