#include "driver/core/ring_size.h"

#include "driver/core/dma.h"
#include "driver/core/register_access.h"
#include "driver/core/timer_service.h"
#include "driver/core/transport.h"

namespace nelvo8 {

namespace {

constexpr uint32_t kBlockMask = 0x1FE;

// The block count the card is given for a request. Rings are packed at the ring length, so 64
// of them fit the buffer only up to 256 blocks; a larger request gets the largest ring that
// fits. An odd count loses its low bit, and a request that leaves nothing (0, 1, negative)
// gets the default instead of a ring of length 0.
uint32_t EffectiveBlocks(int32_t requested) {
    if (requested > static_cast<int32_t>(kMaxBlocks)) return kMaxBlocks;
    uint32_t blocks = static_cast<uint32_t>(requested) & kBlockMask;
    if (requested < 0 || blocks < kMinBlocks) return kDefaultBlocks;
    return blocks;
}

}  // namespace

void SetDmaBlocks(CardCore* core, const BlockRequest* request) {
    if (core == nullptr || request == nullptr) return;
    uint32_t blocks = EffectiveBlocks(request->blocks);
    DmaGlobals& dma = Dma();
    dma.block_count = blocks;
    dma.ring_bytes = blocks * 64;
    if (request->loopback != 0) {
        SetBits(core, kRegCardControl, kCardControlLoopback);
    } else {
        ClearBits(core, kRegCardControl, kCardControlLoopback);
    }
    WriteRegister(core, kRegDmaBlocks, blocks);
    core->position.ring_length = blocks * kSamplesPerBlock;
    core->position.previous = 0;
    LayOutPairs(core);
}

void SetStartingCardBlocks(CardCore* core, const BlockRequest* request) {
    if (core == nullptr || request == nullptr || core->instance == nullptr) return;
    DriverGlobals* globals = core->instance->globals;
    if (globals == nullptr) {
        SetDmaBlocks(core, request);
        return;
    }
    // Held against a ring change of all cards, which counts the cards with DMA and their users.
    kern::WaitForSingleObject(&globals->control_mutex, nullptr);
    // Every card that has DMA lays its pairs out on the count in force, running or not (an idle
    // one runs on it at its next start), and an ASIO session has handed out buffers of it. A
    // card brings its own count only when nothing relies on the one in force.
    bool in_force = Dma().asio_holders > 0;
    for (CardInstance* i = globals->cards; i != nullptr && !in_force; i = i->next) {
        if (i->core != nullptr && i->core != core && CardHasDma(i->core)) in_force = true;
    }
    BlockRequest own = *request;
    if (in_force) own.blocks = static_cast<int32_t>(Dma().block_count);
    SetDmaBlocks(core, &own);
    kern::ReleaseMutex(&globals->control_mutex);
}

int ChangeBufferSizeAllCards(DriverGlobals* globals, const BlockRequest* request) {
    if (globals == nullptr || request == nullptr) return 1;
    CardCore* cores[kMaxCards] = {};
    int32_t users[kMaxCards] = {};
    int count = 0;
    kern::WaitForSingleObject(&globals->control_mutex, nullptr);
    // A card without DMA (firmware-update mode, a failed start) has no ring to lay out anew, and
    // its registers are left alone.
    for (CardInstance* i = globals->cards; i != nullptr && count < kMaxCards; i = i->next) {
        if (CardHasDma(i->core)) cores[count++] = i->core;
    }
    // Every card stops before the first new block count is written: no card may run on a ring
    // length that differs from the driver-wide one.
    for (int n = 0; n < count; ++n) {
        users[n] = HaltDma(cores[n]);
        SuspendTimerAndWait(cores[n]);
    }
    for (int n = 0; n < count; ++n) SetDmaBlocks(cores[n], request);
    for (int n = 0; n < count; ++n) {
        ResumeTimer(cores[n]);
        if (RestartDma(cores[n], users[n]) == 0) TransportLostDma(cores[n]);
    }
    kern::ReleaseMutex(&globals->control_mutex);
    return 1;
}

}  // namespace nelvo8
