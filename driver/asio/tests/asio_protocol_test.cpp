// The device protocol's edges as a host meets them: clients per file, notification reads of odd
// lengths, answers cut to the output, start and stop out of turn, format emulation, buffer sizes
// and a second host beside the first.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/asio/tests/asio_fixture.h"

namespace nelvo8::asio_test {
namespace {

constexpr uint32_t kB = 64;
constexpr uint32_t kSeenBufferTooSmall = user::ERROR_INSUFFICIENT_BUFFER;  // of STATUS_BUFFER_TOO_SMALL

class AsioProtocol : public LoopbackFixture {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Boot(1)); }
};

TEST_F(AsioProtocol, OneClientPerFileAndAnotherFileHasItsOwn) {
    Host& h = NewHost();
    ASSERT_EQ(OpenClient(h), 0u);
    const uint64_t first = h.client;
    AsioHandleOutput again{};
    EXPECT_EQ(SendCode(h, ASIOCTL_OPEN, nullptr, 0, &again, sizeof again), kAsioSeenUnsuccessful);
    EXPECT_EQ(h.client, first);

    Host second = h;
    second.file = OpenAnotherFile(h);
    ASSERT_EQ(OpenClient(second), 0u);
    EXPECT_NE(second.client, first);
    for (Host* c : {&h, &second}) {
        AsioBufferSizeOutput sizes{};
        EXPECT_EQ(Simple(*c, 6, &sizes, sizeof sizes), 0u);
        EXPECT_EQ(sizes.minimum, kAsioMinBufferSize);
        EXPECT_EQ(sizes.maximum, kAsioMaxBufferSize);
        EXPECT_EQ(sizes.granularity, kAsioBufferGranularity);
    }
    // Closing one leaves the other.
    EXPECT_EQ(Simple(second, 1), 0u);
    AsioBufferSizeOutput gone{};
    EXPECT_EQ(Simple(second, 6, &gone, sizeof gone), kAsioErrInvalidHandle);
    AsioBufferSizeOutput sizes{};
    EXPECT_EQ(Simple(h, 6, &sizes, sizeof sizes), 0u);
}

// Reads too short for a notification: under the header they fail at once; with a header but
// no room for the record they wait for a switch, which they take up without a record.
TEST_F(AsioProtocol, ShortNotificationReads) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0}, kB, /*reads=*/0, /*start=*/false));
    Worker& w = *s.worker;
    EXPECT_EQ(w.Read(kAsioReadHeaderBytes - 1), kern::STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(w.Read(kAsioReadHeaderBytes), kern::STATUS_PENDING);
    EXPECT_EQ(w.Read(sizeof(AsioNotification) - 1), kern::STATUS_PENDING);
    ASSERT_TRUE(w.ReadMany(kAsioPendingReads));
    Advance(5 * sim::kMilli);
    EXPECT_TRUE(w.notes.empty()) << "a read completed before the start";
    ASSERT_EQ(Simple(*s.host, 17), 0u);
    Advance(20 * sim::kMilli);
    ASSERT_GE(w.notes.size(), 4u);
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(w.notes[k].length, k == 0 ? kAsioReadHeaderBytes : sizeof(AsioNotification) - 1);
        EXPECT_EQ(w.notes[k].error, kSeenBufferTooSmall);
        EXPECT_EQ(w.notes[k].bytes, 0u);
    }
    // The switches they took still count.
    for (size_t k = 2; k < w.notes.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(w.notes[k].error, 0u);
        ASSERT_EQ(w.notes[k].record.position, k * kB);
    }
    TakeDown(&s);
}

TEST_F(AsioProtocol, ClockSourcesAreCutToWholeRecordsOfTheOutput) {
    Host& h = NewHost();
    ASSERT_EQ(OpenClient(h), 0u);
    Worker& w = NewWorker(h);
    ASSERT_EQ(Init(h, w, InitRecord(h.client, kB)), 0u);
    for (uint32_t capacity : {0u, 1u, 50u}) {
        SCOPED_TRACE(capacity);
        uint8_t out[100];
        std::memset(out, 0xEE, sizeof out);
        AsioClockSourcesInput in{h.client, capacity};
        uint32_t returned = 0;
        ASSERT_EQ(Send(h, 11, &in, sizeof in, out, sizeof out, &returned), 0u);
        EXPECT_EQ(returned, 96u);
        AsioClockSourceRecord r[2];
        std::memcpy(r, out, sizeof r);
        uint32_t current = 0;
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(r[i].index, i);
            EXPECT_EQ(r[i].associated_channel, -1);
            EXPECT_EQ(r[i].associated_group, -1);
            EXPECT_NE(std::memchr(r[i].name, 0, sizeof r[i].name), nullptr) << "name not terminated";
            EXPECT_NE(r[i].name[0], 0);
            current += r[i].is_current;
        }
        EXPECT_LE(current, 1u);
        EXPECT_EQ(out[96], 0xEE) << "written past the records";
    }
    w.Stop();
}

TEST_F(AsioProtocol, StartAndStopOutOfTurn) {
    DeviceTable table;
    Worker* worker = nullptr;
    Host& h = InitialisedHost(&table, &worker, kB);
    Worker& w = *worker;
    EXPECT_EQ(Simple(h, 17), kAsioErrNoDevices) << "start without devices";
    EXPECT_EQ(Simple(h, 18), kAsioErrNoDevices) << "stop without devices";
    ASSERT_EQ(Select(h, {table.Id(true, 0), table.Id(false, 0)}), 0u);
    EXPECT_EQ(Simple(h, 17), kAsioErrNoBuffers) << "start without buffers";
    EXPECT_EQ(Simple(h, 18), 0u) << "stop when stopped";
    ASSERT_EQ(Simple(h, 26), 0u);

    Session s;
    s.host = &h;
    s.worker = &w;
    ASSERT_EQ(Simple(h, 4), 0u);
    ASSERT_EQ(Simple(h, 1), 0u);
    h.client = 0;
    ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0}, kB));
    Advance(10 * sim::kMilli);
    EXPECT_EQ(Simple(h, 17), 0u) << "start when running";
    Advance(10 * sim::kMilli);
    ASSERT_GT(w.notes.size(), 10u);
    for (size_t k = 0; k < w.notes.size(); ++k) {
        ASSERT_EQ(w.notes[k].record.position, k * kB) << "the second start changed the run, at " << k;
    }
    EXPECT_EQ(Simple(h, 18), 0u);
    EXPECT_EQ(Simple(h, 18), 0u) << "stop when stopped";
    // Stopped and started again: a new run from position 0.
    const size_t before = w.notes.size();
    EXPECT_EQ(Simple(h, 17), 0u);
    Advance(10 * sim::kMilli);
    ASSERT_GT(w.notes.size(), before + 2);
    EXPECT_EQ(w.notes[before].record.position, 0u);
    EXPECT_EQ(w.notes[before + 1].record.position, kB);
    TakeDown(&s);
}

// Without emulation the card's channels are 24 bits in 32 and output-ready is not offered; with
// it they are 32-bit and the samples the host plays and records move by 8 bits on the way.
TEST_F(AsioProtocol, FormatEmulation) {
    for (uint32_t emulation : {0u, 1u}) {
        SCOPED_TRACE(emulation);
        Session s;
        ASSERT_NO_FATAL_FAILURE(BringUp(&s, {0}, kB, kAsioPendingReads, true, 0, emulation));
        AsioChannelInfoRecord info{};
        for (bool input : {true, false}) {
            ASSERT_EQ(ChannelInfo(*s.host, 0, input, &info), 0u);
            EXPECT_EQ(info.sample_type, emulation ? kAsioSampleInt32 : kAsioSampleInt32Of24);
            EXPECT_EQ(info.is_active, 1u);
            EXPECT_EQ(info.device_id, s.table.Id(input, 0));
        }
        Advance(100 * sim::kMilli);
        EXPECT_EQ(Simple(*s.host, 24), emulation ? 0u : kAsioErrInvalidFunction);
        EXPECT_EQ(audio_errors_, 0u);
        int64_t delay = -1;
        EXPECT_TRUE(s.audio.Looped(&delay));
        TakeDown(&s);
    }
}

TEST_F(AsioProtocol, BufferSizesOutsideTheTableAreRefused) {
    DeviceTable table;
    Worker* worker = nullptr;
    Host& h = InitialisedHost(&table, &worker, kB);
    Worker& w = *worker;
    const uint32_t rec = table.Id(true, 0);
    ASSERT_EQ(Select(h, {rec}), 0u);
    for (uint32_t size : {0u, 16u, 40u, 2047u, 2064u, 4096u}) {
        SCOPED_TRACE(size);
        std::vector<AsioBufferRecord> records = {{1, table.Channel(rec), {0, 0}}};
        EXPECT_EQ(CreateBuffers(h, &records, size), kAsioErrBadBufferSize);
    }
    for (uint32_t size : {32u, 2048u}) {
        SCOPED_TRACE(size);
        std::vector<AsioBufferRecord> records = {{1, table.Channel(rec), {0, 0}}};
        EXPECT_EQ(CreateBuffers(h, &records, size), 0u);
        EXPECT_EQ(Simple(h, 16), 0u);
    }
    w.Stop();
}

// A second host beside the first, on other devices of the same card: it cannot change the block
// length the first runs on, and with the same buffer size both run side by side.
TEST_F(AsioProtocol, ASecondHostNeedsTheFirstsBufferSize) {
    Session a;
    ASSERT_NO_FATAL_FAILURE(BringUp(&a, {0}, kB));
    Advance(10 * sim::kMilli);

    Host& h = NewHost("second.exe");
    ASSERT_EQ(OpenClient(h), 0u);
    DeviceTable table;
    ASSERT_EQ(GetTable(h, &table), 0u);
    Worker& w = NewWorker(h);
    ASSERT_EQ(Init(h, w, InitRecord(h.client, 2 * kB)), 0u);
    const uint32_t rec = table.Id(true, 0, 1);
    const uint32_t play = table.Id(false, 0, 1);
    ASSERT_EQ(Select(h, {rec, play}), 0u);
    std::vector<AsioBufferRecord> records = {{1, table.Channel(rec), {0, 0}}, {0, table.Channel(play), {0, 0}}};
    EXPECT_EQ(CreateBuffers(h, &records, 2 * kB), kAsioErrBadBufferSize);
    ASSERT_EQ(Simple(h, 4), 0u);
    ASSERT_EQ(Simple(h, 1), 0u);
    h.client = 0;

    Session b;
    b.host = &h;
    b.worker = &w;
    ASSERT_NO_FATAL_FAILURE(BringUp(&b, {0}, kB, kAsioPendingReads, true, /*pair=*/1));
    Advance(100 * sim::kMilli);
    for (Session* s : {&a, &b}) {
        const std::vector<Note>& notes = s->worker->notes;
        ASSERT_GT(notes.size(), 50u);
        for (size_t k = 0; k < notes.size(); ++k) ASSERT_EQ(notes[k].record.position, k * kB) << k;
        int64_t delay = -1;
        EXPECT_TRUE(s->audio.Looped(&delay));
    }
    TakeDown(&b);
    TakeDown(&a);
}

// A device another host owns: the conflict arrives as "in use", and the refused host holds no
// device after it.
TEST_F(AsioProtocol, ADeviceOwnedByAnotherHostIsInUse) {
    Host& a = NewHost("first.exe");
    Host& b = NewHost("second.exe");
    DeviceTable table;
    Worker* workers[2] = {&NewWorker(a), &NewWorker(b)};
    int i = 0;
    for (Host* h : {&a, &b}) {
        ASSERT_EQ(OpenClient(*h), 0u);
        ASSERT_EQ(GetTable(*h, &table), 0u);
        ASSERT_EQ(Init(*h, *workers[i++], InitRecord(h->client, kB)), 0u);
    }
    const uint32_t owned = table.Id(true, 0);
    const uint32_t free_one = table.Id(false, 0);
    ASSERT_EQ(Select(a, {owned}), 0u);
    EXPECT_EQ(Select(b, {free_one, owned}), kAsioErrDeviceInUse);
    EXPECT_EQ(Simple(b, 17), kAsioErrNoDevices) << "the refused host kept a device";
    EXPECT_EQ(Select(b, {free_one}), 0u);
    for (Worker* w : workers) w->Stop();
}

}  // namespace
}  // namespace nelvo8::asio_test
