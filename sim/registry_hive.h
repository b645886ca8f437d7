// The registry hive of the simulated PC, shared by kernel and user mode.
//
// Paths name a root and the keys below it: "HKEY_LOCAL_MACHINE\SOFTWARE\Test" (the roots are
// HKEY_LOCAL_MACHINE, HKEY_USERS and HKEY_CURRENT_CONFIG; HKLM, HKU and HKCC are accepted as
// short forms). Key and value names are case-insensitive and keep the case they were created
// with. Order: subkeys are kept sorted case-insensitively (what the target's enumeration gives);
// values keep the order in which they were first set (as the target's do). The registry file
// is written in that same order, so saving a loaded file reproduces it byte for byte.
//
// Open keys are named by KeyId. An id stays valid until its key is deleted (by a delete, by
// DropVolatile or by ReplaceContents); after that every operation on it gives kKeyDeleted,
// and an id the hive never issued gives kInvalidHandle. Ids are never reused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/registry_names.h"

namespace sim {

struct RegValue {
    uint32_t type = reg::kNone;
    std::vector<uint8_t> data;
    bool operator==(const RegValue&) const = default;
};

// One key of the tree, read-only to everyone but the hive.
class RegKey {
  public:
    struct NamedValue {
        std::u16string name;
        RegValue value;
    };
    uint64_t id() const { return id_; }
    const std::u16string& name() const { return name_; }
    bool is_volatile() const { return volatile_; }
    const RegKey* parent() const { return parent_; }
    bool is_root() const { return parent_ == nullptr; }
    const std::vector<NamedValue>& values() const { return values_; }
    const std::vector<std::unique_ptr<RegKey>>& subkeys() const { return subkeys_; }
    const RegKey* FindSubKey(std::u16string_view name) const;
    const NamedValue* FindValue(std::u16string_view name) const;
    // Full path with the stored case, from the root's canonical name.
    std::u16string Path() const;

  private:
    friend class RegistryHive;
    // Index of the first subkey not ordered before `name`.
    size_t LowerBound(std::u16string_view name) const;
    // Position in values_ of the value named `name` (any case), or values_.size().
    size_t ValueAt(std::u16string_view name) const;
    void IndexValues();
    uint64_t id_ = 0;
    std::u16string name_;
    bool volatile_ = false;
    RegKey* parent_ = nullptr;
    std::vector<NamedValue> values_;
    // values_ by upper-cased name: a driver saving its settings sets hundreds of values in one
    // key, and a walk over the key for each of them made every save quadratic.
    std::unordered_map<std::u16string, size_t> value_index_;
    std::vector<std::unique_ptr<RegKey>> subkeys_;
};

// What an injected failure applies to.
enum class RegFailOp {
    Open,      // opening the key (also a create that would open it when it exists)
    Create,    // creating the key, or a create call that names it
    Delete,    // deleting the key, alone or as part of a tree
    SetValue,  // setting or deleting any of its values
};

class RegistryHive {
  public:
    using KeyId = uint64_t;
    static constexpr KeyId kNoKey = 0;

    RegistryHive();
    ~RegistryHive();
    RegistryHive(const RegistryHive&) = delete;
    RegistryHive& operator=(const RegistryHive&) = delete;

    // A simulated restart: every volatile key (with its subtree) vanishes.
    void DropVolatile();

    // ---- Keys ----
    // Creates the key and every missing parent; every key the call creates gets the given
    // volatility, and an existing key is opened as it is. A non-volatile key cannot be made under a volatile
    // one (kChildMustBeVolatile, and nothing is created).
    reg::Status CreateKey(std::u16string_view path, bool is_volatile, KeyId* key = nullptr,
                          bool* created = nullptr);
    reg::Status OpenKey(std::u16string_view path, KeyId* key);
    // `relative` may hold several levels ("A\B"); an empty one names `parent` itself.
    reg::Status CreateSubKey(KeyId parent, std::u16string_view relative, bool is_volatile,
                             KeyId* key = nullptr, bool* created = nullptr);
    reg::Status OpenSubKey(KeyId parent, std::u16string_view relative, KeyId* key);
    // Deletes a key without subkeys (kCannotDelete when it has some); roots cannot be deleted.
    reg::Status DeleteKey(KeyId key);
    reg::Status DeleteKey(std::u16string_view path);
    // Deletes a key with its whole subtree; when any key of it may not be deleted (an injected
    // failure), nothing is.
    reg::Status DeleteTree(KeyId key);
    reg::Status DeleteTree(std::u16string_view path);

    // ---- Values (the empty name is the key's default value) ----
    reg::Status SetValue(KeyId key, std::u16string_view name, uint32_t type, std::span<const uint8_t> data);
    reg::Status QueryValue(KeyId key, std::u16string_view name, RegValue* value) const;
    reg::Status DeleteValue(KeyId key, std::u16string_view name);

    // ---- Enumeration and information (kNoMoreEntries past the end) ----
    reg::Status EnumerateKey(KeyId key, size_t index, std::u16string* name) const;
    reg::Status EnumerateValue(KeyId key, size_t index, std::u16string* name, RegValue* value) const;
    reg::Status IsVolatile(KeyId key, bool* is_volatile) const;
    reg::Status KeyPath(KeyId key, std::u16string* path) const;
    // The key behind an id, or null with the reason in `status`.
    const RegKey* Key(KeyId key, reg::Status* status = nullptr) const;

    // ---- Direct reads for the file writer, tools and tests: no injected failures apply ----
    const RegKey* FindKey(std::u16string_view path) const;
    const RegKey& root(size_t index) const { return *roots_[index]; }
    static constexpr size_t kRootCount = 3;
    size_t KeyCount() const { return keys_.size(); }

    // ---- UTF-8 conveniences for tests and tools (paths as above) ----
    reg::Status CreateKey(std::string_view path, bool is_volatile = false);
    reg::Status DeleteKey(std::string_view path);
    reg::Status DeleteTree(std::string_view path);
    bool KeyExists(std::string_view path) const;
    std::optional<bool> KeyIsVolatile(std::string_view path) const;
    // Sets a value, creating the key (non-volatile) when it is missing.
    reg::Status SetValue(std::string_view path, std::string_view name, uint32_t type,
                         std::span<const uint8_t> data);
    reg::Status SetDword(std::string_view path, std::string_view name, uint32_t value);
    reg::Status SetQword(std::string_view path, std::string_view name, uint64_t value);
    reg::Status SetString(std::string_view path, std::string_view name, std::string_view text,
                          uint32_t type = reg::kSz);
    std::optional<RegValue> GetValue(std::string_view path, std::string_view name) const;
    // Present only for a value of that type with the right size.
    std::optional<uint32_t> GetDword(std::string_view path, std::string_view name) const;
    std::optional<std::string> GetString(std::string_view path, std::string_view name) const;
    std::vector<std::string> SubKeyNames(std::string_view path) const;
    std::vector<std::string> ValueNames(std::string_view path) const;

    // ---- Failure injection: the key at `path` (which need not exist yet) fails the operation
    // with `status` until cleared. ----
    void InjectFailure(std::u16string_view path, RegFailOp op, reg::Status status);
    void InjectFailure(std::string_view path, RegFailOp op, reg::Status status);
    void ClearFailure(std::string_view path, RegFailOp op);
    void ClearFailures();

    // ---- Whole hive ----
    // Takes every key of `other` in place of ours (ids are issued anew, so ids into our old
    // keys read as deleted). Injected failures stay.
    void ReplaceContents(RegistryHive&& other);

    // Splits "ROOT\A\B" into the root's index and its key names; checks every name.
    static reg::Status ParsePath(std::u16string_view path, size_t* root,
                                 std::vector<std::u16string_view>* names);
    static const char16_t* RootName(size_t index);

  private:
    RegKey* Resolve(KeyId key, reg::Status* status) const;
    RegKey* Walk(RegKey* from, const std::vector<std::u16string_view>& names) const;
    reg::Status CreateFrom(RegKey* base, std::vector<std::u16string_view> names, bool is_volatile, KeyId* key,
                           bool* created);
    // Opens `k` for a create call that names it: the checks an existing key gets.
    reg::Status OpenExisting(RegKey* k, RegFailOp op, KeyId* key, bool* created) const;
    // The key the last create or open by this very path found, while it exists.
    RegKey* Remembered(std::u16string_view path) const;
    void Remember(std::u16string_view path, reg::Status s, const KeyId* key);
    reg::Status OpenFrom(RegKey* base, const std::vector<std::u16string_view>& names, KeyId* key);
    reg::Status CheckDeletable(const RegKey* key) const;
    void Unregister(RegKey* key);
    void Register(RegKey* key);
    // Injected failure for `op` on `key`'s path (or on a path below `base` not created yet).
    reg::Status Injected(const RegKey* key, RegFailOp op) const;
    reg::Status InjectedAt(std::u16string path_upcased, RegFailOp op) const;
    static std::u16string CanonicalUpcased(const RegKey* key);
    static reg::Status SplitRelative(std::u16string_view relative, std::vector<std::u16string_view>* names);
    static void DropVolatileBelow(RegKey* key, std::vector<std::unique_ptr<RegKey>>* dropped);

    std::unique_ptr<RegKey> roots_[kRootCount];
    std::unordered_map<KeyId, RegKey*> keys_;
    KeyId next_id_ = 1;
    std::map<std::pair<std::u16string, RegFailOp>, reg::Status> failures_;
    // A driver saving its settings opens the same key by its full path once for every value;
    // the walk from the root is skipped while the key that path found last still exists.
    std::u16string remembered_path_;
    KeyId remembered_ = kNoKey;
    // Scratch for upper-casing a value name to look it up.
    std::u16string upcased_;
};

// Maps a kernel object path ("\Registry\Machine\..." or "\Registry\User\...", prefixes in any
// case) to a hive path; false for any other path.
bool KernelPathToHivePath(std::u16string_view kernel_path, std::u16string* hive_path);

}  // namespace sim
