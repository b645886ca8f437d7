// The card as hardware: identification by hardware id, the resource rule, the register table
// with its shadows, and the hardware part of the start.
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/register_access.h"
#include "driver/core/identify.h"
#include "driver/core/resources.h"
#include "driver/core/ring_size.h"
#include "driver/bringup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/core/parameters.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/inspect/registry.h"
#include "platform/kernel/kernel.h"
#include "sim/card/card_model.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace nelvo8 {
namespace {

using sim::PnpManager;

// The exact hardware id that the tests plug into slot 0 and that IdentifyHardware must report as
// kIdentifyMatch; the other cases differ from it in a single field.
const std::u16string kOurId = u"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";
// The interface class registered on the named device, so that IdentifyHardware has an interface
// key where it can write "DisplayName".
constexpr kern::Guid kCardInterface = {0x77B07877, 0xB274, 0x4EB8, {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};
const char16_t* const kReference = u"{8AABA140-29B9-407a-B57B-E27237A831E4}";

// Machines built this way record rule violations, so each test can check at its end that
// machine.violations() is empty.
sim::MachineOptions Recording() {
    sim::MachineOptions o;
    o.violations = sim::ViolationPolicy::Record;
    return o;
}

// Maps each UTF-16 unit to one char, so a multi-string id prints on one line in SCOPED_TRACE. Any
// unit at or above 0x80, and each embedded zero, becomes '|'; for example u"A\0B" prints as "A|B".
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 && c != 0 ? static_cast<char>(c) : '|');
    return out;
}

// "DisplayName" of the interface's State key, or none when the key or the value is missing.
std::optional<std::u16string> DisplayName(const kern::UnicodeString* link) {
    kern::Handle key = nullptr;
    // A failed open means no interface key, so nothing was written.
    if (!kern::NtSuccess(kern::OpenDeviceInterfaceRegistryKey(link, &key))) return std::nullopt;
    kern::Handle state = nullptr;
    kern::UnicodeString name;
    kern::InitUnicodeString(&name, u"State");
    kern::NtStatus s = kern::RegOpenSubKey(&state, key, &name);
    // The parent key is closed before the status is checked, so neither path leaves it open; the
    // tests require OpenRegistryHandles() to be zero afterwards.
    kern::RegCloseKey(key);
    if (!kern::NtSuccess(s)) return std::nullopt;
    // The buffer holds 64 units, but the query is offered 126 bytes. The last unit therefore stays
    // zero, and the u16string constructor always finds a terminator.
    char16_t text[64] = {};
    uint32_t type = 0;
    uint32_t size = 0;
    kern::InitUnicodeString(&name, u"DisplayName");
    // size receives the byte count the registry returned, which the next check uses.
    s = kern::RegQueryValue(state, &name, &type, text, sizeof text - 2, &size);
    kern::RegCloseKey(state);
    // The value is accepted only as a REG_SZ of at least one unit whose last returned unit is
    // zero. For "Nelvo 8" plus its terminator, size is 16, so text[7] must be 0.
    if (!kern::NtSuccess(s) || type != kern::REG_SZ || size < 2 || text[size / 2 - 1] != 0) return std::nullopt;
    return std::u16string(text);
}

TEST(IdentifyHardware, HardwareIdCases) {
    // A list of ids separated by zeros: our full id first, then shorter compatible ids. Only the
    // first string decides the match.
    const std::u16string with_compatible_ids = kOurId + u'\0' + u"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000" + u'\0' +
                                               u"PCI\\VEN_5AD1&DEV_6C30&CC_040100" + u'\0' + u"PCI\\VEN_5AD1&CC_0401";
    // Keeps the list over 150 bytes, which the "longer than the first query" case needs: it
    // expects a second string query.
    ASSERT_GT(with_compatible_ids.size() * 2, 150u);
    // queries is the number of pool allocations under kTagStringQuery that one IdentifyHardware
    // call is expected to make. named says whether a "DisplayName" must afterwards exist on the
    // slot's interface.
    const struct {
        const char* what;
        std::u16string id;
        kern::NtStatus status;
        IdentifyResult result;
        bool named;  // "DisplayName" = "Nelvo 8" written
        uint32_t revision;
        uint64_t queries;
    } cases[] = {
        {"ours", kOurId, kern::STATUS_SUCCESS, kIdentifyMatch, true, 0x3032, 1},
        {"other firmware", u"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_03", kern::STATUS_SUCCESS,
         kIdentifyOtherRevision, true, 0x3033, 1},
        {"other device", u"PCI\\VEN_5AD1&DEV_6C31&SUBSYS_00000000&REV_02", kern::STATUS_UNSUCCESSFUL,
         kIdentifyUnknown, false, 0, 1},
        {"other vendor", u"PCI\\VEN_1AD5&DEV_6C30&SUBSYS_00000000&REV_02", kern::STATUS_UNSUCCESSFUL,
         kIdentifyUnknown, false, 0, 1},
        {"longer than the first query", with_compatible_ids, kern::STATUS_SUCCESS, kIdentifyMatch, true, 0x3032, 2},
        {"too short", u"PCI\\VEN_5AD1&DEV_6C30", kern::STATUS_UNSUCCESSFUL, kIdentifyUnknown, false, 0, 1},
        {"short first string", u"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000" + (u'\0' + kOurId),
         kern::STATUS_UNSUCCESSFUL, kIdentifyUnknown, false, 0, 2},
        {"shifted fields", u"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_000000&REV_0200", kern::STATUS_UNSUCCESSFUL,
         kIdentifyUnknown, false, 0, 1},
        {"not a PCI id", u"USB\\VID_5AD1&PID_6C30&SUBSYS_00000000&REV_02", kern::STATUS_UNSUCCESSFUL,
         kIdentifyUnknown, false, 0, 1},
    };
    // Each case builds its own Machine, devices and globals, so pool ledgers and registry handles
    // start from zero every time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + (": " + Narrow(c.id)));
        sim::Machine machine(Recording());
        kern::DriverObject bus;
        kern::DeviceObject* pdo = nullptr;
        // The device under test sits at slot 0 and carries the case's id.
        ASSERT_EQ(kern::detail::CreatePhysicalDevice(&bus, 0, c.id, &pdo), kern::STATUS_SUCCESS);
        // The slot's interface belongs to a device of its own: the kernel names interfaces after
        // the whole hardware id, which for a list of ids holds zeros no key name may have.
        kern::DeviceObject* named_pdo = nullptr;
        ASSERT_EQ(kern::detail::CreatePhysicalDevice(&bus, 1, kOurId, &named_pdo), kern::STATUS_SUCCESS);
        auto globals = std::make_unique<DriverGlobals>();
        kern::UnicodeString reference;
        kern::InitUnicodeString(&reference, kReference);
        // The link is stored in slots[3], the same slot index passed to IdentifyHardware below.
        ASSERT_EQ(kern::RegisterDeviceInterface(named_pdo, &kCardInterface, &reference,
                                                &globals->slots[3].interface_link),
                  kern::STATUS_SUCCESS);

        // Failing cases expect kIdentifyUnknown, so IdentifyHardware must overwrite this starting
        // value even when it fails.
        IdentifyResult result = kIdentifyMatch;  // where the caller starts
        // Every field is preset to 9, so any field left unwritten would show. On success, reserved
        // and hardware_type must come back as 0.
        HardwareIdentity identity{9, 9, 9, 9, 9};
        const char16_t* name = nullptr;
        // This is the six-argument form, which also returns the display name; the failure test
        // uses the five-argument form.
        EXPECT_EQ(IdentifyHardware(globals.get(), pdo, 3, &result, &identity, &name), c.status);
        EXPECT_EQ(result, c.result);
        // Identity and name are checked only on success. "other firmware" also succeeds, as
        // kIdentifyOtherRevision, and its revision is one above that of REV_02.
        if (kern::NtSuccess(c.status)) {
            EXPECT_EQ(identity.vendor, 0x35414431u);
            EXPECT_EQ(identity.device, 0x36433330u);
            EXPECT_EQ(identity.revision, c.revision);
            EXPECT_EQ(identity.reserved, 0u);
            EXPECT_EQ(identity.hardware_type, 0u);
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::u16string(name), u"Nelvo 8");
        }
        // The name is written for every successful case, including the other revision, and never
        // for a failed one.
        auto written = DisplayName(&globals->slots[3].interface_link);
        EXPECT_EQ(written.has_value(), c.named);
        if (c.named && written) {
            EXPECT_EQ(*written, u"Nelvo 8");
        }

        // outstanding must be zero on every path, so each query buffer is freed, including those
        // of failed identifications and of the two-query cases.
        const kern::inspect::TagLedger ledger = kern::inspect::PoolLedger(kTagStringQuery);
        EXPECT_EQ(ledger.allocations, c.queries);
        EXPECT_EQ(ledger.outstanding, 0u);
        EXPECT_EQ(kern::inspect::OpenRegistryHandles(), 0u);
        // The streamed violations()[0] is evaluated only when the expectation fails, that is, when
        // the list is not empty.
        EXPECT_TRUE(machine.violations().empty()) << machine.violations()[0];
        // The link filled in by RegisterDeviceInterface is released before the next case replaces
        // the globals.
        kern::FreeUnicodeString(&globals->slots[3].interface_link);
    }
}

// Unlike an id that does not match, a failed query leaves *result as the caller set it.
TEST(IdentifyHardware, QueryFailuresArePassedOn) {
    sim::Machine machine(Recording());
    kern::DriverObject bus;
    kern::DeviceObject* pdo = nullptr;
    ASSERT_EQ(kern::detail::CreatePhysicalDevice(&bus, 0, kOurId, &pdo), kern::STATUS_SUCCESS);
    auto globals = std::make_unique<DriverGlobals>();
    IdentifyResult result = kIdentifyMatch;
    HardwareIdentity identity{};

    // Makes the next single allocation under this tag fail, which IdentifyHardware must report as
    // STATUS_INSUFFICIENT_RESOURCES.
    kern::inspect::FailPoolAllocations(kTagStringQuery, 1);
    EXPECT_EQ(IdentifyHardware(globals.get(), pdo, 0, &result, &identity), kern::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(result, kIdentifyMatch);

    // A device object that is no Plug and Play device has no hardware id property.
    kern::DeviceObject* plain = nullptr;
    // A device created directly rather than through the bus has no hardware id, which gives
    // STATUS_INVALID_PARAMETER, and no query buffer may stay allocated.
    ASSERT_EQ(kern::CreateDevice(&bus, 0, nullptr, 0x22, 0, false, &plain), kern::STATUS_SUCCESS);
    EXPECT_EQ(IdentifyHardware(globals.get(), plain, 0, &result, &identity), kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagStringQuery).outstanding, 0u);
    kern::DeleteDevice(plain);
}

// ---- Resources ----

kern::PartialResourceDescriptor Memory(uint64_t start, uint32_t length) {
    // Read-write memory descriptor of the kind the card's register window arrives as.
    kern::PartialResourceDescriptor d;
    d.Type = kern::CmResourceTypeMemory;
    d.Flags = kern::CM_RESOURCE_MEMORY_READ_WRITE;
    d.Memory = {start, length};
    return d;
}
kern::PartialResourceDescriptor Interrupt(uint32_t vector, uint32_t level) {
    kern::PartialResourceDescriptor d;
    d.Type = kern::CmResourceTypeInterrupt;
    d.ShareDisposition = kern::CmResourceShareShared;
    d.Flags = kern::CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    // The interrupt fields are level, vector and affinity in that order. The parser must copy 0x3
    // into interrupt_affinity unchanged.
    d.Interrupt = {level, vector, 0x3};
    return d;
}
kern::PartialResourceDescriptor Port(uint64_t start, uint32_t length) {
    kern::PartialResourceDescriptor d;
    d.Type = kern::CmResourceTypePort;
    // Any port descriptor makes the list invalid for this card, even alongside a valid memory and
    // interrupt pair.
    d.Port = {start, length};
    return d;
}

// Puts all descriptors into the first and only full descriptor, in the order given, so the cases
// can test ordering.
kern::ResourceList ListOf(const std::vector<kern::PartialResourceDescriptor>& descriptors) {
    kern::ResourceList list;
    list.Count = 1;
    list.List[0].Count = static_cast<uint32_t>(descriptors.size());
    for (size_t i = 0; i < descriptors.size(); ++i) list.List[0].Partial[i] = descriptors[i];
    return list;
}

TEST(ParseResources, ExactlyOneMemoryRangeAndOneInterrupt) {
    sim::Machine machine(Recording());
    // Plugging the card makes it answer at PnpManager's window. An unanswered address such as
    // 0xE0000000 gives STATUS_INVALID_ADDRESS instead.
    ASSERT_EQ(machine.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02"), 0);
    const uint64_t window = PnpManager::kWindowBase;
    const uint32_t length = PnpManager::kWindowLength;
    const struct {
        const char* what;
        std::vector<kern::PartialResourceDescriptor> descriptors;
        kern::NtStatus status;
    } cases[] = {
        {"memory and interrupt", {Memory(window, length), Interrupt(16, 3)}, kern::STATUS_SUCCESS},
        {"interrupt first", {Interrupt(16, 3), Memory(window, length)}, kern::STATUS_SUCCESS},
        {"two interrupts", {Memory(window, length), Interrupt(16, 3), Interrupt(17, 3)},
         kern::STATUS_DEVICE_CONFIGURATION_ERROR},
        {"no memory range", {Interrupt(16, 3)}, kern::STATUS_DEVICE_CONFIGURATION_ERROR},
        {"no interrupt", {Memory(window, length)}, kern::STATUS_DEVICE_CONFIGURATION_ERROR},
        {"a port range", {Memory(window, length), Interrupt(16, 3), Port(0x300, 8)},
         kern::STATUS_DEVICE_CONFIGURATION_ERROR},
        {"two memory ranges", {Memory(window, length), Memory(window + 0x10000, length), Interrupt(16, 3)},
         kern::STATUS_DEVICE_CONFIGURATION_ERROR},
        {"window smaller than the registers", {Memory(window, 0x80), Interrupt(16, 3)},
         kern::STATUS_DEVICE_CONFIGURATION_ERROR},
        {"memory nobody answers", {Memory(0xE0000000, length), Interrupt(16, 3)}, kern::STATUS_INVALID_ADDRESS},
        {"nothing", {}, kern::STATUS_DEVICE_CONFIGURATION_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh instance per case, so no earlier mapping or count carries over.
        auto instance = std::make_unique<CardInstance>();
        kern::ResourceList list = ListOf(c.descriptors);
        EXPECT_EQ(ParseResources(&list, instance.get()), c.status);
        if (kern::NtSuccess(c.status)) {
            const CardResources& r = instance->resources;
            EXPECT_EQ(r.memory_count, 1u);
            EXPECT_EQ(r.interrupt_count, 1u);
            EXPECT_EQ(r.port_count, 0u);
            EXPECT_EQ(r.register_length, length);
            EXPECT_EQ(r.interrupt_vector, 16u);
            EXPECT_EQ(r.interrupt_level, 3u);
            EXPECT_EQ(r.interrupt_affinity, 0x3u);
            // Exactly one non-cached mapping must exist, at the window's bus address, and the
            // instance's registers pointer must be its base.
            auto maps = kern::inspect::LiveIoMappings();
            ASSERT_EQ(maps.size(), 1u);
            EXPECT_EQ(maps[0].base, r.registers);
            EXPECT_EQ(maps[0].bus, window);
            EXPECT_EQ(maps[0].cache, kern::CacheType::NonCached);
        }
        // Unmapping runs after failed cases too, and must leave no mapping and a null pointer: a
        // failed parse may not keep half its work.
        UnmapResources(instance.get());
        EXPECT_EQ(instance->resources.registers, nullptr);
        EXPECT_TRUE(kern::inspect::LiveIoMappings().empty());
    }

    // An empty resource list and no list at all are the same mistake.
    auto instance = std::make_unique<CardInstance>();
    kern::ResourceList none;
    // The list here is default-constructed, so it has no full descriptors; passing nullptr must
    // give the same status.
    EXPECT_EQ(ParseResources(&none, instance.get()), kern::STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(ParseResources(nullptr, instance.get()), kern::STATUS_DEVICE_CONFIGURATION_ERROR);

    // Fails the next mapping once, so the first call below fails as an unanswered address would
    // and the second succeeds.
    kern::inspect::Knobs().fail_io_mappings = 1;
    kern::ResourceList good = ListOf({Memory(window, length), Interrupt(16, 3)});
    EXPECT_EQ(ParseResources(&good, instance.get()), kern::STATUS_INVALID_ADDRESS);
    EXPECT_EQ(ParseResources(&good, instance.get()), kern::STATUS_SUCCESS);
    // A second start maps the new list, never both.
    EXPECT_EQ(ParseResources(&good, instance.get()), kern::STATUS_SUCCESS);
    // A repeated successful parse on one instance keeps a single live mapping.
    EXPECT_EQ(kern::inspect::LiveIoMappings().size(), 1u);
    UnmapResources(instance.get());
    EXPECT_TRUE(machine.violations().empty()) << machine.violations()[0];
}

// ---- Register table ----

// A card in slot 0 with its window mapped and a core whose register table points into it.
class Registers : public ::testing::Test {
protected:
    // The order matters. Globals are installed before the window is mapped, instance and core
    // point at each other, and the register table is built last from the mapped base address.
    Registers() : machine_(Recording()) {
        EXPECT_EQ(machine_.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02"), 0);
        card_ = machine_.pnp().Card(0);
        // The driver-wide object the card's record and the DMA values live in, as a loaded driver has.
        globals_ = std::make_unique<DriverGlobals>();
        InitDmaGlobals(&globals_->dma);
        kern::InitializeMutex(&globals_->control_mutex, 0);
        // SetGlobals installs a pointer used outside this object, so the destructor resets it to
        // nullptr before the globals are freed.
        SetGlobals(globals_.get());
        instance_ = std::make_unique<CardInstance>();
        instance_->globals = globals_.get();
        core_ = std::make_unique<CardCore>();
        kern::ResourceList list = ListOf({Memory(PnpManager::kWindowBase, PnpManager::kWindowLength), Interrupt(16, 3)});
        EXPECT_EQ(ParseResources(&list, instance_.get()), kern::STATUS_SUCCESS);
        instance_->core = core_.get();
        core_->instance = instance_.get();
        BuildRegisterTable(core_.get(), instance_->resources.registers);
    }
    // The destructor body runs before the members are destroyed, so the window is unmapped while
    // the machine still exists.
    ~Registers() override {
        SetGlobals(nullptr);
        UnmapResources(instance_.get());
        EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
    }

    // Where the card saw the last write, and its value.
    std::pair<uint32_t, uint32_t> LastWrite() const {
        // 0xFFFFFFFF marks "no write yet" rather than a real offset.
        if (card_->write_log().empty()) return {0xFFFFFFFF, 0};
        const auto& w = card_->write_log().back();
        return {w.offset, w.value};
    }

    sim::Machine machine_;
    std::unique_ptr<DriverGlobals> globals_;
    sim::CardModel* card_ = nullptr;
    std::unique_ptr<CardInstance> instance_;
    std::unique_ptr<CardCore> core_;
};

TEST_F(Registers, IdsReachTheCardsRegisters) {
    // A freshly built table starts with every shadow at zero.
    for (const RegisterSlot& slot : core_->registers.slots) EXPECT_EQ(slot.shadow, 0u) << "id " << slot.id;
    namespace rd = sim::card::rd;
    namespace wr = sim::card::wr;
    // Write side, against the card's own register map.
    const struct {
        uint32_t id;
        uint32_t offset;
    } writes[] = {
        {kRegDmaBase, wr::kDmaBase},
        {kRegPlayEnable, wr::kPlayEnables},
        {kRegRecordEnable, wr::kRecordEnables},
        {kRegDmaBlocks, wr::kDmaBlocks},
        {kRegSpeedMode, wr::kSpeedMode},
        {kRegDmaControl, wr::kDmaControl},
        {kRegOscillator, wr::kOscillator},
        {kRegRateRange, wr::kRateRange},
        {kRegClockSelect, wr::kClockSelect},
        {kRegConverterPort, wr::kConverterSerial},
        {kRegWordClockTermination, wr::kWordClockTermination},
        {kRegGatedMeterSelect, wr::kGatedMeterSelect},
        {kRegCardControl, wr::kCardControl},
        {kRegPeakIndex, wr::kPeakIndex},
        {kRegTdmDrive, wr::kTdmDrive},
        {kRegSyncBus, wr::kSyncBus},
        {kRegPeriodMeterSelect, wr::kPeriodMeterSelect},
        {kRegMidiFetch, wr::kMidiFetch},
        {kRegMidiOut0, wr::kMidiOut0},
        {kRegMidiOut1, wr::kMidiOut0 + 4},
        {kRegMidiOut2, wr::kMidiOut0 + 8},
        {kRegMidiThru, wr::kMidiThru},
    };
    for (const auto& w : writes) {
        // Each id writes its own distinct value 0xA000 + id, so a write landing on the wrong
        // register would show the wrong offset or value.
        WriteRegister(core_.get(), w.id, 0xA000 + w.id);
        EXPECT_EQ(LastWrite(), std::make_pair(w.offset, 0xA000 + w.id)) << "id " << w.id;
    }
    // Read side: the card answers these at read time.
    const struct {
        uint32_t id;
        uint32_t offset;
    } reads[] = {
        {kRegStatus, rd::kStatus},           {kRegGatedMeter, rd::kGatedMeter}, {kRegPeakData, rd::kPeakData},
        {kRegPeriodMeter, rd::kPeriodMeter}, {kRegAnalogPeaks, rd::kAnalogPeaks}, {kRegMixerStatus, rd::kMixerStatus},
        {kRegMidiStatus, rd::kMidiStatus},   {kRegMidiData, rd::kMidiData},
    };
    // Read registers are checked by address only. Offsets are in bytes while registers points to
    // 32-bit words, so offset 8 becomes word index 2.
    for (const auto& r : reads) {
        EXPECT_EQ(core_->registers.slots[r.id].address,
                  instance_->resources.registers + r.offset / sizeof(uint32_t))
            << "id " << r.id;
    }
    // Every id is its own slot; 30..39 share the words of 4..13 and nothing else is shared.
    std::set<const volatile uint32_t*> addresses;
    // An alias id maps back by subtracting kFirstAliasRegister and adding kRegSpeedMode, so
    // kFirstAliasRegister itself shares the word of kRegSpeedMode.
    for (uint32_t id = 0; id < kRegisterCount; ++id) {
        const RegisterSlot& slot = core_->registers.slots[id];
        EXPECT_EQ(slot.id, id);
        if (id >= kFirstAliasRegister) {
            EXPECT_EQ(slot.address, core_->registers.slots[id - kFirstAliasRegister + kRegSpeedMode].address);
        } else {
            EXPECT_TRUE(addresses.insert(slot.address).second) << "id " << id;
        }
    }
    // Only the ids below kFirstAliasRegister were inserted, and each has a word of its own.
    EXPECT_EQ(addresses.size(), 30u);
}

TEST_F(Registers, ShadowsAreChangedAndWrittenWholeReadsGoToTheCard) {
    const uint64_t reads_before = card_->counters().reads;
    // The shadow becomes 0x1. Setting loopback then writes 0x9 as a whole word, and clearing 0x1
    // writes 0x8.
    WriteRegister(core_.get(), kRegCardControl, 0x1);
    SetBits(core_.get(), kRegCardControl, kCardControlLoopback);
    EXPECT_EQ(LastWrite(), std::make_pair(sim::card::wr::kCardControl, 0x9u));
    ClearBits(core_.get(), kRegCardControl, 0x1);
    EXPECT_EQ(LastWrite(), std::make_pair(sim::card::wr::kCardControl, 0x8u));
    EXPECT_EQ(RegisterShadow(core_.get(), kRegCardControl), 0x8u);
    // Control registers are write-only: changing bits never reads them.
    EXPECT_EQ(card_->counters().reads, reads_before);

    // An alias keeps its own shadow: it writes its own bits, not those of the id it shares with.
    WriteRegister(core_.get(), kRegSpeedMode, 0x3);
    // The alias shadow still holds 0, so setting 0x10 writes 0x10 and not 0x13. The shadow of
    // kRegSpeedMode keeps its 0x3.
    SetBits(core_.get(), kFirstAliasRegister, 0x10);
    EXPECT_EQ(LastWrite(), std::make_pair(sim::card::wr::kSpeedMode, 0x10u));
    EXPECT_EQ(RegisterShadow(core_.get(), kRegSpeedMode), 0x3u);

    // A read is the card's answer, whatever was written at that offset.
    card_->SetStatus(0x4 | kStatusReadyForStart);
    // A read returns the card's current status word and leaves the slot's shadow untouched at
    // zero.
    EXPECT_EQ(ReadRegister(core_.get(), kRegStatus), 0x4u | kStatusReadyForStart);
    EXPECT_EQ(RegisterShadow(core_.get(), kRegStatus), 0u);
    EXPECT_EQ(card_->counters().status_reads, 1u);

    // Ids past the table reach nothing.
    const size_t logged = card_->write_log().size();
    // Ids at or past kRegisterCount log no write, and a read of them yields 0xFFFFFFFF.
    WriteRegister(core_.get(), kRegisterCount, 1);
    SetBits(core_.get(), kRegisterCount + 5, 1);
    EXPECT_EQ(card_->write_log().size(), logged);
    EXPECT_EQ(ReadRegister(core_.get(), kRegisterCount), 0xFFFFFFFFu);
}

TEST_F(Registers, HardwareStart) {
    // The DMA values are the driver's, shared by every test of this program: leave them as found.
    struct RestoreDma {
        // The copy is restored by the destructor, so the shared DMA values come back even if an
        // ASSERT ends the test early.
        DmaGlobals saved = Dma();
        ~RestoreDma() { Dma() = saved; }
    } restore;
    // The card number selects which CardInfoRecord HardwareStart reads.
    const uint32_t card = 5;
    const struct {
        const char* what;
        uint32_t status;
        int32_t code;
    } cases[] = {
        {"clean", 0, kStageOk},
        {"ready for DMA start", kStatusReadyForStart, kStageOk},
        {"error bit 0", 0x1, kStageStatusError},
        {"error bit 3", 0x8 | kStatusReadyForStart, kStageStatusError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every status bit is cleared before the case's bits are set, so no case inherits error
        // bits from the one before.
        card_->ClearStatus(0xFFFFFFFF);
        card_->SetStatus(c.status);
        card_->ClearWriteLog();
        // Rebuilding the table zeroes the shadows, so each case's first control write is
        // kCardControlStart alone.
        BuildRegisterTable(core_.get(), instance_->resources.registers);
        core_->card_number = card;
        core_->started = 0;
        core_->hardware_ready = 0;
        // The value has bits above 32, but the DMA base register must receive only the low 32
        // bits, 0x2345'6000.
        instance_->dma_logical = 0x1'2345'6000;
        ResetCardInfo(card, nullptr);
        // The record asks for 32 blocks and loopback, which the writes below must carry.
        CardInfoRecord(card)->dma_num_blocks = 32;
        CardInfoRecord(card)->dma_loopback = 1;

        // Error bits in the status word make the start fail but do not stop the writes: the DMA
        // base, control and block writes are checked in every case.
        EXPECT_EQ(HardwareStart(core_.get()), c.code);
        EXPECT_EQ(core_->hardware_ready, c.code == kStageOk ? 1u : 0u);
        EXPECT_EQ(core_->started, 0u);  // the caller marks the start
        EXPECT_EQ(card_->WritesTo(sim::card::wr::kDmaBase), std::vector<uint32_t>{0x2345'6000});
        const auto control = card_->WritesTo(sim::card::wr::kCardControl);
        ASSERT_FALSE(control.empty());
        // The start bit is written alone first; loopback is added afterwards because the record's
        // dma_loopback is 1.
        EXPECT_EQ(control.front(), kCardControlStart);
        EXPECT_EQ(control.back(), kCardControlStart | kCardControlLoopback);
        EXPECT_EQ(card_->WritesTo(sim::card::wr::kDmaBlocks), std::vector<uint32_t>{32});
    }

    // An ASIO session has handed out buffers of the count in force: the starting card takes
    // that count, not its record's, and the session keeps its hold.
    card_->ClearStatus(0xFFFFFFFF);
    card_->ClearWriteLog();
    core_->hardware_ready = 0;
    // Puts 8 blocks in force; the write log is cleared after this call so that only the start's
    // own writes are checked.
    BlockRequest in_force{8, 0, 0, 0};
    SetDmaBlocks(core_.get(), &in_force);
    card_->ClearWriteLog();
    // With ASIO holders present, the start uses the 8 blocks in force instead of the record's 32,
    // and 8 blocks give a ring length of 128.
    Dma().asio_holders = 3;
    EXPECT_EQ(HardwareStart(core_.get()), kStageOk);
    EXPECT_EQ(card_->WritesTo(sim::card::wr::kDmaBlocks), std::vector<uint32_t>{8});
    EXPECT_EQ(core_->position.ring_length, 128u);
    EXPECT_EQ(Dma().block_count, 8u);
    // The holder count is left as the session set it.
    EXPECT_EQ(Dma().asio_holders, 3);

    // Once started, a second start touches nothing.
    core_->started = 1;
    card_->ClearWriteLog();
    EXPECT_EQ(HardwareStart(core_.get()), kStageOk);
    EXPECT_TRUE(card_->write_log().empty());
    EXPECT_EQ(HardwareStart(nullptr), kStageNoCore);
}

}  // namespace
}  // namespace nelvo8
