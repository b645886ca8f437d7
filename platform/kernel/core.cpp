#include <algorithm>

#include "platform/kernel/inspect/core.h"
#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/xstate.h"

namespace kern::detail {

bool g_switch_points = false;

void SwitchPoint() {
    Sched().Interleave();
}

std::string ContextName() {
    sim::Context* c = Sched().Current();
    return c != nullptr ? c->name() : std::string("<outside the machine>");
}

void Violation(const std::string& message) {
    Machine().Violation(message + " [in " + ContextName() + "]");
}

void WaitLists::Add(const void* obj, sim::Context* c) {
    granted.erase(c);  // a grant of a wait that ended otherwise (its context gone) is void
    size_t i = Find(obj);
    if (i == lists.size()) lists.push_back(List{obj, {}});
    lists[i].contexts.push_back(c);
}

std::vector<sim::Context*> WaitLists::Take(size_t i) {
    std::vector<sim::Context*> q = std::move(lists[i].contexts);
    if (i + 1 != lists.size()) lists[i] = std::move(lists.back());
    lists.pop_back();
    return q;
}

void WaitLists::Remove(const void* obj, sim::Context* c) {
    size_t i = Find(obj);
    if (i == lists.size()) return;
    auto& q = lists[i].contexts;
    q.erase(std::remove(q.begin(), q.end(), c), q.end());
    if (q.empty()) Take(i);
}

sim::Context* WaitLists::WakeFirst(size_t i, bool grant) {
    auto& q = lists[i].contexts;
    sim::Context* c = q.front();
    const void* obj = lists[i].object;
    q.erase(q.begin());
    if (q.empty()) Take(i);
    if (grant) granted[c] = obj;
    Sched().Wake(c);
    return c;
}

void WaitLists::WakeEvery(size_t i, bool grant) {
    const void* obj = lists[i].object;
    for (sim::Context* c : Take(i)) {
        if (grant) granted[c] = obj;
        Sched().Wake(c);
    }
}

bool WaitLists::TakeGrant(const void* obj, const sim::Context* c) {
    auto it = granted.find(c);
    if (it == granted.end() || it->second != obj) return false;
    granted.erase(it);
    return true;
}

CoreState::CoreState() {
    sim::Machine& m = Machine();
    sim::Scheduler& s = m.scheduler();
    const int cpus = s.processors();
    dpc.resize(static_cast<size_t>(cpus));
    for (int i = 0; i < cpus; ++i) {
        std::string name = cpus == 1 ? "dpc" : "dpc" + std::to_string(i);
        dpc[static_cast<size_t>(i)].context =
            s.Spawn(std::move(name), [this, i] { DispatchDpcs(static_cast<size_t>(i)); }, DISPATCH_LEVEL, i);
    }
    detail::g_switch_points = cpus > 1;
    isr_context = s.Spawn("interrupt", [this] { DispatchInterrupts(); });
    isr_context->level = DEVICE_LEVEL_BASE;
    m.interrupts().SetListener([this](int vector) {
        // The listener hears only of a line going from released to asserted, so a line masked
        // while it stayed asserted has been released since: it is served again.
        if (static_cast<size_t>(vector) < line_service.size()) line_service[static_cast<size_t>(vector)].masked = false;
        if (LineTiming* t = TimingOf(static_cast<uint32_t>(vector))) {
            t->due = Sched().EventDueTime();
            t->first_pass = true;
        }
        auto it = connections.find(static_cast<uint32_t>(vector));
        if (it == connections.end() || it->second.empty()) return;
        Irql level = DEVICE_LEVEL_BASE;
        for (auto* obj : it->second) level = std::max(level, obj->connection.Level);
        WakeInterruptDispatcher(level);
    });
    // Other layers' teardown may still queue DPCs or wait for interrupts; the dispatchers stop
    // after all of it, also when this state was built after those layers registered.
    m.OnFinalShutdown([this] { Shutdown(); });
}

void CoreState::WakeInterruptDispatcher(int level) {
    // An idle dispatcher competes at the line's level at once. One inside a routine (stalled,
    // or waiting for the routine's lock) stays at that routine's level, which the routine
    // reads and must return at; it takes the new line on its next pass.
    if (!isr_in_routine && isr_context->level < level) isr_context->level = level;
    Sched().Wake(isr_context);
}

CoreState::~CoreState() {
    // The process table may be gone already (it then reads as absent).
    sim::Machine* m = sim::Machine::CurrentOrNull();
    if (auto* table = m != nullptr && process_cleanup_cookie != 0 ? m->FindExtension<sim::ProcessTable>() : nullptr) {
        table->RemoveCallback(process_cleanup_cookie);
    }
    for (ThreadObject* t : threads) delete t;
    for (InterruptObject* i : retired) delete i;
    for (auto& [vector, objs] : connections) {
        for (InterruptObject* i : objs) delete i;
    }
}

void CoreState::Shutdown() {
    stopping = true;
    sim::Machine& m = Machine();
    m.interrupts().SetListener(nullptr);
    sim::Scheduler& s = m.scheduler();
    for (auto& p : dpc) s.Wake(p.context);
    s.Wake(isr_context);
    // The dispatchers outrank the main context, so they end before it continues once their
    // routines return. One still inside a routine a simulated second later (polling a device
    // that never answers, waiting for a lock nobody gives back) is left to the machine, which
    // unwinds it and reports it as still running, rather than waited for for ever.
    auto ended = [this] {
        for (auto& p : dpc) {
            if (!p.context->finished()) return false;
        }
        return isr_context->finished();
    };
    sim::Nanos give_up = s.Now() + sim::kSecond;
    while (!ended() && s.Now() < give_up) s.SpinPause();
    detail::g_switch_points = false;
}

bool CoreState::AnyDpcPending() const {
    for (const auto& p : dpc) {
        if (!p.queue.empty() || p.running != nullptr) return true;
    }
    return false;
}

void CoreState::DispatchDpcs(size_t processor) {
    sim::Scheduler& s = Sched();
    DpcProcessor& me = dpc[processor];
    for (;;) {
        while (!me.queue.empty() && !stopping) {
            Dpc* d = me.queue.front();
            me.queue.pop_front();
            // The arguments are taken before the DPC may be queued again (from another
            // processor, while this one runs it).
            void* arg1 = d->arg1;
            void* arg2 = d->arg2;
            d->queued = false;
            if (d->origin_due >= 0) {
                if (LineTiming* t = TimingOf(d->origin_vector)) {
                    t->lateness.dpc.Add(s.Now() - d->origin_due);
                    t->sampled = true;
                }
                d->origin_due = -1;
            }
            me.running = d;
            me.context->level = DISPATCH_LEVEL;
            d->routine(d, d->context, arg1, arg2);
            ++dpcs_run;
            if (me.context->level != DISPATCH_LEVEL) {
                Violation("a DPC routine returned at level " + std::to_string(me.context->level));
                me.context->level = DISPATCH_LEVEL;
            }
            // The next DPC on this processor would find the wide registers as this one left them.
            if (ExtendedStateHeld() != 0) Violation("a DPC routine returned holding a save of the extended state");
            me.running = nullptr;
        }
        if (stopping) return;
        s.BlockIdle("dpc queue empty");
    }
}

bool CoreState::AnyInterruptPending() const {
    const auto& lines = Machine().interrupts();
    for (const auto& [vector, objs] : connections) {
        if (objs.empty()) continue;
        if (vector < line_service.size() && line_service[vector].masked) continue;
        if (lines.Asserted(static_cast<int>(vector))) return true;
    }
    return false;
}

void CoreState::DispatchInterrupts() {
    sim::Scheduler& s = Sched();
    // Passes over one still-asserted line without time moving: a line nobody clears.
    constexpr int kStormLimit = 10000;
    sim::Nanos storm_time = -1;
    int storm_passes = 0;
    for (;;) {
        if (stopping) return;
        auto& lines = Machine().interrupts();
        // Level-sensitive lines are served as long as they stay asserted; masked lines come
        // back once they are released.
        for (size_t vector = 0; vector < line_service.size(); ++vector) {
            bool& on = line_service[vector].masked;
            if (on && !lines.Asserted(static_cast<int>(vector))) on = false;
        }
        bool served = false;
        for (auto& [vector, objs] : connections) {
            if (objs.empty() || !lines.Asserted(static_cast<int>(vector))) continue;
            LineService& service = ServiceOf(vector);
            if (service.masked) continue;
            served = true;
            ++service.delivered;
            LineTiming* timing = TimingOf(vector);
            if (timing != nullptr && timing->first_pass) {
                timing->first_pass = false;
                timing->lateness.interrupt.Add(s.Now() - timing->due);
                timing->sampled = true;
            }
            serving_vector = vector;
            bool claimed = false;
            // A routine may connect or disconnect another object of its line; the walk goes on
            // over the list as it was (disconnected objects stay allocated, see `retired`).
            isr_snapshot.assign(objs.begin(), objs.end());
            for (InterruptObject* obj : isr_snapshot) {
                if (!obj->connected) continue;
                isr_context->level = obj->connection.Level;
                SpinLock* lock = obj->connection.Lock != nullptr ? obj->connection.Lock : &obj->own_lock;
                isr_in_routine = true;
                LockAcquire(lock);
                bool mine = obj->connection.Routine(obj, obj->connection.Context);
                LockRelease(lock);
                isr_in_routine = false;
                if (isr_context->level != obj->connection.Level) {
                    Violation("an interrupt service routine returned at level " +
                              std::to_string(isr_context->level));
                }
                if (mine) {
                    ++obj->serviced;
                    claimed = true;
                    break;
                }
            }
            serving_vector = -1;
            if (!claimed) {
                ++service.unclaimed;
                if (lines.Asserted(static_cast<int>(vector))) {
                    Violation("level-triggered interrupt line " + std::to_string(vector) +
                              " stays asserted and no service routine claims it");
                    service.masked = true;
                }
            }
            break;  // re-evaluate from the lowest vector after every pass
        }
        if (served) {
            if (s.Now() == storm_time) {
                if (++storm_passes > kStormLimit) {
                    Violation("interrupt storm: a line stays asserted although its routine claims it");
                    for (auto& [vector, objs] : connections) {
                        if (lines.Asserted(static_cast<int>(vector))) ServiceOf(vector).masked = true;
                    }
                }
            } else {
                storm_time = s.Now();
                storm_passes = 0;
            }
            continue;
        }
        isr_context->level = DEVICE_LEVEL_BASE;
        s.BlockIdle("no interrupt pending");
    }
}

namespace {
struct ObjectTable {
    struct Entry {
        int32_t refs = 1;
        std::function<void()> on_last;
    };
    std::unordered_map<void*, Entry> objects;
};
ObjectTable& Objects() {
    return Machine().Extension<ObjectTable>();
}
}  // namespace

void RegisterObject(void* object, std::function<void()> on_last_release) {
    Objects().objects[object] = ObjectTable::Entry{1, std::move(on_last_release)};
}

bool IsRegisteredObject(void* object) {
    return Objects().objects.count(object) != 0;
}

void ReleaseObject(void* object) {
    DereferenceObject(object);
}

bool TakeFailure(int64_t& count) {
    if (count == 0) return false;
    if (count > 0) --count;
    return true;
}

void ReportLevel(Irql level, Irql highest, const char* what) {
    Violation(std::string(what) + " at level " + std::to_string(level) + " (allowed up to " +
              std::to_string(highest) + ")");
}

int64_t BootSystemTime() {
    // 2026-12-15 00:00:00 UTC in 100-ns units since 1601-01-01.
    return 134102880000000000LL;
}

sim::Nanos DeadlineFrom(int64_t due_time) {
    sim::Nanos now = Sched().Now();
    if (due_time < 0) return now + (-due_time) * 100;
    sim::Nanos abs = (due_time - BootSystemTime()) * 100;
    return abs < now ? now : abs;
}

}  // namespace kern::detail

namespace kern {

void ReferenceObject(void* object) {
    auto& table = detail::Objects().objects;
    auto it = table.find(object);
    if (it == table.end()) {
        detail::Violation("reference taken on an object that does not exist");
        return;
    }
    ++it->second.refs;
}

void DereferenceObject(void* object) {
    auto& table = detail::Objects().objects;
    auto it = table.find(object);
    if (it == table.end()) {
        detail::Violation("reference dropped on an object that does not exist");
        return;
    }
    if (--it->second.refs > 0) return;
    auto fn = std::move(it->second.on_last);
    table.erase(it);
    if (fn) fn();
}

namespace inspect {

uint64_t DpcsRun() {
    return detail::Core().dpcs_run;
}
size_t DpcsQueued() {
    size_t n = 0;
    for (const auto& p : detail::Core().dpc) n += p.queue.size();
    return n;
}
void Lateness::Add(int64_t ns) {
    if (ns < 0) ns = 0;
    if (by_micro.empty()) by_micro.assign(kBuckets, 0);
    const auto micro = static_cast<size_t>(ns / 1000);
    ++by_micro[std::min(micro, kBuckets - 1)];
    ++count;
    max_ns = std::max(max_ns, ns);
}

int64_t Lateness::PercentileNs(double fraction) const {
    if (count == 0) return 0;
    // The rank of the sample sought, 1-based, rounded up.
    const double exact = fraction * static_cast<double>(count);
    uint64_t rank = static_cast<uint64_t>(exact);
    if (static_cast<double>(rank) < exact) ++rank;
    rank = std::clamp<uint64_t>(rank, 1, count);
    uint64_t seen = 0;
    for (size_t i = 0; i + 1 < by_micro.size(); ++i) {
        seen += by_micro[i];
        if (seen >= rank) return std::min<int64_t>(static_cast<int64_t>(i) * 1000, max_ns);
    }
    return max_ns;
}

const LineLateness* LatenessOf(uint32_t vector) {
    const auto& lines = detail::Core().line_timing;
    if (vector >= lines.size() || !lines[vector].sampled) return nullptr;
    return &lines[vector].lateness;
}

uint64_t InterruptsDelivered(uint32_t vector) {
    const auto& lines = detail::Core().line_service;
    return vector < lines.size() ? lines[vector].delivered : 0;
}
uint64_t InterruptsUnclaimed(uint32_t vector) {
    const auto& lines = detail::Core().line_service;
    return vector < lines.size() ? lines[vector].unclaimed : 0;
}
size_t InterruptConnections(uint32_t vector) {
    auto& m = detail::Core().connections;
    auto it = m.find(vector);
    return it == m.end() ? 0 : it->second.size();
}
void FailNextInterruptConnect(NtStatus status) {
    detail::Core().fail_next_connect = status;
}
uint32_t TimerResolution() {
    return detail::Core().timer_resolution;
}
bool TimerResolutionSet() {
    return detail::Core().timer_resolution_set;
}
std::vector<std::string> LiveSystemThreads() {
    std::vector<std::string> out;
    for (auto* t : detail::Core().threads) {
        if (t->process == nullptr && t->header.signal_state == 0) out.push_back(t->context->name());
    }
    return out;
}
size_t OpenThreadHandles() {
    return detail::Core().handles.size();
}

}  // namespace inspect
}  // namespace kern
