// One request on a card's control device as the handlers of its rows see it, and the routines
// they read its input and write its answer with.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/core/card.h"
#include "driver/support/request_rows.h"

namespace nelvo8 {

// One request on a card's control device, as its handler sees it once its row's checks hold.
struct ControlRequest {
    CardInstance* instance;
    CardCore* core;  // nullptr only on a row that does not need it
    kern::Irp* irp;
    uint32_t code;
    const uint8_t* input;  // nullptr when there is none
    uint32_t input_length;
    uint32_t output_length;
    // The input keeps the row's rule and the card has come far enough for the row; false only
    // where the handler answers the refusal in its own record.
    bool servable;
    uint8_t* answer;  // where a sized answer goes: the system buffer or the caller's buffer
    uint64_t* information;
    uint32_t process;  // the requesting process, 0 for kernel mode
};

using ControlRequestRow = DeviceRequestRow<ControlRequest>;

// The caller's input copied once into `record`: whatever happens to the caller's bytes
// meanwhile, the handler works on this copy. Bytes past the input's end read as zero (the row's
// rule has made sure the record is whole wherever the handler needs it so).
template <typename T>
void CopyInputRecord(const ControlRequest& r, T* record) {
    std::memset(record, 0, sizeof(T));
    if (r.input != nullptr) {
        std::memcpy(record, r.input, r.input_length < sizeof(T) ? r.input_length : sizeof(T));
    }
}

// The same for a record small enough to live on the stack.
template <typename T>
T InputRecord(const ControlRequest& r) {
    T record{};
    CopyInputRecord(r, &record);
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

}  // namespace nelvo8
