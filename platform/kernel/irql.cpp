#include "platform/kernel/irql.h"

#include "platform/kernel/internal/core.h"

namespace kern {

namespace {
sim::Context* Running() {
    sim::Context* c = detail::Sched().Current();
    if (c == nullptr) detail::Violation("kernel call from a thread that is not part of the machine");
    return c;
}
}  // namespace

Irql CurrentIrql() {
    sim::Context* c = detail::Sched().Current();
    return c == nullptr ? PASSIVE_LEVEL : static_cast<Irql>(c->level);
}

Irql RaiseIrql(Irql new_level) {
    sim::Context* c = Running();
    if (c == nullptr) return PASSIVE_LEVEL;
    Irql old = static_cast<Irql>(c->level);
    if (new_level < old) {
        detail::Violation("raise to level " + std::to_string(new_level) + " from the higher level " +
                          std::to_string(old));
        return old;
    }
    c->level = new_level;
    return old;
}

void LowerIrql(Irql new_level) {
    sim::Context* c = Running();
    if (c == nullptr) return;
    if (new_level > c->level) {
        detail::Violation("lower to level " + std::to_string(new_level) + " from the lower level " +
                          std::to_string(c->level));
        return;
    }
    c->level = new_level;
    // Work held back by the higher level (queued DPCs, pending interrupts) runs now.
    if (!detail::Sched().InEvent()) detail::Sched().Yield();
}

Irql RaiseToDispatch() {
    return RaiseIrql(DISPATCH_LEVEL);
}

}  // namespace kern
