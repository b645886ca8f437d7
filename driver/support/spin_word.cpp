/*
 * Implements spin words: allocation in non-paged pool under their own tag, and a lock that raises
 * to dispatch level, takes the word 0 to 1 by compare-and-exchange, and on release stores 0 and
 * lowers back to the saved level.
 */
#include "driver/support/spin_word.h"

#include "driver/support/pool_tags.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/thread.h"

namespace nelvo8 {

void InitializeSpinWord(SpinWord* w) {
    if (w == nullptr) return;
    *w = {};
}

SpinWord* NewSpinWord() {
    return static_cast<SpinWord*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, sizeof(SpinWord), kTagSpinWord));
}

void FreeSpinWord(SpinWord** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    kern::FreePool(*slot, kTagSpinWord);
    *slot = nullptr;
}

void AcquireSpinWord(SpinWord* w) {
    if (w == nullptr) return;
    kern::Irql old = kern::CurrentIrql();
    // A caller already at or above dispatch stays at its level, and the release then does not
    // lower it.
    if (old < kern::DISPATCH_LEVEL) kern::RaiseToDispatch();
    while (kern::InterlockedCompareExchange(&w->word, 1, 0) != 0) kern::YieldProcessor();
    // Only the holder writes the saved level, and only after the word is its own.
    w->saved = old;
}

void ReleaseSpinWord(SpinWord* w) {
    if (w == nullptr) return;
    // Read before the word is freed, since the next holder overwrites the saved level once the
    // word is free.
    kern::Irql old = w->saved;
    kern::InterlockedExchange(&w->word, 0);
    if (old < kern::DISPATCH_LEVEL) kern::LowerIrql(old);
}

}  // namespace nelvo8
