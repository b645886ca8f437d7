// Registry access of the kernel stand-in, and its counted strings.
#include "platform/kernel/inspect/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "sim/machine.h"
#include "sim/registry_hive.h"

namespace kern {
namespace {

// A counted string over a literal.
UnicodeString U(const char16_t* text) {
    // The tests read Length in bytes, for example Length / 2 characters when building a
    // std::u16string.
    UnicodeString s;
    InitUnicodeString(&s, text);
    return s;
}

// Registry misuse is recorded rather than stopping the run, so a test can count the violations
// afterwards.
sim::MachineOptions Recording() {
    sim::MachineOptions o;
    o.violations = sim::ViolationPolicy::Record;
    return o;
}

TEST(KernelRegistry, CreateSetQueryEnumerate) {
    sim::Machine machine;
    UnicodeString path = U(u"\\Registry\\Machine\\SYSTEM\\Nelvo8\\Parameters");
    Handle key = nullptr;
    uint32_t disposition = 0;
    // The key does not exist yet, so the disposition reports that it was created.
    ASSERT_EQ(RegCreateKey(&key, &path, REG_OPTION_NON_VOLATILE, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    Handle again = nullptr;
    // Key paths match regardless of case, so this opens the key just created instead of making a
    // second one.
    UnicodeString other_case = U(u"\\REGISTRY\\MACHINE\\system\\nelvo8\\parameters");
    ASSERT_EQ(RegCreateKey(&again, &other_case, REG_OPTION_NON_VOLATILE, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_NE(again, key) << "each open gets its own handle";
    // Both handles are counted, one per successful open.
    EXPECT_EQ(inspect::OpenRegistryHandles(), 2u);

    ASSERT_EQ(RegSetDword(key, u"BufferSize", 256), STATUS_SUCCESS);
    const char16_t text[] = u"Studio A";
    UnicodeString name = U(u"FriendlyName");
    ASSERT_EQ(RegSetValue(key, &name, REG_SZ, text, sizeof text), STATUS_SUCCESS);
    // A null name writes the key's default value, which enumerates below under the empty name.
    ASSERT_EQ(RegSetValue(key, nullptr, REG_BINARY, "\x01\x02", 2), STATUS_SUCCESS) << "the default value";

    // The hive sees what the kernel wrote, under the user-mode spelling of the path.
    EXPECT_EQ(machine.hive().GetDword("HKEY_LOCAL_MACHINE\\SYSTEM\\Nelvo8\\Parameters", "buffersize"), 256u);
    EXPECT_EQ(machine.hive().GetString("HKLM\\SYSTEM\\Nelvo8\\Parameters", "FriendlyName"), "Studio A");

    uint32_t dword = 0;
    // Read through the second handle, with the name in capitals, it gives the same value.
    EXPECT_EQ(RegQueryDword(again, u"BUFFERSIZE", &dword), STATUS_SUCCESS);
    EXPECT_EQ(dword, 256u);
    // Asking for a DWORD from a REG_SZ value fails with a type error instead of reinterpreting its
    // bytes.
    EXPECT_EQ(RegQueryDword(key, u"FriendlyName", &dword), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(RegQueryDword(key, u"Missing", &dword), STATUS_OBJECT_NAME_NOT_FOUND);

    // Too small a buffer reports the size and type and copies nothing.
    uint32_t type = 0;
    uint32_t size = 0;
    // "Studio A" and its zero take 9 char16_t, 18 bytes; this buffer holds 8 bytes, and its 'x'
    // marks show whether anything was copied.
    char16_t small[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(RegQueryValue(key, &name, &type, small, sizeof small, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(small[0], u'x');
    // A null buffer with length 0 is a size-only query and still reports the 18 bytes.
    EXPECT_EQ(RegQueryValue(key, &name, nullptr, nullptr, 0, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof text);
    // Exactly 9 characters, the 18 bytes needed, is enough.
    char16_t exact[sizeof text / 2];
    ASSERT_EQ(RegQueryValue(key, &name, &type, exact, sizeof exact, &size), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(exact, text, sizeof text), 0);
    uint8_t def[2] = {};
    ASSERT_EQ(RegQueryValue(key, nullptr, &type, def, sizeof def, &size), STATUS_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(def[1], 2);

    // Values in the order they were set, with their types.
    std::vector<std::u16string> names;
    std::vector<uint32_t> types;
    char16_t buf[64];
    uint32_t index = 0;
    NtStatus s;
    // Indexes count up from 0 until STATUS_NO_MORE_ENTRIES, and the buffer length is given in
    // characters, not bytes.
    while ((s = RegEnumerateValue(key, index, buf, 64, &type)) == STATUS_SUCCESS) {
        names.emplace_back(buf);
        types.push_back(type);
        ++index;
    }
    EXPECT_EQ(s, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"BufferSize", u"FriendlyName", u""}));
    EXPECT_EQ(types, (std::vector<uint32_t>{REG_DWORD, REG_SZ, REG_BINARY}));
    // "FriendlyName" needs 13 characters with its zero.
    EXPECT_EQ(RegEnumerateValue(key, 1, buf, 12, &type), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RegEnumerateValue(key, 1, buf, 13, &type), STATUS_SUCCESS);

    // Subkeys, relative to a handle, enumerate sorted.
    for (const char16_t* sub : {u"Out", u"In", u"Clock\\Sources"}) {
        UnicodeString n = U(sub);
        Handle h = nullptr;
        ASSERT_EQ(RegCreateSubKey(&h, key, &n, REG_OPTION_NON_VOLATILE, nullptr), STATUS_SUCCESS);
        // Closing the handle leaves the key in place; only open handles are counted.
        ASSERT_EQ(RegCloseKey(h), STATUS_SUCCESS);
    }
    names.clear();
    // Only direct children are listed, sorted by name, so "Sources" does not appear and "Clock"
    // comes first.
    for (index = 0; (s = RegEnumerateKey(key, index, buf, 64)) == STATUS_SUCCESS; ++index)
        names.emplace_back(buf);
    EXPECT_EQ(s, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Clock", u"In", u"Out"}));
    // "Clock" needs 6 characters with its zero, so a buffer of 5 fails.
    EXPECT_EQ(RegEnumerateKey(key, 0, buf, 5), STATUS_BUFFER_TOO_SMALL);

    Handle sub = nullptr;
    UnicodeString sources = U(u"clock\\SOURCES");
    // A relative path may span several levels and matches regardless of case.
    ASSERT_EQ(RegOpenSubKey(&sub, key, &sources), STATUS_SUCCESS);
    UnicodeString none = U(u"Nope");
    // Preset to a non-null value so the test can see that a failed open writes null back.
    Handle missing = reinterpret_cast<Handle>(1);
    EXPECT_EQ(RegOpenSubKey(&missing, key, &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(missing, nullptr) << "a failed open hands back no handle";
    UnicodeString absent = U(u"\\Registry\\Machine\\SYSTEM\\Nothing");
    // Opening by full path never creates a key.
    EXPECT_EQ(RegOpenKey(&missing, &absent), STATUS_OBJECT_NAME_NOT_FOUND);

    UnicodeString bs = U(u"BufferSize");
    EXPECT_EQ(RegDeleteValue(key, &bs), STATUS_SUCCESS);
    // A value that is already deleted is reported as not found.
    EXPECT_EQ(RegDeleteValue(key, &bs), STATUS_OBJECT_NAME_NOT_FOUND);

    // One path per open handle, in the order they were opened, spelled the user-mode way; the
    // handles to "In", "Out" and "Clock" were already closed.
    EXPECT_EQ(inspect::OpenRegistryKeyPaths(),
              (std::vector<std::string>{"HKEY_LOCAL_MACHINE\\SYSTEM\\Nelvo8\\Parameters",
                                        "HKEY_LOCAL_MACHINE\\SYSTEM\\Nelvo8\\Parameters",
                                        "HKEY_LOCAL_MACHINE\\SYSTEM\\Nelvo8\\Parameters\\Clock\\Sources"}));
    // Closing all three handles brings the count back to 0.
    for (Handle h : {key, again, sub}) EXPECT_EQ(RegCloseKey(h), STATUS_SUCCESS);
    EXPECT_EQ(inspect::OpenRegistryHandles(), 0u);
}

TEST(KernelRegistry, DeletedKeysAndBadHandles) {
    sim::Machine machine;
    UnicodeString path = U(u"\\Registry\\Machine\\SOFTWARE\\Doomed");
    Handle a = nullptr;
    Handle b = nullptr;
    ASSERT_EQ(RegCreateKey(&a, &path, REG_OPTION_NON_VOLATILE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(RegOpenKey(&b, &path), STATUS_SUCCESS);
    UnicodeString child = U(u"Child");
    Handle c = nullptr;
    ASSERT_EQ(RegCreateSubKey(&c, a, &child, REG_OPTION_NON_VOLATILE, nullptr), STATUS_SUCCESS);

    // A key that still has a subkey cannot be deleted; the child has to go first.
    EXPECT_EQ(RegDeleteKey(a), STATUS_CANNOT_DELETE);
    ASSERT_EQ(RegDeleteKey(c), STATUS_SUCCESS);
    ASSERT_EQ(RegDeleteKey(a), STATUS_SUCCESS);
    // The deletion reaches the hive, not only the handle.
    EXPECT_FALSE(machine.hive().KeyExists("HKLM\\SOFTWARE\\Doomed"));

    // Every handle to the key sees it gone, and still has to be closed.
    char16_t buf[16];
    uint32_t dword = 0;
    EXPECT_EQ(RegSetDword(b, u"x", 1), STATUS_KEY_DELETED);
    EXPECT_EQ(RegQueryDword(b, u"x", &dword), STATUS_KEY_DELETED);
    // The child's handle is dead as well, because its key was deleted before the parent.
    EXPECT_EQ(RegEnumerateKey(c, 0, buf, 16), STATUS_KEY_DELETED);
    Handle none = reinterpret_cast<Handle>(1);
    // A failed relative open on a deleted key also writes a null handle back.
    EXPECT_EQ(RegOpenSubKey(&none, b, &child), STATUS_KEY_DELETED);
    EXPECT_EQ(none, nullptr);
    // Deleting again through another handle is refused as deleted, not as not found.
    EXPECT_EQ(RegDeleteKey(b), STATUS_KEY_DELETED);
    EXPECT_EQ(inspect::OpenRegistryHandles(), 3u) << "the failed open above made no handle";
    EXPECT_EQ(inspect::OpenRegistryKeyPaths(),
              (std::vector<std::string>{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Doomed", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Doomed",
                                        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Doomed\\Child"}))
        << "a handle names its key as it was when opened, also once the key is gone";
    // A key made again under the same name is a new key; the old handles stay dead.
    Handle fresh = nullptr;
    // A new key under the deleted name does not bring b back to life.
    ASSERT_EQ(RegCreateKey(&fresh, &path, REG_OPTION_NON_VOLATILE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(RegSetDword(b, u"x", 1), STATUS_KEY_DELETED);
    EXPECT_EQ(RegSetDword(fresh, u"x", 1), STATUS_SUCCESS);

    for (Handle h : {a, b, c, fresh}) EXPECT_EQ(RegCloseKey(h), STATUS_SUCCESS);
    // Once closed, a handle is unknown, both to a second close and to any other call.
    EXPECT_EQ(RegCloseKey(a), STATUS_INVALID_HANDLE) << "closed twice";
    EXPECT_EQ(RegSetDword(a, u"x", 1), STATUS_INVALID_HANDLE) << "used after close";
    EXPECT_EQ(RegCloseKey(nullptr), STATUS_INVALID_HANDLE);
    // A made-up handle value and a null handle are refused the same way.
    EXPECT_EQ(RegQueryDword(reinterpret_cast<Handle>(0x1234), u"x", &dword), STATUS_INVALID_HANDLE);
    EXPECT_EQ(RegEnumerateValue(nullptr, 0, buf, 16, nullptr), STATUS_INVALID_HANDLE);

    // Deleting a tree by path.
    UnicodeString tree = U(u"\\Registry\\Machine\\SOFTWARE\\Tree\\A\\B");
    Handle t = nullptr;
    // Creating the deepest key also makes Tree and Tree\\A along the way.
    ASSERT_EQ(RegCreateKey(&t, &tree, REG_OPTION_NON_VOLATILE, nullptr), STATUS_SUCCESS);
    UnicodeString top = U(u"\\Registry\\Machine\\SOFTWARE\\Tree");
    // The whole subtree goes even while handle t points into it; a second delete finds nothing.
    EXPECT_EQ(RegDeleteTree(&top), STATUS_SUCCESS);
    EXPECT_EQ(RegDeleteTree(&top), STATUS_OBJECT_NAME_NOT_FOUND);
    // t's key went with the tree, yet the handle still has to be closed, and closing it succeeds.
    EXPECT_EQ(RegSetDword(t, nullptr, 1), STATUS_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(t), STATUS_SUCCESS);
    EXPECT_EQ(inspect::OpenRegistryHandles(), 0u);
}

TEST(KernelRegistry, VolatileKeysLastUntilRestart) {
    sim::Machine machine;
    // The parent is made through the hive directly, and it outlives the restart below.
    ASSERT_EQ(machine.hive().CreateKey("HKLM\\SYSTEM\\Nelvo8"), sim::reg::kSuccess);
    UnicodeString path = U(u"\\Registry\\Machine\\SYSTEM\\Nelvo8\\Session");
    Handle v = nullptr;
    uint32_t disposition = 0;
    // Created with REG_OPTION_VOLATILE, the key is marked volatile in the hive.
    ASSERT_EQ(RegCreateKey(&v, &path, REG_OPTION_VOLATILE, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(machine.hive().KeyIsVolatile("HKLM\\SYSTEM\\Nelvo8\\Session"), true);
    ASSERT_EQ(RegSetDword(v, u"Boot", 1), STATUS_SUCCESS);

    UnicodeString child = U(u"Durable");
    Handle h = nullptr;
    // A volatile key may only have volatile children; the same name succeeds once the volatile
    // option is asked for.
    EXPECT_EQ(RegCreateSubKey(&h, v, &child, REG_OPTION_NON_VOLATILE, nullptr),
              STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(RegCreateSubKey(&h, v, &child, REG_OPTION_VOLATILE, nullptr), STATUS_SUCCESS);
    Handle refused = nullptr;
    // Option bits that the calls do not accept fail as an invalid parameter on both creating
    // paths.
    EXPECT_EQ(RegCreateSubKey(&refused, v, &child, 0x4, nullptr), STATUS_INVALID_PARAMETER)
        << "unknown option";
    EXPECT_EQ(RegCreateKey(&refused, &path, 0x80, nullptr), STATUS_INVALID_PARAMETER);

    // A restart drops volatile keys and keeps the rest; open handles stay valid as handles but see
    // their keys deleted, and must still be closed.
    machine.Restart();
    EXPECT_FALSE(machine.hive().KeyExists("HKLM\\SYSTEM\\Nelvo8\\Session"));
    EXPECT_TRUE(machine.hive().KeyExists("HKLM\\SYSTEM\\Nelvo8"));
    uint32_t dword = 0;
    EXPECT_EQ(RegQueryDword(v, u"Boot", &dword), STATUS_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(v), STATUS_SUCCESS);
    EXPECT_EQ(RegCloseKey(h), STATUS_SUCCESS);
}

TEST(KernelRegistry, InjectedFailuresPathErrorsAndLevels) {
    sim::Machine machine(Recording());
    ASSERT_EQ(machine.hive().SetDword("HKLM\\SYSTEM\\Locked", "v", 1), sim::reg::kSuccess);
    // Opening Locked fails with access denied while the key itself exists with its value.
    machine.hive().InjectFailure("HKLM\\SYSTEM\\Locked", sim::RegFailOp::Open, STATUS_ACCESS_DENIED);
    // ReadOnly does not exist yet; a failure can be armed for a path before anything creates it.
    machine.hive().InjectFailure("HKLM\\SYSTEM\\ReadOnly", sim::RegFailOp::SetValue, Status(0xC0000043));

    UnicodeString locked = U(u"\\Registry\\Machine\\SYSTEM\\Locked");
    Handle h = nullptr;
    EXPECT_EQ(RegOpenKey(&h, &locked), STATUS_ACCESS_DENIED);
    UnicodeString ro = U(u"\\Registry\\Machine\\SYSTEM\\ReadOnly");
    // Creating the key is not a set-value operation, so the armed failure does not affect it.
    ASSERT_EQ(RegCreateKey(&h, &ro, REG_OPTION_NON_VOLATILE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(RegSetDword(h, u"v", 1), Status(0xC0000043));
    UnicodeString v = U(u"v");
    // Deleting a value fails with the same injected status as setting one.
    EXPECT_EQ(RegDeleteValue(h, &v), Status(0xC0000043));
    machine.hive().ClearFailures();
    // Once failures are cleared, the same write goes through.
    EXPECT_EQ(RegSetDword(h, u"v", 1), STATUS_SUCCESS);

    // Paths and counted strings are checked before use.
    struct Case {
        UnicodeString path;
        NtStatus status;
    };
    char16_t odd_buffer[] = u"\\Registry\\Machine\\X";
    // Fields are {Length, MaximumLength, Buffer}: a Length of 3 bytes is not a whole number of
    // characters.
    UnicodeString odd{3, 40, odd_buffer};
    // Length 40 is more than MaximumLength 20.
    UnicodeString overlong{40, 20, odd_buffer};
    // A non-zero length with no buffer.
    UnicodeString no_buffer{4, 4, nullptr};
    const Case cases[] = {
        {U(u"\\Registry\\Machine\\SYSTEM\\"), STATUS_OBJECT_NAME_INVALID},
        {U(u"\\Registry\\Machine\\A\\\\B"), STATUS_OBJECT_NAME_INVALID},
        {U(u"\\Device\\Nelvo8"), STATUS_OBJECT_PATH_NOT_FOUND},
        {U(u"Registry\\Machine\\SYSTEM"), STATUS_OBJECT_PATH_NOT_FOUND},
        {odd, STATUS_INVALID_PARAMETER},
        {overlong, STATUS_INVALID_PARAMETER},
        {no_buffer, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        Handle k = nullptr;
        // Creating and opening reject each bad path with the same status; Length is printed to
        // tell the cases apart.
        EXPECT_EQ(RegCreateKey(&k, &c.path, REG_OPTION_NON_VOLATILE, nullptr), c.status) << c.path.Length;
        EXPECT_EQ(RegOpenKey(&k, &c.path), c.status) << c.path.Length;
    }
    Handle refused = nullptr;
    // A null path and a null handle pointer are both refused.
    EXPECT_EQ(RegCreateKey(&refused, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKey(nullptr, &ro, 0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValue(h, &v, REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
    uint32_t size = 0;
    // A null buffer with a non-zero length is refused, unlike the size-only query with length 0.
    EXPECT_EQ(RegQueryValue(h, &v, nullptr, nullptr, 4, &size), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RegEnumerateKey(h, 0, nullptr, 10), STATUS_INVALID_PARAMETER);
    // None of these argument errors counts as a violation; each one only returns a status.
    EXPECT_TRUE(machine.violations().empty());

    // At dispatch level every registry call is a rule break and fails.
    Irql old = RaiseToDispatch();
    Handle at_dispatch = nullptr;
    // Both calls at dispatch level fail with STATUS_UNSUCCESSFUL and record one violation each,
    // two in all.
    EXPECT_EQ(RegOpenKey(&at_dispatch, &ro), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(RegSetDword(h, u"v", 2), STATUS_UNSUCCESSFUL);
    LowerIrql(old);
    ASSERT_EQ(machine.violations().size(), 2u);
    // The message names the call and the level it was made at.
    EXPECT_NE(machine.violations()[0].find("RegOpenKey called at level 2"), std::string::npos)
        << machine.violations()[0];
    // The value is still the 1 written earlier, so the refused write of 2 changed nothing.
    EXPECT_EQ(machine.hive().GetDword("HKLM\\SYSTEM\\ReadOnly", "v"), 1u);
    EXPECT_EQ(RegCloseKey(h), STATUS_SUCCESS);
    EXPECT_EQ(inspect::OpenRegistryHandles(), 0u);
}

TEST(KernelStrings, AppendStaysInsideTheBuffer) {
    char16_t storage[8];
    // Every byte is 0xEE, so a slot the appends never touch reads back as 0xEEEE.
    std::memset(storage, 0xEE, sizeof storage);
    UnicodeString s{0, 12, storage};  // six characters; the last two slots must stay untouched
    ASSERT_EQ(AppendUnicodeText(&s, u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 6);
    // After "abc" Length is 6 bytes, and with 12 bytes of room a zero is written behind the text.
    EXPECT_EQ(storage[3], u'\0') << "terminated while there is room";
    UnicodeString de = U(u"de");
    ASSERT_EQ(AppendUnicodeString(&s, &de), STATUS_SUCCESS);
    // "abcde" fills 10 bytes, and "gh" would need 14 of the 12 allowed.
    EXPECT_EQ(AppendUnicodeText(&s, u"gh"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(s.Length, 10) << "a failed append changes nothing";
    // "f" fills the buffer to exactly 12 bytes.
    ASSERT_EQ(AppendUnicodeText(&s, u"f"), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 12);
    EXPECT_EQ(std::u16string(storage, 6), u"abcdef");
    EXPECT_EQ(storage[6], 0xEEEE) << "a full buffer gets no terminator";
    EXPECT_EQ(storage[7], 0xEEEE);
    // Appending nothing succeeds even when the buffer is full.
    EXPECT_EQ(AppendUnicodeText(&s, u""), STATUS_SUCCESS);

    // Appending a string to itself.
    char16_t twice[8] = u"ab";
    UnicodeString t{4, 16, twice};
    // The source's text must be read before the destination grows; the result is "ab" twice.
    ASSERT_EQ(AppendUnicodeString(&t, &t), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(twice, 4), u"abab");

    // Length 5 is more than MaximumLength 4, so the string is refused before anything is appended.
    UnicodeString broken{5, 4, storage};
    EXPECT_EQ(AppendUnicodeText(&broken, u"x"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(AppendUnicodeString(nullptr, &de), STATUS_INVALID_PARAMETER);
}

TEST(KernelStrings, CompareFormatAndIdentifiers) {
    UnicodeString a = U(u"Nelvo8 Ärger");
    UnicodeString b = U(u"NELVO8 äRGER");
    UnicodeString prefix = U(u"Nelvo8");
    EXPECT_FALSE(EqualUnicodeString(&a, &b, false));
    // Ignoring case also folds non-ASCII letters such as "Ä" and "ä".
    EXPECT_TRUE(EqualUnicodeString(&a, &b, true));
    // A prefix is not equal; the lengths must match as well.
    EXPECT_FALSE(EqualUnicodeString(&a, &prefix, true));
    UnicodeString empty;
    // A null text gives an empty string of Length 0, which equals itself.
    InitUnicodeString(&empty, nullptr);
    EXPECT_EQ(empty.Length, 0);
    EXPECT_TRUE(EqualUnicodeString(&empty, &empty, false));

    struct Case {
        uint32_t value, base;
        std::u16string text;
    };
    // Base 0 is read as decimal, and hexadecimal digits come out in capitals.
    const Case cases[] = {
        {0, 10, u"0"},  {4294967295u, 10, u"4294967295"}, {255, 16, u"FF"}, {5, 2, u"101"}, {8, 8, u"10"},
        {42, 0, u"42"},
    };
    for (const auto& c : cases) {
        char16_t buf[16];
        // Length 0 with 32 bytes of room; Length / 2 gives the number of digits written.
        UnicodeString s{0, sizeof buf, buf};
        ASSERT_EQ(IntegerToUnicodeString(c.value, c.base, &s), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(buf, s.Length / 2), c.text);
    }
    char16_t tiny[2] = {u'z', u'z'};
    // Length 2 with room for two characters, 4 bytes, and no terminator.
    UnicodeString t{2, 4, tiny};
    // "123" needs 6 bytes of the 4 available, so nothing changes, neither Length nor the buffer.
    EXPECT_EQ(IntegerToUnicodeString(123, 10, &t), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(t.Length, 2);
    EXPECT_EQ(tiny[0], u'z');
    // The number replaces the existing "z" instead of being appended after it, and fills all 4
    // bytes.
    EXPECT_EQ(IntegerToUnicodeString(12, 10, &t), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(tiny, 2), u"12");
    // Base 7 is refused; only bases 0, 2, 8, 10 and 16 succeed in this test.
    EXPECT_EQ(IntegerToUnicodeString(1, 7, &t), STATUS_INVALID_PARAMETER);

    Guid g1{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    Guid g2 = g1;
    // == compares every field, so changing one Data4 byte or Data3 alone breaks equality.
    EXPECT_TRUE(g1 == g2);
    g2.Data4[7] = 9;
    EXPECT_FALSE(g1 == g2);
    g2 = g1;
    g2.Data3 = 0;
    EXPECT_FALSE(g1 == g2);
}

}  // namespace
}  // namespace kern
