// The wave-cyclic port, its DMA channels and events, and the system's wave client, against a
// fake miniport whose "hardware" position the test moves.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/portcls/audio_client.h"
#include "platform/portcls/tests/fake_midi.h"

namespace pc::testing {
namespace {

using namespace kern;

// This is the one PCM range both pins accept; a 250000 Hz request falls outside it and is refused
// with STATUS_NO_MATCH.
const KsDataRangeAudio kPcm{{sizeof(KsDataRangeAudio), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                             KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                            2, 8, 32, 6000, 192000};
const KsDataRange* const kPcmRanges[] = {&kPcm.DataRange};
// Pin 0 takes data in (render) and pin 1 sends it out (capture), as the tests open them.
const PinDescriptor kWavePins[] = {
    {1, 1, 0, nullptr, 1, kPcmRanges, KsDataFlow::In, KsCommunication::Sink, &KSCATEGORY_AUDIO, nullptr},
    {1, 1, 0, nullptr, 1, kPcmRanges, KsDataFlow::Out, KsCommunication::Sink, &KSCATEGORY_AUDIO, nullptr},
};
const FilterDescriptor kWaveFilter{0, nullptr, 2, kWavePins, 0, nullptr, 0, nullptr, 0, nullptr};

// This state is shared by the fake miniport, its streams and the fixture. position is the hardware
// offset in the 960-byte buffer, calls logs state names, port is the port given at Init, and group
// holds the last service group made.
struct FakeWave {
    uint32_t position = 0;
    std::vector<std::string> calls;
    IPortWaveCyclic* port = nullptr;
    Ref<IServiceGroup> group;
    bool foreign_dma = false;
};

class FakeWaveStream final : public IMiniportWaveCyclicStream, public RefCounted {
public:
    explicit FakeWaveStream(FakeWave* w, uint32_t block) : w_(w), block_(block) {}
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const Guid&, void** out) override {
        *out = nullptr;
        return STATUS_NOINTERFACE;
    }
    NtStatus SetFormat(const KsDataFormat*) override { return STATUS_SUCCESS; }
    // Framing is the bytes per notification period: with a 4-byte block and 10 ms, 48000*4*10/1000
    // = 1920, as the render test expects.
    uint32_t SetNotificationFreq(uint32_t ms, uint32_t* framing) override {
        *framing = 48000 * block_ * ms / 1000;
        return ms;
    }
    NtStatus SetState(KsState s) override {
        w_->calls.push_back(KsStateName(s));
        // STOP puts the hardware position back to the start of the buffer.
        if (s == KsState::Stop) w_->position = 0;
        return STATUS_SUCCESS;
    }
    NtStatus GetPosition(uint32_t* p) override {
        *p = w_->position;
        return STATUS_SUCCESS;
    }
    NtStatus NormalizePhysicalPosition(int64_t*) override { return STATUS_SUCCESS; }
    void Silence(void* b, uint32_t n) override { std::memset(b, 0, n); }

private:
    FakeWave* w_;
    uint32_t block_;
};

class FakeWaveMiniport final : public IMiniportWaveCyclic, public RefCounted {
public:
    explicit FakeWaveMiniport(FakeWave* w) : w_(w) {}
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const Guid& iid, void** out) override {
        // All three identifiers are answered with the same pointer and an added reference, as the
        // IUnknown rule requires.
        if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IMiniport) || SameGuid(iid, IID_IMiniportWaveCyclic)) {
            AddRef();
            *out = static_cast<IMiniportWaveCyclic*>(this);
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_NOINTERFACE;
    }
    NtStatus GetDescription(const FilterDescriptor** d) override {
        *d = &kWaveFilter;
        return STATUS_SUCCESS;
    }
    NtStatus DataRangeIntersection(uint32_t, const KsDataRange*, const KsDataRange*, uint32_t, void*,
                                   uint32_t*) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NtStatus Init(IUnknown*, const ResourceList*, IPortWaveCyclic* port) override {
        // The port is kept without a reference; NewStream and Advance use it.
        w_->port = port;
        return STATUS_SUCCESS;
    }
    NtStatus NewStream(IMiniportWaveCyclicStream** stream, IUnknown*, PoolType, uint32_t, bool,
                       const KsDataFormat* format, IDmaChannel** dma, IServiceGroup** group) override {
        // The block alignment from the requested format sets the stream's framing.
        const WaveFormatEx* wave = WaveFormatOf(format, format->FormatSize);
        IPortWaveCyclic* owner = w_->port;
        Ref<IPort> other;
        // When foreign_dma is set, the channel comes from a freshly made second port, which is
        // released when `other` goes out of scope.
        if (w_->foreign_dma) {  // a channel of another port's
            PcNewPort(other.Out(), CLSID_PortWaveCyclic);
            owner = static_cast<IPortWaveCyclic*>(other.get());
        }
        // The channel's maximum is 960, and the buffer is allocated at that full size, which is
        // why every test sees a 960-byte buffer.
        NtStatus s = owner->NewMasterDmaChannel(dma, nullptr, nullptr, 960);
        if (NtSuccess(s)) s = (*dma)->AllocateBuffer(960);
        if (NtSuccess(s)) s = PcNewServiceGroup(group, nullptr);
        if (!NtSuccess(s)) return s;
        // Share adds the fixture's own reference, so Advance can notify the group while the caller
        // keeps the reference put in *group.
        w_->group = Ref<IServiceGroup>::Share(*group);
        *stream = new FakeWaveStream(w_, wave->nBlockAlign);
        return STATUS_SUCCESS;
    }

private:
    FakeWave* w_;
};

class WavePort : public AdapterFixture {
protected:
    WavePort() {
        // Adopt takes over the one reference a new RefCounted starts with.
        auto mp = Ref<FakeWaveMiniport>::Adopt(new FakeWaveMiniport(&wave_));
        Ref<IPort> port;
        EXPECT_EQ(PcNewPort(port.Out(), CLSID_PortWaveCyclic), STATUS_SUCCESS);
        EXPECT_EQ(port->Init(fdo_, nullptr, mp.get(), nullptr, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(PcRegisterSubdevice(fdo_, u"nelvo8000000000000", port.get()), STATUS_SUCCESS);
        EXPECT_EQ(KsFilter::Open(LinkOf(KSCATEGORY_RENDER, u"nelvo8000000000000"), &filter_), STATUS_SUCCESS);
    }
    ~WavePort() override {
        // The fixture's service-group reference is dropped, then the filter is closed if a test
        // left it open.
        wave_.group.Reset();
        if (filter_ != nullptr) filter_->Close();
    }
    // The hardware moved on by `bytes` and its interrupt's DPC notifies the port.
    void Advance(uint32_t bytes) {
        // The position wraps at the 960-byte buffer: 400 then 700 gives 1100 % 960 = 140.
        wave_.position = (wave_.position + bytes) % 960;
        // Notify is called at dispatch level, as the interrupt's DPC would.
        Irql old = RaiseToDispatch();
        wave_.port->Notify(wave_.group.get());
        LowerIrql(old);
    }
    FakeWave wave_;
    KsFilter* filter_ = nullptr;
};

struct Counter {
    uint8_t next = 0;
    std::vector<uint8_t> taken;
};
// Each byte produced is the next counter value, so the n-th byte ever produced is n % 256, which
// lets the test check where each refill landed.
void Produce(void* c, uint8_t* data, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<Counter*>(c)->next++;
}
void Consume(void* c, const uint8_t* data, uint32_t n) {
    auto* k = static_cast<Counter*>(c);
    k->taken.insert(k->taken.end(), data, data + n);
}

TEST_F(WavePort, RenderClientKeepsTheCyclicBufferFilledAsThePositionAdvances) {
    Counter counter;
    sysaudio::WaveStream::Request r;
    r.channels = 2;
    r.bits = 16;
    r.rate = 48000;
    r.source = Produce;
    r.context = &counter;
    sysaudio::WaveStream* s = nullptr;
    ASSERT_EQ(sysaudio::WaveStream::Open(filter_, 0, r, &s), STATUS_SUCCESS);
    // 2 channels of 16 bits make 4-byte frames, and 48000*4*10/1000 = 1920.
    EXPECT_EQ(s->FramingSize(), 1920u) << "10 ms of 4-byte frames at 48 kHz";
    ASSERT_EQ(s->SetState(KsState::Run), STATUS_SUCCESS);
    EXPECT_EQ(wave_.calls, (std::vector<std::string>{"ACQUIRE", "PAUSE", "RUN"}));
    // At RUN the whole buffer is prefilled with bytes 0 to 959.
    EXPECT_EQ(s->BytesMoved(), 960u) << "a full buffer before the start";

    uint8_t* base = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(s->Pin()->Buffer(&base, &size), STATUS_SUCCESS);
    ASSERT_EQ(size, 960u);
    // Offsets 0 to 399 were played and are refilled with produced bytes 960 to 1359, while offset
    // 400 still holds byte 400.
    Advance(400);
    EXPECT_EQ(base[0], static_cast<uint8_t>(960 % 256)) << "what was played is refilled with what comes next";
    EXPECT_EQ(base[399], static_cast<uint8_t>(1359 % 256));
    EXPECT_EQ(base[400], static_cast<uint8_t>(400)) << "what is not played yet stays";
    // From 400, moving 700 reaches 1100 and wraps to 140. Offset 139 holds the last byte refilled,
    // number 960+1099.
    Advance(700);  // across the end of the buffer
    EXPECT_EQ(s->BytesMoved(), 960u + 1100u);
    EXPECT_EQ(base[139], static_cast<uint8_t>((960 + 1099) % 256));

    ASSERT_EQ(s->SetState(KsState::Stop), STATUS_SUCCESS);
    EXPECT_EQ(wave_.calls.back(), "STOP");
    s->Close();
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// Pin 1 is reached through the capture interface, so the render filter opened by the fixture is
// swapped for it.
TEST_F(WavePort, CaptureClientDrainsWhatThePositionPassed) {
    filter_->Close();
    ASSERT_EQ(KsFilter::Open(LinkOf(KSCATEGORY_CAPTURE, u"nelvo8000000000000"), &filter_), STATUS_SUCCESS);
    Counter counter;
    sysaudio::WaveStream::Request r;
    r.sink = Consume;
    r.context = &counter;
    sysaudio::WaveStream* s = nullptr;
    ASSERT_EQ(sysaudio::WaveStream::Open(filter_, 1, r, &s), STATUS_SUCCESS);
    ASSERT_EQ(s->SetState(KsState::Run), STATUS_SUCCESS);
    uint8_t* base = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(s->Pin()->Buffer(&base, &size), STATUS_SUCCESS);
    // A known pattern stands in for the hardware's captured data.
    for (uint32_t i = 0; i < size; ++i) base[i] = static_cast<uint8_t>(i * 7);
    Advance(100);
    // In total 1000 bytes pass, so the position is 1000 % 960 = 40. Byte 999 was read from offset
    // 39 after wrapping.
    Advance(900);
    ASSERT_EQ(counter.taken.size(), 1000u);
    EXPECT_EQ(counter.taken[99], static_cast<uint8_t>(99 * 7));
    EXPECT_EQ(counter.taken[999], static_cast<uint8_t>(39 * 7)) << "wrapped to the buffer's start";
    s->Close();
}

TEST_F(WavePort, StreamsAndEventsAreHeldToTheirContracts) {
    // One instance per pin.
    Counter counter;
    sysaudio::WaveStream::Request r;
    r.source = Produce;
    r.context = &counter;
    sysaudio::WaveStream* a = nullptr;
    sysaudio::WaveStream* b = nullptr;
    ASSERT_EQ(sysaudio::WaveStream::Open(filter_, 0, r, &a), STATUS_SUCCESS);
    EXPECT_EQ(sysaudio::WaveStream::Open(filter_, 0, r, &b), STATUS_DEVICE_BUSY);
    // The capture open is refused for lacking a sink before its out-of-range rate is weighed; once
    // a sink is given, the rate is refused.
    r.rate = 250000;
    EXPECT_EQ(sysaudio::WaveStream::Open(filter_, 1, r, &b), STATUS_INVALID_PARAMETER) << "capture needs a sink";
    r.sink = Consume;
    EXPECT_EQ(sysaudio::WaveStream::Open(filter_, 1, r, &b), STATUS_NO_MATCH) << "a rate beyond the pin's";
    // This frees pin 0 again for the foreign-channel attempt.
    a->Close();

    // A DMA channel of another port is refused.
    wave_.foreign_dma = true;
    r.rate = 48000;
    EXPECT_EQ(sysaudio::WaveStream::Open(filter_, 0, r, &a), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(machine_.HasViolation("not one of its port's"));
    machine_.ClearViolations();

    // Events listed by the miniport are signalled by node.
    auto* events = QueryAs<IPortEvents>(wave_.port);
    ASSERT_NE(events, nullptr);
    EventEntry volume;
    volume.Set = KSEVENTSETID_AudioControlChange;
    volume.Node = 0;
    EventEntry mute = volume;
    mute.Node = 1;
    events->AddEventToEventList(&volume);
    events->AddEventToEventList(&mute);
    // Mute's one signal can only come from the first call, the only one naming node 1. Volume's
    // comes from the second, which names its set and node 0; the third names another set.
    events->GenerateEventList(nullptr, 0, false, ~0u, true, 1);
    events->GenerateEventList(&KSEVENTSETID_AudioControlChange, 0, false, ~0u, true, 0);
    events->GenerateEventList(&KSPROPSETID_Audio, 0, false, ~0u, true, 0);
    EXPECT_EQ(volume.Signals, 1u);
    EXPECT_EQ(mute.Signals, 1u);
    void* raw = nullptr;
    // The common port interface is queried to remove the entries; this adds a reference, which the
    // Release below gives back.
    ASSERT_EQ(wave_.port->QueryInterface(detail::kIidPortCommon, &raw), STATUS_SUCCESS);
    static_cast<detail::PortCommon*>(raw)->RemoveEvent(&volume);
    static_cast<detail::PortCommon*>(raw)->RemoveEvent(&mute);
    wave_.port->Release();
    events->Release();

    // Buffers: never beyond the channel's maximum, never twice.
    Ref<IDmaChannel> dma;
    ASSERT_EQ(wave_.port->NewMasterDmaChannel(dma.Out(), nullptr, nullptr, 100), STATUS_SUCCESS);
    // The channel's maximum is 100, so 101 is refused; 100 succeeds, and a second allocation is
    // refused.
    EXPECT_EQ(dma->AllocateBuffer(101), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(dma->AllocateBuffer(100), STATUS_SUCCESS);
    EXPECT_EQ(dma->AllocateBuffer(50), STATUS_UNSUCCESSFUL);
    // Growing past the allocated 100 is a violation, and the size stays at 100.
    dma->SetBufferSize(200);
    EXPECT_TRUE(machine_.HasViolation("beyond the 100 allocated"));
    EXPECT_EQ(dma->BufferSize(), 100u);
}

}  // namespace
}  // namespace pc::testing
