// Feature selection: the contrast stretch, the own corner detector and its spacing, the
// library corner finder, and the usable circle of a distorting lens.
#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "kit/ShakyClip.h"
#include "TessaryTest.h"
#include "sdk/analysis/FeatureSelect.h"
#include "sdk/Profiles.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;

namespace {

class FeatureSelectTest : public TessaryTest {};

TEST_F(FeatureSelectTest, StretchLumaPivotsOnTheRmsValue) {
    // Flat map: mean = rms = 100, the largest gain (1.875) leaves the value where it is.
    cv::Mat flat(40, 30, CV_8UC1, cv::Scalar(100));
    StretchLuma(flat);
    EXPECT_EQ(cv::countNonZero(flat != 100), 0);

    // Half 50, half 150: mean 100, rms (int) sqrt(12500) = 111, gain 480 * (100 - 111) +
    // 122880 = 117600: 50 -> 111 + trunc(-61 * 117600 / 65536) = 2, 150 -> 111 + 69 = 180.
    cv::Mat two(40, 30, CV_8UC1, cv::Scalar(50));
    two.rowRange(20, 40).setTo(150);
    StretchLuma(two);
    EXPECT_EQ(two.at<uint8_t>(0, 0), 2);
    EXPECT_EQ(two.at<uint8_t>(39, 29), 180);

    // The table clamps: far below the pivot gives 0, far above 255.
    cv::Mat spread(10, 10, CV_8UC1, cv::Scalar(128));
    spread.at<uint8_t>(0, 0) = 0;
    spread.at<uint8_t>(0, 1) = 1;
    spread.at<uint8_t>(9, 9) = 255;
    StretchLuma(spread);
    EXPECT_EQ(spread.at<uint8_t>(0, 0), 0);
    EXPECT_EQ(spread.at<uint8_t>(0, 1), 0);
    EXPECT_EQ(spread.at<uint8_t>(9, 9), 255);
}

TEST_F(FeatureSelectTest, FlatMapsHaveNoCorners) {
    for (bool library : {false, true}) {
        cv::Mat flat(120, 160, CV_8UC1, cv::Scalar(90));
        SelectParams params;
        params.UseOpenCvCorners = library;
        std::vector<cv::Point2f> corners(5, cv::Point2f(1, 1));
        SelectFeatures(flat, params, corners);
        EXPECT_TRUE(corners.empty()) << library;
    }
}

TEST_F(FeatureSelectTest, SpacingFollowsTheMapSize) {
    const struct {
        int32_t w, h, spacing;
    } cases[] = {{960, 540, 8}, {320, 240, 4}, {1920, 1080, 17}, {365, 365, 4}, {100, 100, 2}, {8, 8, 2}};
    for (const auto& c : cases) EXPECT_EQ(CornerSpacing(c.w, c.h), c.spacing) << c.w << "x" << c.h;
}

// The own detector finds the junctions of a checkerboard whose junctions lie on pixel
// centres (the rows and columns between the squares are mid-grey), one corner each.
TEST_F(FeatureSelectTest, DetectorFindsCheckerboardCorners) {
    constexpr int32_t kPitch = 12;
    auto sign = [](int32_t v) { return v % kPitch == 0 ? 0 : ((v / kPitch) % 2 ? -1 : 1); };
    cv::Mat board(168, 240, CV_8UC1);
    for (int32_t y = 0; y < board.rows; ++y) {
        for (int32_t x = 0; x < board.cols; ++x) {
            board.at<uint8_t>(y, x) = static_cast<uint8_t>(128 + 100 * sign(x) * sign(y));
        }
    }
    std::vector<cv::Point2f> corners(kMaxCorners);
    const int32_t n = DetectCorners(board.data, static_cast<ptrdiff_t>(board.step[0]), board.cols, board.rows,
                                    corners.data(), kMaxCorners);
    corners.resize(static_cast<size_t>(n));
    // Every junction farther than the spacing from the border is found exactly once.
    const int32_t u = CornerSpacing(board.cols, board.rows);
    int32_t junctions = 0;
    for (int32_t y = kPitch; y < board.rows; y += kPitch) {
        for (int32_t x = kPitch; x < board.cols; x += kPitch) {
            if (x < u || y < u || x >= board.cols - u || y >= board.rows - u) continue;
            ++junctions;
            EXPECT_EQ(std::count(corners.begin(), corners.end(), cv::Point2f(x, y)), 1) << x << "," << y;
        }
    }
    EXPECT_EQ(n, junctions);
}

// The detector computes its response in strips of rows; it must equal the response built
// plane by plane: gradient products of luma / 255 (0 on the outermost rows and columns),
// each blurred with variance 0.3, the Harris measure with k 0.04, blurred with variance 0.7.
TEST_F(FeatureSelectTest, StripResponseEqualsThePlaneByPlaneResponse) {
    const cv::Mat texture = QuillaneKit::MakeTexture(cv::Size(240, 180), 21);
    CornerDetector detector;
    const cv::Size sizes[] = {{7, 7}, {9, 8}, {50, 33}, {31, 64}, {64, 65}, {240, 100}, {97, 180}};
    for (const cv::Size& size : sizes) {
        const cv::Mat map = texture(cv::Rect(cv::Point(0, 0), size)).clone();
        cv::Mat luma;
        map.convertTo(luma, CV_32F, 1.0 / 255.0);
        cv::Mat A(size, CV_32F, cv::Scalar(0)), B = A.clone(), C = A.clone();
        for (int32_t y = 1; y < size.height - 1; ++y) {
            for (int32_t x = 1; x < size.width - 1; ++x) {
                const float ix = luma.at<float>(y, x + 1) - luma.at<float>(y, x - 1);
                const float iy = luma.at<float>(y + 1, x) - luma.at<float>(y - 1, x);
                A.at<float>(y, x) = ix * ix;
                B.at<float>(y, x) = iy * iy;
                C.at<float>(y, x) = ix * iy;
            }
        }
        cv::Mat As, Bs, Cs, expected;
        GaussianBlur7(A, As, 0.3f);
        GaussianBlur7(B, Bs, 0.3f);
        GaussianBlur7(C, Cs, 0.3f);
        const cv::Mat trace = As + Bs;
        const cv::Mat measure = As.mul(Bs) - Cs.mul(Cs) - 0.04f * trace.mul(trace);
        GaussianBlur7(measure, expected, 0.7f);

        std::vector<cv::Point2f> corners(kMaxCorners);
        detector.Detect(map.data, static_cast<ptrdiff_t>(map.step[0]), size.width, size.height, corners.data(),
                        kMaxCorners);
        ASSERT_EQ(detector.Response().size(), size);
        double peak = 0.0;
        cv::minMaxLoc(cv::abs(expected), nullptr, &peak);
        EXPECT_LE(cv::norm(detector.Response(), expected, cv::NORM_INF), 1e-6 * std::max(peak, 1e-3))
            << size.width << "x" << size.height;
    }
}

// The corners by the plain rule, from the detector's response: a pass with window radius u
// keeps, in raster order over [u, w-u) x [u, h-u), the pixels above the adaptive threshold
// (0.4 rms of the band, at most 0.0009) and the fixed one that no pixel of their window
// exceeds; above 4 maxCorners only those over a quarter of the mean stay, then the strongest.
// The windows shrink to 3 while 100 or fewer are found, then the fixed threshold comes down by
// quarters to a thousandth of the peak and the windows are tried again.
std::vector<cv::Point2f> PlainRuleCorners(const cv::Mat& R, int32_t maxCorners, int32_t* lowered) {
    struct Item {
        int32_t x, y;
        float r;
    };
    const int32_t w = R.cols, h = R.rows;
    std::vector<Item> items;
    auto pass = [&](int32_t u, float minResponse) {
        items.clear();
        if (w <= 2 * u || h <= 2 * u) return;
        double sumSquares = 0.0;
        for (int32_t y = u; y < h - u; ++y) {
            for (int32_t x = u; x < w - u; ++x) sumSquares += static_cast<double>(R.at<float>(y, x)) * R.at<float>(y, x);
        }
        const double n = static_cast<double>(w - 2 * u) * (h - 2 * u);
        const float threshold = static_cast<float>(std::min(0.4 * std::sqrt(sumSquares / (n + 1.0)), 0.0009));
        for (int32_t y = u; y < h - u; ++y) {
            for (int32_t x = u; x < w - u; ++x) {
                const float v = R.at<float>(y, x);
                if (!(v > minResponse && v >= threshold)) continue;
                bool top = true;
                for (int32_t dy = -u; dy <= u && top; ++dy) {
                    for (int32_t dx = -u; dx <= u && top; ++dx) top = !(R.at<float>(y + dy, x + dx) > v);
                }
                if (top) items.push_back({x, y, v});
            }
        }
        if (items.size() > 4 * static_cast<size_t>(maxCorners)) {
            double sum = 0.0;
            for (const Item& i : items) sum += i.r;
            const float limit = static_cast<float>(0.25 * sum / static_cast<double>(items.size()));
            std::erase_if(items, [&](const Item& i) { return !(i.r > limit); });
        }
        if (items.size() > static_cast<size_t>(maxCorners)) {
            std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.r > b.r; });
            items.resize(static_cast<size_t>(maxCorners));
        }
    };
    double peak = 0.0;
    cv::minMaxLoc(R, nullptr, &peak);
    const float lowest = std::max(1e-8f, 0.001f * static_cast<float>(peak));
    *lowered = -1;
    for (float minResponse = 0.0008f;; minResponse = std::max(minResponse * 0.25f, lowest)) {
        ++*lowered;
        bool enough = false;
        int32_t u = CornerSpacing(w, h);
        do {
            pass(u, minResponse);
            enough = items.size() > 100;
        } while (!enough && --u >= 3);
        if (enough || minResponse <= lowest) break;
    }
    std::vector<cv::Point2f> corners;
    for (const Item& i : items) corners.emplace_back(static_cast<float>(i.x), static_cast<float>(i.y));
    return corners;
}

// Sharp, soft, motion-blurred, low-contrast and noisy maps (the soft ones lower the threshold
// and shrink the windows), at sizes whose first window radius is 2, 3 and 6: the detector
// finds exactly the corners of the plain rule, with one detector reused from map to map.
TEST_F(FeatureSelectTest, DetectorFindsThePlainRulesCorners) {
    CornerDetector detector;
    int32_t mostLowered = 0;
    const struct {
        cv::Size size;
        double blur;    // Gaussian sigma
        int32_t smear;  // length of a horizontal motion blur
        double contrast;
        double noise;
        int32_t maxCorners;
    } cases[] = {{{640, 360}, 0.0, 0, 1.0, 0.0, kMaxCorners}, {{640, 360}, 0.0, 15, 1.0, 2.0, kMaxCorners},
                 {{640, 360}, 3.0, 9, 0.15, 1.0, kMaxCorners}, {{320, 180}, 6.0, 0, 0.05, 0.0, kMaxCorners},
                 {{320, 180}, 0.0, 0, 1.0, 8.0, 40},           {{120, 100}, 1.5, 5, 0.5, 1.0, kMaxCorners}};
    for (const auto& c : cases) {
        cv::Mat map = QuillaneKit::MakeTexture(c.size, 7);
        if (c.blur > 0) cv::GaussianBlur(map, map, cv::Size(), c.blur);
        if (c.smear > 0) cv::blur(map, map, cv::Size(c.smear, 1));
        cv::Mat noise(c.size, CV_32F);
        cv::randn(noise, 0.0, c.noise);
        map.convertTo(map, CV_32F, c.contrast, 128.0 * (1.0 - c.contrast));
        cv::Mat(map + noise).convertTo(map, CV_8U);
        std::vector<cv::Point2f> corners(static_cast<size_t>(c.maxCorners));
        const int32_t n = detector.Detect(map.data, static_cast<ptrdiff_t>(map.step[0]), map.cols, map.rows,
                                          corners.data(), c.maxCorners);
        corners.resize(static_cast<size_t>(n));
        int32_t lowered = 0;
        EXPECT_EQ(corners, PlainRuleCorners(detector.Response(), c.maxCorners, &lowered))
            << c.size.width << "x" << c.size.height << " blur " << c.blur << " smear " << c.smear << " contrast "
            << c.contrast << " noise " << c.noise;
        mostLowered = std::max(mostLowered, lowered);
    }
    EXPECT_GE(mostLowered, 2);  // the soft maps needed the lowered thresholds
}

TEST_F(FeatureSelectTest, CornerCountIsCapped) {
    const cv::Mat texture = QuillaneKit::MakeTexture(cv::Size(320, 240), 3);
    for (bool library : {false, true}) {
        SelectParams params;
        params.UseOpenCvCorners = library;
        params.StretchLuma = false;
        cv::Mat map = texture.clone();
        std::vector<cv::Point2f> all;
        SelectFeatures(map, params, all);
        ASSERT_GT(all.size(), 100u) << library;
        params.MaxCorners = 50;
        std::vector<cv::Point2f> strongest;
        SelectFeatures(map, params, strongest);
        EXPECT_EQ(strongest.size(), 50u) << library;
    }
}

// Corners outside sqrt(0.9) of the half-diagonal go when the lens distorts: on a 960 x 540
// map the radius about (480, 270) is sqrt(0.9 * (480^2 + 270^2)) = 522.5.
TEST_F(FeatureSelectTest, DistortingLensesLimitCornersToTheirUsableCircle) {
    const std::vector<cv::Point2f> input = {{480 + 522.0f, 270}, {480 - 523.0f, 270}, {480, 270}, {0, 0}, {959, 539}};
    std::vector<cv::Point2f> corners = input;
    ApplyRadialLimit(corners, 960, 540);
    EXPECT_EQ(corners, (std::vector<cv::Point2f>{{480 + 522.0f, 270}, {480, 270}}));

    T_CameraIntrinsic lens = kDefaultCameraIntrinsic;
    const struct {
        double k0;
        uint32_t projection;
        bool limited;
    } cases[] = {{0.1, 1, true}, {-0.1, 2, true}, {2e-6, 1, true}, {1e-6, 1, false}, {0.0, 1, false}, {0.1, 0, false}};
    for (const auto& c : cases) {
        lens.K[0] = c.k0;
        lens.Projection = c.projection;
        EXPECT_EQ(HasLensDistortion(lens), c.limited) << c.k0 << " " << c.projection;
    }
}

}  // namespace
