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

}  // namespace

void BuildRegisterTable(CardCore* core, volatile uint32_t* window) {
    if (core == nullptr) return;
    for (uint32_t id = 0; id < kRegisterCount; ++id) {
        RegisterSlot& slot = core->registers.slots[id];
        slot.id = id;
        slot.address = window != nullptr ? window + RegisterOffset(id) / sizeof(uint32_t) : nullptr;
        slot.shadow = 0;
    }
}

void WriteRegister(CardCore* core, uint32_t id, uint32_t value) {
    RegisterSlot* slot = Slot(core, id);
    if (slot == nullptr) return;
    slot->shadow = value;
    kern::WriteRegisterUlong(slot->address, slot->shadow);
}

void SetBits(CardCore* core, uint32_t id, uint32_t bits) {
    RegisterSlot* slot = Slot(core, id);
    if (slot == nullptr) return;
    slot->shadow |= bits;
    kern::WriteRegisterUlong(slot->address, slot->shadow);
}

void ClearBits(CardCore* core, uint32_t id, uint32_t bits) {
    RegisterSlot* slot = Slot(core, id);
    if (slot == nullptr) return;
    slot->shadow &= ~bits;
    kern::WriteRegisterUlong(slot->address, slot->shadow);
}

uint32_t ReadRegister(CardCore* core, uint32_t id) {
    RegisterSlot* slot = Slot(core, id);
    return slot != nullptr ? kern::ReadRegisterUlong(slot->address) : 0xFFFFFFFFu;
}

uint32_t RegisterShadow(const CardCore* core, uint32_t id) {
    if (core == nullptr || id >= kRegisterCount) return 0;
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
