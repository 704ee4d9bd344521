// Walkers through which the containers store themselves in, and restore themselves from,
// any value-serializer writer and reader. They hold no state; each reports its own failure
// at the error level and returns the code. A failure in the middle of a walk leaves what
// was already written or restored.
//
// Stored shape of a collection: one cluster per element in enumeration order; a value goes
// into the default bundle under CollectionElementKey, a serializable object into a child
// page with id CollectionElementKey whose first cluster carries the object's class id.
// Stored shape of a dictionary: all entries in the writer's pending cluster under their
// own keys, values in the default bundle, serializable objects as child pages (id = key).
#pragma once

#include <cstdint>

#include "runtime/Unknown.h"
#include "serialization/ValueSerializer.h"
#include "values/CollectionInterfaces.h"

namespace Orvane::Tessary {

// Key of a collection element in its cluster: in the default bundle, or as child page id.
inline constexpr GUID CollectionElementKey = MakeGuid("A997D463-F0A0-4E8B-88AA-CED57B6C7810");

// Flags of SerializeDictionary: skip entries that are neither serializable nor values.
inline constexpr int32_t SerializeDictionary_SkipUnsupported = 0x1;
// Flags of DeserializeCollection: clear the list first.
inline constexpr int32_t DeserializeCollection_ClearFirst = 0x1;
// Flags of DeserializeDictionary. Match (alone): afterwards the dictionary holds only the
// stored keys. Replace: entries under stored page ids are replaced by new objects; with
// Match the dictionary is cleared first.
inline constexpr int32_t DeserializeDictionary_Match = 0x1;
inline constexpr int32_t DeserializeDictionary_Replace = 0x2;

// One cluster per element (committed with Commit(1)). Values are put into the bundle as
// private copies taken when collected, never as the element objects themselves.
HRESULT SerializeEnumerator(IValueSerializerWriter* pWriter, IEnumerator* pEnum);
// SerializeEnumerator over the collection's enumerator.
HRESULT SerializeCollection(IValueSerializerWriter* pWriter, ICollection* pEnum);
// Serializes object into a new child writer with id, class id classId, finished with
// Commit(0) so that it hands its page to pWriter.
HRESULT SubPageSerializeValue(IValueSerializerWriter* pWriter, IValueSerializable* object, const GUID* id,
                              const GUID* classId);
// Appends one element per cluster of the reader's page to pSet.
HRESULT DeserializeCollection(IValueSerializerReader* pReader, IList* pSet, int32_t flags);
// A new object of the page's class id, restored from the page; *out holds one reference.
HRESULT DeserializeCreateValue(IValueSerializerReader* pageReader, IUnknown** out);
// Writes every entry of pSet into the writer's pending cluster; does not commit.
HRESULT SerializeDictionary(IValueSerializerWriter* pWriter, IDictionaryGUID* pSet, int32_t flags);
// Restores the entries of the reader's selected cluster into pSet.
HRESULT DeserializeDictionary(IValueSerializerReader* pReader, IDictionaryGUID* pSet, int32_t flags);

}  // namespace Orvane::Tessary
