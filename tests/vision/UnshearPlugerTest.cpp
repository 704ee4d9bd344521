// The rolling-shutter flow combiner and its point form: the closed form for uniform motion,
// scaling to the result size, the checks, and samples without a finite displacement.
#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "FillTestSupport.h"
#include "vision/UnshearPluger.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;
using namespace FillTesting;

namespace {

class UnshearPlugerTest : public FillTest {};

using Result = std::pair<HRESULT, std::string>;

cv::Mat Uniform(int rows, int cols, float u, float v) { return cv::Mat(rows, cols, CV_32FC2, cv::Scalar(u, v)); }

cv::Mat Combine(const cv::Mat& backward, const cv::Mat& forward, int width, int height, float s, float c) {
    const int32_t size[2] = {width, height};
    cv::Mat result;
    UnshearPluger(&result, backward, forward, size, s, c);
    return result;
}

bool AllFinite(const cv::Mat& m) { return cv::checkRange(m, true, nullptr, -1e30, 1e30); }

// ---------------------------------------------------------------------------------------
// UnshearPluger.

TEST_F(UnshearPlugerTest, ZeroFlowsGiveZeroFlowOfTheResultSize) {
    for (const cv::Size size : {cv::Size(640, 360), cv::Size(320, 180), cv::Size(1280, 720), cv::Size(7, 3)}) {
        SCOPED_TRACE(size);
        const cv::Mat zero = Uniform(360, 640, 0, 0);
        const cv::Mat r = Combine(zero, zero, size.width, size.height, 1.0f, 360.0f);
        ASSERT_EQ(r.type(), CV_32FC2);
        ASSERT_EQ(r.size(), size);
        EXPECT_EQ(cv::countNonZero(r.reshape(1) != 0), 0);
    }
}

// Uniform horizontal motion U (F = (U, 0), B = (-U, 0)) moves row y by U (0.5 - s y / c); the
// result is its negation, row by row after the fill. Exact samples lie on every 2nd row from
// row 4 to rows - 6 and land between columns 0 and cols - 9; the fill continues them linearly
// between the samples, so inside rows 4 .. rows - 8 and columns 8 .. cols - 17 every row is
// within 0.01 px of the closed form. The margins are continued from the fill's coarse levels
// (blocks of up to 16 rows of one value): there the tolerance is 0.1 U.
TEST_F(UnshearPlugerTest, UniformHorizontalMotionFollowsTheClosedForm) {
    const int rows = 360, cols = 640;
    const float U = 8.0f, s = 1.0f, c = 360.0f;
    const cv::Mat r = Combine(Uniform(rows, cols, -U, 0), Uniform(rows, cols, U, 0), cols, rows, s, c);
    ASSERT_EQ(r.size(), cv::Size(cols, rows));
    for (int y = 0; y < rows; ++y) {
        const float expected = -U * (0.5f - s * static_cast<float>(y) / c);
        const bool innerRow = y >= 4 && y <= rows - 8;
        for (int x = 0; x < cols; ++x) {
            const bool inner = innerRow && x >= 8 && x <= cols - 17;
            const cv::Vec2f v = r.at<cv::Vec2f>(y, x);
            ASSERT_NEAR(v[0], expected, inner ? 0.01f : 0.1f * U) << "row " << y << ", column " << x;
            ASSERT_NEAR(v[1], 0.0f, 1e-6f) << "row " << y << ", column " << x;
        }
    }
    // Row c / 2s stays in place.
    for (int x = 8; x <= cols - 17; x += 37) EXPECT_NEAR(r.at<cv::Vec2f>(180, x)[0], 0.0f, 0.01f);
}

// Uniform vertical motion V (F = (0, V), B = (0, -V)) moves row y by
// dy(y) = 0.5 V (c - 2 s y) / (c + s V), up to 18 rows here: samples land in other bands' rows.
// The result at target row t points back to the source row y = t + W(t), whose landing point
// y + dy(y) lies within [t, t + 1) (the target is truncated to whole rows), give or take 0.1 row
// of the fill, wherever targets landed densely (rows 24 .. 334, columns 8 .. cols - 17).
TEST_F(UnshearPlugerTest, VerticalMotionWritesAcrossBands) {
    const int rows = 360, cols = 640;
    const float V = 40.0f, s = 1.0f, c = 360.0f;
    const cv::Mat r = Combine(Uniform(rows, cols, 0, -V), Uniform(rows, cols, 0, V), cols, rows, s, c);
    for (int t = 24; t <= 334; ++t) {
        for (int x = 8; x <= cols - 17; ++x) {
            const cv::Vec2f v = r.at<cv::Vec2f>(t, x);
            const float y = static_cast<float>(t) + v[1];
            const float dy = 0.5f * V * (c - 2.0f * s * y) / (c + s * V);
            // A sample's target is its landing point truncated to whole rows: 0 <= landing - t < 1.
            ASSERT_GE(y + dy - static_cast<float>(t), -0.1f) << "row " << t << ", column " << x;
            ASSERT_LT(y + dy - static_cast<float>(t), 1.0f) << "row " << t << ", column " << x;
            ASSERT_NEAR(v[0], 0.0f, 1e-5f) << "row " << t << ", column " << x;
        }
    }
}

// Flows of 640 x 360 into 1280 x 720: the samples' vectors are doubled before the
// nearest-neighbour resize, so each result pixel is twice the same-size result's pixel
// (x / 2, y / 2).
TEST_F(UnshearPlugerTest, LargerResultScalesTheVectors) {
    const int rows = 360, cols = 640;
    cv::Mat forward(rows, cols, CV_32FC2), backward(rows, cols, CV_32FC2);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            forward.at<cv::Vec2f>(y, x) = cv::Vec2f(3.0f + 0.004f * x, 0.5f - 0.002f * y);
            backward.at<cv::Vec2f>(y, x) = cv::Vec2f(-2.5f - 0.003f * y, -0.4f + 0.001f * x);
        }
    }
    const cv::Mat same = Combine(backward, forward, cols, rows, 1.0f, 400.0f);
    const cv::Mat large = Combine(backward, forward, 2 * cols, 2 * rows, 1.0f, 400.0f);
    ASSERT_EQ(large.size(), cv::Size(2 * cols, 2 * rows));
    EXPECT_GT(cv::norm(same, cv::NORM_INF), 1.0);
    double worst = 0.0;
    for (int y = 0; y < 2 * rows; ++y) {
        for (int x = 0; x < 2 * cols; ++x) {
            const cv::Vec2f expected = 2.0f * same.at<cv::Vec2f>(y / 2, x / 2);
            worst = std::max(worst, cv::norm(large.at<cv::Vec2f>(y, x) - expected));
        }
    }
    EXPECT_LE(worst, 1e-5);
}

// Flows that hold NaN or infinity, or make D = (Fv s + c)(Bv s - c) zero, have no finite
// sample there: those samples are skipped (in the sanitizer build float-to-int conversions are
// checked), and the result stays finite.
TEST_F(UnshearPlugerTest, SamplesWithoutFiniteDisplacementAreSkipped) {
    const int rows = 120, cols = 160;
    const float s = 1.0f, c = 120.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* what;
        cv::Mat backward, forward;
        bool allSkipped;
    };
    cv::Mat spotted = Uniform(rows, cols, 2.0f, 0.0f);
    for (int y = 0; y < rows; y += 3) {
        for (int x = 0; x < cols; x += 5) spotted.at<cv::Vec2f>(y, x) = cv::Vec2f((x & 1) ? nan : inf, nan);
    }
    const Row table[] = {
        {"D = 0 everywhere (Fv = -c / s)", Uniform(rows, cols, 0, 0), Uniform(rows, cols, 1.0f, -c / s), true},
        {"D = 0 everywhere (Bv = c / s)", Uniform(rows, cols, 3.0f, c / s), Uniform(rows, cols, 0, 0), true},
        {"NaN everywhere", Uniform(rows, cols, nan, nan), Uniform(rows, cols, 1, 1), true},
        {"infinite flows", Uniform(rows, cols, inf, -inf), Uniform(rows, cols, -inf, inf), true},
        {"huge finite flows: targets far outside", Uniform(rows, cols, 3e38f, 3e38f), Uniform(rows, cols, 1e38f, 0),
         true},
        {"NaN and infinity in spots", Uniform(rows, cols, -2.0f, 0.0f), spotted, false},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        const cv::Mat r = Combine(row.backward, row.forward, cols, rows, s, c);
        ASSERT_EQ(r.size(), cv::Size(cols, rows));
        EXPECT_TRUE(AllFinite(r));
        if (row.allSkipped) {
            EXPECT_EQ(cv::countNonZero(r.reshape(1) != 0), 0);
        }
    }
}

TEST_F(UnshearPlugerTest, RefusedArguments) {
    const cv::Mat flow = Uniform(40, 60, 1, 0);
    const int32_t size[2] = {60, 40};
    struct Row {
        const char* what;
        std::function<void(cv::Mat*)> call;
        Result expected;
    };
    const Row rows[] = {
        {"no result", [&](cv::Mat*) { UnshearPluger(nullptr, flow, flow, size, 1, 40); },
         {E_POINTER, "resultFlowMat"}},
        {"empty backward", [&](cv::Mat* r) { UnshearPluger(r, cv::Mat(), flow, size, 1, 40); },
         {E_POINTER, "backwardFlow"}},
        {"empty forward", [&](cv::Mat* r) { UnshearPluger(r, flow, cv::Mat(), size, 1, 40); },
         {E_POINTER, "forwardFlow"}},
        {"other rows", [&](cv::Mat* r) { UnshearPluger(r, Uniform(41, 60, 0, 0), flow, size, 1, 40); },
         {E_INVALIDARG, "backwardFlow and forwardFlow must have the same size"}},
        {"other columns", [&](cv::Mat* r) { UnshearPluger(r, flow, Uniform(40, 59, 0, 0), size, 1, 40); },
         {E_INVALIDARG, "backwardFlow and forwardFlow must have the same size"}},
        {"CV_32FC1",
         [&](cv::Mat* r) {
             const cv::Mat one(40, 60, CV_32FC1, cv::Scalar(0));
             UnshearPluger(r, one, one, size, 1, 40);
         },
         {E_INVALIDARG, "backwardFlow and forwardFlow must be 32FC2"}},
        {"CV_64FC2 forward",
         [&](cv::Mat* r) { UnshearPluger(r, flow, cv::Mat(40, 60, CV_64FC2, cv::Scalar(0, 0)), size, 1, 40); },
         {E_INVALIDARG, "backwardFlow and forwardFlow must be 32FC2"}},
        {"no result size", [&](cv::Mat* r) { UnshearPluger(r, flow, flow, nullptr, 1, 40); },
         {E_POINTER, "resultSize"}},
        {"result width 0",
         [&](cv::Mat* r) {
             const int32_t zero[2] = {0, 40};
             UnshearPluger(r, flow, flow, zero, 1, 40);
         },
         {E_INVALIDARG, "resultSize"}},
        {"result height -2",
         [&](cv::Mat* r) {
             const int32_t negative[2] = {60, -2};
             UnshearPluger(r, flow, flow, negative, 1, 40);
         },
         {E_INVALIDARG, "resultSize"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        cv::Mat result;
        EXPECT_EQ(Thrown([&] { row.call(&result); }), row.expected);
        EXPECT_TRUE(result.empty());
    }
}

// The result may be one of the flows.
TEST_F(UnshearPlugerTest, ResultMayBeAFlow) {
    const cv::Mat backward = Uniform(64, 96, -4.0f, 0.0f);
    cv::Mat forward = Uniform(64, 96, 4.0f, 0.0f);
    const cv::Mat expected = Combine(backward, forward, 96, 64, 1.0f, 64.0f);
    const int32_t size[2] = {96, 64};
    UnshearPluger(&forward, backward, forward, size, 1.0f, 64.0f);
    EXPECT_TRUE(SameBytes(forward, expected));
}

// ---------------------------------------------------------------------------------------
// UnshearDisplacement.

// Given the displacement that UnshearPluger computes for uniform motion (the closed forms
// above), UnshearDisplacement makes the same correction flow, at the flows' size and at twice
// it.
TEST_F(UnshearPlugerTest, AGivenDisplacementMakesThePlugersCorrection) {
    const int rows = 120, cols = 200;
    const float s = 1.0f, c = 120.0f;
    struct Case {
        const char* name;
        float u, v;
    };
    for (const Case m : {Case{"horizontal", 6.0f, 0.0f}, Case{"vertical", 0.0f, 10.0f}}) {
        cv::Mat displacement(rows, cols, CV_32FC2);
        for (int y = 0; y < rows; ++y) {
            const float fy = static_cast<float>(y);
            const float dx = m.u * (0.5f - s * fy / c);
            const float dy = 0.5f * m.v * (c - 2.0f * s * fy) / (c + s * m.v);
            displacement.row(y).setTo(cv::Scalar(dx, dy));
        }
        for (const int k : {1, 2}) {
            SCOPED_TRACE(std::string(m.name) + " x" + std::to_string(k));
            const int32_t size[2] = {k * cols, k * rows};
            cv::Mat given;
            UnshearDisplacement(&given, displacement, size);
            const cv::Mat expected =
                Combine(Uniform(rows, cols, -m.u, -m.v), Uniform(rows, cols, m.u, m.v), k * cols, k * rows, s, c);
            ASSERT_EQ(given.size(), expected.size());
            ASSERT_EQ(given.type(), CV_32FC2);
            EXPECT_GT(cv::norm(expected, cv::NORM_INF), 1.0);
            EXPECT_LE(cv::norm(given, expected, cv::NORM_INF), 1e-3);
        }
    }
    const int32_t size[2] = {cols, rows};
    const cv::Mat displacement = Uniform(rows, cols, 1, 0);
    const Result refused[] = {
        Thrown([&] { UnshearDisplacement(nullptr, displacement, size); }),
        Thrown([&] {
            cv::Mat r;
            UnshearDisplacement(&r, cv::Mat(), size);
        }),
        Thrown([&] {
            cv::Mat r;
            UnshearDisplacement(&r, cv::Mat(rows, cols, CV_32FC1, cv::Scalar(0)), size);
        }),
        Thrown([&] {
            cv::Mat r;
            UnshearDisplacement(&r, displacement, nullptr);
        }),
        Thrown([&] {
            cv::Mat r;
            const int32_t zero[2] = {0, rows};
            UnshearDisplacement(&r, displacement, zero);
        }),
    };
    EXPECT_EQ(refused[0], Result(E_POINTER, "resultFlowMat"));
    EXPECT_EQ(refused[1], Result(E_POINTER, "displacement"));
    EXPECT_EQ(refused[2], Result(E_INVALIDARG, "displacement must be 32FC2"));
    EXPECT_EQ(refused[3], Result(E_POINTER, "resultSize"));
    EXPECT_EQ(refused[4], Result(E_INVALIDARG, "resultSize"));
}

// ---------------------------------------------------------------------------------------
// UnshearPlugerPoints.

TEST_F(UnshearPlugerTest, PointsFollowTheRowTime) {
    const std::vector<cv::Point2f> pred = {{10, 20}, {300, 100}, {640, 359}, {0, 0}, {55.5f, 200}};
    std::vector<cv::Point2f> curr = {{14, 20}, {290, 100}, {641, 359}, {3, 0}, {60.25f, 200}};
    std::vector<cv::Point2f> out;
    // s = 0: the current points.
    UnshearPlugerPoints(&out, pred, curr, 0.0f, 360.0f);
    ASSERT_EQ(out.size(), curr.size());
    for (size_t i = 0; i < curr.size(); ++i) {
        EXPECT_FLOAT_EQ(out[i].x, curr[i].x);
        EXPECT_FLOAT_EQ(out[i].y, curr[i].y);
    }
    // Horizontal motion (py = y): x' = x - (s y / c)(x - px), y' = y.
    const float s = 0.8f, c = 360.0f;
    UnshearPlugerPoints(&out, pred, curr, s, c);
    for (size_t i = 0; i < curr.size(); ++i) {
        const float x = curr[i].x, y = curr[i].y, px = pred[i].x;
        EXPECT_NEAR(out[i].x, x - (s * y / c) * (x - px), 1e-4f) << i;
        EXPECT_FLOAT_EQ(out[i].y, y) << i;
    }
    // In place, and a longer predPoints: one result per current point.
    std::vector<cv::Point2f> longer = pred;
    longer.emplace_back(1, 1);
    const std::vector<cv::Point2f> copy = out;
    UnshearPlugerPoints(&curr, longer, curr, s, c);
    ASSERT_EQ(curr.size(), pred.size());
    for (size_t i = 0; i < curr.size(); ++i) EXPECT_EQ(curr[i], copy[i]) << i;
}

TEST_F(UnshearPlugerTest, PointRefusals) {
    const std::vector<cv::Point2f> three(3, cv::Point2f(1, 2)), two(2, cv::Point2f(1, 2));
    std::vector<cv::Point2f> out(5);
    cv::Point2f buffer[3];
    EXPECT_EQ(Thrown([&] { UnshearPlugerPoints(nullptr, three, three, 1, 10); }), Result(E_POINTER, "resultPoints"));
    // predPoints shorter than currPoints.
    EXPECT_EQ(Thrown([&] { UnshearPlugerPoints(&out, two, three, 1, 10); }), Result(E_INVALIDARG, "predPoints"));
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(Thrown([&] { UnshearPlugerPoints(buffer, three.data(), three.data(), -1, 1, 10); }),
              Result(E_INVALIDARG, "pointCount"));
    EXPECT_EQ(Thrown([&] { UnshearPlugerPoints(nullptr, three.data(), three.data(), 3, 1, 10); }),
              Result(E_POINTER, "resultPoints"));
    EXPECT_EQ(Thrown([&] { UnshearPlugerPoints(buffer, nullptr, three.data(), 3, 1, 10); }),
              Result(E_POINTER, "predPoints"));
    EXPECT_EQ(Thrown([&] { UnshearPlugerPoints(buffer, three.data(), nullptr, 3, 1, 10); }),
              Result(E_POINTER, "currPoints"));
    // A count of 0 does nothing; empty lists give an empty result.
    EXPECT_EQ(Thrown([&] { UnshearPlugerPoints(buffer, three.data(), three.data(), 0, 1, 10); }).first, S_OK);
    EXPECT_EQ(Thrown([&] { UnshearPlugerPoints(&out, {}, {}, 1, 10); }).first, S_OK);
    EXPECT_TRUE(out.empty());
}

}  // namespace
