/*
 * Borrows two thread pools from shared box objects on first demand and keeps the plain pointers in
 * atomics. Both public functions go through Validate, which looks at the atomic without a lock,
 * looks again under the level's mutex, and only then calls FetchPool. ForgetPools, registered as a
 * shutdown hook before the fetch, takes both mutexes and clears both pointers.
 */
#include "media/ThreadPoolBoxes.h"

#include <mutex>

#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/ThreadPoolBox.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

std::atomic<IThreadPool*> gThreadPoolLevel1{nullptr};
std::atomic<IThreadPool*> gThreadPoolLevel2{nullptr};

namespace {

// One lock per level: concurrent first calls publish one pool, and a failed attempt
// leaves the reference null for the next caller.
std::mutex gLevel1Mutex;
std::mutex gLevel2Mutex;

IThreadPool* FetchPool(const GUID& clsid, const char* createText) {
    IGlobalSingleton* singleton = GetGlobalSingleton();
    TESSARY_CHECK(singleton != nullptr, E_ACCESSDENIED, createText);
    ComPtr<IThreadPoolBox> box;
    const HRESULT hr = singleton->GetClassObject(clsid, IID_IThreadPoolBox, box.PutVoid());
    // A success code with a null box is also a failure and becomes E_POINTER.
    if (hr < 0 || !box) TESSARY_THROW(hr < 0 ? hr : E_POINTER, createText);
    IThreadPool* pool = nullptr;
    TESSARY_CHECK_HR(box->GetThreadPool(&pool), "GetThreadPool");
    TESSARY_CHECK(pool != nullptr, E_POINTER, "GetThreadPool");
    return pool;
}

// The pools belong to shared boxes that the framework releases at shutdown.
void ForgetPools() {
    std::scoped_lock lock(gLevel1Mutex, gLevel2Mutex);
    // The framework's level-1 pool is reset only if one had been published here.
    if (gThreadPoolLevel1.exchange(nullptr)) SetLevel1ThreadPool(nullptr);
    gThreadPoolLevel2.store(nullptr);
}

HRESULT Validate(std::atomic<IThreadPool*>& slot, std::mutex& mutex, const GUID& clsid, const char* createText,
                 bool level1) {
    if (slot.load(std::memory_order_acquire)) return S_OK;
    try {
        std::lock_guard<std::mutex> lock(mutex);
        // Another thread may have published the pool while this one waited for the mutex.
        if (slot.load(std::memory_order_acquire)) return S_OK;
        AddShutdownHook(&ForgetPools);
        IThreadPool* pool = FetchPool(clsid, createText);
        // Set before the slot is published, so whoever sees a non-null slot finds the framework's
        // pool set too.
        if (level1) SetLevel1ThreadPool(pool);
        slot.store(pool, std::memory_order_release);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace

HRESULT ValidateThreadPoolBoxLevel1() {
    return Validate(gThreadPoolLevel1, gLevel1Mutex, CLSID_CommonThreadPoolBox, "CreateCommonThreadPoolBox", true);
}

HRESULT ValidateThreadPoolBoxLevel2() {
    return Validate(gThreadPoolLevel2, gLevel2Mutex, CLSID_CommonThreadPoolBox2, "CreateCommonThreadPoolBox2", false);
}

}  // namespace Orvane::Quillane
