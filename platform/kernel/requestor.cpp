// The identity of a request's sender, from the process recorded in the request, and the names
// file objects were opened with.
#include "platform/kernel/requestor.h"

#include <map>
#include <string>

#include "platform/kernel/inspect/files.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/internal/core.h"

namespace kern {

namespace {

// Names of file objects, keyed by the object's address, kept per machine and filled only through
// inspect::SetFileObjectName.
struct FileNames : detail::MachineState<FileNames> {
    std::map<const FileObject*, std::u16string> names;
};

FileNames& Files() {
    return detail::StateOf<FileNames>();
}

// The user behind a request from user mode; nullptr for kernel-mode requests.
const sim::UserIdentity* UserOf(const Irp* irp) {
    // A user-mode request whose thread leads to no simulated process also gives nullptr.
    if (irp == nullptr || irp->RequestorMode != AccessMode::User) return nullptr;
    sim::Process* p = inspect::SimProcess(irp->Thread_);
    return p != nullptr ? &p->user() : nullptr;
}

// 0x7FFF characters take 0xFFFE bytes, which still fits the 16-bit Length; one more character
// would need 0x10000 bytes.
constexpr size_t kMaxChars = 0x7FFF;  // what a counted string's 16-bit byte length can hold

}  // namespace

// Kernel-mode requests are always admin. A user-mode request needs a process whose user has
// is_admin set; no process means false.
bool RequestorIsAdmin(const Irp* irp) {
    if (irp == nullptr) return false;
    if (irp->RequestorMode == AccessMode::Kernel) return true;
    const sim::UserIdentity* user = UserOf(irp);
    return user != nullptr && user->is_admin;
}

uint32_t RequestorProcessId(const Irp* irp) {
    if (irp == nullptr || irp->RequestorMode != AccessMode::User) return 0;
    sim::Process* p = inspect::SimProcess(irp->Thread_);
    return p != nullptr ? p->id() : 0;
}

// Each byte of the name becomes one char16_t by zero extension, and at most kMaxChars are copied.
// Only Length changes on success; MaximumLength is read, never written. For example, "SYSTEM"
// needs a MaximumLength of at least 12.
NtStatus GetRequestorUserName(const Irp* irp, UnicodeString* name) {
    if (irp == nullptr || name == nullptr || (name->MaximumLength > 0 && name->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A user-mode request with no process is rejected here, so the UserOf(irp) dereference on the
    // next line always has a user.
    if (irp->RequestorMode == AccessMode::User && UserOf(irp) == nullptr) return STATUS_INVALID_PARAMETER;
    const std::string text = irp->RequestorMode == AccessMode::User ? UserOf(irp)->name : "SYSTEM";
    size_t chars = text.size() < kMaxChars ? text.size() : kMaxChars;
    if (chars * 2 > name->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < chars; ++i) {
        name->Buffer[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
    }
    name->Length = static_cast<uint16_t>(chars * 2);
    return STATUS_SUCCESS;
}

// The string points into the stored name, so setting the name again or calling ForgetFileObject
// invalidates it. MaximumLength equals Length. An unknown file object and an empty name both give
// a default-constructed string.
UnicodeString FileObjectName(const FileObject* file) {
    auto& names = Files().names;
    auto it = names.find(file);
    if (it == names.end() || it->second.empty()) return UnicodeString{};
    auto bytes = static_cast<uint16_t>(it->second.size() * 2);
    return UnicodeString{bytes, bytes, it->second.data()};
}

namespace inspect {

// Truncating to kMaxChars keeps the 16-bit byte counts in FileObjectName from wrapping. A second
// call for the same file object replaces its name.
void SetFileObjectName(const FileObject* file, std::u16string name) {
    if (name.size() > kMaxChars) name.resize(kMaxChars);
    Files().names[file] = std::move(name);
}

void ForgetFileObject(const FileObject* file) {
    Files().names.erase(file);
}

size_t KnownFileObjects() {
    return Files().names.size();
}

}  // namespace inspect
}  // namespace kern
