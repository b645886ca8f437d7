// The card control protocol: the requests control programs send to a card's control device.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "driver/core/card.h"
#include "nelvo8/card_control.h"

namespace nelvo8 {

// The product number CARDCTL_GET_VERSION answers; no program interprets it.
inline constexpr uint16_t kCardControlProductNumber = 0x0800;

// Open wave streams, MIDI streams and pairs of the ASIO engine on the card: while any is open
// the card's configuration may not change.
int32_t CardInUseCount(const CardCore* core);

// Serves one device-control request on a card's control device and completes it. The input is
// in irp->SystemBuffer; the output in SystemBuffer (buffered codes) or in irp->MdlAddress
// (out-direct codes). Returns the request's status.
kern::NtStatus CardControlRequest(CardInstance* instance, kern::Irp* irp);

// Detaches the meter slots `process_id` attached on the card: a program that ended without
// detaching must not keep them taken for good.
void ReleaseProcessMeters(CardCore* core, uint32_t process_id);

// The driver's process-exit notice: meters, buffers and register windows the process left
// behind are released.
void ControlProcessEnded(uint32_t process_id, bool create);

// ---- Request rows ----
//
// Every device-control code the driver serves is one row: how its buffers travel, whether it
// runs under the driver-wide control mutex, who may send it, the buffer sizes it needs and the
// routine that serves it. Dispatch, its size checks and the fuzz target read the rows; nothing
// else decides any of these per code.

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

// The shape of a row of a device-control protocol, over the protocol's own request. The card
// control protocol's rows are ControlRequestRow; another protocol of this driver takes the same
// shape over its request.
template <typename Request>
struct DeviceRequestRow {
    uint32_t code;
    uint32_t method;           // kern::METHOD_BUFFERED or kern::METHOD_OUT_DIRECT, as the code says
    bool takes_control_mutex;  // the handler runs under the driver-wide control mutex
    bool needs_core;           // refused while the card's bring-up has not built its core
    // Who may send the code; a caller it refuses gets STATUS_ACCESS_DENIED, nothing done.
    bool (*permitted)(const Request&);
    RequestSize input;
    RequestSize output;  // a sized answer goes to the system buffer or the caller's buffer
    kern::NtStatus (*handler)(Request&);
};

// One request on a card's control device, as its handler sees it once its row's checks hold.
struct ControlRequest {
    CardInstance* instance;
    CardCore* core;  // nullptr only on a row that does not need it
    kern::Irp* irp;
    uint32_t code;
    const uint8_t* input;  // nullptr when there is none
    uint32_t input_length;
    uint32_t output_length;
    bool input_fits;  // the input keeps the row's rule; false only where the handler answers it
    uint8_t* answer;  // where a sized answer goes: the system buffer or the caller's buffer
    uint64_t* information;
    uint32_t process;  // the requesting process, 0 for kernel mode
};

using ControlRequestRow = DeviceRequestRow<ControlRequest>;

// The row of a card control code, or nullptr when the driver does not serve it.
const ControlRequestRow* FindControlRequest(uint32_t code);
// Every row, one per served code.
std::span<const ControlRequestRow> ControlRequests();

// The caller's input as record T, copied once: whatever happens to the caller's bytes meanwhile,
// the handler works on this copy. Bytes past the input's end read as zero (the row's rule has
// made sure the record is whole wherever the handler needs it so).
template <typename T>
T InputRecord(const ControlRequest& r) {
    T record{};
    if (r.input != nullptr) {
        std::memcpy(&record, r.input, r.input_length < sizeof(T) ? r.input_length : sizeof(T));
    }
    return record;
}

// Puts `length` bytes at `offset` of the answer; the row's output rule has made room for them.
inline void WriteAnswer(ControlRequest& r, uint32_t offset, const void* bytes, uint32_t length) {
    if (length > 0) std::memcpy(r.answer + offset, bytes, length);
}

// The length the caller is told it got back.
inline void SetAnswerLength(ControlRequest& r, uint64_t length) { *r.information = length; }

// Answers with one whole record.
template <typename T>
void Answer(ControlRequest& r, const T& record) {
    WriteAnswer(r, 0, &record, sizeof(T));
    SetAnswerLength(r, sizeof(T));
}

// The caller's out-direct buffer in system space; nullptr when there is none or it cannot be
// mapped.
uint8_t* MapCallerBuffer(kern::Irp* irp);

// ---- Numbered rows ----
//
// The numbers of CARDCTL_QUERY and CARDCTL_COMMAND (and their unlocked twins) are rows of their
// own: a number the table does not hold answers with the header only and no answer length; a
// number whose sizes fall short, or whose rights routine refuses, answers "refused".

struct NumberedWork;

struct NumberedRequestRow {
    uint32_t number;
    bool command;           // a number of CARDCTL_COMMAND(_NOLOCK), else of CARDCTL_QUERY(_NOLOCK)
    uint32_t data_bytes;    // least input after the number
    uint32_t answer_bytes;  // least room for answer data after the answer's header
    bool (*permitted)(const CardCore* core, const CardCtlNumbered& head);
    void (*handler)(CardCore* core, NumberedWork& work);
};

const NumberedRequestRow* FindNumberedRequest(bool command, uint32_t number);
std::span<const NumberedRequestRow> NumberedRequests();

}  // namespace nelvo8
