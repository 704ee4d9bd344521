// Sizing, building, rebuilding and searching serialized data streams.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "serialization/SerializedDataStream.h"

namespace Orvane::Tessary {

namespace {

// Calc and Recalc refuse a total at or above this bound, while Build refuses only a bufferSize
// above it, so a size that Calc accepts also passes Build's upper limit.
constexpr int64_t kTooLarge = 9000000000LL;

// Used as a temporary inside a trace call: the temporary lives until the end of the full
// expression, so its text pointer stays valid while the message is formatted.
struct GuidText {
    explicit GuidText(const GUID& g) { GuidToString(text, g, true); }
    char text[40];
};

// SerializedDataStreamMinSize already has room for the first entry, so only further entries add 32
// bytes each. Three entries give the minimum plus 64; zero and one entry both give the bare
// minimum.
int64_t HeaderAreaSize(int64_t count) { return SerializedDataStreamMinSize + 32 * std::max<int64_t>(count - 1, 0); }

// a + b, held at INT64_MAX instead of wrapping (both non-negative).
int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

const uint8_t* EntryAt(const void* stream, int64_t index) {
    return static_cast<const uint8_t*>(stream) + SerializedDataStreamHeaderSize + index * SerializedDataStreamEntrySize;
}

// In-memory copy of one 32-byte table entry: the key at byte 0, the offset at 16, the size at 24.
// The offset counts from the start of the stream, not from the end of the table.
struct Entry {
    GUID key;
    int64_t offset;
    int64_t size;
};

Entry ReadEntry(const void* stream, int64_t index) {
    const uint8_t* e = EntryAt(stream, index);
    return Entry{LoadGuid(e), LoadInt64(e + 16), LoadInt64(e + 24)};
}

// Does no bounds check; the caller must have reserved the slot through HeaderAreaSize before
// writing index.
void WriteEntry(void* stream, int64_t index, const GUID& key, int64_t offset, int64_t size) {
    uint8_t* e = static_cast<uint8_t*>(stream) + SerializedDataStreamHeaderSize + index * SerializedDataStreamEntrySize;
    StoreGuid(e, key);
    StoreInt64(e + 16, offset);
    StoreInt64(e + 24, size);
}

// The offset is compared with streamSize before the subtraction, so streamSize - e.offset cannot
// go negative, and offset plus size is never formed, where it might overflow. With streamSize 200
// and offset 150, size 50 passes and 51 fails. An empty chunk may sit exactly at the stream's end.
bool EntryValid(const Entry& e, int64_t streamSize) {
    return e.size >= 0 && e.offset >= SerializedDataStreamHeaderSize && e.offset <= streamSize &&
           e.size <= streamSize - e.offset;
}

HRESULT ReportInvalidEntry(int64_t index, const Entry& e) {
    TESSARY_TRACE(DebugLevel_Error, "Chunks[%d] Size:%lld Offset:%lld invalid key:%s\n", static_cast<int32_t>(index),
                  static_cast<long long>(e.size), static_cast<long long>(e.offset), GuidText(e.key).text);
    return E_INVALIDARG;
}

// Header checks shared by the functions that read a container.
void CheckHeader(const void* stream, int64_t available) {
    // Reads the first 8 bytes before any check, so the caller must know that the header is
    // readable. Callers without a known length pass INT64_MAX, which leaves only the stream's own
    // size field as the bound.
    const int64_t streamSize = LoadInt64(stream);
    if (streamSize < SerializedDataStreamMinSize || streamSize > SerializedDataStreamMaxSize || streamSize > available)
        TESSARY_THROW(E_INVALIDARG, "StreamSize");
    const int32_t count = LoadInt32(static_cast<const uint8_t*>(stream) + 8);
    // Dividing the room after the header by the entry size proves that the whole entry table lies
    // inside the stream, without a product that could overflow.
    if (count < 0 || count > SerializedDataStreamMaxCount ||
        count > (streamSize - SerializedDataStreamHeaderSize) / SerializedDataStreamEntrySize)
        TESSARY_THROW(E_INVALIDARG, "count");
}

// Tags with this key are placeholders: the functions here pass over them without counting them or
// checking their Size.
bool IsSkip(const GUID& key) { return key == SerializedDataStreamKey_Skip; }

// Include tags by key: the index of the last tag of each key.
std::map<GUID, int32_t, GuidLess> LastTagByKey(const SerializedDataStreamTag* tags, int32_t count) {
    std::map<GUID, int32_t, GuidLess> byKey;
    // Ascending order matters: a later tag overwrites the index of an earlier one with the same
    // key.
    for (int32_t i = 0; i < count; ++i)
        if (!IsSkip(tags[i].Key)) byKey[tags[i].Key] = i;
    return byKey;
}

}  // namespace

// Adds up the chunk sizes and the entry table for a stream built from these tags alone. Two tags
// of 100 and 50 bytes give the minimum size plus 150 plus 32. Oversized chunks only raise a
// warning here, whereas Build refuses them.
HRESULT CalcSerializedDataStreamSize(int64_t* pSize, const SerializedDataStreamTag* pTags, int32_t count) {
    try {
        TESSARY_CHECK_POINTER(pSize);
        TESSARY_CHECK_POINTER(pTags);
        // The unsigned comparison rejects negative counts too: -1 becomes 4294967295.
        if (static_cast<uint32_t>(count) > static_cast<uint32_t>(SerializedDataStreamMaxTags))
            TESSARY_THROW(E_INVALIDARG, "count");
        int64_t size = SerializedDataStreamMinSize;
        int64_t counted = 0;
        for (int32_t i = 0; i < count; ++i) {
            const SerializedDataStreamTag& tag = pTags[i];
            if (IsSkip(tag.Key)) continue;
            if (tag.Size < 0) TESSARY_THROW(E_INVALIDARG, "Negative pTags[i].Size");
            if (tag.Size == 0) TESSARY_TRACE(DebugLevel_Warning, "pTags[%d].Size == 0 for %s\n", i, GuidText(tag.Key).text);
            if (tag.Size > SerializedDataStreamMaxChunkSize)
                TESSARY_TRACE(DebugLevel_Warning, "pTags[%d].Size %lld extrem for %s\n", i,
                              static_cast<long long>(tag.Size), GuidText(tag.Key).text);
            ++counted;
            size = SaturatingAdd(size, tag.Size);
        }
        // The guard keeps an empty list at the minimum size; without it the term would be 32 * -1.
        if (counted > 0) size = SaturatingAdd(size, 32 * (counted - 1));
        *pSize = size;
        // *pSize is already set at this point, so a caller that gets this error can still see the
        // computed total.
        if (size >= kTooLarge) TESSARY_THROW(E_INVALIDARG, "Too Large Stream Size");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Predicts the size and chunk count that a rebuild with the same tags would produce, without
// writing a stream. Size and count are taken from the header as they stand, so the header must
// have passed CheckHeader first, as Recalc and Rebuild ensure. Either output pointer may be null.
HRESULT GetSerializedDataStreamInfo(int64_t* pSize, int32_t* pCount, const void* pStream,
                                    const SerializedDataStreamTag* pInclTags, int32_t inclCount,
                                    const SerializedDataStreamTag* pExclTags, int32_t exclCount) {
    try {
        TESSARY_CHECK_POINTER(pStream);
        if (!pInclTags) inclCount = 0;
        if (!pExclTags) exclCount = 0;
        const int64_t streamSize = LoadInt64(pStream);
        const int32_t count = LoadInt32(static_cast<const uint8_t*>(pStream) + 8);

        // Every entry is validated before a result is computed, and Rebuild relies on this when it
        // copies chunks by their stored offsets. The index is signed, so a count of 0 starts at -1
        // and skips the loop.
        for (int64_t i = count - 1; i >= 0; --i) {
            const Entry e = ReadEntry(pStream, i);
            if (!EntryValid(e, streamSize)) return ReportInvalidEntry(i, e);
        }

        const auto included = LastTagByKey(pInclTags, inclCount);
        for (int32_t i = inclCount - 1; i >= 0; --i) {
            const SerializedDataStreamTag& tag = pInclTags[i];
            if (IsSkip(tag.Key)) continue;
            if (tag.Size < 0) TESSARY_THROW(E_INVALIDARG, "Negative pInclTags[i].Size");
            if (tag.Size > SerializedDataStreamMaxChunkSize)
                TESSARY_TRACE(DebugLevel_Warning, "pInclTags[%d].Size %lld extrem for %s\n", i,
                              static_cast<long long>(tag.Size), GuidText(tag.Key).text);
        }
        std::set<GUID, GuidLess> excluded;
        for (int32_t i = exclCount - 1; i >= 0; --i) {
            const GUID& key = pExclTags[i].Key;
            if (IsSkip(key)) continue;
            // Inclusion wins over exclusion. Rebuild applies the same precedence, which keeps its
            // chunk count equal to the one predicted here.
            if (included.count(key)) {
                TESSARY_TRACE(DebugLevel_Warning,
                              "Tag in Exclude and Include List, exclude will be ignored: Excl-Index:%d Key:%s\n", i,
                              GuidText(key).text);
                continue;
            }
            excluded.insert(key);
        }

        // The same walk as the rebuild: every chunk of an included key takes the tag's size,
        // every chunk of an excluded key is dropped, the rest keep their own size.
        int64_t n = 0;
        int64_t bytes = 0;
        std::set<GUID, GuidLess> present;
        // Example: the stream holds A=10, B=20 and C=30, the include tags are B=5 and D=7, and C
        // is excluded. This walk counts A and B with 15 bytes, the next loop adds D, and the
        // result is 3 chunks, 22 bytes and a table for three entries.
        for (int64_t i = 0; i < count; ++i) {
            const Entry e = ReadEntry(pStream, i);
            if (auto it = included.find(e.key); it != included.end()) {
                present.insert(e.key);
                bytes = SaturatingAdd(bytes, pInclTags[it->second].Size);
                ++n;
            } else if (!excluded.count(e.key)) {
                bytes = SaturatingAdd(bytes, e.size);
                ++n;
            }
        }
        // Included keys that matched no chunk in the stream become additional chunks.
        for (int32_t i = 0; i < inclCount; ++i) {
            const SerializedDataStreamTag& tag = pInclTags[i];
            if (IsSkip(tag.Key) || present.count(tag.Key)) continue;
            bytes = SaturatingAdd(bytes, tag.Size);
            ++n;
        }
        if (pSize) *pSize = SaturatingAdd(HeaderAreaSize(n), bytes);
        if (pCount) *pCount = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Chooses the calculation by input: an existing stream is measured with its changes applied, a
// null stream is sized from the include tags alone, and with neither the result is the minimum
// size. Exclude tags have no effect without a stream.
HRESULT RecalcSerializedDataStreamSize(const void* pStream, int64_t* pSize, const SerializedDataStreamTag* pInclTags,
                                       int32_t inclCount, const SerializedDataStreamTag* pExclTags,
                                       int32_t exclCount) {
    try {
        TESSARY_CHECK_POINTER(pSize);
        // A count is checked only when its array is given, because a null array is treated as
        // empty whatever its count says.
        if (pInclTags && static_cast<uint32_t>(inclCount) > static_cast<uint32_t>(SerializedDataStreamMaxTags))
            TESSARY_THROW(E_INVALIDARG, "inclCount");
        if (pExclTags && static_cast<uint32_t>(exclCount) > static_cast<uint32_t>(SerializedDataStreamMaxTags))
            TESSARY_THROW(E_INVALIDARG, "exclCount");
        int64_t size = SerializedDataStreamMinSize;
        if (pStream) {
            CheckHeader(pStream, INT64_MAX);
            TESSARY_CHECK_HR(
                GetSerializedDataStreamInfo(&size, nullptr, pStream, pInclTags, inclCount, pExclTags, exclCount),
                "GetSerializedDataStreamInfo");
        } else if (pInclTags && inclCount > 0) {
            TESSARY_CHECK_HR(CalcSerializedDataStreamSize(&size, pInclTags, inclCount), "CalcSerializedDataStreamSize");
        }
        *pSize = size;
        if (size >= kTooLarge) TESSARY_THROW(E_INVALIDARG, "Too Large Stream Size");
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Works in two passes: the first counts the usable tags, which fixes where chunk data begins, and
// the second copies data and fills the table in tag order. bufferSize may exceed what is needed;
// the stored stream size is the number of bytes used.
HRESULT BuildSerializedDataStream(void* pBuffer, int64_t bufferSize, const SerializedDataStreamTag* pTags,
                                  int32_t count) {
    try {
        TESSARY_CHECK_POINTER(pBuffer);
        TESSARY_CHECK_POINTER(pTags);
        if (static_cast<uint32_t>(count) >= static_cast<uint32_t>(SerializedDataStreamMaxTags))
            TESSARY_THROW(E_INVALIDARG, "count");
        int64_t n = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (IsSkip(pTags[i].Key)) continue;
            if (pTags[i].Key == GUID_Null) {
                TESSARY_TRACE(DebugLevel_Error, "pTags[%d].Key == GUID_Null\n", i);
                return E_INVALIDARG;
            }
            ++n;
        }
        const int64_t h = HeaderAreaSize(n);
        if (bufferSize > kTooLarge || bufferSize < h) TESSARY_THROW(E_INVALIDARG, "bufferSize");

        uint8_t* out = static_cast<uint8_t*>(pBuffer);
        // Clears the header fields as well as the table. They are filled in last, so a failure in
        // the second pass leaves a stream size of 0, which CheckHeader rejects. With no tags, the
        // one reserved entry stays zero.
        std::memset(out, 0, static_cast<size_t>(h));
        int64_t p = h;
        int64_t j = 0;
        for (int32_t i = 0; i < count; ++i) {
            const SerializedDataStreamTag& tag = pTags[i];
            if (IsSkip(tag.Key)) continue;
            // The unsigned comparison catches negative sizes together with oversized ones, which
            // the room check and the size_t casts below depend on.
            if (static_cast<uint64_t>(tag.Size) > static_cast<uint64_t>(SerializedDataStreamMaxChunkSize)) {
                TESSARY_TRACE(DebugLevel_Error, "pTags[%d].Size %lld invalid for %s\n", i,
                              static_cast<long long>(tag.Size), GuidText(tag.Key).text);
                return E_INVALIDARG;
            }
            // p never exceeds bufferSize, so the difference is never negative. With 10 bytes left,
            // a 10-byte chunk fits, and an empty chunk can still follow it.
            if (tag.Size > bufferSize - p) TESSARY_THROW(E_INVALIDARG, "bufferSize too small");
            if (tag.Size > 0) {
                // A null Data pointer with a positive Size reserves a zero-filled chunk.
                if (tag.Data)
                    std::memcpy(out + p, tag.Data, static_cast<size_t>(tag.Size));
                else
                    std::memset(out + p, 0, static_cast<size_t>(tag.Size));
            }
            WriteEntry(out, j, tag.Key, p, tag.Size);
            p += tag.Size;
            ++j;
        }
        StoreInt64(out, p);
        StoreInt32(out + 8, static_cast<int32_t>(n));
        StoreInt32(out + 12, 0);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Writes a changed copy of the stream into a separate buffer. Chunks with an included key are
// replaced in place, excluded ones are dropped, the rest are copied in their order, and included
// keys not found in the stream are appended. Without a source stream this is a plain build from
// the include tags.
HRESULT RebuildSerializedDataStream(const void* pStream, void* pTargetBuffer, int64_t bufferSize,
                                    const SerializedDataStreamTag* pInclTags, int32_t inclCount,
                                    const SerializedDataStreamTag* pExclTags, int32_t exclCount) {
    try {
        TESSARY_CHECK_POINTER(pTargetBuffer);
        if (pInclTags && static_cast<uint32_t>(inclCount) > static_cast<uint32_t>(SerializedDataStreamMaxTags))
            TESSARY_THROW(E_INVALIDARG, "inclCount");
        if (pExclTags && static_cast<uint32_t>(exclCount) > static_cast<uint32_t>(SerializedDataStreamMaxTags))
            TESSARY_THROW(E_INVALIDARG, "exclCount");
        if (!pInclTags) inclCount = 0;
        if (!pExclTags) exclCount = 0;
        if (!pStream) {
            // Build refuses a null tag pointer, so an empty include list needs a real object to
            // point at; inclCount is 0 then, and it is not read.
            static const SerializedDataStreamTag kNone{};
            TESSARY_CHECK_HR(BuildSerializedDataStream(pTargetBuffer, bufferSize, pInclTags ? pInclTags : &kNone,
                                                       inclCount),
                             "BuildSerializedDataStream");
            return S_OK;
        }
        CheckHeader(pStream, INT64_MAX);
        const int64_t streamSize = LoadInt64(pStream);
        const auto src = reinterpret_cast<uintptr_t>(pStream);
        const auto dst = reinterpret_cast<uintptr_t>(pTargetBuffer);
        // Any overlap is refused, not just equal pointers, since the target is written while the
        // source is still being read. Ranges that only touch are fine: a 100-byte source at 1000
        // allows a target at 1100 but not at 1099.
        if (bufferSize > 0 && src < dst + static_cast<uint64_t>(bufferSize) && dst < src + static_cast<uint64_t>(streamSize))
            TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "pStream == pTargetBuffer");

        int64_t predicted = 0;
        int32_t n = 0;
        TESSARY_CHECK_HR(GetSerializedDataStreamInfo(&predicted, &n, pStream, pInclTags, inclCount, pExclTags, exclCount),
                         "GetSerializedDataStreamInfo");
        // The table size must be known before the first chunk is placed, because data starts right
        // behind it; n comes from the prediction above.
        const int64_t h = HeaderAreaSize(n);
        // The header area is zeroed only once it is known to fit.
        if (bufferSize < h) TESSARY_THROW(E_INVALIDARG, "bufferSize");

        // Maps each included key to its only tag. A repeated key is an error here, as it would
        // leave open which data replaces the chunk.
        std::map<GUID, int32_t, GuidLess> firstIndex;
        for (int32_t i = 0; i < inclCount; ++i) {
            const GUID& key = pInclTags[i].Key;
            if (IsSkip(key)) continue;
            if (key == GUID_Null) {
                TESSARY_TRACE(DebugLevel_Error, "pInclTags[%d].Key == GUID_Null\n", i);
                return E_INVALIDARG;
            }
            auto [it, inserted] = firstIndex.emplace(key, i);
            if (!inserted) {
                TESSARY_TRACE(DebugLevel_Error, "pInclTags[%d].Key == pInclTags[%d].Key for %s\n", it->second, i,
                              GuidText(key).text);
                return E_INVALIDARG;
            }
        }
        // Sizes are checked for the whole list before the target is touched, so a bad tag leaves
        // the buffer unchanged.
        for (int32_t i = 0; i < inclCount; ++i) {
            const SerializedDataStreamTag& tag = pInclTags[i];
            if (IsSkip(tag.Key)) continue;
            if (static_cast<uint64_t>(tag.Size) > static_cast<uint64_t>(SerializedDataStreamMaxChunkSize)) {
                TESSARY_TRACE(DebugLevel_Error, "pInclTags[%d].Size %lld invalid for %s\n", i,
                              static_cast<long long>(tag.Size), GuidText(tag.Key).text);
                return E_INVALIDARG;
            }
        }

        std::set<GUID, GuidLess> excluded;
        for (int32_t i = 0; i < exclCount; ++i)
            if (!IsSkip(pExclTags[i].Key) && !firstIndex.count(pExclTags[i].Key)) excluded.insert(pExclTags[i].Key);

        uint8_t* out = static_cast<uint8_t*>(pTargetBuffer);
        const uint8_t* in = static_cast<const uint8_t*>(pStream);
        std::memset(out, 0, static_cast<size_t>(h));
        int64_t p = h;
        int64_t j = 0;
        // Appends one chunk at p and its entry at j. Sizes must be non-negative on arrival: tag
        // sizes were checked above, stream sizes by GetSerializedDataStreamInfo.
        auto put = [&](const GUID& key, const void* data, int64_t size) {
            // Stops an entry from being written past the reserved table into chunk data. The limit
            // is at least 1 because the header area has room for one entry even when n is 0.
            if (j >= std::max<int64_t>(n, 1)) TESSARY_THROW(E_UNEXPECTED, "count");
            if (size > bufferSize - p) TESSARY_THROW(E_INVALIDARG, "bufferSize too small");
            if (size > 0) {
                if (data)
                    std::memcpy(out + p, data, static_cast<size_t>(size));
                else
                    std::memset(out + p, 0, static_cast<size_t>(size));
            }
            WriteEntry(out, j, key, p, size);
            p += size;
            ++j;
        };

        const int32_t count = LoadInt32(in + 8);
        std::set<GUID, GuidLess> present;
        for (int32_t i = 0; i < count; ++i) {
            const Entry e = ReadEntry(pStream, i);
            // If the stream holds several chunks with this key, each of them receives the tag's
            // data.
            if (auto it = firstIndex.find(e.key); it != firstIndex.end()) {
                present.insert(e.key);
                put(e.key, pInclTags[it->second].Data, pInclTags[it->second].Size);
            } else if (!excluded.count(e.key)) {
                put(e.key, in + e.offset, e.size);
            }
        }
        // Runs backwards, so new chunks are appended in reverse tag order: absent keys X, Y end up
        // as Y, X. Build, by contrast, keeps tag order.
        for (int32_t i = inclCount - 1; i >= 0; --i) {
            const SerializedDataStreamTag& tag = pInclTags[i];
            if (IsSkip(tag.Key) || present.count(tag.Key)) continue;
            put(tag.Key, tag.Data, tag.Size);
        }
        // The header is completed only after the last chunk is in place; until then its size field
        // is 0 from the clearing above.
        StoreInt64(out, p);
        StoreInt32(out + 8, static_cast<int32_t>(j));
        StoreInt32(out + 12, 0);
        return S_OK;
    }
    TESSARY_CATCH_RETURN
}

// Searches from the last entry to the first, so the last of several chunks with the same key is
// found. Entries are validated as they are visited, and a bad one ends the search with
// E_INVALIDARG. The outputs are set only on a match.
HRESULT GetSerializedDataStreamChunk(const void* pStream, int64_t available, const GUID& key, void** ppData,
                                     int64_t* pSize) {
    try {
        TESSARY_CHECK_POINTER(pStream);
        // The header must lie within the available bytes before CheckHeader reads from it.
        if (available < SerializedDataStreamHeaderSize) TESSARY_THROW(E_INVALIDARG, "StreamSize");
        CheckHeader(pStream, available);
        const int64_t streamSize = LoadInt64(pStream);
        const int32_t count = LoadInt32(static_cast<const uint8_t*>(pStream) + 8);
        for (int64_t i = count - 1; i >= 0; --i) {
            const Entry e = ReadEntry(pStream, i);
            if (!EntryValid(e, streamSize)) return ReportInvalidEntry(i, e);
            if (e.key != key) continue;
            // The result points into the caller's stream and is not a copy, so it is valid only as
            // long as that memory. Writing through it changes the stream, despite the const
            // parameter.
            if (ppData) *ppData = const_cast<uint8_t*>(static_cast<const uint8_t*>(pStream) + e.offset);
            if (pSize) *pSize = e.size;
            return S_OK;
        }
        return E_NOT_FOUND;
    }
    TESSARY_CATCH_RETURN
}

// Absence is reported as S_FALSE, which is a success code, so callers must compare with S_OK
// rather than use SUCCEEDED. Errors from a malformed stream are passed through.
HRESULT ContainsSerializedDataStreamChunk(const void* pStream, int64_t available, const GUID& key) {
    const HRESULT hr = GetSerializedDataStreamChunk(pStream, available, key, nullptr, nullptr);
    if (hr == E_NOT_FOUND) return S_FALSE;
    return hr;
}

}  // namespace Orvane::Tessary
