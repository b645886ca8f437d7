#include "sim/card/midi_unit.h"

#include <algorithm>

#include "sim/machine.h"

namespace sim {

void MidiUnit::Attach(CardModel& card) {
    card_ = &card;
    card.ClaimRead(card::rd::kMidiStatus, this, [this] { return ReadStatus(); });
    card.ClaimRead(card::rd::kMidiData, this, [this] { return ReadData(); });
    card.ClaimWrite(card::wr::kMidiFetch, this, [this](uint32_t v) { Fetch(v); });
    for (int j = 0; j < kOutputs; ++j) {
        card.ClaimWrite(card::wr::kMidiOut0 + 4 * static_cast<uint32_t>(j), this,
                        [this, j](uint32_t v) { WriteOutput(j, v); });
    }
    card.ClaimWrite(card::wr::kMidiThru, this, [this](uint32_t v) { WriteThru(v); });
}

void MidiUnit::Reset() {
    // What arrived before the reset is taken in first, so that it goes with the old state.
    CatchUp();
    input_.clear();
    latch_ = 0;
    next_ = 0;
    latch_full_ = false;
    latch_read_ = true;
    latch_ready_ = 0;
    thru_ = 0;
    for (Output& o : outputs_) o = Output{};
    counters_ = Counters{};
}

std::vector<KnobInfo> MidiUnit::KnobInfos() const {
    return {
        {"latch_never_ready", "1: a fetched input byte never shows as ready", 0, 1},
        {"out_stuck", "mask of the outputs whose FIFO never drains (bit j: output j)", 0, kThruMask},
        {"out_capacity", "bytes each output FIFO holds", 1, kMaxOutputCapacity},
    };
}

bool MidiUnit::SetKnob(std::string_view knob, int64_t value) {
    // The card has checked the value against the knob's range.
    if (knob == "latch_never_ready") {
        set_latch_never_ready(value != 0);
    } else if (knob == "out_stuck") {
        set_stuck_outputs(static_cast<uint32_t>(value));
    } else if (knob == "out_capacity") {
        set_output_capacity(static_cast<uint32_t>(value));
    } else {
        return false;
    }
    return true;
}

void MidiUnit::FeedInput(std::span<const uint8_t> bytes) {
    Nanos at = std::max(card_->machine().Now(), wire_free_);
    for (uint8_t b : bytes) {
        at += kByteTime;
        wire_.push_back(Arrival{b, at});
    }
    wire_free_ = at;
}

const std::vector<MidiUnit::SentByte>& MidiUnit::Sent(int output) {
    CatchUp();
    return outputs_.at(static_cast<size_t>(output)).sent;
}

void MidiUnit::set_latch_never_ready(bool on) {
    CatchUp();
    latch_never_ready_ = on;
}

void MidiUnit::set_stuck_outputs(uint32_t mask) {
    CatchUp();
    const Nanos now = card_->machine().Now();
    for (int j = 0; j < kOutputs; ++j) {
        const uint32_t bit = 1u << j;
        // A wire that comes back starts the byte at the head afresh.
        if ((stuck_ & bit) != 0 && (mask & bit) == 0 && !outputs_[j].fifo.empty()) {
            outputs_[j].head_leaves = now + kByteTime;
        }
    }
    stuck_ = mask & kThruMask;
}

void MidiUnit::set_output_capacity(uint32_t bytes) {
    CatchUp();
    output_capacity_ = std::clamp<uint32_t>(bytes, 1, kMaxOutputCapacity);
    for (Output& o : outputs_) {
        while (o.fifo.size() > output_capacity_) o.fifo.pop_back();
    }
}

uint32_t MidiUnit::ReadStatus() {
    CatchUp();
    uint32_t s = 0;
    if (!input_.empty()) s |= kDataAvailable;
    if (latch_full_ && !latch_never_ready_ && card_->machine().Now() >= latch_ready_) s |= kByteReady;
    for (int j = 0; j < kOutputs; ++j) {
        if (outputs_[j].fifo.size() >= output_capacity_) s |= kOutputFull0 << j;
    }
    return s;
}

size_t MidiUnit::input_waiting() {
    CatchUp();
    return input_.size();
}

size_t MidiUnit::input_on_wire() {
    CatchUp();
    return wire_.size();
}

size_t MidiUnit::output_fill(int output) {
    CatchUp();
    return outputs_.at(static_cast<size_t>(output)).fifo.size();
}

void MidiUnit::CatchUp() {
    const Nanos now = card_->machine().Now();
    while (!wire_.empty() && wire_.front().time <= now) {
        const Arrival a = wire_.front();
        wire_.pop_front();
        // The outputs first send what they could before the byte came, so that its thru copy
        // finds the FIFO as it was at that moment.
        for (int j = 0; j < kOutputs; ++j) Drain(j, a.time);
        if (input_.size() >= kInputCapacity) {
            ++counters_.input_overruns;
        } else {
            input_.push_back(a.byte);
        }
        for (int j = 0; j < kOutputs; ++j) {
            if ((thru_ & 1u << j) != 0 && !Enqueue(j, a.byte, a.time)) ++counters_.thru_dropped[j];
        }
    }
    for (int j = 0; j < kOutputs; ++j) Drain(j, now);
}

void MidiUnit::Drain(int output, Nanos until) {
    if ((stuck_ & 1u << output) != 0) return;
    Output& o = outputs_[output];
    while (!o.fifo.empty() && o.head_leaves <= until) {
        o.sent.push_back(SentByte{o.fifo.front(), o.head_leaves});
        o.fifo.pop_front();
        // The next byte was waiting already: it follows on the wire without a gap.
        if (!o.fifo.empty()) o.head_leaves += kByteTime;
    }
}

bool MidiUnit::Enqueue(int output, uint8_t byte, Nanos when) {
    Output& o = outputs_[output];
    if (o.fifo.size() >= output_capacity_) return false;
    if (o.fifo.empty()) o.head_leaves = when + kByteTime;
    o.fifo.push_back(byte);
    return true;
}

void MidiUnit::Fetch(uint32_t value) {
    CatchUp();
    ++counters_.fetches;
    if (value != 0) ++counters_.fetch_values_not_zero;
    if (latch_full_ && !latch_read_) ++counters_.fetches_over_unread;
    if (input_.empty()) {
        // Nothing to latch: the ready bit stays off until a fetch finds a byte.
        ++counters_.fetches_while_empty;
        latch_full_ = false;
        return;
    }
    next_ = input_.front();
    input_.pop_front();
    latch_full_ = true;
    latch_read_ = false;
    latch_ready_ = card_->machine().Now() + kLatchDelay;
}

uint32_t MidiUnit::ReadData() {
    if ((ReadStatus() & kByteReady) == 0) {
        // The latch still shows what it held before.
        ++counters_.data_reads_not_ready;
        return latch_;
    }
    latch_ = next_;
    latch_read_ = true;
    return latch_;
}

void MidiUnit::WriteOutput(int output, uint32_t value) {
    CatchUp();
    if (!Enqueue(output, static_cast<uint8_t>(value & 0xFF), card_->machine().Now())) {
        ++counters_.writes_while_full[output];
    }
}

void MidiUnit::WriteThru(uint32_t value) {
    // Bytes that arrived before the change follow the old routing.
    CatchUp();
    thru_ = value & kThruMask;
}

}  // namespace sim
