// The scan entry: the choice of map reader and map size, the luma of every format, the
// refusal of bad input before anything is analysed, and the configuration records.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "TessaryTest.h"
#include "runtime/DebugOutput.h"
#include "sdk/analysis/MotionAnalyser.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"
#include "sdk/analysis/ScanConf.h"
#include "sdk/analysis/ScanInput.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;

namespace {

// A scan frame over caller bytes, before SelectMapReader.
T_ScanFrame SourceScan(int32_t format, int32_t field, int32_t w, int32_t h, const uint8_t* data, int32_t pitch) {
    // The map fields and the Source fields start out equal. SelectMapReader may then shrink or
    // move Width, Height, Pitch and Data, while SourceWidth and SourceData keep describing the
    // caller's picture. Reader stays null here, so a scan needs SelectMapReader or HalfResScan
    // before ReadWith can run it.
    T_ScanFrame s{};
    s.Format = format;
    s.Field = field;
    s.Width = s.SourceWidth = w;
    s.Height = s.SourceHeight = h;
    s.Pitch = s.SourcePitch = pitch;
    s.Data = s.SourceData = data;
    s.PixelAspect = 1.0f;
    return s;
}

// Runs the scan's reader into a map of the scan's size.
std::vector<uint8_t> ReadWith(const T_ScanFrame& scan) {
    // The 0xEE fill makes a map pixel the reader skipped show up as a wrong value in the
    // comparisons.
    std::vector<uint8_t> map(static_cast<size_t>(scan.Width) * scan.Height, 0xEE);
    // The map rows are packed without padding, which is why the tests index the result as y *
    // width + x.
    const MapDescription d{scan.Width, scan.Height, scan.Width, 0, 1, map.data()};
    scan.Reader(&scan, &d);
    return map;
}

// The half-resolution scan of a source of w x h (map w/2 x h/2, two source rows per map row).
T_ScanFrame HalfResScan(int32_t format, int32_t w, int32_t h, const uint8_t* data, int32_t pitch) {
    // SelectMapReader picks half resolution for a progressive frame only from 700 x 450 on, so
    // small test pictures get the half-resolution reader set by hand. An odd source width loses
    // its last column: 19 gives a map of 9.
    T_ScanFrame s = SourceScan(format, 0, w, h, data, pitch);
    s.Width = w / 2;
    s.Height = h / 2;
    // One step in the map is two source rows, so the reader's row step doubles while SourcePitch
    // keeps the step of a single row.
    s.Pitch = 2 * pitch;
    s.Reader = ReadMapB_HalfRes;
    return s;
}

class ScanReaderTest : public TessaryTest {};

T_SettingsB Preset45() {
    // Zeroed first, so a field the profile does not set has a known value. The check below is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    T_SettingsB s{};
    EXPECT_TRUE(QuillaneApplyProfile(45, &s));
    return s;
}

TEST_F(ScanReaderTest, ReaderAndMapFollowTheFrame) {
    // A progressive frame is halved only if halving is allowed, the width is at least 700 and the
    // height at least 450; the rows with 699 and 449 sit just below each limit. The field rows
    // take the lace reader: a woven frame is halved both ways, 1921 x 1081 giving 960 x 540, while
    // a separate field is halved in width alone and gets a pixel aspect of 2.
    const struct {
        int32_t w, h, field;
        bool halfAllowed;
        int32_t mapW, mapH;
        MapReader reader;
        // The second field of a woven frame begins one source row down, hence dataRows 1 for
        // FLD_Weaved | 2. Either woven field steps two source rows per map row; a separate field
        // already holds just its own rows and steps one.
        int32_t dataRows, pitchFactor;  // where the reader starts, and its row step in source rows
        float aspect;
    } cases[] = {
        {1920, 1080, 0, true, 960, 540, ReadMapB_HalfRes, 0, 2, 1.0f},
        {640, 480, 0, true, 640, 480, ReadMapB, 0, 1, 1.0f},
        {700, 449, 0, true, 700, 449, ReadMapB, 0, 1, 1.0f},
        {699, 450, 0, true, 699, 450, ReadMapB, 0, 1, 1.0f},
        {700, 450, 0, true, 350, 225, ReadMapB_HalfRes, 0, 2, 1.0f},
        {1920, 1080, 0, false, 1920, 1080, ReadMapB, 0, 1, 1.0f},
        {1920, 1080, FLD_Weaved | 2, true, 960, 540, ReadMapB_HalfRes_Lace, 1, 2, 1.0f},
        {1920, 1080, FLD_Weaved | 1, true, 960, 540, ReadMapB_HalfRes_Lace, 0, 2, 1.0f},
        {1921, 1081, FLD_Weaved | 2, true, 960, 540, ReadMapB_HalfRes_Lace, 1, 2, 1.0f},
        {1920, 540, 1, true, 960, 540, ReadMapB_HalfRes_Lace, 0, 1, 2.0f},
        {1920, 540, 2, true, 960, 540, ReadMapB_HalfRes_Lace, 0, 1, 2.0f},
    };
    // The reader is not run in this test; only addresses and sizes are compared, so the buffer
    // need not hold a picture.
    static const uint8_t kBytes[4] = {};
    for (const auto& c : cases) {
        T_ScanFrame s = SourceScan(17, c.field, c.w, c.h, kBytes, 2048);
        T_GlobalMotionPath path{};
        SelectMapReader(&path, &s, c.halfAllowed);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " field " << c.field);
        EXPECT_EQ(s.Width, c.mapW);
        EXPECT_EQ(s.Height, c.mapH);
        EXPECT_EQ(s.Reader, c.reader);
        EXPECT_EQ(s.Data, kBytes + c.dataRows * 2048);
        EXPECT_EQ(s.Pitch, c.pitchFactor * 2048);
        EXPECT_EQ(s.PixelAspect, c.aspect);
        // The path receives the same map size as the scan. The other tests pass a null path when
        // they need the scan alone.
        EXPECT_EQ(path.MapWidth, c.mapW);
        EXPECT_EQ(path.MapHeight, c.mapH);
        EXPECT_EQ(s.SourceWidth, c.w);
        EXPECT_EQ(s.SourceData, kBytes);
    }
}

// Uniform images of one pixel pattern per format; bytes 10, 30, 50, ... (floats 0.1, 0.21,
// 0.35, 0.4). Full resolution, half resolution ([1 2 1] x [1 2 1]) and one field ([1 2 1])
// agree on a uniform picture.
TEST_F(ScanReaderTest, EveryFormatReadsItsLumaChannel) {
    // A value of the form 10 + 20 i names the byte read: 30 is byte 1, 70 is byte 3, 110 is byte
    // 5. For format 14 the second float, 0.21, gives 0.21 * 255 = 53.55, and the fraction is
    // dropped to 53.
    const struct {
        int32_t format;
        int32_t luma;
    } cases[] = {{1, 30},  {2, 30},  {3, 50},  {4, 30},  {5, 10},  {6, 50},  {7, 30},  {9, 70}, {10, 56},
                 {11, 110}, {12, 81}, {13, 70}, {14, 53}, {15, 110}, {16, 89}, {17, 10}, {23, 10}, {24, 30}};
    for (const auto& c : cases) {
        const int32_t bytes = ScanBytesPerPixel(c.format);
        // A size of 0 must stop the test here, because bytes is the divisor when the pattern is
        // repeated over the image.
        ASSERT_GT(bytes, 0) << c.format;
        uint8_t pixel[16];
        // A 16-byte pixel is filled as four floats, since the byte ramp would not give usable
        // float values.
        if (bytes == 16) {
            const float f[4] = {0.1f, 0.21f, 0.35f, 0.4f};
            std::memcpy(pixel, f, sizeof f);
        } else {
            // The ramp passes 255 at i = 13, where 270 wraps to 14; the bytes before that are
            // distinct and increasing.
            for (int32_t i = 0; i < 16; ++i) pixel[i] = static_cast<uint8_t>(10 + 20 * i);
        }
        // Far below 700 x 450, so SelectMapReader keeps full resolution for the progressive scan
        // and the half-resolution one has to come from HalfResScan.
        constexpr int32_t w = 16, h = 12;
        std::vector<uint8_t> image(static_cast<size_t>(w) * h * bytes);
        for (size_t i = 0; i < image.size(); ++i) image[i] = pixel[i % bytes];
        const uint8_t* data = image.data();
        const int32_t pitch = w * bytes;

        T_ScanFrame full = SourceScan(c.format, 0, w, h, data, pitch);
        SelectMapReader(nullptr, &full, true);
        // Field 1 brings in the lace reader even at this small size, with a map of 8 x 12.
        T_ScanFrame field = SourceScan(c.format, 1, w, h, data, pitch);
        SelectMapReader(nullptr, &field, true);
        const T_ScanFrame half = HalfResScan(c.format, w, h, data, pitch);
        // The order gives the reader number in the failure message: 0 full, 1 field, 2 half.
        const T_ScanFrame* scans[] = {&full, &field, &half};
        for (int32_t r = 0; r < 3; ++r) {
            for (uint8_t v : ReadWith(*scans[r])) ASSERT_EQ(v, c.luma) << "format " << c.format << " reader " << r;
        }
    }
    // Float channels are clamped to 0..255.
    for (float v : {2.0f, -1.0f}) {
        // The tested value sits in the second float, the one format 14 takes its luma from; the
        // other channels hold 0.5 so that reading one of them would give neither 255 nor 0.
        const float px[4] = {0.5f, v, 0.5f, 0.5f};
        T_ScanFrame s = SourceScan(14, 0, 1, 1, reinterpret_cast<const uint8_t*>(px), 16);
        SelectMapReader(nullptr, &s, true);
        EXPECT_EQ(ReadWith(s)[0], v > 1.0f ? 255 : 0);
    }
}

// The half-resolution filter of a progressive frame reads every source row: map row y weighs
// source rows 2y-1, 2y and 2y+1 by 1, 2, 1. A bright row is seen whatever its parity, and
// rows alternating between 0 and 200 average to 100 instead of aliasing to one of them. A
// frame analysed as fields keeps to its own field's rows.
TEST_F(ScanReaderTest, HalfResolutionTapsAreTheNeighbouringRows) {
    constexpr int32_t w = 32, h = 24;
    // A row has one value across its whole width, so the horizontal taps change nothing and the
    // result shows the vertical weights alone.
    const auto image = [](const std::function<uint8_t(int32_t)>& row) {
        std::vector<uint8_t> pixels(static_cast<size_t>(w) * h);
        for (int32_t y = 0; y < h; ++y) std::memset(pixels.data() + y * w, row(y), w);
        return pixels;
    };
    const struct {
        const char* name;
        std::function<uint8_t(int32_t)> row;
        int32_t field;
        // The horizontal weights add up to 4, so a bright row under the middle tap gives 4 * 2 *
        // 255 = 2040, and under an outer tap 1020. Progressive row 11 is the lower tap of map row
        // 5 and the upper tap of map row 6. With the first field the taps are rows 2y-2, 2y and
        // 2y+2, so row 10 reaches map rows 4, 5 and 6, and the odd rows are not seen at all.
        std::function<int32_t(int32_t)> expected;  // per map row
    } cases[] = {
        {"bright even row", [](int32_t y) { return y == 10 ? 255 : 0; }, 0,
         [](int32_t y) { return y == 5 ? 127 : 0; }},  // 2040 / 16
        {"bright odd row", [](int32_t y) { return y == 11 ? 255 : 0; }, 0,
         [](int32_t y) { return y == 5 || y == 6 ? 63 : 0; }},  // 1020 / 16
        {"alternating rows", [](int32_t y) { return y % 2 ? 200 : 0; }, 0, [](int32_t) { return 100; }},
        {"alternating rows, first field", [](int32_t y) { return y % 2 ? 200 : 0; }, FLD_Weaved | 1,
         [](int32_t) { return 0; }},
        {"bright even row, first field", [](int32_t y) { return y == 10 ? 255 : 0; }, FLD_Weaved | 1,
         [](int32_t y) { return y == 5 ? 127 : (y == 4 || y == 6 ? 63 : 0); }},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> pixels = image(c.row);
        T_ScanFrame scan = HalfResScan(17, w, h, pixels.data(), w);
        // HalfResScan builds a progressive scan; setting Field afterwards changes which rows the
        // same reader uses as taps. Data can stay at row 0, where the first field starts.
        scan.Field = c.field;
        const std::vector<uint8_t> map = ReadWith(scan);
        for (int32_t y = 0; y < h / 2; ++y) {
            for (int32_t x = 0; x < w / 2; ++x) ASSERT_EQ(map[y * (w / 2) + x], c.expected(y)) << c.name << " row " << y;
        }
    }
    // Rounding: one 8-bit channel (format 5) rounds, grey truncates.
    std::vector<uint8_t> yuyv(static_cast<size_t>(w) * h * 2, 0);
    // Format 5 has two bytes per pixel with the luma in the first, so only the even bytes of
    // source row 9 are set.
    for (int32_t x = 0; x < w; ++x) yuyv[static_cast<size_t>(9 * w + x) * 2] = 255;
    // Source row 9 is the lower tap of map row 4, with weight 1. Truncated as for grey, the same
    // sum would give 63, so the value tells the two roundings apart. Column 3 is an interior
    // column.
    EXPECT_EQ(ReadWith(HalfResScan(5, w, h, yuyv.data(), 2 * w))[4 * (w / 2) + 3], 64);  // (1020 + 8) / 16
}

// Grey at half resolution on random pixels, at map widths around the vector width and with
// a pitch beyond the row: the [1 2 1] x [1 2 1] sum of source rows 2y-1..2y+1 and columns
// 2x-1..2x+1 over 16, truncated; the outer columns and rows copy their neighbours.
TEST_F(ScanReaderTest, GreyHalfResolutionIsTheBinomialFilter) {
    // A fixed seed keeps the pixels the same on every run, so a failure can be repeated.
    cv::RNG rng(5);
    for (const int32_t w : {3, 9, 16, 17, 40, 83}) {
        // The odd source width 2w + 1 halves back to w in HalfResScan. The five bytes of padding
        // are random as well, so a reader that stepped by the width instead of the pitch would
        // give other values.
        const int32_t h = 7, sourceW = 2 * w + 1, pitch = sourceW + 5;
        std::vector<uint8_t> pixels(static_cast<size_t>(pitch) * 2 * h);
        for (uint8_t& p : pixels) p = static_cast<uint8_t>(rng.uniform(0, 256));
        const std::vector<uint8_t> map = ReadWith(HalfResScan(17, sourceW, 2 * h, pixels.data(), pitch));
        const auto at = [&](int32_t x, int32_t y) { return static_cast<int32_t>(pixels[y * pitch + x]); };
        const auto expected = [&](int32_t x, int32_t y) {
            // Clamping to the interior is how the outer rows and columns copy their neighbours. It
            // needs w and h of at least 3; at w = 3 all columns take the value of column 1.
            x = std::clamp(x, 1, w - 2);
            y = std::clamp(y, 1, h - 2);
            int32_t sum = 0;
            for (int32_t dy = -1; dy <= 1; ++dy) {
                // The weights are 4 for the centre, 2 beside it and 1 in the corners, 16 in all,
                // which is the divisor below.
                for (int32_t dx = -1; dx <= 1; ++dx) sum += (2 - std::abs(dx)) * (2 - std::abs(dy)) * at(2 * x + dx, 2 * y + dy);
            }
            return sum / 16;
        };
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) ASSERT_EQ(map[y * w + x], expected(x, y)) << w << ": " << x << "," << y;
        }
    }
}

// Field maps of one or two pixels have no interior column: every pixel comes from taps
// clamped into the source row, and nothing outside the caller's rows is read.
TEST_F(ScanReaderTest, NarrowMapsStayInsideTheirRows) {
    const struct {
        int32_t w, h, field;
        // The left tap of column 0 falls before the row and is clamped to its first pixel, which
        // then counts three times: pixels 10 and 20 give (10 + 2 * 10 + 20) / 4 = 12. Column 1 is
        // centred on the third pixel: (20 + 60 + 40) / 4 = 30. The woven second field of the 2 x 2
        // picture starts at its second row, 30 and 40, giving 32.
        std::vector<uint8_t> expected;
    } cases[] = {
        {2, 3, 1, {(3 * 10 + 20) / 4, (3 * 30 + 40) / 4, (3 * 50 + 60) / 4}},
        {3, 1, 2, {(3 * 10 + 20) / 4}},
        {4, 1, 1, {(3 * 10 + 20) / 4, (20 + 2 * 30 + 40) / 4}},
        {2, 2, FLD_Weaved | 2, {(3 * 30 + 40) / 4}},
        {5, 3, FLD_Weaved | 1, {(3 * 10 + 20) / 4, (20 + 2 * 30 + 40) / 4}},
        {1, 1, 0, {10}},
    };
    for (const auto& c : cases) {
        // Each row holds 10, 20, 30, ... continuing over the rows; the buffer ends exactly with
        // the last row.
        std::vector<uint8_t> image(static_cast<size_t>(c.w) * c.h);
        // The largest picture has 15 pixels, so the values end at 150 and fit a byte.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(10 * (i + 1));
        // The pitch equals the width, so there is no padding and a read beyond the last row would
        // leave the vector.
        T_ScanFrame s = SourceScan(17, c.field, c.w, c.h, image.data(), c.w);
        SelectMapReader(nullptr, &s, true);
        EXPECT_EQ(ReadWith(s), c.expected) << c.w << "x" << c.h << " field " << c.field;
    }
    // A bottom-up picture (negative pitch) reads its rows from the top row upwards in memory.
    std::vector<uint8_t> image = {1, 2, 3, 4, 5, 6};
    // The first row read is the last one in memory, so Data points at the 5 and the pitch steps
    // back by two bytes.
    T_ScanFrame s = SourceScan(17, 0, 2, 3, image.data() + 4, -2);
    SelectMapReader(nullptr, &s, true);
    EXPECT_EQ(ReadWith(s), (std::vector<uint8_t>{5, 6, 3, 4, 1, 2}));
}

TEST_F(ScanReaderTest, ReadersRefuseAMismatchedMap) {
    // The refusals report through diagnostics, so the error level has to be on before the output
    // is captured.
    SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Error);
    StartCapture();
    uint8_t pixels[16] = {};
    T_ScanFrame s = SourceScan(17, 0, 4, 4, pixels, 4);
    SelectMapReader(nullptr, &s, true);
    std::vector<uint8_t> map(16, 0xEE);
    // One column narrower than the scan, which is 4 x 4.
    const MapDescription wrong{3, 4, 3, 0, 1, map.data()};
    s.Reader(&s, &wrong);
    const MapDescription null{4, 4, 4, 0, 1, nullptr};
    s.Reader(&s, &null);
    // Copied after SelectMapReader so that it keeps a valid reader; only the format changes, and
    // the reader itself has to notice it.
    T_ScanFrame unsupported = s;
    unsupported.Format = 18;
    const MapDescription good{4, 4, 4, 0, 1, map.data()};
    unsupported.Reader(&unsupported, &good);
    const std::string err = StopCapture();
    EXPECT_NE(err.find("Invalid width/height\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid Pointer\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Unsupported Format: 18\n"), std::string::npos) << err;
    // The unsupported rows are written as zeros, never left as they were.
    EXPECT_EQ(map, std::vector<uint8_t>(16, 0));
}

TEST_F(ScanReaderTest, SettingsDeriveBothRecords) {
    const struct {
        int32_t scanFlags, scanAlgo, compKnd, borderParam, viewScale, viewFlags;
        uint8_t openCv, defaultMode, twoPass;
        // ScanAlgo 9 becomes AnalysisAlgo 1 and 8 becomes 0. The scan tests below rely on this: a
        // frame is accepted only with the former.
        int32_t algo, shutter;
        // CompKnd 11 turns on roll, 15 roll and zoom, while 3 and 7 turn on neither.
        CompKind comp;
        // ViewScale is divided by 65536, so 0x8000 gives 0.5 and 0x10000 gives 1. The row with
        // BorderParam 2 gets 0 although its ViewScale is 0x8000.
        float borderViewScale;
        uint8_t dynamic;
    } cases[] = {
        {0x1, 9, 11, 6, 0x8000, 0x1000, 0, 1, 0, 1, 0, {1, 0}, 0.5f, 1},
        {0x4D, 9, 15, 2, 0x8000, 0x0, 1, 0, 1, 1, 0, {1, 1}, 0.0f, 0},
        {0x91, 9, 3, 6, 0x6666, 0x100, 0, 1, 0, 1, 1, {0, 0}, 0x6666 / 65536.0f, 0},
        {0x4D, 8, 7, 6, 0x10000, 0x1000, 1, 0, 0, 0, 0, {0, 0}, 1.0f, 1},
    };
    for (const auto& c : cases) {
        // The profile fills the whole record and the case replaces six fields, so the remaining
        // inputs are the same in each row.
        T_SettingsB s = Preset45();
        s.ScanFlags = c.scanFlags;
        s.ScanAlgo = c.scanAlgo;
        s.CompKnd = c.compKnd;
        s.BorderParam = c.borderParam;
        s.ViewScale = c.viewScale;
        s.ViewFlags = c.viewFlags;
        MScanConf scan;
        MPathConf path;
        // With 0x77 in each byte beforehand, a field SetConf left alone could not pass as 0 or as
        // one of the expected constants.
        std::memset(&scan, 0x77, sizeof scan);
        std::memset(&path, 0x77, sizeof path);
        SetConf(&s, &scan, &path);
        SCOPED_TRACE(testing::Message() << std::hex << c.scanFlags << " algo " << std::dec << c.scanAlgo);
        EXPECT_EQ(scan.Version, 1);
        EXPECT_EQ(scan.UseOpenCvCorners, c.openCv);
        EXPECT_EQ(scan.StretchLuma, 1);
        EXPECT_EQ(scan.DefaultMode, c.defaultMode);
        EXPECT_EQ(scan.KeepPointSets, 0);
        EXPECT_EQ(scan.ApplyFieldOffset, 1);
        EXPECT_EQ(scan.FieldOffset, 0.0f);
        EXPECT_EQ(path.Version, 1);
        EXPECT_EQ(path.AnalysisAlgo, c.algo);
        EXPECT_EQ(path.TwoPassFilter, c.twoPass);
        EXPECT_EQ(path.ShutterCompensation, c.shutter);
        EXPECT_EQ(path.Comp.Roll, c.comp.Roll);
        EXPECT_EQ(path.Comp.Zoom, c.comp.Zoom);
        EXPECT_EQ(path.BorderViewScale, c.borderViewScale);
        EXPECT_EQ(path.DynamicCamera, c.dynamic);
        // These values are the same for all four rows. SetConf sees no frame, so the frame rate of
        // 25 does not come from a picture.
        EXPECT_EQ(path.XRotationCompensation, 0);
        EXPECT_EQ(path.FitEnabled, 1);
        EXPECT_EQ(path.DynScaleFactor, 0.0f);
        EXPECT_EQ(path.TransFactor, 0.2f);
        EXPECT_EQ(path.ZoomFactor, 0.2f);
        EXPECT_EQ(path.FrameRate, 25.0f);
    }
}

// Holds one path and the pixels of the latest test picture. Tests call Create first, then build
// input with Param and pass it to Scan.
class ScanImageTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        // A library whose version differs from the header's would make the shared structures
        // unreliable, so the test stops before using any.
        ASSERT_EQ(QuillaneVersion(), QUILLANE_VERSION);
        // Scan captures the diagnostics and the tests search them for messages, so errors and
        // warnings must be switched on.
        SetDiagnosticLevel(Orvane::Tessary::DebugLevel_Error | Orvane::Tessary::DebugLevel_Warning);
    }
    void TearDown() override {
        if (gmp_) {
            EXPECT_EQ(QuillaneDeleteGmp(gmp_), QUILLANE_S_OK);
        }
        TessaryTest::TearDown();
    }
    void Create(int64_t frames, uint32_t flags) {
        // A test may call Create repeatedly, so the former path is freed first. The pointer is
        // then cleared so that TearDown does not delete it a second time if the creation fails.
        if (gmp_) QuillaneDeleteGmp(gmp_);
        gmp_ = nullptr;
        ASSERT_EQ(QuillaneCreateGmp(&gmp_, frames, flags), QUILLANE_S_OK);
    }
    T_ScanImageParam Param(int32_t w, int32_t h, int32_t field) {
        // The returned parameter points into pixels_, which the next call to Param refills and may
        // reallocate. Of two parameters made in a row, the later is the one whose Data can be
        // relied on.
        pixels_.assign(static_cast<size_t>(w) * h, 128);
        T_ScanImageParam p{};
        p.Field = field;
        p.Image = T_Bitmap{w, h, 1.0f, QuillaneFormat_Gray_8, {{w, 0, pixels_.data()}, {}, {}, {}}};
        p.FrameRate = 25.0f;
        p.Settings = Preset45();
        return p;
    }
    int32_t Scan(int32_t frame, const T_ScanImageParam& p, std::string* err = nullptr) {
        // Capturing is started and stopped on each call, whether or not the caller wants the text,
        // so that the pair stays balanced.
        StartCapture();
        const int32_t hr = QuillaneGmpScanImage(gmp_, frame, &p);
        const std::string text = StopCapture();
        if (err) *err = text;
        return hr;
    }

    // Owned by the fixture: created in Create, deleted there or in TearDown.
    T_GlobalMotionPath* gmp_ = nullptr;
    // Backs the image of the parameter last made by Param and must outlive the scan that uses it.
    std::vector<uint8_t> pixels_;
};

// Bad input is refused before anything is stored or analysed.
TEST_F(ScanImageTest, BadInputIsRefusedBeforeAnyScan) {
    // Field mode matters for the last case below, where the frame number is doubled.
    Create(10, QUILLANE_GMP_FIELDS);
    // These are the values from 0 to 25 that the luma table leaves out, and one negative value.
    for (int32_t format : {0, 8, 18, 19, 20, 21, 22, 25, -1}) {
        T_ScanImageParam p = Param(64, 48, 0);
        p.Image.Format = format;
        std::string err;
        EXPECT_EQ(Scan(0, p, &err), QUILLANE_E_NOTSUPPORTED) << format;
        EXPECT_NE(err.find("Unsupported Format: " + std::to_string(format)), std::string::npos) << err;
    }
    const struct {
        const char* name;
        // Each change is applied to a valid 64 x 48 grey picture with a pitch of 64. A single
        // field of width 1 or a woven frame of height 1 would halve to a map of size 0. The BGRX
        // case keeps the 64-byte pitch, too short once a pixel takes more than one byte, and
        // INT32_MIN has no positive counterpart in int32.
        std::function<void(T_ScanImageParam&)> change;
        // A woven frame on a field-mode path uses records 2 frame and 2 frame + 1, so 0x40000000
        // doubles to 0x80000000, beyond int32.
        int32_t frame;
        const char* text;
    } cases[] = {
        {"width 0", [](T_ScanImageParam& p) { p.Image.Width = 0; }, 0, "Width/Height"},
        {"height -1", [](T_ScanImageParam& p) { p.Image.Height = -1; }, 0, "Width/Height"},
        {"field of width 1", [](T_ScanImageParam& p) { p.Image.Width = 1, p.Field = 1; }, 0, "Width/Height"},
        {"woven height 1", [](T_ScanImageParam& p) { p.Image.Height = 1, p.Field = FLD_Weaved | 1; }, 0,
         "Width/Height"},
        {"short pitch", [](T_ScanImageParam& p) { p.Image.Plane[0].Pitch = 63; }, 0, "Pitch"},
        {"short bottom-up pitch", [](T_ScanImageParam& p) { p.Image.Plane[0].Pitch = -63; }, 0, "Pitch"},
        {"pitch 0", [](T_ScanImageParam& p) { p.Image.Plane[0].Pitch = 0; }, 0, "Pitch"},
        {"huge pitch", [](T_ScanImageParam& p) { p.Image.Plane[0].Pitch = INT32_MIN; }, 0, "Pitch"},
        {"BGRA pitch", [](T_ScanImageParam& p) { p.Image.Format = QuillaneFormat_BGRX_8; }, 0, "Pitch"},
        {"null data", [](T_ScanImageParam& p) { p.Image.Plane[0].Data = nullptr; }, 0, "Data"},
        {"negative frame", [](T_ScanImageParam&) {}, -1, "frame"},
        {"second field beyond int32", [](T_ScanImageParam& p) { p.Field = FLD_Weaved | 1; }, 0x40000000, "frame"},
    };
    for (const auto& c : cases) {
        T_ScanImageParam p = Param(64, 48, 0);
        c.change(p);
        std::string err;
        EXPECT_EQ(Scan(c.frame, p, &err), QUILLANE_E_INVALIDARG) << c.name;
        EXPECT_NE(err.find(c.text), std::string::npos) << c.name << ": " << err;
    }
    // The path still looks newly created after all the refusals. SelectMapReader writes the map
    // size into the path, so a MapWidth of 0 shows that the checks come before it.
    EXPECT_EQ(gmp_->Analyser, nullptr);
    EXPECT_EQ(gmp_->Media.Width, 0);
    EXPECT_EQ(gmp_->MapWidth, 0);

    StartCapture();
    EXPECT_EQ(QuillaneGmpScanImage(nullptr, 0, nullptr), QUILLANE_E_POINTER);
    EXPECT_EQ(QuillaneGmpScanImage(gmp_, 0, nullptr), QUILLANE_E_POINTER);
    EXPECT_NE(StopCapture().find("Invalid pointer\n"), std::string::npos);
}

// One analysis has one frame size: a frame of another size (or a single field whose frame
// would be) is refused with a diagnostic naming both sizes, and nothing of it is stored.
TEST_F(ScanImageTest, AFrameOfAnotherSizeIsRefused) {
    const struct {
        const char* name;
        uint32_t flags;
        int32_t firstW, firstH, firstField;
        int32_t w, h, field;
        // The message gives the size of the whole frame: a single field of 64 x 48 stands for a
        // frame of 64 x 96, although its own picture has the size of the first frame.
        const char* text;
    } cases[] = {
        {"taller", 0, 64, 48, 0, 64, 64, 0, "Frame 1 is 64x64, the analysis started with frames of 64x48"},
        {"narrower", 0, 64, 48, 0, 48, 48, 0, "Frame 1 is 48x48, the analysis started with frames of 64x48"},
        {"both smaller", 0, 640, 480, 0, 640, 360, 0, "Frame 1 is 640x360, the analysis started with frames of 640x480"},
        {"field of another frame", QUILLANE_GMP_FIELDS, 64, 48, FLD_Weaved | 1, 64, 48, 1,
         "Frame 1 is 64x96, the analysis started with frames of 64x48"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Create(4, c.flags);
        const T_ScanImageParam first = Param(c.firstW, c.firstH, c.firstField);
        // Kept because the second call to Param overwrites pixels_, the buffer the first parameter
        // points into.
        const std::vector<uint8_t> firstPixels = pixels_;
        ASSERT_EQ(Scan(0, first), QUILLANE_S_OK);
        // A copy of the state after the accepted frame, to show that the refused one changed none
        // of it.
        const GmpMediaInfo media = gmp_->Media;
        const int32_t mapW = gmp_->MapWidth, mapH = gmp_->MapHeight;
        const T_ScanImageParam other = Param(c.w, c.h, c.field);
        std::string err;
        EXPECT_EQ(Scan(1, other, &err), QUILLANE_E_INVALIDARG);
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(gmp_->Media.Width, media.Width);
        EXPECT_EQ(gmp_->Media.Height, media.Height);
        EXPECT_EQ(gmp_->Media.FieldOrder, media.FieldOrder);
        EXPECT_EQ(gmp_->Media.PixelAspect, media.PixelAspect);
        EXPECT_EQ(gmp_->MapWidth, mapW);
        EXPECT_EQ(gmp_->MapHeight, mapH);
        // The analysis goes on with frames of its size.
        pixels_ = firstPixels;
        T_ScanImageParam again = first;
        // The buffer may have moved since the first parameter was made, so its pointer is renewed
        // before the parameter is used again.
        again.Image.Plane[0].Data = pixels_.data();
        EXPECT_EQ(Scan(1, again), QUILLANE_S_OK);
    }
    // Through the whole run: the analysed count is that of the frames of the first size.
    Create(3, 0);
    EXPECT_EQ(Scan(0, Param(64, 48, 0)), QUILLANE_S_OK);
    // The refusal does not use up the frame number: frame 1 is scanned again on the next line and
    // accepted.
    EXPECT_EQ(Scan(1, Param(80, 48, 0)), QUILLANE_E_INVALIDARG);
    EXPECT_EQ(Scan(1, Param(64, 48, 0)), QUILLANE_S_OK);
    EXPECT_EQ(Scan(2, Param(64, 48, 0)), QUILLANE_S_OK);
    T_SettingsB in = Preset45(), out{};
    EXPECT_EQ(QuillaneGmpApplySettings(gmp_, 0, &in, &out), QUILLANE_S_OK);
    // Starts at -1 so that a call that succeeds without writing the value is noticed.
    int64_t last = -1;
    EXPECT_EQ(QuillaneGetGmpValue(gmp_, GmpVTyp_AnalysedFrames, nullptr, 0, &last, sizeof last), QUILLANE_S_OK);
    // Frames 0, 1 and 2 were accepted and the value is 2, the number of the last one rather than
    // how many there are.
    EXPECT_EQ(last, 2);
    EXPECT_EQ(gmp_->Media.Width, 64);
}

TEST_F(ScanImageTest, AnalyserNeedsScanAlgo9) {
    Create(4, 0);
    T_ScanImageParam p = Param(64, 48, 0);
    // ScanAlgo 8 turns into AnalysisAlgo 0, for which no analyser is made. The scan then fails
    // with a pointer error and two messages.
    p.Settings.ScanAlgo = 8;
    std::string err;
    EXPECT_EQ(Scan(0, p, &err), QUILLANE_E_POINTER);
    EXPECT_NE(err.find("Invalid Analyser\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Unknown MPathConf.AnalysisAlgo\n"), std::string::npos) << err;
    EXPECT_EQ(gmp_->Analyser, nullptr);
    // The failed attempt leaves the path usable: the same frame number succeeds once the algorithm
    // is 9.
    p.Settings.ScanAlgo = 9;
    EXPECT_EQ(Scan(0, p), QUILLANE_S_OK);
    EXPECT_NE(gmp_->Analyser, nullptr);
    EXPECT_EQ(GetGmpConfRecords(gmp_)->Path.AnalysisAlgo, 1);
}

// A later frame of a started analysis is refused as the first one is: nothing of it is
// analysed or stored, and the analysis goes on with frames that name the analyser.
TEST_F(ScanImageTest, EveryFrameNeedsScanAlgo9) {
    for (const int32_t algo : {77, 8, 0, -1}) {
        SCOPED_TRACE(algo);
        Create(4, 0);
        T_ScanImageParam p = Param(64, 48, 0);
        ASSERT_EQ(Scan(0, p), QUILLANE_S_OK);
        ASSERT_EQ(Scan(1, p), QUILLANE_S_OK);
        T_ScanImageParam other = Param(64, 48, 0);
        // Frame rate and pixel aspect differ from the accepted frames, so storing anything of the
        // refused one would show in Media.
        other.FrameRate = 50.0f;
        other.Image.PixelAspect = 2.0f;
        other.Settings.ScanAlgo = algo;
        std::string err;
        EXPECT_EQ(Scan(2, other, &err), QUILLANE_E_POINTER);
        EXPECT_NE(err.find("Invalid Analyser\n"), std::string::npos) << err;
        // The stored configuration is still that of the accepted frames and was not replaced by
        // the refused settings.
        EXPECT_EQ(GetGmpConfRecords(gmp_)->Path.AnalysisAlgo, 1);
        EXPECT_EQ(gmp_->Media.FrameRate, 25.0f);
        EXPECT_EQ(gmp_->Media.PixelAspect, 1.0f);
        p = Param(64, 48, 0);
        EXPECT_EQ(Scan(2, p), QUILLANE_S_OK);
        EXPECT_EQ(Scan(3, p), QUILLANE_S_OK);
        T_SettingsB in = Preset45(), out{};
        EXPECT_EQ(QuillaneGmpApplySettings(gmp_, 0, &in, &out), QUILLANE_S_OK);
        int64_t last = -1;
        EXPECT_EQ(QuillaneGetGmpValue(gmp_, GmpVTyp_AnalysedFrames, nullptr, 0, &last, sizeof last), QUILLANE_S_OK);
        // Frame 2 was refused once and then accepted, so after frames 0 to 3 the value is 3, as
        // without the refusal.
        EXPECT_EQ(last, 3);
    }
}

// A woven frame on a field-mode path is scanned at 2 frame and 2 frame + 1, the caller's field
// first; each scan stores its configuration, so the second field's offset stays.
TEST_F(ScanImageTest, WovenFramesScanBothFieldsOfAFieldModePath) {
    // Paths of 2 frames: 4 records in field mode, 2 otherwise; frame 2 is beyond either.
    const struct {
        uint32_t flags;
        int32_t field;
        // The offset left by the last scan: field 1 stores -0.5 and field 2 stores 0.5. In field
        // mode FLD_Weaved | 2 scans field 2 and then field 1, ending at -0.5, and FLD_Weaved | 1
        // ends at 0.5. Without field mode only the caller's field is scanned.
        float offset;
    } cases[] = {{QUILLANE_GMP_FIELDS, FLD_Weaved | 2, -0.5f},
                 {QUILLANE_GMP_FIELDS, FLD_Weaved | 1, 0.5f},
                 {0, FLD_Weaved | 2, 0.5f},
                 {0, 1, -0.5f}};
    for (const auto& c : cases) {
        Create(2, c.flags);
        // A separate field has half the rows of the frame, so both kinds of input give a map of
        // 960 x 540 and a media height of 1080.
        T_ScanImageParam p = Param(1920, c.field & FLD_Weaved ? 1080 : 540, c.field);
        SCOPED_TRACE(testing::Message() << c.flags << " " << c.field);
        for (int32_t f = 0; f < 2; ++f) EXPECT_EQ(Scan(f, p), QUILLANE_S_OK) << f;
        EXPECT_EQ(GetGmpConfRecords(gmp_)->Scan.FieldOffset, c.offset);
        EXPECT_EQ(gmp_->MapWidth, 960);
        EXPECT_EQ(gmp_->MapHeight, 540);
        EXPECT_EQ(gmp_->Media.Height, 1080);
        EXPECT_EQ(gmp_->Media.PixelAspect, c.field & FLD_Weaved ? 1.0f : 2.0f);
        EXPECT_EQ(gmp_->Media.FieldOrder, c.field);
        std::string err;
        // In field mode frame 2 would need records 4 and 5 of a path that has 0 to 3; otherwise it
        // needs record 2 of 0 and 1.
        EXPECT_EQ(Scan(2, p, &err), QUILLANE_E_FAIL);
        EXPECT_NE(err.find("Begin failed\n"), std::string::npos) << err;
    }
}

TEST_F(ScanImageTest, FrameRateAndKeptPointSets) {
    Create(4, QUILLANE_GMP_SECOND_MODE);
    T_ScanImageParam p = Param(64, 48, 0);
    p.FrameRate = 29.97f;
    EXPECT_EQ(Scan(0, p), QUILLANE_S_OK);
    EXPECT_EQ(gmp_->Media.FrameRate, 29.97f);
    // A rate of 1 or less is not stored and the earlier one stays; the scan itself still succeeds,
    // even when frame 1 is scanned repeatedly.
    for (float rate : {0.0f, 1.0f, -5.0f}) {
        p.FrameRate = rate;
        EXPECT_EQ(Scan(1, p), QUILLANE_S_OK);
        EXPECT_EQ(gmp_->Media.FrameRate, 29.97f);
    }
    // SetConf leaves KeepPointSets at 0, so the 1 comes from the flag the path was created with.
    EXPECT_EQ(GetGmpConfRecords(gmp_)->Scan.KeepPointSets, 1);
    EXPECT_EQ(gmp_->Media.Width, 64);
    EXPECT_EQ(gmp_->Media.Height, 48);
    EXPECT_EQ(gmp_->Media.Flags, GmpFlag_SecondMode);
}

}  // namespace
