// What the fuzz targets share: reading an input, its seed, and the pool's ledger before and
// after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/kernel/inspect/pool.h"

namespace fuzz_support {

// Reads the input front to back; past the end everything reads as zero.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() {
        const uint16_t lo = U8();
        return static_cast<uint16_t>(lo | (U8() << 8));
    }
    uint32_t U32() {
        const uint32_t lo = U16();
        return lo | (static_cast<uint32_t>(U16()) << 16);
    }
    // Up to `n` bytes, fewer when the input ends first.
    size_t Take(uint8_t* dst, size_t n) {
        const size_t k = n < size_ - pos_ ? n : size_ - pos_;
        if (k > 0) std::memcpy(dst, data_ + pos_, k);
        pos_ += k;
        return k;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// FNV-1a: the input's own seed for the interleaving of its requests.
inline uint64_t InputSeed(const uint8_t* data, size_t size) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 0x100000001B3ull;
    return h;
}

// Live allocations per tag, in ascending order of the tag.
using PoolCounts = std::vector<std::pair<kern::PoolTag, uint64_t>>;

// Items of the driver's work queue come and go with the card's own timer and interrupt work, so
// how many are in flight at one instant says nothing about a request. They are held to a ceiling
// instead: a leak of them grows past it over the run.
constexpr kern::PoolTag kWorkItemTag = kern::MakeTag("LSTI");
constexpr size_t kWorkItemsInFlight = 16;

// Live allocations per tag, from the pool's ledger: the same counts a walk over every live
// allocation gives, without the walk. `counts` keeps its storage from one call to the next.
inline void CountPool(PoolCounts* counts) {
    counts->clear();
    for (kern::PoolTag tag : kern::inspect::PoolTags()) {
        if (tag == kWorkItemTag) continue;
        const uint64_t n = kern::inspect::PoolLedger(tag).outstanding;
        if (n > 0) counts->emplace_back(tag, n);
    }
}

// Tags that hold more allocations than before, with both counts; empty when none does. Fewer is
// fine: the card's own work (timers, deferred calls) may free what it held when the input began.
inline std::string Growth(const PoolCounts& before, const PoolCounts& after) {
    std::string text;
    auto was = before.begin();
    for (const auto& [tag, n] : after) {
        while (was != before.end() && was->first < tag) ++was;
        const uint64_t had = was != before.end() && was->first == tag ? was->second : 0;
        if (n > had) text += " '" + kern::inspect::TagName(tag) + "' " + std::to_string(had) + "->" + std::to_string(n);
    }
    return text;
}

inline std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

inline std::string Hex64(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(v));
    return buf;
}

// Every live pool allocation as " 'TAG' N bytes", or nothing.
inline std::string LivePool() {
    std::string left;
    for (const kern::inspect::PoolAllocation& a : kern::inspect::AllLivePoolAllocations()) {
        left += " '" + kern::inspect::TagName(a.tag) + "' " + std::to_string(a.bytes) + " bytes";
    }
    return left;
}

// The world of the next input: the one in use, or, once it has served `per_world` inputs, its
// successor (taken down first). The first world's number comes from the environment variable
// `variable` (0 without it), so that a failing input can meet the world it failed in again.
template <class World>
World& NextWorld(World*& world, const char* variable, uint64_t per_world) {
    static uint64_t next = [variable] {
        const char* chosen = std::getenv(variable);
        return chosen != nullptr ? std::strtoull(chosen, nullptr, 10) : 0;
    }();
    if (world != nullptr && world->inputs >= per_world) {
        world->TakeDown();
        delete world;
        world = nullptr;
    }
    if (world == nullptr) world = new World(next++);
    return *world;
}

}  // namespace fuzz_support
