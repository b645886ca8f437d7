// The behavioural model of one Nelvo 8 card behind its register window.
//
// The window is 4 KiB of 32-bit registers. A read and a write at the same offset usually reach
// different registers (control registers are write-only, status and meters are computed when
// read), so every offset has a read handler and a write handler of its own, each claimed by
// the behaviour that owns it. The model itself owns only the status word, the interrupt line
// and the bookkeeping tests look at: the write log and the access counters.
//
// Design rule for every behaviour: the model's cost per simulated second grows with the events
// it raises (interrupts, register accesses, samples actually moved), never with one clock event
// per sample. A DMA engine schedules one clock event per half ring and moves the half's samples
// in that event; a meter computes its value when it is read.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/card/behaviour.h"
#include "sim/card/interrupt_line.h"
#include "sim/mmio.h"
#include "sim/scheduler.h"

namespace sim {

class Machine;

namespace card {

// ---- Register map (byte offsets in the window) ----
// Read side.
namespace rd {
constexpr uint32_t kStatus = 0x00;       // interrupt and status word
constexpr uint32_t kGatedMeter = 0x88;   // gated frequency meter, low 16 bits
constexpr uint32_t kPeakData = 0x90;     // peak meter data of the selected index
constexpr uint32_t kPeriodMeter = 0x94;  // period in the low 16 bits, bit 16 = measured
constexpr uint32_t kAnalogPeaks = 0x98;  // one overload bit per analog input
constexpr uint32_t kMixerStatus = 0x9C;  // bit 0: mixer busy / bus clocking watch
constexpr uint32_t kMidiStatus = 0xA0;   // input available, byte ready, output FIFOs full
constexpr uint32_t kMidiData = 0xA4;     // MIDI input byte
}  // namespace rd

// Write side.
namespace wr {
constexpr uint32_t kDmaBase = 0x04;          // low 32 bits of the ring's logical address
constexpr uint32_t kPlayEnables = 0x08;      // two bits per stereo pair
constexpr uint32_t kRecordEnables = 0x0C;    // two bits per stereo pair
constexpr uint32_t kDmaBlocks = 0x10;        // ring length in blocks of 16 samples
constexpr uint32_t kSpeedMode = 0x80;        // bits 0..1
constexpr uint32_t kDmaControl = 0x84;       // bit 0 run, bit 1 enable
constexpr uint32_t kOscillator = 0x88;       // internal oscillator frequency word
constexpr uint32_t kRateRange = 0x8C;        // bits 0..2
constexpr uint32_t kClockSelect = 0x90;      // clock select and bus clocking
constexpr uint32_t kConverterSerial = 0x94;  // bit 0 data, bit 1 clock, bits 2..5 selects
constexpr uint32_t kWordClockTermination = 0xA0;
constexpr uint32_t kGatedMeterSelect = 0xA4;
constexpr uint32_t kCardControl = 0xAC;  // bit 1 set at start, bit 3 DMA loopback
constexpr uint32_t kPeakIndex = 0xBC;
constexpr uint32_t kTdmDrive = 0xC0;  // one bit per TDM bus channel
constexpr uint32_t kSyncBus = 0xC4;   // bits 0..1 start/stop, bit 2 master
constexpr uint32_t kPeriodMeterSelect = 0xC8;
constexpr uint32_t kMidiFetch = 0xD0;  // fetch the next input byte
constexpr uint32_t kMidiOut0 = 0xD4;   // outputs 0, 1, 2 at 0xD4, 0xD8, 0xDC
constexpr uint32_t kMidiThru = 0xE0;   // bits 0..2 hardware thru to outputs 0..2
}  // namespace wr

// Bits of the status word.
namespace status {
constexpr uint32_t kErrors = 0x000F;    // any set: the hardware is not ready
constexpr uint32_t kDmaReady = 0x0010;  // ready for the DMA start handshake
constexpr uint32_t kBlock = 0x0800;     // a half of the ring was completed
constexpr uint32_t kHalf = 0x1000;      // which half the card is in
constexpr uint32_t kEvent = 0x2000;
constexpr uint32_t kStart = 0x4000;  // DMA (re)started from the start of the ring
}  // namespace status

}  // namespace card

class CardModel : public MmioDevice {
  public:
    static constexpr uint64_t kWindowLength = 0x1000;
    static constexpr size_t kDefaultWriteLogCapacity = 4096;

    using ReadHandler = std::function<uint32_t()>;
    using WriteHandler = std::function<void(uint32_t)>;
    // Events the card scheduled; distinct from the scheduler's ids.
    using EventHandle = uint64_t;

    struct WriteRecord {
        Nanos time;
        uint32_t offset;
        uint32_t value;
        bool claimed;  // false when no behaviour answers the offset
    };

    struct Counters {
        uint64_t reads = 0;
        uint64_t writes = 0;
        uint64_t unclaimed_reads = 0;
        uint64_t unclaimed_writes = 0;
        uint64_t status_reads = 0;
    };

    // `mmio_base` is the bus address of the register window, `vector` the interrupt line the
    // card drives.
    CardModel(Machine& machine, std::string hardware_id, uint64_t mmio_base, int vector);
    ~CardModel() override;
    CardModel(const CardModel&) = delete;
    CardModel& operator=(const CardModel&) = delete;

    // ---- The bus side ----
    uint64_t WindowLength() const override { return kWindowLength; }
    uint32_t Read32(uint64_t offset) override;
    void Write32(uint64_t offset, uint32_t value) override;

    // ---- Identity ----
    Machine& machine() { return machine_; }
    const std::string& hardware_id() const { return hardware_id_; }
    uint64_t mmio_base() const { return mmio_base_; }
    int vector() const { return line_.vector(); }

    // ---- Behaviours ----
    // Builds a behaviour, lets it claim its registers and brings it to its power-on state.
    template <class T, class... Args>
    T& Add(Args&&... args) {
        auto owned = std::make_unique<T>(std::forward<Args>(args)...);
        T& b = *owned;
        behaviours_.push_back(std::move(owned));
        found_.clear();
        b.Attach(*this);
        b.Reset();
        return b;
    }
    // Behaviours look each other up for every half of the ring; what a type found is kept until
    // the behaviours change, instead of a cast through every behaviour each time.
    template <class T>
    T* Find() const {
        static const char type_key = 0;
        for (const auto& [key, found] : found_) {
            if (key == &type_key) return static_cast<T*>(found);
        }
        T* t = nullptr;
        for (const auto& b : behaviours_) {
            if ((t = dynamic_cast<T*>(b.get())) != nullptr) break;
        }
        found_.emplace_back(&type_key, t);
        return t;
    }
    // Power-on reset: status word cleared, interrupt released, every behaviour reset.
    void Reset();

    // Registers a behaviour answers. Claiming an offset twice, or one outside the window or
    // not on a word boundary, is a fault of the model and stops the run.
    void ClaimRead(uint32_t offset, CardBehaviour* owner, ReadHandler handler);
    void ClaimWrite(uint32_t offset, CardBehaviour* owner, WriteHandler handler);

    // ---- Status word (read at offset 0x00) ----
    uint32_t status() const { return status_; }
    void SetStatus(uint32_t bits) { status_ |= bits; }
    void ClearStatus(uint32_t bits) { status_ &= ~bits; }
    // Replaces the bits of `mask` with those of `bits`.
    void AssignStatus(uint32_t mask, uint32_t bits) { status_ = (status_ & ~mask) | (bits & mask); }

    InterruptLine& line() { return line_; }

    // ---- DMA memory, only through the machine's checked access ----
    // The card masters these accesses itself: they reach only memory mapped for this card (the
    // buffer its driver allocated for it); anything else is an overrun.
    bool DmaRead(uint64_t logical, void* dst, size_t bytes);
    bool DmaWrite(uint64_t logical, const void* src, size_t bytes);
    // The host bytes of [logical, logical + bytes) when the card may reach all of them (they lie
    // in one block mapped for this card), for a behaviour that reads or writes them in place;
    // nullptr otherwise. Nothing is reported: an access the span does not allow goes through
    // DmaRead/DmaWrite, which report it. A span is good only until the machine runs on.
    uint8_t* DmaSpan(uint64_t logical, size_t bytes);

    // ---- Clock events that die with the card ----
    EventHandle At(Nanos when, std::function<void()> fn);
    EventHandle After(Nanos delay, std::function<void()> fn);
    bool Cancel(EventHandle handle);
    size_t pending_events() const { return events_.size(); }

    // ---- What tests look at ----
    const Counters& counters() const { return counters_; }
    const std::deque<WriteRecord>& write_log() const { return write_log_; }
    // Values written to `offset`, oldest first, as far as the log still holds them.
    std::vector<uint32_t> WritesTo(uint32_t offset) const;
    // The value the card last received at `offset` since power-on; false when none came.
    bool LastWrite(uint32_t offset, uint32_t* value) const;
    void ClearWriteLog();
    // The log keeps the newest `entries`; older ones are dropped and counted.
    void set_write_log_capacity(size_t entries);
    // Called with every write as it arrives, before the behaviour that owns the register sees
    // it: a test looks at the writer's state at that moment (which locks it holds). None: off.
    using WriteWatch = std::function<void(uint32_t offset, uint32_t value)>;
    void set_write_watch(WriteWatch watch) { write_watch_ = std::move(watch); }
    uint64_t write_log_dropped() const { return write_log_dropped_; }

    // ---- Knobs of the behaviours, named "<behaviour>.<knob>" ----
    std::vector<KnobInfo> KnobInfos() const;
    std::vector<std::string> KnobNames() const;
    // The knob at `path`; nullopt when there is no such behaviour or knob.
    std::optional<KnobInfo> FindKnob(std::string_view path) const;
    // False (and nothing changes) when there is no such knob or the value is outside its range.
    bool SetKnob(std::string_view path, int64_t value);

  private:
    struct ReadSlot {
        CardBehaviour* owner = nullptr;
        ReadHandler handler;
    };
    struct WriteSlot {
        CardBehaviour* owner = nullptr;
        WriteHandler handler;
    };
    static constexpr size_t kSlots = kWindowLength / 4;

    bool CheckOffset(uint64_t offset, const char* what);
    [[noreturn]] void ModelFault(const std::string& what) const;

    Machine& machine_;
    std::string hardware_id_;
    uint64_t mmio_base_;
    bool window_added_ = false;
    InterruptLine line_;
    uint32_t status_ = 0;
    std::vector<std::unique_ptr<CardBehaviour>> behaviours_;
    // What Find gave per type (a key of the type's own, the behaviour or nullptr).
    mutable std::vector<std::pair<const void*, void*>> found_;
    std::array<ReadSlot, kSlots> reads_{};
    std::array<WriteSlot, kSlots> writes_{};
    std::array<uint32_t, kSlots> last_written_{};
    std::array<bool, kSlots> was_written_{};
    // Drops a pending event from the list, giving its scheduler id; false for one not pending.
    bool ForgetEvent(EventHandle handle, Scheduler::EventId* id = nullptr);
    // Pending events, a handful per card at most (a half, a handshake phase): a short list costs
    // no allocation per event, as a map would.
    std::vector<std::pair<EventHandle, Scheduler::EventId>> events_;
    EventHandle next_event_ = 1;
    Counters counters_;
    std::deque<WriteRecord> write_log_;
    size_t write_log_capacity_ = kDefaultWriteLogCapacity;
    WriteWatch write_watch_;
    uint64_t write_log_dropped_ = 0;
};

}  // namespace sim
