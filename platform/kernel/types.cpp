// Counted wide strings and identifiers of the kernel interface.
#include "platform/kernel/types.h"

#include <cstring>

#include "sim/registry_names.h"

namespace kern {

namespace {

// The longest text a counted string can describe, leaving room for a terminating zero.
constexpr size_t kMaxTextBytes = 0xFFFC;

// Counts char16_t units up to the terminating zero and returns the count in bytes, so u"ab" gives
// 4; the text must be terminated.
size_t TextBytes(const char16_t* text) {
    size_t n = 0;
    while (text[n] != u'\0') ++n;
    return n * sizeof(char16_t);
}

// A string is usable when its length is a whole number of characters and fits its buffer, and any
// nonzero capacity comes with a buffer.
bool IsUsable(const UnicodeString* s) {
    return s->Length % 2 == 0 && s->Length <= s->MaximumLength &&
           (s->MaximumLength == 0 || s->Buffer != nullptr);
}

// Both append calls end here, and every failure returns before the destination is touched.
NtStatus Append(UnicodeString* dst, const char16_t* src, size_t bytes) {
    if (!IsUsable(dst)) return STATUS_INVALID_PARAMETER;
    // IsUsable has already ensured Length <= MaximumLength, so the free space is never negative;
    // Length 6 with MaximumLength 10 leaves room for 4 bytes, two characters.
    if (bytes > static_cast<size_t>(dst->MaximumLength - dst->Length)) return STATUS_BUFFER_TOO_SMALL;
    if (bytes == 0) return STATUS_SUCCESS;
    // Byte arithmetic, because Length counts bytes; an empty append returned above, so a null
    // buffer is never reached here.
    auto* end = reinterpret_cast<uint8_t*>(dst->Buffer) + dst->Length;
    // The source may be the destination itself.
    std::memmove(end, src, bytes);
    dst->Length = static_cast<uint16_t>(dst->Length + bytes);
    // Terminated when there is room, as the target does; callers must not count on it.
    if (dst->Length + sizeof(char16_t) <= dst->MaximumLength) dst->Buffer[dst->Length / 2] = u'\0';
    return STATUS_SUCCESS;
}

}  // namespace

void InitUnicodeString(UnicodeString* s, const char16_t* text) {
    if (s == nullptr) return;
    // A null text gives an empty string with no buffer.
    if (text == nullptr) {
        *s = UnicodeString{};
        return;
    }
    size_t bytes = TextBytes(text);
    // Longer text is cut so that MaximumLength, two bytes more, still fits in 16 bits: 0xFFFC + 2
    // = 0xFFFE.
    if (bytes > kMaxTextBytes) bytes = kMaxTextBytes;
    s->Length = static_cast<uint16_t>(bytes);
    s->MaximumLength = static_cast<uint16_t>(bytes + sizeof(char16_t));
    s->Buffer = const_cast<char16_t*>(text);
}

NtStatus AppendUnicodeString(UnicodeString* dst, const UnicodeString* src) {
    if (dst == nullptr || src == nullptr) return STATUS_INVALID_PARAMETER;
    // The source is checked here because Append checks only the destination.
    if (src->Length % 2 != 0 || (src->Length > 0 && src->Buffer == nullptr)) return STATUS_INVALID_PARAMETER;
    return Append(dst, src->Buffer, src->Length);
}

NtStatus AppendUnicodeText(UnicodeString* dst, const char16_t* text) {
    if (dst == nullptr) return STATUS_INVALID_PARAMETER;
    if (text == nullptr) return STATUS_SUCCESS;
    return Append(dst, text, TextBytes(text));
}

bool EqualUnicodeString(const UnicodeString* a, const UnicodeString* b, bool ignore_case) {
    // Two nulls compare equal; a null and a non-null do not.
    if (a == nullptr || b == nullptr) return a == b;
    if (a->Length != b->Length) return false;
    // Lengths are equal by now, and Length is in bytes, so this walks Length / 2 characters.
    for (size_t i = 0; i < a->Length / 2u; ++i) {
        char16_t x = a->Buffer[i];
        char16_t y = b->Buffer[i];
        if (ignore_case) {
            x = sim::reg::Upcase(x);
            y = sim::reg::Upcase(y);
        }
        if (x != y) return false;
    }
    return true;
}

NtStatus IntegerToUnicodeString(uint32_t value, uint32_t base, UnicodeString* dst) {
    // Base 0 means decimal; after this only 2, 8, 10 and 16 pass.
    if (base == 0) base = 10;
    if (dst == nullptr || (base != 2 && base != 8 && base != 10 && base != 16))
        return STATUS_INVALID_PARAMETER;
    if (!IsUsable(dst)) return STATUS_INVALID_PARAMETER;
    // 32 digits cover the longest result, a uint32_t in base 2.
    char16_t digits[32];
    size_t n = 0;
    // Digits come out least significant first, and the do loop makes 0 give "0"; 26 in base 16
    // yields 'A' then '1', reversed below to "1A".
    do {
        uint32_t d = value % base;
        digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'A' + (d - 10));
        value /= base;
    } while (value != 0);
    // Checked before any write, so a failure leaves dst as it was.
    if (n * sizeof(char16_t) > dst->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < n; ++i) dst->Buffer[i] = digits[n - 1 - i];
    dst->Length = static_cast<uint16_t>(n * sizeof(char16_t));
    if (dst->Length + sizeof(char16_t) <= dst->MaximumLength) dst->Buffer[n] = u'\0';
    return STATUS_SUCCESS;
}

bool operator==(const Guid& a, const Guid& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

}  // namespace kern
