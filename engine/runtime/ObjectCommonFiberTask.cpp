// CommonFiberTask: runs its step function once per Perform on the caller's thread; the
// step's result becomes the task's status, and 0 or 0x8000000A leave it ready for more.
#include <atomic>
#include <mutex>

#include "runtime/ComServer.h"
#include "runtime/GlobalLock.h"
#include "runtime/Task.h"

namespace Orvane::Tessary {

namespace {

// Life runs from E_NOT_STARTED through one successful CreateByFunction to repeated Perform calls,
// until the step gives a final status, Abort sets E_ABORT or Dispose ends the object. The step
// runs outside lock_.
class CommonFiberTask final : public TObject<ICommonFiberTask, ITaskStatus, IAbortable, IPerformable, IDisposable,
                                             IAssignable, CObjectNameImpl, TClassInfoImpl<CommonFiberTask>> {
public:
    static constexpr GUID kClassId = CLSID_CommonFiberTask;
    static constexpr const char* kClassName = "CommonFiberTask";

    CommonFiberTask() = default;
    ~CommonFiberTask() override;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(
            riid, ppv,
            {TESSARY_QI_ENTRY(ICommonFiberTask), TESSARY_QI_ENTRY_VIA(IFiberTask, ICommonFiberTask),
             TESSARY_QI_ENTRY(ITaskStatus), TESSARY_QI_ENTRY(IAbortable), TESSARY_QI_ENTRY(IPerformable),
             TESSARY_QI_ENTRY(IDisposable), TESSARY_QI_ENTRY(IAssignable), TESSARY_QI_ENTRY(IObjectName),
             TESSARY_QI_ENTRY(IClassInfo)});
    }

    // IFiberTask (Perform, Abort and GetStatus also answer IPerformable, IAbortable, ITaskStatus)
    HRESULT Perform() override;
    HRESULT Abort() override;
    HRESULT GetStatus() override { return status_.load(std::memory_order_acquire); }
    HRESULT Start() override;
    HRESULT CreateByFunction(void* context, FiberTaskFunction func) override;

    // IAssignable
    HRESULT Assign(const GUID& riid, IUnknown* object) override;

    // IDisposable
    HRESULT Dispose() override;
    HRESULT IsDisposed() override { return disposed_.load() ? S_OK : S_FALSE; }

private:
    // disposing_ covers the time while Dispose is still working, so new calls are turned away
    // before disposed_ is set.
    bool Unusable() const { return disposed_.load() || disposing_.load(); }
    int32_t RunStep();

    std::atomic<bool> disposed_{false};
    std::atomic<bool> disposing_{false};
    CSpinWord lock_;  // orders status changes: an Abort during a step is never lost
    std::atomic<int32_t> status_{E_NOT_STARTED};
    // Set by CreateByFunction and never cleared; its release store publishes function_ and
    // context_ to a thread that reads it with acquire.
    std::atomic<bool> performable_{false};
    int32_t creationKind_ = 0;
    void* context_ = nullptr;
    FiberTaskFunction function_ = nullptr;
    IUnknown* assigned_ = nullptr;
};

}  // namespace

// Empty but externally visible: a reference to it is enough to make a linker take this object file
// out of a static library, and with it the registration at the bottom.
void LinkCommonFiberTask() {}

namespace {

#define FIBER_CHECK_USABLE(operation) TESSARY_CHECK(!Unusable(), E_OBJECT_DISPOSED, operation)

CommonFiberTask::~CommonFiberTask() {
    if (assigned_) assigned_->Release();
}

HRESULT CommonFiberTask::CreateByFunction(void* context, FiberTaskFunction func) {
    try {
        TESSARY_CHECK_POINTER(func);
        FIBER_CHECK_USABLE("CreateByFunction");
        std::lock_guard<CSpinWord> guard(lock_);
        // Checked under lock_, so of two racing calls only one can create. creationKind_ never
        // returns to 0, so a task can't be given a second function, even after it has finished.
        TESSARY_CHECK(creationKind_ == 0, E_ACCESSDENIED, "Already created");
        const int32_t status = status_.load();
        TESSARY_CHECK(status == E_NOT_STARTED || status == E_ABORT || status == 1, E_FAIL, "InternalStart");
        status_.store(S_OK);
        creationKind_ = 1;
        function_ = func;
        context_ = context;
        performable_.store(true, std::memory_order_release);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Starts no thread and changes no state: it only confirms that CreateByFunction has succeeded. The
// work happens in Perform.
HRESULT CommonFiberTask::Start() {
    try {
        FIBER_CHECK_USABLE("Start");
        TESSARY_CHECK(performable_.load(std::memory_order_acquire), E_ACCESSDENIED,
                      "Not Start-able; use CreateXY() first");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// One step; the step's own framework exception becomes its result.
int32_t CommonFiberTask::RunStep() {
    if (creationKind_ != 1) return E_UNEXPECTED;
    try {
        return function_(context_);
    } catch (IException* e) {
        return HandleException(e, SourceLocation{__FILE__, __LINE__, "InternalPerform"});
    }
}

HRESULT CommonFiberTask::Perform() {
    try {
        FIBER_CHECK_USABLE("Perform");
        TESSARY_CHECK(performable_.load(std::memory_order_acquire), E_NOT_STARTED, "Instance not started: see Start()");
        // Holds the task through the step, which might drop the last outside reference; the code
        // after RunStep still touches lock_ and status_.
        ComPtr<IUnknown> keepAlive(GetIdentity());

        int32_t status = status_.load(std::memory_order_acquire);
        // Only the local copy changes. A stored E_PENDING thus runs the step again like S_OK,
        // while a status such as 1 skips it and is returned again by later calls.
        if (status == E_PENDING) status = S_OK;
        int32_t result = status;
        if (status == S_OK) {
            const int32_t stepResult = RunStep();
            // Taken only after the step has returned, so the step itself or another thread can
            // call Abort meanwhile without waiting on it. The status is read again because the
            // copy above may be stale by now.
            std::lock_guard<CSpinWord> guard(lock_);
            if (status_.load() == E_ABORT) {
                result = E_ABORT;  // aborted while the step ran
            } else {
                status_.store(stepResult, std::memory_order_release);
                result = stepResult;
            }
        }
        // E_PENDING and E_ABORT are failure codes but normal outcomes, so they skip the throw.
        // Another failure stays in status_, and later calls report it without running the step.
        if (result >= 0 || result == E_PENDING || result == E_ABORT) return result;
        TESSARY_THROW(result, "Perform");
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonFiberTask::Abort() {
    try {
        FIBER_CHECK_USABLE("Abort");
        std::lock_guard<CSpinWord> guard(lock_);
        const int32_t status = status_.load();
        // A settled failure is kept, but a positive final status is still replaced. A running step
        // isn't interrupted: Perform finds E_ABORT afterwards and discards the step's result.
        if (status == E_PENDING || status >= 0) status_.store(E_ABORT, std::memory_order_release);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonFiberTask::Assign(const GUID& riid, IUnknown* object) {
    try {
        FIBER_CHECK_USABLE("Assign");
        TESSARY_CHECK(object != nullptr, E_POINTER, "pUnk");
        TESSARY_CHECK(riid == IID_IUnknown, E_NOT_SUPPORTED_BY_INSTANCE, "rid");
        TESSARY_CHECK(!performable_.load(std::memory_order_acquire), E_ACCESSDENIED, "Not allowed after Create");
        // Assigning the same object again keeps the single reference. For a new one, the old
        // object is released last, when assigned_ no longer points to it.
        if (object == assigned_) return S_OK;
        object->AddRef();
        IUnknown* old = assigned_;
        assigned_ = object;
        if (old) old->Release();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonFiberTask::Dispose() {
    try {
        disposing_.store(true);
        {
            std::lock_guard<CSpinWord> guard(lock_);
            status_.store(E_OBJECT_DISPOSED, std::memory_order_release);
        }
        if (IUnknown* old = assigned_) {
            assigned_ = nullptr;
            old->Release();
        }
        // This order leaves no gap: if disposing_ were cleared first, Unusable would answer false
        // for a moment.
        disposed_.store(true);
        disposing_.store(false);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

#undef FIBER_CHECK_USABLE

}  // namespace

TESSARY_REGISTER_CLASS(CommonFiberTask, CLSID_CommonFiberTask, "CommonFiberTask")

}  // namespace Orvane::Tessary
