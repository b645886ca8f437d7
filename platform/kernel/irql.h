// Interrupt-request levels. The simulated kernel keeps the level of the running context and
// enforces the rules: a raise never lowers, a lower never raises, no blocking wait at
// dispatch level or above. A broken rule is reported to the machine as a violation.
#pragma once

#include "platform/kernel/types.h"

namespace kern {

Irql CurrentIrql();
// Returns the previous level.
Irql RaiseIrql(Irql new_level);
void LowerIrql(Irql new_level);
Irql RaiseToDispatch();

}  // namespace kern
