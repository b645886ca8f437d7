#include "driver/bringup.h"

#include <cstring>

#include "driver/asio/asio.h"
#include "driver/audio/midi_filter.h"
#include "driver/audio/wave_filter.h"
#include "driver/card_core.h"

#include "driver/control/card_control.h"
#include "driver/control/shared_memory.h"
#include "driver/core/clock.h"
#include "driver/core/dma.h"
#include "driver/core/ring_size.h"
#include "driver/core/globals.h"
#include "driver/control_device.h"
#include "driver/core/register_access.h"
#include "driver/core/identify.h"
#include "driver/core/resources.h"
#include "driver/core/state_key.h"
#include "driver/core/interrupt.h"
#include "driver/support/kernel_memory.h"
#include "driver/support/kernel_string.h"
#include "driver/support/kernel_time.h"
#include "driver/mixer/meters.h"
#include "driver/mixer/mixer.h"
#include "driver/core/parameters.h"
#include "driver/support/pool_tags.h"
#include "driver/core/sync_bus.h"
#include "driver/core/timer_service.h"
#include "driver/core/transport.h"
#include "platform/kernel/requestor.h"
#include "platform/portcls/portcls.h"

namespace nelvo8 {

using namespace kern;

namespace {

constexpr Guid kInterfaceClass = {0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};
// A file opened on the card's audio device with this reference string is a card control file.
// The interface is registered with the reference alone; an open sees it after a separator.
constexpr const char16_t* kControlFileName = u"\\{8AABA140-29B9-407a-B57B-E27237A831E4}";
constexpr const char16_t* kInterfaceReference = kControlFileName + 1;
constexpr int8_t kSoundIncrement = 8;
constexpr uint32_t kCardDeviceType = 0xC211;
constexpr uint32_t kMaxSubdevices = 11;

constexpr const char16_t* kMsgMaxCards = u"Maximum number of Cards reached.";
constexpr const char16_t* kMsgNotIdentified = u"Hardware not identified or not supported.";
constexpr const char16_t* kMsgCreateFailed = u"CreateCardInstance FAILED.";
constexpr const char16_t* kMsgResources = u"CreateNewCardInstance: Invalid PnP Resource Configuration.";
constexpr const char16_t* kMsgOsIndependent = u"CreateNewCardInstance: InitOsIndependent FAILED.";
constexpr const char16_t* kMsgStartCard = u"CreateNewCardInstance: StartCard FAILED.";
constexpr const char16_t* kMsgAudioApis = u"CreateNewCardInstance: InitAudioAPIs FAILED.";
constexpr const char16_t* kMsgStartInterrupt = u"CreateNewCardInstance: StartInterrupt FAILED.";
constexpr const char16_t* kMsgSaveDeviceName = u"CreateNewCardInstance: SaveDeviceName FAILED.";
constexpr const char16_t* kMsgInvalidFirmware = u"CreateNewCardInstance Warning: Invalid FPGA Version.";
constexpr const char16_t* kMsgOk = u"CreateNewCardInstance: Ok.";

void SetMessage(CardInitState* state, const char16_t* text) {
    InitUnicodeString(&state->init_msg, text);
}

NtStatus SetString(Handle key, const char16_t* name, const UnicodeString* text) {
    UnicodeString n;
    InitUnicodeString(&n, name);
    // The value carries its terminating zero.
    char16_t buffer[256];
    uint32_t chars = text->Length / sizeof(char16_t);
    if (chars > 255) chars = 255;
    if (chars > 0) std::memcpy(buffer, text->Buffer, chars * sizeof(char16_t));
    buffer[chars] = u'\0';
    return RegSetValue(key, &n, REG_SZ, buffer, (chars + 1) * sizeof(char16_t));
}

// The slot of the card whose device stack holds `device`: the stack's bottom is the card's PDO.
// (The stack top recorded at add-device time is taken before the adapter device joins the
// stack, so it cannot tell stacks apart once they have grown.)
int FindSlotOfStack(DriverGlobals* g, DeviceObject* device) {
    DeviceObject* bottom = device;
    while (bottom != nullptr && bottom->LowerDevice != nullptr) bottom = bottom->LowerDevice;
    for (int i = 0; i < kMaxCards; ++i) {
        if (g->slots[i].pdo != nullptr && g->slots[i].pdo == bottom) return i;
    }
    return -1;
}

// Gives a slot back: the device stack reference, the interface link and its state go.
void ReleaseSlot(DriverGlobals* g, int index) {
    CardSlot& slot = g->slots[index];
    if (slot.interface_link.Buffer != nullptr) {
        SetDeviceInterfaceState(&slot.interface_link, false);
        FreeUnicodeString(&slot.interface_link);
    }
    if (slot.stack_top != nullptr) DereferenceObject(slot.stack_top);
    slot = CardSlot{};
    slot.state.card_id = -1;
}

// ---- How requests find their card ----
//
// A request finds its card through the descriptor of the device it was sent to: the card's
// control device or its adapter device. The link is read and the card's request rundown taken
// under the driver's card lock, and a card that goes clears both links under the same lock
// before it runs its requests down. So a request either holds the card before it begins to go,
// or does not find it at all; and everything of the card stays until the requests that hold it
// have ended.

// The card a descriptor names, held for one request; none without one. `stopped` tells of a card
// that is there but does not serve now (being brought up, stopped or started again).
CardInstance* HoldCard(DriverGlobals* g, const ControlDeviceDescriptor* d, bool* stopped) {
    *stopped = false;
    if (g == nullptr || d == nullptr) return nullptr;
    const Irql old = AcquireSpinLock(&g->card_lock);
    CardInstance* inst = d->card;
    if (inst != nullptr && !AcquireRundown(&inst->requests)) {
        *stopped = true;
        inst = nullptr;
    }
    ReleaseSpinLock(&g->card_lock, old);
    return inst;
}

void LetGoOfCard(CardInstance* inst) {
    if (inst != nullptr) ReleaseRundown(&inst->requests);
}

// The card of the stack whose adapter device is `device`, for that stack's Plug and Play
// requests: they come one at a time, and only the stack's own removal frees its card.
CardInstance* CardOfStack(DriverGlobals* g, DeviceObject* device) {
    const ControlDeviceDescriptor* d = DescriptorOf(device);
    if (g == nullptr || d == nullptr) return nullptr;
    const Irql old = AcquireSpinLock(&g->card_lock);
    CardInstance* inst = d->card;
    ReleaseSpinLock(&g->card_lock, old);
    return inst;
}

// Closes the card to requests and waits until those under way have ended. Unlinked, no request
// finds the card any more (it goes); linked, requests find it not serving (it stops for a while).
void CloseToRequests(CardInstance* inst, bool unlink) {
    DriverGlobals* g = inst->globals;
    if (unlink) {
        const Irql old = AcquireSpinLock(&g->card_lock);
        for (DeviceObject* device : {inst->control_device[0], inst->fdo}) {
            ControlDeviceDescriptor* d = DescriptorOf(device);
            if (d != nullptr && d->card == inst) d->card = nullptr;
        }
        ReleaseSpinLock(&g->card_lock, old);
    }
    WaitForRundown(&inst->requests);
}

bool CardInterrupt(InterruptObject*, void* context) {
    return ServiceCardInterrupt(Globals(), context);
}

// The card control dispatch, one for the card's control device and for the control files
// opened on its audio device. Device control goes to the protocol, which takes the driver-wide
// control mutex itself where a code needs it; everything else runs under that mutex here.
// Opening and closing a handle need nothing; `inst` is none for a card that is not there or
// does not serve now. The caller holds the card.
NtStatus ServeHeldCard(CardInstance* inst, Irp* irp) {
    const uint8_t major = GetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major == IRP_MJ_DEVICE_CONTROL) return CardControlRequest(inst, irp);
    DriverGlobals* g = inst != nullptr ? inst->globals : Globals();
    if (g != nullptr) WaitForSingleObject(&g->control_mutex, nullptr);
    const NtStatus status =
        major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP ? STATUS_SUCCESS
                                                                                 : STATUS_INVALID_DEVICE_REQUEST;
    // The last handle of a file is closed: what its client changed is kept in the card's key.
    if (major == IRP_MJ_CLEANUP && inst != nullptr && inst->core != nullptr) SaveCardParameters(inst->core);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    CompleteRequest(irp, kSoundIncrement);
    if (g != nullptr) ReleaseMutex(&g->control_mutex);
    return status;
}

NtStatus Refuse(Irp* irp, NtStatus status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    CompleteRequest(irp, 0);
    return status;
}

// A request on the card a descriptor names, with the card held while it is served. A card that
// does not serve now refuses device control as not ready; handles open and close all the same.
NtStatus ServeCardControl(DriverGlobals* g, const ControlDeviceDescriptor* d, Irp* irp) {
    bool stopped = false;
    CardInstance* inst = HoldCard(g, d, &stopped);
    NtStatus status;
    if (stopped && GetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        status = Refuse(irp, STATUS_DEVICE_NOT_READY);
    } else {
        status = ServeHeldCard(inst, irp);
    }
    LetGoOfCard(inst);
    return status;
}

NtStatus CardRequest(DeviceObject* device, Irp* irp) {
    return ServeCardControl(Globals(), DescriptorOf(device), irp);
}

// Only this driver marks files so, and only files it accepted as control files.
bool IsControlFile(const DriverGlobals* g, const FileObject* file) {
    return file != nullptr && file->FsContext == nullptr && file->FsContext2 == g;
}

bool NamesControlFile(const FileObject* file) {
    if (file == nullptr) return false;
    const UnicodeString name = FileObjectName(file);
    UnicodeString wanted;
    InitUnicodeString(&wanted, kControlFileName);
    return EqualUnicodeString(&name, &wanted, true);
}

// ---- Stage 1 ----
NtStatus CreateCardInstance(DriverGlobals* g, DeviceObject* fdo, uint32_t slot, CardInstance** out) {
    auto* inst = static_cast<CardInstance*>(AllocatePoolZero(PoolType::NonPaged, sizeof(CardInstance),
                                                              kTagCardInstance));
    if (inst == nullptr) return STATUS_NO_MEMORY;
    inst->globals = g;
    inst->fdo = fdo;
    inst->slot = slot;
    // Requests find the card from its control device on, but it serves them only once its
    // bring-up is over.
    InitializeRundown(&inst->requests);
    WaitForRundown(&inst->requests);
    // The lowest number no other card uses, keeping the list sorted.
    WaitForSingleObject(&g->control_mutex, nullptr);
    uint32_t number = 0;
    CardInstance* prev = nullptr;
    CardInstance* at = g->cards;
    while (at != nullptr && at->card_number <= number) {
        if (at->card_number == number) ++number;
        prev = at;
        at = at->next;
    }
    inst->card_number = number;
    inst->prev = prev;
    inst->next = at;
    if (prev != nullptr) {
        prev->next = inst;
    } else {
        g->cards = inst;
    }
    if (at != nullptr) at->prev = inst;
    ReleaseMutex(&g->control_mutex);

    NtStatus status = BuildKeyPath(&g->parameters_path, u"\\card", number, &inst->registry_path,
                                   inst->registry_path_buffer);
    Handle key = nullptr;
    if (NtSuccess(status)) status = RegCreateKey(&key, &inst->registry_path, REG_OPTION_NON_VOLATILE, nullptr);
    if (NtSuccess(status)) {
        RegCloseKey(key);
        ControlDeviceDescriptor d{};
        d.device_type = kCardDeviceType;
        d.name_stem = u"nelvo8Crd";
        d.dpc_routine = CardDpc;
        d.handler = CardRequest;
        d.card = inst;
        status = CreateControlDevice(&d, &inst->control_device[0]);
    }
    if (!NtSuccess(status)) {
        DestroyInstance(inst);
        return status;
    }
    // Requests that reach the FDO are told apart from the framework's by this descriptor.
    auto* fd = reinterpret_cast<ControlDeviceDescriptor*>(static_cast<uint8_t*>(fdo->DeviceExtension) +
                                                          kPortClsReserved);
    const Irql old = AcquireSpinLock(&g->card_lock);
    *fd = ControlDeviceDescriptor{};
    fd->created = 1;
    fd->device_type = kCardDeviceType;
    fd->handler = CardRequest;
    fd->card = inst;
    ReleaseSpinLock(&g->card_lock, old);
    *out = inst;
    return STATUS_SUCCESS;
}

// ---- Stage 3 ----
// The walks of the card list (process exit, the clock list, the DMA setup) hold the control
// mutex and look at every listed card's core: none may meet one half made.
NtStatus InitOsIndependent(DriverGlobals* g, CardInstance* inst, DeviceObject* pdo) {
    CardCore* core = nullptr;
    WaitForSingleObject(&g->control_mutex, nullptr);
    const NtStatus status = CreateCardCore(g, inst, pdo, CardCoreOptions{}, &core);
    ReleaseMutex(&g->control_mutex);
    return status;
}

// ---- Stage 4 ----
int32_t StartCard(CardCore* core, int32_t minor) {
    if (core == nullptr) return kStageNoCore;
    SuspendTimer(core);
    if (minor == kStageInvalidFirmware) return kStageInvalidFirmware;
    // Claims this card left in the registry at its last run are stale now: all of them, since
    // a stale claim of this card would keep the channel from every other card.
    for (uint32_t channel = 0; channel < 32; ++channel) UnclaimTdmChannel(core, channel);
    int32_t code = HardwareStart(core);
    if (code == kStageOk) ApplyMixerLevel(core, static_cast<int32_t>(RegisterShadow(core, kRegSpeedMode) & kSpeedBits));
    core->started = code == kStageOk ? 1 : 0;
    return code;
}

// ---- Stage 5 ----
NtStatus QueryPower(void* context, uint32_t state) {
    return QueryPowerChangeState(static_cast<CardCore*>(context), state);
}
void ChangePower(void* context, uint32_t state) {
    PowerChangeState(static_cast<CardCore*>(context), state);
}

// The card's audio side: the adapter's power management, the wave filters, then the MIDI
// filters. The ASIO engine takes the card's pairs once the card serves.
NtStatus InitAudioAPIs(CardInstance* inst) {
    // The card DPC serves the ring only for a card with an audio adapter; until the audio
    // subdevices exist, the adapter device stands for it.
    inst->audio_adapter = inst->fdo;
    pc::AdapterPowerManagement power;
    power.context = inst->core;
    power.query = QueryPower;
    power.change = ChangePower;
    NtStatus status = pc::PcRegisterAdapterPowerManagement(inst->fdo, power);
    if (NtSuccess(status)) status = RegisterWaveFilters(inst);
    if (NtSuccess(status)) status = RegisterMidiFilters(inst);
    return status;
}

// ---- Stage 6 ----
int32_t StartInterrupt(CardInstance* inst) {
    CardCore* core = inst->core;
    InterruptConnection c;
    c.Routine = CardInterrupt;
    c.Context = inst;
    c.Lock = &inst->interrupt_lock;
    c.Vector = inst->resources.interrupt_vector;
    c.Level = static_cast<Irql>(inst->resources.interrupt_level);
    c.SynchronizeLevel = c.Level;
    c.Mode = InterruptMode::LevelSensitive;
    c.Shareable = true;
    c.Affinity = inst->resources.interrupt_affinity;
    InitializeSpinLock(&inst->interrupt_lock);
    if (!NtSuccess(ConnectInterrupt(&inst->interrupt, &c))) return kStageInterruptFailed;
    if (!NtSuccess(AddTimerCard(core))) {
        DisconnectInterrupt(inst->interrupt);
        inst->interrupt = nullptr;
        return kStageInterruptFailed;
    }
    inst->interrupt_connected = 1;
    ResumeTimer(core);
    // The check runs on the card's own oscillator, whatever the selected source does.
    if (ActiveSource(core) != kSourceInternal) SelectClockSource(core, kSourceInternal);
    uint32_t before = core->counters.total;
    int32_t code = kStageOk;
    if (StartDma(core) == 0) {
        code = kStageDmaHandshake;
    } else {
        Delay(500);
        SelectClockSource(core, core->clock.selected);
        if (core->counters.total - before < 2) code = kStageTooFewInterrupts;
    }
    // The check is over: the card waits idle for its first client, so that the first start
    // after it runs the handshake again.
    StopDma(core);
    DisableDma(core);
    return code;
}

// `inst` is the card's instance when the card comes back after a stop, else none: stage 1 then
// makes it.
NtStatus CreateNewCardInstance(DriverGlobals* g, DeviceObject* fdo, uint32_t slot_index,
                               const ResourceList* resources, IdentifyResult identify_result,
                               const HardwareIdentity& identity, const char16_t* display_name,
                               CardInstance* inst) {
    CardSlot& slot = g->slots[slot_index];
    CardInitState* st = &slot.state;
    NtStatus status = STATUS_SUCCESS;
    const char16_t* failure = nullptr;

    ++st->init_stage;
    if (inst == nullptr) status = CreateCardInstance(g, fdo, slot_index, &inst);
    if (!NtSuccess(status)) {
        failure = kMsgCreateFailed;
    } else {
        st->card_id = static_cast<int32_t>(inst->card_number);
        ++st->init_stage;
        inst->identity = identity;
        inst->display_name = display_name;
        status = ParseResources(resources, inst);
        if (!NtSuccess(status)) failure = kMsgResources;
    }
    if (failure == nullptr) {
        ++st->init_stage;
        status = InitOsIndependent(g, inst, slot.pdo);
        if (!NtSuccess(status)) {
            status = STATUS_NO_MEMORY;
            failure = kMsgOsIndependent;
        } else {
            st->init_minor = 1;
            inst->core->last_stage_code = 1;
        }
    }
    CardCore* core = inst != nullptr ? inst->core : nullptr;
    if (failure == nullptr && !core->accept_any_rev_id && (identify_result == kIdentifyOtherRevision || core->force_fw_upload)) {
        st->init_minor = kStageInvalidFirmware;
        core->last_stage_code = kStageInvalidFirmware;
        ++st->init_stage;
    }
    if (failure == nullptr) {
        ++st->init_stage;
        int32_t code = StartCard(core, st->init_minor);
        st->init_minor = code;
        core->last_stage_code = code;
        if (code != kStageOk && code != kStageInvalidFirmware) {
            status = STATUS_UNSUCCESSFUL;
            failure = kMsgStartCard;
        }
    }
    bool firmware_mode = st->init_minor == kStageInvalidFirmware;
    if (failure == nullptr && !firmware_mode) {
        ++st->init_stage;
        status = InitAudioAPIs(inst);
        if (!NtSuccess(status)) failure = kMsgAudioApis;
    }
    if (failure == nullptr && !firmware_mode) {
        ++st->init_stage;
        int32_t code = StartInterrupt(inst);
        st->init_minor = code;
        core->last_stage_code = code;
        if (code != kStageOk) {
            status = STATUS_UNSUCCESSFUL;
            failure = kMsgStartInterrupt;
        }
    }
    if (failure == nullptr && !firmware_mode) {
        ++st->init_stage;
        status = RecordDevice(&inst->registry_path, inst->control_device[0]);
        if (!NtSuccess(status)) failure = kMsgSaveDeviceName;
    }
    if (failure != nullptr) {
        st->init_major = status;
        SetMessage(st, failure);
    } else {
        inst->started = 1;
        if (!firmware_mode) AsioRegisterCardDevices(inst);
        st->init_major = 0;
        SetMessage(st, firmware_mode ? kMsgInvalidFirmware : kMsgOk);
    }
    // The card serves from here on: also in firmware-update mode, where its control device is
    // the way to new firmware, and after a failed start, until the removal that follows it.
    if (inst != nullptr) ReInitializeRundown(&inst->requests);
    WriteCardInitState(slot_index);
    return failure != nullptr ? status : STATUS_SUCCESS;
}

}  // namespace

NtStatus AddDevice(DriverObject* driver, DeviceObject* pdo) {
    DriverGlobals* g = Globals();
    if (g == nullptr) return STATUS_UNSUCCESSFUL;
    UnicodeString link{};
    UnicodeString reference;
    InitUnicodeString(&reference, kInterfaceReference);
    NtStatus registered = RegisterDeviceInterface(pdo, &kInterfaceClass, &reference, &link);
    if (!NtSuccess(registered)) return registered;
    SetDeviceInterfaceState(&link, true);
    Handle state = nullptr;
    if (NtSuccess(OpenStateKey(&link, &state))) {
        UnicodeString name;
        InitUnicodeString(&name, u"Nelvo 8");
        SetString(state, u"DisplayName", &name);
    }
    int index = -1;
    for (int i = 0; i < kMaxCards; ++i) {
        if (g->slots[i].pdo == nullptr) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        if (state != nullptr) {
            UnicodeString msg;
            InitUnicodeString(&msg, kMsgMaxCards);
            SetString(state, u"InitMsg", &msg);
            RegCloseKey(state);
        }
        // Nothing of the refused card stays: no slot, no link, no open key.
        FreeUnicodeString(&link);
        return STATUS_UNSUCCESSFUL;
    }
    if (state != nullptr) RegCloseKey(state);
    CardSlot& slot = g->slots[index];
    slot.pdo = pdo;
    slot.stack_top = GetAttachedDeviceReference(pdo);
    slot.state = CardInitState{};
    slot.state.card_id = -1;
    slot.state.init_major = registered;
    SetMessage(&slot.state, u"");
    slot.interface_link = link;
    NtStatus status = pc::PcAddAdapterDevice(driver, pdo, StartDevice, kMaxSubdevices, kDeviceExtensionSize);
    if (!NtSuccess(status)) {
        slot.state.init_major = status;
        WriteCardInitState(static_cast<uint32_t>(index));
        ReleaseSlot(g, index);
        return status;
    }
    return STATUS_SUCCESS;
}

NtStatus StartDevice(DeviceObject* fdo, Irp* irp, const ResourceList* resources) {
    (void)irp;
    DriverGlobals* g = Globals();
    if (g == nullptr) return STATUS_UNSUCCESSFUL;
    if (WaitForSingleObject(&g->card_start_mutex, nullptr) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    int index = FindSlotOfStack(g, fdo);
    if (index < 0) {
        ReleaseMutex(&g->card_start_mutex);
        return STATUS_UNSUCCESSFUL;
    }
    CardSlot& slot = g->slots[index];
    // A start after a stop (the system rebalancing resources) brings back the card the slot
    // holds: the same instance, number, control device and key, with the resources of this
    // start. Whatever a stop, or a start that failed, left of it goes first.
    CardInstance* existing = CardOfStack(g, fdo);
    if (existing != nullptr) {
        if (existing->started != 0) {
            ReleaseMutex(&g->card_start_mutex);
            return STATUS_SUCCESS;
        }
        StopForRestart(existing);
        slot.state = CardInitState{};
        slot.state.card_id = -1;
        SetMessage(&slot.state, u"");
    }
    IdentifyResult result = kIdentifyMatch;
    HardwareIdentity identity{};
    const char16_t* display_name = nullptr;
    NtStatus status =
        IdentifyHardware(g, slot.pdo, static_cast<uint32_t>(index), &result, &identity, &display_name);
    ++slot.state.init_stage;
    if (!NtSuccess(status)) {
        slot.state.init_major = status;
        SetMessage(&slot.state, kMsgNotIdentified);
        WriteCardInitState(static_cast<uint32_t>(index));
    } else {
        status = CreateNewCardInstance(g, fdo, static_cast<uint32_t>(index), resources, result, identity,
                                       display_name, existing);
    }
    ReleaseMutex(&g->card_start_mutex);
    return status;
}

NtStatus WriteCardInitState(uint32_t slot_index) {
    DriverGlobals* g = Globals();
    if (g == nullptr || slot_index >= kMaxCards) return STATUS_INVALID_PARAMETER;
    CardSlot& slot = g->slots[slot_index];
    Handle key = nullptr;
    NtStatus status = OpenStateKey(&slot.interface_link, &key);
    if (!NtSuccess(status)) return status;
    const CardInitState& s = slot.state;
    RegSetDword(key, u"CardId", static_cast<uint32_t>(s.card_id));
    RegSetDword(key, u"InitStage", static_cast<uint32_t>(s.init_stage));
    RegSetDword(key, u"InitMajor", static_cast<uint32_t>(s.init_major));
    RegSetDword(key, u"InitMinor", static_cast<uint32_t>(s.init_minor));
    status = SetString(key, u"InitMsg", &s.init_msg);
    RegCloseKey(key);
    return status;
}

void StopCard(CardInstance* inst) {
    if (inst == nullptr || inst->core == nullptr) return;
    CardCore* core = inst->core;
    if (core->hardware_ready) {
        // Every channel the card drives, not only its own eight: a claim left behind would keep
        // the channel from every other card for good.
        for (uint32_t channel = 0; channel < 32; ++channel) {
            if ((core->sync_bus.tdm_mask >> channel & 1) != 0) SetTdmChannel(core, channel, false);
        }
        // Clients may still hold pairs: the card stops reading and writing the ring here, since
        // the ring goes with the core.
        HaltDma(core);
        core->position.state = 0;
    }
    // Whether the card started or not: a card in firmware-update mode may still hold claims a
    // former run under its number left behind.
    ReleaseAllTdmClaims(core);
    if (inst->interrupt_connected) {
        SuspendTimerAndWait(core);
        DisconnectInterrupt(inst->interrupt);
        inst->interrupt = nullptr;
        // A DPC the routine queued before the disconnect may still be queued, or running on
        // another processor: the core and the ring it serves must outlive it.
        QuiesceCardDpc(inst);
        RemoveTimerCard(core);
        inst->interrupt_connected = 0;
    }
}

namespace {

// What every way out of service shares, under the control mutex. No program keeps a window on
// the card while it stops (a write through one could start it again) nor a view of the card's
// buffers; the buffers go once the card no longer runs.
void TakeOutOfService(CardInstance* inst) {
    DriverGlobals* g = inst->globals;
    TakeCardViews(g, inst);
    StopCard(inst);
    FreeCardBuffers(g, inst);
}

}  // namespace

void StopForRestart(CardInstance* inst) {
    DriverGlobals* g = inst->globals;
    // Hosts lose the card's pairs before anything of it stops.
    AsioUnregisterCardDevices(inst);
    CloseToRequests(inst, false);
    WaitForSingleObject(&g->control_mutex, nullptr);
    TakeOutOfService(inst);
    DestroyCore(inst);
    // The start that follows may bring other resources.
    UnmapResources(inst);
    inst->started = 0;
    inst->audio_adapter = nullptr;
    ReleaseMutex(&g->control_mutex);
}

void TakeDownCard(CardInstance* inst) {
    DriverGlobals* g = inst->globals;
    AsioUnregisterCardDevices(inst);
    CloseToRequests(inst, true);
    WaitForSingleObject(&g->control_mutex, nullptr);
    TakeOutOfService(inst);
    DestroyCore(inst);
    ReleaseMutex(&g->control_mutex);
}

void DestroyCore(CardInstance* inst) {
    CardCore* core = inst->core;
    if (core == nullptr) return;
    // The adapter device may outlive the core by a few requests.
    if (inst->fdo != nullptr) pc::PcRegisterAdapterPowerManagement(inst->fdo, pc::AdapterPowerManagement{});
    // The wave filters let their streams' pairs go while the pairs exist; the card DPC that
    // served them is quiesced by now.
    UnbindWaveFilters(inst);
    // The worker stops before the parameters are saved, so no housekeeping changes them after.
    StopCardWorker(core);
    SaveCardParameters(core);
    UnicodeString devices{};
    char16_t buffer[256];
    if (NtSuccess(BuildKeyPath(&inst->registry_path, u"\\Devices", kNoNameIndex, &devices, buffer))) {
        RegDeleteTree(&devices);
    }
    DestroyCardCore(inst);
}

void DestroyInstance(CardInstance* inst) {
    DriverGlobals* g = inst->globals;
    // A request may be about to look at the card through a link still set (a bring-up that
    // failed at its first stage comes here directly).
    CloseToRequests(inst, true);
    QuiesceCardDpc(inst);
    DeleteControlDevice(&inst->control_device[0]);
    UnmapResources(inst);
    WaitForSingleObject(&g->control_mutex, nullptr);
    if (inst->prev != nullptr) {
        inst->prev->next = inst->next;
    } else if (g->cards == inst) {
        g->cards = inst->next;
    }
    if (inst->next != nullptr) inst->next->prev = inst->prev;
    ReleaseMutex(&g->control_mutex);
    if (inst->fdo != nullptr) {
        auto* fd = reinterpret_cast<ControlDeviceDescriptor*>(static_cast<uint8_t*>(inst->fdo->DeviceExtension) +
                                                              kPortClsReserved);
        const Irql old = AcquireSpinLock(&g->card_lock);
        *fd = ControlDeviceDescriptor{};
        ReleaseSpinLock(&g->card_lock, old);
    }
    // The framework keeps the filters until the adapter device goes, and a program's open
    // filter longer; they no longer reach the card.
    ReleaseWaveFilters(inst);
    ReleaseMidiFilters(inst);
    FreePool(inst, kTagCardInstance);
}

void RemoveCard(CardInstance* inst) {
    DriverGlobals* g = inst->globals;
    uint32_t index = inst->slot;
    CardSlot& slot = g->slots[index];
    if (slot.interface_link.Buffer != nullptr) {
        SetDeviceInterfaceState(&slot.interface_link, false);
        if (slot.state.init_major >= 0) {
            Handle key = nullptr;
            if (NtSuccess(OpenStateKey(&slot.interface_link, &key))) {
                RegDeleteKey(key);
                RegCloseKey(key);
            }
        }
    }
    // No request finds the card from here on, and those under way end before anything of it
    // goes. The walks of the card list (control requests, the process-exit notice) hold the
    // control mutex; none may meet this card half gone.
    TakeDownCard(inst);
    WaitForSingleObject(&g->control_mutex, nullptr);
    DestroyInstance(inst);
    ReleaseSlot(g, static_cast<int>(index));
    ReleaseMutex(&g->control_mutex);
}

CardPnpState* PnpStateOf(DeviceObject* fdo) {
    DriverGlobals* g = Globals();
    const int index = g != nullptr && fdo != nullptr ? FindSlotOfStack(g, fdo) : -1;
    return index >= 0 ? &g->slots[index].pnp : nullptr;
}

NtStatus AudioDeviceRequest(DeviceObject* device, Irp* irp) {
    DriverGlobals* g = Globals();
    IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
    if (g == nullptr) return pc::PcDispatchIrp(device, irp);
    const int index = FindSlotOfStack(g, device);
    // A control file outlives its card when its handle stays open past a removal; the adapter
    // device's descriptor then names no card, and the dispatch answers as for a card that is
    // not there.
    const ControlDeviceDescriptor* d = DescriptorOf(device);
    if (IsControlFile(g, stack->File)) return ServeCardControl(g, d, irp);
    if (stack->MajorFunction == IRP_MJ_CREATE && index >= 0 && NamesControlFile(stack->File)) {
        stack->File->FsContext = nullptr;
        stack->File->FsContext2 = g;
        return ServeCardControl(g, d, irp);
    }
    return pc::PcDispatchIrp(device, irp);
}

NtStatus CardPnp(DeviceObject* device, Irp* irp) {
    DriverGlobals* g = Globals();
    IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
    if (g == nullptr || stack->MajorFunction != IRP_MJ_PNP) return pc::PcDispatchIrp(device, irp);
    const int index = FindSlotOfStack(g, device);
    CardInstance* inst = CardOfStack(g, device);
    CardCore* core = inst != nullptr ? inst->core : nullptr;
    CardPnpState* pnp = PnpStateOf(device);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_REMOVE_DEVICE:
            // A card that streams or plays for an ASIO session stays: its clients would lose it
            // in the middle of their work.
            if (CardInUseCount(core) != 0) return Refuse(irp, STATUS_UNSUCCESSFUL);
            if (pnp != nullptr) pnp->remove_pending = 1;
            break;
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            if (pnp != nullptr) pnp->remove_pending = 0;
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
            // A card that never started has no clients whose work a stop could break, and
            // nothing to stop.
            if (inst != nullptr && inst->started) {
                if (CardInUseCount(core) != 0) return Refuse(irp, STATUS_UNSUCCESSFUL);
                if (pnp != nullptr) pnp->stop_pending = 1;
            }
            break;
        case IRP_MN_CANCEL_STOP_DEVICE:
            if (pnp != nullptr) pnp->stop_pending = 0;
            break;
        // Removal and stop cannot fail today, so they always go on to the framework.
        case IRP_MN_REMOVE_DEVICE:
            if (inst != nullptr) {
                RemoveCard(inst);
            } else if (index >= 0) {
                ReleaseSlot(g, index);
            }
            break;
        // A stop gives the card's hardware back until the start that follows; the card keeps its
        // number and its control device for it.
        case IRP_MN_STOP_DEVICE:
            if (inst != nullptr) StopForRestart(inst);
            if (pnp != nullptr) pnp->stop_pending = 0;
            break;
        // The card is off the bus: it stops and no program keeps a view of it, but its objects
        // stay for the requests under way until the removal that follows.
        case IRP_MN_SURPRISE_REMOVAL:
            if (inst != nullptr) {
                WaitForSingleObject(&g->control_mutex, nullptr);
                TakeOutOfService(inst);
                ReleaseMutex(&g->control_mutex);
            }
            break;
        default:
            break;
    }
    return pc::PcDispatchIrp(device, irp);
}

int32_t HardwareStart(CardCore* core) {
    if (core == nullptr || core->instance == nullptr) return kStageNoCore;
    if (core->started != 0) return kStageOk;
    const CardInfo* info = CardInfoRecord(core->card_number);
    if (info == nullptr) return kStageNoCore;

    WriteRegister(core, kRegDmaBase, static_cast<uint32_t>(core->instance->dma_logical & 0xFFFFFFFFu));
    SetBits(core, kRegCardControl, kCardControlStart);
    const BlockRequest request{info->dma_num_blocks, info->accept_any_rev_id, info->force_fw_upload,
                               info->dma_loopback};
    // The block count is shared: the other cards' rings and the ASIO sessions keep the one in force.
    SetStartingCardBlocks(core, &request);

    if ((ReadRegister(core, kRegStatus) & kStatusErrorBits) != 0) return kStageStatusError;
    core->hardware_ready = 1;

    for (WaveGroup& group : core->groups) group.active = 1;
    ApplyClockSettings(core);
    for (WaveGroup& group : core->groups) {
        if (group.start_hook != nullptr) group.start_hook(core, &group);
    }
    return kStageOk;
}

}  // namespace nelvo8
