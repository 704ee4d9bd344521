// The process-wide map of shared instances: one object per class id, created on first
// request or registered by its owner.
#pragma once

#include "runtime/Object.h"

namespace Orvane::Tessary {

class IGlobalSingleton : public IUnknown {
public:
    virtual HRESULT GetClassObject(const GUID& clsid, const GUID& riid, void** ppv) = 0;
    virtual HRESULT RegisterObject(const GUID& clsid, IUnknown* obj) = 0;
    virtual HRESULT UnregisterObject(const GUID& clsid) = 0;
    virtual HRESULT ClearObjects() = 0;
    virtual HRESULT ContainsClsid(const GUID& clsid) = 0;
};
TESSARY_INTERFACE_ID(IGlobalSingleton, "7919BC8E-CBE0-427D-9530-CBC332E7EEBE");

inline constexpr GUID CLSID_GlobalSingleton = MakeGuid("B0097FAB-7B89-4496-B509-281FBC402B56");
inline constexpr GUID CLSID_DebugSingleton = MakeGuid("0C02733F-1451-4FFF-9D66-91EC92E99083");
inline constexpr GUID CLSID_ObjectFactory = MakeGuid("1B51CDE4-D34F-4B43-9A8A-366ACC84A313");
inline constexpr GUID CLSID_GlobalObjectFactory = MakeGuid("B9C7C3DB-4E83-4C5A-BB81-C71884DC793D");

extern std::atomic<IGlobalSingleton*> gbSingleton;

HRESULT InitializeGlobalSingleton();
// The one instance, without a reference for the caller; null when it cannot be made.
IGlobalSingleton* GetGlobalSingleton();
void ClearGlobalSingleton();
// Releases the instance (library shutdown).
void ReleaseGlobalSingleton();

void LinkGlobalSingleton();
void LinkDebugSingleton();

// Typed shortcut: the shared instance of clsid, queried for I.
template <class I>
HRESULT GetSharedInstance(const GUID& clsid, ComPtr<I>* out) {
    IGlobalSingleton* s = GetGlobalSingleton();
    if (!s) return E_ACCESSDENIED;
    return s->GetClassObject(clsid, IidOf<I>(), out->PutVoid());
}

}  // namespace Orvane::Tessary
