// Requests to a card's control device and the records they carry. The driver, the ASIO driver
// and the Manager all read these bytes, so every record has a fixed layout: packed, little-endian,
// each field at the offset the other side reads it from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nelvo8/card_info.h"

namespace nelvo8 {

// ---- Request codes (device type 0xC211, read and write access) ----
inline constexpr uint32_t kCardControlDeviceType = 0xC211;
inline constexpr uint32_t kCardCtlBuffered = 0;
inline constexpr uint32_t kCardCtlOutDirect = 2;

constexpr uint32_t CardCtlCode(uint32_t function, uint32_t method) {
    return (kCardControlDeviceType << 16) | (3u << 14) | (function << 2) | method;
}

inline constexpr uint32_t CARDCTL_GET_VERSION = 0xC211E000;
inline constexpr uint32_t CARDCTL_QUERY_CONFIGURABLE = 0xC211E008;
inline constexpr uint32_t CARDCTL_GET_CARD_INFO = 0xC211E00C;
inline constexpr uint32_t CARDCTL_SET_CARD_INFO = 0xC211E010;
inline constexpr uint32_t CARDCTL_REINIT_CONVERTERS = 0xC211E020;
inline constexpr uint32_t CARDCTL_ALLOC_SHARED_BUFFER = 0xC211E024;
inline constexpr uint32_t CARDCTL_FREE_SHARED_BUFFER = 0xC211E028;
inline constexpr uint32_t CARDCTL_READ_SHARED_BUFFER = 0xC211E02E;
inline constexpr uint32_t CARDCTL_WRITE_SHARED_BUFFER = 0xC211E032;
inline constexpr uint32_t CARDCTL_MAP_REGISTERS = 0xC211E034;
inline constexpr uint32_t CARDCTL_UNMAP_REGISTERS = 0xC211E038;
inline constexpr uint32_t CARDCTL_GET_MIXER_VALUE = 0xC211E042;
inline constexpr uint32_t CARDCTL_SET_MIXER_VALUE = 0xC211E046;
inline constexpr uint32_t CARDCTL_QUERY = 0xC211E04A;
inline constexpr uint32_t CARDCTL_COMMAND = 0xC211E04E;
inline constexpr uint32_t CARDCTL_METER_LEGACY = 0xC211E052;
inline constexpr uint32_t CARDCTL_METER_DETACH = 0xC211E056;
inline constexpr uint32_t CARDCTL_METER_READ = 0xC211E05A;
inline constexpr uint32_t CARDCTL_METER_ATTACH = 0xC211E05E;
inline constexpr uint32_t CARDCTL_QUERY_NOLOCK = 0xC211E062;
inline constexpr uint32_t CARDCTL_COMMAND_NOLOCK = 0xC211E066;

static_assert(CARDCTL_GET_VERSION == CardCtlCode(0x800, kCardCtlBuffered));
static_assert(CARDCTL_QUERY_CONFIGURABLE == CardCtlCode(0x802, kCardCtlBuffered));
static_assert(CARDCTL_GET_CARD_INFO == CardCtlCode(0x803, kCardCtlBuffered));
static_assert(CARDCTL_SET_CARD_INFO == CardCtlCode(0x804, kCardCtlBuffered));
static_assert(CARDCTL_REINIT_CONVERTERS == CardCtlCode(0x808, kCardCtlBuffered));
static_assert(CARDCTL_ALLOC_SHARED_BUFFER == CardCtlCode(0x809, kCardCtlBuffered));
static_assert(CARDCTL_FREE_SHARED_BUFFER == CardCtlCode(0x80A, kCardCtlBuffered));
static_assert(CARDCTL_READ_SHARED_BUFFER == CardCtlCode(0x80B, kCardCtlOutDirect));
static_assert(CARDCTL_WRITE_SHARED_BUFFER == CardCtlCode(0x80C, kCardCtlOutDirect));
static_assert(CARDCTL_MAP_REGISTERS == CardCtlCode(0x80D, kCardCtlBuffered));
static_assert(CARDCTL_UNMAP_REGISTERS == CardCtlCode(0x80E, kCardCtlBuffered));
static_assert(CARDCTL_GET_MIXER_VALUE == CardCtlCode(0x810, kCardCtlOutDirect));
static_assert(CARDCTL_SET_MIXER_VALUE == CardCtlCode(0x811, kCardCtlOutDirect));
static_assert(CARDCTL_QUERY == CardCtlCode(0x812, kCardCtlOutDirect));
static_assert(CARDCTL_COMMAND == CardCtlCode(0x813, kCardCtlOutDirect));
static_assert(CARDCTL_METER_LEGACY == CardCtlCode(0x814, kCardCtlOutDirect));
static_assert(CARDCTL_METER_DETACH == CardCtlCode(0x815, kCardCtlOutDirect));
static_assert(CARDCTL_METER_READ == CardCtlCode(0x816, kCardCtlOutDirect));
static_assert(CARDCTL_METER_ATTACH == CardCtlCode(0x817, kCardCtlOutDirect));
static_assert(CARDCTL_QUERY_NOLOCK == CardCtlCode(0x818, kCardCtlOutDirect));
static_assert(CARDCTL_COMMAND_NOLOCK == CardCtlCode(0x819, kCardCtlOutDirect));

// ---- Statuses inside answers ----
inline constexpr int32_t kCardCtlDone = 1;
inline constexpr int32_t kCardCtlNoFreeSlot = -1;
inline constexpr int32_t kCardCtlNotSupported = -9;
inline constexpr int32_t kCardCtlRefused = -10;
inline constexpr int32_t kCardCtlReservedNumber = -11;
inline constexpr int32_t kCardCtlUnavailable = -62;

// ---- Numbered queries (CARDCTL_QUERY, CARDCTL_QUERY_NOLOCK) and their answer sizes ----
inline constexpr uint32_t QRY_CLOCK_SOURCE_NAMES = 2;
inline constexpr uint32_t QRY_CLOCK_STATUS = 8;
inline constexpr uint32_t QRY_DMA_SETUP = 13;
inline constexpr uint32_t QRY_REGISTER_BLOCK = 14;
inline constexpr uint32_t QRY_REGISTER = 15;
inline constexpr uint32_t QRY_ASIO_DEFAULT_CLOCK = 17;
inline constexpr uint32_t QRY_MIDI_OUT_SOURCE = 18;
inline constexpr uint32_t QRY_HARDWARE_ID = 19;
inline constexpr uint32_t QRY_CARD_IDENT = 32;

inline constexpr uint32_t kQryClockSourceNamesBytes = 9220;
inline constexpr uint32_t kQryClockStatusBytes = 912;
inline constexpr uint32_t kQryDmaSetupBytes = 16;
inline constexpr uint32_t kQryRegisterBlockBytes = 268;
inline constexpr uint32_t kQryRegisterBytes = 12;
inline constexpr uint32_t kQryAsioDefaultClockBytes = 4;
inline constexpr uint32_t kQryMidiOutSourceBytes = 16;
inline constexpr uint32_t kQryHardwareIdBytes = 512;
inline constexpr uint32_t kQryCardIdentBytes = 20;

// Layout of the clock-source names answer.
inline constexpr uint32_t kClockSourceListMax = 256;
inline constexpr uint32_t kClockSourceNameBytes = 32;
inline constexpr uint32_t kClockSourceNamesOffset = 1036;  // in the answer, after the header
// Layout of the clock status answer: four words, then one entry per clock source.
inline constexpr uint32_t kClockStatusEntriesOffset = 24;
inline constexpr uint32_t kClockStatusEntryBytes = 56;
inline constexpr uint32_t kClockStatusBlockBytes = 44;
// Most words a register block query or command moves.
inline constexpr uint32_t kRegisterBlockMaxWords = 64;

// ---- Numbered commands (CARDCTL_COMMAND, CARDCTL_COMMAND_NOLOCK) ----
inline constexpr uint32_t CMD_STREAM_PRESENT = 11;
inline constexpr uint32_t CMD_STREAM_STATE = 12;
inline constexpr uint32_t CMD_DMA_SETUP = 13;
inline constexpr uint32_t CMD_REGISTER_BLOCK = 14;
inline constexpr uint32_t CMD_REGISTER = 15;
inline constexpr uint32_t CMD_ASIO_DEFAULT_CLOCK = 17;
inline constexpr uint32_t CMD_MIDI_OUT_SOURCE = 18;
inline constexpr uint32_t CMD_ACCEPTED_23 = 23;
inline constexpr uint32_t CMD_ACCEPTED_25 = 25;
inline constexpr uint32_t CMD_ACCEPTED_26 = 26;
inline constexpr uint32_t CMD_TEST_TDM_GROUP = 68;
inline constexpr uint32_t CMD_SET_TDM_GROUP = 69;
inline constexpr uint32_t CMD_GET_PAIR_SOURCE = 78;
inline constexpr uint32_t CMD_SET_PAIR_SOURCE = 79;
inline constexpr uint32_t CMD_RESERVED = 100;

inline constexpr uint32_t kCmdStreamPresentBytes = 16;
inline constexpr uint32_t kCmdStreamStateBytes = 40;
inline constexpr uint32_t kCmdTestTdmGroupBytes = 8;
inline constexpr uint32_t kCmdGetPairSourceBytes = 8;
inline constexpr uint32_t kCmdRegisterBlockBytes = 268;

// Owners a stream state answer names.
inline constexpr uint32_t kStreamOwnerNone = 0;
inline constexpr uint32_t kStreamOwnerWave = 1;
inline constexpr uint32_t kStreamOwnerAsio = 2;
inline constexpr uint32_t kStreamOwnerOther = 4;

// ---- Sizes the dispatch checks ----
inline constexpr uint32_t kCardCtlVersionBytes = 2;
inline constexpr uint32_t kCardCtlConfigurableBytes = 4;
inline constexpr uint32_t kCardCtlCardInfoBytes = sizeof(CardInfo);
inline constexpr uint32_t kCardCtlReinitBytes = 4;

#pragma pack(push, 1)

// CARDCTL_GET_MIXER_VALUE request; the address fields are the mixer's (target, index, kind, sub).
struct CardCtlMixerGet {
    uint32_t reserved;  // not read
    int32_t target;
    int32_t index;
    int32_t kind;
    int32_t sub;
};
static_assert(sizeof(CardCtlMixerGet) == 20);
static_assert(offsetof(CardCtlMixerGet, reserved) == 0);
static_assert(offsetof(CardCtlMixerGet, target) == 4);
static_assert(offsetof(CardCtlMixerGet, index) == 8);
static_assert(offsetof(CardCtlMixerGet, kind) == 12);
static_assert(offsetof(CardCtlMixerGet, sub) == 16);

// CARDCTL_SET_MIXER_VALUE request.
struct CardCtlMixerSet {
    uint32_t reserved;  // not read
    int32_t target;
    int32_t index;
    int32_t kind;
    int32_t sub;
    int32_t value;
};
static_assert(sizeof(CardCtlMixerSet) == 24);
static_assert(offsetof(CardCtlMixerSet, reserved) == 0);
static_assert(offsetof(CardCtlMixerSet, target) == 4);
static_assert(offsetof(CardCtlMixerSet, index) == 8);
static_assert(offsetof(CardCtlMixerSet, kind) == 12);
static_assert(offsetof(CardCtlMixerSet, sub) == 16);
static_assert(offsetof(CardCtlMixerSet, value) == 20);

// Answer of both mixer requests; the value is 0 for SET.
struct CardCtlMixerAnswer {
    int32_t status;
    int32_t value;
};
static_assert(sizeof(CardCtlMixerAnswer) == 8);
static_assert(offsetof(CardCtlMixerAnswer, status) == 0);
static_assert(offsetof(CardCtlMixerAnswer, value) == 4);

// Head of a numbered query or command; the number's data follows from offset 16. Sizes of a
// number's data count the bytes after `number`.
struct CardCtlNumbered {
    uint32_t number;
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
static_assert(sizeof(CardCtlNumbered) == 16);
static_assert(offsetof(CardCtlNumbered, number) == 0);
static_assert(offsetof(CardCtlNumbered, a) == 4);
static_assert(offsetof(CardCtlNumbered, b) == 8);
static_assert(offsetof(CardCtlNumbered, c) == 12);

// Head of a numbered answer; `length` bytes of answer data follow from offset 8.
struct CardCtlNumberedAnswer {
    int32_t status;
    uint32_t length;
};
static_assert(sizeof(CardCtlNumberedAnswer) == 8);
static_assert(offsetof(CardCtlNumberedAnswer, status) == 0);
static_assert(offsetof(CardCtlNumberedAnswer, length) == 4);

// Meter entries: 0..31 the channels of the stream pairs (two per pair, even = left), then two
// per stereo sum (master, aux 0/1, aux 2/3, aux 4/5).
inline constexpr uint32_t kMeterEntries = 40;
inline constexpr uint32_t kMeterPairEntries = 32;
inline constexpr uint32_t kMeterBusEntries = 8;

// Entry states a meter answer gives.
inline constexpr int32_t kMeterEntryDetached = 0;
inline constexpr int32_t kMeterEntryAttached = 1;
inline constexpr int32_t kMeterEntryNoSlot = -1;

struct CardCtlMeterEntry {
    int32_t raw_peak;        // out; bus meters: the summed bus level
    int32_t post_gain_peak;  // out
    int32_t post_fader_peak;  // out
    int32_t master_peak;     // out; channel: master contribution, bus: post-sum
    int32_t analog_peak;     // out
    int32_t changed;         // out
    int32_t state;           // out
    int32_t attach_request;  // in: > 0 = attach this entry
    uint64_t slot_ref;       // in/out
    uint64_t pair_ref;       // in/out, entries 0..31
};
static_assert(sizeof(CardCtlMeterEntry) == 48);
static_assert(offsetof(CardCtlMeterEntry, raw_peak) == 0);
static_assert(offsetof(CardCtlMeterEntry, post_gain_peak) == 4);
static_assert(offsetof(CardCtlMeterEntry, post_fader_peak) == 8);
static_assert(offsetof(CardCtlMeterEntry, master_peak) == 12);
static_assert(offsetof(CardCtlMeterEntry, analog_peak) == 16);
static_assert(offsetof(CardCtlMeterEntry, changed) == 20);
static_assert(offsetof(CardCtlMeterEntry, state) == 24);
static_assert(offsetof(CardCtlMeterEntry, attach_request) == 28);
static_assert(offsetof(CardCtlMeterEntry, slot_ref) == 32);
static_assert(offsetof(CardCtlMeterEntry, pair_ref) == 40);

// Request and answer of the four meter codes (the same layout both ways).
struct CardCtlMeterRecord {
    uint32_t reserved;
    int32_t status;
    CardCtlMeterEntry entries[kMeterEntries];
};
static_assert(sizeof(CardCtlMeterRecord) == 1928);
static_assert(offsetof(CardCtlMeterRecord, reserved) == 0);
static_assert(offsetof(CardCtlMeterRecord, status) == 4);
static_assert(offsetof(CardCtlMeterRecord, entries) == 8);

// What QRY_CLOCK_STATUS tells of one clock source beyond its lock and rate. `reported` is set
// by every status query and cleared by the driver when the source's lock or measured rate
// changes, so a status window can tell a fresh state from one it has shown.
struct CardCtlClockStatusBlock {
    uint32_t programmed;  // the rate last set
    uint32_t reported;
    uint32_t measured;    // the measured rate the card's clients know
    uint32_t input_type;  // word/super-clock input: its WcMode (1..3 super clock, 4..6 word clock)
    uint32_t external;    // used as an external reference (lock watched)
    int32_t users;        // clients that take their rate from the source
    uint32_t lowest;
    uint32_t highest;
    uint32_t pending_rate;  // a new measured rate still being confirmed
    uint32_t selected;      // the card's clock has selected this source
    uint32_t reserved;
};
static_assert(sizeof(CardCtlClockStatusBlock) == 44);
static_assert(offsetof(CardCtlClockStatusBlock, reported) == 4);
static_assert(offsetof(CardCtlClockStatusBlock, input_type) == 12);

struct CardCtlClockStatusEntry {
    int32_t locked;
    int32_t rate;   // measured rate while locked, else 0
    int32_t state;  // published lock state: 2 locked, 1 not locked, 0 not yet known
    CardCtlClockStatusBlock block;
};
static_assert(sizeof(CardCtlClockStatusEntry) == kClockStatusEntryBytes);
static_assert(offsetof(CardCtlClockStatusEntry, block) == 12);
// The word/super-clock input type is at entry offset 24, where the Manager reads it.
static_assert(offsetof(CardCtlClockStatusEntry, block) + offsetof(CardCtlClockStatusBlock, input_type) == 24);

// CARDCTL_ALLOC_SHARED_BUFFER and CARDCTL_FREE_SHARED_BUFFER.
struct CardCtlSharedBuffer {
    uint64_t reserved;
    uint32_t size;
    uint64_t process_address;  // out
    uint64_t logical_address;  // out
    uint64_t adapter;          // out
    uint64_t driver_address;   // out
    uint64_t owner_process;    // out
};
static_assert(sizeof(CardCtlSharedBuffer) == 52);
static_assert(offsetof(CardCtlSharedBuffer, reserved) == 0);
static_assert(offsetof(CardCtlSharedBuffer, size) == 8);
static_assert(offsetof(CardCtlSharedBuffer, process_address) == 12);
static_assert(offsetof(CardCtlSharedBuffer, logical_address) == 20);
static_assert(offsetof(CardCtlSharedBuffer, adapter) == 28);
static_assert(offsetof(CardCtlSharedBuffer, driver_address) == 36);
static_assert(offsetof(CardCtlSharedBuffer, owner_process) == 44);

// CARDCTL_READ_SHARED_BUFFER and CARDCTL_WRITE_SHARED_BUFFER.
struct CardCtlSharedTransfer {
    CardCtlSharedBuffer buffer;
    uint32_t offset;
    uint32_t count;
};
static_assert(sizeof(CardCtlSharedTransfer) == 60);
static_assert(offsetof(CardCtlSharedTransfer, buffer) == 0);
static_assert(offsetof(CardCtlSharedTransfer, offset) == 52);
static_assert(offsetof(CardCtlSharedTransfer, count) == 56);

// CARDCTL_MAP_REGISTERS request; its answer and the CARDCTL_UNMAP_REGISTERS request are the
// window's address in the calling process.
struct CardCtlRegisterWindow {
    uint32_t reserved;
    uint32_t window;
};
static_assert(sizeof(CardCtlRegisterWindow) == 8);
static_assert(offsetof(CardCtlRegisterWindow, reserved) == 0);
static_assert(offsetof(CardCtlRegisterWindow, window) == 4);

struct CardCtlRegisterAddress {
    uint64_t address;
};
static_assert(sizeof(CardCtlRegisterAddress) == 8);
static_assert(offsetof(CardCtlRegisterAddress, address) == 0);

#pragma pack(pop)

}  // namespace nelvo8
