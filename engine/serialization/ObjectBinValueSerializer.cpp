// The binary value serializer's shared ground: the serializable classes and the helpers of the
// writer and reader front ends.
#include <mutex>
#include <set>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/GlobalSingleton.h"
#include "serialization/BinValueSerializer.h"
#include "serialization/BinValueSerializerFrontEnd.h"
#include "serialization/MemoryStream.h"
#include "values/NodeList.h"
#include "values/ObjectDictionaryGUID.h"

namespace Orvane::Tessary {

namespace {

// Keeps the process-wide set of classes that serialized data may name, and supplies the small
// helpers that the reader and writer front ends have in common. The set starts with the built-in
// value sets, dictionaries, node lists and the memory stream, and can be extended or reduced at
// run time. The functions that read or change it take one mutex for the length of a single lookup
// or change.
std::mutex& SerializableClassesMutex() {
    static std::mutex m;
    return m;
}

// Built on first use, so registrations that run during static initialization find it ready. It
// returns a bare reference: hold the mutex for as long as the set is used.
std::set<GUID, GuidLess>& SerializableClasses() {
    static std::set<GUID, GuidLess> classes{
        CLSID_ValueSet,       CLSID_UnsafeValueSet,       CLSID_LockableValueSet,
        CLSID_DictionaryGUID, CLSID_UnsafeDictionaryGUID, CLSID_LockableDictionaryGUID,
        CLSID_NodeList,       CLSID_UnsafeNodeList,       CLSID_LockableNodeList,
        CLSID_MemoryStream};
    return classes;
}

}  // namespace

namespace BinFrontEnd {

// A parent that does not offer the nesting interface counts as a root, so its child has depth 1; a
// parent at depth 2 gives 3. A depth equal to BinMaxNestingDepth is still accepted.
int32_t ChildDepth(IUnknown* parent) {
    ComPtr<IBinSerializerNesting> nesting;
    const int32_t depth = parent->QueryInterface(IID_IBinSerializerNesting, nesting.PutVoid()) >= 0
                              ? nesting->GetNestingDepth() + 1
                              : 1;
    if (depth > BinMaxNestingDepth) TESSARY_THROW(E_INVALIDARG, "Nesting too deep");
    return depth;
}

// A back end object that is passed in wins over a class id. A null or GUID_Null class id selects
// the default back end, which comes from the global singleton.
ComPtr<IBinValueSerializerBackend> ObtainBackend(const GUID* backendClsid, IUnknown* backend) {
    ComPtr<IBinValueSerializerBackend> result;
    if (backend) {
        TESSARY_CHECK_HR(backend->QueryInterface(IID_IBinValueSerializerBackend, result.PutVoid()), "query");
        return result;
    }
    const GUID clsid = backendClsid && *backendClsid != GUID_Null ? *backendClsid : CLSID_BinValueSerializerBackend;
    IGlobalSingleton* singleton = GetGlobalSingleton();
    TESSARY_CHECK(singleton != nullptr, E_ACCESSDENIED, "GetClassObject");
    TESSARY_CHECK_HR(singleton->GetClassObject(clsid, IID_IBinValueSerializerBackend, result.PutVoid()),
                     "GetClassObject");
    return result;
}

ComPtr<IValueSet> NewValueSet() {
    ComPtr<IValueSet> set;
    TESSARY_CHECK_HR(CreateClassObject(CLSID_ValueSet, IID_IValueSet, set.PutVoid()), "CreateValueSet");
    return set;
}

void CheckOut(const GUID* cmd, const GUID* id, const GUID* riid) {
    TESSARY_CHECK(cmd != nullptr, E_POINTER, "cmd");
    TESSARY_CHECK(id != nullptr, E_POINTER, "id");
    TESSARY_CHECK(riid != nullptr, E_POINTER, "riid");
}

// Returns the first match or null. The pointer leads into the vector, so it must not be used after
// an insert or erase.
const Bundle* FindBundle(const std::vector<Bundle>& bundles, const GUID& id) {
    for (const Bundle& b : bundles)
        if (b.id == id) return &b;
    return nullptr;
}

}  // namespace BinFrontEnd

bool IsSerializableClass(const GUID& clsid) {
    std::lock_guard<std::mutex> guard(SerializableClassesMutex());
    return SerializableClasses().count(clsid) != 0;
}

// Adding a class twice leaves one entry, so a single Disallow removes it again.
void AllowSerializableClass(const GUID& clsid) {
    std::lock_guard<std::mutex> guard(SerializableClassesMutex());
    SerializableClasses().insert(clsid);
}

void DisallowSerializableClass(const GUID& clsid) {
    std::lock_guard<std::mutex> guard(SerializableClassesMutex());
    SerializableClasses().erase(clsid);
}

HRESULT CreateSerializableObject(const GUID& clsid, const GUID& riid, void** ppv) {
    try {
        TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
        // The check comes before creation, so no code of a refused class runs. The mutex is
        // already released when the object is created.
        if (!IsSerializableClass(clsid)) TESSARY_THROW(E_ACCESSDENIED, "Not a serializable class");
        TESSARY_CHECK_HR(CreateClassObject(clsid, riid, ppv), "CreateClassObject");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace Orvane::Tessary
