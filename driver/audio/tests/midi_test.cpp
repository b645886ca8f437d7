// The MIDI data path on a card brought up by the driver: input polled by the timer and read in
// order, outputs written at the wire's pace with the cut to a multiple of four, one stream a
// port, the thru bits the output sources set, the names, and waits that end on a stalled card.
#include "driver/audio/midi.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "driver/control/card_control.h"
#include "driver/tests/plugged_card.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/kernel.h"
#include "sim/card/card_model.h"
#include "sim/card/midi_unit.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace nelvo8 {
namespace {

constexpr sim::Nanos kByte = sim::MidiUnit::kByteTime;

// What the port framework will be: asked for service by the poll, it reads what waits, in
// small reads, at the level the timer's tick runs at.
struct ReadingSink : MidiServiceSink {
    // The poll calls through this function pointer, so the handler is a static function that casts
    // the sink back to ReadingSink to reach its fields.
    ReadingSink() { request_service = &Serve; }
    // Counts every request, even with no stream attached, so tests can tell whether the poll asked
    // at all. Reads three bytes at a time until a read returns fewer; with 8 bytes waiting that is
    // reads of 3, 3 and 2. With exactly 3 waiting, a fourth read of 0 ends the loop.
    static void Serve(MidiServiceSink* self) {
        auto* sink = static_cast<ReadingSink*>(self);
        ++sink->requests;
        // No stream yet: the request is counted but nothing is read, so the bytes stay waiting on
        // the card.
        if (sink->stream == nullptr) return;
        uint8_t chunk[3];
        uint32_t n = 0;
        do {
            EXPECT_EQ(ReadMidi(sink->stream, chunk, sizeof chunk, &n), kern::STATUS_SUCCESS);
            sink->got.insert(sink->got.end(), chunk, chunk + n);
        } while (n == sizeof chunk);
    }
    MidiStream* stream = nullptr;
    int requests = 0;
    std::vector<uint8_t> got;
};

// Drives the driver's MIDI functions directly on the card PluggedCard brought up, and checks the
// card model's MIDI unit for what actually reached the wires.
class MidiPath : public PluggedCard {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PluggedCard::SetUp());
        model_ = machine_.pnp().Card(index_);
        ASSERT_NE(model_, nullptr);
        unit_ = model_->Find<sim::MidiUnit>();
        ASSERT_NE(unit_, nullptr);
        // Every test reaches ports and subdevices through this card state, so its absence stops
        // the test before any of them runs.
        ASSERT_NE(MidiCardOf(core_), nullptr);
    }
    void TearDown() override {
        // Streams are closed before the card's own teardown, while the subdevices they point at
        // still exist. Streams closed earlier in a test are closed again here.
        for (MidiStream& s : streams_) CloseMidiStream(&s);
        PluggedCard::TearDown();
    }

    MidiSubdevice* Sub(uint32_t i) { return MidiSubdeviceOf(core_, i); }
    MidiPort& Output(uint32_t j) { return MidiCardOf(core_)->outputs[j]; }
    MidiPort& Input() { return MidiCardOf(core_)->input; }
    // A running stream on subdevice i, closed at the end of the test.
    MidiStream* Running(uint32_t i, bool capture) {
        // A deque, because emplace_back keeps the addresses of streams already handed out valid. A
        // vector could move them and leave earlier pointers dangling.
        MidiStream& s = streams_.emplace_back();
        // Failures are recorded but not fatal, so the stream is returned even when opening or
        // starting it failed.
        EXPECT_EQ(OpenMidiStream(Sub(i), capture, &s), kern::STATUS_SUCCESS);
        EXPECT_EQ(SetMidiStreamState(&s, pc::KsState::Run), kern::STATUS_SUCCESS);
        return &s;
    }
    void Feed(const std::vector<uint8_t>& bytes) { unit_->FeedInput(bytes); }
    std::vector<uint8_t> Sent(int j) {
        std::vector<uint8_t> out;
        for (const auto& s : unit_->Sent(j)) out.push_back(s.byte);
        return out;
    }
    uint32_t Write(MidiStream* s, const std::vector<uint8_t>& bytes) {
        // A sentinel: a call that never sets the count shows up as a wrong length instead of
        // passing by chance.
        uint32_t n = 0xDEAD;
        EXPECT_EQ(WriteMidi(s, bytes.data(), static_cast<uint32_t>(bytes.size()), &n), kern::STATUS_SUCCESS);
        return n;
    }
    uint32_t Read(MidiStream* s, std::vector<uint8_t>* into, uint32_t length) {
        into->assign(length, 0);
        uint32_t n = 0xDEAD;
        EXPECT_EQ(ReadMidi(s, into->data(), length, &n), kern::STATUS_SUCCESS);
        // A count larger than the buffer empties the result instead of keeping zero bytes that
        // were never read.
        into->resize(n <= length ? n : 0);
        return n;
    }

    sim::CardModel* model_ = nullptr;
    sim::MidiUnit* unit_ = nullptr;
    std::deque<MidiStream> streams_;
};

TEST_F(MidiPath, InputBytesReachReadInOrderOnceThePollAsksForService) {
    ReadingSink sink;
    SetMidiServiceSink(Sub(0), &sink);
    MidiStream* in = Running(0, true);
    machine_.RunFor(5 * sim::kMilli);
    // Before the stream is attached the sink would still count requests, so zero here means the
    // poll asked nothing while no byte waited.
    EXPECT_EQ(sink.requests, 0) << "service asked for while nothing waits";

    sink.stream = in;
    // Mixes status, data, real-time and system-exclusive bytes, so any byte kind dropped or
    // reordered changes the result.
    const std::vector<uint8_t> bytes = {0x90, 0x3C, 0x7F, 0x00, 0xFF, 0xF0, 0x7E, 0xF7};
    Feed(bytes);
    machine_.RunFor(static_cast<sim::Nanos>(bytes.size()) * kByte + 2 * sim::kMilli);
    EXPECT_EQ(sink.got, bytes);
    EXPECT_GT(sink.requests, 0);
    // One fetch a byte, each read only once it was ready.
    EXPECT_EQ(unit_->counters().fetches, bytes.size());
    EXPECT_EQ(unit_->counters().fetches_while_empty, 0u);
    EXPECT_EQ(unit_->counters().data_reads_not_ready, 0u);
}

TEST_F(MidiPath, InputThatDoesNotRunIsNotServedAndRunDropsWhatWaited) {
    ReadingSink sink;
    SetMidiServiceSink(Sub(0), &sink);
    MidiStream& in = streams_.emplace_back();
    ASSERT_EQ(OpenMidiStream(Sub(0), true, &in), kern::STATUS_SUCCESS);
    // In Pause the poll must not ask for service, and the three fed bytes must stay in the card's
    // input.
    ASSERT_EQ(SetMidiStreamState(&in, pc::KsState::Pause), kern::STATUS_SUCCESS);
    Feed({0x90, 0x40, 0x7F});
    machine_.RunFor(3 * sim::kMilli);
    EXPECT_EQ(sink.requests, 0);
    EXPECT_EQ(unit_->input_waiting(), 3u);

    // Entering Run drains the bytes that waited, so only bytes fed afterwards reach the sink.
    ASSERT_EQ(SetMidiStreamState(&in, pc::KsState::Run), kern::STATUS_SUCCESS);
    EXPECT_EQ(unit_->input_waiting(), 0u);
    sink.stream = &in;
    Feed({0x80, 0x40});
    machine_.RunFor(3 * sim::kMilli);
    EXPECT_EQ(sink.got, (std::vector<uint8_t>{0x80, 0x40}));
}

TEST_F(MidiPath, EachOutputSendsWhatIsWrittenInOrderAtTheWireRate) {
    for (uint32_t j = 0; j < kMidiOutputPorts; ++j) {
        SCOPED_TRACE(j);
        MidiStream* out = Running(j, false);
        // The first byte differs per output (0x90 + j), so bytes sent on the wrong output would
        // not match.
        const std::vector<uint8_t> bytes = {static_cast<uint8_t>(0x90 + j), 0x3C, 0x7F, 0xF8, 0x00};
        ASSERT_EQ(Write(out, bytes), bytes.size());
        machine_.RunFor(static_cast<sim::Nanos>(bytes.size()) * kByte);
        EXPECT_EQ(Sent(static_cast<int>(j)), bytes);
        const auto& sent = unit_->Sent(static_cast<int>(j));
        // Consecutive bytes exactly one byte time apart means the driver kept the FIFO fed without
        // gaps.
        for (size_t k = 1; k < sent.size(); ++k) EXPECT_EQ(sent[k].time - sent[k - 1].time, kByte) << k;
    }
    for (int j = 0; j < 3; ++j) EXPECT_EQ(unit_->counters().writes_while_full[j], 0u) << j;
}

TEST_F(MidiPath, AWriteCutShortEndsOnAMultipleOfFour) {
    struct Case {
        const char* what;
        uint32_t length;
        uint32_t written;
        uint32_t bytes_waited;  // FIFO room waited for
    };
    // With room for 6, a 10-byte write puts in 6 and waits two byte times for room to reach 8, a
    // multiple of four. A 7-byte write waits one byte time and ends at the data's end instead. Six
    // bytes fit without waiting.
    const Case cases[] = {
        {"10 bytes, room for 6", 10, 8, 2},
        {"7 bytes, room for 6: the end of the data", 7, 7, 1},
        {"6 bytes fit", 6, 6, 0},
    };
    // Shrinks the output FIFO to 6 bytes so these short writes overflow it.
    ASSERT_TRUE(model_->SetKnob("midi.out_capacity", 6));
    MidiStream* out = Running(2, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes(c.length);
        for (uint32_t k = 0; k < c.length; ++k) bytes[k] = static_cast<uint8_t>(0x10 + k);
        const size_t sent_before = unit_->Sent(2).size();
        const sim::Nanos start = machine_.Now();
        EXPECT_EQ(Write(out, bytes), c.written);
        const sim::Nanos waited = machine_.Now() - start;
        EXPECT_GE(waited, static_cast<sim::Nanos>(c.bytes_waited) * kByte);
        EXPECT_LT(waited, static_cast<sim::Nanos>(c.bytes_waited) * kByte + 50 * sim::kMicro);
        // Gives ten byte times for everything written to leave; only bytes beyond sent_before
        // belong to this case.
        machine_.RunFor(10 * kByte);
        const std::vector<uint8_t> sent = Sent(2);
        ASSERT_GE(sent.size(), sent_before);
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + static_cast<long>(sent_before), sent.end()),
                  std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.written));
    }
    EXPECT_EQ(unit_->counters().writes_while_full[2], 0u) << "the driver wrote into a full FIFO";
}

// A card that stalls costs the caller a bounded time, and the call returns what it managed.
TEST_F(MidiPath, WaitsOnAStalledCardEndWithinTheirBound) {
    MidiStream* in = Running(0, true);
    MidiStream* out = Running(1, false);
    ASSERT_TRUE(model_->SetKnob("midi.out_capacity", 6));
    // Bit 1 of the mask stalls output 1, the output opened above.
    ASSERT_TRUE(model_->SetKnob("midi.out_stuck", 0x2));
    ASSERT_TRUE(model_->SetKnob("midi.latch_never_ready", 1));
    Feed({0x90, 0x40, 0x7F});
    // Three byte times put the fed bytes on the card before the read cases run.
    machine_.RunFor(3 * kByte);

    std::vector<uint8_t> got;
    struct Case {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t count;
        uint32_t bound_us;
    };
    const std::vector<uint8_t> ten(10, 0x55);
    // The cases run in order and depend on it: the first write fills all 6 bytes and then waits
    // out the output bound. The second finds the FIFO still full and returns at once with nothing
    // written. A successful state change maps to 0.
    const Case cases[] = {
        {"a write to an output that never drains", [&] { return Write(out, ten); }, 6, kMidiOutputWaitUs},
        {"the next write finds it full and waits for nothing", [&] { return Write(out, ten); }, 0, 0},
        {"a read whose latch never fills", [&] { return Read(in, &got, 3); }, 0, kMidiLatchWaitUs},
        {"entering RUN with bytes that cannot be read",
         [&] { return SetMidiStreamState(in, pc::KsState::Run) == kern::STATUS_SUCCESS ? 0u : 1u; }, 0,
         kMidiLatchWaitUs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sim::Nanos start = machine_.Now();
        EXPECT_EQ(c.call(), c.count);
        const sim::Nanos waited = machine_.Now() - start;
        EXPECT_GE(waited, static_cast<sim::Nanos>(c.bound_us) * sim::kMicro);
        EXPECT_LE(waited, static_cast<sim::Nanos>(c.bound_us) * sim::kMicro + 50 * sim::kMicro);
    }
    EXPECT_EQ(unit_->counters().writes_while_full[1], 0u);
}

TEST_F(MidiPath, APortTakesOneStreamAndEveryStreamCountsAsAUser) {
    MidiStream first, second, render, none;
    ASSERT_EQ(OpenMidiStream(Sub(0), true, &first), kern::STATUS_SUCCESS);
    EXPECT_EQ(CardInUseCount(core_), 1);
    // The refused open must leave the in-use count as it was.
    EXPECT_EQ(OpenMidiStream(Sub(0), true, &second), kern::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(CardInUseCount(core_), 1) << "a refused open counted";
    CloseMidiStream(&second);  // holds nothing: gives nothing back
    EXPECT_EQ(CardInUseCount(core_), 1);
    EXPECT_EQ(OpenMidiStream(Sub(1), true, &none), kern::STATUS_INVALID_PARAMETER) << "subdevice 1 has no input";
    ASSERT_EQ(OpenMidiStream(Sub(0), false, &render), kern::STATUS_SUCCESS) << "the output is a port of its own";
    EXPECT_EQ(CardInUseCount(core_), 2);

    // The state word follows the stream's states.
    struct Step {
        pc::KsState state;
        int32_t word;
    };
    // Acquire after Run keeps the running word, so a stream only steps back through Stop.
    const Step steps[] = {{pc::KsState::Acquire, kMidiPortOpened}, {pc::KsState::Pause, kMidiPortPaused},
                          {pc::KsState::Run, kMidiPortRunning},    {pc::KsState::Acquire, kMidiPortRunning},
                          {pc::KsState::Stop, kMidiPortStopped}};
    for (const Step& s : steps) {
        EXPECT_EQ(SetMidiStreamState(&render, s.state), kern::STATUS_SUCCESS);
        EXPECT_EQ(Output(0).state, s.word) << static_cast<uint32_t>(s.state);
    }
    // A value outside the known states is refused with invalid parameter.
    EXPECT_EQ(SetMidiStreamState(&render, static_cast<pc::KsState>(9)), kern::STATUS_INVALID_PARAMETER);

    CloseMidiStream(&first);
    // A second close of the same stream gives nothing back, so the count drops only once, from 2
    // to 1.
    CloseMidiStream(&first);
    EXPECT_EQ(CardInUseCount(core_), 1);
    EXPECT_EQ(Input().state, kMidiPortFree);
    ASSERT_EQ(OpenMidiStream(Sub(0), true, &second), kern::STATUS_SUCCESS) << "a closed port opens again";
    CloseMidiStream(&second);
    CloseMidiStream(&render);
    EXPECT_EQ(CardInUseCount(core_), 0);
    uint32_t n = 0;
    uint8_t byte = 0;
    // A closed stream refuses writes and puts nothing on the card.
    EXPECT_EQ(WriteMidi(&render, &byte, 1, &n), kern::STATUS_INVALID_DEVICE_STATE) << "a closed stream wrote";
}

// The output sources set through the card control protocol decide what the card's thru sends.
TEST_F(MidiPath, ThruFollowsTheOutputSources) {
    struct Step {
        int32_t source;
        bool thru;  // bit 1 afterwards: the input goes out on output 1
    };
    // The expected bit depends on the earlier steps as well as on the value. Source 5 leaves thru
    // on after 0 but off after -1, so reordering the steps changes the outcome.
    const Step steps[] = {{0, true}, {5, true}, {-1, false}, {5, false}, {-7, true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.source);
        // Index 1 selects output 1; a negative source travels as its unsigned 32-bit form.
        const CardCtlNumbered command{CMD_MIDI_OUT_SOURCE, 1, static_cast<uint32_t>(s.source), 0};
        CardCtlNumberedAnswer answer{};
        kern::IoStatusBlock iosb{};
        kern::DeviceObject* device = inst_->control_device[0];
        kern::Irp* irp = kern::BuildDeviceIoControlRequest(CARDCTL_COMMAND, device, const_cast<CardCtlNumbered*>(&command),
                                                           12, &answer, sizeof answer, false, nullptr, &iosb);
        ASSERT_NE(irp, nullptr);
        ASSERT_EQ(kern::CallDriver(device, irp), kern::STATUS_SUCCESS);
        ASSERT_EQ(answer.status, kCardCtlDone);
        EXPECT_EQ(core_->midi_out_source[1], s.source);
        // Bit 1 of the card's thru mask sends the input out on output 1.
        EXPECT_EQ(unit_->thru(), s.thru ? 0x2u : 0u);

        const size_t before = unit_->Sent(1).size();
        Feed({0xFE});
        machine_.RunFor(2 * kByte);
        // One fed byte appears on output 1 within two byte times when thru is on, and nothing
        // otherwise.
        EXPECT_EQ(unit_->Sent(1).size() - before, s.thru ? 1u : 0u);
        EXPECT_TRUE(unit_->Sent(0).empty() && unit_->Sent(2).empty()) << "another output sent the input";
    }
}

TEST_F(MidiPath, TheSecondCardsPortsAndSubdevicesCountOnFromTheFirst) {
    const int second = machine_.pnp().Plug(kRev02);
    ASSERT_GE(second, 0);
    CardInstance* inst = inst_->next;
    ASSERT_NE(inst, nullptr);
    ASSERT_EQ(inst->card_number, 1u);
    const MidiCard* card = MidiCardOf(inst->core);
    ASSERT_NE(card, nullptr);

    // Card 1 continues the first card's numbering: its input is 2, its outputs 4 to 6, and its
    // subdevice names carry the card digit before the index.
    EXPECT_STREQ(card->input.name, "Nelvo 8 Midi In 2");
    EXPECT_EQ(card->input.kind, kMidiPortInput);
    const char* outputs[] = {"Nelvo 8 Midi Out 4", "Nelvo 8 Midi Out 5", "Nelvo 8 Midi Out 6"};
    const char16_t* names[] = {u"nelvo8_midi_10", u"nelvo8_midi_11", u"nelvo8_midi_12"};
    const char16_t* friendly[] = {u"Nelvo 8 Midi 4", u"Nelvo 8 Midi 5", u"Nelvo 8 Midi 6"};
    for (uint32_t i = 0; i < kMidiSubdevices; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(card->outputs[i].name, outputs[i]);
        EXPECT_EQ(card->outputs[i].kind, kMidiPortOutput);
        // Output i's full flag is bit 3 + i, so outputs 0 to 2 use bits 3, 4 and 5.
        EXPECT_EQ(card->outputs[i].full_mask, 0x8u << i);
        EXPECT_EQ(card->outputs[i].data_register, kRegMidiOut0 + i);
        const MidiSubdevice& sub = card->subdevices[i];
        EXPECT_EQ(std::u16string(sub.name), names[i]);
        EXPECT_EQ(std::u16string(sub.friendly_name), friendly[i]);
        EXPECT_EQ(sub.output, &card->outputs[i]);
        // Only subdevice 0 carries the input; the others are output-only.
        EXPECT_EQ(sub.input, i == 0 ? &card->input : nullptr);
    }
    // Unplugging here leaves only the first card for the fixture's teardown.
    EXPECT_TRUE(machine_.pnp().Unplug(second));
}

}  // namespace
}  // namespace nelvo8
