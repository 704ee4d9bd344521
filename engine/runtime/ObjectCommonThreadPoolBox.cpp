// CommonThreadPoolBox and CommonThreadPoolBox2: one class under two class ids, each
// owning one thread pool, made on first use.
#include <atomic>
#include <mutex>
#include <string>

#include "runtime/ComServer.h"
#include "runtime/GlobalLock.h"
#include "runtime/ThreadPoolBox.h"

namespace Orvane::Tessary {

namespace {

// The pool comes either from Create0 or Create1, with the caller's settings, or from the first
// GetThreadPool, with defaults. Whichever is first wins, and the pool then stays until the box is
// destroyed.
class CommonThreadPoolBox final
    : public TObject<ICommonThreadPoolBox, CObjectNameImpl, TClassInfoImpl<CommonThreadPoolBox>> {
public:
    static constexpr GUID kClassId = CLSID_CommonThreadPoolBox;
    static constexpr const char* kClassName = "CommonThreadPoolBox";

    // The facade just stores the pointer here, so passing it while the box is still being built
    // does no harm.
    CommonThreadPoolBox() : facade_(this) {}
    ~CommonThreadPoolBox() override;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(
            riid, ppv,
            {TESSARY_QI_ENTRY(ICommonThreadPoolBox), TESSARY_QI_ENTRY_VIA(IThreadPoolBox, ICommonThreadPoolBox),
             TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo)});
    }

    HRESULT GetThreadPool(IThreadPool** ppThreadPool) override;
    HRESULT Create0(int32_t count, const char* name, bool trace) override;
    HRESULT Create1(int32_t count, const char* name, bool trace, int32_t priority) override;

private:
    // The borrowed face of the pool: forwards everything but Release and SetPriority,
    // which the box's owner alone may do.
    class CFacade final : public IThreadPool {
    public:
        explicit CFacade(CommonThreadPoolBox* box) : box_(box) {}
        HRESULT Release() override;
        // Pool() is not null here, because GetThreadPool hands out the facade only after a pool
        // has been published.
        int32_t GetThreadCount() override { return box_->Pool()->GetThreadCount(); }
        bool SetTrace(bool on) override { return box_->Pool()->SetTrace(on); }
        HRESULT SetPriority(int32_t priority) override;
        int32_t Perform(IThreadFunction* job, uint8_t* abortFlag, bool symmetric, const char* name,
                        uint32_t threads) override {
            return box_->Pool()->Perform(job, abortFlag, symmetric, name, threads);
        }

    private:
        // A plain back pointer that keeps nothing alive: a borrowed facade is valid only as long
        // as its box.
        CommonThreadPoolBox* box_;
    };

    CThreadPool* Pool() const { return pool_.load(std::memory_order_acquire); }
    std::string ObjectName();
    HRESULT CreatePool(int32_t count, const char* name, bool trace, int32_t priority);

    // Serializes the making of the pool. Readers do not take it; they rely on the acquire load in
    // Pool().
    CSpinWord lock_;
    CFacade facade_;
    std::atomic<CThreadPool*> pool_{nullptr};
};

}  // namespace

void LinkCommonThreadPoolBox() {}

namespace {

CommonThreadPoolBox::~CommonThreadPoolBox() {
    if (CThreadPool* pool = pool_.exchange(nullptr)) pool->Release();
}

std::string CommonThreadPoolBox::ObjectName() {
    std::string name;
    QueryObjectName(static_cast<IObjectName*>(this), name);
    return name;
}

// Lends out the facade and adds no reference, so the caller has nothing to release. The default
// pool gets -1 as its count, tracing off and priority 0.
HRESULT CommonThreadPoolBox::GetThreadPool(IThreadPool** ppThreadPool) {
    try {
        TESSARY_CHECK_POINTER(ppThreadPool);
        if (!Pool()) {
            std::lock_guard<CSpinWord> guard(lock_);
            // Tested again under the lock, since another thread may have made the pool while this
            // one was waiting for it.
            if (!Pool()) {
                CThreadPool* pool = CreateThreadPool(-1, ObjectName().c_str(), false, 0);
                TESSARY_CHECK(pool != nullptr, E_FAIL, "Create Threads failed");
                pool_.store(pool, std::memory_order_release);
            }
        }
        *ppThreadPool = &facade_;
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Throws on failure and leaves the conversion to Create0 and Create1; the guard frees the lock on
// the way out. After a GetThreadPool call has made the default pool, this answers E_ACCESSDENIED,
// so settings must be given first.
HRESULT CommonThreadPoolBox::CreatePool(int32_t count, const char* name, bool trace, int32_t priority) {
    std::lock_guard<CSpinWord> guard(lock_);
    TESSARY_CHECK(Pool() == nullptr, E_ACCESSDENIED, "Already created");
    // Set before the pool is made, because ObjectName() reads it back for the pool's name. Without
    // a name the object's present one is used.
    if (name && *name) SetObjectName(name);
    CThreadPool* pool = CreateThreadPool(count, ObjectName().c_str(), trace, priority);
    TESSARY_CHECK(pool != nullptr, E_FAIL, "Create Threads failed");
    // Stored only after the null check, so a failed creation leaves the box empty and a later call
    // can try again.
    pool_.store(pool, std::memory_order_release);
    return S_OK;
}

HRESULT CommonThreadPoolBox::Create0(int32_t count, const char* name, bool trace) {
    try {
        return CreatePool(count, name, trace, 0);
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonThreadPoolBox::Create1(int32_t count, const char* name, bool trace, int32_t priority) {
    try {
        return CreatePool(count, name, trace, priority);
    }
    TESSARY_CATCH_RETURN
}

// Refused operations report and answer their code: an exception must not escape into a
// worker job or an exported function.
HRESULT CommonThreadPoolBox::CFacade::Release() {
    try {
        TESSARY_THROW(E_UNEXPECTED, "IThreadPool::Release forbidden");
    }
    TESSARY_CATCH_RETURN
}

HRESULT CommonThreadPoolBox::CFacade::SetPriority(int32_t /*priority*/) {
    try {
        TESSARY_THROW(E_UNEXPECTED, "IThreadPool::SetPriority forbidden");
    }
    TESSARY_CATCH_RETURN
}

}  // namespace

// Both class ids build the same class. The class name is the same in the two lines, so the second
// argument is what sets the registrations apart.
TESSARY_REGISTER_CLASS_TAG(CommonThreadPoolBox, CommonThreadPoolBox1, CLSID_CommonThreadPoolBox, "CommonThreadPoolBox")
TESSARY_REGISTER_CLASS_TAG(CommonThreadPoolBox, CommonThreadPoolBox2, CLSID_CommonThreadPoolBox2,
                           "CommonThreadPoolBox2")

}  // namespace Orvane::Tessary
