// The stream frame renderer behind QuillaneStreamRenderFrame: a stabilised frame from a data
// stream and a source bitmap. Nothing is kept between calls; every call derives its lens
// transform and rectify map rows from the stream and its parameters.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

#include "media/PlaneLayout.h"
#include "runtime/Status.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"
#include "vision/LensModel.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

// Module of the renderer's diagnostics.
inline constexpr const char* kRenderFrameModule = "RenderFrame";

// Interpolation index of a render pass.
inline constexpr int32_t kRenderNearest = 0;
inline constexpr int32_t kRenderLinear = 1;
inline constexpr int32_t kRenderCubic = 2;

// The interpolation index of a RemapMode: 1, 2, 3 give nearest, linear, cubic; any other
// value cubic.
int32_t RenderInterpolationIndex(int32_t remapMode);

// A header over the matrix's memory: with split, its even rows (rows 0, 2, 4, ...) or its odd
// rows (Height / 2 rows, twice the row step); without it, a second header over all of it.
cv::Mat FieldView(const cv::Mat& matrix, bool split, bool evenRows);

// What a border mode makes of a pass: the zoom, whether the outline is drawn and whether
// uncovered borders are filled, from the frame zoom z and the view scale v.
struct BorderRule {
    float zoom;
    bool outline;
    bool fill;
};
// 1: outline; 2: zoom (z - 1) v + 1; 3: zoom 1; 7: zoom z v, outline, no fill; any other
// value changes nothing. A zoom above 5, below 1e-6 or not a number then becomes 1.
BorderRule ApplyBorderParam(int32_t borderParam, float z, float viewScale, bool fill);

// One render pass: zooms the transform's output lens by the frame zoom (after the border
// rule) times the view zoom about the target's centre, and remaps the source into the target
// through the rectify map (16-pixel grid for nearest, else 8) band by band on the level-1
// pool (RemapThroughRectifyMap: no map of the whole target is made), with a
// constant border in the target format's black when the zoom exceeds 2 or no fill is asked
// for, else a reflected border; then the outline when the border mode draws one. The target
// is written in place: a pass that would make the image library reallocate it throws
// 0x8000FFFF "Tar". Throws IException, or lets cv::Exception pass.
void RenderStreamPass(LensTransform* transform, const cv::Mat& source, cv::Mat& target, int32_t targetFormat,
                      int32_t borderParam, bool fill, int32_t interpolation, float frameZoom, float viewScale,
                      float viewZoom);

// Renders frame frameNumber of the stream's camera path from param.Src into param.Tar, as
// QuillaneStreamRenderFrame describes; the stream pointer is checked by the export. Failures
// throw IException located at that export ("Src", "Tar", "ViewRotation", "Height", a payload
// reader's text, ...); a failure of the image library answers E_UNEXPECTED after the
// "ocv-Excption" line.
HRESULT RenderStreamFrame(const T_QuillaneDataStream* dataStream, int64_t frameNumber,
                          const T_StreamRenderParam& param);

// ---- Direct render from a motion path ----------------------------------------------------------
//
// A render of one camera-path record of a motion path, without a data stream; no export
// reaches it. The environment, frame matrix and transform come from the path itself.

// The render options shared by both forms.
struct RenderFrameOptions {
    int32_t Format;  // QuillaneFormat of both pictures: the fill and overlay colours
    int32_t Field;
    float Roll;  // extra angles of BuildFrameMatrix, radians
    float Tilt;
    float Pan;
    float ShiftX;  // extra shifts of BuildFrameMatrix, fractions of the render size
    float ShiftY;
    float ViewScaleFactor;  // multiplies the settings' view scale
    float ViewZoom;         // k; 1 when not above 1e-6
    uint8_t Border;         // 2 reflect, 3 replicate, other values constant
    uint8_t Interpolation;  // 0 linear on a 16-pixel grid, other values cubic on an 8-pixel grid
};

// Bitmap form: the options, then the pictures.
struct T_RenderFrameInfo {
    RenderFrameOptions Options;
    T_Bitmap Src;
    T_Bitmap Tar;
};

// Renders camera-path record frameNumber of gmp from Src into Tar. Without settings the view
// scale is 1 and the border mode 2. The border mode decides the zoom s handed to the output
// lens (z the record's frame zoom, 1 outside [1e-6, 5]; k the view zoom; x the view scale
// times the options' factor) and the extras:
//   1: s = z k max(1 - x, 0.1), view outline, the options' border;
//   2: s = ((z - 1) x + 1) k, constant border when z > 2, else the options' border;
//   3, 7: s = z k max(x, 0.1), view outline, constant border, and the grid overlay when the
//      options ask for a border that is not constant;
//   6: s = z k, constant border when s > 2, else the options' border;
//   any other: no zoom, the options' border.
// 0, or E_POINTER "inf" / "gmp", a header's code ("Src", "Tar"), E_INVALIDARG for element
// types that differ or "fieldNumber" for a frame outside the camera path, the transform's
// code, 0x8000FFFF when the image library fails.
HRESULT RenderFrame(const T_RenderFrameInfo* inf, const T_SettingsB* settings, const T_GlobalMotionPath* gmp,
                    int64_t frameNumber);
// CPU-memory form: the pictures as locked frames' memory descriptions ("srcMem", "tarMem").
HRESULT RenderFrame(const RenderFrameOptions* inf, const Media::CVideoFrameCpuMemoryProperty* srcMem,
                    const Media::CVideoFrameCpuMemoryProperty* tarMem, const T_SettingsB* settings,
                    const T_GlobalMotionPath* gmp, int64_t frameNumber);

}  // namespace Orvane::Quillane
