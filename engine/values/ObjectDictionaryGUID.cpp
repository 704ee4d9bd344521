/*
 * Builds three GUID-keyed dictionary classes from one template; they differ only in lock policy
 * and class identity. The map, its lock and the store and find helpers come from the
 * TGuidDictionaryImpl base, while the template adds the interface table, argument checks and
 * serialization through the shared walkers. Failures inside the methods' try blocks are thrown and
 * come back to the caller as HRESULTs. The registrations at the end tie each CLSID to its class,
 * and CreateDictionaryGUID obtains the spin-lock flavour by CLSID.
 */
#include "values/ObjectDictionaryGUID.h"

#include "runtime/ComServer.h"
#include "runtime/Exception.h"
#include "runtime/Object.h"
#include "serialization/SerializationWalkers.h"
#include "serialization/ValueSerializer.h"
#include "values/GuidKeyedContainer.h"

namespace Orvane::Tessary {

namespace {

// Declared without a body, so a lock policy that has no specialization below fails to compile
// instead of getting a wrong class identity.
template <class Policy>
struct DictionaryClass;

template <>
struct DictionaryClass<SpinLockPolicy> {
    static constexpr GUID kClassId = CLSID_DictionaryGUID;
    static constexpr const char* kClassName = "DictionaryGUID";
};

template <>
struct DictionaryClass<NoLockPolicy> {
    static constexpr GUID kClassId = CLSID_UnsafeDictionaryGUID;
    static constexpr const char* kClassName = "UnsafeDictionaryGUID";
};

template <>
struct DictionaryClass<RecursiveLockPolicy> {
    static constexpr GUID kClassId = CLSID_LockableDictionaryGUID;
    static constexpr const char* kClassName = "LockableDictionaryGUID";
};

template <class Policy>
class TDictionaryGUID final
    : public TObject<TGuidDictionaryImpl<TDictionaryGUID<Policy>, IDictionaryGUID, Policy>, IValueSerializable,
                     CObjectNameImpl, TClassInfoImpl<TDictionaryGUID<Policy>>> {
    using Impl = TGuidDictionaryImpl<TDictionaryGUID<Policy>, IDictionaryGUID, Policy>;

public:
    // The same CLSID and name are given again to TESSARY_REGISTER_CLASS at the end of the file;
    // change both places together.
    static constexpr GUID kClassId = DictionaryClass<Policy>::kClassId;
    static constexpr const char* kClassName = DictionaryClass<Policy>::kClassName;

    TDictionaryGUID() = default;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return this->QueryInterfaceTable(
            riid, ppv,
            {TESSARY_QI_ENTRY(IDictionaryGUID), TESSARY_QI_ENTRY(ICollectionGUID), TESSARY_QI_ENTRY(ICollection),
             TESSARY_QI_ENTRY(IValueSerializable), TESSARY_QI_ENTRY(IModifiedCounter), TESSARY_QI_ENTRY(ITouchModified),
             TESSARY_QI_ENTRY(IClearable), Impl::ObjectLockEntry(), TESSARY_QI_ENTRY(IObjectName),
             TESSARY_QI_ENTRY(IClassInfo)});
    }

    // Moves the counter by 2 on every call, also when the very element is stored again.
    HRESULT SetValueGUID(const GUID* key, IUnknown* value) override {
        try {
            TESSARY_CHECK_POINTER(value);
            TESSARY_CHECK_POINTER(key);
            // Taken after the pointer checks, so a refused call never waits for the lock. It is
            // held until return, and a throw from the store releases it too.
            typename Impl::Scope scope(this->GetMapCore().LockPolicy());
            this->StoreUnderKey(*key, value);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Pointer identity: another interface pointer of a stored object does not match.
    HRESULT GetValueIdentifier(IUnknown* value, GUID* key) override {
        try {
            if (!value) TESSARY_THROW(E_POINTER, "pValue");
            if (!key) TESSARY_THROW(E_POINTER, "pID");
            // The result goes back as it is, without TESSARY_CHECK_HR, so a failed search does not
            // throw here.
            return this->FindKeyOf(value, key);
        }
        TESSARY_CATCH_RETURN
    }

    // Not under the dictionary's lock: the walker works through the dictionary's faces.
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
            // No lock is held here either, so calls from other threads can fall between the
            // walker's steps.
            TESSARY_CHECK_HR(DeserializeDictionary(reader, this, 0), "DeserializeDictionary");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }
};

using DictionaryGUID = TDictionaryGUID<SpinLockPolicy>;
using UnsafeDictionaryGUID = TDictionaryGUID<NoLockPolicy>;
using LockableDictionaryGUID = TDictionaryGUID<RecursiveLockPolicy>;

}  // namespace

HRESULT CreateDictionaryGUID(IDictionaryGUID** out) {
    return CreateClassObject(CLSID_DictionaryGUID, IID_IDictionaryGUID, reinterpret_cast<void**>(out));
}

// Empty on purpose: a call from elsewhere makes the linker keep this object file from a static
// library, and with it the registrations below.
void LinkDictionaryGUID() {}
void LinkUnsafeDictionaryGUID() {}
void LinkLockableDictionaryGUID() {}

// Pushed in this order, so the class chain lists LockableDictionaryGUID first.
TESSARY_REGISTER_CLASS(DictionaryGUID, CLSID_DictionaryGUID, "DictionaryGUID")
TESSARY_REGISTER_CLASS(UnsafeDictionaryGUID, CLSID_UnsafeDictionaryGUID, "UnsafeDictionaryGUID")
TESSARY_REGISTER_CLASS(LockableDictionaryGUID, CLSID_LockableDictionaryGUID, "LockableDictionaryGUID")

}  // namespace Orvane::Tessary
