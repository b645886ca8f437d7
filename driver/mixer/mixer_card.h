// What the mixer and metering keep for one card: their state lives in the core's mixer slot,
// which the core holds without knowing its type.
#pragma once

#include "driver/core/card.h"
#include "driver/core/card_hooks.h"
#include "driver/core/transport_types.h"
#include "driver/mixer/meter_types.h"
#include "driver/mixer/mixer_types.h"

namespace nelvo8 {

// What the mixer tells the parts above it (the wave filter's nodes) through the routines they
// register: a control they show changed, as (MixerControl, its index).
enum MixerHookKind : uint32_t {
    kMixerHookControlChange = 0,
    kMixerHookCount,
};
enum MixerControl : uint32_t {
    kControlOutputMute = 0,   // index: the output
    kControlOutputVolume,     // index: the output
    kControlInputGain,        // index: the record pair's number
};

// Stored words of the mixer table in their stored order: per channel every kind once, but the
// send level and the pre switch once per aux bus; then the sums; then five kinds per output.
constexpr int32_t kStoredTableWords =
    kMixerIndexes * (kMixerKinds - 2 + 2 * kMixerSubs) + kDspSums + kDspOutputs * (kOutTdmOnBus + 1);

// One value of the card's registry key as far as the driver read or wrote it: `known` is 0 when
// the key may not hold `value` (never read or written, no number when read, or a write that
// failed), so that the next save writes it whatever it is.
struct StoredWord {
    uint32_t value;
    uint32_t known;
};

// What the card key holds of the mixer's settings. A handle close saves them under the
// driver-wide mutex, so a save writes only the values that differ from these (mixer_store.cpp):
// writing every one of them each time would let a program that opens and closes in a loop hold
// up every card.
struct MixerStored {
    StoredWord table[kStoredTableWords];
    // The analog gain and mute of the first group's record pairs, the source of every play pair.
    StoredWord pair_gain[kPairsPerDirection];
    StoredWord pair_mute[kPairsPerDirection];
    StoredWord pair_source[kWaveGroups][kPairsPerDirection];
    // Set by a save that left every table word as the key holds it, with the table's count of
    // writes then: while the count stays, the next save has nothing to compare. A load clears it.
    uint32_t table_saved;
    uint64_t saved_writes;
};

struct MixerCard {
    CardHookList hooks[kMixerHookCount];
    MixerState mixer;
    MeterState meters;
    PairMeter pairs[kWaveGroups][2][kPairsPerDirection];  // group, direction, index
    MixerStored stored;
};

// Makes the card's mixer state (zeroed) and hands it to the core, which releases it when it
// goes. STATUS_INSUFFICIENT_RESOURCES when the pool has no room.
kern::NtStatus CreateMixerCard(CardCore* core);

inline MixerCard* MixerCardOf(const CardCore* core) {
    return static_cast<MixerCard*>(CardPartState(core, kPartMixer));
}
// These need the state to exist: every routine of the mixer and metering checks for it first.
inline MixerState& MixerOf(const CardCore* core) {
    return MixerCardOf(core)->mixer;
}
inline MeterState& MetersOf(const CardCore* core) {
    return MixerCardOf(core)->meters;
}
// False without the mixer's state, for an unknown kind or a full list.
inline bool AddMixerHook(CardCore* core, MixerHookKind kind, CardHookRoutine routine) {
    MixerCard* card = MixerCardOf(core);
    return card != nullptr && kind < kMixerHookCount && AddHook(&card->hooks[kind], routine);
}
inline void RunMixerHooks(CardCore* core, MixerHookKind kind, uint32_t a, uint32_t b) {
    MixerCard* card = MixerCardOf(core);
    if (card != nullptr && kind < kMixerHookCount) RunHooks(&card->hooks[kind], core, a, b);
}

inline bool MixerBuilt(const CardCore* core) {
    const MixerCard* card = MixerCardOf(core);
    return card != nullptr && card->mixer.built != 0;
}
inline PairMeter& PairMeterOf(const StreamPair* pair) {
    return MixerCardOf(pair->core)->pairs[pair->group][pair->direction][pair->index];
}

}  // namespace nelvo8
