// Rundown protection: the owner's run-down waits for every holder and lets nobody new in.
#include "platform/kernel/rundown.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/kernel.h"
#include "sim/machine.h"

namespace kern {
namespace {

// The flag is set by the waiting thread once WaitForRundown has returned.
struct Owner {
    RundownRef ref;
    bool run_down = false;
};

// Thread body: blocks until every holder has released, then records that the wait is over.
void RunDown(void* context) {
    auto* owner = static_cast<Owner*>(context);
    WaitForRundown(&owner->ref);
    owner->run_down = true;
}

// Takes a reference to the thread object so it can be waited on, waits for the thread to end, then
// drops the reference and closes the handle.
void Join(Handle h) {
    void* thread = nullptr;
    ASSERT_EQ(ReferenceObjectByHandle(h, &thread), STATUS_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(thread, nullptr), STATUS_SUCCESS);
    DereferenceObject(thread);
    CloseHandle(h);
}

TEST(KernelRundown, TheRunDownWaitsForEveryHolderAndRefusesNewOnes) {
    sim::Machine m;
    Owner owner;
    InitializeRundown(&owner.ref);
    // Two holders are in before the waiting thread starts.
    ASSERT_TRUE(AcquireRundown(&owner.ref));
    ASSERT_TRUE(AcquireRundown(&owner.ref));
    Handle h = nullptr;
    ASSERT_EQ(CreateSystemThread(&h, RunDown, &owner), STATUS_SUCCESS);
    // One simulated millisecond lets the thread start its wait, which cannot finish with holders
    // left.
    m.RunFor(sim::kMilli);
    EXPECT_FALSE(owner.run_down);
    // Once a run-down wait has begun, new holders are refused even though old ones remain.
    EXPECT_FALSE(AcquireRundown(&owner.ref));
    ReleaseRundown(&owner.ref);
    m.RunFor(sim::kMilli);
    EXPECT_FALSE(owner.run_down) << "one holder is left";
    // The last holder may leave from a DPC.
    const Irql old = RaiseToDispatch();
    ReleaseRundown(&owner.ref);
    LowerIrql(old);
    m.RunFor(sim::kMilli);
    EXPECT_TRUE(owner.run_down);
    Join(h);

    // Run down once more: at once, and still closed.
    WaitForRundown(&owner.ref);
    EXPECT_FALSE(AcquireRundown(&owner.ref));
    // Opened again it serves anew; without holders the run-down does not wait.
    ReInitializeRundown(&owner.ref);
    ASSERT_TRUE(AcquireRundown(&owner.ref));
    ReleaseRundown(&owner.ref);
    WaitForRundown(&owner.ref);
    EXPECT_FALSE(AcquireRundown(&owner.ref));
    // A second life waits for its holders as the first did.
    ReInitializeRundown(&owner.ref);
    ASSERT_TRUE(AcquireRundown(&owner.ref));
    // Reset, so that only the second thread can set the flag again.
    owner.run_down = false;
    ASSERT_EQ(CreateSystemThread(&h, RunDown, &owner), STATUS_SUCCESS);
    m.RunFor(sim::kMilli);
    EXPECT_FALSE(owner.run_down);
    ReleaseRundown(&owner.ref);
    m.RunFor(sim::kMilli);
    EXPECT_TRUE(owner.run_down);
    Join(h);
}

TEST(KernelRundown, MisuseIsAViolation) {
    struct Case {
        const char* what;
        void (*misuse)(RundownRef* ref);
        const char* message;
    };
    // Each case runs on a fresh recording machine and is checked by a fragment of its violation
    // message.
    const Case cases[] = {
        {"a release without a holder", [](RundownRef* ref) { ReleaseRundown(ref); }, "released more often"},
        {"opened again while held",
         [](RundownRef* ref) {
             // One holder is taken and kept, so the reinitialization happens while it is held.
             AcquireRundown(ref);
             ReInitializeRundown(ref);
         },
         "while it has holders"},
        {"a run-down above passive level",
         [](RundownRef* ref) {
             const Irql old = RaiseToDispatch();
             WaitForRundown(ref);
             LowerIrql(old);
         },
         "rundown waited for at level"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Machine m(sim::RecordingViolations());
        RundownRef ref;
        InitializeRundown(&ref);
        c.misuse(&ref);
        EXPECT_TRUE(m.HasViolation(c.message));
    }
}

}  // namespace
}  // namespace kern
