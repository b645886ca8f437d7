// The mixer's settings in the card's registry key: every value of the mixer table under a name
// built from its kind, sub and index, and three words per stream pair under the pair's name.
#include <cstddef>
#include <cstdint>

#include "driver/mixer/mixer.h"
#include "driver/core/parameters.h"
#include "driver/core/register_access.h"
#include "driver/support/kernel_string.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

namespace {

constexpr size_t kNameCharacters = 255;
// Items of the stored table: 24 channels x 9 kinds, 8 sums, 8 outputs x 5 kinds.
constexpr int32_t kChannelItems = kMixerIndexes * kMixerKinds;
constexpr int32_t kSumItems = kDspSums;
constexpr int32_t kOutputKinds = 5;
constexpr int32_t kItems = kChannelItems + kSumItems + kDspOutputs * kOutputKinds;
static_assert(kItems == 264);

MixerAddress ItemAddress(int32_t item) {
    if (item < kChannelItems) return {kTargetChannel, item / kMixerKinds, item % kMixerKinds, 0};
    item -= kChannelItems;
    if (item < kSumItems) return {kTargetSum, item, kSumVol, 0};
    item -= kSumItems;
    return {kTargetOutput, item / kOutputKinds, item % kOutputKinds, 0};
}


// "Chn_Gain_0", "Chn_Bus_Pre#3_12", "#0_5" (the send level has no name of its own).
bool TableName(const CardCore* core, const MixerAddress& a, char16_t* out) {
    NameWriter w(out, kNameCharacters + 1);
    w.Text(MixerOf(core).names[a.target][a.kind]);
    if (MixerSubs(a.target, a.kind) > 1) w.Text(u"#").Number(static_cast<uint32_t>(a.sub));
    w.Text(u"_").Number(static_cast<uint32_t>(a.index));
    return w.ok();
}

// "Nelvo 8 1-2_Inp_Gain", "Nelvo 8 9-10_Out_Source".
bool PairName(const StreamPair* pair, const char16_t* word, char16_t* out) {
    NameWriter w(out, kNameCharacters + 1);
    w.Text(pair->name).Text(pair->direction == kDirectionRecord ? u"_Inp_" : u"_Out_").Text(word);
    return w.ok();
}

char16_t* NewNameBuffer() {
    return static_cast<char16_t*>(
        kern::AllocatePoolZero(kern::PoolType::Paged, (kNameCharacters + 1) * sizeof(char16_t), kTagStringName));
}

void FreeNameBuffer(char16_t* buffer) {
    if (buffer != nullptr) kern::FreePool(buffer, kTagStringName);
}

const kern::UnicodeString* CardKey(const CardCore* core) {
    return core->instance != nullptr ? &core->instance->registry_path : nullptr;
}

bool OwnGroup(const CardCore* core, const WaveGroup* group) {
    return group != nullptr && (group == &core->groups[0] || group == &core->groups[1]);
}

// Both sides of a record pair's analog gain to its converter; a muted side gets 0.
void WriteAnalogInputs(CardCore* core, const StreamPair* pair, uint32_t gain, uint32_t mute) {
    for (uint32_t side = 0; side < 2; ++side) {
        const uint32_t shift = 16 * side;
        const bool muted = ((mute >> shift) & 0xFFFF) != 0;
        WriteConverterRegister(core, pair->converter_select, 4 + side, muted ? 0 : ((gain >> shift) & 0xFFFF) >> 8);
    }
}

void LoadPairSettings(CardCore* core, WaveGroup* group, char16_t* name) {
    const kern::UnicodeString* key = CardKey(core);
    if (group->index == 0) {
        for (StreamPair& pair : group->record) {
            if (PairName(&pair, u"Gain", name)) {
                pair.analog_gain = ReadDword(key, name, pair.analog_gain);
                for (uint32_t side = 0; side < 2; ++side) {
                    if (((pair.analog_mute >> (16 * side)) & 0xFFFF) != 0) continue;
                    WriteConverterRegister(core, pair.converter_select, 4 + side,
                                           ((pair.analog_gain >> (16 * side)) & 0xFFFF) >> 8);
                }
                RunMixerHooks(core, kMixerHookControlChange, kControlInputGain, pair.pair_number);
            }
            if (PairName(&pair, u"Mute", name)) {
                const uint32_t mute = ReadDword(key, name, pair.analog_mute);
                WriteAnalogInputs(core, &pair, pair.analog_gain, mute);
                pair.analog_mute = mute;
            }
        }
    }
    for (StreamPair& pair : group->play) {
        if (!PairName(&pair, u"Source", name)) continue;
        const int32_t current = pair.selected_source;
        const auto stored = static_cast<int32_t>(ReadDword(key, name, static_cast<uint32_t>(current)));
        if (SetPairSource(&pair, stored) != 1) SetPairSource(&pair, current);
    }
}

void SavePairSettings(CardCore* core, WaveGroup* group, char16_t* name) {
    const kern::UnicodeString* key = CardKey(core);
    if (group->index == 0) {
        for (StreamPair& pair : group->record) {
            if (PairName(&pair, u"Gain", name)) WriteDword(key, name, pair.analog_gain);
            if (PairName(&pair, u"Mute", name)) WriteDword(key, name, pair.analog_mute);
        }
    }
    for (StreamPair& pair : group->play) {
        // The source the user chose, which may differ from the one that could be connected.
        if (PairName(&pair, u"Source", name)) WriteDword(key, name, static_cast<uint32_t>(pair.selected_source));
    }
}

}  // namespace

void LoadWaveGroupSettings(CardCore* core, WaveGroup* group) {
    if (!MixerBuilt(core) || !OwnGroup(core, group)) return;
    CoreLock lock(core);
    if (group->index == 0) {
        for (int32_t s = 0; s < kRouteCodes; ++s) MixerOf(core).route_codes[s] = s < kSourceSelf ? s : kRouteNone;
    }
    // Without a name buffer the pairs keep what they have; the table load tries on its own.
    char16_t* name = NewNameBuffer();
    if (name != nullptr) LoadPairSettings(core, group, name);
    FreeNameBuffer(name);
    group->loaded = 1;
    if (group->index == 1) LoadMixerValues(core);
}

void SaveWaveGroupSettings(CardCore* core, WaveGroup* group) {
    if (!MixerBuilt(core) || !OwnGroup(core, group)) return;
    char16_t* name = NewNameBuffer();
    if (name != nullptr) SavePairSettings(core, group, name);
    FreeNameBuffer(name);
    if (group->index == 1) SaveMixerValues(core);
}

// Walks the stored values in their order, skipping those whose handler claims `mode` (the input
// select, the analog gains and the routes are not table values here), and hands `visit` each
// address with its registry value name built into `name`.
template <class Visit>
void ForEachStoredValue(CardCore* core, int32_t mode, char16_t* name, Visit visit) {
    for (int32_t item = 0; item < kItems; ++item) {
        MixerAddress a = ItemAddress(item);
        for (a.sub = 0; a.sub < MixerSubs(a.target, a.kind); ++a.sub) {
            int32_t value = 0;
            bool claimed = false;
            int32_t result = 1;
            if (CallMixerHandler(core, a, mode, &value, &claimed, &result) && claimed) continue;
            if (TableName(core, a, name)) visit(a);
        }
    }
}

void LoadMixerValues(CardCore* core) {
    if (!MixerBuilt(core)) return;
    CoreLock lock(core);
    char16_t* name = NewNameBuffer();
    if (name == nullptr) return;
    const kern::UnicodeString* key = CardKey(core);
    ForEachStoredValue(core, kHandlerLoad, name, [&](const MixerAddress& a) {
        int32_t fallback = 0;
        bool claimed = false;
        int32_t result = 1;
        CallMixerHandler(core, a, kHandlerDefault, &fallback, &claimed, &result);
        SetMixerValue(core, a, static_cast<int32_t>(ReadDword(key, name, static_cast<uint32_t>(fallback))));
    });
    FreeNameBuffer(name);
}

void SaveMixerValues(CardCore* core) {
    if (!MixerBuilt(core)) return;
    char16_t* name = NewNameBuffer();
    if (name == nullptr) return;
    const kern::UnicodeString* key = CardKey(core);
    ForEachStoredValue(core, kHandlerSave, name, [&](const MixerAddress& a) {
        int32_t value = 0;
        if (GetMixerValue(core, a, &value) == 1) WriteDword(key, name, static_cast<uint32_t>(value));
    });
    FreeNameBuffer(name);
}

}  // namespace nelvo8
