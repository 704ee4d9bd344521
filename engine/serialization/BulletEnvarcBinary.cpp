// Envarc save and load through the binary-serializer utilities.
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Dump.h"
#include "runtime/Exception.h"
#include "serialization/BinSerializer.h"
#include "serialization/EnvarcBinary.h"
#include "values/ElementCopy.h"

namespace Orvane::Tessary {

// Replaces the content of the set the holder already has; the set object itself stays the same, so
// others who hold it see the loaded values. A holder without a set is refused with E_ACCESSDENIED.
HRESULT EnvarcLoadBinFrom(const Envarc& holder, IDataStream* pDS) {
    try {
        TESSARY_CHECK(pDS != nullptr, E_POINTER, "pDS");
        IValueSet* held = holder.Get();
        TESSARY_CHECK(held != nullptr, E_ACCESSDENIED, "Invalid, see Obaitn");
        // The data is loaded into a temporary set first. If the stream cannot be read, the held
        // set has not been touched yet.
        ComPtr<IValueSet> fresh;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_ValueSet, IID_IValueSet, fresh.PutVoid()), "CreateValueSet");
        TESSARY_CHECK_HR(BinaryLoadFromObject(pDS, fresh.Get(), nullptr, &GUID_Null, nullptr), "BinaryLoadFromObject");
        // Clearing must follow the successful load and precede the copy, so that old keys missing
        // from the stream do not survive.
        TESSARY_CHECK_HR(held->Clear(), "Clear");
        TESSARY_CHECK_HR(CopyElements(fresh.Get(), held, false), "CopyElements");
        if (GetGlobalObserverLevel() & DebugLevel_Trace) DebugOutputValueSet(held, "Envarc loaded", 0);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Saves the held set in the interface named by riid. The zero ids and null pointers mean that no
// content id, context id, shared values or options are added.
HRESULT EnvarcSaveBinTo(const Envarc& holder, const GUID& riid, void** ppv) {
    try {
        TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
        IValueSet* held = holder.Get();
        TESSARY_CHECK(held != nullptr, E_ACCESSDENIED, "Invalid, see Obaitn");
        TESSARY_CHECK_HR(BinarySaveToObject(held, riid, ppv, &GUID_Null, &GUID_Null, nullptr, nullptr),
                         "BinarySaveToObject");
        if (GetGlobalObserverLevel() & DebugLevel_Trace) DebugOutputValueSet(held, "Envarc saved", 0);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT Envarc::LoadBinFrom(IDataStream* stream) { return EnvarcLoadBinFrom(*this, stream); }
HRESULT Envarc::SaveBinTo(const GUID& riid, void** ppv) { return EnvarcSaveBinTo(*this, riid, ppv); }

}  // namespace Orvane::Tessary
