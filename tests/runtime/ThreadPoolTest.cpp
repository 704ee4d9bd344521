/*
 * Exercises the thread pool, the helper functions around Perform and the boxes that own a pool,
 * using small jobs that record their own runs. A test hands a job to Perform, which runs it on
 * workers, on the calling thread or on both, and then reads the job's counters. The fixture notes
 * the number of live threads and pools before each test and compares it afterwards, so a pool has
 * to be gone, through its PoolPtr or with its box, before TearDown. Jobs live on the stack and are
 * made anew for each Perform, because their counters are not reset.
 */
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/System.h"
#include "runtime/ThreadPool.h"
#include "runtime/ThreadPoolBox.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// Visits stripes 0..count-1 by claiming them from a shared counter, as image loops do.
class StripedJob : public IThreadFunction {
public:
    // The vector gets its final size here, because atomics can be neither copied nor moved. A
    // count of 0 is valid: a run then ends at its first claim and EveryStripeOnce holds for the
    // empty vector.
    explicit StripedJob(int32_t count) : visits_(static_cast<size_t>(count)), count_(count) {}

    int32_t Run(void* argument) override {
        // Recorded ahead of the abort check and the first claim, so a run that finds no stripe
        // left still counts.
        RecordRun();
        for (;;) {
            if (IsAbortFlagSet(argument)) return 0;
            // Each claim yields a different number, so no two runs get the same stripe. The
            // counter overshoots by one for each run that ends here: 3 stripes and 5 runs leave it
            // at 8. It is not rewound, so a job serves a single Perform.
            const int32_t i = next_.fetch_add(1);
            if (i >= count_) return 0;
            Visit(i, argument);
            // Counted after Visit returns, so a stripe whose Visit throws stays at 0.
            visits_[static_cast<size_t>(i)].fetch_add(1);
        }
    }
    int32_t Abort() override { return 0; }

    // Catches both kinds of error: a skipped stripe holds 0 and one handed out twice holds 2.
    bool EveryStripeOnce() const {
        return std::all_of(visits_.begin(), visits_.end(), [](const std::atomic<int>& v) { return v.load() == 1; });
    }
    int Runs() const { return runs_.load(); }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::set<pthread_t> RunThreads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

protected:
    virtual void Visit(int32_t /*stripe*/, void* /*abortFlag*/) {}

private:
    void RecordRun() {
        runs_.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(pthread_self());
    }

    std::vector<std::atomic<int>> visits_;
    const int32_t count_;
    std::atomic<int32_t> next_{0};
    std::atomic<int> runs_{0};
    std::mutex mutex_;
    std::set<pthread_t> threads_;
};

// A job whose runs wait until `gate` runs have started. With a gate of workers + 1 no run
// ends before the caller has joined in, so the hand-out never breaks early.
class GatedJob final : public IThreadFunction {
public:
    explicit GatedJob(int gate) : gate_(gate) {}
    int32_t Run(void*) override {
        // Numbers the runs from 1, so with a gate of 4 the runs 1 to 4 wait and a fifth would pass
        // straight through.
        const int me = started.fetch_add(1) + 1;
        {
            // The lock covers only the push, not the wait below. Tests read the vector without it,
            // after Perform has returned.
            std::lock_guard<std::mutex> lock(mutex_);
            threads.push_back(pthread_self());
        }
        // The wait has no timeout and ignores the abort flag. A gate above the number of runs that
        // can be active at once, which is the workers plus the caller, would spin forever.
        if (me <= gate_) {
            while (started.load() < gate_) std::this_thread::yield();
        }
        return 0;
    }
    int32_t Abort() override { return 0; }
    std::atomic<int> started{0};
    std::vector<pthread_t> threads;

private:
    const int gate_;
    std::mutex mutex_;
};

// Fails (or throws) in exactly one run, then every run sees the abort flag.
class FailingJob final : public IThreadFunction {
public:
    enum class Kind { Fail, SetFlagOnly, Throw };
    explicit FailingJob(Kind kind) : kind_(kind) {}
    int32_t Run(void* argument) override {
        runs.fetch_add(1);
        // exchange returns the old value, so the first run to get here sees false and goes on to
        // fail. Later runs return 0, which leaves a single cause for the result of Perform.
        if (failed_.exchange(true)) return 0;
        switch (kind_) {
            case Kind::Fail:
                return E_FAIL;
            case Kind::SetFlagOnly:
                // The run itself reports success, so the abort can be noticed through the flag
                // alone.
                SetAbortFlag(argument);
                return 0;
            case Kind::Throw:
                TESSARY_THROW(E_INVALIDARG, "job");
        }
        return 0;
    }
    int32_t Abort() override { return 0; }
    std::atomic<int> runs{0};

private:
    const Kind kind_;
    std::atomic<bool> failed_{false};
};

// Base of all fixtures here. Locals of a test body are destroyed before TearDown runs, so a
// PoolPtr or box held by a test no longer counts when the totals are compared.
class ThreadPoolTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        // Taken after the base SetUp, so whatever threads and pools exist by then belong to the
        // baseline.
        threadsBefore_ = GetMacThreadCount();
        poolsBefore_ = GetThreadPoolCount();
    }
    void TearDown() override {
        EXPECT_EQ(GetMacThreadCount(), threadsBefore_) << "every pool thread is gone";
        EXPECT_EQ(GetThreadPoolCount(), poolsBefore_);
        TessaryTest::TearDown();
    }

    // Lets a unique_ptr end a pool through its own Release instead of delete.
    struct PoolDeleter {
        void operator()(CThreadPool* p) const {
            if (p) p->Release();
        }
    };
    using PoolPtr = std::unique_ptr<CThreadPool, PoolDeleter>;
    static PoolPtr MakePool(int32_t count, const char* name = "TestPool") {
        return PoolPtr(CreateThreadPool(count, name, false, 0));
    }

    int32_t threadsBefore_ = 0;
    int32_t poolsBefore_ = 0;
};

TEST_F(ThreadPoolTest, DefaultSizeRule) {
    struct Case {
        int32_t count, priority, processors, expected;
    };
    // A count of 0 or less asks for the default: processors minus one at priority 0, at least 1,
    // and all processors at any other priority. A positive count is taken as it is. Both are
    // capped at 256, so 300 processors at priority 0 give 299 and then 256.
    const Case cases[] = {
        {0, 0, 8, 7},     {-1, 0, 8, 7},    {0, 1, 8, 8}, {-1, -1, 8, 8}, {0, 0, 1, 1},     {0, 2, 1, 1},
        {300, 0, 8, 256}, {256, 0, 8, 256}, {5, 0, 8, 5}, {5, 1, 8, 5},   {0, 0, 300, 256}, {1, 0, 64, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolveThreadPoolSize(c.count, c.priority, c.processors), c.expected)
            << "count " << c.count << " priority " << c.priority << " processors " << c.processors;
    }

    // The live rule on this machine, and what a box makes on first use.
    const int32_t expected = std::max(GetProcessorCount() - 1, 1);
    PoolPtr pool = MakePool(0);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->GetThreadCount(), expected);
    EXPECT_EQ(GetMacThreadCount(), threadsBefore_ + expected);
    EXPECT_EQ(GetThreadPoolCount(), poolsBefore_ + 1);

    ComPtr<IThreadPoolBox> box;
    ASSERT_EQ(CreateClassObject(CLSID_CommonThreadPoolBox, &box), S_OK);
    // A plain pointer that is not released: the facade belongs to the box and goes with it.
    IThreadPool* facade = nullptr;
    ASSERT_EQ(box->GetThreadPool(&facade), S_OK);
    EXPECT_EQ(facade->GetThreadCount(), expected);
}

TEST_F(ThreadPoolTest, TooManyThreadsAreCappedWithAWarning) {
    PoolPtr pool;
    // The pool is made inside the capture because the warning is written during creation.
    const std::string err = CaptureStderrOf([&] { pool = MakePool(300); });
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->GetThreadCount(), 256);
    EXPECT_NE(err.find("CThreadPool Warn too many threads needed: 300 but 256 now using\n"), std::string::npos)
        << err;
    StripedJob job(4096);
    // The thread count is far above the pool's 256, which asks for as many workers as there are.
    // With 4096 stripes that is 16 for each worker on average.
    EXPECT_EQ(pool->Perform(&job, nullptr, true, "wide", 0xFFFFFFFFu), 0);
    EXPECT_TRUE(job.EveryStripeOnce());
}

TEST_F(ThreadPoolTest, StripedJobVisitsEveryStripeOnce) {
    PoolPtr pool = MakePool(4);
    ASSERT_TRUE(pool);
    struct Case {
        uint32_t threads;
        bool symmetric;
        int32_t stripes;
    };
    // Mixes fewer, equal and more threads than the four workers with stripe counts down to 0, in
    // both modes. The repeats give the scheduler a chance to interleave the runs differently.
    const Case cases[] = {{1, false, 100},   {2, true, 1000},        {4, false, 1000}, {4, true, 1},
                          {7, false, 10000}, {0xFFFFFFFFu, true, 3}, {4, true, 0},     {3, false, 257}};
    for (int repeat = 0; repeat < 20; ++repeat) {
        for (const auto& c : cases) {
            StripedJob job(c.stripes);
            // StripedJob stops at once on a raised flag, so if the 1 survived, the stripes would
            // stay unvisited.
            uint8_t flag = 1;  // cleared by Perform
            EXPECT_EQ(pool->Perform(&job, &flag, c.symmetric, "striped", c.threads), 0);
            EXPECT_EQ(flag, 0);
            EXPECT_TRUE(job.EveryStripeOnce()) << "threads " << c.threads << " stripes " << c.stripes;
            EXPECT_GE(job.Runs(), 1);
            // Each worker runs the job at most once and the caller may add one run: 1 thread
            // allows 2 runs, 7 threads allow 5. The minimum is taken unsigned, before the cast, so
            // that 0xFFFFFFFF does not turn into -1.
            EXPECT_LE(job.Runs(), static_cast<int>(std::min<uint32_t>(c.threads, 4)) + 1);
        }
    }
}

TEST_F(ThreadPoolTest, ZeroThreadsRunsOnceOnTheCallingThread) {
    PoolPtr pool = MakePool(3);
    StripedJob job(500);
    // A thread count of 0 bypasses the three workers, hence the single run and the single thread
    // id below.
    EXPECT_EQ(pool->Perform(&job, nullptr, false, "inline", 0), 0);
    EXPECT_EQ(job.Runs(), 1);
    EXPECT_EQ(job.RunThreads(), std::set<pthread_t>{pthread_self()});
    EXPECT_TRUE(job.EveryStripeOnce());
}

TEST_F(ThreadPoolTest, MoreThreadsThanWorkersUsesEachWorkerOnceAndTheCaller) {
    constexpr int kWorkers = 3;
    PoolPtr pool = MakePool(kWorkers);
    for (bool symmetric : {false, true}) {
        // Ten threads are requested but only four runs can happen, three workers and the caller.
        // The gate holds all four inside Run together, so they must be on different threads, and a
        // fifth run would show up in the started count.
        GatedJob job(kWorkers + 1);
        EXPECT_EQ(pool->Perform(&job, nullptr, symmetric, "gated", 10), 0);
        ASSERT_EQ(job.started.load(), kWorkers + 1) << "every worker once, the idle pool's caller once more";
        const std::set<pthread_t> distinct(job.threads.begin(), job.threads.end());
        EXPECT_EQ(distinct.size(), static_cast<size_t>(kWorkers + 1));
        EXPECT_EQ(std::count(job.threads.begin(), job.threads.end(), pthread_self()), 1);
    }
}

TEST_F(ThreadPoolTest, ConcurrentCallersOnOnePool) {
    PoolPtr pool = MakePool(4);
    constexpr int kCallers = 4;
    constexpr int kRounds = 150;
    // The threads only add up their failures, and the test checks the sum once all have been
    // joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
        callers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Stripes and threads vary together with (r + t) % 5. For r = 3 and t = 1 the
                // remainder is 4, giving 212 stripes and 5 threads, one more than there are
                // workers.
                StripedJob job(64 + 37 * ((r + t) % 5));
                const uint32_t threads = static_cast<uint32_t>(1 + (r + t) % 5);
                if (pool->Perform(&job, nullptr, (r & 1) != 0, "concurrent", threads) != 0) bad.fetch_add(1);
                if (!job.EveryStripeOnce()) bad.fetch_add(1);
            }
        });
    }
    // Joining comes first because the lambdas use the pool and the counter by reference.
    for (auto& c : callers) c.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(ThreadPoolTest, TinyJobsEndBeforeTheHandOutEnds) {
    // Jobs so small that the first runs often end while the caller still hands out runs:
    // the caller then stops early and leaves while the workers may still touch the
    // record's counter (the sanitizer build watches that hand-over).
    PoolPtr pool = MakePool(4);
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&] {
            for (int r = 0; r < 400; ++r) {
                // The job dies at the end of each round, so Perform must not return while a worker
                // is still inside Run. With one stripe and four threads requested, most runs would
                // find nothing to do.
                StripedJob job(1);
                if (pool->Perform(&job, nullptr, (r & 1) != 0, "tiny", 4) != 0 || !job.EveryStripeOnce()) {
                    bad.fetch_add(1);
                }
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(bad.load(), 0);
}

// A job whose every stripe runs a nested Perform on the same pool.
class NestingJob final : public StripedJob {
public:
    NestingJob(IThreadPool* pool, int32_t stripes) : StripedJob(stripes), pool_(pool) {}
    std::atomic<int> nestedBad{0};

protected:
    void Visit(int32_t, void*) override {
        StripedJob inner(50);
        const pthread_t self = pthread_self();
        // Waiting here for other workers could block for good if all of them were nesting too,
        // which is why a worker has to run the inner job itself.
        if (pool_->Perform(&inner, nullptr, false, "inner", 0xFFFFFFFFu) != 0) nestedBad.fetch_add(1);
        if (!inner.EveryStripeOnce()) nestedBad.fetch_add(1);
        // Inline on a worker of the same pool; through the workers from any other thread.
        const std::set<pthread_t> runThreads = inner.RunThreads();
        // Only runs on a worker are held to the inline rule. The outer caller also visits stripes,
        // and its inner job may spread over the workers.
        if (onWorker(self) && (runThreads != std::set<pthread_t>{self} || inner.Runs() != 1)) nestedBad.fetch_add(1);
    }

public:
    // Must be set before Perform, since calling an empty std::function throws.
    std::function<bool(pthread_t)> onWorker;

private:
    // Not owned; the pool has to outlive the job.
    IThreadPool* pool_;
};

TEST_F(ThreadPoolTest, NestedPerformFromAWorkerRunsInline) {
    PoolPtr pool = MakePool(4);
    CThreadPool* raw = pool.get();
    for (int round = 0; round < 10; ++round) {
        NestingJob job(raw, 40);
        const pthread_t caller = pthread_self();
        // Runs of the outer job happen on pool workers or on the thread that called Perform, so
        // any thread other than the caller is a worker.
        job.onWorker = [caller](pthread_t self) { return self != caller; };
        EXPECT_EQ(pool->Perform(&job, nullptr, false, "outer", 4), 0);
        EXPECT_TRUE(job.EveryStripeOnce());
        EXPECT_EQ(job.nestedBad.load(), 0);
    }
    // Taking part in its own jobs does not turn the calling thread into a worker.
    EXPECT_FALSE(raw->IsCurrentThreadWorker());

    // The same through a box's facade, from several callers at once.
    ComPtr<IThreadPoolBox> box;
    ASSERT_EQ(CreateClassObject(CLSID_CommonThreadPoolBox2, &box), S_OK);
    ASSERT_EQ(box->Create0(3, "NestBox", false), S_OK);
    IThreadPool* facade = nullptr;
    ASSERT_EQ(box->GetThreadPool(&facade), S_OK);
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            for (int r = 0; r < 5; ++r) {
                NestingJob job(facade, 20);
                // Each calling thread compares against its own id, because three outer jobs share
                // the facade's workers at the same time.
                const pthread_t caller = pthread_self();
                job.onWorker = [caller](pthread_t self) { return self != caller; };
                if (facade->Perform(&job, nullptr, false, "outer", 3) != 0) bad.fetch_add(1);
                if (!job.EveryStripeOnce() || job.nestedBad.load() != 0) bad.fetch_add(1);
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(ThreadPoolTest, FailuresSetTheAbortFlag) {
    PoolPtr pool = MakePool(4);
    using Kind = FailingJob::Kind;
    for (Kind kind : {Kind::Fail, Kind::SetFlagOnly, Kind::Throw}) {
        // 0 runs the job inline and 4 goes through the workers; Perform has to report -1 either
        // way.
        for (uint32_t threads : {0u, 4u}) {
            FailingJob job(kind);
            uint8_t flag = 0;
            const std::string err =
                CaptureStderrOf([&] { EXPECT_EQ(pool->Perform(&job, &flag, false, "failing", threads), -1); });
            // In the Fail and Throw cases the job never touches the flag, so the 1 has to come
            // from Perform.
            EXPECT_EQ(flag, 1);
            // Compares two booleans, so the message must appear for a throwing job and must be
            // absent for the other two kinds.
            EXPECT_EQ(err.find("Exception for failing: Code: 0x0\n") != std::string::npos, kind == Kind::Throw) << err;
        }
    }

    // Runs not yet started when the flag is set are skipped.
    class SlowFailure final : public IThreadFunction {
    public:
        int32_t Run(void*) override {
            runs.fetch_add(1);
            return E_FAIL;
        }
        int32_t Abort() override { return 0; }
        std::atomic<int> runs{0};
    } slow;
    // Every run of this job fails, and how many start depends on how soon the flag is seen, so
    // only the lower bound is fixed. The null flag shows that aborting works without one from the
    // caller.
    EXPECT_EQ(pool->Perform(&slow, nullptr, false, "slow", 4), -1);
    EXPECT_GE(slow.runs.load(), 1);
}

TEST_F(ThreadPoolTest, PerformOnThreadPoolResults) {
    PoolPtr pool = MakePool(4);
    using Kind = FailingJob::Kind;
    struct Case {
        bool withPool;
        uint32_t threads;
        Kind kind;
        HRESULT expected;
    };
    // The result tells which path was taken: the pool folds every failure into -1, while an inline
    // run keeps the job's own code. A thread count of 0 or 1 runs inline even when a pool is
    // given.
    const Case cases[] = {
        {true, 4, Kind::Fail, -1},                                       // through the pool
        {true, 4, Kind::SetFlagOnly, -1},                                // through the pool
        {true, 1, Kind::Fail, E_FAIL},                                   // inline: the job's own code
        {true, 1, Kind::SetFlagOnly, static_cast<HRESULT>(0x80000007)},  // inline: success with the flag
        {false, 8, Kind::Fail, E_FAIL},                                  // no pool: inline
        {false, 8, Kind::SetFlagOnly, static_cast<HRESULT>(0x80000007)},
        {true, 4, Kind::Throw, -1},
        {true, 0, Kind::Throw, E_INVALIDARG},  // inline exception caught at the boundary
    };
    for (const auto& c : cases) {
        FailingJob job(c.kind);
        HRESULT result = 0;
        CaptureStderrOf(
            [&] { result = PerformOnThreadPool(c.withPool ? pool.get() : nullptr, &job, "job", c.threads); });
        EXPECT_EQ(result, c.expected) << "pool " << c.withPool << " threads " << c.threads << " kind "
                                      << static_cast<int>(c.kind);
    }

    StripedJob ok(300);
    EXPECT_EQ(PerformOnThreadPool(pool.get(), &ok, "ok", 4), S_OK);
    EXPECT_TRUE(ok.EveryStripeOnce());

    // The caller's flag is cleared first and reports the abort.
    uint8_t flag = 1;
    StripedJob clean(10);
    EXPECT_EQ(PerformOnThreadPoolAbortable(pool.get(), &clean, &flag, "clean", 4), S_OK);
    EXPECT_EQ(flag, 0);
    FailingJob aborting(Kind::SetFlagOnly);
    // The flag is 0 from the call before, so the 1 checked next comes from this run.
    EXPECT_EQ(PerformOnThreadPoolAbortable(nullptr, &aborting, &flag, "abort", 4), static_cast<HRESULT>(0x80000007));
    EXPECT_EQ(flag, 1);

    const std::string err =
        CaptureStderrOf([&] { EXPECT_EQ(PerformOnThreadPool(pool.get(), nullptr, "x", 4), E_POINTER); });
    EXPECT_NE(err.find("0x80004003 job"), std::string::npos) << err;
}

TEST_F(ThreadPoolTest, Level1PoolRunsInlineUntilSet) {
    // The level-1 pool is process-wide, so this test depends on no earlier one having left a pool
    // set.
    ASSERT_EQ(GetLevel1ThreadPool(), nullptr);
    StripedJob job(100);
    uint8_t flag = 1;
    EXPECT_EQ(PerformOnLevel1ThreadPool(&job, &flag, true, "level1", 8), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(job.Runs(), 1);
    EXPECT_EQ(job.RunThreads(), std::set<pthread_t>{pthread_self()});
    EXPECT_TRUE(job.EveryStripeOnce());
    FailingJob failing(FailingJob::Kind::Fail);
    // Inline through this function still gives -1, not the job's E_FAIL as PerformOnThreadPool
    // does without a pool.
    EXPECT_EQ(PerformOnLevel1ThreadPool(&failing, nullptr, false, "level1", 8), -1);
    EXPECT_FALSE(SetThreadPoolTraceDefault(false)) << "no level-1 pool to apply it to";

    PoolPtr pool = MakePool(3);
    SetLevel1ThreadPool(pool.get());
    // A gate of 4 lets Perform return only if all three workers and the caller take part, which
    // proves that the pool is now used.
    GatedJob gated(4);
    EXPECT_EQ(PerformOnLevel1ThreadPool(&gated, nullptr, false, "level1", 8), 0);
    EXPECT_EQ(gated.started.load(), 4) << "three workers and the caller";
    EXPECT_FALSE(SetThreadPoolTraceDefault(false)) << "the level-1 pool's previous trace setting";
    // Taken back before the PoolPtr destroys the pool at the end of the test, so the process-wide
    // pointer does not outlive it.
    SetLevel1ThreadPool(nullptr);
}

TEST_F(ThreadPoolTest, TraceLines) {
    PoolPtr pool = MakePool(2, "Traced");
    // SetTrace returns the previous setting, which is off for a new pool.
    EXPECT_FALSE(pool->SetTrace(true));
    StripedJob job(10);
    std::string err = CaptureStderrOf([&] { pool->Perform(&job, nullptr, false, "tiny", 0); });
    EXPECT_NE(err.find("CThreadPool single thread job \"tiny\" finished: "), std::string::npos) << err;
    // Two workers and the caller make three runs, yet the trace line checked below says 2 threads:
    // it leaves the caller out.
    GatedJob gated(3);
    err = CaptureStderrOf([&] { pool->Perform(&gated, nullptr, true, "sym", 2); });
    EXPECT_NE(err.find("CThreadPool 2 threads sym job \"sym\" finished: "), std::string::npos) << err;
    EXPECT_NE(err.find("Wait-Spins Pri: 0\n"), std::string::npos) << err;
    // The pool is destroyed inside the capture, since these lines are written on the way down.
    err = CaptureStderrOf([&] { pool.reset(); });
    EXPECT_NE(err.find("Destruct CThreadPool Enter\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Release Thread #0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Destruct CThreadPool Leave\n"), std::string::npos) << err;

    // New pools take the process-wide default.
    SetThreadPoolTraceDefault(true);
    err = CaptureStderrOf([&] { pool = MakePool(2); });
    // Switched off again before the check, so that pools made by later tests do not inherit the
    // trace.
    SetThreadPoolTraceDefault(false);
    EXPECT_NE(err.find("New CThreadPool 2 cores\n"), std::string::npos) << err;
    // This pool was made while the default was on, so its destruction is captured as well.
    CaptureStderrOf([&] { pool.reset(); });
}

// ---------------------------------------------------------------------------------------
// Boxes

class ThreadPoolBoxTest : public ThreadPoolTest {};

TEST_F(ThreadPoolBoxTest, InterfacesAndClassInfoOfBothClassIds) {
    for (const GUID& clsid : {CLSID_CommonThreadPoolBox, CLSID_CommonThreadPoolBox2}) {
        ComPtr<IUnknown> box;
        ASSERT_EQ(CreateClassObject(clsid, &box), S_OK);
        for (const GUID* iid : {&IID_ICommonThreadPoolBox, &IID_IThreadPoolBox, &IID_IObjectName, &IID_IClassInfo}) {
            ComPtr<IUnknown> part;
            EXPECT_EQ(box->QueryInterface(*iid, part.PutVoid()), S_OK) << GuidToStdString(*iid);
        }
        ComPtr<IUnknown> none;
        EXPECT_EQ(box->QueryInterface(IID_IDisposable, none.PutVoid()), E_NOINTERFACE);
        ComPtr<IClassInfo> info;
        ASSERT_EQ(box.As(&info), S_OK);
        GUID answered{};
        EXPECT_EQ(info->GetObjectCLSID(&answered), S_OK);
        // Both class ids lead to the same class, which answers with the first id however it was
        // created.
        EXPECT_EQ(answered, CLSID_CommonThreadPoolBox);
        char name[64] = {};
        // The return value is the length without the terminator: 19 characters for this name.
        EXPECT_EQ(info->GetClassName(name, sizeof name), 19);
        EXPECT_STREQ(name, "CommonThreadPoolBox");
    }
    EXPECT_EQ(GetThreadPoolCount(), poolsBefore_) << "a box makes no pool until asked";
    // Pins the ids as text, so a change to any of these four constants fails here.
    EXPECT_EQ(GuidToStdString(IID_IThreadPoolBox), "BFC4E691-98B1-4E07-B9D1-0EFE737D2161");
    EXPECT_EQ(GuidToStdString(IID_ICommonThreadPoolBox), "9AFFF4AE-8F8A-417B-9BAC-DB0BFCCEE26A");
    EXPECT_EQ(GuidToStdString(CLSID_CommonThreadPoolBox), "31192AD0-59D9-4E1B-84D1-C094FB3F24C2");
    EXPECT_EQ(GuidToStdString(CLSID_CommonThreadPoolBox2), "700DF700-9C05-4497-A2E2-E96B7B6F84A5");
}

TEST_F(ThreadPoolBoxTest, PoolIsMadeOnceAndThreadsGoWithTheBox) {
    {
        ComPtr<ICommonThreadPoolBox> box;
        ASSERT_EQ(CreateClassObject(CLSID_CommonThreadPoolBox, &box), S_OK);
        // A null out pointer is refused with an error line that names the parameter.
        std::string err = CaptureStderrOf([&] { EXPECT_EQ(box->GetThreadPool(nullptr), E_POINTER); });
        EXPECT_NE(err.find("ppThreadPool"), std::string::npos) << err;

        IThreadPool* first = nullptr;
        IThreadPool* second = nullptr;
        ASSERT_EQ(box->GetThreadPool(&first), S_OK);
        ASSERT_EQ(box->GetThreadPool(&second), S_OK);
        // The first call makes the pool and the second returns the same one, so the pool count
        // rises by one only.
        EXPECT_EQ(first, second);
        EXPECT_EQ(GetThreadPoolCount(), poolsBefore_ + 1);
        EXPECT_EQ(GetMacThreadCount(), threadsBefore_ + first->GetThreadCount());

        err = CaptureStderrOf([&] {
            // The size and name can be chosen only while the box has no pool. The GetThreadPool
            // calls above already made one with defaults, so both variants are refused.
            EXPECT_EQ(box->Create0(2, "Late", false), E_ACCESSDENIED);
            EXPECT_EQ(box->Create1(2, "Late", false, 1), E_ACCESSDENIED);
        });
        EXPECT_NE(err.find("0x80070005 Already created"), std::string::npos) << err;
        EXPECT_EQ(GetThreadPoolCount(), poolsBefore_ + 1);

        StripedJob job(1000);
        EXPECT_EQ(first->Perform(&job, nullptr, false, "boxed", 0xFFFFFFFFu), 0);
        EXPECT_TRUE(job.EveryStripeOnce());
    }
    // TearDown checks that the pool and its threads are gone with the box.
}

TEST_F(ThreadPoolBoxTest, CreateNamesThePoolAndSizesIt) {
    ComPtr<ICommonThreadPoolBox> box;
    ASSERT_EQ(CreateClassObject(CLSID_CommonThreadPoolBox2, &box), S_OK);
    // The count of 3 settles the size; the priority of 1 would matter only for a default size.
    ASSERT_EQ(box->Create1(3, "Level2", false, 1), S_OK);
    ComPtr<IObjectName> named;
    ASSERT_EQ(box.As(&named), S_OK);
    char name[32] = {};
    // Again the length without the terminator, 6 for "Level2".
    EXPECT_EQ(named->GetObjectName(name, sizeof name), 6);
    EXPECT_STREQ(name, "Level2");
    IThreadPool* pool = nullptr;
    ASSERT_EQ(box->GetThreadPool(&pool), S_OK);
    EXPECT_EQ(pool->GetThreadCount(), 3);
    EXPECT_EQ(GetMacThreadCount(), threadsBefore_ + 3);

    ComPtr<ICommonThreadPoolBox> other;
    ASSERT_EQ(CreateClassObject(CLSID_CommonThreadPoolBox, &other), S_OK);
    // A count of 0 with no name is accepted and gives the default size.
    ASSERT_EQ(other->Create0(0, nullptr, false), S_OK);
    ASSERT_EQ(other->GetThreadPool(&pool), S_OK);
    EXPECT_EQ(pool->GetThreadCount(), std::max(GetProcessorCount() - 1, 1));
}

TEST_F(ThreadPoolBoxTest, FacadeRefusesReleaseAndSetPriorityWithoutThrowing) {
    ComPtr<ICommonThreadPoolBox> box;
    ASSERT_EQ(CreateClassObject(CLSID_CommonThreadPoolBox, &box), S_OK);
    ASSERT_EQ(box->Create0(2, "Facade", false), S_OK);
    IThreadPool* pool = nullptr;
    ASSERT_EQ(box->GetThreadPool(&pool), S_OK);

    const std::string err = CaptureStderrOf([&] {
        // The box owns the pool, so a user of the facade can neither end it nor change its
        // priority. The refusal arrives as a return code and an error line.
        EXPECT_EQ(pool->Release(), E_UNEXPECTED);
        EXPECT_EQ(pool->SetPriority(1), E_UNEXPECTED);
    });
    EXPECT_NE(err.find("0x8000ffff IThreadPool::Release forbidden"), std::string::npos) << err;
    EXPECT_NE(err.find("0x8000ffff IThreadPool::SetPriority forbidden"), std::string::npos) << err;

    // The pool goes on working, also when the refusal happens inside a job on a worker.
    class RefusingJob final : public StripedJob {
    public:
        RefusingJob(IThreadPool* pool) : StripedJob(200), pool_(pool) {}
        std::atomic<int> refused{0};

    protected:
        void Visit(int32_t stripe, void*) override {
            // Holds for stripes 0, 50, 100 and 150 out of 200, hence the four refusals expected
            // below.
            if (stripe % 50 == 0 && pool_->Release() == E_UNEXPECTED) refused.fetch_add(1);
        }

    private:
        IThreadPool* pool_;
    } job(pool);
    // Captured because each refusal writes an error line.
    CaptureStderrOf([&] { EXPECT_EQ(pool->Perform(&job, nullptr, false, "refusing", 2), 0); });
    EXPECT_TRUE(job.EveryStripeOnce());
    EXPECT_EQ(job.refused.load(), 4);
    EXPECT_FALSE(pool->SetTrace(false));
    EXPECT_EQ(pool->GetThreadCount(), 2);
}

TEST_F(ThreadPoolBoxTest, ConcurrentFirstUseMakesOnePool) {
    ComPtr<IThreadPoolBox> box;
    ASSERT_EQ(CreateClassObject(CLSID_CommonThreadPoolBox, &box), S_OK);
    // Sized before the threads start, so each one writes its own slot without a lock.
    std::vector<IThreadPool*> seen(4, nullptr);
    std::vector<std::thread> callers;
    for (size_t t = 0; t < seen.size(); ++t) {
        callers.emplace_back([&, t] {
            IThreadPool* pool = nullptr;
            if (box->GetThreadPool(&pool) == S_OK) seen[t] = pool;
            StripedJob job(100);
            if (pool) pool->Perform(&job, nullptr, false, "first", 0xFFFFFFFFu);
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(GetThreadPoolCount(), poolsBefore_ + 1);
    // If all four calls failed, the slots would be equal nulls, but then the pool count above
    // would not have matched.
    for (IThreadPool* p : seen) EXPECT_EQ(p, seen[0]);
}

// The shared boxes live for the process: fetched before the baseline is taken.
class SharedThreadPoolBoxTest : public ThreadPoolTest {
protected:
    void SetUp() override {
        ASSERT_GE(Library_Initialize(), 0);
        ComPtr<IThreadPoolBox> box;
        ASSERT_EQ(GetSharedInstance(CLSID_CommonThreadPoolBox, &box), S_OK);
        ASSERT_EQ(GetSharedInstance(CLSID_CommonThreadPoolBox2, &box), S_OK);
        // Comes last, so that the shared boxes are already part of the baseline and do not look
        // like leftovers in TearDown.
        ThreadPoolTest::SetUp();
    }
};

TEST_F(SharedThreadPoolBoxTest, SharedBoxesAreSeparatePerClassId) {
    ComPtr<IThreadPoolBox> level1;
    ComPtr<IThreadPoolBox> level2;
    ASSERT_EQ(GetSharedInstance(CLSID_CommonThreadPoolBox, &level1), S_OK);
    ASSERT_EQ(GetSharedInstance(CLSID_CommonThreadPoolBox2, &level2), S_OK);
    // Sharing goes by class id and not by class: the two ids create the same class but keep
    // separate instances, while asking for one id twice gives the same object.
    EXPECT_NE(static_cast<IUnknown*>(level1.Get()), static_cast<IUnknown*>(level2.Get()));
    ComPtr<IThreadPoolBox> again;
    ASSERT_EQ(GetSharedInstance(CLSID_CommonThreadPoolBox, &again), S_OK);
    EXPECT_EQ(again.Get(), level1.Get());
}

}  // namespace
