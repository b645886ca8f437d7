/*
 * Sets up and runs the adapter device that the port drivers hang from. PcInitializeAdapterDriver
 * routes every major function of the driver to PcDispatchIrp. PcAddAdapterDevice then creates the
 * device, writes an AdapterRecord into the start of its extension and attaches it above the
 * physical device. PcDispatchIrp finds that record by its magic value and handles plug-and-play,
 * power and WMI requests. Starting runs the lower drivers first and the adapter's start routine
 * after them, and removal tears the device down. Every other request is refused.
 */
#include "platform/portcls/portcls.h"

#include "platform/portcls/internal.h"

namespace pc {

using namespace kern;

namespace {

// RecordOf accepts an extension as an AdapterRecord only when it begins with this value, so
// devices this file did not create are turned away.
constexpr uint32_t kAdapterMagic = 0x50436164;  // "PCad"

// The framework's record of an adapter device, in the first bytes of its extension.
struct AdapterRecord {
    uint32_t magic;
    uint32_t max_subdevices;
    StartDeviceRoutine start;
    DeviceObject* pdo;
    DeviceObject* lower;
    bool started;
    AdapterPowerManagement power;
};
// PcAddAdapterDevice refuses extensions smaller than kFrameworkExtensionBytes, so the record
// always fits at the start of the extension.
static_assert(sizeof(AdapterRecord) <= kFrameworkExtensionBytes);

// Gives null for a null device, a missing extension or a wrong magic value, and every caller
// treats null as "not an adapter device".
AdapterRecord* RecordOf(DeviceObject* device) {
    if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
    auto* r = static_cast<AdapterRecord*>(device->DeviceExtension);
    return r->magic == kAdapterMagic ? r : nullptr;
}

void FrameworkUnload(DriverObject*) {}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this level, so the IRP comes back
// to ForwardAndWait's caller, which completes it itself.
NtStatus SignalOnCompletion(DeviceObject*, Irp*, void* context) {
    SetEvent(static_cast<Event*>(context));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits until the lower driver has finished with it; the request
// stays ours.
NtStatus ForwardAndWait(AdapterRecord* record, Irp* irp) {
    Event done;
    InitializeEvent(&done, EventType::Notification, false);
    CopyCurrentIrpStackLocationToNext(irp);
    SetCompletionRoutine(irp, SignalOnCompletion, &done, true, true, true);
    NtStatus status = CallDriver(record->lower, irp);
    // When the call did not pend, the completion routine has already run and the returned status
    // is final, so there is no wait.
    if (status == STATUS_PENDING) {
        WaitForSingleObject(&done, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// Without a completion routine the lower driver completes the request, so the caller must not
// touch irp afterwards.
NtStatus PassDown(AdapterRecord* record, Irp* irp) {
    SkipCurrentIrpStackLocation(irp);
    return CallDriver(record->lower, irp);
}

NtStatus Complete(Irp* irp, NtStatus status) {
    irp->IoStatus.Status = status;
    CompleteRequest(irp, 0);
    return status;
}

NtStatus HandlePnp(DeviceObject* device, AdapterRecord* record, Irp* irp) {
    IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        // The lower drivers must start before the adapter's start routine sees the translated
        // resources. The IRP is then completed here with the start routine's status.
        case IRP_MN_START_DEVICE: {
            NtStatus status = ForwardAndWait(record, irp);
            if (NtSuccess(status)) {
                status = record->start(device, irp, stack->Parameters.StartDevice.AllocatedResourcesTranslated);
                record->started = NtSuccess(status);
            }
            return Complete(irp, status);
        }
        // Subdevices go before the request travels down. lower is copied out because DeleteDevice
        // frees the extension that holds the record.
        case IRP_MN_REMOVE_DEVICE: {
            detail::RemoveSubdevices(device);
            irp->IoStatus.Status = STATUS_SUCCESS;
            DeviceObject* lower = record->lower;
            NtStatus status = PassDown(record, irp);
            DetachDevice(lower);
            DeleteDevice(device);
            return status;
        }
        // The status is set to success before passing down, so lower drivers see the request as
        // handled by this device.
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            record->started = false;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(record, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(record, irp);
        // Other minor codes pass down with their status untouched.
        default:
            return PassDown(record, irp);
    }
}

// Device power requests go to the adapter's power management first; a refused query ends
// there. System power requests only pass.
NtStatus HandlePower(AdapterRecord* record, Irp* irp) {
    IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
    const AdapterPowerManagement& pm = record->power;
    // PcRegisterAdapterPowerManagement accepts the two callbacks only as a pair, so a non-null
    // query means both callbacks are present.
    if (stack->Parameters.Power.Type == 1 && pm.query != nullptr) {
        uint32_t state = stack->Parameters.Power.State;
        if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
            NtStatus status = pm.query(pm.context, state);
            // A refused query is completed here with the adapter's status and never reaches the
            // lower drivers.
            if (!NtSuccess(status)) return Complete(irp, status);
        } else if (stack->MinorFunction == IRP_MN_SET_POWER && pm.change != nullptr) {
            pm.change(pm.context, state);
        }
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(record, irp);
}

}  // namespace

namespace detail {
// Returns false and leaves both outputs untouched for a device without a record.
bool AdapterInfo(DeviceObject* fdo, DeviceObject** pdo, uint32_t* max_subdevices) {
    AdapterRecord* record = RecordOf(fdo);
    if (record == nullptr) return false;
    *pdo = record->pdo;
    *max_subdevices = record->max_subdevices;
    return true;
}
}  // namespace detail

NtStatus PcRegisterAdapterPowerManagement(DeviceObject* fdo, const AdapterPowerManagement& power) {
    AdapterRecord* record = RecordOf(fdo);
    if (record == nullptr) return STATUS_INVALID_PARAMETER;
    // The two callbacks must be both set or both null; registering two nulls clears the adapter's
    // power handling.
    if ((power.query == nullptr) != (power.change == nullptr)) return STATUS_INVALID_PARAMETER;
    record->power = power;
    return STATUS_SUCCESS;
}

NtStatus PcInitializeAdapterDriver(DriverObject* driver, const UnicodeString* registry_path,
                                   AddDeviceRoutine add_device) {
    if (driver == nullptr || registry_path == nullptr || add_device == nullptr) return STATUS_INVALID_PARAMETER;
    for (auto& fn : driver->MajorFunction) fn = PcDispatchIrp;
    driver->DriverUnload = FrameworkUnload;
    driver->AddDevice = add_device;
    return STATUS_SUCCESS;
}

NtStatus PcAddAdapterDevice(DriverObject* driver, DeviceObject* pdo, StartDeviceRoutine start,
                            uint32_t max_subdevices, uint32_t extension_size) {
    // The extension must at least hold the AdapterRecord, which takes its first bytes.
    if (driver == nullptr || pdo == nullptr || start == nullptr || extension_size < kFrameworkExtensionBytes) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceObject* fdo = nullptr;
    // Audio adapter devices are of the kernel-streaming type.
    constexpr uint32_t kDeviceTypeKs = 0x2F;
    NtStatus status = CreateDevice(driver, extension_size, nullptr, kDeviceTypeKs, 0, false, &fdo);
    if (!NtSuccess(status)) return status;
    auto* record = static_cast<AdapterRecord*>(fdo->DeviceExtension);
    record->magic = kAdapterMagic;
    record->max_subdevices = max_subdevices;
    record->start = start;
    record->pdo = pdo;
    // If the attach fails, the new device is deleted, so a failed add leaves nothing behind.
    record->lower = AttachDeviceToDeviceStack(fdo, pdo);
    if (record->lower == nullptr) {
        DeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    // One more stack location than the lower device, so that forwarded IRPs have a location for
    // the next driver.
    fdo->StackSize = static_cast<int8_t>(record->lower->StackSize + 1);
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NtStatus PcDispatchIrp(DeviceObject* device, Irp* irp) {
    AdapterRecord* record = RecordOf(device);
    // A device without a record still gets its IRP completed, with an error status.
    if (record == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            return HandlePnp(device, record, irp);
        case IRP_MJ_POWER:
            return HandlePower(record, irp);
        case IRP_MJ_SYSTEM_CONTROL:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(record, irp);
        default:
            // No audio subdevice is registered yet, so nothing on the adapter device answers.
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace pc
