// The card's clocks: the internal oscillator, the clock select that picks the sample clock the
// DMA engine runs at, the word/super-clock input, the two frequency meters, the speed mode and
// rate range, the serial port of the converters, the mixer status bit and the card's connector
// to the sync bus and TDM bus.
//
// The sample clock is worked out again whenever something it depends on changes (a register
// write, the signal at the input, another card's clock over the backplane) and handed to the DMA
// engine, with its phase when the card shares it over the sync bus (as its master, or following
// the bus), so that the rings of the cards on one bus run on the same ticks; nothing runs per
// sample or per measurement. The meters compute their reading when
// they are read, from the frequencies the card sees at that moment and from the time since the
// meter's input was selected.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/backplane.h"
#include "sim/card/behaviour.h"
#include "sim/card/card_model.h"
#include "sim/scheduler.h"

namespace sim {

// What is plugged into the card's word/super-clock connector.
enum class ClockInput { None, WordClock, SuperClock };

class ClockUnit : public CardBehaviour, private Backplane::Port {
  public:
    // ---- Clock select register ----
    static constexpr uint32_t kSelectMask = 0x0F;
    static constexpr uint32_t kSelectFromInput = 0x08;  // set: the word/super-clock input
    static constexpr uint32_t kBusClocking = 0x10;
    static constexpr uint32_t kBusClockingSelect = 0x03;  // must be set along with bus clocking
    static constexpr uint32_t kSelectTdmBus = 0;
    static constexpr uint32_t kSelectInternal = 1;
    static constexpr uint32_t kSelectSyncBus = 3;
    static constexpr uint32_t kSelectWordClock1 = 8;    // fs = F
    static constexpr uint32_t kSelectWordClock2 = 9;    // fs = 2F
    static constexpr uint32_t kSelectWordClock4 = 10;   // fs = 4F
    static constexpr uint32_t kSelectSuperClock256 = 12;  // fs = F / 256
    static constexpr uint32_t kSelectSuperClock128 = 13;  // fs = F / 128
    static constexpr uint32_t kSelectSuperClock64 = 14;   // fs = F / 64

    // ---- Sync bus register ----
    static constexpr uint32_t kSyncStartStop = 0x3;
    static constexpr uint32_t kSyncMaster = 0x4;

    // ---- Converter serial port register ----
    static constexpr uint32_t kSerialData = 0x01;
    static constexpr uint32_t kSerialClock = 0x02;
    static constexpr uint32_t kSerialSelects = 0x3C;  // one bit per converter
    static constexpr uint32_t kSerialSelectShift = 2;
    static constexpr int kConverters = 4;
    static constexpr uint32_t kConverterWordBits = 16;

    // ---- Meters ----
    static constexpr uint32_t kGatedSyncBus = 1;
    static constexpr uint32_t kGatedClockInput = 2;  // the input's F / 256
    static constexpr uint32_t kPeriodInternal = 1;
    static constexpr uint32_t kPeriodTdmBus = 3;
    static constexpr uint32_t kPeriodClockInput = 6;
    static constexpr uint64_t kGatedHzPerCount = 4000;   // per 256 counts
    static constexpr uint64_t kPeriodReferenceHz = 160000000;
    static constexpr uint32_t kMeterMask = 0xFFFF;
    static constexpr uint32_t kPeriodMeasured = 1u << 16;
    static constexpr Nanos kMeasurementTime = kMilli;

    // ---- Power-on state and limits ----
    static constexpr uint32_t kPowerOnOscillatorWord = 161061;  // 48000 Hz
    static constexpr uint32_t kPowerOnClockSelect = kSelectInternal;
    // Above this the card's clock circuits do not lock: the card stands still.
    static constexpr uint32_t kMaxSampleRate = 1000000;
    // Highest signal a knob may put on the input.
    static constexpr uint64_t kMaxInputFrequency = 200000000;

    enum class Source { None, Internal, SyncBus, TdmBus, BusClocking, WordClock, SuperClock };

    struct Counters {
        uint64_t converter_words = 0;     // complete 16-bit words taken by the converters
        uint64_t framing_errors = 0;      // words of another length
        uint64_t range_mismatches = 0;    // times the rate left the band of the range code
    };

    ClockUnit() = default;
    ~ClockUnit() override;
    ClockUnit(const ClockUnit&) = delete;
    ClockUnit& operator=(const ClockUnit&) = delete;

    std::string_view name() const override { return "clock"; }
    void Attach(CardModel& card) override;
    // Power-on state; what is plugged into the card (input signal, mixer status) stays.
    void Reset() override;
    std::vector<KnobInfo> KnobInfos() const override;
    bool SetKnob(std::string_view knob, int64_t value) override;

    // ---- Inputs a test or the rig sets ----
    // The signal at the word/super-clock connector; a frequency of 0 is no signal.
    void SetClockInput(ClockInput kind, uint64_t frequency_hz);
    ClockInput clock_input() const { return input_kind_; }
    // F as the card sees it: 0 without a signal.
    uint64_t clock_input_frequency() const { return input_kind_ == ClockInput::None ? 0 : input_hz_; }
    // Bit 0 of the mixer status word: set exactly while the card sees a clock on the TDM bus, the
    // clock its "TDM Bus" meter measures. A test or the rig may force it either way (a card whose
    // bus receiver says otherwise); nullopt lets it follow the bus again.
    void SetMixerStatusBit0(std::optional<bool> forced) { mixer_status0_forced_ = forced; }
    bool mixer_status0() const;
    bool mixer_status0_forced() const { return mixer_status0_forced_.has_value(); }

    // ---- The sample clock ----
    uint32_t rate() const { return rate_; }
    Source source() const { return source_; }
    // An instant of one of the sample clock's ticks: the bus's phase while the card follows a bus,
    // else when the card's clock last changed rate or source.
    Nanos phase() const { return phase_; }
    // Whether the card shares its clock over the sync bus, as master or following the bus.
    bool phase_locked() const;
    // For reports: "word clock x2, 96000 Hz", "sync bus, no clock".
    std::string Describe() const;
    // The oscillator's frequency for a frequency word, to the nearest Hz.
    static uint64_t OscillatorRate(uint32_t word);
    uint32_t oscillator_word() const { return oscillator_word_; }
    uint32_t clock_select() const { return clock_select_; }

    // ---- Registers as recorded ----
    uint32_t speed_mode() const { return speed_mode_; }
    uint32_t rate_range() const { return rate_range_; }
    // Whether the card runs outside the band its range code and speed mode allow.
    bool range_mismatch() const { return range_mismatch_; }
    bool word_clock_termination() const { return termination_; }
    uint32_t gated_meter_select() const { return gated_select_; }
    uint32_t period_meter_select() const { return period_select_; }
    bool sync_master() const override { return (sync_bus_ & kSyncMaster) != 0; }
    uint32_t sync_start_stop() const { return sync_bus_ & kSyncStartStop; }
    uint32_t tdm_drive() const override { return tdm_drive_; }

    // ---- The converters behind the serial port ----
    // 0 for a converter or register never written (or a converter index out of range).
    uint8_t converter_register(int converter, uint8_t address) const;
    bool converter_register_written(int converter, uint8_t address) const;

    const Counters& counters() const { return counters_; }
    // The machine's cables; nullptr once the machine has taken them away.
    Backplane* backplane() const { return backplane_; }

  private:
    // ---- Backplane port ----
    const CardModel& card() const override { return *card_; }
    int number() const override;
    uint32_t drive_rate() const override { return sync_master() ? rate_ : 0; }
    Nanos drive_phase() const override { return phase_; }
    void BusClocksChanged() override { Recompute(); }
    void BackplaneGone() override { backplane_ = nullptr; }

    // Something this card puts on the cables, or its own clock, changed.
    void Update();
    // Works the sample clock out again and hands it to the DMA engine.
    void Recompute();
    static bool FollowsBus(Source source);
    uint32_t ComputeRate(Source* source) const;
    void CheckRange();
    void FindSlot();

    uint32_t ReadGatedMeter() const;
    uint32_t ReadPeriodMeter();
    void WritePeriodSelect(uint32_t value);
    void WriteSerial(uint32_t value);

    CardModel* card_ = nullptr;
    Backplane* backplane_ = nullptr;
    int registration_ = 0;
    int slot_ = -1;  // the card's bus slot, once found

    // Inputs: they outlive a reset.
    ClockInput input_kind_ = ClockInput::None;
    uint64_t input_hz_ = 0;
    std::optional<bool> mixer_status0_forced_;

    uint32_t oscillator_word_ = kPowerOnOscillatorWord;
    uint32_t clock_select_ = kPowerOnClockSelect;
    uint32_t speed_mode_ = 0;
    uint32_t rate_range_ = 0;
    bool termination_ = false;
    uint32_t sync_bus_ = 0;
    uint32_t tdm_drive_ = 0;
    uint32_t gated_select_ = 0;
    uint32_t period_select_ = 0;
    Nanos period_select_time_ = 0;
    uint64_t period_seen_ = 0;  // measurements completed as of the last read

    uint32_t rate_ = 0;
    Source source_ = Source::None;
    Nanos phase_ = 0;
    bool range_mismatch_ = false;

    // The word being shifted in on the serial port.
    bool serial_clock_ = false;
    bool word_open_ = false;
    uint32_t word_selects_ = 0;
    uint32_t word_bits_ = 0;
    uint32_t word_ = 0;
    std::array<std::array<uint8_t, 256>, kConverters> converter_regs_{};
    std::array<std::array<bool, 256>, kConverters> converter_written_{};

    Counters counters_;
};

}  // namespace sim
