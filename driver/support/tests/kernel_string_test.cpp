// Counted-string buffers and device names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "driver/support/kernel_string.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/inspect/pool.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

std::u16string Take(char16_t* name) {
    std::u16string s = name == nullptr ? u"<none>" : std::u16string(name);
    FreeName(&name);
    EXPECT_EQ(name, nullptr);
    return s;
}

TEST(KernelString, BuildNameWritesEveryIndexAsThreeDigits) {
    sim::Machine machine;
    struct Case {
        const char16_t* prefix;
        const char16_t* name;
        uint32_t index;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"\\Device\\", u"nelvo8Asio", 0, u"\\Device\\nelvo8Asio000"},
        {u"\\Device\\", u"nelvo8Crd", 7, u"\\Device\\nelvo8Crd007"},
        {u"\\Device\\", u"nelvo8Crd", 42, u"\\Device\\nelvo8Crd042"},
        {u"\\Device\\", u"nelvo8Crd", 255, u"\\Device\\nelvo8Crd255"},
        {u"\\Device\\", u"nelvo8Sys", 999, u"\\Device\\nelvo8Sys999"},
        {u"\\DosDevices\\", u"nelvo8Sys", kNoNameIndex, u"\\DosDevices\\nelvo8Sys"},
        {nullptr, u"nelvo8Asio", 1, u"nelvo8Asio001"},
        {u"\\Device\\", nullptr, 12, u"\\Device\\012"},
        {u"\\Device\\", u"nelvo8Crd", 1000, u"<none>"},
        {u"\\Device\\", u"nelvo8Crd", 0xFFFFFFFE, u"<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(Take(BuildName(c.prefix, c.name, c.index)), std::u16string(c.expected));
    }
    // Every built name was freed by Take, so nothing stays under the name tag.
    EXPECT_EQ(kern::inspect::PoolLedger(kTagStringName).outstanding, 0u);
}

TEST(KernelString, NoTwoIndexesShareAName) {
    sim::Machine machine;
    std::set<std::u16string> names;
    // Covers every index from 0 through kMaxNameIndex inclusive, plus the no-index name.
    for (uint32_t i = 0; i <= kMaxNameIndex; ++i) names.insert(Take(BuildName(u"\\Device\\", u"nelvo8Crd", i)));
    names.insert(Take(BuildName(u"\\Device\\", u"nelvo8Crd", kNoNameIndex)));
    // kMaxNameIndex + 1 indexed names plus one unindexed name: a total of kMaxNameIndex + 2 means
    // no two collided.
    EXPECT_EQ(names.size(), kMaxNameIndex + 2);
    EXPECT_EQ(names.count(u"<none>"), 0u);
}

TEST(KernelString, NewStringGivesAnEmptyBufferOfTheSizeAsked) {
    sim::Machine machine;
    kern::UnicodeString s;
    // 255 characters of two bytes each give MaximumLength 510 bytes, with Length 0 because nothing
    // is written yet.
    ASSERT_EQ(NewString(&s, 255), kern::STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0u);
    EXPECT_EQ(s.MaximumLength, 510u);
    ASSERT_NE(s.Buffer, nullptr);
    for (int i = 0; i < 255; ++i) s.Buffer[i] = u'x';  // the whole buffer is ours (the sanitizer checks)
    EXPECT_EQ(kern::inspect::PoolLedger(kTagStringPath).outstanding, 1u);
    FreeString(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.Length, 0u);
    EXPECT_EQ(s.MaximumLength, 0u);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagStringPath).outstanding, 0u);

    // Zero and one past kMaxStringCharacters are refused, and Buffer is left null.
    for (uint32_t bad : {0u, kMaxStringCharacters + 1}) {
        EXPECT_EQ(NewString(&s, bad), kern::STATUS_INVALID_PARAMETER) << bad;
        EXPECT_EQ(s.Buffer, nullptr);
    }
    EXPECT_EQ(NewString(nullptr, 10), kern::STATUS_INVALID_PARAMETER);
    // kMaxStringCharacters itself is accepted, at two bytes per character.
    ASSERT_EQ(NewString(&s, kMaxStringCharacters), kern::STATUS_SUCCESS);
    EXPECT_EQ(s.MaximumLength, kMaxStringCharacters * 2);
    FreeString(&s);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagStringPath).outstanding, 0u);
}

}  // namespace
}  // namespace nelvo8
