// What the ASIO device's records promise beyond their layouts: the codes a peer sends decode to
// the requests the driver serves, and each handler error completes with one status.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>

#include "nelvo8/asio_device.h"
#include "platform/kernel/status.h"

namespace nelvo8 {
namespace {

// Builds a control code the same way the decoders read one: device type from bit 16, access in
// bits 14–15, function in bits 2–13 and method in bits 0–1. For example, function 0x800 with no
// access gives kAsioDeviceType << 16 | 0x2000 | kAsioMethodNeither.
constexpr uint32_t CodeOfFunction(uint32_t function, uint32_t access) {
    return (kAsioDeviceType << 16) | (access << 14) | (function << 2) | kAsioMethodNeither;
}

// Each row names a request's code and whether it carries input and output. Its position in rows is
// the request index that the code must decode to.
TEST(AsioDeviceCodes, EveryRequestDecodesToItsFunctionWithMethodNeitherAndTheAccessOfWhatItCarries) {
    struct Row {
        uint32_t code;
        bool input;
        bool output;
    };
    // By request index; the open alone has no input.
    const Row rows[] = {
        {ASIOCTL_OPEN, false, true},
        {ASIOCTL_CLOSE, true, false},
        {ASIOCTL_GET_DEVICE_TABLE, true, true},
        {ASIOCTL_INIT, true, false},
        {ASIOCTL_EXIT, true, false},
        {ASIOCTL_GET_CHANNELS, true, true},
        {ASIOCTL_GET_BUFFER_SIZE, true, true},
        {ASIOCTL_GET_LATENCIES, true, true},
        {ASIOCTL_CAN_SAMPLE_RATE, true, true},
        {ASIOCTL_GET_SAMPLE_RATE, true, true},
        {ASIOCTL_SET_SAMPLE_RATE, true, false},
        {ASIOCTL_GET_CLOCK_SOURCES, true, true},
        {ASIOCTL_SET_CLOCK_SOURCE, true, true},
        {ASIOCTL_GET_SAMPLE_POSITION, true, true},
        {ASIOCTL_GET_CHANNEL_INFO, true, true},
        {ASIOCTL_CREATE_BUFFERS, true, true},
        {ASIOCTL_DISPOSE_BUFFERS, true, false},
        {ASIOCTL_START, true, false},
        {ASIOCTL_STOP, true, false},
        {ASIOCTL_INPUT_MONITOR, true, false},
        {ASIOCTL_GET_GROUP_COUNT, true, true},
        {ASIOCTL_GET_GROUP, true, true},
        {ASIOCTL_GET_GROUP_DEVICES, true, true},
        {ASIOCTL_GET_BUFFER_SIZE_TABLE, true, true},
        {ASIOCTL_OUTPUT_READY, true, false},
        {ASIOCTL_SELECT_DEVICES, true, false},
        {ASIOCTL_RELEASE_DEVICES, true, false},
        {ASIOCTL_GET_LOCK_MAP, true, true},
        {ASIOCTL_SET_LOCK_MAP_BUFFER, true, false},
    };
    // Ties the table to the request count, so a request added without a row stops the build.
    static_assert(std::size(rows) == kAsioRequestCount);

    std::set<uint32_t> codes;
    for (uint32_t i = 0; i < kAsioRequestCount; ++i) {
        SCOPED_TRACE(i);
        const uint32_t code = rows[i].code;
        EXPECT_EQ(AsioCtlDeviceType(code), 0xC216u);
        EXPECT_EQ(AsioCtlMethod(code), 3u);
        // Functions start at 2048 (0x800), so the last index, 28, sits at 0x81C.
        EXPECT_EQ(AsioCtlFunction(code), 2048 + i);
        // Input wins over output: a request with both expects access 2, the same as one with input
        // alone; only the output-only open expects 1.
        EXPECT_EQ(AsioCtlAccess(code), rows[i].input ? 2u : rows[i].output ? 1u : 0u);
        EXPECT_EQ(AsioRequestIndex(code), static_cast<int>(i));
        EXPECT_EQ(kAsioRequestCodes[i], code);
        // A failed insert means an earlier row already produced this code.
        EXPECT_TRUE(codes.insert(code).second) << "code shared with another request";
        // The driver reads the function alone: other access bits reach the same request.
        for (uint32_t access = 0; access < 4; ++access) {
            EXPECT_EQ(AsioRequestIndex(AsioCtlCode(i, access)), static_cast<int>(i));
        }
    }
}

TEST(AsioDeviceCodes, FunctionsOutsideTheProtocolNameNoRequest) {
    // These bracket the protocol's range. 0 and 0x7FF lie below 0x800, 0x81D is one past the last
    // request, and 0xFFF is the largest function the 12 bits hold.
    for (uint32_t function : {0u, 0x7FFu, 0x81Du, 0x820u, 0xFFFu}) {
        SCOPED_TRACE(function);
        EXPECT_EQ(AsioRequestIndex(CodeOfFunction(function, kAsioAccessWrite)), -1);
    }
    // The first and last functions still decode with no access bits, so the range check sits on
    // the function alone.
    EXPECT_EQ(AsioRequestIndex(CodeOfFunction(0x800, kAsioAccessNone)), 0);
    EXPECT_EQ(AsioRequestIndex(CodeOfFunction(0x81C, kAsioAccessNone)), 28);
}

TEST(AsioDeviceStatus, EachListedErrorCompletesWithItsStatusAndArrivesAsItsNumber) {
    struct Row {
        uint32_t error;
        uint32_t status;
        uint32_t seen;
    };
    // The columns are the handler's error, the completion status and the number the peer sees.
    // Most errors arrive unchanged, but 101, 106 and 2404 share one status and all arrive as 2404,
    // while 120 arrives as 1.
    const Row expected[] = {
        {0, 0x00000000, 0},        {1, 0xC00000AF, 1},       {6, 0xC0000008, 6},
        {14, 0xC0000087, 14},      {21, 0xC00000A3, 21},     {24, 0xC0000004, 24},
        {32, 0xC0000043, 32},      {55, 0xC00000C0, 55},     {87, 0xC000000D, 87},
        {101, 0xC0000108, 2404},   {106, 0xC0000108, 2404},  {2404, 0xC0000108, 2404},
        {120, 0xC0000002, 1},      {232, 0xC00000D9, 232},   {487, 0xC0000018, 487},
        {1009, 0xC000014C, 1009},  {1056, 0xC000010E, 1056}, {1450, 0xC000009A, 1450},
    };
    // Equal lengths plus the duplicate check below mean the map holds exactly these rows and no
    // others.
    EXPECT_EQ(std::size(kAsioStatusMap), std::size(expected));
    for (const Row& row : expected) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(AsioCompletionStatus(row.error), row.status);
        EXPECT_EQ(AsioSeenError(row.error), row.seen);
    }

    std::set<uint32_t> errors;
    for (const AsioStatusMapping& m : kAsioStatusMap) {
        EXPECT_TRUE(errors.insert(m.error).second) << "error " << m.error << " mapped twice";
        // Only success completes without an error status.
        EXPECT_EQ(m.status == 0, m.error == 0) << m.error;
    }
}

TEST(AsioDeviceStatus, NumbersTheTableDoesNotListFailWithTheGeneralStatus) {
    // The protocol's own numbers without a row, then numbers no handler returns.
    for (uint32_t error : {kAsioErrClockRefused, kAsioErrAlreadyExists, kAsioErrTooShort, kAsioErrNoSuchIndex,
                           kAsioErrBadPriority, kAsioErrNoClockList, 2u, 31u, 100u, 102u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(error);
        EXPECT_EQ(AsioCompletionStatus(error), 0xC0000001u);
        // Every unlisted number reaches the peer as 31, whatever its own value.
        EXPECT_EQ(AsioSeenError(error), 31u);
    }
}

TEST(AsioDeviceStatus, StatusesAgreeWithTheKernelsWhereItNamesThem) {
    auto as_kernel = [](uint32_t error) { return static_cast<kern::NtStatus>(AsioCompletionStatus(error)); };
    EXPECT_EQ(as_kernel(kAsioErrSuccess), kern::STATUS_SUCCESS);
    EXPECT_EQ(as_kernel(kAsioErrInvalidHandle), kern::STATUS_INVALID_HANDLE);
    EXPECT_EQ(as_kernel(kAsioErrNoBuffers), kern::STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(as_kernel(kAsioErrInvalidParameter), kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(as_kernel(kAsioErrNotOffered), kern::STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(as_kernel(kAsioErrMappingFailed), kern::STATUS_INSUFFICIENT_RESOURCES);
    // This is the same general status the previous test expects for every unlisted number.
    EXPECT_EQ(as_kernel(kAsioErrClockRefused), kern::STATUS_UNSUCCESSFUL);
}

// Rows trace the id layout as a fixed upper half 0x6C30, card in bits 12–15, wave group in bits
// 8–11, direction in bit 7 and pair in bits 0–6. Card 2, group 1, playback and pair 3 give 0x2000
// + 0x100 + 0x80 + 3 = 0x2183, which also shows playback is the set direction bit.
TEST(AsioDeviceIds, FieldsRoundTripAndStayInTheirBits) {
    struct Row {
        uint32_t card, group, direction, pair, id;
    };
    const Row rows[] = {
        {0, 0, kAsioRecord, 0, 0x6C300000},
        {2, 1, kAsioPlayback, 3, 0x6C302183},
        {15, 15, kAsioPlayback, 127, 0x6C30FFFF},
        {7, 0, kAsioRecord, 0x7F, 0x6C30707F},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        const uint32_t id = AsioDeviceId(r.card, r.group, r.direction, r.pair);
        EXPECT_EQ(id, r.id);
        EXPECT_TRUE(IsAsioDeviceId(id));
        EXPECT_EQ(AsioDeviceIdCard(id), r.card);
        EXPECT_EQ(AsioDeviceIdWaveGroup(id), r.group);
        EXPECT_EQ(AsioDeviceIdDirection(id), r.direction);
        EXPECT_EQ(AsioDeviceIdPair(id), r.pair);
    }
    // Out-of-range fields are cut to their width instead of spilling into their neighbours.
    EXPECT_EQ(AsioDeviceId(0x11, 0x12, 3, 0x81), AsioDeviceId(1, 2, 1, 1));
    EXPECT_FALSE(IsAsioDeviceId(0));
    // Only the upper half differs from a valid id here, so the tag alone decides.
    EXPECT_FALSE(IsAsioDeviceId(0x6C310000));
}

TEST(AsioDeviceRecords, InitRecordLengthCoversTheIdentifiersAndNeverDropsUnderTheMinimum) {
    // The length is 44 plus 4 per identifier with a floor of 48: 2 gives 52, 100 gives 444, and 0
    // and 1 both clamp to 48.
    EXPECT_EQ(AsioInitRecordBytes(0), 48u);
    EXPECT_EQ(AsioInitRecordBytes(1), 48u);
    EXPECT_EQ(AsioInitRecordBytes(2), 52u);
    EXPECT_EQ(AsioInitRecordBytes(100), 444u);
    // A count whose identifiers a 32-bit length cannot hold must not wrap to a short length.
    EXPECT_EQ(AsioInitRecordBytes(0x40000000), 0u);
    EXPECT_EQ(AsioInitRecordBytes(0xFFFFFFFF), 0u);
    // A 24-byte header plus 56 bytes for each of the 3 + 2 entries is 304.
    EXPECT_EQ(AsioDeviceTableBytes(3, 2), 24u + 5 * 56u);
}

}  // namespace
}  // namespace nelvo8
