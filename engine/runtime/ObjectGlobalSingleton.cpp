/*
 * Keeps at most one shared object per class id and hands it out on request, creating it on the
 * first one. The registry owns one reference to each object in its map, and its lookups and
 * changes run under the global lock. gbSingleton points at the registry in use; GetGlobalSingleton
 * returns it and, when there is none yet, has InitializeGlobalSingleton create and publish it.
 * ClearGlobalSingleton empties the registry but leaves it in use, while ReleaseGlobalSingleton
 * unhooks it and drops the reference that gbSingleton held.
 */
#include <cstdio>
#include <map>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalLock.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/SingletonCollection.h"
#include "values/CollectionInterfaces.h"

namespace Orvane::Tessary {

// constinit gives it its null before any dynamic initializer runs, so a static constructor
// elsewhere can already test it.
constinit std::atomic<IGlobalSingleton*> gbSingleton{nullptr};

namespace {

class GlobalSingleton final : public TObject<IGlobalSingleton, ICollection, TClassInfoImpl<GlobalSingleton>> {
public:
    static constexpr GUID kClassId = CLSID_GlobalSingleton;
    static constexpr const char* kClassName = "GlobalSingleton";

    ~GlobalSingleton() override {
        CGlobalLockGuard lock;
        InternalClear();
        // InternalClear empties the map before it drops the factory, so an entry found here was
        // added by code which that last release ran.
        for (auto& [clsid, obj] : map_)
            if (obj) obj->Release();
        map_.clear();
    }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IGlobalSingleton), TESSARY_QI_ENTRY(ICollection),
                                    TESSARY_QI_ENTRY(IClassInfo)});
    }

    HRESULT GetClassObject(const GUID& clsid, const GUID& riid, void** ppv) override {
        try {
            TESSARY_CHECK_POINTER(ppv);
            TESSARY_CHECK(clsid != CLSID_GlobalSingleton, E_INVALIDARG,
                          "CLSID_GlobalSingleton - cannot create singleton from singleton");
            // The factory is shared under CLSID_GlobalObjectFactory instead; the lines below
            // translate that id back to CLSID_ObjectFactory when the object has to be created.
            TESSARY_CHECK(clsid != CLSID_ObjectFactory, E_INVALIDARG,
                          "CLSID_ObjectFactory is not allowd by singleton, use CLSID_GlobalObjectFactory");
            CGlobalLockGuard lock;
            auto it = map_.find(clsid);
            if (it == map_.end()) {
                const uint32_t level = GetGlobalObserverLevel();
                const GUID& create = clsid == CLSID_GlobalObjectFactory ? CLSID_ObjectFactory : clsid;
                ComPtr<IUnknown> created;
                // The lock is held across the creation, so a second thread asking for the same id
                // waits and then finds the entry instead of making another object.
                TESSARY_CHECK_HR(CreateClassObject(create, IID_IUnknown, created.PutVoid()), "CreateClassObject()");
                // Inserted before the map's reference is added: if the insertion throws, created
                // is the sole holder and releases the object. The key is the requested id, even
                // where another id was used to create it.
                it = map_.emplace(clsid, created.Get()).first;
                created->AddRef();  // the map's reference
                ++modified_;
                if (level & DebugLevel_Trace) {
                    char description[128];
                    DescribeObject(description, sizeof description, created.Get(), &create, Describe_All);
                    const SourceLocation loc{"ObjectGlobalSingleton", __LINE__, "GetClassObject"};
                    DebugOutputPrint(DebugLevel_Trace, &loc, "Singleton created %s as %s\n", description,
                                     GuidToStdString(clsid).c_str());
                }
            }
            // Adds the caller's own reference. If the object lacks the interface the call fails,
            // but the object stays in the map for later requests.
            TESSARY_CHECK_HR(it->second->QueryInterface(riid, ppv), "QueryInterface()");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // The first registration wins. A refusal is S_FALSE, which is a success code, and takes no
    // reference, so a caller has to compare with S_OK to know whether its object is the shared
    // one.
    HRESULT RegisterObject(const GUID& clsid, IUnknown* obj) override {
        try {
            TESSARY_CHECK_POINTER(obj);
            TESSARY_CHECK(clsid != CLSID_GlobalSingleton, E_INVALIDARG,
                          "CLSID_GlobalSingleton - cannot use singleton from singleton");
            CGlobalLockGuard lock;
            const uint32_t level = GetGlobalObserverLevel();
            const SourceLocation loc{"ObjectGlobalSingleton", __LINE__, "RegisterObject"};
            if (map_.count(clsid)) {
                if (level & DebugLevel_Warning) {
                    char description[128];
                    DescribeObject(description, sizeof description, obj, &clsid, Describe_All);
                    DebugOutputPrint(DebugLevel_Warning, &loc, "Singleton already registered: %s\n", description);
                }
                return S_FALSE;
            }
            map_.emplace(clsid, obj);
            obj->AddRef();
            ++modified_;
            if (level & DebugLevel_Trace) {
                char description[128];
                DescribeObject(description, sizeof description, obj, &clsid, Describe_All);
                DebugOutputPrint(DebugLevel_Trace, &loc, "Singleton register %s\n", description);
            }
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT UnregisterObject(const GUID& clsid) override {
        try {
            CGlobalLockGuard lock;
            const uint32_t level = GetGlobalObserverLevel();
            const SourceLocation loc{"ObjectGlobalSingleton", __LINE__, "UnregisterObject"};
            auto it = map_.find(clsid);
            if (it == map_.end()) {
                if (level & DebugLevel_Warning)
                    DebugOutputPrint(DebugLevel_Warning, &loc, "Singleton unregister %s not found\n",
                                     GuidToStdString(clsid).c_str());
                return S_FALSE;
            }
            // Declared after the lock guard and therefore destroyed before it: the release runs
            // with the lock still held and the entry already gone, so a destructor calling back no
            // longer finds the id.
            ComPtr<IUnknown> kept(it->second, false);  // takes over the map's reference
            map_.erase(it);
            ++modified_;
            if (level & DebugLevel_Trace) {
                char description[128];
                DescribeObject(description, sizeof description, kept.Get(), &clsid, Describe_All);
                DebugOutputPrint(DebugLevel_Trace, &loc, "Singleton unregister %s\n", description);
            }
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT ClearObjects() override {
        try {
            CGlobalLockGuard lock;
            InternalClear();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // The answer holds just for the moment of the call. A caller that goes on to register must
    // still be ready for S_FALSE from RegisterObject.
    HRESULT ContainsClsid(const GUID& clsid) override {
        CGlobalLockGuard lock;
        return map_.count(clsid) ? S_OK : S_FALSE;
    }

    int32_t ModifiedCounter() const { return modified_; }

    // ICollection: the class ids of the shared instances, each step under gbGlobalLock.
    HRESULT GetEnumerator(const GUID* riid, void** ppv) override {
        // Passes the addresses of the map and its counter, so both have to outlive the use made of
        // them there.
        return GetSingletonEnumerator(GetIdentity(), &map_, &modified_, riid, ppv);
    }
    int32_t GetCount() override { return GetSingletonInstanceCount(&map_); }
    HRESULT Clear() override { return RefuseSingletonClear(); }
    HRESULT IsReadOnly() override { return S_FALSE; }

private:
    // Releases every shared instance in ascending class-id order; the global object
    // factory, when present, is released last.
    void InternalClear() {
        const uint32_t level = GetGlobalObserverLevel();
        const SourceLocation loc{"ObjectGlobalSingleton", __LINE__, "InternalClear"};
        ComPtr<IUnknown> factory;
        auto f = map_.find(CLSID_GlobalObjectFactory);
        // This constructor adds a reference, unlike the form with false in UnregisterObject. It
        // keeps the factory alive through the loop, which gives up the map's own reference to it.
        if (f != map_.end() && f->second) factory = ComPtr<IUnknown>(f->second);
        if (level & DebugLevel_Trace) DebugOutputPrint(DebugLevel_Trace, &loc, "\n");
        if (level & DebugLevel_Info)
            DebugOutputPrint(DebugLevel_Info, &loc, "Clear Singleton Objects: this=%p\n", static_cast<void*>(this));
        const bool verbose = (level & (DebugLevel_Trace | DebugLevel_Info)) != 0;
        if (verbose && factory && (level & DebugLevel_Trace)) {
            char description[128];
            DescribeObject(description, sizeof description, factory.Get(), &CLSID_GlobalObjectFactory, Describe_All);
            DebugOutputPrint(DebugLevel_Trace, &loc, "Singleton lock object and release later: %s\n", description);
        }
        for (auto& [clsid, obj] : map_) {
            if (!obj) continue;
            if (verbose && (level & DebugLevel_Trace)) {
                char description[128];
                DescribeObject(description, sizeof description, obj, &clsid, Describe_All);
                DebugOutputPrint(DebugLevel_Trace, &loc, "Singleton release object %s\n", description);
            }
            // The entry is cleared before the release, so a destructor calling back finds it empty.
            IUnknown* released = obj;
            // Set to null and not erased, so the loop's place in the map stays valid; the empty
            // entries go in one step afterwards.
            obj = nullptr;
            released->Release();
        }
        map_.clear();
        ++modified_;
        // Dropped after the map is empty, so code run by the factory's destructor finds no shared
        // objects left.
        factory.Reset();
        if (verbose && (level & DebugLevel_Trace)) DebugOutputPrint(DebugLevel_Trace, &loc, "---\n");
    }

    std::map<GUID, IUnknown*, GuidLess> map_;
    // Raised by insertions, removals and clears, under the same lock as the map.
    int32_t modified_ = 0;
};

}  // namespace

TESSARY_REGISTER_CLASS_TAG(GlobalSingleton, GlobalSingletonNode, CLSID_GlobalSingleton, "GlobalSingleton")
TESSARY_REGISTER_CLASS_TAG(GlobalSingleton, DebugSingletonNode, CLSID_DebugSingleton, "DebugSingleton")

void LinkGlobalSingleton() {}
void LinkDebugSingleton() {}

// Creates the registry outside the lock and publishes it under the lock. If two threads get this
// far, the first to store wins and the other releases its instance, yet both report success
// because a registry is in place.
HRESULT InitializeGlobalSingleton() {
    if (gbSingleton.load()) return S_OK;
    CComServer* server = gbComServer.load();
    if (!server) return E_ACCESSDENIED;
    IGlobalSingleton* instance = nullptr;
    const HRESULT hr = server->GetClassObject(CLSID_GlobalSingleton, IID_IGlobalSingleton,
                                              reinterpret_cast<void**>(&instance));
    if (hr < 0) {
        DebugOutputF("Tessary: InitializeGlobalSingleton, cannot create CLSID_GlobalSingleton object [Build-StaticLib]\n");
        return hr;
    }
    // A success code with no object would otherwise publish null, so it is turned into an error.
    if (!instance) {
        DebugOutputF("Tessary: InitializeGlobalSingleton: error #5 [Build-StaticLib]\n");
        return E_NOINTERFACE;
    }
    bool lost = false;
    {
        CGlobalLockGuard lock;
        if (gbSingleton.load()) {
            lost = true;
        } else {
            // The reference received from GetClassObject passes to gbSingleton;
            // ReleaseGlobalSingleton gives it back.
            gbSingleton.store(instance);
        }
    }
    if (lost) instance->Release();
    return hr;
}

// Returns a borrowed pointer without adding a reference, or null when the registry cannot be
// created.
IGlobalSingleton* GetGlobalSingleton() {
    IGlobalSingleton* s = gbSingleton.load();
    if (s) return s;
    // The first request also starts the framework when nothing else has yet.
    if (!gbComServer.load()) {
        IUnknown* probe = nullptr;
        CreateClassObject(CLSID_GlobalSingleton, IID_IUnknown, reinterpret_cast<void**>(&probe));
        if (probe) probe->Release();
        // Starting the framework may itself have published a registry, so the pointer is read
        // again before one is made here.
        if ((s = gbSingleton.load())) return s;
    }
    const HRESULT hr = InitializeGlobalSingleton();
    if (hr < 0) {
        std::fprintf(stderr, "Fatal Error: Orvane Tessary InitializeGlobalSingleton failed: hr=0x%x\n",
                     static_cast<unsigned>(hr));
        return nullptr;
    }
    // Read again and not taken from the call above, since another thread's instance may be the one
    // that was published.
    return gbSingleton.load();
}

void ClearGlobalSingleton() {
    // Held across the whole call so that ReleaseGlobalSingleton cannot take the registry away
    // midway. ClearObjects locks again on the same thread, so the global lock has to be
    // re-entrant.
    CGlobalLockGuard lock;
    if (IGlobalSingleton* s = gbSingleton.load()) {
        const HRESULT hr = s->ClearObjects();
        if (hr < 0)
            std::fprintf(stderr, "Fatal Error: Orvane Tessary gbSingleton->ClearObjects failed: hr=0x%x\n",
                         static_cast<unsigned>(hr));
    }
}

void ReleaseGlobalSingleton() {
    IGlobalSingleton* s;
    {
        CGlobalLockGuard lock;
        // Taken out under the lock but released after it. From here on other threads see no
        // registry, and one thread at most gets the pointer to release.
        s = gbSingleton.exchange(nullptr);
    }
    if (s) s->Release();
}

}  // namespace Orvane::Tessary
