// The driver-wide periodic timer that polls the started cards, the per-card worker that runs
// their housekeeping, and the counted suspension that keeps the timer away from a card that is
// being reconfigured, powered down or stopped.
#pragma once

#include <cstdint>

#include "driver/core/card.h"

namespace nelvo8 {

// The timer never comes sooner than this after the end of a tick, however slow the tick was.
inline constexpr uint32_t kMinTimerPeriodUs = 500;
// Every this many ticks a card gets a housekeeping job, unless its last one has not ended.
inline constexpr uint32_t kHousekeepingTicks = 5;
// 1 ms in 100-ns units: the system timer resolution the service asks for once.
inline constexpr uint32_t kTimerResolution = 10000;

// Prepares the service with its period in microseconds ("IRQ_TIMERINTERVAL"); the timer is
// not armed until a card wants it. STATUS_INSUFFICIENT_RESOURCES when the card list cannot be
// made.
kern::NtStatus InitTimerService(DriverGlobals* globals, uint32_t interval_us);
// Ends the service for good: cancels the timer, waits until no tick runs or is queued and
// frees the card list. Every card must have left it (RemoveTimerCard) before.
void TeardownTimerService(DriverGlobals* globals);

// The card joins the list of polled cards (suspended: its suspend count is set by StartCard and
// only ResumeTimer lets the timer see it) and is marked interrupt-connected.
// STATUS_INSUFFICIENT_RESOURCES when the list entry cannot be had.
kern::NtStatus AddTimerCard(CardCore* core);
// Takes the card out of the list and clears its interrupt-connected mark, at dispatch level
// under the list word, so that no tick is in the middle of the card when this returns.
void RemoveTimerCard(CardCore* core);

void TimerDpc(kern::Dpc* dpc, void* globals, void* arg1, void* arg2);

// Counted: the timer skips the card while its suspend count is above 0, and runs while at
// least one interrupt-connected card has a count of 0.
void ResumeTimer(CardCore* core);
void SuspendTimer(CardCore* core);
// SuspendTimer under the list word (no tick is inside the card afterwards), then waits until
// the card's DPC is not running.
void SuspendTimerAndWait(CardCore* core);

// The card's worker thread. StartCardWorker at passive level; STATUS_INSUFFICIENT_RESOURCES
// when the queue or its thread cannot be made. StopCardWorker ends the thread after the job
// it is running and drops the jobs still queued.
kern::NtStatus StartCardWorker(CardCore* core);
void StopCardWorker(CardCore* core);
// The job the timer hands a card's worker every fifth tick (context: the core); one at a time.
void HousekeepingJob(WorkItem* item);

// Device power states.
enum PowerState : uint32_t { kPowerD0 = 0, kPowerD1 = 1, kPowerD2 = 2, kPowerD3 = 3 };
// STATUS_SUCCESS for D0 to D3, STATUS_NOT_IMPLEMENTED for anything else.
kern::NtStatus QueryPowerChangeState(CardCore* core, uint32_t state);
// Records the new state. Going to D2 or D3 suspends the card's timer (and waits for its DPC)
// once, however many low states follow; coming back to D0 resumes it. D1 is only recorded.
// Passive level.
kern::NtStatus PowerChangeState(CardCore* core, uint32_t state);

}  // namespace nelvo8
