// A pair serves one client at a time: a host cannot take a pair the system's audio path plays
// through, and the audio path cannot open a pair a host holds. Both conflicts reach the host as
// the one "device in use" error it knows.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/asio/tests/asio_fixture.h"
#include "driver/audio/tests/interface_keys.h"
#include "driver/audio/wave_filter.h"
#include "driver/audio/wave_stream.h"
#include "platform/portcls/audio_client.h"

namespace nelvo8::asio_test {
namespace {

constexpr uint32_t kB = 64;

void Silence(void*, uint8_t* data, uint32_t bytes) {
    std::memset(data, 0, bytes);
}

class AsioConflicts : public AsioFixture {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Boot(1)); }
    void TearDown() override {
        if (stream_ != nullptr) stream_->Close();
        if (filter_ != nullptr) filter_->Close();
        AsioFixture::TearDown();
    }
    // The render pin of card 0's first pair couple of group 0: its play pair 0.
    kern::NtStatus OpenWave() {
        char16_t name[20];
        WaveSubdeviceName(0, 0, 0, name);
        if (filter_ == nullptr) {
            EXPECT_EQ(pc::KsFilter::Open(test::LinkOf(pc::KSCATEGORY_AUDIO, name), &filter_), kern::STATUS_SUCCESS);
        }
        pc::sysaudio::WaveStream::Request r;
        r.source = Silence;
        return pc::sysaudio::WaveStream::Open(filter_, kWaveRenderPin, r, &stream_);
    }
    void CloseWave() {
        stream_->Close();
        stream_ = nullptr;
    }

    pc::KsFilter* filter_ = nullptr;
    pc::sysaudio::WaveStream* stream_ = nullptr;
};

TEST_F(AsioConflicts, APairServesTheAudioPathOrAHostNeverBoth) {
    const uint32_t play = AsioDeviceId(0, 0, kAsioPlayback, 0);
    DeviceTable table;
    Worker* worker = nullptr;
    Host& h = InitialisedHost(&table, &worker, kB);
    Worker& w = *worker;

    // The audio path holds the pair: the host's selection is refused and holds nothing.
    ASSERT_EQ(OpenWave(), kern::STATUS_SUCCESS);
    EXPECT_EQ(Select(h, {play}), kAsioErrDeviceInUse);
    EXPECT_TRUE(WritableViews(h).empty());
    CloseWave();
    ASSERT_EQ(Select(h, {play}), 0u) << "the refused selection kept something";

    // The host holds it: the audio path cannot open it until the host lets go.
    EXPECT_NE(OpenWave(), kern::STATUS_SUCCESS);
    EXPECT_EQ(stream_, nullptr);
    EXPECT_EQ(Simple(h, 26), 0u);
    EXPECT_EQ(OpenWave(), kern::STATUS_SUCCESS);
    CloseWave();
    EXPECT_EQ(Simple(h, 4), 0u);
    EXPECT_EQ(Simple(h, 1), 0u);
    w.Stop();
}

}  // namespace
}  // namespace nelvo8::asio_test
