/*
 * Tests the rig tool from the outside, mostly by running its Main in-process through RunRig and
 * then searching the captured output and error text for exact substrings. The tests cover word
 * splitting and durations, step and script errors that name their line, the hive file kept across
 * runs, bus devices, knobs, clocks, mixer and meters, and raw and named requests with and without
 * --admin. Two tests start the real binary instead: one through popen, and one through posix_spawn
 * so that it can send a signal partway through a run. The RigFiles fixture gives each test its own
 * scratch directory for script and hive files.
 */
#include "tools/rig/rig.h"
#include "tools/rig/tests/run_rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rig {
namespace {

namespace fs = std::filesystem;

using rigtest::ReadFile;
using rigtest::Result;
using rigtest::RunRig;
using rigtest::Steps;

// Gives each test an empty directory that is deleted afterwards. The directory name joins the
// run's random seed with the test's name.
class RigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("nelvo8-rig-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes whatever a crashed earlier run with the same seed and test name left behind, so
        // its old hive or script files cannot change what this test reads.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// Double quotes join words that contain spaces and keep backslashes as they are. A backslash
// before a quote inside quotes gives a literal quote. A quote left open makes the split fail with
// the error "unterminated quote".
TEST(RigWords, QuotesGroupWordsAndEscapeQuotes) {
    std::vector<std::string> w;
    std::string error;
    ASSERT_TRUE(SplitWords(R"(set "HKEY_LOCAL_MACHINE\SOFTWARE\My Key" "a \"b\"" x)", &w, &error));
    EXPECT_EQ(w, (std::vector<std::string>{"set", "HKEY_LOCAL_MACHINE\\SOFTWARE\\My Key", "a \"b\"", "x"}));
    EXPECT_FALSE(SplitWords(R"(show "registry)", &w, &error));
    EXPECT_EQ(error, "unterminated quote");
}

TEST(RigWords, Durations) {
    struct Case {
        const char* text;
        bool ok;
        int64_t nanos;
    };
    // A duration needs whole digits followed by one of the ns, us, ms or s suffixes. A bare
    // number, a bare suffix, a fraction and a sign are all refused. 999999999999s is refused
    // because it comes to about 1e21 ns, which is more than an int64_t can hold.
    const Case cases[] = {{"500ms", true, 500'000'000}, {"2s", true, 2'000'000'000}, {"250us", true, 250'000},
                          {"7ns", true, 7},           {"2", false, 0},           {"ms", false, 0},
                          {"1.5s", false, 0},         {"-1s", false, 0},         {"999999999999s", false, 0}};
    for (const auto& c : cases) {
        // Starts at -1 so a parse that succeeded but never wrote the value would fail the
        // comparison. The value is only checked for cases that should succeed.
        int64_t n = -1;
        EXPECT_EQ(ParseDuration(c.text, &n), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(n, c.nanos) << c.text;
        }
    }
}

TEST(Rig, MalformedStepsStopTheScriptNamingTheLine) {
    // The list covers unknown words, missing or extra arguments, malformed numbers, typed values
    // that are wrong or too large, and keys or roots the registry does not have.
    const char* bad[] = {
        "frobnicate",
        "run soon",
        "run",
        "unplug 5",
        "unplug x",
        "plug a b",
        "show",
        "show everything",
        "show registry HKEY_LOCAL_MACHINE\\NoSuchKey",
        "set HKEY_LOCAL_MACHINE\\SOFTWARE\\T Name",
        "set HKEY_LOCAL_MACHINE\\SOFTWARE\\T Name text",
        "set HKEY_LOCAL_MACHINE\\SOFTWARE\\T Name dword:12x",
        "set HKEY_LOCAL_MACHINE\\SOFTWARE\\T Name dword:4294967296",
        "set HKEY_LOCAL_MACHINE\\SOFTWARE\\T Name dword:010",
        "set HKEY_LOCAL_MACHINE\\SOFTWARE\\T Name binary:012",
        "set HKEY_NOWHERE\\T Name sz:x",
        "show \"registry",
    };
    for (const char* step : bad) {
        Result r = RunRig(Steps({"run 1ms", step, "plug"}));
        EXPECT_NE(r.code, 0) << step;
        EXPECT_NE(r.err.find("-e line 2: "), std::string::npos) << step << " -> " << r.err;
        // The script stops at the bad line: the step after it never runs.
        EXPECT_EQ(r.out.find("plugged device"), std::string::npos) << step;
    }
}

TEST_F(RigFiles, ScriptFileErrorsNameFileAndLine) {
    fs::path script = dir_ / "s.rig";
    std::ofstream(script) << "# comment\n\nplug\nwhat now\n";
    Result r = RunRig({script.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(script.string() + " line 4: unknown step 'what'"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("plugged device 0"), std::string::npos);
}

// The first run writes one value of each type to a hive file. The second run starts from that file
// and shows what it read back. A key with a space must be quoted. The sz value keeps its three
// inner spaces.
TEST_F(RigFiles, HiveSurvivesBetweenRunsWithEveryValueType) {
    fs::path reg = dir_ / "hive.reg";
    Result first = RunRig(Steps(
        {
            R"(set "HKEY_LOCAL_MACHINE\SOFTWARE\Test Key" Name sz:Nelvo 8   with spaces)",
            R"(set HKEY_LOCAL_MACHINE\SOFTWARE\Test Count dword:0x2A)",
            R"(set HKEY_LOCAL_MACHINE\SOFTWARE\Test Big qword:18446744073709551615)",
            R"(set HKEY_LOCAL_MACHINE\SOFTWARE\Test List multi_sz:one\0two)",
            R"(set HKEY_LOCAL_MACHINE\SOFTWARE\Test Raw binary:01,02,ff)",
            R"(set HKEY_LOCAL_MACHINE\SOFTWARE\Test @ expand_sz:%SystemRoot%)",
        },
        reg.string()));
    ASSERT_EQ(first.code, 0) << first.err;
    std::string saved = ReadFile(reg);
    // rfind with position 0 only matches at the very start, so this checks that the file begins
    // with the regedit header.
    EXPECT_EQ(saved.rfind("Windows Registry Editor Version 5.00", 0), 0u);

    Result second = RunRig(Steps({R"(show registry HKEY_LOCAL_MACHINE\SOFTWARE)"}, reg.string()));
    ASSERT_EQ(second.code, 0) << second.err;
    // Shows how values come back: dword 0x2A as 0000002a, the largest qword as hex(b) with eight
    // ff bytes, binary as hex, and the default value "@" of type expand_sz as hex(2).
    for (const char* expected : {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test Key]", "\"Name\"=\"Nelvo 8   with spaces\"",
                                 "\"Count\"=dword:0000002a", "\"Big\"=hex(b):ff,ff,ff,ff,ff,ff,ff,ff",
                                 "\"Raw\"=hex:01,02,ff", "@=hex(2):"}) {
        EXPECT_NE(second.out.find(expected), std::string::npos) << expected << "\n" << second.out;
    }
    // Nothing changed in the second run, so the file is the same byte for byte.
    EXPECT_EQ(ReadFile(reg), saved);
}

TEST_F(RigFiles, CorruptHiveFileIsRefusedAndNeverOverwritten) {
    fs::path reg = dir_ / "hive.reg";
    const std::string corrupt =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n\"A\"=dword:zz\n";
    std::ofstream(reg, std::ios::binary) << corrupt;
    Result r = RunRig(Steps({R"(set HKEY_LOCAL_MACHINE\SOFTWARE\T B dword:1)"}, reg.string()));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("line 4"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(reg), corrupt);
    // Steps are echoed as "> step" when they run, so a missing echo shows the set never ran.
    EXPECT_EQ(r.out.find("> set"), std::string::npos);  // no step ran
}

// The 1500ms run prints as "time 1.500000 s". Rebalancing device 1 stops and starts it, and
// restart reports boot 1.
TEST(Rig, PlugUnplugRunAndRestart) {
    Result r = RunRig(Steps({"run 1500ms", "plug", "plug", "rebalance 1", "unplug 0", "show devices", "restart",
                             "plug"}));
    EXPECT_NE(r.out.find("stopped and started device 1"), std::string::npos) << r.out;
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("unplugged device 0"), std::string::npos);
    EXPECT_NE(r.out.find("time 1.500000 s"), std::string::npos);
    EXPECT_NE(r.out.find("restarted (boot 1)"), std::string::npos);
    // Slot 0 was freed and is taken again.
    EXPECT_NE(r.out.rfind("plugged device 0"), r.out.find("plugged device 0"));
}

// The demonstration's cards on two processors: bring-up, streams and removal work whatever the
// interleaving, and a bad processor count is refused before anything runs.
TEST(Rig, TwoProcessorsRunTheCardsAndBadCountsAreRefused) {
    // The same steps run under three seeds, and each run must finish with code 0 and reach the
    // final unplug.
    for (const char* seed : {"1", "2", "3"}) {
        std::vector<std::string> args = {"--cpus", "2", "--seed", seed};
        for (const char* step : {"plug", "plug", "dma 0 start", "dma 1 start", "run 200ms", "show state",
                                 "dma 0 stop", "unplug 1", "unplug 0"}) {
            args.push_back("-e");
            args.push_back(step);
        }
        Result r = RunRig(args);
        ASSERT_EQ(r.code, 0) << "seed " << seed << "\n" << r.err << r.out;
        EXPECT_NE(r.out.find("unplugged device 0"), std::string::npos) << r.out;
    }
    // Counts 0 and 9 are outside 1 to 8, and "two", "-1" and the empty string are not accepted.
    // Exit code 2 with nothing on standard output shows the refusal came before any step.
    for (const char* bad : {"0", "9", "two", "-1", ""}) {
        Result r = RunRig({"--cpus", bad, "-e", "plug"});
        EXPECT_EQ(r.code, 2) << bad;
        EXPECT_NE(r.err.find("--cpus takes a number of processors from 1 to 8"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// A card's parameters reach the hive file when the rig ends and bring the card up the same way
// in the next run.
TEST_F(RigFiles, CardParametersSurviveInTheHiveFile) {
    fs::path reg = dir_ / "hive.reg";
    // The driver's per-card parameter key. The first run sets DmaNumBlocks to 33 there before the
    // card is plugged.
    const std::string card0 = R"(HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\nelvo8\parameters\card0)";
    Result first = RunRig(Steps({"set " + card0 + " DmaNumBlocks dword:33", "plug", "show card 0"}, reg.string()));
    ASSERT_EQ(first.code, 0) << first.err;
    // The card's DmaBlocks register reads 0x20 even though 33 (0x21) was set. The saved file still
    // holds 0x21.
    EXPECT_NE(first.out.find("DmaBlocks    0x010   0x00000020  0x00000020"), std::string::npos) << first.out;
    std::string saved = ReadFile(reg);
    EXPECT_NE(saved.find("\"DmaNumBlocks\"=dword:00000021"), std::string::npos);
    EXPECT_NE(saved.find("\"KeepLastRate\"=dword:"), std::string::npos);  // the card saved its whole set
    EXPECT_EQ(saved.find("\\State]"), std::string::npos);              // volatile keys stay out

    // The second run sets nothing, so the DmaBlocks line can only come from the hive file. It is
    // checked both before and after the restart.
    Result second = RunRig(Steps({"plug", "show card 0", "restart", "show card 0"}, reg.string()));
    ASSERT_EQ(second.code, 0) << second.err;
    size_t at = second.out.find("DmaBlocks    0x010   0x00000020  0x00000020");
    ASSERT_NE(at, std::string::npos) << second.out;
    // Searching again from at + 1 finds a second copy only if the line was printed twice.
    EXPECT_NE(second.out.find("DmaBlocks    0x010   0x00000020  0x00000020", at + 1), std::string::npos)
        << second.out;
}

TEST(Rig, ShowsBringUpStateCardsAndPool) {
    // The second plug carries dma.error_bits=2 and its StartCard fails: the device gets no slot
    // and stops at InitStage 5. The third plug then takes slot 1 with CardId 1. Step 11, the bogus
    // knob, ends the run with code 1.
    Result r = RunRig(Steps({"plug", "plug dma.error_bits=2", "plug", "dma 0 start", "run 100ms", "show state",
                             "show card 0", "show pool", "dma 0 stop", "knob 1 dma.error_bits 0", "knob 1 dma.bogus 1"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("-e line 11: the card has no knob 'dma.bogus'"), std::string::npos) << r.err;
    for (const char* expected : {
             "slot 0: CardId=0 InitStage=8 InitMajor=0x00000000 InitMinor=1 InitMsg=\"CreateNewCardInstance: Ok.\" "
             "DisplayName=\"Nelvo 8\"\n",
             "slot 1: CardId=1 InitStage=8 ",
             "device 1 (no slot): CardId=1 InitStage=5 InitMajor=0xC0000001 InitMinor=-35 InitMsg=\"CreateNewCardInstance: "
             "StartCard FAILED.\"",
             "card 0 (device 0, slot 0): started",
             "  dma: enabled, running, 16 blocks, ring 256 samples, clock 44100 Hz",
             "'PCI ' outstanding 2 ",
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
    // A knob value that is not a number on plug stops the script before the device is plugged.
    Result bad = RunRig(Steps({"plug dma.rate=x"}));
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out.find("plugged"), std::string::npos);
}

// A knob the card does not have and a value outside a knob's range are told apart, by the knob
// step and by plug alike, and neither changes the card.
TEST(Rig, KnobsAreRefusedByNameOrByRange) {
    struct Case {
        const char* step;
        const char* message;
    };
    // Each message names the step's line. An unknown knob lists the card's knobs in parentheses,
    // and a value out of range names the allowed range. Hex values such as 0x10 are parsed and
    // then range-checked like decimal ones.
    const Case cases[] = {
        {"knob 0 dma.bogus 1", "-e line 2: the card has no knob 'dma.bogus' (dma.error_bits, "},
        {"knob 0 bogus 1", "-e line 2: the card has no knob 'bogus' ("},
        {"knob 0 dma.error_bits 16", "-e line 2: value 16 is out of range for knob dma.error_bits (0 to 15)\n"},
        {"knob 0 dma.error_bits 0x10", "-e line 2: value 0x10 is out of range for knob dma.error_bits (0 to 15)\n"},
        {"knob 0 clock.mixer_status0 -2",
         "-e line 2: value -2 is out of range for knob clock.mixer_status0 (-1 to 1)\n"},
        {"knob 0 dma.start_delay_us 10000001",
         "-e line 2: value 10000001 is out of range for knob dma.start_delay_us (0 to 10000000)\n"},
        {"knob 0 dma.no_ready two", "-e line 2: 'two' is not a value for knob dma.no_ready"},
        {"plug dma.ready_delay_us=-1",
         "-e line 2: value -1 is out of range for knob dma.ready_delay_us (0 to 10000000)\n"},
        {"plug dma.nothing=1", "-e line 2: the card has no knob 'dma.nothing' ("},
    };
    for (const Case& c : cases) {
        // Device 0 is plugged first, so the bad step has a card to act on. The absence of "device
        // 1" shows that neither the bad step nor the show devices after it plugged or listed
        // anything more.
        Result r = RunRig(Steps({"plug", c.step, "show devices"}));
        EXPECT_EQ(r.code, 1) << c.step;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.step << "\n" << r.err;
        EXPECT_EQ(r.out.find("device 1"), std::string::npos) << c.step << "\n" << r.out;
    }
    // Inside the range, negative values included, a knob takes its value.
    Result good = RunRig(Steps({"plug dma.ready_delay_us=100000", "knob 0 clock.mixer_status0 -1",
                                "knob 0 dma.error_bits 15", "show card 0"}));
    EXPECT_EQ(good.code, 0) << good.err;
}

// Every half the card completes is accounted for beside the halves the DPC served. Halves the
// card leaves unreported (dma.coalesce) reach the driver as a report that looks repeated, so the
// driver serves fewer halves than the card completed, and the view tells how many.
TEST(Rig, ShowCardAccountsForEveryHalf) {
    struct Case {
        const char* knob;
        uint64_t unreported;
    };
    // One case has no knob and one has dma.coalesce set to 3. The unreported field is the number
    // of halves each case expects the card to leave unreported.
    for (const Case& c : {Case{nullptr, 0}, Case{"knob 0 dma.coalesce 3", 3}}) {
        SCOPED_TRACE(c.knob != nullptr ? c.knob : "no knob");
        // The coalesce knob is set after 20ms of streaming, so it takes effect on a DMA that is
        // already running.
        std::vector<std::string> steps = {"plug", "dma 0 start", "run 20ms"};
        if (c.knob != nullptr) steps.push_back(c.knob);
        for (const char* s : {"run 80ms", "show card 0"}) steps.push_back(s);
        std::vector<std::string> args;
        for (const std::string& s : steps) {
            args.push_back("-e");
            args.push_back(s);
        }
        Result r = RunRig(args);
        ASSERT_EQ(r.code, 0) << r.err;
        size_t at = r.out.find("  halves: completed ");
        ASSERT_NE(at, std::string::npos) << r.out;
        unsigned long long completed = 0, reported = 0, merged = 0, served = 0, missing = 0;
        // sscanf returns 5 only if the whole halves line matches this layout and all five counts
        // are read.
        ASSERT_EQ(std::sscanf(r.out.c_str() + at,
                              "  halves: completed %llu, reported %llu (%llu merged with an unacknowledged one), "
                              "served by the DPC %llu, not served %llu",
                              &completed, &reported, &merged, &served, &missing),
                  5)
            << r.out.substr(at, 200);
        EXPECT_GT(completed, 100u);
        // Rules the view must keep. Reported equals completed minus the halves the knob left out.
        // Not served equals completed minus served. With no knob nothing is missing, and with
        // coalesce 3 at least 3 halves are missing.
        EXPECT_EQ(reported, completed - c.unreported);
        EXPECT_EQ(merged, 0u);
        EXPECT_EQ(missing, completed - served);
        if (c.unreported == 0) {
            EXPECT_EQ(missing, 0u);
        } else {
            EXPECT_GE(missing, c.unreported);
        }
        // Lateness is a real-time figure; stepped time has none to show.
        EXPECT_EQ(r.out.find("lateness"), std::string::npos);
    }
}

// Two cards on the sync bus: the second follows the master's rate, clocked over the TDM bus
// (which the master clocks too, so bus clocking stays on); a word clock at the first card's
// input is measured; the notifications are shown once each.
TEST(Rig, ClocksAndEvents) {
    const std::string params = R"(HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\nelvo8\parameters)";
    // Card 0 is made sync bus master at 48000 Hz and card 1 gets cnd0_PrefCsrc 2. Then a 96000 Hz
    // word clock is fed to card 0. Step 13 gives a frequency that is not a number, and the run
    // ends there.
    Result r = RunRig(Steps({"set " + params + "\\card0 SyncBusMaster dword:1",
                             "set " + params + "\\card0 DefaultRate dword:48000",
                             "set " + params + "\\card1 cnd0_PrefCsrc dword:2", "plug", "plug",
                             "clock 0 wordclock 96000", "run 1s", "show clock 0", "show clock 1", "show events",
                             "show events", "clock 0 off", "clock 0 wordclock x"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("-e line 13: 'x' is not a frequency in Hz"), std::string::npos) << r.err;
    for (const char* expected : {
             "  1 Word/Super-Clock  external, locked, measured 96000 Hz",
             "  selected Internal, active Internal, current rate 48000 Hz; the card runs on internal oscillator, "
             "48000 Hz",
             "  selected SyncBus, active SyncBus, current rate 48000 Hz; the card runs on TDM bus (bus clocking), "
             "48000 Hz",
             "device 1: sample rate (0x40004) 48000\n",
             "> show events\nno new events\n",
             "card 0: clock input off\n",
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
}

// An input signal, a mixer value through the driver and what the card's meters saw.
TEST(Rig, SignalsMixerAndMeters) {
    // Step 11 names input analog8, which is refused, so the meters shown before it are from the
    // 200ms run.
    Result r = RunRig(Steps({"plug", "dma 0 start", "signal 0 analog0 constant 0x10000000", "signal 0 tdm3 sine 1000 0x4000000",
                             "mix 0 0 3 7 0 0x4000", "mix 0 2 0 0 0 16", "mix 0 0 30 1 0 1", "run 200ms",
                             "show mixer 0", "show meters 0", "signal 0 analog8 off"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("-e line 11: 'analog8' is no input"), std::string::npos) << r.err;
    for (const char* expected : {
             "card 0: mixer 0/3/7/0 = 16384 -> 1\n", "card 0: mixer 0/30/1/0 = 1 -> -10\n",
             "  channel 3 kind 7 sub 0: 16384 (0x4000), default 32768\n",
             "  output 0 kind 0 sub 0: 16 (0x10), default 20\n",
             "DSP words changed since the bulk load",
             // analog input 0 at 2^28, an eighth of full scale (hard left), and the master's left
             // on output 0 (position 32); the TDM input is held by the mute lock (no clock on the
             // TDM bus), so 32 may end the list
             " 0: 4096 ", " 32: 4096",
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
}

// Raw requests from the rig's user-mode process reach the card's control device.
TEST(Rig, RawRequestsFromUserMode) {
    Result r = RunRig(
        Steps({"plug", "ioctl 0 0xC211E000 - 2", "ioctl 0 0xC211E000 - 4",
               // channel 0's gain: reserved, target 0, index 0, kind 1, sub 0
               "ioctl 0 0xC211E042 0000000000000000000000000100000000000000 8", "ioctl 0 0xC211E000 abc 2"}));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("-e line 5: the input must be whole bytes"), std::string::npos) << r.err;
    Result named = RunRig(Steps({"plug", "ctl 0 CARDCTL_GET_VERSION", "ctl 0 CARDCTL_SET_MIXER_VALUE 0 3 7 0 0x4000",
                                 "ctl 0 CARDCTL_GET_MIXER_VALUE 0 3 7 0", "ctl 0 CARDCTL_GET_MIXER_VALUE 1 0 1 0",
                                 "ctl 0 CMD_SET_TDM_GROUP 0 1", "ctl 0 CMD_TEST_TDM_GROUP 0", "ctl 0 QRY_BOGUS"}));
    EXPECT_EQ(named.code, 1);
    EXPECT_NE(named.err.find("-e line 8: unknown request 'QRY_BOGUS'"), std::string::npos) << named.err;
    for (const char* expected : {"status=0x00000000 version=0x800\n", "status=0x00000000 result=1 value=16384\n",
                                 "status=0x00000000 result=-10 value=0\n",
                                 "> ctl 0 CMD_TEST_TDM_GROUP 0\nstatus=0x00000000 result=1 length=8 word0=0x0 word1=0x1\n"}) {
        EXPECT_NE(named.out.find(expected), std::string::npos) << expected << "\n" << named.out;
    }
    // A mixer value set through the device is in the card's key once the handle is closed.
    Result saved = RunRig(Steps({"plug", "ioctl 0 0xC211E046 000000000000000003000000070000000000000000400000 8",
                                 R"(show registry HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\nelvo8\parameters\card0)"}));
    ASSERT_EQ(saved.code, 0) << saved.err;
    // The request echoes 8 bytes of output. The show registry after it finds the value saved as
    // Chn_Master_Vol_3.
    EXPECT_NE(saved.out.find("status=0x00000000 length=8 data=0100000000000000\n"), std::string::npos) << saved.out;
    EXPECT_NE(saved.out.find("\"Chn_Master_Vol_3\"=dword:00004000"), std::string::npos) << saved.out;
    for (const char* expected : {
             "> ioctl 0 0xC211E000 - 2\nstatus=0x00000000 length=2 data=",
             "> ioctl 0 0xC211E000 - 4\nstatus=0xC0000023 length=0 data=\n",
             "status=0x00000000 length=8 data=0100000000800000\n",
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
}

// Clock choices, registers and raw access by name; raw access needs --admin (of the register
// requests a user keeps only the firmware port's).
TEST(Rig, NamedClockRegisterAndRawAccessRequests) {
    // The same steps run twice, first as a user and then with --admin.
    const std::initializer_list<std::string> steps = {
        "plug", "plug", "run 1s", "ctl 0 QRY_CLOCK_SOURCE_NAMES", "ctl 1 QRY_CLOCK_STATUS",
        "ctl 0 CMD_REGISTER 0 0xBC 5", "ctl 0 QRY_REGISTER 0 0xBC", "ctl 0 CMD_REGISTER 0 4 5",
        "ctl 0 CARDCTL_MAP_REGISTERS 0"};
    Result user = RunRig(Steps(steps));
    ASSERT_EQ(user.code, 0) << user.err;
    // As a user, every register request and the map request get status 0xC0000022. The source
    // names and the clock status are still answered.
    for (const char* expected : {
             "count=4\n  source 0: Internal\n  source 1: SyncBus\n  source 2: Card 1 Word/Super-Clock\n"
             "  source 3: Card 2 Word/Super-Clock\n",
             "status=0x00000000 result=1 length=912 speed=2 selected=0 master=0 sync=0x0\n"
             "  source 0: locked=1 rate=44100 state=2",
             "> ctl 0 CMD_REGISTER 0 0xBC 5\nstatus=0xC0000022\n",
             "> ctl 0 QRY_REGISTER 0 0xBC\nstatus=0xC0000022\n",
             "> ctl 0 CMD_REGISTER 0 4 5\nstatus=0xC0000022\n",
             "> ctl 0 CARDCTL_MAP_REGISTERS 0\nstatus=0xC0000022\n",
         }) {
        EXPECT_NE(user.out.find(expected), std::string::npos) << expected << "\n" << user.out;
    }
    std::vector<std::string> admin_args = Steps(steps);
    // Options come before the -e steps, so --admin goes at the front.
    admin_args.insert(admin_args.begin(), "--admin");
    Result admin = RunRig(admin_args);
    ASSERT_EQ(admin.code, 0) << admin.err;
    // With --admin the same requests succeed. The register write at offset 4 comes back with
    // result -10.
    for (const char* expected : {
             "> ctl 0 CMD_REGISTER 0 0xBC 5\nstatus=0x00000000 result=1 length=0\n",
             "> ctl 0 QRY_REGISTER 0 0xBC\nstatus=0x00000000 result=1 length=12 word0=0x0 word1=0xbc word2=0x5\n",
             "> ctl 0 CMD_REGISTER 0 4 5\nstatus=0x00000000 result=-10 length=0\n",
             "> ctl 0 CARDCTL_MAP_REGISTERS 0\nstatus=0x00000000 mapped\n",
         }) {
        EXPECT_NE(admin.out.find(expected), std::string::npos) << expected << "\n" << admin.out;
    }
}

TEST(RigBinary, ExitsNonZeroOnABadStep) {
    // NV_RIG_BINARY is the path of the built rig program. 2>&1 puts its error text on the same
    // pipe as its output.
    std::string cmd = std::string(NV_RIG_BINARY) + " -e bogus 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string text;
    while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
    // pclose returns the wait status, which is nonzero here because the rig exits with a nonzero
    // code.
    int status = pclose(p);
    EXPECT_NE(status, 0);
    EXPECT_NE(text.find("-e line 1: unknown step 'bogus'"), std::string::npos) << text;
}

// Runs the rig program on `args` with its output and errors on one pipe, sends it
// `signal_number` once that shows `cue`, and collects what it printed and how it ended.
struct Signalled {
    // The raw status from waitpid. Read it with WIFEXITED and WEXITSTATUS.
    int status = 0;
    // Standard output and standard error as the rig wrote them, interleaved in order because both
    // go to one pipe.
    std::string text;
};

Signalled RunRigProgramUntil(const std::vector<std::string>& args, const std::string& cue, int signal_number) {
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams go onto the pipe's write end, so the cue may show up on either one.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    // The child closes its copy of the read end. Otherwise the child would hold both ends of its
    // own pipe.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // argv_store owns the strings and argv points into them, so argv_store must stay alive until
    // posix_spawn returns.
    std::vector<std::string> argv_store{NV_RIG_BINARY};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, NV_RIG_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end at once. If it did not, read would never return 0, because
    // the parent itself would keep the pipe open after the child ended.
    close(pipe_fds[1]);
    Signalled result;
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << NV_RIG_BINARY;
        close(pipe_fds[0]);
        return result;
    }
    bool sent = false;
    char buf[4096];
    // Reads until end of file, that is, until the child's last copy of the write end is closed. A
    // read cut short by a signal is retried, and any other error stops the loop.
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        result.text.append(buf, static_cast<size_t>(n));
        // The cue is on the pipe only if the rig sends each line as it goes.
        if (!sent && result.text.find(cue) != std::string::npos) {
            // The signal is sent only once, even if the cue appears again later.
            kill(pid, signal_number);
            sent = true;
        }
    }
    close(pipe_fds[0]);
    // If the cue never appeared, the child is killed so that waitpid below cannot block on a rig
    // that is still running.
    if (!sent) kill(pid, SIGKILL);
    waitpid(pid, &result.status, 0);
    EXPECT_TRUE(sent) << "the output never showed '" << cue << "':\n" << result.text;
    return result;
}

TEST_F(RigFiles, AnInterruptEndsTheRunWhereItIsAndKeepsOutputAndHive) {
    const fs::path reg = dir_ / "hive.reg";
    // A day of simulated time with a card moving samples would take hours: only the interrupt
    // ends it, once the run has told how far it got.
    Signalled r = RunRigProgramUntil(
        Steps({"plug", "run 20ms", R"(set HKEY_LOCAL_MACHINE\SOFTWARE\Kept Before dword:7)", "dma 0 start",
               "run 86400s", "show state"},
              reg.string()),
        "nelvo8-rig: run: simulated time ", SIGINT);
    // An exit code of 128 + SIGINT means the rig caught the signal and ended by itself, not by
    // being killed.
    ASSERT_TRUE(WIFEXITED(r.status)) << r.text;
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + SIGINT) << r.text;
    EXPECT_NE(r.text.find("plugged device 0"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("> run 20ms\ntime "), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("> show state"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("stopped by signal " + std::to_string(SIGINT) + " after -e line 5"), std::string::npos)
        << r.text;
    // The run ended at the simulated time it had reached, past where it began.
    const std::string marker = " s (stopped before the end of the run)";
    const size_t end = r.text.find(marker);
    ASSERT_NE(end, std::string::npos) << r.text;
    // The stopped time is the number between the last "time " before the marker and the marker
    // itself. The begin + 5 skips the five characters of "time ".
    const size_t begin = r.text.rfind("time ", end);
    const size_t began = r.text.rfind("> run 20ms\ntime ");
    ASSERT_NE(begin, std::string::npos);
    const double stopped_at = std::stod(r.text.substr(begin + 5, end - begin - 5));
    // "> run 20ms\ntime " is 16 characters long, so began + 16 is where the time after the first
    // run starts. stod reads only the leading number.
    const double run_began = std::stod(r.text.substr(began + 16));
    EXPECT_GT(stopped_at, run_began) << r.text;
    // The hive is saved as the machine stood, with what the steps set.
    const std::string saved = ReadFile(reg);
    EXPECT_NE(saved.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]\n\"Before\"=dword:00000007"), std::string::npos)
        << saved;
    // The hive is saved and no ".tmp" file is left beside it.
    EXPECT_FALSE(fs::exists(reg.string() + ".tmp"));
}

TEST_F(RigFiles, ADirectoryIsRefusedAsTheScript) {
    // A directory given where a script file is expected is refused with code 1 and a message
    // naming it.
    Result r = RunRig({dir_.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("'" + dir_.string() + "' is a directory"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace rig
