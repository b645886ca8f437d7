/*
 * Keeps each simulated process's page-aligned, zeroed regions and the kernel views placed into it,
 * and answers range probes against them. Every add or removal of a region or view goes through
 * Counted, which keeps the table's count of processes holding memory, so that Touching can skip
 * the per-process scan when nobody else holds any. Freed and ended regions move to a retired list
 * and are released only in the destructor. Ending runs cleanup and exit callbacks inside a
 * ProcessScope, then Gone drops the process's memory, then gone callbacks run. Which process a
 * context runs for lives in running_for_, with a one-entry cache that Enter keeps current.
 */
#include "sim/process.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>

#include "sim/machine.h"

namespace sim {

namespace {

// Rounds up to whole pages: 5000 bytes gives (5000 + 4095) / 4096 = 2 pages, 8192 bytes; a size
// near SIZE_MAX wraps to a small value here.
constexpr size_t RoundUpPages(size_t bytes) {
    return (bytes + Process::kPageSize - 1) / Process::kPageSize * Process::kPageSize;
}

// A read-write range grants any need; a read-only range grants only a read-only need.
bool Grants(Protection have, Protection need) {
    return have == Protection::ReadWrite || need == Protection::ReadOnly;
}

}  // namespace

Process::Process(uint32_t id, std::string name, UserIdentity user)
    : id_(id), name_(std::move(name)), user_(std::move(user)) {}

Process::~Process() {
    // Both live and retired bases came from the page-aligned operator new, so they are released
    // with the matching aligned delete.
    for (auto& [base, region] : regions_) ::operator delete(region.base, std::align_val_t(kPageSize));
    for (uint8_t* base : retired_) ::operator delete(base, std::align_val_t(kPageSize));
}

void* Process::Allocate(size_t bytes, Protection protection) {
    if (ended_ || bytes == 0) return nullptr;
    size_t length = RoundUpPages(bytes);
    // Catches the wrap in RoundUpPages, where the rounded length comes out smaller than the
    // request.
    if (length < bytes) return nullptr;
    auto* base = static_cast<uint8_t*>(::operator new(length, std::align_val_t(kPageSize), std::nothrow));
    if (base == nullptr) return nullptr;
    std::memset(base, 0, length);
    // Holds is read before the change so Counted can tell whether this allocation made the process
    // start holding memory.
    const bool held = Holds();
    regions_.emplace(base, Region{base, length, protection});
    Counted(held);
    return base;
}

bool Process::Free(void* base) {
    auto it = regions_.find(static_cast<const uint8_t*>(base));
    if (it == regions_.end()) return false;
    // The pages may still be locked by a driver; they stay valid for the host until the
    // machine goes, as the owner of the lock would otherwise write into freed memory.
    retired_.push_back(it->second.base);
    // freed_ is what Freed searches; regions taken away by Gone are retired but not entered here.
    freed_[it->second.base] = it->second.length;
    const bool held = Holds();
    regions_.erase(it);
    Counted(held);
    return true;
}

bool Process::Freed(const void* p, size_t bytes) const {
    if (freed_.empty() || bytes == 0) return false;
    const auto* start = static_cast<const uint8_t*>(p);
    // Freed blocks never overlap because their memory is never reused, so only two neighbours
    // matter: the block starting at or before start may cover it, and the next block may begin
    // inside the range. With a freed block at 0x1000 of 0x1000 bytes, a probe at 0x1800 hits the
    // first test.
    auto it = freed_.upper_bound(start);
    if (it != freed_.begin()) {
        auto before = std::prev(it);
        if (start < before->first + before->second) return true;
    }
    return it != freed_.end() && it->first < start + bytes;
}

bool Process::Protect(void* base, Protection protection) {
    auto it = regions_.find(static_cast<const uint8_t*>(base));
    if (it == regions_.end()) return false;
    it->second.protection = protection;
    return true;
}

uint64_t Process::AddMapping(void* address, size_t length, Protection protection, uint64_t owner,
                             std::string note) {
    if (ended_ || address == nullptr || length == 0) return 0;
    // Ids start at 1, so 0 can mean failure.
    uint64_t id = next_mapping_++;
    const bool held = Holds();
    mappings_.emplace(
        id, Mapping{id, static_cast<uint8_t*>(address), length, protection, owner, std::move(note)});
    Counted(held);
    return id;
}

bool Process::RemoveMapping(uint64_t id) {
    const bool held = Holds();
    const bool removed = mappings_.erase(id) != 0;
    Counted(held);
    return removed;
}

void Process::Counted(bool held) {
    // The count changes only on a transition: the first allocation of an empty process has held
    // false and Holds true, so holding_ goes up by one.
    if (table_ == nullptr || held == Holds()) return;
    if (held) {
        --table_->holding_;
    } else {
        ++table_->holding_;
    }
}

const Mapping* Process::FindMapping(const void* address, uint64_t owner) const {
    for (const auto& [id, m] : mappings_) {
        if (m.address == address && m.owner == owner) return &m;
    }
    return nullptr;
}

bool Process::CanAccessHeld(const void* p, size_t bytes, Protection need) const {
    if (ended_ || p == nullptr || bytes == 0) return false;
    auto start = reinterpret_cast<uintptr_t>(p);
    // A range that wraps past the top of the address space is refused.
    if (start + bytes < start) return false;
    uintptr_t end = start + bytes;
    // Ranges may touch or overlap (a view of the process's own locked pages), so walk the
    // buffer and let each step jump to the farthest end of any range that covers it.
    uintptr_t pos = start;
    // With a read-write region [0x1000, 0x3000) and a read-only view [0x2000, 0x5000), a read of
    // [0x1800, 0x4000) steps 0x1800 to 0x3000 to 0x5000 and succeeds; a write stops at 0x3000,
    // where only the read-only view covers.
    while (pos < end) {
        uintptr_t reach = pos;
        for (const auto& [base, r] : regions_) {
            auto b = reinterpret_cast<uintptr_t>(r.base);
            if (pos >= b && pos < b + r.length && Grants(r.protection, need))
                reach = std::max(reach, b + r.length);
        }
        for (const auto& [id, m] : mappings_) {
            auto b = reinterpret_cast<uintptr_t>(m.address);
            if (pos >= b && pos < b + m.length && Grants(m.protection, need))
                reach = std::max(reach, b + m.length);
        }
        // No granting range covers pos: a gap, or only ranges of too weak a protection.
        if (reach == pos) return false;
        pos = reach;
    }
    return true;
}

bool Process::TouchesHeld(const void* p, size_t bytes) const {
    if (bytes == 0 || p == nullptr) return false;
    auto start = reinterpret_cast<uintptr_t>(p);
    // A range that wraps around reaches the top of the address space.
    uintptr_t end = start + bytes < start ? UINTPTR_MAX : start + bytes;
    auto overlaps = [&](const uint8_t* base, size_t length) {
        auto b = reinterpret_cast<uintptr_t>(base);
        return start < b + length && b < end;
    };
    // Regions never overlap one another: only the last one starting before the end can reach
    // into the range.
    auto after = regions_.lower_bound(reinterpret_cast<const uint8_t*>(end));
    if (after != regions_.begin() && overlaps(std::prev(after)->second.base, std::prev(after)->second.length)) {
        return true;
    }
    // Views may overlap each other and regions, so each one is checked.
    for (const auto& [id, m] : mappings_) {
        if (overlaps(m.address, m.length)) return true;
    }
    return false;
}

size_t Process::MappingsOf(uint64_t owner) const {
    size_t n = 0;
    for (const auto& [id, m] : mappings_) n += m.owner == owner ? 1 : 0;
    return n;
}

std::vector<Region> Process::regions() const {
    std::vector<Region> out;
    for (const auto& [base, r] : regions_) out.push_back(r);
    return out;
}

std::vector<Mapping> Process::mappings() const {
    std::vector<Mapping> out;
    for (const auto& [id, m] : mappings_) out.push_back(m);
    return out;
}

void Process::End() {
    // Goes through the machine's current table, whatever table made this process.
    ProcessTable::For(Machine::Current()).End(*this);
}

void Process::Gone() {
    ended_ = true;
    const bool held = Holds();
    mappings_.clear();
    // The bytes stay allocated for any driver still holding them; the process no longer owns them.
    for (auto& [base, region] : regions_) retired_.push_back(region.base);
    regions_.clear();
    Counted(held);
}

// ---- ProcessTable ----

ProcessTable::ProcessTable() = default;
ProcessTable::~ProcessTable() {
    // Clears the cached table so the next For builds the table of the next machine.
    if (current_ == this) current_ = nullptr;
}

ProcessTable& ProcessTable::Build(Machine& machine) {
    // For returns current_ from now on without looking at its machine argument.
    current_ = &machine.Extension<ProcessTable>();
    return *current_;
}

Process& ProcessTable::Create(std::string name, UserIdentity user) {
    // Without table_, Counted could not keep holding_.
    processes_.push_back(std::make_unique<Process>(next_id_, std::move(name), std::move(user)));
    processes_.back()->table_ = this;
    // Ids go 4, 8, 12 and so on.
    next_id_ += 4;
    return *processes_.back();
}

Process* ProcessTable::Find(uint32_t id) const {
    for (const auto& p : processes_) {
        if (p->id() == id) return p.get();
    }
    return nullptr;
}

std::vector<Process*> ProcessTable::All() const {
    std::vector<Process*> out;
    // Asked for on every user-mode request; ended processes stay in the table, so the list grows.
    out.reserve(processes_.size());
    for (const auto& p : processes_) out.push_back(p.get());
    return out;
}

Process* ProcessTable::TouchingAny(const void* p, size_t bytes, const Process* except) const {
    for (const auto& other : processes_) {
        if (other.get() != except && other->Touches(p, bytes)) return other.get();
    }
    return nullptr;
}

void ProcessTable::End(Process& p) {
    // ending_ stops a callback that ends the same process from running the callbacks again.
    if (p.ended_ || p.ending_) return;
    p.ending_ = true;
    {
        // The scope ends before Gone, so the previous process of this context is back before the
        // memory goes.
        ProcessScope as(p);
        // A callback may register or remove callbacks; iterate over a copy.
        auto cleanup = cleanup_;
        for (auto& [cookie, fn] : cleanup) fn(p);
        auto exit = exit_;
        for (auto& [cookie, fn] : exit) fn(p);
    }
    p.Gone();
    // Copied for the same reason as the cleanup and exit lists.
    auto gone = gone_;
    for (auto& [cookie, fn] : gone) fn(p);
}

uint64_t ProcessTable::OnCleanup(Callback fn) {
    // One cookie counter serves all three lists, so RemoveCallback can search them all without
    // knowing which one holds the cookie.
    cleanup_.emplace_back(next_cookie_, std::move(fn));
    return next_cookie_++;
}

uint64_t ProcessTable::OnExit(Callback fn) {
    exit_.emplace_back(next_cookie_, std::move(fn));
    return next_cookie_++;
}

uint64_t ProcessTable::OnGone(Callback fn) {
    gone_.emplace_back(next_cookie_, std::move(fn));
    return next_cookie_++;
}

void ProcessTable::RemoveCallback(uint64_t cookie) {
    auto match = [cookie](const auto& e) { return e.first == cookie; };
    cleanup_.erase(std::remove_if(cleanup_.begin(), cleanup_.end(), match), cleanup_.end());
    exit_.erase(std::remove_if(exit_.begin(), exit_.end(), match), exit_.end());
    gone_.erase(std::remove_if(gone_.begin(), gone_.end(), match), gone_.end());
}

Process* ProcessTable::Current() const {
    Machine* m = Machine::CurrentOrNull();
    if (m == nullptr) return nullptr;
    return ProcessOf(m->scheduler().Current());
}

// A miss is cached too, as a null process for this context.
Process* ProcessTable::LookUp(const Context* c) const {
    if (c == nullptr) return nullptr;
    auto it = running_for_.find(c);
    last_context_ = c;
    last_process_ = it == running_for_.end() ? nullptr : it->second;
    return last_process_;
}

Process* ProcessTable::Enter(Process* p) {
    const Context* c = Machine::Current().scheduler().Current();
    Process* previous = ProcessOf(c);
    // With no current context nothing is recorded and the result is nullptr.
    if (c == nullptr) return previous;
    if (p == nullptr) {
        running_for_.erase(c);
    } else {
        running_for_[c] = p;
    }
    last_context_ = c;
    last_process_ = p;
    return previous;
}

ProcessScope::ProcessScope(Process& p)
    : table_(ProcessTable::For(Machine::Current())), previous_(table_.Enter(&p)) {}

ProcessScope::~ProcessScope() {
    // Restores the previous process, or removes the context's entry when it ran for none.
    table_.Leave(previous_);
}

}  // namespace sim
