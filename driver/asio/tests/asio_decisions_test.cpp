// Choices this driver makes where the protocol leaves room: channel numbers after a card goes,
// the buffer size an init asks for, what a failed init or selection leaves, how many reads wait,
// and how the buffer size table is mapped.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/asio/tests/asio_fixture.h"
#include "sim/card/clock_unit.h"
#include "platform/kernel/inspect/devices.h"

namespace nelvo8::asio_test {
namespace {

constexpr uint32_t kB = 64;
constexpr uint32_t kSeen85 = kAsioSeenUnsuccessful;

class AsioDecisions : public LoopbackFixture {
  protected:
    // Each direction's k-th table entry holds channels 2k and 2k + 1, as the kernel tells it.
    void ExpectChannelsFollowTheTable(Host& h, const DeviceTable& table) {
        const AsioChannelsOutput counts = Channels(h);
        EXPECT_EQ(counts.inputs, 2 * table.record.size());
        EXPECT_EQ(counts.outputs, 2 * table.playback.size());
        for (bool input : {true, false}) {
            const auto& entries = input ? table.record : table.playback;
            for (uint32_t c = 0; c < 2 * entries.size(); ++c) {
                SCOPED_TRACE(::testing::Message() << (input ? "input " : "output ") << c);
                AsioChannelInfoRecord info{};
                ASSERT_EQ(ChannelInfo(h, c, input, &info), 0u);
                EXPECT_EQ(info.device_id, entries[c / 2].device_id);
            }
            AsioChannelInfoRecord past{};
            EXPECT_EQ(ChannelInfo(h, static_cast<uint32_t>(2 * entries.size()), input, &past), kAsioSeenUnsuccessful);
        }
    }
};

// A card goes: the channels of the cards left are numbered anew from 0, and a host that takes a
// channel by its new number gets that device's rings (its pattern loops back).
TEST_F(AsioDecisions, ChannelsAreNumberedAnewAfterACardGoes) {
    ASSERT_NO_FATAL_FAILURE(Boot(2));
    DeviceTable table;
    Worker* w = nullptr;
    Host& h = ReadyHost(&table, &w);
    ASSERT_EQ(Init(h, *w, InitRecord(h.client, kB)), 0u);
    ASSERT_FALSE(table.record.empty());
    ASSERT_NO_FATAL_FAILURE(ExpectChannelsFollowTheTable(h, table));
    EXPECT_EQ(Simple(h, 4), 0u);
    EXPECT_EQ(Simple(h, 1), 0u);
    w->Stop();

    ASSERT_TRUE(machine_.pnp().Unplug(plugged_[0]));
    plugged_[0] = -1;
    Advance(5 * sim::kMilli);

    // The same client refreshes its table; before any selection the kernel counts all channels.
    ASSERT_EQ(OpenClient(h), 0u);
    DeviceTable after;
    ASSERT_EQ(GetTable(h, &after), 0u);
    for (const auto* entries : {&after.record, &after.playback}) {
        ASSERT_FALSE(entries->empty());
        for (const AsioDeviceTableEntry& e : *entries) EXPECT_EQ(AsioDeviceIdCard(e.device_id), 1u);
    }
    EXPECT_EQ(after.Channel(after.Id(true, 1)), 0u);
    Worker* w2 = &NewWorker(h);
    ASSERT_EQ(Init(h, *w2, InitRecord(h.client, kB)), 0u);
    ASSERT_NO_FATAL_FAILURE(ExpectChannelsFollowTheTable(h, after));
    EXPECT_EQ(Simple(h, 4), 0u);
    EXPECT_EQ(Simple(h, 1), 0u);
    w2->Stop();

    Session s;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {1}, kB));
    Advance(50 * sim::kMilli);
    int64_t delay = -1;
    EXPECT_TRUE(s.audio.Looped(&delay));
    TakeDown(&s);
}

// The size an init asks for is taken only when the table holds it; otherwise 800.
TEST_F(AsioDecisions, TheRequestedBufferSizeMustBeOneOfTheTables) {
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    struct Case {
        uint32_t requested;
        uint32_t preferred;
    };
    const Case cases[] = {{40, 800}, {64, 64}, {32, 32}, {2048, 2048}, {2064, 800},
                          {0, 800},  {33, 800}, {16, 800}, {1040, 1040}};
    DeviceTable table;
    Worker* w = nullptr;
    Host& h = ReadyHost(&table, &w);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        ASSERT_EQ(Init(h, *w, InitRecord(h.client, c.requested)), 0u);
        const AsioBufferSizeOutput sizes = BufferSize(h);
        EXPECT_EQ(sizes.preferred, c.preferred);
        EXPECT_EQ(sizes.minimum, 32u);
        EXPECT_EQ(sizes.maximum, 2048u);
        EXPECT_EQ(sizes.granularity, 16u);
        ASSERT_EQ(Simple(h, 1), 0u);
        ASSERT_EQ(OpenClient(h), 0u);
    }
    w->Stop();
}

// An init that fails in its selection ends its session and leaves the client open for another
// init; an init over devices selected or running is refused.
TEST_F(AsioDecisions, AFailedInitLeavesTheClientOpenAndAnInitOverDevicesIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    DeviceTable table;
    Worker* w = nullptr;
    Host& h = ReadyHost(&table, &w);
    const uint32_t rec = table.Id(true, 0);
    const uint32_t play = table.Id(false, 0);
    const uint32_t nowhere = AsioDeviceId(7, 0, kAsioRecord, 0);
    EXPECT_EQ(Init(h, *w, InitRecord(h.client, kB, {rec, nowhere})), kAsioErrUnknownDevice);
    // Nothing stayed selected: another host takes the device.
    DeviceTable other_table;
    Worker* ow = nullptr;
    Host& other = ReadyHost(&other_table, &ow, "other.exe");
    ASSERT_EQ(Init(other, *ow, InitRecord(other.client, kB)), 0u);
    EXPECT_EQ(Select(other, {rec}), 0u);
    EXPECT_EQ(Simple(other, 26), 0u);

    ASSERT_EQ(Init(h, *w, InitRecord(h.client, kB)), 0u);
    EXPECT_EQ(BufferSize(h).preferred, kB);
    ASSERT_EQ(Select(h, {rec, play}), 0u);
    EXPECT_EQ(Init(h, *w, InitRecord(h.client, kB)), kSeen85) << "init over selected devices";
    std::vector<AsioBufferRecord> records = {{1, table.Channel(rec), {0, 0}}, {0, table.Channel(play), {0, 0}}};
    ASSERT_EQ(CreateBuffers(h, &records, kB), 0u);
    ASSERT_EQ(Simple(h, 17), 0u);
    EXPECT_EQ(Init(h, *w, InitRecord(h.client, kB)), kSeen85) << "init while running";
    EXPECT_EQ(Select(h, {rec, play}), kSeen85) << "selection while running";
    ASSERT_EQ(Simple(h, 18), 0u);
    EXPECT_EQ(Select(h, {rec}), kSeen85) << "selection over a selection";
    ow->Stop();
    w->Stop();
}

// A selection refused on its second device leaves the first unowned; the same device twice in
// one selection is refused.
TEST_F(AsioDecisions, ARefusedSelectionOwnsNothing) {
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    DeviceTable table;
    Worker* wa = nullptr;
    Worker* wb = nullptr;
    Host& a = ReadyHost(&table, &wa, "a.exe");
    Host& b = ReadyHost(&table, &wb, "b.exe");
    ASSERT_EQ(Init(a, *wa, InitRecord(a.client, kB)), 0u);
    ASSERT_EQ(Init(b, *wb, InitRecord(b.client, kB)), 0u);
    const uint32_t x = table.Id(true, 0, 0);
    const uint32_t y = table.Id(true, 0, 1);
    const uint32_t z = table.Id(false, 0, 0);
    ASSERT_NE(y, 0u);

    EXPECT_EQ(Select(a, {x, AsioDeviceId(7, 0, kAsioRecord, 0)}), kAsioErrUnknownDevice);
    EXPECT_EQ(Select(b, {x}), 0u) << "the refused selection kept its first device";
    EXPECT_EQ(Select(a, {y, x}), kAsioErrDeviceInUse);
    EXPECT_EQ(Select(a, {z, z}), kAsioErrInvalidParameter) << "a device twice";
    EXPECT_EQ(Select(a, {y, z}), 0u) << "a refused selection kept a device";
    wa->Stop();
    wb->Stop();
}

// At most 32 reads wait per client; a read that waits while the client is stopped is served by
// the first switch after the start.
TEST_F(AsioDecisions, ReadsWaitUpTo32AndTheStartServesThem) {
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    Session s;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0}, kB, /*reads=*/0, /*start=*/false));
    Worker& w = *s.worker;
    w.reissue = false;
    ASSERT_TRUE(w.ReadMany(32));
    EXPECT_EQ(w.Read(sizeof(AsioNotification)), kern::STATUS_INSUFFICIENT_RESOURCES);
    Advance(50 * sim::kMilli);
    EXPECT_TRUE(w.notes.empty()) << "a read completed while stopped";
    EXPECT_EQ(w.in_flight(), 32u);

    ASSERT_EQ(Simple(*s.host, 17), 0u);
    Advance(100 * sim::kMilli);
    ASSERT_EQ(w.notes.size(), 32u);
    for (size_t k = 0; k < w.notes.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(w.notes[k].error, 0u);
        EXPECT_EQ(w.notes[k].record.position, k * kB);
    }
    // Room again.
    EXPECT_EQ(w.Read(sizeof(AsioNotification)), kern::STATUS_PENDING);
    TakeDown(&s);
}

// The buffer size table is mapped once per file, read-only, and holds every size of the range.
TEST_F(AsioDecisions, TheBufferSizeTableIsOneReadOnlyViewPerFile) {
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    Host& h = NewHost();
    uint8_t any = 0;
    AsioBufferSizeTableOutput first{};
    uint32_t returned = 0;
    ASSERT_EQ(Send(h, 23, &any, 1, &first, sizeof first, &returned), 0u);
    EXPECT_EQ(returned, sizeof first);
    EXPECT_EQ(first.entries, kAsioBufferSizeTableEntries);
    EXPECT_EQ(first.smallest, 32u);
    EXPECT_EQ(first.largest, 2048u);
    const uint64_t table_address = first.table;
    const size_t views = h.process->mappings().size();
    for (int i = 0; i < 3; ++i) {
        AsioBufferSizeTableOutput again{};
        ASSERT_EQ(Send(h, 23, &any, 1, &again, sizeof again), 0u);
        const uint64_t address = again.table;  // the field is not aligned: read it by value
        EXPECT_EQ(address, table_address);
    }
    EXPECT_EQ(h.process->mappings().size(), views) << "a view per call";

    const auto* sizes = reinterpret_cast<const uint32_t*>(table_address);
    ASSERT_TRUE(h.process->CanAccess(sizes, 4 * kAsioBufferSizeTableEntries, sim::Protection::ReadOnly));
    EXPECT_FALSE(h.process->CanAccess(sizes, 4, sim::Protection::ReadWrite)) << "the table is writable";
    for (uint32_t i = 0; i < kAsioBufferSizeTableEntries; ++i) ASSERT_EQ(sizes[i], 32 + 16 * i) << i;

    // Another host process gets a table of its own, beside the first one's.
    Host& other = NewHost("other.exe");
    AsioBufferSizeTableOutput second{};
    ASSERT_EQ(Send(other, 23, &any, 1, &second, sizeof second), 0u);
    uint64_t their_address = 0;
    std::memcpy(&their_address, reinterpret_cast<const uint8_t*>(&second) + offsetof(AsioBufferSizeTableOutput, table),
                sizeof their_address);
    ASSERT_NE(their_address, 0u);
    const auto* theirs = reinterpret_cast<const uint32_t*>(their_address);
    ASSERT_TRUE(other.process->CanAccess(theirs, 4 * kAsioBufferSizeTableEntries, sim::Protection::ReadOnly));
    EXPECT_EQ(theirs[kAsioBufferSizeTableEntries - 1], 2048u);
    EXPECT_EQ(sizes[0], 32u) << "the first host lost its table";
}

// A session on the card's word clock: the cable comes out while it runs. The card falls back to
// its own oscillator; the host keeps hearing a real rate and time stamps that move on.
TEST_F(AsioDecisions, AnUnlockedExternalClockNeverReachesTheHostAsARateOfZero) {
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    sim::ClockUnit* clock = Card(0).Find<sim::ClockUnit>();
    ASSERT_NE(clock, nullptr);
    clock->SetClockInput(sim::ClockInput::WordClock, 44100);
    Advance(500 * sim::kMilli);
    Session s;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0}, kB, kAsioPendingReads, /*start=*/false));
    Host& h = *s.host;
    const std::vector<AsioClockSourceRecord> sources = ClockSources(h);
    uint32_t word = 16;
    for (uint32_t i = 0; i < sources.size(); ++i) {
        if (std::strstr(sources[i].name, "Word") != nullptr) word = i;
    }
    ASSERT_LT(word, 16u) << "no word-clock entry";
    AsioClockRatesOutput rates{};
    ASSERT_EQ(Ask(h, 12, AsioClockSourceInput{h.client, word}, &rates), 0u);
    ASSERT_EQ(Simple(h, 17), 0u);
    Advance(50 * sim::kMilli);
    clock->SetClockInput(sim::ClockInput::None, 0);
    Advance(300 * sim::kMilli);
    ASSERT_EQ(Simple(h, 18), 0u);
    const std::vector<AsioNotification> r = Completed(*s.worker);
    ASSERT_GT(r.size(), 20u);
    for (size_t k = 0; k < r.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NE(r[k].sample_rate, 0u);
        if (k > 1) {
            EXPECT_GT(r[k].time, r[k - 1].time) << "time stood still";
        }
    }
    AsioWordOutput rate{};
    EXPECT_EQ(Simple(h, 9, &rate, sizeof rate), 0u);
    EXPECT_NE(rate.value, 0u);
    TakeDown(&s);
}

}  // namespace
}  // namespace nelvo8::asio_test
