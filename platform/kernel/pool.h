// Tagged kernel pool. Every allocation carries its four-character tag; the pool keeps a ledger
// per tag so a test can prove that a teardown freed everything it allocated.
#pragma once

#include "platform/kernel/types.h"

namespace kern {

// Returns nullptr on failure (failures can be injected per tag by tests). Memory is not zeroed.
void* AllocatePool(PoolType type, size_t bytes, PoolTag tag);
// Zeroed allocation.
void* AllocatePoolZero(PoolType type, size_t bytes, PoolTag tag);
// Frees; the tag must match the one given at allocation (a mismatch is a violation).
void FreePool(void* p, PoolTag tag);
void FreePool(void* p);

}  // namespace kern
