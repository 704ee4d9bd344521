// The binary value serializer's front ends: the writer collects bundles, child pages and a
// class id per commit and has the back end encode one cluster each time; a finished child
// writer hands its page to its parent. The reader opens an object image, selects one
// cluster at a time and shows its bundles as value sets and its child pages as child
// readers.
//
// Reading is bounded: child pages nest at most BinMaxNestingDepth levels below the root,
// and a cluster may name only a class registered as serializable (IsSerializableClass), so
// that nothing else is ever created from the class id an image holds.
#pragma once

#include <cstdint>

#include "serialization/BinValueSerializerBackend.h"
#include "serialization/ValueSerializer.h"

namespace Orvane::Tessary {

class IBinWriteValueSerializer : public IValueSerializerWriter {
public:
    // Dumps the page (whole) or the pending cluster to standard error.
    virtual HRESULT DebugOutput(bool whole, uint32_t indent, uint32_t depth) = 0;
    virtual HRESULT GetBackend(const GUID& riid, void** ppv) = 0;
    // Makes a root writer over backend, or over the shared instance of backendClsid
    // (GUID_Null: CLSID_BinValueSerializerBackend).
    virtual HRESULT Create(const GUID* backendClsid, IUnknown* backend) = 0;
    // Makes a child of parent; level is the parent's commit count at this moment.
    virtual HRESULT CreateChild(IBinWriteValueSerializer* parent, const GUID* id, const GUID* arrangement,
                                int32_t level) = 0;
    virtual HRESULT AddChildPage(const GUID* id, int32_t level, IMemorySegment32* mem) = 0;
    virtual HRESULT GetChildPageMemHeap(TWinHeap** ppHeap) = 0;
    virtual HRESULT AddChildPageHeaped(const GUID* id, int32_t level, const void* data, int64_t size) = 0;
};
TESSARY_INTERFACE_ID(IBinWriteValueSerializer, "F7F9CE4E-57C7-4A57-9C93-F6856D01832F");

class IBinReadValueSerializer : public IValueSerializerReader {
public:
    // Dumps the page (whole) or the selected cluster to standard error.
    virtual HRESULT DebugOutput(bool whole, uint32_t indent, uint32_t depth) = 0;
    virtual HRESULT GetBackend(const GUID& riid, void** ppv) = 0;
    virtual HRESULT Create(const GUID* backendClsid, IUnknown* backend) = 0;
    // Makes a reader of the child page at data/size inside parent's image; source keeps
    // that memory alive.
    virtual HRESULT CreateChild(IBinReadValueSerializer* parent, const GUID* id, IUnknown* source, const void* data,
                                int64_t size) = 0;
    // Opens an object image: data/size when data is given (the caller keeps it alive, or
    // source does), else source's memory segment, or a copy of source's byte stream.
    virtual HRESULT Load(const GUID* id, IUnknown* source, const void* data, int64_t size) = 0;
};
TESSARY_INTERFACE_ID(IBinReadValueSerializer, "2ABA2C92-9AE3-4731-A334-BFC07CC1D494");

inline constexpr GUID CLSID_WriteBinValueSerializer = MakeGuid("3F7AE16C-3AE5-452D-81F7-A9F172C2791B");
inline constexpr GUID CLSID_ReadBinValueSerializer = MakeGuid("735E7B67-6753-432A-969E-55F5A39C21BD");

void LinkWriteBinValueSerializer();
void LinkReadBinValueSerializer();

// Child pages below the root that a reader opens, and a writer makes, at most.
inline constexpr int32_t BinMaxNestingDepth = 64;

// Creates a root writer over the back end class backendClsid (null or GUID_Null: the
// default) and stores it in *ppWriter, releasing what it held; on failure *ppWriter stays.
HRESULT CreateBinWriteValueSerializer(IBinWriteValueSerializer** ppWriter, const GUID* backendClsid);

// Classes whose objects may be created from a class id read from an image. The framework's
// serializable containers (value sets, GUID dictionaries, node lists) and the memory stream
// are listed from the start; AllowSerializableClass adds a class (it should be registered
// and answer IValueSerializable).
bool IsSerializableClass(const GUID& clsid);
void AllowSerializableClass(const GUID& clsid);
// Takes a class added by AllowSerializableClass off the list again.
void DisallowSerializableClass(const GUID& clsid);
// A new object of a serializable class, answered as riid; any other class id is refused
// with E_ACCESSDENIED before anything is created.
HRESULT CreateSerializableObject(const GUID& clsid, const GUID& riid, void** ppv);

}  // namespace Orvane::Tessary
