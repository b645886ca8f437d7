/*
 * Routes every 32-bit access to the card's register window either to the status word it keeps
 * itself or to the handler a behaviour claimed for that offset, counting accesses and logging
 * writes for tests. A behaviour is added, claims its offsets in Attach and is reset; later resets
 * clear the status word and interrupt causes before each behaviour resets in the order added.
 * Clock events go through At/After, which pair a card handle with the scheduler id so the
 * destructor can cancel whatever is still pending. Knob paths "<behaviour>.<knob>" are split at
 * the first dot, checked against the advertised range, then handed on without the prefix.
 */
#include "sim/card/card_model.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "sim/machine.h"
#include "sim/phys_memory.h"

namespace sim {

namespace {

// Lower-case hex with prefix, e.g. 4096 gives "0x1000"; 32 bytes hold any 64-bit value with its
// prefix.
std::string Hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

}  // namespace

CardModel::CardModel(Machine& machine, std::string hardware_id, uint64_t mmio_base, int vector)
    : machine_(machine),
      hardware_id_(std::move(hardware_id)),
      mmio_base_(mmio_base),
      line_(machine.interrupts(), vector, this) {
    // A refused window is reported to the machine, not aborted; window_added_ lets the destructor
    // remove only a window that was actually added.
    window_added_ = machine_.memory().AddWindow(mmio_base_, this);
    if (!window_added_) {
        machine_.Violation("card " + hardware_id_ + ": register window at " + Hex(mmio_base_) +
                           " overlaps memory or another device");
    }
}

CardModel::~CardModel() {
    // Pending events go first, since each scheduled lambda captures this and would otherwise fire
    // into a destroyed card.
    for (auto& [handle, id] : events_) machine_.scheduler().Cancel(id);
    events_.clear();
    // Behaviours may reach back into the card (and look for each other) while they go; the
    // newest goes first, and none finds one already gone.
    while (!behaviours_.empty()) {
        // The Find cache is emptied before every removal so a lookup made while a behaviour goes
        // rescans instead of returning a pointer cached earlier; the clear after the loop drops
        // what such lookups cached.
        found_.clear();
        behaviours_.pop_back();
    }
    found_.clear();
    line_.LowerAll();
    if (window_added_) machine_.memory().RemoveWindow(this);
}

void CardModel::ModelFault(const std::string& what) const {
    std::fprintf(stderr, "sim: card model %s: %s\n", hardware_id_.c_str(), what.c_str());
    std::abort();
}

void CardModel::Reset() {
    // Status and causes are cleared before the behaviours reset, so bits a behaviour sets in its
    // own Reset survive; clearing was_written_ makes LastWrite answer only for writes since this
    // reset.
    status_ = 0;
    was_written_.fill(false);
    line_.LowerAll();
    for (auto& b : behaviours_) b->Reset();
}

void CardModel::ClaimRead(uint32_t offset, CardBehaviour* owner, ReadHandler handler) {
    // ModelFault aborts, so only aligned offsets inside the window reach the slot index, e.g. 0x88
    // maps to slot 34.
    if (offset >= kWindowLength || offset % 4 != 0) ModelFault("read claim of bad offset " + Hex(offset));
    // Only the read side of offset 0 is reserved; its write side can still be claimed.
    if (offset == card::rd::kStatus) ModelFault("the status word belongs to the card itself");
    ReadSlot& slot = reads_[offset / 4];
    if (slot.owner != nullptr) {
        ModelFault("read side of " + Hex(offset) + " claimed by " + std::string(owner->name()) + " and " +
                   std::string(slot.owner->name()));
    }
    slot.owner = owner;
    slot.handler = std::move(handler);
}

void CardModel::ClaimWrite(uint32_t offset, CardBehaviour* owner, WriteHandler handler) {
    if (offset >= kWindowLength || offset % 4 != 0) ModelFault("write claim of bad offset " + Hex(offset));
    WriteSlot& slot = writes_[offset / 4];
    if (slot.owner != nullptr) {
        ModelFault("write side of " + Hex(offset) + " claimed by " + std::string(owner->name()) + " and " +
                   std::string(slot.owner->name()));
    }
    slot.owner = owner;
    slot.handler = std::move(handler);
}

bool CardModel::CheckOffset(uint64_t offset, const char* what) {
    if (offset < kWindowLength && offset % 4 == 0) return true;
    machine_.Violation("card " + hardware_id_ + ": " + what + " at register offset " + Hex(offset) +
                       " (outside the window or not a word)");
    return false;
}

uint32_t CardModel::Read32(uint64_t offset) {
    // A bad offset reads as all ones and is not counted as a read.
    if (!CheckOffset(offset, "read")) return 0xFFFFFFFFu;
    ++counters_.reads;
    if (offset == card::rd::kStatus) {
        ++counters_.status_reads;
        // The value is taken before any behaviour sees it, so a behaviour that clears bits in
        // StatusRead changes the next read, not this one.
        uint32_t value = status_;
        for (auto& b : behaviours_) b->StatusRead(value);
        return value;
    }
    ReadSlot& slot = reads_[offset / 4];
    if (!slot.handler) {
        ++counters_.unclaimed_reads;
        return 0;
    }
    return slot.handler();
}

void CardModel::Write32(uint64_t offset, uint32_t value) {
    if (!CheckOffset(offset, "write")) return;
    ++counters_.writes;
    WriteSlot& slot = writes_[offset / 4];
    // Recorded even when no behaviour claims the offset, so LastWrite answers for unclaimed
    // registers too.
    last_written_[offset / 4] = value;
    was_written_[offset / 4] = true;
    bool claimed = static_cast<bool>(slot.handler);
    if (!claimed) ++counters_.unclaimed_writes;
    // With capacity 4096 the 4097th write evicts the oldest and counts one drop; with capacity 0
    // nothing is kept and every write counts as dropped.
    if (write_log_capacity_ > 0) {
        if (write_log_.size() >= write_log_capacity_) {
            write_log_.pop_front();
            ++write_log_dropped_;
        }
        write_log_.push_back(WriteRecord{machine_.Now(), static_cast<uint32_t>(offset), value, claimed});
    } else {
        ++write_log_dropped_;
    }
    // The watch runs before the owning handler, so it sees the writer's state before the behaviour
    // reacts.
    if (write_watch_) write_watch_(static_cast<uint32_t>(offset), value);
    if (claimed) slot.handler(value);
}

bool CardModel::LastWrite(uint32_t offset, uint32_t* value) const {
    if (offset >= kWindowLength || offset % 4 != 0 || !was_written_[offset / 4]) return false;
    if (value != nullptr) *value = last_written_[offset / 4];
    return true;
}

bool CardModel::DmaRead(uint64_t logical, void* dst, size_t bytes) {
    return machine_.memory().DeviceRead(logical, dst, bytes, this);
}

bool CardModel::DmaWrite(uint64_t logical, const void* src, size_t bytes) {
    return machine_.memory().DeviceWrite(logical, src, bytes, this);
}

uint8_t* CardModel::DmaSpan(uint64_t logical, size_t bytes) {
    const MemoryBlock* block = machine_.memory().FindByLogical(logical);
    // Memory mapped for another device or none yields nullptr without a report.
    if (block == nullptr || block->device != this) return nullptr;
    const uint64_t offset = logical - block->logical;
    // Compared as length minus offset rather than offset plus bytes, so a huge byte count cannot
    // wrap; e.g. length 0x1000, offset 0xF00, 0x200 bytes is refused.
    if (bytes > block->length - offset) return nullptr;
    return block->host + offset;
}

CardModel::EventHandle CardModel::At(Nanos when, std::function<void()> fn) {
    EventHandle handle = next_event_++;
    Scheduler::EventId id = machine_.scheduler().At(when, [this, handle, fn = std::move(fn)] {
        // The entry is dropped before fn runs, so fn may schedule or cancel freely and
        // pending_events no longer counts the firing event.
        ForgetEvent(handle);
        fn();
    });
    events_.emplace_back(handle, id);
    return handle;
}

CardModel::EventHandle CardModel::After(Nanos delay, std::function<void()> fn) {
    return At(machine_.Now() + delay, std::move(fn));
}

bool CardModel::ForgetEvent(EventHandle handle, Scheduler::EventId* id) {
    auto it = std::find_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == handle; });
    if (it == events_.end()) return false;
    if (id != nullptr) *id = it->second;
    *it = events_.back();
    events_.pop_back();
    return true;
}

bool CardModel::Cancel(EventHandle handle) {
    Scheduler::EventId id{};
    // A handle that already fired or was cancelled returns false and leaves the scheduler alone.
    if (!ForgetEvent(handle, &id)) return false;
    machine_.scheduler().Cancel(id);
    return true;
}

std::vector<uint32_t> CardModel::WritesTo(uint32_t offset) const {
    std::vector<uint32_t> out;
    for (const auto& w : write_log_) {
        if (w.offset == offset) out.push_back(w.value);
    }
    return out;
}

void CardModel::ClearWriteLog() {
    write_log_.clear();
    // Clearing also restarts the drop count.
    write_log_dropped_ = 0;
}

void CardModel::set_write_log_capacity(size_t entries) {
    write_log_capacity_ = entries;
    // Shrinking keeps the newest entries and counts each removed one as dropped.
    while (write_log_.size() > write_log_capacity_) {
        write_log_.pop_front();
        ++write_log_dropped_;
    }
}

std::vector<KnobInfo> CardModel::KnobInfos() const {
    std::vector<KnobInfo> out;
    for (const auto& b : behaviours_) {
        // Copied by value so the prefix lands on the copy, e.g. knob "wordclock" becomes
        // "<behaviour name>.wordclock".
        for (KnobInfo k : b->KnobInfos()) {
            k.name.insert(0, std::string(b->name()) + ".");
            out.push_back(std::move(k));
        }
    }
    return out;
}

std::vector<std::string> CardModel::KnobNames() const {
    std::vector<std::string> out;
    for (auto& k : KnobInfos()) out.push_back(std::move(k.name));
    return out;
}

std::optional<KnobInfo> CardModel::FindKnob(std::string_view path) const {
    auto dot = path.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view behaviour = path.substr(0, dot);
    const std::string_view knob = path.substr(dot + 1);
    for (const auto& b : behaviours_) {
        if (b->name() != behaviour) continue;
        for (KnobInfo k : b->KnobInfos()) {
            if (k.name != knob) continue;
            // The returned knob carries the full path rather than the behaviour's short name.
            k.name.assign(path);
            return k;
        }
    }
    return std::nullopt;
}

bool CardModel::SetKnob(std::string_view path, int64_t value) {
    const std::optional<KnobInfo> info = FindKnob(path);
    // The range check happens here, so a behaviour's SetKnob only ever sees values between min and
    // max; FindKnob succeeding guarantees the dot below exists.
    if (!info || value < info->min || value > info->max) return false;
    const std::string_view behaviour = path.substr(0, path.find('.'));
    for (auto& b : behaviours_) {
        if (b->name() == behaviour) return b->SetKnob(path.substr(behaviour.size() + 1), value);
    }
    return false;
}

}  // namespace sim
