// Buffers in the cards' rings, start and stop, and the buffer switch: the card DPC's half
// becomes a notification once every card of a session has finished it.
#include <cstring>

#include "driver/asio/engine.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/parameters.h"
#include "driver/core/ring_size.h"
#include "driver/core/transport.h"
#include "driver/support/pool_tags.h"
#include "driver/support/spin_word.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

using namespace kern;

namespace {

int SessionCardIndex(const AsioSession* s, const CardInstance* card) {
    for (uint32_t i = 0; i < s->card_count; ++i) {
        if (s->cards[i] == card) return static_cast<int>(i);
    }
    return -1;
}

void ReleaseBlocks(AsioSession* s) {
    if (s == nullptr || s->holds_blocks == 0) return;
    s->holds_blocks = 0;
    InterlockedDecrement(&Dma().asio_holders);
}

// The slot of a host's channel: by place in the list for a fixed selection, by the driver-wide
// channel number for a dynamic one (and then only a pair this client selected).
AsioChannelSlot* SlotOfChannel(AsioEngine* e, AsioClient* c, uint32_t is_input, uint32_t channel) {
    AsioDeviceEntry* d = DeviceOfClientChannel(e, c, is_input != 0 ? 1 : 0, channel);
    if (d == nullptr || d->owner != c || d->owner_slot >= SlotCount(c)) return nullptr;
    return &c->slots[d->owner_slot];
}

// Fills the oldest waiting read of the client's file with this switch; the caller completes it
// once no lock is held.
Irp* TakeNotification(AsioClient* c, uint32_t half, uint32_t rate, uint32_t changed, uint64_t position, uint64_t time) {
    auto* file = static_cast<AsioFile*>(c->file->FsContext);
    if (file == nullptr || file->reads == nullptr) return nullptr;
    Irp* irp = RemovePending(file->reads, nullptr);
    if (irp == nullptr) return nullptr;
    const uint32_t length = GetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (length - kAsioReadHeaderBytes < kAsioNotificationPayloadBytes) {
        irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
        irp->IoStatus.Information = 0;
        return irp;
    }
    auto* n = static_cast<AsioNotification*>(irp->SystemBuffer);
    n->kind = kAsioNotificationKind;
    n->payload_length = kAsioNotificationPayloadBytes;
    n->reference = reinterpret_cast<uintptr_t>(irp);
    n->handle = c->handle;
    n->half = half;
    n->cookie = c->cookie;
    n->sample_rate = rate;
    n->rate_changed = changed;
    n->position = position;
    n->time = time;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = sizeof(AsioNotification);
    return irp;
}

// The rate a notification tells: never 0, which would stop a host's clock.
uint32_t ReportedRate(AsioClient* c) {
    AsioSession* s = c->session;
    uint32_t changed = 0;
    if (s != nullptr && s->rate_changed != 0) {
        if (s->new_rate != 0) c->client_rate = s->new_rate;
        s->rate_changed = 0;
        changed = 1;
    }
    uint32_t rate = c->client_rate;
    if (rate == 0) rate = c->last_rate;
    if (rate == 0 && s != nullptr) rate = s->rate;
    if (rate == 0) rate = kAsioFallbackRate;
    if (c->last_rate != 0 && rate != c->last_rate) changed = 1;
    c->last_rate = rate;
    return changed;
}

void ShiftRecordHalf(AsioClient* c, uint32_t half) {
    for (uint32_t i = 0; i < c->record_count; ++i) {
        for (int32_t* channel : {c->slots[i].halves[0][half], c->slots[i].halves[1][half]}) {
            if (channel == nullptr) continue;
            for (uint32_t n = 0; n < c->buffer_size; ++n) {
                channel[n] = static_cast<int32_t>(static_cast<uint32_t>(channel[n]) << 8);
            }
        }
    }
}

// One switch of the client, under the engine's spin lock.
Irp* Switch(AsioClient* c, uint32_t half, uint64_t now) {
    c->position += c->buffer_size;
    c->current_half = half;
    c->output_converted = 0;
    const uint32_t changed = ReportedRate(c);
    if (c->emulation != 0) ShiftRecordHalf(c, half);
    Irp* irp = TakeNotification(c, half, c->last_rate, changed, c->position, c->previous_time);
    // The next notification carries this switch's time, whatever the rate did meanwhile.
    c->previous_time = now;
    return irp;
}

void CompleteTaken(Irp* const* irps, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) CompleteRequest(irps[i], 0);
}

}  // namespace

void RingHalf(CardCore* core, uint32_t half, uint32_t) {
    AsioEngine* e = Engine();
    if (e == nullptr || e->session_count == 0 || core == nullptr) return;
    Irp* taken[kMaxCards * 2];
    uint32_t count = 0;
    const uint64_t now = PerformanceCounterNanoseconds();
    AcquireSpinLockAtDpcLevel(&e->lock);
    for (AsioSession* s = e->sessions; s != nullptr; s = s->next) {
        if (s->busy != 0 || s->owner == nullptr) continue;
        const int index = SessionCardIndex(s, core->instance);
        if (index < 0) continue;
        // A card that finishes twice before the others counts once.
        s->ready_mask |= 1u << index;
        const uint32_t all = (1u << s->card_count) - 1;
        if (s->ready_mask != all) continue;
        s->ready_mask = 0;
        AsioClient* c = s->owner;
        if (c->running == 0 || c->armed == 0) continue;
        // The half the cards play now is ring half `half`; the host fills the other, which is
        // its buffer `half` (buffer 0 lies in the ring's second half).
        Irp* irp = Switch(c, half & 1, now);
        if (irp != nullptr && count < sizeof taken / sizeof taken[0]) taken[count++] = irp;
    }
    ReleaseSpinLockFromDpcLevel(&e->lock);
    CompleteTaken(taken, count);
}

kern::NtStatus QueueRead(AsioFile* file, Irp* irp) {
    const uint32_t length = GetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    if (length < kAsioReadHeaderBytes || irp->SystemBuffer == nullptr) {
        irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
        irp->IoStatus.Information = 0;
        CompleteRequest(irp, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A host that keeps re-issuing reads no switch answers would pile them up without end.
    uint32_t waiting = 0;
    const Irql old = AcquireSpinLock(&file->reads->lock);
    for (Irp* r = file->reads->first; r != nullptr; r = r->ListNext) ++waiting;
    ReleaseSpinLock(&file->reads->lock, old);
    if (waiting >= kAsioMaxPendingReads) {
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Information = 0;
        CompleteRequest(irp, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* head = static_cast<uint8_t*>(irp->SystemBuffer);
    const uint32_t room = length - kAsioReadHeaderBytes;
    const uint64_t reference = reinterpret_cast<uintptr_t>(irp);
    std::memcpy(head + 4, &room, sizeof room);
    std::memcpy(head + 8, &reference, sizeof reference);
    return InsertPending(file->reads, irp);
}

uint32_t CreateBuffers(AsioEngine* e, AsioClient* c, uint32_t size, uint32_t count, const AsioBufferRecord* records,
                       AsioBufferRecord* replies) {
    AsioSession* s = c->session;
    if (!IsTableSize(size) || s == nullptr || s->card_count == 0) return kAsioErrBadBufferSize;
    if (c->slots == nullptr) return kAsioErrNoDevices;
    // Each channel's ring holds two halves of the buffer size: size / 8 blocks of 16 samples.
    const uint32_t blocks = size / 8;
    DmaGlobals& dma = Dma();
    if (dma.block_count != blocks) {
        if (InterlockedCompareExchange(&dma.asio_holders, 0, 0) > 0) return kAsioErrBadBufferSize;
        const CardInfo* info = CardInfoRecord(s->cards[0]->card_number);
        const BlockRequest request{static_cast<int32_t>(blocks), info->accept_any_rev_id, info->force_fw_upload,
                                   info->dma_loopback};
        ChangeBufferSizeAllCards(e->globals, &request);
        if (dma.block_count != blocks) return kAsioErrBadBufferSize;
    }
    InterlockedIncrement(&dma.asio_holders);
    s->holds_blocks = 1;

    WaitForSingleObject(&e->globals->control_mutex, nullptr);
    for (uint32_t i = 0; i < SlotCount(c); ++i) {
        AsioChannelSlot& slot = c->slots[i];
        StreamPair* pair = slot.entry->pair;
        slot.ring = pair->ring_start;
        slot.ring_length = pair->core->position.ring_length;
        if (!slot.entry->is_record) FillSilence(pair, 0, slot.ring_length);
    }
    ReleaseMutex(&e->globals->control_mutex);

    uint32_t error = kAsioErrSuccess;
    for (uint32_t i = 0; i < count && error == kAsioErrSuccess; ++i) {
        const AsioBufferRecord& r = records[i];
        AsioChannelSlot* slot = SlotOfChannel(e, c, r.is_input, r.channel);
        if (slot == nullptr || slot->ring == nullptr || slot->entry->is_record != (r.is_input != 0 ? 1u : 0u)) {
            error = kAsioErrNoSuchIndex;
            break;
        }
        const uint32_t l = slot->ring_length;
        const uint32_t right = r.channel & 1;
        CardInstance* card = slot->entry->card;
        const int index = SessionCardIndex(s, card);
        if (index < 0 || s->views[index] == nullptr || l != 2 * size) {
            error = kAsioErrNoDevices;
            break;
        }
        const size_t offset = static_cast<size_t>(reinterpret_cast<uint8_t*>(slot->ring) -
                                                  static_cast<uint8_t*>(card->dma_virtual)) +
                              (right ? size_t{l} * 4 : 0);
        int32_t* kernel = slot->ring + (right ? l : 0);
        // Buffer 0 begins half a ring in, buffer 1 at the ring's start.
        slot->halves[right][0] = kernel + l / 2;
        slot->halves[right][1] = kernel;
        auto* user = static_cast<uint8_t*>(s->views[index]) + offset;
        replies[i] = r;
        replies[i].half[0] = reinterpret_cast<uintptr_t>(user + size_t{l} * 2);
        replies[i].half[1] = reinterpret_cast<uintptr_t>(user);
    }
    if (error != kAsioErrSuccess) {
        ReleaseBlocks(s);
        for (uint32_t i = 0; i < SlotCount(c); ++i) std::memset(c->slots[i].halves, 0, sizeof c->slots[i].halves);
        return error;
    }
    c->buffers = 1;
    c->buffer_size = size;
    return kAsioErrSuccess;
}

void DisposeBuffers(AsioEngine* e, AsioClient* c) {
    if (c->buffers == 0) return;
    StopClient(e, c);
    ReleaseBlocks(c->session);
    const Irql old = AcquireSpinLock(&e->lock);
    for (uint32_t i = 0; i < SlotCount(c); ++i) std::memset(c->slots[i].halves, 0, sizeof c->slots[i].halves);
    c->buffers = 0;
    ReleaseSpinLock(&e->lock, old);
}

uint32_t StartClient(AsioEngine* e, AsioClient* c) {
    AsioSession* s = c->session;
    if (c->slots == nullptr || s == nullptr) return kAsioErrNoDevices;
    if (c->buffers == 0) return kAsioErrNoBuffers;
    if (c->running != 0) return kAsioErrSuccess;
    uint32_t error = kAsioErrSuccess;
    WaitForSingleObject(&e->globals->control_mutex, nullptr);
    // Cards that another client keeps running cannot be brought into step with the others
    // without stopping that client: such a session could never switch on whole halves.
    uint32_t running_cards = 0;
    for (uint32_t i = 0; i < s->card_count; ++i) running_cards += s->cards[i]->core->transport.run_count > 0 ? 1 : 0;
    if (s->card_count > 1 && running_cards > 0) error = kAsioErrRateInUse;
    if (error == kAsioErrSuccess) {
        for (uint32_t i = 0; i < c->playback_count; ++i) {
            AsioChannelSlot& slot = c->slots[c->record_count + i];
            FillSilence(slot.entry->pair, 0, slot.ring_length);
        }
        Irql old = AcquireSpinLock(&e->lock);
        s->ready_mask = 0;
        InterlockedIncrement(&s->busy);
        ReleaseSpinLock(&e->lock, old);
        SetClientPriority(c, c->priority);
        for (uint32_t i = 0; i < SlotCount(c); ++i) {
            AsioChannelSlot& slot = c->slots[i];
            if ((slot.entry->pair->flags & kPairRunning) == 0) PreparePair(slot.entry->pair);
            slot.flags |= kSlotStarted;
        }
        const uint64_t start = PerformanceCounterNanoseconds();
        // Every pair is prepared before the first starts, so that the synchronous modes start
        // the card's DMA once, for all of them.
        for (uint32_t i = 0; i < SlotCount(c) && error == kAsioErrSuccess; ++i) {
            if (!StartPair(c->slots[i].entry->pair)) error = kAsioErrNoBuffers;
        }
        if (error != kAsioErrSuccess) {
            for (uint32_t i = 0; i < SlotCount(c); ++i) {
                StopStream(c->slots[i].entry->pair);
                c->slots[i].flags &= ~kSlotStarted;
            }
            InterlockedDecrement(&s->busy);
            SetClientPriority(c, kAsioStoppedPriority);
        } else {
            // The host fills the half of the ring the cards do not play now.
            CardCore* first = s->cards[0]->core;
            AcquireSpinWord(&first->stream_lock);
            const uint32_t half = 1 - (first->current_half_index & 1);
            ReleaseSpinWord(&first->stream_lock);
            Irp* irp = nullptr;
            old = AcquireSpinLock(&e->lock);
            c->position = 0;
            c->start_time = start;
            c->previous_time = start;
            c->current_half = half;
            c->output_converted = 0;
            c->last_rate = 0;
            c->armed = 0;
            c->running = 1;
            ReportedRate(c);
            irp = TakeNotification(c, half, c->last_rate, 0, 0, start);
            c->armed = 1;
            ReleaseSpinLock(&e->lock, old);
            InterlockedDecrement(&s->busy);
            if (irp != nullptr) CompleteRequest(irp, 0);
        }
    }
    ReleaseMutex(&e->globals->control_mutex);
    return error;
}

void StopClient(AsioEngine* e, AsioClient* c) {
    AsioSession* s = c->session;
    if (c->running == 0 || s == nullptr) return;
    Irql old = AcquireSpinLock(&e->lock);
    InterlockedIncrement(&s->busy);
    c->running = 0;
    c->armed = 0;
    ReleaseSpinLock(&e->lock, old);
    WaitForSingleObject(&e->globals->control_mutex, nullptr);
    for (uint32_t i = 0; i < SlotCount(c); ++i) {
        AsioChannelSlot& slot = c->slots[i];
        if ((slot.flags & kSlotStarted) == 0) continue;
        if (slot.entry->card->core != nullptr) StopStream(slot.entry->pair);
        slot.flags &= ~kSlotStarted;
    }
    ReleaseMutex(&e->globals->control_mutex);
    InterlockedDecrement(&s->busy);
    SetClientPriority(c, kAsioStoppedPriority);
}

uint32_t OutputReady(AsioEngine* e, AsioClient* c) {
    if (c->emulation == 0) return kAsioErrNotOffered;
    const Irql old = AcquireSpinLock(&e->lock);
    // The half the host just filled, once: a second call for the same switch must not shift
    // its samples again.
    if (c->running != 0 && c->output_converted == 0) {
        c->output_converted = 1;
        const uint32_t half = c->current_half;
        for (uint32_t i = 0; i < c->playback_count; ++i) {
            AsioChannelSlot& slot = c->slots[c->record_count + i];
            for (int32_t* channel : {slot.halves[0][half], slot.halves[1][half]}) {
                if (channel == nullptr) continue;
                for (uint32_t n = 0; n < c->buffer_size; ++n) {
                    channel[n] = static_cast<int32_t>(static_cast<uint32_t>(channel[n]) >> 8);
                }
            }
        }
    }
    ReleaseSpinLock(&e->lock, old);
    return kAsioErrSuccess;
}

void SamplePosition(AsioEngine* e, const AsioClient* c, AsioSamplePositionOutput* out) {
    const Irql old = AcquireSpinLock(&e->lock);
    if (c->running != 0) {
        out->position = c->position;
        out->time = c->position == 0 ? c->start_time : c->previous_time;
    } else {
        out->position = 0;
        out->time = 0;
    }
    ReleaseSpinLock(&e->lock, old);
}

}  // namespace nelvo8
