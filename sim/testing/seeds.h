// Exploring the interleavings of a machine with several processors, one seed at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim::testing {

// The seed being explored, for a report that outlives the test (the sanitizer ending the
// process at a use after free).
inline uint64_t& SeedInFlight() {
    static uint64_t seed = 0;
    return seed;
}

// Runs `body(seed)` for every seed of [first, first + count) and stops at the first failure,
// which names the seed that reproduces it (a machine built with that seed interleaves the same
// way again).
template <class Body>
void ForEachSeed(uint64_t first, uint64_t count, Body body) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(
        [] { std::fprintf(stderr, "interleaving seed %llu\n", static_cast<unsigned long long>(SeedInFlight())); });
#endif
    for (uint64_t seed = first; seed < first + count; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SeedInFlight() = seed;
        body(seed);
        if (::testing::Test::HasFailure()) return;
    }
}

// The first seed of [first, first + count) for which `found(seed)` holds, or -1: how a test
// shows that the machine does reach an interleaving.
template <class Found>
int64_t FirstSeed(uint64_t first, uint64_t count, Found found) {
    for (uint64_t seed = first; seed < first + count; ++seed) {
        if (found(seed)) return static_cast<int64_t>(seed);
    }
    return -1;
}

}  // namespace sim::testing
