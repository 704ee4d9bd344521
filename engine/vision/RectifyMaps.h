// Dense remap tables and point mappings from lens descriptions: the rectify map of a lens
// transform (exact on a coarse grid, bilinear in between), single points through the same
// geometry in either direction, and the plain undistortion map of one camera.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "vision/LensModel.h"

namespace Orvane::Quillane {

// Entry of a rectify map whose output pixel falls outside a fisheye lens's valid region.
inline constexpr float kRectifyMapInvalid = -1000000.0f;

// Fills *pOutMat (h x w, CV_32FC2, (re)created unless it already has that shape) with the
// source position of every output pixel of the transform. The exact mapping is evaluated
// at every step.width-th column and step.height-th row plus the last column and row; the
// other entries are interpolated bilinearly. Throws IException: null map (E_POINTER
// "pOutMat"), a step not positive (E_INVALIDARG "step"), a negative size (E_INVALIDARG
// "size"), a lens pairing without a mapping (0x80500002 "LensType"), a failed job.
void BuildFisheyeRectifyMap(cv::Mat* pOutMat, cv::Size size, const LensTransform& transform, cv::Size step);

// Rows [rowBegin, rowEnd) of that map, built on their own (the exact values they need and
// their interpolation) into *pOutMat (rowEnd - rowBegin rows), equal bit for bit to the
// rows of the whole map. Rows outside [0, size.height] or in the wrong order throw
// E_INVALIDARG "rows"; otherwise the checks of BuildFisheyeRectifyMap.
void BuildFisheyeRectifyMapRows(cv::Mat* pOutMat, cv::Size size, const LensTransform& transform, cv::Size step,
                                int32_t rowBegin, int32_t rowEnd);

// Remaps source into target (written in place) through the rectify map of the transform
// for target's size, with the results of BuildFisheyeRectifyMap followed by ParallelRemap
// (the same interpolation, border and values), without a map of the whole target: one job
// on the level-1 pool whose threads take bands of target rows, build the band's map rows
// into a buffer of their own and remap them at once (bicubic CV_8UC4 through the engine's
// kernel, everything else through cv::remap). The exact values of the grid are shared by
// the bands. A source that shares memory with target is read from a copy. Throws
// IException: a step not positive (E_INVALIDARG "step"), a target of another element type
// than source or more than two dimensions (E_INVALIDARG "target"), a lens pairing without
// a mapping (0x80500002 "LensType"); OpenCV's exceptions (from any band) pass through.
// Rows of a failed band that were not written keep their contents.
void RemapThroughRectifyMap(const cv::Mat& source, cv::Mat& target, const LensTransform& transform, cv::Size step,
                            int interpolation, int borderMode, const cv::Scalar& borderValue);

// The same for two profiles: the transform maps through the inverse of the 3x3
// rectification, zoomed by zoom (sx, sy) about the output frame's centre, with the
// principal-point offset turned into a rotation. A rectification that is not 3 x 3 throws
// E_INVALIDARG "recti".
void BuildFisheyeRectifyMap(cv::Mat* pOutMat, cv::Size size, const LensProfile& sourceProfile,
                            const LensProfile& outputProfile, const cv::Mat& recti, const float zoom[2],
                            cv::Size step);

// Maps count pixel points through the transform's geometry: output to source pixels (as
// the map does) when toOutput is false, source to output pixels when it is true. The
// matrix is used as stored when followMap differs from toOutput, else its inverse (a
// singular matrix then throws E_INVALIDARG "InvertLU"). A point outside a fisheye lens's
// valid region is written as its normalised input with validity 0, every other point
// gets validity 1. Last to first; in and out may be the same array; valid may be null.
void CalcFisheyeRectifyPoints(const LensTransform& transform, const cv::Point2f* in, cv::Point2f* out,
                              uint8_t* valid, int32_t count, bool followMap, bool toOutput);

// The undistortion map (CV_32FC2) of sourceProfile (DefaultLensProfile when null) onto
// the camera newCameraProfile (the source when null), with rotation (3x3, identity when
// null; replaced by K'^-1 R K when pixelHomography is set). Null map: E_POINTER
// "pRectifyMap"; OpenCV's exceptions pass through.
void CreateUndistortRectifyMap(cv::Mat* pRectifyMap, cv::Size size, const LensProfile* sourceProfile,
                               const LensProfile* newCameraProfile, const cv::Mat* rotation, bool pixelHomography);

// The undistortion of one camera for images of one size. Not locked: Prepare must not run
// while Apply does.
class CLensUndistortMap {
public:
    CLensUndistortMap();

    // Builds map from the profiles and the size, or drops it when the source lens has no
    // radial distortion (|k1| and |k2| below 1e-9) or the size is empty.
    void Prepare();
    // Remaps source into target through map (constant border 0); without a map copies source
    // into target unless they are the same image. source and target may be the same image.
    void Apply(const cv::Mat& source, cv::Mat& target, int interpolation) const;

    LensProfile sourceProfile;
    LensProfile targetProfile;
    bool useTarget = false;
    int32_t width = 0;
    int32_t height = 0;
    cv::Mat map;  // CV_32FC2; empty when no undistortion is needed
};

}  // namespace Orvane::Quillane
