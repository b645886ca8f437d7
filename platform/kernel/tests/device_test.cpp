// Device objects, names and links, stacks and references, device interfaces, the hardware id
// property, target-device-change notifications and the OS version.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/registry.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"

namespace kern {
namespace {

// The hardware id that the physical devices in these tests report; the interface link and the
// registry path below are built from it, with its backslash turned into '#'.
const char16_t* const kHardwareId = u"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
// The interface class used by the interface tests; it shows up in links and registry paths in
// lowercase, in braces.
constexpr Guid kCardInterface = {
    0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};
// The reference string that is appended after a backslash to the interface link, and after '#' to
// the instance registry key.
const char16_t* const kReference = u"{8AABA140-29B9-407a-B57B-E27237A831E4}";

// A counted string over its own storage.
struct Str {
    // Length and MaximumLength count bytes, two per char16_t. The cast to uint16_t means the
    // struct only holds strings of up to 32767 characters.
    explicit Str(std::u16string s) : text(std::move(s)) {
        us.Length = us.MaximumLength = static_cast<uint16_t>(text.size() * 2);
        us.Buffer = text.data();
    }
    // Copying is refused because us.Buffer points into this object's own text; a copy would point
    // at the other object's storage.
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    // Overloaded so that &s passes the counted string directly to kernel calls that take a
    // UnicodeString*.
    UnicodeString* operator&() { return &us; }
    std::u16string text;
    UnicodeString us;
};

// Reads exactly Length / 2 code units, so a terminating zero or spare capacity up to MaximumLength
// is never included.
std::u16string Text(const UnicodeString& s) {
    return std::u16string(s.Buffer, s.Length / 2);
}

// Passing nullptr creates an unnamed device. The Str must outlive CreateDevice, which is why it
// lives in n until return. On failure the check is only reported and nullptr comes back, so
// callers assert before using the result.
DeviceObject* Make(DriverObject* driver, const char16_t* name, uint32_t extension = 0) {
    DeviceObject* d = nullptr;
    std::unique_ptr<Str> n;
    if (name != nullptr) n = std::make_unique<Str>(name);
    EXPECT_EQ(CreateDevice(driver, extension, n ? &n->us : nullptr, 0xC216, 0, false, &d), STATUS_SUCCESS);
    return d;
}

// A device and a symbolic link share one namespace. Each bad name must be refused the same way by
// both calls, and none of the refusals may add a device.
TEST(DeviceNames, CollisionsBadNamesAndLinkErrors) {
    sim::Machine machine;
    DriverObject driver;
    DeviceObject* asio = Make(&driver, u"\\Device\\nelvo8Asio000");
    ASSERT_NE(asio, nullptr);

    struct Case {
        const char* what;
        std::u16string name;
        // Status expected from CreateDevice with this name.
        NtStatus device;  // CreateDevice with this name
        // Status expected from CreateSymbolicLink with this name.
        NtStatus link;    // CreateSymbolicLink with this name
    };
    const Case cases[] = {
        {"same name in other case", u"\\device\\NELVO8ASIO000", STATUS_OBJECT_NAME_COLLISION,
         STATUS_OBJECT_NAME_COLLISION},
        {"relative name", u"Device\\x", STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_INVALID},
        {"trailing separator", u"\\Device\\", STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_INVALID},
        {"empty component", u"\\Device\\\\x", STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_NAME_INVALID},
        {"no such directory", u"\\Nowhere\\x", STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND},
        {"below a device", u"\\Device\\nelvo8Asio000\\x", STATUS_OBJECT_PATH_NOT_FOUND,
         STATUS_OBJECT_PATH_NOT_FOUND},
    };
    Str target(u"\\Device\\nelvo8Asio000");
    // n is rebuilt for every case because Str cannot be copied or reassigned.
    for (const auto& c : cases) {
        Str n(c.name);
        DeviceObject* d = nullptr;
        EXPECT_EQ(CreateDevice(&driver, 0, &n, 0, 0, false, &d), c.device) << c.what;
        EXPECT_EQ(CreateSymbolicLink(&n, &target), c.link) << c.what;
    }
    // A Length of 3 bytes is not a whole number of char16_t, so the name is rejected before it is
    // looked up.
    UnicodeString odd{3, 8, target.text.data()};
    DeviceObject* d = nullptr;
    EXPECT_EQ(CreateDevice(&driver, 0, &odd, 0, 0, false, &d), STATUS_INVALID_PARAMETER);
    // None of the refused creates reached the driver's list; asio is still its only device.
    EXPECT_EQ(driver.DeviceList, asio);
    EXPECT_EQ(asio->NextDevice, nullptr);

    // The link directory has three spellings.
    Str link(u"\\DosDevices\\nelvo8Asio000");
    ASSERT_EQ(CreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    Str same_link(u"\\??\\NELVO8ASIO000");
    EXPECT_EQ(CreateSymbolicLink(&same_link, &target), STATUS_OBJECT_NAME_COLLISION);
    std::u16string rest;
    EXPECT_EQ(inspect::ResolveDeviceName(u"\\GLOBAL??\\nelvo8asio000\\pipe", &rest), asio);
    EXPECT_EQ(rest, u"\\pipe");
    // One character short is not a match: lookup compares whole components, never prefixes.
    EXPECT_EQ(inspect::ResolveDeviceName(u"\\??\\nelvo8Asio00"), nullptr);

    Str missing(u"\\DosDevices\\nelvo8Asio001");
    EXPECT_EQ(DeleteSymbolicLink(&missing), STATUS_OBJECT_NAME_NOT_FOUND);
    // The target is a device name, not a link, so DeleteSymbolicLink will not remove it.
    EXPECT_EQ(DeleteSymbolicLink(&target), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(DeleteSymbolicLink(&same_link), STATUS_SUCCESS);
    EXPECT_EQ(DeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(inspect::ResolveDeviceName(u"\\DosDevices\\nelvo8Asio000"), nullptr);

    // A deleted device gives its name back; a link left behind leads nowhere.
    ASSERT_EQ(CreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    // The link is created again just before this so that it outlives the device.
    DeleteDevice(asio);
    EXPECT_FALSE(inspect::DeviceAlive(asio));
    EXPECT_EQ(inspect::ResolveDeviceName(u"\\DosDevices\\nelvo8Asio000"), nullptr);
    // The link stores a name rather than a device, so a new device under the old name is reached
    // through it again.
    DeviceObject* again = Make(&driver, u"\\Device\\nelvo8Asio000");
    EXPECT_EQ(inspect::ResolveDeviceName(u"\\DosDevices\\nelvo8Asio000"), again);
    EXPECT_EQ(inspect::LinkTarget(u"\\??\\nelvo8Asio000"), u"\\Device\\nelvo8Asio000");
}

// Devices are built with a 608-byte extension. The first has no name and the second is named, so
// only the second can be opened.
TEST(DeviceObjects, StartZeroedAndInitialisingAndOpenOnlyWhenReady) {
    sim::Machine machine;
    DriverObject driver;
    DeviceObject* first = Make(&driver, nullptr, 608);
    DeviceObject* second = Make(&driver, u"\\Device\\nelvo8Sys000", 608);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The driver's list is newest first: second links on to first.
    EXPECT_EQ(driver.DeviceList, second);
    EXPECT_EQ(second->NextDevice, first);
    EXPECT_EQ(second->Driver, &driver);
    // A device not attached to anything has a stack of one.
    EXPECT_EQ(second->StackSize, 1);
    EXPECT_NE(second->Flags & DO_DEVICE_INITIALIZING, 0u);
    const auto* ext = static_cast<const uint8_t*>(second->DeviceExtension);
    ASSERT_NE(ext, nullptr);
    std::vector<uint8_t> zeros(608, 0);
    // The extension is handed out zero-filled and aligned for any fundamental type.
    EXPECT_EQ(std::memcmp(ext, zeros.data(), zeros.size()), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ext) % alignof(std::max_align_t), 0u);

    DeviceObject* top = nullptr;
    // Opening is refused while DO_DEVICE_INITIALIZING is set; the driver clears it when it is
    // ready.
    EXPECT_EQ(inspect::OpenDevice(u"\\Device\\nelvo8Sys000", &top), STATUS_DEVICE_NOT_READY);
    second->Flags &= ~DO_DEVICE_INITIALIZING;
    ASSERT_EQ(inspect::OpenDevice(u"\\Device\\nelvo8Sys000", &top), STATUS_SUCCESS);
    EXPECT_EQ(top, second);
    // A failed open also writes nullptr to the out pointer, replacing the device from the earlier
    // open.
    EXPECT_EQ(inspect::OpenDevice(u"\\Device\\nelvo8Sys001", &top), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(top, nullptr);

    // The open holds a reference: the deleted device stays until it is dropped.
    DeleteDevice(second);
    EXPECT_TRUE(inspect::DeviceAlive(second));
    EXPECT_TRUE(inspect::DeviceDeletePending(second));
    // DeleteDevice unlinks the device from the driver's list at once, even though its memory waits
    // for the last reference.
    EXPECT_EQ(driver.DeviceList, first);
    DereferenceObject(second);
    EXPECT_FALSE(inspect::DeviceAlive(second));
}

// Violations are recorded rather than ending the test, so the misuse steps at the end can be
// checked with HasViolation.
TEST(DeviceStacks, AttachDetachAndTopReferences) {
    sim::Machine machine(sim::RecordingViolations());
    DriverObject bus;
    DriverObject driver;
    DeviceObject* pdo = Make(&bus, u"\\Device\\Bus0");
    DeviceObject* fdo = Make(&driver, nullptr);
    DeviceObject* filter = Make(&driver, nullptr);
    pdo->AlignmentRequirement = 3;

    // Attaching returns the device that was on top of the stack when the call was made.
    EXPECT_EQ(AttachDeviceToDeviceStack(fdo, pdo), pdo);
    // The filter is attached to pdo but lands on fdo, the current top, so its stack size is one
    // more than fdo's.
    EXPECT_EQ(AttachDeviceToDeviceStack(filter, pdo), fdo);  // goes on top of the stack
    EXPECT_EQ(fdo->StackSize, 2);
    EXPECT_EQ(filter->StackSize, 3);
    // The alignment set on pdo is carried up through fdo to the filter.
    EXPECT_EQ(filter->AlignmentRequirement, 3u);
    EXPECT_EQ(pdo->AttachedDevice, fdo);
    EXPECT_EQ(filter->LowerDevice, fdo);

    // Opening the bottom device by name reaches the top of its stack.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    DeviceObject* top = nullptr;
    // OpenDevice takes a reference on the top device; top keeps it until DereferenceObject below.
    ASSERT_EQ(inspect::OpenDevice(u"\\Device\\Bus0", &top), STATUS_SUCCESS);
    EXPECT_EQ(top, filter);

    EXPECT_TRUE(machine.violations().empty());
    // A device with something attached cannot be deleted: a violation is recorded and the device
    // stays.
    DeleteDevice(fdo);  // something still sits on it
    EXPECT_TRUE(machine.HasViolation("still attached to"));
    EXPECT_TRUE(inspect::DeviceAlive(fdo));
    machine.ClearViolations();

    // DetachDevice takes the lower device, so this unhooks filter from fdo.
    DetachDevice(fdo);
    DeleteDevice(filter);
    // The filter cannot be freed yet because the open taken above still holds it.
    EXPECT_TRUE(inspect::DeviceDeletePending(filter));
    // fdo is now the top of pdo's stack. This call takes a reference on it, which keeps fdo alive
    // after its delete further on.
    EXPECT_EQ(GetAttachedDeviceReference(pdo), fdo);
    DereferenceObject(top);
    EXPECT_FALSE(inspect::DeviceAlive(filter));
    // Unhooks fdo from pdo, so fdo can be deleted without a violation.
    DetachDevice(pdo);
    DeleteDevice(fdo);
    EXPECT_TRUE(inspect::DeviceAlive(fdo));  // the reference taken above
    DereferenceObject(fdo);
    EXPECT_FALSE(inspect::DeviceAlive(fdo));
    EXPECT_TRUE(machine.violations().empty()) << machine.violations()[0];

    // pdo has nothing attached now, so a second detach is misuse.
    DetachDevice(pdo);
    EXPECT_TRUE(machine.HasViolation("nothing is attached"));
    machine.ClearViolations();
    DeleteDevice(pdo);
    // The second delete of pdo names a device that is already gone.
    DeleteDevice(pdo);
    EXPECT_TRUE(machine.HasViolation("does not exist"));
    // Every device made in this test has been freed, pdo included.
    EXPECT_EQ(inspect::LiveDeviceCount(), 0u);
}

// Each test gets a fresh machine that records violations, and a physical device on bus_ with index
// 0 and kHardwareId.
class DeviceInterfaces : public ::testing::Test {
protected:
    DeviceInterfaces() : machine_(sim::RecordingViolations()) {
        EXPECT_EQ(detail::CreatePhysicalDevice(&bus_, 0, kHardwareId, &pdo_), STATUS_SUCCESS);
    }
    sim::Machine machine_;
    DriverObject bus_;
    DeviceObject* pdo_ = nullptr;
};

TEST_F(DeviceInterfaces, LinkStateAndOwnRegistryKey) {
    Str reference(kReference);
    UnicodeString link{};
    ASSERT_EQ(RegisterDeviceInterface(pdo_, &kCardInterface, &reference, &link), STATUS_SUCCESS);
    const std::u16string expected =
        u"\\??\\PCI#VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02#0#{77b07877-b274-4eb8-a50a-c65b89898459}\\"
        u"{8AABA140-29B9-407a-B57B-E27237A831E4}";
    EXPECT_EQ(Text(link), expected);
    // The returned buffer has two spare bytes, and the next check shows they hold a terminating
    // zero.
    EXPECT_EQ(link.MaximumLength, link.Length + 2);
    EXPECT_EQ(link.Buffer[link.Length / 2], u'\0');
    // A newly registered interface starts disabled, and its link leads nowhere until it is
    // enabled.
    EXPECT_FALSE(inspect::InterfaceEnabled(expected));
    EXPECT_EQ(inspect::ResolveDeviceName(expected), nullptr);

    ASSERT_EQ(SetDeviceInterfaceState(&link, true), STATUS_SUCCESS);
    EXPECT_TRUE(inspect::InterfaceEnabled(expected));
    std::u16string rest;
    // Once enabled, the link reaches the physical device, and the reference string is left over as
    // the remaining path.
    EXPECT_EQ(inspect::ResolveDeviceName(expected, &rest), pdo_);
    EXPECT_EQ(rest, std::u16string(u"\\") + kReference);
    // Interface links are switched on and off only through SetDeviceInterfaceState; deleting one
    // directly is refused.
    EXPECT_EQ(DeleteSymbolicLink(&link), STATUS_ACCESS_DENIED);

    // The instance key takes a volatile subkey and is found again by its full path.
    Handle key = nullptr;
    // The key handed back is the instance's Device Parameters key; the full path below shows the
    // State subkey landing there.
    ASSERT_EQ(OpenDeviceInterfaceRegistryKey(&link, &key), STATUS_SUCCESS);
    Handle state = nullptr;
    Str state_name(u"State");
    ASSERT_EQ(RegCreateSubKey(&state, key, &state_name, REG_OPTION_VOLATILE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(RegSetDword(state, u"InitStage", 8), STATUS_SUCCESS);
    RegCloseKey(state);
    RegCloseKey(key);
    Str path(
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
        u"{77b07877-b274-4eb8-a50a-c65b89898459}\\"
        u"##?#PCI#VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02#0#{77b07877-b274-4eb8-a50a-c65b89898459}\\"
        u"#{8AABA140-29B9-407a-B57B-E27237A831E4}\\Device Parameters\\State");
    ASSERT_EQ(RegOpenKey(&key, &path), STATUS_SUCCESS);
    uint32_t stage = 0;
    EXPECT_EQ(RegQueryDword(key, u"InitStage", &stage), STATUS_SUCCESS);
    EXPECT_EQ(stage, 8u);
    RegCloseKey(key);
    // Every handle opened in this test has been closed again.
    EXPECT_EQ(inspect::OpenRegistryHandles(), 0u);

    // Registering again hands out the same link in a buffer of its own.
    UnicodeString again{};
    // Registering the same device, class and reference again does not add an interface. It returns
    // the same text in a new buffer that the caller must free separately.
    ASSERT_EQ(RegisterDeviceInterface(pdo_, &kCardInterface, &reference, &again), STATUS_SUCCESS);
    EXPECT_EQ(Text(again), expected);
    EXPECT_NE(again.Buffer, link.Buffer);
    EXPECT_EQ(inspect::Interfaces().size(), 1u);

    // Disabling through the second copy affects the one shared interface.
    ASSERT_EQ(SetDeviceInterfaceState(&again, false), STATUS_SUCCESS);
    EXPECT_FALSE(inspect::InterfaceEnabled(expected));
    EXPECT_EQ(inspect::ResolveDeviceName(expected), nullptr);
    // FreeUnicodeString clears Buffer, and the counter then shows that both handed-out strings
    // were returned.
    FreeUnicodeString(&link);
    FreeUnicodeString(&again);
    EXPECT_EQ(link.Buffer, nullptr);
    EXPECT_EQ(inspect::OutstandingInterfaceStrings(), 0u);
    EXPECT_TRUE(machine_.violations().empty());
}

// Registration is refused for a device not created as physical, for a reference string containing
// '\', and for a missing class. Unknown links fail every later call.
TEST_F(DeviceInterfaces, RefusedRequestsAndTheDeviceGoing) {
    DriverObject driver;
    DeviceObject* fdo = Make(&driver, nullptr);
    UnicodeString link{};
    Str bad_reference(u"a\\b");
    EXPECT_EQ(RegisterDeviceInterface(fdo, &kCardInterface, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(RegisterDeviceInterface(pdo_, &kCardInterface, &bad_reference, &link),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RegisterDeviceInterface(pdo_, nullptr, nullptr, &link), STATUS_INVALID_PARAMETER);
    Str unknown(u"\\??\\PCI#nothing#{77b07877-b274-4eb8-a50a-c65b89898459}");
    EXPECT_EQ(SetDeviceInterfaceState(&unknown, true), STATUS_OBJECT_NAME_NOT_FOUND);
    Handle key = nullptr;
    EXPECT_EQ(OpenDeviceInterfaceRegistryKey(&unknown, &key), STATUS_OBJECT_NAME_NOT_FOUND);

    // Without a reference string the link ends with the class.
    ASSERT_EQ(RegisterDeviceInterface(pdo_, &kCardInterface, nullptr, &link), STATUS_SUCCESS);
    // Without a reference string, the 39 trailing characters are '#' followed by the 38-character
    // braced class.
    EXPECT_EQ(Text(link).substr(Text(link).size() - 39), u"#{77b07877-b274-4eb8-a50a-c65b89898459}");
    ASSERT_EQ(SetDeviceInterfaceState(&link, true), STATUS_SUCCESS);
    std::u16string text = Text(link);
    // Deleting the physical device disables its interface; after that, enabling the link fails,
    // although the string can still be freed.
    DeleteDevice(pdo_);
    EXPECT_FALSE(inspect::InterfaceEnabled(text));
    EXPECT_EQ(SetDeviceInterfaceState(&link, true), STATUS_NO_SUCH_DEVICE);
    FreeUnicodeString(&link);

    char16_t foreign[4] = u"abc";
    // Length 6 bytes covers the three characters; the kernel did not allocate this buffer, so
    // freeing it is recorded as a violation.
    UnicodeString not_ours{6, 8, foreign};
    FreeUnicodeString(&not_ours);
    EXPECT_TRUE(machine_.HasViolation("did not hand out"));
}

// The driver's way of reading the hardware id: 150 bytes first, then what the query asked for.
NtStatus ReadHardwareId(DeviceObject* pdo, std::u16string* id, int* attempts) {
    // The first attempt always offers 150 bytes. A second attempt happens only when the query
    // reports more.
    uint32_t length = 150;
    *attempts = 0;
    for (;;) {
        // Each attempt starts from bytes set to 0xEE, so any byte the kernel did not write would
        // show in the result.
        std::vector<uint8_t> buf(length, 0xEE);
        uint32_t needed = 0;
        ++*attempts;
        NtStatus s = GetDeviceProperty(pdo, DeviceProperty::HardwareId, length, buf.data(), &needed);
        if (s == STATUS_BUFFER_TOO_SMALL) {
            // A too-small reply must ask for more than was offered; otherwise the retry would send
            // the same length again.
            EXPECT_GT(needed, length);
            length = needed;
            continue;
        }
        if (!NtSuccess(s)) return s;
        EXPECT_EQ(needed % 2, 0u);
        // needed counts bytes, so needed / 2 char16_t are taken, including the list's terminating
        // zeros.
        id->assign(reinterpret_cast<const char16_t*>(buf.data()), needed / 2);
        return s;
    }
}

// The short id fits in the first 150-byte attempt. The long id adds more than 60 characters, so it
// needs a second attempt at the size the first one reported.
TEST(DeviceProperties, HardwareIdIsAMultiStringAndTooSmallBuffersAskForTheRest) {
    sim::Machine machine;
    DriverObject bus;
    const std::u16string short_id = kHardwareId;  // 45 characters: 94 bytes with both zeros
    const std::u16string long_id = short_id + u"&" + std::u16string(60, u'X');  // 216 bytes
    struct Case {
        std::u16string id;
        int attempts;
    };
    const Case cases[] = {{short_id, 1}, {long_id, 2}};
    int index = 0;
    for (const auto& c : cases) {
        DeviceObject* pdo = nullptr;
        // index++ gives the two physical devices distinct indexes, 0 and 1.
        ASSERT_EQ(detail::CreatePhysicalDevice(&bus, index++, c.id, &pdo), STATUS_SUCCESS);
        std::u16string got;
        int attempts = 0;
        ASSERT_EQ(ReadHardwareId(pdo, &got, &attempts), STATUS_SUCCESS);
        EXPECT_EQ(attempts, c.attempts);
        // A hardware id is a multi-string: the id, its own zero, then a second zero that ends the
        // list.
        EXPECT_EQ(got, c.id + std::u16string(2, u'\0'));

        // The exact size fits; one byte less does not and changes nothing.
        auto exact = static_cast<uint32_t>(got.size() * 2);
        std::vector<uint8_t> buf(exact, 0xEE);
        uint32_t needed = 0;
        EXPECT_EQ(GetDeviceProperty(pdo, DeviceProperty::HardwareId, exact - 1, buf.data(), &needed),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(needed, exact);
        // A too-small buffer is left untouched; its first byte still holds the fill value.
        EXPECT_EQ(buf[0], 0xEE);
        EXPECT_EQ(GetDeviceProperty(pdo, DeviceProperty::HardwareId, exact, buf.data(), &needed),
                  STATUS_SUCCESS);
    }

    // A device made with CreateDevice is not a physical device and has no hardware id, so the
    // query is refused, the same as for a null device.
    DeviceObject* plain = Make(&bus, nullptr);
    uint32_t needed = 0;
    uint8_t buf[200];
    EXPECT_EQ(GetDeviceProperty(plain, DeviceProperty::HardwareId, sizeof buf, buf, &needed),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetDeviceProperty(nullptr, DeviceProperty::HardwareId, sizeof buf, buf, &needed),
              STATUS_INVALID_PARAMETER);
}

// The record the driver posts on a rate change: header, then three words of custom data.
struct RateNotice {
    // The fixed header; CustomDataBuffer begins at kNoticeHeader bytes into it.
    TargetDeviceCustomNotification head;
    // Pads the record to 48 bytes, the Size that MakeNotice writes into the header.
    uint8_t rest[48 - sizeof(TargetDeviceCustomNotification)];
};
// Where custom data starts. Text offsets are counted from here, as the "text offset past the data"
// case shows.
constexpr uint32_t kNoticeHeader = offsetof(TargetDeviceCustomNotification, CustomDataBuffer);
constexpr Guid kRateEvent = {0x81FE6330, 0xB902, 0x4335, {0xAB, 0xAF, 0xD2, 0x52, 0xCD, 0x75, 0x4B, 0xCA}};

RateNotice MakeNotice(uint32_t code, uint32_t value) {
    RateNotice n{};
    n.head.Version = 1;
    n.head.Size = 48;
    n.head.Event = kRateEvent;
    // -1 is accepted as "no text" (the malformed-record test refuses -2).
    n.head.NameBufferOffset = -1;
    // The three words go straight after the header: a zero, then the code, then its value. The log
    // test reads words 1 and 2 back.
    uint32_t words[3] = {0, code, value};
    std::memcpy(reinterpret_cast<uint8_t*>(&n) + kNoticeHeader, words, sizeof words);
    return n;
}

// Counts how many times the kernel has run the completion callback for the int it was given.
void CountCallback(void* context) {
    *static_cast<int*>(context) += 1;
}

// Advancing time by 5 ms before reporting shows that the log stamps each entry with the machine's
// current time.
TEST(DeviceChangeNotifications, LogKeepsACopyAndTheCallbackComesLater) {
    sim::Machine machine;
    DriverObject bus;
    DeviceObject* pdo = nullptr;
    ASSERT_EQ(detail::CreatePhysicalDevice(&bus, 3, kHardwareId, &pdo), STATUS_SUCCESS);
    machine.RunFor(5 * sim::kMilli);

    RateNotice n = MakeNotice(0x40004, 48000);
    RateNotice speed = MakeNotice(0x40003, 1);
    int calls = 0;
    // The kernel copies the record at report time and schedules the callback to run later, not
    // during the call.
    ASSERT_EQ(ReportTargetDeviceChangeAsynchronous(pdo, &n.head, CountCallback, &calls), STATUS_SUCCESS);
    // A report may come without a callback; its log entry then shows has_callback false.
    ASSERT_EQ(ReportTargetDeviceChangeAsynchronous(pdo, &speed.head, nullptr, nullptr), STATUS_SUCCESS);
    std::memset(&n, 0, sizeof n);  // the caller may reuse its record at once
    EXPECT_EQ(calls, 0);

    const auto& log = inspect::DeviceChangeLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].pdo, pdo);
    // pnp_index is the index given to CreatePhysicalDevice, here 3.
    EXPECT_EQ(log[0].pnp_index, 3);
    EXPECT_EQ(log[0].time, 5 * sim::kMilli);
    EXPECT_TRUE(log[0].event == kRateEvent);
    ASSERT_EQ(log[0].record.size(), 48u);
    uint32_t words[3];
    std::memcpy(words, log[0].record.data() + kNoticeHeader, sizeof words);
    EXPECT_EQ(words[1], 0x40004u);
    EXPECT_EQ(words[2], 48000u);
    EXPECT_TRUE(log[0].has_callback);
    EXPECT_FALSE(log[0].callback_done);
    EXPECT_FALSE(log[1].has_callback);

    // One more millisecond of machine time is enough for the pending callback to run and be marked
    // done.
    machine.RunFor(1 * sim::kMilli);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(inspect::DeviceChangeLog()[0].callback_done);
    inspect::ClearDeviceChangeLog();
    EXPECT_TRUE(inspect::DeviceChangeLog().empty());
}

// calls lives outside the machine's scope so that it can be checked after the machine is
// destroyed.
TEST(DeviceChangeNotifications, CallbackStillWaitingAtTeardownRunsFirst) {
    int calls = 0;
    {
        sim::Machine machine;
        DriverObject bus;
        DeviceObject* pdo = nullptr;
        ASSERT_EQ(detail::CreatePhysicalDevice(&bus, 0, kHardwareId, &pdo), STATUS_SUCCESS);
        RateNotice n = MakeNotice(0x40004, 96000);
        ASSERT_EQ(ReportTargetDeviceChangeAsynchronous(pdo, &n.head, CountCallback, &calls), STATUS_SUCCESS);
        EXPECT_EQ(calls, 0);
    }
    // Destroying the machine ran the callback that was still waiting.
    EXPECT_EQ(calls, 1);
}

// Each record is refused with STATUS_INVALID_PARAMETER and nothing reaches the log.
TEST(DeviceChangeNotifications, MalformedRecordsAreRefusedAndNotLogged) {
    sim::Machine machine;
    DriverObject bus;
    DeviceObject* pdo = nullptr;
    ASSERT_EQ(detail::CreatePhysicalDevice(&bus, 0, kHardwareId, &pdo), STATUS_SUCCESS);
    DeviceObject* plain = Make(&bus, nullptr);
    struct Case {
        const char* what;
        uint32_t size;
        int32_t name_offset;
        bool on_plain_device;
    };
    const Case cases[] = {
        {"shorter than its header", kNoticeHeader - 1, -1, false},
        {"absurdly long", 0x10000 - 1, -1, false},
        {"text offset past the data", 48, static_cast<int32_t>(48 - kNoticeHeader), false},
        {"negative text offset", 48, -2, false},
        {"not a Plug and Play device", 48, -1, true},
    };
    // The record is copied into 64 KiB of zeroed storage, so even the 0xFFFF size claim stays
    // inside memory the test owns.
    std::vector<uint8_t> storage(0x10000, 0);
    for (const auto& c : cases) {
        RateNotice n = MakeNotice(0x40004, 44100);
        n.head.Size = static_cast<uint16_t>(c.size);
        n.head.NameBufferOffset = c.name_offset;
        std::memcpy(storage.data(), &n, sizeof n);
        auto* rec = reinterpret_cast<TargetDeviceCustomNotification*>(storage.data());
        EXPECT_EQ(
            ReportTargetDeviceChangeAsynchronous(c.on_plain_device ? plain : pdo, rec, nullptr, nullptr),
            STATUS_INVALID_PARAMETER)
            << c.what;
    }
    EXPECT_TRUE(inspect::DeviceChangeLog().empty());
}

// A new machine reports the default version. SetOsVersion changes what later calls return, and a
// null output pointer is refused.
TEST(OsVersion, DefaultsToTheSupportedBuildAndCanBeSet) {
    sim::Machine machine;
    OsVersion v{};
    ASSERT_EQ(GetVersion(&v), STATUS_SUCCESS);
    EXPECT_EQ(v.Major, 10u);
    EXPECT_EQ(v.Minor, 0u);
    EXPECT_EQ(v.Build, 19045u);
    inspect::SetOsVersion({6, 1, 7601});
    ASSERT_EQ(GetVersion(&v), STATUS_SUCCESS);
    EXPECT_EQ(v.Major, 6u);
    EXPECT_EQ(v.Build, 7601u);
    EXPECT_EQ(GetVersion(nullptr), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kern
