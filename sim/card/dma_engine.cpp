#include "sim/card/dma_engine.h"

#include <algorithm>
#include <cstring>

#include "sim/machine.h"

namespace sim {

namespace {

// A repeated report comes this long after the one it repeats, long enough for the driver to
// have served the first one.
constexpr Nanos kRepeatDelay = 10 * kMicro;

// Whole ticks of a clock of `rate` Hz in `elapsed` nanoseconds, rounded down or up.
uint64_t TicksIn(Nanos elapsed, uint32_t rate, bool up) {
    // Whole seconds apart from the rest, so that no product can overflow in a day's run.
    const uint64_t second = static_cast<uint64_t>(kSecond);
    const uint64_t ns = static_cast<uint64_t>(elapsed);
    return ns / second * rate + (ns % second * rate + (up ? second - 1 : 0)) / second;
}

}  // namespace

void DmaEngine::Attach(CardModel& card) {
    card_ = &card;
    card.ClaimWrite(card::wr::kDmaBase, this, [this](uint32_t v) { base_ = v; });
    card.ClaimWrite(card::wr::kPlayEnables, this, [this](uint32_t v) { play_enables_ = v; });
    card.ClaimWrite(card::wr::kRecordEnables, this, [this](uint32_t v) { record_enables_ = v; });
    card.ClaimWrite(card::wr::kDmaBlocks, this, [this](uint32_t v) { blocks_ = v; });
    card.ClaimWrite(card::wr::kDmaControl, this, [this](uint32_t v) { WriteControl(v); });
    card.ClaimWrite(card::wr::kCardControl, this, [this](uint32_t v) { card_control_ = v; });
}

void DmaEngine::Reset() {
    Unschedule();
    if (start_event_ != 0) card_->Cancel(start_event_);
    if (ready_event_ != 0) card_->Cancel(ready_event_);
    start_event_ = ready_event_ = 0;
    ready_ = false;
    base_ = play_enables_ = record_enables_ = blocks_ = control_ = card_control_ = 0;
    started_ = false;
    ring_length_ = 0;
    half_ = 0;
    half_index_ = 0;
    repeats_due_ = 0;
    DropDelayed();
    counters_ = Counters{};
    ClearOutputs();
    ApplyStatusKnobs();
    Settle();
}

void DmaEngine::ApplyStatusKnobs() {
    card_->AssignStatus(card::status::kErrors, error_bits_);
    card_->AssignStatus(card::status::kDmaReady, ready_ && !no_ready_ ? card::status::kDmaReady : 0);
}

void DmaEngine::Settle() {
    if (ready_ || ready_event_ != 0) return;
    settle_begin_ = card_->machine().Now();
    ScheduleReady();
}

void DmaEngine::ScheduleReady() {
    AtOrNow(settle_begin_ + ready_delay_, &ready_event_, &DmaEngine::Ready);
}

void DmaEngine::AtOrNow(Nanos when, CardModel::EventHandle* event, void (DmaEngine::*phase)()) {
    if (when <= card_->machine().Now()) {
        (this->*phase)();
        return;
    }
    *event = card_->At(when, [this, event, phase] {
        *event = 0;
        ++counters_.events;
        (this->*phase)();
    });
}

void DmaEngine::set_ready_delay(Nanos delay) {
    ready_delay_ = delay;
    if (ready_event_ == 0) return;
    card_->Cancel(ready_event_);
    ready_event_ = 0;
    ScheduleReady();
}

void DmaEngine::set_start_delay(Nanos delay) {
    start_delay_ = delay;
    if (start_event_ == 0) return;
    card_->Cancel(start_event_);
    start_event_ = 0;
    ScheduleStarted();
}

void DmaEngine::Ready() {
    ready_ = true;
    ApplyStatusKnobs();
}

void DmaEngine::SetErrorBits(uint32_t bits) {
    error_bits_ = bits & card::status::kErrors;
    ApplyStatusKnobs();
}

void DmaEngine::SetNoReady(bool on) {
    no_ready_ = on;
    ApplyStatusKnobs();
}

void DmaEngine::StatusRead(uint32_t value) {
    // Only what the reader saw is acknowledged; an event latched after the read stays.
    uint32_t ack = value & kLatchedBits & card_->status();
    if (ack == 0) return;
    card_->ClearStatus(ack);
    card_->line().Lower(ack);
    if ((ack & card::status::kBlock) != 0 && repeats_due_ > 0) {
        --repeats_due_;
        card_->After(kRepeatDelay, [this] {
            ++counters_.events;
            ++counters_.block_reports;
            Latch(card::status::kBlock);
        });
    }
}

std::vector<KnobInfo> DmaEngine::KnobInfos() const {
    const int64_t max_delay_us = kMaxHandshakeDelay / kMicro;
    return {
        {"error_bits", "status bits 0..3 held from every reset: a card that is not ready", 0, card::status::kErrors},
        {"no_ready", "1: the ready-for-start bit never comes, so no start", 0, 1},
        {"no_start_interrupt", "1: an accepted enable starts the ring without the start report", 0, 1},
        {"no_block_interrupts", "1: halves of the ring complete unreported", 0, 1},
        {"coalesce", "this many coming half reports fold into the one after", 0, 0xFFFFFFFFll},
        {"repeat", "this many coming half reports come twice", 0, 0xFFFFFFFFll},
        {"drop", "this many coming halves complete unreported; the next report is of its own half alone", 0,
         0xFFFFFFFFll},
        {"report_delay_us", "microseconds each half's report (and its interrupt) comes after the half; 0: at once", 0,
         kMaxReportDelay / kMicro},
        {"rate", "the sample clock in Hz; 0 is no clock, and the ring stands still", 0, 1000000},
        {"ready_delay_us", "microseconds from a reset or a stop to the ready-for-start bit", 0, max_delay_us},
        {"start_delay_us", "microseconds from an accepted enable to the start report", 0, max_delay_us},
    };
}

bool DmaEngine::SetKnob(std::string_view knob, int64_t value) {
    // The card has checked the value against the knob's range.
    const bool on = value != 0;
    if (knob == "error_bits") {
        SetErrorBits(static_cast<uint32_t>(value));
    } else if (knob == "no_ready") {
        SetNoReady(on);
    } else if (knob == "no_start_interrupt") {
        knobs.no_start_interrupt = on;
    } else if (knob == "no_block_interrupts") {
        knobs.no_block_interrupts = on;
    } else if (knob == "coalesce") {
        knobs.coalesce = static_cast<uint32_t>(value);
    } else if (knob == "repeat") {
        knobs.repeat = static_cast<uint32_t>(value);
    } else if (knob == "drop") {
        knobs.drop = static_cast<uint32_t>(value);
    } else if (knob == "report_delay_us") {
        knobs.report_delay = value * kMicro;
    } else if (knob == "rate") {
        set_sample_rate(static_cast<uint32_t>(value));
    } else if (knob == "ready_delay_us") {
        set_ready_delay(value * kMicro);
    } else if (knob == "start_delay_us") {
        set_start_delay(value * kMicro);
    } else {
        return false;
    }
    return true;
}

void DmaEngine::set_sample_rate(uint32_t hz) {
    set_sample_clock(hz, phase_);
}

void DmaEngine::set_sample_clock(uint32_t hz, std::optional<Nanos> phase) {
    if (hz == rate_ && phase == phase_) return;
    rate_ = hz;
    phase_ = phase;
    if (running()) {
        // The half under way starts over at the new rate; nothing has moved for it yet.
        Unschedule();
        Begin();
    } else if ((control_ & kRun) != 0) {
        Begin();
    }
}

void DmaEngine::set_input(uint32_t record_channel, Input input) {
    if (record_channel < kPlayChannels || record_channel >= kChannels) return;
    inputs_[record_channel - kPlayChannels] = input;
}

void DmaEngine::RaiseEvent2000() {
    Latch(card::status::kEvent);
}

void DmaEngine::ClearOutputs() {
    for (auto& o : outputs_) o.Reset(capture_limit_);
}

void SampleCapture::Reset(size_t capacity) {
    // The ring is allocated on the first sample, so unused channels cost nothing.
    ring_.clear();
    ring_.shrink_to_fit();
    capacity_ = capacity;
    next_ = 0;
    size_ = 0;
}

void SampleCapture::Append(const int32_t* samples, size_t count) {
    if (capacity_ == 0) return;
    if (ring_.empty()) ring_.resize(capacity_);
    if (count > capacity_) {
        samples += count - capacity_;
        count = capacity_;
    }
    size_t first = std::min(count, capacity_ - next_);
    std::copy(samples, samples + first, ring_.begin() + static_cast<std::ptrdiff_t>(next_));
    std::copy(samples + first, samples + count, ring_.begin());
    next_ = (next_ + count) % capacity_;
    size_ = std::min(capacity_, size_ + count);
}

std::vector<int32_t> SampleCapture::Samples() const {
    std::vector<int32_t> out;
    out.reserve(size_);
    size_t start = (next_ + capacity_ - size_) % (capacity_ == 0 ? 1 : capacity_);
    for (size_t i = 0; i < size_; ++i) out.push_back(ring_[(start + i) % capacity_]);
    return out;
}

int32_t DmaEngine::PatternSample(uint32_t channel, uint64_t index) {
    return static_cast<int32_t>((channel & 0x3F) << 24 | static_cast<uint32_t>(index & 0xFFFFFF));
}

void DmaEngine::WriteControl(uint32_t value) {
    uint32_t old = control_;
    control_ = value;
    if ((value & kEnable) != 0 && (old & kEnable) == 0) {
        StartRing();
    } else if ((value & kEnable) == 0 && (old & kEnable) != 0) {
        StopRing();
    }
    if ((value & kRun) == 0) {
        // A pause: the half under way starts over when run comes back.
        Unschedule();
    } else if (!running()) {
        Begin();
    }
}

void DmaEngine::StartRing() {
    // Without the ready bit the card ignores the enable; the driver's handshake sees no start.
    if ((card_->status() & card::status::kDmaReady) == 0) return;
    ready_ = false;
    ApplyStatusKnobs();
    start_begin_ = card_->machine().Now();
    ScheduleStarted();
}

void DmaEngine::ScheduleStarted() {
    AtOrNow(start_begin_ + start_delay_, &start_event_, &DmaEngine::Started);
}

void DmaEngine::Started() {
    started_ = true;
    ring_length_ = blocks_ * kSamplesPerBlock;
    half_ = 0;
    half_index_ = 0;
    SetHalfBit();
    if (!knobs.no_start_interrupt) {
        ++counters_.start_reports;
        Latch(card::status::kStart);
    }
    // A run bit that came before the start takes effect now.
    if ((control_ & kRun) != 0 && !running()) Begin();
}

void DmaEngine::StopRing() {
    Unschedule();
    if (start_event_ != 0) card_->Cancel(start_event_);
    start_event_ = 0;
    started_ = false;
    half_ = 0;
    // The engine drains: reports it had not raised yet are gone with the ring.
    DropDelayed();
    card_->ClearStatus(card::status::kHalf);
    Settle();
}

void DmaEngine::SetHalfBit() {
    card_->AssignStatus(card::status::kHalf, half_ == 0 ? card::status::kHalf : 0);
}

void DmaEngine::Begin() {
    const Nanos now = card_->machine().Now();
    run_samples_ = 0;
    run_tick_ = 0;
    grid_epoch_ = now;
    if (phase_.has_value() && rate_ != 0) {
        // On the shared clock the ring begins on its first tick from now on.
        grid_epoch_ = *phase_;
        if (now > grid_epoch_) run_tick_ = TicksIn(now - grid_epoch_, rate_, true);
    }
    Schedule();
}

Nanos DmaEngine::TickTime(uint64_t tick) const {
    // Whole seconds apart from the rest, so that no product can overflow in a day's run.
    const uint64_t second = static_cast<uint64_t>(kSecond);
    return grid_epoch_ + static_cast<Nanos>(tick / rate_ * second + tick % rate_ * second / rate_);
}

uint32_t DmaEngine::position() const {
    const uint32_t n = ring_length_ / 2;
    const uint32_t start = half_ * n;
    if (!running() || rate_ == 0 || n == 0) return start;
    const uint64_t half_begin = run_tick_ + run_samples_;
    const Nanos now = card_->machine().Now();
    if (now <= TickTime(half_begin)) return start;
    const uint64_t done = TicksIn(now - grid_epoch_, rate_, false) - half_begin;
    return start + static_cast<uint32_t>(std::min<uint64_t>(done, n - 1));
}

void DmaEngine::Schedule() {
    // A ring of fewer than two samples has no halves; a card with no clock stands still.
    if (!started_ || (control_ & kRun) == 0 || rate_ == 0 || ring_length_ < 2 || event_ != 0) return;
    const Nanos when = TickTime(run_tick_ + run_samples_ + ring_length_ / 2);
    event_time_ = when;
    event_ = card_->At(when, [this] { HalfDone(); });
}

void DmaEngine::Unschedule() {
    if (event_ != 0) card_->Cancel(event_);
    event_ = 0;
}

void DmaEngine::HalfDone() {
    event_ = 0;
    ++counters_.events;
    MoveHalf(half_);
    ++counters_.halves;
    ++half_index_;
    run_samples_ += ring_length_ / 2;
    half_ ^= 1;
    if (half_ == 0) {
        // Counted in ticks, not from when the event ran: in real time events run late, and a
        // late wrap taken as the new base would slow the card down.
        run_tick_ += run_samples_;
        run_samples_ = 0;
    }
    SetHalfBit();
    Report();
    Schedule();
}

void DmaEngine::MoveHalf(uint32_t half) {
    static_assert(CardAudioPath::kPlayChannels == kPlayChannels);
    const uint32_t n = ring_length_ / 2;
    const size_t bytes = size_t{n} * 4;
    const uint64_t first = uint64_t{half} * n;
    auto ring = [&](uint32_t channel) { return uint64_t{base_} + (uint64_t{channel} * ring_length_ + first) * 4; };
    // The driver gives the card one buffer for all its rings: then the half is read and written
    // where it lies, at the cost of one look-up. Anything else goes access by access, each one
    // checked and, when it is refused, reported.
    uint8_t* span = card_->DmaSpan(base_, size_t{kChannels} * ring_length_ * 4);
    if (reinterpret_cast<uintptr_t>(span) % alignof(int32_t) != 0) span = nullptr;
    auto in_place = [&](uint32_t channel) {
        return reinterpret_cast<int32_t*>(span + (size_t{channel} * ring_length_ + first) * 4);
    };
    // The half of a ring as the card reads it, nullptr when the access is refused.
    auto read = [&](uint32_t channel, int32_t* copy) -> const int32_t* {
        if (span != nullptr) return in_place(channel);
        if (card_->DmaRead(ring(channel), copy, bytes)) return copy;
        ++counters_.dma_faults;
        return nullptr;
    };
    if (span == nullptr) {
        scratch_.resize(n);
        played_.resize(size_t{kPlayChannels} * n);
    }

    CardAudioPath* path = card_->Find<CardAudioPath>();
    if (path != nullptr) path->PrepareHalf(half_index_ * n, n, rate_);

    std::array<const int32_t*, kPlayChannels> played{};
    for (uint32_t ch = 0; ch < kPlayChannels; ++ch) {
        if ((play_enables_ >> ch & 1) == 0) continue;
        // The copy is only made (and its buffer only sized) when the ring cannot be read in place.
        const int32_t* samples = read(ch, span != nullptr ? nullptr : played_.data() + size_t{ch} * n);
        if (samples == nullptr) continue;
        played[ch] = samples;
        counters_.samples_moved += n;
        outputs_[ch].Append(samples, n);
    }

    const bool loopback = (card_control_ & kLoopback) != 0;
    for (uint32_t rc = 0; rc < kChannels - kPlayChannels; ++rc) {
        if ((record_enables_ >> rc & 1) == 0) continue;
        const uint32_t ch = kPlayChannels + rc;
        // Where the half is made: in the ring itself when it can be, else in scratch.
        int32_t* made = span != nullptr ? in_place(ch) : scratch_.data();
        const int32_t* heard = made;
        if (loopback) {
            heard = read(rc, scratch_.data());
            if (heard == nullptr) continue;
        } else if (inputs_[rc] == Input::Pattern) {
            const uint64_t start = half_index_ * n;
            for (uint32_t i = 0; i < n; ++i) made[i] = PatternSample(ch, start + i);
        } else if (const int32_t* input = path != nullptr ? path->RecordInput(rc) : nullptr; input != nullptr) {
            // The input at full scale into the ring's right-justified 24 bits.
            for (uint32_t i = 0; i < n; ++i) made[i] = input[i] >> 8;
        } else {
            std::fill(made, made + n, 0);
        }
        if (span != nullptr) {
            // Play and record rings of one buffer never overlap.
            if (heard != made) std::memcpy(made, heard, bytes);
        } else if (!card_->DmaWrite(ring(ch), heard, bytes)) {
            ++counters_.dma_faults;
            continue;
        }
        counters_.samples_moved += n;
    }

    if (path != nullptr) path->HalfPlayed(played, n);
}

void DmaEngine::Report() {
    // A dropped and a coalesced half reach the driver alike, since the half bit is the card's
    // state and not an event: the report after them shows the half bit of the one before. They
    // differ in what the card counts: a coalesced half is taken up by the next report.
    if (knobs.no_block_interrupts) {
        ++counters_.dropped_reports;
        return;
    }
    if (knobs.drop > 0) {
        --knobs.drop;
        ++counters_.dropped_reports;
        return;
    }
    if (knobs.coalesce > 0) {
        --knobs.coalesce;
        ++counters_.coalesced_reports;
        return;
    }
    bool repeat = false;
    if (knobs.repeat > 0) {
        --knobs.repeat;
        ++counters_.repeated_reports;
        repeat = true;
    }
    // Reports still waiting keep their order: one turned prompt waits behind them.
    if (knobs.report_delay > 0 || !delayed_.empty()) {
        if (knobs.report_delay > 0) ++counters_.delayed_reports;
        // From when the half completed, not when its event ran.
        delayed_.emplace_back(event_time_ + knobs.report_delay, repeat);
        ScheduleDelayed();
        return;
    }
    RaiseBlock(repeat);
}

void DmaEngine::RaiseBlock(bool repeat) {
    ++counters_.block_reports;
    Latch(card::status::kBlock);
    if (repeat) ++repeats_due_;
}

void DmaEngine::ScheduleDelayed() {
    if (delayed_event_ != 0 || delayed_.empty()) return;
    const Nanos when = std::max(delayed_.front().first, card_->machine().Now());
    delayed_event_ = card_->At(when, [this] {
        delayed_event_ = 0;
        ++counters_.events;
        const bool repeat = delayed_.front().second;
        delayed_.pop_front();
        RaiseBlock(repeat);
        ScheduleDelayed();
    });
}

void DmaEngine::DropDelayed() {
    if (delayed_event_ != 0) card_->Cancel(delayed_event_);
    delayed_event_ = 0;
    delayed_.clear();
}

void DmaEngine::Latch(uint32_t bits) {
    ++counters_.interrupts;
    card_->SetStatus(bits);
    // Each latched event is a cause of its own on the card's line.
    card_->line().Raise(bits);
}

}  // namespace sim
