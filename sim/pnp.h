// The Plug and Play manager of the simulated PC. (Skeleton: the full interface is being written.)
#pragma once

namespace sim {

class Machine;

class PnpManager {
public:
    explicit PnpManager(Machine& machine);
    ~PnpManager();
};

}  // namespace sim
