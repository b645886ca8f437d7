// The whole path as a host walks it, over two cards whose DMA loops back: the host plays a
// pattern keyed by sample position and finds it again in its inputs; the notifications' positions
// and time stamps follow the switches; a switch waits for every card of the session.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/asio/tests/asio_fixture.h"
#include "platform/kernel/inspect/devices.h"

namespace nelvo8::asio_test {
namespace {

constexpr uint32_t kB = 64;
// A little slack for the deferred routine's own time.
constexpr uint64_t kSlack = 20000;

class AsioPath : public LoopbackFixture {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Boot(2)); }

    // The notifications that carry a record, in order; each must be a whole one.
    static std::vector<AsioNotification> Records(const Worker& w) {
        std::vector<AsioNotification> records;
        for (const Note& n : w.notes) {
            EXPECT_EQ(n.error, 0u);
            EXPECT_EQ(n.bytes, sizeof(AsioNotification));
            if (n.error == 0) records.push_back(n.record);
        }
        return records;
    }

    // Block reports each card raised, sampled at every notification.
    void WatchReports(Worker& w, std::vector<std::array<uint64_t, 2>>* at) {
        auto previous = w.on_note;
        w.on_note = [this, previous, at](const Note& n) {
            if (previous) previous(n);
            at->push_back({Dma(0).counters().block_reports, Dma(1).counters().block_reports});
        };
    }
};

TEST_F(AsioPath, AHostPlaysAndRecordsThroughTwoCardsAndTheSwitchesCountBuffers) {
    const uint64_t before_start = NowNanos();
    Session s;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0, 1}, kB));
    Host& h = *s.host;
    // The table the host chose from: each direction's devices card by card, in the order the
    // cards came.
    for (bool input : {true, false}) {
        const auto& entries = input ? s.table.record : s.table.playback;
        ASSERT_FALSE(entries.empty());
        uint32_t last_card = 0;
        for (const AsioDeviceTableEntry& e : entries) {
            EXPECT_EQ(e.direction, input ? kAsioRecord : kAsioPlayback);
            EXPECT_TRUE(IsAsioDeviceId(e.device_id)) << std::hex << e.device_id;
            EXPECT_EQ(AsioDeviceIdDirection(e.device_id), input ? kAsioRecord : kAsioPlayback);
            EXPECT_EQ(e.channels, kAsioDeviceChannels);
            EXPECT_EQ(e.reserved, 0u);
            EXPECT_NE(e.name[0], 0);
            EXPECT_GE(AsioDeviceIdCard(e.device_id), last_card);
            last_card = AsioDeviceIdCard(e.device_id);
        }
        EXPECT_EQ(last_card, 1u);
    }
    AsioWordOutput rate{};
    ASSERT_EQ(Simple(h, 9, &rate, sizeof rate), 0u);
    ASSERT_GT(rate.value, 0u);
    const uint64_t period = uint64_t{kB} * 1000000000ull / rate.value;
    Advance(300 * sim::kMilli);
    ASSERT_EQ(Simple(h, 18), 0u);
    Advance(20 * sim::kMilli);

    const std::vector<AsioNotification> r = Records(*s.worker);
    // A switch per buffer over 300 ms.
    const uint64_t expected = 300 * sim::kMilli / period;
    ASSERT_GT(r.size() + 10, expected);
    ASSERT_LT(r.size(), expected + 10);
    for (size_t k = 0; k < r.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(r[k].kind, kAsioNotificationKind);
        EXPECT_EQ(r[k].payload_length, kAsioNotificationPayloadBytes);
        EXPECT_EQ(r[k].handle, h.client);
        EXPECT_EQ(r[k].cookie, kCookie);
        EXPECT_EQ(r[k].sample_rate, rate.value);
        EXPECT_EQ(r[k].rate_changed, 0u);
        ASSERT_EQ(r[k].position, k * kB) << "positions advance by one buffer per switch";
        ASSERT_EQ(r[k].half, k % 2);
    }
    // The first two carry the start time; each later one the time of the switch before it, which
    // is when the host saw the one before.
    const std::vector<Note>& notes = s.worker->notes;
    EXPECT_GE(r[0].time, before_start);
    EXPECT_LE(r[0].time, notes[0].seen_at);
    EXPECT_EQ(r[1].time, r[0].time);
    for (size_t k = 2; k < r.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_LE(r[k].time, notes[k - 1].seen_at);
        ASSERT_LT(notes[k - 1].seen_at - r[k].time, kSlack);
        if (k > 2) {
            const uint64_t step = r[k].time - r[k - 1].time;
            ASSERT_LT(step > period ? step - period : period - step, kSlack) << "a switch per buffer";
        }
    }

    int64_t delay = -1;
    EXPECT_TRUE(s.audio.Looped(&delay));
    EXPECT_EQ(delay % kB, 0) << "the loop delays by whole buffers";

    // Stopped, nothing more comes; the host ends as it does.
    const size_t seen = s.worker->notes.size();
    Advance(20 * sim::kMilli);
    EXPECT_EQ(s.worker->notes.size(), seen);
    AsioSamplePositionOutput pos{1, 1};
    EXPECT_EQ(Simple(h, 13, &pos, sizeof pos), 0u);
    EXPECT_EQ(pos.position, 0u);
    EXPECT_EQ(pos.time, 0u);
    EXPECT_EQ(Simple(h, 4), 0u);
    EXPECT_EQ(Simple(h, 1), 0u);
    s.worker->Stop();
    {
        sim::ProcessScope as(*h.process);
        EXPECT_EQ(user::CloseHandle(h.file), kern::STATUS_SUCCESS);
    }
    EXPECT_EQ(kern::inspect::LiveIrps(), 0u);
    EXPECT_TRUE(WritableViews(h).empty());
    EXPECT_EQ(Dma(0).counters().dma_faults, 0u);
    EXPECT_EQ(Dma(1).counters().dma_faults, 0u);
}

// While running, the sample position request reports the last switch.
TEST_F(AsioPath, TheSamplePositionIsTheLastSwitchs) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0, 1}, kB));
    Advance(50 * sim::kMilli);
    AsioSamplePositionOutput pos{};
    uint32_t returned = 0;
    ASSERT_EQ(Simple(*s.host, 13, &pos, sizeof pos, &returned), 0u);
    EXPECT_EQ(returned, 16u);
    const std::vector<AsioNotification> r = Records(*s.worker);
    ASSERT_GE(r.size(), 3u);
    // The position of the switch that produced the last notification, and that switch's time
    // (which the next notification will carry).
    EXPECT_EQ(pos.position, r.back().position);
    EXPECT_GE(pos.time, r.back().time);
    EXPECT_LE(pos.time, NowNanos());
    TakeDown(&s);
}

// One card's halves reported late, or some of them not at all, or twice: a switch still comes
// only once every card of the session has finished a half since the last one, and the audio of
// both cards stays whole.
TEST_F(AsioPath, ASwitchWaitsForBothCardsAndCountsACardsHalfOnce) {
    struct Case {
        const char* knob;
        int card;
        int64_t value;
    };
    const Case cases[] = {
        {"dma.report_delay_us", 1, 500},  // well past the other card's report
        {"dma.drop", 1, 6},               // six halves of one card never reported
        {"dma.repeat", 0, 40},            // forty halves of one card reported twice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        Session s;
        ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0, 1}, kB));
        std::vector<std::array<uint64_t, 2>> reports;
        WatchReports(*s.worker, &reports);
        Advance(30 * sim::kMilli);
        const size_t before = reports.size();
        const uint64_t halves = Dma(0).counters().halves;
        ASSERT_TRUE(Card(c.card).SetKnob(c.knob, c.value));
        Advance(60 * sim::kMilli);
        ASSERT_TRUE(Card(c.card).SetKnob(c.knob, 0));
        Advance(30 * sim::kMilli);
        const uint64_t went = Dma(0).counters().halves - halves;
        const size_t switches = reports.size() - before;

        for (size_t k = 1; k < reports.size(); ++k) {
            SCOPED_TRACE(k);
            ASSERT_GT(reports[k][0], reports[k - 1][0]) << "a switch without a half of card 0";
            ASSERT_GT(reports[k][1], reports[k - 1][1]) << "a switch without a half of card 1";
        }
        const std::vector<AsioNotification> r = Records(*s.worker);
        for (size_t k = 0; k < r.size(); ++k) ASSERT_EQ(r[k].position, k * kB) << k;
        if (std::strcmp(c.knob, "dma.drop") == 0) {
            EXPECT_LE(switches + 6, went + 1) << "the unreported halves made switches";
            EXPECT_GE(switches + 6 + 2, went) << "switches were lost";
        } else {
            EXPECT_LE(switches, went + 1) << "more switches than halves";
            EXPECT_GE(switches + 2, went) << "switches were lost";
        }
        // Unreported halves put the host behind the card for good; late and repeated reports
        // must not.
        int64_t delay = -1;
        if (std::strcmp(c.knob, "dma.drop") != 0) {
            EXPECT_TRUE(s.audio.Looped(&delay));
        }
        TakeDown(&s);
    }
}

// The card reads a play half when it completes, so a host told to fill the half the card is in
// would still be heard: only the card's own half at each notification tells. Buffer 0 lies in
// the ring's second half, so the buffer a notification names must be the ring half the card is
// in, never the other, on both cards, at the start and at every switch.
TEST_F(AsioPath, TheHostNeverFillsTheHalfTheCardPlays) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0, 1}, kB));
    std::vector<std::array<uint32_t, 3>> seen;  // the buffer named, the half each card is in
    auto previous = s.worker->on_note;
    s.worker->on_note = [this, previous, &seen](const Note& n) {
        if (previous) previous(n);
        if (n.error == 0) seen.push_back({n.record.half, Dma(0).half(), Dma(1).half()});
    };
    Advance(100 * sim::kMilli);
    ASSERT_EQ(Simple(*s.host, 18), 0u);
    ASSERT_GT(seen.size(), 50u);
    for (size_t k = 0; k < seen.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(seen[k][0], seen[k][1]) << "card 0 plays the half the host fills";
        ASSERT_EQ(seen[k][0], seen[k][2]) << "card 1 plays the half the host fills";
    }
    TakeDown(&s);
}

}  // namespace
}  // namespace nelvo8::asio_test
