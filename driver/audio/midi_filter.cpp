/*
 * Gives each of the card's three MIDI subdevices a filter the port framework can drive: fixed
 * descriptors, a pooled service group, a miniport with up to two streams, and the registration
 * that ties them together. RegisterMidiFilters makes one miniport per subdevice through
 * NewMidiMiniport, which binds it as the subdevice's owner and service sink, then wraps it in a
 * MIDI port, registers it under the subdevice's name and writes its interface keys. The timer poll
 * reaches the miniport's sink, which asks its group for service, and the group calls every sink
 * added to it. When the core releases a subdevice, Unbind stops new requests, waits out stream
 * operations under way and gives the ports back, after which streams keep answering without
 * touching the card. A restart rebinds the miniports already registered instead of registering
 * again.
 */
#include "driver/audio/midi_filter.h"

#include <new>

#include "driver/audio/subdevice_keys.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/kernel.h"
#include "platform/portcls/ids.h"

namespace nelvo8 {

using namespace kern;

namespace {

// ---- Descriptors ----
const pc::KsDataRangeMusic kStreamRange{{sizeof(pc::KsDataRangeMusic), 0, 0, 0, pc::KSDATAFORMAT_TYPE_MUSIC,
                                         pc::KSDATAFORMAT_SUBTYPE_MIDI, pc::KSDATAFORMAT_SPECIFIER_NONE},
                                        pc::KSMUSIC_TECHNOLOGY_PORT,
                                        0,
                                        0,
                                        0xFFFF};
// Bridge pins carry the MIDI bus subtype, so they stand for the physical connection rather than a
// stream the framework opens.
const pc::KsDataRange kBridgeRange{
    sizeof(pc::KsDataRange),        0, 0, 0, pc::KSDATAFORMAT_TYPE_MUSIC, pc::KSDATAFORMAT_SUBTYPE_MIDI_BUS,
    pc::KSDATAFORMAT_SPECIFIER_NONE};
const pc::KsDataRange* const kStreamRanges[] = {&kStreamRange.DataRange};
const pc::KsDataRange* const kBridgeRanges[] = {&kBridgeRange};

// The render pair comes first so that a filter taking only the first two pins still has the render
// path; the capture stream pin and its bridge follow.
const pc::PinDescriptor kPins[] = {
    {1, 1, 0, nullptr, 1, kStreamRanges, pc::KsDataFlow::In, pc::KsCommunication::Sink, &pc::KSCATEGORY_AUDIO,
     &pc::KSAUDFNAME_MIDI},
    {0, 0, 0, nullptr, 1, kBridgeRanges, pc::KsDataFlow::Out, pc::KsCommunication::None, nullptr, nullptr},
    {1, 1, 0, nullptr, 1, kStreamRanges, pc::KsDataFlow::Out, pc::KsCommunication::Sink,
     &pc::KSCATEGORY_AUDIO, &pc::KSAUDFNAME_MIDI},
    {0, 0, 0, nullptr, 1, kBridgeRanges, pc::KsDataFlow::In, pc::KsCommunication::None, nullptr, nullptr},
};
// The first connection is the render path, the one an output-only filter keeps by taking a
// one-entry prefix.
const pc::Connection kConnections[] = {
    {pc::kFilterNode, kMidiRenderPin, pc::kFilterNode, kMidiRenderBridgePin},
    {pc::kFilterNode, kMidiCaptureBridgePin, pc::kFilterNode, kMidiCapturePin},
};
// Only subdevice 0 has an input, so its filter lists all four pins and both connections; the
// others take the render pins and the first connection.
const pc::FilterDescriptor kInputFilter{0, nullptr, 4, kPins, 0, nullptr, 2, kConnections, 0, nullptr};
const pc::FilterDescriptor kOutputFilter{0, nullptr, 2, kPins, 0, nullptr, 1, kConnections, 0, nullptr};

// Objects the framework reaches come from the pool, so that a teardown that leaves one behind
// shows in the pool's ledger.
template <class T, class... Args>
T* NewPooled(Args&&... args) {
    // Zeroed non-paged memory, then placement new; on an empty pool no constructor runs and the
    // caller gets null.
    void* memory = AllocatePoolZero(PoolType::NonPaged, sizeof(T), kTagPortSupport);
    return memory != nullptr ? new (memory) T(static_cast<Args&&>(args)...) : nullptr;
}
template <class T>
void DeletePooled(T* object) {
    // Only for objects made by NewPooled: runs the destructor, then returns the memory under the
    // same tag.
    object->~T();
    FreePool(object, kTagPortSupport);
}

// ---- Service group ----
class ServiceGroup final : public pc::IServiceGroup, public pc::RefCounted {
public:
    ServiceGroup() { InitializeSpinLock(&lock_); }
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const pc::Guid& iid, void** out) override {
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        *out = nullptr;
        if (!pc::SameGuid(iid, pc::IID_IUnknown) && !pc::SameGuid(iid, pc::IID_IServiceSink) &&
            !pc::SameGuid(iid, pc::IID_IServiceGroup)) {
            return pc::STATUS_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<pc::IServiceGroup*>(this);
        return STATUS_SUCCESS;
    }
    // Busy flag admits one pass at a time; a request arriving during a pass returns at once.
    // Members are referenced under the spin lock and called after it is dropped, so a member may
    // call back into AddMember or RemoveMember without deadlock and stays alive while it is
    // called.
    void RequestService() override {
        // The members' service may end up asking again (a port that polls its streams): that
        // request is dropped, the one under way serves them all.
        if (InterlockedCompareExchange(&busy_, 1, 0) != 0) return;
        pc::IServiceSink* called[kMaxMembers];
        uint32_t count = 0;
        Irql old = AcquireSpinLock(&lock_);
        for (uint32_t i = 0; i < count_; ++i) {
            members_[i]->AddRef();
            called[count++] = members_[i];
        }
        ReleaseSpinLock(&lock_, old);
        for (uint32_t i = 0; i < count; ++i) {
            called[i]->RequestService();
            called[i]->Release();
        }
        InterlockedExchange(&busy_, 0);
    }
    // The group holds one reference per member. No duplicate check: a sink added twice is called
    // twice. A fifth member gets STATUS_INSUFFICIENT_RESOURCES.
    NtStatus AddMember(pc::IServiceSink* sink) override {
        if (sink == nullptr) return STATUS_INVALID_PARAMETER;
        Irql old = AcquireSpinLock(&lock_);
        NtStatus status = STATUS_INSUFFICIENT_RESOURCES;
        if (count_ < kMaxMembers) {
            sink->AddRef();
            members_[count_++] = sink;
            status = STATUS_SUCCESS;
        }
        ReleaseSpinLock(&lock_, old);
        return status;
    }
    // Removes the first match only and shifts the later ones down, keeping members dense in [0,
    // count_); the reference is dropped after the lock is released.
    void RemoveMember(pc::IServiceSink* sink) override {
        pc::IServiceSink* removed = nullptr;
        Irql old = AcquireSpinLock(&lock_);
        for (uint32_t i = 0; i < count_; ++i) {
            if (members_[i] != sink) continue;
            removed = members_[i];
            for (uint32_t j = i + 1; j < count_; ++j) members_[j - 1] = members_[j];
            members_[--count_] = nullptr;
            break;
        }
        ReleaseSpinLock(&lock_, old);
        if (removed != nullptr) removed->Release();
    }
    // Delayed service is accepted and ignored; the timer poll is the only source of requests.
    void SupportDelayedService() override {}
    void RequestDelayedService(int64_t) override {}
    void CancelDelayedService() override {}

private:
    // A subdevice's group has its port as its one member; a few more cost nothing.
    static constexpr uint32_t kMaxMembers = 4;
    // Drops the references AddMember took for members still in the group.
    ~ServiceGroup() override {
        for (uint32_t i = 0; i < count_; ++i) members_[i]->Release();
    }
    void Destroy() override { DeletePooled(this); }
    template <class T>
    friend void DeletePooled(T* object);

    SpinLock lock_;
    pc::IServiceSink* members_[kMaxMembers] = {};
    uint32_t count_ = 0;
    volatile int32_t busy_ = 0;
};

// ---- Miniport and streams ----
class Miniport;

// A port-framework stream that forwards to the MidiStream in `data`; every call goes through the
// miniport's rundown so it cannot race Unbind.
class Stream final : public pc::IMiniportMidiStream, public pc::RefCounted {
public:
    Stream(Miniport* owner, bool capture);
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const pc::Guid& iid, void** out) override {
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        *out = nullptr;
        if (!pc::SameGuid(iid, pc::IID_IUnknown) && !pc::SameGuid(iid, pc::IID_IMiniportMidiStream)) {
            return pc::STATUS_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<pc::IMiniportMidiStream*>(this);
        return STATUS_SUCCESS;
    }
    NtStatus SetFormat(const pc::KsDataFormat*) override { return STATUS_SUCCESS; }
    NtStatus SetState(pc::KsState state) override;
    NtStatus Read(void* buffer, uint32_t length, uint32_t* count) override;
    NtStatus Write(const void* buffer, uint32_t length, uint32_t* count) override;

    MidiStream data{};  // all zero once the subdevice went
    const bool capture;

private:
    ~Stream() override;
    void Destroy() override { DeletePooled(this); }
    template <class T>
    friend void DeletePooled(T* object);
    Miniport* owner_;
};

// One per subdevice; it is both the miniport the port drives and a service sink, and it owns the
// mutex, rundown and group shared by its streams.
class Miniport final : public pc::IMiniportMidi, public pc::IServiceSink, public pc::RefCounted {
public:
    // The sink and owner hook each carry a back pointer so the static callbacks the subdevice
    // calls can reach this object.
    Miniport() {
        InitializeMutex(&mutex_, 0);
        InitializeRundown(&busy_);
        sink_.request_service = &SinkService;
        sink_.miniport = this;
        owner_hook_.subdevice_gone = &SubdeviceGone;
        owner_hook_.miniport = this;
    }
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const pc::Guid& iid, void** out) override {
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        *out = nullptr;
        if (pc::SameGuid(iid, pc::IID_IUnknown) || pc::SameGuid(iid, pc::IID_IMiniport) ||
            pc::SameGuid(iid, pc::IID_IMiniportMidi)) {
            *out = static_cast<pc::IMiniportMidi*>(this);
        } else if (pc::SameGuid(iid, pc::IID_IServiceSink)) {
            *out = static_cast<pc::IServiceSink*>(this);
        } else {
            return pc::STATUS_NOINTERFACE;
        }
        AddRef();
        return STATUS_SUCCESS;
    }

    // Must run before Bind: once bound, the poll reaches SinkService, which calls into group_.
    NtStatus Create() { return NewMidiServiceGroup(group_.Out()); }

    // index_ comes from Bind; an unbound miniport reports subdevice 0's four-pin filter.
    NtStatus GetDescription(const pc::FilterDescriptor** description) override {
        if (description == nullptr) return STATUS_INVALID_PARAMETER;
        *description = MidiFilterDescriptor(index_);
        return STATUS_SUCCESS;
    }
    NtStatus DataRangeIntersection(uint32_t, const pc::KsDataRange*, const pc::KsDataRange*, uint32_t, void*,
                                   uint32_t*) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    // No group is handed out here; capture streams get it from NewStream.
    NtStatus Init(pc::IUnknown*, const ResourceList*, pc::IPortMidi* port,
                  pc::IServiceGroup** group) override {
        if (group != nullptr) *group = nullptr;
        // Not referenced: the port holds the miniport, and a hold back would keep both for good.
        port_ = port;
        return STATUS_SUCCESS;
    }
    void Service() override {}
    // As a sink in someone else's group the filter has nothing to do: its port is the member
    // that reads.
    void RequestService() override {}

    // The pin must be a stream pin whose flow matches the request: an Out pin means capture. For
    // example, pin 2 (Out) accepts only capture true, pin 0 (In) only capture false.
    NtStatus NewStream(pc::IMiniportMidiStream** stream, pc::IUnknown*, PoolType, uint32_t pin, bool capture,
                       const pc::KsDataFormat*, pc::IServiceGroup** group) override {
        if (stream != nullptr) *stream = nullptr;
        if (group != nullptr) *group = nullptr;
        if (stream == nullptr || (capture && group == nullptr)) return STATUS_INVALID_PARAMETER;
        const pc::FilterDescriptor* d = MidiFilterDescriptor(index_);
        if (pin >= d->PinCount || !pc::IsStreamPin(d->Pins[pin]) ||
            (d->Pins[pin].DataFlow == pc::KsDataFlow::Out) != capture) {
            return STATUS_INVALID_PARAMETER;
        }
        Stream* s = NewPooled<Stream>(this, capture);
        if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        WaitForSingleObject(&mutex_, nullptr);
        // A miniport whose subdevice went gets STATUS_DEVICE_REMOVED; a port that already has a
        // stream gets OpenMidiStream's failure.
        NtStatus status = sub_ != nullptr ? OpenMidiStream(sub_, capture, &s->data) : STATUS_DEVICE_REMOVED;
        if (NtSuccess(status)) streams_[capture ? 1 : 0] = s;
        ReleaseMutex(&mutex_);
        // The mutex is released first because releasing the stream runs its destructor, which
        // takes the mutex again in StreamGone; its data holds no port, so that close does nothing.
        if (!NtSuccess(status)) {
            s->Release();
            return status;
        }
        // Only capture streams get the group, with a reference of their own for the caller.
        if (capture) {
            group_->AddRef();
            *group = group_.get();
        }
        *stream = s;
        return STATUS_SUCCESS;
    }

    // Binds the miniport to a subdevice of a core; the subdevice's input requests go to the
    // group from here on.
    // False when another miniport drives the subdevice already.
    bool Bind(MidiSubdevice* sub) {
        // A subdevice bound to this very miniport counts as free, which lets a restart rebind it.
        // The owner is set before the sink so the subdevice never requests service without someone
        // to tell when it goes.
        WaitForSingleObject(&mutex_, nullptr);
        const bool free = sub->owner == nullptr || sub->owner == &owner_hook_;
        if (free) {
            sub_ = sub;
            index_ = sub->index;
            SetMidiSubdeviceOwner(sub, &owner_hook_);
            SetMidiServiceSink(sub, &sink_);
        }
        ReleaseMutex(&mutex_);
        return free;
    }

    // Entered by every stream operation that reaches the card; false while the subdevice goes.
    bool Enter() { return AcquireRundown(&busy_); }
    void Leave() { ReleaseRundown(&busy_); }
    // Called from a stream's destructor; closing is a no-op when Unbind already zeroed the
    // stream's data.
    void StreamGone(Stream* s) {
        WaitForSingleObject(&mutex_, nullptr);
        CloseMidiStream(&s->data);
        for (Stream*& slot : streams_) {
            if (slot == s) slot = nullptr;
        }
        ReleaseMutex(&mutex_);
    }

private:
    ~Miniport() override {
        // A core still bound would tell a freed object of its end.
        if (sub_ != nullptr) Unbind();
    }
    void Destroy() override { DeletePooled(this); }
    template <class T>
    friend void DeletePooled(T* object);

    // Reached at dispatch level from the timer's poll; the cast holds because the subdevice was
    // given &sink_, which embeds the back pointer.
    static void SinkService(MidiServiceSink* self) {
        Miniport* m = static_cast<Sink*>(self)->miniport;
        if (m->group_) m->group_->RequestService();
    }
    static void SubdeviceGone(MidiSubdeviceOwner* self, MidiSubdevice*) {
        static_cast<OwnerHook*>(self)->miniport->Unbind();
    }
    // The subdevice goes with its core: no poll asks for service any more, the operations under
    // way end, and the streams give their ports back while the ports still exist.
    void Unbind() {
        WaitForSingleObject(&mutex_, nullptr);
        if (sub_ != nullptr) {
            SetMidiServiceSink(sub_, nullptr);
            SetMidiSubdeviceOwner(sub_, nullptr);
            // Blocks until each Enter has had its Leave and refuses new ones, so no read or write
            // touches a port after it is given back.
            WaitForRundown(&busy_);
            for (Stream* s : streams_) {
                if (s == nullptr) continue;
                CloseMidiStream(&s->data);
                // Zeroed data sends later operations down their "card gone" branch and makes the
                // destructor's close a no-op.
                s->data = MidiStream{};
            }
            sub_ = nullptr;
            // Re-armed so a later Bind, after a restart, lets stream operations enter again.
            ReInitializeRundown(&busy_);
        }
        ReleaseMutex(&mutex_);
    }

    Mutex mutex_;      // binding and the stream slots
    RundownRef busy_;  // stream operations under way on the card
    MidiSubdevice* sub_ = nullptr;
    uint32_t index_ = 0;
    pc::IPortMidi* port_ = nullptr;
    pc::Ref<pc::IServiceGroup> group_;
    Stream* streams_[2] = {};  // render, capture
    struct Sink : MidiServiceSink {
        Miniport* miniport = nullptr;
    };
    struct OwnerHook : MidiSubdeviceOwner {
        Miniport* miniport = nullptr;
    };
    Sink sink_;
    OwnerHook owner_hook_;
};

// The stream holds a reference on its miniport so owner_ stays valid through the destructor's
// StreamGone.
Stream::Stream(Miniport* owner, bool is_capture) : capture(is_capture), owner_(owner) {
    owner_->AddRef();
}

Stream::~Stream() {
    owner_->StreamGone(this);
    owner_->Release();
}

NtStatus Stream::SetState(pc::KsState state) {
    // States past Run are refused before entering; a refused Enter (unbind under way) reports
    // success so the program can still walk its states.
    if (state > pc::KsState::Run) return STATUS_INVALID_PARAMETER;
    if (!owner_->Enter()) return STATUS_SUCCESS;
    // A stream whose card went walks its states without one, so that its program can close it.
    NtStatus status = data.subdevice != nullptr ? SetMidiStreamState(&data, state) : STATUS_SUCCESS;
    owner_->Leave();
    return status;
}

NtStatus Stream::Read(void* buffer, uint32_t length, uint32_t* count) {
    if (count == nullptr) return STATUS_INVALID_PARAMETER;
    *count = 0;
    // While the subdevice is going, or after, a read returns success with zero bytes.
    if (!owner_->Enter()) return STATUS_SUCCESS;
    NtStatus status = data.subdevice != nullptr ? ReadMidi(&data, buffer, length, count) : STATUS_SUCCESS;
    owner_->Leave();
    return status;
}

NtStatus Stream::Write(const void* buffer, uint32_t length, uint32_t* count) {
    if (count == nullptr) return STATUS_INVALID_PARAMETER;
    *count = 0;
    // During unbind every byte counts as sent so the port does not keep offering it.
    if (!owner_->Enter()) {
        *count = length;
        return STATUS_SUCCESS;
    }
    NtStatus status = STATUS_SUCCESS;
    if (data.subdevice != nullptr) {
        status = WriteMidi(&data, buffer, length, count);
    } else {
        // Bytes for a card that is gone go nowhere; kept, the port would offer them for good.
        *count = length;
    }
    owner_->Leave();
    return status;
}

// ---- Registration ----
struct FilterSet {
    // Entry i is the miniport for subdevice i; the set lives in the instance so a restart can find
    // the miniports again.
    Miniport* miniports[kMidiSubdevices];
};

// *made is set as soon as the miniport exists so ReleaseMidiFilters drops it even when a later
// step fails. The capture interface key is written only for a subdevice with input.
NtStatus RegisterOne(CardInstance* inst, MidiSubdevice* sub, Miniport** made) {
    pc::IMiniportMidi* created = nullptr;
    NtStatus status = NewMidiMiniport(sub, &created);
    if (!NtSuccess(status)) return status;
    *made = static_cast<Miniport*>(created);
    pc::Ref<pc::IPort> port;
    status = pc::PcNewPort(port.Out(), pc::CLSID_PortMidi);
    if (NtSuccess(status)) status = port->Init(inst->fdo, nullptr, created, nullptr, nullptr);
    if (NtSuccess(status)) status = pc::PcRegisterSubdevice(inst->fdo, sub->name, port.get());
    if (NtSuccess(status))
        status = WriteSubdeviceInterfaceKey(pc::KSCATEGORY_AUDIO, sub->name, sub->friendly_name);
    if (NtSuccess(status))
        status = WriteSubdeviceInterfaceKey(pc::KSCATEGORY_RENDER, sub->name, sub->friendly_name);
    if (NtSuccess(status) && sub->input != nullptr)
        status = WriteSubdeviceInterfaceKey(pc::KSCATEGORY_CAPTURE, sub->name, sub->friendly_name);
    return status;
}

}  // namespace

// Index 0 gets the input filter; every other index gets the output filter.
const pc::FilterDescriptor* MidiFilterDescriptor(uint32_t index) {
    return index == 0 ? &kInputFilter : &kOutputFilter;
}

NtStatus NewMidiServiceGroup(pc::IServiceGroup** out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = NewPooled<ServiceGroup>();
    return *out != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// A miniport that fails to create its group or to bind is released here; a subdevice owned by
// another miniport gives STATUS_INVALID_DEVICE_STATE.
NtStatus NewMidiMiniport(MidiSubdevice* subdevice, pc::IMiniportMidi** out) {
    if (out != nullptr) *out = nullptr;
    if (subdevice == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
    Miniport* m = NewPooled<Miniport>();
    if (m == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NtStatus status = m->Create();
    if (!NtSuccess(status)) {
        m->Release();
        return status;
    }
    if (!m->Bind(subdevice)) {
        m->Release();
        return STATUS_INVALID_DEVICE_STATE;
    }
    *out = m;
    return STATUS_SUCCESS;
}

// The set is stored in the instance before any registration, so on a partial failure the miniports
// made so far are still released by ReleaseMidiFilters.
NtStatus RegisterMidiFilters(CardInstance* inst) {
    if (inst == nullptr || inst->core == nullptr || inst->fdo == nullptr) return STATUS_INVALID_PARAMETER;
    auto* set = static_cast<FilterSet*>(inst->midi_filters);
    if (set != nullptr) {
        // A restart: the framework still has the filters under their names.
        for (uint32_t i = 0; i < kMidiSubdevices; ++i) {
            MidiSubdevice* sub = MidiSubdeviceOf(inst->core, i);
            // A missing miniport, a missing subdevice or one owned by another miniport fails the
            // restart; subdevices before it stay rebound.
            if (set->miniports[i] == nullptr || sub == nullptr || !set->miniports[i]->Bind(sub)) {
                return STATUS_UNSUCCESSFUL;
            }
        }
        return STATUS_SUCCESS;
    }
    set = static_cast<FilterSet*>(AllocatePoolZero(PoolType::NonPaged, sizeof(FilterSet), kTagPortSupport));
    if (set == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    inst->midi_filters = set;
    for (uint32_t i = 0; i < kMidiSubdevices; ++i) {
        MidiSubdevice* sub = MidiSubdeviceOf(inst->core, i);
        if (sub == nullptr) return STATUS_UNSUCCESSFUL;
        NtStatus status = RegisterOne(inst, sub, &set->miniports[i]);
        if (!NtSuccess(status)) return status;
    }
    return STATUS_SUCCESS;
}

// The pointer is cleared before the releases, so a second call does nothing. Each release drops
// the reference from creation; a miniport still bound unbinds in its destructor.
void ReleaseMidiFilters(CardInstance* inst) {
    if (inst == nullptr || inst->midi_filters == nullptr) return;
    auto* set = static_cast<FilterSet*>(inst->midi_filters);
    inst->midi_filters = nullptr;
    for (Miniport* m : set->miniports) {
        if (m != nullptr) m->Release();
    }
    FreePool(set, kTagPortSupport);
}

}  // namespace nelvo8
