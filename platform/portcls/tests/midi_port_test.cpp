// The MIDI port and subdevice registration, against a fake miniport.
#include <gtest/gtest.h>

#include "platform/portcls/tests/fake_midi.h"

namespace pc::testing {
namespace {

using namespace kern;

class MidiPort : public AdapterFixture {
protected:
    // Opens the filter registered as `name` through its audio interface.
    KsFilter* Open(const std::u16string& name) {
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
        // returning void. A failed open still returns nullptr, so the caller's later use fails
        // instead.
        KsFilter* f = nullptr;
        EXPECT_EQ(KsFilter::Open(LinkOf(KSCATEGORY_AUDIO, name), &f), STATUS_SUCCESS);
        return f;
    }
    KsPin* CreatePin(KsFilter* f, uint32_t pin) {
        // The format's size is passed as the buffer size. A format whose own size field disagrees
        // with the buffer is refused, as the pin-request test below shows.
        KsDataFormat format = MidiFormat();
        KsPin* p = nullptr;
        EXPECT_EQ(f->CreatePin(pin, &format, sizeof format, &p), STATUS_SUCCESS);
        return p;
    }
    // This is the state the fake miniport shares with the test: queued input, written output, the
    // state-call log and the live stream count.
    FakeMidiState state_;
};

TEST_F(MidiPort, RegistrationMakesOneInterfacePerCategoryWithAWritableKey) {
    // This device is registered without capture, so the capture category must have no interface
    // for it while render and audio do.
    FakeMidiState render_only;
    render_only.render_only = true;
    ASSERT_EQ(RegisterMidi(u"nelvo8_midi_00", &state_), STATUS_SUCCESS);
    ASSERT_EQ(RegisterMidi(u"nelvo8_midi_01", &render_only), STATUS_SUCCESS);
    struct Case {
        const Guid* category;
        const char16_t* name;
        bool present;
    };
    const Case cases[] = {
        {&KSCATEGORY_AUDIO, u"nelvo8_midi_00", true},   {&KSCATEGORY_RENDER, u"nelvo8_midi_00", true},
        {&KSCATEGORY_CAPTURE, u"nelvo8_midi_00", true}, {&KSCATEGORY_AUDIO, u"nelvo8_midi_01", true},
        {&KSCATEGORY_RENDER, u"nelvo8_midi_01", true},  {&KSCATEGORY_CAPTURE, u"nelvo8_midi_01", false},
    };
    for (const Case& c : cases) {
        std::u16string link = LinkOf(*c.category, c.name);
        // An empty link means no interface is registered under that category and name. The
        // category is printed if presence and expectation differ.
        EXPECT_EQ(!link.empty(), c.present) << GuidToString(*c.category);
        if (link.empty()) continue;
        EXPECT_TRUE(inspect::InterfaceEnabled(link));
        // The driver writes the proxy class and the name the user sees beside the interface.
        UnicodeString l{static_cast<uint16_t>(link.size() * 2), static_cast<uint16_t>(link.size() * 2), link.data()};
        Handle key = nullptr;
        ASSERT_EQ(OpenDeviceInterfaceRegistryKey(&l, &key), STATUS_SUCCESS);
        const char16_t name[] = u"Nelvo 8 Midi 1";
        UnicodeString value_name{};
        InitUnicodeString(&value_name, u"FriendlyName");
        // sizeof name counts the terminating null as well, as REG_SZ data carries it.
        EXPECT_EQ(RegSetValue(key, &value_name, REG_SZ, name, sizeof name), STATUS_SUCCESS);
        // The key is closed on each pass, so nothing is still open when the object count is
        // compared below.
        RegCloseKey(key);
    }
    // The registrations go with the adapter device.
    std::u16string link = LinkOf(KSCATEGORY_AUDIO, u"nelvo8_midi_00");
    detail::RemoveSubdevices(fdo_);
    EXPECT_FALSE(inspect::InterfaceEnabled(link));
    EXPECT_TRUE(LinkOf(KSCATEGORY_AUDIO, u"nelvo8_midi_00").empty());
    // Removing the subdevices must release every framework object they held, bringing the count
    // back to the fixture's starting value.
    EXPECT_EQ(LiveFrameworkObjects(), baseline_objects_);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

TEST_F(MidiPort, RegistrationRefusesWhatTheAdapterCannotTake) {
    ASSERT_EQ(RegisterMidi(u"nelvo8_midi_00", &state_), STATUS_SUCCESS);
    // Names compare without regard to case, so the upper-case spelling collides with the one
    // already registered.
    EXPECT_EQ(RegisterMidi(u"NELVO8_MIDI_00", &state_), STATUS_OBJECT_NAME_COLLISION);
    Ref<IPort> port;
    ASSERT_EQ(PcNewPort(port.Out(), CLSID_PortMidi), STATUS_SUCCESS);
    // This port was never given Init, so registering it is refused and logged as a violation.
    EXPECT_EQ(PcRegisterSubdevice(fdo_, u"f", port.get()), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(machine_.HasViolation("not initialised"));
    // port.Out() releases the previous port first. A class identifier that names no port kind is
    // an invalid parameter.
    EXPECT_EQ(PcNewPort(port.Out(), MakeGuid("{00000000-0000-0000-0000-000000000001}")), STATUS_INVALID_PARAMETER);

    // With the first registration these make four; the fifth attempt exceeds what the adapter
    // takes.
    ASSERT_EQ(RegisterMidi(u"b", &state_), STATUS_SUCCESS);
    ASSERT_EQ(RegisterMidi(u"c", &state_), STATUS_SUCCESS);
    ASSERT_EQ(RegisterMidi(u"d", &state_), STATUS_SUCCESS);
    EXPECT_EQ(RegisterMidi(u"e", &state_), STATUS_INSUFFICIENT_RESOURCES) << "the adapter took 4 subdevices";
}

TEST_F(MidiPort, CaptureIsReadAfterServiceUntilTheStreamRunsDry) {
    FakeMidiMiniport* mp = nullptr;
    ASSERT_EQ(RegisterMidi(u"m", &state_, &mp), STATUS_SUCCESS);
    KsFilter* f = Open(u"m");
    // Pin 2 is the capture pin here; pin 0 is render and pin 1 a bridge, as the request checks
    // show.
    KsPin* pin = CreatePin(f, 2);
    ASSERT_NE(pin, nullptr);
    // Seven bytes exceed what one miniport Read returns, so the port must keep reading until the
    // miniport reports none left.
    state_.input = {0x90, 0x40, 0x7F, 0x80, 0x40, 0x00, 0xF8};  // more than one Read hands out

    // A stream not in RUN does not drain its FIFO, so a poll now moves nothing.
    mp->Poll();  // not running: the bytes stay in the FIFO
    EXPECT_EQ(state_.input.size(), 7u);
    // Going from STOP straight to RUN passes through ACQUIRE and PAUSE in that order.
    ASSERT_EQ(pin->SetState(KsState::Run), STATUS_SUCCESS);
    EXPECT_EQ(state_.calls,
              (std::vector<std::string>{"SetState ACQUIRE", "SetState PAUSE", "SetState RUN"}));

    // The clock is moved on first, so that the stamps compared below are the time of the read, not
    // the time the bytes were queued.
    machine_.RunFor(1'000'000);
    // Polling while running makes the miniport request service, and the port's service then reads
    // all seven bytes in several Reads.
    mp->Poll();
    std::vector<TimedMidiByte> got;
    ASSERT_EQ(pin->ReadMidi(&got), STATUS_SUCCESS);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].byte, 0x90);
    EXPECT_EQ(got[6].byte, 0xF8);
    EXPECT_EQ(got[0].time_ns, machine_.Now()) << "stamped when the port read it";
    EXPECT_TRUE(state_.input.empty());
    EXPECT_GE(mp->services, 1u) << "the port's service calls the miniport's";

    // A second capture stream finds the pin's one instance taken.
    KsDataFormat format = MidiFormat();
    KsPin* second = nullptr;
    // Only one capture instance is allowed, so while the first stream is open a second create is
    // refused as busy.
    EXPECT_EQ(f->CreatePin(2, &format, sizeof format, &second), STATUS_DEVICE_BUSY);

    f->Close();  // walks the stream back to STOP and lets it go
    EXPECT_EQ(state_.calls.back(), "SetState STOP");
    // No streams are left, so closing the filter released the stream after stopping it.
    EXPECT_EQ(state_.streams, 0u);
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

TEST_F(MidiPort, RenderBytesTheStreamDidNotTakeAreOfferedAgainLater) {
    ASSERT_EQ(RegisterMidi(u"m", &state_), STATUS_SUCCESS);
    KsFilter* f = Open(u"m");
    KsPin* pin = CreatePin(f, 0);
    const uint8_t bytes[10] = {0x90, 1, 2, 0x90, 3, 4, 0x90, 5, 6, 7};
    // Written before RUN, the bytes wait in the pin.
    ASSERT_EQ(pin->WriteMidi(bytes, sizeof bytes), STATUS_SUCCESS);
    EXPECT_TRUE(state_.output.empty()) << "nothing goes out before RUN";

    // Only six bytes fit, so at RUN the first six go out and four remain pending.
    state_.output_room = 6;
    ASSERT_EQ(pin->SetState(KsState::Run), STATUS_SUCCESS);
    EXPECT_EQ(state_.output.size(), 6u);
    EXPECT_EQ(pin->PendingMidi(), 4u);

    // With the room still at six and six bytes already taken, the periodic retries add nothing.
    // Raising the room to 100 lets the last four, 0x90 5 6 7, go out.
    machine_.RunFor(5'000'000);  // full FIFO: retries take nothing
    EXPECT_EQ(state_.output.size(), 6u);
    state_.output_room = 100;
    machine_.RunFor(2'000'000);
    EXPECT_EQ(pin->PendingMidi(), 0u);
    EXPECT_EQ(state_.output, std::vector<uint8_t>(bytes, bytes + sizeof bytes)) << "in order, none twice";
    f->Close();
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

TEST_F(MidiPort, PinRequestsAreCheckedBeforeTheMiniportSeesThem) {
    FakeMidiMiniport* mp = nullptr;
    ASSERT_EQ(RegisterMidi(u"m", &state_, &mp), STATUS_SUCCESS);
    KsFilter* f = Open(u"m");
    KsDataFormat midi = MidiFormat();
    KsDataFormat wrong_size = midi;
    // The format claims 80 bytes while the buffer passed is sizeof(KsDataFormat), so the sizes
    // disagree.
    wrong_size.FormatSize = 80;
    KsDataFormat bus = midi;
    // The bus subformat matches none of the pin's data ranges.
    bus.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI_BUS;
    struct Case {
        const char* what;
        uint32_t pin;
        const KsDataFormat* format;
        NtStatus expected;
    };
    const Case cases[] = {
        {"bridge pin", 1, &midi, STATUS_INVALID_DEVICE_REQUEST},
        {"no such pin", 4, &midi, STATUS_INVALID_PARAMETER},
        {"size not the buffer's", 0, &wrong_size, STATUS_INVALID_PARAMETER},
        {"format of no range", 0, &bus, STATUS_NO_MATCH},
    };
    for (const Case& c : cases) {
        KsPin* p = nullptr;
        // Every refused create must leave the out pointer null, and the check below requires no
        // stream to exist in the fake.
        EXPECT_EQ(f->CreatePin(c.pin, c.format, sizeof(KsDataFormat), &p), c.expected) << c.what;
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(state_.streams, 0u);

    // A capture stream that gives the port no way to be told of input breaks the contract.
    mp->capture_without_group = true;
    KsPin* p = nullptr;
    // The port refuses the stream and records a violation, and no stream outlives the refusal.
    EXPECT_EQ(f->CreatePin(2, &midi, sizeof midi, &p), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(machine_.HasViolation("without a service group"));
    EXPECT_EQ(state_.streams, 0u);
    f->Close();
}

TEST_F(MidiPort, ServiceAboveDispatchLevelIsAViolation) {
    FakeMidiMiniport* mp = nullptr;
    ASSERT_EQ(RegisterMidi(u"m", &state_, &mp), STATUS_SUCCESS);
    // The expected message reports this as level 3, which is above dispatch. A poll here makes the
    // miniport request service at that level.
    Irql old = RaiseIrql(DEVICE_LEVEL_BASE);
    mp->Poll();
    LowerIrql(old);
    EXPECT_TRUE(machine_.HasViolation("RequestService called at level 3"));
    // Violations are cleared so that the next check sees only the Init failure.
    machine_.ClearViolations();

    // Registering at dispatch (level 2) makes Init fail, so the whole registration fails.
    old = RaiseToDispatch();
    EXPECT_EQ(RegisterMidi(u"n", &state_), STATUS_UNSUCCESSFUL);
    LowerIrql(old);
    EXPECT_TRUE(machine_.HasViolation("Init called at level 2"));
}

}  // namespace
}  // namespace pc::testing
