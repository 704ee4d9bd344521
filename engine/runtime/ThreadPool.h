// The framework's pool of worker threads on which parallel work is split: every
// participating thread runs the same job, and the job divides the work among its runs
// itself (typically by claiming stripes from a shared counter until none are left).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/AutoResetEvent.h"
#include "runtime/GlobalLock.h"
#include "runtime/MacThread.h"
#include "runtime/Status.h"

namespace Orvane::Tessary {

// The abort flag shared by the runs of one job: one byte, handed to the job's Run as its
// argument. Jobs read and set it through these helpers (atomic byte access).
inline bool IsAbortFlagSet(const void* flag) {
    return flag && std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(static_cast<const uint8_t*>(flag)))
                           .load(std::memory_order_acquire) != 0;
}
inline void SetAbortFlag(void* flag) {
    if (flag) std::atomic_ref<uint8_t>(*static_cast<uint8_t*>(flag)).store(1, std::memory_order_release);
}
inline void ClearAbortFlag(void* flag) {
    if (flag) std::atomic_ref<uint8_t>(*static_cast<uint8_t*>(flag)).store(0, std::memory_order_release);
}

// A pool of worker threads; not reference counted.
class IThreadPool {
public:
    virtual ~IThreadPool() = default;
    // Destroys the pool (stops and joins its threads); 0, or a failure code where the
    // caller does not own the pool.
    virtual HRESULT Release() = 0;
    virtual int32_t GetThreadCount() = 0;
    virtual bool SetTrace(bool on) = 0;
    virtual HRESULT SetPriority(int32_t priority) = 0;
    // Runs job->Run(abortFlag) on min(threads, thread count) workers, or once on the
    // calling thread when that is 0 or when the caller is a worker of this pool. Clears
    // the abort flag first; a negative Run result sets it. Returns when every run has
    // ended: 0, or -1 when the abort flag is set. A null abort flag uses a local one.
    virtual int32_t Perform(IThreadFunction* job, uint8_t* abortFlag, bool symmetric, const char* name,
                            uint32_t threads) = 0;
};

class CThreadPool final : public IThreadPool, public IThreadFunction {
public:
    static constexpr int32_t kMaxThreads = 256;

    ~CThreadPool() override;

    HRESULT Release() override;
    int32_t GetThreadCount() override { return threadCount_; }
    bool SetTrace(bool on) override { return trace_.exchange(on); }
    HRESULT SetPriority(int32_t priority) override;
    int32_t Perform(IThreadFunction* job, uint8_t* abortFlag, bool symmetric, const char* name,
                    uint32_t threads) override;

    // The worker loop; the argument is the worker's record.
    int32_t Run(void* argument) override;
    int32_t Abort() override { return 0; }

    // True on a worker thread of this pool.
    bool IsCurrentThreadWorker() const;

private:
    friend CThreadPool* CreateThreadPool(int32_t count, const char* name, bool trace, int32_t priority);
    struct CMessage;
    struct CQueueNode;
    struct CWorker;
    struct CEventNode;

    explicit CThreadPool(int32_t count);
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    bool Initialise(const char* name, bool trace);
    bool Enqueue(CWorker& worker, CMessage* message);
    CMessage* Dequeue(CWorker& worker);
    void RunMessage(CMessage* message);
    CEventNode* TakeEvent();
    void GiveEvent(CEventNode* node);
    bool Tracing() const { return trace_.load(std::memory_order_relaxed); }

    const int32_t threadCount_;
    std::unique_ptr<CWorker[]> workers_;
    CSpinWord eventLock_;
    CEventNode* eventCache_ = nullptr;
    std::atomic<int32_t> performsInProgress_{0};
    std::atomic<int32_t> nextWorker_{0};
    std::atomic<int32_t> priority_{0};
    std::atomic<bool> trace_{false};
};

// Thread count for a request: count > 256 gives 256; count <= 0 gives the processor count,
// less one when priority is 0; at least 1.
int32_t ResolveThreadPoolSize(int32_t count, int32_t priority, int32_t processors);

// A new pool with all its threads running, or null. A null or empty name names the
// threads "ThreadPool".
CThreadPool* CreateThreadPool(int32_t count, const char* name, bool trace, int32_t priority);
int32_t GetThreadPoolCount();
// Default trace setting of pools made later; also applied to the level-1 pool.
bool SetThreadPoolTraceDefault(bool on);

// The level-1 pool used by PerformOnLevel1ThreadPool (set by the media layer); the
// pointer is borrowed.
void SetLevel1ThreadPool(IThreadPool* pool);
IThreadPool* GetLevel1ThreadPool();

// Runs job on pool (asymmetric) when a pool is given and threads > 1, else once on the
// calling thread. Answers the job's or the pool's non-zero result, else 0x80000007 when
// the abort flag is set, else 0.
HRESULT PerformOnThreadPool(IThreadPool* pool, IThreadFunction* job, const char* name, uint32_t threads);
// The same with the caller's abort flag (a local one when null).
HRESULT PerformOnThreadPoolAbortable(IThreadPool* pool, IThreadFunction* job, uint8_t* abortFlag, const char* name,
                                     uint32_t threads);
// Perform on the level-1 pool; runs the job inline while there is none.
int32_t PerformOnLevel1ThreadPool(IThreadFunction* job, uint8_t* abortFlag, bool symmetric, const char* name,
                                  uint32_t threads);

}  // namespace Orvane::Tessary
