// The round trip of a card control request from a user-mode process (open handle, request built
// by the I/O manager, driver-wide mutex, the card's dispatch, copy back) against the same work
// done by the driver without the user-mode path, timed in the same run.
//
// BM_MixerGetFromUserMode: CARDCTL_GET_MIXER_VALUE through user::DeviceIoControl; the reference
// is GetMixerValue called directly. "x_direct" is how many direct calls one round trip costs.
// BM_MixerGetFromKernelMode: the same request built in kernel mode and sent straight to the
// card's control device (the driver's dispatch and handler, no user-mode path), against the same
// direct call: the share of a round trip that is the driver's own.
// BM_MeterReadFromUserMode: CARDCTL_METER_READ (all 40 entries attached) through
// user::DeviceIoControl; the reference is the same request sent from kernel mode straight to the
// card's control device (the driver's dispatch and handler, no user-mode path).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "driver/core/globals.h"
#include "driver/driver_entry.h"
#include "driver/mixer/mixer.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/kernel.h"
#include "platform/user/io.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"

namespace {

using nelvo8::CardCtlMeterRecord;
using nelvo8::CardCtlMixerAnswer;
using nelvo8::CardCtlMixerGet;

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One machine with the driver, one started card and a user process holding a handle to the
// card's control device.
class ControlRig {
  public:
    ControlRig() : process_(sim::ProcessTable::For(machine_).Create("bench", sim::UserIdentity{"user", false})) {
        driver_ = kern::inspect::LoadDriver(u"nelvo8", nelvo8::DriverEntry);
        if (driver_ == nullptr) return;
        index_ = machine_.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02");
        if (nelvo8::Globals()->cards == nullptr) return;
        core_ = nelvo8::Globals()->cards->core;
        device_ = nelvo8::Globals()->cards->control_device[0];
        sim::ProcessScope scope(process_);
        if (!kern::NtSuccess(user::OpenDevice(std::string_view("\\\\.\\nelvo8Crd000"), &handle_))) handle_ = 0;
    }
    ~ControlRig() {
        if (handle_ != 0) {
            sim::ProcessScope scope(process_);
            user::CloseHandle(handle_);
        }
        if (index_ >= 0) machine_.pnp().Unplug(index_);
        if (driver_ != nullptr) kern::inspect::UnloadDriver(driver_);
    }
    bool ok() const { return handle_ != 0 && core_ != nullptr && device_ != nullptr; }

    kern::NtStatus User(uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length) {
        sim::ProcessScope scope(process_);
        uint32_t returned = 0;
        return user::DeviceIoControl(handle_, code, in, in_length, out, out_length, &returned);
    }
    kern::NtStatus Kernel(uint32_t code, void* in, uint32_t in_length, void* out, uint32_t out_length) {
        kern::IoStatusBlock iosb{};
        kern::Irp* irp =
            kern::BuildDeviceIoControlRequest(code, device_, in, in_length, out, out_length, false, nullptr, &iosb);
        if (irp == nullptr) return kern::STATUS_INSUFFICIENT_RESOURCES;
        kern::CallDriver(device_, irp);
        return iosb.Status;
    }
    nelvo8::CardCore* core() { return core_; }
    sim::Process& process() { return process_; }
    user::Handle handle() const { return handle_; }

  private:
    sim::Machine machine_;
    sim::Process& process_;
    kern::DriverObject* driver_ = nullptr;
    int index_ = -1;
    nelvo8::CardCore* core_ = nullptr;
    kern::DeviceObject* device_ = nullptr;
    user::Handle handle_ = 0;
};

// The round trip and the direct call, timed in alternating runs of kChunk calls each: on a
// machine shared with other work the load changes from one second to the next, and two loops
// timed one after the other would each see a different share of it. A clock read per run of
// calls is too rare to matter; one per call would be a good part of what is measured. The
// figures are medians over the runs, so that a run the machine took away from us for a while
// (far likelier for a round trip's run, which lasts several times as long) does not count.
constexpr int64_t kChunk = 256;

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

class AgainstDirectGet {
  public:
    explicit AgainstDirectGet(ControlRig& rig) : rig_(rig) {}

    // After every round trip: each kChunk of them closes a run and times as many direct calls.
    void RoundTripDone() {
        if (++calls_ % kChunk == 0) CloseRun();
    }

    // Sets the counters: how long a round trip took and how many direct calls it costs. A
    // measurement too short for one whole run reports none.
    void Report(benchmark::State& state) const {
        if (ratios_.empty()) return;
        state.counters["ns_round_trip"] = Median(round_trips_) / static_cast<double>(kChunk) * 1e9;
        state.counters["x_direct"] = Median(ratios_);
    }

  private:
    void CloseRun() {
        auto now = std::chrono::steady_clock::now();
        const double round_trips = Seconds(now - run_start_);
        const nelvo8::MixerAddress address{nelvo8::kTargetChannel, 3, nelvo8::kChnFader, 0};
        int32_t value = 0;
        for (int64_t i = 0; i < kChunk; ++i) {
            nelvo8::GetMixerValue(rig_.core(), address, &value);
            benchmark::DoNotOptimize(value);
        }
        run_start_ = std::chrono::steady_clock::now();
        const double direct = Seconds(run_start_ - now);
        round_trips_.push_back(round_trips);
        if (direct > 0) ratios_.push_back(round_trips / direct);
    }

    ControlRig& rig_;
    int64_t calls_ = 0;
    std::vector<double> round_trips_;
    std::vector<double> ratios_;
    std::chrono::steady_clock::time_point run_start_ = std::chrono::steady_clock::now();
};

void BM_MixerGetFromUserMode(benchmark::State& state) {
    ControlRig rig;
    if (!rig.ok()) {
        state.SkipWithError("the card did not come up or its control device did not open");
        return;
    }
    CardCtlMixerGet request{0, nelvo8::kTargetChannel, 3, nelvo8::kChnFader, 0};
    CardCtlMixerAnswer answer{};
    // A program's thread runs in its process for good; entering the process belongs to the
    // bench, not to the round trip.
    sim::ProcessScope scope(rig.process());
    AgainstDirectGet timing(rig);
    for (auto _ : state) {
        uint32_t returned = 0;
        kern::NtStatus s = user::DeviceIoControl(rig.handle(), nelvo8::CARDCTL_GET_MIXER_VALUE, &request,
                                                 sizeof request, &answer, sizeof answer, &returned);
        if (s != kern::STATUS_SUCCESS || answer.status != 1) {
            state.SkipWithError("the request failed");
            return;
        }
        timing.RoundTripDone();
    }
    timing.Report(state);
}
BENCHMARK(BM_MixerGetFromUserMode);

void BM_MixerGetFromKernelMode(benchmark::State& state) {
    ControlRig rig;
    if (!rig.ok()) {
        state.SkipWithError("the card did not come up or its control device did not open");
        return;
    }
    CardCtlMixerGet request{0, nelvo8::kTargetChannel, 3, nelvo8::kChnFader, 0};
    CardCtlMixerAnswer answer{};
    AgainstDirectGet timing(rig);
    for (auto _ : state) {
        if (rig.Kernel(nelvo8::CARDCTL_GET_MIXER_VALUE, &request, sizeof request, &answer, sizeof answer) !=
                kern::STATUS_SUCCESS ||
            answer.status != 1) {
            state.SkipWithError("the request failed");
            return;
        }
        timing.RoundTripDone();
    }
    timing.Report(state);
}
BENCHMARK(BM_MixerGetFromKernelMode);

void BM_MeterReadFromUserMode(benchmark::State& state) {
    ControlRig rig;
    if (!rig.ok()) {
        state.SkipWithError("the card did not come up or its control device did not open");
        return;
    }
    CardCtlMeterRecord record{};
    for (auto& e : record.entries) e.attach_request = 1;
    CardCtlMeterRecord answer{};
    if (rig.User(nelvo8::CARDCTL_METER_ATTACH, &record, sizeof record, &answer, sizeof answer) != kern::STATUS_SUCCESS) {
        state.SkipWithError("the meters did not attach");
        return;
    }
    record = answer;
    int64_t calls = 0;
    double user_seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        kern::NtStatus s = rig.User(nelvo8::CARDCTL_METER_READ, &record, sizeof record, &answer, sizeof answer);
        user_seconds += Seconds(std::chrono::steady_clock::now() - start);
        if (s != kern::STATUS_SUCCESS) {
            state.SkipWithError("the meter read failed");
            return;
        }
        ++calls;
    }
    const int64_t kernel_calls = std::max<int64_t>(calls, 1000);
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kernel_calls; ++i) {
        if (rig.Kernel(nelvo8::CARDCTL_METER_READ, &record, sizeof record, &answer, sizeof answer) !=
            kern::STATUS_SUCCESS) {
            state.SkipWithError("the kernel-mode meter read failed");
            return;
        }
    }
    const double kernel = Seconds(std::chrono::steady_clock::now() - start) / static_cast<double>(kernel_calls);
    if (calls > 0) {
        state.counters["ns_round_trip"] = user_seconds / static_cast<double>(calls) * 1e9;
        state.counters["x_direct"] = user_seconds / static_cast<double>(calls) / kernel;
    }
}
BENCHMARK(BM_MeterReadFromUserMode);

}  // namespace
