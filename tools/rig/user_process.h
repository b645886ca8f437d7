// A user-mode process of the rig as the control steps send from it: one a script started
// (process start NAME), which lives across steps, or one made for a single request.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "nelvo8/card_control.h"
#include "platform/user/io.h"

namespace sim {
class Process;
}

namespace rig {

struct UserProcess {
    std::string name;
    sim::Process* process = nullptr;
    // The handle of each card's control device (by the driver's card number), opened by the
    // first request to the card and kept open until the process ends.
    std::map<uint32_t, user::Handle> handles;
    // What the process keeps of each card's meters between requests, as a control program
    // keeps its meter record: the entries it asked for and the slot references it got back.
    std::map<uint32_t, nelvo8::CardCtlMeterRecord> meters;
};

// Whether `name` may name a process: 1 to 32 letters, digits, '-' and '_'.
bool ValidProcessName(const std::string& name);

}  // namespace rig
