// The ASIO device: the private protocol between the user-mode ASIO driver and the driver's ASIO
// engine. It has two channels on one open file of the ASIO control device: 29 numbered device
// control requests, and overlapped reads that the driver holds and completes one per buffer
// switch. Both sides build every byte from this header: records are packed and little-endian,
// each field at the offset the other side reads it from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nelvo8 {

// ---- The device and how the user side finds it ----
inline constexpr uint32_t kAsioDeviceType = 0xC216;
// Kernel name: "\Device\" + stem + the index in three digits ("\Device\nelvo8Asio000").
inline constexpr char16_t kAsioDeviceNameStem[] = u"nelvo8Asio";
// The driver lists its control devices' user-mode names as value names under this key (local
// machine, formatted with the service name); the user side takes the first name holding the mark
// and opens the path prefix + that name, read and write, not shared, overlapped.
inline constexpr char kAsioDevicesKeyFormat[] = "System\\CurrentControlSet\\Services\\%s\\Parameters\\Devices";
inline constexpr char kAsioDeviceNameMark[] = "Asio";
inline constexpr char kAsioDevicePathPrefix[] = "\\\\.\\";

// ---- Request codes ----
// Request i travels as function 0x800 + i with transfer method neither: the driver reads and
// writes the caller's buffers in place, after probing them. The access bits say what the request
// carries (write when it has an input, read when only an output); the driver decodes the function
// field alone, so a peer that sets other access bits still reaches the same request.
inline constexpr uint32_t kAsioMethodNeither = 3;
inline constexpr uint32_t kAsioAccessNone = 0;
inline constexpr uint32_t kAsioAccessRead = 1;   // only an output buffer
inline constexpr uint32_t kAsioAccessWrite = 2;  // an input buffer, with or without an output
inline constexpr uint32_t kAsioFirstFunction = 0x800;
inline constexpr uint32_t kAsioRequestCount = 29;
inline constexpr uint32_t kAsioLastFunction = kAsioFirstFunction + kAsioRequestCount - 1;
static_assert(kAsioLastFunction == 0x81C);

constexpr uint32_t AsioCtlCode(uint32_t index, uint32_t access) {
    return (kAsioDeviceType << 16) | (access << 14) | ((kAsioFirstFunction + index) << 2) | kAsioMethodNeither;
}
constexpr uint32_t AsioCtlDeviceType(uint32_t code) { return code >> 16; }
constexpr uint32_t AsioCtlAccess(uint32_t code) { return (code >> 14) & 3u; }
constexpr uint32_t AsioCtlFunction(uint32_t code) { return (code >> 2) & 0xFFFu; }
constexpr uint32_t AsioCtlMethod(uint32_t code) { return code & 3u; }

// The request a code names, read from its function field only; -1 when the function lies outside
// the protocol (the driver answers those with kAsioErrInvalidFunction).
constexpr int AsioRequestIndex(uint32_t code) {
    uint32_t function = AsioCtlFunction(code);
    if (function < kAsioFirstFunction || function > kAsioLastFunction) return -1;
    return static_cast<int>(function - kAsioFirstFunction);
}

inline constexpr uint32_t ASIOCTL_OPEN = 0xC2166003;
inline constexpr uint32_t ASIOCTL_CLOSE = 0xC216A007;
inline constexpr uint32_t ASIOCTL_GET_DEVICE_TABLE = 0xC216A00B;
inline constexpr uint32_t ASIOCTL_INIT = 0xC216A00F;
inline constexpr uint32_t ASIOCTL_EXIT = 0xC216A013;
inline constexpr uint32_t ASIOCTL_GET_CHANNELS = 0xC216A017;
inline constexpr uint32_t ASIOCTL_GET_BUFFER_SIZE = 0xC216A01B;
inline constexpr uint32_t ASIOCTL_GET_LATENCIES = 0xC216A01F;
inline constexpr uint32_t ASIOCTL_CAN_SAMPLE_RATE = 0xC216A023;
inline constexpr uint32_t ASIOCTL_GET_SAMPLE_RATE = 0xC216A027;
inline constexpr uint32_t ASIOCTL_SET_SAMPLE_RATE = 0xC216A02B;
inline constexpr uint32_t ASIOCTL_GET_CLOCK_SOURCES = 0xC216A02F;
inline constexpr uint32_t ASIOCTL_SET_CLOCK_SOURCE = 0xC216A033;
inline constexpr uint32_t ASIOCTL_GET_SAMPLE_POSITION = 0xC216A037;
inline constexpr uint32_t ASIOCTL_GET_CHANNEL_INFO = 0xC216A03B;
inline constexpr uint32_t ASIOCTL_CREATE_BUFFERS = 0xC216A03F;
inline constexpr uint32_t ASIOCTL_DISPOSE_BUFFERS = 0xC216A043;
inline constexpr uint32_t ASIOCTL_START = 0xC216A047;
inline constexpr uint32_t ASIOCTL_STOP = 0xC216A04B;
inline constexpr uint32_t ASIOCTL_INPUT_MONITOR = 0xC216A04F;
inline constexpr uint32_t ASIOCTL_GET_GROUP_COUNT = 0xC216A053;
inline constexpr uint32_t ASIOCTL_GET_GROUP = 0xC216A057;
inline constexpr uint32_t ASIOCTL_GET_GROUP_DEVICES = 0xC216A05B;
inline constexpr uint32_t ASIOCTL_GET_BUFFER_SIZE_TABLE = 0xC216A05F;
inline constexpr uint32_t ASIOCTL_OUTPUT_READY = 0xC216A063;
inline constexpr uint32_t ASIOCTL_SELECT_DEVICES = 0xC216A067;
inline constexpr uint32_t ASIOCTL_RELEASE_DEVICES = 0xC216A06B;
inline constexpr uint32_t ASIOCTL_GET_LOCK_MAP = 0xC216A06F;
inline constexpr uint32_t ASIOCTL_SET_LOCK_MAP_BUFFER = 0xC216A073;

// Only the open carries no input (its output is the new handle); every other request has one.
static_assert(ASIOCTL_OPEN == AsioCtlCode(0, kAsioAccessRead));
static_assert(ASIOCTL_CLOSE == AsioCtlCode(1, kAsioAccessWrite));
static_assert(ASIOCTL_GET_DEVICE_TABLE == AsioCtlCode(2, kAsioAccessWrite));
static_assert(ASIOCTL_INIT == AsioCtlCode(3, kAsioAccessWrite));
static_assert(ASIOCTL_EXIT == AsioCtlCode(4, kAsioAccessWrite));
static_assert(ASIOCTL_GET_CHANNELS == AsioCtlCode(5, kAsioAccessWrite));
static_assert(ASIOCTL_GET_BUFFER_SIZE == AsioCtlCode(6, kAsioAccessWrite));
static_assert(ASIOCTL_GET_LATENCIES == AsioCtlCode(7, kAsioAccessWrite));
static_assert(ASIOCTL_CAN_SAMPLE_RATE == AsioCtlCode(8, kAsioAccessWrite));
static_assert(ASIOCTL_GET_SAMPLE_RATE == AsioCtlCode(9, kAsioAccessWrite));
static_assert(ASIOCTL_SET_SAMPLE_RATE == AsioCtlCode(10, kAsioAccessWrite));
static_assert(ASIOCTL_GET_CLOCK_SOURCES == AsioCtlCode(11, kAsioAccessWrite));
static_assert(ASIOCTL_SET_CLOCK_SOURCE == AsioCtlCode(12, kAsioAccessWrite));
static_assert(ASIOCTL_GET_SAMPLE_POSITION == AsioCtlCode(13, kAsioAccessWrite));
static_assert(ASIOCTL_GET_CHANNEL_INFO == AsioCtlCode(14, kAsioAccessWrite));
static_assert(ASIOCTL_CREATE_BUFFERS == AsioCtlCode(15, kAsioAccessWrite));
static_assert(ASIOCTL_DISPOSE_BUFFERS == AsioCtlCode(16, kAsioAccessWrite));
static_assert(ASIOCTL_START == AsioCtlCode(17, kAsioAccessWrite));
static_assert(ASIOCTL_STOP == AsioCtlCode(18, kAsioAccessWrite));
static_assert(ASIOCTL_INPUT_MONITOR == AsioCtlCode(19, kAsioAccessWrite));
static_assert(ASIOCTL_GET_GROUP_COUNT == AsioCtlCode(20, kAsioAccessWrite));
static_assert(ASIOCTL_GET_GROUP == AsioCtlCode(21, kAsioAccessWrite));
static_assert(ASIOCTL_GET_GROUP_DEVICES == AsioCtlCode(22, kAsioAccessWrite));
static_assert(ASIOCTL_GET_BUFFER_SIZE_TABLE == AsioCtlCode(23, kAsioAccessWrite));
static_assert(ASIOCTL_OUTPUT_READY == AsioCtlCode(24, kAsioAccessWrite));
static_assert(ASIOCTL_SELECT_DEVICES == AsioCtlCode(25, kAsioAccessWrite));
static_assert(ASIOCTL_RELEASE_DEVICES == AsioCtlCode(26, kAsioAccessWrite));
static_assert(ASIOCTL_GET_LOCK_MAP == AsioCtlCode(27, kAsioAccessWrite));
static_assert(ASIOCTL_SET_LOCK_MAP_BUFFER == AsioCtlCode(28, kAsioAccessWrite));

// The codes by request index, for dispatch tables and peers that walk them.
inline constexpr uint32_t kAsioRequestCodes[kAsioRequestCount] = {
    ASIOCTL_OPEN,                  ASIOCTL_CLOSE,           ASIOCTL_GET_DEVICE_TABLE,
    ASIOCTL_INIT,                  ASIOCTL_EXIT,            ASIOCTL_GET_CHANNELS,
    ASIOCTL_GET_BUFFER_SIZE,       ASIOCTL_GET_LATENCIES,   ASIOCTL_CAN_SAMPLE_RATE,
    ASIOCTL_GET_SAMPLE_RATE,       ASIOCTL_SET_SAMPLE_RATE, ASIOCTL_GET_CLOCK_SOURCES,
    ASIOCTL_SET_CLOCK_SOURCE,      ASIOCTL_GET_SAMPLE_POSITION, ASIOCTL_GET_CHANNEL_INFO,
    ASIOCTL_CREATE_BUFFERS,        ASIOCTL_DISPOSE_BUFFERS, ASIOCTL_START,
    ASIOCTL_STOP,                  ASIOCTL_INPUT_MONITOR,   ASIOCTL_GET_GROUP_COUNT,
    ASIOCTL_GET_GROUP,             ASIOCTL_GET_GROUP_DEVICES, ASIOCTL_GET_BUFFER_SIZE_TABLE,
    ASIOCTL_OUTPUT_READY,          ASIOCTL_SELECT_DEVICES,  ASIOCTL_RELEASE_DEVICES,
    ASIOCTL_GET_LOCK_MAP,          ASIOCTL_SET_LOCK_MAP_BUFFER,
};

// ---- Error numbers the request handlers return (system error numbers) ----
// A request that takes a handle checks, in order: input present (kAsioErrInvalidParameter), input
// long enough (kAsioErrTooShort), handle known on this file and process (kAsioErrInvalidHandle);
// then, where it has an output, output present and long enough, with the same two numbers.
inline constexpr uint32_t kAsioErrSuccess = 0;
inline constexpr uint32_t kAsioErrInvalidFunction = 1;     // function outside the protocol
inline constexpr uint32_t kAsioErrInvalidHandle = 6;       // handle not issued, or not this file's
inline constexpr uint32_t kAsioErrNoMemory = 14;
inline constexpr uint32_t kAsioErrNoBuffers = 21;          // start without buffers
inline constexpr uint32_t kAsioErrBadBufferSize = 24;      // size invalid or block length refused
inline constexpr uint32_t kAsioErrRateInUse = 32;          // another user's running stream
inline constexpr uint32_t kAsioErrUnknownDevice = 55;      // identifier names no device
inline constexpr uint32_t kAsioErrClockRefused = 82;       // clock source switch refused
inline constexpr uint32_t kAsioErrAlreadyExists = 85;      // client, selection or buffers exist
inline constexpr uint32_t kAsioErrInvalidParameter = 87;   // buffer missing or failing its probe
inline constexpr uint32_t kAsioErrDevicesUnavailable = 101;  // too few devices, or a pair will not open
inline constexpr uint32_t kAsioErrDeviceOwned = 106;       // owned by another client
inline constexpr uint32_t kAsioErrNotOffered = 120;        // output ready without format emulation
inline constexpr uint32_t kAsioErrTooShort = 195;          // input or output under its length
inline constexpr uint32_t kAsioErrNoDevices = 232;
inline constexpr uint32_t kAsioErrBadAddress = 487;        // null reference, buffer not lockable
inline constexpr uint32_t kAsioErrNoClientList = 1009;
inline constexpr uint32_t kAsioErrAlreadyRunning = 1056;   // turned into success by the start
inline constexpr uint32_t kAsioErrNoSuchIndex = 1413;      // channel, clock source or group
inline constexpr uint32_t kAsioErrMappingFailed = 1450;    // mapping into the caller, session setup
inline constexpr uint32_t kAsioErrBadPriority = 1800;      // thread priority above the highest
inline constexpr uint32_t kAsioErrDeviceInUse = 2404;      // a pair refuses to be attached
inline constexpr uint32_t kAsioErrNoClockList = 4002;

// ---- Completion statuses ----
// The dispatcher completes each request with the status its handler's error number maps to here;
// the user side receives the error number the system's status conversion makes of that status
// (`seen`), which is not always the one the handler returned: 101 and 106 arrive as 2404, 120
// as 1, and every number the table does not list as 31.
struct AsioStatusMapping {
    uint32_t error;
    uint32_t status;
    uint32_t seen;
};

inline constexpr uint32_t kAsioStatusSuccess = 0x00000000;
inline constexpr uint32_t kAsioStatusUnsuccessful = 0xC0000001;  // every number not listed
inline constexpr uint32_t kAsioSeenUnsuccessful = 31;

inline constexpr AsioStatusMapping kAsioStatusMap[] = {
    {kAsioErrSuccess, kAsioStatusSuccess, 0},
    {kAsioErrInvalidFunction, 0xC00000AF, 1},      // illegal function
    {kAsioErrInvalidHandle, 0xC0000008, 6},        // invalid handle
    {kAsioErrNoMemory, 0xC0000087, 14},            // section not extended
    {kAsioErrNoBuffers, 0xC00000A3, 21},           // device not ready
    {kAsioErrBadBufferSize, 0xC0000004, 24},       // info length mismatch
    {kAsioErrRateInUse, 0xC0000043, 32},           // sharing violation
    {kAsioErrUnknownDevice, 0xC00000C0, 55},       // device does not exist
    {kAsioErrInvalidParameter, 0xC000000D, 87},    // invalid parameter
    {kAsioErrDevicesUnavailable, 0xC0000108, 2404},  // connection in use
    {kAsioErrDeviceOwned, 0xC0000108, 2404},       // connection in use
    {kAsioErrDeviceInUse, 0xC0000108, 2404},       // connection in use
    {kAsioErrNotOffered, 0xC0000002, 1},           // not implemented
    {kAsioErrNoDevices, 0xC00000D9, 232},          // pipe empty
    {kAsioErrBadAddress, 0xC0000018, 487},         // conflicting addresses
    {kAsioErrNoClientList, 0xC000014C, 1009},      // registry corrupt
    {kAsioErrAlreadyRunning, 0xC000010E, 1056},    // image already loaded
    {kAsioErrMappingFailed, 0xC000009A, 1450},     // insufficient resources
};

// The row of `error`, or kAsioStatusMapRows when the table does not list it.
inline constexpr std::size_t kAsioStatusMapRows = sizeof(kAsioStatusMap) / sizeof(kAsioStatusMap[0]);
constexpr std::size_t FindAsioStatusMapping(uint32_t error) {
    std::size_t row = 0;
    while (row < kAsioStatusMapRows && kAsioStatusMap[row].error != error) ++row;
    return row;
}

// The status a request completes with when its handler returned `error`.
constexpr uint32_t AsioCompletionStatus(uint32_t error) {
    std::size_t row = FindAsioStatusMapping(error);
    return row < kAsioStatusMapRows ? kAsioStatusMap[row].status : kAsioStatusUnsuccessful;
}

// The error number the user side receives for a handler's `error`.
constexpr uint32_t AsioSeenError(uint32_t error) {
    std::size_t row = FindAsioStatusMapping(error);
    return row < kAsioStatusMapRows ? kAsioStatusMap[row].seen : kAsioSeenUnsuccessful;
}

static_assert(AsioCompletionStatus(kAsioErrSuccess) == kAsioStatusSuccess);
static_assert(AsioCompletionStatus(kAsioErrTooShort) == kAsioStatusUnsuccessful);

// ---- Devices ----
// Every stereo pair of every card is one device, named by an identifier that the user side keeps
// in its settings; both sides build and read it here.
inline constexpr uint32_t kAsioDeviceIdBase = 0xD86000u << 7;
static_assert(kAsioDeviceIdBase == 0x6C300000);
inline constexpr uint32_t kAsioRecord = 0;    // direction of a device and of its identifier bit
inline constexpr uint32_t kAsioPlayback = 1;
inline constexpr uint32_t kAsioDeviceChannels = 2;  // left (even channel number), right (odd)
inline constexpr uint32_t kAsioDeviceNameBytes = 32;

constexpr uint32_t AsioDeviceId(uint32_t card, uint32_t wave_group, uint32_t direction, uint32_t pair) {
    return kAsioDeviceIdBase | (card & 0xFu) << 12 | (wave_group & 0xFu) << 8 | (direction & 1u) << 7 |
           (pair & 0x7Fu);
}
constexpr uint32_t AsioDeviceIdCard(uint32_t id) { return (id >> 12) & 0xFu; }
constexpr uint32_t AsioDeviceIdWaveGroup(uint32_t id) { return (id >> 8) & 0xFu; }
constexpr uint32_t AsioDeviceIdDirection(uint32_t id) { return (id >> 7) & 1u; }
constexpr uint32_t AsioDeviceIdPair(uint32_t id) { return id & 0x7Fu; }
constexpr bool IsAsioDeviceId(uint32_t id) { return (id & 0xFFFF0000u) == kAsioDeviceIdBase; }

// ---- Sample types (channel info) ----
inline constexpr int32_t kAsioSampleUnknown = -1;
inline constexpr int32_t kAsioSampleInt16 = 16;
inline constexpr int32_t kAsioSampleInt24 = 17;      // packed in 3 bytes
inline constexpr int32_t kAsioSampleInt32 = 18;
inline constexpr int32_t kAsioSampleFloat32 = 19;
inline constexpr int32_t kAsioSampleFloat64 = 20;
inline constexpr int32_t kAsioSampleInt32Of16 = 24;  // right-justified in 32 bits
inline constexpr int32_t kAsioSampleInt32Of18 = 25;
inline constexpr int32_t kAsioSampleInt32Of20 = 26;
inline constexpr int32_t kAsioSampleInt32Of24 = 27;  // the card's rings; kAsioSampleInt32 under emulation

// ---- Limits and fixed values ----
inline constexpr uint32_t kAsioHandleBytes = 8;
inline constexpr uint32_t kAsioMinBufferSize = 32;
inline constexpr uint32_t kAsioMaxBufferSize = 2048;
inline constexpr uint32_t kAsioBufferGranularity = 16;
inline constexpr uint32_t kAsioDefaultBufferSize = 800;
inline constexpr uint32_t kAsioBufferSizeTableEntries = 127;  // 32, 48 ... 2048
static_assert(kAsioBufferSizeTableEntries ==
              (kAsioMaxBufferSize - kAsioMinBufferSize) / kAsioBufferGranularity + 1);
inline constexpr uint32_t kAsioMaxPriority = 31;
inline constexpr int32_t kAsioDefaultClockSource = -1;
inline constexpr uint32_t kAsioDynamicSelection = 0;  // device count of an init record
inline constexpr uint32_t kAsioFormatEmulation = 1;
inline constexpr uint32_t kAsioDeviceGroupCount = 1;
inline constexpr uint32_t kAsioGroupNameBytes = 64;
inline constexpr uint32_t kAsioClockNameBytes = 32;
inline constexpr uint32_t kAsioPendingReads = 8;  // reads the user side keeps queued

// Client states; a client is removed by ASIOCTL_CLOSE or by cleanup of its file.
inline constexpr uint32_t kAsioClientOpen = 1;
inline constexpr uint32_t kAsioClientInitialising = 2;
inline constexpr uint32_t kAsioClientInitialised = 3;
inline constexpr uint32_t kAsioClientExited = 4;

// Lock map: per channel the lock state of the clock source that drives the channel's card.
inline constexpr uint32_t kAsioLockMapChannels = 512;  // per direction
inline constexpr uint32_t kAsioLockUnknown = 0;
inline constexpr uint32_t kAsioLockNotLocked = 1;
inline constexpr uint32_t kAsioLocked = 2;  // internal clocks count as locked
inline constexpr uint32_t kAsioLockMapUnchanged = 1;
inline constexpr uint32_t kAsioLockMapChanged = 2;

// Notifications.
inline constexpr uint32_t kAsioNotificationKind = 0x40005;
inline constexpr uint32_t kAsioReadHeaderBytes = 16;  // shorter reads fail at once
inline constexpr uint32_t kAsioNotificationPayloadBytes = 40;

#pragma pack(push, 1)

// ---- Inputs ----

// Requests 1, 4..7, 9, 13, 14, 16..18, 20, 24, 26, 27: the client handle alone.
struct AsioHandleInput {
    uint64_t handle;
};
static_assert(sizeof(AsioHandleInput) == 8);
static_assert(offsetof(AsioHandleInput, handle) == 0);

// ASIOCTL_GET_DEVICE_TABLE: a nonzero refresh builds and maps a new table.
struct AsioDeviceTableInput {
    uint64_t handle;
    uint32_t refresh;
};
static_assert(sizeof(AsioDeviceTableInput) == 12);
static_assert(offsetof(AsioDeviceTableInput, handle) == 0);
static_assert(offsetof(AsioDeviceTableInput, refresh) == 8);

// ASIOCTL_CAN_SAMPLE_RATE and ASIOCTL_SET_SAMPLE_RATE.
struct AsioSampleRateInput {
    uint64_t handle;
    uint32_t rate;
};
static_assert(sizeof(AsioSampleRateInput) == 12);
static_assert(offsetof(AsioSampleRateInput, handle) == 0);
static_assert(offsetof(AsioSampleRateInput, rate) == 8);

// ASIOCTL_GET_CLOCK_SOURCES: the output length alone bounds the answer; capacity is not read.
struct AsioClockSourcesInput {
    uint64_t handle;
    uint32_t capacity;
};
static_assert(sizeof(AsioClockSourcesInput) == 12);
static_assert(offsetof(AsioClockSourcesInput, handle) == 0);
static_assert(offsetof(AsioClockSourcesInput, capacity) == 8);

// ASIOCTL_SET_CLOCK_SOURCE: an entry number of the client's clock source list.
struct AsioClockSourceInput {
    uint64_t handle;
    uint32_t index;
};
static_assert(sizeof(AsioClockSourceInput) == 12);
static_assert(offsetof(AsioClockSourceInput, handle) == 0);
static_assert(offsetof(AsioClockSourceInput, index) == 8);

// ASIOCTL_GET_GROUP and ASIOCTL_GET_GROUP_DEVICES.
struct AsioGroupInput {
    uint64_t handle;
    uint32_t group;
};
static_assert(sizeof(AsioGroupInput) == 12);
static_assert(offsetof(AsioGroupInput, handle) == 0);
static_assert(offsetof(AsioGroupInput, group) == 8);

// ASIOCTL_CREATE_BUFFERS; the output holds `count` AsioBufferRecords.
struct AsioCreateBuffersInput {
    uint64_t handle;
    uint32_t count;
    uint32_t buffer_size;  // samples per half
};
static_assert(sizeof(AsioCreateBuffersInput) == 16);
static_assert(offsetof(AsioCreateBuffersInput, handle) == 0);
static_assert(offsetof(AsioCreateBuffersInput, count) == 8);
static_assert(offsetof(AsioCreateBuffersInput, buffer_size) == 12);

// ASIOCTL_INPUT_MONITOR: the address, in the caller, of an AsioInputMonitorRecord.
struct AsioInputMonitorInput {
    uint64_t handle;
    uint64_t record;
};
static_assert(sizeof(AsioInputMonitorInput) == 16);
static_assert(offsetof(AsioInputMonitorInput, handle) == 0);
static_assert(offsetof(AsioInputMonitorInput, record) == 8);

// The host's input-monitor record the request above points to.
struct AsioInputMonitorRecord {
    int32_t input;  // -1: all inputs, which succeeds at once
    int32_t output;
    int32_t gain;
    uint32_t state;
    int32_t pan;
};
static_assert(sizeof(AsioInputMonitorRecord) == 20);
static_assert(offsetof(AsioInputMonitorRecord, input) == 0);
static_assert(offsetof(AsioInputMonitorRecord, output) == 4);
static_assert(offsetof(AsioInputMonitorRecord, gain) == 8);
static_assert(offsetof(AsioInputMonitorRecord, state) == 12);
static_assert(offsetof(AsioInputMonitorRecord, pan) == 16);

// ASIOCTL_SET_LOCK_MAP_BUFFER: a 4100-byte AsioLockMap in the caller, 0 to drop the one held.
struct AsioLockMapBufferInput {
    uint64_t handle;
    uint64_t buffer;
};
static_assert(sizeof(AsioLockMapBufferInput) == 16);
static_assert(offsetof(AsioLockMapBufferInput, handle) == 0);
static_assert(offsetof(AsioLockMapBufferInput, buffer) == 8);

// ASIOCTL_INIT and ASIOCTL_SELECT_DEVICES (which reads only the handle, rate, clock source, count
// and identifiers). `device_count` identifiers follow the head from offset 44; the record is at
// least AsioInitRecordBytes(device_count) long.
struct AsioInitRecord {
    uint64_t handle;
    uint64_t notification;  // the user side's routine; the driver only requires it nonzero
    uint32_t cookie;        // echoed in every notification
    uint32_t priority;      // 0..kAsioMaxPriority, for the calling thread while running
    uint32_t buffer_size;   // requested, in samples
    uint32_t sample_rate;   // preferred, in Hz
    int32_t clock_source;   // preferred source entry, kAsioDefaultClockSource for the driver's
    uint32_t format_emulation;  // kAsioFormatEmulation: 24-in-32 channels presented as 32-bit
    uint32_t device_count;      // kAsioDynamicSelection: devices chosen when buffers are made
};
static_assert(sizeof(AsioInitRecord) == 44);
static_assert(offsetof(AsioInitRecord, handle) == 0);
static_assert(offsetof(AsioInitRecord, notification) == 8);
static_assert(offsetof(AsioInitRecord, cookie) == 16);
static_assert(offsetof(AsioInitRecord, priority) == 20);
static_assert(offsetof(AsioInitRecord, buffer_size) == 24);
static_assert(offsetof(AsioInitRecord, sample_rate) == 28);
static_assert(offsetof(AsioInitRecord, clock_source) == 32);
static_assert(offsetof(AsioInitRecord, format_emulation) == 36);
static_assert(offsetof(AsioInitRecord, device_count) == 40);

inline constexpr uint32_t kAsioInitIdsOffset = 44;
inline constexpr uint32_t kAsioInitMinBytes = 48;
static_assert(kAsioInitIdsOffset == sizeof(AsioInitRecord));

// Bytes an init record with `device_count` identifiers must at least have; 0 when the count
// cannot be carried in a 32-bit length.
constexpr uint32_t AsioInitRecordBytes(uint32_t device_count) {
    if (device_count > (0xFFFFFFFFu - kAsioInitIdsOffset) / 4) return 0;
    uint32_t bytes = kAsioInitIdsOffset + 4 * device_count;
    return bytes < kAsioInitMinBytes ? kAsioInitMinBytes : bytes;
}

// ---- Outputs ----

// ASIOCTL_OPEN: the new client handle.
struct AsioHandleOutput {
    uint64_t handle;
};
static_assert(sizeof(AsioHandleOutput) == 8);
static_assert(offsetof(AsioHandleOutput, handle) == 0);

// ASIOCTL_GET_DEVICE_TABLE: the table's address in the caller.
struct AsioAddressOutput {
    uint64_t address;
};
static_assert(sizeof(AsioAddressOutput) == 8);
static_assert(offsetof(AsioAddressOutput, address) == 0);

// ASIOCTL_CAN_SAMPLE_RATE (1 or 0), ASIOCTL_GET_SAMPLE_RATE (Hz), ASIOCTL_GET_GROUP_COUNT.
struct AsioWordOutput {
    uint32_t value;
};
static_assert(sizeof(AsioWordOutput) == 4);
static_assert(offsetof(AsioWordOutput, value) == 0);

// ASIOCTL_GET_CHANNELS: outputs first.
struct AsioChannelsOutput {
    uint32_t outputs;
    uint32_t inputs;
};
static_assert(sizeof(AsioChannelsOutput) == 8);
static_assert(offsetof(AsioChannelsOutput, outputs) == 0);
static_assert(offsetof(AsioChannelsOutput, inputs) == 4);

// ASIOCTL_GET_BUFFER_SIZE, in samples.
struct AsioBufferSizeOutput {
    uint32_t minimum;
    uint32_t maximum;
    uint32_t preferred;
    uint32_t granularity;
};
static_assert(sizeof(AsioBufferSizeOutput) == 16);
static_assert(offsetof(AsioBufferSizeOutput, minimum) == 0);
static_assert(offsetof(AsioBufferSizeOutput, maximum) == 4);
static_assert(offsetof(AsioBufferSizeOutput, preferred) == 8);
static_assert(offsetof(AsioBufferSizeOutput, granularity) == 12);

// ASIOCTL_GET_LATENCIES, in samples.
struct AsioLatenciesOutput {
    uint32_t input;
    uint32_t output;
};
static_assert(sizeof(AsioLatenciesOutput) == 8);
static_assert(offsetof(AsioLatenciesOutput, input) == 0);
static_assert(offsetof(AsioLatenciesOutput, output) == 4);

// ASIOCTL_SET_CLOCK_SOURCE: the rates after the switch.
struct AsioClockRatesOutput {
    uint32_t client_rate;
    uint32_t actual_rate;
};
static_assert(sizeof(AsioClockRatesOutput) == 8);
static_assert(offsetof(AsioClockRatesOutput, client_rate) == 0);
static_assert(offsetof(AsioClockRatesOutput, actual_rate) == 4);

// ASIOCTL_GET_SAMPLE_POSITION: the values of the last buffer switch, zeros when not running.
struct AsioSamplePositionOutput {
    uint64_t position;  // samples per channel since start
    uint64_t time;      // nanoseconds of the performance counter
};
static_assert(sizeof(AsioSamplePositionOutput) == 16);
static_assert(offsetof(AsioSamplePositionOutput, position) == 0);
static_assert(offsetof(AsioSamplePositionOutput, time) == 8);

// The device table that ASIOCTL_GET_DEVICE_TABLE maps read-only into the caller: this head, then
// the record entries, then the playback entries. The two addresses are in the caller.
struct AsioDeviceTableHead {
    uint32_t record_count;
    uint32_t playback_count;
    uint64_t record_entries;
    uint64_t playback_entries;
};
static_assert(sizeof(AsioDeviceTableHead) == 24);
static_assert(offsetof(AsioDeviceTableHead, record_count) == 0);
static_assert(offsetof(AsioDeviceTableHead, playback_count) == 4);
static_assert(offsetof(AsioDeviceTableHead, record_entries) == 8);
static_assert(offsetof(AsioDeviceTableHead, playback_entries) == 16);

struct AsioDeviceTableEntry {
    uint32_t direction;  // kAsioRecord or kAsioPlayback
    uint32_t device_id;
    uint64_t reference;  // the driver's, opaque
    uint32_t channels;   // kAsioDeviceChannels
    uint32_t reserved;   // zero
    char name[kAsioDeviceNameBytes];  // the pair's name, zero-padded, not always terminated
};
static_assert(sizeof(AsioDeviceTableEntry) == 56);
static_assert(offsetof(AsioDeviceTableEntry, direction) == 0);
static_assert(offsetof(AsioDeviceTableEntry, device_id) == 4);
static_assert(offsetof(AsioDeviceTableEntry, reference) == 8);
static_assert(offsetof(AsioDeviceTableEntry, channels) == 16);
static_assert(offsetof(AsioDeviceTableEntry, reserved) == 20);
static_assert(offsetof(AsioDeviceTableEntry, name) == 24);

constexpr uint64_t AsioDeviceTableBytes(uint32_t record_count, uint32_t playback_count) {
    return sizeof(AsioDeviceTableHead) +
           sizeof(AsioDeviceTableEntry) * (uint64_t{record_count} + uint64_t{playback_count});
}

// ASIOCTL_GET_CLOCK_SOURCES answers as many of these as the output holds, up to the list's end.
// The layout is the host interface's clock-source record.
struct AsioClockSourceRecord {
    uint32_t index;
    int32_t associated_channel;  // always -1
    int32_t associated_group;    // always -1
    uint32_t is_current;
    char name[kAsioClockNameBytes];  // zero-terminated
};
static_assert(sizeof(AsioClockSourceRecord) == 48);
static_assert(offsetof(AsioClockSourceRecord, index) == 0);
static_assert(offsetof(AsioClockSourceRecord, associated_channel) == 4);
static_assert(offsetof(AsioClockSourceRecord, associated_group) == 8);
static_assert(offsetof(AsioClockSourceRecord, is_current) == 12);
static_assert(offsetof(AsioClockSourceRecord, name) == 16);

// ASIOCTL_GET_CHANNEL_INFO: the caller fills channel and is_input in the output buffer. Up to
// `name` the layout is the host interface's channel-info record; the device identifier is ours.
struct AsioChannelInfoRecord {
    uint32_t channel;
    uint32_t is_input;
    uint32_t is_active;
    uint32_t group;        // 0
    int32_t sample_type;   // kAsioSample...
    char name[32];
    uint32_t device_id;
};
static_assert(sizeof(AsioChannelInfoRecord) == 56);
static_assert(offsetof(AsioChannelInfoRecord, channel) == 0);
static_assert(offsetof(AsioChannelInfoRecord, is_input) == 4);
static_assert(offsetof(AsioChannelInfoRecord, is_active) == 8);
static_assert(offsetof(AsioChannelInfoRecord, group) == 12);
static_assert(offsetof(AsioChannelInfoRecord, sample_type) == 16);
static_assert(offsetof(AsioChannelInfoRecord, name) == 20);
static_assert(offsetof(AsioChannelInfoRecord, device_id) == 52);

// ASIOCTL_CREATE_BUFFERS, one per channel: the caller fills is_input and channel, the driver the
// addresses, in the caller, of the two halves. The layout is the host interface's buffer-info record.
struct AsioBufferRecord {
    uint32_t is_input;
    uint32_t channel;
    uint64_t half[2];
};
static_assert(sizeof(AsioBufferRecord) == 24);
static_assert(offsetof(AsioBufferRecord, is_input) == 0);
static_assert(offsetof(AsioBufferRecord, channel) == 4);
static_assert(offsetof(AsioBufferRecord, half) == 8);

// ASIOCTL_GET_GROUP.
struct AsioDeviceGroupRecord {
    uint32_t device_count;
    char name[kAsioGroupNameBytes];
};
static_assert(sizeof(AsioDeviceGroupRecord) == 68);
static_assert(offsetof(AsioDeviceGroupRecord, device_count) == 0);
static_assert(offsetof(AsioDeviceGroupRecord, name) == 4);

// ASIOCTL_GET_BUFFER_SIZE_TABLE: a read-only view, in the caller, of kAsioBufferSizeTableEntries
// sizes (u32); the address is 0 when there is no table.
struct AsioBufferSizeTableOutput {
    uint32_t entries;
    uint64_t table;  // not 8-byte aligned
    uint32_t smallest;
    uint32_t largest;
};
static_assert(sizeof(AsioBufferSizeTableOutput) == 20);
static_assert(offsetof(AsioBufferSizeTableOutput, entries) == 0);
static_assert(offsetof(AsioBufferSizeTableOutput, table) == 4);
static_assert(offsetof(AsioBufferSizeTableOutput, smallest) == 12);
static_assert(offsetof(AsioBufferSizeTableOutput, largest) == 16);

// ASIOCTL_GET_LOCK_MAP, and the buffer ASIOCTL_SET_LOCK_MAP_BUFFER registers. Entries hold
// kAsioLocked, kAsioLockNotLocked or kAsioLockUnknown; `changed` is written last.
struct AsioLockMap {
    uint32_t changed;  // kAsioLockMapChanged or kAsioLockMapUnchanged
    uint32_t inputs[kAsioLockMapChannels];
    uint32_t outputs[kAsioLockMapChannels];
};
static_assert(sizeof(AsioLockMap) == 4100);
static_assert(offsetof(AsioLockMap, changed) == 0);
static_assert(offsetof(AsioLockMap, inputs) == 4);        // word 1
static_assert(offsetof(AsioLockMap, outputs) == 513 * 4);  // word 513

// ---- Notifications ----
// The data of a completed read. When the driver queues a read it writes the read's payload room
// (length - kAsioReadHeaderBytes) into `payload_length` and its own reference into `reference`;
// a read whose room is under kAsioNotificationPayloadBytes completes too small, with no data.
struct AsioNotification {
    uint32_t kind;            // kAsioNotificationKind
    uint32_t payload_length;  // kAsioNotificationPayloadBytes
    uint64_t reference;       // the driver's, opaque
    uint64_t handle;
    uint32_t half;            // the buffer half the host processes now, 0 or 1
    uint32_t cookie;          // from the init record
    uint32_t sample_rate;     // Hz
    uint32_t rate_changed;    // 1 when the rate changed since the previous notification
    uint64_t position;        // samples per channel since start
    uint64_t time;            // nanoseconds of the performance counter
};
static_assert(sizeof(AsioNotification) == 56);
static_assert(offsetof(AsioNotification, kind) == 0);
static_assert(offsetof(AsioNotification, payload_length) == 4);
static_assert(offsetof(AsioNotification, reference) == 8);
static_assert(offsetof(AsioNotification, handle) == 16);
static_assert(offsetof(AsioNotification, half) == 24);
static_assert(offsetof(AsioNotification, cookie) == 28);
static_assert(offsetof(AsioNotification, sample_rate) == 32);
static_assert(offsetof(AsioNotification, rate_changed) == 36);
static_assert(offsetof(AsioNotification, position) == 40);
static_assert(offsetof(AsioNotification, time) == 48);
static_assert(kAsioReadHeaderBytes + kAsioNotificationPayloadBytes == sizeof(AsioNotification));
static_assert(offsetof(AsioNotification, handle) == kAsioReadHeaderBytes);

#pragma pack(pop)

}  // namespace nelvo8
