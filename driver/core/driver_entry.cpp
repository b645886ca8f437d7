/*
 * Loads and unloads the driver. DriverEntry lets the audio port framework set up the adapter
 * driver, takes over its unload routine and the control request slots, then allocates the globals,
 * prepares the parameters key and timer service, creates the system and ASIO control devices and
 * registers the process-end callback. Each control device keeps a descriptor in its extension
 * after the framework's reserved bytes; DriverDispatch uses it to tell control devices from card
 * devices. Any failure after allocation, and every unload, runs Cleanup.
 */
#include "driver/core/driver_entry.h"

#include <cstring>

#include "driver/core/bringup.h"
#include "driver/core/card_control.h"
#include "driver/core/kernel_string.h"
#include "driver/core/parameters.h"
#include "driver/core/pool_tags.h"
#include "driver/core/shared_memory.h"
#include "driver/core/timer_service.h"
#include "platform/portcls/portcls.h"

namespace nelvo8 {

using namespace kern;

// The descriptor must fit in the extension after the bytes the framework keeps at its start, and
// that reserved size must equal the framework's own.
static_assert(sizeof(ControlDeviceDescriptor) <= kDeviceExtensionSize - kPortClsReserved);
static_assert(kPortClsReserved == pc::kFrameworkExtensionBytes);

namespace {

// Set in DriverEntry and cleared by Cleanup before the memory is freed; Globals() hands it out.
DriverGlobals* g_globals = nullptr;
// Chained after Cleanup in DriverUnload.
UnloadRoutine g_framework_unload = nullptr;

constexpr uint32_t kSystemDeviceType = 0xC210;
constexpr uint32_t kAsioDeviceType = 0xC216;
constexpr uint32_t kNameCharacters = 64;

// Lock routine of the system device: phase 0 waits for the globals' control mutex, any other phase
// releases it; DriverDispatch calls it with 0 before the handler and 1 after.
void ControlMutexLock(void* context, int phase) {
    auto* globals = static_cast<DriverGlobals*>(context);
    if (phase == 0) {
        WaitForSingleObject(&globals->control_mutex, nullptr);
    } else {
        ReleaseMutex(&globals->control_mutex);
    }
}

// Completes the request with no data and returns the same status, so a dispatch routine can return
// it directly.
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

// The ASIO device protocol is not served yet: every request is refused until it is.
NtStatus AsioRequest(DeviceObject*, Irp* irp) {
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Requests to a control device go to its handler; everything else reaches a card's adapter
// device, where only the card's control files are ours.
NtStatus DriverDispatch(DeviceObject* device, Irp* irp) {
    ControlDeviceDescriptor* d = DescriptorOf(device);
    // An extension without a created descriptor that has a name stem and a handler belongs to a
    // card's adapter device.
    if (d == nullptr || d->name_stem == nullptr || d->handler == nullptr) return AudioDeviceRequest(device, irp);
    if (d->lock_routine != nullptr) d->lock_routine(d->context1, 0);
    NtStatus status = d->handler(device, irp);
    if (d->lock_routine != nullptr) d->lock_routine(d->context1, 1);
    return status;
}

void DriverUnload(DriverObject* driver);

void Cleanup(DriverGlobals* globals) {
    for (CardInstance* inst = globals->cards; inst != nullptr; inst = inst->next) {
        StopCard(inst);
        DestroyCore(inst);
    }
    while (globals->cards != nullptr) DestroyInstance(globals->cards);
    // An empty parameters path means DriverEntry never built it, and then there is no Devices
    // subkey to delete.
    if (globals->parameters_path.Length != 0) {
        UnicodeString devices{};
        char16_t buffer[256];
        if (NtSuccess(BuildKeyPath(&globals->parameters_path, u"\\Devices", kNoNameIndex, &devices, buffer))) {
            RegDeleteTree(&devices);
        }
    }
    // Removes the callback only if DriverEntry registered it; true asks for removal.
    if (globals->process_notify != 0) SetProcessNotifyRoutine(ControlProcessEnded, true);
    FreeAllSharedMemory(globals);
    DeleteControlDevice(&globals->asio_device);
    DeleteControlDevice(&globals->system_device);
    TeardownTimerService(globals);
    // Cleared before the free, so Globals() never returns the freed block.
    g_globals = nullptr;
    FreePool(globals, kTagDriverGlobals);
}

void DriverUnload(DriverObject* driver) {
    // Null when DriverEntry already ran Cleanup or never allocated the globals.
    if (g_globals != nullptr) Cleanup(g_globals);
    if (g_framework_unload != nullptr) g_framework_unload(driver);
}

}  // namespace

DriverGlobals* Globals() {
    return g_globals;
}

ControlDeviceDescriptor* DescriptorOf(DeviceObject* device) {
    if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
    auto* d = reinterpret_cast<ControlDeviceDescriptor*>(static_cast<uint8_t*>(device->DeviceExtension) +
                                                         kPortClsReserved);
    // Only extensions filled by CreateControlDevice carry created == 1; any other device yields
    // nullptr.
    return d->created == 1 ? d : nullptr;
}

// Joins base, sub and, unless number is kNoNameIndex, its decimal digits; buffer must hold 256
// characters, 255 of text and the terminator written on success.
NtStatus BuildKeyPath(const UnicodeString* base, const char16_t* sub, uint32_t number, UnicodeString* out,
                      char16_t* buffer) {
    out->Buffer = buffer;
    out->Length = 0;
    out->MaximumLength = 255 * sizeof(char16_t);
    NtStatus s = AppendUnicodeString(out, base);
    if (NtSuccess(s)) s = AppendUnicodeText(out, sub);
    if (NtSuccess(s) && number != kNoNameIndex) {
        char16_t digits[12];
        UnicodeString n{0, sizeof(digits), digits};
        s = IntegerToUnicodeString(number, 10, &n);
        if (NtSuccess(s)) s = AppendUnicodeString(out, &n);
    }
    if (NtSuccess(s)) buffer[out->Length / sizeof(char16_t)] = u'\0';
    return s;
}

NtStatus CreateControlDevice(const ControlDeviceDescriptor* descriptor, DeviceObject** device) {
    DriverGlobals* globals = g_globals;
    if (globals == nullptr || descriptor == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
    NtStatus status = STATUS_UNSUCCESSFUL;
    // Tries indices 0 through kMaxNameIndex; a failed create moves on to the next index, and when
    // all fail the last status is returned.
    for (uint32_t index = 0; index <= kMaxNameIndex; ++index) {
        char16_t* name_text = BuildName(u"\\Device\\", descriptor->name_stem, index);
        if (name_text == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        UnicodeString name;
        InitUnicodeString(&name, name_text);
        DeviceObject* dev = nullptr;
        status = CreateDevice(globals->driver, kDeviceExtensionSize, &name, descriptor->device_type, 0, false, &dev);
        if (!NtSuccess(status)) {
            FreeName(&name_text);
            continue;
        }
        dev->Flags |= DO_BUFFERED_IO;
        dev->AlignmentRequirement = 0;
        if (descriptor->dpc_routine != nullptr) InitializeDpcRequest(dev, descriptor->dpc_routine);
        std::memset(dev->DeviceExtension, 0, kDeviceExtensionSize);
        auto* d = reinterpret_cast<ControlDeviceDescriptor*>(static_cast<uint8_t*>(dev->DeviceExtension) +
                                                       kPortClsReserved);
        *d = *descriptor;
        d->created = 1;
        d->name_index = index;
        d->symbolic_link = {};
        // The link: "\DosDevices\" + the name without "\Device\".
        status = NewString(&d->symbolic_link, kNameCharacters);
        if (NtSuccess(status)) status = AppendUnicodeText(&d->symbolic_link, u"\\DosDevices\\");
        // name_text + 8 skips the eight characters of \Device\, so the link ends in the same name
        // as the device.
        if (NtSuccess(status)) status = AppendUnicodeText(&d->symbolic_link, name_text + 8);
        if (NtSuccess(status)) status = CreateSymbolicLink(&d->symbolic_link, &name);
        FreeName(&name_text);
        // A link failure ends the search at once instead of trying another index.
        if (!NtSuccess(status)) {
            FreeString(&d->symbolic_link);
            DeleteDevice(dev);
            return status;
        }
        // Cleared only after the link exists, so the device is usable only when fully set up.
        dev->Flags &= ~DO_DEVICE_INITIALIZING;
        *device = dev;
        return STATUS_SUCCESS;
    }
    return status;
}

NtStatus RecordDevice(const UnicodeString* key_path, DeviceObject* device) {
    ControlDeviceDescriptor* d = DescriptorOf(device);
    if (d == nullptr || key_path == nullptr) return STATUS_INVALID_PARAMETER;
    UnicodeString devices{};
    char16_t buffer[256];
    NtStatus status = BuildKeyPath(key_path, u"\\Devices", kNoNameIndex, &devices, buffer);
    if (!NtSuccess(status)) return status;
    Handle key = nullptr;
    status = RegCreateKey(&key, &devices, REG_OPTION_NON_VOLATILE, nullptr);
    if (!NtSuccess(status)) return status;
    // The value name is the device name without "\Device\": the link's last part.
    UnicodeString name = d->symbolic_link;
    constexpr uint16_t kDosDevicesBytes = 12 * sizeof(char16_t);
    name.Buffer += kDosDevicesBytes / sizeof(char16_t);
    name.Length = static_cast<uint16_t>(name.Length - kDosDevicesBytes);
    name.MaximumLength = name.Length;
    uint32_t type = d->device_type;
    status = RegSetValue(key, &name, REG_DWORD, &type, sizeof(type));
    RegCloseKey(key);
    return status;
}

void DeleteControlDevice(DeviceObject** slot) {
    if (slot == nullptr || *slot == nullptr) return;
    ControlDeviceDescriptor* d = DescriptorOf(*slot);
    if (d != nullptr && d->symbolic_link.Buffer != nullptr) {
        DeleteSymbolicLink(&d->symbolic_link);
        FreeString(&d->symbolic_link);
    }
    // A handle still open keeps the device object alive past this point, and its cleanup and
    // close still come here; by then the card the descriptor named may be gone.
    if (d != nullptr) d->context2 = nullptr;
    DeleteDevice(*slot);
    *slot = nullptr;
}

NtStatus DriverEntry(DriverObject* driver, const UnicodeString* registry_path) {
    // The framework sets up its unload and dispatch routines first; the lines below chain its
    // unload and replace the PnP and control slots.
    NtStatus status = pc::PcInitializeAdapterDriver(driver, registry_path, AddDevice);
    if (!NtSuccess(status)) return status;
    g_framework_unload = driver->DriverUnload;
    driver->DriverUnload = DriverUnload;
    driver->MajorFunction[IRP_MJ_PNP] = CardPnp;
    // Create, close, read, write, device control and cleanup all go through DriverDispatch, which
    // passes card devices on to the audio path.
    for (uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP}) {
        driver->MajorFunction[major] = DriverDispatch;
    }
    int64_t frequency = 0;
    // A zero counter frequency ends the load before the globals are allocated.
    QueryPerformanceCounter(&frequency);
    if (frequency == 0) return STATUS_INSUFFICIENT_RESOURCES;

    auto* globals = static_cast<DriverGlobals*>(AllocatePoolZero(PoolType::NonPaged, sizeof(DriverGlobals),
                                                                  kTagDriverGlobals));
    if (globals == nullptr) return STATUS_NO_MEMORY;
    g_globals = globals;
    GetVersion(&globals->os);
    globals->driver = driver;
    InitializeMutex(&globals->control_mutex, 0);
    InitializeMutex(&globals->stream_mutex, 0);
    InitializeMutex(&globals->card_start_mutex, 0);
    InitializeMutex(&globals->asio_mutex, 1);
    InitializeEvent(&globals->asio_event, EventType::Synchronization, false);
    // Every slot starts with card_id -1, unlike the rest of the zeroed globals.
    for (auto& slot : globals->slots) slot.state.card_id = -1;

    // The buffer holds 255 characters; the registry path plus \parameters must fit, or the append
    // fails and the load with it.
    globals->parameters_path = {0, 255 * sizeof(char16_t), globals->parameters_path_buffer};
    status = AppendUnicodeString(&globals->parameters_path, registry_path);
    if (NtSuccess(status)) status = AppendUnicodeText(&globals->parameters_path, u"\\parameters");
    Handle key = nullptr;
    // The key is created only so that it exists before LoadDriverParameters reads it; the handle
    // is closed at once.
    if (NtSuccess(status)) status = RegCreateKey(&key, &globals->parameters_path, REG_OPTION_NON_VOLATILE, nullptr);
    if (NtSuccess(status)) {
        RegCloseKey(key);
        LoadDriverParameters(globals);
        // The interval is read from the globals, so the parameters must be loaded first.
        status = InitTimerService(globals, globals->timer_service.interval_us);
    }
    if (NtSuccess(status)) {
        ControlDeviceDescriptor sys{};
        sys.device_type = kSystemDeviceType;
        sys.name_stem = u"nelvo8Sys";
        sys.lock_routine = ControlMutexLock;
        sys.handler = SystemRequest;
        sys.context1 = globals;
        status = CreateControlDevice(&sys, &globals->system_device);
    }
    if (NtSuccess(status)) {
        ControlDeviceDescriptor asio{};
        asio.device_type = kAsioDeviceType;
        asio.name_stem = u"nelvo8Asio";
        asio.handler = AsioRequest;
        asio.context1 = globals;
        status = CreateControlDevice(&asio, &globals->asio_device);
        if (NtSuccess(status)) status = RecordDevice(&globals->parameters_path, globals->asio_device);
    }
    // What a control program leaves mapped or attached goes when it ends.
    if (NtSuccess(status)) {
        status = SetProcessNotifyRoutine(ControlProcessEnded, false);
        globals->process_notify = NtSuccess(status) ? 1 : 0;
    }
    // Any failure after allocation runs the full Cleanup, which skips the devices and callback not
    // yet made.
    if (!NtSuccess(status)) {
        Cleanup(globals);
        return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace nelvo8
