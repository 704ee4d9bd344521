// Quality figures of the stabilisation benchmark: motion fit, centre PSNR, frequency shares.
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "BenchTest.h"
#include "bench/stab/QualityMetrics.h"
#include "kit/ShakyClip.h"

using namespace QuillaneBench;
using namespace QuillaneKit;

namespace {

constexpr double kPi = 3.14159265358979323846;

class BenchQualityMetricsTest : public BenchTest {};

cv::Mat Grey(const cv::Mat& bgra) {
    cv::Mat g;
    cv::cvtColor(bgra, g, cv::COLOR_BGRA2GRAY);
    return g;
}

// A view of `still` of the given size whose centre moved by (dx, dy), turned by `angle` and
// scaled by `scale` relative to the plain centred view.
cv::Mat View(const cv::Mat& still, cv::Size size, double dx, double dy, double angle, double scale) {
    const double c = scale * std::cos(angle), s = scale * std::sin(angle);
    const double sx = 0.5 * (still.cols - 1), sy = 0.5 * (still.rows - 1);
    const double tx = 0.5 * (size.width - 1) + dx, ty = 0.5 * (size.height - 1) + dy;
    const cv::Matx23d m(c, -s, tx - (c * sx - s * sy), s, c, ty - (s * sx + c * sy));
    cv::Mat out;
    cv::warpAffine(still, out, m, size, cv::INTER_CUBIC, cv::BORDER_REPLICATE);
    return out;
}

TEST_F(BenchQualityMetricsTest, FrameMotionRecoversKnownSimilarity) {
    const cv::Mat still = Grey(MakeTexturedStill(1500, 900, 11));
    struct Case {
        cv::Size size;
        int trackWidth;
        double dx, dy, angleDeg, scale;
    } cases[] = {
        {{640, 360}, 960, 0.0, 0.0, 0.0, 1.0},    {{640, 360}, 960, 3.25, -1.5, 0.0, 1.0},
        {{640, 360}, 960, -14.0, 9.0, 0.0, 1.0},  {{640, 360}, 960, 2.0, 1.0, 0.6, 1.0},
        {{640, 360}, 960, 0.0, 0.0, -0.9, 1.0},   {{640, 360}, 960, 1.0, -2.0, 0.0, 1.05},
        {{1280, 720}, 640, 6.5, -4.0, 0.3, 1.0},  // tracked at half size, reported at full size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " d=(" << c.dx << ", " << c.dy << ") angle " << c.angleDeg
                                        << " scale " << c.scale);
        const cv::Mat from = View(still, c.size, 0, 0, 0, 1);
        const cv::Mat to = View(still, c.size, c.dx, c.dy, c.angleDeg * kPi / 180, c.scale);
        MotionOptions options;
        options.TrackWidth = c.trackWidth;
        const FrameMotion m = EstimateFrameMotion(from, to, options);
        ASSERT_TRUE(m.Valid);
        const double pixel = static_cast<double>(c.size.width) / std::min(c.size.width, c.trackWidth);
        EXPECT_NEAR(m.Dx, c.dx, 0.1 * pixel);
        EXPECT_NEAR(m.Dy, c.dy, 0.1 * pixel);
        EXPECT_NEAR(m.Angle * 180 / kPi, c.angleDeg, 0.02);
        EXPECT_NEAR(m.Scale, c.scale, 0.002);
    }
}

// A picture defined everywhere: a sum of plane waves (wavelengths 8-60 px), seen through a
// view whose centre moved by (dx, dy) and turned by `angle`, sampled exactly (a resampled
// still would carry the resampler's own sub-pixel error, about 1/32 px).
cv::Mat WaveView(cv::Size size, double dx, double dy, double angle, uint64_t seed) {
    cv::RNG rng(seed);
    struct Wave {
        double kx, ky, phase, amplitude;
    };
    std::vector<Wave> waves(24);
    for (Wave& w : waves) {
        const double length = rng.uniform(8.0, 60.0), direction = rng.uniform(0.0, kPi);
        w = {2 * kPi / length * std::cos(direction), 2 * kPi / length * std::sin(direction), rng.uniform(0.0, 2 * kPi),
             rng.uniform(3.0, 9.0)};
    }
    const double cx = 0.5 * (size.width - 1), cy = 0.5 * (size.height - 1);
    const double c = std::cos(angle), s = std::sin(angle);
    cv::Mat out(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            // The picture point that the view shows at (x, y).
            const double u = x - cx - dx, v = y - cy - dy;
            const double px = c * u + s * v, py = -s * u + c * v;
            double value = 128.0;
            for (const Wave& w : waves) value += w.amplitude * std::sin(w.kx * px + w.ky * py + w.phase);
            out.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(value);
        }
    }
    return out;
}

// A nearly still camera: sub-pixel motion between two noisy frames, which the dense
// refinement resolves to about a hundredth of a pixel and a thousandth of a degree.
TEST_F(BenchQualityMetricsTest, DenseRefinementResolvesSubpixelMotionOfNoisyFrames) {
    const struct {
        double dx, dy, angleDeg;
    } cases[] = {{0.0, 0.0, 0.0}, {0.05, -0.03, 0.004}, {-0.12, 0.08, -0.01}, {0.3, 0.2, 0.02}, {3.25, -1.5, 0.3}};
    cv::RNG rng(7);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "d=(" << c.dx << ", " << c.dy << ") angle " << c.angleDeg);
        cv::Mat from = WaveView({640, 360}, 0, 0, 0, 5), to = WaveView({640, 360}, c.dx, c.dy, c.angleDeg * kPi / 180, 5);
        for (cv::Mat* frame : {&from, &to}) {
            cv::Mat noise(frame->size(), CV_16SC1);
            rng.fill(noise, cv::RNG::NORMAL, 0, 3);
            cv::Mat sum;
            cv::add(*frame, noise, sum, cv::noArray(), CV_16SC1);
            sum.convertTo(*frame, CV_8UC1);
        }
        MotionOptions options;
        const FrameMotion tracked = EstimateFrameMotion(from, to, options);
        options.Dense = true;
        const FrameMotion dense = EstimateFrameMotion(from, to, options);
        ASSERT_TRUE(tracked.Valid);
        ASSERT_TRUE(dense.Valid);
        EXPECT_FALSE(tracked.Dense);
        EXPECT_TRUE(dense.Dense);
        EXPECT_NEAR(dense.Dx, c.dx, 0.015);
        EXPECT_NEAR(dense.Dy, c.dy, 0.015);
        EXPECT_NEAR(dense.Angle * 180 / kPi, c.angleDeg, 0.002);
        EXPECT_DOUBLE_EQ(dense.Scale, tracked.Scale);
    }
}

TEST_F(BenchQualityMetricsTest, FrameMotionOfFeaturelessFramesIsInvalid) {
    const cv::Mat flat(240, 320, CV_8UC1, cv::Scalar(90));
    EXPECT_FALSE(EstimateFrameMotion(flat, flat).Valid);
}

TEST_F(BenchQualityMetricsTest, CentrePsnrMeasuresOnlyTheCentre) {
    const cv::Mat a = Grey(MakeTexturedStill(200, 100, 2));
    EXPECT_EQ(CentrePsnr(a, a, 0.7), 100.0);

    // A difference of 5 grey levels everywhere: 20 log10(255 / 5).
    cv::Mat low = cv::min(a, 250), high = low + 5;
    EXPECT_NEAR(CentrePsnr(low, high, 0.7), 20 * std::log10(255.0 / 5.0), 1e-9);

    // Changes confined to a border of 20 % are outside a 60 % centre crop but inside the whole frame.
    cv::Mat framed = a.clone();
    framed.rowRange(0, 20).setTo(0);
    framed.colRange(0, 40).setTo(255);
    EXPECT_EQ(CentrePsnr(a, framed, 0.6), 100.0);
    EXPECT_LT(CentrePsnr(a, framed, 1.0), 20.0);
}

TEST_F(BenchQualityMetricsTest, LowFrequencyShareSeparatesSlowFromFastMotion) {
    const int n = 120;
    std::vector<double> slow(n), alternating(n), noise(n), constant(n, 3.0);
    cv::RNG rng(5);
    for (int i = 0; i < n; ++i) {
        slow[i] = 4.0 * std::sin(2 * kPi * 2 * i / n + 0.3);
        alternating[i] = (i % 2) ? 1.0 : -1.0;
        noise[i] = rng.gaussian(1.0);
    }
    EXPECT_GT(LowFrequencyShare({slow}), 0.99);
    EXPECT_LT(LowFrequencyShare({alternating}), 0.01);
    EXPECT_LT(LowFrequencyShare({noise}), 0.25);
    EXPECT_EQ(LowFrequencyShare({constant}), 0.0);
    EXPECT_EQ(LowFrequencyShare({{1.0, 2.0, 3.0}}), 0.0);
    // Joint share: equal energy in a slow and a fast series gives one half.
    std::vector<double> slowUnit(n), fastUnit(n);
    for (int i = 0; i < n; ++i) {
        slowUnit[i] = std::sin(2 * kPi * 3 * i / n);
        fastUnit[i] = std::sin(2 * kPi * 40 * i / n);
    }
    EXPECT_NEAR(LowFrequencyShare({slowUnit, fastUnit}), 0.5, 1e-9);
}

TEST_F(BenchQualityMetricsTest, HighFrequencyRmsIgnoresIntendedMotion) {
    const int n = 200;
    std::vector<double> pan(n), shake(n), zero(n, 0.0);
    for (int i = 0; i < n; ++i) {
        pan[i] = 10.0 * std::sin(2 * kPi * i / n);
        shake[i] = pan[i] + ((i % 2) ? 1.5 : -1.5);
    }
    EXPECT_LT(HighFrequencyRms(pan, zero, 3.0), 0.04);
    EXPECT_NEAR(HighFrequencyRms(shake, zero, 3.0), 1.5, 0.04);
    EXPECT_NEAR(HighFrequencyRms(shake, shake, 3.0), 1.5 * std::sqrt(2.0), 0.06);

    const std::vector<double> one = GaussianLowPass({7.0}, 3.0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0], 7.0, 1e-12);
    // A straight line passes unchanged, ends included.
    std::vector<double> line(40);
    for (int i = 0; i < 40; ++i) line[static_cast<size_t>(i)] = 0.5 * i - 1.0;
    const std::vector<double> smoothed = GaussianLowPass(line, 4.0);
    for (size_t i = 0; i < line.size(); ++i) EXPECT_NEAR(smoothed[i], line[i], 1e-12);
}

// The residual shake is taken on the path the steps sum up to: a steady pan leaves none, a
// path that alternates between -a and +a leaves a, a single step of a leaves a step's worth.
TEST_F(BenchQualityMetricsTest, ResidualShakeMeasuresThePathNotItsSteps) {
    const int n = 120;
    std::vector<double> pan(n, 2.5), alternating(n), slow(n);
    for (int k = 0; k < n; ++k) {
        // path[k + 1] = +-a alternating: the steps are 2a and -2a after the first.
        alternating[static_cast<size_t>(k)] = k == 0 ? 0.8 : ((k % 2) ? -1.6 : 1.6);
        slow[static_cast<size_t>(k)] = 0.3 * std::cos(2 * kPi * k / n);  // a slow sine as the path
    }
    EXPECT_LT(PathResidualRms(pan, 5.0, 5), 1e-9);
    EXPECT_NEAR(PathResidualRms(alternating, 5.0, 5), 0.8, 0.01);
    // A sine of the path passes the low-pass times exp(-(w sigma)^2 / 2).
    const double w = 2 * kPi / n, amplitude = 0.3 / (2 * std::sin(w / 2));
    EXPECT_NEAR(PathResidualRms(slow, 5.0, 5), (1 - std::exp(-0.5 * w * w * 25)) * amplitude / std::sqrt(2.0), 0.005);
    // Jitter on the steps of a pan is the same jitter on the path.
    std::vector<double> shaky = alternating;
    for (double& v : shaky) v += 2.5;
    EXPECT_NEAR(PathResidualRms(shaky, 5.0, 5), 0.8, 0.01);
    // The cut ends are left out: a jump at the last point weighs less with them cut.
    std::vector<double> lastJump(n, 0.0);
    lastJump.back() = 30.0;
    EXPECT_LT(PathResidualRms(lastJump, 5.0, 5), 0.8 * PathResidualRms(lastJump, 5.0, 0));
    // Too short to cut: every point counts.
    EXPECT_EQ(PathResidualRms({1.0, -1.0, 1.0}, 5.0, 5), PathResidualRms({1.0, -1.0, 1.0}, 5.0, 0));
    EXPECT_EQ(PathResidualRms({}, 5.0, 5), 0.0);
}

TEST_F(BenchQualityMetricsTest, FiguresGiveResidualShakeAndJitterWithoutTheLastPair) {
    const int pairs = 90;
    std::vector<FrameMotion> motion(pairs);
    for (int k = 0; k < pairs; ++k) {
        FrameMotion& m = motion[static_cast<size_t>(k)];
        m.Valid = true;
        m.Dx = 1.0;                                     // a steady pan
        m.Dy = k == 0 ? 0.5 : ((k % 2) ? -1.0 : 1.0);   // y path alternates by 0.5
        m.Angle = (k % 2 ? -0.2 : 0.2) * kPi / 180;     // roll path alternates between 0 and 0.2 deg
    }
    motion.back().Dx = 40.0;  // a jump in the last pair
    const std::vector<double> psnr(pairs, 30.0);
    const QualityFigures f = FiguresFromSeries(motion, psnr, 640, 360);
    EXPECT_GT(f.Jitter, 2.0);
    EXPECT_NEAR(f.JitterTrimmed, HighFrequencyRms(std::vector<double>(pairs - 1, 1.0),
                                                  [&] {
                                                      std::vector<double> y;
                                                      for (int k = 0; k + 1 < pairs; ++k) y.push_back(motion[k].Dy);
                                                      return y;
                                                  }(),
                                                  3.0),
                1e-12);
    EXPECT_NEAR(f.ShakeY, 0.5, 0.01);
    EXPECT_NEAR(f.ShakeRoll, 0.1, 0.002);
    EXPECT_GT(f.ShakeX, 0.1);  // the last jump stays in: only the jitter figure leaves it out
}

TEST_F(BenchQualityMetricsTest, ZoomFiguresGiveTheCroppedArea) {
    const ZoomFigures z = SummariseZoom({1.0, 1.1, 1.25});
    EXPECT_EQ(z.Frames, 3);
    EXPECT_NEAR(z.Mean, 3.35 / 3, 1e-12);
    EXPECT_EQ(z.Worst, 1.25);
    EXPECT_NEAR(z.WorstCrop(), 1 - 1 / 1.5625, 1e-12);
    EXPECT_EQ(SummariseZoom({}).Frames, 0);
}

}  // namespace
