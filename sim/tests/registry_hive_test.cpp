/*
 * Exercises an in-memory registry hive through an API that reports every outcome as a reg status
 * code. Tests create keys by full path or under a parent id, then thread the returned integer ids
 * through open, enumerate, set, query and delete calls, checking what a later call sees after an
 * earlier one changed the tree. The behaviours pinned down are case-insensitive matching that
 * keeps the first spelling, ids that die with their key and are never reused, volatile keys
 * dropped together, per-path injected failures, wholesale replacement of contents, and mapping of
 * kernel-style paths onto root names.
 */
#include "sim/registry_hive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

using Id = RegistryHive::KeyId;

// Calls EnumerateKey with index 0, 1, 2 and so on until it returns anything but kSuccess, so a
// deleted or bad id gives an empty list instead of an error. Names come back in the hive's
// enumeration order.
std::vector<std::u16string> SubKeys(const RegistryHive& hive, Id key) {
    std::vector<std::u16string> out;
    std::u16string name;
    for (size_t i = 0; hive.EnumerateKey(key, i, &name) == reg::kSuccess; ++i) out.push_back(name);
    return out;
}

// Lookups fold case while the stored name keeps the spelling it was created with. "HKLM" is
// accepted for the long root name, and KeyPath always reports the long name.
TEST(RegistryHive, NamesAreCaseInsensitiveAndKeepTheirCase) {
    RegistryHive hive;
    Id made = 0;
    bool created = false;
    ASSERT_EQ(hive.CreateKey(u"HKEY_LOCAL_MACHINE\\Software\\MyKey", false, &made, &created), reg::kSuccess);
    EXPECT_TRUE(created);

    Id opened = 0;
    ASSERT_EQ(hive.OpenKey(u"hkey_local_machine\\SOFTWARE\\mykey", &opened), reg::kSuccess);
    EXPECT_EQ(opened, made);
    // CreateKey on an existing key under another spelling only opens it: created comes back false
    // and the id matches the first call.
    ASSERT_EQ(hive.CreateKey(u"HKLM\\SOFTWARE\\MYKEY", false, &opened, &created), reg::kSuccess);
    EXPECT_FALSE(created);
    EXPECT_EQ(opened, made);
    std::u16string path;
    ASSERT_EQ(hive.KeyPath(made, &path), reg::kSuccess);
    EXPECT_EQ(path, u"HKEY_LOCAL_MACHINE\\Software\\MyKey");

    // A value set again under another case keeps its first name and its place.
    ASSERT_EQ(hive.SetValue(made, u"Gain", reg::kDword, reg::DwordBytes(1)), reg::kSuccess);
    ASSERT_EQ(hive.SetValue(made, u"Mute", reg::kDword, reg::DwordBytes(0)), reg::kSuccess);
    ASSERT_EQ(hive.SetValue(made, u"GAIN", reg::kDword, reg::DwordBytes(7)), reg::kSuccess);
    std::u16string name;
    RegValue value;
    // Index 0 is still "Gain" but holds 7, and index 2 is past the end, so the set under "GAIN"
    // replaced the value in place instead of appending a third one.
    ASSERT_EQ(hive.EnumerateValue(made, 0, &name, &value), reg::kSuccess);
    EXPECT_EQ(name, u"Gain");
    EXPECT_EQ(value.data, reg::DwordBytes(7));
    EXPECT_EQ(hive.EnumerateValue(made, 2, &name, &value), reg::kNoMoreEntries);
    // GetDword takes narrow strings for path and name and folds case the same way as the id-based
    // calls.
    EXPECT_EQ(hive.GetDword("HKLM\\software\\mykey", "gain"), 7u);

    // Beyond ASCII: Latin-1, Latin Extended-A, Greek and Cyrillic letters fold; ß has no
    // single-letter capital and stays distinct from "SS".
    struct Case {
        std::u16string a, b;
        bool equal;
    };
    // Each pair is checked twice, through EqualNames directly and through a real create/open under
    // HKLM\Fold, so the hive's lookup must agree with the comparison function.
    const Case cases[] = {
        {u"Ärger", u"äRGER", true},   {u"ÿ", u"Ÿ", true},         {u"Łódź", u"ŁÓDŹ", true},
        {u"Привет", u"ПРИВЕТ", true}, {u"σοφία", u"ΣΟΦΊΑ", true}, {u"straße", u"STRASSE", false},
        {u"a", u"b", false},          {u"×", u"÷", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reg::EqualNames(c.a, c.b), c.equal) << reg::Utf8(c.a) << " / " << reg::Utf8(c.b);
        Id k = 0;
        ASSERT_EQ(hive.CreateKey(u"HKLM\\Fold\\" + c.a, false, &k), reg::kSuccess);
        Id other = 0;
        EXPECT_EQ(hive.OpenKey(u"HKLM\\Fold\\" + c.b, &other) == reg::kSuccess && other == k, c.equal)
            << reg::Utf8(c.a);
        // Deleting Fold after each case keeps one case's key from being found by the next case's
        // open.
        ASSERT_EQ(hive.DeleteTree(u"HKLM\\Fold"), reg::kSuccess);
    }
}

// Subkeys enumerate in case-insensitive sorted order regardless of creation order, while values
// enumerate in the order they were first set.
TEST(RegistryHive, SubkeysEnumerateSortedCaseInsensitivelyValuesInSetOrder) {
    RegistryHive hive;
    Id key = 0;
    ASSERT_EQ(hive.CreateKey(u"HKLM\\S", false, &key), reg::kSuccess);
    // Upper-case comparison puts "_" (0x5F) after every letter, as the target enumerates.
    for (const char16_t* n : {u"b", u"_x", u"A", u"a1", u"B2"}) {
        ASSERT_EQ(hive.CreateSubKey(key, n, false), reg::kSuccess);
    }
    // Upper-cased, the names compare as A, A1, B, B2, _X. A prefix sorts before its extensions, so
    // "A" precedes "a1" and "b" precedes "B2", and the original spellings come back unchanged.
    EXPECT_EQ(SubKeys(hive, key), (std::vector<std::u16string>{u"A", u"a1", u"b", u"B2", u"_x"}));
    for (const char* n : {"z", "a", "M"}) ASSERT_EQ(hive.SetDword("HKLM\\S", n, 1), reg::kSuccess);
    // z, a, M is exactly the set order, so values are not sorted.
    EXPECT_EQ(hive.ValueNames("HKLM\\S"), (std::vector<std::string>{"z", "a", "M"}));
}

// Values are found by name in any case however they were set and deleted before: a delete moves
// the values after it, and each must still answer to its own name with its own data.
TEST(RegistryHive, ValuesAnswerToTheirNamesAcrossDeletes) {
    RegistryHive hive;
    Id key = 0;
    ASSERT_EQ(hive.CreateKey(u"HKLM\\Card", false, &key), reg::kSuccess);
    std::vector<std::u16string> names;
    // Forty values let the deletes at the start (0), middle (17) and end (39) each shift a run of
    // later entries.
    for (uint32_t i = 0; i < 40; ++i) {
        names.push_back(u"Chn_Gain_" + reg::Utf16(std::to_string(i)));
        ASSERT_EQ(hive.SetValue(key, names.back(), reg::kDword, reg::DwordBytes(i)), reg::kSuccess);
    }
    // Deleting by the upper-cased name checks that deletion also matches case-insensitively.
    for (uint32_t gone : {0u, 17u, 39u}) ASSERT_EQ(hive.DeleteValue(key, reg::UpcaseName(names[gone])), reg::kSuccess);
    // A repeated delete of the same name reports kNotFound rather than success.
    EXPECT_EQ(hive.DeleteValue(key, names[17]), reg::kNotFound);
    // One behind a deleted value is set again under another case: it changes in its place.
    ASSERT_EQ(hive.SetValue(key, u"chn_gain_18", reg::kDword, reg::DwordBytes(1018)), reg::kSuccess);
    // A deleted name set again comes back at the end.
    ASSERT_EQ(hive.SetValue(key, u"CHN_GAIN_17", reg::kDword, reg::DwordBytes(1017)), reg::kSuccess);

    std::vector<std::u16string> expected_order;
    // The expected order is set order minus the three deleted names, with 18 in its old place and
    // the re-set 17 appended last under its new spelling.
    for (uint32_t i = 0; i < 40; ++i) {
        if (i == 0 || i == 17 || i == 39) continue;
        expected_order.push_back(names[i]);
        RegValue v;
        ASSERT_EQ(hive.QueryValue(key, names[i], &v), reg::kSuccess) << reg::Utf8(names[i]);
        // Value 18 holds 1018 from its re-set, and every other value still holds its own index, so
        // no data moved onto a neighbouring name.
        EXPECT_EQ(v.data, reg::DwordBytes(i == 18 ? 1018 : i)) << reg::Utf8(names[i]);
    }
    expected_order.push_back(u"CHN_GAIN_17");
    for (uint32_t gone : {0u, 39u}) EXPECT_EQ(hive.QueryValue(key, names[gone], nullptr), reg::kNotFound);
    std::vector<std::u16string> order;
    std::u16string name;
    for (size_t i = 0; hive.EnumerateValue(key, i, &name, nullptr) == reg::kSuccess; ++i) order.push_back(name);
    EXPECT_EQ(order, expected_order);
    // The original spelling still finds the value now stored as "CHN_GAIN_17".
    EXPECT_EQ(hive.GetDword("HKLM\\Card", "Chn_Gain_17"), 1017u);
}

// The same path opened again and again (a driver saving value after value) finds the same key,
// and only while that key lives: deleting it, failing it or replacing the hive is seen at once.
TEST(RegistryHive, APathOpenedAgainFollowsWhatBecameOfItsKey) {
    RegistryHive hive;
    const std::u16string path = u"HKLM\\System\\Services\\nelvo8\\Card0";
    Id first = 0;
    bool created = false;
    ASSERT_EQ(hive.CreateKey(path, false, &first, &created), reg::kSuccess);
    EXPECT_TRUE(created);
    Id again = 0;
    ASSERT_EQ(hive.CreateKey(path, false, &again, &created), reg::kSuccess);
    EXPECT_FALSE(created);
    EXPECT_EQ(again, first);
    ASSERT_EQ(hive.OpenKey(path, &again), reg::kSuccess);
    EXPECT_EQ(again, first);
    Id sibling = 0;
    // Card1 has the same length as Card0 and differs only in its last character, yet it must be a
    // separate key.
    ASSERT_EQ(hive.CreateKey(u"HKLM\\System\\Services\\nelvo8\\Card1", false, &sibling, &created), reg::kSuccess);
    EXPECT_TRUE(created) << "a path as long as the last one is another path";
    ASSERT_EQ(hive.OpenKey(u"HKLM\\SYSTEM\\Services\\nelvo8\\Card0", &again), reg::kSuccess);
    EXPECT_EQ(again, first) << "another spelling of the path names the same key";

    hive.InjectFailure(path, RegFailOp::Open, reg::kAccessDenied);
    EXPECT_EQ(hive.OpenKey(path, &again), reg::kAccessDenied);
    EXPECT_EQ(hive.CreateKey(path, false, &again), reg::kAccessDenied);
    hive.ClearFailures();
    hive.InjectFailure(path, RegFailOp::Create, reg::kAccessDenied);
    EXPECT_EQ(hive.CreateKey(path, false, &again), reg::kAccessDenied);
    EXPECT_EQ(hive.OpenKey(path, &again), reg::kSuccess) << "opening is not creating";
    hive.ClearFailures();

    // After the subtree is deleted, recreating the path as volatile must give a new key with a new
    // id, and DropVolatile then removes it again.
    ASSERT_EQ(hive.DeleteTree(u"HKLM\\System\\Services"), reg::kSuccess);
    EXPECT_EQ(hive.OpenKey(path, &again), reg::kNotFound);
    ASSERT_EQ(hive.CreateKey(path, true, &again, &created), reg::kSuccess);
    EXPECT_TRUE(created) << "the key is made anew, not found in memory";
    EXPECT_NE(again, first);
    hive.DropVolatile();
    EXPECT_EQ(hive.OpenKey(path, &again), reg::kNotFound);

    // The key made here before the swap has a different id from the same path found after
    // ReplaceContents. The value "v" proves the new id names the loaded hive's key.
    ASSERT_EQ(hive.CreateKey(path, false, &first), reg::kSuccess);
    RegistryHive loaded;
    ASSERT_EQ(loaded.SetDword("HKLM\\System\\Services\\nelvo8\\Card0", "v", 3), reg::kSuccess);
    hive.ReplaceContents(std::move(loaded));
    ASSERT_EQ(hive.CreateKey(path, false, &again, &created), reg::kSuccess);
    EXPECT_FALSE(created);
    EXPECT_NE(again, first);
    RegValue v;
    EXPECT_EQ(hive.QueryValue(again, u"v", &v), reg::kSuccess) << "the key of the loaded hive";
}

// Ids fall into three states: live, deleted (kKeyDeleted) and never issued (kInvalidHandle).
TEST(RegistryHive, CreateOpenDeleteAndStaleIds) {
    RegistryHive hive;
    Id leaf = 0;
    bool created = false;
    ASSERT_EQ(hive.CreateKey(u"HKLM\\A\\B\\C", false, &leaf, &created), reg::kSuccess);
    EXPECT_TRUE(created);
    // Creating C also created the missing parents A and B.
    EXPECT_TRUE(hive.KeyExists("HKLM\\A\\B"));

    Id a = 0;
    ASSERT_EQ(hive.OpenKey(u"HKLM\\A", &a), reg::kSuccess);
    Id b = 0;
    ASSERT_EQ(hive.OpenSubKey(a, u"B", &b), reg::kSuccess);
    Id same = 0;
    // An empty subkey name opens the parent itself and returns its own id.
    ASSERT_EQ(hive.OpenSubKey(a, u"", &same), reg::kSuccess);
    EXPECT_EQ(same, a);
    Id missing = 0;
    EXPECT_EQ(hive.OpenKey(u"HKLM\\A\\Nope", &missing), reg::kNotFound);
    // Subkey names may be relative paths containing "\\", and a missing component gives kNotFound.
    EXPECT_EQ(hive.OpenSubKey(a, u"B\\Nope", &missing), reg::kNotFound);

    // DeleteKey refuses a key that still has children and leaves the whole chain intact. Only
    // DeleteTree removes a subtree.
    EXPECT_EQ(hive.DeleteKey(a), reg::kCannotDelete);
    EXPECT_TRUE(hive.KeyExists("HKLM\\A\\B\\C"));
    EXPECT_EQ(hive.DeleteKey(leaf), reg::kSuccess);
    // Once a key is deleted, every later call through its id, including another delete, reports
    // kKeyDeleted.
    EXPECT_EQ(hive.DeleteKey(leaf), reg::kKeyDeleted);
    EXPECT_EQ(hive.SetValue(leaf, u"x", reg::kDword, reg::DwordBytes(1)), reg::kKeyDeleted);

    ASSERT_EQ(hive.CreateKey(u"HKLM\\A\\B\\C2", false), reg::kSuccess);
    EXPECT_EQ(hive.DeleteTree(a), reg::kSuccess);
    EXPECT_FALSE(hive.KeyExists("HKLM\\A"));
    RegValue v;
    // b lay under a, so DeleteTree killed its id as well.
    EXPECT_EQ(hive.QueryValue(b, u"", &v), reg::kKeyDeleted);
    // The same path made again is a new key: old ids stay dead.
    Id again = 0;
    ASSERT_EQ(hive.CreateKey(u"HKLM\\A\\B", false, &again), reg::kSuccess);
    EXPECT_NE(again, b);
    EXPECT_EQ(hive.EnumerateKey(b, 0, nullptr), reg::kKeyDeleted);

    // Ids never issued are bad handles, not deleted keys.
    EXPECT_EQ(hive.DeleteKey(Id{0}), reg::kInvalidHandle);
    EXPECT_EQ(hive.EnumerateKey(again + 1000, 0, nullptr), reg::kInvalidHandle);

    // Roots cannot go.
    Id root = 0;
    // Roots exist from construction without being created.
    ASSERT_EQ(hive.OpenKey(u"HKEY_USERS", &root), reg::kSuccess);
    EXPECT_EQ(hive.DeleteKey(root), reg::kAccessDenied);
    EXPECT_EQ(hive.DeleteTree(u"HKEY_LOCAL_MACHINE"), reg::kAccessDenied);
    EXPECT_TRUE(hive.KeyExists("HKLM\\A\\B"));
}

TEST(RegistryHive, PathsAndNamesAreChecked) {
    RegistryHive hive;
    struct Case {
        std::u16string path;
        reg::Status status;
    };
    // Refused in turn: an empty path, an unknown root (kPathNotFound), a trailing separator, an
    // empty component, a control character, a 256-character component and an unpaired high
    // surrogate.
    const Case cases[] = {
        {u"", reg::kNameInvalid},
        {u"HKEY_NOWHERE\\X", reg::kPathNotFound},
        {u"HKEY_LOCAL_MACHINE\\", reg::kNameInvalid},
        {u"HKLM\\a\\\\b", reg::kNameInvalid},
        {u"HKLM\\a\\", reg::kNameInvalid},
        {u"HKLM\\tab\there", reg::kNameInvalid},
        {u"HKLM\\" + std::u16string(256, u'k'), reg::kNameInvalid},
        {u"HKLM\\half\xD800surrogate", reg::kNameInvalid},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hive.CreateKey(c.path, false), c.status) << reg::Utf8(c.path);
    }
    // KeyCount still equals kRootCount, so no refused path left a partial chain behind.
    EXPECT_EQ(hive.KeyCount(), RegistryHive::kRootCount) << "a refused path created nothing";
    // A 255-character component is accepted, one below the refused case above.
    EXPECT_EQ(hive.CreateKey(u"HKLM\\" + std::u16string(255, u'k'), false), reg::kSuccess);

    std::u16string deep = u"HKLM";
    // Builds exactly kMaxDepth components below the root. One more component is refused with
    // kNameInvalid.
    for (size_t i = 0; i < reg::kMaxDepth; ++i) deep += u"\\d";
    EXPECT_EQ(hive.CreateKey(deep, false), reg::kSuccess);
    EXPECT_EQ(hive.CreateKey(deep + u"\\one-too-many", false), reg::kNameInvalid);

    Id key = 0;
    ASSERT_EQ(hive.CreateKey(u"HKLM\\V", false, &key), reg::kSuccess);
    // Value names follow their own rules: a newline or a 16384-character name is refused, but a
    // backslash is allowed.
    EXPECT_EQ(hive.SetValue(key, u"line\nbreak", reg::kSz, reg::SzBytes(u"x")), reg::kInvalidParameter);
    EXPECT_EQ(hive.SetValue(key, std::u16string(16384, u'v'), reg::kNone, {}), reg::kInvalidParameter);
    // Data one byte over kMaxValueBytes fails with kInsufficientResources and stores nothing, as
    // the two kNotFound checks below show.
    EXPECT_EQ(hive.SetValue(key, u"big", reg::kBinary, std::vector<uint8_t>(reg::kMaxValueBytes + 1)),
              reg::kInsufficientResources);
    EXPECT_EQ(hive.SetValue(key, u"back\\slash", reg::kNone, {}), reg::kSuccess)
        << "value names may hold '\\'";
    EXPECT_EQ(hive.QueryValue(key, u"big", nullptr), reg::kNotFound);
    EXPECT_EQ(hive.DeleteValue(key, u"big"), reg::kNotFound);
}

TEST(RegistryHive, VolatileKeysVanishOnDropAndTakeOnlyVolatileChildren) {
    RegistryHive hive;
    ASSERT_EQ(hive.SetDword("HKLM\\Keep", "Stays", 1), reg::kSuccess);
    Id vol = 0;
    ASSERT_EQ(hive.CreateKey(u"HKLM\\Keep\\Run", true, &vol), reg::kSuccess);
    // Every key a call creates takes its volatility, missing parents included.
    ASSERT_EQ(hive.CreateKey(u"HKLM\\Gone\\Too", true), reg::kSuccess);
    // Every key created here is volatile, including the missing parent Gone. The existing parent
    // Keep stays durable.
    EXPECT_EQ(hive.KeyIsVolatile("HKLM\\Gone"), true);
    EXPECT_EQ(hive.KeyIsVolatile("HKLM\\Keep"), false);
    EXPECT_EQ(hive.KeyIsVolatile("HKLM\\Keep\\Run"), true);

    // A non-volatile key under a volatile one is refused, including as a missing parent chain.
    EXPECT_EQ(hive.CreateSubKey(vol, u"Durable", false), reg::kChildMustBeVolatile);
    EXPECT_EQ(hive.CreateKey(u"HKLM\\Keep\\Run\\X\\Y", false), reg::kChildMustBeVolatile);
    // No X exists after the refusal, so the volatility check runs before any key of the chain is
    // made.
    EXPECT_FALSE(hive.KeyExists("HKLM\\Keep\\Run\\X"));
    Id child = 0;
    ASSERT_EQ(hive.CreateSubKey(vol, u"Child", true, &child), reg::kSuccess);
    // Opening an existing key by create leaves its volatility alone.
    ASSERT_EQ(hive.CreateKey(u"HKLM\\Keep\\Run", false), reg::kSuccess);
    EXPECT_EQ(hive.KeyIsVolatile("HKLM\\Keep\\Run"), true);

    hive.DropVolatile();
    EXPECT_FALSE(hive.KeyExists("HKLM\\Keep\\Run"));
    EXPECT_FALSE(hive.KeyExists("HKLM\\Gone"));
    EXPECT_EQ(hive.GetDword("HKLM\\Keep", "Stays"), 1u);
    bool is_volatile = false;
    // Both the volatile key and its volatile child report kKeyDeleted through their old ids after
    // the drop.
    EXPECT_EQ(hive.IsVolatile(vol, &is_volatile), reg::kKeyDeleted);
    EXPECT_EQ(hive.IsVolatile(child, &is_volatile), reg::kKeyDeleted);
}

TEST(RegistryHive, InjectedFailuresHitTheirKeyUntilCleared) {
    const reg::Status denied = reg::kAccessDenied;
    // A second, distinct status checks that a call returns exactly the injected code.
    const reg::Status odd = static_cast<reg::Status>(0xC0001234u);
    RegistryHive hive;
    Id target = 0;
    ASSERT_EQ(hive.CreateKey(u"HKLM\\Svc\\Params", false, &target), reg::kSuccess);
    ASSERT_EQ(hive.SetDword("HKLM\\Svc\\Params", "v", 1), reg::kSuccess);

    // Injection paths match like key paths: case is folded and HKLM equals the long root name.
    hive.InjectFailure("hklm\\SVC\\params", RegFailOp::Open, denied);
    Id id = 0;
    EXPECT_EQ(hive.OpenKey(u"HKEY_LOCAL_MACHINE\\Svc\\Params", &id), denied);
    EXPECT_EQ(hive.CreateKey(u"HKLM\\Svc\\Params", false, &id), denied) << "a create that opens it";
    EXPECT_EQ(hive.OpenKey(u"HKLM\\Svc", &id), reg::kSuccess) << "the parent is not affected";
    // Reaching the same key through OpenSubKey by a relative, lower-case name fails the same way.
    EXPECT_EQ(hive.OpenSubKey(id, u"params", &id), denied);
    EXPECT_EQ(hive.GetDword("HKLM\\Svc\\Params", "v"), 1u) << "direct reads ignore injection";
    // ClearFailure removes only the Open failure for this path.
    hive.ClearFailure("HKEY_LOCAL_MACHINE\\Svc\\Params", RegFailOp::Open);
    EXPECT_EQ(hive.OpenKey(u"HKLM\\Svc\\Params", &id), reg::kSuccess);

    hive.InjectFailure("HKLM\\Svc\\Params", RegFailOp::SetValue, odd);
    // A SetValue injection also blocks DeleteValue, and both leave the stored 1 untouched.
    EXPECT_EQ(hive.SetValue(target, u"v", reg::kDword, reg::DwordBytes(2)), odd);
    EXPECT_EQ(hive.DeleteValue(target, u"v"), odd);
    EXPECT_EQ(hive.GetDword("HKLM\\Svc\\Params", "v"), 1u);
    RegValue v;
    EXPECT_EQ(hive.QueryValue(target, u"v", &v), reg::kSuccess) << "reads still work";

    // A delete blocked anywhere in a tree deletes nothing.
    hive.InjectFailure("HKLM\\Svc\\Params", RegFailOp::Delete, denied);
    // DeleteTree on the parent fails because a key inside it is blocked, and Params still exists
    // afterwards.
    EXPECT_EQ(hive.DeleteKey(target), denied);
    EXPECT_EQ(hive.DeleteTree(u"HKLM\\Svc"), denied);
    EXPECT_TRUE(hive.KeyExists("HKLM\\Svc\\Params"));

    // Creation: a key that does not exist yet; a failing middle key leaves no partial chain.
    hive.InjectFailure("HKLM\\New\\Mid", RegFailOp::Create, odd);
    // Mid fails before HKLM\New is made, yet creating HKLM\New alone succeeds because the
    // injection is tied to the Mid path only.
    EXPECT_EQ(hive.CreateKey(u"HKLM\\New\\Mid\\Leaf", false), odd);
    EXPECT_FALSE(hive.KeyExists("HKLM\\New"));
    EXPECT_EQ(hive.CreateKey(u"HKLM\\New", false), reg::kSuccess);

    hive.ClearFailures();
    // After ClearFailures both the full chain and the deletion of Svc succeed.
    EXPECT_EQ(hive.CreateKey(u"HKLM\\New\\Mid\\Leaf", false), reg::kSuccess);
    EXPECT_EQ(hive.DeleteTree(u"HKLM\\Svc"), reg::kSuccess);
}

TEST(RegistryHive, ReplaceContentsRetiresOldIdsAndKeepsRoots) {
    RegistryHive hive;
    Id old_key = 0;
    ASSERT_EQ(hive.CreateKey(u"HKLM\\Old", false, &old_key), reg::kSuccess);
    Id root = 0;
    ASSERT_EQ(hive.OpenKey(u"HKLM", &root), reg::kSuccess);
    // The injection is registered before the swap, to show ReplaceContents keeps it.
    hive.InjectFailure("HKLM\\New", RegFailOp::SetValue, reg::kAccessDenied);

    RegistryHive loaded;
    ASSERT_EQ(loaded.SetDword("HKLM\\New\\Sub", "n", 5), reg::kSuccess);
    // CreateKey also accepts a narrow path, with the optional arguments omitted.
    ASSERT_EQ(loaded.CreateKey("HKU\\S-1"), reg::kSuccess);
    hive.ReplaceContents(std::move(loaded));

    EXPECT_FALSE(hive.KeyExists("HKLM\\Old"));
    EXPECT_EQ(hive.DeleteKey(old_key), reg::kKeyDeleted);
    EXPECT_EQ(hive.GetDword("HKLM\\New\\Sub", "n"), 5u);
    EXPECT_TRUE(hive.KeyExists("HKEY_USERS\\S-1"));
    // The root id taken before the swap still works and now enumerates only the loaded contents.
    EXPECT_EQ(SubKeys(hive, root), std::vector<std::u16string>{u"New"}) << "root ids survive";
    Id fresh = 0;
    ASSERT_EQ(hive.OpenKey(u"HKLM\\New\\Sub", &fresh), reg::kSuccess);
    // Ids issued after the swap are greater than any issued before it.
    EXPECT_GT(fresh, old_key) << "ids are never reused";
    Id n = 0;
    ASSERT_EQ(hive.OpenKey(u"HKLM\\New", &n), reg::kSuccess);
    EXPECT_EQ(hive.SetValue(n, u"x", reg::kNone, {}), reg::kAccessDenied) << "injection stays";
    // Three keys beyond the roots remain: New, New\Sub and HKU\S-1. Old is gone.
    EXPECT_EQ(hive.KeyCount(), RegistryHive::kRootCount + 3);
}

// Kernel paths under \Registry\Machine and \Registry\User map case-insensitively onto
// HKEY_LOCAL_MACHINE and HKEY_USERS, with the remainder kept as written.
TEST(RegistryHive, KernelPathsMapToHivePaths) {
    struct Case {
        std::u16string kernel;
        bool ok;
        std::u16string hive;
    };
    // The failing cases are a root name that only starts with "Machine", a bare \Registry, a
    // missing leading backslash and a path outside \Registry.
    const Case cases[] = {
        {u"\\Registry\\Machine\\SOFTWARE\\Test", true, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Test"},
        {u"\\REGISTRY\\machine", true, u"HKEY_LOCAL_MACHINE"},
        {u"\\registry\\User\\S-1-5", true, u"HKEY_USERS\\S-1-5"},
        {u"\\Registry\\MachineX\\a", false, u""},
        {u"\\Registry", false, u""},
        {u"Registry\\Machine\\a", false, u""},
        {u"\\Device\\Nelvo8", false, u""},
    };
    for (const auto& c : cases) {
        std::u16string out;
        EXPECT_EQ(KernelPathToHivePath(c.kernel, &out), c.ok) << reg::Utf8(c.kernel);
        // out is compared only when mapping succeeds, so the empty strings in failing cases are
        // never checked.
        if (c.ok) {
            EXPECT_EQ(out, c.hive);
        }
    }
}

}  // namespace
}  // namespace sim
