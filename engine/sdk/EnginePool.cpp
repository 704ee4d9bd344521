/*
 * Runs engine work on threads that stay parked in slots between items. A pool is held by one job
 * at a time: RunEngineJob acquires it, posts the same item to several slots, takes chunks on the
 * calling thread too, then waits and releases. The task set has no such holder; its numbered slots
 * are started, posted to and waited for one by one, with changes serialised by a region mutex.
 * Both rest on the same slot protocol, in which an item's function word tells whether the slot is
 * busy and two semaphores only wake the sleepers.
 */
#include "sdk/EnginePool.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/System.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

// ---- Semaphores -----------------------------------------------------------------------------

void CEngineSemaphore::Signal() {
    {
        // The flag changes under the mutex, so a waiter that has just tested it and is about to
        // sleep cannot miss the notification. Two signals before a wait count as one.
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    cv_.notify_one();
}

void CEngineSemaphore::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

bool CEngineSemaphore::WaitFor(uint32_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is tested before sleeping, so a timeout of 0 still takes a signal that is already
    // there. On a timeout the flag is left alone.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
}

bool CEngineSemaphore::TryWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was = signalled_;
    signalled_ = false;
    return was;
}

// The semaphore holds one signal at most: an initial count of 3 starts it signalled just as 1
// does. Null when memory runs out.
CEngineSemaphore* CreateMPSemaphore(int32_t initial) { return new (std::nothrow) CEngineSemaphore(initial > 0); }

bool DeleteMPSemaphore(CEngineSemaphore* s) {
    if (!s) return false;
    // No thread may still be waiting on the semaphore, since its mutex and condition variable go
    // with it.
    delete s;
    return true;
}

bool SignalMPSemaphore(CEngineSemaphore* s) {
    if (!s) return false;
    s->Signal();
    return true;
}

bool WaitMPSemaphore(CEngineSemaphore* s) {
    if (!s) return false;
    s->Wait();
    return true;
}

bool WaitMPSemaphoreTimeout(CEngineSemaphore* s, uint32_t milliseconds) { return s && s->WaitFor(milliseconds); }

bool DrainMPSemaphore(CEngineSemaphore* s) {
    if (!s) return false;
    while (s->TryWait()) {
    }
    return true;
}

// ---- Slots ----------------------------------------------------------------------------------

namespace {

// One thread with room for one item; there is no queue. The function word inside Work is the
// state: null means idle, the stop marker ends the thread, and any other value is an item that is
// pending or running. Task is non-null while the slot has a thread.
template <class Item>
struct TaskSlot {
    std::atomic<std::thread*> Task{nullptr};
    CEngineSemaphore* Go = nullptr;
    CEngineSemaphore* Done = nullptr;
    Item Work{};
};

// The function word of a slot's item: written by the poster before the go signal, cleared
// by the slot's thread before the done signal, read by both.
template <class Item>
auto FunctionOf(TaskSlot<Item>& slot) {
    return std::atomic_ref<decltype(Item::Function)>(slot.Work.Function);
}

// Marks the item that ends a slot's thread; never called.
template <class Func>
Func StopMarker() {
    return reinterpret_cast<Func>(static_cast<uintptr_t>(1));
}

// Copies an item into an idle slot and hands it to the slot's thread.
template <class Item>
void HandOver(TaskSlot<Item>& slot, const Item* item) {
    // Copies what follows the function word, which therefore has to be the first member of Item.
    // The word itself is stored last, with release order, so a thread that reads it with acquire
    // order also sees the finished payload.
    std::memcpy(reinterpret_cast<uint8_t*>(&slot.Work) + sizeof(item->Function),
                reinterpret_cast<const uint8_t*>(item) + sizeof(item->Function), sizeof(Item) - sizeof(item->Function));
    FunctionOf(slot).store(item->Function, std::memory_order_release);
    slot.Go->Signal();
}

// Waits until the slot's item is done; a negative timeout waits without bound. The done
// signal is waited for in short slices so that a second waiter cannot miss the end.
template <class Item>
bool WaitSlotIdle(TaskSlot<Item>& slot, int64_t timeoutMilliseconds) {
    const auto start = std::chrono::steady_clock::now();
    // The function word decides, not the signal: a stale done signal from an earlier item costs
    // one more pass and cannot end the wait early.
    while (FunctionOf(slot).load(std::memory_order_acquire) != nullptr) {
        uint32_t slice = 10;
        if (timeoutMilliseconds >= 0) {
            const int64_t elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (elapsed >= timeoutMilliseconds) return false;
            // The last slice is cut to the time left: with a timeout of 25 ms and no signal, the
            // waits are about 10, 10 and 5 ms.
            slice = static_cast<uint32_t>(std::min<int64_t>(slice, timeoutMilliseconds - elapsed));
        }
        slot.Done->WaitFor(slice);
    }
    return true;
}

// The thread of a slot: announces itself, then runs every item handed over until the stop
// marker arrives.
template <class Item>
void SlotMain(TaskSlot<Item>* slot) {
    using Func = decltype(Item::Function);
    slot->Done->Signal();
    for (;;) {
        slot->Go->Wait();
        const Func fn = FunctionOf(*slot).load(std::memory_order_acquire);
        // A wake without an item just goes back to waiting.
        if (!fn) continue;
        if (fn == StopMarker<Func>()) {
            FunctionOf(*slot).store(nullptr, std::memory_order_release);
            slot->Done->Signal();
            return;
        }
        // An exception leaving a thread function would terminate the process, so failures are
        // reported here and the thread lives on for the next item.
        try {
            fn(&slot->Work);
        } catch (IException* e) {
            const SourceLocation where{"EnginePool", __LINE__, "SlotMain"};
            ReportException(&where, e);
            e->Release();
        } catch (...) {
            DebugOutputF("Error: Orvane Quillane: an engine work item failed\n");
        }
        // The word is cleared only after the item has returned, because from then on a poster may
        // overwrite Work. Clearing it before the signal lets a woken waiter see the slot idle at
        // once instead of sleeping another slice.
        FunctionOf(*slot).store(nullptr, std::memory_order_release);
        slot->Done->Signal();
    }
}

// Starts the slot's thread unless it runs; false when a semaphore or the thread cannot be
// made (what was made stays in the slot until it is stopped).
template <class Item>
bool StartSlot(TaskSlot<Item>& slot) {
    if (slot.Task.load()) return true;
    if (!slot.Go) slot.Go = CreateMPSemaphore(0);
    if (!slot.Done) slot.Done = CreateMPSemaphore(0);
    if (!slot.Go || !slot.Done) return false;
    // Zeroing the item also clears its function word, so the new thread starts out idle.
    std::memset(static_cast<void*>(&slot.Work), 0, sizeof(Item));
    std::thread* task = nullptr;
    try {
        task = new std::thread(SlotMain<Item>, &slot);
    } catch (...) {
        // The semaphores made above stay in the slot, and a later start uses them again.
        return false;
    }
    // Takes the signal with which the thread announces itself, so it is not left over for the
    // first item. Task is published only afterwards, when the thread is running.
    slot.Done->Wait();
    slot.Task.store(task);
    return true;
}

// Stops the slot's thread: a pending item gets the bounded wait (and, when it is still
// running after it, the rest of its time, since its thread must be joined), then the stop
// marker ends the thread. The semaphores are deleted in any case.
template <class Item>
void StopSlot(TaskSlot<Item>& slot, int32_t index) {
    using Func = decltype(Item::Function);
    if (std::thread* task = slot.Task.load()) {
        if (!WaitSlotIdle(slot, kSlotStopWaitMilliseconds)) {
            DebugOutputF("Warn: Orvane Quillane: worker %d still busy at stop\n", index);
            WaitSlotIdle(slot, -1);
        }
        // The marker may only go into an idle slot. Stored over a running item, it would be wiped
        // when that item ends; the thread would then wake to a null word, wait again, and the join
        // would not return.
        FunctionOf(slot).store(StopMarker<Func>(), std::memory_order_release);
        slot.Go->Signal();
        task->join();
        delete task;
        slot.Task.store(nullptr);
    }
    FunctionOf(slot).store(nullptr, std::memory_order_relaxed);
    DeleteMPSemaphore(slot.Go);
    slot.Go = nullptr;
    DeleteMPSemaphore(slot.Done);
    slot.Done = nullptr;
}

}  // namespace

// ---- Pools ----------------------------------------------------------------------------------

struct EnginePool {
    std::mutex Region;  // held from AcquirePool to WaitAndReleasePool
    TaskSlot<EngineWorkItem> Slots[kEnginePoolSlots];
    std::atomic<bool> InUse{false};
    int32_t Acquired = 0;
    int32_t Posted = 0;
};

namespace {

std::atomic<EnginePool*> gPools[kEngineMaxPools];
std::atomic<int32_t> gPoolCount{1};
std::atomic<uint32_t> gPoolTurn{0};
std::atomic<int32_t> gProcessorCount{0};
std::atomic<int32_t> gProcessorOverride{0};
std::atomic<bool> gMultiThreadingOff{false};
std::atomic<float> gJobFactor{1.0f};

// The initialisers are positional, so their order has to match the members of ParallelOps.
// RunEngineJob reaches the pool through the current table, which lets SetParallelOps substitute
// another scheduler.
constexpr ParallelOps kBuiltInOps{GetThreadCount,  AcquirePool,       PostWork,     WaitAndReleasePool,
                                  IsPoolBusy,      IsMultiThreaded,   SetMultiThreaded, GetJobThreadCount,
                                  GetJobFactor,    SetJobFactor,      NoParallelOp};
std::atomic<const ParallelOps*> gParallelOps{&kBuiltInOps};

bool CreatePoolAt(int32_t index) {
    if (gPools[index].load()) return true;
    EnginePool* pool = new (std::nothrow) EnginePool();
    if (!pool) return false;
    gPools[index].store(pool);
    return true;
}

void StopPoolSlots(EnginePool* pool) {
    for (int32_t i = 0; i < kEnginePoolSlots; ++i) StopSlot(pool->Slots[i], i);
}

}  // namespace

// An override wins over the measured count without replacing it, so clearing the override brings
// the cached value back. The system is asked only until it has given a positive count.
int32_t QueryProcessorCount() {
    const int32_t forced = gProcessorOverride.load();
    if (forced > 0) return forced;
    int32_t count = gProcessorCount.load();
    if (count > 0) return count;
    count = Orvane::Tessary::UsableProcessors();
    gProcessorCount.store(count);
    return count;
}

void SetProcessorCountOverride(int32_t count) { gProcessorOverride.store(count > 0 ? count : 0); }

int32_t GetThreadCount() {
    if (gMultiThreadingOff.load()) return 1;
    return std::min(QueryProcessorCount(), kEngineMaxThreads);
}

bool CreateFirstPool() {
    gPoolCount.store(1);
    return CreatePoolAt(0);
}

bool CreatePools(int32_t n) {
    n = std::clamp(n, 1, kEngineMaxPools);
    gPoolCount.store(n);
    bool ok = true;
    // CreatePoolAt stands before "&& ok" so that one failure does not keep the remaining pools
    // from being made. Pools that exist already are kept, including those at or above n, which
    // AcquirePool then no longer hands out.
    for (int32_t i = n - 1; i >= 0; --i) ok = CreatePoolAt(i) && ok;
    return ok;
}

void DeleteAllPools() {
    for (int32_t i = kEngineMaxPools - 1; i >= 0; --i) {
        // The pool is unlinked before its threads stop, so a later AcquirePool gets null and
        // RunEngineJob runs inline. Any holder must have released the pool by now, as its mutex is
        // destroyed with it.
        EnginePool* pool = gPools[i].exchange(nullptr);
        if (!pool) continue;
        StopPoolSlots(pool);
        delete pool;
    }
}

// Hands out the pools in turn: with a count of 3 the first calls get pools 1, 2, 0, then 1 again.
// The choice ignores whether a pool is free, so the call blocks while the chosen one is held. The
// mutex belongs to the calling thread, which must also be the one to call WaitAndReleasePool.
EnginePool* AcquirePool() {
    const int32_t count = std::max(gPoolCount.load(), 1);
    const uint32_t turn = gPoolTurn.fetch_add(1) + 1;
    EnginePool* pool = gPools[turn % static_cast<uint32_t>(count)].load();
    if (!pool) return nullptr;
    pool->Region.lock();
    pool->InUse.store(true);
    pool->Acquired = 0;
    pool->Posted = 0;
    return pool;
}

// Takes the first slot that is idle or has no thread yet, so threads are made only as jobs need
// them and are then kept. No lock is taken here: the caller must be the pool's one holder. The
// item is copied, which lets RunEngineJob post the same one repeatedly. False when all slots are
// busy or a thread cannot be started.
bool PostWork(EnginePool* pool, const EngineWorkItem* item) {
    if (!pool || !pool->InUse.load() || !item || !item->Function) return false;
    TaskSlot<EngineWorkItem>* chosen = nullptr;
    for (auto& slot : pool->Slots) {
        if (!slot.Task.load()) {
            if (!StartSlot(slot)) return false;
            chosen = &slot;
            break;
        }
        if (FunctionOf(slot).load(std::memory_order_acquire) == nullptr) {
            chosen = &slot;
            break;
        }
    }
    if (!chosen || FunctionOf(*chosen).load(std::memory_order_acquire) != nullptr) return false;
    HandOver(*chosen, item);
    ++pool->Posted;
    return true;
}

bool WaitAndReleasePool(EnginePool* pool) {
    if (!pool || !pool->InUse.load()) return false;
    // Every started slot has to be idle before the region is unlocked, so the next holder finds no
    // leftover work.
    for (auto& slot : pool->Slots) {
        if (slot.Task.load()) WaitSlotIdle(slot, -1);
    }
    pool->InUse.store(false);
    pool->Region.unlock();
    return true;
}

bool IsPoolBusy(EnginePool* pool) {
    if (!pool || !pool->InUse.load()) return false;
    for (auto& slot : pool->Slots) {
        if (FunctionOf(slot).load(std::memory_order_acquire) != nullptr) return true;
    }
    return false;
}

bool IsMultiThreaded() { return !gMultiThreadingOff.load(); }
void SetMultiThreaded(bool on) { gMultiThreadingOff.store(!on); }

int32_t GetJobThreadCount(const EngineJobDesc* job) {
    const int32_t t = GetThreadCount();
    // The lower bound on Unit keeps zero, negative and tiny values out of the division below.
    if (!job || t < 2 || job->Kind != 1 || job->Flag != 0 || !(job->Unit > 0.001f)) return 1;
    // With 8 threads, a factor of 1, an Amount of 3 and a Unit of 2, d is 1.5 and then 1.5 * 4 =
    // 6, giving 6 threads; an Amount of 10 gives 20, capped at 8. With 2 threads d is not scaled.
    float d = gJobFactor.load() * job->Amount / job->Unit;
    if (t >= 3) d *= static_cast<float>(t / 2);
    if (!(d >= 2.0f)) return 1;  // also NaN
    // The cap comes before the cast, since converting a float beyond the int32_t range, or
    // infinity, is undefined.
    if (d >= static_cast<float>(t)) return t;
    return static_cast<int32_t>(d);
}

float GetJobFactor() { return gJobFactor.load(); }
void SetJobFactor(float factor) { gJobFactor.store(factor); }
void NoParallelOp() {}

const ParallelOps* GetParallelOps() { return gParallelOps.load(); }
// Null restores the built-in table. Only the pointer is kept, so a caller's table must outlive its
// use.
void SetParallelOps(const ParallelOps* ops) { gParallelOps.store(ops ? ops : &kBuiltInOps); }

int32_t GetPoolCount() { return gPoolCount.load(); }

EnginePool* GetPool(int32_t index) {
    return index >= 0 && index < kEngineMaxPools ? gPools[index].load() : nullptr;
}

int32_t GetStartedSlotCount(const EnginePool* pool) {
    if (!pool) return 0;
    int32_t count = 0;
    for (const auto& slot : pool->Slots) count += slot.Task.load() ? 1 : 0;
    return count;
}

// ---- Parallel-for -----------------------------------------------------------------------------

namespace {

// Depth of engine jobs on this thread: a job started inside a job runs its chunks inline,
// since the pool is held by the outer job.
thread_local int32_t tJobDepth = 0;

// State shared by all runs of one job. It lives on the stack of RunEngineJob, which may not return
// while a worker can still reach it.
struct JobRun {
    EngineChunkFunc chunk;
    void* state;
    std::atomic<int32_t> status{0};
    std::atomic<bool> stop{false};
};

void FailJob(JobRun* run, HRESULT code) {
    int32_t expected = 0;
    // Succeeds only while status is 0, so the first failure is the one reported and later ones
    // change nothing.
    run->status.compare_exchange_strong(expected, code);
    run->stop.store(true);
}

// Calls chunk until it answers false, which means no work is left to claim. A failed chunk leaves
// more false and ends this run; the other runs see the stop flag before their next chunk, while
// chunks already under way finish.
void RunChunks(JobRun* run) {
    ++tJobDepth;
    const SourceLocation where{"EnginePool", __LINE__, "RunEngineJob"};
    while (!run->stop.load()) {
        bool more = false;
        try {
            more = run->chunk(run->state);
        } catch (IException* e) {
            FailJob(run, e->GetHResult());
            ReportException(&where, e);
            e->Release();
        } catch (const std::bad_alloc&) {
            FailJob(run, HandleOutOfMemory(where));
        } catch (...) {
            FailJob(run, E_UNEXPECTED);
            DebugOutputF("Error: Orvane Quillane: an engine job failed\n");
        }
        if (!more) break;
    }
    --tJobDepth;
}

void JobWorkFunc(EngineWorkItem* item) { RunChunks(static_cast<JobRun*>(item->JobState)); }

}  // namespace

HRESULT RunEngineJob(EngineChunkFunc chunk, void* jobState, int32_t threads) {
    if (!chunk) return E_POINTER;
    // The table is read once, so acquire, post and release go to the same scheduler even if
    // SetParallelOps is called meanwhile.
    const ParallelOps* ops = GetParallelOps();
    int32_t n = ops->GetThreadCount();
    if (threads > 0) n = std::min(n, threads);
    JobRun run{chunk, jobState};
    // A nested job must not acquire: it could wait for the region its own outer job holds, and
    // that job cannot end before the nested one does.
    EnginePool* pool = (n > 1 && tJobDepth == 0) ? ops->AcquirePool() : nullptr;
    if (!pool) {
        RunChunks(&run);
        return run.status.load();
    }
    EngineWorkItem item{};
    item.Function = JobWorkFunc;
    item.JobState = &run;
    // Counting starts at 1 because the calling thread is one of the n: with 8 threads available
    // and a limit of 4, three items are posted and four runs share the chunks. A refused post only
    // means fewer helpers, as the remaining runs claim the chunks.
    for (int32_t i = 1; i < n && i < kEnginePoolSlots; ++i) {
        if (!ops->PostWork(pool, &item)) break;
    }
    RunChunks(&run);
    // Has to come before the return: the workers use run on this stack frame, and status is final
    // only once they have ended.
    ops->WaitAndReleasePool(pool);
    return run.status.load();
}

// ---- Background task set ------------------------------------------------------------------------

struct TaskSet {
    TaskSlot<EngineTaskItem> Slots[kTaskSetSlots];
};

namespace {

std::atomic<TaskSet*> gTaskSet{nullptr};
std::atomic<std::mutex*> gTaskSetRegion{nullptr};

bool InTaskSetRange(int32_t n) { return n >= 0 && n < kTaskSetSlots; }

// Runs fn under the set's region; false without a set.
template <class Fn>
bool UnderTaskSetRegion(TaskSet* set, Fn&& fn) {
    std::mutex* region = gTaskSetRegion.load();
    if (!set || !region) return false;
    std::lock_guard<std::mutex> lock(*region);
    fn();
    return true;
}

}  // namespace

bool TaskSetCreate() {
    if (gTaskSet.load()) return true;
    auto* region = new (std::nothrow) std::mutex();
    auto* set = new (std::nothrow) TaskSet();
    if (!region || !set) {
        delete region;
        delete set;
        return false;
    }
    // The region is published before the set, so whoever sees the set also finds its mutex.
    gTaskSetRegion.store(region);
    gTaskSet.store(set);
    return true;
}

void TaskSetDelete() {
    TaskSet* set = gTaskSet.load();
    if (!set) return;
    // The slots are stopped while both pointers are still set, because TaskSetStopSlot does
    // nothing without the region. The region is deleted last.
    for (int32_t n = 0; n < kTaskSetSlots; ++n) TaskSetStopSlot(set, n);
    gTaskSet.store(nullptr);
    delete set;
    delete gTaskSetRegion.exchange(nullptr);
}

TaskSet* GetTaskSet() { return gTaskSet.load(); }

bool TaskSetStartSlot(TaskSet* set, int32_t n) {
    if (!InTaskSetRange(n)) return false;
    bool started = false;
    UnderTaskSetRegion(set, [&] { started = StartSlot(set->Slots[n]); });
    return started;
}

void TaskSetStopSlot(TaskSet* set, int32_t n) {
    if (!InTaskSetRange(n)) return;
    // The region stays held until the slot's item has finished and its thread is joined. Starts
    // and posts on other slots wait meanwhile, and the item itself must not call a function that
    // takes the region.
    UnderTaskSetRegion(set, [&] { StopSlot(set->Slots[n], n); });
}

bool TaskSetPost(TaskSet* set, int32_t n, const EngineTaskItem* item) {
    // The stop marker is refused as a function, since it would end the thread while Task still
    // shows the slot as started.
    if (!InTaskSetRange(n) || !item || !item->Function || item->Function == StopMarker<EngineTaskFunc>()) return false;
    bool posted = false;
    UnderTaskSetRegion(set, [&] {
        auto& slot = set->Slots[n];
        // The slot must have been started, and a busy one refuses the item rather than queueing
        // it.
        if (!slot.Task.load() || FunctionOf(slot).load(std::memory_order_acquire) != nullptr) return;
        HandOver(slot, item);
        posted = true;
    });
    return posted;
}

// Waits without taking the region, so other slots can be started and posted to in the meantime.
void TaskSetWait(int32_t n) {
    TaskSet* set = gTaskSet.load();
    if (!set || !InTaskSetRange(n)) return;
    auto& slot = set->Slots[n];
    if (slot.Task.load()) WaitSlotIdle(slot, -1);
}

bool TaskSetIsBusy(int32_t n) {
    TaskSet* set = gTaskSet.load();
    if (!set || !InTaskSetRange(n)) return false;
    return FunctionOf(set->Slots[n]).load(std::memory_order_acquire) != nullptr;
}

bool TaskSetHasTask(int32_t n) {
    TaskSet* set = gTaskSet.load();
    return set && InTaskSetRange(n) && set->Slots[n].Task.load() != nullptr;
}

void TaskSetWaitSlots(int32_t count, const int32_t* list) {
    if (!list) return;
    for (int32_t i = count - 1; i >= 0; --i) {
        if (InTaskSetRange(list[i])) TaskSetWait(list[i]);
    }
}

// Prefers idle slots that have a thread and starts new threads only for the rest. The list fills
// from its end: for a count of 3 with slots 0 and 2 idle and slot 1 not started, it becomes 1, 2,
// 0. On false only the tail of the list has been written. A listed slot is idle but not reserved;
// TaskSetPost still decides who gets it.
bool TaskSetAllocateSlots(int32_t count, int32_t* list) {
    if (count < 1 || !list) return false;
    TaskSet* set = gTaskSet.load();
    int32_t remaining = count;
    UnderTaskSetRegion(set, [&] {
        for (int32_t n = 0; n < kTaskSetSlots && remaining > 0; ++n) {
            auto& slot = set->Slots[n];
            if (slot.Task.load() && FunctionOf(slot).load(std::memory_order_acquire) == nullptr) list[--remaining] = n;
        }
        for (int32_t n = 0; n < kTaskSetSlots && remaining > 0; ++n) {
            auto& slot = set->Slots[n];
            if (!slot.Task.load() && StartSlot(slot)) list[--remaining] = n;
        }
    });
    return remaining == 0;
}

int32_t TaskSetSlotCount() { return kTaskSetSlots; }
bool TaskSetStartSlotAt(int32_t n) { return TaskSetStartSlot(gTaskSet.load(), n); }
void TaskSetStopSlotAt(int32_t n) { TaskSetStopSlot(gTaskSet.load(), n); }
bool TaskSetPostAt(int32_t n, const EngineTaskItem* item) { return TaskSetPost(gTaskSet.load(), n, item); }

void TaskSetStopAll(TaskSet* set) {
    for (int32_t n = 0; n < kTaskSetSlots; ++n) TaskSetStopSlot(set, n);
}

bool TaskSetClear(TaskSet* set) {
    bool cleared = false;
    UnderTaskSetRegion(set, [&] {
        for (auto& slot : set->Slots) {
            // Leaves only the lambda, with cleared still false: a slot with a thread needs its
            // semaphores, so one started slot keeps the whole set unchanged.
            if (slot.Task.load()) return;
        }
        for (auto& slot : set->Slots) {
            DeleteMPSemaphore(slot.Go);
            DeleteMPSemaphore(slot.Done);
            slot.Go = nullptr;
            slot.Done = nullptr;
            std::memset(static_cast<void*>(&slot.Work), 0, sizeof slot.Work);
        }
        cleared = true;
    });
    return cleared;
}

}  // namespace Orvane::Quillane
