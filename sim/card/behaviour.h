// One behaviour of the card model: a DMA engine, the clocks, the DSP, the meters, the MIDI
// ports, the firmware loader. Each is a piece of its own that the model hosts.
//
// A behaviour claims the register offsets it answers (read side and write side separately),
// defines its part of the power-on state in Reset, may set and clear bits of the status word,
// raise and release causes on the card's interrupt line, and schedule events on the machine's
// clock through the card (so that they die with the card). Faults a test can provoke are the
// behaviour's knobs: plain public fields of its own, and, for scripts, SetKnob by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class CardModel;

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

    // Knobs by name for scripts; false when the behaviour has no such knob or the value is out
    // of its range.
    virtual bool SetKnob(std::string_view /*knob*/, int64_t /*value*/) { return false; }
    virtual std::vector<std::string> KnobNames() const { return {}; }
};

}  // namespace sim
