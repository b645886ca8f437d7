// The mixer's settings in the card key: the names they are stored under, the defaults of an
// empty key, values that survive a card leaving and coming back, through the driver's own
// bring-up and removal, and saves that write only what the key does not hold yet.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/core/card.h"
#include "driver/core/globals.h"
#include "driver/core/parameters.h"
#include "driver/driver_entry.h"
#include "driver/core/register_access.h"
#include "driver/mixer/mixer.h"
#include "driver/core/sync_bus.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/card/card_model.h"
#include "sim/card/clock_unit.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/registry_hive.h"

namespace nelvo8 {
namespace {

constexpr const char* kRev02 = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

std::string CardKey(int card) {
    return "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card" + std::to_string(card);
}

// The stored name of a table value, spelled out independently of the driver.
std::optional<std::string> StoredName(const MixerAddress& a) {
    static const char* const kChannel[] = {nullptr,    "Chn_Gain",       "",
                                           "Chn_Bus_Pre", "Chn_Mute",    "Chn_Solo",
                                           "Chn_Master_Pan", "Chn_Master_Vol", nullptr};
    static const char* const kOutput[] = {nullptr, "Out_Mute", "Out_Vol_Left", "Out_Vol_Right", "Out_TdmOnBus"};
    const char* kind = a.target == kTargetChannel ? kChannel[a.kind] : a.target == kTargetSum ? "Sum_Vol" : kOutput[a.kind];
    if (kind == nullptr) return std::nullopt;  // not stored as a table value
    std::string name = kind;
    if (a.target == kTargetChannel && (a.kind == kChnSend || a.kind == kChnBusPre)) {
        name.append("#").append(std::to_string(a.sub));
    }
    name.append("_").append(std::to_string(a.index));
    return name;
}

// Every address in the stored order.
std::vector<MixerAddress> AllAddresses() {
    std::vector<MixerAddress> all;
    for (int32_t i = 0; i < 24; ++i) {
        for (int32_t k = 0; k < 9; ++k) {
            for (int32_t s = 0; s < MixerSubs(kTargetChannel, k); ++s) all.push_back({kTargetChannel, i, k, s});
        }
    }
    for (int32_t i = 0; i < 8; ++i) all.push_back({kTargetSum, i, kSumVol, 0});
    for (int32_t i = 0; i < 8; ++i) {
        for (int32_t k = 0; k < 5; ++k) all.push_back({kTargetOutput, i, k, 0});
    }
    return all;
}

// The name of every mixer value in the key: the table's and the pairs' words.
std::set<std::string> MixerNames() {
    std::set<std::string> names;
    for (const MixerAddress& a : AllAddresses()) {
        if (std::optional<std::string> name = StoredName(a)) names.insert(*name);
    }
    for (const char* pair : {"1-2", "3-4", "5-6", "7-8"}) {
        names.insert(std::string("Nelvo 8 ") + pair + "_Inp_Gain");
        names.insert(std::string("Nelvo 8 ") + pair + "_Inp_Mute");
    }
    for (const char* pair : {"1-2", "3-4", "5-6", "7-8", "9-10", "11-12", "13-14", "15-16"}) {
        names.insert(std::string("Nelvo 8 ") + pair + "_Out_Source");
    }
    return names;
}

// What the save hook of the core runs: both groups' settings, the table with the second.
void SaveMixer(CardCore* core) {
    for (WaveGroup& group : core->groups) SaveWaveGroupSettings(core, &group);
}

class MixerStore : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_.hive().SetDword(CardKey(0), "ClockMode", 3);
        driver_ = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver_, nullptr);
    }
    void TearDown() override {
        for (int index : plugged_) EXPECT_TRUE(machine_.pnp().Unplug(index));
        EXPECT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
    }

    // Plugs a card and answers its core (card numbers are given in plugging order).
    CardCore* PlugCard() {
        const int index = machine_.pnp().Plug(kRev02);
        EXPECT_GE(index, 0);
        plugged_.push_back(index);
        CardInstance* inst = Globals()->cards;
        while (inst != nullptr && inst->next != nullptr) inst = inst->next;
        if (inst == nullptr || inst->core == nullptr) return nullptr;
        CardCore* core = inst->core;
        EXPECT_EQ(MixerOf(core).built, 1u);
        return core;
    }
    void UnplugLast() {
        ASSERT_FALSE(plugged_.empty());
        EXPECT_TRUE(machine_.pnp().Unplug(plugged_.back()));
        plugged_.pop_back();
    }
    sim::ClockUnit& unit() { return *machine_.pnp().Card(plugged_.back())->Find<sim::ClockUnit>(); }
    std::optional<uint32_t> Value(const std::string& name, int card = 0) {
        return machine_.hive().GetDword(CardKey(card), name);
    }
    // The names `save` writes: the card key is emptied of values first, so every value it holds
    // afterwards is one the save wrote.
    std::set<std::string> Written(const std::function<void()>& save) {
        const std::string path = CardKey(0);
        sim::RegistryHive::KeyId key = sim::RegistryHive::kNoKey;
        EXPECT_EQ(machine_.hive().OpenKey(std::u16string(path.begin(), path.end()), &key), sim::reg::kSuccess);
        for (const std::string& name : machine_.hive().ValueNames(path)) {
            EXPECT_EQ(machine_.hive().DeleteValue(key, std::u16string(name.begin(), name.end())), sim::reg::kSuccess);
        }
        save();
        const std::vector<std::string> names = machine_.hive().ValueNames(path);
        return {names.begin(), names.end()};
    }

    sim::Machine machine_;
    kern::DriverObject* driver_ = nullptr;
    std::vector<int> plugged_;
};

int32_t Get(CardCore* core, const MixerAddress& a) {
    int32_t value = 0;
    EXPECT_EQ(GetMixerValue(core, a, &value), 1);
    return value;
}

TEST_F(MixerStore, AnEmptyKeyGivesEveryDefaultAndSavingWritesEveryName) {
    CardCore* core = PlugCard();
    ASSERT_NE(core, nullptr);
    for (const MixerAddress& a : AllAddresses()) {
        SCOPED_TRACE(testing::Message() << a.target << "/" << a.index << "/" << a.kind << "/" << a.sub);
        int32_t expected = 0;
        if (a.target == kTargetChannel) {
            if (a.kind == kChnGain || a.kind == kChnFader) expected = 0x8000;
            if (a.kind == kChnPan) expected = a.index % 2 == 0 ? 0 : 0xFFFF;
            if (a.kind == kChnAnaGain) expected = a.index < 8 ? 0x8000 : kMixerInvalid;
        } else if (a.target == kTargetSum) {
            expected = 0x8000;
        } else {
            if (a.kind == kOutRoute) expected = 20;
            if (a.kind == kOutVolLeft || a.kind == kOutVolRight) expected = 0x8000;
        }
        int32_t value = 0;
        const int32_t result = GetMixerValue(core, a, &value);
        EXPECT_EQ(expected == kMixerInvalid ? result : value, expected);
    }

    UnplugLast();
    for (const MixerAddress& a : AllAddresses()) {
        const std::optional<std::string> name = StoredName(a);
        if (name) {
            EXPECT_TRUE(Value(*name).has_value()) << *name;
        }
    }
    EXPECT_EQ(Value("Chn_Gain_0"), 0x8000u);
    EXPECT_EQ(Value("Chn_Bus_Pre#3_12"), 0u);
    EXPECT_EQ(Value("Sum_Vol_7"), 0x8000u);
    EXPECT_EQ(Value("Out_Vol_Left_3"), 0x8000u);
    EXPECT_EQ(Value("#0_5"), 0u);
    EXPECT_EQ(Value("Chn_Master_Pan_1"), 0xFFFFu);
    EXPECT_EQ(Value("Nelvo 8 1-2_Inp_Gain"), 0x80008000u);
    EXPECT_EQ(Value("Nelvo 8 7-8_Inp_Mute"), 0u);
    EXPECT_EQ(Value("Nelvo 8 1-2_Out_Source"), 20u);
    EXPECT_EQ(Value("Nelvo 8 15-16_Out_Source"), 20u);
    // The input select and the routes are never stored as table values; the analog gains are
    // stored in the pairs' words, and the second group has no analog inputs.
    for (const char* absent : {"Chn_InpSel_0", "Out_Route_0", "Chn_AnaGain_0", "Chn_AnaGain_9",
                               "Nelvo 8 9-10_Inp_Gain", "Nelvo 8 9-10_Inp_Mute"}) {
        EXPECT_FALSE(Value(absent).has_value()) << absent;
    }
}

TEST_F(MixerStore, ValuesSurviveTheCardLeavingAndComingBack) {
    CardCore* core = PlugCard();
    ASSERT_NE(core, nullptr);
    struct Change {
        MixerAddress address;
        int32_t value;
        const char* name;  // as stored, or none for values stored elsewhere
    };
    const Change changes[] = {
        {{kTargetChannel, 0, kChnGain, 0}, 0x1234, "Chn_Gain_0"},
        {{kTargetChannel, 5, kChnSend, 0}, 0x4000, "#0_5"},
        {{kTargetChannel, 12, kChnBusPre, 3}, 1, "Chn_Bus_Pre#3_12"},
        {{kTargetChannel, 0, kChnSolo, 0}, 1, "Chn_Solo_0"},
        {{kTargetChannel, 20, kChnMute, 0}, 1, "Chn_Mute_20"},
        {{kTargetSum, 7, kSumVol, 0}, 0x2000, "Sum_Vol_7"},
        {{kTargetOutput, 3, kOutVolLeft, 0}, 0x6000, "Out_Vol_Left_3"},
        {{kTargetOutput, 4, kOutTdmOnBus, 0}, 1, "Out_TdmOnBus_4"},
        {{kTargetOutput, 1, kOutRoute, 0}, 17, "Nelvo 8 3-4_Out_Source"},
        {{kTargetOutput, 5, kOutRoute, 0}, 2, "Nelvo 8 11-12_Out_Source"},
        {{kTargetChannel, 1, kChnAnaGain, 0}, 0x4000, nullptr},
    };
    for (const Change& c : changes) ASSERT_EQ(SetMixerValue(core, c.address, c.value), 1) << c.name;

    UnplugLast();
    for (const Change& c : changes) {
        if (c.name != nullptr) {
            EXPECT_EQ(Value(c.name), static_cast<uint32_t>(c.value)) << c.name;
        }
    }
    EXPECT_EQ(Value("Nelvo 8 1-2_Inp_Gain"), 0x40008000u);

    core = PlugCard();
    ASSERT_NE(core, nullptr);
    for (const Change& c : changes) EXPECT_EQ(Get(core, c.address), c.value) << c.name;
    // Loading went through the same path as a request: the card and its parts follow.
    EXPECT_EQ(MixerOf(core).dsp.coefficients[8], 0x1234 / 4);
    EXPECT_EQ(MixerOf(core).dsp.coefficients[MixerOf(core).dsp.mixing_words + 15 - 6], 0x6000 / 4);
    EXPECT_EQ(MixerOf(core).solo_count, 1);
    EXPECT_EQ(MixerOf(core).dsp.coefficients[9 + 24], 0);  // table channel 1, silenced by the solo
    EXPECT_EQ(MetersOf(core).channels[20].mute, 1);
    EXPECT_EQ(TestTdmChannel(core, 0) | TestTdmChannel(core, 1), 3u);
    EXPECT_EQ(MixerOf(core).dsp.sum_owner[1], 1);
    EXPECT_EQ(unit().converter_register(0, 0xA5), 0x40);
}

TEST_F(MixerStore, StoredValuesAreTakenAsTheyStandOrFallBack) {
    auto set = [&](const char* name, uint32_t value) { machine_.hive().SetDword(CardKey(0), name, value); };
    set("Nelvo 8 1-2_Out_Source", 99);      // no such source: the pair keeps its own
    set("Nelvo 8 3-4_Out_Source", 18);      // a stereo sum
    set("Nelvo 8 3-4_Inp_Gain", 0x20004000);
    set("Nelvo 8 3-4_Inp_Mute", 0x00010000);  // right side muted
    set("Chn_InpSel_0", 5);
    set("Out_Route_0", 16);
    set("Chn_AnaGain_0", 0x1000);
    set("Chn_Gain_0", 0x4000);
    machine_.hive().SetString(CardKey(0), "Sum_Vol_0", "loud");  // not a number: the default

    CardCore* core = PlugCard();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->groups[0].play[0].selected_source, 20);
    EXPECT_EQ(core->groups[0].play[1].selected_source, 18);
    EXPECT_EQ(core->groups[0].record[1].analog_gain, 0x20004000u);
    EXPECT_EQ(core->groups[0].record[1].analog_mute, 0x00010000u);
    EXPECT_EQ(unit().converter_register(1, 0xA4), 0x40);
    EXPECT_EQ(unit().converter_register(1, 0xA5), 0x00);
    EXPECT_EQ(Get(core, {kTargetChannel, 0, kChnAnaGain, 0}), 0x8000);
    EXPECT_EQ(unit().converter_register(0, 0xA4), 0x80);
    EXPECT_EQ(Get(core, {kTargetChannel, 0, kChnInpSel, 0}), 0);
    EXPECT_EQ(Get(core, {kTargetSum, 0, kSumVol, 0}), 0x8000);
    EXPECT_EQ(MixerOf(core).dsp.coefficients[8], 0x4000 / 4);
}

TEST_F(MixerStore, EachCardSavesUnderItsOwnPairNames) {
    machine_.hive().SetDword(CardKey(1), "ClockMode", 3);
    ASSERT_NE(PlugCard(), nullptr);
    CardCore* second = PlugCard();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->card_number, 1u);
    ASSERT_EQ(SetPairSource(&second->groups[1].play[3], 19), 1);
    UnplugLast();
    EXPECT_EQ(Value("Nelvo 8 17-18_Inp_Gain", 1), 0x80008000u);
    EXPECT_EQ(Value("Nelvo 8 17-18_Out_Source", 1), 20u);
    EXPECT_EQ(Value("Nelvo 8 31-32_Out_Source", 1), 19u);
    EXPECT_FALSE(Value("Nelvo 8 1-2_Out_Source", 1).has_value());
    EXPECT_FALSE(Value("Nelvo 8 17-18_Out_Source", 0).has_value());
}

// A handle close saves the card's settings under the driver-wide mutex, so a save writes only
// what changed since the key was last read or written: nothing when nothing changed, and one
// value for one change.
TEST_F(MixerStore, ASaveWritesOnlyWhatChangedSinceTheLastOne) {
    CardCore* core = PlugCard();
    ASSERT_NE(core, nullptr);
    // The key held none of them when the card came: the first save writes them all.
    EXPECT_EQ(Written([&] { SaveMixer(core); }), MixerNames());
    EXPECT_TRUE(Written([&] { SaveMixer(core); }).empty());
    // What a handle close saves: the card's own parameters the key does not hold (it held only
    // ClockMode when the card came), but none of the mixer's; then only a changed one.
    const std::set<std::string> close = Written([&] { SaveCardParameters(core); });
    EXPECT_EQ(close.count("DefaultRate"), 1u);
    EXPECT_EQ(close.count("ClockMode"), 0u);
    for (const std::string& name : close) EXPECT_EQ(MixerNames().count(name), 0u) << name;
    CardInfoRecord(core->card_number)->default_rate = 48000;
    EXPECT_EQ(Written([&] { SaveCardParameters(core); }), std::set<std::string>{"DefaultRate"});

    struct Change {
        const char* what;
        std::function<int32_t()> make;
        std::set<std::string> written;
        uint32_t stored;  // what the one value written holds
    };
    auto set_value = [&](MixerAddress a, int32_t value) { return [=] { return SetMixerValue(core, a, value); }; };
    const Change changes[] = {
        {"a channel's gain", set_value({kTargetChannel, 5, kChnGain, 0}, 0x1234), {"Chn_Gain_5"}, 0x1234},
        {"an aux send level", set_value({kTargetChannel, 2, kChnSend, 4}, 0x2000), {"#4_2"}, 0x2000},
        {"a solo", set_value({kTargetChannel, 7, kChnSolo, 0}, 1), {"Chn_Solo_7"}, 1},
        {"an output's volume", set_value({kTargetOutput, 6, kOutVolRight, 0}, 0x1000), {"Out_Vol_Right_6"}, 0x1000},
        {"a sum's volume", set_value({kTargetSum, 2, kSumVol, 0}, 0x7000), {"Sum_Vol_2"}, 0x7000},
        {"an analog gain", set_value({kTargetChannel, 3, kChnAnaGain, 0}, 0x4000), {"Nelvo 8 3-4_Inp_Gain"},
         0x40008000},
        {"a play pair's source", [&] { return SetPairSource(&core->groups[1].play[1], 17); },
         {"Nelvo 8 11-12_Out_Source"}, 17},
        {"an output on the TDM bus", set_value({kTargetOutput, 2, kOutTdmOnBus, 0}, 1), {"Out_TdmOnBus_2"}, 1},
        // The mute lock holds the TDM channels: their mute goes into the table only.
        {"a held channel's mute",
         [&] {
             for (const bool bit : {true, false}) {
                 unit().SetMixerStatusBit0(bit);
                 for (int i = 0; i < 4; ++i) MuteLockScan(core);
             }
             EXPECT_EQ(MetersOf(core).channels[20].meter_lock, 1);
             return SetMixerValue(core, {kTargetChannel, 20, kChnMute, 0}, 1);
         },
         {"Chn_Mute_20"}, 1},
        {"a value set to what it is", set_value({kTargetChannel, 5, kChnGain, 0}, 0x1234), {}, 0},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.make(), 1);
        EXPECT_EQ(Written([&] { SaveMixer(core); }), c.written);
        for (const std::string& name : c.written) EXPECT_EQ(Value(name), c.stored);
    }
}

// A save passes over a value whose table word the key holds already without asking its handler.
// That holds only while every value a save writes is what a get answers from the table word: a
// handler that answers a get from elsewhere has to claim the save as well.
TEST_F(MixerStore, EverySavedValueIsWhatAGetAnswersFromItsTableWord) {
    CardCore* core = PlugCard();
    ASSERT_NE(core, nullptr);
    size_t saved = 0;
    size_t named = 0;
    for (const MixerAddress& a : AllAddresses()) {
        SCOPED_TRACE(testing::Message() << a.target << " " << a.index << " " << a.kind << " " << a.sub);
        if (StoredName(a)) ++named;
        int32_t value = 0;
        bool claimed = false;
        int32_t result = 1;
        if (CallMixerHandler(core, a, kHandlerSave, &value, &claimed, &result) && claimed) continue;
        int32_t& word = MixerOf(core).table[a.target][a.index][a.kind][a.sub];
        const int32_t was = word;
        word = 0x5A000 + static_cast<int32_t>(saved++);
        EXPECT_EQ(Get(core, a), word);
        word = was;
    }
    EXPECT_EQ(saved, named);
}

// What the key held when the card came counts as saved, as far as the driver can take it as it
// stands: a value it could not use, or one that is no number, is written over at the next save.
TEST_F(MixerStore, ValuesLoadedFromTheKeyAreWrittenBackOnlyWhereTheyDiffer) {
    ASSERT_NE(PlugCard(), nullptr);
    UnplugLast();
    machine_.hive().SetDword(CardKey(0), "Nelvo 8 1-2_Out_Source", 99);  // no such source
    machine_.hive().SetString(CardKey(0), "Sum_Vol_0", "loud");
    machine_.hive().SetDword(CardKey(0), "Chn_Gain_0", 0x4000);

    CardCore* core = PlugCard();
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(Get(core, {kTargetChannel, 0, kChnGain, 0}), 0x4000);
    EXPECT_EQ(Written([&] { SaveMixer(core); }), (std::set<std::string>{"Nelvo 8 1-2_Out_Source", "Sum_Vol_0"}));
    EXPECT_EQ(Value("Nelvo 8 1-2_Out_Source"), 20u);
    EXPECT_EQ(Value("Sum_Vol_0"), 0x8000u);
}

// A write the key refuses is not taken as saved, even when the save fails part way: the next
// save writes what is still missing, and only that.
TEST_F(MixerStore, AValueTheKeyRefusedIsWrittenByTheNextSave) {
    CardCore* core = PlugCard();
    ASSERT_NE(core, nullptr);
    SaveMixer(core);
    const MixerAddress sum{kTargetSum, 3, kSumVol, 0};
    const MixerAddress analog{kTargetChannel, 1, kChnAnaGain, 0};  // the pair's word "1-2_Inp_Gain"
    ASSERT_EQ(SetMixerValue(core, sum, 0x2000), 1);
    ASSERT_EQ(SetMixerValue(core, analog, 0x4000), 1);

    machine_.hive().InjectFailure(CardKey(0), sim::RegFailOp::SetValue, sim::reg::kAccessDenied);
    SaveMixer(core);
    machine_.hive().ClearFailure(CardKey(0), sim::RegFailOp::SetValue);
    EXPECT_EQ(Value("Sum_Vol_3"), 0x8000u);
    EXPECT_EQ(Written([&] { SaveMixer(core); }), (std::set<std::string>{"Nelvo 8 1-2_Inp_Gain", "Sum_Vol_3"}));
    EXPECT_EQ(Value("Sum_Vol_3"), 0x2000u);
    EXPECT_EQ(Value("Nelvo 8 1-2_Inp_Gain"), 0x40008000u);

    // The pairs' words go in before the table's, and then the key refuses.
    ASSERT_EQ(SetMixerValue(core, sum, 0x3000), 1);
    ASSERT_EQ(SetMixerValue(core, analog, 0x5000), 1);
    EXPECT_EQ(Written([&] {
                  SaveWaveGroupSettings(core, &core->groups[0]);
                  machine_.hive().InjectFailure(CardKey(0), sim::RegFailOp::SetValue, sim::reg::kAccessDenied);
                  SaveWaveGroupSettings(core, &core->groups[1]);
                  machine_.hive().ClearFailure(CardKey(0), sim::RegFailOp::SetValue);
              }),
              std::set<std::string>{"Nelvo 8 1-2_Inp_Gain"});
    EXPECT_EQ(Written([&] { SaveMixer(core); }), std::set<std::string>{"Sum_Vol_3"});
    EXPECT_EQ(Value("Sum_Vol_3"), 0x3000u);
}

}  // namespace
}  // namespace nelvo8
