// Simulated physical memory. (Skeleton: the full interface is being written.)
#pragma once

namespace sim {

class PhysicalMemory {
public:
    PhysicalMemory();
    ~PhysicalMemory();
};

}  // namespace sim
