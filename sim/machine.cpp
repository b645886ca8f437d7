/*
 * Builds and tears down the one simulated PC a process may hold at a time, published through the
 * static pointer that Current() reads. Construction makes the calling thread the scheduler's
 * "main" context before Plug and Play is built. Teardown runs the shutdown hooks, then the final
 * hooks, ends leaked contexts and destroys extensions newest first, all before the scheduler,
 * memory and hive go.
 */
#include "sim/machine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "sim/phys_memory.h"
#include "sim/pnp.h"
#include "sim/registry_hive.h"

namespace sim {

Machine::Machine(MachineOptions options)
    : scheduler_(std::make_unique<Scheduler>(options.mode)),
      hive_(std::make_unique<RegistryHive>()),
      memory_(std::make_unique<PhysicalMemory>()),
      policy_(options.violations) {
    // Only one machine may exist; a second one ends the process instead of replacing the pointer
    // every platform call reads.
    if (current_ != nullptr) {
        std::fprintf(stderr, "sim: a second Machine was built while one exists\n");
        std::abort();
    }
    current_ = this;
    scheduler_->SetProcessors(options.processors, options.seed);
    scheduler_->Adopt("main");
    pnp_ = std::make_unique<PnpManager>(*this);
}

Machine::~Machine() {
    // Contexts still alive at teardown are leaks of the code under test; they are unwound so
    // that nothing runs while the machine's parts go away.
    for (auto* hooks : {&shutdown_hooks_, &final_hooks_}) {
        for (auto it = hooks->rbegin(); it != hooks->rend(); ++it) (*it)();
        hooks->clear();
    }
    auto killed = scheduler_->KillAll();
    if (!killed.empty()) {
        std::string names;
        for (auto& n : killed) names += " " + n;
        Violation("simulated contexts still running at shutdown:" + names);
    }
    pnp_.reset();
    // Extensions go in reverse order of their first use in this machine, so one created later is
    // destroyed first.
    for (auto it = extension_order_.rbegin(); it != extension_order_.rend(); ++it) {
        extensions_[*it].reset();
    }
    scheduler_->Release();
    scheduler_.reset();
    memory_.reset();
    hive_.reset();
    current_ = nullptr;
}

size_t Machine::NewExtensionSlot() {
    // Process-wide counter: a type keeps the slot it first got in every later machine, so
    // extensions_ may have empty slots.
    static std::atomic<size_t> next{0};
    return next++;
}

void Machine::NoMachine() {
    std::fprintf(stderr, "sim: no Machine exists\n");
    std::abort();
}

void Machine::RunFor(Nanos d) {
    scheduler_->SleepFor(d);
}

void Machine::Restart() {
    hive_->DropVolatile();
    for (auto& hook : restart_hooks_) hook();
    ++boot_count_;
}

void Machine::Violation(const std::string& raw) {
    // On several processors the seed is what reproduces the interleaving that broke the rule.
    std::string message = raw;
    // With several processors a message gains a suffix such as " (4 processors, seed 7)".
    if (scheduler_ && scheduler_->processors() > 1) {
        message += " (" + std::to_string(scheduler_->processors()) + " processors, seed " +
                   std::to_string(scheduler_->seed()) + ")";
    }
    // Abort prints the message and the scheduler's description, then ends the process; Record only
    // appends to violations_ for HasViolation to find.
    if (policy_ == ViolationPolicy::Abort) {
        std::fprintf(stderr, "sim: rule violation (bug check): %s\n%s", message.c_str(),
                     scheduler_ ? scheduler_->Describe().c_str() : "");
        std::fflush(stderr);
        std::abort();
    }
    violations_.push_back(message);
}

}  // namespace sim
