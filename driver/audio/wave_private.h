// What the wave filters and their nodes share. The node handlers run behind property and event
// requests of the port framework, which hands them the miniport: they reach the filter's pairs
// and its port's events through the filter's own interface below. A change made from the mixer
// side (the card control protocol) reaches the operating system's mixer through the node events
// of the filter that the node table of its card keeps.
#pragma once

#include <cstdint>

#include "driver/core/card.h"
#include "platform/portcls/ports.h"

namespace nelvo8 {

inline constexpr pc::Guid IID_IWaveFilterPrivate = pc::MakeGuid("{9A1215C9-036F-4A84-917B-1A51A0683434}");

// The wave filter of one pair couple (the play and the record pair at the same place of a group).
struct IWaveFilterPrivate : pc::IUnknown {
    static constexpr const pc::Guid& kIid = IID_IWaveFilterPrivate;
    // Entered by every node request that reaches the card; false (nothing entered) once the
    // card's core went. A true answer is paired with LeaveCore.
    virtual bool EnterCore() = 0;
    virtual void LeaveCore() = 0;
    // Valid between EnterCore and LeaveCore; either pair may be absent (nullptr).
    virtual CardCore* Core() = 0;
    virtual StreamPair* PlayPair() = 0;
    virtual StreamPair* RecordPair() = 0;
    virtual uint32_t Group() = 0;     // 0 or 1
    virtual uint32_t Position() = 0;  // 0..3 within the group
    // The all-channels mute flag the mute node keeps in the filter.
    virtual bool AllChannelsMuted() = 0;
    virtual void SetAllChannelsMuted(bool muted) = 0;
    // The port's events with a reference added; nullptr before the port initialised the filter.
    virtual pc::IPortEvents* PortEvents() = 0;
};

// ---- The node side (wave_nodes.cpp) ----
// Automation tables of the filters' nodes and of the filter itself.
const pc::AutomationTable* WaveVolumeNodeAutomation();
const pc::AutomationTable* WaveMuteNodeAutomation();
const pc::AutomationTable* WaveFilterAutomation();

// The wave filter of a pair couple joins its card's node table (at registration and at every
// binding to a new core) so that mixer-side changes of its play volume, mute and input gain raise
// the control-change event of its node; it leaves before its core goes. Passive level.
kern::NtStatus AttachWaveFilterNodes(CardCore* core, IWaveFilterPrivate* filter);
void DetachWaveFilterNodes(CardCore* core, IWaveFilterPrivate* filter);

// Raises the control-change event of `node` (-1: none) of the filter.
void NotifyWaveNode(IWaveFilterPrivate* filter, int32_t node);

}  // namespace nelvo8
