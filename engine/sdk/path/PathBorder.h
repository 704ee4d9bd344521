// Three steps of the path smoothing: the border data of every camera-path frame (where the
// corrected frame's corners land and the zoom that hides every uncovered border), the
// dynamic zoom curve along the clip, and the rolling-shutter compensation of the real path.
#pragma once

#include <cstdint>

#include "runtime/Status.h"
#include "sdk/path/MotionModel.h"
#include "sdk/path/MotionPath.h"
#include "sdk/path/RenderEnv.h"
#include "sdk/analysis/ScanConf.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

// The required zoom of a frame whose correction no enlargement can cover.
inline constexpr float kImpossibleZoom = 1000.0f;
// Frame counts below this are processed on the calling thread.
inline constexpr int32_t kFrameDataInlineFrames = 101;
inline constexpr int32_t kZoomCurveInlineSamples = 101;

// The environment of the border data: the path's render environment at the media size
// (camera levels 0 and 1, frames of the analysis map size), the pixel aspect (1 when outside
// 0.1..10) and the ratios map size / media size. Valid is false when the path has no
// geometry yet (a map or media size not above 0).
struct FrameDataEnv {
    RenderEnv Env;
    float PixelAspect;
    float RatioX;
    float RatioY;
    bool Valid;
};
void SetupFrameDataEnv(FrameDataEnv* env, const T_GlobalMotionPath* gmp);

// The border data of one camera-path record: Corner offsets, X and Y (the frame matrix's
// shift) in analysis-map units and the required zoom (kImpossibleZoom when no enlargement
// covers the correction). Throws the failures of the lens transform ("InvertLU").
void CalcFisheyeFrameData(const FrameDataEnv& env, const T_GlobalMotionPath* gmp, T_FrameMotion* record);

// CalcFisheyeFrameData for the first n camera-path records; on the pool from 101 frames.
// A frame that fails is reported (at "ProcessAllFrames") and keeps its record; every other
// frame is still processed, and the first failure's code is returned.
HRESULT ProcessAllFrames(T_GlobalMotionPath* gmp, int32_t n);

// The sample window of the dynamic zoom for factor s at frame rate r: the window length o,
// the decimation step u (frames per sample) and the kernel half-width h.
struct ZoomCurveWindow {
    int32_t Length;
    int32_t Step;
    int32_t HalfWidth;
};
ZoomCurveWindow GetZoomCurveWindow(float s, float r);

// Writes FrameZoom of the first n records from their required zoom (each capped at 2) as a
// smooth curve that stays at or above the requirement. E_OUTOFMEMORY (FrameZoom left as it
// was) when its arrays cannot be allocated.
HRESULT SmoothZoomCurve(const MPathConf& conf, T_FrameMotion* path, int32_t n, float dynScaleFactor);

// The rolling-shutter compensation of the n working records of a real-path rebuild (each
// with its transform and that transform's inverse in inverses, 16 floats per frame): per
// frame a readout value and a drift pair with its alignment cost, found by line searches;
// the readout values are copied into the word after Zoom of realPath's records.
// E_OUTOFMEMORY when its arrays cannot be allocated.
HRESULT ShutterPathCompensation(T_GlobalMotionPath* gmp, T_FrameMotion* work, const float* inverses, int32_t n,
                                T_FrameMotion* realPath);
// How plainly the analysed frames show a rolling shutter, 0..1: each fit's readout shear
// (ShutterX, ShutterY) follows the change of the camera's motion into its frame where rows are
// read one after the other, and does not where the picture was taken at once or already
// straightened in the camera (parallax shears with the motion itself, not with its change).
// 1 when fewer than 8 pairs of analysed frames, or no change of motion, tell.
float RollingShutterPresence(const T_FrameMotion* analysed, int32_t n);
// Folds each real-path frame's own readout shear (its drift weighted by its alignment cost and
// by `presence`) into its accumulated transform. A drift is kept in the direction of the
// camera's motion into and out of its frame (the work records' X and Y) and shears the frame's
// F rows (the map height) at most by the smaller of the two; against them, or where the motion
// turns, the frame gets no drift.
void ApplyShutterPath(T_FrameMotion* realPath, const T_FrameMotion* work, int32_t n, float presence, float F);

// The readout value kept in the word after a record's Zoom.
float ReadoutOf(const T_FrameMotion& record);
void SetReadout(T_FrameMotion* record, float readout);

}  // namespace Orvane::Quillane
