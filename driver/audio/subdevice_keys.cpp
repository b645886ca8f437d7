/*
 * Finds the device interface of one subdevice in a category and writes the proxy class and, when
 * usable, the friendly name into that interface's registry key. The framework's list is a run of
 * null-terminated links that ends with an empty string. A link matches when its last
 * backslash-separated part equals the subdevice name, ignoring ASCII case. The list is freed after
 * the search, whether or not a link matched.
 */
#include "driver/audio/subdevice_keys.h"

#include <cstddef>

#include "platform/portcls/ports.h"

namespace nelvo8 {

using namespace kern;

namespace {

// The framework ends each interface link with the subdevice's name as its reference string.
bool EndsWith(const char16_t* link, const char16_t* name) {
    size_t a = 0;
    size_t b = 0;
    while (link[a] != 0) ++a;
    while (name[b] != 0) ++b;
    // An empty name never matches, and the link must be longer than the name so that a backslash
    // can precede it: "\\dev\\Midi0" matches "midi0".
    if (b == 0 || a <= b || link[a - b - 1] != u'\\') return false;
    for (size_t i = 0; i < b; ++i) {
        char16_t x = link[a - b + i];
        char16_t y = name[i];
        // Case is folded for ASCII letters only (adding 32 turns 'M' into 'm'); other characters
        // must match exactly.
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

NtStatus SetText(Handle key, const char16_t* name, const char16_t* text) {
    UnicodeString n{};
    InitUnicodeString(&n, name);
    uint32_t chars = 0;
    while (text[chars] != 0) ++chars;
    // The size in bytes counts the terminating null: "ab" gives (2 + 1) * 2 = 6.
    return RegSetValue(key, &n, REG_SZ, text, (chars + 1) * sizeof(char16_t));
}

bool UsableName(const char16_t* name) {
    if (name == nullptr) return false;
    uint32_t chars = 0;
    while (name[chars] != 0) ++chars;
    return chars > 0 && chars < 64;
}

}  // namespace

NtStatus WriteSubdeviceInterfaceKey(const pc::Guid& category, const char16_t* subdevice,
                                    const char16_t* friendly) {
    if (subdevice == nullptr) return STATUS_INVALID_PARAMETER;
    char16_t* list = nullptr;
    NtStatus status = pc::PcGetDeviceInterfaces(category, &list);
    if (!NtSuccess(status)) return status;
    // This is returned when no link ends with the subdevice name.
    status = STATUS_OBJECT_NAME_NOT_FOUND;
    for (const char16_t* p = list; *p != 0;) {
        size_t length = 0;
        while (p[length] != 0) ++length;
        if (EndsWith(p, subdevice)) {
            UnicodeString link{static_cast<uint16_t>(length * 2), static_cast<uint16_t>(length * 2),
                               const_cast<char16_t*>(p)};
            Handle key = nullptr;
            status = OpenDeviceInterfaceRegistryKey(&link, &key);
            if (NtSuccess(status)) {
                status = SetText(key, u"CLSID", u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
                if (NtSuccess(status) && UsableName(friendly))
                    status = SetText(key, u"FriendlyName", friendly);
                RegCloseKey(key);
            }
            // Only the first matching link is written; a failure to open or write is returned as
            // is.
            break;
        }
        // Steps past this link's terminator; the empty string after the last link ends the loop.
        p += length + 1;
    }
    pc::PcFreeDeviceInterfaceList(list);
    return status;
}

}  // namespace nelvo8
