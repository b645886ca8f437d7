// Looking inside the physical-memory views of processes and the process notify routines, for
// tests, tools and the user-mode layer (which reaches device registers through a view).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/kernel/kernel.h"

namespace kern::inspect {

struct PhysicalView {
    uint32_t process = 0;        // id of the process that holds it
    const void* base = nullptr;  // address of the first byte in the process
    size_t length = 0;
    PhysicalAddress start = 0;
    bool device = false;  // device memory (registers) rather than RAM
};
// Views that live processes hold.
std::vector<PhysicalView> PhysicalViews();
// Process notify routines registered.
size_t ProcessNotifyRoutines();

// Register access from user mode through a view of device memory held by the calling process.
// False, with nothing done, when the 4 bytes at `address` are not aligned or not inside such a
// view. A device that has left the bus reads as all ones.
bool ReadViewRegister(const volatile void* address, uint32_t* value);
bool WriteViewRegister(volatile void* address, uint32_t value);

}  // namespace kern::inspect
