// The enumerator of the global singleton's shared instances.
#include "runtime/GlobalLock.h"
#include "runtime/Object.h"
#include "runtime/SingletonCollection.h"
#include "values/CollectionInterfaces.h"
#include "values/TypedAccessors.h"
#include "values/Value.h"

namespace Orvane::Tessary {

namespace {

constexpr const char* kModified = "List was modified, the enumerator is invalid now";

// Walks the live map rather than a copy, so it compares the shared modification counter with the
// value saved at construction and refuses to go on once they differ. owner_ is held because map_
// and modified_ are raw pointers; both must stay valid as long as the owner does.
class CSingletonEnumerator final : public TObject<IEnumerator> {
public:
    // Under gbGlobalLock (taken here, recursively when the caller holds it).
    CSingletonEnumerator(IUnknown* owner, const SingletonInstanceMap* map, const int32_t* modified)
        : owner_(owner), map_(map), modified_(modified) {
        CGlobalLockGuard lock;
        saved_ = *modified_;
        current_ = map_->end();
    }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IEnumerator)});
    }

    // saved_ is not refreshed, so Reset cannot revive an enumerator whose map has changed; a new
    // one must be obtained.
    HRESULT Reset() override {
        try {
            CGlobalLockGuard lock;
            CheckUnchanged();
            phase_ = Phase::Before;
            current_ = map_->end();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT MoveNext() override {
        try {
            CGlobalLockGuard lock;
            // Must come before current_ is used: advancing an iterator whose entry was erased is
            // undefined.
            CheckUnchanged();
            if (phase_ == Phase::Finished) return E_FAIL;
            // In Before, current_ equals end(), which must not be advanced, hence the branch. With
            // one entry, successive calls give S_OK, S_FALSE and then E_FAIL.
            current_ = phase_ == Phase::Before ? map_->begin() : std::next(current_);
            if (current_ == map_->end()) {
                phase_ = Phase::Finished;
                return S_FALSE;
            }
            phase_ = Phase::On;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Yields the CLSID of the current entry wrapped in a read-only value, not the instance itself.
    HRESULT GetCurrent(const GUID* riid, void** ppv) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            TESSARY_CHECK(riid != nullptr, E_POINTER, "riid");
            GUID clsid;
            {
                CGlobalLockGuard lock;
                CheckUnchanged();
                if (phase_ == Phase::Finished) return E_FAIL;
                if (phase_ == Phase::Before) TESSARY_THROW(E_FAIL, "Enumerator at End");
                // The key is copied while the lock is held, because current_ must not be touched
                // once it is released.
                clsid = current_->first;
            }
            // The value is made outside the lock: creation may start the registry.
            ComPtr<IValue> value;
            TESSARY_CHECK_HR(CreateReadOnlyValue(value.Put()), "CreateReadOnlyValue(&Val)");
            TESSARY_CHECK_HR(SetValueGUID(value.Get(), &clsid), "SetValueGUID(Val, mCurrent->first)");
            return value->QueryInterface(*riid, ppv);
        }
        TESSARY_CATCH_RETURN
    }

private:
    enum class Phase { Before, On, Finished };

    // Call with the global lock held, so that this test and the map access after it form one step.
    void CheckUnchanged() const {
        if (*modified_ != saved_) TESSARY_THROW(E_ACCESSDENIED, kModified);
    }

    ComPtr<IUnknown> owner_;
    const SingletonInstanceMap* map_;
    const int32_t* modified_;
    int32_t saved_ = 0;
    SingletonInstanceMap::const_iterator current_;
    Phase phase_ = Phase::Before;
};

}  // namespace

HRESULT GetSingletonEnumerator(IUnknown* owner, const SingletonInstanceMap* map, const int32_t* modified,
                               const GUID* riid, void** ppv) {
    try {
        TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
        TESSARY_CHECK(owner != nullptr && map != nullptr && modified != nullptr, E_POINTER, "owner");
        TESSARY_CHECK(riid != nullptr, E_POINTER, "riid");
        return CreateHelperObject<CSingletonEnumerator>(*riid, ppv, owner, map, modified);
    }
    TESSARY_CATCH_RETURN
}

// A null map counts as empty.
int32_t GetSingletonInstanceCount(const SingletonInstanceMap* map) {
    if (!map) return 0;
    CGlobalLockGuard lock;
    return static_cast<int32_t>(map->size());
}

// Throws and catches in place, so the refusal takes the same path from exception to result as the
// other failures here.
HRESULT RefuseSingletonClear() {
    try {
        TESSARY_THROW(E_NOTIMPL, "Clear");
    }
    TESSARY_CATCH_RETURN
}

}  // namespace Orvane::Tessary
