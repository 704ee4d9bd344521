/*
 * Draws stabilised pictures into memory the caller owns, by remapping the source through a rectify
 * map built from a LensTransform. RenderFrame takes its matrix from a motion path and works
 * through RenderFrameCore; RenderStreamFrame reads matrices, settings and cameras from a data
 * stream and runs RenderStreamPass once, or once per field for a woven picture. Both set up the
 * environment first, then the transform, then apply the zoom and fit the focal length, and only
 * then remap, since each step changes or reads the transform left by the one before. Outlines and
 * grids are drawn last, on top of the remapped pixels. Errors are thrown inside and become status
 * codes at the entry points, except that RenderStreamFrame converts only OpenCV exceptions itself.
 */
#include "sdk/render/StreamRender.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "media/ThreadPoolBoxes.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/System.h"
#include "media/BitmapView.h"
#include "sdk/EngineBase.h"
#include "media/PixelFormats.h"
#include "sdk/stream/QuillaneStream.h"
#include "sdk/path/RenderEnv.h"
#include "vision/RectifyMaps.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

constexpr const char* kModule = kRenderFrameModule;

// Used for the timing message only. Its default matches that of CvInterpolation, so the logged
// name agrees with the filter that ran.
const char* InterpolationName(int32_t index) {
    switch (index) {
        case kRenderNearest:
            return "QREMPMD_Nearest";
        case kRenderLinear:
            return "QREMPMD_Linear";
        default:
            return "QREMPMD_Cubic";
    }
}

int CvInterpolation(int32_t index) {
    switch (index) {
        case kRenderNearest:
            return cv::INTER_NEAREST;
        case kRenderLinear:
            return cv::INTER_LINEAR;
        default:
            return cv::INTER_CUBIC;
    }
}

// An outline inset, truncated and kept within int range for any view zoom.
int32_t OutlineInset(int32_t size, float viewZoom) {
    // The view keeps the fraction viewZoom of the size, and half of the rest lies on each side:
    // 1920 at 0.9 gives 1920 * 0.1 * 0.5 = 96. A zoom above 1 gives a negative inset, which puts
    // the outline outside the picture.
    const double inset = std::trunc(static_cast<double>(size) * (1.0 - static_cast<double>(viewZoom)) * 0.5);
    return static_cast<int32_t>(std::clamp(inset, -1.0e9, 1.0e9));
}

// The one record of the smooth frame matrices at index, or none.
bool RecordAt(const StreamFrameMatrices& matrices, bool inRange, int64_t index, T_QuillaneStreamFrameMatrix* out) {
    // On false the output is untouched, so the caller must not read its record. The index is
    // tested apart from inRange because a field stream doubles the frame number, which can pass
    // the end even when the frame number does not.
    if (!inRange || index < 0 || index >= matrices.count) return false;
    *out = matrices.Record(index);
    return true;
}

}  // namespace

// The index is one below the mode, and a mode outside the known range falls back to cubic instead
// of failing.
int32_t RenderInterpolationIndex(int32_t remapMode) {
    return (remapMode >= QREMPMD_Nearest && remapMode <= QREMPMD_Cubic) ? remapMode - 1 : kRenderCubic;
}

// Returns a view and not a copy: writes go to the caller's pixels, and the matrix memory must
// outlive it. Doubling the step skips every other row, so 1080 rows split into 0, 2 .. 1078 and 1,
// 3 .. 1079. An odd last row belongs to neither view, and a split of fewer than 2 rows would be
// empty.
cv::Mat FieldView(const cv::Mat& matrix, bool split, bool evenRows) {
    if (!split) return matrix;
    const size_t step = matrix.step[0];
    uchar* data = matrix.data + (evenRows ? 0 : step);
    return cv::Mat(matrix.rows / 2, matrix.cols, matrix.type(), data, step * 2);
}

BorderRule ApplyBorderParam(int32_t borderParam, float z, float viewScale, bool fill) {
    BorderRule rule{z, false, fill};
    switch (borderParam) {
        case 1:
            rule.outline = true;
            break;
        case 2:
            rule.zoom = (z - 1.0f) * viewScale + 1.0f;
            break;
        case 3:
            rule.zoom = 1.0f;
            break;
        case 7:
            rule.zoom = z * viewScale;
            rule.outline = true;
            rule.fill = false;
            break;
        default:
            break;
    }
    // Written as a negated range test so that NaN fails it too. A zoom out of range is replaced by
    // 1 and not clamped: 5.1 becomes 1, not 5.
    if (!(rule.zoom >= 1e-6f && rule.zoom <= 5.0f)) rule.zoom = 1.0f;
    return rule;
}

// Changes the transform it is given, so each pass needs a newly set up one. The target may be a
// field view, in which case all sizes here are those of the half-height view.
void RenderStreamPass(LensTransform* transform, const cv::Mat& source, cv::Mat& target, int32_t targetFormat,
                      int32_t borderParam, bool fill, int32_t interpolation, float frameZoom, float viewScale,
                      float viewZoom) {
    const cv::Size grid = interpolation == kRenderNearest ? cv::Size(16, 16) : cv::Size(8, 8);
    const BorderRule rule = ApplyBorderParam(borderParam, frameZoom, viewScale, fill);

    // Black depends on the format, as YUV chroma is not 0 there in integer depths. A format
    // without a table row throws here, before any target pixel is written.
    cv::Scalar black;
    const HRESULT hr = QuillaneFormatColor2Scalar(targetFormat, &black, 0.0f, 0.0f, 0.0f);
    if (hr < 0) ThrowAt(hr, kModule, __LINE__, "QuillaneStreamRenderFrame", "Tar");

    const float s = rule.zoom * viewZoom;
    const float zoom[2] = {s, s};
    const double frameSize[2] = {static_cast<double>(target.cols), static_cast<double>(target.rows)};
    ScaleLensModel(transform, zoom, frameSize);
    FitFisheyeFocalToFrame(transform, grid);

    // The caller's memory is written in place: a target of another element type than the
    // source would have to be replaced.
    if (target.type() != source.type()) ThrowAt(E_UNEXPECTED, kModule, __LINE__, "QuillaneStreamRenderFrame", "Tar");
    // Reflection needs both the fill flag and a zoom of at most 2. The test uses rule.zoom without
    // viewZoom: 1.8 with a viewZoom of 1.5 still reflects, although the lens is scaled by 2.7.
    const int border = (rule.zoom > 2.0f || !rule.fill) ? cv::BORDER_CONSTANT : cv::BORDER_REFLECT;
    RemapThroughRectifyMap(source, target, *transform, grid, CvInterpolation(interpolation), border, black);

    if (rule.outline) {
        const int32_t u = OutlineInset(target.cols, viewZoom);
        const int32_t v = OutlineInset(target.rows, viewZoom);
        const cv::Scalar colour(0, 0, 255, 0);
        // Two one-pixel rectangles lie just outside the view. For 1920x1080 at viewZoom 0.9 the
        // insets are 96 and 54, so the first runs from (95, 53) to (1824, 1026) and encloses 1728
        // columns, which is 0.9 * 1920. At viewZoom 1 both fall outside the picture and nothing
        // shows.
        cv::rectangle(target, cv::Point(u - 1, v - 1), cv::Point(target.cols - u, target.rows - v), colour, 1,
                      cv::LINE_8);
        cv::rectangle(target, cv::Point(u - 2, v - 2), cv::Point(target.cols - u + 1, target.rows - v + 1), colour, 1,
                      cv::LINE_8);
    }
}

// ---- Direct render from a motion path ----------------------------------------------------------

namespace {

cv::Scalar FormatColour(int32_t format, float r, float g, float b) {
    cv::Scalar colour;
    const HRESULT hr = QuillaneFormatColor2Scalar(format, &colour, r, g, b);
    if (hr < 0) ThrowAt(hr, kModule, __LINE__, "RenderFrame", "Format");
    return colour;
}

// Rejects NaN, infinities and far-off points before they are rounded to int, where a value beyond
// the int range has no defined result.
bool Drawable(const cv::Point2f& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::fabs(p.x) < 1e6f && std::fabs(p.y) < 1e6f;
}

// A 15 x 15 grid of normalised source points from -1.5 to 1.5, carried through the frame
// matrix and the lenses into the target, as lines 2 pixels wide; the centre row and column in
// a second colour.
void DrawGridOverlay(cv::Mat& target, const LensTransform& transform, int32_t format) {
    constexpr int32_t kN = 15;
    constexpr int32_t kCentre = kN / 2;
    cv::Point2f points[kN * kN];
    uint8_t valid[kN * kN];
    const LensModel& S = transform.source;
    for (int32_t r = 0; r < kN; ++r) {
        for (int32_t c = 0; c < kN; ++c) {
            // Column 0 gives -1.5, column 7 gives 0 and column 14 gives 1.5, so the centre lines
            // pass through the source's principal point. The points are stored as source pixels,
            // and the call below overwrites them in place with their target positions.
            const float x = -1.5f + 3.0f * static_cast<float>(c) / (kN - 1);
            const float y = -1.5f + 3.0f * static_cast<float>(r) / (kN - 1);
            points[r * kN + c] = cv::Point2f(x * S.fx + S.cx, y * S.fy + S.cy);
        }
    }
    CalcFisheyeRectifyPoints(transform, points, points, valid, kN * kN, true, true);
    const cv::Scalar lineColour = FormatColour(format, 0.1f, 0.3f, 0.7f);
    const cv::Scalar centreColour = FormatColour(format, 0.8f, 0.7f, 0.4f);
    // A segment is left out when either end is unusable, so the grid has gaps where the lens
    // mapping fails instead of stray lines across the picture.
    auto segment = [&](int32_t a, int32_t b, bool centre) {
        if (!valid[a] || !valid[b] || !Drawable(points[a]) || !Drawable(points[b])) return;
        cv::line(target, cv::Point(cvRound(points[a].x), cvRound(points[a].y)),
                 cv::Point(cvRound(points[b].x), cvRound(points[b].y)), centre ? centreColour : lineColour, 2,
                 cv::LINE_AA);
    };
    for (int32_t r = 0; r < kN; ++r) {
        for (int32_t c = 0; c < kN; ++c) {
            // Each point is joined only to its right and lower neighbours, which draws every
            // segment once.
            if (c + 1 < kN) segment(r * kN + c, r * kN + c + 1, r == kCentre);
            if (r + 1 < kN) segment(r * kN + c, (r + 1) * kN + c, c == kCentre);
        }
    }
}

// A rectangle inset by the fraction of the picture size on each side, with short marks on the
// centre lines pointing inwards.
void DrawViewOutline(cv::Mat& target, double inset, const cv::Scalar& colour) {
    // A non-finite inset counts as 0. The upper limit of 0.5 stops the sides at the centre of the
    // picture; a negative inset moves them outside it.
    const double fraction = std::clamp(std::isfinite(inset) ? inset : 0.0, -1.0, 0.5);
    const int32_t u = static_cast<int32_t>(std::trunc(target.cols * fraction));
    const int32_t v = static_cast<int32_t>(std::trunc(target.rows * fraction));
    const cv::Point topLeft(u, v);
    const cv::Point bottomRight(target.cols - 1 - u, target.rows - 1 - v);
    cv::rectangle(target, topLeft, bottomRight, colour, 1, cv::LINE_8);
    // A fortieth of the shorter side, but at least 4 pixels so that the marks stay visible:
    // 1920x1080 gives 27, 100x80 gives 4 instead of 2.
    const int32_t mark = std::max(4, std::min(target.cols, target.rows) / 40);
    const int32_t cx = target.cols / 2;
    const int32_t cy = target.rows / 2;
    cv::line(target, cv::Point(cx, topLeft.y), cv::Point(cx, topLeft.y + mark), colour, 1, cv::LINE_8);
    cv::line(target, cv::Point(cx, bottomRight.y), cv::Point(cx, bottomRight.y - mark), colour, 1, cv::LINE_8);
    cv::line(target, cv::Point(topLeft.x, cy), cv::Point(topLeft.x + mark, cy), colour, 1, cv::LINE_8);
    cv::line(target, cv::Point(bottomRight.x, cy), cv::Point(bottomRight.x - mark, cy), colour, 1, cv::LINE_8);
}

void RenderFrameCore(const RenderFrameOptions& o, const cv::Mat& src, cv::Mat& tar, const T_SettingsB* settings,
                     const T_GlobalMotionPath* gmp, int64_t frameNumber) {
    if (src.type() != tar.type()) ThrowAt(E_INVALIDARG, kModule, __LINE__, "RenderFrame", "Src and Tar element types differ");
    const FrameRecordArray* path = gmp->CameraPath;
    // frameNumber indexes the path's records directly; the doubling that RenderStreamFrame does
    // for field streams does not happen here.
    if (!path || frameNumber < 0 || frameNumber >= path->Count) ThrowAt(E_INVALIDARG, kModule, __LINE__, "RenderFrame", "fieldNumber");
    const T_FrameMotion& record = path->Records[frameNumber];

    RenderEnv env;
    const int32_t renderSize[2] = {tar.cols, tar.rows};
    SetupGmpRenderEnv(&env, gmp, renderSize, o.Field);
    RenderFrameMatrix frame;
    BuildFrameMatrix(&frame, env, gmp, record, o.Roll, o.Tilt, o.Pan, o.ShiftX, o.ShiftY);
    LensTransform transform;
    SetupRender(&transform, env, frame);

    // ViewScale is 16.16 fixed point, so 32768 stands for 0.5. Without settings x is 1 and the
    // mode is 2, which makes the zoom simply z * k.
    const float x = settings ? static_cast<float>(settings->ViewScale) / 65536.0f * o.ViewScaleFactor : 1.0f;
    const int32_t borderParam = settings ? settings->BorderParam : 2;
    float z = record.FrameZoom;
    // The same range rule as in ApplyBorderParam, but applied to the record's zoom before the mode
    // is worked in; this also keeps z away from 0 for the division further down.
    if (!(z >= 1e-6f && z <= 5.0f)) z = 1.0f;
    const float k = o.ViewZoom > 1e-6f ? o.ViewZoom : 1.0f;
    const int chosen = o.Border == 2 ? cv::BORDER_REFLECT : o.Border == 3 ? cv::BORDER_REPLICATE : cv::BORDER_CONSTANT;

    bool zoomed = true;
    bool outline = false;
    bool grid = false;
    float s = 1.0f;
    int border = chosen;
    switch (borderParam) {
        case 1:
            // A larger view scale shrinks the picture here: x = 0.25 gives a factor of 0.75. The
            // floor of 0.1 takes over from x = 0.9 upwards and keeps the scale above 0.
            s = z * k * std::max(1.0f - x, 0.1f);
            outline = true;
            break;
        case 2:
            // At x = 0 the frame zoom has no effect and at x = 1 it has its full effect. The
            // border test looks at z alone, while mode 6 tests the product with the view zoom.
            s = ((z - 1.0f) * x + 1.0f) * k;
            if (z > 2.0f) border = cv::BORDER_CONSTANT;
            break;
        case 3:
        case 7:
            s = z * k * std::max(x, 0.1f);
            outline = true;
            // In these modes the margins stay black. A border choice other than constant is used
            // as the switch for the grid overlay instead.
            grid = chosen != cv::BORDER_CONSTANT;
            border = cv::BORDER_CONSTANT;
            break;
        case 6:
            s = z * k;
            if (s > 2.0f) border = cv::BORDER_CONSTANT;
            break;
        default:
            // Unknown modes skip ScaleLensModel altogether, so neither the frame zoom nor ViewZoom
            // has an effect.
            zoomed = false;
            break;
    }

    const int32_t interpolation = o.Interpolation == 0 ? kRenderLinear : kRenderCubic;
    const cv::Size step = interpolation == kRenderLinear ? cv::Size(16, 16) : cv::Size(8, 8);
    if (zoomed) {
        const float zoom[2] = {s, s};
        const double frameSize[2] = {static_cast<double>(tar.cols), static_cast<double>(tar.rows)};
        ScaleLensModel(&transform, zoom, frameSize);
    }
    FitFisheyeFocalToFrame(&transform, step);
    const cv::Scalar black = FormatColour(o.Format, 0.0f, 0.0f, 0.0f);
    RemapThroughRectifyMap(src, tar, transform, step, CvInterpolation(interpolation), border, black);

    // The overlays must follow the remap, which would paint over them; the outline comes after the
    // grid so that it stays on top.
    if (grid) DrawGridOverlay(tar, transform, o.Format);
    if (outline) {
        // The outline shows the view without the frame's own zoom.
        const double viewOnly = z != 0.0f ? static_cast<double>(s) / z : 1.0;
        // In mode 1 with x = 0.2 and k = 1, s / z is 0.8, so the outline is inset by 0.1 of the
        // size on each side. With the grid the inset is a fixed 0.06.
        DrawViewOutline(tar, grid ? 0.06 : (1.0 - viewOnly) * 0.5, FormatColour(o.Format, 1.0f, 0.0f, 0.0f));
    }
}

}  // namespace

// Wraps both bitmaps and hands over to RenderFrameCore. settings may be null, which selects the
// defaults there; inf and gmp may not.
HRESULT RenderFrame(const T_RenderFrameInfo* inf, const T_SettingsB* settings, const T_GlobalMotionPath* gmp,
                    int64_t frameNumber) {
    try {
        if (!inf) ThrowAt(E_POINTER, kModule, __LINE__, "RenderFrame", "inf");
        if (!gmp) ThrowAt(E_POINTER, kModule, __LINE__, "RenderFrame", "gmp");
        cv::Mat src;
        cv::Mat tar;
        HRESULT hr = CreateMatFromBitmap(&src, &inf->Src);
        if (hr < 0) ThrowAt(hr, kModule, __LINE__, "RenderFrame", "Src");
        hr = CreateMatFromBitmap(&tar, &inf->Tar);
        if (hr < 0) ThrowAt(hr, kModule, __LINE__, "RenderFrame", "Tar");
        RenderFrameCore(inf->Options, src, tar, settings, gmp, frameNumber);
        return S_OK;
    } catch (const cv::Exception& e) {
        // cv::Exception derives from std::exception, so this handler has to stand before any that
        // catches that base.
        ReportAt(DebugLevel_Error, kModule, __LINE__, "RenderFrame", "ocv-Excption\n %s\n", e.what());
        return E_UNEXPECTED;
    }
    QUILLANE_EXPORT_CATCH
}

// Differs from the bitmap form only in how the two pictures are wrapped and in taking the options
// directly; checks and rendering are shared through RenderFrameCore.
HRESULT RenderFrame(const RenderFrameOptions* inf, const Media::CVideoFrameCpuMemoryProperty* srcMem,
                    const Media::CVideoFrameCpuMemoryProperty* tarMem, const T_SettingsB* settings,
                    const T_GlobalMotionPath* gmp, int64_t frameNumber) {
    try {
        if (!inf) ThrowAt(E_POINTER, kModule, __LINE__, "RenderFrame", "inf");
        if (!gmp) ThrowAt(E_POINTER, kModule, __LINE__, "RenderFrame", "gmp");
        cv::Mat src;
        cv::Mat tar;
        HRESULT hr = CreateMatFromCpuMemory(&src, srcMem);
        if (hr < 0) ThrowAt(hr, kModule, __LINE__, "RenderFrame", "srcMem");
        hr = CreateMatFromCpuMemory(&tar, tarMem);
        if (hr < 0) ThrowAt(hr, kModule, __LINE__, "RenderFrame", "tarMem");
        RenderFrameCore(*inf, src, tar, settings, gmp, frameNumber);
        return S_OK;
    } catch (const cv::Exception& e) {
        ReportAt(DebugLevel_Error, kModule, __LINE__, "RenderFrame", "ocv-Excption\n %s\n", e.what());
        return E_UNEXPECTED;
    }
    QUILLANE_EXPORT_CATCH
}

// ---- Behind the render export ---------------------------------------------------------------

HRESULT RenderStreamFrame(const T_QuillaneDataStream* pDataStream, int64_t frameNumber,
                          const T_StreamRenderParam& callerParam) {
    try {
        const uint32_t level = GetGlobalObserverLevel();
        // 0 means that timing is off, and the end of the function tests for it. The level is read
        // once, so a change during the render cannot leave a message without a start time.
        const double start = (level & DebugLevel_Info) ? GetTimeSeconds() : 0.0;
        // Works on a copy, so the values checked below are the ones used for rendering even if the
        // caller changes its structure meanwhile.
        const T_StreamRenderParam param = callerParam;

        const HRESULT pools = ValidateThreadPoolBoxLevel1();
        if (pools < 0) ThrowAt(pools, kModule, __LINE__, "QuillaneStreamRenderFrame", "ValidateThreadPoolBoxLevel1");

        cv::Mat src;
        cv::Mat tar;
        HRESULT hr = CreateMatFromBitmap(&src, &param.Src);
        if (hr < 0) ThrowAt(hr, kModule, __LINE__, "QuillaneStreamRenderFrame", "Src");
        hr = CreateMatFromBitmap(&tar, &param.Tar);
        if (hr < 0) ThrowAt(hr, kModule, __LINE__, "QuillaneStreamRenderFrame", "Tar");
        if (src.type() != tar.type()) ThrowAt(E_INVALIDARG, kModule, __LINE__, "QuillaneStreamRenderFrame", "Src and Tar element types differ");
        if (!std::isfinite(param.ViewRotation)) ThrowAt(E_INVALIDARG, kModule, __LINE__, "QuillaneStreamRenderFrame", "ViewRotation");
        // NaN would pass the lower-limit test on viewZoom further down, and ApplyBorderParam
        // checks only its own zoom, so NaN would reach the lens scale.
        if (!std::isfinite(param.ViewZoom)) ThrowAt(E_INVALIDARG, kModule, __LINE__, "QuillaneStreamRenderFrame", "ViewZoom");

        const StreamReader stream(pDataStream);
        T_QuillaneStreamMediaInfo media;
        QuillaneGetStreamMediaInfo(stream, &media);
        StreamFrameMatrices matrices;
        QuillaneGetStreamSmoothFrameMatrix(stream, &matrices);
        T_QuillaneStreamSettingsB settings;
        QuillaneGetStreamSettingsB(stream, &settings);
        T_QuillaneStreamCameraIntrinsic intrinsics;
        QuillaneGetStreamCameraIntrinsic(stream, &intrinsics);

        const int32_t field = param.Field;
        const int32_t fieldOrder = media.FieldOrder;
        // Weaving takes two passes only when the stream itself has fields; a progressive stream is
        // drawn in one pass whatever the field bits say.
        const bool twoPasses = fieldOrder != 0 && (field & FLD_Weaved) != 0;
        if (twoPasses && (src.rows < 2 || tar.rows < 2)) ThrowAt(E_INVALIDARG, kModule, __LINE__, "QuillaneStreamRenderFrame", "Height");

        RenderEnv env;
        const int32_t frameSize[2] = {media.ScanWidth, media.ScanHeight};
        const int32_t renderSize[2] = {tar.cols, tar.rows};
        SetupGlobalRenderEnv(&env, intrinsics.Source, intrinsics.Target, frameSize, renderSize, field, fieldOrder);

        const int32_t interpolation = RenderInterpolationIndex(param.RemapMode);
        const float viewZoom = param.ViewZoom < 1e-5f ? 1.0f : param.ViewZoom;
        const float viewScale = static_cast<float>(settings.Applied.ViewScale) / 65536.0f;
        const bool fill = (settings.Applied.ViewFlags & QUILLANE_VIEWFLAG_FILL_BORDERS) != 0;
        const int32_t borderParam = settings.Applied.BorderParam;

        // Record index: two records per frame in a field stream. A frame outside the path has
        // no record at all (this also keeps the index arithmetic inside 64 bits).
        const bool inRange = frameNumber >= 0 && frameNumber < matrices.count;
        // Frame 10 of a field stream owns records 20 and 21.
        const int64_t i = inRange ? (fieldOrder != 0 ? frameNumber * 2 : frameNumber) : 0;
        // 1 when the requested field is not the stream's first one: order 1 with field 1 gives 0,
        // with field 2 it gives (2 ^ 1) & 3 = 3 and so 1. The mask keeps the woven bit out of the
        // comparison.
        const int64_t d = ((field ^ fieldOrder) & 3) != 0 ? 1 : 0;

        // One pass: a fresh lens transform, so that nothing of an earlier pass (the zoom shift
        // of ScaleLensModel, the matrix of a record) carries over into the next.
        auto pass = [&](bool split, bool evenRows, int64_t index) {
            T_QuillaneStreamFrameMatrix record;
            const bool has = RecordAt(matrices, inRange, index, &record);
            LensTransform transform;
            // Without a record the null pointer leaves the matrix as it is, and the frame zoom
            // below is taken as 1, so a frame outside the path is still drawn, with lens, rotation
            // and view zoom applied.
            SetupRender(&transform, env, media.Width, media.Height, has ? &record : nullptr, param.ViewRotation);
            cv::Mat tarView = FieldView(tar, split, evenRows);
            const cv::Mat srcView = FieldView(src, split, evenRows);
            RenderStreamPass(&transform, srcView, tarView, param.Tar.Format, borderParam, fill, interpolation,
                             has ? record.FrameZoom : 1.0f, viewScale, viewZoom);
        };

        int64_t shown = i;
        if (twoPasses) {
            // Bit 0 of field puts the even rows first. With stream order 1, field 5 draws even
            // rows from i and then odd rows from i + 1; field 6 draws odd rows from i + 1 and then
            // even rows from i. Each row set keeps its own record and only the order changes.
            const bool firstEven = (field & 1) != 0;
            pass(true, firstEven, i + d);
            pass(true, !firstEven, i + 1 - d);
        } else if (fieldOrder != 0 && (field & 3) != 0) {
            // A single requested field fills the whole target from that field's record. The
            // evenRows argument has no effect without a split.
            shown = i + d;
            pass(false, true, shown);
        } else {
            pass(false, true, i);
        }

        if (start != 0.0) {
            const double elapsed = GetTimeSeconds() - start;
            ReportAt(DebugLevel_Info, kModule, __LINE__, "QuillaneStreamRenderFrame",
                     "QuillaneStreamRenderFrame Field:%lld Total:%lld %dx%d%s (%dx%d%s) Fmt:%d Field:%d "
                     "Border:%d %s  [%f c/s]\n",
                     static_cast<long long>(inRange ? shown : frameNumber), static_cast<long long>(matrices.count),
                     param.Tar.Width, param.Tar.Height, twoPasses ? "i" : "p", media.Width, media.Height,
                     fieldOrder != 0 ? "i" : "p", param.Tar.Format, field, borderParam,
                     InterpolationName(interpolation), elapsed > 0.0 ? 1.0 / elapsed : 0.0);
        }
        return S_OK;
    } catch (const cv::Exception& e) {
        // Only OpenCV errors become a status here. Those raised by ThrowAt or by the stream reader
        // leave the function as exceptions, so the caller has to catch them.
        ReportAt(DebugLevel_Error, kModule, __LINE__, "QuillaneStreamRenderFrame", "ocv-Excption\n %s\n", e.what());
        return E_UNEXPECTED;
    }
}

}  // namespace Orvane::Quillane
