// Requests from programs that a driver serves in their own terms: buffers passed by address
// (the "neither" method) and probed against the caller's address space, reads the driver keeps
// pending and completes later, the threads behind them and their priorities, and the
// performance counter in nanoseconds.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/memory.h"
#include "platform/kernel/inspect/threads.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"
#include "sim/process.h"

namespace kern {
namespace {

constexpr PoolTag kTag = MakeTag("UREQ");
constexpr uint32_t kEcho = CtlCode(0xC216, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS);

// Creates a device on the driver, clears DO_DEVICE_INITIALIZING as a driver does once it has set a
// device up, and ORs in the caller's flags. The read tests pass DO_BUFFERED_IO here.
DeviceObject* MakeDevice(DriverObject* driver, uint32_t flags = 0) {
    DeviceObject* d = nullptr;
    EXPECT_EQ(CreateDevice(driver, 0, nullptr, 0xC216, 0, false, &d), STATUS_SUCCESS);
    d->Flags = (d->Flags & ~DO_DEVICE_INITIALIZING) | flags;
    return d;
}

// A handler in the style of the driver's: the input is read in place and its bytes, reversed,
// are written to the output in place, each buffer probed for the caller first.
NtStatus EchoDispatch(DeviceObject*, Irp* irp) {
    IoStackLocation* s = GetCurrentIrpStackLocation(irp);
    const uint32_t in_length = s->Parameters.DeviceIoControl.InputBufferLength;
    const uint32_t out_length = s->Parameters.DeviceIoControl.OutputBufferLength;
    const void* input = s->Parameters.DeviceIoControl.Type3InputBuffer;
    // Probed before anything is sized by the caller's length.
    NtStatus status = ProbeForRead(input, in_length, 1);
    // The vector is sized only after the probe has passed. A failed probe, as with the length
    // 0xFFFFFFFF case, allocates nothing.
    std::vector<uint8_t> bytes(NtSuccess(status) ? in_length : 0);
    // The input is copied once into kernel memory, so reversing it never reads the caller's pages
    // again.
    if (NtSuccess(status)) status = CopyFromUser(bytes.data(), input, in_length);
    // The output is probed only after the input has been read. When either buffer fails, nothing
    // is written, which is what lets the test find the read-only page and the other process's page
    // untouched.
    if (NtSuccess(status)) status = ProbeForWrite(irp->UserBuffer, out_length, 1);
    if (NtSuccess(status)) {
        // Reversing and then resizing to out_length cuts the result when the output is shorter and
        // pads it with zeros when it is longer. With 4100 in and 4100 out, out[i] is input[4099 -
        // i]. With both lengths 0 and both pointers null, the zero-length probes pass and nothing
        // is copied, which gives the "no buffers at all" success.
        std::vector<uint8_t> reversed(bytes.rbegin(), bytes.rend());
        reversed.resize(out_length);
        status = CopyToUser(irp->UserBuffer, reversed.data(), out_length);
    }
    irp->IoStatus.Status = status;
    // Information reports out_length bytes only on success and 0 on any failure.
    irp->IoStatus.Information = NtSuccess(status) ? out_length : 0;
    // Once completed, the request may be freed, so the status is returned from the local copy
    // rather than read back from irp.
    CompleteRequest(irp, 0);
    return status;
}

// Sends the request as the calling process would, buffers untouched.
NtStatus SendNeither(DeviceObject* dev, const void* in, uint32_t in_length, void* out, uint32_t out_length) {
    // The result is read from iosb, which the request points at through UserIosb. It is therefore
    // the status the driver completed with, not CallDriver's return value.
    IoStatusBlock iosb;
    Irp* irp = AllocateIrp(dev->StackSize);
    // The sender fills the next stack location, which becomes the current one that EchoDispatch
    // reads.
    IoStackLocation* s = GetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    s->Parameters.DeviceIoControl.IoControlCode = kEcho;
    s->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(in);
    s->Parameters.DeviceIoControl.InputBufferLength = in_length;
    s->Parameters.DeviceIoControl.OutputBufferLength = out_length;
    irp->UserBuffer = out;
    irp->UserIosb = &iosb;
    // User mode, together with Thread_ set to the process current at the call, makes the probes
    // judge every address against that process. The same call made outside a ProcessScope fails,
    // which the last check of the first test relies on.
    irp->RequestorMode = AccessMode::User;
    irp->Thread_ = CurrentProcess();
    CallDriver(dev, irp);
    // Every request is freed here whatever its status, which the final LiveIrps check of zero
    // depends on.
    FreeIrp(irp);
    return iosb.Status;
}

TEST(NeitherMethod, ProbedBuffersPassOrFailCleanlyWhateverTheCallerPasses) {
    sim::Machine m(sim::RecordingViolations());
    sim::ProcessTable& table = sim::ProcessTable::For(m);
    sim::Process& host = table.Create("host.exe");
    sim::Process& other = table.Create("other.exe");
    DriverObject driver;
    driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoDispatch;
    DeviceObject* dev = MakeDevice(&driver);

    auto* three = static_cast<uint8_t*>(host.Allocate(3 * kPageSize, sim::Protection::ReadWrite));
    auto* two = static_cast<uint8_t*>(host.Allocate(2 * kPageSize, sim::Protection::ReadWrite));
    auto* ro = static_cast<uint8_t*>(host.Allocate(kPageSize, sim::Protection::ReadWrite));
    auto* theirs = static_cast<uint8_t*>(other.Allocate(kPageSize, sim::Protection::ReadWrite));
    auto* pool = static_cast<uint8_t*>(AllocatePool(PoolType::NonPaged, 8192, kTag));
    // An address in the system's half, used only as the bad input of one case and never allocated.
    auto* kernel_half = reinterpret_cast<uint8_t*>(uintptr_t{0xFFFFF80000001000});
    std::memset(ro, 0x11, kPageSize);
    std::memset(theirs, 0x22, kPageSize);
    std::memset(pool, 0x33, 8192);
    // The page is filled while still writable and only then made read-only.
    ASSERT_TRUE(host.Protect(ro, sim::Protection::ReadOnly));
    // 4100 bytes at page offset 4093 touch three pages.
    uint8_t* spanning = three + 4093;
    // Taking 4096-byte pages: 3 bytes end the first page, 4096 fill the second and 1 lands on the
    // third, so 4093 + 4100 = 8193 bytes from the first page's start.
    ASSERT_EQ(PagesSpanned(reinterpret_cast<uintptr_t>(spanning), 4100), 3u);
    // A multiply-by-7 pattern is not symmetric, so a reversed copy can be told from a plain one.
    for (uint32_t i = 0; i < 4100; ++i) spanning[i] = static_cast<uint8_t>(i * 7);
    uint8_t* out = two;

    struct Case {
        const char* name;
        const void* in;
        uint32_t in_length;
        void* out;
        uint32_t out_length;
        NtStatus expected;
    };
    // Two cases rest on these numbers. "Runs into an unmapped page" starts at two + 4093 and needs
    // 4100 bytes, so it ends 1 byte past the 8192 bytes allocated. The 0xFFFFFFFF length fails at
    // the first probe, before anything is allocated for it.
    const Case cases[] = {
        {"own buffers, input over three pages", spanning, 4100, out, 4100, STATUS_SUCCESS},
        {"no buffers at all", nullptr, 0, nullptr, 0, STATUS_SUCCESS},
        {"null input", nullptr, 16, out, 16, STATUS_ACCESS_VIOLATION},
        {"null output", spanning, 16, nullptr, 16, STATUS_ACCESS_VIOLATION},
        {"input in the system's half", kernel_half, 16, out, 16, STATUS_ACCESS_VIOLATION},
        {"output in kernel pool", spanning, 16, pool, 16, STATUS_ACCESS_VIOLATION},
        {"input runs into an unmapped page", two + 4093, 4100, out, 16, STATUS_ACCESS_VIOLATION},
        {"output read-only", spanning, 16, ro, 16, STATUS_ACCESS_VIOLATION},
        {"input read-only is fine", ro, 16, out, 16, STATUS_SUCCESS},
        {"output in another process", spanning, 16, theirs, 16, STATUS_ACCESS_VIOLATION},
        {"input in another process", theirs, 16, out, 16, STATUS_ACCESS_VIOLATION},
        {"input length far past its buffer", spanning, 0xFFFFFFFF, out, 16, STATUS_ACCESS_VIOLATION},
    };
    {
        sim::ProcessScope as_host(host);
        for (const auto& c : cases) {
            // Both output pages are zeroed before each case, so the good case's byte 4100 can be
            // checked for stray writes.
            std::memset(out, 0, 2 * kPageSize);
            EXPECT_EQ(SendNeither(dev, c.in, c.in_length, c.out, c.out_length), c.expected) << c.name;
        }
        // The good case wrote exactly its reversed input; the last case left the output alone.
        EXPECT_EQ(SendNeither(dev, spanning, 4100, out, 4100), STATUS_SUCCESS);
        for (uint32_t i = 0; i < 4100; ++i) ASSERT_EQ(out[i], spanning[4099 - i]) << i;
        EXPECT_EQ(out[4100], 0);
    }
    // Nothing was written where the caller had no right to write.
    for (uint32_t i = 0; i < kPageSize; ++i) {
        ASSERT_EQ(ro[i], 0x11) << i;
        ASSERT_EQ(theirs[i], 0x22) << i;
    }
    for (uint32_t i = 0; i < 8192; ++i) ASSERT_EQ(pool[i], 0x33) << i;

    // The same user address is no buffer of a request from a system thread.
    EXPECT_EQ(SendNeither(dev, spanning, 16, out, 16), STATUS_ACCESS_VIOLATION);
    // Each bad buffer came back as a status, and none was recorded as a broken rule.
    EXPECT_TRUE(m.violations().empty()) << m.violations().front();
    EXPECT_EQ(inspect::LiveIrps(), 0u);
    FreePool(pool, kTag);
}

TEST(NeitherMethod, ProbesCheckAlignmentLevelAndTheTopOfTheUserHalf) {
    sim::Machine m(sim::RecordingViolations());
    sim::Process& host = sim::ProcessTable::For(m).Create("host.exe");
    sim::ProcessScope as_host(host);
    auto* buf = static_cast<uint8_t*>(host.Allocate(kPageSize, sim::Protection::ReadWrite));

    // These results take buf to be aligned to at least 8. Then buf + 4 is 4-aligned and buf + 2 is
    // not, and buf + 8 is 8-aligned and buf + 12 is not.
    EXPECT_EQ(ProbeForRead(buf + 4, 8, 4), STATUS_SUCCESS);
    EXPECT_EQ(ProbeForRead(buf + 2, 8, 4), STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(ProbeForWrite(buf + 8, 8, 8), STATUS_SUCCESS);
    EXPECT_EQ(ProbeForWrite(buf + 12, 8, 8), STATUS_DATATYPE_MISALIGNMENT);
    // A range that ends exactly at the top of the user half and one that passes it.
    auto* top = reinterpret_cast<uint8_t*>(kHighestUserAddress - 15);
    EXPECT_EQ(ProbeForRead(top, 17, 1), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(ProbeForRead(buf, 0, 1), STATUS_SUCCESS) << "an empty range is never touched";
    // A length that wraps the address space, from a buffer the process holds.
    EXPECT_EQ(ProbeForWrite(buf, SIZE_MAX, 1), STATUS_ACCESS_VIOLATION);
    // The end wraps around: buf + 16 + (SIZE_MAX - 8) comes to buf + 7, which lies below the
    // start.
    EXPECT_EQ(ProbeForRead(buf + 16, SIZE_MAX - 8, 1), STATUS_ACCESS_VIOLATION);
    // Misalignment, ranges past the top and wrapping lengths are all answered with statuses and no
    // violations.
    EXPECT_TRUE(m.violations().empty());

    // An alignment that is not a power of two is both refused with a status and recorded as a
    // violation.
    EXPECT_EQ(ProbeForRead(buf, 8, 3), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m.HasViolation("alignment 3"));
    // A probe is not allowed at DISPATCH_LEVEL. Only failure is checked, and the recorded
    // violation names level 2.
    Irql old = RaiseToDispatch();
    EXPECT_NE(ProbeForRead(buf, 8, 1), STATUS_SUCCESS);
    LowerIrql(old);
    EXPECT_TRUE(m.HasViolation("ProbeForRead at level 2"));
}

// ---- Reads kept pending ----
//
// The driver queues every read in a cancel-safe FIFO and completes it from its DPC; at cleanup
// of a file it cancels that file's reads. The queue's peek picks by file, by process or any.

struct PendingReads {
    // The queue calls back into the functions below, which work on items under lock.
    CancelSafeQueue csq;
    SpinLock lock;
    std::deque<Irp*> items;
    Dpc dpc;
    // What the DPC saw of the request it completed.
    void* completed_for_thread = nullptr;
    Irql completed_at = PASSIVE_LEVEL;
    int completed = 0;
};
// The queue callbacks get only the CancelSafeQueue pointer, so they reach the deque and lock
// through this pointer. The fixture sets it in its constructor and clears it in its destructor.
PendingReads* g_reads = nullptr;

// The peek context: a non-null file or process selects reads of it, and a null Pick pointer
// selects any read.
struct Pick {
    const FileObject* file = nullptr;
    const Process* process = nullptr;
};

// Reads are appended at the back, so a peek from the front finds the oldest first.
void RInsert(CancelSafeQueue*, Irp* irp) {
    g_reads->items.push_back(irp);
}
// The request must still be in items, because erase is given whatever find returns.
void RRemove(CancelSafeQueue*, Irp* irp) {
    auto& items = g_reads->items;
    items.erase(std::find(items.begin(), items.end(), irp));
}
Irp* RPeek(CancelSafeQueue*, Irp* after, void* context) {
    auto& items = g_reads->items;
    // A search resumes just past after, or starts at the front when after is null.
    auto it = after == nullptr ? items.begin() : std::next(std::find(items.begin(), items.end(), after));
    const auto* pick = static_cast<const Pick*>(context);
    for (; it != items.end(); ++it) {
        if (pick == nullptr) return *it;
        // When both fields are set, a read matching either one is returned.
        if (pick->file != nullptr && GetCurrentIrpStackLocation(*it)->File == pick->file) return *it;
        // The process is compared with Thread_, which holds the issuing process, as the first read
        // test checks.
        if (pick->process != nullptr && (*it)->Thread_ == pick->process) return *it;
    }
    return nullptr;
}
void RAcquire(CancelSafeQueue*, Irql* irql) {
    *irql = AcquireSpinLock(&g_reads->lock);
}
void RRelease(CancelSafeQueue*, Irql irql) {
    ReleaseSpinLock(&g_reads->lock, irql);
}
// This serves both as the queue's cancel callback and as the way CleanupDispatch ends the reads it
// removes.
void RCompleteCanceled(CancelSafeQueue*, Irp* irp) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    CompleteRequest(irp, 0);
}

// Reads shorter than 16 bytes fail at once and are never queued. The 8-byte read in the cleanup
// test ends with STATUS_BUFFER_TOO_SMALL and leaves three reads queued out of four issued.
NtStatus ReadDispatch(DeviceObject*, Irp* irp) {
    if (GetCurrentIrpStackLocation(irp)->Parameters.Read.Length < 16) {
        irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
        CompleteRequest(irp, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Once queued, the read may be canceled or completed at any moment, so irp is not touched
    // again before returning STATUS_PENDING.
    CsqInsertIrp(&g_reads->csq, irp);
    return STATUS_PENDING;
}

NtStatus CleanupDispatch(DeviceObject*, Irp* irp) {
    // Only the closing file's reads are removed, one at a time, until the peek finds none. Reads
    // of other files stay queued.
    Pick pick{GetCurrentIrpStackLocation(irp)->File, nullptr};
    while (Irp* queued = CsqRemoveNextIrp(&g_reads->csq, &pick)) RCompleteCanceled(nullptr, queued);
    irp->IoStatus.Status = STATUS_SUCCESS;
    CompleteRequest(irp, 0);
    return STATUS_SUCCESS;
}

// Completes the oldest read with a 24-byte record, as a buffer switch does.
void CompleteOldestRead(Dpc*, void*, void*, void*) {
    // A null context takes the oldest read of any file or process. An empty queue makes the DPC a
    // no-op.
    Irp* irp = CsqRemoveNextIrp(&g_reads->csq, nullptr);
    if (irp == nullptr) return;
    g_reads->completed_for_thread = irp->IssuingThread;
    // Recorded so the test can confirm completion ran at DISPATCH_LEVEL.
    g_reads->completed_at = CurrentIrql();
    ++g_reads->completed;
    // The device uses buffered I/O, so the record goes to SystemBuffer. Information of 24 limits
    // what reaches the 56-byte vector to 0xC0 through 0xD7, and byte 24 stays 0.
    auto* record = static_cast<uint8_t*>(irp->SystemBuffer);
    for (uint8_t i = 0; i < 24; ++i) record[i] = static_cast<uint8_t>(0xC0 + i);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 24;
    CompleteRequest(irp, 0);
}

// One read a program issued and what it learned of it.
struct Read {
    Event done;
    // It starts as STATUS_PENDING, so a read the driver never finished can be told apart.
    IoStatusBlock iosb{STATUS_PENDING, 0};
    std::vector<uint8_t> bytes = std::vector<uint8_t>(56, 0);
    // Holds CallDriver's return, which is STATUS_PENDING for a read that was queued.
    NtStatus sent = STATUS_SUCCESS;
    Read() { InitializeEvent(&done, EventType::Notification, false); }
};

class PendingReadTest : public ::testing::Test {
protected:
    PendingReadTest() {
        // g_reads is set before InitializeCsq because the callbacks reach the queue through it.
        g_reads = &reads_;
        InitializeSpinLock(&reads_.lock);
        EXPECT_EQ(InitializeCsq(&reads_.csq, RInsert, RRemove, RPeek, RAcquire, RRelease, RCompleteCanceled),
                  STATUS_SUCCESS);
        InitializeDpc(&reads_.dpc, CompleteOldestRead, nullptr);
        driver_.MajorFunction[IRP_MJ_READ] = ReadDispatch;
        driver_.MajorFunction[IRP_MJ_CLEANUP] = CleanupDispatch;
        dev_ = MakeDevice(&driver_, DO_BUFFERED_IO);
    }
    ~PendingReadTest() override {
        EXPECT_TRUE(machine_.violations().empty()) << machine_.violations().front();
        // Cleared so that no callback outlives this fixture's reads_.
        g_reads = nullptr;
    }
    FileObject* Open(sim::Process& p) {
        files_.push_back(std::make_unique<FileObject>());
        files_.back()->Device = dev_;
        // The file records the kernel process of the program that opened it.
        files_.back()->Owner = inspect::KernelProcess(&p);
        return files_.back().get();
    }
    // Issues the read from the calling thread, as an overlapped read does.
    void Issue(Read* r, FileObject* file, uint32_t length = 56) {
        // The request carries the Read's event and iosb, so completion, in place or later from the
        // DPC, lands in that Read.
        Irp* irp = BuildAsynchronousReadRequest(dev_, file, r->bytes.data(), length, &r->done, &r->iosb);
        ASSERT_NE(irp, nullptr);
        r->sent = CallDriver(dev_, irp);
    }
    // CleanupDispatch completes before returning, so iosb is filled and the request can be freed
    // right away.
    void Cleanup(FileObject* file) {
        IoStatusBlock iosb;
        Irp* irp = AllocateIrp(dev_->StackSize);
        IoStackLocation* s = GetNextIrpStackLocation(irp);
        s->MajorFunction = IRP_MJ_CLEANUP;
        s->File = file;
        irp->UserIosb = &iosb;
        CallDriver(dev_, irp);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        FreeIrp(irp);
    }

    // Members initialize in declaration order, and table_ and host_ need machine_ first.
    sim::Machine machine_{sim::RecordingViolations()};
    sim::ProcessTable& table_ = sim::ProcessTable::For(machine_);
    sim::Process& host_ = table_.Create("host.exe");
    PendingReads reads_;
    DriverObject driver_;
    DeviceObject* dev_ = nullptr;
    std::vector<std::unique_ptr<FileObject>> files_;
};

TEST_F(PendingReadTest, ReadCompletedFromTheDpcReachesTheThreadThatIssuedIt) {
    FileObject* file = Open(host_);
    Read read;
    void* issuer = nullptr;
    bool woke = false;
    // The worker issues its read and blocks on the event until the DPC completes it.
    sim::Context* worker = inspect::StartUserThread(host_, "worker", [&] {
        issuer = CurrentThread();
        Issue(&read, file);
        WaitForSingleObject(&read.done, nullptr);
        woke = true;
    });
    ASSERT_NE(worker, nullptr);
    // One millisecond lets the worker issue and block. The read is then queued and the worker not
    // yet woken.
    machine_.RunFor(sim::kMilli);
    EXPECT_EQ(read.sent, STATUS_PENDING);
    EXPECT_EQ(reads_.items.size(), 1u);
    EXPECT_FALSE(woke);
    EXPECT_EQ(reads_.items.front()->Thread_, inspect::KernelProcess(&host_));
    EXPECT_EQ(reads_.items.front()->RequestorMode, AccessMode::User);

    // The DPC runs during the next RunFor and completes the one queued read.
    InsertQueueDpc(&reads_.dpc, nullptr, nullptr);
    machine_.RunFor(sim::kMilli);
    EXPECT_TRUE(woke);
    EXPECT_EQ(reads_.completed, 1);
    EXPECT_EQ(reads_.completed_at, DISPATCH_LEVEL);
    EXPECT_EQ(reads_.completed_for_thread, issuer);
    EXPECT_EQ(issuer, inspect::ThreadObjectOf(worker));
    EXPECT_EQ(read.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(read.iosb.Information, 24u);
    // The record, and not a byte past what the driver said it wrote.
    EXPECT_EQ(read.bytes[0], 0xC0);
    EXPECT_EQ(read.bytes[23], 0xC0 + 23);
    EXPECT_EQ(read.bytes[24], 0);
    EXPECT_EQ(inspect::LiveIrps(), 0u);
}

TEST_F(PendingReadTest, CleanupOfAFileCancelsItsReadsAndLeavesTheOthers) {
    // The reads are issued from the test's own context while it acts as host_, not from a started
    // thread.
    sim::ProcessScope as_host(host_);
    FileObject* closing = Open(host_);
    FileObject* staying = Open(host_);
    Read a, b, c, short_read;
    Issue(&a, closing);
    Issue(&b, staying);
    Issue(&c, closing);
    Issue(&short_read, staying, 8);
    // Length 8 is under the driver's 16-byte minimum, so this read is refused at once and never
    // queued.
    EXPECT_EQ(short_read.iosb.Status, STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(reads_.items.size(), 3u);

    Cleanup(closing);
    for (Read* r : {&a, &c}) {
        EXPECT_EQ(r->iosb.Status, STATUS_CANCELLED);
        EXPECT_EQ(r->iosb.Information, 0u);
        // Canceled reads set their notification event, which then stays signaled.
        EXPECT_EQ(ReadStateEvent(&r->done), 1);
    }
    // The staying file's read is neither completed nor signaled.
    EXPECT_EQ(ReadStateEvent(&b.done), 0);
    ASSERT_EQ(reads_.items.size(), 1u);

    InsertQueueDpc(&reads_.dpc, nullptr, nullptr);
    machine_.RunFor(sim::kMilli);
    EXPECT_EQ(b.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(b.iosb.Information, 24u);
    EXPECT_EQ(inspect::LiveIrps(), 0u);
}

TEST_F(PendingReadTest, AThreadThatEndsTakesItsPendingReadsWithIt) {
    FileObject* file = Open(host_);
    Read mine, kept;
    // quitter issues its read and returns, so its thread ends with the read still pending.
    sim::Context* quitter = inspect::StartUserThread(host_, "quitter", [&] { Issue(&mine, file); });
    sim::Context* waiter = inspect::StartUserThread(host_, "waiter", [&] {
        Issue(&kept, file);
        WaitForSingleObject(&kept.done, nullptr);
    });
    machine_.RunFor(sim::kMilli);
    EXPECT_TRUE(quitter->finished());
    EXPECT_EQ(mine.sent, STATUS_PENDING);
    // The thread's end canceled its queued read, while waiter's read stays queued.
    EXPECT_EQ(mine.iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(ReadStateEvent(&mine.done), 1);
    // The other thread's read stays until the driver completes it.
    ASSERT_EQ(reads_.items.size(), 1u);
    EXPECT_EQ(reads_.items.front()->IssuingThread, inspect::ThreadObjectOf(waiter));
    InsertQueueDpc(&reads_.dpc, nullptr, nullptr);
    machine_.RunFor(sim::kMilli);
    EXPECT_TRUE(waiter->finished());
    EXPECT_EQ(kept.iosb.Status, STATUS_SUCCESS);
}

TEST_F(PendingReadTest, AProcessThatEndsTakesItsPendingReadsWithIt) {
    sim::Process& other = table_.Create("other.exe");
    FileObject* mine = Open(host_);
    FileObject* theirs = Open(other);
    Read a, b;
    {
        sim::ProcessScope as_host(host_);
        Issue(&a, mine);
    }
    {
        sim::ProcessScope as_other(other);
        Issue(&b, theirs);
    }
    // Ending host_ cancels only the read issued as host_, and other's read stays queued until
    // other ends.
    host_.End();
    EXPECT_EQ(a.iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(ReadStateEvent(&b.done), 0);
    ASSERT_EQ(reads_.items.size(), 1u);
    other.End();
    EXPECT_EQ(b.iosb.Status, STATUS_CANCELLED);
    EXPECT_TRUE(reads_.items.empty());
    EXPECT_EQ(inspect::LiveIrps(), 0u);
}

// ---- Threads of programs ----

TEST(ProgramThreads, AReferenceOutlivesTheThreadAndItsHandle) {
    sim::Machine m(sim::RecordingViolations());
    sim::ProcessTable& table = sim::ProcessTable::For(m);
    sim::Process& host = table.Create("host.exe");
    sim::Process& other = table.Create("other.exe");
    Event go;
    InitializeEvent(&go, EventType::Notification, false);
    // The worker blocks on go, so the thread is still running while the handle is taken and
    // closed.
    sim::Context* worker = inspect::StartUserThread(host, "worker", [&] { WaitForSingleObject(&go, nullptr); });
    void* object = inspect::ThreadObjectOf(worker);
    Handle handle = inspect::OpenThreadHandle(host, object);
    ASSERT_NE(handle, nullptr);

    void* referenced = nullptr;
    {
        sim::ProcessScope as_other(other);
        // A handle opened in host means nothing to another process.
        EXPECT_EQ(ReferenceThreadByHandle(handle, AccessMode::User, &referenced), STATUS_INVALID_HANDLE)
            << "another process's handle";
    }
    EXPECT_EQ(ReferenceThreadByHandle(handle, AccessMode::Kernel, &referenced), STATUS_INVALID_HANDLE)
        << "a process's handle is no kernel handle";
    {
        sim::ProcessScope as_host(host);
        // The reference taken here is what keeps the object after the handle is closed and the
        // thread has ended.
        ASSERT_EQ(ReferenceThreadByHandle(handle, AccessMode::User, &referenced), STATUS_SUCCESS);
    }
    EXPECT_EQ(referenced, object);
    EXPECT_TRUE(IsThreadAlive(referenced));
    // A new thread starts at priority 8.
    EXPECT_EQ(ThreadPriority(referenced), 8);
    EXPECT_EQ(SetThreadPriority(referenced, 24, nullptr), STATUS_SUCCESS);

    // Closing the handle leaves the reference from the successful lookup in place.
    EXPECT_EQ(inspect::CloseThreadHandle(host, handle), STATUS_SUCCESS);
    SetEvent(&go);
    m.RunFor(sim::kMilli);
    ASSERT_TRUE(worker->finished());
    EXPECT_EQ(WaitForSingleObject(referenced, nullptr), STATUS_SUCCESS) << "an ended thread is signaled";
    EXPECT_FALSE(IsThreadAlive(referenced));
    // The priority set while the thread ran is still readable after it ended.
    EXPECT_EQ(ThreadPriority(referenced), 24);
    EXPECT_TRUE(m.violations().empty()) << m.violations().front();

    // The last reference gone, there is no object left to ask.
    DereferenceObject(referenced);
    EXPECT_FALSE(IsThreadAlive(referenced));
    EXPECT_TRUE(m.HasViolation("no thread object"));
}

TEST(ProgramThreads, HandlesGoWithTheProcessAndTheCallingThreadHasAnObject) {
    sim::Machine m(sim::RecordingViolations());
    sim::Process& host = sim::ProcessTable::For(m).Create("host.exe");
    void* caller = nullptr;
    {
        sim::ProcessScope as_host(host);
        caller = CurrentThread();
        // Repeated calls in the same context give the same thread object.
        EXPECT_EQ(caller, CurrentThread());
        ReferenceObject(caller);  // what a driver does to keep the thread that sent a request
        EXPECT_TRUE(IsThreadAlive(caller));
        Handle h = inspect::OpenThreadHandle(host, caller);
        EXPECT_EQ(inspect::ThreadHandlesOf(host), 1u);
        void* again = nullptr;
        EXPECT_EQ(ReferenceThreadByHandle(h, AccessMode::User, &again), STATUS_SUCCESS);
        EXPECT_EQ(again, caller);
        // This releases the extra reference taken by the handle lookup, while the one from
        // ReferenceObject remains.
        DereferenceObject(again);
    }
    // Ending the process closes its thread handles. The object stays readable through the
    // reference kept above, which is dropped next.
    host.End();
    EXPECT_EQ(inspect::ThreadHandlesOf(host), 0u);
    EXPECT_EQ(ThreadPriority(caller), 8);
    DereferenceObject(caller);
    EXPECT_TRUE(m.violations().empty()) << m.violations().front();
}

TEST(ProgramThreads, PriorityTakesOneToThirtyOneAndKeepsTheRest) {
    sim::Machine m(sim::RecordingViolations());
    sim::Process& host = sim::ProcessTable::For(m).Create("host.exe");
    sim::ProcessScope as_host(host);
    void* self = CurrentThread();
    struct Case {
        int32_t priority;
        NtStatus expected;
        int32_t after;
    };
    // Traced in order: 31 is set, 32 is refused and leaves 31, 1 is set, 0 and -5 are refused and
    // leave 1, and 8 is set.
    const Case cases[] = {{31, STATUS_SUCCESS, 31}, {32, STATUS_INVALID_PARAMETER, 31}, {1, STATUS_SUCCESS, 1},
                          {0, STATUS_INVALID_PARAMETER, 1}, {-5, STATUS_INVALID_PARAMETER, 1},
                          {8, STATUS_SUCCESS, 8}};
    int32_t before = ThreadPriority(self);
    for (const auto& c : cases) {
        int32_t previous = -1;
        EXPECT_EQ(SetThreadPriority(self, c.priority, &previous), c.expected) << c.priority;
        // Only a successful call writes the previous priority. A refused one leaves previous at
        // -1.
        EXPECT_EQ(previous, c.expected == STATUS_SUCCESS ? before : -1) << c.priority;
        EXPECT_EQ(ThreadPriority(self), c.after) << c.priority;
        before = ThreadPriority(self);
    }
    int dummy = 0;
    // An int is no thread object, so the call is refused and recorded as a violation.
    EXPECT_EQ(SetThreadPriority(&dummy, 8, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m.HasViolation("no thread object"));
}

// ---- Time ----

TEST(PerformanceCounter, NanosecondsFollowMachineTimePastTheOverflowOfANaiveProduct) {
    sim::Machine m;
    const uint64_t start = PerformanceCounterNanoseconds();
    // The counter moves in 100 ns steps, so nanoseconds are machine time rounded down to a
    // multiple of 100.
    EXPECT_EQ(start, static_cast<uint64_t>(m.Now()) / 100 * 100);
    // counter * 10^9 leaves 64 bits after some 922 s of a 10 MHz counter.
    m.RunFor(1000 * sim::kSecond + 1234567);
    const uint64_t now = PerformanceCounterNanoseconds();
    EXPECT_EQ(now, static_cast<uint64_t>(m.Now()) / 100 * 100);
    // The 1234567 ns beyond 1000 s round down to 1234500.
    EXPECT_GE(now - start, uint64_t{1000} * 1'000'000'000 + 1234500);
}

}  // namespace
}  // namespace kern
