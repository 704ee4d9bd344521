// The engine's entry to the GPU: the shared feature provider answers whether a GPU feature
// can run here, creates the objects that use it and runs every unit of GL work (a job) on one
// of its two GL worker threads, each of which keeps its own off-screen GL context current for
// its whole life. The caller of a job waits until it has run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "runtime/DebugOutput.h"
#include "runtime/Guid.h"
#include "runtime/Object.h"
#include "runtime/Unknown.h"

namespace Orvane::Quillane::Gpu {

using Tessary::GUID;
using Tessary::HRESULT;

inline constexpr GUID CLSID_OglFeatureProvider = Tessary::MakeGuid("1F00737D-85CF-44AD-B815-3ED57C37E248");
inline constexpr GUID IID_ICommonOglFeatureProvider = Tessary::MakeGuid("9222C18F-010A-43F7-A4E7-1CA6DAFCF560");
inline constexpr GUID IID_IOglFeatureProvider = Tessary::MakeGuid("8B7B8074-38DD-48EE-95CF-4DC3BD114221");
inline constexpr GUID IID_IOglJobRunner = Tessary::MakeGuid("4B60EFC4-3276-43C9-BED3-8D250DF52518");
inline constexpr GUID IID_IOglOpticalFlowTVL1 = Tessary::MakeGuid("35F38850-3B8D-4B33-AA49-609F87D0E09C");
inline constexpr GUID IID_IOglKLT = Tessary::MakeGuid("E0A7694D-709E-408A-A47E-8986C91ED9D1");
inline constexpr GUID OglFeatureId_Unsupported = Tessary::MakeGuid("EF35CB31-042A-4DA4-8ADF-431938F46159");
inline constexpr GUID CLSID_OglKLT = Tessary::MakeGuid("576956C4-DED7-468F-BC68-60CAF03463DA");
inline constexpr GUID CATID_OglFeatureProvider = Tessary::MakeGuid("40DEF5F7-705D-47BF-9DDC-174A29563336");

class CV3DTVL1Service;
class CV3DKLTService;

// Recursive lock around pixel transfers between CPU memory and GL, shared by both workers.
class COglTransferLock {
public:
    // Throws 0x80004005 "TransferLock" when the lock cannot be taken: a transfer never runs
    // unguarded.
    void Acquire();
    void Release() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds the transfer lock for a scope; a null lock means no locking.
class TransferLockScope {
public:
    explicit TransferLockScope(COglTransferLock* lock) : lock_(lock) {
        if (lock_) lock_->Acquire();
    }
    ~TransferLockScope() {
        if (lock_) lock_->Release();
    }
    TransferLockScope(const TransferLockScope&) = delete;
    TransferLockScope& operator=(const TransferLockScope&) = delete;

private:
    COglTransferLock* lock_;
};

// What a worker thread hands every job it runs.
struct COglThreadContext {
    CV3DTVL1Service* tvl1Service = nullptr;
    CV3DKLTService* kltService = nullptr;
    COglTransferLock* transferLock = nullptr;
};

// A unit of GL work, run synchronously on a worker; worker picks the worker (RunJob).
class COglJob {
public:
    virtual ~COglJob() = default;
    virtual HRESULT ThreadFunc(COglThreadContext* context) = 0;
    int32_t worker = 0;
};

// The process's one GL driver lock. Each GL worker holds it while it makes its context (EGL
// and GLEW), runs a job or deletes its context, so no two contexts are in the driver at once:
// drivers are not all safe for two contexts drawing from two threads at the same time (Mesa's
// software rasteriser crashes in one worker's draw while the other's draw waits inside it),
// and GLEW's entry points are process globals that every context start rewrites.
std::mutex& GLDriverLock();

// One GL worker thread ("COglWorker"), started on first use, with its GL context current for
// the thread's life. Jobs run one at a time in arrival order; a job still queued when the
// worker closes completes with 0x80004004 and is never left in the queue. Two GL workers
// take turns job by job (GLDriverLock).
class COglWorker {
public:
    // What the thread makes before its loop and drops after it: by default the off-screen GL
    // context and the TV-L1 and KLT context caches.
    struct Environment {
        std::function<HRESULT(COglThreadContext&)> enter;
        std::function<void(COglThreadContext&)> leave;
        // Held around enter, every job and leave; null: no lock. The GL environment's is the
        // process's one GL driver lock (GLDriverLock).
        std::mutex* driverLock = nullptr;
    };
    static Environment GLEnvironment();

    explicit COglWorker(COglTransferLock* lock, Environment environment = GLEnvironment());
    ~COglWorker();
    COglWorker(const COglWorker&) = delete;
    COglWorker& operator=(const COglWorker&) = delete;

    HRESULT Open();
    // Stops the thread after its running job; finally: no later Open starts it again.
    void Close(bool finally = false);
    HRESULT Run(COglJob* job, const char* label);
    bool IsRunning();
    // Number of thread starts so far.
    int32_t StartCount() const { return starts_.load(); }

private:
    struct Message {
        COglJob* job;
        const char* label;
        HRESULT result;
        bool done;
        Message* next;
    };
    enum class State { Closed, Starting, Running, Failed };

    void ThreadFunc();

    COglTransferLock* lock_;
    Environment environment_;
    std::mutex openMutex_;  // Open and Close
    std::thread thread_;
    std::mutex queueMutex_;  // everything below
    std::condition_variable wake_;
    std::condition_variable changed_;  // a message done, or the thread's state changed
    Message* head_ = nullptr;
    Message* tail_ = nullptr;
    bool accepting_ = false;
    bool closedFinally_ = false;
    State state_ = State::Closed;
    std::atomic<int32_t> starts_{0};
};

// Says once per process, in words, that the GPU is not available: for a caller that asked for
// a GPU feature and goes on without it. Nothing else about a missing GPU is printed at the
// default level (the probes answer S_FALSE quietly).
inline void ReportGpuUnavailable() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        Tessary::DebugOutputF(
            "No GPU available (no accelerated OpenGL driver, or the GPU switched off): the GPU optical flow is "
            "not used\n");
}

class IOglFeatureProvider : public Tessary::IObjectProvider {
public:
    // S_OK available, S_FALSE not, 2 a known feature never offered.
    virtual HRESULT GetFeature(Tessary::IUnknown* service, const GUID& feature) = 0;
};

class IOglJobRunner : public Tessary::IObjectLock {
public:
    virtual HRESULT RunJob(COglJob* job) = 0;
};

class ICommonOglFeatureProvider : public IOglFeatureProvider {
public:
    virtual HRESULT Dispose() = 0;
    virtual HRESULT IsDisposed() = 0;
    virtual HRESULT RunJob(COglJob* job) = 0;
    virtual HRESULT LockObject(uint32_t mode) = 0;
    virtual HRESULT UnlockObject() = 0;
};

// The provider's internal view for tests and the flow object.
class OglFeatureProvider;
// Worker thread starts of a provider so far (worker 0 and 1 summed).
int32_t GetProviderWorkerStarts(ICommonOglFeatureProvider* provider);

void LinkOglFeatureProvider();

}  // namespace Orvane::Quillane::Gpu

namespace Orvane::Tessary {
template <>
struct InterfaceTraits<::Orvane::Quillane::Gpu::IOglFeatureProvider> {
    static constexpr const GUID& iid = ::Orvane::Quillane::Gpu::IID_IOglFeatureProvider;
};
template <>
struct InterfaceTraits<::Orvane::Quillane::Gpu::IOglJobRunner> {
    static constexpr const GUID& iid = ::Orvane::Quillane::Gpu::IID_IOglJobRunner;
};
template <>
struct InterfaceTraits<::Orvane::Quillane::Gpu::ICommonOglFeatureProvider> {
    static constexpr const GUID& iid = ::Orvane::Quillane::Gpu::IID_ICommonOglFeatureProvider;
};
}  // namespace Orvane::Tessary
