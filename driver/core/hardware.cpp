/*
 * Identifies a card from its PCI hardware id string, maps its register window from the translated
 * resources, and drives its registers through a per-card table of slots, each holding a mapped
 * address and a shadow of the last value written. IdentifyHardware queries the id, checks its
 * fixed layout, packs the vendor, device and revision characters and looks them up in
 * kSupportedHardware, recording the name under the interface's volatile State key. ParseResources
 * maps the window before BuildRegisterTable points the slots into it. HardwareStart then programs
 * DMA and card control through those slots.
 */
#include "driver/core/hardware.h"

#include "driver/core/clock.h"
#include "driver/core/dma.h"
#include "driver/core/parameters.h"
#include "driver/core/pool_tags.h"

namespace nelvo8 {

// These checks tie RegisterOffset to the register map: an id change that moves a register fails
// the build instead of writing another word.
static_assert(RegisterOffset(kRegDmaBase) == 0x04 && RegisterOffset(kRegDmaBlocks) == 0x10);
static_assert(RegisterOffset(kRegSpeedMode) == 0x80 && RegisterOffset(kRegMidiThru) == 0xE0);
static_assert(RegisterOffset(kRegStatus) == 0x00);
static_assert(RegisterOffset(kFirstAliasRegister) == RegisterOffset(kRegSpeedMode));
static_assert(RegisterOffset(kRegMidiData) == RegisterOffset(kRegGatedMeterSelect));
// The last register's word ends exactly at kRegisterWindowBytes, so the length check in
// ParseResources covers every register the table can reach.
static_assert(RegisterOffset(kRegMidiThru) + 4 == kRegisterWindowBytes);

namespace {

// The hardware id query starts small and grows to what the property reports; an id beyond this
// is no id of a PCI function.
constexpr uint32_t kFirstIdQueryBytes = 150;
constexpr uint32_t kMaxIdQueryBytes = 0x8000;

// PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssssss&REV_rr: where the codes sit in the first string.
constexpr uint32_t kVendorAt = 8;
// In characters: "PCI\VEN_" is 8, so the vendor fills 8..11, "&DEV_" 12..16, the device 17..20,
// "&SUBSYS_" 21..28, the subsystem 29..36, "&REV_" 37..41 and the revision 42..43, giving 44.
constexpr uint32_t kDeviceAt = 17;
constexpr uint32_t kSubsystemAt = 29;
constexpr uint32_t kRevisionAt = 42;
constexpr uint32_t kIdCharacters = 44;

// Compares only up to the literal's terminator, so text may continue past it; the caller must make
// sure text holds that many characters, which WellFormedId does by checking the length first.
bool Matches(const char16_t* text, const char16_t* literal) {
    for (; *literal != 0; ++text, ++literal) {
        if (*text != *literal) return false;
    }
    return true;
}

// Accepts both cases of A to F; the packed code keeps each character as given, so the table lookup
// compares case exactly.
bool HexDigits(const char16_t* text, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        char16_t c = text[i];
        bool hex = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
        if (!hex) return false;
    }
    return true;
}

// The packing below reads fixed positions; a shorter id, or one of another shape, would hand it
// characters of something else (or bytes past the string).
bool WellFormedId(const char16_t* id, uint32_t characters) {
    // Counts at most `characters`, so a buffer without a terminator is not read past its reported
    // size; any id shorter than 44 characters is rejected before the fixed-position checks.
    uint32_t length = 0;
    while (length < characters && id[length] != 0) ++length;
    if (length < kIdCharacters) return false;
    // Each && stops at the first mismatch; with at least 44 characters present none of these reads
    // passes the end.
    return Matches(id, u"PCI\\VEN_") && HexDigits(id + kVendorAt, 4) && Matches(id + kVendorAt + 4, u"&DEV_") &&
           HexDigits(id + kDeviceAt, 4) && Matches(id + kDeviceAt + 4, u"&SUBSYS_") &&
           HexDigits(id + kSubsystemAt, 8) && Matches(id + kSubsystemAt + 8, u"&REV_") &&
           HexDigits(id + kRevisionAt, 2);
}

// The hardware id property in a zeroed buffer of twice the length asked for, so that the string
// always ends in zeros. The caller frees it with kTagStringQuery.
kern::NtStatus QueryHardwareId(kern::DeviceObject* pdo, char16_t** id, uint32_t* characters) {
    *id = nullptr;
    *characters = 0;
    // Lengths are in bytes; the buffer is twice the asked size and zeroed, so the half the
    // property may fill is always followed by zeros.
    uint32_t length = kFirstIdQueryBytes;
    for (;;) {
        auto* buffer =
            static_cast<char16_t*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, 2 * size_t{length}, kTagStringQuery));
        if (buffer == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
        uint32_t reported = 0;
        // On STATUS_BUFFER_TOO_SMALL, `reported` sets the next size: 150 asked and 200 reported
        // gives a second query of 200 bytes in a 400-byte buffer. On success the character count
        // is the smaller of reported and asked bytes halved, e.g. 88 bytes gives 44.
        kern::NtStatus s = kern::GetDeviceProperty(pdo, kern::DeviceProperty::HardwareId, length, buffer, &reported);
        if (s == kern::STATUS_BUFFER_TOO_SMALL) {
            kern::FreePool(buffer, kTagStringQuery);
            // A length that does not grow would ask the same question forever.
            if (reported <= length || reported > kMaxIdQueryBytes) return kern::STATUS_UNSUCCESSFUL;
            length = reported;
            continue;
        }
        // Any other failure frees the buffer, so *id stays null for the caller.
        if (!kern::NtSuccess(s)) {
            kern::FreePool(buffer, kTagStringQuery);
            return s;
        }
        *id = buffer;
        *characters = (reported < length ? reported : length) / sizeof(char16_t);
        return s;
    }
}

// Null for an id outside the table or a slot with no mapped address, which turns register writes
// into no-ops and reads into all ones before BuildRegisterTable has a window.
RegisterSlot* Slot(CardCore* core, uint32_t id) {
    if (core == nullptr || id >= kRegisterCount) return nullptr;
    RegisterSlot* slot = &core->registers.slots[id];
    return slot->address != nullptr ? slot : nullptr;
}

}  // namespace

// Shifts each character's low byte in from the right, so the first ends highest: u"12" with count
// 2 gives 0x3132, u"ABCD" gives 0x41424344; a count above four reads only the first four.
uint32_t PackIdCharacters(const char16_t* chars, uint32_t count) {
    uint32_t code = 0;
    for (uint32_t i = 0; i < count && i < 4; ++i) code = code << 8 | (static_cast<uint32_t>(chars[i]) & 0xFF);
    return code;
}

// Clears *state_key first so every failure leaves the caller with null; the slot must be below
// kMaxCards to index globals->slots.
kern::NtStatus OpenSlotStateKey(DriverGlobals* globals, uint32_t slot, kern::Handle* state_key) {
    if (state_key == nullptr) return kern::STATUS_INVALID_PARAMETER;
    *state_key = nullptr;
    if (globals == nullptr || slot >= static_cast<uint32_t>(kMaxCards)) return kern::STATUS_INVALID_PARAMETER;
    return OpenStateKey(&globals->slots[slot].interface_link, state_key);
}

kern::NtStatus OpenStateKey(const kern::UnicodeString* link, kern::Handle* state_key) {
    if (state_key == nullptr) return kern::STATUS_INVALID_PARAMETER;
    *state_key = nullptr;
    if (link == nullptr || link->Buffer == nullptr || link->Length == 0) return kern::STATUS_INVALID_PARAMETER;
    kern::Handle interface_key = nullptr;
    // The interface key is only a parent: it is closed right after the subkey call, whatever its
    // outcome.
    kern::NtStatus s = kern::OpenDeviceInterfaceRegistryKey(link, &interface_key);
    if (!kern::NtSuccess(s)) return s;
    kern::UnicodeString name;
    kern::InitUnicodeString(&name, u"State");
    // REG_OPTION_VOLATILE keeps the State key in memory only, so values written below it do not
    // survive a system restart.
    s = kern::RegCreateSubKey(state_key, interface_key, &name, kern::REG_OPTION_VOLATILE, nullptr);
    kern::RegCloseKey(interface_key);
    if (!kern::NtSuccess(s)) *state_key = nullptr;
    return s;
}

kern::NtStatus WriteDisplayName(DriverGlobals* globals, uint32_t slot, const char16_t* text) {
    if (text == nullptr) return kern::STATUS_INVALID_PARAMETER;
    uint32_t characters = 0;
    while (text[characters] != 0) ++characters;
    kern::Handle state = nullptr;
    kern::NtStatus s = OpenSlotStateKey(globals, slot, &state);
    if (!kern::NtSuccess(s)) return s;
    kern::UnicodeString name;
    kern::InitUnicodeString(&name, u"DisplayName");
    // The size counts the terminator: "Nelvo 8" is 7 characters, so 16 bytes are written.
    s = kern::RegSetValue(state, &name, kern::REG_SZ, text, (characters + 1) * sizeof(char16_t));
    kern::RegCloseKey(state);
    return s;
}

kern::NtStatus IdentifyHardware(DriverGlobals* globals, kern::DeviceObject* pdo, uint32_t slot,
                                IdentifyResult* result, HardwareIdentity* identity, const char16_t** display_name) {
    // identity and display_name are reset before the query, so any failure leaves them empty.
    if (pdo == nullptr || result == nullptr || identity == nullptr) return kern::STATUS_INVALID_PARAMETER;
    *identity = HardwareIdentity{};
    if (display_name != nullptr) *display_name = nullptr;

    char16_t* id = nullptr;
    uint32_t characters = 0;
    kern::NtStatus s = QueryHardwareId(pdo, &id, &characters);
    if (!kern::NtSuccess(s)) return s;
    // A malformed id is reported as kIdentifyUnknown, the same as a card of another vendor or
    // device.
    if (!WellFormedId(id, characters)) {
        kern::FreePool(id, kTagStringQuery);
        *result = kIdentifyUnknown;
        return kern::STATUS_UNSUCCESSFUL;
    }
    // The subsystem is checked for form only and never compared with the table.
    identity->vendor = PackIdCharacters(id + kVendorAt, 4);
    identity->device = PackIdCharacters(id + kDeviceAt, 4);
    identity->revision = PackIdCharacters(id + kRevisionAt, 2);
    kern::FreePool(id, kTagStringQuery);

    // First pass matches vendor and device only; it decides whether the card is known at all, and
    // its row supplies the type and name kept when no revision matches.
    const SupportedHardware* row = nullptr;
    for (const auto& r : kSupportedHardware) {
        if (r.vendor == identity->vendor && r.device == identity->device) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        *result = kIdentifyUnknown;
        return kern::STATUS_UNSUCCESSFUL;
    }
    identity->hardware_type = row->hardware_type;
    if (display_name != nullptr) *display_name = row->display_name;
    // The Manager shows the name even of a card that ends in firmware-update mode.
    WriteDisplayName(globals, slot, row->display_name);

    // Second pass also requires the revision; a hit replaces type and name with that row's and
    // rewrites DisplayName, otherwise the result is kIdentifyOtherRevision with the first row's
    // values.
    for (const auto& r : kSupportedHardware) {
        if (r.vendor == identity->vendor && r.device == identity->device && r.revision == identity->revision) {
            identity->hardware_type = r.hardware_type;
            if (display_name != nullptr) *display_name = r.display_name;
            WriteDisplayName(globals, slot, r.display_name);
            *result = kIdentifyMatch;
            return kern::STATUS_SUCCESS;
        }
    }
    *result = kIdentifyOtherRevision;
    return kern::STATUS_SUCCESS;
}

kern::NtStatus ParseResources(const kern::ResourceList* resources, CardInstance* instance) {
    if (instance == nullptr) return kern::STATUS_INVALID_PARAMETER;
    // A restart brings a new list; the window of the old one must not stay mapped.
    UnmapResources(instance);
    CardResources* r = &instance->resources;
    r->memory_count = 0;
    r->interrupt_count = 0;
    r->port_count = 0;
    // Counts are zeroed before any early return, so a failure never leaves counts from a previous
    // list.
    if (resources == nullptr || resources->Count == 0) return kern::STATUS_DEVICE_CONFIGURATION_ERROR;
    // Only the first full descriptor is read; a Count above kMaxPartialDescriptors is refused
    // before the loop indexes Partial.
    const kern::FullResourceDescriptor& full = resources->List[0];
    if (full.Count > kern::kMaxPartialDescriptors) return kern::STATUS_DEVICE_CONFIGURATION_ERROR;

    bool window_too_small = false;
    for (uint32_t i = 0; i < full.Count; ++i) {
        const kern::PartialResourceDescriptor& d = full.Partial[i];
        switch (d.Type) {
            case kern::CmResourceTypeMemory:
                // The post-increment counts every memory range but maps only the first; a second
                // one still fails the check after the loop.
                if (r->memory_count++ != 0) break;
                // Every register access goes through the mapping; one shorter than the register
                // table would let them reach past it.
                if (d.Memory.Length < kRegisterWindowBytes) {
                    window_too_small = true;
                    break;
                }
                // The whole reported length is mapped, and that same length is kept for
                // UnmapResources.
                r->registers = kern::MapIoSpace(d.Memory.Start, d.Memory.Length, kern::CacheType::NonCached);
                if (r->registers == nullptr) return kern::STATUS_INVALID_ADDRESS;
                r->register_start = d.Memory.Start;
                r->register_length = d.Memory.Length;
                r->memory_flags = d.Flags;
                break;
            case kern::CmResourceTypeInterrupt:
                // Likewise only the first interrupt is recorded; extra ones are counted so the
                // final check can refuse them.
                if (r->interrupt_count++ != 0) break;
                r->interrupt_level = d.Interrupt.Level;
                r->interrupt_vector = d.Interrupt.Vector;
                r->interrupt_affinity = d.Interrupt.Affinity;
                r->interrupt_flags = d.Flags;
                break;
            case kern::CmResourceTypePort:
                if (r->port_count++ != 0) break;
                r->port_start = d.Port.Start;
                r->port_length = d.Port.Length;
                break;
            default:
                break;
        }
    }
    // Example: one memory range of 0x100 bytes and one interrupt passes; add any port range, or
    // give a 0x80-byte window, and the list is refused.
    if (window_too_small || r->memory_count != 1 || r->interrupt_count != 1 || r->port_count != 0) {
        return kern::STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return kern::STATUS_SUCCESS;
}

void UnmapResources(CardInstance* instance) {
    // A second call returns here, because registers is cleared below.
    if (instance == nullptr || instance->resources.registers == nullptr) return;
    kern::UnmapIoSpace(instance->resources.registers, instance->resources.register_length);
    instance->resources.registers = nullptr;
    instance->resources.register_length = 0;
    instance->resources.register_start = 0;
}

void BuildRegisterTable(CardCore* core, volatile uint32_t* window) {
    if (core == nullptr) return;
    for (uint32_t id = 0; id < kRegisterCount; ++id) {
        RegisterSlot& slot = core->registers.slots[id];
        slot.id = id;
        // window is a word pointer, so the byte offset is divided by four: offset 0x80 lands 32
        // words in. A null window leaves every address null.
        slot.address = window != nullptr ? window + RegisterOffset(id) / sizeof(uint32_t) : nullptr;
        // Shadows restart at zero because the write-only registers cannot be read back.
        slot.shadow = 0;
    }
}

void WriteRegister(CardCore* core, uint32_t id, uint32_t value) {
    RegisterSlot* slot = Slot(core, id);
    if (slot == nullptr) return;
    // The shadow is updated first and the full word written from it, so later SetBits and
    // ClearBits build on this value.
    slot->shadow = value;
    kern::WriteRegisterUlong(slot->address, slot->shadow);
}

void SetBits(CardCore* core, uint32_t id, uint32_t bits) {
    RegisterSlot* slot = Slot(core, id);
    if (slot == nullptr) return;
    // Merges into the last written value, e.g. shadow 0x01 with bits 0x04 writes 0x05.
    slot->shadow |= bits;
    kern::WriteRegisterUlong(slot->address, slot->shadow);
}

void ClearBits(CardCore* core, uint32_t id, uint32_t bits) {
    RegisterSlot* slot = Slot(core, id);
    if (slot == nullptr) return;
    // E.g. shadow 0x05 with bits 0x04 writes 0x01.
    slot->shadow &= ~bits;
    kern::WriteRegisterUlong(slot->address, slot->shadow);
}

uint32_t ReadRegister(CardCore* core, uint32_t id) {
    RegisterSlot* slot = Slot(core, id);
    // All ones marks an unmapped or out-of-range id; a read never touches the shadow.
    return slot != nullptr ? kern::ReadRegisterUlong(slot->address) : 0xFFFFFFFFu;
}

// Returns the stored shadow without touching hardware, also for slots never mapped; an
// out-of-range id gives 0, the same as a shadow never written.
uint32_t RegisterShadow(const CardCore* core, uint32_t id) {
    if (core == nullptr || id >= kRegisterCount) return 0;
    return core->registers.slots[id].shadow;
}

int32_t HardwareStart(CardCore* core) {
    if (core == nullptr || core->instance == nullptr) return kStageNoCore;
    // A started card returns success without reprogramming anything.
    if (core->started != 0) return kStageOk;
    const CardInfo* info = CardInfoRecord(core->card_number);
    if (info == nullptr) return kStageNoCore;

    // The block count is programmed anew below, so no ASIO session holds it any more; the ASIO
    // engine offers its buffer sizes from this table.
    DmaGlobals& dma = Dma();
    dma.asio_holders = 0;
    // Entries are 32, 48, 64 and so on in steps of 16, one per index below kBufferSizeCount.
    for (int i = 0; i < kBufferSizeCount; ++i) dma.buffer_sizes[i] = 32 + 16 * static_cast<uint32_t>(i);

    // Only the low 32 bits of the DMA logical address go to the base register.
    WriteRegister(core, kRegDmaBase, static_cast<uint32_t>(core->instance->dma_logical & 0xFFFFFFFFu));
    SetBits(core, kRegCardControl, kCardControlStart);
    // Carries the card info's DMA block count and its revision, firmware-upload and loopback flags
    // to SetDmaBlocks.
    const BlockRequest request{info->dma_num_blocks, info->accept_any_rev_id, info->force_fw_upload,
                               info->dma_loopback};
    SetDmaBlocks(core, &request);

    // Any error bit stops the start here, before hardware_ready is set, groups are activated or
    // clock settings applied.
    if ((ReadRegister(core, kRegStatus) & kStatusErrorBits) != 0) return kStageStatusError;
    core->hardware_ready = 1;

    // Groups are marked active before clock settings are applied and before any start hook runs,
    // so each hook sees an active group.
    for (WaveGroup& group : core->groups) group.active = 1;
    ApplyClockSettings(core);
    for (WaveGroup& group : core->groups) {
        if (group.start_hook != nullptr) group.start_hook(core, &group);
    }
    return kStageOk;
}

}  // namespace nelvo8
