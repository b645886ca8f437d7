/*
 * Builds counted-string buffers and device names in paged pool, each kind under its own tag so
 * that only its own free routine gives it back. NewString and FreeString pair over a
 * kern::UnicodeString. BuildName measures its parts with a bounded scan, allocates exactly the
 * characters the name needs plus the terminator, and lets NameWriter fill that buffer, so the
 * writer never runs out of room.
 */
#include "driver/support/kernel_string.h"

#include "driver/support/pool_tags.h"
#include "platform/kernel/pool.h"

namespace nelvo8 {

namespace {

// Characters before the terminator, counting no further than `limit` + 1.
uint32_t LengthUpTo(const char16_t* s, uint32_t limit) {
    uint32_t n = 0;
    if (s == nullptr) return 0;
    while (n <= limit && s[n] != u'\0') ++n;
    return n;
}

}  // namespace

kern::NtStatus NewString(kern::UnicodeString* s, uint32_t characters) {
    if (s == nullptr) return kern::STATUS_INVALID_PARAMETER;
    *s = {};
    if (characters == 0 || characters > kMaxStringCharacters) return kern::STATUS_INVALID_PARAMETER;
    // At most 32767 characters, so bytes stays at or below 65534 and fits the 16-bit
    // MaximumLength.
    uint32_t bytes = characters * sizeof(char16_t);
    auto* buffer = static_cast<char16_t*>(kern::AllocatePoolZero(kern::PoolType::Paged, bytes, kTagStringPath));
    if (buffer == nullptr) return kern::STATUS_NO_MEMORY;
    s->Buffer = buffer;
    s->MaximumLength = static_cast<uint16_t>(bytes);
    s->Length = 0;
    return kern::STATUS_SUCCESS;
}

void FreeString(kern::UnicodeString* s) {
    if (s == nullptr) return;
    if (s->Buffer != nullptr) kern::FreePool(s->Buffer, kTagStringPath);
    *s = {};
}

char16_t* BuildName(const char16_t* prefix, const char16_t* name, uint32_t index) {
    // kNoNameIndex lies above kMaxNameIndex, so it has to be let through by name.
    if (index > kMaxNameIndex && index != kNoNameIndex) return nullptr;
    uint32_t digits = index == kNoNameIndex ? 0 : 3;
    uint32_t prefix_length = LengthUpTo(prefix, kMaxStringCharacters);
    uint32_t name_length = LengthUpTo(name, kMaxStringCharacters);
    uint32_t total = prefix_length + name_length + digits;
    // Each part counts at most 32768, so the sum cannot overflow, and any part cut short by the
    // scan pushes the total past the limit.
    if (total > kMaxStringCharacters) return nullptr;
    auto* out = static_cast<char16_t*>(
        kern::AllocatePool(kern::PoolType::Paged, (total + 1) * sizeof(char16_t), kTagStringName));
    if (out == nullptr) return nullptr;
    NameWriter w(out, total + 1);
    w.Text(prefix != nullptr ? prefix : u"").Text(name != nullptr ? name : u"");
    if (digits != 0) w.Number(index, digits);
    return out;
}

void FreeName(char16_t** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    kern::FreePool(*slot, kTagStringName);
    *slot = nullptr;
}

}  // namespace nelvo8
