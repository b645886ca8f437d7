// The sync bus and the TDM bus shared by several cards: the machine-wide claims of TDM channels
// in the registry, the card's TDM drive mask, sync-bus mastership and the bus clocking watch.
#pragma once

#include <cstdint>

#include "driver/core/card.h"

namespace nelvo8 {

// Results besides 1.
constexpr int32_t kTdmClaimedElsewhere = -50;
constexpr int32_t kTdmNoPath = -49;
constexpr int32_t kTdmRegistryFailed = -7;

int32_t CheckTdmChannel(CardCore* core, uint32_t channel, uint32_t* owned);
int32_t ClaimTdmChannel(CardCore* core, uint32_t channel);
int32_t UnclaimTdmChannel(CardCore* core, uint32_t channel);
// Deletes every claim the registry holds in this card's name, whether the card started or not
// and whatever it drives: the card's stop calls it, since a claim left behind keeps its channel
// from every other card until a card with the same number starts again. The channels the card
// drives are taken off the bus first, by its stop; this only clears the registry.
void ReleaseAllTdmClaims(CardCore* core);
// Places channel `channel` (0..31) on the TDM bus or takes it off.
int32_t SetTdmChannel(CardCore* core, uint32_t channel, bool on);
uint32_t TestTdmChannel(const CardCore* core, uint32_t channel);
// Run with the mixer's mute-lock scan (every second housekeeping run).
void BusClockingWatch(CardCore* core);
// The card's sync-bus state as a control program reads it: bit 0 bus clocking is on, bit 1 the
// card's TDM channels hold its clock.
uint32_t SyncBusStateWord(const CardCore* core);

}  // namespace nelvo8
