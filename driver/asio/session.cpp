// Sessions: what a host initialises, the devices it selects, the clock and rate its cards run
// at, and the card settings the sessions borrow until the last one ends.
#include <cstring>

#include "driver/asio/engine.h"
#include "driver/core/clock.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/parameters.h"
#include "driver/core/ring_size.h"
#include "driver/core/transport.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

using namespace kern;

namespace {

// A host's pairs carry no samples through the driver: the host works in the ring itself. The
// transport still wants a transfer routine of an open pair.
void NoTransfer(StreamPair*, uint32_t) {}

// Every open of a host's pair uses this same fixed request, and only the rate varies. The open in
// SelectDevices builds it again when the transport names a different rate.
StreamRequest AsioRequest(uint32_t rate) {
    return StreamRequest{1, 2, rate, 4, 8, 0, 0};
}

// Yields null when the entry or its card is missing, or the card has no core. ReleaseDevices then
// skips detaching that slot but still frees its ownership.
CardCore* CoreOf(const AsioDeviceEntry* d) {
    return d != nullptr && d->card != nullptr ? d->card->core : nullptr;
}

// The view lives in the owner process's address space, so it is unmapped only while attached to
// that process. A null address or a failed attach returns without unmapping.
void UnmapView(uint32_t owner, void* address) {
    if (address == nullptr) return;
    ProcessAttachment attachment;
    if (!AttachProcess(owner, &attachment)) return;
    UnmapPhysicalMemoryView(address);
    DetachProcess(&attachment);
}

// Keeps the card's own values of what sessions change, before the first change.
void Borrow(AsioEngine* e, CardInstance* card) {
    // Only the first Borrow of a card copies its record: later calls see saved[n] set and return.
    // SelectClockEntry borrows before each write, so the copy holds the values from before any
    // session changed them. Card numbers at or past kMaxCards, a missing record or a failed
    // allocation leave the card unborrowed.
    const uint32_t n = card->card_number;
    if (n >= kMaxCards || e->saved[n] != nullptr) return;
    const CardInfo* info = CardInfoRecord(n);
    if (info == nullptr) return;
    auto* copy = static_cast<CardInfo*>(AllocatePoolZero(PoolType::NonPaged, sizeof(CardInfo), kTagAsio));
    if (copy == nullptr) return;
    *copy = *info;
    e->saved[n] = copy;
    // Saves write the card's own values while sessions borrow the card.
    card->core->lent_info = copy;
}

// Gives every borrowed card its own values back (the last session ended).
void RestoreBorrowed(AsioEngine* e) {
    // One scratch record serves every card in turn. If it can't be allocated, each borrowed card
    // only loses its lent_info, and its saved copy is still freed below.
    CardInstance* first = nullptr;
    auto* copy = static_cast<CardInfo*>(AllocatePoolZero(PoolType::NonPaged, sizeof(CardInfo), kTagAsio));
    for (uint32_t n = 0; n < kMaxCards; ++n) {
        if (e->saved[n] == nullptr) continue;
        CardInstance* card = CardOfNumber(e, n);
        if (card != nullptr && copy != nullptr) {
            // Cleared before the store, so the card no longer points at the saved copy that is
            // freed a few lines down.
            card->core->lent_info = nullptr;
            *copy = *CardInfoRecord(n);
            OverlayLentSettings(copy, e->saved[n]);
            // Stored and carried out, not saved: the key never held anything else.
            if (StoreCardParameters(card->core, copy)) ApplyClockSettings(card->core);
            if (first == nullptr) first = card;
        } else if (card != nullptr) {
            card->core->lent_info = nullptr;
        }
        // The saved copy is freed and the slot emptied whether or not the card still exists, so
        // the next session's Borrow starts again from the live record.
        FreePool(e->saved[n], kTagAsio);
        e->saved[n] = nullptr;
    }
    if (copy != nullptr) FreePool(copy, kTagAsio);
    // The block count the cards' records ask for, unless another user set one meanwhile.
    CardInstance* head = e->globals->cards;
    // Runs only while no ASIO holder keeps the DMA, and only when the head card's record asks for
    // a block count other than the current one. For example, a record asking for 8 blocks while
    // the DMA runs 4 makes every card change to 8.
    if (head != nullptr && head->core != nullptr && Dma().asio_holders <= 0) {
        const CardInfo* info = CardInfoRecord(head->card_number);
        if (info != nullptr && static_cast<uint32_t>(info->dma_num_blocks) != Dma().block_count) {
            const BlockRequest request{info->dma_num_blocks, info->accept_any_rev_id, info->force_fw_upload,
                                       info->dma_loopback};
            ChangeBufferSizeAllCards(e->globals, &request);
        }
    }
}

// The client's selected pairs are passed to BuildClockList as exclusions, so pairs the host
// already owns don't appear as clock sources. Passing a null client, as NewSession does, excludes
// nothing.
void RebuildClockList(AsioEngine* e, AsioSession* s, const AsioClient* c) {
    uint32_t excluded[kAsioMaxDevices];
    uint32_t count = 0;
    if (c != nullptr && c->slots != nullptr) {
        for (uint32_t i = 0; i < SlotCount(c); ++i) {
            if (c->slots[i].entry != nullptr) excluded[count++] = c->slots[i].entry->pair->pair_number;
        }
    }
    CardCore* first = s->card_count > 0 && s->cards[0] != nullptr ? s->cards[0]->core : nullptr;
    // The clock's events read the list under the engine's spin lock; building it waits for
    // nothing.
    const Irql old = AcquireSpinLock(&e->lock);
    uint32_t n = BuildClockList(e->globals, first, excluded, count, s->clocks, kAsioMaxClockEntries);
    // The count is capped at the array size. A current index the new list no longer holds drops to
    // -1: with 5 entries and index 3, a rebuild down to 2 entries leaves no clock selected.
    s->clock_count = n < kAsioMaxClockEntries ? n : kAsioMaxClockEntries;
    if (s->current_clock >= static_cast<int32_t>(s->clock_count)) s->current_clock = -1;
    ReleaseSpinLock(&e->lock, old);
}

bool SessionHasCard(const AsioSession* s, const CardInstance* card) {
    for (uint32_t i = 0; i < s->card_count; ++i) {
        if (s->cards[i] == card) return true;
    }
    return false;
}

// Writes the entry's variant and the sync-bus roles into the live records of the cards.
void SelectClockEntry(AsioEngine* e, AsioSession* s, const AsioClient* c, const ClockListEntry& entry) {
    // The entry's card and the session's cards are borrowed before any field changes, so
    // RestoreBorrowed can put their values back. A sync-bus entry only stops the session's cards
    // from mastering the bus. Any other source makes the entry's card the single bus master of the
    // driver, unless the session is just that one card, which keeps its master settings.
    CardInstance* entry_card = entry.core->instance;
    Borrow(e, entry_card);
    for (uint32_t i = 0; i < s->card_count; ++i) Borrow(e, s->cards[i]);
    CardInfo* info = CardInfoRecord(entry.core->card_number);
    info->csrc_synced[entry.source] = entry.external ? 1 : 0;
    if (entry.source == kSourceSyncBus) {
        for (uint32_t i = 0; i < s->card_count; ++i) CardInfoRecord(s->cards[i]->card_number)->sync_bus_master = 0;
    } else if (!(s->card_count == 1 && s->cards[0] == entry_card)) {
        for (CardInstance* card = e->globals->cards; card != nullptr; card = card->next) {
            if (card->core == nullptr) continue;
            Borrow(e, card);
            CardInfoRecord(card->card_number)->sync_bus_master = 0;
        }
        info->sync_bus_master = 1;
        info->sync_bus_clock = static_cast<int32_t>(entry.source);
        info->pref_csrc = static_cast<int32_t>(entry.source);
        info->clock_switch_mode = 0;
    }
    // Each selected pair then asks for the entry's source on the entry's card and for the sync bus
    // on every other card.
    if (c == nullptr || c->slots == nullptr) return;
    for (uint32_t i = 0; i < SlotCount(c); ++i) {
        StreamPair* pair = c->slots[i].entry->pair;
        pair->requested_source = pair->core == entry.core ? entry.source : kSourceSyncBus;
    }
}

// The entry's card may lie outside the session, for example a master card whose clock the session
// follows; its clock is applied too, but only once.
void ApplySessionClocks(AsioSession* s, const ClockListEntry* entry) {
    for (uint32_t i = 0; i < s->card_count; ++i) ApplyClockSettings(s->cards[i]->core);
    if (entry != nullptr && !SessionHasCard(s, entry->core->instance)) ApplyClockSettings(entry->core);
}

// Synchronous start and stop where the session has a card's pairs to itself, the sync bus when
// it spans several cards.
void DecideStartStopModes(AsioEngine* e, AsioSession* s, const AsioClient* c) {
    // Counts the host's selected pairs per card number. The function runs before SelectDevices
    // opens those pairs, so open_count still counts only other users of the transport.
    uint32_t pairs[kMaxCards] = {};
    for (uint32_t i = 0; i < SlotCount(c); ++i) {
        const uint32_t n = c->slots[i].entry->card->card_number;
        if (n < kMaxCards) ++pairs[n];
    }
    uint32_t modes[kMaxCards] = {};
    uint32_t cards_in_driver = 0;
    for (CardInstance* card = e->globals->cards; card != nullptr; card = card->next) cards_in_driver += card->core != nullptr;
    for (uint32_t i = 0; i < s->card_count; ++i) {
        CardCore* core = s->cards[i]->core;
        const uint32_t n = core->card_number;
        uint32_t transport_pairs = 0;
        for (const WaveGroup& g : core->groups) transport_pairs += g.descriptor->play_pairs + g.descriptor->record_pairs;
        // A card is synchronous only when nobody else has its transport open and the host took all
        // of its pairs. With one group of 4 play and 4 record pairs, selecting 8 gives synchronous
        // and selecting 6 gives independent.
        modes[n] = core->transport.open_count == 0 && pairs[n] >= transport_pairs ? kStartStopSynchronous
                                                                                   : kStartStopIndependent;
    }
    // Only one session at a time owns start and stop. It takes ownership when the driver has a
    // single card or the session spans several. Its cards that have selected pairs then move to
    // the sync bus when they were synchronous or the session is multi-card.
    if (e->start_stop_owner == nullptr && (cards_in_driver == 1 || s->card_count > 1)) {
        for (uint32_t i = 0; i < s->card_count; ++i) {
            const uint32_t n = s->cards[i]->card_number;
            if (pairs[n] > 0 && (modes[n] == kStartStopSynchronous || s->card_count > 1)) modes[n] = kStartStopSyncBus;
        }
        e->start_stop_owner = s;
        s->owns_start_stop = 1;
    }
    for (uint32_t i = 0; i < s->card_count; ++i) {
        CardCore* core = s->cards[i]->core;
        const uint32_t n = core->card_number;
        // Cards the host selected no pairs on keep their recorded mode, and their transport gets
        // no owner from this session.
        if (pairs[n] == 0) continue;
        CardInfoRecord(n)->start_stop_mode = static_cast<int32_t>(modes[n]);
        if (modes[n] == kStartStopSynchronous) core->transport.start_stop_owner = s;
    }
}

void DetachSlot(AsioChannelSlot* slot) {
    // Only slots marked attached are undone. SelectDevices sets that mark right after the stream
    // opens, so a slot whose OpenPair failed is still stopped and closed here. The stream is
    // stopped before the pair and stream are closed.
    if ((slot->flags & kSlotAttached) == 0) return;
    StreamPair* pair = slot->entry->pair;
    StopStream(pair);
    ClosePair(pair);
    CloseStream(pair);
    pair->flags &= ~kPairAsio;
    slot->flags = 0;
    slot->ring = nullptr;
}

void UnmapSessionViews(AsioSession* s) {
    // Each pointer is nulled after unmapping, so EndSession, ReleaseDevices and SessionLostCard
    // may all call this on the same session.
    for (void*& view : s->views) {
        UnmapView(s->view_process, view);
        view = nullptr;
    }
}

// Every selected pair (each once) accepts the rate.
bool PairsAccept(AsioEngine* e, const AsioClient* c, uint32_t rate) {
    // With a selection, only the selected pairs are asked. Without one, every device of the engine
    // is asked, and an empty device list answers false, so CanSampleRate then reports 0.
    if (c->slots != nullptr) {
        for (uint32_t i = 0; i < SlotCount(c); ++i) {
            if (!IsRateValid(c->slots[i].entry->pair, rate)) return false;
        }
        return true;
    }
    bool any = false;
    for (AsioDeviceEntry* d = e->devices; d != nullptr; d = d->next) {
        any = true;
        if (!IsRateValid(d->pair, rate)) return false;
    }
    return any;
}

const ClockListEntry* CurrentEntry(const AsioSession* s) {
    // Null when there is no session, no clock is selected (-1), or the index lies beyond a list
    // that shrank.
    if (s == nullptr || s->current_clock < 0 || static_cast<uint32_t>(s->current_clock) >= s->clock_count) return nullptr;
    return &s->clocks[s->current_clock];
}

// A pair of the session's cards that runs for somebody else.
bool OthersRunning(const AsioSession* s) {
    for (uint32_t i = 0; i < s->card_count; ++i) {
        for (const WaveGroup& g : s->cards[i]->core->groups) {
            for (const StreamPair* p : {&g.play[0], &g.play[1], &g.play[2], &g.play[3], &g.record[0], &g.record[1],
                                        &g.record[2], &g.record[3]}) {
                // The host's own pairs carry kPairAsio, so only running pairs opened by other
                // users count. Each group's 4 play and 4 record pairs are checked.
                if ((p->flags & kPairRunning) != 0 && (p->flags & kPairAsio) == 0) return true;
            }
        }
    }
    return false;
}

// Sets every selected pair's card to the rate; true when the clock now reports it.
bool SwitchRate(AsioSession* s, const AsioClient* c, uint32_t rate) {
    // Without a selected clock nothing is switched and the call fails. SetSampleRate then reports
    // the rate as in use.
    const ClockListEntry* entry = CurrentEntry(s);
    if (entry == nullptr) return false;
    bool ok = true;
    for (uint32_t i = 0; i < s->card_count; ++i) {
        CardCore* core = s->cards[i]->core;
        // Only the entry's card runs on the entry's source; the session's other cards follow over
        // the sync bus at the same rate.
        const uint32_t source = core == entry->core ? entry->source : kSourceSyncBus;
        SetSourceRate(core, source, rate);
    }
    (void)c;
    WaitForRate(entry->core, entry->source);
    // Compared at 100 Hz resolution by truncating division: a reported 48010 against 48000 gives
    // 480 == 480 and succeeds, while 47990 gives 479 and fails. The session rate changes only on
    // success.
    ok = CurrentRate(entry->core, entry->source) / 100 == rate / 100;
    if (ok) s->rate = rate;
    return ok;
}

AsioSession* NewSession(AsioEngine* e, AsioClient* c) {
    // Zeroed, so card_count, clock_count and the views start empty. The view process is the
    // client's, and later unmaps attach to it.
    auto* s = static_cast<AsioSession*>(AllocatePoolZero(PoolType::NonPaged, sizeof(AsioSession), kTagAsio));
    if (s == nullptr) return nullptr;
    s->owner = c;
    s->current_clock = -1;
    s->view_process = c->process_id;
    RebuildClockList(e, s, nullptr);
    // Sessions are pushed at the head under the spin lock, because the clock's event readers walk
    // this list.
    const Irql old = AcquireSpinLock(&e->lock);
    s->next = e->sessions;
    e->sessions = s;
    ++e->session_count;
    ReleaseSpinLock(&e->lock, old);
    return s;
}

void EndSession(AsioEngine* e, AsioClient* c) {
    // The lock map and views are dropped before the session is unlinked and freed, so no mapping
    // outlives its session record.
    AsioSession* s = c->session;
    if (s == nullptr) return;
    DropLockMap(e, s);
    UnmapSessionViews(s);
    const Irql old = AcquireSpinLock(&e->lock);
    for (AsioSession** at = &e->sessions; *at != nullptr; at = &(*at)->next) {
        if (*at == s) {
            *at = s->next;
            break;
        }
    }
    --e->session_count;
    ReleaseSpinLock(&e->lock, old);
    // Every start/stop ownership pointing at this session is cleared before it is freed, at engine
    // level and on each card's transport.
    if (e->start_stop_owner == s) e->start_stop_owner = nullptr;
    for (CardInstance* card = e->globals->cards; card != nullptr; card = card->next) {
        if (card->core != nullptr && card->core->transport.start_stop_owner == s) card->core->transport.start_stop_owner = nullptr;
    }
    c->session = nullptr;
    FreePool(s, kTagAsio);
    // Only the last session's end gives the borrowed settings back, and it does so under the
    // control mutex that the card settings are changed under.
    if (e->session_count == 0) {
        WaitForSingleObject(&e->globals->control_mutex, nullptr);
        RestoreBorrowed(e);
        ReleaseMutex(&e->globals->control_mutex);
    }
}

}  // namespace

void DropLockMap(AsioEngine* e, AsioSession* s) {
    // Readers under the spin lock stop seeing the map before its pages are unlocked, so none can
    // touch an unlocked block.
    const Irql old = AcquireSpinLock(&e->lock);
    s->lock_map = nullptr;
    ReleaseSpinLock(&e->lock, old);
    if (s->lock_map_mdl != nullptr) UnlockUserBlock(&s->lock_map_mdl);
}

uint32_t ActualRate(const AsioSession* s) {
    // 0 when no clock is selected; GetSampleRate then falls through to other sources.
    const ClockListEntry* entry = CurrentEntry(s);
    return entry != nullptr ? CurrentRate(entry->core, entry->source) : 0;
}

void SetClientPriority(AsioClient* c, uint32_t priority) {
    if (c->thread == nullptr || !IsThreadAlive(c->thread)) return;
    // Clamped to 1..kAsioMaxPriority: a request of 0 becomes 1. Nothing happens without a live
    // client thread.
    const int32_t p = priority < 1 ? 1 : priority > kAsioMaxPriority ? static_cast<int32_t>(kAsioMaxPriority)
                                                                       : static_cast<int32_t>(priority);
    SetThreadPriority(c->thread, p, nullptr);
}

uint32_t InitClient(AsioEngine* e, AsioClient* c, const AsioInitRecord& head, const uint32_t* ids) {
    // A host that retries after its dialog sends init again on the same handle: what the failed
    // or earlier init left goes first, so nothing of it leaks and the borrowed settings come back.
    if (c->session != nullptr) ExitClient(e, c);
    // The state is Open while the session is created and Initialising while devices are selected.
    // A failure returns the client to Open.
    c->state = kAsioClientOpen;
    c->session = NewSession(e, c);
    if (c->session == nullptr) return kAsioErrMappingFailed;
    c->state = kAsioClientInitialising;
    // Mode 2 marks devices chosen at init; mode 1 marks an init with none, which leaves a later
    // SelectDevices to the host.
    c->selection_mode = head.device_count > 0 ? 2 : 1;
    c->emulation = head.format_emulation == kAsioFormatEmulation ? 1 : 0;
    c->client_rate = head.sample_rate;
    // rate_mode 1 records that the host asked for a rate without it having been confirmed on a
    // clock yet.
    c->rate_mode = head.sample_rate != 0 ? 1 : 0;
    c->requested_clock = head.clock_source;
    if (head.device_count > 0) {
        const uint32_t error = SelectDevices(e, c, head, ids);
        if (error != kAsioErrSuccess) {
            // The session goes with the failure, so the host may try again on the same handle.
            EndSession(e, c);
            c->state = kAsioClientOpen;
            return error;
        }
    }
    c->state = kAsioClientInitialised;
    // The reference to the previous thread is released before taking one on the calling thread;
    // ExitClient drops the final one.
    if (c->thread != nullptr) DereferenceObject(c->thread);
    c->thread = CurrentThread();
    if (c->thread != nullptr) ReferenceObject(c->thread);
    c->cookie = head.cookie;
    c->priority = head.priority;
    // A buffer size not found by IsTableSize falls back to the default.
    c->preferred_size = IsTableSize(head.buffer_size) ? head.buffer_size : kAsioDefaultBufferSize;
    c->buffer_size = c->preferred_size;
    return kAsioErrSuccess;
}

uint32_t SelectDevices(AsioEngine* e, AsioClient* c, const AsioInitRecord& head, const uint32_t* ids) {
    AsioSession* s = c->session;
    const uint32_t n = head.device_count;
    if (s == nullptr) return kAsioErrNoDevices;
    // These checks fail before anything is allocated or owned, so early returns leave nothing to
    // undo.
    if (c->slots != nullptr) return kAsioErrAlreadyExists;
    if (n == 0) return kAsioErrNoDevices;
    uint32_t total = 0;
    for (AsioDeviceEntry* d = e->devices; d != nullptr; d = d->next) ++total;
    if (n > total) return kAsioErrDevicesUnavailable;
    for (uint32_t i = 0; i < n; ++i) {
        // Duplicate ids are rejected by comparing each id with all earlier ones.
        for (uint32_t j = 0; j < i; ++j) {
            if (ids[i] == ids[j]) return kAsioErrInvalidParameter;
        }
    }
    AsioDeviceEntry* found[kAsioMaxDevices];
    uint32_t records = 0;
    for (uint32_t i = 0; i < n; ++i) {
        found[i] = FindDevice(e, ids[i]);
        if (found[i] == nullptr) return kAsioErrUnknownDevice;
        if (found[i]->owner != nullptr) return kAsioErrDeviceOwned;
        records += found[i]->is_record;
    }
    auto* slots = static_cast<AsioChannelSlot*>(AllocatePoolZero(PoolType::NonPaged, sizeof(AsioChannelSlot) * n, kTagAsio));
    if (slots == nullptr) return kAsioErrNoMemory;
    uint32_t r = 0;
    uint32_t p = records;
    // Record entries fill the slots first, then playback, each in request order. For ids play,
    // record, play, records is 1, so the record entry takes slot 0 and the plays take slots 1 and
    // 2.
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = found[i]->is_record ? r++ : p++;
        slots[at].entry = found[i];
        found[i]->owner = c;
        found[i]->owner_slot = at;
    }
    // The selection is published under the spin lock because the clock's events read it at any
    // time.
    Irql old = AcquireSpinLock(&e->lock);
    c->slots = slots;
    c->record_count = records;
    c->playback_count = n - records;
    ReleaseSpinLock(&e->lock, old);
    c->requested_clock = head.clock_source;

    uint32_t error = kAsioErrSuccess;
    WaitForSingleObject(&e->globals->control_mutex, nullptr);
    // The buffer switch reads the session's cards under the engine's spin lock.
    old = AcquireSpinLock(&e->lock);
    s->card_count = 0;
    s->ready_mask = 0;
    for (uint32_t i = 0; i < n; ++i) {
        CardInstance* card = slots[i].entry->card;
        // Each card appears once, in slot order, so record cards come first; at most kMaxCards are
        // kept.
        if (!SessionHasCard(s, card) && s->card_count < kMaxCards) s->cards[s->card_count++] = card;
    }
    ReleaseSpinLock(&e->lock, old);
    RebuildClockList(e, s, c);
    // The host's index is used if given, otherwise the first card's recorded default, and 0 when
    // that index lies outside the list. A default of 7 with 3 entries gives 0.
    int32_t number = head.clock_source;
    if (number < 0) number = CardInfoRecord(s->cards[0]->card_number)->asio_def_clk_src;
    if (number < 0 || static_cast<uint32_t>(number) >= s->clock_count) number = 0;
    // An empty list fails the selection, and every open below is skipped.
    if (s->clock_count == 0) {
        error = kAsioErrDevicesUnavailable;
    } else {
        s->current_clock = number;
        SelectClockEntry(e, s, c, s->clocks[number]);
        DecideStartStopModes(e, s, c);
        ApplySessionClocks(s, &s->clocks[number]);
        s->rate = ActualRate(s);
    }
    // The pairs ask for the rate the host prefers when the clock is free to run it; a clock
    // that already runs at another rate for somebody else keeps it.
    const uint32_t preferred = head.sample_rate != 0 ? head.sample_rate : (c->rate_mode == 1 ? c->client_rate : 0);
    uint32_t open_rate = preferred != 0 && PairsAccept(e, c, preferred) ? preferred : s->rate;
    // On kRateDiffers the open retries once at the rate the transport named, and open_rate keeps
    // that rate for every later pair. Asking 96000 and hearing 48000 means this pair and the rest
    // open at 48000.
    auto open = [&](StreamPair* pair, const PairClient& client) {
        StreamRequest request = AsioRequest(open_rate);
        uint32_t rate = 0;
        int32_t code = OpenStream(pair, &request, &client, &rate);
        if (code == kRateDiffers && rate != 0) {
            open_rate = rate;
            request = AsioRequest(open_rate);
            code = OpenStream(pair, &request, &client, &rate);
        }
        return code == kClockOk;
    };
    // A test open tells whether the operating system's audio path holds a pair.
    for (uint32_t i = 0; i < n && error == kAsioErrSuccess; ++i) {
        StreamPair* pair = slots[i].entry->pair;
        PairClient client{};
        client.transfer = NoTransfer;
        if (!open(pair, client)) {
            error = kAsioErrDevicesUnavailable;
        } else {
            CloseStream(pair);
        }
    }
    // The slot is marked attached before OpenPair, so the ReleaseDevices at the end undoes the
    // open even when OpenPair fails. Playback rings start as silence; record rings aren't touched.
    for (uint32_t i = 0; i < n && error == kAsioErrSuccess; ++i) {
        AsioChannelSlot& slot = slots[i];
        StreamPair* pair = slot.entry->pair;
        PairClient client{};
        client.context = c;
        client.transfer = NoTransfer;
        if (!open(pair, client)) {
            error = kAsioErrDeviceInUse;
            break;
        }
        pair->flags |= kPairAsio;
        slot.flags |= kSlotAttached;
        if (OpenPair(pair) != kClockOk) {
            error = kAsioErrDeviceInUse;
            break;
        }
        slot.ring = pair->ring_start;
        slot.ring_length = pair->core->position.ring_length;
        if (!slot.entry->is_record) FillSilence(pair, 0, slot.ring_length);
    }
    // The clock's report wins; open_rate serves only when the clock reports 0.
    if (error == kAsioErrSuccess) {
        const uint32_t actual = ActualRate(s);
        s->rate = actual != 0 ? actual : open_rate;
    }
    // The mutex is released before mapping, which involves no card settings.
    ReleaseMutex(&e->globals->control_mutex);
    // The host works in the rings of its session's cards and of no other.
    for (uint32_t i = 0; i < s->card_count && error == kAsioErrSuccess; ++i) {
        CardInstance* card = s->cards[i];
        void* view = nullptr;
        if (!NtSuccess(MapPhysicalMemoryView(card->dma_logical, card->dma_size, &view))) {
            error = kAsioErrMappingFailed;
        } else {
            s->views[i] = view;
        }
    }
    if (error == kAsioErrSuccess) {
        c->client_rate = s->rate;
        const uint32_t wanted = preferred;
        const ClockListEntry* entry = CurrentEntry(s);
        // The preferred rate is pressed only on an internal clock, when it differs from what runs
        // and every pair accepts it. An external clock keeps its rate and rate_mode stays
        // unconfirmed.
        if (wanted != 0 && entry != nullptr && !entry->external && wanted != s->rate && PairsAccept(e, c, wanted)) {
            WaitForSingleObject(&e->globals->control_mutex, nullptr);
            const bool switched = SwitchRate(s, c, wanted);
            ReleaseMutex(&e->globals->control_mutex);
            if (switched) {
                c->rate_mode = 2;
                c->client_rate = wanted;
            }
        } else if (wanted != 0 && wanted == s->rate) {
            c->rate_mode = 2;
        }
        if (c->client_rate == 0) c->client_rate = s->rate;
        return kAsioErrSuccess;
    }
    // Every failure after devices were owned goes through ReleaseDevices, which frees ownership,
    // open pairs, views and the slot array.
    ReleaseDevices(e, c);
    return error;
}

void ReleaseDevices(AsioEngine* e, AsioClient* c) {
    if (c->slots == nullptr) return;
    // Streams stop and buffers go before the pairs are detached under the control mutex.
    StopClient(e, c);
    DisposeBuffers(e, c);
    WaitForSingleObject(&e->globals->control_mutex, nullptr);
    for (uint32_t i = 0; i < SlotCount(c); ++i) {
        AsioChannelSlot& slot = c->slots[i];
        if (slot.entry == nullptr) continue;
        if (CoreOf(slot.entry) != nullptr) DetachSlot(&slot);
        slot.entry->owner = nullptr;
        slot.entry->owner_slot = 0;
    }
    ReleaseMutex(&e->globals->control_mutex);
    // The clock's events read the selection at any time, under the engine's spin lock.
    AsioChannelSlot* slots = c->slots;
    Irql old = AcquireSpinLock(&e->lock);
    c->slots = nullptr;
    c->record_count = 0;
    c->playback_count = 0;
    ReleaseSpinLock(&e->lock, old);
    FreePool(slots, kTagAsio);
    if (AsioSession* s = c->session) {
        UnmapSessionViews(s);
        old = AcquireSpinLock(&e->lock);
        s->card_count = 0;
        s->ready_mask = 0;
        ReleaseSpinLock(&e->lock, old);
        if (e->start_stop_owner == s) {
            e->start_stop_owner = nullptr;
            s->owns_start_stop = 0;
        }
        // c->slots is null by now, so the rebuilt list excludes no pairs.
        RebuildClockList(e, s, c);
    }
}

void ExitClient(AsioEngine* e, AsioClient* c) {
    // The priority is lowered while the thread reference is still held, since SetClientPriority
    // needs c->thread.
    StopClient(e, c);
    DisposeBuffers(e, c);
    ReleaseDevices(e, c);
    EndSession(e, c);
    SetClientPriority(c, kAsioStoppedPriority);
    if (c->thread != nullptr) {
        DereferenceObject(c->thread);
        c->thread = nullptr;
    }
    c->state = kAsioClientExited;
}

// A session is affected when the card is one of its cards, carries one of its clock entries, or
// carries one of its selected pairs.
void SessionLostCard(AsioEngine* e, AsioSession* s, CardInstance* card) {
    AsioClient* c = s->owner;
    bool uses = SessionHasCard(s, card);
    for (uint32_t i = 0; i < s->clock_count; ++i) uses = uses || s->clocks[i].core == card->core;
    if (c != nullptr && c->slots != nullptr) {
        for (uint32_t i = 0; i < SlotCount(c); ++i) uses = uses || c->slots[i].entry->card == card;
    }
    if (!uses) return;
    // The host loses its devices and its views; it may select others.
    if (c != nullptr) ReleaseDevices(e, c);
    UnmapSessionViews(s);
    Irql old = AcquireSpinLock(&e->lock);
    // Emptied after ReleaseDevices' rebuild, so the lost card's entries can't be chosen.
    // SetClockSource answers kAsioErrNoClockList until a new list is built.
    s->clock_count = 0;
    s->current_clock = -1;
    ReleaseSpinLock(&e->lock, old);
    const uint32_t n = card->card_number;
    // The lost card's saved copy is dropped without being restored.
    if (n < kMaxCards && e->saved[n] != nullptr) {
        if (card->core != nullptr) card->core->lent_info = nullptr;
        FreePool(e->saved[n], kTagAsio);
        e->saved[n] = nullptr;
    }
}

uint32_t CanSampleRate(AsioEngine* e, AsioClient* c, uint32_t rate) {
    // 0 for a zero rate or when any pair rejects the rate; without a selection, all the engine's
    // devices are asked.
    return rate != 0 && PairsAccept(e, c, rate) ? 1 : 0;
}

uint32_t GetSampleRate(AsioEngine* e, const AsioClient* c) {
    // The host's own rate is given first whenever one was recorded. After that come the selected
    // clock's rate, the session's rate, the first card's selected source and finally the fixed
    // fallback.
    if (c->rate_mode != 0 && c->client_rate != 0) return c->client_rate;
    if (uint32_t rate = ActualRate(c->session)) return rate;
    if (c->session != nullptr && c->session->rate != 0) return c->session->rate;
    // A session without a clock entry answers with the driver's first card's clock.
    CardInstance* first = e->globals->cards;
    if (first != nullptr && first->core != nullptr) {
        const uint32_t rate = CurrentRate(first->core, first->core->clock.selected);
        if (rate != 0) return rate;
    }
    return kAsioFallbackRate;
}

uint32_t SetSampleRate(AsioEngine* e, AsioClient* c, uint32_t rate) {
    AsioSession* s = c->session;
    if (rate == 0) return kAsioErrInvalidParameter;
    // Without a selection the rate is only remembered, for SelectDevices to prefer.
    if (c->slots == nullptr) {
        c->client_rate = rate;
        c->rate_mode = 1;
        if (s != nullptr) s->rate = rate;
        return kAsioErrSuccess;
    }
    // A rate the clock already runs is confirmed without switching.
    if (rate == ActualRate(s)) {
        c->client_rate = rate;
        c->rate_mode = 2;
        return kAsioErrSuccess;
    }
    if (!PairsAccept(e, c, rate)) return kAsioErrInvalidParameter;
    WaitForSingleObject(&e->globals->control_mutex, nullptr);
    uint32_t error = kAsioErrSuccess;
    // Refused while other users run pairs on the session's cards, or when the clock doesn't reach
    // the rate; the host's recorded rate then stays as it was.
    if (OthersRunning(s) || !SwitchRate(s, c, rate)) error = kAsioErrRateInUse;
    ReleaseMutex(&e->globals->control_mutex);
    if (error == kAsioErrSuccess) {
        c->client_rate = rate;
        c->rate_mode = 2;
        // The new rate is published under the spin lock for the engine's event readers, which see
        // rate_changed.
        const Irql old = AcquireSpinLock(&e->lock);
        s->new_rate = rate;
        s->rate_changed = 1;
        ReleaseSpinLock(&e->lock, old);
    }
    return error;
}

uint32_t SetClockSource(AsioEngine* e, AsioClient* c, uint32_t index, AsioClockRatesOutput* out) {
    AsioSession* s = c->session;
    if (s == nullptr || s->clock_count == 0) return kAsioErrNoClockList;
    if (index >= s->clock_count) return kAsioErrNoSuchIndex;
    uint32_t error = kAsioErrSuccess;
    // Choosing the current index changes nothing and only reports the rates.
    if (static_cast<int32_t>(index) != s->current_clock) {
        WaitForSingleObject(&e->globals->control_mutex, nullptr);
        // Refusal for foreign running pairs applies only while the host holds a selection.
        if (c->slots != nullptr && OthersRunning(s)) {
            error = kAsioErrClockRefused;
        } else {
            const ClockListEntry& entry = s->clocks[index];
            // The new source is set to the session's rate before it is selected, so the switch
            // keeps the running rate where the source can take it.
            if (s->rate != 0) SetSourceRate(entry.core, entry.source, s->rate);
            SelectClockEntry(e, s, c, entry);
            ApplySessionClocks(s, &entry);
            s->current_clock = static_cast<int32_t>(index);
        }
        ReleaseMutex(&e->globals->control_mutex);
    }
    const uint32_t actual = ActualRate(s);
    // The session rate follows the clock only on success and only when the clock reports
    // something; out->actual_rate may be 0.
    if (error == kAsioErrSuccess && actual != 0) s->rate = actual;
    out->client_rate = GetSampleRate(e, c);
    out->actual_rate = actual;
    return error;
}

void Latencies(AsioEngine* e, const AsioClient* c, uint32_t* input, uint32_t* output) {
    uint32_t in_delay = 0;
    uint32_t out_delay = 0;
    // Record entries raise the input delay and playback entries the output delay, each to the
    // largest of its kind. With buffer 256 and record delays 32 and 48, input is 304.
    auto take = [&](const AsioDeviceEntry* d) {
        const WaveGroupDescriptor* g = d->pair->core->groups[d->pair->group].descriptor;
        if (d->is_record) {
            if (g->record_delay > in_delay) in_delay = g->record_delay;
        } else if (g->play_delay > out_delay) {
            out_delay = g->play_delay;
        }
    };
    // Without a selection, every device of the engine counts.
    if (c->slots != nullptr) {
        for (uint32_t i = 0; i < SlotCount(c); ++i) take(c->slots[i].entry);
    } else {
        for (AsioDeviceEntry* d = e->devices; d != nullptr; d = d->next) take(d);
    }
    *input = c->buffer_size + in_delay;
    *output = c->buffer_size + out_delay;
}

}  // namespace nelvo8
