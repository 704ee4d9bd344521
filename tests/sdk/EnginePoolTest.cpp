/*
 * Drives a worker pool, a small set of task slots and a one-signal semaphore through their free
 * functions. Pool jobs take two routes: EngineParallelFor splits an index range over the caller
 * and the workers, while the lower-level tests call AcquirePool, PostWork and WaitAndReleasePool
 * in that order. Items that must stay unfinished block on a Gate, which has to be opened before
 * the wait for them, or the wait would not end. Pools, processor count, job factor and operation
 * table outlive a single test, so the fixture puts the settings back and the test that stops the
 * pools starts them again.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HangGuard.h"
#include "TessaryTest.h"
#include "ThreadState.h"
#include "sdk/EnginePool.h"
#include "sdk/EngineStart.h"
#include "Quillane.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;
using Orvane::Tessary::S_OK;

namespace {

// Cleanup sits in TearDown because GoogleTest also runs it after a failed ASSERT has left the test
// body early, so changed settings do not leak into the next test.
class EnginePoolTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        // Failing items are reported as errors.
        SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Error);
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        ASSERT_NE(GetPool(0), nullptr);
    }
    void TearDown() override {
        SetProcessorCountOverride(0);
        SetMultiThreaded(true);
        SetJobFactor(1.0f);
        // Null brings back the built-in table, so a table that lived on a test's stack is no
        // longer installed.
        SetParallelOps(nullptr);
        TessaryTest::TearDown();
    }
};

// A one-shot gate that work items wait on.
struct Gate {
    // The mutex guards open, which goes from false to true once and is not reset, so a thread that
    // arrives late passes straight through.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Open() {
        {
            // Setting the flag under the lock keeps a waiter from missing the notification between
            // testing the flag and going to sleep.
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        cv.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(m);
        // The predicate is tested before sleeping and after every wake-up, which covers both a
        // gate that is already open and a spurious wake-up.
        cv.wait(lock, [this] { return open; });
    }
};

// Holds borrowed pointers: the gate, the counter and the job itself must outlive the wait for the
// posted items.
struct BlockingJob {
    Gate* gate;
    std::atomic<int>* runs;
};

void BlockingItem(EngineWorkItem* item) {
    auto* job = static_cast<BlockingJob*>(item->JobState);
    job->gate->Pass();
    // Counted after the gate, so the total tells how many items got through, not how many were
    // posted.
    job->runs->fetch_add(1);
}

struct ParallelForCase {
    int32_t processors;
    int32_t count;
    int32_t grain;
};

class EngineParallelForTest : public EnginePoolTest, public ::testing::WithParamInterface<ParallelForCase> {};

// Each item runs exactly once, on no more threads than the thread count allows.
TEST_P(EngineParallelForTest, EveryItemRunsExactlyOnce) {
    const ParallelForCase c = GetParam();
    SetProcessorCountOverride(c.processors);
    // A case must stay within 1 to 32 processors, as the thread count is capped there and this
    // check would fail above it.
    ASSERT_EQ(GetThreadCount(), c.processors);
    std::vector<std::atomic<int>> hits(static_cast<size_t>(c.count));
    // Each item is written by the one thread that runs it.
    std::vector<std::thread::id> ranOn(static_cast<size_t>(c.count));
    // The second round repeats the job on a pool that has been used already. The hits add up to 2
    // per item, while ranOn is overwritten and describes the latest round.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(EngineParallelFor(
                      c.count,
                      [&](int32_t i) {
                          hits[static_cast<size_t>(i)].fetch_add(1, std::memory_order_relaxed);
                          ranOn[static_cast<size_t>(i)] = std::this_thread::get_id();
                      },
                      c.grain),
                  S_OK);
        const std::set<std::thread::id> threads(ranOn.begin(), ranOn.end());
        // Only an upper bound can be asked for, since a quick thread may take most of the items
        // before the others get going.
        EXPECT_LE(threads.size(), static_cast<size_t>(c.processors));
        if (c.processors == 1) {
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
    // ASSERT ends the test at the first wrong item instead of printing up to 100000 failures.
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 2) << "item " << i;
    EXPECT_FALSE(IsPoolBusy(GetPool(0)));
}

// The cases include counts that the grain does not divide (99999 = 7 x 14285 + 4, 100000 = 64 x
// 1562 + 32) and a job with fewer items, 5, than threads, 32.
INSTANTIATE_TEST_SUITE_P(Threads, EngineParallelForTest,
                         ::testing::Values(ParallelForCase{1, 100000, 1}, ParallelForCase{2, 100000, 1},
                                           ParallelForCase{2, 99999, 7}, ParallelForCase{32, 100000, 1},
                                           ParallelForCase{32, 100000, 64}, ParallelForCase{32, 5, 1}));

TEST_F(EnginePoolTest, ThreadCountIsTheProcessorCountCappedAt32) {
    for (const auto& [processors, expected] : {std::pair{1, 1}, {5, 5}, {32, 32}, {33, 32}, {64, 32}}) {
        SetProcessorCountOverride(processors);
        EXPECT_EQ(GetThreadCount(), expected) << processors;
    }
    // The processor override is still 64 here, so a count of 1 shows that the switch outranks it.
    SetMultiThreaded(false);
    EXPECT_FALSE(IsMultiThreaded());
    EXPECT_EQ(GetThreadCount(), 1);
}

// Counts the pool acquisitions of the jobs that run through the operation table.
std::atomic<int> gAcquireCalls{0};
// Forwards to the real function so that the job still gets a usable pool while being counted.
EnginePool* CountingAcquire() {
    gAcquireCalls.fetch_add(1);
    return AcquirePool();
}

TEST_F(EnginePoolTest, JobsReachThePoolThroughTheOperationTable) {
    // Copying the current table keeps its other entries, so the job differs in nothing but the
    // counted acquisition.
    ParallelOps counting = *GetParallelOps();
    counting.AcquirePool = CountingAcquire;
    SetParallelOps(&counting);
    SetProcessorCountOverride(4);
    std::atomic<int> sum{0};

    gAcquireCalls = 0;
    ASSERT_EQ(EngineParallelFor(100, [&](int32_t i) { sum.fetch_add(i); }), S_OK);
    EXPECT_EQ(gAcquireCalls.load(), 1);

    // Multithreading off: the job runs on the caller and no pool is touched.
    SetMultiThreaded(false);
    gAcquireCalls = 0;
    ASSERT_EQ(EngineParallelFor(100, [&](int32_t i) { sum.fetch_add(i); }), S_OK);
    EXPECT_EQ(gAcquireCalls.load(), 0);
    // 0 + 1 + ... + 99 = 4950, and both jobs added to the same sum.
    EXPECT_EQ(sum.load(), 2 * 4950);

    SetParallelOps(nullptr);
    EXPECT_EQ(GetParallelOps()->AcquirePool, &AcquirePool);
}

// Posts count items that wait at the gate, opens it and releases the pool.
void RunBlockedItems(EnginePool* pool, int count, std::atomic<int>* runs) {
    Gate gate;
    BlockingJob job{&gate, runs};
    EngineWorkItem item{};
    item.Function = BlockingItem;
    item.JobState = &job;
    ASSERT_EQ(AcquirePool(), pool);
    for (int i = 0; i < count; ++i) ASSERT_TRUE(PostWork(pool, &item)) << i;
    gate.Open();
    ASSERT_TRUE(WaitAndReleasePool(pool));
}

TEST_F(EnginePoolTest, WorkersStartOnFirstUseAndAreReused) {
    // Earlier tests may have started workers, so the pools are recreated to begin from zero
    // started slots. The pool pointer must be fetched after the restart.
    EngineStopLocal();
    ASSERT_TRUE(EngineStartupLocal());
    EnginePool* pool = GetPool(0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(GetStartedSlotCount(pool), 0);

    std::atomic<int> runs{0};
    RunBlockedItems(pool, 3, &runs);
    EXPECT_EQ(GetStartedSlotCount(pool), 3);
    RunBlockedItems(pool, 3, &runs);
    EXPECT_EQ(GetStartedSlotCount(pool), 3);
    // Three workers exist already, so 28 more start. The runs so far are 3 + 3 + 31 = 37.
    RunBlockedItems(pool, 31, &runs);
    EXPECT_EQ(GetStartedSlotCount(pool), 31);
    EXPECT_EQ(runs.load(), 37);

    // A job posts at most thread count - 1 items.
    SetProcessorCountOverride(32);
    ASSERT_EQ(EngineParallelFor(1000, [&](int32_t) { runs.fetch_add(1); }), S_OK);
    EXPECT_EQ(GetStartedSlotCount(pool), 31);

    // Deleting the pools stops every started worker.
    EngineStopLocal();
    EXPECT_EQ(GetPool(0), nullptr);
    // The pools are needed again by later tests, whose SetUp requires GetPool(0) to be non-null.
    ASSERT_TRUE(EngineStartupLocal());
}

TEST_F(EnginePoolTest, FailingChunkStopsTheJobAndItsCodeIsReturned) {
    // With 8 processors other threads may be past item 500 when it fails, so the count of later
    // items is checked for one processor only.
    for (int32_t processors : {1, 8}) {
        SetProcessorCountOverride(processors);
        std::atomic<int> after{0};
        StartCapture();
        const HRESULT hr = EngineParallelFor(100000, [&](int32_t i) {
            if (i == 500) TESSARY_THROW(Orvane::Tessary::E_INVALIDARG, "item 500");
            if (i > 500) after.fetch_add(1);
        });
        const std::string err = StopCapture();
        EXPECT_EQ(hr, Orvane::Tessary::E_INVALIDARG) << processors;
        EXPECT_NE(err.find("item 500"), std::string::npos) << err;
        // On one thread nothing after the failing item runs.
        if (processors == 1) {
            EXPECT_EQ(after.load(), 0);
        }
    }
}

// An inner job that waited for the pool its outer job holds could never finish, so returning at
// all is part of the check. Each pair has its own counter: outer 2, inner 3 is 2 x 64 + 3 = 131.
TEST_F(EnginePoolTest, NestedJobRunsOnTheCallingWorker) {
    SetProcessorCountOverride(4);
    std::vector<std::atomic<int>> hits(64 * 64);
    ASSERT_EQ(EngineParallelFor(64,
                                [&](int32_t outer) {
                                    EXPECT_EQ(EngineParallelFor(64, [&](int32_t inner) { hits[outer * 64 + inner]++; }),
                                              S_OK);
                                }),
              S_OK);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

// With one pool, a second user waits in AcquirePool until the first releases it.
TEST_F(EnginePoolTest, TwoUsersOfOnePoolRunOneAfterTheOther) {
    std::mutex logMutex;
    std::vector<std::string> log;
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> lock(logMutex);
        log.emplace_back(what);
    };
    Gate firstHolds;
    EnginePool* first = AcquirePool();
    ASSERT_EQ(first, GetPool(0));
    std::atomic<pid_t> secondTid{0};
    std::thread second([&] {
        firstHolds.Pass();
        // Published after the gate, so that a sleep inside Pass cannot be mistaken for the wait in
        // AcquirePool.
        secondTid = TestThreads::CurrentTid();
        EnginePool* pool = AcquirePool();
        note("second acquired");
        EXPECT_TRUE(WaitAndReleasePool(pool));
    });
    firstHolds.Open();
    // Past the gate, the second sleeps only in AcquirePool (or after acquiring the pool).
    EXPECT_TRUE(TestThreads::WaitUntilSleeps(secondTid, QuillaneTest::kHangGuard)) << "the second user to wait in AcquirePool";
    // Logged before the release; afterwards the second thread could get its own entry in first.
    note("first releases");
    EXPECT_TRUE(WaitAndReleasePool(first));
    second.join();
    EXPECT_EQ(log, (std::vector<std::string>{"first releases", "second acquired"}));
}

TEST_F(EnginePoolTest, PostingNeedsAnAcquiredPoolAndAFreeSlot) {
    Gate gate;
    std::atomic<int> runs{0};
    BlockingJob job{&gate, &runs};
    EngineWorkItem item{};
    item.Function = BlockingItem;
    item.JobState = &job;

    EnginePool* pool = GetPool(0);
    // The pool exists but nobody has acquired it, so posting and releasing are both refused.
    EXPECT_FALSE(PostWork(pool, &item));
    EXPECT_FALSE(PostWork(nullptr, &item));
    EXPECT_FALSE(WaitAndReleasePool(pool));
    EXPECT_FALSE(WaitAndReleasePool(nullptr));
    EXPECT_FALSE(IsPoolBusy(nullptr));

    ASSERT_EQ(AcquirePool(), pool);
    // Acquiring alone does not make a pool busy; posted items do.
    EXPECT_FALSE(IsPoolBusy(pool));
    for (int i = 0; i < kEnginePoolSlots; ++i) ASSERT_TRUE(PostWork(pool, &item)) << i;
    EXPECT_TRUE(IsPoolBusy(pool));
    EXPECT_FALSE(PostWork(pool, &item));  // all 32 slots busy
    gate.Open();
    EXPECT_TRUE(WaitAndReleasePool(pool));
    // Equality also shows that none of the refused posts ran.
    EXPECT_EQ(runs.load(), kEnginePoolSlots);
    EXPECT_FALSE(IsPoolBusy(pool));
}

TEST_F(EnginePoolTest, JobThreadCount) {
    // The expected value is Amount / Unit x factor, multiplied by processors / 2 in the rows with
    // 4 or more processors, truncated and kept between 1 and the thread count. That division is in
    // whole numbers: for 5 processors 1.25 x 2 = 2.5 gives 2, where 1.25 x 2.5 = 3.125 would give
    // 3.
    const struct {
        int32_t processors;
        float factor;
        EngineJobDesc job;
        int32_t expected;
    } cases[] = {
        {8, 1.0f, {1, 0, 10.0f, 10.0f}, 4},     // d = 1 x (8 / 2)
        {8, 1.0f, {1, 0, 1.0f, 10.0f}, 1},      // d = 0.4
        {8, 1.0f, {1, 0, 100.0f, 1.0f}, 8},     // capped at the thread count
        {2, 1.0f, {1, 0, 3.0f, 1.0f}, 2},       // no doubling below 3 threads
        {2, 1.0f, {1, 0, 1.5f, 1.0f}, 1},       // truncated to 1
        {4, 0.5f, {1, 0, 3.0f, 1.0f}, 3},       // factor 0.5, x (4 / 2)
        {5, 1.0f, {1, 0, 1.25f, 1.0f}, 2},      // 1.25 x (5 / 2) = 2.5
        {8, 1.0f, {2, 0, 100.0f, 1.0f}, 1},     // kind other than 1
        {8, 1.0f, {1, 1, 100.0f, 1.0f}, 1},     // flag set
        {8, 1.0f, {1, 0, 100.0f, 0.001f}, 1},   // unit too small
        {1, 1.0f, {1, 0, 100.0f, 1.0f}, 1},     // one thread
    };
    for (const auto& c : cases) {
        SetProcessorCountOverride(c.processors);
        SetJobFactor(c.factor);
        EXPECT_EQ(GetJobThreadCount(&c.job), c.expected)
            << c.processors << " threads, " << c.job.Amount << " / " << c.job.Unit;
    }
    EXPECT_EQ(GetJobThreadCount(nullptr), 1);
}

struct TaskJob {
    Gate* gate;
    std::atomic<int>* runs;
    int tag;
    std::atomic<int>* lastTag;
};

void TaskItem(EngineTaskItem* item) {
    auto* job = static_cast<TaskJob*>(item->JobState);
    // A null gate means the item runs without waiting.
    if (job->gate) job->gate->Pass();
    job->lastTag->store(job->tag);
    job->runs->fetch_add(1);
}

TEST_F(EnginePoolTest, TaskSetPostsToStartedIdleSlotsOnly) {
    TaskSet* set = GetTaskSet();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(TaskSetSlotCount(), 8);
    Gate gate;
    std::atomic<int> runs{0}, lastTag{0};
    TaskJob first{&gate, &runs, 1, &lastTag}, second{nullptr, &runs, 2, &lastTag};
    EngineTaskItem a{}, b{};
    a.Function = TaskItem;
    a.JobState = &first;
    b.Function = TaskItem;
    b.JobState = &second;

    EXPECT_FALSE(TaskSetPost(set, 0, &a));  // no task yet
    EXPECT_FALSE(TaskSetStartSlot(set, 8));
    EXPECT_FALSE(TaskSetStartSlot(set, -1));
    ASSERT_TRUE(TaskSetStartSlotAt(0));
    ASSERT_TRUE(TaskSetPostAt(0, &a));
    EXPECT_TRUE(TaskSetIsBusy(0));
    // The refusal is confirmed below: one run and last tag 1 mean that b neither ran nor replaced
    // a.
    EXPECT_FALSE(TaskSetPost(set, 0, &b));  // busy: the pending item stays
    EXPECT_FALSE(TaskSetPost(set, 8, &b));
    gate.Open();
    TaskSetWait(0);
    EXPECT_FALSE(TaskSetIsBusy(0));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(lastTag.load(), 1);

    // Idle started slots first, then new ones, each list filled from its last place.
    int32_t list[3] = {-1, -1, -1};
    // Slot 0 is started and idle, so it goes to the last place; the new slots 1 and 2 fill the
    // places before it, giving {2, 1, 0}.
    ASSERT_TRUE(TaskSetAllocateSlots(3, list));
    EXPECT_EQ(list[2], 0);
    EXPECT_EQ(list[1], 1);
    EXPECT_EQ(list[0], 2);
    for (int32_t n : list) ASSERT_TRUE(TaskSetPostAt(n, &b));
    TaskSetWaitSlots(3, list);
    EXPECT_EQ(runs.load(), 4);
    EXPECT_FALSE(TaskSetAllocateSlots(0, list));
    EXPECT_FALSE(TaskSetClear(set));  // slots have tasks

    // Clearing is refused while slots have tasks, so the three started ones are stopped first.
    // This also leaves slot 0 without a task, as the first post of this test expects.
    for (int32_t n : {0, 1, 2}) TaskSetStopSlotAt(n);
    for (int32_t n = 0; n < 8; ++n) EXPECT_FALSE(TaskSetHasTask(n));
    EXPECT_TRUE(TaskSetClear(set));
}

using EngineSemaphoreTest = TessaryTest;

TEST_F(EngineSemaphoreTest, HoldsAtMostOneSignal) {
    EXPECT_FALSE(SignalMPSemaphore(nullptr));
    EXPECT_FALSE(WaitMPSemaphore(nullptr));
    EXPECT_FALSE(WaitMPSemaphoreTimeout(nullptr, 0));
    EXPECT_FALSE(DrainMPSemaphore(nullptr));
    EXPECT_FALSE(DeleteMPSemaphore(nullptr));

    CEngineSemaphore* s = CreateMPSemaphore(0);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(WaitMPSemaphoreTimeout(s, 0));
    EXPECT_TRUE(SignalMPSemaphore(s));
    EXPECT_TRUE(SignalMPSemaphore(s));  // already signalled: still a success
    // Two signals satisfy one wait: the second signal was not stored, so the next poll with
    // timeout 0 fails.
    EXPECT_TRUE(WaitMPSemaphoreTimeout(s, 0));
    EXPECT_FALSE(WaitMPSemaphoreTimeout(s, 0));
    EXPECT_TRUE(SignalMPSemaphore(s));
    EXPECT_TRUE(DrainMPSemaphore(s));
    EXPECT_FALSE(WaitMPSemaphoreTimeout(s, 0));
    EXPECT_TRUE(DeleteMPSemaphore(s));

    s = CreateMPSemaphore(1);
    // This wait has no timeout and returns because the semaphore was created signalled; otherwise
    // the test would hang.
    EXPECT_TRUE(WaitMPSemaphore(s));
    DeleteMPSemaphore(s);
}

}  // namespace
