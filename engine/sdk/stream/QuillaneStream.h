// The data stream (T_QuillaneDataStream): payload sizes of the keys the engine writes, the
// writer behind the data-stream exports, and the reader that the renderer uses.
//
// The reader trusts nothing but the stream's own header: the magic, the item count and every
// item's offset and size are checked against StreamSize before any payload is looked at, so
// that a damaged or patched stream is refused (0x80000008) instead of read outside its bytes.
// Payloads lie at any byte offset; everything is read with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/Guid.h"
#include "runtime/Status.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"

namespace Orvane::Quillane {

using Tessary::GUID;
using Tessary::HRESULT;

inline constexpr uint64_t kStreamHeaderSize = 32;
inline constexpr uint64_t kStreamItemSize = 32;
inline constexpr uint64_t kStreamFrameRecordSize = 48;
inline constexpr uint64_t kStreamMediaInfoSize = 36;
inline constexpr uint64_t kStreamSettingsBSize = 104;
inline constexpr uint64_t kStreamCameraIntrinsicSize = 160;
// Offset of the applied settings record in the settings payload.
inline constexpr uint64_t kStreamAppliedSettingsOffset = 52;

static_assert(sizeof(T_QuillaneDataStream) == kStreamHeaderSize);
static_assert(offsetof(T_QuillaneDataStream, StreamSize) == 16 && offsetof(T_QuillaneDataStream, ItemCount) == 24);
static_assert(sizeof(Item_Type) == kStreamItemSize);
static_assert(offsetof(Item_Type, Offset) == 16 && offsetof(Item_Type, Size) == 24);
static_assert(sizeof(T_QuillaneStreamTag) == 32);
static_assert(sizeof(T_QuillaneStreamFrameMatrix) == kStreamFrameRecordSize);
static_assert(sizeof(T_QuillaneStreamMediaInfo) == kStreamMediaInfoSize);
static_assert(offsetof(T_QuillaneStreamMediaInfo, PixelAspect) == 24 &&
              offsetof(T_QuillaneStreamMediaInfo, FrameCount) == 32);
static_assert(sizeof(T_QuillaneStreamSettingsB) == kStreamSettingsBSize);
static_assert(offsetof(T_QuillaneStreamSettingsB, Applied) == kStreamAppliedSettingsOffset);
static_assert(sizeof(T_QuillaneStreamCameraIntrinsic) == kStreamCameraIntrinsicSize);

// The stream keys and magic as framework GUIDs.
GUID ToGuid(const T_QuillaneGuid& g);

// Which of the engine's keys a GUID is.
enum class StreamKey : int32_t {
    Unknown = 0,
    SmoothFrameMatrix,
    RealFrameMatrix,
    MediaInfo,
    SettingsB,
    CameraIntrinsic
};
StreamKey ClassifyStreamKey(const GUID& key);
// "QuillaneStreamKey_MediaInfo" and the like; null for StreamKey::Unknown.
const char* StreamKeyName(StreamKey key);

// Records of the path's camera path (0 without a path).
int64_t StreamFrameCount(const T_GlobalMotionPath* gmp);
// The size of a frame-matrix payload of records records: 8 + 48 x records.
inline int64_t FrameMatrixPayloadSize(int64_t records) {
    return 8 + static_cast<int64_t>(kStreamFrameRecordSize) * records;
}
// The engine's payload size for a key (frame matrices for the path's records), -1 for a key
// it does not write.
int64_t EnginePayloadSize(StreamKey key, const T_GlobalMotionPath* gmp);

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
    bool Find(const GUID& key, const uint8_t** payload, uint64_t* size) const;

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

// Payload readers of the renderer. Each throws IException 0x80000008 with its own text
// ("QuillaneGetStreamMediaInfo", "QuillaneGetStreamSmoothFrameMatrix",
// "QuillaneGetStreamSettingsB") for an invalid stream, a missing key or a payload of another
// size (for the frame matrices: not 8 + 48 x its own count).
void QuillaneGetStreamMediaInfo(const StreamReader& stream, T_QuillaneStreamMediaInfo* out);
void QuillaneGetStreamSmoothFrameMatrix(const StreamReader& stream, StreamFrameMatrices* out);
void QuillaneGetStreamSettingsB(const StreamReader& stream, T_QuillaneStreamSettingsB* out);
// The two camera intrinsics; false (and the default intrinsic on both sides) when the stream
// has none of the right size. Never throws.
bool QuillaneGetStreamCameraIntrinsic(const StreamReader& stream, T_QuillaneStreamCameraIntrinsic* out);
// Any frame-matrix payload (false when missing or of the wrong size).
bool FindStreamFrameMatrices(const StreamReader& stream, const GUID& key, StreamFrameMatrices* out);

}  // namespace Orvane::Quillane
