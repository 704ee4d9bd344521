// CValueSetController and its stock controls.
#include "values/ValueSetController.h"

#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "values/EnumeratorCombinators.h"
#include "values/NodeList.h"
#include "values/StackBuffer.h"
#include "values/TypedAccessors.h"
#include "values/Value.h"

namespace Orvane::Tessary {

namespace {

// The controller's own control: not writeable, nothing implemented.
class COwnControl final : public IValueSetControl {
public:
    // Answering false here makes CheckWriteable throw E_ACCESSDENIED, so while this control is
    // installed the controller's four write methods stop before they reach the E_NOTIMPL answers
    // below. Reads do reach them.
    bool Control_IsWriteable(IValueSet*) override { return false; }
    int32_t Control_GetCount(IValueSet*) override { return E_NOTIMPL; }
    HRESULT Control_Clear(IValueSet*) override { return E_NOTIMPL; }
    HRESULT Control_Remove(IValueSet*, const GUID*) override { return E_NOTIMPL; }
    HRESULT Control_ContainsGUID(IValueSet*, const GUID*) override { return E_NOTIMPL; }
    HRESULT Control_GetDataType(IValueSet*, const GUID*, GUID*) override { return E_NOTIMPL; }
    int32_t Control_GetValueData(IValueSet*, const GUID*, const GUID*, void*, int32_t) override { return E_NOTIMPL; }
    HRESULT Control_SetValueData(IValueSet*, const GUID*, const GUID*, const void*, int32_t) override {
        return E_NOTIMPL;
    }
    HRESULT Control_SetValueGUID(IValueSet*, const GUID*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT Control_GetValueGUID(IValueSet*, const GUID*, const GUID*, void**) override { return E_NOTIMPL; }
    HRESULT Control_GetEnumerator(IValueSet*, const GUID*, void**) override { return E_NOTIMPL; }
};

// One instance serves every controller, which works because the control has no state. The
// constructor, the destructor and InstallControl(nullptr) point control_ here, so the methods call
// through control_ without a null test.
COwnControl ownControl;

// Throws and catches on the spot, so that an unsupported method takes the same exception path as a
// failed control call instead of just returning the code.
HRESULT Refuse(HRESULT code, const char* text) {
    try {
        TESSARY_THROW(code, text);
    }
    TESSARY_CATCH_RETURN
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CValueSetController

CValueSetController::CValueSetController() : control_(&ownControl) {}

// The control is switched back first and attached_ is cleared before the Release, so a call that
// comes back in during the Release finds the stateless control and no set. The installed control
// itself is not released: the controller only borrows it.
CValueSetController::~CValueSetController() {
    control_ = &ownControl;
    if (IValueSet* attached = attached_) {
        attached_ = nullptr;
        attached->Release();
    }
}

// Stores a bare pointer without taking a reference. The control must stay alive until another one
// is installed or the controller is destroyed; null brings back ownControl.
void CValueSetController::InstallControl(IValueSetControl* control) { control_ = control ? control : &ownControl; }

// The new set is created before the old one is touched, so a failure leaves the present set
// attached. attached_ takes over the reference that the creation returned, and the old set's
// reference is dropped only after the switch.
HRESULT CValueSetController::AttachNewValueSet() {
    IValueSet* created = nullptr;
    const HRESULT hr = CreateClassObject(CLSID_ValueSet, IID_IValueSet, reinterpret_cast<void**>(&created));
    if (hr < 0) return hr;
    IValueSet* old = attached_;
    attached_ = created;
    if (old) old->Release();
    return hr;
}

// Reports a refusal by throwing, so it may be called only inside a try block that ends in
// TESSARY_CATCH_RETURN. It runs before the control's write call, so a refused write changes
// nothing and sends no Changed.
void CValueSetController::CheckWriteable() {
    if (!control_->Control_IsWriteable(attached_)) TESSARY_THROW(E_ACCESSDENIED, "Readonly");
}

// An answer of the control that passes the check comes out as plain S_OK; other success codes do
// not reach the caller.
HRESULT CValueSetController::GetEnumerator(const GUID* riid, void** ppv) {
    try {
        TESSARY_CHECK_HR(control_->Control_GetEnumerator(attached_, riid, ppv), "Control_GetEnumerator");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Hands on the control's answer as it is. A negative number is a failure code, not a count: with
// ownControl it is E_NOTIMPL.
int32_t CValueSetController::GetCount() { return control_->Control_GetCount(attached_); }

// The order is the same in all write methods: permission, the control's work, then Changed. A
// failure in either of the first two skips Changed.
HRESULT CValueSetController::Clear() {
    try {
        CheckWriteable();
        TESSARY_CHECK_HR(control_->Control_Clear(attached_), "Control_Clear");
        Changed();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// The answer is a status, not a bool: S_OK means read-only and S_FALSE means writeable. Neither is
// negative, so callers must compare with S_OK.
HRESULT CValueSetController::IsReadOnly() { return control_->Control_IsWriteable(attached_) ? S_FALSE : S_OK; }

HRESULT CValueSetController::AddGUID(const GUID*) { return Refuse(E_NOTIMPL, "AddGUID not supported"); }

// Since success is answered as S_OK only, the caller cannot tell from it whether the key was
// there; CLayeredControl, for one, gives S_FALSE for a key that neither layer holds.
HRESULT CValueSetController::RemoveGUID(const GUID* key) {
    try {
        CheckWriteable();
        TESSARY_CHECK_HR(control_->Control_Remove(attached_, key), "Control_Remove");
        Changed();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Returned directly because S_FALSE (not contained) has to reach the caller as something different
// from S_OK.
HRESULT CValueSetController::ContainsGUID(const GUID* key) { return control_->Control_ContainsGUID(attached_, key); }

// Only ppv is tested here; key and riid go to the control unchecked, so each control has to deal
// with null there.
HRESULT CValueSetController::GetValueGUID(const GUID* key, const GUID* riid, void** ppv) {
    try {
        TESSARY_CHECK_POINTER(ppv);
        TESSARY_CHECK_HR(control_->Control_GetValueGUID(attached_, key, riid, ppv), "GetValue");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CValueSetController::SetValueGUID(const GUID* key, IUnknown* value) {
    try {
        CheckWriteable();
        TESSARY_CHECK_HR(control_->Control_SetValueGUID(attached_, key, value), "SetValue");
        Changed();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CValueSetController::GetValues(const GUID*, void**) { return Refuse(E_NOTIMPL, "GetValues not supported"); }

HRESULT CValueSetController::GetKeys(const GUID*, void**) { return Refuse(E_NOTIMPL, "GetKeys not supported"); }

HRESULT CValueSetController::GetValueIdentifier(IUnknown*, GUID*) { return Refuse(E_NOTIMPL, "GetValueIdentifier"); }

// Not wrapped in the usual check because the result is a byte count that must survive. A failure,
// such as a missing key, is also returned without an exception.
int32_t CValueSetController::GetValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) {
    return control_->Control_GetValueData(attached_, key, type, buffer, size);
}

HRESULT CValueSetController::SetValueData(const GUID* key, const GUID* type, const void* data, int32_t size) {
    try {
        CheckWriteable();
        TESSARY_CHECK_HR(control_->Control_SetValueData(attached_, key, type, data, size), "Control_SetValueData");
        Changed();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CValueSetController::GetDataType(const GUID* key, GUID* type) {
    try {
        TESSARY_CHECK_POINTER(type);
        TESSARY_CHECK_HR(control_->Control_GetDataType(attached_, key, type), "GetDataType");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// ---------------------------------------------------------------------------------------
// Stock controls with static keys: shared reads

bool CStaticKeyControl::IsStaticKey(const GUID& key) const {
    // The table holds pointers to GUIDs, and null entries are skipped. The search is linear and
    // runs from the last entry to the first.
    if (!staticKeys_) return false;
    for (int32_t i = staticKeyCount_ - 1; i >= 0; --i)
        if (staticKeys_[i] && *staticKeys_[i] == key) return true;
    return false;
}

// Permission is given for the control as a whole; the derived policies refuse single keys or
// operations in their own write methods.
bool CStaticKeyControl::Control_IsWriteable(IValueSet*) { return true; }

// Adds the sizes of up to three sources without looking for shared keys: 3 static keys, 4 in the
// set and 2 in the fallback give 9, even if one key occurs twice. A null store adds nothing, and a
// store's failure replaces the sum.
int32_t CStaticKeyControl::Control_GetCount(IValueSet* set) {
    int32_t count = staticKeyCount_;
    for (IValueSet* store : {set, fallback_}) {
        if (!store) continue;
        const int32_t n = store->GetCount();
        if (n < 0) return n;
        count += n;
    }
    return count;
}

// Asks the static keys, then the attached set, then the fallback, and stops at the first S_OK.
// When there is a fallback its answer is final, so a failure of the attached set is dropped.
HRESULT CStaticKeyControl::Control_ContainsGUID(IValueSet* set, const GUID* key) {
    if (!key) return E_POINTER;
    if (IsStaticKey(*key)) return S_OK;
    HRESULT answer = S_FALSE;
    if (set) {
        answer = set->ContainsGUID(key);
        if (answer == S_OK) return S_OK;
    }
    if (fallback_) return fallback_->ContainsGUID(key);
    return answer;
}

// Any failure moves on to the next source. The result is the last source's failure, or E_FAIL when
// there was no source to ask.
HRESULT CStaticKeyControl::Control_GetDataType(IValueSet* set, const GUID* key, GUID* type) {
    HRESULT last = E_FAIL;
    if (HasStaticKeys()) {
        last = GetStaticDataType(key, type);
        if (last >= 0) return last;
    }
    if (set) {
        last = set->GetDataType(key, type);
        if (last >= 0) return last;
    }
    if (fallback_) return fallback_->GetDataType(key, type);
    return last;
}

int32_t CStaticKeyControl::Control_GetValueData(IValueSet* set, const GUID* key, const GUID* type, void* buffer,
                                                int32_t size) {
    int32_t last = E_FAIL;
    if (HasStaticKeys()) {
        // A null buffer is a size query, and the type is not looked at then. Only E_NOT_FOUND
        // moves on to the stores: a wrong type or size for a static key is reported, not hidden by
        // a stored value under the same key. The static hooks must therefore answer E_NOT_FOUND
        // for keys they do not know.
        last = buffer ? GetStaticValueData(key, type, buffer, size) : GetStaticValueSize(key);
        if (last != E_NOT_FOUND) return last;
    }
    if (set) {
        last = set->GetValueData(key, type, buffer, size);
        if (last >= 0) return last;
    }
    if (fallback_) return fallback_->GetValueData(key, type, buffer, size);
    return last;
}

// A static key has no value object of its own, so each call builds a new Value from the size, type
// and bytes that the hooks supply. Changing that object does not write back to the static key. If
// one of the three hook calls fails, the stores are asked instead; errors after that point end the
// call.
HRESULT CStaticKeyControl::Control_GetValueGUID(IValueSet* set, const GUID* key, const GUID* riid, void** ppv) {
    HRESULT last = E_FAIL;
    if (HasStaticKeys()) {
        const int32_t size = GetStaticValueSize(key);
        last = size;
        if (size >= 0) {
            TStackBuffer<1024> buffer;
            if (!buffer.Alloc(size)) return E_INVALIDARG;
            GUID type{};
            last = GetStaticDataType(key, &type);
            if (last >= 0) last = GetStaticValueData(key, &type, buffer.Data(), size);
            if (last >= 0) {
                if (!riid) return E_POINTER;
                ComPtr<IValue> value;
                const HRESULT created = CreateClassObject(CLSID_Value, IID_IValue, value.PutVoid());
                if (created < 0) return created;
                const HRESULT stored = value->SetValue(&type, buffer.Data(), size);
                if (stored < 0) return stored;
                // The caller gets its own reference here. The ComPtr drops the creation reference
                // on return, so a Value that does not answer riid is destroyed.
                return value->QueryInterface(*riid, ppv);
            }
        }
    }
    if (set) {
        last = set->GetValueGUID(key, riid, ppv);
        if (last >= 0) return last;
    }
    if (fallback_) return fallback_->GetValueGUID(key, riid, ppv);
    return last;
}

HRESULT CStaticKeyControl::Control_GetEnumerator(IValueSet* set, const GUID* riid, void** ppv) {
    if (!HasStaticKeys()) return fallback_ ? fallback_->GetEnumerator(riid, ppv) : E_NOT_SUPPORTED_BY_INSTANCE;
    if (!fallback_)
        return CEnumeratorStaticGUID::CreateObject(riid, ppv, nullptr, staticKeys_, staticKeyCount_, nullptr);

    // The slots are filled in the order fallback, static keys, attached set, which is the order of
    // the enumeration; a key held by several sources is not filtered out. Without a set, count
    // stays 2 and the third slot stays null.
    ComPtr<IEnumerator> parts[3];
    int32_t count = 0;
    HRESULT hr = fallback_->GetEnumerator(&IID_IEnumerator, parts[count++].PutVoid());
    if (hr < 0) return hr;
    hr = CEnumeratorStaticGUID::CreateObject(&IID_IEnumerator, parts[count++].PutVoid(), nullptr, staticKeys_,
                                             staticKeyCount_, nullptr);
    if (hr < 0) return hr;
    if (set) {
        hr = set->GetEnumerator(&IID_IEnumerator, parts[count++].PutVoid());
        if (hr < 0) return hr;
    }
    IEnumerator* array[3] = {parts[0].Get(), parts[1].Get(), parts[2].Get()};
    return CEnumeratorList::CreateObject(riid, ppv, nullptr, array, count, nullptr);
}

// ---------------------------------------------------------------------------------------
// Attached-store policy

HRESULT CStaticKeyStoreControl::Control_Clear(IValueSet*) { return E_NOTIMPL; }

HRESULT CStaticKeyStoreControl::Control_Remove(IValueSet*, const GUID*) { return E_ACCESSDENIED; }

// Static keys are read-only and other keys go to the attached set. The fallback is never written,
// so a key it holds gets a separate value in the set, which the reads find first.
HRESULT CStaticKeyStoreControl::Control_SetValueData(IValueSet* set, const GUID* key, const GUID* type,
                                                     const void* data, int32_t size) {
    if (!key) return E_POINTER;
    if (IsStaticKey(*key)) return E_ACCESSDENIED;
    return set ? set->SetValueData(key, type, data, size) : E_FAIL;
}

HRESULT CStaticKeyStoreControl::Control_SetValueGUID(IValueSet* set, const GUID* key, IUnknown* value) {
    if (!key) return E_POINTER;
    if (IsStaticKey(*key)) return E_ACCESSDENIED;
    return set ? set->SetValueGUID(key, value) : E_FAIL;
}

// ---------------------------------------------------------------------------------------
// Owner-write policy

HRESULT CStaticKeyOwnerControl::Control_Clear(IValueSet*) { return E_FAIL; }

HRESULT CStaticKeyOwnerControl::Control_Remove(IValueSet*, const GUID*) { return E_FAIL; }

// Writes go to the owner's SetStaticValueData hook; neither the attached set nor the fallback is
// touched. The key is passed on untested, so the hook has to handle null and unknown keys.
HRESULT CStaticKeyOwnerControl::Control_SetValueData(IValueSet*, const GUID* key, const GUID* type, const void* data,
                                                     int32_t size) {
    return HasStaticKeys() ? SetStaticValueData(key, type, data, size) : E_FAIL;
}

HRESULT CStaticKeyOwnerControl::Control_SetValueGUID(IValueSet*, const GUID* key, IUnknown* value) {
    if (!HasStaticKeys()) return E_FAIL;
    if (!key || !value) return E_POINTER;
    ComPtr<IValue> source;
    HRESULT hr = value->QueryInterface(IID_IValue, source.PutVoid());
    if (hr < 0) return hr;
    const int32_t size = source->GetValue(key, nullptr, 0);
    if (size < 0) return size;
    TStackBuffer<1024> buffer;
    if (!buffer.Alloc(size)) return E_INVALIDARG;
    hr = source->GetValue(key, buffer.Data(), size);
    if (hr < 0) return hr;
    return SetStaticValueData(key, key, buffer.Data(), size);
}

// ---------------------------------------------------------------------------------------
// Layered control

CLayeredControl::~CLayeredControl() { SetLayers(nullptr, nullptr); }

// The new sets are referenced before the old ones are released, so passing a set that is already
// installed cannot destroy it in between. overlap_ counts the keys present in both layers and
// restarts at 0, which requires that the two sets share no key at this moment.
void CLayeredControl::SetLayers(IValueSet* lower, IValueSet* upper) {
    if (lower) lower->AddRef();
    if (upper) upper->AddRef();
    if (lower_) lower_->Release();
    if (upper_) upper_->Release();
    lower_ = lower;
    upper_ = upper;
    overlap_ = 0;
}

bool CLayeredControl::Control_IsWriteable(IValueSet*) { return true; }

// Keys in both layers count once: 5 lower keys, 3 upper keys and an overlap of 2 give 6.
int32_t CLayeredControl::Control_GetCount(IValueSet*) {
    int32_t count = 0;
    for (IValueSet* layer : {lower_, upper_}) {
        if (!layer) continue;
        const int32_t n = layer->GetCount();
        if (n < 0) return n;
        count += n;
    }
    return count - overlap_;
}

// Empties the upper layer only. The lower keys stay visible, and those that were overridden show
// their lower values again.
HRESULT CLayeredControl::Control_Clear(IValueSet*) {
    const HRESULT hr = upper_ ? upper_->Clear() : S_OK;
    overlap_ = 0;
    return hr;
}

// Only the upper layer can lose a key. A key found only below gives E_ACCESSDENIED, one found
// nowhere S_FALSE. Removing an upper key that also exists below uncovers the lower value, so
// ContainsGUID still answers S_OK for it.
HRESULT CLayeredControl::Control_Remove(IValueSet*, const GUID* key) {
    if (!upper_) return S_OK;
    if (!key) return E_POINTER;
    const bool inLower = lower_ && lower_->ContainsGUID(key) == S_OK;
    if (upper_->ContainsGUID(key) != S_OK) return inLower ? E_ACCESSDENIED : S_FALSE;
    const HRESULT hr = upper_->RemoveGUID(key);
    // The test for overlap_ > 0 keeps the counter from going negative for a shared key that
    // WriteUpper never counted.
    if (hr >= 0 && inLower && overlap_ > 0) --overlap_;
    return hr;
}

HRESULT CLayeredControl::Control_ContainsGUID(IValueSet*, const GUID* key) {
    HRESULT answer = S_FALSE;
    if (lower_) {
        answer = lower_->ContainsGUID(key);
        if (answer == S_OK) return S_OK;
    }
    return upper_ ? upper_->ContainsGUID(key) : answer;
}

// The upper layer goes first, so its value overrides the lower one under the same key. The lower
// layer's failure is the one returned when both fail.
HRESULT CLayeredControl::Control_GetDataType(IValueSet*, const GUID* key, GUID* type) {
    HRESULT last = E_FAIL;
    for (IValueSet* layer : {upper_, lower_}) {
        if (!layer) continue;
        last = layer->GetDataType(key, type);
        if (last >= 0) return last;
    }
    return last;
}

int32_t CLayeredControl::Control_GetValueData(IValueSet*, const GUID* key, const GUID* type, void* buffer,
                                              int32_t size) {
    int32_t last = E_FAIL;
    for (IValueSet* layer : {upper_, lower_}) {
        if (!layer) continue;
        // Every failure moves on to the lower layer, not just a missing key. If the upper value is
        // an int32 and the lower one a text, a request for the text type is answered from below.
        last = layer->GetValueData(key, type, buffer, size);
        if (last >= 0) return last;
    }
    return last;
}

HRESULT CLayeredControl::Control_GetValueGUID(IValueSet*, const GUID* key, const GUID* riid, void** ppv) {
    HRESULT last = E_FAIL;
    for (IValueSet* layer : {upper_, lower_}) {
        if (!layer) continue;
        last = layer->GetValueGUID(key, riid, ppv);
        if (last >= 0) return last;
    }
    return last;
}

// Common path of both setters; it keeps overlap_ in step. For a key that exists below, the first
// write raises overlap_ from 0 to 1, and a second write finds the key in the upper layer and
// leaves it at 1.
template <class Write>
HRESULT CLayeredControl::WriteUpper(const GUID* key, Write&& write) {
    if (!upper_) return E_FAIL;
    if (!key) return E_POINTER;
    // Both lookups must come before the write: afterwards the upper layer holds the key in any
    // case, and a new key could not be told from a replaced one.
    const bool newInUpper = upper_->ContainsGUID(key) != S_OK;
    const bool inLower = lower_ && lower_->ContainsGUID(key) == S_OK;
    const HRESULT hr = write(upper_);
    if (hr >= 0 && newInUpper && inLower) ++overlap_;
    return hr;
}

HRESULT CLayeredControl::Control_SetValueData(IValueSet*, const GUID* key, const GUID* type, const void* data,
                                              int32_t size) {
    // Capturing by reference is sound because WriteUpper runs the lambda before it returns and
    // does not keep it.
    return WriteUpper(key, [&](IValueSet* upper) { return upper->SetValueData(key, type, data, size); });
}

HRESULT CLayeredControl::Control_SetValueGUID(IValueSet*, const GUID* key, IUnknown* value) {
    return WriteUpper(key, [&](IValueSet* upper) { return upper->SetValueGUID(key, value); });
}

// Lists the lower keys, then the upper keys that are not below, so a shared key appears once. With
// K1 and K2 below, K2 and K3 above and an overlap of 1, the result is K1, K2, K3, which matches
// Control_GetCount: 2 + 2 - 1.
HRESULT CLayeredControl::Control_GetEnumerator(IValueSet*, const GUID* riid, void** ppv) {
    if (!lower_ && !upper_) return E_NOT_SUPPORTED_BY_INSTANCE;
    if (!lower_ || !upper_) return (lower_ ? lower_ : upper_)->GetEnumerator(riid, ppv);

    ComPtr<IEnumerator> lowerKeys;
    HRESULT hr = lower_->GetEnumerator(&IID_IEnumerator, lowerKeys.PutVoid());
    if (hr < 0) return hr;
    ComPtr<IEnumerator> upperKeys;
    // Without shared keys the upper set's own enumerator will do, which saves building a list.
    if (overlap_ == 0) {
        hr = upper_->GetEnumerator(&IID_IEnumerator, upperKeys.PutVoid());
        if (hr < 0) return hr;
    } else {
        // Only the upper keys that the lower set lacks, collected as GUID values.
        ComPtr<IList> own;
        // The object is requested as INodeList but held as an IList pointer, which needs INodeList
        // to begin with IList.
        hr = CreateClassObject(CLSID_NodeList, IID_INodeList, own.PutVoid());
        if (hr < 0) return hr;
        ComPtr<IEnumeratorGUID> keys;
        hr = upper_->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid());
        if (hr < 0) return hr;
        for (;;) {
            // MoveNext comes before the first GetCurrentGUID. A negative answer is a failure that
            // abandons the whole enumeration; another answer than S_OK is the normal end.
            hr = keys->MoveNext();
            if (hr < 0) return hr;
            if (hr != S_OK) break;
            GUID key{};
            hr = keys->GetCurrentGUID(&key);
            if (hr < 0) return hr;
            if (lower_->ContainsGUID(&key) == S_OK) continue;
            hr = AddValueGUID(own.Get(), &key);
            if (hr < 0) return hr;
        }
        // The list is a snapshot: upper keys written later do not show up in this enumeration. own
        // goes out of scope with this block, so from then on the enumerator has to keep the list
        // alive.
        hr = own->GetEnumerator(&IID_IEnumerator, upperKeys.PutVoid());
        if (hr < 0) return hr;
    }
    // These are borrowed pointers; the two ComPtrs hold the references until CreateObject has
    // returned.
    IEnumerator* array[2] = {lowerKeys.Get(), upperKeys.Get()};
    return CEnumeratorList::CreateObject(riid, ppv, nullptr, array, 2, nullptr);
}

// ---------------------------------------------------------------------------------------
// Delegating control

bool CDelegatingControl::Control_IsWriteable(IValueSet*) { return true; }

int32_t CDelegatingControl::Control_GetCount(IValueSet* set) { return set ? set->GetCount() : E_FAIL; }

// GUID_Null stands for the whole set in this permission question, so an IsKeyWriteable override
// must expect it besides real keys. Clearing makes no OnValueChanged call.
HRESULT CDelegatingControl::Control_Clear(IValueSet* set) {
    if (!set) return E_FAIL;
    if (!IsKeyWriteable(&GUID_Null)) return E_ACCESSDENIED;
    return set->Clear();
}

// Permission is asked before the set is touched, and OnValueChanged follows only on success,
// S_FALSE included. When called through the controller, OnValueChanged runs before the
// controller's own Changed.
HRESULT CDelegatingControl::Control_Remove(IValueSet* set, const GUID* key) {
    if (!set) return E_FAIL;
    if (!IsKeyWriteable(key)) return E_ACCESSDENIED;
    const HRESULT hr = set->RemoveGUID(key);
    if (hr >= 0) OnValueChanged(key);
    return hr;
}

HRESULT CDelegatingControl::Control_ContainsGUID(IValueSet* set, const GUID* key) {
    return set ? set->ContainsGUID(key) : E_FAIL;
}

HRESULT CDelegatingControl::Control_GetDataType(IValueSet* set, const GUID* key, GUID* type) {
    return set ? set->GetDataType(key, type) : E_FAIL;
}

int32_t CDelegatingControl::Control_GetValueData(IValueSet* set, const GUID* key, const GUID* type, void* buffer,
                                                 int32_t size) {
    return set ? set->GetValueData(key, type, buffer, size) : E_FAIL;
}

// The hook gets the key but not the data; by the time it runs the set already holds the new value,
// so an override can read it from there.
HRESULT CDelegatingControl::Control_SetValueData(IValueSet* set, const GUID* key, const GUID* type, const void* data,
                                                 int32_t size) {
    if (!set) return E_FAIL;
    if (!IsKeyWriteable(key)) return E_ACCESSDENIED;
    const HRESULT hr = set->SetValueData(key, type, data, size);
    if (hr >= 0) OnValueChanged(key);
    return hr;
}

// Follows the same steps as Control_SetValueData, so replacing the value object is subject to the
// same key permission and notification as changing its bytes.
HRESULT CDelegatingControl::Control_SetValueGUID(IValueSet* set, const GUID* key, IUnknown* value) {
    if (!set) return E_FAIL;
    if (!IsKeyWriteable(key)) return E_ACCESSDENIED;
    const HRESULT hr = set->SetValueGUID(key, value);
    if (hr >= 0) OnValueChanged(key);
    return hr;
}

HRESULT CDelegatingControl::Control_GetValueGUID(IValueSet* set, const GUID* key, const GUID* riid, void** ppv) {
    return set ? set->GetValueGUID(key, riid, ppv) : E_FAIL;
}

// The enumeration is the attached set's own: keys that IsKeyWriteable refuses are listed too,
// since that hook restricts writes only.
HRESULT CDelegatingControl::Control_GetEnumerator(IValueSet* set, const GUID* riid, void** ppv) {
    return set ? set->GetEnumerator(riid, ppv) : E_FAIL;
}

}  // namespace Orvane::Tessary
