// The card's MIDI unit: one input and three outputs, each a byte FIFO behind a serial wire that
// moves 3125 bytes a second, and the hardware thru that copies the input onto chosen outputs.
//
// Input: bytes fed to the input wire arrive one after the other, each once its time on the wire
// has passed, and wait in the input FIFO (data-available bit). A write to the request register
// moves the oldest into the latch, which the byte-ready bit shows a short time later; the data
// register reads the latch. Output j: bytes written to its data register wait in its FIFO until
// they have left on the wire, one every 320 us; the FIFO-full bit (0x8 << j) is set while it is
// full, and a byte written then is lost, as on the card.
//
// Nothing runs on the machine's clock: every register access and every look from a test first
// brings the unit up to the present, working out in time order what arrived, what the thru copied
// and what left each wire since the last look. An idle unit costs nothing, a busy one a little
// per byte.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "sim/card/behaviour.h"
#include "sim/card/card_model.h"
#include "sim/scheduler.h"

namespace sim {

class MidiUnit : public CardBehaviour {
  public:
    static constexpr int kOutputs = 3;
    // The wire: 31250 baud, ten bits a byte.
    static constexpr Nanos kByteTime = kSecond / 3125;
    // From a fetch to the byte-ready bit: a few cycles of the card's logic.
    static constexpr Nanos kLatchDelay = 1 * kMicro;
    static constexpr uint32_t kDefaultOutputCapacity = 16;
    static constexpr uint32_t kMaxOutputCapacity = 4096;
    static constexpr uint32_t kInputCapacity = 128;

    // ---- MIDI status register ----
    static constexpr uint32_t kDataAvailable = 0x1;
    static constexpr uint32_t kByteReady = 0x4;
    static constexpr uint32_t kOutputFull0 = 0x8;  // output j: kOutputFull0 << j
    static constexpr uint32_t kThruMask = 0x7;     // one bit per output

    // What the driver did wrong, and what the card lost because of it or of the outside world.
    struct Counters {
        uint64_t fetches = 0;
        uint64_t fetches_while_empty = 0;  // a fetch with no byte waiting: the latch stays empty
        uint64_t fetches_over_unread = 0;  // a fetch while the latched byte was never read
        uint64_t fetch_values_not_zero = 0;
        uint64_t data_reads_not_ready = 0;  // a read of the data register before the byte was ready
        uint64_t input_overruns = 0;        // bytes that arrived at a full input FIFO
        std::array<uint64_t, kOutputs> writes_while_full{};  // bytes the driver lost
        std::array<uint64_t, kOutputs> thru_dropped{};       // thru bytes that found the FIFO full
    };

    // A byte that left an output: `time` is when its last bit was on the wire.
    struct SentByte {
        uint8_t byte;
        Nanos time;
        bool operator==(const SentByte&) const = default;
    };

    std::string_view name() const override { return "midi"; }
    void Attach(CardModel& card) override;
    // Power-on state: FIFOs, latch and thru empty, what left the wires forgotten. Bytes still on
    // the input wire come from outside and go on arriving; the knobs stay.
    void Reset() override;
    std::vector<KnobInfo> KnobInfos() const override;
    bool SetKnob(std::string_view knob, int64_t value) override;

    // ---- The outside world ----
    // Puts bytes on the input wire after those already on it.
    void FeedInput(std::span<const uint8_t> bytes);
    // Every byte that left output j, oldest first.
    const std::vector<SentByte>& Sent(int output);

    // ---- Faults and sizes (they stay across resets) ----
    // A fetch never makes the byte ready.
    void set_latch_never_ready(bool on);
    // Output j (bit j) stops sending: its FIFO fills and stays full. Cleared, it sends again.
    void set_stuck_outputs(uint32_t mask);
    // Bytes each output FIFO holds; bytes beyond a smaller capacity are lost.
    void set_output_capacity(uint32_t bytes);
    bool latch_never_ready() const { return latch_never_ready_; }
    uint32_t stuck_outputs() const { return stuck_; }
    uint32_t output_capacity() const { return output_capacity_; }

    // ---- What tests look at, as of now ----
    uint32_t ReadStatus();
    uint32_t thru() const { return thru_; }
    // Bytes that arrived and wait in the input FIFO.
    size_t input_waiting();
    // Bytes fed that are still on the wire.
    size_t input_on_wire();
    size_t output_fill(int output);
    const Counters& counters() const { return counters_; }

  private:
    struct Output {
        std::deque<uint8_t> fifo;
        Nanos head_leaves = 0;  // when the byte at the head has left the wire
        std::vector<SentByte> sent;
    };
    struct Arrival {
        uint8_t byte;
        Nanos time;
    };

    // Works out everything that happened up to now.
    void CatchUp();
    // What left output j up to `until`.
    void Drain(int output, Nanos until);
    // False when the FIFO is full: the byte is lost.
    bool Enqueue(int output, uint8_t byte, Nanos when);
    void Fetch(uint32_t value);
    uint32_t ReadData();
    void WriteOutput(int output, uint32_t value);
    void WriteThru(uint32_t value);

    CardModel* card_ = nullptr;
    bool latch_never_ready_ = false;
    uint32_t stuck_ = 0;
    uint32_t output_capacity_ = kDefaultOutputCapacity;

    // Bytes on the input wire, in the order they arrive.
    std::deque<Arrival> wire_;
    Nanos wire_free_ = 0;  // when the last byte fed has arrived
    std::deque<uint8_t> input_;
    uint8_t latch_ = 0;  // what the data register shows
    uint8_t next_ = 0;   // the byte a fetch took, shown once it is ready
    bool latch_full_ = false;  // a fetch moved a byte into the latch
    bool latch_read_ = true;   // the latched byte was read
    Nanos latch_ready_ = 0;
    uint32_t thru_ = 0;
    std::array<Output, kOutputs> outputs_;
    Counters counters_;
};

}  // namespace sim
