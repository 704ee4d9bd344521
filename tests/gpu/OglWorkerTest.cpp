// The GL workers' queue and lifecycle (without GL: a worker with an empty environment), and
// the feature provider's probe, worker choice and disposal.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "EnvarcRootScope.h"
#include "HangGuard.h"
#include "GpuTestSupport.h"
#include "ThreadState.h"
#include "gpu/OglFeatureProvider.h"
#include "gpu/OglSystemContext.h"
#include "runtime/ComServer.h"
#include "runtime/Envarc.h"
#include "values/TypedAccessors.h"
#include "vision/OpticalFlowTVL1.h"

using namespace Orvane::Quillane::Gpu;
using Orvane::Tessary::ComPtr;
using Orvane::Tessary::HRESULT;
namespace T = Orvane::Tessary;

namespace {

// A gate a job waits on until the test opens it.
struct Gate {
    // Guards both flags. One condition variable serves both directions, the job waiting for open
    // and the test waiting for entered, so each change uses notify_all and each waiter checks its
    // own flag.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    void Open() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    // Called on the worker thread. It announces itself before it blocks, and the wait gives up the
    // mutex so that WaitEntered and Open can take it. Nothing resets open, so a gate once opened
    // lets every later Enter through.
    void Enter() {
        std::unique_lock<std::mutex> g(m);
        entered = true;
        cv.notify_all();
        cv.wait(g, [this] { return open; });
    }
    // Returns at once if the job has already entered, so it does not matter which side comes
    // first.
    void WaitEntered() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return entered; });
    }
};

class GateJob final : public COglJob {
public:
    explicit GateJob(Gate* gate) : gate_(gate) {}
    HRESULT ThreadFunc(COglThreadContext*) override {
        gate_->Enter();
        // A status of its own, unlike CountJob's 3, so a test can tell whose result Run handed
        // back.
        return 7;
    }

private:
    Gate* gate_;
};

class CountJob final : public COglJob {
public:
    HRESULT ThreadFunc(COglThreadContext*) override {
        ++runs;
        thread = std::this_thread::get_id();
        return 3;
    }
    std::atomic<int> runs{0};
    // Not atomic, unlike runs: tests read it after Run has returned, when the job no longer writes
    // it.
    std::thread::id thread;
};

class ThrowJob final : public COglJob {
public:
    // Lets the exception leave the job, so the worker has to catch it and turn it into Run's
    // status.
    HRESULT ThreadFunc(COglThreadContext*) override { TESSARY_THROW(T::E_NOT_SUPPORTED_BY_INSTANCE, "thrown"); }
};

// With no enter or leave callback the worker thread makes no context, so the queue and lifecycle
// tests run on machines without GL.
COglWorker::Environment NoGL() { return {}; }

}  // namespace

TEST(OglWorkerTest, RunsJobsInOrderAndHandsBackTheirStatus) {
    COglTransferLock lock;
    COglWorker worker(&lock, NoGL());
    CountJob count;
    ThrowJob thrower;
    EXPECT_EQ(worker.Run(&count, "a"), 3);
    // The exception must end neither the thread nor the queue: the next job still runs and
    // StartCount stays at 1.
    EXPECT_EQ(worker.Run(&thrower, "b"), T::E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(worker.Run(&count, "c"), 3);
    EXPECT_EQ(count.runs.load(), 2);
    EXPECT_NE(count.thread, std::this_thread::get_id());
    EXPECT_EQ(worker.StartCount(), 1);
    EXPECT_EQ(worker.Run(nullptr, "d"), T::E_POINTER);
}

// A job still queued when the worker closes completes with 0x80004004 before Run returns; the
// running job finishes; a later Run reopens the worker.
TEST(OglWorkerTest, CloseCompletesQueuedJobsAsAbortedAndReopensLater) {
    COglTransferLock lock;
    COglWorker worker(&lock, NoGL());
    Gate gate;
    // Occupies the worker's single thread until the gate opens, which keeps the second job in the
    // queue for as long as the test needs.
    GateJob running(&gate);
    CountJob queued;
    HRESULT first = 0, second = 0;
    std::thread a([&] { first = worker.Run(&running, "running"); });
    // Without this wait the thread b could queue its job first, and that job would then run
    // instead of being aborted.
    gate.WaitEntered();
    // Written by the new threads and polled by this one, so they are atomic; 0 stands for a thread
    // that has not yet reported.
    std::atomic<pid_t> bTid{0}, closerTid{0};
    std::thread b([&] {
        bTid = TestThreads::CurrentTid();
        second = worker.Run(&queued, "queued");
    });
    // Run sleeps only once its message is queued; Close only once it refuses new messages.
    EXPECT_TRUE(TestThreads::WaitUntilSleeps(bTid, QuillaneTest::kHangGuard)) << "b to queue its message and wait";
    // Close blocks until the running job ends, and that job waits for gate.Open() below. Calling
    // Close on this thread would therefore deadlock.
    std::thread closer([&] {
        closerTid = TestThreads::CurrentTid();
        worker.Close();
    });
    EXPECT_TRUE(TestThreads::WaitUntilSleeps(closerTid, QuillaneTest::kHangGuard)) << "the close to wait for the running job";
    // Opened only after Close is seen waiting. Opened earlier, the worker could pick up the queued
    // job before the close took effect.
    gate.Open();
    closer.join();
    a.join();
    b.join();
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, T::E_ABORT) << std::hex << second;
    // The aborted job was never started, not merely cut short.
    EXPECT_EQ(queued.runs.load(), 0);
    CountJob later;
    EXPECT_EQ(worker.Run(&later, "later"), 3);
}

// Many callers racing a close: every Run returns (its message never stays queued) with the
// job's status or 0x80004004, and a final close refuses later jobs.
TEST(OglWorkerTest, RacingCloseLeavesNoCallerWaiting) {
    COglTransferLock lock;
    COglWorker worker(&lock, NoGL());
    std::atomic<int> ok{0}, aborted{0}, other{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Lives for one iteration on the caller's stack, so Run must not return while the
                // worker can still reach the job.
                CountJob job;
                const HRESULT hr = worker.Run(&job, "race");
                (hr == 3 ? ok : hr == T::E_ABORT ? aborted : other)++;
            }
        });
    // Each plain Close can be undone by the next Run, so the loop keeps closing and reopening the
    // worker under the callers' feet.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        worker.Close();
    }
    // Passing true makes the close final. It comes before the join, so callers still in their
    // loops get E_ABORT for the rest of their runs and finish.
    worker.Close(true);
    for (auto& t : callers) t.join();
    // 8 callers with 200 runs each make 1600; a lost wakeup would show as a hang in the join
    // above, and an unexpected status in other.
    EXPECT_EQ(ok + aborted, 1600);
    EXPECT_EQ(other.load(), 0);
    CountJob after;
    EXPECT_EQ(worker.Run(&after, "after"), T::E_ABORT);
    EXPECT_EQ(after.runs.load(), 0);
}

TEST(OglWorkerTest, AThreadWhoseContextFailsEndsAndRunFails) {
    COglTransferLock lock;
    // Declared before the worker so that it outlives the worker's thread, whose leave callback
    // counts into it.
    std::atomic<int> leaves{0};
    COglWorker::Environment failing;
    failing.enter = [](COglThreadContext&) { return T::E_FAIL; };
    failing.leave = [&](COglThreadContext&) { ++leaves; };
    COglWorker worker(&lock, failing);
    CountJob job;
    // The status of the failed enter becomes the result of Run, and the job itself is not started.
    EXPECT_EQ(worker.Run(&job, "x"), T::E_FAIL);
    EXPECT_EQ(worker.Run(&job, "y"), T::E_FAIL);  // tried again, not retried within one call
    EXPECT_EQ(job.runs.load(), 0);
    // leave runs once per attempt even though enter failed, so a leave callback has to cope with a
    // context that was never set up.
    EXPECT_EQ(leaves.load(), 2);
    EXPECT_FALSE(worker.IsRunning());
}

TEST(OglSystemContextTest, SoftwareRenderersByName) {
    struct Case {
        const char* renderer;
        bool software;
    };
    // The name of one hardware renderer also contains "LLVM", so matching on that word alone would
    // reject a real GPU. A null name, which is what glGetString gives without a context, counts as
    // software.
    for (const Case c : {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true}, Case{"softpipe", true},
                         Case{"Software Rasterizer", true}, Case{"Google SwiftShader", true}, Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                         Case{"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
                         Case{"NVIDIA GeForce RTX 3060/PCIe/SSE2", false}, Case{nullptr, true}})
        EXPECT_EQ(IsSoftwareRenderer(c.renderer), c.software) << (c.renderer ? c.renderer : "(none)");
}

// Only an accelerated renderer makes a context, unless QUILLANE_ALLOW_SOFTWARE_GL=1 accepts a
// software one (as this test process does, to test the kernels where no GPU driver is installed).
TEST(OglSystemContextTest, ASoftwareRendererMakesNoContextUnlessAllowed) {
    // Each attempt gets a new thread, so no context from an earlier attempt is current there, and
    // the local context object is destroyed before the thread ends. The name is copied while the
    // context is still alive.
    auto make = [](std::string* renderer) {
        HRESULT hr = 0;
        std::thread([&] {
            COglSystemContextOsx context;
            hr = context.Create();
            if (hr >= 0 && renderer) *renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        }).join();
        return hr;
    };
    ASSERT_TRUE(SoftwareRendererAllowed());
    std::string renderer;
    if (make(&renderer) < 0) GTEST_SKIP() << "no off-screen GL context";
    ::unsetenv("QUILLANE_ALLOW_SOFTWARE_GL");
    // The answer changed from true within one process, so the variable is looked up on each call
    // and not remembered.
    EXPECT_FALSE(SoftwareRendererAllowed());
    // Made while the variable is unset. It is put back straight after, ahead of the check, because
    // later tests need contexts on machines with a software renderer.
    const HRESULT refused = make(nullptr);
    ::setenv("QUILLANE_ALLOW_SOFTWARE_GL", "1", 1);
    // Holds on both kinds of machine: a software renderer must now be refused and a hardware one
    // must still be accepted.
    EXPECT_EQ(refused < 0, IsSoftwareRenderer(renderer.c_str())) << renderer;
}

TEST(OglTransferLockTest, IsRecursiveAndExcludesOtherThreads) {
    COglTransferLock lock;
    // Taken twice by the same thread, which would deadlock on a plain mutex. Two releases are then
    // needed, and the other thread may get in only after the second.
    lock.Acquire();
    lock.Acquire();
    std::atomic<bool> got{false};
    std::atomic<pid_t> otherTid{0};
    std::thread other([&] {
        otherTid = TestThreads::CurrentTid();
        // Blocks here until the lock is free, and releases it when the scope ends.
        TransferLockScope scope(&lock);
        got = true;
    });
    EXPECT_TRUE(TestThreads::WaitUntilSleeps(otherTid, QuillaneTest::kHangGuard)) << "the other thread to wait for the lock";
    EXPECT_FALSE(got.load());
    lock.Release();
    // An unlock that freed the lock would have woken the other thread before it returned.
    EXPECT_TRUE(TestThreads::Sleeps(otherTid));
    EXPECT_FALSE(got.load());
    lock.Release();
    other.join();
    EXPECT_TRUE(got.load());
    TransferLockScope none(nullptr);  // no lock: nothing taken
}

// ---- provider ----

class OglProviderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(T::Library_Initialize(), 0); }
    void SetUp() override {
        // A private instance, not the shared one, so every test sees a fresh probe state.
        ASSERT_EQ(T::CreateClassObject(CLSID_OglFeatureProvider, &provider_), 0);
    }
    ComPtr<ICommonOglFeatureProvider> provider_;
    TessaryTesting::EnvarcRootScope envarc_;
};

// The setting is read for the first answer and that answer is then kept by this provider, so
// turning the GPU on later changes nothing. GetFeature reports the lack as S_FALSE, a mild "no",
// while GetObject, which has nothing to hand out, fails.
TEST_F(OglProviderTest, GpuOffInEnvarcAnswersSFalseWithoutAThreadAndKeepsTheAnswer) {
    ASSERT_EQ(T::SetValueBool(envarc_.Root(), &T::EnvarcKey_GpuEnabled, false), 0);
    EXPECT_EQ(provider_->GetFeature(nullptr, Orvane::Quillane::IID_IOpticalFlowTVL1), T::S_FALSE);
    EXPECT_EQ(provider_->GetFeature(nullptr, IID_IOglOpticalFlowTVL1), T::S_FALSE);
    EXPECT_EQ(provider_->GetFeature(nullptr, IID_IOglKLT), T::S_FALSE);
    // No worker was started, so a disabled GPU costs neither a thread nor a context.
    EXPECT_EQ(GetProviderWorkerStarts(provider_.Get()), 0);
    ASSERT_EQ(T::SetValueBool(envarc_.Root(), &T::EnvarcKey_GpuEnabled, true), 0);
    EXPECT_EQ(provider_->GetFeature(nullptr, Orvane::Quillane::IID_IOpticalFlowTVL1), T::S_FALSE);
    EXPECT_EQ(GetProviderWorkerStarts(provider_.Get()), 0);
    ComPtr<Orvane::Quillane::IOpticalFlowTVL1> flow;
    EXPECT_EQ(provider_->GetObject(nullptr, Orvane::Quillane::IID_IOpticalFlowTVL1, flow.PutVoid()),
              T::E_NOT_SUPPORTED_BY_INSTANCE);
}

TEST_F(OglProviderTest, FeatureIdsTable) {
    // Turned off so that the answer for a known id is the same on every machine, with or without
    // GL.
    ASSERT_EQ(T::SetValueBool(envarc_.Root(), &T::EnvarcKey_GpuEnabled, false), 0);
    const struct {
        const char* name;
        T::GUID id;
        HRESULT expected;
    } cases[] = {{"unsupported", OglFeatureId_Unsupported, 2},
                 {"unknown", CLSID_OglFeatureProvider, T::E_NOT_SUPPORTED_BY_INSTANCE},
                 {"klt", IID_IOglKLT, T::S_FALSE}};
    // S_FALSE and 2 are both nonnegative, so testing for hr >= 0 would take an absent feature for
    // a present one; callers have to compare with S_OK.
    for (const auto& c : cases) EXPECT_EQ(provider_->GetFeature(nullptr, c.id), c.expected) << c.name;
    void* none = nullptr;
    EXPECT_EQ(provider_->GetObject(nullptr, OglFeatureId_Unsupported, &none), T::E_NOT_SUPPORTED_BY_INSTANCE);
    // The null output pointer is reported ahead of the unsupported id.
    EXPECT_EQ(provider_->GetObject(nullptr, OglFeatureId_Unsupported, nullptr), T::E_POINTER);
}

TEST_F(OglProviderTest, ProbesOnceAndOffersTheFlowObject) {
    GPU_TEST_REQUIRE_GL();
    EXPECT_EQ(provider_->GetFeature(nullptr, Orvane::Quillane::IID_IOpticalFlowTVL1), T::S_OK);
    EXPECT_EQ(GetProviderWorkerStarts(provider_.Get()), 1);  // worker 0, for the probe
    // Four threads ask at the same time for another id. The start count staying at 1 shows that
    // they share the first probe's result instead of probing again or waking worker 1.
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back(
            [&] { EXPECT_EQ(provider_->GetFeature(nullptr, IID_IOglOpticalFlowTVL1), T::S_OK); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(GetProviderWorkerStarts(provider_.Get()), 1);
    ComPtr<Orvane::Quillane::IOpticalFlowTVL1> flow;
    EXPECT_EQ(provider_->GetObject(nullptr, IID_IOglOpticalFlowTVL1, flow.PutVoid()), 0);
    EXPECT_TRUE(flow);
}

// Worker fields: 0 and 1 as given, otherwise the low bit (5 to worker 1, -2 to worker 0).
TEST_F(OglProviderTest, WorkerFieldPicksTheWorker) {
    GPU_TEST_REQUIRE_GL();
    // Fields 0 and 1 first reveal each worker's thread id, which the table then compares against.
    // This relies on a worker keeping one thread from job to job.
    CountJob w0, w1;
    w0.worker = 0;
    w1.worker = 1;
    ASSERT_EQ(provider_->RunJob(&w0), 3);
    ASSERT_EQ(provider_->RunJob(&w1), 3);
    ASSERT_NE(w0.thread, w1.thread);
    // Negative values are the reason to take the low bit and not a remainder: -1 has low bit 1 and
    // goes to worker 1, while -1 % 2 is -1 in C++ and would name no worker.
    const struct {
        int32_t field;
        std::thread::id expected;
    } cases[] = {{5, w1.thread}, {-2, w0.thread}, {-1, w1.thread}, {2, w0.thread}, {3, w1.thread}};
    for (const auto& c : cases) {
        CountJob job;
        job.worker = c.field;
        ASSERT_EQ(provider_->RunJob(&job), 3);
        EXPECT_EQ(job.thread, c.expected) << c.field;
    }
    ThrowJob thrower;
    // A job's exception passes through the provider as the same status that a bare worker returns.
    EXPECT_EQ(provider_->RunJob(&thrower), T::E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(provider_->RunJob(nullptr), T::E_POINTER);
}

// Locks are counted. Two locks need two unlocks, so Dispose is still refused after the first
// UnlockObject and succeeds after the second.
TEST_F(OglProviderTest, DisposeRefusedWhileLockedThenRefusesEverything) {
    ASSERT_EQ(provider_->LockObject(0), 0);
    ASSERT_EQ(provider_->LockObject(0), 0);
    EXPECT_EQ(provider_->Dispose(), T::E_ACCESSDENIED);
    EXPECT_EQ(provider_->UnlockObject(), 0);
    EXPECT_EQ(provider_->Dispose(), T::E_ACCESSDENIED);
    EXPECT_EQ(provider_->IsDisposed(), T::S_FALSE);
    EXPECT_EQ(provider_->UnlockObject(), 0);
    EXPECT_EQ(provider_->Dispose(), 0);
    EXPECT_EQ(provider_->IsDisposed(), 0);
    // Disposing again succeeds and does nothing more, so callers need not track whether it was
    // done.
    EXPECT_EQ(provider_->Dispose(), 0);
    CountJob job;
    EXPECT_EQ(provider_->RunJob(&job), T::E_OBJECT_DISPOSED);
    // This id has an answer of its own on a live provider, so E_OBJECT_DISPOSED here shows that
    // the disposed state is checked first.
    EXPECT_EQ(provider_->GetFeature(nullptr, OglFeatureId_Unsupported), T::E_OBJECT_DISPOSED);
    EXPECT_EQ(provider_->LockObject(0), T::E_OBJECT_DISPOSED);
    void* none = nullptr;
    EXPECT_EQ(provider_->GetObject(nullptr, IID_IOglKLT, &none), T::E_OBJECT_DISPOSED);
    EXPECT_EQ(job.runs.load(), 0);
}

// A dispose racing jobs on both workers: every job returns, with its status or 0x80004004.
TEST_F(OglProviderTest, DisposeRacingJobsLeavesNoCallerWaiting) {
    GPU_TEST_REQUIRE_GL();
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                CountJob job;
                // Values 0 to 3 spread the callers over both workers by the low bit: 0 and 2 go to
                // worker 0, 1 and 3 to worker 1.
                job.worker = t;
                const HRESULT hr = provider_->RunJob(&job);
                // 3 means that the job ran, E_ABORT that it was caught by the dispose, and
                // E_OBJECT_DISPOSED that it was submitted afterwards.
                EXPECT_TRUE(hr == 3 || hr == T::E_ABORT || hr == T::E_OBJECT_DISPOSED) << std::hex << hr;
                ++done;
            }
        });
    // Dispose while the callers' jobs run.
    const auto guard = std::chrono::steady_clock::now() + QuillaneTest::kHangGuard;
    while (done.load() == 0 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    // At least one job has to finish first, or Dispose could come before the callers and leave
    // nothing to race. The time limit turns a stuck worker into a failure instead of an endless
    // loop.
    EXPECT_GT(done.load(), 0) << "a first job to end";
    EXPECT_EQ(provider_->Dispose(), 0);
    for (auto& t : callers) t.join();
    // 4 callers with 50 jobs each make 200, refused jobs included, because done counts every
    // return from RunJob.
    EXPECT_EQ(done.load(), 200);
}

// With no EGL vendor (the CTest entry names a missing vendor file) no worker gets a context.
TEST(OglNoContextTest, MissingEglVendorAnswersSFalse) {
    // The EGL loader takes its vendor list from this variable. The test goes by the word "missing"
    // in the value to recognize its own CTest entry, and skips in a normal run, where a context
    // may well exist.
    const char* vendor = std::getenv("__EGL_VENDOR_LIBRARY_FILENAMES");
    if (!vendor || std::string(vendor).find("missing") == std::string::npos)
        GTEST_SKIP() << "runs in the no-vendor CTest entry";
    ASSERT_GE(T::Library_Initialize(), 0);
    EXPECT_EQ(GpuTesting::SharedGLWorker(), nullptr);
    ComPtr<ICommonOglFeatureProvider> provider;
    ASSERT_EQ(T::CreateClassObject(CLSID_OglFeatureProvider, &provider), 0);
    EXPECT_EQ(provider->GetFeature(nullptr, Orvane::Quillane::IID_IOpticalFlowTVL1), T::S_FALSE);
    // Asked twice on purpose: the failed probe must give the same answer again, not an error or a
    // late success.
    EXPECT_EQ(provider->GetFeature(nullptr, Orvane::Quillane::IID_IOpticalFlowTVL1), T::S_FALSE);
    ComPtr<Orvane::Quillane::IOpticalFlowTVL1> flow;
    // As with the GPU switched off, GetFeature says S_FALSE and GetObject fails, so callers handle
    // both situations alike.
    EXPECT_EQ(provider->GetObject(nullptr, IID_IOglOpticalFlowTVL1, flow.PutVoid()), T::E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_EQ(provider->GetFeature(nullptr, IID_IOglKLT), T::S_FALSE);
}
