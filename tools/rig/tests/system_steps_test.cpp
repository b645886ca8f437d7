// The steps a user drives the machine's software with beside the cards: processes that live
// across steps, the driver loaded and unloaded alone, the halves of a rebalance, and the views
// of what the driver and the kernel hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rig/rig.h"

namespace rig {
namespace {

namespace fs = std::filesystem;

struct Result {
    int code;
    std::string out;
    std::string err;
};

Result RunSteps(const std::vector<std::string>& steps, bool admin = false) {
    std::vector<std::string> args;
    if (admin) args.push_back("--admin");
    for (const std::string& s : steps) {
        args.push_back("-e");
        args.push_back(s);
    }
    std::ostringstream out, err;
    const int code = Main(args, out, err);
    return {code, out.str(), err.str()};
}

// The text the rig printed for step `step` (its first run in the script): from its echo to the
// next echo.
std::string OutputOf(const std::string& out, const std::string& step, size_t from = 0) {
    const std::string echo = "> " + step + "\n";
    size_t at = out.find(echo, from);
    if (at == std::string::npos) return "<step not run: " + step + ">";
    at += echo.size();
    const size_t end = out.find("\n> ", at - 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// A step that fails stops the script with a message naming its line; the step after it never
// runs.
void ExpectStopsAt(const Result& r, size_t line, const std::string& message) {
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find("-e line " + std::to_string(line) + ": " + message), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("> run 1ms"), std::string::npos) << r.out;
}

TEST(RigControl, ARequestToACardWithoutAControlDeviceFailsTheStep) {
    struct Case {
        const char* request;
        const char* device;
    };
    const Case cases[] = {
        {"ctl 1 CARDCTL_GET_VERSION", "nelvo8Crd001"},
        {"ioctl 1 0xC211E000 - 2", "nelvo8Crd001"},
        {"ctl 1 CARDCTL_GET_MIXER_VALUE 0 3 7 0 @p", "nelvo8Crd001"},
        {"ioctl 7 0xC211E000 - 2 @p", "nelvo8Crd007"},
    };
    for (const Case& c : cases) {
        Result r = RunSteps({"plug", "process start p", c.request, "run 1ms"});
        ExpectStopsAt(r, 3, std::string("cannot open \\\\.\\") + c.device + " (status 0xC0000034)");
    }
}

// A process attaches the meters of a record pair; a later step reads them through the same
// process while a process made for one request holds none; ending the process crash-like leaves
// its handle to the system, and the driver's cleanup frees its slots.
TEST(RigProcesses, MetersAttachedByAProcessLiveUntilItEnds) {
    Result r = RunSteps({"plug", "dma 0 start", "signal 0 analog0 constant 0x10000000", "process start p",
                         "ctl 0 CARDCTL_METER_ATTACH 0 1 @p", "run 100ms", "ctl 0 CARDCTL_METER_READ @p",
                         "ctl 0 CARDCTL_METER_READ", "show pairs 0", "show processes", "show meters 0",
                         "process end p", "show meters 0", "show pairs 0", "ctl 0 CARDCTL_METER_READ @p"});
    ExpectStopsAt(r, 15, "there is no process p (process start p)");
    EXPECT_EQ(OutputOf(r.out, "process start p"), "process p started (id 4, user)\n");
    EXPECT_EQ(OutputOf(r.out, "ctl 0 CARDCTL_METER_ATTACH 0 1 @p"),
              "status=0x00000000 result=1\n  entry 0: attached\n  entry 1: attached\n");
    const std::string read = OutputOf(r.out, "ctl 0 CARDCTL_METER_READ @p");
    // Analog input 0 at 2^28, an eighth of full scale, reads 4096 on the left; the right input
    // is silent.
    EXPECT_NE(read.find("  entry 0: raw 4096, "), std::string::npos) << read;
    EXPECT_NE(read.find("  entry 1: raw 0, "), std::string::npos) << read;
    EXPECT_EQ(OutputOf(r.out, "ctl 0 CARDCTL_METER_READ"),
              "status=0x00000000 result=1\n  no entry attached\n");
    const std::string held = OutputOf(r.out, "show pairs 0");
    EXPECT_NE(held.find("group 0 record 0 Nelvo 8 1-2 (channel 32): client none, closed"), std::string::npos)
        << held;
    EXPECT_NE(held.find("meters process 4 (p) x2\n"), std::string::npos) << held;
    EXPECT_NE(OutputOf(r.out, "show processes")
                  .find("process p (id 4, user): handles card 0, meter entries "
                        "attached 2\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(OutputOf(r.out, "show meters 0").find(" in slot 0 of process 4: "), std::string::npos) << r.out;
    EXPECT_EQ(OutputOf(r.out, "process end p"),
              "process p ended (id 4), 1 handle left for the system to close\n");
    const size_t ended = r.out.find("> process end p");
    EXPECT_NE(OutputOf(r.out, "show meters 0", ended).find("  no meter slot is attached\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(OutputOf(r.out, "show pairs 0", ended).find("meters process"), std::string::npos) << r.out;
}

// The slots an ended process held serve the next: with every slot of a pair taken, a late
// process finds none until one of the holders ends.
TEST(RigProcesses, SlotsOfAnEndedProcessServeTheNext) {
    std::vector<std::string> steps = {"plug"};
    // Eight processes hold both sides of record pair 0: its sixteen slots.
    for (int i = 0; i < 8; ++i) {
        steps.push_back("process start p" + std::to_string(i));
        steps.push_back("ctl 0 CARDCTL_METER_ATTACH 0 1 @p" + std::to_string(i));
    }
    steps.insert(steps.end(), {"process start late", "ctl 0 CARDCTL_METER_ATTACH 0 @late", "process end p3",
                               "ctl 0 CARDCTL_METER_ATTACH 0 1 @late"});
    Result r = RunSteps(steps);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(OutputOf(r.out, "ctl 0 CARDCTL_METER_ATTACH 0 1 @p7"),
              "status=0x00000000 result=1\n  entry 0: attached\n  entry 1: attached\n");
    EXPECT_EQ(OutputOf(r.out, "ctl 0 CARDCTL_METER_ATTACH 0 @late"),
              "status=0x00000000 result=1\n  entry 0: no free slot\n");
    EXPECT_EQ(OutputOf(r.out, "ctl 0 CARDCTL_METER_ATTACH 0 1 @late"),
              "status=0x00000000 result=1\n  entry 0: attached\n  entry 1: attached\n");
}

TEST(RigProcesses, BadProcessStepsStopTheScript) {
    struct Case {
        std::vector<std::string> steps;
        size_t line;
        std::string message;
    };
    const Case cases[] = {
        {{"process start p", "process start p"}, 2, "process p is already running"},
        {{"process start a/b"}, 1, "'a/b' is not a process name"},
        {{"process start " + std::string(33, 'x')},
         1,
         "'" + std::string(33, 'x') + "' is not a process name"},
        {{"process start p --root"}, 1, "expected: process start NAME [--admin]"},
        {{"process end q"}, 1, "there is no process q"},
        {{"process start p", "process end p", "process end p"}, 3, "there is no process p"},
        {{"plug", "ctl 0 CARDCTL_GET_VERSION @q"}, 2, "there is no process q (process start q)"},
        {{"plug", "ioctl 0 0xC211E000 - 2 @"}, 2, "'@' names no process"},
        {{"plug", "ioctl 0 0xC211E000 - @p"}, 2, "expected: ioctl N CODE HEXINPUT OUTLEN [@NAME]"},
        {{"plug", "process start p", "ctl 0 CARDCTL_METER_ATTACH 40 @p"},
         3,
         "40 is not a meter entry (0 to 39)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> steps = c.steps;
        steps.push_back("run 1ms");
        ExpectStopsAt(RunSteps(steps), c.line, c.message);
    }
}

// A process keeps one handle per card and sends on it; its rights are the rig's unless it is
// started as an administrator; a restart ends it with the machine.
TEST(RigProcesses, RightsHandlesAndTheEndOfTheMachine) {
    Result r =
        RunSteps({"plug", "plug", "process start u", "process start a --admin",
                  "ctl 0 CARDCTL_MAP_REGISTERS 0 @u", "ctl 0 CARDCTL_MAP_REGISTERS 0 @a",
                  "ctl 1 CARDCTL_GET_VERSION @a", "ctl 1 CARDCTL_GET_VERSION @a", "show processes",
                  // The card's stop takes the window out of the process that holds it.
                  "pnp 0 stop", "show processes", "pnp 0 start", "restart", "ctl 0 CARDCTL_GET_VERSION @a"});
    ExpectStopsAt(r, 14, "there is no process a");
    EXPECT_EQ(OutputOf(r.out, "ctl 0 CARDCTL_MAP_REGISTERS 0 @u"), "status=0xC0000022\n");
    EXPECT_EQ(OutputOf(r.out, "ctl 0 CARDCTL_MAP_REGISTERS 0 @a"), "status=0x00000000 mapped\n");
    const std::string shown = OutputOf(r.out, "show processes");
    EXPECT_NE(shown.find("process a (id 8, administrator): handles card 0 card 1, meter entries attached 0\n"
                         "  view of "),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("process u (id 4, user): handles card 0, meter entries attached 0\n"),
              std::string::npos)
        << shown;
    const size_t stopped = r.out.find("> pnp 0 stop");
    EXPECT_EQ(OutputOf(r.out, "show processes", stopped).find("view of"), std::string::npos) << r.out;
    // Processes of the rig's --admin are administrators from the start.
    Result admin = RunSteps({"process start x"}, true);
    EXPECT_EQ(admin.out, "> process start x\nprocess x started (id 4, administrator)\n");
}

// The driver alone goes and comes back: the cards stay on the bus and are brought up again; a
// process that holds a handle of the driver's devices keeps it from going.
TEST(RigDriver, UnloadAndLoadWhileTheMachineRuns) {
    Result r = RunSteps({"plug", "process start p", "ctl 0 CARDCTL_GET_VERSION @p", "unload", "run 1ms"});
    ExpectStopsAt(r, 4, "process p holds handles of the driver's devices (process end p first)");

    r = RunSteps({"plug", "process start p", "ctl 0 CARDCTL_GET_VERSION @p", "process end p", "unload",
                  "show devices", "show links", "show pool", "run 100ms", "load", "show card 0",
                  "ctl 0 CARDCTL_GET_VERSION", "load", "run 1ms"});
    ExpectStopsAt(r, 13, "the driver is already loaded");
    EXPECT_EQ(OutputOf(r.out, "unload"), "unloaded the driver\n");
    // The driver alone went, and took everything it had allocated with it.
    std::istringstream pool(OutputOf(r.out, "show pool"));
    size_t tags = 0;
    for (std::string line; std::getline(pool, line); ++tags) {
        EXPECT_NE(line.find(" outstanding 0 (0 bytes)"), std::string::npos) << line;
    }
    EXPECT_GT(tags, 5u);
    EXPECT_NE(OutputOf(r.out, "show devices").find("0  PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(OutputOf(r.out, "show devices").find("    no driver\n"), std::string::npos) << r.out;
    EXPECT_EQ(OutputOf(r.out, "show links"), "no links\n");
    EXPECT_EQ(OutputOf(r.out, "load"), "loaded the driver: 1 card\n");
    EXPECT_NE(
        OutputOf(r.out, "show card 0").find("card 0 (device 0, slot 0): started, stage code 1 (done)\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(OutputOf(r.out, "ctl 0 CARDCTL_GET_VERSION"), "status=0x00000000 version=0x800\n");

    for (const char* step : {"show state", "unload"}) {
        ExpectStopsAt(RunSteps({"unload", step, "run 1ms"}), 2, "the driver is not loaded");
    }
}

// The stop and the start of a rebalance, one at a time: between them the card keeps its number
// and control device but has no core; each half is refused where it does not fit.
TEST(RigDriver, PnpStopAndStartSeparately) {
    Result r = RunSteps({"plug", "pnp 0 stop", "show card 0", "ctl 0 CARDCTL_GET_VERSION", "show devices",
                         "pnp 0 start", "show card 0", "ctl 0 CARDCTL_GET_VERSION"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(OutputOf(r.out, "pnp 0 stop"), "stopped device 0\n");
    EXPECT_EQ(OutputOf(r.out, "show card 0"),
              "card 0 (device 0, slot 0): stopped, without a core until its device starts again\n");
    EXPECT_EQ(OutputOf(r.out, "ctl 0 CARDCTL_GET_VERSION").rfind("status=0xC", 0), 0u) << r.out;
    EXPECT_NE(OutputOf(r.out, "show devices").find("not started by nelvo8"), std::string::npos) << r.out;
    EXPECT_EQ(OutputOf(r.out, "pnp 0 start"), "started device 0\n");
    const size_t started = r.out.find("> pnp 0 start");
    EXPECT_EQ(
        OutputOf(r.out, "show card 0", started).rfind("card 0 (device 0, slot 0): started, stage code 1", 0),
        0u)
        << r.out;
    EXPECT_EQ(OutputOf(r.out, "ctl 0 CARDCTL_GET_VERSION", started), "status=0x00000000 version=0x800\n");

    struct Case {
        std::vector<std::string> steps;
        const char* message;
    };
    const Case cases[] = {
        {{"plug", "pnp 0 start"}, "device 0 is not stopped"},
        {{"plug", "pnp 0 stop", "pnp 0 stop"}, "device 0 is not started"},
        {{"plug", "pnp 1 stop"}, "there is no device 1"},
        {{"plug", "pnp 0 pause"}, "expected: pnp N stop|start"},
        {{"plug", "unload", "pnp 0 stop"}, "device 0 has no driver"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> steps = c.steps;
        steps.push_back("run 1ms");
        ExpectStopsAt(RunSteps(steps), c.steps.size(), c.message);
    }
}

// The stage code of a card that runs and of one in firmware-update mode, in the driver's words.
TEST(RigViews, ShowCardExplainsItsStageCode) {
    struct Case {
        const char* plug;
        const char* line;
    };
    const Case cases[] = {
        {"plug", "card 0 (device 0, slot 0): started, stage code 1 (done)\n"},
        {"plug PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_03",
         "card 0 (device 0, slot 0): started, stage code -38 (firmware update mode (another revision, or an "
         "upload forced))\n"},
    };
    for (const Case& c : cases) {
        Result r = RunSteps({c.plug, "show card 0"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(OutputOf(r.out, "show card 0").rfind(c.line, 0), 0u) << r.out;
    }
}

// The card model's converters and ring as show card gives them: an input gain set through the
// mixer is in its converter's register (0x80 is unity, the gain's high byte goes out); the ring's
// position lies in the half the card reports, and stands at the ring's start once DMA stopped.
TEST(RigViews, ShowCardGivesConvertersAndRingPositions) {
    Result r = RunSteps({"plug", "mix 0 0 3 8 0 0x4000", "dma 0 start", "run 7ms", "show card 0",
                         "dma 0 stop", "show card 0"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string running = OutputOf(r.out, "show card 0");
    EXPECT_NE(running.find("  converter 0: 0xa1=0x03 0xa2=0x40 0xa4=0x80 0xa5=0x80\n"
                           "  converter 1: 0xa1=0x03 0xa2=0x40 0xa4=0x80 0xa5=0x40\n"),
              std::string::npos)
        << running;
    const std::string kRing = "  ring on the card: play and record position ";
    size_t at = running.find(kRing);
    ASSERT_NE(at, std::string::npos) << running;
    unsigned position = 0, half = 0;
    ASSERT_EQ(std::sscanf(running.c_str() + at + kRing.size(), "%u, half %u", &position, &half), 2)
        << running;
    EXPECT_LT(position, 256u);
    EXPECT_EQ(position / 128, half) << running;
    EXPECT_NE(running.find("  ring in the driver: next half "), std::string::npos) << running;
    EXPECT_NE(running.find(", transport stopped\n"), std::string::npos) << running;
    const size_t stopped = r.out.find("> dma 0 stop");
    EXPECT_NE(OutputOf(r.out, "show card 0", stopped).find(kRing + "0, half 0\n"), std::string::npos)
        << r.out;
}

// The whole DSP image of the driver, word for word what the card holds, also after a change;
// a word written to the card behind the driver's back shows where the two part.
TEST(RigViews, ShowMixerFullComparesTheImageWithTheCard) {
    Result r = RunSteps(
        {"plug", "mix 0 0 3 7 0 0x4000", "mix 0 2 0 0 0 16", "show mixer 0 full", "show mixer 0 half"});
    ExpectStopsAt(r, 5, "expected: show mixer N [full]");
    const std::string full = OutputOf(r.out, "show mixer 0 full");
    EXPECT_NE(full.find("  DSP channel  insel   gain  send0/pre0"), std::string::npos) << full;
    EXPECT_NE(full.find("  DSP output  route  mute   left  right  TDM-routed  locked\n"
                        "           0     16     0  32768  32768"),
              std::string::npos)
        << full;
    EXPECT_NE(full.find("    248: "), std::string::npos) << full;
    EXPECT_NE(full.find("  0 of 256 words differ from the card's\n"), std::string::npos) << full;

    // Address 5, its coefficient, its instruction: the card's word 5 is no longer the driver's.
    Result raw = RunSteps({"plug", "ctl 0 CMD_REGISTER 0 0xB0 5", "ctl 0 CMD_REGISTER 0 0xB4 1",
                           "ctl 0 CMD_REGISTER 0 0xB8 0x1234", "show mixer 0 full"},
                          true);
    ASSERT_EQ(raw.code, 0) << raw.err;
    const std::string parted = OutputOf(raw.out, "show mixer 0 full");
    EXPECT_NE(parted.find(
                  "      0: 0x0400/8192     0x1400/0  0x2400/8192     0x3400/0  0x4400/8192     0x5400/0! "),
              std::string::npos)
        << parted;
    EXPECT_NE(parted.find("  1 of 256 words differ from the card's\n"), std::string::npos) << parted;
}

// The kernel's links in the form programs open them by, and only while their devices exist.
TEST(RigViews, ShowLinksFollowsTheCards) {
    Result r = RunSteps({"plug", "plug", "show links", "unplug 0", "show links"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string both = OutputOf(r.out, "show links");
    EXPECT_NE(both.find("\\\\.\\nelvo8Crd000 -> \\Device\\nelvo8Crd000\n"), std::string::npos) << both;
    EXPECT_NE(both.find("\\\\.\\nelvo8Crd001 -> \\Device\\nelvo8Crd001\n"), std::string::npos) << both;
    EXPECT_NE(both.find("\\\\?\\PCI#"), std::string::npos) << both;
    EXPECT_NE(both.find(" (interface of device 1)\n"), std::string::npos) << both;
    EXPECT_EQ(both.find("(no device)"), std::string::npos) << both;
    const std::string after = OutputOf(r.out, "show links", r.out.find("> unplug 0"));
    EXPECT_EQ(after.find("nelvo8Crd000"), std::string::npos) << after;
    EXPECT_EQ(after.find("(interface of device 0)"), std::string::npos) << after;
    EXPECT_NE(after.find("\\\\.\\nelvo8Crd001 -> "), std::string::npos) << after;
}

Result RunScript(const std::string& script, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = options;
    args.push_back(std::string(NV_RIG_SCRIPTS) + "/" + script);
    std::ostringstream out, err;
    const int code = Main(args, out, err);
    return {code, out.str(), err.str()};
}

// The meter scenario as a user runs it: full scale reads as programs expect it (32768 is full
// scale, so a positive full-scale sample reads 32767 and a negative one 32768), and a read takes
// the peaks away.
TEST(RigScenarios, MetersReadFullScaleAsProgramsExpectAndAReadEmptiesThem) {
    Result r = RunScript("scenarios/meters.rig");
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    const std::string read = "ctl 0 CARDCTL_METER_READ @watcher";
    const std::string first = OutputOf(r.out, read);
    EXPECT_NE(first.find("  entry 0: raw 32767, post-gain 32767, post-fader 32767, master 32767,"), std::string::npos)
        << first;
    EXPECT_NE(first.find("  entry 1: raw 32768, post-gain 32768, post-fader 32768, master 32768,"), std::string::npos)
        << first;
    const std::string second = OutputOf(r.out, read, r.out.find("> " + read) + 1);
    EXPECT_NE(second.find("  entry 0: raw 0, post-gain 0, post-fader 0, master 0,"), std::string::npos) << second;
    EXPECT_NE(second.find("  entry 1: raw 0, post-gain 0, post-fader 0, master 0,"), std::string::npos) << second;
}

// The demo a new user runs first: it completes, and with a fresh hive each time (as make demo
// gives it) a second run prints what the first did. It writes its WAV files under build/ of the
// folder it runs in, as make demo runs it from the top of the tree.
TEST(RigScenarios, TheDemoRunsAndRepeatsItself) {
    const fs::path home = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / ("nv_rig_demo_" + std::to_string(getpid()));
    fs::create_directories(dir / "build");
    fs::current_path(dir);
    const Result first = RunScript("demo.rig");
    const Result second = RunScript("demo.rig");
    const bool tone = fs::is_regular_file("build/tone.wav");
    const bool outputs = fs::is_regular_file("build/demo-outputs.wav");
    fs::current_path(home);
    fs::remove_all(dir);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_TRUE(tone);
    EXPECT_TRUE(outputs);
    EXPECT_NE(first.out.find("card 0: wrote build/demo-outputs.wav: "), std::string::npos) << first.out;
}

}  // namespace
}  // namespace rig
