// The processor's extended state: the vector registers wider than 16 bytes and their control.
// The system keeps the 16-byte registers of kernel code across interrupts and switches, and
// nothing wider: kernel code that wants the 32-byte (or 64-byte) registers saves the extended
// state first and restores it when done, on the same thread or DPC, at the same level. Saves
// nest; each restore gives back the newest save of its caller. A broken rule is reported to the
// machine as a violation.
#pragma once

#include <cstdint>

#include "platform/kernel/types.h"

namespace kern {

// Parts of the extended state, as bits of a save's mask (the processor's own numbering).
constexpr uint64_t XSTATE_MASK_AVX = uint64_t{1} << 2;                // upper halves of the 32-byte registers
constexpr uint64_t XSTATE_MASK_AVX512 = uint64_t{7} << 5;             // mask registers, 64-byte registers
constexpr uint64_t XSTATE_MASK_WIDE = XSTATE_MASK_AVX | XSTATE_MASK_AVX512;

// Where a save keeps the state it took; the caller's (on its stack, as a rule), untouched by
// the caller from the save until the restore.
struct XStateSave {
    uint64_t mask = 0;       // the parts saved
    void* owner = nullptr;   // the context that saved
    Irql level = 0;          // the level it saved at
    bool held = false;       // between the save and its restore
};

// The parts of the extended state the processor and the system support, of those in `mask`.
uint64_t EnabledExtendedFeatures(uint64_t mask);

// Saves the parts `mask` names, so that the caller may use them until it restores. Any level up
// to dispatch. STATUS_INVALID_PARAMETER for no buffer or a mask of no known part;
// STATUS_NOT_SUPPORTED when a part is not enabled on this processor. On failure nothing is
// saved, there is nothing to restore, and the caller must not touch the wider registers.
NtStatus SaveExtendedProcessorState(uint64_t mask, XStateSave* save);
// Gives back a state saved by SaveExtendedProcessorState: the caller's newest save still held,
// at the level it was taken.
void RestoreExtendedProcessorState(XStateSave* save);
// The parts the running thread or DPC holds saved now.
uint64_t ExtendedStateHeld();

}  // namespace kern
