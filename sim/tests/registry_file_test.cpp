/*
 * Tests the .reg text format over the simulated registry hive. FormatRegFile writes a hive as
 * text. LoadRegText parses UTF-8, with or without a mark, or UTF-16 little-endian with a mark into
 * a hive, and reports the form it found; EncodeRegFile turns text back into that form. Parsing is
 * all-or-nothing: a bad file yields a message naming the file and line, and leaves the hive as it
 * was. RegistryFile binds this to one path: it saves only after a successful Load, writes through
 * a ".tmp" file, follows links to the file they name, and rejects at load any path it could not
 * save. Volatile keys show in FormatRegistryView but never reach a file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/reg_file.h"
#include "sim/registry_hive.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Compares two trees key by key, independently of the file writer: exact name case,
// volatility, value order, types and bytes.
void ExpectSameTree(const RegKey& a, const RegKey& b) {
    // Subkeys are compared by position, so the two trees must agree in order, not only in
    // membership. An ASSERT here returns only from this call, so a mismatch stops one branch while
    // its siblings are still compared.
    std::string where = reg::Utf8(a.Path());
    ASSERT_EQ(a.name(), b.name()) << where;
    EXPECT_EQ(a.is_volatile(), b.is_volatile()) << where;
    ASSERT_EQ(a.values().size(), b.values().size()) << where;
    for (size_t i = 0; i < a.values().size(); ++i) {
        EXPECT_EQ(a.values()[i].name, b.values()[i].name) << where;
        EXPECT_EQ(a.values()[i].value.type, b.values()[i].value.type) << where << " " << i;
        EXPECT_EQ(a.values()[i].value.data, b.values()[i].value.data) << where << " " << i;
    }
    ASSERT_EQ(a.subkeys().size(), b.subkeys().size()) << where;
    for (size_t i = 0; i < a.subkeys().size(); ++i) ExpectSameTree(*a.subkeys()[i], *b.subkeys()[i]);
}

void ExpectSameHive(const RegistryHive& a, const RegistryHive& b) {
    // Compares each predefined root in turn, so keys under any root are covered.
    for (size_t r = 0; r < RegistryHive::kRootCount; ++r) ExpectSameTree(a.root(r), b.root(r));
}

// Each UTF-16 unit becomes its low byte, then its high byte. No terminator is added, so callers
// write any zero units they want into the input.
Bytes Utf16Le(std::u16string_view s) {
    Bytes out;
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// A file as the system's registry editor exports it: byte-order mark, UTF-16 little-endian.
std::string Utf16LeFile(std::u16string_view text) {
    // Starts with the FF FE byte-order mark, then the same byte order as Utf16Le, kept as raw
    // bytes for writing to disk.
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Every kind of value, and the strings that text cannot carry as "text".
void FillEveryKind(RegistryHive& hive) {
    const std::string k = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Nelvo\\MixedCase";
    ASSERT_EQ(hive.SetString(k, "", "the default"), reg::kSuccess);
    // The name holds a quote and a backslash, and the data ends in spaces, so escaping and
    // trailing whitespace must both survive.
    ASSERT_EQ(hive.SetString(k, "Quote\"And\\Slash", "C:\\Program Files\\\"x\"  "), reg::kSuccess);
    ASSERT_EQ(hive.SetString(k, "Unicode Ä€𝄞", "Grüße 𝄞 €"), reg::kSuccess);
    ASSERT_EQ(hive.SetString(k, "Empty", ""), reg::kSuccess);
    // These REG_SZ values are not one clean terminated string: no terminator, an embedded zero, a
    // newline, an odd byte count, no bytes, a lone surrogate. They round-trip exactly only if the
    // writer keeps them as hex instead of quoted text.
    ASSERT_EQ(hive.SetValue(k, "SzNoTerminator", reg::kSz, Utf16Le(u"abc")), reg::kSuccess);
    ASSERT_EQ(hive.SetValue(k, "SzEmbeddedZero", reg::kSz, Utf16Le(std::u16string(u"a\0b\0", 4))),
              reg::kSuccess);
    ASSERT_EQ(hive.SetValue(k, "SzNewline", reg::kSz, Utf16Le(std::u16string(u"two\nlines\0", 10))),
              reg::kSuccess);
    ASSERT_EQ(hive.SetValue(k, "SzOdd", reg::kSz, Bytes{0x41, 0x00, 0x42}), reg::kSuccess);
    ASSERT_EQ(hive.SetValue(k, "SzZeroBytes", reg::kSz, Bytes{}), reg::kSuccess);
    ASSERT_EQ(hive.SetValue(k, "SzLoneSurrogate", reg::kSz, Utf16Le(std::u16string(u"\xD800x\0", 3))),
              reg::kSuccess);
    ASSERT_EQ(hive.SetString(k, "Expand", "%SystemRoot%\\x", reg::kExpandSz), reg::kSuccess);
    ASSERT_EQ(hive.SetValue(k, "Multi", reg::kMultiSz, reg::MultiSzBytes({u"one", u"two"})), reg::kSuccess);
    ASSERT_EQ(hive.SetDword(k, "Dw", 0x2A), reg::kSuccess);
    ASSERT_EQ(hive.SetDword(k, "DwMax", 0xFFFFFFFFu), reg::kSuccess);
    // A DWORD of three bytes cannot be written as dword: and must survive in hex form with its
    // type.
    ASSERT_EQ(hive.SetValue(k, "DwShort", reg::kDword, Bytes{1, 2, 3}), reg::kSuccess);
    ASSERT_EQ(hive.SetQword(k, "Q", 0x0123456789ABCDEFull), reg::kSuccess);
    ASSERT_EQ(hive.SetValue(k, "None", reg::kNone, Bytes{}), reg::kSuccess);
    // 300 bytes, i * 7 truncated to a byte, long enough to force many wrapped hex lines.
    Bytes long_binary;
    for (int i = 0; i < 300; ++i) long_binary.push_back(static_cast<uint8_t>(i * 7));
    ASSERT_EQ(hive.SetValue(k, "LongBinary", reg::kBinary, long_binary), reg::kSuccess);
    // A type number with no text form, which the writer has to carry as hex(N).
    ASSERT_EQ(hive.SetValue(k, "Odd type", 0x12345u, Bytes{9, 8}), reg::kSuccess);
    // A value literally named "@" must stay distinct from the default value, which the writer also
    // shows as @.
    ASSERT_EQ(hive.SetValue(k, "@", reg::kBinary, Bytes{0x40}), reg::kSuccess);
    // Keys with nothing in them, names that look like syntax, and other roots.
    ASSERT_EQ(hive.CreateKey("HKLM\\SOFTWARE\\Nelvo\\Empty Key"), reg::kSuccess);
    // Key names that look like brackets or carry edge spaces test that key lines are read back
    // verbatim.
    ASSERT_EQ(hive.CreateKey("HKLM\\SOFTWARE\\Nelvo\\[brackets]"), reg::kSuccess);
    ASSERT_EQ(hive.CreateKey("HKLM\\SOFTWARE\\Nelvo\\ spaced "), reg::kSuccess);
    // Other roots are filled too, so the writer must visit every root and not just
    // HKEY_LOCAL_MACHINE.
    ASSERT_EQ(hive.SetDword("HKEY_USERS\\S-1-5-21\\Prefs", "Width", 640), reg::kSuccess);
    ASSERT_EQ(hive.CreateKey("HKEY_CURRENT_CONFIG\\System"), reg::kSuccess);
}

TEST(RegistryFile, RoundTripsExactly) {
    RegistryHive hive;
    FillEveryKind(hive);
    const std::string text = FormatRegFile(hive);

    RegistryHive loaded;
    // Round trip: the parsed tree must match, and formatting it again must give the same text, so
    // the format is a fixed point.
    RegFileResult r = LoadRegText(text, loaded);
    ASSERT_TRUE(r) << r.message;
    ExpectSameHive(hive, loaded);
    EXPECT_EQ(FormatRegFile(loaded), text);

    // Hex lines wrap before 80 columns with the target's continuation.
    std::istringstream lines(text);
    std::string line;
    bool continued = false;
    size_t wrapped = 0;
    // Each line fits 80 columns. A line ending in a backslash must end in ",\", and the line after
    // it must begin with two spaces.
    while (std::getline(lines, line)) {
        EXPECT_LE(line.size(), 80u) << line;
        if (continued) {
            EXPECT_EQ(line.rfind("  ", 0), 0u) << line;
            ++wrapped;
        }
        continued = !line.empty() && line.back() == '\\';
        if (continued) {
            EXPECT_EQ(line.substr(line.size() - 2), ",\\") << line;
        }
    }
    // 300/25 = 12: the 300-byte value alone should need at least twelve continuation lines.
    EXPECT_GE(wrapped, 300u / 25) << "the long binary value spans many lines";
}

TEST(RegistryFile, WritesTheExportFormat) {
    RegistryHive hive;
    ASSERT_EQ(hive.SetDword("HKLM\\SOFTWARE\\Test", "Dw", 42), reg::kSuccess);
    ASSERT_EQ(hive.SetString("HKLM\\SOFTWARE\\Test", "", "a \"b\" \\c"), reg::kSuccess);
    ASSERT_EQ(hive.SetQword("HKLM\\SOFTWARE\\Test", "Q", 42), reg::kSuccess);
    ASSERT_EQ(hive.SetValue("HKLM\\SOFTWARE\\Test", "B", reg::kBinary, Bytes{1, 0xAB}), reg::kSuccess);
    ASSERT_EQ(hive.SetString("HKLM\\SOFTWARE\\Test", "E", "%a%", reg::kExpandSz), reg::kSuccess);
    ASSERT_EQ(hive.SetValue("HKLM\\SOFTWARE\\Test", "N", reg::kNone, Bytes{}), reg::kSuccess);
    ASSERT_EQ(hive.SetValue("HKLM\\SOFTWARE\\Test", "D3", reg::kDword, Bytes{1, 2, 3}), reg::kSuccess);
    // S is exactly "A" plus a terminator, so it is written as quoted text.
    ASSERT_EQ(hive.SetValue("HKLM\\SOFTWARE\\Test", "S", reg::kSz, Bytes{0x41, 0, 0, 0}), reg::kSuccess);
    ASSERT_EQ(hive.SetValue("HKLM\\SOFTWARE\\Test", "S2", reg::kSz, Bytes{0x41, 0, 0, 0}), reg::kSuccess);
    // Setting S2 again replaces its data; one byte is not a whole UTF-16 string, so it is written
    // as hex(1).
    ASSERT_EQ(hive.SetValue("HKLM\\SOFTWARE\\Test", "S2", reg::kSz, Bytes{0x41}), reg::kSuccess);
    ASSERT_EQ(hive.CreateKey("HKEY_USERS\\u"), reg::kSuccess);
    // SOFTWARE gets its own empty key line before Test, and values keep insertion order. The
    // default is @, a DWORD is eight lowercase hex digits, and a QWORD is hex(b) little-endian. An
    // expand-string is hex(2) with its terminator, and a DWORD of the wrong length falls back to
    // hex(4).
    EXPECT_EQ(FormatRegFile(hive),
              "Windows Registry Editor Version 5.00\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\n"
              "\"Dw\"=dword:0000002a\n"
              "@=\"a \\\"b\\\" \\\\c\"\n"
              "\"Q\"=hex(b):2a,00,00,00,00,00,00,00\n"
              "\"B\"=hex:01,ab\n"
              "\"E\"=hex(2):25,00,61,00,25,00,00,00\n"
              "\"N\"=hex(0):\n"
              "\"D3\"=hex(4):01,02,03\n"
              "\"S\"=\"A\"\n"
              "\"S2\"=hex(1):41\n"
              "\n"
              "[HKEY_USERS\\u]\n"
              "\n");
    // An empty hive writes only the header and one blank line.
    EXPECT_EQ(FormatRegFile(RegistryHive()), "Windows Registry Editor Version 5.00\n\n");
}

TEST(RegistryFile, ReadsHandEditedFiles) {
    // CRLF line ends, comments, indentation, keys out of order with parents implied,
    // upper-case hex, short dword digits, wrapped hex data, and root names in any case.
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; written by hand\r\n"
        "[hkey_local_machine\\Zeta\\Child]\r\n"
        "  \"Gain\"=dword:7   \r\n"
        "\"Blob\"=hex:0A,0b,\\\r\n"
        "    0C\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Alpha]\r\n"
        "\"Typed\"=hex(B):01,02,03,04,05,06,07,08\r\n"
        "@=\"x\"\r\n";
    RegistryHive hive;
    RegFileResult r = LoadRegText(text, hive);
    ASSERT_TRUE(r) << r.message;
    // "dword:7", with short digits and trailing blanks, still reads as 7.
    EXPECT_EQ(hive.GetDword("HKLM\\Zeta\\Child", "Gain"), 7u);
    EXPECT_EQ(hive.GetValue("HKLM\\Zeta\\Child", "Blob")->data, (Bytes{0x0A, 0x0B, 0x0C}));
    // hex(B) in upper case gives the QWORD type.
    EXPECT_EQ(hive.GetValue("HKLM\\Alpha", "Typed")->type, reg::kQword);
    EXPECT_EQ(hive.GetString("HKLM\\Alpha", ""), "x");
    // Alpha comes before Zeta although Zeta was read first, so the hive orders subkeys by name,
    // not by arrival. Zeta itself was never written; it was created implicitly as Child's parent.
    EXPECT_EQ(hive.SubKeyNames("HKLM"), (std::vector<std::string>{"Alpha", "Zeta"}));
    // Saved back in the hive's order and spelling.
    EXPECT_EQ(FormatRegFile(hive),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\Alpha]\n\"Typed\"=hex(b):01,02,03,04,05,06,07,08\n@=\"x\"\n\n"
              "[HKEY_LOCAL_MACHINE\\Zeta]\n\n"
              "[HKEY_LOCAL_MACHINE\\Zeta\\Child]\n\"Gain\"=dword:00000007\n\"Blob\"=hex:0a,0b,0c\n\n");
}

TEST(RegistryFile, RefusesMalformedFilesAndLeavesTheHiveAlone) {
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    struct Case {
        std::string text;
        size_t line;
        std::string says;
    };
    // The full root name is required in a file, although the hive's API accepts HKLM. Deletion
    // syntax ([-key] and "v"=-) is refused. Names clash without regard to case, both for values
    // and keys, and a key clash cites the line where the first spelling appeared.
    const Case cases[] = {
        {"", 1, "first line"},
        {"Windows Registry Editor Version 4.00\n", 1, "first line"},
        {"\xEF\xBB\xBFWindows Registry Editor Version 4.00\n", 1, "first line"},
        {header + "\"v\"=dword:1\n", 3, "before any [key]"},
        {header + "[HKEY_LOCAL_MACHINE\\A\n", 3, "end with ']'"},
        {header + "[HKLM\\A]\n", 3, "unknown root key \"HKLM\""},
        {header + "[HKEY_NOWHERE\\A]\n", 3, "unknown root key"},
        {header + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 3, "empty key name"},
        {header + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 3, "longer than 255"},
        {header + "[-HKEY_LOCAL_MACHINE\\A]\n", 3, "deleting a key"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=-\n", 4, "deleting a value"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"open\n", 4, "unterminated string"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v=\"x\"\n", 4, "expected '='"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\\qb\"\n", 4, "bad escape '\\q'"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\tb\"\n", 4, "control character"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\" trailing\n", 4, "after the string"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:123456789\n", 4, "1 to 8 hex digits"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:\n", 4, "1 to 8 hex digits"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,2g\n", 4, "bad hex byte \"2g\""},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\n", 4, "bad hex byte \"\""},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:001\n", 4, "bad hex byte"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\\\n  02,\\\n  zz\n", 6, "bad hex byte \"zz\""},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\\\n", 4, "past the end of the file"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(xyz):01\n", 4, "hex(N)"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(1)01\n", 4, "expected ':'"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=word:1\n", 4, "unknown kind of value data"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\nv=1\n", 4, "expected [key]"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"V\"=dword:1\n\"v\"=dword:2\n", 5, "appears twice"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\n[HKEY_LOCAL_MACHINE\\a]\n", 5, "first on line 3"},
        {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"\xC3\x28\"\n", 4, "not valid UTF-8"},
    };
    for (const auto& c : cases) {
        RegistryHive hive;
        ASSERT_EQ(hive.SetDword("HKLM\\Before", "kept", 1), reg::kSuccess);
        // The volatile key in the hive and in its copy makes sure a failed load does not even drop
        // volatile keys, as a successful load may.
        ASSERT_EQ(hive.CreateKey("HKLM\\Before\\Run", true), reg::kSuccess);
        RegistryHive copy;
        ASSERT_EQ(copy.SetDword("HKLM\\Before", "kept", 1), reg::kSuccess);
        ASSERT_EQ(copy.CreateKey("HKLM\\Before\\Run", true), reg::kSuccess);

        RegFileResult r = LoadRegText(c.text, hive, "rig.reg");
        EXPECT_FALSE(r) << c.text;
        EXPECT_EQ(r.line, c.line) << r.message;
        EXPECT_NE(r.message.find("rig.reg line " + std::to_string(c.line) + ": "), std::string::npos)
            << r.message;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        // The hive must equal its untouched copy, so nothing from the lines before the error was
        // applied.
        ExpectSameHive(hive, copy);
    }
}

// Non-ASCII names and strings (Latin-1, Cyrillic, a character beyond the 16-bit range), with
// every kind of line the writer makes, in the hive's own order so that a save reproduces it.
const std::u16string kExportText =
    u"Windows Registry Editor Version 5.00\r\n"
    u"\r\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n"
    u"\r\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Grüße]\r\n"
    u"\r\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Grüße\\Звук 𝄞]\r\n"
    u"@=\"Standard ä\"\r\n"
    u"\"Größe\"=dword:0000002a\r\n"
    u"\"Имя 𝄞\"=\"Привет 𝄞 €\"\r\n"
    u"\"Blob\"=hex:00,ff,10\r\n"
    u"\"Liste\"=hex(7):c4,00,00,00,00,00\r\n"
    u"\r\n";

TEST(RegistryFile, ReadsEachEncodingAndWritesItBackAsItCame) {
    struct Case {
        const char* what;
        std::string bytes;
        RegFileForm form;
    };
    // The same text as UTF-8. Stripping every CR gives the LF variant, since kExportText ends each
    // line in CRLF.
    const std::string utf8 = reg::Utf8(kExportText);
    std::string utf8_lf;
    for (char c : utf8) {
        if (c != '\r') utf8_lf.push_back(c);
    }
    // The form each input should be reported as; kSystemExportForm is what a UTF-16 file with a
    // mark and CRLF line ends yields.
    const Case cases[] = {
        {"the system's export", Utf16LeFile(kExportText), kSystemExportForm},
        {"UTF-8 with a mark", "\xEF\xBB\xBF" + utf8, {RegFileForm::Encoding::Utf8WithBom, true}},
        {"UTF-8, CRLF", utf8, {RegFileForm::Encoding::Utf8, true}},
        {"UTF-8, LF", utf8_lf, {RegFileForm::Encoding::Utf8, false}},
    };
    for (const auto& c : cases) {
        RegistryHive hive;
        // Starts at a form no case expects, so each comparison proves Load overwrote it.
        RegFileForm form{RegFileForm::Encoding::Utf8WithBom, false};
        RegFileResult r = LoadRegText(c.bytes, hive, "export.reg", &form);
        ASSERT_TRUE(r) << c.what << ": " << r.message;
        EXPECT_EQ(form, c.form) << c.what;
        const std::string key = "HKLM\\SOFTWARE\\Grüße\\Звук 𝄞";
        EXPECT_EQ(hive.GetString(key, ""), "Standard ä") << c.what;
        EXPECT_EQ(hive.GetDword(key, "größe"), 42u) << c.what << ": names compare without case";
        EXPECT_EQ(hive.GetValue(key, "Имя 𝄞")->data, reg::SzBytes(u"Привет 𝄞 €")) << c.what;
        EXPECT_EQ(hive.GetValue(key, "Liste")->data, reg::MultiSzBytes({u"Ä"})) << c.what;
        // Formatting the hive and encoding it in the reported form reproduces the input byte for
        // byte, for each encoding and line-end style.
        EXPECT_EQ(EncodeRegFile(FormatRegFile(hive), form), c.bytes) << c.what;
    }
    // A file of one line has no line end to follow: it gets the one its encoding usually has.
    RegistryHive one;
    RegFileForm form;
    // A single header line in UTF-16 with no line end still reports the system export's form, CRLF
    // included.
    ASSERT_TRUE(LoadRegText(Utf16LeFile(u"Windows Registry Editor Version 5.00"), one, "one.reg", &form));
    EXPECT_EQ(form, kSystemExportForm);
}

TEST(RegistryFile, VolatileKeysAreShownButNotSaved) {
    RegistryHive hive;
    ASSERT_EQ(hive.SetDword("HKLM\\Sys\\Durable", "a", 1), reg::kSuccess);
    ASSERT_EQ(hive.CreateKey("HKLM\\Sys\\Session", true), reg::kSuccess);
    ASSERT_EQ(hive.CreateKey("HKLM\\Sys\\Session\\Inner", true), reg::kSuccess);
    RegistryHive::KeyId inner;
    ASSERT_EQ(hive.OpenKey(u"HKLM\\Sys\\Session\\Inner", &inner), reg::kSuccess);
    ASSERT_EQ(hive.SetValue(inner, u"pid", reg::kDword, reg::DwordBytes(9)), reg::kSuccess);

    const std::string saved = FormatRegFile(hive);
    // Neither Session nor its volatile child Inner appears in the saved text, so a volatile key is
    // left out with everything below it.
    EXPECT_EQ(saved.find("Session"), std::string::npos) << saved;

    std::string view;
    // An empty path formats the whole hive; volatile keys are marked with a "; volatile" comment
    // line.
    ASSERT_EQ(FormatRegistryView(hive, "", &view), reg::kSuccess);
    EXPECT_EQ(view,
              "[HKEY_LOCAL_MACHINE\\Sys]\n\n"
              "[HKEY_LOCAL_MACHINE\\Sys\\Durable]\n\"a\"=dword:00000001\n\n"
              "; volatile\n[HKEY_LOCAL_MACHINE\\Sys\\Session]\n\n"
              "; volatile\n[HKEY_LOCAL_MACHINE\\Sys\\Session\\Inner]\n\"pid\"=dword:00000009\n\n");
    // The path is matched without case and accepts the HKLM short form. Only that key is shown,
    // without its ancestors.
    ASSERT_EQ(FormatRegistryView(hive, "hklm\\sys\\session\\INNER", &view), reg::kSuccess);
    EXPECT_EQ(view, "; volatile\n[HKEY_LOCAL_MACHINE\\Sys\\Session\\Inner]\n\"pid\"=dword:00000009\n\n");
    // An existing root with a missing key gives kNotFound; an unknown root gives kPathNotFound.
    EXPECT_EQ(FormatRegistryView(hive, "HKLM\\Nope", &view), reg::kNotFound);
    EXPECT_EQ(FormatRegistryView(hive, "HKXX\\Nope", &view), reg::kPathNotFound);

    // Once volatile keys are dropped, the view loses its markers and the file text stays what it
    // was, since it never held them.
    hive.DropVolatile();
    ASSERT_EQ(FormatRegistryView(hive, "", &view), reg::kSuccess);
    EXPECT_EQ(view.find("volatile"), std::string::npos) << view;
    EXPECT_EQ(FormatRegFile(hive), saved);
}

class RegistryFileOnDisk : public ::testing::Test {
  protected:
    void SetUp() override {
        // One directory per process id and test name, so concurrent runs and separate tests never
        // share files. It is cleared first in case an earlier run left it behind.
        dir_ = std::filesystem::temp_directory_path() /
               ("nv_regfile_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "machine.reg").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Binary mode keeps bytes as they are, so CRLF, marks and UTF-16 are compared exactly.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    std::filesystem::path dir_;
    std::string path_;
};

TEST_F(RegistryFileOnDisk, SavesAtomicallyAndLoadsBack) {
    RegistryHive hive;
    FillEveryKind(hive);
    ASSERT_EQ(hive.CreateKey("HKLM\\SOFTWARE\\Nelvo\\Session", true), reg::kSuccess);

    RegistryFile file(path_);
    // A missing file loads as a fresh start: Load succeeds, existed() is false, and the hive is
    // not replaced.
    ASSERT_TRUE(file.Load(hive)) << "a missing file is a fresh start";
    EXPECT_FALSE(file.existed());
    EXPECT_TRUE(hive.KeyExists("HKLM\\SOFTWARE\\Nelvo\\Session")) << "nothing to load, nothing replaced";
    RegFileResult saved = file.Save(hive);
    ASSERT_TRUE(saved) << saved.message;
    // After a successful save, the temporary file has been moved into place and no .tmp is left.
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    EXPECT_EQ(Read(path_), FormatRegFile(hive));

    RegistryHive again;
    RegistryFile reopened(path_);
    RegFileResult loaded = reopened.Load(again);
    ASSERT_TRUE(loaded) << loaded.message;
    EXPECT_TRUE(reopened.existed());
    // The volatile Session key was not saved, so it is absent from a hive loaded from the file.
    EXPECT_FALSE(again.KeyExists("HKLM\\SOFTWARE\\Nelvo\\Session"));
    // Dropping volatile keys makes the original comparable with what the file actually holds.
    hive.DropVolatile();
    ExpectSameHive(hive, again);
    ASSERT_TRUE(reopened.Save(again));
    EXPECT_EQ(Read(path_), FormatRegFile(hive));

    // A save over a path that cannot be written reports it and leaves no temporary file.
    RegFileResult bad = SaveRegFile((dir_ / "missing-dir" / "x.reg").string(), hive);
    EXPECT_FALSE(bad);
    EXPECT_NE(bad.message.find("x.reg.tmp"), std::string::npos) << bad.message;
}

TEST_F(RegistryFileOnDisk, AFileThatFailsToLoadIsNeverOverwritten) {
    const std::string corrupt =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:zz\n";
    Write(path_, corrupt);

    RegistryHive hive;
    ASSERT_EQ(hive.SetDword("HKLM\\Mine", "x", 1), reg::kSuccess);
    RegistryFile file(path_);
    RegFileResult r = file.Load(hive);
    EXPECT_FALSE(r);
    EXPECT_NE(r.message.find(path_ + " line 4: "), std::string::npos) << r.message;
    EXPECT_FALSE(file.loaded());
    // A failed load leaves the hive exactly as it was, and nothing from the file reached it.
    EXPECT_EQ(hive.GetDword("HKLM\\Mine", "x"), 1u);
    EXPECT_FALSE(hive.KeyExists("HKLM\\A"));

    // Save is refused because this object's last Load failed, and the corrupt file is left as
    // found.
    RegFileResult s = file.Save(hive);
    EXPECT_FALSE(s);
    EXPECT_NE(s.message.find("could not be loaded"), std::string::npos) << s.message;
    EXPECT_EQ(Read(path_), corrupt);

    // A file object that never loaded refuses too: it cannot know what it would replace.
    RegistryFile unloaded(path_);
    EXPECT_FALSE(unloaded.Save(hive));
    EXPECT_EQ(Read(path_), corrupt);

    // Once the file is fixed, it loads and may be saved again.
    Write(path_, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:2\n");
    // After a successful Load, the hive holds only the file's contents: the earlier Mine key is
    // gone.
    ASSERT_TRUE(file.Load(hive));
    EXPECT_EQ(hive.GetDword("HKLM\\A", "v"), 2u);
    EXPECT_FALSE(hive.KeyExists("HKLM\\Mine"));
    ASSERT_TRUE(file.Save(hive));
}

TEST_F(RegistryFileOnDisk, TheSystemsExportIsSavedBackByteForByte) {
    const std::string exported = Utf16LeFile(kExportText);
    Write(path_, exported);
    RegistryHive hive;
    RegistryFile file(path_);
    RegFileResult r = file.Load(hive);
    ASSERT_TRUE(r) << r.message;
    EXPECT_EQ(file.form(), kSystemExportForm);
    // Saving the unchanged hive writes the exact bytes that were read, in the form the load
    // recorded.
    ASSERT_TRUE(file.Save(hive));
    EXPECT_EQ(Read(path_), exported);

    // A change is written in the same encoding, and reads back.
    ASSERT_EQ(hive.SetString("HKLM\\SOFTWARE\\Grüße", "Neu ✓", "ñ"), reg::kSuccess);
    ASSERT_TRUE(file.Save(hive));
    const std::string changed = Read(path_);
    EXPECT_EQ(changed.substr(0, 2), "\xFF\xFE");
    // substr(2) drops the mark, so the new value line is sought as plain UTF-16 little-endian text
    // ending in CRLF.
    EXPECT_NE(changed.find(Utf16LeFile(u"\"Neu ✓\"=\"ñ\"\r\n").substr(2)), std::string::npos);
    RegistryHive again;
    ASSERT_TRUE(RegistryFile(path_).Load(again));
    ExpectSameHive(hive, again);

    // A file that did not exist starts as UTF-8 with LF line ends.
    const std::string fresh_path = (dir_ / "fresh.reg").string();
    RegistryFile fresh(fresh_path);
    ASSERT_TRUE(fresh.Load(again));
    ASSERT_TRUE(fresh.Save(again));
    // FormatRegFile already produces UTF-8 with LF, so a fresh file's bytes are that text
    // unchanged.
    EXPECT_EQ(Read(fresh_path), FormatRegFile(again));
}

TEST_F(RegistryFileOnDisk, EncodingsWeCannotReadAreRefusedByNameAndLeftAlone) {
    const std::string header = "Windows Registry Editor Version 5.00\r\n";
    std::string utf16be = "\xFE\xFF";
    // The UTF-32 little-endian mark FF FE 00 00 begins like the UTF-16 one, so the reader has to
    // see all four bytes before deciding.
    std::string utf32le = "\xFF\xFE";
    utf32le.append(2, '\0');
    std::string utf32be(2, '\0');
    utf32be += "\xFE\xFF";
    std::string no_mark_le;
    std::string no_mark_be;
    // The header is ASCII, so each encoding is built by spreading each character into its code
    // unit with zero bytes.
    for (char c : header) {
        utf16be += {'\0', c};
        utf32le += {c, '\0', '\0', '\0'};
        utf32be += {'\0', '\0', '\0', c};
        no_mark_le += {c, '\0'};
        no_mark_be += {'\0', c};
    }
    const std::string tail = Utf16LeFile(u"[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"x").substr(2);
    struct Case {
        const char* what;
        std::string bytes;
        std::string says;
    };
    const std::string advice =
        ", which the registry file reader cannot read; save it as UTF-16 little-endian or UTF-8";
    const Case cases[] = {
        {"UTF-16 big-endian", utf16be, " is UTF-16 big-endian" + advice},
        {"UTF-32 little-endian", utf32le, " is UTF-32 little-endian" + advice},
        {"UTF-32 big-endian", utf32be, " is UTF-32 big-endian" + advice},
        {"UTF-16 without a mark", no_mark_le, " is UTF-16 little-endian without a byte-order mark" + advice},
        {"UTF-16 big-endian without a mark", no_mark_be,
         " is UTF-16 big-endian without a byte-order mark" + advice},
        {"odd byte count", Utf16LeFile(kExportText) + "\n",
         " is not valid UTF-16 little-endian: it has an odd number of bytes"},
        {"lone surrogate", Utf16LeFile(kExportText) + tail + std::string("\x00\xD8\"\x00", 4),
         " line 15: the line is not valid UTF-16"},
        {"invalid UTF-8", header + "\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"v\"=\"\xC3\x28\"\r\n",
         " line 4: the line is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        Write(path_, c.bytes);
        RegistryHive hive;
        ASSERT_EQ(hive.SetDword("HKLM\\Mine", "x", 1), reg::kSuccess);
        RegistryFile file(path_);
        RegFileResult r = file.Load(hive);
        EXPECT_FALSE(r) << c.what;
        // rfind at position 0 checks that the message begins with the path followed by the
        // expected words.
        EXPECT_EQ(r.message.rfind(path_ + c.says, 0), 0u) << c.what << ": " << r.message;
        EXPECT_EQ(hive.GetDword("HKLM\\Mine", "x"), 1u) << c.what;
        // The file never loaded, so Save is refused and the bytes on disk stay exactly as written.
        EXPECT_FALSE(file.Save(hive)) << c.what;
        EXPECT_EQ(Read(path_), c.bytes) << c.what;
    }
}

TEST_F(RegistryFileOnDisk, LinksAreWrittenThroughToTheFileTheyName) {
    namespace fs = std::filesystem;
    const fs::path real_dir = dir_ / "real";
    const fs::path links_dir = dir_ / "links";
    fs::create_directories(real_dir);
    fs::create_directories(links_dir);
    const std::string original =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:00000001\n\n";
    struct Case {
        const char* what;
        // Links to make, each (link, what it points at), and the file at the end of them.
        std::vector<std::pair<fs::path, fs::path>> links;
        fs::path file;
        bool file_exists;
    };
    const Case cases[] = {
        {"absolute", {{links_dir / "hive.reg", real_dir / "a.reg"}}, real_dir / "a.reg", true},
        {"relative", {{links_dir / "hive.reg", "../real/b.reg"}}, real_dir / "b.reg", true},
        {"chain",
         {{links_dir / "hive.reg", links_dir / "middle.reg"}, {links_dir / "middle.reg", "../real/c.reg"}},
         real_dir / "c.reg",
         true},
        {"dangling", {{links_dir / "hive.reg", real_dir / "new.reg"}}, real_dir / "new.reg", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(links_dir);
        fs::create_directories(links_dir);
        if (c.file_exists) Write(c.file.string(), original);
        // create_symlink takes the target first and the link second; relative targets resolve from
        // the link's own folder.
        for (const auto& [link, to] : c.links) fs::create_symlink(to, link);
        // Narrowing the end file's permissions lets the test check below that a save keeps them.
        if (c.file_exists) fs::permissions(c.file, fs::perms::owner_read | fs::perms::owner_write);

        const std::string path = (links_dir / "hive.reg").string();
        RegistryHive hive;
        RegistryFile file(path);
        RegFileResult r = file.Load(hive);
        ASSERT_TRUE(r) << c.what << ": " << r.message;
        EXPECT_EQ(file.existed(), c.file_exists) << c.what;
        // target() is the file at the end of every link; the dangling case still names the file
        // the link points at.
        EXPECT_EQ(fs::weakly_canonical(file.target()), fs::weakly_canonical(c.file)) << c.what;
        EXPECT_EQ(hive.GetDword("HKLM\\A", "v"), c.file_exists ? std::optional<uint32_t>(1) : std::nullopt)
            << c.what;
        ASSERT_EQ(hive.SetDword("HKLM\\A", "v", 2), reg::kSuccess);
        RegFileResult saved = file.Save(hive);
        ASSERT_TRUE(saved) << c.what << ": " << saved.message;

        // The save replaced only the end file. Each link is still a link, with the same target
        // text.
        for (const auto& [link, to] : c.links) {
            EXPECT_TRUE(fs::is_symlink(link)) << c.what << ": " << link << " is still a link";
            EXPECT_EQ(fs::read_symlink(link), to) << c.what;
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.file))) << c.what;
        EXPECT_EQ(Read(c.file.string()), FormatRegFile(hive)) << c.what;
        EXPECT_EQ(Read(path), FormatRegFile(hive)) << c.what << ": read through the link";
        if (c.file_exists) {
            EXPECT_EQ(fs::status(c.file).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write)
                << c.what << ": the file keeps its permissions";
        }
        // Saving by the link's name alone follows it too.
        ASSERT_EQ(hive.SetDword("HKLM\\A", "v", 3), reg::kSuccess);
        ASSERT_TRUE(SaveRegFile(path, hive)) << c.what;
        EXPECT_TRUE(fs::is_symlink(c.links.front().first)) << c.what;
        EXPECT_EQ(Read(c.file.string()), FormatRegFile(hive)) << c.what;
        // No temporary file is left beside either the link or the end file.
        for (const auto& dir : {real_dir, links_dir}) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                EXPECT_NE(entry.path().extension(), ".tmp") << c.what << ": " << entry.path();
            }
        }
    }
}

TEST_F(RegistryFileOnDisk, WhatCouldNotBeSavedIsRefusedAtLoad) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "folder");
    fs::create_symlink(dir_ / "folder", dir_ / "folder-link");
    fs::create_symlink(dir_ / "loop-b", dir_ / "loop-a");
    fs::create_symlink(dir_ / "loop-a", dir_ / "loop-b");
    fs::create_symlink(dir_ / "gone" / "x.reg", dir_ / "dangling-nowhere");
    Write((dir_ / "plain").string(), "");
    struct Case {
        fs::path path;
        std::string says;
    };
    const Case cases[] = {
        {dir_ / "folder", (dir_ / "folder").string() + " is a directory"},
        {dir_ / "folder-link", " (a link to " + (dir_ / "folder").string() + ") is a directory"},
        {dir_ / "missing" / "x.reg", "the folder " + (dir_ / "missing").string() + " does not exist"},
        {dir_ / "dangling-nowhere", "the folder " + (dir_ / "gone").string() + " does not exist"},
        {dir_ / "plain" / "x.reg", (dir_ / "plain").string() + " is not a folder"},
        {dir_ / "loop-a", "too many symbolic links"},
    };
    // Each of these would fail at save time, so Load refuses them, leaves the hive unchanged and
    // leaves the file object unable to save.
    for (const auto& c : cases) {
        RegistryHive hive;
        ASSERT_EQ(hive.SetDword("HKLM\\Mine", "x", 1), reg::kSuccess);
        RegistryFile file(c.path.string());
        RegFileResult r = file.Load(hive);
        EXPECT_FALSE(r) << c.path;
        EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        EXPECT_FALSE(file.loaded());
        EXPECT_EQ(hive.GetDword("HKLM\\Mine", "x"), 1u);
        EXPECT_FALSE(file.Save(hive)) << c.path;
    }
    // The rejected loads created and removed nothing on disk.
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(RegistryFileOnDisk, AFolderWeCannotWriteIsRefusedAtLoad) {
    namespace fs = std::filesystem;
    // The superuser ignores permission bits, so the locked folder would not block the save.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    const fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    const std::string path = (locked / "machine.reg").string();
    const std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\n";
    Write(path, text);
    // Read and execute only: the file can be read, but no temporary file can be created beside it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    RegistryHive hive;
    RegistryFile file(path);
    RegFileResult r = file.Load(hive);
    // Write permission is restored before the checks, so TearDown can remove the directory even if
    // a check fails.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_FALSE(r);
    EXPECT_NE(r.message.find("the folder " + locked.string() + " is not writable"), std::string::npos)
        << r.message;
    EXPECT_FALSE(hive.KeyExists("HKLM\\A"));
    EXPECT_FALSE(file.Save(hive));
    // The refused save leaves the existing file's text untouched.
    EXPECT_EQ(Read(path), text);
}

}  // namespace
}  // namespace sim
