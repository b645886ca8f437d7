// What outlives a host and what does not: a host that crashes leaves nothing behind; a view of
// a card's memory lasts as long as the process holds it; closing the file ends its clients; the
// cards' settings that sessions borrow come back and never reach the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/asio/tests/asio_fixture.h"
#include "driver/core/card.h"
#include "driver/core/globals.h"
#include "nelvo8/card_info.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"

namespace nelvo8::asio_test {
namespace {

constexpr uint32_t kB = 64;

class AsioLifetime : public LoopbackFixture {};

// A host dies running, its worker first and then its handles, without EXIT or CLOSE; reads
// issued from its main thread are still queued. Nothing of it stays: no read, no view, no
// owner of its devices, no hold on the block length; the card goes and the driver unloads with
// its pool empty.
TEST_F(AsioLifetime, ACrashedHostLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    Session s;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0}, kB));
    Host& h = *s.host;
    Advance(20 * sim::kMilli);
    ASSERT_GT(s.worker->notes.size(), 5u);
    EXPECT_FALSE(WritableViews(h).empty());

    // Reads of the main thread, which no one completes before the end.
    struct Held {
        user::Overlapped overlapped;
        uint8_t data[sizeof(AsioNotification)];
    };
    std::vector<Held> held(3);
    {
        sim::ProcessScope as(*h.process);
        ASSERT_EQ(Simple(h, 18), 0u);  // stopped: no switch takes them meanwhile
        for (Held& r : held) {
            ASSERT_EQ(user::ReadFile(h.file, r.data, sizeof r.data, nullptr, &r.overlapped), kern::STATUS_PENDING);
        }
        ASSERT_EQ(Simple(h, 17), 0u);  // the start's own notification takes a worker's read or one of these
    }
    s.worker->Stop();
    h.process->End();
    EXPECT_EQ(kern::inspect::LiveIrps(), 0u) << "a read of the dead host is still held";
    for (const Held& r : held) EXPECT_NE(static_cast<kern::NtStatus>(r.overlapped.Internal), kern::STATUS_PENDING);
    sim::ProcessTable::For(machine_).ForEach([](const sim::Process& p) {
        EXPECT_TRUE(p.mappings().empty()) << p.name() << " holds a view";
    });

    // The devices and the block length are free: another host takes the same devices with
    // another buffer size and runs.
    Session t;
    ASSERT_NO_FATAL_FAILURE(BringUp(&t, {0}, 2 * kB));
    Advance(20 * sim::kMilli);
    EXPECT_GT(t.worker->notes.size(), 5u);
    TakeDown(&t);
    t.host->process->End();

    ASSERT_TRUE(machine_.pnp().Unplug(plugged_[0])) << "the card is still held";
    plugged_[0] = -1;
    ASSERT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
    driver_ = nullptr;
    std::string report;
    EXPECT_TRUE(kern::inspect::NothingOutstanding(kern::inspect::PoolTags(), &report)) << report;
}

// The process's view of a card's DMA memory: none before a selection, one per card of the
// session after it, and one that the process holds stays usable after its card is gone.
TEST_F(AsioLifetime, ViewsOfCardMemoryFollowTheSelectionAndGoWithTheCard) {
    ASSERT_NO_FATAL_FAILURE(Boot(2));
    DeviceTable table;
    Worker* worker = nullptr;
    Host& h = InitialisedHost(&table, &worker, kB);
    Worker& w = *worker;
    EXPECT_TRUE(WritableViews(h).empty()) << "a card's memory is mapped before any selection";

    const uint32_t rec = table.Id(true, 1);
    const uint32_t play = table.Id(false, 1);
    ASSERT_EQ(Select(h, {rec, play}), 0u);
    const std::vector<sim::Mapping> views = WritableViews(h);
    ASSERT_EQ(views.size(), 1u) << "only the session's card is mapped";
    std::vector<AsioBufferRecord> records = {{1, table.Channel(rec), {0, 0}}, {0, table.Channel(play), {0, 0}}};
    ASSERT_EQ(CreateBuffers(h, &records, kB), 0u);
    for (const AsioBufferRecord& r : records) {
        for (uint64_t half : r.half) {
            const auto* p = reinterpret_cast<const uint8_t*>(half);
            EXPECT_TRUE(p >= views[0].address && p + kB * 4 <= views[0].address + views[0].length)
                << "a buffer outside the session card's view";
        }
    }

    // The card goes while the session holds it.
    ASSERT_TRUE(machine_.pnp().Unplug(plugged_[1], sim::RemovalKind::Surprise));
    plugged_[1] = -1;
    Advance(5 * sim::kMilli);
    // Its memory goes with it, so no host keeps a view of pages the system hands to others: the
    // host loses its devices and learns so from its next request.
    auto* out = reinterpret_cast<int32_t*>(records[1].half[0]);
    EXPECT_FALSE(h.process->CanAccess(out, kB * 4, sim::Protection::ReadWrite)) << "a view outlived the card";
    EXPECT_TRUE(WritableViews(h).empty());
    EXPECT_EQ(Simple(h, 17), kAsioErrNoDevices);
    EXPECT_EQ(Simple(h, 4), 0u);
    EXPECT_EQ(Simple(h, 1), 0u);
    EXPECT_TRUE(WritableViews(h).empty()) << "the session's end leaves a view";
    w.Stop();
}

// Closing a file ends the client on it as a close would, running or not, and leaves the
// client of the program's other file alone. (A client made on the same file by another process
// through a shared handle is not covered: the user-mode stand-in cannot share a handle.)
TEST_F(AsioLifetime, ClosingTheFileClosesItsClient) {
    ASSERT_NO_FATAL_FAILURE(Boot(1));
    Session s;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0}, kB));
    Host& h = *s.host;
    Host second = h;
    second.file = OpenAnotherFile(h);
    ASSERT_EQ(OpenClient(second), 0u);
    Worker& w2 = NewWorker(second);
    ASSERT_EQ(Init(second, w2, InitRecord(second.client, kB)), 0u);
    const uint32_t rec1 = s.table.Id(true, 0, 1);
    ASSERT_EQ(Select(second, {rec1}), 0u);
    Advance(10 * sim::kMilli);

    const size_t views = WritableViews(h).size();
    s.worker->reissue = false;
    {
        sim::ProcessScope as(*h.process);
        ASSERT_EQ(user::CloseHandle(h.file), kern::STATUS_SUCCESS);
    }
    Advance(10 * sim::kMilli);
    EXPECT_EQ(s.worker->in_flight(), 0u) << "reads of the closed file still wait";
    for (size_t k = 0; k < s.worker->notes.size(); ++k) {
        if (s.worker->notes[k].error != 0) {
            EXPECT_EQ(s.worker->notes[k].error, user::ERROR_OPERATION_ABORTED);
        }
    }
    EXPECT_EQ(WritableViews(h).size(), views - 1) << "the closed client's view stayed";
    EXPECT_EQ(Simple(second, 5, nullptr, 0), kAsioErrInvalidParameter) << "the other file's client went";

    // The closed client's devices are free.
    Host& other = NewHost("other.exe");
    ASSERT_EQ(OpenClient(other), 0u);
    Worker& ow = NewWorker(other);
    ASSERT_EQ(Init(other, ow, InitRecord(other.client, kB)), 0u);
    EXPECT_EQ(Select(other, s.ids), 0u);
    EXPECT_EQ(Select(second, {rec1}), kAsioSeenUnsuccessful) << "the other file's selection went";
    s.worker->Stop();
    w2.Stop();
    ow.Stop();
}

// The card's registry values of the settings a session borrows hold what the card had before
// the session, whenever the driver has written them (it saves its settings on its own).
void ExpectRegistryHolds(const sim::RegistryHive& hive, uint32_t card, const CardInfo& before) {
    struct Value {
        std::string name;
        int32_t expected;
    };
    std::vector<Value> values = {{"SyncBusMaster", before.sync_bus_master},
                                 {"SyncBusClock", before.sync_bus_clock},
                                 {"cnd0_PrefCsrc", before.pref_csrc},
                                 {"cnd0_ClockSwitchMode", before.clock_switch_mode},
                                 {"cnt0_StartStopMode", before.start_stop_mode},
                                 {"DmaNumBlocks", before.dma_num_blocks}};
    for (int i = 0; i < kClockSources; ++i) {
        values.push_back({"csrc" + std::to_string(i) + "_csrcSynced", before.csrc_synced[i]});
    }
    for (const Value& v : values) {
        const std::optional<uint32_t> stored = hive.GetDword(CardKey(card), v.name);
        if (stored.has_value()) {
            EXPECT_EQ(static_cast<int32_t>(*stored), v.expected) << "card " << card << " " << v.name;
        }
    }
}

// A session borrows the cards' clock settings and block count; after the last session they are
// as they were, and the registry never saw them.
TEST_F(AsioLifetime, TheLastSessionsEndRestoresTheCardsAndTheRegistryNeverSawTheLoan) {
    ASSERT_NO_FATAL_FAILURE(Boot(2));
    Advance(50 * sim::kMilli);
    CardInfo before[2];
    for (uint32_t n = 0; n < 2; ++n) std::memcpy(&before[n], Globals()->card_info + n, sizeof(CardInfo));
    const uint32_t blocks_before = Dma(0).blocks();

    Session a;
    ASSERT_NO_FATAL_FAILURE(BringUp(&a, {0, 1}, kB));
    Session b;
    b.host = &NewHost("second.exe");
    ASSERT_EQ(OpenClient(*b.host), 0u);
    b.worker = &NewWorker(*b.host);
    ASSERT_EQ(Init(*b.host, *b.worker, InitRecord(b.host->client, kB)), 0u);
    EXPECT_EQ(Dma(0).blocks(), 2 * kB / 16) << "the session's block count";

    // A session over two cards makes one of them the sync bus master: a loan.
    bool borrowed = false;
    for (uint32_t n = 0; n < 2; ++n) borrowed |= std::memcmp(&before[n], Globals()->card_info + n, sizeof(CardInfo)) != 0;
    EXPECT_TRUE(borrowed) << "the session left the cards' clock settings as they were";
    // The first host changes the clock source to one it is not on, however the switch turns out.
    std::vector<AsioClockSourceRecord> sources(16);
    uint32_t returned = 0;
    AsioClockSourcesInput q{a.host->client, 16};
    ASSERT_EQ(Send(*a.host, 11, &q, sizeof q, sources.data(), 16 * sizeof(AsioClockSourceRecord), &returned), 0u);
    ASSERT_GE(returned, 2 * sizeof(AsioClockSourceRecord));
    AsioClockSourceInput pick{a.host->client, sources[0].is_current != 0 ? 1u : 0u};
    AsioClockRatesOutput rates{};
    (void)Ask(*a.host, 12, pick, &rates);
    Advance(50 * sim::kMilli);
    for (uint32_t n = 0; n < 2; ++n) ExpectRegistryHolds(machine_.hive(), n, before[n]);

    TakeDown(&a);
    // One session is left: nothing comes back yet.
    EXPECT_EQ(Dma(0).blocks(), 2 * kB / 16);
    EXPECT_EQ(Simple(*b.host, 4), 0u);
    EXPECT_EQ(Simple(*b.host, 1), 0u);
    Advance(50 * sim::kMilli);
    for (uint32_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const auto* was = reinterpret_cast<const uint8_t*>(&before[n]);
        const auto* is = reinterpret_cast<const uint8_t*>(Globals()->card_info + n);
        for (size_t i = 0; i < sizeof(CardInfo); i += 4) {
            EXPECT_EQ(std::memcmp(was + i, is + i, 4), 0) << "CardInfo word at offset " << i;
        }
        EXPECT_EQ(Dma(static_cast<int>(n)).blocks(), blocks_before) << "the block count";
    }
    for (uint32_t n = 0; n < 2; ++n) ExpectRegistryHolds(machine_.hive(), n, before[n]);
    b.worker->Stop();
}

}  // namespace
}  // namespace nelvo8::asio_test
