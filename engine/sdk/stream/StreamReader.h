// Read access to a data stream (T_QuillaneDataStream) held in caller memory.
//
// The reader trusts nothing but the stream's own header: the magic, the item count and every
// item's offset and size are checked against StreamSize before any payload is looked at, so
// that a damaged or patched stream is refused instead of read outside its bytes. Payloads lie
// at any byte offset; everything is read with memcpy.
//
// This file needs nothing but the public header, so test and benchmark tools can read streams
// with the same checks as the renderer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Quillane.h"

namespace Orvane::Quillane {

inline constexpr uint64_t kStreamHeaderSize = 32;
inline constexpr uint64_t kStreamItemSize = 32;
inline constexpr uint64_t kStreamFrameRecordSize = 48;
inline constexpr uint64_t kStreamMediaInfoSize = 36;
inline constexpr uint64_t kStreamSettingsBSize = 104;
inline constexpr uint64_t kStreamCameraIntrinsicSize = 160;
// Offset of the applied settings record in the settings payload.
inline constexpr uint64_t kStreamAppliedSettingsOffset = 52;

// A value of type T read from any byte address.
template <typename T>
T ReadStreamValue(const uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// A read-only view of a stream that checks its structure once:
// - the magic is QuillaneSigil_DataStream;
// - ItemCount is 1..999 and StreamSize is at least the header and item table and at most
//   QUILLANE_STREAM_MAX_BUFFER;
// - every item's payload starts at or after the item table and ends within StreamSize
//   (compared without overflow).
// Only when all of these hold are items looked up; the view reads the header and table only
// after the magic matched, and payloads only within StreamSize.
class StreamReader {
public:
    explicit StreamReader(const void* stream);

    bool IsValid() const { return problem_ == nullptr; }
    // What was wrong with the structure, or null.
    const char* Problem() const { return problem_; }
    uint64_t StreamSize() const { return streamSize_; }
    uint32_t ItemCount() const { return itemCount_; }

    // The payload of the last item with the key (the table is searched from its last entry to
    // its first); false for an invalid stream or a missing key.
    bool Find(const T_QuillaneGuid& key, const uint8_t** payload, uint64_t* size) const;

private:
    const uint8_t* base_;
    const char* problem_ = nullptr;
    uint64_t streamSize_ = 0;
    uint32_t itemCount_ = 0;
};

// A frame-matrix payload inside a stream: its record count and the records' bytes.
struct StreamFrameMatrices {
    const uint8_t* records = nullptr;
    int64_t count = 0;

    // Record i (0 <= i < count), copied out of the stream.
    T_QuillaneStreamFrameMatrix Record(int64_t i) const;
};

// Any frame-matrix payload; false when missing or not 8 + 48 x its own count bytes.
bool FindStreamFrameMatrices(const StreamReader& stream, const T_QuillaneGuid& key, StreamFrameMatrices* out);

// A payload of exactly sizeof(T) bytes copied out; false when missing or of another size.
template <typename T>
bool ReadStreamPayload(const StreamReader& stream, const T_QuillaneGuid& key, T* out) {
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
    if (!stream.Find(key, &payload, &size) || size != sizeof(T)) return false;
    *out = ReadStreamValue<T>(payload);
    return true;
}

}  // namespace Orvane::Quillane
