// The ring's length, shared by every card: setting it on one card lays that card's stream pairs
// out anew; changing it for all cards stops them all first.
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

// Programs the block count (and DMA loopback) of the request and lays the card's pairs out on
// the new ring length.
void SetDmaBlocks(CardCore* core, const BlockRequest* request);
// Stops every card's DMA and timer, gives each the new block count and starts again what ran.
int ChangeBufferSizeAllCards(DriverGlobals* globals, const BlockRequest* request);

}  // namespace nelvo8
