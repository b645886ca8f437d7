// Pieces every port uses.
#pragma once

#include "platform/portcls/internal.h"

namespace pc::detail {

// What a port does when one of its groups is served.
class PortServiceTarget {
public:
    virtual void Serve() = 0;

protected:
    ~PortServiceTarget() = default;
};

// The sink a port puts into service groups in its place, so that a group (often the driver's
// own, which holds its members) never holds the port itself and the port can go while the group
// lives on. Detached when the port goes; a detached sink does nothing.
IServiceSink* NewPortSink(PortServiceTarget* target);
// Waits for a service in progress to end, then cuts the sink from its port.
void DetachPortSink(IServiceSink* sink);

IPort* NewMidiPort();
IPort* NewWaveCyclicPort();

}  // namespace pc::detail
