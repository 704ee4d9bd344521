// Node lists: NodeList (spin lock), UnsafeNodeList (no lock) and LockableNodeList
// (recursive lock with IObjectLock), and the enumerator each flavour hands out.
#include "values/NodeList.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <list>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "runtime/Object.h"
#include "serialization/SerializationWalkers.h"
#include "serialization/ValueSerializer.h"
#include "values/ElementCopy.h"
#include "values/GuidKeyedContainer.h"
#include "values/TypedAccessors.h"
#include "values/Value.h"

namespace Orvane::Tessary {

HRESULT CreateNodeList(INodeList** list) {
    return CreateClassObject(CLSID_NodeList, IID_INodeList, reinterpret_cast<void**>(list));
}

void LinkNodeList() {}
void LinkUnsafeNodeList() {}
void LinkLockableNodeList() {}

namespace {

template <class Policy>
struct NodeListClass;

template <>
struct NodeListClass<SpinLockPolicy> {
    static constexpr GUID kClassId = CLSID_NodeList;
    static constexpr const char* kClassName = "NodeList";
    static constexpr bool kGuidFace = true;
};

template <>
struct NodeListClass<NoLockPolicy> {
    static constexpr GUID kClassId = CLSID_UnsafeNodeList;
    static constexpr const char* kClassName = "UnsafeNodeList";
    static constexpr bool kGuidFace = false;
};

template <>
struct NodeListClass<RecursiveLockPolicy> {
    static constexpr GUID kClassId = CLSID_LockableNodeList;
    static constexpr const char* kClassName = "LockableNodeList";
    static constexpr bool kGuidFace = false;
};

HRESULT Refuse(HRESULT code, const char* text) {
    try {
        TESSARY_THROW(code, text);
    }
    TESSARY_CATCH_RETURN
}

// IObjectLock of the Lockable flavour (list and enumerator): one level of the list's
// recursive lock per LockObject. An empty base otherwise.
template <class Self, bool kOn>
class TListLockFace {};

template <class Self>
class TListLockFace<Self, true> : public IObjectLock {
public:
    HRESULT LockObject(uint32_t /*mode*/) override {
        static_cast<Self*>(this)->ListLock().Lock();
        return S_OK;
    }
    HRESULT UnlockObject() override {
        static_cast<Self*>(this)->ListLock().Unlock();
        return S_OK;
    }
};

// ICollectionGUID of the plain flavour: the list keeps no keys and refuses all three.
template <bool kOn>
class TListGuidFace {};

template <>
class TListGuidFace<true> : public ICollectionGUID {
public:
    HRESULT AddGUID(const GUID*) override { return Refuse(E_NOTIMPL, "AddGUID"); }
    HRESULT RemoveGUID(const GUID*) override { return Refuse(E_NOTIMPL, "RemoveGUID"); }
    HRESULT ContainsGUID(const GUID*) override { return Refuse(E_NOTIMPL, "ContainsGUID"); }
};

// Holds a Lockable list's lock across a whole walk (Clone, SerializeValue,
// DeserializeValue), so the walker's nested calls on this thread enter again and other
// threads wait. The other flavours lock per call only.
template <class Policy>
class TWalkHold {
public:
    explicit TWalkHold(Policy& policy) : policy_(policy) {
        if constexpr (Policy::kLockable) policy_.Lock();
    }
    ~TWalkHold() {
        if constexpr (Policy::kLockable) policy_.Unlock();
    }
    TWalkHold(const TWalkHold&) = delete;
    TWalkHold& operator=(const TWalkHold&) = delete;

private:
    Policy& policy_;
};

template <class Policy>
class TNodeList;

// The node-list enumerator: one cursor for IEnumerator and IEnumeratorGUID; every call
// holds the owner's lock and first checks that the owner's counter has not moved.
template <class Policy>
class TNodeListEnumerator final
    : public TObject<IEnumerator, IEnumeratorGUID, TListLockFace<TNodeListEnumerator<Policy>, Policy::kLockable>> {
    using List = TNodeList<Policy>;
    using Iterator = typename std::list<IUnknown*>::iterator;
    using Scope = TLockScope<Policy>;

public:
    static constexpr HRESULT kBeforeFirst = 1;
    static constexpr HRESULT kOnElement = 0;
    static constexpr HRESULT kAfterEnd = E_FAIL;

    explicit TNodeListEnumerator(List* owner);

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        InterfaceEntry lockEntry{&IID_IObjectLock, nullptr};
        if constexpr (Policy::kLockable) lockEntry.part = static_cast<IObjectLock*>(this);
        return this->QueryInterfaceTable(
            riid, ppv, {TESSARY_QI_ENTRY(IEnumerator), TESSARY_QI_ENTRY(IEnumeratorGUID), lockEntry});
    }

    HRESULT Reset() override;
    HRESULT MoveNext() override;
    HRESULT GetCurrent(const GUID* riid, void** ppv) override;
    HRESULT GetCurrentGUID(GUID* out) override;

    Policy& ListLock();

private:
    void CheckValid() const;

    ComPtr<IUnknown> ownerRef_;  // keeps owner_ alive
    List* owner_;
    Iterator first_;
    Iterator end_;
    Iterator current_;
    uint64_t snapshot_ = 0;
    HRESULT state_ = kBeforeFirst;
};

template <class Policy>
class TNodeList final
    : public TObject<IList, IValue, ICloneable, IClearable, ISortable, IValueSerializable,
                     TListGuidFace<NodeListClass<Policy>::kGuidFace>, TListLockFace<TNodeList<Policy>, Policy::kLockable>,
                     CObjectNameImpl, TClassInfoImpl<TNodeList<Policy>>> {
    using Scope = TLockScope<Policy>;
    using Chain = std::list<IUnknown*>;
    using Iterator = Chain::iterator;

public:
    static constexpr GUID kClassId = NodeListClass<Policy>::kClassId;
    static constexpr const char* kClassName = NodeListClass<Policy>::kClassName;

    TNodeList() = default;
    ~TNodeList() override {
        for (IUnknown* element : chain_) element->Release();
    }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        InterfaceEntry guidEntry{&IID_ICollectionGUID, nullptr};
        if constexpr (NodeListClass<Policy>::kGuidFace) guidEntry.part = static_cast<ICollectionGUID*>(this);
        InterfaceEntry lockEntry{&IID_IObjectLock, nullptr};
        if constexpr (Policy::kLockable) lockEntry.part = static_cast<IObjectLock*>(this);
        return this->QueryInterfaceTable(
            riid, ppv,
            {InterfaceEntry{&IID_INodeList, static_cast<IList*>(this)}, TESSARY_QI_ENTRY(IList),
             TESSARY_QI_ENTRY_VIA(ICollection, IList), TESSARY_QI_ENTRY(IValue), TESSARY_QI_ENTRY(ICloneable),
             TESSARY_QI_ENTRY(ISortable), TESSARY_QI_ENTRY(IClearable), TESSARY_QI_ENTRY(IValueSerializable),
             guidEntry, lockEntry, TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo)});
    }

    // Accessors for the enumerator (lock held where the chain is touched).
    Policy& ListLock() { return lock_; }
    Chain& GetChain() { return chain_; }
    uint64_t Generation() const { return generation_.load(std::memory_order_relaxed); }

    // ICollection ------------------------------------------------------------------------

    HRESULT GetEnumerator(const GUID* riid, void** ppv) override {
        try {
            TESSARY_CHECK_POINTER(ppv);
            TESSARY_CHECK_POINTER(riid);
            return CreateHelperObject<TNodeListEnumerator<Policy>>(*riid, ppv, this);
        }
        TESSARY_CATCH_RETURN
    }

    int32_t GetCount() override { return count_.load(std::memory_order_relaxed); }

    // Also IClearable::Clear. The elements are taken out first and released in list order.
    HRESULT Clear() override {
        try {
            Scope scope(lock_);
            Advance();
            Chain old;
            old.swap(chain_);
            count_.store(0, std::memory_order_relaxed);
            for (IUnknown* element : old) element->Release();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT IsReadOnly() override { return readOnly_ ? S_OK : S_FALSE; }

    // IList / INodeList ------------------------------------------------------------------

    HRESULT Add(IUnknown* item) override {
        try {
            ComPtr<IUnknown> identity = IdentityOf(item);
            Scope scope(lock_);
            Append(identity.Get());
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // The first node holding the identity.
    HRESULT Remove(IUnknown* item) override {
        try {
            ComPtr<IUnknown> identity = IdentityOf(item);
            Scope scope(lock_);
            auto it = Find(identity.Get());
            if (it == chain_.end()) TESSARY_THROW(E_INVALIDARG, "item not member of this list");
            Unlink(it);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT Contains(IUnknown* item) override {
        try {
            ComPtr<IUnknown> identity = IdentityOf(item);
            Scope scope(lock_);
            return Find(identity.Get()) != chain_.end() ? S_OK : S_FALSE;
        }
        TESSARY_CATCH_RETURN
    }

    // pppv is an array of count pointers, each to one interface-pointer slot of the caller.
    // The arguments are checked against the count before the lock and again under it (the
    // list may have shrunk in between); the range test cannot overflow.
    HRESULT CopyTo(int32_t index, int32_t count, const GUID* riid, void** pppv) override {
        try {
            if (!pppv) TESSARY_THROW(E_POINTER, "pppv");
            if (!InRange(index, count, GetCount())) TESSARY_THROW(E_INVALIDARG, "Invalid Index or Count param");
            TESSARY_CHECK_POINTER(riid);
            for (int32_t i = 0; i < count; ++i) {
                if (!pppv[i]) TESSARY_THROW(E_POINTER, "pppv[i]");
                *static_cast<void**>(pppv[i]) = nullptr;
            }
            Scope scope(lock_);
            if (!InRange(index, count, static_cast<int32_t>(chain_.size())))
                TESSARY_THROW(E_INVALIDARG, "Invalid Index or Count param");
            auto it = std::next(chain_.begin(), index);
            for (int32_t i = 0; i < count; ++i, ++it)
                TESSARY_CHECK_HR((*it)->QueryInterface(*riid, static_cast<void**>(pppv[i])),
                                 "QueryInterface(riid, pppv[i])");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT IndexOf(IUnknown* item) override {
        try {
            ComPtr<IUnknown> identity = IdentityOf(item);
            Scope scope(lock_);
            int32_t index = 0;
            for (IUnknown* element : chain_) {
                if (element == identity.Get()) return index;
                ++index;
            }
            return E_NOT_FOUND;
        }
        TESSARY_CATCH_RETURN
    }

    // Valid positions are 0 to count inclusive; count appends.
    HRESULT Insert(int32_t index, IUnknown* item) override {
        try {
            ComPtr<IUnknown> identity = IdentityOf(item);
            Scope scope(lock_);
            const int32_t size = static_cast<int32_t>(chain_.size());
            if (index == size) {
                Append(identity.Get());
                return S_OK;
            }
            if (index < 0 || index > size) TESSARY_THROW(E_INVALIDARG, "Invalid Index param");
            chain_.insert(std::next(chain_.begin(), index), identity.Get());
            identity->AddRef();
            count_.fetch_add(1, std::memory_order_relaxed);
            Advance();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT RemoveAt(int32_t index) override {
        try {
            Scope scope(lock_);
            Unlink(At(index));
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetItemAt(int32_t index, const GUID* riid, void** ppv) override {
        try {
            TESSARY_CHECK_POINTER(ppv);
            TESSARY_CHECK_POINTER(riid);
            Scope scope(lock_);
            TESSARY_CHECK_HR((*At(index))->QueryInterface(*riid, ppv), "Item->QueryInterface(riid, ppv)");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Replaces in place: the counter stays, so enumerators stay valid and see the new element.
    HRESULT SetItemAt(int32_t index, IUnknown* item) override {
        try {
            ComPtr<IUnknown> identity = IdentityOf(item);
            Scope scope(lock_);
            auto it = At(index);
            IUnknown* old = *it;
            identity->AddRef();
            *it = identity.Get();
            old->Release();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IValue: a list poses as a container value and refuses payload access ---------------

    int32_t GetValue(const GUID*, void*, int32_t) override {
        return Refuse(E_NOT_SUPPORTED_BY_INSTANCE, "Call of NodeList::IValue-Method not supported");
    }
    HRESULT SetValue(const GUID*, const void*, int32_t) override {
        return Refuse(E_NOT_SUPPORTED_BY_INSTANCE, "Call of NodeList::IValue-Method not supported");
    }
    HRESULT GetType(GUID* type) override {
        try {
            TESSARY_CHECK_POINTER(type);
            *type = ValueType_Container;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // ICloneable: a list of the same class holding a clone of every element, in order. ----

    HRESULT Clone(const GUID& riid, void** ppv) override {
        try {
            TESSARY_CHECK_POINTER(ppv);
            ComPtr<IList> copy(new TNodeList<Policy>());
            {
                TWalkHold<Policy> hold(lock_);
                TESSARY_CHECK_HR(CopyElements(static_cast<IList*>(this), copy.Get(), &IID_IUnknown, false, true),
                                 "CopyElements");
            }
            return copy->QueryInterface(riid, ppv);
        }
        TESSARY_CATCH_RETURN
    }

    // ISortable: a stable merge sort. The counter moves before the order is examined, so a
    // refused sort still invalidates enumerators. The nodes are sorted in a separate array
    // and relinked only when every comparison succeeded, so a failed sort leaves the list
    // in its old order.
    HRESULT Sort(const GUID* order, IComparer* comparer) override {
        try {
            Scope scope(lock_);
            Advance();
            int32_t direction = 0;
            if (order && *order == SortOrderType_Ascending) direction = 1;
            if (order && *order == SortOrderType_Descending) direction = -1;
            if (direction == 0)
                TESSARY_THROW(E_INVALIDARG, "Order must SortOrderType_Ascending or SortOrderType_Descending");

            std::vector<Iterator> nodes;
            nodes.reserve(chain_.size());
            for (auto it = chain_.begin(); it != chain_.end(); ++it) nodes.push_back(it);
            std::vector<Iterator> scratch(nodes.size());
            const auto before = [direction, comparer](IUnknown* a, IUnknown* b) {
                const int32_t result = CompareElements(a, b, comparer);
                return direction > 0 ? result < 0 : result > 0;
            };
            MergeSort(nodes.data(), nodes.size(), scratch.data(), before);
            for (Iterator it : nodes) chain_.splice(chain_.end(), chain_, it);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IValueSerializable -----------------------------------------------------------------

    HRESULT SerializeValue(IValueSerializerWriter* writer) override {
        try {
            if (!writer) TESSARY_THROW(E_POINTER, "pv");
            TWalkHold<Policy> hold(lock_);
            TESSARY_CHECK_HR(SerializeCollection(writer, static_cast<IList*>(this)), "SerializeCollection");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Appends the stored elements after those already present.
    HRESULT DeserializeValue(IValueSerializerReader* reader) override {
        try {
            if (!reader) TESSARY_THROW(E_POINTER, "pv");
            TWalkHold<Policy> hold(lock_);
            TESSARY_CHECK_HR(DeserializeCollection(reader, static_cast<IList*>(this), 0), "DeserializeCollection");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    void Advance() { generation_.fetch_add(1, std::memory_order_relaxed); }

    static bool InRange(int32_t index, int32_t count, int32_t size) {
        return index >= 0 && count >= 0 && static_cast<int64_t>(index) + count <= size;
    }

    // The element's identity with one reference for the caller.
    static ComPtr<IUnknown> IdentityOf(IUnknown* item) {
        if (!item) TESSARY_THROW(E_POINTER, "_item");
        ComPtr<IUnknown> identity;
        TESSARY_CHECK_HR(item->QueryInterface(IID_IUnknown, identity.PutVoid()),
                         "_item->QueryInterface(IID_IUnknown, (void**)&Item)");
        return identity;
    }

    // Lock held from here on.
    void Append(IUnknown* identity) {
        chain_.push_back(identity);
        identity->AddRef();
        count_.fetch_add(1, std::memory_order_relaxed);
        Advance();
    }

    Iterator Find(IUnknown* identity) {
        for (auto it = chain_.begin(); it != chain_.end(); ++it)
            if (*it == identity) return it;
        return chain_.end();
    }

    Iterator At(int32_t index) {
        if (index < 0 || index >= static_cast<int32_t>(chain_.size())) TESSARY_THROW(E_INVALIDARG, "Invalid Index param");
        return std::next(chain_.begin(), index);
    }

    void Unlink(Iterator it) {
        IUnknown* element = *it;
        Advance();
        chain_.erase(it);
        count_.fetch_sub(1, std::memory_order_relaxed);
        element->Release();
    }

    // Negative, 0 or positive as a comes before, with or after b; throws on failure.
    static int32_t CompareElements(IUnknown* a, IUnknown* b, IComparer* comparer) {
        int32_t result = 0;
        if (comparer) {
            TESSARY_CHECK_HR(comparer->Compare(a, b, &result), "IComparer::Compare");
            return result;
        }
        ComPtr<IComparable> comparable;
        TESSARY_CHECK_HR(a->QueryInterface(IID_IComparable, comparable.PutVoid()), "Element must provide IComparable");
        TESSARY_CHECK_HR(comparable->Compare(b, &result), "Element IComparable::Compare");
        return result;
    }

    // Top-down merge sort of nodes[0, n): a run is split after its first n/2 nodes; a run
    // of two is swapped when its second node comes before its first; merging takes from
    // the second run only what comes strictly before the first run's node, so equal
    // elements keep their order.
    template <class Before>
    static void MergeSort(Iterator* nodes, size_t n, Iterator* scratch, const Before& before) {
        if (n < 2) return;
        if (n == 2) {
            if (before(*nodes[1], *nodes[0])) std::swap(nodes[0], nodes[1]);
            return;
        }
        const size_t half = n / 2;
        MergeSort(nodes, half, scratch, before);
        MergeSort(nodes + half, n - half, scratch, before);
        size_t i = 0, j = half, k = 0;
        while (i < half && j < n) scratch[k++] = before(*nodes[j], *nodes[i]) ? nodes[j++] : nodes[i++];
        while (i < half) scratch[k++] = nodes[i++];
        while (j < n) scratch[k++] = nodes[j++];
        for (size_t m = 0; m < n; ++m) nodes[m] = scratch[m];
    }

    Policy lock_;
    Chain chain_;
    std::atomic<int32_t> count_{0};
    std::atomic<uint64_t> generation_{0};
    bool readOnly_ = false;
};

// ---------------------------------------------------------------------------------------
// Enumerator

template <class Policy>
TNodeListEnumerator<Policy>::TNodeListEnumerator(List* owner) : ownerRef_(owner->GetIdentity()), owner_(owner) {
    Scope scope(owner_->ListLock());
    first_ = owner_->GetChain().begin();
    end_ = owner_->GetChain().end();
    current_ = end_;
    snapshot_ = owner_->Generation();
}

template <class Policy>
Policy& TNodeListEnumerator<Policy>::ListLock() {
    return owner_->ListLock();
}

template <class Policy>
void TNodeListEnumerator<Policy>::CheckValid() const {
    if (snapshot_ != owner_->Generation())
        TESSARY_THROW(E_ACCESSDENIED, "List was modified, the enumerator is invalid now");
}

// The snapshot is not renewed: an invalid enumerator stays invalid.
template <class Policy>
HRESULT TNodeListEnumerator<Policy>::Reset() {
    try {
        Scope scope(owner_->ListLock());
        CheckValid();
        state_ = kBeforeFirst;
        current_ = end_;
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

template <class Policy>
HRESULT TNodeListEnumerator<Policy>::MoveNext() {
    try {
        Scope scope(owner_->ListLock());
        CheckValid();
        if (state_ == kAfterEnd) return kAfterEnd;
        if (state_ == kBeforeFirst) {
            state_ = kOnElement;
            current_ = first_;
        } else {
            ++current_;
        }
        if (current_ == end_) {
            state_ = kAfterEnd;
            return S_FALSE;
        }
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

template <class Policy>
HRESULT TNodeListEnumerator<Policy>::GetCurrent(const GUID* riid, void** ppv) {
    try {
        Scope scope(owner_->ListLock());
        CheckValid();
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK_POINTER(riid);
        if (state_ == kAfterEnd) return kAfterEnd;
        if (current_ == end_) TESSARY_THROW(E_FAIL, "Enumerator at End");
        return (*current_)->QueryInterface(*riid, ppv);
    }
    TESSARY_CATCH_RETURN
}

// The current element read as a GUID value: 16 on success.
template <class Policy>
HRESULT TNodeListEnumerator<Policy>::GetCurrentGUID(GUID* out) {
    try {
        Scope scope(owner_->ListLock());
        CheckValid();
        if (!out) TESSARY_THROW(E_POINTER, "pguid");
        if (state_ == kAfterEnd) return kAfterEnd;
        if (current_ == end_) TESSARY_THROW(E_FAIL, "Enumerator at End");
        ComPtr<IValue> value;
        TESSARY_CHECK_HR((*current_)->QueryInterface(IID_IValue, value.PutVoid()), "Query IValue");
        return GetValueGUID(value.Get(), out);
    }
    TESSARY_CATCH_RETURN
}

using NodeList = TNodeList<SpinLockPolicy>;
using UnsafeNodeList = TNodeList<NoLockPolicy>;
using LockableNodeList = TNodeList<RecursiveLockPolicy>;

}  // namespace

// Pushed in this order, so the class chain lists LockableNodeList first.
TESSARY_REGISTER_CLASS(NodeList, CLSID_NodeList, "NodeList")
TESSARY_REGISTER_CLASS(UnsafeNodeList, CLSID_UnsafeNodeList, "UnsafeNodeList")
TESSARY_REGISTER_CLASS(LockableNodeList, CLSID_LockableNodeList, "LockableNodeList")

}  // namespace Orvane::Tessary
