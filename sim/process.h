// Simulated user-mode processes as the kernel sees them: an identity and an address space.
//
// A process's addresses are host addresses: a region it allocates and a view the kernel maps
// into it are the same bytes the host sees. What makes an address the process's own is its
// record here, so the kernel can probe a user buffer against the ranges that are valid for the
// process, and ending the process takes its views away.
//
// All processes of a machine live in its ProcessTable until the machine goes; an ended process
// keeps its object (so pointers held by drivers stay valid) but no longer owns any memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Context;
class Machine;
class ProcessTable;

enum class Protection { ReadOnly, ReadWrite };

struct UserIdentity {
    std::string name = "user";
    bool is_admin = false;
};

// Memory the process allocated for itself.
struct Region {
    uint8_t* base = nullptr;
    size_t length = 0;  // whole pages
    Protection protection = Protection::ReadWrite;
};

// A view of kernel memory the kernel placed into the process.
struct Mapping {
    uint64_t id = 0;
    uint8_t* address = nullptr;
    size_t length = 0;
    Protection protection = Protection::ReadOnly;
    uint64_t owner = 0;  // the kernel's record that made the view
    std::string note;    // what the view is, for reports
};

class Process {
public:
    static constexpr size_t kPageSize = 4096;

    Process(uint32_t id, std::string name, UserIdentity user);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    uint32_t id() const { return id_; }
    const std::string& name() const { return name_; }
    const UserIdentity& user() const { return user_; }
    bool ended() const { return ended_; }
    // Ends the process through its machine's table (see ProcessTable::End).
    void End();

    // ---- The process's own memory (page-granular, zeroed as fresh user pages are) ----
    // nullptr when `bytes` is 0 or the process has ended.
    void* Allocate(size_t bytes, Protection protection);
    // Frees a region by its base; false when there is none.
    bool Free(void* base);
    bool Protect(void* base, Protection protection);

    // ---- Views the kernel made ----
    // Returns the view's id (never 0), or 0 when the process has ended.
    uint64_t AddMapping(void* address, size_t length, Protection protection, uint64_t owner,
                        std::string note);
    bool RemoveMapping(uint64_t id);
    // The view at `address` made by `owner`, if there is one.
    const Mapping* FindMapping(const void* address, uint64_t owner) const;

    // True when every byte of [p, p + bytes) lies in a region or view of this process that
    // grants `need` (a read-write range grants both). Empty ranges are never accessible.
    bool CanAccess(const void* p, size_t bytes, Protection need) const {
        return Holds() && CanAccessHeld(p, bytes, need);
    }
    // True when some byte of [p, p + bytes) lies in a region or view of this process, whatever
    // its protection. Empty ranges touch nothing. Every buffer of every request is checked so,
    // mostly against processes that hold no memory at all.
    bool Touches(const void* p, size_t bytes) const {
        return Holds() && TouchesHeld(p, bytes);
    }
    // True when some byte of [p, p + bytes) lies in a region this process freed: memory the
    // program no longer has, which the host keeps (never reused) until the machine goes.
    bool Freed(const void* p, size_t bytes) const;
    // Views of this process made by `owner`.
    size_t MappingsOf(uint64_t owner) const;

    std::vector<Region> regions() const;
    std::vector<Mapping> mappings() const;

    // Whether the process holds any region or view.
    bool Holds() const { return !regions_.empty() || !mappings_.empty(); }

    // Free slot for the kernel stand-in's own object for this process.
    void* kernel = nullptr;
    // Free slot for the user-mode I/O stand-in's handle table of this process.
    void* user_io = nullptr;

private:
    friend class ProcessTable;
    void Gone();
    bool TouchesHeld(const void* p, size_t bytes) const;
    bool CanAccessHeld(const void* p, size_t bytes, Protection need) const;
    // Tells the table when the process starts or stops holding memory (`held` before a change).
    void Counted(bool held);

    ProcessTable* table_ = nullptr;  // the table that made it

    uint32_t id_;
    std::string name_;
    UserIdentity user_;
    bool ended_ = false;
    bool ending_ = false;
    std::map<const uint8_t*, Region> regions_;
    std::map<uint64_t, Mapping> mappings_;
    uint64_t next_mapping_ = 1;
    // Regions stay allocated (but invalid for the process) until the machine goes: a driver
    // that failed to unlock them must not turn into a use-after-free of the host.
    std::vector<uint8_t*> retired_;
    // The regions Free gave back, by base: their length.
    std::map<const uint8_t*, size_t> freed_;
};

// The processes of one machine and which process each simulated context runs for.
class ProcessTable {
public:
    using Callback = std::function<void(Process&)>;

    ProcessTable();
    ~ProcessTable();

    // The table of `machine`. Asked at every user-mode call; the table of the one machine that
    // exists stays at hand until it goes with its machine.
    static ProcessTable& For(Machine& machine) { return current_ != nullptr ? *current_ : Build(machine); }

    Process& Create(std::string name, UserIdentity user = {});
    Process* Find(uint32_t id) const;
    std::vector<Process*> All() const;
    // Calls `fn(Process&)` for every process, oldest first, without copying the table. `fn`
    // must not create processes.
    template <class F>
    void ForEach(F&& fn) const {
        for (const auto& p : processes_) fn(*p);
    }
    // A process other than `except` whose memory [p, p + bytes) touches (see Process::Touches),
    // or nullptr. Every buffer of every request is checked so, mostly while no process but
    // the caller (if any) holds memory at all.
    // Whether any process holds a region or a view.
    bool AnyHolds() const { return holding_ != 0; }
    Process* Touching(const void* p, size_t bytes, const Process* except) const {
        if (holding_ == 0 || (holding_ == 1 && except != nullptr && except->Holds())) return nullptr;
        return TouchingAny(p, bytes, except);
    }

    // Ends a process as the target system does: first the cleanup callbacks run in the
    // process's context (handles are closed there, drivers release what they hold for it),
    // then the exit callbacks, then its views and regions go away, then the gone callbacks
    // run. Ending twice does nothing.
    void End(Process& p);
    // Returns a cookie for RemoveCallback.
    uint64_t OnCleanup(Callback fn);
    // Runs after every cleanup callback, still in the process's context and before its views
    // go: the system's notice that the process exits, which comes after its handles are closed.
    uint64_t OnExit(Callback fn);
    uint64_t OnGone(Callback fn);
    void RemoveCallback(uint64_t cookie);

    // ---- Which process a simulated context runs for ----
    // The process of the calling context, or nullptr (system threads, DPCs, interrupts).
    Process* Current() const;
    Process* ProcessOf(const Context* c) const {
        if (c != nullptr && c == last_context_) return last_process_;
        return LookUp(c);
    }
    // Makes the calling context run for `p` (nullptr: for none); returns the previous one.
    Process* Enter(Process* p);
    void Leave(Process* previous) { Enter(previous); }

private:
    friend class Process;
    static inline ProcessTable* current_ = nullptr;
    [[gnu::noinline]] static ProcessTable& Build(Machine& machine);
    Process* LookUp(const Context* c) const;
    Process* TouchingAny(const void* p, size_t bytes, const Process* except) const;

    std::vector<std::unique_ptr<Process>> processes_;
    std::map<const Context*, Process*> running_for_;
    // The last answer of ProcessOf: a program's thread asks for its process at every call.
    // Every change of running_for_ goes through Enter, which updates it.
    mutable const Context* last_context_ = nullptr;
    mutable Process* last_process_ = nullptr;
    std::vector<std::pair<uint64_t, Callback>> cleanup_;
    std::vector<std::pair<uint64_t, Callback>> exit_;
    std::vector<std::pair<uint64_t, Callback>> gone_;
    uint64_t next_cookie_ = 1;
    uint32_t next_id_ = 4;  // process ids are multiples of four, as the target system's are
    size_t holding_ = 0;    // processes that hold a region or a view
};

// Runs the calling context as `p` for the lifetime of the scope.
class ProcessScope {
public:
    explicit ProcessScope(Process& p);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    ProcessTable& table_;
    Process* previous_;
};

}  // namespace sim
