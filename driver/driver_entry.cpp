/*
 * Registers the driver with the port class framework, then takes over unload and the create,
 * close, read, write, device-control and cleanup requests, and builds the driver-wide globals:
 * mutexes, the parameters registry path, the timer service, the system and ASIO control devices
 * and a process-end notification. DriverDispatch hands a control device's requests to its handler,
 * under that device's lock routine if it has one, and passes everything else to the card's audio
 * path. Every failure after the globals are allocated ends in Cleanup, which also runs at unload
 * before the framework's own unload routine.
 */
#include "driver/driver_entry.h"

#include <cstring>

#include "driver/asio/asio.h"
#include "driver/bringup.h"
#include "driver/control_device.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/control/card_control.h"
#include "driver/support/kernel_string.h"
#include "driver/core/parameters.h"
#include "driver/support/pool_tags.h"
#include "driver/control/shared_memory.h"
#include "driver/core/timer_service.h"
#include "nelvo8/asio_device.h"
#include "platform/portcls/portcls.h"

namespace nelvo8 {

using namespace kern;

// The descriptor must fit in the device extension after the bytes the port class framework keeps
// for itself.
static_assert(sizeof(ControlDeviceDescriptor) <= kDeviceExtensionSize - kPortClsReserved);
static_assert(kPortClsReserved == pc::kFrameworkExtensionBytes);

namespace {

// The framework's unload routine, saved before DriverUnload replaces it so that unload can still
// chain to it.
UnloadRoutine g_framework_unload = nullptr;

constexpr uint32_t kSystemDeviceType = 0xC210;

// Phase 0 waits for the control mutex and any other phase releases it; DriverDispatch passes 0
// before the handler and 1 after it.
void ControlMutexLock(void* context, int phase) {
    auto* globals = static_cast<DriverGlobals*>(context);
    if (phase == 0) {
        WaitForSingleObject(&globals->control_mutex, nullptr);
    } else {
        ReleaseMutex(&globals->control_mutex);
    }
}

// Returns the status it completes with, so a dispatch routine can return the call's result
// directly.
NtStatus CompleteWith(Irp* irp, NtStatus status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    CompleteRequest(irp, 0);
    return status;
}

// The system device answers nothing, the open included.
NtStatus SystemRequest(DeviceObject*, Irp* irp) {
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Requests to a control device go to its handler; everything else reaches a card's adapter
// device, where only the card's control files are ours.
NtStatus DriverDispatch(DeviceObject* device, Irp* irp) {
    ControlDeviceDescriptor* d = DescriptorOf(device);
    // A device with no descriptor, name stem or handler is treated as a card's adapter device.
    if (d == nullptr || d->name_stem == nullptr || d->handler == nullptr) return AudioDeviceRequest(device, irp);
    // The ASIO device leaves lock_routine unset, so its handler runs here without the control
    // mutex.
    if (d->lock_routine != nullptr) d->lock_routine(d->lock_context, 0);
    NtStatus status = d->handler(device, irp);
    if (d->lock_routine != nullptr) d->lock_routine(d->lock_context, 1);
    return status;
}

void DriverUnload(DriverObject* driver);

void Cleanup(DriverGlobals* globals) {
    // Every card is taken down before any instance is destroyed; the while loop ends only because
    // each DestroyInstance removes the head of the list.
    for (CardInstance* inst = globals->cards; inst != nullptr; inst = inst->next) TakeDownCard(inst);
    while (globals->cards != nullptr) DestroyInstance(globals->cards);
    // Length stays 0 in the zeroed globals when DriverEntry failed before building the path.
    if (globals->parameters_path.Length != 0) {
        UnicodeString devices{};
        char16_t buffer[256];
        if (NtSuccess(BuildKeyPath(&globals->parameters_path, u"\\Devices", kNoNameIndex, &devices, buffer))) {
            RegDeleteTree(&devices);
        }
    }
    // process_notify is 1 only when registration succeeded, so a routine that was never registered
    // is not removed.
    if (globals->process_notify != 0) SetProcessNotifyRoutine(ControlProcessEnded, true);
    FreeAllSharedMemory(globals);
    AsioUnload();
    DeleteControlDevice(&globals->asio_device);
    DeleteControlDevice(&globals->system_device);
    TeardownTimerService(globals);
    // Globals are cleared before they are freed, so DriverUnload's null check does not reach freed
    // memory.
    SetGlobals(nullptr);
    FreePool(globals, kTagDriverGlobals);
}

void DriverUnload(DriverObject* driver) {
    if (Globals() != nullptr) Cleanup(Globals());
    if (g_framework_unload != nullptr) g_framework_unload(driver);
}

}  // namespace

NtStatus DriverEntry(DriverObject* driver, const UnicodeString* registry_path) {
    NtStatus status = pc::PcInitializeAdapterDriver(driver, registry_path, AddDevice);
    if (!NtSuccess(status)) return status;
    // The framework's unload routine is saved here, then replaced with ours.
    g_framework_unload = driver->DriverUnload;
    driver->DriverUnload = DriverUnload;
    driver->MajorFunction[IRP_MJ_PNP] = CardPnp;
    for (uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP}) {
        driver->MajorFunction[major] = DriverDispatch;
    }
    int64_t frequency = 0;
    QueryPerformanceCounter(&frequency);
    // A zero frequency fails the load before anything has been allocated.
    if (frequency == 0) return STATUS_INSUFFICIENT_RESOURCES;

    auto* globals = static_cast<DriverGlobals*>(AllocatePoolZero(PoolType::NonPaged, sizeof(DriverGlobals),
                                                                  kTagDriverGlobals));
    if (globals == nullptr) return STATUS_NO_MEMORY;
    SetGlobals(globals);
    InitDmaGlobals(&globals->dma);
    GetVersion(&globals->os);
    globals->driver = driver;
    InitializeMutex(&globals->control_mutex, 0);
    InitializeMutex(&globals->stream_mutex, 0);
    InitializeMutex(&globals->card_start_mutex, 0);
    InitializeSpinLock(&globals->card_lock);
    InitializeMutex(&globals->asio_mutex, 1);
    InitializeEvent(&globals->asio_event, EventType::Synchronization, false);
    // A card_id of -1 marks a slot that no card holds.
    for (auto& slot : globals->slots) slot.state.card_id = -1;

    // The path buffer holds 255 UTF-16 units; a registry path too long for it fails the append and
    // the load with it.
    globals->parameters_path = {0, 255 * sizeof(char16_t), globals->parameters_path_buffer};
    status = AppendUnicodeString(&globals->parameters_path, registry_path);
    if (NtSuccess(status)) status = AppendUnicodeText(&globals->parameters_path, u"\\parameters");
    Handle key = nullptr;
    // The key is only created so that it exists; it is closed again before the parameters are read
    // from it.
    if (NtSuccess(status)) status = RegCreateKey(&key, &globals->parameters_path, REG_OPTION_NON_VOLATILE, nullptr);
    if (NtSuccess(status)) {
        RegCloseKey(key);
        LoadDriverParameters(globals);
        // The timer interval comes from the parameters that LoadDriverParameters has just read.
        status = InitTimerService(globals, globals->timer_service.interval_us);
    }
    if (NtSuccess(status)) {
        ControlDeviceDescriptor sys{};
        sys.device_type = kSystemDeviceType;
        sys.name_stem = u"nelvo8Sys";
        sys.lock_routine = ControlMutexLock;
        sys.handler = SystemRequest;
        sys.lock_context = globals;
        status = CreateControlDevice(&sys, &globals->system_device);
    }
    if (NtSuccess(status)) {
        ControlDeviceDescriptor asio{};
        asio.device_type = kAsioDeviceType;
        asio.name_stem = u"nelvo8Asio";
        asio.handler = AsioDeviceRequest;
        asio.lock_context = globals;
        status = CreateControlDevice(&asio, &globals->asio_device);
        if (NtSuccess(status)) status = RecordDevice(&globals->parameters_path, globals->asio_device);
    }
    // What a control program leaves mapped or attached goes when it ends.
    if (NtSuccess(status)) {
        status = SetProcessNotifyRoutine(ControlProcessEnded, false);
        globals->process_notify = NtSuccess(status) ? 1 : 0;
    }
    if (!NtSuccess(status)) {
        // Cleanup also frees the globals and clears the pointer to them.
        Cleanup(globals);
        return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace nelvo8
