// A simulated PC loads the driver, cards come up through every stage and go again.
#include <gtest/gtest.h>

#include "driver/core/driver_entry.h"
#include "driver/core/pool_tags.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/inspect/registry.h"
#include "sim/machine.h"
#include "sim/pnp.h"
#include "sim/registry_hive.h"
#include "sim/registry_names.h"

namespace nelvo8 {
namespace {

// Every tag the driver allocates with: after unload none may be outstanding.
const std::vector<kern::PoolTag> kDriverTags = {kTagDriverGlobals, kTagCardInstance, kTagZeroed, kTagGeneral,
                                                kTagListHead,      kTagListItem,     kTagMutex,  kTagStringName,
                                                kTagStringPath,    kTagSpinWord};

// The "State" key of the card plugged at `pnp_index`, as a hive path.
std::string StateKey(int pnp_index) {
    // Walks the device interfaces the kernel inspector knows of and keeps the one whose physical
    // device object was plugged at `pnp_index`; the card's State values sit under that interface's
    // registry key.
    for (const auto& i : kern::inspect::Interfaces()) {
        if (kern::detail::PnpIndexOf(i.pdo) != pnp_index) continue;
        std::u16string hive;
        // A key path the hive cannot map yields an empty string, which every caller asserts
        // against, so a missing card fails the test rather than reading some other key.
        if (!sim::KernelPathToHivePath(i.key_path, &hive)) return {};
        return sim::reg::Utf8(hive) + "\\State";
    }
    return {};
}

// Loads the driver, plugs one card and reads the State values it writes on start; then unplugs and
// unloads and requires that no device object and no pool allocation under any driver tag is left.
TEST(BringUp, CleanStartThenRemovalAndUnloadLeaveNothing) {
    sim::Machine m;
    kern::NtStatus status = 0;
    kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry, &status);
    ASSERT_NE(driver, nullptr) << std::hex << status;
    int index = m.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02");
    ASSERT_GE(index, 0);
    for (const auto& d : kern::inspect::PnpDevices()) {
        // Both the add and the start status go into the failure message, so a card that did not
        // start shows which of the two steps failed.
        EXPECT_TRUE(d.started) << "add " << std::hex << d.add_status << " start " << d.start_status;
    }
    std::string state = StateKey(index);
    ASSERT_FALSE(state.empty());
    // Stage 8 with the "Ok." message is a complete bring-up; the firmware cases below stop at
    // stage 6.
    EXPECT_EQ(m.hive().GetDword(state, "InitStage"), 8u);
    EXPECT_EQ(m.hive().GetDword(state, "InitMajor"), 0u);
    EXPECT_EQ(m.hive().GetDword(state, "InitMinor"), 1u);
    // The first card gets number 0, the same number as in the card0 key and the nelvo8Crd000 value
    // checked below.
    EXPECT_EQ(m.hive().GetDword(state, "CardId"), 0u);
    EXPECT_EQ(m.hive().GetString(state, "InitMsg"), "CreateNewCardInstance: Ok.");
    EXPECT_EQ(m.hive().GetString(state, "DisplayName"), "Nelvo 8");
    EXPECT_TRUE(m.hive().GetDword(
        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card0\\Devices",
        "nelvo8Crd000"));
    // Removal is tried on a card that has run for 100 ms of simulated time, not on one that has
    // only just started.
    m.RunFor(100 * sim::kMilli);

    ASSERT_TRUE(m.pnp().Unplug(index));
    EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
    EXPECT_TRUE(kern::inspect::DevicesOf(driver).empty());
    std::string report;
    EXPECT_TRUE(kern::inspect::NothingOutstanding(kDriverTags, &report))
        << report;
    // After unload the driver-wide Devices key must be gone as well, not only the card's own
    // entries.
    EXPECT_FALSE(m.hive().KeyExists(
        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\Devices"));
}

// Each case starts from a fresh machine and sets card0's values before the driver loads: a
// revision-3 part is refused as invalid firmware unless AcceptAnyRevId is 1, and ForceFwUpload
// sends even a revision-2 part down the firmware update path.
TEST(BringUp, FirmwareRevisionAndForcedUpdateChooseTheFirmwareUpdatePath) {
    struct Case {
        const char* hardware_id;
        uint32_t accept_any_rev_id;
        uint32_t force_fw_upload;
        uint32_t stage;
        int32_t minor;
        const char* message;
    };
    const Case cases[] = {
        {"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_03", 0, 0, 6, kStageInvalidFirmware,
         "CreateNewCardInstance Warning: Invalid FPGA Version."},
        {"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_03", 1, 0, 8, kStageOk, "CreateNewCardInstance: Ok."},
        {"PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02", 0, 1, 6, kStageInvalidFirmware,
         "CreateNewCardInstance Warning: Invalid FPGA Version."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware_id);
        sim::Machine m;
        const std::string card0 = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card0";
        m.hive().SetDword(card0, "AcceptAnyRevId", c.accept_any_rev_id);
        m.hive().SetDword(card0, "ForceFwUpload", c.force_fw_upload);
        kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver, nullptr);
        int index = m.pnp().Plug(c.hardware_id);
        std::string state = StateKey(index);
        EXPECT_EQ(m.hive().GetDword(state, "InitStage"), c.stage);
        // `minor` holds a stage constant that is signed, while the hive holds it as a DWORD.
        EXPECT_EQ(m.hive().GetDword(state, "InitMinor"), static_cast<uint32_t>(c.minor));
        EXPECT_EQ(m.hive().GetString(state, "InitMsg"), c.message);
        // A card in firmware-update mode keeps its control device but runs no interrupt.
        EXPECT_EQ(kern::inspect::ResolveDeviceName(u"\\Device\\nelvo8Crd000") != nullptr, true);
        ASSERT_TRUE(m.pnp().Unplug(index));
        EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
        EXPECT_TRUE(kern::inspect::DevicesOf(driver).empty());
    }
}

TEST(BringUp, NinthCardIsRefusedAndLeavesNothingBehind) {
    sim::Machine m;
    kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
    ASSERT_NE(driver, nullptr);
    // Nine cards are plugged; each plug must still give a PnP index, including the one the driver
    // turns down.
    for (int i = 0; i < 9; ++i) ASSERT_GE(m.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02"), 0);
    auto devices = kern::inspect::PnpDevices();
    ASSERT_EQ(devices.size(), 9u);
    // Only the ninth add fails, and its State key still records why.
    EXPECT_EQ(devices[8].add_status, kern::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(m.hive().GetString(StateKey(8), "InitMsg"), "Maximum number of Cards reached.");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(m.hive().GetDword(StateKey(i), "InitStage"), 8u) << i;
    // Card 3 goes; the next card takes number 3 with its key.
    ASSERT_TRUE(m.pnp().Unplug(3));
    // The refused ninth device is removed too, so the next plug is the only new card, and it takes
    // the freed number 3 rather than a new one.
    ASSERT_TRUE(m.pnp().Unplug(8));
    int index = m.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02");
    EXPECT_EQ(m.hive().GetDword(StateKey(index), "CardId"), 3u);
    // Unload with eight cards still present must tear all of them down and leave nothing
    // allocated.
    EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
    EXPECT_TRUE(kern::inspect::DevicesOf(driver).empty());
    std::string report;
    EXPECT_TRUE(kern::inspect::NothingOutstanding(kDriverTags, &report))
        << report;
}

}  // namespace
}  // namespace nelvo8
