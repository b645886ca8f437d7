// Registry access for kernel code, over the simulated PC's hive.
//
// The hive reports results with the kernel's own status numbers, so they pass straight through;
// this layer adds handles, checks the caller's arguments and enforces the level rule.
#include "platform/kernel/registry.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/kernel/inspect/registry.h"
#include "platform/kernel/irql.h"
#include "sim/machine.h"
#include "sim/registry_hive.h"

namespace kern {

namespace {

using KeyId = sim::RegistryHive::KeyId;

// Registry handles live in their own range, well away from the thread handles, so that a key
// handle passed where another kind is expected is never mistaken for one.
constexpr uintptr_t kFirstHandle = 0x52450000;
// Each new handle is 4 above the one before, so the first three opens give 0x52450000, 0x52450004
// and 0x52450008. `next` only grows, so a value is not handed out twice.
constexpr uintptr_t kHandleStep = 4;

// Registry state kept per simulated machine as one of its extensions, so each machine has its own
// handles and path caches. The inspection functions below look it up with FindExtension and report
// nothing when it is absent.
struct RegistryState {
    // What a handle stands for: the hive key id, plus the shared path captured at open time, which
    // inspection reports.
    struct OpenKey {
        KeyId key;
        std::shared_ptr<const std::u16string> path;  // as it was when opened
    };
    // Open handles keyed by their numeric value. Any handle not in this map makes every
    // handle-taking call fail with STATUS_INVALID_HANDLE, and RegCloseKey removes entries from it.
    std::map<uintptr_t, OpenKey> handles;
    // The value NewHandle gives out next; it starts at kFirstHandle and grows by kHandleStep.
    uintptr_t next = kFirstHandle;
    // A driver saving its settings opens one key by the same path once for every value: the
    // path's translation and the key's own path are kept from the last open. A key's path never
    // changes while its id lives, and ids are not reused.
    bool translated = false;
    // The last kernel path HivePath translated and its hive form; both mean something only while
    // `translated` is true.
    std::u16string kernel_path;
    std::u16string hive_path;
    // The key whose path NewHandle fetched last, and that path. Every handle opened on that key,
    // while it stays the last one, shares this one string.
    KeyId path_key = 0;
    std::shared_ptr<const std::u16string> key_path;
};

// Each call goes through the current machine, so the state followed is always that of the machine
// in use at the time.
RegistryState& State() {
    return sim::Machine::Current().Extension<RegistryState>();
}

sim::RegistryHive& Hive() {
    return sim::Machine::Current().hive();
}

// The hive is pageable on the target: touching it at dispatch level or above is a bug check
// waiting to happen, even when the pages happen to be resident.
bool LevelAllows(const char* call) {
    // Below DISPATCH_LEVEL the call may go on. At or above it, a violation naming the call and the
    // level is reported, and each public call returns STATUS_UNSUCCESSFUL before touching its
    // outputs.
    Irql level = CurrentIrql();
    if (level < DISPATCH_LEVEL) return true;
    sim::Machine::Current().Violation(std::string(call) + " called at level " + std::to_string(level) +
                                      "; registry calls need a level below dispatch");
    return false;
}

// The text of a counted string; a null string is empty when `null_is_empty`.
bool Text(const UnicodeString* s, std::u16string_view* out, bool null_is_empty) {
    // A null pointer gives an empty view, which is accepted only when the caller passed
    // `null_is_empty`. Value names pass true; key paths and subkey names pass false.
    if (s == nullptr) {
        *out = {};
        return null_is_empty;
    }
    // Length counts bytes, so it must be even, no larger than MaximumLength, and backed by a
    // buffer when nonzero. For example, Length 7 is rejected, while Length 6 gives 3 characters.
    if (s->Length % 2 != 0 || s->Length > s->MaximumLength || (s->Length > 0 && s->Buffer == nullptr)) {
        return false;
    }
    *out = std::u16string_view(s->Buffer, s->Length / 2);
    return true;
}

// Only the handle map is consulted here; whether the id still names a live key is left to the hive
// call that follows.
NtStatus Lookup(Handle handle, KeyId* key) {
    const auto& handles = State().handles;
    auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles.end()) return STATUS_INVALID_HANDLE;
    *key = it->second.key;
    return STATUS_SUCCESS;
}

// Reserves the next handle value, then reuses the cached path when `key` is the key fetched last
// time; otherwise it asks the hive. The hive's status is ignored, so a failed lookup stores an
// empty path. For example, opening the same key once per value for three values fetches the path
// once, and all three handles share it.
Handle NewHandle(KeyId key) {
    auto& state = State();
    uintptr_t value = state.next;
    state.next += kHandleStep;
    // The cache is refilled when it is empty or holds another key's path.
    if (state.key_path == nullptr || state.path_key != key) {
        std::u16string path;
        (void)Hive().KeyPath(key, &path);
        state.path_key = key;
        state.key_path = std::make_shared<const std::u16string>(std::move(path));
    }
    // `value` has not been used before, so the emplace always adds a new entry.
    state.handles.emplace(value, RegistryState::OpenKey{key, state.key_path});
    return reinterpret_cast<Handle>(value);
}

// The hive path of a kernel path; it stays valid until the next call.
NtStatus HivePath(const UnicodeString* path, std::u16string_view* hive_path) {
    // A null path is invalid here. The view returned points into state.hive_path, so the next call
    // with a different path overwrites it, and callers hand it to the hive at once. A failed
    // translation leaves the cache as it was.
    std::u16string_view text;
    if (!Text(path, &text, false)) return STATUS_INVALID_PARAMETER;
    auto& state = State();
    // Translation runs only when nothing is cached yet or the text differs from the cached kernel
    // path.
    if (!state.translated || !sim::reg::SameUnits(text, state.kernel_path)) {
        std::u16string translated;
        if (!sim::KernelPathToHivePath(text, &translated)) return STATUS_OBJECT_PATH_NOT_FOUND;
        state.kernel_path.assign(text);
        state.hive_path = std::move(translated);
        state.translated = true;
    }
    *hive_path = state.hive_path;
    return STATUS_SUCCESS;
}

// Only REG_OPTION_VOLATILE may be set: options 1 passes, while 2 or 3 gives
// STATUS_INVALID_PARAMETER.
NtStatus CheckOptions(uint32_t options) {
    return (options & ~REG_OPTION_VOLATILE) == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Shared tail of the four create and open calls. A failing hive status passes straight through
// with *key still null, because each caller cleared it first. On success a handle is made and the
// disposition is filled in when one was asked for; the open calls pass `created` as false.
NtStatus Opened(NtStatus status, KeyId id, bool created, Handle* key, uint32_t* disposition) {
    if (!NtSuccess(status)) return status;
    *key = NewHandle(id);
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

// Copies a name with its terminating zero into a caller's buffer of `capacity` characters.
NtStatus CopyName(const std::u16string& name, char16_t* out, uint32_t capacity) {
    // The buffer must hold the terminator too: a 5-character name needs capacity 6. With capacity
    // 5 nothing is written and STATUS_BUFFER_TOO_SMALL is returned.
    if (name.size() + 1 > capacity) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, name.data(), name.size() * sizeof(char16_t));
    out[name.size()] = u'\0';
    return STATUS_SUCCESS;
}

}  // namespace

NtStatus RegCreateKey(Handle* key, const UnicodeString* path, uint32_t options, uint32_t* disposition) {
    if (!LevelAllows("RegCreateKey")) return STATUS_UNSUCCESSFUL;
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    NtStatus s = CheckOptions(options);
    if (!NtSuccess(s)) return s;
    std::u16string_view hive_path;
    s = HivePath(path, &hive_path);
    if (!NtSuccess(s)) return s;
    KeyId id = 0;
    bool created = false;
    s = Hive().CreateKey(hive_path, (options & REG_OPTION_VOLATILE) != 0, &id, &created);
    return Opened(s, id, created, key, disposition);
}

NtStatus RegOpenKey(Handle* key, const UnicodeString* path) {
    if (!LevelAllows("RegOpenKey")) return STATUS_UNSUCCESSFUL;
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    std::u16string_view hive_path;
    NtStatus s = HivePath(path, &hive_path);
    if (!NtSuccess(s)) return s;
    KeyId id = 0;
    s = Hive().OpenKey(hive_path, &id);
    return Opened(s, id, false, key, nullptr);
}

// The parent handle is checked before the options and the name, so a bad handle reports
// STATUS_INVALID_HANDLE even when the other arguments are bad as well. The name is relative to the
// parent, so it bypasses HivePath and its cache.
NtStatus RegCreateSubKey(Handle* key, Handle parent, const UnicodeString* name, uint32_t options,
                         uint32_t* disposition) {
    if (!LevelAllows("RegCreateSubKey")) return STATUS_UNSUCCESSFUL;
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    KeyId base = 0;
    NtStatus s = Lookup(parent, &base);
    if (!NtSuccess(s)) return s;
    s = CheckOptions(options);
    if (!NtSuccess(s)) return s;
    std::u16string_view relative;
    if (!Text(name, &relative, false)) return STATUS_INVALID_PARAMETER;
    KeyId id = 0;
    bool created = false;
    s = Hive().CreateSubKey(base, relative, (options & REG_OPTION_VOLATILE) != 0, &id, &created);
    return Opened(s, id, created, key, disposition);
}

NtStatus RegOpenSubKey(Handle* key, Handle parent, const UnicodeString* name) {
    if (!LevelAllows("RegOpenSubKey")) return STATUS_UNSUCCESSFUL;
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    KeyId base = 0;
    NtStatus s = Lookup(parent, &base);
    if (!NtSuccess(s)) return s;
    std::u16string_view relative;
    if (!Text(name, &relative, false)) return STATUS_INVALID_PARAMETER;
    KeyId id = 0;
    s = Hive().OpenSubKey(base, relative, &id);
    return Opened(s, id, false, key, nullptr);
}

// `erase` returns how many entries went, so closing the same handle twice gives
// STATUS_INVALID_HANDLE the second time. The hive is not called.
NtStatus RegCloseKey(Handle key) {
    if (!LevelAllows("RegCloseKey")) return STATUS_UNSUCCESSFUL;
    return State().handles.erase(reinterpret_cast<uintptr_t>(key)) == 1 ? STATUS_SUCCESS
                                                                        : STATUS_INVALID_HANDLE;
}

// The handle stays in the map after the hive deletes the key, and must still be closed with
// RegCloseKey.
NtStatus RegDeleteKey(Handle key) {
    if (!LevelAllows("RegDeleteKey")) return STATUS_UNSUCCESSFUL;
    KeyId id = 0;
    NtStatus s = Lookup(key, &id);
    if (!NtSuccess(s)) return s;
    return Hive().DeleteKey(id);
}

// Works by path rather than by handle. Handles open on keys inside the deleted tree stay in the
// map until they are closed.
NtStatus RegDeleteTree(const UnicodeString* path) {
    if (!LevelAllows("RegDeleteTree")) return STATUS_UNSUCCESSFUL;
    std::u16string_view hive_path;
    NtStatus s = HivePath(path, &hive_path);
    if (!NtSuccess(s)) return s;
    return Hive().DeleteTree(hive_path);
}

NtStatus RegSetValue(Handle key, const UnicodeString* name, uint32_t type, const void* data, uint32_t bytes) {
    if (!LevelAllows("RegSetValue")) return STATUS_UNSUCCESSFUL;
    KeyId id = 0;
    NtStatus s = Lookup(key, &id);
    if (!NtSuccess(s)) return s;
    std::u16string_view value_name;
    if (!Text(name, &value_name, true)) return STATUS_INVALID_PARAMETER;
    // Null data is allowed only with zero bytes. The span's length is forced to 0 for a null
    // pointer, which sets an empty value.
    if (data == nullptr && bytes > 0) return STATUS_INVALID_PARAMETER;
    const auto* p = static_cast<const uint8_t*>(data);
    return Hive().SetValue(id, value_name, type, std::span<const uint8_t>(p, p == nullptr ? 0 : bytes));
}

// InitUnicodeString turns the zero-terminated name into a counted string. The data is the 4-byte
// local `value`, stored as REG_DWORD.
NtStatus RegSetDword(Handle key, const char16_t* name, uint32_t value) {
    UnicodeString n;
    InitUnicodeString(&n, name);
    return RegSetValue(key, &n, REG_DWORD, &value, sizeof value);
}

NtStatus RegQueryValue(Handle key, const UnicodeString* name, uint32_t* type, void* data, uint32_t capacity,
                       uint32_t* size) {
    if (!LevelAllows("RegQueryValue")) return STATUS_UNSUCCESSFUL;
    KeyId id = 0;
    NtStatus s = Lookup(key, &id);
    if (!NtSuccess(s)) return s;
    std::u16string_view value_name;
    if (!Text(name, &value_name, true)) return STATUS_INVALID_PARAMETER;
    // Null data is allowed only with capacity 0, which lets a caller ask for the size first. A
    // non-empty value then gives STATUS_BUFFER_TOO_SMALL with *type and *size already set.
    if (data == nullptr && capacity > 0) return STATUS_INVALID_PARAMETER;
    sim::RegValue value;
    s = Hive().QueryValue(id, value_name, &value);
    if (!NtSuccess(s)) return s;
    if (type != nullptr) *type = value.type;
    if (size != nullptr) *size = static_cast<uint32_t>(value.data.size());
    // Type and size are reported before the capacity check, so a buffer that is too small still
    // learns the full size. An empty value copies nothing, even into a null `data`.
    if (value.data.size() > capacity) return STATUS_BUFFER_TOO_SMALL;
    if (!value.data.empty()) std::memcpy(data, value.data.data(), value.data.size());
    return STATUS_SUCCESS;
}

// *value changes only on success. A value larger than 4 bytes overflows the local buffer, and that
// STATUS_BUFFER_TOO_SMALL is reported as a type mismatch; a 4-byte value of another type, such as
// REG_BINARY, is a mismatch as well.
NtStatus RegQueryDword(Handle key, const char16_t* name, uint32_t* value) {
    if (value == nullptr) return STATUS_INVALID_PARAMETER;
    UnicodeString n;
    InitUnicodeString(&n, name);
    uint32_t type = REG_NONE;
    uint32_t size = 0;
    uint32_t v = 0;
    NtStatus s = RegQueryValue(key, &n, &type, &v, sizeof v, &size);
    if (s == STATUS_BUFFER_TOO_SMALL) return STATUS_OBJECT_TYPE_MISMATCH;
    if (!NtSuccess(s)) return s;
    if (type != REG_DWORD || size != sizeof v) return STATUS_OBJECT_TYPE_MISMATCH;
    *value = v;
    return STATUS_SUCCESS;
}

NtStatus RegDeleteValue(Handle key, const UnicodeString* name) {
    if (!LevelAllows("RegDeleteValue")) return STATUS_UNSUCCESSFUL;
    KeyId id = 0;
    NtStatus s = Lookup(key, &id);
    if (!NtSuccess(s)) return s;
    std::u16string_view value_name;
    if (!Text(name, &value_name, true)) return STATUS_INVALID_PARAMETER;
    return Hive().DeleteValue(id, value_name);
}

// The handle is checked before the name buffer. The hive decides the order in which subkeys are
// indexed.
NtStatus RegEnumerateKey(Handle key, uint32_t index, char16_t* name, uint32_t capacity) {
    if (!LevelAllows("RegEnumerateKey")) return STATUS_UNSUCCESSFUL;
    KeyId id = 0;
    NtStatus s = Lookup(key, &id);
    if (!NtSuccess(s)) return s;
    if (name == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string sub;
    s = Hive().EnumerateKey(id, index, &sub);
    if (s != STATUS_SUCCESS) return s;  // also the end of the list
    return CopyName(sub, name, capacity);
}

NtStatus RegEnumerateValue(Handle key, uint32_t index, char16_t* name, uint32_t capacity, uint32_t* type) {
    if (!LevelAllows("RegEnumerateValue")) return STATUS_UNSUCCESSFUL;
    KeyId id = 0;
    NtStatus s = Lookup(key, &id);
    if (!NtSuccess(s)) return s;
    if (name == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string value_name;
    sim::RegValue value;
    s = Hive().EnumerateValue(id, index, &value_name, &value);
    if (s != STATUS_SUCCESS) return s;  // also the end of the list
    // *type is written only when the name fit, so a failed copy leaves it as it was.
    s = CopyName(value_name, name, capacity);
    if (NtSuccess(s) && type != nullptr) *type = value.type;
    return s;
}

namespace inspect {

// Returns 0 when the current machine has no registry state.
size_t OpenRegistryHandles() {
    auto* state = sim::Machine::Current().FindExtension<RegistryState>();
    return state == nullptr ? 0 : state->handles.size();
}

// One entry per open handle in handle order, each the path captured when the key was opened and
// converted to UTF-8. A key opened twice appears twice.
std::vector<std::string> OpenRegistryKeyPaths() {
    std::vector<std::string> out;
    if (auto* state = sim::Machine::Current().FindExtension<RegistryState>()) {
        for (const auto& [handle, open] : state->handles) out.push_back(sim::reg::Utf8(*open.path));
    }
    return out;
}

}  // namespace inspect

}  // namespace kern
