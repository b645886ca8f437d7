/*
 * Tests the simulated plug-and-play manager. Plug puts a hardware id into a slot, reusing a freed
 * slot before opening a new one, and gives it either default resources or the list the caller
 * passes. When a memory window is among them, it builds a card whose MMIO window the machine's
 * physical memory can resolve. The one listener set with SetListener hears arrivals, including
 * devices plugged before it was set, and also removals and rebalances. It may refuse orderly
 * removals and rebalances, but not surprise removals. Describe renders devices, their resources
 * and the driver state recorded with SetDriverState.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/card/card_model.h"
#include "sim/machine.h"
#include "sim/phys_memory.h"
#include "sim/pnp.h"

namespace sim {
namespace {

// The single hardware id plugged throughout; the manager keeps it as given and passes it on to the
// card.
constexpr const char* kId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

// Writes down what the bus tells it, and whether the card still answers on the bus then;
// refuses orderly removals while `refuse` is set.
struct Recorder : PnpListener {
    explicit Recorder(Machine& m) : machine(m) {}
    Machine& machine;
    std::vector<std::string> events;
    bool refuse = false;
    void DeviceArrived(const PnpDevice& d) override {
        events.push_back("arrived " + std::to_string(d.index));
    }
    // The on_bus check records whether the card's window still resolves at the moment of the
    // callback. The expected events show an orderly removal is asked while the card is still
    // mapped, and a surprise removal is reported only after its window is gone.
    bool DeviceRemoved(const PnpDevice& d, RemovalKind kind) override {
        bool on_bus = d.card != nullptr && machine.memory().FindWindow(d.card->mmio_base()).has_value();
        events.push_back(std::string(kind == RemovalKind::Surprise ? "surprise " : "orderly ") +
                         std::to_string(d.index) + (on_bus ? " card" : " gone"));
        // Returning false refuses the removal; the manager honours a refusal only for orderly
        // removals.
        return !refuse;
    }
    bool DeviceRebalanced(const PnpDevice& d) override {
        // Same window check as for removal; a rebalance is expected to find the card still in
        // place.
        bool on_bus = d.card != nullptr && machine.memory().FindWindow(d.card->mmio_base()).has_value();
        events.push_back("rebalance " + std::to_string(d.index) + (on_bus ? " card" : " gone"));
        return !refuse;
    }
};

// Slot 1 gets the second default window, 0xF0010000 of length 0x1000, and vector 17. Slot 0 gets
// 0xF0000000 and 16, as the listing test shows. The interrupt defaults to shared and
// level-sensitive.
TEST(PnpManager, DefaultResourcesFollowTheSlotAndReachTheCard) {
    Machine machine;
    PnpManager& pnp = machine.pnp();
    ASSERT_EQ(pnp.Plug(kId), 0);
    ASSERT_EQ(pnp.Plug(kId), 1);
    const PnpDevice* d = pnp.Find(1);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->resources.size(), 2u);
    EXPECT_EQ(d->resources[0].kind, PnpResource::Kind::Memory);
    EXPECT_EQ(d->resources[0].start, 0xF0010000u);
    EXPECT_EQ(d->resources[0].length, 0x1000u);
    EXPECT_EQ(d->resources[1].kind, PnpResource::Kind::Interrupt);
    EXPECT_EQ(d->resources[1].vector, 17u);
    EXPECT_TRUE(d->resources[1].shared);
    EXPECT_TRUE(d->resources[1].level_sensitive);

    CardModel* card = pnp.Card(1);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->mmio_base(), 0xF0010000u);
    EXPECT_EQ(card->vector(), 17);
    EXPECT_EQ(card->hardware_id(), kId);
    // An address 4 bytes into the window resolves to the card at offset 4, so MMIO accesses reach
    // the card relative to its own base.
    auto hit = machine.memory().FindWindow(0xF0010004);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->device, card);
    EXPECT_EQ(hit->offset, 4u);
}

TEST(PnpManager, UnpluggedSlotIsReusedAndItsWindowFreed) {
    Machine machine;
    PnpManager& pnp = machine.pnp();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(pnp.Plug(kId), i);
    // Unplugging slot 1 of three frees both the slot and its window, and a second Unplug of the
    // empty slot fails. The next Plug takes slot 1 again with the same base, and only the one
    // after that opens slot 3.
    ASSERT_TRUE(pnp.Unplug(1));
    EXPECT_EQ(pnp.Find(1), nullptr);
    EXPECT_FALSE(machine.memory().FindWindow(0xF0010000).has_value());
    EXPECT_FALSE(pnp.Unplug(1));
    EXPECT_EQ(pnp.Plug(kId), 1);
    EXPECT_EQ(pnp.Card(1)->mmio_base(), 0xF0010000u);
    EXPECT_EQ(pnp.Plug(kId), 3);
}

TEST(PnpManager, ListenerHearsEarlierDevicesAtOnceAndMayRefuseOnlyOrderlyRemoval) {
    Machine machine;
    PnpManager& pnp = machine.pnp();
    pnp.Plug(kId);
    pnp.Plug(kId);
    Recorder r(machine);
    // Setting the listener replays an arrival for each device already plugged, in slot order,
    // before any later event.
    pnp.SetListener(&r);
    EXPECT_EQ(r.events, (std::vector<std::string>{"arrived 0", "arrived 1"}));
    pnp.Plug(kId);
    r.refuse = true;
    // The listener refuses, so the orderly removal fails and the device stays.
    EXPECT_FALSE(pnp.Unplug(0));
    EXPECT_NE(pnp.Find(0), nullptr);
    // A surprise removal goes ahead although refuse is still set; the listener's answer is
    // ignored.
    EXPECT_TRUE(pnp.Unplug(0, RemovalKind::Surprise));
    EXPECT_EQ(pnp.Find(0), nullptr);
    r.refuse = false;
    EXPECT_TRUE(pnp.Unplug(2));
    EXPECT_EQ(r.events, (std::vector<std::string>{"arrived 0", "arrived 1", "arrived 2", "orderly 0 card",
                                                  "surprise 0 gone", "orderly 2 card"}));
    // Slot 0's default window at 0xF0000000 was released by the surprise removal.
    EXPECT_FALSE(machine.memory().FindWindow(0xF0000000).has_value());
    // With no listener, removals go ahead unasked and nothing more is recorded.
    pnp.SetListener(nullptr);
    EXPECT_TRUE(pnp.Unplug(1));
    EXPECT_EQ(r.events.size(), 6u);
}

// A rebalance keeps the device, its resources and the card behind them, whatever the listener
// answers; only a device that is there is rebalanced.
TEST(PnpManager, RebalanceAsksTheListenerAndKeepsTheCardInPlace) {
    Machine machine;
    PnpManager& pnp = machine.pnp();
    ASSERT_EQ(pnp.Plug(kId), 0);
    CardModel* card = pnp.Card(0);
    EXPECT_TRUE(pnp.Rebalance(0));  // nobody to ask
    Recorder r(machine);
    pnp.SetListener(&r);
    EXPECT_TRUE(pnp.Rebalance(0));
    r.refuse = true;
    // A refused rebalance returns false, but the checks below show it still moved nothing.
    EXPECT_FALSE(pnp.Rebalance(0));
    // Slot 1 was never plugged, so this fails without asking the listener; the event list holds
    // only two rebalances.
    EXPECT_FALSE(pnp.Rebalance(1));
    EXPECT_EQ(r.events, (std::vector<std::string>{"arrived 0", "rebalance 0 card", "rebalance 0 card"}));
    EXPECT_EQ(pnp.Card(0), card);
    EXPECT_EQ(pnp.Find(0)->resources.size(), 2u);
    EXPECT_EQ(machine.memory().FindWindow(0xF0000000)->device, card);
}

TEST(PnpManager, ResourceListsAreKeptAsGivenAndCheckedForClashes) {
    Machine machine;
    PnpManager& pnp = machine.pnp();
    // Lists a driver must refuse still plug: the driver is the one to judge them.
    std::vector<PnpResource> odd = {PnpResource::Interrupt(20, 3),
                                    PnpResource::Interrupt(21, 3, 1, false, false),
                                    PnpResource::Port(0x300, 8)};
    // A list with no memory window plugs, but without a card, because the card needs an MMIO base.
    int bare = pnp.Plug(kId, odd);
    ASSERT_GE(bare, 0);
    EXPECT_EQ(pnp.Card(bare), nullptr);
    ASSERT_EQ(pnp.Find(bare)->resources.size(), 3u);
    // The interrupt whose level-sensitive flag was given as false keeps it false; resources are
    // stored exactly as passed.
    EXPECT_FALSE(pnp.Find(bare)->resources[1].level_sensitive);

    int card = pnp.Plug(kId, {PnpResource::Memory(0xF8000000, 0x1000)});
    ASSERT_GE(card, 0);
    ASSERT_NE(pnp.Card(card), nullptr);
    // A card built from a memory-only list has no interrupt to take, so vector() reports -1.
    EXPECT_EQ(pnp.Card(card)->vector(), -1);

    struct Case {
        const char* what;
        std::string id;
        std::vector<PnpResource> resources;
    };
    std::vector<PnpResource> nine(9, PnpResource::Interrupt(30, 3));
    // 0xF8000800 lies inside the card's window 0xF8000000+0x1000, and port 0x304+2 lies inside
    // 0x300+8. The wrapping case overflows 64 bits, because 0xFFFFFFFFFFFFF000 + 0x2000 passes the
    // top.
    const Case refused[] = {
        {"empty id", "", {}},
        {"overlapping window", kId, {PnpResource::Memory(0xF8000800, 0x1000)}},
        {"overlapping ports", kId, {PnpResource::Port(0x304, 2)}},
        {"empty range", kId, {PnpResource::Memory(0xF9000000, 0)}},
        {"wrapping range", kId, {PnpResource::Memory(0xFFFFFFFFFFFFF000ull, 0x2000)}},
        {"too many resources", kId, nine},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(pnp.Plug(c.id, c.resources), -1) << c.what;
    }
    // Only the two earlier plugs exist, so each refused Plug left nothing behind.
    EXPECT_EQ(pnp.Devices().size(), 2u);
}

TEST(PnpManager, HardwareIdOfAnyLengthIsKeptAsUtf16) {
    Machine machine;
    // The 200 'X's make a long id, and the trailing two bytes are the UTF-8 form of U+00E9, which
    // is one UTF-16 unit.
    std::string long_id = std::string(kId) + "&" + std::string(200, 'X') + "\xC3\xA9";
    int i = machine.pnp().Plug(long_id);
    ASSERT_GE(i, 0);
    const std::u16string& w = machine.pnp().Find(i)->hardware_id16;
    // Every other byte is ASCII and maps to one unit, so the UTF-16 length is the byte length
    // minus one.
    ASSERT_EQ(w.size(), long_id.size() - 1);  // the two-byte sequence is one character
    EXPECT_EQ(w.substr(0, 4), u"PCI\\");
    EXPECT_EQ(w.back(), u'\u00E9');
}

TEST(PnpManager, ListingShowsResourcesAndDriverState) {
    Machine machine;
    PnpManager& pnp = machine.pnp();
    pnp.Plug(kId);
    pnp.Plug(kId, {PnpResource::Port(0x300, 8)});
    // The second flag decides the wording: true is listed as "started by", false as "not started
    // by" followed by the recorded status in hex.
    pnp.SetDriverState(0, PnpDriverState{true, true, 0, "nelvo8"});
    pnp.SetDriverState(1, PnpDriverState{true, false, static_cast<int32_t>(0xC0000182), "nelvo8"});
    std::string text = pnp.Describe();
    EXPECT_NE(text.find("0  PCI\\VEN_5AD1&DEV_6C30"), std::string::npos) << text;
    EXPECT_NE(text.find("mem 0xF0000000+0x1000"), std::string::npos) << text;
    // Device 0 has default resources, so its window is 0xF0000000 and its vector is 16; device 1
    // has only the port it was given.
    EXPECT_NE(text.find("irq 16 level 3 affinity 0x1 level shared"), std::string::npos) << text;
    EXPECT_NE(text.find("started by nelvo8"), std::string::npos) << text;
    EXPECT_NE(text.find("port 0x300+0x8"), std::string::npos) << text;
    EXPECT_NE(text.find("not started by nelvo8 (0xC0000182)"), std::string::npos) << text;
}

}  // namespace
}  // namespace sim
