#include "driver/card_core.h"

#include "driver/audio/midi.h"
#include "driver/control_device.h"
#include "driver/core/card_hooks.h"
#include "driver/core/clock.h"
#include "driver/core/dma.h"
#include "driver/core/interrupt.h"
#include "driver/core/parameters.h"
#include "driver/core/register_access.h"
#include "driver/core/timer_service.h"
#include "driver/core/transport.h"
#include "driver/mixer/meters.h"
#include "driver/mixer/mixer.h"
#include "driver/mixer/mixer_card.h"
#include "driver/support/kernel_memory.h"
#include "driver/support/pool_tags.h"
#include "driver/support/spin_word.h"

namespace nelvo8 {

using namespace kern;

namespace {

// Gives back whatever of the core exists, in the reverse order of its making. Each release
// copes with a part that was never made, so a creation that stopped half-way and a full
// teardown take the same road.
void ReleaseCore(CardInstance* inst, CardCore* core) {
    StopCardWorker(core);
    FreeDmaRing(inst);
    if (core->constructed) InterlockedDecrement(&inst->globals->core_count);
    ControlDeviceDescriptor* cd = DescriptorOf(inst->control_device[0]);
    if (cd != nullptr && cd->lock_context == core) cd->lock_context = nullptr;
    ReleaseCardParts(core);
    FreeMutex(&core->control_mutex);
    if (inst->core == core) inst->core = nullptr;
    FreePool(core, kTagZeroed);
}

}  // namespace

NtStatus CreateCardCore(DriverGlobals* g, CardInstance* inst, DeviceObject* pdo, const CardCoreOptions& options,
                        CardCore** out) {
    if (out != nullptr) *out = nullptr;
    if (g == nullptr || inst == nullptr || out == nullptr || inst->core != nullptr) return STATUS_INVALID_PARAMETER;
    auto* core = static_cast<CardCore*>(AllocatePoolZero(PoolType::NonPaged, sizeof(CardCore), kTagZeroed));
    if (core == nullptr) return STATUS_NO_MEMORY;
    core->card_number = inst->card_number;
    core->instance = inst;
    // The clock and sync-bus settings applied below look at the card through its instance,
    // so the core is reachable from there while it is made; a failure takes it back.
    inst->core = core;
    ControlDeviceDescriptor* cd = DescriptorOf(inst->control_device[0]);
    if (cd != nullptr) cd->lock_context = core;

    ResetCardInfo(inst->card_number, &inst->identity);
    NtStatus status = STATUS_SUCCESS;
    core->control_mutex = NewMutex();
    if (core->control_mutex == nullptr) status = STATUS_NO_MEMORY;
    if (NtSuccess(status)) {
        InitializeSpinWord(&core->stream_lock);
        if (options.start_worker && !NtSuccess(StartCardWorker(core))) status = STATUS_NO_MEMORY;
    }
    if (NtSuccess(status)) {
        core->working_info = *CardInfoRecord(inst->card_number);
        LoadCardParameters(core, &core->working_info);
        BuildRegisterTable(core, inst->resources.registers);
        if (!NtSuccess(CreateMidiCard(core)) || !NtSuccess(AllocateDmaRing(inst, pdo))) status = STATUS_NO_MEMORY;
    }
    if (NtSuccess(status)) {
        InitInterruptMasks(core);
        InitializeSpinWord(&core->serial_lock);
        InitClock(core);
        InitTransport(core);
        if (!NtSuccess(CreateMixerCard(core))) status = STATUS_NO_MEMORY;
    }
    if (!NtSuccess(status)) {
        ReleaseCore(inst, core);
        return status;
    }
    InitMeters(core);
    InitMixer(core);
    ApplyCardParameters(core, &core->working_info);
    InterlockedIncrement(&g->core_count);
    core->constructed = 1;
    *out = core;
    return STATUS_SUCCESS;
}

void DestroyCardCore(CardInstance* inst) {
    if (inst == nullptr || inst->core == nullptr) return;
    ReleaseCore(inst, inst->core);
}

}  // namespace nelvo8
