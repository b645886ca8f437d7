// A machine with the driver loaded and N cards started, and hosts that reach the ASIO device as
// an ASIO host does: from a simulated process, through a file opened on "\\.\nelvo8Asio000",
// with the records of the shared header, overlapped notification reads whose completion routine
// runs in a worker thread's alertable wait, and nothing else of the driver.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_entry.h"
#include "nelvo8/asio_device.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/kernel.h"
#include "platform/user/errors.h"
#include "platform/user/io.h"
#include "platform/user/sync.h"
#include "platform/user/thread.h"
#include "platform/user/time.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/process.h"
#include "sim/registry_hive.h"

namespace nelvo8::asio_test {

inline constexpr const char* kAsioPath = "\\\\.\\nelvo8Asio000";
inline constexpr const char* kRev02Card = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
inline constexpr uint64_t kNotificationRoutine = 0x140001000;  // any nonzero reference
inline constexpr uint32_t kCookie = 0x600DF00D;

inline std::string CardKey(uint32_t card_number) {
    return "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card" +
           std::to_string(card_number);
}

// The performance counter of user mode in nanoseconds, on the scale of the driver's time stamps.
inline uint64_t NowNanos() {
    int64_t count = 0;
    int64_t frequency = 1;
    user::QueryPerformanceCounter(&count);
    user::QueryPerformanceFrequency(&frequency);
    const uint64_t c = static_cast<uint64_t>(count);
    const uint64_t f = static_cast<uint64_t>(frequency);
    return c / f * 1000000000ull + c % f * 1000000000ull / f;
}

// One program that holds one file of the ASIO device.
struct Host {
    sim::Process* process = nullptr;
    user::Handle file = user::kNullHandle;
    uint64_t client = 0;
};

// A completed notification read as the completion routine saw it.
struct Note {
    uint32_t error = 0;
    uint32_t bytes = 0;
    uint32_t length = 0;  // of the read
    alignas(8) AsioNotification record{};  // aligned: its 64-bit fields are read in place
    uint64_t seen_at = 0;  // the host's clock when the routine ran
};

// The host's worker thread: it sends what must come from it (the init, the reads) and otherwise
// waits alertably, so that the completion routines of its reads run there. A routine records the
// notification, calls the test's hook and, as a host does, issues the read again.
class Worker {
  public:
    static constexpr size_t kBlocks = 48;

    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { EXPECT_FALSE(running_) << "a worker was left running"; }

    void Start(Host& host) {
        host_ = &host;
        sim::ProcessScope as(*host.process);
        ASSERT_EQ(user::CreateEvent(false, false, &go_), kern::STATUS_SUCCESS);
        ASSERT_EQ(user::CreateEvent(false, false, &done_), kern::STATUS_SUCCESS);
        ASSERT_EQ(user::CreateEvent(true, false, &stop_), kern::STATUS_SUCCESS);
        ASSERT_EQ(user::CreateThread(Main, this, false, &thread_, &thread_id_), kern::STATUS_SUCCESS);
        running_ = true;
    }
    // Runs `job` on the worker thread and waits until it is done.
    void Run(const std::function<void()>& job) {
        ASSERT_TRUE(running_);
        sim::ProcessScope as(*host_->process);
        job_ = &job;
        ASSERT_EQ(user::SetEvent(go_), kern::STATUS_SUCCESS);
        ASSERT_EQ(user::WaitForSingleObject(done_, user::INFINITE, false), user::WAIT_OBJECT_0);
        job_ = nullptr;
    }
    // Issues a read of `length` bytes from the worker thread; the status ReadFileEx gave.
    kern::NtStatus Read(uint32_t length) {
        kern::NtStatus status = kern::STATUS_UNSUCCESSFUL;
        Run([&] { status = Issue(length); });
        return status;
    }
    // `count` reads of a whole notification each; false when one did not pend.
    bool ReadMany(uint32_t count, uint32_t length = sizeof(AsioNotification)) {
        bool all = true;
        Run([&] {
            for (uint32_t i = 0; i < count; ++i) all = Issue(length) == kern::STATUS_PENDING && all;
        });
        return all;
    }
    // Ends the thread, which lets the reads it still has go (the system cancels them).
    void Stop() {
        if (!running_) return;
        running_ = false;
        sim::ProcessScope as(*host_->process);
        user::SetEvent(stop_);
        EXPECT_EQ(user::WaitForSingleObject(thread_, user::INFINITE, false), user::WAIT_OBJECT_0);
        for (user::Handle h : {thread_, go_, done_, stop_}) user::CloseHandle(h);
    }
    // The thread ends with its process; the handles went with it.
    void Forget() { running_ = false; }

    size_t in_flight() const { return in_flight_; }
    uint32_t thread_id() const { return thread_id_; }

    std::vector<Note> notes;
    bool reissue = true;
    std::function<void(const Note&)> on_note;

  private:
    struct Block {
        user::Overlapped overlapped;  // first: the routine finds its block from the record
        Worker* owner = nullptr;
        uint32_t length = 0;
        bool busy = false;
        alignas(8) uint8_t data[96] = {};
    };

    kern::NtStatus Issue(uint32_t length) {
        for (Block& b : blocks_) {
            if (b.busy) continue;
            b = Block{};
            b.owner = this;
            b.length = length;
            b.busy = true;
            kern::NtStatus status = user::ReadFileEx(host_->file, b.data, length, &b.overlapped, Done);
            if (status == kern::STATUS_PENDING || kern::NtSuccess(status)) {
                ++in_flight_;
            } else {
                b.busy = false;
            }
            return status;
        }
        ADD_FAILURE() << "the worker ran out of read blocks";
        return kern::STATUS_UNSUCCESSFUL;
    }

    static void Done(uint32_t error, uint32_t bytes, user::Overlapped* overlapped) {
        auto* b = reinterpret_cast<Block*>(overlapped);
        Worker* w = b->owner;
        Note note;
        note.error = error;
        note.bytes = bytes;
        note.length = b->length;
        std::memcpy(&note.record, b->data, sizeof note.record);
        note.seen_at = NowNanos();
        b->busy = false;
        --w->in_flight_;
        w->notes.push_back(note);
        if (w->on_note) w->on_note(note);
        if (w->reissue && error == user::ERROR_SUCCESS && b->length == sizeof(AsioNotification)) {
            w->Issue(b->length);
        }
    }

    static uint32_t Main(void* p) {
        auto* w = static_cast<Worker*>(p);
        for (;;) {
            const user::Handle objects[2] = {w->go_, w->stop_};
            const uint32_t r = user::WaitForMultipleObjects(2, objects, false, user::INFINITE, true);
            if (r == user::WAIT_IO_COMPLETION) continue;
            if (r != user::WAIT_OBJECT_0) break;
            if (w->job_ != nullptr) (*w->job_)();
            user::SetEvent(w->done_);
        }
        return 0;
    }

    Host* host_ = nullptr;
    user::Handle go_ = user::kNullHandle;
    user::Handle done_ = user::kNullHandle;
    user::Handle stop_ = user::kNullHandle;
    user::Handle thread_ = user::kNullHandle;
    uint32_t thread_id_ = 0;
    bool running_ = false;
    const std::function<void()>* job_ = nullptr;
    std::array<Block, kBlocks> blocks_{};
    size_t in_flight_ = 0;
};

// An init (or selection) record with its identifiers.
inline std::vector<uint8_t> InitRecord(uint64_t client, uint32_t buffer_size, const std::vector<uint32_t>& ids = {},
                                       uint32_t emulation = 0, int32_t clock_source = kAsioDefaultClockSource,
                                       uint32_t rate = 0, uint32_t priority = 24) {
    AsioInitRecord head{};
    head.handle = client;
    head.notification = kNotificationRoutine;
    head.cookie = kCookie;
    head.priority = priority;
    head.buffer_size = buffer_size;
    head.sample_rate = rate;
    head.clock_source = clock_source;
    head.format_emulation = emulation;
    head.device_count = static_cast<uint32_t>(ids.size());
    std::vector<uint8_t> bytes(AsioInitRecordBytes(head.device_count), 0);
    std::memcpy(bytes.data(), &head, sizeof head);
    if (!ids.empty()) std::memcpy(bytes.data() + kAsioInitIdsOffset, ids.data(), ids.size() * 4);
    return bytes;
}

// The device table as the host reads it through its view.
struct DeviceTable {
    uint64_t address = 0;
    std::vector<AsioDeviceTableEntry> record;
    std::vector<AsioDeviceTableEntry> playback;
    // The identifier of the `pair`-th device of `card` in a direction (table order), 0 if none.
    uint32_t Id(bool input, uint32_t card, uint32_t pair = 0) const {
        for (const AsioDeviceTableEntry& e : input ? record : playback) {
            if (AsioDeviceIdCard(e.device_id) == card && pair-- == 0) return e.device_id;
        }
        return 0;
    }
    // The first channel of a device under dynamic selection: its place in the table times two.
    uint32_t Channel(uint32_t id) const {
        const auto& list = AsioDeviceIdDirection(id) == kAsioRecord ? record : playback;
        for (size_t k = 0; k < list.size(); ++k) {
            if (list[k].device_id == id) return static_cast<uint32_t>(2 * k);
        }
        return 0xFFFFFFFF;
    }
};

class AsioFixture : public ::testing::Test {
  protected:
    AsioFixture() : machine_(sim::RecordingViolations()) {}

    // Loads the driver and plugs `cards` cards, each with its DMA loopback set in its settings
    // (the block count ASIO asks for carries it), so that what a host plays comes back on the
    // record pair of the same channels.
    void Boot(int cards, bool loopback = true) {
        for (int n = 0; n < cards; ++n) machine_.hive().SetDword(CardKey(n), "DmaLoopback", loopback ? 1 : 0);
        driver_ = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver_, nullptr);
        for (int n = 0; n < cards; ++n) {
            const int index = machine_.pnp().Plug(kRev02Card);
            ASSERT_GE(index, 0);
            plugged_.push_back(index);
        }
        machine_.RunFor(10 * sim::kMilli);
    }

    void TearDown() override {
        for (auto& w : workers_) w->Stop();
        for (Host& h : hosts_) {
            if (!h.process->ended()) h.process->End();
        }
        for (int index : plugged_) {
            if (index >= 0) {
                EXPECT_TRUE(machine_.pnp().Unplug(index, sim::RemovalKind::Surprise));
            }
        }
        if (driver_ != nullptr) {
            EXPECT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
        }
        EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
    }

    // A new program with the device open as a host opens it (read, write, overlapped).
    Host& NewHost(const std::string& name = "host.exe") {
        Host& h = hosts_.emplace_back();
        h.process = &sim::ProcessTable::For(machine_).Create(name);
        sim::ProcessScope as(*h.process);
        EXPECT_EQ(user::OpenDevice(kAsioPath, &h.file, user::FILE_FLAG_OVERLAPPED), kern::STATUS_SUCCESS);
        return h;
    }
    // Another file of the same program.
    user::Handle OpenAnotherFile(Host& h) {
        sim::ProcessScope as(*h.process);
        user::Handle file = user::kNullHandle;
        EXPECT_EQ(user::OpenDevice(kAsioPath, &file, user::FILE_FLAG_OVERLAPPED), kern::STATUS_SUCCESS);
        return file;
    }
    Worker& NewWorker(Host& h) {
        Worker& w = *workers_.emplace_back(std::make_unique<Worker>());
        w.Start(h);
        return w;
    }

    // Sends a control code as the program and answers the error number it sees.
    uint32_t SendCode(Host& h, uint32_t code, const void* in, uint32_t in_length, void* out, uint32_t out_length,
                      uint32_t* returned = nullptr) {
        sim::ProcessScope as(*h.process);
        uint32_t got = 0xFFFFFFFF;
        const kern::NtStatus status = user::DeviceIoControl(h.file, code, in, in_length, out, out_length, &got);
        if (returned != nullptr) *returned = got;
        return user::ErrorFromStatus(status);
    }
    // Request `index` with an input and an output.
    uint32_t Send(Host& h, uint32_t index, const void* in, uint32_t in_length, void* out = nullptr,
                  uint32_t out_length = 0, uint32_t* returned = nullptr) {
        return SendCode(h, kAsioRequestCodes[index], in, in_length, out, out_length, returned);
    }
    // A request whose input is the client handle alone.
    uint32_t Simple(Host& h, uint32_t index, void* out = nullptr, uint32_t out_length = 0,
                    uint32_t* returned = nullptr) {
        AsioHandleInput in{h.client};
        return Send(h, index, &in, sizeof in, out, out_length, returned);
    }
    template <class In, class Out>
    uint32_t Ask(Host& h, uint32_t index, const In& in, Out* out, uint32_t* returned = nullptr) {
        return Send(h, index, &in, sizeof in, out, sizeof *out, returned);
    }

    uint32_t OpenClient(Host& h) {
        AsioHandleOutput out{};
        uint32_t returned = 0;
        const uint32_t error = SendCode(h, ASIOCTL_OPEN, nullptr, 0, &out, sizeof out, &returned);
        if (error == 0) {
            EXPECT_EQ(returned, sizeof out);
            h.client = out.handle;
        }
        return error;
    }
    // The device table, refreshed or not, read through the view the driver made.
    uint32_t GetTable(Host& h, DeviceTable* table, uint32_t refresh = 1) {
        AsioDeviceTableInput in{h.client, refresh};
        AsioAddressOutput out{};
        uint32_t returned = 0;
        const uint32_t error = Ask(h, 2, in, &out, &returned);
        if (error != 0) return error;
        EXPECT_EQ(returned, 8u);
        table->address = out.address;
        const auto* head = reinterpret_cast<const AsioDeviceTableHead*>(out.address);
        if (head == nullptr || !h.process->CanAccess(head, sizeof *head, sim::Protection::ReadOnly)) {
            ADD_FAILURE() << "the table's address is not the program's";
            return 0xFFFFFFFF;
        }
        const auto* rec = reinterpret_cast<const AsioDeviceTableEntry*>(head->record_entries);
        const auto* play = reinterpret_cast<const AsioDeviceTableEntry*>(head->playback_entries);
        if ((head->record_count != 0 &&
             !h.process->CanAccess(rec, sizeof *rec * head->record_count, sim::Protection::ReadOnly)) ||
            (head->playback_count != 0 &&
             !h.process->CanAccess(play, sizeof *play * head->playback_count, sim::Protection::ReadOnly))) {
            ADD_FAILURE() << "the table's entries are not in the program's view";
            return 0xFFFFFFFF;
        }
        table->record.assign(rec, rec + head->record_count);
        table->playback.assign(play, play + head->playback_count);
        return 0;
    }
    // INIT as the host sends it: from its worker thread.
    uint32_t Init(Host& h, Worker& w, const std::vector<uint8_t>& record) {
        uint32_t error = 0xFFFFFFFF;
        w.Run([&] { error = Send(h, 3, record.data(), static_cast<uint32_t>(record.size())); });
        return error;
    }
    // A host with its client, its device table and its worker.
    Host& ReadyHost(DeviceTable* table, Worker** worker, const std::string& name = "host.exe") {
        Host& h = NewHost(name);
        EXPECT_EQ(OpenClient(h), 0u);
        EXPECT_EQ(GetTable(h, table), 0u);
        *worker = &NewWorker(h);
        return h;
    }
    // The same, initialised for `buffer_size` with devices to be selected later.
    Host& InitialisedHost(DeviceTable* table, Worker** worker, uint32_t buffer_size) {
        Host& h = ReadyHost(table, worker);
        EXPECT_EQ(Init(h, **worker, InitRecord(h.client, buffer_size)), 0u);
        return h;
    }
    // The host's clock list as the driver answers it (room for 16 entries).
    std::vector<AsioClockSourceRecord> ClockSources(Host& h) {
        std::vector<AsioClockSourceRecord> sources(16);
        AsioClockSourcesInput q{h.client, 16};
        uint32_t returned = 0;
        EXPECT_EQ(Send(h, 11, &q, sizeof q, sources.data(), 16 * sizeof(AsioClockSourceRecord), &returned), 0u);
        sources.resize(returned / sizeof(AsioClockSourceRecord));
        return sources;
    }
    // The notifications a worker received whole, in order.
    static std::vector<AsioNotification> Completed(const Worker& w) {
        std::vector<AsioNotification> records;
        for (const Note& n : w.notes) {
            if (n.error == 0 && n.bytes == sizeof(AsioNotification)) records.push_back(n.record);
        }
        return records;
    }
    uint32_t Select(Host& h, const std::vector<uint32_t>& ids, int32_t clock_source = kAsioDefaultClockSource,
                    uint32_t rate = 0) {
        const std::vector<uint8_t> record = InitRecord(h.client, 0, ids, 0, clock_source, rate);
        return Send(h, 25, record.data(), static_cast<uint32_t>(record.size()));
    }
    uint32_t CreateBuffers(Host& h, std::vector<AsioBufferRecord>* records, uint32_t buffer_size) {
        AsioCreateBuffersInput in{h.client, static_cast<uint32_t>(records->size()), buffer_size};
        uint32_t returned = 0;
        const uint32_t error = Send(h, 15, &in, sizeof in, records->data(),
                                    static_cast<uint32_t>(records->size() * sizeof(AsioBufferRecord)), &returned);
        if (error == 0) {
            EXPECT_EQ(returned, records->size() * sizeof(AsioBufferRecord));
        }
        return error;
    }
    AsioBufferSizeOutput BufferSize(Host& h) {
        AsioBufferSizeOutput out{};
        EXPECT_EQ(Simple(h, 6, &out, sizeof out), 0u);
        return out;
    }
    AsioChannelsOutput Channels(Host& h) {
        AsioChannelsOutput out{};
        EXPECT_EQ(Simple(h, 5, &out, sizeof out), 0u);
        return out;
    }
    // Channel info of `channel`; the error number.
    uint32_t ChannelInfo(Host& h, uint32_t channel, bool input, AsioChannelInfoRecord* info) {
        *info = AsioChannelInfoRecord{};
        info->channel = channel;
        info->is_input = input ? 1 : 0;
        return Simple(h, 14, info, sizeof *info);
    }

    // Steps the machine's time while the hosts' workers wait.
    void Advance(sim::Nanos d) { machine_.RunFor(d); }

    sim::CardModel& Card(int n) { return *machine_.pnp().Card(plugged_.at(n)); }
    sim::DmaEngine& Dma(int n) { return *Card(n).Find<sim::DmaEngine>(); }

    // Views the program holds that it may write: only card DMA memory is mapped so.
    static std::vector<sim::Mapping> WritableViews(const Host& h) {
        std::vector<sim::Mapping> views;
        for (const sim::Mapping& m : h.process->mappings()) {
            if (m.protection == sim::Protection::ReadWrite) views.push_back(m);
        }
        return views;
    }

    sim::Machine machine_;
    kern::DriverObject* driver_ = nullptr;
    std::vector<int> plugged_;  // pnp index per card number; -1 once unplugged
    std::deque<Host> hosts_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

// ---- A host's audio: a pattern keyed by sample position played on every output, and what the
// inputs recorded, by position. ----

// Sample `position` of output `stream`: positive and negative 24-bit values, all distinct.
inline int32_t PatternSample(uint32_t stream, uint64_t position) {
    const int32_t magnitude = static_cast<int32_t>(((position + 1) * 8 + stream) & 0x3FFFFF);
    return (position & 1) != 0 ? -magnitude : magnitude;
}

// Loopback check: output i's pattern must come back on input i. At each notification the host
// fills its output halves and takes its input halves of the half the notification names.
struct LoopbackHost {
    uint32_t buffer_size = 0;
    std::vector<AsioBufferRecord> outputs;
    std::vector<AsioBufferRecord> inputs;
    std::vector<std::vector<int32_t>> recorded;  // per input, by position
    // Format emulation: the host plays and records 32-bit samples (the pattern in the top 24
    // bits) and reports each filled output half.
    bool emulated = false;
    std::function<void()> output_ready;

    void OnNote(const Note& note) {
        if (note.error != 0 || note.bytes != sizeof(AsioNotification)) return;
        const uint32_t half = note.record.half & 1;
        const uint64_t p = note.record.position;
        for (size_t i = 0; i < outputs.size(); ++i) {
            auto* out = reinterpret_cast<int32_t*>(outputs[i].half[half]);
            for (uint32_t s = 0; s < buffer_size; ++s) {
                const int32_t v = PatternSample(static_cast<uint32_t>(i), p + s);
                out[s] = emulated ? static_cast<int32_t>(static_cast<uint32_t>(v) << 8) : v;
            }
        }
        if (emulated && output_ready) output_ready();
        recorded.resize(inputs.size());
        // The input halves of the first two notifications were recorded before the start (by an
        // earlier run, or never): what comes back starts after them.
        if (p < 2 * uint64_t{buffer_size}) return;
        for (size_t i = 0; i < inputs.size(); ++i) {
            const auto* in = reinterpret_cast<const int32_t*>(inputs[i].half[half]);
            if (recorded[i].size() < p + buffer_size) recorded[i].resize(p + buffer_size, 0);
            std::memcpy(recorded[i].data() + p, in, size_t{buffer_size} * 4);
            if (!emulated) continue;
            // A 32-bit sample carries its 24 bits on top; anything in the low byte is wrong.
            for (uint32_t s = 0; s < buffer_size; ++s) {
                int32_t& v = recorded[i][p + s];
                v = (v & 0xFF) != 0 ? INT32_MIN : (v >> 8);
            }
        }
    }

    // Each input carries its output's pattern, bit-exact, at one delay for all its samples and
    // all inputs, from its first nonzero sample on; true when so. `delay` gets the delay.
    ::testing::AssertionResult Looped(int64_t* delay) const {
        if (recorded.size() != outputs.size()) return ::testing::AssertionFailure() << "no input recorded";
        int64_t common = -1;
        for (size_t i = 0; i < recorded.size(); ++i) {
            const std::vector<int32_t>& r = recorded[i];
            size_t first = 0;
            while (first < r.size() && r[first] == 0) ++first;
            if (first + 4 * buffer_size > r.size()) {
                return ::testing::AssertionFailure() << "input " << i << " heard nothing back";
            }
            const int32_t v = r[first];
            const int64_t magnitude = v < 0 ? -int64_t{v} : v;
            const int64_t position = magnitude / 8 - 1;
            if (magnitude % 8 != static_cast<int64_t>(i)) {
                return ::testing::AssertionFailure() << "input " << i << " heard another output (" << v << ")";
            }
            const int64_t d = static_cast<int64_t>(first) - position;
            if (common < 0) common = d;
            if (d != common) {
                return ::testing::AssertionFailure() << "input " << i << " delay " << d << ", others " << common;
            }
            for (size_t q = first; q < r.size(); ++q) {
                const int32_t want = PatternSample(static_cast<uint32_t>(i), q - static_cast<uint64_t>(d));
                if (r[q] != want) {
                    return ::testing::AssertionFailure() << "input " << i << " sample " << q << " is " << r[q]
                                                         << ", played " << want << " at delay " << d;
                }
            }
        }
        *delay = common;
        return ::testing::AssertionSuccess();
    }
};

}  // namespace nelvo8::asio_test

namespace nelvo8::asio_test {

// A host that plays and records through one record and one playback device per card, as a
// host brings itself up: open, table, init from the worker with dynamic selection and eight
// reads, selection, buffers for both channels of every device, start.
class LoopbackFixture : public AsioFixture {
  protected:
    struct Session {
        Host* host = nullptr;
        Worker* worker = nullptr;
        DeviceTable table;
        std::vector<uint32_t> ids;
        LoopbackHost audio;
    };

    // Brings `s` up on the first record and playback device of each card in `cards`, buffers of
    // `buffer_size` samples, and starts it. Fails the test at the first refusal.
    // `reads` notification reads are issued after the init; `pair` picks the devices of each card
    // by their place among the card's devices of a direction; `emulation` asks for 32-bit samples.
    void BringUp(Session* s, const std::vector<uint32_t>& cards, uint32_t buffer_size,
                 uint32_t reads = kAsioPendingReads, bool start = true, uint32_t pair = 0, uint32_t emulation = 0) {
        if (s->host == nullptr) s->host = &NewHost();
        Host& h = *s->host;
        if (h.client == 0) {
            ASSERT_EQ(OpenClient(h), 0u);
        }
        ASSERT_EQ(GetTable(h, &s->table), 0u);
        if (s->worker == nullptr) s->worker = &NewWorker(h);
        Worker& w = *s->worker;
        ASSERT_EQ(Init(h, w, InitRecord(h.client, buffer_size, {}, emulation)), 0u);
        if (reads > 0) {
            ASSERT_TRUE(w.ReadMany(reads));
        }
        s->ids.clear();
        std::vector<AsioBufferRecord> outs, ins;
        for (uint32_t card : cards) {
            const uint32_t rec = s->table.Id(true, card, pair);
            const uint32_t play = s->table.Id(false, card, pair);
            ASSERT_NE(rec, 0u) << "card " << card << " has no record device";
            ASSERT_NE(play, 0u) << "card " << card << " has no playback device";
            s->ids.push_back(rec);
            s->ids.push_back(play);
            for (uint32_t side = 0; side < 2; ++side) {
                outs.push_back(AsioBufferRecord{0, s->table.Channel(play) + side, {0, 0}});
                ins.push_back(AsioBufferRecord{1, s->table.Channel(rec) + side, {0, 0}});
            }
        }
        ASSERT_EQ(Select(h, s->ids), 0u);
        std::vector<AsioBufferRecord> records = ins;
        records.insert(records.end(), outs.begin(), outs.end());
        ASSERT_EQ(CreateBuffers(h, &records, buffer_size), 0u);
        for (const AsioBufferRecord& r : records) {
            for (uint64_t half : r.half) {
                ASSERT_TRUE(h.process->CanAccess(reinterpret_cast<void*>(half), size_t{buffer_size} * 4,
                                                 sim::Protection::ReadWrite))
                    << "channel " << r.channel << (r.is_input ? " in" : " out") << " half at " << std::hex << half;
            }
        }
        s->audio.buffer_size = buffer_size;
        s->audio.inputs.assign(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(ins.size()));
        s->audio.outputs.assign(records.begin() + static_cast<std::ptrdiff_t>(ins.size()), records.end());
        LoopbackHost* audio = &s->audio;
        audio->emulated = emulation != 0;
        if (audio->emulated) {
            // The host tells the driver once it has filled its output half.
            const uint64_t client = h.client;
            audio->output_ready = [this, &h, client] {
                AsioHandleInput in{client};
                audio_errors_ += Send(h, 24, &in, sizeof in) != 0 ? 1 : 0;
            };
        }
        w.on_note = [audio](const Note& n) { audio->OnNote(n); };
        if (start) {
            ASSERT_EQ(Simple(h, 17), 0u);
        }
    }

    // Stops and ends the session as a host does, and closes the file.
    // Output-ready requests the hosts' routines saw refused.
    uint32_t audio_errors_ = 0;

    void TakeDown(Session* s) {
        Host& h = *s->host;
        EXPECT_EQ(Simple(h, 18), 0u);
        EXPECT_EQ(Simple(h, 4), 0u);
        EXPECT_EQ(Simple(h, 1), 0u);
        s->worker->Stop();
        sim::ProcessScope as(*h.process);
        EXPECT_EQ(user::CloseHandle(h.file), kern::STATUS_SUCCESS);
        h.file = user::kNullHandle;
    }
};

}  // namespace nelvo8::asio_test
