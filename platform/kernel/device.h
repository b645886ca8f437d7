// Driver and device objects, names and symbolic links, device stacks, device interfaces,
// device properties, target-device-change notifications and the OS version.
#pragma once

#include "platform/kernel/dpc.h"
#include "platform/kernel/thread.h"

namespace kern {

struct DriverObject;
struct DeviceObject;
struct Irp;

using DispatchRoutine = NtStatus (*)(DeviceObject* device, Irp* irp);
using AddDeviceRoutine = NtStatus (*)(DriverObject* driver, DeviceObject* pdo);
using UnloadRoutine = void (*)(DriverObject* driver);
using DriverEntryRoutine = NtStatus (*)(DriverObject* driver, const UnicodeString* registry_path);

// Major request codes.
constexpr uint8_t IRP_MJ_CREATE = 0x00;
constexpr uint8_t IRP_MJ_CLOSE = 0x02;
constexpr uint8_t IRP_MJ_READ = 0x03;
constexpr uint8_t IRP_MJ_WRITE = 0x04;
constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
constexpr uint8_t IRP_MJ_POWER = 0x16;
constexpr uint8_t IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr uint8_t IRP_MJ_PNP = 0x1B;
constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// Plug and Play minor codes.
constexpr uint8_t IRP_MN_START_DEVICE = 0x00;
constexpr uint8_t IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr uint8_t IRP_MN_REMOVE_DEVICE = 0x02;
constexpr uint8_t IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr uint8_t IRP_MN_STOP_DEVICE = 0x04;
constexpr uint8_t IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr uint8_t IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr uint8_t IRP_MN_SURPRISE_REMOVAL = 0x17;
// Power minor codes.
constexpr uint8_t IRP_MN_SET_POWER = 0x02;
constexpr uint8_t IRP_MN_QUERY_POWER = 0x03;

// Device flags.
constexpr uint32_t DO_BUFFERED_IO = 0x00000004;
constexpr uint32_t DO_DIRECT_IO = 0x00000010;
constexpr uint32_t DO_DEVICE_INITIALIZING = 0x00000080;
constexpr uint32_t DO_POWER_PAGABLE = 0x00002000;

struct DriverObject {
    DispatchRoutine MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    UnloadRoutine DriverUnload = nullptr;
    AddDeviceRoutine AddDevice = nullptr;
    DeviceObject* DeviceList = nullptr;  // devices created by this driver, newest first
    UnicodeString DriverName;
    void* kernel = nullptr;  // owned by the kernel stand-in
};

struct DeviceObject {
    DriverObject* Driver = nullptr;
    DeviceObject* NextDevice = nullptr;      // in the driver's list
    DeviceObject* AttachedDevice = nullptr;  // next higher device of the stack
    DeviceObject* LowerDevice = nullptr;     // next lower device of the stack
    void* DeviceExtension = nullptr;
    uint32_t DeviceType = 0;
    uint32_t Flags = 0;
    uint32_t Characteristics = 0;
    uint32_t AlignmentRequirement = 0;
    int8_t StackSize = 1;
    Dpc DeviceDpc;  // initialised by InitializeDpcRequest
    void* kernel = nullptr;  // owned by the kernel stand-in (name, references, PnP node)
};

// Creates a device with a zeroed extension of `extension_size` bytes. A name already in use
// gives STATUS_OBJECT_NAME_COLLISION. The device starts with DO_DEVICE_INITIALIZING set.
NtStatus CreateDevice(DriverObject* driver, uint32_t extension_size, const UnicodeString* name,
                      uint32_t device_type, uint32_t characteristics, bool exclusive, DeviceObject** device);
void DeleteDevice(DeviceObject* device);
NtStatus CreateSymbolicLink(const UnicodeString* link, const UnicodeString* target);
NtStatus DeleteSymbolicLink(const UnicodeString* link);
// Attaches `source` on top of the stack that contains `target`; returns the device it was
// attached to (the previous top).
DeviceObject* AttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target);
void DetachDevice(DeviceObject* lower);
// Top of the stack that contains `device`, with a reference taken (DereferenceObject drops it).
DeviceObject* GetAttachedDeviceReference(DeviceObject* device);
void ReferenceObject(void* object);
// DereferenceObject (thread.h) also serves device objects.

// The device's own DPC, queued with RequestDpc (usable at device level).
void InitializeDpcRequest(DeviceObject* device, DpcRoutine routine);
bool RequestDpc(DeviceObject* device, Irp* irp, void* context);

// ---- Device interfaces ----
// Registers an interface instance and returns its symbolic link in a new buffer (free it with
// FreeUnicodeString).
NtStatus RegisterDeviceInterface(DeviceObject* pdo, const Guid* interface_class, const UnicodeString* reference,
                                 UnicodeString* symbolic_link);
NtStatus SetDeviceInterfaceState(const UnicodeString* symbolic_link, bool enable);
// Opens the interface instance's own registry key.
NtStatus OpenDeviceInterfaceRegistryKey(const UnicodeString* symbolic_link, Handle* key);
void FreeUnicodeString(UnicodeString* s);

// ---- Device properties ----
enum class DeviceProperty { HardwareId, DeviceDescription, DriverKeyName, LocationInformation };
// Copies the property; STATUS_BUFFER_TOO_SMALL with `*result_length` = the needed size when the
// buffer is too small.
NtStatus GetDeviceProperty(DeviceObject* pdo, DeviceProperty property, uint32_t buffer_length, void* buffer,
                           uint32_t* result_length);

// ---- Target-device-change notifications (custom events on a device) ----
struct TargetDeviceCustomNotification {
    uint16_t Version;
    uint16_t Size;  // bytes of the whole record, data included
    Guid Event;
    void* FileObject;
    int32_t NameBufferOffset;  // -1 when there is no text
    uint8_t CustomDataBuffer[1];
};
using DeviceChangeCallback = void (*)(void* context);
NtStatus ReportTargetDeviceChangeAsynchronous(DeviceObject* pdo, const TargetDeviceCustomNotification* n,
                                              DeviceChangeCallback callback, void* context);

// ---- Operating system version ----
struct OsVersion {
    uint32_t Major;
    uint32_t Minor;
    uint32_t Build;
};
NtStatus GetVersion(OsVersion* v);

}  // namespace kern
