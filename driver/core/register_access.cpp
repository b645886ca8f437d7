#include "driver/core/register_access.h"

#include "driver/support/spin_word.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

namespace {

RegisterSlot* Slot(CardCore* core, uint32_t id) {
    if (core == nullptr || id >= kRegisterCount) return nullptr;
    RegisterSlot* slot = &core->registers.slots[id];
    return slot->address != nullptr ? slot : nullptr;
}

// The shadow changes and the word goes out as one step under the register lock: a second
// writer of the same register sees the first one's bits.
template <class Change>
void ChangeShadow(CardCore* core, uint32_t id, Change change) {
    RegisterSlot* slot = Slot(core, id);
    if (slot == nullptr) return;
    AcquireSpinWord(&core->register_lock);
    slot->shadow = change(slot->shadow);
    kern::WriteRegisterUlong(slot->address, slot->shadow);
    ReleaseSpinWord(&core->register_lock);
}

}  // namespace

void BuildRegisterTable(CardCore* core, volatile uint32_t* window) {
    if (core == nullptr) return;
    InitializeSpinWord(&core->register_lock);
    // The DMA control register's shadow has a lock of its own for what its bits mean.
    InitializeSpinWord(&core->dma_lock);
    for (uint32_t id = 0; id < kRegisterCount; ++id) {
        RegisterSlot& slot = core->registers.slots[id];
        slot.id = id;
        slot.address = window != nullptr ? window + RegisterOffset(id) / sizeof(uint32_t) : nullptr;
        slot.shadow = 0;
    }
}

void WriteRegister(CardCore* core, uint32_t id, uint32_t value) {
    ChangeShadow(core, id, [value](uint32_t) { return value; });
}

void SetBits(CardCore* core, uint32_t id, uint32_t bits) {
    ChangeShadow(core, id, [bits](uint32_t shadow) { return shadow | bits; });
}

void ClearBits(CardCore* core, uint32_t id, uint32_t bits) {
    ChangeShadow(core, id, [bits](uint32_t shadow) { return shadow & ~bits; });
}

uint32_t ReadRegister(CardCore* core, uint32_t id) {
    RegisterSlot* slot = Slot(core, id);
    return slot != nullptr ? kern::ReadRegisterUlong(slot->address) : 0xFFFFFFFFu;
}

uint32_t RegisterShadow(const CardCore* core, uint32_t id) {
    if (core == nullptr || id >= kRegisterCount) return 0;
    // A snapshot: a caller that decides on it and changes the register holds the lock that
    // guards the register's use (the DMA lock for the DMA control register).
    return core->registers.slots[id].shadow;
}

void WriteConverterRegister(CardCore* core, uint32_t select_mask, uint32_t reg, uint32_t data) {
    const uint32_t selects = select_mask & kConverterSelects;
    if (core == nullptr || selects == 0) return;
    volatile uint32_t* port = core->registers.slots[kRegConverterPort].address;
    if (port == nullptr) return;
    // The port is shared with the clock's speed word, so the whole word goes out under the lock.
    const uint32_t word = ((reg & 0xFF) | kConverterAddressBits) << 8 | (data & 0xFF);
    AcquireSpinWord(&core->serial_lock);
    auto put = [port](uint32_t v) {
        kern::WriteRegisterUlong(port, v);
        kern::WriteRegisterUlong(port, v);
    };
    put(0);
    for (uint32_t bit = kConverterWordBits; bit-- > 0;) {
        const uint32_t level = selects | ((word >> bit) & kConverterData);
        put(level);
        put(level | kConverterClock);
    }
    put(0);
    ReleaseSpinWord(&core->serial_lock);
}

}  // namespace nelvo8
