// Memory descriptors, the locking of user buffers and the mapping of kernel memory into
// processes. A process sees kernel memory at the same host address as the kernel does; what
// makes such an address valid for the process is the view recorded in its address space, which
// goes when the view is unmapped or the process ends.
#include "platform/kernel/usermem.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/internal/core.h"
#include "platform/kernel/irql.h"

namespace kern {

// The kernel's object for a process.
struct Process {
    sim::Process* sim = nullptr;
};

namespace {


using detail::LevelAtMost;
using detail::TakeFailure;

struct MdlEntry {
    Mdl mdl;  // first: the driver holds a pointer to it
    uint64_t id = 0;
    bool live = false;  // allocated and not yet freed
    bool system_mapped = false;
    // Whether a view of it was ever made in a process: only then can a process hold one.
    bool user_mapped = false;
    sim::Process* locked_for = nullptr;  // process whose pages are locked
};

struct UserMemState : detail::MachineState<UserMemState> {
    // Every descriptor ever allocated stays until the machine goes; a freed one waits in `free`
    // for the next allocation, so a request's descriptor costs no allocation, and a pointer to a
    // freed one is still told apart by its entry's live mark.
    std::vector<std::unique_ptr<MdlEntry>> pool;
    std::vector<MdlEntry*> free;
    size_t live = 0;
    std::vector<std::unique_ptr<Process>> processes;
    uint64_t next_id = 1;

    uint64_t gone_cookie = 0;

    // Calls `fn(MdlEntry&)` for every live descriptor.
    template <class F>
    void ForEachLive(F&& fn) const {
        for (const auto& e : pool) {
            if (e->live) fn(*e);
        }
    }

    UserMemState() {
        // A process cannot go while a driver still holds its pages locked: on the target system
        // that stops the machine.
        gone_cookie = sim::ProcessTable::For(detail::Machine()).OnGone([this](sim::Process& p) {
            ForEachLive([&p](const MdlEntry& e) {
                if (e.mdl.Locked && e.locked_for == &p) {
                    detail::Violation("process " + std::to_string(p.id()) + " (" + p.name() +
                                      ") ended with " +
                                      std::to_string(PagesSpanned(
                                          reinterpret_cast<uintptr_t>(e.mdl.StartVa) + e.mdl.ByteOffset,
                                          e.mdl.ByteCount)) +
                                      " page(s) still locked by a driver");
                }
            });
        });
    }

    ~UserMemState() {
        // The process table is older than this state and goes after it; nothing it does later
        // may reach back here.
        sim::Machine* m = sim::Machine::CurrentOrNull();
        if (auto* table = m != nullptr ? m->FindExtension<sim::ProcessTable>() : nullptr) {
            table->RemoveCallback(gone_cookie);
        }
        for (auto& p : processes) p->sim->kernel = nullptr;
    }
};

UserMemState& State() {
    return detail::StateOf<UserMemState>();
}

sim::ProcessTable& Processes() {
    return sim::ProcessTable::For(detail::Machine());
}

// The process the calling context runs for.
sim::Process* CurrentSimProcess() {
    return Processes().ProcessOf(detail::Sched().Current());
}

uint8_t* FirstByte(const Mdl* mdl) {
    return static_cast<uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
}

size_t MappedLength(const Mdl* mdl) {
    return size_t{PagesSpanned(reinterpret_cast<uintptr_t>(FirstByte(mdl)), mdl->ByteCount)} * kPageSize;
}

// Rule violations are off every request's path: their messages are built out of line.
[[gnu::cold, gnu::noinline]] void Report(const char* message) {
    detail::Violation(message);
}

[[gnu::cold, gnu::noinline]] void ReportViewHeld(const sim::Process* holder) {
    detail::Violation("UnlockPages while process " + std::to_string(holder->id()) +
                      " still has a view of the pages (UnmapLockedPages first)");
}

[[gnu::cold, gnu::noinline]] void ReportUnknown(const char* what) {
    detail::Violation(std::string(what) +
                      " of a memory descriptor that AllocateMdl did not give (or that was freed)");
}

inline MdlEntry* Known(Mdl* mdl, const char* what) {
    auto* e = mdl != nullptr ? static_cast<MdlEntry*>(mdl->kernel) : nullptr;
    if (e == nullptr || &e->mdl != mdl || !e->live) {
        ReportUnknown(what);
        return nullptr;
    }
    return e;
}

// Views of `e` in processes that have not ended.
size_t ViewsHeld(const MdlEntry& e, sim::Process** some_owner) {
    size_t n = 0;
    Processes().ForEach([&](sim::Process& p) {
        size_t mine = p.MappingsOf(e.id);
        n += mine;
        if (mine != 0 && some_owner != nullptr) *some_owner = &p;
    });
    return n;
}

// Only a descriptor that was ever mapped into a process can have views there.
inline size_t UserViews(const MdlEntry& e, sim::Process** some_owner = nullptr) {
    return e.user_mapped ? ViewsHeld(e, some_owner) : 0;
}

}  // namespace

Mdl* AllocateMdl(void* address, uint32_t length) {
    if (!LevelAtMost(DISPATCH_LEVEL, "AllocateMdl")) return nullptr;
    if (address == nullptr || length == 0) return nullptr;
    // Knobs nobody has set fail nothing.
    if (auto* knobs = detail::Machine().FindExtension<inspect::MemoryKnobs>();
        knobs != nullptr && TakeFailure(knobs->fail_mdls)) {
        return nullptr;
    }
    UserMemState& s = State();
    MdlEntry* e = nullptr;
    if (!s.free.empty()) {
        e = s.free.back();
        s.free.pop_back();
        e->mdl = Mdl{};
        e->system_mapped = false;
        e->user_mapped = false;
        e->locked_for = nullptr;
    } else {
        s.pool.push_back(std::make_unique<MdlEntry>());
        e = s.pool.back().get();
    }
    auto addr = reinterpret_cast<uintptr_t>(address);
    e->mdl.StartVa = reinterpret_cast<void*>(addr & ~uintptr_t{kPageSize - 1});
    e->mdl.ByteOffset = static_cast<uint32_t>(addr & (kPageSize - 1));
    e->mdl.ByteCount = length;
    e->mdl.kernel = e;
    e->id = s.next_id++;
    e->live = true;
    ++s.live;
    return &e->mdl;
}

void FreeMdl(Mdl* mdl) {
    if (!LevelAtMost(DISPATCH_LEVEL, "FreeMdl")) return;
    MdlEntry* e = Known(mdl, "FreeMdl");
    if (e == nullptr) return;
    if (mdl->Locked) {
        Report("FreeMdl of a memory descriptor whose pages are still locked");
        return;
    }
    // Views of it that processes still hold stay theirs; they go with the process.
    UserMemState& s = State();
    e->live = false;
    --s.live;
    s.free.push_back(e);
}

void BuildMdlForNonPagedPool(Mdl* mdl) {
    MdlEntry* e = Known(mdl, "BuildMdlForNonPagedPool");
    if (e == nullptr) return;
    if (mdl->Locked) {
        detail::Violation(
            "BuildMdlForNonPagedPool of a memory descriptor whose pages were locked by probing");
        return;
    }
    uint8_t* first = FirstByte(mdl);
    if (auto a = inspect::FindPoolAllocation(first, 1); a && a->type == PoolType::Paged) {
        detail::Violation("BuildMdlForNonPagedPool of paged pool (tag '" + inspect::TagName(a->tag) + "')");
        return;
    }
    sim::Process* holder = nullptr;
    Processes().ForEach([&](sim::Process& p) {
        if (holder == nullptr && p.CanAccess(first, 1, sim::Protection::ReadOnly)) holder = &p;
    });
    if (holder != nullptr) {
        detail::Violation("BuildMdlForNonPagedPool of memory of process " + std::to_string(holder->id()));
        return;
    }
    mdl->NonPagedPool = true;
    mdl->MappedSystemVa = first;
    mdl->Owner = nullptr;
}

NtStatus ProbeAndLockPages(Mdl* mdl, AccessMode mode, LockOperation operation) {
    MdlEntry* e = Known(mdl, "ProbeAndLockPages");
    if (e == nullptr) return STATUS_INVALID_PARAMETER;
    if (mdl->Locked || mdl->NonPagedPool) {
        Report("ProbeAndLockPages of a memory descriptor that already describes locked memory");
        return STATUS_INVALID_PARAMETER;
    }
    // User pages may be paged out, and bringing them in needs a wait.
    sim::Context* self = detail::Sched().Current();
    const Irql highest = mode == AccessMode::User ? APC_LEVEL : DISPATCH_LEVEL;
    if (const Irql level = detail::LevelOf(self); level > highest) {
        detail::ReportLevel(level, highest, "ProbeAndLockPages");
        return STATUS_INVALID_PARAMETER;
    }
    sim::Process* current = Processes().ProcessOf(self);
    auto need = operation == LockOperation::Read ? sim::Protection::ReadOnly : sim::Protection::ReadWrite;
    bool in_process = current != nullptr && current->CanAccess(FirstByte(mdl), mdl->ByteCount, need);
    if (mode == AccessMode::User && !in_process) return STATUS_ACCESS_DENIED;
    // A kernel-mode caller is trusted with system memory; only pages of the current process
    // make the descriptor the process's.
    bool owned = in_process || (current != nullptr && current->CanAccess(FirstByte(mdl), mdl->ByteCount,
                                                                         sim::Protection::ReadOnly));
    mdl->Locked = true;
    mdl->Owner = owned ? inspect::KernelProcess(current) : nullptr;
    e->locked_for = owned ? current : nullptr;
    return STATUS_SUCCESS;
}

void UnlockPages(Mdl* mdl) {
    if (!LevelAtMost(DISPATCH_LEVEL, "UnlockPages")) return;
    MdlEntry* e = Known(mdl, "UnlockPages");
    if (e == nullptr) return;
    if (!mdl->Locked) {
        Report("UnlockPages of a memory descriptor whose pages are not locked");
        return;
    }
    sim::Process* holder = nullptr;
    if (UserViews(*e, &holder) != 0) {
        ReportViewHeld(holder);
        return;
    }
    mdl->Locked = false;
    mdl->MappedSystemVa = nullptr;
    e->system_mapped = false;
    e->locked_for = nullptr;
}

void* MapLockedPages(Mdl* mdl, AccessMode mode, CacheType /*cache*/, PagePriority /*priority*/,
                     uint32_t protection) {
    MdlEntry* e = Known(mdl, "MapLockedPages");
    if (e == nullptr) return nullptr;
    if (!mdl->Locked && !mdl->NonPagedPool) {
        Report("MapLockedPages of a memory descriptor whose pages are neither locked nor non-paged");
        return nullptr;
    }
    uint8_t* first = FirstByte(mdl);
    if (mode == AccessMode::Kernel) {
        if (!LevelAtMost(DISPATCH_LEVEL, "MapLockedPages")) return nullptr;
        mdl->MappedSystemVa = first;
        e->system_mapped = true;
        return first;
    }
    // A view in a process changes its address space, which only its own thread may do.
    if (!LevelAtMost(APC_LEVEL, "MapLockedPages into a process")) return nullptr;
    sim::Process* current = CurrentSimProcess();
    if (current == nullptr) return nullptr;
    sim::Protection prot;
    if (protection == PAGE_READONLY) {
        prot = sim::Protection::ReadOnly;
    } else if (protection == PAGE_READWRITE) {
        prot = sim::Protection::ReadWrite;
    } else {
        return nullptr;
    }
    if (TakeFailure(inspect::Knobs().fail_user_mappings)) return nullptr;
    if (current->AddMapping(mdl->StartVa, MappedLength(mdl), prot, e->id, "locked pages") == 0)
        return nullptr;
    e->user_mapped = true;
    return first;
}

void UnmapLockedPages(void* address, Mdl* mdl) {
    MdlEntry* e = Known(mdl, "UnmapLockedPages");
    if (e == nullptr) return;
    sim::Process* current = CurrentSimProcess();
    bool user_address = address == FirstByte(mdl);
    if (current != nullptr && user_address) {
        if (const sim::Mapping* m = current->FindMapping(mdl->StartVa, e->id)) {
            if (!LevelAtMost(APC_LEVEL, "UnmapLockedPages from a process")) return;
            current->RemoveMapping(m->id);
            return;
        }
    }
    if (e->system_mapped && address == mdl->MappedSystemVa) {
        e->system_mapped = false;
        if (!mdl->NonPagedPool) mdl->MappedSystemVa = nullptr;
        return;
    }
    sim::Process* holder = nullptr;
    if (user_address && UserViews(*e, &holder) != 0) {
        detail::Violation(
            "UnmapLockedPages of a view that belongs to process " + std::to_string(holder->id()) +
            ", called " +
            (current != nullptr ? "in process " + std::to_string(current->id()) : "outside any process"));
        return;
    }
    detail::Violation("UnmapLockedPages of an address that is no mapping of the memory descriptor");
}

Process* CurrentProcess() {
    return inspect::KernelProcess(CurrentSimProcess());
}

// ---- Probing a caller's buffers ----

namespace {

NtStatus Probe(const void* address, size_t length, uint32_t alignment, sim::Protection need, const char* what) {
    if (!LevelAtMost(APC_LEVEL, what)) return STATUS_ACCESS_VIOLATION;
    if (alignment == 0 || alignment > 16 || (alignment & (alignment - 1)) != 0) {
        // A driver bug, not a fault of the caller's.
        detail::Violation(std::string(what) + " with alignment " + std::to_string(alignment) +
                          " (1, 2, 4, 8 or 16)");
        return STATUS_INVALID_PARAMETER;
    }
    if (length == 0) return STATUS_SUCCESS;
    const auto start = reinterpret_cast<uintptr_t>(address);
    if ((start & (alignment - 1)) != 0) return STATUS_DATATYPE_MISALIGNMENT;
    const uintptr_t last = start + (length - 1);
    if (last < start || last > kHighestUserAddress) return STATUS_ACCESS_VIOLATION;
    // The range test before the process's own: a system address never reaches the walk over
    // its regions, whatever the host happens to have there.
    sim::Process* caller = CurrentSimProcess();
    if (caller == nullptr || !caller->CanAccess(address, length, need)) return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

}  // namespace

NtStatus ProbeForRead(const void* address, size_t length, uint32_t alignment) {
    return Probe(address, length, alignment, sim::Protection::ReadOnly, "ProbeForRead");
}

NtStatus ProbeForWrite(void* address, size_t length, uint32_t alignment) {
    return Probe(address, length, alignment, sim::Protection::ReadWrite, "ProbeForWrite");
}

NtStatus CopyFromUser(void* destination, const void* user_source, size_t length) {
    NtStatus status = Probe(user_source, length, 1, sim::Protection::ReadOnly, "CopyFromUser");
    if (NtSuccess(status) && length > 0) std::memcpy(destination, user_source, length);
    return status;
}

NtStatus CopyToUser(void* user_destination, const void* source, size_t length) {
    NtStatus status = Probe(user_destination, length, 1, sim::Protection::ReadWrite, "CopyToUser");
    if (NtSuccess(status) && length > 0) std::memcpy(user_destination, source, length);
    return status;
}

// ---- Inspection ----

namespace inspect {

Process* KernelProcess(sim::Process* p) {
    if (p == nullptr) return nullptr;
    if (p->kernel == nullptr) {
        auto obj = std::make_unique<Process>();
        obj->sim = p;
        p->kernel = obj.get();
        State().processes.push_back(std::move(obj));
    }
    return static_cast<Process*>(p->kernel);
}

sim::Process* SimProcess(const Process* p) {
    return p == nullptr ? nullptr : p->sim;
}

std::vector<MdlInfo> LiveMdls() {
    std::vector<MdlInfo> out;
    std::map<uint64_t, MdlInfo> by_id;
    State().ForEachLive([&by_id](const MdlEntry& e) {
        const Mdl* mdl = &e.mdl;
        by_id[e.id] = MdlInfo{mdl,
                              FirstByte(mdl),
                              mdl->ByteCount,
                              mdl->Locked,
                              e.system_mapped || mdl->NonPagedPool,
                              e.locked_for != nullptr ? e.locked_for->id() : 0,
                              UserViews(e)};
    });
    for (auto& [id, info] : by_id) out.push_back(info);
    return out;
}

std::vector<UserMappingInfo> LiveUserMappings() {
    std::map<uint64_t, const Mdl*> by_id;
    State().ForEachLive([&by_id](const MdlEntry& e) { by_id[e.id] = &e.mdl; });
    std::vector<UserMappingInfo> out;
    for (sim::Process* p : Processes().All()) {
        for (const auto& m : p->mappings()) {
            if ((m.owner & detail::kSectionViewOwner) != 0) continue;
            auto it = by_id.find(m.owner);
            out.push_back(
                UserMappingInfo{p->id(), m.address, m.length,
                                m.protection == sim::Protection::ReadWrite ? PAGE_READWRITE : PAGE_READONLY,
                                it == by_id.end() ? nullptr : it->second});
        }
    }
    return out;
}

}  // namespace inspect
}  // namespace kern
