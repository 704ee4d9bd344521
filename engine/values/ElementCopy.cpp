/*
 * Copies elements between collections, lists, GUID-keyed dictionaries and byte streams, holds an
 * object lock between Enter and Leave, and turns GUIDs into readable names. The collection and
 * enumerator forms of CopyElements check their pointers and then share InternalCopyElements, while
 * the two dictionary forms share CopyEntry; both paths use CloneElement when clones are wanted.
 * The helpers throw, and the public copy functions turn that into a status at their end. A copy
 * that fails midway does not take back what the target has already received. The name lookup
 * stands apart: a fixed table with a sorted index that is built once and then only read.
 */
#include "values/ElementCopy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "values/Value.h"
#include "values/WellKnownGuids.h"

namespace Orvane::Tessary {

namespace {

// Clones element as riid through its ICloneable; throws with "QueryInterface ICloneable".
ComPtr<IUnknown> CloneElement(IUnknown* element, const GUID& riid) {
    // An element without ICloneable fails the whole copy; there is no fallback to sharing the
    // original.
    ComPtr<ICloneable> cloneable;
    TESSARY_CHECK_HR(element->QueryInterface(IID_ICloneable, cloneable.PutVoid()), "QueryInterface ICloneable");
    ComPtr<IUnknown> copy;
    TESSARY_CHECK_HR(cloneable->Clone(riid, copy.PutVoid()), "QueryInterface ICloneable");
    return copy;
}

// Copies the element under key from source to target (optionally its clone).
void CopyEntry(const GUID& key, IDictionaryGUID* source, IDictionaryGUID* target, bool clone) {
    ComPtr<IUnknown> element;
    TESSARY_CHECK_HR(source->GetValueGUID(&key, &IID_IUnknown, element.PutVoid()), "GetValueGUID");
    if (clone) element = CloneElement(element.Get(), IID_IUnknown);
    TESSARY_CHECK_HR(target->SetValueGUID(&key, element.Get()), "SetValueGUID");
}

}  // namespace

// Walks on from the enumerator's present position without a Reset, so one that has already been
// advanced gives only its remaining items. Pointers are not checked and exceptions not caught
// here; the two callers below do both.
HRESULT InternalCopyElements(IEnumerator* enumerator, IList* target, const GUID* riid, bool skipFailed, bool clone) {
    const GUID& iid = riid ? *riid : IID_IUnknown;
    for (;;) {
        const HRESULT moved = enumerator->MoveNext();
        TESSARY_CHECK_HR(moved, "Enum->MoveNext");
        if (moved != S_OK) return S_OK;

        // The item is an interface pointer of iid; every interface begins with IUnknown.
        ComPtr<IUnknown> item;
        const HRESULT got = enumerator->GetCurrent(&iid, item.PutVoid());
        if (got < 0) {
            // skipFailed covers only items that cannot be had as iid; a failed clone or Add still
            // ends the copy.
            if (skipFailed) continue;
            TESSARY_THROW(got, "Enum->GetCurrent");
        }
        if (clone) {
            ComPtr<IUnknown> copy = CloneElement(item.Get(), iid);
            TESSARY_CHECK_HR(target->Add(copy.Get()), "Add");
        } else {
            TESSARY_CHECK_HR(target->Add(item.Get()), "Add");
        }
    }
}

HRESULT CopyElements(ICollection* source, IList* target, const GUID* riid, bool skipFailed, bool clone) {
    try {
        TESSARY_CHECK(source != nullptr, E_POINTER, "sourceEnum");
        TESSARY_CHECK(target != nullptr, E_POINTER, "targetCollection");
        ComPtr<IEnumerator> enumerator;
        TESSARY_CHECK_HR(source->GetEnumerator(&IID_IEnumerator, enumerator.PutVoid()), "GetEnumerator");
        return InternalCopyElements(enumerator.Get(), target, riid, skipFailed, clone);
    }
    TESSARY_CATCH_RETURN
}

HRESULT CopyElements(IEnumerator* source, IList* target, const GUID* riid, bool skipFailed, bool clone) {
    try {
        TESSARY_CHECK(source != nullptr, E_POINTER, "sourceEnum");
        TESSARY_CHECK(target != nullptr, E_POINTER, "targetCollection");
        return InternalCopyElements(source, target, riid, skipFailed, clone);
    }
    TESSARY_CATCH_RETURN
}

HRESULT CopyElements(IDictionaryGUID* source, IDictionaryGUID* target, bool clone) {
    try {
        TESSARY_CHECK(source != nullptr, E_POINTER, "source");
        TESSARY_CHECK(target != nullptr, E_POINTER, "target");
        // Copying a dictionary onto itself would write to it while its keys are being walked. It
        // counts as done, so clone has no effect in this case.
        if (source == target) return S_OK;

        ComPtr<IEnumeratorGUID> keys;
        TESSARY_CHECK_HR(source->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid()), "GetEnumerator");
        for (;;) {
            const HRESULT moved = keys->MoveNext();
            TESSARY_CHECK_HR(moved, "Enum->MoveNext");
            if (moved != S_OK) return S_OK;
            GUID key{};
            TESSARY_CHECK_HR(keys->GetCurrentGUID(&key), "GetCurrentGUID");
            CopyEntry(key, source, target, clone);
        }
    }
    TESSARY_CATCH_RETURN
}

// Copies just the listed keys, in their order. The null checks come before the count, so a null
// keys pointer fails even with count 0.
HRESULT CopyElements(const GUID* keys, int32_t count, IDictionaryGUID* source, IDictionaryGUID* target,
                     bool failIfMissing, bool clone) {
    try {
        TESSARY_CHECK(source != nullptr, E_POINTER, "source");
        TESSARY_CHECK(target != nullptr, E_POINTER, "target");
        TESSARY_CHECK(keys != nullptr, E_POINTER, "pKeys");
        if (source == target || count <= 0) return S_OK;

        for (int32_t i = 0; i < count; ++i) {
            if (source->ContainsGUID(&keys[i]) != S_OK) {
                // Keys before the missing one stay copied. Example: for A, B, C with B missing, A
                // is in the target and C is not looked at.
                if (failIfMissing) return E_NOT_FOUND;
                continue;
            }
            CopyEntry(keys[i], source, target, clone);
        }
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT CopyElements(ISequentialDataStream* source, ISequentialDataStream* target, int32_t chunkSize) {
    try {
        TESSARY_CHECK(source != nullptr, E_POINTER, "source");
        TESSARY_CHECK(target != nullptr, E_POINTER, "target");
        TESSARY_CHECK(source != target, E_INVALIDARG, "source == target not allowed");

        constexpr uint32_t kStackChunk = 1024;
        // A chunkSize of 0 or less means 8192. Chunks up to 1024 bytes use the stack buffer, so
        // 512 needs no heap, while the default of 8192 makes buffer point into heapBuffer.
        const uint32_t chunk = chunkSize > 0 ? static_cast<uint32_t>(chunkSize) : 8192u;
        uint8_t stackBuffer[kStackChunk];
        std::vector<uint8_t> heapBuffer;
        uint8_t* buffer = stackBuffer;
        if (chunk > kStackChunk) {
            heapBuffer.resize(chunk);
            buffer = heapBuffer.data();
        }

        for (;;) {
            uint32_t got = 0;
            const HRESULT read = source->Read(buffer, chunk, &got);
            // This status is the normal end of the stream, so it is sorted out before the check
            // that would treat it as a failure.
            if (read == E_NO_MORE_ITEMS) return S_OK;
            TESSARY_CHECK_HR(read, "Read");
            // got is capped at the buffer size, so a source that reports more than it was asked
            // for cannot make Write read past the buffer: chunk 512 and got 600 write 512 bytes.
            TESSARY_CHECK_HR(target->Write(buffer, std::min(got, chunk), nullptr), "Write");
        }
    }
    TESSARY_CATCH_RETURN
}

// CObjectLockGuard

HRESULT CObjectLockGuard::CheckHeld(const IUnknown* object) const {
    return object == static_cast<const IUnknown*>(held_) ? S_OK : E_FAIL;
}

HRESULT CObjectLockGuard::Enter(IUnknown* object, uint32_t mode) {
    if (!object) return E_INVALIDARG;
    // One guard holds one lock. A further Enter locks nothing and ignores mode: it answers S_OK
    // when the pointer equals held_ and E_FAIL otherwise, so a single Leave is enough.
    if (held_) return CheckHeld(object);

    ComPtr<IObjectLock> lock;
    const HRESULT queried = object->QueryInterface(IID_IObjectLock, lock.PutVoid());
    if (queried < 0) return queried;
    const HRESULT locked = lock->LockObject(mode);
    if (locked < 0) return locked;
    // The reference from QueryInterface moves into held_, and Leave releases it.
    held_ = lock.Detach();
    return S_OK;
}

HRESULT CObjectLockGuard::Enter(IObjectLock* lock, uint32_t mode) {
    if (!lock) return E_INVALIDARG;
    if (held_) return CheckHeld(lock);

    const HRESULT locked = lock->LockObject(mode);
    if (locked < 0) return locked;
    // The caller's pointer is only borrowed, so the guard takes a reference of its own to match
    // the Release in Leave.
    lock->AddRef();
    held_ = lock;
    return S_OK;
}

void CObjectLockGuard::Leave() {
    if (IObjectLock* lock = held_) {
        // Unlocking comes before Release, because the reference held here may be the last one that
        // keeps the object alive. With no lock held nothing happens, so Leave may be called
        // repeatedly.
        lock->UnlockObject();
        lock->Release();
        held_ = nullptr;
    }
}

// Well-known GUID names

namespace {

struct GuidName {
    GUID guid;
    const char* name;
};

// Constants whose owners live elsewhere; named here for the table only.
constexpr GUID kSortOrderType_Ascending = MakeGuid("B140C44B-3D57-493F-9FD7-784B59386377");
constexpr GUID kSortOrderType_Descending = MakeGuid("D2DC73FC-05C7-4936-B62B-F22385DA3658");
constexpr GUID kGarbageCollector_NTType = MakeGuid("982F195A-3F98-4079-8236-F6B484F84472");
constexpr GUID kGarbageCollector_STType = MakeGuid("CFE97E3B-C718-4604-A634-BEB53BAC3D56");

// The # operator makes the constant's identifier its text, so renaming a constant also changes the
// name that NameFromGuid answers.
#define TESSARY_GUID_NAME(g) \
    GuidName {               \
        g, #g                \
    }
// For constants whose identifier here is not the name to show: kSortOrderType_Ascending is listed
// as SortOrderType_Ascending.
#define TESSARY_GUID_NAME_AS(g, name) \
    GuidName {                        \
        g, name                       \
    }

constexpr GuidName kGuidNames[] = {
    TESSARY_GUID_NAME(ValueType_GUID),
    TESSARY_GUID_NAME(ValueType_SINT32),
    TESSARY_GUID_NAME(ValueType_SINT16),
    TESSARY_GUID_NAME(ValueType_SINT8),
    TESSARY_GUID_NAME(ValueType_SINT64),
    TESSARY_GUID_NAME(ValueType_FLOAT32),
    TESSARY_GUID_NAME(ValueType_FLOAT64),
    TESSARY_GUID_NAME(ValueType_CharString),
    TESSARY_GUID_NAME(ValueType_UniString),
    TESSARY_GUID_NAME(ValueType_Container),
    TESSARY_GUID_NAME(ValueType_Node),
    TESSARY_GUID_NAME(ValueType_Point2D_SINT32),
    TESSARY_GUID_NAME(ValueType_Point2D_FLOAT32),
    TESSARY_GUID_NAME(ValueType_StatusProperty),
    TESSARY_GUID_NAME(ValueType_ProfileProperty),
    TESSARY_GUID_NAME_AS(kSortOrderType_Ascending, "SortOrderType_Ascending"),
    TESSARY_GUID_NAME_AS(kSortOrderType_Descending, "SortOrderType_Descending"),
    TESSARY_GUID_NAME_AS(kGarbageCollector_NTType, "GarbageCollector_NTType"),
    TESSARY_GUID_NAME_AS(kGarbageCollector_STType, "GarbageCollector_STType"),
    TESSARY_GUID_NAME(ValueKey_Name),
    TESSARY_GUID_NAME(ValueKey_Priority),
    TESSARY_GUID_NAME(ValueKey_Data),
    TESSARY_GUID_NAME(ValueKey_DataType),
    TESSARY_GUID_NAME(ValueKey_ID),
    TESSARY_GUID_NAME(ValueKey_Revision),
    TESSARY_GUID_NAME(ValueKey_Source),
    TESSARY_GUID_NAME(ValueKey_Target),
    TESSARY_GUID_NAME(ValueKey_Args),
    TESSARY_GUID_NAME(ValueKey_Flags),
    TESSARY_GUID_NAME(ValueStatusParam_Enabled),
    TESSARY_GUID_NAME(ValueStatusParam_Disabled),
    TESSARY_GUID_NAME(ValueStatusParam_Ignore),
    TESSARY_GUID_NAME(ValueStatusParam_OneShot),
    TESSARY_GUID_NAME(ValueStatusParam_Error),
    TESSARY_GUID_NAME(ValueStatusParam_Ambivalent),
    TESSARY_GUID_NAME(ValueStatusParam_Valid),
    TESSARY_GUID_NAME(ValueStatusParam_Invalid),
    TESSARY_GUID_NAME(ValueStatusParam_Empty),
    TESSARY_GUID_NAME(ValueStatusParam_True),
    TESSARY_GUID_NAME(ValueStatusParam_False),
    TESSARY_GUID_NAME(ValueComparerParam_IgnoreCase),
    TESSARY_GUID_NAME(DirectoryServiceParam_Path),
    TESSARY_GUID_NAME(DirectoryServiceParam_Pattern),
    TESSARY_GUID_NAME(ObjectTypeServiceParam_Path),
    TESSARY_GUID_NAME(ObjectTypeServiceParam_FSType),
    TESSARY_GUID_NAME(ObjectTypeServiceParam_NotExists),
    TESSARY_GUID_NAME(ObjectTypeServiceParam_Directory),
    TESSARY_GUID_NAME(ObjectTypeServiceParam_File),
    TESSARY_GUID_NAME(Processing_ActionID),
    TESSARY_GUID_NAME(UndoMementoType_Container),
    TESSARY_GUID_NAME(UndoMementoType_BinSerialize),
    TESSARY_GUID_NAME(UndoMementoType_Command),
    TESSARY_GUID_NAME(UndoMementoType_Maker),
    TESSARY_GUID_NAME(UndoMementoType_Value),
    TESSARY_GUID_NAME(UndoMementoType_AddDictionaryGuidObject),
    TESSARY_GUID_NAME(UndoMementoType_RemDictionaryGuidObject),
    TESSARY_GUID_NAME(UndoMementoType_ObjectLock),
    TESSARY_GUID_NAME(UndoMementoType_Touch),
    TESSARY_GUID_NAME(UndoMementoType_AddCollectionObject),
    TESSARY_GUID_NAME(UndoMementoType_RemCollectionObject),
    TESSARY_GUID_NAME(UndoMementoOrder_Root),
    TESSARY_GUID_NAME(UndoMementoOrder_Enter),
    TESSARY_GUID_NAME(UndoMementoOrder_EnterUndo),
    TESSARY_GUID_NAME(UndoMementoOrder_EnterRedo),
    TESSARY_GUID_NAME(UndoMementoOrder_Leave),
    TESSARY_GUID_NAME(UndoMementoOrder_LeaveUndo),
    TESSARY_GUID_NAME(UndoMementoOrder_LeaveRedo),
};

#undef TESSARY_GUID_NAME
#undef TESSARY_GUID_NAME_AS

constexpr int32_t kGuidNameCount = static_cast<int32_t>(std::size(kGuidNames));
// Adding or removing an entry means changing this number too. The order of the entries is free,
// since the lookup goes through the sorted index.
static_assert(kGuidNameCount == 67, "the well-known GUID name table has 67 entries");

// Entry numbers sorted by the entries' GUIDs in byte order; built once, on first use.
const std::array<int32_t, kGuidNameCount>& SortedGuidNameIndex() {
    // A local static is initialised once even if several threads arrive together. Only the entry
    // numbers are sorted; the constexpr table stays as it is.
    static const std::array<int32_t, kGuidNameCount> index = [] {
        std::array<int32_t, kGuidNameCount> sorted{};
        for (int32_t i = 0; i < kGuidNameCount; ++i) sorted[i] = i;
        std::sort(sorted.begin(), sorted.end(),
                  [](int32_t a, int32_t b) { return CompareGuid(kGuidNames[a].guid, kGuidNames[b].guid) < 0; });
        return sorted;
    }();
    return index;
}

// This initializer builds the index during static initialisation. A lookup made earlier by another
// unit's initializer still works, because it goes through the same function and builds the index
// itself.
[[maybe_unused]] const bool gbGuidNameTableReady = (InitGuidNameTable(), true);

}  // namespace

void InitGuidNameTable() {
    (void)SortedGuidNameIndex();
}

// For a GUID in the table the answer is its literal name and buffer stays untouched. For another
// GUID the text is written into buffer, and without a usable buffer the answer is null.
const char* NameFromGuid(const GUID* guid, char* buffer, size_t bufferSize) {
    if (!guid) return nullptr;
    const auto& index = SortedGuidNameIndex();
    // The range searched runs from low up to but not including high, and relies on the index being
    // sorted with the same CompareGuid. With 67 entries the first probe is 33; if that entry is
    // too large, high becomes 33 and the next probe is 16, so 7 probes are enough.
    int32_t low = 0;
    int32_t high = kGuidNameCount;
    while (low < high) {
        const int32_t middle = (low + high) / 2;
        const GuidName& entry = kGuidNames[index[middle]];
        const int order = CompareGuid(entry.guid, *guid);
        if (order < 0) {
            low = middle + 1;
        } else if (order > 0) {
            high = middle;
        } else {
            return entry.name;
        }
    }
    if (!buffer || bufferSize < 38) return nullptr;
    return GuidToString(buffer, *guid, true);
}

}  // namespace Orvane::Tessary
