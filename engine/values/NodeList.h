// Node lists: ordered lists of object references, each element kept by its IUnknown
// identity and reached by position or by identity through IList / INodeList. Three
// flavours with one behaviour: NodeList (spin lock, also answers ICollectionGUID with
// refusals), UnsafeNodeList (no lock) and LockableNodeList (recursive lock, IObjectLock).
//
// Every list also answers IValue (type ValueType_Container), ICloneable (deep copy),
// ISortable (stable merge sort), IClearable, IValueSerializable, IObjectName and IClassInfo.
// Structural changes (Add, Insert, a successful Remove / RemoveAt, Clear, Sort) make every
// earlier enumerator invalid; SetItemAt replaces an element in place and keeps them valid.
#pragma once

#include <cstdint>

#include "runtime/Unknown.h"
#include "values/CollectionInterfaces.h"

namespace Orvane::Tessary {

// The comparer that Sort accepts: result negative when a comes before b, 0 when equal,
// positive when after. It has no interface id; a list never queries, references or
// releases the comparer it is given.
class IComparer : public IUnknown {
public:
    virtual HRESULT Compare(IUnknown* a, IUnknown* b, int32_t* result) = 0;
};

class ISortable : public IUnknown {
public:
    // order is SortOrderType_Ascending or SortOrderType_Descending. Without a comparer
    // each element is compared through its own IComparable.
    virtual HRESULT Sort(const GUID* order, IComparer* comparer) = 0;
};
TESSARY_INTERFACE_ID(ISortable, "CA359126-B913-4017-88B7-665675E4D1CF");

inline constexpr GUID SortOrderType_Ascending = MakeGuid("B140C44B-3D57-493F-9FD7-784B59386377");
inline constexpr GUID SortOrderType_Descending = MakeGuid("D2DC73FC-05C7-4936-B62B-F22385DA3658");

inline constexpr GUID CLSID_NodeList = MakeGuid("CAB670AA-F607-4FDB-9A90-80AD4965A732");
inline constexpr GUID CLSID_UnsafeNodeList = MakeGuid("2D00EE57-BC30-44AA-B83D-01A7255475A0");
inline constexpr GUID CLSID_LockableNodeList = MakeGuid("9BF700C9-168B-495D-A422-531344BE1C46");

void LinkNodeList();
void LinkUnsafeNodeList();
void LinkLockableNodeList();

// A new NodeList with one reference for the caller.
HRESULT CreateNodeList(INodeList** list);

}  // namespace Orvane::Tessary
