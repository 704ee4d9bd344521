// The Envarc holder: obtaining the root set and its sub-sets.
#include <mutex>

#include "runtime/ComServer.h"
#include "runtime/Envarc.h"
#include "runtime/Exception.h"
#include "runtime/GlobalSingleton.h"
#include "values/TypedAccessors.h"

namespace Orvane::Tessary {

namespace {

// Guards the presence test and the creation of a sub-set as one step, so two callers that
// obtain the same absent key get the same new set.
std::mutex& SubSetLock() {
    static std::mutex lock;
    return lock;
}

// parent's sub-set under key with one reference, made when parent does not report it.
ComPtr<IValueSet> ObtainChild(IValueSet* parent, const GUID& key) {
    std::lock_guard<std::mutex> lock(SubSetLock());
    ComPtr<IValueSet> child;
    if (parent->ContainsGUID(&key) != S_OK) {
        TESSARY_CHECK_HR(CreateValueSet(child.Put()), "CreateValueSet");
        TESSARY_CHECK_HR(parent->SetValueGUID(&key, child.Get()), "SetValueGUID");
    } else {
        TESSARY_CHECK_HR(parent->GetValueGUID(&key, &IID_IValueSet, child.PutVoid()), "GetValueGUID");
    }
    return child;
}

}  // namespace

void Envarc::Release() {
    if (IValueSet* held = set_) {
        set_ = nullptr;
        held->Release();
    }
}

HRESULT Envarc::Obtain(const GUID& key) {
    if (set_) return S_OK;
    IGlobalSingleton* singleton = GetGlobalSingleton();
    if (!singleton) TESSARY_THROW(E_FAIL, "CreateSingletonEnvarc");
    ComPtr<IValueSet> root;
    TESSARY_CHECK_HR(singleton->GetClassObject(CLSID_Envarc, IID_IValueSet, root.PutVoid()), "CreateSingletonEnvarc");
    set_ = key == GUID_Null ? root.Detach() : ObtainChild(root.Get(), key).Detach();
    return S_OK;
}

HRESULT Envarc::ObtainSubKey(IValueSet* parent, const GUID& key) {
    if (!parent) TESSARY_THROW(E_INVALIDARG, "parent");
    if (set_) return S_OK;
    set_ = ObtainChild(parent, key).Detach();
    return S_OK;
}

HRESULT Envarc::ObtainGroupSubKey(Envarc& holder, const GUID& key) {
    holder.Release();
    Envarc group;
    group.Obtain(EnvarcKey_Group);
    return holder.ObtainSubKey(group.Get(), key);
}

bool IsEnvarcGpuEnabled() {
    try {
        Envarc root;
        root.Obtain(GUID_Null);
        bool enabled = true;
        if (GetValueBool(root.Get(), &EnvarcKey_GpuEnabled, &enabled) < 0) return true;
        return enabled;
    } catch (IException* e) {
        HandleException(e, TESSARY_HERE);
        return true;
    }
}

}  // namespace Orvane::Tessary
