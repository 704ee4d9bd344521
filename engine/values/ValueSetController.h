// The value-set controller lets an object that is not itself a value set answer IValueSet.
// The object embeds CValueSetController as a base part (and supplies QueryInterface,
// AddRef and Release, usually through TObject); every IValueSet operation of the face turns
// into a call of the control table IValueSetControl, which the embedding class supplies,
// usually by deriving from one of the stock controls below and installing itself:
//
//   class Owner final : public TObject<CValueSetController, CStaticKeyStoreControl> {
//   public:
//       Owner() { SetStaticKeys(kKeys, 12); InstallControl(this); AttachNewValueSet(); }
//       HRESULT QueryInterface(const GUID& riid, void** ppv) override { ... IValueSet ... }
//       int32_t GetStaticValueSize(const GUID* key) override { ... }
//       HRESULT GetStaticDataType(const GUID* key, GUID* type) override { ... }
//       int32_t GetStaticValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) override { ... }
//   };
//
// The controller adds no lock: the stores it delegates to guard themselves, and an
// embedding class that changes its static values concurrently guards them itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/Unknown.h"
#include "values/CollectionInterfaces.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

// The control table. Every operation receives the controller's attached value set
// (possibly null) first. It has no interface id and is never reference counted.
class IValueSetControl {
public:
    // false refuses every write of the face with E_ACCESSDENIED "Readonly".
    virtual bool Control_IsWriteable(IValueSet* set) = 0;
    virtual int32_t Control_GetCount(IValueSet* set) = 0;
    virtual HRESULT Control_Clear(IValueSet* set) = 0;
    virtual HRESULT Control_Remove(IValueSet* set, const GUID* key) = 0;
    virtual HRESULT Control_ContainsGUID(IValueSet* set, const GUID* key) = 0;
    virtual HRESULT Control_GetDataType(IValueSet* set, const GUID* key, GUID* type) = 0;
    virtual int32_t Control_GetValueData(IValueSet* set, const GUID* key, const GUID* type, void* buffer,
                                         int32_t size) = 0;
    virtual HRESULT Control_SetValueData(IValueSet* set, const GUID* key, const GUID* type, const void* data,
                                         int32_t size) = 0;
    virtual HRESULT Control_SetValueGUID(IValueSet* set, const GUID* key, IUnknown* value) = 0;
    virtual HRESULT Control_GetValueGUID(IValueSet* set, const GUID* key, const GUID* riid, void** ppv) = 0;
    virtual HRESULT Control_GetEnumerator(IValueSet* set, const GUID* riid, void** ppv) = 0;

protected:
    ~IValueSetControl() = default;
};

// The IValueSet face (slots 3 to 17). Until the embedding class installs its own control
// the controller's own one answers: not writeable, every other operation E_NOTIMPL.
class CValueSetController : public IValueSet {
public:
    CValueSetController();
    virtual ~CValueSetController();
    CValueSetController(const CValueSetController&) = delete;
    CValueSetController& operator=(const CValueSetController&) = delete;

    // ICollection
    HRESULT GetEnumerator(const GUID* riid, void** ppv) override;
    int32_t GetCount() override;
    HRESULT Clear() override;
    HRESULT IsReadOnly() override;
    // ICollectionGUID
    HRESULT AddGUID(const GUID* key) override;
    HRESULT RemoveGUID(const GUID* key) override;
    HRESULT ContainsGUID(const GUID* key) override;
    // IDictionaryGUID
    HRESULT GetValueGUID(const GUID* key, const GUID* riid, void** ppv) override;
    HRESULT SetValueGUID(const GUID* key, IUnknown* value) override;
    HRESULT GetValues(const GUID* riid, void** ppv) override;
    HRESULT GetKeys(const GUID* riid, void** ppv) override;
    HRESULT GetValueIdentifier(IUnknown* value, GUID* key) override;
    // IValueSet
    int32_t GetValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) override;
    HRESULT SetValueData(const GUID* key, const GUID* type, const void* data, int32_t size) override;
    HRESULT GetDataType(const GUID* key, GUID* type) override;

    // Makes a new plain ValueSet the attached set, releasing the previous one; on failure
    // the previous set stays and the creation's code is returned.
    HRESULT AttachNewValueSet();
    // The attached set without a reference for the caller, or null.
    IValueSet* GetAttachedValueSet() const { return attached_; }
    // Moves after every successful Clear, RemoveGUID, SetValueGUID and SetValueData of the face.
    int32_t GetChangeCounter() const { return changeCounter_.load(std::memory_order_relaxed); }

protected:
    // Installs control (the embedding class itself, usually); null reinstalls the
    // controller's own control.
    void InstallControl(IValueSetControl* control);

private:
    void CheckWriteable();
    void Changed() { changeCounter_.fetch_add(1, std::memory_order_relaxed); }

    IValueSetControl* control_;
    std::atomic<int32_t> changeCounter_{0};
    IValueSet* attached_ = nullptr;
};

// The owner hooks and shared reads of the two stock controls with static keys: the owner's
// own read-only keys (usually a static table), then the attached set, then a fallback set.
// Both answer Control_IsWriteable with true.
class CStaticKeyControl : public IValueSetControl {
public:
    // keys must stay valid and unchanged for the owner's life (enumerators wrap the table
    // without copying it).
    void SetStaticKeys(const GUID* const* keys, int32_t count) {
        staticKeys_ = keys;
        staticKeyCount_ = keys ? count : 0;
    }
    // Consulted after the static keys and the attached set; the embedding class owns it
    // and releases it.
    void SetFallbackValueSet(IValueSet* fallback) { fallback_ = fallback; }

    // Owner hooks. GetStaticValueSize: the byte size, or E_NOT_FOUND for a key that is not
    // the owner's. GetStaticDataType: a non-negative answer ends the lookup. GetStaticValueData:
    // the byte count, E_NOT_FOUND for a foreign key, or another failure.
    virtual int32_t GetStaticValueSize(const GUID* key) = 0;
    virtual HRESULT GetStaticDataType(const GUID* key, GUID* type) = 0;
    virtual int32_t GetStaticValueData(const GUID* key, const GUID* type, void* buffer, int32_t size) = 0;

    bool Control_IsWriteable(IValueSet* set) override;
    // Static count + attached count + fallback count: a key present in several sources is
    // counted once per source.
    int32_t Control_GetCount(IValueSet* set) override;
    HRESULT Control_ContainsGUID(IValueSet* set, const GUID* key) override;
    HRESULT Control_GetDataType(IValueSet* set, const GUID* key, GUID* type) override;
    int32_t Control_GetValueData(IValueSet* set, const GUID* key, const GUID* type, void* buffer,
                                 int32_t size) override;
    // A static key gives a new Value holding a copy of the owner's bytes.
    HRESULT Control_GetValueGUID(IValueSet* set, const GUID* key, const GUID* riid, void** ppv) override;
    // Without static keys: the fallback's enumerator (E_NOT_SUPPORTED_BY_INSTANCE without
    // one). With static keys and no fallback: the static keys only. With both: the
    // fallback's keys, the static keys and the attached set's keys, in this order. So the
    // attached set's keys are listed only together with a fallback and static keys: an
    // owner without a fallback counts its attached keys but does not enumerate them.
    HRESULT Control_GetEnumerator(IValueSet* set, const GUID* riid, void** ppv) override;

protected:
    CStaticKeyControl() = default;
    ~CStaticKeyControl() = default;

    bool HasStaticKeys() const { return staticKeys_ && staticKeyCount_ > 0; }
    bool IsStaticKey(const GUID& key) const;

    IValueSet* fallback_ = nullptr;
    const GUID* const* staticKeys_ = nullptr;
    int32_t staticKeyCount_ = 0;
};

// Attached-store policy: the static keys are read-only (E_ACCESSDENIED), every other key is
// written into the attached set (E_FAIL without one). Clear: E_NOTIMPL; Remove: E_ACCESSDENIED.
class CStaticKeyStoreControl : public CStaticKeyControl {
public:
    HRESULT Control_Clear(IValueSet* set) override;
    HRESULT Control_Remove(IValueSet* set, const GUID* key) override;
    HRESULT Control_SetValueData(IValueSet* set, const GUID* key, const GUID* type, const void* data,
                                 int32_t size) override;
    HRESULT Control_SetValueGUID(IValueSet* set, const GUID* key, IUnknown* value) override;

protected:
    CStaticKeyStoreControl() = default;
    ~CStaticKeyStoreControl() = default;
};

// Owner-write policy: writes go to the owner's SetStaticValueData hook (E_FAIL without
// static keys). SetValueGUID reads the value's payload with the key itself as the value
// type, so it relies on static keys that are typed by themselves. Clear and Remove: E_FAIL.
class CStaticKeyOwnerControl : public CStaticKeyControl {
public:
    virtual HRESULT SetStaticValueData(const GUID* key, const GUID* type, const void* data, int32_t size) = 0;

    HRESULT Control_Clear(IValueSet* set) override;
    HRESULT Control_Remove(IValueSet* set, const GUID* key) override;
    HRESULT Control_SetValueData(IValueSet* set, const GUID* key, const GUID* type, const void* data,
                                 int32_t size) override;
    HRESULT Control_SetValueGUID(IValueSet* set, const GUID* key, IUnknown* value) override;

protected:
    CStaticKeyOwnerControl() = default;
    ~CStaticKeyOwnerControl() = default;
};

// Layered control: a lower and an upper set (the attached set is not used). Reads ask the
// upper set first; writes go into the upper set only; the overlap count tracks keys written
// into the upper set that the lower set also holds, so GetCount counts them once.
class CLayeredControl : public IValueSetControl {
public:
    // Takes a reference on each set given (either may be null).
    void SetLayers(IValueSet* lower, IValueSet* upper);
    int32_t GetOverlapCount() const { return overlap_; }

    bool Control_IsWriteable(IValueSet* set) override;
    int32_t Control_GetCount(IValueSet* set) override;
    HRESULT Control_Clear(IValueSet* set) override;
    HRESULT Control_Remove(IValueSet* set, const GUID* key) override;
    HRESULT Control_ContainsGUID(IValueSet* set, const GUID* key) override;
    HRESULT Control_GetDataType(IValueSet* set, const GUID* key, GUID* type) override;
    int32_t Control_GetValueData(IValueSet* set, const GUID* key, const GUID* type, void* buffer,
                                 int32_t size) override;
    HRESULT Control_SetValueData(IValueSet* set, const GUID* key, const GUID* type, const void* data,
                                 int32_t size) override;
    HRESULT Control_SetValueGUID(IValueSet* set, const GUID* key, IUnknown* value) override;
    HRESULT Control_GetValueGUID(IValueSet* set, const GUID* key, const GUID* riid, void** ppv) override;
    // Both sets: the lower set's keys, then the upper set's keys that the lower set lacks.
    HRESULT Control_GetEnumerator(IValueSet* set, const GUID* riid, void** ppv) override;

protected:
    CLayeredControl() = default;
    ~CLayeredControl();

private:
    // The overlap bookkeeping around one write into the upper set.
    template <class Write>
    HRESULT WriteUpper(const GUID* key, Write&& write);

    IValueSet* lower_ = nullptr;
    IValueSet* upper_ = nullptr;
    int32_t overlap_ = 0;
};

// Delegating control: the attached set does the work and must be present (E_FAIL without
// one). Writes ask IsKeyWriteable first (E_ACCESSDENIED when refused; Clear asks with
// GUID_Null) and call OnValueChanged after a successful change.
class CDelegatingControl : public IValueSetControl {
public:
    virtual bool IsKeyWriteable(const GUID* /*key*/) { return true; }
    virtual void OnValueChanged(const GUID* /*key*/) {}

    bool Control_IsWriteable(IValueSet* set) override;
    int32_t Control_GetCount(IValueSet* set) override;
    HRESULT Control_Clear(IValueSet* set) override;
    HRESULT Control_Remove(IValueSet* set, const GUID* key) override;
    HRESULT Control_ContainsGUID(IValueSet* set, const GUID* key) override;
    HRESULT Control_GetDataType(IValueSet* set, const GUID* key, GUID* type) override;
    int32_t Control_GetValueData(IValueSet* set, const GUID* key, const GUID* type, void* buffer,
                                 int32_t size) override;
    HRESULT Control_SetValueData(IValueSet* set, const GUID* key, const GUID* type, const void* data,
                                 int32_t size) override;
    HRESULT Control_SetValueGUID(IValueSet* set, const GUID* key, IUnknown* value) override;
    HRESULT Control_GetValueGUID(IValueSet* set, const GUID* key, const GUID* riid, void** ppv) override;
    HRESULT Control_GetEnumerator(IValueSet* set, const GUID* riid, void** ppv) override;

protected:
    CDelegatingControl() = default;
    ~CDelegatingControl() = default;
};

}  // namespace Orvane::Tessary
