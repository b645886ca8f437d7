// The card's DSP mixer: the table of mixer values with their handlers, the DSP program and
// coefficients that follow every value, the output routing, the mute lock of the TDM channels
// and the analog input gain; and the persistence of all of it in the card's registry key.
#pragma once

#include <cstdint>

#include "driver/core/card.h"
#include "driver/core/core_lock.h"
#include "driver/mixer/mixer_card.h"

namespace nelvo8 {

// Results besides 1.
constexpr int32_t kMixerInvalid = -10;
constexpr int32_t kMixerNotPlayPair = -9;

// Modes in which a value's handler is called.
enum MixerHandlerMode : int32_t {
    kHandlerDefault = 0,
    kHandlerGet = 1,
    kHandlerSet = 2,
    kHandlerLoad = 3,
    kHandlerSave = 4,
};

// Builds the mixer (core creation): name table, index maps, an empty DSP image at level 0.
void InitMixer(CardCore* core);
bool CheckMixerAddress(int32_t target, int32_t index, int32_t kind, int32_t sub);
int32_t GetMixerValue(CardCore* core, const MixerAddress& address, int32_t* value);
int32_t SetMixerValue(CardCore* core, const MixerAddress& address, int32_t value);
int32_t SetOutputValueDirect(CardCore* core, int32_t output, int32_t kind, int32_t value);
// Rebuilds the DSP program for level 0..3 and applies every value again.
void ApplyMixerLevel(CardCore* core, int32_t level);
// The mute lock of the TDM channels (every second housekeeping run, under the control mutex).
void MuteLockScan(CardCore* core);
int32_t SetPairSource(StreamPair* pair, int32_t source);
void SetAnalogGain(StreamPair* pair, uint32_t side, uint32_t value);
// Every play pair asks for its selected source again: after the clock switched its source, the
// pairs that can be clocked are others.
void ReapplyStreamRouting(CardCore* core);
// Calls the handler of the address's target and kind, when it has one (false otherwise). The
// address must be valid. `*claimed` tells whether the handler answered for the operation.
bool CallMixerHandler(CardCore* core, const MixerAddress& address, int32_t mode, int32_t* value, bool* claimed,
                      int32_t* result);
// Number of subs of a (target, kind): 6 for a channel's send level and pre switch, else 1.
int32_t MixerSubs(int32_t target, int32_t kind);

// Persistence. The group start hooks (set by InitMixer) load; SaveCardParameters saves.
void LoadWaveGroupSettings(CardCore* core, WaveGroup* group);
void SaveWaveGroupSettings(CardCore* core, WaveGroup* group);
void LoadMixerValues(CardCore* core);
void SaveMixerValues(CardCore* core);

}  // namespace nelvo8
