// Saving and loading the Envarc settings tree (or the sub-tree a holder holds) in the
// binary serialization format.
#pragma once

#include "runtime/Envarc.h"
#include "serialization/DataStream.h"

namespace Orvane::Tessary {

// Replaces the contents of the held set by the tree stored in the image. The image is read
// into a fresh set first, so a failed load leaves the held set as it was. Null stream:
// E_POINTER "pDS"; empty holder: E_ACCESSDENIED "Invalid, see Obaitn".
HRESULT EnvarcLoadBinFrom(const Envarc& holder, IDataStream* pDS);
// A new image of the held set, answered as riid. Null ppv: E_POINTER; empty holder:
// E_ACCESSDENIED "Invalid, see Obaitn".
HRESULT EnvarcSaveBinTo(const Envarc& holder, const GUID& riid, void** ppv);

}  // namespace Orvane::Tessary
