// What the binary value serializer's writer and reader share: the nesting query, the helpers
// of both and their common base (ObjectBinValueSerializer.cpp, ObjectBinWriteValueSerializer.cpp,
// ObjectBinReadValueSerializer.cpp).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/DebugOutput.h"
#include "runtime/Object.h"
#include "serialization/BinValueSerializer.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

// How deep below the root a binary value serializer sits; 0 for a root.
class IBinSerializerNesting : public IUnknown {
public:
    virtual int32_t GetNestingDepth() = 0;
};
TESSARY_INTERFACE_ID(IBinSerializerNesting, "C1E7E0B2-5D1A-4C44-9E0F-3B8A2F6D7A91");

namespace BinFrontEnd {

// The depth of a child of parent: one more than the parent's, when the parent tells it.
int32_t ChildDepth(IUnknown* parent);
ComPtr<IBinValueSerializerBackend> ObtainBackend(const GUID* backendClsid, IUnknown* backend);
ComPtr<IValueSet> NewValueSet();
void CheckOut(const GUID* cmd, const GUID* id, const GUID* riid);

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

struct Bundle {
    GUID id;
    ComPtr<IValueSet> values;
};

const Bundle* FindBundle(const std::vector<Bundle>& bundles, const GUID& id);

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

}  // namespace BinFrontEnd

}  // namespace Orvane::Tessary
