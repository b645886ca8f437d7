// The one driver-wide pointer: the loaded driver's object, which holds every other driver-wide
// value. None before entry and after unload.
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

DriverGlobals* Globals();
// Driver entry sets it once the object is complete and clears it at unload.
void SetGlobals(DriverGlobals* globals);

}  // namespace nelvo8
