/*
 * Checks that a register access comes from inside a simulated process, then hands it to the
 * kernel's view-register helpers, turning any refusal into STATUS_ACCESS_VIOLATION.
 */
#include "platform/user/registers.h"

#include <string>

#include "platform/kernel/inspect/section.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace user {

namespace {

// A call outside any process is a bug of the program, not bad input.
bool InProcess(const char* what) {
    // With no current process, the call is reported to the machine as a violation, and callers
    // also get STATUS_ACCESS_VIOLATION.
    if (sim::ProcessTable::For(sim::Machine::Current()).Current() != nullptr) return true;
    sim::Machine::Current().Violation(std::string("user::") + what + " called outside any process");
    return false;
}

}  // namespace

NtStatus ReadRegister32(const volatile void* address, uint32_t* value) {
    if (!InProcess("ReadRegister32")) return STATUS_ACCESS_VIOLATION;
    // A null `value` is checked first, so the helper is never called and the device is not
    // touched.
    if (value == nullptr || !kern::inspect::ReadViewRegister(address, value)) return STATUS_ACCESS_VIOLATION;
    return kern::STATUS_SUCCESS;
}

NtStatus WriteRegister32(volatile void* address, uint32_t value) {
    if (!InProcess("WriteRegister32")) return STATUS_ACCESS_VIOLATION;
    if (!kern::inspect::WriteViewRegister(address, value)) return STATUS_ACCESS_VIOLATION;
    return kern::STATUS_SUCCESS;
}

}  // namespace user
