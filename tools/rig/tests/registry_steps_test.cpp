// The registry steps and the hive file as the rig keeps it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rig/rig.h"
#include "tools/rig/tests/run_rig.h"

namespace rig {
namespace {

namespace fs = std::filesystem;

using rigtest::ReadFile;
using rigtest::Result;
using rigtest::RunRig;
using rigtest::Steps;

// The one key every case writes under; the values set below show in the export text under this
// same key.
const std::string kKey = R"(HKEY_LOCAL_MACHINE\SOFTWARE\T)";

// All cases run in one script, so a value's export line is found by its name rather than by
// position; for example, case 3's value "binary: 1 , 2f ,3 " must show as "V3"=hex:01,2f,03, with
// the spaces around each byte dropped.
TEST(RigRegistrySet, ValuesAreReadAsTheExportWritesThem) {
    struct Case {
        const char* value;
        // A qword shows as hex(b) with its eight bytes low first: 0x10 becomes
        // 10,00,00,00,00,00,00,00.
        const char* shown;  // the value's line in the export text
    };
    const Case cases[] = {
        // One or two hex digits per byte, separated by commas.
        {"binary:a,b,c,d", "hex:0a,0b,0c,0d"},
        {"binary:01,02,ff", "hex:01,02,ff"},
        {"binary:A,Bc,0", "hex:0a,bc,00"},
        {"binary: 1 , 2f ,3 ", "hex:01,2f,03"},
        {"none:1,2", "hex(0):01,02"},
        // Without commas: one byte of one or two digits, or whole pairs.
        {"binary:0", "hex:00"},
        {"binary:ab", "hex:ab"},
        {"binary:0102ff", "hex:01,02,ff"},
        {"binary:", "hex:"},
        // Numbers: a zero alone is no leading zero; hexadecimal may start with zeros.
        {"dword:0", "dword:00000000"},
        {"dword:10", "dword:0000000a"},
        {"dword:0x0010", "dword:00000010"},
        {"qword:0x10", "hex(b):10,00,00,00,00,00,00,00"},
    };
    std::vector<std::string> steps;
    // Naming each value V and its case index ties every export line back to its case.
    for (size_t i = 0; i < std::size(cases); ++i) {
        steps.push_back("set " + kKey + " V" + std::to_string(i) + " " + cases[i].value);
    }
    steps.push_back("show registry " + kKey);
    Result r = RunRig(Steps(steps));
    ASSERT_EQ(r.code, 0) << r.err;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The closing newline keeps "V1" from matching the start of "V10" or later names.
        std::string line = "\"V" + std::to_string(i) + "\"=" + cases[i].shown + "\n";
        EXPECT_NE(r.out.find(line), std::string::npos) << cases[i].value << " -> " << line << r.out;
    }
}

// Each case gets a rig of its own, because the failing set ends the script and no later case could
// run after it.
TEST(RigRegistrySet, MalformedValuesSayWhatIsWrong) {
    struct Case {
        const char* value;
        const char* says;
    };
    const Case cases[] = {
        {"binary:012", "'012' has an odd number of hex digits, so its bytes are ambiguous"},
        {"binary:1,234",
         "hex bytes of one or two digits separated by commas, such as 01,02,ff ('234' is not one)"},
        {"binary:01,,02", "('' is not one)"},
        {"binary:01,", "('' is not one)"},
        {"binary:0g", "('0g' is not one)"},
        {"binary:01 02", "('01 02' is not one)"},
        {"dword:010",
         "'010' is not a dword number: a leading zero is ambiguous: write 0x10 for hex or drop the zero "
         "(10)"},
        {"qword:007",
         "'007' is not a qword number: a leading zero is ambiguous: write 0x7 for hex or drop the zero (7)"},
        {"dword:00", "a leading zero is ambiguous: write 0x0 for hex or drop the zero (0)"},
        {"dword:0x", "'0x' is not a dword number (decimal, or 0x followed by hex digits)"},
        {"dword:4294967296", "'4294967296' is not a dword number"},
    };
    for (const auto& c : cases) {
        Result r = RunRig(Steps({"set " + kKey + " V " + c.value, "show registry " + kKey}));
        EXPECT_NE(r.code, 0) << c.value;
        EXPECT_NE(r.err.find("-e line 1: "), std::string::npos) << c.value << " -> " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.value << " -> " << r.err;
        // The show step's echo never appears, which proves the script stopped at the failing set.
        EXPECT_EQ(r.out.find("> show registry"), std::string::npos) << c.value << ": the script stops there";
    }
}

class RigHiveFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep two processes, or two tests, from sharing a
        // folder; remove_all first clears any folder left over from an earlier run with the same
        // id.
        dir_ = fs::temp_directory_path() / ("nelvo8-rig-hive-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The system's export of one key: UTF-16 little-endian with its mark and CRLF line ends.
std::string SystemExport(std::u16string_view text) {
    // This is the byte-order mark, then each UTF-16 unit low byte first; for example, Ω (U+03A9)
    // becomes A9 03.
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

TEST_F(RigHiveFiles, AHiveBehindALinkKeepsTheLinkAndItsEncoding) {
    const fs::path real = dir_ / "real" / "exported.reg";
    fs::create_directories(real.parent_path());
    std::ofstream(real, std::ios::binary) << SystemExport(
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n\"Zähler\"=dword:00000001\r\n\r\n");
    const fs::path link = dir_ / "hive.reg";
    // The link is relative, so it resolves against the folder that holds it and points at
    // real/exported.reg.
    fs::create_symlink("real/exported.reg", link);

    Result r = RunRig(Steps({"set " + kKey + " \"Größe\" sz:Ω"}, link.string()));
    ASSERT_EQ(r.code, 0) << r.err;
    // The rig saved through the link; the link itself is still a link and was not replaced by a
    // plain file.
    EXPECT_TRUE(fs::is_symlink(link));
    // The driver adds keys of its own; the key set here is written as the system would.
    const std::string saved = ReadFile(real);
    EXPECT_EQ(saved.substr(0, 2), "\xFF\xFE");
    const std::string key = SystemExport(
        u"\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\r\n\"Zähler\"=dword:00000001\r\n\"Größe\"=\"Ω\"\r\n\r\n");
    // The expected key text is searched for without its own byte-order mark, which only the file's
    // start carries.
    size_t at = saved.find(key.substr(2));
    ASSERT_NE(at, std::string::npos);
    // An even offset means the match lines up with whole UTF-16 units and does not straddle two
    // characters.
    EXPECT_EQ(at % 2, 0u);
}

TEST_F(RigHiveFiles, AHiveThatCouldNotBeSavedStopsTheRigBeforeAnyStep) {
    fs::create_directories(dir_ / "folder");
    struct Case {
        fs::path path;
        const char* says;
    };
    const Case cases[] = {
        {dir_ / "folder", " is a directory"},
        {dir_ / "missing" / "hive.reg", " does not exist"},
    };
    for (const auto& c : cases) {
        Result r = RunRig(Steps({"set " + kKey + " V dword:1"}, c.path.string()));
        EXPECT_EQ(r.code, 1) << c.path;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // A hive path the rig cannot save to must stop it before the first step echoes.
        EXPECT_EQ(r.out.find("> set"), std::string::npos) << c.path << ": no step ran";
    }
    // The failed start created nothing: the folder stays empty, and the missing parent folder was
    // not made.
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
    EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(RigHiveFiles, AFolderThatIsNotWritableStopsTheRigBeforeAnyStep) {
    // The superuser is not bound by permission bits, so the folder could not be made unwritable.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    const fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    // With only read and execute, the folder can be listed and entered, but no file can be created
    // in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    Result r = RunRig(Steps({"set " + kKey + " V dword:1"}, (locked / "hive.reg").string()));
    // Write permission comes back right after the run, so that TearDown's remove_all can delete
    // the folder.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("is not writable"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("> set"), std::string::npos) << "no step ran";
}

}  // namespace
}  // namespace rig
