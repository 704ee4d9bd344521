// Binary-serializer utilities: whole-object save and load, single objects, child pages and
// collections.
#include <string>
#include <vector>

#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "serialization/BinSerializer.h"
#include "serialization/FileStream.h"
#include "serialization/SerializerQueries.h"
#include "values/ElementCopy.h"
#include "values/TypedAccessors.h"

namespace Orvane::Tessary {

namespace {

using SerializerQueries::ClassIdOf;
using SerializerQueries::KeysOf;
using SerializerQueries::ObtainBundle;

// Handed to both stream-to-stream copies in these functions. The value-set copies call the same
// name, CopyElements, but pass a bool in that position.
constexpr int32_t kCopyChunk = 8192;

// Throws when the object lacks the interface, so callers use the result without checking it. They
// must therefore run under a try block that turns the exception into a code.
ComPtr<IValueSerializable> SerializableOf(IUnknown* object, const char* text) {
    ComPtr<IValueSerializable> serializable;
    TESSARY_CHECK_HR(object->QueryInterface(IID_IValueSerializable, serializable.PutVoid()), text);
    return serializable;
}

// Overload for callers that already hold the interface. It has the same shape as the querying one,
// so WalkObject can use one body for both object types. No query is made and the text goes unused.
// A null pointer is not caught here; WalkObject rejects it beforehand.
ComPtr<IValueSerializable> SerializableOf(IValueSerializable* object, const char* /*text*/) {
    return ComPtr<IValueSerializable>(object);
}

// A new object of the reader's class id (a serializable class only), restored from it.
void CreateFromReader(IValueSerializerReader* reader, const GUID& riid, void** ppv, const char* queryText) {
    // The class id has to be read first because it decides which object is created. The new object
    // then restores itself from the same reader.
    GUID clsid{};
    TESSARY_CHECK_HR(reader->GetObjectCLSID(&clsid), "GetObjectCLSID");
    ComPtr<IValueSerializable> object;
    TESSARY_CHECK_HR(CreateSerializableObject(clsid, IID_IValueSerializable, object.PutVoid()), "CreateClassObject");
    TESSARY_CHECK_HR(object->DeserializeValue(reader), "DeserializeValue");
    // Querying last means *ppv is written only after the object has been restored. The query adds
    // the caller's reference, and the local one is released on return.
    TESSARY_CHECK_HR(object->QueryInterface(riid, ppv), queryText);
}

// Opens the child page stored under id as a reader of its own. Failure throws, so
// DeserializeElement and DeserializeNewElement can use the page directly.
ComPtr<IValueSerializerReader> OpenPage(IValueSerializerReader* reader, const GUID* id) {
    ComPtr<IValueSerializerReader> page;
    TESSARY_CHECK_HR(
        reader->GetObject(&SerializerCmd_ObtainChildPage, id, &IID_IValueSerializerReader, page.PutVoid()), "OpenPage");
    return page;
}

// The two directions of the object and collected-elements walkers: what a serializable
// element does with the serializer, and what becomes of a plain value of a dictionary.
struct SerializeDirection {
    using Serializer = IValueSerializerWriter;
    // These texts go into failure messages. They keep the shared walkers reporting the parameter
    // and step names of the direction being run.
    static constexpr const char* kSerializerArg = "pWriter";
    static constexpr const char* kElementStep = "SerializeValue";

    // The walkers call Element and Value through the Direction parameter, so both direction
    // structs must offer these two functions with matching signatures.
    static HRESULT Element(IValueSerializable* element, Serializer* serializer) {
        return element->SerializeValue(serializer);
    }
    // The value goes as a clone into the default bundle.
    static void Value(IValueSet* elements, const GUID& key, IValue* value) {
        // A clone is stored so that the bundle does not hold the dictionary's own value object.
        ComPtr<IValue> clone;
        TESSARY_CHECK_HR(CloneValue(value, clone.Put()), "CloneValue");
        TESSARY_CHECK_HR(elements->SetValueGUID(&key, clone.Get()), "SetValueGUID");
    }
};

struct DeserializeDirection {
    using Serializer = IValueSerializerReader;
    static constexpr const char* kSerializerArg = "pReader";
    static constexpr const char* kElementStep = "DeserializeValue";

    // The element has to exist already. Reading through the walkers refreshes objects in place and
    // creates none.
    static HRESULT Element(IValueSerializable* element, Serializer* serializer) {
        return element->DeserializeValue(serializer);
    }
    // The value receives the stored value of its key; without one it stays unchanged.
    static void Value(IValueSet* elements, const GUID& key, IValue* value) {
        // Any answer other than S_OK counts as absent. That is not a failure: the walk goes on
        // with the next key, and the only sign of it is a trace message.
        if (elements->ContainsGUID(&key) != S_OK) {
            // The level is tested first so that the key is turned into text only when tracing is
            // on.
            if (GetGlobalObserverLevel() & DebugLevel_Trace) {
                const SourceLocation loc = TESSARY_HERE;
                DebugOutputPrint(DebugLevel_Trace, &loc,
                                 "Value (key:%s) not provided by the reader. The value leave unchanged!\n",
                                 GuidToStdString(key).c_str());
            }
            return;
        }
        ComPtr<IValue> stored;
        const HRESULT got = elements->GetValueGUID(&key, &IID_IValue, stored.PutVoid());
        // Checked by hand rather than with the macro so that the message can name the key. The
        // text is built only on failure.
        if (got < 0) {
            const std::string text = "GetValueGUID(IID_IValue): Key = " + GuidToStdString(key);
            TESSARY_THROW(got, text.c_str());
        }
        // Copies into the existing value object instead of replacing the dictionary entry, so
        // other holders of that object see the loaded value too.
        TESSARY_CHECK_HR(CopyValue(stored.Get(), value), "CopyValue");
    }
};

// The object serializes itself into, or restores itself from, the serializer.
template <class Direction, class Object>
HRESULT WalkObject(typename Direction::Serializer* serializer, Object* pObject) {
    // Shared body of the Serialize and Deserialize overloads. Both null checks must come before
    // SerializableOf, which uses the object at once. Exceptions end here and become the returned
    // code.
    try {
        TESSARY_CHECK(serializer != nullptr, E_POINTER, Direction::kSerializerArg);
        TESSARY_CHECK(pObject != nullptr, E_POINTER, "pObject");
        // The static type of pObject picks the overload: an IUnknown is queried for the interface,
        // an IValueSerializable is taken as it is.
        ComPtr<IValueSerializable> serializable = SerializableOf(pObject, "The object must provide IValueSerializable");
        TESSARY_CHECK_HR(Direction::Element(serializable.Get(), serializer), Direction::kElementStep);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Every element serializes itself into, or restores itself from, the same serializer.
template <class Direction>
void WalkElements(typename Direction::Serializer* serializer, IEnumerator* pEnum) {
    // The elements share one serializer and nothing is written between them, neither a count nor a
    // key. Keeping their data apart is left to the elements themselves.
    for (;;) {
        const HRESULT moved = pEnum->MoveNext();
        // MoveNext has three outcomes. A failure code throws here, S_OK means there is a current
        // element, and any other success code, such as S_FALSE, ends the walk normally.
        TESSARY_CHECK_HR(moved, "MoveNext");
        if (moved != S_OK) return;
        ComPtr<IValueSerializable> element;
        // An element without IValueSerializable stops the walk with an error. The dictionary
        // overload is more lenient and also accepts plain values.
        TESSARY_CHECK_HR(pEnum->GetCurrent(&IID_IValueSerializable, element.PutVoid()), "query IValueSerializable");
        TESSARY_CHECK_HR(Direction::Element(element.Get(), serializer), Direction::kElementStep);
    }
}

// Gets an enumerator from the collection and hands it to the enumerator overload, so both forms
// treat their elements alike.
template <class Direction>
void WalkElements(typename Direction::Serializer* serializer, ICollection* pEnum) {
    ComPtr<IEnumerator> enumerator;
    TESSARY_CHECK_HR(pEnum->GetEnumerator(&IID_IEnumerator, enumerator.PutVoid()), "GetEnumerator");
    // Covers a GetEnumerator that reports success but delivers nothing; the overload called next
    // uses the pointer unchecked.
    TESSARY_CHECK(enumerator.Get() != nullptr, E_POINTER, "pEnum");
    WalkElements<Direction>(serializer, enumerator.Get());
}

// Serializable entries go through the serializer; plain values through the default bundle.
template <class Direction>
void WalkElements(typename Direction::Serializer* serializer, IDictionaryGUID* pCol) {
    // Stays empty until the first plain value turns up and is then reused for the rest. A
    // dictionary holding only serializable entries never asks the serializer for the bundle.
    ComPtr<IValueSet> elements;
    // The keys come from the dictionary in both directions. When reading, the dictionary must
    // therefore be filled beforehand with the entries to restore; a stored key it does not contain
    // is not looked at.
    for (const GUID& key : KeysOf(pCol)) {
        ComPtr<IUnknown> entry;
        TESSARY_CHECK_HR(pCol->GetValueGUID(&key, &IID_IUnknown, entry.PutVoid()), "GetValueGUID");
        ComPtr<IValueSerializable> serializable;
        // The query serves as a test here, so its failure is no error but leads on to the
        // plain-value branch. An entry offering both interfaces is treated as serializable.
        if (entry->QueryInterface(IID_IValueSerializable, serializable.PutVoid()) >= 0) {
            TESSARY_CHECK_HR(Direction::Element(serializable.Get(), serializer), Direction::kElementStep);
            continue;
        }
        ComPtr<IValue> value;
        // An entry that is neither serializable nor a value ends the walk with an error. Entries
        // handled before it keep what was done to them.
        TESSARY_CHECK_HR(entry->QueryInterface(IID_IValue, value.PutVoid()),
                         "query IValue bzw. IValueSerializable failed");
        if (!elements) elements = ObtainBundle(serializer, GUID_Null, "From");
        Direction::Value(elements.Get(), key, value.Get());
    }
}

// The collected-elements entry points: argument checks, the walk, the failure as a code.
template <class Direction, class Elements>
HRESULT WalkCollectedElements(typename Direction::Serializer* serializer, Elements* elements,
                              const char* elementsArg) {
    // The static type of elements selects the WalkElements overload. The caller passes the
    // argument name, because it is pEnum for enumerators and collections but pCol for
    // dictionaries.
    try {
        TESSARY_CHECK(serializer != nullptr, E_POINTER, Direction::kSerializerArg);
        TESSARY_CHECK(elements != nullptr, E_POINTER, elementsArg);
        WalkElements<Direction>(serializer, elements);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace

// Builds a reader over the stream. On failure *ppv is not written, because the reader is handed
// over only after Load has succeeded.
HRESULT LoadSerializer(IDataStream* pStream, IBinReadValueSerializer** ppv, const GUID* clsid) {
    try {
        TESSARY_CHECK(pStream != nullptr, E_POINTER, "pStream");
        TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
        // A null pointer and an all-zero class id both select the default binary reader.
        const GUID& readerClass = clsid && *clsid != GUID_Null ? *clsid : CLSID_ReadBinValueSerializer;
        ComPtr<IBinReadValueSerializer> reader;
        TESSARY_CHECK_HR(CreateClassObject(readerClass, IID_IBinReadValueSerializer, reader.PutVoid()),
                         "CreateClassObject ReadValueSerializer");
        // Create prepares the new reader before Load fills it from the stream, so the two calls
        // must stay in this order.
        TESSARY_CHECK_HR(reader->Create(&GUID_Null, nullptr), "Create");
        TESSARY_CHECK_HR(reader->Load(&GUID_Null, pStream, nullptr, 0), "Load");
        *ppv = reader.Detach();
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Opens the file read-only and passes it to the stream overload. That overload returns a code
// instead of throwing, which the check here turns back into an exception with this step's name.
HRESULT LoadSerializer(const char* fileName, IBinReadValueSerializer** ppv, const GUID* clsid) {
    try {
        TESSARY_CHECK(fileName != nullptr, E_POINTER, "fileName");
        TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
        ComPtr<IFileStream> file;
        TESSARY_CHECK_HR(OpenFileStream(file.Put(), fileName, FileStreamMode_ReadOnly), "OpenFileStream");
        TESSARY_CHECK_HR(LoadSerializer(file.Get(), ppv, clsid), "LoadSerializer");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Asks the serializer for its export object in the interface the caller wants. BinarySaveToObject
// calls it after committing its writer.
HRESULT SaveSerializerTo(IValueSerializer* pSerializer, const GUID& riid, void** ppv) {
    try {
        TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
        TESSARY_CHECK(pSerializer != nullptr, E_POINTER, "pSerializer");
        TESSARY_CHECK_HR(pSerializer->GetObject(&SerializerCmd_CreateExportObject, &GUID_Null, &riid, ppv), "GetObject");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT SaveSerializer(IValueSerializer* pSerializer, IDataStream* pStream) {
    try {
        TESSARY_CHECK(pStream != nullptr, E_POINTER, "pStream");
        TESSARY_CHECK(pSerializer != nullptr, E_POINTER, "pSerializer");
        // The export object is fetched before anything is written to pStream, so a failing export
        // leaves the target as it was.
        ComPtr<ISequentialDataStream> image;
        TESSARY_CHECK_HR(pSerializer->GetObject(&SerializerCmd_CreateExportObject, &GUID_Null,
                                                &IID_ISequentialDataStream, image.PutVoid()),
                         "GetObject");
        TESSARY_CHECK_HR(CopyElements(image.Get(), pStream, kCopyChunk), "CopyElements");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT SaveSerializer(IValueSerializer* pSerializer, const char* fileName) {
    try {
        TESSARY_CHECK(fileName != nullptr, E_POINTER, "fileName");
        // Checked before the file is created, so a null serializer does not leave a new file
        // behind.
        TESSARY_CHECK(pSerializer != nullptr, E_POINTER, "pSerializer");
        ComPtr<IFileStream> file;
        TESSARY_CHECK_HR(CreateFileStream(file.Put(), fileName, FileStreamMode_ReadWrite), "CreateFileStream");
        TESSARY_CHECK_HR(SaveSerializer(pSerializer, file.Get()), "SaveSerializer");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// The steps below report their own failures; these two only pass the first code on.
HRESULT BinarySaveToObject(IUnknown* pObject, const GUID& riid, void** ppv, const GUID* contentId,
                           const GUID* contextId, IDictionaryGUID* extra, IValueSet* options) {
    // No exceptions are used in this function. Each call's code is tested with < 0, so success
    // codes other than S_OK count as success.
    if (!pObject || !ppv) return E_POINTER;
    ComPtr<IBinWriteValueSerializer> writer;
    HRESULT hr = CreateBinWriteValueSerializer(writer.Put(), &GUID_Null);
    if (hr < 0) return hr;
    ComPtr<IValueSet> opts;
    hr = writer->GetObject(&SerializerCmd_Options, &GUID_Null, &IID_IValueSet, opts.PutVoid());
    if (hr < 0) return hr;
    // The caller's options go in first and the explicit ids after them, so contentId and contextId
    // are applied on top of whatever the options contain.
    if (options && (hr = CopyElements(options, opts.Get(), false)) < 0) return hr;
    // A null pointer and an all-zero id both mean that no id was given; the option is then not set
    // from this argument.
    if (contentId && *contentId != GUID_Null &&
        (hr = SetValueGUID(opts.Get(), &SerializerOption_ContentId, contentId)) < 0)
        return hr;
    if (contextId && *contextId != GUID_Null &&
        (hr = SetValueGUID(opts.Get(), &SerializerOption_ContextId, contextId)) < 0)
        return hr;
    // The shared bundle is requested only when there is something to put in it. LoadSharedValues
    // and the extraOut argument of BinaryLoadFromObject read the same bundle back.
    if (extra && extra->GetCount() > 0) {
        ComPtr<IValueSet> shared;
        hr = writer->GetObject(&SerializerCmd_ObtainValues, &ValueBundle_Shared, &IID_IValueSet, shared.PutVoid());
        if (hr < 0) return hr;
        if ((hr = CopyElements(extra, shared.Get(), false)) < 0) return hr;
    }
    // The order is fixed: the object writes itself, Commit finishes the writer, and only then is
    // the image exported.
    if ((hr = Serialize(writer.Get(), pObject)) < 0) return hr;
    if ((hr = writer->Commit(0)) < 0) return hr;
    return SaveSerializerTo(writer.Get(), riid, ppv);
}

HRESULT BinaryLoadFromObject(IDataStream* pStream, IUnknown* pObject, GUID* contentIdOut, const GUID* contextId,
                             IDictionaryGUID* extraOut) {
    if (!pStream || !pObject) return E_POINTER;
    ComPtr<IBinReadValueSerializer> reader;
    // The reader class is named explicitly; it is the same one LoadSerializer would choose by
    // default.
    HRESULT hr = LoadSerializer(pStream, reader.Put(), &CLSID_ReadBinValueSerializer);
    if (hr < 0) return hr;
    ComPtr<IValueSet> opts;
    hr = reader->GetObject(&SerializerCmd_Options, &GUID_Null, &IID_IValueSet, opts.PutVoid());
    if (hr < 0) return hr;
    // If no content id was stored, *contentIdOut keeps its old value. A caller who needs to tell
    // the cases apart should preset it.
    if (contentIdOut && opts->ContainsGUID(&SerializerOption_ContentId) == S_OK &&
        (hr = GetValueGUID(opts.Get(), &SerializerOption_ContentId, contentIdOut)) < 0)
        return hr;
    // Must be set before Deserialize runs, so that the option is in place while the object
    // restores itself.
    if (contextId && *contextId != GUID_Null &&
        (hr = SetValueGUID(opts.Get(), &SerializerOption_ContextId, contextId)) < 0)
        return hr;
    if (extraOut) {
        // Cleared first so that entries from an earlier load do not mix with the new ones. This
        // happens before the object is restored, so extraOut stays changed even if Deserialize
        // then fails.
        if ((hr = extraOut->Clear()) < 0) return hr;
        ComPtr<IValueSet> shared;
        hr = reader->GetObject(&SerializerCmd_ObtainValues, &ValueBundle_Shared, &IID_IValueSet, shared.PutVoid());
        if (hr < 0) return hr;
        if ((hr = CopyElements(shared.Get(), extraOut, false)) < 0) return hr;
    }
    // pObject restores itself in place. If this fails partway, whatever the object has already
    // taken over stays in it.
    return Deserialize(reader.Get(), pObject);
}

HRESULT BinarySaveToFile(IUnknown* pObject, const char* fileName, const GUID* contentId, const GUID* contextId,
                         IDictionaryGUID* extra, IValueSet* options) {
    try {
        // Both arguments are checked before CreateFileStream, so a null object does not touch the
        // file.
        TESSARY_CHECK(fileName != nullptr, E_POINTER, "fileName");
        TESSARY_CHECK(pObject != nullptr, E_POINTER, "pObject");
        ComPtr<IFileStream> file;
        TESSARY_CHECK_HR(CreateFileStream(file.Put(), fileName, FileStreamMode_ReadWrite), "CreateFileStream");
        ComPtr<IDataStream> image;
        // The complete image is built first and then copied to the file in one go; the object
        // never writes to the file stream directly.
        TESSARY_CHECK_HR(
            BinarySaveToObject(pObject, IID_IDataStream, image.PutVoid(), contentId, contextId, extra, options),
            "BinarySaveToObject");
        TESSARY_CHECK_HR(CopyElements(image.Get(), file.Get(), kCopyChunk), "CopyElements");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT BinaryLoadFromFile(const char* fileName, IUnknown* pTarget, GUID* contentIdOut, const GUID* contextId,
                           IDictionaryGUID* extraOut) {
    // File counterpart of BinaryLoadFromObject: the target must already exist, and the optional
    // outputs follow the rules given there.
    try {
        TESSARY_CHECK(fileName != nullptr, E_POINTER, "fileName");
        TESSARY_CHECK(pTarget != nullptr, E_POINTER, "pTarget");
        ComPtr<IFileStream> file;
        TESSARY_CHECK_HR(OpenFileStream(file.Put(), fileName, FileStreamMode_ReadOnly), "OpenFileStream");
        TESSARY_CHECK_HR(BinaryLoadFromObject(file.Get(), pTarget, contentIdOut, contextId, extraOut),
                         "BinaryLoadFromObject");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Reads just the shared values, without needing or restoring the saved object. This lets a caller
// look at what was passed as extra when saving.
HRESULT LoadSharedValues(IDataStream* pStream, IValueSet** out) {
    if (!pStream || !out) return E_POINTER;
    ComPtr<IBinReadValueSerializer> reader;
    HRESULT hr = LoadSerializer(pStream, reader.Put(), &CLSID_ReadBinValueSerializer);
    if (hr < 0) return hr;
    return reader->GetObject(&SerializerCmd_ObtainValues, &ValueBundle_Shared, &IID_IValueSet,
                             reinterpret_cast<void**>(out));
}

// Writes no class id, so the reading side must supply an existing object to Deserialize.
// SerializeNewable is the form for data that DeserializeNew should turn into a new object.
HRESULT Serialize(IValueSerializerWriter* pWriter, IUnknown* pObject) {
    return WalkObject<SerializeDirection>(pWriter, pObject);
}

HRESULT Serialize(IValueSerializerWriter* pWriter, IValueSerializable* pObject) {
    return WalkObject<SerializeDirection>(pWriter, pObject);
}

HRESULT SerializeNewable(IValueSerializerWriter* pWriter, IUnknown* pObject) {
    try {
        TESSARY_CHECK(pWriter != nullptr, E_POINTER, "pWriter");
        TESSARY_CHECK(pObject != nullptr, E_POINTER, "pObject");
        // Class id and interface are both obtained before the writer is touched, so an object
        // lacking IValueSerializable leaves nothing behind in it.
        const GUID clsid = ClassIdOf(pObject);
        ComPtr<IValueSerializable> serializable = SerializableOf(pObject, "The object must provide IValueSerializable");
        // Records the class that DeserializeNew later reads back to know what to create.
        TESSARY_CHECK_HR(pWriter->SetObjectCLSID(&clsid), "SetObjectCLSID");
        TESSARY_CHECK_HR(serializable->SerializeValue(pWriter), "SerializeValue");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT Deserialize(IValueSerializerReader* pReader, IUnknown* pObject) {
    return WalkObject<DeserializeDirection>(pReader, pObject);
}

HRESULT Deserialize(IValueSerializerReader* pReader, IValueSerializable* pObject) {
    return WalkObject<DeserializeDirection>(pReader, pObject);
}

// Counterpart of SerializeNewable: the class comes from the reader, the caller chooses only the
// interface. On success the caller owns the reference in *ppv.
HRESULT DeserializeNew(IValueSerializerReader* pReader, const GUID& riid, void** ppv) {
    try {
        TESSARY_CHECK(pReader != nullptr, E_POINTER, "pReader");
        TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
        CreateFromReader(pReader, riid, ppv, "query");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT SerializeElement(IValueSerializerWriter* pParentWriter, const GUID* id, IUnknown* pObject) {
    try {
        TESSARY_CHECK(pParentWriter != nullptr, E_POINTER, "pParentWriter");
        TESSARY_CHECK(pObject != nullptr, E_POINTER, "pObject");
        TESSARY_CHECK(id != nullptr, E_POINTER, "id");
        // The class id is stored with every element, so the page can be read either into an
        // existing object with DeserializeElement or as a new one with DeserializeNewElement.
        const GUID clsid = ClassIdOf(pObject);
        ComPtr<IValueSerializerWriter> child;
        TESSARY_CHECK_HR(
            pParentWriter->GetObject(&SerializerCmd_CreateChild, id, &IID_IValueSerializerWriter, child.PutVoid()),
            "CreateEnum");
        TESSARY_CHECK_HR(child->SetObjectCLSID(&clsid), "CreateEnum");
        ComPtr<IValueSerializable> serializable =
            SerializableOf(pObject, "Serialize Element requires IValueSerializable");
        // The object writes to the child, not to the parent, so its entries stay within the page
        // named by id.
        TESSARY_CHECK_HR(serializable->SerializeValue(child.Get()), "SerializeValue");
        // Finishes the child page only. Committing the parent writer remains the caller's task.
        TESSARY_CHECK_HR(child->Commit(0), "CommitFinished");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT DeserializeElement(IValueSerializerReader* pReader, const GUID* id, IUnknown* pObject, bool ifExists) {
    try {
        TESSARY_CHECK(pReader != nullptr, E_POINTER, "pReader");
        TESSARY_CHECK(pObject != nullptr, E_POINTER, "pObject");
        TESSARY_CHECK(id != nullptr, E_POINTER, "id");
        // Queried before the page lookup, so an unsuitable object is an error even when ifExists
        // is set and the page is missing.
        ComPtr<IValueSerializable> serializable =
            SerializableOf(pObject, "Deserialize Element requires IValueSerializable");
        // With ifExists a missing page gives S_FALSE and leaves the object untouched. Without it,
        // OpenPage is tried directly and its failure is returned. As S_FALSE is a success code,
        // callers who care must compare with S_OK.
        if (ifExists) {
            ComPtr<IDictionaryGUID> pages;
            TESSARY_CHECK_HR(
                pReader->GetObject(&SerializerCmd_ChildPages, &GUID_Null, &IID_IDictionaryGUID, pages.PutVoid()),
                "OpenPageIfExists");
            const HRESULT present = pages->ContainsGUID(id);
            TESSARY_CHECK_HR(present, "OpenPageIfExists");
            if (present != S_OK) return S_FALSE;
        }
        ComPtr<IValueSerializerReader> page = OpenPage(pReader, id);
        // The class id stored in the page is not compared with the object's class; supplying a
        // matching object is up to the caller.
        TESSARY_CHECK_HR(serializable->DeserializeValue(page.Get()), "DeserializeValue");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT DeserializeNewElement(IValueSerializerReader* pReader, const GUID* id, const GUID& riid, void** ppv) {
    try {
        TESSARY_CHECK(pReader != nullptr, E_POINTER, "pReader");
        TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
        TESSARY_CHECK(id != nullptr, E_POINTER, "id");
        // The page carries its own class id, written by SerializeElement, so it can be read like a
        // whole reader from here on.
        ComPtr<IValueSerializerReader> page = OpenPage(pReader, id);
        CreateFromReader(page.Get(), riid, ppv, "qury");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

HRESULT SerializeCollectedElements(IValueSerializerWriter* pWriter, IEnumerator* pEnum) {
    return WalkCollectedElements<SerializeDirection>(pWriter, pEnum, "pEnum");
}

HRESULT SerializeCollectedElements(IValueSerializerWriter* pWriter, ICollection* pEnum) {
    return WalkCollectedElements<SerializeDirection>(pWriter, pEnum, "pEnum");
}

HRESULT SerializeCollectedElements(IValueSerializerWriter* pWriter, IDictionaryGUID* pCol) {
    return WalkCollectedElements<SerializeDirection>(pWriter, pCol, "pCol");
}

// The enumerator must deliver the objects to restore, since they are filled in place. For elements
// that depend on position, the order has to match the one used when writing.
HRESULT DeserializeCollectedElements(IValueSerializerReader* pReader, IEnumerator* pEnum) {
    return WalkCollectedElements<DeserializeDirection>(pReader, pEnum, "pEnum");
}

HRESULT DeserializeCollectedElements(IValueSerializerReader* pReader, ICollection* pEnum) {
    return WalkCollectedElements<DeserializeDirection>(pReader, pEnum, "pEnum");
}

HRESULT DeserializeCollectedElements(IValueSerializerReader* pReader, IDictionaryGUID* pCol) {
    return WalkCollectedElements<DeserializeDirection>(pReader, pCol, "pCol");
}

// Copies state by saving the source to an image in memory and loading that into the existing
// target. The source must write data the target can read; their classes are not compared.
HRESULT CopyViaValueSerializer(IUnknown* source, IUnknown* target, const GUID* contextId) {
    try {
        TESSARY_CHECK(source != nullptr, E_POINTER, "source");
        TESSARY_CHECK(target != nullptr, E_POINTER, "target");
        ComPtr<IDataStream> image;
        // The zero content id means none is stored. The context id is given to both the save and
        // the load, so both halves run under the same context.
        TESSARY_CHECK_HR(BinarySaveToObject(source, IID_IDataStream, image.PutVoid(), &GUID_Null, contextId),
                         "BinarySaveToObject");
        TESSARY_CHECK_HR(BinaryLoadFromObject(image.Get(), target, nullptr, contextId), "BinaryLoadFromObject");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

}  // namespace Orvane::Tessary
