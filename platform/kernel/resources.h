// Hardware resource lists as Plug and Play hands them to a starting device.
#pragma once

#include <cstdint>

namespace kern {

constexpr uint8_t CmResourceTypeNull = 0;
constexpr uint8_t CmResourceTypePort = 1;
constexpr uint8_t CmResourceTypeInterrupt = 2;
constexpr uint8_t CmResourceTypeMemory = 3;

constexpr uint8_t CmResourceShareShared = 3;
constexpr uint16_t CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0;
constexpr uint16_t CM_RESOURCE_INTERRUPT_LATCHED = 1;
constexpr uint16_t CM_RESOURCE_MEMORY_READ_WRITE = 0;

// One resource. Type selects which of Port, Memory or Interrupt holds it, and Flags is read by
// type: latched or level-sensitive for interrupts, read-write for memory.
struct PartialResourceDescriptor {
    uint8_t Type = CmResourceTypeNull;
    uint8_t ShareDisposition = 0;
    uint16_t Flags = 0;
    struct {
        uint64_t Start;
        uint32_t Length;
    } Port = {}, Memory = {};
    struct {
        uint32_t Level;
        uint32_t Vector;
        uint64_t Affinity;
    } Interrupt = {};
};

// The arrays have fixed capacity. FullResourceDescriptor::Count says how many of the 8 Partial
// entries are used, and ResourceList::Count how many of the 2 List entries.
constexpr uint32_t kMaxPartialDescriptors = 8;
constexpr uint32_t kMaxFullDescriptors = 2;

struct FullResourceDescriptor {
    uint32_t InterfaceType = 5;  // PCI bus
    uint32_t BusNumber = 0;
    uint32_t Count = 0;
    PartialResourceDescriptor Partial[kMaxPartialDescriptors];
};

struct ResourceList {
    uint32_t Count = 0;
    FullResourceDescriptor List[kMaxFullDescriptors];
};

}  // namespace kern
