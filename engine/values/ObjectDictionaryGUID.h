// The GUID dictionary: an ordered map from GUID keys to objects of any class, each held by
// one reference and stored as the very pointer given to SetValueGUID. Three flavours:
// DictionaryGUID (spin lock), UnsafeDictionaryGUID (no lock, one thread at a time) and
// LockableDictionaryGUID (recursive lock, also offered through IObjectLock).
#pragma once

#include "runtime/Unknown.h"
#include "values/CollectionInterfaces.h"

namespace Orvane::Tessary {

inline constexpr GUID CLSID_DictionaryGUID = MakeGuid("D08B871B-86AE-4609-92EE-EFC90BC1FCA0");
inline constexpr GUID CLSID_UnsafeDictionaryGUID = MakeGuid("4B462101-383B-4835-BB8C-7DDEF8C9185F");
inline constexpr GUID CLSID_LockableDictionaryGUID = MakeGuid("F295B23A-EBCE-4E92-9EC0-B44C46C373F7");

void LinkDictionaryGUID();
void LinkUnsafeDictionaryGUID();
void LinkLockableDictionaryGUID();

// A new DictionaryGUID with one reference for the caller.
HRESULT CreateDictionaryGUID(IDictionaryGUID** out);

}  // namespace Orvane::Tessary
