// Loading a driver, and the Plug and Play glue between the simulated PC's bus and the driver:
// the kernel's own bus driver owns a physical device object per plugged device; the loaded
// driver gets AddDevice and the Plug and Play requests for it, sent synchronously on the
// context that plugs, unplugs, loads or unloads.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/internal/core.h"
#include "sim/pnp.h"

namespace kern {

namespace {

using detail::Violation;

constexpr NtStatus STATUS_IMAGE_ALREADY_LOADED = Status(0xC000010E);
constexpr uint8_t kShareDeviceExclusive = 1;
constexpr uint16_t kPortIo = 1;

struct DriverHolder {
    DriverObject object;
    std::u16string name;  // "\Driver\<service>"
    std::u16string service;
};

struct Node {
    inspect::PnpDeviceState state;
};

std::string Narrow(std::u16string_view s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

UnicodeString View(std::u16string& s) {
    auto bytes = static_cast<uint16_t>(s.size() * 2);
    return UnicodeString{bytes, bytes, s.data()};
}

NtStatus BusDispatchPnp(DeviceObject*, Irp* irp) {
    IoStackLocation* s = GetCurrentIrpStackLocation(irp);
    NtStatus status = irp->IoStatus.Status;
    switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        default:
            // Requests the bus does not handle keep the status they came with.
            break;
    }
    irp->IoStatus.Status = status;
    CompleteRequest(irp, 0);
    return status;
}

NtStatus BusDispatchPower(DeviceObject*, Irp* irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    CompleteRequest(irp, 0);
    return STATUS_SUCCESS;
}

NtStatus SignalDone(DeviceObject*, Irp*, void* context) {
    SetEvent(static_cast<Event*>(context));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

ResourceList Translate(const std::vector<sim::PnpResource>& resources) {
    ResourceList list;
    list.Count = 1;
    FullResourceDescriptor& full = list.List[0];
    for (const auto& r : resources) {
        if (full.Count == kMaxPartialDescriptors) break;
        PartialResourceDescriptor& d = full.Partial[full.Count++];
        switch (r.kind) {
            case sim::PnpResource::Kind::Memory:
                d.Type = CmResourceTypeMemory;
                d.ShareDisposition = kShareDeviceExclusive;
                d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
                d.Memory.Start = r.start;
                d.Memory.Length = r.length;
                break;
            case sim::PnpResource::Kind::Port:
                d.Type = CmResourceTypePort;
                d.ShareDisposition = kShareDeviceExclusive;
                d.Flags = kPortIo;
                d.Port.Start = r.start;
                d.Port.Length = r.length;
                break;
            case sim::PnpResource::Kind::Interrupt:
                d.Type = CmResourceTypeInterrupt;
                d.ShareDisposition = r.shared ? CmResourceShareShared : kShareDeviceExclusive;
                d.Flags =
                    r.level_sensitive ? CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE : CM_RESOURCE_INTERRUPT_LATCHED;
                d.Interrupt.Level = r.level;
                d.Interrupt.Vector = r.vector;
                d.Interrupt.Affinity = r.affinity;
                break;
        }
    }
    return list;
}

class Loader : public sim::PnpListener {
public:
    ~Loader() override = default;

    DriverObject* Load(std::u16string_view service, DriverEntryRoutine entry, NtStatus* status);
    NtStatus Unload(DriverObject* driver);
    DriverObject* loaded() const { return driver_; }
    std::vector<inspect::PnpDeviceState> States() const {
        std::vector<inspect::PnpDeviceState> out;
        for (const auto& [index, node] : nodes_) out.push_back(node.state);
        return out;
    }

    void DeviceArrived(const sim::PnpDevice& device) override;
    bool DeviceRemoved(const sim::PnpDevice& device, sim::RemovalKind kind) override;
    bool DeviceRebalanced(const sim::PnpDevice& device) override;

    // The two halves of a rebalance, each on its own: the stop the driver is asked for first, and
    // the start that brings the device back with its resources.
    NtStatus StopDevice(int index);
    NtStatus StartAgain(int index);

private:
    // Asks the driver whether the device may stop and stops it; the refusal's status, after the
    // cancel, when it may not.
    NtStatus Stop(Node& node);
    // Sends the start request with the device's resources and records the outcome; a device
    // that fails to start loses its driver stack at once.
    void Start(Node& node, const sim::PnpDevice& device);
    DriverObject* Bus();
    NtStatus Send(DeviceObject* pdo, uint8_t minor, const ResourceList* raw, const ResourceList* translated);
  public:
    NtStatus SendPower(int pnp_index, uint8_t minor, uint32_t device_state);
  private:
    // Sends a request built by `fill` to the top of the device's stack and waits for it.
    NtStatus SendRequest(DeviceObject* pdo, const char* kind, const std::function<void(Irp*, IoStackLocation*)>& fill);
    // Takes the driver's stack off a device: an orderly removal asks the driver first and, unless
    // `forced`, honours its refusal (returning false); a surprise removal only tells it.
    bool RemoveStack(Node& node, bool surprise, bool forced);
    void DeletePdo(Node& node);
    void Publish(const Node& node);

    std::vector<std::unique_ptr<DriverHolder>> drivers_;
    DriverHolder* bus_ = nullptr;
    DriverObject* driver_ = nullptr;
    std::map<int, Node> nodes_;
};

Loader& TheLoader() {
    return detail::Machine().Extension<Loader>();
}

DriverObject* Loader::Bus() {
    if (bus_ == nullptr) {
        auto h = std::make_unique<DriverHolder>();
        h->service = u"pci";
        h->name = u"\\Driver\\pci";
        h->object.DriverName = View(h->name);
        h->object.MajorFunction[IRP_MJ_PNP] = BusDispatchPnp;
        h->object.MajorFunction[IRP_MJ_POWER] = BusDispatchPower;
        bus_ = h.get();
        drivers_.push_back(std::move(h));
    }
    return &bus_->object;
}

DriverObject* Loader::Load(std::u16string_view service, DriverEntryRoutine entry, NtStatus* status) {
    NtStatus dummy = STATUS_SUCCESS;
    if (status == nullptr) status = &dummy;
    if (entry == nullptr || service.empty() || service.size() > 200 ||
        service.find_first_of(u"\\/") != std::u16string_view::npos) {
        *status = STATUS_INVALID_PARAMETER;
        return nullptr;
    }
    if (CurrentIrql() != PASSIVE_LEVEL) {
        Violation("LoadDriver called at level " + std::to_string(CurrentIrql()));
        *status = STATUS_UNSUCCESSFUL;
        return nullptr;
    }
    // One driver serves the simulated PC's devices at a time.
    if (driver_ != nullptr) {
        *status = STATUS_IMAGE_ALREADY_LOADED;
        return nullptr;
    }
    std::u16string path =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(service);
    UnicodeString path_view = View(path);
    Handle key = nullptr;
    NtStatus s = RegCreateKey(&key, &path_view, REG_OPTION_NON_VOLATILE, nullptr);
    if (!NtSuccess(s)) {
        *status = s;
        return nullptr;
    }
    RegCloseKey(key);

    auto h = std::make_unique<DriverHolder>();
    h->service = std::u16string(service);
    h->name = u"\\Driver\\" + h->service;
    h->object.DriverName = View(h->name);
    h->object.kernel = h.get();
    DriverObject* driver = &h->object;
    // The holder stays until the machine goes, also after a failed entry: devices the entry
    // left behind still point at it.
    drivers_.push_back(std::move(h));
    s = entry(driver, &path_view);
    *status = s;
    if (!NtSuccess(s)) return nullptr;
    // Devices made during the entry are ready once it returns, as the system makes them.
    for (DeviceObject* d = driver->DeviceList; d != nullptr; d = d->NextDevice)
        d->Flags &= ~DO_DEVICE_INITIALIZING;
    driver_ = driver;
    detail::Machine().pnp().SetListener(this);
    return driver;
}

NtStatus Loader::Unload(DriverObject* driver) {
    if (driver == nullptr || driver != driver_) return STATUS_INVALID_PARAMETER;
    if (CurrentIrql() != PASSIVE_LEVEL) {
        Violation("UnloadDriver called at level " + std::to_string(CurrentIrql()));
        return STATUS_UNSUCCESSFUL;
    }
    // The bus stops reporting to the driver first, so nothing arrives while it goes.
    detail::Machine().pnp().SetListener(nullptr);
    while (!nodes_.empty()) {
        Node& node = nodes_.begin()->second;
        RemoveStack(node, false, true);
        DeletePdo(node);
        int index = nodes_.begin()->first;
        nodes_.erase(nodes_.begin());
        detail::Machine().pnp().SetDriverState(index, sim::PnpDriverState{});
    }
    driver_ = nullptr;
    if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
    detail::CheckProcessNotifyAtUnload();
    return STATUS_SUCCESS;
}

NtStatus Loader::Send(DeviceObject* pdo, uint8_t minor, const ResourceList* raw,
                      const ResourceList* translated) {
    return SendRequest(pdo, "Plug and Play", [&](Irp* irp, IoStackLocation* next) {
        // Plug and Play requests start out as "not supported": a driver that does not handle one
        // passes it on untouched.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = minor;
        if (minor == IRP_MN_START_DEVICE) {
            next->Parameters.StartDevice.AllocatedResources = raw;
            next->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
        }
    });
}

NtStatus Loader::SendPower(int pnp_index, uint8_t minor, uint32_t device_state) {
    auto it = nodes_.find(pnp_index);
    if (it == nodes_.end() || it->second.state.pdo == nullptr || it->second.state.removed) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return SendRequest(it->second.state.pdo, "power", [&](Irp* irp, IoStackLocation* next) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        next->MajorFunction = IRP_MJ_POWER;
        next->MinorFunction = minor;
        next->Parameters.Power.Type = 1;
        next->Parameters.Power.State = device_state;
    });
}

NtStatus Loader::SendRequest(DeviceObject* pdo, const char* kind,
                             const std::function<void(Irp*, IoStackLocation*)>& fill) {
    DeviceObject* top = GetAttachedDeviceReference(pdo);
    if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
    Irp* irp = AllocateIrp(top->StackSize);
    if (irp == nullptr) {
        DereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    fill(irp, GetNextIrpStackLocation(irp));
    Event done;
    InitializeEvent(&done, EventType::Notification, false);
    SetCompletionRoutine(irp, SignalDone, &done, true, true, true);
    NtStatus status = CallDriver(top, irp);
    if (status != STATUS_PENDING && ReadStateEvent(&done) == 0) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
        Violation(std::string("a ") + kind + " dispatch routine returned " + text +
                  " without completing the request");
    }
    WaitForSingleObject(&done, nullptr);
    status = irp->IoStatus.Status;
    FreeIrp(irp);
    DereferenceObject(top);
    return status;
}

void Loader::Publish(const Node& node) {
    sim::PnpDriverState s;
    s.added = node.state.added && !node.state.removed;
    s.started = node.state.started;
    s.status = node.state.start_sent ? node.state.start_status : node.state.add_status;
    s.driver =
        driver_ != nullptr ? Narrow(static_cast<DriverHolder*>(driver_->kernel)->service) : std::string();
    detail::Machine().pnp().SetDriverState(node.state.index, s);
}

void Loader::DeviceArrived(const sim::PnpDevice& device) {
    if (driver_ == nullptr || nodes_.count(device.index) != 0) return;
    Node& node = nodes_[device.index];
    node.state.index = device.index;
    DeviceObject* pdo = nullptr;
    NtStatus s = detail::CreatePhysicalDevice(Bus(), device.index, device.hardware_id16, &pdo);
    if (!NtSuccess(s)) {
        Violation("the bus could not make a device object for device " + std::to_string(device.index));
        node.state.add_status = s;
        Publish(node);
        return;
    }
    node.state.pdo = pdo;
    // A driver without AddDevice is no Plug and Play driver: the device stays without one.
    s = driver_->AddDevice != nullptr ? driver_->AddDevice(driver_, pdo) : STATUS_NOT_SUPPORTED;
    node.state.add_status = s;
    node.state.added = NtSuccess(s);
    Publish(node);
    if (!node.state.added) return;

    Start(node, device);
}

void Loader::Start(Node& node, const sim::PnpDevice& device) {
    DeviceObject* pdo = node.state.pdo;
    // The lists live for the start request only; a driver must copy what it keeps.
    auto raw = std::make_unique<ResourceList>(Translate(device.resources));
    auto translated = std::make_unique<ResourceList>(*raw);
    NtStatus s = Send(pdo, IRP_MN_START_DEVICE, raw.get(), translated.get());
    raw.reset();
    translated.reset();
    node.state.start_sent = true;
    node.state.start_status = s;
    node.state.started = NtSuccess(s);
    if (!node.state.started) {
        // A device that fails to start loses its driver stack at once; the bus keeps its own
        // device object until the device goes.
        Send(pdo, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
        node.state.removed = true;
    }
    Publish(node);
}

// The driver is asked first and may refuse; a stop it accepted is followed by a start.
bool Loader::DeviceRebalanced(const sim::PnpDevice& device) {
    auto it = nodes_.find(device.index);
    if (it == nodes_.end()) return false;
    Node& node = it->second;
    if (node.state.pdo == nullptr || !node.state.started || node.state.removed) return false;
    if (!NtSuccess(Stop(node))) return false;
    Start(node, device);
    return true;
}

NtStatus Loader::Stop(Node& node) {
    DeviceObject* pdo = node.state.pdo;
    const NtStatus query = Send(pdo, IRP_MN_QUERY_STOP_DEVICE, nullptr, nullptr);
    if (!NtSuccess(query)) {
        Send(pdo, IRP_MN_CANCEL_STOP_DEVICE, nullptr, nullptr);
        return query;
    }
    Send(pdo, IRP_MN_STOP_DEVICE, nullptr, nullptr);
    node.state.started = false;
    Publish(node);
    return STATUS_SUCCESS;
}

NtStatus Loader::StopDevice(int index) {
    auto it = nodes_.find(index);
    if (it == nodes_.end() || it->second.state.pdo == nullptr || it->second.state.removed) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (!it->second.state.started) return STATUS_INVALID_DEVICE_STATE;
    return Stop(it->second);
}

NtStatus Loader::StartAgain(int index) {
    auto it = nodes_.find(index);
    const sim::PnpDevice* device = detail::Machine().pnp().Find(index);
    if (it == nodes_.end() || device == nullptr || it->second.state.pdo == nullptr ||
        it->second.state.removed) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Only a device that was started and stopped since comes back this way; a device that never
    // started lost its stack with its failed start.
    if (it->second.state.started || !it->second.state.start_sent) return STATUS_INVALID_DEVICE_STATE;
    Start(it->second, *device);
    return it->second.state.start_status;
}

bool Loader::RemoveStack(Node& node, bool surprise, bool forced) {
    DeviceObject* pdo = node.state.pdo;
    if (pdo == nullptr || !node.state.added || node.state.removed) return true;
    if (surprise) {
        Send(pdo, IRP_MN_SURPRISE_REMOVAL, nullptr, nullptr);
    } else {
        NtStatus s = Send(pdo, IRP_MN_QUERY_REMOVE_DEVICE, nullptr, nullptr);
        if (!NtSuccess(s) && !forced) {
            Send(pdo, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr, nullptr);
            return false;
        }
    }
    Send(pdo, IRP_MN_REMOVE_DEVICE, nullptr, nullptr);
    node.state.removed = true;
    node.state.started = false;
    return true;
}

void Loader::DeletePdo(Node& node) {
    DeviceObject* pdo = node.state.pdo;
    if (pdo == nullptr) return;
    if (pdo->AttachedDevice != nullptr) {
        Violation("a removed device's stack still has the driver's device attached (missing DetachDevice)");
        pdo->AttachedDevice->LowerDevice = nullptr;
        pdo->AttachedDevice = nullptr;
    }
    DeleteDevice(pdo);
    node.state.pdo = nullptr;
}

bool Loader::DeviceRemoved(const sim::PnpDevice& device, sim::RemovalKind kind) {
    auto it = nodes_.find(device.index);
    if (it == nodes_.end()) return true;
    if (!RemoveStack(it->second, kind == sim::RemovalKind::Surprise, false)) return false;
    DeletePdo(it->second);
    nodes_.erase(it);
    return true;
}

}  // namespace

namespace inspect {

DriverObject* LoadDriver(std::u16string_view service, DriverEntryRoutine entry, NtStatus* status) {
    return TheLoader().Load(service, entry, status);
}

NtStatus UnloadDriver(DriverObject* driver) {
    return TheLoader().Unload(driver);
}

DriverObject* LoadedDriver() {
    return TheLoader().loaded();
}

std::vector<PnpDeviceState> PnpDevices() {
    return TheLoader().States();
}

NtStatus StopDevice(int pnp_index) {
    return TheLoader().StopDevice(pnp_index);
}

NtStatus StartStoppedDevice(int pnp_index) {
    return TheLoader().StartAgain(pnp_index);
}

NtStatus SetDevicePower(int pnp_index, uint32_t device_state, bool query_only) {
    return TheLoader().SendPower(pnp_index, query_only ? IRP_MN_QUERY_POWER : IRP_MN_SET_POWER, device_state);
}

}  // namespace inspect
}  // namespace kern
