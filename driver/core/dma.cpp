#include "driver/core/dma.h"

#include "driver/core/globals.h"
#include "driver/core/register_access.h"
#include "driver/support/kernel_memory.h"
#include "driver/support/kernel_time.h"

namespace nelvo8 {

namespace {

constexpr uint32_t kReadyPollMs = 200;
constexpr uint32_t kStartWaitMs = 250;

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
    return Globals()->dma;
}

void InitDmaGlobals(DmaGlobals* dma) {
    if (dma == nullptr) return;
    *dma = DmaGlobals{};
    dma->block_count = kDefaultBlocks;
    dma->ring_bytes = kDefaultBlocks * 64;
    for (int i = 0; i < kBufferSizeCount; ++i) dma->buffer_sizes[i] = 32 + 16 * static_cast<uint32_t>(i);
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

}  // namespace nelvo8
