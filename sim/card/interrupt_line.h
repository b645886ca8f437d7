// The card's one interrupt output. Inside the card several causes (a DMA half, a start, a
// MIDI byte...) may hold the line; the card drives the machine's level-sensitive line while
// any cause is raised, and the machine's line in turn may be shared with other cards.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

class InterruptController;

class InterruptLine {
  public:
    InterruptLine(InterruptController& controller, int vector, const void* source);
    ~InterruptLine();
    InterruptLine(const InterruptLine&) = delete;
    InterruptLine& operator=(const InterruptLine&) = delete;

    // Raises the given cause bits; the machine hears an edge only when the card's output goes
    // from released to asserted.
    void Raise(uint32_t causes);
    void Lower(uint32_t causes);
    void LowerAll() { Lower(~0u); }

    bool asserted() const { return causes_ != 0; }
    uint32_t causes() const { return causes_; }
    int vector() const { return vector_; }
    // Times the card's output went from released to asserted.
    uint64_t assertions() const { return assertions_; }
    // Times a cause (one bit) was raised, and of those the times it was raised again while the
    // driver had not yet acknowledged it: the two reports then reach the driver as one.
    uint64_t raised(uint32_t cause) const { return raised_[Bit(cause)]; }
    uint64_t merged(uint32_t cause) const { return merged_[Bit(cause)]; }

  private:
    static unsigned Bit(uint32_t cause) { return cause == 0 ? 0 : static_cast<unsigned>(__builtin_ctz(cause)); }
    void Drive(bool asserted);

    InterruptController& controller_;
    int vector_;
    const void* source_;
    uint32_t causes_ = 0;
    uint64_t assertions_ = 0;
    std::array<uint64_t, 32> raised_{};
    std::array<uint64_t, 32> merged_{};
};

}  // namespace sim
