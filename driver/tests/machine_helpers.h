// Small services of the simulated machine that the driver's tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/kernel.h"
#include "sim/registry_hive.h"
#include "sim/registry_names.h"

namespace nelvo8::test_support {

// Waits until a thread made with CreateSystemThread has ended, and lets its handle go.
inline void Join(kern::Handle thread) {
    void* object = nullptr;
    ASSERT_EQ(kern::ReferenceObjectByHandle(thread, &object), kern::STATUS_SUCCESS);
    EXPECT_EQ(kern::WaitForSingleObject(object, nullptr), kern::STATUS_SUCCESS);
    kern::DereferenceObject(object);
    kern::CloseHandle(thread);
}

// The "State" key of the card plugged at `pnp_index`, as a hive path.
inline std::string StateKey(int pnp_index) {
    for (const auto& i : kern::inspect::Interfaces()) {
        if (kern::detail::PnpIndexOf(i.pdo) != pnp_index) continue;
        std::u16string hive;
        if (!sim::KernelPathToHivePath(i.key_path, &hive)) return {};
        return sim::reg::Utf8(hive) + "\\State";
    }
    return {};
}

}  // namespace nelvo8::test_support
