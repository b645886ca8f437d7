/*
 * Keeps the connected card ports and, on each reported change, works out the sync-bus driver, bus
 * rate and phase, and any newly begun contentions. Ports join through Connect without a recompute
 * and report through Changed. Changed refuses to nest: a port reporting during notification only
 * asks for another pass. Recompute picks the lowest-numbered master and tells every port only when
 * the rate, TDM clock or phase moved.
 */
#include "sim/backplane.h"

#include <algorithm>
#include <cstdio>

#include "sim/card/card_model.h"

namespace sim {

// Tells each port still connected.
Backplane::~Backplane() {
    for (auto& e : entries_) e.port->BackplaneGone();
}

int Backplane::Connect(Port* port) {
    // The entry starts with no master bit and no channels, so the port's first Changed counts all
    // its outputs as newly gained.
    entries_.push_back(Entry{port, false, 0});
    return next_registration_++;
}

void Backplane::Disconnect(Port* port) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [port](const Entry& e) { return e.port == port; });
    if (it == entries_.end()) return;
    entries_.erase(it);
    // Cleared at once so that a deferred pass never leaves a pointer to the removed port.
    if (driver_ == port) driver_ = nullptr;
    Changed();
}

void Backplane::Changed() {
    // A port that reports again while the others are being told is taken in the next pass.
    if (busy_) {
        again_ = true;
        return;
    }
    busy_ = true;
    // Repeats while ports reported during the pass.
    do {
        again_ = false;
        Recompute();
    } while (again_);
    busy_ = false;
}

void Backplane::Recompute() {
    // Contentions are recorded when they begin: when a card joins the masters or starts to
    // drive a channel somebody already drives, not again for as long as they last.
    bool new_master = false;
    // Channels already logged in this pass. If A and B both start on channel 3, A's check finds B
    // and logs it once; B's gained bits then exclude channel 3.
    uint32_t counted = 0;
    for (auto& e : entries_) {
        const bool master = e.port->sync_master();
        const uint32_t tdm = e.port->tdm_drive();
        if (master && !e.master) new_master = true;
        const uint32_t gained = tdm & ~e.tdm & ~counted;
        for (uint32_t ch = 0; ch < kTdmChannels; ++ch) {
            if ((gained >> ch & 1) == 0) continue;
            for (const auto& other : entries_) {
                // Other ports are read live rather than from their stored bits, so entries later
                // in the list count with their current outputs.
                if (other.port == e.port || (other.port->tdm_drive() >> ch & 1) == 0) continue;
                ++tdm_contentions_;
                counted |= 1u << ch;
                if (tdm_log_.size() >= kContentionLogLimit) tdm_log_.erase(tdm_log_.begin());
                tdm_log_.push_back(TdmContention{ch, Name(*e.port), Name(*other.port)});
                break;
            }
        }
        e.master = master;
        e.tdm = tdm;
    }

    // The bus arbitration lets the lowest-numbered master drive.
    std::vector<const Entry*> masters;
    for (const auto& e : entries_) {
        if (e.master) masters.push_back(&e);
    }
    std::sort(masters.begin(), masters.end(),
              [](const Entry* a, const Entry* b) { return a->port->number() < b->port->number(); });
    driver_ = masters.empty() ? nullptr : masters.front()->port;
    // A sync contention is recorded only when a master newly appears and two or more are present.
    if (new_master && masters.size() >= 2) {
        ++sync_contentions_;
        std::string names;
        for (const Entry* m : masters) names += (names.empty() ? "" : ", ") + Name(*m->port);
        last_sync_contention_ = "sync bus: " + std::to_string(masters.size()) + " masters (" + names + "); " +
                                Name(*driver_) + " drives the clock";
    }

    const uint32_t sync = driver_ != nullptr ? driver_->drive_rate() : 0;
    const uint32_t tdm = sync;  // the master clocks the TDM bus too (see tdm_clock)
    const Nanos phase = sync != 0 ? driver_->drive_phase() : 0;
    // No port is notified when nothing moved.
    if (sync == sync_clock_ && tdm == tdm_clock_ && phase == sync_phase_) return;
    sync_clock_ = sync;
    tdm_clock_ = tdm;
    sync_phase_ = phase;
    // A port calling Changed from here only sets again_, and Changed's loop runs another pass.
    for (size_t i = 0; i < entries_.size(); ++i) entries_[i].port->BusClocksChanged();
}

std::vector<std::string> Backplane::TdmDrivers(uint32_t channel) const {
    std::vector<std::string> out;
    if (channel >= kTdmChannels) return out;
    for (const auto& e : entries_) {
        if ((e.tdm >> channel & 1) != 0) out.push_back(Name(*e.port));
    }
    return out;
}

// Bits driven by at least two entries, from the stored values. For A 0b0110 and B 0b0011 the
// result is 0b0010.
uint32_t Backplane::contended_tdm_channels() const {
    uint32_t seen = 0;
    uint32_t twice = 0;
    for (const auto& e : entries_) {
        twice |= seen & e.tdm;
        seen |= e.tdm;
    }
    return twice;
}

std::string Backplane::Name(const Port& port) {
    const int n = port.number();
    // Bus slots give names like "card 3"; others are named by their hex register base.
    if (n < kUnslotted) return "card " + std::to_string(n);
    char buf[48];
    std::snprintf(buf, sizeof buf, "card at 0x%llX", static_cast<unsigned long long>(port.card().mmio_base()));
    return buf;
}

}  // namespace sim
