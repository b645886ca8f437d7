// The MIDI filters as programs reach them: through the system's MIDI client on the filters the
// driver registered at bring-up, down to the card model's wires, and their removal under open
// streams.
#include "driver/audio/midi_filter.h"
#include "driver/audio/wave_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/support/pool_tags.h"
#include "driver/tests/created_card.h"
#include "driver/audio/tests/interface_keys.h"
#include "driver/tests/plugged_card.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/kernel.h"
#include "platform/portcls/audio_client.h"
#include "platform/portcls/ks_filter.h"
#include "sim/card/card_model.h"
#include "sim/card/midi_unit.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace nelvo8 {
namespace {

using pc::sysaudio::MidiStream;
using test::InterfaceValue;
using test::LinkOf;
constexpr sim::Nanos kByte = sim::MidiUnit::kByteTime;



std::u16string SubdeviceName(uint32_t card, uint32_t index) {
    return u"nelvo8_midi_" + std::u16string(1, static_cast<char16_t>(u'0' + card)) +
           std::u16string(1, static_cast<char16_t>(u'0' + index));
}

class MidiFilters : public PluggedCard {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PluggedCard::SetUp());
        unit_ = machine_.pnp().Card(index_)->Find<sim::MidiUnit>();
        ASSERT_NE(unit_, nullptr);
        baseline_objects_ = pc::LiveFrameworkObjects();
    }
    void TearDown() override {
        CloseAll();
        PluggedCard::TearDown();
    }
    void CloseAll() {
        for (MidiStream* s : streams_) s->Close();
        for (pc::KsFilter* f : filters_) f->Close();
        streams_.clear();
        filters_.clear();
    }
    pc::KsFilter* Filter(uint32_t card, uint32_t index) {
        pc::KsFilter* f = nullptr;
        EXPECT_EQ(pc::KsFilter::Open(LinkOf(pc::KSCATEGORY_AUDIO, SubdeviceName(card, index)), &f),
                  kern::STATUS_SUCCESS);
        if (f != nullptr) filters_.push_back(f);
        return f;
    }
    // A program's stream on a pin of subdevice `index` of card 0, closed at the end.
    MidiStream* Open(uint32_t index, uint32_t pin) {
        pc::KsFilter* f = Filter(0, index);
        MidiStream* s = nullptr;
        if (f != nullptr) {
            EXPECT_EQ(MidiStream::Open(f, pin, &s), kern::STATUS_SUCCESS);
        }
        if (s != nullptr) streams_.push_back(s);
        return s;
    }
    std::vector<uint8_t> SentBytes(int j) {
        std::vector<uint8_t> out;
        for (const auto& b : unit_->Sent(j)) out.push_back(b.byte);
        return out;
    }

    sim::MidiUnit* unit_ = nullptr;
    size_t baseline_objects_ = 0;
    std::vector<pc::KsFilter*> filters_;
    std::vector<MidiStream*> streams_;
};

TEST_F(MidiFilters, InputBytesReachTheReadingProgramInOrderAndUnchanged) {
    // Bytes that waited before anyone listened are stale: the stream's start drops them.
    unit_->FeedInput(std::vector<uint8_t>{0xF8, 0xF8});
    machine_.RunFor(5 * sim::kMilli);
    MidiStream* in = Open(0, kMidiCapturePin);
    ASSERT_NE(in, nullptr);

    std::vector<uint8_t> fed;
    for (int i = 0; i < 300; ++i) fed.push_back(static_cast<uint8_t>(i * 7 + 1));  // every kind of byte
    const sim::Nanos start = machine_.Now();
    unit_->FeedInput(fed);
    machine_.RunFor(static_cast<sim::Nanos>(fed.size()) * kByte + 10 * sim::kMilli);

    std::vector<pc::TimedMidiByte> got;
    ASSERT_EQ(in->Receive(&got), kern::STATUS_SUCCESS);
    std::vector<uint8_t> bytes;
    for (const auto& b : got) bytes.push_back(b.byte);
    EXPECT_EQ(bytes, fed);
    ASSERT_EQ(got.size(), fed.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Byte i is on the card once its time on the wire passed; the poll takes it within a few
        // timer ticks.
        const sim::Nanos arrived = start + static_cast<sim::Nanos>(i + 1) * kByte;
        ASSERT_GE(got[i].time_ns, arrived) << i;
        ASSERT_LE(got[i].time_ns, arrived + 3 * sim::kMilli) << i;
    }
    EXPECT_EQ(unit_->counters().input_overruns, 0u);
}

TEST_F(MidiFilters, EachOutputSendsItsBytesInOrderAtTheWireRate) {
    // More than the FIFO holds: the rest is offered again as the FIFO drains.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<uint8_t>(0x90 + i));
    for (uint32_t j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        MidiStream* out = Open(j, kMidiRenderPin);
        ASSERT_NE(out, nullptr);
        const size_t before[3] = {unit_->Sent(0).size(), unit_->Sent(1).size(), unit_->Sent(2).size()};
        ASSERT_EQ(out->Send(bytes.data(), static_cast<uint32_t>(bytes.size())), kern::STATUS_SUCCESS);
        machine_.RunFor(static_cast<sim::Nanos>(bytes.size()) * kByte + 10 * sim::kMilli);
        EXPECT_EQ(out->Unsent(), 0u);
        std::vector<uint8_t> sent = SentBytes(static_cast<int>(j));
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + static_cast<ptrdiff_t>(before[j]), sent.end()), bytes);
        const auto& timed = unit_->Sent(static_cast<int>(j));
        for (size_t i = before[j] + 1; i < timed.size(); ++i) {
            ASSERT_EQ(timed[i].time - timed[i - 1].time, kByte) << "back to back on the wire, byte " << i;
        }
        for (uint32_t k = 0; k < 3; ++k) {
            if (k != j) {
                EXPECT_EQ(unit_->Sent(static_cast<int>(k)).size(), before[k]) << "output " << k;
            }
        }
        EXPECT_EQ(unit_->counters().writes_while_full[j], 0u) << "no byte written into a full FIFO";
    }
}

TEST_F(MidiFilters, AStuckOutputKeepsTheRestWithoutHoldingTheMachine) {
    ASSERT_TRUE(machine_.pnp().Card(index_)->SetKnob("midi.out_stuck", 0x2));
    MidiStream* out = Open(1, kMidiRenderPin);
    ASSERT_NE(out, nullptr);
    std::vector<uint8_t> bytes(64, 0xFE);
    const sim::Nanos start = machine_.Now();
    ASSERT_EQ(out->Send(bytes.data(), static_cast<uint32_t>(bytes.size())), kern::STATUS_SUCCESS);
    machine_.RunFor(100 * sim::kMilli);
    EXPECT_EQ(machine_.Now(), start + 100 * sim::kMilli);
    // The FIFO took what it holds; every later write was cut short, none lost on the card.
    EXPECT_EQ(out->Unsent(), 64u - unit_->output_capacity());
    EXPECT_EQ(unit_->output_fill(1), unit_->output_capacity());
    EXPECT_EQ(unit_->counters().writes_while_full[1], 0u);

    // Freed, the output sends the rest in order.
    ASSERT_TRUE(machine_.pnp().Card(index_)->SetKnob("midi.out_stuck", 0));
    machine_.RunFor(64 * kByte + 10 * sim::kMilli);
    EXPECT_EQ(out->Unsent(), 0u);
    EXPECT_EQ(SentBytes(1), bytes);
}

TEST_F(MidiFilters, TheInputHasOneReaderAtATime) {
    MidiStream* first = Open(0, kMidiCapturePin);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(core_->midi_streams, 1);
    pc::KsFilter* other = Filter(0, 0);
    MidiStream* second = nullptr;
    EXPECT_NE(MidiStream::Open(other, kMidiCapturePin, &second), kern::STATUS_SUCCESS);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(core_->midi_streams, 1) << "a refused open counts no user";

    // The output beside it is a port of its own.
    MidiStream* out = nullptr;
    EXPECT_EQ(MidiStream::Open(other, kMidiRenderPin, &out), kern::STATUS_SUCCESS);
    if (out != nullptr) streams_.push_back(out);
    EXPECT_EQ(core_->midi_streams, 2);
    CloseAll();
    EXPECT_EQ(core_->midi_streams, 0);

    // Given back, the input opens again.
    EXPECT_NE(Open(0, kMidiCapturePin), nullptr);
}

TEST_F(MidiFilters, ASecondCardsFiltersCarryItsNumbersAndNames) {
    const int second = machine_.pnp().Plug(kRev02);
    ASSERT_GE(second, 0);
    for (uint32_t i = 0; i < 3; ++i) {
        const std::u16string name = SubdeviceName(1, i);
        const std::u16string friendly = u"Nelvo 8 Midi " + std::u16string(1, static_cast<char16_t>(u'4' + i));
        struct Case {
            const pc::Guid* category;
            bool present;
        };
        const Case cases[] = {{&pc::KSCATEGORY_AUDIO, true}, {&pc::KSCATEGORY_RENDER, true},
                              {&pc::KSCATEGORY_CAPTURE, i == 0}};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name.begin(), name.end()) + " " + pc::GuidToString(*c.category));
            const std::u16string link = LinkOf(*c.category, name);
            ASSERT_EQ(!link.empty(), c.present);
            if (link.empty()) continue;
            EXPECT_EQ(InterfaceValue(link, u"CLSID"), u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
            EXPECT_EQ(InterfaceValue(link, u"FriendlyName"), friendly);
        }
        pc::KsFilter* f = Filter(1, i);
        ASSERT_NE(f, nullptr);
        const pc::FilterDescriptor* d = f->Descriptor();
        EXPECT_EQ(d->PinCount, i == 0 ? 4u : 2u);
        EXPECT_EQ(d->ConnectionCount, i == 0 ? 2u : 1u);
    }
    CloseAll();
    EXPECT_TRUE(machine_.pnp().Unplug(second));
    EXPECT_TRUE(LinkOf(pc::KSCATEGORY_AUDIO, SubdeviceName(1, 0)).empty()) << "the filters go with the card";
    EXPECT_FALSE(LinkOf(pc::KSCATEGORY_AUDIO, SubdeviceName(0, 0)).empty());
}

// A stop and start (rebalance) keeps the filters registered and binds them to the new core.
TEST_F(MidiFilters, FiltersServeTheCardAgainAfterARestart) {
    ASSERT_TRUE(machine_.pnp().Rebalance(index_));
    core_ = inst_->core;
    ASSERT_NE(core_, nullptr);
    MidiStream* in = Open(0, kMidiCapturePin);
    MidiStream* out = Open(1, kMidiRenderPin);
    ASSERT_TRUE(in != nullptr && out != nullptr);
    EXPECT_EQ(core_->midi_streams, 2);
    const uint8_t bytes[] = {0xB0, 0x07, 0x64};
    ASSERT_EQ(out->Send(bytes, sizeof bytes), kern::STATUS_SUCCESS);
    unit_->FeedInput(bytes);
    machine_.RunFor(10 * sim::kMilli);
    EXPECT_EQ(SentBytes(1), std::vector<uint8_t>(bytes, bytes + 3));
    std::vector<pc::TimedMidiByte> got;
    ASSERT_EQ(in->Receive(&got), kern::STATUS_SUCCESS);
    EXPECT_EQ(got.size(), 3u);
}

// A card in use refuses an orderly removal; taken away by surprise with programs in the middle
// of their streams, the streams stay usable until the programs close them (nothing reaches the
// card any more), and once they do, nothing of the driver's or the framework's is left.
TEST_F(MidiFilters, RemovalWithStreamsOpenLeavesNothingReachingTheCard) {
    MidiStream* in = Open(0, kMidiCapturePin);
    ASSERT_NE(in, nullptr);
    EXPECT_FALSE(machine_.pnp().Unplug(index_, sim::RemovalKind::Orderly));

    // What one card's filters add to the framework's objects, and what is left without a card.
    const size_t with_card = baseline_objects_;
    size_t without_card = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (index_ < 0) {
            index_ = machine_.pnp().Plug(kRev02);
            ASSERT_GE(index_, 0);
            unit_ = machine_.pnp().Card(index_)->Find<sim::MidiUnit>();
            EXPECT_EQ(pc::LiveFrameworkObjects(), with_card);
            in = Open(0, kMidiCapturePin);
        }
        MidiStream* out = Open(2, kMidiRenderPin);
        ASSERT_TRUE(in != nullptr && out != nullptr);
        std::vector<uint8_t> bytes(200, 0x90);  // more than the FIFO takes: the port keeps the rest
        ASSERT_EQ(out->Send(bytes.data(), static_cast<uint32_t>(bytes.size())), kern::STATUS_SUCCESS);
        unit_->FeedInput(std::vector<uint8_t>{0x90, 0x40, 0x7F});
        machine_.RunFor(2 * sim::kMilli);

        ASSERT_TRUE(machine_.pnp().Unplug(index_, sim::RemovalKind::Surprise));
        index_ = -1;
        // The port goes on offering the bytes it kept and the program goes on using its streams.
        ASSERT_EQ(out->Send(bytes.data(), 10), kern::STATUS_SUCCESS);
        machine_.RunFor(20 * sim::kMilli);
        EXPECT_EQ(out->Unsent(), 0u) << "bytes for a card that went are dropped, not kept for good";
        std::vector<pc::TimedMidiByte> got;
        EXPECT_EQ(in->Receive(&got), kern::STATUS_SUCCESS);
        // The card's wave filters, which no program holds here, go whole (two objects each).
        EXPECT_GT(pc::LiveFrameworkObjects(), baseline_objects_ - 9 - 2 * kWaveFiltersPerCard)
            << "the open filters keep their ports";

        CloseAll();
        if (without_card == 0) without_card = pc::LiveFrameworkObjects();
        EXPECT_EQ(pc::LiveFrameworkObjects(), without_card);
        EXPECT_GE(with_card - without_card, 9u) << "three miniports, ports and groups at least";
        EXPECT_EQ(kern::inspect::PoolLedger(kTagPortSupport).outstanding, 0u);
    }
}

}  // namespace
}  // namespace nelvo8

namespace nelvo8 {
namespace {

// A member that counts its calls and, when asked to, requests service again from inside.
class CountingSink final : public pc::IServiceSink, public pc::RefCounted {
public:
    PC_REFCOUNTED_METHODS
    kern::NtStatus QueryInterface(const pc::Guid&, void** out) override {
        *out = nullptr;
        return pc::STATUS_NOINTERFACE;
    }
    void RequestService() override {
        ++calls;
        if (again != nullptr) again->RequestService();
    }
    int calls = 0;
    pc::IServiceGroup* again = nullptr;
};

TEST(MidiServiceGroup, ServesEachMemberOnceARequestAndHoldsItsMembers) {
    sim::Machine machine;
    pc::Ref<pc::IServiceGroup> group;
    ASSERT_EQ(NewMidiServiceGroup(group.Out()), kern::STATUS_SUCCESS);
    auto a = pc::Ref<CountingSink>::Adopt(new CountingSink);
    auto b = pc::Ref<CountingSink>::Adopt(new CountingSink);
    ASSERT_EQ(group->AddMember(a.get()), kern::STATUS_SUCCESS);
    ASSERT_EQ(group->AddMember(b.get()), kern::STATUS_SUCCESS);
    EXPECT_EQ(a->References(), 2u);
    a->again = group.get();  // the nested request is dropped, not served twice nor forever

    group->RequestService();
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(b->calls, 1);
    group->RequestService();
    EXPECT_EQ(b->calls, 2) << "the busy word is free again after a request";

    group->RemoveMember(b.get());
    EXPECT_EQ(b->References(), 1u);
    group->RequestService();
    EXPECT_EQ(b->calls, 2);
    EXPECT_EQ(a->calls, 3);
    group.Reset();  // a group that goes lets its members go
    EXPECT_EQ(a->References(), 1u);
}

TEST(MidiMiniport, AnswersItsInterfacesAndDescribesItsFilter) {
    sim::Machine machine;
    test::TestDriver driver;
    test::CreatedCard card(driver.globals(), 0);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        MidiSubdevice* sub = MidiSubdeviceOf(card.core(), i);
        pc::Ref<pc::IMiniportMidi> miniport;
        ASSERT_EQ(NewMidiMiniport(sub, miniport.Out()), kern::STATUS_SUCCESS);
        pc::Ref<pc::IMiniportMidi> second;
        EXPECT_EQ(NewMidiMiniport(sub, second.Out()), kern::STATUS_INVALID_DEVICE_STATE) << "one miniport a subdevice";
        struct Case {
            const pc::Guid* iid;
            bool answered;
        };
        const Case cases[] = {{&pc::IID_IUnknown, true},     {&pc::IID_IMiniport, true},
                              {&pc::IID_IMiniportMidi, true}, {&pc::IID_IServiceSink, true},
                              {&pc::IID_IPort, false},        {&pc::IID_IMiniportMidiStream, false}};
        for (const Case& c : cases) {
            void* out = nullptr;
            EXPECT_EQ(miniport->QueryInterface(*c.iid, &out) == kern::STATUS_SUCCESS, c.answered)
                << pc::GuidToString(*c.iid);
            EXPECT_EQ(out != nullptr, c.answered);
            if (out != nullptr) static_cast<pc::IUnknown*>(miniport.get())->Release();
        }
        const pc::FilterDescriptor* d = nullptr;
        ASSERT_EQ(miniport->GetDescription(&d), kern::STATUS_SUCCESS);
        ASSERT_EQ(d->PinCount, i == 0 ? 4u : 2u);
        EXPECT_EQ(d->NodeCount, 0u);
        EXPECT_EQ(d->Pins[kMidiRenderPin].DataFlow, pc::KsDataFlow::In);
        EXPECT_TRUE(pc::IsStreamPin(d->Pins[kMidiRenderPin]));
        EXPECT_FALSE(pc::IsStreamPin(d->Pins[kMidiRenderBridgePin]));
        const auto* range = reinterpret_cast<const pc::KsDataRangeMusic*>(d->Pins[kMidiRenderPin].DataRanges[0]);
        EXPECT_TRUE(pc::SameGuid(range->DataRange.SubFormat, pc::KSDATAFORMAT_SUBTYPE_MIDI));
        EXPECT_EQ(range->ChannelMask, 0xFFFFu);
        uint32_t size = 0;
        EXPECT_EQ(miniport->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, &size),
                  kern::STATUS_NOT_IMPLEMENTED);
        miniport.Reset();
        EXPECT_EQ(sub->owner, nullptr) << "a miniport that goes lets its subdevice go";
        EXPECT_EQ(sub->sink, nullptr);
    }
}

}  // namespace
}  // namespace nelvo8
