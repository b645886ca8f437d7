// Status values of the kernel interface, with the numbers the target system uses.
#pragma once

#include <cstdint>

namespace kern {

using NtStatus = int32_t;

// Turns a status written as an unsigned 32-bit number into the signed NtStatus, so any value with
// the top bit set comes out negative: 0xC0000001 becomes a negative int32_t, while 0x00000102
// stays positive.
constexpr NtStatus Status(uint32_t v) { return static_cast<NtStatus>(v); }

constexpr NtStatus STATUS_SUCCESS = 0;
// Shares the value of STATUS_SUCCESS, so a wait satisfied by its object returns the same number as
// a plain success.
constexpr NtStatus STATUS_WAIT_0 = 0;
// Values below 0x80000000 stay non-negative after Status(), so NtSuccess counts this one,
// STATUS_TIMEOUT and STATUS_PENDING as success; callers of a wait must compare with STATUS_TIMEOUT
// themselves.
constexpr NtStatus STATUS_ABANDONED = Status(0x00000080);
constexpr NtStatus STATUS_TIMEOUT = Status(0x00000102);
constexpr NtStatus STATUS_PENDING = Status(0x00000103);
// The 0x8000xxxx values become negative, so NtSuccess treats these warnings as failures, as it
// does every 0xC000xxxx error below.
constexpr NtStatus STATUS_DATATYPE_MISALIGNMENT = Status(0x80000002);
constexpr NtStatus STATUS_BUFFER_OVERFLOW = Status(0x80000005);
constexpr NtStatus STATUS_NO_MORE_ENTRIES = Status(0x8000001A);
constexpr NtStatus STATUS_UNSUCCESSFUL = Status(0xC0000001);
constexpr NtStatus STATUS_NOT_IMPLEMENTED = Status(0xC0000002);
constexpr NtStatus STATUS_ACCESS_VIOLATION = Status(0xC0000005);
constexpr NtStatus STATUS_INVALID_HANDLE = Status(0xC0000008);
constexpr NtStatus STATUS_INVALID_PARAMETER = Status(0xC000000D);
constexpr NtStatus STATUS_NO_SUCH_DEVICE = Status(0xC000000E);
constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = Status(0xC0000010);
constexpr NtStatus STATUS_NO_MEMORY = Status(0xC0000017);
constexpr NtStatus STATUS_NOT_MAPPED_VIEW = Status(0xC0000019);
constexpr NtStatus STATUS_ACCESS_DENIED = Status(0xC0000022);
constexpr NtStatus STATUS_BUFFER_TOO_SMALL = Status(0xC0000023);
constexpr NtStatus STATUS_OBJECT_TYPE_MISMATCH = Status(0xC0000024);
constexpr NtStatus STATUS_OBJECT_NAME_INVALID = Status(0xC0000033);
constexpr NtStatus STATUS_OBJECT_NAME_NOT_FOUND = Status(0xC0000034);
constexpr NtStatus STATUS_OBJECT_NAME_COLLISION = Status(0xC0000035);
constexpr NtStatus STATUS_OBJECT_PATH_NOT_FOUND = Status(0xC000003A);
constexpr NtStatus STATUS_MUTANT_NOT_OWNED = Status(0xC0000046);
constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = Status(0xC000009A);
constexpr NtStatus STATUS_DEVICE_NOT_READY = Status(0xC00000A3);
constexpr NtStatus STATUS_NOT_SUPPORTED = Status(0xC00000BB);
constexpr NtStatus STATUS_INVALID_DEVICE_STATE = Status(0xC0000184);
constexpr NtStatus STATUS_CANCELLED = Status(0xC0000120);
constexpr NtStatus STATUS_CANNOT_DELETE = Status(0xC0000121);
constexpr NtStatus STATUS_KEY_DELETED = Status(0xC000017C);
constexpr NtStatus STATUS_CHILD_MUST_BE_VOLATILE = Status(0xC0000181);
constexpr NtStatus STATUS_DEVICE_CONFIGURATION_ERROR = Status(0xC0000182);
constexpr NtStatus STATUS_INVALID_ADDRESS = Status(0xC0000141);
constexpr NtStatus STATUS_DEVICE_REMOVED = Status(0xC00002B6);

// Only the sign decides the result. STATUS_SUCCESS, STATUS_TIMEOUT and STATUS_PENDING pass.
// STATUS_BUFFER_OVERFLOW (0x80000005) and every 0xC0000000-range value fail.
constexpr bool NtSuccess(NtStatus s) { return s >= 0; }

}  // namespace kern
