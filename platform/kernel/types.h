// Basic types of the kernel interface: levels, pool tags, counted wide strings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/status.h"

namespace kern {

// ---- Interrupt-request levels ----
using Irql = uint8_t;
constexpr Irql PASSIVE_LEVEL = 0;
constexpr Irql APC_LEVEL = 1;
constexpr Irql DISPATCH_LEVEL = 2;
// Device interrupts are delivered at levels 3..26; the simulated interrupt dispatcher uses
// the level given when the interrupt was connected.
constexpr Irql DEVICE_LEVEL_BASE = 3;
constexpr Irql HIGH_LEVEL = 31;

// Whether a call or a request comes from kernel mode or from a user process.
enum class AccessMode : uint8_t { Kernel, User };

// ---- Pool ----
enum class PoolType { NonPaged, Paged };

// A four-character pool tag; the first character sits in the lowest byte, as the target
// system stores them.
using PoolTag = uint32_t;
constexpr PoolTag MakeTag(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// ---- Counted wide strings (lengths in bytes, not necessarily zero-terminated) ----
struct UnicodeString {
    uint16_t Length = 0;         // bytes in use
    uint16_t MaximumLength = 0;  // bytes of the buffer
    char16_t* Buffer = nullptr;
};

// Points `s` at a zero-terminated constant (no copy).
void InitUnicodeString(UnicodeString* s, const char16_t* text);
// Appends; STATUS_BUFFER_TOO_SMALL when the buffer cannot hold the result (nothing changes).
NtStatus AppendUnicodeString(UnicodeString* dst, const UnicodeString* src);
NtStatus AppendUnicodeText(UnicodeString* dst, const char16_t* text);
// Compares the counted contents, optionally ignoring case.
bool EqualUnicodeString(const UnicodeString* a, const UnicodeString* b, bool ignore_case);
// Formats `value` in decimal into `dst` (replacing its contents).
NtStatus IntegerToUnicodeString(uint32_t value, uint32_t base, UnicodeString* dst);

// ---- 128-bit identifiers ----
struct Guid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
bool operator==(const Guid& a, const Guid& b);

}  // namespace kern
