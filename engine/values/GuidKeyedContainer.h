// Shared machinery of the GUID-keyed containers (the GUID dictionary and the value set),
// written once over a lock policy:
//
//   SpinLockPolicy / NoLockPolicy / RecursiveLockPolicy
//       the three flavours' locks: a spin word, nothing, a recursive mutex. Only the
//       recursive one is offered to callers through IObjectLock (kLockable).
//   TGuidMapCore<Policy, E>
//       the ordered table key -> element (E*, one reference held per element), its count
//       and modification counter, and the flavour's lock. Keys ascend by their 16 stored
//       bytes compared as unsigned bytes (memcmp). Every method except Count(),
//       ModifiedCounter() and LockPolicy() must be called with the lock held (TLockScope).
//   TGuidMapEnumerator<Core, kValues>
//       the key enumerator (kValues false) and the value enumerator (kValues true); they
//       answer IEnumerator and IEnumeratorGUID and turn invalid once the counter moves.
//   TGuidMapValuesView<Core>, TGuidMapKeysView<Core>
//       the read-only Values (IList / INodeList) and Keys (IListGUID) views.
//   TGuidDictionaryImpl<Derived, Iface, Policy, E>
//       a mixin implementing every IDictionaryGUID operation that the containers share
//       plus IModifiedCounter, ITouchModified, IClearable and (Lockable flavour only)
//       IObjectLock. The container class supplies SetValueGUID and GetValueIdentifier
//       (helpers StoreUnderKey / FindKeyOf do the common part) and its QueryInterface.
//
// A container class is then, for example:
//
//   template <class Policy>
//   class TMyDictionary final
//       : public TObject<TGuidDictionaryImpl<TMyDictionary<Policy>, IDictionaryGUID, Policy>,
//                        CObjectNameImpl, TClassInfoImpl<TMyDictionary<Policy>>> {
//       using Impl = TGuidDictionaryImpl<TMyDictionary<Policy>, IDictionaryGUID, Policy>;
//   public:
//       HRESULT QueryInterface(const GUID& riid, void** ppv) override {
//           return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IDictionaryGUID), ...,
//                                                  Impl::ObjectLockEntry(), ...});
//       }
//       HRESULT SetValueGUID(const GUID* key, IUnknown* value) override { ... StoreUnderKey ... }
//       HRESULT GetValueIdentifier(IUnknown* value, GUID* key) override { ... FindKeyOf ... }
//   };
//
// Locks: the container's operations, its views' lookups and every enumerator call hold
// the owner's lock for their whole length, also while they call into a stored element;
// a stored element must not call back into a spin-locked container that holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <type_traits>
#include <utility>

#include "runtime/Exception.h"
#include "runtime/GlobalLock.h"
#include "runtime/Object.h"
#include "values/CollectionInterfaces.h"
#include "values/Value.h"

namespace Orvane::Tessary {

// ---------------------------------------------------------------------------------------
// Lock policies

// Plain flavour: one 32-bit spin word; not recursive.
struct SpinLockPolicy {
    static constexpr bool kLockable = false;
    void Lock() noexcept { word_.Lock(); }
    void Unlock() noexcept { word_.Unlock(); }

private:
    CSpinWord word_;
};

// Unsafe flavour: no lock; the caller keeps all access on one thread at a time.
struct NoLockPolicy {
    static constexpr bool kLockable = false;
    void Lock() noexcept {}
    void Unlock() noexcept {}
};

// Lockable flavour: a recursive mutex; the same thread may take it again, and IObjectLock
// lets a caller hold it across several calls.
struct RecursiveLockPolicy {
    static constexpr bool kLockable = true;
    void Lock() { lock_.Enter(); }
    void Unlock() { lock_.Leave(); }

private:
    CRecursiveLock lock_;
};

// Holds a policy's lock for a scope; left on every path out, exceptions included.
template <class Policy>
class TLockScope {
public:
    explicit TLockScope(Policy& policy) : policy_(policy) { policy_.Lock(); }
    ~TLockScope() { policy_.Unlock(); }
    TLockScope(const TLockScope&) = delete;
    TLockScope& operator=(const TLockScope&) = delete;

private:
    Policy& policy_;
};

// ---------------------------------------------------------------------------------------
// Ordered map core

template <class Policy, class E = IUnknown>
class TGuidMapCore {
public:
    using LockPolicyType = Policy;
    using Element = E;
    using Map = std::map<GUID, E*, GuidLess>;
    using Iterator = typename Map::const_iterator;
    using Scope = TLockScope<Policy>;

    TGuidMapCore() = default;
    ~TGuidMapCore() {
        for (auto& entry : map_) entry.second->Release();
    }
    TGuidMapCore(const TGuidMapCore&) = delete;
    TGuidMapCore& operator=(const TGuidMapCore&) = delete;

    Policy& LockPolicy() { return lock_; }

    // Without the lock.
    int32_t Count() const { return count_.load(std::memory_order_relaxed); }
    // The reported 32-bit counter (wraps); only its changes carry meaning.
    int32_t ModifiedCounter() const {
        return static_cast<int32_t>(static_cast<uint32_t>(generation_.load(std::memory_order_relaxed)));
    }

    // ---- everything below: lock held ----

    // The full-width counter that enumerators snapshot, so a wrapped 32-bit counter can
    // never make a stale enumerator valid again.
    uint64_t Generation() const { return generation_.load(std::memory_order_relaxed); }
    void Advance(int32_t steps = 1) { generation_.fetch_add(static_cast<uint64_t>(steps), std::memory_order_relaxed); }

    Iterator Begin() const { return map_.cbegin(); }
    Iterator End() const { return map_.cend(); }

    E* Find(const GUID& key) const {
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second;
    }
    bool Contains(const GUID& key) const { return map_.find(key) != map_.end(); }

    // Stores element under key: a new key is inserted in key order; another element under
    // the key is released and replaced; the very element already stored changes nothing.
    // The core takes its own reference on a newly stored element. Does not move the
    // counter. Throws std::bad_alloc before changing anything.
    void Store(const GUID& key, E* element) {
        auto it = map_.lower_bound(key);
        if (it != map_.end() && it->first == key) {
            if (it->second == element) return;
            E* old = it->second;
            element->AddRef();
            it->second = element;
            old->Release();
            return;
        }
        map_.emplace_hint(it, key, element);
        element->AddRef();
        count_.fetch_add(1, std::memory_order_relaxed);
    }

    // Inserts an element whose reference the caller hands over; the key must be absent.
    void InsertOwned(const GUID& key, E* element) {
        map_.emplace(key, element);
        count_.fetch_add(1, std::memory_order_relaxed);
    }

    // Removes and releases the element under key; false when the key is absent. Does not
    // move the counter.
    bool Erase(const GUID& key) {
        auto it = map_.find(key);
        if (it == map_.end()) return false;
        E* old = it->second;
        map_.erase(it);
        count_.fetch_sub(1, std::memory_order_relaxed);
        old->Release();
        return true;
    }

    // Empties the table and releases every element in key order. The elements are taken
    // out first, so a release that calls back into a Lockable container sees it empty.
    void ReleaseAll() {
        Map old;
        old.swap(map_);
        count_.store(0, std::memory_order_relaxed);
        for (auto& entry : old) entry.second->Release();
    }

    // The first key (in key order) whose stored pointer is element.
    bool FindKeyOf(const E* element, GUID* key) const {
        for (const auto& entry : map_) {
            if (entry.second == element) {
                *key = entry.first;
                return true;
            }
        }
        return false;
    }

    // The entry at a 0-based position in key order, or End().
    Iterator At(int32_t index) const {
        if (index < 0 || index >= static_cast<int32_t>(map_.size())) return map_.cend();
        auto it = map_.cbegin();
        std::advance(it, index);
        return it;
    }

private:
    Policy lock_;
    Map map_;
    std::atomic<int32_t> count_{0};
    std::atomic<uint64_t> generation_{0};
};

// ---------------------------------------------------------------------------------------
// Enumerators

// Key enumerator (kValues false): GetCurrent hands out a new Read-Only Value holding the
// key as ValueType_GUID, GetCurrentGUID the key. Value enumerator (kValues true):
// GetCurrent is the element's QueryInterface, GetCurrentGUID the element's payload read as
// a GUID. One cursor for both faces. Every call takes the owner's lock and first checks
// that the owner's counter has not moved since the enumerator was made.
template <class Core, bool kValues>
class TGuidMapEnumerator final : public TObject<IEnumerator, IEnumeratorGUID> {
public:
    static constexpr HRESULT kPhaseBefore = 1;
    static constexpr HRESULT kPhaseOn = 0;
    static constexpr HRESULT kPhaseAfter = E_FAIL;

    TGuidMapEnumerator(IUnknown* owner, Core* core) : owner_(owner), core_(core) {
        typename Core::Scope scope(core_->LockPolicy());
        first_ = core_->Begin();
        end_ = core_->End();
        current_ = end_;
        snapshot_ = core_->Generation();
    }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IEnumerator), TESSARY_QI_ENTRY(IEnumeratorGUID)});
    }

    HRESULT Reset() override {
        try {
            typename Core::Scope scope(core_->LockPolicy());
            CheckValid();
            phase_ = kPhaseBefore;
            current_ = end_;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT MoveNext() override {
        try {
            typename Core::Scope scope(core_->LockPolicy());
            CheckValid();
            if (phase_ < 0) return phase_;
            if (phase_ == kPhaseBefore) {
                phase_ = kPhaseOn;
                current_ = first_;
            } else {
                ++current_;
            }
            if (current_ == end_) {
                phase_ = kPhaseAfter;
                return S_FALSE;
            }
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetCurrent(const GUID* riid, void** ppv) override {
        try {
            typename Core::Scope scope(core_->LockPolicy());
            CheckValid();
            TESSARY_CHECK_POINTER(ppv);
            TESSARY_CHECK_POINTER(riid);
            if (phase_ < 0) return phase_;
            if (current_ == end_) TESSARY_THROW(E_FAIL, "Enumerator at End");
            if constexpr (kValues) {
                if (!current_->second) TESSARY_THROW(E_POINTER, "*mCurrent->second");
                return current_->second->QueryInterface(*riid, ppv);
            } else {
                ComPtr<IValue> value;
                TESSARY_CHECK_HR(CreateReadOnlyValue(value.Put()), "CreateReadOnlyValue(&Val)");
                TESSARY_CHECK_HR(value->SetValue(&ValueType_GUID, &current_->first, sizeof(GUID)),
                                 "SetValueGUID(Val, mCurrent->first)");
                return value->QueryInterface(*riid, ppv);
            }
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetCurrentGUID(GUID* out) override {
        try {
            typename Core::Scope scope(core_->LockPolicy());
            CheckValid();
            if (!out) TESSARY_THROW(E_POINTER, "pguid");
            if (phase_ < 0) return phase_;
            if (current_ == end_) TESSARY_THROW(E_FAIL, "Enumerator at End");
            if constexpr (kValues) {
                if (!current_->second) TESSARY_THROW(E_POINTER, "*mCurrent->second");
                ComPtr<IValue> value;
                const HRESULT hr = current_->second->QueryInterface(IID_IValue, value.PutVoid());
                if (hr < 0) return hr;
                return value->GetValue(&ValueType_GUID, out, sizeof(GUID));
            } else {
                *out = current_->first;
                return S_OK;
            }
        }
        TESSARY_CATCH_RETURN
    }

private:
    void CheckValid() const {
        if (snapshot_ != core_->Generation())
            TESSARY_THROW(E_ACCESSDENIED, "List was modified, the enumerator is invalid now");
    }

    ComPtr<IUnknown> owner_;  // keeps core_ alive
    Core* core_;
    typename Core::Iterator first_;
    typename Core::Iterator end_;
    typename Core::Iterator current_;
    uint64_t snapshot_ = 0;
    HRESULT phase_ = kPhaseBefore;
};

// Makes an enumerator over core (owned by owner) and queries it for riid.
template <class Core, bool kValues>
HRESULT MakeGuidMapEnumerator(IUnknown* owner, Core* core, const GUID* riid, void** ppv) {
    if (!ppv) TESSARY_THROW(E_POINTER, "ppv");
    if (!riid) TESSARY_THROW(E_POINTER, "riid");
    return CreateHelperObject<TGuidMapEnumerator<Core, kValues>>(*riid, ppv, owner, core);
}

// ---------------------------------------------------------------------------------------
// Views: hold the owner, copy nothing, show its present content, refuse every write.

template <class Core>
class TGuidMapValuesView final : public TObject<IList> {
public:
    TGuidMapValuesView(IUnknown* owner, Core* core) : owner_(owner), core_(core) {}

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {InterfaceEntry{&IID_INodeList, static_cast<IList*>(this)}, TESSARY_QI_ENTRY(IList),
                                    TESSARY_QI_ENTRY(ICollection)});
    }

    HRESULT GetEnumerator(const GUID* riid, void** ppv) override {
        try {
            return MakeGuidMapEnumerator<Core, true>(owner_.Get(), core_, riid, ppv);
        }
        TESSARY_CATCH_RETURN
    }
    int32_t GetCount() override { return core_->Count(); }
    HRESULT Clear() override { return Refuse(E_ACCESSDENIED, "Clear() - Readonly collection"); }
    HRESULT IsReadOnly() override { return S_OK; }
    HRESULT Add(IUnknown*) override { return Refuse(E_ACCESSDENIED, "Add() - Readonly collection"); }
    HRESULT Remove(IUnknown*) override { return Refuse(E_ACCESSDENIED, "Remove() - Readonly collection"); }
    HRESULT Contains(IUnknown*) override { return Refuse(E_NOTIMPL, "Contains"); }
    HRESULT CopyTo(int32_t, int32_t, const GUID*, void**) override { return Refuse(E_NOTIMPL, "CopyTo"); }
    HRESULT IndexOf(IUnknown*) override { return Refuse(E_NOTIMPL, "IndexOf"); }
    HRESULT Insert(int32_t, IUnknown*) override { return Refuse(E_NOTIMPL, "Insert"); }
    HRESULT RemoveAt(int32_t) override { return Refuse(E_NOTIMPL, "RemoveAt"); }
    HRESULT SetItemAt(int32_t, IUnknown*) override { return Refuse(E_NOTIMPL, "SetItemAt"); }

    HRESULT GetItemAt(int32_t index, const GUID* riid, void** ppv) override {
        try {
            typename Core::Scope scope(core_->LockPolicy());
            auto it = core_->At(index);
            if (it == core_->End()) TESSARY_THROW(E_INVALIDARG, "index");
            TESSARY_CHECK_POINTER(ppv);
            TESSARY_CHECK_POINTER(riid);
            return it->second->QueryInterface(*riid, ppv);
        }
        TESSARY_CATCH_RETURN
    }

private:
    static HRESULT Refuse(HRESULT code, const char* text) {
        try {
            TESSARY_THROW(code, text);
        }
        TESSARY_CATCH_RETURN
    }

    ComPtr<IUnknown> owner_;
    Core* core_;
};

template <class Core>
class TGuidMapKeysView final : public TObject<IListGUID> {
public:
    TGuidMapKeysView(IUnknown* owner, Core* core) : owner_(owner), core_(core) {}

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(ICollectionGUID), TESSARY_QI_ENTRY(IListGUID),
                                    TESSARY_QI_ENTRY(ICollection)});
    }

    HRESULT GetEnumerator(const GUID* riid, void** ppv) override {
        try {
            return MakeGuidMapEnumerator<Core, false>(owner_.Get(), core_, riid, ppv);
        }
        TESSARY_CATCH_RETURN
    }
    int32_t GetCount() override { return core_->Count(); }
    HRESULT Clear() override { return Refuse(E_ACCESSDENIED, "Clear() - Readonly collection"); }
    HRESULT IsReadOnly() override { return S_OK; }
    HRESULT AddGUID(const GUID*) override { return Refuse(E_ACCESSDENIED, "Add() - Readonly collection"); }
    HRESULT RemoveGUID(const GUID*) override { return Refuse(E_ACCESSDENIED, "Remove() - Readonly collection"); }
    HRESULT ContainsGUID(const GUID* key) override {
        try {
            TESSARY_CHECK_POINTER(key);
            typename Core::Scope scope(core_->LockPolicy());
            return core_->Contains(*key) ? S_OK : S_FALSE;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT IndexOfGUID(const GUID*) override { return Refuse(E_NOTIMPL, "IndexOfGUID"); }
    HRESULT InsertGUID(int32_t, const GUID*) override {
        return Refuse(E_ACCESSDENIED, "InsertGUID() - Readonly collection");
    }
    HRESULT RemoveGUIDAt(int32_t) override { return Refuse(E_ACCESSDENIED, "RemoveGUIDAt() - Readonly collection"); }
    HRESULT SetGUIDAt(int32_t, const GUID*) override { return Refuse(E_ACCESSDENIED, "SetGUIDAt() - Readonly collection"); }

    // An index of 0 or below reads the first key; past the end answers E_INVALIDARG quietly.
    HRESULT GetGUIDAt(int32_t index, GUID* key) override {
        try {
            if (!key) TESSARY_THROW(E_POINTER, "pv");
            typename Core::Scope scope(core_->LockPolicy());
            auto it = core_->At(index < 0 ? 0 : index);
            if (it == core_->End()) return E_INVALIDARG;
            *key = it->first;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    static HRESULT Refuse(HRESULT code, const char* text) {
        try {
            TESSARY_THROW(code, text);
        }
        TESSARY_CATCH_RETURN
    }

    ComPtr<IUnknown> owner_;
    Core* core_;
};

// ---------------------------------------------------------------------------------------
// Container mixin

// IObjectLock face of the Lockable flavour; an empty base otherwise.
template <class Impl, bool kLockable>
class TContainerLockFace {};

template <class Impl>
class TContainerLockFace<Impl, true> : public IObjectLock {
public:
    // The mode is not used by the containers. Each LockObject must be paired with one
    // UnlockObject on the same thread.
    HRESULT LockObject(uint32_t /*mode*/) override {
        static_cast<Impl*>(this)->GetMapCore().LockPolicy().Lock();
        return S_OK;
    }
    HRESULT UnlockObject() override {
        static_cast<Impl*>(this)->GetMapCore().LockPolicy().Unlock();
        return S_OK;
    }
};

// Iface is IDictionaryGUID or an interface derived from it (IValueSet). Derived must be
// the final class (it provides GetIdentity() through TObject).
template <class Derived, class Iface, class Policy, class E = IUnknown>
class TGuidDictionaryImpl : public Iface,
                            public IModifiedCounter,
                            public ITouchModified,
                            public IClearable,
                            public TContainerLockFace<TGuidDictionaryImpl<Derived, Iface, Policy, E>, Policy::kLockable> {
public:
    using Core = TGuidMapCore<Policy, E>;
    using Scope = typename Core::Scope;
    using KeyEnumerator = TGuidMapEnumerator<Core, false>;
    using ValueEnumerator = TGuidMapEnumerator<Core, true>;
    static constexpr bool kLockable = Policy::kLockable;

    Core& GetMapCore() { return core_; }

    // ICollection
    HRESULT GetEnumerator(const GUID* riid, void** ppv) override {
        try {
            return MakeGuidMapEnumerator<Core, false>(Owner(), &core_, riid, ppv);
        }
        TESSARY_CATCH_RETURN
    }
    int32_t GetCount() override { return core_.Count(); }
    // Also IClearable::Clear.
    HRESULT Clear() override {
        try {
            Scope scope(core_.LockPolicy());
            core_.Advance();
            core_.ReleaseAll();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT IsReadOnly() override { return S_FALSE; }

    // ICollectionGUID
    HRESULT AddGUID(const GUID* /*key*/) override {
        try {
            TESSARY_THROW(E_NOTIMPL, "AddGUID not supported by IDictionaryGUID");
        }
        TESSARY_CATCH_RETURN
    }
    // Moves the counter also when the key is absent.
    HRESULT RemoveGUID(const GUID* key) override {
        try {
            TESSARY_CHECK_POINTER(key);
            Scope scope(core_.LockPolicy());
            core_.Advance();
            core_.Erase(*key);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    HRESULT ContainsGUID(const GUID* key) override {
        try {
            TESSARY_CHECK_POINTER(key);
            Scope scope(core_.LockPolicy());
            return core_.Contains(*key) ? S_OK : S_FALSE;
        }
        TESSARY_CATCH_RETURN
    }

    // IDictionaryGUID. An absent key answers E_NOT_FOUND quietly and leaves *ppv.
    HRESULT GetValueGUID(const GUID* key, const GUID* riid, void** ppv) override {
        try {
            TESSARY_CHECK_POINTER(ppv);
            TESSARY_CHECK_POINTER(key);
            TESSARY_CHECK_POINTER(riid);
            Scope scope(core_.LockPolicy());
            E* element = core_.Find(*key);
            if (!element) return E_NOT_FOUND;
            return element->QueryInterface(*riid, ppv);
        }
        TESSARY_CATCH_RETURN
    }
    // IEnumerator: a value enumerator; any other id: a Values view.
    HRESULT GetValues(const GUID* riid, void** ppv) override {
        try {
            TESSARY_CHECK_POINTER(ppv);
            TESSARY_CHECK_POINTER(riid);
            if (*riid == IID_IEnumerator) return MakeGuidMapEnumerator<Core, true>(Owner(), &core_, riid, ppv);
            return CreateHelperObject<TGuidMapValuesView<Core>>(*riid, ppv, Owner(), &core_);
        }
        TESSARY_CATCH_RETURN
    }
    // IEnumerator or IEnumeratorGUID: a key enumerator; any other id: a Keys view.
    HRESULT GetKeys(const GUID* riid, void** ppv) override {
        try {
            TESSARY_CHECK_POINTER(ppv);
            TESSARY_CHECK_POINTER(riid);
            if (*riid == IID_IEnumerator || *riid == IID_IEnumeratorGUID)
                return MakeGuidMapEnumerator<Core, false>(Owner(), &core_, riid, ppv);
            return CreateHelperObject<TGuidMapKeysView<Core>>(*riid, ppv, Owner(), &core_);
        }
        TESSARY_CATCH_RETURN
    }

    // IModifiedCounter
    HRESULT GetModifiedCounter(int32_t* out) override {
        try {
            if (!out) TESSARY_THROW(E_POINTER, "pCounter");
            *out = core_.ModifiedCounter();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
    // ITouchModified
    HRESULT TouchModified() override {
        try {
            Scope scope(core_.LockPolicy());
            core_.Advance();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

protected:
    TGuidDictionaryImpl() = default;

    IUnknown* Owner() { return static_cast<Derived*>(this)->GetIdentity(); }

    // QueryInterface entry for IObjectLock: the lock face in the Lockable flavour; a null
    // part otherwise, which makes the table answer E_NOINTERFACE for that id.
    InterfaceEntry ObjectLockEntry() {
        if constexpr (kLockable) {
            return InterfaceEntry{&IID_IObjectLock, static_cast<IObjectLock*>(this)};
        } else {
            return InterfaceEntry{&IID_IObjectLock, nullptr};
        }
    }

    // The shared part of SetValueGUID, lock held: moves the counter by 2 and stores
    // element (see TGuidMapCore::Store).
    void StoreUnderKey(const GUID& key, E* element) {
        core_.Store(key, element);
        core_.Advance(2);
    }

    // The shared part of GetValueIdentifier, lock taken here: the first key whose stored
    // pointer is element; none: *key zeroed and E_NOT_FOUND (quiet).
    HRESULT FindKeyOf(const E* element, GUID* key) {
        Scope scope(core_.LockPolicy());
        if (core_.FindKeyOf(element, key)) return S_OK;
        *key = GUID_Null;
        return E_NOT_FOUND;
    }

private:
    Core core_;
};

}  // namespace Orvane::Tessary
