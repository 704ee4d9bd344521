// The engine's own worker pools and its background task set.
//
// A pool is 32 worker slots that one user at a time holds between AcquirePool and
// WaitAndReleasePool. A slot's thread is started on the slot's first post and then waits
// for further items until the pools are deleted. The stabiliser's loops run as parallel-for
// jobs (RunEngineJob): the job's chunk function is called on the caller's thread and on up
// to GetThreadCount() - 1 pool threads until it reports that no work is left.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/Status.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

inline constexpr int32_t kEnginePoolSlots = 32;
inline constexpr int32_t kEngineMaxPools = 4;
inline constexpr int32_t kEngineMaxThreads = 32;
inline constexpr int32_t kTaskSetSlots = 8;
// Bound of each wait for a pending item when a slot is stopped.
inline constexpr uint32_t kSlotStopWaitMilliseconds = 500;

// A semaphore with a maximum count of 1.
class CEngineSemaphore {
public:
    explicit CEngineSemaphore(bool signalled) : signalled_(signalled) {}
    // Signals; signalling a signalled semaphore leaves it signalled.
    void Signal();
    void Wait();
    // True when taken within the time.
    bool WaitFor(uint32_t milliseconds);
    // True when it was signalled (and is now cleared).
    bool TryWait();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_;
};

// Semaphore wrappers; a null handle is ignored and gives false.
CEngineSemaphore* CreateMPSemaphore(int32_t initial);
bool DeleteMPSemaphore(CEngineSemaphore* s);
bool SignalMPSemaphore(CEngineSemaphore* s);
bool WaitMPSemaphore(CEngineSemaphore* s);
bool WaitMPSemaphoreTimeout(CEngineSemaphore* s, uint32_t milliseconds);
bool DrainMPSemaphore(CEngineSemaphore* s);

// The 144-byte item posted to a pool slot. The function is called with the address of the
// slot's copy; the engine's jobs keep their shared state pointer in JobState.
struct EngineWorkItem;
using EngineWorkFunc = void (*)(EngineWorkItem* item);
struct EngineWorkItem {
    EngineWorkFunc Function;
    void* Reserved;
    void* JobState;
    uint8_t Data[120];
};
static_assert(sizeof(EngineWorkItem) == 144);

// The 80-byte item of a task-set slot.
struct EngineTaskItem;
using EngineTaskFunc = void (*)(EngineTaskItem* item);
struct EngineTaskItem {
    EngineTaskFunc Function;
    void* JobState;
    uint8_t Data[64];
};
static_assert(sizeof(EngineTaskItem) == 80);

// Work functions must not throw.

struct EnginePool;

// Job description for GetJobThreadCount.
struct EngineJobDesc {
    int32_t Kind;
    int32_t Flag;
    float Amount;
    float Unit;
};

// Pool operations.
int32_t GetThreadCount();
// The processors the process may use (its affinity mask and CPU quota), asked once, unless an
// override is set.
int32_t QueryProcessorCount();
bool CreateFirstPool();
bool CreatePools(int32_t n);
void DeleteAllPools();
EnginePool* AcquirePool();
bool PostWork(EnginePool* pool, const EngineWorkItem* item);
bool WaitAndReleasePool(EnginePool* pool);
bool IsPoolBusy(EnginePool* pool);
bool IsMultiThreaded();
void SetMultiThreaded(bool on);
int32_t GetJobThreadCount(const EngineJobDesc* job);
float GetJobFactor();
void SetJobFactor(float factor);
void NoParallelOp();

// The table through which the stabiliser reaches the pools.
struct ParallelOps {
    int32_t (*GetThreadCount)();
    EnginePool* (*AcquirePool)();
    bool (*PostWork)(EnginePool* pool, const EngineWorkItem* item);
    bool (*WaitAndReleasePool)(EnginePool* pool);
    bool (*IsPoolBusy)(EnginePool* pool);
    bool (*IsMultiThreaded)();
    void (*SetMultiThreaded)(bool on);
    int32_t (*GetJobThreadCount)(const EngineJobDesc* job);
    float (*GetJobFactor)();
    void (*SetJobFactor)(float factor);
    void (*NoParallelOp)();
};
const ParallelOps* GetParallelOps();
// Installs another table; null restores the built-in one.
void SetParallelOps(const ParallelOps* ops);

// Inspection.
int32_t GetPoolCount();
EnginePool* GetPool(int32_t index);
int32_t GetStartedSlotCount(const EnginePool* pool);
// Replaces the processor count that GetThreadCount caps at 32 (0 asks the system again).
void SetProcessorCountOverride(int32_t count);

// Parallel-for. chunk does the next share of the job and answers false when no work was
// left. It runs on the calling thread and, when more than one thread is allowed, on pool
// threads; the number of shares must not depend on the thread count. threads <= 0 uses
// GetThreadCount(), otherwise at most that many. Without a pool (none was made, or the
// call comes from inside a job) the chunks run on the calling thread. A chunk that throws
// stops the job: its failure is reported and the first failure code is returned.
using EngineChunkFunc = bool (*)(void* jobState);
HRESULT RunEngineJob(EngineChunkFunc chunk, void* jobState, int32_t threads = 0);

// fn(index) for every index in [0, count), claimed in grains of at least one index.
template <class Fn>
HRESULT EngineParallelFor(int32_t count, Fn&& fn, int32_t grain = 1, int32_t threads = 0) {
    if (count <= 0) return Tessary::S_OK;
    struct State {
        Fn* fn;
        std::atomic<int64_t> next;
        int64_t count;
        int64_t grain;
    } state{&fn, {0}, count, std::max<int64_t>(grain, 1)};
    auto chunk = [](void* p) -> bool {
        auto* s = static_cast<State*>(p);
        const int64_t begin = s->next.fetch_add(s->grain);
        if (begin >= s->count) return false;
        const int64_t end = std::min(begin + s->grain, s->count);
        for (int64_t i = begin; i < end; ++i) (*s->fn)(static_cast<int32_t>(i));
        return true;
    };
    return RunEngineJob(chunk, &state, threads);
}

// Background task set: 8 slots of the same shape with 80-byte items.
struct TaskSet;

bool TaskSetCreate();
void TaskSetDelete();
TaskSet* GetTaskSet();
bool TaskSetStartSlot(TaskSet* set, int32_t n);
void TaskSetStopSlot(TaskSet* set, int32_t n);
bool TaskSetPost(TaskSet* set, int32_t n, const EngineTaskItem* item);
void TaskSetWait(int32_t n);
bool TaskSetIsBusy(int32_t n);
void TaskSetWaitSlots(int32_t count, const int32_t* list);
bool TaskSetAllocateSlots(int32_t count, int32_t* list);
int32_t TaskSetSlotCount();
bool TaskSetStartSlotAt(int32_t n);
void TaskSetStopSlotAt(int32_t n);
bool TaskSetPostAt(int32_t n, const EngineTaskItem* item);
void TaskSetStopAll(TaskSet* set);
// Clears the work items and handles of a set whose slots have no running task; false
// (and nothing changed) while any slot has one.
bool TaskSetClear(TaskSet* set);
bool TaskSetHasTask(int32_t n);

}  // namespace Orvane::Quillane
