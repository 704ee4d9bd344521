// CEnumeratorList and CEnumeratorStaticGUID.
#include "values/EnumeratorCombinators.h"

#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "values/NodeList.h"
#include "values/TypedAccessors.h"
#include "values/Value.h"

namespace Orvane::Tessary {

namespace {

// Presents several enumerators, or a fixed GUID array, as one sequence behind IEnumerator and
// IEnumeratorGUID. A factory builds the object with its owner and counter, and the caller then
// alternates MoveNext with GetCurrent or GetCurrentGUID. The list walker keeps an outer enumerator
// plus up to two faces of the inner one it stands on, while the static one needs only an index.
// Reset, MoveNext and both getters first compare the watched counter with the snapshot taken at
// construction. Helpers report trouble by throwing, so they must be called inside a try block that
// turns the exception into a return code.
constexpr const char* kModifiedText = "List was modified, the enumerator is invalid now";

// The pointer is cleared before Release, so code that the release calls back into finds null
// instead of a dying object.
template <class T>
void ReleaseAndClear(T*& p) {
    if (T* old = p) {
        p = nullptr;
        old->Release();
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CEnumeratorList

CEnumeratorList::CEnumeratorList(IUnknown* owner, int32_t* counter) : owner_(owner), counter_(counter) {
    if (owner_) owner_->AddRef();
    // The snapshot is taken only here. Reset does not renew it, so an enumerator that has seen a
    // change cannot be revived that way.
    if (counter_) snapshot_ = *counter_;
}

CEnumeratorList::~CEnumeratorList() {
    // The counter may vanish together with the owner, so nothing after this release may read
    // counter_.
    ReleaseAndClear(owner_);
    ReleaseAndClear(currentGuid_);
    ReleaseAndClear(current_);
    ReleaseAndClear(outer_);
}

HRESULT CEnumeratorList::CreateObject(const GUID* riid, void** ppv, IUnknown* owner, IEnumerator** enumArray,
                                      int32_t count, int32_t* counter) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK_POINTER(enumArray);
        TESSARY_CHECK_POINTER(riid);
        ComPtr<IList> list;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_NodeList, IID_INodeList, list.PutVoid()), "CreateNodeList");
        for (int32_t i = 0; i < count; ++i) TESSARY_CHECK_HR(list->Add(enumArray[i]), "EnumList->Add()");
        ComPtr<IEnumerator> outer;
        TESSARY_CHECK_HR(list->GetEnumerator(&IID_IEnumerator, outer.PutVoid()), "EnumList->GetEnumerator()");
        // From here the outer enumerator keeps the list alive, and the list the enumerators.
        ComPtr<CEnumeratorList> object(new CEnumeratorList(owner, counter));
        // Detach hands the reference over to outer_, and the destructor gives it back.
        object->outer_ = outer.Detach();
        return object->QueryInterface(*riid, ppv);
    }
    TESSARY_CATCH_RETURN
}

HRESULT CEnumeratorList::CreateObject(const GUID* riid, void** ppv, IUnknown* owner, IEnumerator* enumList,
                                      int32_t* counter) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK_POINTER(enumList);
        TESSARY_CHECK_POINTER(riid);
        ComPtr<CEnumeratorList> object(new CEnumeratorList(owner, counter));
        // The parameter is only borrowed, so the object takes a reference to match the
        // destructor's release. The enumerator is not reset here: the walk starts from its present
        // position.
        enumList->AddRef();
        object->outer_ = enumList;
        return object->QueryInterface(*riid, ppv);
    }
    TESSARY_CATCH_RETURN
}

HRESULT CEnumeratorList::QueryInterface(const GUID& riid, void** ppv) {
    return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IEnumerator), TESSARY_QI_ENTRY(IEnumeratorGUID)});
}

void CEnumeratorList::CheckValid() const {
    if (counter_ && *counter_ != snapshot_) TESSARY_THROW(E_ACCESSDENIED, kModifiedText);
}

void CEnumeratorList::DropCurrent() {
    ReleaseAndClear(currentGuid_);
    ReleaseAndClear(current_);
}

HRESULT CEnumeratorList::Reset() {
    try {
        CheckValid();
        // Without dropping the inner enumerator, the next MoveNext would continue in it instead of
        // asking the outer one for its first element.
        DropCurrent();
        if (!outer_) return E_POINTER;
        return outer_->Reset();
    }
    TESSARY_CATCH_RETURN
}

// Steps the inner enumerator and moves to the next one whenever it runs out, so empty ones are
// skipped within a single call. With inner sequences {A, B}, {} and {C}, the third call leaves the
// first, finds the second empty and returns S_OK on C.
HRESULT CEnumeratorList::MoveNext() {
    try {
        CheckValid();
        if (!outer_) return E_POINTER;
        // Starting from S_FALSE treats having no inner enumerator like an exhausted one, so the
        // first call goes straight to the outer enumerator.
        HRESULT r = S_FALSE;
        // Only one face is stepped even when both are held. GetCurrentGUID reads through the
        // other, so the two must share one cursor; stepping both would skip elements.
        if (current_ || currentGuid_) r = current_ ? current_->MoveNext() : currentGuid_->MoveNext();
        for (;;) {
            if (r != S_FALSE) return r;
            // The current enumerator (if any) is exhausted: go on with the next one.
            DropCurrent();
            r = outer_->MoveNext();
            // The inner faces are already dropped here, so after the end both getters answer
            // E_NOINTERFACE.
            if (r != S_OK) return r;
            // A refused face stays empty; these two answers are not examined further.
            void* face = nullptr;
            if (outer_->GetCurrent(&IID_IEnumerator, &face) >= 0) current_ = static_cast<IEnumerator*>(face);
            face = nullptr;
            if (outer_->GetCurrent(&IID_IEnumeratorGUID, &face) >= 0) currentGuid_ = static_cast<IEnumeratorGUID*>(face);
            if (current_) {
                // An inner enumerator may arrive partly walked, so it is rewound before its first
                // step.
                HRESULT reset = current_->Reset();
                if (reset >= 0 && currentGuid_) reset = currentGuid_->Reset();
                if (reset < 0) return reset;
            } else if (currentGuid_) {
                const HRESULT reset = currentGuid_->Reset();
                if (reset < 0) return reset;
            } else {
                return E_FAIL;  // not an enumerator: passed over by the next call
            }
            // S_FALSE here means the new enumerator is empty, and the loop goes on to the one
            // after it.
            r = current_ ? current_->MoveNext() : currentGuid_->MoveNext();
        }
    }
    TESSARY_CATCH_RETURN
}

HRESULT CEnumeratorList::GetCurrent(const GUID* riid, void** ppv) {
    try {
        CheckValid();
        if (!current_) TESSARY_THROW(E_NOINTERFACE, "IEnumerator not available");
        TESSARY_CHECK_HR(current_->GetCurrent(riid, ppv), "mEnum->GetCurrent()");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Prefers the GUID face, which needs no intermediate value object. Otherwise it fetches the
// current element as an IValue and reads the GUID from that.
HRESULT CEnumeratorList::GetCurrentGUID(GUID* out) {
    try {
        CheckValid();
        if (currentGuid_) {
            TESSARY_CHECK_HR(currentGuid_->GetCurrentGUID(out), "mEnum->GetCurrentGUID()");
            return S_OK;
        }
        if (!current_) TESSARY_THROW(E_NOINTERFACE, "IEnumerator not available");
        ComPtr<IValue> value;
        TESSARY_CHECK_HR(current_->GetCurrent(&IID_IValue, value.PutVoid()), "mEnum->GetCurrent()");
        TESSARY_CHECK_HR(GetValueGUID(value.Get(), out), "GetValueGUID");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// ---------------------------------------------------------------------------------------
// CEnumeratorStaticGUID

CEnumeratorStaticGUID::CEnumeratorStaticGUID(IUnknown* owner, const GUID* const* elements, int32_t count,
                                             int32_t* counter)
    : owner_(owner), counter_(counter), elements_(elements), count_(count) {
    if (owner_) owner_->AddRef();
    if (counter_) snapshot_ = *counter_;
}

CEnumeratorStaticGUID::~CEnumeratorStaticGUID() { ReleaseAndClear(owner_); }

HRESULT CEnumeratorStaticGUID::CreateObject(const GUID* riid, void** ppv, IUnknown* owner,
                                            const GUID* const* elementArray, int32_t count, int32_t* counter) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK_POINTER(elementArray);
        // A count of 0 is accepted and gives an empty sequence.
        if (count < 0) TESSARY_THROW(E_INVALIDARG, "count >= 0");
        TESSARY_CHECK_POINTER(riid);
        ComPtr<CEnumeratorStaticGUID> object(new CEnumeratorStaticGUID(owner, elementArray, count, counter));
        return object->QueryInterface(*riid, ppv);
    }
    TESSARY_CATCH_RETURN
}

HRESULT CEnumeratorStaticGUID::CreateObject(const GUID* riid, void** ppv, IUnknown* owner,
                                            const GUID* const* termArray, int32_t* counter) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK_POINTER(termArray);
        TESSARY_CHECK_POINTER(riid);
        // The length is measured once, at creation, so the array must hold a null entry. A null
        // first entry gives an empty sequence.
        int32_t count = 0;
        while (termArray[count]) ++count;
        ComPtr<CEnumeratorStaticGUID> object(new CEnumeratorStaticGUID(owner, termArray, count, counter));
        return object->QueryInterface(*riid, ppv);
    }
    TESSARY_CATCH_RETURN
}

HRESULT CEnumeratorStaticGUID::QueryInterface(const GUID& riid, void** ppv) {
    return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IEnumerator), TESSARY_QI_ENTRY(IEnumeratorGUID)});
}

void CEnumeratorStaticGUID::CheckValid() const {
    if (counter_ && *counter_ != snapshot_) TESSARY_THROW(E_ACCESSDENIED, kModifiedText);
}

// Returns a reference into the caller's array. A null entry inside the counted range still counts
// as a position: MoveNext stops on it with S_OK, and only reading it fails.
const GUID& CEnumeratorStaticGUID::Current() const {
    if (index_ < 0 || index_ >= count_) TESSARY_THROW(E_FAIL, "enumerator is invalid");
    const GUID* element = elements_[index_];
    if (!element) TESSARY_THROW(E_POINTER, "elementArray[index]");
    return *element;
}

HRESULT CEnumeratorStaticGUID::Reset() {
    try {
        CheckValid();
        index_ = -1;
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// The index runs from -1, before the first element, to count_, past the last. With a count of 2,
// successive calls return S_OK, S_OK, S_FALSE and then E_FAIL until Reset.
HRESULT CEnumeratorStaticGUID::MoveNext() {
    try {
        CheckValid();
        if (index_ >= count_) return E_FAIL;
        ++index_;
        return index_ == count_ ? S_FALSE : S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CEnumeratorStaticGUID::GetCurrent(const GUID* riid, void** ppv) {
    try {
        CheckValid();
        // Checking the position first means that no value object is created when there is no
        // current element.
        if (index_ < 0 || index_ >= count_) TESSARY_THROW(E_FAIL, "enumerator is invalid");
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK_POINTER(riid);
        ComPtr<IValue> value;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_Value, IID_IValue, value.PutVoid()), "CreateValue");
        TESSARY_CHECK_HR(SetValueGUID(value.Get(), &Current()), "SetValueGUID");
        return value->QueryInterface(*riid, ppv);
    }
    TESSARY_CATCH_RETURN
}

HRESULT CEnumeratorStaticGUID::GetCurrentGUID(GUID* out) {
    try {
        CheckValid();
        if (index_ < 0 || index_ >= count_) TESSARY_THROW(E_FAIL, "enumerator is invalid");
        if (!out) TESSARY_THROW(E_POINTER, "pguid");
        *out = Current();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace Orvane::Tessary
