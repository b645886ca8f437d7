#include "platform/user/errors.h"

namespace user {

namespace {

struct Row {
    uint32_t status;
    uint32_t error;
};

// The statuses our drivers and the kernel stand-in complete requests with.
constexpr Row kTable[] = {
    {0x00000102, 258},                      // STATUS_TIMEOUT: WAIT_TIMEOUT
    {0x00000103, ERROR_IO_PENDING},         // STATUS_PENDING
    {0x80000005, 234},                      // STATUS_BUFFER_OVERFLOW: ERROR_MORE_DATA
    {0xC0000001, ERROR_GEN_FAILURE},        // STATUS_UNSUCCESSFUL
    {0xC0000002, ERROR_INVALID_FUNCTION},   // STATUS_NOT_IMPLEMENTED
    {0xC0000004, 24},                       // STATUS_INFO_LENGTH_MISMATCH: ERROR_BAD_LENGTH
    {0xC0000005, 998},                      // STATUS_ACCESS_VIOLATION: ERROR_NOACCESS
    {0xC0000008, ERROR_INVALID_HANDLE},     // STATUS_INVALID_HANDLE
    {0xC000000D, ERROR_INVALID_PARAMETER},  // STATUS_INVALID_PARAMETER
    {0xC000000E, 2},                        // STATUS_NO_SUCH_DEVICE: ERROR_FILE_NOT_FOUND
    {0xC0000010, ERROR_INVALID_FUNCTION},   // STATUS_INVALID_DEVICE_REQUEST
    {0xC0000017, 8},                        // STATUS_NO_MEMORY: ERROR_NOT_ENOUGH_MEMORY
    {0xC0000018, 487},                      // STATUS_CONFLICTING_ADDRESSES: ERROR_INVALID_ADDRESS
    {0xC0000022, 5},                        // STATUS_ACCESS_DENIED: ERROR_ACCESS_DENIED
    {0xC0000023, ERROR_INSUFFICIENT_BUFFER},  // STATUS_BUFFER_TOO_SMALL
    {0xC0000033, 123},                      // STATUS_OBJECT_NAME_INVALID: ERROR_INVALID_NAME
    {0xC0000034, 2},                        // STATUS_OBJECT_NAME_NOT_FOUND: ERROR_FILE_NOT_FOUND
    {0xC0000043, 32},                       // STATUS_SHARING_VIOLATION
    {0xC0000087, 14},                       // STATUS_SECTION_NOT_EXTENDED: ERROR_OUTOFMEMORY
    {0xC000009A, 1450},                     // STATUS_INSUFFICIENT_RESOURCES: ERROR_NO_SYSTEM_RESOURCES
    {0xC00000A3, 21},                       // STATUS_DEVICE_NOT_READY: ERROR_NOT_READY
    {0xC00000AF, ERROR_INVALID_FUNCTION},   // STATUS_ILLEGAL_FUNCTION
    {0xC00000C0, 55},                       // STATUS_DEVICE_DOES_NOT_EXIST: ERROR_DEV_NOT_EXIST
    {0xC00000D9, 232},                      // STATUS_PIPE_EMPTY: ERROR_NO_DATA
    {0xC0000108, 2404},                     // STATUS_CONNECTION_IN_USE: ERROR_DEVICE_IN_USE
    {0xC000010E, 1056},                     // STATUS_IMAGE_ALREADY_LOADED: ERROR_SERVICE_ALREADY_RUNNING
    {0xC0000120, ERROR_OPERATION_ABORTED},  // STATUS_CANCELLED
    {0xC000014C, 1009},                     // STATUS_REGISTRY_CORRUPT: ERROR_BADDB
    {0xC0000184, 22},                       // STATUS_INVALID_DEVICE_STATE: ERROR_BAD_COMMAND
};

}  // namespace

uint32_t ErrorFromStatus(kern::NtStatus status) {
    const auto s = static_cast<uint32_t>(status);
    for (const Row& row : kTable) {
        if (row.status == s) return row.error;
    }
    // Success and informational statuses the table does not name are no error.
    if (s < 0x80000000u) return ERROR_SUCCESS;
    return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace user
