// The data stream (T_QuillaneDataStream): payload sizes of the keys the engine writes, the
// writer behind the data-stream exports, and the renderer's payload readers on top of the
// checked StreamReader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/Guid.h"
#include "runtime/Status.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"
#include "sdk/stream/StreamReader.h"

namespace Orvane::Quillane {

using Tessary::GUID;
using Tessary::HRESULT;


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

// ---- Behind the data-stream exports ---------------------------------------------------------
// The tag and buffer pointers are checked by the exports. Failures throw IException located
// in module kDataStreamModule at the export they serve.

inline constexpr const char* kDataStreamModule = "QuillaneDataStream";

// Copies count tags into targetTags, with the engine's payload size (and no data) for every
// key it writes. E_INVALIDARG "count" for a count outside 1..999, "pSourceTags[i].Size" for a
// negative size of another key (nothing is written then).
void GetDataStreamTag(const T_GlobalMotionPath* gmp, const T_QuillaneStreamTag* sourceTags,
                      T_QuillaneStreamTag* targetTags, int32_t count);
// 32 + 32 x count + the sum of the tags' sizes. E_INVALIDARG for a bad count, a negative
// size or a sum that int64 cannot hold.
uint64_t CalcDataStreamSize(const T_QuillaneStreamTag* tags, int32_t count);
// Writes the stream of the tags into buffer. Throws E_INVALIDARG for a bad count or buffer
// size, a buffer too small, a negative size or a known key whose size is not the engine's;
// answers E_FAIL for a null or repeated key.
HRESULT BuildDataStream(const T_GlobalMotionPath* gmp, T_QuillaneDataStream* buffer, uint64_t bufferSize,
                        const T_QuillaneStreamTag* tags, int32_t count);

}  // namespace Orvane::Quillane
