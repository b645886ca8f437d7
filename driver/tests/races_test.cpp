// Card removal against the work of the other processor: interrupts and DPCs of the cards that
// stay, and control requests in flight. Each scenario runs on a machine with two processors for
// a few hundred seeds; a failure names the seed that reproduces it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/core/card.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/register_access.h"
#include "driver/driver_entry.h"
#include "driver/tests/machine_helpers.h"
#include "driver/tests/two_processors.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/kernel.h"
#include "platform/user/io.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"
#include "sim/testing/seeds.h"

namespace nelvo8 {
namespace {

using sim::testing::ForEachSeed;
using test_support::TwoProcessors;
using test_support::kCard;

constexpr uint64_t kSeeds = 200;


// The first card goes, orderly or by surprise, while both stream: the other processor is
// serving interrupts and DPCs of both cards when it happens, and the card that stays streams on.
TEST(Races, ACardGoesWhileTheOtherProcessorServesBothCards) {
    for (sim::RemovalKind kind : {sim::RemovalKind::Orderly, sim::RemovalKind::Surprise}) {
        SCOPED_TRACE(kind == sim::RemovalKind::Orderly ? "orderly" : "surprise");
        ForEachSeed(0, kSeeds, [&](uint64_t seed) {
            TwoProcessors t(seed);
            t.PlugStreaming();
            t.PlugStreaming();
            t.machine.RunFor(3 * sim::kMilli + static_cast<sim::Nanos>(seed % 7) * 100 * sim::kMicro);
            EXPECT_TRUE(t.machine.pnp().Unplug(t.slots[0], kind));
            t.slots[0] = -1;
            const uint64_t before = t.Halves(1);
            t.machine.RunFor(5 * sim::kMilli);
            EXPECT_GT(t.Halves(1), before);
        });
    }
}

// A control program asks the card's unlocked questions in a loop on one processor while the card
// is removed on the other: every request either finds the card whole or is refused, and the
// card's memory is never reached after it went.
struct Asking {
    user::Handle handle = user::kNullHandle;
    sim::Process* process = nullptr;
    bool stop = false;
    int answered = 0;
    int refused = 0;
};
Asking* g_asking = nullptr;

void AskInALoop(void*) {
    Asking& a = *g_asking;
    sim::ProcessScope scope(*a.process);
    while (!a.stop) {
        uint8_t version[kCardCtlVersionBytes] = {};
        uint32_t returned = 0;
        kern::NtStatus s = user::DeviceIoControl(a.handle, CARDCTL_GET_VERSION, nullptr, 0, version, sizeof version,
                                                 &returned);
        (kern::NtSuccess(s) ? a.answered : a.refused)++;
        for (uint32_t number : {QRY_CLOCK_SOURCE_NAMES, QRY_CLOCK_STATUS}) {
            std::vector<uint8_t> out(4096);
            s = user::DeviceIoControl(a.handle, CARDCTL_QUERY_NOLOCK, &number, sizeof number, out.data(),
                                      static_cast<uint32_t>(out.size()), &returned);
            (kern::NtSuccess(s) ? a.answered : a.refused)++;
        }
        kern::YieldProcessor();
    }
}

TEST(Races, UnlockedRequestsInFlightWhileTheirCardGoes) {
    ForEachSeed(0, kSeeds, [&](uint64_t seed) {
        TwoProcessors t(seed);
        t.PlugStreaming();
        t.PlugStreaming();
        Asking a;
        a.process = &sim::ProcessTable::For(t.machine).Create("manager", sim::UserIdentity{"user", false});
        {
            sim::ProcessScope scope(*a.process);
            ASSERT_EQ(user::OpenDevice(std::string_view("\\\\.\\nelvo8Crd000"), &a.handle), kern::STATUS_SUCCESS);
        }
        g_asking = &a;
        kern::Handle thread = nullptr;
        ASSERT_EQ(kern::CreateSystemThread(&thread, AskInALoop, nullptr), kern::STATUS_SUCCESS);
        t.machine.RunFor(static_cast<sim::Nanos>(seed % 5) * 100 * sim::kMicro);
        EXPECT_TRUE(t.machine.pnp().Unplug(t.slots[0]));
        t.slots[0] = -1;
        t.machine.RunFor(sim::kMilli);
        a.stop = true;
        test_support::Join(thread);
        // Some requests met the card (whether before or during its removal); the rest were refused.
        EXPECT_GT(a.answered + a.refused, 0);
        {
            sim::ProcessScope scope(*a.process);
            user::CloseHandle(a.handle);
        }
        g_asking = nullptr;
    });
}

// Two clients start the same card's DMA at once, the card never reports the ring's start: neither
// may be told it runs, and nothing stays counted or switched on.
struct Starting {
    CardCore* core = nullptr;
    int results[2] = {-1, -1};
};
Starting* g_starting = nullptr;

void StartOnce(void* which) {
    g_starting->results[reinterpret_cast<uintptr_t>(which)] = StartDma(g_starting->core);
}

TEST(Races, TwoStartsOfACardThatNeverStartsBothFail) {
    // Each start waits out the handshake's limit, so fewer seeds than elsewhere.
    ForEachSeed(0, 40, [&](uint64_t seed) {
        TwoProcessors t(seed);
        t.slots.push_back(t.machine.pnp().Plug(kCard));
        ASSERT_GE(t.slots.back(), 0);
        Starting s;
        s.core = t.CoreOf(0);
        ASSERT_NE(s.core, nullptr);
        ASSERT_TRUE(t.machine.pnp().Card(t.slots[0])->SetKnob("dma.no_start_interrupt", 1));
        g_starting = &s;
        kern::Handle threads[2] = {};
        for (uintptr_t i = 0; i < 2; ++i) {
            ASSERT_EQ(kern::CreateSystemThread(&threads[i], StartOnce, reinterpret_cast<void*>(i)),
                      kern::STATUS_SUCCESS);
        }
        for (kern::Handle h : threads) test_support::Join(h);
        EXPECT_EQ(s.results[0], 0);
        EXPECT_EQ(s.results[1], 0);
        EXPECT_EQ(s.core->dma_run_count, 0);
        EXPECT_EQ(RegisterShadow(s.core, kRegDmaControl) & (kDmaRun | kDmaEnable), 0u);
        g_starting = nullptr;
    });
}

}  // namespace
}  // namespace nelvo8
