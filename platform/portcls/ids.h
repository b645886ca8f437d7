// Identifiers of the audio framework: its interfaces and port classes (our own), and the
// categories, formats, property sets, event sets and node types of the streaming protocol that
// filters describe themselves with.
#pragma once

#include "platform/portcls/guid.h"

namespace pc {

// ---- Interfaces and port classes ----
inline constexpr Guid IID_IUnknown = MakeGuid("{C80DEF1E-C348-4472-B277-4C5773841CF1}");
inline constexpr Guid IID_IPort = MakeGuid("{32007F96-D07E-498B-BDF3-5344BDF597B8}");
inline constexpr Guid IID_IPortMidi = MakeGuid("{074E4170-E8F2-4CEA-99EC-3F8148091D4E}");
inline constexpr Guid IID_IPortWaveCyclic = MakeGuid("{19AE3BD3-9FE9-4C08-8326-5E8A8935BE10}");
inline constexpr Guid IID_IPortEvents = MakeGuid("{56AFC088-0378-4B53-A047-B23B285DAAF2}");
inline constexpr Guid IID_IMiniport = MakeGuid("{6D1D73CE-240E-4D9C-A02F-E1F0A03A08FC}");
inline constexpr Guid IID_IMiniportMidi = MakeGuid("{509A559C-9A75-4C4B-B31E-0071EF38D0E5}");
inline constexpr Guid IID_IMiniportMidiStream = MakeGuid("{AE4D776F-78AE-419E-9D54-87EED56D4D52}");
inline constexpr Guid IID_IMiniportWaveCyclic = MakeGuid("{8D09F4EB-683E-46AE-AF7E-572B742F7D95}");
inline constexpr Guid IID_IMiniportWaveCyclicStream = MakeGuid("{B37DDF62-5B8A-4DD2-8502-7758807C8FE2}");
inline constexpr Guid IID_IServiceSink = MakeGuid("{A9096D4A-E4BA-4186-8060-5CD7469D0B79}");
inline constexpr Guid IID_IServiceGroup = MakeGuid("{12773EE9-0350-4AE6-92B8-A6440B07C4CF}");
inline constexpr Guid IID_IDmaChannel = MakeGuid("{7BBB32F1-6EB7-4C44-B2BE-7B718EFC4DEC}");
inline constexpr Guid IID_IPowerNotify = MakeGuid("{E8565575-417E-4F07-B485-9A5FF2BA332A}");

inline constexpr Guid CLSID_PortMidi = MakeGuid("{0649F6F2-C16C-4E5B-A9B2-50FD8C5F2706}");
inline constexpr Guid CLSID_PortWaveCyclic = MakeGuid("{AFF476B4-5B05-47F5-8B90-84431D7CEF88}");

// ---- Device interface categories ----
inline constexpr Guid KSCATEGORY_AUDIO = MakeGuid("{6994AD04-93EF-11D0-A3CC-00A0C9223196}");
inline constexpr Guid KSCATEGORY_RENDER = MakeGuid("{65E8773E-8F56-11D0-A3B9-00A0C9223196}");
inline constexpr Guid KSCATEGORY_CAPTURE = MakeGuid("{65E8773D-8F56-11D0-A3B9-00A0C9223196}");

// ---- Data formats (the null identifier is the wildcard of a client's range) ----
inline constexpr Guid KSDATAFORMAT_WILDCARD = kGuidNull;
inline constexpr Guid KSDATAFORMAT_TYPE_AUDIO = MakeGuid("{73647561-0000-0010-8000-00AA00389B71}");
inline constexpr Guid KSDATAFORMAT_TYPE_MUSIC = MakeGuid("{E725D360-62CC-11CF-A5D6-28DB04C10000}");
inline constexpr Guid KSDATAFORMAT_SUBTYPE_PCM = MakeGuid("{00000001-0000-0010-8000-00AA00389B71}");
inline constexpr Guid KSDATAFORMAT_SUBTYPE_MIDI = MakeGuid("{1D262760-E957-11CF-A5D6-28DB04C10000}");
inline constexpr Guid KSDATAFORMAT_SUBTYPE_MIDI_BUS = MakeGuid("{2CA15FA0-6CFE-11CF-A5D6-28DB04C10000}");
inline constexpr Guid KSDATAFORMAT_SUBTYPE_ANALOG = MakeGuid("{6DBA3190-67BD-11CF-A0F7-0020AFD156E4}");
inline constexpr Guid KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = MakeGuid("{05589F81-C356-11CE-BF01-00AA0055595A}");
inline constexpr Guid KSDATAFORMAT_SPECIFIER_DSOUND = MakeGuid("{518590A2-A184-11D0-8522-00C04FD9BAF3}");
inline constexpr Guid KSDATAFORMAT_SPECIFIER_NONE = MakeGuid("{0F6417D6-C318-11D0-A43F-00A0C9223196}");
inline constexpr Guid KSMUSIC_TECHNOLOGY_PORT = MakeGuid("{86C92E60-62E8-11CF-A5D6-28DB04C10000}");

// ---- Property and event sets ----
inline constexpr Guid KSPROPSETID_Audio = MakeGuid("{45FFAAA0-6E1B-11D0-BCF2-444553540000}");
inline constexpr Guid KSPROPSETID_General = MakeGuid("{1464EDA5-6A8F-11D1-9AA7-00A0C9223196}");
inline constexpr Guid KSPROPSETID_Pin = MakeGuid("{8C134960-51AD-11CF-878A-94F801C10000}");
inline constexpr Guid KSEVENTSETID_AudioControlChange = MakeGuid("{E85E9698-FA2F-11D1-95BD-00C04FB925D3}");

// ---- Property and event ids within those sets, and what their records carry ----
inline constexpr uint32_t KSPROPERTY_AUDIO_VOLUMELEVEL = 4;  // 16.16 dB per channel
inline constexpr uint32_t KSPROPERTY_AUDIO_MUTE = 13;        // 0 or 1 per channel
inline constexpr uint32_t KSPROPERTY_AUDIO_CPU_RESOURCES = 33;
inline constexpr uint32_t KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU = 0;
inline constexpr uint32_t KSPROPERTY_GENERAL_COMPONENTID = 0;
inline constexpr uint32_t KSPROPERTY_PIN_CONSTRAINEDDATARANGES = 13;
inline constexpr uint32_t KSEVENT_CONTROL_CHANGE = 0;
// A property's description: its value type and the form of its member lists.
inline constexpr Guid KSPROPTYPESETID_General = MakeGuid("{97E99BA0-BDEA-11CF-A5D6-28DB04C10000}");
inline constexpr uint32_t VT_I4 = 3;
inline constexpr uint32_t KSPROPERTY_MEMBER_STEPPEDRANGES = 2;

// ---- Node types and pin names ----
inline constexpr Guid KSNODETYPE_VOLUME = MakeGuid("{3A5ACC00-C557-11D0-8A2B-00A0C9255AC1}");
inline constexpr Guid KSNODETYPE_MUTE = MakeGuid("{02B223C0-C557-11D0-8A2B-00A0C9255AC1}");
inline constexpr Guid KSNODETYPE_ADC = MakeGuid("{4D837FE0-C555-11D0-8A2B-00A0C9255AC1}");
inline constexpr Guid KSNODETYPE_DEV_SPECIFIC = MakeGuid("{941C7AC0-C559-11D0-8A2B-00A0C9255AC1}");
inline constexpr Guid KSNODETYPE_SPEAKER = MakeGuid("{DFF21CE1-F70F-11D0-B917-00A0C9223196}");
inline constexpr Guid KSNODETYPE_LINE_CONNECTOR = MakeGuid("{DFF21FE3-F70F-11D0-B917-00A0C9223196}");
inline constexpr Guid KSAUDFNAME_MIDI = MakeGuid("{185FEDF9-9905-11D1-95A9-00C04FB925D3}");

// Class of the proxy that user mode loads for an audio filter, written as "CLSID" beside each
// of the filter's device interfaces.
inline constexpr Guid CLSID_Proxy = MakeGuid("{17CCA71B-ECD7-11D0-B908-00A0C9223196}");

}  // namespace pc
