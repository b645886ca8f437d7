// One behaviour of the card model: a DMA engine, the clocks, the DSP, the meters, the MIDI
// ports, the firmware loader. Each is a piece of its own that the model hosts.
//
// A behaviour claims the register offsets it answers (read side and write side separately),
// defines its part of the power-on state in Reset, may set and clear bits of the status word,
// raise and release causes on the card's interrupt line, and schedule events on the machine's
// clock through the card (so that they die with the card). Faults a test can provoke, and the
// card's timings, are the behaviour's knobs: plain public fields or setters of its own, and, for
// scripts, knobs by name, each with its meaning and the values it takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class CardModel;

// One knob as scripts see it. A value outside min..max is refused before the behaviour sees it.
struct KnobInfo {
    std::string name;     // "<knob>" of a behaviour, "<behaviour>.<knob>" of a card
    std::string meaning;  // one line for a listing
    int64_t min = 0;
    int64_t max = 0;
};

class CardBehaviour {
  public:
    virtual ~CardBehaviour() = default;

    // Short lower-case name, used in knob paths ("<name>.<knob>") and reports.
    virtual std::string_view name() const = 0;
    // Claims registers on `card`; the card outlives the behaviour.
    virtual void Attach(CardModel& card) = 0;
    // Power-on state of the behaviour. Runs after Attach and at every reset of the card; the
    // card has already cleared the status word and released every interrupt cause, and a
    // behaviour cancels the events it still has pending.
    virtual void Reset() = 0;
    // Every read of the status word passes here with the value the driver saw, for
    // behaviours whose state a status read acknowledges.
    virtual void StatusRead(uint32_t /*value*/) {}

    // The knobs scripts may turn. The card checks a value against the knob's range, so SetKnob
    // sees only values inside it; false when the behaviour has no such knob.
    virtual std::vector<KnobInfo> KnobInfos() const { return {}; }
    virtual bool SetKnob(std::string_view /*knob*/, int64_t /*value*/) { return false; }
};

}  // namespace sim
