// Large aligned byte buffers: the allocator and the segments that own its blocks.
#pragma once

#include <cstdint>

#include "runtime/Object.h"

namespace Orvane::Tessary {

// Blocks are described by two address and size pairs: the physical pair for the allocation itself
// and a second pair for the usable bytes within it.
class IMemoryAllocator32 : public IUnknown {
public:
    virtual HRESULT AllocMemorySegment32(int64_t byteSize, int64_t alignment, int32_t flags, const GUID& riid,
                                         void** ppv) = 0;
    virtual HRESULT GetMemoryStatistics(int64_t* outstandingBytes, int64_t* outstandingBlocks,
                                        int64_t* peakOutstandingBlocks, int64_t* smallestPhysicalSize,
                                        int64_t* largestPhysicalSize) = 0;
    // Takes the physical pair, so whoever holds a block must keep that pair as well as the usable
    // address.
    virtual HRESULT FreeMemoryBlock(void* physicalAddress, int64_t physicalSize) = 0;
    // Hands out the bare block with both pairs and no owning object; the caller has to return it
    // through FreeMemoryBlock.
    virtual HRESULT AllocMemoryBlock(int64_t byteSize, int64_t alignment, int32_t flags, void** ppPhyAddr,
                                     int64_t* pPhySize, void** ppAddr, int64_t* pSize) = 0;
};
TESSARY_INTERFACE_ID(IMemoryAllocator32, "6E1E677D-BF13-4E38-A122-EFDE38DE07D6");

// Adds no methods; its own interface id lets a client query for this kind of allocator.
class ICommonMemoryAllocator32 : public IMemoryAllocator32 {};
TESSARY_INTERFACE_ID(ICommonMemoryAllocator32, "CF562E66-2879-44D6-921E-6B66B9BB935D");

class IMemorySegment32 : public IUnknown {
public:
    // Reports a single address and size, without the allocator or the physical pair.
    virtual HRESULT GetSegm32(void** ppAddr, int64_t* pSize) = 0;
};
TESSARY_INTERFACE_ID(IMemorySegment32, "42B250EE-A9B9-4127-BCDD-0E0CD9153D20");

class ICommonMemorySegment32 : public IMemorySegment32 {
public:
    // Passes the allocator together with both pairs, which is everything a later FreeMemoryBlock
    // call needs.
    virtual HRESULT Attach32(IMemoryAllocator32* pAllocator, void* physicalAddress, int64_t physicalSize,
                             void* address, int64_t size) = 0;
    virtual HRESULT GetAllocator32(IMemoryAllocator32** ppAllocator) = 0;
};
TESSARY_INTERFACE_ID(ICommonMemorySegment32, "107479FF-8D21-456B-9BF1-45199F3E478F");

inline constexpr GUID CLSID_CommonMemoryAllocator32 = MakeGuid("5A758B5D-A34D-4D8C-A897-086D640D167A");
inline constexpr GUID CLSID_CommonMemorySegment32 = MakeGuid("101D80BB-26BF-4C6A-A6F0-DEA612C18F03");

// Flag of AllocMemorySegment32 / AllocMemoryBlock: zero the usable bytes.
inline constexpr int32_t MemoryFlag_Zero = 1;

void LinkCommonMemoryAllocator32();
void LinkCommonMemorySegment32();

}  // namespace Orvane::Tessary
