/*
 * An in-memory registry hive: a fixed set of root keys, each owning a tree of RegKey nodes whose
 * subkeys stay sorted by case-insensitive name and whose values stay in the order they were first
 * set, with an upcased-name index beside them. Every key gets an id from Register that is recorded
 * in keys_; callers hold KeyIds, and Resolve maps them back, telling never-issued ids from deleted
 * keys. Path calls run ParsePath, then Walk or CreateFrom, and the last path that succeeded is
 * remembered so a repeated path skips parsing. Injected failures are keyed by upcased canonical
 * path and operation, and are checked before a key is opened, created, deleted or its values
 * changed.
 */
#include "sim/registry_hive.h"

#include <algorithm>

namespace sim {

namespace {

// Each root's full name and its short alias; ParsePath accepts either, compared
// case-insensitively, while InjectFailure and Path always use the full name.
struct RootSpelling {
    const char16_t* name;
    const char16_t* short_name;
};
// The index into this table is the root index everywhere; KernelPathToHivePath depends on index 0
// being the local machine root and index 1 the users root.
constexpr RootSpelling kRoots[RegistryHive::kRootCount] = {
    {u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {u"HKEY_USERS", u"HKU"},
    {u"HKEY_CURRENT_CONFIG", u"HKCC"},
};

// Counts the keys from `key` up to, but not including, the first root, so a root has depth 0 and a
// key directly under a root has depth 1; `key` must sit under a root.
size_t Depth(const RegKey* key) {
    size_t depth = 0;
    for (const RegKey* k = key; !k->is_root(); k = k->parent()) ++depth;
    return depth;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RegKey

size_t RegKey::LowerBound(std::u16string_view name) const {
    // Binary search that is only correct while subkeys_ stays sorted by reg::CompareNames; the
    // index it returns is where `name` is or would be inserted, which is how CreateFrom keeps the
    // order.
    auto it = std::lower_bound(subkeys_.begin(), subkeys_.end(), name,
                               [](const std::unique_ptr<RegKey>& k, std::u16string_view n) {
                                   return reg::CompareNames(k->name_, n) < 0;
                               });
    return static_cast<size_t>(it - subkeys_.begin());
}

const RegKey* RegKey::FindSubKey(std::u16string_view name) const {
    size_t i = LowerBound(name);
    // The lower bound only says where the name would go, so an equal-name check is still needed
    // before it counts as found.
    if (i < subkeys_.size() && reg::EqualNames(subkeys_[i]->name_, name)) return subkeys_[i].get();
    return nullptr;
}

size_t RegKey::ValueAt(std::u16string_view name) const {
    // Returns values_.size() as the not-found mark, which relies on value_index_ holding the
    // current position of every value.
    auto it = value_index_.find(reg::UpcaseName(name));
    return it == value_index_.end() ? values_.size() : it->second;
}

void RegKey::IndexValues() {
    // Rebuilt from scratch because an erase shifts the position of every later value.
    value_index_.clear();
    for (size_t i = 0; i < values_.size(); ++i) value_index_.emplace(reg::UpcaseName(values_[i].name), i);
}

const RegKey::NamedValue* RegKey::FindValue(std::u16string_view name) const {
    size_t i = ValueAt(name);
    return i < values_.size() ? &values_[i] : nullptr;
}

// Two passes: the first sums each name plus one separator per ancestor, the second copies names in
// from the end into a string prefilled with backslashes. For "A" under HKEY_USERS the length is 1
// + 10 + 1 = 12; "A" lands at 11, end drops to 10, the root lands at 0..9, and the prefilled
// backslash at 10 is the separator.
std::u16string RegKey::Path() const {
    // Built from the end in one piece: the kernel asks for the path of every key it opens.
    size_t length = name_.size();
    for (const RegKey* k = parent_; k != nullptr; k = k->parent_) length += k->name_.size() + 1;
    std::u16string path(length, u'\\');
    size_t end = length;
    for (const RegKey* k = this; k != nullptr; k = k->parent_) {
        end -= k->name_.size();
        k->name_.copy(path.data() + end, k->name_.size());
        if (end > 0) --end;
    }
    return path;
}

// ---------------------------------------------------------------------------------------------
// Construction, ids

RegistryHive::RegistryHive() {
    // Roots are registered first and keep their ids for the hive's life; ReplaceContents swaps
    // only what is below them.
    for (size_t i = 0; i < kRootCount; ++i) {
        roots_[i] = std::make_unique<RegKey>();
        roots_[i]->name_ = kRoots[i].name;
        Register(roots_[i].get());
    }
}

RegistryHive::~RegistryHive() = default;

const char16_t* RegistryHive::RootName(size_t index) {
    // An index past the roots yields an empty name rather than reading past the table.
    return index < kRootCount ? kRoots[index].name : u"";
}

void RegistryHive::Register(RegKey* key) {
    // Ids only grow and are never reused, so a KeyId whose key was deleted can never come to name
    // a different key.
    key->id_ = next_id_++;
    keys_[key->id_] = key;
}

void RegistryHive::Unregister(RegKey* key) {
    // Only drops the ids of the key and its whole subtree; the RegKey objects stay owned by their
    // parent's subkeys_ and are freed by whoever erases them.
    keys_.erase(key->id_);
    for (auto& sub : key->subkeys_) Unregister(sub.get());
}

RegKey* RegistryHive::Resolve(KeyId key, reg::Status* status) const {
    // An id never handed out is an invalid handle, while an id that was issued but is no longer in
    // keys_ belongs to a deleted key.
    if (key == kNoKey || key >= next_id_) {
        *status = reg::kInvalidHandle;
        return nullptr;
    }
    auto it = keys_.find(key);
    if (it == keys_.end()) {
        *status = reg::kKeyDeleted;
        return nullptr;
    }
    *status = reg::kSuccess;
    return it->second;
}

const RegKey* RegistryHive::Key(KeyId key, reg::Status* status) const {
    reg::Status s;
    const RegKey* k = Resolve(key, &s);
    // Unlike Resolve, the status pointer is optional here.
    if (status != nullptr) *status = s;
    return k;
}

// ---------------------------------------------------------------------------------------------
// Paths

reg::Status RegistryHive::SplitRelative(std::u16string_view relative,
                                        std::vector<std::u16string_view>* names) {
    names->clear();
    // An empty relative path names the base key itself, so callers get no names and act on the
    // base.
    if (relative.empty()) return reg::kSuccess;
    // Room for the depth of an ordinary path at once.
    names->reserve(16);
    size_t start = 0;
    while (true) {
        size_t end = relative.find(u'\\', start);
        std::u16string_view part =
            relative.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (!reg::IsValidKeyName(part)) return reg::kNameInvalid;
        // The views point into `relative`, which must outlive `names`.
        names->push_back(part);
        // Checked after the push, so exactly kMaxDepth names pass and one more is refused.
        if (names->size() > reg::kMaxDepth) return reg::kNameInvalid;
        if (end == std::u16string_view::npos) return reg::kSuccess;
        start = end + 1;
    }
}

reg::Status RegistryHive::ParsePath(std::u16string_view path, size_t* root,
                                    std::vector<std::u16string_view>* names) {
    // The root is the text before the first backslash: "HKLM\Software\Test" gives root 0 and names
    // {"Software", "Test"}.
    size_t sep = path.find(u'\\');
    std::u16string_view root_name = path.substr(0, sep);
    size_t found = kRootCount;
    for (size_t i = 0; i < kRootCount; ++i) {
        if (reg::EqualNames(root_name, kRoots[i].name) || reg::EqualNames(root_name, kRoots[i].short_name)) {
            found = i;
        }
    }
    // An empty root name, as in "" or "\Software", is an invalid name; a non-empty unknown one is
    // a missing path.
    if (found == kRootCount) return root_name.empty() ? reg::kNameInvalid : reg::kPathNotFound;
    *root = found;
    if (sep == std::u16string_view::npos) {
        names->clear();
        return reg::kSuccess;
    }
    std::u16string_view rest = path.substr(sep + 1);
    // "ROOT\" has an empty last name: refused like any other empty name.
    if (rest.empty()) return reg::kNameInvalid;
    return SplitRelative(rest, names);
}

RegKey* RegistryHive::Walk(RegKey* from, const std::vector<std::u16string_view>& names) const {
    RegKey* cur = from;
    for (auto name : names) {
        // The const_cast is there because FindSubKey is const while the hive owns its keys
        // mutably; with no names the start key itself is returned.
        cur = const_cast<RegKey*>(cur->FindSubKey(name));
        if (cur == nullptr) return nullptr;
    }
    return cur;
}

const RegKey* RegistryHive::FindKey(std::u16string_view path) const {
    size_t root;
    std::vector<std::u16string_view> names;
    // Any parse error, whatever its status, surfaces here as no key.
    if (!reg::Succeeded(ParsePath(path, &root, &names))) return nullptr;
    return Walk(roots_[root].get(), names);
}

std::u16string RegistryHive::CanonicalUpcased(const RegKey* key) {
    // Key paths always begin with the root's full name, so this upcased path has the same form
    // InjectFailure stores.
    return reg::UpcaseName(key->Path());
}

// ---------------------------------------------------------------------------------------------
// Failure injection

void RegistryHive::InjectFailure(std::u16string_view path, RegFailOp op, reg::Status status) {
    size_t root;
    std::vector<std::u16string_view> names;
    std::u16string canonical;
    // A path is normalised to the full root name so "hklm\Software" and
    // "HKEY_LOCAL_MACHINE\SOFTWARE" end up as the same upcased entry; a path that does not parse
    // is stored as given.
    if (reg::Succeeded(ParsePath(path, &root, &names))) {
        canonical = kRoots[root].name;
        for (auto n : names) canonical += u'\\' + std::u16string(n);
    } else {
        canonical = path;
    }
    failures_[{reg::UpcaseName(canonical), op}] = status;
}

void RegistryHive::InjectFailure(std::string_view path, RegFailOp op, reg::Status status) {
    InjectFailure(reg::Utf16(path), op, status);
}

void RegistryHive::ClearFailure(std::string_view path, RegFailOp op) {
    // Injection normalises the path; clearing reuses it so both spellings meet.
    InjectFailure(path, op, reg::kSuccess);
    // This also removes any other entry that was injected with kSuccess, which had no effect
    // anyway.
    std::erase_if(failures_, [](const auto& f) { return f.second == reg::kSuccess; });
}

void RegistryHive::ClearFailures() {
    failures_.clear();
}

reg::Status RegistryHive::InjectedAt(std::u16string path_upcased, RegFailOp op) const {
    auto it = failures_.find({std::move(path_upcased), op});
    return it == failures_.end() ? reg::kSuccess : it->second;
}

reg::Status RegistryHive::Injected(const RegKey* key, RegFailOp op) const {
    // Skips building the key's path whenever no failure is injected.
    if (failures_.empty()) return reg::kSuccess;
    return InjectedAt(CanonicalUpcased(key), op);
}

// ---------------------------------------------------------------------------------------------
// Keys

reg::Status RegistryHive::CreateFrom(RegKey* base, std::vector<std::u16string_view> names, bool is_volatile,
                                     KeyId* key, bool* created) {
    // The depth limit covers the whole resulting path, existing keys included: a base at depth 2
    // with 3 names gives 5, compared against kMaxDepth.
    if (Depth(base) + names.size() > reg::kMaxDepth) return reg::kNameInvalid;
    RegKey* cur = base;
    size_t i = 0;
    // Walks the part of the path that already exists; `i` ends at the first missing name, with
    // `cur` the deepest existing key.
    for (; i < names.size(); ++i) {
        RegKey* next = const_cast<RegKey*>(cur->FindSubKey(names[i]));
        if (next == nullptr) break;
        cur = next;
    }
    if (i == names.size()) return OpenExisting(cur, RegFailOp::Create, key, created);
    // A new chain is all volatile or all not, so only the existing parent needs this check.
    if (cur->volatile_ && !is_volatile) return reg::kChildMustBeVolatile;
    // Every key that would be made must be allowed before the first is made, so a failure
    // leaves no half-built path behind.
    if (!failures_.empty()) {
        std::u16string path = CanonicalUpcased(cur);
        for (size_t k = i; k < names.size(); ++k) {
            path += u'\\';
            path += reg::UpcaseName(names[k]);
            reg::Status s = InjectedAt(path, RegFailOp::Create);
            if (!reg::Succeeded(s)) return s;
        }
    }
    for (; i < names.size(); ++i) {
        // Each new key is registered and inserted at its sorted place; after the first, each new
        // parent has no other children, so its insert position is 0.
        auto fresh = std::make_unique<RegKey>();
        fresh->name_ = names[i];
        fresh->volatile_ = is_volatile;
        fresh->parent_ = cur;
        Register(fresh.get());
        size_t at = cur->LowerBound(names[i]);
        RegKey* raw = fresh.get();
        cur->subkeys_.insert(cur->subkeys_.begin() + static_cast<ptrdiff_t>(at), std::move(fresh));
        cur = raw;
    }
    if (key != nullptr) *key = cur->id_;
    if (created != nullptr) *created = true;
    return reg::kSuccess;
}

reg::Status RegistryHive::OpenExisting(RegKey* k, RegFailOp op, KeyId* key, bool* created) const {
    // A create call that names an existing key still counts as a create, and opens it.
    if (op == RegFailOp::Create) {
        reg::Status s = Injected(k, RegFailOp::Create);
        if (!reg::Succeeded(s)) return s;
    }
    reg::Status s = Injected(k, RegFailOp::Open);
    if (!reg::Succeeded(s)) return s;
    if (key != nullptr) *key = k->id_;
    if (created != nullptr) *created = false;
    return reg::kSuccess;
}

RegKey* RegistryHive::Remembered(std::u16string_view path) const {
    // A one-entry cache keyed by the exact path text as reg::SameUnits compares it; it yields
    // nothing once the remembered key has been deleted, including by ReplaceContents, which
    // unregisters its old keys.
    if (remembered_ == kNoKey || !reg::SameUnits(path, remembered_path_)) return nullptr;
    auto it = keys_.find(remembered_);
    return it == keys_.end() ? nullptr : it->second;
}

void RegistryHive::Remember(std::u16string_view path, reg::Status s, const KeyId* key) {
    // Only a success that produced an id is remembered, so a failed lookup is retried in full next
    // time.
    if (!reg::Succeeded(s) || key == nullptr) return;
    remembered_path_.assign(path);
    remembered_ = *key;
}

reg::Status RegistryHive::OpenFrom(RegKey* base, const std::vector<std::u16string_view>& names, KeyId* key) {
    RegKey* found = Walk(base, names);
    if (found == nullptr) return reg::kNotFound;
    reg::Status s = Injected(found, RegFailOp::Open);
    if (!reg::Succeeded(s)) return s;
    if (key != nullptr) *key = found->id_;
    return reg::kSuccess;
}

reg::Status RegistryHive::CreateKey(std::u16string_view path, bool is_volatile, KeyId* key, bool* created) {
    // The cached key still goes through OpenExisting, so injected failures apply to it too;
    // is_volatile is ignored for an existing key here, just as CreateFrom ignores it.
    if (RegKey* k = Remembered(path)) return OpenExisting(k, RegFailOp::Create, key, created);
    size_t root;
    std::vector<std::u16string_view> names;
    reg::Status s = ParsePath(path, &root, &names);
    if (!reg::Succeeded(s)) return s;
    KeyId id = kNoKey;
    s = CreateFrom(roots_[root].get(), std::move(names), is_volatile, &id, created);
    Remember(path, s, &id);
    // `id` is a local so the caller's KeyId is written only on success.
    if (key != nullptr && reg::Succeeded(s)) *key = id;
    return s;
}

reg::Status RegistryHive::OpenKey(std::u16string_view path, KeyId* key) {
    if (RegKey* k = Remembered(path)) return OpenExisting(k, RegFailOp::Open, key, nullptr);
    size_t root;
    std::vector<std::u16string_view> names;
    reg::Status s = ParsePath(path, &root, &names);
    if (!reg::Succeeded(s)) return s;
    KeyId id = kNoKey;
    s = OpenFrom(roots_[root].get(), names, &id);
    Remember(path, s, &id);
    if (key != nullptr && reg::Succeeded(s)) *key = id;
    return s;
}

reg::Status RegistryHive::CreateSubKey(KeyId parent, std::u16string_view relative, bool is_volatile,
                                       KeyId* key, bool* created) {
    reg::Status s;
    RegKey* base = Resolve(parent, &s);
    if (base == nullptr) return s;
    std::vector<std::u16string_view> names;
    s = SplitRelative(relative, &names);
    if (!reg::Succeeded(s)) return s;
    // An empty relative path reaches CreateFrom with no names and so opens `parent` itself as an
    // existing key.
    return CreateFrom(base, std::move(names), is_volatile, key, created);
}

reg::Status RegistryHive::OpenSubKey(KeyId parent, std::u16string_view relative, KeyId* key) {
    reg::Status s;
    RegKey* base = Resolve(parent, &s);
    if (base == nullptr) return s;
    std::vector<std::u16string_view> names;
    s = SplitRelative(relative, &names);
    if (!reg::Succeeded(s)) return s;
    return OpenFrom(base, names, key);
}

reg::Status RegistryHive::CheckDeletable(const RegKey* key) const {
    // Roots can never be deleted; this also guarantees DeleteTree's key has a parent.
    if (key->is_root()) return reg::kAccessDenied;
    return Injected(key, RegFailOp::Delete);
}

reg::Status RegistryHive::DeleteKey(KeyId key) {
    reg::Status s;
    RegKey* k = Resolve(key, &s);
    if (k == nullptr) return s;
    // Only a key with no subkeys; DeleteTree then repeats the deletability check on that one key.
    if (!k->subkeys_.empty()) return reg::kCannotDelete;
    s = CheckDeletable(k);
    if (!reg::Succeeded(s)) return s;
    return DeleteTree(key);
}

reg::Status RegistryHive::DeleteTree(KeyId key) {
    reg::Status s;
    RegKey* k = Resolve(key, &s);
    if (k == nullptr) return s;
    // Every key in the subtree is checked before anything is removed, so one injected Delete
    // failure leaves the whole subtree in place.
    std::vector<const RegKey*> pending{k};
    while (!pending.empty()) {
        const RegKey* cur = pending.back();
        pending.pop_back();
        s = CheckDeletable(cur);
        if (!reg::Succeeded(s)) return s;
        for (const auto& sub : cur->subkeys_) pending.push_back(sub.get());
    }
    Unregister(k);
    auto& siblings = k->parent_->subkeys_;
    // Erasing the owning unique_ptr frees the subtree, whose ids Unregister has already dropped.
    std::erase_if(siblings, [k](const std::unique_ptr<RegKey>& p) { return p.get() == k; });
    return reg::kSuccess;
}

reg::Status RegistryHive::DeleteKey(std::u16string_view path) {
    size_t root;
    std::vector<std::u16string_view> names;
    reg::Status s = ParsePath(path, &root, &names);
    if (!reg::Succeeded(s)) return s;
    RegKey* k = Walk(roots_[root].get(), names);
    return k == nullptr ? reg::kNotFound : DeleteKey(k->id_);
}

reg::Status RegistryHive::DeleteTree(std::u16string_view path) {
    size_t root;
    std::vector<std::u16string_view> names;
    reg::Status s = ParsePath(path, &root, &names);
    if (!reg::Succeeded(s)) return s;
    RegKey* k = Walk(roots_[root].get(), names);
    return k == nullptr ? reg::kNotFound : DeleteTree(k->id_);
}

void RegistryHive::DropVolatileBelow(RegKey* key, std::vector<std::unique_ptr<RegKey>>* dropped) {
    auto& subs = key->subkeys_;
    for (auto it = subs.begin(); it != subs.end();) {
        // A volatile key is taken whole with its subtree, since CreateFrom lets only volatile keys
        // sit below a volatile key; a non-volatile one is searched further.
        if ((*it)->volatile_) {
            // Moved into `dropped` so the objects stay alive until DropVolatile has unregistered
            // them.
            dropped->push_back(std::move(*it));
            it = subs.erase(it);
        } else {
            DropVolatileBelow(it->get(), dropped);
            ++it;
        }
    }
}

void RegistryHive::DropVolatile() {
    std::vector<std::unique_ptr<RegKey>> dropped;
    for (auto& root : roots_) DropVolatileBelow(root.get(), &dropped);
    // The dropped keys are freed when `dropped` goes out of scope, after their ids are gone.
    for (auto& k : dropped) Unregister(k.get());
}

// ---------------------------------------------------------------------------------------------
// Values

reg::Status RegistryHive::SetValue(KeyId key, std::u16string_view name, uint32_t type,
                                   std::span<const uint8_t> data) {
    reg::Status s;
    RegKey* k = Resolve(key, &s);
    if (k == nullptr) return s;
    // Checks run in this order: handle, name, size, then injected failure, and nothing is changed
    // until all pass.
    if (!reg::IsValidValueName(name)) return reg::kInvalidParameter;
    if (data.size() > reg::kMaxValueBytes) return reg::kInsufficientResources;
    s = Injected(k, RegFailOp::SetValue);
    if (!reg::Succeeded(s)) return s;
    // An existing value keeps its place and the case of its name, as on the target.
    upcased_.assign(name);
    for (char16_t& c : upcased_) c = reg::Upcase(c);
    auto at = k->value_index_.find(upcased_);
    if (at != k->value_index_.end()) {
        RegValue& v = k->values_[at->second].value;
        v.type = type;
        v.data.assign(data.begin(), data.end());
        return reg::kSuccess;
    }
    // A new value's index entry is its position at the end, where the push that follows puts it.
    k->value_index_.emplace(upcased_, k->values_.size());
    k->values_.push_back({std::u16string(name), RegValue{type, std::vector<uint8_t>(data.begin(), data.end())}});
    return reg::kSuccess;
}

reg::Status RegistryHive::QueryValue(KeyId key, std::u16string_view name, RegValue* value) const {
    reg::Status s;
    const RegKey* k = Resolve(key, &s);
    if (k == nullptr) return s;
    const auto* v = k->FindValue(name);
    if (v == nullptr) return reg::kNotFound;
    if (value != nullptr) *value = v->value;
    return reg::kSuccess;
}

reg::Status RegistryHive::DeleteValue(KeyId key, std::u16string_view name) {
    reg::Status s;
    RegKey* k = Resolve(key, &s);
    if (k == nullptr) return s;
    // Deleting a value is governed by the SetValue failure, as there is no separate operation for
    // it.
    s = Injected(k, RegFailOp::SetValue);
    if (!reg::Succeeded(s)) return s;
    size_t at = k->ValueAt(name);
    if (at == k->values_.size()) return reg::kNotFound;
    k->values_.erase(k->values_.begin() + static_cast<ptrdiff_t>(at));
    // The values after it moved up one place.
    k->IndexValues();
    return reg::kSuccess;
}

// ---------------------------------------------------------------------------------------------
// Enumeration and information

reg::Status RegistryHive::EnumerateKey(KeyId key, size_t index, std::u16string* name) const {
    reg::Status s;
    const RegKey* k = Resolve(key, &s);
    if (k == nullptr) return s;
    // Subkeys come in sorted name order and values in set order; an index past the end reports no
    // more entries.
    if (index >= k->subkeys_.size()) return reg::kNoMoreEntries;
    if (name != nullptr) *name = k->subkeys_[index]->name_;
    return reg::kSuccess;
}

reg::Status RegistryHive::EnumerateValue(KeyId key, size_t index, std::u16string* name,
                                         RegValue* value) const {
    reg::Status s;
    const RegKey* k = Resolve(key, &s);
    if (k == nullptr) return s;
    if (index >= k->values_.size()) return reg::kNoMoreEntries;
    if (name != nullptr) *name = k->values_[index].name;
    if (value != nullptr) *value = k->values_[index].value;
    return reg::kSuccess;
}

reg::Status RegistryHive::IsVolatile(KeyId key, bool* is_volatile) const {
    reg::Status s;
    const RegKey* k = Resolve(key, &s);
    if (k == nullptr) return s;
    *is_volatile = k->volatile_;
    return reg::kSuccess;
}

reg::Status RegistryHive::KeyPath(KeyId key, std::u16string* path) const {
    reg::Status s;
    const RegKey* k = Resolve(key, &s);
    if (k == nullptr) return s;
    *path = k->Path();
    return reg::kSuccess;
}

// ---------------------------------------------------------------------------------------------
// Whole hive

void RegistryHive::ReplaceContents(RegistryHive&& other) {
    // Guarding against self-moves, which would otherwise unregister and then lose this hive's own
    // keys.
    if (&other == this) return;
    for (size_t i = 0; i < kRootCount; ++i) {
        RegKey* mine = roots_[i].get();
        RegKey* theirs = other.roots_[i].get();
        // The old keys lose their ids, so KeyIds into them now resolve as deleted, and they are
        // freed when subkeys_ is overwritten on the next line.
        for (auto& sub : mine->subkeys_) Unregister(sub.get());
        mine->subkeys_ = std::move(theirs->subkeys_);
        mine->values_ = std::move(theirs->values_);
        mine->value_index_ = std::move(theirs->value_index_);
        theirs->subkeys_.clear();
        theirs->values_.clear();
        theirs->value_index_.clear();
        for (auto& sub : mine->subkeys_) {
            // Only top-level keys need a new parent; deeper keys still point at parents inside the
            // moved tree.
            sub->parent_ = mine;
            std::vector<RegKey*> pending{sub.get()};
            while (!pending.empty()) {
                RegKey* cur = pending.back();
                pending.pop_back();
                // The moved keys get fresh ids from this hive, so KeyIds obtained from `other` do
                // not carry over.
                Register(cur);
                for (auto& s : cur->subkeys_) pending.push_back(s.get());
            }
        }
    }
    // What is left of `other` is its bare roots.
    other.keys_.clear();
    // `other` keeps its root objects and their ids, so its root handles still resolve.
    for (auto& root : other.roots_) other.keys_[root->id_] = root.get();
}

// ---------------------------------------------------------------------------------------------
// UTF-8 conveniences

reg::Status RegistryHive::CreateKey(std::string_view path, bool is_volatile) {
    return CreateKey(reg::Utf16(path), is_volatile);
}

reg::Status RegistryHive::DeleteKey(std::string_view path) {
    return DeleteKey(std::u16string_view(reg::Utf16(path)));
}

reg::Status RegistryHive::DeleteTree(std::string_view path) {
    return DeleteTree(std::u16string_view(reg::Utf16(path)));
}

bool RegistryHive::KeyExists(std::string_view path) const {
    return FindKey(reg::Utf16(path)) != nullptr;
}

std::optional<bool> RegistryHive::KeyIsVolatile(std::string_view path) const {
    const RegKey* k = FindKey(reg::Utf16(path));
    if (k == nullptr) return std::nullopt;
    return k->is_volatile();
}

reg::Status RegistryHive::SetValue(std::string_view path, std::string_view name, uint32_t type,
                                   std::span<const uint8_t> data) {
    KeyId key = kNoKey;
    // The key is created, non-volatile, when it does not exist yet, so setting a value can build
    // its whole path.
    reg::Status s = CreateKey(reg::Utf16(path), false, &key);
    if (!reg::Succeeded(s)) return s;
    return SetValue(key, reg::Utf16(name), type, data);
}

reg::Status RegistryHive::SetDword(std::string_view path, std::string_view name, uint32_t value) {
    return SetValue(path, name, reg::kDword, reg::DwordBytes(value));
}

reg::Status RegistryHive::SetQword(std::string_view path, std::string_view name, uint64_t value) {
    return SetValue(path, name, reg::kQword, reg::QwordBytes(value));
}

reg::Status RegistryHive::SetString(std::string_view path, std::string_view name, std::string_view text,
                                    uint32_t type) {
    return SetValue(path, name, type, reg::SzBytes(reg::Utf16(text)));
}

std::optional<RegValue> RegistryHive::GetValue(std::string_view path, std::string_view name) const {
    const RegKey* k = FindKey(reg::Utf16(path));
    if (k == nullptr) return std::nullopt;
    const auto* v = k->FindValue(reg::Utf16(name));
    if (v == nullptr) return std::nullopt;
    return v->value;
}

std::optional<uint32_t> RegistryHive::GetDword(std::string_view path, std::string_view name) const {
    auto v = GetValue(path, name);
    if (!v || v->type != reg::kDword || v->data.size() != 4) return std::nullopt;
    // The bytes are little-endian; the last is widened before its shift so a top byte of 0x80 or
    // more does not overflow int. Bytes 2a 00 00 00 give 42.
    return static_cast<uint32_t>(v->data[0] | v->data[1] << 8 | v->data[2] << 16 |
                                 static_cast<uint32_t>(v->data[3]) << 24);
}

std::optional<std::string> RegistryHive::GetString(std::string_view path, std::string_view name) const {
    auto v = GetValue(path, name);
    if (!v || (v->type != reg::kSz && v->type != reg::kExpandSz)) return std::nullopt;
    std::u16string units = reg::CodeUnits(v->data);
    // The text ends at its terminating zero; a value stored without one is taken whole.
    size_t end = units.find(u'\0');
    if (end != std::u16string::npos) units.resize(end);
    return reg::Utf8(units);
}

std::vector<std::string> RegistryHive::SubKeyNames(std::string_view path) const {
    std::vector<std::string> out;
    if (const RegKey* k = FindKey(reg::Utf16(path))) {
        for (const auto& s : k->subkeys()) out.push_back(reg::Utf8(s->name()));
    }
    return out;
}

std::vector<std::string> RegistryHive::ValueNames(std::string_view path) const {
    std::vector<std::string> out;
    if (const RegKey* k = FindKey(reg::Utf16(path))) {
        for (const auto& v : k->values()) out.push_back(reg::Utf8(v.name));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

bool KernelPathToHivePath(std::u16string_view kernel_path, std::u16string* hive_path) {
    struct Mapping {
        std::u16string_view prefix;
        size_t root;
    };
    static constexpr Mapping kMappings[] = {{u"\\Registry\\Machine", 0}, {u"\\Registry\\User", 1}};
    for (const auto& m : kMappings) {
        if (kernel_path.size() < m.prefix.size()) continue;
        if (!reg::EqualNames(kernel_path.substr(0, m.prefix.size()), m.prefix)) continue;
        std::u16string_view rest = kernel_path.substr(m.prefix.size());
        // The prefix must end at a backslash or at the end, so "\Registry\Machinery" is not taken
        // as the machine root.
        if (!rest.empty() && rest[0] != u'\\') continue;
        const std::u16string_view root = RegistryHive::RootName(m.root);
        hive_path->reserve(root.size() + rest.size());
        // The root's full name replaces the prefix: "\Registry\Machine\Software" becomes
        // "HKEY_LOCAL_MACHINE\Software"; on a false return hive_path is left untouched.
        hive_path->assign(root);
        hive_path->append(rest);
        return true;
    }
    return false;
}

}  // namespace sim
