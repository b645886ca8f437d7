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
// 1 on success, 0 when the start handshake failed.
int StartDma(CardCore* core);
void StopDma(CardCore* core);
void DisableDma(CardCore* core);
// The position and advance of the current DPC half (0 and 0 while the transport is stopped).
void Position(CardCore* core, uint32_t* position, uint32_t* advance);

}  // namespace nelvo8
