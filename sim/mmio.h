// A device that answers bus reads and writes of its register window. Reads and writes at the
// same offset may reach different registers, so the two sides are separate calls.
#pragma once

#include <cstdint>

namespace sim {

class MmioDevice {
public:
    virtual ~MmioDevice() = default;
    virtual uint64_t WindowLength() const = 0;
    virtual uint32_t Read32(uint64_t offset) = 0;
    virtual void Write32(uint64_t offset, uint32_t value) = 0;
};

}  // namespace sim
