/*
 * Drives a task collector with made-up clock values and checks which tasks it performs, in what
 * order and on which thread. Add registers a task whose Step writes an id into the Journal, Revive
 * arms it with an expiry of the given time plus its interval, and Collect0 performs expired tasks,
 * earliest first, while holding back as many as the hold count says. A performed task loses its
 * expiry and stays quiet until it is revived. Create0 has to come before these calls, and the
 * contexts have to outlive the tasks, which hold raw pointers to them. The last two tests use real
 * threads: the collector's own worker, and callers racing for the shared collector.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "runtime/GarbageCollector.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/System.h"
#include "runtime/Task.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/TypedAccessors.h"
#include "values/ValueSet.h"
#include "../support/HangGuard.h"

using namespace Orvane::Tessary;
using namespace TessaryTesting;

namespace {

// Builds a readable id from a small number: TaskGuid(1) is 00000001-0000-0000-0000-00000000007A.
// The fixed last byte keeps even TaskGuid(0) different from GUID_Null, which AddTask refuses.
GUID TaskGuid(uint32_t n) {
    GUID g{};
    g.Data1 = n;
    g.Data4[7] = 0x7A;
    return g;
}

// What the fiber tasks of one test did: the ids performed, in order, and on which thread.
struct Journal {
    // Guards both vectors, because a worker thread may record while the test thread polls
    // Performed.
    std::mutex mutex;
    std::vector<uint32_t> performed;
    // Runs parallel to performed: both grow under one lock, so entry i of each belongs to the same
    // step.
    std::vector<pthread_t> threads;
    void Record(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        performed.push_back(id);
        threads.push_back(pthread_self());
    }
    // Hands out a copy, so the caller can compare it without holding the lock.
    std::vector<uint32_t> Performed() {
        std::lock_guard<std::mutex> lock(mutex);
        return performed;
    }
};

// What a task receives as its void pointer. Nothing here is counted as a reference: the journal,
// and the collector when set, must outlive the step.
struct TaskContext {
    Journal* journal;
    uint32_t id;
    ITaskLifetimeGarbageCollector* collectOnPerform = nullptr;  // set: the step collects again
    HRESULT nestedResult = S_OK;
};

// Records first and collects second, so the id is in the journal whatever the nested call answers.
// The nested result goes into the context and not into the return value, so a refusal does not
// look like a failed task.
int32_t Step(void* context) {
    auto* c = static_cast<TaskContext*>(context);
    c->journal->Record(c->id);
    if (c->collectOnPerform) c->nestedResult = c->collectOnPerform->Collect0(nullptr);
    return S_OK;  // stays performable
}

// A value that counts how often it is asked to be a value set, which it is not.
class NotAValueSet final : public TObject<IValue> {
public:
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        // Counts before the table turns the request down. The test reads this counter to see that
        // a collection has reached the entry.
        if (riid == IID_IValueSet) asked.fetch_add(1);
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IValue)});
    }
    int32_t GetValue(const GUID*, void*, int32_t) override { return E_FAIL; }
    HRESULT SetValue(const GUID*, const void*, int32_t) override { return E_FAIL; }
    HRESULT GetType(GUID* type) override {
        *type = GUID_Null;
        return S_OK;
    }
    // Atomic, because the collector's worker adds to it while the test thread reads it.
    std::atomic<int32_t> asked{0};
};

ComPtr<IValueSet> Settings() {
    ComPtr<IValueSet> set;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, so it cannot stand in a
    // function that returns one.
    EXPECT_EQ(CreateValueSet(set.Put()), S_OK);
    return set;
}

// Arguments that carry CurrentTime, good for both Collect0 and ReviveTask. They replace the real
// clock, so expiry can be tested without waiting.
ComPtr<IValueSet> At(double now) {
    ComPtr<IValueSet> args = Settings();
    EXPECT_EQ(SetValueFLOAT64(args.Get(), &CurrentTime, now), S_OK);
    return args;
}

class GarbageCollectorTest : public TessaryTest {
protected:
    // The collector goes first, since it holds the tasks and may have a worker that performs them.
    // The contexts are left to the destructor of the fixture, so they are still there while the
    // tasks are released.
    void TearDown() override {
        collector_.Reset();
        tasks_.clear();
        TessaryTest::TearDown();
    }

    // An NT collector with the hold count and interval given.
    void Create(int32_t hold, double interval = 10.0) {
        ASSERT_EQ(CreateClassObject(CLSID_TaskLifetimeGarbageCollector, &collector_), S_OK);
        // GarbageCollector_Type is left out on purpose of the helper: without it Create0 picks the
        // type that has no worker, and tasks run inside Collect0 on the calling thread.
        ComPtr<IValueSet> settings = Settings();
        ASSERT_EQ(SetValueSINT32(settings.Get(), &MinHoldTaskCount, hold), S_OK);
        ASSERT_EQ(SetValueFLOAT64(settings.Get(), &ExpirationInterval, interval), S_OK);
        ASSERT_EQ(collector_->Create0(settings.Get()), S_OK);
    }

    // Adds a fiber task with id n (its own interval when given).
    void Add(uint32_t n, double interval = -1) {
        // The task keeps the raw pointer. Moving the unique_ptr into contexts_ later does not move
        // the context itself, and neither does growth of that vector.
        auto context = std::make_unique<TaskContext>(TaskContext{&journal_, n});
        ComPtr<IFiberTask> task;
        ASSERT_EQ(CreateClassObject(CLSID_CommonFiberTask, &task), S_OK);
        ASSERT_EQ(task->CreateByFunction(context.get(), &Step), S_OK);
        ComPtr<IValueSet> settings = Settings();
        const GUID id = TaskGuid(n);
        ASSERT_EQ(SetValueGUID(settings.Get(), &TaskID, &id), S_OK);
        ASSERT_EQ(SetValueCharString(settings.Get(), &TaskName, "task " + std::to_string(n)), S_OK);
        // A negative interval leaves the key out, and the task then takes over the interval of the
        // collector. Zero counts as a real interval.
        if (interval >= 0) {
            ASSERT_EQ(SetValueFLOAT64(settings.Get(), &ExpirationInterval, interval), S_OK);
        }
        ASSERT_EQ(collector_->AddTask(settings.Get(), task.Get()), S_OK);
        contexts_.push_back(std::move(context));
        tasks_.push_back(task);
    }
    // Sets the expiry to now plus the interval: Revive(1, 120) with interval 10 gives 130. The
    // temporary argument set lives until the whole call has ended.
    void Revive(uint32_t n, double now) { ASSERT_EQ(collector_->ReviveTask(TaskGuid(n), At(now).Get()), S_OK); }
    // The task's kept ExpirationTime, or -1 when it is unarmed.
    double ExpirationOf(uint32_t n) {
        // Reads the settings the collector itself keeps for the task, so the value is what the
        // next collection will work with.
        ComPtr<IDictionaryGUID> tasks;
        EXPECT_EQ(collector_->GetTasks(tasks.Put()), S_OK);
        const GUID id = TaskGuid(n);
        ComPtr<IValueSet> kept;
        EXPECT_EQ(tasks->GetValueGUID(&id, &IID_IValueSet, kept.PutVoid()), S_OK);
        double t = -1;
        // A collection removes ExpirationTime from a task it performs, and a task that was not
        // revived does not have it yet. The read then gives a negative code, which becomes -1.
        if (GetValueFLOAT64(kept.Get(), &ExpirationTime, &t) < 0) return -1;
        return t;
    }
    // Runs the call with the diagnostic output captured. The text goes to err, replacing what an
    // earlier call left there, and the result code is handed through.
    template <class Fn>
    HRESULT Captured(std::string* err, Fn&& call) {
        StartCapture();
        const HRESULT hr = call();
        *err = StopCapture();
        return hr;
    }

    // The order of these members matters: they are destroyed from the bottom up, so the collector
    // and the tasks go before the contexts and the journal they point to.
    Journal journal_;
    std::vector<std::unique_ptr<TaskContext>> contexts_;
    std::vector<ComPtr<IFiberTask>> tasks_;
    ComPtr<ITaskLifetimeGarbageCollector> collector_;
};

TEST_F(GarbageCollectorTest, IdsAndKeysAreFixed) {
    struct {
        const GUID& id;
        const char* text;
    } ids[] = {
        {TaskID, "069664A0-3822-4C86-AE71-FC58C419BF68"},
        {TaskName, "F034FD84-2B74-453B-A675-1B22C603B68C"},
        {ExpirationInterval, "B6695352-6108-4A2B-BF0E-4E06EE691FE1"},
        {ExpirationTime, "31B07984-8229-4F81-94D9-9ACCB337B80F"},
        {GarbageCollector_Type, "B616EF8D-5C5E-4C48-AE33-EF61D6D3343E"},
        {MinHoldTaskCount, "F6018DD1-930C-42CE-9804-0057D20826F8"},
        {CurrentTime, "46B3E481-3B3F-4B59-823E-5ED06C329537"},
        {GarbageCollector_NTType, "982F195A-3F98-4079-8236-F6B484F84472"},
        {GarbageCollector_STType, "CFE97E3B-C718-4604-A634-BEB53BAC3D56"},
        {CLSID_TaskLifetimeGarbageCollector, "D11E0A86-0BD1-4A62-A6CD-3B6EF3A7C7CE"},
        {IID_ITaskLifetimeGarbageCollector, "BCB50F7D-F0A9-416E-B93D-92DA0F43D456"},
        {IID_IGarbageCollector, "8B7B7BF9-58DF-4074-97D4-E1D083D5B787"},
        {CLSID_SingletonTaskLifetimeGarbageCollector, "8A4ABDBB-24DB-4842-8802-CDA916DCCA7C"},
    };
    for (const auto& row : ids) EXPECT_EQ(GuidToStdString(row.id), row.text);
}

// The hold count applies to the expired tasks, not to the armed ones. At 115 three tasks are armed
// but one has expired, and 1 - 1 leaves none to perform. At 200 it is 3 - 1 = 2, so the tasks with
// expiry 110 and 120 go and the one with 130 is held.
TEST_F(GarbageCollectorTest, ExpiredTasksBeyondTheHoldCountArePerformedInExpiryOrder) {
    Create(1);
    for (uint32_t n : {1, 2, 3, 4}) Add(n, 10.0);
    // Expiry times 130, 110, 120; task 4 is added but never revived.
    Revive(1, 120);
    Revive(2, 100);
    Revive(3, 110);

    // At 115 only task 2 has expired, and the hold count keeps it.
    ASSERT_EQ(collector_->Collect0(At(115).Get()), S_OK);
    EXPECT_TRUE(journal_.Performed().empty());
    // At 200 all three have expired: the two earliest go, the latest stays armed.
    ASSERT_EQ(collector_->Collect0(At(200).Get()), S_OK);
    EXPECT_EQ(journal_.Performed(), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(ExpirationOf(2), -1);
    EXPECT_EQ(ExpirationOf(3), -1);
    EXPECT_EQ(ExpirationOf(1), 130);
    EXPECT_EQ(ExpirationOf(4), -1);

    // Each expiry is performed once: without a revival nothing more happens.
    ASSERT_EQ(collector_->Collect0(At(300).Get()), S_OK);
    EXPECT_EQ(journal_.Performed(), (std::vector<uint32_t>{2, 3}));
    // Gives task 2 the expiry 300. At 400 tasks 1 (130) and 2 (300) have both expired: the earlier
    // one is performed at last, and task 2 takes its place as the one held.
    Revive(2, 290);
    ASSERT_EQ(collector_->Collect0(At(400).Get()), S_OK);
    EXPECT_EQ(journal_.Performed(), (std::vector<uint32_t>{2, 3, 1}));
}

TEST_F(GarbageCollectorTest, CollectWithoutArgumentsPerformsEveryArmedTaskBeyondTheHold) {
    Create(0);
    // Task 2 is added but not revived. It stays out of the journal, so being registered is not
    // enough to be performed.
    for (uint32_t n : {1, 2, 3}) Add(n);
    Revive(1, 1000);
    Revive(3, 500);
    // No arguments: every armed task counts as expired, however far its expiry lies ahead.
    ASSERT_EQ(collector_->Collect0(nullptr), S_OK);
    // The expiry times are 1010 for task 1 and 510 for task 3. Task 3 comes first although it was
    // added and revived later, so the order follows the expiry and not the registration.
    EXPECT_EQ(journal_.Performed(), (std::vector<uint32_t>{3, 1}));
}

TEST_F(GarbageCollectorTest, UnreadableCurrentTimeFailsInsteadOfCollectingEverything) {
    Create(0);
    Add(1);
    // An expiry this far ahead is passed over by a timed collection but not by one without
    // arguments, so an empty journal shows that the bad value was not treated as if it were
    // absent.
    Revive(1, 1e12);
    ComPtr<IValueSet> args = Settings();
    // The key is there but holds an integer where a FLOAT64 is read.
    ASSERT_EQ(SetValueSINT32(args.Get(), &CurrentTime, 5), S_OK);
    std::string err;
    EXPECT_LT(Captured(&err, [&] { return collector_->Collect0(args.Get()); }), 0);
    EXPECT_NE(err.find("GetValueFLOAT64"), std::string::npos) << err;
    EXPECT_TRUE(journal_.Performed().empty());
    EXPECT_EQ(Captured(&err, [&] { return collector_->ReviveTask(TaskGuid(1), args.Get()); }), E_INVALIDARG);

    // A negative CurrentTime means the clock: far before the expiry, nothing is performed.
    ASSERT_EQ(collector_->Collect0(At(-1).Get()), S_OK);
    EXPECT_TRUE(journal_.Performed().empty());
}

TEST_F(GarbageCollectorTest, LockHoldsOffCollections) {
    Create(0);
    Add(1);
    Revive(1, 0);
    ComPtr<IObjectLock> lock;
    ASSERT_EQ(collector_.As(&lock), S_OK);
    ASSERT_EQ(lock->LockObject(0), S_OK);
    // S_FALSE is a success code: the collection is skipped without an error. The task keeps its
    // expiry of 10, so the same call performs it once the lock is released.
    EXPECT_EQ(collector_->Collect0(At(100).Get()), S_FALSE);
    EXPECT_TRUE(journal_.Performed().empty());
    ASSERT_EQ(lock->UnlockObject(), S_OK);
    EXPECT_EQ(collector_->Collect0(At(100).Get()), S_OK);
    EXPECT_EQ(journal_.Performed(), (std::vector<uint32_t>{1}));
}

// The step calls Collect0 on the collector that is performing it, on the same thread. The inner
// call is refused with E_UNEXPECTED while the outer one still ends with S_OK.
TEST_F(GarbageCollectorTest, ACollectionFromAPerformedTaskIsRefused) {
    Create(0);
    Add(1);
    // A plain pointer without a reference, so the task does not keep its own collector alive.
    contexts_[0]->collectOnPerform = collector_.Get();
    Revive(1, 0);
    std::string err;
    ASSERT_EQ(Captured(&err, [&] { return collector_->Collect0(At(100).Get()); }), S_OK);
    EXPECT_EQ(contexts_[0]->nestedResult, E_UNEXPECTED);
    EXPECT_NE(err.find("Collect called recursively"), std::string::npos) << err;
    // The admission is given back: the next collection runs.
    contexts_[0]->collectOnPerform = nullptr;
    // Performing the task took its expiry away, so it has to be armed again before the second
    // collection can find it.
    Revive(1, 0);
    ASSERT_EQ(collector_->Collect0(At(100).Get()), S_OK);
    // One entry from each outer collection, and none from the nested call.
    EXPECT_EQ(journal_.Performed(), (std::vector<uint32_t>{1, 1}));
}

TEST_F(GarbageCollectorTest, TaskRegistrationRules) {
    Create(0);
    Add(1);
    std::string err;
    ComPtr<IFiberTask> task;
    // This task gets no function. That is enough here, since the test registers tasks without
    // performing one.
    ASSERT_EQ(CreateClassObject(CLSID_CommonFiberTask, &task), S_OK);
    ComPtr<IValueSet> settings = Settings();
    ASSERT_EQ(SetValueGUID(settings.Get(), &TaskID, &GUID_Null), S_OK);
    EXPECT_EQ(Captured(&err, [&] { return collector_->AddTask(settings.Get(), task.Get()); }), E_INVALIDARG);
    EXPECT_NE(err.find("TaskID == GUID_Null not allowed"), std::string::npos) << err;
    const GUID id = TaskGuid(1);
    // Overwrites the null id in the same settings. The id now equals that of the task from Add(1),
    // while the task object is a different one, so duplicates are told apart by id alone.
    ASSERT_EQ(SetValueGUID(settings.Get(), &TaskID, &id), S_OK);
    EXPECT_EQ(Captured(&err, [&] { return collector_->AddTask(settings.Get(), task.Get()); }), E_ACCESSDENIED);
    EXPECT_NE(err.find("Task already exist"), std::string::npos) << err;
    EXPECT_EQ(Captured(&err, [&] { return collector_->AddTask(nullptr, task.Get()); }), E_POINTER);
    EXPECT_NE(err.find("pSettings"), std::string::npos) << err;
    EXPECT_EQ(Captured(&err, [&] { return collector_->AddTask(settings.Get(), nullptr); }), E_POINTER);
    EXPECT_NE(err.find("pTask"), std::string::npos) << err;

    // Unknown ids are no failure; a removed task is gone from both lists.
    EXPECT_EQ(collector_->ReviveTask(TaskGuid(99), nullptr), S_OK);
    EXPECT_EQ(collector_->RemoveTask(TaskGuid(99)), S_OK);
    ASSERT_EQ(collector_->RemoveTask(id), S_OK);
    ComPtr<IDictionaryGUID> tasks;
    // The dictionary is the live list and not a snapshot: it is empty here, and the task added
    // below is found through the same pointer.
    ASSERT_EQ(collector_->GetTasks(tasks.Put()), S_OK);
    EXPECT_EQ(tasks->GetCount(), 0);
    EXPECT_EQ(collector_->AddTask(settings.Get(), task.Get()), S_OK);
    // The kept settings hold the id, the interval (the collector's when none is given) and the name.
    ComPtr<IValueSet> kept;
    ASSERT_EQ(tasks->GetValueGUID(&id, &IID_IValueSet, kept.PutVoid()), S_OK);
    double interval = 0;
    // On success the read answers 8, the size of the double, rather than S_OK.
    EXPECT_EQ(GetValueFLOAT64(kept.Get(), &ExpirationInterval, &interval), 8);
    EXPECT_EQ(interval, 10.0);
    EXPECT_EQ(kept->ContainsGUID(&ExpirationTime), S_FALSE);
}

TEST_F(GarbageCollectorTest, CreateAndDisposeStates) {
    ASSERT_EQ(CreateClassObject(CLSID_TaskLifetimeGarbageCollector, &collector_), S_OK);
    std::string err;
    EXPECT_EQ(Captured(&err, [&] { return collector_->Collect0(nullptr); }), E_ACCESSDENIED);
    EXPECT_NE(err.find("Not Created; see Create0()"), std::string::npos) << err;
    ComPtr<IValueSet> settings = Settings();
    // A valid GUID, but not one of a collector type, so Create0 refuses it.
    ASSERT_EQ(SetValueGUID(settings.Get(), &GarbageCollector_Type, &CLSID_TaskLifetimeGarbageCollector), S_OK);
    EXPECT_EQ(Captured(&err, [&] { return collector_->Create0(settings.Get()); }), E_NOT_SUPPORTED_BY_INSTANCE);
    EXPECT_NE(err.find("GarbageCollector_Type value"), std::string::npos) << err;
    // The failed Create0 has left the collector uncreated: this call is still refused, and the
    // next Create0 is accepted.
    EXPECT_EQ(Captured(&err, [&] { return collector_->ReviveTask(TaskGuid(1), nullptr); }), E_ACCESSDENIED);

    // Null settings are allowed, but a second Create0 is not, whatever its settings.
    ASSERT_EQ(collector_->Create0(nullptr), S_OK);
    EXPECT_EQ(Captured(&err, [&] { return collector_->Create0(nullptr); }), E_ACCESSDENIED);
    EXPECT_NE(err.find("Already created"), std::string::npos) << err;
    Add(1);
    ComPtr<IDisposable> disposable;
    ASSERT_EQ(collector_.As(&disposable), S_OK);
    EXPECT_EQ(disposable->IsDisposed(), S_FALSE);
    ASSERT_EQ(disposable->Dispose(), S_OK);
    EXPECT_EQ(disposable->IsDisposed(), S_OK);
    // After Dispose the answer is E_OBJECT_DISPOSED, distinct from the E_ACCESSDENIED of a
    // collector that has not been created yet.
    EXPECT_EQ(Captured(&err, [&] { return collector_->Collect0(nullptr); }), E_OBJECT_DISPOSED);
    EXPECT_NE(err.find("Collect0"), std::string::npos) << err;
    // The tasks were released with the lists.
    tasks_.clear();
}

// The ST collector collects on its own worker: a short interval polls every 20 ms.
TEST_F(GarbageCollectorTest, WorkerOfTheSTTypePerformsExpiredTasks) {
    // Taken before the collector exists, so that its worker shows up as exactly one more thread,
    // and its end as the same number again.
    const int32_t threadsBefore = GetMacThreadCount();
    ASSERT_EQ(CreateClassObject(CLSID_TaskLifetimeGarbageCollector, &collector_), S_OK);
    ComPtr<IValueSet> settings = Settings();
    ASSERT_EQ(SetValueGUID(settings.Get(), &GarbageCollector_Type, &GarbageCollector_STType), S_OK);
    ASSERT_EQ(SetValueFLOAT64(settings.Get(), &ExpirationInterval, 0.05), S_OK);
    // With a hold count of 0 the single task added below can be performed. A count of 1 would hold
    // it back for good.
    ASSERT_EQ(SetValueSINT32(settings.Get(), &MinHoldTaskCount, 0), S_OK);
    ASSERT_EQ(collector_->Create0(settings.Get()), S_OK);
    EXPECT_EQ(GetMacThreadCount(), threadsBefore + 1);

    // An entry that is no value set makes every collection fail; the worker reports it and
    // goes on polling, so the task added once the entry is gone is still performed.
    ComPtr<IDictionaryGUID> taskList;
    ASSERT_EQ(collector_->GetTasks(taskList.Put()), S_OK);
    ComPtr<IValue> junk(new NotAValueSet());
    const GUID junkId = TaskGuid(900);
    // The capture starts before the entry goes in, so the first report of the worker is not
    // missed. Writing to the list directly goes around AddTask, which takes nothing but fiber
    // tasks.
    StartCapture();
    ASSERT_EQ(taskList->SetValueGUID(&junkId, junk.Get()), S_OK);
    auto deadline = std::chrono::steady_clock::now() + QuillaneTest::kHangGuard;
    auto* probe = static_cast<NotAValueSet*>(junk.Get());
    // A first query shows that a collection met the entry, a second that the worker went on. The
    // deadline turns a stopped worker into a failed check below instead of a hang.
    while (probe->asked.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(taskList->RemoveGUID(&junkId), S_OK);
    const std::string err = StopCapture();
    ASSERT_GE(probe->asked.load(), 2);
    EXPECT_NE(err.find("ThreadFunc"), std::string::npos) << err;

    Add(1);
    // Without arguments the revival uses the real clock, which is also what the worker goes by.
    ASSERT_EQ(collector_->ReviveTask(TaskGuid(1), nullptr), S_OK);
    // A fresh deadline, since the first wait may have used up part of the old one.
    deadline = std::chrono::steady_clock::now() + QuillaneTest::kHangGuard;
    while (journal_.Performed().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(journal_.Performed(), (std::vector<uint32_t>{1}));
    {
        // Reads the vector itself and not a copy from Performed, so the lock has to be taken here.
        std::lock_guard<std::mutex> lock(journal_.mutex);
        EXPECT_FALSE(pthread_equal(journal_.threads[0], pthread_self()));
    }
    // Done in the test and not left to TearDown, so that the thread count can be compared
    // afterwards.
    collector_.Reset();  // aborts and joins the worker
    EXPECT_EQ(GetMacThreadCount(), threadsBefore);
}

// The shared collector is registered in the global singleton and would live on from test to test.
// Removing it on both sides makes the first call in a test one that really creates it.
class SharedCollectorTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        GetGlobalSingleton()->UnregisterObject(CLSID_SingletonTaskLifetimeGarbageCollector);
        // Counts the live objects again, because a collector left over from earlier code was still
        // alive when the base class SetUp ran.
        baselineObjects_ = GetLiveObjectCount();
    }
    void TearDown() override {
        GetGlobalSingleton()->UnregisterObject(CLSID_SingletonTaskLifetimeGarbageCollector);
        TessaryTest::TearDown();
    }
};

TEST_F(SharedCollectorTest, ConcurrentFirstCallsShareOneCollector) {
    constexpr int kThreads = 8;
    std::vector<ITaskLifetimeGarbageCollector*> got(kThreads, nullptr);
    std::vector<HRESULT> results(kThreads, E_FAIL);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    StartCapture();
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            // Each thread asks with different values, 1000 + i and i. One collector comes out all
            // the same, so the values of the later callers have no effect.
            results[i] = CreateSingleton10sH1TaskLifetimeGarbageCollector(
                IID_ITaskLifetimeGarbageCollector, reinterpret_cast<void**>(&got[i]), 1000 + i, i);
        });
    }
    for (auto& t : threads) t.join();
    StopCapture();
    ComPtr<IUnknown> registered;
    ASSERT_EQ(GetGlobalSingleton()->GetClassObject(CLSID_SingletonTaskLifetimeGarbageCollector, IID_IUnknown,
                                                   registered.PutVoid()),
              S_OK);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], S_OK);
        ASSERT_NE(got[i], nullptr);
        // Two interface pointers to one object may differ, but its IUnknown pointer is the same
        // whichever way it is asked for. That makes it the one to compare.
        ComPtr<IUnknown> id;
        ASSERT_EQ(got[i]->QueryInterface(IID_IUnknown, id.PutVoid()), S_OK);
        EXPECT_EQ(id.Get(), registered.Get());
        // The raw out-pointer came with a reference of its own, which has to be given back by
        // hand.
        got[i]->Release();
    }

    // A later call with other values gets the same collector, named as the shared one.
    ComPtr<ITaskLifetimeGarbageCollector> again;
    ASSERT_EQ(CreateSingleton10sH1TaskLifetimeGarbageCollector(again.Put()), S_OK);
    ComPtr<IUnknown> againId;
    ASSERT_EQ(again->QueryInterface(IID_IUnknown, againId.PutVoid()), S_OK);
    EXPECT_EQ(againId.Get(), registered.Get());
    std::string name;
    EXPECT_EQ(QueryObjectName(again.Get(), name), S_OK);
    EXPECT_EQ(name, "SingletonTaskLifetimeGC-10s-1H");
    EXPECT_EQ(CreateSingleton10sH1TaskLifetimeGarbageCollector(IID_ITaskLifetimeGarbageCollector, nullptr),
              E_POINTER);
}

}  // namespace
