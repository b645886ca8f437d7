// What a test of the card's audio filters asks of the framework's device interfaces: the link of
// a subdevice in a category, and the values the driver wrote beside it.
#pragma once

#include <string>

#include "platform/kernel/kernel.h"
#include "platform/portcls/ports.h"

namespace nelvo8::test {

// The link of `category` that ends in the subdevice name; empty when there is none.
inline std::u16string LinkOf(const pc::Guid& category, const std::u16string& name) {
    char16_t* list = nullptr;
    std::u16string found;
    if (pc::PcGetDeviceInterfaces(category, &list) != kern::STATUS_SUCCESS) return found;
    for (const char16_t* p = list; *p != 0; p += std::char_traits<char16_t>::length(p) + 1) {
        std::u16string link(p);
        if (link.size() > name.size() &&
            link.compare(link.size() - name.size() - 1, std::u16string::npos, u"\\" + name) == 0) {
            found = link;
        }
    }
    pc::PcFreeDeviceInterfaceList(list);
    return found;
}

// A REG_SZ value beside a device interface; empty when it cannot be read.
inline std::u16string InterfaceValue(const std::u16string& link, const char16_t* value) {
    kern::UnicodeString l{static_cast<uint16_t>(link.size() * 2), static_cast<uint16_t>(link.size() * 2),
                          const_cast<char16_t*>(link.data())};
    kern::Handle key = nullptr;
    if (kern::OpenDeviceInterfaceRegistryKey(&l, &key) != kern::STATUS_SUCCESS) return {};
    kern::UnicodeString name{};
    kern::InitUnicodeString(&name, value);
    char16_t text[128] = {};
    uint32_t type = 0;
    uint32_t size = 0;
    kern::NtStatus s = kern::RegQueryValue(key, &name, &type, text, sizeof text - 2, &size);
    kern::RegCloseKey(key);
    if (s != kern::STATUS_SUCCESS || type != kern::REG_SZ) return {};
    return std::u16string(text);
}

}  // namespace nelvo8::test
