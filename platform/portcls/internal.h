// What the framework's parts share and no adapter driver sees: its rule checks, the record of a
// registered subdevice and the face every port shows to the client side.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/portcls/ks_filter.h"

namespace pc::detail {

// Reports a broken rule of the framework the way the kernel reports its own.
void Violation(const std::string& message);
// False, with a violation naming `what`, when the caller runs above `highest`.
bool LevelAtMost(kern::Irql highest, const char* what);
int64_t NowNs();

// Private identifier: answers the port's PortCommon (with a reference on the port).
inline constexpr Guid kIidPortCommon = MakeGuid("{5B0E3F0A-7C41-4E49-9A0B-2D6C1E8F4A31}");

class PortCommon {
public:
    virtual IUnknown* Unknown() = 0;
    virtual IMiniport* Miniport() = 0;  // nullptr until Init succeeded
    virtual kern::DeviceObject* Fdo() = 0;
    // A stream on `pin` with a checked format; the pin object belongs to the caller until
    // DestroyPin.
    virtual NtStatus NewPin(uint32_t pin, bool capture, const KsDataFormat* format, KsPin** out) = 0;
    virtual void DestroyPin(KsPin* pin) = 0;
    // Takes a client's entry out of the port's event list.
    virtual void RemoveEvent(EventEntry*) {}

protected:
    ~PortCommon() = default;
};

struct Subdevice {
    kern::DeviceObject* fdo = nullptr;
    std::u16string name;
    Ref<IPort> port;
    PortCommon* common = nullptr;
    const FilterDescriptor* descriptor = nullptr;
    struct Link {
        Guid category;
        std::u16string link;
    };
    std::vector<Link> links;
    std::vector<uint32_t> global_instances;  // per pin, over every open filter
    uint32_t open_filters = 0;
    bool removed = false;  // the adapter device went; the record stays while filters are open
};

// Takes the subdevices of an adapter device away (at its removal).
void RemoveSubdevices(kern::DeviceObject* fdo);

}  // namespace pc::detail
