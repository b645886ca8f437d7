// Reaching the card's registers through the register table, and the converters' serial port
// behind one of them.
#pragma once

#include <cstdint>

#include "driver/core/card.h"
#include "driver/core/registers.h"

namespace nelvo8 {

// Fills the 40 slots from the mapped window; every shadow starts at 0.
void BuildRegisterTable(CardCore* core, volatile uint32_t* window);
// Control registers are write-only: the shadow is the only record of what they hold, so every
// change is made on the shadow and the whole word written, both under the core's register lock
// (passive or dispatch level; not from the interrupt routine).
void WriteRegister(CardCore* core, uint32_t id, uint32_t value);
void SetBits(CardCore* core, uint32_t id, uint32_t bits);
void ClearBits(CardCore* core, uint32_t id, uint32_t bits);
// Reads the hardware (status and meter registers); 0xFFFFFFFF for an id without a register.
uint32_t ReadRegister(CardCore* core, uint32_t id);
uint32_t RegisterShadow(const CardCore* core, uint32_t id);

// Sends one word to the converters chosen by `select_mask` (kConverterSelects bits) over the
// serial port; the clock's speed word and the mixer's gains share the port.
void WriteConverterRegister(CardCore* core, uint32_t select_mask, uint32_t reg, uint32_t data);

}  // namespace nelvo8
