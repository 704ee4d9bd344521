// The in-memory byte stream. A MemoryStream keeps its bytes in one memory segment and grows
// by re-allocating it (a quarter plus 64 bytes at a time, at most 8 MiB, or a fixed step),
// or is a view on bytes that another segment owns. It is also an opaque value of its bytes,
// a lockable, disposable, cloneable and comparable object, a memory segment over its
// written bytes and IValueSerializable.
//
// Invariant: position <= length <= capacity. Bytes between an old and a new length (from
// SetSize or a CopyFrom past the end) read as zeros. Negative sizes and indices are refused
// with E_INVALIDARG. A stream whose lock cannot be taken refuses the operation with E_FAIL.
#pragma once

#include <cstdint>

#include "runtime/MemorySegment.h"
#include "serialization/DataStream.h"

namespace Orvane::Tessary {

class IMemoryStream : public IDataStream {
public:
    // Gives the stream a new segment of max(initialSize, or the growth step when it is 0 or
    // less, 1024) bytes, from pAllocator or, without one, the shared allocator; a positive
    // growBy becomes the fixed growth step. Once created: E_ACCESSDENIED "Already created".
    virtual HRESULT Create1(IMemoryAllocator32* pAllocator, int64_t initialSize, int64_t growBy) = 0;
    // Makes the stream a view on size bytes (the whole segment for a negative size) from
    // startIndex of pSegm; flags 3 when writable, else 0x11. A view without an allocator
    // cannot grow.
    virtual HRESULT Open1(IMemorySegment32* pSegm, int64_t startIndex, int64_t size, bool writable) = 0;
    // flags become (flags AND mask) OR (old AND NOT mask).
    virtual HRESULT SetAccessFlags(int32_t flags, int32_t mask) = 0;
};
TESSARY_INTERFACE_ID(IMemoryStream, "E7DDF588-12E3-4082-A246-E4BF518D2B26");

inline constexpr GUID CLSID_MemoryStream = MakeGuid("34A47794-2B00-4437-BFBA-1C2BFC325ADD");

void LinkMemoryStream();

// A new MemoryStream (not created yet) with one reference for the caller.
HRESULT CreateMemoryStream(IMemoryStream** out);

namespace Testing {
// Makes the next count lock attempts of memory streams fail, as a mutex that cannot be
// taken would. For tests of that failure path only.
void FailMemoryStreamLocks(int32_t count);
}  // namespace Testing

}  // namespace Orvane::Tessary
