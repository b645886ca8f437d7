// The card worker: order of work, refusal of bad posts, and the shutdown protocol.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "driver/support/pool_tags.h"
#include "driver/support/work_queue.h"
#include "platform/kernel/inspect/core.h"
#include "platform/kernel/inspect/pool.h"
#include "platform/kernel/kernel.h"
#include "sim/machine.h"

namespace nelvo8 {
namespace {

using sim::kMilli;

struct Log {
    std::vector<int> ran;
    std::vector<kern::Irql> levels;
    std::vector<void*> threads;
};

struct Job {
    Log* log;
    int id;
    uint32_t sleep_ms;  // a routine that takes a while, to post behind it
};

void RunJob(WorkItem* item) {
    auto* job = static_cast<Job*>(item->context);
    job->log->ran.push_back(job->id);
    job->log->levels.push_back(kern::CurrentIrql());
    job->log->threads.push_back(kern::CurrentThread());
    EXPECT_EQ(item->state, kWorkRunning);
    if (job->sleep_ms != 0) {
        kern::Timeout t = -static_cast<kern::Timeout>(job->sleep_ms) * 10000;
        kern::DelayExecutionThread(&t);
    }
}

class WorkQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue_ = CreateWorkQueue();
        ASSERT_NE(queue_, nullptr);
    }
    void TearDown() override {
        DestroyWorkQueue(&queue_);
        EXPECT_EQ(queue_, nullptr);
        EXPECT_EQ(kern::inspect::PoolLedger(kTagListItem).outstanding, 0u);
        EXPECT_EQ(kern::inspect::PoolLedger(kTagListHead).outstanding, 0u);
        EXPECT_EQ(kern::inspect::PoolLedger(kTagGeneral).outstanding, 0u);
        EXPECT_TRUE(kern::inspect::LiveSystemThreads().empty());
        EXPECT_EQ(kern::inspect::OpenThreadHandles(), 0u);
    }

    // Posts from dispatch level, as the timer DPC does, so the worker cannot start on the first
    // item before the last is in.
    void PostAll(const std::vector<std::pair<int32_t, int>>& work) {
        kern::Irql old = kern::RaiseToDispatch();
        for (auto [priority, id] : work) {
            jobs_.push_back(Job{&log_, id, 0});
        }
        size_t first = jobs_.size() - work.size();
        for (size_t i = 0; i < work.size(); ++i) {
            WorkItem* item = NewWorkItem(queue_, work[i].first, RunJob, &jobs_[first + i]);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(PostWork(queue_, item), kern::STATUS_SUCCESS);
        }
        kern::LowerIrql(old);
    }

    sim::Machine machine_;
    WorkQueue* queue_ = nullptr;
    Log log_;
    std::deque<Job> jobs_;  // items point into it, so it must not move them
};

TEST_F(WorkQueueTest, RunsByAscendingPriorityAndInArrivalOrderWithinOne) {
    PostAll({{5, 1}, {0, 2}, {5, 3}, {0, 4}, {3, 5}, {0, 6}});
    machine_.RunFor(1 * kMilli);
    EXPECT_EQ(log_.ran, (std::vector<int>{2, 4, 6, 5, 1, 3}));
    for (kern::Irql level : log_.levels) EXPECT_EQ(level, kern::PASSIVE_LEVEL);
    for (void* thread : log_.threads) EXPECT_EQ(thread, log_.threads.front());
    EXPECT_NE(log_.threads.front(), kern::CurrentThread());

    // Run items are gone; the worker waits for more.
    EXPECT_EQ(kern::inspect::PoolLedger(kTagListItem).outstanding, 1u);  // the queue's stop item
    PostAll({{1, 7}});
    machine_.RunFor(1 * kMilli);
    EXPECT_EQ(log_.ran.back(), 7);
}

TEST_F(WorkQueueTest, WorkPostedWhileARoutineRunsIsTakenByPriority) {
    jobs_.push_back(Job{&log_, 1, 10});
    WorkItem* slow = NewWorkItem(queue_, 0, RunJob, &jobs_.back());
    ASSERT_EQ(PostWork(queue_, slow), kern::STATUS_SUCCESS);
    machine_.RunFor(1 * kMilli);  // job 1 is now asleep inside its routine
    ASSERT_EQ(log_.ran, std::vector<int>{1});
    PostAll({{9, 2}, {4, 3}, {9, 4}, {0, 5}});
    machine_.RunFor(20 * kMilli);
    EXPECT_EQ(log_.ran, (std::vector<int>{1, 5, 3, 2, 4}));
}

TEST_F(WorkQueueTest, BadPostsAreRefusedAndChangeNothing) {
    jobs_.push_back(Job{&log_, 1, 0});
    WorkItem* item = NewWorkItem(queue_, 0, RunJob, &jobs_.back());
    ASSERT_NE(item, nullptr);

    kern::Irql old = kern::RaiseToDispatch();
    EXPECT_EQ(PostWork(nullptr, item), kern::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(PostWork(queue_, nullptr), kern::STATUS_UNSUCCESSFUL);
    EXPECT_EQ(PostWork(queue_, item), kern::STATUS_SUCCESS);
    EXPECT_EQ(PostWork(queue_, item), kern::STATUS_UNSUCCESSFUL);  // already queued
    kern::LowerIrql(old);

    // Items that would stop the worker or jump ahead of its stop are not handed out.
    EXPECT_EQ(NewWorkItem(queue_, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(NewWorkItem(queue_, kShutdownPriority, RunJob, nullptr), nullptr);
    EXPECT_EQ(NewWorkItem(nullptr, 0, RunJob, nullptr), nullptr);

    machine_.RunFor(1 * kMilli);
    EXPECT_EQ(log_.ran, std::vector<int>{1});  // once, though posted twice
}

TEST_F(WorkQueueTest, ShutdownGoesAheadOfQueuedWorkAndFreesIt) {
    jobs_.push_back(Job{&log_, 1, 10});
    WorkItem* slow = NewWorkItem(queue_, 0, RunJob, &jobs_.back());
    ASSERT_EQ(PostWork(queue_, slow), kern::STATUS_SUCCESS);
    machine_.RunFor(1 * kMilli);
    PostAll({{0, 2}, {0, 3}, {5, 4}});
    EXPECT_EQ(kern::inspect::PoolLedger(kTagListItem).outstanding, 5u);  // 4 jobs + the stop item

    // The worker is busy inside job 1; the stop must wait for it and then beat jobs 2..4.
    DestroyWorkQueue(&queue_);
    EXPECT_EQ(log_.ran, std::vector<int>{1});
    // TearDown checks that the thread, its handle, the items, the list and the queue are gone.
}

TEST_F(WorkQueueTest, AnItemThatCannotBePostedIsReleased) {
    jobs_.push_back(Job{&log_, 1, 0});
    WorkItem* item = NewWorkItem(queue_, 0, RunJob, &jobs_.back());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagListItem).outstanding, 2u);
    ReleaseWorkItem(queue_, item);
    EXPECT_EQ(kern::inspect::PoolLedger(kTagListItem).outstanding, 1u);
    machine_.RunFor(1 * kMilli);
    EXPECT_TRUE(log_.ran.empty());
}

}  // namespace
}  // namespace nelvo8

namespace nelvo8 {
namespace {

TEST(WorkQueueCreate, AFailedStepUnwindsEverything) {
    sim::Machine machine;
    for (kern::PoolTag tag : {kTagGeneral, kTagListHead, kTagListItem}) {
        SCOPED_TRACE(kern::inspect::TagName(tag));
        kern::inspect::FailPoolAllocations(tag, 1);
        EXPECT_EQ(CreateWorkQueue(), nullptr);
        kern::inspect::ClearPoolFailures();
        std::string report;
        EXPECT_TRUE(kern::inspect::NothingOutstanding({kTagGeneral, kTagListHead, kTagListItem}, &report)) << report;
        EXPECT_TRUE(kern::inspect::LiveSystemThreads().empty());
    }
}

}  // namespace
}  // namespace nelvo8
