/*
 * Exercises two COM-style task classes through their interfaces: CommonTask, which runs an
 * IThreadFunction on a thread, and CommonFiberTask, which advances a step function through calls
 * to Perform. The work is played by TaskFunction, whose atomic flags let a test wait until the
 * thread is inside Run, and by StepScript, which feeds chosen step results and counts the calls.
 * The tests compare returned HRESULTs, the reported status and fragments of the error text
 * captured from stderr. Tests that need a running thread go in a fixed order: create, start, wait
 * for entry, act, then join or dispose.
 */
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "TestClasses.h"
#include "runtime/System.h"
#include "runtime/Task.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// The cast is needed because the literal does not fit a signed 32-bit HRESULT as a positive
// number. This is a value a thread function returns, separate from E_ABORT, which is the status
// the task reports after an abort.
constexpr HRESULT kAborted = static_cast<HRESULT>(0x80000007);

// Returns a given result, or runs until aborted and then returns the given result.
class TaskFunction final : public IThreadFunction {
public:
    TaskFunction(bool blockUntilAbort, int32_t result) : block_(blockUntilAbort), result_(result) {}
    int32_t Run(void* argument) override {
        // Stored before entered is set, so a thread that sees entered as true also sees the
        // argument.
        argument_.store(argument);
        entered.store(true);
        // In blocking mode nothing but Abort ends this loop, so a test that joins without an abort
        // would hang.
        if (block_) {
            while (!abortRequested.load()) std::this_thread::yield();
        }
        return result_;
    }
    // Sets the flag and returns at once; Run notices it on its next poll and may still be running
    // when this returns. Calling it repeatedly or from several threads is harmless, since the flag
    // just stays true.
    int32_t Abort() override {
        abortRequested.store(true);
        return 0;
    }
    // Goes true once and is not reset, so use a new instance for each run a test wants to wait on.
    std::atomic<bool> entered{false};
    std::atomic<bool> abortRequested{false};
    // Starts at a non-null marker, so reading null later proves that Run stored a null argument,
    // not that Run was never reached.
    std::atomic<void*> argument_{reinterpret_cast<void*>(1)};

private:
    const bool block_;
    const int32_t result_;
};

// Adds a leak check to each CommonTask test: the number of MacThread objects must be the same
// after the body as before it.
class CommonTaskTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        // Taken after the base SetUp, so threads created there are part of the baseline.
        threadsBefore_ = GetMacThreadCount();
    }
    void TearDown() override {
        // The test body's locals are already destroyed here, so every ComPtr to a task has let go.
        // A task that leaves its thread behind on release makes the count too high.
        EXPECT_EQ(GetMacThreadCount(), threadsBefore_);
        TessaryTest::TearDown();
    }
    static ComPtr<ICommonTask> NewTask() {
        ComPtr<ICommonTask> task;
        EXPECT_EQ(CreateClassObject(CLSID_CommonTask, &task), S_OK);
        return task;
    }
    // Reads the status as an HRESULT through ITaskStatus. ICommonTask::GetTaskStatus is the other
    // view: it writes a raw Status_ value to an out parameter and returns its own success code.
    static HRESULT StatusOf(ICommonTask* task) {
        ComPtr<ITaskStatus> status;
        EXPECT_EQ(task->QueryInterface(IID_ITaskStatus, status.PutVoid()), S_OK);
        return status->GetStatus();
    }
    int32_t threadsBefore_ = 0;
};

// Pins the text form of each id, because COM callers find classes and interfaces by these values
// and a changed digit would cut them off. It then checks which interfaces each class answers and
// which it refuses.
TEST_F(CommonTaskTest, IdsAndInterfaces) {
    EXPECT_EQ(GuidToStdString(IID_ICommonTask), "11828038-8E97-495B-9881-1A7D37C44C0E");
    EXPECT_EQ(GuidToStdString(IID_ITask), "F550695E-3540-4FE9-8FD4-5EB66D2EB271");
    EXPECT_EQ(GuidToStdString(IID_ICommonFiberTask), "3A362E33-CFEA-4C66-8396-C6B2E1405926");
    EXPECT_EQ(GuidToStdString(IID_IFiberTask), "50208FC6-6DDB-4567-8F9F-F8F71FEAA915");
    EXPECT_EQ(GuidToStdString(IID_ITaskStatus), "1C28F828-E1F4-44B5-84AD-18BC1717B0E8");
    EXPECT_EQ(GuidToStdString(IID_IAbortable), "F96DDF9F-E0EE-4D1A-A7B2-044ECA9CF704");
    EXPECT_EQ(GuidToStdString(IID_IPerformable), "F606D1D9-0912-461D-A061-647E1EE8E83F");
    EXPECT_EQ(GuidToStdString(IID_IAssignable), "D4C5BA38-3C9D-40E9-9552-4C7361B57ECB");
    EXPECT_EQ(GuidToStdString(CLSID_CommonTask), "47523A1E-0C67-434A-AC8F-968AE1F8C353");
    EXPECT_EQ(GuidToStdString(CLSID_CommonFiberTask), "27F23339-0676-432E-8784-2EA4AF61E436");

    struct Case {
        const GUID* clsid;
        const char* name;
        std::vector<const GUID*> answered;
        std::vector<const GUID*> refused;
    };
    // The refused lists keep the two classes apart: a thread task must not answer the fiber
    // interfaces or IPerformable, and a fiber task must not answer ITask or ICommonTask. Extend
    // both lists when a class gains an interface.
    const Case cases[] = {
        {&CLSID_CommonTask,
         "CommonTask",
         {&IID_ICommonTask, &IID_ITask, &IID_ITaskStatus, &IID_IAbortable, &IID_IAssignable, &IID_IDisposable,
          &IID_IObjectName, &IID_IClassInfo},
         {&IID_IPerformable, &IID_IFiberTask, &IID_ICommonFiberTask}},
        {&CLSID_CommonFiberTask,
         "CommonFiberTask",
         {&IID_ICommonFiberTask, &IID_IFiberTask, &IID_ITaskStatus, &IID_IAbortable, &IID_IPerformable,
          &IID_IDisposable, &IID_IAssignable, &IID_IObjectName, &IID_IClassInfo},
         {&IID_ITask, &IID_ICommonTask, &IID_IObjectLock}},
    };
    for (const auto& c : cases) {
        ComPtr<IUnknown> object;
        // ASSERT rather than EXPECT, since the loops below dereference object.
        ASSERT_EQ(CreateClassObject(*c.clsid, &object), S_OK);
        for (const GUID* iid : c.answered) {
            ComPtr<IUnknown> part;
            EXPECT_EQ(object->QueryInterface(*iid, part.PutVoid()), S_OK) << c.name << " " << GuidToStdString(*iid);
        }
        for (const GUID* iid : c.refused) {
            ComPtr<IUnknown> part;
            EXPECT_EQ(object->QueryInterface(*iid, part.PutVoid()), E_NOINTERFACE) << c.name;
        }
        ComPtr<IClassInfo> info;
        ASSERT_EQ(object.As(&info), S_OK);
        GUID clsid{};
        EXPECT_EQ(info->GetObjectCLSID(&clsid), S_OK);
        EXPECT_EQ(clsid, *c.clsid);
        char name[32] = {};
        EXPECT_GT(info->GetClassName(name, sizeof name), 0);
        EXPECT_STREQ(name, c.name);
    }
}

// Takes one task through calls made too early, creation with null arguments, a successful creation
// and a second creation. The refused attempts must leave the task usable, because the same object
// is created successfully afterwards.
TEST_F(CommonTaskTest, RefusalsBeforeAndAfterCreation) {
    ComPtr<ICommonTask> task = NewTask();
    std::string err = CaptureStderrOf([&] {
        EXPECT_EQ(task->Start(), E_ACCESSDENIED);
        EXPECT_EQ(task->Abort(), E_ACCESSDENIED);
        EXPECT_EQ(task->Suspend(), E_ACCESSDENIED);
        EXPECT_EQ(task->Resume(), E_ACCESSDENIED);
        EXPECT_EQ(task->Join(), E_ACCESSDENIED);
        int32_t status = 0;
        EXPECT_EQ(task->GetTaskStatus(&status), E_ACCESSDENIED);
        // The task is not created yet, but the answer is E_POINTER and not E_ACCESSDENIED: the
        // pointer check comes before the state check.
        EXPECT_EQ(task->GetTaskStatus(nullptr), E_POINTER);
        EXPECT_EQ(task->CreateByThreadFunction(nullptr, "x", 0, false), E_POINTER);
        EXPECT_EQ(task->CreateFromThread(nullptr), E_POINTER);
    });
    EXPECT_NE(err.find("0x80070005 not created"), std::string::npos) << err;
    EXPECT_NE(err.find("0x80004003 pStatus"), std::string::npos) << err;
    EXPECT_NE(err.find("0x80004003 pFunc"), std::string::npos) << err;
    EXPECT_NE(err.find("0x80004003 pThread"), std::string::npos) << err;
    // Asking for the status is not refused before creation; it has a code of its own for that
    // state.
    EXPECT_EQ(StatusOf(task.Get()), E_NOT_STARTED);

    // A bare thread brings no function: refused.
    MacThread* bare = CreateMacThread("bare", false);
    // Any failure code will do here; the test does not fix which one.
    CaptureStderrOf([&] { EXPECT_LT(task->CreateFromThread(bare), 0); });
    bare->Release();

    TaskFunction function(false, 0);
    ASSERT_EQ(task->CreateByThreadFunction(&function, "Worker", 0, false), S_OK);
    // Creation alone already makes the thread, one more than the baseline, even though Start has
    // not been called.
    EXPECT_EQ(GetMacThreadCount(), threadsBefore_ + 1);
    int32_t status = 99;
    EXPECT_EQ(task->GetTaskStatus(&status), S_OK);
    EXPECT_EQ(status, Status_Unknown) << "made, not started";
    EXPECT_EQ(StatusOf(task.Get()), E_NOT_STARTED);
    err = CaptureStderrOf([&] {
        EXPECT_EQ(task->CreateByThreadFunction(&function, "Again", 0, false), E_ACCESSDENIED);
        EXPECT_EQ(task->CreateFromThread(bare), E_ACCESSDENIED);
    });
    EXPECT_NE(err.find("0x80070005 already created"), std::string::npos) << err;

    ComPtr<IObjectName> named;
    ASSERT_EQ(task.As(&named), S_OK);
    char name[16] = {};
    // The returned length leaves out the terminating null: "Worker" gives 6, not 7.
    EXPECT_EQ(named->GetObjectName(name, sizeof name), 6);
    EXPECT_STREQ(name, "Worker");
}

// One row of the table: what the function returns, whether the task is aborted, and then the
// expected return of Join and the status read after it.
struct ThreadOutcome {
    int32_t result;
    bool abort;
    HRESULT join;
    HRESULT status;
};

TEST_F(CommonTaskTest, StatusTableAfterTheRun) {
    // Without an abort, both 0 and kAborted count as a normal end: Join gives S_OK and the status
    // is S_FALSE. E_FAIL comes through in both places. With an abort the status is E_ABORT
    // whatever the function returned, as the rows with kAborted and 0 show, while Join still gives
    // S_OK.
    const ThreadOutcome cases[] = {
        {0, false, S_OK, S_FALSE},       {kAborted, false, S_OK, S_FALSE}, {E_FAIL, false, E_FAIL, E_FAIL},
        {kAborted, true, S_OK, E_ABORT}, {0, true, S_OK, E_ABORT},
    };
    for (const auto& c : cases) {
        ComPtr<ICommonTask> task = NewTask();
        // The abort flag also selects blocking mode, so an aborted case cannot finish by itself
        // before Abort is called.
        TaskFunction function(c.abort, c.result);
        ASSERT_EQ(task->CreateByThreadFunction(&function, "Outcome", 0, false), S_OK);
        ASSERT_EQ(task->Start(), S_OK);
        if (c.abort) {
            while (!function.entered.load()) std::this_thread::yield();
            // The running state is stable here: the function has entered Run and cannot leave it
            // until the abort below.
            EXPECT_EQ(StatusOf(task.Get()), S_OK) << "running";
            int32_t raw = 0;
            EXPECT_EQ(task->GetTaskStatus(&raw), S_OK);
            EXPECT_EQ(raw, Status_Running);
            EXPECT_EQ(task->Abort(), S_OK);
            EXPECT_TRUE(function.abortRequested.load());
        }
        // Join has to come before the status check, since the final status is settled once the
        // thread has ended.
        EXPECT_EQ(task->Join(), c.join) << "result " << c.result;
        EXPECT_EQ(StatusOf(task.Get()), c.status) << "result " << c.result;
        EXPECT_EQ(function.argument_.load(), nullptr) << "the task runs its function with a null argument";
        if (!c.abort) {
            // Aborting a finished task reports how it ended: E_FAIL for the failed run, S_OK for
            // the normal ones. The stderr capture keeps the expected error out of the test log.
            CaptureStderrOf([&] { EXPECT_EQ(task->Abort(), c.result == E_FAIL ? E_FAIL : S_OK); });
        }
    }
}

// Four threads call Abort while the main thread sits in Join, so these calls must tolerate each
// other on one task.
TEST_F(CommonTaskTest, ConcurrentAbortsStopOnce) {
    ComPtr<ICommonTask> task = NewTask();
    TaskFunction function(true, kAborted);
    ASSERT_EQ(task->CreateByThreadFunction(&function, "Aborted", 0, false), S_OK);
    ASSERT_EQ(task->Start(), S_OK);
    while (!function.entered.load()) std::this_thread::yield();
    std::vector<std::thread> aborters;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        aborters.emplace_back([&] {
            // A second Abort may find the thread still running and be refused; none may crash.
            const HRESULT hr = task->Abort();
            // Counts results other than the two permitted ones; the main thread checks the total
            // once all aborters have finished.
            if (hr != S_OK && hr != E_FAIL) failures.fetch_add(1);
        });
    }
    CaptureStderrOf([&] {
        EXPECT_EQ(task->Join(), S_OK);
        // Joined inside the capture so that a late refusal is still caught by it, and before task
        // and failures, which the threads use by reference, go out of scope.
        for (auto& t : aborters) t.join();
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(StatusOf(task.Get()), E_ABORT);
}

// Checks the reported status, E_PENDING after Suspend and S_OK again after Resume, and then the
// trace line that Join writes.
TEST_F(CommonTaskTest, SuspendMarksPendingAndTraceOnJoin) {
    ComPtr<ICommonTask> task = NewTask();
    TaskFunction function(true, 0);
    ASSERT_EQ(task->CreateByThreadFunction(&function, "Marked", 1, false), S_OK);
    ASSERT_EQ(task->Start(), S_OK);
    while (!function.entered.load()) std::this_thread::yield();
    CaptureStderrOf([&] {
        EXPECT_EQ(task->Suspend(), S_OK);
        EXPECT_EQ(StatusOf(task.Get()), E_PENDING);
        EXPECT_EQ(task->Resume(), S_OK);
    });
    EXPECT_EQ(StatusOf(task.Get()), S_OK);
    // Ends Run through the function itself and not through the task, so the task sees an ordinary
    // end and not an abort.
    function.Abort();

    // Must be set before Join, because the trace line looked for below is written during that
    // call.
    SetDiagnosticLevel(DebugLevel_Error | DebugLevel_Trace);
    const std::string err = CaptureStderrOf([&] { EXPECT_EQ(task->Join(), S_OK); });
    EXPECT_NE(err.find("CommonTask::Join Status_Stopped\n"), std::string::npos) << err;
}

TEST_F(CommonTaskTest, AssignKeepsTheObjectUntilRelease) {
    ComPtr<IUnknown> widget;
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, &widget), S_OK);
    // The counter is global and other tests may have raised it, so the checks compare against this
    // value and not against zero.
    const int before = gTestWidgetDestroyed.load();
    {
        // The enclosing block bounds the life of the task; its end drops both task and assignable,
        // which refer to the same object.
        ComPtr<ICommonTask> task = NewTask();
        ComPtr<IAssignable> assignable;
        ASSERT_EQ(task.As(&assignable), S_OK);
        std::string err = CaptureStderrOf([&] {
            EXPECT_EQ(assignable->Assign(IID_IUnknown, nullptr), E_POINTER);
            EXPECT_EQ(assignable->Assign(IID_IObjectName, widget.Get()), E_NOT_SUPPORTED_BY_INSTANCE);
        });
        EXPECT_NE(err.find("0x80004003 pUnk"), std::string::npos) << err;
        EXPECT_NE(err.find("0x80500002 rid"), std::string::npos) << err;
        EXPECT_EQ(assignable->Assign(IID_IUnknown, widget.Get()), S_OK);
        // A repeated Assign must not leave an extra reference behind; if it did, the widget would
        // survive the task and the last check would fail.
        EXPECT_EQ(assignable->Assign(IID_IUnknown, widget.Get()), S_OK) << "the same object again";
        // Drops the test's own reference, so the widget now lives through the task alone.
        widget.Reset();
        EXPECT_EQ(gTestWidgetDestroyed.load(), before) << "the task holds it";

        TaskFunction function(false, 0);
        // A null name is accepted for the thread.
        ASSERT_EQ(task->CreateByThreadFunction(&function, nullptr, 0, false), S_OK);
        ComPtr<IUnknown> other;
        ASSERT_EQ(CreateClassObject(CLSID_TestBare, &other), S_OK);
        // Assign is open only until creation; from then on the held object can no longer be
        // replaced.
        err = CaptureStderrOf([&] { EXPECT_EQ(assignable->Assign(IID_IUnknown, other.Get()), E_ACCESSDENIED); });
        EXPECT_NE(err.find("already created"), std::string::npos) << err;
    }
    // Exactly one more destruction: the task let go of the widget when it was released.
    EXPECT_EQ(gTestWidgetDestroyed.load(), before + 1);
}

// Nothing here aborts the function directly, so the blocking Run can end only if the task aborts
// it while being disposed or released.
TEST_F(CommonTaskTest, DisposeStopsTheThreadAndRefusesFurtherUse) {
    // The function outlives the task: the thread may still be leaving Run when Dispose returns.
    TaskFunction function(true, kAborted);
    ComPtr<ICommonTask> task = NewTask();
    ASSERT_EQ(task->CreateByThreadFunction(&function, "Disposed", 0, false), S_OK);
    ASSERT_EQ(task->Start(), S_OK);
    ComPtr<IDisposable> disposable;
    ASSERT_EQ(task.As(&disposable), S_OK);
    // The answer is carried by two success codes, S_FALSE for no and S_OK for yes, so compare the
    // exact value and do not use a SUCCEEDED-style test.
    EXPECT_EQ(disposable->IsDisposed(), S_FALSE);
    EXPECT_EQ(disposable->Dispose(), S_OK);
    EXPECT_EQ(disposable->IsDisposed(), S_OK);
    const std::string err = CaptureStderrOf([&] {
        EXPECT_EQ(task->Start(), E_OBJECT_DISPOSED);
        EXPECT_EQ(task->Join(), E_OBJECT_DISPOSED);
    });
    EXPECT_NE(err.find("0x80500003 Start"), std::string::npos) << err;
    // Release waits for the stopped thread (TearDown checks the thread count).
}

// ---------------------------------------------------------------------------------------
// CommonFiberTask

struct StepScript {
    std::vector<int32_t> results;  // step results in order; the last one repeats
    // Shows whether Perform really ran the step or answered from a kept result.
    std::atomic<int> calls{0};
    // A raw pointer that holds no reference; the test must keep the task alive while steps run.
    IFiberTask* abortDuringStep = nullptr;
    bool throwOnFirst = false;
};

// The context is the StepScript given to CreateByFunction, which must outlive the steps. The call
// is counted first, so a step that throws or aborts still shows up in calls.
int32_t ScriptedStep(void* context) {
    auto* script = static_cast<StepScript*>(context);
    const int call = script->calls.fetch_add(1);
    if (script->throwOnFirst && call == 0) TESSARY_THROW(E_INVALIDARG, "step");
    if (script->abortDuringStep) script->abortDuringStep->Abort();
    // Clamps to the last entry: with results {0, 0, 2}, calls 0 to 3 use indexes 0, 1, 2, 2. The
    // list must not be empty, because size() - 1 is unsigned and would wrap.
    const size_t index = std::min(static_cast<size_t>(call), script->results.size() - 1);
    return script->results[index];
}

class CommonFiberTaskTest : public TessaryTest {
protected:
    static ComPtr<ICommonFiberTask> NewFiber() {
        ComPtr<ICommonFiberTask> task;
        EXPECT_EQ(CreateClassObject(CLSID_CommonFiberTask, &task), S_OK);
        return task;
    }
};

// Pairs scripted step results with the expected return of each successive Perform. expectedCalls
// is smaller than the number of performs when a final result is replayed without running the step.
struct FiberCase {
    const char* what;
    std::vector<int32_t> steps;
    std::vector<HRESULT> performs;
    int expectedCalls;
};

TEST_F(CommonFiberTaskTest, StatusTable) {
    // 0 and E_PENDING mean that the task wants another step; the other results here are final and
    // kept. In the first case five performs make four calls: the fourth step returns 1, and the
    // fifth Perform repeats that 1 without calling the step.
    const FiberCase cases[] = {
        {"pending three times, then done",
         {E_PENDING, E_PENDING, E_PENDING, 1},
         {E_PENDING, E_PENDING, E_PENDING, 1, 1},
         4},
        {"zero means again", {0, 0, 2}, {0, 0, 2, 2, 2}, 3},
        {"a failure is kept", {0, E_FAIL}, {0, E_FAIL, E_FAIL, E_FAIL}, 2},
        {"aborted by its own step", {E_ABORT}, {E_ABORT, E_ABORT}, 1},
    };
    for (const auto& c : cases) {
        ComPtr<ICommonFiberTask> task = NewFiber();
        StepScript script;
        script.results = c.steps;
        ASSERT_EQ(task->CreateByFunction(&script, &ScriptedStep), S_OK) << c.what;
        // Created but not yet performed already reads as S_OK, not as E_NOT_STARTED.
        EXPECT_EQ(task->GetStatus(), S_OK);
        CaptureStderrOf([&] {
            for (size_t i = 0; i < c.performs.size(); ++i) {
                EXPECT_EQ(task->Perform(), c.performs[i]) << c.what << " perform " << i;
            }
        });
        EXPECT_EQ(script.calls.load(), c.expectedCalls) << c.what;
        // The status follows the last Perform, whether that result was fresh or replayed.
        EXPECT_EQ(task->GetStatus(), c.performs.back()) << c.what;
    }
}

TEST_F(CommonFiberTaskTest, FailuresAreReportedAsPerform) {
    ComPtr<ICommonFiberTask> task = NewFiber();
    StepScript script;
    script.results = {E_FAIL};
    ASSERT_EQ(task->CreateByFunction(&script, &ScriptedStep), S_OK);
    const std::string err = CaptureStderrOf([&] { EXPECT_EQ(task->Perform(), E_FAIL); });
    EXPECT_NE(err.find("0x80004005 Perform"), std::string::npos) << err;

    // A step's own framework exception becomes its result.
    ComPtr<ICommonFiberTask> throwing = NewFiber();
    StepScript thrower;
    // The script would return 0 on a second call, so getting E_INVALIDARG again below proves that
    // the thrown code was kept and the step was not run anew.
    thrower.results = {0};
    thrower.throwOnFirst = true;
    ASSERT_EQ(throwing->CreateByFunction(&thrower, &ScriptedStep), S_OK);
    const std::string thrown = CaptureStderrOf([&] { EXPECT_EQ(throwing->Perform(), E_INVALIDARG); });
    EXPECT_NE(thrown.find("0x80070057 step"), std::string::npos) << thrown;
    EXPECT_EQ(throwing->GetStatus(), E_INVALIDARG);
    CaptureStderrOf([&] { EXPECT_EQ(throwing->Perform(), E_INVALIDARG); });
    EXPECT_EQ(thrower.calls.load(), 1);
}

// Before creation, Perform repeats the status code E_NOT_STARTED while Start answers
// E_ACCESSDENIED, each with its own message.
TEST_F(CommonFiberTaskTest, PerformAndStartBeforeCreation) {
    ComPtr<ICommonFiberTask> task = NewFiber();
    EXPECT_EQ(task->GetStatus(), E_NOT_STARTED);
    const std::string err = CaptureStderrOf([&] {
        EXPECT_EQ(task->Perform(), E_NOT_STARTED);
        EXPECT_EQ(task->Start(), E_ACCESSDENIED);
        EXPECT_EQ(task->CreateByFunction(nullptr, nullptr), E_POINTER);
    });
    EXPECT_NE(err.find("0x80500006 Instance not started: see Start()"), std::string::npos) << err;
    EXPECT_NE(err.find("0x80070005 Not Start-able; use CreateXY() first"), std::string::npos) << err;
    EXPECT_NE(err.find("0x80004003 func"), std::string::npos) << err;

    // Abort before creation keeps the not-started status; creation is still allowed.
    EXPECT_EQ(task->Abort(), S_OK);
    EXPECT_EQ(task->GetStatus(), E_NOT_STARTED);
    StepScript script;
    script.results = {0};
    ASSERT_EQ(task->CreateByFunction(&script, &ScriptedStep), S_OK);
    // The abort made before creation leaves no trace: the task can still be created and started.
    EXPECT_EQ(task->Start(), S_OK);
    const std::string again =
        CaptureStderrOf([&] { EXPECT_EQ(task->CreateByFunction(&script, &ScriptedStep), E_ACCESSDENIED); });
    EXPECT_NE(again.find("0x80070005 Already created"), std::string::npos) << again;
}

// Covers an abort from inside the step, from another thread during the step, between two steps,
// and after a failure. In the first three the task ends with E_ABORT; in the last the earlier
// failure stays.
TEST_F(CommonFiberTaskTest, AbortDuringAStepWins) {
    // From the step itself.
    {
        ComPtr<ICommonFiberTask> task = NewFiber();
        StepScript script;
        script.results = {0};
        // The step calls Abort on the task whose Perform is still on the stack, so Perform must
        // not hold a non-recursive lock across the step.
        script.abortDuringStep = task.Get();
        ASSERT_EQ(task->CreateByFunction(&script, &ScriptedStep), S_OK);
        EXPECT_EQ(task->Perform(), E_ABORT) << "whatever the step returned";
        EXPECT_EQ(task->Perform(), E_ABORT);
        EXPECT_EQ(script.calls.load(), 1);
    }
    // From another thread while the step runs.
    struct Handshake {
        std::atomic<bool> inStep{false};
        std::atomic<bool> aborted{false};
    } handshake;
    ComPtr<ICommonFiberTask> task = NewFiber();
    ASSERT_EQ(task->CreateByFunction(&handshake,
                                     [](void* context) -> int32_t {
                                         auto* h = static_cast<Handshake*>(context);
                                         // Tells the aborter that the step is running. The step
                                         // then waits for the reply, so the abort is certain to
                                         // fall within it.
                                         h->inStep.store(true);
                                         while (!h->aborted.load()) std::this_thread::yield();
                                         return E_PENDING;
                                     }),
              S_OK);
    std::thread aborter([&] {
        while (!handshake.inStep.load()) std::this_thread::yield();
        // Abort must return while the step is still running: the step waits for the flag set on
        // the next line, so an Abort that waited for the step to end would deadlock.
        EXPECT_EQ(task->Abort(), S_OK);
        handshake.aborted.store(true);
    });
    // The step returned E_PENDING, which would normally ask for another step; the abort overrides
    // it.
    EXPECT_EQ(task->Perform(), E_ABORT);
    aborter.join();
    EXPECT_EQ(task->GetStatus(), E_ABORT);

    // Between steps, and after a failure (which stays).
    ComPtr<ICommonFiberTask> between = NewFiber();
    StepScript script;
    script.results = {E_PENDING};
    ASSERT_EQ(between->CreateByFunction(&script, &ScriptedStep), S_OK);
    EXPECT_EQ(between->Perform(), E_PENDING);
    ComPtr<IAbortable> abortable;
    // Aborts and performs through the two smaller interfaces, which must act on the same state as
    // ICommonFiberTask.
    ASSERT_EQ(between.As(&abortable), S_OK);
    EXPECT_EQ(abortable->Abort(), S_OK);
    ComPtr<IPerformable> performable;
    ASSERT_EQ(between.As(&performable), S_OK);
    EXPECT_EQ(performable->Perform(), E_ABORT);
    // Still 1: the Perform after the abort answered without running the step.
    EXPECT_EQ(script.calls.load(), 1);

    ComPtr<ICommonFiberTask> failed = NewFiber();
    StepScript failing;
    failing.results = {E_FAIL};
    ASSERT_EQ(failed->CreateByFunction(&failing, &ScriptedStep), S_OK);
    CaptureStderrOf([&] { EXPECT_EQ(failed->Perform(), E_FAIL); });
    // Abort succeeds on a failed task but does not replace its result; the status remains E_FAIL.
    EXPECT_EQ(failed->Abort(), S_OK);
    EXPECT_EQ(failed->GetStatus(), E_FAIL);
}

TEST_F(CommonFiberTaskTest, AssignAndDispose) {
    ComPtr<IUnknown> widget;
    ASSERT_EQ(CreateClassObject(CLSID_TestWidget, &widget), S_OK);
    const int before = gTestWidgetDestroyed.load();
    ComPtr<ICommonFiberTask> task = NewFiber();
    ComPtr<IAssignable> assignable;
    ASSERT_EQ(task.As(&assignable), S_OK);
    EXPECT_EQ(assignable->Assign(IID_IUnknown, widget.Get()), S_OK);
    // From here on the task's reference is what keeps the widget alive.
    widget.Reset();
    EXPECT_EQ(gTestWidgetDestroyed.load(), before);

    StepScript script;
    script.results = {0};
    ASSERT_EQ(task->CreateByFunction(&script, &ScriptedStep), S_OK);
    ComPtr<IUnknown> bare;
    ASSERT_EQ(CreateClassObject(CLSID_TestBare, &bare), S_OK);
    std::string err = CaptureStderrOf([&] { EXPECT_EQ(assignable->Assign(IID_IUnknown, bare.Get()), E_ACCESSDENIED); });
    EXPECT_NE(err.find("0x80070005 Not allowed after Create"), std::string::npos) << err;

    ComPtr<IDisposable> disposable;
    ASSERT_EQ(task.As(&disposable), S_OK);
    EXPECT_EQ(disposable->Dispose(), S_OK);
    // The test still holds the task, so the widget is freed by Dispose itself and not by the final
    // release.
    EXPECT_EQ(gTestWidgetDestroyed.load(), before + 1) << "Dispose releases the assigned object";
    EXPECT_EQ(disposable->IsDisposed(), S_OK);
    EXPECT_EQ(task->GetStatus(), E_OBJECT_DISPOSED);
    err = CaptureStderrOf([&] {
        EXPECT_EQ(task->Perform(), E_OBJECT_DISPOSED);
        EXPECT_EQ(task->Abort(), E_OBJECT_DISPOSED);
        EXPECT_EQ(task->Start(), E_OBJECT_DISPOSED);
        // The same call gave E_ACCESSDENIED before Dispose, so the disposed check has to come
        // before the check for an earlier creation.
        EXPECT_EQ(assignable->Assign(IID_IUnknown, bare.Get()), E_OBJECT_DISPOSED);
    });
    EXPECT_NE(err.find("0x80500003 Perform"), std::string::npos) << err;
    // The task was created but disposed before any successful Perform, so the step never ran.
    EXPECT_EQ(script.calls.load(), 0);
}

}  // namespace
