// The card's mixing DSP, its analog and TDM inputs, its physical outputs and the peak meters.
//
// DSP memory: 256 instruction words and 256 coefficients (unsigned 16-bit, 8192 = x1.0),
// written through the mixer address (0xB0), coefficient (0xB4) and instruction (0xB8)
// registers. A position is written as address, coefficient, instruction; a bulk load sets the
// address once and then writes coefficient, instruction per position, the card advancing the
// address after every instruction word. A coefficient lands in its image when written, an
// instruction likewise, so the images always show what the card holds. Writes that break the
// order are counted as write order faults and the last one described:
//   - an address above 255 (the address is then invalid until a valid one comes);
//   - a coefficient or instruction word while the address is invalid (out of range, or past
//     255 after the auto-increment): the word is dropped;
//   - a second coefficient before the instruction of its position (the newer one stays);
//   - an instruction without its coefficient (it is still stored);
//   - a new address while a coefficient still waits for its instruction.
//
// The program runs once per half of the DMA ring, over the whole half at once. Its size comes
// from the speed-mode bits 0..1 the clock unit records: level 1, 2, 3 have M = 48, 96, 192
// mixing words; level 0 has no program and the outputs play silence.
//
// Meaning of a word (w = instruction, c = its coefficient):
//   - source: bits 8..11 select a bank, bits 12..15 a channel n of it:
//       bank 4:  play channel n (ring channels 0..15, silence when not enabled);
//       bank 15: record channel n = analog input n (n = 0..7) or TDM input n - 8 (n = 8..15),
//                as the card receives them (after the converter gain);
//       bank 2:  sum result slot n: slot 2d / 2d + 1 = the sum destined to output d,
//                left / right (readable by output words only);
//       any other bank is silence.
//   - mixing words 0..M-1 form blocks of 24 (block b = words 24b..24b+23, accumulator b): each
//     word adds source x c to its block's accumulator. The low byte of a block's last word says
//     where the block's result goes: d*32 + 15 = slot (d, left), d*32 + 31 = slot (d, right),
//     anything else (2 by convention) nowhere. Blocks sent to the same slot add up.
//   - output words M..M+15: the low byte names a physical output, o*32 + 11 = output o left
//     (physical 2o), o*32 + 27 = output o right (physical 2o + 1), anything else nowhere; the
//     word adds source x c to that physical output. Words to the same output add up.
// Products are summed at full precision and divided by 8192 (rounded toward minus infinity)
// when a block or an output is complete; every result is saturated to the 32-bit range.
//
// Inputs: analog inputs 0..7 and TDM inputs 0..7 carry test signals a test or the rig sets;
// they stay across a reset of the card, as what is plugged in does. Analog input i is scaled by
// its converter's gain register (converter i/2, register 4 for the left = even input, 5 for the
// right, sent as 0xA0 | register), gain = register / 128, 0x80 = unity and the value until the
// driver writes one. The
// DMA engine records the inputs into record channels 32..47 (analog 0..7, then TDM 0..7).
//
// The DMA rings hold 24-bit samples right-justified in 32-bit words (bits 24..31 carry no
// audio); the DSP works with full scale at the top of the word. A played ring word w enters the
// DSP as w << 8; an input sample s reaches its record ring as s >> 8 (sign-extended).
//
// Peak meters, computed per half: position p of the peak index register (0xBC) reads at 0x90
// the largest peak since its last read, and the read clears it. A sample's peak is the magnitude
// of its 16 most significant bits taken as a signed word, linear with 32768 = full scale:
// positive full scale reads 32767, negative full scale 32768, silence 0.
//   0..7: analog inputs 0..7; 8..15: play channels 0..7; 16..23: TDM inputs 0..7;
//   24..31: play channels 8..15; 32..47: physical outputs 0..15; 48 and above: 0.
// The analog peak register (0x98) has bit i set when analog input i reached full scale
// (|s| >= 0x7FFF0000 after its gain) since the last read, which clears it.
//
// Nothing runs while the DMA ring stands still: inputs, meters and outputs move with the halves.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/card/behaviour.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"

namespace sim {

class ClockUnit;

enum class InputKind { Analog, Tdm };

// The lowest and the highest of a stretch of samples, what a peak meter needs of it.
struct SampleRange {
    int32_t low = 0;
    int32_t high = 0;
    bool silent() const { return low == 0 && high == 0; }
};

// A test signal at one of the card's inputs. Samples are counted from the start of DMA.
struct Signal {
    enum class Kind { Silence, Constant, Sine, Ramp };
    Kind kind = Kind::Silence;
    int32_t value = 0;       // Constant: every sample
    double frequency = 0;    // Sine: Hz, at the card's sample rate
    int32_t amplitude = 0;   // Sine: peak, round(amplitude x sin(2 pi f k / rate))
    int32_t start = 0;       // Ramp: sample k = start + k x step, modulo 2^32
    int32_t step = 0;

    static Signal Silence() { return {}; }
    static Signal Constant(int32_t value) { return {.kind = Kind::Constant, .value = value}; }
    static Signal Sine(double frequency_hz, int32_t amplitude) {
        return {.kind = Kind::Sine, .frequency = frequency_hz, .amplitude = amplitude};
    }
    static Signal Ramp(int32_t start, int32_t step) { return {.kind = Kind::Ramp, .start = start, .step = step}; }
};

class DspUnit : public CardBehaviour, public CardAudioPath {
  public:
    // Write side of the DSP memory (the peak registers are in card_model.h).
    static constexpr uint32_t kAddressRegister = 0xB0;
    static constexpr uint32_t kCoefficientRegister = 0xB4;
    static constexpr uint32_t kInstructionRegister = 0xB8;

    static constexpr uint32_t kWords = 256;
    static constexpr uint32_t kBlockWords = 24;
    static constexpr uint32_t kOutputWords = 16;
    static constexpr uint32_t kUnity = 8192;
    static constexpr uint32_t kInputsPerKind = 8;
    static constexpr uint32_t kInputs = 2 * kInputsPerKind;  // record channels 32..47
    static constexpr uint32_t kOutputs = 16;                 // physical outputs, 8 stereo
    static constexpr uint32_t kPeakPositions = 64;
    static constexpr uint32_t kBankSums = 2;
    static constexpr uint32_t kBankPlay = 4;
    static constexpr uint32_t kBankRecord = 15;
    static constexpr int64_t kFullScale = 0x7FFF0000;  // an analog input at or above overloads
    static constexpr uint8_t kUnityGain = 0x80;
    static constexpr size_t kDefaultCaptureLimit = 0;

    struct Counters {
        uint64_t address_writes = 0;
        uint64_t coefficient_writes = 0;
        uint64_t instruction_writes = 0;
        uint64_t write_order_faults = 0;
        uint64_t halves = 0;  // halves the program ran over (at any level)
    };

    DspUnit() = default;
    DspUnit(const DspUnit&) = delete;
    DspUnit& operator=(const DspUnit&) = delete;

    std::string_view name() const override { return "dsp"; }
    void Attach(CardModel& card) override;
    // Power-on state: DSP memory zero, address 0, meters and captures clear. The input signals
    // stay.
    void Reset() override;

    // ---- Inputs a test or the rig sets ----
    // False (and nothing changes) for a channel outside 0..7 or a sine whose frequency is
    // negative or not finite.
    bool SetInputSignal(InputKind kind, uint32_t channel, const Signal& signal);
    const Signal& input_signal(InputKind kind, uint32_t channel) const;

    // ---- DSP memory ----
    const std::array<uint16_t, kWords>& instructions() const { return instructions_; }
    const std::array<uint16_t, kWords>& coefficients() const { return coefficients_; }
    // The address the next word goes to; kWords when past the end or after a bad address.
    uint32_t address() const { return address_; }
    const Counters& counters() const { return counters_; }
    const std::string& last_fault() const { return last_fault_; }
    // The program size the card runs at now: 0..3 from the speed mode.
    uint32_t level() const;
    // Mixing words of a level: 0, 48, 96, 192.
    static uint32_t MixingWords(uint32_t level);

    // ---- Physical outputs ----
    // Samples the card produced on physical output `channel` (0..15; output o left = 2o,
    // right = 2o + 1), oldest first; the newest capture_limit are kept. Empty for a bad channel.
    std::vector<int32_t> output(uint32_t channel) const;
    // Drops what was captured so far; 0 switches capturing off.
    void set_capture_limit(size_t samples);
    void ClearOutputs();

    // ---- Meters, as the registers would read them but without clearing ----
    uint32_t peak(uint32_t position) const { return position < kPeakPositions ? peaks_[position] : 0; }
    // What the peak register makes of one sample.
    static uint32_t PeakOf(int32_t sample);
    uint32_t analog_peaks() const { return analog_peaks_; }

    // ---- The audio path beyond the DMA rings ----
    void PrepareHalf(uint64_t first, uint32_t count, uint32_t rate) override;
    const int32_t* RecordInput(uint32_t record_channel) const override;
    void HalfPlayed(const std::array<const int32_t*, kPlayChannels>& play, uint32_t count) override;

  private:
    // Every source a program word can name, in one table per half: play channels 0..15, inputs
    // 0..15 (analog, then TDM), sum slots 0..15.
    static constexpr uint32_t kPlaySources = 16;
    static constexpr uint32_t kFirstInputSource = 16;
    static constexpr uint32_t kFirstSlotSource = kFirstInputSource + kInputs;
    static constexpr uint32_t kSources = kFirstSlotSource + kOutputs;

    // One source x coefficient term of the program.
    struct Term {
        uint32_t source;  // index into sources_
        double coefficient;
    };
    // A mixing block that has a destination and terms: its terms are block_terms_[first, end).
    struct Block {
        uint32_t slot;
        uint32_t first;
        uint32_t end;
    };
    // What one input hears in the half under way. The samples come from the shared silence, a
    // slice of a sine's one-period table or the input's own buffer; a constant stays in the
    // buffer from half to half while it and the length do not change.
    struct InputState {
        std::vector<int32_t> buffer;
        bool holds_constant = false;
        int32_t constant = 0;
        uint32_t constant_count = 0;
        // A sine of whole hertz repeats after rate / gcd(frequency, rate) samples, bit for bit:
        // its samples are computed once per period (and the half's length beyond it, so that
        // every half is one slice).
        std::vector<int32_t> table;
        double table_frequency = -1;
        int32_t table_amplitude = 0;
        uint32_t table_rate = 0;
        uint64_t table_period = 0;
    };

    void WriteAddress(uint32_t value);
    void WriteCoefficient(uint32_t value);
    void WriteInstruction(uint32_t value);
    void Fault(std::string what);
    uint32_t ReadPeak();
    uint32_t ReadAnalogPeaks();

    const ClockUnit* Clock() const;
    uint8_t AnalogGain(uint32_t input) const;
    // The half's samples of input j before its gain; `count` of them.
    const int32_t* Generate(uint32_t j, uint64_t first, uint32_t count, uint32_t rate);
    const int32_t* SineSlice(InputState& in, const Signal& signal, uint64_t first, uint32_t count,
                             uint32_t rate);
    // The half's samples of input j after its gain, with its meter and overload flag noted, and
    // their range.
    const int32_t* HearInput(uint32_t j, uint64_t first, uint32_t count, uint32_t rate, SampleRange* range);
    void NoteExtremes(uint32_t position, int32_t low, int32_t high);
    // Silence of at least `count` samples.
    const int32_t* Zeros(uint32_t count);
    void DecodeProgram(uint32_t level);
    void RunProgram(uint32_t count);
    // One output or block: the sum of its terms over the half into accumulator_, false when
    // every term's source is silent.
    bool Accumulate(const Term* first, const Term* end, uint32_t count);

    CardModel* card_ = nullptr;
    mutable const ClockUnit* clock_ = nullptr;

    std::array<Signal, kInputs> signals_{};  // analog 0..7, then TDM 0..7

    std::array<uint16_t, kWords> instructions_{};
    std::array<uint16_t, kWords> coefficients_{};
    uint32_t address_ = 0;
    bool coefficient_pending_ = false;
    std::string last_fault_;
    Counters counters_;

    uint32_t peak_index_ = 0;
    std::array<uint32_t, kPeakPositions> peaks_{};
    uint32_t analog_peaks_ = 0;

    // The program as it runs, decoded when the memory or the level changed: terms with a zero
    // coefficient or a source that is always silent are left out.
    bool program_stale_ = true;
    uint32_t program_level_ = 0;
    std::vector<Block> blocks_;
    std::vector<Term> block_terms_;
    std::array<std::vector<Term>, kOutputs> output_terms_;

    // The half under way. A source is nullptr in sources_ when every sample of it is zero in
    // this half, so that the program skips it.
    uint32_t prepared_ = 0;
    std::array<InputState, kInputs> inputs_{};
    std::array<const int32_t*, kInputs> heard_{};  // what the record channels get
    std::array<const int32_t*, kSources> sources_{};
    std::array<SampleRange, kSources> ranges_{};  // of every live source of the half
    std::vector<int32_t> zeros_;
    std::vector<int32_t> played_;  // the half's play channels at the DSP's full scale
    std::vector<double> accumulator_;
    std::vector<double> sums_;       // the sum slots before saturation
    std::vector<int32_t> slots_;     // and after
    std::vector<int32_t> outputs_;

    std::array<SampleCapture, kOutputs> captures_{};
    size_t capture_limit_ = kDefaultCaptureLimit;
};

}  // namespace sim
