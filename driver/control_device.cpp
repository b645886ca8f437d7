/*
 * Creates, finds, records and deletes control devices. Each is a named device object whose
 * extension holds a copy of the driver's descriptor after the framework's reserved bytes, plus a
 * "\DosDevices\" link. CreateControlDevice tries numbered names until CreateDevice succeeds,
 * copies the descriptor in, marks it created and builds the link. DescriptorOf finds that copy
 * again. RecordDevice and DeleteControlDevice both read the link the creation stored, so they need
 * a device made by CreateControlDevice.
 */
#include "driver/control_device.h"

#include <cstring>

#include "driver/core/globals.h"
#include "driver/support/kernel_string.h"

namespace nelvo8 {

using namespace kern;

namespace {

constexpr uint32_t kNameCharacters = 64;

}  // namespace

ControlDeviceDescriptor* DescriptorOf(DeviceObject* device) {
    if (device == nullptr || device->DeviceExtension == nullptr) return nullptr;
    auto* d = reinterpret_cast<ControlDeviceDescriptor*>(static_cast<uint8_t*>(device->DeviceExtension) +
                                                         kPortClsReserved);
    // Only CreateControlDevice sets created to 1, so a device whose extension was never filled by
    // it yields nullptr.
    return d->created == 1 ? d : nullptr;
}

NtStatus BuildKeyPath(const UnicodeString* base, const char16_t* sub, uint32_t number, UnicodeString* out,
                      char16_t* buffer) {
    NameWriter w(buffer, 256);
    w.Text(base).Text(sub);
    // RecordDevice passes kNoNameIndex, so its path gets no number appended.
    if (number != kNoNameIndex) w.Number(number);
    *out = w.Counted();
    out->MaximumLength = 255 * sizeof(char16_t);
    // A path too long for the 256-character buffer is reported here; `out` is still set, so
    // callers must check the status before using it.
    return w.ok() ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

NtStatus CreateControlDevice(const ControlDeviceDescriptor* descriptor, DeviceObject** device) {
    DriverGlobals* globals = Globals();
    if (globals == nullptr || descriptor == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
    NtStatus status = STATUS_UNSUCCESSFUL;
    // Any CreateDevice failure, such as a name already taken, moves on to the next index. If every
    // index fails, the last failure is returned.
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
        // Clears the whole extension, the reserved framework bytes included, before the descriptor
        // copy is placed after them.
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
        // Adding 8 skips the eight characters of "\Device\", so "\Device\<stem><n>" becomes
        // "\DosDevices\<stem><n>".
        if (NtSuccess(status)) status = AppendUnicodeText(&d->symbolic_link, name_text + 8);
        if (NtSuccess(status)) status = CreateSymbolicLink(&d->symbolic_link, &name);
        FreeName(&name_text);
        if (!NtSuccess(status)) {
            FreeString(&d->symbolic_link);
            DeleteDevice(dev);
            return status;
        }
        // Cleared only after the link exists, so a failed link never leaves a usable device
        // behind.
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
    // "\DosDevices\" is 12 characters, or 24 bytes. The value name is a view into the link's
    // buffer, not a copy, so it must not be freed.
    constexpr uint16_t kDosDevicesBytes = 12 * sizeof(char16_t);
    name.Buffer += kDosDevicesBytes / sizeof(char16_t);
    name.Length = static_cast<uint16_t>(name.Length - kDosDevicesBytes);
    name.MaximumLength = name.Length;
    uint32_t type = d->device_type;
    status = RegSetValue(key, &name, REG_DWORD, &type, sizeof(type));
    // The key is closed whether or not the value was written.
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
    if (d != nullptr) d->card = nullptr;
    // Nulling the slot makes a second call return at once.
    DeleteDevice(*slot);
    *slot = nullptr;
}

}  // namespace nelvo8
