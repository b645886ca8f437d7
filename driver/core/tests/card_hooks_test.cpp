// The core's hooks and part slots: routines run in the order they were added, each once; a full
// list or an unknown kind refuses; parts are released last made first, and only once.
#include <gtest/gtest.h>

#include <string>

#include "driver/core/card_hooks.h"

namespace nelvo8 {
namespace {

std::string g_calls;

void First(CardCore*, uint32_t a, uint32_t b) { g_calls += "first(" + std::to_string(a) + "," + std::to_string(b) + ")"; }
void Second(CardCore*, uint32_t a, uint32_t) { g_calls += "second(" + std::to_string(a) + ")"; }
void Third(CardCore*, uint32_t, uint32_t) { g_calls += "third"; }
void Fourth(CardCore*, uint32_t, uint32_t) { g_calls += "fourth"; }
void Fifth(CardCore*, uint32_t, uint32_t) { g_calls += "fifth"; }

TEST(CardHooks, RunInTheOrderAddedEachOnceAndRefuseWhatDoesNotFit) {
    CardCore core{};
    g_calls.clear();
    EXPECT_TRUE(AddCardHook(&core, kHookHousekeeping, First));
    EXPECT_TRUE(AddCardHook(&core, kHookHousekeeping, Second));
    EXPECT_TRUE(AddCardHook(&core, kHookHousekeeping, First));  // already there: not twice
    RunCardHooks(&core, kHookHousekeeping, 4, 7);
    EXPECT_EQ(g_calls, "first(4,7)second(4)");

    // Other kinds hear nothing of it.
    g_calls.clear();
    RunCardHooks(&core, kHookSave, 0, 0);
    EXPECT_EQ(g_calls, "");

    EXPECT_TRUE(AddCardHook(&core, kHookHousekeeping, Third));
    EXPECT_TRUE(AddCardHook(&core, kHookHousekeeping, Fourth));
    EXPECT_FALSE(AddCardHook(&core, kHookHousekeeping, Fifth));  // the list is full
    EXPECT_FALSE(AddCardHook(&core, kCardHookCount, First));
    EXPECT_FALSE(AddCardHook(&core, kHookSave, nullptr));
    EXPECT_FALSE(AddCardHook(nullptr, kHookSave, First));
    g_calls.clear();
    RunCardHooks(&core, kHookHousekeeping, 1, 0);
    RunCardHooks(&core, kCardHookCount, 1, 0);
    RunCardHooks(nullptr, kHookHousekeeping, 1, 0);
    EXPECT_EQ(g_calls, "first(1,0)second(1)thirdfourth");
}

TEST(CardHooks, PartsAreReleasedLastMadeFirstAndOnlyOnce) {
    CardCore core{};
    static std::string released;
    released.clear();
    int mixer = 1;
    int other = 2;
    auto release = [](CardCore*, void* state) { released += std::to_string(*static_cast<int*>(state)); };
    SetCardPart(&core, kPartMixer, &mixer, release);
    SetCardPart(&core, static_cast<CardPart>(kPartMixer + 1), &other, release);
    SetCardPart(&core, kCardPartCount, &other, release);  // no such slot: ignored
    EXPECT_EQ(CardPartState(&core, kPartMixer), &mixer);
    EXPECT_EQ(CardPartState(&core, kCardPartCount), nullptr);

    ReleaseCardParts(&core);
    EXPECT_EQ(released, "21");
    EXPECT_EQ(CardPartState(&core, kPartMixer), nullptr);
    ReleaseCardParts(&core);
    EXPECT_EQ(released, "21");
}

}  // namespace
}  // namespace nelvo8
