/*
 * Turns a walker's writes into plain pages held in memory and plays such pages back. CFakeWriter
 * collects value sets and the pages of finished children, and Commit freezes them into one
 * StoredCluster of its page. A child's last Commit hands its page to the parent, so children must
 * finish before the parent commit that is to contain them. CFakeReader opens a page and presents
 * one selected cluster at a time through value sets and a dictionary of child readers.
 */
#include "FakeSerializer.h"

#include <cstring>

#include "runtime/DebugOutput.h"
#include "runtime/MemorySegment.h"
#include "values/ObjectDictionaryGUID.h"
#include "values/Value.h"

namespace TessaryTesting {

const StoredBundle* StoredCluster::Bundle(const GUID& id) const {
    for (const StoredBundle& b : bundles)
        if (b.id == id) return &b;
    return nullptr;
}

const StoredPage* StoredCluster::ChildPage(const GUID& id) const {
    for (const auto& p : childPages)
        if (p.first == id) return p.second.get();
    return nullptr;
}

std::string ShortId(const GUID& g) {
    if (g == GUID_Null) return "null";
    return GuidToStdString(g).substr(0, 8);
}

// Writer

CFakeWriter::CFakeWriter(std::shared_ptr<CallLog> log)
    : log_(std::move(log)), arrangement_(SerializationArr_Multiple) {}

// parent_ and parentWriter_ name the same object: the first holds the parent while the child is
// open, the second gives access to the private AddChildPage.
CFakeWriter::CFakeWriter(std::shared_ptr<CallLog> log, CFakeWriter* parent, const GUID& id, const GUID& arrangement)
    : log_(std::move(log)), parent_(parent), parentWriter_(parent), id_(id), arrangement_(arrangement) {}

HRESULT CFakeWriter::QueryInterface(const GUID& riid, void** ppv) {
    return QueryInterfaceTable(riid, ppv,
                               {TESSARY_QI_ENTRY(IValueSerializerWriter), TESSARY_QI_ENTRY(IValueSerializer)});
}

// The tag depends on parentWriter_, so Commit has to log before it clears that pointer; otherwise
// a child's last commit would appear under root.
void CFakeWriter::Log(const std::string& line) {
    log_->push_back("[" + (parentWriter_ ? ShortId(id_) : std::string("root")) + "] " + line);
}

HRESULT CFakeWriter::GetID(GUID* pv) {
    if (!pv) return E_POINTER;
    *pv = id_;
    return S_OK;
}

HRESULT CFakeWriter::GetArrangement(GUID* pv) {
    if (!pv) return E_POINTER;
    *pv = arrangement_;
    return S_OK;
}

HRESULT CFakeWriter::GetObjectCLSID(GUID* pv) {
    if (!pv) return E_POINTER;
    *pv = clsid_;
    return S_OK;
}

HRESULT CFakeWriter::GetObject(const GUID* cmd, const GUID* id, const GUID* riid, void** ppv) {
    if (!cmd || !id || !riid || !ppv) return E_POINTER;
    if (*cmd == SerializerCmd_ObtainValues) {
        Log("ObtainValues " + ShortId(*id));
        if (obtainFailure < 0) return obtainFailure;
        // A null id stands for the elements bundle, so asking with GUID_Null and with
        // ValueBundle_Elements yields the same set.
        const GUID bundleId = *id == GUID_Null ? ValueBundle_Elements : *id;
        for (auto& b : bundles_)
            if (b.first == bundleId) return b.second->QueryInterface(*riid, ppv);
        ComPtr<IValueSet> set;
        const HRESULT hr = CreateValueSet(set.Put());
        if (hr < 0) return hr;
        bundles_.emplace_back(bundleId, set);
        return set->QueryInterface(*riid, ppv);
    }
    if ((*cmd == SerializerCmd_CreateChild || *cmd == SerializerCmd_CreateUniqueChild) && *id != GUID_Null) {
        Log("CreateChild " + ShortId(*id));
        const GUID& arrangement =
            *cmd == SerializerCmd_CreateChild ? SerializationArr_Multiple : SerializationArr_Unique;
        // The parent does not record the new child here. It learns of it from AddChildPage, when
        // the child commits with 0, so a child that is left open appears in the log but in no
        // cluster.
        ComPtr<CFakeWriter> child(new CFakeWriter(log_, this, *id, arrangement));
        return child->QueryInterface(*riid, ppv);
    }
    Log("GetObject " + ShortId(*cmd));
    return E_NOT_SUPPORTED_BY_INSTANCE;
}

HRESULT CFakeWriter::SetObjectCLSID(const GUID* clsid) {
    if (!clsid) return E_POINTER;
    Log("SetObjectCLSID " + ShortId(*clsid));
    clsid_ = *clsid;
    return S_OK;
}

// Stores at most one cluster, then closes the writer if continueWriting is 0. Commit(1) followed
// by Commit(0) with nothing new gives one cluster, because commits_ is 1 and nothing is pending; a
// lone Commit(0) also gives one, even if it is empty.
HRESULT CFakeWriter::Commit(int32_t continueWriting) {
    Log("Commit " + std::to_string(continueWriting));
    if (finished_) return E_ACCESSDENIED;
    bool pending = !pendingPages_.empty();
    for (auto& b : bundles_) pending = pending || b.second->GetCount() > 0;
    if (continueWriting != 0 || commits_ == 0 || pending) {
        // Built in a local and appended at the end: a failing return below leaves page_, the sets,
        // the pending pages and commits_ as they were. For the same reason the child pages are
        // copied, not moved.
        StoredCluster cluster;
        cluster.clsid = clsid_;
        cluster.childPages = pendingPages_;
        for (auto& b : bundles_) {
            StoredBundle bundle{b.first, {}};
            ComPtr<IEnumeratorGUID> keys;
            HRESULT hr = b.second->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid());
            if (hr < 0) return hr;
            while ((hr = keys->MoveNext()) == S_OK) {
                StoredValue v{};
                keys->GetCurrentGUID(&v.key);
                // As the binary encoder: the bytes through the value's memory segment.
                ComPtr<IMemorySegment32> segment;
                hr = b.second->GetValueGUID(&v.key, &IID_IMemorySegment32, segment.PutVoid());
                if (hr < 0) return hr;
                ComPtr<IValue> value;
                if ((hr = segment->QueryInterface(IID_IValue, value.PutVoid())) < 0) return hr;
                if ((hr = value->GetType(&v.type)) < 0) return hr;
                void* data = nullptr;
                int64_t size = 0;
                if ((hr = segment->GetSegm32(&data, &size)) < 0) return hr;
                // data comes from the segment, so the bytes are copied while it is still held. An
                // empty value skips the pointer arithmetic and keeps an empty vector.
                if (size > 0) v.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
                bundle.values.push_back(std::move(v));
            }
            // MoveNext ends the loop with anything but S_OK; a negative code is a failure, other
            // codes are taken as the end of the keys.
            if (hr < 0) return hr;
            if (!bundle.values.empty()) cluster.bundles.push_back(std::move(bundle));
        }
        page_->clusters.push_back(std::move(cluster));
        // The sets are emptied but stay in bundles_, so an interface the caller still holds goes
        // on feeding the next cluster.
        for (auto& b : bundles_) b.second->Clear();
        pendingPages_.clear();
        clsid_ = GUID_Null;
        ++commits_;
    }
    if (continueWriting == 0) {
        finished_ = true;
        if (parentWriter_) {
            // The page must be handed over before the parent reference goes, since Reset may
            // release the last one. It waits in pendingPages_ until the parent's next Commit.
            parentWriter_->AddChildPage(id_, page_);
            parent_.Reset();
            parentWriter_ = nullptr;
        }
    }
    return S_OK;
}

void CFakeWriter::AddChildPage(const GUID& id, std::shared_ptr<StoredPage> page) {
    pendingPages_.emplace_back(id, std::move(page));
}

// Reader

CFakeReader::CFakeReader(std::shared_ptr<const StoredPage> page, const GUID& id, std::shared_ptr<CallLog> log)
    : page_(std::move(page)), id_(id), log_(std::move(log)) {
    // page must not be null, as it is read here. An empty page leaves selected_ at -1, for which
    // GetObjectCLSID returns GUID_Null, and Fill and ChildPages supply nothing.
    if (!page_->clusters.empty()) selected_ = 0;
}

HRESULT CFakeReader::QueryInterface(const GUID& riid, void** ppv) {
    return QueryInterfaceTable(riid, ppv,
                               {TESSARY_QI_ENTRY(IValueSerializerReader), TESSARY_QI_ENTRY(IValueSerializer)});
}

void CFakeReader::Log(const std::string& line) {
    if (log_) log_->push_back("<" + ShortId(id_) + "> " + line);
}

HRESULT CFakeReader::GetID(GUID* pv) {
    if (!pv) return E_POINTER;
    *pv = id_;
    return S_OK;
}

// StoredPage carries no arrangement, so a page written by a unique child also reports Multiple.
HRESULT CFakeReader::GetArrangement(GUID* pv) {
    if (!pv) return E_POINTER;
    *pv = SerializationArr_Multiple;
    return S_OK;
}

HRESULT CFakeReader::GetObjectCLSID(GUID* pv) {
    if (!pv) return E_POINTER;
    *pv = selected_ >= 0 ? page_->clusters[selected_].clsid : GUID_Null;
    return S_OK;
}

int32_t CFakeReader::GetCount() {
    return static_cast<int32_t>(page_->clusters.size());
}

// Sets already handed out are refilled in place and show the new cluster. The child dictionary is
// dropped instead and rebuilt on demand, so one obtained earlier still lists the old cluster's
// children. With two clusters, 0 and 1 are accepted and 2 gives E_INVALIDARG.
HRESULT CFakeReader::Select(int32_t clusterIndex) {
    Log("Select " + std::to_string(clusterIndex));
    if (clusterIndex < 0 || clusterIndex >= GetCount()) return E_INVALIDARG;
    if (clusterIndex == selected_) return S_OK;
    selected_ = clusterIndex;
    childPages_.Reset();
    for (auto& b : bundles_) {
        b.second->Clear();
        const HRESULT hr = Fill(b.second.Get(), b.first);
        if (hr < 0) return hr;
    }
    return S_OK;
}

// Adds to set without clearing it, so callers pass an empty one. A bundle the cluster lacks is no
// error and leaves the set empty.
HRESULT CFakeReader::Fill(IValueSet* set, const GUID& bundleId) {
    if (selected_ < 0) return S_OK;
    const StoredBundle* bundle = page_->clusters[selected_].Bundle(bundleId);
    if (!bundle) return S_OK;
    for (const StoredValue& v : bundle->values) {
        const HRESULT hr = set->SetValueData(&v.key, &v.type, v.bytes.data(), static_cast<int32_t>(v.bytes.size()));
        if (hr < 0) return hr;
    }
    return S_OK;
}

HRESULT CFakeReader::ChildPages(ComPtr<IDictionaryGUID>* out) {
    if (!childPages_) {
        ComPtr<IDictionaryGUID> pages;
        HRESULT hr = CreateDictionaryGUID(pages.Put());
        if (hr < 0) return hr;
        if (selected_ >= 0) {
            for (const auto& p : page_->clusters[selected_].childPages) {
                ComPtr<CFakeReader> child(new CFakeReader(p.second, p.first, log_));
                if ((hr = pages->SetValueGUID(&p.first, static_cast<IValueSerializerReader*>(child.Get()))) < 0)
                    return hr;
            }
        }
        childPages_ = pages;
    }
    *out = childPages_;
    return S_OK;
}

HRESULT CFakeReader::GetObject(const GUID* cmd, const GUID* id, const GUID* riid, void** ppv) {
    if (!cmd || !id || !riid || !ppv) return E_POINTER;
    if (*cmd == SerializerCmd_ObtainValues) {
        Log("ObtainValues " + ShortId(*id));
        const GUID bundleId = *id == GUID_Null ? ValueBundle_Elements : *id;
        for (auto& b : bundles_)
            if (b.first == bundleId) return b.second->QueryInterface(*riid, ppv);
        ComPtr<IValueSet> set;
        HRESULT hr = CreateValueSet(set.Put());
        if (hr < 0) return hr;
        // Filled before it is stored, so a set that failed to load is not returned by a later
        // request.
        if ((hr = Fill(set.Get(), bundleId)) < 0) return hr;
        bundles_.emplace_back(bundleId, set);
        return set->QueryInterface(*riid, ppv);
    }
    if (*cmd == SerializerCmd_ChildPages && *id == GUID_Null) {
        Log("ChildPages");
        ComPtr<IDictionaryGUID> pages;
        const HRESULT hr = ChildPages(&pages);
        if (hr < 0) return hr;
        return pages->QueryInterface(*riid, ppv);
    }
    if (*cmd == SerializerCmd_ObtainChildPage && *id != GUID_Null) {
        Log("ObtainChildPage " + ShortId(*id));
        ComPtr<IDictionaryGUID> pages;
        const HRESULT hr = ChildPages(&pages);
        if (hr < 0) return hr;
        return pages->GetValueGUID(id, riid, ppv);
    }
    Log("GetObject " + ShortId(*cmd));
    return E_NOT_SUPPORTED_BY_INSTANCE;
}

// List

HRESULT CRecordingList::QueryInterface(const GUID& riid, void** ppv) {
    return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IList), TESSARY_QI_ENTRY(ICollection)});
}

HRESULT CRecordingList::Clear() {
    items.clear();
    return S_OK;
}

HRESULT CRecordingList::Add(IUnknown* item) {
    if (!item) return E_POINTER;
    // Holds a reference to the item; duplicates are kept, in order of arrival.
    items.emplace_back(item);
    return S_OK;
}

}  // namespace TessaryTesting
