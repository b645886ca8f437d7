// The framework's service group.
#include <algorithm>

#include "platform/portcls/internal.h"

namespace pc {

using namespace kern;

namespace {

class ServiceGroup final : public IServiceGroup, public RefCounted {
public:
    ServiceGroup() {
        InitializeSpinLock(&lock_);
        InitializeTimer(&timer_);
        InitializeDpc(&dpc_, DelayedDpc, this);
    }
    PC_REFCOUNTED_METHODS
    NtStatus QueryInterface(const Guid& iid, void** out) override {
        if (out == nullptr) return STATUS_INVALID_PARAMETER;
        if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IServiceSink) || SameGuid(iid, IID_IServiceGroup)) {
            AddRef();
            *out = static_cast<IServiceGroup*>(this);
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_NOINTERFACE;
    }

    // Members are called outside the group's lock, each with a reference held, so a member may
    // leave the group (or the group lose its last other holder) while it is served.
    void RequestService() override {
        if (!detail::LevelAtMost(DISPATCH_LEVEL, "IServiceGroup::RequestService")) return;
        AddRef();
        Irql old = AcquireSpinLock(&lock_);
        std::vector<IServiceSink*> snapshot = members_;
        for (IServiceSink* m : snapshot) m->AddRef();
        ReleaseSpinLock(&lock_, old);
        for (IServiceSink* m : snapshot) {
            old = AcquireSpinLock(&lock_);
            bool still = std::find(members_.begin(), members_.end(), m) != members_.end();
            ReleaseSpinLock(&lock_, old);
            if (still) m->RequestService();
            m->Release();
        }
        Release();
    }
    NtStatus AddMember(IServiceSink* sink) override {
        if (sink == nullptr) return STATUS_INVALID_PARAMETER;
        if (!detail::LevelAtMost(DISPATCH_LEVEL, "IServiceGroup::AddMember")) return STATUS_UNSUCCESSFUL;
        sink->AddRef();
        Irql old = AcquireSpinLock(&lock_);
        members_.push_back(sink);
        ReleaseSpinLock(&lock_, old);
        return STATUS_SUCCESS;
    }
    void RemoveMember(IServiceSink* sink) override {
        if (!detail::LevelAtMost(DISPATCH_LEVEL, "IServiceGroup::RemoveMember")) return;
        Irql old = AcquireSpinLock(&lock_);
        auto it = std::find(members_.begin(), members_.end(), sink);
        bool found = it != members_.end();
        if (found) members_.erase(it);
        ReleaseSpinLock(&lock_, old);
        if (found) {
            sink->Release();
        } else {
            detail::Violation("IServiceGroup::RemoveMember of a sink that is not a member");
        }
    }
    void SupportDelayedService() override { delayed_ = true; }
    void RequestDelayedService(int64_t due) override {
        if (!delayed_) {
            detail::Violation("RequestDelayedService on a group without SupportDelayedService");
            return;
        }
        if (!SetTimer(&timer_, due < 0 ? due : -1, &dpc_)) AddRef();  // the pending timer holds the group
    }
    void CancelDelayedService() override {
        if (CancelTimer(&timer_)) Release();
    }

private:
    ~ServiceGroup() override {
        // Members hold no reference on the group, so it goes with members still in it when the
        // last holder lets go; it gives their references back.
        for (IServiceSink* m : members_) m->Release();
    }
    static void DelayedDpc(Dpc*, void* context, void*, void*) {
        auto* self = static_cast<ServiceGroup*>(context);
        self->RequestService();
        self->Release();
    }
    SpinLock lock_;
    std::vector<IServiceSink*> members_;
    bool delayed_ = false;
    Timer timer_;
    Dpc dpc_;
};

}  // namespace

NtStatus PcNewServiceGroup(IServiceGroup** group, IUnknown* outer) {
    if (group == nullptr) return STATUS_INVALID_PARAMETER;
    *group = nullptr;
    if (outer != nullptr) return STATUS_INVALID_PARAMETER;  // aggregation is not offered
    *group = new ServiceGroup();
    return STATUS_SUCCESS;
}

}  // namespace pc
