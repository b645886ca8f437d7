// The card as hardware: recognising it by its Plug and Play hardware id, taking its resources,
// reaching its registers through the register table, and the hardware part of starting it.
#pragma once

#include <cstdint>

#include "driver/core/card.h"
#include "nelvo8/card_info.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

enum IdentifyResult : int32_t {
    kIdentifyMatch = 1,          // vendor, device and firmware revision are ours
    kIdentifyUnknown = 2,        // not our vendor and device: identification fails
    kIdentifyOtherRevision = 3,  // our card with other firmware: firmware-update mode
};

// One row of the supported-hardware table. The codes hold the characters of the hardware id,
// the last character in the lowest byte.
struct SupportedHardware {
    uint32_t vendor;
    uint32_t device;
    uint32_t revision;
    uint32_t hardware_type;
    const char16_t* display_name;
};
inline constexpr SupportedHardware kSupportedHardware[] = {
    {0x35414431, 0x36433330, 0x3032, 0, u"Nelvo 8"},  // VEN_5AD1, DEV_6C30, REV_02
};

// Packs `count` (at most 4) characters, the last one in the lowest byte.
uint32_t PackIdCharacters(const char16_t* chars, uint32_t count);

// Opens the slot's "State" key below its device interface (created volatile when missing). The
// caller closes it. STATUS_INVALID_PARAMETER for a slot above 7 or one without interface link.
kern::NtStatus OpenSlotStateKey(DriverGlobals* globals, uint32_t slot, kern::Handle* state_key);
// The same for a device interface link, before the card has a slot.
kern::NtStatus OpenStateKey(const kern::UnicodeString* link, kern::Handle* state_key);
// Writes "DisplayName" into the slot's "State" key.
kern::NtStatus WriteDisplayName(DriverGlobals* globals, uint32_t slot, const char16_t* text);

// Reads the PDO's hardware id and finds the card in the supported-hardware table.
// On success `*result` is kIdentifyMatch or kIdentifyOtherRevision, `*identity` holds the codes
// and the row's hardware type, `*display_name` (when asked for) the row's name, and
// "DisplayName" has been written into the slot's "State" key. An id that is not ours, or that
// does not have the form PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssssss&REV_rr, gives
// STATUS_UNSUCCESSFUL with kIdentifyUnknown and writes nothing. A failing query is returned as
// it is.
kern::NtStatus IdentifyHardware(DriverGlobals* globals, kern::DeviceObject* pdo, uint32_t slot,
                                IdentifyResult* result, HardwareIdentity* identity,
                                const char16_t** display_name = nullptr);

// Registers must lie inside the mapped memory range: the highest one sits at 0xE0.
inline constexpr uint32_t kRegisterWindowBytes = 0xE4;

// Records the translated resources in the instance and maps the memory range uncached. Exactly
// one memory range of at least kRegisterWindowBytes, one interrupt and no port range are
// accepted; anything else is STATUS_DEVICE_CONFIGURATION_ERROR. A mapping that fails is
// STATUS_INVALID_ADDRESS. A mapping made here stays, also on failure, until UnmapResources.
kern::NtStatus ParseResources(const kern::ResourceList* resources, CardInstance* instance);
void UnmapResources(CardInstance* instance);

// Ids from here on reach the words of ids 4 to 13 again, with shadows of their own: the read side
// of those offsets holds other registers than the write side.
inline constexpr uint32_t kFirstAliasRegister = 30;

// Byte offset of a register id (below kRegisterCount) in the window.
constexpr uint32_t RegisterOffset(uint32_t id) {
    if (id <= kRegDmaBlocks) return 4 * (id + 1);
    if (id < kRegStatus) return 0x80 + 4 * (id - kRegSpeedMode);
    if (id == kRegStatus) return 0;
    return 0x80 + 4 * (id - kFirstAliasRegister);
}

// Fills the 40 slots from the mapped window; every shadow starts at 0.
void BuildRegisterTable(CardCore* core, volatile uint32_t* window);
// Control registers are write-only: the shadow is the only record of what they hold, so every
// change is made on the shadow and the whole word written.
void WriteRegister(CardCore* core, uint32_t id, uint32_t value);
void SetBits(CardCore* core, uint32_t id, uint32_t bits);
void ClearBits(CardCore* core, uint32_t id, uint32_t bits);
// Reads the hardware (status and meter registers); 0xFFFFFFFF for an id without a register.
uint32_t ReadRegister(CardCore* core, uint32_t id);
uint32_t RegisterShadow(const CardCore* core, uint32_t id);

// The hardware part of starting the card: DMA base address, card control, DMA block count and
// loopback, status check. 1 when done (also when already started), kStageNoCore without a core,
// kStageStatusError when the status word shows an error.
int32_t HardwareStart(CardCore* core);

}  // namespace nelvo8
