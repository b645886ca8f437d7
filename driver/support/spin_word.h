// Spin words: the lightest lock of the driver, for the card's stream state and converter
// access that DPCs share with control requests. A 32-bit word taken 0 -> 1 by compare-and-
// exchange at dispatch level, with the level to restore kept in the fifth byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/types.h"

namespace nelvo8 {

struct SpinWord {
    int32_t word;         // 0 free, 1 taken
    kern::Irql saved;     // level of the holder before it took the word
    uint8_t reserved[3];
};
static_assert(sizeof(SpinWord) == 8);
static_assert(offsetof(SpinWord, word) == 0);
static_assert(offsetof(SpinWord, saved) == 4);

void InitializeSpinWord(SpinWord* w);
// A free spin word of its own allocation, or none.
SpinWord* NewSpinWord();
void FreeSpinWord(SpinWord** slot);
// Raises to dispatch level (callers above it stay where they are) and spins until the word is
// ours.
void AcquireSpinWord(SpinWord* w);
// Frees the word and returns to the level saved by AcquireSpinWord.
void ReleaseSpinWord(SpinWord* w);

}  // namespace nelvo8
