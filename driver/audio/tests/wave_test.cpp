// The wave filters as the system's audio client reaches them: streams played and recorded through
// the filters the driver registered at bring-up, down to what the card model's DMA read from and
// wrote into the ring, the formats the filters agree to, and their removal under open streams.
#include "driver/audio/wave_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/audio/wave_stream.h"
#include "driver/core/clock.h"
#include "driver/core/globals.h"
#include "driver/core/parameters.h"
#include "driver/core/transport.h"
#include "driver/support/pool_tags.h"
#include "driver/audio/tests/interface_keys.h"
#include "driver/tests/plugged_card.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/kernel.h"
#include "platform/portcls/audio_client.h"
#include "platform/portcls/ks_filter.h"
#include "sim/card/card_model.h"
#include "sim/card/clock_unit.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace nelvo8 {
namespace {

using pc::sysaudio::WaveStream;
using test::InterfaceValue;
using test::LinkOf;



// Tests the wave filters end to end: a test opens a filter by the interface link its generated
// name resolves to, opens a stream on a pin with a WaveStream::Request, runs the simulated
// machine, and then compares what the card model's DMA engine played or recorded against the
// client's data. Played data comes from FillCounted, which numbers every frame through
// ClientSample, and is checked against PlayLaw; recorded data is gathered by Keep and checked
// against the engine's pattern. The WaveFilters fixture records every filter and stream it opens,
// so TearDown can close the streams first and then the filters, even after a failed assertion.
std::u16string Name(uint32_t card, uint32_t group, uint32_t position) {
    char16_t n[20];
    WaveSubdeviceName(card, group, position, n);
    return n;
}

// The client's frames carry their own number: sample c of frame k is k * 2 + c, in the low bits
// of the sample, so that any dropped, repeated or misplaced frame shows.
struct Counter {
    // Channels per frame and container bytes per sample; their product is the frame size
    // FillCounted divides by.
    uint32_t channels;
    uint32_t bytes;  // per sample
    // Running byte offset into the whole stream, so each call resumes where the last one ended,
    // wherever the chunk edges fall.
    uint64_t next_byte = 0;
};
uint32_t ClientSample(uint64_t frame, uint32_t channel, uint32_t bytes) {
    // Worked value: frame 0, channel 1 gives 2 * 0x01010101 + 0x00030507 = 0x02050709, and a
    // 2-byte sample keeps 0x0709. On channel 0 the low byte is (frame * 2 + 1) mod 256, which is
    // odd, so channel 0 never yields a zero ring word under PlayLaw. Tests rely on this when they
    // skip leading zeros in the played output.
    const uint32_t v = static_cast<uint32_t>(frame * 2 + channel + 1) * 0x01010101u + 0x00030507u * channel;
    // Samples narrower than 4 bytes keep only their low 8 * bytes bits.
    return bytes == 4 ? v : v & ((1u << (8 * bytes)) - 1);
}
void FillCounted(void* context, uint8_t* data, uint32_t bytes) {
    auto* c = static_cast<Counter*>(context);
    const uint32_t frame_bytes = c->channels * c->bytes;
    // The stream is generated one byte at a time from the global offset, so a request that splits
    // a frame or a sample still produces the same byte sequence.
    for (uint32_t i = 0; i < bytes; ++i, ++c->next_byte) {
        const uint64_t frame = c->next_byte / frame_bytes;
        const uint32_t in_frame = static_cast<uint32_t>(c->next_byte % frame_bytes);
        const uint32_t sample = ClientSample(frame, in_frame / c->bytes, c->bytes);
        // Bytes of a sample are written lowest first, which is little-endian order.
        data[i] = static_cast<uint8_t>(sample >> (8 * (in_frame % c->bytes)));
    }
}
// The ring word a client sample becomes.
int32_t PlayLaw(uint32_t sample, uint32_t bytes) {
    switch (bytes) {
        // 8-bit samples are unsigned: adding 128 and masking turns them into signed values, which
        // are then placed in bits 16..23. For example, sample 0x01 becomes 0x81 << 16 = 0x810000.
        case 1: return static_cast<int32_t>(((sample + 128) & 0xFF) << 16);
        // A 16-bit sample fills bits 8..23, and the low byte is left zero.
        case 2: return static_cast<int32_t>(sample << 8);
        // A 24-bit sample is the ring word as it stands.
        case 3: return static_cast<int32_t>(sample & 0xFFFFFF);
        // A 4-byte container, used for both 24-bit and 32-bit streams, loses its low byte so that
        // bits 8..31 become the ring word.
        default: return static_cast<int32_t>(sample >> 8);
    }
}

struct Recorded {
    std::vector<uint8_t> bytes;
};
// Appends each chunk the sink is handed, in the order it arrives.
void Keep(void* context, const uint8_t* data, uint32_t bytes) {
    auto* r = static_cast<Recorded*>(context);
    r->bytes.insert(r->bytes.end(), data, data + bytes);
}

class WaveFilters : public PluggedCard {
  protected:
    // The DMA engine is looked up on the card that PluggedCard's SetUp plugged in at index_. A
    // test that changes the card must look it up again.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PluggedCard::SetUp());
        dma_ = machine_.pnp().Card(index_)->Find<sim::DmaEngine>();
        ASSERT_NE(dma_, nullptr);
        dma_->set_capture_limit(1u << 20);
    }
    void TearDown() override {
        // Streams and filters are closed before the base teardown takes the card down.
        CloseAll();
        PluggedCard::TearDown();
    }
    // Streams are closed before their filters. Clearing both lists makes a second call do nothing,
    // so a test may call this itself before TearDown does.
    void CloseAll() {
        for (WaveStream* s : streams_) s->Close();
        for (pc::KsFilter* f : filters_) f->Close();
        streams_.clear();
        filters_.clear();
    }
    pc::KsFilter* Filter(uint32_t group, uint32_t position) {
        pc::KsFilter* f = nullptr;
        // Opens card 0's filter for the given group and position through its KSCATEGORY_AUDIO
        // link. EXPECT is used rather than ASSERT so that a failure returns null, which callers
        // then check.
        EXPECT_EQ(pc::KsFilter::Open(LinkOf(pc::KSCATEGORY_AUDIO, Name(0, group, position)), &f),
                  kern::STATUS_SUCCESS);
        if (f != nullptr) filters_.push_back(f);
        return f;
    }
    kern::NtStatus Open(pc::KsFilter* f, uint32_t pin, const WaveStream::Request& r, WaveStream** out) {
        *out = nullptr;
        kern::NtStatus s = WaveStream::Open(f, pin, r, out);
        // Any stream that came back is recorded, even under a failing status, so it still gets
        // closed.
        if (*out != nullptr) streams_.push_back(*out);
        return s;
    }
    void Close(WaveStream* s) {
        // Removed from the list before closing, so CloseAll cannot close the same stream a second
        // time.
        std::erase(streams_, s);
        s->Close();
    }

    sim::DmaEngine* dma_ = nullptr;
    std::vector<pc::KsFilter*> filters_;
    std::vector<WaveStream*> streams_;
};

// Every group and position has links in the audio, render and capture categories, and each link
// carries the same class id and the friendly name of the play pair at that position.
TEST_F(WaveFilters, EveryCoupleIsRegisteredWithItsNamesBesideItsInterfaces) {
    for (uint32_t g = 0; g < kWaveGroups; ++g) {
        for (uint32_t p = 0; p < kPairsPerDirection; ++p) {
            SCOPED_TRACE(testing::Message() << "group " << g << " position " << p);
            const std::u16string pair_name(core_->groups[g].play[p].name);
            for (const pc::Guid* category : {&pc::KSCATEGORY_AUDIO, &pc::KSCATEGORY_RENDER, &pc::KSCATEGORY_CAPTURE}) {
                const std::u16string link = LinkOf(*category, Name(0, g, p));
                ASSERT_FALSE(link.empty());
                EXPECT_EQ(InterfaceValue(link, u"CLSID"), u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
                EXPECT_EQ(InterfaceValue(link, u"FriendlyName"), pair_name);
            }
        }
    }
    // The name is the prefix followed by four hex digits each for card, group and position, so
    // card 10 appears as 000a.
    EXPECT_EQ(Name(0, 1, 3), u"nelvo8000000010003");
    EXPECT_EQ(Name(10, 1, 2), u"nelvo8000a00010002");
}

// Runs the checks once with major6 false and once with it true. The first two arguments pick out
// different group layouts: group 1 has one node and one connection fewer than group 0.
TEST_F(WaveFilters, DescriptorsFollowTheSystemVersion) {
    for (bool major6 : {false, true}) {
        const pc::FilterDescriptor* a = WaveFilterDescriptor(0, 0, 1, major6);
        const pc::FilterDescriptor* b = WaveFilterDescriptor(1, 0, 2, major6);
        const pc::FilterDescriptor* c = WaveFilterDescriptor(0, 1, 0, major6);
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(a->NodeCount, 4u);
        EXPECT_EQ(c->NodeCount, 3u);
        EXPECT_EQ(a->ConnectionCount, 6u);
        EXPECT_EQ(c->ConnectionCount, 5u);
        for (const pc::FilterDescriptor* d : {a, c}) {
            ASSERT_EQ(d->PinCount, 4u);
            for (uint32_t pin : {kWaveRenderPin, kWaveCapturePin}) {
                const auto* r = reinterpret_cast<const pc::KsDataRangeAudio*>(d->Pins[pin].DataRanges[0]);
                // Both stream pins are capped at two channels, whatever the client asks for.
                EXPECT_EQ(r->MaximumChannels, 2u) << "a stream owns its pair's two rings only";
            }
        }
        const auto* g0_capture = reinterpret_cast<const pc::KsDataRangeAudio*>(a->Pins[2].DataRanges[0]);
        EXPECT_EQ(g0_capture->MaximumSampleFrequency, 212000u);
        if (major6) {
            ASSERT_TRUE(a->Pins[1].Name && b->Pins[1].Name && a->Pins[3].Name);
            EXPECT_FALSE(pc::SameGuid(*a->Pins[1].Name, *b->Pins[1].Name)) << "each couple names its own endpoint";
            EXPECT_FALSE(pc::SameGuid(*a->Pins[1].Name, *a->Pins[3].Name));
            EXPECT_TRUE(pc::SameGuid(*a->Pins[1].Category, pc::KSNODETYPE_LINE_CONNECTOR));
        } else {
            // Without major6, a different first and third argument still returns the very same
            // descriptor pointer for group 0.
            EXPECT_EQ(a, WaveFilterDescriptor(3, 0, 3, false)) << "one descriptor per group";
            EXPECT_TRUE(pc::SameGuid(*a->Pins[1].Category, pc::KSNODETYPE_SPEAKER));
            EXPECT_EQ(a->Pins[3].Name, nullptr);
        }
    }
    // A first argument of 8 yields no descriptor.
    EXPECT_EQ(WaveFilterDescriptor(8, 0, 0, true), nullptr);
}

// Each stream's frames reach the ring of its pair by the conversion law: what the card's DMA read
// from the pair's two play channels is the client's frames, in order, none lost or repeated.
TEST_F(WaveFilters, PlayedFramesReachThePairsRingsByTheLaw) {
    struct Case {
        uint32_t channels;
        uint32_t bits;
        uint32_t bytes;  // container the intersection gives
    };
    // The 24-bit case uses a 4-byte container, so its ring words follow PlayLaw's default branch,
    // just like the 32-bit case.
    const Case cases[] = {{2, 16, 2}, {1, 16, 2}, {2, 24, 4}, {2, 32, 4}, {2, 8, 1}};
    pc::KsFilter* f = Filter(0, 1);
    ASSERT_NE(f, nullptr);
    // The pair's right play channel is the next one, left + 1.
    const uint32_t left = core_->groups[0].play[1].channel;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
        Counter counter{c.channels, c.bytes};
        WaveStream::Request r;
        r.channels = c.channels;
        r.bits = c.bits;
        r.source = FillCounted;
        r.context = &counter;
        WaveStream* s = nullptr;
        ASSERT_EQ(Open(f, kWaveRenderPin, r, &s), kern::STATUS_SUCCESS);
        // Cleared after the open, so only this case's run is compared.
        dma_->ClearOutputs();
        ASSERT_EQ(s->SetState(pc::KsState::Run), kern::STATUS_SUCCESS);
        machine_.RunFor(200 * sim::kMilli);
        uint32_t position = 0;
        ASSERT_EQ(s->Pin()->Position(&position), kern::STATUS_SUCCESS);
        // 48 * 100 frames is 100 ms at 48 frames per ms. For stereo 16-bit that is 19200 bytes.
        EXPECT_GT(s->BytesMoved(), 48u * 100 * c.channels * c.bytes) << "the buffer was served as it played";

        const std::vector<int32_t> out[2] = {dma_->output(left), dma_->output(left + 1)};
        ASSERT_GT(out[0].size(), 4800u);
        // The first client frame the card played: the start of the run may fall in a half the
        // card was already playing, so it need not be frame 0; from there on every frame follows.
        size_t first = 0;
        while (first < out[0].size() && out[0][first] == 0) ++first;
        // At least 64 played words must follow the leading zeros, so the 16-word match below stays
        // inside the output.
        ASSERT_LT(first + 64, out[0].size()) << "nothing of the stream played";
        uint64_t k0 = 0;
        bool found = false;
        // Searches for the client frame number whose 16 following channel-0 words all match from
        // index first. Requiring 16 words means that one chance equal value cannot settle it, and
        // the loop stops at the first k that matches.
        for (uint64_t k = 0; k < 20000 && !found; ++k) {
            found = true;
            for (size_t i = 0; i < 16 && found; ++i) {
                found = out[0][first + i] == PlayLaw(ClientSample(k + i, 0, c.bytes), c.bytes);
            }
            if (found) k0 = k;
        }
        ASSERT_TRUE(found) << "what played is not the stream's frames";
        // From first onward every word on both ring channels must be the next frame in order. This
        // catches a dropped, repeated or shifted frame at the exact index where it happens.
        for (size_t i = first; i < out[0].size(); ++i) {
            const uint64_t k = k0 + (i - first);
            for (uint32_t ch = 0; ch < 2; ++ch) {
                // A mono stream plays its one channel on both sides.
                const uint32_t client_channel = c.channels == 1 ? 0 : ch;
                ASSERT_EQ(out[ch][i], PlayLaw(ClientSample(k, client_channel, c.bytes), c.bytes))
                    << "frame " << k << " channel " << ch;
            }
        }
        ASSERT_EQ(s->SetState(pc::KsState::Stop), kern::STATUS_SUCCESS);
        ASSERT_EQ(s->Pin()->Position(&position), kern::STATUS_SUCCESS);
        // Position is read after Stop and must be 0 again.
        EXPECT_EQ(position, 0u) << "a stop starts the buffer over";
        Close(s);
    }
}

// The card records a known pattern on the pair's channels; the program gets it, frame by frame,
// by the record law.
TEST_F(WaveFilters, RecordedFramesArriveByTheLaw) {
    const StreamPair& pair = core_->groups[0].record[2];
    // Both of the pair's channels are set to the engine's pattern before the filter opens, so
    // every frame recorded carries it.
    dma_->set_input(pair.channel, sim::DmaEngine::Input::Pattern);
    dma_->set_input(pair.channel + 1, sim::DmaEngine::Input::Pattern);
    pc::KsFilter* f = Filter(0, 2);
    ASSERT_NE(f, nullptr);
    struct Case {
        uint32_t channels;
        uint32_t bits;
        uint32_t bytes;
    };
    // In the mono case only channel 0 is compared, because the loop below stops at c.channels.
    for (const Case& c : {Case{2, 16, 2}, Case{1, 32, 4}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
        Recorded rec;
        WaveStream::Request r;
        r.channels = c.channels;
        r.bits = c.bits;
        r.sink = Keep;
        r.context = &rec;
        WaveStream* s = nullptr;
        ASSERT_EQ(Open(f, kWaveCapturePin, r, &s), kern::STATUS_SUCCESS);
        ASSERT_EQ(s->SetState(pc::KsState::Run), kern::STATUS_SUCCESS);
        machine_.RunFor(200 * sim::kMilli);
        const uint32_t frame_bytes = c.channels * c.bytes;
        // Only whole frames are counted, and a trailing partial frame is ignored.
        const size_t frames = rec.bytes.size() / frame_bytes;
        ASSERT_GT(frames, 4800u);
        auto sample = [&](size_t frame, uint32_t ch) {
            uint32_t v = 0;
            // Reads c.bytes bytes into the low end of v, matching the little-endian layout
            // FillCounted writes.
            std::memcpy(&v, rec.bytes.data() + frame * frame_bytes + ch * c.bytes, c.bytes);
            return v;
        };
        auto law = [&](int32_t word) {
            // A 16-bit sample keeps bits 8..23 of the ring word, and a 32-bit sample is the word
            // shifted up 8. For example, word 0x123456 gives 0x1234 or 0x12345600.
            return c.bytes == 2 ? static_cast<uint32_t>(word >> 8) & 0xFFFF : static_cast<uint32_t>(word) << 8;
        };
        // Where in the card's count the recording starts. A 16-bit sample keeps bits 8..23 of the
        // pattern's count, so only a stretch across a step of that count pins the start down.
        uint64_t start = 0;
        bool found = false;
        for (uint64_t k = 0; k < 200000 && !found; ++k) {
            found = true;
            for (size_t i = 0; i < 512 && found; ++i) {
                found = sample(i, 0) == law(sim::DmaEngine::PatternSample(pair.channel, k + i));
            }
            if (found) start = k;
        }
        ASSERT_TRUE(found) << "the recording is not the card's pattern";
        // After the start is found, every frame and channel must follow the pattern count with no
        // gap.
        for (size_t i = 0; i < frames; ++i) {
            for (uint32_t ch = 0; ch < c.channels; ++ch) {
                ASSERT_EQ(sample(i, ch), law(sim::DmaEngine::PatternSample(pair.channel + ch, start + i)))
                    << "frame " << i << " channel " << ch;
            }
        }
        Close(s);
    }
}

TEST_F(WaveFilters, StreamsThatCannotBeServedAreRefused) {
    pc::KsFilter* f = Filter(0, 0);
    ASSERT_NE(f, nullptr);
    Counter counter{2, 2};
    WaveStream::Request r;
    r.source = FillCounted;
    r.context = &counter;
    WaveStream* s = nullptr;
    ASSERT_EQ(Open(f, kWaveRenderPin, r, &s), kern::STATUS_SUCCESS);
    // Opening the stream marks the pair's wave_stream and raises the group's open_streams count to
    // 1.
    EXPECT_EQ(core_->groups[0].play[0].wave_stream, 1u);
    EXPECT_EQ(core_->groups[0].open_streams, 1) << "the stream counts as the card's user";

    // A second stream on the pin.
    pc::KsFilter* other = Filter(0, 0);
    WaveStream* second = nullptr;
    // A second filter on the same pair cannot open a stream on the render pin that is already in
    // use.
    EXPECT_NE(Open(other, kWaveRenderPin, r, &second), kern::STATUS_SUCCESS);

    // A format change while running, then after the stop.
    ASSERT_EQ(s->SetState(pc::KsState::Run), kern::STATUS_SUCCESS);
    machine_.RunFor(30 * sim::kMilli);
    std::vector<uint8_t> format = s->Format();
    // Setting even the stream's own current format is refused while it runs, and the same call is
    // accepted once the stream has stopped.
    EXPECT_NE(s->Pin()->SetFormat(format.data(), static_cast<uint32_t>(format.size())), kern::STATUS_SUCCESS);
    ASSERT_EQ(s->SetState(pc::KsState::Stop), kern::STATUS_SUCCESS);
    EXPECT_EQ(s->Pin()->SetFormat(format.data(), static_cast<uint32_t>(format.size())), kern::STATUS_SUCCESS);

    // A pair another client holds.
    StreamPair* held = &core_->groups[0].play[3];
    PairClient client{};
    client.transfer = [](StreamPair*, uint32_t) {};
    const StreamRequest request{1, 2, 48000, 2, 4, 0, 0};
    uint32_t rate = 0;
    kern::WaitForSingleObject(&Globals()->control_mutex, nullptr);
    ASSERT_EQ(OpenStream(held, &request, &client, &rate), 1);
    kern::ReleaseMutex(&Globals()->control_mutex);
    WaveStream* refused = nullptr;
    // A wave stream on the held pair fails with STATUS_UNSUCCESSFUL, and the pair is released
    // again under the mutex.
    EXPECT_EQ(Open(Filter(0, 3), kWaveRenderPin, r, &refused), kern::STATUS_UNSUCCESSFUL);
    kern::WaitForSingleObject(&Globals()->control_mutex, nullptr);
    CloseStream(held);
    kern::ReleaseMutex(&Globals()->control_mutex);

    // Format records that do not hold together.
    pc::KsFilter* g1 = Filter(1, 0);
    auto* wave = reinterpret_cast<pc::WaveFormatEx*>(format.data() + sizeof(pc::KsDataFormat));
    // A copy of a valid format with zero channels, given to a fresh filter of group 1.
    std::vector<uint8_t> no_channels = format;
    reinterpret_cast<pc::WaveFormatEx*>(no_channels.data() + sizeof(pc::KsDataFormat))->nChannels = 0;
    pc::KsPin* pin = nullptr;
    EXPECT_NE(g1->CreatePin(kWaveRenderPin, no_channels.data(), static_cast<uint32_t>(no_channels.size()), &pin),
              kern::STATUS_SUCCESS);
    // The header plus only 10 bytes of the wave record, with FormatSize honest about that length.
    // This is shorter than the 18 bytes a WAVEFORMATEX needs.
    std::vector<uint8_t> short_record(format.begin(), format.begin() + sizeof(pc::KsDataFormat) + 10);
    reinterpret_cast<pc::KsDataFormat*>(short_record.data())->FormatSize = static_cast<uint32_t>(short_record.size());
    EXPECT_NE(g1->CreatePin(kWaveRenderPin, short_record.data(), static_cast<uint32_t>(short_record.size()), &pin),
              kern::STATUS_SUCCESS);
    // Neither refused CreatePin call leaves a pin behind.
    EXPECT_EQ(pin, nullptr);
    (void)wave;

    // Refused directly too, whatever the framework let through.
    StreamRequest out{};
    auto* head = reinterpret_cast<pc::KsDataFormat*>(no_channels.data());
    EXPECT_FALSE(WaveRequestOf(head, &out));
    std::vector<uint8_t> lying = format;
    // FormatSize claims only 4 bytes past the header while the buffer holds the full record, and
    // WaveRequestOf goes by the claimed size.
    reinterpret_cast<pc::KsDataFormat*>(lying.data())->FormatSize = sizeof(pc::KsDataFormat) + 4;
    EXPECT_FALSE(WaveRequestOf(reinterpret_cast<pc::KsDataFormat*>(lying.data()), &out));
    // The format of a stream opened with a Request that sets only source and context converts to 2
    // channels of 2 bytes each.
    EXPECT_TRUE(WaveRequestOf(reinterpret_cast<pc::KsDataFormat*>(format.data()), &out));
    EXPECT_EQ(out.channels, 2u);
    EXPECT_EQ(out.bytes_per_sample, 2u);
}

// A card locked to an outside clock runs at that clock's rate: a stream may take that rate and
// no other.
TEST_F(WaveFilters, ALockedOutsideClockRefusesOtherRates) {
    kern::WaitForSingleObject(&Globals()->control_mutex, nullptr);
    // The card's parameters are copied, edited and applied under control_mutex.
    CardInfo info = *CardInfoRecord(core_->card_number);
    info.pref_csrc = 1;
    info.wc_mode = 4;  // word clock x1
    info.csrc_synced[kSourceWordClock] = 1;  // its lock watched
    info.clock_switch_mode = 0;              // switch to the preferred source now
    ApplyCardParameters(core_, &info);
    kern::ReleaseMutex(&Globals()->control_mutex);
    // The card model is fed a 44100 word clock, and two simulated seconds give the driver time to
    // switch to it and lock.
    machine_.pnp().Card(index_)->Find<sim::ClockUnit>()->SetClockInput(sim::ClockInput::WordClock, 44100);
    machine_.RunFor(2 * sim::kSecond);
    ASSERT_EQ(core_->clock.selected, kSourceWordClock);
    ASSERT_TRUE(SourceLocked(core_, kSourceWordClock));
    ASSERT_EQ(CurrentRate(core_, kSourceWordClock), 44100u);

    Counter counter{2, 2};
    WaveStream::Request r;
    r.rate = 44100;
    r.source = FillCounted;
    r.context = &counter;
    WaveStream* s = nullptr;
    // Opening at the locked rate succeeds.
    ASSERT_EQ(Open(Filter(0, 0), kWaveRenderPin, r, &s), kern::STATUS_SUCCESS);
    std::vector<uint8_t> format = s->Format();
    auto* wave = reinterpret_cast<pc::WaveFormatEx*>(format.data() + sizeof(pc::KsDataFormat));
    wave->nSamplesPerSec = 48000;
    // nAvgBytesPerSec is recomputed with the rate, so the record stays consistent and only the
    // rate differs from the clock.
    wave->nAvgBytesPerSec = 48000 * wave->nBlockAlign;
    EXPECT_EQ(s->Pin()->SetFormat(format.data(), static_cast<uint32_t>(format.size())), kern::STATUS_UNSUCCESSFUL);
    wave->nSamplesPerSec = 44100;
    wave->nAvgBytesPerSec = 44100 * wave->nBlockAlign;
    // Put back to 44100, the same record is accepted on the stopped stream, and the stream then
    // moves data.
    EXPECT_EQ(s->Pin()->SetFormat(format.data(), static_cast<uint32_t>(format.size())), kern::STATUS_SUCCESS);
    ASSERT_EQ(s->SetState(pc::KsState::Run), kern::STATUS_SUCCESS);
    machine_.RunFor(50 * sim::kMilli);
    EXPECT_GT(s->BytesMoved(), 0u);
}

TEST_F(WaveFilters, IntersectionTakesTheHighestCommonFormat) {
    pc::KsFilter* f = Filter(0, 0);
    ASSERT_NE(f, nullptr);
    // The client range allows up to 8 channels, 8 to 24 bits and 44100 to 96000 Hz.
    const pc::KsDataRangeAudio client{{sizeof(pc::KsDataRangeAudio), 0, 0, 0, pc::KSDATAFORMAT_TYPE_AUDIO,
                                       pc::KSDATAFORMAT_SUBTYPE_PCM, pc::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
                                      8, 8, 24, 44100, 96000};
    uint32_t size = 0;
    // With no buffer, the call reports the size it needs as STATUS_BUFFER_OVERFLOW. A 50-byte
    // buffer gets STATUS_BUFFER_TOO_SMALL.
    ASSERT_EQ(f->Intersect(kWaveRenderPin, &client.DataRange, 0, nullptr, &size), kern::STATUS_BUFFER_OVERFLOW);
    // 104 bytes is the 64-byte KSDATAFORMAT header plus a 40-byte WAVEFORMATEXTENSIBLE.
    EXPECT_EQ(size, 104u);
    std::vector<uint8_t> small(50);
    EXPECT_EQ(f->Intersect(kWaveRenderPin, &client.DataRange, 50, small.data(), &size), kern::STATUS_BUFFER_TOO_SMALL);
    std::vector<uint8_t> out(104);
    ASSERT_EQ(f->Intersect(kWaveRenderPin, &client.DataRange, 104, out.data(), &size), kern::STATUS_SUCCESS);
    const auto* head = reinterpret_cast<const pc::KsDataFormat*>(out.data());
    const auto* w = reinterpret_cast<const pc::WaveFormatExtensible*>(out.data() + sizeof(pc::KsDataFormat));
    EXPECT_EQ(head->FormatSize, 104u);
    EXPECT_EQ(w->Format.wFormatTag, pc::WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(w->Format.nChannels, 2u);
    // The rate the card runs now, which lies inside the client's range.
    EXPECT_EQ(w->Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(w->Format.wBitsPerSample, 24u);
    // 24 valid bits sit in a 4-byte container, so a block of two channels is 8 bytes and the
    // average rate is 8 * 44100 = 352800 bytes per second.
    EXPECT_EQ(w->Format.nBlockAlign, 8u);
    EXPECT_EQ(head->SampleSize, 8u);
    EXPECT_EQ(w->wValidBitsPerSample, 24u);
    // Mask 3 means front left and front right.
    EXPECT_EQ(w->dwChannelMask, 3u);
    EXPECT_EQ(w->Format.nAvgBytesPerSec, 8u * 44100);
    // Systems of major version 6 take the pin's own range: the highest common rate.
    const uint32_t saved = Globals()->os.Major;
    // The system's major version is changed only for this one call and then restored.
    Globals()->os.Major = 6;
    ASSERT_EQ(f->Intersect(kWaveRenderPin, &client.DataRange, 104, out.data(), &size), kern::STATUS_SUCCESS);
    EXPECT_EQ(w->Format.nSamplesPerSec, 96000u);
    Globals()->os.Major = saved;

    // Another stream runs the card at 48000: the result follows it.
    Counter counter{2, 2};
    WaveStream::Request r;
    r.source = FillCounted;
    r.context = &counter;
    WaveStream* s = nullptr;
    // A stream that runs on another pair of group 0 sets the card's rate, and an intersection on
    // filter (0, 0) then reports 48000.
    ASSERT_EQ(Open(Filter(0, 1), kWaveRenderPin, r, &s), kern::STATUS_SUCCESS);
    ASSERT_EQ(s->SetState(pc::KsState::Run), kern::STATUS_SUCCESS);
    machine_.RunFor(20 * sim::kMilli);
    ASSERT_EQ(f->Intersect(kWaveRenderPin, &client.DataRange, 104, out.data(), &size), kern::STATUS_SUCCESS);
    EXPECT_EQ(w->Format.nSamplesPerSec, 48000u);

    // Rates that do not overlap, on either side of the pin's range.
    struct Case {
        uint32_t low, high;
    };
    // One range lies above the pin's rates and one below, and neither gives a match.
    for (const Case& c : {Case{200000, 250000}, Case{1000, 5000}}) {
        pc::KsDataRangeAudio none = client;
        none.MinimumSampleFrequency = c.low;
        none.MaximumSampleFrequency = c.high;
        EXPECT_EQ(f->Intersect(kWaveRenderPin, &none.DataRange, 104, out.data(), &size), pc::STATUS_NO_MATCH)
            << c.low << ".." << c.high;
    }
}

// Taken away by surprise with a stream running, the card's filters let the stream go: the
// program still walks and closes it, and nothing of the driver's is left once it did.
TEST_F(WaveFilters, RemovalWithAStreamRunningIsSafe) {
    Counter counter{2, 2};
    WaveStream::Request r;
    r.source = FillCounted;
    r.context = &counter;
    WaveStream* s = nullptr;
    ASSERT_EQ(Open(Filter(0, 0), kWaveRenderPin, r, &s), kern::STATUS_SUCCESS);
    ASSERT_EQ(s->SetState(pc::KsState::Run), kern::STATUS_SUCCESS);
    machine_.RunFor(20 * sim::kMilli);
    // An orderly removal is turned down while a stream runs, and only a surprise removal goes
    // through.
    EXPECT_FALSE(machine_.pnp().Unplug(index_, sim::RemovalKind::Orderly)) << "a card in use stays";
    ASSERT_TRUE(machine_.pnp().Unplug(index_, sim::RemovalKind::Surprise));
    // index_ no longer names a plugged card once the card is gone.
    index_ = -1;
    machine_.RunFor(20 * sim::kMilli);
    // The stream still takes a state change after the card is gone, and the client can still close
    // it.
    EXPECT_EQ(s->SetState(pc::KsState::Pause), kern::STATUS_SUCCESS);
    CloseAll();
    // After everything is closed, nothing allocated under kTagPortSupport remains.
    EXPECT_EQ(kern::inspect::PoolLedger(kTagPortSupport).outstanding, 0u);
}

TEST_F(WaveFilters, FiltersServeTheCardAgainAfterARestart) {
    // After the rebalance, core_ is read again from inst_, and the filter for group 1, position 2
    // is opened on the restarted card.
    ASSERT_TRUE(machine_.pnp().Rebalance(index_));
    core_ = inst_->core;
    ASSERT_NE(core_, nullptr);
    Counter counter{2, 2};
    WaveStream::Request r;
    r.source = FillCounted;
    r.context = &counter;
    WaveStream* s = nullptr;
    ASSERT_EQ(Open(Filter(1, 2), kWaveRenderPin, r, &s), kern::STATUS_SUCCESS);
    // The DMA engine is looked up again, and its capture limit set again, before the stream runs.
    dma_ = machine_.pnp().Card(index_)->Find<sim::DmaEngine>();
    dma_->set_capture_limit(1u << 20);
    ASSERT_EQ(s->SetState(pc::KsState::Run), kern::STATUS_SUCCESS);
    machine_.RunFor(50 * sim::kMilli);
    const std::vector<int32_t> out = dma_->output(core_->groups[1].play[2].channel);
    size_t played = 0;
    // Nonzero words on the pair's left play channel are counted. In 50 ms more than 1000 of them
    // must have played.
    for (int32_t w : out) played += w != 0 ? 1 : 0;
    EXPECT_GT(played, 1000u);
}

}  // namespace
}  // namespace nelvo8
