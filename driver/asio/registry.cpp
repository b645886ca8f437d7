// The device registry: every stereo pair of every started card as an ASIO device, the tables
// hosts read of it (devices, buffer sizes, the one device group) and the lock map.
#include <cstring>

#include "driver/asio/asio.h"
#include "driver/asio/engine.h"
#include "driver/core/card_hooks.h"
#include "driver/core/clock.h"
#include "driver/core/globals.h"
#include "driver/core/parameters.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

using namespace kern;

namespace {

// The single engine is made lazily by EngineOrCreate and cleared by FreeAsioEngine; Engine only
// reads it.
AsioEngine* g_engine = nullptr;

// Used whole for a single card, and after each card label when there are several.
constexpr char kGroupName[] = "Nelvo 8 Single/Multicard";

// The type a host sees for a pair's samples: valid bits, container bytes, float, left-justified.
int32_t SampleType(uint32_t bits, uint32_t bytes, bool is_float, bool left) {
    // Float types depend only on the container size.
    if (is_float) return bytes == 4 ? kAsioSampleFloat32 : bytes == 8 ? kAsioSampleFloat64 : kAsioSampleUnknown;
    if (bits == 32 && bytes == 4) return kAsioSampleInt32;
    if (left) {
        if (bits == 16 && bytes == 2) return kAsioSampleInt16;
        if (bits == 18 || bits == 20 || bits == 24) {
            return bytes == 3 ? kAsioSampleInt24 : bytes == 4 ? kAsioSampleInt32 : kAsioSampleUnknown;
        }
        return kAsioSampleUnknown;
    }
    // Right-justified samples fit only a 4-byte container. (24, 4, false, false), as AddEntry
    // passes, gives kAsioSampleInt32Of24, while the same bits left-justified give
    // kAsioSampleInt32.
    if (bytes != 4) return kAsioSampleUnknown;
    switch (bits) {
        case 16: return kAsioSampleInt32Of16;
        case 18: return kAsioSampleInt32Of18;
        case 20: return kAsioSampleInt32Of20;
        case 24: return kAsioSampleInt32Of24;
        default: return kAsioSampleUnknown;
    }
}

// Each direction's entries hold channels 2k and 2k + 1 in list order, as the device table lists
// them: a card that goes leaves no gap and no base twice, so a host that reads the table again
// and the engine name the same pair by the same channel.
void Renumber(AsioEngine* e) {
    // Keeps two running bases, index 0 for playback and 1 for record. If kAsioDeviceChannels is 2,
    // entries record A, record B, playback A get bases 0, 2 and 0, with a record total of 4 and a
    // playback total of 2.
    uint32_t next[2] = {0, 0};
    for (AsioDeviceEntry* d = e->devices; d != nullptr; d = d->next) {
        d->channel_base = next[d->is_record];
        next[d->is_record] += kAsioDeviceChannels;
    }
    e->playback_total = next[0];
    e->record_total = next[1];
}

// Appends at *tail and moves tail to the new entry's next, so entries keep their call order; an
// allocation failure just skips the pair. channel_base is set afterwards by Renumber.
void AddEntry(CardInstance* card, StreamPair* pair, AsioDeviceEntry*** tail) {
    auto* d = static_cast<AsioDeviceEntry*>(AllocatePoolZero(PoolType::NonPaged, sizeof(AsioDeviceEntry), kTagAsio));
    if (d == nullptr) return;
    d->card = card;
    d->pair = pair;
    d->is_record = pair->direction == kDirectionRecord ? 1 : 0;
    d->id = AsioDeviceId(card->card_number, pair->group, d->is_record ? kAsioRecord : kAsioPlayback, pair->index);
    // The rings hold 24-bit samples right-justified in 32 bits.
    d->sample_type = SampleType(24, 4, false, false);
    d->sample_bytes = 4;
    **tail = d;
    *tail = &d->next;
}

// Card hook for clock events, run under the engine spin lock. A lock event refreshes the lock map
// of every session that uses this card. A rate event on the card of a session's current clock
// records a nonzero rate that differs from the session's, flagged through rate_changed.
void EngineClockEvent(CardCore* core, uint32_t code, uint32_t) {
    AsioEngine* e = Engine();
    if (e == nullptr || core == nullptr) return;
    const Irql old = AcquireSpinLock(&e->lock);
    for (AsioSession* s = e->sessions; s != nullptr; s = s->next) {
        // A registered lock map follows every lock change of a card of its session; its buffer
        // is locked and mapped into system space, so it is written here, at any level.
        if (code == kClockEventLock && s->lock_map != nullptr && s->owner != nullptr) {
            bool has = false;
            // A session may hold several cards, and the map is refilled if any of them is this
            // core.
            for (uint32_t c = 0; c < s->card_count; ++c) has = has || s->cards[c]->core == core;
            if (has) FillLockMap(e, s->owner, s->lock_map);
        }
        // A session whose current clock is out of range is skipped before clocks is indexed.
        if (s->current_clock < 0 || static_cast<uint32_t>(s->current_clock) >= s->clock_count) continue;
        const ClockListEntry& entry = s->clocks[s->current_clock];
        if (entry.core != core) continue;
        if (code == kClockEventRate) {
            const uint32_t rate = CurrentRate(core, entry.source);
            if (rate != 0 && rate != s->rate) {
                s->new_rate = rate;
                s->rate_changed = 1;
            }
        }
    }
    ReleaseSpinLock(&e->lock, old);
}

// The internal clock counts as locked; an out-of-range source gives unknown, and any other source
// gives its SourceLocked result.
uint32_t LockState(const CardCore* core) {
    if (core == nullptr) return kAsioLockUnknown;
    const uint32_t source = core->clock.selected;
    if (source >= kSourceCount) return kAsioLockUnknown;
    if (source == kSourceInternal || SourceLocked(core, source)) return kAsioLocked;
    return kAsioLockNotLocked;
}

}  // namespace

AsioEngine* Engine() {
    return g_engine;
}

// AsioDeviceRequest and AsioRegisterCardDevices call this with asio_mutex held. The engine is
// zeroed, and handles start at a fixed value with each Open taking the next. The size table holds
// kAsioMinBufferSize + i * kAsioBufferGranularity, so entry 2 is the minimum plus two granules. If
// that table cannot be allocated the engine still comes up, and BufferSizeTable then answers with
// no table.
AsioEngine* EngineOrCreate() {
    if (g_engine != nullptr) return g_engine;
    auto* e = static_cast<AsioEngine*>(AllocatePoolZero(PoolType::NonPaged, sizeof(AsioEngine), kTagAsio));
    if (e == nullptr) return nullptr;
    e->globals = Globals();
    InitializeSpinLock(&e->lock);
    e->next_handle = 0x5A17C0DE00000001ull;
    e->size_table = static_cast<uint32_t*>(AllocateContiguous(kAsioBufferSizeTableEntries * sizeof(uint32_t)));
    if (e->size_table != nullptr) {
        for (uint32_t i = 0; i < kAsioBufferSizeTableEntries; ++i) {
            e->size_table[i] = kAsioMinBufferSize + i * kAsioBufferGranularity;
        }
    }
    g_engine = e;
    return e;
}

// Frees only the engine block; AsioUnload releases what it holds first.
void FreeAsioEngine() {
    if (g_engine == nullptr) return;
    FreePool(g_engine, kTagAsio);
    g_engine = nullptr;
}

// Returns the first card with that number that has a core; a card without one is never returned.
CardInstance* CardOfNumber(AsioEngine* e, uint32_t number) {
    if (e == nullptr || e->globals == nullptr) return nullptr;
    for (CardInstance* c = e->globals->cards; c != nullptr; c = c->next) {
        if (c->card_number == number && c->core != nullptr) return c;
    }
    return nullptr;
}

// Adds a card's pairs at most once: if any entry already names the card, nothing is added and no
// hook is added again. New entries go to the end of the list, the two hooks follow, and Renumber
// then gives every entry its channel base.
void AsioRegisterCardDevices(CardInstance* card) {
    DriverGlobals* g = Globals();
    if (g == nullptr || card == nullptr || card->core == nullptr) return;
    WaitForSingleObject(&g->asio_mutex, nullptr);
    AsioEngine* e = EngineOrCreate();
    if (e != nullptr) {
        bool known = false;
        for (AsioDeviceEntry* d = e->devices; d != nullptr; d = d->next) known = known || d->card == card;
        if (!known) {
            // Record pairs first, then playback, each in group and pair order; a card's entries
            // follow those of the cards that came before it.
            AsioDeviceEntry** tail = &e->devices;
            while (*tail != nullptr) tail = &(*tail)->next;
            CardCore* core = card->core;
            for (WaveGroup& group : core->groups) {
                for (uint32_t i = 0; i < group.descriptor->record_pairs && i < kPairsPerDirection; ++i) {
                    AddEntry(card, &group.record[i], &tail);
                }
            }
            for (WaveGroup& group : core->groups) {
                for (uint32_t i = 0; i < group.descriptor->play_pairs && i < kPairsPerDirection; ++i) {
                    AddEntry(card, &group.play[i], &tail);
                }
            }
            AddCardHook(core, kHookRingHalf, RingHalf);
            AddCardHook(core, kHookClockEvent, EngineClockEvent);
            Renumber(e);
        }
    }
    ReleaseMutex(&g->asio_mutex);
}

// Sessions learn of the loss first, while the card's entries still exist. The entries are then
// unlinked and freed in place, and Renumber closes the gap they leave.
void AsioUnregisterCardDevices(CardInstance* card) {
    DriverGlobals* g = Globals();
    if (g == nullptr || card == nullptr) return;
    WaitForSingleObject(&g->asio_mutex, nullptr);
    AsioEngine* e = Engine();
    if (e != nullptr) {
        for (AsioSession* s = e->sessions; s != nullptr; s = s->next) SessionLostCard(e, s, card);
        for (AsioDeviceEntry** at = &e->devices; *at != nullptr;) {
            AsioDeviceEntry* d = *at;
            if (d->card == card) {
                *at = d->next;
                FreePool(d, kTagAsio);
            } else {
                at = &d->next;
            }
        }
        Renumber(e);
    }
    ReleaseMutex(&g->asio_mutex);
}

AsioDeviceEntry* FindDevice(AsioEngine* e, uint32_t id) {
    for (AsioDeviceEntry* d = e->devices; d != nullptr; d = d->next) {
        if (d->id == id) return d;
    }
    return nullptr;
}

// When the client has slots and selection_mode is 2, channels count over the client's own slots,
// record slots first and playback after them. With record_count 2, playback channel 3 gives k = 1
// and slots[3]. Otherwise the engine's numbering is used.
AsioDeviceEntry* DeviceOfClientChannel(AsioEngine* e, const AsioClient* client, uint32_t is_record, uint32_t channel) {
    if (client != nullptr && client->slots != nullptr && client->selection_mode == 2) {
        const uint32_t k = channel / 2;
        const uint32_t count = is_record ? client->record_count : client->playback_count;
        return k < count ? client->slots[(is_record ? 0 : client->record_count) + k].entry : nullptr;
    }
    return DeviceOfChannel(e, is_record, channel);
}

AsioDeviceEntry* DeviceOfChannel(AsioEngine* e, uint32_t is_record, uint32_t channel) {
    // Rounding down to even finds the pair: channel 5 gives base 4.
    const uint32_t base = channel & ~1u;
    for (AsioDeviceEntry* d = e->devices; d != nullptr; d = d->next) {
        if (d->is_record == is_record && d->channel_base == base) return d;
    }
    return nullptr;
}

uint32_t ChannelCounts(AsioEngine* e, const AsioClient* client, uint32_t* outputs, uint32_t* inputs) {
    // Uses the counts of the client's selection once it has slots, else the totals of every
    // registered device.
    if (client->slots != nullptr) {
        *outputs = client->playback_count * kAsioDeviceChannels;
        *inputs = client->record_count * kAsioDeviceChannels;
    } else {
        *outputs = e->playback_total;
        *inputs = e->record_total;
    }
    return kAsioErrSuccess;
}

// Lays out one block as a head, then the record entries, then the playback entries, maps it
// read-only into the calling process and keeps it on the client. The client's old table is
// replaced only after the new one is mapped, so any failure leaves it as it was.
uint32_t BuildDeviceTable(AsioEngine* e, AsioClient* client) {
    const uint32_t records = e->record_total / kAsioDeviceChannels;
    const uint32_t playbacks = e->playback_total / kAsioDeviceChannels;
    if (records + playbacks == 0) return kAsioErrNoDevices;
    // Counted and filled under the same mutex that every arrival and departure of a card takes.
    const uint64_t bytes = AsioDeviceTableBytes(records, playbacks);
    void* block = AllocateContiguous(static_cast<size_t>(bytes));
    if (block == nullptr) return kAsioErrNoMemory;
    auto* head = static_cast<AsioDeviceTableHead*>(block);
    auto* entries = reinterpret_cast<AsioDeviceTableEntry*>(head + 1);
    head->record_count = records;
    head->playback_count = playbacks;
    uint32_t r = 0;
    uint32_t p = 0;
    for (AsioDeviceEntry* d = e->devices; d != nullptr; d = d->next) {
        // Record entries fill from index 0 and playback ones from index records, each in list
        // order: with 2 record and 3 playback devices, playback goes to entries 2 to 4.
        AsioDeviceTableEntry* out = d->is_record ? &entries[r++] : &entries[records + p++];
        out->direction = d->is_record ? kAsioRecord : kAsioPlayback;
        out->device_id = d->id;
        // The kernel address of the device entry.
        out->reference = reinterpret_cast<uintptr_t>(d);
        out->channels = kAsioDeviceChannels;
        // Names are cut at 24 characters or the field size, with bytes of 0x80 and above shown as
        // '?'.
        for (uint32_t i = 0; i < kAsioDeviceNameBytes && i < 24 && d->pair->name[i] != 0; ++i) {
            out->name[i] = static_cast<char>(d->pair->name[i] < 0x80 ? d->pair->name[i] : '?');
        }
    }
    SharedView* view = ShareWithProcess(block, static_cast<size_t>(bytes), PAGE_READONLY);
    if (view == nullptr) {
        FreeContiguous(&block);
        return kAsioErrMappingFailed;
    }
    auto* user = static_cast<uint8_t*>(view->user_address);
    // The head's two addresses are the caller's: the view's, not the block's.
    head->record_entries = reinterpret_cast<uintptr_t>(user + sizeof(AsioDeviceTableHead));
    // Playback entries start after the head and all record entries, records *
    // sizeof(AsioDeviceTableEntry) bytes past the first entry.
    head->playback_entries =
        reinterpret_cast<uintptr_t>(user + sizeof(AsioDeviceTableHead) + records * sizeof(AsioDeviceTableEntry));
    if (client->table_view != nullptr) UnshareFromProcess(&client->table_view);
    if (client->table_block != nullptr) FreeContiguous(&client->table_block);
    client->table_block = block;
    client->table_bytes = static_cast<uint32_t>(bytes);
    client->table_view = view;
    return kAsioErrSuccess;
}

// The constant fields are filled first, so with no engine table the answer succeeds with a table
// address of 0.
uint32_t BufferSizeTable(AsioEngine* e, AsioFile* file, uint32_t pid, AsioBufferSizeTableOutput* out) {
    out->entries = kAsioBufferSizeTableEntries;
    out->smallest = kAsioMinBufferSize;
    out->largest = kAsioMaxBufferSize;
    out->table = 0;
    if (e->size_table == nullptr) return kAsioErrSuccess;
    // One view per file and process: the settings dialog asks again and again.
    AsioTableView* free_slot = nullptr;
    for (AsioTableView& t : file->size_tables) {
        if (t.view != nullptr && t.process_id == pid) {
            out->table = reinterpret_cast<uintptr_t>(t.view->user_address);
            return kAsioErrSuccess;
        }
        // The first empty slot is remembered in case no view exists yet for this process.
        if (t.view == nullptr && free_slot == nullptr) free_slot = &t;
    }
    // Every slot is held by other processes, so no new view can be made.
    if (free_slot == nullptr) return kAsioErrMappingFailed;
    constexpr size_t kBytes = kAsioBufferSizeTableEntries * sizeof(uint32_t);
    void* block = AllocateContiguous(kBytes);
    if (block == nullptr) return kAsioErrNoMemory;
    // Each process's view shows its own copy of the engine table.
    std::memcpy(block, e->size_table, kBytes);
    free_slot->view = ShareWithProcess(block, kBytes, PAGE_READONLY);
    if (free_slot->view == nullptr) {
        FreeContiguous(&block);
        return kAsioErrMappingFailed;
    }
    free_slot->block = block;
    free_slot->process_id = pid;
    out->table = reinterpret_cast<uintptr_t>(free_slot->view->user_address);
    return kAsioErrSuccess;
}

// Unshares each view before freeing its block and clears the process id so the slot can be reused.
void ReleaseFileTables(AsioFile* file) {
    for (AsioTableView& t : file->size_tables) {
        if (t.view != nullptr) UnshareFromProcess(&t.view);
        if (t.block != nullptr) FreeContiguous(&t.block);
        t.process_id = 0;
    }
}

// Writes at most kAsioGroupNameBytes - 1 characters, and memset leaves the rest zero, so the name
// is always terminated. Cards without a core are neither counted nor named.
void GroupName(AsioEngine* e, char* out) {
    std::memset(out, 0, kAsioGroupNameBytes);
    uint32_t cards = 0;
    for (CardInstance* c = e->globals->cards; c != nullptr; c = c->next) cards += c->core != nullptr ? 1 : 0;
    size_t at = 0;
    auto put = [&](const char* text) {
        for (; *text != 0 && at < kAsioGroupNameBytes - 1; ++text) out[at++] = *text;
    };
    // With zero or one card, the plain name is used.
    if (cards <= 1) {
        put(kGroupName);
        return;
    }
    bool first = true;
    for (CardInstance* c = e->globals->cards; c != nullptr; c = c->next) {
        if (c->core == nullptr) continue;
        if (!first) put(", ");
        first = false;
        char card[8] = "Card 1 ";
        // The digit is '1' plus card_number mod 9: card 0 gives 'Card 1 ', card 1 gives 'Card 2 ',
        // and card 9 gives 'Card 1 ' again.
        card[5] = static_cast<char>('1' + (c->card_number % 9));
        put(card);
        put(kGroupName);
    }
}

// The group's members are (wave group 0, record), (0, playback), (1, record), (1, playback) of
// every card, in card order.
uint32_t GroupDevices(AsioEngine* e, uint32_t* out, uint32_t capacity) {
    // Every match is counted even past capacity, but only the first capacity ids are written, so a
    // null out yields just the count.
    uint32_t n = 0;
    for (CardInstance* c = e->globals->cards; c != nullptr; c = c->next) {
        for (uint32_t member = 0; member < 4; ++member) {
            // member / 2 picks the wave group, and even members are record.
            const uint32_t group = member / 2;
            const uint32_t is_record = member % 2 == 0 ? 1 : 0;
            for (AsioDeviceEntry* d = e->devices; d != nullptr; d = d->next) {
                if (d->card != c || d->is_record != is_record || d->pair->group != group) continue;
                if (out != nullptr && n < capacity) out[n] = d->id;
                ++n;
            }
        }
    }
    return n;
}

uint32_t GroupDeviceCount(AsioEngine* e) {
    return GroupDevices(e, nullptr, 0);
}

// Fills map from the client's selection, or from all devices when the client is null or has no
// slots. Word 0 is the head; record channels start at word 1 and playback at 1 +
// kAsioLockMapChannels, two words per device holding its card's lock state. Returns whether any
// word changed.
bool FillLockMap(AsioEngine* e, const AsioClient* client, uint32_t* map) {
    bool changed = false;
    // A host's buffer need not be aligned: words are copied, not loaded.
    auto set = [&](uint32_t word, uint32_t value) {
        uint32_t old = 0;
        std::memcpy(&old, &map[word], sizeof old);
        if (old != value) changed = true;
        std::memcpy(&map[word], &value, sizeof value);
    };
    for (uint32_t is_record = 0; is_record < 2; ++is_record) {
        const uint32_t first = is_record ? 1 : 1 + kAsioLockMapChannels;
        uint32_t devices = 0;
        if (client != nullptr && client->slots != nullptr) {
            devices = is_record ? client->record_count : client->playback_count;
        } else {
            devices = (is_record ? e->record_total : e->playback_total) / kAsioDeviceChannels;
        }
        // Keeping 2k + 1 below kAsioLockMapChannels means a device's second word never reaches the
        // next block; record device 0 fills words 1 and 2.
        for (uint32_t k = 0; k < devices && 2 * k + 1 < kAsioLockMapChannels; ++k) {
            AsioDeviceEntry* d = DeviceOfClientChannel(e, client, is_record, 2 * k);
            const uint32_t state = d != nullptr ? LockState(d->card->core) : kAsioLockUnknown;
            set(first + 2 * k, state);
            set(first + 2 * k + 1, state);
        }
    }
    // The head is written last and reports whether any channel word differed from what was there.
    const uint32_t head = changed ? kAsioLockMapChanged : kAsioLockMapUnchanged;
    std::memcpy(&map[0], &head, sizeof head);
    return changed;
}

}  // namespace nelvo8
