// Requests a careless or hostile program sends: handles that are not its own, function numbers
// outside the protocol, buffers too short or missing, addresses it may not use, counts whose
// sizes overflow. Each gets its error and leaves the client as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/asio/tests/asio_fixture.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/usermem.h"

namespace nelvo8::asio_test {
namespace {

constexpr uint32_t kB = 64;
constexpr uint32_t kSeenInvalidParameter = 87;
constexpr uint32_t kSeenTooShort = kAsioSeenUnsuccessful;  // 195 arrives as 31

// Every request that takes a handle, with the input and output lengths it requires. An output
// of 0 is none; `checked` says the driver checks the output's length (request 11 takes any
// multiple of a record, request 22 answers nothing for a short output).
struct Row {
    uint32_t index;
    uint32_t in;
    uint32_t out;
    bool checked;
};
constexpr Row kRows[] = {
    {1, 8, 0, false},    {2, 12, 8, true},      {3, 48, 0, false},  {4, 8, 0, false},   {5, 8, 8, true},
    {6, 8, 16, true},    {7, 8, 8, true},       {8, 12, 4, true},   {9, 8, 4, true},    {10, 12, 0, false},
    {11, 12, 48, false}, {12, 12, 8, true},     {13, 8, 16, true},  {14, 8, 56, true},  {15, 16, 24, true},
    {16, 8, 0, false},   {17, 8, 0, false},     {18, 8, 0, false},  {19, 16, 0, false}, {20, 8, 4, true},
    {21, 12, 68, true},  {22, 12, 4, false},    {24, 8, 0, false},  {25, 48, 0, false}, {26, 8, 0, false},
    {27, 8, 4100, true}, {28, 16, 0, false},
};

// The input of a row: the handle first, then what keeps the rest of it sensible.
std::vector<uint8_t> InputOf(const Row& row, uint64_t handle, uint32_t length) {
    std::vector<uint8_t> in(std::max<uint32_t>(row.in, 16), 0);
    if (row.index == 3 || row.index == 25) {
        in = InitRecord(handle, kB);
    } else if (row.index == 15) {
        AsioCreateBuffersInput c{handle, 1, kB};
        std::memcpy(in.data(), &c, sizeof c);
    } else {
        std::memcpy(in.data(), &handle, 8);
    }
    in.resize(length);
    return in;
}

class AsioHostile : public AsioFixture {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Boot(1));
        // The victim: initialised with one record and one playback device, buffers not yet made.
        a_ = &NewHost("victim.exe");
        ASSERT_EQ(OpenClient(*a_), 0u);
        ASSERT_EQ(GetTable(*a_, &table_), 0u);
        worker_ = &NewWorker(*a_);
        ASSERT_EQ(Init(*a_, *worker_, InitRecord(a_->client, kB)), 0u);
        ASSERT_EQ(Select(*a_, {table_.Id(true, 0), table_.Id(false, 0)}), 0u);
        before_ = Snapshot(*a_);
    }

    // What the victim's client shows of itself.
    struct Seen {
        AsioChannelsOutput channels;
        AsioBufferSizeOutput sizes;
        uint32_t reselect;
    };
    Seen Snapshot(Host& h) {
        Seen s{};
        s.channels = Channels(h);
        s.sizes = BufferSize(h);
        s.reselect = Select(h, {table_.Id(true, 0)});
        return s;
    }
    void ExpectUntouched() {
        const Seen now = Snapshot(*a_);
        EXPECT_EQ(now.channels.inputs, before_.channels.inputs);
        EXPECT_EQ(now.channels.outputs, before_.channels.outputs);
        EXPECT_EQ(now.sizes.preferred, before_.sizes.preferred);
        EXPECT_EQ(now.reselect, kAsioSeenUnsuccessful) << "the selection went";
    }
    // The victim still runs: buffers, start, a notification, stop.
    void ExpectStillRuns() {
        std::vector<AsioBufferRecord> records = {{1, table_.Channel(table_.Id(true, 0)), {0, 0}},
                                                 {0, table_.Channel(table_.Id(false, 0)), {0, 0}}};
        ASSERT_EQ(CreateBuffers(*a_, &records, kB), 0u);
        ASSERT_TRUE(worker_->ReadMany(2));
        ASSERT_EQ(Simple(*a_, 17), 0u);
        Advance(10 * sim::kMilli);
        EXPECT_FALSE(worker_->notes.empty());
        EXPECT_EQ(Simple(*a_, 18), 0u);
    }

    Host* a_ = nullptr;
    Worker* worker_ = nullptr;
    DeviceTable table_;
    Seen before_{};
};

TEST_F(AsioHostile, HandlesThatAreNotTheCallersAreRefusedByEveryRequest) {
    Host& other = NewHost("other.exe");
    ASSERT_EQ(OpenClient(other), 0u);
    Host& gone = NewHost("gone.exe");
    ASSERT_EQ(OpenClient(gone), 0u);
    ASSERT_EQ(Simple(gone, 1), 0u);
    // The victim's second file: a handle is its own file's only.
    Host second = *a_;
    second.file = OpenAnotherFile(*a_);

    struct Caller {
        const char* what;
        Host* host;
        uint64_t handle;
    };
    const Caller callers[] = {
        {"forged", a_, a_->client ^ 0x5A5A5A5A00000000ull},
        {"forged small", a_, 1},
        {"closed client's", &gone, gone.client},
        {"another process's", a_, other.client},
        {"the victim's on its other file", &second, a_->client},
        {"the victim's from another process", &other, a_->client},
    };
    for (const Caller& c : callers) {
        for (const Row& row : kRows) {
            SCOPED_TRACE(::testing::Message() << c.what << ", request " << row.index);
            std::vector<uint8_t> in = InputOf(row, c.handle, row.in);
            std::vector<uint8_t> out(std::max<uint32_t>(row.out, 1), 0);
            EXPECT_EQ(Send(*c.host, row.index, in.data(), row.in, row.out ? out.data() : nullptr, row.out),
                      kAsioErrInvalidHandle);
        }
    }
    ExpectUntouched();
    ASSERT_NO_FATAL_FAILURE(ExpectStillRuns());
    EXPECT_EQ(Simple(other, 5, &before_.channels, sizeof before_.channels), 0u) << "the other client went";
}

TEST_F(AsioHostile, FunctionsOutsideTheProtocolAreIllegal) {
    for (uint32_t function : {0x7FFu, 0x81Du}) {
        SCOPED_TRACE(function);
        const uint32_t code = (kAsioDeviceType << 16) | (kAsioAccessWrite << 14) | (function << 2) | kAsioMethodNeither;
        AsioHandleInput in{a_->client};
        uint8_t out[64] = {};
        EXPECT_EQ(SendCode(*a_, code, &in, sizeof in, out, sizeof out), kAsioErrInvalidFunction);
    }
    ExpectUntouched();
}

TEST_F(AsioHostile, InputsAndOutputsMissingOrOneByteShort) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(::testing::Message() << "request " << row.index);
        std::vector<uint8_t> out(std::max<uint32_t>(row.out, 1), 0);
        void* out_p = row.out ? out.data() : nullptr;
        EXPECT_EQ(Send(*a_, row.index, nullptr, 0, out_p, row.out), kSeenInvalidParameter) << "no input";
        std::vector<uint8_t> short_in = InputOf(row, a_->client, row.in - 1);
        EXPECT_EQ(Send(*a_, row.index, short_in.data(), row.in - 1, out_p, row.out), kSeenTooShort) << "input short";
        if (!row.checked) continue;
        std::vector<uint8_t> in = InputOf(row, a_->client, row.in);
        EXPECT_EQ(Send(*a_, row.index, in.data(), row.in, nullptr, 0), kSeenInvalidParameter) << "no output";
        EXPECT_EQ(Send(*a_, row.index, in.data(), row.in, out.data(), row.out - 1), kSeenTooShort) << "output short";
    }
    // The open checks only its output; the table request an input that is there and its output.
    Host& fresh = NewHost("fresh.exe");
    AsioHandleOutput handle{};
    EXPECT_EQ(SendCode(fresh, ASIOCTL_OPEN, nullptr, 0, nullptr, 0), kSeenInvalidParameter);
    EXPECT_EQ(SendCode(fresh, ASIOCTL_OPEN, nullptr, 0, &handle, 7), kSeenTooShort);
    EXPECT_EQ(OpenClient(fresh), 0u) << "a refused open left a client behind";
    AsioBufferSizeTableOutput table{};
    uint8_t any = 0;
    EXPECT_EQ(Send(*a_, 23, nullptr, 0, &table, sizeof table), kSeenInvalidParameter);
    EXPECT_EQ(Send(*a_, 23, &any, 1, nullptr, 0), kSeenInvalidParameter);
    EXPECT_EQ(Send(*a_, 23, &any, 1, &table, sizeof table - 1), kSeenTooShort);
    uint32_t returned = 0;
    EXPECT_EQ(Send(*a_, 23, &any, 1, &table, sizeof table, &returned), 0u) << "any input will do";
    EXPECT_EQ(returned, sizeof table);
    ExpectUntouched();
    ASSERT_NO_FATAL_FAILURE(ExpectStillRuns());
}

// Buffers the driver must probe before it reads or writes them in the caller's place.
TEST_F(AsioHostile, AddressesTheCallerMayNotUseFailTheProbe) {
    sim::Process& p = *a_->process;
    auto* read_only = static_cast<uint8_t*>(p.Allocate(sim::Process::kPageSize, sim::Protection::ReadWrite));
    ASSERT_NE(read_only, nullptr);
    std::memcpy(read_only, &a_->client, 8);  // readable: a handle input that lies there is fine
    ASSERT_TRUE(p.Protect(read_only, sim::Protection::ReadOnly));
    auto* freed = static_cast<uint8_t*>(p.Allocate(sim::Process::kPageSize, sim::Protection::ReadWrite));
    ASSERT_NE(freed, nullptr);
    std::memcpy(freed, &a_->client, 8);
    ASSERT_TRUE(p.Free(freed));
    auto* kernel = reinterpret_cast<uint8_t*>(uintptr_t{0xFFFFF80000001000ull});
    static_assert(0xFFFFF80000001000ull > kern::kHighestUserAddress);

    struct Bad {
        const char* what;
        uint8_t* address;
    };
    const Bad bad_inputs[] = {{"null", nullptr}, {"kernel", kernel}, {"freed", freed}};
    const Bad bad_outputs[] = {{"null", nullptr}, {"kernel", kernel}, {"read-only", read_only}, {"freed", freed}};
    const Bad bad_records[] = {{"null", nullptr}, {"kernel", kernel}, {"freed", freed}};
    const Bad bad_lock_maps[] = {{"kernel", kernel}, {"read-only", read_only}, {"freed", freed}};
    AsioHandleInput in{a_->client};
    AsioDeviceTableInput table_in{a_->client, 0};
    AsioBufferSizeOutput sizes{};
    for (const Bad& b : bad_inputs) {
        SCOPED_TRACE(::testing::Message() << b.what << " input");
        EXPECT_EQ(Send(*a_, 6, b.address, 8, &sizes, sizeof sizes), kSeenInvalidParameter);
    }
    EXPECT_EQ(Send(*a_, 6, read_only, 8, &sizes, sizeof sizes), 0u) << "an input is only read";
    for (const Bad& b : bad_outputs) {
        SCOPED_TRACE(::testing::Message() << b.what << " output");
        EXPECT_EQ(Send(*a_, 6, &in, sizeof in, b.address, sizeof sizes), kSeenInvalidParameter);
        EXPECT_EQ(Send(*a_, 2, &table_in, sizeof table_in, b.address, 8), kSeenInvalidParameter);
    }

    // Addresses inside the input: the input-monitor record is probed for reading, the lock-map
    // buffer must be lockable for writing.
    AsioInputMonitorRecord monitor{-1, 0, 0x20000000, 1, 0x3FFFFFFF};
    for (const Bad& b : bad_records) {
        SCOPED_TRACE(::testing::Message() << b.what << " monitor record");
        AsioInputMonitorInput m{a_->client, reinterpret_cast<uint64_t>(b.address)};
        EXPECT_EQ(Send(*a_, 19, &m, sizeof m), kSeenInvalidParameter);
    }
    // The record lies in the process's own memory, where the driver's probe finds it.
    auto* record = static_cast<uint8_t*>(p.Allocate(sizeof monitor, sim::Protection::ReadWrite));
    ASSERT_NE(record, nullptr);
    std::memcpy(record, &monitor, sizeof monitor);
    AsioInputMonitorInput good_monitor{a_->client, reinterpret_cast<uint64_t>(record)};
    EXPECT_EQ(Send(*a_, 19, &good_monitor, sizeof good_monitor), 0u);
    for (const Bad& b : bad_lock_maps) {
        SCOPED_TRACE(::testing::Message() << b.what << " lock-map buffer");
        AsioLockMapBufferInput l{a_->client, reinterpret_cast<uint64_t>(b.address)};
        EXPECT_EQ(Send(*a_, 28, &l, sizeof l), kAsioErrBadAddress);
    }

    // A lock map that straddles three pages of the caller's memory is written whole.
    auto* pages = static_cast<uint8_t*>(p.Allocate(3 * sim::Process::kPageSize, sim::Protection::ReadWrite));
    ASSERT_NE(pages, nullptr);
    uint8_t* odd = pages + 4093;
    std::memset(odd, 0xEE, sizeof(AsioLockMap));
    uint32_t returned = 0;
    ASSERT_EQ(Send(*a_, 27, &in, sizeof in, odd, sizeof(AsioLockMap), &returned), 0u);
    EXPECT_EQ(returned, sizeof(AsioLockMap));
    AsioLockMap map{};
    std::memcpy(&map, odd, sizeof map);
    EXPECT_TRUE(map.changed == kAsioLockMapChanged || map.changed == kAsioLockMapUnchanged) << map.changed;
    // One record device and one playback device of an internally clocked card: locked.
    EXPECT_EQ(map.inputs[0], kAsioLocked);
    EXPECT_EQ(map.inputs[1], kAsioLocked);
    EXPECT_EQ(map.outputs[0], kAsioLocked);
    EXPECT_EQ(map.outputs[1], kAsioLocked);
    AsioLockMapBufferInput registered{a_->client, reinterpret_cast<uint64_t>(odd)};
    EXPECT_EQ(Send(*a_, 28, &registered, sizeof registered), 0u);
    registered.buffer = 0;
    EXPECT_EQ(Send(*a_, 28, &registered, sizeof registered), 0u);

    ExpectUntouched();
    ASSERT_NO_FATAL_FAILURE(ExpectStillRuns());
    EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
}

// Counts whose byte sizes wrap in 32 bits: a record or an output that is far too short for them
// must not pass as long enough.
TEST_F(AsioHostile, CountsThatOverflowSizeArithmeticAreRefused) {
    Host& fresh = NewHost("fresh.exe");
    ASSERT_EQ(OpenClient(fresh), 0u);
    Worker& w = NewWorker(fresh);
    std::vector<uint8_t> huge = InitRecord(fresh.client, kB);
    const uint32_t n = 0x40000000;  // 44 + 4n wraps to 44
    std::memcpy(huge.data() + offsetof(AsioInitRecord, device_count), &n, 4);
    ASSERT_EQ(huge.size(), 48u);
    EXPECT_NE(Init(fresh, w, huge), 0u);
    std::memcpy(huge.data(), &a_->client, 8);
    EXPECT_NE(Send(*a_, 25, huge.data(), 48), 0u);

    // 24 x 0x0AAAAAAB wraps to 8.
    AsioCreateBuffersInput c{a_->client, 0x0AAAAAABu, kB};
    std::vector<AsioBufferRecord> out = {{1, table_.Channel(table_.Id(true, 0)), {0, 0}}};
    EXPECT_EQ(Send(*a_, 15, &c, sizeof c, out.data(), sizeof(AsioBufferRecord)), kSeenTooShort);

    // Both clients go on as they were.
    EXPECT_EQ(Init(fresh, w, InitRecord(fresh.client, kB)), 0u);
    ExpectUntouched();
    ASSERT_NO_FATAL_FAILURE(ExpectStillRuns());
}

}  // namespace
}  // namespace nelvo8::asio_test
