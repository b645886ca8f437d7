// The card's core is made whole or not at all: every part of it (mutex, worker, parameters,
// register table, MIDI ports, DMA ring, clock, transport, mixer, meters) exists once creation
// returns success, and nothing of it is left when creation fails.
#pragma once

#include "driver/core/card.h"
#include "driver/core/globals.h"

namespace nelvo8 {

struct CardCoreOptions {
    // The card worker runs the housekeeping the timer service hands out. The card gets its place
    // in the timer only when its interrupt starts, so with the worker off nothing runs on the
    // core by itself: suites that call the scans themselves and count what they write want that.
    bool start_worker = true;
};

// Builds the core of `instance` and links it to the instance, to the instance's control device
// and counts it among the driver's cores (the cards themselves are listed by their instances).
// On failure the instance is as before and `*out` is none.
kern::NtStatus CreateCardCore(DriverGlobals* globals, CardInstance* instance, kern::DeviceObject* pdo,
                              const CardCoreOptions& options, CardCore** out);

// The reverse of CreateCardCore; the instance is left without a core. The parameters are not
// saved here: only bring-up knows whether the card ran long enough for them to mean anything.
void DestroyCardCore(CardInstance* instance);

}  // namespace nelvo8
