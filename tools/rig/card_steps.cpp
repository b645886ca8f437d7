// Steps on the cards: plugging and unplugging them, their knobs, a stand-in for the clients of
// their DMA, and what the driver made of them.
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/register_access.h"
#include "driver/core/registers.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/registry_hive.h"
#include "sim/registry_names.h"
#include "tools/rig/steps.h"

namespace rig {

namespace {

constexpr const char* kDefaultHardwareId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

// The name show card gives register `id`, from the driver's register map: the registers whose
// shadow is the driver's record, and the status word, which the card view reads live.
const char* RegisterName(uint32_t id) {
    const nelvo8::RegisterInfo& info = nelvo8::RegisterInfoOf(id);
    return info.shadowed || id == nelvo8::kRegStatus ? info.name : nullptr;
}

int64_t ParseKnobValue(const std::string& name, const std::string& text) {
    uint64_t v = 0;
    if (!ParseNumber(text, 0x7FFFFFFFFFFFFFFFull, &v)) {
        throw StepError{"'" + text + "' is not a value for knob " + name + " (decimal, or 0x hex)"};
    }
    return static_cast<int64_t>(v);
}

void SetKnob(sim::CardModel& card, const std::string& name, const std::string& text) {
    int64_t value = ParseKnobValue(name, text);
    if (!card.SetKnob(name, value)) {
        std::string known;
        for (const auto& k : card.KnobNames()) known += (known.empty() ? "" : ", ") + k;
        throw StepError{"the card has no knob '" + name + "' (" + known + ")"};
    }
}

// plug [HWID] [KNOB=VALUE]...: the knobs are set on the card model before the driver hears
// of the card, so a card can be faulty from power-on.
void Plug(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    std::string id = kDefaultHardwareId;
    std::vector<std::pair<std::string, std::string>> knobs;
    for (size_t i = 1; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq != std::string::npos) {
            knobs.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
        } else if (i == 1) {
            id = w[i];
        } else {
            throw StepError{"expected: " + Form(call.step)};
        }
    }
    // Checked before the plug: a bad knob must not leave a half-set card on the bus.
    for (const auto& [name, value] : knobs) ParseKnobValue(name, value);
    int index = rig.machine().pnp().Plug(id, [&](sim::CardModel& card) {
        for (const auto& [name, value] : knobs) SetKnob(card, name, value);
    });
    if (index < 0) throw StepError{"cannot plug '" + id + "': no free slot or an empty id"};
    rig.out() << "plugged device " << index << ": " << id << "\n";
}

// The hive path of the "State" key of the device interface of `pdo`.
std::string StateKeyOf(const kern::DeviceObject* pdo) {
    for (const auto& i : kern::inspect::Interfaces()) {
        if (i.pdo != pdo) continue;
        std::u16string hive;
        if (!sim::KernelPathToHivePath(i.key_path, &hive)) return {};
        return sim::reg::Utf8(hive) + "\\State";
    }
    return {};
}

// The fields of a "State" key; a value the driver has not written shows as 0 or "".
std::string StateFields(Rig& rig, const std::string& key) {
    const sim::RegistryHive& hive = rig.machine().hive();
    auto dword = [&](const char* name) { return hive.GetDword(key, name).value_or(0); };
    std::ostringstream os;
    os << "CardId=" << static_cast<int32_t>(dword("CardId")) << " InitStage=" << dword("InitStage")
       << " InitMajor=" << Hex(static_cast<int32_t>(dword("InitMajor")))
       << " InitMinor=" << static_cast<int32_t>(dword("InitMinor")) << " InitMsg=\""
       << hive.GetString(key, "InitMsg").value_or("") << "\" DisplayName=\""
       << hive.GetString(key, "DisplayName").value_or("") << "\"";
    return os.str();
}

// One line per slot in use; then the cards on the bus that hold no slot (a failed start gives
// its slot back, but leaves its "State" key to say why).
void ShowState(Rig& rig, const StepCall& call) {
    Expect(call, 2, 2);
    std::ostream& out = rig.out();
    nelvo8::DriverGlobals* g = nelvo8::Globals();
    if (g == nullptr) throw StepError{"the driver is not loaded"};
    bool any = false;
    std::vector<const kern::DeviceObject*> in_slots;
    for (int s = 0; s < nelvo8::kMaxCards; ++s) {
        if (g->slots[s].pdo == nullptr) continue;
        any = true;
        in_slots.push_back(g->slots[s].pdo);
        out << "slot " << s << ": " << StateFields(rig, StateKeyOf(g->slots[s].pdo)) << "\n";
    }
    for (const sim::PnpDevice* d : rig.machine().pnp().Devices()) {
        for (const auto& i : kern::inspect::Interfaces()) {
            if (kern::detail::PnpIndexOf(i.pdo) != d->index) continue;
            if (std::find(in_slots.begin(), in_slots.end(), i.pdo) != in_slots.end()) continue;
            std::string key = StateKeyOf(i.pdo);
            if (key.empty() || !rig.machine().hive().KeyExists(key)) continue;
            any = true;
            out << "device " << d->index << " (no slot): " << StateFields(rig, key) << "\n";
        }
    }
    if (!any) out << "no cards\n";
}

void ShowCard(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    const uint32_t number = CardNumber(call.words[2]);
    std::ostream& out = rig.out();
    nelvo8::DriverGlobals* g = nelvo8::Globals();
    nelvo8::CardInstance* inst = rig.Instance(number);
    const nelvo8::CardCore& core = *inst->core;
    int device = kern::detail::PnpIndexOf(g->slots[inst->slot].pdo);
    sim::CardModel* model = rig.machine().pnp().Card(device);
    out << "card " << number << " (device " << device << ", slot " << inst->slot
        << "): " << (inst->started ? "started" : "not started") << ", stage code " << core.last_stage_code
        << "\n";
    out << "  register     offset  shadow      card\n";
    for (uint32_t id = 0; id < nelvo8::kRegisterCount; ++id) {
        const char* name = RegisterName(id);
        if (name == nullptr) continue;
        uint32_t offset = nelvo8::RegisterOffset(id);
        out << "  " << std::left << std::setw(12) << name << std::right << " 0x" << std::hex << std::setw(3)
            << std::setfill('0') << offset << "   0x" << std::setw(8) << core.registers.slots[id].shadow
            << "  ";
        uint32_t value = 0;
        if (id == nelvo8::kRegStatus) {
            if (model != nullptr) out << "0x" << std::setw(8) << model->status() << " (status word)";
        } else if (model != nullptr && model->LastWrite(offset, &value)) {
            out << "0x" << std::setw(8) << value;
        } else {
            out << "-";
        }
        out << std::dec << std::setfill(' ') << "\n";
    }
    if (model != nullptr) {
        if (const sim::DmaEngine* dma = model->Find<sim::DmaEngine>()) {
            const auto& c = dma->counters();
            out << "  dma: " << (dma->enabled() ? "enabled" : "disabled") << ", "
                << (dma->running() ? "running" : "stopped") << ", " << dma->blocks() << " blocks, ring "
                << dma->ring_length() << " samples, clock " << dma->sample_rate() << " Hz, halves "
                << c.halves << ", samples moved " << c.samples_moved << ", faults " << c.dma_faults << "\n";
        }
    } else {
        out << "  the card is off the bus\n";
    }
    const nelvo8::InterruptCounters& n = core.counters;
    out << "  counters: interrupts " << n.total << ", block interrupts " << n.block << ", missed halves "
        << n.missed_halves << ", DPC halves " << n.dpc_halves << ", timer ticks " << core.timer_ticks
        << ", error bits " << n.error_bits[0] << "/" << n.error_bits[1] << "/" << n.error_bits[2] << "/"
        << n.error_bits[3] << "\n";
}

// dma N start|stop
void Dma(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 3, 3);
    const uint32_t number = CardNumber(w[1]);
    nelvo8::CardCore* core = rig.Core(number);
    if (w[2] == "start") {
        // A client of every channel: the rig stands in for the streams that come later.
        nelvo8::WriteRegister(core, nelvo8::kRegPlayEnable, 0xFFFFFFFF);
        nelvo8::WriteRegister(core, nelvo8::kRegRecordEnable, 0xFFFFFFFF);
        if (nelvo8::StartDma(core) == 0) {
            rig.out() << "card " << number << ": the DMA start handshake failed\n";
        } else {
            rig.out() << "card " << number << ": DMA users " << core->dma_run_count << "\n";
        }
    } else if (w[2] == "stop") {
        if (core->dma_run_count == 0) throw StepError{"card " + w[1] + " has no DMA user to stop"};
        nelvo8::StopDma(core);
        if (core->dma_run_count == 0) nelvo8::DisableDma(core);
        rig.out() << "card " << number << ": DMA users " << core->dma_run_count << "\n";
    } else {
        throw StepError{"expected: " + Form(call.step)};
    }
}

void Knob(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 4, 4);
    sim::CardModel* card = rig.machine().pnp().Card(DeviceNumber(w[1]));
    if (card == nullptr) throw StepError{"there is no card at device " + w[1]};
    SetKnob(*card, w[2], w[3]);
}

void Unplug(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 2, 3);
    const int index = DeviceNumber(w[1]);
    sim::RemovalKind kind = sim::RemovalKind::Orderly;
    if (w.size() == 3) {
        if (w[2] != "surprise") throw StepError{"unplug takes 'surprise' or nothing after N"};
        kind = sim::RemovalKind::Surprise;
    }
    if (rig.machine().pnp().Find(index) == nullptr) throw StepError{"there is no device " + w[1]};
    if (!rig.machine().pnp().Unplug(index, kind)) {
        rig.out() << "device " << index << " refused its removal\n";
    } else {
        rig.out() << "unplugged device " << index << "\n";
    }
}

void Rebalance(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 2, 2);
    const int index = DeviceNumber(w[1]);
    if (rig.machine().pnp().Find(index) == nullptr) throw StepError{"there is no device " + w[1]};
    if (!rig.machine().pnp().Rebalance(index)) {
        rig.out() << "device " << index << " refused its stop\n";
    } else {
        rig.out() << "stopped and started device " << index << "\n";
    }
}

// The knobs come from a card model itself, plugged as plug plugs one, so that the list in
// --help is the one a knob's name is checked against.
void Notes(std::ostream& out) {
    sim::Machine machine;
    const int index = machine.pnp().Plug(kDefaultHardwareId);
    const sim::CardModel* card = index < 0 ? nullptr : machine.pnp().Card(index);
    std::vector<std::string> knobs;
    if (card != nullptr) knobs = card->KnobNames();
    out << "knobs of the card model (a plug sets them before the driver sees the card):\n";
    std::string line(1, ' ');
    for (const std::string& knob : knobs) {
        if (line.size() + 1 + knob.size() > 100) {
            out << line << "\n";
            line.assign(1, ' ');
        }
        line.append(1, ' ').append(knob);
    }
    out << line << "\n";
}

const Step kSteps[] = {
    {"plug", "[HWID] [KNOB=VALUE]...", "plug a card (by default a Nelvo 8 of the supported revision)", Plug},
    {"unplug", "N [surprise]", "remove bus device N, orderly unless surprise", Unplug},
    {"rebalance", "N", "stop bus device N and start it again, as the system does to move resources", Rebalance},
    {"knob", "N KNOB VALUE", "turn a knob of the card at bus device N", Knob},
    {"dma", "N start|stop", "start: one more DMA user of card N, all channels on; stop: one less", Dma},
    {"show state", "", "the bring-up state the driver left in each card's State key", ShowState},
    {"show card", "N", "card N's registers (shadow and last written), DMA engine, counters", ShowCard},
};

}  // namespace

StepFamily CardSteps() {
    return {kSteps, Notes};
}

}  // namespace rig
