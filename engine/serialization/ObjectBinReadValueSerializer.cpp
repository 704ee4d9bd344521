// The binary value serializer's reader front end.
#include <algorithm>
#include <mutex>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "serialization/BinValueSerializer.h"
#include "serialization/BinValueSerializerFrontEnd.h"
#include "serialization/MemoryStream.h"
#include "values/ElementCopy.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/TypedAccessors.h"
#include "values/ValueSetGroup.h"

namespace Orvane::Tessary {

using namespace BinFrontEnd;

// Reads values back from a binary image that is divided into clusters. Load finds the page inside
// an image, while CreateChild takes over one child page of a parent reader; both count the
// clusters and select cluster 0. After that GetObject hands out the value bundles and child page
// readers of the selected cluster, decoding them as they are asked for, and Select moves to
// another cluster by refilling the bundles already handed out. One spin word guards the selection
// and a second one the Shared view, which stays the same when the selection changes. A root reader
// has to be created before Load.
void LinkReadBinValueSerializer() {}

namespace {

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
            // ObtainValues takes a null or a real id. Options, ChildPageIds and ChildPages match
            // only with GUID_Null and ObtainChildPage only with a real id, so a wrong pairing
            // falls through to E_NOT_SUPPORTED_BY_INSTANCE at the end.
            if (*cmd == SerializerCmd_ObtainValues) return ObtainValues(*id, *riid, ppv);
            if (*cmd == SerializerCmd_Options && *id == GUID_Null) {
                CheckCreated();
                TESSARY_CHECK_HR(options_->QueryInterface(*riid, ppv), "query");
                return S_OK;
            }
            if (*cmd == SerializerCmd_ObtainChildPage && *id != GUID_Null) {
                // The cluster is a copy taken together with the dictionary, so the child is read
                // from the cluster that dictionary belongs to even if another thread calls Select
                // in between.
                BinMemoryBlock cluster{};
                ComPtr<IDictionaryGUID> pages = ChildPageDictionary(&cluster);
                // A child reader is made on the first request for its id and kept in the
                // dictionary. Later requests get that same reader until a new selection drops the
                // dictionary.
                if (pages->ContainsGUID(id) != S_OK) {
                    ComPtr<IBinReadValueSerializer> child = CreateChildPage(cluster, *id);
                    TESSARY_CHECK_HR(pages->SetValueGUID(id, child.Get()), "SetValueGUID");
                }
                TESSARY_CHECK_HR(pages->GetValueGUID(id, riid, ppv), "GetValueGUID");
                return S_OK;
            }
            if (*cmd == SerializerCmd_ChildPageIds && *id == GUID_Null) {
                ComPtr<IDictionaryGUID> pages = CompleteChildPages();
                // An enumerator is reached in two steps, first the key collection and then its
                // enumerator; any other riid is passed straight to GetKeys.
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
                // Three shapes of one result: the dictionary itself, an enumerator over the child
                // readers by way of their list, or whatever collection interface GetValues can
                // supply.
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
            // With three clusters the valid indices are 0 to 2. Before anything is loaded the
            // count is 0, so every index is refused here.
            if (clusterIndex < 0 || clusterIndex >= clusterCount_.load()) TESSARY_THROW(E_INVALIDARG, "clusterIndex");
            CheckCreated();
            // Selecting the current cluster again does nothing, so changes a caller made in its
            // value sets are not overwritten by a fresh decode.
            if (clusterIndex != selectedIndex_) SelectLocked(clusterIndex);
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // Reads the atomic count without taking the spin word; it is 0 until a page has been read.
    int32_t GetCount() override { return clusterCount_.load(); }

    // IBinReadValueSerializer ------------------------------------------------------------

    HRESULT DebugOutput(bool whole, uint32_t indent, uint32_t depth) override {
        try {
            CheckNotDisposed("DebugOutput");
            CheckCreated();
            std::lock_guard<CSpinWord> guard(lock_);
            CObserverLevelScope level(0x50);
            // The whole page is printed from page_, the single cluster from selected_; both stay
            // fixed during the output because the spin word is held.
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
            // The parent's Shared view is placed in this reader's own shared_ list, so a later
            // request for the Shared bundle is answered from the parent's values and not decoded
            // from this page.
            ComPtr<IValueSet> shared = AdoptParent(parent);
            {
                std::lock_guard<CSpinWord> sharedGuard(sharedLock_);
                shared_.push_back(Bundle{ValueBundle_Shared, shared});
            }
            source_ = ComPtr<IUnknown>(source);
            id_ = *id;
            // A child page has no head of its own: data already starts at the clusters, so
            // DeserializeHead is not needed as it is in Load.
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
            // A given address wins and source is then only the object to hold on to. Without an
            // address the bytes must come from source, so passing neither is refused.
            if (!data) {
                TESSARY_CHECK(source != nullptr, E_NOT_SUPPORTED_BY_INSTANCE, "Param combination");
                image = ImageOf(source, &holder);
            }
            TESSARY_CHECK(image.size >= 0, E_INVALIDARG, "size");

            BinMemoryBlock page{};
            GUID contentId = GUID_Null;
            // The content id goes into the options before the result of the head is looked at, so
            // a caller can still read the option after a refused head; it is GUID_Null unless the
            // back end filled it in.
            const HRESULT head = backend_->DeserializeHead(&image, false, &page, &contentId);
            TESSARY_CHECK_HR(SetValueGUID(options_.Get(), &SerializerOption_ContentId, &contentId), "SetValueGUID");
            if (head < 0) return head;
            int32_t count = 0;
            TESSARY_CHECK_HR(backend_->DeserializeClustersInfo(&page, &count, nullptr, nullptr),
                             "DeserializeClustersInfo");
            // The members change only after the head and the cluster list were both decoded, so a
            // failure up to here leaves the previous page and selection in place.
            page_ = page;
            clusterCount_.store(count);
            id_ = id ? *id : GUID_Null;
            if (!source_) source_ = holder;
            // A page without clusters has nothing to select, and the Shared view below needs
            // cluster 0.
            if (count < 1) TESSARY_THROW(E_INVALIDARG, "clusterIndex");
            selectedIndex_ = -1;
            SelectLocked(0);
            // Has to follow the selection of cluster 0, because it decodes from selected_.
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

    // Needed before selected_ is used: the index is -1 before the first selection and after one
    // that failed part way. Call it with the spin word held.
    void CheckSelected() const {
        if (selectedIndex_ < 0) TESSARY_THROW(E_INVALIDARG, "Non selected cluster: see Select()");
    }

    // The bytes of the image source holds: its memory segment, or a copy of its byte stream
    // in a new memory stream (which then becomes the holder).
    static BinMemoryBlock ImageOf(IUnknown* source, ComPtr<IUnknown>* holder) {
        ComPtr<IMemorySegment32> segment;
        HRESULT hr = source->QueryInterface(IID_IMemorySegment32, segment.PutVoid());
        // Only E_NOINTERFACE means that source is not a segment and the stream should be tried.
        // Any other failure is passed on as it is.
        if (hr < 0 && hr != E_NOINTERFACE) TESSARY_THROW(hr, "query IMemorySegment32");
        if (hr < 0) {
            ComPtr<ISequentialDataStream> stream;
            hr = source->QueryInterface(IID_ISequentialDataStream, stream.PutVoid());
            if (hr < 0 && hr != E_NOINTERFACE) TESSARY_THROW(hr, "query ISequentialDataStream");
            if (hr < 0) TESSARY_THROW(E_NOINTERFACE, "Load");
            ComPtr<IMemoryStream> copy;
            TESSARY_CHECK_HR(CreateClassObject(CLSID_MemoryStream, IID_IMemoryStream, copy.PutVoid()),
                             "CreateMemoryStream");
            // With no sizes given the stream starts small, on the shared allocator, and grows as
            // the copy proceeds.
            TESSARY_CHECK_HR(copy->Create1(nullptr, 0, 0), "Create1");
            TESSARY_CHECK_HR(CopyElements(stream.Get(), copy.Get(), 8192), "CopyElements");
            TESSARY_CHECK_HR(copy->QueryInterface(IID_IMemorySegment32, segment.PutVoid()), "query IMemorySegment32");
        }
        void* address = nullptr;
        // The segment of a memory stream covers its written bytes, so a source of 5000 bytes gives
        // an image of 5000 however far the buffer has grown.
        int64_t size = 0;
        TESSARY_CHECK_HR(segment->GetSegm32(&address, &size), "GetSegm32");
        *holder = ComPtr<IUnknown>(segment.Get());
        return BinMemoryBlock{address, size};
    }

    // Clears every bundle, then refills all of them from cluster index (under the spin word).
    void SelectLocked(int32_t index) {
        // The sets are emptied and not replaced, so an interface a caller got from ObtainValues
        // earlier shows the values of the new cluster after the refill.
        for (const Bundle& b : bundles_) TESSARY_CHECK_HR(b.values->Clear(), "Clear");
        childPages_.Reset();
        // The selection is marked invalid before the decoding starts. If a step below throws,
        // CheckSelected refuses further requests, so old and new cluster data are not mixed.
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
        // Only bundles that were asked for before are decoded here, in one pass over the cluster;
        // the others wait for ObtainValues. With two bundles in the list, two targets are filled.
        if (!bundles_.empty()) {
            std::vector<BinBundleTarget> targets;
            targets.reserve(bundles_.size());
            for (const Bundle& b : bundles_) targets.push_back(BinBundleTarget{b.id, b.values.Get()});
            TESSARY_CHECK_HR(
                backend_->DeserializeClusterValues(&cluster, static_cast<int32_t>(targets.size()), targets.data()),
                "DeserializeClusterValues");
        }
        // Published last, once the class id was accepted and the bundles were filled.
        selected_ = cluster;
        selectedIndex_ = index;
        pageCount_ = pages;
        bundleCount_ = bundles;
        classId_ = classId;
    }

    // The Shared bundle of cluster 0 as a read-only merged view (under the spin word).
    void LoadSharedBundle() {
        // The first call obtains the number of bundles and the second fills an array of that size
        // with their ids.
        int32_t pages = 0;
        int32_t bundles = 0;
        TESSARY_CHECK_HR(backend_->DeserializeClusterInfo(&selected_, &pages, nullptr, &bundles, nullptr, nullptr),
                         "DeserializeClusterInfo");
        std::vector<GUID> ids(static_cast<size_t>(bundles));
        TESSARY_CHECK_HR(backend_->DeserializeClusterInfo(&selected_, nullptr, nullptr, &bundles, ids.data(), nullptr),
                         "DeserializeClusterInfo");
        ComPtr<IValueSet> values = NewValueSet();
        // When cluster 0 has no Shared bundle the set stays empty, and callers still get a view,
        // one with no values in it.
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
        // The second spin word is taken while the first is held. Keep that order wherever both are
        // needed, as the opposite order could deadlock.
        std::lock_guard<CSpinWord> sharedGuard(sharedLock_);
        shared_.clear();
        shared_.push_back(Bundle{ValueBundle_Shared, view});
    }

    HRESULT ObtainValues(const GUID& id, const GUID& riid, void** ppv) {
        // The shared list is searched first under its own spin word alone, so the Shared view can
        // be had without a selected cluster and without waiting for the reader's main lock.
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
        // A null id stands for the Elements bundle. The shared list is searched again below
        // because this id was not looked up there before.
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
            // First request for this bundle: it is decoded now and added to bundles_, which is
            // what makes SelectLocked refill it for later clusters.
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
        // Dictionary, cluster and page count are read under one lock, so they belong together. A
        // later Select only drops the reader's own reference; the caller's dictionary stays
        // usable.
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
        // The id goes in and the back end fills in address and size. An address that is still null
        // means the cluster has no page with this id.
        BinChunkRef ref{id, nullptr, 0};
        TESSARY_CHECK_HR(backend_->DeserializeClusterPages(&cluster, 1, &ref), "DeserializeClusterPages");
        if (!ref.data) TESSARY_THROW(E_INVALIDARG, "Unknown Child-Page");
        // The child receives the source object too, so it holds its own reference to it. The lock
        // covers just this copy and is released before CreateChild calls back.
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
        // Each child is stored under its page id, so equal counts mean that none is left to make.
        if (pages->GetCount() == pageCount) return pages;
        TESSARY_CHECK(pageCount >= 0, E_INVALIDARG, "Alloc");
        std::vector<GUID> ids(static_cast<size_t>(pageCount));
        int32_t listed = pageCount;
        TESSARY_CHECK_HR(backend_->DeserializeClusterInfo(&cluster, &listed, ids.data(), nullptr, nullptr, nullptr),
                         "DeserializeClusterInfo");
        for (int32_t i = 0; i < listed; ++i) {
            const HRESULT contained = pages->ContainsGUID(&ids[i]);
            TESSARY_CHECK_HR(contained, "ContainsGUID");
            // Readers made earlier by ObtainChildPage are kept. With three pages and one already
            // open, two new children are created.
            if (contained == S_OK) continue;
            ComPtr<IBinReadValueSerializer> child = CreateChildPage(cluster, ids[i]);
            TESSARY_CHECK_HR(pages->SetValueGUID(&ids[i], child.Get()), "SetValueGUID");
        }
        return pages;
    }

    ComPtr<IValueSetGroup> group_;
    // Null until child pages are asked for, and dropped on every selection because its readers
    // belong to one cluster.
    ComPtr<IDictionaryGUID> childPages_;
    ComPtr<IUnknown> source_;
    // The bundles decoded so far from the selected cluster, guarded by lock_.
    std::vector<Bundle> bundles_;
    // Guards shared_ only, and is taken after lock_ when both are held.
    CSpinWord sharedLock_;
    std::vector<Bundle> shared_;
    BinMemoryBlock page_{nullptr, 0};
    // Atomic because GetCount reads it without the spin word.
    std::atomic<int32_t> clusterCount_{0};
    BinMemoryBlock selected_{nullptr, 0};
    // -1 while no cluster is selected; otherwise from 0 to clusterCount_ - 1.
    int32_t selectedIndex_ = -1;
    int32_t pageCount_ = -1;
    int32_t bundleCount_ = -1;
};

}  // namespace

// CreateChildPage makes its readers through CreateClassObject with this same class id, so child
// pages depend on this registration too.
TESSARY_REGISTER_CLASS(BinReadValueSerializer, CLSID_ReadBinValueSerializer, "Read Binary Value Serializer")

}  // namespace Orvane::Tessary
