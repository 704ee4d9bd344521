// The motion fit of one frame: a homography from the filtered correspondences, peeled into
// translation, roll, scale and rolling-shutter shear, tilt and pan from one-dimensional
// searches, and an acceptance test on the residual. A frame with concentrated
// correspondences keeps only a translation; a rejected frame gets the neutral record with
// PointCount 0.
#pragma once

#include <cstdint>

#include "sdk/path/MotionModel.h"
#include "Quillane.h"
#include "sdk/analysis/ScanConf.h"
#include "sdk/analysis/Tracking.h"

namespace Orvane::Quillane {

struct T_MotionPoint {
    float DX, DY;  // displacement from the previous frame; the fit residual after the fit
    float X, Y;    // position in this frame
    float Err;     // squared residual; 1e6 for a point outside the fit
    uint8_t Input;  // candidate
    uint8_t Used;   // 1: entered the estimation lists, 0xFF: did not
    uint8_t Valid;  // inlier
};

// {entries, capacity, count, map width and height, pixel aspect} followed by the entries, in
// one allocation (EngineAlloc).
struct PointList {
    T_MotionPoint* Points;
    uint32_t Capacity;
    uint32_t Count;
    int32_t Width;
    int32_t Height;
    float PixelAspect;
};

// A zeroed list; an aspect outside 0.1..10 is stored as 1. Null when memory runs out.
PointList* CreatePointList(uint32_t capacity, int32_t width, int32_t height, float pixelAspect);
PointList* CopyPointList(const PointList* list);

// Fit flags: mode 2 (RANSAC, then least squares over the good inliers) and RANSAC instead of
// least median of squares.
inline constexpr int32_t kFitModeRansacRefine = 2;
inline constexpr int32_t kFitFlagRansac = 0x8000;

// Residuals of every point under H (3x3, row-major, start to end), measured like the
// estimate: centred on the map and with x scaled by the pixel aspect. mask[k] marks the k-th
// listed point (Used = 1, in point order) as an inlier (Valid 1, Err = |r|^2); every other
// point gets Input 0, Valid 0, Err 1e6. With write, every point's DX and DY become its
// residual (x back in map pixels). Answers the inliers' RMS residual, or 1e7 for 4 inliers
// or fewer.
float FitResidual(PointList* list, const double* H, const uint8_t* mask, bool write);

// Writes the frame's record from the point list: zeroed, then Measured 1 and PointCount =
// Count; the estimate follows when there are points. Nothing but the zeroing happens when the
// configuration disables the fit. intrinsic may be null.
void FitFrameMotion(const MPathConf& conf, const T_CameraIntrinsic* intrinsic, T_FrameMotion* rec, PointList* list,
                    int32_t flags);
void EstimateFrameMotion(const MPathConf& conf, const T_CameraIntrinsic* intrinsic, T_FrameMotion* rec,
                         PointList* list, int32_t flags);

// The Fit stage of frame index: a point list from the frame's track table (candidates by the
// pass's selection), the fit into rec, and the residuals and inlier flags written back into
// the table. Null (and rec untouched) without a table or when memory runs out.
struct FitFrameParams {
    int32_t Pass;
    bool AlternateMode;
    int32_t MapWidth;
    int32_t MapHeight;
    float PixelAspect;
    const MPathConf* Conf;
    const T_CameraIntrinsic* Intrinsic;
    PointList** InputCopy;  // when not null: receives a copy of the list as handed to the fit
};
PointList* FitFrame(TrackList* table, const FitFrameParams& params, T_FrameMotion* rec);

}  // namespace Orvane::Quillane
