// The wave filters' nodes on a card brought up by the driver: the decibel laws, the property
// requests of the volume, mute and filter tables, and the control-change events that follow
// changes made from the system's side and from the Manager's (the card control protocol). A
// small filter stands in for the wave filter; it reaches the card as the filter does.
#include "driver/audio/wave_nodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/core/transport.h"
#include "driver/mixer/mixer.h"
#include "driver/tests/plugged_card.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/kernel.h"
#include "platform/portcls/audio_client.h"
#include "platform/portcls/internal.h"
#include "platform/portcls/ks_filter.h"
#include "platform/portcls/portcls.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

using kern::NtStatus;
constexpr int32_t kDb = 65536;

// ---- Laws ----

TEST(WaveNodeLaws, EdgesOfThePlayVolumeAndTheInputGain) {
    // The play scale serves every output, while the record range is picked per group: group 0's
    // has a linear byte law and group 1's has none.
    const GainRange& play = PlayVolumeRange();
    const GainRange& gain = RecordGainRange(0);
    // One conversion to check: the range it runs on, the input and the expected output, with
    // `what` naming the case in any failure message.
    struct Case {
        const char* what;
        const GainRange* range;
        int32_t word;
        int32_t db;
    };
    // Word to decibels.
    const Case reads[] = {
        {"unity is the top of the play scale", &play, 0x8000, 36 * kDb},
        {"silence", &play, 0, kMinusInfinityDb},
        {"a negative word", &play, -5, 0},
        {"input byte 32", &gain, 32 << 8, 0},
        {"input byte 140", &gain, 140 << 8, 20 * kDb},
        {"input word 0", &gain, 0, kMinusInfinityDb},
        {"input, a negative word", &gain, -1, 0},
    };
    // Each read goes through WordToDb. Negative words read as 0 on both ranges rather than
    // failing, and word 0 reads as minus infinity. Input words hold the gain in the high byte, so
    // byte 32 (0 dB) is word 0x2000 and byte 140 (20 dB) is 0x8C00, 108 bytes over 20 dB.
    for (const Case& c : reads) EXPECT_EQ(WordToDb(*c.range, c.word), c.db) << c.what;
    // Decibels to a word.
    struct Write {
        const char* what;
        const GainRange* range;
        int32_t db;
        int32_t word;
    };
    // Writes go through DbToWord and clamp: anything over the top gives the top word, and on the
    // play scale -1 dB gives word 0, not word 3. The input 10 dB case traces the linear law: 32 +
    // 10 * (140 - 32) / 20 = 86, and 86 << 8 is 0x5600.
    const Write writes[] = {
        {"top of the play scale", &play, 36 * kDb, 0x8000},
        {"above the top is limited", &play, 40 * kDb, 0x8000},
        {"0 dB is 2^(10/6) rounded", &play, 0, 3},
        {"minus infinity", &play, kMinusInfinityDb, 0},
        {"below 0 dB", &play, -kDb, 0},
        {"input 10 dB", &gain, 10 * kDb, 0x5600},
        {"input 20 dB", &gain, 20 * kDb, 140 << 8},
        {"input above the range", &gain, 30 * kDb, 140 << 8},
        {"input 0 dB", &gain, 0, 32 << 8},
        {"input minus infinity", &gain, kMinusInfinityDb, 0},
    };
    for (const Write& c : writes) EXPECT_EQ(DbToWord(*c.range, c.db), c.word) << c.what;
    // The second group's record path has no law.
    EXPECT_EQ(WordToDb(RecordGainRange(1), 0x8000), 0);
    EXPECT_EQ(DbToWord(RecordGainRange(1), 10 * kDb), 0);
}

// Every word on the scale (from 4, the first at or above 0 dB) comes back from its own decibels:
// the rounding on either side meets in the middle, and the scale only rises.
TEST(WaveNodeLaws, EveryWordSurvivesTheRoundTrip) {
    const GainRange& play = PlayVolumeRange();
    // Word 3 reads under 0 dB, the side where a write of -1 dB already yields word 0, so the exact
    // round trip is only required from word 4 upward.
    EXPECT_LT(WordToDb(play, 3), 0);
    int32_t previous = WordToDb(play, 3);
    // ASSERT rather than EXPECT stops at the first bad word, so a broken law reports one word
    // instead of thousands of failures. Strictly rising readings are what let each decibel value
    // map back to a single word.
    for (int32_t w = 4; w <= 0x8000; ++w) {
        const int32_t db = WordToDb(play, w);
        ASSERT_GT(db, previous) << "word " << w;
        previous = db;
        ASSERT_EQ(DbToWord(play, db), w) << "word " << w << " read as " << db;
    }
    const GainRange& gain = RecordGainRange(0);
    // The input law is only checked on whole bytes from 32 to 140, each placed in the high byte as
    // the node stores it.
    for (int32_t byte = 32; byte <= 140; ++byte) {
        ASSERT_EQ(DbToWord(gain, WordToDb(gain, byte << 8)), byte << 8) << "byte " << byte;
    }
}

// ---- A wave filter stand-in ----

// The port's events as the filter hands them out: what was listed and what was raised.
class RecordingEvents final : public pc::IPortEvents, public pc::RefCounted {
  public:
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const pc::Guid& iid, void** out) override {
        // Answers only IUnknown and IPortEvents and adds a reference for the caller; on any other
        // id `out` is left as it was.
        if (!pc::SameGuid(iid, pc::IID_IUnknown) && !pc::SameGuid(iid, pc::IID_IPortEvents)) {
            return pc::STATUS_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<pc::IPortEvents*>(this);
        return kern::STATUS_SUCCESS;
    }
    // Keeps only the entry pointer, without owning it; tests clear the list with std::exchange
    // after each case.
    void AddEventToEventList(pc::EventEntry* entry) override { listed.push_back(entry); }
    // Every node handler is expected to raise a control-change event on a node, never on a pin,
    // with a null set. Only the node id is kept, so tests compare plain vectors of ids.
    void GenerateEventList(const pc::Guid* set, uint32_t event_id, bool pin_event, uint32_t, bool node_event,
                           uint32_t node_id) override {
        EXPECT_EQ(set, nullptr);
        EXPECT_EQ(event_id, KSEVENT_CONTROL_CHANGE);
        EXPECT_FALSE(pin_event);
        EXPECT_TRUE(node_event);
        raised.push_back(node_id);
    }
    std::vector<pc::EventEntry*> listed;
    std::vector<uint32_t> raised;
};

// The filter of one pair couple. It serves the node handlers as the wave filter does and, for
// the framework's client side, is a miniport with the filter's nodes.
class StandInFilter final : public IWaveFilterPrivate, public pc::IMiniportWaveCyclic, public pc::RefCounted {
  public:
    // core_ must outlive the filter. group and position choose which play and record pair of the
    // card this filter serves.
    StandInFilter(CardCore* core, uint32_t group, uint32_t position) : core_(core), group_(group), position_(position) {}
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const pc::Guid& iid, void** out) override {
        if (pc::SameGuid(iid, pc::IID_IUnknown) || pc::SameGuid(iid, IID_IWaveFilterPrivate)) {
            *out = static_cast<IWaveFilterPrivate*>(this);
        } else if (pc::SameGuid(iid, pc::IID_IMiniport) || pc::SameGuid(iid, pc::IID_IMiniportWaveCyclic)) {
            *out = static_cast<pc::IMiniportWaveCyclic*>(this);
        } else {
            *out = nullptr;
            return pc::STATUS_NOINTERFACE;
        }
        AddRef();
        return kern::STATUS_SUCCESS;
    }

    // When `alive` is false the handlers must give up before touching the card. `entered` counts
    // open entries, so a test can check that each EnterCore that succeeded was matched by
    // LeaveCore.
    bool EnterCore() override {
        if (!alive) return false;
        ++entered;
        return true;
    }
    void LeaveCore() override { --entered; }
    // Returns null once the core is marked gone, matching EnterCore refusing entry.
    CardCore* Core() override { return alive ? core_ : nullptr; }
    // There is no range check here: group_ and position_ must be valid indexes into the card's
    // groups and pairs, as the fixtures set them.
    StreamPair* PlayPair() override { return &core_->groups[group_].play[position_]; }
    StreamPair* RecordPair() override { return &core_->groups[group_].record[position_]; }
    uint32_t Group() override { return group_; }
    uint32_t Position() override { return position_; }
    // The mute shared by all channels is kept on the filter rather than the card; the mute test
    // checks that it follows every write.
    bool AllChannelsMuted() override { return all_muted; }
    void SetAllChannelsMuted(bool muted) override { all_muted = muted; }
    // Hands out a new reference that the caller must release, or null once events were dropped.
    // The event test shows an add then failing with STATUS_UNSUCCESSFUL.
    pc::IPortEvents* PortEvents() override {
        if (events_) events_->AddRef();
        return events_.get();
    }

    NtStatus GetDescription(const pc::FilterDescriptor** description) override;
    // Format negotiation and stream creation are not exercised here, so both refuse with
    // not-implemented.
    NtStatus DataRangeIntersection(uint32_t, const pc::KsDataRange*, const pc::KsDataRange*, uint32_t, void*,
                                   uint32_t*) override {
        return kern::STATUS_NOT_IMPLEMENTED;
    }
    // The framework port calls this during its Init. The QueryAs result is adopted, not shared,
    // because it already carries a reference, and the events raised by the handlers then reach
    // clients of the opened filter.
    NtStatus Init(pc::IUnknown*, const kern::ResourceList*, pc::IPortWaveCyclic* port) override {
        events_ = pc::Ref<pc::IPortEvents>::Adopt(pc::QueryAs<pc::IPortEvents>(port));
        return kern::STATUS_SUCCESS;
    }
    NtStatus NewStream(pc::IMiniportWaveCyclicStream**, pc::IUnknown*, kern::PoolType, uint32_t, bool,
                       const pc::KsDataFormat*, pc::IDmaChannel**, pc::IServiceGroup**) override {
        return kern::STATUS_NOT_IMPLEMENTED;
    }

    // Shares, so the recorder gains a reference and any previous events interface is released.
    void UseEvents(pc::IPortEvents* events) { events_ = pc::Ref<pc::IPortEvents>::Share(events); }
    // The port holds the filter; the filter lets go of the port's events so that both can go.
    void DropEvents() { events_.Reset(); }

    // Clearing `alive` makes the filter act as one whose core has gone.
    bool alive = true;
    int entered = 0;
    bool all_muted = false;

  private:
    ~StandInFilter() override = default;
    CardCore* core_;
    uint32_t group_;
    uint32_t position_;
    // Holds a reference to the events; with a real port this closes a cycle that DropEvents
    // breaks.
    pc::Ref<pc::IPortEvents> events_;
};

// The one PCM range of both stream pins: at most 2 channels, 8 to 32 bits, 6000 to 192000 Hz. The
// constrained-range answers are checked against these channel and bit limits.
const pc::KsDataRangeAudio kPcm{{sizeof(pc::KsDataRangeAudio), 0, 0, 0, pc::KSDATAFORMAT_TYPE_AUDIO,
                                 pc::KSDATAFORMAT_SUBTYPE_PCM, pc::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                2, 8, 32, 6000, 192000};
// Bridge pins carry analog audio with no format specifier.
const pc::KsDataRange kAnalog{sizeof(pc::KsDataRange), 0, 0, 0, pc::KSDATAFORMAT_TYPE_AUDIO,
                              pc::KSDATAFORMAT_SUBTYPE_ANALOG, pc::KSDATAFORMAT_SPECIFIER_NONE};
const pc::KsDataRange* const kStreamRanges[] = {&kPcm.DataRange};
const pc::KsDataRange* const kBridgeRanges[] = {&kAnalog};

NtStatus StandInFilter::GetDescription(const pc::FilterDescriptor** description) {
    // Pin 0 is the play stream input and pin 2 the record stream output; pins 1 and 3 are the
    // analog bridges. The constrained-range tests rely on these indexes, and the framework test on
    // there being four pins.
    static const pc::PinDescriptor pins[] = {
        {1, 1, 0, nullptr, 1, kStreamRanges, pc::KsDataFlow::In, pc::KsCommunication::Sink, nullptr, nullptr},
        {0, 0, 0, nullptr, 1, kBridgeRanges, pc::KsDataFlow::Out, pc::KsCommunication::None, nullptr, nullptr},
        {1, 1, 0, nullptr, 1, kStreamRanges, pc::KsDataFlow::Out, pc::KsCommunication::Sink, nullptr, nullptr},
        {0, 0, 0, nullptr, 1, kBridgeRanges, pc::KsDataFlow::In, pc::KsCommunication::None, nullptr, nullptr},
    };
    // Node 0 is the play volume, node 1 the mute and node 2 the input gain. These are the ids the
    // handlers raise events on and the Ask constants address.
    static const pc::NodeDescriptor nodes[] = {
        {0, WaveVolumeNodeAutomation(), &pc::KSNODETYPE_VOLUME, nullptr},
        {0, WaveMuteNodeAutomation(), &pc::KSNODETYPE_MUTE, nullptr},
        {0, WaveVolumeNodeAutomation(), &pc::KSNODETYPE_VOLUME, nullptr},
    };
    static const pc::FilterDescriptor filter{0, WaveFilterAutomation(), 4, pins, 3, nodes, 0, nullptr, 0, nullptr};
    *description = &filter;
    return kern::STATUS_SUCCESS;
}

// A property request as the framework hands it to the node's table.
struct Ask {
    // The fields of one property request: the automation table that holds the item, the node id
    // placed in the request, and the set, id and verb to look up.
    const pc::AutomationTable* table;
    uint32_t node;
    pc::Guid set;
    uint32_t id;
    uint32_t verb;
};
// Looks the item up by set and id and calls its handler directly, as the framework would after its
// own checks. The caller's size goes in as the value size, and whatever the handler leaves is
// copied back, so tests see both the status and the size it reports.
NtStatus Request(pc::IUnknown* filter, const Ask& a, const void* instance, uint32_t instance_size, void* value,
                 uint32_t* size) {
    for (uint32_t i = 0; i < a.table->PropertyCount; ++i) {
        const pc::PropertyItem& item = a.table->Properties[i];
        if (!pc::SameGuid(*item.Set, a.set) || item.Id != a.id) continue;
        pc::PropertyRequest r;
        r.MajorTarget = filter;
        r.Node = a.node;
        r.Item = &item;
        r.Verb = a.verb;
        r.Instance = instance;
        r.InstanceSize = instance_size;
        r.Value = value;
        r.ValueSize = *size;
        NtStatus s = item.Handler(&r);
        *size = r.ValueSize;
        return s;
    }
    // A missing item is a test failure rather than a handler result, so a wrong Ask shows up
    // plainly.
    ADD_FAILURE() << "the table has no such property";
    return pc::STATUS_NOT_FOUND;
}

// The play volume on node 0 and the input gain on node 2 share the volume table; only the node id
// tells them apart.
const Ask kVolumeGet{WaveVolumeNodeAutomation(), 0, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                     pc::KSPROPERTY_TYPE_GET};
const Ask kVolumeSet{WaveVolumeNodeAutomation(), 0, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                     pc::KSPROPERTY_TYPE_SET};
const Ask kGainGet{WaveVolumeNodeAutomation(), 2, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                   pc::KSPROPERTY_TYPE_GET};
const Ask kGainSet{WaveVolumeNodeAutomation(), 2, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                   pc::KSPROPERTY_TYPE_SET};
// The mute table serves node 1.
const Ask kMuteGet{WaveMuteNodeAutomation(), 1, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, pc::KSPROPERTY_TYPE_GET};
const Ask kMuteSet{WaveMuteNodeAutomation(), 1, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, pc::KSPROPERTY_TYPE_SET};
// The constrained-ranges item sits in the filter table and takes its pin from the instance, not
// from the node.
const Ask kRanges{WaveFilterAutomation(), pc::kFilterNode, pc::KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
                  pc::KSPROPERTY_TYPE_GET};

// Filters of two couples on a card the driver brought up: output 2 of the first group (with
// the input gain of record pair 2) and output 4, the first of the second group.
class WaveNodes : public PluggedCard {
  protected:
    // Both filters share one recorder, so Raised() sees events from either; a test that must tell
    // them apart gives the second its own. The first filter is group 0 at position 2, the second
    // group 1 at position 0.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PluggedCard::SetUp());
        events_ = pc::Ref<RecordingEvents>::Adopt(new RecordingEvents());
        for (auto& [filter, group] : {std::pair{&first_, 0u}, std::pair{&second_, 1u}}) {
            *filter = pc::Ref<StandInFilter>::Adopt(new StandInFilter(core_, group, group == 0 ? 2 : 0));
            (*filter)->UseEvents(events_.get());
            // Attaching puts the filter in the card's table, the path Manager changes take to
            // raise events on it.
            ASSERT_EQ(AttachWaveFilterNodes(core_, filter->get()), kern::STATUS_SUCCESS);
        }
    }
    // Detaching first keeps mixer changes away from a filter being released. Then the events
    // reference is broken and the filter dropped, and only after both the recorder and the card
    // go.
    void TearDown() override {
        for (auto* filter : {&first_, &second_}) {
            DetachWaveFilterNodes(core_, filter->get());
            (*filter)->DropEvents();
            filter->Reset();
        }
        events_.Reset();
        PluggedCard::TearDown();
    }

    // The handlers take MajorTarget as an IUnknown; casting through IWaveFilterPrivate gives the
    // same pointer QueryInterface returns for IUnknown.
    pc::IUnknown* First() { return static_cast<IWaveFilterPrivate*>(first_.get()); }
    pc::IUnknown* Second() { return static_cast<IWaveFilterPrivate*>(second_.get()); }

    // Sends one channel in an AudioChannelInstance; on success a get must fill exactly one 32-bit
    // value.
    NtStatus Get(pc::IUnknown* filter, const Ask& a, int32_t channel, int32_t* value) {
        const pc::AudioChannelInstance instance{channel, 0};
        uint32_t size = sizeof *value;
        NtStatus s = Request(filter, a, &instance, sizeof instance, value, &size);
        if (kern::NtSuccess(s)) {
            EXPECT_EQ(size, sizeof *value);
        }
        return s;
    }
    NtStatus Set(pc::IUnknown* filter, const Ask& a, int32_t channel, int32_t value) {
        const pc::AudioChannelInstance instance{channel, 0};
        uint32_t size = sizeof value;
        return Request(filter, a, &instance, sizeof instance, &value, &size);
    }
    // Reads an output's mixer word straight from the card, failing the test unless GetMixerValue
    // returns 1; -1 is left if the read fails.
    int32_t Output(int32_t output, int32_t kind) {
        int32_t v = -1;
        EXPECT_EQ(GetMixerValue(core_, MixerAddress{kTargetOutput, output, kind, 0}, &v), 1);
        return v;
    }
    // The events raised since the last look.
    std::vector<uint32_t> Raised() { return std::exchange(events_->raised, {}); }

    // A mixer value sent through the card's control device, as the Manager sends it.
    void ManagerSets(int32_t target, int32_t index, int32_t kind, int32_t value) {
        // Builds the request as an I/O control on the first control device, sends it, and requires
        // both the I/O status and the answer's own status to report success. The ASSERTs end only
        // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        CardCtlMixerSet set{0xFFFFFFFF, target, index, kind, 0, value};
        CardCtlMixerAnswer answer{};
        kern::IoStatusBlock iosb{};
        kern::Irp* irp = kern::BuildDeviceIoControlRequest(CARDCTL_SET_MIXER_VALUE, inst_->control_device[0], &set,
                                                           sizeof set, &answer, sizeof answer, false, nullptr, &iosb);
        ASSERT_NE(irp, nullptr);
        kern::CallDriver(inst_->control_device[0], irp);
        ASSERT_EQ(iosb.Status, kern::STATUS_SUCCESS);
        ASSERT_EQ(answer.status, 1);
    }

    pc::Ref<RecordingEvents> events_;
    pc::Ref<StandInFilter> first_;
    pc::Ref<StandInFilter> second_;
};

TEST_F(WaveNodes, PlayVolumeReadsAndWritesTheOutputWordsWithOneEventPerChange) {
    // Output 2 at unity reads as the top of the scale on both channels.
    ASSERT_EQ(Output(2, kOutVolLeft), 0x8000);
    int32_t db = 0;
    // 0x8000 on the card reads as 36 dB, the top of the scale.
    ASSERT_EQ(Get(First(), kVolumeGet, 0, &db), kern::STATUS_SUCCESS);
    EXPECT_EQ(db, 36 * kDb);

    struct Case {
        const char* what;
        int32_t channel;
        int32_t db;
        int32_t left;
        int32_t right;
        size_t events;
    };
    // Cases run in order and each starts from the state the last one left. So "the same again"
    // writes 0 dB onto a left word that is already 3 and raises nothing, and 40 dB on the right
    // clamps to the 0x8000 already there. Channel -1 writes both words and raises a single event.
    const Case cases[] = {
        {"0 dB on the left", 0, 0, 3, 0x8000, 1},
        {"the same again changes nothing", 0, 0, 3, 0x8000, 0},
        {"40 dB on the right is limited to unity", 1, 40 * kDb, 3, 0x8000, 0},
        {"both channels in one step", -1, 18 * kDb, 323, 323, 1},
        {"minus infinity silences both", -1, kMinusInfinityDb, 0, 0, 1},
        {"36 dB on the right", 1, 36 * kDb, 0, 0x8000, 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Set(First(), kVolumeSet, c.channel, c.db), kern::STATUS_SUCCESS) << c.what;
        EXPECT_EQ(Output(2, kOutVolLeft), c.left) << c.what;
        EXPECT_EQ(Output(2, kOutVolRight), c.right) << c.what;
        // Each case expects exactly that many events, all on node 0.
        EXPECT_EQ(Raised(), std::vector<uint32_t>(c.events, 0u)) << c.what;
    }
    // Reads are limited to the scale: word 0 is minus infinity, a word under 0 dB reads 0 dB.
    ASSERT_EQ(Get(First(), kVolumeGet, 0, &db), kern::STATUS_SUCCESS);
    // The last case left the left channel at word 0.
    EXPECT_EQ(db, kMinusInfinityDb);
    // Word 2 lies below word 3, the 0 dB word. The node read clamps it to 0 dB rather than
    // reporting a negative level, unlike WordToDb on word 3.
    ASSERT_EQ(SetOutputValueDirect(core_, 2, kOutVolLeft, 2), 1);
    ASSERT_EQ(Get(First(), kVolumeGet, 0, &db), kern::STATUS_SUCCESS);
    EXPECT_EQ(db, 0);
    // The other output was never touched.
    EXPECT_EQ(Output(3, kOutVolLeft), 0x8000);
    // Output 6 being unchanged shows the writes reached only the pair's own output.
    EXPECT_EQ(Output(6, kOutVolLeft), 0x8000);

    // Channels: only 0 and 1 are read, -1 is also written.
    EXPECT_EQ(Get(First(), kVolumeGet, -1, &db), kern::STATUS_INVALID_PARAMETER);
    // Reads take only channel 0 or 1, and a write takes -1 for both but nothing above 1. None of
    // the refused requests raised an event.
    EXPECT_EQ(Get(First(), kVolumeGet, 2, &db), kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Set(First(), kVolumeSet, 2, 0), kern::STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Raised().empty());
}

TEST_F(WaveNodes, InputGainFollowsTheLinearLawAndAnnouncesEachChangeOnce) {
    // Record pair 2 of group 0 is the pair the first filter's gain node serves.
    StreamPair* record = &core_->groups[0].record[2];
    struct Read {
        uint32_t byte;
        int32_t db;
    };
    // Byte 86 sits 54 bytes above 32, which at 108 bytes per 20 dB is exactly 10 dB.
    for (const Read& r : {Read{32, 0}, Read{140, 20 * kDb}, Read{86, 10 * kDb}, Read{0, kMinusInfinityDb}}) {
        // Writes channel 1's gain straight onto the card, bypassing the node.
        SetAnalogGain(record, 1, r.byte << 8);
        int32_t db = 1;
        ASSERT_EQ(Get(First(), kGainGet, 1, &db), kern::STATUS_SUCCESS);
        EXPECT_EQ(db, r.db) << "byte " << r.byte;
    }
    // Clears whatever the direct writes may have raised, so the counts below start from nothing.
    Raised();

    ASSERT_EQ(Set(First(), kGainSet, 0, 10 * kDb), kern::STATUS_SUCCESS);
    // Channel 0 lives in the low half of analog_gain: 10 dB becomes 0x5600 there, with one event
    // on node 2.
    EXPECT_EQ(record->analog_gain & 0xFFFF, 0x5600u);
    EXPECT_EQ(Raised(), std::vector<uint32_t>{2});
    ASSERT_EQ(Set(First(), kGainSet, -1, 20 * kDb), kern::STATUS_SUCCESS);
    // Channel -1 writes 140 << 8, 0x8C00, into both halves, and that counts as one change.
    EXPECT_EQ(record->analog_gain, 0x8C008C00u);
    EXPECT_EQ(Raised(), std::vector<uint32_t>{2}) << "both sides are one change";
    // The play side's volume was not touched.
    EXPECT_EQ(Output(2, kOutVolLeft), 0x8000);

    // The second group's record path has no gain to set.
    EXPECT_EQ(Set(Second(), kGainSet, 0, 10 * kDb), kern::STATUS_INVALID_DEVICE_REQUEST);
    // Reads on the second group still succeed and give 0, as RecordGainRange(1) does for any word,
    // while writes are refused.
    int32_t db = 1;
    ASSERT_EQ(Get(Second(), kGainGet, 0, &db), kern::STATUS_SUCCESS);
    EXPECT_EQ(db, 0);
}

TEST_F(WaveNodes, EitherChannelAddressesTheOutputsOneMute) {
    struct Case {
        int32_t channel;
        int32_t value;
        int32_t out_mute;
        size_t events;
    };
    // Channels 0, 1 and -1 all reach the one kOutMute word of output 4. An event on node 1 is
    // raised only when that word actually changes.
    const Case cases[] = {
        {1, 1, 1, 1},   // the right channel mutes the output
        {0, 1, 1, 0},   // already muted
        {0, 0, 0, 1},
        {-1, 1, 1, 1},
        {1, 0, 0, 1},   // and unmutes it
        {-1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Set(Second(), kMuteSet, c.channel, c.value), kern::STATUS_SUCCESS) << c.channel << "/" << c.value;
        EXPECT_EQ(Output(4, kOutMute), c.out_mute) << c.channel << "/" << c.value;
        EXPECT_EQ(Raised(), std::vector<uint32_t>(c.events, 1u)) << c.channel << "/" << c.value;
        // The filter's all-muted flag follows the last value written, whatever the channel.
        EXPECT_EQ(second_->all_muted, c.value != 0);
        // Every channel reads back the same single mute.
        for (int32_t channel : {0, 1, -1}) {
            int32_t muted = -1;
            ASSERT_EQ(Get(Second(), kMuteGet, channel, &muted), kern::STATUS_SUCCESS);
            EXPECT_EQ(muted, c.out_mute) << "read on channel " << channel;
        }
    }
    // Output 0 belongs to the first group, so the second filter must leave it alone.
    EXPECT_EQ(Output(0, kOutMute), 0) << "another output";
    int32_t muted = 0;
    // Channel 2 is refused for reads and channel 5 for writes.
    EXPECT_EQ(Get(Second(), kMuteGet, 2, &muted), kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Set(Second(), kMuteSet, 5, 1), kern::STATUS_INVALID_PARAMETER);
}

TEST_F(WaveNodes, ManagerChangesRaiseTheEventOfTheirFiltersNode) {
    struct Case {
        const char* what;
        int32_t target;
        int32_t index;
        int32_t kind;
        int32_t value;
        std::vector<uint32_t> first;
        std::vector<uint32_t> second;
    };
    // Each case lists the node ids expected on the first and second filter. Input 5 is record pair
    // 2, served by the first filter's gain node 2; input 0 is record pair 0, which neither filter
    // serves; output 3 and channel faders have no node here.
    const std::vector<Case> cases = {
        {"volume of output 2", kTargetOutput, 2, kOutVolLeft, 0x4000, {0}, {}},
        {"right volume of output 4", kTargetOutput, 4, kOutVolRight, 0x4000, {}, {0}},
        {"mute of output 4", kTargetOutput, 4, kOutMute, 1, {}, {1}},
        {"analog gain of input 5 (record pair 2)", kTargetChannel, 5, kChnAnaGain, 0x6000, {2}, {}},
        {"an output without a filter", kTargetOutput, 3, kOutMute, 1, {}, {}},
        {"analog gain of input 0 (record pair 0)", kTargetChannel, 0, kChnAnaGain, 0x6000, {}, {}},
        {"a channel fader", kTargetChannel, 5, kChnFader, 0x2000, {}, {}},
    };
    // One recorder per filter, so that a change shows which filter raised it.
    auto other = pc::Ref<RecordingEvents>::Adopt(new RecordingEvents());
    // Replacing the second filter's events splits the recorders: events_ now hears only the first
    // filter and `other` only the second.
    second_->UseEvents(other.get());
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(ManagerSets(c.target, c.index, c.kind, c.value)) << c.what;
        EXPECT_EQ(Raised(), c.first) << c.what;
        EXPECT_EQ(std::exchange(other->raised, {}), c.second) << c.what;
    }
    // The Manager's gain on input 5 landed in the high half of record pair 2's analog_gain.
    EXPECT_EQ(core_->groups[0].record[2].analog_gain >> 16, 0x6000u);

    // A filter that left the card's table hears nothing more.
    DetachWaveFilterNodes(core_, first_.get());
    // Output 2 is served by the first filter's volume node; once detached, a change there raises
    // nothing.
    ASSERT_NO_FATAL_FAILURE(ManagerSets(kTargetOutput, 2, kOutVolLeft, 0x2000));
    EXPECT_TRUE(Raised().empty());
    // Hands the shared recorder back, releasing the second filter's reference to `other` before it
    // goes out of scope.
    second_->UseEvents(events_.get());
}

TEST_F(WaveNodes, AFilterWhoseCoreWentLeavesTheCardAlone) {
    // Makes EnterCore refuse. Every handler must then report device removed without touching the
    // card.
    first_->alive = false;
    int32_t value = 0;
    EXPECT_EQ(Get(First(), kVolumeGet, 0, &value), kern::STATUS_DEVICE_REMOVED);
    EXPECT_EQ(Set(First(), kVolumeSet, -1, 0), kern::STATUS_DEVICE_REMOVED);
    EXPECT_EQ(Set(First(), kGainSet, 0, 10 * kDb), kern::STATUS_DEVICE_REMOVED);
    EXPECT_EQ(Set(First(), kMuteSet, 0, 1), kern::STATUS_DEVICE_REMOVED);
    EXPECT_EQ(Get(First(), kMuteGet, 0, &value), kern::STATUS_DEVICE_REMOVED);
    const pc::sysaudio::PinInstance pin{0, 0};
    uint8_t ranges[kConstrainedRangesBytes];
    uint32_t size = sizeof ranges;
    // The constrained-ranges request on pin 0 is refused the same way.
    EXPECT_EQ(Request(First(), kRanges, &pin, sizeof pin, ranges, &size), kern::STATUS_DEVICE_REMOVED);
    // Nothing on the card moved from the state PluggedCard left it in.
    EXPECT_EQ(Output(2, kOutVolLeft), 0x8000);
    EXPECT_EQ(Output(2, kOutMute), 0);
    EXPECT_EQ(core_->groups[0].record[2].analog_gain & 0xFFFF, 0x8000u);
    EXPECT_TRUE(Raised().empty());
    // Because EnterCore never succeeded, no entry is left open.
    EXPECT_EQ(first_->entered, 0) << "every entry was left";
}

TEST_F(WaveNodes, BasicSupportAnswersAsMuchAsTheValueHolds) {
    struct Case {
        const char* what;
        Ask ask;
        uint32_t room;
        NtStatus status;
        uint32_t size;
    };
    // The same Ask with its verb turned to basic support.
    auto support = [](Ask a) {
        a.verb = pc::KSPROPERTY_TYPE_BASICSUPPORT;
        return a;
    };
    // CPU resources on the mute node; its support answer is only the access flags.
    const Ask cpu{WaveMuteNodeAutomation(), 1, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
                  pc::KSPROPERTY_TYPE_BASICSUPPORT};
    // Support answers come in whole pieces: 4 bytes of access flags, the 40-byte description, then
    // 72 bytes that add a members header and one stepped range for the volume. Room 0 asks for the
    // size and gets buffer overflow with the full size, and room under 4 is too small. Any room
    // between pieces gets the largest piece that fits, so 39 gets 4 and 71 gets 40.
    const Case cases[] = {
        {"volume, size probe", support(kVolumeGet), 0, kern::STATUS_BUFFER_OVERFLOW, 72},
        {"volume, 3 bytes", support(kVolumeGet), 3, kern::STATUS_BUFFER_TOO_SMALL, 72},
        {"volume, access flags", support(kVolumeGet), 4, kern::STATUS_SUCCESS, 4},
        {"volume, 39 bytes", support(kVolumeGet), 39, kern::STATUS_SUCCESS, 4},
        {"volume, description only", support(kVolumeGet), 40, kern::STATUS_SUCCESS, 40},
        {"volume, one short of the range", support(kVolumeGet), 71, kern::STATUS_SUCCESS, 40},
        {"volume, everything", support(kVolumeGet), 72, kern::STATUS_SUCCESS, 72},
        {"volume, more room", support(kVolumeGet), 100, kern::STATUS_SUCCESS, 72},
        {"mute, size probe", support(kMuteGet), 0, kern::STATUS_BUFFER_OVERFLOW, 40},
        {"mute, access flags", support(kMuteGet), 4, kern::STATUS_SUCCESS, 4},
        {"mute, description", support(kMuteGet), 72, kern::STATUS_SUCCESS, 40},
        {"cpu resources, size probe", cpu, 0, kern::STATUS_BUFFER_OVERFLOW, 4},
        {"cpu resources", cpu, 8, kern::STATUS_SUCCESS, 4},
    };
    for (const Case& c : cases) {
        KsVolumeDescription d{};
        // d starts filled with 0xEE so fields past the answer can't pass by chance.
        std::memset(&d, 0xEE, sizeof d);
        // One extra byte past the room, holding 0xEE, catches any write beyond the size given.
        std::vector<uint8_t> value(c.room + 1, 0xEE);
        uint32_t size = c.room;
        const pc::AudioChannelInstance instance{-1, 0};
        // Room 0 sends a null value, as a size probe does.
        ASSERT_EQ(Request(First(), c.ask, &instance, sizeof instance, c.room ? value.data() : nullptr, &size),
                  c.status)
            << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        EXPECT_EQ(value[c.room], 0xEE) << c.what << ": wrote past the value";
        if (c.status != kern::STATUS_SUCCESS) continue;
        std::memcpy(&d, value.data(), size);
        const bool cpu_item = c.ask.id == KSPROPERTY_AUDIO_CPU_RESOURCES;
        // The access flags differ between the CPU resources item and the volume and mute items.
        EXPECT_EQ(d.description.AccessFlags, cpu_item ? 0x201u : 0x203u) << c.what;
        // The description is there only when the answer reached 40 bytes, and the range only at
        // 72.
        if (size < 40) continue;
        EXPECT_EQ(d.description.DescriptionSize, c.ask.id == KSPROPERTY_AUDIO_VOLUMELEVEL ? 72u : 40u) << c.what;
        EXPECT_TRUE(pc::SameGuid(d.description.PropTypeSet.Set, KSPROPTYPESETID_General)) << c.what;
        EXPECT_EQ(d.description.PropTypeSet.Id, VT_I4) << c.what;
        // In kDb units the 0x2000 steps are 1/8 dB, from 0 dB up to 36 dB, the top that DbToWord
        // clamps to on the play scale.
        if (size < 72) continue;
        EXPECT_EQ(d.description.MembersListCount, 1u);
        EXPECT_EQ(d.members.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
        EXPECT_EQ(d.members.MembersSize, 16u);
        EXPECT_EQ(d.members.MembersCount, 1u);
        EXPECT_EQ(d.stepping.SteppingDelta, 0x2000u);
        EXPECT_EQ(d.stepping.SignedMinimum, 0);
        EXPECT_EQ(d.stepping.SignedMaximum, 36 * kDb);
    }
    // The input gain's range is its own.
    KsVolumeDescription d{};
    uint32_t size = sizeof d;
    // The gain node's range ends at 20 dB, the top of the linear input law. Support needs no
    // instance.
    ASSERT_EQ(Request(First(), support(kGainGet), nullptr, 0, &d, &size), kern::STATUS_SUCCESS);
    EXPECT_EQ(d.stepping.SignedMaximum, 20 * kDb);

    // CPU resources: the card's own processor does the work.
    for (const Ask& a : {Ask{WaveVolumeNodeAutomation(), 0, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
                             pc::KSPROPERTY_TYPE_GET},
                         Ask{WaveMuteNodeAutomation(), 1, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES,
                             pc::KSPROPERTY_TYPE_GET}}) {
        int32_t value = 7;
        size = sizeof value;
        ASSERT_EQ(Request(First(), a, nullptr, 0, &value, &size), kern::STATUS_SUCCESS);
        // Both nodes report 0 in 4 bytes, overwriting the 7 placed there.
        EXPECT_EQ(value, 0);
        EXPECT_EQ(size, 4u);
    }
}

TEST_F(WaveNodes, ComponentIdNamesTheProductAndLeavesTheNameAlone) {
    const Ask ask{WaveFilterAutomation(), pc::kFilterNode, pc::KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                  pc::KSPROPERTY_TYPE_GET};
    KsComponentId id{};
    // One byte short of the whole structure is refused with overflow and told the 72 bytes needed.
    uint32_t size = sizeof id - 1;
    EXPECT_EQ(Request(First(), ask, nullptr, 0, &id, &size), kern::STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 72u);
    // Filling with 0x5A shows which bytes the handler writes. It sets product, component,
    // manufacturer, version and revision, and leaves Name untouched.
    std::memset(&id, 0x5A, sizeof id);
    size = sizeof id;
    ASSERT_EQ(Request(First(), ask, nullptr, 0, &id, &size), kern::STATUS_SUCCESS);
    EXPECT_EQ(size, 72u);
    EXPECT_TRUE(pc::SameGuid(id.Product, kWaveProductGuid));
    EXPECT_TRUE(pc::SameGuid(id.Component, pc::kGuidNull));
    EXPECT_FALSE(pc::SameGuid(id.Manufacturer, pc::kGuidNull));
    EXPECT_EQ(id.Version, 2u);
    EXPECT_EQ(id.Revision, 85u);
    const uint8_t* name = reinterpret_cast<const uint8_t*>(&id.Name);
    for (size_t i = 0; i < sizeof id.Name; ++i) EXPECT_EQ(name[i], 0x5A) << "name byte " << i;
}

// Sends constrained-ranges requests to the first filter and reads the answer as a multiple-item
// header followed by fixed-size entries.
class ConstrainedRanges : public WaveNodes {
  protected:
    // The head carries the answer's total size and entry count, checked as 184 and 2.
    struct Answer {
        KsMultipleItem head;
        uint8_t entries[kConstrainedRanges][kConstrainedEntryBytes];
    };
    // Pins the layout to the 184 bytes the handler reports, so the size checks below agree with
    // the struct.
    static_assert(sizeof(Answer) == 184);

    // Asks for the whole answer on a pin; the size is checked only when success is expected.
    Answer Ranges(uint32_t pin, NtStatus expected = kern::STATUS_SUCCESS) {
        Answer a{};
        const pc::sysaudio::PinInstance instance{pin, 0};
        uint32_t size = sizeof a;
        EXPECT_EQ(Request(First(), kRanges, &instance, sizeof instance, &a, &size), expected) << "pin " << pin;
        if (expected == kern::STATUS_SUCCESS) {
            EXPECT_EQ(size, 184u);
        }
        return a;
    }
    // Entries are copied out with memcpy because they sit in a byte array with no alignment
    // promised for the struct.
    static pc::KsDataRangeAudio Entry(const Answer& a, uint32_t i) {
        pc::KsDataRangeAudio r{};
        std::memcpy(&r, a.entries[i], sizeof r);
        return r;
    }
    // A stream of another client on play pair 0, at `rate`.
    void OpenOther(uint32_t rate) {
        // The format callback installs a transfer callback that moves samples with MoveTransfer,
        // enough for OpenStream to accept the client.
        PairClient client{};
        client.format = [](StreamPair* p, const StreamRequest*) {
            p->client.transfer = [](StreamPair* q, uint32_t samples) { MoveTransfer(q, samples); };
        };
        StreamRequest request{1, 2, rate, 4, 8, 0, 0};
        uint32_t got = 0;
        // OpenStream returns 1 on success.
        ASSERT_EQ(OpenStream(&core_->groups[0].play[0], &request, &client, &got), 1);
    }
};

TEST_F(ConstrainedRanges, ValueSizesGetWhatFits) {
    struct Case {
        uint32_t room;
        NtStatus status;
        uint32_t size;
    };
    // The first 4 bytes carry the whole size, 184, and the next 4 the count, 2. Rooms of 4 to 7
    // get only the size, 8 to 183 the header, and only 184 or more the entries; room 0 probes with
    // overflow.
    const Case cases[] = {
        {0, kern::STATUS_BUFFER_OVERFLOW, 184}, {4, kern::STATUS_SUCCESS, 4},   {7, kern::STATUS_SUCCESS, 4},
        {8, kern::STATUS_SUCCESS, 8},           {183, kern::STATUS_SUCCESS, 8}, {184, kern::STATUS_SUCCESS, 184},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> value(c.room + 1, 0xEE);
        uint32_t size = c.room;
        const pc::sysaudio::PinInstance pin{2, 0};
        ASSERT_EQ(Request(First(), kRanges, &pin, sizeof pin, c.room ? value.data() : nullptr, &size), c.status)
            << c.room;
        EXPECT_EQ(size, c.size) << c.room;
        EXPECT_EQ(value[c.room], 0xEE) << c.room;
        if (c.status != kern::STATUS_SUCCESS) continue;
        if (size >= 4) {
            uint32_t whole = 0;
            std::memcpy(&whole, value.data(), 4);
            EXPECT_EQ(whole, 184u) << c.room;
        }
        if (size >= 8) {
            uint32_t count = 0;
            std::memcpy(&count, value.data() + 4, 4);
            EXPECT_EQ(count, 2u) << c.room;
        }
    }
    // Only the stream pins have ranges to narrow.
    Ranges(1, kern::STATUS_INVALID_DEVICE_REQUEST);
    // Pins 1 and 3 are the analog bridges.
    Ranges(3, kern::STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(ConstrainedRanges, FollowTheRateAnotherClientRuns) {
    // The group's descriptor limits, which the idle answer may narrow but not widen.
    const uint32_t play_lowest = core_->groups[0].descriptor->play_rate_lowest;
    const uint32_t record_highest = core_->groups[0].descriptor->record_rate_highest;
    // Nobody runs the card: the group's ranges, narrowed by what the internal clock can do.
    Answer idle_play = Ranges(0);
    Answer idle_record = Ranges(2);
    // Entry 0 is checked on the sides the clock narrows: the play minimum stays at or above the
    // group's lowest but below 48000, and the record maximum stays above 48000 but within the
    // group's highest.
    EXPECT_GE(Entry(idle_play, 0).MinimumSampleFrequency, play_lowest);
    EXPECT_LT(Entry(idle_play, 0).MinimumSampleFrequency, 48000u);
    EXPECT_GT(Entry(idle_record, 0).MaximumSampleFrequency, 48000u);
    EXPECT_LE(Entry(idle_record, 0).MaximumSampleFrequency, record_highest);

    // The pair itself once ran a stream; its channels no longer count once it closed.
    StreamPair* own = &core_->groups[0].play[2];
    PairClient client{};
    client.format = [](StreamPair* p, const StreamRequest*) {
        p->client.transfer = [](StreamPair* q, uint32_t samples) { MoveTransfer(q, samples); };
    };
    StreamRequest request{1, 2, 44100, 4, 8, 0, 0};
    uint32_t got = 0;
    // The 44100 Hz stream on the filter's own play pair is closed before the other client opens,
    // so only the other client's 48000 Hz may shape the answers below.
    ASSERT_EQ(OpenStream(own, &request, &client, &got), 1);
    CloseStream(own);

    ASSERT_NO_FATAL_FAILURE(OpenOther(48000));
    // Another client running play pair 0 at 48000 pins both entries on both stream pins, play and
    // record, to exactly that rate.
    for (uint32_t pin : {0u, 2u}) {
        const Answer a = Ranges(pin);
        EXPECT_EQ(a.head.Size, 184u);
        EXPECT_EQ(a.head.Count, 2u);
        for (uint32_t i = 0; i < 2; ++i) {
            const pc::KsDataRangeAudio r = Entry(a, i);
            EXPECT_EQ(r.MinimumSampleFrequency, 48000u) << "pin " << pin << " entry " << i;
            EXPECT_EQ(r.MaximumSampleFrequency, 48000u) << "pin " << pin << " entry " << i;
            EXPECT_EQ(r.DataRange.FormatSize, sizeof(pc::KsDataRangeAudio));
            EXPECT_TRUE(pc::SameGuid(r.DataRange.MajorFormat, pc::KSDATAFORMAT_TYPE_AUDIO));
            EXPECT_TRUE(pc::SameGuid(r.DataRange.SubFormat, pc::KSDATAFORMAT_SUBTYPE_PCM));
            // Entry 0 is the WAVEFORMATEX range and entry 1 the DirectSound one; both keep kPcm's
            // channel and bit limits.
            EXPECT_TRUE(pc::SameGuid(r.DataRange.Specifier, i == 0 ? pc::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX
                                                                    : pc::KSDATAFORMAT_SPECIFIER_DSOUND));
            EXPECT_EQ(r.MaximumChannels, 2u);
            EXPECT_EQ(r.MinimumBitsPerSample, 8u);
            EXPECT_EQ(r.MaximumBitsPerSample, 32u);
        }
    }
    CloseStream(&core_->groups[0].play[0]);
    // Once the other stream closes, entry 1 is back to its idle minimum.
    EXPECT_EQ(Entry(Ranges(0), 1).MinimumSampleFrequency, Entry(idle_play, 1).MinimumSampleFrequency);
}

TEST_F(WaveNodes, EventsAreListedWithThePortOfTheFilter) {
    // The volume and mute tables share one event handler, so testing it through the volume item
    // covers both.
    const pc::EventItem& item = WaveVolumeNodeAutomation()->Events[0];
    ASSERT_TRUE(pc::SameGuid(*item.Set, pc::KSEVENTSETID_AudioControlChange));
    ASSERT_EQ(WaveMuteNodeAutomation()->Events[0].Handler, item.Handler);
    pc::EventEntry entry;
    pc::EventRequest r;
    r.MajorTarget = First();
    r.Item = &item;
    r.Entry = &entry;
    struct Case {
        uint32_t verb;
        bool with_entry;
        bool with_events;
        NtStatus status;
        size_t listed;
    };
    // Add lists the entry with the filter's port events, while remove and support succeed without
    // listing. An unknown verb is invalid, and a missing entry or missing events fail.
    const Case cases[] = {
        {pc::PCEVENT_VERB_ADD, true, true, kern::STATUS_SUCCESS, 1},
        {pc::PCEVENT_VERB_REMOVE, true, true, kern::STATUS_SUCCESS, 0},
        {pc::PCEVENT_VERB_SUPPORT, true, true, kern::STATUS_SUCCESS, 0},
        {8, true, true, kern::STATUS_INVALID_PARAMETER, 0},
        {pc::PCEVENT_VERB_ADD, false, true, kern::STATUS_UNSUCCESSFUL, 0},
        {pc::PCEVENT_VERB_ADD, true, false, kern::STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        r.Verb = c.verb;
        r.Entry = c.with_entry ? &entry : nullptr;
        // The last case drops the events before the call. Each case then restores the shared
        // recorder, so the next one starts alike.
        if (!c.with_events) first_->DropEvents();
        EXPECT_EQ(item.Handler(&r), c.status) << c.verb;
        EXPECT_EQ(std::exchange(events_->listed, {}).size(), c.listed) << c.verb;
        first_->UseEvents(events_.get());
    }
}

// ---- Through the framework's client side ----

// The stand-in filter registered as a subdevice of an adapter device of its own, next to the
// card, and reached as the system's mixer reaches it.
class WaveNodesThroughTheFramework : public WaveNodes {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(WaveNodes::SetUp());
        // A physical device of its own stands under the adapter device, so the framework sees an
        // adapter separate from the card.
        ASSERT_EQ(kern::detail::CreatePhysicalDevice(&bus_, 7, u"ROOT\\WAVENODES", &pdo_), kern::STATUS_SUCCESS);
        kern::UnicodeString path{};
        kern::InitUnicodeString(&path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\wavenodes");
        // The add-device callback succeeds without doing anything.
        ASSERT_EQ(pc::PcInitializeAdapterDriver(&driver_, &path,
                                                [](kern::DriverObject*, kern::DeviceObject*) {
                                                    return kern::STATUS_SUCCESS;
                                                }),
                  kern::STATUS_SUCCESS);
        // The start callback also does nothing. One subdevice is allowed and the framework's
        // extension bytes are reserved.
        ASSERT_EQ(pc::PcAddAdapterDevice(
                      &driver_, pdo_,
                      [](kern::DeviceObject*, kern::Irp*, const kern::ResourceList*) { return kern::STATUS_SUCCESS; },
                      1, pc::kFrameworkExtensionBytes),
                  kern::STATUS_SUCCESS);
        // The framework's functional device sits on top of the physical one.
        fdo_ = pdo_->AttachedDevice;
        // Group 0 at position 1, so this filter's nodes address play pair 1 and output 1.
        miniport_ = pc::Ref<StandInFilter>::Adopt(new StandInFilter(core_, 0, 1));
        pc::Ref<pc::IPort> port;
        ASSERT_EQ(pc::PcNewPort(port.Out(), pc::CLSID_PortWaveCyclic), kern::STATUS_SUCCESS);
        ASSERT_EQ(port->Init(fdo_, nullptr, static_cast<pc::IMiniportWaveCyclic*>(miniport_.get()), nullptr, nullptr),
                  kern::STATUS_SUCCESS);
        // Registration publishes the filter under "nodes", the name the interface search below
        // matches.
        ASSERT_EQ(pc::PcRegisterSubdevice(fdo_, u"nodes", port.get()), kern::STATUS_SUCCESS);
        // Also attached to the card, so Manager changes reach it.
        ASSERT_EQ(AttachWaveFilterNodes(core_, miniport_.get()), kern::STATUS_SUCCESS);
        char16_t* list = nullptr;
        ASSERT_EQ(pc::PcGetDeviceInterfaces(pc::KSCATEGORY_AUDIO, &list), kern::STATUS_SUCCESS);
        // The interface list is a run of null-terminated strings ending with an empty one; the
        // loop walks it string by string.
        for (const char16_t* p = list; *p != 0; p += std::char_traits<char16_t>::length(p) + 1) {
            std::u16string link(p);
            // Only the link ending in \nodes is opened, skipping the card's own interfaces.
            if (link.size() > 6 && link.compare(link.size() - 6, 6, u"\\nodes") == 0) {
                ASSERT_EQ(pc::KsFilter::Open(link, &filter_), kern::STATUS_SUCCESS);
            }
        }
        pc::PcFreeDeviceInterfaceList(list);
        // If no link matched, the test stops here.
        ASSERT_NE(filter_, nullptr);
    }
    // Closes the opened filter before its miniport goes, detaches it from the card, then removes
    // the subdevices and devices in reverse order of creation. The guards let a SetUp that stopped
    // halfway still tear down.
    void TearDown() override {
        if (filter_ != nullptr) filter_->Close();
        if (miniport_) {
            DetachWaveFilterNodes(core_, miniport_.get());
            miniport_->DropEvents();
            miniport_.Reset();
        }
        if (fdo_ != nullptr) {
            pc::detail::RemoveSubdevices(fdo_);
            kern::DetachDevice(pdo_);
            kern::DeleteDevice(fdo_);
        }
        if (pdo_ != nullptr) kern::DeleteDevice(pdo_);
        WaveNodes::TearDown();
    }

    kern::DriverObject bus_;
    kern::DriverObject driver_;
    kern::DeviceObject* pdo_ = nullptr;
    kern::DeviceObject* fdo_ = nullptr;
    pc::Ref<StandInFilter> miniport_;
    pc::KsFilter* filter_ = nullptr;
};

TEST_F(WaveNodesThroughTheFramework, TheSystemMixerSeesTheNodesAndTheirEvents) {
    using pc::sysaudio::GetNodeValue;
    using pc::sysaudio::SetNodeValue;
    pc::EventEntry* volume = nullptr;
    pc::EventEntry* mute = nullptr;
    // Events are enabled per node: 0 for the volume, 1 for the mute.
    ASSERT_EQ(filter_->EnableEvent(0, pc::KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, &volume),
              kern::STATUS_SUCCESS);
    ASSERT_EQ(filter_->EnableEvent(1, pc::KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, &mute),
              kern::STATUS_SUCCESS);

    // Channel -1 at 0 dB writes word 3 to both channels of output 1 and signals the volume event
    // once.
    ASSERT_EQ(SetNodeValue(filter_, 0, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, -1, 0),
              kern::STATUS_SUCCESS);
    EXPECT_EQ(Output(1, kOutVolLeft), 3);
    EXPECT_EQ(Output(1, kOutVolRight), 3);
    EXPECT_EQ(volume->Signals, 1u);
    int32_t value = 0;
    // Channel 1 reads back 0 dB.
    ASSERT_EQ(GetNodeValue(filter_, 0, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, &value),
              kern::STATUS_SUCCESS);
    EXPECT_EQ(value, 0);

    // The Manager's change reaches the same event, once.
    ASSERT_NO_FATAL_FAILURE(ManagerSets(kTargetOutput, 1, kOutVolRight, 0x8000));
    // One Manager change gives one signal, not one per path.
    EXPECT_EQ(volume->Signals, 2u);
    ASSERT_EQ(GetNodeValue(filter_, 0, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, 1, &value),
              kern::STATUS_SUCCESS);
    // 0x8000 reads back as 36 dB.
    EXPECT_EQ(value, 36 * kDb);

    // Mute written on channel 1 signals only the mute event.
    ASSERT_EQ(SetNodeValue(filter_, 1, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, 1, 1), kern::STATUS_SUCCESS);
    EXPECT_EQ(Output(1, kOutMute), 1);
    EXPECT_EQ(mute->Signals, 1u);
    EXPECT_EQ(volume->Signals, 2u);

    // The constrained ranges, asked as the system asks: the size, then the answer.
    std::vector<uint8_t> answer;
    // The answer is the same 184 bytes the direct requests return.
    ASSERT_EQ(pc::sysaudio::GetPinProperty(filter_, 2, pc::KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
                                           &answer),
              kern::STATUS_SUCCESS);
    EXPECT_EQ(answer.size(), 184u);
    // Pin 4 is past the four described pins and is refused.
    EXPECT_EQ(pc::sysaudio::GetPinProperty(filter_, 4, pc::KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
                                           &answer),
              kern::STATUS_INVALID_PARAMETER)
        << "a pin the filter does not have";
    uint32_t size = 0;
    // A filter-node request that names no pin is refused as well.
    EXPECT_EQ(filter_->Property(pc::kFilterNode, pc::KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES,
                                pc::KSPROPERTY_TYPE_GET, nullptr, 0, nullptr, &size),
              kern::STATUS_INVALID_PARAMETER)
        << "no pin named";
    // The simulated machine recorded no violations during the test.
    EXPECT_TRUE(machine_.violations().empty());
}

}  // namespace
}  // namespace nelvo8
