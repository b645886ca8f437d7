// The clock choices the driver offers to control programs and ASIO hosts: the sources of all
// cards in one numbered list, each named as the user sees it.
#pragma once

#include <cstdint>

#include "driver/core/card.h"

namespace nelvo8 {

inline constexpr uint32_t kClockNameBytes = 32;

struct ClockListEntry {
    CardCore* core;
    uint32_t source;
    uint32_t external;  // the source's external variant (a reference the card syncs to)
    char name[kClockNameBytes];  // zero-padded, not necessarily terminated
};

// Builds the list: first the internal and the sync-bus source of `first` (of the driver's first
// card when nullptr), then every source of every card in card order, one entry per variant the
// source offers. A second internal or sync-bus entry, a variant that is never listed and one
// whose exclusion key names a pair in `excluded_pairs` are left out. External entries of another
// source than the sync bus carry "Card N " before their name when the driver runs several cards.
// Writes at most `capacity` entries and returns how many the list holds (which may be more).
uint32_t BuildClockList(DriverGlobals* globals, CardCore* first, const uint32_t* excluded_pairs,
                        uint32_t excluded_count, ClockListEntry* out, uint32_t capacity);

}  // namespace nelvo8
