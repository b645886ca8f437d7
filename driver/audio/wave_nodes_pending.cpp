// Stands in for the node side of the wave filters until it lands beside them: no node or filter
// properties, no events. Replaced by the node side's own file.
#include "driver/audio/wave_private.h"

namespace nelvo8 {

const pc::AutomationTable* WaveVolumeNodeAutomation() {
    return nullptr;
}
const pc::AutomationTable* WaveMuteNodeAutomation() {
    return nullptr;
}
const pc::AutomationTable* WaveFilterAutomation() {
    return nullptr;
}

kern::NtStatus AttachWaveFilterNodes(CardCore*, IWaveFilterPrivate*) {
    return kern::STATUS_SUCCESS;
}
void DetachWaveFilterNodes(CardCore*, IWaveFilterPrivate*) {}
void NotifyWaveNode(IWaveFilterPrivate*, int32_t) {}

}  // namespace nelvo8
