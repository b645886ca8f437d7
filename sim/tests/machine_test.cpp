#include "sim/machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

std::vector<std::string>* g_log = nullptr;

// A layer's state that notes its end and whether it can still see another layer's.
template <int N>
struct LayerState {
    int value = 0;
    ~LayerState() {
        if (g_log == nullptr) return;
        Machine& m = Machine::Current();
        g_log->push_back("end " + std::to_string(N) + " sees 1:" + (m.FindExtension<LayerState<1>>() ? "y" : "n") +
                         " 2:" + (m.FindExtension<LayerState<2>>() ? "y" : "n"));
    }
};

// Each machine has its own state per layer, made on first use, and ends it newest first while
// the older layers' state can still be reached.
TEST(MachineExtensions, OnePerTypeAndMachineEndedNewestFirst) {
    std::vector<std::string> log;
    g_log = &log;
    {
        Machine m;
        EXPECT_EQ(m.FindExtension<LayerState<1>>(), nullptr) << "looking does not make it";
        m.Extension<LayerState<2>>().value = 2;
        m.Extension<LayerState<1>>().value = 1;
        EXPECT_EQ(&m.Extension<LayerState<1>>(), m.FindExtension<LayerState<1>>());
        EXPECT_EQ(m.Extension<LayerState<1>>().value, 1);
        EXPECT_EQ(m.Extension<LayerState<2>>().value, 2);
        EXPECT_EQ(m.FindExtension<LayerState<3>>(), nullptr);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"end 1 sees 1:n 2:y", "end 2 sees 1:n 2:n"}));
    log.clear();
    {
        Machine m;
        EXPECT_EQ(m.FindExtension<LayerState<2>>(), nullptr) << "a new machine starts without";
        EXPECT_EQ(m.Extension<LayerState<2>>().value, 0);
        m.Extension<LayerState<3>>();
    }
    EXPECT_EQ(log, (std::vector<std::string>{"end 3 sees 1:n 2:y", "end 2 sees 1:n 2:n"}));
    g_log = nullptr;
}

}  // namespace
}  // namespace sim
