// The card's clock against the model's clocks: speed modes and rate limits, the measurement
// and lock detection of the sources, falling back to the oscillator and returning, the
// arbitration between clients, the converters' speed word and the user-mode notifications.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/core/clock.h"
#include "driver/tests/created_card.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/card/clock_unit.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

using test::ClockedCard;
using test::TestDriver;

// One custom notification: the code and value words at offsets 40 and 44 of its record.
struct Notice {
    uint32_t code;
    uint32_t value;
    bool operator==(const Notice&) const = default;
};

// memcpy reads a native-order word from any offset without an unaligned load.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// The custom notifications posted on `pdo`, in order.
std::vector<Notice> Notices(const kern::DeviceObject* pdo) {
    std::vector<Notice> out;
    for (const auto& r : kern::inspect::DeviceChangeLog()) {
        // Only records of the notification size count; other device-change records on the same
        // device object are skipped.
        if (r.pdo != pdo || r.record.size() != kNotificationBytes) continue;
        out.push_back({Word(r.record, 40), Word(r.record, 44)});
    }
    return out;
}

// The notices carrying `code`, in the order they were posted.
std::vector<Notice> NoticesOf(const kern::DeviceObject* pdo, uint32_t code) {
    std::vector<Notice> out;
    for (const Notice& n : Notices(pdo)) {
        if (n.code == code) out.push_back(n);
    }
    return out;
}

// The rate the simulated unit derives from the oscillator word the driver programmed, so a test
// checks what the hardware was told and not only the driver's own bookkeeping.
uint32_t OscillatorRate(ClockedCard& c) {
    return static_cast<uint32_t>(sim::ClockUnit::OscillatorRate(c.unit().oscillator_word()));
}

TEST(ClockLimits, InternalSourceTakesOnlyRatesOfItsSpeedModeAndBand) {
    struct Case {
        const char* what;
        int32_t clock_mode;
        int32_t restricted_min;
        int32_t restricted_max;
        uint32_t rate;
        bool accepted;
    };
    // Worked limits from these cases: mode 3 takes 2400 up to 48000, mode 1 up to 212000, and in
    // mode 2 a rate must lie within the restricted minimum and maximum and also within a band of
    // the mode.
    const Case cases[] = {
        {"mode 3 refuses 96 kHz", 3, 6000, 192000, 96000, false},
        {"mode 3 takes 48 kHz", 3, 6000, 192000, 48000, true},
        {"mode 3 bottom", 3, 0, 192000, 2400, true},
        {"mode 3 below its bottom", 3, 0, 192000, 2399, false},
        {"restricted top", 2, 44100, 48000, 48000, true},
        {"above the restricted top", 2, 44100, 48000, 48001, false},
        {"below the restricted bottom", 2, 44100, 48000, 44099, false},
        {"restricted range in mode 2 refuses 96 kHz", 2, 44100, 48000, 96000, false},
        {"mode 2 within limits but beyond every band", 2, 6000, 192000, 140000, false},
        {"mode 2 restricted bottom", 2, 6000, 192000, 5000, false},
        {"mode 1 top", 1, 6000, 300000, 212000, true},
        {"mode 1 past its top", 1, 6000, 300000, 212001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Machine m;
        TestDriver driver;
        // The lambda edits the card record before the card comes up, so the clock starts under
        // these settings.
        ClockedCard card(driver.globals(), 0, [&](CardInfo& info) {
            info.clock_mode = c.clock_mode;
            info.restricted_rate_min = c.restricted_min;
            info.restricted_rate_max = c.restricted_max;
        });
        // Every one of these modes takes the idle rate the card starts with.
        ASSERT_EQ(card.core()->clock.sources[kSourceInternal].programmed, 44100u);
        ASSERT_EQ(OscillatorRate(card), 44100u);

        // SetSourceRate answers 1 for an accepted rate and 0 for a refused one; a refused rate
        // leaves the driver's record, the oscillator word and the unit's rate all at 44100.
        EXPECT_EQ(SetSourceRate(card.core(), kSourceInternal, c.rate), c.accepted ? 1 : 0);
        const uint32_t expected = c.accepted ? c.rate : 44100;
        EXPECT_EQ(card.core()->clock.sources[kSourceInternal].programmed, expected);
        EXPECT_EQ(OscillatorRate(card), expected);
        EXPECT_EQ(card.unit().rate(), expected);
    }
}

// Mode 1 running at 96000 is switched to mode 3, which refuses 96 kHz as the table above shows, so
// the rate falls back to 44100 and the range code to 0.
TEST(ClockSpeedMode, ChangingTheModeMovesARateOutsideItsLimitsAndTellsUserMode) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0, [](CardInfo& info) { info.clock_mode = 1; });
    EXPECT_EQ(card.unit().speed_mode(), 1u);
    ASSERT_EQ(SetSourceRate(card.core(), kSourceInternal, 96000), 1);
    // Three rounds let the measurement catch up, so CurrentRate reports the rate that was just
    // set.
    card.Rounds(3);
    ASSERT_EQ(CurrentRate(card.core(), kSourceInternal), 96000u);
    EXPECT_EQ(card.unit().rate_range(), 1u);

    card.Apply([](CardInfo& info) { info.clock_mode = 3; });
    EXPECT_EQ(card.unit().speed_mode(), 3u);
    EXPECT_EQ(card.core()->clock.sources[kSourceInternal].programmed, 44100u);
    EXPECT_EQ(card.unit().rate(), 44100u);
    EXPECT_EQ(card.unit().rate_range(), 0u);
    EXPECT_FALSE(card.unit().range_mismatch());
    // The same mode again changes no speed bits and posts nothing.
    card.Apply([](CardInfo& info) { info.clock_mode = 3; });
    // Two speed-mode notices in all: one as the card started in mode 1 and one for the switch to
    // 3.
    const std::vector<Notice> expected = {{kNotifySpeedMode, 1}, {kNotifySpeedMode, 3}};
    EXPECT_EQ(NoticesOf(card.pdo(), kNotifySpeedMode), expected);
}

TEST(ClockRates, MeasuredRateReachesConvertersRangeCodeAndUserMode) {
    struct Case {
        uint32_t rate;
        uint8_t converter_speed;
        uint32_t range_code;
    };
    // Clock mode 1 spans every converter speed.
    const Case cases[] = {{96000, 69, 1}, {192000, 74, 0}, {12000, 64, 4}, {44100, 64, 2}};
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0, [](CardInfo& info) { info.clock_mode = 1; });
    ASSERT_EQ(card.pdo_status(), kern::STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(SetSourceRate(card.core(), kSourceInternal, c.rate), 1);
        card.Rounds(3);
        EXPECT_EQ(CurrentRate(card.core(), kSourceInternal), c.rate);
        for (int converter = 0; converter < sim::ClockUnit::kConverters; ++converter) {
            EXPECT_EQ(card.unit().converter_register(converter, 0xA2), c.converter_speed) << converter;
        }
        // Switching rates caused no framing errors in the unit.
        EXPECT_EQ(card.unit().counters().framing_errors, 0u);
        EXPECT_EQ(card.unit().rate_range(), c.range_code);
        EXPECT_FALSE(card.unit().range_mismatch());
        const auto rates = NoticesOf(card.pdo(), kNotifyRate);
        ASSERT_FALSE(rates.empty());
        // The last rate notice carries the rate just measured.
        EXPECT_EQ(rates.back().value, c.rate);
    }
}

// A word clock at 47990 Hz is not locked after ten rounds, and the hardware stays on the
// oscillator; the eleventh round locks it and switches the unit to it, but the driver reports a
// rate of 0 for two more rounds and only then reports 48000, with a single notice.
TEST(ClockMeasurement, WordClockNeedsElevenEvaluationsToLockAndTheCountdownForItsRate) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0, [](CardInfo& info) {
        info.pref_csrc = 1;
        info.wc_mode = 4;  // word clock x1
    });
    card.unit().SetClockInput(sim::ClockInput::WordClock, 47990);
    // With preferred source 1 the word clock is selected at once, before it has locked.
    EXPECT_EQ(card.core()->clock.selected, kSourceWordClock);

    card.Rounds(10);
    EXPECT_FALSE(SourceLocked(card.core(), kSourceWordClock));
    EXPECT_EQ(card.unit().source(), sim::ClockUnit::Source::Internal);

    card.Rounds(1);
    ASSERT_TRUE(SourceLocked(card.core(), kSourceWordClock));
    EXPECT_EQ(card.unit().clock_select() & sim::ClockUnit::kSelectMask, sim::ClockUnit::kSelectWordClock1);
    EXPECT_EQ(card.unit().rate(), 47990u);
    EXPECT_EQ(CurrentRate(card.core(), kSourceWordClock), 0u);

    card.Rounds(1);
    EXPECT_EQ(CurrentRate(card.core(), kSourceWordClock), 0u);
    EXPECT_TRUE(NoticesOf(card.pdo(), kNotifyRate).empty());

    card.Rounds(1);
    EXPECT_EQ(CurrentRate(card.core(), kSourceWordClock), 48000u);
    const std::vector<Notice> expected = {{kNotifyRate, 48000}};
    EXPECT_EQ(NoticesOf(card.pdo(), kNotifyRate), expected);
}

TEST(ClockMeasurement, EveryWordClockModeSelectsItsInputAndScalesItsMeter) {
    struct Case {
        int32_t wc_mode;
        sim::ClockInput input;
        uint64_t frequency;
        uint32_t select;
        uint32_t rate;
    };
    // Modes 1 to 3 take a super clock at 64, 128 and 256 times the rate, and modes 4 to 6 a word
    // clock at 1, 1/2 and 1/4 of it; mode 5 fed 24000 Hz, for example, runs at 48000.
    const Case cases[] = {
        {1, sim::ClockInput::SuperClock, 64 * 48000, sim::ClockUnit::kSelectSuperClock64, 48000},
        {2, sim::ClockInput::SuperClock, 128 * 48000, sim::ClockUnit::kSelectSuperClock128, 48000},
        {3, sim::ClockInput::SuperClock, 256 * 48000, sim::ClockUnit::kSelectSuperClock256, 48000},
        {4, sim::ClockInput::WordClock, 44100, sim::ClockUnit::kSelectWordClock1, 44100},
        {5, sim::ClockInput::WordClock, 24000, sim::ClockUnit::kSelectWordClock2, 48000},
        {6, sim::ClockInput::WordClock, 12000, sim::ClockUnit::kSelectWordClock4, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wc_mode);
        sim::Machine m;
        TestDriver driver;
        ClockedCard card(driver.globals(), 0, [&](CardInfo& info) {
            info.pref_csrc = 1;
            info.wc_mode = c.wc_mode;
        });
        card.unit().SetClockInput(c.input, c.frequency);
        // Thirteen rounds are the eleven needed to lock plus the two before the rate is reported,
        // as the test above shows.
        card.Rounds(13);
        EXPECT_EQ(card.unit().clock_select() & sim::ClockUnit::kSelectMask, c.select);
        EXPECT_EQ(card.unit().rate(), c.rate);
        EXPECT_EQ(CurrentRate(card.core(), kSourceWordClock), c.rate);
    }
}

TEST(ClockMeasurement, LostReferenceFallsBackToTheOscillatorAtItsRateAndReturnsOnceLocked) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0, [](CardInfo& info) {
        info.pref_csrc = 1;
        info.wc_mode = 4;
    });
    sim::ClockUnit& unit = card.unit();
    unit.SetClockInput(sim::ClockInput::WordClock, 48000);
    card.Rounds(13);
    ASSERT_EQ(CurrentRate(card.core(), kSourceWordClock), 48000u);
    ClockClient client{};
    client.requested = kSourceWordClock;
    client.source = kNoSource;
    uint32_t rate = 48000;
    // A client holds the word clock at 48000, so the fallback has a rate it must keep.
    ASSERT_EQ(RequestRate(card.core(), &client, &rate), kClockOk);

    unit.SetClockInput(sim::ClockInput::None, 0);
    // For ten rounds after the input is lost the unit stays on word clock x1 with no rate; the
    // eleventh falls back to the oscillator at the held 48000, while the driver keeps the word
    // clock selected so that it can return to it.
    card.Rounds(10);
    EXPECT_EQ(unit.clock_select() & sim::ClockUnit::kSelectMask, sim::ClockUnit::kSelectWordClock1);
    EXPECT_EQ(unit.rate(), 0u);

    card.Rounds(1);
    EXPECT_EQ(unit.source(), sim::ClockUnit::Source::Internal);
    EXPECT_EQ(unit.rate(), 48000u);
    EXPECT_EQ(card.core()->clock.selected, kSourceWordClock);
    EXPECT_EQ(CurrentRate(card.core(), kSourceWordClock), 0u);

    unit.SetClockInput(sim::ClockInput::WordClock, 48000);
    // Coming back takes the same eleven rounds of a present input before the unit leaves the
    // oscillator.
    card.Rounds(10);
    EXPECT_EQ(unit.source(), sim::ClockUnit::Source::Internal);
    card.Rounds(1);
    EXPECT_EQ(unit.clock_select() & sim::ClockUnit::kSelectMask, sim::ClockUnit::kSelectWordClock1);
    EXPECT_EQ(unit.rate(), 48000u);
    EXPECT_EQ(CurrentRate(card.core(), kSourceWordClock), 48000u);
    ReleaseRate(card.core(), &client);
}

// The period meter judges an input by the time it had, not by how often it was read: readings
// one after the other with no time between them (housekeeping that was held up) find no new
// period, and that is no lost input.
TEST(ClockMeasurement, ReadingsWithNoTimeBetweenThemDoNotLoseAnInput) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0, [](CardInfo& info) {
        info.pref_csrc = 1;
        info.wc_mode = 4;
    });
    card.unit().SetClockInput(sim::ClockInput::WordClock, 48000);
    card.Rounds(13);
    ASSERT_EQ(CurrentRate(card.core(), kSourceWordClock), 48000u);
    Clock& clock = card.core()->clock;
    // Up to the word clock's next measurement, with its first round taken.
    while (clock.measuring_source != kSourceWordClock || clock.sources[kSourceWordClock].measuring == 0) card.Step();
    MeasureClockSources(card.core());
    ASSERT_EQ(clock.measuring_source, kSourceWordClock);
    ASSERT_EQ(clock.sources[kSourceWordClock].rounds_left, 1u);

    // Fifty readings with no simulated time between them find no new period, yet the word clock
    // stays under measurement with its candidate still locked; the calls are not counted as rounds
    // without input.
    for (int n = 0; n < 50; ++n) MeasureClockSources(card.core());
    EXPECT_EQ(clock.measuring_source, kSourceWordClock);
    EXPECT_EQ(clock.sources[kSourceWordClock].candidate, kLocked);
    card.Rounds(12);
    EXPECT_TRUE(SourceLocked(card.core(), kSourceWordClock));
    EXPECT_EQ(card.unit().source(), sim::ClockUnit::Source::WordClock);

    // An input that completes no period for that time is absent, however seldom it was read.
    while (clock.measuring_source != kSourceWordClock || clock.sources[kSourceWordClock].measuring == 0) card.Step();
    m.RunFor(30 * sim::kMilli);
    // Reading the period meter directly takes away the periods completed in the 30 ms, so the next
    // measurement sees elapsed time with no period.
    card.card().model().Read32(sim::card::rd::kPeriodMeter);  // someone took the completions away
    MeasureClockSources(card.core());
    // The measurement moves on to the next source, wrapping past the last one, and marks the word
    // clock as not locked.
    EXPECT_EQ(clock.measuring_source, (kSourceWordClock + 1) % kSourceCount);
    EXPECT_EQ(clock.sources[kSourceWordClock].candidate, kNotLocked);
}

// Held up for a second, the worker does not make up for the turns it missed: the clock measures
// on as before and a word clock that is there stays the card's clock.
TEST(ClockMeasurement, AWorkerHeldUpForASecondKeepsAPresentWordClock) {
    sim::Machine m;
    TestDriver driver(500);
    ClockedCard card(driver.globals(), 0, [](CardInfo& info) {
        info.pref_csrc = 1;
        info.wc_mode = 4;
    });
    card.unit().SetClockInput(sim::ClockInput::WordClock, 48000);
    ASSERT_EQ(card.card().Connect(), kern::STATUS_SUCCESS);
    m.RunFor(500 * sim::kMilli);
    ASSERT_EQ(CurrentRate(card.core(), kSourceWordClock), 48000u);
    ASSERT_EQ(card.unit().source(), sim::ClockUnit::Source::WordClock);

    // While the test holds the core's control mutex for a simulated second, the worker cannot run;
    // the sixty 5 ms checks after its release show the lock and the source holding throughout
    // those 300 ms.
    kern::WaitForSingleObject(card.core()->control_mutex, nullptr);
    m.RunFor(sim::kSecond);
    kern::ReleaseMutex(card.core()->control_mutex);
    for (int n = 0; n < 60; ++n) {
        m.RunFor(5 * sim::kMilli);
        ASSERT_TRUE(SourceLocked(card.core(), kSourceWordClock)) << n;
        ASSERT_EQ(card.unit().source(), sim::ClockUnit::Source::WordClock) << n;
    }
    EXPECT_EQ(CurrentRate(card.core(), kSourceWordClock), 48000u);
}

// The clock's entry points wait for the core's control mutex, which only passive and APC level
// may do: called above that they break the kernel's rule, and the kernel reports it.
TEST(ClockLocking, AnEntryPointCalledAtDispatchLevelIsReported) {
    // This machine collects breaches of kernel rules in violations(), which the test reads below.
    sim::Machine m(sim::RecordingViolations());
    TestDriver driver;
    ClockedCard card(driver.globals(), 0);
    ASSERT_TRUE(m.violations().empty());
    kern::Irql old = kern::RaiseToDispatch();
    SetSourceRate(card.core(), kSourceInternal, 96000);
    kern::LowerIrql(old);
    // Exactly one breach is reported, and the mutex is not left held after the call at dispatch
    // level.
    ASSERT_EQ(m.violations().size(), 1u);
    EXPECT_NE(m.violations()[0].find("blocking wait at level 2"), std::string::npos) << m.violations()[0];
    EXPECT_FALSE(kern::MutexOwnedByCaller(card.core()->control_mutex));
    // At passive level the same call holds the mutex and gives it back.
    EXPECT_EQ(SetSourceRate(card.core(), kSourceInternal, 88200), 1);
    EXPECT_FALSE(kern::MutexOwnedByCaller(card.core()->control_mutex));
    EXPECT_EQ(m.violations().size(), 1u);
}

// A client that asks for `requested` and is bound to no source yet.
ClockClient Client(uint32_t requested) {
    ClockClient c{};
    c.requested = requested;
    c.source = kNoSource;
    return c;
}

TEST(ClockClients, SecondClientGetsTheRunningRate) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0);
    ClockClient first = Client(kNoSource);
    ClockClient second = Client(kNoSource);
    uint32_t rate = 44100;
    ASSERT_EQ(RequestRate(card.core(), &first, &rate), kClockOk);
    rate = 48000;
    // Asking for 48000 while 44100 runs gives kRateDiffers, rewrites the caller's rate to 44100
    // and does not add a user; asking again for 44100 joins as the second user.
    EXPECT_EQ(RequestRate(card.core(), &second, &rate), kRateDiffers);
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(card.core()->clock.sources[kSourceInternal].users, 1);
    rate = 44100;
    EXPECT_EQ(RequestRate(card.core(), &second, &rate), kClockOk);
    EXPECT_EQ(card.core()->clock.sources[kSourceInternal].users, 2);

    // Once the rate is free again the next client may move it.
    ReleaseRate(card.core(), &first);
    ReleaseRate(card.core(), &second);
    // Once the last user leaves, the clock is idle again, so the next request may set 48000.
    EXPECT_EQ(card.core()->clock.idle, 1u);
    rate = 48000;
    EXPECT_EQ(RequestRate(card.core(), &second, &rate), kClockOk);
    EXPECT_EQ(card.unit().rate(), 48000u);
    ReleaseRate(card.core(), &second);
}

TEST(ClockClients, SwitchModesDecideWhichSourceAClientMayTake) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0);
    CardCore* core = card.core();

    // Mode 1: a client takes its source while the clock is idle, and holds it.
    ClockClient word = Client(kNoSource);
    // Binding while the clock is idle selects the word clock; while that bind lasts the sync bus
    // is refused and `bound` stays 0, but a client that names no source is accepted.
    ASSERT_EQ(BindClient(core, &word, kSourceWordClock), kClockOk);
    EXPECT_EQ(core->clock.selected, kSourceWordClock);
    ClockClient bus = Client(kNoSource);
    EXPECT_EQ(BindClient(core, &bus, kSourceSyncBus), kSourceUnavailable);
    EXPECT_EQ(bus.bound, 0u);
    ClockClient any = Client(kNoSource);
    EXPECT_EQ(BindClient(core, &any, kNoSource), kClockOk);
    ReleaseClient(core, &word);
    // With the word clock released, the sync bus can be bound and becomes the selected source.
    EXPECT_EQ(BindClient(core, &bus, kSourceSyncBus), kClockOk);
    EXPECT_EQ(core->clock.selected, kSourceSyncBus);
    ReleaseClient(core, &bus);
    ReleaseClient(core, &any);
    EXPECT_EQ(core->clock.clients, 0);

    // A rate client on the selected source keeps others off another source; started pairs too.
    ClockClient holder = Client(kSourceSyncBus);
    uint32_t rate = 0;
    ASSERT_EQ(RequestRate(core, &holder, &rate), kClockOk);
    ClockClient other = Client(kSourceInternal);
    rate = 48000;
    // While a rate client holds the selected sync bus, a request for the internal source is
    // refused.
    EXPECT_EQ(RequestRate(core, &other, &rate), kSourceUnavailable);
    ReleaseRate(core, &holder);
    // A nonzero run count refuses it too, even with no rate client left; at 0 the request goes
    // through and selects the internal source.
    core->transport.run_count = 1;
    EXPECT_EQ(RequestRate(core, &other, &rate), kSourceUnavailable);
    core->transport.run_count = 0;
    EXPECT_EQ(RequestRate(core, &other, &rate), kClockOk);
    EXPECT_EQ(core->clock.selected, kSourceInternal);
    ReleaseRate(core, &other);

    // Mode 2 serves the preferred source alone.
    card.Apply([](CardInfo& info) {
        info.clock_switch_mode = 2;
        info.pref_csrc = 0;
    });
    ClockClient refused = Client(kSourceWordClock);
    EXPECT_EQ(BindClient(core, &refused, kSourceWordClock), kSourceUnavailable);
    rate = 44100;
    EXPECT_EQ(RequestRate(core, &refused, &rate), kSourceUnavailable);
    ClockClient served = Client(kNoSource);
    EXPECT_EQ(BindClient(core, &served, kNoSource), kClockOk);
    EXPECT_EQ(SourceForRequest(core, kNoSource), kSourceInternal);
    ReleaseClient(core, &served);

    // An index no source has is refused rather than looked up.
    ClockClient bogus = Client(7);
    EXPECT_EQ(BindClient(core, &bogus, 7), kSourceUnavailable);
    EXPECT_EQ(RequestRate(core, &bogus, &rate), kSourceUnavailable);
}

TEST(ClockClients, LastUserLeavingSetsTheIdleRateUnlessTheCardKeepsTheLast) {
    // With keep_last_rate 0 the rate returns to the 44100 default once the last user leaves; with
    // 1 it stays at 96000, and the source has no users either way.
    for (int32_t keep : {0, 1}) {
        SCOPED_TRACE(keep);
        sim::Machine m;
        TestDriver driver;
        ClockedCard card(driver.globals(), 0, [&](CardInfo& info) {
            info.keep_last_rate = keep;
            info.default_rate = 44100;
        });
        ClockClient client = Client(kNoSource);
        uint32_t rate = 96000;
        ASSERT_EQ(RequestRate(card.core(), &client, &rate), kClockOk);
        EXPECT_EQ(card.unit().rate(), 96000u);
        ReleaseRate(card.core(), &client);
        EXPECT_EQ(card.unit().rate(), keep == 1 ? 96000u : 44100u);
        EXPECT_EQ(card.core()->clock.sources[kSourceInternal].users, 0);
    }
}

TEST(ClockSettings, ApplyingTheRecordProgramsTerminationMastershipAndStartStop) {
    struct Case {
        int32_t wc_term;
        int32_t master;
        int32_t start_stop;
        int32_t preferred;
        bool termination;
        uint32_t start_stop_bits;
        uint32_t selected;
    };
    // Termination follows wc_term. Only the master case reports start-stop bits, 3, even with
    // start_stop_mode 0, and its preferred source 2 is replaced by the internal one; without
    // mastership, preferred source 2 selects the sync bus.
    const Case cases[] = {
        {1, 0, 2, 0, true, 0, kSourceInternal},
        {0, 1, 0, 2, false, 3, kSourceInternal},  // a master never runs from the sync bus
        {1, 0, 1, 2, true, 0, kSourceSyncBus},
    };
    for (const Case& c : cases) {
        // The trace value, preferred plus ten times master, tells the cases apart: 0, 12 and 2.
        SCOPED_TRACE(c.preferred + 10 * c.master);
        sim::Machine m;
        TestDriver driver;
        ClockedCard card(driver.globals(), 0, [&](CardInfo& info) {
            info.wc_term = c.wc_term;
            info.sync_bus_master = c.master;
            info.start_stop_mode = c.start_stop;
            info.pref_csrc = c.preferred;
        });
        EXPECT_EQ(card.unit().word_clock_termination(), c.termination);
        EXPECT_EQ(card.unit().sync_master(), c.master != 0);
        EXPECT_EQ(card.unit().sync_start_stop(), c.start_stop_bits);
        EXPECT_EQ(card.core()->clock.selected, c.selected);
        // The sync bus has no clock here, so the hardware stays on the oscillator.
        EXPECT_EQ(card.unit().source(), sim::ClockUnit::Source::Internal);
    }
}

TEST(ClockNotifications, RecordLayoutAndTheTenSecondRule) {
    sim::Machine m;
    TestDriver driver;
    ClockedCard card(driver.globals(), 0);
    kern::inspect::ClearDeviceChangeLog();

    // Plain codes are posted every time, even twice with the same value. A code carrying
    // kNotifyOncePer10s is dropped if the same code was posted less than ten seconds before: value
    // 2 at once and value 4 at nine seconds are dropped, value 5 at 10.1 seconds is posted, and
    // `other` is throttled on its own.
    NotifyUser(card.instance(), kNotifyRate, 48000);
    NotifyUser(card.instance(), kNotifyRate, 48000);
    const uint32_t throttled = kNotifyOncePer10s | 1;
    const uint32_t other = kNotifyOncePer10s | 2;
    NotifyUser(card.instance(), throttled, 1);
    NotifyUser(card.instance(), throttled, 2);
    NotifyUser(card.instance(), other, 3);
    m.RunFor(9 * sim::kSecond);
    NotifyUser(card.instance(), throttled, 4);
    m.RunFor(1100 * sim::kMilli);
    NotifyUser(card.instance(), throttled, 5);
    NotifyUser(card.instance(), other, 6);
    // The last millisecond lets the posted notifications complete before the log is read.
    m.RunFor(sim::kMilli);

    const std::vector<Notice> expected = {{kNotifyRate, 48000}, {kNotifyRate, 48000}, {throttled, 1},
                                          {other, 3},           {throttled, 5},       {other, 6}};
    EXPECT_EQ(Notices(card.pdo()), expected);

    const auto& log = kern::inspect::DeviceChangeLog();
    ASSERT_FALSE(log.empty());
    const std::vector<uint8_t>& r = log.front().record;
    // A 48-byte record: version 1 and size 48 in its first two 16-bit words, the event GUID at
    // offset 4, zeroes in bytes 24 to 31, -1 at 32, 0 at 36, then the code and the value at 40 and
    // 44.
    ASSERT_EQ(r.size(), 48u);
    uint16_t version = 0;
    uint16_t size = 0;
    std::memcpy(&version, r.data(), 2);
    std::memcpy(&size, r.data() + 2, 2);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(size, 48);
    const kern::Guid guid = {0x81FE6330, 0xB902, 0x4335, {0xAB, 0xAF, 0xD2, 0x52, 0xCD, 0x75, 0x4B, 0xCA}};
    EXPECT_TRUE(log.front().event == guid);
    EXPECT_EQ(std::memcmp(r.data() + 4, &guid, sizeof guid), 0);
    const std::vector<uint8_t> no_file_object(8, 0);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 24, r.begin() + 32), no_file_object);
    EXPECT_EQ(static_cast<int32_t>(Word(r, 32)), -1);
    EXPECT_EQ(Word(r, 36), 0u);
    // Every notification in the log must have had its completion callback run.
    for (const auto& entry : log) EXPECT_TRUE(entry.callback_done);
}

}  // namespace
}  // namespace nelvo8
