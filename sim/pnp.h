// The Plug and Play manager of the simulated PC: the devices plugged into its bus, the hardware
// resources each one decodes, the card model behind each card, and the one listener (the
// kernel's Plug and Play glue) that hears of arrivals and removals.
//
// Device indexes name bus slots: a plug takes the lowest free index, so a card that is pulled
// and plugged again comes back at the same index, with the same default register window and
// interrupt line, as a card put back into the same slot of a real machine would.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Machine;
class CardModel;

// One hardware resource as the bus decodes it. Tests may hand any list to Plug, also lists a
// driver must refuse (two interrupts, no memory range, an I/O port range).
struct PnpResource {
    enum class Kind { Memory, Interrupt, Port };
    Kind kind = Kind::Memory;
    uint64_t start = 0;   // memory and port ranges: first bus address
    uint32_t length = 0;  // memory and port ranges: bytes
    uint32_t vector = 0;  // interrupts
    uint32_t level = 0;
    uint64_t affinity = 1;
    bool shared = true;
    bool level_sensitive = true;

    static PnpResource Memory(uint64_t start, uint32_t length);
    static PnpResource Port(uint64_t start, uint32_t length);
    static PnpResource Interrupt(uint32_t vector, uint32_t level, uint64_t affinity = 1, bool shared = true,
                                 bool level_sensitive = true);
};

enum class RemovalKind {
    Orderly,   // the user asked to remove the device: the driver is asked first and may refuse
    Surprise,  // the device is gone before the driver hears of it
};

// What the kernel reports back about the driver side of a device (for listings).
struct PnpDriverState {
    bool added = false;    // a driver's add-device routine accepted the device
    bool started = false;  // the start request succeeded
    int32_t status = 0;    // the status of the last add or start attempt
    std::string driver;    // service name of the driver, empty without one
};

struct PnpDevice {
    int index = -1;
    std::string hardware_id;       // as plugged (UTF-8)
    std::u16string hardware_id16;  // the same id as the property query returns it
    std::vector<PnpResource> resources;
    CardModel* card = nullptr;  // the model behind the first memory range; nullptr without one
    PnpDriverState driver;
};

// The kernel side implements this. Calls come on the context that plugs or unplugs the device.
class PnpListener {
public:
    virtual ~PnpListener() = default;
    virtual void DeviceArrived(const PnpDevice& device) = 0;
    // Returns false when an orderly removal is refused; a surprise removal cannot be refused.
    virtual bool DeviceRemoved(const PnpDevice& device, RemovalKind kind) = 0;
    // The device is stopped and started again with its resources, as when the system rebalances
    // resources. Returns false when the stop was refused (the device then runs on as it was) or
    // there was nothing started to stop.
    virtual bool DeviceRebalanced(const PnpDevice& device) = 0;
};

class PnpManager {
public:
    // Default register window and interrupt line of the device at `index`.
    static constexpr uint64_t kWindowBase = 0xF0000000;
    static constexpr uint64_t kWindowStride = 0x10000;
    static constexpr uint32_t kWindowLength = 0x1000;
    static constexpr uint32_t kFirstVector = 16;
    // Slots of the simulated bus; beyond them a plug fails.
    static constexpr int kMaxDevices = 64;
    // Resources one device may decode (as many as one resource list carries).
    static constexpr size_t kMaxResources = 8;

    explicit PnpManager(Machine& machine);
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Runs on the card model of a device being plugged, before any driver hears of it: the way to
    // plug a card that is faulty from power-on.
    using CardSetup = std::function<void(CardModel&)>;

    // Plugs a device with the default resources of its slot (one register window, one shared
    // level-sensitive interrupt). Returns the index, or -1 when the id is empty or no slot is free.
    int Plug(std::string_view hardware_id, const CardSetup& setup = nullptr);
    // Plugs with the given resources, passed to the driver as they are. -1 also when there are
    // more than kMaxResources, or a memory or port range is empty or overlaps one of a present
    // device.
    int Plug(std::string_view hardware_id, std::vector<PnpResource> resources, const CardSetup& setup = nullptr);
    // The resources the device at `index` would get from a plug without a list of its own.
    static std::vector<PnpResource> DefaultResources(int index);
    // The index the next plug takes, or -1 when the bus is full.
    int NextFreeIndex() const;
    // Removes the device. Returns false when there is no such device or the listener refused an
    // orderly removal (the device then stays).
    bool Unplug(int index, RemovalKind kind = RemovalKind::Orderly);
    // Stops the device and starts it again, as the system does when it rebalances resources:
    // the driver is asked first and may refuse. The device keeps its resources and the card
    // behind them stays on the bus as it is. Returns false when there is no such device or the
    // stop was refused; whether the start succeeded shows in the device's driver state.
    bool Rebalance(int index);

    // The listener hears at once of every device already present.
    void SetListener(PnpListener* listener);
    PnpListener* listener() const { return listener_; }

    const PnpDevice* Find(int index) const;
    CardModel* Card(int index) const;
    // Present devices in index order.
    std::vector<const PnpDevice*> Devices() const;
    void SetDriverState(int index, PnpDriverState state);

    // One line per device for the rig's "show devices".
    std::string Describe() const;
    static std::string DescribeResource(const PnpResource& r);

private:
    struct Slot;
    Machine& machine_;
    std::vector<std::unique_ptr<Slot>> slots_;  // by index; empty entries are free slots
    PnpListener* listener_ = nullptr;
};

}  // namespace sim
