/*
 * Runs one job object on several worker threads at once and holds the caller until every run
 * handed out has ended. Perform puts a record in its own stack frame, links it into the queues of
 * consecutive workers and wakes them; each worker takes it in Run, calls the job through
 * RunMessage and counts itself finished. The caller must see completed before its frame goes away.
 * Failure travels through the abort flag, which also makes runs not yet begun skip the job. Waits
 * go from pausing to yielding to sleeping on an event.
 */
#include "runtime/ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/System.h"

namespace Orvane::Tessary {

namespace {

std::atomic<int32_t> gbThreadPoolCount{0};
std::atomic<bool> gbThreadPoolTraceDefault{false};
std::atomic<IThreadPool*> gbLevel1ThreadPool{nullptr};

// The pool whose worker runs on this thread, and the worker's index.
thread_local const CThreadPool* tCurrentPool = nullptr;
thread_local int32_t tWorkerIndex = -1;

// Waiting without sleeping: a few rounds of pausing, then rounds that give the processor
// away, so that on a busy machine a thread that still has a run to finish gets to run.
constexpr int32_t kPauseRounds = 64;
// How long a worker polls its queue before it sleeps on its wake event, and how long a
// caller polls for the end of its runs before it sleeps on a wait event: a burst of small
// jobs then pays no wake-up per job.
constexpr uint64_t kPollNanoseconds = 50000;
// Rounds the caller of a symmetric job spins before it sleeps.
constexpr int32_t kSymmetricWaitSpins = 10000;

inline void WaitRound(int32_t round) {
    if (round < kPauseRounds) {
        SpinPause();
    } else {
        sched_yield();
    }
}

// Polls ready() for about kPollNanoseconds; answers its last value.
template <class Ready>
bool PollFor(Ready&& ready) {
    // The first 64 rounds cost no clock reading; round 64 takes the start time, and from then on
    // each eighth round (72, 80 and so on) compares against it. The last ready() catches a change
    // made while the clock was read.
    uint64_t begin = 0;
    for (int32_t round = 0;; ++round) {
        if (ready()) return true;
        if (round == kPauseRounds) {
            GetTicks(&begin, nullptr);
        } else if (round > kPauseRounds && (round & 7) == 0) {
            uint64_t now = 0;
            GetTicks(&now, nullptr);
            if (now - begin > kPollNanoseconds) return ready();
        }
        WaitRound(round);
    }
}

// Busy wait for a flag that is about to be set (the last write of the last worker).
void SpinUntilSet(const std::atomic<bool>& flag) {
    for (int32_t round = 0; !flag.load(std::memory_order_acquire); round = std::min(round + 1, kPauseRounds)) {
        WaitRound(round);
    }
}

const char* JobName(const char* name) {
    return name ? name : "";
}

// One run of a job: a negative result or an escaping exception sets the abort flag.
void ExecuteJob(IThreadFunction* job, uint8_t* flag, const char* name) {
    // No job exception may escape from here: on a worker the run has still to be counted in
    // RunMessage, or the caller would wait forever. Results above 0 are dropped.
    bool escaped = false;
    try {
        if (job->Run(flag) < 0) SetAbortFlag(flag);
    } catch (IException* e) {
        if (e) e->Release();
        escaped = true;
    } catch (...) {
        escaped = true;
    }
    if (escaped) {
        SetAbortFlag(flag);
        DebugOutputF("CThreadPool::CMessage::Run Thread id:%d - Exception for %s: Code: 0x%X\n", tWorkerIndex, name,
                     0u);
    }
}

HRESULT ReportNullJob(const SourceLocation& where) {
    return HandleException(CreateException(E_POINTER, &where, "job"), where);
}

}  // namespace

// One Perform through the workers; lives in the calling thread's frame until Perform
// returns. A worker touches it no more after its count of finished runs unless it is the
// last run, and the last run's final write is completed.
struct CThreadPool::CMessage {
    CThreadPool* pool = nullptr;
    CSpinWord lock;
    IThreadFunction* job = nullptr;
    uint8_t* abortFlag = nullptr;
    int32_t threads = 0;
    // Runs that ended or were skipped; the caller's own extra run in Perform is not counted.
    std::atomic<int32_t> finished{0};
    int32_t waitSpins = 0;
    CAutoResetEvent* waitEvent = nullptr;  // guarded by lock
    // allFinished, written under lock, settles whether the caller has to sleep; completed comes
    // after the event has been set and is the worker's last touch of the record. With only the
    // first, the caller could leave while the worker still uses the event.
    std::atomic<bool> allFinished{false};
    std::atomic<bool> completed{false};
    const char* name = "";
};

struct CThreadPool::CQueueNode {
    CMessage* message = nullptr;
    CQueueNode* next = nullptr;
};

struct alignas(64) CThreadPool::CWorker {
    int32_t index = -1;
    MacThread* thread = nullptr;
    CAutoResetEvent wake;
    CAutoResetEvent start;
    std::atomic<bool> started{false};
    // Follows the length of the list from head, so that an idle worker can poll for work without
    // taking the lock.
    std::atomic<int32_t> queued{0};
    CSpinWord lock;  // guards head, tail and spare
    CQueueNode* head = nullptr;
    CQueueNode* tail = nullptr;
    CQueueNode* spare = nullptr;
};

struct CThreadPool::CEventNode {
    CAutoResetEvent event;
    CEventNode* next = nullptr;
};

// With count 0 on 8 processors, priority 0 gives 7 workers and any other priority gives 8. A
// single processor at priority 0 would give 0, which the clamp lifts to 1.
int32_t ResolveThreadPoolSize(int32_t count, int32_t priority, int32_t processors) {
    if (count > CThreadPool::kMaxThreads) return CThreadPool::kMaxThreads;
    if (count <= 0) {
        count = processors;
        if (priority == 0) count -= 1;
    }
    return std::clamp(count, 1, CThreadPool::kMaxThreads);
}

CThreadPool* CreateThreadPool(int32_t count, const char* name, bool trace, int32_t priority) {
    if (count > CThreadPool::kMaxThreads) {
        DebugOutputF("CThreadPool Warn too many threads needed: %d but %d now using\n", count,
                     CThreadPool::kMaxThreads);
    }
    const int32_t n = ResolveThreadPoolSize(count, priority, GetProcessorCount());
    CThreadPool* pool = nullptr;
    try {
        pool = new CThreadPool(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!pool->Initialise(name, trace)) {
        delete pool;
        return nullptr;
    }
    if (priority != 0) pool->SetPriority(priority);
    return pool;
}

int32_t GetThreadPoolCount() {
    return gbThreadPoolCount.load();
}

// The default is read when a pool is constructed, so of the pools that exist already only the
// level-1 pool is changed. Without one the answer is false.
bool SetThreadPoolTraceDefault(bool on) {
    gbThreadPoolTraceDefault.store(on);
    IThreadPool* level1 = gbLevel1ThreadPool.load(std::memory_order_acquire);
    return level1 ? level1->SetTrace(on) : false;
}

// Only the pointer is kept: the pool replaced here is not released, and a pool must be taken out
// before it is deleted, or callers would reach a dead object.
void SetLevel1ThreadPool(IThreadPool* pool) {
    gbLevel1ThreadPool.store(pool, std::memory_order_release);
}
IThreadPool* GetLevel1ThreadPool() {
    return gbLevel1ThreadPool.load(std::memory_order_acquire);
}

CThreadPool::CThreadPool(int32_t count) : threadCount_(count), workers_(new CWorker[static_cast<size_t>(count)]) {
    trace_.store(gbThreadPoolTraceDefault.load());
    if (Tracing()) DebugOutputF("New CThreadPool %d cores\n", count);
    gbThreadPoolCount.fetch_add(1);
}

bool CThreadPool::Initialise(const char* name, bool trace) {
    const char* threadName = (name && *name) ? name : "ThreadPool";
    const bool threadTrace = trace || Tracing();
    // The events and threads of every worker are made before any thread starts, so a failure in
    // this loop leaves nothing running.
    for (int32_t i = threadCount_ - 1; i >= 0; --i) {
        CWorker& w = workers_[i];
        w.index = i;
        if (!w.start.Init()) {
            DebugOutputF("CThreadPool Error #11\n");
            return false;
        }
        if (!w.wake.Init()) {
            DebugOutputF("CThreadPool Error #12\n");
            return false;
        }
        w.thread = CreateMacThread(threadName, threadTrace);
        if (!w.thread) {
            DebugOutputF("CThreadPool Error #13\n");
            return false;
        }
    }
    for (int32_t i = threadCount_ - 1; i >= 0; --i) {
        CWorker& w = workers_[i];
        if (!w.thread->Start(this, &w)) {
            DebugOutputF("CThreadPool Error #14\n");
            return false;
        }
    }
    // Creation returns only when every worker runs.
    for (int32_t i = threadCount_ - 1; i >= 0; --i) {
        // started is set before the event and tested again after each wake, so neither an early
        // nor a stray signal lets creation return too soon.
        CWorker& w = workers_[i];
        while (!w.started.load(std::memory_order_acquire)) w.start.Wait();
    }
    return true;
}

// No Perform may be under way when the pool is deleted: workers leave their loop without emptying
// the queue, and a run still queued would never be counted.
CThreadPool::~CThreadPool() {
    const bool trace = Tracing();
    if (trace) DebugOutputF("Destruct CThreadPool Enter\n");
    for (int32_t i = threadCount_ - 1; i >= 0; --i) {
        CWorker& w = workers_[i];
        // All workers are told to stop before any is waited for, so that they end side by side.
        // The wake is needed because a sleeping worker tests its status only after Wait returns.
        if (w.thread && w.thread->GetStatus() == Status_Running) {
            if (trace) DebugOutputF("Stop running Thread #%d\n", i);
            w.thread->Stop();
            w.wake.Set();
        }
    }
    for (int32_t i = threadCount_ - 1; i >= 0; --i) {
        CWorker& w = workers_[i];
        if (!w.thread) continue;
        if (trace) DebugOutputF("Status of Thread #%d: %s\n", i, GetThreadStatusName(w.thread->GetStatus()));
        if (w.thread->GetStatus() == Status_Stopping) {
            SleepMilliseconds(2);
            for (int32_t poll = 1; poll <= 50; ++poll) {
                if (w.thread->GetStatus() == Status_Stopped) break;
                if (poll >= 37) DebugOutputF("CThreadPool delayed thread termination at %d\n", i);
                SleepMilliseconds(20);
            }
        }
        if (trace) DebugOutputF("Release Thread #%d\n", i);
        w.thread->Release();
        w.thread = nullptr;
    }
    gbThreadPoolCount.fetch_sub(1);
    if (trace) DebugOutputF("Destruct CThreadPool Leave\n");
    for (int32_t i = threadCount_ - 1; i >= 0; --i) {
        CWorker& w = workers_[i];
        for (CQueueNode* list : {w.head, w.spare}) {
            while (list) {
                CQueueNode* next = list->next;
                delete list;
                list = next;
            }
        }
        w.head = w.tail = w.spare = nullptr;
        w.wake.Destroy();
        w.start.Destroy();
    }
    while (eventCache_) {
        CEventNode* next = eventCache_->next;
        eventCache_->event.Destroy();
        delete eventCache_;
        eventCache_ = next;
    }
}

HRESULT CThreadPool::Release() {
    delete this;
    return S_OK;
}

HRESULT CThreadPool::SetPriority(int32_t priority) {
    if (priority_.exchange(priority) != priority) {
        for (int32_t i = threadCount_ - 1; i >= 0; --i) {
            if (workers_[i].thread) workers_[i].thread->SetPriority(priority);
        }
    }
    return S_OK;
}

bool CThreadPool::IsCurrentThreadWorker() const {
    return tCurrentPool == this;
}

bool CThreadPool::Enqueue(CWorker& w, CMessage* message) {
    w.lock.Lock();
    CQueueNode* node = w.spare;
    if (node) {
        w.spare = node->next;
    } else {
        // The lock is not held during the allocation, so the worker is not delayed by it. On
        // failure nothing has been queued, and Perform takes the run itself.
        w.lock.Unlock();
        node = new (std::nothrow) CQueueNode;
        if (!node) return false;
        w.lock.Lock();
    }
    node->message = message;
    node->next = nullptr;
    if (w.tail) {
        w.tail->next = node;
    } else {
        w.head = node;
    }
    w.tail = node;
    w.queued.fetch_add(1, std::memory_order_release);
    w.lock.Unlock();
    return true;
}

CThreadPool::CMessage* CThreadPool::Dequeue(CWorker& w) {
    if (w.queued.load(std::memory_order_acquire) == 0) return nullptr;
    w.lock.Lock();
    CQueueNode* node = w.head;
    CMessage* message = nullptr;
    if (node) {
        w.head = node->next;
        if (!w.head) w.tail = nullptr;
        message = node->message;
        node->next = w.spare;
        w.spare = node;
        w.queued.fetch_sub(1, std::memory_order_relaxed);
    }
    w.lock.Unlock();
    return message;
}

void CThreadPool::RunMessage(CMessage* m) {
    // Read all this run needs before the count: once every run handed out has counted,
    // the caller may leave and the record is gone.
    IThreadFunction* const job = m->job;
    uint8_t* const flag = m->abortFlag;
    const int32_t threads = m->threads;
    const char* const name = m->name;
    // A run that finds the flag set skips the job but still counts, since the caller waits for the
    // number of runs and not for their work.
    if (!IsAbortFlagSet(flag)) ExecuteJob(job, flag, name);
    if (m->finished.fetch_add(1, std::memory_order_acq_rel) + 1 != threads) return;

    // The last run of the record: hand over to the caller.
    m->lock.Lock();
    m->allFinished.store(true, std::memory_order_release);
    // Read under the lock in which Perform sets it. Either the event was registered first and is
    // set here, or Perform comes later, finds allFinished true and does not sleep; neither order
    // loses the wake-up.
    CAutoResetEvent* waitEvent = m->waitEvent;
    m->lock.Unlock();
    if (waitEvent) waitEvent->Set();
    m->completed.store(true, std::memory_order_release);
}

int32_t CThreadPool::Run(void* argument) {
    CWorker& w = *static_cast<CWorker*>(argument);
    tCurrentPool = this;
    tWorkerIndex = w.index;
    w.started.store(true, std::memory_order_release);
    w.start.Set();
    while (w.thread->GetStatus() == Status_Running) {
        CMessage* message = Dequeue(w);
        if (!message) {
            // A job queued between the poll and Wait is not lost, because the event stays
            // signalled until a wait takes it. A signal left over from a job found by polling only
            // costs one empty round.
            if (!PollFor([&] { return w.queued.load(std::memory_order_acquire) != 0; })) w.wake.Wait();
            continue;
        }
        RunMessage(message);
    }
    tCurrentPool = nullptr;
    tWorkerIndex = -1;
    w.start.Set();
    return 0;
}

CThreadPool::CEventNode* CThreadPool::TakeEvent() {
    // Events are cached for all callers of the pool, so the list grows only to the number that
    // slept at once. Null means that memory or the event's set-up failed.
    eventLock_.Lock();
    CEventNode* node = eventCache_;
    if (node) eventCache_ = node->next;
    eventLock_.Unlock();
    if (node) return node;
    node = new (std::nothrow) CEventNode;
    if (node && !node->event.Init()) {
        delete node;
        node = nullptr;
    }
    return node;
}

void CThreadPool::GiveEvent(CEventNode* node) {
    node->event.Reset();  // a Set that found the caller awake leaves a signal behind
    eventLock_.Lock();
    node->next = eventCache_;
    eventCache_ = node;
    eventLock_.Unlock();
}

// Answers 0 when the job ended without the flag set. The same job object is run on up to n workers
// and perhaps also on the caller, all at once, so Run must divide the work itself and stand n + 1
// simultaneous calls: 5 with 4 workers.
int32_t CThreadPool::Perform(IThreadFunction* job, uint8_t* abortFlag, bool symmetric, const char* name,
                             uint32_t threads) {
    if (!job) return ReportNullJob(TESSARY_HERE);
    uint8_t localFlag = 0;
    uint8_t* const flag = abortFlag ? abortFlag : &localFlag;
    // A flag set before the call is lost here; only an abort during the job counts.
    ClearAbortFlag(flag);
    const char* const jobName = JobName(name);
    const bool trace = Tracing();
    uint64_t begin = 0;
    uint64_t rate = 1;
    if (trace) GetTicks(&begin, &rate);
    auto elapsedTicks = [&] {
        uint64_t now = 0;
        GetTicks(&now, nullptr);
        return now - begin;
    };

    // Clamped while unsigned, so that a very large request such as 0xFFFFFFFF means the whole pool
    // and does not turn negative.
    const int32_t n = static_cast<int32_t>(std::min(static_cast<uint32_t>(threadCount_), threads));
    // A worker of this pool cannot wait for its own pool: a nested Perform runs inline.
    if (n == 0 || IsCurrentThreadWorker()) {
        ExecuteJob(job, flag, jobName);
        if (trace) {
            DebugOutputF("CThreadPool single thread job \"%s\" %s: %lld calls/s\n", jobName,
                         IsAbortFlagSet(flag) ? "aborted" : "finished",
                         static_cast<long long>(rate / (elapsedTicks() + 1)));
        }
        return IsAbortFlagSet(flag) ? -1 : 0;
    }

    int32_t dispatchResult = 0;
    // Counts the Performs now using the workers of this pool, from different threads. Only one
    // that finds itself alone lends its own thread to the job below.
    const int32_t nesting = performsInProgress_.fetch_add(1, std::memory_order_acq_rel) + 1;
    CMessage m;
    m.pool = this;
    m.job = job;
    m.abortFlag = flag;
    m.threads = n;
    m.name = jobName;

    int32_t start = nextWorker_.load(std::memory_order_relaxed);
    // The chosen workers are consecutive and do not wrap. With 8 workers and next at 6, two runs
    // go to 6 and 7, while three restart at 0 and leave next at 3. Callers that race here may
    // choose the same workers, which affects only the balance.
    if (start + n > threadCount_) start = 0;
    int32_t handed = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Every run handed out so far has ended: the job has no work left for more runs.
        if (i > 0 && m.finished.load(std::memory_order_acquire) == i) {
            // finished stays below threads on this path, so no worker takes the last-run branch;
            // the caller has to mark the record complete itself.
            m.completed.store(true, std::memory_order_relaxed);
            if (trace) DebugOutputF("CThreadPool::Perform early break: %d / %d\n", n, i);
            break;
        }
        CWorker& w = workers_[start + i];
        if (Enqueue(w, &m)) {
            w.wake.Set();
        } else {
            RunMessage(&m);  // no queue node: this thread takes the run
        }
        ++handed;
    }
    nextWorker_.store(start + handed, std::memory_order_relaxed);

    if (nesting == 1) {
        if (m.finished.load(std::memory_order_acquire) < handed && !IsAbortFlagSet(flag) &&
            !m.completed.load(std::memory_order_acquire)) {
            ExecuteJob(job, flag, jobName);
        }
        // When the whole pool took a symmetric job and one run has ended, the others should be
        // close behind, so the caller spins for up to kSymmetricWaitSpins rounds before the usual
        // poll and sleep.
        if (symmetric && m.finished.load(std::memory_order_acquire) >= 1 && n == threadCount_) {
            while (!m.completed.load(std::memory_order_acquire)) {
                WaitRound(m.waitSpins);
                if (++m.waitSpins > kSymmetricWaitSpins) break;
            }
            if (trace && m.completed.load(std::memory_order_acquire)) {
                DebugOutputF("CThreadPool::Perform finished without wait\n");
            }
        }
    }

    if (!PollFor([&] { return m.completed.load(std::memory_order_acquire); })) {
        CEventNode* node = TakeEvent();
        if (!node) {
            DebugOutputF("CThreadPool Error #15\n");
            // The record lives in this frame: the runs handed out must end before we leave.
            SpinUntilSet(m.completed);
            performsInProgress_.fetch_sub(1, std::memory_order_acq_rel);
            return -1;
        }
        const double waitBegin = trace ? GetTimeSeconds() : 0.0;
        bool mustWait = false;
        {
            std::lock_guard<CSpinWord> guard(m.lock);
            m.waitEvent = &node->event;
            mustWait = !m.allFinished.load(std::memory_order_acquire);
        }
        if (mustWait) {
            while (!m.allFinished.load(std::memory_order_acquire)) node->event.Wait();
        }
        // The last run may still be inside Set when allFinished is seen; the event can go back to
        // the cache only after completed.
        SpinUntilSet(m.completed);
        if (trace) {
            const double seconds = GetTimeSeconds() - waitBegin;
            if (seconds > 0.01) {
                DebugOutputF(
                    "Inefficient warning: CThreadPool %d threads \"%32s\"  %f sec. waiting for finish threads\n  "
                    "Tip: Use a smaller Area\n",
                    n, jobName, seconds);
            }
        }
        m.waitEvent = nullptr;
        GiveEvent(node);
    }
    performsInProgress_.fetch_sub(1, std::memory_order_acq_rel);

    const bool aborted = IsAbortFlagSet(flag);
    if (trace) {
        const uint64_t ticks = elapsedTicks();
        // The added 1 prevents a division by zero. A job of 2 ms at a rate of 1000000000 shows as
        // 499 calls/s.
        const long long callsPerSecond = static_cast<long long>(rate / (ticks + 1));
        if (symmetric) {
            DebugOutputF("CThreadPool %d threads sym job \"%s\" %s: %8lld calls/s; %5d Wait-Spins Pri: %d\n", n,
                         jobName, aborted ? "aborted" : "finished", callsPerSecond, m.waitSpins, priority_.load());
        } else {
            DebugOutputF("CThreadPool %d threads asym job \"%32s\" %s: %8lld calls/s  %0.5f sec. Pri: %d\n", n, jobName,
                         aborted ? "aborted" : "finished", callsPerSecond,
                         static_cast<double>(ticks) / static_cast<double>(rate), priority_.load());
        }
    }
    if (dispatchResult < 0) return dispatchResult;
    return aborted ? -1 : 0;
}

// ---------------------------------------------------------------------------------------

HRESULT PerformOnThreadPoolAbortable(IThreadPool* pool, IThreadFunction* job, uint8_t* abortFlag, const char* name,
                                     uint32_t threads) {
    try {
        TESSARY_CHECK_POINTER(job);
        uint8_t localFlag = 0;
        uint8_t* const flag = abortFlag ? abortFlag : &localFlag;
        ClearAbortFlag(flag);
        // Without a pool, or for at most one thread, the job runs right here and its own nonzero
        // result is returned, while a CThreadPool reduces a failed run to -1. With such a pool,
        // E_SYS_ABORTED therefore arises only when a direct Run answers 0 with the flag set.
        const int32_t r = (pool && threads > 1) ? pool->Perform(job, flag, false, name, threads) : job->Run(flag);
        if (r != 0) return r;
        return IsAbortFlagSet(flag) ? E_SYS_ABORTED : S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT PerformOnThreadPool(IThreadPool* pool, IThreadFunction* job, const char* name, uint32_t threads) {
    return PerformOnThreadPoolAbortable(pool, job, nullptr, name, threads);
}

int32_t PerformOnLevel1ThreadPool(IThreadFunction* job, uint8_t* abortFlag, bool symmetric, const char* name,
                                  uint32_t threads) {
    if (IThreadPool* pool = gbLevel1ThreadPool.load(std::memory_order_acquire)) {
        return pool->Perform(job, abortFlag, symmetric, name, threads);
    }
    // No level-1 pool yet: the calling thread does the work, as a pool does for threads 0.
    if (!job) return ReportNullJob(TESSARY_HERE);
    uint8_t localFlag = 0;
    uint8_t* const flag = abortFlag ? abortFlag : &localFlag;
    ClearAbortFlag(flag);
    // threads and symmetric have no effect on this path; an exception from the job is caught and
    // becomes -1, as in a pool.
    ExecuteJob(job, flag, JobName(name));
    return IsAbortFlagSet(flag) ? -1 : 0;
}

}  // namespace Orvane::Tessary
