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
};

struct AsioRequestRow {
    uint32_t input;   // bytes at least; 0 none read
    uint32_t output;  // bytes at least; 0 none written
    uint32_t needs;
};

constexpr AsioRequestRow kRows[kAsioRequestCount] = {
    {0, sizeof(AsioHandleOutput), 0},                                           // open
    {8, 0, kNeedsHandle},                                                        // close
    {sizeof(AsioDeviceTableInput), sizeof(AsioAddressOutput), kNeedsHandle},     // device table
    {kAsioInitMinBytes, 0, kNeedsHandle | kInitRecord},                          // init
    {8, 0, kNeedsHandle},                                                        // exit
    {8, sizeof(AsioChannelsOutput), kNeedsHandle},                               // channels
    {8, sizeof(AsioBufferSizeOutput), kNeedsHandle},                             // buffer size
    {8, sizeof(AsioLatenciesOutput), kNeedsHandle},                              // latencies
    {sizeof(AsioSampleRateInput), sizeof(AsioWordOutput), kNeedsHandle},         // can sample rate
    {8, sizeof(AsioWordOutput), kNeedsHandle},                                   // get sample rate
    {sizeof(AsioSampleRateInput), 0, kNeedsHandle | kNeedsSession},              // set sample rate
    {sizeof(AsioClockSourcesInput), sizeof(AsioClockSourceRecord), kNeedsHandle | kNeedsSession},
    {sizeof(AsioClockSourceInput), sizeof(AsioClockRatesOutput), kNeedsHandle | kNeedsSession},
    {8, sizeof(AsioSamplePositionOutput), kNeedsHandle},                         // sample position
    {8, sizeof(AsioChannelInfoRecord), kNeedsHandle},                            // channel info
    {sizeof(AsioCreateBuffersInput), 0, kNeedsHandle | kNeedsSession | kOutputFree},
    {8, 0, kNeedsHandle | kNeedsSession},                                        // dispose
    {8, 0, kNeedsHandle | kNeedsSession},                                        // start
    {8, 0, kNeedsHandle | kNeedsSession},                                        // stop
    {sizeof(AsioInputMonitorInput), 0, kNeedsHandle | kNeedsSession},            // input monitor
    {8, sizeof(AsioWordOutput), kNeedsHandle},                                   // group count
    {sizeof(AsioGroupInput), sizeof(AsioDeviceGroupRecord), kNeedsHandle},       // group
    {sizeof(AsioGroupInput), 0, kNeedsHandle | kOutputFree},                     // group devices
    {0, sizeof(AsioBufferSizeTableOutput), 0},                                   // buffer size table
    {8, 0, kNeedsHandle | kNeedsSession},                                        // output ready
    {kAsioInitMinBytes, 0, kNeedsHandle | kNeedsSession | kInitRecord},          // select devices
    {8, 0, kNeedsHandle | kNeedsSession},                                        // release devices
    {8, sizeof(AsioLockMap), kNeedsHandle},                                      // lock map
    {sizeof(AsioLockMapBufferInput), 0, kNeedsHandle | kNeedsSession},           // lock map buffer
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
    AsioClient* client;
    uint32_t reply;  // bytes of output given
};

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

uint32_t Answer(AsioCall& call, const void* data, uint32_t bytes) {
    if (!NtSuccess(CopyToUser(call.output, data, bytes))) return kAsioErrInvalidParameter;
    call.reply = bytes;
    return kAsioErrSuccess;
}

AsioClient* FindClient(AsioEngine* e, uint64_t handle, uint32_t process_id, const FileObject* file) {
    for (AsioClient* c = e->clients; c != nullptr; c = c->next) {
        if (c->handle == handle) return c->process_id == process_id && c->file == file ? c : nullptr;
    }
    return nullptr;
}

void RemoveClient(AsioEngine* e, AsioClient* c) {
    if (c->state == kAsioClientInitialising || c->state == kAsioClientInitialised || c->session != nullptr) {
        ExitClient(e, c);
    }
    if (c->thread != nullptr) {
        DereferenceObject(c->thread);
        c->thread = nullptr;
    }
    if (c->table_view != nullptr) UnshareFromProcess(&c->table_view);
    if (c->table_block != nullptr) FreeContiguous(&c->table_block);
    for (AsioClient** at = &e->clients; *at != nullptr; at = &(*at)->next) {
        if (*at == c) {
            *at = c->next;
            break;
        }
    }
    FreePool(c, kTagAsio);
}

uint32_t Open(AsioCall& call) {
    AsioEngine* e = call.engine;
    for (AsioClient* c = e->clients; c != nullptr; c = c->next) {
        if (c->process_id == call.process_id && c->file == call.file) return kAsioErrAlreadyExists;
    }
    auto* c = static_cast<AsioClient*>(AllocatePoolZero(PoolType::NonPaged, sizeof(AsioClient), kTagAsio));
    if (c == nullptr) return kAsioErrNoMemory;
    c->handle = e->next_handle++;
    c->state = kAsioClientOpen;
    c->process_id = call.process_id;
    c->file = call.file;
    c->preferred_size = kAsioDefaultBufferSize;
    c->buffer_size = kAsioDefaultBufferSize;
    const AsioHandleOutput out{c->handle};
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
    const uint64_t need = uint64_t{kAsioInitIdsOffset} + uint64_t{4} * head.device_count;
    if (need > call.input_length) return kAsioErrTooShort;
    if (head.device_count > kAsioMaxDevices) return kAsioErrDevicesUnavailable;
    uint32_t ids[kAsioMaxDevices];
    if (head.device_count > 0 &&
        !NtSuccess(CopyFromUser(ids, call.input + kAsioInitIdsOffset, size_t{4} * head.device_count))) {
        return kAsioErrInvalidParameter;
    }
    AsioClient* c = call.client;
    if (!init) return SelectDevices(call.engine, c, head, ids);
    if (head.priority > kAsioMaxPriority) return kAsioErrBadPriority;
    if (c->slots != nullptr || c->running != 0) return kAsioErrAlreadyExists;
    if (head.notification == 0) return kAsioErrBadAddress;
    return InitClient(call.engine, c, head, ids);
}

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
        std::memcpy(r.name, s->clocks[i].name, kClockNameBytes < sizeof r.name ? kClockNameBytes : sizeof r.name);
        r.name[sizeof r.name - 1] = 0;
        if (!NtSuccess(CopyToUser(call.output + i * sizeof r, &r, sizeof r))) return kAsioErrInvalidParameter;
    }
    call.reply = k * static_cast<uint32_t>(sizeof(AsioClockSourceRecord));
    return kAsioErrSuccess;
}

uint32_t ChannelInfo(AsioCall& call) {
    AsioEngine* e = call.engine;
    AsioClient* c = call.client;
    AsioChannelInfoRecord r{};
    if (!NtSuccess(CopyFromUser(&r, call.output, sizeof r))) return kAsioErrInvalidParameter;
    if (e->devices == nullptr) return kAsioErrNoDevices;
    const uint32_t is_record = r.is_input != 0 ? 1 : 0;
    AsioDeviceEntry* d = nullptr;
    if (c->slots != nullptr && c->selection_mode == 2) {
        const uint32_t k = r.channel / 2;
        const uint32_t count = is_record ? c->record_count : c->playback_count;
        if (k < count) d = c->slots[(is_record ? 0 : c->record_count) + k].entry;
    } else {
        d = DeviceOfChannel(e, is_record, r.channel);
    }
    if (d == nullptr) return kAsioErrNoSuchIndex;
    r.is_active = d->owner == c && c->buffers != 0 ? 1 : 0;
    r.group = 0;
    r.sample_type = c->emulation != 0 && d->sample_type == kAsioSampleInt32Of24 ? kAsioSampleInt32 : d->sample_type;
    std::memset(r.name, 0, sizeof r.name);
    size_t at = 0;
    for (size_t i = 0; i < 24 && d->pair->name[i] != 0 && at < sizeof r.name - 3; ++i) {
        r.name[at++] = static_cast<char>(d->pair->name[i] < 0x80 ? d->pair->name[i] : '?');
    }
    r.name[at++] = ' ';
    r.name[at++] = (r.channel & 1) != 0 ? 'R' : 'L';
    r.device_id = d->id;
    return Answer(call, &r, sizeof r);
}

uint32_t Buffers(AsioCall& call) {
    AsioCreateBuffersInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    if (in.count < 1) return kAsioErrInvalidParameter;
    const uint64_t bytes = uint64_t{in.count} * sizeof(AsioBufferRecord);
    if (call.output == nullptr) return kAsioErrInvalidParameter;
    if (bytes > call.output_length) return kAsioErrTooShort;
    AsioClient* c = call.client;
    if (c->buffers != 0) return kAsioErrAlreadyExists;
    // Every channel of every selected pair, at most.
    if (in.count > kAsioMaxDevices * kAsioDeviceChannels) return kAsioErrNoSuchIndex;
    auto* records = static_cast<AsioBufferRecord*>(
        AllocatePoolZero(PoolType::NonPaged, static_cast<size_t>(bytes) * 2, kTagAsio));
    if (records == nullptr) return kAsioErrNoMemory;
    AsioBufferRecord* replies = records + in.count;
    uint32_t error = kAsioErrSuccess;
    if (!NtSuccess(CopyFromUser(records, call.output, static_cast<size_t>(bytes)))) error = kAsioErrInvalidParameter;
    if (error == kAsioErrSuccess) error = CreateBuffers(call.engine, c, in.buffer_size, in.count, records, replies);
    if (error == kAsioErrSuccess) {
        error = Answer(call, replies, static_cast<uint32_t>(bytes));
        if (error != kAsioErrSuccess) DisposeBuffers(call.engine, c);
    }
    FreePool(records, kTagAsio);
    return error;
}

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
    if (r.input == -1) return kAsioErrSuccess;
    const bool input_ok = r.input >= 0 && static_cast<uint32_t>(r.input) < c->record_count * kAsioDeviceChannels;
    const bool output_ok = r.output >= 0 && static_cast<uint32_t>(r.output) < c->playback_count * kAsioDeviceChannels;
    return input_ok && output_ok ? kAsioErrSuccess : kAsioErrNoSuchIndex;
}

uint32_t LockMapBuffer(AsioCall& call) {
    AsioLockMapBufferInput in{};
    if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
    AsioSession* s = call.client->session;
    if (s->lock_map_mdl != nullptr) UnlockUserBlock(&s->lock_map_mdl);
    s->lock_map = nullptr;
    if (in.buffer == 0) return kAsioErrSuccess;
    void* system = LockUserBlock(reinterpret_cast<void*>(static_cast<uintptr_t>(in.buffer)), &s->lock_map_mdl);
    if (system == nullptr) return kAsioErrBadAddress;
    s->lock_map = static_cast<uint32_t*>(system);
    FillLockMap(call.engine, call.client, s->lock_map);
    return kAsioErrSuccess;
}

uint32_t Handle(AsioCall& call, int index) {
    AsioEngine* e = call.engine;
    AsioClient* c = call.client;
    switch (index) {
        case 0: return Open(call);
        case 1:
            RemoveClient(e, c);
            return kAsioErrSuccess;
        case 2: {
            AsioDeviceTableInput in{};
            if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
            if (in.refresh != 0 || c->table_view == nullptr) {
                const uint32_t error = BuildDeviceTable(e, c);
                if (error != kAsioErrSuccess) return error;
            }
            const AsioAddressOutput out{reinterpret_cast<uintptr_t>(c->table_view->user_address)};
            return Answer(call, &out, sizeof out);
        }
        case 3: return InitOrSelect(call, true);
        case 4:
            ExitClient(e, c);
            return kAsioErrSuccess;
        case 5: {
            AsioChannelsOutput out{};
            ChannelCounts(e, c, &out.outputs, &out.inputs);
            return Answer(call, &out, sizeof out);
        }
        case 6: {
            const AsioBufferSizeOutput out{kAsioMinBufferSize, kAsioMaxBufferSize, c->preferred_size,
                                           kAsioBufferGranularity};
            return Answer(call, &out, sizeof out);
        }
        case 7: {
            AsioLatenciesOutput out{};
            Latencies(e, c, &out.input, &out.output);
            return Answer(call, &out, sizeof out);
        }
        case 8: {
            AsioSampleRateInput in{};
            if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
            const AsioWordOutput out{CanSampleRate(e, c, in.rate)};
            return Answer(call, &out, sizeof out);
        }
        case 9: {
            const AsioWordOutput out{GetSampleRate(e, c)};
            return Answer(call, &out, sizeof out);
        }
        case 10: {
            AsioSampleRateInput in{};
            if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
            return SetSampleRate(e, c, in.rate);
        }
        case 11: return ClockSources(call);
        case 12: {
            AsioClockSourceInput in{};
            if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
            AsioClockRatesOutput out{};
            const uint32_t error = SetClockSource(e, c, in.index, &out);
            return error != kAsioErrSuccess ? error : Answer(call, &out, sizeof out);
        }
        case 13: {
            AsioSamplePositionOutput out{};
            SamplePosition(e, c, &out);
            return Answer(call, &out, sizeof out);
        }
        case 14: return ChannelInfo(call);
        case 15: return Buffers(call);
        case 16:
            DisposeBuffers(e, c);
            return kAsioErrSuccess;
        case 17: return StartClient(e, c);
        case 18:
            if (c->slots == nullptr) return kAsioErrNoDevices;
            StopClient(e, c);
            return kAsioErrSuccess;
        case 19: return InputMonitor(call);
        case 20: {
            const AsioWordOutput out{kAsioDeviceGroupCount};
            return Answer(call, &out, sizeof out);
        }
        case 21: {
            AsioGroupInput in{};
            if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
            if (in.group >= kAsioDeviceGroupCount) return kAsioErrNoSuchIndex;
            AsioDeviceGroupRecord out{};
            out.device_count = GroupDeviceCount(e);
            GroupName(e, out.name);
            return Answer(call, &out, sizeof out);
        }
        case 22: {
            AsioGroupInput in{};
            if (ReadInput(call, &in) != kAsioErrSuccess) return kAsioErrInvalidParameter;
            if (in.group >= kAsioDeviceGroupCount || call.output_length < 4 || call.output == nullptr) return kAsioErrSuccess;
            uint32_t ids[kAsioMaxDevices];
            uint32_t n = GroupDevices(e, ids, kAsioMaxDevices);
            if (n > kAsioMaxDevices) n = kAsioMaxDevices;
            const uint32_t k = n < call.output_length / 4 ? n : call.output_length / 4;
            return Answer(call, ids, k * 4);
        }
        case 23: {
            auto* file = static_cast<AsioFile*>(call.file->FsContext);
            AsioBufferSizeTableOutput out{};
            const uint32_t error = BufferSizeTable(e, file, call.process_id, &out);
            return error != kAsioErrSuccess ? error : Answer(call, &out, sizeof out);
        }
        case 24: return OutputReady(e, c);
        case 25: return InitOrSelect(call, false);
        case 26:
            ReleaseDevices(e, c);
            return kAsioErrSuccess;
        case 27: {
            if (e->devices == nullptr) return kAsioErrInvalidParameter;
            auto* map = static_cast<uint32_t*>(AllocatePoolZero(PoolType::NonPaged, sizeof(AsioLockMap), kTagAsio));
            if (map == nullptr) return kAsioErrNoMemory;
            FillLockMap(e, c, map);
            const uint32_t error = Answer(call, map, sizeof(AsioLockMap));
            FreePool(map, kTagAsio);
            return error;
        }
        case 28: return LockMapBuffer(call);
        default: return kAsioErrInvalidFunction;
    }
}

// The checks every request passes before its handler, in the order the user side relies on.
uint32_t Check(AsioCall& call, int index) {
    const AsioRequestRow& row = kRows[index];
    const bool user = call.irp->RequestorMode == AccessMode::User;
    if (index == 23) {
        if (call.input == nullptr || call.input_length == 0) return kAsioErrInvalidParameter;
    } else if (row.input > 0) {
        if (call.input == nullptr || call.input_length == 0) return kAsioErrInvalidParameter;
        if (call.input_length < row.input) return kAsioErrTooShort;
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
    if ((row.output > 0 || (row.needs & kOutputFree) != 0) && call.output != nullptr && call.output_length > 0 && user &&
        !NtSuccess(ProbeForWrite(call.output, call.output_length, 1))) {
        return kAsioErrInvalidParameter;
    }
    if ((row.needs & kNeedsSession) != 0 && call.client->session == nullptr) return kAsioErrNoDevices;
    return kAsioErrSuccess;
}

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
        if (error == kAsioErrSuccess) error = Handle(call, index);
        if (index == 17 && error == kAsioErrAlreadyRunning) error = kAsioErrSuccess;
    }
    return Complete(irp, Status(AsioCompletionStatus(error)), error == kAsioErrSuccess ? call.reply : 0);
}

void CleanupFile(AsioEngine* e, FileObject* file) {
    // Every client of the file goes, also one another process made through an inherited handle.
    for (AsioClient* c = e->clients; c != nullptr;) {
        AsioClient* next = c->next;
        if (c->file == file) RemoveClient(e, c);
        c = next;
    }
}

}  // namespace

NtStatus AsioDeviceRequest(DeviceObject*, Irp* irp) {
    IoStackLocation* stack = GetCurrentIrpStackLocation(irp);
    DriverGlobals* g = Globals();
    if (g == nullptr || stack == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    FileObject* file = stack->File;
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE: {
            auto* f = static_cast<AsioFile*>(AllocatePoolZero(PoolType::NonPaged, sizeof(AsioFile), kTagAsio));
            if (f != nullptr) f->reads = CreatePendingQueue(false);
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
            return QueueRead(f, irp);
        }
        case IRP_MJ_DEVICE_CONTROL: {
            WaitForSingleObject(&g->asio_mutex, nullptr);
            AsioEngine* e = EngineOrCreate();
            NtStatus status = e != nullptr ? DeviceControl(e, irp, stack)
                                           : Complete(irp, Status(AsioCompletionStatus(kAsioErrNoMemory)), 0);
            ReleaseMutex(&g->asio_mutex);
            return status;
        }
        case IRP_MJ_CLEANUP: {
            auto* f = file != nullptr ? static_cast<AsioFile*>(file->FsContext) : nullptr;
            WaitForSingleObject(&g->asio_mutex, nullptr);
            if (AsioEngine* e = Engine()) CleanupFile(e, file);
            ReleaseMutex(&g->asio_mutex);
            if (f != nullptr) {
                DrainQueue(&f->reads, nullptr);
                ReleaseFileTables(f);
            }
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        case IRP_MJ_CLOSE: {
            auto* f = file != nullptr ? static_cast<AsioFile*>(file->FsContext) : nullptr;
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
        void* table = e->size_table;
        FreeContiguous(&table);
    }
    ReleaseMutex(&g->asio_mutex);
    FreeAsioEngine();
}

}  // namespace nelvo8
