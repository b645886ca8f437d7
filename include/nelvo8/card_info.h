// The per-card record of identity and parameters. It crosses to the Manager byte for byte, so
// its layout is fixed: every field sits at the offset the Manager reads it from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nelvo8 {

// The card's identification codes: the characters of the hardware id packed into words, last
// character in the lowest byte.
struct HardwareIdentity {
    uint32_t vendor;
    uint32_t device;
    uint32_t revision;
    uint32_t reserved;
    uint32_t hardware_type;
};
// The size and offset checks turn any change in a field's width, or any padding the compiler adds,
// into a build error instead of a silent shift. Such a shift would move every later CardInfo
// field, because this record fills CardInfo's bytes 0 to 19.
static_assert(sizeof(HardwareIdentity) == 20);
static_assert(offsetof(HardwareIdentity, vendor) == 0);
static_assert(offsetof(HardwareIdentity, device) == 4);
static_assert(offsetof(HardwareIdentity, revision) == 8);
static_assert(offsetof(HardwareIdentity, reserved) == 12);
static_assert(offsetof(HardwareIdentity, hardware_type) == 16);

struct MidiPortParameters {
    int32_t gsif_reserved;
    int32_t opt_stream;
    int32_t filters_on;
    uint16_t filter[8];  // status 0x80, 0x90, ... 0xF0
};
// The three words and eight halfwords make 12 + 16 = 28 bytes. That is a multiple of the 4-byte
// alignment, so no tail padding is added and four ports pack end to end in CardInfo.
static_assert(sizeof(MidiPortParameters) == 28);
static_assert(offsetof(MidiPortParameters, gsif_reserved) == 0);
static_assert(offsetof(MidiPortParameters, opt_stream) == 4);
static_assert(offsetof(MidiPortParameters, filters_on) == 8);
static_assert(offsetof(MidiPortParameters, filter) == 12);

// This count sets the length of csrc_synced: 4 words = 16 bytes, taking offsets 60..75, so
// reserved_76 starts right after it at 76.
constexpr int kClockSources = 4;
// This count sets the length of midi: 4 × 28 = 112 bytes from offset 164, so reserved_276 begins
// at 164 + 112 = 276.
constexpr int kMidiPorts = 4;

// Every gap in the layout is an explicit reserved field named by its offset. All members are
// 4-byte or byte-sized and in order, so the compiler adds no padding and each offset check below
// pins one field.
struct CardInfo {
    HardwareIdentity identity;
    int32_t start_app;
    int32_t sync_bus_master;
    int32_t sync_bus_clock;
    int32_t msg_rate;
    int32_t msg_dev_conflict;
    int32_t clock_mode;
    int32_t restricted_rate_min;
    int32_t restricted_rate_max;
    int32_t default_rate;
    int32_t keep_last_rate;
    int32_t csrc_synced[kClockSources];
    // 12 words = 48 bytes, covering 76..123, so pref_csrc lands at 124.
    int32_t reserved_76[12];  // set to 1 by the defaults; no value names them
    int32_t pref_csrc;
    int32_t clock_switch_mode;
    int32_t start_stop_mode;
    int32_t asio_def_clk_src;
    int32_t asio_lost_buf_compensation;
    // 3 words, 144..155, which puts gsif_def_clk_src at 156.
    int32_t reserved_144[3];  // 2, 4, 2 in the defaults
    int32_t gsif_def_clk_src;
    int32_t reserved_160;
    MidiPortParameters midi[kMidiPorts];
    uint8_t reserved_276[112];
    int32_t dma_num_blocks;
    int32_t accept_any_rev_id;
    int32_t force_fw_upload;
    int32_t dma_loopback;
    int32_t reserved_404;
    int32_t block_interrupts;  // filled in copies sent to the Manager
    int32_t wc_term;
    int32_t wc_mode;
    // The tail of 504 bytes runs from 420 to the full 924, so the Manager receives a record of
    // exactly that size.
    uint8_t reserved_420[504];
};
static_assert(sizeof(CardInfo) == 924);
static_assert(offsetof(CardInfo, identity) == 0);
static_assert(offsetof(CardInfo, start_app) == 20);
static_assert(offsetof(CardInfo, sync_bus_master) == 24);
static_assert(offsetof(CardInfo, sync_bus_clock) == 28);
static_assert(offsetof(CardInfo, msg_rate) == 32);
static_assert(offsetof(CardInfo, msg_dev_conflict) == 36);
static_assert(offsetof(CardInfo, clock_mode) == 40);
static_assert(offsetof(CardInfo, restricted_rate_min) == 44);
static_assert(offsetof(CardInfo, restricted_rate_max) == 48);
static_assert(offsetof(CardInfo, default_rate) == 52);
static_assert(offsetof(CardInfo, keep_last_rate) == 56);
static_assert(offsetof(CardInfo, csrc_synced) == 60);
static_assert(offsetof(CardInfo, reserved_76) == 76);
static_assert(offsetof(CardInfo, pref_csrc) == 124);
static_assert(offsetof(CardInfo, clock_switch_mode) == 128);
static_assert(offsetof(CardInfo, start_stop_mode) == 132);
static_assert(offsetof(CardInfo, asio_def_clk_src) == 136);
static_assert(offsetof(CardInfo, asio_lost_buf_compensation) == 140);
static_assert(offsetof(CardInfo, reserved_144) == 144);
static_assert(offsetof(CardInfo, gsif_def_clk_src) == 156);
static_assert(offsetof(CardInfo, reserved_160) == 160);
static_assert(offsetof(CardInfo, midi) == 164);
static_assert(offsetof(CardInfo, reserved_276) == 276);
static_assert(offsetof(CardInfo, dma_num_blocks) == 388);
static_assert(offsetof(CardInfo, accept_any_rev_id) == 392);
static_assert(offsetof(CardInfo, force_fw_upload) == 396);
static_assert(offsetof(CardInfo, dma_loopback) == 400);
static_assert(offsetof(CardInfo, reserved_404) == 404);
static_assert(offsetof(CardInfo, block_interrupts) == 408);
static_assert(offsetof(CardInfo, wc_term) == 412);
static_assert(offsetof(CardInfo, wc_mode) == 416);
static_assert(offsetof(CardInfo, reserved_420) == 420);

}  // namespace nelvo8
