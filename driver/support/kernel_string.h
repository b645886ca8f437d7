// Counted-string buffers and device names.
#pragma once

#include <cstdint>

#include "platform/kernel/types.h"

namespace nelvo8 {

// Largest buffer a counted string can describe (its byte counts are 16 bits).
inline constexpr uint32_t kMaxStringCharacters = 0xFFFF / sizeof(char16_t);

// Gives `s` an empty value and a buffer of `characters` characters (paged pool).
// STATUS_INVALID_PARAMETER for a missing string or a size of 0 or above kMaxStringCharacters,
// STATUS_NO_MEMORY when the pool fails; `s` is then left empty.
kern::NtStatus NewString(kern::UnicodeString* s, uint32_t characters);
// Frees a buffer made by NewString and clears the string.
void FreeString(kern::UnicodeString* s);

// Indexes run 0..999 and are always written as three digits; a name without digits needs this
// value, which no index can take.
inline constexpr uint32_t kNoNameIndex = 0xFFFFFFFF;
inline constexpr uint32_t kMaxNameIndex = 999;

// prefix + name + the index as three decimal digits with leading zeros ("\Device\", "nelvo8Asio",
// 7 -> "\Device\nelvo8Asio007"), zero-terminated, in paged pool. A missing prefix or name counts
// as empty. None for an index above kMaxNameIndex (other than kNoNameIndex), for a result too
// long for a counted string, or when the pool fails.
char16_t* BuildName(const char16_t* prefix, const char16_t* name, uint32_t index);
// Frees a name made by BuildName and clears the slot.
void FreeName(char16_t** slot);

}  // namespace nelvo8
