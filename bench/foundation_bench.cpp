// Benchmarks of the simulated machine's foundation. Absolute times on a shared machine are
// noise, so every benchmark also reports its cost as a ratio to a plain std::mutex-protected
// std::deque push/pop pair timed in the same run ("x_deque": how many deque pairs one
// operation costs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "driver/support/kernel_list.h"
#include "sim/machine.h"
#include "sim/scheduler.h"

namespace {

// Nanoseconds per push/pop pair of the reference container.
double ReferencePairNanos(int64_t pairs) {
    std::mutex mu;
    std::deque<uint64_t> q;
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < pairs; ++i) {
        {
            std::lock_guard<std::mutex> g(mu);
            q.push_back(static_cast<uint64_t>(i));
        }
        std::lock_guard<std::mutex> g(mu);
        benchmark::DoNotOptimize(q.front());
        q.pop_front();
    }
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(pairs);
}

void ReportRatio(benchmark::State& state, double op_nanos) {
    double ref = ReferencePairNanos(std::max<int64_t>(state.iterations(), 100000));
    state.counters["x_deque"] = op_nanos / ref;
}

// Clock events in stepped time: each event schedules the next one, and the main context
// sleeps across the whole chain, so the scheduler jumps from deadline to deadline.
void BM_SteppedSchedulerEvents(benchmark::State& state) {
    sim::Scheduler s(sim::TimeMode::Stepped);
    s.Adopt("main");
    const int64_t batch = 10000;
    int64_t total = 0;
    double elapsed_ns = 0;
    for (auto _ : state) {
        int64_t remaining = batch;
        std::function<void()> step = [&] {
            if (--remaining > 0) s.After(sim::kMicro, step);
        };
        auto start = std::chrono::steady_clock::now();
        s.After(sim::kMicro, step);
        s.SleepFor(batch * sim::kMicro + 1);
        elapsed_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        total += batch;
    }
    state.SetItemsProcessed(total);
    ReportRatio(state, elapsed_ns / static_cast<double>(total));
    s.Release();
}
BENCHMARK(BM_SteppedSchedulerEvents)->Unit(benchmark::kMillisecond);

// Context switches in stepped time: two contexts hand the baton back and forth.
void BM_SteppedContextSwitch(benchmark::State& state) {
    sim::Scheduler s(sim::TimeMode::Stepped);
    s.Adopt("main");
    bool stop = false;
    sim::Context* main = s.Current();
    sim::Context* peer = s.Spawn("peer", [&] {
        while (!stop) {
            s.Wake(main);
            s.Block("ping");
        }
    });
    int64_t switches = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        s.Wake(peer);
        s.Block("pong");
        switches += 2;
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    s.Wake(peer);
    s.SleepFor(sim::kMicro);
    state.SetItemsProcessed(switches);
    ReportRatio(state, ns / static_cast<double>(switches));
    s.Release();
}
BENCHMARK(BM_SteppedContextSwitch);

// One append/release pair of the driver's kernel list: a new item is appended and its only
// reference released, which unlinks and frees it.
void BM_KernelListAppendRelease(benchmark::State& state) {
    sim::Machine machine;
    nelvo8::KernelList* list = nelvo8::CreateList(16);
    int64_t pairs = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        void* item = nelvo8::NewItem(list);
        nelvo8::Append(list, item);
        nelvo8::ReleaseItem(list, item);
        ++pairs;
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(pairs);
    ReportRatio(state, ns / static_cast<double>(pairs));
    nelvo8::DestroyList(&list);
}
BENCHMARK(BM_KernelListAppendRelease);

void BM_ReferenceDequePushPop(benchmark::State& state) {
    std::mutex mu;
    std::deque<uint64_t> q;
    uint64_t i = 0;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(mu);
            q.push_back(i++);
        }
        std::lock_guard<std::mutex> g(mu);
        benchmark::DoNotOptimize(q.front());
        q.pop_front();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceDequePushPop);

}  // namespace

BENCHMARK_MAIN();
