#include "driver/core/parameters.h"

#include <cstring>

#include "driver/core/card_hooks.h"
#include "driver/core/globals.h"
#include "driver/support/kernel_string.h"
#include "driver/support/pool_tags.h"

namespace nelvo8 {

namespace {

enum class ValueKind {
    Flag,    // any non-zero number means 1
    Number,  // taken as it stands
    Filter,  // a 16-bit MIDI filter word
};

// Where each value of the card key keeps what the key holds of it (CardCore::key_words).
enum KeySlot : uint32_t {
    kSlotStartApp,
    kSlotSyncBusMaster,
    kSlotSyncBusClock,
    kSlotMsgRate,
    kSlotMsgDevConflict,
    kSlotClockMode,
    kSlotRateMin,
    kSlotRateMax,
    kSlotDefaultRate,
    kSlotKeepLastRate,
    kSlotAsioDefClkSrc,
    kSlotAsioLostBuf,
    kSlotGsifDefClkSrc,
    kSlotDmaNumBlocks,
    kSlotAcceptAnyRevId,
    kSlotForceFwUpload,
    kSlotDmaLoopback,
    kSlotWcTerm,
    kSlotWcMode,
    kSlotClock,                                  // csrc0..3, PrefCsrc, ClockSwitchMode, StartStopMode
    kSlotMidi = kSlotClock + kClockSources + 3,  // eleven values per port
    kSlotMidiOut = kSlotMidi + kMidiPorts * 11,  // the three MIDI output sources
    kSlotCount = kSlotMidiOut + kMidiOutputs,
};
static_assert(kSlotCount == kCardKeyWords);

// One value of the card key and the CardInfo field it fills.
struct CardValue {
    const char16_t* prefix = nullptr;  // none: `name` is the whole value name
    uint32_t index = 0;
    const char16_t* name = nullptr;
    size_t offset = 0;
    ValueKind kind = ValueKind::Number;
    uint32_t slot = 0;
    // A few values are read with a fixed default instead of the default record's.
    bool has_literal = false;
    int32_t literal = 0;
};

constexpr CardValue Plain(const char16_t* name, size_t offset, ValueKind kind, KeySlot slot) {
    return CardValue{.name = name, .offset = offset, .kind = kind, .slot = slot};
}
constexpr CardValue PlainLiteral(const char16_t* name, size_t offset, ValueKind kind, KeySlot slot, int32_t literal) {
    return CardValue{
        .name = name, .offset = offset, .kind = kind, .slot = slot, .has_literal = true, .literal = literal};
}

constexpr CardValue kStartApp =
    PlainLiteral(u"StartApp", offsetof(CardInfo, start_app), ValueKind::Flag, kSlotStartApp, 1);
constexpr CardValue kSyncBusMaster =
    Plain(u"SyncBusMaster", offsetof(CardInfo, sync_bus_master), ValueKind::Flag, kSlotSyncBusMaster);
constexpr CardValue kSyncBusClock =
    Plain(u"SyncBusClock", offsetof(CardInfo, sync_bus_clock), ValueKind::Number, kSlotSyncBusClock);
constexpr CardValue kMsgRate = Plain(u"MsgRate", offsetof(CardInfo, msg_rate), ValueKind::Flag, kSlotMsgRate);
constexpr CardValue kMsgDevConflict =
    Plain(u"MsgDevConflict", offsetof(CardInfo, msg_dev_conflict), ValueKind::Flag, kSlotMsgDevConflict);
constexpr CardValue kClockMode = Plain(u"ClockMode", offsetof(CardInfo, clock_mode), ValueKind::Number, kSlotClockMode);
constexpr CardValue kRateMin =
    Plain(u"RestrictedRateMin", offsetof(CardInfo, restricted_rate_min), ValueKind::Number, kSlotRateMin);
constexpr CardValue kRateMax =
    Plain(u"RestrictedRateMax", offsetof(CardInfo, restricted_rate_max), ValueKind::Number, kSlotRateMax);
constexpr CardValue kDefaultRate =
    Plain(u"DefaultRate", offsetof(CardInfo, default_rate), ValueKind::Number, kSlotDefaultRate);
constexpr CardValue kKeepLastRate =
    Plain(u"KeepLastRate", offsetof(CardInfo, keep_last_rate), ValueKind::Flag, kSlotKeepLastRate);
constexpr CardValue kAsioDefClkSrc =
    Plain(u"AsioDefClkSrc", offsetof(CardInfo, asio_def_clk_src), ValueKind::Number, kSlotAsioDefClkSrc);
constexpr CardValue kAsioLostBuf = PlainLiteral(u"AsioLostBufCompensation", offsetof(CardInfo, asio_lost_buf_compensation),
                                                ValueKind::Flag, kSlotAsioLostBuf, 0);
constexpr CardValue kGsifDefClkSrc =
    Plain(u"GsifDefClkSrc", offsetof(CardInfo, gsif_def_clk_src), ValueKind::Number, kSlotGsifDefClkSrc);
constexpr CardValue kDmaNumBlocks =
    Plain(u"DmaNumBlocks", offsetof(CardInfo, dma_num_blocks), ValueKind::Number, kSlotDmaNumBlocks);
constexpr CardValue kAcceptAnyRevId =
    PlainLiteral(u"AcceptAnyRevId", offsetof(CardInfo, accept_any_rev_id), ValueKind::Flag, kSlotAcceptAnyRevId, 0);
constexpr CardValue kForceFwUpload =
    PlainLiteral(u"ForceFwUpload", offsetof(CardInfo, force_fw_upload), ValueKind::Flag, kSlotForceFwUpload, 0);
constexpr CardValue kDmaLoopback =
    PlainLiteral(u"DmaLoopback", offsetof(CardInfo, dma_loopback), ValueKind::Flag, kSlotDmaLoopback, 0);
constexpr CardValue kWcTerm = Plain(u"WcTerm", offsetof(CardInfo, wc_term), ValueKind::Flag, kSlotWcTerm);
constexpr CardValue kWcMode = Plain(u"WcMode", offsetof(CardInfo, wc_mode), ValueKind::Number, kSlotWcMode);

// Reading and writing keep orders of their own. Users compare exported card keys between driver
// versions, so the written order stays as it has always been.
constexpr const CardValue* kLoadHead[] = {
    &kStartApp,    &kMsgRate,      &kMsgDevConflict, &kSyncBusMaster, &kSyncBusClock, &kDmaNumBlocks,
    &kAcceptAnyRevId, &kForceFwUpload, &kDmaLoopback, &kClockMode,   &kRateMin,      &kRateMax,
    &kDefaultRate, &kKeepLastRate, &kAsioDefClkSrc,  &kAsioLostBuf,   &kGsifDefClkSrc,
};
constexpr const CardValue* kSaveHead[] = {
    &kSyncBusMaster, &kSyncBusClock, &kStartApp, &kMsgRate, &kMsgDevConflict, &kDmaNumBlocks, &kAsioDefClkSrc,
    &kAsioLostBuf,   &kGsifDefClkSrc, &kClockMode, &kRateMin, &kRateMax,      &kDefaultRate,  &kKeepLastRate,
};

constexpr const char16_t* kMidiOutNames[kMidiOutputs] = {u"MidiOut_0_Source", u"MidiOut_1_Source",
                                                          u"MidiOut_2_Source"};

// csrc0..3_csrcSynced, cnd0_PrefCsrc, cnd0_ClockSwitchMode, cnt0_StartStopMode.
template <class Visit>
void VisitClockValues(Visit&& visit) {
    for (uint32_t i = 0; i < static_cast<uint32_t>(kClockSources); ++i) {
        visit(CardValue{.prefix = u"csrc",
                        .index = i,
                        .name = u"csrcSynced",
                        .offset = offsetof(CardInfo, csrc_synced) + 4 * i,
                        .kind = ValueKind::Flag,
                        .slot = kSlotClock + i});
    }
    constexpr uint32_t after = kSlotClock + kClockSources;
    visit(CardValue{.prefix = u"cnd", .name = u"PrefCsrc", .offset = offsetof(CardInfo, pref_csrc), .slot = after});
    visit(CardValue{.prefix = u"cnd",
                    .name = u"ClockSwitchMode",
                    .offset = offsetof(CardInfo, clock_switch_mode),
                    .slot = after + 1});
    visit(CardValue{.prefix = u"cnt",
                    .name = u"StartStopMode",
                    .offset = offsetof(CardInfo, start_stop_mode),
                    .slot = after + 2});
}

// The eleven values of each MIDI port.
template <class Visit>
void VisitMidiValues(Visit&& visit) {
    constexpr const char16_t* kFilterNames[8] = {u"Filter0x80", u"Filter0x90", u"Filter0xA0", u"Filter0xB0",
                                                 u"Filter0xC0", u"Filter0xD0", u"Filter0xE0", u"Filter0xF0"};
    for (uint32_t port = 0; port < static_cast<uint32_t>(kMidiPorts); ++port) {
        const size_t base = offsetof(CardInfo, midi) + sizeof(MidiPortParameters) * port;
        const uint32_t slot = kSlotMidi + 11 * port;
        visit(CardValue{.prefix = u"midi",
                        .index = port,
                        .name = u"GsifReserved",
                        .offset = base + offsetof(MidiPortParameters, gsif_reserved),
                        .kind = ValueKind::Flag,
                        .slot = slot});
        visit(CardValue{.prefix = u"midi",
                        .index = port,
                        .name = u"OptStream",
                        .offset = base + offsetof(MidiPortParameters, opt_stream),
                        .kind = ValueKind::Flag,
                        .slot = slot + 1});
        visit(CardValue{.prefix = u"midi",
                        .index = port,
                        .name = u"FiltersON",
                        .offset = base + offsetof(MidiPortParameters, filters_on),
                        .kind = ValueKind::Flag,
                        .slot = slot + 2});
        for (uint32_t f = 0; f < 8; ++f) {
            visit(CardValue{.prefix = u"midi",
                            .index = port,
                            .name = kFilterNames[f],
                            .offset = base + offsetof(MidiPortParameters, filter) + sizeof(uint16_t) * f,
                            .kind = ValueKind::Filter,
                            .slot = slot + 3 + f});
        }
    }
}

// Every value of CardInfo that the card key names, in the order of loading.
template <class Visit>
void VisitLoadOrder(Visit&& visit) {
    for (const CardValue* v : kLoadHead) visit(*v);
    VisitClockValues(visit);
    VisitMidiValues(visit);
    visit(kWcTerm);
    visit(kWcMode);
}

uint8_t* At(CardInfo* info, size_t offset) { return reinterpret_cast<uint8_t*>(info) + offset; }
const uint8_t* At(const CardInfo* info, size_t offset) { return reinterpret_cast<const uint8_t*>(info) + offset; }

uint32_t GetField(const CardInfo* info, const CardValue& v) {
    if (v.kind == ValueKind::Filter) {
        uint16_t w;
        std::memcpy(&w, At(info, v.offset), sizeof w);
        return w;
    }
    int32_t w;
    std::memcpy(&w, At(info, v.offset), sizeof w);
    return static_cast<uint32_t>(w);
}

void SetField(CardInfo* info, const CardValue& v, uint32_t raw) {
    switch (v.kind) {
        case ValueKind::Filter: {
            auto w = static_cast<uint16_t>(raw & 0xFFFF);
            std::memcpy(At(info, v.offset), &w, sizeof w);
            break;
        }
        case ValueKind::Flag: {
            int32_t w = raw != 0 ? 1 : 0;
            std::memcpy(At(info, v.offset), &w, sizeof w);
            break;
        }
        case ValueKind::Number: {
            auto w = static_cast<int32_t>(raw);
            std::memcpy(At(info, v.offset), &w, sizeof w);
            break;
        }
    }
}

bool NameOf(const CardValue& v, char16_t* out, size_t capacity) {
    if (v.prefix == nullptr) {
        size_t n = 0;
        while (v.name[n] != 0) ++n;
        if (n + 1 > capacity) return false;
        std::memcpy(out, v.name, (n + 1) * sizeof(char16_t));
        return true;
    }
    return ComposeValueName(out, capacity, v.prefix, v.index, v.name);
}

constexpr CardInfo MakeDefaultCardInfo() {
    CardInfo d{};
    d.start_app = 1;
    d.clock_mode = 2;
    d.restricted_rate_min = 6000;
    d.restricted_rate_max = 192000;
    d.default_rate = 44100;
    d.keep_last_rate = 1;
    d.csrc_synced[0] = 0;
    for (int i = 1; i < kClockSources; ++i) d.csrc_synced[i] = 1;
    for (int32_t& w : d.reserved_76) w = 1;
    d.pref_csrc = 0;
    d.clock_switch_mode = 1;
    d.start_stop_mode = 2;
    d.reserved_144[0] = 2;
    d.reserved_144[1] = 4;
    d.reserved_144[2] = 2;
    d.reserved_160 = 0;
    d.dma_num_blocks = 16;
    d.wc_term = 1;
    d.wc_mode = 4;
    return d;
}

constinit const CardInfo kDefaultCardInfo = MakeDefaultCardInfo();

// One REG_DWORD below an absolute key path; false for a missing key or value, or a value of
// another type or size.
bool QueryDword(const kern::UnicodeString* key_path, const char16_t* value_name, uint32_t* out) {
    if (key_path == nullptr || key_path->Buffer == nullptr || value_name == nullptr) return false;
    kern::Handle key = nullptr;
    if (!kern::NtSuccess(kern::RegOpenKey(&key, key_path))) return false;
    kern::UnicodeString name;
    kern::InitUnicodeString(&name, value_name);
    uint32_t type = kern::REG_NONE;
    uint32_t size = 0;
    uint32_t value = 0;
    kern::NtStatus s = kern::RegQueryValue(key, &name, &type, &value, sizeof value, &size);
    kern::RegCloseKey(key);
    if (!kern::NtSuccess(s) || type != kern::REG_DWORD || size != sizeof value) return false;
    *out = value;
    return true;
}

// The value under `name`, or `fallback` when the key holds no number there; `stored` learns
// what the key holds, as it stands: a value the driver takes otherwise, or refuses later, no
// longer matches once it is stored, so the next save writes what the card uses.
uint32_t LoadWord(const kern::UnicodeString* key_path, const char16_t* name, KeyWord* stored, uint32_t fallback) {
    stored->known = 0;
    uint32_t value = 0;
    if (!QueryDword(key_path, name, &value)) return fallback;
    stored->value = value;
    stored->known = 1;
    return value;
}

// Writes `value` under `name` unless the key holds it already. Only a write that succeeded
// counts as stored: a save that fails part way leaves the rest to the next one.
void SaveWord(const kern::UnicodeString* key_path, const char16_t* name, KeyWord* stored, uint32_t value) {
    if (stored->known != 0 && stored->value == value) return;
    stored->known = 0;
    if (!kern::NtSuccess(WriteDword(key_path, name, value))) return;
    stored->value = value;
    stored->known = 1;
}

// A value from outside that would index past its table keeps what the card has now.
void KeepIfOutside(int32_t* value, int32_t current, int32_t first, int32_t last) {
    if (*value < first || *value > last) *value = current;
}

}  // namespace

const CardInfo& DefaultCardInfo() { return kDefaultCardInfo; }

CardInfo* CardInfoRecord(uint32_t card_number) {
    DriverGlobals* globals = Globals();
    if (globals == nullptr || card_number >= static_cast<uint32_t>(kMaxCards)) return nullptr;
    return &globals->card_info[card_number];
}

void ResetCardInfo(uint32_t card_number, const HardwareIdentity* identity) {
    CardInfo* info = CardInfoRecord(card_number);
    if (info == nullptr) return;
    *info = kDefaultCardInfo;
    if (identity != nullptr) info->identity = *identity;
}

uint32_t ReadDword(const kern::UnicodeString* key_path, const char16_t* value_name, uint32_t default_value) {
    uint32_t value = 0;
    return QueryDword(key_path, value_name, &value) ? value : default_value;
}

kern::NtStatus WriteDword(const kern::UnicodeString* key_path, const char16_t* value_name, uint32_t value) {
    if (key_path == nullptr || key_path->Buffer == nullptr || value_name == nullptr) {
        return kern::STATUS_INVALID_PARAMETER;
    }
    kern::Handle key = nullptr;
    kern::NtStatus s = kern::RegCreateKey(&key, key_path, kern::REG_OPTION_NON_VOLATILE, nullptr);
    if (!kern::NtSuccess(s)) return s;
    kern::UnicodeString name;
    kern::InitUnicodeString(&name, value_name);
    s = kern::RegSetValue(key, &name, kern::REG_DWORD, &value, sizeof value);
    kern::RegCloseKey(key);
    return s;
}

bool ComposeValueName(char16_t* out, size_t capacity, const char16_t* prefix, uint32_t index, const char16_t* name) {
    if (out == nullptr || capacity == 0) return false;
    NameWriter w(out, capacity);
    w.Text(prefix);
    if (w.ok()) w.Number(index).Text(u"_").Text(name);
    // Half a name would be read or written as some other value.
    if (!w.ok()) out[0] = 0;
    return w.ok();
}

void LoadDriverParameters(DriverGlobals* globals) {
    if (globals == nullptr) return;
    globals->wdma_min_mapping_size =
        ReadDword(&globals->parameters_path, u"WDMA_MINMAPPINGSIZE", kDefaultMinMappingSize);
    // A period the timer cannot keep, or one so long that housekeeping never comes, leaves the
    // clock unmeasured and the meters still while the card says it is fine.
    const uint32_t interval = ReadDword(&globals->parameters_path, u"IRQ_TIMERINTERVAL", kDefaultTimerIntervalUs);
    globals->timer_service.interval_us =
        interval >= kMinTimerIntervalUs && interval <= kMaxTimerIntervalUs ? interval : kDefaultTimerIntervalUs;
}

void LoadCardParameters(CardCore* core, CardInfo* working) {
    if (core == nullptr || working == nullptr) return;
    const kern::UnicodeString* path = core->instance != nullptr ? &core->instance->registry_path : nullptr;
    char16_t name[kValueNameCapacity];

    VisitLoadOrder([&](const CardValue& v) {
        core->key_words[v.slot].known = 0;
        if (!NameOf(v, name, kValueNameCapacity)) return;
        uint32_t def = v.has_literal ? static_cast<uint32_t>(v.literal) : GetField(&kDefaultCardInfo, v);
        SetField(working, v, LoadWord(path, name, &core->key_words[v.slot], def));
    });
    for (int i = 0; i < kMidiOutputs; ++i) {
        const uint32_t source = LoadWord(path, kMidiOutNames[i], &core->key_words[kSlotMidiOut + i],
                                         static_cast<uint32_t>(kNoMidiOutSource));
        core->midi_out_source[i] = static_cast<int32_t>(source);
    }
}

bool StoreCardParameters(CardCore* core, const CardInfo* info) {
    if (core == nullptr || info == nullptr) return false;
    CardInfo* card = CardInfoRecord(core->card_number);
    if (card == nullptr) return false;

    // The record may come from user mode and may even be the card's own: work on a copy, which
    // is too large for the kernel stack.
    auto* copy =
        static_cast<CardInfo*>(kern::AllocatePool(kern::PoolType::NonPaged, sizeof(CardInfo), kTagGeneral));
    if (copy == nullptr) return false;
    std::memcpy(copy, info, sizeof(CardInfo));
    CardInfo& next = *copy;

    // The identity comes from identification and the counter at offset 408 from the interrupt
    // path; a record from the Manager carries only stale copies of both.
    next.identity = card->identity;
    next.block_interrupts = card->block_interrupts;

    // Each of these indexes a table (the four clock sources, the word-clock modes, the mixer
    // layouts, the start/stop modes); a value outside it would send the clock and transport code
    // past the end of that table, so the card keeps the value it has. The ASIO default clock
    // indexes the clock list of all cards, which a session checks against its own length.
    KeepIfOutside(&next.pref_csrc, card->pref_csrc, 0, kClockSources - 1);
    KeepIfOutside(&next.sync_bus_clock, card->sync_bus_clock, 0, kClockSources - 1);
    KeepIfOutside(&next.asio_def_clk_src, card->asio_def_clk_src, 0, kLastClockListId);
    KeepIfOutside(&next.gsif_def_clk_src, card->gsif_def_clk_src, 0, kClockSources - 1);
    KeepIfOutside(&next.wc_mode, card->wc_mode, kFirstWcMode, kLastWcMode);
    KeepIfOutside(&next.clock_mode, card->clock_mode, kFirstClockMode, kLastClockMode);
    KeepIfOutside(&next.start_stop_mode, card->start_stop_mode, 0, kLastStartStopMode);

    // Code elsewhere tests flags against 1; store them as a registry load would.
    VisitLoadOrder([&](const CardValue& v) {
        if (v.kind == ValueKind::Flag) SetField(&next, v, GetField(&next, v));
    });

    // The MIDI thru bits follow the GSIF reservation of the ports; re-applying them when one of
    // the four flags changes comes with the MIDI ports and is not there yet.

    *card = next;
    core->accept_any_rev_id = static_cast<uint32_t>(next.accept_any_rev_id);
    core->force_fw_upload = static_cast<uint32_t>(next.force_fw_upload);
    core->dma_loopback = static_cast<uint32_t>(next.dma_loopback);
    kern::FreePool(copy, kTagGeneral);
    return true;
}

void SaveCardParameters(CardCore* core) {
    if (core == nullptr || core->started == 0 || core->last_stage_code != kStageOk) return;
    if (core->instance == nullptr) return;
    const CardInfo* card = CardInfoRecord(core->card_number);
    if (card == nullptr) return;
    // Borrowed settings are the borrower's for a while, not the card's: the key keeps the card's.
    CardInfo* merged = nullptr;
    if (core->lent_info != nullptr) {
        merged = static_cast<CardInfo*>(kern::AllocatePool(kern::PoolType::NonPaged, sizeof(CardInfo), kTagGeneral));
        if (merged == nullptr) return;
        *merged = *card;
        OverlayLentSettings(merged, core->lent_info);
        card = merged;
    }
    const kern::UnicodeString* path = &core->instance->registry_path;
    char16_t name[kValueNameCapacity];
    // Every caller holds the driver-wide mutex, so saves never overlap and what the key holds
    // stays what the last write left there. A value changed while a save runs is written by the
    // next: what is remembered is the word written, not the record.
    auto save = [&](const CardValue& v) {
        // An unchanged value needs no name: most saves change one value or none.
        const KeyWord& stored = core->key_words[v.slot];
        if (stored.known != 0 && stored.value == GetField(card, v)) return;
        if (NameOf(v, name, kValueNameCapacity)) SaveWord(path, name, &core->key_words[v.slot], GetField(card, v));
    };

    for (const CardValue* v : kSaveHead) save(*v);
    VisitClockValues(save);
    // The mixer keeps the wave groups' settings; they go between the clock's and the MIDI values.
    RunCardHooks(core, kHookSave, 0, 0);
    VisitMidiValues(save);
    // Once the clock sources exist, WcTerm and WcMode are taken from the word-clock source.
    save(kWcTerm);
    save(kWcMode);
    for (int i = 0; i < kMidiOutputs; ++i) {
        SaveWord(path, kMidiOutNames[i], &core->key_words[kSlotMidiOut + i],
                 static_cast<uint32_t>(core->midi_out_source[i]));
    }
    if (merged != nullptr) kern::FreePool(merged, kTagGeneral);
}

void OverlayLentSettings(CardInfo* to, const CardInfo* from) {
    if (to == nullptr || from == nullptr) return;
    to->sync_bus_master = from->sync_bus_master;
    to->sync_bus_clock = from->sync_bus_clock;
    static_assert(offsetof(CardInfo, pref_csrc) - offsetof(CardInfo, csrc_synced) == 64);
    std::memcpy(to->csrc_synced, from->csrc_synced, 64);
    to->pref_csrc = from->pref_csrc;
    to->clock_switch_mode = from->clock_switch_mode;
    to->start_stop_mode = from->start_stop_mode;
}

}  // namespace nelvo8
