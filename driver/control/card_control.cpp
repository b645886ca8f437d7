#include "driver/control/card_control.h"

#include <cstddef>
#include <cstring>
#include <iterator>

#include "driver/core/clock.h"
#include "driver/core/clock_list.h"
#include "driver/core/core_lock.h"
#include "driver/core/dma.h"
#include "driver/core/ring_size.h"
#include "driver/core/globals.h"
#include "driver/core/register_access.h"
#include "driver/mixer/meters.h"
#include "driver/mixer/mixer.h"
#include "driver/core/parameters.h"
#include "driver/support/pool_tags.h"
#include "driver/control/shared_memory.h"
#include "driver/core/sync_bus.h"
#include "nelvo8/card_control.h"
#include "platform/kernel/requestor.h"

namespace nelvo8 {

using namespace kern;

namespace {

// The priority boost of a completed sound request.
constexpr int8_t kSoundIncrement = 8;

// ---- Rights ----

bool AnyCaller(const ControlRequest&) { return true; }

// Shared buffers, register windows and raw register requests hand the caller raw physical
// memory or the hardware.
bool AdministratorsOnly(const ControlRequest& r) { return RequestorIsAdmin(r.irp); }

// A card whose start completed. One in firmware-update mode, or whose start failed, has no
// running hardware behind its mixer, clock, streams or TDM bus; a request there would program a
// card that does not run, or leave behind what only a started card's stop takes back.
bool CardStarted(const CardCore* core) {
    return core != nullptr && core->started != 0 && core->last_stage_code == kStageOk;
}

// ---- Answers in the system buffer ----

NtStatus GetVersion(ControlRequest& r) {
    const uint16_t version = kCardControlProductNumber;
    Answer(r, version);
    return STATUS_SUCCESS;
}

NtStatus QueryConfigurable(ControlRequest& r) {
    const uint32_t configurable = CardInUseCount(r.core) == 0 ? 1 : 0;
    Answer(r, configurable);
    return STATUS_SUCCESS;
}

// The record goes straight into the answer with the three live fields over their stored copies:
// a copy of the record has no place on the kernel stack. Only the record goes back: the rest of
// a larger buffer holds nothing of ours.
NtStatus GetCardInfo(ControlRequest& r) {
    const CardInfo* card = CardInfoRecord(r.core->card_number);
    if (card == nullptr) return STATUS_DEVICE_NOT_READY;
    WriteAnswer(r, 0, card, sizeof(CardInfo));
    const int32_t block = static_cast<int32_t>(r.core->counters.block);
    const int32_t wc_term = static_cast<int32_t>(r.core->clock.wc_term);
    const int32_t wc_mode = static_cast<int32_t>(r.core->clock.wc_mode);
    WriteAnswer(r, offsetof(CardInfo, block_interrupts), &block, sizeof block);
    WriteAnswer(r, offsetof(CardInfo, wc_term), &wc_term, sizeof wc_term);
    WriteAnswer(r, offsetof(CardInfo, wc_mode), &wc_mode, sizeof wc_mode);
    SetAnswerLength(r, sizeof(CardInfo));
    return STATUS_SUCCESS;
}

// The record is taken where the request brought it, in the system buffer, which is the driver's
// own copy of the caller's input; storing it works on a copy of its own from the pool.
NtStatus SetCardInfo(ControlRequest& r) {
    ApplyCardParameters(r.core, reinterpret_cast<const CardInfo*>(r.input));
    return STATUS_SUCCESS;
}

// Only the first wave group drives the converters; its start hook writes their settings and
// reloads the group's pair settings into them. The second group's hook has no converter to set.
NtStatus ReinitConverters(ControlRequest& r) {
    WaveGroup& group = r.core->groups[0];
    if (group.start_hook != nullptr) {
        CoreLock lock(r.core);
        group.start_hook(r.core, &group);
    }
    const uint32_t done = 1;
    Answer(r, done);
    return STATUS_SUCCESS;
}

// ---- Answers in the caller's buffer ----

// The mixer address a get or set record names, read from the request's own copy of the input
// once its row's rule has found the record whole. Read as the address it is: a copy of the whole
// record read back field by field would cost a stall on every request.
template <typename T>
MixerAddress RecordAddress(const ControlRequest& r) {
    static_assert(offsetof(T, index) == offsetof(T, target) + 4 && offsetof(T, kind) == offsetof(T, target) + 8 &&
                  offsetof(T, sub) == offsetof(T, target) + 12);
    MixerAddress a;
    std::memcpy(&a, r.input + offsetof(T, target), sizeof a);
    return a;
}

// A record of the wrong size is answered "refused" like an address the mixer does not have.
NtStatus GetMixerValueRequest(ControlRequest& r) {
    CardCtlMixerAnswer answer{kCardCtlRefused, 0};
    if (r.servable) {
        const MixerAddress a = RecordAddress<CardCtlMixerGet>(r);
        if (CheckMixerAddress(a.target, a.index, a.kind, a.sub)) {
            // The mixer takes the core's lock for the read itself.
            int32_t value = 0;
            answer.status = GetMixerValue(r.core, a, &value);
            answer.value = value;
        }
    }
    Answer(r, answer);
    return STATUS_SUCCESS;
}

NtStatus SetMixerValueRequest(ControlRequest& r) {
    CardCtlMixerAnswer answer{kCardCtlRefused, 0};
    if (r.servable) {
        const MixerAddress a = RecordAddress<CardCtlMixerSet>(r);
        if (CheckMixerAddress(a.target, a.index, a.kind, a.sub)) {
            int32_t value = 0;
            std::memcpy(&value, r.input + offsetof(CardCtlMixerSet, value), sizeof value);
            // The mixer takes the core's lock for the change itself.
            answer.status = SetMixerValue(r.core, a, value);
        }
    }
    Answer(r, answer);
    return STATUS_SUCCESS;
}

DriverGlobals* GlobalsOf(const CardCore* core) {
    return core->instance != nullptr ? core->instance->globals : nullptr;
}

// ---- Meter exchange ----
//
// The references a client gets back are opaque words, never addresses: a record comes from user
// mode and may carry anything, so a reference is decoded, checked against the entry it sits in
// and against the slot's use before anything is touched.

constexpr uint64_t kPairRefTag = 0x4E565041;  // in the high word of a pair reference
constexpr uint64_t kSlotRefTag = 0x4E56534C;  // in the high word of a slot reference
constexpr uint32_t kPairOwners = kMeterPairEntries / 2;  // owners 0..15 are pairs, 16..19 bus groups

// The owner of an entry's slots: the pair (two entries each) or the bus group.
uint32_t EntryOwnerCode(uint32_t entry) {
    return entry < kMeterPairEntries ? entry / 2 : kPairOwners + (entry - kMeterPairEntries) / 2;
}

uint32_t EntryBusGroup(uint32_t entry) { return (entry - kMeterPairEntries) / 2; }

// Entries 0..7 the record pairs of the first group, 8..15 its play pairs, 16..31 the same for the
// second group; two entries per pair.
StreamPair* EntryPair(CardCore* core, uint32_t entry) {
    if (entry >= kMeterPairEntries) return nullptr;
    WaveGroup& group = core->groups[entry / 16];
    const uint32_t index = (entry % 8) / 2;
    return (entry % 16) < 8 ? &group.record[index] : &group.play[index];
}

MeterSlots* EntrySlots(CardCore* core, uint32_t entry) {
    if (entry < kMeterPairEntries) return &PairMeterOf(EntryPair(core, entry)).meter;
    return &MetersOf(core).bus[EntryBusGroup(entry)];
}

uint64_t PairRef(uint32_t entry) { return (kPairRefTag << 32) | (entry / 2 + 1); }

uint64_t SlotRef(CardCore* core, uint32_t entry, int slot) {
    // Owner codes count from 1, so a reference is never just its tag.
    const uint32_t generation = EntrySlots(core, entry)->generation[slot];
    return (kSlotRefTag << 32) | (uint64_t{generation} << 16) | (uint64_t{EntryOwnerCode(entry) + 1} << 8) |
           static_cast<uint32_t>(slot);
}

// The slot a reference names, or -1 when it names none of this entry's attached slots that
// `process` holds: a reference of another pair or group, a made-up one, one whose slot was
// detached since, or one of another program's slots (a reference is easily guessed, so holding
// one proves nothing). Every request then treats the entry as having no slot.
int SlotOf(CardCore* core, uint32_t entry, uint64_t ref, uint32_t process) {
    if ((ref >> 32) != kSlotRefTag) return -1;
    const uint32_t low = static_cast<uint32_t>(ref);
    if (((low >> 8) & 0xFF) != EntryOwnerCode(entry) + 1) return -1;
    const uint32_t slot = low & 0xFF;
    if (slot >= kMeterSlotsPerOwner) return -1;
    const MeterSlots* slots = EntrySlots(core, entry);
    if (!MeterSlotHeldBy(*slots, static_cast<int>(slot), process) || (low >> 16) != slots->generation[slot]) {
        return -1;
    }
    return static_cast<int>(slot);
}

// A pair entry whose pair reference names another pair is not the caller's to change.
bool PairRefForeign(const CardCtlMeterEntry& e, uint32_t entry) {
    return entry < kMeterPairEntries && e.pair_ref != 0 && e.pair_ref != PairRef(entry);
}

void DetachEntry(CardCore* core, uint32_t entry, int slot) {
    if (entry < kMeterPairEntries) {
        DetachStreamMeter(EntryPair(core, entry), slot);
    } else {
        DetachBusMeter(core, EntryBusGroup(entry), slot);
    }
}

// Attaches a fresh slot to the entry's pair or group for `process`: its reference, or 0 when
// all are taken or the process holds its share of them already.
uint64_t AttachEntry(CardCore* core, uint32_t entry, uint32_t process) {
    const int slot = entry < kMeterPairEntries ? AttachStreamMeter(EntryPair(core, entry), process)
                                               : AttachBusMeter(core, EntryBusGroup(entry), process);
    if (slot < 0) return 0;
    // The peaks are read from the card's own meters, which run whenever the card does, so a
    // meter needs no claim on the pair's clock and always starts.
    MeterSlots* slots = EntrySlots(core, entry);
    slots->slots[slot].start_result = kCardCtlDone;
    DriverGlobals* g = GlobalsOf(core);
    if (g != nullptr) slots->generation[slot] = static_cast<uint16_t>(++g->meter_attachments);
    return SlotRef(core, entry, slot);
}

void AnswerDetached(CardCtlMeterEntry& a) {
    a.state = kMeterEntryDetached;
    a.slot_ref = 0;
}

void AnswerAttach(CardCtlMeterEntry& a, uint64_t ref) {
    a.state = ref != 0 ? kMeterEntryAttached : kMeterEntryNoSlot;
    a.slot_ref = ref;
}

void MeterAttach(CardCore* core, uint32_t process, const CardCtlMeterRecord& in, CardCtlMeterRecord& out) {
    bool foreign[kMeterEntries] = {};
    for (uint32_t e = 0; e < kMeterPairEntries; ++e) {
        if (in.entries[e].pair_ref == 0) out.entries[e].pair_ref = PairRef(e);
        foreign[e] = PairRefForeign(in.entries[e], e);
        if (foreign[e]) out.entries[e].state = kCardCtlRefused;
    }
    // Detaches first, so the slots they free serve the attaches of the same record.
    for (uint32_t e = 0; e < kMeterPairEntries; ++e) {
        if (foreign[e] || in.entries[e].attach_request > 0) continue;
        const int slot = SlotOf(core, e, in.entries[e].slot_ref, process);
        if (slot >= 0) DetachEntry(core, e, slot);
        AnswerDetached(out.entries[e]);
    }
    for (uint32_t e = 0; e < kMeterPairEntries; ++e) {
        if (foreign[e] || in.entries[e].attach_request <= 0) continue;
        int slot = SlotOf(core, e, in.entries[e].slot_ref, process);
        // A slot that never started, or that the caller no longer sees attached, starts over.
        if (slot >= 0 && (EntrySlots(core, e)->slots[slot].start_result != kCardCtlDone ||
                          in.entries[e].state != kMeterEntryAttached)) {
            DetachEntry(core, e, slot);
            slot = -1;
        }
        AnswerAttach(out.entries[e], slot >= 0 ? SlotRef(core, e, slot) : AttachEntry(core, e, process));
    }
    for (uint32_t e = kMeterPairEntries; e < kMeterEntries; ++e) {
        const int slot = SlotOf(core, e, in.entries[e].slot_ref, process);
        if (in.entries[e].attach_request <= 0) {
            if (slot >= 0) DetachEntry(core, e, slot);
            AnswerDetached(out.entries[e]);
        } else if (slot < 0) {
            AnswerAttach(out.entries[e], AttachEntry(core, e, process));
        }
    }
    out.status = kCardCtlDone;
}

void MeterDetach(CardCore* core, uint32_t process, const CardCtlMeterRecord& in, CardCtlMeterRecord& out) {
    for (uint32_t e = 0; e < kMeterEntries; ++e) {
        const CardCtlMeterEntry& q = in.entries[e];
        if (PairRefForeign(q, e)) {
            out.entries[e].state = kCardCtlRefused;
            continue;
        }
        if (e < kMeterPairEntries && q.pair_ref == 0) continue;
        const int slot = SlotOf(core, e, q.slot_ref, process);
        if (slot < 0) continue;
        DetachEntry(core, e, slot);
        AnswerDetached(out.entries[e]);
        out.entries[e].attach_request = 0;
    }
    out.status = kCardCtlDone;
}

// Only copies and clears: a mixer window polls this for every card many times a second.
void MeterRead(CardCore* core, uint32_t process, const CardCtlMeterRecord& in, CardCtlMeterRecord& out) {
    for (uint32_t e = 0; e < kMeterEntries; ++e) {
        const CardCtlMeterEntry& q = in.entries[e];
        if (PairRefForeign(q, e)) {
            out.entries[e].state = kCardCtlRefused;
            continue;
        }
        const int slot = SlotOf(core, e, q.slot_ref, process);
        if (slot < 0) continue;
        MeterSlot& s = EntrySlots(core, e)->slots[slot];
        const uint32_t side = e % 2;
        CardCtlMeterEntry& a = out.entries[e];
        a.raw_peak = s.raw_peak[side];
        a.post_gain_peak = s.post_gain_peak[side];
        a.post_fader_peak = s.post_fader_peak[side];
        a.master_peak = s.master_peak[side];
        a.analog_peak = s.analog_peak[side];
        a.changed = s.changed;
        a.state = s.running;
        s.changed = 0;
        s.raw_peak[side] = 0;
        s.post_gain_peak[side] = 0;
        s.post_fader_peak[side] = 0;
        s.master_peak[side] = 0;
    }
    out.status = kCardCtlDone;
}

// The four meter codes share one record both ways; each works on a copy of the caller's. The
// two records are too large for the kernel stack, so they come from the pool, one block for both.
NtStatus MeterRequest(ControlRequest& r, void (*work)(const ControlRequest&, const CardCtlMeterRecord&,
                                                      CardCtlMeterRecord&)) {
    auto* records = static_cast<CardCtlMeterRecord*>(
        AllocatePool(PoolType::NonPaged, 2 * sizeof(CardCtlMeterRecord), kTagGeneral));
    if (records == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    CardCtlMeterRecord& in = records[0];
    CardCtlMeterRecord& out = records[1];
    CopyInputRecord(r, &in);
    out = in;
    out.status = kCardCtlRefused;
    {
        CoreLock lock(r.core);
        work(r, in, out);
    }
    Answer(r, out);
    FreePool(records, kTagGeneral);
    return STATUS_SUCCESS;
}

NtStatus MeterLegacyRequest(ControlRequest& r) {
    return MeterRequest(r, [](const ControlRequest&, const CardCtlMeterRecord&, CardCtlMeterRecord& out) {
        out.status = kCardCtlNotSupported;
    });
}

NtStatus MeterAttachRequest(ControlRequest& r) {
    return MeterRequest(r, [](const ControlRequest& req, const CardCtlMeterRecord& in, CardCtlMeterRecord& out) {
        MeterAttach(req.core, req.process, in, out);
    });
}

NtStatus MeterDetachRequest(ControlRequest& r) {
    return MeterRequest(r, [](const ControlRequest& req, const CardCtlMeterRecord& in, CardCtlMeterRecord& out) {
        MeterDetach(req.core, req.process, in, out);
    });
}

NtStatus MeterReadRequest(ControlRequest& r) {
    return MeterRequest(r, [](const ControlRequest& req, const CardCtlMeterRecord& in, CardCtlMeterRecord& out) {
        MeterRead(req.core, req.process, in, out);
    });
}

// ---- Numbered queries and commands ----

constexpr uint32_t kTdmChannels = 32;
constexpr uint32_t kPlayPairsAll = kWaveGroups * kPairsPerDirection;
// The largest answer a served number gives: the hardware id.
constexpr uint32_t kAnswerWords = kQryHardwareIdBytes / 4;
constexpr uint32_t kMidiThruOutputs = 3;

}  // namespace

// A numbered request being served: what it asked and the answer it is building.
struct NumberedWork {
    CardCtlNumbered head;  // words past the input's end read as 0
    const uint8_t* input;  // the whole input, the number first
    uint32_t data_length;  // bytes after the number
    uint32_t room;         // answer bytes after the header
    uint32_t words[kAnswerWords];  // answer data
    uint32_t n;
    int32_t status;
    bool keep_last_word;  // the answer's last word is left as the caller's buffer had it
    // Answers too large for `words` go straight into the caller's buffer (`room` bytes here).
    uint8_t* answer;
    bool written;  // the answer is already in the caller's buffer
};

namespace {

// The pair a command's A (group), B (1 play, 0 record) and C (position) name, or nullptr.
StreamPair* CommandPair(CardCore* core, const CardCtlNumbered& q) {
    if (q.a >= kWaveGroups || q.b > 1 || q.c >= kPairsPerDirection) return nullptr;
    WaveGroup& g = core->groups[q.a];
    return q.b == 1 ? &g.play[q.c] : &g.record[q.c];
}

StreamPair* PlayPair(CardCore* core, uint32_t number) {
    if (number >= kPlayPairsAll) return nullptr;
    return &core->groups[number / kPairsPerDirection].play[number % kPairsPerDirection];
}

// The block count and the three flags every card shares. The first card answers for the flags:
// they are applied at bring-up and every card reads them from the same record words.
void QueryDmaSetup(CardCore* core, NumberedWork& x) {
    DriverGlobals* globals = GlobalsOf(core);
    // The first card's settings: the unlocked query walks the list too, so under the control
    // mutex (recursive for the locked one), as the clock list is.
    if (globals != nullptr) kern::WaitForSingleObject(&globals->control_mutex, nullptr);
    const CardCore* first = core;
    for (const CardInstance* i = globals != nullptr ? globals->cards : nullptr; i != nullptr; i = i->next) {
        if (i->core != nullptr) {
            first = i->core;
            break;
        }
    }
    x.words[0] = Dma().block_count;
    x.words[1] = first->accept_any_rev_id;
    x.words[2] = first->force_fw_upload;
    x.words[3] = first->dma_loopback;
    if (globals != nullptr) kern::ReleaseMutex(&globals->control_mutex);
    x.n = kQryDmaSetupBytes;
    x.status = kCardCtlDone;
}

// A new block count re-lays the ring of every card. An ASIO session has handed its buffers out
// at the current ring length, so while one holds it the change is refused. The control mutex is
// held across the check and the change (it is recursive), so no session can take hold between.
void CommandDmaSetup(CardCore* core, NumberedWork& x) {
    DriverGlobals* globals = GlobalsOf(core);
    if (globals == nullptr) return;
    BlockRequest request;
    std::memcpy(&request, x.input + sizeof(uint32_t), sizeof(request));
    kern::WaitForSingleObject(&globals->control_mutex, nullptr);
    if (Dma().asio_holders <= 0 && ChangeBufferSizeAllCards(globals, &request) == 1) {
        // The records keep the count the engine runs, not the one asked for: a count outside
        // 2..256 saved as asked would be adjusted again at every start.
        request.blocks = static_cast<int32_t>(Dma().block_count);
        for (uint32_t n = 0; n < kMaxCards; ++n) {
            CardInfo* info = CardInfoRecord(n);
            if (info == nullptr) continue;
            info->dma_num_blocks = request.blocks;
            info->accept_any_rev_id = request.accept_any_rev_id;
            info->force_fw_upload = request.force_fw_upload;
            info->dma_loopback = request.loopback;
        }
        // SetDmaBlocks has put the loopback bit on every card's hardware.
        for (CardInstance* i = globals->cards; i != nullptr; i = i->next) {
            if (i->core != nullptr) i->core->dma_loopback = request.loopback != 0 ? 1 : 0;
        }
        x.status = kCardCtlDone;
    }
    kern::ReleaseMutex(&globals->control_mutex);
}

// The card's own routing of its MIDI input to output `port`: -1 takes the input off the output,
// 0 and other values below 1 put it on, a larger value names a source the hardware does not
// route and leaves the thru bit as it is.
void SetMidiOutSource(CardCore* core, uint32_t port, int32_t source) {
    CoreLock lock(core);
    core->midi_out_source[port] = source;
    if (source == kNoMidiOutSource) {
        ClearBits(core, kRegMidiThru, 1u << port);
    } else if (source < 1) {
        SetBits(core, kRegMidiThru, 1u << port);
    }
}

// The card's Plug and Play hardware id, cut to the answer's size; an id that does not fit is
// refused rather than sent without its terminating zeros.
void QueryHardwareId(CardCore* core, NumberedWork& x) {
    const CardInstance* inst = core->instance;
    if (inst == nullptr || inst->globals == nullptr || inst->slot >= kMaxCards) return;
    kern::DeviceObject* pdo = inst->globals->slots[inst->slot].pdo;
    if (pdo == nullptr) return;
    uint32_t reported = 0;
    const kern::NtStatus s =
        kern::GetDeviceProperty(pdo, kern::DeviceProperty::HardwareId, kQryHardwareIdBytes, x.words, &reported);
    if (!kern::NtSuccess(s)) {
        std::memset(x.words, 0, sizeof(x.words));
        return;
    }
    x.n = kQryHardwareIdBytes;
    x.status = kCardCtlDone;
}

// ---- Clock queries ----

// The clock choices of all cards. Ids are list positions; the ids past the list's end are -1,
// which is where a reader of the list stops.
void QueryClockSourceNames(CardCore* core, NumberedWork& x) {
    constexpr uint32_t kCapacity = kMaxCards * kSourceCount * 2 + 2;
    auto* list = static_cast<ClockListEntry*>(
        AllocatePoolZero(PoolType::NonPaged, sizeof(ClockListEntry) * kCapacity, kTagGeneral));
    if (list == nullptr) return;
    // The list names every card's sources, and the unlocked query gets here without the control
    // mutex: held over the walk, no card leaves the list or loses its core meanwhile. (It is
    // recursive, so the locked query holds it twice.)
    DriverGlobals* globals = GlobalsOf(core);
    uint32_t count = 0;
    if (globals != nullptr) {
        kern::WaitForSingleObject(&globals->control_mutex, nullptr);
        count = BuildClockList(globals, nullptr, nullptr, 0, list, kCapacity);
        kern::ReleaseMutex(&globals->control_mutex);
    }
    uint8_t* out = x.answer;
    if (count > kClockSourceListMax || count > kCapacity) {
        // Too many to name: the count says so and nothing else is written.
        const uint32_t none = 0;
        std::memcpy(out, &none, sizeof(none));
        x.n = sizeof(none);
    } else {
        std::memcpy(out, &count, sizeof(count));
        for (uint32_t i = 0; i < kClockSourceListMax; ++i) {
            const uint32_t id = i < count ? i : 0xFFFFFFFFu;
            std::memcpy(out + 4 + 4 * i, &id, sizeof(id));
            uint8_t* name = out + (kClockSourceNamesOffset - sizeof(CardCtlNumberedAnswer)) + kClockSourceNameBytes * i;
            if (i < count) {
                std::memcpy(name, list[i].name, kClockSourceNameBytes);
            } else {
                std::memset(name, 0, kClockSourceNameBytes);
            }
        }
        x.n = kQryClockSourceNamesBytes;
    }
    FreePool(list);
    x.written = true;
    x.status = kCardCtlDone;
}

void QueryClockStatus(CardCore* core, NumberedWork& x) {
    std::memset(x.answer, 0, kQryClockStatusBytes);
    const uint32_t speed = RegisterShadow(core, kRegSpeedMode) & 0x3;
    const uint32_t head[4] = {speed, core->clock.selected, core->sync_bus.master != 0 ? 1u : 0u,
                              SyncBusStateWord(core)};
    std::memcpy(x.answer, head, sizeof(head));
    {
        CoreLock lock(core);
        for (uint32_t i = 0; i < kSourceCount; ++i) {
            ClockSource& src = core->clock.sources[i];
            const bool locked = src.lock == kLocked;
            CardCtlClockStatusEntry e{};
            e.locked = locked ? 1 : 0;
            e.rate = locked ? static_cast<int32_t>(src.measured) : 0;
            e.state = static_cast<int32_t>(src.lock);
            e.block.programmed = src.programmed;
            e.block.reported = src.status_reported;
            e.block.measured = src.measured;
            e.block.input_type = i == kSourceWordClock ? core->clock.wc_mode : 0;
            e.block.external = src.monitored;
            e.block.users = src.users;
            e.block.lowest = src.lowest;
            e.block.highest = src.highest;
            e.block.pending_rate = src.pending_rate;
            e.block.selected = core->clock.selected == i ? 1 : 0;
            std::memcpy(x.answer + (kClockStatusEntriesOffset - sizeof(CardCtlNumberedAnswer)) + kClockStatusEntryBytes * i,
                        &e, sizeof(e));
            src.status_reported = 1;
        }
    }
    x.n = kQryClockStatusBytes;
    x.written = true;
    x.status = kCardCtlDone;
}

// ---- Register windows ----

// Register writes that would let a request decide where in memory the card's DMA reaches, or
// start it on a ring that is not there. The driver owns these; no request may write them.
bool DmaOwnedOffset(uint32_t offset) {
    return offset == RegisterOffset(kRegDmaBase) || offset == RegisterOffset(kRegDmaBlocks) ||
           offset == RegisterOffset(kRegDmaControl);
}

// The words [offset, offset + 4 * count) of memory range `window`, or nullptr when they do not
// lie wholly inside it or are not word-aligned.
volatile uint32_t* WindowWords(const CardCore* core, uint32_t window, uint32_t offset, uint32_t count) {
    const CardInstance* inst = core->instance;
    if (inst == nullptr || inst->resources.registers == nullptr) return nullptr;
    if (window >= inst->resources.memory_count || count > kRegisterBlockMaxWords || offset % 4 != 0) return nullptr;
    if (uint64_t{offset} + 4ull * count > inst->resources.register_length) return nullptr;
    return inst->resources.registers + offset / 4;
}

// The register id whose word sits at `offset` of the first window; kRegisterCount for none.
uint32_t RegisterAt(uint32_t offset) {
    for (uint32_t id = 0; id < kRegisterCount; ++id) {
        if (RegisterOffset(id) == offset) return id;
    }
    return kRegisterCount;
}

// Raw reads run under the core's mutex, as the meter scan does: reading a peak position clears
// it on the card and the MIDI input word gives each byte once, so a read between the scan's
// selecting a position and reading it would take the peak from the meters or read another
// position than the scan's.
void QueryRegisterBlock(CardCore* core, NumberedWork& x) {
    const CardCtlNumbered& q = x.head;
    volatile uint32_t* words = WindowWords(core, q.a, q.b, q.c);
    if (words == nullptr) return;
    CoreLock lock(core);
    x.words[0] = q.a;
    x.words[1] = q.b;
    x.words[2] = q.c;
    for (uint32_t i = 0; i < q.c; ++i) x.words[3 + i] = ReadRegisterUlong(words + i);
    x.n = kQryRegisterBlockBytes;
    x.status = kCardCtlDone;
}

void QueryRegister(CardCore* core, NumberedWork& x) {
    const CardCtlNumbered& q = x.head;
    uint32_t value = 0;
    CoreLock lock(core);
    if (q.a == 1) {
        volatile uint32_t* word = WindowWords(core, 0, q.b, 1);
        if (word == nullptr) return;
        value = ReadRegisterUlong(word);
    } else if (q.a == 0) {
        const uint32_t id = RegisterAt(q.b);
        if (id == kRegisterCount || WindowWords(core, 0, q.b, 1) == nullptr) return;
        value = RegisterShadow(core, id);
    } else {
        return;
    }
    x.words[0] = q.a;
    x.words[1] = q.b;
    x.words[2] = value;
    x.n = kQryRegisterBytes;
    x.status = kCardCtlDone;
}

// The register words a command may write: inside the window it names, word-aligned, and none
// the driver keeps for itself. The rule sits in the commands' rows, where it can be tightened
// without touching the commands.
bool MayWriteRegisterBlock(const CardCore* core, const CardCtlNumbered& q) {
    if (WindowWords(core, q.a, q.b, q.c) == nullptr) return false;
    if (q.a == 0) {
        for (uint32_t i = 0; i < q.c; ++i) {
            if (DmaOwnedOffset(q.b + 4 * i)) return false;
        }
    }
    return true;
}

// A single register is written through its table slot, so only the first window's.
bool MayWriteRegister(const CardCore* core, const CardCtlNumbered& q) {
    return q.a == 0 && WindowWords(core, 0, q.b, 1) != nullptr && !DmaOwnedOffset(q.b);
}

void CommandRegisterBlock(CardCore* core, NumberedWork& x) {
    const CardCtlNumbered& q = x.head;
    volatile uint32_t* words = WindowWords(core, q.a, q.b, q.c);
    if (words == nullptr) return;
    CoreLock lock(core);
    for (uint32_t i = 0; i < q.c; ++i) {
        uint32_t value = 0;
        std::memcpy(&value, x.input + sizeof(CardCtlNumbered) + 4 * i, sizeof(value));
        WriteRegisterUlong(words + i, value);
    }
    x.status = kCardCtlDone;
}

void CommandRegister(CardCore* core, NumberedWork& x) {
    const uint32_t id = RegisterAt(x.head.b);
    if (id == kRegisterCount) return;
    CoreLock lock(core);
    WriteRegister(core, id, x.head.c);
    x.status = kCardCtlDone;
}

// ---- Who may send a number, and what a card that never started serves ----

bool AllRequests(const CardCtlNumbered&) { return true; }
bool NoRequest(const CardCtlNumbered&) { return false; }

// The Manager's firmware uploader programs the FPGA through its configuration port, bit by bit
// from a user's session: it writes the port word and reads the device's answer back. These two
// are all of the raw register requests a user may send and all a card in firmware-update mode
// serves. Every other raw access would let a user stop other clients' streams, drive the TDM bus
// past its claims, change the clock or the speed mode behind the driver's back, or write the
// converters' port without its lock.
bool FirmwarePortWrite(const CardCtlNumbered& q) {
    return q.a == 0 && q.b == RegisterOffset(kRegFirmwarePort);
}
bool FirmwareStatusRead(const CardCtlNumbered& q) {
    return q.a == 1 && q.b == RegisterOffset(kRegFirmwareStatus);
}

// ---- Numbered rows: queries ----

bool AnyNumbered(const CardCore*, const CardCtlNumbered&) { return true; }

void QueryCardIdent(CardCore* core, NumberedWork& x) {
    if (core->instance == nullptr) return;
    std::memcpy(x.words, &core->instance->identity, sizeof(HardwareIdentity));
    x.n = kQryCardIdentBytes;
    x.status = kCardCtlDone;
}

void QueryAsioDefaultClock(CardCore*, NumberedWork& x) {
    const CardInfo* first = CardInfoRecord(0);
    if (first == nullptr) return;
    x.words[0] = static_cast<uint32_t>(first->asio_def_clk_src);
    x.n = kQryAsioDefaultClockBytes;
    x.status = kCardCtlDone;
}

void QueryMidiOutSource(CardCore* core, NumberedWork& x) {
    for (uint32_t j = 0; j < kMidiThruOutputs; ++j) x.words[j] = static_cast<uint32_t>(core->midi_out_source[j]);
    // The fourth word is not ours: the caller's bytes stay as they were.
    x.n = kQryMidiOutSourceBytes;
    x.keep_last_word = true;
    x.status = kCardCtlDone;
}

// ---- Numbered rows: commands ----

// The id names an entry of the driver-wide clock list as it stands now, with every card's
// sources in it; one past its end is refused and nothing is stored.
void CommandAsioDefaultClock(CardCore* core, NumberedWork& x) {
    CardInfo* first = CardInfoRecord(0);
    if (first == nullptr) return;
    if (x.head.a >= BuildClockList(GlobalsOf(core), nullptr, nullptr, 0, nullptr, 0)) return;
    first->asio_def_clk_src = static_cast<int32_t>(x.head.a);
    x.status = kCardCtlDone;
}

void CommandMidiOutSource(CardCore* core, NumberedWork& x) {
    // The port indexes a table of three: checked before anything is touched.
    if (x.head.a >= kMidiThruOutputs) return;
    SetMidiOutSource(core, x.head.a, static_cast<int32_t>(x.head.b));
    x.status = kCardCtlDone;
}

void CommandStreamPresent(CardCore* core, NumberedWork& x) {
    if (CommandPair(core, x.head) == nullptr) return;
    x.n = kCmdStreamPresentBytes;
    x.words[3] = 0;
    x.status = kCardCtlDone;
}

void CommandStreamState(CardCore* core, NumberedWork& x) {
    const StreamPair* pair = CommandPair(core, x.head);
    if (pair == nullptr) return;
    const bool open = (pair->flags & kPairOpen) != 0;
    x.words[3] = !open                             ? kStreamOwnerNone
                 : (pair->flags & kPairAsio) != 0 ? kStreamOwnerAsio
                 : pair->wave_stream != 0         ? kStreamOwnerWave
                                                  : kStreamOwnerOther;
    x.words[4] = open ? 1 : 0;
    x.words[5] = (pair->flags & kPairRunning) != 0 ? 1 : 0;
    x.words[6] = (pair->flags & kPairHalted) != 0 ? 1 : 0;
    const auto total = static_cast<uint64_t>(pair->total);
    x.words[7] = static_cast<uint32_t>(total);
    x.words[8] = static_cast<uint32_t>(total >> 32);
    x.words[9] = pair->requested_source;
    x.n = kCmdStreamStateBytes;
    x.status = kCardCtlDone;
}

// Numbers the Manager sends that ask nothing of this card: known, answered "refused".
void CommandAccepted(CardCore*, NumberedWork&) {}

void CommandTestTdmGroup(CardCore* core, NumberedWork& x) {
    // The channel is checked before it becomes a shift count.
    if (x.head.a >= kTdmChannels) return;
    x.words[0] = 0;
    x.words[1] = TestTdmChannel(core, x.head.a);
    x.n = kCmdTestTdmGroupBytes;
    x.status = kCardCtlDone;
}

void CommandSetTdmGroup(CardCore* core, NumberedWork& x) {
    if (x.head.a >= kTdmChannels) return;
    x.status = SetTdmChannel(core, x.head.a, x.head.b != 0);
}

void CommandGetPairSource(CardCore* core, NumberedWork& x) {
    const StreamPair* pair = PlayPair(core, x.head.a);
    if (pair == nullptr) return;
    x.words[0] = x.head.a;
    x.words[1] = static_cast<uint32_t>(pair->selected_source);
    x.n = kCmdGetPairSourceBytes;
    x.status = kCardCtlDone;
}

void CommandSetPairSource(CardCore* core, NumberedWork& x) {
    StreamPair* pair = PlayPair(core, x.head.a);
    if (pair == nullptr) return;
    x.status = SetPairSource(pair, static_cast<int32_t>(x.head.b));
}

void CommandReserved(CardCore*, NumberedWork& x) { x.status = kCardCtlReservedNumber; }

// The head's three words (A, B, C), for the numbers that read all of them.
constexpr uint32_t kHeadWords = sizeof(CardCtlNumbered) - sizeof(uint32_t);

constexpr bool kQuery = false;
constexpr bool kCommand = true;

// The ids the ASIO default clock takes are those of the clock list a control program reads.
static_assert(kLastClockListId + 1 == kClockSourceListMax);

// Users: what a caller without administrator rights may send; the rest of a number is refused
// with STATUS_ACCESS_DENIED. Before start: what a card that never started serves; the rest of a
// number is answered "refused".
constexpr NumberedRequestRow kNumberedRequests[] = {
    // number, query or command, users, before start, least data, least answer room, arguments, handler
    {QRY_CLOCK_SOURCE_NAMES, kQuery, AllRequests, NoRequest, 0, kQryClockSourceNamesBytes, AnyNumbered,
     QueryClockSourceNames},
    {QRY_CLOCK_STATUS, kQuery, AllRequests, NoRequest, 0, kQryClockStatusBytes, AnyNumbered, QueryClockStatus},
    {QRY_DMA_SETUP, kQuery, AllRequests, NoRequest, 0, kQryDmaSetupBytes, AnyNumbered, QueryDmaSetup},
    {QRY_REGISTER_BLOCK, kQuery, NoRequest, NoRequest, kHeadWords, kQryRegisterBlockBytes, AnyNumbered,
     QueryRegisterBlock},
    {QRY_REGISTER, kQuery, FirmwareStatusRead, FirmwareStatusRead, kHeadWords, kQryRegisterBytes, AnyNumbered,
     QueryRegister},
    {QRY_ASIO_DEFAULT_CLOCK, kQuery, AllRequests, NoRequest, 0, kQryAsioDefaultClockBytes, AnyNumbered,
     QueryAsioDefaultClock},
    {QRY_MIDI_OUT_SOURCE, kQuery, AllRequests, NoRequest, 0, kQryMidiOutSourceBytes, AnyNumbered,
     QueryMidiOutSource},
    {QRY_HARDWARE_ID, kQuery, AllRequests, NoRequest, 0, kQryHardwareIdBytes, AnyNumbered, QueryHardwareId},
    {QRY_CARD_IDENT, kQuery, AllRequests, AllRequests, 0, kQryCardIdentBytes, AnyNumbered, QueryCardIdent},

    {CMD_STREAM_PRESENT, kCommand, AllRequests, NoRequest, kCmdStreamPresentBytes, kCmdStreamPresentBytes,
     AnyNumbered, CommandStreamPresent},
    {CMD_STREAM_STATE, kCommand, AllRequests, NoRequest, kCmdStreamStateBytes, kCmdStreamStateBytes, AnyNumbered,
     CommandStreamState},
    {CMD_DMA_SETUP, kCommand, AllRequests, NoRequest, sizeof(BlockRequest), 0, AnyNumbered, CommandDmaSetup},
    {CMD_REGISTER_BLOCK, kCommand, NoRequest, NoRequest, kCmdRegisterBlockBytes, 0, MayWriteRegisterBlock,
     CommandRegisterBlock},
    {CMD_REGISTER, kCommand, FirmwarePortWrite, FirmwarePortWrite, kHeadWords, 0, MayWriteRegister,
     CommandRegister},
    {CMD_ASIO_DEFAULT_CLOCK, kCommand, AllRequests, NoRequest, 4, 0, AnyNumbered, CommandAsioDefaultClock},
    {CMD_MIDI_OUT_SOURCE, kCommand, AllRequests, NoRequest, 8, 0, AnyNumbered, CommandMidiOutSource},
    {CMD_ACCEPTED_23, kCommand, AllRequests, NoRequest, 0, 0, AnyNumbered, CommandAccepted},
    {CMD_ACCEPTED_25, kCommand, AllRequests, NoRequest, 0, 0, AnyNumbered, CommandAccepted},
    {CMD_ACCEPTED_26, kCommand, AllRequests, NoRequest, 0, 0, AnyNumbered, CommandAccepted},
    {CMD_TEST_TDM_GROUP, kCommand, AllRequests, NoRequest, 8, kCmdTestTdmGroupBytes, AnyNumbered,
     CommandTestTdmGroup},
    {CMD_SET_TDM_GROUP, kCommand, AllRequests, NoRequest, 8, 0, AnyNumbered, CommandSetTdmGroup},
    {CMD_GET_PAIR_SOURCE, kCommand, AllRequests, NoRequest, 8, kCmdGetPairSourceBytes, AnyNumbered,
     CommandGetPairSource},
    {CMD_SET_PAIR_SOURCE, kCommand, AllRequests, NoRequest, 8, 0, AnyNumbered, CommandSetPairSource},
    {CMD_RESERVED, kCommand, AllRequests, NoRequest, 0, 0, AnyNumbered, CommandReserved},
};

constexpr bool NumberedRowsHoldTogether() {
    for (const NumberedRequestRow& row : kNumberedRequests) {
        for (const NumberedRequestRow& other : kNumberedRequests) {
            if (&other != &row && other.number == row.number && other.command == row.command) return false;
        }
    }
    return true;
}
static_assert(NumberedRowsHoldTogether(), "every number is one row");

// Serves a numbered request; the answer's header goes back unless the caller may not send it.
// A number the table does not hold leaves only the header in the caller's buffer and no answer
// length.
NtStatus NumberedRequest(ControlRequest& r, bool command) {
    NumberedWork x{};
    x.status = kCardCtlRefused;
    bool known = false;
    if (r.servable) {
        x.head = InputRecord<CardCtlNumbered>(r);
        x.input = r.input;
        x.data_length = r.input_length - sizeof(uint32_t);
        x.room = r.output_length - static_cast<uint32_t>(sizeof(CardCtlNumberedAnswer));
        x.answer = r.answer + sizeof(CardCtlNumberedAnswer);
        const NumberedRequestRow* row = FindNumberedRequest(command, x.head.number);
        known = row != nullptr;
        // Rights come first, as for the codes: a refused caller gets no answer at all.
        if (known && !row->for_users(x.head) && !AdministratorsOnly(r)) return STATUS_ACCESS_DENIED;
        if (known && (CardStarted(r.core) || row->before_start(x.head)) && x.data_length >= row->data_bytes &&
            x.room >= row->answer_bytes && row->arguments_fit(r.core, x.head)) {
            row->handler(r.core, x);
        }
    }
    const CardCtlNumberedAnswer head{x.status, x.n};
    WriteAnswer(r, 0, &head, sizeof(head));
    if (!x.written) WriteAnswer(r, sizeof(head), x.words, x.keep_last_word ? x.n - sizeof(uint32_t) : x.n);
    SetAnswerLength(r, known ? sizeof(head) + x.n : 0);
    return STATUS_SUCCESS;
}

NtStatus QueryRequest(ControlRequest& r) { return NumberedRequest(r, kQuery); }
NtStatus CommandRequest(ControlRequest& r) { return NumberedRequest(r, kCommand); }

// ---- The card control codes ----

NtStatus UnknownCode(ControlRequest&) { return STATUS_INVALID_DEVICE_REQUEST; }

constexpr NtStatus kTooSmall = STATUS_BUFFER_TOO_SMALL;
constexpr NtStatus kInvalid = STATUS_INVALID_PARAMETER;
// The request is served and its handler answers "refused" in its record.
constexpr NtStatus kAnsweredInRecord = STATUS_SUCCESS;

constexpr uint32_t kBuffered = METHOD_BUFFERED;
constexpr uint32_t kOutDirect = METHOD_OUT_DIRECT;
// The version request and the two unlocked numbered codes must answer while another request
// holds the driver-wide mutex for long (a DMA setup change across all cards).
constexpr bool kLocked = true;
constexpr bool kUnlocked = false;
// What a card must have reached: a core (also one that never started, for the Manager to find
// the card and load its firmware) or a completed start.
constexpr CardStage kAnyCard = CardStage::kAny;
constexpr CardStage kCore = CardStage::kCore;
constexpr CardStage kStarted = CardStage::kStarted;

constexpr RequestSize kMeterRecord = ExactSize(sizeof(CardCtlMeterRecord), kInvalid);
constexpr RequestSize kNumberedInput = AtLeastSize(sizeof(uint32_t), kAnsweredInRecord);
constexpr RequestSize kNumberedOutput = AtLeastSize(sizeof(CardCtlNumberedAnswer), kInvalid);

constexpr ControlRequestRow kControlRequests[] = {
    // code, method, mutex, card stage, rights, input, output, handler
    {CARDCTL_GET_VERSION, kBuffered, kUnlocked, kAnyCard, AnyCaller, AnySize(),
     ExactSize(kCardCtlVersionBytes, kTooSmall), GetVersion},
    {CARDCTL_QUERY_CONFIGURABLE, kBuffered, kLocked, kCore, AnyCaller, AnySize(),
     ExactSize(kCardCtlConfigurableBytes, kTooSmall), QueryConfigurable},
    {CARDCTL_GET_CARD_INFO, kBuffered, kLocked, kCore, AnyCaller, AnySize(),
     AtLeastSize(kCardCtlCardInfoBytes, kTooSmall), GetCardInfo},
    {CARDCTL_SET_CARD_INFO, kBuffered, kLocked, kStarted, AnyCaller, AtLeastSize(kCardCtlCardInfoBytes, kInvalid),
     AnySize(), SetCardInfo},
    {CARDCTL_REINIT_CONVERTERS, kBuffered, kLocked, kStarted, AnyCaller, ExactSize(kCardCtlReinitBytes, kInvalid),
     ExactSize(kCardCtlReinitBytes, kTooSmall), ReinitConverters},
    {CARDCTL_ALLOC_SHARED_BUFFER, kBuffered, kLocked, kStarted, AdministratorsOnly,
     ExactSize(sizeof(CardCtlSharedBuffer), kInvalid), ExactSize(sizeof(CardCtlSharedBuffer), kTooSmall),
     AllocSharedBufferRequest},
    {CARDCTL_FREE_SHARED_BUFFER, kBuffered, kLocked, kStarted, AdministratorsOnly,
     ExactSize(sizeof(CardCtlSharedBuffer), kInvalid), AnySize(), FreeSharedBufferRequest},
    // The count to copy is in the record; the caller's buffer is checked against it.
    {CARDCTL_READ_SHARED_BUFFER, kOutDirect, kLocked, kStarted, AdministratorsOnly,
     ExactSize(sizeof(CardCtlSharedTransfer), kInvalid), AnySize(), ReadSharedBufferRequest},
    {CARDCTL_WRITE_SHARED_BUFFER, kOutDirect, kLocked, kStarted, AdministratorsOnly,
     ExactSize(sizeof(CardCtlSharedTransfer), kInvalid), AnySize(), WriteSharedBufferRequest},
    {CARDCTL_MAP_REGISTERS, kBuffered, kLocked, kStarted, AdministratorsOnly,
     ExactSize(sizeof(CardCtlRegisterWindow), kInvalid), ExactSize(sizeof(CardCtlRegisterAddress), kTooSmall),
     MapRegistersRequest},
    {CARDCTL_UNMAP_REGISTERS, kBuffered, kLocked, kStarted, AdministratorsOnly,
     ExactSize(sizeof(CardCtlRegisterAddress), kInvalid), AnySize(), UnmapRegistersRequest},
    {CARDCTL_GET_MIXER_VALUE, kOutDirect, kLocked, kStarted, AnyCaller,
     ExactSize(sizeof(CardCtlMixerGet), kAnsweredInRecord), ExactSize(sizeof(CardCtlMixerAnswer), kInvalid),
     GetMixerValueRequest},
    {CARDCTL_SET_MIXER_VALUE, kOutDirect, kLocked, kStarted, AnyCaller,
     ExactSize(sizeof(CardCtlMixerSet), kAnsweredInRecord), ExactSize(sizeof(CardCtlMixerAnswer), kInvalid),
     SetMixerValueRequest},
    {CARDCTL_QUERY, kOutDirect, kLocked, kCore, AnyCaller, kNumberedInput, kNumberedOutput, QueryRequest},
    {CARDCTL_COMMAND, kOutDirect, kLocked, kCore, AnyCaller, kNumberedInput, kNumberedOutput, CommandRequest},
    {CARDCTL_METER_LEGACY, kOutDirect, kLocked, kStarted, AnyCaller, kMeterRecord, kMeterRecord, MeterLegacyRequest},
    {CARDCTL_METER_DETACH, kOutDirect, kLocked, kStarted, AnyCaller, kMeterRecord, kMeterRecord, MeterDetachRequest},
    {CARDCTL_METER_READ, kOutDirect, kLocked, kStarted, AnyCaller, kMeterRecord, kMeterRecord, MeterReadRequest},
    {CARDCTL_METER_ATTACH, kOutDirect, kLocked, kStarted, AnyCaller, kMeterRecord, kMeterRecord, MeterAttachRequest},
    {CARDCTL_QUERY_NOLOCK, kOutDirect, kUnlocked, kCore, AnyCaller, kNumberedInput, kNumberedOutput,
     QueryRequest},
    {CARDCTL_COMMAND_NOLOCK, kOutDirect, kUnlocked, kCore, AnyCaller, kNumberedInput, kNumberedOutput,
     CommandRequest},
};

// What a code without a row gets: handled as most codes are (under the control mutex, only for
// a card whose core was built), then refused, so it learns nothing a served code would not tell.
constexpr ControlRequestRow kUnknownCode = {
    0, kBuffered, kLocked, kCore, AnyCaller, AnySize(), AnySize(), UnknownCode};

// A row whose method is not its code's would send the answer where the caller does not look; a
// sized answer needs somewhere to go, and only an input may be answered in the record.
constexpr bool ControlRowsHoldTogether() {
    for (const ControlRequestRow& row : kControlRequests) {
        if (CtlMethod(row.code) != row.method || (row.method != kBuffered && row.method != kOutDirect)) return false;
        const bool answers = row.output.match != SizeMatch::kAny;
        if (answers && (row.output.bytes == 0 || NtSuccess(row.output.refusal))) return false;
        if (row.input.match != SizeMatch::kAny && row.input.bytes == 0) return false;
        for (const ControlRequestRow& other : kControlRequests) {
            if (&other != &row && other.code == row.code) return false;
        }
    }
    return true;
}
static_assert(ControlRowsHoldTogether(), "every code is one row whose method and sizes make sense");

// Every code of the protocol is one function number in a short run from the first; a request
// finds its row through the number instead of a walk over the table, which stays the only place
// the rows are written.
constexpr uint32_t kFirstFunction = 0x800;
constexpr uint32_t kFunctionSlots = 32;
constexpr uint32_t FunctionSlot(uint32_t code) { return ((code >> 2) & 0xFFF) - kFirstFunction; }

struct RowIndex {
    int8_t row[kFunctionSlots];
};

constexpr RowIndex BuildRowIndex() {
    RowIndex index{};
    for (int8_t& r : index.row) r = -1;
    for (size_t i = 0; i < std::size(kControlRequests); ++i) {
        index.row[FunctionSlot(kControlRequests[i].code)] = static_cast<int8_t>(i);
    }
    return index;
}

constexpr bool RowsFitTheIndex() {
    for (const ControlRequestRow& row : kControlRequests) {
        if (FunctionSlot(row.code) >= kFunctionSlots) return false;
        for (const ControlRequestRow& other : kControlRequests) {
            if (&other != &row && FunctionSlot(other.code) == FunctionSlot(row.code)) return false;
        }
    }
    return std::size(kControlRequests) < 128;
}
static_assert(RowsFitTheIndex(), "every row has a function number of its own within the index");

constexpr RowIndex kRowIndex = BuildRowIndex();

// The checks every row shares before its handler runs: who asks, the room for the answer, the
// input, how far the card has come, and where the answer goes. Where more than one fails, the
// first decides the refusal (a reinit or a buffer request with both buffers wrong hears of its
// answer buffer). A card that never started answers the codes whose clients read a status in
// their record with "refused" there, the others with STATUS_DEVICE_NOT_READY.
NtStatus Serve(const ControlRequestRow& row, ControlRequest& r) {
    if (!row.permitted(r)) return STATUS_ACCESS_DENIED;
    if (!LengthFits(row.output, r.output_length)) return row.output.refusal;
    const bool input_fits =
        LengthFits(row.input, r.input_length) && (row.input.bytes == 0 || r.input != nullptr);
    if (!input_fits && row.input.refusal != kAnsweredInRecord) return row.input.refusal;
    const bool card_ready = row.served_from != kStarted || CardStarted(r.core);
    if (!card_ready && row.input.refusal != kAnsweredInRecord) return STATUS_DEVICE_NOT_READY;
    r.servable = input_fits && card_ready;
    if (row.output.match != SizeMatch::kAny) {
        r.answer = row.method == kOutDirect ? MapCallerBuffer(r.irp) : static_cast<uint8_t*>(r.irp->SystemBuffer);
        if (r.answer == nullptr) return STATUS_INVALID_PARAMETER;
    }
    return row.handler(r);
}

}  // namespace

void ReleaseProcessMeters(CardCore* core, uint32_t process_id) {
    // Kernel-mode attachments (process 0) have no process to end with.
    if (core == nullptr || process_id == 0) return;
    CoreLock lock(core);
    for (uint32_t e = 0; e < kMeterEntries; ++e) {
        // Both sides of a pair or bus share its slots; the left one speaks for them.
        if (e % 2 != 0) continue;
        MeterSlots* slots = EntrySlots(core, e);
        for (uint32_t slot = 0; slot < kMeterSlotsPerOwner; ++slot) {
            if (slots->slots[slot].in_use != 0 && slots->owner[slot] == process_id) {
                DetachEntry(core, e, static_cast<int>(slot));
            }
        }
    }
}

void ControlProcessEnded(uint32_t process_id, bool create) {
    DriverGlobals* g = Globals();
    if (create || g == nullptr) return;
    WaitForSingleObject(&g->control_mutex, nullptr);
    for (CardInstance* i = g->cards; i != nullptr; i = i->next) ReleaseProcessMeters(i->core, process_id);
    ReleaseMutex(&g->control_mutex);
    ReleaseProcessMemory(g, process_id);
}

int32_t CardInUseCount(const CardCore* core) {
    if (core == nullptr) return 0;
    // Wave streams and the ASIO engine's pairs are opened through the wave groups, MIDI streams
    // through the MIDI ports.
    int32_t count = core->midi_streams;
    for (const WaveGroup& group : core->groups) count += group.open_streams;
    return count;
}

const ControlRequestRow* FindControlRequest(uint32_t code) {
    const uint32_t slot = FunctionSlot(code);
    if (slot >= kFunctionSlots || kRowIndex.row[slot] < 0) return nullptr;
    // The same number with another device type, access or method is another code.
    const ControlRequestRow& row = kControlRequests[kRowIndex.row[slot]];
    return row.code == code ? &row : nullptr;
}

std::span<const ControlRequestRow> ControlRequests() { return kControlRequests; }

const NumberedRequestRow* FindNumberedRequest(bool command, uint32_t number) {
    for (const NumberedRequestRow& row : kNumberedRequests) {
        if (row.number == number && row.command == command) return &row;
    }
    return nullptr;
}

std::span<const NumberedRequestRow> NumberedRequests() { return kNumberedRequests; }


NtStatus CardControlRequest(CardInstance* instance, Irp* irp) {
    IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    NtStatus status = STATUS_INVALID_DEVICE_REQUEST;
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        irp->IoStatus.Status = status;
        CompleteRequest(irp, kSoundIncrement);
        return status;
    }
    const uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ControlRequestRow* found = FindControlRequest(code);
    const ControlRequestRow& row = found != nullptr ? *found : kUnknownCode;
    Mutex* mutex = nullptr;
    if (instance != nullptr && row.takes_control_mutex) {
        mutex = &instance->globals->control_mutex;
        WaitForSingleObject(mutex, nullptr);
    }
    ControlRequest r{};
    r.instance = instance;
    r.core = instance != nullptr ? instance->core : nullptr;
    r.irp = irp;
    r.code = code;
    r.input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    r.input = r.input_length > 0 ? static_cast<const uint8_t*>(irp->SystemBuffer) : nullptr;
    r.output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    r.information = &irp->IoStatus.Information;
    r.process = RequestorProcessId(irp);
    if (instance == nullptr) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (r.core == nullptr && row.served_from != kAnyCard) {
        // A card whose bring-up failed before its core was built has nothing to serve.
        status = STATUS_DEVICE_NOT_READY;
    } else {
        status = Serve(row, r);
    }
    if (!NtSuccess(status)) irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    CompleteRequest(irp, kSoundIncrement);
    if (mutex != nullptr) ReleaseMutex(mutex);
    return status;
}

}  // namespace nelvo8
