#include "driver/core/clock.h"

#include <cstddef>

#include "driver/core/core_lock.h"
#include "driver/core/card_hooks.h"
#include "driver/core/register_access.h"
#include "driver/support/kernel_time.h"
#include "driver/core/parameters.h"
#include "driver/support/pool_tags.h"
#include "driver/support/spin_word.h"
#include "nelvo8/card_info.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

namespace {

// ---- The compiled-in source table ----
struct SourceRow {
    const char16_t* internal_name;
    const char16_t* external_name;
    uint32_t internal_key;
    uint32_t external_key;
    uint32_t select;
    MeterKind meter;
    uint32_t meter_select;
    uint32_t programmable;
};
constexpr SourceRow kSourceTable[kSourceCount] = {
    {u"Internal", nullptr, kExclusionNone, 0, 1, MeterKind::Period, 1, 1},
    {nullptr, u"Word/Super-Clock", 0, kExclusionNone, 0, MeterKind::Period, 6, 0},
    {nullptr, u"SyncBus", 0, kExclusionNone, 3, MeterKind::Gated, 1, 0},
    {nullptr, u"TDM Bus", 0, kExclusionNeverListed, 0, MeterKind::Period, 3, 0},
};

constexpr uint32_t kStartingRate = 44100;
constexpr uint32_t kDefaultClockMode = 2;
constexpr uint32_t kNoSwitchMode = 0xFFFFFFFF;  // the clock has taken no switch mode yet

// Lock detection: a candidate state has to be found this many times in a row before the next
// evaluation publishes it.
constexpr uint32_t kStableEvaluations = 10;
// A new measured rate has to be seen this many more times before it counts.
constexpr uint32_t kRateCountdown = 2;

// Period meter: completed rounds to wait for after a change of its input (the first may still
// time the previous input), and the time without a completed round after which the input
// counts as absent. Time, not readings: housekeeping that was held up and reads the meter
// several times in a row has given the meter no time to complete anything.
constexpr uint32_t kPeriodRounds = 2;
constexpr uint64_t kPeriodSilenceMs = 25;

// The performance counter, not the tick count: the system tick may be 15.6 ms long.
uint64_t MeterClockMs() {
    return NanosecondClock() / 1'000'000;
}


// ---- Speed modes ----
struct SpeedRow {
    uint32_t internal_lowest;
    uint32_t internal_highest;
    uint32_t external_lowest;
    uint32_t external_highest;
    int32_t bits;  // -1: the speed bits stay as they are
};
// Indexed by ClockMode 1..7.
constexpr SpeedRow kSpeedTable[8] = {
    {0, 0, 0, 0, -1},
    {9600, 212000, 9600, 212000, 1},
    {4800, 164000, 5000, 164000, 2},
    {2400, 82000, 5000, 82000, 3},
    {9600, 212000, 9600, 212000, -1},
    {4800, 164000, 5000, 164000, -1},
    {19200, 424000, 19200, 424000, -1},
    {19200, 424000, 19200, 424000, -1},
};

bool ValidClockMode(uint32_t mode) {
    return mode >= 1 && mode <= 7;
}

// ---- Rate range codes: bands of codes 4, 3, 2, 1, 0 per clock mode ----
struct Band {
    uint32_t lowest;
    uint32_t highest;
};
constexpr Band kRangeBands[3][5] = {
    {{7000, 15500}, {15501, 31000}, {31001, 62000}, {62001, 124000}, {124001, 272000}},
    {{3500, 7800}, {7801, 15500}, {15501, 31000}, {31001, 62000}, {62001, 136000}},
    {{1800, 3900}, {3901, 7800}, {7801, 15500}, {15501, 31000}, {31001, 68000}},
};

// The range code of `rate` in `mode`, or -1 when no band holds it.
int32_t RangeCode(uint32_t mode, uint32_t rate) {
    if (mode < 1 || mode > 3) return 0;
    const Band* bands = kRangeBands[mode - 1];
    for (int32_t i = 0; i < 5; ++i) {
        if (rate >= bands[i].lowest && rate <= bands[i].highest) return 4 - i;
    }
    return -1;
}

// ---- The word/super-clock input and WcMode: 1..3 super clock 64/128/256, 4..6 word clock
// x1/x2/x4 ----
uint32_t WordClockSelect(uint32_t wc_mode) {
    static constexpr uint32_t kSelects[7] = {0, 14, 13, 12, 8, 9, 10};
    return wc_mode <= 6 ? kSelects[wc_mode] : 0;
}
uint32_t WordClockFactor(uint32_t wc_mode) {
    static constexpr uint32_t kFactors[7] = {0, 4, 2, 1, 1, 2, 4};
    return wc_mode <= 6 ? kFactors[wc_mode] : 0;
}
void SetWordClockMeter(ClockSource* s, uint32_t wc_mode) {
    // The super clock is far too fast for the period meter; it is counted over the gate, a
    // 256th of it.
    bool super_clock = wc_mode >= 1 && wc_mode <= 3;
    MeterKind meter = super_clock ? MeterKind::Gated : MeterKind::Period;
    uint32_t select = super_clock ? 2 : 6;
    // A measurement begun on the other meter would be finished on this one: start over.
    if (meter != s->meter || select != s->meter_select) s->measuring = 0;
    s->meter = meter;
    s->meter_select = select;
}

bool ValidSource(uint32_t source) {
    return source < kSourceCount;
}

// The clock's state and registers belong to the core's control mutex, which the housekeeping
// job and the settings hold while they run; the entry points that clients call take it too.
ClockSource* Source(CardCore* core, uint32_t source) {
    return ValidSource(source) ? &core->clock.sources[source] : nullptr;
}

uint32_t OscillatorWord(uint32_t rate) {
    // rate x 2^25 / 10^7, rounded.
    return static_cast<uint32_t>((static_cast<uint64_t>(rate) * 33554432u + 5000000u) / 10000000u);
}

void WriteRangeCode(CardCore* core, uint32_t rate) {
    int32_t code = RangeCode(core->clock.clock_mode, rate);
    if (code < 0) return;
    WriteRegister(core, kRegRateRange,
                  (RegisterShadow(core, kRegRateRange) & ~kRangeBits) | static_cast<uint32_t>(code));
}

// Shifts the converters' speed word out on the serial port, most significant bit first. Each
// level is written twice so that the converters see it settle before the clock edge.
void SendConverterSpeed(CardCore* core, uint32_t rate) {
    uint32_t v = rate <= 54000 ? 64 : rate <= 108000 ? 69 : 74;
    // The converters' port is shared with the analog gains: one routine shifts every word out.
    WriteConverterRegister(core, kConverterSelects, kConverterSpeed, v);
}

// A new measured rate of `source` reaches the clients.
void PropagateRate(CardCore* core, uint32_t source, uint32_t rate) {
    ClockSource* s = Source(core, source);
    if (s == nullptr) return;
    // Clients bound to a monitored source that is not the selected one (the ASIO engine's) will
    // hear of its rate here.
    if (source != core->clock.selected) return;
    SendConverterSpeed(core, rate);
    WriteRangeCode(core, rate);
    NotifyUser(core->instance, kNotifyRate, rate);
    ClockEvent(core, kClockEventRate, rate);
}

// A source nobody uses any more goes back to the card's idle rate, unless the card keeps the
// last one.
void ReleaseToDefault(CardCore* core, uint32_t source) {
    if (core->clock.keep_last_rate == 1) return;
    SetSourceRate(core, source, core->clock.default_rate);
}

// The clock selects `source` and the hardware follows when it can.
void SwitchSelection(CardCore* core, uint32_t source) {
    Clock& c = core->clock;
    uint32_t old = c.selected;
    c.selected = source;
    if (core->sync_bus.master != 0 && old != source && source != kSourceSyncBus) {
        // A master puts its own clock on the bus.
        core->sync_bus.bus_clock = source;
        if (CardInfo* info = CardInfoRecord(core->card_number)) info->sync_bus_clock = static_cast<int32_t>(source);
    }
    if (old != source && ValidSource(old) && c.sources[old].users == 0) ReleaseToDefault(core, old);
    SelectClockSource(core, source);
}

// The source a request leads to: kNoSource for "whichever the clock has selected".
uint32_t RowForRequest(const CardCore* core, uint32_t requested) {
    const Clock& c = core->clock;
    if (requested == kSourceSyncBus && core->sync_bus.master != 0) return kNoSource;
    switch (c.switch_mode) {
        case 0:
            return kNoSource;
        case 1:
            return requested;
        case 2:
            return requested == kNoSource ? c.preferred : requested;
        default:
            return kSourceInternal;
    }
}

bool ValidRequest(uint32_t requested) {
    return ValidSource(requested) || requested == kNoSource;
}

// Switch mode 2 serves only the preferred source.
bool RowRefused(const CardCore* core, uint32_t row) {
    return core->clock.switch_mode == 2 && row != kNoSource && row != core->clock.preferred;
}

bool RequestedParticularSource(uint32_t requested, uint32_t row) {
    return requested != kNoSource && row != kNoSource;
}

void UpdateIdle(CardCore* core) {
    Clock& c = core->clock;
    if (c.source_clients <= 0 && c.rate_clients <= 0) c.idle = 1;
}

void HandleLockChange(CardCore* core) {
    Clock& c = core->clock;
    uint32_t selected = c.selected;
    ClockSource* s = Source(core, selected);
    if (s == nullptr) return;
    if (!SourceLocked(core, selected)) {
        // DMA never stops for a lost reference: the oscillator takes over at the rate the
        // clients had.
        uint32_t remembered = 0;
        if (s->users > 0) remembered = s->programmed != 0 ? s->programmed : s->measured;
        SelectClockSource(core, kSourceInternal);
        if (remembered != 0) SetSourceRate(core, kSourceInternal, remembered);
    } else {
        SelectClockSource(core, selected);
    }
}

// ---- Measurement ----
void StartMeasurement(CardCore* core, ClockSource* s) {
    if (s->meter == MeterKind::Gated) {
        WriteRegister(core, kRegGatedMeterSelect, s->meter_select);
    } else {
        WriteRegister(core, kRegPeriodMeterSelect, s->meter_select);
        s->rounds_left = kPeriodRounds;
        s->progress_ms = MeterClockMs();
    }
    s->measuring = 1;
}

uint32_t GatedHz(uint32_t reading) {
    uint32_t v = reading & 0xFFFF;
    return (v * 4000 / 256 + 25) / 50 * 50;
}

uint32_t PeriodHz(uint32_t reading) {
    uint32_t p = reading & 0xFFFF;
    if (p == 0 || p == 0xFFFF) return 0;
    return (1600000 + (p + 1) / 2) / (p + 1) * 100;
}

// True when the measurement is complete, with the frequency in *hz.
bool FinishMeasurement(CardCore* core, ClockSource* s, uint32_t* hz) {
    if (s->meter == MeterKind::Gated) {
        *hz = GatedHz(ReadRegister(core, kRegGatedMeter));
        return true;
    }
    uint32_t reading = ReadRegister(core, kRegPeriodMeter);
    const uint64_t now = MeterClockMs();
    if ((reading & kPeriodDone) != 0 && s->rounds_left > 0) {
        --s->rounds_left;
        s->progress_ms = now;
    }
    if (s->rounds_left == 0) {
        *hz = PeriodHz(reading);
        return true;
    }
    if (now - s->progress_ms >= kPeriodSilenceMs) {
        // No period completed: nothing on this input.
        *hz = 0;
        return true;
    }
    return false;
}

uint32_t ScaleMeasurement(const CardCore* core, uint32_t source, uint32_t hz) {
    if (source != kSourceWordClock) return hz;
    return hz * WordClockFactor(core->clock.wc_mode);
}

uint32_t RoundRate(uint32_t f) {
    uint32_t step = f > 130000 ? 400 : f > 100000 ? 200 : f > 30000 ? 100 : f > 20000 ? 50 : 25;
    return (f + step / 2) / step * step;
}

// ---- Speed mode and limits ----
void ApplySpeedMode(CardCore* core) {
    Clock& c = core->clock;
    const SpeedRow& row = kSpeedTable[c.clock_mode];
    for (uint32_t i = 0; i < kSourceCount; ++i) {
        ClockSource& s = c.sources[i];
        s.default_rate = kStartingRate;
        if (i == kSourceInternal) {
            s.lowest = row.internal_lowest;
            s.highest = row.internal_highest;
            if (c.restricted_min >= s.lowest && c.restricted_min <= s.highest) s.lowest = c.restricted_min;
            if (c.restricted_max >= s.lowest && c.restricted_max <= s.highest) s.highest = c.restricted_max;
        } else {
            s.lowest = row.external_lowest;
            s.highest = row.external_highest;
        }
    }

    uint32_t old_bits = RegisterShadow(core, kRegSpeedMode) & kSpeedBits;
    uint32_t bits = row.bits >= 0 ? static_cast<uint32_t>(row.bits) : old_bits;
    if (bits == old_bits) return;
    WriteRegister(core, kRegSpeedMode, (RegisterShadow(core, kRegSpeedMode) & ~kSpeedBits) | bits);
    // The DSP program's size follows the speed mode.
    RunCardHooks(core, kHookSpeedMode, bits, old_bits);
    NotifyUser(core->instance, kNotifySpeedMode, bits);

    uint32_t active = ActiveSource(core);
    uint32_t rate = CurrentRate(core, active);
    if (rate == 0) return;
    ClockSource& s = c.sources[active];
    if (rate < s.lowest || rate > s.highest) {
        uint32_t next = s.default_rate >= s.lowest && s.default_rate <= s.highest ? s.default_rate : s.highest;
        if (SetSourceRate(core, active, next) != 0) rate = next;
    }
    WriteRangeCode(core, rate);
}

// ---- Notification throttle: a code's last posting, kept in the instance as code << 32 |
// milliseconds ----
bool ThrottleAllows(CardInstance* instance, uint32_t code) {
    constexpr uint32_t kQuietMs = 10000;
    auto now = static_cast<uint32_t>(MillisecondClock());
    int64_t* slots = instance->last_notification;
    constexpr int kSlots = sizeof(instance->last_notification) / sizeof(instance->last_notification[0]);
    int free_slot = -1;
    int oldest = 0;
    for (int i = 0; i < kSlots; ++i) {
        auto entry = static_cast<uint64_t>(slots[i]);
        if (entry == 0) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        auto when = static_cast<uint32_t>(entry);
        if (static_cast<uint32_t>(entry >> 32) == code) {
            if (now - when < kQuietMs) return false;
            slots[i] = static_cast<int64_t>(static_cast<uint64_t>(code) << 32 | now);
            return true;
        }
        if (now - when > now - static_cast<uint32_t>(static_cast<uint64_t>(slots[oldest]))) oldest = i;
    }
    int slot = free_slot >= 0 ? free_slot : oldest;
    slots[slot] = static_cast<int64_t>(static_cast<uint64_t>(code) << 32 | now);
    return true;
}

constexpr kern::Guid kRateEventGuid = {0x81FE6330, 0xB902, 0x4335, {0xAB, 0xAF, 0xD2, 0x52, 0xCD, 0x75, 0x4B, 0xCA}};
constexpr uint32_t kNotificationHead = offsetof(kern::TargetDeviceCustomNotification, CustomDataBuffer);
static_assert(kNotificationHead + 12 == kNotificationBytes);

void FreeNotification(void* record) {
    kern::FreePool(record, kTagGeneral);
}

}  // namespace

// ---- Creation ----
void InitClock(CardCore* core) {
    if (core == nullptr) return;
    Clock& c = core->clock;
    c = Clock{};
    c.select_register = kRegClockSelect;
    c.select_mask = 0xF;
    c.switch_mode = kNoSwitchMode;
    c.selected = kSourceInternal;
    c.hardware_source = kNoSource;
    c.idle = 1;
    c.clock_mode = kDefaultClockMode;
    c.default_rate = kStartingRate;
    c.keep_last_rate = 1;
    for (uint32_t i = 0; i < kSourceCount; ++i) {
        const SourceRow& row = kSourceTable[i];
        ClockSource& s = c.sources[i];
        s.index = i;
        s.internal_name = row.internal_name;
        s.external_name = row.external_name;
        s.internal_key = row.internal_key;
        s.external_key = row.external_key;
        s.select = row.select;
        s.meter = row.meter;
        s.meter_select = row.meter_select;
        s.programmable = row.programmable;
        s.monitored = i == kSourceInternal ? 0 : 1;
        s.lock = kLockUnknown;
        s.candidate = kLockUnknown;
        s.default_rate = kStartingRate;
        const SpeedRow& speed = kSpeedTable[kDefaultClockMode];
        s.lowest = i == kSourceInternal ? speed.internal_lowest : speed.external_lowest;
        s.highest = i == kSourceInternal ? speed.internal_highest : speed.external_highest;
    }
    core->sync_bus = SyncBusState{};
    core->sync_bus.tdm_client.requested = kNoSource;
    core->sync_bus.tdm_client.source = kNoSource;
    InitializeSpinWord(&core->serial_lock);
}

// ---- Queries ----
bool SourceLocked(const CardCore* core, uint32_t source) {
    if (core == nullptr || !ValidSource(source)) return false;
    const ClockSource& s = core->clock.sources[source];
    return s.monitored == 0 || s.lock == kLocked;
}

uint32_t CurrentRate(const CardCore* core, uint32_t source) {
    if (!SourceLocked(core, source)) return 0;
    const ClockSource& s = core->clock.sources[source];
    uint32_t m = s.measured;
    uint32_t p = s.programmed;
    uint32_t diff = m > p ? m - p : p - m;
    return p != 0 && diff <= p / 50 ? p : m;
}

uint32_t ActiveSource(const CardCore* core) {
    if (core == nullptr) return kNoSource;
    if (core->clock.hardware_source < kSourceCount) return core->clock.hardware_source;
    uint32_t v = RegisterShadow(core, kRegClockSelect) & core->clock.select_mask;
    if (v == 0) return kNoSource;
    if ((v & kSelectWordClock) != 0) return kSourceWordClock;
    for (uint32_t i = 0; i < kSourceCount; ++i) {
        if (i != kSourceWordClock && core->clock.sources[i].select == v) return i;
    }
    return kNoSource;
}

uint32_t SourceForRequest(const CardCore* core, uint32_t requested) {
    if (core == nullptr) return kSourceInternal;
    if (!ValidRequest(requested)) return core->clock.selected;
    uint32_t row = RowForRequest(core, requested);
    return ValidSource(row) ? row : core->clock.selected;
}

uint32_t WaitForRate(CardCore* core, uint32_t source) {
    if (core == nullptr || !ValidSource(source)) return 0;
    constexpr uint64_t kLimitMs = 300;
    uint64_t start = MillisecondClock();
    uint32_t rate = CurrentRate(core, source);
    while (rate / 100 != core->clock.sources[source].programmed / 100 && MillisecondClock() - start < kLimitMs) {
        Delay(1);
        rate = CurrentRate(core, source);
    }
    return rate / 100 * 100;
}

// ---- Rates ----
int32_t SetSourceRate(CardCore* core, uint32_t source, uint32_t rate) {
    if (core == nullptr) return 0;
    CoreLock lock(core);
    ClockSource* s = Source(core, source);
    if (s == nullptr) return 0;
    bool rewrite = rate == 0 && s->programmable != 0;
    if (rewrite) rate = s->programmed;
    if (rate < s->lowest || rate > s->highest) return 0;
    if (RangeCode(core->clock.clock_mode, rate) < 0) return 0;
    if (!rewrite && rate == s->programmed) return 0;
    s->programmed = rate;
    if (s->programmable != 0) WriteRegister(core, kRegOscillator, OscillatorWord(rate));
    if (source == kSourceSyncBus && core->sync_bus.master != 0 && core->sync_bus.bus_clock != kSourceSyncBus) {
        SetSourceRate(core, core->sync_bus.bus_clock, rate);
    }
    return 1;
}

// ---- Events ----
void ClockEvent(CardCore* core, uint32_t code, uint32_t value) {
    if (core == nullptr) return;
    RunCardHooks(core, kHookClockEvent, code, value);
    if (code == kClockEventLock) HandleLockChange(core);
}

uint32_t EvaluateSource(CardCore* core, uint32_t source, uint32_t hz) {
    if (core == nullptr) return 0;
    ClockSource* s = Source(core, source);
    if (s == nullptr) return 0;

    uint32_t candidate = s->monitored == 0 || (hz >= s->lowest && hz <= s->highest) ? kLocked : kNotLocked;
    bool publish = false;
    if (s->monitored != 0) {
        if (candidate != s->candidate) {
            s->candidate = candidate;
            s->stable_count = 0;
        }
        if (s->stable_count >= kStableEvaluations) {
            publish = candidate != s->lock;
        } else {
            ++s->stable_count;
        }
    } else {
        s->candidate = candidate;
        publish = candidate != s->lock;
    }
    if (publish) {
        s->lock = candidate;
        s->status_reported = 0;
        // The pairs and any part above that registered for clock events (the ASIO engine) hear
        // of the lock state.
        ClockEvent(core, kClockEventLock, candidate);
    }
    if (s->lock != kLocked) return 0;
    // While a lost signal is still being confirmed the source stays published as locked, but a
    // reading outside its limits is no rate: the clients keep the one they have.
    if (candidate != kLocked || hz == 0) return s->measured;

    uint32_t r = RoundRate(hz);
    if (r == s->measured) {
        // The rate came back before its countdown ran out: the next change starts afresh.
        s->pending_rate = 0;
        s->countdown = 0;
        return s->measured;
    }
    if (r == s->pending_rate) {
        if (s->countdown > 0) --s->countdown;
    } else {
        s->pending_rate = r;
        s->countdown = kRateCountdown;
    }
    if (s->countdown == 0) {
        s->measured = r;
        s->pending_rate = 0;
        s->status_reported = 0;
        PropagateRate(core, source, r);
    }
    return s->measured;
}

void MeasureClockSources(CardCore* core) {
    if (core == nullptr || core->hardware_ready == 0) return;
    Clock& c = core->clock;
    uint32_t index = c.measuring_source % kSourceCount;
    ClockSource* s = &c.sources[index];
    if (s->measuring != 0) {
        uint32_t hz = 0;
        if (!FinishMeasurement(core, s, &hz)) return;
        s->measuring = 0;
        EvaluateSource(core, index, ScaleMeasurement(core, index, hz));
        index = (index + 1) % kSourceCount;
        c.measuring_source = index;
        s = &c.sources[index];
    }
    StartMeasurement(core, s);
}

// ---- Switching ----
void SelectClockSource(CardCore* core, uint32_t source) {
    if (core == nullptr || !SourceLocked(core, source)) return;
    CoreLock lock(core);
    ClockSource* p = Source(core, source);
    ClockEvent(core, kClockEventBeforeSwitch, source);

    uint32_t active = ActiveSource(core);
    uint32_t a = ValidSource(active) && SourceLocked(core, active) ? core->clock.sources[active].measured : 0;
    uint32_t d = p->measured;

    if (source == kSourceInternal && core->clock.keep_last_rate == 0 && p->users == 0 &&
        d != core->clock.default_rate) {
        SetSourceRate(core, source, core->clock.default_rate);
        if (p->programmed == core->clock.default_rate) d = core->clock.default_rate;
    }

    uint32_t shadow = RegisterShadow(core, kRegClockSelect);
    if (source == kSourceSyncBus && SourceLocked(core, kSourceTdmBus)) {
        // The bus clock comes over the TDM bus as well: the card clocks from the bus.
        WriteRegister(core, kRegClockSelect, (shadow & ~kSelectUpperBits) | kSelectBusBits);
        SetBits(core, kRegClockSelect, kBusClocking);
    } else {
        ClearBits(core, kRegClockSelect, kBusClocking);
        shadow = RegisterShadow(core, kRegClockSelect) & ~core->clock.select_mask;
        uint32_t select = source == kSourceWordClock ? WordClockSelect(core->clock.wc_mode) : p->select;
        WriteRegister(core, kRegClockSelect, shadow | (select & core->clock.select_mask));
    }
    core->clock.hardware_source = source;
    if (d != 0 && d != a) PropagateRate(core, source, d);
    ClockEvent(core, kClockEventAfterSwitch, source);
}

// ---- Settings ----
void ApplyClockSettings(CardCore* core) {
    if (core == nullptr || core->hardware_ready == 0) return;
    const CardInfo* info = CardInfoRecord(core->card_number);
    if (info == nullptr) return;
    Clock& c = core->clock;

    {
        CoreLock lock(core);
        core->sync_bus.master = info->sync_bus_master != 0 ? 1 : 0;
        core->sync_bus.bus_clock = ValidSource(static_cast<uint32_t>(info->sync_bus_clock))
                                       ? static_cast<uint32_t>(info->sync_bus_clock)
                                       : kSourceInternal;
        for (uint32_t i = 0; i < kSourceCount; ++i) {
            uint32_t monitored = info->csrc_synced[i] != 0 ? 1 : 0;
            c.sources[i].changed = monitored != c.sources[i].monitored ? 1 : 0;
            c.sources[i].monitored = monitored;
        }
        auto mode = static_cast<uint32_t>(info->clock_mode);
        c.clock_mode = ValidClockMode(mode) ? mode : kDefaultClockMode;
        c.restricted_min = static_cast<uint32_t>(info->restricted_rate_min);
        c.restricted_max = static_cast<uint32_t>(info->restricted_rate_max);
        c.default_rate = static_cast<uint32_t>(info->default_rate);
        c.keep_last_rate = info->keep_last_rate != 0 ? 1 : 0;
        c.wc_mode = static_cast<uint32_t>(info->wc_mode);
        c.wc_term = info->wc_term != 0 ? 1 : 0;

        ApplySpeedMode(core);
        WriteRegister(core, kRegWordClockTermination,
                      (RegisterShadow(core, kRegWordClockTermination) & ~kTermination) | c.wc_term);
        SetWordClockMeter(&c.sources[kSourceWordClock], c.wc_mode);
        if (ActiveSource(core) == kSourceWordClock) {
            uint32_t shadow = RegisterShadow(core, kRegClockSelect) & ~c.select_mask;
            WriteRegister(core, kRegClockSelect, shadow | (WordClockSelect(c.wc_mode) & c.select_mask));
        }
        if (core->sync_bus.master != 0) {
            SetBits(core, kRegSyncBus, kSyncBusMasterBit);
        } else {
            ClearBits(core, kRegSyncBus, kSyncBusMasterBit);
        }

        auto switch_mode = static_cast<uint32_t>(info->clock_switch_mode);
        if (switch_mode != c.switch_mode || switch_mode == 0) {
            auto preferred = static_cast<uint32_t>(info->pref_csrc);
            c.switch_mode = switch_mode;
            c.preferred = ValidSource(preferred) ? preferred : kSourceInternal;
            SwitchSelection(core, c.preferred);
        }
        if (core->sync_bus.master != 0 && c.selected == kSourceSyncBus) SwitchSelection(core, kSourceInternal);
    }

    uint32_t active = ActiveSource(core);
    if (!ValidSource(active)) active = kSourceInternal;
    ClockSource& s = c.sources[active];
    if (s.programmable != 0 && (core->started == 0 || (c.keep_last_rate == 0 && s.users == 0))) {
        SetSourceRate(core, active, c.default_rate);
    }

    auto start_stop = static_cast<uint32_t>(info->start_stop_mode);
    core->transport.start_stop_mode = start_stop <= kStartStopIndependent ? start_stop : kStartStopIndependent;
    WriteRegister(core, kRegSyncBus,
                  (RegisterShadow(core, kRegSyncBus) & ~kSyncBusStartBits) |
                      (core->transport.start_stop_mode == kStartStopSyncBus ? uint32_t{kSyncBusStartBits} : 0u));
}

// ---- Clients ----
int32_t BindClient(CardCore* core, ClockClient* client, uint32_t requested) {
    if (core == nullptr || client == nullptr || !ValidRequest(requested)) return kSourceUnavailable;
    if (client->bound != 0) return kClockOk;
    CoreLock lock(core);
    Clock& c = core->clock;
    uint32_t row = RowForRequest(core, requested);
    if (RowRefused(core, row)) return kSourceUnavailable;
    if (row != kNoSource && row != c.selected) {
        if (c.idle == 0) return kSourceUnavailable;
        SwitchSelection(core, row);
    }
    client->requested = requested;
    client->bound = 1;
    ++c.clients;
    if (RequestedParticularSource(requested, row)) {
        client->asked_source = 1;
        ++c.source_clients;
        c.idle = 0;
    }
    return kClockOk;
}

void ReleaseClient(CardCore* core, ClockClient* client) {
    if (core == nullptr || client == nullptr || client->bound == 0) return;
    CoreLock lock(core);
    Clock& c = core->clock;
    --c.clients;
    if (client->asked_source != 0) --c.source_clients;
    client->asked_source = 0;
    client->bound = 0;
    UpdateIdle(core);
}

int32_t RequestRate(CardCore* core, ClockClient* client, uint32_t* rate) {
    if (core == nullptr || client == nullptr || rate == nullptr) return kSourceUnavailable;
    CoreLock lock(core);
    if (client->rate_client != 0) ReleaseRate(core, client);
    uint32_t requested = client->requested;
    if (!ValidRequest(requested)) return kSourceUnavailable;
    Clock& c = core->clock;
    uint32_t r = *rate;
    uint32_t row = RowForRequest(core, requested);
    if (RowRefused(core, row)) return kSourceUnavailable;
    uint32_t target = row == kNoSource ? c.selected : row;

    if (target != c.selected) {
        if (c.rate_source_clients > 0) return kSourceUnavailable;
        uint32_t running = c.sources[c.selected].programmed;
        if (c.rate_clients > 0 && r != 0 && r != running) {
            *rate = running;
            return kRateDiffers;
        }
        if (core->transport.run_count > 0) return kSourceUnavailable;
    }

    ClockSource& s = c.sources[target];
    if (r != 0) {
        if (s.users > 0 && r != s.programmed) {
            *rate = s.programmed;
            return kRateDiffers;
        }
        if (r != s.programmed && SetSourceRate(core, target, r) == 0) {
            // A rate this source cannot take: the client hears what the card runs at.
            uint32_t current = CurrentRate(core, target);
            *rate = current != 0 ? current : s.programmed;
            return kRateDiffers;
        }
    }
    ++s.users;
    client->source = target;
    if (target != c.selected) {
        SwitchSelection(core, target);
        // Which source pairs can be clocked depends on the selected source: every output asks
        // for its source again.
        RunCardHooks(core, kHookSourceSwitched, target, 0);
    }
    client->rate_client = 1;
    ++c.rate_clients;
    if (RequestedParticularSource(requested, row)) {
        client->rate_asked_source = 1;
        ++c.rate_source_clients;
    }
    c.idle = 0;
    return kClockOk;
}

void ReleaseRate(CardCore* core, ClockClient* client) {
    if (core == nullptr || client == nullptr || client->rate_client == 0) return;
    CoreLock lock(core);
    Clock& c = core->clock;
    --c.rate_clients;
    if (client->rate_asked_source != 0) --c.rate_source_clients;
    client->rate_asked_source = 0;
    client->rate_client = 0;
    uint32_t source = client->source;
    client->source = kNoSource;
    if (ValidSource(source) && c.sources[source].users > 0 && --c.sources[source].users == 0) {
        ReleaseToDefault(core, source);
    }
    UpdateIdle(core);
}

// ---- User-mode notification ----
void NotifyUser(CardInstance* instance, uint32_t code, uint32_t value) {
    if (instance == nullptr || instance->globals == nullptr || instance->slot >= static_cast<uint32_t>(kMaxCards)) {
        return;
    }
    kern::DeviceObject* pdo = instance->globals->slots[instance->slot].pdo;
    if (pdo == nullptr) return;
    if ((code & kNotifyOncePer10s) != 0 && !ThrottleAllows(instance, code)) return;

    auto* record = static_cast<uint8_t*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, kNotificationBytes, kTagGeneral));
    if (record == nullptr) return;
    auto* head = reinterpret_cast<kern::TargetDeviceCustomNotification*>(record);
    head->Version = 1;
    head->Size = static_cast<uint16_t>(kNotificationBytes);
    head->Event = kRateEventGuid;
    head->FileObject = nullptr;
    head->NameBufferOffset = -1;
    const uint32_t data[3] = {0, code, value};
    for (uint32_t i = 0; i < 3; ++i) {
        for (uint32_t b = 0; b < 4; ++b) record[kNotificationHead + 4 * i + b] = static_cast<uint8_t>(data[i] >> (8 * b));
    }
    if (!kern::NtSuccess(kern::ReportTargetDeviceChangeAsynchronous(pdo, head, FreeNotification, record))) {
        FreeNotification(record);
    }
}

void ApplyCardParameters(CardCore* core, const CardInfo* info) {
    if (!StoreCardParameters(core, info)) return;
    ApplyClockSettings(core);
    if (core->started != 0) SaveCardParameters(core);
}

}  // namespace nelvo8
