#include "driver/core/core_lock.h"

namespace nelvo8 {

CoreLock::CoreLock(CardCore* core) {
    if (core == nullptr || core->control_mutex == nullptr) return;
    // No quiet way round the level: a wait at dispatch level or above is reported as the broken
    // rule it is, and what the caller then does unguarded shows up where it was called.
    if (kern::WaitForSingleObject(core->control_mutex, nullptr) == kern::STATUS_SUCCESS) mutex_ = core->control_mutex;
}

CoreLock::~CoreLock() {
    if (mutex_ != nullptr) kern::ReleaseMutex(mutex_);
}

}  // namespace nelvo8
