// Camera path smoothing: the analysed per-frame motion of a path becomes the real path B
// (per frame the full correction back onto frame 0) and the camera path C (B with the
// smoothed camera movement taken out), with border offsets and a zoom per frame.
#pragma once

#include <cstdint>

#include "runtime/Status.h"
#include "sdk/path/MotionModel.h"
#include "sdk/path/MotionPath.h"
#include "sdk/analysis/ScanConf.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

// Largest kernel half-width and weight count.
inline constexpr int32_t kMaxKernelHalfWidth = 599;
inline constexpr int32_t kMaxKernelWeights = 2 * kMaxKernelHalfWidth + 1;
// Paths of at most this many frames are smoothed on the calling thread.
inline constexpr int32_t kSmoothInlineFrames = 49;

// The half-width of the smoothing kernel of factor f: 0 (no kernel, the component is not
// smoothed) above 0.99, else (int)(f^1.75 * 654 + 0.5) made odd and limited to 1..599.
int32_t SmoothKernelHalfWidth(float f);
// Fills weights[0 .. 2h] (centre at h) with 100 * b^(2|k|), b = 0.08^(1/h), normalised to a
// sum of 1, and answers h; answers 0 and writes nothing when f gives no kernel.
int32_t MakeSmoothKernel(float f, float* weights);

// The number of analysed frames: the last analysed frame plus one, at most the record count.
int32_t AnalysedFrameCount(const T_GlobalMotionPath* gmp);

// Takes the configuration's compensation choices out of the record's transform and derives
// the motion fields from it (F the analysis map height).
void UpdateRecordFromTransform(T_FrameMotion* record, const MPathConf& conf, float F);

// Limits the first lead-in frames' zoom to a ramp from 1 and the last lead-out frames' zoom
// to a ramp down towards 1.
void LeadZoomRamp(T_FrameMotion* records, int32_t n, int32_t leadIn, int32_t leadOut);

// Rebuilds the real path when needed, smooths it into the camera path, fills the border
// data and zoom of every frame, the zoom summary, lead peaks and border margins, keeps conf
// as the path's configuration and copies camera level 1 into level 3.
// Fails, leaving the path as it was, with E_OUTOFMEMORY when a work array cannot be
// allocated; a later step that fails (the border data of a frame, the dynamic zoom) is
// reported and its code returned after the remaining steps have run.
HRESULT SmoothCameraPath(const MPathConf& conf, T_GlobalMotionPath* gmp);

// Test support: the nth work allocation of the path code from now fails (0 turns this off).
void SetPathWorkAllocFault(int32_t nth);
// Work allocation of the path code (zero-filled); null on failure.
void* PathWorkAlloc(uint64_t bytes);

}  // namespace Orvane::Quillane
