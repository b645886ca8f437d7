// Level metering. The card reports one raw peak per channel and a flag word for the analog
// inputs; every other meter the Manager shows (after gain, after fader, the contribution to the
// master, the sums before and after their volume) is worked out here from those peaks and from
// the model's copies of the mixer values, so the card needs no further meter hardware.
#include "driver/mixer/meters.h"

#include "driver/mixer/mixer_card.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "driver/core/register_access.h"

namespace nelvo8 {
namespace {

constexpr uint32_t kAnalogInputs = 8;
// A factor or level of 1.0 in the model's integer fields.
constexpr int64_t kThousand = 1000;

// Rounds half up into a level. The mixer copies arrive unchecked (any 32-bit value is a legal
// request), so a product may be negative, huge or not a number; a meter shows magnitudes, so it
// is kept between 0 and the largest level a word holds rather than wrapping.
int32_t RoundLevel(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    return static_cast<int32_t>(std::floor(x + 0.5));
}

int32_t ClampLevel(int64_t x, int64_t limit = INT32_MAX) {
    return static_cast<int32_t>(std::clamp<int64_t>(x, 0, limit));
}

// factor in thousandths applied to a raw peak.
int32_t Weigh(int32_t factor, int32_t raw) {
    return ClampLevel(static_cast<int64_t>(factor) * raw / kThousand);
}

uint16_t PeakAt(const MeterState& m, int64_t position) {
    if (position < 0 || position >= static_cast<int64_t>(kPeakPositions)) return 0;
    return m.peaks[position];
}

bool ValidChannel(int32_t channel) {
    return channel >= 0 && channel < static_cast<int32_t>(kMeterChannels);
}

int AttachSlot(MeterSlots* table, uint32_t process) {
    if (process != kMeterKernelHolder) {
        uint32_t held = 0;
        for (uint32_t i = 0; i < kMeterSlotsPerOwner; ++i) {
            if (table->slots[i].in_use != 0 && table->owner[i] == process) ++held;
        }
        if (held >= kMeterSlotsPerProcess) return -1;
    }
    for (uint32_t i = 0; i < kMeterSlotsPerOwner; ++i) {
        MeterSlot& s = table->slots[i];
        if (s.in_use != 0) continue;
        // A slot used before keeps nothing of its last client.
        s = MeterSlot{};
        s.in_use = 1;
        table->owner[i] = process;
        ++table->attached;
        return static_cast<int>(i);
    }
    return -1;
}

void DetachSlot(MeterSlots* table, int slot) {
    if (slot < 0 || slot >= static_cast<int>(kMeterSlotsPerOwner)) return;
    MeterSlot& s = table->slots[slot];
    if (s.in_use == 0) return;
    s = MeterSlot{};
    table->owner[slot] = kMeterKernelHolder;
    if (table->attached > 0) --table->attached;
}

template <class Fn>
void ForEachAttached(MeterSlots* owner, Fn fn) {
    for (MeterSlot& s : owner->slots) {
        if (s.in_use != 0) fn(s);
    }
}

int32_t RunningState(const CardCore* core, const StreamPair* pair) {
    if (pair->direction == kDirectionRecord) {
        // An input is metered whether or not it records, as long as it runs from the clock the
        // card has selected.
        const uint32_t wanted = pair->requested_source;
        return wanted == kNoSource || wanted == core->clock.selected ? kMeterRunning : kMeterOtherClock;
    }
    return (pair->flags & kPairRunning) != 0 && (pair->flags & kPairHalted) == 0 ? kMeterRunning : kMeterStopped;
}

// One channel's levels from the peak table just read.
void UpdateChannel(MeterState& m, ChannelMeterModel& ch, bool running) {
    ch.raw_peak = running && ch.meter_lock == 0 ? PeakAt(m, ch.peak_index) : 0;
    const double gained = ch.raw_peak * ch.gain;
    ch.post_gain_peak = RoundLevel(gained);
    ch.post_fader_peak = ch.mute != 0 ? 0 : RoundLevel(gained * ch.fader);
    ch.bus_level[0] = Weigh(ch.master_factor[0], ch.raw_peak);
    ch.bus_level[1] = Weigh(ch.master_factor[1], ch.raw_peak);
    for (uint32_t b = 0; b < kAuxBuses; ++b) ch.bus_level[2 + b] = Weigh(ch.send_factor[b], ch.raw_peak);
}

void ScanPair(CardCore* core, StreamPair* pair, bool bus_attached) {
    if (PairMeterOf(pair).meter.attached <= 0 && !bus_attached) return;
    MeterState& m = MetersOf(core);
    const int32_t state = RunningState(core, pair);
    const bool running = state == kMeterRunning;

    if (!ValidChannel(PairMeterOf(pair).meter_channel[0]) && !ValidChannel(PairMeterOf(pair).meter_channel[1])) {
        // No mixer strip: the raw peaks straight from the table.
        ForEachAttached(&PairMeterOf(pair).meter, [&](MeterSlot& s) {
            s.running = state;
            if (!running) return;
            for (uint32_t side = 0; side < 2; ++side) {
                s.raw_peak[side] = std::max<int32_t>(s.raw_peak[side], PeakAt(m, int64_t{PairMeterOf(pair).peak_index} + side));
            }
        });
        return;
    }

    for (uint32_t side = 0; side < 2; ++side) {
        const int32_t c = PairMeterOf(pair).meter_channel[side];
        if (!ValidChannel(c)) continue;
        ChannelMeterModel& ch = m.channels[c];
        UpdateChannel(m, ch, running);
        ForEachAttached(&PairMeterOf(pair).meter, [&](MeterSlot& s) {
            s.running = state;
            if (running) {
                s.raw_peak[side] = std::max(s.raw_peak[side], ch.raw_peak);
                s.post_gain_peak[side] = std::max(s.post_gain_peak[side], ch.post_gain_peak);
                s.post_fader_peak[side] = std::max(s.post_fader_peak[side], ch.post_fader_peak);
                s.master_peak[side] = std::max(s.master_peak[side], ch.bus_level[side]);
                s.analog_peak[side] = ch.analog_peak;
            } else {
                s.raw_peak[side] = 0;
                s.analog_peak[side] = 0;
                s.master_peak[side] = 0;
            }
        });
    }
}

void ScanBusGroup(CardCore* core, uint32_t group) {
    MeterState& m = MetersOf(core);
    for (uint32_t side = 0; side < 2; ++side) {
        const uint32_t b = 2 * group + side;
        // Solo silences only the master; the aux buses keep hearing every channel.
        const bool solo_only = b < 2 && MixerOf(core).solo_count > 0;
        int64_t sum = 0;
        for (const ChannelMeterModel& ch : m.channels) {
            if (ch.metering_enabled == 0) continue;
            if (solo_only && ch.solo == 0) continue;
            sum += ch.bus_level[b];
        }
        const int32_t level = ClampLevel(sum, kMeterLimit);
        const int32_t post = ClampLevel(int64_t{level} * m.sum_volume[b] / kThousand, kMeterLimit);
        ForEachAttached(&m.bus[group], [&](MeterSlot& s) {
            s.running = kMeterRunning;
            s.raw_peak[side] = std::max(s.raw_peak[side], level);
            s.master_peak[side] = std::max(s.master_peak[side], post);
        });
    }
}

// By position, not through the pair: metering may be set up before the transport has linked
// its pairs to the core.
void SetPairChannels(CardCore* core, uint32_t group, uint32_t direction, uint32_t index, int32_t first_channel,
                     int32_t peak_index) {
    PairMeter& p = MixerCardOf(core)->pairs[group][direction][index];
    p.meter_channel[0] = first_channel;
    p.meter_channel[1] = first_channel == kNoMeterChannel ? kNoMeterChannel : first_channel + 1;
    p.peak_index = peak_index;
    p.meter = MeterSlots{};
}

}  // namespace

void InitMeters(CardCore* core) {
    if (MixerCardOf(core) == nullptr) return;
    MeterState& m = MetersOf(core);
    m = MeterState{};
    for (uint32_t c = 0; c < kMeterChannels; ++c) {
        ChannelMeterModel& ch = m.channels[c];
        ch.peak_index = static_cast<int32_t>(c);
        ch.gain = 1.0;
        ch.fader = 1.0;
        ch.pan[0] = ch.pan[1] = 1.0;
        // The send factors stay at unity for good: no mixer value carries a send level into the
        // model, so the aux bus meters follow each channel's gain, fader and pre switch but not
        // its send level.
        for (double& s : ch.send) s = 1.0;
        RecomputeMeterFactors(core, c);
    }
    // Unity, as the sum volumes' default, until the stored values are applied.
    for (int32_t& v : m.sum_volume) v = static_cast<int32_t>(kThousand);

    // Table channels: 0..7 the analog inputs, 8..15 the first group's play channels, 16..23 the
    // TDM inputs. The second group's play channels have no mixer strip and are metered from the
    // peak table alone.
    for (uint32_t i = 0; i < kPairsPerDirection; ++i) {
        const auto k = static_cast<int32_t>(2 * i);
        SetPairChannels(core, 0, kDirectionRecord, i, k, k);
        SetPairChannels(core, 0, kDirectionPlay, i, 8 + k, 8 + k);
        SetPairChannels(core, 1, kDirectionRecord, i, 16 + k, 16 + k);
        SetPairChannels(core, 1, kDirectionPlay, i, kNoMeterChannel, kUnmixedPlayPeaks + k);
    }
}

void RecomputeMeterFactors(CardCore* core, uint32_t channel) {
    if (MixerCardOf(core) == nullptr || channel >= kMeterChannels) return;
    MeterState& m = MetersOf(core);
    ++m.recompute_nesting;
    ChannelMeterModel& ch = m.channels[channel];
    const double faded = ch.fader * ch.gain;
    for (uint32_t side = 0; side < 2; ++side) {
        ch.master_factor[side] = ch.mute != 0 ? 0 : RoundLevel(faded * ch.pan[side] * 1000.0);
    }
    for (uint32_t b = 0; b < kAuxBuses; ++b) {
        if (ch.pre[b] != 0) {
            ch.send_factor[b] = RoundLevel(ch.gain * ch.send[b] * 1000.0);
        } else {
            ch.send_factor[b] = ch.mute != 0 ? 0 : RoundLevel(faded * ch.send[b] * 1000.0);
        }
    }
    --m.recompute_nesting;
}

void MarkPairChanged(StreamPair* pair) {
    if (pair == nullptr || MixerCardOf(pair->core) == nullptr) return;
    ForEachAttached(&PairMeterOf(pair).meter, [](MeterSlot& s) { s.changed = 1; });
}

void MeterScan(CardCore* core) {
    if (MixerCardOf(core) == nullptr) return;
    MeterState& m = MetersOf(core);
    // Reading a position clears it on the card, so every position is read on every scan even
    // when nobody watches it: the next reading then covers only the time since this one.
    for (uint32_t p = 0; p < kPeakPositions; ++p) {
        WriteRegister(core, kRegPeakIndex, p);
        m.peaks[p] = static_cast<uint16_t>(ReadRegister(core, kRegPeakData) & kPeakMask);
    }
    const uint32_t analog = ReadRegister(core, kRegAnalogPeaks);
    for (uint32_t i = 0; i < kAnalogInputs; ++i) m.channels[i].analog_peak = static_cast<int32_t>((analog >> i) & 1);

    bool bus_attached = false;
    for (const MeterSlots& g : m.bus) bus_attached = bus_attached || g.attached > 0;

    // A bus sum needs every channel's level, so with a bus meter attached every pair is scanned.
    for (WaveGroup& group : core->groups) {
        for (StreamPair& pair : group.record) ScanPair(core, &pair, bus_attached);
        for (StreamPair& pair : group.play) ScanPair(core, &pair, bus_attached);
    }
    for (uint32_t g = 0; g < kBusMeterGroups; ++g) {
        if (m.bus[g].attached > 0) ScanBusGroup(core, g);
    }
    ++m.scans;
}

int AttachStreamMeter(StreamPair* pair, uint32_t process) {
    if (pair == nullptr || MixerCardOf(pair->core) == nullptr) return -1;
    return AttachSlot(&PairMeterOf(pair).meter, process);
}

void DetachStreamMeter(StreamPair* pair, int slot) {
    if (pair == nullptr || MixerCardOf(pair->core) == nullptr) return;
    DetachSlot(&PairMeterOf(pair).meter, slot);
}

int AttachBusMeter(CardCore* core, uint32_t group, uint32_t process) {
    if (MixerCardOf(core) == nullptr || group >= kBusMeterGroups) return -1;
    return AttachSlot(&MetersOf(core).bus[group], process);
}

void DetachBusMeter(CardCore* core, uint32_t group, int slot) {
    if (MixerCardOf(core) == nullptr || group >= kBusMeterGroups) return;
    DetachSlot(&MetersOf(core).bus[group], slot);
}

bool MeterSlotHeldBy(const MeterSlots& slots, int slot, uint32_t process) {
    if (slot < 0 || slot >= static_cast<int>(kMeterSlotsPerOwner)) return false;
    return slots.slots[slot].in_use != 0 && slots.owner[slot] == process;
}

}  // namespace nelvo8
