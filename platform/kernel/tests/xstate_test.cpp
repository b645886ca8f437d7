// Saving and restoring the extended processor state: saves nest per thread or DPC, and every
// restore that does not give back the caller's newest save, at its level, is a violation.
#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"
#include "platform/kernel/xstate.h"
#include "sim/machine.h"

namespace kern {
namespace {

// The thread's outer save stays held across a nested save and restore at dispatch level, and a DPC
// queued meanwhile sees none of it and can hold a save of its own.
TEST(KernelXState, SavesNestAndEachContextHoldsItsOwn) {
    sim::Machine m(sim::RecordingViolations());
    // EnabledExtendedFeatures gives the enabled part of the mask, so zero means the processor
    // lacks the 32-byte registers and nothing below could succeed.
    if (EnabledExtendedFeatures(XSTATE_MASK_AVX) == 0) GTEST_SKIP() << "the processor has no 32-byte registers";
    // Static because the DPC routine is a captureless lambda turned into a function pointer, which
    // can reach only storage that outlives the call, not the test's locals.
    static uint64_t held_in_dpc;
    static uint64_t held_in_dpc_after;
    static NtStatus dpc_status;
    // All ones is neither 0 nor XSTATE_MASK_AVX, so if the DPC never ran both later checks on
    // these values fail.
    held_in_dpc = held_in_dpc_after = ~uint64_t{0};

    XStateSave outer;
    // ASSERT rather than EXPECT, so no restore below runs against a buffer that was never saved,
    // which would itself be a violation.
    ASSERT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
    EXPECT_EQ(ExtendedStateHeld(), XSTATE_MASK_AVX);

    // A DPC at dispatch level, on its own context: the thread's save is not its own.
    Dpc dpc;
    // Records what is held before and after its own save; the thread's outer save belongs to the
    // thread's context, so the DPC expects 0 first and then only its own save.
    InitializeDpc(&dpc, [](Dpc*, void*, void*, void*) {
        held_in_dpc = ExtendedStateHeld();
        XStateSave save;
        dpc_status = SaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
        if (dpc_status == STATUS_SUCCESS) {
            held_in_dpc_after = ExtendedStateHeld();
            RestoreExtendedProcessorState(&save);
        }
    }, nullptr);
    // The inner save is made and restored while at dispatch level, since a restore at another
    // level than its save is a violation.
    Irql old = RaiseToDispatch();
    InsertQueueDpc(&dpc, nullptr, nullptr);
    XStateSave inner;
    ASSERT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
    RestoreExtendedProcessorState(&inner);
    LowerIrql(old);
    // The DPC has run by the time the level is back down, so its recorded values are final here.
    EXPECT_EQ(held_in_dpc, 0u);
    EXPECT_EQ(dpc_status, STATUS_SUCCESS);
    EXPECT_EQ(held_in_dpc_after, XSTATE_MASK_AVX);

    EXPECT_EQ(ExtendedStateHeld(), XSTATE_MASK_AVX);  // the outer save outlives the inner one
    RestoreExtendedProcessorState(&outer);
    EXPECT_EQ(ExtendedStateHeld(), 0u);
    // The same buffer serves again once restored.
    ASSERT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
    RestoreExtendedProcessorState(&outer);
    // Streamed only when the expectation fails, so the first recorded violation is printed.
    EXPECT_TRUE(m.violations().empty()) << m.violations().front();
}

// A refused save, whether for a null buffer, a zero mask, a reserved bit or a part the processor
// lacks, leaves nothing held and records no violation.
TEST(KernelXState, RefusedSavesHoldNothing) {
    sim::Machine m(sim::RecordingViolations());
    XStateSave save;
    EXPECT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SaveExtendedProcessorState(0, &save), STATUS_INVALID_PARAMETER);
    // The 16-byte registers (state bit 1) are the system's to keep, not a caller's.
    EXPECT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX | 2, &save), STATUS_INVALID_PARAMETER);
    // Each part saves exactly when the processor has it enabled.
    for (uint64_t part : {XSTATE_MASK_AVX, XSTATE_MASK_AVX512}) {
        // Enabled only when every bit of the part is enabled, since the call returns the enabled
        // subset of the mask.
        const bool enabled = EnabledExtendedFeatures(part) == part;
        SCOPED_TRACE(testing::Message() << "part mask " << part << (enabled ? ", enabled" : ", not enabled"));
        XStateSave s;
        // A part the processor has not enabled is refused with STATUS_NOT_SUPPORTED instead of
        // being saved partly.
        ASSERT_EQ(SaveExtendedProcessorState(part, &s), enabled ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
        EXPECT_EQ(ExtendedStateHeld(), enabled ? part : 0u);
        // Only a successful save is restored; restoring a refused one would be the "never saved"
        // violation.
        if (enabled) RestoreExtendedProcessorState(&s);
    }
    EXPECT_EQ(ExtendedStateHeld(), 0u);
    EXPECT_TRUE(m.violations().empty()) << m.violations().front();
}

// Each case runs on a fresh machine that records violations and must produce the one named in its
// expected text.
TEST(KernelXState, BrokenRulesAreViolations) {
    struct Case {
        const char* name;
        void (*run)();
        const char* expected;
    };
    // Static for the same reason as in the first test: the case lambdas are captureless function
    // pointers.
    static XStateSave a;
    static XStateSave b;
    static Dpc dpc;
    const Case cases[] = {
        {"restore without a save", [] { RestoreExtendedProcessorState(&a); }, "never saved"},
        {"restore after a refused save",
         [] {
             EXPECT_EQ(SaveExtendedProcessorState(0, &a), STATUS_INVALID_PARAMETER);
             RestoreExtendedProcessorState(&a);
         },
         "never saved"},
        {"restored twice",
         [] {
             ASSERT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &a), STATUS_SUCCESS);
             RestoreExtendedProcessorState(&a);
             RestoreExtendedProcessorState(&a);
         },
         "restored already"},
        {"outer restored before inner",
         [] {
             ASSERT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &a), STATUS_SUCCESS);
             ASSERT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &b), STATUS_SUCCESS);
             RestoreExtendedProcessorState(&a);
             // The out-of-order restore is refused, so both saves are still held and the mask is
             // unchanged.
             EXPECT_EQ(ExtendedStateHeld(), XSTATE_MASK_AVX);  // refused: both still held
         },
         "out of order"},
        {"saved again before its restore",
         [] {
             ASSERT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &a), STATUS_SUCCESS);
             // Saving into a buffer that is still held fails with STATUS_UNSUCCESSFUL and leaves
             // the first save in place.
             EXPECT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &a), STATUS_UNSUCCESSFUL);
         },
         "saved again"},
        {"save above dispatch level",
         [] {
             // Above dispatch level the save is refused, so nothing is held once the level is
             // lowered again.
             const Irql old = RaiseIrql(DEVICE_LEVEL_BASE);
             EXPECT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &a), STATUS_UNSUCCESSFUL);
             LowerIrql(old);
             EXPECT_EQ(ExtendedStateHeld(), 0u);
         },
         "saved at level 3"},
        {"restore at another level than the save",
         [] {
             ASSERT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &a), STATUS_SUCCESS);
             const Irql old = RaiseToDispatch();
             // Saved at passive level (0) but restored at dispatch level (2); the expected text
             // names both levels.
             RestoreExtendedProcessorState(&a);
             LowerIrql(old);
         },
         "restored at level 2, saved at level 0"},
        {"restore by a DPC of a thread's save",
         [] {
             ASSERT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &a), STATUS_SUCCESS);
             InitializeDpc(&dpc, [](Dpc*, void*, void*, void*) { RestoreExtendedProcessorState(&a); }, nullptr);
             const Irql old = RaiseToDispatch();
             InsertQueueDpc(&dpc, nullptr, nullptr);
             LowerIrql(old);
             // A DPC cannot restore a save made by the thread, so the thread still holds it
             // afterwards.
             EXPECT_EQ(ExtendedStateHeld(), XSTATE_MASK_AVX);
         },
         "did not save it"},
        {"a DPC that returns holding its save",
         [] {
             InitializeDpc(&dpc, [](Dpc*, void*, void*, void*) {
                 // The DPC saves into b and returns without restoring it.
                 EXPECT_EQ(SaveExtendedProcessorState(XSTATE_MASK_AVX, &b), STATUS_SUCCESS);
             }, nullptr);
             const Irql old = RaiseToDispatch();
             InsertQueueDpc(&dpc, nullptr, nullptr);
             LowerIrql(old);
         },
         "returned holding a save"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GTEST_SKIP returns from the whole test, so on such a processor no case after the current
        // one runs either.
        if (EnabledExtendedFeatures(XSTATE_MASK_AVX) == 0) GTEST_SKIP() << "the processor has no 32-byte registers";
        // The buffers are static, so a case that left a save held would otherwise hand its state
        // to the next case.
        a = XStateSave{};
        b = XStateSave{};
        // A machine per case, so that each case's violations and held saves are checked alone.
        sim::Machine m(sim::RecordingViolations());
        c.run();
        // On failure the first recorded violation, if any, shows what was reported instead.
        EXPECT_TRUE(m.HasViolation(c.expected)) << (m.violations().empty() ? "no violation" : m.violations()[0]);
    }
}

}  // namespace
}  // namespace kern
