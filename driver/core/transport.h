// The card's transport and its stream pairs: the clients of the DMA ring work through stereo
// pairs; the transport starts and stops DMA for them and sends them its events.
#pragma once

#include <cstdint>

#include "driver/core/card.h"

namespace nelvo8 {

// Builds the transport and the two wave groups with their pairs (core creation).
void InitTransport(CardCore* core);
// Lays the pairs out on the current ring (after every block count change).
void LayOutPairs(CardCore* core);

// Results of OpenStream besides the clock's (1, -51, -62).
constexpr int32_t kStreamAlreadyOpen = -50;
constexpr int32_t kStreamNoTransfer = -49;

// Delivers an event to every pair in the transport's list (the pairs opened by OpenPair).
void SendTransportEvent(CardCore* core, uint32_t code, uint32_t value);

// ---- The transport's side of a pair ----
// 1, or -62 when the clock cannot serve the pair (its enable bits are given back).
int32_t OpenPair(StreamPair* pair);
void ClosePair(StreamPair* pair);
bool PreparePair(StreamPair* pair);
void UnpreparePair(StreamPair* pair);
bool StartPair(StreamPair* pair);
bool StopPair(StreamPair* pair);

// ---- The client's side of a pair (wave streams, the ASIO engine) ----
bool CheckFormat(const StreamPair* pair, const StreamRequest* format);
bool IsRateValid(const StreamPair* pair, uint32_t rate);
void RateRange(const StreamPair* pair, uint32_t* lowest, uint32_t* highest);
// 1, -50 (already open: *rate = the current rate), -49 (no transfer routine), or the clock's
// -51 (*rate = the running rate) and -62. `client` gives the client's routines; its format
// routine sets the pair up for the request.
int32_t OpenStream(StreamPair* pair, const StreamRequest* request, const PairClient* client, uint32_t* rate);
void CloseStream(StreamPair* pair);
// Run, Resume and Stop of the client, for either direction.
void RunStream(StreamPair* pair);
void ResumeStream(StreamPair* pair);
void StopStream(StreamPair* pair);
// A client slot bound to the clock (the result is kept in the slot); -1 when all 16 are used.
int AttachClient(CardCore* core, uint32_t requested_source);
void DetachClient(CardCore* core, int slot);
// Writes `count` zero samples into both channels of the pair from `position`, wrapping.
void FillSilence(StreamPair* pair, uint32_t position, uint32_t count);
// Moves the pair's transfer position on by `samples` (for transfer routines), wrapping.
void MoveTransfer(StreamPair* pair, uint32_t samples);

// Hands the transport's advance of this half to the running pairs. The card DPC calls it under
// the card's stream spin lock.
void AdvancePairs(CardCore* core);

}  // namespace nelvo8
