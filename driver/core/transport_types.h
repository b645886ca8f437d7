// State of a card's transport and its stream pairs: two wave groups of four play and four record
// stereo pairs each. The routines live in transport.cpp.
#pragma once

#include <cstdint>

#include "driver/core/clock_types.h"

namespace nelvo8 {

struct CardCore;
struct StreamPair;

constexpr uint32_t kWaveGroups = 2;
constexpr uint32_t kPairsPerDirection = 4;
constexpr uint32_t kClientSlots = 16;

enum PairDirection : uint32_t { kDirectionPlay = 0, kDirectionRecord = 1 };

// Flags of a stream pair.
constexpr uint32_t kPairOpen = 0x01;
constexpr uint32_t kPairReady = 0x02;
constexpr uint32_t kPairRunning = 0x04;
constexpr uint32_t kPairHalted = 0x08;  // halted by its client
constexpr uint32_t kPairResync = 0x10;
constexpr uint32_t kPairAsio = 0x20;  // taken by an ASIO session: served by its buffer switch

// Start/stop modes of the transport.
constexpr uint32_t kStartStopSyncBus = 0;
constexpr uint32_t kStartStopSynchronous = 1;
constexpr uint32_t kStartStopIndependent = 2;

// Transport event codes.
enum TransportEvent : uint32_t {
    kEventRateChanged = 0,
    kEventLockChanged = 1,
    kEventBeforeSwitch = 16,
    kEventAfterSwitch = 17,
    kEventTransportStarting = 32,
    kEventTransportStarting2 = 33,
    kEventDmaStarting = 34,
    kEventHalted = 37,
    kEventDisabling = 38,
    kEventDisabled = 39,
    kEventResetting = 40,
    kEventReset = 41,
    kEventPrepared = 48,
    kEventStarted = 49,
    kEventStopped = 51,
    kEventClosed = 53,
};

// The request of a client that opens a stream on a pair.
struct StreamRequest {
    uint32_t format_tag;  // 1 (PCM) or 146
    uint32_t channels;
    uint32_t rate;
    uint32_t bytes_per_sample;
    uint32_t bytes_per_frame;
    uint32_t multichannel_member;
    uint32_t reserved;
};
static_assert(sizeof(StreamRequest) == 28);

// What a client gives a pair. Its format routine sets the pair up for a request (usually by
// choosing the transfer routine); the others are called by the transport.
struct PairClient {
    void* context;
    void (*format)(StreamPair* pair, const StreamRequest* request);
    // Copies `samples` samples per channel between the client's buffer and the ring.
    void (*transfer)(StreamPair* pair, uint32_t samples);
    // `samples` more samples per channel are ready (record) in the ring.
    void (*notify)(StreamPair* pair, uint32_t samples);
    // Hands up to `samples` pending samples per channel to the client directly.
    void (*hand_up)(StreamPair* pair, uint32_t samples);
    void (*event)(StreamPair* pair, uint32_t code, uint32_t value);
    // The notification of the client's port, after notify or transfer.
    void (*port_notify)(StreamPair* pair);
};

struct StreamPair {
    CardCore* core;
    uint32_t direction;
    uint32_t group;  // 0 or 1
    uint32_t index;  // 0..3 within its group
    char16_t name[24];
    uint32_t channel;  // first channel in the ring: play 0..15, record 32..47
    uint32_t enable_register;
    uint32_t enable_mask;
    int32_t enable_users;  // users of the channel pair's enable bits (one per pair that holds them)
    uint32_t enable_held;  // this pair holds the enable bits
    // Positions are sample indexes into the pair's two channel rings.
    int32_t* ring_start;  // the ring of the pair's first channel
    uint32_t transfer;    // the client's position in the ring
    uint32_t remaining;   // samples from the transfer position to the ring's end
    int32_t pending;
    uint32_t silence;       // play: where the next silence goes
    uint32_t silence_room;  // play: samples of the ring that may be overwritten with silence
    int64_t total;
    int64_t total_played;
    uint32_t flags;
    uint32_t started;   // counted in the transport's run count
    uint32_t channels;  // of the open stream
    uint32_t frame_bytes;
    uint32_t requested_source;  // the clock source the pair's clients ask for, kNoSource for none
    ClockClient clock_client;
    uint32_t clock_registered;  // OpenPair registered it with the clock
    PairClient client;
    // Opened by a wave stream of the operating system's audio path (client.context is the
    // stream); set and cleared by that stream under the driver-wide control mutex.
    uint32_t wave_stream;

    // Mixer side (play pairs: the output's source; record pairs of group 0: the analog inputs)
    uint32_t pair_number;       // 0..3 play group 0, 4..7 play group 1, 8..11 record group 0, 12..15
    int32_t selected_source;    // 0..22, as the user chose it (20: the pair itself)
    int32_t connected_source;   // the pair actually connected, 22 = none
    uint32_t analog_gain;       // left gain in the low half, right gain in the high half
    uint32_t analog_mute;       // left mute in the low half, right mute in the high half
    uint32_t converter_select;  // chip select bits (2..5) of the pair's input converter

};

struct WaveGroupDescriptor {
    uint32_t first_channel;
    uint32_t container_lowest;
    uint32_t container_highest;
    uint32_t play_rate_lowest;
    uint32_t play_rate_highest;
    uint32_t record_rate_lowest;
    uint32_t record_rate_highest;
    uint32_t play_delay;
    uint32_t record_delay;
    uint32_t play_pairs;
    uint32_t record_pairs;
};

struct WaveGroup {
    const WaveGroupDescriptor* descriptor;
    uint32_t index;
    uint32_t active;
    uint32_t loaded;  // the group's stored settings are loaded
    int32_t open_streams;
    void (*start_hook)(CardCore* core, WaveGroup* group);
    StreamPair play[kPairsPerDirection];
    StreamPair record[kPairsPerDirection];
};

// A client slot of the transport (ASIO and GSIF clients bind to the clock through one).
struct ClientSlot {
    uint32_t used;
    int32_t bind_result;
    ClockClient clock_client;
};

struct Transport {
    uint32_t start_stop_mode;
    int32_t open_count;
    int32_t prepare_count;
    int32_t run_count;
    void* start_stop_owner;  // the ASIO session that set synchronous start/stop
    ClientSlot slots[kClientSlots];
    int32_t clients;
};

}  // namespace nelvo8
