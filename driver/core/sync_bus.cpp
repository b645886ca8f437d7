#include "driver/core/sync_bus.h"

#include "driver/support/kernel_string.h"

#include "driver/core/clock.h"
#include "driver/core/core_lock.h"
#include "driver/core/register_access.h"
#include "driver/core/identify.h"
#include "driver/core/parameters.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

namespace {

constexpr const char16_t* kTdmKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\KorvatTdm";
constexpr const char16_t* kChannelStem = u"\\usage-chn";
constexpr const char16_t* kByPass = u"ByPass";
constexpr const char16_t* kProduct = u"Product";
constexpr const char16_t* kCardNumber = u"CardNumber";

constexpr uint32_t kTdmChannels = 32;
// Channels 0..7 are the ones the card's outputs place on the bus; the clock binding lasts while
// any of them is on.
constexpr uint32_t kOutputChannels = 0xFF;

// Room for the key path of any channel, and for a product name read back.
constexpr uint32_t kPathCharacters = 128;
constexpr uint32_t kProductCharacters = 64;

bool ValidChannel(uint32_t channel) {
    return channel < kTdmChannels;
}

const char16_t* DisplayName(const CardCore* core) {
    if (core->instance != nullptr && core->instance->display_name != nullptr) return core->instance->display_name;
    return kSupportedHardware[0].display_name;
}

// "...\KorvatTdm\usage-chn<n>" into `path`, whose buffer holds kPathCharacters characters.
bool BuildChannelPath(uint32_t channel, kern::UnicodeString* path, char16_t* buffer) {
    if (!ValidChannel(channel)) return false;
    NameWriter w(buffer, kPathCharacters);
    w.Text(kTdmKey).Text(kChannelStem).Number(channel);
    *path = w.Counted();
    return w.ok();
}

// A non-zero "ByPass" turns the whole reservation scheme off.
bool Bypassed() {
    kern::UnicodeString path;
    kern::InitUnicodeString(&path, kTdmKey);
    kern::Handle key = nullptr;
    if (!kern::NtSuccess(kern::RegOpenKey(&key, &path))) return false;
    uint32_t value = 0;
    bool on = kern::NtSuccess(kern::RegQueryDword(key, kByPass, &value)) && value != 0;
    kern::RegCloseKey(key);
    return on;
}

// Reads "Product" as a zero-terminated string; false when it is missing, of another type or
// longer than the buffer.
bool ReadProduct(kern::Handle key, char16_t* buffer, uint32_t characters) {
    kern::UnicodeString name;
    kern::InitUnicodeString(&name, kProduct);
    uint32_t type = 0;
    uint32_t size = 0;
    const uint32_t capacity = (characters - 1) * sizeof(char16_t);
    if (!kern::NtSuccess(kern::RegQueryValue(key, &name, &type, buffer, capacity, &size))) return false;
    if (type != kern::REG_SZ || size > capacity) return false;
    buffer[size / sizeof(char16_t)] = u'\0';
    return true;
}

bool SameText(const char16_t* a, const char16_t* b) {
    while (*a != u'\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

uint32_t TextBytes(const char16_t* text) {
    uint32_t n = 0;
    while (text[n] != u'\0') ++n;
    return (n + 1) * static_cast<uint32_t>(sizeof(char16_t));
}

void SwitchBusClocking(CardCore* core) {
    WriteRegister(core, kRegClockSelect, (RegisterShadow(core, kRegClockSelect) & ~kSelectUpperBits) | kSelectBusBits);
    SetBits(core, kRegClockSelect, kBusClocking);
}

// Nobody may take the bus clock from this card while it drives the TDM bus without a bus clock
// of its own to follow: it becomes master.
void BecomeMaster(CardCore* core) {
    if (core->clock.selected == kSourceSyncBus) {
        core->clock.selected = kSourceInternal;
        SelectClockSource(core, kSourceInternal);
    }
    core->sync_bus.master = 1;
    if (CardInfo* info = CardInfoRecord(core->card_number)) info->sync_bus_master = 1;
    SetBits(core, kRegSyncBus, kSyncBusMasterBit);
}

// The claim of `channel` as the registry holds it, whatever "ByPass" says: 1 when there is none
// or it is this card's (`owned` tells which), kTdmClaimedElsewhere when another card holds it.
int32_t InspectClaim(CardCore* core, uint32_t channel, uint32_t* owned) {
    if (owned != nullptr) *owned = 0;
    char16_t buffer[kPathCharacters];
    kern::UnicodeString path;
    if (!BuildChannelPath(channel, &path, buffer)) return kTdmNoPath;

    kern::Handle key = nullptr;
    kern::NtStatus status = kern::RegOpenKey(&key, &path);
    if (status == kern::STATUS_OBJECT_NAME_NOT_FOUND) return 1;
    // A claim that exists but cannot be looked at is nobody's to take.
    if (!kern::NtSuccess(status)) return kTdmRegistryFailed;

    char16_t product[kProductCharacters];
    uint32_t card_number = 0;
    // A card number no card can have is no claim of a card either.
    if (!ReadProduct(key, product, kProductCharacters) ||
        !kern::NtSuccess(kern::RegQueryDword(key, kCardNumber, &card_number)) || card_number >= kMaxCards) {
        // Whoever left this claim did not finish it: it is abandoned.
        bool deleted = kern::NtSuccess(kern::RegDeleteKey(key));
        kern::RegCloseKey(key);
        return deleted ? 1 : kTdmRegistryFailed;
    }
    kern::RegCloseKey(key);
    bool mine = SameText(product, DisplayName(core)) && card_number == core->card_number;
    if (owned != nullptr) *owned = mine ? 1 : 0;
    return mine ? 1 : kTdmClaimedElsewhere;
}

// Deletes the claim of `channel` when it is this card's; another card's claim stays.
int32_t DeleteOwnClaim(CardCore* core, uint32_t channel) {
    uint32_t owned = 0;
    int32_t check = InspectClaim(core, channel, &owned);
    if (check == kTdmClaimedElsewhere) return 1;
    if (check != 1 || owned == 0) return check;

    char16_t buffer[kPathCharacters];
    kern::UnicodeString path;
    if (!BuildChannelPath(channel, &path, buffer)) return kTdmNoPath;
    kern::Handle key = nullptr;
    if (!kern::NtSuccess(kern::RegOpenKey(&key, &path))) return kTdmRegistryFailed;
    bool deleted = kern::NtSuccess(kern::RegDeleteKey(key));
    kern::RegCloseKey(key);
    return deleted ? 1 : kTdmRegistryFailed;
}

}  // namespace

int32_t CheckTdmChannel(CardCore* core, uint32_t channel, uint32_t* owned) {
    if (owned != nullptr) *owned = 0;
    if (core == nullptr) return kTdmNoPath;
    if (Bypassed()) return 1;
    return InspectClaim(core, channel, owned);
}

int32_t ClaimTdmChannel(CardCore* core, uint32_t channel) {
    if (core == nullptr) return kTdmNoPath;
    if (Bypassed()) return 1;
    char16_t buffer[kPathCharacters];
    kern::UnicodeString path;
    if (!BuildChannelPath(channel, &path, buffer)) return kTdmNoPath;

    kern::Handle key = nullptr;
    if (!kern::NtSuccess(kern::RegCreateKey(&key, &path, kern::REG_OPTION_NON_VOLATILE, nullptr))) {
        kern::UnicodeString base;
        kern::InitUnicodeString(&base, kTdmKey);
        kern::Handle parent = nullptr;
        if (kern::NtSuccess(kern::RegCreateKey(&parent, &base, kern::REG_OPTION_NON_VOLATILE, nullptr))) {
            kern::RegCloseKey(parent);
        }
        if (!kern::NtSuccess(kern::RegCreateKey(&key, &path, kern::REG_OPTION_NON_VOLATILE, nullptr))) {
            return kTdmRegistryFailed;
        }
    }
    const char16_t* name = DisplayName(core);
    kern::UnicodeString product;
    kern::InitUnicodeString(&product, kProduct);
    bool written = kern::NtSuccess(kern::RegSetValue(key, &product, kern::REG_SZ, name, TextBytes(name))) &&
                   kern::NtSuccess(kern::RegSetDword(key, kCardNumber, core->card_number));
    kern::RegCloseKey(key);
    return written ? 1 : kTdmNoPath;
}

int32_t UnclaimTdmChannel(CardCore* core, uint32_t channel) {
    if (core == nullptr) return kTdmNoPath;
    if (Bypassed()) return 1;
    return DeleteOwnClaim(core, channel);
}

void ReleaseAllTdmClaims(CardCore* core) {
    if (core == nullptr) return;
    // "ByPass" only stops claims from being looked at; one left standing would come back into
    // force the day it is turned off.
    for (uint32_t channel = 0; channel < kTdmChannels; ++channel) DeleteOwnClaim(core, channel);
}

int32_t SetTdmChannel(CardCore* core, uint32_t channel, bool on) {
    if (core == nullptr || !ValidChannel(channel)) return kTdmNoPath;
    // The clock selection and the sync-bus register are the clock's, under the core's mutex.
    CoreLock lock(core);
    SyncBusState& bus = core->sync_bus;
    const uint32_t bit = 1u << channel;

    if (!on) {
        if ((bus.tdm_mask & bit) == 0) return 1;
        bus.tdm_mask &= ~bit;
        WriteRegister(core, kRegTdmDrive, bus.tdm_mask);
        if ((bus.tdm_mask & kOutputChannels) == 0 && bus.binding_held != 0) {
            ReleaseClient(core, &bus.tdm_client);
            bus.binding_held = 0;
        }
        return UnclaimTdmChannel(core, channel);
    }

    if ((bus.tdm_mask & bit) != 0) return 1;
    int32_t check = CheckTdmChannel(core, channel, nullptr);
    if (check != 1) return check;
    if (core->clock.switch_mode != 0 && !SourceLocked(core, kSourceSyncBus)) BecomeMaster(core);
    bool bound_now = false;
    if (bus.master == 0 && bus.binding_held == 0) {
        uint32_t requested = core->groups[1].play[0].requested_source;
        bus.tdm_client = ClockClient{};
        bus.tdm_client.requested = requested;
        bus.tdm_client.source = kNoSource;
        if (BindClient(core, &bus.tdm_client, requested) != kClockOk) return kSourceUnavailable;
        bus.binding_held = 1;
        bound_now = true;
    }
    int32_t claim = ClaimTdmChannel(core, channel);
    if (claim != 1) {
        // The channel stays off; a binding made for it alone goes with it.
        if (bound_now && (bus.tdm_mask & kOutputChannels) == 0) {
            ReleaseClient(core, &bus.tdm_client);
            bus.binding_held = 0;
        }
        return claim;
    }
    bus.tdm_mask |= bit;
    WriteRegister(core, kRegTdmDrive, bus.tdm_mask);
    return 1;
}

uint32_t TestTdmChannel(const CardCore* core, uint32_t channel) {
    if (core == nullptr || !ValidChannel(channel)) return 0;
    return core->sync_bus.tdm_mask & (1u << channel);
}

void BusClockingWatch(CardCore* core) {
    if (core == nullptr) return;
    uint32_t status = ReadRegister(core, kRegMixerStatus);
    // The same bit, debounced, drives the mute lock of the card's TDM channels: the mixer's scan,
    // which runs in the same housekeeping through its hook.
    bool bit0 = (status & kMixerStatusLock) != 0;
    uint32_t select = RegisterShadow(core, kRegClockSelect);
    if ((select & kBusClocking) != 0) {
        if (bit0) {
            ++core->sync_bus.clocking_readings;
        } else {
            ClearBits(core, kRegClockSelect, kBusClocking);
        }
    } else if (bit0 && (select & kSelectBusBits) == kSelectBusBits && SourceLocked(core, kSourceTdmBus)) {
        SwitchBusClocking(core);
        core->sync_bus.clocking_readings = 0;
    }
}

uint32_t SyncBusStateWord(const CardCore* core) {
    const bool bus_clocking = (RegisterShadow(core, kRegClockSelect) & kBusClocking) != 0;
    return (bus_clocking ? 1u : 0u) | (core->sync_bus.binding_held != 0 ? 2u : 0u);
}

}  // namespace nelvo8
