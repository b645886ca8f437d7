// The simulated PC: one Machine is the whole world of a test or of the rig.
//
// The thread that builds a Machine becomes its first context ("main", passive level) and
// keeps the baton until it blocks. Platform stand-ins find the machine through
// Machine::Current(); only one machine exists at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/interrupts.h"
#include "sim/scheduler.h"

namespace sim {

class RegistryHive;
class PhysicalMemory;
class PnpManager;

// What happens when simulated code breaks a rule of the platform (a wait at dispatch level,
// an overrun of DMA memory, a spin lock taken twice...). Abort behaves like the target's
// bug check; Record keeps the message so a test can assert on it, and the offending call
// returns a failure where it can.
enum class ViolationPolicy { Abort, Record };

struct MachineOptions {
    TimeMode mode = TimeMode::Stepped;
    ViolationPolicy violations = ViolationPolicy::Abort;
    // Processors, and the seed that fixes how their contexts interleave (see Scheduler).
    int processors = 1;
    uint64_t seed = 0;
};

// Options of a machine with `processors` processors interleaved by `seed`.
inline MachineOptions Processors(int processors, uint64_t seed, MachineOptions o = {}) {
    o.processors = processors;
    o.seed = seed;
    return o;
}

// Options of a machine whose rule violations are recorded for the test to check.
inline MachineOptions RecordingViolations() {
    MachineOptions o;
    o.violations = ViolationPolicy::Record;
    return o;
}

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Every platform call starts here, so these stay inline.
    static Machine& Current() {
        if (current_ == nullptr) NoMachine();
        return *current_;
    }
    static Machine* CurrentOrNull() { return current_; }

    Scheduler& scheduler() { return *scheduler_; }
    RegistryHive& hive() { return *hive_; }
    PhysicalMemory& memory() { return *memory_; }
    InterruptController& interrupts() { return interrupts_; }
    PnpManager& pnp() { return *pnp_; }

    Nanos Now() const { return scheduler_->Now(); }
    // Lets the simulated world run for `d` while the calling context sleeps.
    void RunFor(Nanos d);

    // A simulated reboot of the hive: volatile keys vanish. Drivers are unloaded and loaded
    // again by whoever drives the machine (the rig, a test).
    void Restart();
    unsigned boot_count() const { return boot_count_; }

    // ---- Rule violations ----
    void Violation(const std::string& message);
    void set_violation_policy(ViolationPolicy p) { policy_ = p; }
    const std::vector<std::string>& violations() const { return violations_; }
    // Whether a recorded violation mentions `text`.
    bool HasViolation(const std::string& text) const {
        for (const auto& v : violations_) {
            if (v.find(text) != std::string::npos) return true;
        }
        return false;
    }
    void ClearViolations() { violations_.clear(); }

    // ---- Per-machine state of the layers above (the kernel stand-in keeps its object tables
    // here). Built on first use, destroyed in reverse order when the machine goes. ----
    // Every kernel call finds its state here, so each type has a fixed slot rather than a key
    // to hash.
    template <class T>
    T& Extension() {
        const size_t slot = ExtensionSlot<T>();
        if (slot < extensions_.size() && extensions_[slot]) return *static_cast<T*>(extensions_[slot].get());
        auto* obj = new T();
        if (slot >= extensions_.size()) extensions_.resize(slot + 1);
        extensions_[slot] = Holder(obj, ExtensionDeleter{[](void* p) { delete static_cast<T*>(p); }});
        extension_order_.push_back(slot);
        return *obj;
    }
    template <class T>
    T* FindExtension() {
        const size_t slot = ExtensionSlot<T>();
        return slot < extensions_.size() ? static_cast<T*>(extensions_[slot].get()) : nullptr;
    }

    // Hooks run at Restart, for layers that keep boot-scoped state.
    void OnRestart(std::function<void()> fn) { restart_hooks_.push_back(std::move(fn)); }
    // Hooks run first at teardown (newest first), on the main context, so that layers can end
    // the contexts they run themselves (the DPC and interrupt dispatchers) before leaked ones
    // are looked for.
    void OnShutdown(std::function<void()> fn) { shutdown_hooks_.push_back(std::move(fn)); }
    // Hooks run after every OnShutdown hook (newest first), whenever they were registered: for
    // the layer whose contexts the other layers' hooks may still need (the kernel's DPC and
    // interrupt dispatchers), since that layer is often first used after them.
    void OnFinalShutdown(std::function<void()> fn) { final_hooks_.push_back(std::move(fn)); }

private:
    [[noreturn]] static void NoMachine();
    static inline Machine* current_ = nullptr;
    struct ExtensionDeleter {
        void (*destroy)(void*) = nullptr;
        void operator()(void* p) const { destroy(p); }
    };
    using Holder = std::unique_ptr<void, ExtensionDeleter>;
    // Slots are numbered in the order types are first used, in any machine.
    static size_t NewExtensionSlot();
    template <class T>
    static size_t ExtensionSlot() {
        static const size_t slot = NewExtensionSlot();
        return slot;
    }
    std::unique_ptr<Scheduler> scheduler_;
    std::unique_ptr<RegistryHive> hive_;
    std::unique_ptr<PhysicalMemory> memory_;
    InterruptController interrupts_;
    std::unique_ptr<PnpManager> pnp_;
    ViolationPolicy policy_;
    std::vector<std::string> violations_;
    std::vector<Holder> extensions_;  // by slot; empty where the type has none here
    std::vector<size_t> extension_order_;
    std::vector<std::function<void()>> restart_hooks_;
    std::vector<std::function<void()>> shutdown_hooks_;
    std::vector<std::function<void()>> final_hooks_;
    unsigned boot_count_ = 0;
};

}  // namespace sim
