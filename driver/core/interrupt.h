// The card's interrupt service routine and its DPC. The routine only classifies the status
// word and counts; the DPC moves the DMA position on by half a ring at a time.
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

// Sets the interrupt masks of a new core.
void InitInterruptMasks(CardCore* core);

// The interrupt service routine's work for a given driver object, with the card's
// CardInstance as the context: not handled unless `context` is one of the driver's listed cards
// and the status word shows one of the card's own events. (The routine that is connected is
// bring-up's: it serves the loaded driver's cards through this one.)
bool ServiceCardInterrupt(DriverGlobals* globals, void* context);

// The card's DPC, initialised on its control device and queued with the CardInstance as the
// second argument.
void CardDpc(kern::Dpc* dpc, void* device, void* arg1, void* instance);

// After the interrupt is disconnected and before the card's objects go: no card DPC is queued
// or running when this returns. Passive level.
void QuiesceCardDpc(CardInstance* instance);

}  // namespace nelvo8
