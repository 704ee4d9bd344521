// Collection interfaces of the GUID-keyed containers, lists, views and enumerators.
// Operations return statuses; truth values are S_OK (yes) and S_FALSE (no).
#pragma once

#include <cstdint>

#include "runtime/Unknown.h"

namespace Orvane::Tessary {

// Slots follow declaration order, and the dictionary and both list interfaces continue this table,
// so a method inserted here shifts every slot behind it in them.
class ICollection : public IUnknown {
public:
    // riid picks the walk: CopyElements asks a dictionary for IID_IEnumeratorGUID to get its keys
    // and a plain collection for IID_IEnumerator to get its items.
    virtual HRESULT GetEnumerator(const GUID* riid, void** ppv) = 0;
    virtual int32_t GetCount() = 0;
    virtual HRESULT Clear() = 0;
    virtual HRESULT IsReadOnly() = 0;
};
TESSARY_INTERFACE_ID(ICollection, "803334AA-A1F3-47BF-B83E-D136E768BA87");

class ICollectionGUID : public ICollection {
public:
    virtual HRESULT AddGUID(const GUID* key) = 0;
    virtual HRESULT RemoveGUID(const GUID* key) = 0;
    // S_FALSE is a success code, so a test for hr >= 0 would take a missing key as present;
    // compare with S_OK.
    virtual HRESULT ContainsGUID(const GUID* key) = 0;
};
TESSARY_INTERFACE_ID(ICollectionGUID, "2E48EF0C-D057-44A3-BE1E-B50AC18B610A");

class IDictionaryGUID : public ICollectionGUID {
public:
    // The pointer comes back with a reference that the caller has to release, as CopyEntry does
    // through ComPtr.
    virtual HRESULT GetValueGUID(const GUID* key, const GUID* riid, void** ppv) = 0;
    virtual HRESULT SetValueGUID(const GUID* key, IUnknown* value) = 0;
    virtual HRESULT GetValues(const GUID* riid, void** ppv) = 0;
    virtual HRESULT GetKeys(const GUID* riid, void** ppv) = 0;
    virtual HRESULT GetValueIdentifier(IUnknown* value, GUID* key) = 0;
};
TESSARY_INTERFACE_ID(IDictionaryGUID, "08BF40CF-8A6D-494B-BDBF-DDECE2D2C206");

class IList : public ICollection {
public:
    virtual HRESULT Add(IUnknown* item) = 0;
    virtual HRESULT Remove(IUnknown* item) = 0;
    virtual HRESULT Contains(IUnknown* item) = 0;
    virtual HRESULT CopyTo(int32_t index, int32_t count, const GUID* riid, void** pppv) = 0;
    virtual HRESULT IndexOf(IUnknown* item) = 0;
    virtual HRESULT Insert(int32_t index, IUnknown* item) = 0;
    virtual HRESULT RemoveAt(int32_t index) = 0;
    virtual HRESULT GetItemAt(int32_t index, const GUID* riid, void** ppv) = 0;
    virtual HRESULT SetItemAt(int32_t index, IUnknown* item) = 0;
};
TESSARY_INTERFACE_ID(IList, "C324F378-8D34-4FEC-AF0C-6EBAFEEB1312");

// Same operations in the same slots as IList, answered on the same table.
inline constexpr GUID IID_INodeList = MakeGuid("CD918C8D-1082-47CF-9A24-4B0448E6BE09");
using INodeList = IList;

// Continues ICollectionGUID and not IList, so the two have only the ICollection slots in common
// and cannot be cast into each other.
class IListGUID : public ICollectionGUID {
public:
    virtual HRESULT IndexOfGUID(const GUID* key) = 0;
    virtual HRESULT InsertGUID(int32_t index, const GUID* key) = 0;
    virtual HRESULT RemoveGUIDAt(int32_t index) = 0;
    virtual HRESULT GetGUIDAt(int32_t index, GUID* key) = 0;
    virtual HRESULT SetGUIDAt(int32_t index, const GUID* key) = 0;
};
TESSARY_INTERFACE_ID(IListGUID, "D71E732E-F4E4-4836-B073-34F660CC375C");

class IEnumerator : public IUnknown {
public:
    virtual HRESULT Reset() = 0;
    // Called before the first GetCurrent and again for each further item: S_OK means there is a
    // current item, S_FALSE the end, a negative value a failure.
    virtual HRESULT MoveNext() = 0;
    virtual HRESULT GetCurrent(const GUID* riid, void** ppv) = 0;
};
TESSARY_INTERFACE_ID(IEnumerator, "47201FEF-E263-4506-8DB2-84BA8AE8F1FE");

// Not derived from IEnumerator: the key is copied into the caller's GUID, so there is no reference
// to release.
class IEnumeratorGUID : public IUnknown {
public:
    virtual HRESULT Reset() = 0;
    virtual HRESULT MoveNext() = 0;
    virtual HRESULT GetCurrentGUID(GUID* out) = 0;
};
TESSARY_INTERFACE_ID(IEnumeratorGUID, "ED544346-4B49-4286-BDEE-A5645D647FEB");

class IModifiedCounter : public IUnknown {
public:
    virtual HRESULT GetModifiedCounter(int32_t* out) = 0;
};
TESSARY_INTERFACE_ID(IModifiedCounter, "0F6CA281-0A91-442A-8FC4-D0BA1F2D4F26");

class ITouchModified : public IUnknown {
public:
    virtual HRESULT TouchModified() = 0;
};
TESSARY_INTERFACE_ID(ITouchModified, "3B7DE56C-2E09-4EA1-A1E4-239BDA813C34");

// A class that derives from both this and ICollection fills both Clear slots with one override,
// since the signatures are the same.
class IClearable : public IUnknown {
public:
    virtual HRESULT Clear() = 0;
};
TESSARY_INTERFACE_ID(IClearable, "182E5A57-EE4E-4CBC-BE15-DC6BC6D8557D");

}  // namespace Orvane::Tessary
