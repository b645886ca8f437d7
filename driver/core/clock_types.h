// State of a card's clock: the four clock sources, the clock object that arbitrates between the
// card's clients, and the sync-bus and TDM-bus state of the card. The routines live in clock.cpp
// and sync_bus.cpp.
#pragma once

#include <cstdint>

namespace nelvo8 {

constexpr uint32_t kSourceInternal = 0;
constexpr uint32_t kSourceWordClock = 1;
constexpr uint32_t kSourceSyncBus = 2;
constexpr uint32_t kSourceTdmBus = 3;
constexpr uint32_t kSourceCount = 4;
// A client without a preference, or a client that uses no source.
constexpr uint32_t kNoSource = 255;

// Published lock states.
constexpr uint32_t kLockUnknown = 0;
constexpr uint32_t kNotLocked = 1;
constexpr uint32_t kLocked = 2;

// Results of the clock's and the transport's client operations.
constexpr int32_t kClockOk = 1;
constexpr int32_t kRateDiffers = -51;
constexpr int32_t kSourceUnavailable = -62;

// Exclusion keys of the clock choices the ASIO engine lists: no exclusion, never listed; any
// other value is the index of a stream pair whose use excludes the entry.
constexpr uint32_t kExclusionNone = 254;
constexpr uint32_t kExclusionNeverListed = 255;

// The two kinds of frequency meter of the card.
enum class MeterKind : uint32_t {
    Gated,   // counts the input over a fixed gate; read at once
    Period,  // times one period of the input; completes in its own time
};

// Clock-event codes, forwarded to the transport.
constexpr uint32_t kClockEventRate = 0;
constexpr uint32_t kClockEventLock = 1;
constexpr uint32_t kClockEventBeforeSwitch = 16;
constexpr uint32_t kClockEventAfterSwitch = 17;

// A client of the card's clock: a stream pair, or one of the transport's client slots. The
// clock keeps what it counted for the client here, so that releasing undoes exactly that.
// `requested` is what BindClient and RequestRate serve: BindClient stores it, and a client
// that asks for a rate without binding first sets it itself.
struct ClockClient {
    uint32_t requested;      // the source asked for, kNoSource for none
    uint32_t bound;          // BindClient counted it
    uint32_t asked_source;   // BindClient counted it as a client that asked for a particular source
    uint32_t rate_client;    // RequestRate counted it
    uint32_t source;         // the source it is a user of, kNoSource when none
    uint32_t rate_asked_source;  // RequestRate counted it as a client that asked for a source
};

struct ClockSource {
    uint32_t index;
    // Names and exclusion keys of the two variants; a source offers only the variant its lock
    // monitoring selects. No name: the source has no such variant.
    const char16_t* internal_name;
    const char16_t* external_name;
    uint32_t internal_key;
    uint32_t external_key;

    uint32_t lowest;
    uint32_t highest;
    uint32_t default_rate;  // used when the speed mode moves the limits past the rate

    uint32_t monitored;  // the external variant: used as a reference and its lock watched
    uint32_t changed;    // the last settings changed `monitored`

    uint32_t candidate;     // lock state the last evaluation found
    uint32_t stable_count;  // evaluations in a row that found `candidate`, up to 10
    uint32_t lock;          // published lock state

    uint32_t programmed;    // the rate last set (recorded)
    uint32_t measured;      // the measured rate the clients know
    uint32_t pending_rate;  // a different measured rate waiting for its countdown
    uint32_t countdown;
    int32_t users;  // clients that use this source for their rate

    uint32_t select;  // clock-select value (the word-clock input takes its own from WcMode)
    uint32_t programmable;  // its rate is programmed (the oscillator), not only recorded
    MeterKind meter;
    uint32_t meter_select;
    uint32_t measuring;     // a measurement is running
    uint32_t rounds_left;   // period meter: completed rounds still to wait for
    uint64_t progress_ms;   // period meter: when the measurement began or last completed a round
    // A control program has been shown the source's current lock state and rate; cleared when
    // either changes.
    uint32_t status_reported;
};

struct Clock {
    uint32_t select_register;  // id of the clock-select register
    uint32_t select_mask;
    uint32_t preferred;
    uint32_t switch_mode;
    uint32_t selected;  // the source the clock has selected
    // The source the hardware was last switched to (kNoSource before the first switch). The
    // select register cannot tell: the TDM bus's select value is 0, which also means "none".
    uint32_t hardware_source;
    uint32_t idle;      // no client holds a source or a rate
    int32_t clients;         // bound clients
    int32_t source_clients;  // bound clients that asked for a particular source
    int32_t rate_clients;    // clients holding a rate
    int32_t rate_source_clients;  // rate clients that asked for a particular source
    uint32_t measuring_source;    // the round robin's current source
    ClockSource sources[kSourceCount];

    // Settings of the card's record.
    uint32_t clock_mode;
    uint32_t restricted_min;
    uint32_t restricted_max;
    uint32_t default_rate;
    uint32_t keep_last_rate;
    uint32_t wc_mode;
    uint32_t wc_term;
};

// The card's place on the sync bus and the TDM bus.
struct SyncBusState {
    uint32_t tdm_mask;  // shadow of the TDM drive register: the channels the card drives
    uint32_t master;    // the card drives the sync bus clock
    uint32_t bus_clock;  // the source a master puts on the sync bus
    // The TDM channels' hold on the clock, for a card that is no master: a client of its own,
    // asking for what the first play pair of the second wave group asks for.
    uint32_t binding_held;
    ClockClient tdm_client;
    uint32_t clocking_readings;  // readings with status bit 0 set while bus clocking is on
};

}  // namespace nelvo8
