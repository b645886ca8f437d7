// Loading a driver and the Plug and Play glue: a small test driver gets AddDevice and the
// Plug and Play requests for the simulated PC's devices.
#include "sim/pnp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/registry.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"

namespace kern {
namespace {

// Hardware ID given to every Plug call; TestAddDevice reads it back through GetDeviceProperty, and
// the first test expects the very same text in g.hardware_ids.
constexpr const char* kId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
// Interface class that TestAddDevice registers and enables for each function device, so each
// plugged card adds one entry to inspect::Interfaces().
constexpr Guid kCardInterface = {
    0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};

// Wraps the characters of s in a UnicodeString without a terminator; Length and MaximumLength
// count bytes, two per char16_t, so a 22-character path gives 44. The view points into s, so s
// must stay alive and unchanged while the view is used.
UnicodeString View(std::u16string& s) {
    auto bytes = static_cast<uint16_t>(s.size() * 2);
    return UnicodeString{bytes, bytes, s.data()};
}

// ---- The test driver ----
struct FdoExtension {
    // Device returned by AttachDeviceToDeviceStack, the target of every request this driver passes
    // down.
    DeviceObject* lower;
    // Bus device the FDO serves; IndexOf turns it into the index used in the event log.
    DeviceObject* pdo;
    // Interface link filled by RegisterDeviceInterface; disabled and freed on remove, which
    // OutstandingInterfaceStrings checks.
    UnicodeString link;
};

// Everything the driver callbacks record, plus flags that steer TestEntry, TestPnp and
// TestAddDevice; the PnpGlue constructor resets it for each test.
struct DriverLog {
    std::u16string registry_path;
    std::vector<std::string> events;  // "add 0", "start 0", "remove 1", "unload", ...
    std::vector<std::u16string> hardware_ids;
    // One copy of the translated resource list for each start that the lower device completed with
    // success, including lists the driver then rejects.
    std::vector<ResourceList> started_with;
    bool refuse_removal = false;
    bool refuse_stop = false;
    bool fail_start = false;
    bool keep_fdo_on_remove = false;  // a leaky driver
    bool stay_attached = false;       // ...that also forgets to detach
    bool fail_entry = false;
};
// Global because the driver callbacks get no pointer back to the test.
DriverLog g;

// Turns a minor code into the word logged in g.events; an unlisted code becomes "minor N", so an
// unexpected request still shows up and breaks the tests' exact comparisons.
std::string Minor(uint8_t minor) {
    switch (minor) {
        case IRP_MN_START_DEVICE:
            return "start";
        case IRP_MN_QUERY_REMOVE_DEVICE:
            return "query-remove";
        case IRP_MN_REMOVE_DEVICE:
            return "remove";
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            return "cancel-remove";
        case IRP_MN_SURPRISE_REMOVAL:
            return "surprise-removal";
        case IRP_MN_QUERY_STOP_DEVICE:
            return "query-stop";
        case IRP_MN_STOP_DEVICE:
            return "stop";
        case IRP_MN_CANCEL_STOP_DEVICE:
            return "cancel-stop";
        default:
            return "minor " + std::to_string(minor);
    }
}

// Needs an FDO made by TestAddDevice, whose extension holds the bus device; the control device has
// a zero-size extension and must never reach this.
int IndexOf(DeviceObject* fdo) {
    return detail::PnpIndexOf(static_cast<FdoExtension*>(fdo->DeviceExtension)->pdo);
}

// Completion routine for the forwarded start: it wakes the waiting dispatch routine and stops
// completion there, so the IRP stays with TestPnp, which reads its status and completes it once
// more itself.
NtStatus Signal(DeviceObject*, Irp*, void* event) {
    SetEvent(static_cast<Event*>(event));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Exactly one memory range, one interrupt and no port, as the card needs.
bool Acceptable(const ResourceList& list) {
    // Counts each resource type in the first full descriptor only; the check on list.Count comes
    // at the end. The default card list, one memory range and one interrupt, gives 1, 1, 0 and
    // passes, while the "two interrupts" case gives interrupt 2 and fails.
    int memory = 0, interrupt = 0, port = 0;
    const FullResourceDescriptor& full = list.List[0];
    for (uint32_t i = 0; i < full.Count; ++i) {
        memory += full.Partial[i].Type == CmResourceTypeMemory;
        interrupt += full.Partial[i].Type == CmResourceTypeInterrupt;
        port += full.Partial[i].Type == CmResourceTypePort;
    }
    return list.Count == 1 && memory == 1 && interrupt == 1 && port == 0;
}

// Logs every request as "<minor> <index>" before acting on it. A start is sent down first and
// finished here; a query may be refused and completed at once; a remove tears the FDO down; every
// other request is passed down with success.
NtStatus TestPnp(DeviceObject* fdo, Irp* irp) {
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    IoStackLocation* s = GetCurrentIrpStackLocation(irp);
    g.events.push_back(Minor(s->MinorFunction) + " " + std::to_string(IndexOf(fdo)));
    switch (s->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The bus starts first; the function device after it.
            Event done;
            InitializeEvent(&done, EventType::Notification, false);
            // Copies rather than skips the stack location, so the lower device gets the same
            // parameters while this driver keeps a location of its own for the completion routine.
            CopyCurrentIrpStackLocationToNext(irp);
            SetCompletionRoutine(irp, Signal, &done, true, true, true);
            // The wait runs only on pending; on any other status Signal has already run and the
            // IRP is finished below.
            if (CallDriver(ext->lower, irp) == STATUS_PENDING) WaitForSingleObject(&done, nullptr);
            NtStatus status = irp->IoStatus.Status;
            // Read from this driver's own stack location, which is still valid because Signal held
            // the IRP back from completing.
            const ResourceList* list = s->Parameters.StartDevice.AllocatedResourcesTranslated;
            if (NtSuccess(status)) {
                // Recorded before the check, so WrongResourceListsReachTheDriverUnchanged can
                // compare rejected lists too.
                g.started_with.push_back(*list);
                // A rejected list or fail_start turns success into a configuration error; the
                // tests show the manager then sends a remove at once.
                if (!Acceptable(*list) || g.fail_start) status = STATUS_DEVICE_CONFIGURATION_ERROR;
            }
            irp->IoStatus.Status = status;
            // Needed because Signal returned STATUS_MORE_PROCESSING_REQUIRED; without it the IRP
            // would never finish.
            CompleteRequest(irp, 0);
            return status;
        }
        // A refusal completes the query here and is never passed down; the manager follows with
        // cancel-remove and Unplug returns false.
        case IRP_MN_QUERY_REMOVE_DEVICE:
            if (g.refuse_removal) {
                irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
                CompleteRequest(irp, 0);
                return STATUS_UNSUCCESSFUL;
            }
            // An accepted query falls through to the common pass-down below.
            break;
        case IRP_MN_QUERY_STOP_DEVICE:
            // Same pattern as the remove query; a refused stop comes back as cancel-stop, and
            // StopDevice reports STATUS_UNSUCCESSFUL.
            if (g.refuse_stop) {
                irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
                CompleteRequest(irp, 0);
                return STATUS_UNSUCCESSFUL;
            }
            break;
        case IRP_MN_REMOVE_DEVICE: {
            // The interface is disabled and its string freed before forwarding, so no enabled
            // interface or outstanding string survives the remove.
            SetDeviceInterfaceState(&ext->link, false);
            FreeUnicodeString(&ext->link);
            SkipCurrentIrpStackLocation(irp);
            // The lower device must still be attached here; detaching and deleting come only after
            // forwarding, and the deletion comes last because ext lives inside fdo.
            NtStatus status = CallDriver(ext->lower, irp);
            // These two flags let LeftoverDevicesOfADriverAreListedAsLeaks keep the FDO alive and
            // attached after removal.
            if (!g.stay_attached) DetachDevice(ext->lower);
            if (!g.keep_fdo_on_remove) DeleteDevice(fdo);
            return status;
        }
        default:
            break;
    }
    // Pass-down marks success, which covers stop, cancel-remove, cancel-stop, surprise removal and
    // accepted queries alike.
    irp->IoStatus.Status = STATUS_SUCCESS;
    SkipCurrentIrpStackLocation(irp);
    return CallDriver(ext->lower, irp);
}

// Logs the add, reads the hardware ID, creates an unnamed FDO, attaches it above the bus device
// and registers and enables the card interface.
NtStatus TestAddDevice(DriverObject* driver, DeviceObject* pdo) {
    g.events.push_back("add " + std::to_string(detail::PnpIndexOf(pdo)));
    uint32_t needed = 0;
    // 256 char16_t make 512 bytes, the buffer length passed in the next call.
    std::vector<char16_t> id(256);
    NtStatus s = GetDeviceProperty(pdo, DeviceProperty::HardwareId, 512, id.data(), &needed);
    // A failed property read returns before any device exists, so nothing has to be undone.
    if (!NtSuccess(s)) return s;
    g.hardware_ids.emplace_back(id.data());
    DeviceObject* fdo = nullptr;
    s = CreateDevice(driver, sizeof(FdoExtension), nullptr, 0xC211, 0, false, &fdo);
    if (!NtSuccess(s)) return s;
    auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
    ext->pdo = pdo;
    ext->lower = AttachDeviceToDeviceStack(fdo, pdo);
    s = RegisterDeviceInterface(pdo, &kCardInterface, nullptr, &ext->link);
    if (NtSuccess(s)) s = SetDeviceInterfaceState(&ext->link, true);
    // The initializing flag is cleared even when interface setup failed; that status is still
    // returned to the caller.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return s;
}

// Named control device made in TestEntry; it belongs to no bus device and is the one device left
// after every card is unplugged.
DeviceObject* g_control = nullptr;
void TestUnload(DriverObject*) {
    // Unload is logged after every remove, as UnloadRemovesEveryDeviceAndLeavesNothingBehind
    // expects; the link is deleted by name, then the control device.
    g.events.push_back("unload");
    std::u16string link = u"\\DosDevices\\testSys000";
    UnicodeString l = View(link);
    DeleteSymbolicLink(&l);
    if (g_control != nullptr) DeleteDevice(g_control);
    g_control = nullptr;
}

NtStatus TestEntry(DriverObject* driver, const UnicodeString* registry_path) {
    // Length is in bytes, hence the halving; the path is copied before fail_entry is checked, so
    // it is recorded even for a failed load.
    g.registry_path.assign(registry_path->Buffer, registry_path->Length / 2);
    // Returns before any dispatch routine is set, so a card plugged later gets no AddDevice.
    if (g.fail_entry) return STATUS_INSUFFICIENT_RESOURCES;
    driver->MajorFunction[IRP_MJ_PNP] = TestPnp;
    driver->AddDevice = TestAddDevice;
    driver->DriverUnload = TestUnload;
    std::u16string name = u"\\Device\\testSys000";
    std::u16string link = u"\\DosDevices\\testSys000";
    UnicodeString n = View(name);
    UnicodeString l = View(link);
    // The control device has no extension; its flags are checked in the first test once the entry
    // has returned.
    NtStatus s = CreateDevice(driver, 0, &n, 0xC210, 0, false, &g_control);
    if (NtSuccess(s)) s = CreateSymbolicLink(&l, &n);
    return s;
}

class PnpGlue : public ::testing::Test {
protected:
    // The machine records rule violations rather than stopping, and each test starts from a fresh
    // DriverLog.
    PnpGlue() : machine_(sim::RecordingViolations()) { g = DriverLog{}; }
    // The message operand is streamed only when the expectation fails, so the first violation is
    // read only when one exists; tests that expect a violation clear it first.
    ~PnpGlue() override { EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0]; }
    DriverObject* Load() {
        NtStatus status = STATUS_UNSUCCESSFUL;
        // Takes the service name; the registry path checked in the first test is built from it.
        DriverObject* d = inspect::LoadDriver(u"nelvo8test", TestEntry, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return d;
    }
    sim::Machine machine_;
};

TEST_F(PnpGlue, PlugStartAndUnplugReachTheDriverWithTheDefaultResources) {
    DriverObject* driver = Load();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(g.registry_path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\nelvo8test");
    EXPECT_EQ(g_control->Flags & DO_DEVICE_INITIALIZING, 0u);  // ready once the entry returned
    Handle key = nullptr;
    std::u16string path = g.registry_path;
    UnicodeString p = View(path);
    ASSERT_EQ(RegOpenKey(&key, &p), STATUS_SUCCESS);
    RegCloseKey(key);

    // Plugging with the driver already loaded runs add and start before Plug returns.
    int index = machine_.pnp().Plug(kId);
    ASSERT_EQ(index, 0);
    EXPECT_EQ(g.events, (std::vector<std::string>{"add 0", "start 0"}));
    ASSERT_EQ(g.hardware_ids.size(), 1u);
    EXPECT_EQ(g.hardware_ids[0], u"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02");
    ASSERT_EQ(g.started_with.size(), 1u);
    const ResourceList& list = g.started_with[0];
    ASSERT_EQ(list.Count, 1u);
    ASSERT_EQ(list.List[0].Count, 2u);
    const PartialResourceDescriptor& mem = list.List[0].Partial[0];
    EXPECT_EQ(mem.Type, CmResourceTypeMemory);
    EXPECT_EQ(mem.Memory.Start, 0xF0000000u);
    EXPECT_EQ(mem.Memory.Length, 0x1000u);
    const PartialResourceDescriptor& irq = list.List[0].Partial[1];
    EXPECT_EQ(irq.Type, CmResourceTypeInterrupt);
    EXPECT_EQ(irq.Interrupt.Vector, 16u);
    EXPECT_EQ(irq.Interrupt.Level, 3u);
    EXPECT_EQ(irq.Interrupt.Affinity, 1u);
    EXPECT_EQ(irq.Flags, CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE);
    EXPECT_EQ(irq.ShareDisposition, CmResourceShareShared);

    auto states = inspect::PnpDevices();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_TRUE(states[0].started);
    EXPECT_EQ(states[0].start_status, STATUS_SUCCESS);
    EXPECT_NE(machine_.pnp().Describe().find("started by nelvo8test"), std::string::npos);

    // The interface opens the driver's device on top of the bus device.
    ASSERT_EQ(inspect::Interfaces().size(), 1u);
    DeviceObject* top = nullptr;
    ASSERT_EQ(inspect::OpenDevice(inspect::Interfaces()[0].link, &top), STATUS_SUCCESS);
    EXPECT_EQ(top->Driver, driver);
    DereferenceObject(top);

    ASSERT_TRUE(machine_.pnp().Unplug(0));
    EXPECT_EQ(g.events, (std::vector<std::string>{"add 0", "start 0", "query-remove 0", "remove 0"}));
    EXPECT_TRUE(inspect::PnpDevices().empty());
    // After the unplug only the control device remains among the driver's devices.
    ASSERT_EQ(inspect::DevicesOf(driver).size(), 1u);  // the control device only
    EXPECT_EQ(inspect::DevicesOf(driver)[0].device, g_control);
    // The interface entry outlives the device, disabled rather than gone.
    EXPECT_FALSE(inspect::Interfaces()[0].enabled);
    EXPECT_EQ(inspect::OutstandingInterfaceStrings(), 0u);

    // The replug gets index 0 again, as the logged "add 0" after the surprise removal shows.
    index = machine_.pnp().Plug(kId);
    ASSERT_TRUE(machine_.pnp().Unplug(index, sim::RemovalKind::Surprise));
    EXPECT_EQ(std::vector<std::string>(g.events.end() - 4, g.events.end()),
              (std::vector<std::string>{"add 0", "start 0", "surprise-removal 0", "remove 0"}));
    // Only the control device remains live.
    EXPECT_EQ(inspect::LiveDeviceCount(), 1u);
}

// Cards plugged without a driver wait; the load then sends add and start to each in index order.
TEST_F(PnpGlue, DevicesPresentBeforeLoadingArriveInIndexOrder) {
    machine_.pnp().Plug(kId);
    machine_.pnp().Plug(kId);
    EXPECT_TRUE(g.events.empty());
    ASSERT_NE(Load(), nullptr);
    EXPECT_EQ(g.events, (std::vector<std::string>{"add 0", "start 0", "add 1", "start 1"}));
    ASSERT_EQ(g.started_with.size(), 2u);
    // The second card gets its own defaults: memory at 0xF0010000 and vector 17, against
    // 0xF0000000 and 16 for the first.
    EXPECT_EQ(g.started_with[1].List[0].Partial[0].Memory.Start, 0xF0010000u);
    EXPECT_EQ(g.started_with[1].List[0].Partial[1].Interrupt.Vector, 17u);
}

TEST_F(PnpGlue, WrongResourceListsReachTheDriverUnchanged) {
    ASSERT_NE(Load(), nullptr);
    using R = sim::PnpResource;
    struct Case {
        const char* what;
        std::vector<R> resources;
        bool accepted;
    };
    // Acceptable decides each case: "latched exclusive interrupt" lists the interrupt first and
    // still passes, since only the counts matter.
    const Case cases[] = {
        {"two interrupts",
         {R::Memory(0xF1000000, 0x1000), R::Interrupt(20, 5), R::Interrupt(21, 6, 2, false, false)},
         false},
        {"no memory range", {R::Interrupt(22, 3)}, false},
        {"an I/O port range",
         {R::Memory(0xF1000000, 0x1000), R::Interrupt(23, 3), R::Port(0x300, 0x20)},
         false},
        {"latched exclusive interrupt",
         {R::Interrupt(24, 4, 3, false, false), R::Memory(0xF1000000, 0x2000)},
         true},
    };
    for (const auto& c : cases) {
        g.started_with.clear();
        g.events.clear();
        int index = machine_.pnp().Plug(kId, c.resources);
        ASSERT_GE(index, 0) << c.what;
        ASSERT_EQ(g.started_with.size(), 1u) << c.what;
        const FullResourceDescriptor& full = g.started_with[0].List[0];
        ASSERT_EQ(full.Count, c.resources.size()) << c.what;
        // Each descriptor must match the resource given to Plug at the same position, so the list
        // reaches the driver unchanged.
        for (size_t i = 0; i < c.resources.size(); ++i) {
            const R& r = c.resources[i];
            const PartialResourceDescriptor& d = full.Partial[i];
            switch (r.kind) {
                case R::Kind::Memory:
                    EXPECT_EQ(d.Type, CmResourceTypeMemory) << c.what;
                    EXPECT_EQ(d.Memory.Start, r.start) << c.what;
                    EXPECT_EQ(d.Memory.Length, r.length) << c.what;
                    break;
                case R::Kind::Port:
                    EXPECT_EQ(d.Type, CmResourceTypePort) << c.what;
                    EXPECT_EQ(d.Port.Start, r.start) << c.what;
                    EXPECT_EQ(d.Port.Length, r.length) << c.what;
                    break;
                case R::Kind::Interrupt:
                    EXPECT_EQ(d.Type, CmResourceTypeInterrupt) << c.what;
                    EXPECT_EQ(d.Interrupt.Vector, r.vector) << c.what;
                    EXPECT_EQ(d.Interrupt.Level, r.level) << c.what;
                    EXPECT_EQ(d.Interrupt.Affinity, r.affinity) << c.what;
                    // level_sensitive picks level-sensitive flags, otherwise latched.
                    EXPECT_EQ(d.Flags, r.level_sensitive ? CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE
                                                         : CM_RESOURCE_INTERRUPT_LATCHED)
                        << c.what;
                    EXPECT_EQ(d.ShareDisposition == CmResourceShareShared, r.shared) << c.what;
                    break;
            }
        }
        const std::string i = std::to_string(index);
        // The newest state is the card just plugged.
        auto state = inspect::PnpDevices().back();
        EXPECT_EQ(state.started, c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(g.events, (std::vector<std::string>{"add " + i, "start " + i})) << c.what;
        } else {
            // A failed start costs the device its driver stack at once.
            EXPECT_EQ(state.start_status, STATUS_DEVICE_CONFIGURATION_ERROR) << c.what;
            EXPECT_TRUE(state.removed) << c.what;
            EXPECT_EQ(g.events, (std::vector<std::string>{"add " + i, "start " + i, "remove " + i}))
                << c.what;
            EXPECT_NE(machine_.pnp().Describe().find("not started by nelvo8test (0xC0000182)"),
                      std::string::npos);
        }
        // Each case is unplugged so that only its own card is present when the next case plugs.
        ASSERT_TRUE(machine_.pnp().Unplug(index));
    }
    EXPECT_EQ(inspect::LiveDeviceCount(), 1u);  // the control device
}

TEST_F(PnpGlue, RefusedOrderlyRemovalIsCancelledAndTheDeviceStays) {
    ASSERT_NE(Load(), nullptr);
    machine_.pnp().Plug(kId);
    g.refuse_removal = true;
    // Unplug reports false when the driver refuses the query.
    EXPECT_FALSE(machine_.pnp().Unplug(0));
    EXPECT_EQ(g.events, (std::vector<std::string>{"add 0", "start 0", "query-remove 0", "cancel-remove 0"}));
    EXPECT_TRUE(inspect::PnpDevices()[0].started);
    ASSERT_NE(machine_.pnp().Find(0), nullptr);
    // A surprise removal asks nobody.
    EXPECT_TRUE(machine_.pnp().Unplug(0, sim::RemovalKind::Surprise));
    EXPECT_EQ(g.events.back(), "remove 0");
}

// A rebalance asks the driver, stops the device and starts it again with the resources it had;
// a refusal is cancelled and leaves the device running, and a start that fails costs the device
// its stack as at arrival.
TEST_F(PnpGlue, RebalanceStopsAndStartsTheDeviceWithItsResources) {
    ASSERT_NE(Load(), nullptr);
    ASSERT_EQ(machine_.pnp().Plug(kId), 0);
    g.events.clear();
    ASSERT_TRUE(machine_.pnp().Rebalance(0));
    // A rebalance logs the stop query, then the stop, then a new start.
    EXPECT_EQ(g.events, (std::vector<std::string>{"query-stop 0", "stop 0", "start 0"}));
    ASSERT_EQ(g.started_with.size(), 2u);
    // The restart reuses the resources from arrival.
    EXPECT_EQ(g.started_with[1].List[0].Partial[0].Memory.Start, 0xF0000000u);
    EXPECT_EQ(g.started_with[1].List[0].Partial[1].Interrupt.Vector, 16u);
    EXPECT_TRUE(inspect::PnpDevices()[0].started);

    g.events.clear();
    g.refuse_stop = true;
    EXPECT_FALSE(machine_.pnp().Rebalance(0));
    EXPECT_EQ(g.events, (std::vector<std::string>{"query-stop 0", "cancel-stop 0"}));
    EXPECT_TRUE(inspect::PnpDevices()[0].started);

    g.events.clear();
    g.refuse_stop = false;
    g.fail_start = true;
    EXPECT_TRUE(machine_.pnp().Rebalance(0));
    EXPECT_EQ(g.events, (std::vector<std::string>{"query-stop 0", "stop 0", "start 0", "remove 0"}));
    EXPECT_FALSE(inspect::PnpDevices()[0].started);
    EXPECT_TRUE(inspect::PnpDevices()[0].removed);
    EXPECT_NE(machine_.pnp().Describe().find("not started by nelvo8test (0xC0000182)"), std::string::npos);
    // A device without a running stack has nothing to stop.
    g.events.clear();
    // After the failed restart the device is removed, so there is nothing to stop and no request
    // is sent.
    EXPECT_FALSE(machine_.pnp().Rebalance(0));
    EXPECT_TRUE(g.events.empty());
    ASSERT_TRUE(machine_.pnp().Unplug(0));
}

// The stop and the start of a rebalance, sent on their own: between them the device is stopped
// and says so; each is refused where it does not fit the device's state, and a refused stop is
// cancelled with the driver's status.
TEST_F(PnpGlue, StopAndStartOfARebalanceGoSeparately) {
    ASSERT_NE(Load(), nullptr);
    ASSERT_EQ(machine_.pnp().Plug(kId), 0);
    g.events.clear();
    // A running device cannot be started again.
    EXPECT_EQ(inspect::StartStoppedDevice(0), STATUS_INVALID_DEVICE_STATE);  // it runs
    ASSERT_EQ(inspect::StopDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(g.events, (std::vector<std::string>{"query-stop 0", "stop 0"}));
    EXPECT_FALSE(inspect::PnpDevices()[0].started);
    EXPECT_FALSE(inspect::PnpDevices()[0].removed);
    // A second stop is refused while the device is stopped, and so is a rebalance.
    EXPECT_EQ(inspect::StopDevice(0), STATUS_INVALID_DEVICE_STATE);
    EXPECT_FALSE(machine_.pnp().Rebalance(0));  // nothing started to rebalance
    EXPECT_EQ(g.events.size(), 2u);

    ASSERT_EQ(inspect::StartStoppedDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(g.events.back(), "start 0");
    ASSERT_EQ(g.started_with.size(), 2u);
    EXPECT_EQ(g.started_with[1].List[0].Partial[0].Memory.Start, 0xF0000000u);
    EXPECT_TRUE(inspect::PnpDevices()[0].started);

    g.events.clear();
    g.refuse_stop = true;
    EXPECT_EQ(inspect::StopDevice(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(g.events, (std::vector<std::string>{"query-stop 0", "cancel-stop 0"}));
    EXPECT_TRUE(inspect::PnpDevices()[0].started);

    // Index 5 was never plugged, and index 0 no longer exists after its unplug.
    EXPECT_EQ(inspect::StopDevice(5), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(inspect::StartStoppedDevice(5), STATUS_NO_SUCH_DEVICE);
    ASSERT_TRUE(machine_.pnp().Unplug(0));
    EXPECT_EQ(inspect::StartStoppedDevice(0), STATUS_NO_SUCH_DEVICE);
}

TEST_F(PnpGlue, UnloadRemovesEveryDeviceAndLeavesNothingBehind) {
    machine_.pnp().Plug(kId);
    machine_.pnp().Plug(kId);
    DriverObject* driver = Load();
    ASSERT_NE(driver, nullptr);
    g.events.clear();
    // Unload sends each card a remove query and a remove in index order, then calls the unload
    // routine.
    EXPECT_EQ(inspect::UnloadDriver(driver), STATUS_SUCCESS);
    EXPECT_EQ(g.events, (std::vector<std::string>{"query-remove 0", "remove 0", "query-remove 1", "remove 1",
                                                  "unload"}));
    EXPECT_TRUE(inspect::DevicesOf(driver).empty());
    EXPECT_EQ(inspect::LiveDeviceCount(), 0u);
    EXPECT_EQ(inspect::ResolveDeviceName(u"\\DosDevices\\testSys000"), nullptr);
    EXPECT_EQ(inspect::LoadedDriver(), nullptr);
    // The driver pointer is no longer loaded, so a second unload is rejected.
    EXPECT_EQ(inspect::UnloadDriver(driver), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(inspect::OpenRegistryHandles(), 0u);

    // The cards stay plugged; without a driver nothing happens to them, and a new load takes them.
    EXPECT_EQ(machine_.pnp().Devices().size(), 2u);
    EXPECT_NE(machine_.pnp().Describe().find("no driver"), std::string::npos);
    // With no driver loaded the new card logs nothing; the count stays at five.
    machine_.pnp().Plug(kId);
    EXPECT_EQ(g.events.size(), 5u);
    g.events.clear();
    ASSERT_NE(Load(), nullptr);
    EXPECT_EQ(g.events,
              (std::vector<std::string>{"add 0", "start 0", "add 1", "start 1", "add 2", "start 2"}));
}

TEST_F(PnpGlue, LeftoverDevicesOfADriverAreListedAsLeaks) {
    machine_.pnp().Plug(kId);
    DriverObject* driver = Load();
    ASSERT_NE(driver, nullptr);
    // The flags are set after the start, so only the remove path of the unload leaves the FDO
    // behind.
    g.keep_fdo_on_remove = true;
    g.stay_attached = true;
    inspect::UnloadDriver(driver);
    auto leaks = inspect::DevicesOf(driver);
    ASSERT_EQ(leaks.size(), 1u);
    EXPECT_TRUE(leaks[0].name.empty());
    EXPECT_FALSE(leaks[0].delete_pending);
    EXPECT_TRUE(machine_.HasViolation("missing DetachDevice"));
    // Cleared so the fixture's destructor, which expects no violations, passes.
    machine_.ClearViolations();
}

TEST_F(PnpGlue, FailedEntryAndSecondDriverServeNoDevices) {
    g.fail_entry = true;
    NtStatus status = STATUS_SUCCESS;
    // The entry's own status comes back, and no driver is left loaded.
    EXPECT_EQ(inspect::LoadDriver(u"nelvo8test", TestEntry, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    machine_.pnp().Plug(kId);
    EXPECT_TRUE(g.events.empty());

    g.fail_entry = false;
    DriverObject* driver = Load();
    ASSERT_NE(driver, nullptr);
    // While one driver is loaded, another load fails with the status checked next, and so does a
    // service name containing a backslash.
    EXPECT_EQ(inspect::LoadDriver(u"other", TestEntry, &status), nullptr);
    EXPECT_EQ(status, static_cast<NtStatus>(0xC000010E));
    EXPECT_EQ(inspect::LoadDriver(u"bad\\name", TestEntry, &status), nullptr);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(inspect::LoadedDriver(), driver);
    // The card plugged during the failed load arrives only with the successful one.
    EXPECT_EQ(g.events, (std::vector<std::string>{"add 0", "start 0"}));
}

}  // namespace
}  // namespace kern
