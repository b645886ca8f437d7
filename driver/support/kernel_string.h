// Counted-string buffers and device names.
#pragma once

#include <cstddef>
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

// The one way the driver puts a name or path together: text and decimal numbers appended to a
// caller's buffer of `capacity` characters, always zero-terminated, never past the end. A piece
// that does not fit, or missing text, makes the name not ok (what fitted stays).
class NameWriter {
  public:
    NameWriter(char16_t* out, size_t capacity) : out_(out), capacity_(capacity) {
        if (capacity_ == 0) {
            ok_ = false;
        } else {
            out_[0] = 0;
        }
    }
    NameWriter& Text(const char16_t* s) {
        if (s == nullptr) ok_ = false;
        for (; s != nullptr && *s != 0; ++s) Put(*s);
        return *this;
    }
    NameWriter& Text(const kern::UnicodeString* s) {
        if (s == nullptr || (s->Buffer == nullptr && s->Length != 0)) {
            ok_ = false;
            return *this;
        }
        for (uint32_t i = 0; i < s->Length / sizeof(char16_t); ++i) Put(s->Buffer[i]);
        return *this;
    }
    // At least `width` digits, with leading zeros.
    NameWriter& Number(uint32_t n, uint32_t width = 1) {
        char16_t digits[10];
        uint32_t count = 0;
        do {
            digits[count++] = static_cast<char16_t>(u'0' + n % 10);
            n /= 10;
        } while (n != 0);
        for (uint32_t i = count; i < width; ++i) Put(u'0');
        while (count > 0) Put(digits[--count]);
        return *this;
    }
    bool ok() const { return ok_; }
    size_t length() const { return used_; }
    // The name as a counted string over the caller's buffer.
    kern::UnicodeString Counted() const {
        const size_t bytes = capacity_ * sizeof(char16_t);
        return kern::UnicodeString{static_cast<uint16_t>(used_ * sizeof(char16_t)),
                                   static_cast<uint16_t>(bytes < 0xFFFE ? bytes : 0xFFFE), out_};
    }

  private:
    void Put(char16_t c) {
        if (used_ + 1 >= capacity_) {
            ok_ = false;
            return;
        }
        out_[used_++] = c;
        out_[used_] = 0;
    }
    char16_t* out_;
    size_t capacity_;
    size_t used_ = 0;
    bool ok_ = true;
};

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
