// Feature-point grid flow: binning into cells, upper medians, completion by the mean or by
// inpainting, the resize to the result size, the checks (working size in 64 bits) and the
// array form on the level-1 pool.
#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "FillTestSupport.h"
#include "vision/FeaturePointGridFlow.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using namespace FillTesting;

namespace {

class FeaturePointGridFlowTest : public FillTest {};

// Point pairs with their sizes and settings, run through the single form.
struct GridCase {
    std::vector<cv::Point2f> features;
    std::vector<cv::Point2f> tracks;
    int32_t resultSize[2] = {256, 144};
    int32_t frameSize[2] = {640, 360};
    GridFlowSettings settings{16, 9, 0, 72};

    void Add(float x, float y, float dx, float dy) {
        features.emplace_back(x, y);
        tracks.emplace_back(x + dx, y + dy);
    }
    cv::Mat Run() const {
        cv::Mat result;
        CalcOpticalFlowFeaturePointGrid(&result, features.data(), tracks.data(),
                                        static_cast<uint32_t>(features.size()), resultSize, frameSize, &settings);
        return result;
    }
};

cv::Vec2f At(const cv::Mat& flow, int y, int x) { return flow.at<cv::Vec2f>(y, x); }

// Largest |a - b| over both components.
double MaxDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

// Every vector within 1e-6 of the first (the bilinear resize of a constant grid may round).
bool IsConstant(const cv::Mat& flow) {
    const cv::Vec2f first = At(flow, 0, 0);
    return cv::norm(flow, cv::Mat(flow.size(), flow.type(), cv::Scalar(first[0], first[1])), cv::NORM_INF) <= 1e-6;
}

// ---------------------------------------------------------------------------------------
// Results.

TEST_F(FeaturePointGridFlowTest, UniformMotionGivesItsScaledVectorEverywhere) {
    GridCase g;
    for (int y = 0; y < 360; y += 8) {
        for (int x = 0; x < 640; x += 8) g.Add(static_cast<float>(x), static_cast<float>(y), 3.0f, -2.0f);
    }
    const cv::Mat flow = g.Run();
    ASSERT_EQ(flow.type(), CV_32FC2);
    ASSERT_EQ(flow.size(), cv::Size(256, 144));
    EXPECT_LE(MaxDiff(flow, cv::Mat(144, 256, CV_32FC2, cv::Scalar(1.2, -0.8))), 1e-6);
}

TEST_F(FeaturePointGridFlowTest, NoPointsGiveZeroFlowOfTheResultSize) {
    for (const cv::Size size : {cv::Size(256, 144), cv::Size(16, 9), cv::Size(1, 1)}) {
        SCOPED_TRACE(size);
        GridCase g;
        g.resultSize[0] = size.width;
        g.resultSize[1] = size.height;
        cv::Mat flow(3, 3, CV_8UC1, cv::Scalar(7));  // replaced
        CalcOpticalFlowFeaturePointGrid(&flow, nullptr, nullptr, 0, g.resultSize, g.frameSize, &g.settings);
        ASSERT_EQ(flow.type(), CV_32FC2);
        ASSERT_EQ(flow.size(), size);
        EXPECT_EQ(cv::countNonZero(flow.reshape(1) != 0), 0);
    }
}

// One grid cell per frame pixel (gw / W = 1, result of the grid's size: no scaling or
// resize), minCells 0 so that empty cells are inpainted from their neighbours. Points sit at
// x + 0.25 (U = 4x + 1, no second cell) unless a row says otherwise.
TEST_F(FeaturePointGridFlowTest, CellsTakeUpperMediansAndNeedThreePoints) {
    struct Row {
        const char* what;
        std::function<void(GridCase&)> points;
        cv::Vec2f expected[3];
    };
    const Row rows[] = {
        {"4 points: the third smallest of each component; 2 points: empty, filled from both sides",
         [](GridCase& g) {
             const float dx[4] = {1, 5, 2, 9}, dy[4] = {-3, 0, 7, 4};
             for (int i = 0; i < 4; ++i) g.Add(0.25f, 0.25f, dx[i], dy[i]);
             g.Add(1.25f, 0.25f, 100, 100);
             g.Add(1.25f, 0.25f, 100, 100);
             for (int i = 0; i < 3; ++i) g.Add(2.25f, 0.25f, 10, 0);
         },
         {{5, 4}, {7.5f, 2}, {10, 0}}},
        {"3 points: the middle one",
         [](GridCase& g) {
             for (float d : {4.0f, -1.0f, 2.0f}) g.Add(0.25f, 0.25f, d, -d);
             for (float d : {6.0f, 6.0f, 6.0f}) g.Add(1.25f, 0.25f, d, d);
             for (float d : {0.0f, 8.0f, 3.0f}) g.Add(2.25f, 0.25f, d, d);
         },
         {{2, -2}, {6, 6}, {3, 3}}},
        {"x = -0.25 gives U = -1: column 0, and by the low bits (3) column 1 as well",
         [](GridCase& g) {
             for (int i = 0; i < 3; ++i) g.Add(-0.25f, 0.25f, 7, 0);
             for (int i = 0; i < 3; ++i) g.Add(2.25f, 0.25f, 1, 0);
         },
         {{7, 0}, {7, 0}, {1, 0}}},
        {"x = 1.0 gives U = 4 (low bits 0): column 1 and column 0",
         [](GridCase& g) {
             for (int i = 0; i < 3; ++i) g.Add(1.0f, 0.25f, 3, 1);
             for (int i = 0; i < 3; ++i) g.Add(2.25f, 0.25f, 5, 1);
         },
         {{3, 1}, {3, 1}, {5, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GridCase g;
        g.settings = {3, 1, 0, 0};
        g.frameSize[0] = g.resultSize[0] = 3;
        g.frameSize[1] = g.resultSize[1] = 1;
        row.points(g);
        const cv::Mat flow = g.Run();
        ASSERT_EQ(flow.size(), cv::Size(3, 1));
        for (int x = 0; x < 3; ++x) EXPECT_EQ(At(flow, 0, x), row.expected[x]) << "column " << x;
    }
}

// gw / W = 0.025 (16 cells over 640 pixels): points at x = 0 have U = 0, so besides column 0
// they fall in column -1, which is dropped; points at x = 80 (U = 8) count in columns 2 and 1.
TEST_F(FeaturePointGridFlowTest, PointsAtTheLeftEdgeCountInColumnZeroOnly) {
    GridCase g;
    g.settings = {16, 9, 0, 0};
    g.resultSize[0] = 16;
    g.resultSize[1] = 9;
    for (int i = 0; i < 3; ++i) g.Add(0.0f, 20.0f, 4.0f, 8.0f);     // V = 2: row 1 only
    for (int i = 0; i < 3; ++i) g.Add(80.0f, 100.0f, -8.0f, 4.0f);  // V = 10: row 3 only
    const cv::Mat flow = g.Run();
    const cv::Vec2f left(0.1f, 0.2f), inner(-0.2f, 0.1f);  // d x 16 / 640, d x 9 / 360
    EXPECT_LE(cv::norm(At(flow, 1, 0) - left), 1e-7);
    EXPECT_LE(cv::norm(At(flow, 3, 1) - inner), 1e-7);
    EXPECT_LE(cv::norm(At(flow, 3, 2) - inner), 1e-7);
}

// Grid 16 x 9, minCells 72, points on the left of the frame with a displacement that grows
// downwards. Points with x < 180 fill columns 0-5 (54 cells); with column 6 touching them, 63
// cells are usable, fewer than 72: the whole result is the mean of the filled cells. Points
// with x < 213 (the left third) also fill column 6, so 72 cells are usable and the empty ones
// are inpainted: the rows keep their different vectors.
TEST_F(FeaturePointGridFlowTest, TooFewUsableCellsGiveOneConstantVector) {
    for (const float right : {180.0f, 213.0f}) {
        SCOPED_TRACE(right);
        GridCase g;
        for (float y = 1; y < 360; y += 5) {
            for (float x = 1; x < right; x += 5) g.Add(x, y, 2.0f + y / 60.0f, 1.0f);
        }
        const cv::Mat flow = g.Run();
        const cv::Vec2f v = At(flow, 50, 200);
        EXPECT_NEAR(v[1], 0.4f, 1e-6f);  // 1 x 144 / 360
        if (right == 180.0f) {
            EXPECT_TRUE(IsConstant(flow));
            // Between the smallest (top) and largest (bottom) row medians, x 0.4.
            EXPECT_GT(v[0], 0.4f * 2.0f);
            EXPECT_LT(v[0], 0.4f * 8.0f);
        } else {
            EXPECT_FALSE(IsConstant(flow));
            EXPECT_LT(At(flow, 5, 200)[0], At(flow, 140, 200)[0]);
        }
    }
}

// A zoom about the frame centre, d = z (p - centre), from 1000 random points (about 7 per
// cell). Tolerance: cell c gathers the points around frame x = 40 c, while the bilinear resize
// places it at 40 (c + 0.5): the result is shifted by half a cell, z x 20 frame pixels = 0.08
// result pixels; the right and bottom cells are held up to the edge, and the medians of few
// points scatter. Hence the mean error within 0.1 result pixels and the largest within 0.32
// (two cells' worth of zoom), for vectors of up to 1.28 result pixels (measured: 0.071, 0.21).
TEST_F(FeaturePointGridFlowTest, RandomPointsOfAZoomReproduceIt) {
    const float z = 0.01f;
    GridCase g;
    cv::RNG rng(28);
    for (int i = 0; i < 1000; ++i) {
        const float x = rng.uniform(0.0f, 640.0f), y = rng.uniform(0.0f, 360.0f);
        g.Add(x, y, z * (x - 320.0f), z * (y - 180.0f));
    }
    const cv::Mat flow = g.Run();
    cv::Mat truth(144, 256, CV_32FC2);
    for (int y = 0; y < 144; ++y) {
        for (int x = 0; x < 256; ++x) {
            // The centre of result pixel (x, y) in frame pixels, the flow in result pixels.
            const float fx = (x + 0.5f) * 2.5f, fy = (y + 0.5f) * 2.5f;
            truth.at<cv::Vec2f>(y, x) = cv::Vec2f(z * (fx - 320.0f) * 0.4f, z * (fy - 180.0f) * 0.4f);
        }
    }
    const double maxError = MaxDiff(flow, truth);
    const double meanError = cv::norm(flow, truth, cv::NORM_L1) / (2.0 * 144 * 256);
    EXPECT_LE(maxError, 0.32);
    EXPECT_LE(meanError, 0.1);
}

// Points with a non-finite coordinate (feature or track) or far outside any grid are skipped,
// leaving the result of the other points.
TEST_F(FeaturePointGridFlowTest, NonFiniteAndFarPointsAreSkipped) {
    GridCase clean;
    cv::RNG rng(5);
    for (int i = 0; i < 600; ++i) {
        clean.Add(rng.uniform(0.0f, 640.0f), rng.uniform(0.0f, 360.0f), rng.uniform(-3.0f, 3.0f),
                  rng.uniform(-3.0f, 3.0f));
    }
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    GridCase dirty = clean;
    const cv::Point2f badFeatures[] = {{nan, 10}, {10, nan},     {inf, 10},     {-inf, -inf},
                                       {3e38f, 10}, {10, -3e38f}, {1e9f, 1e9f}, {-1e9f, 5}};
    for (const cv::Point2f& p : badFeatures) {
        dirty.features.insert(dirty.features.begin() + 7, p);
        dirty.tracks.insert(dirty.tracks.begin() + 7, cv::Point2f(1, 1));
    }
    // Good features with non-finite tracks.
    const cv::Point2f badTracks[] = {{nan, 100}, {100, nan}, {inf, 100}, {100, -inf}};
    for (const cv::Point2f& p : badTracks) {
        dirty.features.push_back(cv::Point2f(100, 100));
        dirty.tracks.push_back(p);
    }
    EXPECT_TRUE(SameBytes(dirty.Run(), clean.Run()));
}

// ---------------------------------------------------------------------------------------
// Checks.

TEST_F(FeaturePointGridFlowTest, RefusedArguments) {
    // The arguments of one call, pointing into a GridCase of one point.
    struct Args {
        cv::Mat* result;
        const cv::Point2f* features;
        const cv::Point2f* tracks;
        const int32_t* resultSize;
        const int32_t* frameSize;
        const GridFlowSettings* settings;
    };
    struct Row {
        const char* what;
        std::function<void(GridCase&, Args&)> change;
        HRESULT code;
        const char* text;
    };
    const Row rows[] = {
        {"result", [](GridCase&, Args& a) { a.result = nullptr; }, E_POINTER, "pResultFlow"},
        {"features", [](GridCase&, Args& a) { a.features = nullptr; }, E_POINTER, "pFeaturesPoints"},
        {"tracks", [](GridCase&, Args& a) { a.tracks = nullptr; }, E_POINTER, "pTrackPoints"},
        {"result size", [](GridCase&, Args& a) { a.resultSize = nullptr; }, E_POINTER, "resultSize"},
        {"frame size", [](GridCase&, Args& a) { a.frameSize = nullptr; }, E_POINTER, "frameSize"},
        {"settings", [](GridCase&, Args& a) { a.settings = nullptr; }, E_POINTER, "settings"},
        {"2000 x 9", [](GridCase& g, Args&) { g.settings = {2000, 9, 0, 72}; }, E_INVALIDARG, "GridSize"},
        {"9 x 2000", [](GridCase& g, Args&) { g.settings = {9, 2000, 0, 72}; }, E_INVALIDARG, "GridSize"},
        {"0 x 9", [](GridCase& g, Args&) { g.settings = {0, 9, 0, 72}; }, E_INVALIDARG, "GridSize"},
        {"16 x -1", [](GridCase& g, Args&) { g.settings = {16, -1, 0, 72}; }, E_INVALIDARG, "GridSize"},
        {"method 1", [](GridCase& g, Args&) { g.settings.method = 1; }, E_INVALIDARG, "Method"},
        {"result width 0", [](GridCase& g, Args&) { g.resultSize[0] = 0; }, E_INVALIDARG, "resultSize"},
        {"result height -1", [](GridCase& g, Args&) { g.resultSize[1] = -1; }, E_INVALIDARG, "resultSize"},
        {"frame width 0", [](GridCase& g, Args&) { g.frameSize[0] = 0; }, E_INVALIDARG, "frameSize"},
        {"frame height -5", [](GridCase& g, Args&) { g.frameSize[1] = -5; }, E_INVALIDARG, "frameSize"},
        // 16.4e9 bytes: refused before anything is allocated.
        {"1999 x 1999", [](GridCase& g, Args&) { g.settings = {1999, 1999, 0, 72}; }, E_INVALIDARG, "Alloc"},
        // 2.148e9 bytes, just above INT32_MAX.
        {"723 x 723", [](GridCase& g, Args&) { g.settings = {723, 723, 0, 72}; }, E_INVALIDARG, "Alloc"},
        // 1165 x 897 x 4110 + 8192 wraps in 32 bits to 11446, a small positive size.
        {"1165 x 897", [](GridCase& g, Args&) { g.settings = {1165, 897, 0, 72}; }, E_INVALIDARG, "Alloc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        GridCase g;
        g.Add(10, 10, 1, 1);
        cv::Mat out;
        Args a{&out, g.features.data(), g.tracks.data(), g.resultSize, g.frameSize, &g.settings};
        row.change(g, a);
        const auto thrown = Thrown([&] {
            CalcOpticalFlowFeaturePointGrid(a.result, a.features, a.tracks, 1, a.resultSize, a.frameSize, a.settings);
        });
        EXPECT_EQ(thrown.first, row.code);
        EXPECT_EQ(thrown.second, row.text);
        EXPECT_TRUE(out.empty());
    }
}

// ---------------------------------------------------------------------------------------
// The array form.

TEST_F(FeaturePointGridFlowTest, ArrayFormEqualsSingleCalls) {
    GridCase a, b;
    cv::RNG rng(11);
    for (int i = 0; i < 800; ++i) {
        const float x = rng.uniform(0.0f, 640.0f), y = rng.uniform(0.0f, 360.0f);
        a.Add(x, y, 0.01f * (x - 320.0f), rng.uniform(-1.0f, 1.0f));
        b.Add(y * 1.7f, x * 0.5f, -2.0f, 0.02f * (y - 180.0f));
    }
    cv::Mat results[2];
    cv::Mat* pResults[] = {&results[0], &results[1]};
    const cv::Point2f* features[] = {a.features.data(), b.features.data()};
    const cv::Point2f* tracks[] = {a.tracks.data(), b.tracks.data()};
    const uint32_t counts[] = {static_cast<uint32_t>(a.features.size()), static_cast<uint32_t>(b.features.size())};
    CalcOpticalFlowFeaturePointGrid(pResults, features, tracks, counts, 2, a.resultSize, a.frameSize, &a.settings);
    EXPECT_TRUE(SameBytes(results[0], a.Run()));
    EXPECT_TRUE(SameBytes(results[1], b.Run()));
    EXPECT_FALSE(SameBytes(results[0], results[1]));
}

TEST_F(FeaturePointGridFlowTest, ArrayFormRefusalsAndAFailingElement) {
    GridCase g;
    g.Add(10, 10, 1, 1);
    cv::Mat results[2];
    cv::Mat* pResults[] = {&results[0], &results[1]};
    const cv::Point2f* features[] = {g.features.data(), nullptr};  // element 1 fails
    const cv::Point2f* tracks[] = {g.tracks.data(), g.tracks.data()};
    const uint32_t counts[] = {1, 1};
    auto call = [&](cv::Mat* const* r, const cv::Point2f* const* f, const cv::Point2f* const* t, const uint32_t* n,
                    int32_t count, const GridFlowSettings* s) {
        return Thrown([&] { CalcOpticalFlowFeaturePointGrid(r, f, t, n, count, g.resultSize, g.frameSize, s); });
    };
    using Result = std::pair<HRESULT, std::string>;
    EXPECT_EQ(call(nullptr, features, tracks, counts, 2, &g.settings), Result(E_POINTER, "pResultFlow"));
    EXPECT_EQ(call(pResults, nullptr, tracks, counts, 2, &g.settings), Result(E_POINTER, "pFeaturesPoints"));
    EXPECT_EQ(call(pResults, features, nullptr, counts, 2, &g.settings), Result(E_POINTER, "pTrackPoints"));
    EXPECT_EQ(call(pResults, features, tracks, nullptr, 2, &g.settings), Result(E_POINTER, "pointCount"));
    EXPECT_EQ(call(pResults, features, tracks, counts, 0, &g.settings), Result(E_INVALIDARG, "elementCount"));
    EXPECT_EQ(call(pResults, features, tracks, counts, 2, nullptr), Result(E_POINTER, "settings"));
    // The failing element's own status, with the job's text.
    EXPECT_EQ(call(pResults, features, tracks, counts, 2, &g.settings),
              Result(E_POINTER, "Perform CalcOpticalFlowFeaturePointGrid"));
    // Without the failing element the call goes through.
    EXPECT_EQ(call(pResults, features, tracks, counts, 1, &g.settings).first, S_OK);
    EXPECT_EQ(results[0].size(), cv::Size(256, 144));
}

}  // namespace
