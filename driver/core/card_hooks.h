// How the core tells the parts above it what happened, and keeps their per-card state, without
// knowing them: they register routines and a state slot; the core runs and releases them.
#pragma once

#include <cstdint>

#include "driver/core/card.h"

namespace nelvo8 {

// A list of routines of the core's or of a part's own: added once each, run in the order added.
// False when the list is full.
bool AddHook(CardHookList* list, CardHookRoutine routine);
void RunHooks(const CardHookList* list, CardCore* core, uint32_t a, uint32_t b);

// Adds a routine for one kind of news; a routine already there is not added twice. False when
// the kind is unknown or its list is full.
bool AddCardHook(CardCore* core, CardHookKind kind, CardHookRoutine routine);
// Calls the routines of a kind in the order they were added.
void RunCardHooks(CardCore* core, CardHookKind kind, uint32_t a, uint32_t b);

// A part's per-card state: nullptr until the part has set it.
void* CardPartState(const CardCore* core, CardPart part);
void SetCardPart(CardCore* core, CardPart part, void* state, void (*release)(CardCore*, void*));
// Hands every part's state to its release routine (the core is going).
void ReleaseCardParts(CardCore* core);

}  // namespace nelvo8
