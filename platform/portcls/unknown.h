// Reference-counted interfaces found by identifier. Every object the audio framework and an
// adapter driver hand each other is reached through interfaces derived from `IUnknown`: a
// holder adds a reference for every pointer it keeps and releases it when done; the object goes
// with its last reference. QueryInterface answers a pointer to the asked interface with a
// reference added, or STATUS_NOINTERFACE.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/kernel/status.h"
#include "platform/portcls/guid.h"

namespace pc {

using kern::NtStatus;

constexpr NtStatus STATUS_NOINTERFACE = kern::Status(0xC00002B9);

struct IUnknown {
    virtual NtStatus QueryInterface(const Guid& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;  // objects go through Release, never delete
};

// Queries `from` for interface `T` (its identifier is T::kIid); nullptr when it has none.
// The pointer carries a reference.
template <class T>
T* QueryAs(IUnknown* from) {
    if (from == nullptr) return nullptr;
    void* out = nullptr;
    if (!kern::NtSuccess(from->QueryInterface(T::kIid, &out))) return nullptr;
    return static_cast<T*>(out);
}

// Holds one reference to an interface.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller already holds.
    static Ref Adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    static Ref Share(T* p) {
        if (p != nullptr) p->AddRef();
        return Adopt(p);
    }
    Ref(const Ref& o) : p_(o.p_) {
        if (p_ != nullptr) p_->AddRef();
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() { Reset(); }
    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // Gives the reference to the caller.
    T* Detach() { return std::exchange(p_, nullptr); }
    // For out-parameters: drops what is held and lends the slot.
    T** Out() {
        Reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// The counting half of an object: starts with one reference (its creator's) and calls
// `Destroy` at zero. A Release of an object without references is a violation (the object is
// gone already, so the caller holds a dangling pointer).
class RefCounted {
public:
    uint32_t AddRefCount();
    uint32_t ReleaseCount();
    uint32_t References() const { return refs_.load(); }

protected:
    RefCounted();
    virtual ~RefCounted();
    virtual void Destroy() { delete this; }

private:
    std::atomic<uint32_t> refs_{1};
};

// Live framework objects (ports, service groups, streams, DMA channels...), so that a test can
// prove that a teardown released everything.
size_t LiveFrameworkObjects();

}  // namespace pc

// Declares AddRef/Release on top of RefCounted and the interface identifier lookup; a class
// lists the interfaces it answers in its QueryInterface.
#define PC_REFCOUNTED_METHODS                                 \
    uint32_t AddRef() override { return AddRefCount(); }      \
    uint32_t Release() override { return ReleaseCount(); }
