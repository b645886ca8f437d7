// The card's core is made whole or not at all: a creation that fails at any step gives back
// everything it took, so the caller never holds a half-made core.
#include "driver/card_core.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "driver/bringup.h"
#include "driver/control_device.h"
#include "driver/core/globals.h"
#include "driver/mixer/mixer.h"
#include "driver/tests/plugged_card.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/inspect/pool.h"

namespace nelvo8 {
namespace {

// What a core can hold on to, outside itself.
struct Holdings {
    std::map<kern::PoolTag, uint64_t> outstanding;
    size_t adapters = 0;
    size_t common_buffers = 0;
    int32_t core_count = 0;

    static Holdings Now() {
        Holdings h;
        for (kern::PoolTag tag : kern::inspect::PoolTags()) {
            const uint64_t n = kern::inspect::PoolLedger(tag).outstanding;
            if (n != 0) h.outstanding[tag] = n;
        }
        for (const auto& a : kern::inspect::LiveDmaAdapters()) {
            ++h.adapters;
            h.common_buffers += a.common_buffers;
        }
        h.core_count = Globals()->core_count;
        return h;
    }
    std::string Describe() const {
        std::ostringstream s;
        for (const auto& [tag, n] : outstanding) s << kern::inspect::TagName(tag) << '=' << n << ' ';
        s << "adapters=" << adapters << " buffers=" << common_buffers << " cores=" << core_count;
        return s.str();
    }
    bool operator==(const Holdings&) const = default;
    friend void PrintTo(const Holdings& h, std::ostream* os) { *os << h.Describe(); }
};

uint64_t AllocationsSoFar() {
    uint64_t n = 0;
    for (kern::PoolTag tag : kern::inspect::PoolTags()) n += kern::inspect::PoolLedger(tag).allocations;
    return n;
}

// The plugged card loses its core, as it stands before bring-up makes one, and each test makes
// it anew; the card's removal copes with a core or without one.
class CoreCreation : public PluggedCard {
  protected:
    void SetUp() override {
        PluggedCard::SetUp();
        if (HasFatalFailure()) return;
        StopCard(inst_);
        DestroyCore(inst_);
        ASSERT_EQ(inst_->core, nullptr);
        pdo_ = Globals()->slots[inst_->slot].pdo;
        ASSERT_NE(pdo_, nullptr);
        bare_ = Holdings::Now();
    }
    void TearDown() override {
        kern::inspect::ClearPoolFailures();
        kern::inspect::Knobs().fail_common_buffers = 0;
        PluggedCard::TearDown();
    }

    // A creation that failed: an error, no core anywhere, and nothing held that was not held
    // before it began.
    void ExpectNothingLeft(kern::NtStatus status, CardCore* out) {
        EXPECT_FALSE(kern::NtSuccess(status));
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(inst_->core, nullptr);
        ControlDeviceDescriptor* cd = DescriptorOf(inst_->control_device[0]);
        ASSERT_NE(cd, nullptr);
        EXPECT_EQ(cd->lock_context, nullptr);
        EXPECT_EQ(inst_->dma_adapter, nullptr);
        EXPECT_EQ(Holdings::Now(), bare_);
    }

    kern::DeviceObject* pdo_ = nullptr;
    Holdings bare_;
};

TEST_F(CoreCreation, AWholeCoreIsLinkedEverywhereAndItsDestructionGivesEverythingBack) {
    CardCore* core = nullptr;
    ASSERT_EQ(CreateCardCore(Globals(), inst_, pdo_, CardCoreOptions{}, &core), kern::STATUS_SUCCESS);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(inst_->core, core);
    EXPECT_EQ(DescriptorOf(inst_->control_device[0])->lock_context, core);
    EXPECT_EQ(core->constructed, 1u);
    EXPECT_NE(core->control_mutex, nullptr);
    EXPECT_NE(core->work_queue, nullptr);
    EXPECT_NE(inst_->dma_adapter, nullptr);
    EXPECT_EQ(MixerOf(core).built, 1u);
    EXPECT_EQ(Globals()->core_count, bare_.core_count + 1);
    // A card that holds a core is not given a second one over it.
    CardCore* second = core;
    EXPECT_FALSE(kern::NtSuccess(CreateCardCore(Globals(), inst_, pdo_, CardCoreOptions{}, &second)));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(inst_->core, core);

    DestroyCardCore(inst_);
    EXPECT_EQ(inst_->core, nullptr);
    EXPECT_EQ(Holdings::Now(), bare_);
}

TEST_F(CoreCreation, WithoutTheWorkerTheCoreHasNoQueue) {
    CardCore* core = nullptr;
    CardCoreOptions options;
    options.start_worker = false;
    ASSERT_EQ(CreateCardCore(Globals(), inst_, pdo_, options, &core), kern::STATUS_SUCCESS);
    EXPECT_EQ(core->work_queue, nullptr);
    EXPECT_EQ(core->constructed, 1u);
    DestroyCardCore(inst_);
    EXPECT_EQ(Holdings::Now(), bare_);
}

// Every allocation a creation makes is refused in turn: the mutex, the worker, the ring's
// adapter, the mixer's state. Each refusal that stops the creation leaves nothing behind; one
// the creation survives gives a whole core that goes without a trace.
TEST_F(CoreCreation, ARefusedAllocationAtAnyStepLeavesNothingBehind) {
    const uint64_t first = AllocationsSoFar();
    CardCore* core = nullptr;
    ASSERT_EQ(CreateCardCore(Globals(), inst_, pdo_, CardCoreOptions{}, &core), kern::STATUS_SUCCESS);
    const uint64_t steps = AllocationsSoFar() - first;
    DestroyCardCore(inst_);
    ASSERT_GE(steps, 3u);  // at least the core, its mutex and the mixer's state

    int failed = 0;
    for (uint64_t k = 0; k < steps; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        kern::inspect::FailAnyPoolAllocations(1, k);
        core = reinterpret_cast<CardCore*>(this);  // must be cleared by a failure
        const kern::NtStatus status = CreateCardCore(Globals(), inst_, pdo_, CardCoreOptions{}, &core);
        kern::inspect::ClearPoolFailures();
        if (kern::NtSuccess(status)) {
            EXPECT_EQ(inst_->core, core);
            DestroyCardCore(inst_);
            EXPECT_EQ(Holdings::Now(), bare_);
        } else {
            ++failed;
            ExpectNothingLeft(status, core);
        }
    }
    // The core's own allocation comes first and nothing can be made without it.
    EXPECT_GE(failed, 3);
}

TEST_F(CoreCreation, ARingThatCannotBeHadLeavesNothingBehind) {
    struct Case {
        const char* what;
        bool no_pdo;
        int64_t fail_common_buffers;
    };
    const Case cases[] = {
        {"no device for the ring", true, 0},
        {"the common buffer refused", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kern::inspect::Knobs().fail_common_buffers = c.fail_common_buffers;
        CardCore* core = nullptr;
        const kern::NtStatus status =
            CreateCardCore(Globals(), inst_, c.no_pdo ? nullptr : pdo_, CardCoreOptions{}, &core);
        kern::inspect::Knobs().fail_common_buffers = 0;
        EXPECT_EQ(status, kern::STATUS_NO_MEMORY);
        ExpectNothingLeft(status, core);
    }
}

}  // namespace
}  // namespace nelvo8
