// Two unregistered enumerators that let code hand out one enumerator where the elements
// come from several places or from a constant table:
//
//   CEnumeratorList        walks several enumerators in turn, as if their elements formed
//                          one sequence; each is reset when the walk reaches it.
//   CEnumeratorStaticGUID  enumerates a caller-owned array of GUIDs, as GUIDs
//                          (IEnumeratorGUID) or as new values holding them (IEnumerator).
//
// Both answer IEnumerator and IEnumeratorGUID. Both may watch an int32 counter that belongs
// to another object: its value at creation is the snapshot, and once the counter differs
// every call fails with E_ACCESSDENIED, Reset included. A null counter switches the check
// off. The counter (and a GUID array) must outlive the enumerator; the owner, held with a
// reference, is the means to keep their object alive. Neither enumerator has a lock: use
// one from one thread at a time.
#pragma once

#include <cstdint>

#include "runtime/Object.h"
#include "values/CollectionInterfaces.h"

namespace Orvane::Tessary {

class CEnumeratorList final : public TObject<IEnumerator, IEnumeratorGUID> {
public:
    // Walks enumArray[0 .. count-1] in this order (a count of 0 or below walks none); the
    // enumerators are kept in a NodeList. A failure hands nothing out.
    static HRESULT CreateObject(const GUID* riid, void** ppv, IUnknown* owner, IEnumerator** enumArray, int32_t count,
                                int32_t* counter);
    // Walks the elements of enumList, each of which is an enumerator.
    static HRESULT CreateObject(const GUID* riid, void** ppv, IUnknown* owner, IEnumerator* enumList,
                                int32_t* counter);

    HRESULT QueryInterface(const GUID& riid, void** ppv) override;

    // Back to the start through the outer enumerator; the inner ones are reset only when
    // the walk reaches them.
    HRESULT Reset() override;
    // S_OK on an element, S_FALSE when the outer enumerator is exhausted; failures of the
    // inner enumerators are returned quietly. An outer element that is no enumerator costs
    // one E_FAIL and is then passed over.
    HRESULT MoveNext() override;
    // The current enumerator's GetCurrent; E_NOINTERFACE without one.
    HRESULT GetCurrent(const GUID* riid, void** ppv) override;
    // The current enumerator's GUID (its GetCurrentGUID, else its current value read as a
    // GUID); S_OK on success.
    HRESULT GetCurrentGUID(GUID* out) override;

private:
    CEnumeratorList(IUnknown* owner, int32_t* counter);
    ~CEnumeratorList() override;
    void CheckValid() const;
    void DropCurrent();

    IUnknown* owner_ = nullptr;
    int32_t* counter_ = nullptr;
    int32_t snapshot_ = 0;
    IEnumerator* outer_ = nullptr;
    IEnumerator* current_ = nullptr;
    IEnumeratorGUID* currentGuid_ = nullptr;
};

class CEnumeratorStaticGUID final : public TObject<IEnumerator, IEnumeratorGUID> {
public:
    // count GUIDs at elementArray[0 .. count-1]; the array is not copied.
    static HRESULT CreateObject(const GUID* riid, void** ppv, IUnknown* owner, const GUID* const* elementArray,
                                int32_t count, int32_t* counter);
    // The GUIDs before the first null entry of termArray (which is not an element).
    static HRESULT CreateObject(const GUID* riid, void** ppv, IUnknown* owner, const GUID* const* termArray,
                                int32_t* counter);

    HRESULT QueryInterface(const GUID& riid, void** ppv) override;

    HRESULT Reset() override;
    HRESULT MoveNext() override;
    // A new Value of type ValueType_GUID holding the current GUID, on every call.
    HRESULT GetCurrent(const GUID* riid, void** ppv) override;
    HRESULT GetCurrentGUID(GUID* out) override;

private:
    CEnumeratorStaticGUID(IUnknown* owner, const GUID* const* elements, int32_t count, int32_t* counter);
    ~CEnumeratorStaticGUID() override;
    void CheckValid() const;
    const GUID& Current() const;

    IUnknown* owner_ = nullptr;
    int32_t* counter_ = nullptr;
    int32_t snapshot_ = 0;
    const GUID* const* elements_ = nullptr;
    int32_t count_ = 0;
    int32_t index_ = -1;
};

}  // namespace Orvane::Tessary
