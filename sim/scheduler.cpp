#include "sim/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace sim {

namespace {
thread_local Context* tls_current = nullptr;
// A context reading the clock this many times while time stands still is busy-waiting.
constexpr uint32_t kBusyReadLimit = 100;
const char* const kSpinReason = "spin";
}  // namespace

Scheduler::Scheduler(TimeMode mode) : mode_(mode), real_start_(std::chrono::steady_clock::now()) {}

Scheduler::~Scheduler() {
    if (Current() != nullptr && Current()->adopted_) {
        KillAll();
    }
    for (auto& c : contexts_) {
        if (c->os_thread_.joinable()) c->os_thread_.join();
    }
    if (tls_current != nullptr && tls_current->adopted_) tls_current = nullptr;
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

Scheduler::EventId Scheduler::At(Nanos when, std::function<void()> fn) {
    uint64_t seq = event_seq_++;
    EventKey key{when, seq};
    events_.emplace(key, std::move(fn));
    event_index_.emplace(seq, key);
    return seq;
}

bool Scheduler::Cancel(EventId id) {
    auto it = event_index_.find(id);
    if (it == event_index_.end()) return false;
    events_.erase(it->second);
    event_index_.erase(it);
    return true;
}

Context* Scheduler::Current() const {
    return tls_current;
}

Context* Scheduler::Spawn(std::string name, std::function<void()> body, int fixed_priority) {
    auto owned = std::make_unique<Context>();
    Context* c = owned.get();
    c->name_ = std::move(name);
    c->id_ = next_id_++;
    c->fixed_priority_ = fixed_priority;
    c->level = fixed_priority >= 0 ? fixed_priority : kPassiveLevel;
    c->body_ = std::move(body);
    c->state_ = Context::State::Blocked;  // not yet in the run queue
    contexts_.push_back(std::move(owned));
    Trace("spawn " + c->name_);
    c->os_thread_ = std::thread(&Scheduler::ThreadMain, this, c);
    MakeRunnable(c);
    return c;
}

Context* Scheduler::Adopt(std::string name) {
    auto owned = std::make_unique<Context>();
    Context* c = owned.get();
    c->name_ = std::move(name);
    c->id_ = next_id_++;
    c->adopted_ = true;
    std::unique_lock<std::mutex> lk(mu_);
    if (running_ != nullptr) {
        std::fprintf(stderr, "sim: Adopt(%s) while context %s runs\n", c->name_.c_str(), running_->name_.c_str());
        std::abort();
    }
    contexts_.push_back(std::move(owned));
    running_ = c;
    c->state_ = Context::State::Running;
    tls_current = c;
    return c;
}

void Scheduler::Release() {
    Context* self = Current();
    std::unique_lock<std::mutex> lk(mu_);
    if (self == nullptr || running_ != self) return;
    self->state_ = Context::State::Finished;
    running_ = nullptr;
    tls_current = nullptr;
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

void Scheduler::RunDueEvents(std::unique_lock<std::mutex>& lk) {
    if (in_events_) return;
    in_events_ = true;
    while (!events_.empty()) {
        auto it = events_.begin();
        if (it->first.when > Now()) break;
        auto fn = std::move(it->second);
        event_index_.erase(it->first.seq);
        events_.erase(it);
        ++events_run_;
        lk.unlock();
        fn();
        lk.lock();
    }
    in_events_ = false;
}

Context* Scheduler::PickNext(std::unique_lock<std::mutex>& lk) {
    for (;;) {
        RunDueEvents(lk);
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
        if (events_.empty()) {
            std::string msg = "deadlock: no simulated context can run and nothing is scheduled\n" + Describe();
            lk.unlock();
            if (on_deadlock_) {
                on_deadlock_(msg);
            } else {
                std::fprintf(stderr, "sim: %s\n", msg.c_str());
            }
            std::abort();
        }
        Nanos t = events_.begin()->first.when;
        if (mode_ == TimeMode::Stepped) {
            if (t > stepped_now_) stepped_now_ = t;
        } else {
            idle_cv_.wait_until(lk, real_start_ + std::chrono::nanoseconds(t));
        }
    }
}

void Scheduler::WaitTurn(std::unique_lock<std::mutex>& lk, Context* self) {
    self->cv_.wait(lk, [&] { return running_ == self; });
    self->state_ = Context::State::Running;
    if (self->kill_ && std::uncaught_exceptions() == 0) {
        lk.unlock();
        throw ContextKilled{};
    }
}

void Scheduler::SwitchAway(std::unique_lock<std::mutex>& lk) {
    Context* self = running_;
    self->idle_reads_ = 0;
    Context* next = PickNext(lk);
    if (next == self) {
        self->state_ = Context::State::Running;
        return;
    }
    ++switches_;
    if (trace_on_) Trace("run " + next->name_);
    running_ = next;
    next->cv_.notify_one();
    if (self->state_ == Context::State::Finished) return;
    WaitTurn(lk, self);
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
    std::unique_lock<std::mutex> lk(mu_);
    SwitchAway(lk);
    lk.unlock();
    if (self->timeout_event_ != 0) {
        Cancel(self->timeout_event_);
        self->timeout_event_ = 0;
    }
    self->why_ = "";
    return self->woken_;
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
    {
        std::unique_lock<std::mutex> lk(mu_);
        RunDueEvents(lk);
    }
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
    std::unique_lock<std::mutex> lk(mu_);
    SwitchAway(lk);
}

void Scheduler::YieldToEqual() {
    Context* self = Current();
    if (self == nullptr || running_ != self || in_events_) return;
    MakeRunnable(self);
    std::unique_lock<std::mutex> lk(mu_);
    SwitchAway(lk);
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

void Scheduler::ThreadMain(Context* c) {
    tls_current = c;
    {
        std::unique_lock<std::mutex> lk(mu_);
        try {
            WaitTurn(lk, c);
        } catch (const ContextKilled&) {
            lk.lock();
            Finish(lk, c);
            return;
        }
    }
    try {
        c->body_();
    } catch (const ContextKilled&) {
    }
    std::unique_lock<std::mutex> lk(mu_);
    Finish(lk, c);
}

void Scheduler::Finish(std::unique_lock<std::mutex>& lk, Context* self) {
    self->state_ = Context::State::Finished;
    Trace("end " + self->name_);
    if (self->kill_) {
        // Teardown: the killer waits for the baton to come straight back.
        running_ = killer_;
        killer_->cv_.notify_one();
        return;
    }
    Context* next = PickNext(lk);
    ++switches_;
    running_ = next;
    next->cv_.notify_one();
}

std::vector<std::string> Scheduler::KillAll() {
    std::vector<std::string> killed;
    Context* self = Current();
    killer_ = self;
    for (auto& owned : contexts_) {
        Context* c = owned.get();
        if (c == self || c->finished() || c->adopted_) continue;
        killed.push_back(c->name_);
        c->kill_ = true;
        runnable_.erase(std::remove(runnable_.begin(), runnable_.end(), c), runnable_.end());
        std::unique_lock<std::mutex> lk(mu_);
        running_ = c;
        c->cv_.notify_one();
        self->cv_.wait(lk, [&] { return running_ == self; });
    }
    killer_ = nullptr;
    return killed;
}

std::string Scheduler::Describe() const {
    std::ostringstream os;
    os << "  time " << Now() << " ns, " << events_.size() << " events pending\n";
    for (const auto& c : contexts_) {
        if (c->finished()) continue;
        os << "  context " << c->name_ << ": ";
        switch (c->state_) {
            case Context::State::Running: os << "running"; break;
            case Context::State::Runnable: os << "runnable"; break;
            case Context::State::Blocked: os << "blocked (" << c->why_ << ")"; break;
            case Context::State::Finished: os << "finished"; break;
        }
        os << ", level " << c->level << "\n";
    }
    return os.str();
}

}  // namespace sim
