// Names, status numbers and text conversions of the registry hive.
//
// Status numbers are the kernel's own, so the kernel stand-in can pass a hive result (and an
// injected failure) through unchanged, and user mode can translate them the way the target does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::reg {

using Status = int32_t;

constexpr Status kSuccess = 0;
constexpr Status kNoMoreEntries = static_cast<Status>(0x8000001Au);
constexpr Status kInvalidHandle = static_cast<Status>(0xC0000008u);
constexpr Status kInvalidParameter = static_cast<Status>(0xC000000Du);
constexpr Status kAccessDenied = static_cast<Status>(0xC0000022u);
constexpr Status kNameInvalid = static_cast<Status>(0xC0000033u);
constexpr Status kNotFound = static_cast<Status>(0xC0000034u);
constexpr Status kPathNotFound = static_cast<Status>(0xC000003Au);
constexpr Status kInsufficientResources = static_cast<Status>(0xC000009Au);
constexpr Status kCannotDelete = static_cast<Status>(0xC0000121u);
constexpr Status kKeyDeleted = static_cast<Status>(0xC000017Cu);
constexpr Status kChildMustBeVolatile = static_cast<Status>(0xC0000181u);

constexpr bool Succeeded(Status s) {
    return s >= 0;
}

// Value types with the target's numbers; any other number is kept as raw bytes too.
constexpr uint32_t kNone = 0;
constexpr uint32_t kSz = 1;
constexpr uint32_t kExpandSz = 2;
constexpr uint32_t kBinary = 3;
constexpr uint32_t kDword = 4;
constexpr uint32_t kMultiSz = 7;
constexpr uint32_t kQword = 11;

// Limits of the target's hive, enforced so that nothing we accept would be refused there.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxDepth = 512;
// The target allows more; a value this large in our hive is a runaway writer, not a setting.
constexpr size_t kMaxValueBytes = 1u << 20;

// Upper case of a UTF-16 code unit for name comparison: ASCII, Latin-1, Latin Extended-A,
// basic Greek and Cyrillic letters. Anything else compares as itself.
char16_t Upcase(char16_t c);
// Case-insensitive comparison by upper-cased code units: the order the target enumerates in.
int CompareNames(std::u16string_view a, std::u16string_view b);
bool EqualNames(std::u16string_view a, std::u16string_view b);
std::u16string UpcaseName(std::u16string_view s);
// Exact equality, compared as bytes: the library compares 16-bit text unit by unit, which a
// path looked up for every value a driver saves makes dear.
bool SameUnits(std::u16string_view a, std::u16string_view b);

// Names we store must be writable to the registry file as text: well-formed UTF-16 without
// control characters. A key name is also 1..255 characters without a backslash.
bool IsValidKeyName(std::u16string_view name);
bool IsValidValueName(std::u16string_view name);

// ---- Text ----
bool IsWellFormedUtf16(std::u16string_view s);
// Strict decoding (refuses overlong forms, encoded surrogates, values past U+10FFFF).
bool DecodeUtf8(std::string_view in, std::u16string* out);
// Lenient conversions for tests, tools and messages: bad sequences become U+FFFD.
std::u16string Utf16(std::string_view utf8);
std::string Utf8(std::u16string_view utf16);

// ---- Value data as the target stores it (little-endian) ----
// A string with its terminating zero, as UTF-16LE bytes.
std::vector<uint8_t> SzBytes(std::u16string_view text);
std::vector<uint8_t> MultiSzBytes(const std::vector<std::u16string>& items);
std::vector<uint8_t> DwordBytes(uint32_t v);
std::vector<uint8_t> QwordBytes(uint64_t v);
// The UTF-16 code units of little-endian bytes (an odd last byte is dropped).
std::u16string CodeUnits(std::span<const uint8_t> bytes);

}  // namespace sim::reg
