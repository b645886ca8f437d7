// Loading the registry hive from its file. A driver that saves its settings can leave hundreds of
// thousands of values in one key, and the rig loads the hive before every run, so loading must
// stay linear in the file's size. Each benchmark loads a file of one key with N values (mixed
// kinds: dwords, strings, hex data) and reports, against references measured in the same run:
//   x_split  the load's time over the time to split the same bytes into lines, the least any
//            reader of the file does;
//   growth   (N above 10,000) the time per value over the time per value of a 10,000-value file:
//            about 1 when loading is linear, about N / 10,000 when it is quadratic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/reg_file.h"
#include "sim/registry_hive.h"

namespace {

constexpr size_t kReferenceValues = 10000;

using Clock = std::chrono::steady_clock;

double Nanos(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

// The file's bytes, made once for each size and form.
const std::string& OneKeyFile(size_t values, sim::RegFileForm form) {
    static std::map<std::pair<size_t, bool>, std::string> made;
    const bool utf16 = form.encoding == sim::RegFileForm::Encoding::Utf16Le;
    auto [it, fresh] = made.try_emplace({values, utf16});
    if (!fresh) return it->second;
    std::string text(sim::kRegFileHeader);
    text += "\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
    char line[128];
    for (size_t i = 0; i < values; ++i) {
        switch (i % 4) {
            case 0:
            case 1:
                std::snprintf(line, sizeof line, "\"Value %07zu\"=dword:%08zx\n", i, (i * 2654435761u) & 0xFFFFFFFFu);
                break;
            case 2:
                std::snprintf(line, sizeof line, "\"Value %07zu\"=\"Grüße %zu\"\n", i, i);
                break;
            default:
                std::snprintf(line, sizeof line, "\"Value %07zu\"=hex:%02zx,00,ff,10\n", i, i & 0xFF);
                break;
        }
        text += line;
    }
    text += "\n";
    it->second = sim::EncodeRegFile(text, form);
    return it->second;
}

// Nanoseconds to load the bytes into a fresh hive; negative when the load fails.
double LoadNanos(const std::string& bytes) {
    sim::RegistryHive hive;
    auto start = Clock::now();
    sim::RegFileResult r = sim::LoadRegText(bytes, hive, "bench.reg");
    double ns = Nanos(Clock::now() - start);
    benchmark::DoNotOptimize(hive.KeyCount());
    return r.ok ? ns : -1;
}

// Nanoseconds to cut the bytes into lines of their own.
double SplitNanos(const std::string& bytes) {
    auto start = Clock::now();
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) end = bytes.size();
        lines.emplace_back(bytes, at, end - at);
        at = end + 1;
    }
    benchmark::DoNotOptimize(lines.data());
    return Nanos(Clock::now() - start);
}

// The fastest of a few runs: what the work costs when the machine is not busy elsewhere.
template <typename F>
double Fastest(int runs, F&& f) {
    double best = f();
    for (int i = 1; i < runs; ++i) best = std::min(best, f());
    return best;
}

void LoadOneKey(benchmark::State& state, sim::RegFileForm form) {
    const size_t values = static_cast<size_t>(state.range(0));
    const std::string& bytes = OneKeyFile(values, form);
    double total = 0;
    for (auto _ : state) {
        double ns = LoadNanos(bytes);
        if (ns < 0) {
            state.SkipWithError("the file did not load");
            return;
        }
        state.SetIterationTime(ns / 1e9);
        total += ns;
    }
    const double per_load = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.counters["x_split"] = per_load / Fastest(3, [&] { return SplitNanos(bytes); });
    if (values > kReferenceValues) {
        const std::string& small = OneKeyFile(kReferenceValues, form);
        double small_ns = Fastest(5, [&] { return LoadNanos(small); });
        state.counters["growth"] = (per_load / static_cast<double>(values)) /
                                   (small_ns / static_cast<double>(kReferenceValues));
    }
}

void BM_LoadOneKeyUtf8(benchmark::State& state) {
    LoadOneKey(state, sim::RegFileForm{});
}
BENCHMARK(BM_LoadOneKeyUtf8)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The form the system's registry editor exports in.
void BM_LoadOneKeyUtf16(benchmark::State& state) {
    LoadOneKey(state, sim::kSystemExportForm);
}
BENCHMARK(BM_LoadOneKeyUtf16)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
