// Whole-object save and load over the binary value serializer, and small helpers that
// serialize or restore single objects, child pages and collections. Null arguments answer
// E_POINTER; every other failure carries the failing step's code. Objects are created from
// a stored class id only when the class is serializable (IsSerializableClass).
#pragma once

#include <cstdint>

#include "serialization/BinValueSerializer.h"
#include "serialization/DataStream.h"
#include "values/CollectionInterfaces.h"
#include "values/ValueSet.h"

namespace Orvane::Tessary {

// A reader of class clsid (null: CLSID_ReadBinValueSerializer) loaded from the stream, or
// from the file opened read-only.
HRESULT LoadSerializer(IDataStream* pStream, IBinReadValueSerializer** ppv, const GUID* clsid = nullptr);
HRESULT LoadSerializer(const char* fileName, IBinReadValueSerializer** ppv, const GUID* clsid = nullptr);
// The image of a finished writer, answered as riid.
HRESULT SaveSerializerTo(IValueSerializer* pSerializer, const GUID& riid, void** ppv);
// The image of a finished writer copied into the stream / a new file.
HRESULT SaveSerializer(IValueSerializer* pSerializer, IDataStream* pStream);
HRESULT SaveSerializer(IValueSerializer* pSerializer, const char* fileName);

// pObject (IValueSerializable) as a new image answered as riid. contentId goes into the
// head; contextId and options into the writer's options; extra into the Shared bundle.
HRESULT BinarySaveToObject(IUnknown* pObject, const GUID& riid, void** ppv, const GUID* contentId = nullptr,
                           const GUID* contextId = nullptr, IDictionaryGUID* extra = nullptr,
                           IValueSet* options = nullptr);
// Restores pObject from the image in pStream. contentIdOut receives the head's content id;
// extraOut (cleared first) the Shared bundle's values.
HRESULT BinaryLoadFromObject(IDataStream* pStream, IUnknown* pObject, GUID* contentIdOut = nullptr,
                             const GUID* contextId = nullptr, IDictionaryGUID* extraOut = nullptr);
HRESULT BinarySaveToFile(IUnknown* pObject, const char* fileName, const GUID* contentId = nullptr,
                         const GUID* contextId = nullptr, IDictionaryGUID* extra = nullptr,
                         IValueSet* options = nullptr);
HRESULT BinaryLoadFromFile(const char* fileName, IUnknown* pTarget, GUID* contentIdOut = nullptr,
                           const GUID* contextId = nullptr, IDictionaryGUID* extraOut = nullptr);
// The Shared bundle of the image in pStream.
HRESULT LoadSharedValues(IDataStream* pStream, IValueSet** out);

HRESULT Serialize(IValueSerializerWriter* pWriter, IUnknown* pObject);
HRESULT Serialize(IValueSerializerWriter* pWriter, IValueSerializable* pObject);
// Also stores the object's class id with the pending cluster.
HRESULT SerializeNewable(IValueSerializerWriter* pWriter, IUnknown* pObject);
HRESULT Deserialize(IValueSerializerReader* pReader, IUnknown* pObject);
HRESULT Deserialize(IValueSerializerReader* pReader, IValueSerializable* pObject);
// A new object of the selected cluster's class id, restored from the reader.
HRESULT DeserializeNew(IValueSerializerReader* pReader, const GUID& riid, void** ppv);

// pObject with its class id into a new child page id of the parent writer.
HRESULT SerializeElement(IValueSerializerWriter* pParentWriter, const GUID* id, IUnknown* pObject);
// pObject restored from child page id; with ifExists an absent page answers S_FALSE and
// leaves the object untouched.
HRESULT DeserializeElement(IValueSerializerReader* pReader, const GUID* id, IUnknown* pObject, bool ifExists);
// A new object restored from child page id.
HRESULT DeserializeNewElement(IValueSerializerReader* pReader, const GUID* id, const GUID& riid, void** ppv);

// Every element serializes itself into the same writer, in order.
HRESULT SerializeCollectedElements(IValueSerializerWriter* pWriter, IEnumerator* pEnum);
HRESULT SerializeCollectedElements(IValueSerializerWriter* pWriter, ICollection* pEnum);
// Serializable entries serialize themselves; values go as clones into the default bundle.
HRESULT SerializeCollectedElements(IValueSerializerWriter* pWriter, IDictionaryGUID* pCol);
HRESULT DeserializeCollectedElements(IValueSerializerReader* pReader, IEnumerator* pEnum);
HRESULT DeserializeCollectedElements(IValueSerializerReader* pReader, ICollection* pEnum);
// Serializable entries restore themselves; values receive the stored value of their key.
HRESULT DeserializeCollectedElements(IValueSerializerReader* pReader, IDictionaryGUID* pCol);

// A deep copy of source into target through a save and a load.
HRESULT CopyViaValueSerializer(IUnknown* source, IUnknown* target, const GUID* contextId = nullptr);

}  // namespace Orvane::Tessary
