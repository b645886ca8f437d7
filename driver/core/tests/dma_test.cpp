// The DMA block engine: ring layout and block counts, the start handshake with its failures,
// reference-counted start and stop, and the driver-wide change of the ring length.
#include "driver/core/dma.h"
#include "driver/core/ring_size.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver_entry.h"
#include "driver/tests/created_card.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/memory.h"
#include "sim/machine.h"
#include "sim/phys_memory.h"
#include "sim/pnp.h"
#include "sim/registry_hive.h"

namespace nelvo8 {
namespace {

using sim::kMilli;
using test::CreatedCard;
using test::TestDriver;

sim::MachineOptions Recording() {
    sim::MachineOptions o;
    o.violations = sim::ViolationPolicy::Record;
    return o;
}

TEST(DmaRing, BlockCountsStayInsideTheBufferAndLayTheRingsOut) {
    struct Case {
        int32_t requested;
        uint32_t blocks;
    };
    const Case cases[] = {
        {16, 16}, {17, 16},    // odd counts lose their low bit
        {2, 2},   {256, 256},  // the smallest and the largest ring
        {0, 16},  {1, 16},     // nothing left after the mask: the default, not a ring of 0
        {-4, 16},              // a request that is no count at all
        {257, 256}, {1000, 256}, {512, 256},  // past 256 the rings would leave the buffer
    };
    sim::Machine machine;
    TestDriver driver;
    CreatedCard card(driver.globals(), 0);
    ASSERT_EQ(card.ring_status(), kern::STATUS_SUCCESS);
    EXPECT_EQ(card.instance()->dma_size, kDmaBufferBytes);
    CardCore* core = card.core();
    for (const Case& k : cases) {
        for (int32_t loopback : {0, 1}) {
            BlockRequest request{k.requested, 0, 0, loopback};
            SetDmaBlocks(core, &request);
            const uint32_t l = k.blocks * 16;
            EXPECT_EQ(card.model().WritesTo(0x10).back(), k.blocks) << k.requested;
            EXPECT_EQ(card.dma().blocks(), k.blocks) << k.requested;
            EXPECT_EQ(Dma().block_count, k.blocks) << k.requested;
            EXPECT_EQ(Dma().ring_bytes, k.blocks * 64) << k.requested;
            EXPECT_EQ(core->position.ring_length, l) << k.requested;
            EXPECT_EQ(RingOffset(core, 1), l * 4) << k.requested;
            EXPECT_LE(RingOffset(core, 63) + l * 4, kDmaBufferBytes) << k.requested;
            EXPECT_EQ(card.model().WritesTo(0xAC).back() & kCardControlLoopback, loopback ? kCardControlLoopback : 0u);
        }
    }
    // The default: 256 samples a ring, halves of 128, channel 1 at byte 1024.
    BlockRequest request{16, 0, 0, 0};
    SetDmaBlocks(core, &request);
    EXPECT_EQ(core->position.ring_length, 256u);
    EXPECT_EQ(RingOffset(core, 1), 1024u);
    EXPECT_EQ(RingOffset(core, 64), kDmaBufferBytes);  // no such channel: no ring
}

TEST(DmaRing, TheLargestRingRunsAllChannelsInsideTheBuffer) {
    sim::Machine machine(Recording());
    TestDriver driver;
    CreatedCard card(driver.globals(), 0);
    ASSERT_EQ(card.Connect(), kern::STATUS_SUCCESS);
    BlockRequest request{1000, 0, 0, 0};
    SetDmaBlocks(card.core(), &request);
    WriteRegister(card.core(), kRegPlayEnable, 0xFFFFFFFF);
    WriteRegister(card.core(), kRegRecordEnable, 0xFFFFFFFF);
    ASSERT_EQ(StartDma(card.core()), 1);
    machine.RunFor(300 * kMilli);  // more than three rings of 4096 samples
    EXPECT_GE(card.dma().counters().halves, 6u);
    EXPECT_EQ(card.dma().counters().dma_faults, 0u);
    EXPECT_TRUE(machine.violations().empty()) << (machine.violations().empty() ? "" : machine.violations()[0]);
}

TEST(DmaRing, AllocationFailuresAreReportedAndLeaveNothing) {
    sim::Machine machine;
    kern::DeviceObject pdo;
    CardInstance instance{};
    kern::inspect::Knobs().no_dma_adapter = true;
    EXPECT_EQ(AllocateDmaRing(&instance, &pdo), kern::STATUS_NO_MEMORY);
    kern::inspect::Knobs().no_dma_adapter = false;
    kern::inspect::Knobs().adapter_lacks_common_buffer = true;
    EXPECT_EQ(AllocateDmaRing(&instance, &pdo), kern::STATUS_DEVICE_CONFIGURATION_ERROR);
    kern::inspect::Knobs().adapter_lacks_common_buffer = false;
    kern::inspect::Knobs().fail_common_buffers = 1;
    EXPECT_EQ(AllocateDmaRing(&instance, &pdo), kern::STATUS_NO_MEMORY);
    EXPECT_EQ(AllocateDmaRing(&instance, nullptr), kern::STATUS_NO_MEMORY);
    EXPECT_EQ(instance.dma_adapter, nullptr);
    EXPECT_EQ(instance.dma_virtual, nullptr);
    EXPECT_EQ(instance.dma_size, 0u);
    EXPECT_TRUE(kern::inspect::LiveDmaAdapters().empty());

    ASSERT_EQ(AllocateDmaRing(&instance, &pdo), kern::STATUS_SUCCESS);
    EXPECT_EQ(instance.dma_logical >> 32, 0u);  // the base register takes 32 bits
    FreeDmaRing(&instance);
    EXPECT_EQ(instance.dma_adapter, nullptr);
    EXPECT_TRUE(kern::inspect::LiveDmaAdapters().empty());
    EXPECT_TRUE(machine.memory().Blocks().empty());
}

// A start the card does not follow, or follows too late, leaves nothing behind that says it
// runs: no user counted, neither the run nor the enable bit, no start flag, and the card starts
// nothing later; the next start shakes hands again. A card that answers slowly but within the
// driver's waits starts.
TEST(DmaStart, HandshakeFailuresGiveZeroWithinTheirTimesAndLeaveNothingRunning) {
    constexpr int64_t kDefault = -1;
    struct Case {
        const char* name;
        bool no_ready;
        bool no_start;
        int64_t ready_us;  // the card's delays; kDefault: the model's own
        int64_t start_us;
        bool settled;  // powered on a while before the start
        kern::Irql level;
        int result;
        sim::Nanos at_least;
        sim::Nanos at_most;
    };
    const sim::Nanos ready = sim::DmaEngine::kDefaultReadyDelay;
    const sim::Nanos start = sim::DmaEngine::kDefaultStartDelay;
    const Case cases[] = {
        {"started", false, false, kDefault, kDefault, true, kern::PASSIVE_LEVEL, 1, start, kMilli},
        {"started at dispatch level", false, false, kDefault, kDefault, true, kern::DISPATCH_LEVEL, 1, start, kMilli},
        // The ready bit is not there at the first look: one more poll, a millisecond on.
        {"started right after power-on", false, false, kDefault, kDefault, false, kern::PASSIVE_LEVEL, 1,
         kMilli + start, 3 * kMilli},
        {"started right after power-on, dispatch level", false, false, kDefault, kDefault, false,
         kern::DISPATCH_LEVEL, 1, kMilli + start, 3 * kMilli},
        {"slow card, in time", false, false, 190'000, 240'000, false, kern::PASSIVE_LEVEL, 1, 430 * kMilli,
         433 * kMilli},
        {"never ready", true, false, kDefault, kDefault, true, kern::PASSIVE_LEVEL, 0, 200 * kMilli, 203 * kMilli},
        {"never ready, dispatch level", true, false, kDefault, kDefault, true, kern::DISPATCH_LEVEL, 0, 200 * kMilli,
         203 * kMilli},
        {"ready too late", false, false, 210'000, kDefault, false, kern::PASSIVE_LEVEL, 0, 200 * kMilli, 203 * kMilli},
        {"no start interrupt", false, true, kDefault, kDefault, true, kern::PASSIVE_LEVEL, 0, 250 * kMilli,
         253 * kMilli},
        {"start interrupt too late", false, false, kDefault, 260'000, true, kern::PASSIVE_LEVEL, 0, 250 * kMilli,
         253 * kMilli},
        {"start interrupt too late, dispatch level", false, false, kDefault, 260'000, true, kern::DISPATCH_LEVEL, 0,
         250 * kMilli, 253 * kMilli},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sim::Machine machine;
        TestDriver driver;
        CreatedCard card(driver.globals(), 0, nullptr, [&](sim::CardModel& model) {
            if (k.ready_us != kDefault) {
                EXPECT_TRUE(model.SetKnob("dma.ready_delay_us", k.ready_us));
            }
            if (k.start_us != kDefault) {
                EXPECT_TRUE(model.SetKnob("dma.start_delay_us", k.start_us));
            }
        });
        ASSERT_EQ(card.Connect(), kern::STATUS_SUCCESS);
        card.dma().SetNoReady(k.no_ready);
        card.dma().knobs.no_start_interrupt = k.no_start;
        if (k.settled) machine.RunFor(kMilli);
        ASSERT_EQ((card.model().status() & kStatusReadyForStart) != 0, k.settled && !k.no_ready);
        sim::Nanos begin = machine.Now();
        kern::Irql old = kern::RaiseIrql(k.level);
        int result = StartDma(card.core());
        kern::LowerIrql(old);
        sim::Nanos took = machine.Now() - begin;
        EXPECT_EQ(result, k.result);
        EXPECT_GE(took, k.at_least);
        EXPECT_LE(took, k.at_most);
        EXPECT_EQ(card.core()->dma_started, k.result);
        const uint32_t bits = k.result == 1 ? kDmaRun | kDmaEnable : 0u;
        EXPECT_EQ(RegisterShadow(card.core(), kRegDmaControl), bits);
        uint32_t received = 0;  // as good as a card that was never written
        card.model().LastWrite(0x84, &received);
        EXPECT_EQ(received, bits);
        EXPECT_EQ(card.core()->dma_run_count, k.result);
        EXPECT_EQ(card.core()->dma_handshake, 0u);
        machine.RunFor(20 * kMilli);
        if (k.result == 1) {
            EXPECT_GE(card.dma().counters().halves, 6u);
            continue;
        }
        // A start that came too late was withdrawn with the enable: the card never reports it.
        EXPECT_EQ(card.dma().counters().halves, 0u);
        EXPECT_EQ(card.dma().counters().start_reports, 0u);
        EXPECT_FALSE(card.dma().starting());

        // The card is well again: the next start is a first start, handshake and all.
        card.dma().SetNoReady(false);
        card.dma().knobs.no_start_interrupt = false;
        card.dma().set_ready_delay(ready);
        card.dma().set_start_delay(start);
        EXPECT_EQ(StartDma(card.core()), 1);
        EXPECT_EQ(card.core()->dma_run_count, 1);
        EXPECT_EQ(RegisterShadow(card.core(), kRegDmaControl), kDmaRun | kDmaEnable);
    }
}

TEST(DmaStart, UsersAreCountedAndEveryStartAfterAHaltShakesHandsAgain) {
    sim::Machine machine;
    TestDriver driver;
    CreatedCard card(driver.globals(), 0);
    ASSERT_EQ(card.Connect(), kern::STATUS_SUCCESS);
    CardCore* core = card.core();

    ASSERT_EQ(StartDma(core), 1);
    size_t control_writes = card.model().WritesTo(0x84).size();
    EXPECT_EQ(StartDma(core), 1);  // a second user: nothing to do on the card
    EXPECT_EQ(card.model().WritesTo(0x84).size(), control_writes);
    EXPECT_EQ(core->dma_run_count, 2);
    machine.RunFor(20 * kMilli);
    EXPECT_GE(core->counters.block, 7u);

    StopDma(core);
    EXPECT_EQ(RegisterShadow(core, kRegDmaControl), kDmaRun | kDmaEnable);
    StopDma(core);
    EXPECT_EQ(RegisterShadow(core, kRegDmaControl), kDmaEnable);
    StopDma(core);  // unbalanced: the count stays at 0
    EXPECT_EQ(core->dma_run_count, 0);
    uint64_t halves = card.dma().counters().halves;
    machine.RunFor(20 * kMilli);
    EXPECT_EQ(card.dma().counters().halves, halves);

    // The halt: with the enable bit clear only a new handshake starts the card again.
    DisableDma(core);
    EXPECT_EQ(RegisterShadow(core, kRegDmaControl), 0u);
    EXPECT_EQ(core->dma_started, 0);
    ASSERT_EQ(StartDma(core), 1);
    EXPECT_EQ(card.dma().counters().start_reports, 2u);
    EXPECT_EQ(core->dma_run_count, 1);
    uint32_t blocks = core->counters.block;
    machine.RunFor(20 * kMilli);
    EXPECT_GT(card.dma().counters().halves, halves);
    EXPECT_GE(core->counters.block, blocks + 7);
}

TEST(DmaBufferSize, AChangeRestartsEveryCardOnTheNewRingWithItsUsers) {
    sim::Machine machine;
    TestDriver driver;
    CreatedCard a(driver.globals(), 0);
    CreatedCard b(driver.globals(), 1);
    ASSERT_EQ(a.Connect(), kern::STATUS_SUCCESS);
    ASSERT_EQ(b.Connect(), kern::STATUS_SUCCESS);
    ASSERT_EQ(StartDma(a.core()), 1);
    ASSERT_EQ(StartDma(a.core()), 1);
    ASSERT_EQ(StartDma(b.core()), 1);
    machine.RunFor(10 * kMilli);

    BlockRequest request{32, 0, 0, 0};
    EXPECT_EQ(ChangeBufferSizeAllCards(driver.globals(), &request), 1);
    EXPECT_FALSE(kern::MutexOwnedByCaller(&driver.globals()->control_mutex));
    EXPECT_EQ(Dma().block_count, 32u);
    for (CreatedCard* c : {&a, &b}) {
        EXPECT_EQ(c->core()->dma_run_count, c == &a ? 2 : 1);
        EXPECT_EQ(c->core()->position.ring_length, 512u);
        EXPECT_EQ(c->core()->timer_suspend, 0);
        EXPECT_EQ(c->dma().counters().start_reports, 2u);  // halted and started again
        EXPECT_EQ(c->dma().ring_length(), 512u);
        EXPECT_EQ(RegisterShadow(c->core(), kRegDmaControl), kDmaRun | kDmaEnable);
    }
    uint32_t blocks_a = a.core()->counters.block;
    machine.RunFor(100 * kMilli);
    // 48000 / 256 halves a second on the new ring.
    EXPECT_GE(a.core()->counters.block, blocks_a + 18);
    EXPECT_LE(a.core()->counters.block, blocks_a + 19);
    EXPECT_GT(b.dma().counters().halves, 18u);

    // A caller that holds the control mutex already (a control request) can change it too.
    kern::WaitForSingleObject(&driver.globals()->control_mutex, nullptr);
    request.blocks = 8;
    EXPECT_EQ(ChangeBufferSizeAllCards(driver.globals(), &request), 1);
    EXPECT_TRUE(kern::MutexOwnedByCaller(&driver.globals()->control_mutex));
    kern::ReleaseMutex(&driver.globals()->control_mutex);
    EXPECT_EQ(b.dma().ring_length(), 128u);
    EXPECT_EQ(b.core()->dma_run_count, 1);
}

// A card without DMA (one in the firmware-update mode, one whose start failed) has no ring to lay
// out anew: a ring change writes none of its registers and leaves its timer alone.
TEST(DmaBufferSize, OnlyCardsWithDmaAreReprogrammed) {
    sim::Machine machine;
    TestDriver driver;
    CreatedCard running(driver.globals(), 0);
    CreatedCard firmware(driver.globals(), 1);
    CreatedCard failed(driver.globals(), 2);
    for (CreatedCard* c : {&running, &firmware, &failed}) ASSERT_EQ(c->Connect(), kern::STATUS_SUCCESS);
    ASSERT_EQ(StartDma(running.core()), 1);
    firmware.core()->started = 0;
    firmware.core()->last_stage_code = kStageInvalidFirmware;
    failed.core()->last_stage_code = kStageDmaHandshake;
    for (CreatedCard* c : {&running, &firmware, &failed}) c->model().ClearWriteLog();

    BlockRequest request{32, 0, 0, 1};
    EXPECT_EQ(ChangeBufferSizeAllCards(driver.globals(), &request), 1);
    EXPECT_EQ(running.model().WritesTo(0x10), std::vector<uint32_t>{32});
    EXPECT_EQ(running.dma().ring_length(), 512u);
    for (CreatedCard* c : {&firmware, &failed}) {
        EXPECT_TRUE(c->model().write_log().empty()) << c->core()->card_number;
        EXPECT_EQ(c->core()->position.ring_length, 256u) << c->core()->card_number;
        EXPECT_EQ(c->core()->timer_suspend, 0) << c->core()->card_number;
    }
}

// A card that does not come back from the ring change (its handshake fails) must not claim to
// run: its users and its transport's run are gone, and the other cards run on.
TEST(DmaBufferSize, ACardThatFailsToRestartHaltsAndTheOthersRunOn) {
    sim::Machine machine;
    TestDriver driver;
    CreatedCard a(driver.globals(), 0);
    CreatedCard b(driver.globals(), 1);
    for (CreatedCard* c : {&a, &b}) {
        ASSERT_EQ(c->Connect(), kern::STATUS_SUCCESS);
        ASSERT_EQ(StartDma(c->core()), 1);
        c->core()->transport.run_count = 1;
    }
    ASSERT_EQ(StartDma(a.core()), 1);
    a.dma().knobs.no_start_interrupt = true;

    BlockRequest request{32, 0, 0, 0};
    EXPECT_EQ(ChangeBufferSizeAllCards(driver.globals(), &request), 1);
    EXPECT_EQ(a.core()->dma_run_count, 0);
    EXPECT_EQ(RegisterShadow(a.core(), kRegDmaControl), 0u);
    EXPECT_EQ(a.core()->position.state, 1u);
    EXPECT_EQ(a.core()->transport.run_count, 0);
    EXPECT_EQ(b.core()->dma_run_count, 1);
    EXPECT_EQ(b.core()->position.state, 2u);
    EXPECT_EQ(b.core()->transport.run_count, 1);
    const uint64_t halves_a = a.dma().counters().halves;
    const uint64_t halves_b = b.dma().counters().halves;
    machine.RunFor(20 * kMilli);
    EXPECT_EQ(a.dma().counters().halves, halves_a);
    EXPECT_GT(b.dma().counters().halves, halves_b);
}

// Every change of the DMA control register is made under the card's DMA lock, and every
// register write under its register lock, whoever makes it: the card looks at the lock words as
// each word arrives.
TEST(DmaLocking, TheControlRegisterChangesOnlyUnderItsLocks) {
    sim::Machine machine;
    TestDriver driver;
    CreatedCard a(driver.globals(), 0);
    CreatedCard b(driver.globals(), 1);
    for (CreatedCard* c : {&a, &b}) ASSERT_EQ(c->Connect(), kern::STATUS_SUCCESS);
    CardCore* core = a.core();
    int control_writes = 0;
    std::vector<std::string> unguarded;
    const char* step = "";
    a.model().set_write_watch([&](uint32_t offset, uint32_t value) {
        const bool control = offset == 0x84;
        control_writes += control ? 1 : 0;
        if (core->register_lock.word == 0 || (control && core->dma_lock.word == 0)) {
            unguarded.push_back(std::string(step) + ": offset " + std::to_string(offset) + " = " + std::to_string(value));
        }
    });

    const std::pair<const char*, std::function<void()>> steps[] = {
        {"starts", [&] {
             EXPECT_EQ(StartDma(core), 1);
             EXPECT_EQ(StartDma(core), 1);
         }},
        {"stops", [&] {
             StopDma(core);
             StopDma(core);
         }},
        {"disable", [&] { DisableDma(core); }},
        {"failed start", [&] {
             a.dma().knobs.no_start_interrupt = true;
             EXPECT_EQ(StartDma(core), 0);
             a.dma().knobs.no_start_interrupt = false;
         }},
        {"ring change", [&] {
             ASSERT_EQ(StartDma(core), 1);
             BlockRequest request{32, 0, 0, 0};
             ChangeBufferSizeAllCards(driver.globals(), &request);
         }},
        {"halt and restart", [&] { EXPECT_EQ(RestartDma(core, HaltDma(core)), 1); }},
    };
    for (const auto& [what, run] : steps) {
        step = what;
        const int before = control_writes;
        run();
        EXPECT_GT(control_writes, before) << what;
    }
    EXPECT_TRUE(unguarded.empty()) << unguarded.front();
    a.model().set_write_watch(nullptr);
}

// A card's start must not change the block count that cards with DMA and ASIO sessions rely on:
// while there is one, the starting card adopts the count in force, whatever its own record
// says; and it never lets go of the ASIO sessions' hold.
TEST(DmaStartingCard, AdoptsTheBlockCountInForceWhileAnythingReliesOnIt) {
    const std::string params = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters";
    struct Case {
        const char* what;
        bool first_card;
        bool first_runs;
        int32_t holders;
        uint32_t blocks;  // what the starting card (which asks for 64) gets
    };
    const Case cases[] = {
        {"a card runs", true, true, 0, 32},
        {"a card is started, idle", true, false, 0, 32},
        {"an ASIO session holds the count", false, false, 2, kDefaultBlocks},
        {"nothing relies on it", false, false, 0, 64},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        sim::Machine machine;
        machine.hive().SetDword(params + "\\card0", "DmaNumBlocks", k.first_card ? 32 : 64);
        machine.hive().SetDword(params + "\\card1", "DmaNumBlocks", 64);
        kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver, nullptr);
        Dma().asio_holders = k.holders;
        CardCore* first = nullptr;
        int first_index = -1;
        if (k.first_card) {
            first_index = machine.pnp().Plug(test::kCreatedCardId);
            ASSERT_GE(first_index, 0);
            first = Globals()->cards->core;
            ASSERT_EQ(first->position.ring_length, 512u);
            if (k.first_runs) {
                ASSERT_EQ(StartDma(first), 1);
            }
        }
        const int index = machine.pnp().Plug(test::kCreatedCardId);
        ASSERT_GE(index, 0);
        CardCore* starting = Globals()->cards->next != nullptr ? Globals()->cards->next->core : Globals()->cards->core;
        EXPECT_EQ(starting->last_stage_code, kStageOk);
        EXPECT_EQ(starting->position.ring_length, k.blocks * kSamplesPerBlock);
        EXPECT_EQ(machine.pnp().Card(index)->Find<sim::DmaEngine>()->blocks(), k.blocks);
        EXPECT_EQ(Dma().block_count, k.blocks);
        EXPECT_EQ(Dma().asio_holders, k.holders);
        if (first != nullptr) {
            // The first card keeps its ring, and one that runs runs on.
            const sim::DmaEngine& engine = *machine.pnp().Card(first_index)->Find<sim::DmaEngine>();
            EXPECT_EQ(first->position.ring_length, 512u);
            EXPECT_EQ(engine.blocks(), 32u);
            const uint64_t halves = engine.counters().halves;
            machine.RunFor(20 * kMilli);
            EXPECT_EQ(engine.counters().halves > halves, k.first_runs);
            if (k.first_runs) StopDma(first);
        }
        Dma().asio_holders = 0;
        EXPECT_TRUE(machine.pnp().Unplug(index));
        if (first_index >= 0) {
            EXPECT_TRUE(machine.pnp().Unplug(first_index));
        }
        EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace nelvo8
