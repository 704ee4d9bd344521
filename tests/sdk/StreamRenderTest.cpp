// QuillaneStreamRenderFrame: what an identity, shifted, zoomed or field stream renders, which
// records a frame uses, and the refusal of damaged streams and unusable bitmaps.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "StreamTestSupport.h"
#include "kit/ShakyClip.h"
#include "TessaryTest.h"
#include "media/MediaGuids.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "sdk/path/MotionModel.h"
#include "sdk/path/MotionPath.h"
#include "sdk/stream/QuillaneStream.h"
#include "sdk/render/StreamRender.h"

using namespace Orvane::Quillane;
using namespace StreamTesting;
using TessaryTesting::TessaryTest;

namespace {

// The literal does not fit int32_t, so the cast gives the negative code the library returns.
// DamagedStreamsAreRefused expects this one code for each kind of damage.
constexpr int32_t kBadStream = static_cast<int32_t>(0x80000008);
// The tests divide these sizes by 2 and by 4 for field heights and outline corners, so both must
// stay multiples of 4: 320 / 4 = 80 and 180 / 4 = 45.
constexpr int32_t kW = 320;
constexpr int32_t kH = 180;

// Mean and largest absolute difference over a region.
struct Difference {
    double mean;
    double max;
};

// The region must lie inside both images, which must share size and type. Only the first three
// channels enter the mean, while the maximum also covers the fourth byte, so a render that changes
// just the fourth byte shows up in max and not in mean.
Difference Compare(const cv::Mat& a, const cv::Mat& b, cv::Rect region) {
    cv::Mat diff;
    cv::absdiff(a(region), b(region), diff);
    double max = 0.0;
    // Reshaping to one channel lays the channels side by side, so the maximum is taken over single
    // bytes of all four.
    cv::minMaxLoc(diff.reshape(1), nullptr, &max);
    const cv::Scalar mean = cv::mean(diff);
    return {(mean[0] + mean[1] + mean[2]) / 3.0, max};
}

// The shift that moves a onto b (phase correlation of the grey images).
cv::Point2d ShiftBetween(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat ga, gb;
    cv::cvtColor(a, ga, cv::COLOR_BGRA2GRAY);
    cv::cvtColor(b, gb, cv::COLOR_BGRA2GRAY);
    // phaseCorrelate takes single-channel floating-point images of equal size, hence the grey
    // conversion and this one. The result is fractional and positive when b's content lies to the
    // right of or below a's.
    ga.convertTo(ga, CV_32F);
    gb.convertTo(gb, CV_32F);
    return cv::phaseCorrelate(ga, gb);
}

class StreamRenderTest : public TessaryTest {
protected:
    void SetUp() override {
        // The library and the shared level-1 pool that every render uses exist before the
        // live-object baseline is taken.
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        ASSERT_EQ(ValidateThreadPoolBoxLevel1(), 0);
        TessaryTest::SetUp();
        // The refusal texts are checked: errors are printed.
        SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Error);
        // Grey input gives equal blue, green and red and a fourth byte of 255. A source pixel can
        // therefore never equal the outline colour (0, 0, 255, 0), and a test may look at one
        // colour channel alone.
        cv::cvtColor(QuillaneKit::MakeTexture(cv::Size(kW, kH), 11), source_, cv::COLOR_GRAY2BGRA);
    }

    // Renders frame of stream into a fresh target of the source's size (filled with 77).
    int32_t Render(const std::vector<uint8_t>& stream, int64_t frame, cv::Mat* out, int32_t field = 0,
                   float viewZoom = 0.0f, int32_t remapMode = QREMPMD_Cubic) {
        return RenderInto(stream.data(), frame, source_, out, field, viewZoom, remapMode);
    }

    // The stream is a bare pointer so that a test can pass a buffer of an exact size, and the
    // function is static so that threads can call it with bitmaps of their own. A view zoom of 0
    // gives the same picture as 1.
    static int32_t RenderInto(const void* stream, int64_t frame, cv::Mat& source, cv::Mat* out, int32_t field = 0,
                              float viewZoom = 0.0f, int32_t remapMode = QREMPMD_Cubic) {
        *out = cv::Mat(source.size(), source.type(), cv::Scalar::all(77));
        // Fields not set below, the view rotation among them, stay zero.
        T_StreamRenderParam param{};
        param.Field = field;
        param.Src = BitmapOf(source, QuillaneFormat_BGRX_8);
        param.Tar = BitmapOf(*out, QuillaneFormat_BGRX_8);
        param.ViewZoom = viewZoom;
        param.RemapMode = remapMode;
        return QuillaneStreamRenderFrame(static_cast<const T_QuillaneDataStream*>(stream), frame, &param);
    }

    // A progressive stream of the source's size with the given records.
    static std::vector<uint8_t> Stream(const std::vector<T_QuillaneStreamFrameMatrix>& records, int32_t borderParam = 3,
                                       int32_t viewFlags = 0, int32_t fieldOrder = 0, float px = kW / 2.0f) {
        // The item order matters: the damage tests address the media info as item 0, the matrices
        // as item 1 and the settings as item 2. The count in the media info is the number of
        // records, so a field stream with 4 records covers 2 frames.
        return MakeStream({MediaInfo(kW, kH, fieldOrder, static_cast<int32_t>(records.size())), FrameMatrices(records),
                           Settings(borderParam, 0x10000, viewFlags), Intrinsics(kW, kH, 300.0f, px, kH / 2.0f)});
    }

    cv::Mat source_;
};

TEST_F(StreamRenderTest, AnIdentityStreamFromThePathRendersTheSource) {
    // A stream written by the engine for a path that was never moved: identity records.
    T_GlobalMotionPath* gmp = nullptr;
    ASSERT_EQ(QuillaneCreateGmp(&gmp, 4, 0), QUILLANE_S_OK);
    gmp->Media.Width = kW;
    gmp->Media.Height = kH;
    gmp->Media.PixelAspect = 1.0f;
    gmp->MapWidth = kW;
    gmp->MapHeight = kH;
    T_QuillaneStreamTag tags[5] = {{QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_RealFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_MediaInfo, 0, nullptr},
                                   {QuillaneStreamKey_SettingsB, 0, nullptr},
                                   {QuillaneStreamKey_CameraIntrinsic, 0, nullptr}};
    // The three calls depend on each other: this one fills the tags, the next adds up the buffer
    // size from them, and the build writes into a buffer of that size using the same tags.
    ASSERT_EQ(QuillaneGetDataStreamTag(gmp, tags, tags, 5), QUILLANE_S_OK);
    uint64_t size = 0;
    ASSERT_EQ(QuillaneCalcDataStreamSize(&size, tags, 5), QUILLANE_S_OK);
    std::vector<uint8_t> stream(size);
    ASSERT_EQ(QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), size, tags, 5),
              QUILLANE_S_OK);
    // The path is gone before the first render, so the stream has to carry all that a render
    // needs.
    EXPECT_EQ(QuillaneDeleteGmp(gmp), QUILLANE_S_OK);

    // Mode 0 is none of the named modes. RenderInterpolationIndex maps it to 2, the same index as
    // mode 3, so it has to reproduce the source too.
    for (int32_t mode : {int32_t{QREMPMD_Nearest}, int32_t{QREMPMD_Linear}, int32_t{QREMPMD_Cubic}, int32_t{0}}) {
        SCOPED_TRACE(mode);
        cv::Mat out;
        ASSERT_EQ(Render(stream, 2, &out, 0, 0.0f, mode), QUILLANE_S_OK);
        const Difference d = Compare(out, source_, cv::Rect(0, 0, kW, kH));
        // The limits leave room for rounding in the resampling but not for a displaced picture.
        // The maximum also catches a single wrong pixel that the mean would hide.
        EXPECT_LT(d.mean, 0.05);
        EXPECT_LE(d.max, 2.0);
    }
}

TEST_F(StreamRenderTest, FramesWithoutARecordRenderAsIdentity) {
    // Every record moves the picture by (12, -5) pixels.
    const std::vector<uint8_t> stream = Stream(std::vector<T_QuillaneStreamFrameMatrix>(3, Shift(12.0f, -5.0f)));
    cv::Mat moved;
    ASSERT_EQ(Render(stream, 1, &moved), QUILLANE_S_OK);
    const cv::Point2d shift = ShiftBetween(source_, moved);
    EXPECT_NEAR(shift.x, 12.0, 0.2);
    EXPECT_NEAR(shift.y, -5.0, 0.2);
    // With a shift of (12, -5) the target pixel (12, 0) shows source pixel (0, 5). Both crops are
    // 308 x 175, which leaves out the 12 columns on the left and the 5 rows at the bottom that the
    // shift uncovers.
    EXPECT_LT(Compare(moved(cv::Rect(12, 0, kW - 12, kH - 5)), source_(cv::Rect(0, 5, kW - 12, kH - 5)),
                      cv::Rect(0, 0, kW - 12, kH - 5))
                  .mean,
              0.5);

    // The records cover frames 0 to 2, so 3 is the first frame past the end and -1 the last before
    // the start. The two extremes would overflow if the lookup did arithmetic on the frame number
    // before checking its range.
    for (int64_t frame :
         {int64_t{3}, int64_t{-1}, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
        SCOPED_TRACE(frame);
        cv::Mat out;
        ASSERT_EQ(Render(stream, frame, &out), QUILLANE_S_OK);
        EXPECT_LT(Compare(out, source_, cv::Rect(0, 0, kW, kH)).mean, 0.05);
    }
}

TEST_F(StreamRenderTest, TheInfoLineDescribesTheRender) {
    const std::vector<uint8_t> stream = Stream(std::vector<T_QuillaneStreamFrameMatrix>(6, Shift(1.0f, 0.0f)), 3, 0, 5);
    // SetUp leaves the level at errors, at which the info lines would not be expected, so it is
    // raised before the capture starts.
    SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Info);
    cv::Mat out;
    StartCapture();
    // Frame 1 rendered as a woven frame (field 6) starts at record 2 * 1 = 2, which the line
    // prints as the first Field, and the size is marked "i".
    ASSERT_EQ(Render(stream, 1, &out, 6, 0.0f, QREMPMD_Linear), QUILLANE_S_OK);
    // Field 2 of frame 2 takes record 2 * 2 + 1 = 5, and a single field is marked "p" although the
    // stream in brackets stays "i". The unknown remap mode 9 is reported as cubic.
    ASSERT_EQ(Render(stream, 2, &out, 2, 0.0f, 9), QUILLANE_S_OK);
    const std::string err = StopCapture();
    EXPECT_NE(err.find("QuillaneStreamRenderFrame Field:2 Total:6 320x180i (320x180i) Fmt:1 Field:6 Border:3 "
                       "QREMPMD_Linear  ["),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("QuillaneStreamRenderFrame Field:5 Total:6 320x180p (320x180i) Fmt:1 Field:2 Border:3 "
                       "QREMPMD_Cubic  ["),
              std::string::npos)
        << err;
}

TEST_F(StreamRenderTest, BorderModesChooseZoomFillAndOutline) {
    // Mode 1 keeps the frame zoom z. Both rows of mode 2 fit 1 + (z - 1) * v: 1 + 0.5 * 0.5 =
    // 1.25, and 1 when v is 0. Mode 3 gives 1, mode 7 gives z * v = 1.5 * 2 = 3 and drops the
    // fill, and mode 6 ignores v. A zoom of 6, 0 or NaN falls back to 1.
    const struct {
        int32_t borderParam;
        float z;
        float v;
        bool fill;
        BorderRule expected;
    } cases[] = {
        {1, 1.5f, 0.5f, true, {1.5f, true, true}},   {2, 1.5f, 0.5f, true, {1.25f, false, true}},
        {2, 1.5f, 0.0f, true, {1.0f, false, true}},  {3, 1.5f, 0.5f, true, {1.0f, false, true}},
        {7, 1.5f, 2.0f, true, {3.0f, true, false}},  {6, 1.5f, 0.5f, false, {1.5f, false, false}},
        {1, 6.0f, 1.0f, false, {1.0f, true, false}}, {1, 0.0f, 1.0f, false, {1.0f, true, false}},
        {1, NAN, 1.0f, false, {1.0f, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.borderParam);
        const BorderRule r = ApplyBorderParam(c.borderParam, c.z, c.v, c.fill);
        // A NaN that slipped through would fail here too, since it compares unequal to any number.
        EXPECT_FLOAT_EQ(r.zoom, c.expected.zoom);
        EXPECT_EQ(r.outline, c.expected.outline);
        EXPECT_EQ(r.fill, c.expected.fill);
    }
    // Pairs of remap mode and expected index. Values outside 1 to 3, negative ones included, fall
    // back to index 2.
    const int32_t modes[][2] = {{1, 0}, {2, 1}, {3, 2}, {0, 2}, {7, 2}, {-1, 2}};
    for (const auto& m : modes) EXPECT_EQ(RenderInterpolationIndex(m[0]), m[1]) << m[0];
}

TEST_F(StreamRenderTest, UncoveredBordersAreBlackOrReflected) {
    // A shift to the right uncovers the first columns (at zoom 2.5 a shift of 150 pixels
    // still uncovers them).
    const struct {
        int32_t borderParam;
        int32_t viewFlags;
        float shift;
        float frameZoom;
        bool black;
    } cases[] = {
        {1, 0, 20.0f, 1.0f, true},
        {1, QUILLANE_VIEWFLAG_FILL_BORDERS, 20.0f, 1.0f, false},
        {7, QUILLANE_VIEWFLAG_FILL_BORDERS, 20.0f, 1.0f, true},  // border mode 7 never reflects
        {6, QUILLANE_VIEWFLAG_FILL_BORDERS, 150.0f, 1.9f, false},
        {6, QUILLANE_VIEWFLAG_FILL_BORDERS, 150.0f, 2.5f, true},  // a zoom above 2 always uses the constant border
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.borderParam << " zoom " << c.frameZoom);
        // One record is enough because only frame 0 is rendered; a frame without a record would
        // come out unshifted and uncover nothing.
        const std::vector<uint8_t> stream = Stream(
            std::vector<T_QuillaneStreamFrameMatrix>(1, Shift(c.shift, 0.0f, c.frameZoom)), c.borderParam, c.viewFlags);
        cv::Mat out;
        ASSERT_EQ(Render(stream, 0, &out), QUILLANE_S_OK);
        // Columns 0 to 4 at rows 80 to 99 lie well inside the uncovered area. The zoom scales the
        // shift as well: at zoom 2.5 the picture's left edge lands at 160 + (150 - 160) * 2.5 =
        // 135.
        const cv::Mat strip = out(cv::Rect(0, kH / 2 - 10, 5, 20));
        const cv::Scalar mean = cv::mean(strip);
        if (c.black) {
            // The constant border must be exactly black in the three colour channels; the fourth
            // byte is left out of the sum.
            EXPECT_EQ(mean[0] + mean[1] + mean[2], 0.0);
        } else {
            EXPECT_GT(mean[0], 20.0);
        }
    }
}

TEST_F(StreamRenderTest, ViewZoomHalfDrawsTheOutlineAQuarterIn) {
    // Border mode 1 is needed here, since it is one of the modes for which ApplyBorderParam asks
    // for an outline.
    const std::vector<uint8_t> stream = Stream({Shift(0.0f, 0.0f)}, 1);
    cv::Mat out;
    ASSERT_EQ(Render(stream, 0, &out, 0, 0.5f), QUILLANE_S_OK);
    // At view zoom 0.5 the picture fills the middle half, columns 80 to 239 and rows 45 to 134.
    // The two outlines lie one and two pixels outside it, so the corners are (79, 44) and (78, 43)
    // at the top left and (240, 135) and (241, 136) at the bottom right.
    const int u = kW / 4, v = kH / 4;
    const cv::Vec4b red(0, 0, 255, 0);
    for (const cv::Point p : {cv::Point(u - 1, v - 1), cv::Point(u - 2, v - 2), cv::Point(kW - u, kH - v),
                              cv::Point(kW - u + 1, kH - v + 1), cv::Point(kW / 2, v - 1)}) {
        EXPECT_EQ(out.at<cv::Vec4b>(p), red) << p;
    }
    // The centre must keep the picture, which shows that the rectangles are drawn as lines and not
    // filled.
    EXPECT_NE(out.at<cv::Vec4b>(cv::Point(kW / 2, kH / 2)), red);
    // At view zoom 1 both rectangles lie outside the picture.
    ASSERT_EQ(Render(stream, 0, &out), QUILLANE_S_OK);
    // The maximum is used because a few stray outline pixels along an edge would hardly move the
    // mean.
    EXPECT_LT(Compare(out, source_, cv::Rect(0, 0, kW, kH)).max, 3.0);
}

// A frame whose even and odd rows show the same picture (each row of the source twice).
cv::Mat DoubledRows(const cv::Mat& field) {
    cv::Mat frame(field.rows * 2, field.cols, field.type());
    // Row k of the field goes to rows 2k and 2k + 1. Both fields thus start out identical, and a
    // later difference between them comes from the render.
    for (int y = 0; y < frame.rows; ++y) field.row(y / 2).copyTo(frame.row(y));
    return frame;
}

// Copies the rows of one field into an image of half the height, which undoes DoubledRows. The
// frame needs an even number of rows, or its last row is dropped.
cv::Mat Rows(const cv::Mat& frame, bool even) {
    cv::Mat out(frame.rows / 2, frame.cols, frame.type());
    for (int y = 0; y < out.rows; ++y) frame.row(2 * y + (even ? 0 : 1)).copyTo(out.row(y));
    return out;
}

TEST_F(StreamRenderTest, FieldStreamsUseOneRecordPerField) {
    // Field stream of order 5: frame 1 has records 2 (even rows, field 1) and 3 (odd rows).
    std::vector<T_QuillaneStreamFrameMatrix> records(4, Shift(0.0f, 0.0f));
    // The two shifts differ in sign and size, so swapped records or one record used for both
    // fields cannot pass. Records 0 and 1 stay neutral and would show up as a shift of 0 if frame
    // 0 were used.
    records[2] = Shift(6.0f, 0.0f);
    records[3] = Shift(-10.0f, 0.0f);
    const std::vector<uint8_t> stream = Stream(records, 3, 0, 5);
    cv::Mat frame = DoubledRows(source_(cv::Rect(0, 0, kW, kH / 2)).clone());

    // Fields 5 and 6 both stand for the whole woven frame, and in this stream the even rows take
    // the first record of the pair for either value.
    for (int32_t field : {5, 6}) {
        SCOPED_TRACE(field);
        cv::Mat out;
        ASSERT_EQ(RenderInto(stream.data(), 1, frame, &out, field), QUILLANE_S_OK);
        EXPECT_NEAR(ShiftBetween(Rows(frame, true), Rows(out, true)).x, 6.0, 0.3);
        EXPECT_NEAR(ShiftBetween(Rows(frame, false), Rows(out, false)).x, -10.0, 0.3);
    }
    // One field alone: field 1 takes record 2, field 2 record 3.
    const int32_t one[][2] = {{1, 6}, {2, -10}};
    for (const auto& c : one) {
        cv::Mat out;
        // A single field is passed as a bitmap of its own with 90 rows, not as every second row of
        // a full frame.
        cv::Mat fieldImage = source_(cv::Rect(0, 0, kW, kH / 2)).clone();
        ASSERT_EQ(RenderInto(stream.data(), 1, fieldImage, &out, c[0]), QUILLANE_S_OK);
        EXPECT_NEAR(ShiftBetween(fieldImage, out).x, c[1], 0.3) << c[0];
    }
}

TEST_F(StreamRenderTest, BothFieldsOfAWovenFrameGetTheSameZoomWithAnOffCentrePrincipalPoint) {
    // Same record for both fields, zoom 1.6 about an off-centre principal point: each pass must
    // start from a fresh transform, or the second field is shifted by the first pass's zoom
    // shift once more.
    const float px = kW / 2.0f + 37.0f;
    // Border mode 1 keeps the record's zoom. Mode 3 would set it to 1, and the test would then
    // pass without exercising the zoom shift.
    const std::vector<uint8_t> stream =
        Stream(std::vector<T_QuillaneStreamFrameMatrix>(2, Shift(3.0f, 0.0f, 1.6f)), 1, 0, 5, px);
    cv::Mat frame = DoubledRows(source_(cv::Rect(0, 0, kW, kH / 2)).clone());
    for (int32_t field : {5, 6}) {
        SCOPED_TRACE(field);
        cv::Mat out;
        ASSERT_EQ(RenderInto(stream.data(), 0, frame, &out, field), QUILLANE_S_OK);
        // The fields are compared with each other, so no expected picture is needed. Zooming by
        // 1.6 about x = 197 instead of the centre 160 moves the picture by (1 - 1.6) * 37 = -22.2
        // pixels, so applying that shift twice would go far beyond these limits.
        const Difference d = Compare(Rows(out, true), Rows(out, false), cv::Rect(0, 0, kW, kH / 2));
        EXPECT_LT(d.mean, 0.01);
        EXPECT_LE(d.max, 1.0);
    }
}

// Damaged copies of a valid stream, each in a buffer of exactly its claimed size (or less), so
// that any read outside it is an address-sanitizer finding.
TEST_F(StreamRenderTest, DamagedStreamsAreRefused) {
    const std::vector<uint8_t> good = Stream({Shift(0.0f, 0.0f), Shift(1.0f, 0.0f)});
    const uint64_t size = good.size();
    // Each case changes its own copy, so damage does not add up from one case to the next.
    auto edit = [&](auto change) {
        std::vector<uint8_t> bytes = good;
        change(bytes);
        return bytes;
    };
    // The header takes 32 bytes, with the stream size as 8 bytes at offset 16 and the item count
    // as 4 bytes at offset 24.
    auto setHeader = [](std::vector<uint8_t>& b, uint64_t streamSize, uint32_t count) {
        std::memcpy(b.data() + 16, &streamSize, 8);
        std::memcpy(b.data() + 24, &count, 4);
    };
    // Table entries of 32 bytes follow the header: a 16-byte key, then the payload's offset and
    // size. Entry 1 starts at byte 64, so its offset field is at 80 and its size field at 88. With
    // four items the table ends at byte 160.
    auto setItem = [](std::vector<uint8_t>& b, uint32_t k, uint64_t offset, uint64_t itemSize) {
        std::memcpy(b.data() + 32 + 32 * k + 16, &offset, 8);
        std::memcpy(b.data() + 32 + 32 * k + 24, &itemSize, 8);
    };
    // Reads the entry from the undamaged stream, so a case gets the true offsets whatever it has
    // already changed in its copy. Copying the bytes avoids relying on their alignment.
    auto item = [&](uint32_t k) {
        Item_Type e;
        std::memcpy(&e, good.data() + 32 + 32 * k, 32);
        return e;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        // Text the printed error must contain, or null where only the returned code is checked.
        const char* text;
    } cases[] = {
        {"wrong magic", edit([](auto& b) { b[3] ^= 1; }), "QuillaneGetStreamMediaInfo"},
        {"item count 0", edit([&](auto& b) { setHeader(b, size, 0); }), "QuillaneGetStreamMediaInfo"},
        {"item count 1000", edit([&](auto& b) { setHeader(b, size, 1000); }), "QuillaneGetStreamMediaInfo"},
        {"stream size below the item table", edit([&](auto& b) { setHeader(b, 100, 4); }), nullptr},
        {"truncated after the media info", edit([&](auto& b) {
             // The cut falls 20 bytes into the frame matrices. The header is then set to the
             // shortened length, so the stream size is consistent and only the item ranges reach
             // past the end.
             b.resize(item(1).Offset + 20);
             setHeader(b, b.size(), 4);
         }),
         nullptr},
        {"media info offset past the end", edit([&](auto& b) { setItem(b, 0, size + 100, 36); }), nullptr},
        {"media info offset inside the item table", edit([&](auto& b) { setItem(b, 0, 40, 36); }), nullptr},
        {"negative media info size", edit([&](auto& b) { setItem(b, 0, item(0).Offset, uint64_t(-36)); }), nullptr},
        {"negative frame matrix size", edit([&](auto& b) { setItem(b, 1, item(1).Offset, uint64_t(-8)); }), nullptr},
        {"frame matrices end one byte past the stream",
         edit([&](auto& b) { setItem(b, 1, item(1).Offset, size - item(1).Offset + 1); }), nullptr},
        {"media info of another size", edit([&](auto& b) { setItem(b, 0, item(0).Offset, 32); }),
         "QuillaneGetStreamMediaInfo"},
        {"frame count not matching the payload", edit([&](auto& b) {
             // The stream holds two records, so a count of 3 asks for more than the item's size
             // provides. The count is the first 8 bytes of the payload.
             const int64_t count = 3;
             std::memcpy(b.data() + item(1).Offset, &count, 8);
         }),
         "QuillaneGetStreamSmoothFrameMatrix"},
        {"frame count whose payload size overflows", edit([&](auto& b) {
             // The count itself fits int64_t, but 48 times it is 2^64 - 64, which does not. A size
             // check that multiplies without a range check would see a wrapped value.
             const int64_t count = std::numeric_limits<int64_t>::max() / 48 * 2;
             std::memcpy(b.data() + item(1).Offset, &count, 8);
         }),
         "QuillaneGetStreamSmoothFrameMatrix"},
        {"settings missing", edit([&](auto& b) { std::memset(b.data() + 32 + 32 * 2, 0x55, 16); }),
         "QuillaneGetStreamSettingsB"},
        {"stream size above the largest stream", edit([&](auto& b) { setHeader(b, 0x40000000, 4); }), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is read back from the damaged header because several cases change it.
        uint64_t claimed = 0;
        std::memcpy(&claimed, c.bytes.data() + 16, 8);
        const size_t length = static_cast<size_t>(std::min<uint64_t>(claimed, c.bytes.size()));
        // The buffer ends where the claimed stream ends, but never before the 32 header bytes. A
        // claimed size of 100 gives 100 bytes, while the claim of 0x40000000 gives only the bytes
        // that exist.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(length, 32)]);
        std::memcpy(exact.get(), c.bytes.data(), std::max<size_t>(length, 32));
        cv::Mat out;
        StartCapture();
        EXPECT_EQ(RenderInto(exact.get(), 0, source_, &out), kBadStream);
        const std::string err = StopCapture();
        if (c.text) {
            EXPECT_NE(err.find(c.text), std::string::npos) << err;
        }
        // Nothing was rendered.
        EXPECT_EQ(cv::countNonZero(out.reshape(1) != 77), 0);
    }

    // Without camera intrinsics the default camera is used on both sides.
    const std::vector<uint8_t> noOptics =
        MakeStream({MediaInfo(kW, kH, 0, 1), FrameMatrices({Shift(0.0f, 0.0f)}), Settings(3)});
    cv::Mat out;
    ASSERT_EQ(Render(noOptics, 0, &out), QUILLANE_S_OK);
    EXPECT_LT(Compare(out, source_, cv::Rect(0, 0, kW, kH)).mean, 0.05);
}

TEST_F(StreamRenderTest, UnusableBitmapsAreRefusedBeforeAnythingIsWritten) {
    const std::vector<uint8_t> stream = Stream({Shift(4.0f, 0.0f)});
    // A zeroed header has an item count of 0 and is refused as a stream. The format cases use it
    // and still expect the format error, which fixes the order: formats are checked before the
    // stream is read.
    const std::vector<uint8_t> damaged(64, 0);
    // Serves as the three-channel target in the element type case, and is checked for writes like
    // the main target.
    cv::Mat bgr(kH, kW, CV_8UC3, cv::Scalar::all(77));
    cv::Mat target(kH, kW, CV_8UC4, cv::Scalar::all(77));
    const struct {
        const char* name;
        // A plain function pointer, so the lambdas cannot capture anything and receive the second
        // target as a parameter.
        void (*change)(T_StreamRenderParam&, cv::Mat& bgr);
        bool damagedStream;
        int32_t expected;
    } cases[] = {
        {"null source data", [](T_StreamRenderParam& p, cv::Mat&) { p.Src.Plane[0].Data = nullptr; }, false,
         QUILLANE_E_POINTER},
        {"target format 4", [](T_StreamRenderParam& p, cv::Mat&) { p.Tar.Format = 4; }, true, QUILLANE_E_NOTSUPPORTED},
        {"source format 25", [](T_StreamRenderParam& p, cv::Mat&) { p.Src.Format = 25; }, true,
         QUILLANE_E_NOTSUPPORTED},
        {"target of another element type",
         [](T_StreamRenderParam& p, cv::Mat& m) { p.Tar = BitmapOf(m, QuillaneFormat_BGR_8); }, false,
         QUILLANE_E_INVALIDARG},
        {"target pitch shorter than a row", [](T_StreamRenderParam& p, cv::Mat&) { p.Tar.Plane[0].Pitch = kW * 4 - 4; },
         false, QUILLANE_E_INVALIDARG},
        {"negative target pitch", [](T_StreamRenderParam& p, cv::Mat&) { p.Tar.Plane[0].Pitch = -kW * 4; }, false,
         QUILLANE_E_INVALIDARG},
        {"target width 0", [](T_StreamRenderParam& p, cv::Mat&) { p.Tar.Width = 0; }, false, QUILLANE_E_INVALIDARG},
        {"source height -1", [](T_StreamRenderParam& p, cv::Mat&) { p.Src.Height = -1; }, false, QUILLANE_E_INVALIDARG},
        {"view zoom not a number", [](T_StreamRenderParam& p, cv::Mat&) { p.ViewZoom = NAN; }, false,
         QUILLANE_E_INVALIDARG},
        {"infinite rotation", [](T_StreamRenderParam& p, cv::Mat&) { p.ViewRotation = INFINITY; }, false,
         QUILLANE_E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        target.setTo(cv::Scalar::all(77));
        bgr.setTo(cv::Scalar::all(77));
        // Each case starts from a valid parameter set and breaks one thing, so the expected code
        // can only come from that change. The short pitch, for example, is 1276 bytes where a row
        // needs 1280.
        T_StreamRenderParam param{};
        param.Src = BitmapOf(source_, QuillaneFormat_BGRX_8);
        param.Tar = BitmapOf(target, QuillaneFormat_BGRX_8);
        c.change(param, bgr);
        const void* s = c.damagedStream ? damaged.data() : stream.data();
        StartCapture();
        EXPECT_EQ(QuillaneStreamRenderFrame(static_cast<const T_QuillaneDataStream*>(s), 0, &param), c.expected);
        // The text is thrown away; the capture only keeps the expected error out of the test
        // output.
        StopCapture();
        EXPECT_EQ(cv::countNonZero(target.reshape(1) != 77), 0);
        EXPECT_EQ(cv::countNonZero(bgr.reshape(1) != 77), 0);
    }

    T_StreamRenderParam param{};
    param.Src = BitmapOf(source_, QuillaneFormat_BGRX_8);
    param.Tar = BitmapOf(target, QuillaneFormat_BGRX_8);
    StartCapture();
    EXPECT_EQ(QuillaneStreamRenderFrame(nullptr, 0, &param), QUILLANE_E_POINTER);
    EXPECT_EQ(QuillaneStreamRenderFrame(reinterpret_cast<const T_QuillaneDataStream*>(stream.data()), 0, nullptr),
              QUILLANE_E_POINTER);
    StopCapture();

    // Formats of one element type render into each other: BGRX into ARGB.
    param.Tar = BitmapOf(target, QuillaneFormat_ARGB_8);
    EXPECT_EQ(QuillaneStreamRenderFrame(reinterpret_cast<const T_QuillaneDataStream*>(stream.data()), 0, &param),
              QUILLANE_S_OK);
    // The target still held 77 in each byte after the refused calls, so a measured shift of 4 also
    // shows that this call wrote it.
    EXPECT_NEAR(ShiftBetween(source_, target).x, 4.0, 0.2);
}

TEST_F(StreamRenderTest, APassNeverLetsTheImageLibraryReplaceTheTarget) {
    // A target header of another type than the source would be reallocated by the remap and
    // the caller's memory left unwritten: the pass refuses instead.
    std::vector<uint8_t> memory(static_cast<size_t>(kW) * kH * 3, 77);
    // This header only wraps the vector's memory and does not own it, so a reallocation would
    // silently detach it from the caller's buffer.
    cv::Mat target(kH, kW, CV_8UC3, memory.data());
    LensTransform transform;
    try {
        RenderStreamPass(&transform, source_, target, QuillaneFormat_BGR_8, 3, false, kRenderLinear, 1.0f, 1.0f, 1.0f);
        ADD_FAILURE() << "rendered";
    } catch (Orvane::Tessary::IException* e) {
        EXPECT_EQ(e->GetHResult(), QUILLANE_E_UNEXPECTED);
        EXPECT_STREQ(e->GetMessage(), "Tar");
        e->Release();
    }
}

TEST_F(StreamRenderTest, CallsOnDifferentBitmapsRunAtOnce) {
    // Border mode 1 keeps the zooms of 1.2 and 1.1, so the three frames differ in more than their
    // shifts.
    const std::vector<uint8_t> stream =
        Stream({Shift(3.0f, 1.0f), Shift(-2.0f, 4.0f, 1.2f), Shift(5.0f, -3.0f, 1.1f)}, 1);
    cv::Mat expected[3];
    // The expected pictures are rendered one after the other before any thread starts.
    for (int f = 0; f < 3; ++f) ASSERT_EQ(Render(stream, f, &expected[f]), QUILLANE_S_OK);
    // Both vectors have their final size before the threads run. Each thread writes only its own
    // element, so no lock is needed, and resizing them meanwhile would invalidate the references.
    std::vector<cv::Mat> results(6);
    std::vector<int32_t> codes(6, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The index is captured by value because the loop changes it while the threads are
        // running. The stream is shared, but only read.
        threads.emplace_back([&, t] {
            cv::Mat source = source_.clone();
            // Six threads over three frames means that each frame is rendered by two of them, such
            // as frame 0 by threads 0 and 3.
            codes[t] = RenderInto(stream.data(), t % 3, source, &results[t]);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 6; ++t) {
        EXPECT_EQ(codes[t], QUILLANE_S_OK);
        // The results must match byte for byte, with no tolerance, since the same input was
        // rendered.
        EXPECT_EQ(cv::countNonZero(results[t].reshape(1) != expected[t % 3].reshape(1)), 0) << t;
    }
}

// ---- Direct render from a motion path ----------------------------------------------------------

class DirectRenderTest : public StreamRenderTest {
protected:
    void SetUp() override {
        StreamRenderTest::SetUp();
        ASSERT_EQ(QuillaneCreateGmp(&gmp_, 3, 0), QUILLANE_S_OK);
        gmp_->Media.Width = kW;
        gmp_->Media.Height = kH;
        gmp_->Media.PixelAspect = 1.0f;
        gmp_->MapWidth = kW;
        gmp_->MapHeight = kH;
        // Frame 1 moved by (-7, 4) pixels with a frame zoom of 1.3.
        T_FrameMotion& moved = gmp_->CameraPath->Records[1];
        // The neutral values come first, as they would overwrite the shift. The matrix is derived
        // from the record's fields, so X and Y must be set before MotionToMatrix runs.
        SetNeutralMotion(&moved);
        moved.X = -7.0f;
        moved.Y = 4.0f;
        MotionToMatrix(moved.Matrix, &moved, static_cast<float>(kH));
        moved.FrameZoom = 1.3f;
    }
    void TearDown() override {
        // The path is deleted before the base class finishes, because it was created after the
        // live-object baseline was taken and would count as left over.
        EXPECT_EQ(QuillaneDeleteGmp(gmp_), QUILLANE_S_OK);
        StreamRenderTest::TearDown();
    }

    // The returned bitmaps refer to the memory of source_ and target, so target must outlive the
    // result and must not be reallocated while it is in use.
    T_RenderFrameInfo Info(cv::Mat& target, uint8_t border = 0) {
        T_RenderFrameInfo info{};
        info.Options.Format = QuillaneFormat_BGRX_8;
        info.Options.ViewScaleFactor = 1.0f;
        info.Options.Border = border;
        info.Options.Interpolation = 1;
        info.Src = BitmapOf(source_, QuillaneFormat_BGRX_8);
        info.Tar = BitmapOf(target, QuillaneFormat_BGRX_8);
        return info;
    }

    T_GlobalMotionPath* gmp_ = nullptr;
};

TEST_F(DirectRenderTest, RendersWhatTheStreamOfThePathRenders) {
    T_QuillaneStreamTag tags[3] = {{QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_MediaInfo, 0, nullptr},
                                   {QuillaneStreamKey_SettingsB, 0, nullptr}};
    ASSERT_EQ(QuillaneGetDataStreamTag(gmp_, tags, tags, 3), QUILLANE_S_OK);
    uint64_t size = 0;
    ASSERT_EQ(QuillaneCalcDataStreamSize(&size, tags, 3), QUILLANE_S_OK);
    std::vector<uint8_t> stream(size);
    ASSERT_EQ(QuillaneBuildDataStream(gmp_, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), size, tags, 3),
              QUILLANE_S_OK);
    T_SettingsB settings{};
    // Mode 6 keeps the frame zoom of 1.3 and asks for no outline, so the two renders can be
    // compared over the whole picture.
    settings.BorderParam = 6;
    settings.ViewScale = 0x10000;
    Item_Type item;
    // Entry 2 is the settings item, as in the tag order above, and starts at byte 32 + 2 * 32 =
    // 96. The settings are written 52 bytes into its payload, so the stream render uses the same
    // values that RenderFrame receives directly.
    std::memcpy(&item, stream.data() + 32 + 2 * 32, sizeof item);
    std::memcpy(stream.data() + item.Offset + 52, &settings, sizeof settings);

    for (int64_t frame : {0, 1}) {
        SCOPED_TRACE(frame);
        cv::Mat fromStream;
        ASSERT_EQ(Render(stream, frame, &fromStream), QUILLANE_S_OK);
        cv::Mat direct(kH, kW, CV_8UC4, cv::Scalar::all(77));
        const T_RenderFrameInfo info = Info(direct);
        ASSERT_EQ(RenderFrame(&info, &settings, gmp_, frame), QUILLANE_S_OK);
        const Difference d = Compare(direct, fromStream, cv::Rect(0, 0, kW, kH));
        EXPECT_LT(d.mean, 0.05);
        EXPECT_LE(d.max, 2.0);
        // Frame 1 is moved and zoomed, frame 0 is not.
        EXPECT_EQ(Compare(direct, source_, cv::Rect(0, 0, kW, kH)).mean > 5.0, frame == 1);
    }

    // The memory form renders the same picture.
    cv::Mat direct(kH, kW, CV_8UC4, cv::Scalar::all(77));
    cv::Mat viaMemory(kH, kW, CV_8UC4, cv::Scalar::all(77));
    const T_RenderFrameInfo info = Info(direct);
    ASSERT_EQ(RenderFrame(&info, &settings, gmp_, 1), QUILLANE_S_OK);
    // This form describes the pictures by plane pointers and pitches instead of bitmaps. Both
    // descriptions refer to the same source pixels, and the options are shared, so the results
    // must be equal byte for byte.
    Orvane::Media::CVideoFrameCpuMemoryProperty srcMem{}, tarMem{};
    srcMem.Format = tarMem.Format = Orvane::Media::MediaFormat_BGRA_UNIT8;
    srcMem.Width = tarMem.Width = kW;
    srcMem.Height = tarMem.Height = kH;
    srcMem.Planes[0].Data = source_.data;
    srcMem.Planes[0].Pitch = static_cast<int32_t>(source_.step[0]);
    tarMem.Planes[0].Data = viaMemory.data;
    tarMem.Planes[0].Pitch = static_cast<int32_t>(viaMemory.step[0]);
    ASSERT_EQ(RenderFrame(&info.Options, &srcMem, &tarMem, &settings, gmp_, 1), QUILLANE_S_OK);
    EXPECT_EQ(cv::countNonZero(direct.reshape(1) != viaMemory.reshape(1)), 0);
}

TEST_F(DirectRenderTest, GridAndOutlineAreDrawnWhereTheBorderModeAsks) {
    T_SettingsB settings{};
    // In the direct render mode 3 does draw the outline, as the check on plain below shows,
    // although ApplyBorderParam returns no outline for it.
    settings.BorderParam = 3;
    settings.ViewScale = 0x10000;
    cv::Mat plain(kH, kW, CV_8UC4, cv::Scalar::all(77));
    cv::Mat withGrid(kH, kW, CV_8UC4, cv::Scalar::all(77));
    T_RenderFrameInfo info = Info(plain, 0);
    ASSERT_EQ(RenderFrame(&info, &settings, gmp_, 0), QUILLANE_S_OK);
    info = Info(withGrid, 2);  // a border choice that is not constant asks for the grid
    ASSERT_EQ(RenderFrame(&info, &settings, gmp_, 0), QUILLANE_S_OK);
    // The count is in bytes, so the grid has to change more than one full row of 1280. The
    // comparison must become a Mat first, because the expression itself cannot be reshaped.
    EXPECT_GT(cv::countNonZero(cv::Mat(plain != withGrid).reshape(1)), kW * 4);

    // Without the grid the outline of view scale 1 lies on the picture's edge; with it, 6 % in.
    const cv::Vec4b red(0, 0, 255, 0);
    // Here at takes row and column, unlike the Point form used above, which is x and y. This is
    // row 0, column 106.
    EXPECT_EQ(plain.at<cv::Vec4b>(0, kW / 3), red);
    // 180 * 0.06 = 10.8, cut to row 10, at the middle column 160.
    EXPECT_EQ(withGrid.at<cv::Vec4b>(static_cast<int>(kH * 0.06), kW / 2), red);  // the centre mark
}

TEST_F(DirectRenderTest, RefusedArguments) {
    cv::Mat target(kH, kW, CV_8UC4, cv::Scalar::all(77));
    cv::Mat bgr(kH, kW, CV_8UC3, cv::Scalar::all(77));
    const T_RenderFrameInfo good = Info(target);
    // Each variant is a copy of the valid description with one thing broken, so the refusal can be
    // traced to that argument.
    T_RenderFrameInfo otherType = good;
    otherType.Tar = BitmapOf(bgr, QuillaneFormat_BGR_8);
    T_RenderFrameInfo noData = good;
    noData.Src.Plane[0].Data = nullptr;
    const struct {
        // The name is also the text that the printed error must contain, so it has to match the
        // argument name the library reports.
        const char* name;
        const T_RenderFrameInfo* info;
        const T_GlobalMotionPath* gmp;
        int64_t frame;
        int32_t expected;
    } cases[] = {
        {"inf", nullptr, gmp_, 0, QUILLANE_E_POINTER},
        {"gmp", &good, nullptr, 0, QUILLANE_E_POINTER},
        {"Src", &noData, gmp_, 0, QUILLANE_E_POINTER},
        {"Src and Tar element types differ", &otherType, gmp_, 0, QUILLANE_E_INVALIDARG},
        {"fieldNumber", &good, gmp_, 3, QUILLANE_E_INVALIDARG},
        {"fieldNumber", &good, gmp_, -1, QUILLANE_E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartCapture();
        // The settings are null in each case, yet the error must name the other argument. Frame 3
        // is the first one past the path's three frames.
        EXPECT_EQ(RenderFrame(c.info, nullptr, c.gmp, c.frame), c.expected);
        const std::string err = StopCapture();
        EXPECT_NE(err.find(c.name), std::string::npos) << err;
        EXPECT_EQ(cv::countNonZero(target.reshape(1) != 77), 0);
        EXPECT_EQ(cv::countNonZero(bgr.reshape(1) != 77), 0);
    }
    StartCapture();
    // Both memory descriptions are null, and the source is the one reported.
    EXPECT_EQ(RenderFrame(&good.Options, nullptr, nullptr, nullptr, gmp_, 0), QUILLANE_E_POINTER);
    EXPECT_NE(StopCapture().find("srcMem"), std::string::npos);
}

}  // namespace
