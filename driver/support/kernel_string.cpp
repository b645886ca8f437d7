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

char16_t* CopyText(char16_t* out, const char16_t* s, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) *out++ = s[i];
    return out;
}

}  // namespace

kern::NtStatus NewString(kern::UnicodeString* s, uint32_t characters) {
    if (s == nullptr) return kern::STATUS_INVALID_PARAMETER;
    *s = {};
    if (characters == 0 || characters > kMaxStringCharacters) return kern::STATUS_INVALID_PARAMETER;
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
    if (index > kMaxNameIndex && index != kNoNameIndex) return nullptr;
    uint32_t digits = index == kNoNameIndex ? 0 : 3;
    uint32_t prefix_length = LengthUpTo(prefix, kMaxStringCharacters);
    uint32_t name_length = LengthUpTo(name, kMaxStringCharacters);
    uint32_t total = prefix_length + name_length + digits;
    if (total > kMaxStringCharacters) return nullptr;
    auto* out = static_cast<char16_t*>(
        kern::AllocatePool(kern::PoolType::Paged, (total + 1) * sizeof(char16_t), kTagStringName));
    if (out == nullptr) return nullptr;
    char16_t* p = CopyText(out, prefix, prefix_length);
    p = CopyText(p, name, name_length);
    if (digits != 0) {
        *p++ = static_cast<char16_t>(u'0' + index / 100);
        *p++ = static_cast<char16_t>(u'0' + index / 10 % 10);
        *p++ = static_cast<char16_t>(u'0' + index % 10);
    }
    *p = u'\0';
    return out;
}

void FreeName(char16_t** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    kern::FreePool(*slot, kTagStringName);
    *slot = nullptr;
}

}  // namespace nelvo8
