// Small throwing queries shared by the serializer utilities and the container walkers.
// Each throws the failing step's code.
#pragma once

#include <vector>

#include "runtime/Exception.h"
#include "serialization/ValueSerializer.h"
#include "values/CollectionInterfaces.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary::SerializerQueries {

// The class id the object reports through IClassInfo.
inline GUID ClassIdOf(IUnknown* object) {
    ComPtr<IClassInfo> info;
    TESSARY_CHECK_HR(object->QueryInterface(IID_IClassInfo, info.PutVoid()), "GetObjectCLSID");
    GUID clsid{};
    TESSARY_CHECK_HR(info->GetObjectCLSID(&clsid), "GetObjectCLSID");
    return clsid;
}

// The serializer's bundle id (GUID_Null: the default bundle).
inline ComPtr<IValueSet> ObtainBundle(IValueSerializer* serializer, const GUID& id, const char* text) {
    ComPtr<IValueSet> set;
    TESSARY_CHECK_HR(serializer->GetObject(&SerializerCmd_ObtainValues, &id, &IID_IValueSet, set.PutVoid()), text);
    return set;
}

// The keys of a dictionary in its enumeration order.
inline std::vector<GUID> KeysOf(IDictionaryGUID* dictionary) {
    std::vector<GUID> keys;
    ComPtr<IEnumeratorGUID> enumerator;
    TESSARY_CHECK_HR(dictionary->GetEnumerator(&IID_IEnumeratorGUID, enumerator.PutVoid()), "GetEnumerator");
    for (;;) {
        const HRESULT moved = enumerator->MoveNext();
        TESSARY_CHECK_HR(moved, "MoveNext");
        if (moved != S_OK) return keys;
        GUID key{};
        TESSARY_CHECK_HR(enumerator->GetCurrentGUID(&key), "GetCurrentGUID");
        keys.push_back(key);
    }
}

}  // namespace Orvane::Tessary::SerializerQueries
