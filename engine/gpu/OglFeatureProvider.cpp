/*
 * Runs GL work on two lazily started worker threads and offers, through a registered COM-style
 * object, the TV-L1 and KLT features that depend on them. A caller's job goes through RunJob to a
 * worker's queue, runs on that worker's thread with its GL context current, and hands its result
 * back to the blocked caller. The first question about a feature runs a probe job on worker 0, and
 * the answer is cached for the provider's life. Both workers share one transfer lock and take
 * turns under the process's driver lock. Disposal is final: it closes both workers, and later
 * requests for objects, features, jobs or locks are refused.
 */
#include "gpu/OglFeatureProvider.h"

#include <pthread.h>

#include <memory>
#include <system_error>

#include "gpu/GpuBase.h"
#include "gpu/OglKLT.h"
#include "gpu/OglOpticalFlowTVL1.h"
#include "gpu/OglSystemContext.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Envarc.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane::Gpu {

using namespace Tessary;

namespace {
// Each level is a single bit and the observer level is a mask of them, so a level of 0x50 lets
// warnings (0x10) and errors (0x40) through and nothing else from this list.
constexpr uint32_t kTrace = 0x01, kInfo = 0x04, kWarning = 0x10, kError = 0x40;

// The text is passed as an argument to "%s" and not as the format, so a percent sign in it is
// printed as it stands.
void Print(uint32_t mask, const char* text) {
    if (GetGlobalObserverLevel() & mask) DebugOutputPrint(mask, nullptr, "%s", text);
}
}  // namespace

// ---- COglTransferLock ----

void COglTransferLock::Acquire() {
    try {
        mutex_.lock();
    } catch (const std::system_error&) {
        TESSARY_THROW(E_FAIL, "TransferLock");
    }
}

// ---- COglWorker ----

std::mutex& GLDriverLock() {
    // A function-local static is built on the first call, even when two workers make that call at
    // once.
    static std::mutex lock;
    return lock;
}

namespace {
// Holds the environment's driver lock, when it has one, for a scope.
class DriverLockScope {
public:
    explicit DriverLockScope(std::mutex* lock) : lock_(lock) {
        if (lock_) lock_->lock();
    }
    ~DriverLockScope() {
        if (lock_) lock_->unlock();
    }
    // A copy would unlock the same mutex a second time.
    DriverLockScope(const DriverLockScope&) = delete;
    DriverLockScope& operator=(const DriverLockScope&) = delete;

private:
    std::mutex* lock_;
};
}  // namespace

// Each call makes its own record, so two workers never share a context. The two lambdas share it
// through a shared_ptr because std::function needs copyable callables, which a captured unique_ptr
// would rule out.
COglWorker::Environment COglWorker::GLEnvironment() {
    // The context record lives with the thread: one per thread, made and deleted on it.
    auto record = std::make_shared<std::unique_ptr<COglSystemContextOsx>>();
    Environment env;
    env.enter = [record](COglThreadContext& ctx) -> HRESULT {
        auto context = std::make_unique<COglSystemContextOsx>();
        const HRESULT hr = context->Create();
        // The record is filled only on success. After a failure the local context is destroyed on
        // return, and leave, which the worker still calls, finds an empty record and null
        // services.
        if (hr < 0) {
            // No context is no error: the features are reported as not available, and a caller
            // that asks for one says so (ReportGpuUnavailable).
            Print(kInfo, "SystemContext.Create failed\n");
            return E_FAIL;
        }
        *record = std::move(context);
        ctx.tvl1Service = NewTVL1Service();
        ctx.kltService = NewKLTService();
        return S_OK;
    };
    env.leave = [record](COglThreadContext& ctx) {
        // Cached GPU contexts go while the GL context is still current.
        DeleteTVL1Service(ctx.tvl1Service);
        ctx.tvl1Service = nullptr;
        DeleteKLTService(ctx.kltService);
        ctx.kltService = nullptr;
        record->reset();
    };
    env.driverLock = &GLDriverLock();
    return env;
}

COglWorker::COglWorker(COglTransferLock* lock, Environment environment)
    : lock_(lock), environment_(std::move(environment)) {}

COglWorker::~COglWorker() { Close(true); }

bool COglWorker::IsRunning() {
    std::lock_guard<std::mutex> q(queueMutex_);
    return state_ == State::Running;
}

// Starts the thread if it is not running and waits until enter has succeeded or failed. openMutex_
// is held throughout, so concurrent callers get one thread between them and Close cannot slip into
// the middle of a start.
HRESULT COglWorker::Open() {
    std::lock_guard<std::mutex> guard(openMutex_);
    {
        std::unique_lock<std::mutex> q(queueMutex_);
        if (closedFinally_) return E_ABORT;
        if (state_ == State::Running) return S_OK;
    }
    if (thread_.joinable()) thread_.join();  // a thread that ended on its own
    Print(kInfo, "Create Worker Thread\n");
    {
        // Set before the thread exists: set afterwards, it could overwrite the Running or Failed
        // that the new thread reports.
        std::lock_guard<std::mutex> q(queueMutex_);
        state_ = State::Starting;
        accepting_ = true;
    }
    try {
        thread_ = std::thread([this] { ThreadFunc(); });
    } catch (const std::system_error&) {
        // No thread came into being, so the state goes back to Closed and a later Open may try
        // again.
        std::lock_guard<std::mutex> q(queueMutex_);
        state_ = State::Closed;
        accepting_ = false;
        return E_FAIL;
    }
    // Counts threads actually created, including one whose enter then fails.
    starts_.fetch_add(1);
    pthread_setname_np(thread_.native_handle(), "COglWorker");
    std::unique_lock<std::mutex> q(queueMutex_);
    changed_.wait(q, [this] { return state_ != State::Starting; });
    // The only other state possible here is Failed. The join waits for the thread's leave call,
    // and the next Open starts a fresh thread.
    if (state_ != State::Running) {
        q.unlock();
        thread_.join();
        Print(kInfo, "COglWorker::Open: Thread Status\n");
        return E_FAIL;
    }
    return S_OK;
}

void COglWorker::Close(bool finally) {
    std::lock_guard<std::mutex> guard(openMutex_);
    {
        // The flag changes under queueMutex_, so the thread cannot test it, miss the notification
        // below and then sleep for good.
        std::lock_guard<std::mutex> q(queueMutex_);
        if (finally) closedFinally_ = true;
        accepting_ = false;
    }
    wake_.notify_all();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // closed from one of its own jobs: the loop ends after that job
        return;
    }
    Print(kInfo, "Closing Worker Thread\n");
    thread_.join();  // waits for the running job
    Print(kInfo, "Worker Thread closed\n");
}

// Queues the job and blocks until the thread has completed it. The message lives on this stack
// frame and is linked into the queue directly, so this must not return before done is set. A job
// must not call Run on its own worker, because the thread would be waiting for itself.
HRESULT COglWorker::Run(COglJob* job, const char* label) {
    if (!job) return E_POINTER;
    const HRESULT opened = Open();
    if (opened < 0) return opened;
    Message m{job, label, E_ABORT, false, nullptr};
    {
        std::lock_guard<std::mutex> q(queueMutex_);
        if (!accepting_) return E_ABORT;  // closed between Open and here
        if (tail_)
            tail_->next = &m;
        else
            head_ = &m;
        tail_ = &m;
    }
    // One wake-up is enough, since the worker thread is the only waiter on wake_.
    wake_.notify_one();
    std::unique_lock<std::mutex> q(queueMutex_);
    // The thread completes every message it took or drained before it leaves, so the message
    // is out of the queue when this returns.
    changed_.wait(q, [&m] { return m.done; });
    return m.result;
}

// Life of the worker thread: enter, report the outcome to Open, serve the queue until closed,
// abort what is left, leave. The context is a local here, so the services in it last exactly as
// long as the thread.
void COglWorker::ThreadFunc() {
    if (GetGlobalObserverLevel() & kTrace) DebugOutputPrint(kTrace, nullptr, "Enter Worker Thread\n");
    COglThreadContext context;
    context.transferLock = lock_;
    HRESULT entered = E_FAIL;
    try {
        DriverLockScope driver(environment_.driverLock);
        entered = environment_.enter ? environment_.enter(context) : S_OK;
    } catch (IException* e) {
        entered = HandleException(e, TESSARY_HERE);
    } catch (...) {
        entered = E_FAIL;
    }
    {
        std::lock_guard<std::mutex> q(queueMutex_);
        state_ = entered < 0 ? State::Failed : State::Running;
        // With no loop to serve the queue, a message added now would never complete, so Run must
        // be turned away.
        if (entered < 0) accepting_ = false;
    }
    changed_.notify_all();
    if (entered < 0) {
        // leave also follows a failed enter, so an environment's leave has to cope with a context
        // that was only partly set up.
        DriverLockScope driver(environment_.driverLock);
        if (environment_.leave) environment_.leave(context);
        return;
    }
    std::unique_lock<std::mutex> q(queueMutex_);
    for (;;) {
        wake_.wait(q, [this] { return head_ != nullptr || !accepting_; });
        // Closing takes priority over waiting work. With A running and B and C queued when Close
        // is called, A finishes normally while B and C get E_ABORT below.
        if (!accepting_) break;
        Message* m = head_;
        head_ = m->next;
        if (!head_) tail_ = nullptr;
        // The queue is unlocked while the job runs, so other callers can add messages and Close
        // can set its flag.
        q.unlock();
        ResetGLErrorLatch();
        HRESULT result;
        try {
            DriverLockScope driver(environment_.driverLock);
            result = m->job->ThreadFunc(&context);
        } catch (IException* e) {
            result = HandleException(e, TESSARY_HERE);
        } catch (const std::bad_alloc&) {
            result = HandleOutOfMemory(TESSARY_HERE);
        }
        q.lock();
        // Once done is set and the lock is released, the caller may return and its message is
        // gone, so m must not be touched after the wait at the top of the loop. All waiters are
        // notified because each one watches its own message.
        m->result = result;
        m->done = true;
        changed_.notify_all();
    }
    // Queued requests complete without running.
    for (Message* m = head_; m;) {
        // The lock is held through the whole walk, so no caller can wake and drop its message
        // while the list still links to it.
        Message* next = m->next;
        m->result = E_ABORT;
        m->done = true;
        m = next;
    }
    head_ = tail_ = nullptr;
    state_ = State::Closed;
    changed_.notify_all();
    q.unlock();
    {
        DriverLockScope driver(environment_.driverLock);
        if (environment_.leave) environment_.leave(context);
    }
    Print(kTrace, "Leave Worker Thread\n");
}

// ---- OglFeatureProvider ----

class OglFeatureProvider final
    : public TObject<ICommonOglFeatureProvider, IOglJobRunner, IDisposable, TClassInfoImpl<OglFeatureProvider>,
                     CObjectNameImpl> {
public:
    static constexpr GUID kClassId = CLSID_OglFeatureProvider;
    static constexpr const char* kClassName = "OglFeatureProvider";

    // Building the workers starts no thread; that waits for the first job or probe.
    OglFeatureProvider() : worker0_(&transferLock_), worker1_(&transferLock_) {}
    ~OglFeatureProvider() override {
        // Joins both threads while every member still exists; an ended worker makes Close return
        // at once, so this is harmless after Dispose.
        worker1_.Close(true);
        worker0_.Close(true);
    }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(
            riid, ppv,
            {TESSARY_QI_ENTRY(ICommonOglFeatureProvider), TESSARY_QI_ENTRY_VIA(IOglFeatureProvider, ICommonOglFeatureProvider),
             TESSARY_QI_ENTRY_VIA(IObjectProvider, ICommonOglFeatureProvider), TESSARY_QI_ENTRY(IOglJobRunner),
             TESSARY_QI_ENTRY_VIA(IObjectLock, IOglJobRunner), TESSARY_QI_ENTRY(IDisposable), TESSARY_QI_ENTRY(IClassInfo),
             TESSARY_QI_ENTRY(IObjectName)});
    }

    HRESULT GetObject(IUnknown* /*service*/, const GUID& iid, void** ppv) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            TESSARY_CHECK(!Gone(), E_OBJECT_DISPOSED, "GetObject");
            // Either TV-L1 id yields the same class, returned as an IOpticalFlowTVL1 pointer.
            if (iid == IID_IOpticalFlowTVL1 || iid == IID_IOglOpticalFlowTVL1) {
                if (!CheckV3DTVL1Feature()) ReportGpuUnavailable();
                TESSARY_CHECK(CheckV3DTVL1Feature(), E_NOT_SUPPORTED_BY_INSTANCE, "V3DTVL1Feature");
                TESSARY_CHECK_HR(CreateClassObject(CLSID_OglOpticalFlowTVL1, IID_IOpticalFlowTVL1, ppv),
                                 "CreateOglOpticalFlowTVL1");
                return S_OK;
            }
            if (iid == IID_IOglKLT) {
                if (!CheckV3DKLTFeature()) ReportGpuUnavailable();
                TESSARY_CHECK(CheckV3DKLTFeature(), E_NOT_SUPPORTED_BY_INSTANCE, "V3DKLTFeature");
                TESSARY_CHECK_HR(CreateClassObject(CLSID_OglKLT, IID_IOglKLT, ppv), "CreateOglKLT");
                return S_OK;
            }
            return E_NOT_SUPPORTED_BY_INSTANCE;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetFeature(IUnknown* /*service*/, const GUID& iid) override {
        try {
            TESSARY_CHECK(!Gone(), E_OBJECT_DISPOSED, "GetFeature");
            if (iid == IID_IOpticalFlowTVL1 || iid == IID_IOglOpticalFlowTVL1) return CheckV3DTVL1Feature() ? S_OK : S_FALSE;
            if (iid == IID_IOglKLT) return CheckV3DKLTFeature() ? S_OK : S_FALSE;
            // 2 and S_FALSE are both non-negative, so a caller has to compare with S_OK and not
            // just test the sign.
            if (iid == OglFeatureId_Unsupported) return 2;
            TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "iid");
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT RunJob(COglJob* job) override {
        try {
            TESSARY_CHECK(job != nullptr, E_POINTER, "pJob");
            TESSARY_CHECK(!Gone(), E_OBJECT_DISPOSED, "RunJob");
            const uint32_t w = static_cast<uint32_t>(job->worker);
            // 0 and 1 are used as they are and other values go by parity: 4 gives worker 0, 5
            // gives worker 1, and -1, cast to 0xFFFFFFFF, gives worker 1.
            const uint32_t index = w <= 1 ? w : (w & 1u);
            return (index == 0 ? worker0_ : worker1_).Run(job, "OglFeatureProvider");
        }
        TESSARY_CATCH_RETURN
    }

    // While a lock is held, Dispose refuses to run. The lock is recursive, so one thread may take
    // it repeatedly, with one UnlockObject for each; the mode is ignored.
    HRESULT LockObject(uint32_t /*mode*/) override {
        try {
            TESSARY_CHECK(!Gone(), E_OBJECT_DISPOSED, "LockObject: OglFeatureProvider is disposed");
            try {
                objectLock_.lock();
            } catch (const std::system_error&) {
                return E_FAIL;
            }
            lockCount_.fetch_add(1);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT UnlockObject() override {
        // Must run on the thread that took the lock, as a recursive_mutex may only be unlocked by
        // its owner.
        lockCount_.fetch_sub(1);
        objectLock_.unlock();
        return S_OK;
    }

    HRESULT Dispose() override {
        std::lock_guard<std::mutex> guard(disposeMutex_);
        // A held lock makes Dispose fail at once instead of waiting, even when the caller itself
        // holds it.
        if (lockCount_.load() > 0) {
            Print(kError, "Dispose failed, because OglFeatureProvider is locked\n");
            return E_ACCESSDENIED;
        }
        if (disposed_.load()) return S_OK;
        // From here new calls are refused, while IsDisposed still answers S_FALSE until both
        // workers have closed.
        disposing_.store(true);
        worker1_.Close(true);
        worker0_.Close(true);
        // Set before disposing_ is cleared, so Gone() has no moment in between at which it is
        // false.
        disposed_.store(true);
        disposing_.store(false);
        return S_OK;
    }

    HRESULT IsDisposed() override { return disposed_.load() ? S_OK : S_FALSE; }

    int32_t WorkerStarts() const { return worker0_.StartCount() + worker1_.StartCount(); }

private:
    bool Gone() const { return disposed_.load() || disposing_.load(); }

    bool CheckV3DTVL1Feature() {
        const int32_t known = tvl1State_.load();
        if (known != 0) return known > 0;
        std::lock_guard<std::mutex> guard(probeMutex_);  // one probe for concurrent first calls
        // Another thread may have finished the probe while this one waited for the mutex.
        if (tvl1State_.load() != 0) return tvl1State_.load() > 0;
        if (!IsEnvarcGpuEnabled()) {
            Print(kWarning, "GPU disabled by Envarc - CV3DTVL1Feature not available\n");
            tvl1State_.store(-1);
            return false;
        }
        const HRESULT hr = RunTVL1FeatureProbe(worker0_);
        if (hr < 0) {
            Print(kWarning, "CheckV3DTVL1Feature: False\n");
            // A failed probe is remembered like a good one, so the GPU is not tried again by this
            // provider.
            tvl1State_.store(-1);
        } else {
            Print(kInfo, "CheckV3DTVL1Feature: True\n");
            tvl1State_.store(1);
        }
        return tvl1State_.load() > 0;
    }

    // The probe builds the KLT probe context on worker 0 (so its kernels compile once); with
    // the GPU off in Envarc no context is ever made.
    bool CheckV3DKLTFeature() {
        const int32_t known = kltState_.load();
        if (known != 0) return known > 0;
        // The mutex is shared with the TV-L1 check, so the two probes never overlap, but each
        // feature keeps its own answer.
        std::lock_guard<std::mutex> guard(probeMutex_);
        if (kltState_.load() != 0) return kltState_.load() > 0;
        if (!IsEnvarcGpuEnabled()) {
            Print(kWarning, "GPU disabled by Envarc - CV3DKLTFeature not available\n");
            kltState_.store(-1);
            return false;
        }
        const HRESULT hr = RunKLTFeatureProbe(worker0_);
        if (hr < 0) {
            Print(kWarning, "CheckV3DKLTFeature: False\n");
            kltState_.store(-1);
        } else {
            Print(kInfo, "CheckV3DKLTFeature: True\n");
            kltState_.store(1);
        }
        return kltState_.load() > 0;
    }

    std::atomic<bool> disposed_{false};
    std::atomic<bool> disposing_{false};
    std::mutex disposeMutex_;
    std::recursive_mutex objectLock_;
    // Locks currently held, with recursive ones counted separately.
    std::atomic<int32_t> lockCount_{0};
    // Declared before the workers, which keep a pointer to it, so it is destroyed after them.
    COglTransferLock transferLock_;
    COglWorker worker0_;
    COglWorker worker1_;
    // 0 means not probed yet, 1 available, -1 not available.
    std::atomic<int32_t> tvl1State_{0};
    std::atomic<int32_t> kltState_{0};
    std::mutex probeMutex_;
};

int32_t GetProviderWorkerStarts(ICommonOglFeatureProvider* provider) {
    // The cast is unchecked: the pointer must come from an OglFeatureProvider. Null gives 0.
    return provider ? static_cast<OglFeatureProvider*>(provider)->WorkerStarts() : 0;
}

// Calling this from elsewhere makes the linker keep this object file when it sits in a static
// library, and with it the registrations below.
void LinkOglFeatureProvider() {}

}  // namespace Orvane::Quillane::Gpu

TESSARY_REGISTER_CLASS(Orvane::Quillane::Gpu::OglFeatureProvider, Orvane::Quillane::Gpu::CLSID_OglFeatureProvider,
                       "OglFeatureProvider")

namespace {
::Orvane::Tessary::BootstrapRegistrationNode gOglProviderBootstrap{
    nullptr, &Orvane::Quillane::Gpu::CLSID_OglFeatureProvider, &Orvane::Quillane::Gpu::CATID_OglFeatureProvider,
    &Orvane::Tessary::GUID_Null, "Ogl FeatureProvider (OpticalFlow)"};
// The comma expression pushes the node during static initialisation and yields true. The node is
// defined above it and so is initialised first.
const bool gOglProviderBootstrapPushed =
    (::Orvane::Tessary::PushBootstrapRegistration(&gOglProviderBootstrap), true);
}  // namespace
