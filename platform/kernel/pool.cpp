// The pool hands out real host memory (each allocation its own, 16-byte aligned) so that the
// sanitizers catch overruns and use after free; the ledger lives beside it, never in headers in
// front of the memory, so an underrun is caught as well.
#include "platform/kernel/pool.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"

namespace kern {

namespace {

constexpr std::align_val_t kPoolAlignment{16};
// Larger requests are refused as the target system's pool would refuse them; it also keeps a
// size computed from garbage away from the host allocator.
constexpr size_t kLargestAllocation = size_t{256} << 20;
// Fresh, non-zeroed pool is filled with this so that code relying on zeroed memory shows.
constexpr uint8_t kFreshFill = 0xC5;

struct FailurePlan {
    uint64_t skip = 0;
    int64_t count = 0;  // kFailForever: no end

    // Consumes one allocation of the plan; true when it is to fail.
    bool Take() {
        if (count == 0) return false;
        if (skip > 0) {
            --skip;
            return false;
        }
        if (count > 0) --count;
        return true;
    }
};

struct PoolState {
    std::map<const void*, inspect::PoolAllocation> live;
    std::map<PoolTag, inspect::TagLedger> ledgers;
    std::map<PoolTag, FailurePlan> tag_failures;
    FailurePlan any_failure;
    uint64_t serial = 0;

    ~PoolState() {
        // Leaks of the code under test are reported by the tests that look; the host memory
        // goes with the machine so that every test starts clean.
        for (auto& [p, a] : live) ::operator delete(const_cast<void*>(p), kPoolAlignment);
    }

    bool ShouldFail(PoolTag tag) {
        auto it = tag_failures.find(tag);
        if (it != tag_failures.end() && it->second.count != 0) return it->second.Take();
        return any_failure.Take();
    }
};

PoolState& State() {
    return detail::Machine().Extension<PoolState>();
}

// The pool state without creating it: frees that arrive while the machine tears its layers
// down find the memory already reclaimed.
PoolState* StateIfAny() {
    sim::Machine* m = sim::Machine::CurrentOrNull();
    return m == nullptr ? nullptr : m->FindExtension<PoolState>();
}

const char* TypeName(PoolType type) {
    return type == PoolType::Paged ? "paged" : "non-paged";
}

void* Allocate(PoolType type, size_t bytes, PoolTag tag) {
    detail::Sched().Interleave();
    Irql level = CurrentIrql();
    if (type == PoolType::Paged && level >= DISPATCH_LEVEL) {
        detail::Violation("paged pool allocation (tag '" + inspect::TagName(tag) + "') at level " +
                          std::to_string(level));
        return nullptr;
    }
    if (level > DISPATCH_LEVEL) {
        detail::Violation("pool allocation (tag '" + inspect::TagName(tag) + "') at level " +
                          std::to_string(level));
        return nullptr;
    }
    PoolState& s = State();
    inspect::TagLedger& ledger = s.ledgers[tag];
    if (s.ShouldFail(tag) || bytes > kLargestAllocation) {
        ++ledger.failures;
        return nullptr;
    }
    void* p = ::operator new(bytes == 0 ? 1 : bytes, kPoolAlignment, std::nothrow);
    if (p == nullptr) {
        ++ledger.failures;
        return nullptr;
    }
    s.live.emplace(p, inspect::PoolAllocation{p, bytes, tag, type, ++s.serial, detail::Machine().Now(),
                                              detail::ContextName()});
    ++ledger.allocations;
    ++ledger.outstanding;
    ledger.outstanding_bytes += bytes;
    ledger.bytes_allocated += bytes;
    ledger.peak = std::max(ledger.peak, ledger.outstanding);
    ledger.peak_bytes = std::max(ledger.peak_bytes, ledger.outstanding_bytes);
    return p;
}

void Free(void* p, const PoolTag* tag) {
    detail::Sched().Interleave();
    if (p == nullptr) {
        detail::Violation("FreePool of a null pointer");
        return;
    }
    PoolState* s = StateIfAny();
    if (s == nullptr) return;
    auto it = s->live.find(p);
    if (it == s->live.end()) {
        // A pointer into an allocation is a different fault from one that was never (or is no
        // longer) an allocation; say which.
        std::string what = "FreePool of a pointer that is not a live pool allocation";
        auto after = s->live.upper_bound(p);
        if (after != s->live.begin()) {
            auto& a = std::prev(after)->second;
            if (static_cast<const uint8_t*>(p) < static_cast<const uint8_t*>(a.address) + a.bytes) {
                what = "FreePool of a pointer inside an allocation (tag '" + inspect::TagName(a.tag) + "')";
            }
        }
        detail::Violation(what + " (double free or unknown pointer)");
        return;
    }
    inspect::PoolAllocation& a = it->second;
    if (tag != nullptr && *tag != a.tag) {
        detail::Violation("FreePool with tag '" + inspect::TagName(*tag) + "' of an allocation tagged '" +
                          inspect::TagName(a.tag) + "'");
        return;
    }
    Irql level = CurrentIrql();
    if ((a.type == PoolType::Paged && level >= DISPATCH_LEVEL) || level > DISPATCH_LEVEL) {
        detail::Violation(std::string("free of ") + TypeName(a.type) + " pool (tag '" +
                          inspect::TagName(a.tag) + "') at level " + std::to_string(level));
        return;
    }
    inspect::TagLedger& ledger = s->ledgers[a.tag];
    --ledger.outstanding;
    ledger.outstanding_bytes -= a.bytes;
    ++ledger.frees;
    s->live.erase(it);
    ::operator delete(p, kPoolAlignment);
}

}  // namespace

void* AllocatePool(PoolType type, size_t bytes, PoolTag tag) {
    void* p = Allocate(type, bytes, tag);
    if (p != nullptr) std::memset(p, kFreshFill, bytes);
    return p;
}

void* AllocatePoolZero(PoolType type, size_t bytes, PoolTag tag) {
    void* p = Allocate(type, bytes, tag);
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
}

void FreePool(void* p, PoolTag tag) {
    Free(p, &tag);
}

void FreePool(void* p) {
    Free(p, nullptr);
}

// ---- Inspection ----

namespace inspect {

std::string TagName(PoolTag tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

TagLedger PoolLedger(PoolTag tag) {
    PoolState& s = State();
    auto it = s.ledgers.find(tag);
    return it == s.ledgers.end() ? TagLedger{} : it->second;
}

std::vector<PoolTag> PoolTags() {
    std::vector<PoolTag> out;
    for (const auto& [tag, ledger] : State().ledgers) out.push_back(tag);
    return out;
}

std::vector<PoolAllocation> LivePoolAllocations(PoolTag tag) {
    std::vector<PoolAllocation> out;
    for (const auto& [p, a] : State().live) {
        if (a.tag == tag) out.push_back(a);
    }
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.serial < y.serial; });
    return out;
}

std::vector<PoolAllocation> AllLivePoolAllocations() {
    std::vector<PoolAllocation> out;
    for (const auto& [p, a] : State().live) out.push_back(a);
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.serial < y.serial; });
    return out;
}

std::optional<PoolAllocation> FindPoolAllocation(const void* p, size_t bytes) {
    PoolState& s = State();
    auto after = s.live.upper_bound(p);
    if (after == s.live.begin()) return std::nullopt;
    const PoolAllocation& a = std::prev(after)->second;
    auto offset =
        static_cast<size_t>(static_cast<const uint8_t*>(p) - static_cast<const uint8_t*>(a.address));
    if (offset >= a.bytes || bytes > a.bytes - offset) return std::nullopt;
    return a;
}

bool NothingOutstanding(const std::vector<PoolTag>& tags, std::string* report) {
    bool clean = true;
    std::string text;
    for (PoolTag tag : tags) {
        for (const auto& a : LivePoolAllocations(tag)) {
            clean = false;
            text += "leaked '" + TagName(tag) + "': " + std::to_string(a.bytes) + " bytes (" +
                    TypeName(a.type) + ", #" + std::to_string(a.serial) + ", at " + std::to_string(a.time) +
                    " ns in " + a.context + ")\n";
        }
    }
    if (report != nullptr) *report = text;
    return clean;
}

bool NothingOutstanding(std::initializer_list<PoolTag> tags, std::string* report) {
    return NothingOutstanding(std::vector<PoolTag>(tags), report);
}

void FailPoolAllocations(PoolTag tag, int64_t count, uint64_t skip) {
    State().tag_failures[tag] = FailurePlan{skip, count};
}

void FailAnyPoolAllocations(int64_t count, uint64_t skip) {
    State().any_failure = FailurePlan{skip, count};
}

void ClearPoolFailures() {
    PoolState& s = State();
    s.tag_failures.clear();
    s.any_failure = FailurePlan{};
}

}  // namespace inspect
}  // namespace kern
