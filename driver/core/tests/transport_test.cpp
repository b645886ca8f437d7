// Stream pairs on a card brought up by the driver: the transport starts and stops DMA for them,
// sends them its events and hands them the ring half by half.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "driver/core/clock.h"
#include "driver/core/dma.h"
#include "driver/core/ring_size.h"
#include "driver/core/globals.h"
#include "driver/driver_entry.h"
#include "driver/core/register_access.h"
#include "driver/core/sync_bus.h"
#include "driver/core/transport.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/card/clock_unit.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/registry_hive.h"

namespace nelvo8 {
namespace {

constexpr const char* kRev02 = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
constexpr const char* kCard0Key = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card0";

// A client of one pair that records what the transport tells it: events, advances, and the
// samples it plays (a ramp) or records.
struct TestClient {
    std::vector<uint32_t> events;
    uint64_t transferred = 0;
    uint64_t notified = 0;
    int32_t next_played = 1;  // the ramp's next value
    std::vector<int32_t> recorded;

    static TestClient* Of(StreamPair* pair) { return static_cast<TestClient*>(pair->client.context); }

    static void Transfer(StreamPair* pair, uint32_t samples) {
        TestClient* c = Of(pair);
        const uint32_t l = pair->core->position.ring_length;
        for (uint32_t n = 0; n < samples; ++n) {
            uint32_t at = (pair->transfer + n) % l;
            pair->ring_start[at] = c->next_played;
            pair->ring_start[l + at] = -c->next_played;
            ++c->next_played;
        }
        MoveTransfer(pair, samples);
        c->transferred += samples;
    }
    static void Notify(StreamPair* pair, uint32_t samples) {
        TestClient* c = Of(pair);
        const uint32_t l = pair->core->position.ring_length;
        for (uint32_t n = 0; n < samples; ++n) c->recorded.push_back(pair->ring_start[(pair->transfer + n) % l]);
        MoveTransfer(pair, samples);
        pair->pending -= static_cast<int32_t>(samples);
        c->notified += samples;
    }
    static void Event(StreamPair* pair, uint32_t code, uint32_t) { Of(pair)->events.push_back(code); }
    // As a wave stream applies its format: the pair starts over, ready.
    static void Format(StreamPair* pair, const StreamRequest*) {
        pair->client.transfer = Transfer;
        pair->client.notify = Notify;
        pair->flags = kPairReady | (pair->direction == kDirectionRecord ? kPairHalted : 0);
    }

    PairClient Routines() {
        PairClient r{};
        r.context = this;
        r.format = Format;
        r.event = Event;
        return r;
    }
    bool Saw(uint32_t code) const { return std::find(events.begin(), events.end(), code) != events.end(); }
};

StreamRequest Stereo(uint32_t rate, uint32_t bytes = 4) {
    return StreamRequest{1, 2, rate, bytes, 2 * bytes, 0, 0};
}

class Transported : public ::testing::Test {
  protected:
    void Start(uint32_t start_stop_mode, bool loopback = false) {
        machine_.hive().SetDword(kCard0Key, "cnt0_StartStopMode", start_stop_mode);
        machine_.hive().SetDword(kCard0Key, "DmaLoopback", loopback ? 1 : 0);
        driver_ = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver_, nullptr);
        index_ = machine_.pnp().Plug(kRev02);
        ASSERT_NE(Globals()->cards, nullptr);
        core_ = Globals()->cards->core;
        ASSERT_EQ(core_->transport.start_stop_mode, start_stop_mode);
    }
    void TearDown() override {
        if (driver_ != nullptr) {
            // The clients go first: a card with open streams refuses an orderly removal.
            if (!driver_unplugged_ && Globals() != nullptr && Globals()->cards != nullptr) {
                // The test's clients are gone with the test body: the pairs forget them first.
                for (WaveGroup& g : core_->groups) {
                    for (StreamPair& pair : g.play) pair.client = PairClient{};
                    for (StreamPair& pair : g.record) pair.client = PairClient{};
                }
                for (WaveGroup& g : core_->groups) {
                    for (StreamPair* pair : {&g.play[0], &g.play[1], &g.play[2], &g.play[3], &g.record[0],
                                             &g.record[1], &g.record[2], &g.record[3]}) {
                        CloseStream(pair);
                        ClosePair(pair);
                    }
                }
            }
            if (!driver_unplugged_) {
                EXPECT_TRUE(machine_.pnp().Unplug(index_));
            }
            driver_unplugged_ = false;
            if (!driver_unloaded_) {
                EXPECT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
            }
            driver_unloaded_ = false;
        }
    }
    StreamPair* Play(uint32_t group, uint32_t i) { return &core_->groups[group].play[i]; }
    StreamPair* Record(uint32_t group, uint32_t i) { return &core_->groups[group].record[i]; }
    int32_t Open(StreamPair* pair, TestClient* client, uint32_t rate, uint32_t* answer = nullptr) {
        StreamRequest r = Stereo(rate);
        PairClient routines = client->Routines();
        uint32_t got = 0;
        int32_t code = OpenStream(pair, &r, &routines, &got);
        if (answer != nullptr) *answer = got;
        if (code == kClockOk) {
            EXPECT_EQ(OpenPair(pair), kClockOk);
        }
        return code;
    }
    sim::DmaEngine& dma() { return *machine_.pnp().Card(index_)->Find<sim::DmaEngine>(); }

    sim::Machine machine_;
    kern::DriverObject* driver_ = nullptr;
    int index_ = -1;
    bool driver_unplugged_ = false;
    bool driver_unloaded_ = false;
    CardCore* core_ = nullptr;
};

// Pairs in the synchronous mode share one transport: stopping one halts it for both. In the
// independent mode only the stopped pair hears of it.
TEST_F(Transported, StoppingAPairHaltsTheTransportOnlyInTheSynchronousMode) {
    for (uint32_t mode : {kStartStopSynchronous, kStartStopIndependent}) {
        SCOPED_TRACE(mode);
        if (driver_ != nullptr) TearDown();
        Start(mode);
        TestClient a, b;
        ASSERT_EQ(Open(Play(0, 0), &a, 48000), kClockOk);
        ASSERT_EQ(Open(Play(0, 1), &b, 48000), kClockOk);
        RunStream(Play(0, 0));
        RunStream(Play(0, 1));
        machine_.RunFor(20 * sim::kMilli);
        EXPECT_EQ(core_->position.state, 2u);
        EXPECT_GT(a.transferred, 0u);
        EXPECT_GT(b.transferred, 0u);
        a.events.clear();
        b.events.clear();
        StopPair(Play(0, 0));
        if (mode == kStartStopSynchronous) {
            EXPECT_EQ(core_->position.state, 1u);
            EXPECT_TRUE(a.Saw(kEventHalted));
            EXPECT_TRUE(b.Saw(kEventHalted));
            EXPECT_FALSE(a.Saw(kEventStopped));
            EXPECT_NE(Play(0, 1)->flags & kPairHalted, 0u);  // event 37 stops it as 51 would
        } else {
            EXPECT_EQ(core_->position.state, 2u);
            EXPECT_TRUE(a.Saw(kEventStopped));
            EXPECT_FALSE(b.Saw(kEventStopped));
            EXPECT_FALSE(b.Saw(kEventHalted));
            uint64_t before = b.transferred;
            machine_.RunFor(20 * sim::kMilli);
            EXPECT_GT(b.transferred, before);  // the other pair plays on
        }
        CloseStream(Play(0, 0));
        CloseStream(Play(0, 1));
        ClosePair(Play(0, 0));
        ClosePair(Play(0, 1));
        machine_.RunFor(5 * sim::kMilli);
        EXPECT_EQ(core_->position.state, 0u);
        EXPECT_EQ(core_->dma_run_count, 0);
        EXPECT_FALSE(dma().enabled());
        EXPECT_EQ(RegisterShadow(core_, kRegPlayEnable), 0u);
    }
}

// One pair alone: the halt that precedes its first start must not stop it, in every mode.
TEST_F(Transported, ALonePairPlaysInEveryMode) {
    for (uint32_t mode : {kStartStopSyncBus, kStartStopSynchronous, kStartStopIndependent}) {
        SCOPED_TRACE(mode);
        if (driver_ != nullptr) TearDown();
        Start(mode);
        TestClient play;
        ASSERT_EQ(Open(Play(0, 0), &play, 48000), kClockOk);
        RunStream(Play(0, 0));
        machine_.RunFor(20 * sim::kMilli);
        EXPECT_EQ(core_->position.state, 2u);
        EXPECT_GT(play.transferred, 0u);
        CloseStream(Play(0, 0));
        ClosePair(Play(0, 0));
    }
}

// A pair that was prepared but never started (as an ASIO session's record pair is) takes
// nothing from the pairs that run when it stops.
TEST_F(Transported, StoppingAPairThatNeverStartedLeavesTheOthersRunning) {
    Start(kStartStopIndependent);
    TestClient play, record;
    ASSERT_EQ(Open(Play(0, 0), &play, 48000), kClockOk);
    ASSERT_EQ(Open(Record(0, 0), &record, 48000), kClockOk);
    RunStream(Play(0, 0));
    Record(0, 0)->flags &= ~kPairHalted;
    RunStream(Record(0, 0));
    ASSERT_EQ(core_->transport.run_count, 1);
    StopStream(Record(0, 0));
    EXPECT_EQ(core_->transport.run_count, 1);
    EXPECT_EQ(core_->position.state, 2u);
    uint64_t before = play.transferred;
    machine_.RunFor(20 * sim::kMilli);
    EXPECT_GT(play.transferred, before);
}

// The clock's events reach the clients of the pairs that hold it: a reference that goes away is
// heard as a change of its lock by the stream that runs on it.
TEST_F(Transported, APairsClientHearsItsClocksEvents) {
    machine_.hive().SetDword(kCard0Key, "cnd0_PrefCsrc", 1);
    Start(kStartStopSynchronous);
    sim::ClockUnit& unit = *machine_.pnp().Card(index_)->Find<sim::ClockUnit>();
    unit.SetClockInput(sim::ClockInput::WordClock, 48000);
    machine_.RunFor(500 * sim::kMilli);
    ASSERT_EQ(CurrentRate(core_, kSourceWordClock), 48000u);
    StreamPair* pair = Play(0, 0);
    pair->requested_source = kSourceWordClock;
    TestClient client;
    ASSERT_EQ(Open(pair, &client, 48000), kClockOk);
    RunStream(pair);
    client.events.clear();

    unit.SetClockInput(sim::ClockInput::None, 0);
    machine_.RunFor(500 * sim::kMilli);
    EXPECT_TRUE(client.Saw(kClockEventLock));
}

// The rate of a stream is asked of the source its pair asks for, before the pair is opened.
TEST_F(Transported, AStreamTakesItsRateOnThePairsOwnSource) {
    Start(kStartStopSynchronous);
    StreamPair* pair = Play(0, 0);
    pair->requested_source = kSourceSyncBus;
    TestClient client;
    EXPECT_EQ(Open(pair, &client, 48000), kClockOk);
    EXPECT_EQ(pair->clock_client.source, kSourceSyncBus);
    EXPECT_EQ(core_->clock.selected, kSourceSyncBus);
}

// A card taken away while a client still plays (an unload cannot be refused) stops its DMA
// before its ring goes (the machine would stop the run at the first access to freed memory),
// and gives back every TDM claim.
TEST_F(Transported, ARemovedCardStopsItsDmaAndGivesUpItsClaims) {
    Start(kStartStopIndependent);
    TestClient play;
    ASSERT_EQ(Open(Play(0, 0), &play, 48000), kClockOk);
    RunStream(Play(0, 0));
    ASSERT_EQ(SetTdmChannel(core_, 12, true), 1);
    const std::string claim = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\KorvatTdm\\usage-chn12";
    ASSERT_TRUE(machine_.hive().KeyExists(claim));
    machine_.RunFor(20 * sim::kMilli);
    EXPECT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
    driver_unloaded_ = true;
    machine_.RunFor(20 * sim::kMilli);
    EXPECT_FALSE(machine_.hive().KeyExists(claim));
}

// A start the card's DMA does not follow: the client's request is refused, and nothing says the
// pair or the card runs (the pair is as before the request, no user or run is counted, the
// transport is not running); once the card is well, the same request plays.
TEST_F(Transported, AStartTheCardDoesNotFollowIsRefusedAndNothingClaimsToRun) {
    struct Case {
        const char* what;
        bool no_ready;
        bool no_start;
    };
    for (const Case& k : {Case{"never ready", true, false}, Case{"no start interrupt", false, true}}) {
        SCOPED_TRACE(k.what);
        if (driver_ != nullptr) TearDown();
        Start(kStartStopSynchronous);
        TestClient play;
        StreamPair* pair = Play(0, 0);
        ASSERT_EQ(Open(pair, &play, 48000), kClockOk);
        const uint32_t flags = pair->flags;
        const uint32_t enables = RegisterShadow(core_, kRegPlayEnable);
        dma().SetNoReady(k.no_ready);
        dma().knobs.no_start_interrupt = k.no_start;

        EXPECT_EQ(RunStream(pair), kStreamStartFailed);
        EXPECT_EQ(pair->flags, flags);
        EXPECT_EQ(pair->started, 0u);
        EXPECT_EQ(core_->transport.run_count, 0);
        EXPECT_EQ(core_->transport.prepare_count, 0);
        EXPECT_NE(core_->position.state, 2u);
        EXPECT_EQ(core_->dma_run_count, 0);
        EXPECT_EQ(RegisterShadow(core_, kRegDmaControl), 0u);
        EXPECT_EQ(RegisterShadow(core_, kRegPlayEnable), enables);
        EXPECT_TRUE(play.Saw(kEventHalted));
        const uint64_t halves = dma().counters().halves;
        machine_.RunFor(50 * sim::kMilli);
        EXPECT_EQ(dma().counters().halves, halves);
        EXPECT_EQ(play.transferred, 0u);

        dma().SetNoReady(false);
        dma().knobs.no_start_interrupt = false;
        EXPECT_EQ(RunStream(pair), kClockOk);
        machine_.RunFor(20 * sim::kMilli);
        EXPECT_EQ(core_->position.state, 2u);
        EXPECT_EQ(core_->transport.run_count, 1);
        EXPECT_GT(play.transferred, 0u);
    }
}

// The first pair opened starts the transport: when the card does not follow, the pair is not
// opened (its channels and its hold on the clock are given back).
TEST_F(Transported, OpeningThePairWhoseTransportDoesNotStartIsRefused) {
    Start(kStartStopSynchronous);
    TestClient play;
    StreamPair* pair = Play(0, 1);
    StreamRequest r = Stereo(48000);
    PairClient routines = play.Routines();
    uint32_t rate = 0;
    ASSERT_EQ(OpenStream(pair, &r, &routines, &rate), kClockOk);
    ASSERT_EQ(core_->position.state, 0u);
    const int32_t clients = core_->clock.clients;
    dma().knobs.no_start_interrupt = true;
    EXPECT_EQ(OpenPair(pair), kStreamStartFailed);
    EXPECT_EQ(pair->clock_registered, 0u);
    EXPECT_EQ(core_->transport.open_count, 0);
    EXPECT_EQ(core_->clock.clients, clients);
    EXPECT_EQ(RegisterShadow(core_, kRegPlayEnable), 0u);
    EXPECT_EQ(core_->position.state, 0u);
    EXPECT_EQ(core_->dma_run_count, 0);
    dma().knobs.no_start_interrupt = false;
    EXPECT_EQ(OpenPair(pair), kClockOk);
    EXPECT_EQ(core_->position.state, 2u);
}

// A start waits for the DPC to serve the halves the card reported before, but not for ever: a
// half that never gets served (the DPC never comes) fails the start after a few milliseconds,
// and nothing runs.
TEST_F(Transported, AStartGivesUpWaitingForAHalfTheDpcNeverServes) {
    Start(kStartStopSynchronous);
    TestClient play;
    StreamPair* pair = Play(0, 0);
    ASSERT_EQ(Open(pair, &play, 48000), kClockOk);
    ASSERT_EQ(RunStream(pair), kClockOk);
    machine_.RunFor(10 * sim::kMilli);
    StopPair(pair);  // halted by its client: the transport halts with it
    machine_.RunFor(sim::kMilli);
    ASSERT_EQ(core_->position.state, 1u);
    const uint32_t flags = pair->flags;
    kern::InterlockedExchange(&core_->halves_pending, 1);  // reported, and no DPC will come

    const sim::Nanos begin = machine_.Now();
    EXPECT_EQ(ResumeStream(pair), kStreamStartFailed);
    const sim::Nanos took = machine_.Now() - begin;
    EXPECT_GE(took, 5 * sim::kMilli);
    EXPECT_LE(took, 6 * sim::kMilli);
    EXPECT_EQ(core_->position.state, 1u);
    EXPECT_EQ(pair->flags, flags);
    EXPECT_EQ(core_->dma_run_count, 0);
    EXPECT_EQ(core_->transport.run_count, 0);

    kern::InterlockedExchange(&core_->halves_pending, 0);
    EXPECT_EQ(ResumeStream(pair), kClockOk);
    EXPECT_EQ(core_->position.state, 2u);
}

// A new ring length while a recording runs: the recording is handed the new ring at once, and
// that is silence, not what the old layout left there.
TEST_F(Transported, ARunningRecordingGetsSilenceWhenTheRingIsLaidOutAgain) {
    Start(kStartStopSynchronous);
    TestClient record;
    ASSERT_EQ(Open(Record(0, 0), &record, 48000), kClockOk);
    RunStream(Record(0, 0));
    machine_.RunFor(20 * sim::kMilli);
    int32_t* buffer = static_cast<int32_t*>(core_->instance->dma_virtual);
    for (uint32_t i = 0; i < 64 * 512; ++i) buffer[i] = 0x5A5A5A5A;  // stale samples everywhere
    record.recorded.clear();
    BlockRequest request{32, 0, 0, 0};
    ChangeBufferSizeAllCards(Globals(), &request);
    ASSERT_EQ(core_->position.ring_length, 512u);
    ASSERT_GE(record.recorded.size(), 512u);
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(record.recorded[i], 0) << i;
}

// The TDM bus's select value is 0, which the select register cannot tell from "none": a card
// clocked from the TDM bus still knows that it is.
TEST_F(Transported, ACardClockedFromTheTdmBusKnowsItsSource) {
    const std::string params = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters";
    machine_.hive().SetDword(params + "\\card0", "SyncBusMaster", 1);
    machine_.hive().SetDword(params + "\\card0", "DefaultRate", 48000);
    machine_.hive().SetDword(params + "\\card1", "cnd0_PrefCsrc", kSourceTdmBus);
    Start(kStartStopIndependent);
    int second = machine_.pnp().Plug(kRev02);
    machine_.RunFor(500 * sim::kMilli);
    CardCore* follower = Globals()->cards->next->core;
    EXPECT_EQ(follower->clock.selected, kSourceTdmBus);
    EXPECT_EQ(ActiveSource(follower), kSourceTdmBus);
    EXPECT_EQ(CurrentRate(follower, ActiveSource(follower)), 48000u);
    EXPECT_EQ(machine_.pnp().Card(second)->Find<sim::DmaEngine>()->sample_rate(), 48000u);
    EXPECT_TRUE(machine_.pnp().Unplug(second));
}

// The user cannot pull a card out from under an open stream; once it is closed, the card goes.
TEST_F(Transported, AnOrderlyRemovalWaitsForTheOpenStreams) {
    Start(kStartStopIndependent);
    TestClient play;
    ASSERT_EQ(Open(Play(0, 0), &play, 48000), kClockOk);
    EXPECT_FALSE(machine_.pnp().Unplug(index_));
    ASSERT_NE(Globals()->cards, nullptr);
    CloseStream(Play(0, 0));
    ClosePair(Play(0, 0));
    EXPECT_TRUE(machine_.pnp().Unplug(index_));
    driver_unplugged_ = true;
    EXPECT_EQ(Globals()->cards, nullptr);
}

TEST_F(Transported, APairTakenByAnAsioSessionGetsNoAdvance) {
    Start(kStartStopSynchronous);
    TestClient wave, asio;
    ASSERT_EQ(Open(Play(0, 0), &wave, 48000), kClockOk);
    ASSERT_EQ(Open(Play(0, 1), &asio, 48000), kClockOk);
    Play(0, 1)->flags |= kPairAsio;
    RunStream(Play(0, 0));
    RunStream(Play(0, 1));
    machine_.RunFor(50 * sim::kMilli);
    EXPECT_GT(wave.transferred, 0u);
    EXPECT_EQ(asio.transferred, 0u);
}

TEST_F(Transported, ASecondClientAskingAnotherRateIsToldTheRunningRate) {
    Start(kStartStopSynchronous);
    TestClient play, record;
    ASSERT_EQ(Open(Play(0, 0), &play, 48000), kClockOk);
    uint32_t rate = 0;
    EXPECT_EQ(Open(Record(0, 0), &record, 44100, &rate), kRateDiffers);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(Record(0, 0)->flags & kPairOpen, 0u);
    EXPECT_EQ(Open(Record(0, 0), &record, 48000), kClockOk);
}

TEST_F(Transported, FormatsOfTheFirstPairMayCarryFourChannels) {
    Start(kStartStopSynchronous);
    struct Case {
        uint32_t pair;
        uint32_t channels;
        uint32_t bytes;
        uint32_t tag;
        uint32_t rate;
        bool accepted;
    };
    const Case cases[] = {
        {0, 4, 2, 1, 48000, true},   {0, 4, 4, 1, 48000, true},  {0, 4, 3, 1, 48000, false},
        {1, 4, 4, 1, 48000, false},  {0, 2, 3, 1, 48000, true},  {0, 9, 4, 1, 48000, false},
        {0, 2, 4, 146, 48000, true}, {0, 2, 4, 3, 48000, false}, {0, 2, 5, 1, 48000, false},
        {0, 2, 4, 1, 5000, false},   {0, 2, 4, 1, 96000, true},  {0, 2, 4, 1, 200000, false},
    };
    for (const auto& c : cases) {
        StreamRequest r{c.tag, c.channels, c.rate, c.bytes, c.channels * c.bytes, 0, 0};
        EXPECT_EQ(CheckFormat(Play(0, c.pair), &r), c.accepted)
            << c.pair << " " << c.channels << "x" << c.bytes << " tag " << c.tag << " " << c.rate;
    }
    const StreamRequest no_channels{1, 0, 48000, 4, 0, 0, 0};
    const StreamRequest frame_too_short{1, 2, 48000, 4, 4, 0, 0};
    EXPECT_FALSE(CheckFormat(Play(0, 0), &no_channels));
    EXPECT_FALSE(CheckFormat(Play(0, 0), &frame_too_short));
}

// Loopback: what the play pair plays comes back on the record pair of the same channels, the
// same stream at a fixed offset, however many halves go by.
TEST_F(Transported, LoopbackRecordsThePlayedStreamAtAConstantOffset) {
    Start(kStartStopSynchronous, /*loopback=*/true);
    TestClient player, recorder;
    ASSERT_EQ(Open(Play(0, 0), &player, 48000), kClockOk);
    ASSERT_EQ(Open(Record(0, 0), &recorder, 48000), kClockOk);
    RunStream(Record(0, 0));
    RunStream(Play(0, 0));
    machine_.RunFor(8 * sim::kSecond);  // some 3000 halves of the default ring
    ASSERT_GT(recorder.recorded.size(), 3000u * 128u / 10u);
    size_t first = 0;
    while (first < recorder.recorded.size() && recorder.recorded[first] <= 0) ++first;
    ASSERT_LT(first, recorder.recorded.size());
    const int64_t offset = static_cast<int64_t>(first) - recorder.recorded[first];
    for (size_t i = first; i < recorder.recorded.size(); ++i) {
        ASSERT_EQ(static_cast<int64_t>(i) - recorder.recorded[i], offset) << "sample " << i;
    }
    EXPECT_EQ(dma().counters().dma_faults, 0u);
}

}  // namespace
}  // namespace nelvo8
