// The card's interrupt service routine and its DPC. The routine only classifies the status
// word and counts; the DPC moves the DMA position on by half a ring at a time.
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

// Sets the interrupt masks of a new core.
void InitInterruptMasks(CardCore* core);

// The interrupt service routine's work for a given driver object, with the card's
// CardInstance as the context: not handled unless `context` is a card of that driver and the
// status word shows one of the card's own events. (The routine that is connected is bring-up's:
// it serves the loaded driver's cards through this one.) Every card connects its own interrupt
// and disconnects it before any of its objects go, which is what keeps the context alive.
bool ServiceCardInterrupt(DriverGlobals* globals, void* context);

// The card's DPC, initialised on its control device and queued with the CardInstance as the
// second argument.
void CardDpc(kern::Dpc* dpc, void* device, void* arg1, void* instance);

// Right after the interrupt is disconnected and before anything a DPC reaches goes (the core,
// the ring, the control device): no card DPC is queued or running when this returns. Passive
// level.
void QuiesceCardDpc(CardInstance* instance);

}  // namespace nelvo8
