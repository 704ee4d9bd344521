// The binary value serializer's writer front end.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "serialization/BinValueSerializer.h"
#include "serialization/BinValueSerializerFrontEnd.h"
#include "values/TypedAccessors.h"

namespace Orvane::Tessary {

using namespace BinFrontEnd;

// Collects values and child pages and encodes them into clusters. Callers fill the value sets they
// get from GetObject, and each Commit turns what is pending into one cluster and empties the sets
// for the next. The finishing Commit closes the writer: a root can then be exported through
// GetObject, while a child writes its clusters into its parent's heap and adds them there as a
// pending page. The number of commits also serves as a level, so a child has to finish before its
// parent commits the cluster the child was made for.
void LinkWriteBinValueSerializer() {}

namespace {

// The format must take a string and then an integer, in that order. Text beyond 511 characters is
// cut off.
void OutputLine(uint32_t indent, const char* format, const char* a, int32_t b) {
    char line[512];
    std::snprintf(line, sizeof line, format, a, b);
    DebugOutputIndented(line, static_cast<int32_t>(indent));
}

// Writer ------------------------------------------------------------------------------------

struct PendingPage {
    GUID id;
    // A bare address: the bytes are not copied here and have to stay unchanged until the page is
    // encoded by a commit.
    const void* data;
    int64_t size;
    // Keeps the segment of AddChildPage alive until the page is committed. It is empty for pages
    // whose bytes lie in heap_.
    ComPtr<IMemorySegment32> holder;
};

class BinWriteValueSerializer final
    : public TBinValueSerializer<BinWriteValueSerializer, IBinWriteValueSerializer, IValueSerializerWriter> {
public:
    static constexpr GUID kClassId = CLSID_WriteBinValueSerializer;
    static constexpr const char* kClassName = "BinWriteValueSerializer";

    // Covers a writer that is destroyed without being disposed. After DisposeContents the list is
    // empty, so no buffer is freed twice.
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
                // Borrowed bundles come first, so a child that asks for the Shared bundle gets the
                // set of its parent and does not start one of its own.
                const Bundle* bundle = FindBundle(borrowed_, bundleId);
                if (!bundle) bundle = FindBundle(own_, bundleId);
                if (!bundle) {
                    own_.insert(own_.begin(), Bundle{bundleId, NewValueSet()});
                    // The pointer is taken after the insert, because inserting moves the elements
                    // of the vector.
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
                // Export needs the finishing Commit(0). After Commit(1) alone the clusters exist
                // but the writer is still open, so the request is refused.
                if (!finished_)
                    TESSARY_THROW(E_ACCESSDENIED, "Serializer with un-committed values: call Commit()");
                // Stays GUID_Null when the caller did not set a content id in the options.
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
                // The level ties the child to the cluster now being filled. The spin word is
                // released before CreateChild, because the child turns back to this writer for
                // what it shares with it.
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
            // Applies to the cluster being filled only, as the commit resets it to GUID_Null. A
            // reader refuses to select a cluster whose class is not in the serializable set.
            classId_ = *clsid;
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    // A nonzero argument stores a cluster and keeps the writer open; 0 also finishes it. Once
    // finished, another call succeeds without effect if nothing is pending and fails if values
    // were added since.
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
            // A Unique child holds exactly one cluster, so its single commit has to be the one
            // with 0 if the page is to reach the parent.
            if (arrangement_ == SerializationArr_Unique) {
                if (commits_ != 0) TESSARY_THROW(E_ACCESSDENIED, "Only one call allowed at SerializationArr_Unique");
            }
            // Avoids an empty last cluster: Commit(1) with values followed by Commit(0) with none
            // gives one cluster, not two. A first Commit(0) without values does write an empty
            // cluster, since a reader needs at least cluster 0.
            const bool onlyFinish = arrangement_ != SerializationArr_Unique && continueWriting == 0 && commits_ > 0 &&
                                    !pending;
            if (!onlyFinish) CommitCluster();
            if (continueWriting != 0) return S_OK;
            // The clusters are written into the parent's heap, so the bytes outlive this child.
            // The parent's spin word is taken while this one is held; the parent must therefore
            // never call a child with its own spin word held.
            if (parent_) {
                TWinHeap* heap = nullptr;
                TESSARY_CHECK_HR(parent_->GetChildPageMemHeap(&heap), "GetChildPageMemHeap");
                void* data = nullptr;
                int64_t size = 0;
                TESSARY_CHECK_HR(backend_->SerializeClustersObject(heap, &data, &size, clusters_.data(),
                                                                   static_cast<int32_t>(clusters_.size())),
                                 "SerializeClustersObject");
                // The parent refuses the page if it has committed since this child was made. In
                // that case finished_ stays false and parent_ is kept.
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
            // Pending values are encoded into a temporary buffer that does not enter clusters_, so
            // the output leaves the writer's state as it was.
            BinClusterBuffer temporary{nullptr, 0};
            struct CFree {
                BinClusterBuffer* b;
                // Frees the buffer on every way out, including a throw from one of the checks
                // below.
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
                    // commits_ is the index the pending cluster will get: after two commits the
                    // data shown here is cluster 2.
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
            // The page is assembled from the stored clusters just for this output; the local
            // pointer keeps its memory alive while it is printed.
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
            // The parent's Shared set goes into borrowed_ and not own_, so it is neither counted
            // as pending nor encoded nor cleared by this child. Writing it is up to the parent.
            borrowed_.push_back(Bundle{ValueBundle_Shared, AdoptParent(parent)});
            parent_ = ComPtr<IBinWriteValueSerializer>(parent);
            id_ = *id;
            level_ = level;
            // A null or GUID_Null arrangement leaves the default in place.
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
            // Only the address and size are stored, together with a reference to the segment, so
            // the caller may release its own.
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
            // The heap is set up on the first request only; later children share it.
            if (!heap_.IsInUse()) {
                heap_.SetBlockSize(32768);
                heap_.SetInUse(true);
            }
            *ppHeap = &heap_;
            // The caller borrows the heap, which is a member of this writer, and must hold a
            // reference to the writer while it uses it.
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
            // No holder is stored, so data must lie in the heap from GetChildPageMemHeap or
            // otherwise stay valid until the next commit.
            pages_.push_back(PendingPage{*id, data, size, {}});
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

private:
    // A root starts with its own Shared bundle.
    void CreateContents() override { own_.insert(own_.begin(), Bundle{ValueBundle_Shared, NewValueSet()}); }

    // Pending pages are dropped without being encoded, so whatever was not committed is lost.
    void DisposeContents() override {
        pages_.clear();
        FreeClusters();
        own_.clear();
        parent_.Reset();
    }

    // Under the spin word.
    void CheckPage(const GUID* id, int32_t level, int64_t size) const {
        // A child made before the first commit has level 0. Once that commit has run commits_ is
        // 1, and the page is refused because its cluster is already closed.
        if (level != commits_) TESSARY_THROW(E_ACCESSDENIED, "Not allowed level - To late call");
        if (!id || *id == GUID_Null || size < 0) TESSARY_THROW(E_INVALIDARG, "size, id");
    }

    // A bundle that was asked for but never filled is not pending. Borrowed bundles are left out,
    // since their values belong to the parent.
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
            // A root has a Shared bundle from the start, so without this test each of its clusters
            // would carry an empty one. Other bundles are encoded even when empty.
            if (b.id == ValueBundle_Shared && b.values->GetCount() == 0) continue;
            nodes.push_back(BinBundleNode{b.id, b.values.Get()});
        }
        return nodes;
    }

    // The nodes hold plain pointers into pages_ and its holders, so they are valid only while the
    // spin word is held and pages_ is unchanged.
    std::vector<BinPageNode> PagesToEncode() const {
        std::vector<BinPageNode> nodes;
        for (const PendingPage& p : pages_) nodes.push_back(BinPageNode{p.id, p.data, p.size, p.holder.Get()});
        return nodes;
    }

    // Encodes the pending values into a new cluster (under the spin word).
    void CommitCluster() {
        const auto bundles = BundlesToEncode();
        const auto pages = PagesToEncode();
        // Cluster ids follow the commit count, so the first cluster gets BinClusterId(0).
        BinClusterNode node{BinClusterId(commits_), BinClusterBuffer{nullptr, 0}};
        const HRESULT hr =
            backend_->SerializeCluster(&node.buffer, pages.data(), static_cast<int32_t>(pages.size()), bundles.data(),
                                       static_cast<int32_t>(bundles.size()), &classId_);
        // The buffer may be partly filled after a failure. The pending values are untouched, so
        // the state is the same as before the commit.
        if (hr < 0) {
            FreeClusterBuffer(&node.buffer);
            TESSARY_THROW(hr, "SerializeValues");
        }
        try {
            clusters_.push_back(node);
        } catch (const std::bad_alloc&) {
            // The node does not free its buffer by itself, so the buffer has to be released here
            // when the list cannot grow.
            FreeClusterBuffer(&node.buffer);
            throw;
        }
        // Runs only after the cluster is stored. The sets are emptied and not replaced, so callers
        // can go on filling the interfaces they already hold for the next cluster.
        for (const Bundle& b : own_) b.values->Clear();
        pages_.clear();
        classId_ = GUID_Null;
        // Also moves the level on, which shuts out children that were made for the cluster just
        // stored.
        ++commits_;
    }

    void FreeClusters() {
        for (BinClusterNode& c : clusters_) FreeClusterBuffer(&c.buffer);
        clusters_.clear();
    }

    bool finished_ = false;
    ComPtr<IBinWriteValueSerializer> parent_;
    // Sets that this writer encodes; they last across commits and are emptied by each.
    std::vector<Bundle> own_;
    std::vector<Bundle> borrowed_;
    // Owns the encoded buffers, which FreeClusters has to release.
    std::vector<BinClusterNode> clusters_;
    std::vector<PendingPage> pages_;
    // Holds the finished pages of child writers; their bytes are read when this writer commits.
    TWinHeap heap_{16384};
    int32_t commits_ = 0;
    // The parent's commit count at the time this child was made; CheckPage of the parent compares
    // it.
    int32_t level_ = 0;
};

}  // namespace

HRESULT CreateBinWriteValueSerializer(IBinWriteValueSerializer** ppWriter, const GUID* backendClsid) {
    try {
        TESSARY_CHECK(ppWriter != nullptr, E_POINTER, "ppWriter");
        ComPtr<IBinWriteValueSerializer> writer;
        TESSARY_CHECK_HR(CreateClassObject(CLSID_WriteBinValueSerializer, IID_IBinWriteValueSerializer, writer.PutVoid()),
                         "CreateBinWriteValueSerializer");
        TESSARY_CHECK_HR(writer->Create(backendClsid, nullptr), "Create");
        // A writer already in *ppWriter is released, so the variable must hold null or a valid
        // reference on entry. It is replaced only after Create succeeded; on failure it keeps its
        // old value.
        if (*ppWriter) (*ppWriter)->Release();
        *ppWriter = writer.Detach();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

TESSARY_REGISTER_CLASS(BinWriteValueSerializer, CLSID_WriteBinValueSerializer, "Write Binary Value Serializer")

}  // namespace Orvane::Tessary
