#include "sim/pnp.h"

#include <cstdio>

#include "sim/card/card_model.h"
#include "sim/card/clock_unit.h"
#include "sim/card/dma_engine.h"
#include "sim/card/dsp.h"
#include "sim/card/midi_unit.h"
#include "sim/machine.h"

namespace sim {

namespace {

// Hardware ids are ASCII in practice; anything else is decoded as UTF-8 so that the property
// query hands the driver what the test wrote, with U+FFFD for bytes that are no UTF-8.
std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        size_t n = 1;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
        }
        if (n > 1) {
            bool ok = i + n <= s.size();
            char32_t v = b & (0x7F >> n);
            for (size_t k = 1; ok && k < n; ++k) {
                auto c = static_cast<unsigned char>(s[i + k]);
                if ((c & 0xC0) != 0x80) ok = false;
                v = (v << 6) | (c & 0x3F);
            }
            static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= kMin[n] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                cp = v;
            } else {
                n = 1;
            }
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

bool Overlaps(const PnpResource& a, const PnpResource& b) {
    if (a.kind != b.kind || a.kind == PnpResource::Kind::Interrupt) return false;
    return a.start < b.start + b.length && b.start < a.start + a.length;
}

}  // namespace

PnpResource PnpResource::Memory(uint64_t start, uint32_t length) {
    PnpResource r;
    r.kind = Kind::Memory;
    r.start = start;
    r.length = length;
    return r;
}

PnpResource PnpResource::Port(uint64_t start, uint32_t length) {
    PnpResource r;
    r.kind = Kind::Port;
    r.start = start;
    r.length = length;
    return r;
}

PnpResource PnpResource::Interrupt(uint32_t vector, uint32_t level, uint64_t affinity, bool shared,
                                   bool level_sensitive) {
    PnpResource r;
    r.kind = Kind::Interrupt;
    r.vector = vector;
    r.level = level;
    r.affinity = affinity;
    r.shared = shared;
    r.level_sensitive = level_sensitive;
    return r;
}

struct PnpManager::Slot {
    PnpDevice device;
    std::unique_ptr<CardModel> card;
};

PnpManager::PnpManager(Machine& machine) : machine_(machine) {}

// The kernel layers are torn down after this, without being told: at machine teardown nobody
// is left to hear of removals.
PnpManager::~PnpManager() = default;

std::vector<PnpResource> PnpManager::DefaultResources(int index) {
    std::vector<PnpResource> resources;
    resources.push_back(
        PnpResource::Memory(kWindowBase + static_cast<uint64_t>(index) * kWindowStride, kWindowLength));
    // The interrupt level of a PCI line is the vector's level on the simulated controller; the
    // card's routine runs at the lowest device level.
    resources.push_back(PnpResource::Interrupt(kFirstVector + static_cast<uint32_t>(index), 3));
    return resources;
}

int PnpManager::NextFreeIndex() const {
    int index = 0;
    while (index < static_cast<int>(slots_.size()) && slots_[index]) ++index;
    return index < kMaxDevices ? index : -1;
}

int PnpManager::Plug(std::string_view hardware_id, const CardSetup& setup) {
    int index = NextFreeIndex();
    if (index < 0) return -1;
    return Plug(hardware_id, DefaultResources(index), setup);
}

int PnpManager::Plug(std::string_view hardware_id, std::vector<PnpResource> resources, const CardSetup& setup) {
    if (hardware_id.empty() || resources.size() > kMaxResources) return -1;
    for (const auto& r : resources) {
        if (r.kind == PnpResource::Kind::Interrupt) continue;
        if (r.length == 0 || r.start + r.length < r.start) return -1;
        for (const auto& slot : slots_) {
            if (!slot) continue;
            for (const auto& other : slot->device.resources) {
                if (Overlaps(r, other)) return -1;
            }
        }
    }
    int index = NextFreeIndex();
    if (index < 0) return -1;
    if (index == static_cast<int>(slots_.size())) slots_.emplace_back();

    auto slot = std::make_unique<Slot>();
    slot->device.index = index;
    slot->device.hardware_id = std::string(hardware_id);
    slot->device.hardware_id16 = Utf8ToUtf16(hardware_id);
    slot->device.resources = std::move(resources);
    const PnpResource* memory = nullptr;
    const PnpResource* interrupt = nullptr;
    for (const auto& r : slot->device.resources) {
        if (r.kind == PnpResource::Kind::Memory && memory == nullptr) memory = &r;
        if (r.kind == PnpResource::Kind::Interrupt && interrupt == nullptr) interrupt = &r;
    }
    // Without a register window there is nothing a card could answer on; the device stays a
    // bare bus device so that a driver can be shown a broken resource list. A card without an
    // interrupt resource drives no line (-1).
    if (memory != nullptr) {
        int vector = interrupt != nullptr ? static_cast<int>(interrupt->vector) : -1;
        slot->card = std::make_unique<CardModel>(machine_, slot->device.hardware_id, memory->start, vector);
        // A card on the bus has its whole behaviour; tests that need a bare frame build one.
        slot->card->Add<DmaEngine>();
        slot->card->Add<ClockUnit>();
        slot->card->Add<DspUnit>();
        slot->card->Add<MidiUnit>();
        slot->device.card = slot->card.get();
        if (setup) setup(*slot->card);
    }
    slots_[index] = std::move(slot);
    if (listener_ != nullptr) {
        // Look the device up again afterwards: the listener may change the bus.
        listener_->DeviceArrived(slots_[index]->device);
    }
    return index;
}

bool PnpManager::Unplug(int index, RemovalKind kind) {
    if (index < 0 || index >= static_cast<int>(slots_.size()) || !slots_[index]) return false;
    // A surprise removal takes the card off the bus before the driver hears of it: its register
    // window answers no more and its interrupt line falls. After an orderly removal the card
    // stays until the driver has let go, since the driver stops it on the way out.
    if (kind == RemovalKind::Surprise) {
        slots_[index]->card.reset();
        slots_[index]->device.card = nullptr;
    }
    if (listener_ != nullptr) {
        bool accepted = listener_->DeviceRemoved(slots_[index]->device, kind);
        if (!accepted && kind == RemovalKind::Orderly) return false;
    }
    if (index < static_cast<int>(slots_.size())) slots_[index].reset();
    while (!slots_.empty() && !slots_.back()) slots_.pop_back();
    return true;
}

bool PnpManager::Rebalance(int index) {
    if (Find(index) == nullptr) return false;
    return listener_ == nullptr || listener_->DeviceRebalanced(slots_[index]->device);
}

void PnpManager::SetListener(PnpListener* listener) {
    listener_ = listener;
    if (listener == nullptr) return;
    int count = static_cast<int>(slots_.size());
    for (int i = 0; i < count && listener_ == listener; ++i) {
        if (i < static_cast<int>(slots_.size()) && slots_[i]) listener->DeviceArrived(slots_[i]->device);
    }
}

const PnpDevice* PnpManager::Find(int index) const {
    if (index < 0 || index >= static_cast<int>(slots_.size()) || !slots_[index]) return nullptr;
    return &slots_[index]->device;
}

CardModel* PnpManager::Card(int index) const {
    const PnpDevice* d = Find(index);
    return d != nullptr ? d->card : nullptr;
}

std::vector<const PnpDevice*> PnpManager::Devices() const {
    std::vector<const PnpDevice*> out;
    for (const auto& slot : slots_) {
        if (slot) out.push_back(&slot->device);
    }
    return out;
}

void PnpManager::SetDriverState(int index, PnpDriverState state) {
    if (index < 0 || index >= static_cast<int>(slots_.size()) || !slots_[index]) return;
    slots_[index]->device.driver = std::move(state);
}

std::string PnpManager::DescribeResource(const PnpResource& r) {
    char buf[128];
    switch (r.kind) {
        case PnpResource::Kind::Memory:
            std::snprintf(buf, sizeof buf, "mem 0x%llX+0x%X", static_cast<unsigned long long>(r.start),
                          r.length);
            break;
        case PnpResource::Kind::Port:
            std::snprintf(buf, sizeof buf, "port 0x%llX+0x%X", static_cast<unsigned long long>(r.start),
                          r.length);
            break;
        case PnpResource::Kind::Interrupt:
            std::snprintf(buf, sizeof buf, "irq %u level %u affinity 0x%llX %s %s", r.vector, r.level,
                          static_cast<unsigned long long>(r.affinity),
                          r.level_sensitive ? "level" : "latched", r.shared ? "shared" : "exclusive");
            break;
    }
    return buf;
}

std::string PnpManager::Describe() const {
    std::string out;
    for (const auto& slot : slots_) {
        if (!slot) continue;
        const PnpDevice& d = slot->device;
        out += std::to_string(d.index) + "  " + d.hardware_id + "\n";
        for (const auto& r : d.resources) out += "    " + DescribeResource(r) + "\n";
        char status[16];
        std::snprintf(status, sizeof status, "0x%08X", static_cast<uint32_t>(d.driver.status));
        if (d.driver.driver.empty()) {
            out += "    no driver\n";
        } else if (d.driver.started) {
            out += "    started by " + d.driver.driver + "\n";
        } else {
            out += "    not started by " + d.driver.driver + " (" + status + ")\n";
        }
    }
    return out;
}

}  // namespace sim
