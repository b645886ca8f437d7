// The engine's own objects: device entries, clients, channel slots, sessions, and the one
// engine object that holds them. Shared by the engine's files only.
//
// Locking: every request and every card arrival or departure holds the driver's ASIO mutex, so
// the lists, clients and sessions change one request at a time. What the buffer switch reads
// at dispatch level (the session list, each session's cards, ready flags and its client's
// switch state) changes under the engine's spin lock as well. Card operations take the
// driver-wide control mutex after the ASIO mutex, never the other way round.
#pragma once

#include <cstdint>

#include "driver/core/card.h"
#include "driver/core/clock_list.h"
#include "driver/support/kernel_memory.h"
#include "driver/support/pending_queue.h"
#include "nelvo8/asio_device.h"

namespace nelvo8 {

struct AsioClient;
struct AsioSession;

// Every pair of every card, at most.
inline constexpr uint32_t kAsioMaxDevices = kMaxCards * kWaveGroups * kPairsPerDirection * 2;
// Reads one file may keep waiting for switches: the user side keeps eight in flight.
inline constexpr uint32_t kAsioMaxPendingReads = 32;
// The clock list of a session: two per source of every card, at most.
inline constexpr uint32_t kAsioMaxClockEntries = kMaxCards * kSourceCount * 2;
inline constexpr uint32_t kAsioStoppedPriority = 8;

struct AsioDeviceEntry {
    AsioDeviceEntry* next;
    CardInstance* card;
    StreamPair* pair;
    uint32_t id;
    uint32_t is_record;
    uint32_t channel_base;  // 2 x the entry's place among its direction's entries
    int32_t sample_type;
    uint32_t sample_bytes;
    AsioClient* owner;
    uint32_t owner_slot;
};

inline constexpr uint32_t kSlotAttached = 0x10000000;
inline constexpr uint32_t kSlotStarted = 0x20000000;

struct AsioChannelSlot {
    AsioDeviceEntry* entry;
    int32_t* halves[2][2];  // [left, right][half]: kernel addresses
    int32_t* ring;
    uint32_t flags;
    uint32_t ring_length;
};

// One open file of the ASIO device.
struct AsioTableView {
    SharedView* view;
    uint32_t process_id;
    void* block;  // the view's own copy: a driver buffer is seen by one process only
};
struct AsioFile {
    PendingQueue* reads;
    AsioTableView size_tables[4];
};

struct AsioSession {
    AsioSession* next;
    AsioClient* owner;
    CardInstance* cards[kMaxCards];  // the session's cards, each once
    uint32_t card_count;
    // A read-write view of each session card's DMA memory in the owner's process.
    void* views[kMaxCards];
    uint32_t view_process;
    uint32_t ready_mask;  // under the engine's spin lock
    ClockListEntry clocks[kAsioMaxClockEntries];
    uint32_t clock_count;
    int32_t current_clock;  // -1 none
    uint32_t rate;
    uint32_t rate_changed;  // under the engine's spin lock
    uint32_t new_rate;
    uint32_t holds_blocks;
    uint32_t owns_start_stop;
    volatile int32_t busy;
    kern::Mdl* lock_map_mdl;
    uint32_t* lock_map;  // set and cleared under the engine's spin lock
};

struct AsioClient {
    AsioClient* next;
    uint64_t handle;
    uint32_t state;
    uint32_t process_id;
    kern::FileObject* file;
    void* thread;  // referenced while held
    AsioSession* session;
    void* table_block;
    uint32_t table_bytes;
    SharedView* table_view;
    uint32_t preferred_size;
    uint32_t cookie;
    uint32_t priority;
    uint32_t client_rate;
    uint32_t rate_mode;  // 0 never set, 1 remembered, 2 applied
    uint32_t selection_mode;  // 1 dynamic, 2 fixed list
    uint32_t emulation;
    int32_t requested_clock;
    uint32_t record_count;
    uint32_t playback_count;
    AsioChannelSlot* slots;  // record slots first
    uint32_t buffers;
    uint32_t buffer_size;
    // Switch state, under the engine's spin lock.
    uint32_t running;
    uint32_t armed;
    uint32_t current_half;  // the half the host processes now
    uint32_t output_converted;  // output ready already converted the current half
    uint32_t last_rate;  // the last rate told to the host
    uint64_t position;
    uint64_t previous_time;
    uint64_t start_time;
};

struct AsioEngine {
    DriverGlobals* globals;
    kern::SpinLock lock;
    AsioDeviceEntry* devices;
    uint32_t record_total;  // channels of each direction
    uint32_t playback_total;
    AsioClient* clients;
    uint64_t next_handle;
    AsioSession* sessions;
    uint32_t session_count;
    uint32_t* size_table;  // contiguous, mapped read-only into hosts
    AsioSession* start_stop_owner;
    // What the sessions borrowed of each card's record, kept from the first change of a card
    // until the last session ends.
    CardInfo* saved[kMaxCards];
};

// A rate a host is told when nothing better is known: never 0.
inline constexpr uint32_t kAsioFallbackRate = 44100;

inline uint32_t SlotCount(const AsioClient* c) {
    return c->record_count + c->playback_count;
}
// A buffer size of the table: 32 to 2048 in steps of 16.
inline bool IsTableSize(uint32_t size) {
    return size >= kAsioMinBufferSize && size <= kAsioMaxBufferSize && size % kAsioBufferGranularity == 0;
}

// The engine, made on first need; none after unload.
AsioEngine* Engine();
AsioEngine* EngineOrCreate();
// Frees the engine object itself (its contents are gone by then).
void FreeAsioEngine();

// ---- Device registry and tables (registry.cpp) ----
AsioDeviceEntry* FindDevice(AsioEngine* engine, uint32_t id);
// The entry that holds channel `channel` of a direction for a dynamic selection.
AsioDeviceEntry* DeviceOfChannel(AsioEngine* engine, uint32_t is_record, uint32_t channel);
// The entry a client's channel names: its place in the client's list for a fixed selection, the
// driver-wide channel number otherwise.
AsioDeviceEntry* DeviceOfClientChannel(AsioEngine* engine, const AsioClient* client, uint32_t is_record,
                                       uint32_t channel);
uint32_t ChannelCounts(AsioEngine* engine, const AsioClient* client, uint32_t* outputs, uint32_t* inputs);
uint32_t BuildDeviceTable(AsioEngine* engine, AsioClient* client);
uint32_t BufferSizeTable(AsioEngine* engine, AsioFile* file, uint32_t process_id, AsioBufferSizeTableOutput* out);
void GroupName(AsioEngine* engine, char* out);
uint32_t GroupDeviceCount(AsioEngine* engine);
uint32_t GroupDevices(AsioEngine* engine, uint32_t* out, uint32_t capacity);
// Fills the lock map for the client; true when a word changed.
bool FillLockMap(AsioEngine* engine, const AsioClient* client, uint32_t* map);
void ReleaseFileTables(AsioFile* file);
CardInstance* CardOfNumber(AsioEngine* engine, uint32_t number);

// ---- Sessions, selection, rate and clock (session.cpp) ----
uint32_t InitClient(AsioEngine* engine, AsioClient* client, const AsioInitRecord& head, const uint32_t* ids);
uint32_t SelectDevices(AsioEngine* engine, AsioClient* client, const AsioInitRecord& head, const uint32_t* ids);
void ReleaseDevices(AsioEngine* engine, AsioClient* client);
void ExitClient(AsioEngine* engine, AsioClient* client);
uint32_t CanSampleRate(AsioEngine* engine, AsioClient* client, uint32_t rate);
uint32_t GetSampleRate(AsioEngine* engine, const AsioClient* client);
uint32_t SetSampleRate(AsioEngine* engine, AsioClient* client, uint32_t rate);
uint32_t SetClockSource(AsioEngine* engine, AsioClient* client, uint32_t index, AsioClockRatesOutput* out);
void Latencies(AsioEngine* engine, const AsioClient* client, uint32_t* input, uint32_t* output);
// The rate the session's cards actually run at, 0 when unknown.
uint32_t ActualRate(const AsioSession* session);
void SessionLostCard(AsioEngine* engine, AsioSession* session, CardInstance* card);
// Stops keeping a lock map up to date and unlocks the host's buffer.
void DropLockMap(AsioEngine* engine, AsioSession* session);

// ---- Buffers, start, stop and the switch (switch.cpp) ----
uint32_t CreateBuffers(AsioEngine* engine, AsioClient* client, uint32_t size, uint32_t count,
                       const AsioBufferRecord* records, AsioBufferRecord* replies);
void DisposeBuffers(AsioEngine* engine, AsioClient* client);
uint32_t StartClient(AsioEngine* engine, AsioClient* client);
void StopClient(AsioEngine* engine, AsioClient* client);
uint32_t OutputReady(AsioEngine* engine, AsioClient* client);
void SamplePosition(AsioEngine* engine, const AsioClient* client, AsioSamplePositionOutput* out);
// The card DPC's half: the hook of every registered card.
void RingHalf(CardCore* core, uint32_t half, uint32_t state);
// A read of the notification channel: queued, or failed at once.
kern::NtStatus QueueRead(AsioFile* file, kern::Irp* irp);

// The client's thread priority.
void SetClientPriority(AsioClient* client, uint32_t priority);

}  // namespace nelvo8
