// The card's register map, as the driver sees it: every register id with its byte offset in the
// window and its name, and the bits of each register as named enumerators beside it. Nothing in
// the driver defines a register or a bit anywhere else.
//
// The window is read and written at the same offsets with different meanings: offsets 0x80 to
// 0xA4 hold control registers on the write side and status and meter registers on the read side.
// Ids from kFirstAliasRegister on reach those words again, with shadows of their own.
#pragma once

#include <cstdint>

namespace nelvo8 {

enum RegisterId : uint32_t {
    kRegDmaBase = 0,        // low 32 bits of the DMA ring's logical address
    kRegPlayEnable = 1,     // two bits per play pair
    kRegRecordEnable = 2,   // two bits per record pair
    kRegDmaBlocks = 3,      // ring length in blocks of 16 samples
    kRegSpeedMode = 4,
    kRegDmaControl = 5,
    kRegOscillator = 6,     // the internal oscillator's frequency word
    kRegRateRange = 7,
    kRegClockSelect = 8,
    kRegConverterPort = 9,  // the converters' serial port
    kRegFirmwarePort = 11,  // the FPGA's configuration port, driven bit by bit by the firmware uploader
    kRegWordClockTermination = 12,
    kRegGatedMeterSelect = 13,
    kRegCardControl = 15,
    kRegMixerAddress = 16,      // the DSP's memory address; advances after every instruction
    kRegMixerCoefficient = 17,
    kRegMixerInstruction = 18,
    kRegPeakIndex = 19,
    kRegTdmDrive = 20,      // one bit per TDM bus channel the card drives
    kRegSyncBus = 21,
    kRegPeriodMeterSelect = 22,
    kRegMidiFetch = 24,
    kRegMidiOut0 = 25,
    kRegMidiOut1 = 26,
    kRegMidiOut2 = 27,
    kRegMidiThru = 28,
    kRegStatus = 29,
    kFirstAliasRegister = 30,
    kRegFirmwareStatus = 31,  // the configuration port's answer: bit 4 is the device's data bit
    kRegGatedMeter = 32,
    kRegPeakData = 34,
    kRegPeriodMeter = 35,
    kRegAnalogPeaks = 36,   // one overload bit per analog input
    kRegMixerStatus = 37,
    kRegMidiStatus = 38,
    kRegMidiData = 39,
    kRegisterCount = 40,
};

// Byte offset of a register id (below kRegisterCount) in the window.
constexpr uint32_t RegisterOffset(uint32_t id) {
    if (id <= kRegDmaBlocks) return 4 * (id + 1);
    if (id < kRegStatus) return 0x80 + 4 * (id - kRegSpeedMode);
    if (id == kRegStatus) return 0;
    return 0x80 + 4 * (id - kFirstAliasRegister);
}

// Registers must lie inside the mapped memory range: the highest one sits at 0xE0.
inline constexpr uint32_t kRegisterWindowBytes = 0xE4;

struct RegisterInfo {
    const char* name;
    // The shadow is the driver's record of what the register holds (control registers are
    // write-only); false for status and meter words and for ports written as a stream of words.
    bool shadowed;
};
// nullptr name for an id that names no register.
const RegisterInfo& RegisterInfoOf(uint32_t id);

// ---- Bits, register by register ----

enum StatusBits : uint32_t {
    kStatusErrorBits = 0xF,           // any set: the hardware is not ready
    kStatusReadyForStart = 0x10,      // first phase of the DMA start handshake
    kStatusBlock = 0x800,             // a half of the ring was completed
    kStatusHalf = 0x1000,             // which half the card is in
    kStatusCountedEvent = 0x2000,     // an event the driver only counts
    kStatusStart = 0x4000,            // DMA (re)started from the start of the ring
    kStatusOurs = kStatusBlock | kStatusStart,
};

enum SpeedModeBits : uint32_t { kSpeedBits = 0x3 };

enum DmaControlBits : uint32_t {
    kDmaRun = 0x1,
    kDmaEnable = 0x2,
};

enum RateRangeBits : uint32_t { kRangeBits = 0x7 };

enum ClockSelectBits : uint32_t {
    kSelectBusBits = 0x3,     // bits 0..1
    kSelectUpperBits = 0xC,   // bits 2..3
    kSelectWordClock = 0x8,   // bit 3: the word/super-clock input
    kBusClocking = 0x10,      // bit 4: the card follows the sync bus's clock
};

// The converters' serial port: select bits 2..5, clock bit 1, data bit 0. A word is the register
// address with its high bits 0xA0 set, then the data byte.
enum ConverterPortBits : uint32_t {
    kConverterData = 0x1,
    kConverterClock = 0x2,
    kConverterSelects = 0x3C,  // all four converters
};
inline constexpr uint32_t kConverterAddressBits = 0xA0;
inline constexpr uint32_t kConverterWordBits = 16;

// Registers of the converters, reached through the serial port.
enum ConverterRegister : uint32_t {
    kConverterSettings1 = 1,
    kConverterSpeed = 2,       // takes the speed word; shares its number with the second settings
    kConverterSettings2 = 2,
    kConverterLeftGain = 4,    // the right gain is the next register
};

enum WordClockTerminationBits : uint32_t { kTermination = 0x1 };

enum CardControlBits : uint32_t {
    kCardControlStart = 0x2,
    kCardControlLoopback = 0x8,
};

enum SyncBusBits : uint32_t {
    kSyncBusStartBits = 0x3,  // start/stop follows the sync bus
    kSyncBusMasterBit = 0x4,
};

enum PeriodMeterBits : uint32_t { kPeriodDone = 1u << 16 };

enum PeakDataBits : uint32_t { kPeakMask = 0xFFFF };  // the selected position's peak

// The MIDI status word: the input's FIFO and latch, and one full bit per output FIFO.
enum MidiStatusBits : uint32_t {
    kMidiDataAvailable = 0x1,  // a byte waits in the input FIFO
    kMidiByteReady = 0x4,      // the byte a fetch asked for is in the data register
    kMidiOutputFull = 0x8,     // output j's FIFO is full: kMidiOutputFull << j
};

enum MixerStatusBits : uint32_t {
    // The TDM bus asks for its channels to be held silent; the same bit tells the bus-clocking
    // watch that the bus carries a clock.
    kMixerStatusLock = 0x1,
};

}  // namespace nelvo8
