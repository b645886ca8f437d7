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

// The "State" key of the card plugged at `pnp_index`, as a hive path.
std::string StateKey(int pnp_index) {
    for (const auto& i : kern::inspect::Interfaces()) {
        if (kern::detail::PnpIndexOf(i.pdo) != pnp_index) continue;
        std::u16string hive;
        if (!sim::KernelPathToHivePath(i.key_path, &hive)) return {};
        return sim::reg::Utf8(hive) + "\\State";
    }
    return {};
}

TEST(BringUp, CleanStartThenRemovalAndUnloadLeaveNothing) {
    sim::Machine m;
    kern::NtStatus status = 0;
    kern::DriverObject* driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry, &status);
    ASSERT_NE(driver, nullptr) << std::hex << status;
    int index = m.pnp().Plug("PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02");
    ASSERT_GE(index, 0);
    for (const auto& d : kern::inspect::PnpDevices()) {
        EXPECT_TRUE(d.started) << "add " << std::hex << d.add_status << " start " << d.start_status;
    }
    std::string state = StateKey(index);
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(m.hive().GetDword(state, "InitStage"), 8u);
    EXPECT_EQ(m.hive().GetDword(state, "InitMajor"), 0u);
    EXPECT_EQ(m.hive().GetDword(state, "InitMinor"), 1u);
    EXPECT_EQ(m.hive().GetDword(state, "CardId"), 0u);
    EXPECT_EQ(m.hive().GetString(state, "InitMsg"), "CreateNewCardInstance: Ok.");
    EXPECT_EQ(m.hive().GetString(state, "DisplayName"), "Nelvo 8");
    EXPECT_TRUE(m.hive().GetDword(
        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\card0\\Devices",
        "nelvo8Crd000"));
    m.RunFor(100 * sim::kMilli);

    ASSERT_TRUE(m.pnp().Unplug(index));
    EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
    EXPECT_TRUE(kern::inspect::DevicesOf(driver).empty());
    std::string report;
    EXPECT_TRUE(kern::inspect::NothingOutstanding({kTagDriverGlobals, kTagCardInstance, kTagZeroed, kTagGeneral,
                                                   kTagListHead, kTagListItem, kTagMutex, kTagStringName,
                                                   kTagStringPath},
                                                  &report))
        << report;
    EXPECT_FALSE(m.hive().KeyExists(
        "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\nelvo8\\parameters\\Devices"));
}

}  // namespace
}  // namespace nelvo8
