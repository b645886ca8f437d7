// The ASIO device: its files, the notification reads, and the 29 requests with their checks in
// the order hosts rely on. Handlers return system error numbers; one table maps them to the
// statuses the requests complete with.
#include <cstring>

#include "driver/asio/asio.h"
#include "driver/asio/engine.h"
#include "driver/core/globals.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/requestor.h"

namespace nelvo8 {

using namespace kern;

namespace {

// What a request carries and what it needs before its handler runs.
enum RequestNeeds : uint32_t {
    kNeedsHandle = 1,    // input begins with a client handle
    kNeedsSession = 2,   // the client must be initialised
    kInitRecord = 4,     // input is an init record: its length follows its count
    kOutputFree = 8,     // the handler bounds its own output
    kAnyInput = 16,      // an input must be there; it is not read
};

// One device-control request as its handler sees it: the caller's buffers, probed.
struct AsioCall {
    AsioEngine* engine;
    Irp* irp;
    FileObject* file;
    uint32_t process_id;
    const uint8_t* input;  // the caller's
    uint32_t input_length;
    uint8_t* output;  // the caller's
    uint32_t output_length;
    // Set by Check from the handle at the start of the input. It stays null for rows with no
    // input, such as Open and the buffer-size table, whose handlers never read it.
    AsioClient* client;
    // Starts at 0 because DeviceControl value-initialises the call. It becomes the completion's
    // byte count only when the handler returns success, so a handler that fails after Answer still
    // reports no output.
    uint32_t reply;  // bytes of output given
};

// One entry of kRows. Check reads only these fields to validate a request, and DeviceControl calls
// handler once Check passes.
struct AsioRequestRow {
    uint32_t code;
    // When nonzero, Check requires at least this many input bytes and then reads a 64-bit client
    // handle from the input's start.
    uint32_t input;   // bytes at least; 0 none read
    // When nonzero, Check requires at least this many output bytes and, for a user-mode caller,
    // probes the whole output for writing.
    uint32_t output;  // bytes at least; 0 none written
    uint32_t needs;
    uint32_t (*handler)(AsioCall& call);  // a system error number
};

// Fills the status block and completes the request, then hands the status back so each dispatch
// path can end with return Complete(...).
NtStatus Complete(Irp* irp, NtStatus status, uint64_t information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    CompleteRequest(irp, 0);
    return status;
}

template <typename T>
uint32_t ReadInput(const AsioCall& call, T* out) {
    return NtSuccess(CopyFromUser(out, call.input, sizeof(T))) ? kAsioErrSuccess : kAsioErrInvalidParameter;
}

// reply is set only after the copy succeeds, so a failed copy leaves the byte count unchanged and
// the handler returns invalid parameter.
uint32_t Answer(AsioCall& call, const void* data, uint32_t bytes) {
    if (!NtSuccess(CopyToUser(call.output, data, bytes))) return kAsioErrInvalidParameter;
    call.reply = bytes;
    return kAsioErrSuccess;
}

// The search stops at the first client with the handle. If that client belongs to another process
// or file object the result is null, so a handle only works from the process and file object that
// Open recorded.
AsioClient* FindClient(AsioEngine* e, uint64_t handle, uint32_t process_id, const FileObject* file) {
    for (AsioClient* c = e->clients; c != nullptr; c = c->next) {
        if (c->handle == handle) return c->process_id == process_id && c->file == file ? c : nullptr;
    }
    return nullptr;
}

// Teardown runs in this order: the session part through ExitClient for a client that is
// initialising, initialised or still has a session, then the thread reference, then the device
// table, then the list link, and last the memory. Every caller shown holds asio_mutex, and the
// client must not be used after this returns.
void RemoveClient(AsioEngine* e, AsioClient* c) {
    if (c->state == kAsioClientInitialising || c->state == kAsioClientInitialised || c->session != nullptr) {
        ExitClient(e, c);
    }
    if (c->thread != nullptr) {
        DereferenceObject(c->thread);
        c->thread = nullptr;
    }
    // The view that maps the block into a process is removed before the block it shows is freed.
    if (c->table_view != nullptr) UnshareFromProcess(&c->table_view);
    if (c->table_block != nullptr) FreeContiguous(&c->table_block);
    // Walking pointers to the links unlinks c whether it is the head or further down, without a
    // special case.
    for (AsioClient** at = &e->clients; *at != nullptr; at = &(*at)->next) {
        if (*at == c) {
            *at = c->next;
            break;
        }
    }
    FreePool(c, kTagAsio);
}

// Gives each pair of process and file object at most one client; a second Open from the same pair
// gets already-exists. No client is looked up for this row, since its input length is 0.
uint32_t Open(AsioCall& call) {
    AsioEngine* e = call.engine;
    for (AsioClient* c = e->clients; c != nullptr; c = c->next) {
        if (c->process_id == call.process_id && c->file == call.file) return kAsioErrAlreadyExists;
    }
    auto* c = static_cast<AsioClient*>(AllocatePoolZero(PoolType::NonPaged, sizeof(AsioClient), kTagAsio));
    if (c == nullptr) return kAsioErrNoMemory;
    // The handle number is taken before the answer is copied, so a failed copy still uses up that
    // number.
    c->handle = e->next_handle++;
    c->state = kAsioClientOpen;
    c->process_id = call.process_id;
    c->file = call.file;
    c->preferred_size = kAsioDefaultBufferSize;
    c->buffer_size = kAsioDefaultBufferSize;
    const AsioHandleOutput out{c->handle};
    // The client is linked into the list only after its handle has reached the caller. If the copy
    // fails, it is freed unlinked and no client is left behind.
    if (Answer(call, &out, sizeof out) != kAsioErrSuccess) {
        FreePool(c, kTagAsio);
        return kAsioErrInvalidParameter;
    }
    c->next = e->clients;
    e->clients = c;
    return kAsioErrSuccess;
}

// Init and select: the record is read once, whole, after its count has been checked against
// the input's length in 64 bits.
uint32_t InitOrSelect(AsioCall& call, bool init) {
    AsioInitRecord head{};
    if (ReadInput(call, &head) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    // Counted in 64 bits so a huge device_count cannot wrap: with a count of 3 the input must hold
    // kAsioInitIdsOffset + 12 bytes.
    const uint64_t need = uint64_t{kAsioInitIdsOffset} + uint64_t{4} * head.device_count;
    if (need > call.input_length) return kAsioErrTooShort;
    // This limit comes after the length check, so an oversized count in a short input reports
    // too-short. Passing it keeps the copy below within ids.
    if (head.device_count > kAsioMaxDevices) return kAsioErrDevicesUnavailable;
    uint32_t ids[kAsioMaxDevices];
    // A count of 0 makes no copy.
    if (head.device_count > 0 &&
        !NtSuccess(CopyFromUser(ids, call.input + kAsioInitIdsOffset, size_t{4} * head.device_count))) {
        return kAsioErrInvalidParameter;
    }
    AsioClient* c = call.client;
    // Select returns here, so the priority, existing-slot and notification checks below apply to
    // init alone.
    if (!init) return SelectDevices(call.engine, c, head, ids);
    if (head.priority > kAsioMaxPriority) return kAsioErrBadPriority;
    // Init is refused for a client that already has slots or is running.
    if (c->slots != nullptr || c->running != 0) return kAsioErrAlreadyExists;
    if (head.notification == 0) return kAsioErrBadAddress;
    return InitClient(call.engine, c, head, ids);
}

// Writes one record per clock, as many as fit: k is the smaller of clock_count and the whole
// records the output holds, so an output of 3.5 records with 5 clocks gives 3. Check has already
// required room for one record. A failed copy midway returns an error, and then no bytes are
// reported.
uint32_t ClockSources(AsioCall& call) {
    AsioSession* s = call.client->session;
    const uint32_t k = s->clock_count < call.output_length / sizeof(AsioClockSourceRecord)
                           ? s->clock_count
                           : call.output_length / static_cast<uint32_t>(sizeof(AsioClockSourceRecord));
    for (uint32_t i = 0; i < k; ++i) {
        AsioClockSourceRecord r{};
        r.index = i;
        r.associated_channel = -1;
        r.associated_group = -1;
        r.is_current = static_cast<int32_t>(i) == s->current_clock ? 1 : 0;
        // At most the smaller of the two sizes is copied and the last byte is then forced to 0, so
        // a name that fills the whole field loses its last character.
        std::memcpy(r.name, s->clocks[i].name, kClockNameBytes < sizeof r.name ? kClockNameBytes : sizeof r.name);
        r.name[sizeof r.name - 1] = 0;
        if (!NtSuccess(CopyToUser(call.output + i * sizeof r, &r, sizeof r))) return kAsioErrInvalidParameter;
    }
    call.reply = k * static_cast<uint32_t>(sizeof(AsioClockSourceRecord));
    return kAsioErrSuccess;
}

// The channel and direction are read from the caller's output buffer, which Check has probed for
// writing, and the finished record is written back to the same place; the input holds only the
// handle.
uint32_t ChannelInfo(AsioCall& call) {
    AsioEngine* e = call.engine;
    AsioClient* c = call.client;
    AsioChannelInfoRecord r{};
    if (!NtSuccess(CopyFromUser(&r, call.output, sizeof r))) return kAsioErrInvalidParameter;
    if (e->devices == nullptr) return kAsioErrNoDevices;
    const uint32_t is_record = r.is_input != 0 ? 1 : 0;
    AsioDeviceEntry* d = DeviceOfClientChannel(e, c, is_record, r.channel);
    if (d == nullptr) return kAsioErrNoSuchIndex;
    // Active only when the device belongs to this client and the client has buffers.
    r.is_active = d->owner == c && c->buffers != 0 ? 1 : 0;
    r.group = 0;
    // In emulation a device of the right-justified 24-in-32 type is shown as plain 32-bit integer;
    // every other type is passed through.
    r.sample_type = c->emulation != 0 && d->sample_type == kAsioSampleInt32Of24 ? kAsioSampleInt32 : d->sample_type;
    std::memset(r.name, 0, sizeof r.name);
    size_t at = 0;
    // Copies up to 24 name characters, showing any byte of 0x80 or above as '?'. Stopping three
    // short of the field leaves room for the space, the side letter and the zero that memset left.
    // For example, a pair named Analog on channel 3 gives 'Analog R'.
    for (size_t i = 0; i < 24 && d->pair->name[i] != 0 && at < sizeof r.name - 3; ++i) {
        r.name[at++] = static_cast<char>(d->pair->name[i] < 0x80 ? d->pair->name[i] : '?');
    }
    r.name[at++] = ' ';
    r.name[at++] = (r.channel & 1) != 0 ? 'R' : 'L';
    r.device_id = d->id;
    return Answer(call, &r, sizeof r);
}

// The output buffer carries the host's buffer records in and the created records back out. The
// checks run in this order: count, output present, output long enough, no buffers yet, count
// limit.
uint32_t Buffers(AsioCall& call) {
    AsioCreateBuffersInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    if (in.count < 1) return kAsioErrInvalidParameter;
    // The product is taken in 64 bits so count times record size cannot wrap before it is compared
    // with output_length.
    const uint64_t bytes = uint64_t{in.count} * sizeof(AsioBufferRecord);
    if (call.output == nullptr) return kAsioErrInvalidParameter;
    if (bytes > call.output_length) return kAsioErrTooShort;
    AsioClient* c = call.client;
    if (c->buffers != 0) return kAsioErrAlreadyExists;
    // Every channel of every selected pair, at most.
    if (in.count > kAsioMaxDevices * kAsioDeviceChannels) return kAsioErrNoSuchIndex;
    // One block holds both halves: the host's records first, then the replies at records + count,
    // hence twice the bytes.
    auto* records = static_cast<AsioBufferRecord*>(
        AllocatePoolZero(PoolType::NonPaged, static_cast<size_t>(bytes) * 2, kTagAsio));
    if (records == nullptr) return kAsioErrNoMemory;
    AsioBufferRecord* replies = records + in.count;
    uint32_t error = kAsioErrSuccess;
    if (!NtSuccess(CopyFromUser(records, call.output, static_cast<size_t>(bytes)))) error = kAsioErrInvalidParameter;
    if (error == kAsioErrSuccess) error = CreateBuffers(call.engine, c, in.buffer_size, in.count, records, replies);
    if (error == kAsioErrSuccess) {
        error = Answer(call, replies, static_cast<uint32_t>(bytes));
        // If the host cannot be told of the new buffers, they are disposed again so the client is
        // not left holding them.
        if (error != kAsioErrSuccess) DisposeBuffers(call.engine, c);
    }
    // Once allocated, the scratch block is freed on every path.
    FreePool(records, kTagAsio);
    return error;
}

// Checks an input-monitor request and returns its verdict without changing any state. The input
// names a record in the caller's memory, which is copied in separately.
uint32_t InputMonitor(AsioCall& call) {
    AsioClient* c = call.client;
    AsioInputMonitorInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    if (c->slots == nullptr || c->record_count == 0) return kAsioErrNoDevices;
    if (in.record == 0) return kAsioErrInvalidParameter;
    // The record lies in the caller's memory like the request's own buffers.
    AsioInputMonitorRecord r{};
    if (!NtSuccess(CopyFromUser(&r, reinterpret_cast<const void*>(static_cast<uintptr_t>(in.record)), sizeof r))) {
        return kAsioErrInvalidParameter;
    }
    if (r.gain < 0 || r.pan < 0) return kAsioErrInvalidParameter;
    // An input of -1 is accepted as soon as gain and pan are non-negative, without the range
    // checks below.
    if (r.input == -1) return kAsioErrSuccess;
    // Channel numbers run over the client's selected devices: with record_count 2, the valid
    // inputs are those below 2 * kAsioDeviceChannels.
    const bool input_ok = r.input >= 0 && static_cast<uint32_t>(r.input) < c->record_count * kAsioDeviceChannels;
    const bool output_ok = r.output >= 0 && static_cast<uint32_t>(r.output) < c->playback_count * kAsioDeviceChannels;
    return input_ok && output_ok ? kAsioErrSuccess : kAsioErrNoSuchIndex;
}

// Any earlier registration is dropped first, so a buffer address of 0 simply unregisters, and a
// failed lock leaves the session with no map at all.
uint32_t LockMapBuffer(AsioCall& call) {
    AsioLockMapBufferInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    AsioSession* s = call.client->session;
    DropLockMap(call.engine, s);
    if (in.buffer == 0) return kAsioErrSuccess;
    void* system = LockUserBlock(reinterpret_cast<void*>(static_cast<uintptr_t>(in.buffer)), &s->lock_map_mdl);
    if (system == nullptr) return kAsioErrBadAddress;
    // The pointer is published and first filled under the engine spin lock. EngineClockEvent holds
    // the same lock while it rewrites the map, so the two never write it at once.
    const Irql old = AcquireSpinLock(&call.engine->lock);
    s->lock_map = static_cast<uint32_t*>(system);
    FillLockMap(call.engine, call.client, s->lock_map);
    ReleaseSpinLock(&call.engine->lock, old);
    return kAsioErrSuccess;
}

// RemoveClient frees call.client, so nothing may touch it after this call; the row has no output
// and the reply stays 0.
uint32_t Close(AsioCall& call) {
    RemoveClient(call.engine, call.client);
    return kAsioErrSuccess;
}

uint32_t DeviceTable(AsioCall& call) {
    AsioDeviceTableInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    AsioClient* c = call.client;
    // A table is built on the first request or when the caller asks for a refresh; otherwise the
    // existing view's address is given again. A failed build returns its error and leaves any
    // earlier table in place.
    if (in.refresh != 0 || c->table_view == nullptr) {
        const uint32_t error = BuildDeviceTable(call.engine, c);
        if (error != kAsioErrSuccess) return error;
    }
    const AsioAddressOutput out{reinterpret_cast<uintptr_t>(c->table_view->user_address)};
    return Answer(call, &out, sizeof out);
}

uint32_t Init(AsioCall& call) {
    return InitOrSelect(call, true);
}

uint32_t Exit(AsioCall& call) {
    ExitClient(call.engine, call.client);
    return kAsioErrSuccess;
}

uint32_t Channels(AsioCall& call) {
    AsioChannelsOutput out{};
    ChannelCounts(call.engine, call.client, &out.outputs, &out.inputs);
    return Answer(call, &out, sizeof out);
}

uint32_t BufferSize(AsioCall& call) {
    const AsioBufferSizeOutput out{kAsioMinBufferSize, kAsioMaxBufferSize, call.client->preferred_size,
                                   kAsioBufferGranularity};
    return Answer(call, &out, sizeof out);
}

uint32_t GetLatencies(AsioCall& call) {
    AsioLatenciesOutput out{};
    Latencies(call.engine, call.client, &out.input, &out.output);
    return Answer(call, &out, sizeof out);
}

uint32_t CanRate(AsioCall& call) {
    AsioSampleRateInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    const AsioWordOutput out{CanSampleRate(call.engine, call.client, in.rate)};
    return Answer(call, &out, sizeof out);
}

uint32_t GetRate(AsioCall& call) {
    const AsioWordOutput out{GetSampleRate(call.engine, call.client)};
    return Answer(call, &out, sizeof out);
}

uint32_t SetRate(AsioCall& call) {
    AsioSampleRateInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    // The handler's result is the whole answer, since this row has no output.
    return SetSampleRate(call.engine, call.client, in.rate);
}

uint32_t SetClock(AsioCall& call) {
    AsioClockSourceInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    AsioClockRatesOutput out{};
    const uint32_t error = SetClockSource(call.engine, call.client, in.index, &out);
    // The rates are written out only when the clock source was set.
    return error != kAsioErrSuccess ? error : Answer(call, &out, sizeof out);
}

uint32_t Position(AsioCall& call) {
    AsioSamplePositionOutput out{};
    SamplePosition(call.engine, call.client, &out);
    return Answer(call, &out, sizeof out);
}

uint32_t Dispose(AsioCall& call) {
    DisposeBuffers(call.engine, call.client);
    return kAsioErrSuccess;
}

// A start of a running client is no error for the host.
uint32_t Start(AsioCall& call) {
    const uint32_t error = StartClient(call.engine, call.client);
    return error == kAsioErrAlreadyRunning ? kAsioErrSuccess : error;
}

uint32_t Stop(AsioCall& call) {
    // Stop needs slots, so a client that never got devices gets no-devices rather than a stop.
    if (call.client->slots == nullptr) return kAsioErrNoDevices;
    StopClient(call.engine, call.client);
    return kAsioErrSuccess;
}

uint32_t GroupCount(AsioCall& call) {
    const AsioWordOutput out{kAsioDeviceGroupCount};
    return Answer(call, &out, sizeof out);
}

// Any group index below kAsioDeviceGroupCount gets the same record, since neither the count nor
// the name depends on in.group.
uint32_t Group(AsioCall& call) {
    AsioGroupInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    if (in.group >= kAsioDeviceGroupCount) return kAsioErrNoSuchIndex;
    AsioDeviceGroupRecord out{};
    out.device_count = GroupDeviceCount(call.engine);
    GroupName(call.engine, out.name);
    return Answer(call, &out, sizeof out);
}

// An unknown group or an output under one identifier answers nothing, successfully.
uint32_t GroupMembers(AsioCall& call) {
    AsioGroupInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    // These cases return success with a reply of 0, so the host sees an empty list.
    if (in.group >= kAsioDeviceGroupCount || call.output_length < 4 || call.output == nullptr) return kAsioErrSuccess;
    uint32_t ids[kAsioMaxDevices];
    uint32_t n = GroupDevices(call.engine, ids, kAsioMaxDevices);
    // GroupDevices returns the full count even when it wrote fewer, so n is clamped to what ids
    // holds.
    if (n > kAsioMaxDevices) n = kAsioMaxDevices;
    // Only whole 4-byte ids that fit are answered: 6 devices and 18 output bytes give 4 ids and a
    // reply of 16.
    const uint32_t k = n < call.output_length / 4 ? n : call.output_length / 4;
    return Answer(call, ids, k * 4);
}

// Needs no client, because the table is kept per file object and requesting process. DeviceControl
// has already ensured that FsContext is set.
uint32_t SizeTable(AsioCall& call) {
    auto* file = static_cast<AsioFile*>(call.file->FsContext);
    AsioBufferSizeTableOutput out{};
    const uint32_t error = BufferSizeTable(call.engine, file, call.process_id, &out);
    return error != kAsioErrSuccess ? error : Answer(call, &out, sizeof out);
}

// OutputReady's error is passed on unchanged; the row has no output.
uint32_t Ready(AsioCall& call) {
    return OutputReady(call.engine, call.client);
}

uint32_t Select(AsioCall& call) {
    return InitOrSelect(call, false);
}

uint32_t Release(AsioCall& call) {
    ReleaseDevices(call.engine, call.client);
    return kAsioErrSuccess;
}

// Answers a snapshot of the lock map built in a zeroed scratch block, which is freed whatever the
// copy's result. With no devices listed, it refuses with invalid parameter.
uint32_t LockMap(AsioCall& call) {
    if (call.engine->devices == nullptr) return kAsioErrInvalidParameter;
    auto* map = static_cast<uint32_t*>(AllocatePoolZero(PoolType::NonPaged, sizeof(AsioLockMap), kTagAsio));
    if (map == nullptr) return kAsioErrNoMemory;
    FillLockMap(call.engine, call.client, map);
    const uint32_t error = Answer(call, map, sizeof(AsioLockMap));
    FreePool(map, kTagAsio);
    return error;
}

// One row per request, in request order: what it reads and writes, what it needs, who serves it.
// Dispatch and its checks read nothing else.
constexpr AsioRequestRow kRows[kAsioRequestCount] = {
    {ASIOCTL_OPEN, 0, sizeof(AsioHandleOutput), 0, Open},
    {ASIOCTL_CLOSE, 8, 0, kNeedsHandle, Close},
    {ASIOCTL_GET_DEVICE_TABLE, sizeof(AsioDeviceTableInput), sizeof(AsioAddressOutput), kNeedsHandle, DeviceTable},
    {ASIOCTL_INIT, kAsioInitMinBytes, 0, kNeedsHandle | kInitRecord, Init},
    {ASIOCTL_EXIT, 8, 0, kNeedsHandle, Exit},
    {ASIOCTL_GET_CHANNELS, 8, sizeof(AsioChannelsOutput), kNeedsHandle, Channels},
    {ASIOCTL_GET_BUFFER_SIZE, 8, sizeof(AsioBufferSizeOutput), kNeedsHandle, BufferSize},
    {ASIOCTL_GET_LATENCIES, 8, sizeof(AsioLatenciesOutput), kNeedsHandle, GetLatencies},
    {ASIOCTL_CAN_SAMPLE_RATE, sizeof(AsioSampleRateInput), sizeof(AsioWordOutput), kNeedsHandle, CanRate},
    {ASIOCTL_GET_SAMPLE_RATE, 8, sizeof(AsioWordOutput), kNeedsHandle, GetRate},
    {ASIOCTL_SET_SAMPLE_RATE, sizeof(AsioSampleRateInput), 0, kNeedsHandle | kNeedsSession, SetRate},
    {ASIOCTL_GET_CLOCK_SOURCES, sizeof(AsioClockSourcesInput), sizeof(AsioClockSourceRecord),
     kNeedsHandle | kNeedsSession, ClockSources},
    {ASIOCTL_SET_CLOCK_SOURCE, sizeof(AsioClockSourceInput), sizeof(AsioClockRatesOutput),
     kNeedsHandle | kNeedsSession, SetClock},
    {ASIOCTL_GET_SAMPLE_POSITION, 8, sizeof(AsioSamplePositionOutput), kNeedsHandle, Position},
    {ASIOCTL_GET_CHANNEL_INFO, 8, sizeof(AsioChannelInfoRecord), kNeedsHandle, ChannelInfo},
    {ASIOCTL_CREATE_BUFFERS, sizeof(AsioCreateBuffersInput), 0, kNeedsHandle | kNeedsSession | kOutputFree, Buffers},
    {ASIOCTL_DISPOSE_BUFFERS, 8, 0, kNeedsHandle | kNeedsSession, Dispose},
    {ASIOCTL_START, 8, 0, kNeedsHandle | kNeedsSession, Start},
    {ASIOCTL_STOP, 8, 0, kNeedsHandle | kNeedsSession, Stop},
    {ASIOCTL_INPUT_MONITOR, sizeof(AsioInputMonitorInput), 0, kNeedsHandle | kNeedsSession, InputMonitor},
    {ASIOCTL_GET_GROUP_COUNT, 8, sizeof(AsioWordOutput), kNeedsHandle, GroupCount},
    {ASIOCTL_GET_GROUP, sizeof(AsioGroupInput), sizeof(AsioDeviceGroupRecord), kNeedsHandle, Group},
    {ASIOCTL_GET_GROUP_DEVICES, sizeof(AsioGroupInput), 0, kNeedsHandle | kOutputFree, GroupMembers},
    {ASIOCTL_GET_BUFFER_SIZE_TABLE, 0, sizeof(AsioBufferSizeTableOutput), kAnyInput, SizeTable},
    {ASIOCTL_OUTPUT_READY, 8, 0, kNeedsHandle | kNeedsSession, Ready},
    {ASIOCTL_SELECT_DEVICES, kAsioInitMinBytes, 0, kNeedsHandle | kNeedsSession | kInitRecord, Select},
    {ASIOCTL_RELEASE_DEVICES, 8, 0, kNeedsHandle | kNeedsSession, Release},
    {ASIOCTL_GET_LOCK_MAP, 8, sizeof(AsioLockMap), kNeedsHandle, LockMap},
    {ASIOCTL_SET_LOCK_MAP_BUFFER, sizeof(AsioLockMapBufferInput), 0, kNeedsHandle | kNeedsSession, LockMapBuffer},
};

// Checked at compile time so DeviceControl may index kRows directly by AsioRequestIndex.
// Reordering a row or leaving its handler null breaks the build.
constexpr bool RowsInRequestOrder() {
    for (uint32_t i = 0; i < kAsioRequestCount; ++i) {
        if (kRows[i].code != kAsioRequestCodes[i] || kRows[i].handler == nullptr) return false;
    }
    return true;
}
static_assert(RowsInRequestOrder());

// The checks every request passes before its handler, in the order the user side relies on.
uint32_t Check(AsioCall& call, int index) {
    // The input is checked first. kAnyInput only asks that some input exist; otherwise a nonzero
    // row.input asks for presence, then length, then a probe, then the handle and its client.
    // Output presence and length follow, then the write probe, then the session. An empty input
    // thus reports invalid parameter before too-short. A row that needs a session must have a
    // nonzero input, since only then is call.client set.
    const AsioRequestRow& row = kRows[index];
    // Kernel-mode requestors skip both probes, and their buffers are used as given.
    const bool user = call.irp->RequestorMode == AccessMode::User;
    if ((row.needs & kAnyInput) != 0) {
        if (call.input == nullptr || call.input_length == 0) return kAsioErrInvalidParameter;
    } else if (row.input > 0) {
        if (call.input == nullptr || call.input_length == 0) return kAsioErrInvalidParameter;
        if (call.input_length < row.input) return kAsioErrTooShort;
        // The probe covers the whole input length, not just the row's minimum.
        if (user && !NtSuccess(ProbeForRead(call.input, call.input_length, 1))) return kAsioErrInvalidParameter;
        uint64_t handle = 0;
        if (!NtSuccess(CopyFromUser(&handle, call.input, sizeof handle))) return kAsioErrInvalidParameter;
        call.client = FindClient(call.engine, handle, call.process_id, call.file);
        if (call.client == nullptr) return kAsioErrInvalidHandle;
    }
    if (row.output > 0) {
        if (call.output == nullptr || call.output_length == 0) return kAsioErrInvalidParameter;
        if (call.output_length < row.output) return kAsioErrTooShort;
    }
    // Rows that bound their own output are also probed when an output exists, but checking its
    // length is left to the handler.
    if ((row.output > 0 || (row.needs & kOutputFree) != 0) && call.output != nullptr && call.output_length > 0 && user &&
        !NtSuccess(ProbeForWrite(call.output, call.output_length, 1))) {
        return kAsioErrInvalidParameter;
    }
    if ((row.needs & kNeedsSession) != 0 && call.client->session == nullptr) return kAsioErrNoDevices;
    return kAsioErrSuccess;
}

// Both buffers are taken as the caller's raw addresses from the stack location and IRP, which is
// why Check probes them. An unknown code, or a file object without FsContext, ends as
// invalid-function without running Check. This runs with asio_mutex held.
NtStatus DeviceControl(AsioEngine* e, Irp* irp, IoStackLocation* stack) {
    const int index = AsioRequestIndex(stack->Parameters.DeviceIoControl.IoControlCode);
    AsioCall call{};
    call.engine = e;
    call.irp = irp;
    call.file = stack->File;
    call.process_id = RequestorProcessId(irp);
    call.input = static_cast<const uint8_t*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    call.input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    call.output = static_cast<uint8_t*>(irp->UserBuffer);
    call.output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    uint32_t error = kAsioErrInvalidFunction;
    if (index >= 0 && call.file != nullptr && call.file->FsContext != nullptr) {
        error = Check(call, index);
        if (error == kAsioErrSuccess) error = kRows[index].handler(call);
    }
    // A single table turns the error number into the completion status, and the byte count is the
    // reply only on success.
    return Complete(irp, Status(AsioCompletionStatus(error)), error == kAsioErrSuccess ? call.reply : 0);
}

void CleanupFile(AsioEngine* e, FileObject* file) {
    // Every client of the file goes, also one another process made through an inherited handle.
    for (AsioClient* c = e->clients; c != nullptr;) {
        // next is saved first because RemoveClient frees c.
        AsioClient* next = c->next;
        if (c->file == file) RemoveClient(e, c);
        c = next;
    }
}

}  // namespace

// A single dispatch routine serves every major function of the device. Device-control and cleanup
// take asio_mutex around the engine; create, read and close work on the file's AsioFile without
// it.
NtStatus AsioDeviceRequest(DeviceObject*, Irp* irp) {
    IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
    DriverGlobals* g = Globals();
    if (g == nullptr || stack == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    FileObject* file = stack->File;
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE: {
            auto* f = static_cast<AsioFile*>(AllocatePoolZero(PoolType::NonPaged, sizeof(AsioFile), kTagAsio));
            if (f != nullptr) f->reads = CreatePendingQueue(false);
            // A missing file object also completes as no-memory, after the AsioFile is freed.
            if (f == nullptr || f->reads == nullptr || file == nullptr) {
                if (f != nullptr) FreePool(f, kTagAsio);
                return Complete(irp, STATUS_NO_MEMORY, 0);
            }
            file->FsContext = f;
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        case IRP_MJ_READ: {
            auto* f = file != nullptr ? static_cast<AsioFile*>(file->FsContext) : nullptr;
            if (f == nullptr || f->reads == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_STATE, 0);
            // The read is handed to the file's queue, and the queue's own status is returned.
            return QueueRead(f, irp);
        }
        case IRP_MJ_DEVICE_CONTROL: {
            WaitForSingleObject(&g->asio_mutex, nullptr);
            // The engine is made on the first device-control request, under the mutex.
            AsioEngine* e = EngineOrCreate();
            NtStatus status = e != nullptr ? DeviceControl(e, irp, stack)
                                           : Complete(irp, Status(AsioCompletionStatus(kAsioErrNoMemory)), 0);
            ReleaseMutex(&g->asio_mutex);
            return status;
        }
        case IRP_MJ_CLEANUP: {
            auto* f = file != nullptr ? static_cast<AsioFile*>(file->FsContext) : nullptr;
            WaitForSingleObject(&g->asio_mutex, nullptr);
            // Uses Engine rather than EngineOrCreate, so cleanup never makes an engine.
            if (AsioEngine* e = Engine()) CleanupFile(e, file);
            ReleaseMutex(&g->asio_mutex);
            // The read queue and size tables are released after the mutex is dropped; FsContext
            // itself stays set until close.
            if (f != nullptr) {
                DrainQueue(&f->reads, nullptr);
                ReleaseFileTables(f);
            }
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        case IRP_MJ_CLOSE: {
            auto* f = file != nullptr ? static_cast<AsioFile*>(file->FsContext) : nullptr;
            // Close frees the AsioFile and clears FsContext, so the file object no longer points
            // at the freed block.
            if (f != nullptr) {
                DrainQueue(&f->reads, nullptr);
                ReleaseFileTables(f);
                FreePool(f, kTagAsio);
                file->FsContext = nullptr;
            }
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Tears everything down under asio_mutex: every client, every device entry, the saved card records
// and the engine's size table. The engine block is freed only after the mutex is released.
void AsioUnload() {
    DriverGlobals* g = Globals();
    AsioEngine* e = Engine();
    if (g == nullptr || e == nullptr) return;
    WaitForSingleObject(&g->asio_mutex, nullptr);
    while (e->clients != nullptr) RemoveClient(e, e->clients);
    while (e->devices != nullptr) {
        AsioDeviceEntry* d = e->devices;
        e->devices = d->next;
        FreePool(d, kTagAsio);
    }
    for (CardInfo*& saved : e->saved) {
        if (saved != nullptr) FreePool(saved, kTagAsio);
        saved = nullptr;
    }
    if (e->size_table != nullptr) {
        // A local copy is passed, so e->size_table keeps its old value until the engine is freed
        // just after.
        void* table = e->size_table;
        FreeContiguous(&table);
    }
    ReleaseMutex(&g->asio_mutex);
    FreeAsioEngine();
}

}  // namespace nelvo8
