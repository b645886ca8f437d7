#include "sim/card/dsp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "sim/card/clock_unit.h"

namespace sim {

namespace {

// The converters take words whose high byte is this write command or'ed with the register
// number, and the clock unit records each under that whole byte.
constexpr uint8_t kConverterWrite = 0xA0;
constexpr uint8_t kLeftGainRegister = 4;  // the right gain is the next register

constexpr uint32_t kUnityShift = 13;  // 8192 = 1 << 13
static_assert(DspUnit::kUnity == 1u << kUnityShift);

// Where a low byte sends a result within its group of 32: the left and right codes of the
// blocks' sum destinations and of the output words.
constexpr uint32_t kSumLeft = 15;
constexpr uint32_t kSumRight = 31;
constexpr uint32_t kOutputLeft = 11;
constexpr uint32_t kOutputRight = 27;

int32_t Saturate(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

uint32_t Bank(uint16_t word) {
    return word >> 8 & 0xF;
}

uint32_t Channel(uint16_t word) {
    return word >> 12;
}

}  // namespace

void DspUnit::Attach(CardModel& card) {
    card_ = &card;
    card.ClaimWrite(kAddressRegister, this, [this](uint32_t v) { WriteAddress(v); });
    card.ClaimWrite(kCoefficientRegister, this, [this](uint32_t v) { WriteCoefficient(v); });
    card.ClaimWrite(kInstructionRegister, this, [this](uint32_t v) { WriteInstruction(v); });
    card.ClaimWrite(card::wr::kPeakIndex, this, [this](uint32_t v) { peak_index_ = v; });
    card.ClaimRead(card::rd::kPeakData, this, [this] { return ReadPeak(); });
    card.ClaimRead(card::rd::kAnalogPeaks, this, [this] { return ReadAnalogPeaks(); });
}

void DspUnit::Reset() {
    instructions_.fill(0);
    coefficients_.fill(0);
    address_ = 0;
    coefficient_pending_ = false;
    last_fault_.clear();
    counters_ = Counters{};
    peak_index_ = 0;
    peaks_.fill(0);
    analog_peaks_ = 0;
    prepared_ = 0;
    ClearOutputs();
}

// ---- Inputs ----

bool DspUnit::SetInputSignal(InputKind kind, uint32_t channel, const Signal& signal) {
    if (channel >= kInputsPerKind) return false;
    if (signal.kind == Signal::Kind::Sine && !(std::isfinite(signal.frequency) && signal.frequency >= 0)) return false;
    signals_[(kind == InputKind::Analog ? 0 : kInputsPerKind) + channel] = signal;
    return true;
}

const Signal& DspUnit::input_signal(InputKind kind, uint32_t channel) const {
    static const Signal kNone;
    if (channel >= kInputsPerKind) return kNone;
    return signals_[(kind == InputKind::Analog ? 0 : kInputsPerKind) + channel];
}

uint8_t DspUnit::AnalogGain(uint32_t input) const {
    const auto* clock = card_->Find<ClockUnit>();
    if (clock == nullptr) return kUnityGain;
    const int converter = static_cast<int>(input / 2);
    const auto reg = static_cast<uint8_t>(kConverterWrite | (kLeftGainRegister + input % 2));
    // The converters power up at unity; the clock unit shows 0 for a register never written.
    return clock->converter_register_written(converter, reg) ? clock->converter_register(converter, reg) : kUnityGain;
}

void DspUnit::Generate(const Signal& signal, uint64_t first, uint32_t count, uint32_t rate, int32_t* out) const {
    switch (signal.kind) {
        case Signal::Kind::Silence:
            std::fill(out, out + count, 0);
            return;
        case Signal::Kind::Constant:
            std::fill(out, out + count, signal.value);
            return;
        case Signal::Kind::Ramp: {
            // Unsigned, so that a long ramp wraps as the card's adder does.
            const auto start = static_cast<uint32_t>(signal.start);
            const auto step = static_cast<uint32_t>(signal.step);
            for (uint32_t i = 0; i < count; ++i) {
                out[i] = static_cast<int32_t>(start + step * static_cast<uint32_t>(first + i));
            }
            return;
        }
        case Signal::Kind::Sine: {
            if (rate == 0) {
                std::fill(out, out + count, 0);
                return;
            }
            // The phase in whole cycles is dropped first, so that a long run keeps its precision.
            const double r = rate;
            for (uint32_t i = 0; i < count; ++i) {
                const double cycles = std::fmod(signal.frequency * static_cast<double>(first + i), r) / r;
                const double v = signal.amplitude * std::sin(2 * std::numbers::pi * cycles);
                out[i] = Saturate(std::llround(v));
            }
            return;
        }
    }
}

// ---- DSP memory ----

void DspUnit::Fault(std::string what) {
    ++counters_.write_order_faults;
    last_fault_ = std::move(what);
}

void DspUnit::WriteAddress(uint32_t value) {
    ++counters_.address_writes;
    if (coefficient_pending_) {
        Fault("coefficient at " + std::to_string(address_) + " left without its instruction word");
        coefficient_pending_ = false;
    }
    if (value >= kWords) {
        Fault("address " + std::to_string(value) + " outside 0..255");
        address_ = kWords;
        return;
    }
    address_ = value;
}

void DspUnit::WriteCoefficient(uint32_t value) {
    ++counters_.coefficient_writes;
    if (address_ >= kWords) {
        Fault("coefficient dropped: no valid address (out of range or past 255)");
        return;
    }
    if (coefficient_pending_) {
        Fault("second coefficient at " + std::to_string(address_) + " before its instruction word");
    }
    coefficients_[address_] = static_cast<uint16_t>(value);
    coefficient_pending_ = true;
}

void DspUnit::WriteInstruction(uint32_t value) {
    ++counters_.instruction_writes;
    if (address_ >= kWords) {
        Fault("instruction word dropped: no valid address (out of range or past 255)");
        return;
    }
    if (!coefficient_pending_) {
        Fault("instruction word at " + std::to_string(address_) + " without its coefficient");
    }
    instructions_[address_] = static_cast<uint16_t>(value);
    coefficient_pending_ = false;
    // Past 255 the address is invalid until the driver sets a new one.
    ++address_;
}

uint32_t DspUnit::level() const {
    const auto* clock = card_ != nullptr ? card_->Find<ClockUnit>() : nullptr;
    return clock != nullptr ? clock->speed_mode() & 0x3 : 0;
}

uint32_t DspUnit::MixingWords(uint32_t level) {
    return level == 0 || level > 3 ? 0 : 48u << (level - 1);
}

// ---- Meters ----

uint32_t DspUnit::PeakOf(int32_t sample) {
    // The meter sees only the high word; two's complement gives the negative side one step more.
    const int32_t high = sample >> 16;
    return high < 0 ? static_cast<uint32_t>(-high) : static_cast<uint32_t>(high);
}

void DspUnit::NotePeak(uint32_t position, const int32_t* samples, uint32_t count) {
    if (count == 0) return;
    // The peak grows with the sample on the positive side and against it on the negative side,
    // so the extremes decide; a plain minimum and maximum over the half is the cheapest pass.
    int32_t low = samples[0];
    int32_t high = samples[0];
    for (uint32_t i = 1; i < count; ++i) {
        low = std::min(low, samples[i]);
        high = std::max(high, samples[i]);
    }
    peaks_[position] = std::max({peaks_[position], PeakOf(low), PeakOf(high)});
}

uint32_t DspUnit::ReadPeak() {
    if (peak_index_ >= kPeakPositions) return 0;
    const uint32_t value = peaks_[peak_index_];
    peaks_[peak_index_] = 0;
    return value;
}

uint32_t DspUnit::ReadAnalogPeaks() {
    const uint32_t value = analog_peaks_;
    analog_peaks_ = 0;
    return value;
}

// ---- Outputs ----

std::vector<int32_t> DspUnit::output(uint32_t channel) const {
    if (channel >= kOutputs) return {};
    return captures_[channel].Samples();
}

void DspUnit::set_capture_limit(size_t samples) {
    capture_limit_ = samples;
    ClearOutputs();
}

void DspUnit::ClearOutputs() {
    for (auto& c : captures_) c.Reset(capture_limit_);
}

// ---- The half ----

void DspUnit::PrepareHalf(uint64_t first, uint32_t count, uint32_t rate) {
    prepared_ = count;
    inputs_.resize(size_t{kInputs} * count);
    for (uint32_t j = 0; j < kInputs; ++j) {
        int32_t* samples = inputs_.data() + size_t{j} * count;
        Generate(signals_[j], first, count, rate, samples);
        if (j < kInputsPerKind) {
            const uint8_t gain = AnalogGain(j);
            bool overload = false;
            for (uint32_t i = 0; i < count; ++i) {
                const int64_t s = int64_t{samples[i]} * gain / kUnityGain;
                samples[i] = Saturate(s);
                overload = overload || s >= kFullScale || s <= -kFullScale;
            }
            if (overload) analog_peaks_ |= 1u << j;
            NotePeak(j, samples, count);
        } else {
            NotePeak(16 + (j - kInputsPerKind), samples, count);
        }
    }
}

const int32_t* DspUnit::RecordInput(uint32_t record_channel) const {
    if (record_channel >= kInputs || prepared_ == 0) return nullptr;
    return inputs_.data() + size_t{record_channel} * prepared_;
}

const int32_t* DspUnit::Source(uint16_t word, const std::array<const int32_t*, kPlayChannels>& play) const {
    const uint32_t n = Channel(word);
    switch (Bank(word)) {
        case kBankPlay:
            return play[n];
        case kBankRecord:
            return inputs_.data() + size_t{n} * prepared_;
        default:
            return nullptr;
    }
}

void DspUnit::HalfPlayed(const std::array<const int32_t*, kPlayChannels>& play, uint32_t count) {
    if (count == 0) return;
    if (prepared_ != count) {
        // Not prepared for this half: the inputs are silent rather than stale.
        prepared_ = count;
        inputs_.assign(size_t{kInputs} * count, 0);
    }
    for (uint32_t ch = 0; ch < 16; ++ch) {
        if (play[ch] != nullptr) NotePeak(ch < 8 ? 8 + ch : 24 + (ch - 8), play[ch], count);
    }
    RunProgram(play, count);
    for (uint32_t o = 0; o < kOutputs; ++o) {
        const int32_t* samples = outputs_.data() + size_t{o} * count;
        captures_[o].Append(samples, count);
        NotePeak(32 + o, samples, count);
    }
    ++counters_.halves;
}

void DspUnit::RunProgram(const std::array<const int32_t*, kPlayChannels>& play, uint32_t count) {
    const size_t n = count;
    outputs_.assign(kOutputs * n, 0);
    const uint32_t mixing = MixingWords(level());
    if (mixing == 0) return;  // no program: the outputs play silence

    // Sum slots at full precision first, then saturated for the output words to read.
    accumulator_.assign((kOutputs + 1) * n, 0);
    int64_t* block = accumulator_.data() + kOutputs * n;
    for (uint32_t b = 0; b < mixing / kBlockWords; ++b) {
        const uint32_t last = instructions_[kBlockWords * b + kBlockWords - 1] & 0xFF;
        int64_t* slot = nullptr;
        if (last % 32 == kSumLeft) slot = accumulator_.data() + (last / 32 * 2) * n;
        if (last % 32 == kSumRight) slot = accumulator_.data() + (last / 32 * 2 + 1) * n;
        if (slot == nullptr) continue;  // a block with nowhere to go changes nothing
        terms_.clear();
        for (uint32_t j = 0; j < kBlockWords; ++j) {
            const uint32_t pos = kBlockWords * b + j;
            const int32_t* source = Source(instructions_[pos], play);
            if (source != nullptr && coefficients_[pos] != 0) terms_.push_back({source, coefficients_[pos]});
        }
        std::fill(block, block + n, 0);
        for (const Term& t : terms_) {
            for (size_t i = 0; i < n; ++i) block[i] += t.source[i] * t.coefficient;
        }
        for (size_t i = 0; i < n; ++i) slot[i] += block[i] >> kUnityShift;
    }
    slots_.resize(kOutputs * n);
    for (size_t i = 0; i < kOutputs * n; ++i) slots_[i] = Saturate(accumulator_[i]);

    std::fill(accumulator_.begin(), accumulator_.end(), 0);
    bool used[kOutputs] = {};
    for (uint32_t k = 0; k < kOutputWords; ++k) {
        const uint32_t pos = mixing + k;
        const uint16_t word = instructions_[pos];
        const uint32_t low = word & 0xFF;
        uint32_t physical = kOutputs;
        if (low % 32 == kOutputLeft) physical = low / 32 * 2;
        if (low % 32 == kOutputRight) physical = low / 32 * 2 + 1;
        if (physical >= kOutputs || coefficients_[pos] == 0) continue;
        const int32_t* source =
            Bank(word) == kBankSums ? slots_.data() + size_t{Channel(word)} * n : Source(word, play);
        if (source == nullptr) continue;
        int64_t* out = accumulator_.data() + physical * n;
        const int64_t c = coefficients_[pos];
        for (size_t i = 0; i < n; ++i) out[i] += source[i] * c;
        used[physical] = true;
    }
    for (uint32_t o = 0; o < kOutputs; ++o) {
        if (!used[o]) continue;
        const int64_t* acc = accumulator_.data() + size_t{o} * n;
        int32_t* out = outputs_.data() + size_t{o} * n;
        for (size_t i = 0; i < n; ++i) out[i] = Saturate(acc[i] >> kUnityShift);
    }
}

}  // namespace sim
