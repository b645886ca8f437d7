/*
 * Builds the kernel-streaming descriptor tables for the card's wave filters and implements each
 * filter as a cyclic wave miniport that the port framework drives. The tables are built once on
 * first use. WaveFilterDescriptor returns either a descriptor shared by each group or, on major
 * version 6, a per-couple entry whose bridge pins carry their own name identifiers.
 * RegisterWaveFilters creates one WaveFilter per group and position, binds it to the card core,
 * wraps it in a cyclic wave port, registers it as a subdevice and writes its interface keys; on a
 * restart it only rebinds the existing filters. Bind and Unbind join and leave the core, and the
 * busy_ rundown lets Unbind wait for requests entered through EnterCore before the pair pointers
 * are dropped.
 */
#include "driver/audio/wave_filter.h"

#include <cstring>
#include <new>

#include "driver/audio/subdevice_keys.h"
#include "driver/audio/wave_stream.h"
#include "driver/core/clock.h"
#include "driver/core/globals.h"
#include "driver/core/transport.h"
#include "driver/support/kernel_string.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/kernel.h"
#include "platform/portcls/ids.h"

namespace nelvo8 {

using namespace kern;

namespace {

constexpr uint32_t kCards = 8;
// One per-couple descriptor entry for each filter of each card; WaveFilterDescriptor indexes it as
// (card * kWaveGroups + group) * kPairsPerDirection + position.
constexpr uint32_t kEntries = kCards * kWaveFiltersPerCard;

// ---- Descriptors ----
constexpr pc::Guid kNameVolume = pc::MakeGuid("{185FEDE3-9905-11D1-95A9-00C04FB925D3}");
constexpr pc::Guid kNameMute = pc::MakeGuid("{185FEDE4-9905-11D1-95A9-00C04FB925D3}");
constexpr pc::Guid kNameInputGain = pc::MakeGuid("{185FEDF4-9905-11D1-95A9-00C04FB925D3}");
constexpr pc::Guid kNameSpeakers = pc::MakeGuid("{185FEDF7-9905-11D1-95A9-00C04FB925D3}");
// The couples' own bridge pin names on major version 6: Data2 carries the card, group and
// position, Data3 the pin. The installation files give them their texts.
constexpr pc::Guid kNameBridgeBase = pc::MakeGuid("{6C30B000-0000-0000-8F1A-4E5C9D2B7A31}");

constexpr uint32_t kBits8 = 8;
constexpr uint32_t kBits32 = 32;

// Only the specifier and the rate bounds vary. Channel and bit limits are fixed, so a group's
// WAVEFORMATEX and DSOUND render ranges differ only in specifier.
pc::KsDataRangeAudio PcmRange(const pc::Guid& specifier, uint32_t lowest, uint32_t highest) {
    return pc::KsDataRangeAudio{{sizeof(pc::KsDataRangeAudio), 0, 0, 0, pc::KSDATAFORMAT_TYPE_AUDIO,
                                 pc::KSDATAFORMAT_SUBTYPE_PCM, specifier},
                                kWaveMaxChannels,
                                kBits8,
                                kBits32,
                                lowest,
                                highest};
}

// The analog range of every bridge pin. Bridge pins never stream, so all of them share this single
// copy.
const pc::KsDataRange kBridgeRange{
    sizeof(pc::KsDataRange),        0, 0, 0, pc::KSDATAFORMAT_TYPE_AUDIO, pc::KSDATAFORMAT_SUBTYPE_ANALOG,
    pc::KSDATAFORMAT_SPECIFIER_NONE};
const pc::KsDataRange* const kBridgeRanges[] = {&kBridgeRange};

// Node inputs are pin 1 of a node, outputs pin 0.
const pc::Connection kConnections0[] = {
    {pc::kFilterNode, kWaveRenderPin, 0, 1},
    {0, 0, 1, 1},
    {1, 0, pc::kFilterNode, kWaveRenderBridgePin},
    {pc::kFilterNode, kWaveCaptureBridgePin, 2, 1},
    {2, 0, 3, 1},
    {3, 0, pc::kFilterNode, kWaveCapturePin},
};
// Other groups: the same render path, but the capture bridge runs through the single
// device-specific node 2 straight to the capture pin, matching NodeCount 3 and five connections.
const pc::Connection kConnections1[] = {
    {pc::kFilterNode, kWaveRenderPin, 0, 1},       {0, 0, 1, 1},
    {1, 0, pc::kFilterNode, kWaveRenderBridgePin}, {pc::kFilterNode, kWaveCaptureBridgePin, 2, 1},
    {2, 0, pc::kFilterNode, kWaveCapturePin},
};

// Every pointer inside the descriptors points into this same object, so it must keep one address
// for as long as the framework reads it.
struct Tables {
    pc::KsDataRangeAudio render[kWaveGroups][2];  // WAVEFORMATEX, DSOUND
    pc::KsDataRangeAudio capture[kWaveGroups];
    const pc::KsDataRange* render_ranges[kWaveGroups][2];
    const pc::KsDataRange* capture_ranges[kWaveGroups][1];
    // Four node slots per group; groups other than 0 fill and report only three.
    pc::NodeDescriptor nodes[kWaveGroups][4];
    // The shared pins and filters serve each group on versions other than 6.
    pc::PinDescriptor shared_pins[kWaveGroups][4];
    pc::FilterDescriptor shared[kWaveGroups];
    // A per-couple descriptor for major version 6; its pins point at the names held in the same
    // entry.
    struct Entry {
        pc::Guid names[2];  // render bridge, capture bridge
        pc::PinDescriptor pins[4];
        pc::FilterDescriptor filter;
    };
    Entry entries[kEntries];

    Tables() {
        for (uint32_t g = 0; g < kWaveGroups; ++g) {
            // Group 0 takes 6000 to 192000 Hz for play and 6000 to 212000 Hz for record; other
            // groups take 1800 to 272000 Hz both ways.
            const uint32_t play_low = g == 0 ? 6000 : 1800;
            const uint32_t play_high = g == 0 ? 192000 : 272000;
            const uint32_t record_low = g == 0 ? 6000 : 1800;
            const uint32_t record_high = g == 0 ? 212000 : 272000;
            render[g][0] = PcmRange(pc::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, play_low, play_high);
            render[g][1] = PcmRange(pc::KSDATAFORMAT_SPECIFIER_DSOUND, play_low, play_high);
            capture[g] = PcmRange(pc::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, record_low, record_high);
            // The pins take these pointer arrays by address as their range lists, so the arrays
            // must stay inside this object.
            render_ranges[g][0] = &render[g][0].DataRange;
            render_ranges[g][1] = &render[g][1].DataRange;
            capture_ranges[g][0] = &capture[g].DataRange;
            nodes[g][0] = {0, WaveVolumeNodeAutomation(), &pc::KSNODETYPE_VOLUME, &kNameVolume};
            nodes[g][1] = {0, WaveMuteNodeAutomation(), &pc::KSNODETYPE_MUTE, &kNameMute};
            // Only group 0 has an input gain and an ADC on its capture path; the device-specific
            // node of other groups has no automation.
            if (g == 0) {
                nodes[g][2] = {0, WaveVolumeNodeAutomation(), &pc::KSNODETYPE_VOLUME, &kNameInputGain};
                nodes[g][3] = {0, nullptr, &pc::KSNODETYPE_ADC, nullptr};
            } else {
                nodes[g][2] = {0, nullptr, &pc::KSNODETYPE_DEV_SPECIFIC, nullptr};
            }
            // In the shared descriptor the render bridge is categorized as a speaker, and the
            // capture bridge has no name.
            MakePins(g, shared_pins[g], &pc::KSNODETYPE_SPEAKER, &kNameSpeakers, nullptr);
            shared[g] = MakeFilter(g, shared_pins[g]);
        }
        for (uint32_t i = 0; i < kEntries; ++i) {
            Entry& e = entries[i];
            // Entries are ordered by card, then group, then position. With four positions and two
            // groups, i = 13 gives 13 / 4 = 3 and 3 % 2 = 1, so group 1.
            const uint32_t g = i / kPairsPerDirection % kWaveGroups;
            for (uint32_t b = 0; b < 2; ++b) {
                e.names[b] = kNameBridgeBase;
                // Data2 holds the entry index, so each couple's names differ; Data3 holds the
                // bridge pin's index.
                e.names[b].Data2 = static_cast<uint16_t>(i);
                e.names[b].Data3 =
                    static_cast<uint16_t>(b == 0 ? kWaveRenderBridgePin : kWaveCaptureBridgePin);
            }
            MakePins(g, e.pins, &pc::KSNODETYPE_LINE_CONNECTOR, &e.names[0], &e.names[1]);
            e.filter = MakeFilter(g, e.pins);
        }
    }
    // The render pin offers both render ranges (count 2) and the capture pin one. Bridge pins
    // carry only the analog range and no communication, and their category and name come from the
    // caller.
    void MakePins(uint32_t g, pc::PinDescriptor (&pins)[4], const pc::Guid* render_bridge_category,
                  const pc::Guid* render_bridge_name, const pc::Guid* capture_bridge_name) {
        pins[kWaveRenderPin] = {1,
                                1,
                                0,
                                nullptr,
                                2,
                                render_ranges[g],
                                pc::KsDataFlow::In,
                                pc::KsCommunication::Sink,
                                &pc::KSCATEGORY_AUDIO,
                                nullptr};
        pins[kWaveRenderBridgePin] = {0,
                                      0,
                                      0,
                                      nullptr,
                                      1,
                                      kBridgeRanges,
                                      pc::KsDataFlow::Out,
                                      pc::KsCommunication::None,
                                      render_bridge_category,
                                      render_bridge_name};
        pins[kWaveCapturePin] = {1,
                                 1,
                                 0,
                                 nullptr,
                                 1,
                                 capture_ranges[g],
                                 pc::KsDataFlow::Out,
                                 pc::KsCommunication::Sink,
                                 &pc::KSCATEGORY_AUDIO,
                                 nullptr};
        pins[kWaveCaptureBridgePin] = {0,
                                       0,
                                       0,
                                       nullptr,
                                       1,
                                       kBridgeRanges,
                                       pc::KsDataFlow::In,
                                       pc::KsCommunication::None,
                                       &pc::KSNODETYPE_LINE_CONNECTOR,
                                       capture_bridge_name};
    }
    // The node and connection counts chosen by group must match the arrays: group 0 has 4 nodes
    // and 6 connections, other groups 3 and 5.
    pc::FilterDescriptor MakeFilter(uint32_t g, const pc::PinDescriptor (&pins)[4]) {
        pc::FilterDescriptor f{};
        f.Version = 0;
        f.Automation = WaveFilterAutomation();
        f.PinCount = 4;
        f.Pins = pins;
        f.NodeCount = g == 0 ? 4 : 3;
        f.Nodes = nodes[g];
        f.ConnectionCount = g == 0 ? sizeof kConnections0 / sizeof kConnections0[0]
                                   : sizeof kConnections1 / sizeof kConnections1[0];
        f.Connections = g == 0 ? kConnections0 : kConnections1;
        return f;
    }
};

// Built on the first call and never freed, so every descriptor pointer handed out stays valid.
const Tables& DescriptorTables() {
    static const Tables* tables = new Tables();
    return *tables;
}

// False when the globals do not exist yet, which selects the shared descriptors.
bool Major6() {
    return Globals() != nullptr && Globals()->os.Major == 6;
}

// ---- Intersection ----
uint32_t ResultSize(const pc::Guid& specifier) {
    if (pc::SameGuid(specifier, pc::KSDATAFORMAT_SPECIFIER_DSOUND)) return 112;
    if (pc::SameGuid(specifier, pc::KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) return 104;
    if (pc::SameGuid(specifier, pc::KSDATAFORMAT_SPECIFIER_NONE)) return 64;
    return 0;
}

// The bytes a sample occupies: for example, 24 bits take 4. Anything above 32 bits takes none.
uint32_t ContainerBytes(uint32_t bits) {
    if (bits <= 8) return 1;
    if (bits <= 16) return 2;
    if (bits <= 32) return 4;
    return 0;
}

// ---- Filter ----
template <class T, class... Args>
T* NewPooled(Args&&... args) {
    // Zeroed non-paged memory, constructed in place; Destroy undoes both steps.
    void* memory = AllocatePoolZero(PoolType::NonPaged, sizeof(T), kTagPortSupport);
    return memory != nullptr ? new (memory) T(static_cast<Args&&>(args)...) : nullptr;
}

// One per couple. The framework reaches it as IMiniportWaveCyclic, and the streams use
// IWaveFilterPrivate.
class WaveFilter final : public pc::IMiniportWaveCyclic, public IWaveFilterPrivate, public pc::RefCounted {
public:
    WaveFilter(uint32_t card, uint32_t group, uint32_t position)
        : card_(card), group_(group), position_(position) {
        InitializeRundown(&busy_);
    }
    uint32_t AddRef() override { return AddRefCount(); }
    uint32_t Release() override { return ReleaseCount(); }
    NtStatus QueryInterface(const pc::Guid& iid, void** out) override {
        // *out is cleared first, so a failed query leaves nullptr. All three miniport identifiers
        // return the same pointer.
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        *out = nullptr;
        if (pc::SameGuid(iid, pc::IID_IUnknown) || pc::SameGuid(iid, pc::IID_IMiniport) ||
            pc::SameGuid(iid, pc::IID_IMiniportWaveCyclic)) {
            *out = static_cast<pc::IMiniportWaveCyclic*>(this);
        } else if (pc::SameGuid(iid, IID_IWaveFilterPrivate)) {
            *out = static_cast<IWaveFilterPrivate*>(this);
        } else {
            return pc::STATUS_NOINTERFACE;
        }
        AddRef();
        return STATUS_SUCCESS;
    }

    // ---- IMiniport ----
    NtStatus GetDescription(const pc::FilterDescriptor** description) override {
        if (description == nullptr) return STATUS_INVALID_PARAMETER;
        *description = WaveFilterDescriptor(card_, group_, position_, Major6());
        return *description != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    NtStatus DataRangeIntersection(uint32_t pin, const pc::KsDataRange* client, const pc::KsDataRange* own,
                                   uint32_t output_length, void* format, uint32_t* result_length) override;

    // ---- IMiniportWaveCyclic ----
    NtStatus Init(pc::IUnknown*, const ResourceList*, pc::IPortWaveCyclic* port) override {
        if (port == nullptr) return STATUS_INVALID_PARAMETER;
        // Not referenced: the port holds the filter, and a hold back would keep both for good.
        port_ = port;
        // The reference the query adds is given back at once. events_ is kept without a hold, like
        // port_; PortEvents adds one for each caller.
        pc::IPortEvents* events = pc::QueryAs<pc::IPortEvents>(port);
        if (events != nullptr) events->Release();
        events_ = events;
        return STATUS_SUCCESS;
    }
    NtStatus NewStream(pc::IMiniportWaveCyclicStream** stream, pc::IUnknown* outer, PoolType, uint32_t pin,
                       bool capture, const pc::KsDataFormat* format, pc::IDmaChannel** dma,
                       pc::IServiceGroup** group) override {
        // Outputs are cleared before any check, so every failure path returns nulls. Aggregation
        // through outer is not accepted.
        if (stream != nullptr) *stream = nullptr;
        if (dma != nullptr) *dma = nullptr;
        if (group != nullptr) *group = nullptr;
        if (stream == nullptr || dma == nullptr || group == nullptr || outer != nullptr)
            return STATUS_INVALID_PARAMETER;
        // The pin must match the direction: the capture pin only with capture true, the render pin
        // only with false.
        if ((pin != kWaveRenderPin && pin != kWaveCapturePin) || (pin == kWaveCapturePin) != capture) {
            return STATUS_INVALID_PARAMETER;
        }
        // Init must have run first.
        if (port_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
        return NewWaveStream(this, port_, capture, format, stream, dma, group);
    }

    // ---- IWaveFilterPrivate ----
    bool EnterCore() override {
        // The core is checked after the acquire because Unbind clears core_ before it re-arms the
        // rundown. An acquire that follows sees null and gives the reference back. On true the
        // caller must call LeaveCore.
        if (!AcquireRundown(&busy_)) return false;
        if (core_ == nullptr) {
            ReleaseRundown(&busy_);
            return false;
        }
        return true;
    }
    void LeaveCore() override { ReleaseRundown(&busy_); }
    CardCore* Core() override { return core_; }
    StreamPair* PlayPair() override { return play_; }
    StreamPair* RecordPair() override { return record_; }
    uint32_t Group() override { return group_; }
    uint32_t Position() override { return position_; }
    bool AllChannelsMuted() override { return all_muted_; }
    void SetAllChannelsMuted(bool muted) override { all_muted_ = muted; }
    pc::IPortEvents* PortEvents() override {
        if (events_ != nullptr) events_->AddRef();
        return events_;
    }

    // Binds the filter to the couple's pairs of a core and joins the core's node table.
    NtStatus Bind(CardCore* core) {
        WaveGroup& g = core->groups[group_];
        // A position beyond the group's play or record pair count leaves that direction without a
        // pair.
        play_ = position_ < g.descriptor->play_pairs ? &g.play[position_] : nullptr;
        record_ = position_ < g.descriptor->record_pairs ? &g.record[position_] : nullptr;
        core_ = core;
        NtStatus status = AttachWaveFilterNodes(core, this);
        // A failed attach is undone through Unbind, which also clears core_ and the pairs.
        if (!NtSuccess(status)) Unbind();
        return status;
    }
    // The core goes: the node table forgets the filter, the requests under way end, and the
    // streams let their pairs go while the pairs still exist.
    void Unbind() {
        // Returns at once when not bound, so repeated calls do nothing.
        CardCore* core = core_;
        if (core == nullptr) return;
        // Order matters. Leaving the node table first stops new node requests, the wait ends those
        // under way, and only then are the streams detached while their pairs still exist.
        DetachWaveFilterNodes(core, this);
        WaitForRundown(&busy_);
        DetachWaveStream(play_);
        DetachWaveStream(record_);
        core_ = nullptr;
        play_ = nullptr;
        record_ = nullptr;
        // Re-arms the rundown so that a later Bind can let EnterCore succeed again.
        ReInitializeRundown(&busy_);
    }

    // The play pair is preferred; nullptr when the couple has neither direction.
    const StreamPair* MainPair() const { return play_ != nullptr ? play_ : record_; }
    uint32_t card() const { return card_; }

private:
    // Private: the filter is destroyed only through Destroy when the reference count runs out.
    ~WaveFilter() override { Unbind(); }
    void Destroy() override {
        // The explicit destructor call plus FreePool mirror NewPooled's placement new on pool
        // memory.
        this->~WaveFilter();
        FreePool(this, kTagPortSupport);
    }

    const uint32_t card_;
    const uint32_t group_;
    const uint32_t position_;
    RundownRef busy_;  // requests under way on the card
    CardCore* core_ = nullptr;
    StreamPair* play_ = nullptr;
    StreamPair* record_ = nullptr;
    pc::IPortWaveCyclic* port_ = nullptr;
    pc::IPortEvents* events_ = nullptr;
    // Read and set only by other code through IWaveFilterPrivate.
    bool all_muted_ = false;
};

NtStatus WaveFilter::DataRangeIntersection(uint32_t pin, const pc::KsDataRange* client,
                                           const pc::KsDataRange* own, uint32_t output_length, void* format,
                                           uint32_t* result_length) {
    if (client == nullptr || own == nullptr || result_length == nullptr) return STATUS_INVALID_PARAMETER;
    // The client range must be at least a complete KsDataRange before its GUIDs are compared.
    if (client->FormatSize < sizeof(pc::KsDataRange)) return pc::STATUS_NO_MATCH;
    if (!pc::SameGuid(client->MajorFormat, own->MajorFormat) ||
        !pc::SameGuid(client->SubFormat, own->SubFormat) ||
        !pc::SameGuid(client->Specifier, own->Specifier)) {
        return pc::STATUS_NO_MATCH;
    }
    const uint32_t size = ResultSize(own->Specifier);
    if (size == 0) return pc::STATUS_NO_MATCH;
    // True for the WAVEFORMATEX and DSOUND specifiers; the analog bridge range yields only the
    // header. Both ranges must be full audio ranges before the casts below.
    const bool audio = size > sizeof(pc::KsDataFormat);
    if (audio && (client->FormatSize < sizeof(pc::KsDataRangeAudio) ||
                  own->FormatSize < sizeof(pc::KsDataRangeAudio))) {
        return pc::STATUS_NO_MATCH;
    }

    // The header is copied from the client, and its size is replaced by the output size.
    pc::KsDataFormat head = *client;
    head.FormatSize = size;
    pc::WaveFormatExtensible wave{};
    if (audio) {
        const auto* c = reinterpret_cast<const pc::KsDataRangeAudio*>(client);
        const auto* o = reinterpret_cast<const pc::KsDataRangeAudio*>(own);
        const bool ac3 = pc::SameGuid(own->SubFormat, KSDATAFORMAT_SUBTYPE_AC3_SPDIF);
        if (c->MaximumChannels == 0) return pc::STATUS_NO_MATCH;
        // The client's maximum is capped at 2: 1 stays 1, 6 becomes 2.
        const uint32_t channels = c->MaximumChannels < 3 ? c->MaximumChannels : 2;

        // The candidate rates: the pin's range, or on other versions what the pair can run now.
        uint32_t low = o->MinimumSampleFrequency;
        uint32_t high = o->MaximumSampleFrequency;
        uint32_t running = 0;
        // On versions other than 6 the pin's range is narrowed to what the pair can run, under the
        // control mutex. An unbound core or a bridge pin keeps the pin's own range.
        if (!Major6()) {
            WaitForSingleObject(&Globals()->control_mutex, nullptr);
            if (EnterCore()) {
                StreamPair* pair = pin == kWaveCapturePin ? record_ : pin == kWaveRenderPin ? play_ : nullptr;
                if (pair != nullptr) {
                    RateRange(pair, &low, &high);
                    running = CurrentRate(core_, SourceForRequest(core_, pair->requested_source));
                }
                LeaveCore();
            }
            ReleaseMutex(&Globals()->control_mutex);
        }
        // The rates both sides take; none in common is no match.
        const uint32_t both_low = c->MinimumSampleFrequency > low ? c->MinimumSampleFrequency : low;
        const uint32_t both_high = c->MaximumSampleFrequency < high ? c->MaximumSampleFrequency : high;
        if (both_low > both_high || both_high == 0) return pc::STATUS_NO_MATCH;
        const uint32_t rate =
            running != 0 && running >= both_low && running <= both_high ? running : both_high;

        uint32_t bits = 0;
        // The smaller of the two maxima is chosen, and it must reach the other side's minimum.
        // Client maximum 24 against 8 to 32 gives 24.
        if (c->MaximumBitsPerSample <= o->MaximumBitsPerSample) {
            if (c->MaximumBitsPerSample < o->MinimumBitsPerSample) return pc::STATUS_NO_MATCH;
            bits = c->MaximumBitsPerSample;
        } else {
            if (o->MaximumBitsPerSample < c->MinimumBitsPerSample) return pc::STATUS_NO_MATCH;
            bits = o->MaximumBitsPerSample;
        }
        const uint32_t container = ContainerBytes(bits);
        if (container == 0) return pc::STATUS_NO_MATCH;

        wave.Format.wFormatTag = ac3 ? 146 : pc::WAVE_FORMAT_EXTENSIBLE;
        wave.Format.nChannels = static_cast<uint16_t>(channels);
        wave.Format.nSamplesPerSec = rate;
        // 24 bits stereo gives a block of 4 × 2 = 8 bytes; at 48000 Hz that is 384000 bytes per
        // second.
        wave.Format.nBlockAlign = static_cast<uint16_t>(container * channels);
        wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * rate;
        wave.Format.wBitsPerSample = static_cast<uint16_t>(bits);
        wave.Format.cbSize = pc::kWaveFormatExtensibleExtra;
        // At most 24 valid bits: a 32-bit container reports 24.
        wave.wValidBitsPerSample = static_cast<uint16_t>(bits < 24 ? bits : 24);
        wave.dwChannelMask = channels == 2 ? 3 : 4;
        wave.SubFormat = ac3 ? KSDATAFORMAT_SUBTYPE_AC3_SPDIF : pc::KSDATAFORMAT_SUBTYPE_PCM;
        head.SampleSize = wave.Format.nBlockAlign;
    }

    *result_length = size;
    if (output_length == 0) return STATUS_BUFFER_OVERFLOW;
    if (output_length < size || format == nullptr) return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<uint8_t*>(format);
    // The whole output is zeroed. The header goes at the start and the wave format at the end of
    // size bytes, so any gap between them stays zero.
    std::memset(out, 0, size);
    std::memcpy(out, &head, sizeof head);
    if (audio) std::memcpy(out + size - sizeof wave, &wave, sizeof wave);
    return STATUS_SUCCESS;
}

// ---- Registration ----
struct FilterSet {
    WaveFilter* filters[kWaveFiltersPerCard];
};

NtStatus RegisterOne(CardInstance* inst, uint32_t group, uint32_t position, WaveFilter** made) {
    WaveFilter* filter = NewPooled<WaveFilter>(inst->card_number, group, position);
    if (filter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *made = filter;
    // Bound before the port exists, so the pairs are known when the framework first asks.
    NtStatus status = filter->Bind(inst->core);
    if (!NtSuccess(status)) return status;
    // 6 prefix characters plus 12 hexadecimal digits plus the terminator use 19 of the 20.
    char16_t name[20];
    WaveSubdeviceName(inst->card_number, group, position, name);
    // The Ref drops this function's reference when it returns; after registration the framework
    // keeps its own.
    pc::Ref<pc::IPort> port;
    status = pc::PcNewPort(port.Out(), pc::CLSID_PortWaveCyclic);
    if (NtSuccess(status)) {
        status =
            port->Init(inst->fdo, nullptr, static_cast<pc::IMiniportWaveCyclic*>(filter), nullptr, nullptr);
    }
    if (NtSuccess(status)) status = pc::PcRegisterSubdevice(inst->fdo, name, port.get());
    const StreamPair* play = filter->PlayPair();
    const StreamPair* record = filter->RecordPair();
    // The audio key takes the main pair's name; render and capture keys are written only for the
    // directions the couple has.
    if (NtSuccess(status))
        status = WriteSubdeviceInterfaceKey(pc::KSCATEGORY_AUDIO, name, filter->MainPair()->name);
    if (NtSuccess(status) && play != nullptr)
        status = WriteSubdeviceInterfaceKey(pc::KSCATEGORY_RENDER, name, play->name);
    if (NtSuccess(status) && record != nullptr) {
        status = WriteSubdeviceInterfaceKey(pc::KSCATEGORY_CAPTURE, name, record->name);
    }
    return status;
}

}  // namespace

const pc::FilterDescriptor* WaveFilterDescriptor(uint32_t card, uint32_t group, uint32_t position,
                                                 bool major6) {
    // For example, with two groups and four positions, card 1, group 1, position 2 selects entry
    // (1 * 2 + 1) * 4 + 2 = 14.
    if (card >= kCards || group >= kWaveGroups || position >= kPairsPerDirection) return nullptr;
    const Tables& t = DescriptorTables();
    if (!major6) return &t.shared[group];
    return &t.entries[(card * kWaveGroups + group) * kPairsPerDirection + position].filter;
}

void WaveSubdeviceName(uint32_t card, uint32_t group, uint32_t position, char16_t (&name)[20]) {
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    const char16_t prefix[] = u"nelvo8";
    uint32_t at = 0;
    for (uint32_t i = 0; prefix[i] != 0; ++i) name[at++] = prefix[i];
    for (uint32_t field : {card, group, position}) {
        // Four digits per field, highest nibble first: card 1, group 0, position 3 gives
        // "nelvo8000100000003". Bits above 16 are dropped.
        for (int shift = 12; shift >= 0; shift -= 4) name[at++] = kHex[(field >> shift) & 0xF];
    }
    name[at] = 0;
}

NtStatus RegisterWaveFilters(CardInstance* inst) {
    if (inst == nullptr || inst->core == nullptr || inst->fdo == nullptr) return STATUS_INVALID_PARAMETER;
    auto* set = static_cast<FilterSet*>(inst->wave_filters);
    // An empty slot means the first registration stopped partway, so a restart fails instead of
    // binding fewer filters.
    if (set != nullptr) {
        // A restart: the framework still has the filters under their names.
        for (WaveFilter* f : set->filters) {
            if (f == nullptr) return STATUS_UNSUCCESSFUL;
            NtStatus status = f->Bind(inst->core);
            if (!NtSuccess(status)) return status;
        }
        return STATUS_SUCCESS;
    }
    set = static_cast<FilterSet*>(AllocatePoolZero(PoolType::NonPaged, sizeof(FilterSet), kTagPortSupport));
    if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Stored before the loop, so the filters made before a failure stay reachable for
    // ReleaseWaveFilters.
    inst->wave_filters = set;
    for (uint32_t g = 0; g < kWaveGroups; ++g) {
        for (uint32_t p = 0; p < kPairsPerDirection; ++p) {
            // The slot index is g * kPairsPerDirection + p, the same order as the loops.
            NtStatus status = RegisterOne(inst, g, p, &set->filters[g * kPairsPerDirection + p]);
            if (!NtSuccess(status)) return status;
        }
    }
    return STATUS_SUCCESS;
}

void UnbindWaveFilters(CardInstance* inst) {
    if (inst == nullptr || inst->wave_filters == nullptr) return;
    for (WaveFilter* f : static_cast<FilterSet*>(inst->wave_filters)->filters) {
        // Empty slots from a registration that stopped partway are skipped.
        if (f != nullptr) f->Unbind();
    }
}

void ReleaseWaveFilters(CardInstance* inst) {
    if (inst == nullptr || inst->wave_filters == nullptr) return;
    auto* set = static_cast<FilterSet*>(inst->wave_filters);
    // Cleared first, so the other functions see no set. The framework may still hold filters after
    // the driver's references are released.
    inst->wave_filters = nullptr;
    for (WaveFilter* f : set->filters) {
        if (f != nullptr) f->Release();
    }
    FreePool(set, kTagPortSupport);
}

}  // namespace nelvo8
