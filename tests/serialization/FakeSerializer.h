// A small in-memory value serializer for the walker tests. The writer records every call
// it receives in a shared log and, on Commit, encodes its pending bundles and child pages
// into a plain page structure; as the binary encoder does, it reads each bundle value's
// bytes through IMemorySegment32. The reader serves such a page back cluster by cluster.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Object.h"
#include "serialization/ValueSerializer.h"
#include "values/CollectionInterfaces.h"
#include "values/ValueSet.h"

namespace TessaryTesting {

using namespace Orvane::Tessary;

struct StoredValue {
    GUID key;
    GUID type;
    std::vector<uint8_t> bytes;
};

struct StoredBundle {
    GUID id;
    std::vector<StoredValue> values;
};

struct StoredPage;

struct StoredCluster {
    GUID clsid{};
    std::vector<std::pair<GUID, std::shared_ptr<StoredPage>>> childPages;
    std::vector<StoredBundle> bundles;

    const StoredBundle* Bundle(const GUID& id) const;
    const StoredPage* ChildPage(const GUID& id) const;
};

struct StoredPage {
    std::vector<StoredCluster> clusters;
};

using CallLog = std::vector<std::string>;

// The first 8 hex digits of a GUID, "null" for GUID_Null.
std::string ShortId(const GUID& g);

class CFakeWriter final : public TObject<IValueSerializerWriter> {
public:
    // A root writer.
    explicit CFakeWriter(std::shared_ptr<CallLog> log);

    HRESULT QueryInterface(const GUID& riid, void** ppv) override;
    HRESULT GetID(GUID* pv) override;
    HRESULT GetArrangement(GUID* pv) override;
    HRESULT GetObjectCLSID(GUID* pv) override;
    HRESULT GetObject(const GUID* cmd, const GUID* id, const GUID* riid, void** ppv) override;
    HRESULT SetObjectCLSID(const GUID* clsid) override;
    HRESULT Commit(int32_t continueWriting) override;

    // The committed clusters.
    const std::shared_ptr<StoredPage>& Page() const { return page_; }
    // Makes GetObject(SerializerCmd_ObtainValues) fail with this code.
    HRESULT obtainFailure = S_OK;

private:
    CFakeWriter(std::shared_ptr<CallLog> log, CFakeWriter* parent, const GUID& id, const GUID& arrangement);
    void Log(const std::string& line);
    void AddChildPage(const GUID& id, std::shared_ptr<StoredPage> page);

    std::shared_ptr<CallLog> log_;
    ComPtr<IValueSerializerWriter> parent_;
    CFakeWriter* parentWriter_ = nullptr;
    GUID id_{};
    GUID arrangement_;
    GUID clsid_{};
    std::vector<std::pair<GUID, ComPtr<IValueSet>>> bundles_;
    std::vector<std::pair<GUID, std::shared_ptr<StoredPage>>> pendingPages_;
    std::shared_ptr<StoredPage> page_ = std::make_shared<StoredPage>();
    int32_t commits_ = 0;
    bool finished_ = false;
};

class CFakeReader final : public TObject<IValueSerializerReader> {
public:
    // Opens page and selects its cluster 0 (when it has one).
    CFakeReader(std::shared_ptr<const StoredPage> page, const GUID& id, std::shared_ptr<CallLog> log);

    HRESULT QueryInterface(const GUID& riid, void** ppv) override;
    HRESULT GetID(GUID* pv) override;
    HRESULT GetArrangement(GUID* pv) override;
    HRESULT GetObjectCLSID(GUID* pv) override;
    HRESULT GetObject(const GUID* cmd, const GUID* id, const GUID* riid, void** ppv) override;
    HRESULT Select(int32_t clusterIndex) override;
    int32_t GetCount() override;

private:
    void Log(const std::string& line);
    HRESULT Fill(IValueSet* set, const GUID& bundleId);
    HRESULT ChildPages(ComPtr<IDictionaryGUID>* out);

    std::shared_ptr<const StoredPage> page_;
    GUID id_;
    std::shared_ptr<CallLog> log_;
    int32_t selected_ = -1;
    std::vector<std::pair<GUID, ComPtr<IValueSet>>> bundles_;
    ComPtr<IDictionaryGUID> childPages_;
};

// A writeable list that keeps what is added.
class CRecordingList final : public TObject<IList> {
public:
    std::vector<ComPtr<IUnknown>> items;

    HRESULT QueryInterface(const GUID& riid, void** ppv) override;
    HRESULT GetEnumerator(const GUID*, void**) override { return E_NOTIMPL; }
    int32_t GetCount() override { return static_cast<int32_t>(items.size()); }
    HRESULT Clear() override;
    HRESULT IsReadOnly() override { return S_FALSE; }
    HRESULT Add(IUnknown* item) override;
    HRESULT Remove(IUnknown*) override { return E_NOTIMPL; }
    HRESULT Contains(IUnknown*) override { return E_NOTIMPL; }
    HRESULT CopyTo(int32_t, int32_t, const GUID*, void**) override { return E_NOTIMPL; }
    HRESULT IndexOf(IUnknown*) override { return E_NOTIMPL; }
    HRESULT Insert(int32_t, IUnknown*) override { return E_NOTIMPL; }
    HRESULT RemoveAt(int32_t) override { return E_NOTIMPL; }
    HRESULT GetItemAt(int32_t, const GUID*, void**) override { return E_NOTIMPL; }
    HRESULT SetItemAt(int32_t, IUnknown*) override { return E_NOTIMPL; }
};

// An object that is neither serializable nor a value.
class CPlainObject final : public TObject<CObjectNameImpl> {
public:
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv, {TESSARY_QI_ENTRY(IObjectName)});
    }
};

}  // namespace TessaryTesting
