#include "sim/card/clock_unit.h"

#include <algorithm>

#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace sim {

namespace {

// a / b to the nearest integer, halves up, for any a and b > 0 without overflow.
uint64_t RoundDiv(uint64_t a, uint64_t b) {
    const uint64_t q = a / b;
    const uint64_t r = a % b;
    return r >= b - r ? q + 1 : q;
}

// Rate bands of the range code, per speed mode (1..3), code 0 first. Codes 5..7 have no band.
struct Band {
    uint32_t lowest;
    uint32_t highest;
};
constexpr uint32_t kRangeCodes = 5;
constexpr Band kBands[3][kRangeCodes] = {
    {{124001, 272000}, {62001, 124000}, {31001, 62000}, {15501, 31000}, {7000, 15500}},
    {{62001, 136000}, {31001, 62000}, {15501, 31000}, {7801, 15500}, {3500, 7800}},
    {{31001, 68000}, {15501, 31000}, {7801, 15500}, {3901, 7800}, {1800, 3900}},
};

bool InBand(uint32_t speed_mode, uint32_t code, uint32_t rate) {
    if (speed_mode == 0) return true;  // no speed mode: the card takes any rate
    if (code >= kRangeCodes) return false;
    const Band& b = kBands[speed_mode - 1][code];
    return rate >= b.lowest && rate <= b.highest;
}

uint32_t Usable(uint64_t rate) {
    return rate > ClockUnit::kMaxSampleRate ? 0 : static_cast<uint32_t>(rate);
}

}  // namespace

ClockUnit::~ClockUnit() {
    if (backplane_ != nullptr) backplane_->Disconnect(this);
}

void ClockUnit::Attach(CardModel& card) {
    card_ = &card;
    backplane_ = &card.machine().Extension<Backplane>();
    registration_ = backplane_->Connect(this);

    card.ClaimWrite(card::wr::kOscillator, this, [this](uint32_t v) {
        oscillator_word_ = v;
        Update();
    });
    card.ClaimWrite(card::wr::kClockSelect, this, [this](uint32_t v) {
        clock_select_ = v;
        Update();
    });
    card.ClaimWrite(card::wr::kSyncBus, this, [this](uint32_t v) {
        sync_bus_ = v & (kSyncStartStop | kSyncMaster);
        Update();
    });
    card.ClaimWrite(card::wr::kTdmDrive, this, [this](uint32_t v) {
        tdm_drive_ = v;
        Update();
    });
    card.ClaimWrite(card::wr::kSpeedMode, this, [this](uint32_t v) {
        speed_mode_ = v & 0x3;
        CheckRange();
    });
    card.ClaimWrite(card::wr::kRateRange, this, [this](uint32_t v) {
        rate_range_ = v & 0x7;
        CheckRange();
    });
    card.ClaimWrite(card::wr::kWordClockTermination, this, [this](uint32_t v) { termination_ = (v & 1) != 0; });
    card.ClaimWrite(card::wr::kGatedMeterSelect, this, [this](uint32_t v) { gated_select_ = v; });
    card.ClaimWrite(card::wr::kPeriodMeterSelect, this, [this](uint32_t v) { WritePeriodSelect(v); });
    card.ClaimWrite(card::wr::kConverterSerial, this, [this](uint32_t v) { WriteSerial(v); });

    card.ClaimRead(card::rd::kGatedMeter, this, [this] { return ReadGatedMeter(); });
    card.ClaimRead(card::rd::kPeriodMeter, this, [this] { return ReadPeriodMeter(); });
    card.ClaimRead(card::rd::kMixerStatus, this, [this] { return mixer_status0() ? 1u : 0u; });
}

void ClockUnit::Reset() {
    oscillator_word_ = kPowerOnOscillatorWord;
    clock_select_ = kPowerOnClockSelect;
    speed_mode_ = 0;
    rate_range_ = 0;
    termination_ = false;
    sync_bus_ = 0;
    tdm_drive_ = 0;
    gated_select_ = 0;
    WritePeriodSelect(0);
    range_mismatch_ = false;
    serial_clock_ = false;
    word_open_ = false;
    word_selects_ = 0;
    word_bits_ = 0;
    word_ = 0;
    for (auto& regs : converter_regs_) regs.fill(0);
    for (auto& written : converter_written_) written.fill(false);
    counters_ = Counters{};
    Update();
}

std::vector<KnobInfo> ClockUnit::KnobInfos() const {
    const auto max_hz = static_cast<int64_t>(kMaxInputFrequency);
    return {
        {"wordclock", "Hz of a word clock at the clock input; 0 unplugs it", 0, max_hz},
        {"superclock", "Hz of a super clock at the clock input; 0 unplugs it", 0, max_hz},
        {"mixer_status0", "force bit 0 of the mixer status to 0 or 1; -1 lets it follow the TDM bus", -1, 1},
    };
}

bool ClockUnit::SetKnob(std::string_view knob, int64_t value) {
    // The card has checked the value against the knob's range.
    if (knob == "wordclock" || knob == "superclock") {
        ClockInput kind = knob == "wordclock" ? ClockInput::WordClock : ClockInput::SuperClock;
        SetClockInput(value == 0 ? ClockInput::None : kind, static_cast<uint64_t>(value));
        return true;
    }
    if (knob == "mixer_status0") {
        SetMixerStatusBit0(value < 0 ? std::nullopt : std::optional<bool>(value != 0));
        return true;
    }
    return false;
}

void ClockUnit::SetClockInput(ClockInput kind, uint64_t frequency_hz) {
    input_kind_ = kind;
    input_hz_ = kind == ClockInput::None ? 0 : frequency_hz;
    Update();
}

bool ClockUnit::mixer_status0() const {
    if (mixer_status0_forced_.has_value()) return *mixer_status0_forced_;
    // The same clock the period meter times on its TDM input.
    return backplane_ != nullptr && backplane_->tdm_clock() != 0;
}

uint64_t ClockUnit::OscillatorRate(uint32_t word) {
    // The oscillator runs at word x 10^7 / 2^25 Hz.
    return RoundDiv(uint64_t{word} * 10000000u, uint64_t{1} << 25);
}

int ClockUnit::number() const {
    return slot_ >= 0 ? slot_ : Backplane::kUnslotted + registration_;
}

void ClockUnit::FindSlot() {
    // A card is built before its bus slot lists it, so the slot is looked up once the card is
    // in use; a card keeps its slot for its whole life.
    if (slot_ >= 0) return;
    for (const PnpDevice* d : card_->machine().pnp().Devices()) {
        if (d->card == card_) slot_ = d->index;
    }
}

void ClockUnit::Update() {
    FindSlot();
    Recompute();
    if (backplane_ != nullptr) backplane_->Changed();
}

bool ClockUnit::FollowsBus(Source source) {
    return source == Source::SyncBus || source == Source::TdmBus || source == Source::BusClocking;
}

bool ClockUnit::phase_locked() const {
    return rate_ != 0 && (sync_master() || FollowsBus(source_));
}

void ClockUnit::Recompute() {
    Source source = Source::None;
    const uint32_t rate = ComputeRate(&source);
    if (rate != 0 && FollowsBus(source)) {
        // Both buses are clocked by the sync-bus master: the card ticks with it.
        phase_ = backplane_ != nullptr ? backplane_->sync_phase() : 0;
    } else if (rate != rate_ || source != source_) {
        // A clock of the card's own starts ticking anew when it changes.
        phase_ = card_->machine().Now();
    }
    rate_ = rate;
    source_ = source;
    if (auto* dma = card_->Find<DmaEngine>(); dma != nullptr) {
        dma->set_sample_clock(rate_, phase_locked() ? std::optional<Nanos>(phase_) : std::nullopt);
    }
    CheckRange();
}

uint32_t ClockUnit::ComputeRate(Source* source) const {
    const uint32_t sync = backplane_ != nullptr ? backplane_->sync_clock() : 0;
    const uint32_t tdm = backplane_ != nullptr ? backplane_->tdm_clock() : 0;
    // A master drives the buses from its own clock; following them would be following itself.
    const bool follows_buses = !sync_master();
    const uint64_t f = clock_input_frequency();
    // The signal at the input multiplied or divided; a signal already too fast for the card is
    // not multiplied (so the product cannot overflow).
    const auto input = [&](Source s, uint64_t multiplier, uint64_t divider) {
        *source = s;
        if (multiplier > 1 && f > kMaxSampleRate) return 0u;
        return Usable(RoundDiv(f * multiplier, divider));
    };

    if ((clock_select_ & kBusClocking) != 0) {
        if ((clock_select_ & kBusClockingSelect) != kBusClockingSelect) {
            *source = Source::None;
            return 0;
        }
        *source = Source::BusClocking;
        return follows_buses ? tdm : 0;
    }
    switch (clock_select_ & kSelectMask) {
        case kSelectInternal:
            *source = Source::Internal;
            return Usable(OscillatorRate(oscillator_word_));
        case kSelectSyncBus:
            *source = Source::SyncBus;
            return follows_buses ? sync : 0;
        case kSelectTdmBus:
            *source = Source::TdmBus;
            return follows_buses ? tdm : 0;
        case kSelectWordClock1:
            return input(Source::WordClock, 1, 1);
        case kSelectWordClock2:
            return input(Source::WordClock, 2, 1);
        case kSelectWordClock4:
            return input(Source::WordClock, 4, 1);
        case kSelectSuperClock256:
            return input(Source::SuperClock, 1, 256);
        case kSelectSuperClock128:
            return input(Source::SuperClock, 1, 128);
        case kSelectSuperClock64:
            return input(Source::SuperClock, 1, 64);
        default:
            *source = Source::None;
            return 0;
    }
}

std::string ClockUnit::Describe() const {
    std::string what;
    switch (source_) {
        case Source::None:
            what = "no source";
            break;
        case Source::Internal:
            what = "internal oscillator";
            break;
        case Source::SyncBus:
            what = "sync bus";
            break;
        case Source::TdmBus:
            what = "TDM bus";
            break;
        case Source::BusClocking:
            what = "TDM bus (bus clocking)";
            break;
        case Source::WordClock: {
            static constexpr const char* kFactor[] = {"x1", "x2", "x4"};
            what = std::string("word clock ") + kFactor[(clock_select_ & kSelectMask) - kSelectWordClock1];
            break;
        }
        case Source::SuperClock: {
            static constexpr const char* kFactor[] = {"256", "128", "64"};
            what = std::string("super clock ") + kFactor[(clock_select_ & kSelectMask) - kSelectSuperClock256];
            break;
        }
    }
    return what + (rate_ != 0 ? ", " + std::to_string(rate_) + " Hz" : ", no clock");
}

void ClockUnit::CheckRange() {
    // Only counted: the range code tunes the card's analog filters, a wrong one does not stop
    // the clock. A card without a clock runs at no rate that could be wrong.
    const bool mismatch = rate_ != 0 && !InBand(speed_mode_, rate_range_, rate_);
    if (mismatch && !range_mismatch_) ++counters_.range_mismatches;
    range_mismatch_ = mismatch;
}

uint32_t ClockUnit::ReadGatedMeter() const {
    // count = f x 256 / 4000 for the frequency f the selected input shows.
    uint64_t count = 0;
    if (gated_select_ == kGatedSyncBus) {
        const uint64_t sync = backplane_ != nullptr ? backplane_->sync_clock() : 0;
        count = RoundDiv(sync * 256, kGatedHzPerCount);
    } else if (gated_select_ == kGatedClockInput) {
        // The input is divided by 256 ahead of the gate: F / 256 x 256 / 4000.
        count = RoundDiv(clock_input_frequency(), kGatedHzPerCount);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(count, kMeterMask));
}

void ClockUnit::WritePeriodSelect(uint32_t value) {
    // A new select starts the measurements over.
    period_select_ = value;
    period_select_time_ = card_->machine().Now();
    period_seen_ = 0;
}

uint32_t ClockUnit::ReadPeriodMeter() {
    uint64_t f = 0;
    if (period_select_ == kPeriodInternal) {
        f = OscillatorRate(oscillator_word_);
    } else if (period_select_ == kPeriodClockInput) {
        f = clock_input_frequency();
    } else if (period_select_ == kPeriodTdmBus) {
        f = backplane_ != nullptr ? backplane_->tdm_clock() : 0;
    }
    // The meter counts reference periods per signal period: p + 1 = 160 MHz / f. A signal too
    // slow for the counter reads as the full count, as does none at all.
    uint32_t p = kMeterMask;
    if (f != 0) {
        const uint64_t periods = RoundDiv(kPeriodReferenceHz, f);
        p = periods == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(periods - 1, kMeterMask));
    }
    // Measurements complete back to back from the select on; the bit tells the reader that one
    // completed since it last looked.
    const Nanos elapsed = card_->machine().Now() - period_select_time_;
    const uint64_t completed = elapsed > 0 ? static_cast<uint64_t>(elapsed / kMeasurementTime) : 0;
    const bool measured = completed > period_seen_;
    period_seen_ = completed;
    return p | (measured ? kPeriodMeasured : 0);
}

void ClockUnit::WriteSerial(uint32_t value) {
    const uint32_t selects = (value & kSerialSelects) >> kSerialSelectShift;
    const bool clock = (value & kSerialClock) != 0;
    if (selects != 0) {
        word_open_ = true;
        word_selects_ |= selects;
        // Bits are taken on the rising clock edge only, so a write repeated as it stands adds
        // nothing.
        if (clock && !serial_clock_) {
            word_ = word_ << 1 | (value & kSerialData);
            if (word_bits_ <= kConverterWordBits) ++word_bits_;
        }
    } else if (word_open_) {
        // Dropping every select ends the word.
        if (word_bits_ == kConverterWordBits) {
            const auto address = static_cast<uint8_t>(word_ >> 8);
            const auto data = static_cast<uint8_t>(word_);
            for (int c = 0; c < kConverters; ++c) {
                if ((word_selects_ >> c & 1) == 0) continue;
                converter_regs_[c][address] = data;
                converter_written_[c][address] = true;
            }
            ++counters_.converter_words;
        } else {
            ++counters_.framing_errors;
        }
        word_open_ = false;
        word_selects_ = 0;
        word_bits_ = 0;
        word_ = 0;
    }
    serial_clock_ = clock;
}

uint8_t ClockUnit::converter_register(int converter, uint8_t address) const {
    if (converter < 0 || converter >= kConverters) return 0;
    return converter_regs_[converter][address];
}

bool ClockUnit::converter_register_written(int converter, uint8_t address) const {
    if (converter < 0 || converter >= kConverters) return false;
    return converter_written_[converter][address];
}

}  // namespace sim
