// Overlapped reads and their completion routines, events and waits, threads, and the time of
// user mode, against a driver whose reads pend until a timer's DPC completes them.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/kernel.h"
#include "platform/user/errors.h"
#include "platform/user/inspect.h"
#include "platform/user/io.h"
#include "platform/user/sync.h"
#include "platform/user/thread.h"
#include "platform/user/time.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace {

using namespace kern;
using user::Handle;

// ---- The test driver: every read of 4 bytes or more pends in one queue (cancellable); a
// timer's DPC completes the oldest (or the newest) with a serial number. ----
struct Driver {
    // Pending reads in the order Dispatch queued them. CompleteReads pops from either end, and
    // CancelRead and the cleanup branch erase from anywhere.
    std::deque<Irp*> queue;
    // The last serial written. It is pre-incremented before each write, so the first completed
    // read of a fixture gets 1, and it is never reset between cases within one test.
    uint32_t serial = 0;
    // How many reads the next DPC run completes. CompleteReads zeroes it afterwards, so a count
    // larger than the queue does not carry over to a later timer.
    uint32_t to_complete = 0;
    bool newest_first = false;
    // When false, the cleanup branch leaves this file's queued reads alone.
    bool complete_at_cleanup = true;
    Timer timer;
    Dpc dpc;
};
// The dispatch, cancel and DPC routines receive no pointer to this state, so they reach it here.
// The fixture points it at its own member and clears it in its destructor.
Driver* g_driver = nullptr;

// Runs with the cancel spin lock held, and releases it first using the IRQL saved in the IRP. If
// the DPC already popped the IRP, the search finds nothing and the IRP is still completed here as
// cancelled with 0 bytes.
void CancelRead(DeviceObject*, Irp* irp) {
    ReleaseCancelSpinLock(irp->CancelIrql);
    auto& q = g_driver->queue;
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (*it == irp) {
            q.erase(it);
            break;
        }
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    CompleteRequest(irp, 0);
}

// DPC routine: completes up to to_complete queued reads. For example, with to_complete 3 and two
// queued reads, it completes both, the loop stops on the empty queue, and the count is then
// zeroed.
void CompleteReads(Dpc*, void*, void*, void*) {
    Driver& d = *g_driver;
    for (; d.to_complete > 0 && !d.queue.empty(); --d.to_complete) {
        Irp* irp = d.newest_first ? d.queue.back() : d.queue.front();
        if (d.newest_first) {
            d.queue.pop_back();
        } else {
            d.queue.pop_front();
        }
        // Clearing the cancel routine decides the race with cancellation. A null result leaves the
        // IRP to CancelRead, yet the loop's decrement still counts it against to_complete.
        if (SetCancelRoutine(irp, nullptr) == nullptr) continue;  // its cancel routine has it
        uint32_t serial = ++d.serial;
        // Dispatch only queues reads of at least 4 bytes, and the device uses buffered I/O, so the
        // serial fits in the system buffer.
        std::memcpy(irp->SystemBuffer, &serial, sizeof serial);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = sizeof serial;
        CompleteRequest(irp, 0);
    }
    d.to_complete = 0;
}

// Serves create, cleanup, close and read alike. Only reads can pend, and everything else succeeds
// at once with 0 bytes.
NtStatus Dispatch(DeviceObject*, Irp* irp) {
    IoStackLocation* s = GetCurrentIrpStackLocation(irp);
    if (s->MajorFunction == IRP_MJ_READ) {
        // A read shorter than the 4-byte serial fails synchronously, so the caller gets the status
        // back and no completion routine is queued.
        if (s->Parameters.Read.Length < 4) {
            irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
            irp->IoStatus.Information = 0;
            CompleteRequest(irp, 0);
            return STATUS_BUFFER_TOO_SMALL;
        }
        // The IRP is marked pending and given its cancel routine before it is queued and
        // STATUS_PENDING is returned. That lets CancelIo, a close or a thread's exit reach it
        // while it waits.
        MarkIrpPending(irp);
        SetCancelRoutine(irp, CancelRead);
        g_driver->queue.push_back(irp);
        return STATUS_PENDING;
    }
    // Completes, as cancelled, only the reads whose stack location names the file being cleaned up
    // and whose cancel routine it can still clear. Reads on other handles stay queued.
    if (s->MajorFunction == IRP_MJ_CLEANUP && g_driver->complete_at_cleanup) {
        auto& q = g_driver->queue;
        for (auto it = q.begin(); it != q.end();) {
            Irp* held = *it;
            if (GetCurrentIrpStackLocation(held)->File != s->File || SetCancelRoutine(held, nullptr) == nullptr) {
                ++it;
                continue;
            }
            // erase returns the next element, so this path must not advance the iterator again.
            it = q.erase(it);
            held->IoStatus.Status = STATUS_CANCELLED;
            held->IoStatus.Information = 0;
            CompleteRequest(held, 0);
        }
    }
    // The cleanup request itself is completed here too, after any held reads.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    CompleteRequest(irp, 0);
    return STATUS_SUCCESS;
}

// ---- What the completion routines saw ----
struct Completion {
    // The error code the routine received, with the byte count after it.
    uint32_t error;
    uint32_t bytes;
    user::Overlapped* overlapped;
    // The thread the routine ran on, which shows which thread's alertable wait ran it.
    uint32_t thread_id;
    // The block's data read inside the routine, which holds the serial the driver wrote.
    uint32_t serial;
};
// Appended by OnRead in the order the routines run. Cleared by the fixture and again per case,
// since the cases loop within one test.
std::vector<Completion> g_completions;

// A read block as a program keeps one: its record first, then its buffer.
struct Block {
    // The record comes first, so a pointer to it, as handed to the routine, can be cast back to
    // the whole Block.
    user::Overlapped overlapped;
    uint32_t data = 0;
};

// Relies on every ReadFileEx here passing &block.overlapped, so that the cast in the next line
// finds the block's data.
void OnRead(uint32_t error, uint32_t bytes, user::Overlapped* overlapped) {
    auto* block = reinterpret_cast<Block*>(overlapped);
    g_completions.push_back({error, bytes, overlapped, user::GetCurrentThreadId(), block->data});
}

class UserOverlapped : public ::testing::Test {
protected:
    // Recording violations lets ExpectClean report them instead of the run stopping. g_driver is
    // set before any dispatch or DPC can run.
    UserOverlapped() : machine_(sim::RecordingViolations()) {
        g_driver = &driver_state_;
        g_completions.clear();
        InitializeTimer(&driver_state_.timer);
        InitializeDpc(&driver_state_.dpc, CompleteReads, nullptr);
        // Create, cleanup, close and read all route to the one Dispatch.
        for (uint8_t major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ}) {
            driver_.MajorFunction[major] = Dispatch;
        }
        UnicodeString name{};
        InitUnicodeString(&name, u"\\Device\\nvRead000");
        EXPECT_EQ(CreateDevice(&driver_, 0, &name, 0x8123, 0, false, &device_), STATUS_SUCCESS);
        // Buffered I/O supplies the SystemBuffer that CompleteReads writes. Clearing
        // DO_DEVICE_INITIALIZING lets the device be opened, as in WDM.
        device_->Flags |= DO_BUFFERED_IO;
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        app_ = &sim::ProcessTable::For(machine_).Create("host.exe");
    }
    // Leaves no pointer to this fixture's driver state behind for the next test.
    ~UserOverlapped() override { g_driver = nullptr; }

    // Overlapped by default. Open(0) gives a handle whose reads block until completion.
    Handle Open(uint32_t flags = user::FILE_FLAG_OVERLAPPED) {
        Handle h = user::kNullHandle;
        EXPECT_EQ(user::OpenDevice(u"\\Device\\nvRead000", &h, flags), STATUS_SUCCESS);
        return h;
    }
    // The driver completes `n` reads 1 ms from now.
    void CompleteSoon(uint32_t n) {
        // A negative due time is relative, in 100 ns units: 10000 × 100 ns = 1 ms.
        driver_state_.to_complete = n;
        SetTimer(&driver_state_.timer, -10000, &driver_state_.dpc);
    }
    // Checked at the end of each test: no IRP left live, no thread left live and no recorded
    // violation. The streamed first violation is only evaluated when the check fails, that is,
    // when the list is non-empty.
    void ExpectClean() {
        EXPECT_EQ(inspect::LiveIrps(), 0u);
        EXPECT_EQ(user::inspect::LiveThreads(), 0u);
        EXPECT_TRUE(machine_.violations().empty()) << machine_.violations()[0];
    }

    sim::Machine machine_;
    Driver driver_state_;
    DriverObject driver_;
    DeviceObject* device_ = nullptr;
    sim::Process* app_ = nullptr;
};

// ---- A worker in the form the ASIO driver uses: issues reads, reports, then waits alertably
// on its stop event for as long as completion routines end the wait. ----
struct Worker {
    Handle device = user::kNullHandle;
    // Set by the worker once all its reads are pending, so the main thread knows when to start the
    // timer.
    Handle issued = user::kNullHandle;
    Handle stop = user::kNullHandle;
    // At most 4, the size of blocks.
    int reads = 0;
    Block blocks[4];
    // Counts each alertable wait that returned WAIT_IO_COMPLETION because routines ran.
    uint32_t wakes = 0;
};

// Returns 1 if any read fails to pend. Otherwise it returns 7, once a wait returns anything but
// WAIT_IO_COMPLETION, which is how the tests tell a normal exit apart.
uint32_t WorkerMain(void* p) {
    auto& w = *static_cast<Worker*>(p);
    for (int i = 0; i < w.reads; ++i) {
        if (user::ReadFileEx(w.device, &w.blocks[i].data, 4, &w.blocks[i].overlapped, OnRead) != STATUS_PENDING) {
            return 1;
        }
    }
    user::SetEvent(w.issued);
    while (user::WaitForSingleObject(w.stop, user::INFINITE, true) == user::WAIT_IO_COMPLETION) ++w.wakes;
    return 7;
}

TEST_F(UserOverlapped, CompletionRoutinesRunOnlyInTheIssuersAlertableWaitsInCompletionOrder) {
    struct Case {
        const char* what;
        bool newest_first;
    };
    for (const Case& c : {Case{"oldest first", false}, Case{"newest first", true}}) {
        SCOPED_TRACE(c.what);
        g_completions.clear();
        driver_state_.newest_first = c.newest_first;
        // Calls below act as host.exe, whose handles and threads these are.
        sim::ProcessScope as(*app_);
        Handle h = Open();
        Block blocks[3];
        // Three reads pend in issue order 0, 1, 2, and every later check relies on that order.
        for (Block& b : blocks) ASSERT_EQ(user::ReadFileEx(h, &b.data, 4, &b.overlapped, OnRead), STATUS_PENDING);
        // While a read pends, its status lives in the record's Internal field.
        EXPECT_EQ(static_cast<NtStatus>(blocks[0].overlapped.Internal), STATUS_PENDING);

        CompleteSoon(3);
        // 5 ms covers the 1 ms timer. Sleep is not alertable, so the reads complete but their
        // routines stay queued.
        user::Sleep(5);
        // The data and the record are there; the routines wait for an alertable wait.
        EXPECT_TRUE(g_completions.empty());
        EXPECT_EQ(static_cast<NtStatus>(blocks[1].overlapped.Internal), STATUS_SUCCESS);
        EXPECT_EQ(blocks[1].overlapped.InternalHigh, 4u);
        Handle never = user::kNullHandle;
        // A manual-reset event that starts unsignaled and is never set, so the waits below can
        // only end by timeout or by routines.
        ASSERT_EQ(user::CreateEvent(true, false, &never), STATUS_SUCCESS);
        // Even a zero-timeout wait does not run routines when it is not alertable.
        EXPECT_EQ(user::WaitForSingleObject(never, 0, false), user::WAIT_TIMEOUT);
        EXPECT_TRUE(g_completions.empty());
        // An infinite alertable wait on an object that never signals returns WAIT_IO_COMPLETION
        // once it has run all three routines.
        EXPECT_EQ(user::WaitForSingleObject(never, user::INFINITE, true), user::WAIT_IO_COMPLETION);
        ASSERT_EQ(g_completions.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const Completion& done = g_completions[i];
            EXPECT_EQ(done.error, user::ERROR_SUCCESS);
            EXPECT_EQ(done.bytes, 4u);
            EXPECT_EQ(done.thread_id, user::GetCurrentThreadId());
            // The driver numbered them in the order it completed them.
            EXPECT_EQ(done.serial, driver_state_.serial - 2 + i);
            // Newest first completes block 2, then 1, then 0, and the routines run in that same
            // order.
            EXPECT_EQ(done.overlapped, &blocks[c.newest_first ? 2 - i : i].overlapped);
        }
        // Nothing is left to run: the next alertable wait times out.
        EXPECT_EQ(user::SleepEx(1, true), 0u);
        EXPECT_EQ(user::CloseHandle(never), STATUS_SUCCESS);
        EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    }
    ExpectClean();
}

TEST_F(UserOverlapped, AnotherThreadsReadsCompleteOnThatThreadAlone) {
    sim::ProcessScope as(*app_);
    Worker w;
    w.device = Open();
    w.reads = 2;
    ASSERT_EQ(user::CreateEvent(false, false, &w.issued), STATUS_SUCCESS);
    ASSERT_EQ(user::CreateEvent(false, false, &w.stop), STATUS_SUCCESS);
    Handle thread = user::kNullHandle;
    uint32_t id = 0;
    ASSERT_EQ(user::CreateThread(WorkerMain, &w, false, &thread, &id), STATUS_SUCCESS);
    // Starting the timer before the worker's reads are queued could leave the DPC an empty queue.
    ASSERT_EQ(user::WaitForSingleObject(w.issued, 1000, false), user::WAIT_OBJECT_0);

    CompleteSoon(2);
    // The main thread's alertable sleep is not where the worker's routines run.
    EXPECT_EQ(user::SleepEx(10, true), 0u);
    ASSERT_EQ(g_completions.size(), 2u);
    for (const Completion& done : g_completions) EXPECT_EQ(done.thread_id, id);
    EXPECT_EQ(w.wakes, 1u);  // both ran in one alertable wait

    uint32_t code = 0;
    EXPECT_EQ(user::GetExitCodeThread(thread, &code), STATUS_SUCCESS);
    // The worker is still in its wait loop, since stop has not been set.
    EXPECT_EQ(code, user::STILL_ACTIVE);
    EXPECT_EQ(user::SetEvent(w.stop), STATUS_SUCCESS);
    EXPECT_EQ(user::WaitForSingleObject(thread, 1000, false), user::WAIT_OBJECT_0);
    EXPECT_EQ(user::GetExitCodeThread(thread, &code), STATUS_SUCCESS);
    EXPECT_EQ(code, 7u);
    for (Handle h : {thread, w.issued, w.stop, w.device}) EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    ExpectClean();
}

TEST_F(UserOverlapped, CancelIoTakesOnlyTheCallersReadsOnThatHandle) {
    sim::ProcessScope as(*app_);
    Handle other = Open();
    Worker w;
    w.device = Open();
    w.reads = 1;
    ASSERT_EQ(user::CreateEvent(false, false, &w.issued), STATUS_SUCCESS);
    ASSERT_EQ(user::CreateEvent(false, false, &w.stop), STATUS_SUCCESS);
    Handle thread = user::kNullHandle;
    // A null id pointer is accepted when the caller does not need it.
    ASSERT_EQ(user::CreateThread(WorkerMain, &w, false, &thread, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(user::WaitForSingleObject(w.issued, 1000, false), user::WAIT_OBJECT_0);

    Block mine[2];
    Block elsewhere;
    for (Block& b : mine) ASSERT_EQ(user::ReadFileEx(w.device, &b.data, 4, &b.overlapped, OnRead), STATUS_PENDING);
    ASSERT_EQ(user::ReadFileEx(other, &elsewhere.data, 4, &elsewhere.overlapped, OnRead), STATUS_PENDING);
    // One read from the worker, then two from the main thread on the same handle, then one on the
    // other handle.
    ASSERT_EQ(driver_state_.queue.size(), 4u);

    // Removes only the two reads the calling thread issued on w.device. The worker's read on that
    // handle and the read on the other handle stay queued.
    EXPECT_EQ(user::CancelIo(w.device), STATUS_SUCCESS);
    EXPECT_EQ(driver_state_.queue.size(), 2u);  // the worker's read and the other handle's
    EXPECT_TRUE(g_completions.empty());
    // The aborted reads' routines were queued to the main thread, and a zero-length alertable
    // sleep runs them at once.
    EXPECT_EQ(user::SleepEx(0, true), user::WAIT_IO_COMPLETION);
    ASSERT_EQ(g_completions.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(g_completions[i].error, user::ERROR_OPERATION_ABORTED);
        EXPECT_EQ(g_completions[i].bytes, 0u);
        EXPECT_EQ(g_completions[i].overlapped, &mine[i].overlapped);
    }
    // The record carries the kernel status, while the routine received the user error code.
    EXPECT_EQ(static_cast<NtStatus>(mine[0].overlapped.Internal), STATUS_CANCELLED);

    // The worker's read and the other handle's still complete as usual.
    CompleteSoon(2);
    // Only the routine of the read issued here runs in this wait. The worker's runs on the worker
    // within the same 5 ms, bringing the total to 4.
    EXPECT_EQ(user::SleepEx(5, true), user::WAIT_IO_COMPLETION);  // the other handle's, here
    ASSERT_EQ(g_completions.size(), 4u);
    for (size_t i = 2; i < 4; ++i) EXPECT_EQ(g_completions[i].error, user::ERROR_SUCCESS);
    // The worker woke once, for its own read.
    EXPECT_EQ(w.wakes, 1u);
    user::SetEvent(w.stop);
    EXPECT_EQ(user::WaitForSingleObject(thread, 1000, false), user::WAIT_OBJECT_0);
    for (Handle h : {thread, w.issued, w.stop, w.device, other}) EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    ExpectClean();
}

TEST_F(UserOverlapped, ClosingTheHandleCancelsItsReadsWhateverTheDriverDoesAtCleanup) {
    for (bool driver_completes : {true, false}) {
        SCOPED_TRACE(driver_completes ? "driver completes at cleanup" : "driver keeps them");
        // Both cases expect the same result from the program's side. When the driver keeps the
        // reads, closing still empties the queue, through CancelRead.
        driver_state_.complete_at_cleanup = driver_completes;
        g_completions.clear();
        sim::ProcessScope as(*app_);
        Handle h = Open();
        Block blocks[2];
        for (Block& b : blocks) ASSERT_EQ(user::ReadFileEx(h, &b.data, 4, &b.overlapped, OnRead), STATUS_PENDING);
        // Closes with both reads still pending.
        EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
        EXPECT_TRUE(driver_state_.queue.empty());
        EXPECT_EQ(inspect::LiveIrps(), 0u);
        // Cancelled reads still report through their routines, but only in an alertable wait of
        // the issuing thread.
        EXPECT_TRUE(g_completions.empty());
        EXPECT_EQ(user::SleepEx(5, true), user::WAIT_IO_COMPLETION);
        ASSERT_EQ(g_completions.size(), 2u);
        for (const Completion& done : g_completions) EXPECT_EQ(done.error, user::ERROR_OPERATION_ABORTED);
    }
    ExpectClean();
}

// Issues one read and ends without ever waiting alertably. Its exit code is 0 if the read pended
// and 1 otherwise.
uint32_t IssueAndLeave(void* p) {
    auto& w = *static_cast<Worker*>(p);
    return user::ReadFileEx(w.device, &w.blocks[0].data, 4, &w.blocks[0].overlapped, OnRead) == STATUS_PENDING ? 0 : 1;
}

TEST_F(UserOverlapped, AThreadThatEndsTakesItsReadsAndTheirRoutinesWithIt) {
    sim::ProcessScope as(*app_);
    Worker w;
    w.device = Open();
    Handle thread = user::kNullHandle;
    ASSERT_EQ(user::CreateThread(IssueAndLeave, &w, false, &thread, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(user::WaitForSingleObject(thread, 1000, false), user::WAIT_OBJECT_0);
    // Starts at a value the thread does not return, so the next check fails if nothing is written.
    uint32_t code = 99;
    EXPECT_EQ(user::GetExitCodeThread(thread, &code), STATUS_SUCCESS);
    EXPECT_EQ(code, 0u);
    // The thread's end cancelled its pending read.
    EXPECT_TRUE(driver_state_.queue.empty());
    EXPECT_EQ(static_cast<NtStatus>(w.blocks[0].overlapped.Internal), STATUS_CANCELLED);
    // The routine belonged to the ended thread, so it runs nowhere, not even in the main thread's
    // alertable wait.
    EXPECT_EQ(user::SleepEx(5, true), 0u);
    EXPECT_TRUE(g_completions.empty());
    for (Handle h : {thread, w.device}) EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    ExpectClean();
}

TEST_F(UserOverlapped, ReadsThatFinishAtOnceAndEventsOfTheRecord) {
    sim::ProcessScope as(*app_);
    Handle h = Open();
    // Failed at once: the caller hears it, no routine runs.
    Block small;
    // A 2-byte read fails in Dispatch before pending, and that status comes back to the caller.
    EXPECT_EQ(user::ReadFileEx(h, &small.data, 2, &small.overlapped, OnRead), STATUS_BUFFER_TOO_SMALL);
    // No routine was queued, so the alertable sleep just returns 0.
    EXPECT_EQ(user::SleepEx(0, true), 0u);
    EXPECT_TRUE(g_completions.empty());
    // ReadFileEx needs a record.
    EXPECT_EQ(user::ReadFileEx(h, &small.data, 4, nullptr, OnRead), STATUS_INVALID_PARAMETER);

    // An overlapped read with an event, and its result.
    Handle event = user::kNullHandle;
    // Manual-reset and initially signaled, so the next wait proves that ReadFile reset it.
    ASSERT_EQ(user::CreateEvent(true, true, &event), STATUS_SUCCESS);
    Block b;
    b.overlapped.Event = event;
    // With a record, the byte count comes from GetOverlappedResult instead, hence the null
    // pointer.
    EXPECT_EQ(user::ReadFile(h, &b.data, 4, nullptr, &b.overlapped), STATUS_PENDING);
    EXPECT_EQ(user::WaitForSingleObject(event, 0, false), user::WAIT_TIMEOUT);  // reset at the start
    uint32_t bytes = 99;
    // Without waiting, a pending read reports STATUS_PENDING.
    EXPECT_EQ(user::GetOverlappedResult(h, &b.overlapped, &bytes, false), STATUS_PENDING);
    CompleteSoon(1);
    // Waiting blocks until the timer's DPC completes the read 1 ms later.
    EXPECT_EQ(user::GetOverlappedResult(h, &b.overlapped, &bytes, true), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(b.data, driver_state_.serial);
    EXPECT_EQ(user::WaitForSingleObject(event, 0, false), user::WAIT_OBJECT_0);
    // ReadFile queues no completion routine.
    EXPECT_TRUE(g_completions.empty());

    // A handle opened without the flag reads synchronously.
    Handle sync = Open(0);
    uint32_t data = 0;
    // The timer is set first, because the synchronous read blocks until that DPC completes it.
    CompleteSoon(1);
    EXPECT_EQ(user::ReadFile(sync, &data, 4, &bytes, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(data, driver_state_.serial);
    // ReadFileEx is refused on a handle opened without FILE_FLAG_OVERLAPPED.
    EXPECT_EQ(user::ReadFileEx(sync, &small.data, 4, &small.overlapped, OnRead), STATUS_INVALID_PARAMETER);
    for (Handle x : {h, sync, event}) EXPECT_EQ(user::CloseHandle(x), STATUS_SUCCESS);
    ExpectClean();
}

// ---- Events and waits ----

struct Waiting {
    Handle event;
    uint32_t timeout_ms = user::INFINITE;
    // Written by WaitOnce when its wait returns. Until then it keeps this initial value.
    uint32_t result = 0xDEAD;
    // The machine time at which the wait returned.
    sim::Nanos when = -1;
};

uint32_t WaitOnce(void* p) {
    auto& w = *static_cast<Waiting*>(p);
    w.result = user::WaitForSingleObject(w.event, w.timeout_ms, false);
    w.when = sim::Machine::Current().Now();
    return 0;
}

TEST_F(UserOverlapped, AnAutoResetEventReleasesOneWaiterAndAManualOneAll) {
    struct Case {
        const char* what;
        bool manual;
        bool reset_at_once;  // a reset right after the set, before any waiter ran
        int released_by_first_set;
        bool signaled_after;
    };
    // With a reset right after the set: an auto event has already released one waiter, and a
    // manual event both, yet neither stays signaled.
    const Case cases[] = {
        {"auto", false, false, 1, false},
        {"auto, reset at once", false, true, 1, false},
        {"manual", true, false, 2, true},
        {"manual, reset at once", true, true, 2, false},
    };
    sim::ProcessScope as(*app_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Handle event = user::kNullHandle;
        ASSERT_EQ(user::CreateEvent(c.manual, false, &event), STATUS_SUCCESS);
        // Both threads wait on the same event, with no timeout.
        Waiting w[2] = {{event}, {event}};
        Handle threads[2] = {};
        for (int i = 0; i < 2; ++i) ASSERT_EQ(user::CreateThread(WaitOnce, &w[i], false, &threads[i], nullptr), STATUS_SUCCESS);
        // 1 ms lets both threads start and block, so both are waiting when the event is set.
        user::Sleep(1);  // both wait
        EXPECT_EQ(user::SetEvent(event), STATUS_SUCCESS);
        if (c.reset_at_once) {
            EXPECT_EQ(user::ResetEvent(event), STATUS_SUCCESS);
        }
        user::Sleep(1);
        int released = (w[0].result == user::WAIT_OBJECT_0) + (w[1].result == user::WAIT_OBJECT_0);
        EXPECT_EQ(released, c.released_by_first_set);
        if (!c.manual) {
            EXPECT_EQ(w[0].result, user::WAIT_OBJECT_0);  // the oldest waiter first
        }
        EXPECT_EQ(user::WaitForSingleObject(event, 0, false), c.signaled_after ? user::WAIT_OBJECT_0 : user::WAIT_TIMEOUT);
        // In the auto cases, a second set releases the waiter still blocked.
        if (released < 2) {
            EXPECT_EQ(user::SetEvent(event), STATUS_SUCCESS);
            user::Sleep(1);
        }
        // A wait-all on the two thread handles confirms that both threads have ended.
        EXPECT_EQ(user::WaitForMultipleObjects(2, threads, true, 1000, false), user::WAIT_OBJECT_0);
        EXPECT_EQ(w[0].result, user::WAIT_OBJECT_0);
        EXPECT_EQ(w[1].result, user::WAIT_OBJECT_0);
        for (Handle h : {threads[0], threads[1], event}) EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    }
    ExpectClean();
}

TEST_F(UserOverlapped, WaitsTimeOutInMachineTimeAndAWaitForAllTakesNothingInPart) {
    sim::ProcessScope as(*app_);
    Handle a = user::kNullHandle;
    Handle b = user::kNullHandle;
    // a is auto-reset and starts signaled; b is auto-reset and starts unsignaled.
    ASSERT_EQ(user::CreateEvent(false, true, &a), STATUS_SUCCESS);
    ASSERT_EQ(user::CreateEvent(false, false, &b), STATUS_SUCCESS);
    const Handle both[2] = {a, b};

    sim::Nanos start = machine_.Now();
    EXPECT_EQ(user::WaitForMultipleObjects(2, both, true, 30, false), user::WAIT_TIMEOUT);
    // The timeout runs exactly 30 ms of machine time, not host time.
    EXPECT_EQ(machine_.Now() - start, 30 * sim::kMilli);
    // The signaled half was not taken.
    const Handle reversed[2] = {b, a};
    // b, at index 0, is unsignaled, so the wait-any takes a and reports index 1.
    EXPECT_EQ(user::WaitForMultipleObjects(2, reversed, false, 0, false), user::WAIT_OBJECT_0 + 1);
    EXPECT_EQ(user::WaitForSingleObject(a, 0, false), user::WAIT_TIMEOUT);  // consumed by the wait-any

    // A wait for all takes every object once all are signaled.
    EXPECT_EQ(user::SetEvent(a), STATUS_SUCCESS);
    EXPECT_EQ(user::SetEvent(b), STATUS_SUCCESS);
    EXPECT_EQ(user::WaitForMultipleObjects(2, both, true, 0, false), user::WAIT_OBJECT_0);
    // Both auto-reset events were consumed by the wait-all.
    EXPECT_EQ(user::WaitForMultipleObjects(2, both, false, 0, false), user::WAIT_TIMEOUT);  // both reset

    const Handle twice[2] = {a, a};
    // Naming the same object twice fails the wait.
    EXPECT_EQ(user::WaitForMultipleObjects(2, twice, true, 0, false), user::WAIT_FAILED);
    // A handle value that no call here returned fails the wait, and SetEvent rejects it.
    EXPECT_EQ(user::WaitForSingleObject(0x1234, 0, false), user::WAIT_FAILED);
    EXPECT_EQ(user::SetEvent(0x1234), STATUS_INVALID_HANDLE);
    for (Handle h : {a, b}) EXPECT_EQ(user::CloseHandle(h), STATUS_SUCCESS);
    // A closed handle is no longer valid.
    EXPECT_EQ(user::SetEvent(a), STATUS_INVALID_HANDLE);
    ExpectClean();
}

// ---- Threads ----

uint32_t ReturnParameter(void* p) {
    // The thread's parameter becomes its exit code: 42 passed in, 42 returned.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

TEST_F(UserOverlapped, ThreadsKeepTheirPriorityAndASuspendedOneWaitsForItsResume) {
    sim::ProcessScope as(*app_);
    Handle t = user::kNullHandle;
    uint32_t id = 0;
    // The true argument creates it suspended, so ReturnParameter cannot run yet.
    ASSERT_EQ(user::CreateThread(ReturnParameter, reinterpret_cast<void*>(uintptr_t{42}), true, &t, &id),
              STATUS_SUCCESS);
    EXPECT_NE(id, user::GetCurrentThreadId());
    EXPECT_EQ(user::GetThreadPriority(t), user::THREAD_PRIORITY_NORMAL);
    // Each named level reads back as set, ending at normal.
    for (int priority : {user::THREAD_PRIORITY_IDLE, user::THREAD_PRIORITY_LOWEST, user::THREAD_PRIORITY_BELOW_NORMAL,
                         user::THREAD_PRIORITY_ABOVE_NORMAL, user::THREAD_PRIORITY_HIGHEST,
                         user::THREAD_PRIORITY_TIME_CRITICAL, user::THREAD_PRIORITY_NORMAL}) {
        EXPECT_EQ(user::SetThreadPriority(t, priority), STATUS_SUCCESS);
        EXPECT_EQ(user::GetThreadPriority(t), priority);
    }
    EXPECT_EQ(user::SetThreadPriority(t, user::THREAD_PRIORITY_TIME_CRITICAL), STATUS_SUCCESS);
    // Values outside the named levels are refused and leave the last priority, time-critical, in
    // place.
    for (int invalid : {3, -3, 14, 31}) EXPECT_EQ(user::SetThreadPriority(t, invalid), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(user::GetThreadPriority(t), user::THREAD_PRIORITY_TIME_CRITICAL);
    // The calling thread's own, through its pseudo-handle.
    EXPECT_EQ(user::SetThreadPriority(user::kCurrentThread, user::THREAD_PRIORITY_HIGHEST), STATUS_SUCCESS);
    EXPECT_EQ(user::GetThreadPriority(user::kCurrentThread), user::THREAD_PRIORITY_HIGHEST);
    // Setting the caller's own priority through the pseudo-handle leaves t's untouched.
    EXPECT_EQ(user::GetThreadPriority(t), user::THREAD_PRIORITY_TIME_CRITICAL);

    // Suspended: it does not run, however long the machine runs.
    EXPECT_EQ(user::WaitForSingleObject(t, 100, false), user::WAIT_TIMEOUT);
    uint32_t code = 0;
    EXPECT_EQ(user::GetExitCodeThread(t, &code), STATUS_SUCCESS);
    EXPECT_EQ(code, user::STILL_ACTIVE);
    // Returns the previous suspend count: 1 means this call let the thread run.
    EXPECT_EQ(user::ResumeThread(t), 1u);
    EXPECT_EQ(user::WaitForSingleObject(t, 100, false), user::WAIT_OBJECT_0);
    EXPECT_EQ(user::GetExitCodeThread(t, &code), STATUS_SUCCESS);
    EXPECT_EQ(code, 42u);
    // An ended thread has no suspension left, so the count before this call is 0.
    EXPECT_EQ(user::ResumeThread(t), 0u);
    // An ended thread stays signaled and keeps its priority record until its handle goes.
    EXPECT_EQ(user::WaitForSingleObject(t, 0, false), user::WAIT_OBJECT_0);
    EXPECT_EQ(user::CloseHandle(t), STATUS_SUCCESS);
    // Once the handle is closed, the priority query fails.
    EXPECT_EQ(user::GetThreadPriority(t), user::THREAD_PRIORITY_ERROR_RETURN);
    ExpectClean();
}

// The parameter is the address of an int counter.
void CountApc(uintptr_t p) {
    ++*reinterpret_cast<int*>(p);
}

TEST_F(UserOverlapped, QueuedApcsWaitForAnAlertableWaitAndEndItAtOnce) {
    sim::ProcessScope as(*app_);
    int ran = 0;
    EXPECT_EQ(user::QueueUserApc(CountApc, user::kCurrentThread, reinterpret_cast<uintptr_t>(&ran)), STATUS_SUCCESS);
    EXPECT_EQ(user::QueueUserApc(CountApc, user::kCurrentThread, reinterpret_cast<uintptr_t>(&ran)), STATUS_SUCCESS);
    // Sleep is not alertable, so both APCs stay queued.
    user::Sleep(3);
    EXPECT_EQ(ran, 0);
    Handle signaled = user::kNullHandle;
    ASSERT_EQ(user::CreateEvent(true, true, &signaled), STATUS_SUCCESS);
    // APCs already queued come before a signaled object in an alertable wait.
    sim::Nanos start = machine_.Now();
    EXPECT_EQ(user::WaitForSingleObject(signaled, user::INFINITE, true), user::WAIT_IO_COMPLETION);
    // Running the APCs ends the wait without advancing machine time.
    EXPECT_EQ(machine_.Now(), start);
    EXPECT_EQ(ran, 2);
    // Manual-reset and still signaled, so with no APCs left the wait takes the object.
    EXPECT_EQ(user::WaitForSingleObject(signaled, user::INFINITE, true), user::WAIT_OBJECT_0);
    EXPECT_EQ(user::CloseHandle(signaled), STATUS_SUCCESS);
    ExpectClean();
}

// ---- Time ----

TEST_F(UserOverlapped, CounterAndFrequencyAgreeWithTheMachinesTimeAndTheKernels) {
    int64_t frequency = 0;
    ASSERT_TRUE(user::QueryPerformanceFrequency(&frequency));
    ASSERT_GT(frequency, 0);
    // Steps of 1.5 ms, 7 ms and 2 s.
    for (sim::Nanos step : {sim::Nanos{1500} * sim::kMicro, 7 * sim::kMilli, 2 * sim::kSecond}) {
        int64_t before = 0;
        int64_t after = 0;
        ASSERT_TRUE(user::QueryPerformanceCounter(&before));
        machine_.RunFor(step);
        ASSERT_TRUE(user::QueryPerformanceCounter(&after));
        // The counter difference is scaled back to nanoseconds, multiplying before dividing. Exact
        // equality requires it to convert back with no loss for each step.
        EXPECT_EQ((after - before) * sim::kSecond / frequency, step);
        // One scale with the kernel's: a driver's time stamps compare with a program's.
        EXPECT_EQ(after, kern::QueryPerformanceCounter(nullptr));
    }
    // TimeGetTime counts milliseconds: 250 ms of machine time advances it by exactly 250.
    uint32_t t0 = user::TimeGetTime();
    machine_.RunFor(250 * sim::kMilli);
    EXPECT_EQ(user::TimeGetTime() - t0, 250u);
}

TEST_F(UserOverlapped, MultimediaTimeWrapsAfter32BitsOfMilliseconds) {
    // The uptime starts 5 ms short of 2^32 ms.
    user::inspect::SetUptimeAtStart((uint64_t{1} << 32) - 5);
    machine_.RunFor(2 * sim::kMilli);
    uint32_t before = user::TimeGetTime();
    // After 2 ms the uptime is 2^32 − 3, which shows as 0xFFFFFFFD in 32 bits.
    EXPECT_EQ(before, 0xFFFFFFFDu);
    machine_.RunFor(10 * sim::kMilli);
    uint32_t after = user::TimeGetTime();
    // 10 ms more gives 2^32 + 7, which wraps to 7.
    EXPECT_EQ(after, 7u);
    // 7 − 0xFFFFFFFD taken modulo 2^32 is 10, the true elapsed time.
    EXPECT_EQ(after - before, 10u);  // what a program's unsigned difference sees
}

}  // namespace
