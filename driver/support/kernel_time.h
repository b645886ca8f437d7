// Delays and clocks of the driver. Time comes only from the kernel's tick count and
// performance counter, so that the driver runs the same in the simulated machine.
#pragma once

#include <cstdint>

namespace nelvo8 {

// Waits `milliseconds`: above APC level by polling the millisecond clock (nothing may block
// there), else by a relative kernel wait.
void Delay(uint32_t milliseconds);
// The system tick count times the tick length, in milliseconds.
uint64_t MillisecondClock();
// The performance counter in nanoseconds.
uint64_t NanosecondClock();
// Counter ticks to nanoseconds without overflow for any non-negative counter: whole seconds
// and the remainder are scaled apart. 0 for a non-positive frequency or a negative count.
uint64_t CounterToNanoseconds(int64_t counter, int64_t frequency);

}  // namespace nelvo8
