#include "driver/core/dma.h"

#include "driver/core/hardware.h"
#include "driver/core/kernel_memory.h"
#include "driver/core/kernel_time.h"
#include "driver/core/timer_service.h"
#include "driver/core/transport.h"

namespace nelvo8 {

namespace {

constexpr uint32_t kBlockMask = 0x1FE;
constexpr uint32_t kReadyPollMs = 200;
constexpr uint32_t kStartWaitMs = 250;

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

// The first phase of the start handshake: the card says it can start.
bool WaitReadyForStart(CardCore* core) {
    uint64_t start = MillisecondClock();
    for (;;) {
        if ((ReadRegister(core, kRegStatus) & kStatusReadyForStart) != 0) return true;
        if (MillisecondClock() - start >= kReadyPollMs) return false;
        Delay(1);
    }
}

// The second phase: the start interrupt. This may run at raised level, so it spins.
bool WaitStarted(CardCore* core) {
    uint64_t start = MillisecondClock();
    while (kern::InterlockedCompareExchange(&core->dma_started, 0, 0) == 0) {
        if (MillisecondClock() - start >= kStartWaitMs) return false;
        kern::YieldProcessor();
    }
    return true;
}

}  // namespace

DmaGlobals& Dma() {
    static DmaGlobals globals = [] {
        DmaGlobals g{};
        g.block_count = kDefaultBlocks;
        g.ring_bytes = kDefaultBlocks * 64;
        for (int i = 0; i < kBufferSizeCount; ++i) g.buffer_sizes[i] = 32 + 16 * static_cast<uint32_t>(i);
        return g;
    }();
    return globals;
}

kern::NtStatus AllocateDmaRing(CardInstance* instance, kern::DeviceObject* pdo) {
    if (instance == nullptr) return kern::STATUS_INVALID_PARAMETER;
    // Without a device there is no adapter to be had.
    if (pdo == nullptr) return kern::STATUS_NO_MEMORY;
    kern::NtStatus s = GetDmaBuffer(pdo, kDmaBufferBytes, &instance->dma_adapter, &instance->dma_logical,
                                    &instance->dma_virtual);
    instance->dma_size = kern::NtSuccess(s) ? kDmaBufferBytes : 0;
    return s;
}

void FreeDmaRing(CardInstance* instance) {
    if (instance == nullptr || instance->dma_adapter == nullptr) return;
    FreeDmaBuffer(&instance->dma_adapter, instance->dma_size, &instance->dma_logical, &instance->dma_virtual);
    instance->dma_size = 0;
}

uint32_t RingOffset(const CardCore* core, uint32_t channel) {
    if (core == nullptr || channel >= kDmaChannels) return kDmaBufferBytes;
    return channel * core->position.ring_length * 4;
}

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

int StartDma(CardCore* core) {
    if (core == nullptr) return 0;
    if (kern::InterlockedIncrement(&core->dma_run_count) != 1) return 1;
    int result = 1;
    // The enable bit is clear at the first start and after every halt (DisableDma); each such
    // start needs the handshake, or the card never reports the ring's start.
    if ((RegisterShadow(core, kRegDmaControl) & kDmaEnable) == 0) {
        result = 0;
        if (WaitReadyForStart(core)) {
            // A start reported before this one belongs to an earlier run.
            kern::InterlockedExchange(&core->dma_started, 0);
            SetBits(core, kRegDmaControl, kDmaEnable);
            result = WaitStarted(core) ? 1 : 0;
        }
    }
    SetBits(core, kRegDmaControl, kDmaRun);
    return result;
}

void StopDma(CardCore* core) {
    if (core == nullptr) return;
    // An unbalanced stop must not take the count below 0, or the next start would skip the
    // handshake and the run bit.
    int32_t count = kern::InterlockedCompareExchange(&core->dma_run_count, 0, 0);
    while (count > 0) {
        int32_t seen = kern::InterlockedCompareExchange(&core->dma_run_count, count - 1, count);
        if (seen == count) break;
        count = seen;
    }
    if (count == 1) ClearBits(core, kRegDmaControl, kDmaRun);
}

void DisableDma(CardCore* core) {
    if (core == nullptr) return;
    if ((RegisterShadow(core, kRegDmaControl) & kDmaEnable) != 0) ClearBits(core, kRegDmaControl, kDmaEnable);
    kern::InterlockedExchange(&core->dma_started, 0);
}

void Position(CardCore* core, uint32_t* position, uint32_t* advance) {
    uint32_t p = 0;
    uint32_t a = 0;
    if (core != nullptr && core->position.state != 0) {
        PositionCache& cache = core->position;
        const uint32_t l = cache.ring_length;
        if (cache.current_valid == 0) {
            cache.current = l != 0 ? core->half_offset % l : 0;
            cache.current_valid = 1;
        }
        if (cache.advance_valid == 0) {
            cache.advance = l != 0 ? (l + cache.current - cache.previous % l) % l : 0;
            cache.advance_valid = 1;
        }
        p = cache.current;
        a = cache.advance;
    }
    if (position != nullptr) *position = p;
    if (advance != nullptr) *advance = a;
}

int ChangeBufferSizeAllCards(DriverGlobals* globals, const BlockRequest* request) {
    if (globals == nullptr || request == nullptr) return 1;
    CardCore* cores[kMaxCards] = {};
    int32_t users[kMaxCards] = {};
    int count = 0;
    kern::WaitForSingleObject(&globals->control_mutex, nullptr);
    for (CardInstance* i = globals->cards; i != nullptr && count < kMaxCards; i = i->next) {
        if (i->core != nullptr) cores[count++] = i->core;
    }
    // Every card stops before the first new block count is written: no card may run on a ring
    // length that differs from the driver-wide one.
    for (int n = 0; n < count; ++n) {
        CardCore* core = cores[n];
        users[n] = kern::InterlockedExchange(&core->dma_run_count, 0);
        ClearBits(core, kRegDmaControl, kDmaRun);
        DisableDma(core);
        SuspendTimerAndWait(core);
    }
    for (int n = 0; n < count; ++n) SetDmaBlocks(cores[n], request);
    for (int n = 0; n < count; ++n) {
        ResumeTimer(cores[n]);
        while (kern::InterlockedCompareExchange(&cores[n]->dma_run_count, 0, 0) < users[n]) StartDma(cores[n]);
    }
    kern::ReleaseMutex(&globals->control_mutex);
    return 1;
}

}  // namespace nelvo8
