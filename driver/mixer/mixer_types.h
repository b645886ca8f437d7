// State of a card's DSP mixer: the table of mixer values and the DSP program image. The routines
// live in mixer.cpp (values, handlers, the DSP image) and mixer_store.cpp (persistence).
#pragma once

#include <cstdint>

#include "driver/core/clock_types.h"

namespace nelvo8 {

struct CardCore;

constexpr int32_t kMixerTargets = 3;
constexpr int32_t kMixerIndexes = 24;
constexpr int32_t kMixerKinds = 9;
constexpr int32_t kMixerSubs = 6;

// Targets of a mixer address.
constexpr int32_t kTargetChannel = 0;
constexpr int32_t kTargetSum = 1;
constexpr int32_t kTargetOutput = 2;

// Kinds of a channel value.
constexpr int32_t kChnInpSel = 0;
constexpr int32_t kChnGain = 1;
constexpr int32_t kChnSend = 2;  // sub = aux bus
constexpr int32_t kChnBusPre = 3;  // sub = aux bus
constexpr int32_t kChnMute = 4;
constexpr int32_t kChnSolo = 5;
constexpr int32_t kChnPan = 6;
constexpr int32_t kChnFader = 7;
constexpr int32_t kChnAnaGain = 8;
// Kind of a sum value.
constexpr int32_t kSumVol = 0;
// Kinds of an output value.
constexpr int32_t kOutRoute = 0;
constexpr int32_t kOutMute = 1;
constexpr int32_t kOutVolLeft = 2;
constexpr int32_t kOutVolRight = 3;
constexpr int32_t kOutTdmOnBus = 4;

// Sizes of the DSP.
constexpr int32_t kDspChannels = 24;
constexpr int32_t kDspOutputs = 8;
constexpr int32_t kDspSums = 8;        // master left, master right, aux buses 0..5
constexpr int32_t kDspStereoSums = 4;  // master, aux 0/1, 2/3, 4/5
constexpr int32_t kDspAuxBuses = 6;
constexpr int32_t kDspWords = 256;
constexpr int32_t kDspBlockWords = 24;  // one mixing word per DSP channel
constexpr int32_t kDspOutputWords = 16;

// Unity of a mixer level value (0 dB) and of a DSP coefficient.
constexpr int32_t kLevelUnity = 0x8000;
constexpr int32_t kCoefficientUnity = 8192;

// Words of a DSP channel record.
constexpr int32_t kRecInputSelect = 0;
constexpr int32_t kRecGain = 1;
constexpr int32_t kRecSendLevel = 2;  // + 2 x bus
constexpr int32_t kRecSendPre = 3;    // + 2 x bus
constexpr int32_t kRecPan = 14;
constexpr int32_t kRecMute = 15;
constexpr int32_t kRecSolo = 16;
constexpr int32_t kRecFader = 17;
constexpr int32_t kChannelRecordWords = 18;

// Words of a DSP output record.
constexpr int32_t kOutRecRoute = 0;
constexpr int32_t kOutRecMute = 1;
constexpr int32_t kOutRecLeft = 2;
constexpr int32_t kOutRecRight = 3;
constexpr int32_t kOutputRecordWords = 4;

// Sources of an output (a play pair): pair numbers 0..15, the DSP's stereo sums 16..19, the pair
// itself, the record pair at its position, none.
constexpr int32_t kSourceFirstSum = 16;
constexpr int32_t kSourceLastSum = 19;
constexpr int32_t kSourceSelf = 20;
constexpr int32_t kSourceRecordBeside = 21;
constexpr int32_t kSourceNone = 22;
constexpr int32_t kSourceFirstTdmInput = 12;  // record pairs of the second wave group
constexpr int32_t kSourceLastTdmInput = 15;
// The route code table: one code per source and three reserved codes.
constexpr int32_t kRouteCodes = kSourceNone + 1 + 3;
constexpr int32_t kRouteNone = -1;

// Table channels 16..23 are the TDM inputs the mute lock holds.
constexpr int32_t kFirstTdmChannel = 16;

struct MixerAddress {
    int32_t target;  // 0 channel, 1 sum, 2 output
    int32_t index;
    int32_t kind;
    int32_t sub;
};
static_assert(sizeof(MixerAddress) == 16);

// The DSP's side of the mixer: the values in DSP order and the program image the card holds.
struct DspMixer {
    CardCore* core;
    int32_t level;  // 0 = no program
    int32_t last_channel;
    int32_t last_output;
    int32_t last_stereo_sum;
    int32_t last_aux_bus;
    int32_t mixing_words;  // M: the output words follow them
    int32_t any_solo;
    int32_t channels[kDspChannels][kChannelRecordWords];
    int32_t sum_volume[kDspSums];
    int32_t outputs[kDspOutputs][kOutputRecordWords];
    int32_t sum_owner[kDspStereoSums];  // the output that receives the sum, -1 = none
    uint16_t instructions[kDspWords];
    uint16_t coefficients[kDspWords];
    // The image as the last bulk load sent it, for showing what single-word writes changed since.
    uint16_t bulk_instructions[kDspWords];
    uint16_t bulk_coefficients[kDspWords];
    // Single-word writes wait while the image is rebuilt; a bulk load carries the result.
    int32_t rebuilding;
    // While a level change applies every value again, a word the card still holds as the bulk
    // load left it is not sent again. Words written one by one since that load are marked.
    int32_t reapplying;
    uint32_t written_since_bulk[kDspWords / 32];
};

struct MixerState {
    int32_t table[kMixerTargets][kMixerIndexes][kMixerKinds][kMixerSubs];
    uint64_t table_writes;  // every write of a word of the table counts
    int32_t solo_count;

    uint32_t built;  // InitMixer ran
    DspMixer dsp;
    // Registry names of the kinds; none for the channel's send level.
    const char16_t* names[kMixerTargets][kMixerKinds];
    int32_t channel_map[kMixerIndexes];  // table channel -> DSP channel
    int32_t output_map[kDspOutputs];     // table output -> DSP output
    int32_t route_codes[kRouteCodes];

    // Mute lock of the TDM channels, from the debounced mixer status bit: its last reading, the
    // readings in a row that agreed, and the lock in force (1 = held, while the bit reads 0).
    int32_t lock_previous;
    int32_t lock_count;
    int32_t lock_applied;
    // Per output: routed to a TDM input (the lock may hold it), and held by the lock now.
    int32_t output_tdm_lock[kDspOutputs];
    int32_t output_locked[kDspOutputs];
    // Per output: the clock binding that keeps its connected source pair clocked.
    ClockClient route_claim[kDspOutputs];
};

}  // namespace nelvo8
