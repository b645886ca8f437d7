// The card control protocol: the requests control programs send to a card's control device.
#pragma once

#include <cstdint>
#include <span>

#include "driver/control/control_request.h"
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

// The row of a card control code, or nullptr when the driver does not serve it.
const ControlRequestRow* FindControlRequest(uint32_t code);
// Every row, one per served code.
std::span<const ControlRequestRow> ControlRequests();

// ---- Numbered rows ----
//
// The numbers of CARDCTL_QUERY and CARDCTL_COMMAND (and their unlocked twins) are rows of their
// own: a number the table does not hold answers with the header only and no answer length. A
// known number a plain user may not send fails with STATUS_ACCESS_DENIED, nothing done and
// nothing answered; one a card that never started does not serve, or whose sizes or arguments
// fall short, answers "refused".

struct NumberedWork;

// Decides for a request's head whether a column holds: all of a number's requests, none, or
// those with particular arguments.
using NumberedRule = bool (*)(const CardCtlNumbered& head);

struct NumberedRequestRow {
    uint32_t number;
    bool command;           // a number of CARDCTL_COMMAND(_NOLOCK), else of CARDCTL_QUERY(_NOLOCK)
    NumberedRule for_users;     // what a caller without administrator rights may send
    NumberedRule before_start;  // what a card that never started serves
    uint32_t data_bytes;    // least input after the number
    uint32_t answer_bytes;  // least room for answer data after the answer's header
    bool (*arguments_fit)(const CardCore* core, const CardCtlNumbered& head);
    void (*handler)(CardCore* core, NumberedWork& work);
};

const NumberedRequestRow* FindNumberedRequest(bool command, uint32_t number);
std::span<const NumberedRequestRow> NumberedRequests();

}  // namespace nelvo8
