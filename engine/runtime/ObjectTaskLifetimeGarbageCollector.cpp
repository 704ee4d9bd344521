// TaskLifetimeGarbageCollector and the process-wide shared collector.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GarbageCollector.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/Object.h"
#include "runtime/System.h"
#include "runtime/Task.h"
#include "values/ElementCopy.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/TypedAccessors.h"

namespace Orvane::Tessary {

namespace {

// Given to the shared collector whatever values its first caller passes; the 10s and 1H in it
// agree with the defaults used further down.
constexpr const char* kSingletonName = "SingletonTaskLifetimeGC-10s-1H";

bool Tracing(uint32_t level) { return (GetGlobalObserverLevel() & level) != 0; }

// The value serves for trace output and for the equality test in StopWorker.
void* CurrentThreadId() { return reinterpret_cast<void*>(static_cast<uintptr_t>(pthread_self())); }

// Reports a failure at the error level without ending the caller's work.
void ReportFailure(HRESULT code, const char* text) {
    // Throws and catches at once, so a plain error code is reported by the same handler as a real
    // exception.
    try {
        TESSARY_THROW(code, text);
    } catch (IException* e) {
        HandleException(e, TESSARY_HERE);
    }
}

std::string GuidName(const GUID& guid) {
    char buffer[40];
    const char* name = NameFromGuid(&guid, buffer, sizeof buffer);
    return name ? name : "";
}

// Runs tasks whose time has run out. AddTask stores a task unarmed, ReviveTask arms it by writing
// an ExpirationTime, and Collect performs expired tasks and disarms them again. A performed task
// stays in the list until RemoveTask or Dispose, so it can be revived any number of times.
// Collections come from Collect0 on the caller's thread or, for GarbageCollector_STType, also from
// a worker thread.
class TaskLifetimeGarbageCollector final
    : public TObject<ITaskLifetimeGarbageCollector, IObjectLock, IDisposable, CObjectNameImpl,
                     TClassInfoImpl<TaskLifetimeGarbageCollector>> {
public:
    static constexpr GUID kClassId = CLSID_TaskLifetimeGarbageCollector;
    static constexpr const char* kClassName = "TaskLifetimeGarbageCollector";

    TaskLifetimeGarbageCollector();
    ~TaskLifetimeGarbageCollector() override;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(ITaskLifetimeGarbageCollector),
                                    TESSARY_QI_ENTRY_VIA(IGarbageCollector, ITaskLifetimeGarbageCollector),
                                    TESSARY_QI_ENTRY(IObjectLock), TESSARY_QI_ENTRY(IDisposable),
                                    TESSARY_QI_ENTRY(IClassInfo), TESSARY_QI_ENTRY(IObjectName)});
    }

    // ITaskLifetimeGarbageCollector
    HRESULT GetTasks(IDictionaryGUID** ppv) override;
    HRESULT RemoveTask(const GUID& taskId) override;
    HRESULT AddTask(IValueSet* pSettings, IUnknown* pTask) override;
    HRESULT ReviveTask(const GUID& taskId, IValueSet* arguments) override;
    HRESULT Create0(IValueSet* pSettings) override;
    HRESULT Collect0(IValueSet* arguments) override;

    // IObjectLock: while the count is not 0 no collection starts.
    HRESULT LockObject(uint32_t) override {
        // Counts, so each lock needs its own unlock. It is tested before a collection begins; one
        // that is already running carries on.
        lockCount_.fetch_add(1);
        return S_OK;
    }
    HRESULT UnlockObject() override {
        lockCount_.fetch_sub(1);
        return S_OK;
    }

    // IDisposable
    HRESULT Dispose() override;
    HRESULT IsDisposed() override { return disposed_.load() ? S_OK : S_FALSE; }

private:
    // The worker's thread function.
    class CWorker final : public IThreadFunction {
    public:
        explicit CWorker(TaskLifetimeGarbageCollector* owner) : owner_(owner) {}
        int32_t Run(void*) override { return owner_->RunWorker(); }
        // Just signals and returns; the waiting is done by StopWorker.
        int32_t Abort() override {
            owner_->RequestStop();
            return S_OK;
        }

    private:
        TaskLifetimeGarbageCollector* owner_;
    };

    // One task as seen at the start of a pass. It holds its own references, so it stays usable
    // even if the task leaves the lists while the pass is running.
    struct Entry {
        GUID id;
        ComPtr<IValueSet> kept;
        ComPtr<IPerformable> task;
        // The result of asking the task object for IPerformable. When that failed, it is reported
        // in place of a Perform result.
        HRESULT taskAnswer;
        double expiration;
        // First means that the time is up. Collect then clears it for tasks that are held back, so
        // in the end it marks those to perform.
        bool expired;
    };

    // The acquire load matches the release store at the end of Create0: a caller that gets past it
    // sees the finished settings.
    void CheckUsable(const char* operation) const {
        if (!created_.load(std::memory_order_acquire)) TESSARY_THROW(E_ACCESSDENIED, "Not Created; see Create0()");
        if (disposed_.load() || disposing_.load()) TESSARY_THROW(E_OBJECT_DISPOSED, operation);
    }
    std::string Name() {
        std::string name;
        QueryObjectName(static_cast<IObjectName*>(this), name);
        return name;
    }
    void RequestStop() {
        // Set before the event, so a worker woken by it finds the request. Nothing clears the flag
        // again; a stop is final.
        stopRequested_.store(true);
        wake_.Set();
    }
    void StopWorker();
    int32_t RunWorker();
    // One collection; throws on failure.
    void Collect(double now, int32_t hold, bool onWorker);

    std::atomic<bool> disposed_{false};
    std::atomic<bool> disposing_{false};
    std::atomic<bool> created_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<int32_t> lockCount_{0};
    static constexpr int32_t kAdmissionLimit = 1;
    // Starts at -1: the first pass computes 0, below kAdmissionLimit, and enters, while a nested
    // one computes 1 and is refused.
    std::atomic<int32_t> admission_{-1};
    ComPtr<IDictionaryGUID> taskList_;     // task id -> kept settings (Lockable)
    // Holds the same ids as taskList_ and has no lock of its own in use here: the lock of
    // taskList_ covers both, and the two are changed together.
    ComPtr<IDictionaryGUID> taskObjects_;  // task id -> task object
    ComPtr<ITask> collectTask_;
    // Stays 0 until the worker has begun to run.
    std::atomic<uintptr_t> workerThread_{0};
    // Seconds. It is the default for tasks added without an interval of their own, and it also
    // sets the polling pace of the worker.
    double interval_ = 1.0;
    GUID type_ = GarbageCollector_NTType;
    // How many expired tasks a pass leaves armed.
    std::atomic<int32_t> hold_{0};
    // Lives inside the collector, and the thread gets just a pointer to it, so the worker has to
    // end before the collector does.
    CWorker worker_{this};
    CAutoResetEvent wake_;
};

}  // namespace

void LinkTaskLifetimeGarbageCollector() {}

namespace {

TaskLifetimeGarbageCollector::TaskLifetimeGarbageCollector() {
    if (CreateClassObject(CLSID_LockableDictionaryGUID, IID_IDictionaryGUID, taskList_.PutVoid()) < 0 ||
        CreateClassObject(CLSID_DictionaryGUID, IID_IDictionaryGUID, taskObjects_.PutVoid()) < 0)
        TESSARY_THROW(E_OUTOFMEMORY, "CreateDictionaryGUID");
    if (!wake_.Init()) TESSARY_THROW(E_OUTOFMEMORY, "CAutoResetEvent");
}

TaskLifetimeGarbageCollector::~TaskLifetimeGarbageCollector() {
    // Goes first, because the worker uses the lists and waits on the event that is destroyed
    // below.
    StopWorker();
    collectTask_.Reset();
    wake_.Destroy();
}

// Aborts and joins the worker (not from the worker itself, which cannot wait for itself).
void TaskLifetimeGarbageCollector::StopWorker() {
    // Without a worker, as with GarbageCollector_NTType, there is nothing to stop.
    if (!collectTask_) return;
    RequestStop();
    collectTask_->Abort();
    // While workerThread_ is still 0 the ids differ, so a worker that has not begun yet is joined
    // as well.
    if (workerThread_.load() != reinterpret_cast<uintptr_t>(CurrentThreadId())) collectTask_->Join();
}

// Settings are gathered in locals and stored after the checks, so a rejected type leaves the
// collector unchanged. A missing or out-of-range interval or hold count is ignored and the default
// kept, whereas an unsupported type fails the call.
HRESULT TaskLifetimeGarbageCollector::Create0(IValueSet* pSettings) {
    try {
        if (created_.load()) TESSARY_THROW(E_ACCESSDENIED, "Already created");
        if (disposed_.load() || disposing_.load()) TESSARY_THROW(E_OBJECT_DISPOSED, "Create0");

        double interval = interval_;
        GUID type = type_;
        int32_t hold = hold_.load();
        if (pSettings) {
            double givenInterval = 0;
            if (GetValueFLOAT64(pSettings, &ExpirationInterval, &givenInterval) >= 0 && givenInterval > 0)
                interval = givenInterval;
            GUID givenType{};
            if (GetValueGUID(pSettings, &GarbageCollector_Type, &givenType) >= 0) type = givenType;
            int32_t givenHold = 0;
            // 0 is valid and means that no expired task is held back; a negative count is ignored.
            if (GetValueSINT32(pSettings, &MinHoldTaskCount, &givenHold) >= 0 && givenHold >= 0) hold = givenHold;
        }
        if (type != GarbageCollector_NTType && type != GarbageCollector_STType)
            TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "GarbageCollector_Type value");

        if (Tracing(DebugLevel_Trace)) {
            const SourceLocation loc = TESSARY_HERE;
            DebugOutputPrint(DebugLevel_Trace, &loc,
                             "Create TaskLifetimeGarbageCollector <%s>:\n  ThreadID:           %p\n  Type:        "
                             "       %s\n  ExpirationInterval: %f sec.\n  MinHoldTaskCount:   %d\n",
                             Name().c_str(), CurrentThreadId(), GuidName(type).c_str(), interval, hold);
        }

        // The settings are in place before the worker reads them.
        interval_ = interval;
        type_ = type;
        hold_.store(hold);
        // Only this type gets a worker. With the other one, a collection happens when somebody
        // calls Collect0.
        if (type == GarbageCollector_STType) {
            ComPtr<ICommonTask> task;
            TESSARY_CHECK_HR(CreateClassObject(CLSID_CommonTask, IID_ICommonTask, task.PutVoid()), "CreateCommonTask");
            TESSARY_CHECK_HR(task->CreateByThreadFunction(&worker_, "CollectTask", 0, Tracing(DebugLevel_Trace)),
                             "CreateByThreadFunction");
            ComPtr<ITask> asTask;
            TESSARY_CHECK_HR(task->QueryInterface(IID_ITask, asTask.PutVoid()), "QueryInterface");
            // Stored before Start, so StopWorker can reach the thread from its first moment on.
            collectTask_ = asTask;
            TESSARY_CHECK_HR(task->Start(), "Start");
        }
        // Set last, so other methods stay refused until everything is in place. The worker may
        // already be polling by now; it calls Collect directly and does not depend on this flag.
        created_.store(true, std::memory_order_release);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Hands out the live list and not a copy, with a reference for the caller. Changes made through it
// act on the collector itself.
HRESULT TaskLifetimeGarbageCollector::GetTasks(IDictionaryGUID** ppv) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        CheckUsable("GetTasks");
        return taskList_->QueryInterface(IID_IDictionaryGUID, reinterpret_cast<void**>(ppv));
    }
    TESSARY_CATCH_RETURN
}

// Copies the id, name and interval into a new value set, so later changes to pSettings have no
// effect on the task. TaskID is required; the name may be absent, and the interval then falls back
// to the collector's. No ExpirationTime is written, so a collection passes the task over until
// ReviveTask arms it.
HRESULT TaskLifetimeGarbageCollector::AddTask(IValueSet* pSettings, IUnknown* pTask) {
    try {
        TESSARY_CHECK_POINTER(pSettings);
        TESSARY_CHECK_POINTER(pTask);
        CheckUsable("AddTask");

        ComPtr<IValueSet> kept;
        TESSARY_CHECK_HR(CreateValueSet(kept.Put()), "CreateValueSet");
        GUID id{};
        TESSARY_CHECK_HR(GetValueGUID(pSettings, &TaskID, &id), "GetValueGUID");
        std::string name;
        if (GetValueCharString(pSettings, &TaskName, &name) < 0) name.clear();
        double interval = interval_;
        double givenInterval = 0;
        // Taken as given, even 0 or negative; ReviveTask raises a negative value to 0.
        if (GetValueFLOAT64(pSettings, &ExpirationInterval, &givenInterval) >= 0) interval = givenInterval;
        TESSARY_CHECK_HR(SetValueGUID(kept.Get(), &TaskID, &id), "SetValueGUID");
        TESSARY_CHECK_HR(SetValueFLOAT64(kept.Get(), &ExpirationInterval, interval), "SetValueFLOAT64");
        if (!name.empty()) TESSARY_CHECK_HR(SetValueCharString(kept.Get(), &TaskName, name), "SetValueCharString");
        if (id == GUID_Null) TESSARY_THROW(E_INVALIDARG, "TaskID == GUID_Null not allowed");

        {
            CObjectLockGuard guard;
            // Covers the duplicate test and both insertions, so two calls with the same id cannot
            // both pass the test.
            TESSARY_CHECK_HR(guard.Enter(taskList_.Get(), 0), "TaskListLock.Enter");
            if (taskList_->ContainsGUID(&id) == S_OK) TESSARY_THROW(E_ACCESSDENIED, "Task already exist");
            TESSARY_CHECK_HR(taskList_->SetValueGUID(&id, kept.Get()), "SetValueGUID");
            const HRESULT stored = taskObjects_->SetValueGUID(&id, pTask);
            if (stored < 0) {
                // Undoes the first insertion, so that the two dictionaries keep the same ids.
                taskList_->RemoveGUID(&id);
                TESSARY_THROW(stored, "SetValueGUID");
            }
        }

        if (Tracing(DebugLevel_Trace)) {
            const SourceLocation loc = TESSARY_HERE;
            DebugOutputPrint(DebugLevel_Trace, &loc,
                             "AddTask TaskLifetimeGarbageCollector <%s>:\n  ThreadID:           %p\n  "
                             "ExpirationInterval: %f sec.\n  TaskName:           %s\n  TaskID:             %s\n",
                             Name().c_str(), CurrentThreadId(), interval, name.c_str(), GuidToStdString(id).c_str());
        }
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Arms a task, or moves its deadline if it is already armed. An unknown id is no error: nothing is
// written, the answer is S_OK, and the trace shows an expiration of -1.
HRESULT TaskLifetimeGarbageCollector::ReviveTask(const GUID& taskId, IValueSet* arguments) {
    try {
        CheckUsable("ReviveTask");
        double now = -1;
        if (arguments && arguments->ContainsGUID(&CurrentTime) == S_OK)
            TESSARY_CHECK_HR(GetValueFLOAT64(arguments, &CurrentTime, &now), "GetValueFLOAT64");
        // Written as a negation so that NaN, too, falls back to the clock, along with a negative
        // or absent time.
        if (!(now >= 0)) now = GetTimeSeconds();

        double expiration = -1;
        std::string name;
        {
            CObjectLockGuard guard;
            TESSARY_CHECK_HR(guard.Enter(taskList_.Get(), 0), "TaskListLock.Enter");
            ComPtr<IValueSet> kept;
            if (taskList_->GetValueGUID(&taskId, &IID_IValueSet, kept.PutVoid()) >= 0) {
                double interval = interval_;
                if (GetValueFLOAT64(kept.Get(), &ExpirationInterval, &interval) < 0) interval = interval_;
                if (interval < 0) interval = 0;
                // Counted from now and not from the old deadline: with an interval of 10, a
                // revival at 50 gives 60, and another at 55 moves it to 65.
                expiration = now + interval;
                TESSARY_CHECK_HR(SetValueFLOAT64(kept.Get(), &ExpirationTime, expiration), "SetValueFLOAT64");
                if (Tracing(DebugLevel_Trace)) GetValueCharString(kept.Get(), &TaskName, &name);
            }
        }

        if (Tracing(DebugLevel_Trace)) {
            const SourceLocation loc = TESSARY_HERE;
            DebugOutputPrint(DebugLevel_Trace, &loc,
                             "ReviveTask TaskLifetimeGarbageCollector <%s>:\n  ThreadID:           %p\n  TaskID:     "
                             "        %s\n  TaskName:           %s\n  ExpirationTime:     %f\n",
                             Name().c_str(), CurrentThreadId(), GuidToStdString(taskId).c_str(), name.c_str(),
                             expiration);
        }
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Removing an unknown id also answers S_OK, so the call can be repeated. Collect keeps the same
// lock while tasks perform, so a removal cannot fall into the middle of another thread's pass.
HRESULT TaskLifetimeGarbageCollector::RemoveTask(const GUID& taskId) {
    try {
        CheckUsable("RemoveTask");
        {
            CObjectLockGuard guard;
            TESSARY_CHECK_HR(guard.Enter(taskList_.Get(), 0), "TaskListLock.Enter");
            if (taskList_->ContainsGUID(&taskId) == S_OK) {
                taskList_->RemoveGUID(&taskId);
                taskObjects_->RemoveGUID(&taskId);
            }
        }
        if (Tracing(DebugLevel_Trace)) {
            const SourceLocation loc = TESSARY_HERE;
            DebugOutputPrint(DebugLevel_Trace, &loc,
                             "RemoveTask TaskLifetimeGarbageCollector <%s>:\n  ThreadID:           %p\n  TaskID:     "
                             "        %s\n",
                             Name().c_str(), CurrentThreadId(), GuidToStdString(taskId).c_str());
        }
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Collects at once on the calling thread. Null arguments pass time 0, arguments without
// CurrentTime use the clock, and a given time is used as it is.
HRESULT TaskLifetimeGarbageCollector::Collect0(IValueSet* arguments) {
    try {
        CheckUsable("Collect0");
        if (lockCount_.load() != 0) {
            if (Tracing(DebugLevel_Warning)) {
                const SourceLocation loc = TESSARY_HERE;
                DebugOutputPrint(DebugLevel_Warning, &loc, "Collect locked and will be skiped\n");
            }
            return S_FALSE;
        }
        // Without arguments every armed task counts as expired. A CurrentTime that is present
        // but cannot be read fails the call rather than counting as time 0.
        double now = 0;
        if (arguments) {
            const HRESULT present = arguments->ContainsGUID(&CurrentTime);
            TESSARY_CHECK_HR(present, "ContainsGUID");
            double given = -1;
            if (present == S_OK) TESSARY_CHECK_HR(GetValueFLOAT64(arguments, &CurrentTime, &given), "GetValueFLOAT64");
            // A negative or NaN time falls back to the clock. A given time from 0 up to just under
            // 1 acts like a call without arguments, because Collect treats any time below 1 as
            // expiring all armed tasks.
            now = given >= 0 ? given : GetTimeSeconds();
        }
        // The hold count applies here too: with 3 armed tasks and a hold of 1, even a call without
        // arguments performs 2.
        Collect(now, hold_.load(), false);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Works in three steps under the list lock: take a snapshot, choose and disarm the tasks to
// perform, then perform them. The lock is kept while the tasks run, so a slow task holds up
// AddTask, ReviveTask and RemoveTask calls from other threads.
void TaskLifetimeGarbageCollector::Collect(double now, int32_t hold, bool onWorker) {
    const double started = GetTimeSeconds();
    if (Tracing(DebugLevel_Trace)) {
        const SourceLocation loc = TESSARY_HERE;
        DebugOutputPrint(DebugLevel_Trace, &loc,
                         "Collect TaskLifetimeGarbageCollector <%s>:\n  ThreadID:           %p %s\n  Type:          "
                         "     %s\n  ExpirationInterval: %f sec.\n  MinHoldTaskCount:   %d\n  CurrentTime:        %f "
                         "sec.\n  Total Tasks:        %d\n",
                         Name().c_str(), CurrentThreadId(), onWorker ? "<Worker Thread>" : "",
                         GuidName(type_).c_str(), interval_, hold, now, taskList_->GetCount());
    }

    int32_t expiredCount = 0;
    int32_t performCount = 0;
    {
        CObjectLockGuard guard;
        TESSARY_CHECK_HR(guard.Enter(taskList_.Get(), 0), "TaskListLock.Enter");
        // Counted while the list lock is held, so what this turns away is a pass begun from inside
        // another, as when a task's Perform calls Collect0.
        if (admission_.fetch_add(1) + 1 >= kAdmissionLimit) {
            // The refused call takes back its own count by hand, since the releasing object below
            // does not exist yet.
            admission_.fetch_sub(1);
            TESSARY_THROW(E_UNEXPECTED, "Collect called recursively");
        }
        struct AdmissionRelease {
            std::atomic<int32_t>& counter;
            // Runs on each way out, exceptions included, and before the list lock is given up;
            // otherwise one failed pass would block all later ones.
            ~AdmissionRelease() { counter.fetch_sub(1); }
        } admitted{admission_};

        // Snapshot of the task list.
        std::vector<Entry> entries;
        // The ids are read out completely before any task runs, so a task that changes the lists
        // cannot disturb the enumeration.
        ComPtr<IEnumeratorGUID> ids;
        TESSARY_CHECK_HR(taskList_->GetEnumerator(&IID_IEnumeratorGUID, ids.PutVoid()), "GetEnumerator");
        for (;;) {
            const HRESULT moved = ids->MoveNext();
            TESSARY_CHECK_HR(moved, "MoveNext");
            if (moved != S_OK) break;
            Entry entry{};
            TESSARY_CHECK_HR(ids->GetCurrentGUID(&entry.id), "GetCurrentGUID");
            TESSARY_CHECK_HR(taskList_->GetValueGUID(&entry.id, &IID_IValueSet, entry.kept.PutVoid()), "GetValueGUID");
            // A failure here does not end the pass; it is kept and reported when this task's turn
            // comes.
            entry.taskAnswer = taskObjects_->GetValueGUID(&entry.id, &IID_IPerformable, entry.task.PutVoid());
            double expiration = 0;
            if (GetValueFLOAT64(entry.kept.Get(), &ExpirationTime, &expiration) >= 0) {
                // NaN would break the ordering that the sort below depends on, so it becomes the
                // latest possible time.
                entry.expiration = std::isnan(expiration) ? DBL_MAX : expiration;
                // The deadline itself counts as expired: with an expiration of 60, a pass at 59.9
                // leaves the task and one at 60 takes it.
                entry.expired = now < 1 || now >= entry.expiration;
            } else {
                entry.expiration = DBL_MAX;
                // A task without a readable ExpirationTime is unarmed and stays so, even in a pass
                // that treats all armed tasks as expired.
                entry.expired = false;
            }
            if (entry.expired) ++expiredCount;
            entries.push_back(std::move(entry));
        }

        // The hold count is taken off the expired tasks: with 5 expired and a hold of 2, 3 are
        // performed and 2 stay armed for a later pass. With no more expired tasks than the hold
        // count, the result is 0 or less and nothing runs.
        performCount = expiredCount - hold;
        if (performCount > 0) {
            // Longest expired first, so the ones held back are those that expired last. Tasks with
            // equal times keep their order from the list.
            std::stable_sort(entries.begin(), entries.end(),
                             [](const Entry& a, const Entry& b) { return a.expiration < b.expiration; });
            int32_t disarmed = 0;
            for (Entry& entry : entries) {
                if (entry.expired && disarmed < performCount) {
                    // All chosen tasks are disarmed before the first one runs, so an
                    // ExpirationTime written during a Perform is not wiped by this pass. Without
                    // the removal the next pass would perform them again.
                    entry.kept->RemoveGUID(&ExpirationTime);
                    ++disarmed;
                } else {
                    entry.expired = false;
                }
            }
            for (Entry& entry : entries) {
                // A stop takes effect between two tasks; a Perform that is already running is not
                // interrupted.
                if (stopRequested_.load()) break;
                if (!entry.expired) continue;
                if (Tracing(DebugLevel_Trace)) {
                    std::string name;
                    GetValueCharString(entry.kept.Get(), &TaskName, &name);
                    const SourceLocation loc = TESSARY_HERE;
                    DebugOutputPrint(DebugLevel_Trace, &loc,
                                     "    Preform Task TaskLifetimeGarbageCollector:\n      Expired before: %f sec.\n "
                                     "     TaskName:       %s\n      TaskID:         %s\n",
                                     now < 1 ? 0.0 : now - entry.expiration, name.c_str(),
                                     GuidToStdString(entry.id).c_str());
                }
                // A failing result is reported and the next task still gets its turn. An
                // exception, by contrast, ends the pass and reaches Collect's caller.
                const HRESULT performed = entry.task ? entry.task->Perform() : entry.taskAnswer;
                if (performed < 0) ReportFailure(performed, "Perform");
            }
        }
    }

    if (performCount > 0 && Tracing(DebugLevel_Info)) {
        // The rate in the message is rounded up: 0.3 seconds gives 3.33 and prints as 4. A
        // duration of 0 prints a rate of 0 instead of dividing by it.
        const double spent = GetTimeSeconds() - started;
        const SourceLocation loc = TESSARY_HERE;
        DebugOutputPrint(DebugLevel_Info, &loc,
                         "Finish Collect TaskLifetimeGarbageCollector <%s>: %0.5fs  %gc/s\n%s  Expired Task Count:   "
                         "%d\n  Performed Task Count: %d\n\n\n",
                         Name().c_str(), spent, spent > 0 ? std::ceil(1.0 / spent) : 0.0,
                         stopRequested_.load() ? "  +++ Aborted +++\n" : "", expiredCount, performCount);
    }
}

// Polls every 100 ms (20 ms for intervals under a second) and collects every fourth round
// (every round for short intervals). A failed collection is reported and polling goes on.
int32_t TaskLifetimeGarbageCollector::RunWorker() {
    // Lets StopWorker recognize a call made from this very thread, where a join would wait
    // forever.
    workerThread_.store(reinterpret_cast<uintptr_t>(CurrentThreadId()));
    if (Tracing(DebugLevel_Trace)) {
        const SourceLocation loc = TESSARY_HERE;
        DebugOutputPrint(DebugLevel_Trace, &loc, "Enter T_TaskLifetimeGarbageCollector ThreadID=%p\n",
                         CurrentThreadId());
    }
    // Read once; Create0 stores it before starting the thread and does not change it after that.
    const double interval = interval_;
    uint32_t round = 0;
    while (!stopRequested_.load()) {
        // The wait ends early when RequestStop sets the event, so a stop need not sit out the
        // timeout.
        wake_.WaitTimeout(interval >= 1.0 ? 100 : 20);
        // Tested again after the wait, so a wake-up meant as a stop does not begin another
        // collection.
        if (stopRequested_.load()) break;
        // With an interval of 1 second or more, rounds 0, 4, 8 and so on collect, about every 400
        // ms. A round skipped because of the lock count is not made up for; the next chance is
        // four rounds later.
        if (lockCount_.load() == 0 && (interval < 1.0 || round % 4 == 0)) {
            try {
                Collect(GetTimeSeconds(), hold_.load(), true);
            } catch (IException* e) {
                ReportFailure(e->GetHResult(), "ThreadFunc");
                // The exception is a counted object caught by pointer, so it is released here once
                // its code has been read.
                e->Release();
            } catch (const std::bad_alloc&) {
                ReportFailure(E_OUTOFMEMORY, "ThreadFunc");
            }
        }
        // Wrapping past the 32-bit limit keeps the rhythm, because 2 to the power of 32 is a
        // multiple of 4.
        ++round;
    }
    if (Tracing(DebugLevel_Trace)) {
        const SourceLocation loc = TESSARY_HERE;
        DebugOutputPrint(DebugLevel_Trace, &loc, "Leave T_TaskLifetimeGarbageCollector ThreadID=%p\n",
                         CurrentThreadId());
    }
    return S_OK;
}

HRESULT TaskLifetimeGarbageCollector::Dispose() {
    try {
        // Done before the list lock is taken: the worker needs that lock for its own pass, so
        // joining it with the lock held could wait forever.
        StopWorker();
        CObjectLockGuard guard;
        TESSARY_CHECK_HR(guard.Enter(taskList_.Get(), 0), "TaskListLock.Enter");
        disposing_.store(true);
        // The tasks are let go without being performed, whether or not they were armed.
        taskList_->Clear();
        taskObjects_->Clear();
        disposed_.store(true);
        disposing_.store(false);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace

// Returns the shared collector and creates it on the first call. The interval and hold count
// matter to the call that creates it; later callers get the existing collector with the settings
// it already has.
HRESULT CreateSingleton10sH1TaskLifetimeGarbageCollector(const GUID& riid, void** ppv, int32_t intervalMs,
                                                         int32_t holdCount) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        IGlobalSingleton* singleton = GetGlobalSingleton();
        TESSARY_CHECK(singleton != nullptr, E_FAIL, "GetGlobalSingleton");
        const HRESULT held = singleton->ContainsClsid(CLSID_SingletonTaskLifetimeGarbageCollector);
        TESSARY_CHECK_HR(held, "ContainsClsid");

        ComPtr<IUnknown> collector;
        if (held != S_OK) {
            // Milliseconds become seconds, so 2500 gives 2.5; 0 or less selects 10 seconds.
            const double interval = intervalMs > 0 ? intervalMs * 0.001 : 10.0;
            // 0 is a valid hold count here; a negative one selects 1.
            const int32_t hold = holdCount >= 0 ? holdCount : 1;
            ComPtr<IValueSet> settings;
            TESSARY_CHECK_HR(CreateValueSet(settings.Put()), "CreateValueSet");
            ComPtr<ITaskLifetimeGarbageCollector> own;
            TESSARY_CHECK_HR(CreateClassObject(CLSID_TaskLifetimeGarbageCollector, IID_ITaskLifetimeGarbageCollector,
                                               own.PutVoid()),
                             "CreateTaskLifetimeGarbageCollector");
            // Named before Create0, because the trace written there prints the name.
            TESSARY_CHECK_HR(QuerySetObjectName(own.Get(), kSingletonName), "SetObjectName");
            TESSARY_CHECK_HR(SetValueGUID(settings.Get(), &GarbageCollector_Type, &GarbageCollector_STType),
                             "SetValueGUID");
            TESSARY_CHECK_HR(SetValueFLOAT64(settings.Get(), &ExpirationInterval, interval), "SetValueFLOAT64");
            TESSARY_CHECK_HR(SetValueSINT32(settings.Get(), &MinHoldTaskCount, hold), "SetValueSINT32");
            TESSARY_CHECK_HR(own->Create0(settings.Get()), "Create0");
            // Registered after Create0 has succeeded, so no other caller can obtain a collector
            // that still refuses its calls.
            const HRESULT registered = singleton->RegisterObject(CLSID_SingletonTaskLifetimeGarbageCollector, own.Get());
            TESSARY_CHECK_HR(registered, "RegisterObject");
            // Refused (S_FALSE): a concurrent first call registered its collector in
            // between. Use that one; ours, with its worker, ends when own goes.
            if (registered == S_OK) collector = ComPtr<IUnknown>(own.Get());
        }
        // Reached with nothing in hand when the collector already existed or another thread's
        // registration came first; either way the registered one is fetched.
        if (!collector)
            TESSARY_CHECK_HR(singleton->GetClassObject(CLSID_SingletonTaskLifetimeGarbageCollector, IID_IUnknown,
                                                       collector.PutVoid()),
                             "GetClassObject");
        // Gives the caller a reference of its own, while the singleton registry keeps its
        // reference for later calls.
        TESSARY_CHECK_HR(collector->QueryInterface(riid, ppv), "query");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CreateSingleton10sH1TaskLifetimeGarbageCollector(ITaskLifetimeGarbageCollector** ppv) {
    // Two arguments select the longer overload, and its declared default values fill in the
    // interval and hold count.
    return CreateSingleton10sH1TaskLifetimeGarbageCollector(IID_ITaskLifetimeGarbageCollector,
                                                            reinterpret_cast<void**>(ppv));
}

TESSARY_REGISTER_CLASS(TaskLifetimeGarbageCollector, CLSID_TaskLifetimeGarbageCollector,
                       "TaskLifetimeGarbageCollector")

}  // namespace Orvane::Tessary
