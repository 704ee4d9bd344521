// OcvCpuMediaDrawingService: OpenCV drawing into the planes of a locked CPU frame, through
// matrix headers over the frame's memory (no pixel is copied).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "media/Colorspace.h"
#include "media/DrawingService.h"
#include "runtime/ComServer.h"
#include "runtime/DebugOutput.h"
#include "runtime/Object.h"
#include "runtime/StringConvert.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

namespace {

// Draws shapes and text into the memory described by a frame's settings, and measures text. A
// drawing method checks its pointers, reads the format, size and planes with GetSettings, converts
// its coordinates and calls one Draw helper. The helper passes a small OpenCV call through
// DrawIntoFrame, which visits one or two views, to DrawIntoView, which runs it on each plane with
// a colour computed for that plane. Integer and float variants meet in the same helpers, and a
// fill is a draw with thickness -1. Refusals travel as exceptions to the catch macro that closes
// each method.
constexpr int kLineType = 8;
// Text is anti-aliased while shapes get hard-edged 8-connected lines. OpenCV anti-aliases only
// 8-bit images, so text on 16-bit planes falls back to 8-connected lines too.
constexpr int kTextLineType = cv::LINE_AA;
// Number of fractional bits in the coordinates given to OpenCV; it must match the factor 65536 in
// FixedFrom. A position of 1.5 pixels travels as 98304. OpenCV accepts no larger shift than 16.
constexpr int kShift = 16;
constexpr int kFontFace = cv::FONT_HERSHEY_DUPLEX;
constexpr float kFontScalePerSize = 0.42857143f;  // 3 / 7
constexpr int32_t kCoordinateLimit = 32768;        // 16.16 fixed point in 32 bits
constexpr int32_t kEllipseCoordinateLimit = 16384;  // corner sums stay in 32 bits
constexpr int32_t kInlinePolygonPoints = 375;
constexpr int32_t kMaxThickness = 255;

// How a plane's colour values are formed from the RGBA colour.
enum class PlaneColor {
    Bgra8,
    Bgra16,
    Argb8,
    Argb16,
    Alpha8,
    Y8,
    Cb8,
    Cr8,
    Vuya8,
    Vuya16,
};

// One row of the format table. Only the first planeCount entries of colors are read; the others
// are zero-initialised filler.
struct DrawingFamily {
    const GUID* format;
    int32_t planeCount;
    int type;  // OpenCV element type of every plane
    PlaneColor colors[4];
};

// Three-channel formats share the colour rule of their four-channel relatives, because OpenCV
// takes from the four-value Scalar only as many values as the image has channels. A new row must
// describe planes of full frame size, since DrawIntoView gives each plane the view's width and
// height.
const DrawingFamily kFamilies[] = {
    {&MediaFormat_BGRA_UNIT8, 1, CV_8UC4, {PlaneColor::Bgra8}},
    {&MediaFormat_BGRX_UNIT8, 1, CV_8UC4, {PlaneColor::Bgra8}},
    {&MediaFormat_BGR_UNIT8, 1, CV_8UC3, {PlaneColor::Bgra8}},
    {&MediaFormat_BGRA_UNIT16, 1, CV_16UC4, {PlaneColor::Bgra16}},
    {&MediaFormat_ARGB_UNIT8, 1, CV_8UC4, {PlaneColor::Argb8}},
    {&MediaFormat_ARGB_UNIT16, 1, CV_16UC4, {PlaneColor::Argb16}},
    {&MediaFormat_Gray_UNIT8, 1, CV_8UC1, {PlaneColor::Alpha8}},
    {&MediaFormat_Alpha_UNIT8, 1, CV_8UC1, {PlaneColor::Alpha8}},
    // Y, Cb, Cr and an alpha plane; frames of the format carry only the first three.
    {&MediaFormat_YUV444P, 4, CV_8UC1, {PlaneColor::Y8, PlaneColor::Cb8, PlaneColor::Cr8, PlaneColor::Alpha8}},
    {&MediaFormat_VUYA444, 1, CV_8UC4, {PlaneColor::Vuya8}},
    {&MediaFormat_VUY444, 1, CV_8UC3, {PlaneColor::Vuya8}},
    {&MediaFormat_VUYA444_INT16, 1, CV_16UC4, {PlaneColor::Vuya16}},
    {&MediaFormat_VUY444_INT16, 1, CV_16UC3, {PlaneColor::Vuya16}},
};

// Compares GUIDs by value, row by row. A null result means the format cannot be drawn on, and
// DrawIntoView turns it into an error; any other result points into the static table and stays
// valid.
const DrawingFamily* FindFamily(const GUID& format) {
    for (const DrawingFamily& family : kFamilies) {
        if (*family.format == format) return &family;
    }
    return nullptr;
}

// One picture, or the two eyes of a side-by-side frame (left first).
struct DrawContext {
    // With 0 only views.Left is filled and drawn on; with 1 both views are.
    int32_t mode = 0;
    CVideoS3DFrameCpuMemoryProperty views{};
};

// The caller must have checked settings for null. The result holds raw plane pointers taken from
// the settings, so the frame has to stay locked until the drawing call is over.
DrawContext GetSettings(IValueSet* settings) {
    DrawContext context;
    GUID packing = FramePacking_Standard;
    // A packing that cannot be read is not an error: the frame is then treated as a single
    // picture, the same as for the standard packing or a null GUID.
    if (settings->GetValueData(&MediaVideoFrameKey_FramePacking, &MediaVideoFrameKey_FramePacking, &packing,
                               sizeof packing) < 0) {
        packing = FramePacking_Standard;
    }
    if (packing == FramePacking_Standard || packing == GUID_Null) {
        context.mode = 0;
    } else if (packing == FramePacking_S3D_SideBySide) {
        context.mode = 1;
    } else {
        TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "FramePacking-Value");
    }
    if (context.mode == 0) {
        // The single picture goes into the Left slot, which lets DrawIntoFrame handle both modes
        // with the same first step.
        const int32_t n = settings->GetValueData(&MediaVideoFrameKey_CpuMemory, &MediaVideoFrameKey_CpuMemory,
                                                 &context.views.Left, sizeof(CVideoFrameCpuMemoryProperty));
        if (n < 0) {
            context.views = {};
            // The negative result of the read is itself the error code that gets thrown.
            TESSARY_THROW(n, "CVideoFrameCpuMemoryProperty");
        }
    } else {
        const int32_t n = settings->GetValueData(&MediaVideoFrameKey_S3DCpuMemory, &MediaVideoFrameKey_S3DCpuMemory,
                                                 &context.views, sizeof(CVideoS3DFrameCpuMemoryProperty));
        if (n < 0) {
            context.views = {};
            TESSARY_THROW(n, "CVideoS3DFrameCpuMemoryProperty");
        }
    }
    return context;
}

// ---- Fixed-point conversion; every refusal comes before anything is drawn. ----

int32_t FixedFrom(int32_t v, int32_t limit) {
    // With a limit of 32768 the largest accepted value is 32767, which becomes 2147418112 and fits
    // in 32 bits; 32768 would become 2147483648, one more than an int32_t can hold.
    TESSARY_CHECK(v >= -limit && v < limit, E_INVALIDARG, "coordinate out of range");
    // Multiplying instead of shifting keeps negative input well defined: -1 becomes -65536.
    return static_cast<int32_t>(static_cast<int64_t>(v) * 65536);
}

int32_t FixedFrom(float v, int32_t limit) {
    TESSARY_CHECK(std::isfinite(v), E_INVALIDARG, "coordinate not finite");
    // A double holds any finite float times 65536 exactly, so the only loss is the cut toward
    // zero: 2.7 gives 176947.2 and is stored as 176947.
    const double t = std::trunc(static_cast<double>(v) * 65536.0);
    const double bound = static_cast<double>(limit) * 65536.0;
    // The range is tested after scaling, so for the limit 32768 the top value is 2147483647, the
    // largest int32_t. A float may thus lie in the last pixel, such as 32767.5, which the integer
    // overload cannot express.
    TESSARY_CHECK(t >= -bound && t <= bound - 1.0, E_INVALIDARG, "coordinate out of range");
    return static_cast<int32_t>(t);
}

// Gives whole numbers, used for thickness. Text rounds up, so 0.2 becomes 1; shapes cut toward
// zero, so 2.9 becomes 2 and -0.5 becomes 0, an outline, while -1.0 stays -1 and asks for a fill.
// The text in what names the argument in the error.
int32_t PlainFrom(float v, bool roundUp, const char* what) {
    TESSARY_CHECK(std::isfinite(v), E_INVALIDARG, what);
    const double t = roundUp ? std::ceil(static_cast<double>(v)) : std::trunc(static_cast<double>(v));
    TESSARY_CHECK(t >= -kCoordinateLimit && t < kCoordinateLimit, E_INVALIDARG, what);
    return static_cast<int32_t>(t);
}

// The angle is in degrees, as cv::RotatedRect expects, and is passed on without being reduced to
// one turn.
float CheckedAngle(float angle) {
    TESSARY_CHECK(std::isfinite(angle) && angle >= -kCoordinateLimit && angle < kCoordinateLimit, E_INVALIDARG,
                  "angle");
    return angle;
}

// Turns a font size into OpenCV's scale factor: size 7 gives 3, size 14 gives 6. Zero is accepted;
// negative, infinite and NaN sizes are refused.
float CheckedFontScale(float fontSize) {
    TESSARY_CHECK(std::isfinite(fontSize) && fontSize >= 0.0f && fontSize < kCoordinateLimit, E_INVALIDARG,
                  "fontSize");
    return fontSize * kFontScalePerSize;
}

// ---- Colours ----

cv::Scalar ColorForPlane(PlaneColor kind, const float* c, MediaColorspaceServiceSlot* slot) {
    // The caller's colour is four floats in the order R, G, B, A, where 1.0 stands for full
    // intensity. Larger or negative RGB values are not clamped here; OpenCV saturates them when it
    // converts the Scalar to the plane's element type.
    const float r = c[0], g = c[1], b = c[2], a = c[3];
    // These kinds need only reordering and scaling and return at once, so the colorspace service
    // is called for the YCbCr kinds alone.
    switch (kind) {
        case PlaneColor::Bgra8:
            return cv::Scalar(b * 255.0f, g * 255.0f, r * 255.0f, a * 255.0f);
        case PlaneColor::Bgra16:
            return cv::Scalar(b * 65535.0f, g * 65535.0f, r * 65535.0f, a * 65535.0f);
        case PlaneColor::Argb8:
            return cv::Scalar(a * 255.0f, r * 255.0f, g * 255.0f, b * 255.0f);
        case PlaneColor::Argb16:
            return cv::Scalar(a * 65535.0f, r * 65535.0f, g * 65535.0f, b * 65535.0f);
        case PlaneColor::Alpha8:
            return cv::Scalar(a * 255.0f);
        default:
            break;
    }
    float yuv[4] = {};
    // Converts a single pixel. A failure throws before the plane at hand is drawn on.
    TESSARY_CHECK_HR(BulletColorspaceService::RgbToYuv(slot, c, yuv, 1), "RgbToYuv");
    const float y = yuv[0], cb = yuv[1], cr = yuv[2];
    switch (kind) {
        case PlaneColor::Y8:
            return cv::Scalar(y * 255.0f);
        case PlaneColor::Cb8:
            return cv::Scalar(cb * 255.0f);
        case PlaneColor::Cr8:
            return cv::Scalar(cr * 255.0f);
        case PlaneColor::Vuya8: {
            // Moves signed chroma to an unsigned byte: 0 lands on 128 and 1.0 on 255, and the
            // clamp catches anything beyond, so -1.1 gives 0 instead of -11.7. The Scalar follows
            // the V, U, Y, A order of the channels.
            const float crq = std::min(std::max(127.0f * cr + 128.0f, 0.0f), 255.0f);
            const float cbq = std::min(std::max(127.0f * cb + 128.0f, 0.0f), 255.0f);
            return cv::Scalar(crq, cbq, y * 255.0f, a * 255.0f);
        }
        // Only Vuya16 can arrive here, because the other kinds have returned above. The mapping is
        // the 16-bit counterpart: 0 lands on 32768 and 1.0 on 65535.
        default: {
            const float crq = std::min(std::max(32767.0f * cr + 32768.0f, 0.0f), 65535.0f);
            const float cbq = std::min(std::max(32767.0f * cb + 32768.0f, 0.0f), 65535.0f);
            return cv::Scalar(crq, cbq, y * 65535.0f, a * 65535.0f);
        }
    }
}

// Draws into every plane of one view that has memory.
template <class Draw>
void DrawIntoView(const CVideoFrameCpuMemoryProperty& view, const float* color, MediaColorspaceServiceSlot* slot,
                  const Draw& draw) {
    const DrawingFamily* family = FindFamily(view.Format);
    // The format is checked before the planes are looked at, so an unknown format is refused even
    // when the view has no memory.
    TESSARY_CHECK(family != nullptr, E_NOT_SUPPORTED_BY_INSTANCE, "Media-Format");
    for (int32_t p = 0; p < family->planeCount; ++p) {
        const CVideoFramePlane& plane = view.Planes[p];
        // Lets a four-plane row serve frames with three planes. Because this comes before the size
        // checks, a view of a known format without any plane memory draws nothing and still
        // succeeds.
        if (!plane.Data) continue;
        TESSARY_CHECK(view.Width > 0 && view.Height > 0, E_INVALIDARG, "frame size");
        // Counted in 64 bits so that a huge width cannot overflow. A 1920-pixel row of CV_8UC4
        // needs 7680 bytes; a larger pitch is row padding, and a smaller one would make rows
        // overlap.
        const int64_t rowBytes = static_cast<int64_t>(view.Width) * CV_ELEM_SIZE(family->type);
        TESSARY_CHECK(plane.Pitch >= rowBytes, E_INVALIDARG, "plane pitch");
        // The header does not own the memory, so its destructor leaves the frame alone. Its width
        // and height are also what OpenCV clips against, which is why shapes may extend past the
        // picture.
        cv::Mat header(view.Height, view.Width, family->type, plane.Data, static_cast<size_t>(plane.Pitch));
        draw(header, ColorForPlane(family->colors[p], color, slot));
    }
}

template <class Draw>
void DrawIntoFrame(const DrawContext& context, const float* color, MediaColorspaceServiceSlot* slot,
                   const Draw& draw) {
    // Both eyes receive the same coordinates, so a shape in a side-by-side frame has no depth
    // offset. Left is finished before Right's format and pitch are examined.
    DrawIntoView(context.views.Left, color, slot, draw);
    if (context.mode == 1) DrawIntoView(context.views.Right, color, slot, draw);
}

// OpenCV 4 draws lines up to 32767 pixels thick; the service keeps the 255 of its drawing
// contract and refuses thicker lines the way OpenCV refuses its own limits.
void CheckThickness(int32_t thickness) {
    // CV_Error throws cv::Exception, so a caller gets E_UNEXPECTED here, not the E_INVALIDARG of
    // the coordinate checks. Negative values pass, since they ask for a fill.
    if (thickness > kMaxThickness) CV_Error(cv::Error::StsOutOfRange, "thickness above 255");
}

void CheckColor(const float* color) { TESSARY_CHECK(color != nullptr, E_POINTER, "color"); }

// The caller sees only E_UNEXPECTED; the text that explains which OpenCV condition failed goes to
// the debug output.
HRESULT ReportOcvException(const cv::Exception& e) {
    const SourceLocation where = TESSARY_HERE;
    DebugOutputPrint(DebugLevel_Error, &where, "ocv-Excption\n %s\n", e.what());
    return E_UNEXPECTED;
}

// Point buffer of a polygon: inline up to 375 points, one heap block beyond.
class PointBuffer {
public:
    explicit PointBuffer(int32_t count) {
        TESSARY_CHECK(count >= 0, E_INVALIDARG, "Alloc");
        count_ = count;
        // heap_ stays empty up to the inline limit, and Data() picks the storage by that
        // emptiness: 375 points stay inline, 376 go to the heap.
        if (count > kInlinePolygonPoints) heap_.resize(static_cast<size_t>(count));
    }
    // The pointer leads into this object or its vector, so the buffer must outlive the drawing
    // that uses it.
    cv::Point* Data() { return heap_.empty() ? inline_.data() : heap_.data(); }
    int32_t Count() const { return count_; }

private:
    std::array<cv::Point, kInlinePolygonPoints> inline_;
    std::vector<cv::Point> heap_;
    int32_t count_ = 0;
};

// Reads Count() pairs of x and y from points; offset is one pair added to each point, or null for
// none. The drawing starts only after this returns, so a bad last point leaves the frame
// untouched.
void From(PointBuffer& buffer, const int32_t* points, const int32_t* offset) {
    cv::Point* out = buffer.Data();
    for (int32_t i = 0; i < buffer.Count(); ++i) {
        // The sums are formed in 64 bits because two int32_t values can exceed 32 bits together.
        int64_t x = points[2 * i], y = points[2 * i + 1];
        if (offset) {
            x += offset[0];
            y += offset[1];
        }
        // Must come before the casts below. For 2147483647 + 2147483647 = 4294967294 the cast
        // would give -2, which FixedFrom would accept as a valid coordinate.
        TESSARY_CHECK(x >= -kCoordinateLimit && x < kCoordinateLimit && y >= -kCoordinateLimit &&
                          y < kCoordinateLimit,
                      E_INVALIDARG, "coordinate out of range");
        out[i] = cv::Point(FixedFrom(static_cast<int32_t>(x), kCoordinateLimit),
                           FixedFrom(static_cast<int32_t>(y), kCoordinateLimit));
    }
}

void From(PointBuffer& buffer, const float* points, const float* offset) {
    cv::Point* out = buffer.Data();
    for (int32_t i = 0; i < buffer.Count(); ++i) {
        float x = points[2 * i], y = points[2 * i + 1];
        if (offset) {
            x += offset[0];
            y += offset[1];
        }
        // No range check is needed before this: FixedFrom refuses sums that are infinite, NaN or
        // too large.
        out[i] = cv::Point(FixedFrom(x, kCoordinateLimit), FixedFrom(y, kCoordinateLimit));
    }
}

// The meaning of flag depends on thickness: from 0 upward it says whether the outline is closed,
// below 0 whether the polygon is convex.
void DrawPolygon(const DrawContext& context, const float* color, MediaColorspaceServiceSlot* slot,
                 PointBuffer& buffer, bool flag, int32_t thickness) {
    CheckThickness(thickness);
    const cv::Point* pts = buffer.Data();
    const int npts = buffer.Count();
    DrawIntoFrame(context, color, slot, [&](cv::Mat& m, const cv::Scalar& c) {
        if (thickness >= 0) {
            cv::polylines(m, &pts, &npts, 1, flag, c, thickness, kLineType, kShift);
        } else if (flag) {
            // The faster fill, which expects an outline that crosses any horizontal line at most
            // twice. The caller's flag is taken at its word; fillPoly below also handles concave
            // and self-crossing outlines.
            cv::fillConvexPoly(m, pts, npts, c, kLineType, kShift);
        } else {
            cv::fillPoly(m, &pts, &npts, 1, c, kLineType, kShift, cv::Point(0, 0));
        }
    });
}

// The rotated box of an ellipse in plain pixels from fixed-point corners.
cv::RotatedRect EllipseBox(int32_t l, int32_t t, int32_t r, int32_t b, float angle) {
    // The ellipse limit of 16384 makes these plain 32-bit sums fit: the extremes are -2147483648
    // and 2147483647. For corners at 10 and 30 pixels the centre comes out as 20 and the width as
    // 20. Swapped corners give a negative size, which cv::ellipse refuses.
    const int32_t sx = l + r, sy = t + b, dx = r - l, dy = b - t;
    return cv::RotatedRect(cv::Point2f(static_cast<float>(sx * 0.5 / 65536.0), static_cast<float>(sy * 0.5 / 65536.0)),
                           cv::Size2f(static_cast<float>(dx / 65536.0), static_cast<float>(dy / 65536.0)), angle);
}

// No kShift is passed, unlike the other shapes, because this cv::ellipse overload takes its box in
// floating-point pixels; EllipseBox has already divided by 65536.
void DrawEllipse(const DrawContext& context, const float* color, MediaColorspaceServiceSlot* slot,
                 const cv::RotatedRect& box, int32_t thickness) {
    CheckThickness(thickness);
    DrawIntoFrame(context, color, slot,
                  [&](cv::Mat& m, const cv::Scalar& c) { cv::ellipse(m, box, c, thickness, kLineType); });
}

// The points are opposite corners in 16.16 form and may come in either order. OpenCV counts both
// as part of the shape, so a fill from (0, 0) to (9, 9) covers 10 by 10 pixels.
void DrawRectangle(const DrawContext& context, const float* color, MediaColorspaceServiceSlot* slot, cv::Point p0,
                   cv::Point p1, int32_t thickness) {
    CheckThickness(thickness);
    DrawIntoFrame(context, color, slot, [&](cv::Mat& m, const cv::Scalar& c) {
        cv::rectangle(m, p0, p1, c, thickness, kLineType, kShift);
    });
}

// A line has no filled form: a negative thickness passes CheckThickness but is refused by
// cv::line, and the call returns E_UNEXPECTED.
void DrawLine(const DrawContext& context, const float* color, MediaColorspaceServiceSlot* slot, cv::Point p0,
              cv::Point p1, int32_t thickness) {
    CheckThickness(thickness);
    DrawIntoFrame(context, color, slot,
                  [&](cv::Mat& m, const cv::Scalar& c) { cv::line(m, p0, p1, c, thickness, kLineType, kShift); });
}

// The radius must be in 16.16 form like the centre, since OpenCV applies kShift to both. A
// negative radius is refused by cv::circle.
void DrawCircle(const DrawContext& context, const float* color, MediaColorspaceServiceSlot* slot, cv::Point center,
                int32_t radius, int32_t thickness) {
    CheckThickness(thickness);
    DrawIntoFrame(context, color, slot, [&](cv::Mat& m, const cv::Scalar& c) {
        cv::circle(m, center, radius, c, thickness, kLineType, kShift);
    });
}

// Needs a non-null, zero-terminated string. A failed conversion throws, so no partly converted
// text is drawn.
std::string SetText(const wchar_t* text) {
    std::string out;
    TESSARY_CHECK_HR(UniStringToCharString(std::wstring(text), &out), "WStringToCString");
    return out;
}

// Here x and y mark the upper left of the text, whereas putText wants the left end of the
// baseline. Characters the Hershey font cannot render appear as question marks.
void DrawText(const DrawContext& context, const float* color, MediaColorspaceServiceSlot* slot,
              const std::string& text, int32_t x, int32_t y, float fontSize, float thickness) {
    const int32_t weight = PlainFrom(thickness, true, "thickness");
    CheckThickness(weight);
    const double scale = CheckedFontScale(fontSize);
    TESSARY_CHECK(x >= -kCoordinateLimit && x < kCoordinateLimit && y >= -kCoordinateLimit && y < kCoordinateLimit,
                  E_INVALIDARG, "coordinate out of range");
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, kFontFace, scale, weight, &baseline);
    // Moves down from the top edge to the baseline: y = 10 and a text height of 22 give 33. The
    // sum needs its own upper check, as a y near 32767 passes the first one; 64 bits keep it from
    // overflowing on the way.
    const int64_t originY = static_cast<int64_t>(y) + size.height + 1;
    TESSARY_CHECK(originY < kCoordinateLimit, E_INVALIDARG, "coordinate out of range");
    const cv::Point origin(x, static_cast<int>(originY));
    DrawIntoFrame(context, color, slot, [&](cv::Mat& m, const cv::Scalar& c) {
        cv::putText(m, text, origin, kFontFace, scale, c, weight, kTextLineType, false);
    });
}

// Writes width and height to pSize, which must have room for two values. The thickness and 2 more
// pixels are added to the height: 22 with weight 2 gives 26. The baseline value is not added, so
// the tails of letters such as g are not counted.
void GetTextSize(int32_t* pSize, const std::string& text, float fontSize, float thickness) {
    const int32_t weight = PlainFrom(thickness, true, "thickness");
    const double scale = CheckedFontScale(fontSize);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, kFontFace, scale, weight, &baseline);
    pSize[0] = size.width;
    pSize[1] = size.height + weight + 2;
}

// Goes directly after a try block. The cv::Exception handler has to stay first, since that type
// derives from std::exception and a broader handler ahead of it would take the exception without
// the OpenCV report.
#define DRAWING_CATCH_RETURN                                  \
    catch (const cv::Exception& ocvEx_) {                     \
        return ReportOcvException(ocvEx_);                    \
    }                                                         \
    TESSARY_CATCH_RETURN

// Relies on the names targetFrameSettings and color in the surrounding method. It expands to two
// statements, so it cannot be the body of an if without braces. Shapes with a single pointer
// argument pass it twice.
#define CHECK_SHAPE_ARGS(a, b, text)                                                        \
    TESSARY_CHECK(targetFrameSettings && (a) && (b), E_POINTER, text);                      \
    CheckColor(color)

// In the method names, 32i stands for whole-pixel input and 32f for fractional input; both are
// brought to the same form before drawing. The unnamed IUnknown arguments are not used.
class OcvCpuMediaDrawingService final
    : public TObject<IOcvCpuMediaDrawingService, TClassInfoImpl<OcvCpuMediaDrawingService>, CObjectNameImpl> {
public:
    static constexpr GUID kClassId = CLSID_OcvCpuMediaDrawingService;
    static constexpr const char* kClassName = "OcvCpuMediaDrawingService";

    ~OcvCpuMediaDrawingService() override {
        // The slot owns one reference to each object. Taking the pointer out with exchange before
        // Release ensures that the reference is given back once.
        if (IValueSet* settings = slot_.Settings.exchange(nullptr)) settings->Release();
        if (IMediaColorspaceService* service = slot_.Service.exchange(nullptr)) service->Release();
    }

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return QueryInterfaceTable(riid, ppv,
                                   {TESSARY_QI_ENTRY(IOcvCpuMediaDrawingService), TESSARY_QI_ENTRY(IObjectProvider),
                                    TESSARY_QI_ENTRY(IClassInfo), TESSARY_QI_ENTRY(IObjectName)});
    }

    HRESULT GetObject(IUnknown* /*source*/, const GUID& riid, void** ppv) override {
        try {
            TESSARY_CHECK(ppv != nullptr, E_POINTER, "ppv");
            if (riid != IID_IValueSet) return E_NOT_SUPPORTED_BY_INSTANCE;
            // A value set obtained here can be used as targetFrameSettings once it holds the
            // memory entry that GetSettings reads.
            TESSARY_CHECK_HR(CreateClassObject(CLSID_ValueSet, IID_IValueSet, ppv), "CreateValueSet");
            return S_OK;
        }
        TESSARY_CATCH_RETURN
    }

    HRESULT DrawRectangle32i(IUnknown*, IValueSet* targetFrameSettings, const int32_t* lt, const int32_t* rb,
                             const float* color, int32_t thickness) override {
        try {
            CHECK_SHAPE_ARGS(lt, rb, "targetFrameSettings && lt && rb");
            const DrawContext context = GetSettings(targetFrameSettings);
            // The thickness goes through unchanged, so a negative value fills the rectangle here
            // as well.
            DrawRectangle(context, color, &slot_, IntPoint(lt), IntPoint(rb), thickness);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT DrawRectangle32f(IUnknown*, IValueSet* targetFrameSettings, const float* lt, const float* rb,
                             const float* color, float thickness) override {
        try {
            CHECK_SHAPE_ARGS(lt, rb, "targetFrameSettings && lt && rb");
            const DrawContext context = GetSettings(targetFrameSettings);
            // The arguments, thickness included, are converted before DrawRectangle starts, so a
            // refused value leaves the frame unchanged.
            DrawRectangle(context, color, &slot_, FloatPoint(lt), FloatPoint(rb),
                          PlainFrom(thickness, false, "thickness"));
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT FillRectangle32i(IUnknown*, IValueSet* targetFrameSettings, const int32_t* lt, const int32_t* rb,
                             const float* color) override {
        try {
            CHECK_SHAPE_ARGS(lt, rb, "targetFrameSettings && lt && rb");
            const DrawContext context = GetSettings(targetFrameSettings);
            // OpenCV takes a negative thickness as a request to fill, which lets the fill methods
            // reuse the outline helper.
            DrawRectangle(context, color, &slot_, IntPoint(lt), IntPoint(rb), -1);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT FillRectangle32f(IUnknown*, IValueSet* targetFrameSettings, const float* lt, const float* rb,
                             const float* color) override {
        try {
            CHECK_SHAPE_ARGS(lt, rb, "targetFrameSettings && lt && rb");
            const DrawContext context = GetSettings(targetFrameSettings);
            DrawRectangle(context, color, &slot_, FloatPoint(lt), FloatPoint(rb), -1);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }

    HRESULT DrawLine32i(IUnknown*, IValueSet* targetFrameSettings, const int32_t* p0, const int32_t* p1,
                        const float* color, int32_t thickness) override {
        try {
            CHECK_SHAPE_ARGS(p0, p1, "targetFrameSettings && p0 && p1");
            const DrawContext context = GetSettings(targetFrameSettings);
            DrawLine(context, color, &slot_, IntPoint(p0), IntPoint(p1), thickness);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT DrawLine32f(IUnknown*, IValueSet* targetFrameSettings, const float* p0, const float* p1,
                        const float* color, float thickness) override {
        try {
            CHECK_SHAPE_ARGS(p0, p1, "targetFrameSettings && p0 && p1");
            const DrawContext context = GetSettings(targetFrameSettings);
            // Cutting toward zero means that 1.9 draws a line of thickness 1.
            DrawLine(context, color, &slot_, FloatPoint(p0), FloatPoint(p1), PlainFrom(thickness, false, "thickness"));
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }

    HRESULT DrawCircle32i(IUnknown*, IValueSet* targetFrameSettings, const int32_t* center, int32_t radius,
                          const float* color, int32_t thickness) override {
        try {
            CHECK_SHAPE_ARGS(center, center, "targetFrameSettings && center");
            const DrawContext context = GetSettings(targetFrameSettings);
            // The radius is scaled like a coordinate: 10 becomes 655360, and it is subject to the
            // same 32768 limit.
            DrawCircle(context, color, &slot_, IntPoint(center), FixedFrom(radius, kCoordinateLimit), thickness);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT DrawCircle32f(IUnknown*, IValueSet* targetFrameSettings, const float* center, float radius,
                          const float* color, float thickness) override {
        try {
            CHECK_SHAPE_ARGS(center, center, "targetFrameSettings && center");
            const DrawContext context = GetSettings(targetFrameSettings);
            // Fractions of the radius survive the conversion: 2.5 becomes 163840.
            DrawCircle(context, color, &slot_, FloatPoint(center), FixedFrom(radius, kCoordinateLimit),
                       PlainFrom(thickness, false, "thickness"));
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT FillCircle32i(IUnknown*, IValueSet* targetFrameSettings, const int32_t* center, int32_t radius,
                          const float* color) override {
        try {
            CHECK_SHAPE_ARGS(center, center, "targetFrameSettings && center");
            const DrawContext context = GetSettings(targetFrameSettings);
            DrawCircle(context, color, &slot_, IntPoint(center), FixedFrom(radius, kCoordinateLimit), -1);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT FillCircle32f(IUnknown*, IValueSet* targetFrameSettings, const float* center, float radius,
                          const float* color) override {
        try {
            CHECK_SHAPE_ARGS(center, center, "targetFrameSettings && center");
            const DrawContext context = GetSettings(targetFrameSettings);
            DrawCircle(context, color, &slot_, FloatPoint(center), FixedFrom(radius, kCoordinateLimit), -1);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }

    HRESULT DrawEllipse32i(IUnknown*, IValueSet* targetFrameSettings, const int32_t* lt, const int32_t* rb,
                           const float* color, float angle, int32_t thickness) override {
        try {
            CHECK_SHAPE_ARGS(lt, rb, "targetFrameSettings && lt && rb");
            const DrawContext context = GetSettings(targetFrameSettings);
            // IntBox allows corners only from -16384 to 16383, half the range of the other shapes.
            DrawEllipse(context, color, &slot_, IntBox(lt, rb, angle), thickness);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT DrawEllipse32f(IUnknown*, IValueSet* targetFrameSettings, const float* lt, const float* rb,
                           const float* color, float angle, float thickness) override {
        try {
            CHECK_SHAPE_ARGS(lt, rb, "targetFrameSettings && lt && rb");
            const DrawContext context = GetSettings(targetFrameSettings);
            DrawEllipse(context, color, &slot_, FloatBox(lt, rb, angle), PlainFrom(thickness, false, "thickness"));
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT FillEllipse32i(IUnknown*, IValueSet* targetFrameSettings, const int32_t* lt, const int32_t* rb,
                           const float* color, float angle) override {
        try {
            CHECK_SHAPE_ARGS(lt, rb, "targetFrameSettings && lt && rb");
            const DrawContext context = GetSettings(targetFrameSettings);
            DrawEllipse(context, color, &slot_, IntBox(lt, rb, angle), -1);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT FillEllipse32f(IUnknown*, IValueSet* targetFrameSettings, const float* lt, const float* rb,
                           const float* color, float angle) override {
        try {
            CHECK_SHAPE_ARGS(lt, rb, "targetFrameSettings && lt && rb");
            const DrawContext context = GetSettings(targetFrameSettings);
            DrawEllipse(context, color, &slot_, FloatBox(lt, rb, angle), -1);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }

    HRESULT DrawPolygon32i(IUnknown*, IValueSet* targetFrameSettings, const int32_t* points, int32_t count,
                           bool closed, const int32_t* offset, const float* color, int32_t thickness) override {
        try {
            CHECK_SHAPE_ARGS(points, points, "targetFrameSettings && points");
            const DrawContext context = GetSettings(targetFrameSettings);
            // The order matters: the buffer refuses a negative count and fixes its storage, From
            // then fills exactly Count() points, and DrawPolygon reads them last.
            PointBuffer buffer(count);
            From(buffer, points, offset);
            DrawPolygon(context, color, &slot_, buffer, closed, thickness);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT DrawPolygon32f(IUnknown*, IValueSet* targetFrameSettings, const float* points, int32_t count, bool closed,
                           const float* offset, const float* color, float thickness) override {
        try {
            CHECK_SHAPE_ARGS(points, points, "targetFrameSettings && points");
            const DrawContext context = GetSettings(targetFrameSettings);
            PointBuffer buffer(count);
            From(buffer, points, offset);
            // For a thickness of -1.0 or less the polygon is filled, and closed is then read as
            // the convex flag.
            DrawPolygon(context, color, &slot_, buffer, closed, PlainFrom(thickness, false, "thickness"));
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT FillPolygon32i(IUnknown*, IValueSet* targetFrameSettings, const int32_t* points, int32_t count,
                           bool convex, const int32_t* offset, const float* color) override {
        try {
            CHECK_SHAPE_ARGS(points, points, "targetFrameSettings && points");
            const DrawContext context = GetSettings(targetFrameSettings);
            PointBuffer buffer(count);
            From(buffer, points, offset);
            // With thickness -1, DrawPolygon reads this flag as convex and picks the fill routine
            // by it.
            DrawPolygon(context, color, &slot_, buffer, convex, -1);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT FillPolygon32f(IUnknown*, IValueSet* targetFrameSettings, const float* points, int32_t count, bool convex,
                           const float* offset, const float* color) override {
        try {
            CHECK_SHAPE_ARGS(points, points, "targetFrameSettings && points");
            const DrawContext context = GetSettings(targetFrameSettings);
            PointBuffer buffer(count);
            From(buffer, points, offset);
            DrawPolygon(context, color, &slot_, buffer, convex, -1);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }

    HRESULT DrawTextCI(IUnknown*, IValueSet* pTargetFrameSettings, const char* pText, int32_t x, int32_t y,
                       const float* color, float fontSize, float thickness) override {
        try {
            TESSARY_CHECK_POINTER(pTargetFrameSettings);
            TESSARY_CHECK_POINTER(pText);
            CheckColor(color);
            const DrawContext context = GetSettings(pTargetFrameSettings);
            // The std::string made from pText is a temporary that lives until DrawText returns,
            // long enough for the drawing on each plane.
            DrawText(context, color, &slot_, pText, x, y, fontSize, thickness);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT DrawTextWI(IUnknown*, IValueSet* pTargetFrameSettings, const wchar_t* pText, int32_t x, int32_t y,
                       const float* color, float fontSize, float thickness) override {
        try {
            TESSARY_CHECK_POINTER(pTargetFrameSettings);
            TESSARY_CHECK_POINTER(pText);
            CheckColor(color);
            const DrawContext context = GetSettings(pTargetFrameSettings);
            DrawText(context, color, &slot_, SetText(pText), x, y, fontSize, thickness);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT GetTextSizeCI(int32_t* pSize, IUnknown*, const char* pText, float fontSize, float thickness) override {
        try {
            TESSARY_CHECK_POINTER(pSize);
            TESSARY_CHECK_POINTER(pText);
            // Measuring needs neither a frame nor a colour, so neither the settings nor the slot
            // are involved. The same rounding and scale as in DrawText keep the width in step with
            // the drawn text.
            GetTextSize(pSize, pText, fontSize, thickness);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }
    HRESULT GetTextSizeWI(int32_t* pSize, IUnknown*, const wchar_t* pText, float fontSize, float thickness) override {
        try {
            TESSARY_CHECK_POINTER(pSize);
            TESSARY_CHECK_POINTER(pText);
            GetTextSize(pSize, SetText(pText), fontSize, thickness);
            return S_OK;
        }
        DRAWING_CATCH_RETURN
    }

private:
    // p must point to two values, x then y. Either one out of range throws, so no half-valid point
    // comes back.
    static cv::Point IntPoint(const int32_t* p) {
        return cv::Point(FixedFrom(p[0], kCoordinateLimit), FixedFrom(p[1], kCoordinateLimit));
    }
    static cv::Point FloatPoint(const float* p) {
        return cv::Point(FixedFrom(p[0], kCoordinateLimit), FixedFrom(p[1], kCoordinateLimit));
    }
    // Uses the smaller ellipse limit because EllipseBox adds and subtracts the corners in 32 bits;
    // with the general limit those sums could overflow.
    static cv::RotatedRect IntBox(const int32_t* lt, const int32_t* rb, float angle) {
        return EllipseBox(FixedFrom(lt[0], kEllipseCoordinateLimit), FixedFrom(lt[1], kEllipseCoordinateLimit),
                          FixedFrom(rb[0], kEllipseCoordinateLimit), FixedFrom(rb[1], kEllipseCoordinateLimit),
                          CheckedAngle(angle));
    }
    static cv::RotatedRect FloatBox(const float* lt, const float* rb, float angle) {
        return EllipseBox(FixedFrom(lt[0], kEllipseCoordinateLimit), FixedFrom(lt[1], kEllipseCoordinateLimit),
                          FixedFrom(rb[0], kEllipseCoordinateLimit), FixedFrom(rb[1], kEllipseCoordinateLimit),
                          CheckedAngle(angle));
    }

    // Shared by the drawing methods, which pass its address down to ColorForPlane for YCbCr
    // colours. Its references are released in the destructor.
    MediaColorspaceServiceSlot slot_;
};

// The node is registered by address, so it needs static storage and must not become a local
// variable.
BootstrapRegistrationNode gDrawingBootstrapNode{nullptr, &CLSID_OcvCpuMediaDrawingService,
                                                &CATID_MediaDrawingService, &GUID_Null, "Ocv CPU DrawingService"};
// The comma expression runs the push during static initialisation and then yields true, whatever
// the push returns. It must stay below the node, because objects in one source file are
// initialised in order of declaration.
const bool gDrawingBootstrapPushed = (PushBootstrapRegistration(&gDrawingBootstrapNode), true);

}  // namespace

// A call to this function makes the linker keep the object file when it comes from a static
// library; otherwise the registrations made by its static objects could be dropped. The cast only
// marks the flag as used.
void LinkOcvCpuMediaDrawingService() { (void)gDrawingBootstrapPushed; }

}  // namespace Orvane::Media

TESSARY_REGISTER_CLASS(Orvane::Media::OcvCpuMediaDrawingService, Orvane::Media::CLSID_OcvCpuMediaDrawingService,
                       "OcvCpuMediaDrawingService")
