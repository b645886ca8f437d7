// The behavioural model of one Nelvo 8 card. (Skeleton: the frame is being written.)
#pragma once

#include <cstdint>
#include <string>

#include "sim/mmio.h"

namespace sim {

class Machine;

class CardModel : public MmioDevice {
public:
    // `mmio_base` is the bus address of the register window, `vector` the interrupt line the
    // card drives.
    CardModel(Machine& machine, std::string hardware_id, uint64_t mmio_base, int vector);
    ~CardModel() override;
};

}  // namespace sim
