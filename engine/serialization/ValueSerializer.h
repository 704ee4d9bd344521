// The contract between an object that stores itself and the serializer that stores it:
// IValueSerializable on the object's side; IValueSerializer with its writer and reader on
// the serializer's side, the command GUIDs of GetObject, arrangements, bundle ids and the
// keys of the options value set.
//
// A writer collects values in bundles (value sets keyed by a bundle id) and child pages
// (the finished output of child writers, keyed by a page id); each Commit closes what is
// pending into one cluster, and the clusters of a writer form its page. A reader opens a
// page, selects one cluster at a time and shows that cluster's bundles as value sets and
// its child pages as child readers. GUID_Null as a bundle id names the default bundle
// (ValueBundle_Elements).
#pragma once

#include <cstdint>

#include "runtime/Unknown.h"

namespace Orvane::Tessary {

class IValueSerializerWriter;
class IValueSerializerReader;

class IValueSerializable : public IUnknown {
public:
    // Writes the object's state through writer; may commit or leave that to the caller.
    virtual HRESULT SerializeValue(IValueSerializerWriter* writer) = 0;
    // Reads the object's state from the reader's selected cluster.
    virtual HRESULT DeserializeValue(IValueSerializerReader* reader) = 0;
};
TESSARY_INTERFACE_ID(IValueSerializable, "FB1BA7BD-FFB0-499E-AB81-7B49E0C9075E");

// Both sides; a null out-pointer answers E_POINTER ("pv").
class IValueSerializer : public IUnknown {
public:
    // GUID_Null for a root writer, the id a child writer was created with, the id a
    // reader was loaded or created with.
    virtual HRESULT GetID(GUID* pv) = 0;
    // SerializationArr_Multiple or SerializationArr_Unique.
    virtual HRESULT GetArrangement(GUID* pv) = 0;
    // Writer: the class id set for the pending cluster; reader: the class id stored with
    // the selected cluster (GUID_Null when none).
    virtual HRESULT GetObjectCLSID(GUID* pv) = 0;
    // Command dispatcher: cmd is one of the SerializerCmd_ GUIDs, id its GUID argument
    // (GUID_Null where the command takes none); the result is answered as riid at *ppv.
    // A command the side does not offer, or an id it does not accept, answers
    // E_NOT_SUPPORTED_BY_INSTANCE.
    virtual HRESULT GetObject(const GUID* cmd, const GUID* id, const GUID* riid, void** ppv) = 0;
};
TESSARY_INTERFACE_ID(IValueSerializer, "8F3AB650-F79B-43EC-81CC-0E3F143F958F");

class IValueSerializerWriter : public IValueSerializer {
public:
    // The class id stored with the next cluster, so that a reader can recreate the object.
    virtual HRESULT SetObjectCLSID(const GUID* clsid) = 0;
    // Closes the pending bundles and child pages into one cluster. 1 keeps the writer
    // open; 0 also finishes it (a finished child writer hands its page to its parent).
    virtual HRESULT Commit(int32_t continueWriting) = 0;
};
TESSARY_INTERFACE_ID(IValueSerializerWriter, "BD5FB9A9-036A-4DE5-A185-061AEDC3DEE8");

class IValueSerializerReader : public IValueSerializer {
public:
    // Selects cluster clusterIndex (0 .. GetCount() - 1); outside: E_INVALIDARG.
    virtual HRESULT Select(int32_t clusterIndex) = 0;
    // The number of clusters of the page.
    virtual int32_t GetCount() = 0;
};
TESSARY_INTERFACE_ID(IValueSerializerReader, "75895BAE-91A2-4220-B657-910430AFDA37");

// Commands of IValueSerializer::GetObject.
// Writer: value set of the bundle id, made when absent; reader: value set of the bundle id
// of the selected cluster. GUID_Null names the default bundle on both sides.
inline constexpr GUID SerializerCmd_ObtainValues = MakeGuid("7E55F5F2-01A1-484A-90CC-E85FAE5E4B92");
// The options value set (id GUID_Null), shared by a serializer and its children.
inline constexpr GUID SerializerCmd_Options = MakeGuid("24AAB413-527E-457D-89EB-55350F2FA521");
// Writer only: the object image of a finished writer (id GUID_Null).
inline constexpr GUID SerializerCmd_CreateExportObject = MakeGuid("94793060-EF60-4395-AEBF-57BBFC33A276");
// Writer only: a new child writer with the id, arrangement SerializationArr_Unique.
inline constexpr GUID SerializerCmd_CreateUniqueChild = MakeGuid("3CA2671A-A676-4214-A2C0-DA87677BB67F");
// Writer only: a new child writer with the id, arrangement SerializationArr_Multiple.
inline constexpr GUID SerializerCmd_CreateChild = MakeGuid("EB098000-E0F7-4BAD-B65C-F4A94AADC0CD");
// Reader only: a child reader of the selected cluster's child page id.
inline constexpr GUID SerializerCmd_ObtainChildPage = MakeGuid("B1DA8A0C-F25B-4AF6-94FC-85ACBB9A62ED");
// Reader only: the ids of the selected cluster's child pages (id GUID_Null).
inline constexpr GUID SerializerCmd_ChildPageIds = MakeGuid("F976940A-74E4-450D-8AB1-7789C6DA8BB8");
// Reader only: dictionary page id -> child reader for the selected cluster (id GUID_Null).
inline constexpr GUID SerializerCmd_ChildPages = MakeGuid("978C7D61-C148-4BA0-8161-4365E29FA6AA");

// Arrangements: any number of commits (the default), or exactly one.
inline constexpr GUID SerializationArr_Multiple = MakeGuid("CFD26293-6168-4545-B425-2BFD880A0565");
inline constexpr GUID SerializationArr_Unique = MakeGuid("964DFBE0-22DF-4F54-A125-94E013022DE4");

// Bundle ids. Elements is the default bundle of an object's values (GUID_Null names it);
// Shared is shared by a serializer with its child serializers.
inline constexpr GUID ValueBundle_Elements = MakeGuid("62E0B40B-1315-4C28-9A0B-35A6B0FFA72E");
inline constexpr GUID ValueBundle_Metas = MakeGuid("6EC21D03-BA63-4D31-86EA-026D77D4D3B1");
inline constexpr GUID ValueBundle_Shared = MakeGuid("583878F4-CEB2-41A0-9A48-617A9C251A06");

// Keys of the options value set (GUID values).
// The content id of the object image: put into the image by a writer's export when
// present, set from the image by a reader's load.
inline constexpr GUID SerializerOption_ContentId = MakeGuid("02519932-2AC1-4CEF-B4FB-D5FFC767DF95");
// A GUID that the caller offers to the objects being stored or restored; the serializers
// do not interpret it.
inline constexpr GUID SerializerOption_ContextId = MakeGuid("178A6FF1-B82D-4DBC-9631-39D5B48955F8");

}  // namespace Orvane::Tessary
