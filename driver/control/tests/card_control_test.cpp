// The card control device of a card brought up by the driver, driven with device-control
// requests as a control program sends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "driver/tests/machine_helpers.h"
#include "driver/control/card_control.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/register_access.h"
#include "driver/mixer/mixer.h"
#include "driver/core/parameters.h"
#include "driver/support/pool_tags.h"
#include "driver/tests/plugged_card.h"
#include "driver/core/transport.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/thread.h"
#include "platform/user/io.h"
#include "sim/card/card_model.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"
#include "sim/registry_hive.h"

namespace nelvo8 {
namespace {

using test_support::Join;


struct Reply {
    kern::NtStatus status;
    uint64_t information;
};

// One request from kernel mode, which counts as an administrator's.
Reply SendTo(kern::DeviceObject* device, uint32_t code, const void* in, uint32_t in_length, void* out,
             uint32_t out_length) {
    kern::IoStatusBlock iosb{};
    iosb.Status = kern::STATUS_PENDING;
    iosb.Information = 0xDEAD;
    kern::Irp* irp = kern::BuildDeviceIoControlRequest(code, device, const_cast<void*>(in), in_length, out,
                                                       out_length, false, nullptr, &iosb);
    EXPECT_NE(irp, nullptr);
    if (irp == nullptr) return {kern::STATUS_UNSUCCESSFUL, 0};
    kern::NtStatus returned = kern::CallDriver(device, irp);
    EXPECT_EQ(returned, iosb.Status);
    EXPECT_FALSE(kern::MutexOwnedByCaller(&Globals()->control_mutex));
    return {iosb.Status, iosb.Information};
}

// What the pool holds, so a test can show that a request left no allocation behind.
struct PoolPicture {
    size_t allocations = 0;
    size_t bytes = 0;
    bool operator==(const PoolPicture&) const = default;
    static PoolPicture Now() {
        PoolPicture p;
        for (const auto& a : kern::inspect::AllLivePoolAllocations()) {
            ++p.allocations;
            p.bytes += a.bytes;
        }
        return p;
    }
};

class CardControl : public PluggedCard {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PluggedCard::SetUp());
        device_ = inst_->control_device[0];
        ASSERT_NE(device_, nullptr);
    }

    Reply Send(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length) {
        return SendTo(device_, code, in, in_length, out, out_length);
    }

    CardCtlMixerAnswer GetMixer(int32_t target, int32_t index, int32_t kind, int32_t sub, Reply* reply = nullptr) {
        CardCtlMixerGet q{0xFFFFFFFF, target, index, kind, sub};
        CardCtlMixerAnswer a{0x55, 0x55};
        Reply r = Send(CARDCTL_GET_MIXER_VALUE, &q, sizeof q, &a, sizeof a);
        if (reply != nullptr) *reply = r;
        return a;
    }
    CardInfo& Record() { return *CardInfoRecord(core_->card_number); }

    CardCtlMeterRecord Meter(uint32_t code, const CardCtlMeterRecord& in) {
        CardCtlMeterRecord out;
        std::memset(&out, 0xAB, sizeof out);
        Reply r = Send(code, &in, sizeof in, &out, sizeof out);
        EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
        EXPECT_EQ(r.information, sizeof out);
        return out;
    }
    // A first request of a client: the given entries asked for, no references yet.
    static CardCtlMeterRecord Ask(std::initializer_list<uint32_t> entries) {
        CardCtlMeterRecord rec{};
        for (uint32_t e : entries) rec.entries[e].attach_request = 1;
        return rec;
    }
    // The meters an entry reads: the pairs in the order record, play of group 0, then group 1.
    StreamPair& PairOf(uint32_t entry) {
        WaveGroup& g = core_->groups[entry / 16];
        return (entry % 16) < 8 ? g.record[(entry % 8) / 2] : g.play[(entry % 8) / 2];
    }
    MeterSlots& SlotsOf(uint32_t entry) {
        return entry < kMeterPairEntries ? PairMeterOf(&PairOf(entry)).meter : MetersOf(core_).bus[(entry - 32) / 2];
    }
    // Every meter slot of the card, to show that a request changed none.
    std::vector<uint8_t> AllSlots() {
        std::vector<uint8_t> all;
        auto add = [&](const MeterSlots& m) {
            const auto* p = reinterpret_cast<const uint8_t*>(&m);
            all.insert(all.end(), p, p + sizeof m);
        };
        for (WaveGroup& g : core_->groups) {
            for (StreamPair& p : g.record) add(PairMeterOf(&p).meter);
            for (StreamPair& p : g.play) add(PairMeterOf(&p).meter);
        }
        for (MeterSlots& b : MetersOf(core_).bus) add(b);
        return all;
    }

    kern::DeviceObject* device_ = nullptr;
};

TEST_F(CardControl, VersionAnswersTwoBytesAndRefusesAnyOtherOutputSize) {
    uint8_t out[8];
    std::memset(out, 0xAB, sizeof out);
    Reply r = Send(CARDCTL_GET_VERSION, nullptr, 0, out, 2);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 2u);
    uint16_t version = 0;
    std::memcpy(&version, out, 2);
    EXPECT_EQ(version, kCardControlProductNumber);
    EXPECT_EQ(out[2], 0xAB);

    for (uint32_t size : {0u, 1u, 4u, 8u}) {
        SCOPED_TRACE(size);
        std::memset(out, 0xAB, sizeof out);
        r = Send(CARDCTL_GET_VERSION, nullptr, 0, size > 0 ? out : nullptr, size);
        EXPECT_EQ(r.status, kern::STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(out[0], 0xAB);
    }
}

TEST_F(CardControl, ConfigurableOnlyWhileNoStreamIsOpen) {
    uint32_t answer = 7;
    Reply r = Send(CARDCTL_QUERY_CONFIGURABLE, nullptr, 0, &answer, sizeof answer);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(answer, 1u);

    StreamPair* pair = &core_->groups[0].play[0];
    PairClient client{};
    client.format = [](StreamPair* p, const StreamRequest*) {
        p->client.transfer = [](StreamPair* q, uint32_t samples) { MoveTransfer(q, samples); };
    };
    StreamRequest request{1, 2, 48000, 4, 8, 0, 0};
    uint32_t rate = 0;
    ASSERT_EQ(OpenStream(pair, &request, &client, &rate), 1);
    answer = 7;
    r = Send(CARDCTL_QUERY_CONFIGURABLE, nullptr, 0, &answer, sizeof answer);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(answer, 0u);
    CloseStream(pair);

    answer = 7;
    EXPECT_EQ(Send(CARDCTL_QUERY_CONFIGURABLE, nullptr, 0, &answer, 3).status, kern::STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(answer, 7u);
    r = Send(CARDCTL_QUERY_CONFIGURABLE, nullptr, 0, &answer, sizeof answer);
    EXPECT_EQ(answer, 1u);
}

// The record goes out whole with the three live fields taken from the running card, never from
// the stored copies; a larger buffer gets the record and nothing after it.
TEST_F(CardControl, CardInfoCarriesTheLiveFields) {
    machine_.RunFor(50 * sim::kMilli);
    Record().block_interrupts = 0x7777;
    Record().wc_term = 0x55;
    Record().wc_mode = 0x66;
    core_->counters.block = 1234;
    const CardInfo stored = Record();

    std::vector<uint8_t> out(1000, 0xCD);
    Reply r = Send(CARDCTL_GET_CARD_INFO, nullptr, 0, out.data(), static_cast<uint32_t>(out.size()));
    ASSERT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 924u);
    CardInfo got;
    std::memcpy(&got, out.data(), sizeof got);
    EXPECT_EQ(got.block_interrupts, 1234);
    EXPECT_EQ(got.wc_term, static_cast<int32_t>(core_->clock.wc_term));
    EXPECT_EQ(got.wc_mode, static_cast<int32_t>(core_->clock.wc_mode));
    EXPECT_NE(got.wc_mode, 0x66);
    EXPECT_NE(got.wc_term, 0x55);
    EXPECT_EQ(std::memcmp(&got, &stored, offsetof(CardInfo, block_interrupts)), 0);
    EXPECT_EQ(std::memcmp(&got.reserved_420, &stored.reserved_420, sizeof got.reserved_420), 0);
    for (size_t i = 924; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCD) << i;

    std::fill(out.begin(), out.end(), 0xCD);
    r = Send(CARDCTL_GET_CARD_INFO, nullptr, 0, out.data(), 923);
    EXPECT_EQ(r.status, kern::STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(out[0], 0xCD);
}

// A record from the Manager replaces the card's, but the identity and the interrupt counter stay
// the driver's; a short record changes nothing.
TEST_F(CardControl, SetCardInfoKeepsTheDriversOwnFields) {
    CardInfo info;
    ASSERT_EQ(Send(CARDCTL_GET_CARD_INFO, nullptr, 0, &info, sizeof info).status, kern::STATUS_SUCCESS);
    const HardwareIdentity identity = Record().identity;
    const int32_t interrupts = Record().block_interrupts;
    const int32_t conflict = Record().msg_dev_conflict;

    CardInfo changed = info;
    changed.msg_dev_conflict = conflict != 0 ? 0 : 1;
    changed.identity.vendor ^= 0xFFFF;
    changed.identity.hardware_type = 99;
    changed.block_interrupts = interrupts + 500;
    Reply r = Send(CARDCTL_SET_CARD_INFO, &changed, 923, nullptr, 0);
    EXPECT_EQ(r.status, kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Record().msg_dev_conflict, conflict);

    std::vector<uint8_t> longer(1000, 0);
    std::memcpy(longer.data(), &changed, sizeof changed);
    r = Send(CARDCTL_SET_CARD_INFO, longer.data(), static_cast<uint32_t>(longer.size()), nullptr, 0);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(Record().msg_dev_conflict, changed.msg_dev_conflict);
    EXPECT_EQ(std::memcmp(&Record().identity, &identity, sizeof identity), 0);
    EXPECT_EQ(Record().block_interrupts, interrupts);
}

TEST_F(CardControl, MixerValuesRoundTripThroughTheDevice) {
    const int32_t before = GetMixer(kTargetChannel, 3, kChnFader, 0).value;
    const int32_t wanted = before == 0x4000 ? 0x2000 : 0x4000;
    CardCtlMixerSet set{0xFFFFFFFF, kTargetChannel, 3, kChnFader, 0, wanted};
    CardCtlMixerAnswer a{0x55, 0x55};
    Reply r = Send(CARDCTL_SET_MIXER_VALUE, &set, sizeof set, &a, sizeof a);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.value, 0);

    CardCtlMixerAnswer got = GetMixer(kTargetChannel, 3, kChnFader, 0, &r);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.value, wanted);
    int32_t direct = 0;
    EXPECT_EQ(GetMixerValue(core_, MixerAddress{kTargetChannel, 3, kChnFader, 0}, &direct), 1);
    EXPECT_EQ(direct, wanted);
}

// Requests the mixer cannot serve are still answered: status -10, value 0.
TEST_F(CardControl, MixerRefusalsAreAnsweredInTheRecord) {
    Reply r;
    CardCtlMixerAnswer a = GetMixer(kTargetSum, 0, 1, 0, &r);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    EXPECT_EQ(a.status, kCardCtlRefused);
    EXPECT_EQ(a.value, 0);

    a = GetMixer(kTargetChannel, kMixerIndexes, kChnFader, 0, &r);
    EXPECT_EQ(a.status, kCardCtlRefused);

    // A GET whose input is four bytes short.
    CardCtlMixerGet q{0, kTargetChannel, 0, kChnFader, 0};
    a = {0x55, 0x55};
    r = Send(CARDCTL_GET_MIXER_VALUE, &q, 16, &a, sizeof a);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    EXPECT_EQ(a.status, kCardCtlRefused);
    EXPECT_EQ(a.value, 0);

    // An answer buffer of the wrong size is no answer at all.
    for (uint32_t size : {4u, 16u}) {
        SCOPED_TRACE(size);
        uint8_t out[16];
        std::memset(out, 0xAB, sizeof out);
        r = Send(CARDCTL_GET_MIXER_VALUE, &q, sizeof q, out, size);
        EXPECT_EQ(r.status, kern::STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(out[0], 0xAB);
    }
    r = Send(CARDCTL_GET_MIXER_VALUE, &q, sizeof q, nullptr, 0);
    EXPECT_EQ(r.status, kern::STATUS_INVALID_PARAMETER);
}

// Hostile requests: unknown codes, codes not served, buffers too short or too long, valid values
// with the wrong answer size. None may change the card's record, its mixer or the pool.
TEST_F(CardControl, HostileRequestsChangeNothing) {
    const CardInfo info_before = Record();
    std::vector<int32_t> mixer_before(sizeof MixerOf(core_).table / sizeof(int32_t));
    std::memcpy(mixer_before.data(), MixerOf(core_).table, sizeof MixerOf(core_).table);
    const PoolPicture pool_before = PoolPicture::Now();

    std::vector<uint8_t> junk(4096, 0xFF);
    // A valid SET of a value other than the current one: only the answer size is wrong.
    CardCtlMixerSet set{0, kTargetChannel, 3, kChnFader, 0, MixerOf(core_).table[0][3][kChnFader][0] ^ 0x1234};
    CardInfo changed = info_before;
    changed.msg_dev_conflict = info_before.msg_dev_conflict != 0 ? 0 : 1;

    struct Case {
        const char* what;
        uint32_t code;
        const void* in;
        uint32_t in_length;
        uint32_t out_length;
        kern::NtStatus status;
    };
    const Case cases[] = {
        {"unknown function", 0xC211E004, junk.data(), 16, 16, kern::STATUS_INVALID_DEVICE_REQUEST},
        {"unknown function, out direct", 0xC211E06A, junk.data(), 16, 16, kern::STATUS_INVALID_DEVICE_REQUEST},
        {"other device type", 0xC210E000, nullptr, 0, 2, kern::STATUS_INVALID_DEVICE_REQUEST},
        {"version with another method", 0xC211E003, nullptr, 0, 2, kern::STATUS_INVALID_DEVICE_REQUEST},
        {"version without access bits", 0xC2112000, nullptr, 0, 2, kern::STATUS_INVALID_DEVICE_REQUEST},
        {"card info, empty output", CARDCTL_GET_CARD_INFO, nullptr, 0, 0, kern::STATUS_BUFFER_TOO_SMALL},
        {"card info, short output", CARDCTL_GET_CARD_INFO, junk.data(), 924, 400, kern::STATUS_BUFFER_TOO_SMALL},
        {"set card info, empty", CARDCTL_SET_CARD_INFO, nullptr, 0, 0, kern::STATUS_INVALID_PARAMETER},
        {"set card info, one byte short", CARDCTL_SET_CARD_INFO, &changed, 923, 0, kern::STATUS_INVALID_PARAMETER},
        {"configurable, long output", CARDCTL_QUERY_CONFIGURABLE, nullptr, 0, 5, kern::STATUS_BUFFER_TOO_SMALL},
        {"set mixer, short input", CARDCTL_SET_MIXER_VALUE, &set, 20, 8, kern::STATUS_SUCCESS},
        {"set mixer, long input", CARDCTL_SET_MIXER_VALUE, junk.data(), 28, 8, kern::STATUS_SUCCESS},
        {"set mixer, hostile address", CARDCTL_SET_MIXER_VALUE, junk.data(), 24, 8, kern::STATUS_SUCCESS},
        {"set mixer, long answer", CARDCTL_SET_MIXER_VALUE, &set, 24, 16, kern::STATUS_INVALID_PARAMETER},
        {"set mixer, short answer", CARDCTL_SET_MIXER_VALUE, &set, 24, 4, kern::STATUS_INVALID_PARAMETER},
        {"set mixer, no answer", CARDCTL_SET_MIXER_VALUE, &set, 24, 0, kern::STATUS_INVALID_PARAMETER},
        {"query, no room for the header", CARDCTL_QUERY, junk.data(), 16, 7, kern::STATUS_INVALID_PARAMETER},
        {"command, no answer", CARDCTL_COMMAND_NOLOCK, junk.data(), 16, 0, kern::STATUS_INVALID_PARAMETER},
        {"meter attach, short input", CARDCTL_METER_ATTACH, junk.data(), 1927, 1928, kern::STATUS_INVALID_PARAMETER},
        {"meter read, long output", CARDCTL_METER_READ, junk.data(), 1928, 1929, kern::STATUS_INVALID_PARAMETER},
        {"meter detach, short output", CARDCTL_METER_DETACH, junk.data(), 1928, 8, kern::STATUS_INVALID_PARAMETER},
        {"shared buffer of 4 GB", CARDCTL_ALLOC_SHARED_BUFFER, junk.data(), 52, 52, kern::STATUS_NO_MEMORY},
        {"shared buffer, short record", CARDCTL_ALLOC_SHARED_BUFFER, junk.data(), 51, 52, kern::STATUS_INVALID_PARAMETER},
        {"free a buffer never given", CARDCTL_FREE_SHARED_BUFFER, junk.data(), 52, 0, kern::STATUS_INVALID_PARAMETER},
        {"read a buffer never given", CARDCTL_READ_SHARED_BUFFER, junk.data(), 60, 16, kern::STATUS_INVALID_PARAMETER},
        {"registers, window 0xFFFFFFFF", CARDCTL_MAP_REGISTERS, junk.data(), 8, 8, kern::STATUS_INVALID_PARAMETER},
        {"unmap registers never mapped", CARDCTL_UNMAP_REGISTERS, junk.data(), 8, 0, kern::STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(c.out_length, 0xAB);
        Reply r = Send(c.code, c.in, c.in_length, out.empty() ? nullptr : out.data(), c.out_length);
        EXPECT_EQ(r.status, c.status);
        if (c.status == kern::STATUS_SUCCESS) {
            // Only the mixer cases succeed, and they answer "refused".
            ASSERT_EQ(r.information, 8u);
            CardCtlMixerAnswer a;
            std::memcpy(&a, out.data(), sizeof a);
            EXPECT_EQ(a.status, kCardCtlRefused);
        } else {
            EXPECT_EQ(r.information, 0u);
            for (uint8_t b : out) ASSERT_EQ(b, 0xAB);
        }
    }

    EXPECT_EQ(std::memcmp(&Record(), &info_before, sizeof info_before), 0);
    EXPECT_EQ(std::memcmp(MixerOf(core_).table, mixer_before.data(), sizeof MixerOf(core_).table), 0);
    EXPECT_TRUE(PoolPicture::Now() == pool_before);
}

// Each entry reaches its own pair and side, or its own stereo sum and side: a scan's peaks put
// into every slot come back at exactly the entry that owns them, and a second read finds them
// taken.
TEST_F(CardControl, MeterEntriesReadTheirOwnPairAndSideAndAReadTakesThePeaks) {
    CardCtlMeterRecord ask{};
    for (uint32_t e = 0; e < kMeterEntries; ++e) ask.entries[e].attach_request = 1;
    CardCtlMeterRecord rec = Meter(CARDCTL_METER_ATTACH, ask);
    EXPECT_EQ(rec.status, kCardCtlDone);
    for (uint32_t e = 0; e < kMeterEntries; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(rec.entries[e].state, kMeterEntryAttached);
        EXPECT_NE(rec.entries[e].slot_ref, 0u);
        EXPECT_EQ(SlotsOf(e).attached, 2);
        if (e < kMeterPairEntries) {
            EXPECT_NE(rec.entries[e].pair_ref, 0u);
            // Both sides name one pair, and no two pairs share a name.
            EXPECT_EQ(rec.entries[e].pair_ref, rec.entries[e ^ 1].pair_ref);
            if (e >= 2) {
                EXPECT_NE(rec.entries[e].pair_ref, rec.entries[e - 2].pair_ref);
            }
        } else {
            EXPECT_EQ(rec.entries[e].pair_ref, 0u);
        }
    }

    // What a scan would leave: values that tell the entry, the side and the field apart.
    for (uint32_t e = 0; e < kMeterEntries; e += 2) {
        for (MeterSlot& s : SlotsOf(e).slots) {
            if (s.in_use == 0) continue;
            for (int32_t side = 0; side < 2; ++side) {
                const int32_t v = static_cast<int32_t>(e + side) * 100;
                s.raw_peak[side] = v + 1;
                s.post_gain_peak[side] = v + 2;
                s.post_fader_peak[side] = v + 3;
                s.master_peak[side] = v + 4;
                s.analog_peak[side] = side;
            }
            s.changed = 1;
            s.running = e < 8 ? kMeterOtherClock : kMeterRunning;
        }
    }
    CardCtlMeterRecord read = Meter(CARDCTL_METER_READ, rec);
    EXPECT_EQ(read.status, kCardCtlDone);
    for (uint32_t e = 0; e < kMeterEntries; ++e) {
        SCOPED_TRACE(e);
        const CardCtlMeterEntry& a = read.entries[e];
        const int32_t v = static_cast<int32_t>(e) * 100;
        EXPECT_EQ(a.raw_peak, v + 1);
        EXPECT_EQ(a.post_gain_peak, v + 2);
        EXPECT_EQ(a.post_fader_peak, v + 3);
        EXPECT_EQ(a.master_peak, v + 4);
        EXPECT_EQ(a.analog_peak, static_cast<int32_t>(e % 2));
        EXPECT_EQ(a.state, e < 8 ? kMeterOtherClock : kMeterRunning);
        EXPECT_EQ(a.slot_ref, rec.entries[e].slot_ref);
    }
    // The changed flag belongs to the slot: the left entry takes it.
    EXPECT_EQ(read.entries[0].changed, 1);

    CardCtlMeterRecord again = Meter(CARDCTL_METER_READ, rec);
    for (uint32_t e = 0; e < kMeterEntries; ++e) {
        SCOPED_TRACE(e);
        const CardCtlMeterEntry& a = again.entries[e];
        EXPECT_EQ(a.raw_peak, 0);
        EXPECT_EQ(a.post_gain_peak, 0);
        EXPECT_EQ(a.post_fader_peak, 0);
        EXPECT_EQ(a.master_peak, 0);
        EXPECT_EQ(a.changed, 0);
        EXPECT_EQ(a.state, e < 8 ? kMeterOtherClock : kMeterRunning);
    }

    CardCtlMeterRecord gone = Meter(CARDCTL_METER_DETACH, rec);
    EXPECT_EQ(gone.status, kCardCtlDone);
    for (uint32_t e = 0; e < kMeterEntries; ++e) {
        SCOPED_TRACE(e);
        EXPECT_EQ(gone.entries[e].state, kMeterEntryDetached);
        EXPECT_EQ(gone.entries[e].slot_ref, 0u);
        EXPECT_EQ(gone.entries[e].attach_request, 0);
        EXPECT_EQ(SlotsOf(e).attached, 0);
        for (const MeterSlot& s : SlotsOf(e).slots) EXPECT_EQ(s.in_use, 0);
    }
    // The old references now name free slots: reading with them gives nothing.
    CardCtlMeterRecord stale = Meter(CARDCTL_METER_READ, rec);
    EXPECT_EQ(std::memcmp(&stale.entries, &rec.entries, sizeof rec.entries), 0);
}

// The same record sent again keeps the slots it holds; a slot that did not start, or that the
// caller no longer shows as attached, starts over; an entry no longer asked for is let go.
TEST_F(CardControl, MeterAttachAgainKeepsWhatRunsAndRedoesTheRest) {
    CardCtlMeterRecord rec = Meter(CARDCTL_METER_ATTACH, Ask({0, 1, 10, 32}));
    MeterSlot& left = PairMeterOf(&PairOf(0)).meter.slots[0];
    MeterSlot& right = PairMeterOf(&PairOf(1)).meter.slots[1];
    ASSERT_EQ(left.in_use, 1);
    ASSERT_EQ(right.in_use, 1);
    left.raw_peak[0] = 77;
    right.raw_peak[1] = 88;
    right.start_result = kCardCtlUnavailable;
    MetersOf(core_).bus[0].slots[0].raw_peak[0] = 99;

    CardCtlMeterRecord second = Meter(CARDCTL_METER_ATTACH, rec);
    EXPECT_EQ(second.status, kCardCtlDone);
    // The slot that started over is a new attachment with a reference of its own; every other
    // entry is answered as it was.
    EXPECT_NE(second.entries[1].slot_ref, rec.entries[1].slot_ref);
    EXPECT_EQ(second.entries[1].slot_ref & 0xFF, rec.entries[1].slot_ref & 0xFF);
    CardCtlMeterRecord expected = rec;
    expected.entries[1].slot_ref = second.entries[1].slot_ref;
    EXPECT_EQ(std::memcmp(&second.entries, &expected.entries, sizeof rec.entries), 0);
    rec = second;
    EXPECT_EQ(left.raw_peak[0], 77);  // kept
    EXPECT_EQ(right.raw_peak[1], 0);  // started over
    EXPECT_EQ(right.start_result, kCardCtlDone);
    EXPECT_EQ(MetersOf(core_).bus[0].slots[0].raw_peak[0], 99);
    EXPECT_EQ(PairMeterOf(&PairOf(0)).meter.attached, 2);
    EXPECT_EQ(SlotsOf(10).attached, 1);
    EXPECT_EQ(MetersOf(core_).bus[0].attached, 1);

    // After a read of a pair that is not running the caller's record shows state 0.
    rec.entries[0].state = kMeterStopped;
    rec.entries[10].attach_request = 0;
    rec.entries[32].attach_request = 0;
    CardCtlMeterRecord third = Meter(CARDCTL_METER_ATTACH, rec);
    EXPECT_EQ(third.entries[0].state, kMeterEntryAttached);
    EXPECT_EQ(left.in_use, 1);
    EXPECT_EQ(left.raw_peak[0], 0);
    EXPECT_EQ(PairMeterOf(&PairOf(0)).meter.attached, 2);
    EXPECT_EQ(third.entries[10].state, kMeterEntryDetached);
    EXPECT_EQ(third.entries[10].slot_ref, 0u);
    EXPECT_EQ(SlotsOf(10).attached, 0);
    EXPECT_EQ(third.entries[32].state, kMeterEntryDetached);
    EXPECT_EQ(MetersOf(core_).bus[0].attached, 0);
}

// Sixteen clients may watch one channel or one sum; the seventeenth is told there is no room,
// and gets in once one of the others leaves.
TEST_F(CardControl, MeterSeventeenthAttachFindsNoSlot) {
    for (uint32_t entry : {6u, 37u}) {
        SCOPED_TRACE(entry);
        std::vector<CardCtlMeterRecord> clients;
        for (uint32_t i = 0; i < kMeterSlotsPerOwner; ++i) {
            clients.push_back(Meter(CARDCTL_METER_ATTACH, Ask({entry})));
            EXPECT_EQ(clients.back().entries[entry].state, kMeterEntryAttached);
            for (size_t j = 0; j + 1 < clients.size(); ++j) {
                EXPECT_NE(clients[j].entries[entry].slot_ref, clients.back().entries[entry].slot_ref);
            }
        }
        CardCtlMeterRecord late = Meter(CARDCTL_METER_ATTACH, Ask({entry}));
        EXPECT_EQ(late.status, kCardCtlDone);
        EXPECT_EQ(late.entries[entry].state, kMeterEntryNoSlot);
        EXPECT_EQ(late.entries[entry].slot_ref, 0u);
        EXPECT_EQ(SlotsOf(entry).attached, 16);

        Meter(CARDCTL_METER_DETACH, clients[5]);
        EXPECT_EQ(SlotsOf(entry).attached, 15);
        late = Meter(CARDCTL_METER_ATTACH, late);
        EXPECT_EQ(late.entries[entry].state, kMeterEntryAttached);
        // The freed slot, under a reference the one who left cannot use any more.
        EXPECT_EQ(late.entries[entry].slot_ref & 0xFF, clients[5].entries[entry].slot_ref & 0xFF);
        EXPECT_NE(late.entries[entry].slot_ref, clients[5].entries[entry].slot_ref);
        EXPECT_EQ(SlotsOf(entry).attached, 16);
    }
}

// References the driver never gave to that entry, or that no longer hold: whatever a record
// carries, no request touches a slot it does not name.
TEST_F(CardControl, ForgedOrStaleMeterReferencesChangeNoSlot) {
    const CardCtlMeterRecord owner = Meter(CARDCTL_METER_ATTACH, Ask({0, 1, 2, 32, 34}));
    CardCtlMeterRecord passing = Meter(CARDCTL_METER_ATTACH, Ask({4}));
    Meter(CARDCTL_METER_DETACH, passing);
    const uint64_t stale = passing.entries[4].slot_ref;
    ASSERT_NE(stale, 0u);
    // Another client takes the same slot: the old reference must not reach it.
    const CardCtlMeterRecord successor = Meter(CARDCTL_METER_ATTACH, Ask({4}));
    ASSERT_EQ(successor.entries[4].state, kMeterEntryAttached);
    ASSERT_NE(successor.entries[4].slot_ref, stale);
    ASSERT_EQ(successor.entries[4].slot_ref & 0xFF, stale & 0xFF);
    // Peaks waiting in every slot, so that a read through a wrong door would take them.
    for (uint32_t e : {0u, 1u, 2u, 4u, 32u, 34u}) {
        for (MeterSlot& s : SlotsOf(e).slots) {
            s.raw_peak[0] = s.raw_peak[1] = 500;
            s.master_peak[0] = s.master_peak[1] = 600;
            s.changed = 1;
        }
    }
    const std::vector<uint8_t> before = AllSlots();

    const uint64_t ref0 = owner.entries[0].slot_ref;
    const uint64_t ref32 = owner.entries[32].slot_ref;
    struct Case {
        const char* what;
        uint32_t entry;
        uint64_t slot_ref;
        uint64_t pair_ref;
        bool foreign_pair;  // answered as refused
    };
    const Case cases[] = {
        {"another pair's slot", 4, ref0, 0, false},
        {"the right pair's slot under another pair's name", 0, ref0, owner.entries[2].pair_ref, true},
        {"a made-up pair name", 1, owner.entries[1].slot_ref, 0x1234, true},
        {"all ones", 0, ~uint64_t{0}, 0, false},
        {"all ones as the pair too", 0, ref0, ~uint64_t{0}, true},
        {"slot number past the end", 0, ref0 + 16, 0, false},
        {"slot number far past the end", 0, ref0 | 0xFF, 0, false},
        {"a free slot of the right pair", 0, ref0 + 9, 0, false},
        {"a slot detached and taken again since", 4, stale, 0, false},
        {"a sum's slot at a pair", 0, ref32, 0, false},
        {"a pair's slot at a sum", 32, ref0, 0, false},
        {"another sum's slot", 34, ref32, 0, false},
        {"only the high word", 0, ref0 & 0xFFFFFFFF00000000ull, 0, false},
        {"only the low word", 0, ref0 & 0xFFFFFFFFull, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t code : {CARDCTL_METER_DETACH, CARDCTL_METER_READ, CARDCTL_METER_ATTACH, CARDCTL_METER_LEGACY}) {
            SCOPED_TRACE(code);
            CardCtlMeterRecord rec{};
            rec.entries[c.entry].slot_ref = c.slot_ref;
            rec.entries[c.entry].pair_ref = c.pair_ref;
            rec.entries[c.entry].state = kMeterEntryAttached;
            // A request of 0 asks an attach to let the slot go.
            CardCtlMeterRecord answer = Meter(code, rec);
            EXPECT_EQ(answer.status, code == CARDCTL_METER_LEGACY ? kCardCtlNotSupported : kCardCtlDone);
            if (code != CARDCTL_METER_LEGACY && c.foreign_pair) {
                EXPECT_EQ(answer.entries[c.entry].state, kCardCtlRefused);
            }
            if (code == CARDCTL_METER_READ) {
                EXPECT_EQ(answer.entries[c.entry].raw_peak, 0);
            }
            ASSERT_TRUE(AllSlots() == before);
        }
    }
    // The owner's own references still work after all that.
    CardCtlMeterRecord read = Meter(CARDCTL_METER_READ, owner);
    EXPECT_EQ(read.entries[0].raw_peak, 500);
    EXPECT_EQ(read.entries[34].master_peak, 600);
}

// Meter requests of control programs, each in a process of its own.
class MeterPrograms : public CardControl {
  protected:
    void TearDown() override {
        for (sim::Process* p : sim::ProcessTable::For(machine_).All()) p->End();
        CardControl::TearDown();
    }
    sim::Process& Program(const char* name) {
        return sim::ProcessTable::For(machine_).Create(name, sim::UserIdentity{"user", false});
    }
    user::Handle Open(sim::Process& p) {
        sim::ProcessScope as(p);
        user::Handle h = user::kNullHandle;
        EXPECT_EQ(user::OpenDevice("\\\\.\\nelvo8Crd000", &h), kern::STATUS_SUCCESS);
        return h;
    }
    CardCtlMeterRecord Meter(sim::Process& p, user::Handle h, uint32_t code, const CardCtlMeterRecord& in) {
        sim::ProcessScope as(p);
        CardCtlMeterRecord out;
        std::memset(&out, 0xAB, sizeof out);
        uint32_t returned = 0;
        EXPECT_EQ(user::DeviceIoControl(h, code, &in, sizeof in, &out, sizeof out, &returned), kern::STATUS_SUCCESS);
        EXPECT_EQ(returned, sizeof out);
        return out;
    }
    MeterSlot& SlotAt(uint32_t entry, uint64_t ref) { return SlotsOf(entry).slots[ref & 0xFF]; }
};

// A reference is easy to guess, so holding one proves nothing: only the program that attached a
// slot reads, clears, detaches or keeps it, through any of its handles; to every other program
// the reference is as good as a made-up one.
TEST_F(MeterPrograms, ASlotServesOnlyTheProgramThatAttachedIt) {
    sim::Process& manager = Program("manager");
    const user::Handle mine = Open(manager);
    const user::Handle also_mine = Open(manager);
    sim::Process& snoop = Program("snoop");
    const user::Handle theirs = Open(snoop);

    const CardCtlMeterRecord rec = Meter(manager, mine, CARDCTL_METER_ATTACH, Ask({0, 1, 32}));
    for (uint32_t e : {0u, 1u, 32u}) {
        ASSERT_EQ(rec.entries[e].state, kMeterEntryAttached);
        MeterSlot& s = SlotAt(e, rec.entries[e].slot_ref);
        s.raw_peak[e % 2] = 500;
        s.master_peak[e % 2] = 600;
        s.changed = 1;
    }
    const std::vector<uint8_t> before = AllSlots();

    struct Case {
        const char* what;
        uint32_t code;
        int32_t request;  // for an attach: 0 lets the slot go, 1 keeps it
    };
    const Case cases[] = {
        {"read", CARDCTL_METER_READ, 1},
        {"detach", CARDCTL_METER_DETACH, 1},
        {"attach letting go", CARDCTL_METER_ATTACH, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardCtlMeterRecord q = rec;
        for (uint32_t e : {0u, 1u, 32u}) q.entries[e].attach_request = c.request;
        const CardCtlMeterRecord a = Meter(snoop, theirs, c.code, q);
        EXPECT_EQ(a.status, kCardCtlDone);
        for (uint32_t e : {0u, 1u, 32u}) {
            SCOPED_TRACE(e);
            EXPECT_EQ(a.entries[e].raw_peak, rec.entries[e].raw_peak);
            // Answered as for any reference that names no slot of the caller.
            if (c.code == CARDCTL_METER_ATTACH) {
                EXPECT_EQ(a.entries[e].state, kMeterEntryDetached);
                EXPECT_EQ(a.entries[e].slot_ref, 0u);
            } else {
                EXPECT_EQ(std::memcmp(&a.entries[e], &q.entries[e], sizeof a.entries[e]), 0);
            }
        }
        ASSERT_TRUE(AllSlots() == before);
    }

    // Attaching with the manager's references gets the snoop slots of its own, not the manager's.
    const CardCtlMeterRecord own = Meter(snoop, theirs, CARDCTL_METER_ATTACH, rec);
    for (uint32_t e : {0u, 1u, 32u}) {
        SCOPED_TRACE(e);
        EXPECT_EQ(own.entries[e].state, kMeterEntryAttached);
        EXPECT_NE(own.entries[e].slot_ref & 0xFF, rec.entries[e].slot_ref & 0xFF);
        EXPECT_EQ(SlotAt(e, rec.entries[e].slot_ref).raw_peak[e % 2], 500);
    }
    EXPECT_EQ(SlotsOf(0).attached, 4);
    EXPECT_EQ(SlotsOf(32).attached, 2);
    const CardCtlMeterRecord snooped = Meter(snoop, theirs, CARDCTL_METER_READ, own);
    EXPECT_EQ(snooped.entries[0].raw_peak, 0);
    EXPECT_EQ(snooped.entries[32].master_peak, 0);

    // The manager's second handle reaches what its first attached.
    const CardCtlMeterRecord read = Meter(manager, also_mine, CARDCTL_METER_READ, rec);
    EXPECT_EQ(read.entries[0].raw_peak, 500);
    EXPECT_EQ(read.entries[1].master_peak, 600);
    EXPECT_EQ(read.entries[32].master_peak, 600);
    EXPECT_EQ(read.entries[0].changed, 1);
    const CardCtlMeterRecord gone = Meter(manager, also_mine, CARDCTL_METER_DETACH, rec);
    EXPECT_EQ(gone.entries[0].state, kMeterEntryDetached);
    EXPECT_EQ(SlotsOf(0).attached, 2);
    EXPECT_EQ(SlotsOf(32).attached, 1);
    for (uint32_t e : {0u, 1u, 32u}) EXPECT_EQ(SlotAt(e, own.entries[e].slot_ref).in_use, 1);
}

// A program that asks for a channel or a sum again and again stops at its share, whichever of
// its handles it asks through, and the slots left over serve the next program.
TEST_F(MeterPrograms, AProgramGetsNoMoreThanItsShareOfAPairOrSum) {
    sim::Process& greedy = Program("greedy");
    const user::Handle handles[] = {Open(greedy), Open(greedy)};
    sim::Process& manager = Program("manager");
    const user::Handle mh = Open(manager);
    for (uint32_t entry : {6u, 37u}) {
        SCOPED_TRACE(entry);
        std::vector<CardCtlMeterRecord> taken;
        for (uint32_t i = 0; i < kMeterSlotsPerProcess; ++i) {
            taken.push_back(Meter(greedy, handles[i % 2], CARDCTL_METER_ATTACH, Ask({entry})));
            ASSERT_EQ(taken.back().entries[entry].state, kMeterEntryAttached);
        }
        // Answered as a full slot table is.
        CardCtlMeterRecord more = Meter(greedy, handles[0], CARDCTL_METER_ATTACH, Ask({entry}));
        EXPECT_EQ(more.status, kCardCtlDone);
        EXPECT_EQ(more.entries[entry].state, kMeterEntryNoSlot);
        EXPECT_EQ(more.entries[entry].slot_ref, 0u);
        EXPECT_EQ(Meter(greedy, handles[1], CARDCTL_METER_ATTACH, Ask({entry})).entries[entry].state,
                  kMeterEntryNoSlot);
        EXPECT_EQ(SlotsOf(entry).attached, static_cast<int32_t>(kMeterSlotsPerProcess));

        EXPECT_EQ(Meter(manager, mh, CARDCTL_METER_ATTACH, Ask({entry})).entries[entry].state, kMeterEntryAttached);

        // Once it lets one go, it may take one again.
        Meter(greedy, handles[1], CARDCTL_METER_DETACH, taken[0]);
        more = Meter(greedy, handles[0], CARDCTL_METER_ATTACH, more);
        EXPECT_EQ(more.entries[entry].state, kMeterEntryAttached);
        EXPECT_EQ(SlotsOf(entry).attached, static_cast<int32_t>(kMeterSlotsPerProcess) + 1);
    }
    // Both sides of one pair come from the same share.
    const CardCtlMeterRecord pair = Meter(greedy, handles[0], CARDCTL_METER_ATTACH, Ask({8, 9}));
    const CardCtlMeterRecord again = Meter(greedy, handles[1], CARDCTL_METER_ATTACH, Ask({8, 9}));
    const CardCtlMeterRecord third = Meter(greedy, handles[0], CARDCTL_METER_ATTACH, Ask({8, 9}));
    for (uint32_t e : {8u, 9u}) {
        EXPECT_EQ(pair.entries[e].state, kMeterEntryAttached);
        EXPECT_EQ(again.entries[e].state, kMeterEntryAttached);
        EXPECT_EQ(third.entries[e].state, kMeterEntryNoSlot);
    }
}

// Numbered requests: every argument is range-checked before use, a short request or a short
// answer buffer is refused in the answer, and numbers not served answer with only the header.
TEST_F(CardControl, NumberedRequestsCheckEveryArgument) {
    const uint32_t tdm_before = core_->sync_bus.tdm_mask;
    struct Case {
        const char* what;
        uint32_t code;
        CardCtlNumbered q;
        uint32_t in_length;
        uint32_t out_length;
        int32_t status;
        uint32_t n;
        uint64_t information;
    };
    const Case cases[] = {
        {"query number 1", CARDCTL_QUERY, {1, 0, 0, 0}, 16, 64, kCardCtlRefused, 0, 0},
        {"only three bytes", CARDCTL_COMMAND, {CMD_STREAM_PRESENT, 0, 0, 0}, 3, 64, kCardCtlRefused, 0, 0},
        {"pair present", CARDCTL_COMMAND, {CMD_STREAM_PRESENT, 1, 1, 3}, 20, 24, kCardCtlDone, 16, 24},
        {"pair present, unlocked", CARDCTL_COMMAND_NOLOCK, {CMD_STREAM_PRESENT, 1, 0, 0}, 20, 24, kCardCtlDone, 16, 24},
        {"pair present as a query", CARDCTL_QUERY, {CMD_STREAM_PRESENT, 1, 0, 0}, 20, 24, kCardCtlRefused, 0, 0},
        {"third group", CARDCTL_COMMAND, {CMD_STREAM_PRESENT, 2, 1, 0}, 20, 24, kCardCtlRefused, 0, 8},
        {"direction 2", CARDCTL_COMMAND, {CMD_STREAM_PRESENT, 0, 2, 0}, 20, 24, kCardCtlRefused, 0, 8},
        {"fifth pair", CARDCTL_COMMAND, {CMD_STREAM_PRESENT, 0, 1, 4}, 20, 24, kCardCtlRefused, 0, 8},
        {"pair present, short input", CARDCTL_COMMAND, {CMD_STREAM_PRESENT, 0, 1, 0}, 16, 24, kCardCtlRefused, 0, 8},
        {"pair present, short answer", CARDCTL_COMMAND, {CMD_STREAM_PRESENT, 0, 1, 0}, 20, 23, kCardCtlRefused, 0, 8},
        {"stream state", CARDCTL_COMMAND, {CMD_STREAM_STATE, 0, 1, 0}, 44, 48, kCardCtlDone, 40, 48},
        {"stream state, short answer", CARDCTL_COMMAND, {CMD_STREAM_STATE, 0, 1, 0}, 44, 47, kCardCtlRefused, 0, 8},
        {"tdm channel 32", CARDCTL_COMMAND, {CMD_TEST_TDM_GROUP, 32, 0, 0}, 12, 16, kCardCtlRefused, 0, 8},
        {"tdm channel 0xFFFFFFFF", CARDCTL_COMMAND, {CMD_TEST_TDM_GROUP, ~0u, 0, 0}, 12, 16, kCardCtlRefused, 0, 8},
        {"set tdm channel 40", CARDCTL_COMMAND, {CMD_SET_TDM_GROUP, 40, 1, 0}, 12, 8, kCardCtlRefused, 0, 8},
        {"set tdm, short input", CARDCTL_COMMAND, {CMD_SET_TDM_GROUP, 3, 1, 0}, 8, 8, kCardCtlRefused, 0, 8},
        {"play pair 8", CARDCTL_COMMAND, {CMD_GET_PAIR_SOURCE, 8, 0, 0}, 12, 16, kCardCtlRefused, 0, 8},
        {"set play pair 8", CARDCTL_COMMAND, {CMD_SET_PAIR_SOURCE, 8, 1, 0}, 12, 8, kCardCtlRefused, 0, 8},
        {"set pair source 99", CARDCTL_COMMAND, {CMD_SET_PAIR_SOURCE, 1, 99, 0}, 12, 8, kMixerInvalid, 0, 8},
        {"accepted 25", CARDCTL_COMMAND, {CMD_ACCEPTED_25, 0, 0, 0}, 4, 8, kCardCtlRefused, 0, 8},
        {"reserved 100", CARDCTL_COMMAND, {CMD_RESERVED, 0, 0, 0}, 4, 8, kCardCtlReservedNumber, 0, 8},
        {"register block past the window", CARDCTL_QUERY, {QRY_REGISTER_BLOCK, 0, 0xFF0, 8}, 16, 300, kCardCtlRefused, 0, 8},
        {"register block, second window", CARDCTL_QUERY, {QRY_REGISTER_BLOCK, 1, 0, 1}, 16, 300, kCardCtlRefused, 0, 8},
        {"register block of 65 words", CARDCTL_QUERY, {QRY_REGISTER_BLOCK, 0, 0, 65}, 16, 300, kCardCtlRefused, 0, 8},
        {"register block, offset wraps", CARDCTL_QUERY, {QRY_REGISTER_BLOCK, 0, 0xFFFFFFFC, 2}, 16, 300, kCardCtlRefused, 0, 8},
        {"register block, short answer", CARDCTL_QUERY, {QRY_REGISTER_BLOCK, 0, 0, 4}, 16, 275, kCardCtlRefused, 0, 8},
        {"register, unaligned", CARDCTL_QUERY, {QRY_REGISTER, 1, 0x82, 0}, 16, 20, kCardCtlRefused, 0, 8},
        {"register shadow of no register", CARDCTL_QUERY, {QRY_REGISTER, 0, 0x400, 0}, 16, 20, kCardCtlRefused, 0, 8},
        {"register read, kind 2", CARDCTL_QUERY, {QRY_REGISTER, 2, 0x80, 0}, 16, 20, kCardCtlRefused, 0, 8},
        {"clock names, short answer", CARDCTL_QUERY, {QRY_CLOCK_SOURCE_NAMES, 0, 0, 0}, 4, 9227, kCardCtlRefused, 0, 8},
        {"clock status, short answer", CARDCTL_QUERY, {QRY_CLOCK_STATUS, 0, 0, 0}, 4, 919, kCardCtlRefused, 0, 8},
        {"card ident", CARDCTL_QUERY_NOLOCK, {QRY_CARD_IDENT, 0, 0, 0}, 4, 28, kCardCtlDone, 20, 28},
        {"card ident, short answer", CARDCTL_QUERY, {QRY_CARD_IDENT, 0, 0, 0}, 4, 27, kCardCtlRefused, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> in(c.in_length + 64, 0);
        std::memcpy(in.data(), &c.q, sizeof c.q);
        std::vector<uint8_t> out(c.out_length, 0xAB);
        Reply r = Send(c.code, in.data(), c.in_length, out.data(), c.out_length);
        EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
        EXPECT_EQ(r.information, c.information);
        CardCtlNumberedAnswer head;
        std::memcpy(&head, out.data(), sizeof head);
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(head.length, c.n);
        for (size_t i = 8 + c.n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << i;
    }
    EXPECT_EQ(core_->sync_bus.tdm_mask, tdm_before);
}

TEST_F(CardControl, NumberedCommandsReachThePairsAndTheTdmBus) {
    // `data` counts the bytes after the number, `answer` those after the header.
    auto send = [&](uint32_t code, CardCtlNumbered q, uint32_t data, uint32_t answer) {
        std::vector<uint8_t> in(4 + data + sizeof q, 0);
        std::memcpy(in.data(), &q, sizeof q);
        std::vector<uint8_t> out(8 + answer, 0);
        Send(code, in.data(), 4 + data, out.data(), static_cast<uint32_t>(out.size()));
        return out;
    };
    auto word = [](const std::vector<uint8_t>& out, size_t k) {
        uint32_t w;
        std::memcpy(&w, out.data() + 8 + 4 * k, 4);
        return w;
    };
    auto status = [](const std::vector<uint8_t>& out) {
        int32_t s;
        std::memcpy(&s, out.data(), 4);
        return s;
    };

    // Play pair 6 is the third of the second group.
    StreamPair& pair = core_->groups[1].play[2];
    pair.total = 0x123456789ll;
    pair.flags = kPairOpen | kPairRunning | kPairAsio;
    auto state = send(CARDCTL_COMMAND, {CMD_STREAM_STATE, 1, 1, 2}, 40, 40);
    EXPECT_EQ(status(state), kCardCtlDone);
    EXPECT_EQ(word(state, 3), kStreamOwnerAsio);
    EXPECT_EQ(word(state, 4), 1u);
    EXPECT_EQ(word(state, 5), 1u);
    EXPECT_EQ(word(state, 6), 0u);
    EXPECT_EQ(word(state, 7), 0x23456789u);
    EXPECT_EQ(word(state, 8), 0x1u);
    pair.flags = 0;
    state = send(CARDCTL_COMMAND_NOLOCK, {CMD_STREAM_STATE, 1, 1, 2}, 40, 40);
    EXPECT_EQ(word(state, 3), kStreamOwnerNone);

    const int32_t wanted = pair.selected_source == 3 ? 4 : 3;
    auto set = send(CARDCTL_COMMAND, {CMD_SET_PAIR_SOURCE, 6, static_cast<uint32_t>(wanted), 0}, 8, 0);
    EXPECT_EQ(status(set), kCardCtlDone);
    EXPECT_EQ(pair.selected_source, wanted);
    auto get = send(CARDCTL_COMMAND, {CMD_GET_PAIR_SOURCE, 6, 0, 0}, 8, 8);
    EXPECT_EQ(status(get), kCardCtlDone);
    EXPECT_EQ(word(get, 0), 6u);
    EXPECT_EQ(word(get, 1), static_cast<uint32_t>(wanted));

    for (uint32_t channel : {0u, 31u}) {
        SCOPED_TRACE(channel);
        auto on = send(CARDCTL_COMMAND, {CMD_SET_TDM_GROUP, channel, 1, 0}, 8, 0);
        // A lone card may be refused the bus; the answer says which, and the mask agrees.
        const bool placed = (core_->sync_bus.tdm_mask >> channel) & 1u;
        EXPECT_EQ(status(on) == kCardCtlDone, placed);
        auto test = send(CARDCTL_COMMAND, {CMD_TEST_TDM_GROUP, channel, 0, 0}, 8, 8);
        EXPECT_EQ(status(test), kCardCtlDone);
        EXPECT_EQ(word(test, 1) != 0, placed);
        send(CARDCTL_COMMAND, {CMD_SET_TDM_GROUP, channel, 0, 0}, 8, 0);
        test = send(CARDCTL_COMMAND, {CMD_TEST_TDM_GROUP, channel, 0, 0}, 8, 8);
        EXPECT_EQ(word(test, 1), 0u);
    }
}


// A numbered request with `data` bytes after the number and room for `answer` bytes after the
// header; the answer buffer starts filled with 0xAB so that words left alone show.
struct NumberedReply {
    Reply reply;
    std::vector<uint8_t> out;
    int32_t Status() const {
        int32_t v;
        std::memcpy(&v, out.data(), 4);
        return v;
    }
    uint32_t Length() const {
        uint32_t v;
        std::memcpy(&v, out.data() + 4, 4);
        return v;
    }
    uint32_t Word(size_t k) const {
        uint32_t v;
        std::memcpy(&v, out.data() + 8 + 4 * k, 4);
        return v;
    }
};

class CardControlNumbered : public CardControl {
  protected:
    NumberedReply Numbered(uint32_t code, std::vector<uint32_t> words, uint32_t data, uint32_t answer) {
        words.resize(1 + (data + 3) / 4 + 4, 0);
        NumberedReply r;
        r.out.assign(8 + answer, 0xAB);
        r.reply = Send(code, words.data(), 4 + data, r.out.data(), static_cast<uint32_t>(r.out.size()));
        EXPECT_EQ(r.reply.status, kern::STATUS_SUCCESS);
        return r;
    }
};

TEST_F(CardControlNumbered, DmaSetupKeepsBlockCountsInRangeAndWaitsForAsioSessions) {
    const DmaGlobals saved = Dma();
    const CardInfo record_before = Record();
    struct Case {
        const char* what;
        int32_t blocks;
        int32_t holders;
        int32_t status;
        uint32_t running;  // the block count afterwards
    };
    const Case cases[] = {
        {"64 blocks", 64, 0, kCardCtlDone, 64},
        {"0 gets the default", 0, 0, kCardCtlDone, 16},
        {"1 gets the default", 1, 0, kCardCtlDone, 16},
        {"17 loses its low bit", 17, 0, kCardCtlDone, 16},
        {"300 gets the largest ring", 300, 0, kCardCtlDone, 256},
        {"held by an ASIO session", 8, 1, kCardCtlRefused, 256},
        {"negative count", -4, 0, kCardCtlDone, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dma().asio_holders = c.holders;
        const CardInfo other_before = *CardInfoRecord(5);
        auto set = Numbered(CARDCTL_COMMAND, {CMD_DMA_SETUP, static_cast<uint32_t>(c.blocks), 0, 0, 1}, 16, 0);
        EXPECT_EQ(set.Status(), c.status);
        EXPECT_EQ(set.Length(), 0u);
        EXPECT_EQ(Dma().block_count, c.running);
        EXPECT_EQ(Dma().ring_bytes, c.running * 64);
        EXPECT_EQ(core_->position.ring_length, c.running * 16);
        EXPECT_EQ(RegisterShadow(core_, kRegDmaBlocks), c.running);
        if (c.status == kCardCtlDone) {
            // Every card number's record takes the count the rings run with.
            for (uint32_t n : {0u, 5u, 7u}) EXPECT_EQ(CardInfoRecord(n)->dma_num_blocks, static_cast<int32_t>(c.running)) << n;
            EXPECT_EQ(CardInfoRecord(7)->dma_loopback, 1);
            EXPECT_EQ(RegisterShadow(core_, kRegCardControl) & kCardControlLoopback, kCardControlLoopback);
        } else {
            EXPECT_EQ(std::memcmp(CardInfoRecord(5), &other_before, sizeof other_before), 0);
        }
        auto query = Numbered(CARDCTL_QUERY_NOLOCK, {QRY_DMA_SETUP}, 0, 16);
        EXPECT_EQ(query.Status(), kCardCtlDone);
        EXPECT_EQ(query.Length(), 16u);
        EXPECT_EQ(query.Word(0), c.running);
        EXPECT_EQ(query.Word(3), 1u);
    }
    Dma().asio_holders = 0;
    auto short_in = Numbered(CARDCTL_COMMAND, {CMD_DMA_SETUP, 32, 0, 0, 0}, 12, 0);
    EXPECT_EQ(short_in.Status(), kCardCtlRefused);
    EXPECT_EQ(Dma().block_count, 16u);
    auto short_answer = Numbered(CARDCTL_QUERY, {QRY_DMA_SETUP}, 0, 15);
    EXPECT_EQ(short_answer.Status(), kCardCtlRefused);
    EXPECT_EQ(short_answer.reply.information, 8u);

    // The block count is shared by every test in the binary: put back what was there.
    Numbered(CARDCTL_COMMAND, {CMD_DMA_SETUP, saved.block_count, 0, 0, 0}, 16, 0);
    for (uint32_t n = 0; n < kMaxCards; ++n) CardInfoRecord(n)->dma_loopback = 0;
    Record() = record_before;
    Dma().asio_holders = saved.asio_holders;
    EXPECT_EQ(Dma().block_count, saved.block_count);
}

TEST_F(CardControlNumbered, MidiOutSourceChecksThePortAndSetsTheThruBits) {
    for (int j = 0; j < 3; ++j) core_->midi_out_source[j] = 7;
    ClearBits(core_, kRegMidiThru, 0x7);
    struct Case {
        const char* what;
        uint32_t port;
        int32_t source;
        uint32_t data;
        int32_t status;
        uint32_t thru;  // register 28 afterwards
    };
    const Case cases[] = {
        {"output 1 from the input", 1, 0, 8, kCardCtlDone, 0x2},
        {"output 1 source 5 keeps the bit", 1, 5, 8, kCardCtlDone, 0x2},
        {"output 2 from the input", 2, -3, 8, kCardCtlDone, 0x6},
        {"output 1 off", 1, -1, 8, kCardCtlDone, 0x4},
        {"output 3 does not exist", 3, -1, 8, kCardCtlRefused, 0x4},
        {"output 0xFFFFFFFF", ~0u, 0, 8, kCardCtlRefused, 0x4},
        {"source missing", 0, 0, 4, kCardCtlRefused, 0x4},
    };
    int32_t expected[4] = {7, 7, 7, 0x5A5A5A5A};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto set = Numbered(CARDCTL_COMMAND, {CMD_MIDI_OUT_SOURCE, c.port, static_cast<uint32_t>(c.source)}, c.data, 0);
        EXPECT_EQ(set.Status(), c.status);
        if (c.status == kCardCtlDone) expected[c.port] = c.source;
        EXPECT_EQ(RegisterShadow(core_, kRegMidiThru) & 0x7, c.thru);
        auto query = Numbered(CARDCTL_QUERY, {QRY_MIDI_OUT_SOURCE}, 0, 16);
        EXPECT_EQ(query.Status(), kCardCtlDone);
        EXPECT_EQ(query.Length(), 16u);
        for (size_t j = 0; j < 3; ++j) EXPECT_EQ(static_cast<int32_t>(query.Word(j)), expected[j]) << j;
        EXPECT_EQ(query.Word(3), 0xABABABABu);  // not written
    }
    auto short_answer = Numbered(CARDCTL_QUERY, {QRY_MIDI_OUT_SOURCE}, 0, 12);
    EXPECT_EQ(short_answer.Status(), kCardCtlRefused);
}

// The ASIO default clock is an id of the clock list of all cards as it stands when the command
// comes: each card adds its word clock to the internal and sync-bus entries. An id past the
// list's end is refused and nothing is stored, through the locked and the unlocked code alike.
TEST_F(CardControlNumbered, AsioDefaultClockIsAnIdOfTheClockListAsItStands) {
    const int32_t before = CardInfoRecord(0)->asio_def_clk_src;
    std::vector<int> more;
    for (uint32_t cards : {1u, 3u}) {
        SCOPED_TRACE(::testing::Message() << cards << " cards");
        while (more.size() + 1 < cards) {
            more.push_back(machine_.pnp().Plug(kRev02));
            ASSERT_GE(more.back(), 0);
        }
        const uint32_t length =
            Numbered(CARDCTL_QUERY, {QRY_CLOCK_SOURCE_NAMES}, 0, kQryClockSourceNamesBytes).Word(0);
        ASSERT_EQ(length, 2 + cards);
        const struct {
            uint32_t id;
            bool stored;
        } ids[] = {{0, true}, {length - 1, true}, {length, false}, {length + 1, false}, {0xFFFFFFFFu, false}};
        for (uint32_t code : {CARDCTL_COMMAND, CARDCTL_COMMAND_NOLOCK}) {
            for (const auto& c : ids) {
                SCOPED_TRACE(::testing::Message() << std::hex << code << std::dec << " id " << c.id);
                CardInfoRecord(0)->asio_def_clk_src = 1;
                auto set = Numbered(code, {CMD_ASIO_DEFAULT_CLOCK, c.id}, 4, 0);
                EXPECT_EQ(set.Status(), c.stored ? kCardCtlDone : kCardCtlRefused);
                EXPECT_EQ(CardInfoRecord(0)->asio_def_clk_src, c.stored ? static_cast<int32_t>(c.id) : 1);
                auto get = Numbered(CARDCTL_QUERY, {QRY_ASIO_DEFAULT_CLOCK}, 0, 4);
                EXPECT_EQ(get.Status(), kCardCtlDone);
                EXPECT_EQ(get.Word(0), c.stored ? c.id : 1u);
            }
        }
    }
    auto short_set = Numbered(CARDCTL_COMMAND, {CMD_ASIO_DEFAULT_CLOCK, 2}, 0, 0);
    EXPECT_EQ(short_set.Status(), kCardCtlRefused);
    EXPECT_EQ(CardInfoRecord(0)->asio_def_clk_src, 1);
    CardInfoRecord(0)->asio_def_clk_src = before;
    for (int index : more) EXPECT_TRUE(machine_.pnp().Unplug(index));
}

TEST_F(CardControlNumbered, HardwareIdIsThePlugAndPlayId) {
    auto id = Numbered(CARDCTL_QUERY, {QRY_HARDWARE_ID}, 0, 512);
    EXPECT_EQ(id.Status(), kCardCtlDone);
    EXPECT_EQ(id.Length(), 512u);
    EXPECT_EQ(id.reply.information, 520u);
    std::u16string text;
    for (size_t i = 8; i + 1 < id.out.size(); i += 2) {
        const char16_t ch = static_cast<char16_t>(id.out[i] | (id.out[i + 1] << 8));
        if (ch == 0) break;
        text.push_back(ch);
    }
    EXPECT_EQ(text, std::u16string(kRev02, kRev02 + std::strlen(kRev02)));
    auto short_id = Numbered(CARDCTL_QUERY, {QRY_HARDWARE_ID}, 0, 511);
    EXPECT_EQ(short_id.Status(), kCardCtlRefused);
}

TEST_F(CardControl, ReinitConvertersAnswersOneAndChecksBothSizes) {
    uint32_t in = 0;
    uint32_t out = 0x55;
    Reply r = Send(CARDCTL_REINIT_CONVERTERS, &in, 4, &out, 4);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(out, 1u);
    uint8_t big[8] = {};
    EXPECT_EQ(Send(CARDCTL_REINIT_CONVERTERS, &in, 4, big, 8).status, kern::STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Send(CARDCTL_REINIT_CONVERTERS, big, 8, &out, 4).status, kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(CARDCTL_REINIT_CONVERTERS, nullptr, 0, &out, 4).status, kern::STATUS_INVALID_PARAMETER);
}

TEST_F(CardControlNumbered, RegisterRequestsStayInsideTheWindowAndAwayFromTheDma) {
    namespace wr = sim::card::wr;
    namespace rd = sim::card::rd;
    sim::CardModel* card = machine_.pnp().Card(index_);
    ASSERT_NE(card, nullptr);

    // Writes: a control register through its table slot, a block of plain words.
    auto set = Numbered(CARDCTL_COMMAND, {CMD_REGISTER, 0, wr::kPeakIndex, 7}, 12, 0);
    EXPECT_EQ(set.Status(), kCardCtlDone);
    uint32_t value = 0;
    EXPECT_TRUE(card->LastWrite(wr::kPeakIndex, &value));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(RegisterShadow(core_, kRegPeakIndex), 7u);
    auto shadow = Numbered(CARDCTL_QUERY, {QRY_REGISTER, 0, wr::kPeakIndex, 0}, 12, 12);
    EXPECT_EQ(shadow.Status(), kCardCtlDone);
    EXPECT_EQ(shadow.Word(2), 7u);

    std::vector<uint32_t> block(1 + 3 + 64, 0);
    block[0] = CMD_REGISTER_BLOCK;
    block[1] = 0;
    block[2] = 0x200;
    block[3] = 2;
    block[4] = 0x11111111;
    block[5] = 0x22222222;
    auto wrote = Numbered(CARDCTL_COMMAND, block, kCmdRegisterBlockBytes, 0);
    EXPECT_EQ(wrote.Status(), kCardCtlDone);
    EXPECT_TRUE(card->LastWrite(0x204, &value));
    EXPECT_EQ(value, 0x22222222u);

    // Reads: one hardware word, and a block that starts at the status word.
    auto one = Numbered(CARDCTL_QUERY, {QRY_REGISTER, 1, rd::kStatus, 0}, 12, 12);
    EXPECT_EQ(one.Status(), kCardCtlDone);
    EXPECT_EQ(one.Word(2), ReadRegister(core_, kRegStatus));
    auto many = Numbered(CARDCTL_QUERY, {QRY_REGISTER_BLOCK, 0, rd::kStatus, 2}, 12, kQryRegisterBlockBytes);
    EXPECT_EQ(many.Status(), kCardCtlDone);
    EXPECT_EQ(many.Length(), kQryRegisterBlockBytes);
    EXPECT_EQ(many.Word(0), 0u);
    EXPECT_EQ(many.Word(2), 2u);
    EXPECT_EQ(many.Word(3), ReadRegister(core_, kRegStatus));

    // Nothing a request sends may move the ring or start the engine on its own.
    const uint32_t base = RegisterShadow(core_, kRegDmaBase);
    const size_t writes = card->write_log().size();
    for (uint32_t offset : {wr::kDmaBase, wr::kDmaBlocks, wr::kDmaControl}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(Numbered(CARDCTL_COMMAND, {CMD_REGISTER, 0, offset, 0x1000}, 12, 0).Status(), kCardCtlRefused);
        block[2] = offset - 4;
        block[3] = 3;
        EXPECT_EQ(Numbered(CARDCTL_COMMAND, block, kCmdRegisterBlockBytes, 0).Status(), kCardCtlRefused);
    }
    EXPECT_EQ(Numbered(CARDCTL_COMMAND, {CMD_REGISTER, 1, wr::kPeakIndex, 1}, 12, 0).Status(), kCardCtlRefused);
    EXPECT_EQ(Numbered(CARDCTL_COMMAND, {CMD_REGISTER, 0, 0x400, 1}, 12, 0).Status(), kCardCtlRefused);
    block[2] = 0xFFC;
    EXPECT_EQ(Numbered(CARDCTL_COMMAND, block, kCmdRegisterBlockBytes, 0).Status(), kCardCtlRefused);
    EXPECT_EQ(Numbered(CARDCTL_COMMAND, block, kCmdRegisterBlockBytes - 1, 0).Status(), kCardCtlRefused);
    EXPECT_EQ(card->write_log().size(), writes);
    EXPECT_EQ(RegisterShadow(core_, kRegDmaBase), base);
}

TEST_F(CardControlNumbered, ClockQueriesNameEveryChoiceAndReportEachSource) {
    // A second card makes the names carry their card.
    const int second = machine_.pnp().Plug(kRev02);
    ASSERT_GE(second, 0);
    auto names = Numbered(CARDCTL_QUERY, {QRY_CLOCK_SOURCE_NAMES}, 0, kQryClockSourceNamesBytes);
    EXPECT_EQ(names.Status(), kCardCtlDone);
    EXPECT_EQ(names.Length(), kQryClockSourceNamesBytes);
    auto name = [&](uint32_t i) {
        const char* p = reinterpret_cast<const char*>(names.out.data() + kClockSourceNamesOffset + 32 * i);
        return std::string(p, strnlen(p, 32));
    };
    // The TDM bus is never a choice; internal and sync bus come once, first.
    const std::vector<std::string> expected = {"Internal", "SyncBus", "Card 1 Word/Super-Clock", "Card 2 Word/Super-Clock"};
    ASSERT_EQ(names.Word(0), expected.size());
    for (uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(names.Word(1 + i), i);
        EXPECT_EQ(name(i), expected[i]);
    }
    EXPECT_EQ(names.Word(1 + expected.size()), 0xFFFFFFFFu);
    EXPECT_EQ(name(static_cast<uint32_t>(expected.size())), "");

    // Let the housekeeping measure the sources.
    machine_.RunFor(1000 * sim::kMilli);
    core_->clock.sources[kSourceWordClock].status_reported = 0;
    auto status = Numbered(CARDCTL_QUERY, {QRY_CLOCK_STATUS}, 0, kQryClockStatusBytes);
    EXPECT_EQ(status.Status(), kCardCtlDone);
    EXPECT_EQ(status.Length(), kQryClockStatusBytes);
    EXPECT_EQ(status.Word(0), RegisterShadow(core_, kRegSpeedMode) & 3u);
    EXPECT_EQ(status.Word(1), core_->clock.selected);
    for (uint32_t i = 0; i < kSourceCount; ++i) {
        SCOPED_TRACE(i);
        CardCtlClockStatusEntry e;
        std::memcpy(&e, status.out.data() + kClockStatusEntriesOffset + kClockStatusEntryBytes * i, sizeof e);
        const ClockSource& src = core_->clock.sources[i];
        EXPECT_EQ(e.locked, src.lock == kLocked ? 1 : 0);
        EXPECT_EQ(e.rate, src.lock == kLocked ? static_cast<int32_t>(src.measured) : 0);
        EXPECT_EQ(e.state, static_cast<int32_t>(src.lock));
        EXPECT_EQ(e.block.input_type, i == kSourceWordClock ? core_->clock.wc_mode : 0u);
        EXPECT_EQ(src.status_reported, 1u);
    }
    CardCtlClockStatusEntry internal;
    std::memcpy(&internal, status.out.data() + kClockStatusEntriesOffset, sizeof internal);
    EXPECT_EQ(internal.locked, 1);
    EXPECT_GT(internal.rate, 0);
    // Words past the four sources are the answer's, zeroed.
    EXPECT_EQ(status.Word(4 + 14 * kSourceCount), 0u);
    EXPECT_TRUE(machine_.pnp().Unplug(second));
}

// What a refused request must leave as it was: the card's record and mixer, every meter slot, the
// DMA ring, the registers the card was sent, the pool, and the buffers and windows given out.
struct CardPicture {
    CardInfo record;
    std::vector<int32_t> mixer;
    std::vector<uint8_t> slots;
    uint32_t dma_blocks;
    uint32_t tdm_mask;
    uint64_t register_writes;
    PoolPicture pool;
    bool shared_memory_given;
    bool operator==(const CardPicture& o) const {
        return std::memcmp(&record, &o.record, sizeof record) == 0 && mixer == o.mixer && slots == o.slots &&
               dma_blocks == o.dma_blocks && tdm_mask == o.tdm_mask && register_writes == o.register_writes &&
               pool == o.pool && shared_memory_given == o.shared_memory_given;
    }
};

class CardControlRows : public CardControl {
  protected:
    CardPicture Picture() {
        CardPicture p;
        p.record = Record();
        const auto* mixer = &MixerOf(core_).table[0][0][0][0];
        p.mixer.assign(mixer, mixer + sizeof MixerOf(core_).table / sizeof(int32_t));
        p.slots = AllSlots();
        p.dma_blocks = Dma().block_count;
        p.tdm_mask = core_->sync_bus.tdm_mask;
        const sim::CardModel* card = machine_.pnp().Card(index_);
        p.register_writes = card->write_log().size() + card->write_log_dropped();
        p.pool = PoolPicture::Now();
        p.shared_memory_given = Globals()->shared_buffers != nullptr || Globals()->register_views != nullptr;
        return p;
    }

    // An input each code would act on at its full size, so that a refusal shows the size alone
    // stopped it.
    std::vector<uint8_t> WorkingInput(uint32_t code, uint32_t length) {
        std::vector<uint8_t> in(length + sizeof(CardInfo), 0);
        auto put = [&](const auto& record) { std::memcpy(in.data(), &record, sizeof record); };
        if (code == CARDCTL_SET_CARD_INFO) {
            CardInfo changed = Record();
            changed.msg_dev_conflict = changed.msg_dev_conflict != 0 ? 0 : 1;
            put(changed);
        } else if (code == CARDCTL_SET_MIXER_VALUE) {
            put(CardCtlMixerSet{0, kTargetChannel, 3, kChnFader, 0, MixerOf(core_).table[0][3][kChnFader][0] ^ 0x1234});
        } else if (code == CARDCTL_GET_MIXER_VALUE) {
            put(CardCtlMixerGet{0, kTargetChannel, 3, kChnFader, 0});
        } else if (code == CARDCTL_METER_ATTACH) {
            CardCtlMeterRecord all{};
            for (CardCtlMeterEntry& e : all.entries) e.attach_request = 1;
            put(all);
        } else if (code == CARDCTL_ALLOC_SHARED_BUFFER) {
            CardCtlSharedBuffer b{};
            b.size = 4096;
            put(b);
        } else if (code == CARDCTL_COMMAND || code == CARDCTL_COMMAND_NOLOCK) {
            put(CardCtlNumbered{CMD_SET_TDM_GROUP, 3, 1, 0});
        } else if (code == CARDCTL_QUERY || code == CARDCTL_QUERY_NOLOCK) {
            put(CardCtlNumbered{QRY_CARD_IDENT, 0, 0, 0});
        }
        return in;
    }

    // A length the rule takes: its size, or none where it does not care.
    static uint32_t Fitting(const RequestSize& size) { return size.match == SizeMatch::kAny ? 0 : size.bytes; }
    // One byte short, and for an exact size one byte long too.
    static std::vector<uint32_t> Breaking(const RequestSize& size) {
        if (size.match == SizeMatch::kAny) return {};
        if (size.match == SizeMatch::kExact) return {size.bytes - 1, size.bytes + 1};
        return {size.bytes - 1};
    }
};

// The mixer and numbered codes answer an input of the wrong size with "refused" in their
// record; every other size fault fails the request: an answer buffer that does not fit a
// buffered answer with STATUS_BUFFER_TOO_SMALL, anything else with STATUS_INVALID_PARAMETER.
TEST_F(CardControlRows, EveryRowRefusesBuffersOfTheWrongSizeAndChangesNothing) {
    const auto answers_in_record = [](uint32_t code) {
        return code == CARDCTL_GET_MIXER_VALUE || code == CARDCTL_SET_MIXER_VALUE || code == CARDCTL_QUERY ||
               code == CARDCTL_COMMAND || code == CARDCTL_QUERY_NOLOCK || code == CARDCTL_COMMAND_NOLOCK;
    };
    const auto mixer = [](uint32_t code) {
        return code == CARDCTL_GET_MIXER_VALUE || code == CARDCTL_SET_MIXER_VALUE;
    };
    ASSERT_EQ(ControlRequests().size(), 21u);
    const CardPicture before = Picture();
    for (const ControlRequestRow& row : ControlRequests()) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.code);
        ASSERT_EQ(FindControlRequest(row.code), &row);
        struct Attempt {
            uint32_t in;
            uint32_t out;
            bool input_short;
        };
        std::vector<Attempt> attempts;
        for (uint32_t in : Breaking(row.input)) attempts.push_back({in, Fitting(row.output), true});
        for (uint32_t out : Breaking(row.output)) attempts.push_back({Fitting(row.input), out, false});
        // Every code reads a record or gives one back, so every code has a size to get wrong.
        ASSERT_FALSE(attempts.empty());
        for (const Attempt& a : attempts) {
            SCOPED_TRACE(::testing::Message() << "in " << std::dec << a.in << " out " << a.out);
            std::vector<uint8_t> in = WorkingInput(row.code, a.in);
            std::vector<uint8_t> out(a.out, 0xAB);
            const Reply r =
                Send(row.code, a.in > 0 ? in.data() : nullptr, a.in, a.out > 0 ? out.data() : nullptr, a.out);
            if (a.input_short && answers_in_record(row.code)) {
                EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
                int32_t status = 0;
                std::memcpy(&status, out.data(), sizeof status);
                EXPECT_EQ(status, kCardCtlRefused);
                // A mixer answer is whole; a numbered request without its number has no length.
                EXPECT_EQ(r.information, mixer(row.code) ? sizeof(CardCtlMixerAnswer) : 0u);
            } else {
                const bool buffered_answer = !a.input_short && (row.code & 3) == kCardCtlBuffered;
                EXPECT_EQ(r.status,
                          buffered_answer ? kern::STATUS_BUFFER_TOO_SMALL : kern::STATUS_INVALID_PARAMETER);
                EXPECT_EQ(r.information, 0u);
                for (uint8_t b : out) ASSERT_EQ(b, 0xAB);
            }
            ASSERT_TRUE(Picture() == before);
        }
    }
}

// A code reaches only the row written for it: the same function with another method, access or
// device type is another code, and so is a function next to the protocol's run of them.
TEST(CardControlRowLookup, ACodeFindsOnlyTheRowWrittenForIt) {
    for (const ControlRequestRow& row : ControlRequests()) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.code);
        EXPECT_EQ(FindControlRequest(row.code), &row);
        for (uint32_t flip : {1u, 2u, 3u, 1u << 14, 2u << 14, 1u << 16, 0x8000u << 16}) {
            EXPECT_EQ(FindControlRequest(row.code ^ flip), nullptr) << std::hex << (row.code ^ flip);
        }
    }
    for (uint32_t function : {0u, 0x7FFu, 0x801u, 0x81Au, 0x81Fu, 0x820u, 0x900u, 0xFFFu}) {
        for (uint32_t method : {kCardCtlBuffered, kCardCtlOutDirect}) {
            EXPECT_EQ(FindControlRequest(CardCtlCode(function, method)), nullptr) << std::hex << function;
        }
    }
    EXPECT_EQ(FindControlRequest(0), nullptr);
    EXPECT_EQ(FindControlRequest(0xFFFFFFFFu), nullptr);
}

// A number whose data or answer room falls one byte short is known (the header comes back with
// its length) but refused, and does nothing.
TEST_F(CardControlRows, EveryNumberedRowRefusesSizesOneByteShort) {
    const CardPicture before = Picture();
    const int32_t asio_clock = CardInfoRecord(0)->asio_def_clk_src;
    size_t sent = 0;
    for (const NumberedRequestRow& row : NumberedRequests()) {
        SCOPED_TRACE(row.number);
        ASSERT_EQ(FindNumberedRequest(row.command, row.number), &row);
        std::vector<std::pair<uint32_t, uint32_t>> sizes;  // data after the number, answer room
        if (row.data_bytes > 0) sizes.push_back({row.data_bytes - 1, row.answer_bytes});
        if (row.answer_bytes > 0) sizes.push_back({row.data_bytes, row.answer_bytes - 1});
        for (auto [data, room] : sizes) {
            SCOPED_TRACE(::testing::Message() << "data " << data << " room " << room);
            // Arguments each number would act on: A names a group, pair, port, channel or block
            // count, B a direction, source or register inside the window, C a position or count.
            std::vector<uint32_t> words(2 + (data + 3) / 4 + 4, 0);
            words[0] = row.number;
            words[1] = 1;
            words[2] = row.number == CMD_REGISTER || row.number == QRY_REGISTER ? 0x80 : 1;
            words[3] = 1;
            std::vector<uint8_t> out(sizeof(CardCtlNumberedAnswer) + room, 0xAB);
            const Reply r = Send(row.command ? CARDCTL_COMMAND : CARDCTL_QUERY, words.data(), 4 + data, out.data(),
                                 static_cast<uint32_t>(out.size()));
            ++sent;
            EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
            EXPECT_EQ(r.information, sizeof(CardCtlNumberedAnswer));
            CardCtlNumberedAnswer head;
            std::memcpy(&head, out.data(), sizeof head);
            EXPECT_EQ(head.status, kCardCtlRefused);
            EXPECT_EQ(head.length, 0u);
            for (size_t i = sizeof head; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << i;
            ASSERT_TRUE(Picture() == before);
            ASSERT_EQ(CardInfoRecord(0)->asio_def_clk_src, asio_clock);
        }
    }
    EXPECT_GT(sent, NumberedRequests().size());
}

// A request sent from a thread of its own, so that the test can hold the control mutex meanwhile.
struct Sender {
    kern::DeviceObject* device;
    uint32_t code;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    kern::IoStatusBlock iosb;
};

void SendFromThread(void* context) {
    auto* s = static_cast<Sender*>(context);
    kern::Irp* irp = kern::BuildDeviceIoControlRequest(s->code, s->device, s->in.empty() ? nullptr : s->in.data(),
                                                       static_cast<uint32_t>(s->in.size()), s->out.data(),
                                                       static_cast<uint32_t>(s->out.size()), false, nullptr, &s->iosb);
    if (irp != nullptr) kern::CallDriver(s->device, irp);
}

// A DMA setup change holds the driver-wide mutex across every card for long; the version request
// and the unlocked numbered codes still answer meanwhile, every other code (and an unknown one)
// waits its turn.
TEST_F(CardControlRows, OnlyTheUnlockedCodesAnswerWhileTheControlMutexIsHeld) {
    const CardCtlNumbered ident{QRY_CARD_IDENT, 0, 0, 0};
    const CardCtlNumbered present{CMD_STREAM_PRESENT, 0, 1, 0};
    const auto bytes = [](const auto& record, size_t length) {
        std::vector<uint8_t> v(length, 0);
        std::memcpy(v.data(), &record, std::min(length, sizeof record));
        return v;
    };
    struct Case {
        uint32_t code;
        std::vector<uint8_t> in;
        uint32_t out;
        bool waits;
    };
    const Case cases[] = {
        {CARDCTL_GET_VERSION, {}, kCardCtlVersionBytes, false},
        {CARDCTL_QUERY_NOLOCK, bytes(ident, 4), 8 + kQryCardIdentBytes, false},
        {CARDCTL_COMMAND_NOLOCK, bytes(present, 20), 8 + kCmdStreamPresentBytes, false},
        {CARDCTL_QUERY, bytes(ident, 4), 8 + kQryCardIdentBytes, true},
        {CARDCTL_COMMAND, bytes(present, 20), 8 + kCmdStreamPresentBytes, true},
        {CARDCTL_GET_CARD_INFO, {}, kCardCtlCardInfoBytes, true},
        {CARDCTL_QUERY_CONFIGURABLE, {}, kCardCtlConfigurableBytes, true},
        {CARDCTL_METER_READ, bytes(CardCtlMeterRecord{}, sizeof(CardCtlMeterRecord)), sizeof(CardCtlMeterRecord),
         true},
        {0xC211E004, {}, 4, true},
    };
    kern::Mutex* mutex = &Globals()->control_mutex;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.code);
        Sender sender{device_, c.code, c.in, std::vector<uint8_t>(c.out, 0), {kern::STATUS_PENDING, 0}};
        ASSERT_EQ(kern::WaitForSingleObject(mutex, nullptr), kern::STATUS_SUCCESS);
        kern::Handle thread = nullptr;
        ASSERT_EQ(kern::CreateSystemThread(&thread, SendFromThread, &sender), kern::STATUS_SUCCESS);
        machine_.RunFor(5 * sim::kMilli);
        EXPECT_EQ(sender.iosb.Status == kern::STATUS_PENDING, c.waits);
        kern::ReleaseMutex(mutex);

        void* object = nullptr;
        ASSERT_EQ(kern::ReferenceObjectByHandle(thread, &object), kern::STATUS_SUCCESS);
        EXPECT_EQ(kern::WaitForSingleObject(object, nullptr), kern::STATUS_SUCCESS);
        kern::DereferenceObject(object);
        kern::CloseHandle(thread);
        // Served once the mutex is free, whichever it was.
        EXPECT_EQ(sender.iosb.Status,
                  c.code == 0xC211E004 ? kern::STATUS_INVALID_DEVICE_REQUEST : kern::STATUS_SUCCESS);
        EXPECT_FALSE(kern::MutexOwnedByCaller(mutex));
    }
}

// A numbered request's input: the words, cut or padded with zeros to `length` bytes.
std::vector<uint8_t> NumberedInput(std::vector<uint32_t> words, size_t length) {
    words.resize((length + 3) / 4, 0);
    std::vector<uint8_t> in(length);
    std::memcpy(in.data(), words.data(), length);
    return in;
}

// Raw register requests run under the card core's mutex, which the meter scan holds between
// selecting a peak position and reading it and the MIDI poll while it takes input bytes: while
// another holds it they wait, whether they came through a locked or an unlocked code.
TEST_F(CardControlRows, RawRegisterRequestsWaitForTheCoresMutex) {
    namespace wr = sim::card::wr;
    namespace rd = sim::card::rd;
    struct Case {
        const char* what;
        uint32_t code;
        std::vector<uint8_t> in;
        uint32_t out;
    };
    const Case cases[] = {
        {"peak data, unlocked", CARDCTL_QUERY_NOLOCK, NumberedInput({QRY_REGISTER, 1, rd::kPeakData, 0}, 16),
         8 + kQryRegisterBytes},
        {"MIDI data", CARDCTL_QUERY, NumberedInput({QRY_REGISTER, 1, rd::kMidiData, 0}, 16), 8 + kQryRegisterBytes},
        {"a shadow", CARDCTL_QUERY, NumberedInput({QRY_REGISTER, 0, wr::kPeakIndex, 0}, 16), 8 + kQryRegisterBytes},
        {"a block, unlocked", CARDCTL_QUERY_NOLOCK, NumberedInput({QRY_REGISTER_BLOCK, 0, rd::kPeakData, 2}, 16),
         8 + kQryRegisterBlockBytes},
        {"the peak index, unlocked", CARDCTL_COMMAND_NOLOCK, NumberedInput({CMD_REGISTER, 0, wr::kPeakIndex, 3}, 16),
         8},
        {"a block write", CARDCTL_COMMAND,
         NumberedInput({CMD_REGISTER_BLOCK, 0, 0x200, 1, 0x5A}, 4 + kCmdRegisterBlockBytes), 8},
    };
    kern::Mutex* core_mutex = core_->control_mutex;
    ASSERT_NE(core_mutex, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sender sender{device_, c.code, c.in, std::vector<uint8_t>(c.out, 0), {kern::STATUS_PENDING, 0}};
        ASSERT_EQ(kern::WaitForSingleObject(core_mutex, nullptr), kern::STATUS_SUCCESS);
        kern::Handle thread = nullptr;
        ASSERT_EQ(kern::CreateSystemThread(&thread, SendFromThread, &sender), kern::STATUS_SUCCESS);
        machine_.RunFor(5 * sim::kMilli);
        EXPECT_EQ(sender.iosb.Status, kern::STATUS_PENDING);
        kern::ReleaseMutex(core_mutex);
        ASSERT_NO_FATAL_FAILURE(Join(thread));
        EXPECT_EQ(sender.iosb.Status, kern::STATUS_SUCCESS);
        int32_t status = 0;
        std::memcpy(&status, sender.out.data(), sizeof status);
        EXPECT_EQ(status, kCardCtlDone);
    }
}

// The four meter codes and a new card record work on copies too large for the kernel stack:
// they come from the pool and go back to it, and without room in the pool the request fails
// and changes nothing.
TEST_F(CardControlRows, RecordCopiesComeFromThePoolAndGoBack) {
    const CardCtlMeterRecord ask = Ask({0, 1, 32});
    const kern::inspect::TagLedger ledger = kern::inspect::PoolLedger(kTagGeneral);
    const CardCtlMeterRecord attached = Meter(CARDCTL_METER_ATTACH, ask);
    EXPECT_EQ(attached.status, kCardCtlDone);
    EXPECT_EQ(attached.entries[32].state, kMeterEntryAttached);
    EXPECT_EQ(Meter(CARDCTL_METER_DETACH, attached).status, kCardCtlDone);
    EXPECT_GE(kern::inspect::PoolLedger(kTagGeneral).allocations, ledger.allocations + 2);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagGeneral).outstanding, ledger.outstanding);

    const CardPicture before = Picture();

    kern::inspect::FailPoolAllocations(kTagGeneral, kern::inspect::kFailForever);
    for (uint32_t code : {CARDCTL_METER_ATTACH, CARDCTL_METER_READ, CARDCTL_METER_DETACH, CARDCTL_METER_LEGACY}) {
        SCOPED_TRACE(::testing::Message() << std::hex << code);
        CardCtlMeterRecord out;
        std::memset(&out, 0xAB, sizeof out);
        const Reply r = Send(code, &ask, sizeof ask, &out, sizeof out);
        EXPECT_EQ(r.status, kern::STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(r.information, 0u);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
        for (size_t i = 0; i < sizeof out; ++i) ASSERT_EQ(bytes[i], 0xAB) << i;
    }
    CardInfo changed = Record();
    changed.default_rate = Record().default_rate == 96000 ? 48000 : 96000;
    Send(CARDCTL_SET_CARD_INFO, &changed, sizeof changed, nullptr, 0);
    kern::inspect::ClearPoolFailures();
    EXPECT_TRUE(Picture() == before);
}

// Programs of a user without administrator rights and of an administrator, each with a handle
// on the card's control device.
class CardControlUsers : public CardControlNumbered {
  protected:
    struct Program {
        sim::Process* process;
        user::Handle handle;
    };

    void TearDown() override {
        // What the programs hold goes with them before the card and the driver do.
        for (sim::Process* p : sim::ProcessTable::For(machine_).All()) p->End();
        CardControlNumbered::TearDown();
    }

    Program Start(bool admin) {
        Program p{&sim::ProcessTable::For(machine_).Create(admin ? "admin tool" : "user tool",
                                                           sim::UserIdentity{admin ? "admin" : "user", admin}),
                  user::kNullHandle};
        sim::ProcessScope as(*p.process);
        EXPECT_EQ(user::OpenDevice("\\\\.\\nelvo8Crd000", &p.handle), kern::STATUS_SUCCESS);
        return p;
    }

    NumberedReply NumberedAs(const Program& p, uint32_t code, std::vector<uint32_t> words, uint32_t data,
                             uint32_t answer) {
        const std::vector<uint8_t> in = NumberedInput(std::move(words), 4 + data);
        NumberedReply r;
        r.out.assign(8 + answer, 0xAB);
        sim::ProcessScope as(*p.process);
        uint32_t returned = 0xDEAD;
        r.reply.status = user::DeviceIoControl(p.handle, code, in.data(), static_cast<uint32_t>(in.size()),
                                               r.out.data(), static_cast<uint32_t>(r.out.size()), &returned);
        r.reply.information = returned;
        return r;
    }
};

// A user keeps of the raw register requests only what the Manager's firmware uploader sends:
// the read of the configuration port's answer and the write of the port. Every other one, also
// through the unlocked codes, is an administrator's: a user is refused with
// STATUS_ACCESS_DENIED, gets no answer, and the card sees no access at all.
TEST_F(CardControlUsers, RawRegistersAreForAdministratorsButTheFirmwarePort) {
    namespace wr = sim::card::wr;
    namespace rd = sim::card::rd;
    sim::CardModel* card = machine_.pnp().Card(index_);
    ASSERT_NE(card, nullptr);
    const Program user = Start(false);
    const Program admin = Start(true);
    constexpr uint32_t kPort = 0x9C;
    constexpr uint32_t kPortStatus = 0x84;
    struct Case {
        const char* what;
        uint32_t code;
        std::vector<uint32_t> words;
        uint32_t data;
        uint32_t answer;
        bool for_users;
        bool admin_served;  // also sent by the administrator, who is served it
    };
    const Case cases[] = {
        {"firmware status read", CARDCTL_QUERY, {QRY_REGISTER, 1, kPortStatus, 0}, 12, kQryRegisterBytes, true, true},
        {"firmware status read, unlocked", CARDCTL_QUERY_NOLOCK, {QRY_REGISTER, 1, kPortStatus, 0}, 12,
         kQryRegisterBytes, true, false},
        {"firmware port write", CARDCTL_COMMAND, {CMD_REGISTER, 0, kPort, 0x0B}, 12, 0, true, true},
        {"firmware port write, unlocked", CARDCTL_COMMAND_NOLOCK, {CMD_REGISTER, 0, kPort, 0x0F}, 12, 0, true, false},
        {"card ident", CARDCTL_QUERY, {QRY_CARD_IDENT}, 0, kQryCardIdentBytes, true, false},
        {"peak data", CARDCTL_QUERY, {QRY_REGISTER, 1, rd::kPeakData, 0}, 12, kQryRegisterBytes, false, true},
        {"MIDI data, unlocked", CARDCTL_QUERY_NOLOCK, {QRY_REGISTER, 1, rd::kMidiData, 0}, 12, kQryRegisterBytes,
         false, true},
        {"shadow at the firmware status word", CARDCTL_QUERY, {QRY_REGISTER, 0, kPortStatus, 0}, 12,
         kQryRegisterBytes, false, true},
        {"block at the firmware status word", CARDCTL_QUERY, {QRY_REGISTER_BLOCK, 0, kPortStatus, 1}, 12,
         kQryRegisterBlockBytes, false, true},
        {"speed mode", CARDCTL_COMMAND, {CMD_REGISTER, 0, wr::kSpeedMode, 3}, 12, 0, false, false},
        {"clock select, unlocked", CARDCTL_COMMAND_NOLOCK, {CMD_REGISTER, 0, wr::kClockSelect, 0}, 12, 0, false,
         false},
        {"converter port", CARDCTL_COMMAND, {CMD_REGISTER, 0, wr::kConverterSerial, 0x3C}, 12, 0, false, false},
        {"TDM drive", CARDCTL_COMMAND, {CMD_REGISTER, 0, wr::kTdmDrive, 0xFF}, 12, 0, false, false},
        {"play enables", CARDCTL_COMMAND, {CMD_REGISTER, 0, wr::kPlayEnables, 0}, 12, 0, false, true},
        {"firmware port of window 1", CARDCTL_COMMAND, {CMD_REGISTER, 1, kPort, 0x0B}, 12, 0, false, false},
        {"firmware port as a block", CARDCTL_COMMAND, {CMD_REGISTER_BLOCK, 0, kPort, 1, 0x0B},
         kCmdRegisterBlockBytes, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const sim::CardModel::Counters seen = card->counters();
        const NumberedReply r = NumberedAs(user, c.code, c.words, c.data, c.answer);
        if (c.for_users) {
            EXPECT_EQ(r.reply.status, kern::STATUS_SUCCESS);
            EXPECT_EQ(r.Status(), kCardCtlDone);
            uint32_t value = 0;
            const bool command = c.code == CARDCTL_COMMAND || c.code == CARDCTL_COMMAND_NOLOCK;
            if (command && c.words[0] == CMD_REGISTER) {
                EXPECT_TRUE(card->LastWrite(kPort, &value));
                EXPECT_EQ(value, c.words[3]);
            }
        } else {
            EXPECT_EQ(r.reply.status, kern::STATUS_ACCESS_DENIED);
            EXPECT_EQ(r.reply.information, 0u);
            for (uint8_t b : r.out) ASSERT_EQ(b, 0xAB);
            EXPECT_EQ(card->counters().reads, seen.reads);
            EXPECT_EQ(card->counters().writes, seen.writes);
        }
        if (c.admin_served) {
            const NumberedReply a = NumberedAs(admin, c.code, c.words, c.data, c.answer);
            EXPECT_EQ(a.reply.status, kern::STATUS_SUCCESS);
            EXPECT_EQ(a.Status(), kCardCtlDone);
        }
    }
}

constexpr const char* kRev03 = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_03";
const std::string kTdmKey = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\KorvatTdm";

std::string TdmChannel(uint32_t n) { return kTdmKey + "\\usage-chn" + std::to_string(n); }

// A card whose firmware the driver does not take comes up in firmware-update mode: it keeps its
// control device for the Manager to find it and load new firmware, and runs nothing.
class FirmwareModeCard : public ::testing::Test {
  protected:
    void SetUp() override {
        driver_ = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver_, nullptr);
    }
    void TearDown() override {
        if (index_ >= 0) {
            EXPECT_TRUE(machine_.pnp().Unplug(index_));
        }
        EXPECT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
    }

    void Plug() {
        index_ = machine_.pnp().Plug(kRev03);
        ASSERT_GE(index_, 0);
        ASSERT_NE(Globals()->cards, nullptr);
        core_ = Globals()->cards->core;
        ASSERT_NE(core_, nullptr);
        ASSERT_EQ(core_->last_stage_code, kStageInvalidFirmware);
        device_ = Globals()->cards->control_device[0];
        ASSERT_NE(device_, nullptr);
        card_ = machine_.pnp().Card(index_);
        ASSERT_NE(card_, nullptr);
    }

    NumberedReply Numbered(uint32_t code, std::vector<uint32_t> words, uint32_t data, uint32_t answer) {
        const std::vector<uint8_t> in = NumberedInput(std::move(words), 4 + data);
        NumberedReply r;
        r.out.assign(8 + answer, 0xAB);
        r.reply = SendTo(device_, code, in.data(), static_cast<uint32_t>(in.size()), r.out.data(),
                         static_cast<uint32_t>(r.out.size()));
        return r;
    }

    sim::Machine machine_;
    kern::DriverObject* driver_ = nullptr;
    int index_ = -1;
    CardCore* core_ = nullptr;
    kern::DeviceObject* device_ = nullptr;
    sim::CardModel* card_ = nullptr;
};

// Version, configurability, the card's record and identity, and the two register requests of
// the firmware upload are served. The TDM bus, the mixer, the clock and the streams answer
// "refused" in their records; codes without a status of their own fail with
// STATUS_DEVICE_NOT_READY. The card hears nothing but the firmware port's word, and no TDM claim
// is made.
TEST_F(FirmwareModeCard, ServesOnlyWhatFindsTheCardAndLoadsItsFirmware) {
    namespace wr = sim::card::wr;
    ASSERT_NO_FATAL_FAILURE(Plug());
    const size_t writes = card_->write_log().size();
    const CardInfo record = *CardInfoRecord(core_->card_number);

    uint16_t version = 0;
    EXPECT_EQ(SendTo(device_, CARDCTL_GET_VERSION, nullptr, 0, &version, 2).status, kern::STATUS_SUCCESS);
    EXPECT_EQ(version, kCardControlProductNumber);
    uint32_t configurable = 0;
    EXPECT_EQ(SendTo(device_, CARDCTL_QUERY_CONFIGURABLE, nullptr, 0, &configurable, 4).status,
              kern::STATUS_SUCCESS);
    EXPECT_EQ(configurable, 1u);
    CardInfo info{};
    const Reply got = SendTo(device_, CARDCTL_GET_CARD_INFO, nullptr, 0, &info, sizeof info);
    EXPECT_EQ(got.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(got.information, sizeof info);
    EXPECT_EQ(std::memcmp(&info.identity, &record.identity, sizeof info.identity), 0);

    struct Case {
        const char* what;
        uint32_t code;
        std::vector<uint32_t> words;
        uint32_t data;
        uint32_t answer;
        int32_t status;
    };
    const Case cases[] = {
        {"card ident", CARDCTL_QUERY, {QRY_CARD_IDENT}, 0, kQryCardIdentBytes, kCardCtlDone},
        {"firmware status, unlocked", CARDCTL_QUERY_NOLOCK, {QRY_REGISTER, 1, 0x84, 0}, 12, kQryRegisterBytes,
         kCardCtlDone},
        {"firmware port", CARDCTL_COMMAND, {CMD_REGISTER, 0, 0x9C, 0x08}, 12, 0, kCardCtlDone},
        {"TDM channel on", CARDCTL_COMMAND, {CMD_SET_TDM_GROUP, 3, 1}, 8, 0, kCardCtlRefused},
        {"TDM channel on, unlocked", CARDCTL_COMMAND_NOLOCK, {CMD_SET_TDM_GROUP, 4, 1}, 8, 0, kCardCtlRefused},
        {"TDM channel test", CARDCTL_COMMAND, {CMD_TEST_TDM_GROUP, 3}, 8, kCmdTestTdmGroupBytes, kCardCtlRefused},
        {"clock status", CARDCTL_QUERY, {QRY_CLOCK_STATUS}, 0, kQryClockStatusBytes, kCardCtlRefused},
        {"clock names", CARDCTL_QUERY_NOLOCK, {QRY_CLOCK_SOURCE_NAMES}, 0, kQryClockSourceNamesBytes,
         kCardCtlRefused},
        {"ASIO default clock", CARDCTL_COMMAND, {CMD_ASIO_DEFAULT_CLOCK, 0}, 4, 0, kCardCtlRefused},
        {"stream state", CARDCTL_COMMAND, {CMD_STREAM_STATE, 0, 1, 0}, kCmdStreamStateBytes, kCmdStreamStateBytes,
         kCardCtlRefused},
        {"pair source", CARDCTL_COMMAND, {CMD_SET_PAIR_SOURCE, 1, 3}, 8, 0, kCardCtlRefused},
        {"MIDI output source", CARDCTL_COMMAND, {CMD_MIDI_OUT_SOURCE, 0, 0}, 8, 0, kCardCtlRefused},
        {"DMA setup", CARDCTL_COMMAND, {CMD_DMA_SETUP, 64, 0, 0, 0}, 16, 0, kCardCtlRefused},
        {"status word", CARDCTL_QUERY, {QRY_REGISTER, 1, 0, 0}, 12, kQryRegisterBytes, kCardCtlRefused},
        {"speed mode", CARDCTL_COMMAND, {CMD_REGISTER, 0, wr::kSpeedMode, 3}, 12, 0, kCardCtlRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NumberedReply r = Numbered(c.code, c.words, c.data, c.answer);
        EXPECT_EQ(r.reply.status, kern::STATUS_SUCCESS);
        EXPECT_EQ(r.Status(), c.status);
        if (c.status == kCardCtlRefused) {
            EXPECT_EQ(r.Length(), 0u);
            EXPECT_EQ(r.reply.information, 8u);
        }
    }

    const CardCtlMixerGet get{0, kTargetChannel, 3, kChnFader, 0};
    const CardCtlMixerSet set{0, kTargetChannel, 3, kChnFader, 0, 0x1234};
    const struct {
        uint32_t code;
        const void* in;
        uint32_t length;
    } mixer[] = {{CARDCTL_GET_MIXER_VALUE, &get, sizeof get}, {CARDCTL_SET_MIXER_VALUE, &set, sizeof set}};
    for (const auto& m : mixer) {
        SCOPED_TRACE(::testing::Message() << std::hex << m.code);
        CardCtlMixerAnswer a{0x55, 0x55};
        const Reply r = SendTo(device_, m.code, m.in, m.length, &a, sizeof a);
        EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
        EXPECT_EQ(r.information, sizeof a);
        EXPECT_EQ(a.status, kCardCtlRefused);
        EXPECT_EQ(a.value, 0);
    }

    CardInfo changed = record;
    changed.default_rate = record.default_rate == 96000 ? 48000 : 96000;
    const uint32_t reinit = 0;
    uint32_t reinit_out = 0;
    CardCtlMeterRecord meters{};
    CardCtlMeterRecord meters_out{};
    const CardCtlRegisterWindow window{0, 0};
    CardCtlRegisterAddress address{};
    const struct {
        const char* what;
        uint32_t code;
        const void* in;
        uint32_t in_length;
        void* out;
        uint32_t out_length;
    } not_ready[] = {
        {"set card info", CARDCTL_SET_CARD_INFO, &changed, sizeof changed, nullptr, 0},
        {"reinit converters", CARDCTL_REINIT_CONVERTERS, &reinit, 4, &reinit_out, 4},
        {"meter attach", CARDCTL_METER_ATTACH, &meters, sizeof meters, &meters_out, sizeof meters_out},
        {"map registers", CARDCTL_MAP_REGISTERS, &window, sizeof window, &address, sizeof address},
    };
    for (const auto& c : not_ready) {
        SCOPED_TRACE(c.what);
        const Reply r = SendTo(device_, c.code, c.in, c.in_length, c.out, c.out_length);
        EXPECT_EQ(r.status, kern::STATUS_DEVICE_NOT_READY);
        EXPECT_EQ(r.information, 0u);
    }

    EXPECT_EQ(std::memcmp(CardInfoRecord(core_->card_number), &record, sizeof record), 0);
    EXPECT_EQ(core_->sync_bus.tdm_mask, 0u);
    EXPECT_FALSE(machine_.hive().KeyExists(TdmChannel(3)));
    EXPECT_FALSE(machine_.hive().KeyExists(TdmChannel(4)));
    ASSERT_EQ(card_->write_log().size(), writes + 1);
    EXPECT_EQ(card_->write_log().back().offset, 0x9Cu);
    EXPECT_EQ(card_->write_log().back().value, 0x08u);
}

// A card in firmware-update mode never starts, so it never clears the TDM claims a former run
// under its number left behind; its removal gives them up, and leaves other cards' claims be.
TEST_F(FirmwareModeCard, RemovalReleasesTheClaimsLeftUnderItsNumber) {
    machine_.hive().SetString(TdmChannel(5), "Product", "Nelvo 8");
    machine_.hive().SetDword(TdmChannel(5), "CardNumber", 0);
    machine_.hive().SetString(TdmChannel(6), "Product", "Nelvo 8");
    machine_.hive().SetDword(TdmChannel(6), "CardNumber", 1);
    ASSERT_NO_FATAL_FAILURE(Plug());
    ASSERT_EQ(core_->card_number, 0u);
    EXPECT_TRUE(machine_.hive().KeyExists(TdmChannel(5)));

    ASSERT_TRUE(machine_.pnp().Unplug(index_));
    index_ = -1;
    EXPECT_FALSE(machine_.hive().KeyExists(TdmChannel(5)));
    EXPECT_EQ(machine_.hive().GetDword(TdmChannel(6), "CardNumber"), 1u);
}

}  // namespace
}  // namespace nelvo8
