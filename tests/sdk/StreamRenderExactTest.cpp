// The renderers' pictures byte for byte against a reference kept here: the whole rectify map
// of the pass's lens transform (BuildFisheyeRectifyMap) and one cv::remap through it. Tables of
// remap modes, lens pairings, pixel formats, field passes and border modes, at sizes that do
// and do not fall on the map's grid.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "StreamTestSupport.h"
#include "kit/ShakyClip.h"
#include "TessaryTest.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/DebugOutput.h"
#include "sdk/path/MotionModel.h"
#include "sdk/path/MotionPath.h"
#include "sdk/path/RenderEnv.h"
#include "media/BitmapView.h"
#include "media/PixelFormats.h"
#include "sdk/render/StreamRender.h"
#include "sdk/stream/QuillaneStream.h"
#include "vision/LensModel.h"
#include "vision/RectifyMaps.h"

using namespace Orvane::Quillane;
using namespace StreamTesting;
using TessaryTesting::TessaryTest;

namespace {

// An index that is neither nearest nor linear ends in cubic, so a new render interpolation index
// would be compared against cubic until it gets its own branch here.
int CvInterpolationOf(int32_t index) {
    return index == kRenderNearest ? cv::INTER_NEAREST : index == kRenderLinear ? cv::INTER_LINEAR : cv::INTER_CUBIC;
}

// ---- The reference: whole map, one cv::remap ------------------------------------------------

void ReferenceOutline(cv::Mat& target, float viewZoom) {
    auto inset = [](int32_t size, float zoom) {
        // Truncation works on the double value of the float zoom, so the last bit counts: for 320
        // columns at 0.8f the product is 31.999998 and the inset 31, not 32. The clamp keeps the
        // cast within int32_t for extreme zooms.
        const double v = std::trunc(static_cast<double>(size) * (1.0 - static_cast<double>(zoom)) * 0.5);
        return static_cast<int32_t>(std::clamp(v, -1.0e9, 1.0e9));
    };
    const int32_t u = inset(target.cols, viewZoom);
    const int32_t v = inset(target.rows, viewZoom);
    // Red in a BGR picture. A one-channel picture takes the first component alone, so there the
    // outline is drawn with 0.
    const cv::Scalar colour(0, 0, 255, 0);
    // Two one-pixel rectangles make a border two pixels thick just outside the zoomed view. With
    // an inset of 31 on 320 columns they lie on columns 30 and 289, then 29 and 290. At a view
    // zoom of 1 the inset is 0, the corners fall outside the picture and cv::rectangle clips all
    // of it away.
    cv::rectangle(target, cv::Point(u - 1, v - 1), cv::Point(target.cols - u, target.rows - v), colour, 1, cv::LINE_8);
    cv::rectangle(target, cv::Point(u - 2, v - 2), cv::Point(target.cols - u + 1, target.rows - v + 1), colour, 1,
                  cv::LINE_8);
}

// One pass of the stream renderer.
void ReferencePass(LensTransform* transform, const cv::Mat& source, cv::Mat& target, int32_t format,
                   int32_t borderParam, bool fill, int32_t interpolation, float frameZoom, float viewScale,
                   float viewZoom) {
    // The grid step goes both to the focal fit and to the map builder, so the two have to agree on
    // it. Nearest uses the coarser step of 16, linear and cubic use 8.
    const cv::Size grid = interpolation == kRenderNearest ? cv::Size(16, 16) : cv::Size(8, 8);
    const BorderRule rule = ApplyBorderParam(borderParam, frameZoom, viewScale, fill);
    cv::Scalar black;
    // The fill colour is black as the pixel format expresses it, which is why it is asked for per
    // format and not written as a zero scalar.
    ASSERT_EQ(QuillaneFormatColor2Scalar(format, &black, 0.0f, 0.0f, 0.0f), 0);
    const float s = rule.zoom * viewZoom;
    const float zoom[2] = {s, s};
    const double frameSize[2] = {static_cast<double>(target.cols), static_cast<double>(target.rows)};
    // The order matters: scaling and fitting both work on the transform in place, and the map is
    // built from what they leave. A map built earlier would miss the zoom.
    ScaleLensModel(transform, zoom, frameSize);
    FitFisheyeFocalToFrame(transform, grid);
    cv::Mat map;
    BuildFisheyeRectifyMap(&map, target.size(), *transform, grid);
    // The limit of 2 is tested on the border rule's zoom without the view zoom, unlike the product
    // s used for scaling. Above it the outside is filled with black even when filling is asked
    // for.
    const int border = (rule.zoom > 2.0f || !rule.fill) ? cv::BORDER_CONSTANT : cv::BORDER_REFLECT;
    const uchar* memory = target.data;
    cv::remap(source, target, map, cv::noArray(), CvInterpolationOf(interpolation), border, black);
    // cv::remap allocates a new destination when size or type do not fit. The target is a view
    // into a larger picture, so a new allocation would leave the caller's pixels unchanged; the
    // unchanged pointer proves that the view itself was written.
    ASSERT_EQ(target.data, memory);
    if (rule.outline) ReferenceOutline(target, viewZoom);
}

// QuillaneStreamRenderFrame through ReferencePass; source is left as it is (an in-place render
// hands a copy of the caller's source here).
void ReferenceFrame(const std::vector<uint8_t>& bytes, int64_t frameNumber, const T_StreamRenderParam& param,
                    const cv::Mat& source, cv::Mat& target) {
    const StreamReader stream(bytes.data());
    T_QuillaneStreamMediaInfo media;
    QuillaneGetStreamMediaInfo(stream, &media);
    StreamFrameMatrices matrices;
    QuillaneGetStreamSmoothFrameMatrix(stream, &matrices);
    T_QuillaneStreamSettingsB settings;
    QuillaneGetStreamSettingsB(stream, &settings);
    T_QuillaneStreamCameraIntrinsic intrinsics;
    QuillaneGetStreamCameraIntrinsic(stream, &intrinsics);

    RenderEnv env;
    const int32_t frameSize[2] = {media.ScanWidth, media.ScanHeight};
    const int32_t renderSize[2] = {target.cols, target.rows};
    SetupGlobalRenderEnv(&env, intrinsics.Source, intrinsics.Target, frameSize, renderSize, param.Field,
                         media.FieldOrder);
    // The filter is chosen by the same function for mode 0 as for the named modes, so the
    // reference needs no table of its own for a default.
    const int32_t interpolation = RenderInterpolationIndex(param.RemapMode);
    // A view zoom below 1e-5 counts as 1, which lets the border cases write 0 for no view zoom.
    const float viewZoom = param.ViewZoom < 1e-5f ? 1.0f : param.ViewZoom;
    // The stored scale is 16.16 fixed point: 0x10000 is 1 and 0xE666 is about 0.9.
    const float viewScale = static_cast<float>(settings.Applied.ViewScale) / 65536.0f;
    const bool fill = (settings.Applied.ViewFlags & QUILLANE_VIEWFLAG_FILL_BORDERS) != 0;

    const bool inRange = frameNumber >= 0 && frameNumber < matrices.count;
    // With a field order set, the stream holds one record per field, two to a frame, so frame 1
    // starts at record 2; in a progressive stream it is record 1. An out-of-range frame gets 0
    // merely as a placeholder, since the pass then uses no record.
    const int64_t i = inRange ? (media.FieldOrder != 0 ? frameNumber * 2 : frameNumber) : 0;
    // Tells whether the asked field is the second in time. Against order 5, whose low bits are 1,
    // fields 5 and 1 give 0 while fields 6 and 2 give 1.
    const int64_t d = ((param.Field ^ media.FieldOrder) & 3) != 0 ? 1 : 0;
    auto pass = [&](bool split, bool even, int64_t index) {
        // The index is checked again because doubling can run past the end: with four records,
        // frame 3 of a field stream passes the first check but asks for record 6. Such a pass gets
        // a null record and a frame zoom of 1.
        const bool has = inRange && index >= 0 && index < matrices.count;
        T_QuillaneStreamFrameMatrix record{};
        if (has) record = matrices.Record(index);
        LensTransform transform;
        SetupRender(&transform, env, media.Width, media.Height, has ? &record : nullptr, param.ViewRotation);
        cv::Mat tarView = FieldView(target, split, even);
        const cv::Mat srcView = FieldView(source, split, even);
        ReferencePass(&transform, srcView, tarView, param.Tar.Format, settings.Applied.BorderParam, fill,
                      interpolation, has ? record.FrameZoom : 1.0f, viewScale, viewZoom);
    };
    if (media.FieldOrder != 0 && (param.Field & FLD_Weaved) != 0) {
        // Swapping the first field swaps the pass order but not the pairing. For frame 1, field 5
        // runs even with record 2, then odd with record 3; field 6 runs odd with record 3, then
        // even with record 2.
        const bool firstEven = (param.Field & 1) != 0;
        pass(true, firstEven, i + d);
        pass(true, !firstEven, i + 1 - d);
    } else if (media.FieldOrder != 0 && (param.Field & 3) != 0) {
        // A single field is rendered over the unsplit picture, from record 2 for field 1 and
        // record 3 for field 2 when frame 1 is asked for.
        pass(false, true, i + d);
    } else {
        pass(false, true, i);
    }
}

// ---- Cases ------------------------------------------------------------------------------------

// Optics of both cameras at the media size: focal 0.9 of the width, the principal point off
// the centre.
struct Optics {
    uint32_t projection;
    double k[4];
    double p[2];
};

// When present is false no intrinsics item is put into the stream, so the two optics are mere
// filler and have no effect.
struct LensCase {
    const char* name;
    bool present;  // false: the stream carries no intrinsics (the default camera on both sides)
    Optics source;
    Optics target;
};

constexpr Optics kPlain{QUILLANE_PROJECTION_POLYNOMIAL, {0, 0, 0, 0}, {0, 0}};

// The position in this table is the test parameter and also sets where the walk over borders and
// formats starts. Appending a lens leaves the existing lens cases as they are; inserting one
// shifts the format pairing and the names of those after it.
const LensCase kLenses[] = {
    {"plain", true, kPlain, kPlain},
    {"no intrinsics", false, kPlain, kPlain},
    {"unusable projection", true, {QUILLANE_PROJECTION_NONE, {-0.2, 0, 0, 0}, {0, 0}}, kPlain},
    {"radial source", true, {QUILLANE_PROJECTION_POLYNOMIAL, {-0.15, 0.04, 0, 0}, {0, 0}}, kPlain},
    {"radial both", true, {QUILLANE_PROJECTION_POLYNOMIAL, {-0.15, 0.04, 0, 0}, {0, 0}},
     {QUILLANE_PROJECTION_POLYNOMIAL, {-0.05, 0.01, 0, 0}, {0, 0}}},
    {"four radial terms", true, {QUILLANE_PROJECTION_POLYNOMIAL, {-0.1, 0.02, 0.005, -0.001}, {0, 0}}, kPlain},
    {"tangential source", true, {QUILLANE_PROJECTION_POLYNOMIAL, {-0.1, 0.02, 0, 0}, {0.002, -0.001}}, kPlain},
    {"tangential both", true, {QUILLANE_PROJECTION_POLYNOMIAL, {-0.1, 0.02, 0, 0}, {0.002, -0.001}},
     {QUILLANE_PROJECTION_POLYNOMIAL, {0.04, 0, 0, 0}, {-0.001, 0.0015}}},
    {"target distortion only", true, kPlain, {QUILLANE_PROJECTION_POLYNOMIAL, {-0.08, 0, 0, 0}, {0.001, 0}}},
    {"fisheye both", true, {QUILLANE_PROJECTION_FISHEYE, {0.6, 1, 0, 0}, {0, 0}},
     {QUILLANE_PROJECTION_FISHEYE, {0.5, 1, 0, 0}, {0, 0}}},
    {"fisheye source", true, {QUILLANE_PROJECTION_FISHEYE, {0.7, 1, 0, 0}, {0, 0}}, kPlain},
    {"fisheye target", true, kPlain, {QUILLANE_PROJECTION_FISHEYE, {0.9, 1, 0, 0}, {0, 0}}},
};

Payload IntrinsicsFor(const LensCase& lens, int32_t w, int32_t h) {
    T_QuillaneStreamCameraIntrinsic optics{};
    const Optics* sides[2] = {&lens.source, &lens.target};
    T_CameraIntrinsic* out[2] = {&optics.Source, &optics.Target};
    for (int s = 0; s < 2; ++s) {
        T_CameraIntrinsic& c = *out[s];
        c.Width = w;
        c.Height = h;
        // Both focal lengths come from the width and both cameras share them along with the
        // centre, so the sides differ in projection and distortion alone. At 320x180 this gives Fx
        // 288, Fy 293.76 and the centre 163.25, 88.5.
        c.Fx = 0.9f * static_cast<float>(w);
        c.Fy = 0.9f * static_cast<float>(w) * 1.02f;
        c.Px = static_cast<float>(w) / 2.0f + 3.25f;
        c.Py = static_cast<float>(h) / 2.0f - 1.5f;
        c.Projection = sides[s]->projection;
        for (int k = 0; k < 4; ++k) c.K[k] = sides[s]->k[k];
        c.P[0] = sides[s]->p[0];
        c.P[1] = sides[s]->p[1];
    }
    return {QuillaneStreamKey_CameraIntrinsic, Bytes(optics)};
}

// A moved frame: a small roll, a little perspective, a shift and a frame zoom.
T_QuillaneStreamFrameMatrix Moved(float roll, float tx, float ty, float zoom) {
    const float c = std::cos(roll), s = std::sin(roll);
    // The first nine values are the 3x3 matrix row by row, with the perspective terms in the last
    // row. The shift stays outside the matrix, and the last value is what ReferenceFrame reads
    // back as FrameZoom.
    return {{c, -s, 0.012f, s, c, -0.018f, 0.0004f, -0.0003f, 1.0f}, tx, ty, zoom};
}

// What the stream's settings and the call ask for at the borders.
struct BorderCase {
    const char* name;
    int32_t borderParam;
    int32_t viewScale;  // 16.16
    int32_t viewFlags;
    float frameZoom;
    float viewZoom;
    float rotation;
};

// This table and kFields both have five rows, and the walks below take indices modulo these
// lengths. A change of either length changes which border meets which field.
const BorderCase kBorders[] = {
    {"zoom 1, black", 3, 0x10000, 0, 1.1f, 0.0f, 0.0f},
    {"frame zoom, reflected, outline", 1, 0x10000, QUILLANE_VIEWFLAG_FILL_BORDERS, 1.12f, 0.0f, 0.0f},
    {"frame zoom, reflected", 6, 0x10000, QUILLANE_VIEWFLAG_FILL_BORDERS, 0.93f, 0.0f, 0.02f},
    {"zoom above 2, black", 2, 0x10000, QUILLANE_VIEWFLAG_FILL_BORDERS, 2.6f, 0.0f, 0.0f},
    {"scaled zoom, outline, view zoom", 7, 0xE666, QUILLANE_VIEWFLAG_FILL_BORDERS, 1.2f, 0.8f, -0.03f},
};

// Field order of the stream and the call's field.
struct FieldCase {
    const char* name;
    int32_t fieldOrder;
    int32_t field;
};

const FieldCase kFields[] = {
    {"progressive", 0, 0}, {"woven, field 1 first", 5, 5}, {"woven, field 2 first", 5, 6},
    {"field 1 alone", 5, 1}, {"field 2 alone", 5, 2},
};

const int32_t kModes[] = {QREMPMD_Nearest, QREMPMD_Linear, QREMPMD_Cubic, 0};

// Every code with an element type.
std::vector<int32_t> ViewableFormats() {
    // Code 0 is skipped and a negative element type marks a code that has no cv::Mat form. The
    // ascending order is relied on, as the tests address formats by their position in this list.
    std::vector<int32_t> codes;
    for (int32_t code = 1; code < kPixelFormatSlots; ++code) {
        if (kPixelFormats[code].CvType >= 0) codes.push_back(code);
    }
    return codes;
}

// A picture of the element type: a colour still, its channels spread over the type's range.
cv::Mat PictureOf(int type, cv::Size size, uint32_t seed) {
    const cv::Mat bgra = QuillaneKit::MakeTexturedStill(size.width, size.height, seed);
    cv::Mat picture;
    switch (CV_MAT_CN(type)) {
        case 1:
            cv::cvtColor(bgra, picture, cv::COLOR_BGRA2GRAY);
            break;
        case 3:
            cv::cvtColor(bgra, picture, cv::COLOR_BGRA2BGR);
            break;
        default: {
            // An alpha channel that differs from the colour ones.
            std::vector<cv::Mat> planes;
            cv::split(bgra, planes);
            // The fourth channel is the second one mirrored left to right, so a renderer that
            // mixes up or drops the alpha channel gives different bytes.
            cv::flip(planes[1], planes[3], 1);
            cv::merge(planes, picture);
            break;
        }
    }
    const int depth = CV_MAT_DEPTH(type);
    // The offset makes the two bytes of a sample differ, which exposes a byte-wise treatment: 100
    // becomes 25703, or 0x6467. The top value 255 would reach 65538 and saturates at 65535.
    if (depth == CV_16U) picture.convertTo(picture, type, 257.0, 3.0);
    // The range becomes -0.1 to 0.9, so a renderer that clamps negative floats to zero would not
    // match.
    if (depth == CV_32F) picture.convertTo(picture, type, 1.0 / 255.0, -0.1);
    return picture;
}

// The pointers refer to entries of the constant tables above and own nothing, so a case can be
// copied freely.
struct RenderCase {
    const LensCase* lens;
    const BorderCase* border;
    const FieldCase* field;
    int32_t mode;
    int32_t format;
    cv::Size size;
    bool inPlace;  // the source bitmap is also the target
};

std::string Describe(const RenderCase& c) {
    return std::string(c.lens->name) + " | " + c.border->name + " | " + c.field->name + " | mode " +
           std::to_string(c.mode) + " | format " + std::to_string(c.format) + " | " + std::to_string(c.size.width) +
           "x" + std::to_string(c.size.height) + (c.inPlace ? " | in place" : "");
}

class StreamRenderExactTest : public TessaryTest {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a library of another
        // version or with a failed self-check is not compared at all.
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        ASSERT_EQ(ValidateThreadPoolBoxLevel1(), 0);
        TessaryTest::SetUp();
    }

    // Renders the case through the export and through the reference; false (with a failure
    // recorded) when they differ in any byte.
    static bool RenderMatches(const RenderCase& c) {
        const int32_t w = c.size.width, h = c.size.height;
        std::vector<Payload> items = {
            MediaInfo(w, h, c.field->fieldOrder, 2),
            FrameMatrices({Moved(0.01f, 2.5f, -1.75f, 1.05f), Moved(-0.015f, -3.0f, 2.0f, c.border->frameZoom),
                           Moved(0.02f, 1.25f, 0.5f, c.border->frameZoom), Moved(0.005f, -0.5f, -2.5f, 1.3f)}),
            Settings(c.border->borderParam, c.border->viewScale, c.border->viewFlags)};
        if (c.lens->present) items.push_back(IntrinsicsFor(*c.lens, w, h));
        const std::vector<uint8_t> stream = MakeStream(items);

        const int type = kPixelFormats[c.format].CvType;
        // Padded rows: the pictures are views into larger buffers.
        cv::Mat sourceBuffer(h, w + 3, type, cv::Scalar::all(11));
        // The view starts at column 1 of a buffer three columns wider, so rows do not follow each
        // other directly in memory and a renderer that ignores the stride goes wrong.
        cv::Mat source = sourceBuffer(cv::Rect(1, 0, w, h));
        PictureOf(type, c.size, static_cast<uint32_t>(w * 7 + c.format)).copyTo(source);
        cv::Mat expectedBuffer(h, w + 2, type, cv::Scalar::all(77));
        cv::Mat expected = expectedBuffer(cv::Rect(0, 0, w, h));
        cv::Mat actualBuffer = c.inPlace ? sourceBuffer : cv::Mat(h, w + 2, type, cv::Scalar::all(77));
        cv::Mat actual = c.inPlace ? source : actualBuffer(cv::Rect(0, 0, w, h));
        // For an in-place case the expected buffer must start with the same padding and pixels as
        // the shared one. The clone is therefore taken after the picture is copied in and before
        // the render, and the view is set again because it would still point at the old buffer.
        if (c.inPlace) expectedBuffer = sourceBuffer.clone(), expected = expectedBuffer(cv::Rect(1, 0, w, h));

        T_StreamRenderParam param{};
        param.Field = c.field->field;
        param.Src = BitmapOf(source, c.format);
        param.Tar = BitmapOf(actual, c.format);
        param.ViewRotation = c.border->rotation;
        param.ViewZoom = c.border->viewZoom;
        param.RemapMode = c.mode;
        // An in-place render overwrites its own source, while the reference has to read the
        // unrendered pixels; hence the copy.
        const cv::Mat original = source.clone();
        ReferenceFrame(stream, 1, param, original, expected);
        const int32_t hr = QuillaneStreamRenderFrame(reinterpret_cast<const T_QuillaneDataStream*>(stream.data()), 1,
                                                     &param);
        if (hr != QUILLANE_S_OK) {
            ADD_FAILURE() << Describe(c) << ": " << hr;
            return false;
        }
        // Every byte of the buffers, padding included.
        const cv::Mat& expectedAll = expectedBuffer;
        const cv::Mat& actualAll = actualBuffer;
        // Both buffers have the same width in either case, w + 2 or w + 3 in place. Comparing the
        // full width also catches a write outside the picture, and a bitwise comparison of floats
        // tells -0 from 0.
        const size_t rowBytes = expectedAll.cols * expectedAll.elemSize();
        for (int y = 0; y < h; ++y) {
            if (std::memcmp(expectedAll.ptr(y), actualAll.ptr(y), rowBytes) != 0) {
                ADD_FAILURE() << Describe(c) << ": row " << y << " differs";
                return false;
            }
        }
        return true;
    }
};

// Column 96 of the first size lies on both grid steps, while its last row 60 and both last indices
// of the second size, 319 and 179, lie on neither.
const cv::Size kSizes[] = {cv::Size(97, 61), cv::Size(320, 180)};

// The two long tables run one CTest entry per lens and per format; each case keeps the border,
// field and format (or lens) it has in one walk over the whole table.
class StreamRenderExactByLens : public StreamRenderExactTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(StreamRenderExactByLens, EveryModeFieldPassAndSizeMatchesTheWholeMapRemap) {
    const std::vector<int32_t> formats = ViewableFormats();
    const LensCase& lens = kLenses[GetParam()];
    // The counter starts where one walk over the whole table would stand: 4 modes, 5 fields and 2
    // sizes make 40 cases per lens, so lens 3 starts at 120. As 40 is a multiple of the 5 borders,
    // each lens starts at border 0 and meets all five borders within every mode.
    auto n = static_cast<int32_t>(GetParam() * std::size(kModes) * std::size(kFields) * std::size(kSizes));
    for (int32_t mode : kModes) {
        for (const FieldCase& field : kFields) {
            for (const cv::Size size : kSizes) {
                const RenderCase c{&lens, &kBorders[n % std::size(kBorders)], &field, mode,
                                   formats[static_cast<size_t>(n * 7) % formats.size()], size, false};
                ++n;
                // The first mismatch ends this lens, so one fault does not fill the log with the
                // rest of its cases.
                if (!RenderMatches(c)) return;
            }
        }
    }
}

std::string CaseName(size_t index, const std::string& name) {
    // Test names must be unique and made of letters, digits and underscores. The leading index
    // keeps them unique: lens 3 becomes 3radial_source.
    std::string out = std::to_string(index);
    for (char ch : name) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return out;
}

INSTANTIATE_TEST_SUITE_P(Lenses, StreamRenderExactByLens, ::testing::Range<size_t>(0, std::size(kLenses)),
                         [](const auto& info) { return CaseName(info.param, kLenses[info.param].name); });

class StreamRenderExactByFormat : public StreamRenderExactTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(StreamRenderExactByFormat, EveryModeAndBorderMatchesTheWholeMapRemap) {
    const int32_t format = ViewableFormats().at(GetParam());
    // Each format has 20 cases, so n modulo 5 equals the border's index and border k runs with
    // field k. For format index 1, mode index 2 and border 3, n is 33, which gives lens 9, field 3
    // and the 320x180 size.
    auto n = static_cast<int32_t>(GetParam() * std::size(kModes) * std::size(kBorders));
    for (int32_t mode : kModes) {
        for (const BorderCase& border : kBorders) {
            const RenderCase c{&kLenses[n % std::size(kLenses)], &border, &kFields[n % std::size(kFields)], mode, format,
                               kSizes[n % 2], false};
            ++n;
            if (!RenderMatches(c)) return;
        }
    }
}

// The suite length, the tested format and the name all come from ViewableFormats, so an index
// means the same format in all three places.
INSTANTIATE_TEST_SUITE_P(Formats, StreamRenderExactByFormat, ::testing::Range<size_t>(0, ViewableFormats().size()),
                         [](const auto& info) { return "Format" + std::to_string(ViewableFormats().at(info.param)); });

TEST_F(StreamRenderExactTest, SizesOnAndOffTheGridAndInPlaceRendersMatch) {
    // Sizes whose last row or column is or is not a grid row or column of either step, one-row
    // and one-column pictures, and a picture wider than one row band.
    const cv::Size sizes[] = {{1, 1},   {1, 40},   {40, 1},  {17, 17}, {33, 9},
                              {16, 16}, {129, 65}, {64, 48}, {3, 200}, {1100, 70}};
    // One counter spreads lenses, borders, fields and in-place renders over the 80 cases. At 15,
    // for example, it gives lens 3, border 0, field 0 and an in-place render of the 1x40 picture.
    int32_t n = 0;
    for (const cv::Size size : sizes) {
        for (int32_t mode : kModes) {
            for (int32_t format : {QuillaneFormat_BGRX_8, QuillaneFormat_Gray_F32}) {
                // A picture one row high cannot be split into two fields with rows in both, so it
                // is kept to the progressive case.
                const RenderCase c{&kLenses[n % std::size(kLenses)], &kBorders[n % std::size(kBorders)],
                                   &kFields[size.height >= 2 ? n % std::size(kFields) : 0], mode, format, size,
                                   (n % 3) == 0};
                ++n;
                if (!RenderMatches(c)) return;
            }
        }
    }
}

// ---- Direct render from a motion path -----------------------------------------------------------

class DirectRenderExactTest : public StreamRenderExactTest {};

TEST_F(DirectRenderExactTest, BorderChoicesAndInterpolationsMatchTheWholeMapRemap) {
    // These have to stay compile-time constants: the braced double arrays below take them without
    // a cast, and for a run-time int that would be a narrowing error.
    constexpr int32_t w = 160, h = 90;
    T_GlobalMotionPath* gmp = nullptr;
    ASSERT_EQ(QuillaneCreateGmp(&gmp, 2, 0), QUILLANE_S_OK);
    gmp->Media.Width = w;
    gmp->Media.Height = h;
    gmp->Media.PixelAspect = 1.0f;
    gmp->MapWidth = w;
    gmp->MapHeight = h;
    // A reference into the path itself, so the renderer and the reference transform below read the
    // same motion. The path is filled by hand, without scanning any picture.
    T_FrameMotion& moved = gmp->CameraPath->Records[1];
    SetNeutralMotion(&moved);
    moved.X = -5.5f;
    moved.Y = 3.25f;
    moved.SinZ = std::sin(0.02f);
    moved.CosZ = std::cos(0.02f);
    // The matrix is derived from the shift and the rotation, so it has to be computed after they
    // are set; a later change to them would not reach it.
    MotionToMatrix(moved.Matrix, &moved, static_cast<float>(h));
    moved.FrameZoom = 1.15f;

    // Border modes without drawings: 2, 6 and one the table does not know.
    const struct {
        int32_t borderParam;
        int32_t viewScale;
    } settingsCases[] = {{2, 0xC000}, {6, 0x10000}, {5, 0x10000}};
    int32_t n = 0;
    for (const auto& sc : settingsCases) {
        for (uint8_t border : {uint8_t{0}, uint8_t{2}, uint8_t{3}}) {
            for (uint8_t interpolation : {uint8_t{0}, uint8_t{1}}) {
                for (int32_t format : {QuillaneFormat_BGRX_8, QuillaneFormat_BGR_16, QuillaneFormat_Gray_8}) {
                    SCOPED_TRACE(testing::Message() << "border param " << sc.borderParam << " border " << int(border)
                                                    << " interpolation " << int(interpolation) << " format "
                                                    << format);
                    ++n;
                    const int type = kPixelFormats[format].CvType;
                    cv::Mat source = PictureOf(type, cv::Size(w, h), 5);
                    cv::Mat actual(h, w, type, cv::Scalar::all(77));
                    cv::Mat expected(h, w, type, cv::Scalar::all(77));
                    T_SettingsB settings{};
                    settings.BorderParam = sc.borderParam;
                    settings.ViewScale = sc.viewScale;
                    T_RenderFrameInfo info{};
                    info.Options.Format = format;
                    // The roll alternates over an inner loop of three formats, so each format sees
                    // both rolls across the two interpolations. The counter starts at 1, so the
                    // view zoom of 0.9 falls on the third format.
                    info.Options.Roll = n % 2 ? 0.01f : 0.0f;
                    info.Options.ViewScaleFactor = 1.0f;
                    info.Options.ViewZoom = n % 3 ? 0.0f : 0.9f;
                    info.Options.Border = border;
                    info.Options.Interpolation = interpolation;
                    info.Src = BitmapOf(source, format);
                    info.Tar = BitmapOf(actual, format);
                    ASSERT_EQ(RenderFrame(&info, &settings, gmp, 1), QUILLANE_S_OK);

                    // The reference: the same transform, the whole map, one cv::remap.
                    const RenderFrameOptions& o = info.Options;
                    RenderEnv env;
                    const int32_t renderSize[2] = {w, h};
                    SetupGmpRenderEnv(&env, gmp, renderSize, o.Field);
                    RenderFrameMatrix frame;
                    BuildFrameMatrix(&frame, env, gmp, moved, o.Roll, o.Tilt, o.Pan, o.ShiftX, o.ShiftY);
                    LensTransform transform;
                    SetupRender(&transform, env, frame);
                    const float x = static_cast<float>(settings.ViewScale) / 65536.0f * o.ViewScaleFactor;
                    const float z = moved.FrameZoom;
                    const float k = o.ViewZoom > 1e-6f ? o.ViewZoom : 1.0f;
                    // Unlike the stream render, the border fill here comes from the call's own
                    // option and not from the stream's view flags.
                    int cvBorder = border == 2 ? cv::BORDER_REFLECT : border == 3 ? cv::BORDER_REPLICATE
                                                                                  : cv::BORDER_CONSTANT;
                    if (sc.borderParam == 2) {
                        // The view scale weakens the frame zoom's distance from 1. With 0xC000,
                        // which is 0.75, a zoom of 1.15 becomes 1.1125, and with a view zoom of
                        // 0.9 the result is 1.00125.
                        const float s = ((z - 1.0f) * x + 1.0f) * k;
                        const float zoom[2] = {s, s};
                        const double size[2] = {w, h};
                        ScaleLensModel(&transform, zoom, size);
                    } else if (sc.borderParam == 6) {
                        // Mode 6 takes the frame zoom in full and leaves the view scale out,
                        // giving 1.15 or 1.035 here. Mode 5 matches neither branch, so its
                        // transform stays unscaled and the view zoom has no effect.
                        const float s = z * k;
                        const float zoom[2] = {s, s};
                        const double size[2] = {w, h};
                        ScaleLensModel(&transform, zoom, size);
                        if (s > 2.0f) cvBorder = cv::BORDER_CONSTANT;
                    }
                    // Interpolation 0 means linear here yet uses the step of 16, whereas the
                    // stream render's linear uses 8. The step has to follow the entry point, not
                    // the filter.
                    const cv::Size step = interpolation == 0 ? cv::Size(16, 16) : cv::Size(8, 8);
                    FitFisheyeFocalToFrame(&transform, step);
                    cv::Mat map;
                    BuildFisheyeRectifyMap(&map, expected.size(), transform, step);
                    cv::Scalar black;
                    ASSERT_EQ(QuillaneFormatColor2Scalar(format, &black, 0.0f, 0.0f, 0.0f), 0);
                    cv::remap(source, expected, map, cv::noArray(),
                              interpolation == 0 ? cv::INTER_LINEAR : cv::INTER_CUBIC, cvBorder, black);
                    // The norm reports how far the pictures differ when they do, and the byte
                    // comparison then settles exact equality. One memcmp covers the whole picture
                    // because both matrices are allocated without row padding.
                    EXPECT_EQ(cv::norm(expected, actual, cv::NORM_INF), 0.0);
                    EXPECT_EQ(std::memcmp(expected.data, actual.data, expected.total() * expected.elemSize()), 0);
                }
            }
        }
    }
    EXPECT_EQ(QuillaneDeleteGmp(gmp), QUILLANE_S_OK);
}

}  // namespace
