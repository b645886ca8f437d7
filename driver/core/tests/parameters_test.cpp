// The card's parameters: the defaults, reading the card key, making a record from outside the
// card's own, and writing it back only for a card that came up and only where the key differs.
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/parameters.h"

#include "driver/core/card_hooks.h"
#include "driver/core/clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/support/pool_tags.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/inspect/registry.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"
#include "sim/registry_hive.h"

namespace nelvo8 {
namespace {

constexpr uint32_t kCard = 2;
constexpr char kParametersKey[] = "HKLM\\System\\CurrentControlSet\\Services\\nelvo8\\parameters";
constexpr char kCardKey[] = "HKLM\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card2";
constexpr char16_t kParametersPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nelvo8\\parameters";
constexpr char16_t kCardPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card2";
constexpr HardwareIdentity kIdentity{0x35414431, 0x36433330, 0x3032, 0, 0};

void PointAt(kern::UnicodeString* s, char16_t* buffer, size_t capacity, const char16_t* text) {
    size_t n = std::char_traits<char16_t>::length(text);
    ASSERT_LT(n, capacity);
    std::memcpy(buffer, text, (n + 1) * sizeof(char16_t));
    s->Buffer = buffer;
    s->Length = static_cast<uint16_t>(n * sizeof(char16_t));
    s->MaximumLength = static_cast<uint16_t>(capacity * sizeof(char16_t));
}

void PutWord(CardInfo* info, size_t offset, int32_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(info) + offset, &value, sizeof value);
}
void PutHalf(CardInfo* info, size_t offset, uint16_t value) {
    std::memcpy(reinterpret_cast<uint8_t*>(info) + offset, &value, sizeof value);
}

// Every value a save writes, in the order it writes them.
std::vector<std::string> SavedOrder() {
    std::vector<std::string> order = {"SyncBusMaster",
                                      "SyncBusClock",
                                      "StartApp",
                                      "MsgRate",
                                      "MsgDevConflict",
                                      "DmaNumBlocks",
                                      "AsioDefClkSrc",
                                      "AsioLostBufCompensation",
                                      "GsifDefClkSrc",
                                      "ClockMode",
                                      "RestrictedRateMin",
                                      "RestrictedRateMax",
                                      "DefaultRate",
                                      "KeepLastRate",
                                      "csrc0_csrcSynced",
                                      "csrc1_csrcSynced",
                                      "csrc2_csrcSynced",
                                      "csrc3_csrcSynced",
                                      "cnd0_PrefCsrc",
                                      "cnd0_ClockSwitchMode",
                                      "cnt0_StartStopMode"};
    for (int p = 0; p < kMidiPorts; ++p) {
        const std::string prefix = "midi" + std::to_string(p) + "_";
        for (const char* name : {"GsifReserved", "OptStream", "FiltersON", "Filter0x80", "Filter0x90", "Filter0xA0",
                                 "Filter0xB0", "Filter0xC0", "Filter0xD0", "Filter0xE0", "Filter0xF0"}) {
            order.push_back(prefix + name);
        }
    }
    for (const char* name : {"WcTerm", "WcMode", "MidiOut_0_Source", "MidiOut_1_Source", "MidiOut_2_Source"}) {
        order.push_back(name);
    }
    return order;
}

std::string Bytes(const CardInfo& a, const CardInfo& b) {
    const auto* pa = reinterpret_cast<const uint8_t*>(&a);
    const auto* pb = reinterpret_cast<const uint8_t*>(&b);
    std::string out;
    for (size_t i = 0; i < sizeof(CardInfo); ++i) {
        if (pa[i] != pb[i]) out += " @" + std::to_string(i) + ":" + std::to_string(pa[i]) + "/" + std::to_string(pb[i]);
    }
    return out;
}

class CardParameters : public ::testing::Test {
protected:
    CardParameters() {
        // The driver-wide object the card's record and the DMA values live in, as a loaded driver has.
        globals_ = std::make_unique<DriverGlobals>();
        InitDmaGlobals(&globals_->dma);
        SetGlobals(globals_.get());
        instance_ = std::make_unique<CardInstance>();
        core_ = std::make_unique<CardCore>();
        PointAt(&instance_->registry_path, instance_->registry_path_buffer, 256, kCardPath);
        instance_->card_number = kCard;
        instance_->core = core_.get();
        core_->card_number = kCard;
        core_->instance = instance_.get();
        ResetCardInfo(kCard, &kIdentity);
        working_ = *Record();
    }
    ~CardParameters() override {
        SetGlobals(nullptr);
        EXPECT_EQ(kern::inspect::OpenRegistryHandles(), 0u);
    }

    CardInfo* Record() { return CardInfoRecord(kCard); }
    sim::RegistryHive& hive() { return machine_.hive(); }
    void MarkStarted(uint32_t started, int32_t stage) {
        core_->started = started;
        core_->last_stage_code = stage;
    }
    // The names `save` writes: the card key is emptied of values first, so every value it holds
    // afterwards is one the save wrote.
    std::set<std::string> Written(const std::function<void()>& save) {
        if (hive().KeyExists(kCardKey)) {
            sim::RegistryHive::KeyId key = sim::RegistryHive::kNoKey;
            const std::string path = kCardKey;
            EXPECT_EQ(hive().OpenKey(std::u16string(path.begin(), path.end()), &key), sim::reg::kSuccess);
            for (const std::string& name : hive().ValueNames(kCardKey)) {
                EXPECT_EQ(hive().DeleteValue(key, std::u16string(name.begin(), name.end())), sim::reg::kSuccess);
            }
        }
        save();
        const std::vector<std::string> names = hive().ValueNames(kCardKey);
        return {names.begin(), names.end()};
    }
    std::set<std::string> WrittenBySave() {
        return Written([&] { SaveCardParameters(core_.get()); });
    }

    sim::Machine machine_;
    std::unique_ptr<DriverGlobals> globals_;
    std::unique_ptr<CardInstance> instance_;
    std::unique_ptr<CardCore> core_;
    CardInfo working_{};
};

TEST_F(CardParameters, MissingOrEmptyCardKeyGivesTheDefaults) {
    // The defaults by byte offset, as the Manager reads the record.
    CardInfo expected{};
    expected.identity = kIdentity;
    const struct {
        size_t offset;
        int32_t value;
    } words[] = {{20, 1},   {40, 2},   {44, 6000}, {48, 192000}, {52, 44100}, {56, 1},  {64, 1},
                 {68, 1},   {72, 1},   {128, 1},   {132, 2},     {144, 2},    {148, 4}, {152, 2},
                 {388, 16}, {412, 1},  {416, 4}};
    for (const auto& w : words) PutWord(&expected, w.offset, w.value);
    for (size_t offset = 76; offset <= 120; offset += 4) PutWord(&expected, offset, 1);

    for (bool key_exists : {false, true}) {
        SCOPED_TRACE(key_exists ? "empty key" : "no key");
        if (key_exists) {
            ASSERT_EQ(hive().CreateKey(std::string_view(kCardKey)), sim::reg::kSuccess);
        }
        ResetCardInfo(kCard, &kIdentity);
        working_ = *Record();
        for (int32_t& s : core_->midi_out_source) s = 5;
        LoadCardParameters(core_.get(), &working_);
        EXPECT_EQ(std::memcmp(&working_, &expected, sizeof expected), 0) << Bytes(working_, expected);
        EXPECT_EQ(working_.clock_mode, 2);
        EXPECT_EQ(working_.default_rate, 44100);
        EXPECT_EQ(working_.keep_last_rate, 1);
        EXPECT_EQ(working_.dma_num_blocks, 16);
        EXPECT_EQ(working_.wc_mode, 4);
        EXPECT_EQ(working_.wc_term, 1);
        EXPECT_EQ(working_.start_stop_mode, 2);
        for (int32_t s : core_->midi_out_source) EXPECT_EQ(s, kNoMidiOutSource);
    }
}

TEST_F(CardParameters, ValuesAreStoredByKind) {
    const size_t midi = offsetof(CardInfo, midi);
    const size_t port = sizeof(MidiPortParameters);
    const struct {
        const char* name;
        uint32_t stored;
        size_t offset;
        bool half;  // a 16-bit filter word
        int32_t expected;
    } cases[] = {
        {"SyncBusMaster", 7, 24, false, 1},
        {"DmaNumBlocks", 7, 388, false, 7},  // odd counts are the DMA engine's business
        {"WcMode", 9, 416, false, 9},        // so are ranges
        {"RestrictedRateMin", 8000, 44, false, 8000},
        {"GsifDefClkSrc", 3, 156, false, 3},
        {"AcceptAnyRevId", 2, 392, false, 1},
        {"DmaLoopback", 0xFFFFFFFF, 400, false, 1},
        {"KeepLastRate", 0, 56, false, 0},
        {"csrc0_csrcSynced", 0x100, 60, false, 1},
        {"csrc3_csrcSynced", 0, 72, false, 0},
        {"cnd0_PrefCsrc", 2, 124, false, 2},
        {"cnd0_ClockSwitchMode", 0, 128, false, 0},
        {"cnt0_StartStopMode", 1, 132, false, 1},
        {"midi0_OptStream", 1, midi + 4, false, 1},
        {"midi1_FiltersON", 3, midi + port + 8, false, 1},
        {"midi3_GsifReserved", 4, midi + 3 * port, false, 1},
        {"midi2_Filter0xB0", 0xBEEF, midi + 2 * port + 12 + 3 * 2, true, 0xBEEF},
        {"midi3_Filter0xF0", 0x12345, midi + 3 * port + 12 + 7 * 2, true, 0x2345},
        {"midi0_Filter0x80", 0xFFFF0001, midi + 12, true, 0x0001},
    };
    CardInfo expected = working_;
    for (const auto& c : cases) {
        ASSERT_EQ(hive().SetDword(kCardKey, c.name, c.stored), sim::reg::kSuccess) << c.name;
        if (c.half) {
            PutHalf(&expected, c.offset, static_cast<uint16_t>(c.expected));
        } else {
            PutWord(&expected, c.offset, c.expected);
        }
    }
    // A value of another type is as good as a missing one.
    ASSERT_EQ(hive().SetString(kCardKey, "ClockMode", "3"), sim::reg::kSuccess);
    ASSERT_EQ(hive().SetDword(kCardKey, "MidiOut_1_Source", 2), sim::reg::kSuccess);

    LoadCardParameters(core_.get(), &working_);
    EXPECT_EQ(std::memcmp(&working_, &expected, sizeof expected), 0) << Bytes(working_, expected);
    EXPECT_EQ(working_.clock_mode, 2);
    EXPECT_EQ(working_.midi[3].filter[7], 0x2345);
    EXPECT_EQ(core_->midi_out_source[0], -1);
    EXPECT_EQ(core_->midi_out_source[1], 2);
    EXPECT_EQ(core_->midi_out_source[2], -1);
}

TEST_F(CardParameters, OnlyACardThatCameUpWritesItsKey) {
    const struct {
        uint32_t started;
        int32_t stage;
        bool writes;
    } cases[] = {
        {0, kStageOk, false},          {1, kStageStatusError, false}, {1, kStageInvalidFirmware, false},
        {1, kStageDmaHandshake, false}, {0, kStageInvalidFirmware, false}, {1, kStageOk, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.started) + " / " + std::to_string(c.stage));
        hive().DeleteTree(std::string_view(kCardKey));
        // A save writes only what changed, so each case starts from the defaults.
        ResetCardInfo(kCard, &kIdentity);
        MarkStarted(c.started, c.stage);

        SaveCardParameters(core_.get());
        EXPECT_EQ(hive().KeyExists(kCardKey), c.writes);

        hive().DeleteTree(std::string_view(kCardKey));
        CardInfo next = *Record();
        next.default_rate = 96000;
        ApplyCardParameters(core_.get(), &next);
        EXPECT_EQ(Record()->default_rate, 96000);
        EXPECT_EQ(hive().KeyExists(kCardKey), c.writes);
        if (c.writes) {
            EXPECT_EQ(hive().GetDword(kCardKey, "DefaultRate"), 96000u);
        }
    }
}

TEST_F(CardParameters, SaveWritesInItsOrderAndLoadReadsItBack) {
    CardInfo* r = Record();
    r->start_app = 0;
    r->sync_bus_master = 1;
    r->sync_bus_clock = 2;
    r->msg_rate = 1;
    r->msg_dev_conflict = 1;
    r->clock_mode = 3;
    r->restricted_rate_min = 8000;
    r->restricted_rate_max = 96000;
    r->default_rate = 48000;
    r->keep_last_rate = 0;
    r->csrc_synced[0] = 1;
    r->csrc_synced[2] = 0;
    r->pref_csrc = 1;
    r->clock_switch_mode = 0;
    r->start_stop_mode = 0;
    r->asio_def_clk_src = 3;
    r->asio_lost_buf_compensation = 1;
    r->gsif_def_clk_src = 2;
    for (int p = 0; p < kMidiPorts; ++p) {
        r->midi[p].gsif_reserved = p & 1;
        r->midi[p].opt_stream = (p >> 1) & 1;
        r->midi[p].filters_on = p == 3;
        for (int f = 0; f < 8; ++f) r->midi[p].filter[f] = static_cast<uint16_t>(0xF000 | p << 8 | f);
    }
    r->dma_num_blocks = 32;
    r->wc_term = 0;
    r->wc_mode = 6;
    // Set by hand or by an installer only: never written back.
    r->accept_any_rev_id = 1;
    r->force_fw_upload = 1;
    r->dma_loopback = 1;
    core_->midi_out_source[0] = 0;
    core_->midi_out_source[1] = -1;
    core_->midi_out_source[2] = 2;
    const CardInfo saved = *r;

    MarkStarted(1, kStageOk);
    SaveCardParameters(core_.get());

    EXPECT_EQ(hive().ValueNames(kCardKey), SavedOrder());
    EXPECT_EQ(hive().GetDword(kCardKey, "midi3_Filter0xF0"), 0xF307u);
    EXPECT_EQ(hive().GetDword(kCardKey, "MidiOut_1_Source"), 0xFFFFFFFFu);
    EXPECT_EQ(hive().GetDword(kCardKey, "RestrictedRateMax"), 96000u);

    // A card brought up again with this number gets it all back, apart from what is never saved.
    ResetCardInfo(kCard, &kIdentity);
    working_ = *Record();
    for (int32_t& s : core_->midi_out_source) s = 9;
    LoadCardParameters(core_.get(), &working_);
    CardInfo expected = saved;
    expected.accept_any_rev_id = 0;
    expected.force_fw_upload = 0;
    expected.dma_loopback = 0;
    EXPECT_EQ(std::memcmp(&working_, &expected, sizeof expected), 0) << Bytes(working_, expected);
    EXPECT_EQ(core_->midi_out_source[0], 0);
    EXPECT_EQ(core_->midi_out_source[1], -1);
    EXPECT_EQ(core_->midi_out_source[2], 2);
}

// A handle close saves the card's parameters under the driver-wide mutex, so a save writes only
// what the key does not hold since it was last read or written: nothing when nothing changed,
// and one value for one change.
TEST_F(CardParameters, ASaveWritesOnlyWhatChangedSinceTheLastOne) {
    MarkStarted(1, kStageOk);
    // Nothing was read from the key: the first save writes it all.
    const std::vector<std::string> all = SavedOrder();
    EXPECT_EQ(WrittenBySave(), std::set<std::string>(all.begin(), all.end()));
    EXPECT_TRUE(WrittenBySave().empty());

    const struct {
        const char* what;
        std::function<void(CardInfo*)> change;
        std::set<std::string> written;
        uint32_t stored;  // what the one value written holds
    } cases[] = {
        {"a number", [](CardInfo* r) { r->default_rate = 96000; }, {"DefaultRate"}, 96000},
        {"a flag", [](CardInfo* r) { r->sync_bus_master = 1; }, {"SyncBusMaster"}, 1},
        {"a clock source's flag", [](CardInfo* r) { r->csrc_synced[2] = 0; }, {"csrc2_csrcSynced"}, 0},
        {"a clock value", [](CardInfo* r) { r->start_stop_mode = 1; }, {"cnt0_StartStopMode"}, 1},
        {"a MIDI filter word", [](CardInfo* r) { r->midi[3].filter[5] = 0xBEEF; }, {"midi3_Filter0xD0"}, 0xBEEF},
        {"a MIDI port's flag", [](CardInfo* r) { r->midi[1].opt_stream = 1; }, {"midi1_OptStream"}, 1},
        {"the word-clock mode", [](CardInfo* r) { r->wc_mode = 6; }, {"WcMode"}, 6},
        {"a MIDI output source", [this](CardInfo*) { core_->midi_out_source[1] = 2; }, {"MidiOut_1_Source"}, 2},
        {"a value set to what it is", [](CardInfo* r) { r->clock_mode = 2; }, {}, 0},
        {"a value that is never saved", [](CardInfo* r) { r->dma_loopback = 1; }, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(Record());
        const std::set<std::string> written = WrittenBySave();
        EXPECT_EQ(written, c.written);
        for (const std::string& name : c.written) EXPECT_EQ(hive().GetDword(kCardKey, name), c.stored) << name;
    }

    // A record from a control program is saved as it is stored: only what it changes is written,
    // and a table index the card refuses changes nothing.
    CardInfo next = *Record();
    next.restricted_rate_max = 96000;
    next.wc_mode = 9;
    EXPECT_EQ(Written([&] { ApplyCardParameters(core_.get(), &next); }), std::set<std::string>{"RestrictedRateMax"});
    EXPECT_EQ(hive().GetDword(kCardKey, "RestrictedRateMax"), 96000u);
}

// What the key held when the card came counts as saved as far as the card took it as it stands:
// a value it took otherwise or refused, and one that is no number, is written over at the next
// save with what the card uses.
TEST_F(CardParameters, ValuesLoadedFromTheKeyAreWrittenBackOnlyWhereTheyDiffer) {
    MarkStarted(1, kStageOk);
    SaveCardParameters(core_.get());
    const struct {
        const char* name;
        uint32_t stored;
        bool rewritten;
        uint32_t used;
    } cases[] = {
        {"DefaultRate", 48000, false, 48000},
        {"MidiOut_1_Source", 2, false, 2},
        {"csrc3_csrcSynced", 0, false, 0},
        {"SyncBusMaster", 7, true, 1},                // any number is a flag of 1
        {"midi0_Filter0x80", 0x12345, true, 0x2345},  // a filter word is 16 bits
        {"AsioDefClkSrc", 256, true, 0},              // past any clock list: refused
        {"WcMode", 9, true, 4},                       // past the word-clock modes: refused
    };
    std::set<std::string> rewritten = {"ClockMode"};
    for (const auto& c : cases) {
        ASSERT_EQ(hive().SetDword(kCardKey, c.name, c.stored), sim::reg::kSuccess) << c.name;
        if (c.rewritten) rewritten.insert(c.name);
    }
    ASSERT_EQ(hive().SetString(kCardKey, "ClockMode", "3"), sim::reg::kSuccess);  // no number: the default

    // As the core's creation loads and applies the key, and then a handle close saves.
    ResetCardInfo(kCard, &kIdentity);
    working_ = *Record();
    MarkStarted(0, kStageOk);
    LoadCardParameters(core_.get(), &working_);
    ApplyCardParameters(core_.get(), &working_);
    MarkStarted(1, kStageOk);
    EXPECT_EQ(WrittenBySave(), rewritten);
    for (const auto& c : cases) {
        if (c.rewritten) {
            EXPECT_EQ(hive().GetDword(kCardKey, c.name), c.used) << c.name;
        }
    }
    EXPECT_EQ(hive().GetDword(kCardKey, "ClockMode"), 2u);
    EXPECT_EQ(Record()->default_rate, 48000);
    EXPECT_EQ(core_->midi_out_source[1], 2);
    EXPECT_TRUE(WrittenBySave().empty());
}

// The key refuses writes from the moment the mixer's settings are saved: the values before
// them are in the key, the rest are not.
void RefuseWritesToTheCardKey(CardCore*, uint32_t, uint32_t) {
    sim::Machine::Current().hive().InjectFailure(kCardKey, sim::RegFailOp::SetValue, sim::reg::kAccessDenied);
}

// A write the key refuses is not taken as saved, even when the save fails part way: the next
// save writes what is still missing, and only that.
TEST_F(CardParameters, AValueTheKeyRefusedIsWrittenByTheNextSave) {
    MarkStarted(1, kStageOk);
    SaveCardParameters(core_.get());
    Record()->default_rate = 96000;
    Record()->midi[2].filter[1] = 0x1234;

    hive().InjectFailure(kCardKey, sim::RegFailOp::SetValue, sim::reg::kAccessDenied);
    SaveCardParameters(core_.get());
    hive().ClearFailure(kCardKey, sim::RegFailOp::SetValue);
    EXPECT_EQ(hive().GetDword(kCardKey, "DefaultRate"), 44100u);
    EXPECT_EQ(WrittenBySave(), (std::set<std::string>{"DefaultRate", "midi2_Filter0x90"}));
    EXPECT_EQ(hive().GetDword(kCardKey, "DefaultRate"), 96000u);
    EXPECT_EQ(hive().GetDword(kCardKey, "midi2_Filter0x90"), 0x1234u);

    // The clock's values go in before the mixer's, the MIDI values after them.
    ASSERT_TRUE(AddCardHook(core_.get(), kHookSave, RefuseWritesToTheCardKey));
    Record()->csrc_synced[1] = 0;
    Record()->midi[3].filters_on = 1;
    core_->midi_out_source[2] = 1;
    EXPECT_EQ(WrittenBySave(), std::set<std::string>{"csrc1_csrcSynced"});
    hive().ClearFailure(kCardKey, sim::RegFailOp::SetValue);
    core_->hooks[kHookSave].count = 0;  // the key takes writes again
    EXPECT_EQ(WrittenBySave(), (std::set<std::string>{"midi3_FiltersON", "MidiOut_2_Source"}));
    EXPECT_EQ(hive().GetDword(kCardKey, "midi3_FiltersON"), 1u);
    EXPECT_EQ(hive().GetDword(kCardKey, "MidiOut_2_Source"), 1u);
}

TEST_F(CardParameters, ApplyKeepsTheDriversOwnBytes) {
    Record()->block_interrupts = 77;
    CardInfo next = *Record();
    next.identity = HardwareIdentity{1, 2, 3, 4, 5};
    next.block_interrupts = 0;
    next.default_rate = 96000;
    next.sync_bus_master = 5;
    next.midi[1].filters_on = -1;
    next.accept_any_rev_id = 1;
    next.dma_loopback = 3;

    ApplyCardParameters(core_.get(), &next);
    const CardInfo* r = Record();
    EXPECT_EQ(std::memcmp(&r->identity, &kIdentity, sizeof kIdentity), 0);
    EXPECT_EQ(r->block_interrupts, 77);
    EXPECT_EQ(r->default_rate, 96000);
    EXPECT_EQ(r->sync_bus_master, 1);
    EXPECT_EQ(r->midi[1].filters_on, 1);
    EXPECT_EQ(r->dma_loopback, 1);
    EXPECT_EQ(core_->accept_any_rev_id, 1u);
    EXPECT_EQ(core_->force_fw_upload, 0u);
    EXPECT_EQ(core_->dma_loopback, 1u);
    // Not started: nothing reaches the registry.
    EXPECT_FALSE(hive().KeyExists(kCardKey));

    // The card's own record handed back is taken as it is.
    ApplyCardParameters(core_.get(), Record());
    EXPECT_EQ(Record()->default_rate, 96000);
    EXPECT_EQ(Record()->block_interrupts, 77);
}

TEST_F(CardParameters, ApplyRefusesTableIndexesOutOfRange) {
    const struct {
        const char* what;
        int32_t CardInfo::*field;
        int32_t value;
        bool accepted;
    } cases[] = {
        {"PrefCsrc -1", &CardInfo::pref_csrc, -1, false},
        {"PrefCsrc 3", &CardInfo::pref_csrc, 3, true},
        {"PrefCsrc 4", &CardInfo::pref_csrc, 4, false},
        {"SyncBusClock 3", &CardInfo::sync_bus_clock, 3, true},
        {"SyncBusClock 4", &CardInfo::sync_bus_clock, 4, false},
        {"SyncBusClock min", &CardInfo::sync_bus_clock, INT32_MIN, false},
        // An id of the clock list of all cards, which is only bounded by the largest list.
        {"AsioDefClkSrc 2", &CardInfo::asio_def_clk_src, 2, true},
        {"AsioDefClkSrc 4", &CardInfo::asio_def_clk_src, 4, true},
        {"AsioDefClkSrc 255", &CardInfo::asio_def_clk_src, 255, true},
        {"AsioDefClkSrc 256", &CardInfo::asio_def_clk_src, 256, false},
        {"AsioDefClkSrc -1", &CardInfo::asio_def_clk_src, -1, false},
        {"GsifDefClkSrc -1", &CardInfo::gsif_def_clk_src, -1, false},
        {"GsifDefClkSrc 1", &CardInfo::gsif_def_clk_src, 1, true},
        {"WcMode 0", &CardInfo::wc_mode, 0, false},
        {"WcMode 1", &CardInfo::wc_mode, 1, true},
        {"WcMode 6", &CardInfo::wc_mode, 6, true},
        {"WcMode 7", &CardInfo::wc_mode, 7, false},
        {"ClockMode 0", &CardInfo::clock_mode, 0, false},
        {"ClockMode 3", &CardInfo::clock_mode, 3, true},
        {"ClockMode 4", &CardInfo::clock_mode, 4, false},
        {"StartStopMode -1", &CardInfo::start_stop_mode, -1, false},
        {"StartStopMode 0", &CardInfo::start_stop_mode, 0, true},
        {"StartStopMode 3", &CardInfo::start_stop_mode, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetCardInfo(kCard, &kIdentity);
        const int32_t before = Record()->*c.field;
        ASSERT_NE(before, c.value);
        CardInfo next = *Record();
        next.*c.field = c.value;
        next.restricted_rate_max = 96000;  // the rest of the record is still taken
        ApplyCardParameters(core_.get(), &next);
        EXPECT_EQ(Record()->*c.field, c.accepted ? c.value : before);
        EXPECT_EQ(Record()->restricted_rate_max, 96000);
    }
}

// At the first card's start the clock list holds only that card's sources, so the stored ASIO
// default clock is loaded as it stands unless no list could ever reach it.
TEST_F(CardParameters, LoadedAsioDefaultClockIsOnlyBoundedByTheLargestClockList) {
    const struct {
        uint32_t stored;
        int32_t used;
    } cases[] = {{4, 4}, {17, 17}, {255, 255}, {256, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(hive().SetDword(kCardKey, "AsioDefClkSrc", c.stored), sim::reg::kSuccess);
        ResetCardInfo(kCard, &kIdentity);
        working_ = *Record();
        LoadCardParameters(core_.get(), &working_);
        // As the core's creation applies what it loaded.
        ApplyCardParameters(core_.get(), &working_);
        EXPECT_EQ(Record()->asio_def_clk_src, c.used);
    }
}

// The record is checked in a copy of its own; without pool for it nothing changes, and every
// other time the copy goes back.
TEST_F(CardParameters, ApplyChangesNothingWithoutRoomForItsCopy) {
    const CardInfo before = *Record();
    CardInfo next = before;
    next.default_rate = 96000;
    kern::inspect::FailPoolAllocations(kTagGeneral, kern::inspect::kFailForever);
    EXPECT_FALSE(StoreCardParameters(core_.get(), &next));
    kern::inspect::ClearPoolFailures();
    EXPECT_EQ(std::memcmp(Record(), &before, sizeof before), 0) << Bytes(*Record(), before);

    const uint64_t outstanding = kern::inspect::PoolLedger(kTagGeneral).outstanding;
    EXPECT_TRUE(StoreCardParameters(core_.get(), &next));
    EXPECT_EQ(Record()->default_rate, 96000);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagGeneral).outstanding, outstanding);
}

TEST_F(CardParameters, DriverWideValues) {
    auto globals = std::make_unique<DriverGlobals>();
    PointAt(&globals->parameters_path, globals->parameters_path_buffer, 256, kParametersPath);

    LoadDriverParameters(globals.get());
    EXPECT_EQ(globals->timer_service.interval_us, 500u);
    EXPECT_EQ(globals->wdma_min_mapping_size, 128u);

    ASSERT_EQ(hive().SetDword(kParametersKey, "IRQ_TIMERINTERVAL", 1000), sim::reg::kSuccess);
    ASSERT_EQ(hive().SetDword(kParametersKey, "WDMA_MINMAPPINGSIZE", 4096), sim::reg::kSuccess);
    LoadDriverParameters(globals.get());
    EXPECT_EQ(globals->timer_service.interval_us, 1000u);
    EXPECT_EQ(globals->wdma_min_mapping_size, 4096u);

    const uint8_t eight_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(hive().SetValue(kParametersKey, "IRQ_TIMERINTERVAL", sim::reg::kDword, eight_bytes), sim::reg::kSuccess);
    ASSERT_EQ(hive().SetString(kParametersKey, "WDMA_MINMAPPINGSIZE", "4096"), sim::reg::kSuccess);
    LoadDriverParameters(globals.get());
    EXPECT_EQ(globals->timer_service.interval_us, 500u);
    EXPECT_EQ(globals->wdma_min_mapping_size, 128u);
}

// A timer period the service cannot keep would stop housekeeping for good (the clock never
// measured, the meters still): outside 100 to 10000 microseconds the default holds.
TEST_F(CardParameters, TimerIntervalOutsideItsRangeTakesTheDefault) {
    auto globals = std::make_unique<DriverGlobals>();
    PointAt(&globals->parameters_path, globals->parameters_path_buffer, 256, kParametersPath);
    const struct {
        uint32_t stored;
        uint32_t used;
    } cases[] = {{0, 500}, {99, 500}, {100, 100}, {10000, 10000}, {10001, 500}, {100000000, 500}, {0xFFFFFFFF, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(hive().SetDword(kParametersKey, "IRQ_TIMERINTERVAL", c.stored), sim::reg::kSuccess);
        LoadDriverParameters(globals.get());
        EXPECT_EQ(globals->timer_service.interval_us, c.used);
    }
}

TEST(CardValueNames, PrefixIndexAndName) {
    char16_t out[kValueNameCapacity];
    EXPECT_TRUE(ComposeValueName(out, kValueNameCapacity, u"midi", 2, u"Filter0xB0"));
    EXPECT_EQ(std::u16string(out), u"midi2_Filter0xB0");
    EXPECT_TRUE(ComposeValueName(out, kValueNameCapacity, u"csrc", 0, u"csrcSynced"));
    EXPECT_EQ(std::u16string(out), u"csrc0_csrcSynced");
    EXPECT_TRUE(ComposeValueName(out, kValueNameCapacity, u"x", 1203, u"y"));
    EXPECT_EQ(std::u16string(out), u"x1203_y");

    // "midi2_Filter0xB0" is 16 characters: 17 with its zero fit, 16 do not.
    EXPECT_TRUE(ComposeValueName(out, 17, u"midi", 2, u"Filter0xB0"));
    EXPECT_FALSE(ComposeValueName(out, 16, u"midi", 2, u"Filter0xB0"));
    EXPECT_EQ(out[0], u'\0');
}

}  // namespace
}  // namespace nelvo8
