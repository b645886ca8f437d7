// The streaming protocol's records as filters describe themselves and clients talk to them:
// data formats and ranges, pin/node/connection descriptors with their automation tables, the
// stream states and the property and event requests the framework hands to a miniport's
// handlers. Byte layouts that cross to clients are plain little-endian structs with their sizes
// checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"
#include "platform/portcls/ids.h"
#include "platform/portcls/unknown.h"

namespace pc {

constexpr NtStatus STATUS_NO_MATCH = kern::Status(0xC0000272);
constexpr NtStatus STATUS_NOT_FOUND = kern::Status(0xC0000225);
constexpr NtStatus STATUS_DEVICE_BUSY = kern::Status(0x80000011);

// ---- Stream states, in the order a stream walks them ----
enum class KsState : uint32_t { Stop = 0, Acquire = 1, Pause = 2, Run = 3 };
const char* KsStateName(KsState s);

// ---- Data formats and ranges ----
// The common head of a format and of a range; FormatSize counts the whole record.
struct KsDataFormat {
    uint32_t FormatSize;
    uint32_t Flags;
    uint32_t SampleSize;
    uint32_t Reserved;
    Guid MajorFormat;
    Guid SubFormat;
    Guid Specifier;
};
static_assert(sizeof(KsDataFormat) == 64);
static_assert(offsetof(KsDataFormat, MajorFormat) == 16 && offsetof(KsDataFormat, Specifier) == 48);
using KsDataRange = KsDataFormat;

#pragma pack(push, 1)
struct WaveFormatEx {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;  // bytes that follow
};
static_assert(sizeof(WaveFormatEx) == 18);
struct WaveFormatExtensible {
    WaveFormatEx Format;
    uint16_t wValidBitsPerSample;
    uint32_t dwChannelMask;
    Guid SubFormat;
};
static_assert(sizeof(WaveFormatExtensible) == 40);
#pragma pack(pop)

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
constexpr uint32_t kWaveFormatExtensibleExtra = sizeof(WaveFormatExtensible) - sizeof(WaveFormatEx);  // 22

// The wave format follows the head directly (specifier WAVEFORMATEX) or after an 8-byte prefix
// (specifier DSOUND).
constexpr uint32_t kDsoundPrefixBytes = 8;

struct KsDataRangeAudio {
    KsDataRange DataRange;
    uint32_t MaximumChannels;
    uint32_t MinimumBitsPerSample;
    uint32_t MaximumBitsPerSample;
    uint32_t MinimumSampleFrequency;
    uint32_t MaximumSampleFrequency;
};
static_assert(sizeof(KsDataRangeAudio) == 84);

struct KsDataRangeMusic {
    KsDataRange DataRange;
    Guid Technology;
    uint32_t Channels;
    uint32_t Notes;
    uint32_t ChannelMask;
};
static_assert(sizeof(KsDataRangeMusic) == 92);

// Where the wave format of a PCM format record sits and whether the record's sizes hold
// together: the head's FormatSize equals the bytes the record came in, and the wave format with
// its cbSize extra bytes lies inside them. nullptr for any other record.
const WaveFormatEx* WaveFormatOf(const KsDataFormat* format, uint32_t bytes);
// Whether a format record fits a range: identifiers (a range's wildcard matches anything) and,
// for audio, the channels, bits and rate within the range's limits.
bool FormatInRange(const KsDataFormat* format, uint32_t bytes, const KsDataRange* range);

// ---- Properties and events ----
constexpr uint32_t KSPROPERTY_TYPE_GET = 0x1;
constexpr uint32_t KSPROPERTY_TYPE_SET = 0x2;
constexpr uint32_t KSPROPERTY_TYPE_BASICSUPPORT = 0x200;

// The instance of a per-channel node property; -1 is every channel.
struct AudioChannelInstance {
    int32_t Channel;
    uint32_t Reserved;
};
static_assert(sizeof(AudioChannelInstance) == 8);

struct PropertyItem;
// A property request as the framework hands it to a handler. The handler answers in `ValueSize`
// the bytes it wrote (or, with STATUS_BUFFER_OVERFLOW / STATUS_BUFFER_TOO_SMALL, the bytes it
// needs).
struct PropertyRequest {
    IUnknown* MajorTarget = nullptr;  // the miniport
    IUnknown* MinorTarget = nullptr;  // the stream, for a pin's property; else nullptr
    uint32_t Node = 0;                // kFilterNode for a property of the filter
    const PropertyItem* Item = nullptr;
    uint32_t Verb = 0;                // one of KSPROPERTY_TYPE_*
    uint32_t InstanceSize = 0;
    const void* Instance = nullptr;
    uint32_t ValueSize = 0;
    void* Value = nullptr;
};
using PropertyHandler = NtStatus (*)(PropertyRequest* request);
struct PropertyItem {
    const Guid* Set;
    uint32_t Id;
    uint32_t Flags;  // the verbs the handler serves
    PropertyHandler Handler;
};

constexpr uint32_t PCEVENT_VERB_ADD = 1;
constexpr uint32_t PCEVENT_VERB_REMOVE = 2;
constexpr uint32_t PCEVENT_VERB_SUPPORT = 4;

// A client's enabled event, kept by the framework; a port's event list holds the entries its
// miniport added.
struct EventEntry {
    Guid Set{};
    uint32_t Id = 0;
    uint32_t Node = 0;      // kFilterNode for a filter event
    uint32_t Pin = ~0u;     // the pin, for a pin event
    uint64_t Signals = 0;   // times the event was generated for it
    bool listed = false;    // in its port's event list
    void* port = nullptr;   // the port whose list holds it
};
struct EventItem;
struct EventRequest {
    IUnknown* MajorTarget = nullptr;
    IUnknown* MinorTarget = nullptr;
    uint32_t Node = 0;
    const EventItem* Item = nullptr;
    EventEntry* Entry = nullptr;
    uint32_t Verb = 0;  // PCEVENT_VERB_*
};
using EventHandler = NtStatus (*)(EventRequest* request);
struct EventItem {
    const Guid* Set;
    uint32_t Id;
    uint32_t Flags;
    EventHandler Handler;
};

struct AutomationTable {
    uint32_t PropertyCount = 0;
    const PropertyItem* Properties = nullptr;
    uint32_t EventCount = 0;
    const EventItem* Events = nullptr;
};

// ---- Filter descriptors ----
enum class KsDataFlow : uint32_t { In = 1, Out = 2 };
enum class KsCommunication : uint32_t { None = 0, Sink = 1, Source = 2, Both = 3, Bridge = 4 };

struct PinDescriptor {
    uint32_t MaxGlobalInstanceCount = 0;  // instances over every open filter of the subdevice
    uint32_t MaxFilterInstanceCount = 0;  // instances within one open filter
    uint32_t MinFilterInstanceCount = 0;
    const AutomationTable* Automation = nullptr;
    uint32_t DataRangeCount = 0;
    const KsDataRange* const* DataRanges = nullptr;  // each FormatSize bytes long
    KsDataFlow DataFlow = KsDataFlow::In;
    KsCommunication Communication = KsCommunication::None;
    const Guid* Category = nullptr;
    const Guid* Name = nullptr;
};

struct NodeDescriptor {
    uint32_t Flags = 0;
    const AutomationTable* Automation = nullptr;
    const Guid* Type = nullptr;
    const Guid* Name = nullptr;
};

// A node number that stands for the filter itself (in connections: the filter's pins).
constexpr uint32_t kFilterNode = ~0u;

struct Connection {
    uint32_t FromNode;
    uint32_t FromPin;
    uint32_t ToNode;
    uint32_t ToPin;
};

struct FilterDescriptor {
    uint32_t Version = 0;
    const AutomationTable* Automation = nullptr;
    uint32_t PinCount = 0;
    const PinDescriptor* Pins = nullptr;
    uint32_t NodeCount = 0;
    const NodeDescriptor* Nodes = nullptr;
    uint32_t ConnectionCount = 0;
    const Connection* Connections = nullptr;
    uint32_t CategoryCount = 0;
    const Guid* Categories = nullptr;
};

// A pin a client can open a stream on (sink or both), as opposed to a bridge pin.
inline bool IsStreamPin(const PinDescriptor& pin) {
    return pin.Communication == KsCommunication::Sink || pin.Communication == KsCommunication::Both;
}

}  // namespace pc
