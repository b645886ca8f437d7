// The two cables that link the cards of one machine: the sync bus, which carries the sample
// clock of the card that is sync-bus master, and the TDM bus, on which cards place channels for
// the others.
//
// Each card's clock unit is a port on the backplane. A port tells the backplane whenever what
// it puts on the cables changes (its master bit, the rate it would drive, the TDM channels it
// drives); the backplane then works out the bus clocks again and tells every port when they
// moved, so that cards that follow a bus change rate with it. The bus clocks depend only on
// what a master drives, and a master never follows a bus, so one pass settles everything.
//
// A clock on the bus is more than a rate: the cards that follow it tick with the master, so the
// bus carries the master's phase too (an instant of one of its ticks), and a card that follows
// the bus runs its ring on those ticks.
//
// Faults a real backplane would suffer are recorded rather than refused: two masters at once
// (the lowest-numbered card wins, as the bus arbitration of the hardware does) and two cards
// driving the same TDM channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/scheduler.h"

namespace sim {

class CardModel;

class Backplane {
  public:
    static constexpr uint32_t kTdmChannels = 32;
    // Entries kept of the TDM contention log; older ones are dropped.
    static constexpr size_t kContentionLogLimit = 64;
    // A port of a card that is not on the machine's bus numbers itself from here on, in its
    // order of registration, so that cards on the bus win arbitration over bare ones.
    static constexpr int kUnslotted = 1 << 16;

    // One card's connector.
    class Port {
      public:
        virtual ~Port() = default;
        virtual const CardModel& card() const = 0;
        // Lower numbers win arbitration: the card's bus slot, or kUnslotted plus its order of
        // registration.
        virtual int number() const = 0;
        virtual bool sync_master() const = 0;
        // The rate the card drives onto the sync bus while it is master (its own sample clock).
        virtual uint32_t drive_rate() const = 0;
        // An instant of one of the ticks of that clock.
        virtual Nanos drive_phase() const = 0;
        virtual uint32_t tdm_drive() const = 0;
        // The bus clocks moved.
        virtual void BusClocksChanged() = 0;
        // The backplane goes before the card (only at machine teardown).
        virtual void BackplaneGone() = 0;
    };

    struct TdmContention {
        uint32_t channel;
        std::string newcomer;  // the card that started driving the channel
        std::string holder;    // a card that already drove it
    };

    Backplane() = default;
    ~Backplane();
    Backplane(const Backplane&) = delete;
    Backplane& operator=(const Backplane&) = delete;

    // Plugs a port into the cables; returns its order of registration. Nothing is recomputed
    // until the port reports its outputs with Changed.
    int Connect(Port* port);
    // Unplugs a port; what it drove goes away and the others follow.
    void Disconnect(Port* port);
    // A port's outputs changed: recompute the buses and tell every port when they moved.
    void Changed();

    // ---- The cables ----
    uint32_t sync_clock() const { return sync_clock_; }
    // An instant of one of the bus clock's ticks (the TDM bus's too); 0 without a clock.
    Nanos sync_phase() const { return sync_phase_; }
    // The TDM bus is clocked by the sync-bus master. While no card is master the bus has no
    // clock, whether or not some card drives channels; a driven channel without a master is
    // silence on the cable, which is all the cards need to see.
    uint32_t tdm_clock() const { return tdm_clock_; }
    // The port that drives the sync bus, nullptr when there is no master.
    const Port* sync_driver() const { return driver_; }
    // Which cards drive TDM channel `channel` (by name); empty for a channel out of range.
    std::vector<std::string> TdmDrivers(uint32_t channel) const;
    size_t ports() const { return entries_.size(); }

    // ---- Faults ----
    uint64_t sync_contentions() const { return sync_contentions_; }
    const std::string& last_sync_contention() const { return last_sync_contention_; }
    uint64_t tdm_contentions() const { return tdm_contentions_; }
    const std::vector<TdmContention>& tdm_contention_log() const { return tdm_log_; }
    // Channels two or more cards drive right now.
    uint32_t contended_tdm_channels() const;

    // "card <slot>" for a card on the bus, else "card at <register window address>".
    static std::string Name(const Port& port);

  private:
    struct Entry {
        Port* port;
        bool master;    // as last seen, so that a newcomer to a contention is known
        uint32_t tdm;
    };

    void Recompute();

    std::vector<Entry> entries_;
    int next_registration_ = 0;
    const Port* driver_ = nullptr;
    uint32_t sync_clock_ = 0;
    Nanos sync_phase_ = 0;
    uint32_t tdm_clock_ = 0;
    bool busy_ = false;
    bool again_ = false;
    uint64_t sync_contentions_ = 0;
    std::string last_sync_contention_;
    uint64_t tdm_contentions_ = 0;
    std::vector<TdmContention> tdm_log_;
};

}  // namespace sim
