// Views of physical memory in processes, and the notice of a process's end.
//
// A view of RAM is the kernel's own host address of the memory, made valid for the process by
// a record in its address space (a process sees kernel memory where the kernel does). A view of
// device memory has no host memory behind it: like the kernel's register mappings it is an
// address range reserved without access rights, so a direct load or store faults at once, and
// the process reaches the registers only through the user-mode register calls, which find the
// view here and forward the access to the device on the bus.
#include "platform/kernel/section.h"

#include <sys/mman.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/inspect/section.h"
#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/usermem.h"
#include "sim/phys_memory.h"
#include "sim/process.h"

namespace kern {

namespace {

using detail::LevelAtMost;

// The target system's table of process notify routines has this many slots.
constexpr size_t kMaxNotifyRoutines = 8;

struct View {
    sim::Process* process = nullptr;
    uint8_t* base = nullptr;
    size_t length = 0;
    PhysicalAddress start = 0;
    bool device = false;
    uint64_t mapping = 0;  // the record in the process's address space
};

struct Reservation {
    void* base = nullptr;
    size_t bytes = 0;
};

sim::ProcessTable& Processes() {
    return sim::ProcessTable::For(detail::Machine());
}

struct SectionState {
    std::map<uint64_t, View> views;  // by id, oldest first
    uint64_t next_view = 1;
    // Reservations behind device views stay until the machine goes, so that a register pointer
    // kept past its view is refused instead of landing in a newer view.
    std::vector<Reservation> reservations;
    std::vector<ProcessNotifyRoutine> routines;
    uint64_t exit_cookie = 0;
    uint64_t gone_cookie = 0;

    SectionState() {
        sim::ProcessTable& table = Processes();
        exit_cookie = table.OnExit([this](sim::Process& p) { Notify(p); });
        // The process's address space is gone by now; so are its views.
        gone_cookie = table.OnGone([this](sim::Process& p) {
            for (auto it = views.begin(); it != views.end();) {
                it = it->second.process == &p ? views.erase(it) : std::next(it);
            }
        });
    }

    ~SectionState() {
        // The process table is older than this state and goes after it.
        sim::Machine* m = sim::Machine::CurrentOrNull();
        if (auto* table = m != nullptr ? m->FindExtension<sim::ProcessTable>() : nullptr) {
            table->RemoveCallback(exit_cookie);
            table->RemoveCallback(gone_cookie);
        }
        for (const Reservation& r : reservations) munmap(r.base, r.bytes);
    }

    void Notify(sim::Process& p) {
        // A routine may remove itself or another; one removed meanwhile is not called.
        const std::vector<ProcessNotifyRoutine> snapshot = routines;
        for (ProcessNotifyRoutine routine : snapshot) {
            if (std::find(routines.begin(), routines.end(), routine) == routines.end()) continue;
            routine(p.id(), false);
            Irql level = CurrentIrql();
            if (level != PASSIVE_LEVEL) {
                detail::Violation("a process notify routine returned at level " + std::to_string(level));
            }
        }
    }
};

SectionState& State() {
    return detail::Machine().Extension<SectionState>();
}

// The view of the calling process that holds the 4 aligned bytes at `address` of device memory.
const View* RegisterView(const volatile void* address) {
    auto* m = sim::Machine::CurrentOrNull();
    if (m == nullptr) return nullptr;
    sim::Process* p = Processes().Current();
    auto addr = reinterpret_cast<uintptr_t>(address);
    if (p == nullptr || p->ended() || addr % 4 != 0) return nullptr;
    for (const auto& [id, v] : State().views) {
        auto b = reinterpret_cast<uintptr_t>(v.base);
        if (v.process == p && v.device && addr >= b && v.length >= 4 && addr - b <= v.length - 4) return &v;
    }
    return nullptr;
}

PhysicalAddress BusAddress(const View& v, const volatile void* address) {
    return v.start + (reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(v.base));
}

}  // namespace

NtStatus MapPhysicalMemoryView(PhysicalAddress start, size_t length, void** base) {
    if (base != nullptr) *base = nullptr;
    // A view changes the address space of the calling process, which takes its own thread at
    // the lowest level.
    if (!LevelAtMost(PASSIVE_LEVEL, "MapPhysicalMemoryView")) return STATUS_INVALID_PARAMETER;
    sim::Process* p = Processes().Current();
    if (p == nullptr || p->ended() || base == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
    if (start + length < start) return STATUS_INVALID_PARAMETER;

    sim::PhysicalMemory& memory = detail::Machine().memory();
    uint8_t* address = nullptr;
    bool device = false;
    if (const sim::MemoryBlock* block = memory.FindByLogical(start)) {
        if (length > block->length - (start - block->logical)) return STATUS_INVALID_PARAMETER;
        address = block->host + (start - block->logical);
    } else if (memory.WindowContaining(start, length)) {
        device = true;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (detail::TakeFailure(inspect::Knobs().fail_section_views)) return STATUS_INSUFFICIENT_RESOURCES;

    SectionState& s = State();
    if (device) {
        // The view starts where `start` lies in its page, as a view of whole pages does.
        size_t offset = static_cast<size_t>(start % kPageSize);
        if (length > SIZE_MAX - offset - kPageSize) return STATUS_INVALID_PARAMETER;
        size_t bytes = (offset + length + kPageSize - 1) / kPageSize * kPageSize;
        void* r = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED) return STATUS_INSUFFICIENT_RESOURCES;
        s.reservations.push_back(Reservation{r, bytes});
        address = static_cast<uint8_t*>(r) + offset;
    }
    uint64_t id = s.next_view++;
    uint64_t mapping =
        p->AddMapping(address, length, sim::Protection::ReadWrite, detail::kSectionViewOwner | id,
                      device ? "view of device memory" : "view of physical memory");
    if (mapping == 0) return STATUS_INSUFFICIENT_RESOURCES;
    s.views.emplace(id, View{p, address, length, start, device, mapping});
    *base = address;
    return STATUS_SUCCESS;
}

NtStatus UnmapPhysicalMemoryView(void* base) {
    if (!LevelAtMost(PASSIVE_LEVEL, "UnmapPhysicalMemoryView")) return STATUS_INVALID_PARAMETER;
    sim::Process* p = Processes().Current();
    if (p == nullptr) return STATUS_INVALID_PARAMETER;
    SectionState& s = State();
    // Two views of the same memory share an address; the newer goes first.
    for (auto it = s.views.rbegin(); it != s.views.rend(); ++it) {
        if (it->second.process != p || it->second.base != base) continue;
        p->RemoveMapping(it->second.mapping);
        s.views.erase(std::next(it).base());
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_MAPPED_VIEW;
}

bool AttachProcess(uint32_t process_id, ProcessAttachment* attachment) {
    if (attachment == nullptr || attachment->attached) return false;
    if (!LevelAtMost(PASSIVE_LEVEL, "AttachProcess")) return false;
    sim::Process* p = Processes().Find(process_id);
    if (p == nullptr || p->ended()) return false;
    attachment->previous = Processes().Enter(p);
    attachment->attached = true;
    return true;
}

void DetachProcess(ProcessAttachment* attachment) {
    if (attachment == nullptr || !attachment->attached) {
        detail::Violation("DetachProcess without a matching AttachProcess");
        return;
    }
    Processes().Leave(static_cast<sim::Process*>(attachment->previous));
    attachment->attached = false;
}

NtStatus SetProcessNotifyRoutine(ProcessNotifyRoutine routine, bool remove) {
    if (!LevelAtMost(PASSIVE_LEVEL, "SetProcessNotifyRoutine")) return STATUS_INVALID_PARAMETER;
    if (routine == nullptr) return STATUS_INVALID_PARAMETER;
    SectionState& s = State();
    auto it = std::find(s.routines.begin(), s.routines.end(), routine);
    if (remove) {
        if (it == s.routines.end()) return STATUS_INVALID_PARAMETER;
        s.routines.erase(it);
        return STATUS_SUCCESS;
    }
    if (it != s.routines.end() || s.routines.size() >= kMaxNotifyRoutines) return STATUS_INVALID_PARAMETER;
    s.routines.push_back(routine);
    return STATUS_SUCCESS;
}

namespace detail {

uint32_t RamViewHolder(PhysicalAddress start, size_t length) {
    auto* s = Machine().FindExtension<SectionState>();
    if (s == nullptr) return 0;
    for (const auto& [id, v] : s->views) {
        if (v.device || v.process->ended()) continue;
        if (v.start < start + length && start < v.start + v.length) return v.process->id();
    }
    return 0;
}

void CheckProcessNotifyAtUnload() {
    auto* s = Machine().FindExtension<SectionState>();
    if (s == nullptr || s->routines.empty()) return;
    Violation("driver unloaded with " + std::to_string(s->routines.size()) +
              " process notify routine(s) still registered");
    s->routines.clear();
}

}  // namespace detail

// ---- Inspection ----

namespace inspect {

std::vector<PhysicalView> PhysicalViews() {
    std::vector<PhysicalView> out;
    for (const auto& [id, v] : State().views) {
        if (v.process->ended()) continue;
        out.push_back(PhysicalView{v.process->id(), v.base, v.length, v.start, v.device});
    }
    return out;
}

size_t ProcessNotifyRoutines() {
    return State().routines.size();
}

bool ReadViewRegister(const volatile void* address, uint32_t* value) {
    const View* v = RegisterView(address);
    if (v == nullptr || value == nullptr) return false;
    *value = detail::BusRead32(BusAddress(*v, address));
    return true;
}

bool WriteViewRegister(volatile void* address, uint32_t value) {
    const View* v = RegisterView(address);
    if (v == nullptr) return false;
    detail::BusWrite32(BusAddress(*v, address), value);
    return true;
}

}  // namespace inspect
}  // namespace kern
