// The binary value serializer's writer and reader front ends.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/GlobalSingleton.h"
#include "runtime/Object.h"
#include "serialization/BinValueSerializer.h"
#include "serialization/MemoryStream.h"
#include "values/ElementCopy.h"
#include "values/NodeList.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/TypedAccessors.h"
#include "values/ValueSet.h"
#include "values/ValueSetGroup.h"

namespace Orvane::Tessary {

// How deep below the root a serializer of this file sits; 0 for a root.
class IBinSerializerNesting : public IUnknown {
public:
    virtual int32_t GetNestingDepth() = 0;
};
TESSARY_INTERFACE_ID(IBinSerializerNesting, "C1E7E0B2-5D1A-4C44-9E0F-3B8A2F6D7A91");

void LinkWriteBinValueSerializer() {}
void LinkReadBinValueSerializer() {}

namespace {

std::mutex& SerializableClassesMutex() {
    static std::mutex m;
    return m;
}

std::set<GUID, GuidLess>& SerializableClasses() {
    static std::set<GUID, GuidLess> classes{
        CLSID_ValueSet,       CLSID_UnsafeValueSet,       CLSID_LockableValueSet,
        CLSID_DictionaryGUID, CLSID_UnsafeDictionaryGUID, CLSID_LockableDictionaryGUID,
        CLSID_NodeList,       CLSID_UnsafeNodeList,       CLSID_LockableNodeList,
        CLSID_MemoryStream};
    return classes;
}

// The depth of a child of parent: one more than the parent's, when the parent tells it.
int32_t ChildDepth(IUnknown* parent) {
    ComPtr<IBinSerializerNesting> nesting;
    const int32_t depth = parent->QueryInterface(IID_IBinSerializerNesting, nesting.PutVoid()) >= 0
                              ? nesting->GetNestingDepth() + 1
                              : 1;
    if (depth > BinMaxNestingDepth) TESSARY_THROW(E_INVALIDARG, "Nesting too deep");
    return depth;
}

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

// Sets the observer level for a scope (the serializers' dumps run at 0x50).
class CObserverLevelScope {
public:
    explicit CObserverLevelScope(uint32_t level) : old_(SetGlobalObserverLevel(level)) {}
    ~CObserverLevelScope() { SetGlobalObserverLevel(old_); }
    CObserverLevelScope(const CObserverLevelScope&) = delete;
    CObserverLevelScope& operator=(const CObserverLevelScope&) = delete;

private:
    uint32_t old_;
};

void OutputLine(uint32_t indent, const char* format, const char* a, int32_t b) {
    char line[512];
    std::snprintf(line, sizeof line, format, a, b);
    DebugOutputIndented(line, static_cast<int32_t>(indent));
}

struct Bundle {
    GUID id;
    ComPtr<IValueSet> values;
};

const Bundle* FindBundle(const std::vector<Bundle>& bundles, const GUID& id) {
    for (const Bundle& b : bundles)
        if (b.id == id) return &b;
    return nullptr;
}

// Front ends --------------------------------------------------------------------------------

// What the writer and the reader share: their id, arrangement and class id, nesting depth,
// back end and options, creation as a root, and disposal. Interface is the front end's
// interface and Direction its IValueSerializerWriter or IValueSerializerReader base.
template <class Derived, class Interface, class Direction>
class TBinValueSerializer
    : public TObject<Interface, IDisposable, IBinSerializerNesting, CObjectNameImpl, TClassInfoImpl<Derived>> {
public:
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return this->QueryInterfaceTable(
            riid, ppv,
            {TESSARY_QI_ENTRY(Interface), TESSARY_QI_ENTRY(Direction), TESSARY_QI_ENTRY(IValueSerializer),
             TESSARY_QI_ENTRY(IDisposable), TESSARY_QI_ENTRY(IObjectName), TESSARY_QI_ENTRY(IClassInfo),
             TESSARY_QI_ENTRY(IBinSerializerNesting)});
    }

    int32_t GetNestingDepth() override { return depth_; }

    // IValueSerializer -------------------------------------------------------------------

    HRESULT GetID(GUID* pv) override { return CopyGuid(id_, pv, "GetID"); }
    HRESULT GetArrangement(GUID* pv) override { return CopyGuid(arrangement_, pv, "GetArrangement"); }
    HRESULT GetObjectCLSID(GUID* pv) override { return CopyGuid(classId_, pv, "GetCLSID"); }

    // IBinWriteValueSerializer / IBinReadValueSerializer ---------------------------------

    HRESULT GetBackend(const GUID& riid, void** ppv) override {
        try {
            CheckCreated();
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            TESSARY_CHECK_HR(backend_->QueryInterface(riid, ppv), "query");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT Create(const GUID* backendClsid, IUnknown* backend) override {
        try {
            CheckNotDisposed("Create");
            std::lock_guard<CSpinWord> guard(lock_);
            CheckNotCreated();
            backend_ = ObtainBackend(backendClsid, backend);
            options_ = NewValueSet();
            CreateContents();
            created_.store(true);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IDisposable ------------------------------------------------------------------------

    HRESULT Dispose() override {
        try {
            std::lock_guard<CSpinWord> guard(lock_);
            if (disposed_.load()) return S_OK;
            disposing_.store(true);
            DisposeContents();
            backend_.Reset();
            disposed_.store(true);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT IsDisposed() override { return disposed_.load() ? S_OK : S_FALSE; }

protected:
    TBinValueSerializer() = default;

    // What Create adds to a root beside its back end and options (under the spin word).
    virtual void CreateContents() {}
    // Lets go of what the front end holds beside its back end (under the spin word).
    virtual void DisposeContents() = 0;

    void CheckNotDisposed(const char* operation) const {
        if (disposed_.load() || disposing_.load()) TESSARY_THROW(E_OBJECT_DISPOSED, operation);
    }
    void CheckCreated() const { TESSARY_CHECK(created_.load(), E_ACCESSDENIED, "Not created"); }
    void CheckNotCreated() const {
        if (created_.load()) TESSARY_THROW(E_ACCESSDENIED, "Already created");
    }

    // *pv = field, read under the spin word.
    HRESULT CopyGuid(const GUID& field, GUID* pv, const char* operation) {
        try {
            CheckNotDisposed(operation);
            TESSARY_CHECK(pv != nullptr, E_POINTER, "pv");
            std::lock_guard<CSpinWord> guard(lock_);
            *pv = field;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Takes the nesting depth (at most BinMaxNestingDepth), back end and options of parent,
    // and answers its Shared bundle (under the spin word).
    ComPtr<IValueSet> AdoptParent(Interface* parent) {
        depth_ = ChildDepth(parent);
        TESSARY_CHECK_HR(parent->GetBackend(IID_IBinValueSerializerBackend, backend_.PutVoid()), "GetBackend");
        TESSARY_CHECK_HR(parent->GetObject(&SerializerCmd_Options, &GUID_Null, &IID_IValueSet, options_.PutVoid()),
                         "GetObject");
        ComPtr<IValueSet> shared;
        TESSARY_CHECK_HR(
            parent->GetObject(&SerializerCmd_ObtainValues, &ValueBundle_Shared, &IID_IValueSet, shared.PutVoid()),
            "GetObject");
        return shared;
    }

    std::atomic<bool> disposed_{false};
    std::atomic<bool> disposing_{false};
    std::atomic<bool> created_{false};
    CSpinWord lock_;
    ComPtr<IBinValueSerializerBackend> backend_;
    ComPtr<IValueSet> options_;
    GUID id_ = GUID_Null;
    GUID classId_ = GUID_Null;
    // A reader's pages are always SerializationArr_Multiple.
    GUID arrangement_ = SerializationArr_Multiple;
    int32_t depth_ = 0;
};

// Writer ------------------------------------------------------------------------------------

struct PendingPage {
    GUID id;
    const void* data;
    int64_t size;
    ComPtr<IMemorySegment32> holder;
};

class BinWriteValueSerializer final
    : public TBinValueSerializer<BinWriteValueSerializer, IBinWriteValueSerializer, IValueSerializerWriter> {
public:
    static constexpr GUID kClassId = CLSID_WriteBinValueSerializer;
    static constexpr const char* kClassName = "BinWriteValueSerializer";

    ~BinWriteValueSerializer() override { FreeClusters(); }

    // IValueSerializer -------------------------------------------------------------------

    HRESULT GetObject(const GUID* cmd, const GUID* id, const GUID* riid, void** ppv) override {
        try {
            CheckNotDisposed("GetObject");
            CheckCreated();
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            CheckOut(cmd, id, riid);
            if (*cmd == SerializerCmd_ObtainValues) {
                std::lock_guard<CSpinWord> guard(lock_);
                const GUID bundleId = *id == GUID_Null ? ValueBundle_Elements : *id;
                const Bundle* bundle = FindBundle(borrowed_, bundleId);
                if (!bundle) bundle = FindBundle(own_, bundleId);
                if (!bundle) {
                    own_.insert(own_.begin(), Bundle{bundleId, NewValueSet()});
                    bundle = &own_.front();
                }
                TESSARY_CHECK_HR(bundle->values->QueryInterface(*riid, ppv), "query");
                return S_OK;
            }
            if (*cmd == SerializerCmd_Options && *id == GUID_Null) {
                TESSARY_CHECK_HR(options_->QueryInterface(*riid, ppv), "query");
                return S_OK;
            }
            if (*cmd == SerializerCmd_CreateExportObject && *id == GUID_Null) {
                std::lock_guard<CSpinWord> guard(lock_);
                if (!finished_)
                    TESSARY_THROW(E_ACCESSDENIED, "Serializer with un-committed values: call Commit()");
                GUID contentId = GUID_Null;
                if (options_->ContainsGUID(&SerializerOption_ContentId) == S_OK)
                    TESSARY_CHECK_HR(GetValueGUID(options_.Get(), &SerializerOption_ContentId, &contentId),
                                     "GetValueGUID");
                TESSARY_CHECK_HR(backend_->SerializeHeadObject(*riid, ppv, clusters_.data(),
                                                               static_cast<int32_t>(clusters_.size()), &contentId),
                                 "SerializeHeadObject");
                return S_OK;
            }
            if ((*cmd == SerializerCmd_CreateUniqueChild || *cmd == SerializerCmd_CreateChild) && *id != GUID_Null) {
                const GUID& arrangement =
                    *cmd == SerializerCmd_CreateUniqueChild ? SerializationArr_Unique : SerializationArr_Multiple;
                int32_t level;
                {
                    std::lock_guard<CSpinWord> guard(lock_);
                    level = commits_;
                }
                ComPtr<IBinWriteValueSerializer> child;
                TESSARY_CHECK_HR(
                    CreateClassObject(CLSID_WriteBinValueSerializer, IID_IBinWriteValueSerializer, child.PutVoid()),
                    "CreateBinWriteValueSerializer");
                TESSARY_CHECK_HR(child->CreateChild(this, id, &arrangement, level), "CreateChild");
                TESSARY_CHECK_HR(child->QueryInterface(*riid, ppv), "query");
                return S_OK;
            }
            const std::string text = "cmd, id, riid " + GuidToStdString(*cmd);
            TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, text.c_str());
        }
        TESSARY_CATCH_RETURN
    }

    // IValueSerializerWriter -------------------------------------------------------------

    HRESULT SetObjectCLSID(const GUID* clsid) override {
        try {
            CheckNotDisposed("SetObjectCLSID");
            TESSARY_CHECK(clsid != nullptr, E_POINTER, "clsid");
            std::lock_guard<CSpinWord> guard(lock_);
            if (finished_) TESSARY_THROW(E_ACCESSDENIED, "After Commit(Finish) not allowed");
            classId_ = *clsid;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT Commit(int32_t continueWriting) override {
        try {
            CheckNotDisposed("Commit");
            CheckCreated();
            std::lock_guard<CSpinWord> guard(lock_);
            const bool pending = HasPending();
            if (finished_) {
                if (!pending) return S_OK;
                TESSARY_THROW(E_ACCESSDENIED, "Already finished");
            }
            if (arrangement_ == SerializationArr_Unique) {
                if (commits_ != 0) TESSARY_THROW(E_ACCESSDENIED, "Only one call allowed at SerializationArr_Unique");
            }
            const bool onlyFinish = arrangement_ != SerializationArr_Unique && continueWriting == 0 && commits_ > 0 &&
                                    !pending;
            if (!onlyFinish) CommitCluster();
            if (continueWriting != 0) return S_OK;
            if (parent_) {
                TWinHeap* heap = nullptr;
                TESSARY_CHECK_HR(parent_->GetChildPageMemHeap(&heap), "GetChildPageMemHeap");
                void* data = nullptr;
                int64_t size = 0;
                TESSARY_CHECK_HR(backend_->SerializeClustersObject(heap, &data, &size, clusters_.data(),
                                                                   static_cast<int32_t>(clusters_.size())),
                                 "SerializeClustersObject");
                TESSARY_CHECK_HR(parent_->AddChildPageHeaped(&id_, level_, data, size), "AddChildPageHeaped");
                parent_.Reset();
            }
            finished_ = true;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // IBinWriteValueSerializer -----------------------------------------------------------

    HRESULT DebugOutput(bool whole, uint32_t indent, uint32_t depth) override {
        try {
            CheckCreated();
            CheckNotDisposed("DebugOutput");
            std::lock_guard<CSpinWord> guard(lock_);
            CObserverLevelScope level(0x50);
            const bool pending = HasPending();
            BinClusterBuffer temporary{nullptr, 0};
            struct CFree {
                BinClusterBuffer* b;
                ~CFree() { FreeClusterBuffer(b); }
            } freeTemporary{&temporary};
            if (pending) {
                const auto bundles = BundlesToEncode();
                const auto pages = PagesToEncode();
                TESSARY_CHECK_HR(backend_->SerializeCluster(&temporary, pages.data(), static_cast<int32_t>(pages.size()),
                                                            bundles.data(), static_cast<int32_t>(bundles.size()),
                                                            &classId_),
                                 "SerializeCluster");
            }
            const BinMemoryBlock temporaryBlock{temporary.data, temporary.size};
            if (!whole) {
                if (pending) {
                    OutputLine(indent, "+++ %s Cluster #%d:", "BinValueSerializer not yet committed data", commits_);
                    backend_->DebugOutputCluster(&temporaryBlock, indent + 1, depth);
                    DebugOutputIndented("---", static_cast<int32_t>(indent));
                } else {
                    OutputLine(indent, "... %s : Stored Clusters #%d", "BinValueSerializer without non commit-able data",
                               commits_);
                }
                return S_OK;
            }
            char line[256];
            std::snprintf(line, sizeof line, "+++ %s:%s", "BinValueSerializer Page",
                          pending ? " (with further not committed data)" : "");
            DebugOutputIndented(line, static_cast<int32_t>(indent));
            ComPtr<IMemorySegment32> page;
            TESSARY_CHECK_HR(backend_->SerializeClustersObject(IID_IMemorySegment32, page.PutVoid(), clusters_.data(),
                                                               static_cast<int32_t>(clusters_.size())),
                             "SerializeClustersObject");
            void* address = nullptr;
            int64_t size = 0;
            TESSARY_CHECK_HR(page->GetSegm32(&address, &size), "GetSegm32");
            const BinMemoryBlock pageBlock{address, size};
            backend_->DebugOutputClusters(&pageBlock, indent + 1, depth);
            if (pending) {
                DebugOutputIndented("- - - Not jet committed - - -", static_cast<int32_t>(indent));
                backend_->DebugOutputCluster(&temporaryBlock, indent + 1, 0);
            }
            DebugOutputIndented("---", static_cast<int32_t>(indent));
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT CreateChild(IBinWriteValueSerializer* parent, const GUID* id, const GUID* arrangement,
                        int32_t level) override {
        try {
            CheckNotDisposed("CreateChild");
            std::lock_guard<CSpinWord> guard(lock_);
            CheckNotCreated();
            TESSARY_CHECK(parent != nullptr, E_POINTER, "pParent");
            TESSARY_CHECK(id != nullptr, E_POINTER, "id");
            borrowed_.push_back(Bundle{ValueBundle_Shared, AdoptParent(parent)});
            parent_ = ComPtr<IBinWriteValueSerializer>(parent);
            id_ = *id;
            level_ = level;
            if (arrangement && *arrangement != GUID_Null) arrangement_ = *arrangement;
            created_.store(true);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT AddChildPage(const GUID* id, int32_t level, IMemorySegment32* mem) override {
        try {
            TESSARY_CHECK(mem != nullptr, E_POINTER, "pMem");
            CheckCreated();
            CheckNotDisposed("AddChildPage");
            void* data = nullptr;
            int64_t size = 0;
            TESSARY_CHECK_HR(mem->GetSegm32(&data, &size), "GetSegm32");
            std::lock_guard<CSpinWord> guard(lock_);
            CheckPage(id, level, size);
            pages_.push_back(PendingPage{*id, data, size, ComPtr<IMemorySegment32>(mem)});
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT GetChildPageMemHeap(TWinHeap** ppHeap) override {
        try {
            TESSARY_CHECK(ppHeap != nullptr, E_POINTER, "ppHeap");
            CheckCreated();
            CheckNotDisposed("GetChildPageMemHeap");
            std::lock_guard<CSpinWord> guard(lock_);
            if (!heap_.IsInUse()) {
                heap_.SetBlockSize(32768);
                heap_.SetInUse(true);
            }
            *ppHeap = &heap_;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT AddChildPageHeaped(const GUID* id, int32_t level, const void* data, int64_t size) override {
        try {
            TESSARY_CHECK(data != nullptr, E_POINTER, "pMem");
            CheckCreated();
            CheckNotDisposed("AddChildPageHeaped");
            std::lock_guard<CSpinWord> guard(lock_);
            CheckPage(id, level, size);
            pages_.push_back(PendingPage{*id, data, size, {}});
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    // A root starts with its own Shared bundle.
    void CreateContents() override { own_.insert(own_.begin(), Bundle{ValueBundle_Shared, NewValueSet()}); }

    void DisposeContents() override {
        pages_.clear();
        FreeClusters();
        own_.clear();
        parent_.Reset();
    }

    // Under the spin word.
    void CheckPage(const GUID* id, int32_t level, int64_t size) const {
        if (level != commits_) TESSARY_THROW(E_ACCESSDENIED, "Not allowed level - To late call");
        if (!id || *id == GUID_Null || size < 0) TESSARY_THROW(E_INVALIDARG, "size, id");
    }

    bool HasPending() const {
        if (!pages_.empty()) return true;
        for (const Bundle& b : own_)
            if (b.values->GetCount() > 0) return true;
        return false;
    }

    // The own bundles in list order; the Shared bundle is left out while it is empty.
    std::vector<BinBundleNode> BundlesToEncode() const {
        std::vector<BinBundleNode> nodes;
        for (const Bundle& b : own_) {
            if (b.id == ValueBundle_Shared && b.values->GetCount() == 0) continue;
            nodes.push_back(BinBundleNode{b.id, b.values.Get()});
        }
        return nodes;
    }

    std::vector<BinPageNode> PagesToEncode() const {
        std::vector<BinPageNode> nodes;
        for (const PendingPage& p : pages_) nodes.push_back(BinPageNode{p.id, p.data, p.size, p.holder.Get()});
        return nodes;
    }

    // Encodes the pending values into a new cluster (under the spin word).
    void CommitCluster() {
        const auto bundles = BundlesToEncode();
        const auto pages = PagesToEncode();
        BinClusterNode node{BinClusterId(commits_), BinClusterBuffer{nullptr, 0}};
        const HRESULT hr =
            backend_->SerializeCluster(&node.buffer, pages.data(), static_cast<int32_t>(pages.size()), bundles.data(),
                                       static_cast<int32_t>(bundles.size()), &classId_);
        if (hr < 0) {
            FreeClusterBuffer(&node.buffer);
            TESSARY_THROW(hr, "SerializeValues");
        }
        try {
            clusters_.push_back(node);
        } catch (const std::bad_alloc&) {
            FreeClusterBuffer(&node.buffer);
            throw;
        }
        for (const Bundle& b : own_) b.values->Clear();
        pages_.clear();
        classId_ = GUID_Null;
        ++commits_;
    }

    void FreeClusters() {
        for (BinClusterNode& c : clusters_) FreeClusterBuffer(&c.buffer);
        clusters_.clear();
    }

    bool finished_ = false;
    ComPtr<IBinWriteValueSerializer> parent_;
    std::vector<Bundle> own_;
    std::vector<Bundle> borrowed_;
    std::vector<BinClusterNode> clusters_;
    std::vector<PendingPage> pages_;
    TWinHeap heap_{16384};
    int32_t commits_ = 0;
    int32_t level_ = 0;
};

// Reader ------------------------------------------------------------------------------------

class BinReadValueSerializer final
    : public TBinValueSerializer<BinReadValueSerializer, IBinReadValueSerializer, IValueSerializerReader> {
public:
    static constexpr GUID kClassId = CLSID_ReadBinValueSerializer;
    static constexpr const char* kClassName = "BinReadValueSerializer";

    // IValueSerializer -------------------------------------------------------------------

    HRESULT GetObject(const GUID* cmd, const GUID* id, const GUID* riid, void** ppv) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            CheckNotDisposed("GetObject");
            CheckOut(cmd, id, riid);
            if (*cmd == SerializerCmd_ObtainValues) return ObtainValues(*id, *riid, ppv);
            if (*cmd == SerializerCmd_Options && *id == GUID_Null) {
                CheckCreated();
                TESSARY_CHECK_HR(options_->QueryInterface(*riid, ppv), "query");
                return S_OK;
            }
            if (*cmd == SerializerCmd_ObtainChildPage && *id != GUID_Null) {
                BinMemoryBlock cluster{};
                ComPtr<IDictionaryGUID> pages = ChildPageDictionary(&cluster);
                if (pages->ContainsGUID(id) != S_OK) {
                    ComPtr<IBinReadValueSerializer> child = CreateChildPage(cluster, *id);
                    TESSARY_CHECK_HR(pages->SetValueGUID(id, child.Get()), "SetValueGUID");
                }
                TESSARY_CHECK_HR(pages->GetValueGUID(id, riid, ppv), "GetValueGUID");
                return S_OK;
            }
            if (*cmd == SerializerCmd_ChildPageIds && *id == GUID_Null) {
                ComPtr<IDictionaryGUID> pages = CompleteChildPages();
                if (*riid == IID_IEnumeratorGUID) {
                    ComPtr<ICollection> keys;
                    TESSARY_CHECK_HR(pages->GetKeys(&IID_ICollection, keys.PutVoid()), "GetKeys");
                    TESSARY_CHECK_HR(keys->GetEnumerator(riid, ppv), "GetEnumerator");
                } else {
                    TESSARY_CHECK_HR(pages->GetKeys(riid, ppv), "GetKeys");
                }
                return S_OK;
            }
            if (*cmd == SerializerCmd_ChildPages && *id == GUID_Null) {
                ComPtr<IDictionaryGUID> pages = CompleteChildPages();
                if (*riid == IID_IDictionaryGUID) {
                    TESSARY_CHECK_HR(pages->QueryInterface(*riid, ppv), "query");
                } else if (*riid == IID_IEnumerator) {
                    ComPtr<IList> values;
                    TESSARY_CHECK_HR(pages->GetValues(&IID_IList, values.PutVoid()), "GetValues");
                    TESSARY_CHECK_HR(values->GetEnumerator(riid, ppv), "GetEnumerator");
                } else {
                    TESSARY_CHECK_HR(pages->GetValues(riid, ppv), "GetValues");
                }
                return S_OK;
            }
            TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "cmd, id, riid");
        }
        TESSARY_CATCH_RETURN
    }

    // IValueSerializerReader -------------------------------------------------------------

    HRESULT Select(int32_t clusterIndex) override {
        try {
            CheckNotDisposed("Select");
            std::lock_guard<CSpinWord> guard(lock_);
            if (clusterIndex < 0 || clusterIndex >= clusterCount_.load()) TESSARY_THROW(E_INVALIDARG, "clusterIndex");
            CheckCreated();
            if (clusterIndex != selectedIndex_) SelectLocked(clusterIndex);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    int32_t GetCount() override { return clusterCount_.load(); }

    // IBinReadValueSerializer ------------------------------------------------------------

    HRESULT DebugOutput(bool whole, uint32_t indent, uint32_t depth) override {
        try {
            CheckNotDisposed("DebugOutput");
            CheckCreated();
            std::lock_guard<CSpinWord> guard(lock_);
            CObserverLevelScope level(0x50);
            if (whole) {
                DebugOutputIndented("+++ BinValueSerializer Clusters:", static_cast<int32_t>(indent));
                backend_->DebugOutputClusters(&page_, indent + 1, depth);
            } else {
                DebugOutputIndented("+++ BinValueSerializer Selected Cluster:", static_cast<int32_t>(indent));
                backend_->DebugOutputCluster(&selected_, indent + 1, depth);
            }
            DebugOutputIndented("---", static_cast<int32_t>(indent));
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT CreateChild(IBinReadValueSerializer* parent, const GUID* id, IUnknown* source, const void* data,
                        int64_t size) override {
        try {
            CheckNotDisposed("CreateChild");
            TESSARY_CHECK(parent != nullptr, E_POINTER, "pParent");
            TESSARY_CHECK(data != nullptr, E_POINTER, "pPtr");
            TESSARY_CHECK(id != nullptr, E_POINTER, "id");
            TESSARY_CHECK(size >= 0, E_INVALIDARG, "size");
            std::lock_guard<CSpinWord> guard(lock_);
            CheckNotCreated();
            ComPtr<IValueSet> shared = AdoptParent(parent);
            {
                std::lock_guard<CSpinWord> sharedGuard(sharedLock_);
                shared_.push_back(Bundle{ValueBundle_Shared, shared});
            }
            source_ = ComPtr<IUnknown>(source);
            id_ = *id;
            page_ = BinMemoryBlock{data, size};
            created_.store(true);
            int32_t count = 0;
            TESSARY_CHECK_HR(backend_->DeserializeClustersInfo(&page_, &count, nullptr, nullptr),
                             "DeserializeClustersInfo");
            clusterCount_.store(count);
            SelectLocked(0);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT Load(const GUID* id, IUnknown* source, const void* data, int64_t size) override {
        try {
            CheckNotDisposed("Load");
            CheckCreated();
            std::lock_guard<CSpinWord> guard(lock_);
            BinMemoryBlock image{data, size};
            ComPtr<IUnknown> holder(source);
            if (!data) {
                TESSARY_CHECK(source != nullptr, E_NOT_SUPPORTED_BY_INSTANCE, "Param combination");
                image = ImageOf(source, &holder);
            }
            TESSARY_CHECK(image.size >= 0, E_INVALIDARG, "size");

            BinMemoryBlock page{};
            GUID contentId = GUID_Null;
            const HRESULT head = backend_->DeserializeHead(&image, false, &page, &contentId);
            TESSARY_CHECK_HR(SetValueGUID(options_.Get(), &SerializerOption_ContentId, &contentId), "SetValueGUID");
            if (head < 0) return head;
            int32_t count = 0;
            TESSARY_CHECK_HR(backend_->DeserializeClustersInfo(&page, &count, nullptr, nullptr),
                             "DeserializeClustersInfo");
            page_ = page;
            clusterCount_.store(count);
            id_ = id ? *id : GUID_Null;
            if (!source_) source_ = holder;
            if (count < 1) TESSARY_THROW(E_INVALIDARG, "clusterIndex");
            selectedIndex_ = -1;
            SelectLocked(0);
            LoadSharedBundle();
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    void DisposeContents() override {
        bundles_.clear();
        childPages_.Reset();
        source_.Reset();
    }

    void CheckSelected() const {
        if (selectedIndex_ < 0) TESSARY_THROW(E_INVALIDARG, "Non selected cluster: see Select()");
    }

    // The bytes of the image source holds: its memory segment, or a copy of its byte stream
    // in a new memory stream (which then becomes the holder).
    static BinMemoryBlock ImageOf(IUnknown* source, ComPtr<IUnknown>* holder) {
        ComPtr<IMemorySegment32> segment;
        HRESULT hr = source->QueryInterface(IID_IMemorySegment32, segment.PutVoid());
        if (hr < 0 && hr != E_NOINTERFACE) TESSARY_THROW(hr, "query IMemorySegment32");
        if (hr < 0) {
            ComPtr<ISequentialDataStream> stream;
            hr = source->QueryInterface(IID_ISequentialDataStream, stream.PutVoid());
            if (hr < 0 && hr != E_NOINTERFACE) TESSARY_THROW(hr, "query ISequentialDataStream");
            if (hr < 0) TESSARY_THROW(E_NOINTERFACE, "Load");
            ComPtr<IMemoryStream> copy;
            TESSARY_CHECK_HR(CreateClassObject(CLSID_MemoryStream, IID_IMemoryStream, copy.PutVoid()),
                             "CreateMemoryStream");
            TESSARY_CHECK_HR(copy->Create1(nullptr, 0, 0), "Create1");
            TESSARY_CHECK_HR(CopyElements(stream.Get(), copy.Get(), 8192), "CopyElements");
            TESSARY_CHECK_HR(copy->QueryInterface(IID_IMemorySegment32, segment.PutVoid()), "query IMemorySegment32");
        }
        void* address = nullptr;
        int64_t size = 0;
        TESSARY_CHECK_HR(segment->GetSegm32(&address, &size), "GetSegm32");
        *holder = ComPtr<IUnknown>(segment.Get());
        return BinMemoryBlock{address, size};
    }

    // Clears every bundle, then refills all of them from cluster index (under the spin word).
    void SelectLocked(int32_t index) {
        for (const Bundle& b : bundles_) TESSARY_CHECK_HR(b.values->Clear(), "Clear");
        childPages_.Reset();
        selectedIndex_ = -1;
        pageCount_ = -1;
        bundleCount_ = -1;
        selected_ = BinMemoryBlock{nullptr, 0};
        classId_ = GUID_Null;

        BinMemoryBlock cluster{};
        TESSARY_CHECK_HR(backend_->DeserializeClusterAt(&page_, index, &cluster), "DeserializeClusterAt");
        int32_t pages = 0;
        int32_t bundles = 0;
        GUID classId{};
        TESSARY_CHECK_HR(backend_->DeserializeClusterInfo(&cluster, &pages, nullptr, &bundles, nullptr, &classId),
                         "DeserializeClusterAt");
        // Nothing is ever created from a class id outside the serializable classes.
        if (classId != GUID_Null && !IsSerializableClass(classId))
            TESSARY_THROW(E_ACCESSDENIED, "Not a serializable class");
        if (!bundles_.empty()) {
            std::vector<BinBundleTarget> targets;
            targets.reserve(bundles_.size());
            for (const Bundle& b : bundles_) targets.push_back(BinBundleTarget{b.id, b.values.Get()});
            TESSARY_CHECK_HR(
                backend_->DeserializeClusterValues(&cluster, static_cast<int32_t>(targets.size()), targets.data()),
                "DeserializeClusterValues");
        }
        selected_ = cluster;
        selectedIndex_ = index;
        pageCount_ = pages;
        bundleCount_ = bundles;
        classId_ = classId;
    }

    // The Shared bundle of cluster 0 as a read-only merged view (under the spin word).
    void LoadSharedBundle() {
        int32_t pages = 0;
        int32_t bundles = 0;
        TESSARY_CHECK_HR(backend_->DeserializeClusterInfo(&selected_, &pages, nullptr, &bundles, nullptr, nullptr),
                         "DeserializeClusterInfo");
        std::vector<GUID> ids(static_cast<size_t>(bundles));
        TESSARY_CHECK_HR(backend_->DeserializeClusterInfo(&selected_, nullptr, nullptr, &bundles, ids.data(), nullptr),
                         "DeserializeClusterInfo");
        ComPtr<IValueSet> values = NewValueSet();
        if (std::find(ids.begin(), ids.end(), ValueBundle_Shared) != ids.end()) {
            const BinBundleTarget target{ValueBundle_Shared, values.Get()};
            TESSARY_CHECK_HR(backend_->DeserializeClusterValues(&selected_, 1, &target), "DeserializeClusterValues");
        }
        ComPtr<IValueSetGroup> group;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_ValueSetGroup, IID_IValueSetGroup, group.PutVoid()),
                         "CreateValueSetGroup");
        TESSARY_CHECK_HR(group->InsertValueSet(-1, values.Get(), nullptr, ValueSetGroupAccess_NotWriteable),
                         "InsertValueSet");
        ComPtr<IValueSet> view;
        TESSARY_CHECK_HR(group->GetValueSet(view.Put()), "GetValueSet");
        group_ = group;
        std::lock_guard<CSpinWord> sharedGuard(sharedLock_);
        shared_.clear();
        shared_.push_back(Bundle{ValueBundle_Shared, view});
    }

    HRESULT ObtainValues(const GUID& id, const GUID& riid, void** ppv) {
        if (id != GUID_Null) {
            ComPtr<IValueSet> shared;
            {
                std::lock_guard<CSpinWord> sharedGuard(sharedLock_);
                if (const Bundle* b = FindBundle(shared_, id)) shared = b->values;
            }
            if (shared) {
                TESSARY_CHECK_HR(shared->QueryInterface(riid, ppv), "query");
                return S_OK;
            }
        }
        std::lock_guard<CSpinWord> guard(lock_);
        CheckSelected();
        const GUID bundleId = id == GUID_Null ? ValueBundle_Elements : id;
        ComPtr<IValueSet> values;
        {
            std::lock_guard<CSpinWord> sharedGuard(sharedLock_);
            if (const Bundle* b = FindBundle(shared_, bundleId)) values = b->values;
        }
        if (!values) {
            if (const Bundle* b = FindBundle(bundles_, bundleId)) values = b->values;
        }
        if (!values) {
            values = NewValueSet();
            const BinBundleTarget target{bundleId, values.Get()};
            TESSARY_CHECK_HR(backend_->DeserializeClusterValues(&selected_, 1, &target), "DeserializeClusterValues");
            bundles_.insert(bundles_.begin(), Bundle{bundleId, values});
        }
        TESSARY_CHECK_HR(values->QueryInterface(riid, ppv), "query");
        return S_OK;
    }

    // The child-page dictionary of the selected cluster, made when absent, and that cluster.
    ComPtr<IDictionaryGUID> ChildPageDictionary(BinMemoryBlock* cluster, int32_t* pageCount = nullptr) {
        std::lock_guard<CSpinWord> guard(lock_);
        CheckSelected();
        if (!childPages_)
            TESSARY_CHECK_HR(CreateClassObject(CLSID_DictionaryGUID, IID_IDictionaryGUID, childPages_.PutVoid()),
                             "CreateDictionaryGUID");
        *cluster = selected_;
        if (pageCount) *pageCount = pageCount_;
        return childPages_;
    }

    // A reader of the child page id of cluster. Made without this reader's spin word held:
    // the child asks this reader for its back end, options and Shared view.
    ComPtr<IBinReadValueSerializer> CreateChildPage(const BinMemoryBlock& cluster, const GUID& id) {
        BinChunkRef ref{id, nullptr, 0};
        TESSARY_CHECK_HR(backend_->DeserializeClusterPages(&cluster, 1, &ref), "DeserializeClusterPages");
        if (!ref.data) TESSARY_THROW(E_INVALIDARG, "Unknown Child-Page");
        ComPtr<IUnknown> source;
        {
            std::lock_guard<CSpinWord> guard(lock_);
            source = source_;
        }
        ComPtr<IBinReadValueSerializer> child;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_ReadBinValueSerializer, IID_IBinReadValueSerializer, child.PutVoid()),
                         "CreateBinReadValueSerializer");
        TESSARY_CHECK_HR(child->CreateChild(this, &id, source.Get(), ref.data, ref.size), "CreateChild");
        return child;
    }

    // The dictionary with a child reader for every child page of the selected cluster.
    ComPtr<IDictionaryGUID> CompleteChildPages() {
        BinMemoryBlock cluster{};
        int32_t pageCount = 0;
        ComPtr<IDictionaryGUID> pages = ChildPageDictionary(&cluster, &pageCount);
        if (pages->GetCount() == pageCount) return pages;
        TESSARY_CHECK(pageCount >= 0, E_INVALIDARG, "Alloc");
        std::vector<GUID> ids(static_cast<size_t>(pageCount));
        int32_t listed = pageCount;
        TESSARY_CHECK_HR(backend_->DeserializeClusterInfo(&cluster, &listed, ids.data(), nullptr, nullptr, nullptr),
                         "DeserializeClusterInfo");
        for (int32_t i = 0; i < listed; ++i) {
            const HRESULT contained = pages->ContainsGUID(&ids[i]);
            TESSARY_CHECK_HR(contained, "ContainsGUID");
            if (contained == S_OK) continue;
            ComPtr<IBinReadValueSerializer> child = CreateChildPage(cluster, ids[i]);
            TESSARY_CHECK_HR(pages->SetValueGUID(&ids[i], child.Get()), "SetValueGUID");
        }
        return pages;
    }

    ComPtr<IValueSetGroup> group_;
    ComPtr<IDictionaryGUID> childPages_;
    ComPtr<IUnknown> source_;
    std::vector<Bundle> bundles_;
    CSpinWord sharedLock_;
    std::vector<Bundle> shared_;
    BinMemoryBlock page_{nullptr, 0};
    std::atomic<int32_t> clusterCount_{0};
    BinMemoryBlock selected_{nullptr, 0};
    int32_t selectedIndex_ = -1;
    int32_t pageCount_ = -1;
    int32_t bundleCount_ = -1;
};

}  // namespace

bool IsSerializableClass(const GUID& clsid) {
    std::lock_guard<std::mutex> guard(SerializableClassesMutex());
    return SerializableClasses().count(clsid) != 0;
}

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
        if (!IsSerializableClass(clsid)) TESSARY_THROW(E_ACCESSDENIED, "Not a serializable class");
        TESSARY_CHECK_HR(CreateClassObject(clsid, riid, ppv), "CreateClassObject");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CreateBinWriteValueSerializer(IBinWriteValueSerializer** ppWriter, const GUID* backendClsid) {
    try {
        TESSARY_CHECK(ppWriter != nullptr, E_POINTER, "ppWriter");
        ComPtr<IBinWriteValueSerializer> writer;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_WriteBinValueSerializer, IID_IBinWriteValueSerializer, writer.PutVoid()),
                         "CreateBinWriteValueSerializer");
        TESSARY_CHECK_HR(writer->Create(backendClsid, nullptr), "Create");
        if (*ppWriter) (*ppWriter)->Release();
        *ppWriter = writer.Detach();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

TESSARY_REGISTER_CLASS(BinWriteValueSerializer, CLSID_WriteBinValueSerializer, "Write Binary Value Serializer")
TESSARY_REGISTER_CLASS(BinReadValueSerializer, CLSID_ReadBinValueSerializer, "Read Binary Value Serializer")

}  // namespace Orvane::Tessary
