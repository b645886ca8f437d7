#include "driver/core/dma.h"

#include "driver/core/globals.h"
#include "driver/core/register_access.h"
#include "driver/support/kernel_memory.h"
#include "driver/support/kernel_time.h"
#include "driver/support/spin_word.h"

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

// Takes the DMA lock once no handshake is under way: what the DMA does next depends on how the
// handshake ends. The handshake gives up after kReadyPollMs + kStartWaitMs, so this wait ends.
void TakeDmaLockIdle(CardCore* core) {
    for (;;) {
        AcquireSpinWord(&core->dma_lock);
        if (core->dma_handshake == 0) return;
        ReleaseSpinWord(&core->dma_lock);
        Delay(1);
    }
}

// The DMA control bits change only under the DMA lock; a bit already as wanted is not written
// again.
void SetDmaBits(CardCore* core, uint32_t bits) {
    if ((RegisterShadow(core, kRegDmaControl) & bits) != bits) SetBits(core, kRegDmaControl, bits);
}
void ClearDmaBits(CardCore* core, uint32_t bits) {
    if ((RegisterShadow(core, kRegDmaControl) & bits) != 0) ClearBits(core, kRegDmaControl, bits);
}

// `users` more users of the ring; the first ones after a halt shake hands with the card.
int StartDmaFor(CardCore* core, int32_t users) {
    TakeDmaLockIdle(core);
    core->dma_run_count = core->dma_run_count + users;
    if ((RegisterShadow(core, kRegDmaControl) & kDmaEnable) != 0) {
        SetDmaBits(core, kDmaRun);
        ReleaseSpinWord(&core->dma_lock);
        return 1;
    }
    // The enable bit is clear at the first start and after every halt; each such start needs the
    // handshake, or the card never reports the ring's start. It may take long, so it runs
    // outside the lock, marked, and whoever else wants to change the DMA waits for its end.
    core->dma_handshake = 1;
    ReleaseSpinWord(&core->dma_lock);
    bool started = false;
    if (WaitReadyForStart(core)) {
        // A start reported before this one belongs to an earlier run.
        kern::InterlockedExchange(&core->dma_started, 0);
        AcquireSpinWord(&core->dma_lock);
        SetBits(core, kRegDmaControl, kDmaEnable);
        ReleaseSpinWord(&core->dma_lock);
        started = WaitStarted(core);
    }
    AcquireSpinWord(&core->dma_lock);
    core->dma_handshake = 0;
    if (started && core->dma_run_count > 0) {
        SetDmaBits(core, kDmaRun);
        ReleaseSpinWord(&core->dma_lock);
        return 1;
    }
    // The handshake failed, or every user stopped while it ran: the card does not run, and
    // nothing may say it does. Stops that came meanwhile took their users already.
    core->dma_run_count = core->dma_run_count > users ? core->dma_run_count - users : 0;
    ClearDmaBits(core, kDmaRun | kDmaEnable);
    kern::InterlockedExchange(&core->dma_started, 0);
    ReleaseSpinWord(&core->dma_lock);
    return 0;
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

bool CardHasDma(const CardCore* core) {
    // Bring-up records its stage codes: 1 for a card that runs, negative for what failed. A core
    // made without bring-up (a tool's, a test's) has none recorded.
    return core != nullptr && core->started != 0 && core->last_stage_code >= 0;
}

int StartDma(CardCore* core) {
    if (core == nullptr) return 0;
    return StartDmaFor(core, 1);
}

void StopDma(CardCore* core) {
    if (core == nullptr) return;
    AcquireSpinWord(&core->dma_lock);
    // An unbalanced stop must not take the count below 0, or the next start would skip the
    // handshake and the run bit. During a handshake the run bit is not set yet: its owner sees
    // the count and withdraws.
    if (core->dma_run_count > 0) {
        core->dma_run_count = core->dma_run_count - 1;
        if (core->dma_run_count == 0 && core->dma_handshake == 0) ClearDmaBits(core, kDmaRun);
    }
    ReleaseSpinWord(&core->dma_lock);
}

void DisableDma(CardCore* core) {
    if (core == nullptr) return;
    TakeDmaLockIdle(core);
    ClearDmaBits(core, kDmaEnable);
    kern::InterlockedExchange(&core->dma_started, 0);
    ReleaseSpinWord(&core->dma_lock);
}

int32_t HaltDma(CardCore* core) {
    if (core == nullptr) return 0;
    TakeDmaLockIdle(core);
    const int32_t users = core->dma_run_count;
    core->dma_run_count = 0;
    ClearDmaBits(core, kDmaRun | kDmaEnable);
    kern::InterlockedExchange(&core->dma_started, 0);
    ReleaseSpinWord(&core->dma_lock);
    return users;
}

int RestartDma(CardCore* core, int32_t users) {
    if (core == nullptr) return 0;
    if (users <= 0) return 1;
    return StartDmaFor(core, users);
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
