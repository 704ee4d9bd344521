// Pyramidal flow inpainting: levels, weights, acceptance, erosion, checks, the arena, pooled
// runs and the repair of a smooth field.
#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "FillTestSupport.h"
#include "vision/PyramidalFlowInpaint.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using namespace FillTesting;

namespace {

// Holds no state of its own: fields, masks and arenas are local to each test, and the shared
// set-up comes from FillTest.
class PyramidalFlowInpaintTest : public FillTest {};

// One field through the function; the output mask too when wanted.
void Inpaint(const cv::Mat& flow, const cv::Mat& mask, cv::Mat& out, cv::Mat* outMask, int32_t mode = 0,
             float erosion = 0.0f, float acceptance = 0.5f, IThreadPool* pool = nullptr,
             CFlowInpaintArena** holder = nullptr) {
    // The function takes arrays of fields, so a single field is wrapped in arrays of length one. A
    // null outMask becomes a null element inside a valid array, a different case from the null
    // array that LaterFieldsMayBeLarger passes.
    cv::Mat* outs[] = {&out};
    cv::Mat* outMasks[] = {outMask};
    const cv::Mat* ins[] = {&flow};
    const cv::Mat* masks[] = {&mask};
    PyramidalFlowInpaint(outs, outMasks, ins, masks, 1, mode, erosion, acceptance, pool, holder);
}

// u = 0.01 (x - cx), v = 0.01 (y - cy): a zoom about (cx, cy).
cv::Mat ZoomField(int rows, int cols, float cx, float cy) {
    // A field that changes linearly has a known value under any hole, so a repair can be measured
    // against it.
    cv::Mat f(rows, cols, CV_32FC2);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) f.at<cv::Vec2f>(y, x) = cv::Vec2f(0.01f * (x - cx), 0.01f * (y - cy));
    }
    return f;
}

double MaxError(const cv::Mat& a, const cv::Mat& b, const cv::Rect& r) {
    cv::Mat d;
    cv::absdiff(a(r), b(r), d);
    // The infinity norm takes the largest absolute difference over both channels, so one bad
    // component in the rectangle is enough to fail a limit.
    return cv::norm(d, cv::NORM_INF);
}

TEST_F(PyramidalFlowInpaintTest, LevelCounts) {
    struct Case {
        int rows, cols, levels;
    };
    // The counts fit the whole part of log2 of the shorter side, held between 2 and 11: 480 gives
    // 8, 720 gives 9, a side of 2 is raised to 2 levels and 8640 is cut to 11.
    const Case cases[] = {{3, 2, 2},      {7, 640, 2},     {480, 7, 2},       {8, 8, 3},          {16, 16, 4},
                          {480, 640, 8},  {720, 1280, 9},  {1080, 1920, 10},  {2160, 3840, 11},   {8640, 15360, 11}};
    for (const Case& c : cases) EXPECT_EQ(PyramidalFlowInpaintLevels(c.rows, c.cols), c.levels) << c.rows << "x" << c.cols;
}

// Trusted everywhere: the field comes back (up to float rounding) with a full mask, in both
// repair modes.
TEST_F(PyramidalFlowInpaintTest, TrustedFieldComesBack) {
    // Noise has no smoothness, so values rebuilt from coarser levels could not match it; only
    // pixels that keep their own value pass. The odd sizes also make halving uneven.
    const cv::Mat flow = RandomMat(45, 61, CV_32FC2, -20, 20, 4);
    const cv::Mat mask(45, 61, CV_8UC1, cv::Scalar(255));
    for (int32_t mode : {0, 1}) {
        cv::Mat out, outMask;
        Inpaint(flow, mask, out, &outMask, mode);
        EXPECT_LE(MaxError(out, flow, cv::Rect(0, 0, 61, 45)), 1e-5);
        EXPECT_EQ(cv::countNonZero(outMask == 255), 45 * 61);
    }
}

TEST_F(PyramidalFlowInpaintTest, LoneHoleAndEmptyMask) {
    // In a constant field any average of trusted pixels is the same value, so the distance to them
    // does not matter here.
    const cv::Mat flow(40, 50, CV_32FC2, cv::Scalar(2.5, -1.25));
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        cv::Mat holed = flow.clone();
        // The value under the hole must have no influence: a share of one in a million of 99 would
        // already shift the result by about 1e-4, ten times the tolerance.
        holed.at<cv::Vec2f>(20, 25) = cv::Vec2f(99, 99);
        cv::Mat mask(40, 50, CV_8UC1, cv::Scalar(255));
        mask.at<uint8_t>(20, 25) = 0;
        cv::Mat out, outMask;
        Inpaint(holed, mask, out, &outMask, mode);
        EXPECT_NEAR(out.at<cv::Vec2f>(20, 25)[0], 2.5f, 1e-5);
        EXPECT_NEAR(out.at<cv::Vec2f>(20, 25)[1], -1.25f, 1e-5);
        EXPECT_GT(outMask.at<uint8_t>(20, 25), 128);

        cv::Mat none(40, 50, CV_8UC1, cv::Scalar(0));
        // out and outMask still hold the previous result, so the zeros below must have been
        // written by this call. With no weight at any level the answer is a zero flow with zero
        // weight.
        Inpaint(flow, none, out, &outMask, mode);
        EXPECT_EQ(cv::countNonZero(out.reshape(1)), 0);
        EXPECT_EQ(cv::countNonZero(outMask), 0);
    }
}

// Acceptance 0.5 against a surrounding weight of 0.9: a fine weight of 0.4 takes the coarse
// values, a weight of 0.5 keeps its own.
TEST_F(PyramidalFlowInpaintTest, AcceptanceDecidesReplacement) {
    cv::Mat flow(64, 64, CV_32FC2, cv::Scalar(1, 2));
    cv::Mat mask(64, 64, CV_8UC1, cv::Scalar(230));  // 0.90
    flow.at<cv::Vec2f>(20, 20) = cv::Vec2f(5, 5);
    // 102 / 255 = 0.40 and the 128 / 255 = 0.502 further down lie on either side of 0.5 * 0.9 =
    // 0.45, so one pixel is replaced and the other kept.
    mask.at<uint8_t>(20, 20) = 102;  // 0.40
    flow.at<cv::Vec2f>(40, 44) = cv::Vec2f(5, 5);
    mask.at<uint8_t>(40, 44) = 128;  // 0.50
    cv::Mat out, outMask;
    Inpaint(flow, mask, out, &outMask, 0, 0.0f, 0.5f);
    const cv::Vec2f replaced = out.at<cv::Vec2f>(20, 20);
    // The limit is loose because the replaced pixel had a weight above 0 and its 5 can still have
    // a share in the coarse average.
    EXPECT_LT(std::abs(replaced[0] - 1.0f), 0.5f);
    EXPECT_LT(std::abs(replaced[1] - 2.0f), 0.5f);
    EXPECT_GT(outMask.at<uint8_t>(20, 20), 200);
    EXPECT_NEAR(out.at<cv::Vec2f>(40, 44)[0], 5.0f, 1e-5);
    EXPECT_NEAR(out.at<cv::Vec2f>(40, 44)[1], 5.0f, 1e-5);
    // A kept pixel also keeps its weight, and converting 128 to a float and back must return 128.
    EXPECT_EQ(outMask.at<uint8_t>(40, 44), 128);
}

// Erosion: k = (int)(cols x factor / 640); k = 1 keeps the converted weights, k >= 2 drops
// weights not above 0.79.
TEST_F(PyramidalFlowInpaintTest, ErosionThreshold) {
    // At 640 columns the kernel size is simply the whole part of the factor: 1.9 gives 1 and 3.0
    // gives 3.
    const cv::Mat flow(48, 640, CV_32FC2, cv::Scalar(3, 4));
    const cv::Mat half(48, 640, CV_8UC1, cv::Scalar(128));
    cv::Mat out, outMask;
    Inpaint(flow, half, out, &outMask, 0, 1.9f);  // k = 1
    EXPECT_EQ(cv::countNonZero(outMask == 128), 48 * 640);
    EXPECT_LE(MaxError(out, flow, cv::Rect(0, 0, 640, 48)), 1e-5);
    Inpaint(flow, half, out, &outMask, 0, 3.0f);  // k = 3
    // 128 / 255 = 0.50 is not above 0.79, so all weights are dropped and the result is that of an
    // empty mask.
    EXPECT_EQ(cv::countNonZero(outMask), 0);
    EXPECT_EQ(cv::countNonZero(out.reshape(1)), 0);

    // A trusted region keeps its weight only inside, away from the hole by the box's reach.
    cv::Mat mask(48, 640, CV_8UC1, cv::Scalar(255));
    // The flow is right on both sides of column 300; the mask alone tells them apart, so the
    // checks below are about weights.
    mask.colRange(0, 300).setTo(0);
    Inpaint(flow, mask, out, &outMask, 0, 5.0f);  // k = 5
    EXPECT_EQ(outMask.at<uint8_t>(24, 400), 255);
    // A box 5 wide centred on column 300 sees three trusted columns of five, a mean of 0.6, which
    // is not above 0.79. The weight there is then rebuilt from coarser levels and ends below 255.
    EXPECT_LT(outMask.at<uint8_t>(24, 300), 255) << "the mask's edge is eroded";
    EXPECT_LE(MaxError(out, flow, cv::Rect(300, 0, 340, 48)), 1e-4);
}

TEST_F(PyramidalFlowInpaintTest, InPlaceEqualsSeparateOutput) {
    const cv::Mat flow = ZoomField(90, 120, 60, 45);
    // Weights spread over the whole byte range give kept, replaced and empty pixels in one field.
    cv::Mat mask = RandomMat(90, 120, CV_8UC1, 0, 256, 9);
    for (int32_t mode : {0, 1}) {
        cv::Mat separate, separateMask;
        Inpaint(flow, mask, separate, &separateMask, mode);
        cv::Mat inPlace = flow.clone(), inPlaceMask = mask.clone();
        // Flow and mask are input and output at once, so input that is still needed must not be
        // overwritten early. Byte equality with the separate run shows that.
        Inpaint(inPlace, inPlaceMask, inPlace, &inPlaceMask, mode);
        EXPECT_TRUE(SameBytes(inPlace, separate));
        EXPECT_TRUE(SameBytes(inPlaceMask, separateMask));
    }
}

TEST_F(PyramidalFlowInpaintTest, RefusesBadFields) {
    struct Case {
        const char* name;
        cv::Mat flow;
        cv::Mat mask;
        std::string text;
    };
    // The texts are compared whole, so their wording is part of the contract. The empty field has
    // a mask of matching type and size, which leaves its size as the reason to refuse.
    const Case cases[] = {
        {"CV_32FC1 flow", cv::Mat(10, 10, CV_32FC1, cv::Scalar(0)), cv::Mat(10, 10, CV_8UC1, cv::Scalar(0)),
         "Flow must CV_32FC2"},
        {"CV_8UC3 mask", cv::Mat(10, 10, CV_32FC2, cv::Scalar(0)), cv::Mat(10, 10, CV_8UC3, cv::Scalar(0)),
         "FlowMask must CV_8UC1"},
        {"smaller mask", cv::Mat(10, 10, CV_32FC2, cv::Scalar(0)), cv::Mat(10, 9, CV_8UC1, cv::Scalar(0)),
         "FlowMask must same size"},
        {"2 rows", cv::Mat(2, 10, CV_32FC2, cv::Scalar(0)), cv::Mat(2, 10, CV_8UC1, cv::Scalar(0)), "Flow too small"},
        {"1 column", cv::Mat(10, 1, CV_32FC2, cv::Scalar(0)), cv::Mat(10, 1, CV_8UC1, cv::Scalar(0)),
         "Flow too small"},
        {"empty", cv::Mat(0, 0, CV_32FC2), cv::Mat(0, 0, CV_8UC1), "Flow too small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out;
        EXPECT_EQ(Thrown([&] { Inpaint(c.flow, c.mask, out, nullptr); }), std::make_pair(E_INVALIDARG, c.text));
        // A refusal must come before the output is allocated.
        EXPECT_TRUE(out.empty());
    }
    // The smallest accepted field, in both modes.
    for (int32_t mode : {0, 1}) {
        // Together with the refusals of 2 rows and of 1 column this fixes the minimum at 3 rows by
        // 2 columns.
        const cv::Mat flow(3, 2, CV_32FC2, cv::Scalar(1, 1));
        cv::Mat mask(3, 2, CV_8UC1, cv::Scalar(255));
        mask.at<uint8_t>(1, 1) = 0;
        cv::Mat out;
        Inpaint(flow, mask, out, nullptr, mode);
        EXPECT_NEAR(out.at<cv::Vec2f>(1, 1)[0], 1.0f, 1e-5);
    }
    // Count 1 with null arrays is an error, while count 0 right below succeeds with the same null
    // arrays.
    EXPECT_EQ(Thrown([] { PyramidalFlowInpaint(nullptr, nullptr, nullptr, nullptr, 1, 0, 0, 0.5f, nullptr, nullptr); })
                  .first,
              E_POINTER);
    EXPECT_EQ(Thrown([] { PyramidalFlowInpaint(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0.5f, nullptr, nullptr); })
                  .first,
              S_OK);
}

// Fields of different sizes in one call, the larger second, with the call's own memory and a
// held arena that is made once, reused and left cleared.
TEST_F(PyramidalFlowInpaintTest, LaterFieldsMayBeLarger) {
    // The small field comes first, so working memory measured on the first field alone would be
    // too short for the second.
    const cv::Mat small = ZoomField(60, 80, 30, 20), large = ZoomField(700, 900, 400, 300);
    cv::Mat smallMask(60, 80, CV_8UC1, cv::Scalar(255)), largeMask(700, 900, CV_8UC1, cv::Scalar(255));
    smallMask(cv::Rect(30, 20, 8, 8)).setTo(0);
    largeMask(cv::Rect(300, 200, 40, 40)).setTo(0);
    const cv::Mat* ins[] = {&small, &large};
    const cv::Mat* masks[] = {&smallMask, &largeMask};
    CFlowInpaintArena* holder = nullptr;
    // The three rounds are memory owned by the call, an arena created through the null holder, and
    // the same arena used again.
    for (CFlowInpaintArena** h : {static_cast<CFlowInpaintArena**>(nullptr), &holder, &holder}) {
        cv::Mat outSmall, outLarge;
        cv::Mat* outs[] = {&outSmall, &outLarge};
        PyramidalFlowInpaint(outs, nullptr, ins, masks, 2, 0, 0.0f, 0.5f, nullptr, h);
        EXPECT_LT(MaxError(outLarge, large, cv::Rect(300, 200, 40, 40)), 0.5);
        EXPECT_LT(MaxError(outSmall, small, cv::Rect(30, 20, 8, 8)), 0.5);
    }
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->BytesInUse(), 0u);
    // 700 * 900 * 36 is 22,680,000 bytes, which the 4,800 pixels of the small field would not call
    // for. Capacity stays after the call while BytesInUse returns to 0.
    EXPECT_GE(holder->Capacity(), size_t{700} * 900 * 4 * 9);
    // The holder belongs to the caller, who must release it; the call also resets the pointer to
    // null.
    ReleaseFlowInpaintArena(&holder);
    EXPECT_EQ(holder, nullptr);
}

TEST_F(PyramidalFlowInpaintTest, ArenaHandsOutAlignedDisjointMemory) {
    CFlowInpaintArena arena;
    // Two of the requests below are far larger than this block size and must still be served.
    arena.SetBlockSize(1000);
    std::vector<uint8_t*> parts;
    for (size_t bytes : {size_t{10}, size_t{3000000}, size_t{64}, size_t{1}, size_t{5000000}}) {
        auto* p = static_cast<uint8_t*>(arena.Allocate(bytes));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % CFlowInpaintArena::kAlignment, 0u);
        // Each part is filled with its own index, so an overlap would overwrite an earlier part
        // and show in the bytes read back below.
        std::memset(p, static_cast<int>(parts.size()), bytes);
        parts.push_back(p);
    }
    EXPECT_EQ(parts[0][9], 0);
    EXPECT_EQ(parts[1][2999999], 1);
    EXPECT_EQ(parts[4][0], 4);
    const size_t capacity = arena.Capacity();
    arena.Clear();
    EXPECT_EQ(arena.BytesInUse(), 0u);
    // 4,000,000 bytes fit where the 5,000,000 were, so the capacity must not grow.
    EXPECT_NE(arena.Allocate(4000000), nullptr);
    EXPECT_EQ(arena.Capacity(), capacity) << "cleared blocks are reused";
    // Rounding this size up to the alignment would wrap around to a small number; the arena has to
    // answer null instead of handing out a tiny part.
    EXPECT_EQ(arena.Allocate(SIZE_MAX - 8), nullptr);
}

// Pooled and unpooled runs agree bit for bit, in both modes, with erosion.
TEST_F(PyramidalFlowInpaintTest, PooledEqualsUnpooled) {
    const cv::Mat flow = RandomMat(540, 960, CV_32FC2, -8, 8, 12);
    cv::Mat mask = RandomMat(540, 960, CV_8UC1, 0, 256, 13);
    // About four fifths of the mask become fully trusted, and the rest keep random weights from 0
    // to 50. With factor 6 and 960 columns the erosion kernel is 6 * 960 / 640 = 9.
    mask.setTo(255, mask > 50);
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        cv::Mat a, aMask, b, bMask;
        Inpaint(flow, mask, a, &aMask, mode, 6.0f, 0.5f, nullptr);
        Inpaint(flow, mask, b, &bMask, mode, 6.0f, 0.5f, GetThreadPoolLevel2());
        // No tolerance is allowed, so the way the work is split among threads must not change any
        // rounding.
        EXPECT_TRUE(SameBytes(a, b));
        EXPECT_TRUE(SameBytes(aMask, bMask));
    }
}

// A 32 x 32 hole in a zoom field (gradient 0.01 px/px) is repaired within 0.5 px.
TEST_F(PyramidalFlowInpaintTest, SmoothFieldRepairedAcrossAHole) {
    const cv::Mat flow = ZoomField(480, 640, 320, 240);
    const cv::Rect hole(520, 330, 32, 32);
    cv::Mat holed = flow.clone();
    // The true flow in the hole runs from (2.00, 0.90) to (2.31, 1.21). One percent of -50 leaking
    // in would shift x by about 0.52, past the limit of 0.5.
    holed(hole).setTo(cv::Scalar(-50, 70));
    cv::Mat mask(480, 640, CV_8UC1, cv::Scalar(255));
    mask(hole).setTo(0);
    for (int32_t mode : {0, 1}) {
        cv::Mat out;
        Inpaint(holed, mask, out, nullptr, mode, 0.0f, 0.5f, GetThreadPoolLevel2());
        EXPECT_LT(MaxError(out, flow, hole), 0.5) << "mode " << mode;
    }
}

}  // namespace
