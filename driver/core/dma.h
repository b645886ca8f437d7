// The DMA block engine: one ring per channel in a 1 MiB common buffer, a block count shared by
// all cards, and the reference-counted start and stop of the card's DMA.
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

constexpr uint32_t kDmaBufferBytes = 1048576;
constexpr uint32_t kDmaChannels = 64;  // 0..31 play, 32..63 record
constexpr uint32_t kSamplesPerBlock = 16;
constexpr uint32_t kMinBlocks = 2;
constexpr uint32_t kMaxBlocks = 256;  // 64 rings of 256 blocks fill the buffer
constexpr uint32_t kDefaultBlocks = 16;
// The loaded driver's DMA values (in its DriverGlobals); only while the driver is loaded.
DmaGlobals& Dma();
// The values a freshly loaded driver starts with: the default block count, the buffer-size table.
void InitDmaGlobals(DmaGlobals* dma);

kern::NtStatus AllocateDmaRing(CardInstance* instance, kern::DeviceObject* pdo);
void FreeDmaRing(CardInstance* instance);
// Byte offset of channel n's ring in the common buffer at the current ring length.
uint32_t RingOffset(const CardCore* core, uint32_t channel);
// A card that can run DMA: started by bring-up, with no failure recorded (a card in the
// firmware-update mode or one whose start failed has none).
bool CardHasDma(const CardCore* core);

// One more user of the card's DMA. 1 when the ring runs; 0 when the start handshake failed (or
// every user stopped while it ran), and then nothing of the start remains: the user is not
// counted, the run and enable bits are clear. A start while another caller's handshake is under
// way waits for its outcome (the handshake gives up after 450 ms).
int StartDma(CardCore* core);
// One user less; the last one clears the run bit. Never waits (dispatch level, under the stream
// spin word).
void StopDma(CardCore* core);
// Clears the enable bit, so that the next start shakes hands again.
void DisableDma(CardCore* core);
// Drops every user at once, clears the run and enable bits and returns how many users there
// were (a ring change, a card that goes).
int32_t HaltDma(CardCore* core);
// Starts the ring again for `users` users after HaltDma: 1, or 0 when the handshake failed (no
// user counted). Nothing to do for 0 users.
int RestartDma(CardCore* core, int32_t users);
// The position and advance of the current DPC half (0 and 0 while the transport is stopped).
void Position(CardCore* core, uint32_t* position, uint32_t* advance);

}  // namespace nelvo8
