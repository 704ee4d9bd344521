// The ICollection face of the global singleton: an enumeration of the class ids of its
// shared instances, in ascending byte order, each handed out as a Read-Only Value of type
// ValueType_GUID. The singleton's map and modification counter are guarded by gbGlobalLock;
// every enumerator step takes that lock and first checks the counter, so a step never
// overlaps a change of the map and an enumerator made before a change answers
// E_ACCESSDENIED afterwards.
#pragma once

#include <cstdint>
#include <map>

#include "runtime/Unknown.h"

namespace Orvane::Tessary {

using SingletonInstanceMap = std::map<GUID, IUnknown*, GuidLess>;

// A new enumerator over map (positioned before the first entry) answered as riid. owner is
// the singleton, referenced by the enumerator for its life; map and modified are its
// fields. Null ppv: E_POINTER "ppv".
HRESULT GetSingletonEnumerator(IUnknown* owner, const SingletonInstanceMap* map, const int32_t* modified,
                               const GUID* riid, void** ppv);
// The number of shared instances (under gbGlobalLock).
int32_t GetSingletonInstanceCount(const SingletonInstanceMap* map);
// The face's Clear: refused with E_NOTIMPL "Clear" (ClearObjects is the singleton's own).
HRESULT RefuseSingletonClear();

}  // namespace Orvane::Tessary
