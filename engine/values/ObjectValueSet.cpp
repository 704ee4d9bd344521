// Value sets: ValueSet (spin lock), UnsafeValueSet (no lock), LockableValueSet (recursive
// lock with IObjectLock), and ValueSet once more under the Envarc class id.
#include "values/ValueSet.h"

#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "runtime/Object.h"
#include "serialization/SerializationWalkers.h"
#include "serialization/ValueSerializer.h"
#include "values/ElementCopy.h"
#include "values/GuidKeyedContainer.h"

namespace Orvane::Tessary {

HRESULT CreateValueSet(IValueSet** set) {
    return CreateClassObject(CLSID_ValueSet, IID_IValueSet, reinterpret_cast<void**>(set));
}

void LinkValueSet() {}
void LinkUnsafeValueSet() {}
void LinkLockableValueSet() {}
void LinkEnvarcValueSet() {}

namespace {

template <class Policy>
struct ValueSetClass;

template <>
struct ValueSetClass<SpinLockPolicy> {
    static constexpr GUID kClassId = CLSID_ValueSet;
    static constexpr const char* kClassName = "ValueSet";
    static constexpr const char* kCreateText = "CreateCLSID_ValueSet";
};

template <>
struct ValueSetClass<NoLockPolicy> {
    static constexpr GUID kClassId = CLSID_UnsafeValueSet;
    static constexpr const char* kClassName = "UnsafeValueSet";
    static constexpr const char* kCreateText = "CreateCLSID_UnsafeValueSet";
};

template <>
struct ValueSetClass<RecursiveLockPolicy> {
    static constexpr GUID kClassId = CLSID_LockableValueSet;
    static constexpr const char* kClassName = "LockableValueSet";
    static constexpr const char* kCreateText = "CreateCLSID_LockableValueSet";
};

// The table stores, for each key, the IValue face that the stored object answered.
template <class Policy>
class TValueSet final : public TObject<TGuidDictionaryImpl<TValueSet<Policy>, IValueSet, Policy, IValue>, IValue,
                                       IValueSerializable, ICloneable, CObjectNameImpl,
                                       TClassInfoImpl<TValueSet<Policy>>> {
    using Impl = TGuidDictionaryImpl<TValueSet<Policy>, IValueSet, Policy, IValue>;
    using Scope = typename Impl::Scope;

public:
    static constexpr GUID kClassId = ValueSetClass<Policy>::kClassId;
    static constexpr const char* kClassName = ValueSetClass<Policy>::kClassName;

    TValueSet() = default;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return this->QueryInterfaceTable(
            riid, ppv,
            {TESSARY_QI_ENTRY(IValueSet), TESSARY_QI_ENTRY(IDictionaryGUID), TESSARY_QI_ENTRY(ICollectionGUID),
             TESSARY_QI_ENTRY(ICollection), TESSARY_QI_ENTRY(IValue), TESSARY_QI_ENTRY(IValueSerializable),
             TESSARY_QI_ENTRY(IModifiedCounter), TESSARY_QI_ENTRY(ITouchModified), TESSARY_QI_ENTRY(ICloneable),
             TESSARY_QI_ENTRY(IClearable), TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo),
             Impl::ObjectLockEntry()});
    }

    // IDictionaryGUID --------------------------------------------------------------------

    // The object must answer IValue; the counter moves by 2 once it has, also when the
    // very value is stored again under its key.
    HRESULT SetValueGUID(const GUID* key, IUnknown* value) override {
        try {
            TESSARY_CHECK_POINTER(value);
            TESSARY_CHECK_POINTER(key);
            Scope scope(Core().LockPolicy());
            ComPtr<IValue> face;
            TESSARY_CHECK_HR(value->QueryInterface(IID_IValue, face.PutVoid()), "item-object must be IValue");
            this->StoreUnderKey(*key, face.Get());
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Pointer identity of the IValue faces, never equal contents.
    HRESULT GetValueIdentifier(IUnknown* value, GUID* key) override {
        try {
            if (!value) TESSARY_THROW(E_POINTER, "pValue");
            if (!key) TESSARY_THROW(E_POINTER, "pID");
            ComPtr<IValue> face;
            TESSARY_CHECK_HR(value->QueryInterface(IID_IValue, face.PutVoid()), "pValue does not provide IValue");
            return this->FindKeyOf(face.Get(), key);
        }
        TESSARY_CATCH_RETURN
    }

    // IValueSet --------------------------------------------------------------------------

    int32_t GetValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) override {
        try {
            TESSARY_CHECK_POINTER(key);
            Scope scope(Core().LockPolicy());
            IValue* value = Core().Find(*key);
            if (!value) return E_NOT_FOUND;
            return value->GetValue(type, buffer, size);
        }
        TESSARY_CATCH_RETURN
    }

    // A present value is changed in place (every holder of it sees the new payload); an
    // absent key gets a new Value. The counter moves by 1 when the value accepted the data.
    HRESULT SetValueData(const GUID* key, const GUID* type, const void* data, int32_t size) override {
        try {
            TESSARY_CHECK_POINTER(key);
            Scope scope(Core().LockPolicy());
            if (IValue* present = Core().Find(*key)) {
                const HRESULT hr = present->SetValue(type, data, size);
                if (hr >= 0) Core().Advance();
                return hr;
            }
            ComPtr<IValue> value;
            TESSARY_CHECK_HR(CreateValue(value.Put()), "CreateValue(&Value)");
            const HRESULT hr = value->SetValue(type, data, size);
            if (hr < 0) return hr;
            Core().InsertOwned(*key, value.Get());
            value.Detach();
            Core().Advance();
            return hr;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetDataType(const GUID* key, GUID* type) override {
        try {
            TESSARY_CHECK_POINTER(key);
            Scope scope(Core().LockPolicy());
            IValue* value = Core().Find(*key);
            if (!value) return E_NOT_FOUND;
            return value->GetType(type);
        }
        TESSARY_CATCH_RETURN
    }

    // IValue: a value set is stored in other sets as a container ------------------------

    int32_t GetValue(const GUID*, void*, int32_t) override { return NotAValue(); }
    HRESULT SetValue(const GUID*, const void*, int32_t) override { return NotAValue(); }
    HRESULT GetType(GUID* type) override {
        try {
            TESSARY_CHECK_POINTER(type);
            *type = ValueType_Container;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IValueSerializable: not under the set's lock, the walkers work through its faces ----

    HRESULT SerializeValue(IValueSerializerWriter* writer) override {
        try {
            if (!writer) TESSARY_THROW(E_POINTER, "pv");
            TESSARY_CHECK_HR(SerializeDictionary(writer, this, 0), "SerializeDictionary");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT DeserializeValue(IValueSerializerReader* reader) override {
        try {
            if (!reader) TESSARY_THROW(E_POINTER, "pv");
            TESSARY_CHECK_HR(DeserializeDictionary(reader, this, 0), "DeserializeDictionary");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // ICloneable: a deep copy of the same flavour; each value is cloned by its own Clone.
    // The source is locked per call only; a Lockable caller may hold LockObject around it.
    HRESULT Clone(const GUID& riid, void** ppv) override {
        try {
            ComPtr<IDictionaryGUID> copy;
            TESSARY_CHECK_HR(CreateClassObject(kClassId, IID_IDictionaryGUID, copy.PutVoid()),
                             ValueSetClass<Policy>::kCreateText);
            TESSARY_CHECK_HR(CopyElements(static_cast<IDictionaryGUID*>(this), copy.Get(), true), "CopyElements");
            TESSARY_CHECK_HR(copy->QueryInterface(riid, ppv), "querry");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    typename Impl::Core& Core() { return this->GetMapCore(); }

    static HRESULT NotAValue() {
        try {
            TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "Call of IValueSet::IValue-Methode not supported");
        }
        TESSARY_CATCH_RETURN
    }
};

}  // namespace

// Pushed in this order, so the Envarc node heads the chain. An object made under
// CLSID_Envarc is a plain ValueSet in every respect.
TESSARY_REGISTER_CLASS_TAG(TValueSet<SpinLockPolicy>, ValueSet, CLSID_ValueSet, "ValueSet")
TESSARY_REGISTER_CLASS_TAG(TValueSet<NoLockPolicy>, UnsafeValueSet, CLSID_UnsafeValueSet, "UnsafeValueSet")
TESSARY_REGISTER_CLASS_TAG(TValueSet<RecursiveLockPolicy>, LockableValueSet, CLSID_LockableValueSet,
                           "LockableValueSet")
TESSARY_REGISTER_CLASS_TAG(TValueSet<SpinLockPolicy>, EnvarcValueSet, CLSID_Envarc, "ValueSet")

}  // namespace Orvane::Tessary
