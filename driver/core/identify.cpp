#include "driver/core/identify.h"

#include "driver/core/state_key.h"
#include "driver/support/pool_tags.h"

namespace nelvo8 {

namespace {

// The hardware id query starts small and grows to what the property reports; an id beyond this
// is no id of a PCI function.
constexpr uint32_t kFirstIdQueryBytes = 150;
constexpr uint32_t kMaxIdQueryBytes = 0x8000;

// PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssssss&REV_rr: where the codes sit in the first string.
constexpr uint32_t kVendorAt = 8;
constexpr uint32_t kDeviceAt = 17;
constexpr uint32_t kSubsystemAt = 29;
constexpr uint32_t kRevisionAt = 42;
constexpr uint32_t kIdCharacters = 44;

bool Matches(const char16_t* text, const char16_t* literal) {
    for (; *literal != 0; ++text, ++literal) {
        if (*text != *literal) return false;
    }
    return true;
}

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
    uint32_t length = 0;
    while (length < characters && id[length] != 0) ++length;
    if (length < kIdCharacters) return false;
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
    uint32_t length = kFirstIdQueryBytes;
    for (;;) {
        auto* buffer =
            static_cast<char16_t*>(kern::AllocatePoolZero(kern::PoolType::NonPaged, 2 * size_t{length}, kTagStringQuery));
        if (buffer == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
        uint32_t reported = 0;
        kern::NtStatus s = kern::GetDeviceProperty(pdo, kern::DeviceProperty::HardwareId, length, buffer, &reported);
        if (s == kern::STATUS_BUFFER_TOO_SMALL) {
            kern::FreePool(buffer, kTagStringQuery);
            // A length that does not grow would ask the same question forever.
            if (reported <= length || reported > kMaxIdQueryBytes) return kern::STATUS_UNSUCCESSFUL;
            length = reported;
            continue;
        }
        if (!kern::NtSuccess(s)) {
            kern::FreePool(buffer, kTagStringQuery);
            return s;
        }
        *id = buffer;
        *characters = (reported < length ? reported : length) / sizeof(char16_t);
        return s;
    }
}

}  // namespace

uint32_t PackIdCharacters(const char16_t* chars, uint32_t count) {
    uint32_t code = 0;
    for (uint32_t i = 0; i < count && i < 4; ++i) code = code << 8 | (static_cast<uint32_t>(chars[i]) & 0xFF);
    return code;
}

kern::NtStatus IdentifyHardware(DriverGlobals* globals, kern::DeviceObject* pdo, uint32_t slot,
                                IdentifyResult* result, HardwareIdentity* identity, const char16_t** display_name) {
    if (pdo == nullptr || result == nullptr || identity == nullptr) return kern::STATUS_INVALID_PARAMETER;
    *identity = HardwareIdentity{};
    if (display_name != nullptr) *display_name = nullptr;

    char16_t* id = nullptr;
    uint32_t characters = 0;
    kern::NtStatus s = QueryHardwareId(pdo, &id, &characters);
    if (!kern::NtSuccess(s)) return s;
    if (!WellFormedId(id, characters)) {
        kern::FreePool(id, kTagStringQuery);
        *result = kIdentifyUnknown;
        return kern::STATUS_UNSUCCESSFUL;
    }
    identity->vendor = PackIdCharacters(id + kVendorAt, 4);
    identity->device = PackIdCharacters(id + kDeviceAt, 4);
    identity->revision = PackIdCharacters(id + kRevisionAt, 2);
    kern::FreePool(id, kTagStringQuery);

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

}  // namespace nelvo8
