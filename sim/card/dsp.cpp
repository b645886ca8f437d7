#include "sim/card/dsp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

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

// ---- Arithmetic of the half, in doubles ----
// The card sums products at full precision. Every product here is a 32-bit sample times a
// 16-bit coefficient (below 2^47) and no sum has more than 24 of them, so doubles hold every
// value exactly, whatever the order of the additions, and unlike 64-bit integer products they
// vectorise on the baseline x86-64 target. The rounding steps below are exact as well.
//
// The loops over a half are built for the baseline and for AVX2, and the processor's own
// features pick one when the program loads (NV_HALF_LOOP); both give the same bits.
#define NV_HALF_LOOP [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]

constexpr double kInt32Min = std::numeric_limits<int32_t>::min();
constexpr double kInt32Max = std::numeric_limits<int32_t>::max();
constexpr double kUnityScale = 1.0 / DspUnit::kUnity;  // a power of two: exact

// floor(q) for a q with |q| < 2^51: adding and taking away 1.5 x 2^52 rounds to the nearest
// integer (the compiler may not fold it without fast-math), which is then stepped down when it
// lies above q. No library call, so the loops around it vectorise.
inline double Floor(double q) {
    constexpr double kRound = 6755399441055744.0;  // 1.5 x 2^52
    const double nearest = (q + kRound) - kRound;
    return nearest > q ? nearest - 1 : nearest;
}

// acc (+)= the products of four terms: one pass for four, with the sum in a register.
NV_HALF_LOOP void AddProducts(double* acc, const int32_t* const* source, const double* c, bool add,
                              uint32_t n) {
    const int32_t* s0 = source[0];
    const int32_t* s1 = source[1];
    const int32_t* s2 = source[2];
    const int32_t* s3 = source[3];
    const double c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
    if (add) {
        for (uint32_t i = 0; i < n; ++i) acc[i] += s0[i] * c0 + s1[i] * c1 + s2[i] * c2 + s3[i] * c3;
    } else {
        for (uint32_t i = 0; i < n; ++i) acc[i] = s0[i] * c0 + s1[i] * c1 + s2[i] * c2 + s3[i] * c3;
    }
}

// slot (+)= floor(block / 8192): a block's result as it reaches its sum slot.
NV_HALF_LOOP void SendBlock(double* slot, const double* block, bool first, uint32_t n) {
    if (first) {
        for (uint32_t i = 0; i < n; ++i) slot[i] = Floor(block[i] * kUnityScale);
    } else {
        for (uint32_t i = 0; i < n; ++i) slot[i] += Floor(block[i] * kUnityScale);
    }
}

// out = saturate(floor(acc x scale)), and the extremes of out for the meters. Clamping before
// the floor gives the same result, as the bounds are whole numbers, and keeps the floor within its
// range. The extremes are a second loop over what is still in the cache: taken in the first, they
// keep it from vectorising.
NV_HALF_LOOP SampleRange SaturateScaled(int32_t* out, const double* acc, double scale, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = static_cast<int32_t>(Floor(std::min(std::max(acc[i] * scale, kInt32Min), kInt32Max)));
    }
    int32_t low = out[0];
    int32_t high = out[0];
    for (uint32_t i = 1; i < n; ++i) {
        low = std::min(low, out[i]);
        high = std::max(high, out[i]);
    }
    return {low, high};
}

// out = saturate(in x gain / 128), the quotient truncated toward zero as the converter does:
// the product is below 2^39 and the division by a power of two exact.
NV_HALF_LOOP void ApplyGain(int32_t* out, const int32_t* in, uint8_t gain, uint32_t n) {
    const double g = gain * (1.0 / DspUnit::kUnityGain);
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = static_cast<int32_t>(std::min(std::max(in[i] * g, kInt32Min), kInt32Max));
    }
}

NV_HALF_LOOP SampleRange RangeOf(const int32_t* samples, uint32_t n) {
    int32_t low = samples[0];
    int32_t high = samples[0];
    for (uint32_t i = 1; i < n; ++i) {
        low = std::min(low, samples[i]);
        high = std::max(high, samples[i]);
    }
    return {low, high};
}

int32_t SineSample(const Signal& signal, uint64_t k, uint32_t rate) {
    // The phase in whole cycles is dropped first, so that a long run keeps its precision.
    const double r = rate;
    const double cycles = std::fmod(signal.frequency * static_cast<double>(k), r) / r;
    const double v = signal.amplitude * std::sin(2 * std::numbers::pi * cycles);
    return Saturate(std::llround(v));
}

// The longest period a sine's table may have (4 MiB of samples); a sine of a longer one is
// computed sample by sample.
constexpr uint64_t kMaxSinePeriod = 1u << 20;
// Products of frequency and sample index stay exact below this.
constexpr double kExactProducts = 9007199254740992.0;  // 2^53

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
    program_stale_ = true;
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

const ClockUnit* DspUnit::Clock() const {
    // Found once: behaviours stay with their card.
    if (clock_ == nullptr && card_ != nullptr) clock_ = card_->Find<ClockUnit>();
    return clock_;
}

uint8_t DspUnit::AnalogGain(uint32_t input) const {
    const ClockUnit* clock = Clock();
    if (clock == nullptr) return kUnityGain;
    const int converter = static_cast<int>(input / 2);
    const auto reg = static_cast<uint8_t>(kConverterWrite | (kLeftGainRegister + input % 2));
    // The converters power up at unity; the clock unit shows 0 for a register never written.
    return clock->converter_register_written(converter, reg) ? clock->converter_register(converter, reg) : kUnityGain;
}

const int32_t* DspUnit::Zeros(uint32_t count) {
    if (zeros_.size() < count) zeros_.resize(count, 0);
    return zeros_.data();
}

const int32_t* DspUnit::SineSlice(InputState& in, const Signal& signal, uint64_t first, uint32_t count,
                                  uint32_t rate) {
    const double f = signal.frequency;
    const bool whole = f == std::floor(f) && f < kExactProducts;
    uint64_t period = 0;
    if (whole) period = rate / std::gcd(static_cast<uint64_t>(f), uint64_t{rate});
    // Outside whole hertz, or where f x k would round, the samples do not repeat exactly.
    if (!whole || period > kMaxSinePeriod ||
        f * static_cast<double>(first + count + period) >= kExactProducts) {
        in.holds_constant = false;
        in.buffer.resize(count);
        for (uint32_t i = 0; i < count; ++i) in.buffer[i] = SineSample(signal, first + i, rate);
        return in.buffer.data();
    }
    if (in.table_frequency != f || in.table_amplitude != signal.amplitude || in.table_rate != rate ||
        in.table.size() < period + count) {
        in.table_frequency = f;
        in.table_amplitude = signal.amplitude;
        in.table_rate = rate;
        in.table_period = period;
        in.table.resize(period + count);
        for (uint64_t k = 0; k < in.table.size(); ++k) in.table[k] = SineSample(signal, k, rate);
    }
    return in.table.data() + first % in.table_period;
}

const int32_t* DspUnit::Generate(uint32_t j, uint64_t first, uint32_t count, uint32_t rate) {
    const Signal& signal = signals_[j];
    InputState& in = inputs_[j];
    switch (signal.kind) {
        case Signal::Kind::Silence:
            return Zeros(count);
        case Signal::Kind::Constant:
            return nullptr;  // the caller holds constants after the gain
        case Signal::Kind::Ramp: {
            in.holds_constant = false;
            in.buffer.resize(count);
            // Unsigned, so that a long ramp wraps as the card's adder does.
            const auto step = static_cast<uint32_t>(signal.step);
            const auto start = static_cast<uint32_t>(signal.start) + step * static_cast<uint32_t>(first);
            int32_t* out = in.buffer.data();
            for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<int32_t>(start + step * i);
            return out;
        }
        case Signal::Kind::Sine:
            if (rate == 0 || signal.amplitude == 0) return Zeros(count);
            return SineSlice(in, signal, first, count, rate);
    }
    return Zeros(count);
}

const int32_t* DspUnit::HearInput(uint32_t j, uint64_t first, uint32_t count, uint32_t rate,
                                  SampleRange* heard) {
    const bool analog = j < kInputsPerKind;
    const uint8_t gain = analog ? AnalogGain(j) : kUnityGain;
    const uint32_t position = analog ? j : 16 + (j - kInputsPerKind);
    const Signal& signal = signals_[j];
    InputState& in = inputs_[j];
    const int32_t* samples = nullptr;
    SampleRange range{0, 0};
    if (signal.kind == Signal::Kind::Constant) {
        const int64_t s = int64_t{signal.value} * gain / kUnityGain;
        const int32_t value = Saturate(s);
        range = {value, value};
        if (value == 0) {
            samples = Zeros(count);
        } else {
            if (!in.holds_constant || in.constant != value || in.constant_count != count) {
                in.buffer.assign(count, value);
                in.holds_constant = true;
                in.constant = value;
                in.constant_count = count;
            }
            samples = in.buffer.data();
        }
    } else {
        samples = Generate(j, first, count, rate);
        if (samples != zeros_.data() && gain != kUnityGain) {
            if (gain == 0) {
                samples = Zeros(count);
            } else {
                in.holds_constant = false;
                in.buffer.resize(count);  // a ramp already there is scaled in place
                ApplyGain(in.buffer.data(), samples, gain, count);
                samples = in.buffer.data();
            }
        }
        if (samples != zeros_.data()) range = RangeOf(samples, count);
    }
    // Saturation keeps the order of the samples, so the extremes after it tell the overload.
    if (analog && (range.high >= kFullScale || range.low <= -kFullScale)) analog_peaks_ |= 1u << j;
    NoteExtremes(position, range.low, range.high);
    *heard = range;
    return samples;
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
    program_stale_ = true;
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
    program_stale_ = true;
    coefficient_pending_ = false;
    // Past 255 the address is invalid until the driver sets a new one.
    ++address_;
}

uint32_t DspUnit::level() const {
    const ClockUnit* clock = Clock();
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

void DspUnit::NoteExtremes(uint32_t position, int32_t low, int32_t high) {
    // The peak grows with the sample on the positive side and against it on the negative side,
    // so the extremes of a half decide.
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
    if (count == 0) return;
    Zeros(count);  // grown before any input points at it
    for (uint32_t j = 0; j < kInputs; ++j) {
        SampleRange& range = ranges_[kFirstInputSource + j];
        const int32_t* samples = HearInput(j, first, count, rate, &range);
        heard_[j] = samples;
        sources_[kFirstInputSource + j] = range.silent() ? nullptr : samples;
    }
}

const int32_t* DspUnit::RecordInput(uint32_t record_channel) const {
    if (record_channel >= kInputs || prepared_ == 0) return nullptr;
    return heard_[record_channel];
}

void DspUnit::HalfPlayed(const std::array<const int32_t*, kPlayChannels>& play, uint32_t count) {
    if (count == 0) return;
    if (prepared_ != count) {
        // Not prepared for this half: the inputs are silent rather than stale.
        prepared_ = count;
        const int32_t* silence = Zeros(count);
        heard_.fill(silence);
        std::fill(sources_.begin() + kFirstInputSource, sources_.begin() + kFirstSlotSource, nullptr);
    }
    if (played_.size() < size_t{kPlaySources} * count) played_.resize(size_t{kPlaySources} * count);
    for (uint32_t ch = 0; ch < kPlaySources; ++ch) {
        sources_[ch] = nullptr;
        if (play[ch] == nullptr) continue;
        // The ring's 24 bits to the top of the word; what the ring keeps above them is no audio.
        int32_t* full = played_.data() + size_t{ch} * count;
        const int32_t* ring = play[ch];
        for (uint32_t i = 0; i < count; ++i) full[i] = static_cast<int32_t>(static_cast<uint32_t>(ring[i]) << 8);
        const SampleRange range = RangeOf(full, count);
        ranges_[ch] = range;
        NoteExtremes(ch < 8 ? 8 + ch : 24 + (ch - 8), range.low, range.high);
        if (!range.silent()) sources_[ch] = full;
    }
    RunProgram(count);
    ++counters_.halves;
}

void DspUnit::DecodeProgram(uint32_t level) {
    program_stale_ = false;
    program_level_ = level;
    blocks_.clear();
    block_terms_.clear();
    for (auto& terms : output_terms_) terms.clear();
    const uint32_t mixing = MixingWords(level);
    if (mixing == 0) return;  // no program: the outputs play silence

    auto source = [](uint16_t word) -> uint32_t {
        switch (Bank(word)) {
            case kBankPlay:
                return Channel(word);
            case kBankRecord:
                return kFirstInputSource + Channel(word);
            default:
                return kSources;
        }
    };
    for (uint32_t b = 0; b < mixing / kBlockWords; ++b) {
        const uint32_t last = instructions_[kBlockWords * b + kBlockWords - 1] & 0xFF;
        uint32_t slot = kOutputs;
        if (last % 32 == kSumLeft) slot = last / 32 * 2;
        if (last % 32 == kSumRight) slot = last / 32 * 2 + 1;
        if (slot >= kOutputs) continue;  // a block with nowhere to go changes nothing
        const auto first = static_cast<uint32_t>(block_terms_.size());
        for (uint32_t j = 0; j < kBlockWords; ++j) {
            const uint32_t pos = kBlockWords * b + j;
            const uint32_t s = source(instructions_[pos]);
            if (s >= kSources || coefficients_[pos] == 0) continue;
            block_terms_.push_back({s, static_cast<double>(coefficients_[pos])});
        }
        const auto end = static_cast<uint32_t>(block_terms_.size());
        if (end > first) blocks_.push_back({slot, first, end});
    }
    for (uint32_t k = 0; k < kOutputWords; ++k) {
        const uint32_t pos = mixing + k;
        const uint16_t word = instructions_[pos];
        const uint32_t low = word & 0xFF;
        uint32_t physical = kOutputs;
        if (low % 32 == kOutputLeft) physical = low / 32 * 2;
        if (low % 32 == kOutputRight) physical = low / 32 * 2 + 1;
        if (physical >= kOutputs || coefficients_[pos] == 0) continue;
        const uint32_t s = Bank(word) == kBankSums ? kFirstSlotSource + Channel(word) : source(word);
        if (s < kSources) output_terms_[physical].push_back({s, static_cast<double>(coefficients_[pos])});
    }
}

bool DspUnit::Accumulate(const Term* first, const Term* end, uint32_t count) {
    bool any = false;
    const int32_t* sources[4];
    double coefficients[4];
    uint32_t k = 0;
    auto pass = [&] {
        for (; k < 4; ++k) {
            sources[k] = zeros_.data();  // x 0: adds nothing
            coefficients[k] = 0;
        }
        AddProducts(accumulator_.data(), sources, coefficients, any, count);
        any = true;
        k = 0;
    };
    for (const Term* t = first; t != end; ++t) {
        const int32_t* source = sources_[t->source];
        if (source == nullptr) continue;
        sources[k] = source;
        coefficients[k] = t->coefficient;
        if (++k == 4) pass();
    }
    if (k > 0) pass();
    return any;
}

void DspUnit::RunProgram(uint32_t count) {
    const size_t n = count;
    const uint32_t level = this->level();
    if (program_stale_ || level != program_level_) DecodeProgram(level);
    accumulator_.resize(n);
    sums_.resize(kOutputs * n);
    slots_.resize(kOutputs * n);
    outputs_.resize(kOutputs * n);

    // Sum slots at full precision first, then saturated for the output words to read. Terms
    // whose source is silent in this half add nothing and are skipped; so is a block or slot
    // left with none.
    bool live[kOutputs] = {};
    for (const Block& b : blocks_) {
        if (!Accumulate(block_terms_.data() + b.first, block_terms_.data() + b.end, count)) continue;
        SendBlock(sums_.data() + b.slot * n, accumulator_.data(), !live[b.slot], count);
        live[b.slot] = true;
    }
    for (uint32_t k = 0; k < kOutputs; ++k) {
        const int32_t* slot = nullptr;
        if (live[k]) {
            ranges_[kFirstSlotSource + k] = SaturateScaled(slots_.data() + k * n, sums_.data() + k * n, 1.0, count);
            slot = slots_.data() + k * n;
        }
        sources_[kFirstSlotSource + k] = slot;
    }

    for (uint32_t o = 0; o < kOutputs; ++o) {
        const std::vector<Term>& terms = output_terms_[o];
        const int32_t* samples = nullptr;
        const Term* only = nullptr;
        for (const Term& t : terms) {
            if (sources_[t.source] == nullptr) continue;
            only = only == nullptr ? &t : nullptr;
            if (only == nullptr) break;
        }
        SampleRange computed{};
        const SampleRange* measured = nullptr;  // a play channel or an input has been already
        if (only != nullptr && only->coefficient == kUnity) {
            samples = sources_[only->source];  // x 8192 / 8192: the source as it is
            measured = &ranges_[only->source];
        } else if (Accumulate(terms.data(), terms.data() + terms.size(), count)) {
            samples = outputs_.data() + o * n;
            computed = SaturateScaled(outputs_.data() + o * n, accumulator_.data(), kUnityScale, count);
            measured = &computed;
        }
        if (samples == nullptr) {
            captures_[o].Append(Zeros(count), count);  // silence leaves the meter as it is
            continue;
        }
        captures_[o].Append(samples, count);
        const SampleRange range = measured != nullptr ? *measured : RangeOf(samples, count);
        NoteExtremes(32 + o, range.low, range.high);
    }
}

#undef NV_HALF_LOOP

}  // namespace sim
