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
// A start the card's DMA did not follow (its handshake failed, or the DPC never finished the
// halves of the last run): what the control protocol answers for a channel that is not
// available.
constexpr int32_t kStreamStartFailed = -62;

// Delivers an event to every pair in the transport's list (the pairs opened by OpenPair).
void SendTransportEvent(CardCore* core, uint32_t code, uint32_t value);
// The card's DMA could not be started again for a running transport (after a ring change):
// the transport halts as at its last stop, so that no pair counts on halves that will not come.
void TransportLostDma(CardCore* core);

// ---- The transport's side of a pair ----
// 1, or -62 when the clock cannot serve the pair or the transport it starts does not (its
// enable bits and clock registration are given back).
int32_t OpenPair(StreamPair* pair);
void ClosePair(StreamPair* pair);
bool PreparePair(StreamPair* pair);
void UnpreparePair(StreamPair* pair);
// False when the pair is not prepared or the DMA it needed did not start; the pair is then not
// counted and the transport not marked running.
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
// Run, Resume and Stop of the client, for either direction. Run and Resume give 1 (also when
// there is nothing to do), or -62 when the DMA the pair needed did not start: the pair is then
// as before the request.
int32_t RunStream(StreamPair* pair);
int32_t ResumeStream(StreamPair* pair);
void StopStream(StreamPair* pair);
// The pair back at the ring's start as a stop leaves it (and as a client's format set-up starts
// it): play with the whole ring pending and free for silence, record halted with nothing
// pending; ready, not running.
void ResetPairPositions(StreamPair* pair);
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
