// Value sets: ordered GUID-keyed tables of value objects with direct access to a key's
// typed payload. Three flavours with one behaviour: ValueSet (spin lock), UnsafeValueSet
// (no lock) and LockableValueSet (recursive lock, IObjectLock). A missing key answers
// E_NOT_FOUND without diagnostic output.
#pragma once

#include <cstdint>

#include "values/CollectionInterfaces.h"
#include "values/Value.h"

namespace Orvane::Tessary {

class IValueSet : public IDictionaryGUID {
public:
    // The stored value's GetValue result: the byte count, or a failure.
    virtual int32_t GetValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) = 0;
    // Changes the stored value in place, or stores a new Value under an absent key.
    virtual HRESULT SetValueData(const GUID* key, const GUID* type, const void* data, int32_t size) = 0;
    virtual HRESULT GetDataType(const GUID* key, GUID* type) = 0;
};
TESSARY_INTERFACE_ID(IValueSet, "554FCEBA-546A-4C03-A92B-013CE2D127CE");

inline constexpr GUID CLSID_ValueSet = MakeGuid("B3500CEC-E7AB-443C-A3BE-18564ADF9221");
inline constexpr GUID CLSID_UnsafeValueSet = MakeGuid("D0BCC845-0012-428E-BD6D-E00BD14A95B4");
inline constexpr GUID CLSID_LockableValueSet = MakeGuid("AAE91A72-35F8-4691-9566-0BD4E4E7B0BD");
// The process-wide Envarc archive: a plain ValueSet registered a second time.
inline constexpr GUID CLSID_Envarc = MakeGuid("F8F73952-B2D1-46B3-BDA6-2924F0EBFD68");

void LinkValueSet();
void LinkUnsafeValueSet();
void LinkLockableValueSet();
void LinkEnvarcValueSet();

// A new plain ValueSet with one reference for the caller.
HRESULT CreateValueSet(IValueSet** set);

}  // namespace Orvane::Tessary
