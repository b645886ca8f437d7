// Level-sensitive interrupt lines of the simulated PC. A line is asserted while any source
// drives it; several devices may share one line.
#pragma once

#include <functional>
#include <map>
#include <set>

namespace sim {

class InterruptController {
public:
    // Drives `vector` from `source`. The listener (the kernel's interrupt dispatcher) hears of
    // every change of a line from released to asserted.
    void Drive(int vector, const void* source, bool asserted) {
        auto& srcs = lines_[vector];
        bool was = !srcs.empty();
        if (asserted) {
            srcs.insert(source);
        } else {
            srcs.erase(source);
        }
        if (!was && asserted && listener_) listener_(vector);
    }
    bool Asserted(int vector) const {
        auto it = lines_.find(vector);
        return it != lines_.end() && !it->second.empty();
    }
    void SetListener(std::function<void(int)> on_assert) { listener_ = std::move(on_assert); }

private:
    std::map<int, std::set<const void*>> lines_;
    std::function<void(int)> listener_;
};

}  // namespace sim
