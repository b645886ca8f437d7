/*
 * Upper-cases, compares and validates the UTF-16 names the hive stores, converts text between
 * UTF-8 and UTF-16, and encodes value data as little-endian bytes. Every comparison runs each code
 * unit through Upcase, so CompareNames, EqualNames and UpcaseName agree on which names match. The
 * validity checks reject control characters and unpaired surrogates so that a stored name can be
 * written out as text. DecodeUtf8 refuses bad input outright, while Utf16 and Utf8 turn each bad
 * sequence into U+FFFD; both UTF-8 decoders share NextCodePoint and PutCodePoint.
 */
#include "sim/registry_names.h"

#include <cstring>

namespace sim::reg {

char16_t Upcase(char16_t c) {
    // ASCII letters differ from their capitals by 0x20, e.g. 'a' (0x61) becomes 'A' (0x41).
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    // Latin-1: à..þ except the division sign; ÿ goes up into Latin Extended-A.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Pairs of capital and small letters; which of the two is odd flips twice in the block.
        // Dotted/dotless i, kra, n preceded by apostrophe and long s have no simple partner here.
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        // In 0x100..0x137 the small letter is odd (0x101 becomes 0x100); in 0x139..0x148 and
        // 0x179..0x17E it is even (0x13A becomes 0x139). A capital is returned unchanged.
        bool small_is_even = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        bool is_odd = (c & 1) != 0;
        if (small_is_even ? !is_odd : is_odd) return static_cast<char16_t>(c - 1);
        return c;
    }
    // Greek.
    if (c >= 0x3B1 && c <= 0x3CB) return c == 0x3C2 ? char16_t{0x3A3} : static_cast<char16_t>(c - 0x20);
    // Accented Greek vowels do not sit 0x20 above their capitals, so each range gets its own
    // offset: 0x3AD - 0x25 = 0x388.
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<char16_t>(c - 0x25);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<char16_t>(c - 0x3F);
    // Cyrillic.
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    // The second Cyrillic block maps 0x50 lower, e.g. 0x450 becomes 0x400.
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

// Compares the common prefix first; when it matches, the shorter name sorts first, so "ab" comes
// before "ABC".
int CompareNames(std::u16string_view a, std::u16string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = Upcase(a[i]);
        char16_t y = Upcase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool EqualNames(std::u16string_view a, std::u16string_view b) {
    // The size test comes first, so names of different lengths are refused without upper-casing
    // any unit.
    return a.size() == b.size() && CompareNames(a, b) == 0;
}

bool SameUnits(std::u16string_view a, std::u16string_view b) {
    // An empty view's data() may be null, and memcmp on a null pointer is undefined even for zero
    // bytes, hence the separate empty test.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

std::u16string UpcaseName(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = Upcase(c);
    return out;
}

namespace {
bool HasControl(std::u16string_view s) {
    for (char16_t c : s) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}
}  // namespace

bool IsValidKeyName(std::u16string_view name) {
    // A backslash would split the name into two path levels, so it is refused here.
    return !name.empty() && name.size() <= kMaxKeyNameChars &&
           name.find(u'\\') == std::u16string_view::npos && !HasControl(name) && IsWellFormedUtf16(name);
}

bool IsValidValueName(std::u16string_view name) {
    // Unlike a key name, a value name may be empty: that names the key's default value.
    return name.size() <= kMaxValueNameChars && !HasControl(name) && IsWellFormedUtf16(name);
}

bool IsWellFormedUtf16(std::u16string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate must be followed by a low one; ++i then skips that low surrogate so
            // it is not seen as unpaired.
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

namespace {
void PutCodePoint(char32_t cp, std::u16string* out) {
    if (cp < 0x10000) {
        out->push_back(static_cast<char16_t>(cp));
    } else {
        // Example: U+1F600 gives 0xF600, so 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        cp -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Decodes one sequence at `i`; returns false (leaving `i` on the bad byte) when it is not valid.
bool NextCodePoint(std::string_view in, size_t* i, char32_t* cp) {
    // The caller guarantees *i < in.size(), so the lead byte can be read without a check.
    auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    unsigned char lead = b(*i);
    size_t len;
    char32_t v;
    char32_t min;
    if (lead < 0x80) {
        *cp = lead;
        ++*i;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2, v = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, v = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, v = lead & 0x07, min = 0x10000;
    } else {
        return false;
    }
    // A sequence cut off by the end of the input is invalid.
    if (*i + len > in.size()) return false;
    for (size_t k = 1; k < len; ++k) {
        if ((b(*i + k) & 0xC0) != 0x80) return false;
        v = (v << 6) | (b(*i + k) & 0x3F);
    }
    // Refuses overlong forms by the minimum per length: C0 80 decodes to 0, below 0x80, and fails.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    *cp = v;
    *i += len;
    return true;
}
}  // namespace

bool DecodeUtf8(std::string_view in, std::u16string* out) {
    // Built apart from *out, so a failed decode leaves *out untouched.
    std::u16string result;
    result.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        char32_t cp;
        if (!NextCodePoint(in, &i, &cp)) return false;
        PutCodePoint(cp, &result);
    }
    *out = std::move(result);
    return true;
}

std::u16string Utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp;
        if (!NextCodePoint(utf8, &i, &cp)) {
            // Only one byte is skipped, so each bad byte becomes its own U+FFFD and decoding
            // resumes at the next.
            cp = 0xFFFD;
            ++i;
        }
        PutCodePoint(cp, &out);
    }
    return out;
}

std::string Utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone surrogate cannot be encoded in UTF-8 and is replaced.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::vector<uint8_t> SzBytes(std::u16string_view text) {
    std::vector<uint8_t> out;
    // Two bytes per code unit plus the two-byte terminator.
    out.reserve(text.size() * 2 + 2);
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<uint8_t> MultiSzBytes(const std::vector<std::u16string>& items) {
    std::vector<uint8_t> out;
    for (const auto& item : items) {
        auto one = SzBytes(item);
        out.insert(out.end(), one.begin(), one.end());
    }
    // The list ends with an extra empty string: {"A"} gives 41 00 00 00 00 00, and an empty list
    // gives just 00 00.
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<uint8_t> DwordBytes(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> QwordBytes(uint64_t v) {
    std::vector<uint8_t> out(8);
    // Least significant byte first, as DwordBytes also does.
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
    return out;
}

std::u16string CodeUnits(std::span<const uint8_t> bytes) {
    std::u16string out;
    out.reserve(bytes.size() / 2);
    // The condition i + 1 < size leaves out an odd last byte: {0x41, 0x00, 0x42} gives "A".
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return out;
}

}  // namespace sim::reg
