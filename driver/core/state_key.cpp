/*
 * Opens a volatile State subkey under a card's device interface registry key and writes the card's
 * display name there. The slot form takes the link stored in the slot and hands it to the link
 * form.
 */
#include "driver/core/state_key.h"


namespace nelvo8 {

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
    kern::NtStatus s = kern::OpenDeviceInterfaceRegistryKey(link, &interface_key);
    if (!kern::NtSuccess(s)) return s;
    kern::UnicodeString name;
    kern::InitUnicodeString(&name, u"State");
    // Because the key is volatile, it and its values are gone after a reboot. The interface key is
    // closed whatever the outcome.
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
    // The size counts the terminator: u"Card" has 4 characters, so (4 + 1) * 2 = 10 bytes.
    s = kern::RegSetValue(state, &name, kern::REG_SZ, text, (characters + 1) * sizeof(char16_t));
    kern::RegCloseKey(state);
    return s;
}

}  // namespace nelvo8
