// Port creation and the sink ports put into service groups.
#include "platform/portcls/port_common.h"

namespace pc {

using namespace kern;

namespace detail {
namespace {

// Forwards each RequestService to the port's target until Detach; the spin lock serialises Serve
// against Detach, so once Detach returns any Serve in progress has finished and no new one begins.
class PortSink final : public IServiceSink, public RefCounted {
public:
    explicit PortSink(PortServiceTarget* target) : target_(target) { InitializeSpinLock(&lock_); }
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const Guid& iid, void** out) override {
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IServiceSink)) {
            AddRef();
            *out = static_cast<IServiceSink*>(this);
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_NOINTERFACE;
    }
    void RequestService() override {
        // Callers above dispatch level are turned away, and nothing is served.
        if (!LevelAtMost(DISPATCH_LEVEL, "IServiceSink::RequestService")) return;
        Irql old = AcquireSpinLock(&lock_);
        // Serve runs while the spin lock is held, at the level AcquireSpinLock raised to; after
        // Detach the target is null and the request does nothing.
        if (target_ != nullptr) target_->Serve();
        ReleaseSpinLock(&lock_, old);
    }
    void Detach() {
        Irql old = AcquireSpinLock(&lock_);
        target_ = nullptr;
        ReleaseSpinLock(&lock_, old);
    }

private:
    SpinLock lock_;
    PortServiceTarget* target_;
};

}  // namespace

IServiceSink* NewPortSink(PortServiceTarget* target) {
    return new PortSink(target);
}
void DetachPortSink(IServiceSink* sink) {
    // The cast holds only for sinks made by NewPortSink.
    static_cast<PortSink*>(sink)->Detach();
}

}  // namespace detail

NtStatus PcNewPort(IPort** port, const Guid& class_id) {
    if (port == nullptr) return STATUS_INVALID_PARAMETER;
    *port = nullptr;
    // Only these two classes are made; any other GUID fails and leaves *port null.
    if (SameGuid(class_id, CLSID_PortMidi)) {
        *port = detail::NewMidiPort();
    } else if (SameGuid(class_id, CLSID_PortWaveCyclic)) {
        *port = detail::NewWaveCyclicPort();
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

}  // namespace pc
