// State of a card's level metering: the shadow model of the mixer settings per channel, the raw
// peak table read from the card, and the meter slots clients attach to. The routines live in
// meters.cpp.
#pragma once

#include <cstdint>

namespace nelvo8 {

constexpr uint32_t kMeterChannels = 24;  // the mixer's table channels
constexpr uint32_t kPeakPositions = 64;
constexpr uint32_t kMeterSlotsPerOwner = 16;
// Slots of one pair or bus group a single process may hold, so that however many it asks for,
// the others (the Manager needs one per meter entry it shows) always find some free.
constexpr uint32_t kMeterSlotsPerProcess = 4;
// The holder of a slot attached by a request from kernel mode, which comes from no process.
// Kernel callers are trusted and are not held to the share of one process.
constexpr uint32_t kMeterKernelHolder = 0;
constexpr uint32_t kBusMeterGroups = 4;  // master, aux 0/1, aux 2/3, aux 4/5
constexpr uint32_t kAuxBuses = 6;
// A pair without meter-model channels.
constexpr int32_t kNoMeterChannel = -1;
// Positions of the peak table that hold the play pairs of the second wave group, which have no
// mixer strip: pair k reads positions 24 + 2k (left) and 25 + 2k (right).
constexpr int32_t kUnmixedPlayPeaks = 24;

// Running states a meter slot reports.
constexpr int32_t kMeterStopped = 0;
constexpr int32_t kMeterRunning = 1;
// A record pair that asks for another clock source than the one the card has selected: its
// inputs are not clocked for it, so it shows no levels.
constexpr int32_t kMeterOtherClock = 207;

// Ceiling of a bus meter's sum and post-sum level: however many channels add up on a bus, the
// meter shows no more than one channel at full scale can.
constexpr int32_t kMeterLimit = 65536;

struct ChannelMeterModel {
    int32_t peak_index;
    int32_t raw_peak;
    int32_t post_gain_peak;
    int32_t post_fader_peak;
    int32_t analog_peak;
    int32_t metering_enabled;
    int32_t mute;
    int32_t meter_lock;
    int32_t solo;
    int32_t pre[kAuxBuses];
    double gain;
    double send[kAuxBuses];
    double fader;
    double pan[2];
    int32_t master_factor[2];       // thousandths
    int32_t send_factor[kAuxBuses];  // thousandths
    int32_t bus_level[8];           // master left, master right, aux 0..5
};

// Words of a meter slot, in the order the meter read record carries them.
struct MeterSlot {
    int32_t in_use;
    int32_t start_result;
    int32_t running;
    int32_t changed;
    int32_t analog_peak[2];
    int32_t raw_peak[2];
    int32_t master_peak[2];  // master contribution (channel meters) or post-sum peak (bus meters)
    int32_t post_gain_peak[2];
    int32_t post_fader_peak[2];
};
static_assert(sizeof(MeterSlot) == 14 * 4);

struct MeterSlots {
    MeterSlot slots[kMeterSlotsPerOwner];
    int32_t attached;
    // The process that attached each slot (kMeterKernelHolder: kernel mode). Only that process
    // reaches the slot, and what a program leaves attached when it ends goes with it.
    uint32_t owner[kMeterSlotsPerOwner];
    // Which attachment holds each slot (numbered driver-wide): a reference names one
    // attachment, not whoever holds the slot next, on this card or a card plugged later.
    uint16_t generation[kMeterSlotsPerOwner];
};

// What metering keeps for one stream pair.
struct PairMeter {
    int32_t meter_channel[2];   // meter-model channels of the two sides, kNoMeterChannel for none
    int32_t peak_index;         // for a pair without meter-model channels: its left side's peak
    MeterSlots meter;
};

struct MeterState {
    ChannelMeterModel channels[kMeterChannels];
    uint16_t peaks[kPeakPositions];
    int32_t sum_volume[8];  // Sum_Vol in thousandths
    MeterSlots bus[kBusMeterGroups];
    int32_t recompute_nesting;
    uint32_t scans;
};

}  // namespace nelvo8
