// The wave port of the cyclic-buffer model: each stream owns a cyclic buffer in host memory (a
// DMA channel of the port's) that the miniport moves samples through; the miniport's service
// group tells the port when the position advanced, and the port tells the pin's client. Node
// events of the filter are kept in the port's event list.
#include <algorithm>

#include "platform/portcls/port_common.h"

namespace pc {

using namespace kern;

namespace {

// FreeBuffer frees with the same tag that AllocateBuffer allocated with.
constexpr PoolTag kBufferTag = MakeTag("PcDB");

class WavePort;

// size_ is the part of the buffer in use and never exceeds allocated_. maximum_ bounds every
// allocation. port_ lets WavePort::NewPin check that a channel is one of its own.
class DmaChannel final : public IDmaChannel, public RefCounted {
public:
    DmaChannel(WavePort* port, uint32_t maximum) : port_(port), maximum_(maximum) {}
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const Guid& iid, void** out) override {
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        // Unlike the ports' QueryInterface, out is set to null only on the failure path.
        if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IDmaChannel)) {
            AddRef();
            *out = static_cast<IDmaChannel*>(this);
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_NOINTERFACE;
    }
    // One buffer per channel, of 1 to maximum_ bytes: with a maximum of 4096, 4096 is accepted and
    // 4097 or 0 is refused. A second allocation needs a FreeBuffer first.
    NtStatus AllocateBuffer(uint32_t bytes) override {
        if (!detail::LevelAtMost(PASSIVE_LEVEL, "IDmaChannel::AllocateBuffer")) return STATUS_UNSUCCESSFUL;
        if (buffer_ != nullptr) {
            detail::Violation("IDmaChannel::AllocateBuffer of a channel that has its buffer");
            return STATUS_UNSUCCESSFUL;
        }
        if (bytes == 0 || bytes > maximum_) return STATUS_INVALID_PARAMETER;
        buffer_ = AllocatePoolZero(PoolType::NonPaged, bytes, kBufferTag);
        if (buffer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        // The buffer starts fully in use, and SetBufferSize may shrink it later.
        allocated_ = size_ = bytes;
        return STATUS_SUCCESS;
    }
    // With no buffer it only resets the sizes, which lets the destructor call it without a check.
    void FreeBuffer() override {
        if (buffer_ != nullptr) FreePool(buffer_, kBufferTag);
        buffer_ = nullptr;
        allocated_ = size_ = 0;
    }
    uint32_t AllocatedBufferSize() override { return allocated_; }
    uint32_t MaximumBufferSize() override { return maximum_; }
    uint32_t BufferSize() override { return size_; }
    // Any size up to allocated_ is accepted, zero included. A larger size is reported and leaves
    // size_ as it was.
    void SetBufferSize(uint32_t bytes) override {
        if (bytes > allocated_) {
            detail::Violation("IDmaChannel::SetBufferSize of " + std::to_string(bytes) + " bytes beyond the " +
                              std::to_string(allocated_) + " allocated");
            return;
        }
        size_ = bytes;
    }
    void* SystemAddress() override { return buffer_; }
    WavePort* port_;

private:
    ~DmaChannel() override { FreeBuffer(); }
    uint32_t maximum_;
    void* buffer_ = nullptr;
    uint32_t allocated_ = 0;
    uint32_t size_ = 0;
};

// Each pin puts its own sink into the miniport's group. When that group is served, Serve passes
// the service on to the callback the client set.
class WavePin final : public KsPin, public detail::PortServiceTarget {
public:
    // All three references are adopted. group must not be null, because the constructor adds the
    // sink to it; NewPin checks this.
    WavePin(uint32_t pin, bool capture, IMiniportWaveCyclicStream* stream, IDmaChannel* dma, IServiceGroup* group)
        : KsPin(pin, capture), stream_(Ref<IMiniportWaveCyclicStream>::Adopt(stream)),
          dma_(Ref<IDmaChannel>::Adopt(dma)), group_(Ref<IServiceGroup>::Adopt(group)),
          sink_(Ref<IServiceSink>::Adopt(detail::NewPortSink(this))) {
        InitializeSpinLock(&lock_);
        group_->AddMember(sink_.get());
    }
    // The sink is detached first, which waits for a Serve in progress, and only then leaves the
    // group. Members are released after this body.
    ~WavePin() override {
        detail::DetachPortSink(sink_.get());
        group_->RemoveMember(sink_.get());
    }
    NtStatus SetFormat(const void* format, uint32_t bytes) override {
        const auto* f = static_cast<const KsDataFormat*>(format);
        if (WaveFormatOf(f, bytes) == nullptr) return STATUS_INVALID_PARAMETER;
        return stream_->SetFormat(f);
    }
    // Always reports success, and framing stays 0 unless the miniport writes it.
    NtStatus SetNotificationFreq(uint32_t interval_ms, uint32_t* framing_size) override {
        uint32_t framing = 0;
        stream_->SetNotificationFreq(interval_ms, &framing);
        if (framing_size != nullptr) *framing_size = framing;
        return STATUS_SUCCESS;
    }
    // A position past the buffer is reported and folded back: in a 4800-byte buffer, 5000 becomes
    // 200. The max with 1 avoids a modulo by zero when the size is 0.
    NtStatus Position(uint32_t* offset) override {
        if (offset == nullptr) return STATUS_INVALID_PARAMETER;
        NtStatus status = stream_->GetPosition(offset);
        if (NtSuccess(status) && *offset >= dma_->BufferSize()) {
            detail::Violation("GetPosition answered " + std::to_string(*offset) + " in a buffer of " +
                              std::to_string(dma_->BufferSize()) + " bytes");
            *offset %= std::max<uint32_t>(dma_->BufferSize(), 1);
        }
        return status;
    }
    // Reports the size in use from BufferSize, not the allocated size.
    NtStatus Buffer(uint8_t** base, uint32_t* bytes) override {
        if (base == nullptr || bytes == nullptr) return STATUS_INVALID_PARAMETER;
        *base = static_cast<uint8_t*>(dma_->SystemAddress());
        *bytes = dma_->BufferSize();
        return STATUS_SUCCESS;
    }
    // Callback and context are changed as a pair under the lock, so Serve never pairs one callback
    // with another's context.
    void SetServiceCallback(ServiceCallback callback, void* context) override {
        Irql old = AcquireSpinLock(&lock_);
        callback_ = callback;
        context_ = context;
        ReleaseSpinLock(&lock_, old);
    }
    // The pair is copied under the lock, and the callback runs outside it. services_ counts every
    // service, even when no callback is set.
    void Serve() override {
        Irql old = AcquireSpinLock(&lock_);
        ServiceCallback cb = callback_;
        void* ctx = context_;
        ReleaseSpinLock(&lock_, old);
        ++services_;
        if (cb != nullptr) cb(ctx, this);
    }
    uint64_t services_ = 0;

protected:
    NtStatus StreamSetState(KsState state) override { return stream_->SetState(state); }

private:
    Ref<IMiniportWaveCyclicStream> stream_;
    Ref<IDmaChannel> dma_;
    Ref<IServiceGroup> group_;
    Ref<IServiceSink> sink_;
    SpinLock lock_;
    ServiceCallback callback_ = nullptr;
    void* context_ = nullptr;
};

// Hands out DMA channels to its miniport, checks them again when a stream is made, and keeps the
// filter's event entries in events_ under events_lock_.
class WavePort final : public IPortWaveCyclic,
                       public IPortEvents,
                       public detail::PortCommon,
                       public RefCounted {
public:
    WavePort() { InitializeSpinLock(&events_lock_); }
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const Guid& iid, void** out) override {
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        *out = nullptr;
        if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IPort) || SameGuid(iid, IID_IPortWaveCyclic)) {
            *out = static_cast<IPortWaveCyclic*>(this);
        } else if (SameGuid(iid, IID_IPortEvents)) {
            *out = static_cast<IPortEvents*>(this);
        } else if (SameGuid(iid, detail::kIidPortCommon)) {
            *out = static_cast<detail::PortCommon*>(this);
        } else {
            return STATUS_NOINTERFACE;
        }
        AddRef();
        return STATUS_SUCCESS;
    }

    // fdo_ is cleared again on failure, and miniport_ is set only on success. A failed Init leaves
    // the port as it was, while a second successful-looking Init is refused.
    NtStatus Init(DeviceObject* fdo, Irp*, IUnknown* miniport, IUnknown* adapter,
                  const ResourceList* resources) override {
        if (!detail::LevelAtMost(PASSIVE_LEVEL, "IPortWaveCyclic::Init")) return STATUS_UNSUCCESSFUL;
        if (fdo == nullptr || miniport == nullptr) return STATUS_INVALID_PARAMETER;
        if (miniport_) {
            detail::Violation("IPortWaveCyclic::Init of a port initialised already");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        Ref<IMiniportWaveCyclic> mp = Ref<IMiniportWaveCyclic>::Adopt(QueryAs<IMiniportWaveCyclic>(miniport));
        if (!mp) return STATUS_NOINTERFACE;
        fdo_ = fdo;  // the miniport may ask for DMA channels while it initialises
        NtStatus status = mp->Init(adapter, resources, this);
        if (!NtSuccess(status)) {
            fdo_ = nullptr;
            return status;
        }
        miniport_ = mp;
        return STATUS_SUCCESS;
    }
    void Notify(IServiceGroup* group) override {
        if (group != nullptr) group->RequestService();
    }
    // Aggregation through outer is not supported, and a zero maximum is refused. The new channel
    // has no buffer yet, and the caller owns its one reference.
    NtStatus NewMasterDmaChannel(IDmaChannel** channel, IUnknown* outer, const ResourceList*,
                                 uint32_t maximum_length) override {
        if (channel == nullptr) return STATUS_INVALID_PARAMETER;
        *channel = nullptr;
        if (outer != nullptr || maximum_length == 0) return STATUS_INVALID_PARAMETER;
        *channel = new DmaChannel(this, maximum_length);
        return STATUS_SUCCESS;
    }

    // The listed flag makes a repeated add a no-op, and the entry records which port holds it.
    void AddEventToEventList(EventEntry* entry) override {
        if (entry == nullptr) return;
        Irql old = AcquireSpinLock(&events_lock_);
        if (!entry->listed) {
            entry->listed = true;
            entry->port = this;
            events_.push_back(entry);
        }
        ReleaseSpinLock(&events_lock_, old);
    }
    // A null set matches any set. Pin and node are compared only when their flags are set. For an
    // event id of 3 with only pin_event set and pin 1, every entry with id 3 on pin 1, in any set
    // and on any node, gets one more signal.
    void GenerateEventList(const Guid* set, uint32_t event_id, bool pin_event, uint32_t pin_id, bool node_event,
                           uint32_t node_id) override {
        if (!detail::LevelAtMost(DISPATCH_LEVEL, "IPortEvents::GenerateEventList")) return;
        Irql old = AcquireSpinLock(&events_lock_);
        for (EventEntry* e : events_) {
            if (set != nullptr && !SameGuid(*set, e->Set)) continue;
            if (e->Id != event_id) continue;
            if (pin_event && e->Pin != pin_id) continue;
            if (node_event && e->Node != node_id) continue;
            ++e->Signals;
        }
        ReleaseSpinLock(&events_lock_, old);
    }
    // An entry that is not in the list is accepted, and listed is cleared either way, so the entry
    // can be added again. entry must not be null.
    void RemoveEvent(EventEntry* entry) override {
        Irql old = AcquireSpinLock(&events_lock_);
        auto it = std::find(events_.begin(), events_.end(), entry);
        if (it != events_.end()) events_.erase(it);
        entry->listed = false;
        ReleaseSpinLock(&events_lock_, old);
    }

    IUnknown* Unknown() override { return static_cast<IPortWaveCyclic*>(this); }
    IMiniport* Miniport() override { return miniport_.get(); }
    DeviceObject* Fdo() override { return fdo_; }

    // A stream needs a stream object, a service group and a DMA channel made by this very port
    // that already holds a buffer of nonzero size.
    NtStatus NewPin(uint32_t pin, bool capture, const KsDataFormat* format, KsPin** out) override {
        IMiniportWaveCyclicStream* stream = nullptr;
        IDmaChannel* dma = nullptr;
        IServiceGroup* group = nullptr;
        NtStatus status =
            miniport_->NewStream(&stream, nullptr, PoolType::NonPaged, pin, capture, format, &dma, &group);
        // Releases whatever the miniport handed back, on every failure path.
        auto drop = [&] {
            if (stream != nullptr) stream->Release();
            if (dma != nullptr) dma->Release();
            if (group != nullptr) group->Release();
        };
        if (!NtSuccess(status)) {
            drop();
            return status;
        }
        const char* broken = nullptr;
        if (stream == nullptr) {
            broken = "IMiniportWaveCyclic::NewStream succeeded without a stream";
        } else if (group == nullptr) {
            broken = "a wave stream came without a service group";
        } else if (dma == nullptr) {
            broken = "a wave stream came without a DMA channel";
        } else {
            auto* ours = dynamic_cast<DmaChannel*>(dma);
            if (ours == nullptr || ours->port_ != this) {
                broken = "a wave stream's DMA channel is not one of its port's";
            } else if (dma->SystemAddress() == nullptr || dma->BufferSize() == 0) {
                broken = "a wave stream's DMA channel has no buffer";
            }
        }
        if (broken != nullptr) {
            detail::Violation(broken);
            drop();
            return STATUS_UNSUCCESSFUL;
        }
        *out = new WavePin(pin, capture, stream, dma, group);
        AddRef();  // a pin keeps its port
        return STATUS_SUCCESS;
    }
    // Deleting the pin takes its sink out of the group before the port reference from NewPin is
    // released.
    void DestroyPin(KsPin* pin) override {
        delete static_cast<WavePin*>(pin);
        Release();
    }

private:
    ~WavePort() override = default;
    DeviceObject* fdo_ = nullptr;
    Ref<IMiniportWaveCyclic> miniport_;
    SpinLock events_lock_;
    std::vector<EventEntry*> events_;
};

}  // namespace

namespace detail {
// As with the MIDI port, Init must come before NewPin, which calls through miniport_.
IPort* NewWaveCyclicPort() {
    return new WavePort();
}
}  // namespace detail

}  // namespace pc
