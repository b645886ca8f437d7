// The driver on a machine with two processors, for the tests that explore interleavings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/core/card.h"
#include "driver/core/dma.h"
#include "driver/core/globals.h"
#include "driver/core/register_access.h"
#include "driver/driver_entry.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/kernel.h"
#include "sim/card/card_model.h"
#include "sim/card/dma_engine.h"
#include "sim/machine.h"
#include "sim/pnp.h"

namespace nelvo8::test_support {

inline constexpr const char* kCard = "PCI\\VEN_5AD1&DEV_6C30&SUBSYS_00000000&REV_02";

// The driver on a machine with two processors, with cards plugged and streaming.
struct TwoProcessors {
    explicit TwoProcessors(uint64_t seed) : machine(sim::Processors(2, seed, sim::RecordingViolations())) {
        driver = kern::inspect::LoadDriver(u"nelvo8", DriverEntry);
        EXPECT_NE(driver, nullptr);
    }
    ~TwoProcessors() {
        for (int slot : slots) {
            if (slot >= 0) machine.pnp().Unplug(slot);
        }
        if (driver != nullptr) {
            EXPECT_EQ(kern::inspect::UnloadDriver(driver), kern::STATUS_SUCCESS);
        }
        EXPECT_EQ(machine.violations(), std::vector<std::string>{});
    }
    CardCore* CoreOf(uint32_t number) {
        for (CardInstance* c = Globals()->cards; c != nullptr; c = c->next) {
            if (c->card_number == number) return c->core;
        }
        return nullptr;
    }
    // Plugs a card and starts its DMA with every channel on; its card number.
    uint32_t PlugStreaming() {
        slots.push_back(machine.pnp().Plug(kCard));
        EXPECT_GE(slots.back(), 0);
        uint32_t number = static_cast<uint32_t>(slots.size() - 1);
        CardCore* core = CoreOf(number);
        EXPECT_NE(core, nullptr);
        if (core == nullptr) return number;
        WriteRegister(core, kRegPlayEnable, 0xFFFFFFFF);
        WriteRegister(core, kRegRecordEnable, 0xFFFFFFFF);
        EXPECT_NE(StartDma(core), 0);
        return number;
    }
    uint64_t Halves(size_t slot) {
        sim::CardModel* card = machine.pnp().Card(slots[slot]);
        return card == nullptr ? 0 : card->Find<sim::DmaEngine>()->counters().halves;
    }

    sim::Machine machine;
    kern::DriverObject* driver = nullptr;
    std::vector<int> slots;
};

}  // namespace nelvo8::test_support
