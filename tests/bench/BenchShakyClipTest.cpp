// The shaky-clip generator along a generated camera path: reproducible from its seed, jitter of the requested
// size, and pictures that move exactly as the known camera path says.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "BenchTest.h"
#include "bench/stab/QualityMetrics.h"
#include "kit/ShakyClip.h"

using namespace QuillaneBench;
using namespace QuillaneKit;

namespace {

constexpr double kPi = 3.14159265358979323846;

class BenchShakyClipTest : public BenchTest {};

ShakyClipParams Small(int frames, double jitter, uint32_t seed) {
    ShakyClipParams p;
    p.Width = 480;
    p.Height = 270;
    p.Frames = frames;
    p.JitterPx = jitter;
    p.Seed = seed;
    return p;
}

cv::Mat GreyFrame(const ShakyClip& clip, int frame) {
    cv::Mat bgra, grey;
    clip.RenderFrame(frame, &bgra);
    cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
    return grey;
}

TEST_F(BenchShakyClipTest, SameSeedSameClipOtherSeedOtherClip) {
    const ShakyClip a(Small(20, 5, 7)), b(Small(20, 5, 7)), c(Small(20, 5, 8));
    cv::Mat fa, fb, fc;
    a.RenderFrame(13, &fa);
    b.RenderFrame(13, &fb);
    c.RenderFrame(13, &fc);
    ASSERT_EQ(fa.type(), CV_8UC4);
    ASSERT_EQ(fa.size(), cv::Size(480, 270));
    EXPECT_EQ(cv::norm(fa, fb, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(fa, fc, cv::NORM_L1) / fa.total(), 10.0);
    EXPECT_EQ(a.Pose(13).X, b.Pose(13).X);
    EXPECT_NE(a.Pose(13).X, c.Pose(13).X);
    // Every view stays on the still: no replicated border in any corner of any frame.
    EXPECT_GE(a.Texture().cols, 480 + 2 * static_cast<int>(std::abs(a.Pose(13).X)));
}

TEST_F(BenchShakyClipTest, JitterHasTheRequestedSizeAndCorrelation) {
    struct Case {
        double sigma, correlation;
    } cases[] = {{6.0, 0.5}, {2.0, 0.0}, {4.0, 0.8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sigma " << c.sigma << " correlation " << c.correlation);
        ShakyClipParams p = Small(4000, c.sigma, 3);
        p.Width = p.Height = 64;
        p.JitterCorrelation = c.correlation;
        p.RollJitterDeg = 0.5;
        const ShakyClip clip(p);
        double sx = 0, sxx = 0, sxy = 0, srr = 0, maxSmoothStep = 0;
        for (int i = 0; i < p.Frames; ++i) {
            const CameraPose j = clip.JitterPose(i);
            sx += j.X;
            sxx += j.X * j.X;
            srr += j.Roll * j.Roll;
            if (i > 0) {
                sxy += j.X * clip.JitterPose(i - 1).X;
                maxSmoothStep = std::max(maxSmoothStep, std::abs(clip.SmoothPose(i).X - clip.SmoothPose(i - 1).X));
            }
        }
        const double n = p.Frames;
        EXPECT_NEAR(sx / n, 0.0, 0.15 * c.sigma);
        EXPECT_NEAR(std::sqrt(sxx / n), c.sigma, 0.1 * c.sigma);
        EXPECT_NEAR(sxy / sxx, c.correlation, 0.06);
        EXPECT_NEAR(std::sqrt(srr / n) * 180 / kPi, 0.5, 0.05);
        EXPECT_LT(maxSmoothStep, 0.05);  // the intended path moves slowly
    }
}

// The inter-frame motion measured on the pictures is the true camera motion, mirrored: the
// scene moves left when the camera looks further right.
TEST_F(BenchShakyClipTest, PicturesFollowTheCameraPath) {
    ShakyClipParams p = Small(12, 5, 21);
    p.Width = 640;
    p.Height = 360;
    p.RollJitterDeg = 0.4;
    const ShakyClip clip(p);
    cv::Mat previous = GreyFrame(clip, 0);
    for (int i = 1; i < p.Frames; ++i) {
        const cv::Mat next = GreyFrame(clip, i);
        const FrameMotion m = EstimateFrameMotion(previous, next);
        ASSERT_TRUE(m.Valid) << "pair " << i;
        const CameraPose a = clip.Pose(i - 1), b = clip.Pose(i);
        // Centre of frame i-1 sits at still offset a; in frame i it appears at R(-roll_b)(a - b).
        const double ex = std::cos(b.Roll) * (a.X - b.X) + std::sin(b.Roll) * (a.Y - b.Y);
        const double ey = -std::sin(b.Roll) * (a.X - b.X) + std::cos(b.Roll) * (a.Y - b.Y);
        EXPECT_NEAR(m.Dx, ex, 0.15) << "pair " << i;
        EXPECT_NEAR(m.Dy, ey, 0.15) << "pair " << i;
        EXPECT_NEAR(m.Angle, a.Roll - b.Roll, 0.0005) << "pair " << i;
        EXPECT_NEAR(m.Scale, 1.0, 0.002) << "pair " << i;
        previous = next;
    }
}

TEST_F(BenchShakyClipTest, FiguresTellASteadyClipFromAShakyOne) {
    QualityFigures figures[2];
    const double jitter[2] = {0.0, 6.0};
    for (int k = 0; k < 2; ++k) {
        ShakyClipParams p = Small(40, jitter[k], 4);
        p.Width = 384;
        p.Height = 216;
        p.RollJitterDeg = 0.0;
        p.PanPx = 3.0;  // slow against the jitter low-pass even over 40 frames
        p.SmoothRollDeg = 0.2;
        const ShakyClip clip(p);
        QualityMeter meter;
        for (int i = 0; i < p.Frames; ++i) meter.Add(GreyFrame(clip, i));
        figures[k] = meter.Figures();
        EXPECT_EQ(figures[k].Frames, 40);
        EXPECT_EQ(figures[k].FailedPairs, 0);
    }
    EXPECT_LT(figures[0].Jitter, 0.25);
    EXPECT_GT(figures[1].Jitter, 3.0);
    EXPECT_GT(figures[0].Stability, 0.9);
    EXPECT_LT(figures[1].Stability, 0.5);
    EXPECT_GT(figures[0].Itf, figures[1].Itf + 2.0);
}

double Rms(const std::vector<double>& x) {
    double mean = 0.0, sum = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double v : x) sum += (v - mean) * (v - mean);
    return std::sqrt(sum / static_cast<double>(x.size()));
}

double GreyDeviation(const ShakyClip& clip, int frame) {
    cv::Scalar mean, deviation;
    cv::meanStdDev(GreyFrame(clip, frame), mean, deviation);
    return deviation[0];
}

TEST_F(BenchShakyClipTest, NamedParameterSets) {
    for (const std::string& name : ShakyClipPresetNames()) EXPECT_TRUE(ShakyClipPreset(name, nullptr)) << name;
    ShakyClipParams p;
    p.Frames = 17;
    EXPECT_FALSE(ShakyClipPreset("tripod", &p));
    EXPECT_EQ(p.Frames, 17);  // left alone
    ASSERT_TRUE(ShakyClipPreset("shaky", &p));
    EXPECT_EQ(p.Frames, ShakyClipParams{}.Frames);
    EXPECT_EQ(p.JitterPx, ShakyClipParams{}.JitterPx);
    for (const char* name : {"steady", "handheld"}) {
        ASSERT_TRUE(ShakyClipPreset(name, &p));
        EXPECT_EQ(p.Width, 854) << name;
        EXPECT_EQ(p.Height, 480) << name;
    }
}

// The steady clip: a soft, low-contrast picture held still to a fraction of a pixel, then one
// second of pan to the right that is still moving at the last frame.
TEST_F(BenchShakyClipTest, SteadyClipHoldsStillThenPans) {
    ShakyClipParams p, shaky;
    ASSERT_TRUE(ShakyClipPreset("steady", &p));
    shaky = p;
    shaky.Look = TextureLook{};
    const ShakyClip clip(p), plain(shaky);
    const int n = p.Frames, pan = static_cast<int>(p.FrameRate * p.EndPanSeconds);
    std::vector<double> jx, jy, roll;
    for (int i = 0; i < n; ++i) {
        const CameraPose j = clip.JitterPose(i), s = clip.SmoothPose(i);
        jx.push_back(j.X);
        jy.push_back(j.Y);
        roll.push_back(j.Roll * 180 / kPi);
        if (i <= n - 1 - pan) {
            EXPECT_EQ(s.X, 0.0) << "frame " << i;
        } else {
            EXPECT_GT(s.X, clip.SmoothPose(i - 1).X) << "frame " << i;
        }
        EXPECT_EQ(s.Y, 0.0);
        EXPECT_EQ(s.Roll, 0.0);
    }
    EXPECT_LT(Rms(jx), 0.5);
    EXPECT_LT(Rms(jy), 0.5);
    EXPECT_LT(Rms(roll), 0.03);
    EXPECT_NEAR(clip.SmoothPose(n - 1).X, p.EndPanPx, 1e-9);
    // Full speed at the end, reached half-way through the pan.
    const double last = clip.SmoothPose(n - 1).X - clip.SmoothPose(n - 2).X;
    EXPECT_NEAR(clip.SmoothPose(n - 2).X - clip.SmoothPose(n - 3).X, last, 1e-9);
    EXPECT_GT(last, 1.2 * p.EndPanPx / pan);
    // The look softens the picture against the same clip without it.
    EXPECT_LT(GreyDeviation(clip, 0), 0.6 * GreyDeviation(plain, 0));
}

// The hand-held clip's intended path wanders slowly: its size is the requested RMS, it moves
// little from frame to frame against that size, and other seeds wander elsewhere.
TEST_F(BenchShakyClipTest, HandheldClipWandersSlowly) {
    ShakyClipParams p;
    ASSERT_TRUE(ShakyClipPreset("handheld", &p));
    const ShakyClip clip(p);
    ShakyClipParams q = p;
    q.Seed = p.Seed + 1;
    const ShakyClip other(q);
    std::vector<double> x, y, roll, step, fast;
    double apart = 0.0;
    for (int i = 0; i < p.Frames; ++i) {
        const CameraPose s = clip.SmoothPose(i);
        x.push_back(s.X);
        y.push_back(s.Y);
        roll.push_back(s.Roll * 180 / kPi);
        if (i > 0) step.push_back(s.X - clip.SmoothPose(i - 1).X);
        apart = std::max(apart, std::abs(s.X - other.SmoothPose(i).X));
    }
    EXPECT_NEAR(Rms(x), p.PanPx, 1e-9);
    EXPECT_NEAR(Rms(y), 0.5 * p.PanPx, 1e-9);
    EXPECT_NEAR(Rms(roll), p.SmoothRollDeg, 1e-9);
    EXPECT_LT(Rms(step), 0.15 * p.PanPx);
    // A 3-frame low-pass leaves a few percent of it, less than half of what it leaves of the shake.
    std::vector<double> shakeStep;
    for (int i = 1; i < p.Frames; ++i) shakeStep.push_back(clip.JitterPose(i).X - clip.JitterPose(i - 1).X);
    EXPECT_LT(PathResidualRms(step, 3.0, 10), 0.03 * p.PanPx);
    EXPECT_LT(PathResidualRms(step, 3.0, 10), 0.5 * PathResidualRms(shakeStep, 3.0, 10));
    EXPECT_GT(apart, 0.5 * p.PanPx);
    // And the pictures still follow the whole pose.
    const FrameMotion m = EstimateFrameMotion(GreyFrame(clip, 100), GreyFrame(clip, 101));
    ASSERT_TRUE(m.Valid);
    const CameraPose a = clip.Pose(100), b = clip.Pose(101);
    EXPECT_NEAR(m.Dx, std::cos(b.Roll) * (a.X - b.X) + std::sin(b.Roll) * (a.Y - b.Y), 0.2);
    EXPECT_NEAR(m.Angle, a.Roll - b.Roll, 0.001);
}

// Measuring several pairs at once changes nothing but the speed.
TEST_F(BenchShakyClipTest, ParallelMeasuringGivesTheSameFigures) {
    ShakyClipParams p = Small(16, 5, 9);
    p.Width = 320;
    p.Height = 180;
    const ShakyClip clip(p);
    QualityOptions serial, parallel;
    parallel.Threads = 4;
    QualityMeter a(serial), b(parallel);
    ZoomMeter za(serial.Motion, 1), zb(parallel.Motion, 4);
    cv::Mat previous;
    for (int i = 0; i < p.Frames; ++i) {
        const cv::Mat grey = GreyFrame(clip, i);
        a.Add(grey);
        b.Add(grey);
        if (i > 0) {
            za.Add(previous, grey);
            zb.Add(previous, grey);
        }
        previous = grey;
    }
    const std::vector<FrameMotion>& ma = a.Motions();
    const std::vector<FrameMotion>& mb = b.Motions();
    ASSERT_EQ(ma.size(), 15u);
    ASSERT_EQ(mb.size(), 15u);
    for (size_t i = 0; i < ma.size(); ++i) {
        EXPECT_EQ(ma[i].Dx, mb[i].Dx) << "pair " << i;
        EXPECT_EQ(ma[i].Angle, mb[i].Angle) << "pair " << i;
    }
    EXPECT_EQ(a.Figures().Itf, b.Figures().Itf);
    EXPECT_EQ(za.Figures().Mean, zb.Figures().Mean);
    EXPECT_EQ(za.Figures().Frames, 15);
}

}  // namespace
