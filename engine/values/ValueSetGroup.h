// The value-set group: up to 8 value sets, each with an id and access flags, presented as
// one merged value set (GetValueSet). A key is looked up from the last set to the first,
// so later sets override earlier ones; hidden sets are skipped by the merged view's
// lookups and writes, and sets marked not writeable never receive its writes.
//
// As a collection the group is a dictionary from entry id to value set (read-only as an
// ICollection, but SetValueGUID, RemoveGUID and Clear change the entries).
#pragma once

#include <cstdint>

#include "values/CollectionInterfaces.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

// Access flags of an entry; other bits are stored and returned but mean nothing here.
inline constexpr int32_t ValueSetGroupAccess_NotWriteable = 0x1;
inline constexpr int32_t ValueSetGroupAccess_Hidden = 0x2;

// Most entries a group holds.
inline constexpr int32_t ValueSetGroupMaxEntries = 8;

class IValueSetGroup : public IDictionaryGUID {
public:
    // The merged view, with a reference for the caller (it keeps the group alive).
    virtual HRESULT GetValueSet(IValueSet** valueSet) = 0;
    // Inserts an entry at index (-1 or the count appends). A null id lets the group make
    // one ({00000001-0000-...} for a fresh group's first); every insert advances the id
    // counter, also one with a given id. A ninth entry is refused with E_OUTOFMEMORY.
    virtual HRESULT InsertValueSet(int32_t index, IValueSet* valueSet, const GUID* id, int32_t accessFlags) = 0;
    // flags become (old AND NOT mask) OR (flags AND mask).
    virtual HRESULT SetValueSetAccessFlagsAt(int32_t index, int32_t flags, int32_t mask) = 0;
    virtual HRESULT GetValueSetAt(int32_t index, IValueSet** valueSet) = 0;
    virtual HRESULT GetValueSetIDAt(int32_t index, GUID* id) = 0;
    virtual HRESULT GetValueSetAccessFlagsAt(int32_t index, int32_t* flags) = 0;
    // The index of the last entry holding this pointer / this id, -1 when none.
    virtual int32_t IndexOfValueSet(IValueSet* valueSet) = 0;
    virtual int32_t IndexOfValueSetID(const GUID* id) = 0;
};
TESSARY_INTERFACE_ID(IValueSetGroup, "082D5CAD-07D3-4589-8E4D-67AF198F8563");

inline constexpr GUID CLSID_ValueSetGroup = MakeGuid("72C63FBC-8B21-4F9D-A5EB-192500F322F0");

void LinkValueSetGroup();

// A new ValueSetGroup with one reference for the caller.
HRESULT CreateValueSetGroup(IValueSetGroup** group);

}  // namespace Orvane::Tessary
