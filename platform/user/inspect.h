// Knobs and views of the user-mode services, for tests and the rig.
#pragma once

#include <cstdint>

namespace user::inspect {

// How long the system had been up, in milliseconds, when the machine's clock started: the
// multimedia time at machine time zero. A test sets it near 2^32 to see the time wrap.
void SetUptimeAtStart(uint64_t milliseconds);

// Threads of user mode that have not ended (created by CreateThread).
size_t LiveThreads();

}  // namespace user::inspect
