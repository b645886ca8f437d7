#include "driver/mixer/mixer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "driver/core/clock.h"
#include "driver/core/register_access.h"
#include "driver/mixer/meters.h"
#include "driver/support/spin_word.h"
#include "driver/core/sync_bus.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

namespace {

// Readings in a row that must agree before the lock follows the bit.
constexpr int32_t kLockReadings = 2;

constexpr uint32_t kConverterSettings1Value = 3;
constexpr uint32_t kConverterSettings2Value = 77;
constexpr uint32_t kAnalogGainLimit = 0xFFFF;
constexpr uint32_t kAnalogUnity = 0x80008000;

// Words of a mixing block: channels 0..7 read the play bank (4), channels 8..23 the record bank
// (15); the last word routes the sum and gets its destination in the low byte.
constexpr uint16_t kBlockLastWord = 0xFF2C;
constexpr uint16_t kNoDestination = 2;
constexpr int32_t kBankPlay = 4;
constexpr int32_t kBankRecord = 15;
constexpr int32_t kBankSum = 2;

struct LevelRow {
    int32_t stereo_sums;
    int32_t aux_buses;
    int32_t mixing_words;
};
constexpr LevelRow kLevels[] = {{0, 0, 0}, {1, 0, 48}, {2, 2, 96}, {4, 6, 192}};
constexpr int32_t kLevelCount = sizeof(kLevels) / sizeof(kLevels[0]);

// Registry names of the kinds. The send level has an empty name: its values are stored under
// names that begin with its sub.
constexpr const char16_t* kKindNames[kMixerTargets][kMixerKinds] = {
    {u"Chn_InpSel", u"Chn_Gain", u"", u"Chn_Bus_Pre", u"Chn_Mute", u"Chn_Solo", u"Chn_Master_Pan",
     u"Chn_Master_Vol", u"Chn_AnaGain"},
    {u"Sum_Vol", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {u"Out_Route", u"Out_Mute", u"Out_Vol_Left", u"Out_Vol_Right", u"Out_TdmOnBus", nullptr, nullptr, nullptr,
     nullptr},
};

constexpr int32_t kIndexCount[kMixerTargets] = {kMixerIndexes, kDspSums, kDspOutputs};
constexpr int32_t kKindCount[kMixerTargets] = {kMixerKinds, 1, 5};

// ---- Coefficients ----

// round-half-up(a x b x c x d / 2^47): four level values (0x8000 = unity) times 8192 = unity.
// Nothing negative reaches the card, and a product past the 16-bit range stays at its ceiling
// instead of wrapping to a quiet or random gain.
uint16_t Coefficient(int64_t a, int64_t b, int64_t c, int64_t d) {
    if (a <= 0 || b <= 0 || c <= 0 || d <= 0) return 0;
    uint64_t p = static_cast<uint64_t>(a);
    for (int64_t f : {b, c, d}) {
        if (__builtin_mul_overflow(p, static_cast<uint64_t>(f), &p)) return 0xFFFF;
    }
    if (__builtin_add_overflow(p, uint64_t{1} << 46, &p)) return 0xFFFF;
    uint64_t q = p >> 47;
    return q > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(q);
}

int32_t Clamp(int32_t v, int32_t low, int32_t high) { return v < low ? low : v > high ? high : v; }

// ---- Writing the image to the card ----

bool WrittenSinceBulk(const DspMixer& d, int32_t k) { return (d.written_since_bulk[k / 32] >> (k % 32) & 1u) != 0; }

void WriteWord(CardCore* core, int32_t k) {
    DspMixer& d = MixerOf(core).dsp;
    if (d.level == 0 || d.rebuilding != 0 || k < 0 || k >= kDspWords) return;
    // The values applied again after a level change mostly give the words the bulk load has
    // just sent; sending those once more would only repeat them.
    if (d.reapplying != 0 && !WrittenSinceBulk(d, k) && d.coefficients[k] == d.bulk_coefficients[k] &&
        d.instructions[k] == d.bulk_instructions[k]) {
        return;
    }
    d.written_since_bulk[k / 32] |= 1u << (k % 32);
    WriteRegister(core, kRegMixerAddress, static_cast<uint32_t>(k));
    WriteRegister(core, kRegMixerCoefficient, d.coefficients[k]);
    WriteRegister(core, kRegMixerInstruction, d.instructions[k]);
}

void BulkLoad(CardCore* core) {
    DspMixer& d = MixerOf(core).dsp;
    WriteRegister(core, kRegMixerAddress, 0);
    for (int32_t k = 0; k < kDspWords; ++k) {
        WriteRegister(core, kRegMixerCoefficient, d.coefficients[k]);
        WriteRegister(core, kRegMixerInstruction, d.instructions[k]);
        d.bulk_coefficients[k] = d.coefficients[k];
        d.bulk_instructions[k] = d.instructions[k];
    }
    std::memset(d.written_since_bulk, 0, sizeof d.written_since_bulk);
}

// ---- Channels ----

void ComputeSend(CardCore* core, int32_t c, int32_t bus) {
    DspMixer& d = MixerOf(core).dsp;
    if (bus < 0 || bus > d.last_aux_bus) return;
    const int32_t* r = d.channels[c];
    const bool pre = r[kRecSendPre + 2 * bus] != 0;
    const int64_t after = pre ? kLevelUnity : r[kRecMute] != 0 ? 0 : r[kRecFader];
    const int32_t k = kDspBlockWords * (bus + 2) + c;
    d.coefficients[k] = Coefficient(r[kRecSendLevel + 2 * bus], r[kRecGain], d.sum_volume[bus + 2], after);
    WriteWord(core, k);
}

void ComputeMaster(CardCore* core, int32_t c) {
    DspMixer& d = MixerOf(core).dsp;
    if (d.last_stereo_sum < 0) return;
    const int32_t* r = d.channels[c];
    // Solo silences the master only; the sends stay.
    const bool silent = r[kRecMute] != 0 || (d.any_solo != 0 && r[kRecSolo] == 0);
    const int32_t pan = r[kRecPan];
    // The pan is stored as it came: 0xFFFF - pan in 32 bits would overflow for the lowest values.
    const int64_t left_pan = std::clamp<int64_t>(int64_t{0xFFFF} - pan, 0, kLevelUnity);
    const int64_t right_pan = Clamp(pan, 0, kLevelUnity);
    d.coefficients[c] = silent ? 0 : Coefficient(d.sum_volume[0], r[kRecFader], r[kRecGain], left_pan);
    d.coefficients[c + kDspBlockWords] =
        silent ? 0 : Coefficient(d.sum_volume[1], r[kRecFader], r[kRecGain], right_pan);
    WriteWord(core, c);
    WriteWord(core, c + kDspBlockWords);
}

void ComputeChannel(CardCore* core, int32_t c) {
    for (int32_t bus = 0; bus <= MixerOf(core).dsp.last_aux_bus; ++bus) ComputeSend(core, c, bus);
    ComputeMaster(core, c);
}

void UpdateAnySolo(DspMixer& d) {
    d.any_solo = 0;
    for (int32_t c = 0; c <= d.last_channel; ++c) {
        if (d.channels[c][kRecSolo] != 0) d.any_solo = 1;
    }
}

// ---- Outputs ----

int32_t OutputWord(const DspMixer& d, int32_t o, int32_t side) { return d.mixing_words + 15 - 2 * o - side; }

void ComputeOutputVolume(CardCore* core, int32_t o, int32_t side) {
    DspMixer& d = MixerOf(core).dsp;
    if (d.level == 0 || o < 0 || o > d.last_output) return;
    const int32_t* r = d.outputs[o];
    const int32_t volume = r[kOutRecMute] != 0 ? 0 : r[side == 0 ? kOutRecLeft : kOutRecRight];
    const int32_t k = OutputWord(d, o, side);
    d.coefficients[k] = static_cast<uint16_t>(Clamp(volume / 4, 0, 0xFFFF));
    WriteWord(core, k);
}

void WriteOutputWords(CardCore* core, int32_t o, int32_t source, int32_t bank) {
    DspMixer& d = MixerOf(core).dsp;
    const int64_t e = int64_t{o} * 32 + int64_t{source} * 8192 + int64_t{bank} * 256;
    const int32_t left = OutputWord(d, o, 0);
    const int32_t right = OutputWord(d, o, 1);
    d.instructions[left] = static_cast<uint16_t>((e + 11) & 0xFFFF);
    d.instructions[right] = static_cast<uint16_t>((e + 4123) & 0xFFFF);
    WriteWord(core, left);
    WriteWord(core, right);
}

void SetSumDestination(CardCore* core, int32_t s, int32_t output) {
    DspMixer& d = MixerOf(core).dsp;
    const int32_t first = kDspBlockWords * (2 * s + 1) - 1;
    const int32_t second = kDspBlockWords * (2 * s + 2) - 1;
    const auto low_first = static_cast<uint16_t>(output < 0 ? kNoDestination : output * 32 + 15);
    const auto low_second = static_cast<uint16_t>(output < 0 ? kNoDestination : output * 32 + 31);
    d.instructions[first] = static_cast<uint16_t>((d.instructions[first] & 0xFF00) | low_first);
    d.instructions[second] = static_cast<uint16_t>((d.instructions[second] & 0xFF00) | low_second);
    WriteWord(core, first);
    WriteWord(core, second);
}

// After a route change of output `changed` (every output for -1): the first output that selects
// a stereo sum owns it and receives it; later ones are pointed at the owner.
void Reroute(CardCore* core, int32_t changed) {
    DspMixer& d = MixerOf(core).dsp;
    if (d.level == 0) return;
    for (int32_t& owner : d.sum_owner) owner = -1;
    for (int32_t o = 0; o <= d.last_output; ++o) {
        const int32_t r = d.outputs[o][kOutRecRoute];
        if (r >= kSourceFirstSum) {
            const int32_t s = r - kSourceFirstSum;
            if (s > d.last_stereo_sum) continue;  // a sum the level lacks: the output stays silent
            if (d.sum_owner[s] < 0) {
                d.sum_owner[s] = o;
                SetSumDestination(core, s, o);
            }
            WriteOutputWords(core, o, d.sum_owner[s], kBankSum);
        } else if (changed < 0 || o == changed) {
            WriteOutputWords(core, o, r, r < 8 ? kBankPlay : kBankRecord);
        }
    }
    for (int32_t s = 0; s <= d.last_stereo_sum; ++s) {
        if (d.sum_owner[s] < 0) SetSumDestination(core, s, -1);
    }
}

// Routes codes -1 (none) .. 15 (a pair) and the stereo sums the level has.
bool RouteAccepted(const DspMixer& d, int32_t code) {
    return code >= kRouteNone && code <= kSourceFirstSum + d.last_stereo_sum;
}

// ---- One value into the DSP records and image ----

void ApplyToDsp(CardCore* core, int32_t target, int32_t i, int32_t kind, int32_t sub, int32_t value) {
    DspMixer& d = MixerOf(core).dsp;
    if (target == kTargetChannel) {
        if (i < 0 || i >= kDspChannels) return;
        int32_t* r = d.channels[i];
        switch (kind) {
            case kChnInpSel:
                r[kRecInputSelect] = value;
                break;
            case kChnGain:
                r[kRecGain] = value;
                ComputeChannel(core, i);
                break;
            case kChnSend:
                r[kRecSendLevel + 2 * sub] = value;
                ComputeSend(core, i, sub);
                break;
            case kChnBusPre:
                r[kRecSendPre + 2 * sub] = value;
                ComputeSend(core, i, sub);
                break;
            case kChnMute:
                r[kRecMute] = value;
                ComputeChannel(core, i);
                break;
            case kChnPan:
                // The pan weighs the master words only.
                r[kRecPan] = value;
                ComputeMaster(core, i);
                break;
            case kChnFader:
                r[kRecFader] = value;
                ComputeChannel(core, i);
                break;
            case kChnSolo: {
                r[kRecSolo] = value;
                const int32_t before = d.any_solo;
                UpdateAnySolo(d);
                // The other channels' master words change only when solo as a whole comes or goes.
                if (d.any_solo != before) {
                    for (int32_t c = 0; c <= d.last_channel; ++c) ComputeMaster(core, c);
                } else {
                    ComputeMaster(core, i);
                }
                break;
            }
            default:
                break;
        }
    } else if (target == kTargetSum) {
        if (kind != kSumVol || i < 0 || i >= kDspSums) return;
        d.sum_volume[i] = value;
        // Only the words the sum weighs change: the master words for the master's two sides,
        // the sends to the bus for an aux bus.
        for (int32_t c = 0; c <= d.last_channel; ++c) {
            if (i < 2) {
                ComputeMaster(core, c);
            } else {
                ComputeSend(core, c, i - 2);
            }
        }
    } else if (target == kTargetOutput) {
        if (i < 0 || i >= kDspOutputs) return;
        int32_t* r = d.outputs[i];
        switch (kind) {
            case kOutRoute:
                if (!RouteAccepted(d, value)) return;
                r[kOutRecRoute] = value;
                Reroute(core, i);
                break;
            case kOutMute:
                r[kOutRecMute] = value;
                ComputeOutputVolume(core, i, 0);
                ComputeOutputVolume(core, i, 1);
                break;
            case kOutVolLeft:
                r[kOutRecLeft] = value;
                ComputeOutputVolume(core, i, 0);
                break;
            case kOutVolRight:
                r[kOutRecRight] = value;
                ComputeOutputVolume(core, i, 1);
                break;
            default:
                break;
        }
    }
}

// ---- Pairs and outputs ----

int32_t TableValue(const CardCore* core, int32_t target, int32_t index, int32_t kind, int32_t sub = 0) {
    return MixerOf(core).table[target][index][kind][sub];
}

// Every change of the table goes through here: a save that finds the count where the last
// complete one left it has nothing to compare.
void StoreTableValue(CardCore* core, int32_t target, int32_t index, int32_t kind, int32_t sub, int32_t value) {
    MixerState& m = MixerOf(core);
    m.table[target][index][kind][sub] = value;
    ++m.table_writes;
}

int32_t OutputOfPair(const StreamPair* pair) {
    return static_cast<int32_t>(pair->group * kPairsPerDirection + pair->index);
}

StreamPair* PlayPairOfOutput(CardCore* core, int32_t output) {
    if (output < 0 || output >= kDspOutputs) return nullptr;
    auto o = static_cast<uint32_t>(output);
    return &core->groups[o / kPairsPerDirection].play[o % kPairsPerDirection];
}

StreamPair* PairByNumber(CardCore* core, int32_t number) {
    if (number < 0 || number >= 16) return nullptr;
    auto n = static_cast<uint32_t>(number);
    WaveGroup& g = core->groups[(n / kPairsPerDirection) % kWaveGroups];
    return n < 8 ? &g.play[n % kPairsPerDirection] : &g.record[n % kPairsPerDirection];
}

void SetOutputLocked(CardCore* core, int32_t o, bool locked) {
    MixerState& m = MixerOf(core);
    m.output_locked[o] = locked ? 1 : 0;
    const int32_t mute = locked ? 1 : TableValue(core, kTargetOutput, o, kOutMute);
    ApplyToDsp(core, kTargetOutput, m.output_map[o], kOutMute, 0, mute);
}

// An output routed to a TDM input follows the mute lock; one routed elsewhere is let go.
void SetTdmLock(CardCore* core, int32_t o, bool active) {
    MixerState& m = MixerOf(core);
    m.output_tdm_lock[o] = active ? 1 : 0;
    const bool hold = active && m.lock_applied != 0;
    if (hold != (m.output_locked[o] != 0)) SetOutputLocked(core, o, hold);
}

void ReleaseRouteClaim(CardCore* core, int32_t output) {
    ClockClient& claim = MixerOf(core).route_claim[output];
    if (claim.bound != 0) ReleaseClient(core, &claim);
}

// ---- Handlers ----

double Factor(int32_t value) { return value <= 0 ? 0.0 : static_cast<double>(value) / kLevelUnity; }

void Recompute(CardCore* core, int32_t channel) { RecomputeMeterFactors(core, static_cast<uint32_t>(channel)); }

int32_t ChannelHandler(CardCore* core, int32_t index, int32_t kind, int32_t sub, int32_t mode, int32_t* value,
                       bool* claimed) {
    ChannelMeterModel& meter = MetersOf(core).channels[index];
    switch (kind) {
        case kChnInpSel:
            // The card has no input select: every mode is answered and nothing changes.
            *claimed = true;
            return 1;
        case kChnGain:
        case kChnFader:
            if (mode == kHandlerDefault) *value = kLevelUnity;
            if (mode == kHandlerSet) {
                (kind == kChnGain ? meter.gain : meter.fader) = Factor(*value);
                Recompute(core, index);
            }
            return 1;
        case kChnBusPre:
            if (mode == kHandlerDefault) *value = 0;
            if (mode == kHandlerSet) {
                meter.pre[sub] = *value != 0 ? 1 : 0;
                Recompute(core, index);
            }
            return 1;
        case kChnMute:
            if (mode == kHandlerDefault) *value = 0;
            if (mode == kHandlerSet) {
                if (meter.meter_lock != 0) {
                    // Held by the mute lock: the wish is kept for its release.
                    StoreTableValue(core, kTargetChannel, index, kind, 0, *value);
                    *claimed = true;
                    return 1;
                }
                meter.mute = *value != 0 ? 1 : 0;
                Recompute(core, index);
            }
            return 1;
        case kChnSolo:
            if (mode == kHandlerDefault) *value = 0;
            if (mode == kHandlerSet) {
                const bool was = TableValue(core, kTargetChannel, index, kind) != 0;
                const bool now = *value != 0;
                if (!was && now) ++MixerOf(core).solo_count;
                if (was && !now && MixerOf(core).solo_count > 0) --MixerOf(core).solo_count;
                meter.solo = now ? 1 : 0;
            }
            return 1;
        case kChnPan:
            if (mode == kHandlerDefault) *value = (index % 2 == 0) ? 0 : 0xFFFF;
            if (mode == kHandlerSet) {
                const int32_t pan = *value;
                if (pan >= kLevelUnity) {
                    meter.pan[0] = pan == kLevelUnity ? 1.0 : Factor(0x10000 - pan);
                    meter.pan[1] = 1.0;
                } else {
                    meter.pan[0] = 1.0;
                    meter.pan[1] = Factor(pan);
                }
                Recompute(core, index);
            }
            return 1;
        case kChnAnaGain: {
            *claimed = true;
            if (index >= static_cast<int32_t>(2 * kPairsPerDirection)) return kMixerInvalid;
            StreamPair* pair = &core->groups[0].record[index / 2];
            const uint32_t shift = (index % 2) * 16;
            if (mode == kHandlerDefault) *value = kLevelUnity;
            if (mode == kHandlerGet) *value = static_cast<int32_t>((pair->analog_gain >> shift) & 0xFFFF);
            if (mode == kHandlerSet) {
                SetAnalogGain(pair, static_cast<uint32_t>(index % 2), static_cast<uint32_t>(*value < 0 ? 0 : *value));
            }
            return 1;
        }
        default:
            return 1;
    }
}

int32_t SumHandler(CardCore* core, int32_t index, int32_t mode, int32_t* value) {
    if (mode == kHandlerDefault) *value = kLevelUnity;
    if (mode == kHandlerSet) {
        const int64_t v = *value < 0 ? 0 : *value;
        MetersOf(core).sum_volume[index] = static_cast<int32_t>((v * 1000 + kLevelUnity / 2) / kLevelUnity);
    }
    return 1;
}

int32_t SetTdmOnBus(CardCore* core, int32_t output, int32_t value) {
    const int32_t stored = TableValue(core, kTargetOutput, output, kOutTdmOnBus);
    const bool on = value != 0;
    const auto first = static_cast<uint32_t>(2 * (output % static_cast<int32_t>(kPairsPerDirection)));
    const uint32_t bits = 3u << first;
    const bool held = (core->sync_bus.tdm_mask & bits) == bits;
    // The same value again (a level change re-applies every value) leaves the claims alone:
    // giving them up even for a moment would let another card take them. Outputs 0..3 and 4..7
    // share the channels, so an output that stays off must not free its partner's claim.
    if (on == (stored != 0) && (!on || held)) {
        StoreTableValue(core, kTargetOutput, output, kOutTdmOnBus, 0, value);
        return 1;
    }
    const bool first_was = TestTdmChannel(core, first) != 0;
    int32_t result = SetTdmChannel(core, first, on);
    if (result == 1) {
        result = SetTdmChannel(core, first + 1, on);
        // Half a stereo output on the bus is no use to anyone: the first channel goes back.
        if (result != 1 && first_was != on) SetTdmChannel(core, first, first_was);
    }
    if (result == 1) StoreTableValue(core, kTargetOutput, output, kOutTdmOnBus, 0, value);
    return result;
}

int32_t OutputHandler(CardCore* core, int32_t index, int32_t kind, int32_t mode, int32_t* value, bool* claimed) {
    MixerState& m = MixerOf(core);
    switch (kind) {
        case kOutRoute: {
            *claimed = true;
            StreamPair* pair = PlayPairOfOutput(core, index);
            if (mode == kHandlerDefault) *value = kSourceSelf;
            if (mode == kHandlerGet) *value = pair->selected_source;
            if (mode == kHandlerSet) return SetPairSource(pair, *value);
            return 1;
        }
        case kOutMute:
            if (mode == kHandlerDefault) *value = 0;
            if (mode == kHandlerSet) {
                RunMixerHooks(core, kMixerHookControlChange, kControlOutputMute, static_cast<uint32_t>(index));
                if (m.output_locked[index] != 0) {
                    StoreTableValue(core, kTargetOutput, index, kind, 0, *value);
                    *claimed = true;
                }
            }
            return 1;
        case kOutVolLeft:
        case kOutVolRight:
            if (mode == kHandlerDefault) *value = kLevelUnity;
            if (mode == kHandlerSet) {
                RunMixerHooks(core, kMixerHookControlChange, kControlOutputVolume, static_cast<uint32_t>(index));
            }
            return 1;
        case kOutTdmOnBus:
            if (mode == kHandlerDefault) *value = 0;
            if (mode == kHandlerSet) {
                *claimed = true;
                return SetTdmOnBus(core, index, *value);
            }
            return 1;
        default:
            return 1;
    }
}

// ---- Group start hooks ----

void StartFirstGroup(CardCore* core, WaveGroup* group) {
    WriteConverterRegister(core, kConverterSelects, kConverterSettings1, kConverterSettings1Value);
    WriteConverterRegister(core, kConverterSelects, kConverterSettings2, kConverterSettings2Value);
    LoadWaveGroupSettings(core, group);
}

void StartSecondGroup(CardCore* core, WaveGroup* group) { LoadWaveGroupSettings(core, group); }

}  // namespace

// ---- Lock ----

// ---- Creation ----

namespace {

// The program's size follows the speed bits. A reload rebuilds the whole program and applies
// every value again, so it happens only when the level the program needs differs from the one
// the DSP runs.
void SpeedModeChanged(CardCore* core, uint32_t bits, uint32_t /*old_bits*/) {
    const auto level = static_cast<int32_t>(bits & kSpeedBits);
    if (MixerBuilt(core) && MixerOf(core).dsp.level == level) return;
    ApplyMixerLevel(core, level);
}

void SourceSwitched(CardCore* core, uint32_t /*source*/, uint32_t /*unused*/) {
    ReapplyStreamRouting(core);
}

void Housekeeping(CardCore* core, uint32_t run, uint32_t /*unused*/) {
    if (run % 2 == 0) MuteLockScan(core);
    if (run % 4 == 0) MeterScan(core);
}

void SaveGroups(CardCore* core, uint32_t /*unused*/, uint32_t /*unused*/) {
    for (WaveGroup& group : core->groups) SaveWaveGroupSettings(core, &group);
}

void ReleaseMixerCard(CardCore* /*core*/, void* state) {
    kern::FreePool(state, kTagMixer);
}

}  // namespace

void InitMixer(CardCore* core) {
    if (MixerCardOf(core) == nullptr) return;
    MixerState& m = MixerOf(core);
    std::memset(&m, 0, sizeof m);
    for (int32_t t = 0; t < kMixerTargets; ++t) {
        for (int32_t k = 0; k < kMixerKinds; ++k) m.names[t][k] = kKindNames[t][k];
    }
    for (int32_t c = 0; c < kMixerIndexes; ++c) m.channel_map[c] = c < 8 ? c + 8 : c < 16 ? c - 8 : c;
    for (int32_t o = 0; o < kDspOutputs; ++o) m.output_map[o] = o;
    for (int32_t s = 0; s < kRouteCodes; ++s) m.route_codes[s] = s < kSourceSelf ? s : kRouteNone;
    for (ClockClient& claim : m.route_claim) {
        claim.requested = kNoSource;
        claim.source = kNoSource;
    }

    DspMixer& d = m.dsp;
    d.core = core;
    d.level = 0;
    d.last_channel = kDspChannels - 1;
    d.last_output = kDspOutputs - 1;
    d.last_stereo_sum = -1;
    d.last_aux_bus = -1;
    d.mixing_words = 0;
    for (int32_t& owner : d.sum_owner) owner = -1;

    for (uint32_t g = 0; g < kWaveGroups; ++g) {
        WaveGroup& group = core->groups[g];
        group.loaded = 0;
        for (uint32_t i = 0; i < kPairsPerDirection; ++i) {
            for (StreamPair* pair : {&group.play[i], &group.record[i]}) {
                const bool play = pair == &group.play[i];
                pair->pair_number = (play ? 0 : 8) + g * kPairsPerDirection + i;
                pair->selected_source = kSourceSelf;
                pair->connected_source = kSourceNone;
                pair->analog_gain = kAnalogUnity;
                pair->analog_mute = 0;
                pair->converter_select = !play && g == 0 ? 1u << (2 + i) : 0;
            }
        }
    }
    core->groups[0].start_hook = StartFirstGroup;
    core->groups[1].start_hook = StartSecondGroup;
    // What the core tells the mixer: the DSP program follows the speed mode, the outputs follow
    // the clock's source, the mute lock and the meters take turns in housekeeping, and the wave
    // groups' settings go with the card's.
    AddCardHook(core, kHookSpeedMode, SpeedModeChanged);
    AddCardHook(core, kHookSourceSwitched, SourceSwitched);
    AddCardHook(core, kHookHousekeeping, Housekeeping);
    AddCardHook(core, kHookSave, SaveGroups);
    m.built = 1;
}

kern::NtStatus CreateMixerCard(CardCore* core) {
    if (core == nullptr) return kern::STATUS_INVALID_PARAMETER;
    if (MixerCardOf(core) != nullptr) return kern::STATUS_SUCCESS;
    auto* card = static_cast<MixerCard*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, sizeof(MixerCard), kTagMixer));
    if (card == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
    SetCardPart(core, kPartMixer, card, ReleaseMixerCard);
    return kern::STATUS_SUCCESS;
}

// ---- Values ----

bool CheckMixerAddress(int32_t target, int32_t index, int32_t kind, int32_t sub) {
    if (target < 0 || target >= kMixerTargets) return false;
    if (index < 0 || index >= kIndexCount[target]) return false;
    if (kind < 0 || kind >= kKindCount[target]) return false;
    return sub >= 0 && sub < MixerSubs(target, kind);
}

int32_t MixerSubs(int32_t target, int32_t kind) {
    return target == kTargetChannel && (kind == kChnSend || kind == kChnBusPre) ? kMixerSubs : 1;
}

bool CallMixerHandler(CardCore* core, const MixerAddress& a, int32_t mode, int32_t* value, bool* claimed,
                      int32_t* result) {
    *claimed = false;
    *result = 1;
    if (a.target == kTargetChannel) {
        if (a.kind == kChnSend) return false;
        *result = ChannelHandler(core, a.index, a.kind, a.sub, mode, value, claimed);
    } else if (a.target == kTargetSum) {
        *result = SumHandler(core, a.index, mode, value);
    } else {
        *result = OutputHandler(core, a.index, a.kind, mode, value, claimed);
    }
    return true;
}

int32_t GetMixerValue(CardCore* core, const MixerAddress& a, int32_t* value) {
    if (value == nullptr || !MixerBuilt(core)) return kMixerInvalid;
    if (!CheckMixerAddress(a.target, a.index, a.kind, a.sub)) return kMixerInvalid;
    CoreLock lock(core);
    bool claimed = false;
    int32_t result = 1;
    if (CallMixerHandler(core, a, kHandlerGet, value, &claimed, &result) && claimed) return result;
    *value = TableValue(core, a.target, a.index, a.kind, a.sub);
    return 1;
}

int32_t SetMixerValue(CardCore* core, const MixerAddress& a, int32_t value) {
    if (!MixerBuilt(core)) return kMixerInvalid;
    if (!CheckMixerAddress(a.target, a.index, a.kind, a.sub)) return kMixerInvalid;
    CoreLock lock(core);
    bool claimed = false;
    int32_t result = 1;
    if (CallMixerHandler(core, a, kHandlerSet, &value, &claimed, &result) && claimed) return result;
    StoreTableValue(core, a.target, a.index, a.kind, a.sub, value);
    int32_t i = a.index;
    if (a.target == kTargetChannel) i = MixerOf(core).channel_map[i];
    if (a.target == kTargetOutput) i = MixerOf(core).output_map[i];
    ApplyToDsp(core, a.target, i, a.kind, a.sub, value);
    return 1;
}

int32_t SetOutputValueDirect(CardCore* core, int32_t output, int32_t kind, int32_t value) {
    if (!MixerBuilt(core)) return kMixerInvalid;
    if (!CheckMixerAddress(kTargetOutput, output, kind, 0)) return kMixerInvalid;
    CoreLock lock(core);
    StoreTableValue(core, kTargetOutput, output, kind, 0, value);
    ApplyToDsp(core, kTargetOutput, MixerOf(core).output_map[output], kind, 0, value);
    return 1;
}

// ---- Level ----

void ApplyMixerLevel(CardCore* core, int32_t level) {
    if (!MixerBuilt(core)) return;
    CoreLock lock(core);
    MixerState& m = MixerOf(core);
    DspMixer& d = m.dsp;
    if (level < 0 || level >= kLevelCount) level = 0;
    const LevelRow& row = kLevels[level];
    d.level = level;
    d.last_channel = kDspChannels - 1;
    d.last_output = kDspOutputs - 1;
    d.last_stereo_sum = row.stereo_sums - 1;
    d.last_aux_bus = row.aux_buses - 1;
    d.mixing_words = row.mixing_words;

    // The image is rebuilt from the records and reaches the card in one bulk load.
    d.rebuilding = 1;
    std::memset(d.instructions, 0, sizeof d.instructions);
    std::memset(d.coefficients, 0, sizeof d.coefficients);
    for (int32_t block = 0; block < 2 * row.stereo_sums; ++block) {
        uint16_t* w = &d.instructions[block * kDspBlockWords];
        for (int32_t j = 0; j < 8; ++j) w[j] = static_cast<uint16_t>(4096 * j + 1024);
        for (int32_t j = 8; j < 23; ++j) w[j] = static_cast<uint16_t>((4096 * (j - 8) + 3840) & 0xFFFF);
        w[23] = kBlockLastWord;
    }
    UpdateAnySolo(d);
    for (int32_t c = 0; c <= d.last_channel; ++c) ComputeChannel(core, c);
    // The outputs and the routing go into the same load, so the card never runs the new
    // program with silent outputs and unrouted sums until the values are applied again.
    for (int32_t o = 0; o <= d.last_output; ++o) {
        ComputeOutputVolume(core, o, 0);
        ComputeOutputVolume(core, o, 1);
    }
    Reroute(core, -1);
    d.rebuilding = 0;
    BulkLoad(core);

    for (ChannelMeterModel& ch : MetersOf(core).channels) ch.metering_enabled = 1;
    if (core->started == 0) return;

    // Every value again through its handler, in the order they are stored. Their handlers act
    // as on any set (converters, routes, claims); of the DSP words only those that come out
    // different from the bulk load reach the card.
    d.reapplying = 1;
    for (int32_t t = 0; t < kMixerTargets; ++t) {
        for (int32_t i = 0; i < kIndexCount[t]; ++i) {
            for (int32_t k = 0; k < kKindCount[t]; ++k) {
                for (int32_t s = 0; s < MixerSubs(t, k); ++s) {
                    const MixerAddress a{t, i, k, s};
                    int32_t value = 0;
                    if (GetMixerValue(core, a, &value) != 1) continue;
                    if (SetMixerValue(core, a, value) == 1) continue;
                    int32_t fallback = 0;
                    bool claimed = false;
                    int32_t result = 1;
                    CallMixerHandler(core, a, kHandlerDefault, &fallback, &claimed, &result);
                    SetMixerValue(core, a, fallback);
                }
            }
        }
    }
    d.reapplying = 0;
}

// ---- Mute lock ----

void MuteLockScan(CardCore* core) {
    if (!MixerBuilt(core)) return;
    CoreLock scope(core);
    MixerState& m = MixerOf(core);
    // Bit 0 set: the card sees a good clock on the TDM bus (the bus clocking watch reads it the
    // same way), so what comes over the bus is sound. The bit is debounced as read; the TDM
    // channels are held while it reads 0.
    const int32_t bit = (ReadRegister(core, kRegMixerStatus) & kMixerStatusLock) != 0 ? 1 : 0;
    if (bit == m.lock_previous) {
        if (m.lock_count <= kLockReadings) ++m.lock_count;
    } else {
        m.lock_previous = bit;
        m.lock_count = 0;
    }
    const int32_t lock = bit != 0 ? 0 : 1;
    if (m.lock_count <= kLockReadings || lock == m.lock_applied) return;
    m.lock_applied = lock;

    for (int32_t t = kFirstTdmChannel; t < kMixerIndexes; ++t) {
        ChannelMeterModel& meter = MetersOf(core).channels[t];
        // On release the channel goes back to what its user asked for meanwhile.
        const int32_t user = TableValue(core, kTargetChannel, t, kChnMute);
        meter.meter_lock = lock;
        meter.mute = lock != 0 || user != 0 ? 1 : 0;
        Recompute(core, t);
        ApplyToDsp(core, kTargetChannel, m.channel_map[t], kChnMute, 0, lock != 0 ? 1 : user);
    }
    for (int32_t o = 0; o < kDspOutputs; ++o) {
        if (m.output_tdm_lock[o] != 0) SetOutputLocked(core, o, lock != 0);
    }
}

// ---- Routing of the play pairs ----

int32_t SetPairSource(StreamPair* pair, int32_t source) {
    if (pair == nullptr || pair->core == nullptr) return kMixerInvalid;
    if (pair->direction != kDirectionPlay) return kMixerNotPlayPair;
    if (source < 0 || source > kSourceNone) return kMixerInvalid;
    CardCore* core = pair->core;
    if (!MixerBuilt(core)) return kMixerInvalid;
    CoreLock lock(core);
    MixerState& m = MixerOf(core);
    const int32_t output = OutputOfPair(pair);

    auto select = [&] {
        if (source == pair->selected_source) return;
        pair->selected_source = source;
        MarkPairChanged(pair);
    };

    if (source >= kSourceFirstSum && source <= kSourceLastSum) {
        // A sum needs no clock of its own: the pair gives up what it held and keeps the sum as
        // its choice, so that saving and a level change find it.
        ReleaseRouteClaim(core, output);
        const int32_t result = SetOutputValueDirect(core, output, kOutRoute, source);
        if (result == 1) {
            pair->connected_source = source;
            select();
            SetTdmLock(core, output, false);
        }
        return result;
    }

    int32_t number = source;
    if (source == kSourceSelf) number = static_cast<int32_t>(pair->pair_number);
    if (source == kSourceRecordBeside) {
        number = static_cast<int32_t>(core->groups[pair->group].record[pair->index].pair_number);
    }
    ReleaseRouteClaim(core, output);

    pair->connected_source = kSourceNone;
    if (StreamPair* from = PairByNumber(core, number)) {
        ClockClient& claim = m.route_claim[output];
        claim = ClockClient{};
        claim.requested = from->requested_source;
        claim.source = kNoSource;
        if (BindClient(core, &claim, from->requested_source) == kClockOk) pair->connected_source = number;
    }
    // The DSP follows the request even when the source cannot be clocked now.
    SetOutputValueDirect(core, output, kOutRoute, m.route_codes[number]);
    select();
    SetTdmLock(core, output, number >= kSourceFirstTdmInput && number <= kSourceLastTdmInput);
    return 1;
}

void ReapplyStreamRouting(CardCore* core) {
    if (!MixerBuilt(core)) return;
    CoreLock lock(core);
    for (WaveGroup& group : core->groups) {
        for (StreamPair& pair : group.play) SetPairSource(&pair, pair.selected_source);
    }
}

// ---- Analog gain ----

void SetAnalogGain(StreamPair* pair, uint32_t side, uint32_t value) {
    if (pair == nullptr || pair->core == nullptr || pair->direction != kDirectionRecord || side > 1) return;
    CardCore* core = pair->core;
    CoreLock lock(core);
    const uint32_t v = value > kAnalogGainLimit ? kAnalogGainLimit : value;
    const uint32_t shift = 16 * side;
    pair->analog_gain = (pair->analog_gain & ~(0xFFFFu << shift)) | (v << shift);
    if (pair->group == 0 && ((pair->analog_mute >> shift) & 0xFFFF) == 0) {
        WriteConverterRegister(core, pair->converter_select, kConverterLeftGain + side, v >> 8);
    }
    MarkPairChanged(pair);
    RunMixerHooks(core, kMixerHookControlChange, kControlInputGain, pair->pair_number);
}


}  // namespace nelvo8
