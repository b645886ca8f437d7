/*
 * Collects the clock choices of all cards into a caller's array. ListBuilder adds one entry per
 * named variant of a source, primary variant first, and drops a second internal variant, a second
 * sync-bus entry and excluded keys. BuildClockList first counts the cores to decide on card
 * prefixes, puts the first card's internal and sync-bus sources at the head, then visits every
 * source of every card. Counting goes on past the capacity, so the return value can size the
 * array.
 */
#include "driver/core/clock_list.h"

#include "driver/core/clock_types.h"
#include "driver/support/kernel_string.h"

namespace nelvo8 {

namespace {

// State of one build: have_internal and have_sync_bus keep a single entry of each across all
// cards, and count keeps rising past capacity.
struct ListBuilder {
    const uint32_t* excluded_pairs;
    uint32_t excluded_count;
    bool several_cards;
    ClockListEntry* out;
    uint32_t capacity;
    uint32_t count = 0;
    bool have_internal = false;
    bool have_sync_bus = false;

    bool Excluded(uint32_t key) const {
        if (key == kExclusionNeverListed) return true;
        if (key == kExclusionNone) return false;
        for (uint32_t i = 0; i < excluded_count; ++i) {
            if (excluded_pairs[i] == key) return true;
        }
        return false;
    }

    void Add(CardCore* core, uint32_t index, bool external) {
        const ClockSource& s = core->clock.sources[index];
        const char16_t* name = external ? s.external_name : s.internal_name;
        if (name == nullptr) return;
        // Only one internal variant is listed, of whichever source and card comes first.
        if (!external && have_internal) return;
        if (index == kSourceSyncBus && have_sync_bus) return;
        if (Excluded(external ? s.external_key : s.internal_key)) return;
        if (!external) have_internal = true;
        if (index == kSourceSyncBus) have_sync_bus = true;
        if (count < capacity) {
            ClockListEntry& e = out[count];
            e = ClockListEntry{core, index, external ? 1u : 0u, {}};
            char16_t text[kClockNameBytes + 1];
            NameWriter w(text, kClockNameBytes + 1);
            // Every card number gets its prefix, not only the first four.
            if (external && index != kSourceSyncBus && several_cards) w.Text(u"Card ").Number(core->card_number + 1).Text(u" ");
            w.Text(name);
            // Names are ours and plain ASCII; anything else would not survive the byte field. A
            // name longer than the field is cut.
            for (size_t i = 0; i < w.length(); ++i) e.name[i] = text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
        }
        // Past capacity nothing is written, yet the entry still counts.
        ++count;
    }

    // A source offers the variant it marks as primary first, then the other.
    void AddSource(CardCore* core, uint32_t index) {
        const bool primary_external = core->clock.sources[index].monitored != 0;
        Add(core, index, primary_external);
        Add(core, index, !primary_external);
    }
};

}  // namespace

uint32_t BuildClockList(DriverGlobals* globals, CardCore* first, const uint32_t* excluded_pairs,
                        uint32_t excluded_count, ClockListEntry* out, uint32_t capacity) {
    if (globals == nullptr) return 0;
    uint32_t cores = 0;
    for (CardInstance* i = globals->cards; i != nullptr; i = i->next) {
        if (i->core == nullptr) continue;
        if (first == nullptr) first = i->core;
        ++cores;
    }
    // A null excluded_pairs reads as no exclusions and a null out as zero capacity, so a null out
    // only counts.
    ListBuilder b{excluded_pairs, excluded_pairs != nullptr ? excluded_count : 0, cores > 1, out,
                  out != nullptr ? capacity : 0};
    // first was taken from the instance list when null, so null here means no card has a core.
    if (first == nullptr) return 0;
    // These two head the list; the loop below visits every source again, the first card's
    // included.
    b.AddSource(first, kSourceInternal);
    b.AddSource(first, kSourceSyncBus);
    // The instance list is kept in card-number order.
    for (CardInstance* i = globals->cards; i != nullptr; i = i->next) {
        if (i->core == nullptr) continue;
        for (uint32_t s = 0; s < kSourceCount; ++s) b.AddSource(i->core, s);
    }
    return b.count;
}

}  // namespace nelvo8
