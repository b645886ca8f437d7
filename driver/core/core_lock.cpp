#include "driver/core/core_lock.h"

namespace nelvo8 {

CoreLock::CoreLock(CardCore* core)
    : mutex_(core != nullptr && core->control_mutex != nullptr && kern::CurrentIrql() <= kern::APC_LEVEL
                 ? core->control_mutex
                 : nullptr) {
    if (mutex_ != nullptr) kern::WaitForSingleObject(mutex_, nullptr);
}

CoreLock::~CoreLock() {
    if (mutex_ != nullptr) kern::ReleaseMutex(mutex_);
}

}  // namespace nelvo8
