// The core's control mutex held for a scope. Everything that changes the clock, the mixer, the
// sync-bus registers or the meter slots takes it; it is recursive, so entry points nest freely.
// It is a kernel mutex: only a caller at passive or APC level may wait for it. A caller above
// that breaks the kernel's rule, which the kernel reports; the scope then holds nothing.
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
    kern::Mutex* mutex_ = nullptr;
};

}  // namespace nelvo8
