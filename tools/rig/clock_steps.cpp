// Steps on the cards' clocks: the signal at a card's clock input, the clock as the driver sees
// it, and the notifications it posts when a card's rate or speed changes.
#include <cstddef>
#include <cstring>
#include <iomanip>
#include <iostream>

#include "driver/core/clock.h"

#include "platform/kernel/inspect/devices.h"
#include "sim/card/card_model.h"
#include "sim/card/clock_unit.h"
#include "sim/registry_names.h"
#include "tools/rig/steps.h"

namespace rig {

namespace {

// clock N wordclock|superclock HZ, clock N off
void ClockInput(Rig& rig, const StepCall& call) {
    // The words are the step name and then its arguments, so w[1] is the card and w[2] the input
    // kind; fewer than three words cannot even spell "clock N off".
    const auto& w = call.words;
    if (w.size() < 3) throw StepError{"expected: clock N wordclock|superclock HZ, or clock N off"};
    const uint32_t number = CardNumber(w[1]);
    sim::ClockInput kind;
    uint64_t hz = 0;
    // "off" leaves hz at 0, and that 0 is passed to SetClockInput as the input's frequency and
    // also makes the echo below print "off".
    if (w[2] == "off") {
        if (w.size() != 3) throw StepError{"expected: clock N off"};
        kind = sim::ClockInput::None;
    } else if (w[2] == "wordclock" || w[2] == "superclock") {
        if (w.size() != 4) throw StepError{"expected: clock N wordclock|superclock HZ"};
        // ParseNumber caps the value at 200000000. Zero is refused here because an hz of 0 is how
        // the echo below tells that the input is off.
        if (!ParseNumber(w[3], 200000000, &hz) || hz == 0) {
            throw StepError{"'" + w[3] + "' is not a frequency in Hz (1 to 200000000)"};
        }
        // The step table's example for 48 kHz is wordclock 48000 or superclock 12288000, which is
        // 256 times the word clock.
        kind = w[2] == "wordclock" ? sim::ClockInput::WordClock : sim::ClockInput::SuperClock;
    } else {
        throw StepError{"unknown clock input '" + w[2] + "' (wordclock, superclock, off)"};
    }
    // All the words are checked before the card is looked up, so a bad line is reported even for a
    // card that is gone. A card with no model, or a model without a clock unit, fails the step
    // before anything changes.
    sim::CardModel* model = rig.ModelOf(number);
    sim::ClockUnit* unit = model != nullptr ? model->Find<sim::ClockUnit>() : nullptr;
    if (unit == nullptr) throw StepError{"card " + w[1] + " is off the bus"};
    unit->SetClockInput(kind, hz);
    // The echo repeats the frequency word as it was typed, not the parsed hz.
    rig.out() << "card " << number << ": clock input "
              << (hz == 0 ? std::string("off") : w[2] + " " + w[3] + " Hz") << "\n";
}

// The card number is the third word, after "show" and "clock".
void ShowClock(Rig& rig, const StepCall& call) {
    Expect(call, 3, 3);
    const uint32_t number = CardNumber(call.words[2]);
    std::ostream& out = rig.out();
    nelvo8::CardInstance* inst = rig.Instance(number);
    const nelvo8::CardCore& core = *inst->core;
    const nelvo8::Clock& clock = core.clock;
    // An index at or past kSourceCount prints "none", which covers a selected or active index that
    // points at no source. A monitored source prefers its external name and an unmonitored one its
    // internal name, each falling back to the other; a source with neither name prints "?".
    auto name = [&](uint32_t i) -> std::string {
        if (i >= nelvo8::kSourceCount) return "none";
        const nelvo8::ClockSource& src = clock.sources[i];
        const char16_t* n = src.monitored ? src.external_name : src.internal_name;
        if (n == nullptr) n = src.monitored ? src.internal_name : src.external_name;
        return n != nullptr ? sim::reg::Utf8(n) : "?";
    };
    // src.lock indexes this table; a value above 2 prints "?" rather than reading past its end.
    static const char* const kLock[] = {"unknown", "not locked", "locked"};
    out << "card " << number << " clock: clock mode " << clock.clock_mode << ", switch mode "
        << clock.switch_mode << ", WcMode " << clock.wc_mode << "\n";
    for (uint32_t i = 0; i < nelvo8::kSourceCount; ++i) {
        const nelvo8::ClockSource& src = clock.sources[i];
        out << "  " << i << " " << std::left << std::setw(17) << name(i) << std::right
            << (src.monitored ? " external" : " internal") << ", " << (src.lock <= 2 ? kLock[src.lock] : "?")
            << ", measured " << src.measured << " Hz, set " << src.programmed << " Hz, limits " << src.lowest
            << ".." << src.highest << ", users " << src.users << "\n";
    }
    // When the active index is outside the table, the name prints "none" and the rate prints 0
    // without calling CurrentRate.
    const uint32_t active = nelvo8::ActiveSource(&core);
    out << "  selected " << name(clock.selected) << ", active " << name(active) << ", current rate "
        << (active < nelvo8::kSourceCount ? nelvo8::CurrentRate(&core, active) : 0) << " Hz";
    // The driver's view is followed by the simulated card's own clock unit, so the two can be
    // compared. A card that is no longer modelled just ends the line.
    if (sim::CardModel* model = rig.ModelOf(number)) {
        if (const sim::ClockUnit* unit = model->Find<sim::ClockUnit>()) {
            out << "; the card runs on " << unit->Describe();
        }
    }
    out << "\n";
}

// The driver's custom notifications: 0x40003 speed mode, 0x40004 sample rate.
void ShowEvents(Rig& rig, const StepCall& call) {
    Expect(call, 2, 2);
    std::ostream& out = rig.out();
    // The rig keeps this cursor across steps, so each call prints only the records added since the
    // previous call.
    size_t& events_shown = rig.events_shown();
    const auto& log = kern::inspect::DeviceChangeLog();
    if (events_shown > log.size()) events_shown = 0;  // the log was cleared
    if (events_shown == log.size()) out << "no new events\n";
    // Custom data starts kData bytes into each record. The code word is 4 bytes into it and the
    // value 8 bytes in, so a record needs kData + 12 bytes to carry both.
    constexpr size_t kData = offsetof(kern::TargetDeviceCustomNotification, CustomDataBuffer);
    for (; events_shown < log.size(); ++events_shown) {
        const kern::inspect::DeviceChangeRecord& r = log[events_shown];
        out << FormatTime(r.time) << " device " << r.pnp_index << ": ";
        if (r.record.size() < kData + 12) {
            out << "a notification of " << r.record.size() << " bytes\n";
            continue;
        }
        uint32_t code = 0;
        uint32_t value = 0;
        // memcpy reads the words without assuming the record's bytes are aligned for uint32_t. For
        // example, a sample rate change to 48000 prints "sample rate (0x40004) 48000".
        std::memcpy(&code, r.record.data() + kData + 4, 4);
        std::memcpy(&value, r.record.data() + kData + 8, 4);
        const char* what = code == 0x40003 ? "speed mode" : code == 0x40004 ? "sample rate" : "event";
        // std::dec switches the stream back so that the value and all later output print in
        // decimal.
        out << what << " (0x" << std::hex << code << std::dec << ") " << value << "\n";
    }
}

// Each entry gives the step's words, its argument form, its help text and the function that runs
// it.
const Step kSteps[] = {
    {"clock", "N off|wordclock HZ|superclock HZ",
     "the signal at the driver's card N's clock input (48 kHz: wordclock 48000, superclock 12288000)",
     ClockInput},
    {"show clock", "N", "the driver's card N's clock sources as it sees them, what the card runs on",
     ShowClock},
    {"show events", "", "the notifications the driver posted since the last show events", ShowEvents},
};

}  // namespace

// Hands out this file's table; the second member is left null.
StepFamily ClockSteps() {
    return {kSteps, nullptr};
}

}  // namespace rig
