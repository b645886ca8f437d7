#include "driver/control/card_control.h"

#include <cstring>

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

// The version request and the two unlocked numbered codes must answer while another request
// holds the driver-wide mutex for long (a DMA setup change across all cards).
bool TakesControlMutex(uint32_t code) {
    return code != CARDCTL_GET_VERSION && code != CARDCTL_QUERY_NOLOCK && code != CARDCTL_COMMAND_NOLOCK;
}

struct Request {
    CardCore* core;
    uint32_t code;
    const uint8_t* input;  // nullptr when there is no input
    uint32_t input_length;
    uint32_t output_length;
    uint64_t* information;
    uint32_t process;  // the requesting process, 0 for kernel mode
};

// ---- Buffered codes: the answer goes back in the system buffer ----

NtStatus GetVersion(const Request& r, void* system) {
    if (r.output_length != kCardCtlVersionBytes) return STATUS_BUFFER_TOO_SMALL;
    const uint16_t version = kCardControlProductNumber;
    std::memcpy(system, &version, sizeof(version));
    *r.information = sizeof(version);
    return STATUS_SUCCESS;
}

NtStatus QueryConfigurable(const Request& r, void* system) {
    if (r.output_length != kCardCtlConfigurableBytes) return STATUS_BUFFER_TOO_SMALL;
    const uint32_t configurable = CardInUseCount(r.core) == 0 ? 1 : 0;
    std::memcpy(system, &configurable, sizeof(configurable));
    *r.information = sizeof(configurable);
    return STATUS_SUCCESS;
}

NtStatus GetCardInfo(const Request& r, void* system) {
    if (r.output_length < kCardCtlCardInfoBytes) return STATUS_BUFFER_TOO_SMALL;
    const CardInfo* card = CardInfoRecord(r.core->card_number);
    if (card == nullptr) return STATUS_DEVICE_NOT_READY;
    CardInfo answer = *card;
    answer.block_interrupts = static_cast<int32_t>(r.core->counters.block);
    answer.wc_term = static_cast<int32_t>(r.core->clock.wc_term);
    answer.wc_mode = static_cast<int32_t>(r.core->clock.wc_mode);
    std::memcpy(system, &answer, sizeof(answer));
    // Only the record goes back: the rest of a larger buffer holds nothing of ours.
    *r.information = sizeof(answer);
    return STATUS_SUCCESS;
}

NtStatus SetCardInfo(const Request& r) {
    if (r.input_length < kCardCtlCardInfoBytes || r.input == nullptr) return STATUS_INVALID_PARAMETER;
    CardInfo info;
    std::memcpy(&info, r.input, sizeof(info));
    ApplyCardParameters(r.core, &info);
    return STATUS_SUCCESS;
}

// Only the first wave group drives the converters; its start hook writes their settings and
// reloads the group's pair settings into them. The second group's hook has no converter to set.
NtStatus ReinitConverters(const Request& r, void* system) {
    if (r.output_length != kCardCtlReinitBytes) return STATUS_BUFFER_TOO_SMALL;
    if (r.input_length != kCardCtlReinitBytes) return STATUS_INVALID_PARAMETER;
    WaveGroup& group = r.core->groups[0];
    if (group.start_hook != nullptr) {
        CoreLock lock(r.core);
        group.start_hook(r.core, &group);
    }
    const uint32_t done = 1;
    std::memcpy(system, &done, sizeof(done));
    *r.information = sizeof(done);
    return STATUS_SUCCESS;
}

// ---- Out-direct codes: the answer goes into the caller's locked buffer ----

// The handler results: 0 served (answer length set), 1 sizes refused.
constexpr int32_t kHandled = 0;
constexpr int32_t kSizesRefused = 1;

int32_t MixerRequest(const Request& r, uint8_t* output) {
    if (r.output_length != sizeof(CardCtlMixerAnswer)) return kSizesRefused;
    CardCtlMixerAnswer answer{kCardCtlRefused, 0};
    if (r.code == CARDCTL_GET_MIXER_VALUE && r.input_length == sizeof(CardCtlMixerGet) && r.input != nullptr) {
        CardCtlMixerGet q;
        std::memcpy(&q, r.input, sizeof(q));
        if (CheckMixerAddress(q.target, q.index, q.kind, q.sub)) {
            CoreLock lock(r.core);
            int32_t value = 0;
            answer.status = GetMixerValue(r.core, MixerAddress{q.target, q.index, q.kind, q.sub}, &value);
            answer.value = value;
        }
    } else if (r.code == CARDCTL_SET_MIXER_VALUE && r.input_length == sizeof(CardCtlMixerSet) &&
               r.input != nullptr) {
        CardCtlMixerSet q;
        std::memcpy(&q, r.input, sizeof(q));
        if (CheckMixerAddress(q.target, q.index, q.kind, q.sub)) {
            CoreLock lock(r.core);
            answer.status = SetMixerValue(r.core, MixerAddress{q.target, q.index, q.kind, q.sub}, q.value);
        }
    }
    std::memcpy(output, &answer, sizeof(answer));
    *r.information = sizeof(answer);
    return kHandled;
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

// The slot a reference names, or -1 when it names none of this entry's attached slots: a
// reference of another pair or group, a made-up one, or one whose slot was detached since.
int SlotOf(CardCore* core, uint32_t entry, uint64_t ref) {
    if ((ref >> 32) != kSlotRefTag) return -1;
    const uint32_t low = static_cast<uint32_t>(ref);
    if (((low >> 8) & 0xFF) != EntryOwnerCode(entry) + 1) return -1;
    const uint32_t slot = low & 0xFF;
    if (slot >= kMeterSlotsPerOwner) return -1;
    const MeterSlots* slots = EntrySlots(core, entry);
    if (slots->slots[slot].in_use == 0 || (low >> 16) != slots->generation[slot]) return -1;
    return static_cast<int>(slot);
}

// A pair entry whose pair reference names another pair is not the caller's to change.
bool PairRefForeign(const CardCtlMeterEntry& e, uint32_t entry) {
    return entry < kMeterPairEntries && e.pair_ref != 0 && e.pair_ref != PairRef(entry);
}

void DetachEntry(CardCore* core, uint32_t entry, int slot) {
    MeterSlots* slots = EntrySlots(core, entry);
    if (entry < kMeterPairEntries) {
        DetachStreamMeter(EntryPair(core, entry), slot);
    } else {
        DetachBusMeter(core, EntryBusGroup(entry), slot);
    }
    slots->owner[slot] = 0;
}

// Attaches a fresh slot to the entry's pair or group for `process`: its reference, or 0 when
// all are taken.
uint64_t AttachEntry(CardCore* core, uint32_t entry, uint32_t process) {
    const int slot = entry < kMeterPairEntries ? AttachStreamMeter(EntryPair(core, entry))
                                               : AttachBusMeter(core, EntryBusGroup(entry));
    if (slot < 0) return 0;
    // The peaks are read from the card's own meters, which run whenever the card does, so a
    // meter needs no claim on the pair's clock and always starts.
    MeterSlots* slots = EntrySlots(core, entry);
    slots->slots[slot].start_result = kCardCtlDone;
    slots->owner[slot] = process;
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
        const int slot = SlotOf(core, e, in.entries[e].slot_ref);
        if (slot >= 0) DetachEntry(core, e, slot);
        AnswerDetached(out.entries[e]);
    }
    for (uint32_t e = 0; e < kMeterPairEntries; ++e) {
        if (foreign[e] || in.entries[e].attach_request <= 0) continue;
        int slot = SlotOf(core, e, in.entries[e].slot_ref);
        // A slot that never started, or that the caller no longer sees attached, starts over.
        if (slot >= 0 && (EntrySlots(core, e)->slots[slot].start_result != kCardCtlDone ||
                          in.entries[e].state != kMeterEntryAttached)) {
            DetachEntry(core, e, slot);
            slot = -1;
        }
        AnswerAttach(out.entries[e], slot >= 0 ? SlotRef(core, e, slot) : AttachEntry(core, e, process));
    }
    for (uint32_t e = kMeterPairEntries; e < kMeterEntries; ++e) {
        const int slot = SlotOf(core, e, in.entries[e].slot_ref);
        if (in.entries[e].attach_request <= 0) {
            if (slot >= 0) DetachEntry(core, e, slot);
            AnswerDetached(out.entries[e]);
        } else if (slot < 0) {
            AnswerAttach(out.entries[e], AttachEntry(core, e, process));
        }
    }
    out.status = kCardCtlDone;
}

void MeterDetach(CardCore* core, const CardCtlMeterRecord& in, CardCtlMeterRecord& out) {
    for (uint32_t e = 0; e < kMeterEntries; ++e) {
        const CardCtlMeterEntry& q = in.entries[e];
        if (PairRefForeign(q, e)) {
            out.entries[e].state = kCardCtlRefused;
            continue;
        }
        if (e < kMeterPairEntries && q.pair_ref == 0) continue;
        const int slot = SlotOf(core, e, q.slot_ref);
        if (slot < 0) continue;
        DetachEntry(core, e, slot);
        AnswerDetached(out.entries[e]);
        out.entries[e].attach_request = 0;
    }
    out.status = kCardCtlDone;
}

// Only copies and clears: a mixer window polls this for every card many times a second.
void MeterRead(CardCore* core, const CardCtlMeterRecord& in, CardCtlMeterRecord& out) {
    for (uint32_t e = 0; e < kMeterEntries; ++e) {
        const CardCtlMeterEntry& q = in.entries[e];
        if (PairRefForeign(q, e)) {
            out.entries[e].state = kCardCtlRefused;
            continue;
        }
        const int slot = SlotOf(core, e, q.slot_ref);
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

int32_t MeterRequest(const Request& r, uint8_t* output) {
    if (r.input_length != sizeof(CardCtlMeterRecord) || r.output_length != sizeof(CardCtlMeterRecord) ||
        r.input == nullptr) {
        return kSizesRefused;
    }
    // Worked on copies: the caller's bytes are read once, whatever happens to them meanwhile.
    CardCtlMeterRecord in;
    std::memcpy(&in, r.input, sizeof(in));
    CardCtlMeterRecord out = in;
    out.status = kCardCtlRefused;
    {
        CoreLock lock(r.core);
        switch (r.code) {
            case CARDCTL_METER_LEGACY:
                out.status = kCardCtlNotSupported;
                break;
            case CARDCTL_METER_ATTACH:
                MeterAttach(r.core, r.process, in, out);
                break;
            case CARDCTL_METER_DETACH:
                MeterDetach(r.core, in, out);
                break;
            case CARDCTL_METER_READ:
                MeterRead(r.core, in, out);
                break;
            default:
                break;
        }
    }
    std::memcpy(output, &out, sizeof(out));
    *r.information = sizeof(out);
    return kHandled;
}

// ---- Numbered queries and commands ----

constexpr uint32_t kTdmChannels = 32;
constexpr uint32_t kPlayPairsAll = kWaveGroups * kPairsPerDirection;
// The largest answer a served number gives: the hardware id.
constexpr uint32_t kAnswerWords = kQryHardwareIdBytes / 4;
constexpr uint32_t kMidiThruOutputs = 3;

struct Numbered {
    CardCtlNumbered head;  // words past the input's end read as 0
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
void QueryDmaSetup(CardCore* core, Numbered& x) {
    const DriverGlobals* globals = GlobalsOf(core);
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
    x.n = kQryDmaSetupBytes;
    x.status = kCardCtlDone;
}

// A new block count re-lays the ring of every card. An ASIO session has handed its buffers out
// at the current ring length, so while one holds it the change is refused. The control mutex is
// held across the check and the change (it is recursive), so no session can take hold between.
void CommandDmaSetup(CardCore* core, const uint8_t* input, uint32_t input_length, Numbered& x) {
    DriverGlobals* globals = GlobalsOf(core);
    if (globals == nullptr || input_length < sizeof(uint32_t) + sizeof(BlockRequest)) return;
    BlockRequest request;
    std::memcpy(&request, input + sizeof(uint32_t), sizeof(request));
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
bool QueryHardwareId(CardCore* core, Numbered& x) {
    const CardInstance* inst = core->instance;
    if (inst == nullptr || inst->globals == nullptr || inst->slot >= kMaxCards) return false;
    kern::DeviceObject* pdo = inst->globals->slots[inst->slot].pdo;
    if (pdo == nullptr) return false;
    uint32_t reported = 0;
    const kern::NtStatus s =
        kern::GetDeviceProperty(pdo, kern::DeviceProperty::HardwareId, kQryHardwareIdBytes, x.words, &reported);
    if (!kern::NtSuccess(s)) {
        std::memset(x.words, 0, sizeof(x.words));
        return false;
    }
    x.n = kQryHardwareIdBytes;
    return true;
}

// ---- Clock queries ----

// The clock choices of all cards. Ids are list positions; the ids past the list's end are -1,
// which is where a reader of the list stops.
void QueryClockSourceNames(CardCore* core, Numbered& x) {
    constexpr uint32_t kCapacity = kMaxCards * kSourceCount * 2 + 2;
    auto* list = static_cast<ClockListEntry*>(
        AllocatePoolZero(PoolType::NonPaged, sizeof(ClockListEntry) * kCapacity, kTagGeneral));
    if (list == nullptr) return;
    const uint32_t count = BuildClockList(GlobalsOf(core), nullptr, nullptr, 0, list, kCapacity);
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

void QueryClockStatus(CardCore* core, Numbered& x) {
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

void QueryRegisterBlock(CardCore* core, Numbered& x) {
    const CardCtlNumbered& q = x.head;
    volatile uint32_t* words = WindowWords(core, q.a, q.b, q.c);
    if (words == nullptr) return;
    x.words[0] = q.a;
    x.words[1] = q.b;
    x.words[2] = q.c;
    for (uint32_t i = 0; i < q.c; ++i) x.words[3 + i] = ReadRegisterUlong(words + i);
    x.n = kQryRegisterBlockBytes;
    x.status = kCardCtlDone;
}

void QueryRegister(CardCore* core, Numbered& x) {
    const CardCtlNumbered& q = x.head;
    uint32_t value = 0;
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

void CommandRegisterBlock(CardCore* core, const uint8_t* input, Numbered& x) {
    const CardCtlNumbered& q = x.head;
    volatile uint32_t* words = WindowWords(core, q.a, q.b, q.c);
    if (words == nullptr) return;
    if (q.a == 0) {
        for (uint32_t i = 0; i < q.c; ++i) {
            if (DmaOwnedOffset(q.b + 4 * i)) return;
        }
    }
    CoreLock lock(core);
    for (uint32_t i = 0; i < q.c; ++i) {
        uint32_t value = 0;
        std::memcpy(&value, input + sizeof(CardCtlNumbered) + 4 * i, sizeof(value));
        WriteRegisterUlong(words + i, value);
    }
    x.status = kCardCtlDone;
}

void CommandRegister(CardCore* core, Numbered& x) {
    const CardCtlNumbered& q = x.head;
    if (q.a != 0 || WindowWords(core, 0, q.b, 1) == nullptr || DmaOwnedOffset(q.b)) return;
    const uint32_t id = RegisterAt(q.b);
    if (id == kRegisterCount) return;
    CoreLock lock(core);
    WriteRegister(core, id, q.c);
    x.status = kCardCtlDone;
}

bool RunQuery(CardCore* core, Numbered& x) {
    const CardCtlNumbered& q = x.head;
    switch (q.number) {
        case QRY_CARD_IDENT:
            if (x.room < kQryCardIdentBytes || core->instance == nullptr) return true;
            std::memcpy(x.words, &core->instance->identity, sizeof(HardwareIdentity));
            x.n = kQryCardIdentBytes;
            x.status = kCardCtlDone;
            return true;
        case QRY_DMA_SETUP:
            if (x.room >= kQryDmaSetupBytes) QueryDmaSetup(core, x);
            return true;
        case QRY_ASIO_DEFAULT_CLOCK: {
            const CardInfo* first = CardInfoRecord(0);
            if (x.room < kQryAsioDefaultClockBytes || first == nullptr) return true;
            x.words[0] = static_cast<uint32_t>(first->asio_def_clk_src);
            x.n = kQryAsioDefaultClockBytes;
            x.status = kCardCtlDone;
            return true;
        }
        case QRY_MIDI_OUT_SOURCE:
            if (x.room < kQryMidiOutSourceBytes) return true;
            for (uint32_t j = 0; j < kMidiThruOutputs; ++j) x.words[j] = static_cast<uint32_t>(core->midi_out_source[j]);
            // The fourth word is not ours: the caller's bytes stay as they were.
            x.n = kQryMidiOutSourceBytes;
            x.keep_last_word = true;
            x.status = kCardCtlDone;
            return true;
        case QRY_HARDWARE_ID:
            if (x.room >= kQryHardwareIdBytes && QueryHardwareId(core, x)) x.status = kCardCtlDone;
            return true;
        case QRY_CLOCK_SOURCE_NAMES:
            if (x.room >= kQryClockSourceNamesBytes) QueryClockSourceNames(core, x);
            return true;
        case QRY_CLOCK_STATUS:
            if (x.room >= kQryClockStatusBytes) QueryClockStatus(core, x);
            return true;
        case QRY_REGISTER_BLOCK:
            if (x.data_length >= 12 && x.room >= kQryRegisterBlockBytes) QueryRegisterBlock(core, x);
            return true;
        case QRY_REGISTER:
            if (x.data_length >= 12 && x.room >= kQryRegisterBytes) QueryRegister(core, x);
            return true;
        default:
            return false;
    }
}

// Runs a known number whose size rule holds; false when the number is not served.
bool RunNumbered(CardCore* core, bool command, const uint8_t* input, uint32_t input_length, Numbered& x) {
    const CardCtlNumbered& q = x.head;
    auto needs = [&](uint32_t in, uint32_t answer) { return x.data_length >= in && x.room >= answer; };
    if (!command) return RunQuery(core, x);
    switch (q.number) {
        case CMD_DMA_SETUP:
            if (needs(sizeof(BlockRequest), 0)) CommandDmaSetup(core, input, input_length, x);
            return true;
        case CMD_ASIO_DEFAULT_CLOCK: {
            CardInfo* first = CardInfoRecord(0);
            if (!needs(4, 0) || first == nullptr) return true;
            first->asio_def_clk_src = static_cast<int32_t>(q.a);
            x.status = kCardCtlDone;
            return true;
        }
        case CMD_MIDI_OUT_SOURCE:
            // The port indexes a table of three: checked before anything is touched.
            if (!needs(8, 0) || q.a >= kMidiThruOutputs) return true;
            SetMidiOutSource(core, q.a, static_cast<int32_t>(q.b));
            x.status = kCardCtlDone;
            return true;
        case CMD_STREAM_PRESENT:
            if (!needs(kCmdStreamPresentBytes, kCmdStreamPresentBytes) || CommandPair(core, q) == nullptr) return true;
            x.n = kCmdStreamPresentBytes;
            x.words[3] = 0;
            x.status = kCardCtlDone;
            return true;
        case CMD_STREAM_STATE: {
            if (!needs(kCmdStreamStateBytes, kCmdStreamStateBytes)) return true;
            const StreamPair* pair = CommandPair(core, q);
            if (pair == nullptr) return true;
            const bool open = (pair->flags & kPairOpen) != 0;
            // Wave streams are not served yet, so an open pair is the ASIO engine's or another's.
            x.words[3] = !open ? kStreamOwnerNone : (pair->flags & kPairAsio) != 0 ? kStreamOwnerAsio : kStreamOwnerOther;
            x.words[4] = open ? 1 : 0;
            x.words[5] = (pair->flags & kPairRunning) != 0 ? 1 : 0;
            x.words[6] = (pair->flags & kPairHalted) != 0 ? 1 : 0;
            const auto total = static_cast<uint64_t>(pair->total);
            x.words[7] = static_cast<uint32_t>(total);
            x.words[8] = static_cast<uint32_t>(total >> 32);
            x.words[9] = pair->requested_source;
            x.n = kCmdStreamStateBytes;
            x.status = kCardCtlDone;
            return true;
        }
        case CMD_ACCEPTED_23:
        case CMD_ACCEPTED_25:
        case CMD_ACCEPTED_26:
            return true;
        case CMD_TEST_TDM_GROUP:
            // The channel is checked before it becomes a shift count.
            if (!needs(8, kCmdTestTdmGroupBytes) || q.a >= kTdmChannels) return true;
            x.words[0] = 0;
            x.words[1] = TestTdmChannel(core, q.a);
            x.n = kCmdTestTdmGroupBytes;
            x.status = kCardCtlDone;
            return true;
        case CMD_SET_TDM_GROUP:
            if (!needs(8, 0) || q.a >= kTdmChannels) return true;
            x.status = SetTdmChannel(core, q.a, q.b != 0);
            return true;
        case CMD_GET_PAIR_SOURCE: {
            const StreamPair* pair = PlayPair(core, q.a);
            if (!needs(8, kCmdGetPairSourceBytes) || pair == nullptr) return true;
            x.words[0] = q.a;
            x.words[1] = static_cast<uint32_t>(pair->selected_source);
            x.n = kCmdGetPairSourceBytes;
            x.status = kCardCtlDone;
            return true;
        }
        case CMD_SET_PAIR_SOURCE: {
            StreamPair* pair = PlayPair(core, q.a);
            if (!needs(8, 0) || pair == nullptr) return true;
            x.status = SetPairSource(pair, static_cast<int32_t>(q.b));
            return true;
        }
        case CMD_RESERVED:
            x.status = kCardCtlReservedNumber;
            return true;
        case CMD_REGISTER_BLOCK:
            if (needs(kCmdRegisterBlockBytes, 0)) CommandRegisterBlock(core, input, x);
            return true;
        case CMD_REGISTER:
            if (needs(12, 0)) CommandRegister(core, x);
            return true;
        default:
            return false;
    }
}

int32_t NumberedRequest(const Request& r, uint8_t* output) {
    if (r.output_length < sizeof(CardCtlNumberedAnswer)) return kSizesRefused;
    Numbered x{};
    x.status = kCardCtlRefused;
    bool known = false;
    if (r.input != nullptr && r.input_length >= sizeof(uint32_t)) {
        std::memcpy(&x.head, r.input, r.input_length < sizeof(x.head) ? r.input_length : sizeof(x.head));
        x.data_length = r.input_length - sizeof(uint32_t);
        x.room = r.output_length - static_cast<uint32_t>(sizeof(CardCtlNumberedAnswer));
        x.answer = output + sizeof(CardCtlNumberedAnswer);
        const bool command = r.code == CARDCTL_COMMAND || r.code == CARDCTL_COMMAND_NOLOCK;
        known = RunNumbered(r.core, command, r.input, r.input_length, x);
    }
    const CardCtlNumberedAnswer head{x.status, x.n};
    std::memcpy(output, &head, sizeof(head));
    if (!x.written) std::memcpy(output + sizeof(head), x.words, x.keep_last_word ? x.n - sizeof(uint32_t) : x.n);
    // An unknown number leaves only the header in the caller's buffer and no answer length.
    *r.information = known ? sizeof(head) + x.n : 0;
    return kHandled;
}

// The caller's buffer in system space; nullptr when there is none or it cannot be mapped.
uint8_t* MapOutput(Irp* irp) {
    Mdl* mdl = irp->MdlAddress;
    if (mdl == nullptr) return nullptr;
    if (mdl->MappedSystemVa != nullptr) return static_cast<uint8_t*>(mdl->MappedSystemVa);
    return static_cast<uint8_t*>(
        MapLockedPages(mdl, AccessMode::Kernel, CacheType::Cached, PagePriority::Normal, PAGE_READWRITE));
}

NtStatus OutDirect(const Request& r, Irp* irp, int32_t (*handler)(const Request&, uint8_t*)) {
    uint8_t* output = MapOutput(irp);
    if (output == nullptr) return STATUS_INVALID_PARAMETER;
    if (handler(r, output) != kHandled) {
        *r.information = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NtStatus Serve(const Request& r, Irp* irp) {
    const bool buffered_answer = r.code == CARDCTL_GET_VERSION || r.code == CARDCTL_QUERY_CONFIGURABLE ||
                                 r.code == CARDCTL_GET_CARD_INFO || r.code == CARDCTL_REINIT_CONVERTERS;
    if (buffered_answer && r.output_length > 0 && irp->SystemBuffer == nullptr) return STATUS_INVALID_PARAMETER;
    switch (r.code) {
        case CARDCTL_GET_VERSION:
            return GetVersion(r, irp->SystemBuffer);
        case CARDCTL_QUERY_CONFIGURABLE:
            return QueryConfigurable(r, irp->SystemBuffer);
        case CARDCTL_GET_CARD_INFO:
            return GetCardInfo(r, irp->SystemBuffer);
        case CARDCTL_SET_CARD_INFO:
            return SetCardInfo(r);
        case CARDCTL_REINIT_CONVERTERS:
            return ReinitConverters(r, irp->SystemBuffer);
        case CARDCTL_GET_MIXER_VALUE:
        case CARDCTL_SET_MIXER_VALUE:
            return OutDirect(r, irp, MixerRequest);
        case CARDCTL_METER_LEGACY:
        case CARDCTL_METER_ATTACH:
        case CARDCTL_METER_DETACH:
        case CARDCTL_METER_READ:
            return OutDirect(r, irp, MeterRequest);
        case CARDCTL_QUERY:
        case CARDCTL_COMMAND:
        case CARDCTL_QUERY_NOLOCK:
        case CARDCTL_COMMAND_NOLOCK:
            return OutDirect(r, irp, NumberedRequest);
        case CARDCTL_ALLOC_SHARED_BUFFER:
        case CARDCTL_FREE_SHARED_BUFFER:
        case CARDCTL_READ_SHARED_BUFFER:
        case CARDCTL_WRITE_SHARED_BUFFER:
        case CARDCTL_MAP_REGISTERS:
        case CARDCTL_UNMAP_REGISTERS:
            return SharedMemoryRequest(r.core->instance, irp);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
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
    // Wave streams and the ASIO engine's pairs are opened through the wave groups; MIDI streams
    // join the count with the MIDI ports.
    int32_t count = 0;
    for (const WaveGroup& group : core->groups) count += group.open_streams;
    return count;
}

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
    Mutex* mutex = nullptr;
    if (instance != nullptr && TakesControlMutex(code)) {
        mutex = &instance->globals->control_mutex;
        WaitForSingleObject(mutex, nullptr);
    }
    Request r{};
    r.core = instance != nullptr ? instance->core : nullptr;
    r.code = code;
    r.input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    r.input = r.input_length > 0 ? static_cast<const uint8_t*>(irp->SystemBuffer) : nullptr;
    r.output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    r.information = &irp->IoStatus.Information;
    r.process = RequestorProcessId(irp);
    if (instance == nullptr) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (r.core == nullptr && code != CARDCTL_GET_VERSION) {
        // A card whose bring-up failed before its core was built has nothing to serve.
        status = STATUS_DEVICE_NOT_READY;
    } else {
        status = Serve(r, irp);
    }
    if (!NtSuccess(status)) irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    CompleteRequest(irp, kSoundIncrement);
    if (mutex != nullptr) ReleaseMutex(mutex);
    return status;
}

}  // namespace nelvo8
