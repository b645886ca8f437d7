/*
 * Keeps the set of raised cause bits and drives the controller's line only when that set goes from
 * empty to non-empty or back, counting each cause's raises and its raises while already held.
 */
#include "sim/card/interrupt_line.h"

#include "sim/interrupts.h"

namespace sim {

InterruptLine::InterruptLine(InterruptController& controller, int vector, const void* source)
    : controller_(controller), vector_(vector), source_(source) {}

InterruptLine::~InterruptLine() {
    // A line destroyed while causes remain releases the controller's line first.
    if (causes_ != 0) Drive(false);
}

void InterruptLine::Raise(uint32_t causes) {
    for (uint32_t rest = causes; rest != 0; rest &= rest - 1) {
        // Lowest set bit: rest 0b0110 gives 0b0010; the loop step then clears it.
        const uint32_t bit = rest & (~rest + 1);
        ++raised_[Bit(bit)];
        if ((causes_ & bit) != 0) ++merged_[Bit(bit)];
    }
    bool was = causes_ != 0;
    causes_ |= causes;
    if (!was && causes_ != 0) {
        ++assertions_;
        Drive(true);
    }
}

void InterruptLine::Lower(uint32_t causes) {
    bool was = causes_ != 0;
    causes_ &= ~causes;
    if (was && causes_ == 0) Drive(false);
}

void InterruptLine::Drive(bool asserted) {
    controller_.Drive(vector_, source_, asserted);
}

}  // namespace sim
