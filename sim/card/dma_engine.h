// The card's bus-master DMA engine: one ring per channel in host memory, played and recorded at
// the rate of the card's clock, with an interrupt at the start of DMA and at every completed
// half of the ring.
//
// Layout as the card sees it: the ring is the programmed block count times 16 samples per
// channel (L), 32-bit samples, channel n's ring at n x L x 4 bytes from the base address;
// channels 0..31 play, 32..63 record. One clock event per half ring: at each half the engine
// moves that half's samples of every enabled channel in one go, then reports the half.
//
// Status word: the half bit (0x1000) is set while the card works in the first half of the ring
// (as right after a start) and clear in the second, so the report of a completed first half
// carries it clear. Block (0x800), start (0x4000) and 0x2000 are latched events: each holds the
// interrupt line until a read of the status word that saw it acknowledges it.
//
// The start handshake takes the card time, as it takes real hardware. The ready bit (0x10) says
// the engine is idle and settled: it is clear from a reset and from every enable, and comes a
// ready delay after the reset or after the enable is cleared (the engine drains what it had under
// way). An enable the card receives while the bit is clear is ignored. An enable it accepts
// starts the ring a start delay later, from the start of the ring, with the start report; the
// halves run from then, once the run bit is set too. Both delays are events on the machine's
// clock, nothing polls.
//
// Halves fall on ticks of the card's sample clock. A card whose clock is its own counts its ticks
// from the moment its ring begins. A card whose clock comes over the sync bus (or that drives the
// bus) is phase-locked to it: its ticks are the bus's ticks, counted from the bus clock's phase,
// and a ring begins on the first tick at or after the moment it could, so that cards on one bus
// complete their halves on the same ticks: at the same instant when they began within one sample
// of each other, else a whole number of samples apart, for as long as they run. Half times are
// whole ticks from the phase, rounded to the nanosecond each on its own, so nothing adds up over
// a long run.
//
// The engine carries only the ring side of the audio path. What the card's inputs hear and what
// becomes of the played samples beyond the ring belong to another behaviour of the card, which
// the engine finds as the card's CardAudioPath and consults once per half.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/card/behaviour.h"
#include "sim/card/card_model.h"

namespace sim {

// The newest samples of one channel in a fixed ring, so that a long run costs no allocation per
// half. Capacity 0 keeps nothing.
class SampleCapture {
  public:
    void Reset(size_t capacity);
    void Append(const int32_t* samples, size_t count);
    // Oldest first.
    std::vector<int32_t> Samples() const;

  private:
    std::vector<int32_t> ring_;
    size_t capacity_ = 0;
    size_t next_ = 0;  // where the next sample goes
    size_t size_ = 0;
};

// The part of the card's audio path beyond the DMA rings: the signals at the card's inputs and
// whatever the card makes of the played samples. A behaviour of the card implements it; the
// DMA engine finds it on the card and calls it once per half, in this order: PrepareHalf,
// RecordInput for every record channel it records, HalfPlayed.
class CardAudioPath {
  public:
    static constexpr uint32_t kPlayChannels = 32;
    virtual ~CardAudioPath() = default;
    // The half about to move: `count` samples from sample `first` on (counted from the start of
    // DMA), at `rate` Hz.
    virtual void PrepareHalf(uint64_t first, uint32_t count, uint32_t rate) = 0;
    // The prepared half of record channel `record_channel` (0..31, ring channel 32 + it);
    // nullptr when nothing is connected there.
    virtual const int32_t* RecordInput(uint32_t record_channel) const = 0;
    // What each play channel played in the half, `count` samples; nullptr for a channel that
    // was not enabled or whose ring could not be read (it played silence).
    virtual void HalfPlayed(const std::array<const int32_t*, kPlayChannels>& play, uint32_t count) = 0;
};

class DmaEngine : public CardBehaviour {
  public:
    static constexpr uint32_t kChannels = 64;
    static constexpr uint32_t kPlayChannels = 32;
    static constexpr uint32_t kSamplesPerBlock = 16;
    static constexpr uint32_t kDefaultRate = 48000;
    static constexpr uint32_t kLatchedBits = card::status::kBlock | card::status::kStart | card::status::kEvent;
    // Capturing what the card plays costs a copy of every played sample, so it is off until a
    // test asks for it with set_capture_limit.
    static constexpr size_t kDefaultCaptureLimit = 0;
    // How long the card takes to answer the two phases of the start handshake: well inside
    // what a driver waits (a fifth of a millisecond against hundreds), but never at once.
    static constexpr Nanos kDefaultReadyDelay = 250 * kMicro;
    static constexpr Nanos kDefaultStartDelay = 50 * kMicro;
    // The longest delay a knob may set: far beyond any driver's patience.
    static constexpr Nanos kMaxHandshakeDelay = 10 * kSecond;

    // What a record channel hears when loopback is off: Silence means the card's own input
    // (the audio path's, silence without one); Pattern overrides it with the test pattern.
    enum class Input { Silence, Pattern };

    // Faults a test can provoke; they stay across resets of the card. The two that live in
    // the status word (error bits, no ready bit) have setters, since the word is read as it is.
    struct Knobs {
        bool no_start_interrupt = false;  // enabling starts the ring without the start report
        bool no_block_interrupts = false; // halves complete, none is reported
        uint32_t coalesce = 0;            // this many coming reports fold into the one after
        uint32_t repeat = 0;              // this many coming reports come twice
        uint32_t drop = 0;                // this many coming halves go unreported, nothing carries over
        Nanos report_delay = 0;           // each half's report is raised this long after the half
    };
    // The longest delay of a half's report a knob may set.
    static constexpr Nanos kMaxReportDelay = kSecond;

    struct Counters {
        uint64_t halves = 0;         // halves the ring went through
        uint64_t samples_moved = 0;  // per channel, summed over the channels moved
        uint64_t interrupts = 0;     // events latched that raised the line (start, block, 0x2000)
        uint64_t start_reports = 0;
        uint64_t block_reports = 0;
        // Halves whose report the knobs changed: left out (drop, and no_block_interrupts), folded
        // into the next report (coalesce), raised twice (repeat), raised late (report_delay).
        uint64_t dropped_reports = 0;
        uint64_t coalesced_reports = 0;
        uint64_t repeated_reports = 0;
        uint64_t delayed_reports = 0;
        uint64_t dma_faults = 0;  // accesses the machine refused (outside every buffer)
        uint64_t events = 0;      // clock events the engine ran
    };

    std::string_view name() const override { return "dma"; }
    void Attach(CardModel& card) override;
    void Reset() override;
    void StatusRead(uint32_t value) override;
    std::vector<KnobInfo> KnobInfos() const override;
    bool SetKnob(std::string_view knob, int64_t value) override;

    Knobs knobs;
    // Status bits 0..3, held from every reset on (a card that is not ready).
    void SetErrorBits(uint32_t bits);
    // The ready-for-start bit never comes: enabling then starts nothing.
    void SetNoReady(bool on);
    uint32_t error_bits() const { return error_bits_; }
    bool no_ready() const { return no_ready_; }
    // The handshake's timing, 0 answering at once. A phase under way is timed anew from its own
    // beginning (the reset, the stop, the enable), so a card set up right after power-on, as a
    // plug's knobs are, is slow from power-on.
    void set_ready_delay(Nanos delay);
    void set_start_delay(Nanos delay);
    Nanos ready_delay() const { return ready_delay_; }
    Nanos start_delay() const { return start_delay_; }

    // The card's sample clock; 0 stops the ring as an absent clock does. A change takes effect
    // from the half the card is in, which starts over at the new rate.
    void set_sample_rate(uint32_t hz);
    // The clock and its phase together: `phase` is an instant of one of the clock's ticks for a
    // clock the card shares over the sync bus, nullopt for a clock of the card's own. A change of
    // either takes effect as a change of rate does.
    void set_sample_clock(uint32_t hz, std::optional<Nanos> phase);
    uint32_t sample_rate() const { return rate_; }
    std::optional<Nanos> clock_phase() const { return phase_; }
    // When the scheduled half completes; meaningful only while running.
    Nanos next_half_time() const { return event_time_; }
    // Half reports raised late that are still to come.
    size_t delayed_reports_pending() const { return delayed_.size(); }
    void set_input(uint32_t record_channel, Input input);
    // Latches the 0x2000 event, as the card's other logic does.
    void RaiseEvent2000();

    // ---- What tests look at ----
    const Counters& counters() const { return counters_; }
    // Samples the card played on a play channel, oldest first; the newest capture_limit are kept.
    std::vector<int32_t> output(uint32_t play_channel) const { return outputs_.at(play_channel).Samples(); }
    void ClearOutputs();
    // Drops what was captured so far.
    void set_capture_limit(size_t samples) {
        capture_limit_ = samples;
        ClearOutputs();
    }
    // The value the test pattern gives a record channel's sample number `index` (counted from
    // the start of DMA).
    static int32_t PatternSample(uint32_t channel, uint64_t index);

    bool enabled() const { return (control_ & kEnable) != 0; }
    // Enabled and accepted, the start report still to come.
    bool starting() const { return start_event_ != 0; }
    bool running() const { return event_ != 0; }
    uint32_t ring_length() const { return ring_length_; }
    uint32_t half() const { return half_; }  // 0 or 1: the half the card is in
    // The sample of the ring (0..L-1, every channel alike) the card plays and records at this
    // moment; it stays at the start of its half while the ring stands still. The half's samples
    // move in one go when the half completes.
    uint32_t position() const;
    uint32_t base() const { return base_; }
    uint32_t blocks() const { return blocks_; }

  private:
    static constexpr uint32_t kRun = 0x1;
    static constexpr uint32_t kEnable = 0x2;
    static constexpr uint32_t kLoopback = 0x8;

    void WriteControl(uint32_t value);
    void StartRing();
    // The start delay is over: the ring starts from its beginning.
    void Started();
    void StopRing();
    // The engine becomes idle: the ready bit comes after the ready delay.
    void Settle();
    void ScheduleReady();
    void Ready();
    void ScheduleStarted();
    // Runs `phase` now when `when` has passed, else at `when`, keeping its event in `event` so a
    // knob or a reset can cancel it.
    void AtOrNow(Nanos when, CardModel::EventHandle* event, void (DmaEngine::*phase)());
    // Runs the ring from the start of the half the card is in, from now.
    void Begin();
    void Schedule();
    void Unschedule();
    void HalfDone();
    void MoveHalf(uint32_t half);
    void Report();
    // Latches a half's report; `repeat`: it comes once more after it was acknowledged.
    void RaiseBlock(bool repeat);
    void ScheduleDelayed();
    void DropDelayed();
    // The instant of tick `tick` of the current grid.
    Nanos TickTime(uint64_t tick) const;
    void Latch(uint32_t bits);
    void SetHalfBit();
    void ApplyStatusKnobs();

    CardModel* card_ = nullptr;
    uint32_t base_ = 0;
    uint32_t play_enables_ = 0;
    uint32_t record_enables_ = 0;
    uint32_t blocks_ = 0;
    uint32_t control_ = 0;
    uint32_t card_control_ = 0;
    uint32_t rate_ = kDefaultRate;
    uint32_t error_bits_ = 0;
    bool no_ready_ = false;
    Nanos ready_delay_ = kDefaultReadyDelay;
    Nanos start_delay_ = kDefaultStartDelay;

    bool ready_ = false;  // idle and settled; the status bit also needs !no_ready_
    CardModel::EventHandle ready_event_ = 0;
    CardModel::EventHandle start_event_ = 0;
    Nanos settle_begin_ = 0;  // when the phase under way began
    Nanos start_begin_ = 0;

    bool started_ = false;       // enabled and through the start
    uint32_t ring_length_ = 0;   // L, latched at the start of the ring
    uint32_t half_ = 0;
    uint64_t half_index_ = 0;    // halves since the start, for the record pattern
    // The clock's phase as set (nullopt: the card's own clock), and the grid the ring runs on:
    // tick 0 at grid_epoch_, the ring's current lap beginning at tick run_tick_, run_samples_
    // into it.
    std::optional<Nanos> phase_;
    Nanos grid_epoch_ = 0;
    uint64_t run_tick_ = 0;
    uint64_t run_samples_ = 0;
    Nanos event_time_ = 0;  // when the scheduled half completes
    CardModel::EventHandle event_ = 0;
    uint32_t repeats_due_ = 0;
    // Reports raised late: when each is due and whether it comes twice, oldest first; one clock
    // event for the oldest.
    std::deque<std::pair<Nanos, bool>> delayed_;
    CardModel::EventHandle delayed_event_ = 0;

    std::array<Input, kChannels - kPlayChannels> inputs_{};
    std::array<SampleCapture, kPlayChannels> outputs_{};
    size_t capture_limit_ = kDefaultCaptureLimit;
    // Where the half is copied when the rings are not in one buffer: a record channel's half,
    // and the half of every play channel, channel after channel.
    std::vector<int32_t> scratch_;
    std::vector<int32_t> played_;
    Counters counters_;
};

}  // namespace sim
