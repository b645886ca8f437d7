/*
 * Turns the translated resource list into the instance's resource record and a non-cached mapping
 * of the register window, and removes that mapping. Each resource type is counted over the whole
 * list, and the list is accepted or rejected only after the walk.
 */
#include "driver/core/resources.h"


namespace nelvo8 {

kern::NtStatus ParseResources(const kern::ResourceList* resources, CardInstance* instance) {
    if (instance == nullptr) return kern::STATUS_INVALID_PARAMETER;
    // A restart brings a new list; the window of the old one must not stay mapped.
    UnmapResources(instance);
    CardResources* r = &instance->resources;
    r->memory_count = 0;
    r->interrupt_count = 0;
    r->port_count = 0;
    // Only the first full descriptor is examined. A list without one returns with every count at
    // zero.
    if (resources == nullptr || resources->Count == 0) return kern::STATUS_DEVICE_CONFIGURATION_ERROR;
    const kern::FullResourceDescriptor& full = resources->List[0];
    if (full.Count > kern::kMaxPartialDescriptors) return kern::STATUS_DEVICE_CONFIGURATION_ERROR;

    bool window_too_small = false;
    for (uint32_t i = 0; i < full.Count; ++i) {
        const kern::PartialResourceDescriptor& d = full.Partial[i];
        switch (d.Type) {
            case kern::CmResourceTypeMemory:
                // The post-increment counts every memory range but maps only the first. A second
                // range raises the count to 2, and the final check fails.
                if (r->memory_count++ != 0) break;
                // Every register access goes through the mapping; one shorter than the register
                // table would let them reach past it.
                if (d.Memory.Length < kRegisterWindowBytes) {
                    // The break leaves only the switch, so the rest of the list is still counted.
                    // The flag rejects the list after the loop.
                    window_too_small = true;
                    break;
                }
                r->registers = kern::MapIoSpace(d.Memory.Start, d.Memory.Length, kern::CacheType::NonCached);
                if (r->registers == nullptr) return kern::STATUS_INVALID_ADDRESS;
                r->register_start = d.Memory.Start;
                r->register_length = d.Memory.Length;
                r->memory_flags = d.Flags;
                break;
            case kern::CmResourceTypeInterrupt:
                if (r->interrupt_count++ != 0) break;
                r->interrupt_level = d.Interrupt.Level;
                r->interrupt_vector = d.Interrupt.Vector;
                r->interrupt_affinity = d.Interrupt.Affinity;
                r->interrupt_flags = d.Flags;
                break;
            case kern::CmResourceTypePort:
                if (r->port_count++ != 0) break;
                r->port_start = d.Port.Start;
                r->port_length = d.Port.Length;
                break;
            default:
                break;
        }
    }
    // A port range of any length rejects the card, and so does a missing interrupt or a second
    // one.
    if (window_too_small || r->memory_count != 1 || r->interrupt_count != 1 || r->port_count != 0) {
        return kern::STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return kern::STATUS_SUCCESS;
}

void UnmapResources(CardInstance* instance) {
    // A second call finds registers null and returns, so this may follow any outcome of
    // ParseResources.
    if (instance == nullptr || instance->resources.registers == nullptr) return;
    kern::UnmapIoSpace(instance->resources.registers, instance->resources.register_length);
    instance->resources.registers = nullptr;
    instance->resources.register_length = 0;
    instance->resources.register_start = 0;
}

}  // namespace nelvo8
