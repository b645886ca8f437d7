// The step table against what a user sees of it: --help and the runner's lookup.
#include "tools/rig/steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/card/card_model.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "tools/rig/rig.h"

namespace rig {
namespace {

std::string Help() {
    std::ostringstream out, err;
    EXPECT_EQ(Main({"--help"}, out, err), 0);
    EXPECT_EQ(err.str(), "");
    return out.str();
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Whether a line of `text` is `start`, or `start` and a blank and more: "show card N" inside the
// help of another row does not count.
bool BeginsALine(const std::string& text, const std::string& start) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line == start || line.rfind(start + " ", 0) == 0) return true;
    }
    return false;
}

std::vector<const Step*> AllRows() {
    std::vector<const Step*> rows;
    for (const StepFamily& family : Families()) {
        for (const Step& step : family.steps) rows.push_back(&step);
    }
    return rows;
}

TEST(RigSteps, HelpListsEveryRowWithItsHelp) {
    const std::string help = Help();
    const std::vector<const Step*> rows = AllRows();
    ASSERT_GT(rows.size(), 20u);
    for (const Step* step : rows) {
        EXPECT_TRUE(BeginsALine(help, "  " + Form(*step))) << Form(*step) << "\n" << help;
        EXPECT_NE(help.find(step->help), std::string::npos) << step->help << "\n" << help;
    }
    // A wrong command line is answered with the same text.
    std::ostringstream out, err;
    EXPECT_EQ(Main({}, out, err), 2);
    EXPECT_EQ(err.str(), help);
}

// The knobs in --help are the ones a card model on the bus answers to, every one of them, each
// on a line of its own with its meaning and the values it takes.
TEST(RigSteps, HelpListsEveryKnobOfTheCardModel) {
    std::vector<sim::KnobInfo> knobs;
    {
        sim::Machine machine;
        const int index = machine.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02");
        ASSERT_GE(index, 0);
        knobs = machine.pnp().Card(index)->KnobInfos();
    }
    ASSERT_GE(knobs.size(), 10u);
    const std::string help = Help();
    const std::vector<std::string> words = Split(help);
    const std::set<std::string> listed(words.begin(), words.end());
    for (const sim::KnobInfo& knob : knobs) {
        EXPECT_EQ(listed.count(knob.name), 1u) << knob.name;
        EXPECT_FALSE(knob.meaning.empty()) << knob.name;
        EXPECT_LE(knob.min, knob.max) << knob.name;
        std::istringstream in(help);
        std::string line;
        auto names_the_knob = [&] {
            const std::vector<std::string> w = Split(line);
            return !w.empty() && w.front() == knob.name;
        };
        while (std::getline(in, line) && !names_the_knob()) {
        }
        EXPECT_NE(line.find(knob.meaning + " (" + std::to_string(knob.min) + " to " + std::to_string(knob.max) + ")"),
                  std::string::npos)
            << knob.name << ": " << line;
    }
}

// An N is a slot of the simulated bus or a card of the driver, which differ once a card has been
// pulled; every row that takes one says which, and only one of them.
TEST(RigSteps, EveryRowSaysWhichNumberItsNIs) {
    size_t rows_with_n = 0;
    for (const Step* step : AllRows()) {
        const std::vector<std::string> words = Split(step->synopsis);
        if (std::find(words.begin(), words.end(), "N") == words.end()) continue;
        ++rows_with_n;
        const std::string help = step->help;
        const bool device = help.find("bus device N") != std::string::npos;
        const bool card = help.find("driver's card N") != std::string::npos;
        EXPECT_NE(device, card) << Form(*step) << ": " << help;
    }
    EXPECT_GT(rows_with_n, 10u);
}

// Each row is reached by its own words with arguments after them: no row hides another, and
// the longest words win over a row whose words begin theirs.
TEST(RigSteps, EveryRowIsFoundByItsWords) {
    std::set<std::string> seen;
    for (const Step* step : AllRows()) {
        EXPECT_TRUE(seen.insert(step->words).second) << "two rows for '" << step->words << "'";
        std::vector<std::string> line = Split(step->words);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(FindStep(line), step) << step->words;
        line.push_back("0");
        line.push_back("card");
        EXPECT_EQ(FindStep(line), step) << step->words;
    }
    EXPECT_EQ(FindStep({"show"}), nullptr);
    EXPECT_EQ(FindStep({"shows", "card", "0"}), nullptr);
    EXPECT_EQ(FindStep({"SHOW", "card", "0"}), nullptr);
}

// Rows whose words begin one another's, in either order of the table: the line takes the row
// with the most of its words.
TEST(RigSteps, TheLongestWordsWin) {
    const Step kShort[] = {{"show", "WHAT", "", nullptr}};
    const Step kLong[] = {{"show card", "N", "", nullptr}, {"show card dma", "N", "", nullptr}};
    const StepFamily short_first[] = {{kShort, nullptr}, {kLong, nullptr}};
    const StepFamily long_first[] = {{kLong, nullptr}, {kShort, nullptr}};
    for (std::span<const StepFamily> table :
         {std::span<const StepFamily>(short_first), std::span<const StepFamily>(long_first)}) {
        EXPECT_EQ(FindStep({"show", "card", "0"}, table), &kLong[0]);
        EXPECT_EQ(FindStep({"show", "card", "dma", "0"}, table), &kLong[1]);
        EXPECT_EQ(FindStep({"show", "card"}, table), &kLong[0]);
        EXPECT_EQ(FindStep({"show", "clock", "0"}, table), &kShort[0]);
        EXPECT_EQ(FindStep({"show"}, table), &kShort[0]);
        EXPECT_EQ(FindStep({"showcard", "0"}, table), nullptr);
        EXPECT_EQ(FindStep({"card", "0"}, table), nullptr);
    }
}

TEST(RigSteps, UnknownStepsAreRefusedNamingTheLine) {
    struct Case {
        const char* step;
        const char* message;
    };
    const Case cases[] = {
        {"bogus", "-e line 2: unknown step 'bogus'\n"},
        {"Plug", "-e line 2: unknown step 'Plug'\n"},
        {"show", "-e line 2: show what? (devices, pool, processes, links, registry [KEY], state, card N, pairs N, "
                 "clock N, events, mixer N [full], meters N, midi N, filters N, nodes N, asio)\n"},
        {"show cards 0",
         "-e line 2: unknown thing to show 'cards' (devices, pool, processes, links, registry, state, card, pairs, "
         "clock, events, mixer, meters, midi, filters, nodes, asio)\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(Main({"-e", "run 1ms", "-e", c.step, "-e", "plug"}, out, err), 1) << c.step;
        EXPECT_EQ(err.str(), std::string("nelvo8-rig: ") + c.message) << c.step;
        EXPECT_EQ(out.str().find("plugged device"), std::string::npos) << c.step;
    }
}

}  // namespace
}  // namespace rig
