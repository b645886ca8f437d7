// The registry hive of the simulated PC, shared by kernel and user mode.
// (Skeleton: the full interface is being written.)
#pragma once

namespace sim {

class RegistryHive {
public:
    RegistryHive();
    ~RegistryHive();
    // A simulated restart: every volatile key (with its subtree) vanishes.
    void DropVolatile();
};

}  // namespace sim
