// The trajectory engine's pieces on their own: poses and stores, the pair grid and pair
// tools, the pair and flow caches, the solver's steps and stop rules, and the correction map.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "FeatureStateSupport.h"
#include "RollingShutterSource.h"
#include "media/ParallelCv.h"
#include "rollingshutter/trajectory/TrajectoryEngine.h"
#include "rollingshutter/trajectory/TrajectoryMap.h"
#include "rollingshutter/trajectory/TrajectoryPairs.h"
#include "rollingshutter/trajectory/TrajectorySolver.h"
#include "vision/FlowTestSupport.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;

namespace {

// Feeds small hand-made inputs to the parts of a trajectory solver and checks them against answers
// worked out on paper. The tests follow the data: point pairs enter a grid or a cache, become
// timed band samples, and give corrections that the solver applies to per-band velocities; these
// are integrated into poses, and the poses are turned into a displacement map. Many tests set
// public fields of the engine, window or solver directly, so one stage runs without those before
// it. Where an engine object is used, CommitSettings comes before the window is built or pairs are
// collected, because the window reads the applied settings.
class TrajectoryPartsTest : public FeatureStateTest {};

// Builds one sample per listed dx. The fields are dx, dy, dangle, residual and weight, so dy and
// residual are 0 and each sample counts as valid with weight 1.
std::vector<TrajectorySample> Velocities(std::initializer_list<float> dx, float dangle = 0.0f) {
    std::vector<TrajectorySample> v;
    for (float x : dx) v.push_back({x, 0.0f, dangle, 0.0f, 1});
    return v;
}

// One pair per cell centre of a 20 x rows grid over a frame of 10 x 10 pixel cells, except the
// cells of hole.
void FillGrid(PairGrid& grid, int rows, const cv::Rect& hole) {
    // The centres are fixed at 10c + 5 and 10r + 5, so the caller must Reset the grid to 200
    // pixels by 10 x rows. With any other size several pairs could fall into one cell and the hole
    // would not match.
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < 20; ++c) {
            if (hole.contains({c, r})) continue;
            const cv::Point2f p(10.0f * c + 5.0f, 10.0f * r + 5.0f);
            grid.AddFeaturePairs({p}, {p + cv::Point2f(1, 0)}, 1);
        }
}

}  // namespace

// ---- Poses and stores ----

TEST_F(TrajectoryPartsTest, IntegrationAndInterpolation) {
    // Velocities are per frame and there are 19 bands in a frame, so each step adds 19 / 19 = 1
    // pixel and 0.19 / 19 = 0.01 of angle. The first pose is zero, hence position i after i steps.
    CumulativeTrajectory path(19);
    path.Integrate(Velocities({19, 19, 19}, 0.19f));
    ASSERT_EQ(path.count, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(path.position[i].x, static_cast<float>(i));
        EXPECT_FLOAT_EQ(path.angle[i], 0.01f * i);
    }

    CumulativeTrajectory line(1);
    line.Integrate(Velocities({1, 1, 1, 1}, 1.0f));  // positions 0, 1, 2, 3
    struct Case {
        float t, x;
    };
    // Times outside 0 .. 3 are held at the nearest end pose: -3 gives 0 and 9 gives 3. Between two
    // poses the value is linear, so 2.5 lies halfway from 2 to 3.
    for (const Case c : {Case{-3.0f, 0.0f}, Case{0.0f, 0.0f}, Case{2.5f, 2.5f}, Case{3.0f, 3.0f}, Case{9.0f, 3.0f}}) {
        EXPECT_FLOAT_EQ(line.PositionAt(c.t).x, c.x) << c.t;
        EXPECT_FLOAT_EQ(line.AngleAt(c.t), c.x) << c.t;
    }
    // The last index takes the last segment's slope, not the next one's.
    CumulativeTrajectory bend(1);
    // The velocity of a band leads to the next pose, so the last one (0) moves nothing. At 1.5 the
    // result is 1 + 0.5 x 5 = 3.5.
    bend.Integrate(Velocities({1, 5, 0}));  // positions 0, 1, 6
    EXPECT_FLOAT_EQ(bend.PositionAt(1.5f).x, 3.5f);
    EXPECT_FLOAT_EQ(bend.PositionAt(2.0f).x, 6.0f);

    // Fewer than two poses: no motion.
    CumulativeTrajectory one(19);
    // A single velocity of 5 has no second pose to lead to, so both lookups must return zero and
    // not extrapolate.
    one.Integrate(Velocities({5}, 1.0f));
    EXPECT_EQ(one.PositionAt(0.0f), cv::Point2f(0, 0));
    EXPECT_EQ(one.AngleAt(0.0f), 0.0f);
}

TEST_F(TrajectoryPartsTest, TransferBetweenPoses) {
    CumulativeTrajectory path(1);
    // The poses are (0, 0), (3, 1) and (1, 5) with angles 0, 0.2 and 0.1. Rotation is included so
    // that the identity below also tests that turning and shifting are undone in matching order.
    path.Integrate({{3, 1, 0.2f, 0, 1}, {-2, 4, -0.1f, 0, 1}, {0, 0, 0, 0, 1}});
    const cv::Point2f q(10, 20);
    for (float t : {0.0f, 1.0f, 1.7f}) {
        const cv::Point2f same = TransferPoint(path, q, t, t);
        EXPECT_NEAR(same.x, q.x, 1e-5) << t;
        EXPECT_NEAR(same.y, q.y, 1e-5) << t;
    }
    // Pure translation: q - (Pb - Pa); there and back is the identity.
    const cv::Point2f moved = TransferBetweenPoses({1, 2}, {4, 6}, q, 0.0f, 0.0f);
    EXPECT_EQ(moved, cv::Point2f(7, 16));
    // Going from time 0 to 2 and back crosses an angle of 0.1 and a shift of (1, 5). The tolerance
    // is wider than above because two transfers add their rounding.
    const cv::Point2f back = TransferPoint(path, TransferPoint(path, q, 0.0f, 2.0f), 2.0f, 0.0f);
    EXPECT_NEAR(back.x, q.x, 1e-4);
    EXPECT_NEAR(back.y, q.y, 1e-4);
    // A quarter turn between the poses.
    const cv::Point2f turned = TransferBetweenPoses({0, 0}, {0, 0}, {1, 0}, 0.0f, static_cast<float>(CV_PI / 2));
    // The point turns against the pose: a pose angle of +90 degrees takes (1, 0) to (0, -1). A
    // sign slip in the rotation would give (0, 1).
    EXPECT_NEAR(turned.x, 0.0f, 1e-6);
    EXPECT_NEAR(turned.y, -1.0f, 1e-6);
}

TEST_F(TrajectoryPartsTest, WindowSamplesAreAssembledWithoutGaps) {
    FeatureState f(nullptr, 40);
    CQuillaneUnshearT e(&f.state);
    // 5 frames of 2 bands give the 10 samples asserted below. The values must be committed before
    // the window is constructed, since it is sized from e.applied.
    e.windowFrames = 5;
    e.bandsPerFrame = 2;
    e.CommitSettings();
    TrajectoryWindow window(&e.applied, &f.state.scanSize);
    ASSERT_EQ(window.samples.size(), 10u);
    // The value -1 is a marker: no stored trajectory contains it, so finding it afterwards shows
    // that the samples were left alone.
    for (TrajectorySample& s : window.samples) s.dx = -1;
    // Nothing stored: the samples keep their contents.
    AssembleWindowSamples(e, window, Frame(10), true);
    EXPECT_EQ(window.samples.size(), 10u);
    EXPECT_EQ(window.samples[0].dx, -1);

    // The window of 10 is frames 8 .. 11; 9 was never solved, 10 has both kinds of entry.
    e.frameTrajectories.Set(Frame(8), Velocities({8, 8}));
    e.frameTrajectories.Set(Frame(10), Velocities({10, 10}));
    e.finalTrajectories.Set(Frame(10), Velocities({100, 100}));
    e.frameTrajectories.Set(Frame(11), Velocities({11, 11}));
    // The window is set to 5 frames, yet only four of them, 8 to 11, are read. Frame 12 would be
    // the fifth, and its entry must not show up in the result.
    e.frameTrajectories.Set(Frame(12), Velocities({12, 12}));  // outside the window
    struct Case {
        bool preferFinal;
        std::vector<float> dx;
    };
    for (const Case& c : {Case{true, {8, 8, 100, 100, 11, 11}}, Case{false, {8, 8, 10, 10, 11, 11}}}) {
        AssembleWindowSamples(e, window, Frame(10), c.preferFinal);
        // Frame 9 is skipped and not padded, so three frames of 2 bands leave 6 samples where
        // there were 10. Code that uses the list afterwards must take its length from the vector,
        // not from the window's shape.
        ASSERT_EQ(window.samples.size(), c.dx.size()) << c.preferFinal;
        for (size_t i = 0; i < c.dx.size(); ++i) EXPECT_EQ(window.samples[i].dx, c.dx[i]) << c.preferFinal << " " << i;
    }
}

// ---- Pairs ----

TEST_F(TrajectoryPartsTest, GridCoverageWindows) {
    struct Case {
        const char* name;
        float fraction;
        cv::Rect hole;  // empty cells (columns x, rows y)
        bool covered;
    };
    // 20 x 38 cells: fraction 0.2 looks at windows of 5 columns by 9 rows, 0.5 at 11 by 21.
    const Case cases[] = {
        {"full", 0.2f, {}, true},
        {"5 x 9 hole", 0.2f, {8, 10, 5, 9}, false},
        {"4 x 9 hole", 0.2f, {8, 10, 4, 9}, true},
        {"5 x 8 hole", 0.2f, {8, 10, 5, 8}, true},
        {"11 x 21 hole", 0.5f, {0, 0, 11, 21}, false},
        {"10 x 21 hole", 0.5f, {0, 0, 10, 21}, true},
        {"11 x 20 hole", 0.5f, {0, 0, 11, 20}, true},
        {"fewer than 60 pairs in the centre", 0.5f, {4, 8, 10, 21}, false},
        {"all but a frame", 0.2f, {1, 1, 18, 36}, false},
    };
    // An empty window fails only if it fits the hole completely: a hole one column or one row
    // smaller leaves a pair in every window position. The 10 x 21 hole passes in the corner but
    // fails at (4, 8), so the count in the centre is a separate rule. The last case keeps 760 -
    // 648 = 112 pairs along the outline and still fails.
    for (const Case& c : cases) {
        PairGrid grid;
        grid.Reset({200, 380}, 20, 38);
        FillGrid(grid, 38, c.hole);
        EXPECT_EQ(grid.CheckGridCoverage(c.fraction), c.covered) << c.name;
    }
    // Windows as tall as the grid: never covered.
    PairGrid small;
    // Each of the 80 cells holds a pair here, so the failure comes from the grid's 4 rows and not
    // from a gap.
    small.Reset({200, 40}, 20, 4);
    FillGrid(small, 4, {});
    EXPECT_FALSE(small.CheckGridCoverage(0.5f));
}

TEST_F(TrajectoryPartsTest, PairsInOneCornerFailCoverage) {
    PairGrid grid;
    grid.Reset({200, 380}, 20, 38);
    // 10 x 10 cells in the top-left corner: 100 pairs.
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) {
            const cv::Point2f p(10.0f * c + 1, 10.0f * r + 1);
            grid.AddFeaturePairs({p}, {p}, 1);
        }
    // Confirms that all 100 pairs were accepted, so the two failures below are due to where the
    // pairs lie and not to how many there are.
    EXPECT_EQ(grid.points.size(), 100u);
    EXPECT_FALSE(grid.CheckGridCoverage(0.2f));
    EXPECT_FALSE(grid.CheckGridCoverage(0.5f));
}

TEST_F(TrajectoryPartsTest, EachCellTakesOnePairAndOutsidePointsNone) {
    PairGrid grid;
    grid.Reset({200, 380}, 20, 38);
    // (3, 3) and (7, 8) share the first 10 x 10 cell, and (13, 3) has the next. The other four
    // must be refused: -0.5 would truncate to column 0 if it were cast before the range test, 200
    // and 380 are the exclusive limits, and NaN compares false with everything, so the test has to
    // ask for inside.
    grid.AddFeaturePairs({{3, 3}, {7, 8}, {13, 3}, {-0.5f, 3}, {200, 3}, {3, 380}, {NAN, 3}},
                         {{4, 4}, {9, 9}, {14, 4}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 1);
    ASSERT_EQ(grid.points.size(), 2u);
    EXPECT_EQ(grid.nextPoints[0], cv::Point2f(4, 4));  // the first of the cell
    EXPECT_EQ(grid.points[1], cv::Point2f(13, 3));
    // Counter takes the row first, then the column. The cell stays at 1 although two pairs were
    // offered to it.
    EXPECT_EQ(grid.Counter(0, 0), 1);
    EXPECT_EQ(grid.Counter(0, 1), 1);

    // A grid of more than 200 rows (K above 100) counts every cell.
    PairGrid tall;
    // 600 pixels over 300 rows make cells 2 pixels high, which is why the points below sit at y =
    // 2r + 1. Each is offered twice, so 20 x 300 = 6000 stored pairs prove that the limit of one
    // per cell also holds in the last rows.
    tall.Reset({200, 600}, 20, 2 * 150);
    for (int r = 0; r < 300; ++r)
        for (int c = 0; c < 20; ++c) {
            const cv::Point2f p(10.0f * c + 5, 2.0f * r + 1);
            tall.AddFeaturePairs({p, p}, {p, p}, 1);
        }
    EXPECT_EQ(tall.points.size(), 6000u);
    EXPECT_EQ(tall.Counter(299, 19), 1);
}

TEST_F(TrajectoryPartsTest, FlowPairsAndTheFlowRaster) {
    cv::Mat flow(100, 200, CV_32FC2, cv::Scalar(2.0f, -1.0f)), mask(100, 200, CV_8UC1, cv::Scalar(255));
    mask(cv::Rect(0, 0, 100, 100)).setTo(0);  // left half unreliable
    PairGrid grid;
    grid.Reset({200, 100}, 20, 10);
    // The first point falls in the masked half and the third lies beyond the width of 200. The
    // second keeps its fraction: the flow (2, -1) is added to the point itself, giving (152.9,
    // 49.5), and not to the pixel it was read from.
    grid.AddFlowPairs({{10.7f, 10.2f}, {150.9f, 50.5f}, {250, 10}}, flow, mask, 1);
    ASSERT_EQ(grid.points.size(), 1u);
    EXPECT_EQ(grid.nextPoints[0], cv::Point2f(152.9f, 49.5f));

    // Tracked positions within 5 pixels of the flow's target only.
    grid.Clear();
    // The flow sends the points to (122, 9), (142, 9) and (162, 9). The tracks miss these by 6,
    // 4.9 and exactly 5 pixels, and only the second is kept, so the limit itself is already too
    // far.
    grid.AddTrackedFlowPairs({{120, 10}, {140, 10}, {160, 10}}, {{128, 9}, {142.f + 4.9f, 9}, {162, 9 + 5.0f}}, flow,
                             mask, 1);
    ASSERT_EQ(grid.points.size(), 1u);
    EXPECT_EQ(grid.points[0], cv::Point2f(140, 10));

    // One sample per cell: rows at half a step, columns staggered on odd grid rows.
    grid.Clear();
    // An empty mask means that every flow vector is usable. The step is 10 pixels; odd rows start
    // half a step further left, at x = 0 where even rows start at 5, which gives 20 samples in
    // either kind of row.
    grid.SampleFlowGrid(flow, cv::Mat(), 1);
    ASSERT_EQ(grid.points.size(), 200u);
    EXPECT_EQ(grid.points[0], cv::Point2f(5, 5));
    EXPECT_EQ(grid.points[20], cv::Point2f(0, 15));
    EXPECT_EQ(grid.nextPoints[0], cv::Point2f(7, 4));
    grid.Clear();
    grid.SampleFlowGrid(flow, mask, 1);
    // In each row 10 of the 20 columns have x below 100, on plain and staggered rows alike, so
    // exactly half of the 200 samples survive the mask.
    EXPECT_EQ(grid.points.size(), 100u);
}

TEST_F(TrajectoryPartsTest, DisplacementFilterAndHomographyResidual) {
    struct Case {
        const char* name;
        std::vector<float> lengths;  // horizontal displacements
        std::vector<float> kept;
    };
    // With three pairs the filter does nothing, even for 0, 50 and 400. The equal lengths have no
    // spread at all, and a limit drawn from the spread must not throw them out.
    const Case cases[] = {
        {"three pairs stay whatever they are", {0, 50, 400}, {0, 50, 400}},
        {"an outlier goes", {5, 5.5f, 4.5f, 5, 5.2f, 60}, {5, 5.5f, 4.5f, 5, 5.2f}},
        {"a close group stays", {3, 3, 3, 3, 3}, {3, 3, 3, 3, 3}},
    };
    for (const Case& c : cases) {
        PointList a, b;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            // The start points differ by index, so if the filter removed entries from one list and
            // not from the other, the differences compared below would come out wrong.
            a.emplace_back(static_cast<float>(i), 0.0f);
            b.emplace_back(static_cast<float>(i) + c.lengths[i], 0.0f);
        }
        ASSERT_EQ(FilterPairsByDisplacement(a, b), static_cast<int32_t>(c.kept.size())) << c.name;
        ASSERT_EQ(b.size(), c.kept.size());
        for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_FLOAT_EQ(b[i].x - a[i].x, c.kept[i]) << c.name << " " << i;
    }

    // Pairs that follow the homography keep no motion beyond it: out = points.
    const cv::Mat H = (cv::Mat_<double>(3, 3) << 1.01, 0.02, 3, -0.01, 0.99, -2, 1e-5, 2e-5, 1);
    PointList p = {{10, 20}, {300, 40}, {150, 170}}, q, out;
    cv::perspectiveTransform(p, q, H);
    // Only the third pair moves beyond the homography. That remainder, (1.5, -0.5), is taken in
    // the second frame and added to the first frame's point unchanged: (150 + 1.5, 170 - 0.5).
    q[2] += cv::Point2f(1.5f, -0.5f);
    RemoveHomographyMotion(H, p, q, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(out[0].x, 10, 1e-3);
    EXPECT_NEAR(out[1].y, 40, 1e-3);
    EXPECT_NEAR(out[2].x, 151.5f, 1e-3);
    EXPECT_NEAR(out[2].y, 169.5f, 1e-3);
}

TEST_F(TrajectoryPartsTest, FewPairsAreStoredEmptyAndReused) {
    // No image source: only the filtered tracks give pairs.
    FeatureState f(nullptr, 40);
    f.state.filteredAll = true;
    CQuillaneUnshearT e(&f.state);
    e.useFlowPairs = false;
    e.CommitSettings();
    auto pairs = [](int count) {
        PointList a;
        for (int i = 0; i < count; ++i) a.emplace_back(16.0f * i + 3, 9.0f * i + 2);
        return a;
    };
    struct Case {
        int given;
        size_t stored;
    };
    // Ten pairs are the least a frame may have. With 9 the entry is stored empty, not with the 9
    // pairs.
    for (const Case c : {Case{9, 0}, Case{10, 10}, Case{12, 12}}) {
        // The engine and its caches live through all three cases, so each case needs a time of its
        // own; with a shared time the second case would be answered by the first one's entry.
        const MediaTime t = Frame(c.given);
        const PointList a = pairs(c.given);
        PointList b = a;
        for (cv::Point2f& p : b) p.x += 4;
        f.state.filteredReference.Set(t, a);
        f.state.filteredNext.Set(t, b);
        std::vector<FramePointPairs> frames;
        PointList out, outNext;
        CollectPointPairs(e, frames, t, 0, 1, &out, &outNext);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].points.size(), c.stored) << c.given;
        EXPECT_EQ(out.size(), c.stored) << c.given;
        // The empty entry is stored as well. It marks the frame as done, so a frame with too few
        // pairs is not collected again on each request.
        EXPECT_TRUE(e.pointCache.Contains(t)) << c.given;
        EXPECT_EQ(Stored(e.nextPointCache, t).size(), c.stored) << c.given;
        // Later collections take the cached entry, even when the tracks changed.
        f.state.filteredReference.Set(t, pairs(30));
        f.state.filteredNext.Set(t, pairs(30));
        // The last output may be null when the caller wants only the reference points.
        CollectPointPairs(e, frames, t, 0, 1, &out, nullptr);
        EXPECT_EQ(out.size(), c.stored) << c.given;
    }
}

TEST_F(TrajectoryPartsTest, CacheLimits) {
    RollingShutterClip clip;
    clip.path = ConstantPan(16.0);
    CRollingShutterSource source(clip);
    FlowTesting::CvFlowCalculator calculator;
    struct Case {
        int pointEntries, flowEntries;
        bool pointsCleared, flowsCleared;
    };
    // The two cases sit on either side of both limits: 100 point entries and 25 flow entries are
    // kept, one more of either empties that cache.
    for (const Case c : {Case{100, 25, false, false}, Case{101, 26, true, true}}) {
        FeatureState f(&source, 40);
        f.state.gpuDeviceCount = 0;
        f.state.flowProcessor = &calculator;
        ASSERT_EQ(f.state.SetupOpticalFlowProcessor(), 0);
        CQuillaneUnshearT e(&f.state);
        e.CommitSettings();
        // The filler entries start at frame 1000, far from frames 20 and 21 requested below, so
        // they raise the size without ever producing a hit.
        for (int i = 0; i < c.pointEntries; ++i) {
            e.pointCache.Set(Frame(1000 + i), {});
            e.nextPointCache.Set(Frame(1000 + i), {});
        }
        for (int i = 0; i < c.flowEntries; ++i)
            for (ImageDictionary& d : e.flowCache) d.Set(Frame(1000 + i), cv::Mat());
        std::vector<FramePointPairs> frames;
        CollectPointPairs(e, frames, Frame(20), 0, 1, nullptr, nullptr);
        // The size is tested before the new entry is added. With 100 entries the cache therefore
        // grows to 101, and with 101 it is emptied first and ends with the new entry alone.
        EXPECT_EQ(e.pointCache.Size(), c.pointsCleared ? 1u : static_cast<size_t>(c.pointEntries) + 1);
        EXPECT_EQ(e.nextPointCache.Size(), e.pointCache.Size());
        // A flow miss at 26 entries empties all four flow dictionaries first.
        cv::Mat flow, mask;
        ASSERT_TRUE(GetNeighborFlows(e, &flow, &mask, nullptr, nullptr, Frame(21)));
        EXPECT_EQ(flow.size(), cv::Size(320, 180));
        const size_t flows = e.flowCache[0].Size();
        if (c.flowsCleared) {
            EXPECT_LE(flows, 2u);
        } else {
            EXPECT_GE(flows, static_cast<size_t>(c.flowEntries) + 1);
        }
        // A neighbour lookup needs matching entries in all four dictionaries, so they must grow
        // and be emptied together.
        for (ImageDictionary& d : e.flowCache) EXPECT_EQ(d.Size(), flows);
        // A hit computes nothing and gives the stored flow.
        const int computed = calculator.Forward() + calculator.Backward();
        cv::Mat again;
        ASSERT_TRUE(GetNeighborFlows(e, &again, nullptr, nullptr, nullptr, Frame(21)));
        // The same data pointer means that both matrices share the cached pixels. A caller that
        // writes into the returned flow changes the cache entry too.
        EXPECT_EQ(again.data, flow.data);
        EXPECT_EQ(calculator.Forward() + calculator.Backward(), computed);
    }
}

// ---- Solver ----

namespace {

// A solver over `frames` window frames of K bands with the given pairs, for a 180-row frame.
struct SolverFixture {
    // The default speed of 2 makes the 180 rows take half a frame interval, so a row y lies y /
    // 360 of a frame after the frame's start. Times begin at Frame(10), which puts Frame(15) at
    // window index 5.
    SolverFixture(int32_t N, int32_t K, float speed = 2.0f) : shape{N, K}, window(&shape, &size) {
        frames.resize(static_cast<size_t>(N));
        for (int32_t i = 0; i < N; ++i) frames[static_cast<size_t>(i)].time = Frame(10 + i);
        window.shutterSpeed = speed;
    }
    // The solver works on the fixture's own frames and window through pointers. Tests may change
    // the samples after this call, but the fixture has to outlive the solver.
    TrajectorySolver Make(Orvane::Tessary::IThreadPool* pool = nullptr) {
        return TrajectorySolver(&frames, &window, shape.bands, 0.0f, 180.0f, window.shutterSpeed, pool);
    }
    // shape and size stand before window because members are initialised in this order and the
    // window is built from their addresses.
    TrajectoryWindowShape shape;
    cv::Size size{320, 180};
    TrajectoryWindow window;
    std::vector<FramePointPairs> frames;
};

}  // namespace

TEST_F(TrajectoryPartsTest, BandSamplesKeepPairsInsideTheWindow) {
    struct Case {
        const char* name;
        float speed;
        int frame;
        float py, qy;
        bool kept;
    };
    // K = 19, N = 3, H = 180: tp = 19 (j + py / 180 s), tq = 19 (j + 1 + qy / 180 s).
    const Case cases[] = {
        {"middle rows", 2.0f, 0, 90, 90, true},
        {"p above the frame", 2.0f, 0, -10, 90, false},
        {"q slightly above its frame", 2.0f, 0, 10, -10, true},   // tq = 19 - 0.53
        {"q well above its frame", 2.0f, 0, 10, -20, false},      // tq = 19 - 1.06
        {"q in the last frame", 2.0f, 1, 90, 170, true},
        {"q beyond the window", 1.0f, 1, 90, 185, false},         // tq = 57.5 >= 57
        {"q late in a slow readout", 0.5f, 0, 10, 100, false},    // tq = 40.1 > 40
        {"q within a slow readout", 0.5f, 0, 10, 90, true},       // tq = 38
        {"no pairs of the last frame", 2.0f, 2, 90, 90, false},
    };
    // Worked for the first case: 19 x 90 / 360 gives tp = 4.75, and q one frame later gives tq =
    // 23.75. The q side has some slack before its frame, just over half a band passes and just
    // over one does not, while a p above its own frame is refused.
    for (const Case& c : cases) {
        SolverFixture f(3, 19, c.speed);
        f.frames[static_cast<size_t>(c.frame)].points = {{100, c.py}};
        f.frames[static_cast<size_t>(c.frame)].nextPoints = {{104, c.qy}};
        BandSampleList list;
        BuildBandSamples(list, f.frames, 19, 0.0f, 180.0f, c.speed);
        // Three frames form two frame-to-next pairings, so the list has two starts. Asking
        // PairItems for frame 2 must still be valid and report no items.
        ASSERT_EQ(list.pairStart.size(), 2u);
        EXPECT_EQ(list.count, c.kept ? 1u : 0u) << c.name;
        uint32_t first = 0, n = 0;
        list.PairItems(c.frame, &first, &n);
        EXPECT_EQ(n, c.kept ? 1u : 0u) << c.name;
        if (c.kept) {
            EXPECT_FLOAT_EQ(list.items[0].tp, 19.0f * (c.frame + c.py / (180.0f * c.speed))) << c.name;
            EXPECT_FLOAT_EQ(list.items[0].tq, 19.0f * (c.frame + 1 + c.qy / (180.0f * c.speed))) << c.name;
        }
    }
}

TEST_F(TrajectoryPartsTest, WindowErrorOverTheInteriorBands) {
    // N = 10, K = 19: 190 samples, the error over samples 19 .. 170, h = 151.
    SolverFixture f(10, 19);
    TrajectorySolver solver = f.Make();
    std::vector<TrajectorySample>& v = f.window.samples;
    ASSERT_EQ(v.size(), 190u);
    for (TrajectorySample& s : v) s = TrajectorySample{};
    // Both ends count: 19 to 170 are 152 samples, divided by h = 151. The residuals of 100 set
    // next to the range would lift the result far above 1 if a bound were off by one.
    for (int j = 19; j <= 170; ++j) v[static_cast<size_t>(j)].residual = 1.0f;
    v[18].residual = v[171].residual = 100.0f;
    v[10].dangle = v[180].dangle = 5.0f;  // outside the smoothness sum
    // With no angle steps in the range the smoothness part is 0, and the deduction of h / 2 must
    // not push it below that. Otherwise the result would be 76.5 / 151.
    EXPECT_NEAR(solver.WindowError(), 152.0f / 151.0f, 1e-5);
    // Alternating angles: 151 steps of 2, 0.5 x 4 each; less h / 2.
    for (size_t j = 0; j < v.size(); ++j) v[j].dangle = static_cast<float>(j % 2) * 2.0f;
    // In numbers: 302 - 75.5 + 152 = 378.5, over 151 about 2.51.
    EXPECT_NEAR(solver.WindowError(), (151 * 2.0f - 75.5f + 152.0f) / 151.0f, 1e-4);
}

TEST_F(TrajectoryPartsTest, OptimizerStopRules) {
    // The example: E = 3 at iteration 0, 4 at 63 (63 < 200 / 3: go on, keep 3), 4 at 127: stop
    // with iteration 0 kept.
    OptimizerProgress p;
    bool take = false;
    EXPECT_EQ(p.Evaluate(0, 3.0f, &take), OptimizerStep::Continue);
    EXPECT_TRUE(take);
    EXPECT_EQ(p.Evaluate(63, 4.0f, &take), OptimizerStep::Continue);
    EXPECT_FALSE(take);
    // The rejected 4 does not replace the 3, so later evaluations are still measured against the
    // best error and not against the latest one.
    EXPECT_EQ(p.previousError, 3.0f);
    EXPECT_EQ(p.Evaluate(127, 4.0f, &take), OptimizerStep::Stop);
    EXPECT_FALSE(take);
    EXPECT_EQ(p.bestIteration, 0);

    // Evaluations at 0, then every 64th iteration; a slowly improving error stops at the first
    // evaluation from 200 on: 255.
    OptimizerProgress slow;
    int stopped = -1;
    bool haveBest = false;
    for (int i = 0; i < 2000 && stopped < 0; ++i) {
        // The first evaluation is at 0 since there is no best yet, then at 63, 127, 191 and 255.
        // At 191 the run is still short of 200 and goes on; at 255 the error is 3.745, an
        // improvement, and the run ends with it kept.
        if (!OptimizerProgress::Evaluates(i, haveBest)) continue;
        haveBest = true;
        if (slow.Evaluate(i, 4.0f - 0.001f * i, &take) == OptimizerStep::Stop) stopped = i;
    }
    EXPECT_EQ(stopped, 255);
    EXPECT_EQ(slow.bestIteration, 255);

    struct Case {
        const char* name;
        float first, E;
        int i;
        OptimizerStep step;
        bool take;
    };
    // In the second case 5.5 is better than 6 and is still not taken, so an error above 5
    // overrides the improvement. The case at 200 shows that the late limit includes 200 itself.
    const Case cases[] = {
        {"converged", 1.0f, 0.0001f, 5, OptimizerStep::Stop, true},  // below 0.00325 / 19
        {"above 5", 6.0f, 5.5f, 70, OptimizerStep::Stop, false},
        {"better, early", 1.0f, 0.5f, 63, OptimizerStep::Continue, true},
        {"better, late", 1.0f, 0.5f, 200, OptimizerStep::Stop, true},
        {"better, between", 1.0f, 0.5f, 127, OptimizerStep::Continue, true},
    };
    for (const Case& c : cases) {
        OptimizerProgress q;
        // The first call only sets the error to compare with; its effect on take is overwritten by
        // the call under test.
        q.Evaluate(0, c.first, &take);
        EXPECT_EQ(q.Evaluate(c.i, c.E, &take), c.step) << c.name;
        EXPECT_EQ(take, c.take) << c.name;
    }
    // The value falls tenfold at 50 in one jump: 49 still has the full 0.05.
    EXPECT_FLOAT_EQ(OptimizerProgress::StepValue(49), 0.05f);
    EXPECT_FLOAT_EQ(OptimizerProgress::StepValue(50), 0.005f);
    EXPECT_FLOAT_EQ(OptimizerProgress::StepValue(1000), 0.000005f);
    EXPECT_TRUE(OptimizerProgress::Smooths(15));
    EXPECT_TRUE(OptimizerProgress::Smooths(287));
    // Every 16th iteration counted from 15 would include 271 = 15 + 16 x 16 as well as 287, so
    // smoothing passes are rarer this late in the run.
    EXPECT_FALSE(OptimizerProgress::Smooths(271));
}

TEST_F(TrajectoryPartsTest, FitWeightTwoAppliesHalfTheCorrection) {
    for (int weight : {1, 2}) {
        SolverFixture f(3, 19);
        // 40 pairs of frame 0 moved 3 pixels right, straddling band 19.
        for (int i = 0; i < 40; ++i) {
            // Rows 30 to 147 give tp from 1.6 to 7.8 and tq from 20.6 to 26.8, so each pair starts
            // before band 19 and ends after it and takes part in that band's correction.
            const cv::Point2f p(8.0f * i + 2.0f, 30.0f + 3.0f * i);
            f.frames[0].points.push_back(p);
            f.frames[0].nextPoints.push_back(p + cv::Point2f(3.0f, 0.0f));
        }
        TrajectorySolver solver = f.Make();
        const float before = f.window.samples[19].dx;
        // The row correction writes into the accumulators that ApplyCorrections reads, and here it
        // is called outside the solver's loop, so they are cleared by hand first.
        std::fill(solver.accumulators.begin(), solver.accumulators.end(), TrajectorySample{});
        solver.fitWeight = weight;
        solver.PerformRowCorrection(19, 0, false);
        EXPECT_EQ(solver.accumulators[19].weight, weight);
        solver.ApplyCorrections();
        // The accumulated 3 pixels are divided by the weight when applied: the full 3 for weight
        // 1, and 1.5 for weight 2.
        EXPECT_NEAR(f.window.samples[19].dx - before, 3.0f / weight, 1e-4) << weight;
        EXPECT_EQ(solver.iteration, 1);
        // The evaluation measures the mean miss.
        for (TrajectorySample& s : f.window.samples) s.residual = 0;
        solver.PerformRowCorrection(19, 0, true);
        // The residual is the squared miss, 3 x 3 = 9. It is the same for both weights because the
        // samples have changed but the poses have not been integrated again, so the pairs still
        // see the old path.
        EXPECT_NEAR(f.window.samples[19].residual, 9.0f, 1e-3);
    }
}

TEST_F(TrajectoryPartsTest, CorrectionsAreInterpolatedAndClamped) {
    SolverFixture f(3, 2);
    TrajectorySolver solver = f.Make();
    ASSERT_EQ(f.window.samples.size(), 6u);
    // Starting from zero velocities makes each sample after the call equal to the correction it
    // received.
    for (TrajectorySample& s : f.window.samples) s = TrajectorySample{};
    const float H = 180.0f;
    // Weight 0 marks the third entry as a gap that takes its value from its neighbours. The entry
    // of 3H and the angles of 0.5 go beyond what one correction may change.
    solver.accumulators = {{4, 0, 0, 0, 2},      {4, 0, 0, 0, 1},        {0, 0, 0, 0, 0},
                           {3 * H, 0, 0, 0, 1}, {0, 0, 0.5f, 0, 1},    {0, 0, -0.5f, 0, 1}};
    solver.ApplyCorrections();
    const std::vector<TrajectorySample>& v = f.window.samples;
    EXPECT_FLOAT_EQ(v[0].dx, 2.0f);                    // weight 2: half
    EXPECT_FLOAT_EQ(v[1].dx, 4.0f);
    // The gap is filled from the uncut neighbour: (4 + 540) / 2 = 272. Had the cut to 2H come
    // first, it would be (4 + 360) / 2 = 182, so the order of the two steps matters.
    EXPECT_FLOAT_EQ(v[2].dx, (4 + 3 * H) / 2);        // interpolated, below 2H
    EXPECT_FLOAT_EQ(v[3].dx, 2 * H);                   // 3H cut to 2H
    // Angle corrections have their own limit of 0.3, applied alike in both directions.
    EXPECT_FLOAT_EQ(v[4].dangle, 0.3f);
    EXPECT_FLOAT_EQ(v[5].dangle, -0.3f);
}

TEST_F(TrajectoryPartsTest, MissingSamplesAreFilledBetweenValidOnes) {
    auto make = [] {
        std::vector<TrajectorySample> v;
        // The 9s sit in slots of weight 0 and must not leak into the filled values. The first and
        // last slot have a valid sample on one side only, so they stay as they are with weight 0.
        const float dx[6] = {9, 1, 9, 9, 4, 9};
        const int32_t w[6] = {0, 1, 0, 0, 1, 0};
        for (int i = 0; i < 6; ++i) v.push_back({dx[i], -dx[i], 0.1f * dx[i], 0, w[i]});
        return v;
    };
    struct Case {
        float factor;
        std::vector<float> dx;
    };
    // The factor scales only what is filled in: 2 and 3 become 4 and 6, while the valid 1 and 4
    // beside them are untouched. Filled samples get weight 1 and count as valid from then on.
    for (const Case& c : {Case{1.0f, {9, 1, 2, 3, 4, 9}}, Case{2.0f, {9, 1, 4, 6, 4, 9}}}) {
        std::vector<TrajectorySample> v = make();
        InterpolateMissingSamplesScaled(v, c.factor);
        for (int i = 0; i < 6; ++i) {
            EXPECT_FLOAT_EQ(v[i].dx, c.dx[i]) << c.factor << " " << i;
            EXPECT_FLOAT_EQ(v[i].dy, i == 0 || i == 5 ? -9.0f : -c.dx[i]) << c.factor << " " << i;
            EXPECT_EQ(v[i].weight, i == 0 || i == 5 ? 0 : 1) << i;
        }
    }
    // A constant pattern has no bias to remove.
    std::vector<float> flat(19, 3.0f);
    RemoveMeanScaled(flat, 3, 0.5f);
    for (float x : flat) EXPECT_NEAR(x, 0.0f, 1e-6);
}

TEST_F(TrajectoryPartsTest, TheWarmStartCopiesUnscaledBelowKFrames) {
    struct Case {
        int32_t K;
        int32_t scaledFrom;  // window frames from here on get 0.9 x the velocities
    };
    // The window index is compared with K. With K = 19 all frames of this 10-frame window lie
    // below it, so 99 is never reached; with K = 3 frames 0 to 2 are copied whole and the later
    // ones are scaled.
    for (const Case c : {Case{19, 99}, Case{3, 3}}) {
        SolverFixture f(10, c.K);
        TrajectorySolver solver = f.Make();
        TrajectoryDictionary D;
        // The last window frame, Frame(19), gets an entry as well, so its zeros below show that it
        // is left out on purpose and not for want of data.
        for (int i = 0; i < 10; ++i) D.Set(Frame(10 + i), std::vector<TrajectorySample>(c.K, {10, 20, 0.1f, 7, 3}));
        solver.WarmStart(D);
        for (int i = 0; i < 10; ++i) {
            const TrajectorySample& s = f.window.samples[static_cast<size_t>(i * c.K)];
            if (i == 9) {  // the last frame is never warm-started
                EXPECT_EQ(s.dx, 0.0f);
            } else if (i < c.scaledFrom) {
                EXPECT_EQ(s.dx, 10.0f) << c.K << " " << i;
                EXPECT_EQ(s.weight, 3) << c.K << " " << i;
                EXPECT_EQ(s.residual, 7.0f) << c.K << " " << i;
            } else {
                EXPECT_FLOAT_EQ(s.dx, 9.0f) << c.K << " " << i;
                EXPECT_FLOAT_EQ(s.dy, 18.0f) << c.K << " " << i;
                EXPECT_FLOAT_EQ(s.dangle, 0.09f) << c.K << " " << i;
                // A scaled sample also loses its weight, so it serves as a starting value without
                // counting as a solved one.
                EXPECT_EQ(s.weight, 0) << c.K << " " << i;
            }
        }
    }
}

TEST_F(TrajectoryPartsTest, ExactPairsOfAConstantMotionAreSolved) {
    // Pairs of a camera that moves the scene by v per frame, each point read at its own row.
    const float vx = -6.0f, vy = 1.5f, Hs = 360.0f;
    SolverFixture f(10, 19);
    cv::RNG rng(5);
    // The point is read again 1 + d / Hs frames later, since its new row is d lower, so d = vy (1
    // + d / Hs). Solved for d this is about 1.506 where vy is 1.5. Hs is 180 rows times the speed
    // of 2.
    const float d = vy / (1.0f - vy / Hs);
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 300; ++i) {
            // The seed is fixed, so each run sees the same points. Rows stop at 175 to keep the
            // moved points inside the 180-row frame.
            const cv::Point2f p(rng.uniform(0.0f, 320.0f), rng.uniform(0.0f, 175.0f));
            f.frames[static_cast<size_t>(j)].points.push_back(p);
            f.frames[static_cast<size_t>(j)].nextPoints.push_back({p.x + vx * (1.0f + d / Hs), p.y + d});
        }
    TrajectorySolver solver = f.Make();
    TrajectoryDictionary D;
    TrajectoryStatistics record;
    // The dictionary is empty, so there is no earlier solution to start from and the result comes
    // from the pairs alone.
    solver.OptimizeTrajectory(D, Frame(15), 200, &record);
    std::vector<TrajectorySample> solved;
    ASSERT_TRUE(D.Get(Frame(15), solved));
    // Nine of the ten window frames are stored; the last has no following frame and so no motion
    // of its own.
    EXPECT_EQ(D.Size(), 9u);
    for (size_t k = 0; k < solved.size(); ++k) {
        EXPECT_NEAR(solved[k].dx, vx, 0.3f) << k;
        EXPECT_NEAR(solved[k].dy, vy, 0.3f) << k;
        EXPECT_NEAR(solved[k].dangle, 0.0f, 0.002f) << k;
    }
    EXPECT_GE(record.bestIteration, 0);
    EXPECT_LT(record.error, 0.05f);
}

// ---- Correction map ----

TEST_F(TrajectoryPartsTest, AZeroTrajectoryGivesAZeroMap) {
    CumulativeTrajectory path(19);
    path.Integrate(std::vector<TrajectorySample>(190));
    cv::Mat map;
    CorrectionMapJob job;
    BuildCorrectionMap(path, map, {64, 36}, DefaultLensProfile, 2.0f, DefaultLensProfile, 5, false, nullptr, &job);
    ASSERT_EQ(map.size(), cv::Size(64, 36));
    EXPECT_EQ(cv::norm(map, cv::NORM_INF), 0.0);
    EXPECT_EQ(job.offsetX, 0.0f);
    // The reference lies 0.05 of a frame after the start of frame 5, 95.95 bands in all. The row
    // scale is 1 / (36 x 2), the map's own height times the speed, so a map row converts to a part
    // of a frame at any map size.
    EXPECT_FLOAT_EQ(job.referenceTime, 19 * 5.05f);
    EXPECT_FLOAT_EQ(job.rowScale, 1.0f / 72.0f);
    // The same lens in and out round-trips.
    LensProfile lens = DefaultLensProfile;
    lens.coef[0] = -0.2;
    lens.coef[1] = 0.05;
    BuildCorrectionMap(path, map, {64, 36}, lens, 2.0f, lens, 5, false, nullptr, &job);
    EXPECT_TRUE(job.sourceDistorted && job.targetDistorted);
    // The lens model is applied and undone numerically, so this is a tolerance and not the exact
    // zero expected without distortion.
    EXPECT_LT(cv::norm(map, cv::NORM_INF), 1e-3);
}

TEST_F(TrajectoryPartsTest, MapColumnsAreComputedOnEvenColumnsAndTheLast) {
    CumulativeTrajectory path(19);
    std::vector<TrajectorySample> v(190, TrajectorySample{-4.0f, 1.0f, 0.02f, 0, 1});
    path.Integrate(v);
    // The widths cover the ways a row can end: a single column, a last column that is odd (2 and
    // 6) and one that is even (5). An odd last column has no right neighbour to average with and
    // must be computed exactly.
    for (int W : {1, 2, 5, 6}) {
        cv::Mat map;
        CorrectionMapJob job;
        BuildCorrectionMap(path, map, {W, 9}, DefaultLensProfile, 1.5f, DefaultLensProfile, 5, false, nullptr, &job);
        ASSERT_EQ(map.size(), cv::Size(W, 9));
        for (int y = 0; y < 9; ++y) {
            for (int x = 0; x < W; ++x) {
                const cv::Vec2f got = map.at<cv::Vec2f>(y, x);
                cv::Vec2f want;
                if (x % 2 == 1 && x < W - 1) {
                    want = (map.at<cv::Vec2f>(y, x - 1) + map.at<cv::Vec2f>(y, x + 1)) * 0.5f;
                } else {
                    const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
                    const cv::Point2f m = MapPoint(job, p);
                    // MapPoint gives a position, while the map holds the offset from the pixel to
                    // it.
                    want = cv::Vec2f(m.x - p.x, m.y - p.y);
                }
                EXPECT_NEAR(got[0], want[0], 1e-5) << W << " " << x << " " << y;
                EXPECT_NEAR(got[1], want[1], 1e-5) << W << " " << x << " " << y;
            }
        }
    }
    // Through a distorting lens the mapping bends, and an averaged column differs from its own
    // exact mapping.
    LensProfile lens = DefaultLensProfile;
    lens.coef[0] = -0.3;
    cv::Mat map;
    CorrectionMapJob job;
    BuildCorrectionMap(path, map, {64, 36}, lens, 1.5f, lens, 5, false, nullptr, &job);
    const cv::Point2f exact = MapPoint(job, {1, 4});
    EXPECT_GT(cv::norm(map.at<cv::Vec2f>(4, 1) - cv::Vec2f(exact.x - 1, exact.y - 4)), 1e-5);
}

TEST_F(TrajectoryPartsTest, TheInversionSplatsInAFixedOrder) {
    cv::Mat forward(6, 8, CV_32FC2, cv::Scalar(2.5f, -1.0f)), out, mask;
    // Two more sources reach (4, 2): (1, 3) from the row below, and (3, 3) before it in that row.
    forward.at<cv::Vec2f>(3, 1) = cv::Vec2f(3.2f, -0.5f);
    forward.at<cv::Vec2f>(3, 3) = cv::Vec2f(1.0f, -1.0f);
    // Later sources overwrite earlier ones, so the result depends on the visiting order. Splitting
    // the rows among threads or turning the column loop round would change pixels where sources
    // meet.
    InvertDisplacementMap(forward, out, mask);
    EXPECT_EQ(cv::countNonZero(mask.row(5)), 0);  // nothing lands on the last row
    EXPECT_EQ(mask.at<uint8_t>(0, 0), 0);         // nor on the first two columns
    EXPECT_EQ(mask.at<uint8_t>(0, 2), 255);
    // The source (0, 1) lands at (2.5, 0). What is stored is its displacement with the sign
    // turned, not a value corrected for the half pixel.
    EXPECT_EQ(out.at<cv::Vec2f>(0, 2), cv::Vec2f(-2.5f, 1.0f));
    // Rows are taken top down and each row from right to left: the last to arrive is (1, 3).
    EXPECT_EQ(out.at<cv::Vec2f>(2, 4), cv::Vec2f(-3.2f, 0.5f));
}

TEST_F(TrajectoryPartsTest, BorderPointsAreClampedOnTheirOwnEdge) {
    const int W = 100, H = 50;
    struct Case {
        cv::Point2f border, mapped, clamped;
    };
    const Case cases[] = {
        {{33, 0}, {30, -10}, {30, -3.5f}},     // -0.2 H on the top edge
        {{33, 0}, {30, -2}, {30, -2}},
        {{33, 50}, {30, 60}, {30, 53.5f}},
        {{0, 16}, {-20, 16}, {-7, 16}},
        {{100, 16}, {120, -10}, {107, -10}},  // only the own edge's axis
        {{0, 0}, {-20, -10}, {-7, -3.5f}},
    };
    // A point may leave the frame by 7 % of the size on the edge it came from: 3.5 of 50 rows, 7
    // of 100 columns. (100, 16) is on the right edge only, so its x is cut to 107 and its y of -10
    // stays; the corner belongs to two edges and is cut on both.
    for (const Case& c : cases) {
        const cv::Point2f got = ClampBorderPoint(c.border, c.mapped, W, H);
        EXPECT_FLOAT_EQ(got.x, c.clamped.x) << c.border;
        EXPECT_FLOAT_EQ(got.y, c.clamped.y) << c.border;
    }
    cv::Point2f points[16];
    CorrectionBorderPoints(W, H, points);
    EXPECT_EQ(points[0], cv::Point2f(33, 0));
    EXPECT_EQ(points[7], cv::Point2f(100, 33));
    EXPECT_EQ(points[15], cv::Point2f(100, 43));
}

TEST_F(TrajectoryPartsTest, RenderMapsOfAnotherAspectAreScaledPerAxis) {
    FeatureState f(nullptr, 40, {52, 30});
    CQuillaneUnshearT e(&f.state);
    e.CommitSettings();
    TrajectoryWindow window(&e.applied, &f.state.scanSize);
    window.shutterSpeed = 1.5f;
    // The vertical motion is the larger one, because the factors 100 / 52 = 1.92 and 60 / 30 = 2
    // are close and a small dy would hide the difference between them.
    for (TrajectorySample& s : window.samples) s = {1.0f, 3.0f, 0.0f, 0.0f, 1};
    // The samples hold velocities only. The poses in window.path have to be integrated from them
    // here, as no solver runs in this test.
    window.path.Integrate(window.samples);
    cv::Mat frameMap, renderMap;
    BuildRenderMap(e, frameMap, {52, 30}, window);
    BuildRenderMap(e, renderMap, {100, 60}, window);
    ASSERT_EQ(frameMap.size(), cv::Size(52, 30));
    ASSERT_EQ(renderMap.size(), cv::Size(100, 60));
    cv::Mat expected;
    ParallelResize(frameMap, expected, {100, 60}, 0, 0, cv::INTER_LINEAR);
    // This copy must be taken before the next line scales expected in place. It holds the wrong
    // answer, with both axes scaled by the width's factor.
    cv::Mat sameScale = expected * (100.0 / 52.0);
    cv::multiply(expected, cv::Scalar(100.0 / 52.0, 2.0), expected);
    EXPECT_LT(cv::norm(renderMap, expected, cv::NORM_INF), 1e-4);
    // Rows do move, so scaling them by the width's factor would be wrong.
    EXPECT_GT(cv::norm(renderMap, sameScale, cv::NORM_INF), 0.01);
    // With a unit size of its own (the full height of a field pass) the vectors follow the unit.
    cv::Mat field;
    const cv::Size unit(100, 60);
    // The map has 30 rows but the unit says 60, so y is still scaled by 60 / 30 = 2. Taken from
    // the map's own height the factor would be 1, and a field pass would move half as far as the
    // full frame.
    BuildRenderMap(e, field, {100, 30}, window, &unit);
    cv::Mat fieldExpected;
    ParallelResize(frameMap, fieldExpected, {100, 30}, 0, 0, cv::INTER_LINEAR);
    cv::multiply(fieldExpected, cv::Scalar(100.0 / 52.0, 2.0), fieldExpected);
    EXPECT_LT(cv::norm(field, fieldExpected, cv::NORM_INF), 1e-4);
}
