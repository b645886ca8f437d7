// Cards sharing the sync bus and the TDM bus: the machine-wide claims of TDM channels in the
// registry, sync-bus mastership, the clock binding of the TDM channels and the bus clocking
// watch, with two hand-built cards on the model's backplane.
#include <gtest/gtest.h>

#include <string>

#include "driver/core/clock.h"
#include "driver/core/sync_bus.h"
#include "driver/tests/created_card.h"
#include "sim/card/clock_unit.h"
#include "sim/machine.h"
#include "sim/registry_hive.h"
#include "sim/registry_names.h"

namespace nelvo8 {
namespace {

using test::ClockedCard;
using test::TestDriver;

// Claims live as subkeys of this key. A "ByPass" value of 1 on the key turns the claim checks off.
const std::string kTdm = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\KorvatTdm";

std::string Channel(uint32_t n) {
    return kTdm + "\\usage-chn" + std::to_string(n);
}

// With ByPass = 1, both cards get channel 2 and no claim key is written. Card 1 still drives bit 2
// (mask 4) and clears it when the channel is turned off.
TEST(SyncBusTdm, ByPassGrantsEveryChannelAndWritesNoClaim) {
    sim::Machine m;
    TestDriver driver;
    m.hive().SetDword(kTdm, "ByPass", 1);
    ClockedCard card0(driver.globals(), 0);
    ClockedCard card1(driver.globals(), 1);
    EXPECT_EQ(SetTdmChannel(card0.core(), 2, true), 1);
    EXPECT_EQ(SetTdmChannel(card1.core(), 2, true), 1);
    EXPECT_FALSE(m.hive().KeyExists(Channel(2)));
    EXPECT_NE(TestTdmChannel(card1.core(), 2), 0u);
    EXPECT_EQ(card1.unit().tdm_drive(), 1u << 2);
    EXPECT_EQ(SetTdmChannel(card1.core(), 2, false), 1);
    EXPECT_EQ(card1.unit().tdm_drive(), 0u);
}

// Card 0's claim records the product string and card number 0. Card 1 is then refused, drives
// nothing, and leaves card 0's record untouched.
TEST(SyncBusTdm, ChannelOfAnotherCardIsRefusedAndNamesItsHolder) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card0(driver.globals(), 0);
    ClockedCard card1(driver.globals(), 1);

    ASSERT_EQ(SetTdmChannel(card0.core(), 2, true), 1);
    EXPECT_EQ(m.hive().GetString(Channel(2), "Product"), "Nelvo 8");
    EXPECT_EQ(m.hive().GetDword(Channel(2), "CardNumber"), 0u);
    EXPECT_EQ(card0.unit().tdm_drive(), 1u << 2);

    EXPECT_EQ(SetTdmChannel(card1.core(), 2, true), kTdmClaimedElsewhere);
    EXPECT_EQ(TestTdmChannel(card1.core(), 2), 0u);
    EXPECT_EQ(card1.unit().tdm_drive(), 0u);
    EXPECT_EQ(m.hive().GetDword(Channel(2), "CardNumber"), 0u);
    // owned starts at 1, so reading 0 afterwards proves CheckTdmChannel wrote it rather than
    // leaving it alone.
    uint32_t owned = 1;
    EXPECT_EQ(CheckTdmChannel(card1.core(), 2, &owned), kTdmClaimedElsewhere);
    EXPECT_EQ(owned, 0u);
    // Freeing someone else's claim leaves it standing.
    EXPECT_EQ(UnclaimTdmChannel(card1.core(), 2), 1);
    EXPECT_TRUE(m.hive().KeyExists(Channel(2)));

    // The holder finds its own claim free for itself, and gives it up.
    EXPECT_EQ(CheckTdmChannel(card0.core(), 2, &owned), 1);
    EXPECT_EQ(owned, 1u);
    EXPECT_EQ(SetTdmChannel(card0.core(), 2, false), 1);
    EXPECT_FALSE(m.hive().KeyExists(Channel(2)));
    // Card 0's release deleted the key, so card 1's claim succeeds and rewrites the record with
    // card number 1.
    EXPECT_EQ(SetTdmChannel(card1.core(), 2, true), 1);
    EXPECT_EQ(m.hive().GetDword(Channel(2), "CardNumber"), 1u);
}

// Each case leaves a claim key that lacks a complete record naming a present card. CheckTdmChannel
// deletes the key and reports the channel free but not owned, and a new claim writes both values
// afresh.
TEST(SyncBusTdm, UnfinishedClaimIsDeletedAndTheChannelGranted) {
    struct Case {
        const char* what;
        bool product;
        bool card_number;
        uint32_t product_type;
        // Defaults to 0, so every case that writes CardNumber without naming a number writes 0.
        // Only the last case uses 9.
        uint32_t number = 0;
    };
    const Case cases[] = {
        {"no CardNumber", true, false, sim::reg::kSz},
        {"no Product", false, true, sim::reg::kSz},
        {"Product of another type", true, true, sim::reg::kDword},
        {"a card number no card has", true, true, sim::reg::kSz, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Machine m;
        TestDriver driver;
        ClockedCard card(driver.globals(), 1);
        m.hive().CreateKey(Channel(5));
        if (c.product && c.product_type == sim::reg::kSz) m.hive().SetString(Channel(5), "Product", "Nelvo 8");
        if (c.product && c.product_type == sim::reg::kDword) m.hive().SetDword(Channel(5), "Product", 1);
        if (c.card_number) m.hive().SetDword(Channel(5), "CardNumber", c.number);

        // Starts at 1 so that the expected 0 shows the call reported the channel as not owned.
        uint32_t owned = 1;
        EXPECT_EQ(CheckTdmChannel(card.core(), 5, &owned), 1);
        EXPECT_EQ(owned, 0u);
        EXPECT_FALSE(m.hive().KeyExists(Channel(5)));
        EXPECT_EQ(SetTdmChannel(card.core(), 5, true), 1);
        EXPECT_EQ(m.hive().GetString(Channel(5), "Product"), "Nelvo 8");
        EXPECT_EQ(m.hive().GetDword(Channel(5), "CardNumber"), 1u);
    }
}

// Two injected registry failures give two different codes. A refused delete of channel 3's
// leftover claim gives kTdmRegistryFailed. A refused value write for channel 4 gives kTdmNoPath.
// Neither channel ends up driven.
TEST(SyncBusTdm, RegistryFailuresAreReturnedAndTheChannelStaysOff) {
    sim::Machine m;
    TestDriver driver;
    // Switch mode 0 makes an output channel bind to the clock. That lets the end of the refused
    // claim on channel 4 show the binding undone.
    ClockedCard card(driver.globals(), 0, [](CardInfo& info) { info.clock_switch_mode = 0; });
    // A Product without CardNumber is an unfinished claim. Setting channel 3 must delete it first,
    // and the injected failure stops it there.
    m.hive().SetString(Channel(3), "Product", "Nelvo 8");
    m.hive().InjectFailure(Channel(3), sim::RegFailOp::Delete, sim::reg::kAccessDenied);
    EXPECT_EQ(SetTdmChannel(card.core(), 3, true), kTdmRegistryFailed);
    EXPECT_EQ(TestTdmChannel(card.core(), 3), 0u);

    m.hive().InjectFailure(Channel(4), sim::RegFailOp::SetValue, sim::reg::kAccessDenied);
    EXPECT_EQ(SetTdmChannel(card.core(), 4, true), kTdmNoPath);
    EXPECT_EQ(TestTdmChannel(card.core(), 4), 0u);
    EXPECT_EQ(card.unit().tdm_drive(), 0u);
    // The binding made for the refused channel went with it.
    EXPECT_EQ(card.core()->sync_bus.binding_held, 0u);
    EXPECT_EQ(card.core()->clock.clients, 0);

    // No channel beyond the bus: refused before anything is shifted or written.
    for (uint32_t channel : {32u, 33u, 0xFFFFFFFFu}) {
        EXPECT_EQ(SetTdmChannel(card.core(), channel, true), kTdmNoPath);
        EXPECT_EQ(CheckTdmChannel(card.core(), channel, nullptr), kTdmNoPath);
        EXPECT_EQ(TestTdmChannel(card.core(), channel), 0u);
    }
    EXPECT_EQ(card.unit().tdm_drive(), 0u);
}

// A card's stop gives up every claim in its name: those it made and those a former run under
// its number left; "ByPass" does not keep them, and another card's claims stay.
TEST(SyncBusTdm, ReleasingAllClaimsOfACardTakesOnlyItsOwn) {
    // ByPass is set only after the claims exist. The bypass pass therefore shows that release
    // deletes this card's claims whether or not checking is on.
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypassed" : "claims checked");
        sim::Machine m;
        TestDriver driver;
        ClockedCard card0(driver.globals(), 0, [](CardInfo& info) { info.clock_switch_mode = 0; });
        ClockedCard card1(driver.globals(), 1, [](CardInfo& info) { info.clock_switch_mode = 0; });
        ASSERT_EQ(SetTdmChannel(card0.core(), 2, true), 1);
        ASSERT_EQ(SetTdmChannel(card0.core(), 31, true), 1);
        ASSERT_EQ(SetTdmChannel(card1.core(), 4, true), 1);
        // A claim under card number 0 that card0 never made, standing for one left by an earlier
        // run.
        m.hive().SetString(Channel(9), "Product", "Nelvo 8");
        m.hive().SetDword(Channel(9), "CardNumber", 0);
        // Same number, another product: not this card's.
        m.hive().SetString(Channel(10), "Product", "Other");
        m.hive().SetDword(Channel(10), "CardNumber", 0);
        if (bypass) m.hive().SetDword(kTdm, "ByPass", 1);

        ReleaseAllTdmClaims(card0.core());
        for (uint32_t channel : {2u, 9u, 31u}) EXPECT_FALSE(m.hive().KeyExists(Channel(channel))) << channel;
        EXPECT_EQ(m.hive().GetDword(Channel(4), "CardNumber"), 1u);
        EXPECT_EQ(m.hive().GetString(Channel(10), "Product"), "Other");
        // ByPass goes back to 0, so card 1's later claim on channel 9 is checked and written to
        // the registry.
        m.hive().SetDword(kTdm, "ByPass", 0);
        // The channels are free for the other card now.
        EXPECT_EQ(SetTdmChannel(card1.core(), 9, true), 1);
        EXPECT_EQ(m.hive().GetDword(Channel(9), "CardNumber"), 1u);
    }
}

// In switch mode 1 with no master on the sync bus, turning on output channel 0 makes the card
// master. This shows in its core, in its CardInfoRecord and in the clock unit.
TEST(SyncBusMaster, DrivingTheTdmBusWithoutABusClockMakesTheCardMaster) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0);  // switch mode 1, nothing on the sync bus
    ASSERT_EQ(SetTdmChannel(card.core(), 0, true), 1);
    EXPECT_EQ(card.core()->sync_bus.master, 1u);
    EXPECT_EQ(CardInfoRecord(0)->sync_bus_master, 1);
    EXPECT_TRUE(card.unit().sync_master());
    // A master clocks the bus itself and holds no binding to the clock.
    EXPECT_EQ(card.core()->sync_bus.binding_held, 0u);
    EXPECT_EQ(card.core()->clock.clients, 0);
}

// Neither case lets the card become master. In the first, another card masters the bus, so the
// sync-bus source locks. In the second, switch mode 0 has no master and the source stays unlocked.
// Either way the card takes one binding, counted once in the clock's clients.
TEST(SyncBusMaster, CardFollowingABusClockOrInSwitchModeZeroBindsInstead) {
    struct Case {
        const char* what;
        int32_t switch_mode;
        bool other_master;
    };
    const Case cases[] = {{"bus clock present", 1, true}, {"switch mode 0", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Machine m;
        TestDriver driver;
        ClockedCard card(driver.globals(), 0, [&](CardInfo& info) { info.clock_switch_mode = c.switch_mode; });
        ClockedCard other(driver.globals(), 1, [&](CardInfo& info) { info.sync_bus_master = c.other_master ? 1 : 0; });
        // Eleven rounds give the sync-bus source time to lock when another card masters.
        card.Rounds(11);
        EXPECT_EQ(SourceLocked(card.core(), kSourceSyncBus), c.other_master);

        ASSERT_EQ(SetTdmChannel(card.core(), 0, true), 1);
        EXPECT_EQ(card.core()->sync_bus.master, 0u);
        EXPECT_FALSE(card.unit().sync_master());
        EXPECT_EQ(card.core()->sync_bus.binding_held, 1u);
        EXPECT_EQ(card.core()->clock.clients, 1);
        // Frees the channel and its binding before the next case builds a new machine.
        SetTdmChannel(card.core(), 0, false);
    }
}

// Channels 0 and 1 share a single binding (clients stays 1). The drive mask 0x103 holds bits 0, 1
// and 8.
TEST(SyncBusMaster, TurningOffTheLastOutputChannelReleasesTheBinding) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0, [](CardInfo& info) { info.clock_switch_mode = 0; });
    CardCore* core = card.core();
    ASSERT_EQ(SetTdmChannel(core, 0, true), 1);
    ASSERT_EQ(SetTdmChannel(core, 1, true), 1);
    ASSERT_EQ(SetTdmChannel(core, 8, true), 1);
    EXPECT_EQ(core->clock.clients, 1);
    EXPECT_EQ(card.unit().tdm_drive(), 0x103u);

    // Channel 1 is still on, so the binding stays.
    EXPECT_EQ(SetTdmChannel(core, 0, false), 1);
    EXPECT_EQ(core->sync_bus.binding_held, 1u);
    EXPECT_EQ(core->clock.clients, 1);
    // Channel 8 is no output channel: it does not keep the binding.
    EXPECT_EQ(SetTdmChannel(core, 1, false), 1);
    EXPECT_EQ(core->sync_bus.binding_held, 0u);
    EXPECT_EQ(core->clock.clients, 0);
    // Only bit 8 (0x100) is left. Channel 1's claim key is gone while channel 8's remains.
    EXPECT_EQ(card.unit().tdm_drive(), 0x100u);
    EXPECT_FALSE(m.hive().KeyExists(Channel(1)));
    EXPECT_TRUE(m.hive().KeyExists(Channel(8)));
    // Turning on again binds again.
    ASSERT_EQ(SetTdmChannel(core, 1, true), 1);
    EXPECT_EQ(core->clock.clients, 1);
}

// BusClockingWatch reads mixer status bit 0. While the bit is set, the card stays on BusClocking
// and clocking_readings counts each reading. A clear reading drops the card to plain SyncBus with
// the kBusClocking select bit off. The next set reading restores BusClocking and starts the count
// again from 0.
TEST(SyncBusClocking, WatchSwitchesBusClockingWithMixerStatusBitZero) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0);
    // Card 1 masters the sync bus. After eleven rounds, card 0 sees both the sync-bus and TDM-bus
    // sources locked.
    ClockedCard master(driver.globals(), 1, [](CardInfo& info) { info.sync_bus_master = 1; });
    card.Rounds(11);
    ASSERT_TRUE(SourceLocked(card.core(), kSourceSyncBus));
    ASSERT_TRUE(SourceLocked(card.core(), kSourceTdmBus));

    // Selecting the sync bus while the TDM bus is locked clocks the card from the bus.
    card.Apply([](CardInfo& info) {
        info.clock_switch_mode = 2;
        info.pref_csrc = 2;
    });
    sim::ClockUnit& unit = card.unit();
    EXPECT_EQ(unit.source(), sim::ClockUnit::Source::BusClocking);
    EXPECT_EQ(unit.rate(), 44100u);

    // Two readings with the bit set leave the source unchanged and bring the count to 2.
    unit.SetMixerStatusBit0(true);
    BusClockingWatch(card.core());
    BusClockingWatch(card.core());
    EXPECT_EQ(card.core()->sync_bus.clocking_readings, 2u);

    unit.SetMixerStatusBit0(false);
    BusClockingWatch(card.core());
    EXPECT_EQ(unit.source(), sim::ClockUnit::Source::SyncBus);
    EXPECT_EQ(unit.clock_select() & sim::ClockUnit::kBusClocking, 0u);
    // A second clear reading leaves the card on SyncBus.
    BusClockingWatch(card.core());
    EXPECT_EQ(unit.source(), sim::ClockUnit::Source::SyncBus);

    unit.SetMixerStatusBit0(true);
    BusClockingWatch(card.core());
    EXPECT_EQ(unit.source(), sim::ClockUnit::Source::BusClocking);
    // Switching back to BusClocking resets the count, so only readings taken after the switch are
    // counted.
    EXPECT_EQ(card.core()->sync_bus.clocking_readings, 0u);
    BusClockingWatch(card.core());
    EXPECT_EQ(card.core()->sync_bus.clocking_readings, 1u);
}

}  // namespace
}  // namespace nelvo8
