// 128-bit identifiers in their text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": parsing (also at
// compile time, so identifiers can be written as constants in their usual spelling), printing
// and ordering. The identifier itself is the kernel's `Guid`, so the same value serves device
// interfaces, registry values and the audio framework.
#pragma once

#include <string>
#include <string_view>

#include "platform/kernel/types.h"

namespace pc {

using kern::Guid;

namespace guid_detail {
constexpr int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Reads `digits` hex digits at `pos`; false on anything else.
constexpr bool ReadHex(std::string_view s, size_t pos, size_t digits, uint32_t* value) {
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = HexDigit(s[pos + i]);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}
}  // namespace guid_detail

// Parses the braced text form (hex digits in either case). False, leaving `out` unchanged,
// for anything else: a missing brace or dash, a wrong length, a non-hex digit.
constexpr bool ParseGuid(std::string_view text, Guid* out) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    if (text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-') return false;
    Guid g{};
    uint32_t v = 0;
    if (!guid_detail::ReadHex(text, 1, 8, &v)) return false;
    g.Data1 = v;
    if (!guid_detail::ReadHex(text, 10, 4, &v)) return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!guid_detail::ReadHex(text, 15, 4, &v)) return false;
    g.Data3 = static_cast<uint16_t>(v);
    constexpr size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; ++i) {
        if (!guid_detail::ReadHex(text, kBytePos[i], 2, &v)) return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    *out = g;
    return true;
}

// An identifier written as a constant; a malformed text fails the build where it is constant
// evaluated.
consteval Guid MakeGuid(std::string_view text) {
    Guid g{};
    if (!ParseGuid(text, &g)) throw "malformed identifier text";
    return g;
}

constexpr bool SameGuid(const Guid& a, const Guid& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

// Braced text, upper-case hex digits, as the registry shows class identifiers.
std::string GuidToString(const Guid& g);
std::u16string GuidToU16String(const Guid& g);

// A strict order, for maps keyed by identifier.
struct GuidLess {
    bool operator()(const Guid& a, const Guid& b) const;
};

inline constexpr Guid kGuidNull{};

}  // namespace pc
