#include "driver/core/interrupt.h"

#include "driver/core/card_hooks.h"


#include "driver/core/dma.h"
#include "driver/core/register_access.h"
#include "driver/core/transport.h"

namespace nelvo8 {

namespace {

// What a read of a card that has left the bus returns; on a shared line it must not pass for
// an event of ours.
constexpr uint32_t kCardGone = 0xFFFFFFFF;

constexpr uint32_t kCountedErrorBits[4] = {0x1, 0x2, 0x4, 0x8};

void Count(uint32_t* counter) {
    kern::InterlockedIncrement(counter);
}

// One half of the ring as the DPC serves it, under the card's stream spin word.
void ServeHalf(CardInstance* instance, CardCore* core) {
    Count(&core->counters.dpc_halves);
    if (instance->audio_adapter != nullptr && core->started != 0) {
        AcquireSpinWord(&core->stream_lock);
        PositionCache& cache = core->position;
        cache.in_dpc = 1;
        if (cache.state != 0) {
            cache.current_valid = 0;
            cache.advance_valid = 0;
            core->half_offset = core->current_half_index * (cache.ring_length / 2);
            Position(core, nullptr, nullptr);
        } else {
            cache.current = 0;
            cache.advance = 0;
            core->half_offset = 0;
            cache.current_valid = 1;
            cache.advance_valid = 1;
        }
        // A part above that switches buffers with the ring (the ASIO engine) hears of every half
        // here, before the pairs move on.
        RunCardHooks(core, kHookRingHalf, core->current_half_index, cache.state);
        if (cache.state != 0) AdvancePairs(core);
        cache.in_dpc = 0;
        cache.previous = cache.current;
        ReleaseSpinWord(&core->stream_lock);
    }
    core->current_half_index ^= 1;
}

}  // namespace

void InitInterruptMasks(CardCore* core) {
    if (core == nullptr) return;
    core->mask_ours = kStatusOurs;
    core->mask_block = kStatusBlock;
    core->mask_half = kStatusHalf;
    core->mask_start = kStatusStart;
}

bool ServiceCardInterrupt(DriverGlobals* globals, void* context) {
    // Each card connects an interrupt of its own with itself as the context, and disconnects it
    // before anything of the card goes, so the context is a live card whenever this runs. Nothing
    // here walks the card list: a removal on another processor frees the entries of other cards.
    // A context that is not a card of this driver is somebody else's interrupt.
    if (globals == nullptr || context == nullptr) return false;
    auto* instance = static_cast<CardInstance*>(context);
    if (instance->globals != globals) return false;
    CardCore* core = instance->core;
    if (core == nullptr) return false;

    const uint32_t status = ReadRegister(core, kRegStatus);
    if (status == kCardGone || (status & core->mask_ours) == 0) return false;
    Count(&core->counters.total);

    if ((status & core->mask_start) != 0) {
        core->current_half_index = 1;
        kern::InterlockedExchange(&core->halves_pending, 0);
        core->last_half_bit = core->mask_half;
        kern::InterlockedExchange(&core->dma_started, 1);
    }
    if ((status & kStatusCountedEvent) != 0) Count(&core->counters.counted_events);
    for (int b = 0; b < 4; ++b) {
        if ((status & kCountedErrorBits[b]) != 0) Count(&core->counters.error_bits[b]);
    }
    if ((status & core->mask_block) == 0 || kern::InterlockedCompareExchange(&core->dma_started, 0, 0) == 0) return true;

    Count(&core->counters.block);
    const uint32_t half = status & core->mask_half;
    int32_t add = 1;
    if (half == core->last_half_bit) {
        // The same half again: with nothing pending the card repeated its report; with a half
        // still pending it went a whole half further than the DPC has seen.
        if (kern::InterlockedCompareExchange(&core->halves_pending, 0, 0) <= 0) return true;
        Count(&core->counters.missed_halves);
        add = 2;
    }
    core->last_half_bit = half;
    kern::InterlockedExchangeAdd(&core->halves_pending, add);
    if (instance->control_device[0] != nullptr) kern::RequestDpc(instance->control_device[0], nullptr, instance);
    return true;
}

void CardDpc(kern::Dpc* /*dpc*/, void* /*device*/, void* /*arg1*/, void* arg2) {
    auto* instance = static_cast<CardInstance*>(arg2);
    if (instance == nullptr || instance->core == nullptr) return;
    CardCore* core = instance->core;
    // Another processor is in this card's DPC: it takes the halves this one would have had.
    if (kern::InterlockedIncrement(&core->dpc_entries) != 1) {
        Count(&core->counters.dpc_reentries);
        kern::InterlockedDecrement(&core->dpc_entries);
        return;
    }
    const int32_t pending = kern::InterlockedExchange(&core->halves_pending, 0);
    if (pending > 0) {
        // Only the parity of the halves matters for the position: an odd backlog is served as
        // one half, an even one as two.
        const int32_t halves = (pending - 1) % 2 + 1;
        for (int32_t n = 0; n < halves; ++n) ServeHalf(instance, core);
    }
    kern::InterlockedDecrement(&core->dpc_entries);
}

void QuiesceCardDpc(CardInstance* instance) {
    if (instance == nullptr) return;
    if (instance->control_device[0] != nullptr) kern::RemoveQueueDpc(&instance->control_device[0]->DeviceDpc);
    kern::FlushQueuedDpcs();
    if (instance->core == nullptr) return;
    while (kern::InterlockedCompareExchange(&instance->core->dpc_entries, 0, 0) != 0) kern::YieldProcessor();
}

}  // namespace nelvo8
