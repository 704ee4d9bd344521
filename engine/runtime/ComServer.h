// The class registry: collects the load-time registration nodes into a sorted table,
// creates objects by class id and counts live objects. Also the framework's start and
// stop, bootstrap registration and class-id redirection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/Object.h"

namespace Orvane::Tessary {

class IEnumeratorGUID;

class CComServer {
public:
    CComServer();
    virtual ~CComServer();
    virtual void Release();
    virtual HRESULT GetClassObject(const GUID& clsid, const GUID& riid, void** ppv);
    virtual int32_t HasObjects();
    virtual int32_t GetObjectCount();
    virtual int32_t GetClassCount();
    virtual HRESULT GetClassIDs(uint32_t index, uint32_t count, GUID* out);
    virtual HRESULT GetClassNameAt(uint32_t index, char* buffer, int32_t size);
    virtual HRESULT RemoveObject(IUnknown* object);
    virtual HRESULT AddObject(IUnknown* object, const GUID& clsid);
    virtual HRESULT ContainsClass(const GUID& clsid);

private:
    struct Table;  // sorted nodes and the chain head they were built from
    Table* CurrentTable();
    void BuildTable();
    ClassRegistrationNode* Find(const GUID& clsid) const;

    std::atomic<int32_t> objectCount_{0};
    // Replaced only when later registrations arrive; replaced tables are kept until the
    // registry ends, so lookups take no lock.
    std::atomic<Table*> table_{nullptr};
    std::mutex buildMutex_;
    std::vector<Table*> retired_;
};

extern std::atomic<CComServer*> gbComServer;

HRESULT CreateClassObject(const GUID& clsid, const GUID& riid, void** ppv);
template <class I>
HRESULT CreateClassObject(const GUID& clsid, ComPtr<I>* out) {
    return CreateClassObject(clsid, IidOf<I>(), out->PutVoid());
}

HRESULT Library_Initialize();
void Library_Shutdown();
// Runs fn at the start of every later Library_Shutdown (before the shared instances are
// released), so code that caches borrowed pointers to shared instances can drop them.
// Registering the same function again has no effect.
void AddShutdownHook(void (*fn)());
// Takes fn out of the shutdown functions again; no effect when it is not registered.
void RemoveShutdownHook(void (*fn)());
int32_t GetLiveObjectCount();

// Redirection registry: lists class ids under a category and a group id.
class IClsidRegistry : public IUnknown {
public:
    virtual HRESULT Reserved1() = 0;
    virtual HRESULT RegisterClass(const GUID* category, const GUID* group, const GUID* clsid) = 0;
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT ContainsCategory(const GUID& category) = 0;
    virtual HRESULT ContainsCategoryGroup(const GUID& category, const GUID& group) = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT GetClassesOfCategory(const GUID& category, const GUID& riid, void** ppv) = 0;
    virtual HRESULT GetClassesOfCategoryGroup(const GUID& category, const GUID& group, const GUID& riid,
                                              void** ppv) = 0;
};
TESSARY_INTERFACE_ID(IClsidRegistry, "7B09F9C1-4723-4FFF-8F61-368ADA0F24BE");

inline constexpr GUID CLSID_ClsidRedirection = MakeGuid("FDBC992D-2B9E-4D05-8201-A67D16218A3F");

HRESULT Library_BootstrapRegisterChain(IUnknown* clsidRegistry);
HRESULT GetClsidRegistry(IClsidRegistry** out);
HRESULT GetRedirectedClsid(const GUID& clsid, GUID* out);
HRESULT GetRedirectedClsid(const GUID& category, const GUID& group, GUID* out);
HRESULT GetFirstClassOfCategory(const GUID& category, GUID* out);
HRESULT GetFirstClassOfCategory(const GUID& category, const GUID& group, GUID* out);
HRESULT EnumClassesOfCategory(const GUID& category, IEnumeratorGUID** out);
HRESULT EnumClassesOfCategory(const GUID& category, const GUID& group, IEnumeratorGUID** out);

// Holder of one redirection-registry reference.
class CClsidRegistryPtr {
public:
    CClsidRegistryPtr() = default;
    explicit CClsidRegistryPtr(IClsidRegistry* registry) : registry_(registry) {}
    HRESULT Fetch() { return GetClsidRegistry(registry_.Put()); }
    IClsidRegistry* Get() const { return registry_.Get(); }
    HRESULT ContainsCategory(const GUID& category);
    HRESULT ContainsCategoryGroup(const GUID& category, const GUID& group);
    HRESULT GetFirstClassOfCategory(const GUID& category, GUID* out);
    HRESULT GetFirstClassOfCategory(const GUID& category, const GUID& group, GUID* out);
    HRESULT EnumClassesOfCategory(const GUID& category, const GUID& group, IEnumeratorGUID** out);

private:
    ComPtr<IClsidRegistry> registry_;
};

}  // namespace Orvane::Tessary
