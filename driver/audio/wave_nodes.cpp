/*
 * Answers the system mixer's property and event requests on the wave filters' nodes: play volume,
 * output mute and the first group's record gain. It also answers each filter's component identity
 * and its constrained PCM data ranges, and converts between the system's 16.16 decibels and the
 * card's gain words. A per-card node table maps each pair couple to its filter.
 * AttachWaveFilterNodes creates that table under the core lock on first use and hooks
 * MixerControlChanged into the mixer, so a mixer-side change raises the matching node's
 * control-change event. Handlers enter the filter's core through CoreEntry before touching pairs,
 * and DetachWaveFilterNodes clears a filter's slot before its core goes.
 */
#include "driver/audio/wave_nodes.h"

#include <cmath>
#include <cstring>

#include "driver/core/card_hooks.h"
#include "driver/core/core_lock.h"
#include "driver/core/transport.h"
#include "driver/mixer/meters.h"
#include "driver/mixer/mixer.h"
#include "driver/mixer/mixer_card.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/kernel.h"
#include "platform/portcls/ids.h"

namespace nelvo8 {

using kern::NtStatus;
using namespace kern;

namespace {

// ---- Nodes of a filter ----
constexpr uint32_t kVolumeNode = 0;
// Node ids compared against request->Node, and passed to NotifyWaveNode for the node's
// control-change event.
constexpr uint32_t kMuteNode = 1;
constexpr uint32_t kInputGainNode = 2;  // the first group's; the second group has none
// Pin ids accepted in a constrained-ranges request; any other pin is refused.
constexpr uint32_t kRenderPin = 0;
constexpr uint32_t kCapturePin = 2;

// Flags answered in a basic-support request and listed in the property tables.
constexpr uint32_t kAccessGetSetSupport = pc::KSPROPERTY_TYPE_GET | pc::KSPROPERTY_TYPE_SET |
                                          pc::KSPROPERTY_TYPE_BASICSUPPORT;
constexpr uint32_t kAccessGetSupport = pc::KSPROPERTY_TYPE_GET | pc::KSPROPERTY_TYPE_BASICSUPPORT;
// 1/8 dB, the finest step the system's mixer offers for the volume.
constexpr uint32_t kVolumeStep = 0x2000;
// One decibel in the system's 16.16 fixed point, so 36 dB is 36 * 65536 = 2359296.
constexpr int32_t kDbOne = 65536;
// The play path clamps any word above this before writing it to the mixer.
constexpr int32_t kPlayWordLimit = kLevelUnity;

// The PCM ranges of a stream pin, as the filter's descriptor gives them.
constexpr uint32_t kRangeChannels = 2;
// Bits-per-sample bounds written into both constrained data ranges.
constexpr uint32_t kRangeBitsLowest = 8;
constexpr uint32_t kRangeBitsHighest = 32;

// The maker's registered id, from which the system's multimedia registration derives the
// manufacturer identity of a component.
constexpr uint32_t kManufacturerId = 0x01A5;
// The base GUID with kManufacturerId added to its first field. The other fields stay, and it is
// built at compile time.
constexpr pc::Guid ManufacturerGuid() {
    pc::Guid g = pc::MakeGuid("{D5A47FA7-6D98-11D1-A21A-00A0C9223196}");
    g.Data1 += kManufacturerId;
    return g;
}

// Log law with a = 10, b = 90 over 0..36 dB, so x = 36/80 dB per step of 6·log2(word). Word 32768
// gives 6·15 = 90, hence (90 - 10)·0.45 = 36 dB.
constexpr GainRange kPlayVolume{GainLaw::Logarithmic, 10, 90, 0, 36};
// Group 0 is linear on word >> 8 from 32 to 140 over 0..20 dB: word 8192 is 0 dB and word 35840 is
// 20 dB. Group 1's None law reads as 0 dB and refuses sets.
constexpr GainRange kRecordGain[kWaveGroups] = {
    {GainLaw::Linear, 32, 140, 0, 20},
    {GainLaw::None, 0, 0, 0, 0},
};

// ---- Which filter serves each pair couple of a card ----
struct WaveNodeCard {
    // Indexed [group][position]: a slot is written by AttachWaveFilterNodes and cleared by
    // DetachWaveFilterNodes, all under the core lock.
    IWaveFilterPrivate* filters[kWaveGroups][kPairsPerDirection];
    // A change the node handler makes itself in two steps announces itself once: the first step's
    // mixer news (this control and index) is not passed on.
    uint32_t quiet;
    // Written with quiet by the record path of SetVolume under the core lock, and compared in
    // MixerControlChanged.
    uint32_t quiet_control;
    uint32_t quiet_index;
};

// Returns the state stored under kPartWaveNodes, or null before the first attach.
WaveNodeCard* NodeCardOf(const CardCore* core) {
    return static_cast<WaveNodeCard*>(CardPartState(core, kPartWaveNodes));
}

// Release function given to SetCardPart; it frees with the same tag the table was allocated with.
void ReleaseNodeCard(CardCore* /*core*/, void* state) {
    FreePool(state, kTagPortSupport);
}

// The mixer's news of a changed control, under the core's control mutex: the filter of the
// control's pair couple tells the system.
void MixerControlChanged(CardCore* core, uint32_t control, uint32_t index) {
    // The same lock the record path of SetVolume holds while it sets quiet, so this check sees the
    // flag consistently.
    CoreLock lock(core);
    WaveNodeCard* card = NodeCardOf(core);
    if (card == nullptr) return;
    // News of the very control and index being muted is dropped; everything else passes.
    if (card->quiet != 0 && card->quiet_control == control && card->quiet_index == index) return;
    uint32_t couple = 0;
    // -1 marks no node; every path that reaches the lookup sets a real node.
    int32_t node = -1;
    switch (control) {
        case kControlOutputVolume:
        case kControlOutputMute:
            // Output o is play pair o counted over both groups.
            if (index >= kWaveGroups * kPairsPerDirection) return;
            // With four pairs per direction, as the record numbering 8..15 implies, output 5
            // becomes couple 5, which is filters[1][1].
            couple = index;
            node = static_cast<int32_t>(control == kControlOutputVolume ? kVolumeNode : kMuteNode);
            break;
        case kControlInputGain:
            // Record pairs are numbered 8..15 over both groups; only the first group's have a
            // gain node.
            if (index < kWaveGroups * kPairsPerDirection || index >= 2 * kWaveGroups * kPairsPerDirection) return;
            // Input index 10 gives couple 2. Indices 12..15 give couples 4..7, which are
            // second-group pairs without a gain node, so they stop here.
            couple = index - kWaveGroups * kPairsPerDirection;
            if (couple >= kPairsPerDirection) return;
            node = static_cast<int32_t>(kInputGainNode);
            break;
        default:
            return;
    }
    // Couple splits into group and position the same way AttachWaveFilterNodes stores them.
    IWaveFilterPrivate* filter = card->filters[couple / kPairsPerDirection][couple % kPairsPerDirection];
    // A slot cleared by DetachWaveFilterNodes means nobody is told.
    if (filter != nullptr) NotifyWaveNode(filter, node);
}

// ---- Requests ----

// The filter behind a request, with a reference for the holder.
pc::Ref<IWaveFilterPrivate> FilterOf(const pc::PropertyRequest* request) {
    // Adopt takes over the reference the query returns without adding another. A target without
    // the interface yields an empty Ref, which callers test.
    return pc::Ref<IWaveFilterPrivate>::Adopt(pc::QueryAs<IWaveFilterPrivate>(request->MajorTarget));
}

// The filter's core entered for the scope; `entered` is false once the core went.
class CoreEntry {
  public:
    // EnterCore runs at construction; entered_ records whether LeaveCore is owed in the
    // destructor.
    explicit CoreEntry(IWaveFilterPrivate* filter) : filter_(filter), entered_(filter->EnterCore()) {}
    ~CoreEntry() {
        if (entered_) filter_->LeaveCore();
    }
    CoreEntry(const CoreEntry&) = delete;
    CoreEntry& operator=(const CoreEntry&) = delete;
    // True only if entry succeeded and the filter still reports a core, which the handlers then
    // use directly.
    bool entered() const { return entered_ && filter_->Core() != nullptr; }

  private:
    IWaveFilterPrivate* filter_;
    bool entered_;
};

// Item and its Set are checked for null before the GUID comparison.
bool IsItem(const pc::PropertyRequest* request, const pc::Guid& set, uint32_t id) {
    return request->Item != nullptr && request->Item->Set != nullptr && pc::SameGuid(*request->Item->Set, set) &&
           request->Item->Id == id;
}

// A value of `needed` bytes or more; else the answer for a smaller one.
bool ValueRoom(pc::PropertyRequest* request, uint32_t needed, NtStatus* status) {
    if (request->ValueSize >= needed && request->Value != nullptr) return true;
    *status = request->ValueSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    request->ValueSize = needed;
    return false;
}

// Writes a 4-byte answer, or reports 4 as the needed size.
NtStatus AnswerWord(pc::PropertyRequest* request, uint32_t word) {
    NtStatus status = STATUS_SUCCESS;
    if (!ValueRoom(request, sizeof word, &status)) return status;
    std::memcpy(request->Value, &word, sizeof word);
    request->ValueSize = sizeof word;
    return STATUS_SUCCESS;
}

// The channel is the first 4 bytes of the instance data; -1 means all channels to the setters.
bool ChannelOf(const pc::PropertyRequest* request, int32_t* channel) {
    if (request->Instance == nullptr || request->InstanceSize < sizeof(int32_t)) return false;
    std::memcpy(channel, request->Instance, sizeof *channel);
    return true;
}

// Callers check ValueSize and Value before this read.
int32_t ValueOf(const pc::PropertyRequest* request) {
    int32_t v = 0;
    std::memcpy(&v, request->Value, sizeof v);
    return v;
}

// Output number over both groups: group 1, index 2 gives 6.
int32_t OutputOf(const StreamPair* pair) {
    return static_cast<int32_t>(pair->group * kPairsPerDirection + pair->index);
}

// Returns GetMixerValue's result unchanged; every caller treats only 1 as success.
int32_t OutputValue(CardCore* core, int32_t output, int32_t kind, int32_t* value) {
    return GetMixerValue(core, MixerAddress{kTargetOutput, output, kind, 0}, value);
}

// Basic support of a property without member lists (`members` false), or of the volume with
// its stepped range. A 4-byte value gets the access flags; a description's room gets the
// description, which gives the whole answer's size so that the caller can ask again.
NtStatus AnswerDescription(pc::PropertyRequest* request, uint32_t access, const GainRange* stepped) {
    // 72 bytes with the stepped-range member list, 40 bytes for a bare description.
    const uint32_t whole = stepped != nullptr ? sizeof(KsVolumeDescription) : sizeof(KsPropertyDescription);
    NtStatus status = STATUS_SUCCESS;
    // Below 4 bytes, the whole answer's size is reported instead of 4, so a size query learns the
    // full length at once.
    if (!ValueRoom(request, sizeof(uint32_t), &status)) {
        request->ValueSize = whole;
        return status;
    }
    // 4..39 bytes get only the access flags.
    if (request->ValueSize < sizeof(KsPropertyDescription)) {
        std::memcpy(request->Value, &access, sizeof access);
        request->ValueSize = sizeof access;
        return STATUS_SUCCESS;
    }
    KsVolumeDescription answer{};
    answer.description.AccessFlags = access;
    answer.description.DescriptionSize = whole;
    answer.description.PropTypeSet = KsIdentifier{KSPROPTYPESETID_General, VT_I4, 0};
    answer.description.MembersListCount = stepped != nullptr ? 1 : 0;
    if (stepped != nullptr) {
        // One stepped-range list holding a single 16-byte KsPropertySteppingLong.
        answer.members = KsPropertyMembersHeader{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KsPropertySteppingLong), 1, 0};
        // Bounds in 16.16: 0..2359296 for the play volume, 0..1310720 for group 0's record gain,
        // and 0..0 for group 1.
        answer.stepping = KsPropertySteppingLong{kVolumeStep, 0, stepped->lowest_db * kDbOne,
                                                 stepped->highest_db * kDbOne};
    }
    // A 40..71-byte buffer gets only the description; its DescriptionSize still says 72, so the
    // caller can ask again with room.
    const uint32_t size = request->ValueSize >= whole ? whole : static_cast<uint32_t>(sizeof(KsPropertyDescription));
    std::memcpy(request->Value, &answer, size);
    request->ValueSize = size;
    return STATUS_SUCCESS;
}

// Minus infinity passes unclamped. The bounds are formed in 64 bits so that highest_db * 65536
// cannot overflow.
int32_t LimitDb(const GainRange& range, int32_t db) {
    if (db == kMinusInfinityDb) return db;
    const int64_t lowest = int64_t{range.lowest_db} * kDbOne;
    const int64_t highest = int64_t{range.highest_db} * kDbOne;
    if (db < lowest) return static_cast<int32_t>(lowest);
    if (db > highest) return static_cast<int32_t>(highest);
    return db;
}

// ---- Volume ----

NtStatus GetVolume(pc::PropertyRequest* request, IWaveFilterPrivate* filter, bool play, int32_t channel) {
    NtStatus status = STATUS_SUCCESS;
    // Buffer room is checked before the channel, so a size query with any channel learns the size.
    if (!ValueRoom(request, sizeof(int32_t), &status)) return status;
    // A get takes a single channel only; the setters also accept -1.
    if (channel != 0 && channel != 1) return STATUS_INVALID_PARAMETER;
    CoreEntry entry(filter);
    if (!entry.entered()) return STATUS_DEVICE_REMOVED;
    StreamPair* pair = play ? filter->PlayPair() : filter->RecordPair();
    if (pair == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    CardCore* core = filter->Core();
    // Group taken modulo the group count, as in RecordGainRange.
    const GainRange& range = play ? kPlayVolume : kRecordGain[filter->Group() % kWaveGroups];
    int32_t word = 0;
    if (play) {
        // The play volume is read back from the mixer table for this pair's output.
        if (OutputValue(core, OutputOf(pair), channel == 0 ? kOutVolLeft : kOutVolRight, &word) != 1) {
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        // The record gain is read from the pair under the core lock: left in the low 16 bits,
        // right in the high 16, so channel 1 shifts by 16.
        CoreLock lock(core);
        word = static_cast<int32_t>((pair->analog_gain >> (16 * channel)) & 0xFFFF);
    }
    // A zero word becomes kMinusInfinityDb and LimitDb keeps it; any other word is clamped into
    // the range.
    const int32_t db = range.law == GainLaw::None ? 0 : LimitDb(range, WordToDb(range, word));
    std::memcpy(request->Value, &db, sizeof db);
    request->ValueSize = sizeof db;
    return STATUS_SUCCESS;
}

NtStatus SetVolume(pc::PropertyRequest* request, IWaveFilterPrivate* filter, bool play, int32_t channel) {
    // Unlike ValueRoom, a short set buffer gets no needed size back.
    if (request->ValueSize < sizeof(int32_t) || request->Value == nullptr) return STATUS_BUFFER_TOO_SMALL;
    if (channel != 0 && channel != 1 && channel != -1) return STATUS_INVALID_PARAMETER;
    CoreEntry entry(filter);
    if (!entry.entered()) return STATUS_DEVICE_REMOVED;
    StreamPair* pair = play ? filter->PlayPair() : filter->RecordPair();
    if (pair == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    CardCore* core = filter->Core();
    const GainRange& range = play ? kPlayVolume : kRecordGain[filter->Group() % kWaveGroups];
    // Refused before any write, for group 1's record path.
    if (range.law == GainLaw::None) return STATUS_INVALID_DEVICE_REQUEST;
    // DbToWord clamps to the range; negative values and minus infinity give word 0.
    int32_t word = DbToWord(range, ValueOf(request));
    // Channel -1 spans sides 0..1, channel 0 side 0 only, channel 1 side 1 only.
    const uint32_t first = channel == 1 ? 1 : 0;
    const uint32_t last = channel == 0 ? 0 : 1;

    if (!play) {
        // The analog gain tells the system itself (the mixer's news of the input gain); a change
        // of both sides is one change.
        CoreLock lock(core);
        WaveNodeCard* card = NodeCardOf(core);
        for (uint32_t side = first; side <= last; ++side) {
            // Only sides before the last are quiet, so a both-sides change lets the right side's
            // news through and raises one event. A single side is never quiet.
            const bool quiet = card != nullptr && side < last;
            if (quiet) {
                card->quiet = 1;
                card->quiet_control = kControlInputGain;
                card->quiet_index = pair->pair_number;
            }
            // quiet is cleared right after each quiet write, so later mixer news of this input is
            // passed on again.
            SetAnalogGain(pair, side, static_cast<uint32_t>(word));
            if (quiet) card->quiet = 0;
        }
        return STATUS_SUCCESS;
    }

    // Applied after DbToWord's own range limit.
    if (word > kPlayWordLimit) word = kPlayWordLimit;
    bool changed = false;
    {
        CoreLock lock(core);
        for (uint32_t side = first; side <= last; ++side) {
            const int32_t kind = side == 0 ? kOutVolLeft : kOutVolRight;
            int32_t current = 0;
            if (OutputValue(core, OutputOf(pair), kind, &current) != 1) return STATUS_UNSUCCESSFUL;
            // Sides already at the word are skipped; when nothing changes, no event is raised.
            if (current == word) continue;
            if (SetOutputValueDirect(core, OutputOf(pair), kind, word) != 1) return STATUS_UNSUCCESSFUL;
            changed = true;
        }
        // Marked under the lock, and only if some side was written.
        if (changed) MarkPairChanged(pair);
    }
    // The direct write leaves the mixer's news out, so the node tells the system itself.
    if (changed) NotifyWaveNode(filter, static_cast<int32_t>(kVolumeNode));
    return STATUS_SUCCESS;
}

NtStatus VolumeLevel(pc::PropertyRequest* request) {
    if (!IsItem(request, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL)) return STATUS_INVALID_DEVICE_REQUEST;
    pc::Ref<IWaveFilterPrivate> filter = FilterOf(request);
    if (!filter) return STATUS_INVALID_DEVICE_REQUEST;
    // Node 0 is the play volume; node 2 the record path's gain.
    const bool play = request->Node == kVolumeNode;
    if (!play && request->Node != kInputGainNode) return STATUS_INVALID_DEVICE_REQUEST;
    // Passing the group's range makes basic support report that group's stepped bounds.
    const GainRange& range = play ? kPlayVolume : kRecordGain[filter->Group() % kWaveGroups];
    // Basic support needs no channel in the instance data.
    if (request->Verb == pc::KSPROPERTY_TYPE_BASICSUPPORT) return AnswerDescription(request, kAccessGetSetSupport, &range);
    int32_t channel = 0;
    if (!ChannelOf(request, &channel)) return STATUS_INVALID_PARAMETER;
    if (request->Verb == pc::KSPROPERTY_TYPE_GET) return GetVolume(request, filter.get(), play, channel);
    if (request->Verb == pc::KSPROPERTY_TYPE_SET) return SetVolume(request, filter.get(), play, channel);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// ---- Mute ----
// Each stereo output has one mute: every channel of the node reads and changes it.

NtStatus Mute(pc::PropertyRequest* request) {
    if (!IsItem(request, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE)) return STATUS_INVALID_DEVICE_REQUEST;
    pc::Ref<IWaveFilterPrivate> filter = FilterOf(request);
    // Requests for any node but the mute node are refused.
    if (!filter || request->Node != kMuteNode) return STATUS_INVALID_DEVICE_REQUEST;
    if (request->Verb == pc::KSPROPERTY_TYPE_BASICSUPPORT) return AnswerDescription(request, kAccessGetSetSupport, nullptr);
    int32_t channel = 0;
    if (!ChannelOf(request, &channel)) return STATUS_INVALID_PARAMETER;
    if (channel != 0 && channel != 1 && channel != -1) return STATUS_INVALID_PARAMETER;
    NtStatus status = STATUS_SUCCESS;
    // Buffer checks come before entering the core, so a size query never touches the card.
    if (request->Verb == pc::KSPROPERTY_TYPE_GET) {
        if (!ValueRoom(request, sizeof(int32_t), &status)) return status;
    } else if (request->Verb != pc::KSPROPERTY_TYPE_SET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    } else if (request->ValueSize < sizeof(int32_t) || request->Value == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    CoreEntry entry(filter.get());
    if (!entry.entered()) return STATUS_DEVICE_REMOVED;
    StreamPair* pair = filter->PlayPair();
    if (pair == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    CardCore* core = filter->Core();
    // Held across both the read and the write, so the comparison with current stays valid.
    CoreLock lock(core);
    int32_t current = 0;
    if (OutputValue(core, OutputOf(pair), kOutMute, &current) != 1) return STATUS_UNSUCCESSFUL;
    if (request->Verb == pc::KSPROPERTY_TYPE_GET) {
        // Any nonzero mixer value reads as muted (1).
        const int32_t muted = current != 0 ? 1 : 0;
        std::memcpy(request->Value, &muted, sizeof muted);
        request->ValueSize = sizeof muted;
        return STATUS_SUCCESS;
    }
    const int32_t muted = ValueOf(request) != 0 ? 1 : 0;
    // The filter's flag is updated even when the mixer already holds the value.
    filter->SetAllChannelsMuted(muted != 0);
    // No write and no MarkPairChanged when the value is unchanged.
    if (muted == current) return STATUS_SUCCESS;
    // Through the table's own path: an output the TDM mute lock holds keeps its DSP mute and
    // takes the value when the lock lets go; the mixer's news of the mute tells the system.
    if (SetMixerValue(core, MixerAddress{kTargetOutput, OutputOf(pair), kOutMute, 0}, muted) != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    // No NotifyWaveNode here, unlike the direct volume write.
    MarkPairChanged(pair);
    return STATUS_SUCCESS;
}

// ---- Resources, identity, ranges ----

NtStatus CpuResources(pc::PropertyRequest* request) {
    if (!IsItem(request, pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Basic support answers get-only access; a get answers that the node does not run on the host
    // CPU.
    if (request->Verb == pc::KSPROPERTY_TYPE_BASICSUPPORT) return AnswerWord(request, kAccessGetSupport);
    if (request->Verb == pc::KSPROPERTY_TYPE_GET) return AnswerWord(request, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NtStatus ComponentId(pc::PropertyRequest* request) {
    if (!IsItem(request, pc::KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID) ||
        request->Verb != pc::KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Any short buffer gets overflow plus the needed 72 bytes, whether or not it is empty.
    if (request->ValueSize < sizeof(KsComponentId) || request->Value == nullptr) {
        request->ValueSize = sizeof(KsComponentId);
        return STATUS_BUFFER_OVERFLOW;
    }
    // The name stays as the caller gave it.
    KsComponentId id{};
    // Copied in first so the caller's Name field survives the write-back.
    std::memcpy(&id, request->Value, sizeof id);
    id.Manufacturer = ManufacturerGuid();
    id.Product = kWaveProductGuid;
    id.Component = pc::kGuidNull;
    id.Version = kComponentVersion;
    id.Revision = kComponentRevision;
    std::memcpy(request->Value, &id, sizeof id);
    request->ValueSize = sizeof id;
    return STATUS_SUCCESS;
}

// The rates a stream on the pair could run at now. A pair without a stream of its own has no
// channels that count among its source's users: any user of the source is another client,
// whose rate the new stream would have to take.
void ProbeRates(const StreamPair* pair, uint32_t* lowest, uint32_t* highest) {
    // A copy, so the live pair is never changed by the probe.
    StreamPair probe = *pair;
    // With channels zeroed, RateRange sees every user of the source as another client.
    if ((probe.flags & kPairOpen) == 0) probe.channels = 0;
    RateRange(&probe, lowest, highest);
}

NtStatus ConstrainedRanges(pc::PropertyRequest* request) {
    if (!IsItem(request, pc::KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES) ||
        request->Verb != pc::KSPROPERTY_TYPE_GET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The pin id is the first 4 bytes of the instance data.
    if (request->Instance == nullptr || request->InstanceSize < sizeof(uint32_t)) return STATUS_INVALID_PARAMETER;
    uint32_t pin = 0;
    std::memcpy(&pin, request->Instance, sizeof pin);
    if (pin != kRenderPin && pin != kCapturePin) return STATUS_INVALID_DEVICE_REQUEST;
    pc::Ref<IWaveFilterPrivate> filter = FilterOf(request);
    if (!filter) return STATUS_INVALID_DEVICE_REQUEST;

    NtStatus status = STATUS_SUCCESS;
    // Under 4 bytes, the full 184 is reported as the needed size.
    if (!ValueRoom(request, sizeof(uint32_t), &status)) {
        request->ValueSize = kConstrainedRangesBytes;
        return status;
    }
    // 4..7 bytes get the total size as a plain word.
    if (request->ValueSize < sizeof(KsMultipleItem)) return AnswerWord(request, kConstrainedRangesBytes);
    // Header with the total of 8 + 2 * 88 = 184 bytes and two entries.
    const KsMultipleItem head{kConstrainedRangesBytes, kConstrainedRanges};
    // 8..183 bytes get the header only, so the caller can size its buffer.
    if (request->ValueSize < kConstrainedRangesBytes) {
        std::memcpy(request->Value, &head, sizeof head);
        request->ValueSize = sizeof head;
        return STATUS_SUCCESS;
    }

    CoreEntry entry(filter.get());
    if (!entry.entered()) return STATUS_DEVICE_REMOVED;
    StreamPair* pair = pin == kCapturePin ? filter->RecordPair() : filter->PlayPair();
    if (pair == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    CardCore* core = filter->Core();
    // Checked because the driver-wide mutex lives in the instance globals.
    if (core->instance == nullptr || core->instance->globals == nullptr) return STATUS_DEVICE_REMOVED;
    // Under the driver-wide control mutex no stream opens, closes or changes the clock meanwhile.
    kern::Mutex* mutex = &core->instance->globals->control_mutex;
    // A null timeout waits without limit.
    WaitForSingleObject(mutex, nullptr);
    uint32_t lowest = 0;
    uint32_t highest = 0;
    ProbeRates(pair, &lowest, &highest);
    // Released before the answer is built; only the rate probe needs the mutex.
    ReleaseMutex(mutex);

    // Zeroed so the 4 padding bytes after each 84-byte range read as zero.
    uint8_t answer[kConstrainedRangesBytes] = {};
    std::memcpy(answer, &head, sizeof head);
    // The two entries differ only in their specifier.
    const pc::Guid* specifiers[kConstrainedRanges] = {&pc::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
                                                      &pc::KSDATAFORMAT_SPECIFIER_DSOUND};
    for (uint32_t i = 0; i < kConstrainedRanges; ++i) {
        pc::KsDataRangeAudio range{};
        range.DataRange = pc::KsDataRange{sizeof(pc::KsDataRangeAudio), 0, 0, 0, pc::KSDATAFORMAT_TYPE_AUDIO,
                                          pc::KSDATAFORMAT_SUBTYPE_PCM, *specifiers[i]};
        range.MaximumChannels = kRangeChannels;
        range.MinimumBitsPerSample = kRangeBitsLowest;
        range.MaximumBitsPerSample = kRangeBitsHighest;
        range.MinimumSampleFrequency = lowest;
        range.MaximumSampleFrequency = highest;
        // Entry i starts at 8 + i * 88, so the second entry begins at 96.
        std::memcpy(answer + sizeof head + i * kConstrainedEntryBytes, &range, sizeof range);
    }
    std::memcpy(request->Value, answer, sizeof answer);
    request->ValueSize = sizeof answer;
    return STATUS_SUCCESS;
}

// ---- Events ----

NtStatus ControlChange(pc::EventRequest* request) {
    switch (request->Verb) {
        case pc::PCEVENT_VERB_ADD: {
            // An add without an entry fails, since there is nothing to enlist.
            if (request->Entry == nullptr) return STATUS_UNSUCCESSFUL;
            auto filter =
                pc::Ref<IWaveFilterPrivate>::Adopt(pc::QueryAs<IWaveFilterPrivate>(request->MajorTarget));
            if (!filter) return STATUS_UNSUCCESSFUL;
            // The port's events come with a reference that this Ref takes over; the result is null
            // before the port initialised the filter.
            auto events = pc::Ref<pc::IPortEvents>::Adopt(filter->PortEvents());
            if (!events) return STATUS_UNSUCCESSFUL;
            events->AddEventToEventList(request->Entry);
            return STATUS_SUCCESS;
        }
        // Remove and support succeed without any action here.
        case pc::PCEVENT_VERB_REMOVE:
        case pc::PCEVENT_VERB_SUPPORT:
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// The single event both node tables offer, handled by ControlChange.
const pc::EventItem kNodeEvents[] = {
    {&pc::KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE, 0, ControlChange},
};
// Properties of the volume node; the volume gain node shares this table.
const pc::PropertyItem kVolumeProperties[] = {
    {&pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kAccessGetSetSupport, VolumeLevel},
    {&pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kAccessGetSupport, CpuResources},
};
const pc::PropertyItem kMuteProperties[] = {
    {&pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kAccessGetSetSupport, Mute},
    {&pc::KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kAccessGetSupport, CpuResources},
};
// Filter-level properties; both accept get only.
const pc::PropertyItem kFilterProperties[] = {
    {&pc::KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID, pc::KSPROPERTY_TYPE_GET, ComponentId},
    {&pc::KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, pc::KSPROPERTY_TYPE_GET, ConstrainedRanges},
};
// The counts match the arrays: two properties and one event each.
const pc::AutomationTable kVolumeTable{2, kVolumeProperties, 1, kNodeEvents};
const pc::AutomationTable kMuteTable{2, kMuteProperties, 1, kNodeEvents};
const pc::AutomationTable kFilterTable{2, kFilterProperties, 0, nullptr};

// Floor of num / den for den > 0.
int64_t FloorDiv(int64_t num, int64_t den) {
    // C++ division truncates toward zero, so a negative inexact quotient steps down one: -7 / 2
    // gives -3, then -4.
    int64_t q = num / den;
    if ((num % den) != 0 && num < 0) --q;
    return q;
}

// x = (highest - lowest) / (b - a) as a fraction, 1 when either side is empty.
void StepOf(const GainRange& r, int64_t* num, int64_t* den) {
    *num = r.highest_db - r.lowest_db;
    *den = r.b - r.a;
    // An empty side, such as the None range, gives x = 1 and avoids dividing by zero.
    if (*num == 0 || *den == 0) *num = *den = 1;
}

// The result never reaches INT32_MIN, so a computed value cannot be mistaken for minus infinity.
int32_t Saturate(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN + 1) return INT32_MIN + 1;  // the lowest value is minus infinity's
    return static_cast<int32_t>(v);
}

}  // namespace

// ---- Laws ----

const GainRange& PlayVolumeRange() {
    // The same range for both groups' play volume.
    return kPlayVolume;
}
// The group is taken modulo the group count, so group 2 reads as group 0.
const GainRange& RecordGainRange(uint32_t group) {
    return kRecordGain[group % kWaveGroups];
}

int32_t WordToDb(const GainRange& range, int32_t word) {
    // The order matters: a zero word is minus infinity only for laws other than None.
    if (range.law == GainLaw::None) return 0;
    if (word == 0) return kMinusInfinityDb;
    if (word < 0) return 0;
    int64_t xn = 0;
    int64_t xd = 0;
    StepOf(range, &xn, &xd);
    if (range.law == GainLaw::Linear) {
        // Exact: d = ((w >> 8) - k) x, split into a whole part and a fraction rounded to 1/65536.
        const int64_t n = ((int64_t{word} >> 8) - range.a) * xn;
        const int64_t whole = n / xd;
        const int64_t rest = n - whole * xd;
        // FloorDiv(2·rest·65536 + xd, 2·xd) rounds rest·65536/xd to nearest and stays correct when
        // rest is negative below a.
        return Saturate(whole * kDbOne + FloorDiv(2 * rest * kDbOne + xd, 2 * xd));
    }
    // d = (6·log2(word) - a)·x in floating point. Word 32768 gives (90 - 10)·36/80 = 36 dB.
    const double d = (6.0 * std::log2(static_cast<double>(word)) - range.a) * static_cast<double>(xn) /
                     static_cast<double>(xd);
    const double whole = std::trunc(d);
    // Whole dB and the fraction are converted apart, the fraction rounded to the nearest 1/65536.
    return Saturate(static_cast<int64_t>(whole) * kDbOne + static_cast<int64_t>(std::floor((d - whole) * kDbOne + 0.5)));
}

int32_t DbToWord(const GainRange& range, int32_t db) {
    // Negative decibels give word 0 as well, like minus infinity.
    if (range.law == GainLaw::None || db == kMinusInfinityDb || db < 0) return 0;
    const int32_t v = LimitDb(range, db);
    int64_t xn = 0;
    int64_t xd = 0;
    StepOf(range, &xn, &xd);
    // v / 65536 / x + k = (v xd + k 65536 xn) / (65536 xn), kept as integers.
    const int64_t num = int64_t{v} * xd + int64_t{range.a} * kDbOne * xn;
    const int64_t den = int64_t{kDbOne} * xn;
    // Rounded to nearest, then shifted back to the word's upper bits: 140 becomes 35840.
    if (range.law == GainLaw::Linear) return Saturate(FloorDiv(2 * num + den, 2 * den) << 8);
    // The quotient is the 6·log2 value, so 90 gives 2^15 = 32768.
    const double w = std::exp2(static_cast<double>(num) / static_cast<double>(6 * den));
    return Saturate(static_cast<int64_t>(std::floor(w + 0.5)));
}

// ---- Tables, node table of a card, events ----

const pc::AutomationTable* WaveVolumeNodeAutomation() {
    // Static tables, valid for the driver's lifetime.
    return &kVolumeTable;
}
const pc::AutomationTable* WaveMuteNodeAutomation() {
    return &kMuteTable;
}
const pc::AutomationTable* WaveFilterAutomation() {
    return &kFilterTable;
}

NtStatus AttachWaveFilterNodes(CardCore* core, IWaveFilterPrivate* filter) {
    if (core == nullptr || filter == nullptr) return STATUS_INVALID_PARAMETER;
    const uint32_t group = filter->Group();
    const uint32_t position = filter->Position();
    // Out-of-range placement is refused before the lock is taken.
    if (group >= kWaveGroups || position >= kPairsPerDirection) return STATUS_INVALID_PARAMETER;
    CoreLock lock(core);
    WaveNodeCard* card = NodeCardOf(core);
    // The first attach allocates a zeroed table (quiet 0, every slot empty) and hooks the mixer
    // exactly once per card.
    if (card == nullptr) {
        card = static_cast<WaveNodeCard*>(AllocatePoolZero(PoolType::NonPaged, sizeof(WaveNodeCard), kTagPortSupport));
        if (card == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // If the hook fails, the table is freed and nothing is registered, so the next attach
        // tries again.
        if (!AddMixerHook(core, kMixerHookControlChange, MixerControlChanged)) {
            FreePool(card, kTagPortSupport);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The card part owns the table from here; ReleaseNodeCard frees it.
        SetCardPart(core, kPartWaveNodes, card, ReleaseNodeCard);
    }
    // A later attach at the same place replaces the previous filter.
    card->filters[group][position] = filter;
    return STATUS_SUCCESS;
}

// Clears every slot holding this filter; the table and the mixer hook stay with the card.
void DetachWaveFilterNodes(CardCore* core, IWaveFilterPrivate* filter) {
    if (core == nullptr || filter == nullptr) return;
    CoreLock lock(core);
    WaveNodeCard* card = NodeCardOf(core);
    if (card == nullptr) return;
    for (auto& group : card->filters) {
        for (IWaveFilterPrivate*& slot : group) {
            if (slot == filter) slot = nullptr;
        }
    }
}

void NotifyWaveNode(IWaveFilterPrivate* filter, int32_t node) {
    // Node -1 (none) and a null filter are ignored.
    if (filter == nullptr || node < 0) return;
    auto events = pc::Ref<pc::IPortEvents>::Adopt(filter->PortEvents());
    if (!events) return;
    // Raises the control-change event for `node` as a node event, not a pin event, with no set
    // GUID given.
    events->GenerateEventList(nullptr, KSEVENT_CONTROL_CHANGE, false, ~0u, true, static_cast<uint32_t>(node));
}

}  // namespace nelvo8
