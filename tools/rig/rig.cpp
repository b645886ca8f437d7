#include "tools/rig/rig.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "driver/core/clock.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/driver_entry.h"
#include "driver/mixer/mixer.h"
#include "nelvo8/card_control.h"
#include "driver/core/register_access.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/user/io.h"
#include "sim/card/card_model.h"
#include "sim/card/clock_unit.h"
#include "sim/card/dsp.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"
#include "sim/reg_file.h"
#include "sim/registry_hive.h"
#include "sim/registry_names.h"

namespace rig {

namespace {

constexpr const char* kDefaultHardwareId = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

const char* const kUsage =
    "usage: nelvo8-rig [--registry FILE] [--realtime] [--user|--admin] [-e STEP]... [SCRIPT]\n"
    "  --registry FILE  keep the registry hive in FILE (export text format), loaded at start and\n"
    "                   saved at the end; a file that cannot be read stops the rig untouched\n"
    "  --realtime       run on the real clock instead of stepped virtual time\n"
    "  --user, --admin  the rights of the rig's user-mode process (a user without administrator\n"
    "                   rights by default)\n"
    "  -e STEP          one step (may be repeated; runs after SCRIPT)\n"
    "steps: plug [HWID] [KNOB=VALUE]... | unplug N [surprise] | knob N KNOB VALUE |\n"
    "       dma N start|stop | clock N wordclock|superclock HZ | clock N off |\n"
    "       mix N TARGET INDEX KIND SUB VALUE | show mixer N | show meters N |\n"
    "       ioctl N CODE HEXINPUT OUTLEN | ctl N NAME [ARGS] |\n"
    "       signal N analog0..7|tdm0..7 off|constant V|sine HZ PEAK|ramp START STEP |\n"
    "       run DURATION | restart | set KEY NAME TYPE:VALUE |\n"
    "       show registry [KEY] | show devices | show state | show card N | show clock N |\n"
    "       show events | show pool\n"
    "  plug, unplug and knob take bus device numbers; dma and show card the driver's card number\n"
    "  dma N start: one more DMA user of card N with every channel enabled; stop: one less\n"
    "  clock N: the signal at card N's word/super-clock input, HZ being the signal's frequency\n"
    "    (a word clock at 48000, a super clock of 256 x 48 kHz at 12288000)\n"
    "  show events: the notifications the driver posted since the last show events\n"
    "  ioctl: a raw request to card N's control device from the rig's user-mode process; HEXINPUT\n"
    "    is the input bytes in hex (- for none); prints status, answer length and answer bytes\n"
    "  knobs of the card model (a plug sets them before the driver sees the card):\n"
    "    dma.error_bits dma.no_ready dma.no_start_interrupt dma.no_block_interrupts\n"
    "    dma.coalesce dma.repeat dma.rate clock.wordclock clock.superclock clock.mixer_status0\n"
    "value types of set: sz:TEXT  expand_sz:TEXT  multi_sz:A\\0B  dword:N  qword:N  (N decimal or 0x hex)\n"
    "                    binary:01,02,ff  none:\n";

struct Line {
    std::string source;  // script name or "-e"
    size_t number = 0;
    std::string text;
};

// A malformed step: the message names the line.
struct StepError {
    std::string message;
};

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
    if (text.empty()) return false;
    int base = 10;
    size_t pos = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        pos = 2;
    } else if (text.size() > 1 && text[0] == '0') {
        return false;  // ambiguous: 0x... for hexadecimal
    }
    uint64_t v = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
            d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        } else {
            return false;
        }
        if (static_cast<uint64_t>(d) > max || v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            return false;
        }
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

// Parses TYPE:VALUE into a registry type and its bytes.
bool ParseTypedValue(const std::string& text, uint32_t* type, std::vector<uint8_t>* data, std::string* error) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        *error = "the value must be written TYPE:VALUE (sz, expand_sz, multi_sz, dword, qword, binary, none)";
        return false;
    }
    std::string kind = text.substr(0, colon);
    std::string rest = text.substr(colon + 1);
    for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (kind == "sz" || kind == "expand_sz") {
        *type = kind == "sz" ? sim::reg::kSz : sim::reg::kExpandSz;
        *data = sim::reg::SzBytes(sim::reg::Utf16(rest));
        return true;
    }
    if (kind == "multi_sz") {
        std::vector<std::u16string> items;
        size_t start = 0;
        for (;;) {
            size_t sep = rest.find("\\0", start);
            items.push_back(sim::reg::Utf16(rest.substr(start, sep - start)));
            if (sep == std::string::npos) break;
            start = sep + 2;
        }
        if (rest.empty()) items.clear();
        *type = sim::reg::kMultiSz;
        *data = sim::reg::MultiSzBytes(items);
        return true;
    }
    if (kind == "dword" || kind == "qword") {
        uint64_t v = 0;
        uint64_t max = kind == "dword" ? 0xFFFFFFFFull : ~0ull;
        if (!ParseNumber(rest, max, &v)) {
            *error = "'" + rest + "' is not a " + kind + " number (decimal, or 0x followed by hex digits)";
            return false;
        }
        *type = kind == "dword" ? sim::reg::kDword : sim::reg::kQword;
        *data = kind == "dword" ? sim::reg::DwordBytes(static_cast<uint32_t>(v)) : sim::reg::QwordBytes(v);
        return true;
    }
    if (kind == "binary" || kind == "none") {
        std::string hex;
        for (char c : rest) {
            if (c == ',' || c == ' ') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                *error = "binary data must be hex bytes such as 01,02,ff";
                return false;
            }
            hex.push_back(c);
        }
        if (hex.size() % 2 != 0) {
            *error = "binary data must be whole bytes (two hex digits each)";
            return false;
        }
        data->clear();
        for (size_t i = 0; i < hex.size(); i += 2) {
            data->push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        *type = kind == "binary" ? sim::reg::kBinary : sim::reg::kNone;
        return true;
    }
    *error = "unknown value type '" + kind + "' (sz, expand_sz, multi_sz, dword, qword, binary, none)";
    return false;
}

std::string Hex(int32_t status) {
    std::ostringstream os;
    os << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << static_cast<uint32_t>(status);
    return os.str();
}

std::string FormatTime(int64_t nanos) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(6) << static_cast<double>(nanos) / 1e9 << " s";
    return os.str();
}

class Rig {
public:
    Rig(bool realtime, bool admin, std::ostream& out) : out_(out), admin_(admin) {
        sim::MachineOptions o;
        o.mode = realtime ? sim::TimeMode::RealTime : sim::TimeMode::Stepped;
        machine_ = std::make_unique<sim::Machine>(o);
    }

    sim::Machine& machine() { return *machine_; }

    // The driver is part of the machine's software: loaded at boot, unloaded at shutdown.
    bool LoadDriver() {
        kern::NtStatus status = 0;
        driver_ = kern::inspect::LoadDriver(u"nelvo8", nelvo8::DriverEntry, &status);
        if (driver_ == nullptr) {
            out_ << "the driver did not load (status " << Hex(status) << ")\n";
            return false;
        }
        return true;
    }
    void UnloadDriver() {
        if (driver_ != nullptr) kern::inspect::UnloadDriver(driver_);
        driver_ = nullptr;
    }

    // Carries out one step; throws StepError for a malformed or failing step.
    void Execute(const std::string& text) {
        std::vector<std::string> w;
        std::string error;
        if (!SplitWords(text, &w, &error)) throw StepError{error};
        if (w.empty()) return;
        const std::string& step = w[0];
        if (step == "plug") {
            Plug(w);
        } else if (step == "dma") {
            Expect(w, 3, 3, "dma N start|stop");
            uint64_t number = 0;
            if (!ParseNumber(w[1], 1000, &number)) throw StepError{"'" + w[1] + "' is not a card number"};
            nelvo8::CardCore* core = Core(static_cast<uint32_t>(number));
            if (w[2] == "start") {
                // A client of every channel: the rig stands in for the streams that come later.
                nelvo8::WriteRegister(core, nelvo8::kRegPlayEnable, 0xFFFFFFFF);
                nelvo8::WriteRegister(core, nelvo8::kRegRecordEnable, 0xFFFFFFFF);
                if (nelvo8::StartDma(core) == 0) {
                    out_ << "card " << number << ": the DMA start handshake failed\n";
                } else {
                    out_ << "card " << number << ": DMA users " << core->dma_run_count << "\n";
                }
            } else if (w[2] == "stop") {
                if (core->dma_run_count == 0) throw StepError{"card " + w[1] + " has no DMA user to stop"};
                nelvo8::StopDma(core);
                if (core->dma_run_count == 0) nelvo8::DisableDma(core);
                out_ << "card " << number << ": DMA users " << core->dma_run_count << "\n";
            } else {
                throw StepError{"expected: dma N start|stop"};
            }
        } else if (step == "clock") {
            ClockInput(w);
        } else if (step == "signal") {
            SignalStep(w);
        } else if (step == "ctl") {
            Ctl(w);
        } else if (step == "ioctl") {
            Ioctl(w);
        } else if (step == "mix") {
            Mix(w);
        } else if (step == "knob") {
            Expect(w, 4, 4, "knob N KNOB VALUE");
            uint64_t index = 0;
            if (!ParseNumber(w[1], 1000, &index)) throw StepError{"'" + w[1] + "' is not a device number"};
            sim::CardModel* card = machine_->pnp().Card(static_cast<int>(index));
            if (card == nullptr) throw StepError{"there is no card at device " + w[1]};
            SetKnob(*card, w[2], w[3]);
        } else if (step == "unplug") {
            Expect(w, 2, 3, "unplug N [surprise]");
            uint64_t index = 0;
            if (!ParseNumber(w[1], 1000, &index)) throw StepError{"'" + w[1] + "' is not a device number"};
            sim::RemovalKind kind = sim::RemovalKind::Orderly;
            if (w.size() == 3) {
                if (w[2] != "surprise") throw StepError{"unplug takes 'surprise' or nothing after N"};
                kind = sim::RemovalKind::Surprise;
            }
            if (machine_->pnp().Find(static_cast<int>(index)) == nullptr) {
                throw StepError{"there is no device " + w[1]};
            }
            if (!machine_->pnp().Unplug(static_cast<int>(index), kind)) {
                out_ << "device " << index << " refused its removal\n";
            } else {
                out_ << "unplugged device " << index << "\n";
            }
        } else if (step == "run") {
            Expect(w, 2, 2, "run DURATION");
            int64_t nanos = 0;
            if (!ParseDuration(w[1], &nanos)) {
                throw StepError{"'" + w[1] + "' is not a duration (for example 500us, 20ms, 2s)"};
            }
            machine_->RunFor(nanos);
            out_ << "time " << FormatTime(machine_->Now()) << "\n";
        } else if (step == "restart") {
            Expect(w, 1, 1, "restart");
            UnloadDriver();
            machine_->Restart();
            LoadDriver();
            out_ << "restarted (boot " << machine_->boot_count() << ")\n";
        } else if (step == "set") {
            Set(text);
        } else if (step == "show") {
            if (w.size() < 2) throw StepError{"show what? (registry [KEY], devices, state, card N, clock N, events, pool)"};
            if (w[1] == "registry") {
                Expect(w, 2, 3, "show registry [KEY]");
                std::string view;
                std::string key = w.size() == 3 ? w[2] : "";
                sim::reg::Status s = sim::FormatRegistryView(machine_->hive(), key, &view);
                if (!sim::reg::Succeeded(s)) throw StepError{"no registry key '" + key + "' (" + Hex(s) + ")"};
                out_ << view;
            } else if (w[1] == "devices") {
                Expect(w, 2, 2, "show devices");
                std::string list = machine_->pnp().Describe();
                out_ << (list.empty() ? "no devices\n" : list);
            } else if (w[1] == "state") {
                Expect(w, 2, 2, "show state");
                ShowState();
            } else if (w[1] == "card") {
                Expect(w, 3, 3, "show card N");
                uint64_t number = 0;
                if (!ParseNumber(w[2], 1000, &number)) throw StepError{"'" + w[2] + "' is not a card number"};
                ShowCard(static_cast<uint32_t>(number));
            } else if (w[1] == "clock") {
                Expect(w, 3, 3, "show clock N");
                uint64_t number = 0;
                if (!ParseNumber(w[2], 1000, &number)) throw StepError{"'" + w[2] + "' is not a card number"};
                ShowClock(static_cast<uint32_t>(number));
            } else if (w[1] == "mixer") {
                Expect(w, 3, 3, "show mixer N");
                uint64_t number = 0;
                if (!ParseNumber(w[2], 1000, &number)) throw StepError{"'" + w[2] + "' is not a card number"};
                ShowMixer(static_cast<uint32_t>(number));
            } else if (w[1] == "meters") {
                Expect(w, 3, 3, "show meters N");
                uint64_t number = 0;
                if (!ParseNumber(w[2], 1000, &number)) throw StepError{"'" + w[2] + "' is not a card number"};
                ShowMeters(static_cast<uint32_t>(number));
            } else if (w[1] == "events") {
                Expect(w, 2, 2, "show events");
                ShowEvents();
            } else if (w[1] == "pool") {
                Expect(w, 2, 2, "show pool");
                ShowPool();
            } else {
                throw StepError{"unknown thing to show '" + w[1] + "' (registry, devices, state, card, clock, events, pool)"};
            }
        } else {
            throw StepError{"unknown step '" + step + "'"};
        }
    }

private:
    static void Expect(const std::vector<std::string>& w, size_t min, size_t max, const char* form) {
        if (w.size() < min || w.size() > max) throw StepError{std::string("expected: ") + form};
    }

    // set KEY NAME TYPE:VALUE, where the value is the rest of the line as written.
    void Set(const std::string& text) {
        std::string error;
        // Words up to NAME, then the raw rest of the line.
        size_t pos = 0;
        std::vector<std::string> head;
        for (int i = 0; i < 3; ++i) {
            while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
            size_t start = pos;
            if (pos < text.size() && text[pos] == '"') {
                ++pos;
                while (pos < text.size() && !(text[pos] == '"' && text[pos - 1] != '\\')) ++pos;
                if (pos >= text.size()) throw StepError{"unterminated quote"};
                ++pos;
            } else {
                while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
            }
            std::vector<std::string> one;
            if (!SplitWords(text.substr(start, pos - start), &one, &error)) throw StepError{error};
            if (one.size() != 1) throw StepError{"expected: set KEY NAME TYPE:VALUE"};
            head.push_back(one[0]);
        }
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        std::string value = text.substr(pos);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        if (value.empty()) throw StepError{"expected: set KEY NAME TYPE:VALUE"};
        uint32_t type = 0;
        std::vector<uint8_t> data;
        if (!ParseTypedValue(value, &type, &data, &error)) throw StepError{error};
        // "@" names the key's default value, as in the export text.
        std::string name = head[2] == "@" ? "" : head[2];
        sim::reg::Status s = machine_->hive().SetValue(head[1], name, type, data);
        if (!sim::reg::Succeeded(s)) {
            throw StepError{"cannot set " + head[2] + " in '" + head[1] + "' (" + Hex(s) + ")"};
        }
    }

    // plug [HWID] [KNOB=VALUE]...: the knobs are set on the card model before the driver hears
    // of the card, so a card can be faulty from power-on.
    void Plug(const std::vector<std::string>& w) {
        std::string id = kDefaultHardwareId;
        std::vector<std::pair<std::string, std::string>> knobs;
        for (size_t i = 1; i < w.size(); ++i) {
            size_t eq = w[i].find('=');
            if (eq != std::string::npos) {
                knobs.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
            } else if (i == 1) {
                id = w[i];
            } else {
                throw StepError{"expected: plug [HWID] [KNOB=VALUE]..."};
            }
        }
        // Checked before the plug: a bad knob must not leave a half-set card on the bus.
        for (const auto& [name, value] : knobs) ParseKnobValue(name, value);
        int index = machine_->pnp().Plug(id, [&](sim::CardModel& card) {
            for (const auto& [name, value] : knobs) SetKnob(card, name, value);
        });
        if (index < 0) throw StepError{"cannot plug '" + id + "': no free slot or an empty id"};
        out_ << "plugged device " << index << ": " << id << "\n";
    }

    static int64_t ParseKnobValue(const std::string& name, const std::string& text) {
        uint64_t v = 0;
        if (!ParseNumber(text, 0x7FFFFFFFFFFFFFFFull, &v)) {
            throw StepError{"'" + text + "' is not a value for knob " + name + " (decimal, or 0x hex)"};
        }
        return static_cast<int64_t>(v);
    }

    static void SetKnob(sim::CardModel& card, const std::string& name, const std::string& text) {
        int64_t value = ParseKnobValue(name, text);
        if (!card.SetKnob(name, value)) {
            std::string known;
            for (const auto& k : card.KnobNames()) known += (known.empty() ? "" : ", ") + k;
            throw StepError{"the card has no knob '" + name + "' (" + known + ")"};
        }
    }

    // The hive path of the "State" key of the device interface of `pdo`.
    static std::string StateKeyOf(const kern::DeviceObject* pdo) {
        for (const auto& i : kern::inspect::Interfaces()) {
            if (i.pdo != pdo) continue;
            std::u16string hive;
            if (!sim::KernelPathToHivePath(i.key_path, &hive)) return {};
            return sim::reg::Utf8(hive) + "\\State";
        }
        return {};
    }

    // The driver's card `number`, with its core.
    nelvo8::CardInstance* Instance(uint32_t number) {
        nelvo8::DriverGlobals* g = nelvo8::Globals();
        if (g == nullptr) throw StepError{"the driver is not loaded"};
        nelvo8::CardInstance* inst = g->cards;
        while (inst != nullptr && inst->card_number != number) inst = inst->next;
        if (inst == nullptr || inst->core == nullptr) throw StepError{"there is no card " + std::to_string(number)};
        return inst;
    }
    nelvo8::CardCore* Core(uint32_t number) {
        nelvo8::CardInstance* inst = Instance(number);
        if (!inst->started) throw StepError{"card " + std::to_string(number) + " is not started"};
        return inst->core;
    }

    // The model of the driver's card `number`, or nullptr when it left the bus.
    sim::CardModel* ModelOf(uint32_t number) {
        nelvo8::CardInstance* inst = Instance(number);
        return machine_->pnp().Card(kern::detail::PnpIndexOf(nelvo8::Globals()->slots[inst->slot].pdo));
    }

    // clock N wordclock|superclock HZ, clock N off
    void ClockInput(const std::vector<std::string>& w) {
        if (w.size() < 3) throw StepError{"expected: clock N wordclock|superclock HZ, or clock N off"};
        uint64_t number = 0;
        if (!ParseNumber(w[1], 1000, &number)) throw StepError{"'" + w[1] + "' is not a card number"};
        sim::ClockInput kind;
        uint64_t hz = 0;
        if (w[2] == "off") {
            Expect(w, 3, 3, "clock N off");
            kind = sim::ClockInput::None;
        } else if (w[2] == "wordclock" || w[2] == "superclock") {
            Expect(w, 4, 4, "clock N wordclock|superclock HZ");
            if (!ParseNumber(w[3], 200000000, &hz) || hz == 0) {
                throw StepError{"'" + w[3] + "' is not a frequency in Hz (1 to 200000000)"};
            }
            kind = w[2] == "wordclock" ? sim::ClockInput::WordClock : sim::ClockInput::SuperClock;
        } else {
            throw StepError{"unknown clock input '" + w[2] + "' (wordclock, superclock, off)"};
        }
        sim::CardModel* model = ModelOf(static_cast<uint32_t>(number));
        sim::ClockUnit* unit = model != nullptr ? model->Find<sim::ClockUnit>() : nullptr;
        if (unit == nullptr) throw StepError{"card " + w[1] + " is off the bus"};
        unit->SetClockInput(kind, hz);
        out_ << "card " << number << ": clock input " << (hz == 0 ? std::string("off") : w[2] + " " + w[3] + " Hz")
             << "\n";
    }

    void ShowClock(uint32_t number) {
        nelvo8::CardInstance* inst = Instance(number);
        const nelvo8::CardCore& core = *inst->core;
        const nelvo8::Clock& clock = core.clock;
        auto name = [&](uint32_t i) -> std::string {
            if (i >= nelvo8::kSourceCount) return "none";
            const nelvo8::ClockSource& src = clock.sources[i];
            const char16_t* n = src.monitored ? src.external_name : src.internal_name;
            if (n == nullptr) n = src.monitored ? src.internal_name : src.external_name;
            return n != nullptr ? sim::reg::Utf8(n) : "?";
        };
        static const char* const kLock[] = {"unknown", "not locked", "locked"};
        out_ << "card " << number << " clock: clock mode " << clock.clock_mode << ", switch mode " << clock.switch_mode
             << ", WcMode " << clock.wc_mode << "\n";
        for (uint32_t i = 0; i < nelvo8::kSourceCount; ++i) {
            const nelvo8::ClockSource& src = clock.sources[i];
            out_ << "  " << i << " " << std::left << std::setw(17) << name(i) << std::right
                 << (src.monitored ? " external" : " internal") << ", " << (src.lock <= 2 ? kLock[src.lock] : "?")
                 << ", measured " << src.measured << " Hz, set " << src.programmed << " Hz, limits " << src.lowest
                 << ".." << src.highest << ", users " << src.users << "\n";
        }
        const uint32_t active = nelvo8::ActiveSource(&core);
        out_ << "  selected " << name(clock.selected) << ", active " << name(active) << ", current rate "
             << (active < nelvo8::kSourceCount ? nelvo8::CurrentRate(&core, active) : 0) << " Hz";
        if (sim::CardModel* model = ModelOf(number)) {
            if (const sim::ClockUnit* unit = model->Find<sim::ClockUnit>()) {
                out_ << "; the card runs on " << unit->Describe();
            }
        }
        out_ << "\n";
    }

    // The driver's custom notifications: 0x40003 speed mode, 0x40004 sample rate.
    void ShowEvents() {
        const auto& log = kern::inspect::DeviceChangeLog();
        if (events_shown_ > log.size()) events_shown_ = 0;  // the log was cleared
        if (events_shown_ == log.size()) out_ << "no new events\n";
        constexpr size_t kData = offsetof(kern::TargetDeviceCustomNotification, CustomDataBuffer);
        for (; events_shown_ < log.size(); ++events_shown_) {
            const kern::inspect::DeviceChangeRecord& r = log[events_shown_];
            out_ << FormatTime(r.time) << " device " << r.pnp_index << ": ";
            if (r.record.size() < kData + 12) {
                out_ << "a notification of " << r.record.size() << " bytes\n";
                continue;
            }
            uint32_t code = 0;
            uint32_t value = 0;
            std::memcpy(&code, r.record.data() + kData + 4, 4);
            std::memcpy(&value, r.record.data() + kData + 8, 4);
            const char* what = code == 0x40003 ? "speed mode" : code == 0x40004 ? "sample rate" : "event";
            out_ << what << " (0x" << std::hex << code << std::dec << ") " << value << "\n";
        }
    }

    // signal N analogI|tdmI off|constant V|sine HZ PEAK|ramp START STEP
    void SignalStep(const std::vector<std::string>& w) {
        const char* form = "signal N analog0..7|tdm0..7 off|constant V|sine HZ PEAK|ramp START STEP";
        if (w.size() < 4) throw StepError{std::string("expected: ") + form};
        uint64_t number = 0;
        if (!ParseNumber(w[1], 1000, &number)) throw StepError{"'" + w[1] + "' is not a card number"};
        sim::InputKind kind;
        std::string digits;
        if (w[2].rfind("analog", 0) == 0) {
            kind = sim::InputKind::Analog;
            digits = w[2].substr(6);
        } else if (w[2].rfind("tdm", 0) == 0) {
            kind = sim::InputKind::Tdm;
            digits = w[2].substr(3);
        } else {
            throw StepError{"'" + w[2] + "' is no input (analog0..7, tdm0..7)"};
        }
        uint64_t channel = 0;
        if (!ParseNumber(digits, 7, &channel)) throw StepError{"'" + w[2] + "' is no input (analog0..7, tdm0..7)"};
        sim::Signal signal;
        const std::string& what = w[3];
        if (what == "off") {
            Expect(w, 4, 4, form);
            signal = sim::Signal::Silence();
        } else if (what == "constant") {
            Expect(w, 5, 5, form);
            signal = sim::Signal::Constant(static_cast<int32_t>(ParseSigned(w[4])));
        } else if (what == "sine") {
            Expect(w, 6, 6, form);
            uint64_t hz = 0;
            if (!ParseNumber(w[4], 1000000, &hz)) throw StepError{"'" + w[4] + "' is not a frequency in Hz"};
            signal = sim::Signal::Sine(static_cast<double>(hz), static_cast<int32_t>(ParseSigned(w[5])));
        } else if (what == "ramp") {
            Expect(w, 6, 6, form);
            signal = sim::Signal::Ramp(static_cast<int32_t>(ParseSigned(w[4])), static_cast<int32_t>(ParseSigned(w[5])));
        } else {
            throw StepError{"unknown signal '" + what + "' (off, constant, sine, ramp)"};
        }
        sim::CardModel* model = ModelOf(static_cast<uint32_t>(number));
        sim::DspUnit* dsp = model != nullptr ? model->Find<sim::DspUnit>() : nullptr;
        if (dsp == nullptr) throw StepError{"card " + w[1] + " is off the bus"};
        if (!dsp->SetInputSignal(kind, static_cast<uint32_t>(channel), signal)) {
            throw StepError{"the card refused the signal"};
        }
        out_ << "card " << number << ": " << w[2] << " carries " << what << "\n";
    }

    // The meter model as the last scan left it, the bus sums, and the slots clients attached.
    void ShowMeters(uint32_t number) {
        nelvo8::CardCore* core = Core(number);
        const nelvo8::MeterState& m = MetersOf(core);
        out_ << "card " << number << " peak table (position: raw peak), the positions above 0:";
        bool any_peak = false;
        for (uint32_t p = 0; p < nelvo8::kPeakPositions; ++p) {
            if (m.peaks[p] == 0) continue;
            any_peak = true;
            out_ << " " << p << ": " << m.peaks[p];
        }
        out_ << (any_peak ? "" : " none") << "\n";
        out_ << "meter model of the channels (raw / post-gain / post-fader of the pairs with meters attached;"
                " master left/right in thousandths):\n";
        for (uint32_t c = 0; c < nelvo8::kMeterChannels; ++c) {
            const nelvo8::ChannelMeterModel& ch = m.channels[c];
            out_ << "  channel " << std::setw(2) << c << ": " << ch.raw_peak << " / " << ch.post_gain_peak << " / "
                 << ch.post_fader_peak << ", master " << ch.master_factor[0] << "/" << ch.master_factor[1]
                 << (ch.analog_peak ? ", analog peak" : "") << (ch.mute ? ", muted" : "")
                 << (ch.meter_lock ? ", locked" : "") << "\n";
        }
        int attached = 0;
        auto slots = [&](const std::string& owner, const nelvo8::MeterSlots& s) {
            for (uint32_t i = 0; i < nelvo8::kMeterSlotsPerOwner; ++i) {
                const nelvo8::MeterSlot& slot = s.slots[i];
                if (!slot.in_use) continue;
                ++attached;
                out_ << "  " << owner << " slot " << i << ": running " << slot.running << ", raw "
                     << slot.raw_peak[0] << "/" << slot.raw_peak[1] << ", master " << slot.master_peak[0] << "/"
                     << slot.master_peak[1] << ", post-fader " << slot.post_fader_peak[0] << "/"
                     << slot.post_fader_peak[1] << "\n";
            }
        };
        for (uint32_t g = 0; g < nelvo8::kBusMeterGroups; ++g) slots("bus " + std::to_string(g), m.bus[g]);
        for (const nelvo8::WaveGroup& group : core->groups) {
            for (const nelvo8::StreamPair& pair : group.play) slots(sim::reg::Utf8(pair.name) + " out", PairMeterOf(&pair).meter);
            for (const nelvo8::StreamPair& pair : group.record) slots(sim::reg::Utf8(pair.name) + " in", PairMeterOf(&pair).meter);
        }
        if (attached == 0) out_ << "  no meter slot is attached\n";
    }

    // ioctl N CODE HEXINPUT OUTLEN: one request from user mode, through the same path the
    // Manager takes; the handle is opened for it and closed after it.
    void Ioctl(const std::vector<std::string>& w) {
        Expect(w, 5, 5, "ioctl N CODE HEXINPUT OUTLEN");
        uint64_t number = 0;
        uint64_t code = 0;
        uint64_t out_length = 0;
        if (!ParseNumber(w[1], 999, &number)) throw StepError{"'" + w[1] + "' is not a card number"};
        if (!ParseNumber(w[2], 0xFFFFFFFF, &code)) throw StepError{"'" + w[2] + "' is not a request code"};
        if (!ParseNumber(w[4], 65536, &out_length)) throw StepError{"'" + w[4] + "' is not an answer length (0 to 65536)"};
        std::vector<uint8_t> in;
        if (w[3] != "-") {
            std::string hex;
            for (char c : w[3]) {
                if (c == ',') continue;
                if (!std::isxdigit(static_cast<unsigned char>(c))) throw StepError{"the input must be hex bytes, or -"};
                hex.push_back(c);
            }
            if (hex.size() % 2 != 0) throw StepError{"the input must be whole bytes (two hex digits each)"};
            for (size_t i = 0; i < hex.size(); i += 2) in.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        kern::NtStatus status = Send(static_cast<uint32_t>(number), static_cast<uint32_t>(code), in,
                                     static_cast<uint32_t>(out_length), &out, &returned);
        std::ostringstream data;
        for (uint32_t i = 0; i < returned && i < out.size(); ++i) {
            data << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(out[i]);
        }
        out_ << "status=" << Hex(status) << " length=" << returned << " data=" << data.str() << "\n";
    }

    // Opens card `number`'s control device from a user process of the rig's rights, sends one
    // request, closes the handle and ends the process.
    kern::NtStatus Send(uint32_t number, uint32_t code, const std::vector<uint8_t>& in, uint32_t out_length,
                        std::vector<uint8_t>* result, uint32_t* result_length) {
        char name[32];
        std::snprintf(name, sizeof name, "\\\\.\\nelvo8Crd%03u", static_cast<unsigned>(number));
        sim::ProcessTable& table = sim::ProcessTable::For(*machine_);
        sim::Process& process = table.Create("nelvo8-rig", sim::UserIdentity{admin_ ? "administrator" : "user", admin_});
        std::vector<uint8_t> out(static_cast<size_t>(out_length));
        uint32_t returned = 0;
        kern::NtStatus status = 0;
        {
            sim::ProcessScope scope(process);
            user::Handle handle = user::kNullHandle;
            status = user::OpenDevice(std::string_view(name), &handle);
            if (kern::NtSuccess(status)) {
                status = user::DeviceIoControl(handle, static_cast<uint32_t>(code), in.empty() ? nullptr : in.data(),
                                               static_cast<uint32_t>(in.size()), out.empty() ? nullptr : out.data(),
                                               static_cast<uint32_t>(out.size()), &returned);
                user::CloseHandle(handle);
            } else {
                out_ << "cannot open " << name << "\n";
            }
        }
        table.End(process);
        *result = std::move(out);
        *result_length = returned;
        return status;
    }

    // ctl N NAME [ARGS]: a named request, its answer field by field.
    void Ctl(const std::vector<std::string>& w) {
        if (w.size() < 3) throw StepError{"expected: ctl N NAME [ARGS]"};
        uint64_t number = 0;
        if (!ParseNumber(w[1], 999, &number)) throw StepError{"'" + w[1] + "' is not a card number"};
        const std::string& name = w[2];
        std::vector<int64_t> args;
        for (size_t i = 3; i < w.size(); ++i) args.push_back(ParseSigned(w[i]));
        auto put32 = [](std::vector<uint8_t>* b, int64_t v) {
            uint32_t u = static_cast<uint32_t>(v);
            for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(u >> (8 * i)));
        };
        auto get32 = [](const std::vector<uint8_t>& b, size_t at) {
            uint32_t u = 0;
            if (at + 4 <= b.size()) std::memcpy(&u, b.data() + at, 4);
            return u;
        };
        // Each number with the bytes it reads after the number and the answer it gives.
        struct Numbered {
            const char* name;
            bool command;
            uint32_t number;
            uint32_t data;
            uint32_t answer;
        };
        static const Numbered kNumbered[] = {
            {"QRY_CLOCK_SOURCE_NAMES", false, nelvo8::QRY_CLOCK_SOURCE_NAMES, 0, nelvo8::kQryClockSourceNamesBytes},
            {"QRY_CLOCK_STATUS", false, nelvo8::QRY_CLOCK_STATUS, 0, nelvo8::kQryClockStatusBytes},
            {"QRY_DMA_SETUP", false, nelvo8::QRY_DMA_SETUP, 0, nelvo8::kQryDmaSetupBytes},
            {"QRY_REGISTER_BLOCK", false, nelvo8::QRY_REGISTER_BLOCK, 12, nelvo8::kQryRegisterBlockBytes},
            {"QRY_REGISTER", false, nelvo8::QRY_REGISTER, 12, nelvo8::kQryRegisterBytes},
            {"QRY_ASIO_DEFAULT_CLOCK", false, nelvo8::QRY_ASIO_DEFAULT_CLOCK, 0, nelvo8::kQryAsioDefaultClockBytes},
            {"QRY_MIDI_OUT_SOURCE", false, nelvo8::QRY_MIDI_OUT_SOURCE, 0, nelvo8::kQryMidiOutSourceBytes},
            {"QRY_HARDWARE_ID", false, nelvo8::QRY_HARDWARE_ID, 0, nelvo8::kQryHardwareIdBytes},
            {"QRY_CARD_IDENT", false, nelvo8::QRY_CARD_IDENT, 0, nelvo8::kQryCardIdentBytes},
            {"CMD_STREAM_PRESENT", true, nelvo8::CMD_STREAM_PRESENT, 16, nelvo8::kCmdStreamPresentBytes},
            {"CMD_STREAM_STATE", true, nelvo8::CMD_STREAM_STATE, 40, nelvo8::kCmdStreamStateBytes},
            {"CMD_DMA_SETUP", true, nelvo8::CMD_DMA_SETUP, 16, 0},
            {"CMD_REGISTER_BLOCK", true, nelvo8::CMD_REGISTER_BLOCK, nelvo8::kCmdRegisterBlockBytes, 0},
            {"CMD_REGISTER", true, nelvo8::CMD_REGISTER, 12, 0},
            {"CMD_ASIO_DEFAULT_CLOCK", true, nelvo8::CMD_ASIO_DEFAULT_CLOCK, 4, 0},
            {"CMD_MIDI_OUT_SOURCE", true, nelvo8::CMD_MIDI_OUT_SOURCE, 8, 0},
            {"CMD_TEST_TDM_GROUP", true, nelvo8::CMD_TEST_TDM_GROUP, 8, nelvo8::kCmdTestTdmGroupBytes},
            {"CMD_SET_TDM_GROUP", true, nelvo8::CMD_SET_TDM_GROUP, 8, 0},
            {"CMD_GET_PAIR_SOURCE", true, nelvo8::CMD_GET_PAIR_SOURCE, 8, nelvo8::kCmdGetPairSourceBytes},
            {"CMD_SET_PAIR_SOURCE", true, nelvo8::CMD_SET_PAIR_SOURCE, 8, 0},
        };
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
        uint32_t returned = 0;
        const uint32_t n = static_cast<uint32_t>(number);
        if (name == "CARDCTL_GET_VERSION" || name == "CARDCTL_QUERY_CONFIGURABLE") {
            if (!args.empty()) throw StepError{name + " takes no arguments"};
            const bool version = name == "CARDCTL_GET_VERSION";
            kern::NtStatus st = Send(n, version ? nelvo8::CARDCTL_GET_VERSION : nelvo8::CARDCTL_QUERY_CONFIGURABLE, in,
                                     version ? 2 : 4, &out, &returned);
            out_ << "status=" << Hex(st);
            if (kern::NtSuccess(st)) {
                const uint32_t v = version && out.size() >= 2 ? static_cast<uint32_t>(out[0] | out[1] << 8) : get32(out, 0);
                out_ << (version ? " version=0x" : " configurable=") << std::hex << v << std::dec;
            }
            out_ << "\n";
            return;
        }
        if (name == "CARDCTL_GET_MIXER_VALUE" || name == "CARDCTL_SET_MIXER_VALUE") {
            const bool set = name == "CARDCTL_SET_MIXER_VALUE";
            if (args.size() != (set ? 5u : 4u)) {
                throw StepError{name + (set ? " takes TARGET INDEX KIND SUB VALUE" : " takes TARGET INDEX KIND SUB")};
            }
            put32(&in, 0);
            for (int64_t a : args) put32(&in, a);
            kern::NtStatus st =
                Send(n, set ? nelvo8::CARDCTL_SET_MIXER_VALUE : nelvo8::CARDCTL_GET_MIXER_VALUE, in, 8, &out, &returned);
            out_ << "status=" << Hex(st);
            if (kern::NtSuccess(st)) {
                out_ << " result=" << static_cast<int32_t>(get32(out, 0)) << " value=" << static_cast<int32_t>(get32(out, 4));
            }
            out_ << "\n";
            return;
        }
        // Raw access for administrators; the rig's process ends after the request, and what was
        // mapped for it goes with it.
        if (name == "CARDCTL_ALLOC_SHARED_BUFFER" || name == "CARDCTL_MAP_REGISTERS") {
            const bool alloc = name == "CARDCTL_ALLOC_SHARED_BUFFER";
            if (args.size() != 1) throw StepError{name + (alloc ? " takes SIZE" : " takes WINDOW")};
            if (alloc) {
                nelvo8::CardCtlSharedBuffer q{};
                q.size = static_cast<uint32_t>(args[0]);
                in.assign(reinterpret_cast<const uint8_t*>(&q), reinterpret_cast<const uint8_t*>(&q) + sizeof q);
            } else {
                const nelvo8::CardCtlRegisterWindow q{0, static_cast<uint32_t>(args[0])};
                in.assign(reinterpret_cast<const uint8_t*>(&q), reinterpret_cast<const uint8_t*>(&q) + sizeof q);
            }
            const uint32_t answer = alloc ? sizeof(nelvo8::CardCtlSharedBuffer) : sizeof(nelvo8::CardCtlRegisterAddress);
            kern::NtStatus st = Send(n, alloc ? nelvo8::CARDCTL_ALLOC_SHARED_BUFFER : nelvo8::CARDCTL_MAP_REGISTERS, in,
                                     answer, &out, &returned);
            out_ << "status=" << Hex(st);
            if (kern::NtSuccess(st) && returned == answer) {
                if (alloc) {
                    nelvo8::CardCtlSharedBuffer a;
                    std::memcpy(&a, out.data(), sizeof a);
                    out_ << " size=" << a.size << " logical=0x" << std::hex << a.logical_address << std::dec
                         << " owner=" << a.owner_process;
                } else {
                    out_ << " mapped";
                }
            }
            out_ << "\n";
            return;
        }
        for (const Numbered& q : kNumbered) {
            if (name != q.name) continue;
            // The arguments fill the words after the number (A, B, C, then data words).
            const size_t words = q.data > 12 ? q.data / 4 : 3;
            if (args.size() > words) {
                throw StepError{name + " takes at most " + std::to_string(words) + " arguments (A B C" +
                                (words > 3 ? " and data words)" : ")")};
            }
            put32(&in, q.number);
            for (size_t i = 0; i < words; ++i) put32(&in, i < args.size() ? args[i] : 0);
            kern::NtStatus st = Send(n, q.command ? nelvo8::CARDCTL_COMMAND : nelvo8::CARDCTL_QUERY, in, 8 + q.answer,
                                     &out, &returned);
            out_ << "status=" << Hex(st);
            if (kern::NtSuccess(st)) {
                const uint32_t length = get32(out, 4);
                out_ << " result=" << static_cast<int32_t>(get32(out, 0)) << " length=" << length;
                if (q.number == nelvo8::QRY_CLOCK_SOURCE_NAMES && !q.command && length > 0) {
                    PrintClockNames(out, get32(out, 8));
                } else if (q.number == nelvo8::QRY_CLOCK_STATUS && !q.command && length > 0) {
                    PrintClockStatus(out);
                } else {
                    for (uint32_t k = 0; k * 4 < length && k < 32; ++k) {
                        out_ << " word" << k << "=0x" << std::hex << get32(out, 8 + 4 * k) << std::dec;
                    }
                }
            }
            out_ << "\n";
            return;
        }
        throw StepError{"unknown request '" + name + "' (CARDCTL_GET_VERSION, CARDCTL_QUERY_CONFIGURABLE, "
                        "CARDCTL_GET_MIXER_VALUE, CARDCTL_SET_MIXER_VALUE, CARDCTL_ALLOC_SHARED_BUFFER, "
                        "CARDCTL_MAP_REGISTERS, QRY_..., CMD_...)"};
    }

    void PrintClockNames(const std::vector<uint8_t>& out, uint32_t count) {
        out_ << " count=" << count;
        for (uint32_t i = 0; i < count && i < nelvo8::kClockSourceListMax; ++i) {
            const size_t at = nelvo8::kClockSourceNamesOffset + nelvo8::kClockSourceNameBytes * i;
            if (at + nelvo8::kClockSourceNameBytes > out.size()) break;
            const char* text = reinterpret_cast<const char*>(out.data() + at);
            out_ << "\n  source " << i << ": " << std::string(text, strnlen(text, nelvo8::kClockSourceNameBytes));
        }
    }

    void PrintClockStatus(const std::vector<uint8_t>& out) {
        uint32_t head[4];
        std::memcpy(head, out.data() + 8, sizeof head);
        out_ << " speed=" << head[0] << " selected=" << head[1] << " master=" << head[2] << " sync=0x" << std::hex
             << head[3] << std::dec;
        for (uint32_t i = 0; i < 4; ++i) {
            nelvo8::CardCtlClockStatusEntry e;
            std::memcpy(&e, out.data() + nelvo8::kClockStatusEntriesOffset + nelvo8::kClockStatusEntryBytes * i, sizeof e);
            out_ << "\n  source " << i << ": locked=" << e.locked << " rate=" << e.rate << " state=" << e.state
                 << " programmed=" << e.block.programmed << " input=" << e.block.input_type
                 << " reported=" << e.block.reported;
        }
    }

    // mix N TARGET INDEX KIND SUB VALUE: one mixer value, through the path the card control
    // requests take.
    void Mix(const std::vector<std::string>& w) {
        Expect(w, 7, 7, "mix N TARGET INDEX KIND SUB VALUE");
        uint64_t number = 0;
        if (!ParseNumber(w[1], 1000, &number)) throw StepError{"'" + w[1] + "' is not a card number"};
        int64_t field[5];
        for (int i = 0; i < 5; ++i) field[i] = ParseSigned(w[2 + i]);
        nelvo8::CardCore* core = Core(static_cast<uint32_t>(number));
        nelvo8::MixerAddress a{static_cast<int32_t>(field[0]), static_cast<int32_t>(field[1]),
                               static_cast<int32_t>(field[2]), static_cast<int32_t>(field[3])};
        int32_t result = nelvo8::SetMixerValue(core, a, static_cast<int32_t>(field[4]));
        out_ << "card " << number << ": mixer " << a.target << "/" << a.index << "/" << a.kind << "/" << a.sub
             << " = " << field[4] << " -> " << result << "\n";
    }

    // A 32-bit value as the protocol carries it: decimal (with a sign) or 0x hexadecimal.
    static int64_t ParseSigned(const std::string& text) {
        bool negative = !text.empty() && text[0] == '-';
        uint64_t v = 0;
        if (!ParseNumber(negative ? text.substr(1) : text, negative ? 0x80000000ull : 0xFFFFFFFFull, &v)) {
            throw StepError{"'" + text + "' is not a 32-bit number"};
        }
        return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)));
    }

    void ShowMixer(uint32_t number) {
        nelvo8::CardCore* core = Core(number);
        static const char* const kTargets[] = {"channel", "sum", "output"};
        out_ << "card " << number << " mixer, DSP level " << MixerOf(core).dsp.level << "\n";
        bool any = false;
        for (int32_t t = 0; t < nelvo8::kMixerTargets; ++t) {
            for (int32_t i = 0; i < nelvo8::kMixerIndexes; ++i) {
                for (int32_t k = 0; k < nelvo8::kMixerKinds; ++k) {
                    for (int32_t sub = 0; sub < nelvo8::kMixerSubs; ++sub) {
                        if (!nelvo8::CheckMixerAddress(t, i, k, sub)) continue;
                        nelvo8::MixerAddress a{t, i, k, sub};
                        int32_t value = 0;
                        if (nelvo8::GetMixerValue(core, a, &value) != 1) continue;
                        int32_t preset = 0;
                        bool claimed = false;
                        int32_t result = 0;
                        nelvo8::CallMixerHandler(core, a, nelvo8::kHandlerDefault, &preset, &claimed, &result);
                        if (value == preset) continue;
                        any = true;
                        out_ << "  " << kTargets[t] << " " << i << " kind " << k << " sub " << sub << ": " << value
                             << " (0x" << std::hex << static_cast<uint32_t>(value) << std::dec << "), default "
                             << preset << "\n";
                    }
                }
            }
        }
        if (!any) out_ << "  every value at its default\n";
        const nelvo8::DspMixer& dsp = MixerOf(core).dsp;
        int shown = 0;
        auto word = [&](uint16_t instruction, uint16_t coefficient) {
            std::ostringstream os;
            os << "0x" << std::hex << std::setw(4) << std::setfill('0') << instruction << "/" << std::dec
               << coefficient;
            return os.str();
        };
        for (int32_t k = 0; k < nelvo8::kDspWords; ++k) {
            if (dsp.coefficients[k] == dsp.bulk_coefficients[k] && dsp.instructions[k] == dsp.bulk_instructions[k]) {
                continue;
            }
            if (shown++ == 0) out_ << "  DSP words changed since the bulk load (instruction/coefficient, 8192 = unity):\n";
            out_ << "    word " << k << ": " << word(dsp.bulk_instructions[k], dsp.bulk_coefficients[k]) << " -> "
                 << word(dsp.instructions[k], dsp.coefficients[k]) << "\n";
        }
        if (shown == 0) out_ << "  the DSP image is as the bulk load sent it\n";
    }

    // The fields of a "State" key; a value the driver has not written shows as 0 or "".
    std::string StateFields(const std::string& key) const {
        const sim::RegistryHive& hive = machine_->hive();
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
    void ShowState() {
        nelvo8::DriverGlobals* g = nelvo8::Globals();
        if (g == nullptr) throw StepError{"the driver is not loaded"};
        bool any = false;
        std::vector<const kern::DeviceObject*> in_slots;
        for (int s = 0; s < nelvo8::kMaxCards; ++s) {
            if (g->slots[s].pdo == nullptr) continue;
            any = true;
            in_slots.push_back(g->slots[s].pdo);
            out_ << "slot " << s << ": " << StateFields(StateKeyOf(g->slots[s].pdo)) << "\n";
        }
        for (const sim::PnpDevice* d : machine_->pnp().Devices()) {
            for (const auto& i : kern::inspect::Interfaces()) {
                if (kern::detail::PnpIndexOf(i.pdo) != d->index) continue;
                if (std::find(in_slots.begin(), in_slots.end(), i.pdo) != in_slots.end()) continue;
                std::string key = StateKeyOf(i.pdo);
                if (key.empty() || !machine_->hive().KeyExists(key)) continue;
                any = true;
                out_ << "device " << d->index << " (no slot): " << StateFields(key) << "\n";
            }
        }
        if (!any) out_ << "no cards\n";
    }

    void ShowCard(uint32_t number) {
        nelvo8::DriverGlobals* g = nelvo8::Globals();
        nelvo8::CardInstance* inst = Instance(number);
        const nelvo8::CardCore& core = *inst->core;
        int device = kern::detail::PnpIndexOf(g->slots[inst->slot].pdo);
        sim::CardModel* model = machine_->pnp().Card(device);
        out_ << "card " << number << " (device " << device << ", slot " << inst->slot << "): "
             << (inst->started ? "started" : "not started") << ", stage code " << core.last_stage_code << "\n";
        out_ << "  register     offset  shadow      card\n";
        for (uint32_t id = 0; id < nelvo8::kRegisterCount; ++id) {
            const char* name = RegisterName(id);
            if (name == nullptr) continue;
            uint32_t offset = nelvo8::RegisterOffset(id);
            out_ << "  " << std::left << std::setw(12) << name << std::right << " 0x" << std::hex << std::setw(3)
                 << std::setfill('0') << offset << "   0x" << std::setw(8) << core.registers.slots[id].shadow
                 << "  ";
            uint32_t value = 0;
            if (id == nelvo8::kRegStatus) {
                if (model != nullptr) out_ << "0x" << std::setw(8) << model->status() << " (status word)";
            } else if (model != nullptr && model->LastWrite(offset, &value)) {
                out_ << "0x" << std::setw(8) << value;
            } else {
                out_ << "-";
            }
            out_ << std::dec << std::setfill(' ') << "\n";
        }
        if (model != nullptr) {
            if (const sim::DmaEngine* dma = model->Find<sim::DmaEngine>()) {
                const auto& c = dma->counters();
                out_ << "  dma: " << (dma->enabled() ? "enabled" : "disabled") << ", "
                     << (dma->running() ? "running" : "stopped") << ", " << dma->blocks() << " blocks, ring "
                     << dma->ring_length() << " samples, clock " << dma->sample_rate() << " Hz, halves " << c.halves
                     << ", samples moved " << c.samples_moved << ", faults " << c.dma_faults << "\n";
            }
        } else {
            out_ << "  the card is off the bus\n";
        }
        const nelvo8::InterruptCounters& n = core.counters;
        out_ << "  counters: interrupts " << n.total << ", block interrupts " << n.block << ", missed halves "
             << n.missed_halves << ", DPC halves " << n.dpc_halves << ", timer ticks " << core.timer_ticks
             << ", error bits " << n.error_bits[0] << "/" << n.error_bits[1] << "/" << n.error_bits[2] << "/"
             << n.error_bits[3] << "\n";
    }

    void ShowPool() {
        bool any = false;
        for (kern::PoolTag tag : kern::inspect::PoolTags()) {
            kern::inspect::TagLedger l = kern::inspect::PoolLedger(tag);
            if (l.allocations == 0 && l.failures == 0) continue;
            any = true;
            out_ << "'" << kern::inspect::TagName(tag) << "' outstanding " << l.outstanding << " ("
                 << l.outstanding_bytes << " bytes), peak " << l.peak << ", allocations " << l.allocations
                 << ", frees " << l.frees << ", failures " << l.failures << "\n";
        }
        if (!any) out_ << "nothing allocated\n";
    }

    static const char* RegisterName(uint32_t id) {
        switch (id) {
            case nelvo8::kRegDmaBase: return "DmaBase";
            case nelvo8::kRegPlayEnable: return "PlayEnable";
            case nelvo8::kRegRecordEnable: return "RecEnable";
            case nelvo8::kRegDmaBlocks: return "DmaBlocks";
            case nelvo8::kRegSpeedMode: return "SpeedMode";
            case nelvo8::kRegDmaControl: return "DmaControl";
            case nelvo8::kRegOscillator: return "Oscillator";
            case nelvo8::kRegRateRange: return "RateRange";
            case nelvo8::kRegClockSelect: return "ClockSelect";
            case nelvo8::kRegConverterPort: return "ConvPort";
            case nelvo8::kRegWordClockTermination: return "WcTerm";
            case nelvo8::kRegGatedMeterSelect: return "GatedSel";
            case nelvo8::kRegCardControl: return "CardControl";
            case nelvo8::kRegPeakIndex: return "PeakIndex";
            case nelvo8::kRegTdmDrive: return "TdmDrive";
            case nelvo8::kRegSyncBus: return "SyncBus";
            case nelvo8::kRegPeriodMeterSelect: return "PeriodSel";
            case nelvo8::kRegMidiFetch: return "MidiFetch";
            case nelvo8::kRegMidiOut0: return "MidiOut0";
            case nelvo8::kRegMidiOut1: return "MidiOut1";
            case nelvo8::kRegMidiOut2: return "MidiOut2";
            case nelvo8::kRegMidiThru: return "MidiThru";
            case nelvo8::kRegStatus: return "Status";
            default: return nullptr;  // read-only words and unused ids have no shadow worth showing
        }
    }

    std::ostream& out_;
    std::unique_ptr<sim::Machine> machine_;
    kern::DriverObject* driver_ = nullptr;
    size_t events_shown_ = 0;
    bool admin_ = false;
};

bool ReadScript(const std::string& path, std::vector<Line>* lines, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open script '" + path + "'";
        return false;
    }
    std::string text;
    size_t n = 0;
    while (std::getline(in, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        lines->push_back(Line{path, ++n, text});
    }
    return true;
}

}  // namespace

bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error) {
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        if (std::isspace(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
                    word.push_back('"');
                    i += 2;
                } else if (line[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    word.push_back(line[i++]);
                }
            }
            if (!closed) {
                *error = "unterminated quote";
                return false;
            }
        } else {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) word.push_back(line[i++]);
        }
        words->push_back(word);
    }
    return true;
}

bool ParseDuration(const std::string& text, int64_t* nanos) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0 || digits > 12) return false;
    int64_t value = std::stoll(text.substr(0, digits));
    std::string unit = text.substr(digits);
    int64_t scale;
    if (unit == "ns") {
        scale = 1;
    } else if (unit == "us") {
        scale = sim::kMicro;
    } else if (unit == "ms") {
        scale = sim::kMilli;
    } else if (unit == "s") {
        scale = sim::kSecond;
    } else {
        return false;
    }
    // Beyond a day of simulated time is a typo, not a scenario.
    if (value > 86400 * sim::kSecond / scale) return false;
    *nanos = value * scale;
    return true;
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string registry_path;
    bool realtime = false;
    bool admin = false;
    std::vector<Line> lines;
    std::vector<Line> extra;
    std::string script;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--registry" && i + 1 < args.size()) {
            registry_path = args[++i];
        } else if (a == "--realtime") {
            realtime = true;
        } else if (a == "--user") {
            admin = false;
        } else if (a == "--admin") {
            admin = true;
        } else if (a == "-e" && i + 1 < args.size()) {
            extra.push_back(Line{"-e", extra.size() + 1, args[++i]});
        } else if (a == "--help" || a == "-h") {
            out << kUsage;
            return 0;
        } else if (!a.empty() && a[0] != '-' && script.empty()) {
            script = a;
        } else {
            err << "nelvo8-rig: unexpected argument '" << a << "'\n" << kUsage;
            return 2;
        }
    }
    if (script.empty() && extra.empty()) {
        err << kUsage;
        return 2;
    }
    if (!script.empty()) {
        std::string error;
        if (!ReadScript(script, &lines, &error)) {
            err << "nelvo8-rig: " << error << "\n";
            return 1;
        }
    }
    lines.insert(lines.end(), extra.begin(), extra.end());

    Rig rig(realtime, admin, out);
    std::unique_ptr<sim::RegistryFile> file;
    if (!registry_path.empty()) {
        file = std::make_unique<sim::RegistryFile>(registry_path);
        sim::RegFileResult r = file->Load(rig.machine().hive());
        if (!r) {
            err << "nelvo8-rig: " << r.message << "\n"
                << "nelvo8-rig: the registry file is left as it is; mend or remove it\n";
            return 1;
        }
    }
    rig.LoadDriver();
    int code = 0;
    for (const Line& line : lines) {
        size_t first = line.text.find_first_not_of(" \t");
        if (first == std::string::npos || line.text[first] == '#') continue;
        out << "> " << line.text.substr(first) << "\n";
        try {
            rig.Execute(line.text);
        } catch (const StepError& e) {
            err << "nelvo8-rig: " << line.source << " line " << line.number << ": " << e.message << "\n";
            code = 1;
            break;
        }
    }
    rig.UnloadDriver();
    // The hive is the machine's disk: what the steps changed is kept even when a later step
    // failed.
    if (file) {
        sim::RegFileResult r = file->Save(rig.machine().hive());
        if (!r) {
            err << "nelvo8-rig: " << r.message << "\n";
            code = 1;
        }
    }
    return code;
}

}  // namespace rig
