// State of a card's DSP mixer: the table of mixer values and the DSP program image. The routines
// live in mixer.cpp (values, handlers, the DSP image) and mixer_store.cpp (persistence).
#pragma once

#include <cstdint>

namespace nelvo8 {

constexpr int32_t kMixerTargets = 3;
constexpr int32_t kMixerIndexes = 24;
constexpr int32_t kMixerKinds = 9;
constexpr int32_t kMixerSubs = 6;

struct MixerAddress {
    int32_t target;  // 0 channel, 1 sum, 2 output
    int32_t index;
    int32_t kind;
    int32_t sub;
};
static_assert(sizeof(MixerAddress) == 16);

struct MixerState {
    int32_t table[kMixerTargets][kMixerIndexes][kMixerKinds][kMixerSubs];
    int32_t solo_count;
};

}  // namespace nelvo8
