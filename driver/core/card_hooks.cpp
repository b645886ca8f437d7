/*
 * Keeps, per card core, a fixed-size list of callback routines for each hook kind and, per part,
 * one slot holding state with its release routine. AddCardHook and RunCardHooks check the kind and
 * forward to AddHook and RunHooks. ReleaseCardParts walks the slots from highest index down,
 * releasing and emptying each.
 */
#include "driver/core/card_hooks.h"

namespace nelvo8 {

bool AddHook(CardHookList* list, CardHookRoutine routine) {
    if (list == nullptr || routine == nullptr) return false;
    for (uint32_t i = 0; i < list->count; ++i) {
        // A routine already listed counts as success without a second entry, even when the list is
        // full.
        if (list->routines[i] == routine) return true;
    }
    if (list->count >= kMaxHooksPerKind) return false;
    list->routines[list->count++] = routine;
    return true;
}

void RunHooks(const CardHookList* list, CardCore* core, uint32_t a, uint32_t b) {
    if (list == nullptr) return;
    // Routines get the core and both values unchanged.
    for (uint32_t i = 0; i < list->count; ++i) list->routines[i](core, a, b);
}

bool AddCardHook(CardCore* core, CardHookKind kind, CardHookRoutine routine) {
    if (core == nullptr || kind >= kCardHookCount) return false;
    return AddHook(&core->hooks[kind], routine);
}

void RunCardHooks(CardCore* core, CardHookKind kind, uint32_t a, uint32_t b) {
    if (core == nullptr || kind >= kCardHookCount) return;
    RunHooks(&core->hooks[kind], core, a, b);
}

void* CardPartState(const CardCore* core, CardPart part) {
    if (core == nullptr || part >= kCardPartCount) return nullptr;
    return core->parts[part].state;
}

void SetCardPart(CardCore* core, CardPart part, void* state, void (*release)(CardCore*, void*)) {
    if (core == nullptr || part >= kCardPartCount) return;
    core->parts[part].state = state;
    // Setting a slot again overwrites both fields without calling the earlier release routine.
    core->parts[part].release = release;
}

void ReleaseCardParts(CardCore* core) {
    if (core == nullptr) return;
    // The parts above were made after the core's own pieces and go first, last made first.
    for (uint32_t p = kCardPartCount; p-- > 0;) {
        CardPartSlot& slot = core->parts[p];
        if (slot.state != nullptr && slot.release != nullptr) slot.release(core, slot.state);
        // Cleared even without a release routine, so calling this twice releases nothing twice.
        slot.state = nullptr;
        slot.release = nullptr;
    }
}

}  // namespace nelvo8
