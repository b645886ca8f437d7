// Identifiers, the default intersection, property and event routing, service groups and the
// system's audio client on MIDI.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/portcls/audio_client.h"
#include "platform/portcls/tests/fake_midi.h"

namespace pc::testing {
namespace {

using namespace kern;

// Accepts the braced form in either case. Rejects it without braces, with a short last group, with
// a wrong separator, or with a digit that is not hex.
TEST(Guid, ParsesAndPrintsTheBracedForm) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"{17CCA71B-ECD7-11D0-B908-00A0C9223196}", true},  {"{17cca71b-ecd7-11d0-b908-00a0c9223196}", true},
        {"17CCA71B-ECD7-11D0-B908-00A0C9223196", false},   {"{17CCA71B-ECD7-11D0-B908-00A0C922319}", false},
        {"{17CCA71B-ECD7-11D0-B908+00A0C9223196}", false}, {"{17CCA71B-ECD7-11D0-B908-00A0C922319G}", false},
    };
    for (const Case& c : cases) {
        Guid g{};
        EXPECT_EQ(ParseGuid(c.text, &g), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(GuidToString(g), "{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
            EXPECT_EQ(g.Data1, 0x17CCA71Bu);
            // Data4 holds the bytes of the last two groups in text order: "B908" begins with 0xB9,
            // and the final "96" is byte 7.
            EXPECT_EQ(g.Data4[0], 0xB9);
            EXPECT_EQ(g.Data4[7], 0x96);
        }
    }
    // A failed parse leaves its target as it was.
    Guid untouched = KSCATEGORY_AUDIO;
    EXPECT_FALSE(ParseGuid("{bad}", &untouched));
    EXPECT_TRUE(SameGuid(untouched, KSCATEGORY_AUDIO));
    // Order: by the fields in turn, the last byte deciding between otherwise equal ids.
    EXPECT_TRUE(GuidLess{}(MakeGuid("{00000001-0000-0000-0000-000000000000}"),
                           MakeGuid("{00000001-0000-0000-0000-000000000001}")));
    EXPECT_FALSE(GuidLess{}(KSCATEGORY_AUDIO, KSCATEGORY_AUDIO));
    // Two different ids compare in exactly one direction.
    EXPECT_TRUE(GuidLess{}(KSCATEGORY_RENDER, KSCATEGORY_AUDIO) != GuidLess{}(KSCATEGORY_AUDIO, KSCATEGORY_RENDER));
}

// A PCM audio range of the given specifier, with one channel count and spans of bits and rates.
KsDataRangeAudio AudioRange(uint32_t channels, uint32_t bits_min, uint32_t bits_max, uint32_t rate_min,
                            uint32_t rate_max, const Guid& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    return KsDataRangeAudio{{sizeof(KsDataRangeAudio), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                             specifier},
                            channels, bits_min, bits_max, rate_min, rate_max};
}

// The pin offers 2 channels, 8..32 bits and 6000..192000 Hz. For "wide client": channels min(8, 2)
// = 2, bits 8..24 overlap to give 24, and rates 44100..96000 give 96000. For "odd bits": the
// overlap 8..20 rounds down to 16, the highest whole byte. For "no whole byte": 9..15 holds no
// multiple of 8.
TEST(DefaultIntersection, TakesTheHighestOfEachOverlap) {
    const KsDataRangeAudio pin = AudioRange(2, 8, 32, 6000, 192000);
    struct Case {
        const char* what;
        KsDataRangeAudio client;
        NtStatus status;
        uint16_t channels;
        uint16_t bits;
        uint32_t rate;
    };
    const Case cases[] = {
        {"wide client", AudioRange(8, 8, 24, 44100, 96000), STATUS_SUCCESS, 2, 24, 96000},
        {"mono client", AudioRange(1, 16, 16, 48000, 48000), STATUS_SUCCESS, 1, 16, 48000},
        {"odd bits round down", AudioRange(2, 8, 20, 48000, 48000), STATUS_SUCCESS, 2, 16, 48000},
        {"rates apart", AudioRange(2, 16, 16, 200000, 300000), STATUS_NO_MATCH, 0, 0, 0},
        {"bits apart", AudioRange(2, 33, 40, 48000, 48000), STATUS_NO_MATCH, 0, 0, 0},
        {"no whole byte", AudioRange(2, 9, 15, 48000, 48000), STATUS_NO_MATCH, 0, 0, 0},
        {"no channels", AudioRange(0, 16, 16, 48000, 48000), STATUS_NO_MATCH, 0, 0, 0},
        {"other specifier", AudioRange(2, 16, 16, 48000, 48000, KSDATAFORMAT_SPECIFIER_DSOUND), STATUS_NO_MATCH, 0,
         0, 0},
    };
    for (const Case& c : cases) {
        uint8_t out[128];
        // Filled with 0xCC so that bytes left unwritten would show.
        std::memset(out, 0xCC, sizeof out);
        uint32_t size = 0;
        NtStatus s = PcDefaultIntersection(&c.client.DataRange, &pin.DataRange, sizeof out, out, &size);
        ASSERT_EQ(s, c.status) << c.what;
        if (s != STATUS_SUCCESS) continue;
        ASSERT_EQ(size, sizeof(KsDataFormat) + sizeof(WaveFormatEx)) << c.what;
        const auto* head = reinterpret_cast<const KsDataFormat*>(out);
        const WaveFormatEx* wave = WaveFormatOf(head, size);
        ASSERT_NE(wave, nullptr) << c.what;
        EXPECT_EQ(wave->nChannels, c.channels) << c.what;
        EXPECT_EQ(wave->wBitsPerSample, c.bits) << c.what;
        EXPECT_EQ(wave->nSamplesPerSec, c.rate) << c.what;
        // For example, 2 channels at 24 bits give a block of 6 bytes, and 6 × 96000 = 576000 bytes
        // per second.
        EXPECT_EQ(wave->nBlockAlign, c.channels * c.bits / 8) << c.what;
        EXPECT_EQ(wave->nAvgBytesPerSec, wave->nBlockAlign * c.rate) << c.what;
        EXPECT_TRUE(FormatInRange(head, size, &pin.DataRange)) << c.what;
    }
    // Asking for the size first, and too small a buffer.
    const KsDataRangeAudio client = AudioRange(2, 16, 16, 48000, 48000);
    uint32_t size = 0;
    // A zero output length asks only for the size: 82 bytes, the head plus the wave record, as
    // checked above.
    EXPECT_EQ(PcDefaultIntersection(&client.DataRange, &pin.DataRange, 0, nullptr, &size), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(size, 82u);
    // One byte short of the 82 bytes needed.
    uint8_t small[81];
    EXPECT_EQ(PcDefaultIntersection(&client.DataRange, &pin.DataRange, sizeof small, small, &size),
              STATUS_BUFFER_TOO_SMALL);
}

TEST(WaveFormatRecord, SizesMustHoldTogether) {
    struct Record {
        KsDataFormat head;
        WaveFormatExtensible wave;
    } r{};
    r.head = {sizeof r, 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
              KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    // An extensible record, with cbSize set to the size of its extension.
    r.wave.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 192000, 4, 16, kWaveFormatExtensibleExtra};
    EXPECT_NE(WaveFormatOf(&r.head, sizeof r), nullptr);
    // The head claims sizeof r, so a buffer one byte shorter is refused.
    EXPECT_EQ(WaveFormatOf(&r.head, sizeof r - 1), nullptr) << "FormatSize is not the buffer's";
    r.wave.Format.cbSize = kWaveFormatExtensibleExtra + 1;
    EXPECT_EQ(WaveFormatOf(&r.head, sizeof r), nullptr) << "extra bytes past the record";
    r.wave.Format.cbSize = 4;
    EXPECT_EQ(WaveFormatOf(&r.head, sizeof r), nullptr) << "extensible without its extension";
}

// A node with a per-channel value property and a change event, on the fake MIDI filter.
struct NodeProbe {
    int32_t value[2] = {10, 20};
    std::vector<uint32_t> event_verbs;
    IPortMidi* port = nullptr;
};
NodeProbe* g_probe = nullptr;

// The instance names channel 0 or 1. GET copies that channel's 4-byte value out, and SET copies it
// in.
NtStatus ValueHandler(PropertyRequest* r) {
    if (r->InstanceSize < sizeof(AudioChannelInstance)) return STATUS_INVALID_PARAMETER;
    int32_t ch = static_cast<const AudioChannelInstance*>(r->Instance)->Channel;
    if (ch < 0 || ch > 1) return STATUS_INVALID_PARAMETER;
    if (r->ValueSize < 4) {
        r->ValueSize = 4;
        return r->ValueSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    if (r->Verb == KSPROPERTY_TYPE_GET) {
        std::memcpy(r->Value, &g_probe->value[ch], 4);
    } else {
        std::memcpy(&g_probe->value[ch], r->Value, 4);
    }
    r->ValueSize = 4;
    return STATUS_SUCCESS;
}
// Answers more bytes than it was given.
NtStatus OverAnswer(PropertyRequest* r) {
    // Claims 4 bytes more than it was given, so that the framework's check on answer sizes can be
    // seen.
    r->ValueSize += 4;
    return STATUS_SUCCESS;
}
NtStatus EventHandler(EventRequest* r) {
    g_probe->event_verbs.push_back(r->Verb);
    return STATUS_SUCCESS;
}
// Id 4 is a value that can be read and written per channel; id 33 can only be read, and its
// handler over-answers.
const PropertyItem kNodeProps[] = {
    {&KSPROPSETID_Audio, 4, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, ValueHandler},
    {&KSPROPSETID_Audio, 33, KSPROPERTY_TYPE_GET, OverAnswer},
};
const EventItem kNodeEvents[] = {{&KSEVENTSETID_AudioControlChange, 0, 0, EventHandler}};
const AutomationTable kNodeTable{2, kNodeProps, 1, kNodeEvents};
// Node 0 is a volume node carrying the table above.
const NodeDescriptor kNodes[] = {{0, &kNodeTable, &KSNODETYPE_VOLUME, nullptr}};

// A render-only MIDI filter with node 0, registered as "n" and opened through its audio link.
class Routing : public AdapterFixture {
protected:
    Routing() {
        // Set before any handler can run, and cleared in the destructor.
        g_probe = &probe_;
        state_.render_only = true;
        auto mp = Ref<FakeMidiMiniport>::Adopt(new FakeMidiMiniport(&state_));
        mp->descriptor_.NodeCount = 1;
        mp->descriptor_.Nodes = kNodes;
        Ref<IPort> port;
        EXPECT_EQ(PcNewPort(port.Out(), CLSID_PortMidi), STATUS_SUCCESS);
        EXPECT_EQ(port->Init(fdo_, nullptr, mp.get(), nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(PcRegisterSubdevice(fdo_, u"n", port.get()), STATUS_SUCCESS);
        EXPECT_EQ(KsFilter::Open(LinkOf(KSCATEGORY_AUDIO, u"n"), &filter_), STATUS_SUCCESS);
    }
    ~Routing() override {
        if (filter_ != nullptr) filter_->Close();
        g_probe = nullptr;
    }
    FakeMidiState state_;
    NodeProbe probe_;
    KsFilter* filter_ = nullptr;
};

TEST_F(Routing, PropertiesReachTheNodesHandlerWithTheirChannel) {
    int32_t v = 0;
    // Channel 1 starts at 20. Channel 2 passes routing but is refused by the handler itself.
    ASSERT_EQ(sysaudio::GetNodeValue(filter_, 0, KSPROPSETID_Audio, 4, 1, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 20);
    ASSERT_EQ(sysaudio::SetNodeValue(filter_, 0, KSPROPSETID_Audio, 4, 0, -7), STATUS_SUCCESS);
    EXPECT_EQ(probe_.value[0], -7);
    EXPECT_EQ(sysaudio::GetNodeValue(filter_, 0, KSPROPSETID_Audio, 4, 2, &v), STATUS_INVALID_PARAMETER);

    struct Case {
        const char* what;
        uint32_t node;
        Guid set;
        uint32_t id;
        uint32_t verb;
        NtStatus expected;
    };
    // Each case must be refused by routing before the handler runs, or by the handler in the "verb
    // not served" case.
    const Case cases[] = {
        {"no such node", 1, KSPROPSETID_Audio, 4, KSPROPERTY_TYPE_GET, STATUS_INVALID_PARAMETER},
        {"filter has no table", kFilterNode, KSPROPSETID_Audio, 4, KSPROPERTY_TYPE_GET, STATUS_NOT_FOUND},
        {"other set", 0, KSPROPSETID_General, 4, KSPROPERTY_TYPE_GET, STATUS_NOT_FOUND},
        {"other id", 0, KSPROPSETID_Audio, 13, KSPROPERTY_TYPE_GET, STATUS_NOT_FOUND},
        {"verb not served", 0, KSPROPSETID_Audio, 4, KSPROPERTY_TYPE_BASICSUPPORT, STATUS_INVALID_DEVICE_REQUEST},
        {"unknown verb", 0, KSPROPSETID_Audio, 4, 0x10, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        const AudioChannelInstance inst{0, 0};
        int32_t value = 0;
        uint32_t size = sizeof value;
        EXPECT_EQ(filter_->Property(c.node, c.set, c.id, c.verb, &inst, sizeof inst, &value, &size), c.expected)
            << c.what;
    }
    // None of these refusals records a violation.
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];

    // A handler that claims to have written past the value is caught.
    int32_t value = 0;
    uint32_t size = sizeof value;
    // The value holds 4 bytes and the handler answers 8. The call still succeeds, but the size
    // stays 4 and a violation is recorded.
    EXPECT_EQ(filter_->Property(0, KSPROPSETID_Audio, 33, KSPROPERTY_TYPE_GET, nullptr, 0, &value, &size),
              STATUS_SUCCESS);
    EXPECT_EQ(size, sizeof value);
    EXPECT_TRUE(machine_.HasViolation("answered 8 bytes into a value of 4"));
}

TEST_F(Routing, EventsAreEnabledAndDisabledThroughTheNodesHandler) {
    EventEntry* e = nullptr;
    // Enabling calls the node's handler with ADD. Id 1 is not in the event table, and node 3 does
    // not exist.
    ASSERT_EQ(filter_->EnableEvent(0, KSEVENTSETID_AudioControlChange, 0, &e), STATUS_SUCCESS);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Node, 0u);
    EXPECT_EQ(filter_->EnableEvent(0, KSEVENTSETID_AudioControlChange, 1, &e), STATUS_NOT_FOUND);
    EXPECT_EQ(filter_->EnableEvent(3, KSEVENTSETID_AudioControlChange, 0, &e), STATUS_INVALID_PARAMETER);
    filter_->Close();  // disables what the client left enabled
    filter_ = nullptr;
    EXPECT_EQ(probe_.event_verbs, (std::vector<uint32_t>{PCEVENT_VERB_ADD, PCEVENT_VERB_REMOVE}));
}

// A filter property about a pin: the handler sees only pins the filter has, named first in the
// instance.
std::vector<uint32_t> g_pins_asked;
// Reads the pin from the first 4 bytes of the instance. A call with too small a value learns that
// it needs 8 bytes: a zero size gets BUFFER_OVERFLOW, and a short one gets BUFFER_TOO_SMALL.
NtStatus PinHandler(PropertyRequest* r) {
    uint32_t pin = 0;
    std::memcpy(&pin, r->Instance, sizeof pin);
    g_pins_asked.push_back(pin);
    if (r->ValueSize < 8) {
        const bool probe = r->ValueSize == 0;
        r->ValueSize = 8;
        return probe ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    const uint32_t answer[2] = {pin, 0xA5};
    std::memcpy(r->Value, answer, sizeof answer);
    r->ValueSize = sizeof answer;
    return STATUS_SUCCESS;
}
const PropertyItem kPinProps[] = {{&KSPROPSETID_Pin, 13, KSPROPERTY_TYPE_GET, PinHandler}};
const AutomationTable kPinTable{1, kPinProps, 0, nullptr};

// The full four-pin filter, with the pin table as the filter's own automation, registered as "p".
class PinRouting : public AdapterFixture {
protected:
    PinRouting() {
        g_pins_asked.clear();
        auto mp = Ref<FakeMidiMiniport>::Adopt(new FakeMidiMiniport(&state_));
        mp->descriptor_.Automation = &kPinTable;
        pins_ = mp->descriptor_.PinCount;
        Ref<IPort> port;
        EXPECT_EQ(PcNewPort(port.Out(), CLSID_PortMidi), STATUS_SUCCESS);
        EXPECT_EQ(port->Init(fdo_, nullptr, mp.get(), nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(PcRegisterSubdevice(fdo_, u"p", port.get()), STATUS_SUCCESS);
        EXPECT_EQ(KsFilter::Open(LinkOf(KSCATEGORY_AUDIO, u"p"), &filter_), STATUS_SUCCESS);
    }
    ~PinRouting() override {
        if (filter_ != nullptr) filter_->Close();
    }
    FakeMidiState state_;
    KsFilter* filter_ = nullptr;
    uint32_t pins_ = 0;
};

TEST_F(PinRouting, PinPropertiesNameAPinTheFilterHas) {
    ASSERT_GE(pins_, 2u);
    std::vector<uint8_t> answer;
    // The last pin, pins_ - 1, which is 3 here. The handler runs twice, once for the size and once
    // for the answer.
    ASSERT_EQ(sysaudio::GetPinProperty(filter_, pins_ - 1, KSPROPSETID_Pin, 13, &answer), STATUS_SUCCESS);
    ASSERT_EQ(answer.size(), 8u);
    uint32_t got[2] = {};
    std::memcpy(got, answer.data(), sizeof got);
    EXPECT_EQ(got[0], pins_ - 1);
    EXPECT_EQ(got[1], 0xA5u);
    EXPECT_EQ(g_pins_asked, (std::vector<uint32_t>{pins_ - 1, pins_ - 1})) << "the size first, then the answer";

    g_pins_asked.clear();
    // A pin index equal to the pin count is refused before any handler sees it.
    EXPECT_EQ(sysaudio::GetPinProperty(filter_, pins_, KSPROPSETID_Pin, 13, &answer), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(answer.empty());
    // A 2-byte instance is too short to name a pin, and a null instance is refused as well.
    uint16_t short_instance = 0;
    uint32_t size = 0;
    EXPECT_EQ(filter_->Property(kFilterNode, KSPROPSETID_Pin, 13, KSPROPERTY_TYPE_GET, &short_instance,
                                sizeof short_instance, nullptr, &size),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(filter_->Property(kFilterNode, KSPROPSETID_Pin, 13, KSPROPERTY_TYPE_GET, nullptr, 0, nullptr, &size),
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(g_pins_asked.empty()) << "no handler saw a pin the filter does not have";
}

TEST_F(Routing, ServiceGroupCallsItsMembersAndLetsThemGo) {
    struct Sink final : IServiceSink, RefCounted {
        PC_REFCOUNTED_METHODS
        NtStatus QueryInterface(const Guid&, void**) override { return STATUS_NOINTERFACE; }
        // When `leave` is set, a call to this sink removes `other` from the group while the group
        // is serving.
        void RequestService() override {
            ++calls;
            if (leave != nullptr) leave->RemoveMember(other);
        }
        int calls = 0;
        IServiceGroup* leave = nullptr;
        IServiceSink* other = nullptr;
    };
    const size_t before = LiveFrameworkObjects();
    Ref<IServiceGroup> group;
    ASSERT_EQ(PcNewServiceGroup(group.Out(), nullptr), STATUS_SUCCESS);
    auto a = Ref<Sink>::Adopt(new Sink);
    auto b = Ref<Sink>::Adopt(new Sink);
    ASSERT_EQ(group->AddMember(a.get()), STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(b.get()), STATUS_SUCCESS);
    // Two references: the test's own and the group's.
    EXPECT_EQ(a->References(), 2u) << "a member is held by its group";
    a->leave = group.get();  // the first member takes the second out while it is served
    a->other = b.get();
    group->RequestService();
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(b->calls, 0) << "a member removed meanwhile is not called";
    // Back to 1, because removal gave back the group's reference and the service pass released its
    // own after skipping b.
    EXPECT_EQ(b->References(), 1u);
    a->leave = nullptr;

    // b is no longer a member, so removing it again is a violation.
    group->RemoveMember(b.get());
    EXPECT_TRUE(machine_.HasViolation("not a member"));
    machine_.ClearViolations();

    // Delayed service comes on the clock.
    group->SupportDelayedService();
    // -20000 means 2 ms ahead (20000 × 100 ns). RunFor counts nanoseconds, as the timestamps in
    // the client test show, so 1 ms is not enough and 2 ms is.
    group->RequestDelayedService(-20000);
    machine_.RunFor(1'000'000);
    EXPECT_EQ(a->calls, 1);
    machine_.RunFor(1'000'000);
    EXPECT_EQ(a->calls, 2);

    // The group's destructor releases a, the member still in it.
    group.Reset();  // gives its members back
    EXPECT_EQ(a->References(), 1u);
    a.Reset();
    b.Reset();
    // Every framework object made in this test is gone.
    EXPECT_EQ(LiveFrameworkObjects(), before);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

TEST_F(Routing, ReleaseOfAnObjectWithoutReferencesIsAViolation) {
    Ref<IServiceGroup> group;
    ASSERT_EQ(PcNewServiceGroup(group.Out(), nullptr), STATUS_SUCCESS);
    struct Holder final : IServiceSink, RefCounted {
        PC_REFCOUNTED_METHODS
        NtStatus QueryInterface(const Guid&, void**) override { return STATUS_NOINTERFACE; }
        void RequestService() override {}
        // Destroy does nothing, so the object on the stack survives its count reaching zero, and
        // the second Release can be seen.
        void Destroy() override {}  // kept alive so the second release can be seen
    } sink;
    EXPECT_EQ(sink.Release(), 0u);
    EXPECT_EQ(sink.Release(), 0u);
    EXPECT_TRUE(machine_.HasViolation("no reference left"));
}

class Client : public AdapterFixture {};

TEST_F(Client, MidiProgramPlaysAndRecordsThroughTheFilter) {
    FakeMidiState state;
    FakeMidiMiniport* mp = nullptr;
    ASSERT_EQ(RegisterMidi(u"m", &state, &mp), STATUS_SUCCESS);
    KsFilter* f = nullptr;
    // The full filter has a stream pin of dataflow out, so it is also registered under the capture
    // category.
    ASSERT_EQ(KsFilter::Open(LinkOf(KSCATEGORY_CAPTURE, u"m"), &f), STATUS_SUCCESS);
    sysaudio::MidiStream* out = nullptr;
    sysaudio::MidiStream* in = nullptr;
    ASSERT_EQ(sysaudio::MidiStream::Open(f, 0, &out), STATUS_SUCCESS);
    ASSERT_EQ(sysaudio::MidiStream::Open(f, 2, &in), STATUS_SUCCESS);
    // A capture stream is already running once it is opened.
    EXPECT_EQ(in->Pin()->State(), KsState::Run);
    sysaudio::MidiStream* bridge = nullptr;
    EXPECT_EQ(sysaudio::MidiStream::Open(f, 1, &bridge), STATUS_NO_MATCH) << "a bridge pin carries no MIDI stream";

    // With room for 2 bytes, a 3-byte note leaves 1 unsent. Once the room is raised, running the
    // clock lets the last byte go out.
    state.output_room = 2;
    const uint8_t note[3] = {0x90, 60, 100};
    ASSERT_EQ(out->Send(note, 3), STATUS_SUCCESS);
    EXPECT_EQ(out->Unsent(), 1u);
    state.output_room = 10;
    machine_.RunFor(2'000'000);
    EXPECT_EQ(out->Unsent(), 0u);
    EXPECT_EQ(state.output, std::vector<uint8_t>(note, note + 3));

    // The first poll hands over 3 bytes at t0, and the second hands over 1 byte 1 ms later; the
    // bytes keep the time they were read.
    state.input = {0xB0, 7, 127};
    const int64_t t0 = machine_.Now();
    mp->Poll();
    machine_.RunFor(1'000'000);
    state.input = {0xFE};
    mp->Poll();
    std::vector<TimedMidiByte> got;
    ASSERT_EQ(in->Receive(&got), STATUS_SUCCESS);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].time_ns, t0);
    EXPECT_EQ(got[3].time_ns, t0 + 1'000'000);
    EXPECT_EQ(got[3].byte, 0xFE);

    in->Close();
    out->Close();
    // Closing both streams released the fake streams, whose destructors brought the count back to
    // 0.
    EXPECT_EQ(state.streams, 0u);
    f->Close();
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

}  // namespace
}  // namespace pc::testing
