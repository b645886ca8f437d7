// The shape of a row of a device-control protocol: the driver serves each code of its control
// devices from one row (how its buffers travel, whether it runs under the driver-wide control
// mutex, who may send it, the sizes it needs, the routine that serves it), and dispatch, its
// size checks and the fuzz targets all read the rows.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

namespace nelvo8 {

// How a buffer's length is held against a row's size.
enum class SizeMatch : uint8_t {
    kAny,  // not checked here: the handler reads or fills what there is
    kExact,
    kAtLeast,
};

// A row's rule for one buffer of a request. A request that breaks it completes with `refusal`,
// nothing done and nothing answered. An input rule may instead refuse with STATUS_SUCCESS: the
// request is served and its handler answers the refusal inside its own record (the mixer and
// numbered requests, whose clients read the status in the answer).
struct RequestSize {
    SizeMatch match;
    uint32_t bytes;
    kern::NtStatus refusal;
};

constexpr RequestSize AnySize() { return {SizeMatch::kAny, 0, kern::STATUS_SUCCESS}; }
constexpr RequestSize ExactSize(uint32_t bytes, kern::NtStatus refusal) { return {SizeMatch::kExact, bytes, refusal}; }
constexpr RequestSize AtLeastSize(uint32_t bytes, kern::NtStatus refusal) {
    return {SizeMatch::kAtLeast, bytes, refusal};
}

constexpr bool LengthFits(const RequestSize& size, uint32_t length) {
    switch (size.match) {
        case SizeMatch::kExact:
            return length == size.bytes;
        case SizeMatch::kAtLeast:
            return length >= size.bytes;
        case SizeMatch::kAny:
            break;
    }
    return true;
}

// How far a card must have come for a row's code to be served.
enum class CardStage : uint8_t {
    kAny,      // served even before the card's bring-up has built its core
    kCore,     // once the core is built, also for a card that never started (firmware-update mode, a
               // failed start): what a control program needs to find the card and load its firmware
    kStarted,  // only for a card whose start completed: everything that reaches running hardware
};

// The shape of a row of a device-control protocol, over the protocol's own request. The card
// control protocol's rows are ControlRequestRow; another protocol of this driver takes the same
// shape over its request.
template <typename Request>
struct DeviceRequestRow {
    uint32_t code;
    uint32_t method;           // kern::METHOD_BUFFERED or kern::METHOD_OUT_DIRECT, as the code says
    bool takes_control_mutex;  // the handler runs under the driver-wide control mutex
    CardStage served_from;     // refused for a card that has not come this far
    // Who may send the code; a caller it refuses gets STATUS_ACCESS_DENIED, nothing done.
    bool (*permitted)(const Request&);
    RequestSize input;
    RequestSize output;  // a sized answer goes to the system buffer or the caller's buffer
    kern::NtStatus (*handler)(Request&);
};

}  // namespace nelvo8
