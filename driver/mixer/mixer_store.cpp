// The mixer's settings in the card's registry key: every value of the mixer table under a name
// built from its kind, sub and index, and three words per stream pair under the pair's name. A
// save writes only what the key does not hold already (MixerStored).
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
static_assert(kChannelItems + kMixerIndexes * 2 * (kMixerSubs - 1) + kSumItems + kDspOutputs * kOutputKinds ==
              kStoredTableWords);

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

MixerStored& StoredOf(const CardCore* core) { return MixerCardOf(core)->stored; }

// The value under `name`, or `fallback` when the key holds no number there; `stored` learns
// what the key holds.
uint32_t LoadWord(const kern::UnicodeString* key_path, const char16_t* name, StoredWord* stored, uint32_t fallback) {
    stored->known = 0;
    kern::Handle key = nullptr;
    if (key_path == nullptr || key_path->Buffer == nullptr || !kern::NtSuccess(kern::RegOpenKey(&key, key_path))) {
        return fallback;
    }
    kern::UnicodeString value_name;
    kern::InitUnicodeString(&value_name, name);
    uint32_t type = kern::REG_NONE;
    uint32_t size = 0;
    uint32_t value = 0;
    const kern::NtStatus s = kern::RegQueryValue(key, &value_name, &type, &value, sizeof value, &size);
    kern::RegCloseKey(key);
    if (!kern::NtSuccess(s) || type != kern::REG_DWORD || size != sizeof value) return fallback;
    stored->value = value;
    stored->known = 1;
    return value;
}

// Writes `value` under `name` unless the key holds it already. Only a write that succeeded
// counts as stored: a save that fails part way leaves the rest to the next one.
void SaveWord(const kern::UnicodeString* key_path, const char16_t* name, StoredWord* stored, uint32_t value) {
    if (stored->known != 0 && stored->value == value) return;
    stored->known = 0;
    if (!kern::NtSuccess(WriteDword(key_path, name, value))) return;
    stored->value = value;
    stored->known = 1;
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
    MixerStored& stored = StoredOf(core);
    if (group->index == 0) {
        for (StreamPair& pair : group->record) {
            if (PairName(&pair, u"Gain", name)) {
                pair.analog_gain = LoadWord(key, name, &stored.pair_gain[pair.index], pair.analog_gain);
                for (uint32_t side = 0; side < 2; ++side) {
                    if (((pair.analog_mute >> (16 * side)) & 0xFFFF) != 0) continue;
                    WriteConverterRegister(core, pair.converter_select, 4 + side,
                                           ((pair.analog_gain >> (16 * side)) & 0xFFFF) >> 8);
                }
                RunMixerHooks(core, kMixerHookControlChange, kControlInputGain, pair.pair_number);
            }
            if (PairName(&pair, u"Mute", name)) {
                const uint32_t mute = LoadWord(key, name, &stored.pair_mute[pair.index], pair.analog_mute);
                WriteAnalogInputs(core, &pair, pair.analog_gain, mute);
                pair.analog_mute = mute;
            }
        }
    }
    for (StreamPair& pair : group->play) {
        if (!PairName(&pair, u"Source", name)) continue;
        const int32_t current = pair.selected_source;
        const auto source = static_cast<int32_t>(
            LoadWord(key, name, &stored.pair_source[group->index][pair.index], static_cast<uint32_t>(current)));
        if (SetPairSource(&pair, source) != 1) SetPairSource(&pair, current);
    }
}

// Writes a pair's word unless the key holds it already; its name, and the buffer for it in
// `*name`, are made only then. False when there is no buffer to be had.
bool SavePairWord(const kern::UnicodeString* key, const StreamPair* pair, const char16_t* word, StoredWord* stored,
                  uint32_t value, char16_t** name) {
    if (stored->known != 0 && stored->value == value) return true;
    if (*name == nullptr && (*name = NewNameBuffer()) == nullptr) return false;
    if (PairName(pair, word, *name)) SaveWord(key, *name, stored, value);
    return true;
}

void SavePairSettings(CardCore* core, WaveGroup* group, char16_t** name) {
    const kern::UnicodeString* key = CardKey(core);
    MixerStored& stored = StoredOf(core);
    if (group->index == 0) {
        for (StreamPair& pair : group->record) {
            if (!SavePairWord(key, &pair, u"Gain", &stored.pair_gain[pair.index], pair.analog_gain, name)) return;
            if (!SavePairWord(key, &pair, u"Mute", &stored.pair_mute[pair.index], pair.analog_mute, name)) return;
        }
    }
    for (StreamPair& pair : group->play) {
        // The source the user chose, which may differ from the one that could be connected.
        if (!SavePairWord(key, &pair, u"Source", &stored.pair_source[group->index][pair.index],
                          static_cast<uint32_t>(pair.selected_source), name)) {
            return;
        }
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
    // What the key holds is kept beside the values compared with it, under the same lock.
    CoreLock lock(core);
    char16_t* name = nullptr;
    SavePairSettings(core, group, &name);
    FreeNameBuffer(name);
    if (group->index == 1) SaveMixerValues(core);
}

// Both walk the stored values in their order (`word` counts every sub of every item) and pass
// over those whose handler claims the mode: the input select, the analog gains and the routes are
// not table values here.
void LoadMixerValues(CardCore* core) {
    if (!MixerBuilt(core)) return;
    CoreLock lock(core);
    char16_t* name = NewNameBuffer();
    if (name == nullptr) return;
    const kern::UnicodeString* key = CardKey(core);
    MixerStored& stored = StoredOf(core);
    stored.table_saved = 0;
    int32_t word = 0;
    for (int32_t item = 0; item < kItems; ++item) {
        MixerAddress a = ItemAddress(item);
        for (a.sub = 0; a.sub < MixerSubs(a.target, a.kind); ++a.sub, ++word) {
            int32_t fallback = 0;
            bool claimed = false;
            int32_t result = 1;
            if (CallMixerHandler(core, a, kHandlerLoad, &fallback, &claimed, &result) && claimed) continue;
            if (!TableName(core, a, name)) continue;
            CallMixerHandler(core, a, kHandlerDefault, &fallback, &claimed, &result);
            SetMixerValue(core, a,
                          static_cast<int32_t>(LoadWord(key, name, &stored.table[word], static_cast<uint32_t>(fallback))));
        }
    }
    FreeNameBuffer(name);
}

void SaveMixerValues(CardCore* core) {
    if (!MixerBuilt(core)) return;
    CoreLock lock(core);
    const kern::UnicodeString* key = CardKey(core);
    const MixerState& m = MixerOf(core);
    MixerStored& stored = StoredOf(core);
    if (stored.table_saved != 0 && stored.saved_writes == m.table_writes) return;
    stored.table_saved = 0;
    bool complete = true;
    // Allocated with the first value to write: most saves find every value as the key holds it.
    char16_t* name = nullptr;
    int32_t word = 0;
    for (int32_t item = 0; item < kItems; ++item) {
        MixerAddress a = ItemAddress(item);
        for (a.sub = 0; a.sub < MixerSubs(a.target, a.kind); ++a.sub, ++word) {
            // A value that is saved is what a get answers from its table word (the handlers
            // that answer a get themselves claim the save as well): a word the key holds
            // already is passed over without asking.
            StoredWord& held = stored.table[word];
            if (held.known != 0 && held.value == static_cast<uint32_t>(m.table[a.target][a.index][a.kind][a.sub])) {
                continue;
            }
            int32_t value = 0;
            bool claimed = false;
            int32_t result = 1;
            if (CallMixerHandler(core, a, kHandlerSave, &value, &claimed, &result) && claimed) continue;
            if (GetMixerValue(core, a, &value) != 1) {
                complete = false;
                continue;
            }
            if (held.known == 0 || held.value != static_cast<uint32_t>(value)) {
                if (name == nullptr && (name = NewNameBuffer()) == nullptr) return;
                if (TableName(core, a, name)) SaveWord(key, name, &held, static_cast<uint32_t>(value));
            }
            if (held.known == 0 || held.value != static_cast<uint32_t>(m.table[a.target][a.index][a.kind][a.sub])) {
                complete = false;
            }
        }
    }
    FreeNameBuffer(name);
    if (complete) {
        stored.table_saved = 1;
        stored.saved_writes = m.table_writes;
    }
}

}  // namespace nelvo8
