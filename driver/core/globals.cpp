/*
 * Stores the one driver-wide object pointer that Globals returns and SetGlobals replaces.
 */
#include "driver/core/globals.h"

namespace nelvo8 {

namespace {

DriverGlobals* g_globals = nullptr;

}  // namespace

DriverGlobals* Globals() {
    return g_globals;
}

void SetGlobals(DriverGlobals* globals) {
    g_globals = globals;
}

}  // namespace nelvo8
