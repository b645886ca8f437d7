// The card control device of a card brought up by the driver, driven with device-control
// requests as a control program sends them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/core/card_control.h"
#include "driver/core/driver_entry.h"
#include "driver/core/mixer.h"
#include "driver/core/parameters.h"
#include "driver/core/transport.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace nelvo8 {
namespace {

// Every test in this file plugs this one id, the revision the bring-up tests show coming up fully.
constexpr const char* kRev02 = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

// Status and Information as the request's I/O status block held once the driver returned.
struct Reply {
    kern::NtStatus status;
    uint64_t information;
};

// What the pool holds, so a test can show that a request left no allocation behind.
struct PoolPicture {
    size_t allocations = 0;
    size_t bytes = 0;
    bool operator==(const PoolPicture&) const = default;
    // Counts every live allocation and sums its bytes; comparing both catches a request that frees
    // one block and leaves another of a different size.
    static PoolPicture Now() {
        PoolPicture p;
        for (const auto& a : kern::inspect::AllLivePoolAllocations()) {
            ++p.allocations;
            p.bytes += a.bytes;
        }
        return p;
    }
};

// Each test gets a fresh simulated machine with the driver loaded and one card plugged; the first
// entry of the driver's card list is the card under test, and its first control device receives
// the requests.
class CardControl : public ::testing::Test {
  protected:
    void SetUp() override {
        driver_ = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver_, nullptr);
        index_ = machine_.pnp().Plug(kRev02);
        ASSERT_NE(Globals()->cards, nullptr);
        inst_ = Globals()->cards;
        core_ = inst_->core;
        ASSERT_NE(core_, nullptr);
        device_ = inst_->control_device[0];
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override {
        // A SetUp that failed before the load leaves `driver_` null, and teardown then skips
        // unplug and unload.
        if (driver_ == nullptr) return;
        EXPECT_TRUE(machine_.pnp().Unplug(index_));
        EXPECT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
    }

    // Builds and sends a device-control request the way a caller would; the status block starts as
    // pending with Information 0xDEAD, so a request the driver never completed, or whose
    // Information it never set, shows in the reply.
    Reply Send(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length) {
        kern::IoStatusBlock iosb{};
        iosb.Status = kern::STATUS_PENDING;
        iosb.Information = 0xDEAD;
        kern::Irp* irp = kern::BuildDeviceIoControlRequest(code, device_, const_cast<void*>(in), in_length, out,
                                                           out_length, false, nullptr, &iosb);
        EXPECT_NE(irp, nullptr);
        if (irp == nullptr) return {kern::STATUS_UNSUCCESSFUL, 0};
        kern::NtStatus returned = kern::CallDriver(device_, irp);
        // The status returned by the call must equal the one in the block, so every request here
        // completes before the call returns.
        EXPECT_EQ(returned, iosb.Status);
        // Whatever path a request took, the driver-wide control mutex must have been given back by
        // the time the call returns.
        EXPECT_FALSE(kern::MutexOwnedByCaller(&Globals()->control_mutex));
        return {iosb.Status, iosb.Information};
    }

    CardCtlMixerAnswer GetMixer(int32_t target, int32_t index, int32_t kind, int32_t sub, Reply* reply = nullptr) {
        // The first field is all ones in every GET this helper sends, and the answer starts as
        // 0x55/0x55 so that any field the driver left unwritten stands out.
        CardCtlMixerGet q{0xFFFFFFFF, target, index, kind, sub};
        CardCtlMixerAnswer a{0x55, 0x55};
        Reply r = Send(CARDCTL_GET_MIXER_VALUE, &q, sizeof q, &a, sizeof a);
        if (reply != nullptr) *reply = r;
        return a;
    }
    // The driver's stored card record for this card, looked up by the card's number.
    CardInfo& Record() { return *CardInfoRecord(core_->card_number); }

    sim::Machine machine_;
    kern::DriverObject* driver_ = nullptr;
    int index_ = -1;
    CardInstance* inst_ = nullptr;
    CardCore* core_ = nullptr;
    kern::DeviceObject* device_ = nullptr;
};

// The version answer fits exactly two bytes; a third byte of the buffer must keep its 0xAB filler,
// and any other output size is refused with nothing written.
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
        // An empty output is sent with a null buffer, as a caller would send it.
        r = Send(CARDCTL_GET_VERSION, nullptr, 0, size > 0 ? out : nullptr, size);
        EXPECT_EQ(r.status, kern::STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(out[0], 0xAB);
    }
}

// The answer is 1 while no stream is open and 0 while one is; an output of the wrong size is
// refused before anything is written.
TEST_F(CardControl, ConfigurableOnlyWhileNoStreamIsOpen) {
    uint32_t answer = 7;
    Reply r = Send(CARDCTL_QUERY_CONFIGURABLE, nullptr, 0, &answer, sizeof answer);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(answer, 1u);

    StreamPair* pair = &core_->groups[0].play[0];
    PairClient client{};
    client.format = [](StreamPair* p, const StreamRequest*) {
        // The client's format callback gives the pair MoveTransfer as its transfer routine, so the
        // stream can be opened for real.
        p->client.transfer = [](StreamPair* q, uint32_t samples) { MoveTransfer(q, samples); };
    };
    StreamRequest request{1, 2, 48000, 4, 8, 0, 0};
    uint32_t rate = 0;
    ASSERT_EQ(OpenStream(pair, &request, &client, &rate), 1);
    answer = 7;
    r = Send(CARDCTL_QUERY_CONFIGURABLE, nullptr, 0, &answer, sizeof answer);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(answer, 0u);
    // With the stream closed the card reports itself configurable again, as the last query shows.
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
    // The card runs 50 ms first, so the live counter and clock fields hold values of a running
    // card.
    machine_.RunFor(50 * sim::kMilli);
    // The stored copies get values that differ from the live ones, and the live block counter gets
    // 1234, so the test can tell which source each field came from.
    Record().block_interrupts = 0x7777;
    Record().wc_term = 0x55;
    Record().wc_mode = 0x66;
    core_->counters.block = 1234;
    const CardInfo stored = Record();

    std::vector<uint8_t> out(1000, 0xCD);
    Reply r = Send(CARDCTL_GET_CARD_INFO, nullptr, 0, out.data(), static_cast<uint32_t>(out.size()));
    ASSERT_EQ(r.status, kern::STATUS_SUCCESS);
    // Though 1000 bytes were offered, Information reports only the 924 bytes of the record.
    EXPECT_EQ(r.information, 924u);
    CardInfo got;
    std::memcpy(&got, out.data(), sizeof got);
    EXPECT_EQ(got.block_interrupts, 1234);
    EXPECT_EQ(got.wc_term, static_cast<int32_t>(core_->clock.wc_term));
    EXPECT_EQ(got.wc_mode, static_cast<int32_t>(core_->clock.wc_mode));
    EXPECT_NE(got.wc_mode, 0x66);
    EXPECT_NE(got.wc_term, 0x55);
    // Everything before block_interrupts and the reserved tail match the stored record byte for
    // byte, so only the live fields were replaced.
    EXPECT_EQ(std::memcmp(&got, &stored, offsetof(CardInfo, block_interrupts)), 0);
    EXPECT_EQ(std::memcmp(&got.reserved_420, &stored.reserved_420, sizeof got.reserved_420), 0);
    for (size_t i = 924; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCD) << i;

    std::fill(out.begin(), out.end(), 0xCD);
    // One byte short of the record is refused, and the buffer keeps its filler.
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
    // Flipping msg_dev_conflict gives a field whose change can be seen, whatever its current
    // value.
    changed.msg_dev_conflict = conflict != 0 ? 0 : 1;
    changed.identity.vendor ^= 0xFFFF;
    changed.identity.hardware_type = 99;
    changed.block_interrupts = interrupts + 500;
    // The 923-byte record is one byte short: it is refused, and the record keeps its old value.
    Reply r = Send(CARDCTL_SET_CARD_INFO, &changed, 923, nullptr, 0);
    EXPECT_EQ(r.status, kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Record().msg_dev_conflict, conflict);

    // A 1000-byte input with the record at its start is accepted; the bytes after the record are
    // not used, and Information is 0.
    std::vector<uint8_t> longer(1000, 0);
    std::memcpy(longer.data(), &changed, sizeof changed);
    r = Send(CARDCTL_SET_CARD_INFO, longer.data(), static_cast<uint32_t>(longer.size()), nullptr, 0);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(Record().msg_dev_conflict, changed.msg_dev_conflict);
    // The changed vendor, hardware type and interrupt count were all dropped: the driver's own
    // values stay.
    EXPECT_EQ(std::memcmp(&Record().identity, &identity, sizeof identity), 0);
    EXPECT_EQ(Record().block_interrupts, interrupts);
}

TEST_F(CardControl, MixerValuesRoundTripThroughTheDevice) {
    const int32_t before = GetMixer(kTargetChannel, 3, kChnFader, 0).value;
    // Choosing a value other than the current one makes the round trip prove that a write
    // happened.
    const int32_t wanted = before == 0x4000 ? 0x2000 : 0x4000;
    CardCtlMixerSet set{0xFFFFFFFF, kTargetChannel, 3, kChnFader, 0, wanted};
    CardCtlMixerAnswer a{0x55, 0x55};
    Reply r = Send(CARDCTL_SET_MIXER_VALUE, &set, sizeof set, &a, sizeof a);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    // A SET is answered in an 8-byte record with status 1 and value 0.
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.value, 0);

    CardCtlMixerAnswer got = GetMixer(kTargetChannel, 3, kChnFader, 0, &r);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.value, wanted);
    int32_t direct = 0;
    // Reading through GetMixerValue, without the device, shows the core's mixer holds what the
    // request wrote.
    EXPECT_EQ(GetMixerValue(core_, MixerAddress{kTargetChannel, 3, kChnFader, 0}, &direct), 1);
    EXPECT_EQ(direct, wanted);
}

// Requests the mixer cannot serve are still answered: status -10, value 0.
TEST_F(CardControl, MixerRefusalsAreAnsweredInTheRecord) {
    Reply r;
    // At the I/O level the request succeeds; the refusal is carried in the answer record.
    CardCtlMixerAnswer a = GetMixer(kTargetSum, 0, 1, 0, &r);
    EXPECT_EQ(r.status, kern::STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    EXPECT_EQ(a.status, kCardCtlRefused);
    EXPECT_EQ(a.value, 0);

    // kMixerIndexes is one past the last valid index, so it is refused like the unknown target.
    a = GetMixer(kTargetChannel, kMixerIndexes, kChnFader, 0, &r);
    EXPECT_EQ(a.status, kCardCtlRefused);

    // A GET whose input is four bytes short.
    CardCtlMixerGet q{0, kTargetChannel, 0, kChnFader, 0};
    a = {0x55, 0x55};
    // A short input does not fail the request: it is answered, and refused, in the record, unlike
    // an answer buffer of the wrong size.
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
    // No output buffer at all is refused in the same way.
    r = Send(CARDCTL_GET_MIXER_VALUE, &q, sizeof q, nullptr, 0);
    EXPECT_EQ(r.status, kern::STATUS_INVALID_PARAMETER);
}

// Hostile requests: unknown codes, codes not served, buffers too short or too long, valid values
// with the wrong answer size. None may change the card's record, its mixer or the pool.
TEST_F(CardControl, HostileRequestsChangeNothing) {
    // The record, the whole mixer table and the pool picture are taken before any request, to be
    // compared byte for byte at the end.
    const CardInfo info_before = Record();
    std::vector<int32_t> mixer_before(sizeof core_->mixer.table / sizeof(int32_t));
    std::memcpy(mixer_before.data(), core_->mixer.table, sizeof core_->mixer.table);
    const PoolPicture pool_before = PoolPicture::Now();

    std::vector<uint8_t> junk(4096, 0xFF);
    // A valid SET of a value other than the current one: only the answer size is wrong.
    CardCtlMixerSet set{0, kTargetChannel, 3, kChnFader, 0, core_->mixer.table[0][3][kChnFader][0] ^ 0x1234};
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
        {"query, not served yet", CARDCTL_QUERY, junk.data(), 16, 64, kern::STATUS_INVALID_DEVICE_REQUEST},
        {"command, not served yet", CARDCTL_COMMAND_NOLOCK, junk.data(), 16, 64, kern::STATUS_INVALID_DEVICE_REQUEST},
        {"meter attach, not served yet", CARDCTL_METER_ATTACH, junk.data(), 1928, 1928,
         kern::STATUS_INVALID_DEVICE_REQUEST},
        {"shared buffer, not served yet", CARDCTL_ALLOC_SHARED_BUFFER, junk.data(), 52, 52,
         kern::STATUS_INVALID_DEVICE_REQUEST},
    };
    // Each case gets its own output filled with 0xAB; a refused request must leave every byte of
    // it untouched and Information at 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> out(c.out_length, 0xAB);
        Reply r = Send(c.code, c.in, c.in_length, out.empty() ? nullptr : out.data(), c.out_length);
        EXPECT_EQ(r.status, c.status);
        if (c.status == kern::STATUS_SUCCESS) {
            // Only the mixer cases succeed, and they answer "refused".
            ASSERT_EQ(r.information, 8u);
            // The answer is read from the first eight bytes of the output, which is exactly the
            // answer size these cases use.
            CardCtlMixerAnswer a;
            std::memcpy(&a, out.data(), sizeof a);
            EXPECT_EQ(a.status, kCardCtlRefused);
        } else {
            EXPECT_EQ(r.information, 0u);
            for (uint8_t b : out) ASSERT_EQ(b, 0xAB);
        }
    }

    EXPECT_EQ(std::memcmp(&Record(), &info_before, sizeof info_before), 0);
    EXPECT_EQ(std::memcmp(core_->mixer.table, mixer_before.data(), sizeof core_->mixer.table), 0);
    EXPECT_TRUE(PoolPicture::Now() == pool_before);
}

}  // namespace
}  // namespace nelvo8
