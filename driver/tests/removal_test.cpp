// A card's way out of service and back: a Plug and Play stop and the start after it bring back
// the same card; a removal waits for the requests and the DPC under way, and leaves nothing that
// a request, a DPC or the interrupt routine could still reach.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/tests/machine_helpers.h"
#include "driver/control/card_control.h"
#include "driver/core/card_hooks.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/transport.h"
#include "driver/mixer/mixer.h"
#include "driver/support/pool_tags.h"
#include "driver/tests/plugged_card.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/inspect/registry.h"
#include "platform/user/io.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"
#include "sim/registry_hive.h"
#include "sim/registry_names.h"

namespace nelvo8 {
namespace {

using test_support::Join;
using test_support::StateKey;

const std::vector<kern::PoolTag> kDriverTags = {kTagDriverGlobals, kTagCardInstance, kTagZeroed, kTagGeneral,
                                                kTagListHead,      kTagListItem,     kTagMutex,  kTagStringName,
                                                kTagStringPath,    kTagSpinWord,     kTagMixer};

// A device-control request sent from a system thread of its own, so that the test can hold it
// up and look on meanwhile.
struct Sender {
    kern::DeviceObject* device;
    uint32_t code;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    kern::IoStatusBlock iosb{kern::STATUS_PENDING, 0};
};

void Send(Sender* s) {
    kern::Irp* irp = kern::BuildDeviceIoControlRequest(s->code, s->device, s->in.empty() ? nullptr : s->in.data(),
                                                       static_cast<uint32_t>(s->in.size()), s->out.data(),
                                                       static_cast<uint32_t>(s->out.size()), false, nullptr, &s->iosb);
    if (irp != nullptr) kern::CallDriver(s->device, irp);
}

void SendFromThread(void* context) { Send(static_cast<Sender*>(context)); }

// An unplug on a thread of its own.
struct Unplugger {
    sim::Machine* machine;
    int index;
    sim::RemovalKind kind;
    bool returned = false;
    bool removed = false;
};

void UnplugFromThread(void* context) {
    auto* u = static_cast<Unplugger*>(context);
    u->removed = u->machine->pnp().Unplug(u->index, u->kind);
    u->returned = true;
}

// A play stream on the card's first pair, as a wave client holds it.
void OpenPlayStream(CardCore* core) {
    PairClient client{};
    client.format = [](StreamPair* p, const StreamRequest*) {
        p->client.transfer = [](StreamPair* q, uint32_t samples) { MoveTransfer(q, samples); };
    };
    StreamRequest request{1, 2, 48000, 4, 8, 0, 0};
    uint32_t rate = 0;
    ASSERT_EQ(OpenStream(&core->groups[0].play[0], &request, &client, &rate), 1);
}

class Restart : public PluggedCard {};

// The system stops a card and starts it again when it rebalances resources. What comes back is
// the card it stopped: one instance under its number, with its control device, its settings and
// a fresh bring-up record; a card in use refuses the stop and runs on untouched.
TEST_F(Restart, TheStartAfterAStopBringsBackTheSameCardOnce) {
    kern::DeviceObject* control = inst_->control_device[0];
    const MixerAddress fader{kTargetChannel, 3, kChnFader, 0};
    int32_t before = 0;
    ASSERT_EQ(GetMixerValue(core_, fader, &before), 1);
    const int32_t wanted = before == 0x2000 ? 0x3000 : 0x2000;
    ASSERT_EQ(SetMixerValue(core_, fader, wanted), 1);
    sim::Process& program = sim::ProcessTable::For(machine_).Create("manager", sim::UserIdentity{"user", false});
    user::Handle h = user::kNullHandle;
    {
        sim::ProcessScope as(program);
        ASSERT_EQ(user::OpenDevice("\\\\.\\nelvo8Crd000", &h), kern::STATUS_SUCCESS);
    }

    ASSERT_NO_FATAL_FAILURE(OpenPlayStream(core_));
    EXPECT_FALSE(machine_.pnp().Rebalance(index_));
    EXPECT_EQ(inst_->core, core_);
    EXPECT_EQ(inst_->interrupt_connected, 1u);
    CloseStream(&core_->groups[0].play[0]);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(machine_.pnp().Rebalance(index_));
        EXPECT_TRUE(kern::inspect::PnpDevices()[0].started);
        ASSERT_EQ(Globals()->cards, inst_);
        EXPECT_EQ(inst_->next, nullptr);
        EXPECT_EQ(inst_->card_number, 0u);
        EXPECT_EQ(inst_->control_device[0], control);
        EXPECT_EQ(kern::inspect::PoolLedger(kTagCardInstance).outstanding, 1u);
        EXPECT_EQ(Globals()->core_count, 1);
        EXPECT_EQ(kern::inspect::ResolveDeviceName(u"\\Device\\nelvo8Crd001"), nullptr);
        const std::string state = StateKey(index_);
        EXPECT_EQ(machine_.hive().GetDword(state, "InitStage"), 8u);
        EXPECT_EQ(machine_.hive().GetDword(state, "CardId"), 0u);
        EXPECT_EQ(machine_.hive().GetString(state, "InitMsg"), "CreateNewCardInstance: Ok.");

        core_ = inst_->core;
        ASSERT_NE(core_, nullptr);
        EXPECT_EQ(inst_->interrupt_connected, 1u);
        int32_t value = 0;
        EXPECT_EQ(GetMixerValue(core_, fader, &value), 1);
        EXPECT_EQ(value, wanted);
        const uint32_t ticks = core_->timer_ticks;
        machine_.RunFor(10 * sim::kMilli);
        EXPECT_GT(core_->timer_ticks, ticks) << "the card is back in the timer service";

        // The handle opened before the stop reaches the card that came back.
        CardCtlMixerGet q{0, kTargetChannel, 3, kChnFader, 0};
        CardCtlMixerAnswer a{0x55, 0x55};
        uint32_t returned = 0;
        sim::ProcessScope as(program);
        EXPECT_EQ(user::DeviceIoControl(h, CARDCTL_GET_MIXER_VALUE, &q, sizeof q, &a, sizeof a, &returned),
                  kern::STATUS_SUCCESS);
        EXPECT_EQ(a.value, wanted);
    }
    {
        sim::ProcessScope as(program);
        EXPECT_EQ(user::CloseHandle(h), kern::STATUS_SUCCESS);
    }

    // Its removal and the driver's unload leave nothing of it behind.
    ASSERT_TRUE(machine_.pnp().Unplug(index_));
    index_ = -1;
    EXPECT_EQ(Globals()->cards, nullptr);
    ASSERT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
    driver_ = nullptr;
    std::string report;
    EXPECT_TRUE(kern::inspect::NothingOutstanding(kDriverTags, &report)) << report;
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

class Removal : public PluggedCard {};

// A request held up inside its handler (here by the card's own lock, which housekeeping holds
// for a while) holds the card's removal back: nothing of the card is taken apart before the
// request has ended, and a request that comes meanwhile finds no card.
TEST_F(Removal, ARequestUnderWayHoldsTheRemovalBack) {
    CardCore* core = core_;
    ASSERT_EQ(kern::WaitForSingleObject(core->control_mutex, nullptr), kern::STATUS_SUCCESS);
    const CardCtlNumbered clock{QRY_CLOCK_STATUS, 0, 0, 0};
    Sender under_way{inst_->control_device[0], CARDCTL_QUERY_NOLOCK, std::vector<uint8_t>(sizeof clock),
                     std::vector<uint8_t>(sizeof(CardCtlNumberedAnswer) + kQryClockStatusBytes)};
    std::memcpy(under_way.in.data(), &clock, sizeof clock);
    kern::Handle request = nullptr;
    ASSERT_EQ(kern::CreateSystemThread(&request, SendFromThread, &under_way), kern::STATUS_SUCCESS);
    machine_.RunFor(sim::kMilli);
    ASSERT_EQ(under_way.iosb.Status, kern::STATUS_PENDING) << "the request did not wait for the card's lock";

    Unplugger unplug{&machine_, index_, sim::RemovalKind::Orderly};
    kern::Handle removal = nullptr;
    ASSERT_EQ(kern::CreateSystemThread(&removal, UnplugFromThread, &unplug), kern::STATUS_SUCCESS);
    machine_.RunFor(sim::kMilli);
    EXPECT_FALSE(unplug.returned);
    EXPECT_EQ(inst_->core, core);
    EXPECT_EQ(inst_->interrupt_connected, 1u) << "the card was taken apart under a request";
    EXPECT_EQ(under_way.iosb.Status, kern::STATUS_PENDING);

    Sender late{inst_->control_device[0], CARDCTL_GET_VERSION, {}, std::vector<uint8_t>(kCardCtlVersionBytes)};
    Send(&late);
    EXPECT_EQ(late.iosb.Status, kern::STATUS_NO_SUCH_DEVICE);

    kern::ReleaseMutex(core->control_mutex);
    Join(request);
    Join(removal);
    EXPECT_EQ(under_way.iosb.Status, kern::STATUS_SUCCESS);
    CardCtlNumberedAnswer head{};
    std::memcpy(&head, under_way.out.data(), sizeof head);
    EXPECT_EQ(head.status, kCardCtlDone);
    EXPECT_TRUE(unplug.removed);
    EXPECT_EQ(Globals()->cards, nullptr);
    index_ = -1;
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// ---- The card's DPC in the middle of a half when its card goes ----

// A ring-half hook that stays in the DPC while `hold` is set, as a DPC on another processor
// would, and tells whether the card was still whole when it left.
struct DpcHold {
    CardCore* core = nullptr;
    bool hold = false;
    bool inside = false;
    bool whole_at_exit = false;
};
DpcHold g_hold;

void HoldInRingHalf(CardCore* core, uint32_t, uint32_t) {
    if (core != g_hold.core || !g_hold.hold) return;
    g_hold.inside = true;
    while (g_hold.hold) kern::YieldProcessor();
    g_hold.whole_at_exit =
        core->instance != nullptr && core->instance->core == core && core->instance->dma_virtual != nullptr;
    g_hold.inside = false;
}

// Two cards share one interrupt line, both running their DMA. The first goes while its DPC is
// inside a half: the removal waits for that DPC before anything it reaches goes, and the second
// card's interrupts and DPCs are served throughout and after. An orderly removal finds no stream
// open (one would refuse it); a surprise removal finds a stream open.
TEST(RemovalUnderADpc, TheRemovalWaitsForTheDpcAndTheSharedLineServesTheOtherCard) {
    for (const sim::RemovalKind kind : {sim::RemovalKind::Orderly, sim::RemovalKind::Surprise}) {
        SCOPED_TRACE(kind == sim::RemovalKind::Orderly ? "orderly" : "surprise");
        sim::Machine m;
        kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver, nullptr);
        using R = sim::PnpResource;
        const uint64_t base = sim::PnpManager::kWindowBase;
        const int first = m.pnp().Plug(kRev02, {R::Memory(base, 0x1000), R::Interrupt(16, 3)});
        const int second =
            m.pnp().Plug(kRev02, {R::Memory(base + sim::PnpManager::kWindowStride, 0x1000), R::Interrupt(16, 3)});
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        CardInstance* going = Globals()->cards;
        ASSERT_NE(going, nullptr);
        CardInstance* staying = going->next;
        ASSERT_NE(staying, nullptr);
        ASSERT_NE(going->core, nullptr);
        ASSERT_NE(staying->core, nullptr);
        // Both run their DMA for a client, as the rig does; the card that goes by surprise has a
        // stream open too.
        if (kind == sim::RemovalKind::Surprise) {
            ASSERT_NO_FATAL_FAILURE(OpenPlayStream(going->core));
        }
        ASSERT_EQ(StartDma(going->core), 1);
        ASSERT_EQ(StartDma(staying->core), 1);
        const uint32_t going_halves = going->core->counters.dpc_halves;
        const uint32_t staying_halves = staying->core->counters.dpc_halves;
        m.RunFor(20 * sim::kMilli);
        ASSERT_GT(going->core->counters.dpc_halves, going_halves);
        ASSERT_GT(staying->core->counters.dpc_halves, staying_halves);

        g_hold = DpcHold{going->core, true};
        ASSERT_TRUE(AddCardHook(going->core, kHookRingHalf, HoldInRingHalf));
        for (int i = 0; i < 200 && !g_hold.inside; ++i) m.RunFor(100 * sim::kMicro);
        ASSERT_TRUE(g_hold.inside);

        Unplugger unplug{&m, first, kind};
        kern::Handle removal = nullptr;
        ASSERT_EQ(kern::CreateSystemThread(&removal, UnplugFromThread, &unplug), kern::STATUS_SUCCESS);
        const uint32_t served = staying->core->counters.total;
        m.RunFor(5 * sim::kMilli);
        EXPECT_FALSE(unplug.returned) << "the card went under its DPC";
        EXPECT_TRUE(g_hold.inside);
        EXPECT_GT(staying->core->counters.total, served) << "the other card's interrupts went unserved";

        g_hold.hold = false;
        Join(removal);
        EXPECT_TRUE(unplug.removed);
        EXPECT_TRUE(g_hold.whole_at_exit);
        EXPECT_FALSE(g_hold.inside);
        ASSERT_EQ(Globals()->cards, staying);
        EXPECT_EQ(staying->next, nullptr);
        const uint32_t halves = staying->core->counters.dpc_halves;
        const uint32_t interrupts = staying->core->counters.total;
        m.RunFor(20 * sim::kMilli);
        EXPECT_GT(staying->core->counters.dpc_halves, halves);
        EXPECT_GT(staying->core->counters.total, interrupts);

        StopDma(staying->core);
        ASSERT_TRUE(m.pnp().Unplug(second));
        EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(kern::inspect::NothingOutstanding(kDriverTags, &report)) << report;
        EXPECT_TRUE(m.violations().empty()) << m.violations()[0];
        g_hold = DpcHold{};
    }
}

}  // namespace
}  // namespace nelvo8
