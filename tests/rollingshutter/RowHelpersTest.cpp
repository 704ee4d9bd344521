// The renderers' row helpers: neighbour times, field passes and views, correction-flow
// previews, the fill weight and fill, flow profiles and the feature grid flows.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "FeatureStateSupport.h"
#include "RollingShutterSource.h"
#include "vision/FlowTestSupport.h"
#include "rollingshutter/RowHelpers.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;

namespace {

// Checks the helpers that turn a render time into neighbouring frames, fields and flows, mostly on
// small pictures whose pixel values name their row or pass, so a misplaced row shows at once. The
// later tests follow the fill path: a correction map gives a weight mask, and neighbour flows let
// the uncovered border be taken from the frames before and after. Those flows come from stored
// feature tracks or from the dense flow processor, which must be set up after its calculator and
// device count are chosen. Times are in the state's base of 1000 ticks per frame unless a case
// sets another.
class RowHelpersTest : public FeatureStateTest {};

// The map holds absolute source positions, not offsets: output pixel x reads source column x +
// shiftX. With -12, output column 20 shows source column 8 and columns 0 to 11 read outside the
// picture.
cv::Mat IdentityMap(cv::Size size, float shiftX) {
    cv::Mat map(size, CV_32FC2);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) map.at<cv::Vec2f>(y, x) = {static_cast<float>(x) + shiftX, float(y)};
    return map;
}

}  // namespace

TEST_F(RowHelpersTest, NeighbourTimesSnapToTheNearerFrame) {
    struct Case {
        MediaTime t;
        int64_t cur;
    };
    // Half a frame rounds up, so 2.5 gives 3000. The last case is converted before rounding: 49 /
    // 600 s at 30 frames per second is 2.45 frames, hence 2000, and the results come back in the
    // state's base.
    const Case cases[] = {
        {Frame(2.3), 2000}, {Frame(2.5), 3000}, {Frame(2.7), 3000}, {Frame(4), 4000},
        {MediaTime{49, 1, 600}, 2000},  // 2.45 frames in another base
    };
    CQuillaneOpticalFeature s;
    s.ticksPerFrame = kTicksPerFrame;
    s.ticksPerSecond = kTicksPerSecond;
    for (const Case& c : cases) {
        MediaTime prev, cur, next;
        GetNeighborFrameTimes(s, c.t, &prev, &cur, &next);
        EXPECT_EQ(cur.Ticks, c.cur) << c.t.Ticks;
        EXPECT_EQ(prev.Ticks, c.cur - 1000);
        EXPECT_EQ(next.Ticks, c.cur + 1000);
        EXPECT_EQ(cur.TicksPerSecond, kTicksPerSecond);
    }
}

TEST_F(RowHelpersTest, FieldViewsShareEveryOtherRow) {
    cv::Mat m(5, 3, CV_8UC1);
    // Each row holds its own number, so a pixel value tells which row a view starts at or steps
    // to.
    for (int y = 0; y < 5; ++y) m.row(y).setTo(y);
    struct Case {
        bool isField, second;
        int rows, firstValue;
    };
    // Five rows give two per field: the even field leaves out row 4, so that both fields have the
    // same height. With isField false the second flag is ignored and the whole picture is
    // returned.
    for (const Case c : {Case{true, false, 2, 0}, Case{true, true, 2, 1}, Case{false, true, 5, 0}}) {
        cv::Mat v;
        FieldView(v, m, c.isField, c.second);
        ASSERT_EQ(v.rows, c.rows);
        EXPECT_EQ(v.at<uchar>(0, 0), c.firstValue);
        if (c.isField) {
            EXPECT_EQ(v.at<uchar>(1, 2), c.firstValue + 2);
        }
        // The view starts inside the original's memory, so writing to it changes the original
        // picture.
        EXPECT_EQ(v.data, m.ptr(c.firstValue));  // shared pixels
    }
}

TEST_F(RowHelpersTest, InterlacedPassesWriteTheirFieldRows) {
    struct Case {
        bool interlaced, firstField;
        std::vector<int> rowPass;  // which pass wrote row y (1-based)
    };
    // firstField picks the rows of the first pass: true gives it rows 0, 2, 4 and false rows 1, 3,
    // 5. Progressive material ignores the flag and writes every row in a single pass.
    const Case cases[] = {
        {true, true, {1, 2, 1, 2, 1, 2}},
        {true, false, {2, 1, 2, 1, 2, 1}},
        {false, true, {1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        CQuillaneOpticalFeature s;
        s.interlaced = c.interlaced;
        s.firstField = c.firstField;
        FieldPassIterator it;
        it.state = &s;
        it.cur = MediaTime{7000, 1000, 60000};
        // The pass set-up comes before SetPassTimes, and both before the loop, because the body
        // already reads the first pass's times and Advance only moves on to the next one.
        InitFieldPasses(it, true);
        it.SetPassTimes();
        cv::Mat target(6, 4, CV_8UC1, cv::Scalar(0));
        std::vector<int64_t> passTimes;
        do {
            passTimes.push_back(it.cur.Ticks);
            EXPECT_EQ(it.prev.Ticks, it.cur.Ticks - 1000);
            EXPECT_EQ(it.next.Ticks, it.cur.Ticks + 1000);
            // The fill value is the pass index plus one, which keeps 0 for rows that no pass has
            // written.
            const cv::Mat source(6, 4, CV_8UC1, cv::Scalar(it.index + 1));
            CopyFieldRows(it, source, target);
        } while (it.Advance());
        for (int y = 0; y < 6; ++y) EXPECT_EQ(target.at<uchar>(y, 0), c.rowPass[static_cast<size_t>(y)]) << y;
        // Field passes start at the even field of the frame.
        if (c.interlaced)
            EXPECT_EQ(passTimes, (std::vector<int64_t>{6000, 7000}));
        else
            EXPECT_EQ(passTimes, std::vector<int64_t>{7000});
    }
}

TEST_F(RowHelpersTest, CorrectionFlowPreviews) {
    struct Case {
        cv::Size size, thumbnail;
    };
    // The preview is 200 wide and keeps the aspect ratio: 720 x 576 gives 576 * 200 / 720 = 160
    // rows, and 1920 x 1080 gives 112 from 112.5.
    for (const Case c : {Case{{1920, 1080}, {200, 112}}, Case{{720, 576}, {200, 160}}, Case{{640, 360}, {200, 112}}}) {
        EXPECT_EQ(CorrectionThumbnailSize(c.size), c.thumbnail);
        FieldPassIterator it;
        const cv::Mat flow(c.size, CV_32FC2, cv::Scalar(1.5, -2));
        cv::Mat thumb;
        StoreCorrectionFlowThumbnail(it, &thumb, flow, c.size);
        EXPECT_EQ(thumb.size(), c.thumbnail);
        // Only the grid shrinks. The vectors keep their full-size length, so a reader of the
        // preview must not take them as preview pixels.
        EXPECT_EQ(thumb.at<cv::Vec2f>(3, 3), cv::Vec2f(1.5f, -2.0f));
        // From the second pass on the call stores nothing, which keeps the first pass's preview
        // from being overwritten.
        it.index = 1;
        cv::Mat none;
        StoreCorrectionFlowThumbnail(it, &none, flow, c.size);
        EXPECT_TRUE(none.empty());
    }
    // Field mode: a full-height flow gives its second-field rows to the pass's target rows.
    CQuillaneOpticalFeature s;
    FieldPassIterator it;
    it.state = &s;
    it.fieldMode = true;
    it.targetEvenRows = false;
    cv::Mat flow(6, 2, CV_32FC2);
    // The x component is the row number, so the checks below show that rows 1, 3 and 5 keep their
    // place in the full-height output. The even rows are not checked here.
    for (int y = 0; y < 6; ++y) flow.row(y).setTo(cv::Scalar(y, 0));
    cv::Mat out;
    StoreCorrectionFlow(it, &out, flow, {2, 6});
    ASSERT_EQ(out.size(), cv::Size(2, 6));
    EXPECT_EQ(out.at<cv::Vec2f>(1, 0)[0], 1.0f);
    EXPECT_EQ(out.at<cv::Vec2f>(3, 1)[0], 3.0f);
    EXPECT_EQ(out.at<cv::Vec2f>(5, 0)[0], 5.0f);
}

TEST_F(RowHelpersTest, FillWeightAndNeighbourFill) {
    // The three results fit 30 * width / 1024 + 5 cut to a whole number: for 1920 that is 56.25 +
    // 5, giving 61, and for 640 it is 18.75 + 5, giving 23.
    EXPECT_EQ(FillWeightBoxSize(1024, 30, 5), 35);
    EXPECT_EQ(FillWeightBoxSize(1920, 30, 5), 61);
    EXPECT_EQ(FillWeightBoxSize(640, 30, 5), 23);

    // The source read 12 px to the left: the left strip is uncovered.
    const cv::Size size(160, 90);
    const cv::Mat map = IdentityMap(size, -12.0f);
    cv::Mat mask;
    BuildFillWeightMask(mask, map, 30, 5);
    EXPECT_EQ(mask.at<uchar>(40, 5), 0);
    EXPECT_EQ(mask.at<uchar>(40, 100), 255);
    // Column 14 is covered, as it reads source column 2, yet its weight is partial: the ramp
    // reaches into the covered side so that the fill fades in without a hard edge.
    EXPECT_GT(mask.at<uchar>(40, 14), 0);
    EXPECT_LT(mask.at<uchar>(40, 14), 255);

    // A scene panned 20 px per frame: the current source shows its columns 40.., the previous
    // frame 20.., the next 60... The corrected picture shows columns 28..; its strip comes from
    // the previous frame (backward flow +20).
    cv::Mat scene(size.height, size.width + 100, CV_8UC3);
    // Values from 60 up keep black out of the scene, so a black pixel after the fill can only be
    // one that was not filled.
    cv::RNG(3).fill(scene, cv::RNG::UNIFORM, 60, 200);
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 1.0);
    const cv::Mat source = scene.colRange(40, 40 + size.width).clone();
    const cv::Mat previous = scene.colRange(20, 20 + size.width).clone();
    const cv::Mat next = scene.colRange(60, 60 + size.width).clone();
    cv::Mat image;
    cv::remap(source, image, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
    const cv::Mat forward(size, CV_32FC2, cv::Scalar(-20, 0)), backward(size, CV_32FC2, cv::Scalar(20, 0));
    // Output column 5 reads source column -7, which is scene column 33. The backward flow leads to
    // -7 + 20 = 13 in the previous frame, and 20 + 13 is again 33. The forward flow leads to -27,
    // outside the next frame, so that frame cannot help here.
    FillFromNeighbors(image, map, forward, backward, previous, next);
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::countNonZero(grey == 0), 0);
    const cv::Mat expected = scene.colRange(28, 28 + size.width);
    // Covers just the uncovered columns and leaves out four rows at the top and bottom, where
    // border handling could affect the comparison.
    const cv::Rect strip(0, 4, 12, size.height - 8);
    EXPECT_LE(cv::norm(image(strip), expected(strip), cv::NORM_INF), 2.0);
}

TEST_F(RowHelpersTest, FlowProfilesAndCloseBlends) {
    cv::Mat flow(180, 320, CV_32FC2, cv::Scalar(3.2, -1.8));
    flow.row(7).setTo(cv::Scalar(100, 100));  // not a sampled row (5, 16, ...)
    FlowProfile p;
    // The 64 values are four runs of 16: x, y, x, y. Each is the flow times the scale, divided by
    // the picture's width or height, so here 2 * 3.2 / 320 = 0.02 and 2 * -1.8 / 180 = -0.02.
    SampleFlowProfile(flow, p, 2.0f);
    for (int k = 0; k < 16; ++k) {
        EXPECT_NEAR(p.values[k], 2.0f * 3.2f / 320.0f, 1e-6f);
        EXPECT_NEAR(p.values[32 + k], 2.0f * 3.2f / 320.0f, 1e-6f);
        EXPECT_NEAR(p.values[16 + k], 2.0f * -1.8f / 180.0f, 1e-6f);
        EXPECT_NEAR(p.values[48 + k], 2.0f * -1.8f / 180.0f, 1e-6f);
    }
    FlowProfileMap map;
    {
        // The map serves as its own lock, and it stays held for as long as the returned record
        // pointer is in use.
        std::lock_guard<FlowProfileMap> guard(map);
        // Asking for an unknown time creates a record of zeros. The pointer leads into the map, so
        // the 4 written below is found by the next lookup.
        FlowProfile* r = GetFlowProfileRecord(map, Frame(3));
        EXPECT_EQ(r->values[10], 0.0f);
        r->values[10] = 4.0f;
        EXPECT_EQ(GetFlowProfileRecord(map, Frame(3))->values[10], 4.0f);
    }

    cv::Mat f(1, 3, CV_32FC2, cv::Scalar(0, 0)), other(1, 3, CV_32FC2);
    other.at<cv::Vec2f>(0, 0) = {1, 1};   // close, masked: taken
    other.at<cv::Vec2f>(0, 1) = {5, 0};   // far: kept
    other.at<cv::Vec2f>(0, 2) = {1, 0};   // close, unmasked: kept
    const cv::Mat mask = (cv::Mat_<uchar>(1, 3) << 255, 255, 0);
    // Changes f in place, and a pixel must pass both tests: (1, 1) is about 1.4 from the zero
    // flow, under the limit of 2, while (5, 0) is beyond it in spite of its full mask.
    BlendCloseFlow(f, other, mask, 2.0f);
    EXPECT_EQ(f.at<cv::Vec2f>(0, 0), cv::Vec2f(1, 1));
    EXPECT_EQ(f.at<cv::Vec2f>(0, 1), cv::Vec2f(0, 0));
    EXPECT_EQ(f.at<cv::Vec2f>(0, 2), cv::Vec2f(0, 0));
}

TEST_F(RowHelpersTest, FeatureGridFlowsNeedThePreviousFrame) {
    FeatureState f(nullptr, 5);
    // All frames carry the same motion of (-8, 2), so the expected flow does not depend on the
    // frame that 2.2 is snapped to.
    for (int n = 0; n < 5; ++n) {
        PointList ref, next;
        for (int y = 10; y < 180; y += 12)
            for (int x = 10; x < 320; x += 12) {
                ref.emplace_back(static_cast<float>(x), static_cast<float>(y));
                next.emplace_back(static_cast<float>(x) - 8.0f, static_cast<float>(y) + 2.0f);
            }
        f.state.filteredReference.Set(Frame(n), ref);
        f.state.filteredNext.Set(Frame(n), next);
    }
    cv::Mat forward, backward;
    // Frame 0 has no frame before it, so the call fails as a whole and leaves even the forward
    // output empty. The point lists are optional and may be null.
    EXPECT_FALSE(BuildFeatureGridFlows(f.state, &forward, &backward, Frame(0), nullptr, nullptr, nullptr, nullptr,
                                       nullptr));
    EXPECT_TRUE(forward.empty());
    PointList a, d;
    ASSERT_TRUE(BuildFeatureGridFlows(f.state, &forward, &backward, Frame(2.2), &a, nullptr, nullptr, &d, nullptr));
    EXPECT_EQ(forward.size(), kDefaultFeatureGrid);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(d.size(), a.size());
    // Scan 320 x 180 onto the 256 x 144 grid: (-8, 2) scan px is (-6.4, 1.6) grid px.
    const cv::Vec2f fw = forward.at<cv::Vec2f>(72, 128), bw = backward.at<cv::Vec2f>(72, 128);
    EXPECT_NEAR(fw[0], -6.4f, 0.05f);
    EXPECT_NEAR(fw[1], 1.6f, 0.05f);
    EXPECT_NEAR(bw[0], 6.4f, 0.05f);
    EXPECT_NEAR(bw[1], -1.6f, 0.05f);
}

TEST_F(RowHelpersTest, NeighbourFlowRequestsFollowTheProcessor) {
    struct Case {
        int32_t devices, threads;
        double t;
        std::vector<int64_t> firsts;  // first frames of the requested pairs
    };
    // Three groups work in runs: when the next frame is 12 or 96 a whole run is requested, from 12
    // up to 22, and otherwise a single pair. The range end is treated in two ways: the single pair
    // 99 to 100 is refused at time 98, yet the run from 96 still includes it.
    const Case cases[] = {
        {0, 1, 10, {}},
        {1, 1, 10, {11}},
        {2, 2, 10, {11, 12}},  // next 11: not on the schedule
        {2, 2, 11, {12}},      // next 12: on it
        {3, 3, 10, {11}},
        {3, 3, 11, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
        {3, 3, 98, {}},        // the pair would end at the range end
        {3, 3, 95, {96, 97, 98, 99}},  // pairs that start before the range end
    };
    for (const Case& c : cases) {
        FeatureState f(nullptr, 100);
        f.state.gpuDeviceCount = c.devices;
        f.state.flowMapsProcessor->groupCount = c.threads;
        const std::vector<MediaTime> pairs = NeighborFlowRequests(f.state, Frame(c.t));
        // The list is flat, with two time codes for each pair: a first frame of 11 appears as
        // 11000 followed by 12000.
        ASSERT_EQ(pairs.size(), 2 * c.firsts.size()) << c.devices << " " << c.t;
        for (size_t i = 0; i < c.firsts.size(); ++i) {
            EXPECT_EQ(pairs[2 * i].Ticks, c.firsts[i] * 1000);
            EXPECT_EQ(pairs[2 * i + 1].Ticks, c.firsts[i] * 1000 + 1000);
        }
    }
}

TEST_F(RowHelpersTest, DenseNeighbourFlowsWithoutAGpuAreComputedHere) {
    RollingShutterClip clip;
    clip.path = ConstantPan(16.0);
    CRollingShutterSource source(clip);
    FlowTesting::CvFlowCalculator calculator;
    FeatureState f(&source, 40);
    // The calculator and device count are set before the set-up call, which hands the calculator's
    // address to the processor and picks synchronous work for a count of 0.
    f.state.flowProcessor = &calculator;
    f.state.gpuDeviceCount = 0;
    ASSERT_EQ(f.state.SetupOpticalFlowProcessor(), 0);
    // Flows far from the render time are trimmed away.
    f.state.processorFlows12.Set(Frame(-20), cv::Mat(2, 2, CV_32FC2));
    f.state.processorFlows21.Set(Frame(30), cv::Mat(2, 2, CV_32FC2));

    // No outputs and no GPU: nothing is only scheduled, the flows are computed.
    EXPECT_TRUE(CalcOpticalNeighborFlow(f.state, nullptr, nullptr, nullptr, nullptr, Frame(10)));
    EXPECT_FALSE(f.state.processorFlows12.Contains(Frame(-20)));
    EXPECT_FALSE(f.state.processorFlows21.Contains(Frame(30)));

    cv::Mat forward, forwardMask, backward, backwardMask;
    ASSERT_TRUE(CalcOpticalNeighborFlow(f.state, &forward, &forwardMask, &backward, &backwardMask, Frame(10.2)));
    ASSERT_EQ(forward.size(), cv::Size(320, 180));
    const cv::Vec2f fw = forward.at<cv::Vec2f>(90, 160), bw = backward.at<cv::Vec2f>(90, 160);
    // The pan of 16 render pixels per frame is 8 at the scan width, half the render's 640. Content
    // moves against the camera, so the forward flow is -8 and the backward flow +8.
    EXPECT_NEAR(fw[0], -8.0f, 0.3f);
    EXPECT_NEAR(fw[1], 0.0f, 0.3f);
    EXPECT_NEAR(bw[0], 8.0f, 0.3f);
    EXPECT_FALSE(forwardMask.empty());
    cv::Mat repaired, repairedBack;
    ASSERT_TRUE(CalcRepairedNeighborFlow(f.state, &repaired, &repairedBack, Frame(10), false));
    // The whole scene moves alike, so the repair must leave the flow in the middle of the picture
    // as it was.
    EXPECT_NEAR(repaired.at<cv::Vec2f>(90, 160)[0], -8.0f, 0.3f);
}
