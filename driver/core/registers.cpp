/*
 * Checks each RegisterOffset result against the fixed window layout at compile time, and keeps a
 * table of each id's name and whether it is shadowed, looked up by id.
 */
#include "driver/core/registers.h"

namespace nelvo8 {

// These follow RegisterOffset's first branch: ids up to kRegDmaBlocks start one word past 0, so
// kRegDmaBase is at 4 * (0 + 1) = 0x04 and kRegDmaBlocks at 4 * (3 + 1) = 0x10.
static_assert(RegisterOffset(kRegDmaBase) == 0x04 && RegisterOffset(kRegDmaBlocks) == 0x10);
static_assert(RegisterOffset(kRegSpeedMode) == 0x80 && RegisterOffset(kRegMidiThru) == 0xE0);
static_assert(RegisterOffset(kRegStatus) == 0x00);
static_assert(RegisterOffset(kFirstAliasRegister) == RegisterOffset(kRegSpeedMode));
// Here the write side and the read side meet: kRegMidiData is at 0x80 + 4 * (39 - 30) = 0xA4, and
// kRegGatedMeterSelect at 0x80 + 4 * (13 - 4) = 0xA4.
static_assert(RegisterOffset(kRegMidiData) == RegisterOffset(kRegGatedMeterSelect));
static_assert(RegisterOffset(kRegMidiThru) + 4 == kRegisterWindowBytes);
static_assert(RegisterOffset(kRegMixerAddress) == 0xB0 && RegisterOffset(kRegMixerInstruction) == 0xB8);
static_assert(RegisterOffset(kRegMixerStatus) == 0x9C);
static_assert(RegisterOffset(kRegFirmwarePort) == 0x9C && RegisterOffset(kRegFirmwareStatus) == 0x84);

namespace {

constexpr RegisterInfo kNoRegister{nullptr, false};

// Indexed by id, four per row. kNoRegister fills ids 10, 14, 23, 30 and 33, so kFirstAliasRegister
// names no register.
constexpr RegisterInfo kRegisterInfo[kRegisterCount] = {
    {"DmaBase", true},      {"PlayEnable", true},  {"RecEnable", true},   {"DmaBlocks", true},
    {"SpeedMode", true},    {"DmaControl", true},  {"Oscillator", true},  {"RateRange", true},
    {"ClockSelect", true},  {"ConvPort", true},    kNoRegister,           {"FwPort", false},
    {"WcTerm", true},       {"GatedSel", true},    kNoRegister,           {"CardControl", true},
    {"MixerAddr", false},   {"MixerCoef", false},  {"MixerInstr", false}, {"PeakIndex", true},
    {"TdmDrive", true},     {"SyncBus", true},     {"PeriodSel", true},   kNoRegister,
    {"MidiFetch", true},    {"MidiOut0", true},    {"MidiOut1", true},    {"MidiOut2", true},
    {"MidiThru", true},     {"Status", false},      kNoRegister,           {"FwStatus", false},
    {"GatedMeter", false},  kNoRegister,           {"PeakData", false},   {"PeriodMeter", false},
    {"AnalogPeaks", false}, {"MixerStatus", false}, {"MidiStatus", false}, {"MidiData", false},
};

}  // namespace

const RegisterInfo& RegisterInfoOf(uint32_t id) {
    // An id past the table gets the same null-named entry as a gap.
    return id < kRegisterCount ? kRegisterInfo[id] : kNoRegister;
}

}  // namespace nelvo8
