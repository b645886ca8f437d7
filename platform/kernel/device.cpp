// Device objects, the object namespace (device names and symbolic links), device stacks,
// device interfaces, device properties, target-device-change notifications and the OS version.
#include "platform/kernel/device.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/registry.h"

namespace kern {

namespace {

using detail::Sched;
using detail::Violation;

// The largest device extension we hand out; anything larger is a caller's arithmetic gone wrong.
constexpr uint32_t kMaxExtension = 1u << 20;
// A custom notification carries a few words; a size beyond this is garbage.
constexpr uint32_t kMaxNotificationSize = 4096;
// How many links Resolve follows in one chain before it gives up and returns nullptr. A link that
// leads back to itself, directly or through other links, therefore ends the lookup instead of
// recursing without end.
constexpr int kMaxLinkDepth = 16;
// Device type that CreatePhysicalDevice gives to every physical device object it makes.
constexpr uint32_t kPdoDeviceType = 0x22;

// Bookkeeping kept beside each DeviceObject. The object's kernel field points here, and Record
// finds it by the object's address. deleted marks a device that DeleteDevice has dropped while it
// still waits for its last reference. pnp_index stays -1 unless CreatePhysicalDevice sets it, and
// every Plug and Play entry below checks it.
struct DeviceRecord {
    std::u16string name;  // as created; empty for an unnamed device
    bool exclusive = false;
    bool deleted = false;
    // Physical device objects of the Plug and Play glue.
    int pnp_index = -1;
    // A zero-separated list of ids. CreatePhysicalDevice names the instance after the first one,
    // and GetDeviceProperty returns the list with a closing zero.
    std::u16string hardware_id;
    std::u16string instance_path;  // "PCI\VEN_...\<index>"
};

// Owns one device's object, record and extension together, so their addresses stay fixed while the
// holder lives. The extension is an array of max_align_t, so a driver's extension is aligned for
// any fundamental type.
struct DeviceHolder {
    DeviceObject object;
    DeviceRecord record;
    std::unique_ptr<std::max_align_t[]> extension;
};

// One entry of the object namespace: either a device name that points at its device, or a link
// whose target is looked up again on every resolve. DeviceState::names keys it by the folded
// canonical name, so lookups ignore ASCII case while name keeps the spelling given.
struct NameEntry {
    std::u16string name;  // as created (canonical prefix)
    DeviceObject* device = nullptr;
    std::u16string target;  // links only
    bool is_link = false;
    bool from_interface = false;  // made by SetDeviceInterfaceState; only it removes the link
};

// One interface registration, identified by instance path, class and reference string (compared
// without case). link is the name handed to the driver, key_path the registry key it was stored
// under, and enabled whether link is currently in the namespace.
struct InterfaceRecord {
    DeviceObject* pdo = nullptr;  // nullptr while the device is gone
    std::u16string instance_path;
    Guid interface_class{};
    std::u16string reference;
    std::u16string link;
    std::u16string key_path;
    bool enabled = false;
};

// A spawned notification callback and the log serial it marks done; the shutdown hook waits on
// these.
struct PendingCallback {
    uint64_t serial;
    sim::Context* context;
};

// All of this file's state for one simulated machine, reached through State().
struct DeviceState : detail::MachineState<DeviceState> {
    // Owns every device object until FreeDevice erases it. Each key is the object's own address,
    // which lies inside its holder.
    std::unordered_map<const DeviceObject*, std::unique_ptr<DeviceHolder>> devices;
    // The device last found alive: requests go to the same few devices one after the other, and
    // each asks whether its device still exists. Cleared when that device is freed.
    const DeviceObject* last_alive = nullptr;
    // Because this is an ordered map, ObjectNames lists entries in folded-key order.
    std::map<std::u16string, NameEntry> names;  // by folded canonical name
    // Records are never removed. When a device goes, its records only lose their pdo, so a later
    // registration from the same instance finds them again.
    std::vector<InterfaceRecord> interfaces;
    // Buffers that RegisterDeviceInterface handed out and FreeUnicodeString has not yet freed. The
    // destructor frees whatever is left, and OutstandingInterfaceStrings reports the count.
    std::set<char16_t*> strings;
    // Parallel to log_serials: log_serials[k] is the serial of log[k]. A finished callback
    // searches that list to mark its own entry.
    std::vector<inspect::DeviceChangeRecord> log;
    std::vector<uint64_t> log_serials;
    // Starts at 1 and only grows, so each logged notification gets a distinct serial.
    uint64_t next_serial = 1;
    std::vector<PendingCallback> callbacks;
    // Returned by GetVersion until SetOsVersion replaces it.
    OsVersion version{10, 0, 19045};
    // Incremented before CreateDevice runs, so a failed creation still uses up its number and no
    // name is reused.
    uint32_t next_pdo_number = 1;

    DeviceState() {
        // Notification callbacks still waiting at teardown get to run, as they would on a
        // machine that keeps running; one that is still stuck after a simulated second shows
        // as a leaked context.
        detail::Machine().OnShutdown([] {
            // Looks the state up again instead of capturing it, and does nothing if the extension
            // no longer exists.
            auto* s = detail::Machine().FindExtension<DeviceState>();
            if (s == nullptr) return;
            // Advances simulated time for at most one second. Each pass checks every recorded
            // callback and stops as soon as none is unfinished.
            sim::Nanos give_up = Sched().Now() + sim::kSecond;
            while (Sched().Now() < give_up) {
                bool waiting = false;
                for (auto& cb : s->callbacks) waiting = waiting || !cb.context->finished();
                if (!waiting) break;
                Sched().SpinPause();
            }
        });
    }
    // Frees interface strings that drivers never returned through FreeUnicodeString.
    ~DeviceState() {
        for (char16_t* p : strings) delete[] p;
    }
};

DeviceState& State() {
    return detail::StateOf<DeviceState>();
}

// Returns nullptr for a null pointer and for any address not in the map. Callers can therefore
// validate a device pointer by lookup before touching the object.
DeviceHolder* Holder(const DeviceObject* device) {
    if (device == nullptr) return nullptr;
    auto& devices = State().devices;
    auto it = devices.find(device);
    return it == devices.end() ? nullptr : it->second.get();
}

DeviceRecord* Record(const DeviceObject* device) {
    DeviceHolder* h = Holder(device);
    return h != nullptr ? &h->record : nullptr;
}

// Upper-cases ASCII letters only; every other code unit, including non-ASCII letters, compares as
// it is.
char16_t Fold(char16_t c) {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

std::u16string FoldAll(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = Fold(c);
    return out;
}

// For example, "\dosdevices\X" starts with "\DosDevices\" because each pair of code units is
// compared after folding.
bool StartsWithFolded(std::u16string_view s, std::u16string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (Fold(s[i]) != Fold(prefix[i])) return false;
    }
    return true;
}

// Equal sizes plus a full prefix match mean the whole strings match without regard to ASCII case.
bool EqualFolded(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && StartsWithFolded(a, b);
}

// "\DosDevices\" and "\GLOBAL??\" are other names of the "\??\" directory.
std::u16string Canonical(std::u16string_view name) {
    for (std::u16string_view alias :
         {std::u16string_view(u"\\DosDevices\\"), std::u16string_view(u"\\GLOBAL??\\")}) {
        if (StartsWithFolded(name, alias)) return u"\\??\\" + std::u16string(name.substr(alias.size()));
    }
    return std::u16string(name);
}

// Checks a counted string handed in by a caller and copies it out.
bool ReadString(const UnicodeString* s, std::u16string* out) {
    // Length is counted in bytes. An odd length, a length past MaximumLength, or a non-zero length
    // with a null buffer is refused. Length 10 copies 5 code units, and Length 0 gives an empty
    // string even with a null buffer.
    if (s == nullptr || (s->Length & 1) != 0 || s->Length > s->MaximumLength ||
        (s->Length > 0 && s->Buffer == nullptr)) {
        return false;
    }
    out->assign(s->Buffer, s->Length / 2);
    return true;
}

// A name an object may be created under: absolute, no empty component, no zero character,
// inside one of the two directories drivers create objects in.
NtStatus CheckNewName(const std::u16string& canonical) {
    // A trailing backslash would leave an empty last component, and a doubled one an empty middle
    // component.
    if (canonical.empty() || canonical[0] != u'\\' || canonical.back() == u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    if (canonical.find(char16_t(0)) != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
    if (canonical.find(u"\\\\") != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
    size_t last = canonical.rfind(u'\\');
    std::u16string dir = FoldAll(std::u16string_view(canonical).substr(0, last));
    if (dir != u"\\DEVICE" && dir != u"\\??") return STATUS_OBJECT_PATH_NOT_FOUND;
    return STATUS_SUCCESS;
}

// Follows links; a name that runs on past an object names that object with the rest as a
// remainder (what a create request passes to the device as its file name).
DeviceObject* Resolve(std::u16string_view name, std::u16string* remainder, int depth) {
    // Depth counts links followed so far, and a name past the limit resolves to nothing.
    if (depth > kMaxLinkDepth || name.empty()) return nullptr;
    std::u16string canonical = Canonical(name);
    std::u16string folded = FoldAll(canonical);
    auto& names = State().names;
    // Fold maps one code unit to one, so folded and canonical have equal lengths and cut indexes
    // both. The whole name is tried first, then shorter prefixes.
    size_t cut = canonical.size();
    for (;;) {
        auto it = names.find(folded.substr(0, cut));
        if (it != names.end()) {
            // For example, "\Device\Foo\bar" misses as a whole, then matches "\DEVICE\FOO" with
            // rest "\bar". rest keeps the caller's case.
            std::u16string rest = canonical.substr(cut);
            if (!it->second.is_link) {
                if (remainder != nullptr) *remainder = rest;
                return it->second.device;
            }
            // A link splices its target in front of the unmatched rest and resolves the result
            // afresh, one level deeper. The target is canonicalised again, so it may use an alias.
            return Resolve(it->second.target + rest, remainder, depth + 1);
        }
        if (cut == 0) return nullptr;
        size_t p = canonical.rfind(u'\\', cut - 1);
        // A cut at position 0 would leave an empty prefix, so the search ends there without a
        // match.
        if (p == std::u16string::npos || p == 0) return nullptr;
        cut = p;
    }
}

// Formats the usual braced 8-4-4-4-12 hex form, and upper picks the letter case. The ASCII result
// is widened one character per code unit.
std::u16string GuidText(const Guid& g, bool upper) {
    char buf[64];
    std::snprintf(buf, sizeof buf,
                  upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                        : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    std::u16string out;
    for (const char* p = buf; *p != 0; ++p) out.push_back(static_cast<char16_t>(*p));
    return out;
}

// Each byte becomes one code unit. Going through unsigned char maps bytes of 0x80 and above to
// 0x80–0xFF instead of sign-extended values.
std::u16string Widen(const char* s) {
    std::u16string out;
    for (; *s != 0; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
    return out;
}

// Linear search comparing the whole link without regard to case; the first matching record is
// returned.
InterfaceRecord* FindInterface(std::u16string_view link) {
    for (auto& i : State().interfaces) {
        if (EqualFolded(i.link, link)) return &i;
    }
    return nullptr;
}

// Reports a violation when the level is DISPATCH_LEVEL or higher. Callers then return
// STATUS_UNSUCCESSFUL without acting.
bool BelowDispatch(const char* what) {
    if (CurrentIrql() < DISPATCH_LEVEL) return true;
    Violation(std::string(what) + " called at level " + std::to_string(CurrentIrql()));
    return false;
}

// Stricter than BelowDispatch: only PASSIVE_LEVEL passes.
bool AtPassive(const char* what) {
    if (CurrentIrql() == PASSIVE_LEVEL) return true;
    Violation(std::string(what) + " called at level " + std::to_string(CurrentIrql()));
    return false;
}

// Does nothing unless enabled. The flag is what ties a record to its namespace entry, so disabling
// twice, or after the device went, leaves the namespace alone.
void DropInterfaceLink(InterfaceRecord& i) {
    if (!i.enabled) return;
    i.enabled = false;
    State().names.erase(FoldAll(Canonical(i.link)));
}

// Called when the last reference goes. It clears the DeviceAlive cache first, so DeviceAlive can
// never answer true from a pointer whose holder is gone. Erasing the holder destroys the object,
// its record and its extension.
void FreeDevice(const DeviceObject* device) {
    auto& st = State();
    if (st.last_alive == device) st.last_alive = nullptr;
    st.devices.erase(device);
}

}  // namespace

// ---- Device objects ----

NtStatus CreateDevice(DriverObject* driver, uint32_t extension_size, const UnicodeString* name,
                      uint32_t device_type, uint32_t characteristics, bool exclusive, DeviceObject** device) {
    // Parameter checks come before the level check, so bad arguments get INVALID_PARAMETER at any
    // level.
    if (driver == nullptr || device == nullptr || extension_size > kMaxExtension)
        return STATUS_INVALID_PARAMETER;
    if (!AtPassive("CreateDevice")) return STATUS_UNSUCCESSFUL;
    auto& st = State();
    std::u16string text;
    if (name != nullptr) {
        if (!ReadString(name, &text)) return STATUS_INVALID_PARAMETER;
    }
    // An empty name gives an unnamed device; only a named one is checked and entered in the
    // namespace.
    std::u16string canonical = Canonical(text);
    std::u16string key = FoldAll(canonical);
    if (!text.empty()) {
        NtStatus s = CheckNewName(canonical);
        if (!NtSuccess(s)) return s;
        // Keys are folded, so "\Device\foo" collides with an existing "\DEVICE\FOO", whether that
        // is a device or a link.
        if (st.names.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
    }
    auto holder = std::make_unique<DeviceHolder>();
    // The size is rounded up to whole max_align_t units. With a 16-byte max_align_t, 20 bytes
    // gives 2 units (32 bytes). 0 gives no extension and a null DeviceExtension.
    size_t units =
        (static_cast<size_t>(extension_size) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    if (units > 0) {
        holder->extension = std::make_unique<std::max_align_t[]>(units);
        // Value-initialising the array leaves the padding of each element as it was.
        std::memset(static_cast<void*>(holder->extension.get()), 0, units * sizeof(std::max_align_t));
    }
    DeviceObject* d = &holder->object;
    d->Driver = driver;
    d->DeviceExtension = units > 0 ? static_cast<void*>(holder->extension.get()) : nullptr;
    d->DeviceType = device_type;
    d->Characteristics = characteristics;
    // OpenDevice refuses a device with DEVICE_NOT_READY while this flag is set.
    // CreatePhysicalDevice clears it for its own devices.
    d->Flags = DO_DEVICE_INITIALIZING;
    // A device on its own counts one stack location; AttachDeviceToDeviceStack sets the top's
    // count plus one.
    d->StackSize = 1;
    d->kernel = &holder->record;
    holder->record.name = canonical;
    holder->record.exclusive = exclusive;
    // New devices go to the front of the driver's list.
    d->NextDevice = driver->DeviceList;
    driver->DeviceList = d;
    if (!text.empty()) {
        NameEntry e;
        e.name = canonical;
        e.device = d;
        st.names.emplace(key, std::move(e));
    }
    // d stays valid after the holder is moved, because the object lives inside the heap holder
    // that the map now owns.
    st.devices.emplace(d, std::move(holder));
    // The creator's reference; DeleteDevice drops it, and the object goes with the last one.
    detail::RegisterObject(d, [d] { FreeDevice(d); });
    *device = d;
    return STATUS_SUCCESS;
}

// Marks the record deleted and drops the creator's reference. The object stays in devices, and
// DeviceAlive still sees it, until FreeDevice runs.
void DeleteDevice(DeviceObject* device) {
    DeviceRecord* rec = Record(device);
    if (rec == nullptr) {
        Violation("DeleteDevice on a device object that does not exist");
        return;
    }
    if (rec->deleted) {
        Violation("device object deleted twice");
        return;
    }
    if (device->AttachedDevice != nullptr) {
        Violation("DeleteDevice on a device that another device is still attached to");
        return;
    }
    // This is reported but repaired anyway, so the lower device no longer points at a device that
    // is going away.
    if (device->LowerDevice != nullptr) {
        Violation("DeleteDevice on a device still attached to a lower device (DetachDevice first)");
        device->LowerDevice->AttachedDevice = nullptr;
        device->LowerDevice = nullptr;
    }
    // A queued DPC is only reported; deletion continues.
    if (device->DeviceDpc.queued) Violation("DeleteDevice on a device whose DPC is still queued");
    auto& st = State();
    // Each interface of a physical device loses its link and its device pointer. The record stays
    // so that a later registration from the same instance finds it.
    if (rec->pnp_index >= 0) {
        for (auto& i : st.interfaces) {
            if (i.pdo != device) continue;
            DropInterfaceLink(i);
            i.pdo = nullptr;
        }
    }
    // The name is freed at once, so a new device can take it while this one still waits for its
    // last reference.
    if (!rec->name.empty()) st.names.erase(FoldAll(rec->name));
    if (DriverObject* driver = device->Driver) {
        // Walking through a pointer to each link field unlinks the list head and inner nodes the
        // same way.
        for (DeviceObject** p = &driver->DeviceList; *p != nullptr; p = &(*p)->NextDevice) {
            if (*p == device) {
                *p = device->NextDevice;
                break;
            }
        }
    }
    device->NextDevice = nullptr;
    rec->deleted = true;
    detail::ReleaseObject(device);
}

// The link name must pass the same rules as a device name. The target must be absolute but need
// not exist, since it is only resolved at lookup.
NtStatus CreateSymbolicLink(const UnicodeString* link, const UnicodeString* target) {
    std::u16string link_text;
    std::u16string target_text;
    if (!ReadString(link, &link_text) || !ReadString(target, &target_text) || target_text.empty()) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!BelowDispatch("CreateSymbolicLink")) return STATUS_UNSUCCESSFUL;
    std::u16string canonical = Canonical(link_text);
    NtStatus s = CheckNewName(canonical);
    if (!NtSuccess(s)) return s;
    if (target_text[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    auto& names = State().names;
    std::u16string key = FoldAll(canonical);
    if (names.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
    NameEntry e;
    e.name = canonical;
    e.is_link = true;
    e.target = target_text;
    names.emplace(key, std::move(e));
    return STATUS_SUCCESS;
}

// Device names give TYPE_MISMATCH and unknown names give NAME_NOT_FOUND; both leave the namespace
// unchanged.
NtStatus DeleteSymbolicLink(const UnicodeString* link) {
    std::u16string text;
    if (!ReadString(link, &text)) return STATUS_INVALID_PARAMETER;
    if (!BelowDispatch("DeleteSymbolicLink")) return STATUS_UNSUCCESSFUL;
    auto& names = State().names;
    auto it = names.find(FoldAll(Canonical(text)));
    if (it == names.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!it->second.is_link) return STATUS_OBJECT_TYPE_MISMATCH;
    // An interface's link belongs to the interface; SetDeviceInterfaceState removes it.
    if (it->second.from_interface) return STATUS_ACCESS_DENIED;
    names.erase(it);
    return STATUS_SUCCESS;
}

// Attaches above the current top of target's stack, not target itself, and returns that top. If B
// already sits on A, attaching C to A links C above B, gives C B's StackSize plus one, and returns
// B.
DeviceObject* AttachDeviceToDeviceStack(DeviceObject* source, DeviceObject* target) {
    DeviceRecord* src = Record(source);
    DeviceRecord* tgt = Record(target);
    if (src == nullptr || tgt == nullptr) {
        Violation("AttachDeviceToDeviceStack with a device object that does not exist");
        return nullptr;
    }
    if (src->deleted || source->LowerDevice != nullptr || source->AttachedDevice != nullptr ||
        source == target) {
        Violation("AttachDeviceToDeviceStack with a source device that is deleted or already in a stack");
        return nullptr;
    }
    DeviceObject* top = target;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    // A stack whose top is going away takes no new devices.
    if (Record(top)->deleted) return nullptr;
    top->AttachedDevice = source;
    source->LowerDevice = top;
    source->StackSize = static_cast<int8_t>(top->StackSize + 1);
    // The larger of the two alignment requirements is kept.
    source->AlignmentRequirement = std::max(source->AlignmentRequirement, top->AlignmentRequirement);
    return top;
}

// Unlinks lower and its direct upper only; any devices above upper stay attached to it.
void DetachDevice(DeviceObject* lower) {
    if (Record(lower) == nullptr) {
        Violation("DetachDevice on a device object that does not exist");
        return;
    }
    DeviceObject* upper = lower->AttachedDevice;
    if (upper == nullptr) {
        Violation("DetachDevice on a device that nothing is attached to");
        return;
    }
    upper->LowerDevice = nullptr;
    lower->AttachedDevice = nullptr;
}

// Walks to the top of the stack and calls ReferenceObject on it before returning it. OpenDevice
// passes that top to its caller.
DeviceObject* GetAttachedDeviceReference(DeviceObject* device) {
    if (Record(device) == nullptr) {
        Violation("GetAttachedDeviceReference on a device object that does not exist");
        return nullptr;
    }
    DeviceObject* top = device;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    ReferenceObject(top);
    return top;
}

// The device's own DPC gets the device as its context.
void InitializeDpcRequest(DeviceObject* device, DpcRoutine routine) {
    if (device == nullptr) {
        Violation("InitializeDpcRequest without a device");
        return;
    }
    InitializeDpc(&device->DeviceDpc, routine, device);
}

// Refuses a device whose DeviceDpc has no routine. Otherwise InsertQueueDpc's result is passed
// through.
bool RequestDpc(DeviceObject* device, Irp* irp, void* context) {
    if (device == nullptr || device->DeviceDpc.routine == nullptr) {
        Violation("RequestDpc on a device whose DPC was never initialised");
        return false;
    }
    return InsertQueueDpc(&device->DeviceDpc, irp, context);
}

// ---- Device interfaces ----

NtStatus RegisterDeviceInterface(DeviceObject* pdo, const Guid* interface_class,
                                 const UnicodeString* reference, UnicodeString* symbolic_link) {
    // Only live physical devices (pnp_index ≥ 0, not deleted) can register interfaces.
    if (interface_class == nullptr || symbolic_link == nullptr) return STATUS_INVALID_PARAMETER;
    DeviceRecord* rec = Record(pdo);
    if (rec == nullptr || rec->deleted || rec->pnp_index < 0) return STATUS_INVALID_DEVICE_REQUEST;
    if (!AtPassive("RegisterDeviceInterface")) return STATUS_UNSUCCESSFUL;
    std::u16string ref;
    if (reference != nullptr && !ReadString(reference, &ref)) return STATUS_INVALID_PARAMETER;
    // The reference becomes one path component of both the link and the key, so separators and
    // zeros are refused.
    if (ref.find_first_of(u"\\/") != std::u16string::npos || ref.find(char16_t(0)) != std::u16string::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    auto& st = State();
    // A registration belongs to the device instance, not to one device object: a card that
    // comes back in the same slot finds its interface (and its registry key) again.
    InterfaceRecord* found = nullptr;
    // At most one record can match, because a new one is added only when none does.
    for (auto& i : st.interfaces) {
        if (EqualFolded(i.instance_path, rec->instance_path) && i.interface_class == *interface_class &&
            EqualFolded(i.reference, ref)) {
            found = &i;
        }
    }
    // An existing registration is bound to the new device object but left disabled.
    if (found != nullptr) found->pdo = pdo;
    if (found == nullptr) {
        std::u16string hashed = rec->instance_path;
        std::replace(hashed.begin(), hashed.end(), u'\\', u'#');
        std::u16string guid = GuidText(*interface_class, false);
        InterfaceRecord i;
        i.pdo = pdo;
        i.instance_path = rec->instance_path;
        i.interface_class = *interface_class;
        i.reference = ref;
        i.link = u"\\??\\" + hashed + u"#" + guid + (ref.empty() ? u"" : u"\\" + ref);
        i.key_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\" + guid +
                     u"\\##?#" + hashed + u"#" + guid + u"\\#" + ref;
        // Counted strings hold byte lengths in 16 bits. This bound keeps the link with its
        // terminator, and the key path with room for the "\Device Parameters" suffix added later,
        // within that.
        if (i.link.size() + 1 > 0x7FFF || i.key_path.size() + 32 > 0x7FFF) return STATUS_INVALID_PARAMETER;
        // The registration is kept in the hive, as the system keeps it across boots.
        UnicodeString path{static_cast<uint16_t>(i.key_path.size() * 2),
                           static_cast<uint16_t>(i.key_path.size() * 2), i.key_path.data()};
        Handle key = nullptr;
        // If creating the key or writing the value fails, the error is returned before the record
        // is stored, so nothing counts as registered.
        NtStatus s = RegCreateKey(&key, &path, REG_OPTION_NON_VOLATILE, nullptr);
        if (!NtSuccess(s)) return s;
        UnicodeString value_name{};
        std::u16string vn = u"SymbolicLink";
        value_name = {static_cast<uint16_t>(vn.size() * 2), static_cast<uint16_t>(vn.size() * 2), vn.data()};
        // The size is in bytes and includes the terminating zero.
        s = RegSetValue(key, &value_name, REG_SZ, i.link.c_str(),
                        static_cast<uint32_t>((i.link.size() + 1) * 2));
        RegCloseKey(key);
        if (!NtSuccess(s)) return s;
        st.interfaces.push_back(std::move(i));
        found = &st.interfaces.back();
    }
    // Every call hands out a fresh copy, even for an existing registration, and each copy is
    // tracked until FreeUnicodeString. Length excludes the terminator; MaximumLength includes it.
    size_t chars = found->link.size();
    auto* buf = new char16_t[chars + 1];
    std::memcpy(buf, found->link.data(), chars * 2);
    buf[chars] = 0;
    st.strings.insert(buf);
    symbolic_link->Buffer = buf;
    symbolic_link->Length = static_cast<uint16_t>(chars * 2);
    symbolic_link->MaximumLength = static_cast<uint16_t>((chars + 1) * 2);
    return STATUS_SUCCESS;
}

// Disabling a known link always succeeds, even if it is already disabled, and enabling an enabled
// one succeeds without change.
NtStatus SetDeviceInterfaceState(const UnicodeString* symbolic_link, bool enable) {
    std::u16string text;
    if (!ReadString(symbolic_link, &text)) return STATUS_INVALID_PARAMETER;
    if (!AtPassive("SetDeviceInterfaceState")) return STATUS_UNSUCCESSFUL;
    InterfaceRecord* i = FindInterface(text);
    if (i == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!enable) {
        DropInterfaceLink(*i);
        return STATUS_SUCCESS;
    }
    if (i->enabled) return STATUS_SUCCESS;
    DeviceRecord* rec = Record(i->pdo);
    // A record whose device went returns NO_SUCH_DEVICE until a new registration binds a live
    // device.
    if (rec == nullptr || rec->deleted) return STATUS_NO_SUCH_DEVICE;
    NameEntry e;
    e.name = Canonical(i->link);
    e.is_link = true;
    e.from_interface = true;
    // The reference string reaches the device as the remainder of the name it is opened by.
    e.target = rec->name + (i->reference.empty() ? u"" : u"\\" + i->reference);
    auto& names = State().names;
    std::u16string key = FoldAll(e.name);
    // Fails if another entry, such as a link from CreateSymbolicLink, already holds the name; the
    // interface then stays disabled.
    if (names.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
    names.emplace(key, std::move(e));
    i->enabled = true;
    return STATUS_SUCCESS;
}

// Opens or creates the "Device Parameters" subkey under the registration's key. This works whether
// the interface is enabled or its device still exists.
NtStatus OpenDeviceInterfaceRegistryKey(const UnicodeString* symbolic_link, Handle* key) {
    std::u16string text;
    if (key == nullptr || !ReadString(symbolic_link, &text)) return STATUS_INVALID_PARAMETER;
    if (!AtPassive("OpenDeviceInterfaceRegistryKey")) return STATUS_UNSUCCESSFUL;
    InterfaceRecord* i = FindInterface(text);
    if (i == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::u16string path = i->key_path + u"\\Device Parameters";
    UnicodeString us{static_cast<uint16_t>(path.size() * 2), static_cast<uint16_t>(path.size() * 2),
                     path.data()};
    return RegCreateKey(key, &us, REG_OPTION_NON_VOLATILE, nullptr);
}

// A null or empty buffer is a no-op. Clearing the fields after freeing makes a repeated call hit
// that no-op path.
void FreeUnicodeString(UnicodeString* s) {
    if (s == nullptr || s->Buffer == nullptr) return;
    auto& strings = State().strings;
    auto it = strings.find(s->Buffer);
    if (it == strings.end()) {
        Violation("FreeUnicodeString on a buffer the kernel did not hand out (or freed twice)");
        return;
    }
    char16_t* p = *it;
    strings.erase(it);
    delete[] p;
    s->Buffer = nullptr;
    s->Length = 0;
    s->MaximumLength = 0;
}

// ---- Device properties ----

NtStatus GetDeviceProperty(DeviceObject* pdo, DeviceProperty property, uint32_t buffer_length, void* buffer,
                           uint32_t* result_length) {
    // Properties exist only for physical devices. A null buffer is allowed with length 0, which
    // asks only for the size.
    DeviceRecord* rec = Record(pdo);
    if (rec == nullptr || rec->pnp_index < 0 || result_length == nullptr) return STATUS_INVALID_PARAMETER;
    if (buffer == nullptr && buffer_length > 0) return STATUS_INVALID_PARAMETER;
    if (!AtPassive("GetDeviceProperty")) return STATUS_UNSUCCESSFUL;
    std::u16string value;
    char text[96];
    switch (property) {
        case DeviceProperty::HardwareId:
            // A multi-string: the id, its zero and the zero that ends the list.
            value = rec->hardware_id;
            value.push_back(0);
            value.push_back(0);
            break;
        case DeviceProperty::DeviceDescription:
            value = u"Multimedia Audio Controller";
            value.push_back(0);
            break;
        case DeviceProperty::DriverKeyName:
            // Both strings are built from pnp_index: index 3 gives a name ending "\0003" and "PCI
            // bus 1, device 3, function 0".
            std::snprintf(text, sizeof text, "{4d36e96c-e325-11ce-bfc1-08002be10318}\\%04d", rec->pnp_index);
            value = Widen(text);
            value.push_back(0);
            break;
        case DeviceProperty::LocationInformation:
            std::snprintf(text, sizeof text, "PCI bus 1, device %d, function 0", rec->pnp_index);
            value = Widen(text);
            value.push_back(0);
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    // The size counts the terminating zeros. It is stored even when the buffer is too small, so a
    // caller can retry with it. Hardware id "ABC" gives 5 units, or 10 bytes.
    auto bytes = static_cast<uint32_t>(value.size() * 2);
    *result_length = bytes;
    if (buffer_length < bytes) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, value.data(), bytes);
    return STATUS_SUCCESS;
}

// ---- Target-device-change notifications ----

NtStatus ReportTargetDeviceChangeAsynchronous(DeviceObject* pdo, const TargetDeviceCustomNotification* n,
                                              DeviceChangeCallback callback, void* context) {
    // Unlike the passive-only entries, this one is allowed up to DISPATCH_LEVEL.
    DeviceRecord* rec = Record(pdo);
    if (rec == nullptr || rec->deleted || rec->pnp_index < 0 || n == nullptr) return STATUS_INVALID_PARAMETER;
    if (CurrentIrql() > DISPATCH_LEVEL) {
        Violation("ReportTargetDeviceChangeAsynchronous called at level " + std::to_string(CurrentIrql()));
        return STATUS_UNSUCCESSFUL;
    }
    // kHeader is the byte count before the custom data. Size must cover at least that and no more
    // than kMaxNotificationSize.
    constexpr uint32_t kHeader = offsetof(TargetDeviceCustomNotification, CustomDataBuffer);
    uint32_t size = n->Size;
    if (size < kHeader || size > kMaxNotificationSize) return STATUS_INVALID_PARAMETER;
    // -1 means no name; otherwise the offset must fall inside the custom data. With Size of
    // kHeader + 8, offsets 0 to 7 pass.
    if (n->NameBufferOffset != -1 &&
        (n->NameBufferOffset < 0 || static_cast<uint32_t>(n->NameBufferOffset) >= size - kHeader)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto& st = State();
    inspect::DeviceChangeRecord r;
    r.pdo = pdo;
    r.pnp_index = rec->pnp_index;
    r.time = Sched().Now();
    r.event = n->Event;
    const auto* bytes = reinterpret_cast<const uint8_t*>(n);
    // The whole structure, header and custom data, is copied into the log.
    r.record.assign(bytes, bytes + size);
    r.has_callback = callback != nullptr;
    uint64_t serial = st.next_serial++;
    st.log.push_back(std::move(r));
    st.log_serials.push_back(serial);
    if (callback != nullptr) {
        // The callback runs later at passive level, after the listeners were told.
        sim::Context* c = Sched().Spawn("device change notification", [serial, callback, context] {
            callback(context);
            auto& s = State();
            for (size_t k = 0; k < s.log_serials.size(); ++k) {
                if (s.log_serials[k] == serial) s.log[k].callback_done = true;
            }
        });
        // Finished contexts are pruned before adding, so the list holds only callbacks that may
        // still be running.
        st.callbacks.erase(std::remove_if(st.callbacks.begin(), st.callbacks.end(),
                                          [](const PendingCallback& p) { return p.context->finished(); }),
                           st.callbacks.end());
        st.callbacks.push_back({serial, c});
    }
    return STATUS_SUCCESS;
}

// ---- Operating system version ----

NtStatus GetVersion(OsVersion* v) {
    if (v == nullptr) return STATUS_INVALID_PARAMETER;
    *v = State().version;
    return STATUS_SUCCESS;
}

namespace detail {

// Creates a named, extension-less device through CreateDevice, so the passive-level rule applies.
// It then fills in the Plug and Play data and clears the initializing flag so the device can be
// opened at once.
NtStatus CreatePhysicalDevice(DriverObject* bus, int pnp_index, std::u16string hardware_id,
                              DeviceObject** pdo) {
    if (pnp_index < 0 || hardware_id.empty() || pdo == nullptr) return STATUS_INVALID_PARAMETER;
    auto& st = State();
    char text[40];
    // The first device is named "\Device\NTPNP_PCI0001", and the number is padded to four digits.
    std::snprintf(text, sizeof text, "\\Device\\NTPNP_PCI%04u", st.next_pdo_number++);
    std::u16string name = Widen(text);
    UnicodeString us{static_cast<uint16_t>(name.size() * 2), static_cast<uint16_t>(name.size() * 2),
                     name.data()};
    NtStatus s = CreateDevice(bus, 0, &us, kPdoDeviceType, 0, false, pdo);
    if (!NtSuccess(s)) return s;
    DeviceRecord* rec = Record(*pdo);
    rec->pnp_index = pnp_index;
    rec->hardware_id = std::move(hardware_id);
    // A device's instance is named after its first hardware id; the others only widen the match.
    std::u16string first_id = rec->hardware_id.substr(0, rec->hardware_id.find(u'\0'));
    rec->instance_path = first_id + u"\\" + Widen(std::to_string(pnp_index).c_str());
    (*pdo)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Returns -1 both for devices not made as physical devices and for unknown pointers.
int PnpIndexOf(const DeviceObject* device) {
    DeviceRecord* rec = Record(device);
    return rec != nullptr ? rec->pnp_index : -1;
}

}  // namespace detail

namespace inspect {

DeviceObject* ResolveDeviceName(std::u16string_view name, std::u16string* remainder) {
    return Resolve(name, remainder, 0);
}

// *top is null on every failure. On success it is the top of the stack with a reference taken by
// GetAttachedDeviceReference.
NtStatus OpenDevice(std::u16string_view name, DeviceObject** top, std::u16string* remainder) {
    if (top == nullptr) return STATUS_INVALID_PARAMETER;
    *top = nullptr;
    DeviceObject* d = Resolve(name, remainder, 0);
    if (d == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (Record(d)->deleted) return STATUS_NO_SUCH_DEVICE;
    if ((d->Flags & DO_DEVICE_INITIALIZING) != 0) return STATUS_DEVICE_NOT_READY;
    *top = GetAttachedDeviceReference(d);
    return STATUS_SUCCESS;
}

// Returns an empty string for unknown names and device names; otherwise the target exactly as it
// was given.
std::u16string LinkTarget(std::u16string_view link) {
    auto& names = State().names;
    auto it = names.find(FoldAll(Canonical(link)));
    if (it == names.end() || !it->second.is_link) return {};
    return it->second.target;
}

std::vector<std::u16string> ObjectNames() {
    std::vector<std::u16string> out;
    for (auto& [key, e] : State().names) out.push_back(e.name);
    return out;
}

// A hit on the cached pointer skips the map lookup. A deleted device still counts as alive until
// FreeDevice runs.
bool DeviceAlive(const DeviceObject* device) {
    auto& st = State();
    if (device != nullptr && device == st.last_alive) return true;
    if (Holder(device) == nullptr) return false;
    st.last_alive = device;
    return true;
}

bool DeviceDeletePending(const DeviceObject* device) {
    DeviceRecord* rec = Record(device);
    return rec != nullptr && rec->deleted;
}

bool DeviceExclusive(const DeviceObject* device) {
    DeviceRecord* rec = Record(device);
    return rec != nullptr && rec->exclusive;
}

std::u16string DeviceName(const DeviceObject* device) {
    DeviceRecord* rec = Record(device);
    return rec != nullptr ? rec->name : std::u16string();
}

// Includes devices already deleted whose last reference has not yet been released.
size_t LiveDeviceCount() {
    return State().devices.size();
}

// Sorted by name in code-unit order, so unnamed devices come first.
std::vector<LiveDevice> DevicesOf(const DriverObject* driver) {
    std::vector<LiveDevice> out;
    for (auto& [ptr, h] : State().devices) {
        if (h->object.Driver == driver) out.push_back({&h->object, h->record.name, h->record.deleted});
    }
    std::sort(out.begin(), out.end(),
              [](const LiveDevice& a, const LiveDevice& b) { return a.name < b.name; });
    return out;
}

// Lists every record, including those whose device went (pdo null).
std::vector<InterfaceInfo> Interfaces() {
    std::vector<InterfaceInfo> out;
    for (auto& i : State().interfaces) {
        out.push_back(
            {i.pdo, i.interface_class, i.reference, i.link, i.key_path + u"\\Device Parameters", i.enabled});
    }
    return out;
}

bool InterfaceEnabled(std::u16string_view link) {
    InterfaceRecord* i = FindInterface(link);
    return i != nullptr && i->enabled;
}

size_t OutstandingInterfaceStrings() {
    return State().strings.size();
}

const std::vector<DeviceChangeRecord>& DeviceChangeLog() {
    return State().log;
}

// Both vectors are cleared together so their indexes stay aligned.
void ClearDeviceChangeLog() {
    State().log.clear();
    State().log_serials.clear();
}

void SetOsVersion(OsVersion version) {
    State().version = version;
}

}  // namespace inspect
}  // namespace kern
