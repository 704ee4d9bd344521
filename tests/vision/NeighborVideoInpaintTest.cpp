// Neighbour-frame fill: argument checks, the blend modes, margins, scaled flows and a pan.
#include <opencv2/core.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "FillTestSupport.h"
#include "vision/NeighborVideoInpaint.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using namespace FillTesting;

namespace {

// FillTest brings the shared set-up; the subclass adds no state, so a test here builds its own
// matrices and cannot depend on what an earlier one left behind.
class NeighborVideoInpaintTest : public FillTest {};

// With all four margins at 0 a neighbour position counts as usable anywhere inside the picture,
// column 0 and the last column included.
constexpr InpaintMargins kNoMargins{0, 0, 0, 0};

// A flow at the frame's resolution holding each pixel's own position plus (dx, dy).
cv::Mat PositionFlow(int rows, int cols, float dx = 0, float dy = 0) {
    // Channel 0 holds x and channel 1 holds y. Without a base map the flow is read as an absolute
    // position in the neighbour, so this field makes each pixel look at its own place, while a
    // field of zeros would send the whole frame to pixel (0, 0). Passed as a base map it is the
    // identity to which real displacements are added.
    cv::Mat f(rows, cols, CV_32FC2);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) f.at<cv::Vec2f>(y, x) = cv::Vec2f(x + dx, y + dy);
    }
    return f;
}

// Starts from a call that would succeed and spoils one argument per case, then compares the error
// code and the text naming the argument. The last block covers the one input without neighbours
// that must be accepted.
TEST_F(NeighborVideoInpaintTest, RefusesBadArgumentsBeforeWriting) {
    const int rows = 12, cols = 16;
    const cv::Mat frame(rows, cols, CV_8UC3, cv::Scalar::all(40));
    const cv::Mat neighbor(rows, cols, CV_8UC3, cv::Scalar::all(90));
    const cv::Mat flow = PositionFlow(rows, cols);
    struct Case {
        const char* name;
        HRESULT code;
        std::string text;
        // Receives the loop's fresh mask and frame. Cases that need a wrong mask or a wrong frame
        // ignore that parameter and build their own.
        std::function<void(cv::Mat&, cv::Mat&)> call;
    };
    // An empty list becomes a null array pointer, because data() of an empty vector is not
    // guaranteed to be null. The count is passed apart from the lists, so a case can let the two
    // disagree.
    auto run = [&](cv::Mat& mask, cv::Mat& vid, const cv::Mat* base, std::vector<const cv::Mat*> frames,
                   std::vector<const cv::Mat*> flows, int32_t count, InpaintMargins margins, int32_t compose,
                   int32_t warp) {
        SimpleNeighborVideoInpaint(mask, vid, base, frames.empty() ? nullptr : frames.data(),
                                   flows.empty() ? nullptr : flows.data(), count, margins, compose, warp);
    };
    // The bad inputs below differ from the good ones in a single property: one row fewer, a fourth
    // channel, no data, one channel instead of two, or one column fewer. The error can then be
    // tied to that property.
    const cv::Mat smallNeighbor(rows - 1, cols, CV_8UC3, cv::Scalar::all(90));
    const cv::Mat neighbor4(rows, cols, CV_8UC4, cv::Scalar::all(90));
    const cv::Mat emptyFlow;
    const cv::Mat flow1(rows, cols, CV_32FC1, cv::Scalar(0));
    const cv::Mat base1(rows, cols, CV_32FC1, cv::Scalar(0));
    const cv::Mat baseSmall(rows, cols - 1, CV_32FC2, cv::Scalar::all(0));
    const cv::Mat* nb = &neighbor;
    const cv::Mat* fl = &flow;
    // Where two neighbours are passed, the bad element is the second. The first one is usable, so
    // a function that checked each neighbour just before using it would already have filled the
    // frame when it refused.
    const Case cases[] = {
        {"mask of another size", E_INVALIDARG, "currVid, mask",
         [&](cv::Mat&, cv::Mat& vid) {
             cv::Mat m(rows + 1, cols, CV_8UC1, cv::Scalar(0));
             run(m, vid, nullptr, {nb}, {fl}, 1, kNoMargins, 0, 0);
         }},
        {"CV_8UC3 mask", E_INVALIDARG, "currVid, mask",
         [&](cv::Mat&, cv::Mat& vid) {
             cv::Mat m(rows, cols, CV_8UC3, cv::Scalar::all(0));
             run(m, vid, nullptr, {nb}, {fl}, 1, kNoMargins, 0, 0);
         }},
        {"16 neighbours", E_INVALIDARG, "neighborCount",
         [&](cv::Mat& m, cv::Mat& vid) {
             // Sixteen valid entries stand behind the count, so the count itself is the sole
             // reason to refuse and no read past the arrays is involved.
             run(m, vid, nullptr, std::vector<const cv::Mat*>(16, nb), std::vector<const cv::Mat*>(16, fl), 16,
                 kNoMargins, 0, 0);
         }},
        {"negative count", E_INVALIDARG, "neighborCount",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {nb}, {fl}, -1, kNoMargins, 0, 0); }},
        {"compose mode 3", E_INVALIDARG, "composeMode",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {nb}, {fl}, 1, kNoMargins, 3, 0); }},
        {"warp mode 1", E_INVALIDARG, "warpMode",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {nb}, {fl}, 1, kNoMargins, 0, 1); }},
        {"CV_32FC3 frame", E_NOT_SUPPORTED_BY_INSTANCE, "currVid format",
         [&](cv::Mat& m, cv::Mat&) {
             // The neighbour stays CV_8UC3 and so no longer matches this frame either. Expecting
             // the format error means the frame's own type is judged before the neighbours are
             // compared with it.
             cv::Mat v(rows, cols, CV_32FC3, cv::Scalar::all(0));
             run(m, v, nullptr, {nb}, {fl}, 1, kNoMargins, 0, 0);
         }},
        {"negative margin", E_INVALIDARG, "margins",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {nb}, {fl}, 1, {-1, 0, 0, 0}, 0, 0); }},
        {"base map CV_32FC1", E_INVALIDARG, "baseMap",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, &base1, {nb}, {fl}, 1, kNoMargins, 0, 0); }},
        {"base map narrower", E_INVALIDARG, "baseMap",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, &baseSmall, {nb}, {fl}, 1, kNoMargins, 0, 0); }},
        {"null frames", E_INVALIDARG, "neighborFrames",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {}, {fl}, 1, kNoMargins, 0, 0); }},
        {"null flows", E_INVALIDARG, "neighborFlows",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {nb}, {}, 1, kNoMargins, 0, 0); }},
        {"null frame element", E_INVALIDARG, "neighborFrames",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {nb, nullptr}, {fl, fl}, 2, kNoMargins, 0, 0); }},
        {"shorter neighbour", E_INVALIDARG, "neighborFrames",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {nb, &smallNeighbor}, {fl, fl}, 2, kNoMargins, 0, 0); }},
        {"neighbour of another type", E_INVALIDARG, "neighborFrames",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {&neighbor4}, {fl}, 1, kNoMargins, 0, 0); }},
        {"empty flow", E_INVALIDARG, "neighborFlows",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {nb, nb}, {fl, &emptyFlow}, 2, kNoMargins, 0, 0); }},
        {"CV_32FC1 flow", E_INVALIDARG, "neighborFlows",
         [&](cv::Mat& m, cv::Mat& vid) { run(m, vid, nullptr, {nb}, {&flow1}, 1, kNoMargins, 0, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A mask of 0 marks the whole frame as missing. If a check came too late, neighbour colour
        // 90 would replace 40 and mask entries would turn 255, and both comparisons below would
        // notice.
        cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(0));
        cv::Mat vid = frame.clone();
        // Code and text are compared as a pair, so the right code with the wrong argument name
        // still fails.
        EXPECT_EQ(Thrown([&] { c.call(mask, vid); }), std::make_pair(c.code, c.text));
        EXPECT_EQ(cv::countNonZero(mask), 0);
        EXPECT_TRUE(SameBytes(vid, frame));
    }
    // No neighbours: nothing changes, and the arrays may be null.
    cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(0));
    cv::Mat vid = frame.clone();
    // Count 0 is accepted with both arrays null, even with the whole frame marked as missing.
    run(mask, vid, nullptr, {}, {}, 0, kNoMargins, 2, 0);
    EXPECT_EQ(cv::countNonZero(mask), 0);
    EXPECT_TRUE(SameBytes(vid, frame));
}

// Blend of current 200 (weight m) and neighbour 100 by mode, for every pixel type; a fully
// missing pixel takes the neighbour's colour in every mode.
TEST_F(NeighborVideoInpaintTest, BlendModes) {
    struct Case {
        int32_t mode;
        uint8_t m;
        int expected;
    };
    // Mode 0 takes the neighbour outright. Mode 1 weighs the current colour by m / 256: m 200
    // gives 100 + 100 * 200 / 256 = 178.1, stored as 178. The mode 2 figures fit a weight of (2m -
    // 256) / 256 that stops at 0: m 128 gives 0 and so 100, m 200 gives 144 / 256 and so 156.
    const Case cases[] = {{0, 128, 100}, {1, 128, 150}, {2, 128, 100}, {1, 200, 178},
                          {2, 200, 156}, {0, 0, 100},   {1, 0, 100},   {2, 0, 100}};
    // The 16-bit type uses the same small numbers as the 8-bit ones, so one table of expected
    // values serves all three. With CV_8UC4 the fourth channel is blended like the others.
    for (int type : {CV_8UC3, CV_16UC3, CV_8UC4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(type) + " mode " + std::to_string(c.mode) + " m " + std::to_string(c.m));
            const int rows = 6, cols = 9;
            cv::Mat vid(rows, cols, type, cv::Scalar::all(200));
            const cv::Mat neighbor(rows, cols, type, cv::Scalar::all(100));
            const cv::Mat flow = PositionFlow(rows, cols);
            // The single pixel at row 3, column 4 is not fully known; the remaining 53 are the
            // control group.
            cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(255));
            mask.at<uint8_t>(3, 4) = c.m;
            const cv::Mat* frames[] = {&neighbor};
            const cv::Mat* flows[] = {&flow};
            SimpleNeighborVideoInpaint(mask, vid, nullptr, frames, flows, 1, kNoMargins, c.mode, 0);
            // A 1 x 1 view shares the frame's memory, so it shows the result of the call above,
            // and its row pointer can be read as 8 or 16 bits without naming a vector type per
            // format.
            cv::Mat px = vid(cv::Rect(4, 3, 1, 1));
            for (int ch = 0; ch < vid.channels(); ++ch) {
                const double v = type == CV_16UC3 ? px.ptr<uint16_t>(0)[ch] : px.ptr<uint8_t>(0)[ch];
                EXPECT_EQ(v, c.expected) << "channel " << ch;
            }
            // A pixel that received colour is marked fully known, whatever weight it started with.
            EXPECT_EQ(mask.at<uint8_t>(3, 4), 255);
            // reshape(1) lays the channels side by side, so the count is in channel values: 6 * 9
            // * 3 - 3 = 159 for three channels. It works because no expected value in the table
            // equals 200.
            EXPECT_EQ(cv::countNonZero(vid.reshape(1) == 200), rows * cols * vid.channels() - vid.channels())
                << "mask-255 pixels never change";
        }
    }
}

// Several usable neighbours: in mode 0 neighbour 0 wins; in mode 2 the highest index sets the
// colour and later ones pull it by 2/256.
TEST_F(NeighborVideoInpaintTest, NeighbourOrder) {
    const int rows = 5, cols = 5;
    const cv::Mat n0(rows, cols, CV_8UC3, cv::Scalar::all(10));
    const cv::Mat n1(rows, cols, CV_8UC3, cv::Scalar::all(60));
    const cv::Mat flow = PositionFlow(rows, cols);
    const cv::Mat* frames[] = {&n0, &n1};
    const cv::Mat* flows[] = {&flow, &flow};
    // The start mask is 0, so both neighbours are candidates for each pixel and the result depends
    // purely on the order in which the mode visits them.
    for (int32_t mode : {0, 2}) {
        cv::Mat vid(rows, cols, CV_8UC3, cv::Scalar::all(0));
        cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(0));
        SimpleNeighborVideoInpaint(mask, vid, nullptr, frames, flows, 2, kNoMargins, mode, 0);
        // Mode 2 starts from neighbour 1 with colour 60 and then mixes in neighbour 0 with 2 /
        // 256. In integers 254 * 50 / 256 is 49, so the expected colour is 59; a plain overwrite
        // would give 10 and no mixing at all would give 60.
        const int expected = mode == 0 ? 10 : 10 + 254 * (60 - 10) / 256;
        EXPECT_EQ(vid.at<cv::Vec3b>(2, 2), cv::Vec3b::all(static_cast<uint8_t>(expected))) << "mode " << mode;
        EXPECT_EQ(cv::countNonZero(mask == 255), rows * cols);
    }
}

// Neighbour positions on the margins are not used: x = 0 with left margin 1 and x = width - 2
// with right margin 2 (and the rows likewise).
TEST_F(NeighborVideoInpaintTest, MarginsExcludePositions) {
    const int rows = 10, cols = 12;
    const cv::Mat neighbor(rows, cols, CV_8UC3, cv::Scalar::all(99));
    const InpaintMargins margins{1, 1, 2, 2};
    struct Case {
        float X, Y;
        bool used;
    };
    // With 12 columns and 10 rows the usable whole positions are x 1 to 9 and y 1 to 7. The cases
    // sit on both sides of each limit, and the last two use positions between pixels.
    const Case cases[] = {{0, 5, false},          {1, 5, true},  {cols - 2.f, 5, false}, {cols - 3.f, 5, true},
                          {5, 0, false},          {5, 1, true},  {5, rows - 2.f, false}, {5, rows - 3.f, true},
                          {-0.5f, 5, false},      {1.9f, 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.X) + "," + std::to_string(c.Y));
        // A constant flow sends all pixels to the same neighbour position, so the outcome is all
        // or nothing: 120 filled pixels or none.
        cv::Mat flow(rows, cols, CV_32FC2, cv::Scalar(c.X, c.Y));
        cv::Mat vid(rows, cols, CV_8UC3, cv::Scalar::all(0));
        cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(0));
        const cv::Mat* frames[] = {&neighbor};
        const cv::Mat* flows[] = {&flow};
        SimpleNeighborVideoInpaint(mask, vid, nullptr, frames, flows, 1, margins, 0, 0);
        EXPECT_EQ(cv::countNonZero(mask), c.used ? rows * cols : 0);
    }
    // A flow of NaN or huge values is never usable.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f}) {
        // The y of 3 is inside the margins, so x alone must rule the position out. Converting NaN
        // or 1e30 to an int is undefined in C++, so the range has to be decided on the float.
        cv::Mat flow(rows, cols, CV_32FC2, cv::Scalar(bad, 3));
        cv::Mat vid(rows, cols, CV_8UC3, cv::Scalar::all(0));
        cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(0));
        const cv::Mat* frames[] = {&neighbor};
        const cv::Mat* flows[] = {&flow};
        SimpleNeighborVideoInpaint(mask, vid, nullptr, frames, flows, 1, margins, 0, 0);
        EXPECT_EQ(cv::countNonZero(mask), 0);
    }
}

// A flow at a quarter of the frame size is sampled at (x / 4, y / 4) and scaled by 4, added
// to the base map.
TEST_F(NeighborVideoInpaintTest, QuarterSizeFlowLandsOnTheRightPixel) {
    const int rows = 64, cols = 96;
    // Random colours make an offset of one pixel visible, which a flat or smooth picture would
    // hide.
    const cv::Mat neighbor = RandomMat(rows, cols, CV_8UC3, 0, 255, 8);
    cv::Mat flow(rows / 4, cols / 4, CV_32FC2, cv::Scalar(1.5, -0.75));  // (6, -3) frame pixels
    flow.at<cv::Vec2f>(5, 7) = cv::Vec2f(-1.0f, 2.0f);                   // pixels x 28..31, y 20..23
    // With an identity base the flow acts as a displacement from the pixel instead of an absolute
    // position.
    const cv::Mat base = PositionFlow(rows, cols);
    cv::Mat vid(rows, cols, CV_8UC3, cv::Scalar::all(0));
    cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(0));
    const cv::Mat* frames[] = {&neighbor};
    const cv::Mat* flows[] = {&flow};
    SimpleNeighborVideoInpaint(mask, vid, &base, frames, flows, 1, kNoMargins, 0, 0);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            // Integer division puts a 4 x 4 block of pixels on one flow entry, with no blending
            // between entries. Pixel (30, 21) falls on entry (7, 5), whose (-1, 2) times 4 leads
            // to (26, 29).
            const bool special = x / 4 == 7 && y / 4 == 5;
            const int X = special ? x - 4 : x + 6, Y = special ? y + 8 : y - 3;
            // Pixels whose source falls outside stay missing: x = 90 would need column 96 of 96,
            // and y = 2 would need row -1.
            const bool usable = X >= 0 && X < cols && Y >= 0 && Y < rows;
            ASSERT_EQ(mask.at<uint8_t>(y, x), usable ? 255 : 0) << x << "," << y;
            if (usable) {
                ASSERT_EQ(vid.at<cv::Vec3b>(y, x), neighbor.at<cv::Vec3b>(Y, X)) << x << "," << y;
            }
        }
    }
}

// A pan: the current frame shows the scene from column 20, its left band of 12 columns was
// uncovered; the previous and next frames show it from columns 12 and 28. With the remap's
// identity as base and the frames' shifts as flows, the band is filled exactly (rows on the
// margins excepted), in the correction's configuration.
TEST_F(NeighborVideoInpaintTest, PanBandFilledFromNeighbours) {
    const int rows = 48, cols = 80, band = 12;
    // The scene is 120 columns wide, so all three 80-column windows, the last ending at column
    // 108, fit inside it.
    const cv::Mat scene = RandomMat(rows, cols + 40, CV_8UC3, 0, 255, 31);
    const cv::Mat prev = scene.colRange(12, 12 + cols).clone();
    const cv::Mat next = scene.colRange(28, 28 + cols).clone();
    const cv::Mat truth = scene.colRange(20, 20 + cols).clone();
    cv::Mat vid = truth.clone();
    vid.colRange(0, band).setTo(cv::Scalar::all(0));
    cv::Mat mask(rows, cols, CV_8UC1, cv::Scalar(255));
    mask.colRange(0, band).setTo(0);
    const cv::Mat base = PositionFlow(rows, cols);
    // Current column x shows scene column 20 + x, which the previous frame holds at x + 8 and the
    // next one at x - 8. With left margin 1 the next frame can serve band columns 9 to 11 at most;
    // columns 0 to 8 depend on the previous frame.
    const cv::Mat prevFlow(rows / 2, cols / 2, CV_32FC2, cv::Scalar(4, 0));  // 8 pixels at full size
    const cv::Mat nextFlow(rows / 2, cols / 2, CV_32FC2, cv::Scalar(-4, 0));
    const cv::Mat* frames[] = {&prev, &next};
    const cv::Mat* flows[] = {&prevFlow, &nextFlow};
    SimpleNeighborVideoInpaint(mask, vid, &base, frames, flows, 2, {1, 1, 2, 2}, 2, 0);
    for (int y = 0; y < rows; ++y) {
        // Top margin 1 and bottom margin 2 leave rows 1 to 45 of 48. The flows have no vertical
        // part, so the missing pixels of the other rows keep mask 0.
        const bool usableRow = y >= 1 && y < rows - 2;
        for (int x = 0; x < band; ++x) {
            ASSERT_EQ(mask.at<uint8_t>(y, x), usableRow ? 255 : 0) << x << "," << y;
            if (usableRow) {
                // Exact equality holds even where both frames contribute, since mixing two equal
                // colours gives that colour back.
                ASSERT_EQ(vid.at<cv::Vec3b>(y, x), truth.at<cv::Vec3b>(y, x)) << x << "," << y;
            }
        }
    }
    // Known pixels must come through byte for byte, including those right beside the band.
    EXPECT_TRUE(SameBytes(vid.colRange(band, cols), truth.colRange(band, cols)));
}

}  // namespace
