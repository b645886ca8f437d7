// Steps that run an ASIO host on the driver's ASIO device, so that a person can drive the ASIO
// path and hear it: a program of its own brings a session up on the cards it is given, plays a
// tone or a file into their first playback pair at every buffer switch and keeps what their first
// record pair brings in, to be written as a WAV file when it stops.
//
// The host speaks to the device as a host process does, with nothing of the driver but the shared
// records: it opens "\\.\nelvo8Asio000" for overlapped reads, takes its client and the device
// table, sends the init from its worker thread, which then waits alertably so that the completion
// routines of its notification reads run there (each one issues its read again), selects the
// devices, makes its buffers and starts. Everything else it sends from the rig's own thread.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nelvo8/asio_device.h"
#include "platform/user/errors.h"
#include "platform/user/io.h"
#include "platform/user/sync.h"
#include "platform/user/thread.h"
#include "sim/machine.h"
#include "sim/process.h"
#include "tools/rig/steps.h"
#include "tools/rig/wav.h"

namespace rig {

namespace {

using namespace nelvo8;

constexpr const char* kAsioPath = "\\\\.\\nelvo8Asio000";
constexpr const char* kHostName = "asiohost";
// The driver only needs the routine reference nonzero; the cookie comes back in every record.
constexpr uint64_t kNotificationRoutine = 0x140001000;
constexpr uint32_t kCookie = 0x52494741;
constexpr uint32_t kPriority = 24;
constexpr uint32_t kDefaultBuffer = 256;
constexpr double kDefaultTone = 1000.0;
// What the host keeps of its inputs at most, all channels together (a gigabyte would come from
// eight cards at 192 kHz in a few minutes): after that it keeps playing and keeps nothing more.
constexpr uint64_t kKeptSamples = uint64_t{64} << 20;
// Half of the 24-bit full scale, in the low 24 bits of a ring word as the rings carry them.
constexpr double kHalfScale = 0x7FFFFF / 2.0;

// The names of the error numbers a host can see from the device.
struct ErrorName {
    uint32_t number;
    const char* name;
};
constexpr ErrorName kErrorNames[] = {
    {0, "ERROR_SUCCESS"},
    {1, "ERROR_INVALID_FUNCTION"},
    {2, "ERROR_FILE_NOT_FOUND"},
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {8, "ERROR_NOT_ENOUGH_MEMORY"},
    {14, "ERROR_OUTOFMEMORY"},
    {21, "ERROR_NOT_READY"},
    {22, "ERROR_BAD_COMMAND"},
    {24, "ERROR_BAD_LENGTH"},
    {31, "ERROR_GEN_FAILURE"},
    {32, "ERROR_SHARING_VIOLATION"},
    {55, "ERROR_DEV_NOT_EXIST"},
    {87, "ERROR_INVALID_PARAMETER"},
    {122, "ERROR_INSUFFICIENT_BUFFER"},
    {232, "ERROR_NO_DATA"},
    {487, "ERROR_INVALID_ADDRESS"},
    {995, "ERROR_OPERATION_ABORTED"},
    {998, "ERROR_NOACCESS"},
    {1009, "ERROR_BADDB"},
    {1056, "ERROR_SERVICE_ALREADY_RUNNING"},
    {1450, "ERROR_NO_SYSTEM_RESOURCES"},
    {2404, "ERROR_DEVICE_IN_USE"},
};

std::string Seen(uint32_t error) {
    for (const ErrorName& e : kErrorNames) {
        if (e.number == error) return "error " + std::to_string(error) + " (" + e.name + ")";
    }
    return "error " + std::to_string(error);
}

std::string HexId(uint32_t id) {
    std::ostringstream os;
    os << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << id;
    return os.str();
}

std::string EntryName(const AsioDeviceTableEntry& e) {
    return std::string(e.name, strnlen(e.name, sizeof e.name));
}

// The device table as the host read it through the view the driver made.
struct DeviceTable {
    std::vector<AsioDeviceTableEntry> record;
    std::vector<AsioDeviceTableEntry> playback;

    // The first device of `card` in a direction, nullptr when the card has none.
    const AsioDeviceTableEntry* First(bool input, uint32_t card) const {
        for (const AsioDeviceTableEntry& e : input ? record : playback) {
            if (AsioDeviceIdCard(e.device_id) == card) return &e;
        }
        return nullptr;
    }
    // Under dynamic selection the k-th device of a direction holds channels 2k and 2k + 1.
    uint32_t Channel(const AsioDeviceTableEntry* e) const {
        const auto& list = AsioDeviceIdDirection(e->device_id) == kAsioRecord ? record : playback;
        return static_cast<uint32_t>(2 * (e - list.data()));
    }
};

// What the host plays: a sine at half scale, or a file's frames and silence after them.
struct Signal {
    double hz = kDefaultTone;
    bool from_file = false;
    std::string path;
    wav::Audio file;

    // The ring word of `channel` at `frame` (24 bits, right-justified).
    int32_t Sample(uint32_t channel, uint64_t frame, uint32_t rate) const {
        if (from_file) {
            if (frame >= file.Frames()) return 0;
            return wav::SampleAt(file, frame, std::min(channel, file.channels - 1)) >> 8;
        }
        const double cycle = std::fmod(hz * static_cast<double>(frame), static_cast<double>(rate));
        return static_cast<int32_t>(
            std::lround(kHalfScale * std::sin(2.0 * std::acos(-1.0) * cycle / static_cast<double>(rate))));
    }
    std::string Describe() const {
        std::ostringstream os;
        if (from_file) {
            os << path << " (" << file.Frames() << " frames of "
               << wav::Describe(file.bits, file.channels, file.rate) << ")";
        } else {
            os << "a " << hz << " Hz sine at half scale";
        }
        return os.str();
    }
};

// One card of the session: its devices and the host's channels on them.
struct CardPair {
    uint32_t card = 0;
    AsioDeviceTableEntry record{};
    AsioDeviceTableEntry playback{};
    AsioBufferRecord inputs[2]{};
    AsioBufferRecord outputs[2]{};
};

// The host program, from its start to its stop.
class AsioHost {
public:
    static constexpr size_t kBlocks = 16;

    AsioHost(Rig& rig, Signal signal) : rig_(rig), signal_(std::move(signal)) {}
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    // Brings the session up and starts it; on a refusal takes down what it made and throws.
    void Start(const std::vector<uint32_t>& cards, uint32_t buffer_size);
    // Stops, exits and closes as a host does, and ends the program. Returns what went wrong
    // on the way ("" when nothing did).
    std::string Stop();
    void Show(std::ostream& out);
    // The devices the host runs on and its channels on them.
    void ShowCards(std::ostream& out) const;
    const Signal& signal() const { return signal_; }
    // The inputs' recording as a WAV file: two channels per record pair, 24 bits.
    wav::Audio Recording() const;

    uint32_t switches() const { return switches_; }
    bool full() const { return full_; }
    const AsioNotification& last() const { return last_; }

    // Sends request `index` from the rig's thread as the host; the error number it sees.
    uint32_t Send(uint32_t index, const void* in, uint32_t in_length, void* out = nullptr, uint32_t out_length = 0,
                  uint32_t* returned = nullptr) {
        sim::ProcessScope as(*process_);
        uint32_t got = 0;
        const kern::NtStatus status =
            user::DeviceIoControl(file_, kAsioRequestCodes[index], in, in_length, out, out_length, &got);
        if (returned != nullptr) *returned = got;
        return user::ErrorFromStatus(status);
    }
    uint32_t Simple(uint32_t index, void* out = nullptr, uint32_t out_length = 0) {
        AsioHandleInput in{client_};
        return Send(index, &in, sizeof in, out, out_length);
    }

    // The client and the table, for a host that only looks (show asio without a session).
    void Open();
    const DeviceTable& table() const { return table_; }

private:
    struct Block {
        user::Overlapped overlapped;  // first: the routine finds its block from the record
        AsioHost* owner = nullptr;
        bool busy = false;
        alignas(8) uint8_t data[sizeof(AsioNotification)] = {};
    };

    [[noreturn]] void Refused(const std::string& what, uint32_t error) {
        const std::string trouble = Stop();
        throw StepError{"asio start: " + what + ": the host saw " + Seen(error) +
                        (trouble.empty() ? "" : " (and on the way down: " + trouble + ")")};
    }
    void StartWorker();
    void RunOnWorker(const std::function<void()>& job);
    void StopWorker();
    kern::NtStatus Issue();
    static void Done(uint32_t error, uint32_t bytes, user::Overlapped* overlapped);
    static uint32_t WorkerMain(void* p);
    void OnNotification(const AsioNotification& n);

    Rig& rig_;
    Signal signal_;
    sim::Process* process_ = nullptr;
    user::Handle file_ = user::kNullHandle;
    uint64_t client_ = 0;
    bool initialised_ = false;
    bool started_ = false;
    DeviceTable table_;
    std::vector<CardPair> cards_;
    uint32_t buffer_size_ = 0;
    uint32_t rate_ = 0;  // the session's, when started
    AsioLatenciesOutput latencies_{};

    // The worker thread.
    user::Handle go_ = user::kNullHandle;
    user::Handle done_ = user::kNullHandle;
    user::Handle quit_ = user::kNullHandle;
    user::Handle thread_ = user::kNullHandle;
    bool worker_running_ = false;
    const std::function<void()>* job_ = nullptr;
    std::array<Block, kBlocks> blocks_{};
    size_t in_flight_ = 0;
    bool reissue_ = true;

    // What the host saw.
    uint32_t switches_ = 0;
    AsioNotification last_{};
    uint64_t skipped_ = 0;  // positions that never came, in buffers
    uint32_t gaps_ = 0;
    uint32_t rate_changes_ = 0;
    std::map<uint32_t, uint32_t> failed_reads_;  // by error number
    // Per input channel (two per card), the 24-bit samples by position from `recorded_from_`.
    std::vector<std::vector<int32_t>> recorded_;
    uint64_t recorded_from_ = 0;
    bool full_ = false;  // kKeptSamples reached
};

void AsioHost::Open() {
    const bool admin = rig_.admin();
    process_ = &sim::ProcessTable::For(rig_.machine())
                    .Create(kHostName, sim::UserIdentity{admin ? "administrator" : "user", admin});
    {
        sim::ProcessScope as(*process_);
        const kern::NtStatus status = user::OpenDevice(kAsioPath, &file_, user::FILE_FLAG_OVERLAPPED);
        if (!kern::NtSuccess(status)) {
            file_ = user::kNullHandle;
            Stop();
            throw StepError{std::string("cannot open ") + kAsioPath + " (status " + Hex(status) +
                            "): the driver serves no ASIO device"};
        }
    }
    AsioHandleOutput handle{};
    uint32_t returned = 0;
    {
        sim::ProcessScope as(*process_);
        const kern::NtStatus status =
            user::DeviceIoControl(file_, ASIOCTL_OPEN, nullptr, 0, &handle, sizeof handle, &returned);
        const uint32_t error = user::ErrorFromStatus(status);
        if (error != 0) {
            Stop();
            throw StepError{"the driver refused the host a client: " + Seen(error)};
        }
    }
    client_ = handle.handle;
    AsioDeviceTableInput in{client_, 1};
    AsioAddressOutput out{};
    const uint32_t error = Send(2, &in, sizeof in, &out, sizeof out);
    if (error != 0) {
        Stop();
        throw StepError{"the driver gave the host no device table: " + Seen(error)};
    }
    const auto* head = reinterpret_cast<const AsioDeviceTableHead*>(out.address);
    if (head == nullptr || !process_->CanAccess(head, sizeof *head, sim::Protection::ReadOnly)) {
        Stop();
        throw StepError{"the device table's address is not in the host's memory"};
    }
    const auto* rec = reinterpret_cast<const AsioDeviceTableEntry*>(head->record_entries);
    const auto* play = reinterpret_cast<const AsioDeviceTableEntry*>(head->playback_entries);
    if ((head->record_count != 0 && !process_->CanAccess(rec, sizeof *rec * head->record_count,
                                                         sim::Protection::ReadOnly)) ||
        (head->playback_count != 0 && !process_->CanAccess(play, sizeof *play * head->playback_count,
                                                           sim::Protection::ReadOnly))) {
        Stop();
        throw StepError{"the device table's entries are not in the host's view"};
    }
    table_.record.assign(rec, rec + head->record_count);
    table_.playback.assign(play, play + head->playback_count);
}

void AsioHost::Start(const std::vector<uint32_t>& cards, uint32_t buffer_size) {
    Open();
    buffer_size_ = buffer_size;
    for (uint32_t card : cards) {
        CardPair c;
        c.card = card;
        const AsioDeviceTableEntry* rec = table_.First(true, card);
        const AsioDeviceTableEntry* play = table_.First(false, card);
        if (rec == nullptr || play == nullptr) {
            Stop();
            throw StepError{"asio start: card " + std::to_string(card) + " has no " +
                            (rec == nullptr ? "record" : "playback") + " device in the driver's ASIO table"};
        }
        c.record = *rec;
        c.playback = *play;
        for (uint32_t side = 0; side < 2; ++side) {
            c.inputs[side] = AsioBufferRecord{1, table_.Channel(rec) + side, {0, 0}};
            c.outputs[side] = AsioBufferRecord{0, table_.Channel(play) + side, {0, 0}};
        }
        cards_.push_back(c);
    }

    StartWorker();
    // Dynamic selection at init, so that channels are numbered by the whole table, then the
    // devices chosen: the order a host takes.
    std::vector<uint8_t> init(AsioInitRecordBytes(0), 0);
    AsioInitRecord head{};
    head.handle = client_;
    head.notification = kNotificationRoutine;
    head.cookie = kCookie;
    head.priority = kPriority;
    head.buffer_size = buffer_size;
    head.clock_source = kAsioDefaultClockSource;
    std::memcpy(init.data(), &head, sizeof head);
    uint32_t error = 0;
    RunOnWorker([&] { error = Send(3, init.data(), static_cast<uint32_t>(init.size())); });
    if (error != 0) Refused("the driver refused the init", error);
    initialised_ = true;
    kern::NtStatus read_status = kern::STATUS_PENDING;
    RunOnWorker([&] {
        for (uint32_t i = 0; i < kAsioPendingReads && read_status == kern::STATUS_PENDING; ++i) read_status = Issue();
    });
    if (read_status != kern::STATUS_PENDING) {
        Refused("a notification read did not pend", user::ErrorFromStatus(read_status));
    }

    std::vector<uint32_t> ids;
    for (const CardPair& c : cards_) {
        ids.push_back(c.record.device_id);
        ids.push_back(c.playback.device_id);
    }
    head.buffer_size = 0;
    head.device_count = static_cast<uint32_t>(ids.size());
    std::vector<uint8_t> select(AsioInitRecordBytes(head.device_count), 0);
    std::memcpy(select.data(), &head, sizeof head);
    std::memcpy(select.data() + kAsioInitIdsOffset, ids.data(), ids.size() * 4);
    error = Send(25, select.data(), static_cast<uint32_t>(select.size()));
    if (error != 0) Refused("the driver refused the selection of the devices", error);

    std::vector<AsioBufferRecord> records;
    for (const CardPair& c : cards_) records.insert(records.end(), std::begin(c.inputs), std::end(c.inputs));
    for (const CardPair& c : cards_) records.insert(records.end(), std::begin(c.outputs), std::end(c.outputs));
    AsioCreateBuffersInput create{client_, static_cast<uint32_t>(records.size()), buffer_size};
    error = Send(15, &create, sizeof create, records.data(),
                 static_cast<uint32_t>(records.size() * sizeof(AsioBufferRecord)));
    if (error != 0) Refused("the driver refused buffers of " + std::to_string(buffer_size) + " samples", error);
    for (const AsioBufferRecord& r : records) {
        for (uint64_t half : r.half) {
            if (!process_->CanAccess(reinterpret_cast<void*>(half), size_t{buffer_size} * 4,
                                     sim::Protection::ReadWrite)) {
                Stop();
                throw StepError{"asio start: a buffer half of channel " + std::to_string(r.channel) +
                                " is not in the host's memory"};
            }
        }
    }
    const size_t n = cards_.size();
    for (size_t k = 0; k < n; ++k) {
        for (uint32_t side = 0; side < 2; ++side) {
            cards_[k].inputs[side] = records[2 * k + side];
            cards_[k].outputs[side] = records[2 * n + 2 * k + side];
        }
    }
    recorded_.assign(2 * n, {});
    // Inputs of the first two switches were filled before the start, by nothing of this host.
    recorded_from_ = 2 * uint64_t{buffer_size};

    AsioWordOutput rate{};
    error = Simple(9, &rate, sizeof rate);
    if (error != 0) Refused("the driver gave no sample rate", error);
    rate_ = rate.value;
    if (!signal_.from_file && signal_.hz >= rate_ / 2.0) {
        std::ostringstream os;
        os << "asio start: " << signal_.hz << " Hz is not below half the session's rate of " << rate_ << " Hz";
        Stop();
        throw StepError{os.str()};
    }
    Simple(7, &latencies_, sizeof latencies_);
    error = Simple(17);
    if (error != 0) Refused("the driver refused the start", error);
    started_ = true;
}

std::string AsioHost::Stop() {
    std::string trouble;
    auto note = [&](const char* what, uint32_t error) {
        if (error == 0) return;
        trouble += (trouble.empty() ? "" : ", ") + std::string(what) + " " + Seen(error);
    };
    if (file_ != user::kNullHandle && client_ != 0) {
        if (started_) note("stop", Simple(18));
        if (initialised_) note("exit", Simple(4));
        note("close", Simple(1));
    }
    started_ = false;
    initialised_ = false;
    client_ = 0;
    // The reads still pending go when the file closes; their routines need the worker no more.
    reissue_ = false;
    StopWorker();
    if (process_ != nullptr) {
        if (file_ != user::kNullHandle) {
            sim::ProcessScope as(*process_);
            user::CloseHandle(file_);
        }
        file_ = user::kNullHandle;
        sim::ProcessTable::For(rig_.machine()).End(*process_);
        process_ = nullptr;
    }
    return trouble;
}

void AsioHost::StartWorker() {
    sim::ProcessScope as(*process_);
    user::CreateEvent(false, false, &go_);
    user::CreateEvent(false, false, &done_);
    user::CreateEvent(true, false, &quit_);
    uint32_t id = 0;
    if (user::CreateThread(WorkerMain, this, false, &thread_, &id) != kern::STATUS_SUCCESS) {
        Stop();
        throw StepError{"asio start: the host could not start its worker thread"};
    }
    worker_running_ = true;
}

void AsioHost::RunOnWorker(const std::function<void()>& job) {
    sim::ProcessScope as(*process_);
    job_ = &job;
    user::SetEvent(go_);
    user::WaitForSingleObject(done_, user::INFINITE, false);
    job_ = nullptr;
}

void AsioHost::StopWorker() {
    if (!worker_running_) return;
    worker_running_ = false;
    sim::ProcessScope as(*process_);
    user::SetEvent(quit_);
    user::WaitForSingleObject(thread_, user::INFINITE, false);
    for (user::Handle h : {thread_, go_, done_, quit_}) user::CloseHandle(h);
}

uint32_t AsioHost::WorkerMain(void* p) {
    auto* host = static_cast<AsioHost*>(p);
    for (;;) {
        const user::Handle objects[2] = {host->go_, host->quit_};
        const uint32_t r = user::WaitForMultipleObjects(2, objects, false, user::INFINITE, true);
        if (r == user::WAIT_IO_COMPLETION) continue;
        if (r != user::WAIT_OBJECT_0) break;
        if (host->job_ != nullptr) (*host->job_)();
        user::SetEvent(host->done_);
    }
    return 0;
}

// Called on the worker thread only: a read's completion routine runs on the thread that issued it.
kern::NtStatus AsioHost::Issue() {
    for (Block& b : blocks_) {
        if (b.busy) continue;
        b = Block{};
        b.owner = this;
        b.busy = true;
        const kern::NtStatus status = user::ReadFileEx(file_, b.data, sizeof b.data, &b.overlapped, Done);
        if (status == kern::STATUS_PENDING || kern::NtSuccess(status)) {
            ++in_flight_;
        } else {
            b.busy = false;
        }
        return status;
    }
    return kern::STATUS_UNSUCCESSFUL;
}

void AsioHost::Done(uint32_t error, uint32_t bytes, user::Overlapped* overlapped) {
    auto* b = reinterpret_cast<Block*>(overlapped);
    AsioHost* host = b->owner;
    b->busy = false;
    --host->in_flight_;
    if (error != 0 || bytes != sizeof(AsioNotification)) {
        // A read the driver completed without a notification (the client stopped, the card went,
        // the file closed) is not issued again.
        ++host->failed_reads_[error != 0 ? error : user::ERROR_INSUFFICIENT_BUFFER];
        return;
    }
    AsioNotification n;
    std::memcpy(&n, b->data, sizeof n);
    host->OnNotification(n);
    if (host->reissue_) host->Issue();
}

void AsioHost::OnNotification(const AsioNotification& n) {
    if (switches_ > 0) {
        const uint64_t expected = last_.position + buffer_size_;
        if (n.position > expected) {
            skipped_ += (n.position - expected) / buffer_size_;
            ++gaps_;
        }
    }
    if (n.rate_changed != 0) ++rate_changes_;
    ++switches_;
    last_ = n;
    const uint32_t half = n.half & 1;
    const uint32_t rate = n.sample_rate != 0 ? n.sample_rate : rate_;
    for (size_t k = 0; k < cards_.size(); ++k) {
        for (uint32_t side = 0; side < 2; ++side) {
            auto* out = reinterpret_cast<int32_t*>(cards_[k].outputs[side].half[half]);
            for (uint32_t s = 0; s < buffer_size_; ++s) out[s] = signal_.Sample(side, n.position + s, rate);
            if (n.position < recorded_from_) continue;
            const auto* in = reinterpret_cast<const int32_t*>(cards_[k].inputs[side].half[half]);
            std::vector<int32_t>& r = recorded_[2 * k + side];
            const size_t at = static_cast<size_t>(n.position - recorded_from_);
            if ((at + buffer_size_) * recorded_.size() > kKeptSamples) {
                full_ = true;
                continue;
            }
            if (r.size() < at + buffer_size_) r.resize(at + buffer_size_, 0);
            // The ring word carries its 24 bits right-justified; the bits above are the sign's.
            for (uint32_t s = 0; s < buffer_size_; ++s) {
                r[at + s] = static_cast<int32_t>(static_cast<uint32_t>(in[s]) << 8) >> 8;
            }
        }
    }
}

wav::Audio AsioHost::Recording() const {
    wav::Audio a;
    a.channels = static_cast<uint32_t>(recorded_.size());
    a.bits = 24;
    a.rate = last_.sample_rate != 0 ? last_.sample_rate : rate_;
    size_t frames = SIZE_MAX;
    for (const auto& r : recorded_) frames = std::min(frames, r.size());
    if (recorded_.empty()) frames = 0;
    a.data.resize(frames * a.BlockAlign());
    for (size_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < a.channels; ++c) {
            wav::PutSample(a.data.data() + f * a.BlockAlign() + c * 3, 24,
                           static_cast<int32_t>(static_cast<uint32_t>(recorded_[c][f]) << 8));
        }
    }
    return a;
}

void ShowTable(std::ostream& out, const DeviceTable& t) {
    out << "device table: " << t.record.size() << " record, " << t.playback.size() << " playback\n";
    for (const auto* list : {&t.record, &t.playback}) {
        for (const AsioDeviceTableEntry& e : *list) {
            out << "  " << HexId(e.device_id) << " " << (e.direction == kAsioRecord ? "record  " : "playback")
                << " card " << AsioDeviceIdCard(e.device_id) << " group " << AsioDeviceIdWaveGroup(e.device_id)
                << " pair " << AsioDeviceIdPair(e.device_id) << ", " << e.channels << " channels, \""
                << EntryName(e) << "\"\n";
        }
    }
}

void AsioHost::Show(std::ostream& out) {
    out << "asio host (process " << kHostName << ", id " << process_->id() << "): "
        << (started_ ? "running" : "not running") << ", playing " << signal_.Describe() << "\n";
    AsioWordOutput rate{};
    const uint32_t rate_error = Simple(9, &rate, sizeof rate);
    out << "  session rate "
        << (rate_error == 0 ? std::to_string(rate.value) + " Hz" : "unknown (" + Seen(rate_error) + ")")
        << ", buffers of " << buffer_size_ << " samples, latencies " << latencies_.input << " in, "
        << latencies_.output << " out (samples)\n";
    out << "  switches seen " << switches_;
    if (switches_ > 0) {
        out << ", last position " << last_.position << ", half " << last_.half << ", time stamp "
            << FormatTime(static_cast<int64_t>(last_.time)) << ", rate " << last_.sample_rate << " Hz";
    }
    out << "\n  notifications lost: " << skipped_ << " buffer" << (skipped_ == 1 ? "" : "s")
        << " of positions skipped (in " << gaps_ << " gap" << (gaps_ == 1 ? "" : "s")
        << "); rate changes reported " << rate_changes_ << "; reads pending " << in_flight_;
    for (const auto& [error, count] : failed_reads_) out << "; " << count << " read(s) ended with " << Seen(error);
    size_t kept = recorded_.empty() ? 0 : SIZE_MAX;
    for (const auto& r : recorded_) kept = std::min(kept, r.size());
    out << "\n  inputs kept: " << kept << " frames from position " << recorded_from_
        << (full_ ? " (all the host keeps)" : "") << "\n";
    ShowCards(out);
    ShowTable(out, table_);
}

void AsioHost::ShowCards(std::ostream& out) const {
    for (const CardPair& c : cards_) {
        out << "  card " << c.card << ": inputs " << c.inputs[0].channel << "/" << c.inputs[1].channel << " from "
            << HexId(c.record.device_id) << " \"" << EntryName(c.record) << "\", outputs " << c.outputs[0].channel
            << "/" << c.outputs[1].channel << " to " << HexId(c.playback.device_id) << " \""
            << EntryName(c.playback) << "\"\n";
    }
}

// The one host the steps run, while it runs.
struct AsioPrograms {
    std::unique_ptr<AsioHost> host;
};

AsioPrograms& Programs(Rig& rig) {
    return rig.machine().Extension<AsioPrograms>();
}

std::vector<uint32_t> CardList(Rig& rig, const std::string& word) {
    std::vector<uint32_t> cards;
    size_t from = 0;
    for (;;) {
        const size_t comma = word.find(',', from);
        const std::string part = word.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const uint32_t card = CardNumber(part, 15);
        if (std::find(cards.begin(), cards.end(), card) != cards.end())
            throw StepError{"card " + part + " is named twice"};
        if (rig.FindInstance(card) == nullptr) throw StepError{"there is no card " + part};
        cards.push_back(card);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return cards;
}

// asio start CARD[,CARD...] [BUFFER] [tone HZ|file FILE.wav]
void AsioStart(Rig& rig, const StepCall& call) {
    const auto& w = call.words;
    Expect(call, 3, 6);
    AsioPrograms& programs = Programs(rig);
    if (programs.host) {
        throw StepError{"an ASIO host is already running (asio stop first)"};
    }
    size_t next = 3;
    uint64_t buffer = kDefaultBuffer;
    if (next < w.size() && w[next] != "tone" && w[next] != "file") {
        if (!ParseNumber(w[next], 1u << 20, &buffer) || buffer == 0)
            throw StepError{"'" + w[next] + "' is not a buffer size in samples"};
        ++next;
    }
    Signal signal;
    if (next < w.size()) {
        if (next + 2 != w.size()) throw StepError{"expected: " + Form(call.step)};
        if (w[next] == "tone") {
            char* end = nullptr;
            signal.hz = std::strtod(w[next + 1].c_str(), &end);
            if (w[next + 1].empty() || *end != '\0' || !std::isfinite(signal.hz) || signal.hz <= 0)
                throw StepError{"'" + w[next + 1] + "' is not a frequency in Hz"};
        } else if (w[next] == "file") {
            std::string error;
            if (!wav::Read(w[next + 1], &signal.file, &error)) throw StepError{error};
            signal.from_file = true;
            signal.path = w[next + 1];
        } else {
            throw StepError{"expected: " + Form(call.step)};
        }
    }
    const std::vector<uint32_t> cards = CardList(rig, w[2]);
    auto host = std::make_unique<AsioHost>(rig, std::move(signal));
    host->Start(cards, static_cast<uint32_t>(buffer));
    std::ostream& out = rig.out();
    AsioWordOutput rate{};
    host->Simple(9, &rate, sizeof rate);
    out << "asio host started on card" << (cards.size() == 1 ? " " : "s ") << w[2] << ": buffers of " << buffer
        << " samples at " << rate.value << " Hz, playing " << host->signal().Describe() << "\n";
    host->ShowCards(out);
    programs.host = std::move(host);
}

// asio stop [FILE.wav]
void AsioStop(Rig& rig, const StepCall& call) {
    Expect(call, 2, 3);
    AsioPrograms& programs = Programs(rig);
    if (!programs.host) throw StepError{"no ASIO host is running (asio start CARD first)"};
    std::unique_ptr<AsioHost> host = std::move(programs.host);
    const std::string trouble = host->Stop();
    std::ostream& out = rig.out();
    out << "asio host stopped, exited and closed after " << host->switches() << " switches";
    if (host->switches() > 0) out << " (last position " << host->last().position << ")";
    out << (trouble.empty() ? "" : "; the driver answered " + trouble) << "\n";
    if (call.words.size() == 3) {
        const wav::Audio a = host->Recording();
        std::string error;
        if (!wav::Write(call.words[2], a, &error)) throw StepError{error};
        out << "wrote " << call.words[2] << ": " << a.Frames() << " frames, "
            << wav::Describe(a.bits, a.channels, a.rate) << ", what the host's inputs recorded"
            << (host->full() ? " (the first " + std::to_string(a.Frames()) + " frames only: the host keeps no more)"
                             : "")
            << "\n";
    }
}

// show asio
void ShowAsio(Rig& rig, const StepCall& call) {
    Expect(call, 2, 2);
    AsioPrograms& programs = Programs(rig);
    if (programs.host) {
        programs.host->Show(rig.out());
        return;
    }
    if (!rig.driver_loaded()) throw StepError{"the driver is not loaded"};
    // With no session, a host that only opens, reads the table and closes again.
    rig.out() << "asio host: none running (asio start CARD)\n";
    AsioHost look(rig, Signal{});
    look.Open();
    ShowTable(rig.out(), look.table());
    look.Stop();
}

const Step kSteps[] = {
    {"asio start", "CARD[,CARD...] [BUFFER] [tone HZ|file FILE.wav]",
     "an ASIO host runs the first record and playback pair of each card (buffers of BUFFER samples, default "
     "256), playing a tone (1000 Hz, half scale) or the file",
     AsioStart},
    {"asio stop", "[FILE.wav]",
     "the ASIO host stops, exits and closes; FILE.wav gets what its inputs recorded (24-bit, stereo per "
     "card)",
     AsioStop},
    {"show asio", "",
     "the ASIO host: its session, switches, last position and time stamp, positions skipped, the device table",
     ShowAsio},
};

}  // namespace

StepFamily AsioSteps() {
    return {kSteps, nullptr};
}

void CloseAsioHost(Rig& rig) {
    AsioPrograms* p = rig.machine().FindExtension<AsioPrograms>();
    if (p == nullptr || !p->host) return;
    p->host->Stop();
    p->host.reset();
}

}  // namespace rig
