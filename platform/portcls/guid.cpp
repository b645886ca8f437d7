/*
 * Prints an identifier as braced upper-case hex text, widens that text to UTF-16 one character at
 * a time, and orders identifiers field by field so they can key ordered maps.
 */
#include "platform/portcls/guid.h"

#include <cstdio>
#include <tuple>

namespace pc {

std::string GuidToString(const Guid& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    std::string s;
    s.assign(text);
    return s;
}

std::u16string GuidToU16String(const Guid& g) {
    std::string narrow = GuidToString(g);
    return std::u16string(narrow.begin(), narrow.end());
}

bool GuidLess::operator()(const Guid& a, const Guid& b) const {
    auto key = [](const Guid& g) {
        uint64_t tail = 0;
        // Packs the eight trailing bytes big-endian, with Data4[0] most significant, so comparing
        // one number orders them as the text reads.
        for (int i = 0; i < 8; ++i) tail = tail << 8 | g.Data4[i];
        return std::make_tuple(g.Data1, g.Data2, g.Data3, tail);
    };
    return key(a) < key(b);
}

}  // namespace pc
