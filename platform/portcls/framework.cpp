// The framework's bookkeeping: object counts, rule checks, port creation, subdevice
// registration with its device interfaces, and the client side of filters and pins.
#include <algorithm>
#include <cstring>

#include "platform/portcls/internal.h"
#include "sim/machine.h"

namespace pc {

using namespace kern;

namespace detail {

namespace {
// Each simulated machine owns its own list of registered subdevices, including removed ones that
// still have open filters.
struct FrameworkState {
    std::vector<std::unique_ptr<Subdevice>> subdevices;
};
FrameworkState& State() {
    return sim::Machine::Current().Extension<FrameworkState>();
}
// Counts RefCounted objects constructed and not yet destroyed, read by LiveFrameworkObjects.
std::atomic<size_t> g_live_objects{0};

// Points at the string's own storage without copying, with lengths in bytes. For example, two
// characters give Length 4. The view is valid only while `s` lives unchanged.
UnicodeString View(const std::u16string& s) {
    return UnicodeString{static_cast<uint16_t>(s.size() * 2), static_cast<uint16_t>(s.size() * 2),
                         const_cast<char16_t*>(s.data())};
}

void DropSubdevice(Subdevice* sub) {
    auto& subs = State().subdevices;
    for (auto it = subs.begin(); it != subs.end(); ++it) {
        if (it->get() == sub) {
            // The subdevice is taken out of the list before its port reference is dropped, so the
            // list no longer names it while Reset runs; it is freed when `owned` goes out of
            // scope.
            std::unique_ptr<Subdevice> owned = std::move(*it);
            subs.erase(it);
            owned->port.Reset();
            return;
        }
    }
}
}  // namespace

void Violation(const std::string& message) {
    sim::Machine::Current().Violation("audio framework: " + message);
}

bool LevelAtMost(Irql highest, const char* what) {
    Irql level = CurrentIrql();
    if (level <= highest) return true;
    // The message uses the levels' numbers as given: a call at level 2 with highest 0 reports
    // "called at level 2, above 0".
    Violation(std::string(what) + " called at level " + std::to_string(level) + ", above " +
              std::to_string(highest));
    return false;
}

int64_t NowNs() {
    return sim::Machine::Current().Now();
}

void RemoveSubdevices(DeviceObject* fdo) {
    // The matching subdevices are collected first because DropSubdevice erases from the same
    // vector the loop would be walking.
    std::vector<Subdevice*> mine;
    for (auto& s : State().subdevices) {
        if (s->fdo == fdo && !s->removed) mine.push_back(s.get());
    }
    for (Subdevice* s : mine) {
        for (auto& l : s->links) {
            UnicodeString link = View(l.link);
            SetDeviceInterfaceState(&link, false);
        }
        s->removed = true;
        // A subdevice with open filters stays listed but marked removed; the last KsFilter::Close
        // drops it.
        if (s->open_filters == 0) DropSubdevice(s);
    }
}

}  // namespace detail

using detail::Violation;

// ---- Reference counting ----
RefCounted::RefCounted() {
    ++detail::g_live_objects;
}
RefCounted::~RefCounted() {
    --detail::g_live_objects;
}
uint32_t RefCounted::AddRefCount() {
    return ++refs_;
}
uint32_t RefCounted::ReleaseCount() {
    uint32_t now = refs_.load();
    // The loop decrements only a nonzero count. A failed compare_exchange_weak reloads `now` and
    // checks again, so zero is never wrapped and only the call that moves 1 to 0 destroys the
    // object.
    do {
        if (now == 0) {
            Violation("Release of an object that has no reference left");
            return 0;
        }
    } while (!refs_.compare_exchange_weak(now, now - 1));
    if (now == 1) Destroy();
    return now - 1;
}
size_t LiveFrameworkObjects() {
    return detail::g_live_objects.load();
}

const char* KsStateName(KsState s) {
    switch (s) {
        case KsState::Stop: return "STOP";
        case KsState::Acquire: return "ACQUIRE";
        case KsState::Pause: return "PAUSE";
        case KsState::Run: return "RUN";
    }
    // Any value outside the four states names as "?".
    return "?";
}

// ---- Registration ----
namespace {

bool TableValid(const AutomationTable* t, const std::string& where) {
    // A missing table means no automation and is valid.
    if (t == nullptr) return true;
    if ((t->PropertyCount != 0 && t->Properties == nullptr) || (t->EventCount != 0 && t->Events == nullptr)) {
        Violation(where + ": automation table counts items it does not have");
        return false;
    }
    for (uint32_t i = 0; i < t->PropertyCount; ++i) {
        if (t->Properties[i].Set == nullptr) {
            Violation(where + ": property item without a set");
            return false;
        }
    }
    for (uint32_t i = 0; i < t->EventCount; ++i) {
        if (t->Events[i].Set == nullptr) {
            Violation(where + ": event item without a set");
            return false;
        }
    }
    return true;
}

// A descriptor the framework can serve: arrays present, ranges sized, instance limits
// consistent, connections between pins and nodes that exist.
bool DescriptorValid(const FilterDescriptor* d, const std::u16string& name) {
    std::string who = "subdevice " + std::string(name.begin(), name.end());
    // Checks run in order and stop at the first failure, which is reported as a violation.
    if (d == nullptr || (d->PinCount != 0 && d->Pins == nullptr) || (d->NodeCount != 0 && d->Nodes == nullptr) ||
        (d->ConnectionCount != 0 && d->Connections == nullptr) ||
        (d->CategoryCount != 0 && d->Categories == nullptr)) {
        Violation(who + ": descriptor counts entries it does not have");
        return false;
    }
    if (!TableValid(d->Automation, who)) return false;
    for (uint32_t p = 0; p < d->PinCount; ++p) {
        const PinDescriptor& pin = d->Pins[p];
        std::string pw = who + " pin " + std::to_string(p);
        if (pin.DataRangeCount == 0 || pin.DataRanges == nullptr) {
            Violation(pw + ": no data range");
            return false;
        }
        for (uint32_t r = 0; r < pin.DataRangeCount; ++r) {
            const KsDataRange* range = pin.DataRanges[r];
            if (range == nullptr || range->FormatSize < sizeof(KsDataRange)) {
                Violation(pw + ": data range " + std::to_string(r) + " smaller than its head");
                return false;
            }
            // An audio range with a specifier other than NONE must be large enough for the audio
            // limits (channels, bits, rates), not just the head.
            if (SameGuid(range->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) &&
                !SameGuid(range->Specifier, KSDATAFORMAT_SPECIFIER_NONE) &&
                range->FormatSize < sizeof(KsDataRangeAudio)) {
                Violation(pw + ": audio data range " + std::to_string(r) + " without its limits");
                return false;
            }
        }
        // For example, minimum 0, per filter 2 and global 1 fail the check; 0, 1, 4 pass.
        if (pin.MinFilterInstanceCount > pin.MaxFilterInstanceCount ||
            pin.MaxFilterInstanceCount > pin.MaxGlobalInstanceCount) {
            Violation(pw + ": instance limits out of order (min <= per filter <= global)");
            return false;
        }
        // Together with the order above, a bridge pin's global limit of 0 forces its minimum and
        // per-filter limits to 0 as well.
        if (!IsStreamPin(pin) && pin.MaxGlobalInstanceCount != 0) {
            Violation(pw + ": a bridge pin has no instances");
            return false;
        }
        if (!TableValid(pin.Automation, pw)) return false;
    }
    for (uint32_t n = 0; n < d->NodeCount; ++n) {
        if (d->Nodes[n].Type == nullptr) {
            Violation(who + " node " + std::to_string(n) + ": no type");
            return false;
        }
        if (!TableValid(d->Nodes[n].Automation, who + " node " + std::to_string(n))) return false;
    }
    auto end_ok = [&](uint32_t node, uint32_t pin) {
        // An end at kFilterNode names a pin of the filter; any other end names a node, and its pin
        // number is not checked.
        if (node == kFilterNode) return pin < d->PinCount;
        return node < d->NodeCount;
    };
    for (uint32_t c = 0; c < d->ConnectionCount; ++c) {
        const Connection& k = d->Connections[c];
        if (!end_ok(k.FromNode, k.FromPin) || !end_ok(k.ToNode, k.ToPin)) {
            Violation(who + " connection " + std::to_string(c) + ": joins a pin or node that does not exist");
            return false;
        }
    }
    return true;
}

}  // namespace

// Defined with the adapter device (portcls.cpp).
namespace detail {
bool AdapterInfo(DeviceObject* fdo, DeviceObject** pdo, uint32_t* max_subdevices);
}

NtStatus PcRegisterSubdevice(DeviceObject* fdo, const char16_t* name, IUnknown* port) {
    if (!detail::LevelAtMost(PASSIVE_LEVEL, "PcRegisterSubdevice")) return STATUS_UNSUCCESSFUL;
    DeviceObject* pdo = nullptr;
    uint32_t max_subdevices = 0;
    // A device that AdapterInfo does not know as an adapter device is an invalid parameter.
    if (name == nullptr || name[0] == 0 || port == nullptr || !detail::AdapterInfo(fdo, &pdo, &max_subdevices)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string sub_name(name);
    auto& subs = detail::State().subdevices;
    uint32_t count = 0;
    for (auto& s : subs) {
        // Only live subdevices of this adapter count toward the limit and can collide; removed
        // ones are ignored.
        if (s->fdo != fdo || s->removed) continue;
        ++count;
        if (s->name.size() == sub_name.size() &&
            std::equal(s->name.begin(), s->name.end(), sub_name.begin(), [](char16_t a, char16_t b) {
                // Only ASCII A to Z are folded, so "Wave" and "WAVE" collide, while other letters
                // compare exactly.
                auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
                return fold(a) == fold(b);
            })) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    // For example, with a limit of 2 and two live subdevices on this adapter, a third is refused.
    if (count >= max_subdevices) return STATUS_INSUFFICIENT_RESOURCES;
    void* raw = nullptr;
    if (!NtSuccess(port->QueryInterface(detail::kIidPortCommon, &raw))) return STATUS_INVALID_PARAMETER;
    auto* common = static_cast<detail::PortCommon*>(raw);
    // `hold` keeps the reference the query handed out and releases it on every return from here
    // on.
    Ref<IUnknown> hold = Ref<IUnknown>::Adopt(common->Unknown());
    if (common->Miniport() == nullptr || common->Fdo() != fdo) {
        Violation("PcRegisterSubdevice of a port not initialised on this adapter device");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const FilterDescriptor* d = nullptr;
    NtStatus status = common->Miniport()->GetDescription(&d);
    if (!NtSuccess(status)) return status;
    if (!DescriptorValid(d, sub_name)) return STATUS_INVALID_PARAMETER;

    auto sub = std::make_unique<detail::Subdevice>();
    sub->fdo = fdo;
    sub->name = sub_name;
    sub->common = common;
    sub->descriptor = d;
    // One global instance counter per pin, shared by every filter opened on this subdevice.
    sub->global_instances.assign(d->PinCount, 0);
    // Every subdevice is registered under the audio category, plus render if any stream pin takes
    // data in and capture if any gives data out. The descriptor's own categories follow, with
    // duplicates skipped. For example, pins in both directions give audio, render and capture.
    std::vector<Guid> categories{KSCATEGORY_AUDIO};
    bool render = false;
    bool capture = false;
    for (uint32_t p = 0; p < d->PinCount; ++p) {
        if (!IsStreamPin(d->Pins[p])) continue;
        (d->Pins[p].DataFlow == KsDataFlow::In ? render : capture) = true;
    }
    if (render) categories.push_back(KSCATEGORY_RENDER);
    if (capture) categories.push_back(KSCATEGORY_CAPTURE);
    for (uint32_t c = 0; c < d->CategoryCount; ++c) {
        if (std::none_of(categories.begin(), categories.end(),
                         [&](const Guid& g) { return SameGuid(g, d->Categories[c]); })) {
            categories.push_back(d->Categories[c]);
        }
    }
    UnicodeString reference = detail::View(sub->name);
    for (const Guid& category : categories) {
        UnicodeString link{};
        // The subdevice name is the reference string, so each category gets one interface per
        // subdevice.
        status = RegisterDeviceInterface(pdo, &category, &reference, &link);
        if (NtSuccess(status)) {
            status = SetDeviceInterfaceState(&link, true);
            // The link is recorded even when enabling it failed, so the rollback below disables it
            // too. Its text is copied before FreeUnicodeString.
            sub->links.push_back({category, std::u16string(link.Buffer, link.Length / 2)});
            FreeUnicodeString(&link);
        }
        if (!NtSuccess(status)) {
            // On any failure, every interface registered so far is disabled and `sub` is discarded
            // without being listed.
            for (auto& l : sub->links) {
                UnicodeString v = detail::View(l.link);
                SetDeviceInterfaceState(&v, false);
            }
            return status;
        }
    }
    // The subdevice keeps its own port reference, released in DropSubdevice.
    sub->port = Ref<IPort>::Adopt(QueryAs<IPort>(port));
    subs.push_back(std::move(sub));
    return STATUS_SUCCESS;
}

NtStatus PcGetDeviceInterfaces(const Guid& category, char16_t** list) {
    if (list == nullptr) return STATUS_INVALID_PARAMETER;
    *list = nullptr;
    std::u16string all;
    for (auto& s : detail::State().subdevices) {
        if (s->removed) continue;
        for (auto& l : s->links) {
            if (SameGuid(l.category, category)) {
                // Builds a list of strings, each ending in a null, followed by one more null. For
                // example, links A and B give "A\0B\0\0".
                all += l.link;
                all.push_back(0);
            }
        }
    }
    // With no match, *list stays null and there is nothing to free.
    if (all.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
    all.push_back(0);
    *list = new char16_t[all.size()];
    std::memcpy(*list, all.data(), all.size() * sizeof(char16_t));
    return STATUS_SUCCESS;
}

void PcFreeDeviceInterfaceList(char16_t* list) {
    delete[] list;
}

// ---- Client side ----
NtStatus KsPin::SetState(KsState target) {
    if (!detail::LevelAtMost(PASSIVE_LEVEL, "a stream state change")) return STATUS_UNSUCCESSFUL;
    // The pin walks one state at a time through the enum order, so STOP to RUN goes through
    // ACQUIRE and PAUSE. On failure, state_ stays at the last step reached and that status is
    // returned.
    while (state_ != target) {
        auto step = static_cast<KsState>(static_cast<uint32_t>(state_) + (target > state_ ? 1 : -1));
        NtStatus status = StreamSetState(step);
        if (!NtSuccess(status)) return status;
        state_ = step;
    }
    return STATUS_SUCCESS;
}
// The base pin refuses each of these with STATUS_INVALID_DEVICE_REQUEST and ignores a service
// callback.
NtStatus KsPin::SetFormat(const void*, uint32_t) {
    return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus KsPin::WriteMidi(const uint8_t*, uint32_t) {
    return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus KsPin::ReadMidi(std::vector<TimedMidiByte>*) {
    return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus KsPin::SetNotificationFreq(uint32_t, uint32_t*) {
    return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus KsPin::Position(uint32_t*) {
    return STATUS_INVALID_DEVICE_REQUEST;
}
NtStatus KsPin::Buffer(uint8_t**, uint32_t*) {
    return STATUS_INVALID_DEVICE_REQUEST;
}
void KsPin::SetServiceCallback(ServiceCallback, void*) {}

// Opens by exact link text among subdevices not removed. Each open filter is counted in
// open_filters, which keeps a removed subdevice alive until the filter closes.
NtStatus KsFilter::Open(std::u16string_view link, KsFilter** filter) {
    if (filter == nullptr) return STATUS_INVALID_PARAMETER;
    *filter = nullptr;
    if (!detail::LevelAtMost(PASSIVE_LEVEL, "opening a filter")) return STATUS_UNSUCCESSFUL;
    for (auto& s : detail::State().subdevices) {
        if (s->removed) continue;
        for (auto& l : s->links) {
            if (l.link == link) {
                auto* f = new KsFilter();
                f->sub_ = s.get();
                f->descriptor_ = s->descriptor;
                f->instances_.assign(s->descriptor->PinCount, 0);
                ++s->open_filters;
                *filter = f;
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void KsFilter::Close() {
    while (!pins_.empty()) ClosePin(pins_.back());
    while (!events_.empty()) DisableEvent(events_.back());
    // The subdevice pointer is copied because members cannot be read after `delete this`.
    detail::Subdevice* sub = sub_;
    delete this;
    if (--sub->open_filters == 0 && sub->removed) detail::DropSubdevice(sub);
}

// Tries the pin's ranges in order, asking the miniport first and falling back to
// PcDefaultIntersection on STATUS_NOT_IMPLEMENTED. STATUS_NO_MATCH moves on to the next range. Any
// other answer, including a size query's overflow, is returned with its size. Only a
// STATUS_SUCCESS answer is checked for a sound length and a matching FormatSize.
NtStatus KsFilter::Intersect(uint32_t pin, const KsDataRange* client_range, uint32_t output_length, void* format,
                             uint32_t* result_length) {
    if (pin >= descriptor_->PinCount || client_range == nullptr || result_length == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A zero output length with no buffer is a size query.
    if (output_length != 0 && format == nullptr) return STATUS_INVALID_PARAMETER;
    const PinDescriptor& p = descriptor_->Pins[pin];
    for (uint32_t r = 0; r < p.DataRangeCount; ++r) {
        const KsDataRange* own = p.DataRanges[r];
        uint32_t size = 0;
        NtStatus status =
            sub_->common->Miniport()->DataRangeIntersection(pin, client_range, own, output_length, format, &size);
        if (status == STATUS_NOT_IMPLEMENTED) {
            status = PcDefaultIntersection(client_range, own, output_length, format, &size);
        } else if (status == STATUS_SUCCESS) {
            if (size < sizeof(KsDataFormat) || size > output_length) {
                Violation("intersection of pin " + std::to_string(pin) + " answered " + std::to_string(size) +
                          " bytes for a buffer of " + std::to_string(output_length));
                return STATUS_UNSUCCESSFUL;
            }
            if (static_cast<const KsDataFormat*>(format)->FormatSize != size) {
                Violation("intersection of pin " + std::to_string(pin) + " answered a format whose size (" +
                          std::to_string(static_cast<const KsDataFormat*>(format)->FormatSize) +
                          ") is not its length (" + std::to_string(size) + ")");
                return STATUS_UNSUCCESSFUL;
            }
        }
        if (status == STATUS_NO_MATCH) continue;
        *result_length = size;
        return status;
    }
    return STATUS_NO_MATCH;
}

namespace {
// Returns the first item matching both set and id, or null for a missing table.
const PropertyItem* FindProperty(const AutomationTable* t, const Guid& set, uint32_t id) {
    if (t == nullptr) return nullptr;
    for (uint32_t i = 0; i < t->PropertyCount; ++i) {
        if (SameGuid(*t->Properties[i].Set, set) && t->Properties[i].Id == id) return &t->Properties[i];
    }
    return nullptr;
}
}  // namespace

NtStatus KsFilter::Property(uint32_t node, const Guid& set, uint32_t id, uint32_t verb, const void* instance,
                            uint32_t instance_size, void* value, uint32_t* value_size) {
    // Checks run in order: the level, the argument pointers, the verb, the node, then an item that
    // allows this verb and has a handler.
    if (!detail::LevelAtMost(PASSIVE_LEVEL, "a property request")) return STATUS_UNSUCCESSFUL;
    if (value_size == nullptr || (*value_size != 0 && value == nullptr) || (instance_size != 0 && instance == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    const AutomationTable* table = nullptr;
    if (node == kFilterNode) {
        table = descriptor_->Automation;
    } else if (node < descriptor_->NodeCount) {
        table = descriptor_->Nodes[node].Automation;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    const PropertyItem* item = FindProperty(table, set, id);
    if (item == nullptr) return STATUS_NOT_FOUND;
    // The item's Flags must contain the verb's bit.
    if ((item->Flags & verb) == 0 || item->Handler == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // A pin property of the filter names its pin first in the instance; the handler sees only
    // pins the filter has.
    if (node == kFilterNode && SameGuid(set, KSPROPSETID_Pin)) {
        uint32_t pin = 0;
        if (instance_size < sizeof pin) return STATUS_INVALID_PARAMETER;
        // The pin number is copied out of the instance rather than read in place.
        std::memcpy(&pin, instance, sizeof pin);
        if (pin >= descriptor_->PinCount) return STATUS_INVALID_PARAMETER;
    }
    PropertyRequest req;
    req.MajorTarget = sub_->common->Miniport();
    req.Node = node;
    req.Item = item;
    req.Verb = verb;
    req.InstanceSize = instance_size;
    req.Instance = instance;
    req.ValueSize = *value_size;
    req.Value = value;
    // A success other than STATUS_BUFFER_OVERFLOW that claims more bytes than were given is a
    // violation and is clipped to `given`. An overflow answer passes the needed size back, which
    // is how size queries learn it.
    const uint32_t given = *value_size;
    NtStatus status = item->Handler(&req);
    if (NtSuccess(status) && status != STATUS_BUFFER_OVERFLOW && req.ValueSize > given) {
        Violation("property handler answered " + std::to_string(req.ValueSize) + " bytes into a value of " +
                  std::to_string(given));
        req.ValueSize = given;
    }
    *value_size = req.ValueSize;
    return status;
}

const EventItem* KsFilter::FindEvent(uint32_t node, const Guid& set, uint32_t id,
                                     const AutomationTable** table) const {
    const AutomationTable* t = nullptr;
    if (node == kFilterNode) {
        t = descriptor_->Automation;
    } else if (node < descriptor_->NodeCount) {
        t = descriptor_->Nodes[node].Automation;
    }
    *table = t;
    if (t == nullptr) return nullptr;
    for (uint32_t i = 0; i < t->EventCount; ++i) {
        if (SameGuid(*t->Events[i].Set, set) && t->Events[i].Id == id) return &t->Events[i];
    }
    return nullptr;
}

NtStatus KsFilter::EnableEvent(uint32_t node, const Guid& set, uint32_t id, EventEntry** entry) {
    if (entry == nullptr) return STATUS_INVALID_PARAMETER;
    *entry = nullptr;
    if (!detail::LevelAtMost(PASSIVE_LEVEL, "an event request")) return STATUS_UNSUCCESSFUL;
    if (node != kFilterNode && node >= descriptor_->NodeCount) return STATUS_INVALID_PARAMETER;
    const AutomationTable* table = nullptr;
    const EventItem* item = FindEvent(node, set, id, &table);
    if (item == nullptr) return STATUS_NOT_FOUND;
    if (item->Handler == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // The entry exists before the handler's ADD sees it. If that fails, the port forgets it and it
    // is deleted, so only successful entries reach events_ for Close to disable.
    auto* e = new EventEntry();
    e->Set = set;
    e->Id = id;
    e->Node = node;
    EventRequest req;
    req.MajorTarget = sub_->common->Miniport();
    req.Node = node;
    req.Item = item;
    req.Entry = e;
    req.Verb = PCEVENT_VERB_ADD;
    NtStatus status = item->Handler(&req);
    if (!NtSuccess(status)) {
        sub_->common->RemoveEvent(e);
        delete e;
        return status;
    }
    events_.push_back(e);
    *entry = e;
    return STATUS_SUCCESS;
}

NtStatus KsFilter::DisableEvent(EventEntry* entry) {
    auto it = std::find(events_.begin(), events_.end(), entry);
    if (it == events_.end()) return STATUS_INVALID_PARAMETER;
    // The entry leaves the list before the handler's REMOVE, whose status is ignored. The port
    // then forgets the entry and it is deleted in every case.
    events_.erase(it);
    const AutomationTable* table = nullptr;
    const EventItem* item = FindEvent(entry->Node, entry->Set, entry->Id, &table);
    if (item != nullptr && item->Handler != nullptr) {
        EventRequest req;
        req.MajorTarget = sub_->common->Miniport();
        req.Node = entry->Node;
        req.Item = item;
        req.Entry = entry;
        req.Verb = PCEVENT_VERB_REMOVE;
        item->Handler(&req);
    }
    sub_->common->RemoveEvent(entry);
    delete entry;
    return STATUS_SUCCESS;
}

NtStatus KsFilter::CreatePin(uint32_t pin, const void* format, uint32_t bytes, KsPin** out) {
    if (out == nullptr) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    if (!detail::LevelAtMost(PASSIVE_LEVEL, "opening a pin")) return STATUS_UNSUCCESSFUL;
    if (pin >= descriptor_->PinCount || format == nullptr) return STATUS_INVALID_PARAMETER;
    const PinDescriptor& p = descriptor_->Pins[pin];
    if (!IsStreamPin(p)) return STATUS_INVALID_DEVICE_REQUEST;
    const auto* f = static_cast<const KsDataFormat*>(format);
    // The format's own FormatSize must equal the bytes passed, and it must fit at least one of the
    // pin's ranges.
    if (bytes < sizeof(KsDataFormat) || f->FormatSize != bytes) return STATUS_INVALID_PARAMETER;
    bool fits = false;
    for (uint32_t r = 0; r < p.DataRangeCount && !fits; ++r) fits = FormatInRange(f, bytes, p.DataRanges[r]);
    if (!fits) return STATUS_NO_MATCH;
    // For example, with a per-filter limit of 1 and one instance already open on this filter,
    // another pin is busy, even if the global limit has room.
    if (instances_[pin] >= p.MaxFilterInstanceCount || sub_->global_instances[pin] >= p.MaxGlobalInstanceCount) {
        return STATUS_DEVICE_BUSY;
    }
    KsPin* created = nullptr;
    NtStatus status = sub_->common->NewPin(pin, p.DataFlow == KsDataFlow::Out, f, &created);
    if (!NtSuccess(status)) return status;
    // Counters and the pin list change only after the port has created the pin.
    ++instances_[pin];
    ++sub_->global_instances[pin];
    pins_.push_back(created);
    *out = created;
    return STATUS_SUCCESS;
}

void KsFilter::ClosePin(KsPin* pin) {
    auto it = std::find(pins_.begin(), pins_.end(), pin);
    // Closing an unknown or already closed pin is reported and changes nothing.
    if (it == pins_.end()) {
        Violation("closing a pin that is not open on this filter");
        return;
    }
    pins_.erase(it);
    // The walk to STOP comes before the counters drop and the port destroys the pin; its status is
    // not checked.
    pin->SetState(KsState::Stop);
    --instances_[pin->PinId()];
    --sub_->global_instances[pin->PinId()];
    sub_->common->DestroyPin(pin);
}

}  // namespace pc
