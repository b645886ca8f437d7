// A host's requests against the buffer switch on the other processor: starts, stops, buffers
// made and given back, devices released, and the card going while the host runs. Each scenario
// runs for many interleavings; nothing may break a rule of the platform or leave memory behind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/tests/machine_helpers.h"
#include "driver/tests/two_processors.h"
#include "nelvo8/asio_device.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/user/io.h"
#include "sim/process.h"
#include "sim/testing/seeds.h"

namespace nelvo8 {
namespace {

using sim::testing::ForEachSeed;
using test_support::TwoProcessors;

constexpr uint64_t kSeeds = 100;
constexpr uint32_t kB = 64;

// A host on a system thread of its own process: it brings a session up on card 0's first record
// and playback pairs and then starts and stops it, makes and gives back its buffers, until told.
struct RacingHost {
    sim::Process* process = nullptr;
    user::Handle file = user::kNullHandle;
    uint64_t client = 0;
    bool stop = false;
    int rounds = 0;
    int refused = 0;  // requests the card's departure refused

    uint32_t Send(uint32_t index, const void* in, uint32_t in_length, void* out = nullptr, uint32_t out_length = 0) {
        uint32_t returned = 0;
        const kern::NtStatus s = user::DeviceIoControl(file, kAsioRequestCodes[index], in, in_length, out, out_length,
                                                       &returned);
        return kern::NtSuccess(s) ? 0u : 1u;
    }
    uint32_t Simple(uint32_t index) {
        AsioHandleInput in{client};
        return Send(index, &in, sizeof in);
    }
    void Run() {
        sim::ProcessScope scope(*process);
        if (user::OpenDevice(std::string_view("\\\\.\\nelvo8Asio000"), &file, user::FILE_FLAG_OVERLAPPED) !=
            kern::STATUS_SUCCESS) {
            ADD_FAILURE() << "the device did not open";
            return;
        }
        AsioHandleOutput opened{};
        EXPECT_EQ(Send(0, nullptr, 0, &opened, sizeof opened), 0u);
        client = opened.handle;
        struct {
            AsioInitRecord head;
            uint32_t ids[2];
        } init{};
        init.head.handle = client;
        init.head.notification = 1;
        init.head.priority = 24;
        init.head.buffer_size = kB;
        init.head.clock_source = kAsioDefaultClockSource;
        init.head.device_count = 2;
        init.ids[0] = AsioDeviceId(0, 0, kAsioRecord, 0);
        init.ids[1] = AsioDeviceId(0, 0, kAsioPlayback, 0);
        EXPECT_EQ(Send(3, &init, sizeof init), 0u);
        while (!stop) {
            AsioCreateBuffersInput in{client, 4, kB};
            AsioBufferRecord records[4] = {{1, 0, {}}, {1, 1, {}}, {0, 0, {}}, {0, 1, {}}};
            refused += Send(15, &in, sizeof in, records, sizeof records);
            refused += Simple(17);
            kern::YieldProcessor();
            refused += Simple(18);
            refused += Simple(16);
            ++rounds;
        }
        Simple(4);
        Simple(1);
        user::CloseHandle(file);
    }
};
RacingHost* g_host = nullptr;

void HostThread(void*) {
    g_host->Run();
}

struct Race {
    explicit Race(uint64_t seed) : t(seed) {
        t.slots.push_back(t.machine.pnp().Plug(test_support::kCard));
        t.machine.RunFor(2 * sim::kMilli);
        host.process = &sim::ProcessTable::For(t.machine).Create("host", sim::UserIdentity{"user", false});
        g_host = &host;
        EXPECT_EQ(kern::CreateSystemThread(&thread, HostThread, nullptr), kern::STATUS_SUCCESS);
    }
    void Finish() {
        host.stop = true;
        test_support::Join(thread);
        g_host = nullptr;
    }
    TwoProcessors t;
    RacingHost host;
    kern::Handle thread = nullptr;
};

TEST(Races, AHostStartsAndStopsWhileTheOtherProcessorSwitches) {
    ForEachSeed(0, kSeeds, [&](uint64_t seed) {
        Race r(seed);
        r.t.machine.RunFor(3 * sim::kMilli + static_cast<sim::Nanos>(seed % 7) * 100 * sim::kMicro);
        r.Finish();
        EXPECT_GT(r.host.rounds, 0);
        EXPECT_EQ(r.host.refused, 0);
    });
}

// The card leaves the bus while the host starts and stops it (an orderly removal is refused
// while a host holds the card's pairs): its requests are refused from then on, and the session,
// its views and its pairs go without a trace.
TEST(Races, ACardGoesUnderARunningHost) {
    ForEachSeed(0, kSeeds, [&](uint64_t seed) {
        Race r(seed);
        r.t.machine.RunFor(2 * sim::kMilli + static_cast<sim::Nanos>(seed % 5) * 100 * sim::kMicro);
        EXPECT_TRUE(r.t.machine.pnp().Unplug(r.t.slots[0], sim::RemovalKind::Surprise));
        r.t.slots[0] = -1;
        r.t.machine.RunFor(sim::kMilli);
        r.Finish();
        EXPECT_TRUE(r.host.process->mappings().empty()) << "a view outlived the card";
    });
}

}  // namespace
}  // namespace nelvo8
