// The pending-request queue: selection by file object, cancellation, draining.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "driver/support/pending_queue.h"
#include "driver/support/pool_tags.h"
#include "platform/kernel/inspect/devices.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

// Per-request record filled by Watch. Its status starts as STATUS_PENDING, so a request that was
// never completed reads as pending.
struct Seen {
    int completions = 0;
    kern::NtStatus status = kern::STATUS_PENDING;
    uint64_t information = 0;
};

// Completion routine: counts each completion and copies the final status and information from the
// IRP.
kern::NtStatus Watch(kern::DeviceObject*, kern::Irp* irp, void* context) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->completions;
    seen->status = irp->IoStatus.Status;
    seen->information = irp->IoStatus.Information;
    return kern::STATUS_SUCCESS;
}

// Global because a dispatch routine gets only the device and the IRP. Make sets it and the
// fixture's destructor clears it.
PendingQueue* g_queue = nullptr;

// A device whose reads wait in the queue, as the ASIO device's notification reads do.
kern::NtStatus QueueRead(kern::DeviceObject*, kern::Irp* irp) {
    // The read's status is whatever InsertPending returns, and Read expects STATUS_PENDING.
    return InsertPending(g_queue, irp);
}

class PendingQueueTest : public ::testing::Test {
protected:
    // The read handler is installed before the device is created. The initializing flag is then
    // cleared, as a driver does once its device is ready.
    PendingQueueTest() {
        driver_.MajorFunction[kern::IRP_MJ_READ] = QueueRead;
        EXPECT_EQ(kern::CreateDevice(&driver_, 0, nullptr, 0xC216, 0, false, &device_), kern::STATUS_SUCCESS);
        device_->Flags &= ~kern::DO_DEVICE_INITIALIZING;
    }
    // IRPs are freed only here, after the tests have completed them. The zero kTagGeneral count
    // shows each test drained and freed its queue.
    ~PendingQueueTest() override {
        for (kern::Irp* irp : irps_) kern::FreeIrp(irp);
        kern::DeleteDevice(device_);
        g_queue = nullptr;
        EXPECT_TRUE(machine_.violations().empty()) << machine_.violations().front();
        EXPECT_EQ(kern::inspect::PoolLedger(kTagGeneral).outstanding, 0u);
    }

    void Make(bool all_requests) {
        queue_ = CreatePendingQueue(all_requests);
        ASSERT_NE(queue_, nullptr);
        g_queue = queue_;
    }

    // Sends a read on `file`; it stays pending in the queue.
    kern::Irp* Read(kern::FileObject* file) {
        // Each IRP is kept in irps_ so the destructor frees it.
        kern::Irp* irp = kern::AllocateIrp(device_->StackSize);
        irps_.push_back(irp);
        // Set to 99 so the cancel tests can see it reset to 0.
        irp->IoStatus.Information = 99;  // must come back 0 when cancelled
        kern::IoStackLocation* next = kern::GetNextIrpStackLocation(irp);
        next->MajorFunction = kern::IRP_MJ_READ;
        next->File = file;
        // Passes &seen_[irp] as the context. std::map nodes keep their address as more entries are
        // added, so the pointer stays valid.
        kern::SetCompletionRoutine(irp, Watch, &seen_[irp], true, true, true);
        EXPECT_EQ(kern::CallDriver(device_, irp), kern::STATUS_PENDING);
        return irp;
    }

    void Finish(kern::Irp* irp) {
        irp->IoStatus.Status = kern::STATUS_SUCCESS;
        kern::CompleteRequest(irp, 0);
    }

    sim::Machine machine_{{.violations = sim::ViolationPolicy::Record}};
    kern::DriverObject driver_;
    kern::DeviceObject* device_ = nullptr;
    PendingQueue* queue_ = nullptr;
    kern::FileObject file_a_, file_b_;
    std::vector<kern::Irp*> irps_;
    std::map<kern::Irp*, Seen> seen_;
};

// Reads alternate between two files, so order within one file and order across the whole queue can
// be told apart.
TEST_F(PendingQueueTest, RemovesTheOldestRequestOfTheFileAsked) {
    Make(false);
    kern::Irp* a1 = Read(&file_a_);
    kern::Irp* b1 = Read(&file_b_);
    kern::Irp* a2 = Read(&file_a_);
    kern::Irp* b2 = Read(&file_b_);

    EXPECT_EQ(RemovePending(queue_, &file_b_), b1);
    EXPECT_EQ(RemovePending(queue_, &file_b_), b2);
    EXPECT_EQ(RemovePending(queue_, &file_b_), nullptr);
    // A null file takes the oldest request overall, here a1. An unknown file finds nothing.
    EXPECT_EQ(RemovePending(queue_, nullptr), a1);
    kern::FileObject file_c;
    EXPECT_EQ(RemovePending(queue_, &file_c), nullptr);
    EXPECT_EQ(RemovePending(queue_, &file_a_), a2);
    EXPECT_EQ(RemovePending(queue_, nullptr), nullptr);
    // Removing a request does not complete it, so the test completes each one itself.
    for (kern::Irp* irp : {a1, b1, a2, b2}) {
        EXPECT_EQ(seen_[irp].completions, 0);
        Finish(irp);
        EXPECT_EQ(seen_[irp].status, kern::STATUS_SUCCESS);
    }
    // DrainQueue returns 1 when it freed the queue. Here the queue is already empty.
    EXPECT_EQ(DrainQueue(&queue_, nullptr), 1);
}

TEST_F(PendingQueueTest, CancelledRequestCompletesOnceAndLeavesTheQueue) {
    Make(false);
    kern::Irp* first = Read(&file_a_);
    kern::Irp* second = Read(&file_a_);

    // The first cancel succeeds. The second finds the IRP already gone and returns false.
    EXPECT_TRUE(kern::CancelIrp(first));
    EXPECT_FALSE(kern::CancelIrp(first));
    EXPECT_EQ(seen_[first].completions, 1);
    EXPECT_EQ(seen_[first].status, kern::STATUS_CANCELLED);
    // The 99 set by Read comes back as 0.
    EXPECT_EQ(seen_[first].information, 0u);

    EXPECT_EQ(RemovePending(queue_, &file_a_), second);
    // Taken out for completion: the issuer can no longer cancel it under us.
    EXPECT_FALSE(kern::CancelIrp(second));
    Finish(second);
    EXPECT_EQ(seen_[second].completions, 1);
    EXPECT_EQ(seen_[second].status, kern::STATUS_SUCCESS);
    // Draining after both requests are gone frees the queue, and the cancelled IRP is not
    // completed a second time.
    EXPECT_EQ(DrainQueue(&queue_, &file_a_), 1);
    EXPECT_EQ(seen_[first].completions, 1);
}

TEST_F(PendingQueueTest, DrainCancelsTheFilesRequestsOrAllOfThem) {
    struct Case {
        const char* name;
        bool all_requests;
        bool drain_a_only;  // else drain with no file
        bool b_survives;
    };
    const Case cases[] = {
        {"own file only", false, true, true},
        {"all-requests flag", true, true, false},
        {"no file given", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.all_requests);
        kern::Irp* a1 = Read(&file_a_);
        kern::Irp* b1 = Read(&file_b_);
        kern::Irp* a2 = Read(&file_a_);

        // freed is 1 when the drain also freed the queue and 0 when requests remain in it. With
        // the all-requests flag, draining for file_a_ cancels file_b_'s read too.
        int freed = DrainQueue(&queue_, c.drain_a_only ? &file_a_ : nullptr);
        for (kern::Irp* irp : {a1, a2}) {
            EXPECT_EQ(seen_[irp].completions, 1);
            EXPECT_EQ(seen_[irp].status, kern::STATUS_CANCELLED);
            EXPECT_EQ(seen_[irp].information, 0u);
        }
        if (c.b_survives) {
            // Freeing the queue now would strand b1 in freed memory.
            EXPECT_EQ(freed, 0);
            ASSERT_NE(queue_, nullptr);
            EXPECT_EQ(seen_[b1].completions, 0);
            EXPECT_EQ(RemovePending(queue_, nullptr), b1);
            EXPECT_EQ(RemovePending(queue_, nullptr), nullptr);
            Finish(b1);
            // Once b1 is out, a second drain finds the queue empty and frees it.
            EXPECT_EQ(DrainQueue(&queue_, &file_a_), 1);
        } else {
            EXPECT_EQ(freed, 1);
            EXPECT_EQ(seen_[b1].completions, 1);
            EXPECT_EQ(seen_[b1].status, kern::STATUS_CANCELLED);
        }
        // The queue pointer ends null in every case.
        EXPECT_EQ(queue_, nullptr);
        EXPECT_EQ(kern::inspect::PoolLedger(kTagGeneral).outstanding, 0u);
        EXPECT_TRUE(machine_.violations().empty());
    }
}

TEST_F(PendingQueueTest, MissingQueueOrRequestIsRefused) {
    // Makes the queue's own allocation fail, then clears the failure so Make can succeed below.
    kern::inspect::FailPoolAllocations(kTagGeneral, 1);
    EXPECT_EQ(CreatePendingQueue(false), nullptr);
    kern::inspect::ClearPoolFailures();

    // This IRP is never sent. It is only used as an argument.
    kern::Irp* irp = kern::AllocateIrp(1);
    irps_.push_back(irp);
    EXPECT_EQ(InsertPending(nullptr, irp), kern::STATUS_INVALID_PARAMETER);
    Make(false);
    EXPECT_EQ(InsertPending(queue_, nullptr), kern::STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RemovePending(nullptr, &file_a_), nullptr);
    PendingQueue* none = nullptr;
    // A null pointer-to-queue and a pointer to a null queue both return 0 and free nothing.
    EXPECT_EQ(DrainQueue(nullptr, &file_a_), 0);
    EXPECT_EQ(DrainQueue(&none, &file_a_), 0);
    EXPECT_EQ(DrainQueue(&queue_, &file_a_), 1);
}

}  // namespace
}  // namespace nelvo8
