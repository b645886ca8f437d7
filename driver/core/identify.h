// Recognising the card by its Plug and Play hardware id.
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

}  // namespace nelvo8
