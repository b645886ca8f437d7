// A simulated PC loads the driver, cards come up through every stage and go again.
#include <gtest/gtest.h>

#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/register_access.h"
#include "driver/core/registers.h"
#include "driver/driver_entry.h"
#include "driver/tests/machine_helpers.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/inspect/registry.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/phys_memory.h"
#include "sim/pnp.h"
#include "sim/registry_hive.h"
#include "sim/registry_names.h"

namespace nelvo8 {
namespace {

using test_support::StateKey;

// Every tag the driver allocates with: after unload none may be outstanding.
const std::vector<kern::PoolTag> kDriverTags = {kTagDriverGlobals, kTagCardInstance, kTagZeroed, kTagGeneral,
                                                kTagListHead,      kTagListItem,     kTagMutex,  kTagStringName,
                                                kTagStringPath,    kTagSpinWord,     kTagMixer};

// The hardware ID most tests plug. On an unseeded machine this revision runs every stage up to
// InitStage 8; only the firmware-path cases below use another ID.
constexpr const char* kRev02 = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
// Parameter key of card number 0. Values written here before LoadDriver are what the first card
// reads at bring-up, as the block-count and restart tests rely on.
constexpr const char* kCard0Key = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card0";

TEST(BringUp, CleanStartThenRemovalAndUnloadLeaveNothing) {
    sim::Machine m;
    kern::NtStatus status = 0;
    // The load status comes back through status so that a refused DriverEntry is printed in hex by
    // the assertion.
    kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry, &status);
    ASSERT_NE(driver, nullptr) << std::hex << status;
    int index = m.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02");
    ASSERT_GE(index, 0);
    for (const auto& d : kern::inspect::PnpDevices()) {
        // Every device the simulated PnP manager knows must have started; a failure prints both
        // the add and the start status to tell which step refused it.
        EXPECT_TRUE(d.started) << "add " << std::hex << d.add_status << " start " << d.start_status;
    }
    // The card's volatile State key, where bring-up records its stage, codes and message; an empty
    // name fails the test before any value is read.
    std::string state = StateKey(index);
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(m.hive().GetDword(state, "InitStage"), 8u);
    EXPECT_EQ(m.hive().GetDword(state, "InitMajor"), 0u);
    EXPECT_EQ(m.hive().GetDword(state, "InitMinor"), 1u);
    EXPECT_EQ(m.hive().GetDword(state, "CardId"), 0u);
    EXPECT_EQ(m.hive().GetString(state, "InitMsg"), "CreateNewCardInstance: Ok.");
    EXPECT_EQ(m.hive().GetString(state, "DisplayName"), "Nelvo 8");
    // While the card is up, its card0 Devices subkey carries the control device's name
    // nelvo8Crd000 as a non-zero dword.
    EXPECT_TRUE(m.hive().GetDword(
        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card0\\Devices",
        "nelvo8Crd000"));
    // Simulated time runs 100 ms with the card started, so the removal below meets a card that has
    // been running rather than one just brought up.
    m.RunFor(100 * sim::kMilli);

    ASSERT_TRUE(m.pnp().Unplug(index));
    EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
    // After removal and unload no device object of the driver may remain, nothing under any driver
    // tag may be outstanding, and the driver-level Devices key must be gone.
    EXPECT_TRUE(kern::inspect::DevicesOf(driver).empty());
    std::string report;
    EXPECT_TRUE(kern::inspect::NothingOutstanding(kDriverTags, &report))
        << report;
    EXPECT_FALSE(m.hive().KeyExists(
        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\Devices"));
}

TEST(BringUp, FirmwareRevisionAndForcedUpdateChooseTheFirmwareUpdatePath) {
    struct Case {
        const char* hardware_id;
        uint32_t accept_any_rev_id;
        uint32_t force_fw_upload;
        uint32_t stage;
        int32_t minor;
        const char* message;
    };
    // REV_03 alone is taken to the firmware-update path (stage 6, invalid firmware); with
    // AcceptAnyRevId set the same revision starts fully; REV_02, which normally starts, is sent
    // down the firmware path by ForceFwUpload.
    const Case cases[] = {
        {"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_03", 0, 0, 6, kStageInvalidFirmware,
         "CreateNewCardInstance Warning: Invalid FPGA Version."},
        {"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_03", 1, 0, 8, kStageOk, "CreateNewCardInstance: Ok."},
        {"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02", 0, 1, 6, kStageInvalidFirmware,
         "CreateNewCardInstance Warning: Invalid FPGA Version."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware_id);
        // A fresh machine for each case, so the hive values and devices of one case cannot carry
        // into the next.
        sim::Machine m;
        const std::string card0 = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card0";
        // Both values are written before the driver loads, so the card reads them when it is
        // added.
        m.hive().SetDword(card0, "AcceptAnyRevId", c.accept_any_rev_id);
        m.hive().SetDword(card0, "ForceFwUpload", c.force_fw_upload);
        kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver, nullptr);
        int index = m.pnp().Plug(c.hardware_id);
        std::string state = StateKey(index);
        EXPECT_EQ(m.hive().GetDword(state, "InitStage"), c.stage);
        // The expected minor is signed while the hive holds a dword, hence the cast.
        EXPECT_EQ(m.hive().GetDword(state, "InitMinor"), static_cast<uint32_t>(c.minor));
        EXPECT_EQ(m.hive().GetString(state, "InitMsg"), c.message);
        // A card in firmware-update mode keeps its control device but runs no interrupt.
        EXPECT_EQ(kern::inspect::ResolveDeviceName(u"\\Device\\nelvo8Crd000") != nullptr, true);
        ASSERT_TRUE(m.pnp().Unplug(index));
        EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
        EXPECT_TRUE(kern::inspect::DevicesOf(driver).empty());
    }
}

TEST(BringUp, NinthCardIsRefusedAndLeavesNothingBehind) {
    sim::Machine m;
    kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
    ASSERT_NE(driver, nullptr);
    // Plug succeeds for all nine on the simulated bus; the ninth is refused later by the driver's
    // add step.
    for (int i = 0; i < 9; ++i) ASSERT_GE(m.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02"), 0);
    auto devices = kern::inspect::PnpDevices();
    ASSERT_EQ(devices.size(), 9u);
    // Only the ninth device, index 8, fails its add with STATUS_UNSUCCESSFUL, while the first
    // eight all reach stage 8: the driver holds eight cards at most.
    EXPECT_EQ(devices[8].add_status, kern::STATUS_UNSUCCESSFUL);
    // Even the refused card gets a State key, which carries the reason.
    EXPECT_EQ(m.hive().GetString(StateKey(8), "InitMsg"), "Maximum number of Cards reached.");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m.hive().GetDword(StateKey(i), "InitStage"), 8u) << i;
    // Card 3 goes; the next card takes number 3 with its key.
    ASSERT_TRUE(m.pnp().Unplug(3));
    ASSERT_TRUE(m.pnp().Unplug(8));
    int index = m.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02");
    // With card numbers 0 to 2 and 4 to 7 still held, 3 is the only free one, and the new card
    // takes it.
    EXPECT_EQ(m.hive().GetDword(StateKey(index), "CardId"), 3u);
    EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
    EXPECT_TRUE(kern::inspect::DevicesOf(driver).empty());
    std::string report;
    EXPECT_TRUE(kern::inspect::NothingOutstanding(kDriverTags, &report))
        << report;
}

// Card numbers given out again, and cards removed in another order than they came: no removal
// reaches into a core that is gone.
TEST(BringUp, ReusedCardNumbersAndRemovalInAnyOrderLeaveNothing) {
    sim::Machine m;
    kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
    ASSERT_NE(driver, nullptr);
    // On a fresh machine Plug gives consecutive indexes, so the first three cards are 0, 1 and 2.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(m.pnp().Plug(kRev02), i);
    ASSERT_TRUE(m.pnp().Unplug(1));
    const int again = m.pnp().Plug(kRev02);
    const int fourth = m.pnp().Plug(kRev02);
    ASSERT_GE(again, 0);
    ASSERT_GE(fourth, 0);
    // The card plugged after the removal gets the freed number 1; the next gets 3, since 0 and 2
    // are still held.
    EXPECT_EQ(m.hive().GetDword(StateKey(again), "CardId"), 1u);
    EXPECT_EQ(m.hive().GetDword(StateKey(fourth), "CardId"), 3u);
    // Removal goes 1, 3, 0, not the order of arrival, while card 2 stays plugged through it.
    ASSERT_TRUE(m.pnp().Unplug(again));
    ASSERT_TRUE(m.pnp().Unplug(fourth));
    ASSERT_TRUE(m.pnp().Unplug(0));
    // Only card 2's core is left; unload must then tear down that last one.
    EXPECT_EQ(Globals()->core_count, 1);
    EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
    std::string report;
    EXPECT_TRUE(kern::inspect::NothingOutstanding(kDriverTags, &report)) << report;
    // gtest builds the failure message only when the check fails, so the first violation is read
    // only when the list has one.
    EXPECT_TRUE(m.violations().empty()) << m.violations()[0];
}

// A card that fails its start gives its slot back but leaves its "State" key to say why, and
// leaves nothing running: no DMA, no interrupt, no memory after unload.
TEST(BringUp, CardFaultsStopTheStartWithTheirCodes) {
    struct Case {
        const char* knob;
        int64_t value;
        uint32_t stage;
        int32_t minor;
        const char* message;
    };
    // Error bits stop the card at stage 5 in StartCard; a missing ready, a missing start interrupt
    // or missing block interrupts stop it at stage 7 in StartInterrupt, the last with its own
    // minor code. The 300'000 µs delays are 300 ms.
    const Case cases[] = {
        {"dma.error_bits", 1, 5, kStageStatusError, "CreateNewCardInstance: StartCard FAILED."},
        {"dma.no_ready", 1, 7, kStageDmaHandshake, "CreateNewCardInstance: StartInterrupt FAILED."},
        {"dma.no_start_interrupt", 1, 7, kStageDmaHandshake, "CreateNewCardInstance: StartInterrupt FAILED."},
        {"dma.no_block_interrupts", 1, 7, kStageTooFewInterrupts, "CreateNewCardInstance: StartInterrupt FAILED."},
        // A card slower than the driver waits is a card that does not answer.
        {"dma.ready_delay_us", 300'000, 7, kStageDmaHandshake, "CreateNewCardInstance: StartInterrupt FAILED."},
        {"dma.start_delay_us", 300'000, 7, kStageDmaHandshake, "CreateNewCardInstance: StartInterrupt FAILED."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knob);
        sim::Machine m;
        kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver, nullptr);
        // The knob is set on the card model through Plug's callback, so the fault is in place when
        // the driver starts the card.
        int index = m.pnp().Plug(kRev02, [&](sim::CardModel& card) { ASSERT_TRUE(card.SetKnob(c.knob, c.value)); });
        ASSERT_GE(index, 0);
        std::string state = StateKey(index);
        EXPECT_EQ(m.hive().GetDword(state, "InitStage"), c.stage);
        // The major code is stored as a dword; the cast matches STATUS_UNSUCCESSFUL to it.
        EXPECT_EQ(m.hive().GetDword(state, "InitMajor"), static_cast<uint32_t>(kern::STATUS_UNSUCCESSFUL));
        EXPECT_EQ(m.hive().GetDword(state, "InitMinor"), static_cast<uint32_t>(c.minor));
        EXPECT_EQ(m.hive().GetString(state, "InitMsg"), c.message);
        // Index 0 of the PnP device list is this card, the only one plugged so far.
        EXPECT_FALSE(kern::inspect::PnpDevices()[0].started);
        const sim::DmaEngine* dma = m.pnp().Card(index)->Find<sim::DmaEngine>();
        // 400 ms is past the 300 ms delays, so a start the card finished late would show up as an
        // enabled, starting or running engine here.
        m.RunFor(400 * sim::kMilli);  // past any start the card was still working on
        EXPECT_FALSE(dma->enabled());
        EXPECT_FALSE(dma->starting());
        EXPECT_FALSE(dma->running());
        // The card's interrupt line must not be left asserted either.
        EXPECT_EQ(m.pnp().Card(index)->line().asserted(), false);
        // The slot is free again: the next card takes it and card number 0.
        int good = m.pnp().Plug(kRev02);
        // The good card takes card number 0, which the failed card gave back, and starts fully.
        EXPECT_EQ(m.hive().GetDword(StateKey(good), "CardId"), 0u);
        EXPECT_EQ(m.hive().GetDword(StateKey(good), "InitStage"), 8u);
        ASSERT_TRUE(m.pnp().Unplug(good));
        ASSERT_TRUE(m.pnp().Unplug(index));
        EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(kern::inspect::NothingOutstanding(kDriverTags, &report)) << report;
    }
}

// Each card's ring is mapped for that card alone, as the system maps a device's common buffer:
// a card whose base register points at another card's ring moves nothing there, and the
// machine reports the overrun.
TEST(BringUp, EachCardReachesOnlyItsOwnRing) {
    // Violations are kept in a list for the test to read, so the overrun later can be checked by
    // its message.
    sim::MachineOptions recording;
    recording.violations = sim::ViolationPolicy::Record;
    sim::Machine m(recording);
    kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
    ASSERT_NE(driver, nullptr);
    const int indexes[] = {m.pnp().Plug(kRev02), m.pnp().Plug(kRev02)};
    // The cards list must hold the first plugged card at its head and the second next, because the
    // ring check pairs instances[n] with indexes[n].
    CardInstance* first = Globals()->cards;
    ASSERT_NE(first, nullptr);
    CardInstance* second = first->next;
    ASSERT_NE(second, nullptr);
    const CardInstance* instances[] = {first, second};
    for (int n = 0; n < 2; ++n) {
        // The memory block behind each instance's logical ring address must belong to that
        // instance's own simulated card.
        const sim::MemoryBlock* ring = m.memory().FindByLogical(instances[n]->dma_logical);
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->device, m.pnp().Card(indexes[n])) << n;
    }
    ASSERT_TRUE(m.violations().empty()) << m.violations()[0];

    // The driver fault a test plays: card 0 programmed with card 1's ring.
    const sim::DmaEngine& dma = *m.pnp().Card(indexes[0])->Find<sim::DmaEngine>();
    const sim::DmaEngine::Counters before = dma.counters();
    // Card 0's base register is set to card 1's ring, cut to 32 bits, and all play and record
    // channels are enabled with all-ones masks.
    WriteRegister(first->core, kRegDmaBase, static_cast<uint32_t>(second->dma_logical));
    WriteRegister(first->core, kRegPlayEnable, 0xFFFFFFFF);
    WriteRegister(first->core, kRegRecordEnable, 0xFFFFFFFF);
    ASSERT_EQ(StartDma(first->core), 1);
    m.RunFor(20 * sim::kMilli);
    // Only halves since the snapshot count; 20 ms must produce at least one.
    const uint64_t halves = dma.counters().halves - before.halves;
    EXPECT_GT(halves, 0u);
    // No samples move at all: every transfer into the foreign ring is refused.
    EXPECT_EQ(dma.counters().samples_moved, before.samples_moved);
    EXPECT_EQ(dma.counters().dma_faults - before.dma_faults, halves * 64);  // every channel of every half
    ASSERT_FALSE(m.violations().empty());
    EXPECT_NE(m.violations()[0].find("not mapped for this device"), std::string::npos) << m.violations()[0];

    // DMA is stopped before removal so the faulting engine is not running when the cards go.
    StopDma(first->core);
    for (int index : indexes) ASSERT_TRUE(m.pnp().Unplug(index));
    EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
}

TEST(BringUp, ABadResourceListStopsAtTheResourceStage) {
    using R = sim::PnpResource;
    // Each list differs from a valid one in one way: a missing memory window, a missing interrupt,
    // a second interrupt, or an extra port range.
    const std::vector<std::vector<R>> lists = {
        {R::Interrupt(16, 3)},                                                  // no register window
        {R::Memory(0xF0000000, 0x1000)},                                        // no interrupt
        {R::Memory(0xF0000000, 0x1000), R::Interrupt(16, 3), R::Interrupt(17, 3)},  // two interrupts
        {R::Memory(0xF0000000, 0x1000), R::Port(0x300, 8), R::Interrupt(16, 3)},     // a port range
    };
    for (size_t n = 0; n < lists.size(); ++n) {
        SCOPED_TRACE(n);
        sim::Machine m;
        kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver, nullptr);
        // Plug takes this resource list in place of the card's default one.
        int index = m.pnp().Plug(kRev02, lists[n]);
        ASSERT_GE(index, 0);
        std::string state = StateKey(index);
        EXPECT_EQ(m.hive().GetDword(state, "InitStage"), 3u);
        EXPECT_EQ(m.hive().GetString(state, "InitMsg"), "CreateNewCardInstance: Invalid PnP Resource Configuration.");
        // Only a non-zero major is required; the exact error code is not pinned.
        EXPECT_NE(m.hive().GetDword(state, "InitMajor"), 0u);
        EXPECT_FALSE(kern::inspect::PnpDevices()[0].started);
        ASSERT_TRUE(m.pnp().Unplug(index));
        EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
        std::string report;
        EXPECT_TRUE(kern::inspect::NothingOutstanding(kDriverTags, &report)) << report;
    }
}

// The block count of the registry reaches the card only inside 2..256, even and never 0.
TEST(BringUp, TheCardIsProgrammedWithTheRegistrysBlockCountWithinItsRange) {
    // Pairs of registry value and programmed count: 16 and 32 pass unchanged; 17 is odd and 0 and
    // 1 are below the range, and each comes out as 16; 1000 is capped at 256.
    const std::pair<uint32_t, uint32_t> cases[] = {{16, 16}, {17, 16}, {32, 32}, {0, 16}, {1, 16}, {1000, 256}};
    for (const auto& [value, blocks] : cases) {
        SCOPED_TRACE(value);
        sim::Machine m;
        m.hive().SetDword(kCard0Key, "DmaNumBlocks", value);
        kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver, nullptr);
        int index = m.pnp().Plug(kRev02);
        const sim::DmaEngine* dma = m.pnp().Card(index)->Find<sim::DmaEngine>();
        EXPECT_EQ(m.hive().GetDword(StateKey(index), "InitStage"), 8u);
        EXPECT_EQ(dma->blocks(), blocks);
        // The ring length is the block count times 16, e.g. 16 blocks give 256 and 256 blocks give
        // 4096.
        EXPECT_EQ(Globals()->cards->core->position.ring_length, blocks * 16);
        // No DMA fault means every programmed block lies inside the card's mapped ring.
        EXPECT_EQ(dma->counters().dma_faults, 0u);
        ASSERT_TRUE(m.pnp().Unplug(index));
        EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
    }
}

// What a card saves on its way out is what it loads at the next boot; volatile state does not
// come back.
TEST(BringUp, ParametersSurviveARestart) {
    sim::Machine m;
    m.hive().SetDword(kCard0Key, "DmaNumBlocks", 64);
    m.hive().SetDword(kCard0Key, "ClockMode", 2);
    kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
    ASSERT_NE(driver, nullptr);
    int index = m.pnp().Plug(kRev02);
    // Set on the running card, then written out by the unload that follows.
    Globals()->cards->core->working_info.keep_last_rate = 1;
    EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
    std::string state = StateKey(index);
    // The card is not unplugged: it stays on the bus through the restart, so the reloaded driver
    // brings it up again.
    m.Restart();
    // The State key is volatile and gone after the restart, while KeepLastRate was saved to card0.
    EXPECT_FALSE(m.hive().KeyExists(state));
    EXPECT_EQ(m.hive().GetDword(kCard0Key, "KeepLastRate"), 1u);
    driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
    ASSERT_NE(driver, nullptr);
    ASSERT_NE(Globals()->cards, nullptr);  // the card still on the bus comes up again
    const CardInfo& info = Globals()->cards->core->working_info;
    EXPECT_EQ(info.dma_num_blocks, 64);
    EXPECT_EQ(info.clock_mode, 2);
    EXPECT_EQ(info.keep_last_rate, 1);
    // The reloaded card is programmed with the 64 blocks it read back.
    EXPECT_EQ(m.pnp().Card(index)->Find<sim::DmaEngine>()->blocks(), 64u);
    EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
}

// The power manager's requests reach the card through the adapter framework.
TEST(BringUp, DevicePowerRequestsHoldAndReleaseTheCardsTimer) {
    sim::Machine m;
    kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
    ASSERT_NE(driver, nullptr);
    int index = m.pnp().Plug(kRev02);
    const CardCore* core = Globals()->cards->core;
    // Counts the core's timer ticks over 10 ms of simulated time; zero means the timer is held.
    auto ticks_over_10ms = [&] {
        uint32_t before = core->timer_ticks;
        m.RunFor(10 * sim::kMilli);
        return core->timer_ticks - before;
    };
    EXPECT_GT(ticks_over_10ms(), 0u);
    // State 5 is outside D0 to D3 and is refused as not implemented.
    EXPECT_EQ(kern::inspect::SetDevicePower(index, 5, true), kern::STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(kern::inspect::SetDevicePower(index, 3, true), kern::STATUS_SUCCESS);
    EXPECT_EQ(kern::inspect::SetDevicePower(index, 1), kern::STATUS_SUCCESS);
    EXPECT_GT(ticks_over_10ms(), 0u);  // D1 is only recorded
    EXPECT_EQ(kern::inspect::SetDevicePower(index, 2), kern::STATUS_SUCCESS);
    // Entering D2 holds the timer.
    EXPECT_EQ(ticks_over_10ms(), 0u);
    EXPECT_EQ(kern::inspect::SetDevicePower(index, 3), kern::STATUS_SUCCESS);
    // Moving on from D2 to D3 keeps it held.
    EXPECT_EQ(ticks_over_10ms(), 0u);
    EXPECT_EQ(kern::inspect::SetDevicePower(index, 0), kern::STATUS_SUCCESS);
    // Back in D0 the core records power state 0.
    EXPECT_EQ(core->power_state, 0u);
    EXPECT_GT(ticks_over_10ms(), 0u);  // D2 then D3 held the timer once, D0 gave it back
    ASSERT_TRUE(m.pnp().Unplug(index));
    EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
}

}  // namespace
}  // namespace nelvo8
