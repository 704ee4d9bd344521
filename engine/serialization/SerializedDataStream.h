// The serialized data stream: a GUID-keyed container of byte chunks in one flat,
// position-independent block (little-endian):
//
//   0   int64  StreamSize   total bytes, header included
//   8   int32  count        table entries
//   12  int32  reserved     0
//   16  32 x count entries  {GUID Key; int64 Offset (from the start); int64 Size}
//   ... chunk bytes, in table order, packed
//
// An empty container is 48 bytes (the header and one zeroed entry slot); in general
// size = 48 + 32 x max(n - 1, 0) + the chunk sizes. Keys need not be unique; lookups scan
// from the last entry, so the last chunk of a key wins. Tags with the key
// SerializedDataStreamKey_Skip are passed over everywhere as if absent.
#pragma once

#include <cstdint>

#include "runtime/Unknown.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stored integers are little-endian");

namespace Orvane::Tessary {

inline constexpr GUID SerializedDataStreamKey_Skip = MakeGuid("57546E93-B974-47AB-8106-3706480E6486");

// A caller's description of one chunk: Data null makes Size zero bytes.
struct SerializedDataStreamTag {
    GUID Key;
    int64_t Size;
    const void* Data;
};
static_assert(sizeof(SerializedDataStreamTag) == 32);

// Field offsets and limits of the format.
inline constexpr int64_t SerializedDataStreamHeaderSize = 16;
inline constexpr int64_t SerializedDataStreamEntrySize = 32;
inline constexpr int64_t SerializedDataStreamMinSize = 48;
inline constexpr int64_t SerializedDataStreamMaxSize = 8999999999LL;
inline constexpr int32_t SerializedDataStreamMaxCount = 9999999;
inline constexpr int64_t SerializedDataStreamMaxChunkSize = 4000000000LL;
inline constexpr int32_t SerializedDataStreamMaxTags = 10000000;

// The size a container built from the tags needs.
HRESULT CalcSerializedDataStreamSize(int64_t* pSize, const SerializedDataStreamTag* pTags, int32_t count);

// The size RebuildSerializedDataStream writes for the same arguments. pStream (may be null)
// must be a container whose StreamSize bytes are readable.
HRESULT RecalcSerializedDataStreamSize(const void* pStream, int64_t* pSize, const SerializedDataStreamTag* pInclTags,
                                       int32_t inclCount, const SerializedDataStreamTag* pExclTags,
                                       int32_t exclCount);

// Validates the chunk table of a container whose header the caller has checked and gives
// the size and entry count after including and excluding; every chunk of a key counts the
// way the rebuild writes it. Either out-pointer may be null.
HRESULT GetSerializedDataStreamInfo(int64_t* pSize, int32_t* pCount, const void* pStream,
                                    const SerializedDataStreamTag* pInclTags, int32_t inclCount,
                                    const SerializedDataStreamTag* pExclTags, int32_t exclCount);

// Writes a container into the caller's buffer; bytes after StreamSize stay untouched.
HRESULT BuildSerializedDataStream(void* pBuffer, int64_t bufferSize, const SerializedDataStreamTag* pTags,
                                  int32_t count);

// Writes a copy of pStream into pTargetBuffer with chunks replaced (include tags whose key is
// present), added (the other include tags, in reverse list order) or removed (exclude tags).
// Without a source it builds the include tags. Source and target must not overlap.
HRESULT RebuildSerializedDataStream(const void* pStream, void* pTargetBuffer, int64_t bufferSize,
                                    const SerializedDataStreamTag* pInclTags, int32_t inclCount,
                                    const SerializedDataStreamTag* pExclTags, int32_t exclCount);

// Where the last chunk of key lies inside a container of which available bytes are
// readable (StreamSize must not exceed it). E_NOT_FOUND quietly when absent. Either
// out-pointer may be null.
HRESULT GetSerializedDataStreamChunk(const void* pStream, int64_t available, const GUID& key, void** ppData,
                                     int64_t* pSize);

// S_OK when the container holds a chunk of key, S_FALSE when not, or the lookup's failure.
HRESULT ContainsSerializedDataStreamChunk(const void* pStream, int64_t available, const GUID& key);

// Little-endian field access at any alignment.
inline int64_t LoadInt64(const void* p) {
    int64_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline int32_t LoadInt32(const void* p) {
    int32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline GUID LoadGuid(const void* p) {
    GUID g;
    __builtin_memcpy(&g, p, sizeof g);
    return g;
}
inline void StoreInt64(void* p, int64_t v) { __builtin_memcpy(p, &v, sizeof v); }
inline void StoreInt32(void* p, int32_t v) { __builtin_memcpy(p, &v, sizeof v); }
inline void StoreGuid(void* p, const GUID& g) { __builtin_memcpy(p, &g, sizeof g); }

}  // namespace Orvane::Tessary
