// The card's clock: the four clock sources, their measurement and lock detection, the speed mode
// and rate limits, the arbitration of rates and sources between the card's clients, and the
// user-mode notification of rate and speed-mode changes.
#pragma once

#include <cstdint>

#include "driver/core/card.h"

namespace nelvo8 {

// Builds the four sources and the clock object from the compiled-in table (core creation).
void InitClock(CardCore* core);
// Copies the clock settings of the card's CardInfo record and carries them out; nothing before
// the hardware is ready. Passive level; takes the core's control mutex itself.
void ApplyClockSettings(CardCore* core);

// The clock's part of the housekeeping job: one measurement step, round robin over the sources.
// Called under the core's control mutex.
void MeasureClockSources(CardCore* core);

// One evaluation of a finished measurement of `source` (`hz` as measured, already scaled for the
// word-clock mode): lock counting, rounding and the countdown of a new rate. Returns the
// source's measured rate, 0 while it is not locked.
uint32_t EvaluateSource(CardCore* core, uint32_t source, uint32_t hz);
// Codes 0 (rate set), 1 (lock state changed), 16 and 17 (before and after a source switch):
// passed on to the transport; a lock change also moves the hardware off a selected source that
// lost its lock, and back to it once it locks again.
void ClockEvent(CardCore* core, uint32_t code, uint32_t value);

// Locked, or not watched at all (a source used as internal variant always counts as locked).
bool SourceLocked(const CardCore* core, uint32_t source);
// Switches the hardware to `source` when it is locked.
void SelectClockSource(CardCore* core, uint32_t source);
// 1 when accepted and programmed, 0 when refused.
int32_t SetSourceRate(CardCore* core, uint32_t source, uint32_t rate);
// The source's current rate: 0 unless locked.
uint32_t CurrentRate(const CardCore* core, uint32_t source);
// Polls until the source's current rate matches its recorded rate to 100 Hz, for at most 300 ms.
uint32_t WaitForRate(CardCore* core, uint32_t source);
// The source a client with request `requested` would use (kNoSource for "whichever the clock
// has selected" resolves to the selected source).
uint32_t SourceForRequest(const CardCore* core, uint32_t requested);
// The source the hardware currently runs from, read back from the clock-select shadow;
// kNoSource for none.
uint32_t ActiveSource(const CardCore* core);

// Clients (stream pairs through OpenPair, client slots through AttachClient).
int32_t BindClient(CardCore* core, ClockClient* client, uint32_t requested);  // 1 or -62
void ReleaseClient(CardCore* core, ClockClient* client);
// 1, -51 (another rate runs: *rate is set to it) or -62. *rate 0 only joins the source. Serves
// client->requested (see ClockClient).
int32_t RequestRate(CardCore* core, ClockClient* client, uint32_t* rate);
void ReleaseRate(CardCore* core, ClockClient* client);

// User-mode notification codes. A code with kNotifyOncePer10s set goes out at most once per
// 10 seconds.
constexpr uint32_t kNotifySpeedMode = 0x40003;
constexpr uint32_t kNotifyRate = 0x40004;
constexpr uint32_t kNotifyOncePer10s = 0x400000;
// Bytes of the posted record: the notification head and three words of data.
constexpr uint32_t kNotificationBytes = 48;

// Posts the custom notification (event 0x40003 speed mode, 0x40004 sample rate) on the card's
// device.
void NotifyUser(CardInstance* instance, uint32_t code, uint32_t value);

// Makes `info` the card's record (StoreCardParameters), applies its clock settings and saves the
// record when the core is started.
void ApplyCardParameters(CardCore* core, const CardInfo* info);

}  // namespace nelvo8
