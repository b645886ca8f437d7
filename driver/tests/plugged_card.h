// A machine with the driver loaded and one card plugged and brought up by it, as Plug and Play
// would; the card is unplugged and the driver unloaded at the end. For tests that reach the
// card through the driver's own devices.
#pragma once

#include <gtest/gtest.h>

#include "driver/core/card.h"
#include "driver/core/globals.h"
#include "driver/driver_entry.h"
#include "platform/kernel/inspect/devices.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace nelvo8 {

inline constexpr const char* kRev02 = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

class PluggedCard : public ::testing::Test {
  protected:
    void SetUp() override {
        driver_ = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        ASSERT_NE(driver_, nullptr);
        index_ = machine_.pnp().Plug(kRev02);
        ASSERT_GE(index_, 0);
        ASSERT_NE(Globals()->cards, nullptr);
        inst_ = Globals()->cards;
        core_ = inst_->core;
        ASSERT_NE(core_, nullptr);
    }
    // A test that unplugged the card itself sets index_ to -1; one that unloaded the driver
    // sets driver_ to nullptr.
    void TearDown() override {
        if (driver_ == nullptr) return;
        if (index_ >= 0) {
            EXPECT_TRUE(machine_.pnp().Unplug(index_));
        }
        EXPECT_EQ(kern::inspect::UnloadDriver(driver_), kern::STATUS_SUCCESS);
    }

    sim::Machine machine_;
    kern::DriverObject* driver_ = nullptr;
    int index_ = -1;
    CardInstance* inst_ = nullptr;
    CardCore* core_ = nullptr;
};

}  // namespace nelvo8
