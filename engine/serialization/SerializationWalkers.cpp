/*
 * Moves the contents of containers into value-serializer writers and back out of readers, choosing
 * for each element between a copy in the default bundle and a child page of its own. On the way
 * out, the collection and dictionary walks share one element writer, which hands serializable
 * objects to SubPageSerializeValue. On the way back, a page either becomes a new object through
 * DeserializeCreateValue or, in a dictionary, restores the object already there. The helpers in
 * the unnamed namespace report failures mostly by throwing, so they must run inside the try blocks
 * of the exported functions, which turn exceptions into HRESULTs. The caller closes the writer's
 * last cluster and selects the cluster a dictionary is read from, while the collection walks
 * commit and select clusters themselves.
 */
#include "serialization/SerializationWalkers.h"

#include <set>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "serialization/BinValueSerializer.h"
#include "serialization/SerializerQueries.h"
#include "values/ElementCopy.h"
#include "values/Value.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

namespace {

constexpr const char* kNeedsSerializableOrValue = "Serialization requires IValueSerializable or IValue Interface";

using SerializerQueries::ClassIdOf;
using SerializerQueries::KeysOf;

// Serves both directions, since writers and readers are both passed as IValueSerializer.
ComPtr<IValueSet> ObtainDefaultBundle(IValueSerializer* serializer) {
    return SerializerQueries::ObtainBundle(serializer, GUID_Null, "From");
}

// A new Value holding the payload of value as it is now. The payload is copied as one
// snapshot under the value's own lock, so the bundle never refers to storage that a later
// SetValue on the original can replace, and the copy offers its bytes as a memory segment
// whatever the original's class (a Read-Only Value has none).
ComPtr<IValue> CopyForBundle(IUnknown* value) {
    CValueDataBuffer snapshot;
    TESSARY_CHECK_HR(SnapshotValue(value, &snapshot), "SnapshotValue");
    ComPtr<IValue> copy;
    TESSARY_CHECK_HR(CreateValue(copy.Put()), "CreateValue");
    // An empty snapshot skips SetValue and leaves the copy as CreateValue made it. The key still
    // goes into the bundle, so an empty value is stored as an entry and not dropped.
    if (!snapshot.IsEmpty())
        TESSARY_CHECK_HR(copy->SetValue(&snapshot.Type(), snapshot.Data(), snapshot.Size()), "SetValue");
    return copy;
}

// Writes one element: a serializable object into a child page under id, else a copy of a
// value into the default bundle under id. For an element that is neither, answers the
// failure of its query for IValue and writes nothing.
HRESULT SerializeElement(IValueSerializerWriter* writer, IValueSet* elements, const GUID& id, IUnknown* element) {
    ComPtr<IValueSerializable> serializable;
    // This query comes before the one for IValue, so an object that offers both interfaces is
    // stored as a child page and never as a value copy.
    if (element->QueryInterface(IID_IValueSerializable, serializable.PutVoid()) >= 0) {
        // ClassIdOf throws when the object has no IClassInfo. Such an object therefore ends the
        // walk and is not reported as an unsupported element.
        const GUID clsid = ClassIdOf(element);
        TESSARY_CHECK_HR(SubPageSerializeValue(writer, serializable.Get(), &id, &clsid), "SubPageSerializeValue");
        return S_OK;
    }
    ComPtr<IValue> value;
    const HRESULT queried = element->QueryInterface(IID_IValue, value.PutVoid());
    // This is the one failure returned instead of thrown. Callers can thus tell an element of an
    // unsupported kind from a write that went wrong.
    if (queried < 0) return queried;
    ComPtr<IValue> copy = CopyForBundle(value.Get());
    TESSARY_CHECK_HR(elements->SetValueGUID(&id, copy.Get()), "SetValueGUID");
    return S_OK;
}

// Restores the existing entry under id in place from page.
void DeserializeInPlace(IValueSerializerReader* page, IDictionaryGUID* pSet, const GUID& id) {
    ComPtr<IValueSerializable> entry;
    // The entry must offer IValueSerializable, because it is restored through its own
    // DeserializeValue and its identity in the dictionary stays the same.
    TESSARY_CHECK_HR(pSet->GetValueGUID(&id, &IID_IValueSerializable, entry.PutVoid()), "GetValueGUID");
    GUID stored{};
    TESSARY_CHECK_HR(page->GetObjectCLSID(&stored), "GetObjectCLSID");
    const GUID present = ClassIdOf(entry.Get());
    // A differing class id is only traced. The existing object still reads the page, so its class
    // decides how the stored data is interpreted.
    if (stored != present) TESSARY_TRACE(DebugLevel_Warning, "Difference in CLSID\n");
    TESSARY_CHECK_HR(entry->DeserializeValue(page), "DeserializeValue");
}

}  // namespace

// The default bundle is obtained once and filled anew for each cluster. An enumerator that yields
// nothing causes no commit here, so the pending cluster stays without an element.
HRESULT SerializeEnumerator(IValueSerializerWriter* pWriter, IEnumerator* pEnum) {
    try {
        TESSARY_CHECK(pWriter != nullptr, E_POINTER, "pWriter");
        TESSARY_CHECK(pEnum != nullptr, E_POINTER, "pEnum");
        ComPtr<IValueSet> elements = ObtainDefaultBundle(pWriter);
        for (;;) {
            const HRESULT moved = pEnum->MoveNext();
            TESSARY_CHECK_HR(moved, "MoveNext");
            // Failures have already thrown, so any other code than S_OK, such as S_FALSE, marks
            // the regular end of the enumeration.
            if (moved != S_OK) return S_OK;
            ComPtr<IUnknown> element;
            TESSARY_CHECK_HR(pEnum->GetCurrent(&IID_IUnknown, element.PutVoid()), "GetCurrent");
            // Collections have no skip flag: an element that is neither serializable nor a value
            // ends the walk, and the clusters committed before it remain.
            TESSARY_CHECK_HR(SerializeElement(pWriter, elements.Get(), CollectionElementKey, element.Get()),
                             kNeedsSerializableOrValue);
            // Each element uses the same key, so the cluster has to be closed before the next one
            // is written. Three elements give three clusters, each with one entry under
            // CollectionElementKey.
            TESSARY_CHECK_HR(pWriter->Commit(1), "CommitContinue");
        }
    }
    TESSARY_CATCH_RETURN
}

HRESULT SerializeCollection(IValueSerializerWriter* pWriter, ICollection* pEnum) {
    try {
        TESSARY_CHECK(pWriter != nullptr, E_POINTER, "pWriter");
        TESSARY_CHECK(pEnum != nullptr, E_POINTER, "pEnum");
        ComPtr<IEnumerator> enumerator;
        TESSARY_CHECK_HR(pEnum->GetEnumerator(&IID_IEnumerator, enumerator.PutVoid()), "GetEnumerator");
        TESSARY_CHECK_HR(SerializeEnumerator(pWriter, enumerator.Get()), "SerializeEnumerator");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT SubPageSerializeValue(IValueSerializerWriter* pWriter, IValueSerializable* object, const GUID* id,
                              const GUID* classId) {
    try {
        TESSARY_CHECK(pWriter != nullptr, E_INVALIDARG, "CreateEnum");
        TESSARY_CHECK(object != nullptr, E_POINTER, "object");
        TESSARY_CHECK(id != nullptr, E_POINTER, "id");
        TESSARY_CHECK(classId != nullptr, E_POINTER, "classId");
        ComPtr<IValueSerializerWriter> child;
        TESSARY_CHECK_HR(
            pWriter->GetObject(&SerializerCmd_CreateChild, id, &IID_IValueSerializerWriter, child.PutVoid()),
            "CreateEnum");
        // The class id has to be set before the object writes, because SerializeValue may commit
        // clusters and the id belongs in the first one.
        TESSARY_CHECK_HR(child->SetObjectCLSID(classId), "CreateEnum");
        TESSARY_CHECK_HR(object->SerializeValue(child.Get()), "SerializeValue");
        // Runs only after SerializeValue succeeded, so an object that fails halfway never has its
        // page finished here.
        TESSARY_CHECK_HR(child->Commit(0), "CommitFinished");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT DeserializeCollection(IValueSerializerReader* pReader, IList* pSet, int32_t flags) {
    try {
        TESSARY_CHECK(pReader != nullptr, E_POINTER, "pReader");
        TESSARY_CHECK(pSet != nullptr, E_POINTER, "pSet");
        // Clearing comes before the first read, so a later failure leaves the list without its old
        // elements.
        if (flags & DeserializeCollection_ClearFirst) TESSARY_CHECK_HR(pSet->Clear(), "Clear");

        // The count doubles as a result code: a negative number is a failure and throws, zero
        // skips the loop.
        const int32_t count = pReader->GetCount();
        TESSARY_CHECK_HR(count, "GetCount");
        // The default bundle follows the reader's selection.
        ComPtr<IValueSet> elements = ObtainDefaultBundle(pReader);
        for (int32_t i = 0; i < count; ++i) {
            TESSARY_CHECK_HR(pReader->Select(i), "Select");
            const HRESULT contained = elements->ContainsGUID(&CollectionElementKey);
            TESSARY_CHECK_HR(contained, "ContainsGUID");

            ComPtr<IUnknown> element;
            ComPtr<IValueSerializerReader> page;
            // The bundle is tried first. Without a value there, a lone cluster may mean an empty
            // collection, so the page is looked up in a way that tolerates its absence. With a
            // count of 3, say, every cluster must hold an element, and a page that cannot be
            // opened is an error.
            if (contained == S_OK) {
                TESSARY_CHECK_HR(elements->GetValueGUID(&CollectionElementKey, &IID_IUnknown, element.PutVoid()),
                                 "GetValueGUID");
            } else if (count == 1) {
                // A single cluster without an element is how an empty collection reads back.
                ComPtr<IDictionaryGUID> pages;
                TESSARY_CHECK_HR(
                    pReader->GetObject(&SerializerCmd_ChildPages, &GUID_Null, &IID_IDictionaryGUID, pages.PutVoid()),
                    "GetObject");
                const HRESULT hasPage = pages->ContainsGUID(&CollectionElementKey);
                TESSARY_CHECK_HR(hasPage, "ContainsGUID");
                // With a count of 1 this ends the loop, and the list gets no element.
                if (hasPage != S_OK) continue;
                TESSARY_CHECK_HR(
                    pages->GetValueGUID(&CollectionElementKey, &IID_IValueSerializerReader, page.PutVoid()),
                    "GetValueGUID");
            } else {
                TESSARY_CHECK_HR(pReader->GetObject(&SerializerCmd_ObtainChildPage, &CollectionElementKey,
                                                    &IID_IValueSerializerReader, page.PutVoid()),
                                 "OpenPage");
            }
            // page stays null when the element came from the bundle, so only stored objects are
            // created here.
            if (page) TESSARY_CHECK_HR(DeserializeCreateValue(page.Get(), element.Put()), "DeserializeCreateValue");
            TESSARY_CHECK_HR(pSet->Add(element.Get()), "Add");
        }
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT DeserializeCreateValue(IValueSerializerReader* pageReader, IUnknown** out) {
    try {
        TESSARY_CHECK(pageReader != nullptr, E_POINTER, "pReader");
        TESSARY_CHECK(out != nullptr, E_POINTER, "out");
        GUID clsid{};
        TESSARY_CHECK_HR(pageReader->GetObjectCLSID(&clsid), "GetObjectCLSID");
        ComPtr<IValueSerializable> object;
        // Only classes allowed to come from stored bytes are created.
        TESSARY_CHECK_HR(CreateSerializableObject(clsid, IID_IValueSerializable, object.PutVoid()), "CreateClassObject");
        TESSARY_CHECK_HR(object->DeserializeValue(pageReader), "DeserializeValue");
        // out is written only in this last step, so a failed creation or restore leaves the
        // caller's pointer untouched.
        TESSARY_CHECK_HR(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out)), "qury");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT SerializeDictionary(IValueSerializerWriter* pWriter, IDictionaryGUID* pSet, int32_t flags) {
    try {
        TESSARY_CHECK(pWriter != nullptr, E_POINTER, "pWriter");
        TESSARY_CHECK(pSet != nullptr, E_POINTER, "pSet");
        ComPtr<IValueSet> elements = ObtainDefaultBundle(pWriter);
        ComPtr<IEnumeratorGUID> keys;
        TESSARY_CHECK_HR(pSet->GetEnumerator(&IID_IEnumeratorGUID, keys.PutVoid()), "GetEnumerator");
        for (;;) {
            const HRESULT moved = keys->MoveNext();
            TESSARY_CHECK_HR(moved, "MoveNext");
            if (moved != S_OK) return S_OK;
            GUID key{};
            TESSARY_CHECK_HR(keys->GetCurrentGUID(&key), "GetCurrentGUID");
            ComPtr<IUnknown> entry;
            TESSARY_CHECK_HR(pSet->GetValueGUID(&key, &IID_IUnknown, entry.PutVoid()), "GetValueGUID");
            // A negative result can only mean an unsupported entry, because failed writes throw
            // inside SerializeElement. The skip flag therefore cannot hide a write error. Without
            // the flag the walk ends with E_FAIL in place of the query's own code.
            if (SerializeElement(pWriter, elements.Get(), key, entry.Get()) < 0 &&
                !(flags & SerializeDictionary_SkipUnsupported))
                TESSARY_THROW(E_FAIL, kNeedsSerializableOrValue);
        }
    }
    TESSARY_CATCH_RETURN
}

HRESULT DeserializeDictionary(IValueSerializerReader* pReader, IDictionaryGUID* pSet, int32_t flags) {
    try {
        TESSARY_CHECK(pReader != nullptr, E_POINTER, "pReader");
        TESSARY_CHECK(pSet != nullptr, E_POINTER, "pSet");
        // The two bits give four modes. 0 merges and restores existing objects in place, 1 does
        // the same and then prunes, 2 merges but puts new objects under the page ids, and 3 clears
        // first. In mode 3 match is false, since a cleared dictionary has no old keys to prune.
        const int32_t mode = flags & (DeserializeDictionary_Match | DeserializeDictionary_Replace);
        const bool match = mode == DeserializeDictionary_Match;
        const bool replace = (flags & DeserializeDictionary_Replace) != 0;
        if (mode == (DeserializeDictionary_Match | DeserializeDictionary_Replace))
            TESSARY_CHECK_HR(pSet->Clear(), "Clear");

        ComPtr<IValueSet> elements = ObtainDefaultBundle(pReader);
        TESSARY_CHECK_HR(CopyElements(elements.Get(), pSet, false), "CopyElements");

        // Keys that the stored cluster holds: matching keeps exactly these.
        std::set<GUID, GuidLess> stored;
        if (match) {
            const std::vector<GUID> valueKeys = KeysOf(elements.Get());
            stored.insert(valueKeys.begin(), valueKeys.end());
        }

        ComPtr<IDictionaryGUID> pages;
        TESSARY_CHECK_HR(
            pReader->GetObject(&SerializerCmd_ChildPages, &GUID_Null, &IID_IDictionaryGUID, pages.PutVoid()),
            "GetObject");
        if (pages->GetCount() > 0) {
            for (const GUID& id : KeysOf(pages.Get())) {
                ComPtr<IValueSerializerReader> page;
                TESSARY_CHECK_HR(pages->GetValueGUID(&id, &IID_IValueSerializerReader, page.PutVoid()), "GetValueGUID");
                const HRESULT present = pSet->ContainsGUID(&id);
                TESSARY_CHECK_HR(present, "ContainsGUID");
                // Without Replace, an object already under the id is restored in place, so other
                // holders of a reference to it see the restored state. A new object is needed only
                // when the key is absent or Replace is set.
                if (replace || present != S_OK) {
                    ComPtr<IUnknown> object;
                    TESSARY_CHECK_HR(DeserializeCreateValue(page.Get(), object.Put()), "DeserializeCreateValue");
                    TESSARY_CHECK_HR(pSet->SetValueGUID(&id, object.Get()), "SetValueGUID");
                } else {
                    DeserializeInPlace(page.Get(), pSet, id);
                }
                if (match) stored.insert(id);
            }
        }

        if (match) {
            // KeysOf returns a separate vector, so removing entries does not disturb a running
            // enumeration. If the dictionary holds A, B and C while the cluster has a value A and
            // a page C, only B is removed.
            for (const GUID& key : KeysOf(pSet)) {
                if (stored.count(key) == 0) TESSARY_CHECK_HR(pSet->RemoveGUID(&key), "RemoveGUID");
            }
        }
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace Orvane::Tessary
