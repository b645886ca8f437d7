// What the user hears: mixer values set through the driver change the samples at the card's
// outputs as the user means them. An analog input carries a constant; the outputs are read
// from the card model.
#include <gtest/gtest.h>

#include "driver/core/dma.h"

#include "driver/core/register_access.h"
#include "driver/mixer/mixer.h"
#include "driver/tests/plugged_card.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/card/card_model.h"
#include "sim/card/dsp.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace nelvo8 {
namespace {

constexpr int32_t kInput = 1 << 28;  // what analog input 0 carries

class MixerSound : public PluggedCard {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PluggedCard::SetUp());
        dsp_ = machine_.pnp().Card(index_)->Find<sim::DspUnit>();
        ASSERT_NE(dsp_, nullptr);
        dsp_->set_capture_limit(256);
        ASSERT_TRUE(dsp_->SetInputSignal(sim::InputKind::Analog, 0, sim::Signal::Constant(kInput)));
        // A client of every channel keeps the ring, and with it the DSP, running.
        WriteRegister(core_, kRegPlayEnable, 0xFFFFFFFF);
        WriteRegister(core_, kRegRecordEnable, 0xFFFFFFFF);
        ASSERT_EQ(StartDma(core_), 1);
    }
    void TearDown() override {
        if (core_ != nullptr) StopDma(core_);
        PluggedCard::TearDown();
    }
    int32_t Set(int32_t target, int32_t index, int32_t kind, int32_t value, int32_t sub = 0) {
        return SetMixerValue(core_, MixerAddress{target, index, kind, sub}, value);
    }
    // The newest sample of physical output `o`, left or right, after a few halves.
    int32_t Heard(int32_t o, int side) {
        machine_.RunFor(10 * sim::kMilli);
        std::vector<int32_t> samples = dsp_->output(static_cast<uint32_t>(2 * o + side));
        return samples.empty() ? INT32_MIN : samples.back();
    }

    sim::DspUnit* dsp_ = nullptr;
};

// Table channel 0 is analog input 0; its default pan (even channel) is hard left. Output 0 takes
// the master sum.
TEST_F(MixerSound, FaderPanMuteSoloAndOutputVolumeOnTheMaster) {
    ASSERT_EQ(MixerOf(core_).dsp.level, 2);
    ASSERT_EQ(Set(kTargetOutput, 0, kOutRoute, kSourceFirstSum), 1);
    EXPECT_EQ(Heard(0, 0), kInput);
    EXPECT_EQ(Heard(0, 1), 0);

    Set(kTargetChannel, 0, kChnFader, 0x4000);
    EXPECT_EQ(Heard(0, 0), kInput / 2);
    Set(kTargetChannel, 0, kChnGain, 0x4000);
    EXPECT_EQ(Heard(0, 0), kInput / 4);
    Set(kTargetChannel, 0, kChnGain, 0x8000);
    Set(kTargetChannel, 0, kChnFader, 0x8000);

    Set(kTargetChannel, 0, kChnPan, 0xFFFF);  // hard right
    EXPECT_EQ(Heard(0, 0), 0);
    EXPECT_EQ(Heard(0, 1), kInput);
    Set(kTargetChannel, 0, kChnPan, 0);

    Set(kTargetChannel, 0, kChnMute, 1);
    EXPECT_EQ(Heard(0, 0), 0);
    Set(kTargetChannel, 0, kChnMute, 0);
    EXPECT_EQ(Heard(0, 0), kInput);

    Set(kTargetChannel, 1, kChnSolo, 1);  // another channel soloed: ours leaves the master
    EXPECT_EQ(Heard(0, 0), 0);
    Set(kTargetChannel, 1, kChnSolo, 0);
    EXPECT_EQ(Heard(0, 0), kInput);

    Set(kTargetOutput, 0, kOutVolLeft, 0x4000);
    EXPECT_EQ(Heard(0, 0), kInput / 2);
    Set(kTargetOutput, 0, kOutMute, 1);
    EXPECT_EQ(Heard(0, 0), 0);
}

// A send feeds an aux bus that another output takes; pre-fader sends keep sounding when the
// channel's fader is down, post-fader ones follow it.
TEST_F(MixerSound, SendsReachTheAuxBusBeforeOrAfterTheFader) {
    ASSERT_EQ(Set(kTargetOutput, 1, kOutRoute, kSourceFirstSum + 1), 1);  // aux 0/1
    EXPECT_EQ(Heard(1, 0), 0);
    Set(kTargetChannel, 0, kChnSend, 0x8000, 0);  // aux bus 0 = left of the stereo sum
    EXPECT_EQ(Heard(1, 0), kInput);
    Set(kTargetChannel, 0, kChnFader, 0);
    EXPECT_EQ(Heard(1, 0), 0);
    Set(kTargetChannel, 0, kChnBusPre, 1, 0);
    EXPECT_EQ(Heard(1, 0), kInput);
    Set(kTargetSum, 2, kSumVol, 0x4000);  // the bus's own volume
    EXPECT_EQ(Heard(1, 0), kInput / 2);
}

// Routing: an output plays what it is routed to, and two outputs may share one sum.
TEST_F(MixerSound, OutputsPlayTheirRoutedSources) {
    ASSERT_EQ(Set(kTargetOutput, 2, kOutRoute, 8), 1);  // record pair 8: analog inputs 0 and 1
    EXPECT_EQ(Heard(2, 0), kInput);
    EXPECT_EQ(Heard(2, 1), 0);
    ASSERT_EQ(Set(kTargetOutput, 0, kOutRoute, kSourceFirstSum), 1);
    ASSERT_EQ(Set(kTargetOutput, 3, kOutRoute, kSourceFirstSum), 1);
    EXPECT_EQ(Heard(0, 0), kInput);
    EXPECT_EQ(Heard(3, 0), kInput);
    ASSERT_EQ(Set(kTargetOutput, 3, kOutRoute, kSourceNone), 1);
    EXPECT_EQ(Heard(3, 0), 0);
    EXPECT_EQ(dsp_->counters().write_order_faults, 0u) << dsp_->last_fault();
}

}  // namespace
}  // namespace nelvo8
