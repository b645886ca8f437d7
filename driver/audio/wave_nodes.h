// The wave filters' control nodes as the system's mixer sees them: the records their property
// requests answer with, and the laws between the system's decibel values and the card's gain
// words. The handlers and the node table of a card are declared in wave_private.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/audio/wave_private.h"
#include "platform/portcls/ks.h"

namespace nelvo8 {

// ---- Identifiers the nodes answer to (the streaming protocol's, from the framework) ----
using pc::KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
using pc::KSEVENT_CONTROL_CHANGE;
using pc::KSPROPERTY_AUDIO_CPU_RESOURCES;
using pc::KSPROPERTY_AUDIO_MUTE;
using pc::KSPROPERTY_AUDIO_VOLUMELEVEL;
using pc::KSPROPERTY_GENERAL_COMPONENTID;
using pc::KSPROPERTY_MEMBER_STEPPEDRANGES;
using pc::KSPROPERTY_PIN_CONSTRAINEDDATARANGES;
using pc::KSPROPTYPESETID_General;
using pc::VT_I4;

// What the Manager looks for among the system's wave devices to find the card's own.
inline constexpr pc::Guid kWaveProductGuid = pc::MakeGuid("{0A9BADCB-D596-4621-AA85-F9049D57AC95}");
inline constexpr uint16_t kComponentVersion = 2;
inline constexpr uint16_t kComponentRevision = 85;

// A decibel value of the system (16.16) that stands for minus infinity.
inline constexpr int32_t kMinusInfinityDb = static_cast<int32_t>(0x80000000u);

// ---- Records of the property requests ----
struct KsIdentifier {
    pc::Guid Set;
    uint32_t Id;
    uint32_t Flags;
};
static_assert(sizeof(KsIdentifier) == 24);

struct KsPropertyDescription {
    uint32_t AccessFlags;
    uint32_t DescriptionSize;  // this record and the member lists that follow
    KsIdentifier PropTypeSet;
    uint32_t MembersListCount;
    uint32_t Reserved;
};
static_assert(sizeof(KsPropertyDescription) == 40);

struct KsPropertyMembersHeader {
    uint32_t MembersFlags;
    uint32_t MembersSize;
    uint32_t MembersCount;
    uint32_t Flags;
};
static_assert(sizeof(KsPropertyMembersHeader) == 16);

struct KsPropertySteppingLong {
    uint32_t SteppingDelta;
    uint32_t Reserved;
    int32_t SignedMinimum;
    int32_t SignedMaximum;
};
static_assert(sizeof(KsPropertySteppingLong) == 16);

// The whole answer of a volume node's basic support.
struct KsVolumeDescription {
    KsPropertyDescription description;
    KsPropertyMembersHeader members;
    KsPropertySteppingLong stepping;
};
static_assert(sizeof(KsVolumeDescription) == 72);

struct KsComponentId {
    pc::Guid Manufacturer;
    pc::Guid Product;
    pc::Guid Component;
    pc::Guid Name;
    uint32_t Version;
    uint32_t Revision;
};
static_assert(sizeof(KsComponentId) == 72);

struct KsMultipleItem {
    uint32_t Size;   // the whole answer
    uint32_t Count;  // entries that follow
};
static_assert(sizeof(KsMultipleItem) == 8);

// Entries of a multiple item start on 8-byte boundaries: the 84-byte audio range takes 88.
inline constexpr uint32_t kConstrainedEntryBytes = (sizeof(pc::KsDataRangeAudio) + 7u) & ~7u;
inline constexpr uint32_t kConstrainedRanges = 2;
inline constexpr uint32_t kConstrainedRangesBytes = sizeof(KsMultipleItem) + kConstrainedRanges * kConstrainedEntryBytes;
static_assert(kConstrainedEntryBytes == 88 && kConstrainedRangesBytes == 184);

// ---- Decibel laws ----
// A node's range: gain words a..b stand for lowest..highest dB; the law says how a word between
// maps to decibels.
enum class GainLaw : uint32_t { None, Logarithmic, Linear };
struct GainRange {
    GainLaw law;
    int32_t a;
    int32_t b;
    int32_t lowest_db;
    int32_t highest_db;
};
// The play volume of either group, the first group's analog input gain, the second group's record
// path (no gain of its own).
const GainRange& PlayVolumeRange();
const GainRange& RecordGainRange(uint32_t group);

// Word to the system's 16.16 decibels, not yet limited to the range: 0 is minus infinity, a
// negative word 0 dB.
int32_t WordToDb(const GainRange& range, int32_t word);
// The 16.16 decibels, limited to the range, to a word: minus infinity and negative values give 0.
int32_t DbToWord(const GainRange& range, int32_t db);

}  // namespace nelvo8
