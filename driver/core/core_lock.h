// The core's control mutex held for a scope. Everything that changes the clock, the mixer, the
// sync-bus registers or the meter slots takes it; it is recursive, so entry points nest freely.
// Only a caller at passive or APC level can wait for it: above that the scope holds nothing.
#pragma once

#include "driver/core/card.h"

namespace nelvo8 {

class CoreLock {
  public:
    explicit CoreLock(CardCore* core);
    ~CoreLock();
    CoreLock(const CoreLock&) = delete;
    CoreLock& operator=(const CoreLock&) = delete;

  private:
    kern::Mutex* mutex_;
};

}  // namespace nelvo8
