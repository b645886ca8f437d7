// The system's error numbers for the statuses requests complete with: what a program sees of a
// failed call (its last error, the error code of a completion routine).
#pragma once

#include <cstdint>

#include "platform/kernel/status.h"

namespace user {

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
constexpr uint32_t ERROR_IO_PENDING = 997;
// What the system gives for a status it has no number for.
constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;

// The error number of a status, by the system's table (success and informational statuses
// give ERROR_SUCCESS).
uint32_t ErrorFromStatus(kern::NtStatus status);

}  // namespace user
