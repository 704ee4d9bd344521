// CommonTask: a handle on one background thread that runs an IThreadFunction.
#include <atomic>
#include <string>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Task.h"

namespace Orvane::Tessary {

namespace {

// The thread pointer doubles as the created state. It stays null until CreateByThreadFunction
// publishes a thread, and Start, Abort, Suspend, Resume, Join and GetTaskStatus answer
// E_ACCESSDENIED until then. Once set, it is cleared only by the destructor, so one task drives
// one thread for its whole life.
class CommonTask final : public TObject<ICommonTask, ITaskStatus, IAbortable, IAssignable, IDisposable, CObjectNameImpl,
                                        TClassInfoImpl<CommonTask>> {
public:
    static constexpr GUID kClassId = CLSID_CommonTask;
    static constexpr const char* kClassName = "CommonTask";

    CommonTask() = default;
    ~CommonTask() override;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(
            riid, ppv,
            {TESSARY_QI_ENTRY(ICommonTask), TESSARY_QI_ENTRY_VIA(ITask, ICommonTask), TESSARY_QI_ENTRY(ITaskStatus),
             TESSARY_QI_ENTRY(IAbortable), TESSARY_QI_ENTRY(IAssignable), TESSARY_QI_ENTRY(IDisposable),
             TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo)});
    }

    // ITask / ICommonTask
    HRESULT Start() override;
    HRESULT Abort() override;  // also IAbortable
    HRESULT Suspend() override;
    HRESULT Resume() override;
    HRESULT Join() override;
    HRESULT GetTaskStatus(int32_t* pStatus) override;
    HRESULT CreateFromThread(MacThread* pThread) override;
    HRESULT CreateByThreadFunction(IThreadFunction* pFunc, const char* name, int32_t priority, bool trace) override;

    // ITaskStatus
    HRESULT GetStatus() override;

    // IAssignable
    HRESULT Assign(const GUID& riid, IUnknown* object) override;

    // IDisposable
    HRESULT Dispose() override;
    HRESULT IsDisposed() override { return disposed_.load() ? S_OK : S_FALSE; }

private:
    static constexpr int32_t kStopLimit = 1;

    // Calls are refused from the start of Dispose, while the thread is still being stopped, and
    // not just once it has finished.
    bool Unusable() const { return disposed_.load() || disposing_.load(); }
    MacThread* Thread() const { return thread_.load(std::memory_order_acquire); }

    std::atomic<bool> disposed_{false};
    std::atomic<bool> disposing_{false};
    std::atomic<MacThread*> thread_{nullptr};
    // Held as a plain pointer without a reference, so whoever creates the task keeps the function
    // object alive for as long as the thread can run it.
    std::atomic<IThreadFunction*> function_{nullptr};
    // Owns one reference, given up when Assign replaces the object or in the destructor. Dispose
    // leaves it in place.
    IUnknown* assigned_ = nullptr;
    std::atomic<bool> aborted_{false};
    // Starts at -1 so that the first Abort computes -1 + 1 = 0, which is below kStopLimit, and is
    // admitted. A second Abort arriving before the first has counted down computes 0 + 1 = 1 and
    // is turned away from Stop.
    std::atomic<int32_t> stopCounter_{-1};
};

}  // namespace

// The body is empty, but a call to it makes the linker take this object file out of a static
// library, and the class registration below comes along with it.
void LinkCommonTask() {}

namespace {

#define TASK_CHECK_USABLE(operation) TESSARY_CHECK(!Unusable(), E_OBJECT_DISPOSED, operation)

CommonTask::~CommonTask() {
    if (MacThread* thread = thread_.exchange(nullptr)) thread->Release();  // waits for the thread
    // Comes after the thread's release, so the assigned object outlasts this task's hold on the
    // thread.
    if (assigned_) assigned_->Release();
}

// Creates the thread without running it; the function begins with Start. The name is applied first
// and then read back, so with a null or empty name the thread gets whatever name the object
// already has.
HRESULT CommonTask::CreateByThreadFunction(IThreadFunction* pFunc, const char* name, int32_t priority, bool trace) {
    try {
        TASK_CHECK_USABLE("CreateByThreadFunction");
        TESSARY_CHECK_POINTER(pFunc);
        // Tests the thread alone and not function_, so the call can be repeated after a thread
        // creation that failed.
        TESSARY_CHECK(Thread() == nullptr, E_ACCESSDENIED, "already created");
        if (name && *name) SetObjectName(name);
        function_.store(pFunc);
        std::string objectName;
        QueryObjectName(static_cast<IObjectName*>(this), objectName);
        MacThread* thread = CreateMacThread(objectName.c_str(), trace);
        TESSARY_CHECK(thread != nullptr, E_OUTOFMEMORY, "NewBackgroundThread");
        thread->SetPriority(priority);
        // Published last, and with release order to match the acquire in Thread(): a caller that
        // sees the pointer also sees function_ and the priority already set. A failure before this
        // line leaves the task uncreated.
        thread_.store(thread, std::memory_order_release);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Changes no state. The checks decide which error comes back, and a call that passes them all ends
// in E_NOTIMPL.
HRESULT CommonTask::CreateFromThread(MacThread* pThread) {
    try {
        TASK_CHECK_USABLE("CreateFromThread");
        TESSARY_CHECK_POINTER(pThread);
        TESSARY_CHECK(Thread() == nullptr && function_.load() == nullptr, E_ACCESSDENIED, "already created");
        // A bare thread brings no function to run: nothing here can drive it.
        TESSARY_THROW(E_NOTIMPL, "CreateFromThread");
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonTask::Start() {
    try {
        TASK_CHECK_USABLE("Start");
        MacThread* thread = Thread();
        TESSARY_CHECK(thread != nullptr, E_ACCESSDENIED, "not created");
        // CreateByThreadFunction stores a non-null function before it publishes the thread, so a
        // task that has a thread also has a function here.
        if (IThreadFunction* function = function_.load()) thread->Start(function, nullptr);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonTask::Abort() {
    try {
        TASK_CHECK_USABLE("Abort");
        MacThread* thread = Thread();
        TESSARY_CHECK(thread != nullptr, E_ACCESSDENIED, "not created");
        // A thread that has already ended counts as success, but aborted_ stays unset, so
        // GetStatus goes on answering S_FALSE for it and not E_ABORT.
        if (thread->GetStatus() == Status_Stopped) return S_OK;
        // One Abort at a time calls Stop.
        const bool admitted = stopCounter_.fetch_add(1) + 1 < kStopLimit;
        if (admitted) thread->Stop();
        stopCounter_.fetch_sub(1);
        // The status decides the answer, not the call to Stop, so a caller that was not admitted
        // also succeeds when the thread is already stopping.
        const int32_t status = thread->GetStatus();
        TESSARY_CHECK(status == Status_Stopping || status == Status_Stopped, E_FAIL, "Thread->Stop");
        aborted_.store(true);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonTask::Suspend() {
    try {
        TASK_CHECK_USABLE("Suspend");
        MacThread* thread = Thread();
        TESSARY_CHECK(thread != nullptr, E_ACCESSDENIED, "not created");
        TESSARY_CHECK(thread->Suspend(), E_FAIL, "Thread->Suspend");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonTask::Resume() {
    try {
        TASK_CHECK_USABLE("Resume");
        MacThread* thread = Thread();
        TESSARY_CHECK(thread != nullptr, E_ACCESSDENIED, "not created");
        TESSARY_CHECK(thread->Resume(), E_FAIL, "Thread->Resume");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Blocks until the thread ends and then reads how it ended. Only Status_Failed gives E_FAIL; an
// aborted thread still answers S_OK, so ask GetStatus to tell the two apart.
HRESULT CommonTask::Join() {
    try {
        TASK_CHECK_USABLE("Join");
        MacThread* thread = Thread();
        TESSARY_CHECK(thread != nullptr, E_ACCESSDENIED, "not created");
        thread->Join();
        const int32_t status = thread->GetStatus();
        TESSARY_TRACE(DebugLevel_Trace, "CommonTask::Join %s\n", GetThreadStatusName(status));
        return status == Status_Failed ? E_FAIL : S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonTask::GetTaskStatus(int32_t* pStatus) {
    try {
        TASK_CHECK_USABLE("GetTaskStatus");
        TESSARY_CHECK_POINTER(pStatus);
        MacThread* thread = Thread();
        TESSARY_CHECK(thread != nullptr, E_ACCESSDENIED, "not created");
        *pStatus = thread->GetStatus();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Folds the thread status and the abort mark into one HRESULT, where GetTaskStatus hands out the
// raw status. Before creation it answers E_NOT_STARTED instead of failing the check. A stopped
// thread, for example, gives E_ABORT after a successful Abort and S_FALSE when it ended without
// one.
HRESULT CommonTask::GetStatus() {
    try {
        TASK_CHECK_USABLE("GetStatus");
        MacThread* thread = Thread();
        if (!thread) return E_NOT_STARTED;
        const bool aborted = aborted_.load();
        switch (thread->GetStatus()) {
            case Status_Unknown:
            case Status_Ready:
                return E_NOT_STARTED;
            case Status_Running:
                return aborted ? E_ABORT : S_OK;
            case Status_Stopping:
            case Status_Stopped:
                return aborted ? E_ABORT : S_FALSE;
            case Status_Suspended:
                return E_PENDING;
            case Status_Failed:
                return E_FAIL;
            default:
                return E_UNEXPECTED;
        }
    }
    TESSARY_CATCH_RETURN
}

// Accepts an object under IID_IUnknown and only before creation, so the object cannot change under
// a thread that exists.
HRESULT CommonTask::Assign(const GUID& riid, IUnknown* object) {
    try {
        TASK_CHECK_USABLE("Assign");
        TESSARY_CHECK(object != nullptr, E_POINTER, "pUnk");
        TESSARY_CHECK(riid == IID_IUnknown, E_NOT_SUPPORTED_BY_INSTANCE, "rid");
        TESSARY_CHECK(Thread() == nullptr && function_.load() == nullptr, E_ACCESSDENIED, "already created");
        if (object == assigned_) return S_OK;
        // The new object is referenced and stored before the old one is released, so code run by
        // that release already finds the new one in assigned_.
        object->AddRef();
        IUnknown* old = assigned_;
        assigned_ = object;
        if (old) old->Release();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Stops the thread but keeps the pointer until the destructor, so a call that passed its check
// earlier still has a thread object to work on.
HRESULT CommonTask::Dispose() {
    try {
        // Raised before the stop, so a Start that arrives in the meantime is refused.
        disposing_.store(true);
        if (MacThread* thread = Thread()) thread->Stop();
        disposed_.store(true);
        disposing_.store(false);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

#undef TASK_CHECK_USABLE

}  // namespace

TESSARY_REGISTER_CLASS(CommonTask, CLSID_CommonTask, "CommonTask")

}  // namespace Orvane::Tessary
