#include "platform/kernel/xstate.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/kernel/internal/core.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace kern {

namespace {

// The host saves every register of the simulated machine's threads itself, so a save keeps no
// registers here: what it keeps is the record the rules are checked against.
struct XStateState : detail::MachineState<XStateState> {
    // The saves each context holds, oldest first.
    std::unordered_map<const sim::Context*, std::vector<XStateSave*>> held;
};

XStateState& State() {
    return detail::StateOf<XStateState>();
}

// The parts the host processor has and its system switches (the features register XCR0).
uint64_t HostEnabledParts() {
#if defined(__x86_64__) && defined(__GNUC__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return 0;
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const uint64_t xcr0 = uint64_t{hi} << 32 | lo;
    // Each wide part is usable only with the 16-byte state (bit 1) switched too, and the
    // 64-byte registers only with all three of their parts.
    uint64_t parts = 0;
    if ((xcr0 & 0x6) == 0x6) parts |= XSTATE_MASK_AVX;
    if ((parts & XSTATE_MASK_AVX) != 0 && (xcr0 & XSTATE_MASK_AVX512) == XSTATE_MASK_AVX512) {
        parts |= XSTATE_MASK_AVX512;
    }
    return parts;
#else
    return 0;
#endif
}

[[gnu::cold, gnu::noinline]] void Report(const std::string& what) {
    detail::Violation(what + " (" + detail::ContextName() + ")");
}

}  // namespace

uint64_t EnabledExtendedFeatures(uint64_t mask) {
    static const uint64_t parts = HostEnabledParts();
    return mask & parts;
}

NtStatus SaveExtendedProcessorState(uint64_t mask, XStateSave* save) {
    if (!detail::LevelAtMost(DISPATCH_LEVEL, "extended processor state saved")) return STATUS_UNSUCCESSFUL;
    if (save == nullptr || mask == 0 || (mask & ~XSTATE_MASK_WIDE) != 0) return STATUS_INVALID_PARAMETER;
    if (EnabledExtendedFeatures(mask) != mask) return STATUS_NOT_SUPPORTED;
    sim::Context* self = detail::Sched().Current();
    std::vector<XStateSave*>& mine = State().held[self];
    if (save->held && std::find(mine.begin(), mine.end(), save) != mine.end()) {
        // Its first save would be lost: the restore of the outer one could not give it back.
        Report("extended processor state saved again into a save not yet restored");
        return STATUS_UNSUCCESSFUL;
    }
    save->mask = mask;
    save->owner = self;
    save->level = detail::LevelOf(self);
    save->held = true;
    mine.push_back(save);
    return STATUS_SUCCESS;
}

void RestoreExtendedProcessorState(XStateSave* save) {
    sim::Context* self = detail::Sched().Current();
    XStateState& state = State();
    std::vector<XStateSave*>& mine = state.held[self];
    if (save == nullptr || mine.empty() || mine.back() != save) {
        // Which rule the restore broke, judged by the kernel's own records rather than by what
        // the caller's buffer says.
        std::string why = "extended processor state restored that was never saved or is restored already";
        if (std::find(mine.begin(), mine.end(), save) != mine.end()) {
            why = "extended processor state restored out of order: a later save is still held";
        } else {
            for (const auto& [context, saves] : state.held) {
                if (context != self && std::find(saves.begin(), saves.end(), save) != saves.end()) {
                    why = "extended processor state restored by a context that did not save it";
                }
            }
        }
        Report(why);
        return;
    }
    const Irql level = detail::LevelOf(self);
    if (level != save->level) {
        Report("extended processor state restored at level " + std::to_string(level) + ", saved at level " +
               std::to_string(save->level));
        return;
    }
    mine.pop_back();
    save->held = false;
}

uint64_t ExtendedStateHeld() {
    XStateState& state = State();
    const auto it = state.held.find(detail::Sched().Current());
    uint64_t parts = 0;
    if (it != state.held.end()) {
        for (const XStateSave* s : it->second) parts |= s->mask;
    }
    return parts;
}

}  // namespace kern
