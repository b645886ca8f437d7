// Time for user-mode programs: the performance counter (the kernel's, so that time stamps a
// driver takes and times a program takes are on one scale) and the multimedia time.
#pragma once

#include <cstdint>

namespace user {

// Always succeed on this system.
bool QueryPerformanceCounter(int64_t* count);
bool QueryPerformanceFrequency(int64_t* frequency);

// Milliseconds since the system started, in 32 bits: it wraps after about 49.7 days.
uint32_t TimeGetTime();

}  // namespace user
