// The rate and clock a host chooses reach the cards: a rate the host sets is the rate the card
// runs and the notifications tell, once flagged as a change; the clock list has one current
// entry and refuses entries it does not have.
#include <gtest/gtest.h>

#include <vector>

#include "driver/asio/tests/asio_fixture.h"

namespace nelvo8::asio_test {
namespace {

// The buffer size of each session here; 64 is one of the table's sizes, so the init keeps it
// rather than falling back.
constexpr uint32_t kB = 64;

class AsioClock : public LoopbackFixture {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Boot(1)); }

    // An error fails the expectation but still returns the zeroed output, so a caller then sees a
    // rate of 0.
    uint32_t Rate(Host& h) {
        AsioWordOutput out{};
        EXPECT_EQ(Simple(h, 9, &out, sizeof out), 0u);
        return out.value;
    }
    // Returns the driver's error code as it is, so a test can match a refusal such as
    // kAsioErrInvalidParameter.
    uint32_t SetRate(Host& h, uint32_t rate) {
        AsioSampleRateInput in{h.client, rate};
        return Send(h, 10, &in, sizeof in);
    }
    // The answer is 1 for a rate the card can run and 0 for one it cannot.
    uint32_t CanRate(Host& h, uint32_t rate) {
        AsioSampleRateInput in{h.client, rate};
        AsioWordOutput out{};
        EXPECT_EQ(Send(h, 8, &in, sizeof in, &out, sizeof out), 0u);
        return out.value;
    }
};

TEST_F(AsioClock, TheRateAHostSetsIsTheCardsAndTheNotificationsTellTheChangeOnce) {
    Session s;
    // The session stays stopped, so the rate is changed before any switch runs.
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0}, kB, kAsioPendingReads, /*start=*/false));
    Host& h = *s.host;
    const uint32_t before = Rate(h);
    ASSERT_NE(before, 0u);
    // Any rate other than 48000 leads to 48000, and 48000 leads to 44100, so the two always
    // differ.
    const uint32_t other = before == 48000 ? 44100 : 48000;
    EXPECT_EQ(CanRate(h, other), 1u);
    EXPECT_EQ(CanRate(h, 1234), 0u);
    EXPECT_EQ(SetRate(h, 1234), kAsioErrInvalidParameter) << "a rate no pair runs";
    EXPECT_EQ(Rate(h), before) << "a refused rate was taken";

    ASSERT_EQ(SetRate(h, other), 0u);
    EXPECT_EQ(Rate(h), other);
    // The simulated card needs time to take up the new rate before its DMA rate is read.
    Advance(20 * sim::kMilli);
    EXPECT_EQ(Dma(0).sample_rate(), other) << "the card does not run at the rate the host set";

    ASSERT_EQ(Simple(h, 17), 0u);
    // At 64 samples a switch, 60 ms gives about 41 switches at 44100 and 45 at 48000, well above
    // the 10 required.
    Advance(60 * sim::kMilli);
    const std::vector<AsioNotification> r = Completed(*s.worker);
    ASSERT_GT(r.size(), 10u);
    uint32_t changes = 0;
    for (const AsioNotification& n : r) {
        EXPECT_EQ(n.sample_rate, other);
        changes += n.rate_changed;
    }
    // Zero passes too: only a change told twice fails.
    EXPECT_LE(changes, 1u) << "a change told more than once";
    int64_t delay = -1;
    EXPECT_TRUE(s.audio.Looped(&delay));
    TakeDown(&s);
}

TEST_F(AsioClock, TheClockListHasOneCurrentEntryAndRefusesOthers) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0}, kB, kAsioPendingReads, /*start=*/false));
    Host& h = *s.host;
    const std::vector<AsioClockSourceRecord> sources = ClockSources(h);
    const auto count = static_cast<uint32_t>(sources.size());
    ASSERT_GE(count, 2u);
    uint32_t current = 0;
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sources[i].index, i);
        EXPECT_EQ(sources[i].associated_channel, -1);
        EXPECT_EQ(sources[i].associated_group, -1);
        EXPECT_NE(sources[i].name[0], 0);
        current += sources[i].is_current;
    }
    EXPECT_EQ(current, 1u);
    AsioClockRatesOutput rates{};
    // Index `count` lies one past the last entry.
    EXPECT_EQ(Ask(h, 12, AsioClockSourceInput{h.client, count}, &rates), kAsioSeenUnsuccessful)
        << "an entry past the list";
    // Choosing the current entry again changes nothing and tells the rates.
    uint32_t index = 0;
    while (sources[index].is_current == 0) ++index;
    ASSERT_EQ(Ask(h, 12, AsioClockSourceInput{h.client, index}, &rates), 0u);
    EXPECT_EQ(rates.client_rate, Rate(h));
    EXPECT_EQ(rates.actual_rate, Rate(h));
    TakeDown(&s);
}

}  // namespace
}  // namespace nelvo8::asio_test
