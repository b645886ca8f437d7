// The MIDI steps: bytes fed at a card's input reach the reading program, bytes sent through an
// output leave on its wire, both with times, and malformed steps are refused.
#include <gtest/gtest.h>

#include <string>

#include "tools/rig/tests/run_rig.h"

namespace rig {
namespace {

using rigtest::Result;
using rigtest::RunRig;
using rigtest::Steps;

TEST(RigMidi, InputReachesTheReaderAndOutputsLeaveOnTheirWires) {
    Result r = RunRig(Steps({"plug", "run 600ms", "midi 0 in 90 3c 7f", "midi 0 out 2 b0077f", "run 10ms",
                             "show midi 0", "unplug 0 surprise", "midi 0 out 0 90"}));
    // The last step finds no card 0 any more.
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("there is no card 0"), std::string::npos) << r.err;
    const std::string& o = r.out;
    ASSERT_NE(o.find("received by the reading program: 3 bytes"), std::string::npos) << o;
    const size_t received = o.find("received by the reading program");
    const size_t output0 = o.find("output 0: 0 bytes");
    const size_t output2 = o.find("output 2: 3 bytes on the wire");
    ASSERT_NE(output0, std::string::npos) << o;
    ASSERT_NE(output2, std::string::npos) << o;
    // In order, each after its time.
    const size_t in90 = o.find(" s 90\n", received);
    const size_t in3c = o.find(" s 3c\n", received);
    const size_t in7f = o.find(" s 7f\n", received);
    EXPECT_TRUE(in90 < in3c && in3c < in7f && in7f < output0) << o;
    const size_t outb0 = o.find(" s b0\n", output2);
    const size_t out07 = o.find(" s 07\n", output2);
    EXPECT_TRUE(outb0 != std::string::npos && outb0 < out07) << o;
}

TEST(RigMidi, MalformedStepsAreRefused) {
    struct Case {
        const char* step;
        const char* error;
    };
    const Case cases[] = {
        {"midi 0 in 9", "is not whole bytes in hex"},
        {"midi 0 in zz", "is not whole bytes in hex"},
        {"midi 0 out 3 90", "is not a MIDI output"},
        {"midi 0 sideways 90", "expected: midi"},
        {"midi 1 in 90", "there is no card 1"},
    };
    for (const Case& c : cases) {
        Result r = RunRig(Steps({"plug", c.step}));
        EXPECT_NE(r.code, 0) << c.step;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.step << ": " << r.err;
    }
}

}  // namespace
}  // namespace rig
