// The ring's length, shared by every card: setting it on one card lays that card's stream pairs
// out anew; changing it for all cards stops them all first.
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

// Programs the block count (and DMA loopback) of the request and lays the card's pairs out on
// the new ring length.
void SetDmaBlocks(CardCore* core, const BlockRequest* request);
// The hardware start's share: programs a starting card with the request from its record, unless
// other cards or ASIO sessions rely on the block count in force, which the card then adopts.
// Passive level; takes the driver-wide control mutex.
void SetStartingCardBlocks(CardCore* core, const BlockRequest* request);
// Stops the DMA and timer of every card that has DMA (CardHasDma), gives each the new block
// count and starts again what ran. A card whose handshake fails on the way back halts its
// transport (its clients hear of it) rather than claim to run.
int ChangeBufferSizeAllCards(DriverGlobals* globals, const BlockRequest* request);

}  // namespace nelvo8
