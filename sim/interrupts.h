// Level-sensitive interrupt lines of the simulated PC. A line is asserted while any source
// drives it; several devices may share one line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace sim {

class InterruptController {
public:
    // Vectors a line may have: the machine's devices use small numbers.
    static constexpr int kVectors = 4096;

    // Drives `vector` from `source`. The listener (the kernel's interrupt dispatcher) hears of
    // every change of a line from released to asserted.
    void Drive(int vector, const void* source, bool asserted) {
        if (vector < 0 || vector >= kVectors) return;
        // Lines are few and small numbers, and a card raises and lowers its own a few thousand
        // times a second: a line's drivers are a short list indexed by the vector, so a change
        // costs no allocation once the line has been used.
        const auto v = static_cast<size_t>(vector);
        if (lines_.size() <= v) {
            if (!asserted) return;
            lines_.resize(v + 1);
        }
        std::vector<const void*>& srcs = lines_[v];
        const bool was = !srcs.empty();
        auto it = std::find(srcs.begin(), srcs.end(), source);
        if (asserted) {
            if (it == srcs.end()) srcs.push_back(source);
        } else if (it != srcs.end()) {
            srcs.erase(it);
        }
        if (!was && asserted && listener_) listener_(vector);
    }
    bool Asserted(int vector) const {
        return vector >= 0 && static_cast<size_t>(vector) < lines_.size() && !lines_[static_cast<size_t>(vector)].empty();
    }
    void SetListener(std::function<void(int)> on_assert) { listener_ = std::move(on_assert); }

private:
    std::vector<std::vector<const void*>> lines_;
    std::function<void(int)> listener_;
};

}  // namespace sim
