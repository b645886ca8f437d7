// Looking inside the kernel pool, for tests and tools: the ledger per tag, the live
// allocations, and failures a test injects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/types.h"
#include "sim/scheduler.h"

namespace kern::inspect {

struct TagLedger {
    uint64_t outstanding = 0;  // allocations not yet freed
    uint64_t outstanding_bytes = 0;
    uint64_t peak = 0;  // most allocations outstanding at once
    uint64_t peak_bytes = 0;
    uint64_t allocations = 0;  // successful allocations ever
    uint64_t frees = 0;
    uint64_t bytes_allocated = 0;  // sum over all successful allocations
    uint64_t failures = 0;         // allocations refused (injected or impossible)
};

struct PoolAllocation {
    const void* address = nullptr;
    size_t bytes = 0;
    PoolTag tag = 0;
    PoolType type = PoolType::NonPaged;
    uint64_t serial = 0;  // order of allocation over the whole machine
    sim::Nanos time = 0;  // virtual time of the allocation
    std::string context;  // simulated context that allocated it
};

// The tag as its four characters ("PCI ").
std::string TagName(PoolTag tag);

TagLedger PoolLedger(PoolTag tag);
// Every tag the pool has seen, in ascending order of the tag value.
std::vector<PoolTag> PoolTags();
std::vector<PoolAllocation> LivePoolAllocations(PoolTag tag);
std::vector<PoolAllocation> AllLivePoolAllocations();
// The live allocation that holds [p, p + bytes), if any.
std::optional<PoolAllocation> FindPoolAllocation(const void* p, size_t bytes = 1);

// True when none of `tags` has an allocation outstanding; otherwise false, and `report` (when
// given) lists each leaked allocation with its size, time and context.
bool NothingOutstanding(std::initializer_list<PoolTag> tags, std::string* report = nullptr);
bool NothingOutstanding(const std::vector<PoolTag>& tags, std::string* report = nullptr);

// ---- Failure injection ----
constexpr int64_t kFailForever = -1;
// Lets the next `skip` allocations of `tag` succeed, then refuses `count` of them
// (kFailForever: every one from then on). A later call for the same tag replaces the plan.
void FailPoolAllocations(PoolTag tag, int64_t count, uint64_t skip = 0);
// The same for allocations of any tag; a per-tag plan is consulted first.
void FailAnyPoolAllocations(int64_t count, uint64_t skip = 0);
void ClearPoolFailures();

}  // namespace kern::inspect
