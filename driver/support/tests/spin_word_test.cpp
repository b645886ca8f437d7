// Spin words: level handling and mutual exclusion between contexts.
#include <gtest/gtest.h>

#include "driver/support/pool_tags.h"
#include "driver/support/spin_word.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

TEST(SpinWord, RaisesToDispatchAndRestoresTheCallersLevel) {
    sim::Machine machine;
    SpinWord* w = NewSpinWord();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagSpinWord).outstanding, 1u);
    for (kern::Irql level : {kern::PASSIVE_LEVEL, kern::APC_LEVEL, kern::DISPATCH_LEVEL}) {
        SCOPED_TRACE(static_cast<int>(level));
        kern::Irql old = kern::RaiseIrql(level);
        // Acquiring from any of the three levels leaves the caller at dispatch level with the word
        // set to 1.
        AcquireSpinWord(w);
        EXPECT_EQ(kern::CurrentIrql(), kern::DISPATCH_LEVEL);
        EXPECT_EQ(w->word, 1);
        // Reads the SpinWord's raw bytes: the caller's level is stored at offset 4. Changing the
        // struct layout breaks this check.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(w)[4], level);
        ReleaseSpinWord(w);
        EXPECT_EQ(w->word, 0);
        EXPECT_EQ(kern::CurrentIrql(), level);
        kern::LowerIrql(old);
    }
    FreeSpinWord(&w);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagSpinWord).outstanding, 0u);
}

// inside counts the contexts currently holding the word. overlaps counts each time more than one
// held it at once.
struct Shared {
    SpinWord word;
    int counter;
    int inside;
    int overlaps;
};

// Two hundred read–yield–write increments. Any lapse in exclusion would lose an increment or raise
// overlaps.
void Hammer(void* context) {
    auto* s = static_cast<Shared*>(context);
    for (int i = 0; i < 200; ++i) {
        AcquireSpinWord(&s->word);
        if (++s->inside != 1) ++s->overlaps;
        int seen = s->counter;
        // Give the other side every chance to barge in while the word is held.
        kern::YieldProcessor();
        s->counter = seen + 1;
        --s->inside;
        ReleaseSpinWord(&s->word);
        kern::YieldProcessor();
    }
}

TEST(SpinWord, KeepsContendingContextsApart) {
    sim::Machine machine;
    // Zero-initializes the counters. InitializeSpinWord prepares a word that did not come from
    // NewSpinWord.
    Shared shared{};
    InitializeSpinWord(&shared.word);
    kern::Handle threads[3];
    for (auto& t : threads) ASSERT_EQ(kern::CreateSystemThread(&t, Hammer, &shared), kern::STATUS_SUCCESS);
    for (auto& t : threads) {
        void* object = nullptr;
        // Each thread is waited on through its object, then the reference and the handle are both
        // dropped.
        ASSERT_EQ(kern::ReferenceObjectByHandle(t, &object), kern::STATUS_SUCCESS);
        EXPECT_EQ(kern::WaitForSingleObject(object, nullptr), kern::STATUS_SUCCESS);
        kern::DereferenceObject(object);
        kern::CloseHandle(t);
    }
    EXPECT_EQ(shared.overlaps, 0);
    // Three threads of 200 increments each give 600 only if none was lost.
    EXPECT_EQ(shared.counter, 600);
}

}  // namespace
}  // namespace nelvo8
