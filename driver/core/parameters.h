// The driver's settings in the registry: the two driver-wide values of the parameters key and,
// per card number, the CardInfo record that every other part of the driver consults and that the
// Manager reads and replaces whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/core/card.h"
#include "nelvo8/card_info.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

// Driver-wide values of the parameters key.
inline constexpr uint32_t kDefaultTimerIntervalUs = 500;
inline constexpr uint32_t kMinTimerIntervalUs = 100;
inline constexpr uint32_t kMaxTimerIntervalUs = 10000;
inline constexpr uint32_t kDefaultMinMappingSize = 128;

inline constexpr int kMidiOutputs = 3;
inline constexpr int32_t kNoMidiOutSource = -1;

// Accepted ranges of the values that index a table elsewhere in the driver.
inline constexpr int32_t kFirstClockMode = 1;
inline constexpr int32_t kLastClockMode = 3;
inline constexpr int32_t kFirstWcMode = 1;
inline constexpr int32_t kLastWcMode = 6;
inline constexpr int32_t kLastStartStopMode = 2;
// The ASIO default clock is an id of the driver-wide clock list, which holds the sources of all
// cards. While the cards come up one by one the list does not yet hold the later cards' sources,
// so a stored id is only held to the largest list a control program can read.
inline constexpr int32_t kLastClockListId = 255;

// The compiled-in defaults (identity all zero).
const CardInfo& DefaultCardInfo();
// The record of a card number; none above kMaxCards - 1.
CardInfo* CardInfoRecord(uint32_t card_number);
// Resets a card number's record to the defaults and gives it the card's identity (none keeps
// the zero identity of the defaults). Does nothing for a card number above kMaxCards - 1.
void ResetCardInfo(uint32_t card_number, const HardwareIdentity* identity);

// One REG_DWORD below an absolute key path. A missing key, a missing value, or a value of
// another type or size reads as `default_value`.
uint32_t ReadDword(const kern::UnicodeString* key_path, const char16_t* value_name, uint32_t default_value);
// Writes one REG_DWORD, creating the key when it is missing.
kern::NtStatus WriteDword(const kern::UnicodeString* key_path, const char16_t* value_name, uint32_t value);

// Room for every composite value name of the card key, terminating zero included.
inline constexpr size_t kValueNameCapacity = 40;
// prefix + index in decimal + "_" + name ("midi", 2, "Filter0xB0" -> "midi2_Filter0xB0"), zero-
// terminated. False (and an empty `out`) when it does not fit in `capacity` characters.
bool ComposeValueName(char16_t* out, size_t capacity, const char16_t* prefix, uint32_t index, const char16_t* name);

// "IRQ_TIMERINTERVAL" into the timer service and "WDMA_MINMAPPINGSIZE", from the parameters key.
void LoadDriverParameters(DriverGlobals* globals);

// Reads the card key of the core's instance into `working`, which the caller has just reset to
// the defaults, and the three MIDI output sources into the core. Registry values are taken as
// they stand apart from flags (any non-zero number is 1) and filter words (low 16 bits); the
// parts that consume a value clamp it. The core learns what the key holds of each value.
void LoadCardParameters(CardCore* core, CardInfo* working);

// Makes `info` the card's record. The identity and the live interrupt counter stay the driver's;
// a value that indexes a table and lies outside it keeps the card's current value; flags are
// stored as 0 or 1. False (nothing changed) without a core, a record or a card number, or when
// the pool has no room for the copy the record is checked in.
// ApplyCardParameters (clock.h) stores and then applies it.
bool StoreCardParameters(CardCore* core, const CardInfo* info);

// Writes the card's record to its key, but only for a started core whose last stage code is 1,
// and only the values the key does not hold already (as last read or written by this core): a
// value not read as a number, one the card took otherwise than it stood, or one whose write
// failed is written at the next save. AcceptAnyRevId, ForceFwUpload and DmaLoopback are never
// written: they are set by hand or by an installer only. Callers hold the driver-wide mutex.
void SaveCardParameters(CardCore* core);

// Copies the settings a client may borrow (sync-bus role and clock, the clock sources' synced
// flags and the words after them, the preferred source, the switch and start/stop modes) from
// `from` into `to`.
void OverlayLentSettings(CardInfo* to, const CardInfo* from);

}  // namespace nelvo8
