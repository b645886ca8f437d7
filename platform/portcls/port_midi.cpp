// The MIDI port: streams of bytes between clients and a MIDI miniport. Capture streams are
// read when the driver asks for service, until the stream has nothing more; what a render
// stream did not take is offered again on the next service or on the port's retry timer.
#include <algorithm>
#include <deque>

#include "platform/portcls/port_common.h"

namespace pc {

using namespace kern;

namespace {

// Bytes read from one stream in one service: a stream that never runs dry (a stuck input) must
// not hold the processor; the rest waits for the retry timer.
constexpr uint32_t kReadPerService = 4096;
// Bytes a capture pin keeps for its client; beyond them the oldest go.
constexpr size_t kCaptureQueueBytes = 65536;
// Retry of unfinished writes and reads: 1 ms.
constexpr int64_t kRetryDue = -10000;

class MidiPort;

// One client stream on a MIDI miniport stream. Its queues and running_ have no lock of their own:
// every access takes port_->lock_, and Serve holds that same lock while it walks the pins.
class MidiPin final : public KsPin {
public:
    // Adopt takes over the references that NewStream handed back, so NewPin releases neither of
    // them after construction. group is null for a render stream that came without one.
    MidiPin(MidiPort* port, uint32_t pin, bool capture, IMiniportMidiStream* stream, IServiceGroup* group)
        : KsPin(pin, capture), port_(port), stream_(Ref<IMiniportMidiStream>::Adopt(stream)),
          group_(Ref<IServiceGroup>::Adopt(group)) {}
    NtStatus SetFormat(const void* format, uint32_t bytes) override;
    NtStatus WriteMidi(const uint8_t* bytes, uint32_t length) override;
    uint32_t PendingMidi() const override;
    NtStatus ReadMidi(std::vector<TimedMidiByte>* bytes) override;

    // A raw pointer is enough because NewPin adds a port reference for each pin and DestroyPin
    // releases it only after the pin is deleted.
    MidiPort* port_;
    Ref<IMiniportMidiStream> stream_;
    Ref<IServiceGroup> group_;
    std::deque<uint8_t> pending_;  // render: not taken yet
    // Capture bytes with the time they were read. ReadAll caps them at kCaptureQueueBytes, and
    // ReadMidi hands all of them out at once.
    std::vector<TimedMidiByte> received_;
    bool running_ = false;  // the stream is in RUN (the port reads and writes only then)
    // Counts the capture bytes that the cap threw away, oldest first. It only ever grows.
    uint64_t dropped_ = 0;

protected:
    // running_ changes only after the miniport has accepted the new state.
    NtStatus StreamSetState(KsState state) override;
};

// A single sink_ stands for the port in every group it joins, and groups_ counts the uses of each
// group. Serve is reached from that sink, from the retry DPC, from StreamSetState and from
// WriteMidi.
class MidiPort final : public IPortMidi, public detail::PortCommon, public detail::PortServiceTarget, public RefCounted {
public:
    // The sink holds only a raw pointer to this port. The destructor detaches it first, so a group
    // that outlives the port never calls into a dead object.
    MidiPort() : sink_(Ref<IServiceSink>::Adopt(detail::NewPortSink(this))) {
        InitializeSpinLock(&lock_);
        InitializeTimer(&retry_timer_);
        InitializeDpc(&retry_dpc_, RetryDpc, this);
    }
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const Guid& iid, void** out) override {
        // out is cleared before matching, so a failed query leaves null behind, and only a
        // successful match adds a reference.
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        *out = nullptr;
        if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IPort) || SameGuid(iid, IID_IPortMidi)) {
            *out = static_cast<IPortMidi*>(this);
        } else if (SameGuid(iid, detail::kIidPortCommon)) {
            *out = static_cast<detail::PortCommon*>(this);
        } else {
            return STATUS_NOINTERFACE;
        }
        AddRef();
        return STATUS_SUCCESS;
    }

    NtStatus Init(DeviceObject* fdo, Irp*, IUnknown* miniport, IUnknown* adapter,
                  const ResourceList* resources) override {
        // miniport_ is set only after the miniport's own Init succeeds. So a second Init is
        // refused, while an Init that failed can be tried again.
        if (!detail::LevelAtMost(PASSIVE_LEVEL, "IPortMidi::Init")) return STATUS_UNSUCCESSFUL;
        if (fdo == nullptr || miniport == nullptr) return STATUS_INVALID_PARAMETER;
        if (miniport_) {
            detail::Violation("IPortMidi::Init of a port initialised already");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        Ref<IMiniportMidi> mp = Ref<IMiniportMidi>::Adopt(QueryAs<IMiniportMidi>(miniport));
        if (!mp) return STATUS_NOINTERFACE;
        IServiceGroup* group = nullptr;
        // The miniport receives this port and may hand back a referenced group. On failure that
        // reference is released here, and the port keeps nothing.
        NtStatus status = mp->Init(adapter, resources, this, &group);
        if (!NtSuccess(status)) {
            if (group != nullptr) group->Release();
            return status;
        }
        fdo_ = fdo;
        miniport_ = mp;
        if (group != nullptr) {
            // Join takes its own group reference, so the one Init handed back is released right
            // away.
            Join(group);
            group->Release();
        }
        return STATUS_SUCCESS;
    }
    // Asks for service only. The group then calls its members' sinks, and this port's sink leads
    // to Serve.
    void Notify(IServiceGroup* group) override {
        if (group != nullptr) group->RequestService();
    }
    void RegisterServiceGroup(IServiceGroup* group) override {
        if (group != nullptr) Join(group);
    }

    IUnknown* Unknown() override { return static_cast<IPortMidi*>(this); }
    IMiniport* Miniport() override { return miniport_.get(); }
    DeviceObject* Fdo() override { return fdo_; }

    NtStatus NewPin(uint32_t pin, bool capture, const KsDataFormat* format, KsPin** out) override {
        IMiniportMidiStream* stream = nullptr;
        IServiceGroup* group = nullptr;
        NtStatus status =
            miniport_->NewStream(&stream, nullptr, PoolType::NonPaged, pin, capture, format, &group);
        if (!NtSuccess(status)) {
            if (stream != nullptr) stream->Release();
            if (group != nullptr) group->Release();
            return status;
        }
        // A capture stream is read only when a group is served, so it cannot work without one. A
        // render stream is also pushed by WriteMidi and by the start of the stream, so it can.
        if (stream == nullptr || (capture && group == nullptr)) {
            detail::Violation(stream == nullptr ? "IMiniportMidi::NewStream succeeded without a stream"
                                                : "a MIDI capture stream came without a service group");
            if (stream != nullptr) stream->Release();
            if (group != nullptr) group->Release();
            return STATUS_UNSUCCESSFUL;
        }
        if (group != nullptr) Join(group);
        auto* p = new MidiPin(this, pin, capture, stream, group);
        // Serve walks pins_ under the same lock, so a DPC never sees the vector while it changes.
        Irql old = AcquireSpinLock(&lock_);
        pins_.push_back(p);
        ReleaseSpinLock(&lock_, old);
        AddRef();  // a pin keeps its port
        *out = p;
        return STATUS_SUCCESS;
    }
    // The pin leaves pins_ under the lock before it is deleted, so Serve cannot reach it any more.
    // The final Release drops the reference NewPin took and may free the port.
    void DestroyPin(KsPin* pin) override {
        auto* p = static_cast<MidiPin*>(pin);
        Irql old = AcquireSpinLock(&lock_);
        pins_.erase(std::find(pins_.begin(), pins_.end(), p));
        ReleaseSpinLock(&lock_, old);
        if (p->group_) Leave(p->group_.get());
        delete p;
        Release();
    }

    // The service of every stream, when a group is served, the retry timer runs or a stream
    // starts or gets bytes.
    void Serve() override {
        if (!detail::LevelAtMost(DISPATCH_LEVEL, "the MIDI port's service")) return;
        // The miniport's own service runs on every call, before any stream is handled.
        if (miniport_) miniport_->Service();
        bool again = false;
        Irql old = AcquireSpinLock(&lock_);
        for (MidiPin* p : pins_) {
            if (!p->running_) continue;
            if (p->Capture()) {
                again |= ReadAll(p);
            } else {
                again |= Flush(p);
            }
        }
        ReleaseSpinLock(&lock_, old);
        // The timer is armed outside the lock whenever any running pin still has bytes queued, or
        // was cut off at kReadPerService. A later Serve simply resets it.
        if (again) SetTimer(&retry_timer_, kRetryDue, &retry_dpc_);
    }

    // Offers the pending bytes; true when some are left.
    bool Flush(MidiPin* p) {
        // The deque's storage is not contiguous, so bytes are copied in runs of up to 256. For 600
        // pending bytes taken as 256, then 256, then 50 of 88, 38 stay queued and Flush returns
        // true.
        uint8_t chunk[256];
        while (!p->pending_.empty()) {
            uint32_t n = static_cast<uint32_t>(std::min(p->pending_.size(), sizeof chunk));
            std::copy_n(p->pending_.begin(), n, chunk);
            uint32_t taken = 0;
            NtStatus status = p->stream_->Write(chunk, n, &taken);
            // An answer larger than the chunk counts as nothing taken, so the erase never goes
            // past what was offered.
            if (taken > n) {
                detail::Violation("IMiniportMidiStream::Write took " + std::to_string(taken) + " of " +
                                  std::to_string(n) + " bytes");
                taken = 0;
            }
            // A failed Write also counts as nothing taken. The bytes stay queued for the next
            // service or retry.
            if (!NtSuccess(status)) taken = 0;
            p->pending_.erase(p->pending_.begin(), p->pending_.begin() + taken);
            if (taken < n) break;
        }
        return !p->pending_.empty();
    }
    // Reads until the stream answers no byte; true when the read stopped at its bound.
    bool ReadAll(MidiPin* p) {
        // The loop ends on an error, on an answer larger than the chunk, or on an empty read; each
        // of these returns false. Only a stream that kept filling chunks until 4096 bytes, such as
        // 64 full reads, returns true and asks for a retry.
        uint8_t chunk[64];
        uint32_t total = 0;
        while (total < kReadPerService) {
            uint32_t got = 0;
            NtStatus status = p->stream_->Read(chunk, sizeof chunk, &got);
            if (!NtSuccess(status)) return false;
            if (got > sizeof chunk) {
                detail::Violation("IMiniportMidiStream::Read answered " + std::to_string(got) +
                                  " bytes into a buffer of " + std::to_string(sizeof chunk));
                return false;
            }
            if (got == 0) return false;
            // One timestamp covers every byte of the chunk.
            const int64_t now = detail::NowNs();
            for (uint32_t i = 0; i < got; ++i) p->received_.push_back({now, chunk[i]});
            // With 65530 bytes queued and 64 more arriving, 65594 exceed the cap by 58. The 58
            // oldest go, and dropped_ grows by 58.
            if (p->received_.size() > kCaptureQueueBytes) {
                size_t excess = p->received_.size() - kCaptureQueueBytes;
                p->received_.erase(p->received_.begin(), p->received_.begin() + static_cast<ptrdiff_t>(excess));
                p->dropped_ += excess;
            }
            total += got;
        }
        return true;
    }

    // Public because MidiPin's methods lock it too.
    SpinLock lock_;

private:
    // Only the last Release reaches this, and every pin holds a reference, so no pin is left by
    // now. Detaching first waits out a service in progress. Groups are left only after that, each
    // dropping the reference Join took.
    ~MidiPort() override {
        detail::DetachPortSink(sink_.get());
        CancelTimer(&retry_timer_);
        if (CurrentIrql() == PASSIVE_LEVEL) FlushQueuedDpcs();
        while (!groups_.empty()) {
            groups_.back().group->RemoveMember(sink_.get());
            groups_.back().group->Release();
            groups_.pop_back();
        }
    }
    static void RetryDpc(Dpc*, void* context, void*, void*) { static_cast<MidiPort*>(context)->Serve(); }

    // The port joins a group once, however many streams hand it the same group.
    struct Joined {
        IServiceGroup* group;
        // Join calls not yet matched by a Leave.
        uint32_t uses;
    };
    // Only the first Join of a group adds a reference and puts the sink in the group; later Joins
    // only count.
    void Join(IServiceGroup* group) {
        for (auto& j : groups_) {
            if (j.group == group) {
                ++j.uses;
                return;
            }
        }
        group->AddRef();
        group->AddMember(sink_.get());
        groups_.push_back({group, 1});
    }
    // Only the Leave that brings uses to zero takes the sink out and releases the group. A group
    // never joined is ignored.
    void Leave(IServiceGroup* group) {
        for (auto it = groups_.begin(); it != groups_.end(); ++it) {
            if (it->group == group && --it->uses == 0) {
                group->RemoveMember(sink_.get());
                group->Release();
                groups_.erase(it);
                return;
            }
        }
    }

    Ref<IServiceSink> sink_;
    DeviceObject* fdo_ = nullptr;
    Ref<IMiniportMidi> miniport_;
    std::vector<MidiPin*> pins_;
    std::vector<Joined> groups_;
    Timer retry_timer_;
    Dpc retry_dpc_;
};

NtStatus MidiPin::StreamSetState(KsState state) {
    NtStatus status = stream_->SetState(state);
    if (!NtSuccess(status)) return status;
    Irql old = AcquireSpinLock(&port_->lock_);
    // Any state but Run stops reads and writes for this pin, and bytes already queued stay queued.
    running_ = state == KsState::Run;
    ReleaseSpinLock(&port_->lock_, old);
    // Bytes written before the stream ran go out now.
    if (running_ && !Capture()) port_->Serve();
    return STATUS_SUCCESS;
}

NtStatus MidiPin::SetFormat(const void* format, uint32_t bytes) {
    // The header must fit within bytes and its FormatSize must equal bytes exactly before the
    // stream sees it.
    if (format == nullptr || bytes < sizeof(KsDataFormat) ||
        static_cast<const KsDataFormat*>(format)->FormatSize != bytes) {
        return STATUS_INVALID_PARAMETER;
    }
    return stream_->SetFormat(static_cast<const KsDataFormat*>(format));
}

NtStatus MidiPin::WriteMidi(const uint8_t* bytes, uint32_t length) {
    if (Capture()) return STATUS_INVALID_DEVICE_REQUEST;
    // A zero length with a null pointer is accepted and queues nothing.
    if (length != 0 && bytes == nullptr) return STATUS_INVALID_PARAMETER;
    Irql old = AcquireSpinLock(&port_->lock_);
    pending_.insert(pending_.end(), bytes, bytes + length);
    ReleaseSpinLock(&port_->lock_, old);
    // Bytes queued while the stream is not running wait until StreamSetState moves it to Run.
    if (running_) port_->Serve();
    return STATUS_SUCCESS;
}

uint32_t MidiPin::PendingMidi() const {
    Irql old = AcquireSpinLock(&port_->lock_);
    auto n = static_cast<uint32_t>(pending_.size());
    ReleaseSpinLock(&port_->lock_, old);
    return n;
}

// The bytes are appended to the caller's vector, not swapped in, and then cleared here, so each
// byte is handed out once.
NtStatus MidiPin::ReadMidi(std::vector<TimedMidiByte>* bytes) {
    if (!Capture()) return STATUS_INVALID_DEVICE_REQUEST;
    if (bytes == nullptr) return STATUS_INVALID_PARAMETER;
    Irql old = AcquireSpinLock(&port_->lock_);
    bytes->insert(bytes->end(), received_.begin(), received_.end());
    received_.clear();
    ReleaseSpinLock(&port_->lock_, old);
    return STATUS_SUCCESS;
}

}  // namespace

namespace detail {
// Init must come before NewPin, since NewPin calls through miniport_ without checking it.
IPort* NewMidiPort() {
    return new MidiPort();
}
}  // namespace detail

}  // namespace pc
