#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "runtime/GlobalSingleton.h"
#include "sdk/EngineBase.h"
#include "sdk/EnginePool.h"
#include "sdk/EngineStart.h"
#include "Quillane.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;

namespace {

// Every case starts from a library whose QuillaneVersion was never called, and leaves a
// started engine behind for the other tests of the process.
class LibraryStartTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        // The refusal texts are checked: errors are printed.
        SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Error);
        ResetEngineStartState();
        SetProcessorCountOverride(4);
    }
    void TearDown() override {
        SetProcessorCountOverride(0);
        ResetEngineStartState();
        QuillaneVersion();
        TessaryTest::TearDown();
    }
};

TEST_F(LibraryStartTest, CreateBeforeVersionIsRefused) {
    T_GlobalMotionPath* gmp = nullptr;
    StartCapture();
    EXPECT_EQ(QuillaneCreateGmp(&gmp, 10, 0), QUILLANE_E_ACCESSDENIED);
    const std::string err = StopCapture();
    EXPECT_EQ(gmp, nullptr);
    EXPECT_NE(err.find("Quillane isn't initialized completely. The function QuillaneVersion() is to be used. See also "
                       "the SDK Sample"),
              std::string::npos)
        << err;

    EXPECT_EQ(QuillaneVersion(), QUILLANE_VERSION);
    ASSERT_EQ(QuillaneCreateGmp(&gmp, 10, 0), QUILLANE_S_OK);
    EXPECT_EQ(QuillaneDeleteGmp(gmp), QUILLANE_S_OK);
}

TEST_F(LibraryStartTest, RepeatedCallsAnswerTheVersionAndStartOnce) {
    EXPECT_EQ(GetPool(0), nullptr);
    EXPECT_EQ(GetTaskSet(), nullptr);

    const uint64_t first = QuillaneVersion();
    EXPECT_EQ(first, 0x0004000A00650001ull);
    EXPECT_EQ(first >> 32, QUILLANE_VERSION_MAJOR_MINOR);
    EnginePool* pool = GetPool(0);
    TaskSet* set = GetTaskSet();
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(GetPoolCount(), 1);
    EXPECT_EQ(GetPool(1), nullptr);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(QuillaneVersion(), first);
        EXPECT_EQ(GetPool(0), pool);
        EXPECT_EQ(GetTaskSet(), set);
        EXPECT_EQ(GetEngineStartCount(), 1);
    }
    EXPECT_TRUE(IsEngineInitialized());
    EXPECT_FALSE(HasEngineStartFailed());
}

TEST_F(LibraryStartTest, ConcurrentFirstCallsMakeOnePool) {
    std::vector<std::thread> callers;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            if (QuillaneVersion() == QUILLANE_VERSION) good.fetch_add(1);
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(good.load(), 8);
    EXPECT_EQ(GetEngineStartCount(), 1);
    EXPECT_NE(GetPool(0), nullptr);
}

// A failed start answers 0 from then on, even when the failing step would work again;
// the create calls pass all the same, and pooled jobs run without a pool on the caller.
TEST_F(LibraryStartTest, InjectedStartFailureAnswersZeroAndSticks) {
    const struct {
        EngineStartFault fault;
        const char* lines;
        bool taskSet;
    } cases[] = {
        {EngineStartFault::LibraryInitialize, "Error: Orvane Quillane: Library_Initialize failed\n", false},
        {EngineStartFault::TaskSet,
         "Error: Orvane Quillane: Init_Quillane: Error #1\nError: Orvane Quillane: Init_Quillane failed\n", false},
        {EngineStartFault::FirstPool,
         "Error: Orvane Quillane: Init_Quillane: Error #2\nError: Orvane Quillane: Init_Quillane failed\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        ResetEngineStartState();
        SetEngineStartFault(c.fault);
        StartCapture();
        EXPECT_EQ(QuillaneVersion(), 0u);
        EXPECT_EQ(StopCapture(), c.lines);
        EXPECT_TRUE(HasEngineStartFailed());
        EXPECT_EQ(GetEngineStartCount(), 0);
        EXPECT_EQ(GetPool(0), nullptr);
        // The task set of a start that failed later stays until the engine is stopped.
        EXPECT_EQ(GetTaskSet() != nullptr, c.taskSet);

        EXPECT_TRUE(IsEngineInitialized());

        T_GlobalMotionPath* gmp = nullptr;
        ASSERT_EQ(QuillaneCreateGmp(&gmp, 4, 0), QUILLANE_S_OK);
        EXPECT_EQ(QuillaneDeleteGmp(gmp), QUILLANE_S_OK);

        // Without a pool a job runs completely on the calling thread.
        std::vector<std::atomic<int>> hits(5000);
        std::vector<std::thread::id> ranOn(5000);
        ASSERT_EQ(EngineParallelFor(5000,
                                    [&](int32_t i) {
                                        hits[i].fetch_add(1);
                                        ranOn[i] = std::this_thread::get_id();
                                    }),
                  Orvane::Tessary::S_OK);
        for (auto& h : hits) ASSERT_EQ(h.load(), 1);
        EXPECT_EQ(std::set<std::thread::id>(ranOn.begin(), ranOn.end()),
                  std::set<std::thread::id>{std::this_thread::get_id()});

        // Sticky: the next call starts what failed before, and still answers 0.
        SetEngineStartFault(EngineStartFault::None);
        EXPECT_EQ(QuillaneVersion(), 0u);
        EXPECT_NE(GetPool(0), nullptr);
    }
}

TEST_F(LibraryStartTest, LocalStartLeavesTheFailureFlagAlone) {
    SetEngineStartFault(EngineStartFault::FirstPool);
    StartCapture();
    EXPECT_FALSE(EngineStartupLocal());
    EXPECT_EQ(StopCapture(), "Error: Orvane Quillane: Init_Quillane: Error #2\n");
    EXPECT_FALSE(HasEngineStartFailed());
    EngineStopLocal();
    EXPECT_EQ(GetTaskSet(), nullptr);

    SetEngineStartFault(EngineStartFault::None);
    EXPECT_TRUE(EngineStartupLocal());
    EXPECT_NE(GetPool(0), nullptr);
    EXPECT_EQ(GetEngineStartCount(), 1);
    EngineStopLocal();
    EXPECT_EQ(GetPool(0), nullptr);
    EXPECT_EQ(GetTaskSet(), nullptr);
    EXPECT_EQ(GetEngineStartCount(), 0);
}

// The term function stops the workers that jobs started, frees pools and task set and shuts
// the framework down; a later QuillaneVersion starts everything again.
TEST_F(LibraryStartTest, TermFunctionStopsWorkersAndShutsTheFrameworkDown) {
    ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
    std::atomic<int> sum{0};
    ASSERT_EQ(EngineParallelFor(1000, [&](int32_t i) { sum.fetch_add(i); }), Orvane::Tessary::S_OK);
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
    ASSERT_TRUE(TaskSetStartSlotAt(0));

    EngineTerm();
    EXPECT_EQ(GetPool(0), nullptr);
    EXPECT_EQ(GetTaskSet(), nullptr);
    EXPECT_EQ(GetEngineStartCount(), 0);
    EXPECT_EQ(Orvane::Tessary::gbComServer.load(), nullptr);

    EXPECT_EQ(QuillaneVersion(), QUILLANE_VERSION);
    EXPECT_NE(GetPool(0), nullptr);
    EXPECT_NE(Orvane::Tessary::gbComServer.load(), nullptr);
    // The framework was restarted: its shared instances are new, so the fixture's object
    // baseline is taken again.
    ASSERT_NE(Orvane::Tessary::GetGlobalSingleton(), nullptr);
    baselineObjects_ = Orvane::Tessary::GetLiveObjectCount();
}

// At unload the calls are closed before the term function: a call in progress holds the close
// back, calls that arrive afterwards are refused, and the close ends once the call has left.
TEST_F(LibraryStartTest, ClosingTheCallsWaitsForACallInProgressAndRefusesNewOnes) {
    ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, leave = false;
    std::thread caller([&] {
        const EngineCallScope call;
        std::unique_lock lock(m);
        entered = call.admitted();
        cv.notify_all();
        cv.wait(lock, [&] { return leave; });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    EXPECT_FALSE(CloseEngineCalls(50));
    EXPECT_FALSE(EngineCallScope().admitted());
    T_QuillaneDataStream stream{};
    T_StreamRenderParam render{};
    T_ScanImageParam scan{};
    T_SettingsB settings{};
    T_QuillaneStreamTag tag{};
    auto* gmp = reinterpret_cast<T_GlobalMotionPath*>(&stream);  // never touched: refused first
    EXPECT_EQ(QuillaneStreamRenderFrame(&stream, 0, &render), QUILLANE_E_ABORT);
    EXPECT_EQ(QuillaneGmpScanImage(gmp, 0, &scan), QUILLANE_E_ABORT);
    EXPECT_EQ(QuillaneGmpApplySettings(gmp, 0, &settings, nullptr), QUILLANE_E_ABORT);
    EXPECT_EQ(QuillaneBuildDataStream(gmp, &stream, sizeof stream, &tag, 1), QUILLANE_E_ABORT);
    {
        std::lock_guard lock(m);
        leave = true;
    }
    cv.notify_all();
    caller.join();
    EXPECT_TRUE(CloseEngineCalls(1000));
    // The start state's reset opens the calls again (the fixture's tear-down relies on it).
    ResetEngineStartState();
    EXPECT_TRUE(EngineCallScope().admitted());
}

TEST(EngineGuid, IsEqualGuidComparesAllSixteenBytes) {
    const uint8_t a[16] = {0x1A, 0x9C, 0x01, 0x8F, 0x6E, 0xA4, 0xE8, 0x4D,
                           0x98, 0x96, 0xDE, 0x95, 0x8E, 0xF7, 0x67, 0xCC};
    for (int i : {0, 7, 15}) {
        uint8_t b[16];
        std::memcpy(b, a, sizeof b);
        EXPECT_EQ(IsEqualGuid(a, b), 1);
        b[i] ^= 0x01;
        EXPECT_EQ(IsEqualGuid(a, b), 0) << "byte " << i;
    }
}

}  // namespace
