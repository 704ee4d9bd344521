// The global motion path (GMP): the analysis of one clip, created by QuillaneCreateGmp for a
// number of frames (doubled for a field-based clip) and freed by QuillaneDeleteGmp.
#pragma once

#include <cstdint>

#include "runtime/Status.h"
#include "sdk/path/MotionModel.h"
#include "Quillane.h"

namespace Orvane::Quillane {

// Frame records of one path: one zeroed allocation holding this header, Count + 1 motion
// records (index Count is a spare past the last frame) and Count + 1 attachment pointers.
struct FrameRecordArray {
    T_FrameMotion* Records;
    void** Attachments;  // plain allocations (EngineAlloc), freed with the array
    int32_t Count;
};

// {count, pointers}: both zeroed allocations; freeing frees every non-null element (last
// first), then the array and the record.
struct PointerList {
    int32_t Count;
    void** Elements;
};

// The analyser that the first scan attaches to a path.
class IGmpAnalyser {
public:
    virtual void Release() = 0;
    // The path's analysed records moved k places towards the end.
    virtual void FramesShifted(int32_t k) = 0;

protected:
    ~IGmpAnalyser() = default;
};

// GMP flags.
inline constexpr int32_t GmpFlag_Fields = 0x1;
inline constexpr int32_t GmpFlag_SecondMode = 0x2;

inline constexpr int32_t kCameraIntrinsicLevels = 4;

struct GmpMediaInfo {
    int32_t FieldOrder;
    int32_t Flags;  // GmpFlag_*
    int32_t Width;
    int32_t Height;  // doubled for field input
    float PixelAspect;  // doubled like the height
    float FrameRate;
};

}  // namespace Orvane::Quillane

struct T_GlobalMotionPath {
    // The analysed motion (current and owner pointer, both set at creation).
    Orvane::Quillane::FrameRecordArray* AnalysedMotion;
    Orvane::Quillane::FrameRecordArray* AnalysedMotionOwner;
    // The real camera path: the accumulated analysed motion as correction transforms.
    Orvane::Quillane::FrameRecordArray* RealPath;
    // Frames that the last smoothing covered (0 forces a new smoothing).
    int32_t SmoothedFrameCount;
    // The smoothed camera path with border offsets and zoom.
    Orvane::Quillane::FrameRecordArray* CameraPath;
    // One zeroed entry of four words per frame.
    int32_t (*Offsets)[4];
    float PathExtent[4];   // min x, min y, max x, max y of the camera path's border offsets
    float ZoomSummary[3];  // largest, smallest and mean frame zoom
    void* CurrentAttachment;  // point list of the frame being analysed
    Orvane::Quillane::IGmpAnalyser* Analyser;
    Orvane::Quillane::PointerList* AttachmentList;  // per-frame track lists
    int32_t MapWidth;
    int32_t MapHeight;
    // The number of analysed frames is this value plus one, capped at the frame count.
    int32_t LastAnalysedFrame;
    Orvane::Quillane::GmpMediaInfo Media;
    // Frame size of the first scan (Media's width and height then), 0 before it: every later
    // scan of the path must have it.
    int32_t ScanFrameWidth;
    int32_t ScanFrameHeight;
    int32_t SmoothMapHeight;
    int32_t LeadInFrames;
    int32_t LeadOutFrames;
    float LeadInPeak[11];
    float LeadOutPeak[11];
    float BorderMargins[3];  // horizontal and vertical translation margins, roll margin
    // 0 source camera, 1 target camera (both set by the caller), 2 the source description
    // that the analysis uses, 3 the target description of the last finishing.
    T_CameraIntrinsic Intrinsic[Orvane::Quillane::kCameraIntrinsicLevels];
};

namespace Orvane::Quillane {

// A zeroed path for n records with the default intrinsics, or null when memory runs out.
T_GlobalMotionPath* CreateGlobalMotionPath(int32_t n);
void FreeGlobalMotionPath(T_GlobalMotionPath* gmp);

FrameRecordArray* CreateFrameRecordArray(int32_t n);
void FreeFrameRecordArray(FrameRecordArray* array);
PointerList* CreatePointerList(int32_t count);
void FreePointerList(PointerList* list);

// Moves the analysed records and their attachments k places towards the end, freeing
// those pushed out; the analyser is told, the analysed-frame value grows by k and the
// attachment list moves the same way.
void ShiftFrameRecords(T_GlobalMotionPath* gmp, int32_t k);

// ---- Behind the path exports (QuillaneCreateGmp, QuillaneGetGmpValue, QuillaneSetGmpValue)
// Their diagnostics are located at the export they serve.

// A path for numOfFrames frames (twice as many records with QUILLANE_GMP_FIELDS). Throws
// IException E_INVALIDARG for a count outside 0 .. QUILLANE_GMP_FRAME_LIMIT - 1,
// E_ACCESSDENIED before QuillaneVersion and E_OUTOFMEMORY when the path cannot be made.
T_GlobalMotionPath* CreateGmp(int64_t numOfFrames, uint32_t flags);
// One value of a path (GmpVTyp_*): E_QUILLANE_UNSUPPORTED for an unknown type or level,
// E_FAIL for a bad argument or result size, a frame outside the path or a path without
// analysed records.
Tessary::HRESULT GetGmpValue(const T_GlobalMotionPath* gmp, int32_t type, const void* arg, int32_t argSize,
                             void* result, int32_t resultSize);
// Sets the camera intrinsic of a level or the lead-in or lead-out frames. Throws IException
// E_NOT_SUPPORTED_BY_INSTANCE "type" for any other type; E_FAIL for a bad argument or option
// size, E_QUILLANE_UNSUPPORTED for an unknown level.
Tessary::HRESULT SetGmpValue(T_GlobalMotionPath* gmp, int32_t type, const void* arg, int32_t argSize,
                             const void* option, int32_t optionSize);

}  // namespace Orvane::Quillane
