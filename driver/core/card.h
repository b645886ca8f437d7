// The driver's object model: the driver-wide object, the card slots with their bring-up record,
// the operating-system side of a card (CardInstance) and its operating-system-independent core
// (CardCore). Each subsystem of the card core keeps its state here; its routines live in a file
// of their own.
#pragma once

#include <cstdint>

#include "driver/core/clock_types.h"
#include "driver/core/registers.h"
#include "driver/support/kernel_list.h"
#include "driver/support/spin_word.h"
#include "driver/core/transport_types.h"
#include "driver/support/work_queue.h"
#include "nelvo8/card_info.h"
#include "platform/kernel/kernel.h"

namespace nelvo8 {

constexpr int kMaxCards = 8;

// ---- Results of the card core: 1 = done, negative = what failed ----
enum StageCode : int32_t {
    kStageOk = 1,
    kStageNoCore = -8,
    kStageInterruptFailed = -25,
    kStageTooFewInterrupts = -26,
    kStageAsioRefused = -32,
    kStageStatusError = -35,
    kStageDmaHandshake = -37,
    kStageInvalidFirmware = -38,
};

// The four CardInfo words from offset 388 as the DMA engine takes them.
struct BlockRequest {
    int32_t blocks;
    int32_t accept_any_rev_id;
    int32_t force_fw_upload;
    int32_t loopback;
};
static_assert(sizeof(BlockRequest) == 16);

struct RegisterSlot {
    uint32_t id;
    volatile uint32_t* address;
    uint32_t shadow;
};

struct RegisterTable {
    RegisterSlot slots[kRegisterCount];
};

// ---- Bring-up record of a slot ----
struct CardInitState {
    int32_t card_id;
    int32_t init_stage;
    int32_t init_major;
    int32_t init_minor;
    kern::UnicodeString init_msg;  // points at a constant text
};

struct CardInstance;
struct CardCore;

// What the Plug and Play manager has asked of a card and not yet withdrawn.
struct CardPnpState {
    uint32_t remove_pending;
    uint32_t stop_pending;
};

struct CardSlot {
    kern::DeviceObject* pdo;
    kern::DeviceObject* stack_top;  // referenced
    kern::UnicodeString interface_link;
    CardInitState state;
    CardPnpState pnp;
};

// The driver-wide periodic timer that polls the started cards.
struct TimerService {
    kern::Dpc dpc;
    kern::Timer timer;
    uint32_t interval_us;
    volatile int32_t busy;
    uint32_t skipped_ticks;
    KernelList* cards;  // items hold a CardCore*
    volatile int32_t list_word;
    volatile int32_t wanting;
    uint32_t resolution_set;  // the 1 ms system timer resolution is asked for once
};

constexpr int kBufferSizeCount = 127;

// DMA values every card shares: the ring length is one for all cards.
struct DmaGlobals {
    uint32_t block_count;
    uint32_t ring_bytes;       // per channel: block count x 64
    int32_t asio_holders;      // ASIO sessions that hold the current block count
    uint32_t buffer_sizes[kBufferSizeCount];  // 32, 48, ... 2048 samples
};

struct SharedBufferRecord;
struct RegisterViewRecord;

struct DriverGlobals {
    kern::OsVersion os;
    kern::UnicodeString parameters_path;  // buffer of 255 characters
    char16_t parameters_path_buffer[256];
    kern::DriverObject* driver;
    kern::DeviceObject* system_device;
    kern::DeviceObject* asio_device;
    uint32_t wdma_min_mapping_size;
    kern::Mutex control_mutex;
    kern::Mutex stream_mutex;
    kern::Mutex card_start_mutex;
    // Sorted by card number; linked and unlinked under the control mutex, which every walk of
    // the list holds.
    CardInstance* cards;
    // Guards the links through which requests find a card (the card of a control device's or an
    // adapter device's descriptor) together with the card's request rundown: a card that goes
    // clears its links under this lock before it runs its requests down.
    kern::SpinLock card_lock;
    CardSlot slots[kMaxCards];
    kern::Mutex asio_mutex;
    kern::Event asio_event;
    TimerService timer_service;
    volatile int32_t core_count;
    // Buffers and register windows mapped into control programs (shared_memory.cpp).
    SharedBufferRecord* shared_buffers;
    RegisterViewRecord* register_views;
    uint32_t process_notify;  // the process-exit notice is registered
    uint32_t meter_attachments;  // numbers each meter attachment (under the control mutex)
    DmaGlobals dma;
    // One record per card number for the driver's life: a card that comes back with the same
    // number finds its settings again.
    CardInfo card_info[kMaxCards];
};

// ---- Control devices ----
using ControlDispatch = kern::NtStatus (*)(kern::DeviceObject* device, kern::Irp* irp);
using ControlLock = void (*)(void* context, int phase);

struct ControlDeviceDescriptor {
    uint32_t created;
    uint32_t device_type;
    uint32_t name_index;
    uint32_t reserved;
    const char16_t* name_stem;
    kern::UnicodeString symbolic_link;
    kern::DpcRoutine dpc_routine;
    ControlLock lock_routine;
    ControlDispatch handler;
    // What lock_routine gets: the driver's object for the system and ASIO devices, the card's
    // core for a card's control device.
    void* lock_context;
    CardInstance* card;  // the card a card's control device serves; none once the card is gone
};

// The extension of every control device and of each card's FDO: PortCls owns the first
// 512 bytes, the descriptor follows.
constexpr uint32_t kPortClsReserved = 512;
constexpr uint32_t kDeviceExtensionSize = 608;

// ---- The operating-system side of a card ----
struct CardResources {
    volatile uint32_t* registers;
    uint64_t register_start;  // bus address of the memory range
    uint32_t register_length;
    uint16_t memory_flags;
    uint32_t memory_count;
    uint32_t port_count;
    uint64_t port_start;
    uint32_t port_length;
    uint32_t interrupt_level;
    uint32_t interrupt_vector;
    uint64_t interrupt_affinity;
    uint16_t interrupt_flags;
    uint32_t interrupt_count;
};

struct CardInstance {
    uint32_t card_number;
    uint32_t slot;  // index of the CardSlot that holds the card's device
    HardwareIdentity identity;
    const char16_t* display_name;
    kern::UnicodeString registry_path;  // room for 255 characters
    char16_t registry_path_buffer[256];
    CardResources resources;
    kern::DmaAdapter* dma_adapter;
    kern::PhysicalAddress dma_logical;
    void* dma_virtual;
    uint32_t dma_size;
    uint32_t started;
    DriverGlobals* globals;
    kern::DeviceObject* fdo;
    kern::DeviceObject* control_device[2];
    CardCore* core;
    void* audio_adapter;
    // The MIDI filters registered at the first start; a restart binds them to the new core.
    void* midi_filters;
    // The wave filters, likewise registered once and bound to each new core.
    void* wave_filters;
    kern::SpinLock interrupt_lock;
    kern::InterruptObject* interrupt;
    uint32_t interrupt_connected;
    // Held by every request on the card while it is served. Run down while the card is brought
    // up, stopped or removed; open while it serves.
    kern::RundownRef requests;
    int64_t last_notification[4];
    CardInstance* prev;
    CardInstance* next;
};

// ---- The operating-system-independent core of a card ----

// The parts above the core (mixer and metering; wave audio and ASIO to come) keep their per-card
// state in a slot of the core, which holds it without knowing its type and hands it back to its
// release routine when the core goes.
enum CardPart : uint32_t {
    kPartMixer = 0,
    kPartMidi = 1,  // the MIDI ports and subdevices
    kPartWaveNodes = 2,  // which wave filter serves each pair couple's nodes
    kCardPartCount = 4,
};
struct CardPartSlot {
    void* state;
    void (*release)(CardCore* core, void* state);
};

// The core tells the parts above it what happened through the routines they register, never by
// name. Each kind passes two values of its own.
enum CardHookKind : uint32_t {
    kHookSpeedMode = 0,      // the speed mode changed: (new speed bits, old speed bits)
    kHookSourceSwitched,     // the clock switched its source: (new source, 0)
    kHookClockEvent,         // an event of the clock for the stream pairs: (code, value)
    kHookHousekeeping,       // a housekeeping run under the control mutex: (run number, 0)
    kHookSave,               // the card's settings are being saved: (0, 0)
    // The card DPC served a half of the ring, at dispatch level under the stream spin word:
    // (the half, the transport's state). The buffer switch of a session hangs here.
    kHookRingHalf,
    // The timer service reached the card on one of its ticks, at dispatch level under the
    // service's list word: (the card's tick count, 0). The MIDI input is polled here.
    kHookTimerTick,
    kCardHookCount,
};
using CardHookRoutine = void (*)(CardCore* core, uint32_t a, uint32_t b);
constexpr uint32_t kMaxHooksPerKind = 4;
struct CardHookList {
    CardHookRoutine routines[kMaxHooksPerKind];
    uint32_t count;
};
struct PositionCache {
    uint32_t ring_length;  // L, samples per channel
    uint32_t current;
    uint32_t previous;
    uint32_t advance;
    uint32_t current_valid;
    uint32_t advance_valid;
    uint32_t in_dpc;
    uint32_t state;  // 0 stopped, 1 halted, 2 running
};

struct InterruptCounters {
    uint32_t total;
    uint32_t counted_events;  // status bit kStatusCountedEvent
    uint32_t error_bits[4];  // status bits 0x1, 0x2, 0x4, 0x8
    uint32_t block;
    uint32_t missed_halves;
    uint32_t dpc_halves;
    uint32_t dpc_reentries;
};

// One value of the card's registry key as far as the driver read or wrote it: `known` is 0 when
// the key may not hold `value` (never read or written, no number when read, or a write that
// failed), so that the next save writes it whatever it is.
struct KeyWord {
    uint32_t value;
    uint32_t known;
};
// The card parameters' values of the card key, the MIDI output sources included (parameters.cpp).
inline constexpr int kCardKeyWords = 73;

struct CardCore {
    uint32_t card_number;
    CardInstance* instance;
    RegisterTable registers;
    // Guards every register shadow: each change of a shadow and the write of the word it makes
    // happen under it (register_access.cpp), so that two read-modify-writes of one control
    // register cannot lose each other's bits. A spin word, taken at dispatch level from passive
    // and dispatch callers (the stream spin word and the DMA lock may be held); it is innermost:
    // nothing else is taken while it is held. Not for the interrupt routine, which only reads.
    SpinWord register_lock;

    // DMA. `dma_lock` guards the run count, the handshake mark and what the DMA control
    // register's shadow (run and enable bits) says: they change together under it (dma.cpp),
    // from passive level (stream starts, ring changes, bring-up) and dispatch level (a pair's
    // stop under the stream spin word). Order: stream spin word, then `dma_lock`, then
    // `register_lock`. The start handshake itself runs outside the lock (it may take 450 ms):
    // `dma_handshake` marks it, and only its owner changes the DMA state meanwhile, except for
    // stops, which it takes into account when it ends.
    SpinWord dma_lock;
    volatile int32_t dma_run_count;  // under dma_lock
    uint32_t dma_handshake;          // under dma_lock: a start handshake is under way
    volatile int32_t dma_started;    // set by the start interrupt, cleared by the start and halt (interlocked)
    uint32_t current_half_index;
    uint32_t half_offset;
    PositionCache position;

    // Interrupts and DPC
    uint32_t mask_ours;
    uint32_t mask_block;
    uint32_t mask_half;
    uint32_t mask_start;
    InterruptCounters counters;
    uint32_t last_half_bit;
    volatile int32_t halves_pending;
    volatile int32_t dpc_entries;
    SpinWord stream_lock;

    // Timer service and worker
    volatile int32_t timer_suspend;
    uint32_t timer_ticks;
    WorkQueue* work_queue;
    uint32_t power_state;  // D0..D3
    uint32_t power_suspended;  // the power state holds one timer suspension (D2 or D3 reached)
    volatile int32_t housekeeping_runs;
    // One housekeeping job in flight at a time (interlocked): set by the tick that posts it,
    // cleared when the job ends or is dropped. A tick that finds it set posts nothing, so a
    // worker held up for a while finds one job waiting, not a pile of them.
    volatile int32_t housekeeping_posted;

    // Flags
    uint32_t hardware_ready;
    uint32_t started;
    int32_t last_stage_code;
    uint32_t accept_any_rev_id;
    uint32_t force_fw_upload;
    uint32_t dma_loopback;
    uint32_t constructed;

    // Clock, sync bus, transport and stream pairs
    Clock clock;
    SyncBusState sync_bus;
    Transport transport;
    WaveGroup groups[kWaveGroups];
    SpinWord serial_lock;  // the converters' serial port

    // What the parts above the core keep per card, and the routines they have it call.
    CardPartSlot parts[kCardPartCount];
    CardHookList hooks[kCardHookCount];

    kern::Mutex* control_mutex;
    CardInfo working_info;
    // The MIDI output sources live in the core, not in CardInfo; -1 = none.
    int32_t midi_out_source[3];
    // Open MIDI streams, which count among the card's users like the wave streams; changed
    // under the driver-wide stream mutex.
    volatile int32_t midi_streams;
    // What the card key holds of the card's parameters. A handle close saves them under the
    // driver-wide mutex, so a save writes only the values that differ from these.
    KeyWord key_words[kCardKeyWords];
    // The card's own clock and start/stop settings while a client borrows them (the ASIO
    // sessions): saves write these, never the borrowed ones. None when nothing is lent.
    const CardInfo* lent_info;
};

}  // namespace nelvo8
