// Looking inside the kernel's object namespace, devices, device interfaces, notifications and
// requests, and loading drivers onto the simulated PC's Plug and Play devices. For tests, the
// rig and the user-mode I/O stand-in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/kernel.h"
#include "sim/scheduler.h"

namespace kern::inspect {

// ---- Names ----
// The device a name stands for: a device name ("\Device\nelvo8Asio000"), a symbolic link
// ("\DosDevices\nelvo8Asio000", "\??\nelvo8Asio000"), or an enabled device interface link. A
// name that goes on past an object ("\Device\x\rest") names that object with the remainder
// "\rest". No reference is taken; nullptr when nothing matches.
DeviceObject* ResolveDeviceName(std::u16string_view name, std::u16string* remainder = nullptr);
// Opens a device the way a create request finds its target: resolves the name, refuses a
// device that is being deleted (STATUS_NO_SUCH_DEVICE) or still initialising
// (STATUS_DEVICE_NOT_READY), and returns the top of its stack with a reference taken (drop it
// with DereferenceObject). STATUS_OBJECT_NAME_NOT_FOUND when nothing matches.
NtStatus OpenDevice(std::u16string_view name, DeviceObject** top, std::u16string* remainder = nullptr);
// Where a symbolic link points; empty when there is no such link.
std::u16string LinkTarget(std::u16string_view link);
// Every name in the namespace (devices and links) as they were created.
std::vector<std::u16string> ObjectNames();

// ---- Devices ----
// False once the device object has been freed (deleted and no reference left).
bool DeviceAlive(const DeviceObject* device);
bool DeviceDeletePending(const DeviceObject* device);
bool DeviceExclusive(const DeviceObject* device);
std::u16string DeviceName(const DeviceObject* device);
size_t LiveDeviceCount();
// Device objects of a driver that still exist (also those deleted but still referenced).
struct LiveDevice {
    DeviceObject* device;
    std::u16string name;
    bool delete_pending;  // deleted, but someone still holds a reference
};
std::vector<LiveDevice> DevicesOf(const DriverObject* driver);

// ---- Device interfaces ----
struct InterfaceInfo {
    DeviceObject* pdo = nullptr;
    Guid interface_class{};
    std::u16string reference;
    std::u16string link;      // as RegisterDeviceInterface returned it
    std::u16string key_path;  // the instance's own key ("...\Device Parameters")
    bool enabled = false;
};
std::vector<InterfaceInfo> Interfaces();
// False also when the link names no registered interface.
bool InterfaceEnabled(std::u16string_view link);
// Link strings handed out by RegisterDeviceInterface and not yet freed.
size_t OutstandingInterfaceStrings();

// ---- Target-device-change notifications ----
struct DeviceChangeRecord {
    DeviceObject* pdo = nullptr;
    int pnp_index = -1;
    sim::Nanos time = 0;
    Guid event{};
    std::vector<uint8_t> record;  // the whole record as posted, Size bytes
    bool has_callback = false;
    bool callback_done = false;
};
const std::vector<DeviceChangeRecord>& DeviceChangeLog();
void ClearDeviceChangeLog();

// ---- Operating system version ----
void SetOsVersion(OsVersion version);

// ---- Requests ----
size_t LiveIrps();
// Runs once the request's completion has reached the top of its stack, after the user status
// block is filled and before the user event is signaled; it then owns the request (frees it
// with FreeIrp when done). For requests built by other layers (the user-mode I/O stand-in),
// on whatever context completed the request. A plain routine and its context: the stand-in
// sets one on every request it sends.
using FinalCompletion = void (*)(Irp* irp, void* context);
void SetFinalCompletion(Irp* irp, FinalCompletion routine, void* context);

// ---- Drivers and Plug and Play ----
// Loads a driver: builds its driver object, creates its service key and calls the entry with
// "\Registry\Machine\System\CurrentControlSet\Services\<service>". On success the driver
// serves the simulated PC's Plug and Play devices: every device present (and every later one)
// gets a physical device object, the driver's AddDevice and a start request with its
// resources, on the calling context. nullptr when the entry fails (its status in `*status`) or
// when another driver already serves the devices.
DriverObject* LoadDriver(std::u16string_view service, DriverEntryRoutine entry, NtStatus* status = nullptr);
// Removes every device from the driver (query-remove, then remove; an unload cannot be
// refused), then calls its unload routine. The driver's devices that are left afterwards are
// its leaks (DevicesOf). The driver object stays readable until the machine goes.
NtStatus UnloadDriver(DriverObject* driver);
DriverObject* LoadedDriver();
// The two halves of the system's rebalance of the device at `pnp_index`, sent on their own. The
// stop asks the driver first (query-stop, then stop; a refusal is cancelled and its status
// returned); the start sends the device's resources again and returns its status (a device that
// fails it loses its stack, as at arrival). STATUS_NO_SUCH_DEVICE without a driver stack on the
// device, STATUS_INVALID_DEVICE_STATE for a stop of a device not started or a start of one not
// stopped.
NtStatus StopDevice(int pnp_index);
NtStatus StartStoppedDevice(int pnp_index);
// Sends a device power request (D0..D3 as 0..3; a query when `query_only`) to the top of the
// stack of the device at `pnp_index`, as the power manager does, and returns its status.
NtStatus SetDevicePower(int pnp_index, uint32_t device_state, bool query_only = false);

struct PnpDeviceState {
    int index = -1;
    DeviceObject* pdo = nullptr;
    bool added = false;  // AddDevice succeeded
    NtStatus add_status = STATUS_SUCCESS;
    bool start_sent = false;
    bool started = false;  // the start request succeeded and no removal followed
    NtStatus start_status = STATUS_SUCCESS;
    bool removed = false;  // the driver's stack has been removed
};
std::vector<PnpDeviceState> PnpDevices();

}  // namespace kern::inspect

namespace kern::detail {

// The Plug and Play glue is the bus driver of the simulated PC: it makes a physical device
// object for each plugged device, which the property, interface and notification services
// recognise by this identity.
NtStatus CreatePhysicalDevice(DriverObject* bus, int pnp_index, std::u16string hardware_id,
                              DeviceObject** pdo);
// -1 for a device that is no physical device object.
int PnpIndexOf(const DeviceObject* device);

}  // namespace kern::detail
