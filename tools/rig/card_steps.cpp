// Steps on the cards: plugging and unplugging them, their knobs, a stand-in for the clients of
// their DMA, and what the driver made of them.
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "driver/core/clock.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/register_access.h"
#include "driver/core/registers.h"
#include "driver/mixer/mixer_card.h"
#include "platform/kernel/inspect/core.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/card/card_model.h"
#include "sim/card/clock_unit.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"
#include "sim/registry_hive.h"
#include "sim/registry_names.h"
#include "tools/rig/steps.h"

namespace rig {

namespace {

// The hardware id that plug uses when no HWID word is given. Notes plugs the same id into its own
// machine, so the knob list it prints comes from the same card model.
constexpr const char* kDefaultHardwareId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

// The name show card gives register `id`, from the driver's register map: the registers whose
// shadow is the driver's record, and the status word, which the card view reads live.
const char* RegisterName(uint32_t id) {
    // RegisterName returns null for every other register, and ShowCard skips null names, so the
    // register table lists only shadowed registers and the status word.
    const nelvo8::RegisterInfo& info = nelvo8::RegisterInfoOf(id);
    return info.shadowed || id == nelvo8::kRegStatus ? info.name : nullptr;
}

// A knob's value: decimal or 0x hexadecimal, with a minus sign for the knobs that take one.
int64_t ParseKnobValue(const std::string& name, const std::string& text) {
    // A leading '-' is stripped before ParseNumber runs. For example "-0x10" parses "0x10" as 16
    // and returns -16.
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t v = 0;
    // The limit is the largest int64_t, so the magnitude always fits and negating it cannot
    // overflow. Whether the knob accepts a negative value is left to SetKnob's range check.
    if (!ParseNumber(negative ? text.substr(1) : text, 0x7FFFFFFFFFFFFFFFull, &v)) {
        throw StepError{"'" + text + "' is not a value for knob " + name + " (decimal, or 0x hex)"};
    }
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// The knob is looked up first, so that a value outside its range is told apart from a knob the
// card does not have.
void SetKnob(sim::CardModel& card, const std::string& name, const std::string& text) {
    // The value is parsed before the knob is looked up, so a malformed value is reported even when
    // the knob name is also unknown.
    const int64_t value = ParseKnobValue(name, text);
    const std::optional<sim::KnobInfo> knob = card.FindKnob(name);
    if (!knob) {
        std::string known;
        // Joins the card's knob names with ", " so the error message can list what the card
        // offers.
        for (const auto& k : card.KnobNames()) known += (known.empty() ? "" : ", ") + k;
        throw StepError{"the card has no knob '" + name + "' (" + known + ")"};
    }
    // The min/max test runs first, so card.SetKnob is only called with an in-range value. A false
    // return from the card is reported with the same out-of-range message.
    if (value < knob->min || value > knob->max || !card.SetKnob(name, value)) {
        throw StepError{"value " + text + " is out of range for knob " + name + " (" + std::to_string(knob->min) +
                        " to " + std::to_string(knob->max) + ")"};
    }
}

// plug [HWID] [KNOB=VALUE]...: the knobs are set on the card model before the driver hears
// of the card, so a card can be faulty from power-on.
void Plug(Rig& rig, const StepCall& call) {
    // Word 1 is the hardware id unless it contains '='. Any later word without '=' is an error.
    // For example "plug X gain=3" gives id X and one knob, while "plug gain=3" keeps the default
    // id.
    const auto& w = call.words;
    std::string id = kDefaultHardwareId;
    std::vector<std::pair<std::string, std::string>> knobs;
    for (size_t i = 1; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq != std::string::npos) {
            // The word is split at its first '=', so a value may itself contain '='.
            knobs.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
        } else if (i == 1) {
            id = w[i];
        } else {
            throw StepError{"expected: " + Form(call.step)};
        }
    }
    // Checked before the plug: a bad knob must not leave a half-set card on the bus.
    for (const auto& [name, value] : knobs) ParseKnobValue(name, value);
    // The callback captures the parsed knobs by reference and receives the new card model. A
    // negative index means the plug failed.
    int index = rig.machine().pnp().Plug(id, [&](sim::CardModel& card) {
        for (const auto& [name, value] : knobs) SetKnob(card, name, value);
    });
    if (index < 0) throw StepError{"cannot plug '" + id + "': no free slot or an empty id"};
    rig.out() << "plugged device " << index << ": " << id << "\n";
}

// The hive path of the "State" key of the device interface of `pdo`.
std::string StateKeyOf(const kern::DeviceObject* pdo) {
    // The first interface whose pdo matches decides the result. If its kernel path does not map to
    // a hive path, the empty string is returned without trying later interfaces. The empty string
    // is also returned when no interface matches.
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
    // Any dword the key lacks reads as 0 through value_or, and any missing string reads as "".
    auto dword = [&](const char* name) { return hive.GetDword(key, name).value_or(0); };
    std::ostringstream os;
    // CardId and InitMinor go through int32_t so a negative code prints with its sign. InitMajor
    // is printed as the hex of the signed value.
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
    // Globals() gives null while the driver is not loaded, and both passes below need the slot
    // table.
    if (g == nullptr) throw StepError{"the driver is not loaded"};
    bool any = false;
    std::vector<const kern::DeviceObject*> in_slots;
    // A slot is in use when its pdo is non-null. Those pdos are collected so the second pass can
    // skip them.
    for (int s = 0; s < nelvo8::kMaxCards; ++s) {
        if (g->slots[s].pdo == nullptr) continue;
        any = true;
        in_slots.push_back(g->slots[s].pdo);
        // If no interface matches the pdo, StateKeyOf gives an empty key and the line shows the
        // zero or empty fallbacks.
        out << "slot " << s << ": " << StateFields(rig, StateKeyOf(g->slots[s].pdo)) << "\n";
    }
    // Second pass: for each bus device, every interface of that device whose pdo holds no slot is
    // printed. It is printed only when its State key exists, so a device can yield several lines
    // or none.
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
    // "no cards" is printed only when neither pass printed a line.
    if (!any) out << "no cards\n";
}

// What a stage code of the card core says, from the driver's enumeration of them.
std::string StageMeaning(int32_t code) {
    // The code is cast to the enumeration. Any value that matches none of the cases leaves the
    // switch and falls through to the generic text below.
    switch (static_cast<nelvo8::StageCode>(code)) {
        case nelvo8::kStageOk:
            return "done";
        case nelvo8::kStageNoCore:
            return "no card core";
        case nelvo8::kStageInterruptFailed:
            return "the interrupt could not be connected, or the timer service refused the card";
        case nelvo8::kStageTooFewInterrupts:
            return "fewer than two interrupts came while the start was checked";
        case nelvo8::kStageAsioRefused:
            return "the ASIO side refused the card";
        case nelvo8::kStageStatusError:
            return "the status word showed an error at the start";
        case nelvo8::kStageDmaHandshake:
            return "the DMA start handshake failed";
        case nelvo8::kStageInvalidFirmware:
            return "firmware update mode (another revision, or an upload forced)";
    }
    return "a code the driver does not name";
}

// The registers the converters received over the serial port, those written since power-on.
void ShowConverters(std::ostream& out, const sim::ClockUnit& clock) {
    // All 256 addresses of each converter are scanned, and only the written ones are printed as
    // two-digit hex pairs. For example address 5 holding 3 prints " 0x05=0x03". The base and fill
    // are reset afterwards so later output is not affected.
    for (int c = 0; c < sim::ClockUnit::kConverters; ++c) {
        out << "  converter " << c << ":";
        bool any = false;
        for (uint32_t a = 0; a < 256; ++a) {
            if (!clock.converter_register_written(c, static_cast<uint8_t>(a))) continue;
            any = true;
            out << " 0x" << std::hex << std::setw(2) << std::setfill('0') << a << "=0x" << std::setw(2)
                << static_cast<unsigned>(clock.converter_register(c, static_cast<uint8_t>(a))) << std::dec
                << std::setfill(' ');
        }
        out << (any ? "" : " nothing written") << "\n";
    }
}

// show card N: the driver's view of card N (stage, shadows, ring, counters) printed beside what
// the card model actually holds.
void ShowCard(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    // The step name is two words, so N is word 2.
    const uint32_t number = CardNumber(call.words[2]);
    std::ostream& out = rig.out();
    nelvo8::DriverGlobals* g = nelvo8::Globals();
    nelvo8::CardInstance* inst = rig.FindInstance(number);
    if (inst == nullptr) throw StepError{"there is no card " + std::to_string(number)};
    int device = kern::detail::PnpIndexOf(g->slots[inst->slot].pdo);
    // A stopped card keeps its instance but has no core. Only its numbers are printed, before
    // anything reads the core.
    if (inst->core == nullptr) {
        out << "card " << number << " (device " << device << ", slot " << inst->slot
            << "): stopped, without a core until its device starts again\n";
        return;
    }
    const nelvo8::CardCore& core = *inst->core;
    // The model is null when the device is no longer on the bus. Every card-side column and
    // section below checks for that.
    sim::CardModel* model = rig.machine().pnp().Card(device);
    out << "card " << number << " (device " << device << ", slot " << inst->slot
        << "): " << (inst->started ? "started" : "not started") << ", stage code " << core.last_stage_code
        << " (" << StageMeaning(core.last_stage_code) << ")\n";
    out << "  register     offset  shadow      card\n";
    for (uint32_t id = 0; id < nelvo8::kRegisterCount; ++id) {
        const char* name = RegisterName(id);
        if (name == nullptr) continue;
        uint32_t offset = nelvo8::RegisterOffset(id);
        // The hex base and the '0' fill stay set until the end of the row, so the card column is
        // also zero-padded to 8 digits. For example offset 0x10 prints as 0x010.
        out << "  " << std::left << std::setw(12) << name << std::right << " 0x" << std::hex << std::setw(3)
            << std::setfill('0') << offset << "   0x" << std::setw(8) << core.registers.slots[id].shadow
            << "  ";
        uint32_t value = 0;
        // The status word is read live from the model. Every other register shows the last value
        // the model saw written at that offset, or "-" when nothing was written or the card is
        // gone.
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
        // The converter and DMA sections appear only when the model has those units.
        if (const sim::ClockUnit* clock = model->Find<sim::ClockUnit>()) ShowConverters(out, *clock);
        if (const sim::DmaEngine* dma = model->Find<sim::DmaEngine>()) {
            const auto& c = dma->counters();
            out << "  dma: " << (dma->enabled() ? "enabled" : "disabled") << ", "
                << (dma->running() ? "running" : "stopped") << ", " << dma->blocks() << " blocks, ring "
                << dma->ring_length() << " samples, clock " << dma->sample_rate() << " Hz, halves "
                << c.halves << ", samples moved " << c.samples_moved << ", faults " << c.dma_faults << "\n";
            out << "  ring on the card: play and record position " << dma->position() << ", half "
                << dma->half() << "\n";
        }
    } else {
        out << "  the card is off the bus\n";
    }
    // Transport states 0 to 2 are named. Any other value prints "?" instead of indexing past the
    // table.
    static const char* const kTransport[] = {"stopped", "halted", "running"};
    const nelvo8::PositionCache& pos = core.position;
    out << "  ring in the driver: next half " << core.current_half_index << ", position " << pos.current
        << " of " << pos.ring_length << ", advance " << pos.advance << ", transport "
        << (pos.state <= 2 ? kTransport[pos.state] : "?") << "\n";
    const nelvo8::InterruptCounters& n = core.counters;
    out << "  counters: interrupts " << n.total << ", block interrupts " << n.block << ", missed halves "
        << n.missed_halves << ", DPC halves " << n.dpc_halves << ", timer ticks " << core.timer_ticks
        << ", error bits " << n.error_bits[0] << "/" << n.error_bits[1] << "/" << n.error_bits[2] << "/"
        << n.error_bits[3] << "\n";
    if (model == nullptr) return;
    // Every half the card completed, beside the halves the DPC served: a half whose report
    // merged with one the driver had not yet acknowledged, or that the card never reported,
    // shows here even where the driver took it for a repeated report.
    const sim::DmaEngine* dma = model->Find<sim::DmaEngine>();
    // completed counts as 0 when the model has no DMA engine.
    const uint64_t completed = dma != nullptr ? dma->counters().halves : 0;
    const sim::InterruptLine& line = model->line();
    out << "  halves: completed " << completed << ", reported " << line.raised(sim::card::status::kBlock) << " ("
        << line.merged(sim::card::status::kBlock) << " merged with an unacknowledged one), served by the DPC "
        << n.dpc_halves << ", not served " << (completed > n.dpc_halves ? completed - n.dpc_halves : 0) << "\n";
    // Lateness is shown only when the scheduler runs in real time.
    if (rig.machine().scheduler().mode() != sim::TimeMode::RealTime) return;
    // The measurements are looked up by the vector of the card's interrupt line. Null means no
    // half has been measured on that vector yet.
    const kern::inspect::LineLateness* late = kern::inspect::LatenessOf(static_cast<uint32_t>(line.vector()));
    if (late == nullptr) {
        out << "  lateness: nothing measured yet\n";
        return;
    }
    auto show = [&out](const char* what, const kern::inspect::Lateness& l) {
        // The percentiles and the maximum are kept in nanoseconds and printed divided by 1000, as
        // microseconds.
        out << "  lateness of the " << what << " behind each half (" << l.count << "): median "
            << l.PercentileNs(0.5) / 1000 << " us, 99th percentile " << l.PercentileNs(0.99) / 1000
            << " us, maximum " << l.max_ns / 1000 << " us\n";
    };
    show("interrupt", late->interrupt);
    show("DPC", late->dpc);
}

// The name of clock source `source` as the clock offers it, "any" for no preference.
std::string SourceName(const nelvo8::CardCore& core, uint32_t source) {
    // kNoSource prints "any". An index past the source table prints its number, so an unknown
    // source never reaches the array.
    if (source == nelvo8::kNoSource) return "any";
    if (source >= nelvo8::kSourceCount) return "source " + std::to_string(source);
    const nelvo8::ClockSource& src = core.clock.sources[source];
    // A monitored source prefers its external name, any other source its internal name. The other
    // name is the fallback, and "source N" is used when both are null.
    const char16_t* n = src.monitored ? src.external_name : src.internal_name;
    if (n == nullptr) n = src.monitored ? src.internal_name : src.external_name;
    return n != nullptr ? sim::reg::Utf8(n) : "source " + std::to_string(source);
}

// The holders of a pair's meter slots: the processes by id (and name), the kernel as 0.
std::string MeterHolders(Rig& rig, const nelvo8::MeterSlots& slots) {
    // The map counts the slots in use per owner. Because it is ordered, owners print in ascending
    // id order. For example slots held by owners 12, 12 and 30 give "process 12 (…) x2, process 30
    // (…) x1".
    std::map<uint32_t, int> held;
    for (uint32_t i = 0; i < nelvo8::kMeterSlotsPerOwner; ++i) {
        if (slots.slots[i].in_use != 0) ++held[slots.owner[i]];
    }
    if (held.empty()) return "none";
    std::string text;
    for (const auto& [owner, count] : held) {
        if (!text.empty()) text += ", ";
        // The process name is appended only when the process table finds that id.
        const sim::Process* p = sim::ProcessTable::For(rig.machine()).Find(owner);
        text += owner == nelvo8::kMeterKernelHolder
                    ? std::string("kernel")
                    : "process " + std::to_string(owner) + (p != nullptr ? " (" + p->name() + ")" : "");
        text += " x" + std::to_string(count);
    }
    return text;
}

// show pairs N: every stream pair of the card, who uses it and where its client stands.
void ShowPairs(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    const uint32_t number = CardNumber(call.words[2]);
    std::ostream& out = rig.out();
    // The header gives the ring length that every pair's position below refers to.
    const nelvo8::CardCore& core = *rig.Instance(number)->core;
    out << "card " << number << " stream pairs (position: the client's place in the ring of "
        << core.position.ring_length << " samples):\n";
    for (const nelvo8::WaveGroup& group : core.groups) {
        // Direction 0 walks the group's play pairs and direction 1 its record pairs, so each group
        // lists play before record.
        for (int direction = 0; direction < 2; ++direction) {
            for (const nelvo8::StreamPair& pair : direction == 0 ? group.play : group.record) {
                const uint32_t f = pair.flags;
                std::string state = (f & nelvo8::kPairOpen) == 0 ? "closed" : "open";
                if ((f & nelvo8::kPairReady) != 0) state += ", prepared";
                if ((f & nelvo8::kPairRunning) != 0) state += ", running";
                if ((f & nelvo8::kPairHalted) != 0) state += ", halted";
                if ((f & nelvo8::kPairResync) != 0) state += ", resync";
                // A closed pair has no client. An open pair is an ASIO session when it carries the
                // ASIO flag, and a stream otherwise.
                const char* client = (f & nelvo8::kPairOpen) == 0   ? "none"
                                     : (f & nelvo8::kPairAsio) != 0 ? "an ASIO session"
                                                                    : "a stream";
                const nelvo8::ClockClient& cc = pair.clock_client;
                out << "  group " << group.index << (direction == 0 ? " play " : " record ") << pair.index
                    << " " << sim::reg::Utf8(pair.name) << " (channel " << pair.channel << "): client "
                    << client << ", " << state << ", rate ";
                // The rate is read only for a valid source index. kNoSource and any other
                // out-of-range value print "-".
                if (cc.source < nelvo8::kSourceCount) {
                    out << nelvo8::CurrentRate(&core, cc.source) << " Hz";
                } else {
                    out << "-";
                }
                out << ", clock asks " << SourceName(core, pair.requested_source) << ", "
                    << (cc.bound != 0 ? "bound" : "not bound");
                // " to <source>" follows whenever the client's source is valid, whether or not the
                // client is bound.
                if (cc.source < nelvo8::kSourceCount) out << " to " << SourceName(core, cc.source);
                out << ", position " << pair.transfer << " (pending " << pair.pending << ", total "
                    << pair.total << "), meters " << MeterHolders(rig, nelvo8::PairMeterOf(&pair).meter)
                    << "\n";
            }
        }
    }
}

// dma N start|stop
void Dma(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 3, 3);
    // The step name is one word, so N is word 1 here, not word 2 as in the show steps.
    const uint32_t number = CardNumber(w[1]);
    nelvo8::CardCore* core = rig.Core(number);
    if (w[2] == "start") {
        // A client of every channel: the rig stands in for the streams that come later.
        nelvo8::WriteRegister(core, nelvo8::kRegPlayEnable, 0xFFFFFFFF);
        nelvo8::WriteRegister(core, nelvo8::kRegRecordEnable, 0xFFFFFFFF);
        // StartDma returns 0 when the handshake fails. On success the new user count is printed.
        if (nelvo8::StartDma(core) == 0) {
            rig.out() << "card " << number << ": the DMA start handshake failed\n";
        } else {
            rig.out() << "card " << number << ": DMA users " << core->dma_run_count << "\n";
        }
    } else if (w[2] == "stop") {
        // With no user left, the stop is refused, so StopDma is never called while the count is 0.
        if (core->dma_run_count == 0) throw StepError{"card " + w[1] + " has no DMA user to stop"};
        nelvo8::StopDma(core);
        // DMA is disabled only when the last user stops. For example 2 users become 1 and DMA
        // stays enabled, while 1 becomes 0 and DMA is disabled.
        if (core->dma_run_count == 0) nelvo8::DisableDma(core);
        rig.out() << "card " << number << ": DMA users " << core->dma_run_count << "\n";
    } else {
        throw StepError{"expected: " + Form(call.step)};
    }
}

// knob N KNOB VALUE: turns a knob on the card model of bus device N directly, without going
// through the driver.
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
    // A removal is orderly unless a third word says "surprise".
    sim::RemovalKind kind = sim::RemovalKind::Orderly;
    if (w.size() == 3) {
        if (w[2] != "surprise") throw StepError{"unplug takes 'surprise' or nothing after N"};
        kind = sim::RemovalKind::Surprise;
    }
    // A missing device is a step error. A device that refuses removal only prints a line, so a
    // script can go on after a refusal.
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
    // A false return means the device refused the stop half of the rebalance.
    if (!rig.machine().pnp().Rebalance(index)) {
        rig.out() << "device " << index << " refused its stop\n";
    } else {
        rig.out() << "stopped and started device " << index << "\n";
    }
}

// pnp N stop|start: the two halves of a rebalance, each sent on its own.
void Pnp(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 3, 3);
    const int index = DeviceNumber(w[1]);
    // The word is checked before the device lookup, so a bad form is reported even for a device
    // that does not exist.
    if (w[2] != "stop" && w[2] != "start") throw StepError{"expected: " + Form(call.step)};
    if (rig.machine().pnp().Find(index) == nullptr) throw StepError{"there is no device " + w[1]};
    const bool stop = w[2] == "stop";
    const kern::NtStatus status =
        stop ? kern::inspect::StopDevice(index) : kern::inspect::StartStoppedDevice(index);
    // Two statuses become step errors with a plain reason. Any other failure is printed with its
    // status in hex.
    if (status == kern::STATUS_NO_SUCH_DEVICE) throw StepError{"device " + w[1] + " has no driver"};
    if (status == kern::STATUS_INVALID_DEVICE_STATE) {
        throw StepError{"device " + w[1] + (stop ? " is not started" : " is not stopped")};
    }
    if (kern::NtSuccess(status)) {
        rig.out() << (stop ? "stopped device " : "started device ") << index << "\n";
    } else {
        rig.out() << "device " << index << (stop ? " refused its stop (" : " failed its start (")
                  << Hex(status) << ")\n";
    }
}

// The knobs come from a card model itself, plugged as plug plugs one, so that the list in
// --help is the one a knob's name and value are checked against.
void Notes(std::ostream& out) {
    // A machine of its own is used, so printing the help never plugs a card into the rig's
    // machine.
    sim::Machine machine;
    const int index = machine.pnp().Plug(kDefaultHardwareId);
    // If the plug fails the knob list stays empty and only the heading prints.
    const sim::CardModel* card = index < 0 ? nullptr : machine.pnp().Card(index);
    std::vector<sim::KnobInfo> knobs;
    if (card != nullptr) knobs = card->KnobInfos();
    size_t width = 0;
    // width is the longest knob name, so the meanings line up in one column.
    for (const sim::KnobInfo& knob : knobs) width = std::max(width, knob.name.size());
    out << "knobs of the card model (a plug sets them before the driver sees the card), with their values:\n";
    for (const sim::KnobInfo& knob : knobs) {
        out << "  " << std::left << std::setw(static_cast<int>(width)) << knob.name << std::right << "  "
            << knob.meaning << " (" << knob.min << " to " << knob.max << ")\n";
    }
}

// Each entry gives a step name, its argument form, its help text and its handler. Form(call.step)
// quotes the form in "expected:" errors. Two-word names such as "show card" are why those handlers
// read N from word 2.
const Step kSteps[] = {
    {"plug", "[HWID] [KNOB=VALUE]...", "plug a card (by default a Nelvo 8 of the supported revision)", Plug},
    {"unplug", "N [surprise]", "remove bus device N, orderly unless surprise", Unplug},
    {"rebalance", "N", "stop bus device N and start it again, as the system does to move resources",
     Rebalance},
    {"pnp", "N stop|start", "the stop or the start alone of a rebalance of bus device N", Pnp},
    {"knob", "N KNOB VALUE", "turn a knob of the card at bus device N", Knob},
    {"dma", "N start|stop", "one more (start) or one less (stop) DMA user of the driver's card N", Dma},
    {"show state", "", "the bring-up state the driver left in each card's State key", ShowState},
    {"show card", "N", "the driver's card N: stage, registers, converters, DMA ring, counters", ShowCard},
    {"show pairs", "N", "the driver's card N's stream pairs: client, state, rate, clock, position, meters",
     ShowPairs},
};

}  // namespace

// Hands the step table to the rig together with Notes, whose knob list goes into the help text.
StepFamily CardSteps() {
    return {kSteps, Notes};
}

}  // namespace rig
