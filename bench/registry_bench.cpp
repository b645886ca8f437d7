// Loading the registry hive from its file. A driver that saves its settings can leave hundreds of
// thousands of values in one key, a file written by hand or by another tool may list its keys
// in any order, and the rig loads the hive before every run: loading must stay linear in the
// file's size. Each benchmark loads a file of N entries: one key with N values (mixed kinds:
// dwords, strings, hex data), or N keys of one value each listed in reverse order. It reports,
// against references measured in the same run:
//   x_split     the load's time over the time to split the same bytes into lines, the least any
//               reader of the file does;
//   growth      (N above 10,000) the time per entry over the time per entry of a file of 10,000:
//               about N / 10,000 when loading is quadratic (100,000 values in one key took 20 s
//               when every value was looked up by a walk over the key);
//   ref_growth  the same ratio for putting the entries' names alone into a std::unordered_map,
//               which a linear load cannot beat: on a machine whose caches hold the small file's
//               tables but not the large one's, both are above 1, by about as much.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "sim/reg_file.h"
#include "sim/registry_hive.h"

namespace {

constexpr size_t kReferenceEntries = 10000;

using Clock = std::chrono::steady_clock;

double Nanos(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count();
}

enum class Shape { OneKey, KeysReversed };

void AppendValue(size_t i, std::string* text) {
    char line[128];
    switch (i % 4) {
        case 0:
        case 1:
            std::snprintf(line, sizeof line, "\"Value %07zu\"=dword:%08zx\n", i,
                          (i * 2654435761u) & 0xFFFFFFFFu);
            break;
        case 2:
            std::snprintf(line, sizeof line, "\"Value %07zu\"=\"Grüße %zu\"\n", i, i);
            break;
        default:
            std::snprintf(line, sizeof line, "\"Value %07zu\"=hex:%02zx,00,ff,10\n", i, i & 0xFF);
            break;
    }
    *text += line;
}

// The file's bytes, made once for each shape, size and form.
const std::string& File(Shape shape, size_t entries, sim::RegFileForm form) {
    static std::map<std::tuple<Shape, size_t, bool>, std::string> made;
    const bool utf16 = form.encoding == sim::RegFileForm::Encoding::Utf16Le;
    auto [it, fresh] = made.try_emplace({shape, entries, utf16});
    if (!fresh) return it->second;
    std::string text(sim::kRegFileHeader);
    text += "\n\n";
    if (shape == Shape::OneKey) {
        text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench]\n";
        for (size_t i = 0; i < entries; ++i) AppendValue(i, &text);
        text += "\n";
    } else {
        char line[128];
        for (size_t i = entries; i-- > 0;) {
            std::snprintf(line, sizeof line, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Key %07zu]\n", i);
            text += line;
            AppendValue(i, &text);
            text += "\n";
        }
    }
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

// Nanoseconds per name to index `entries` names as a case-insensitive lookup would.
double IndexNanosPerName(size_t entries) {
    std::vector<std::u16string> names;
    names.reserve(entries);
    char name[32];
    for (size_t i = 0; i < entries; ++i) {
        std::snprintf(name, sizeof name, "VALUE %07zu", i);
        names.push_back(sim::reg::Utf16(name));
    }
    auto start = Clock::now();
    std::unordered_map<std::u16string, size_t> index;
    for (size_t i = 0; i < entries; ++i) index.emplace(names[i], i);
    double ns = Nanos(Clock::now() - start);
    benchmark::DoNotOptimize(index.size());
    return ns / static_cast<double>(entries);
}

// The fastest of a few runs: what the work costs when the machine is not busy elsewhere.
template <typename F>
double Fastest(int runs, F&& f) {
    double best = f();
    for (int i = 1; i < runs; ++i) best = std::min(best, f());
    return best;
}

void Load(benchmark::State& state, Shape shape, sim::RegFileForm form) {
    const size_t entries = static_cast<size_t>(state.range(0));
    const std::string& bytes = File(shape, entries, form);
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
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.counters["x_split"] = per_load / Fastest(3, [&] { return SplitNanos(bytes); });
    if (entries > kReferenceEntries) {
        const std::string& small = File(shape, kReferenceEntries, form);
        double small_ns = Fastest(5, [&] { return LoadNanos(small); });
        state.counters["growth"] =
            (per_load / static_cast<double>(entries)) / (small_ns / static_cast<double>(kReferenceEntries));
        state.counters["ref_growth"] = Fastest(3, [&] { return IndexNanosPerName(entries); }) /
                                       Fastest(5, [&] { return IndexNanosPerName(kReferenceEntries); });
    }
}

void BM_LoadOneKeyUtf8(benchmark::State& state) {
    Load(state, Shape::OneKey, sim::RegFileForm{});
}
BENCHMARK(BM_LoadOneKeyUtf8)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The form the system's registry editor exports in.
void BM_LoadOneKeyUtf16(benchmark::State& state) {
    Load(state, Shape::OneKey, sim::kSystemExportForm);
}
BENCHMARK(BM_LoadOneKeyUtf16)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each key sorts before every key read so far.
void BM_LoadKeysReversed(benchmark::State& state) {
    Load(state, Shape::KeysReversed, sim::RegFileForm{});
}
BENCHMARK(BM_LoadKeysReversed)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
