/*
 * Creates objects by CLSID and starts and stops the framework that does so. CreateClassObject is
 * the main path: it starts the framework when the head of the registration chain differs from the
 * one last seen, then the CComServer finds the CLSID in a sorted table, runs the node's creator
 * and queries the new object. The print observer is itself created through the server, so the
 * server comes up first and goes down last. The category functions at the end ask the CLSID
 * registry, which is obtained from the global singleton.
 */
#include "runtime/ComServer.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/DebugOutput.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/RuntimeInternal.h"
#include "values/CollectionInterfaces.h"

namespace Orvane::Tessary {

// Null before Library_Initialize and after Library_Shutdown. constinit sets it at compile time, so
// static initialisers elsewhere can read it whatever order they run in.
constinit std::atomic<CComServer*> gbComServer{nullptr};

namespace {

// Serialises the framework's start and stop (racing first calls build one registry).
std::recursive_mutex& StartMutex() {
    // Never destroyed: the library's term function may stop the framework after the
    // process's static objects are gone.
    static auto* m = new std::recursive_mutex;
    return *m;
}

// The chain head CreateClassObject saw last; starts at a value no head can have.
ClassRegistrationNode* const kNoHead = reinterpret_cast<ClassRegistrationNode*>(~uintptr_t{0});
// Null is a possible head, that of an empty chain, so it cannot mean "not seen yet". kNoHead does,
// but its reinterpret_cast is not a constant expression, so SeenHead stores it at run time, once,
// before its first load.
constinit std::atomic<ClassRegistrationNode*> gbSeenClassChain{nullptr};
std::once_flag gbSeenInit;

ClassRegistrationNode* SeenHead() {
    std::call_once(gbSeenInit, [] { gbSeenClassChain.store(kNoHead); });
    return gbSeenClassChain.load();
}

// Must order nodes like the comparison in Find, whose binary search relies on this sorting.
bool GuidNodeLess(const ClassRegistrationNode* a, const ClassRegistrationNode* b) {
    return CompareGuid(a->clsid, b->clsid) < 0;
}

std::string GuidText(const GUID& g) { return GuidToStdString(g); }

}  // namespace

// A snapshot of the chain, sorted by CLSID and not changed after it is published. head records the
// chain it was built from; the nodes are not owned.
struct CComServer::Table {
    ClassRegistrationNode* head;
    std::vector<ClassRegistrationNode*> nodes;
};

CComServer::CComServer() { BuildTable(); }

CComServer::~CComServer() {
    delete table_.load();
    for (Table* t : retired_) delete t;
}

// Not reference counted: the call deletes the server at once, whoever still holds the pointer.
void CComServer::Release() { delete this; }

// Detects new registrations by the head alone, so classes must be linked in at the front; a node
// added further down would go unnoticed. While the head is unchanged, no lock is taken.
CComServer::Table* CComServer::CurrentTable() {
    Table* table = table_.load(std::memory_order_acquire);
    if (table && table->head == GetClassChainHead()) return table;
    if (GetGlobalObserverLevel() & DebugLevel_Trace) {
        const SourceLocation loc{"ComServer", __LINE__, "GetClassObject"};
        DebugOutputPrint(DebugLevel_Trace, &loc, "Re-Validate CLSID chain-table\n");
    }
    BuildTable();
    return table_.load(std::memory_order_acquire);
}

void CComServer::BuildTable() {
    std::lock_guard<std::mutex> g(buildMutex_);
    ClassRegistrationNode* head = GetClassChainHead();
    Table* current = table_.load();
    if (current && current->head == head) return;
    auto* table = new Table{head, {}};
    for (ClassRegistrationNode* n = head; n; n = n->next) table->nodes.push_back(n);
    std::sort(table->nodes.begin(), table->nodes.end(), GuidNodeLess);
    // Readers use the table without a lock and may still hold the old one, so it is kept until the
    // destructor runs. The cost is one retained table per rebuild.
    if (current) retired_.push_back(current);
    // The release store pairs with the acquire loads, so a reader that sees the new pointer also
    // sees the filled and sorted nodes.
    table_.store(table, std::memory_order_release);
}

// lower_bound finds the first node not below clsid, which may be another class: among 10, 20 and
// 30, a search for 25 lands on 30, and the equality test turns that into null. If nodes share a
// CLSID, the sort does not fix which of them is found. The table is used as it stands, without a
// rebuild.
ClassRegistrationNode* CComServer::Find(const GUID& clsid) const {
    const Table* table = table_.load(std::memory_order_acquire);
    if (!table || table->nodes.empty()) return nullptr;
    auto it = std::lower_bound(table->nodes.begin(), table->nodes.end(), clsid,
                               [](const ClassRegistrationNode* n, const GUID& g) { return CompareGuid(n->clsid, g) < 0; });
    if (it == table->nodes.end() || (*it)->clsid != clsid) return nullptr;
    return *it;
}

HRESULT CComServer::GetClassObject(const GUID& clsid, const GUID& riid, void** ppv) {
    const uint32_t level = GetGlobalObserverLevel();
    CurrentTable();
    ClassRegistrationNode* node = Find(clsid);
    if (!node) {
        if (level & DebugLevel_Error) {
            const SourceLocation loc{"ComServer", __LINE__, "GetClassObject"};
            DebugOutputPrint(DebugLevel_Error, &loc, "No such class available: CLSID %s\n", GuidText(clsid).c_str());
        }
        return E_NOINTERFACE;
    }
    IUnknown* object = nullptr;
    const HRESULT created = node->creator(nullptr, &object);
    if (created < 0 || !object) {
        if (level & DebugLevel_Error) {
            const SourceLocation loc{"ComServer", __LINE__, "GetClassObject"};
            DebugOutputPrint(DebugLevel_Error, &loc, "Create Object failed: %s - CLSID %s\n", node->name,
                             GuidText(clsid).c_str());
        }
        return created < 0 ? created : E_FAIL;
    }
    // The creator hands out the identity with count 0: hold it at 1 around the query,
    // so a refused query destroys the object.
    CObjectRoot* root = static_cast<CObjectRoot*>(object);
    root->GetInnerUnknown()->AddRef();
    const HRESULT result = object->QueryInterface(riid, ppv);
    if (result < 0 && (level & DebugLevel_Warning)) {
        const SourceLocation loc{"ComServer", __LINE__, "GetClassObject"};
        DebugOutputPrint(DebugLevel_Warning, &loc, "No such interface available: %s - CLSID %s, IID %s\n", node->name,
                         GuidText(clsid).c_str(), GuidText(riid).c_str());
    }
    // A successful query raises the count from 1 to 2 and this release leaves 1 for the caller.
    // After a refused query the count drops to 0 and the object is deleted here.
    if (root->GetInnerUnknown()->Release() == 0) delete root;
    if (result >= 0 && (level & DebugLevel_Trace)) {
        const SourceLocation loc{"ComServer", __LINE__, "GetClassObject"};
        DebugOutputPrint(DebugLevel_Trace, &loc, "Object 0x%x created; %s - CLSID: %s IID: %s\n",
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(*ppv)), node->name,
                         GuidText(clsid).c_str(), GuidText(riid).c_str());
    }
    return result;
}

int32_t CComServer::HasObjects() { return objectCount_.load() != 0 ? 1 : 0; }
int32_t CComServer::GetObjectCount() { return objectCount_.load(); }
int32_t CComServer::GetClassCount() {
    const Table* table = table_.load(std::memory_order_acquire);
    return table ? static_cast<int32_t>(table->nodes.size()) : 0;
}

HRESULT CComServer::GetClassIDs(uint32_t index, uint32_t count, GUID* out) {
    const Table* table = table_.load(std::memory_order_acquire);
    const uint64_t classes = table ? table->nodes.size() : 0;
    // The sum is formed in 64 bits: index 4294967295 plus count 2 would wrap to 1 in 32 bits and
    // could pass. Because the range is checked first, a count of 0 succeeds even with a null out,
    // provided index is not beyond the number of classes.
    if (count > classes || uint64_t{index} + count > classes) return E_INVALIDARG;
    if (count == 0) return S_OK;
    if (!out) return E_POINTER;
    for (uint32_t i = 0; i < count; ++i) out[i] = table->nodes[index + i]->clsid;
    return S_OK;
}

HRESULT CComServer::GetClassNameAt(uint32_t index, char* buffer, int32_t size) {
    const Table* table = table_.load(std::memory_order_acquire);
    if (size <= 0 || !table || index >= table->nodes.size()) return E_INVALIDARG;
    if (!buffer) return E_POINTER;
    buffer[0] = '\0';
    const char* name = table->nodes[index]->name;
    const size_t len = std::strlen(name);
    const size_t take = std::min(len, static_cast<size_t>(size));
    std::memcpy(buffer, name, take);
    if (take < static_cast<size_t>(size)) buffer[take] = '\0';
    return S_OK;
}

// RemoveObject and AddObject ignore their arguments and keep a bare count, so calls must be paired
// for HasObjects to answer correctly.
HRESULT CComServer::RemoveObject(IUnknown*) {
    objectCount_.fetch_sub(1);
    return S_OK;
}

HRESULT CComServer::AddObject(IUnknown*, const GUID&) {
    objectCount_.fetch_add(1);
    return S_OK;
}

// Looks in the table last built, so a class registered since then is found after the next
// GetClassObject. S_FALSE is not negative, so callers must compare with S_OK.
HRESULT CComServer::ContainsClass(const GUID& clsid) { return Find(clsid) ? S_OK : S_FALSE; }

int32_t GetLiveObjectCount() {
    CComServer* server = gbComServer.load();
    return server ? server->GetObjectCount() : 0;
}

// Can be repeated: an existing server and observer are kept. If the observer cannot be created,
// the server stays, and another call retries the observer alone.
HRESULT Library_Initialize() {
    std::lock_guard<std::recursive_mutex> g(StartMutex());
    if (!gbComServer.load()) {
        LinkDebugOutputObserverPrint();
        LinkGlobalSingleton();
        CComServer* server = new (std::nothrow) CComServer();
        if (!server) {
            DebugOutputF("Tessary: CreateComServer failed - fatal [Build-StaticLib]\n");
            return E_FAIL;
        }
        // Published before the observer is created, because that creation goes through this
        // pointer.
        gbComServer.store(server);
    }
    if (HasPrintObserver()) return S_OK;
    IDebugOutputObserver* observer = nullptr;
    const HRESULT hr = gbComServer.load()->GetClassObject(CLSID_DebugOutputObserverPrint, IID_IDebugOutputObserver,
                                                          reinterpret_cast<void**>(&observer));
    if (hr < 0) {
        DebugOutputF("Tessary: Cannot create object [CLSID_DebugOutputObserverPrint] - fatal [Build-StaticLib]\n");
        return hr;
    }
    InstallPrintObserver(observer);
    return S_OK;
}

namespace {
// Fixed storage without destructors: shutdown may run from the library's term function,
// after the static objects of the process have been destroyed.
constexpr int kMaxShutdownHooks = 32;
constinit std::atomic<void (*)()> gbShutdownHooks[kMaxShutdownHooks] = {};
}  // namespace

void AddShutdownHook(void (*fn)()) {
    if (!fn) return;
    // A removed hook leaves a hole, so the whole table is searched before a slot is taken.
    for (auto& slot : gbShutdownHooks) {
        if (slot.load() == fn) return;
    }
    for (auto& slot : gbShutdownHooks) {
        void (*expected)() = nullptr;
        // When the exchange fails, expected receives the slot's content, so fn added to this slot
        // by another thread in the meantime is recognised and not entered a second time.
        if (slot.compare_exchange_strong(expected, fn) || expected == fn) return;
    }
    DebugOutputF("Tessary: AddShutdownHook: no free slot\n");
}

void RemoveShutdownHook(void (*fn)()) {
    if (!fn) return;
    for (auto& slot : gbShutdownHooks) {
        void (*expected)() = fn;
        if (slot.compare_exchange_strong(expected, nullptr)) return;
    }
}

// Hooks run in slot order, which is not registration order once a hole has been reused, and they
// stay in the table, so a second shutdown runs them again. gbSeenClassChain keeps its value too:
// with an unchanged chain CreateClassObject does not restart the framework, and Library_Initialize
// must be called.
void Library_Shutdown() {
    for (auto& slot : gbShutdownHooks) {
        if (void (*fn)() = slot.load()) fn();
    }
    // The singleton is released before the start lock is taken: its clearing runs under the
    // global lock, which a creation holding that lock may need the start lock after.
    ReleaseGlobalSingleton();
    std::lock_guard<std::recursive_mutex> g(StartMutex());
    ReleasePrintObserver();
    if (CComServer* server = gbComServer.exchange(nullptr)) server->Release();
}

HRESULT CreateClassObject(const GUID& clsid, const GUID& riid, void** ppv) {
    ClassRegistrationNode* head = GetClassChainHead();
    if (SeenHead() != head) {
        // The mutex is recursive because Library_Initialize locks it again on this thread. The
        // head is tested once more under the lock since another thread may have got here first.
        std::lock_guard<std::recursive_mutex> g(StartMutex());
        if (gbSeenClassChain.load() != head) {
            // Stored before the start, so a creator that calls CreateClassObject on this thread
            // meanwhile does not begin the start over again.
            gbSeenClassChain.store(head);
            Library_Initialize();
        }
    }
    // The result of Library_Initialize is not looked at; what counts is whether a server exists,
    // so a missing print observer does not block creation.
    CComServer* server = gbComServer.load();
    if (!server) {
        DebugOutputF("Tessary: CreateClassObject: gbComServer not available: Access Denied [Build-StaticLib]\n");
        return E_ACCESSDENIED;
    }
    if (!ppv) {
        DebugOutputF("Tessary: CreateClassObject: invalid pointer 'ppv' [Build-StaticLib]\n");
        return E_POINTER;
    }
    // Refused before *ppv is cleared, so the process-wide pointer is never overwritten.
    if (clsid == CLSID_GlobalSingleton && ppv == reinterpret_cast<void**>(&gbSingleton)) {
        DebugOutputF("Tessary: CreateClassObject: Forbidden use of &gbSingleton as ppv [Build-StaticLib]\n");
        return E_ACCESSDENIED;
    }
    *ppv = nullptr;
    if (clsid != CLSID_GlobalSingleton) return server->GetClassObject(clsid, riid, ppv);
    const uint32_t level = GetGlobalObserverLevel();
    const HRESULT init = InitializeGlobalSingleton();
    if (init < 0) return init;
    IGlobalSingleton* singleton = gbSingleton.load();
    const HRESULT hr = singleton ? singleton->QueryInterface(riid, ppv) : E_NOINTERFACE;
    const SourceLocation loc{"Utils", __LINE__, "CreateClassObject"};
    if (hr >= 0 && (level & DebugLevel_Trace)) {
        DebugOutputPrint(DebugLevel_Trace, &loc, "GlobalSingleton Object 0x%x obtained [Build-StaticLib]\n",
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(*ppv)));
    } else if (hr < 0 && (level & DebugLevel_Warning)) {
        DebugOutputPrint(DebugLevel_Warning, &loc, "GlobalSingleton Object failed: IID %s  [Build-StaticLib]\n",
                         GuidText(riid).c_str());
    }
    return hr;
}

// Stops at the first class that fails, leaving those registered before it in place.
HRESULT Library_BootstrapRegisterChain(IUnknown* clsidRegistry) {
    const uint32_t level = GetGlobalObserverLevel();
    const SourceLocation loc{"Library", __LINE__, "Library_BootstrapRegisterChain"};
    if (!clsidRegistry) {
        if (level & DebugLevel_Error) DebugOutputPrint(DebugLevel_Error, &loc, "clsidRegistry == NULL\n");
        return E_INVALIDARG;
    }
    ComPtr<IClsidRegistry> registry;
    HRESULT hr = clsidRegistry->QueryInterface(IID_IClsidRegistry, registry.PutVoid());
    if (hr < 0) {
        if (level & DebugLevel_Error)
            DebugOutputPrint(DebugLevel_Error, &loc, "clsidRegistry->QueryInterface(IID_IClsidRegistry, ) failed\n");
        return hr;
    }
    for (BootstrapRegistrationNode* n = GetBootstrapChainHead(); n; n = n->next) {
        const std::string cat = GuidText(*n->category), grp = GuidText(*n->group), cls = GuidText(*n->clsid);
        if (level & DebugLevel_Trace)
            DebugOutputPrint(DebugLevel_Trace, &loc, "  Bootstrap Register %s - Cat:%s  Group:%s  Class:%s\n", n->name,
                             cat.c_str(), grp.c_str(), cls.c_str());
        hr = registry->RegisterClass(n->category, n->group, n->clsid);
        if (hr < 0) {
            if (level & DebugLevel_Error)
                DebugOutputPrint(DebugLevel_Error, &loc, "Bootstrap Register %s failed - Cat:%s  Group:%s  Class:%s\n",
                                 n->name, cat.c_str(), grp.c_str(), cls.c_str());
            return hr;
        }
    }
    return S_OK;
}

HRESULT GetClsidRegistry(IClsidRegistry** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    IGlobalSingleton* singleton = GetGlobalSingleton();
    if (!singleton) return E_ACCESSDENIED;
    return singleton->GetClassObject(CLSID_ClsidRedirection, IID_IClsidRegistry, reinterpret_cast<void**>(out));
}

namespace {

// S_FALSE from MoveNext is not negative and passes the test, so for an empty enumeration the
// result is that of GetCurrentGUID.
HRESULT FirstOf(IEnumeratorGUID* e, GUID* out) {
    HRESULT hr = e->MoveNext();
    if (hr < 0) return hr;
    return e->GetCurrentGUID(out);
}

// A null group asks for the whole category, which is a different query from passing GUID_Null as
// the group.
HRESULT FirstClass(IClsidRegistry* registry, const GUID& category, const GUID* group, GUID* out) {
    ComPtr<IEnumeratorGUID> e;
    const HRESULT hr = group ? registry->GetClassesOfCategoryGroup(category, *group, IID_IEnumeratorGUID, e.PutVoid())
                             : registry->GetClassesOfCategory(category, IID_IEnumeratorGUID, e.PutVoid());
    if (hr < 0) return hr;
    return FirstOf(e.Get(), out);
}

HRESULT EnumClasses(IClsidRegistry* registry, const GUID& category, const GUID& group, IEnumeratorGUID** out) {
    return registry->GetClassesOfCategoryGroup(category, group, IID_IEnumeratorGUID, reinterpret_cast<void**>(out));
}

}  // namespace

// Treats clsid as a category whose first class is the replacement. out is checked late: a null out
// gives E_FAIL when there is no redirection and E_POINTER when there is one.
HRESULT GetRedirectedClsid(const GUID& clsid, GUID* out) {
    CClsidRegistryPtr registry;
    if (registry.Fetch() < 0 || !registry.Get()) return E_FAIL;
    if (registry.Get()->ContainsCategory(clsid) != S_OK) return E_FAIL;
    if (!out) return E_POINTER;
    return FirstClass(registry.Get(), clsid, nullptr, out);
}

HRESULT GetRedirectedClsid(const GUID& category, const GUID& group, GUID* out) {
    if (!out) return E_POINTER;
    CClsidRegistryPtr registry;
    if (registry.Fetch() < 0 || !registry.Get()) return E_FAIL;
    if (registry.Get()->ContainsCategoryGroup(category, group) != S_OK) return E_FAIL;
    return FirstClass(registry.Get(), category, &group, out);
}

// Unlike GetRedirectedClsid, this does not ask first whether the category exists; an unknown one
// gives the result that the registry or its enumerator reports.
HRESULT GetFirstClassOfCategory(const GUID& category, GUID* out) {
    if (!out) return E_POINTER;
    CClsidRegistryPtr registry;
    if (registry.Fetch() < 0 || !registry.Get()) return E_FAIL;
    return FirstClass(registry.Get(), category, nullptr, out);
}

HRESULT GetFirstClassOfCategory(const GUID& category, const GUID& group, GUID* out) {
    if (!out) return E_POINTER;
    CClsidRegistryPtr registry;
    if (registry.Fetch() < 0 || !registry.Get()) return E_FAIL;
    return FirstClass(registry.Get(), category, &group, out);
}

// GUID_Null travels on as an ordinary group argument to GetClassesOfCategoryGroup.
HRESULT EnumClassesOfCategory(const GUID& category, IEnumeratorGUID** out) {
    return EnumClassesOfCategory(category, GUID_Null, out);
}

HRESULT EnumClassesOfCategory(const GUID& category, const GUID& group, IEnumeratorGUID** out) {
    if (!out) return E_POINTER;
    CClsidRegistryPtr registry;
    if (registry.Fetch() < 0 || !registry.Get()) return E_FAIL;
    return EnumClasses(registry.Get(), category, group, out);
}

// The CClsidRegistryPtr members from here on use the registry already held and do not fetch it,
// giving E_FAIL while registry_ is empty. The free functions above fetch on each call, whereas one
// fetched pointer can serve several queries.
HRESULT CClsidRegistryPtr::ContainsCategory(const GUID& category) {
    return registry_ ? registry_->ContainsCategory(category) : E_FAIL;
}

HRESULT CClsidRegistryPtr::ContainsCategoryGroup(const GUID& category, const GUID& group) {
    return registry_ ? registry_->ContainsCategoryGroup(category, group) : E_FAIL;
}

HRESULT CClsidRegistryPtr::GetFirstClassOfCategory(const GUID& category, GUID* out) {
    if (!out) return E_POINTER;
    return registry_ ? FirstClass(registry_.Get(), category, nullptr, out) : E_FAIL;
}

HRESULT CClsidRegistryPtr::GetFirstClassOfCategory(const GUID& category, const GUID& group, GUID* out) {
    if (!out) return E_POINTER;
    return registry_ ? FirstClass(registry_.Get(), category, &group, out) : E_FAIL;
}

HRESULT CClsidRegistryPtr::EnumClassesOfCategory(const GUID& category, const GUID& group, IEnumeratorGUID** out) {
    if (!out) return E_POINTER;
    return registry_ ? EnumClasses(registry_.Get(), category, group, out) : E_FAIL;
}

}  // namespace Orvane::Tessary
