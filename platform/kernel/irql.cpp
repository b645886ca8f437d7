/*
 * Keeps the interrupt-request level of the running simulated context and checks each change
 * against it. Raise and lower read and write the level stored on the scheduler's current context.
 * A change in the wrong direction, or a call from a thread outside the machine, is reported as a
 * violation, and the level is left as it was. Lowering also yields to the scheduler unless it
 * reports being in an event.
 */
#include "platform/kernel/irql.h"

#include "platform/kernel/internal/core.h"

namespace kern {

namespace {

[[gnu::cold, gnu::noinline]] void ReportOutside() {
    detail::Violation("kernel call from a thread that is not part of the machine");
}

sim::Context* Running() {
    sim::Context* c = detail::Sched().Current();
    if (c == nullptr) ReportOutside();
    return c;
}

[[gnu::cold, gnu::noinline]] void ReportChange(const char* change, Irql new_level, const char* from, int level) {
    detail::Violation(std::string(change) + " to level " + std::to_string(new_level) + " from the " + from +
                      " level " + std::to_string(level));
}

}  // namespace

Irql CurrentIrql() {
    return detail::Level();
}

Irql RaiseIrql(Irql new_level) {
    sim::Context* c = Running();
    if (c == nullptr) return PASSIVE_LEVEL;
    Irql old = static_cast<Irql>(c->level);
    // Equal levels pass: raising from DISPATCH_LEVEL to DISPATCH_LEVEL succeeds and returns
    // DISPATCH_LEVEL.
    if (new_level < old) {
        ReportChange("raise", new_level, "higher", old);
        return old;
    }
    c->level = new_level;
    return old;
}

void LowerIrql(Irql new_level) {
    sim::Scheduler& s = detail::Sched();
    sim::Context* c = s.Current();
    if (c == nullptr) {
        ReportOutside();
        return;
    }
    if (new_level > c->level) {
        ReportChange("lower", new_level, "lower", c->level);
        return;
    }
    c->level = new_level;
    // Work held back by the higher level (queued DPCs, pending interrupts) runs now.
    if (!s.InEvent()) s.Yield();
}

Irql RaiseToDispatch() {
    return RaiseIrql(DISPATCH_LEVEL);
}

}  // namespace kern
