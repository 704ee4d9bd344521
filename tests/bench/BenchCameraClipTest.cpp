// The camera-clip generator: reproducible from its seed, the pictures move as the known camera
// path says, the near layer moves NearParallax times as far, every effect (motion blur, the
// row-by-row readout, noise, the codec stand-in) shows where it should, and the named clips
// shake as their kinds say.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "BenchTest.h"
#include "bench/stab/QualityMetrics.h"
#include "kit/CameraClip.h"

using namespace QuillaneBench;
using namespace QuillaneKit;

namespace {

constexpr double kPi = 3.14159265358979323846;

class BenchCameraClipTest : public BenchTest {};

// A small clip with every effect off: sharp, global shutter, noise-free, one depth.
CameraClipParams Plain(CameraShake shake, uint32_t seed = 3) {
    CameraClipParams p;
    p.Width = 320;
    p.Height = 180;
    p.Frames = 30;
    p.Shake = shake;
    p.BlurSamples = 1;
    p.Readout = 0.0;
    p.ReadNoise = p.ShotNoise = 0.0;
    p.NearLayer = p.MovingObject = false;
    p.Seed = seed;
    return p;
}

// Horizontal shift of rows [y0, y1) from picture a to picture b (grey), by phase correlation.
double RowShift(const cv::Mat& a, const cv::Mat& b, int y0, int y1) {
    cv::Mat fa, fb;
    a.rowRange(y0, y1).convertTo(fa, CV_32F);
    b.rowRange(y0, y1).convertTo(fb, CV_32F);
    cv::Mat window;
    cv::createHanningWindow(window, fa.size(), CV_32F);
    return cv::phaseCorrelate(fa, fb, window).x;
}

// Energy of the picture's horizontal (dx 1) or vertical (dx 0) gradient.
double GradientEnergy(const cv::Mat& grey, int dx) {
    cv::Mat d;
    cv::Sobel(grey, d, CV_32F, dx, 1 - dx);
    return cv::norm(d, cv::NORM_L2SQR);
}

TEST_F(BenchCameraClipTest, SameSeedSameClipOtherSeedOtherClip) {
    CameraClipParams p = Plain(CameraShake::Handheld);
    p.NearLayer = p.MovingObject = true;
    p.ReadNoise = 2.0;
    const CameraClip a(p), b(p);
    p.Seed += 1;
    const CameraClip c(p);
    const cv::Mat fa = a.FrameBgra(7), fb = b.FrameBgra(7), fc = c.FrameBgra(7);
    ASSERT_EQ(fa.type(), CV_8UC4);
    ASSERT_EQ(fa.size(), cv::Size(320, 180));
    EXPECT_EQ(cv::norm(fa, fb, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(fa, fc, cv::NORM_L1) / fa.total(), 10.0);
    EXPECT_EQ(a.Pose(7).X, b.Pose(7).X);
    EXPECT_NE(a.Pose(7).X, c.Pose(7).X);
}

// The far layer's content moves between frames as the truth says, roll included.
TEST_F(BenchCameraClipTest, PicturesFollowTheCameraPath) {
    const CameraClip clip(Plain(CameraShake::Handheld, 5));
    const cv::Point2d centre(0.5 * (320 - 1), 0.5 * (180 - 1));
    cv::Mat previous = clip.FrameGrey(0);
    for (int i = 1; i < 12; ++i) {
        const cv::Mat next = clip.FrameGrey(i);
        const FrameMotion m = EstimateFrameMotion(previous, next);
        ASSERT_TRUE(m.Valid) << "pair " << i;
        const cv::Point2d moved = clip.FarPointMotion(i - 1, i, centre);
        EXPECT_NEAR(m.Dx, moved.x - centre.x, 0.2) << "pair " << i;
        EXPECT_NEAR(m.Dy, moved.y - centre.y, 0.2) << "pair " << i;
        EXPECT_NEAR(m.Angle, clip.Pose(i - 1).Roll - clip.Pose(i).Roll, 0.001) << "pair " << i;
        previous = next;
    }
}

// The bank along the bottom belongs to the near layer and moves NearParallax times as far as
// the camera's translation, the top of the picture with the far layer: each band moves as a
// point of its layer at the band's centre moves.
TEST_F(BenchCameraClipTest, NearLayerMovesWithParallax) {
    CameraClipParams p = Plain(CameraShake::Steady);
    p.Frames = 60;
    p.NearLayer = true;
    p.NearParallax = 1.75;
    const CameraClip clip(p);
    // Two frames far enough apart for the steady drift to move the picture a few pixels.
    const int a = 0, b = 59;
    const cv::Mat fa = clip.FrameGrey(a), fb = clip.FrameGrey(b);
    const cv::Point2d centre(0.5 * (320 - 1), 0.5 * (180 - 1));
    // Where a layer point seen at `at` in frame a lies in frame b, for a layer moving k times
    // the camera's translation.
    const auto moved = [&](cv::Point2d at, double k) {
        const CameraPose pa = clip.Pose(a), pb = clip.Pose(b);
        const cv::Point2d d = at - centre;
        const double lx = std::cos(pa.Roll) * d.x - std::sin(pa.Roll) * d.y + k * (pa.X - pb.X);
        const double ly = std::sin(pa.Roll) * d.x + std::cos(pa.Roll) * d.y + k * (pa.Y - pb.Y);
        return std::cos(pb.Roll) * lx + std::sin(pb.Roll) * ly + centre.x - at.x;
    };
    const cv::Point2d top(centre.x, 20.0), bottom(centre.x, 172.0);
    EXPECT_NEAR(moved(top, 1.0), clip.FarPointMotion(a, b, top).x - top.x, 1e-9);
    ASSERT_GT(std::abs(moved(top, 1.0)), 3.0);
    EXPECT_NEAR(RowShift(fa, fb, 0, 40), moved(top, 1.0), 0.3);
    EXPECT_NEAR(RowShift(fa, fb, 165, 180), moved(bottom, 1.75), 0.3);
}

// Motion blur along the motion, the rows read one after another, sensor noise and the codec
// stand-in, each against the same frame without it.
TEST_F(BenchCameraClipTest, CameraEffectsShowAgainstTheSharpFrame) {
    const CameraClipParams sharp = Plain(CameraShake::Handheld, 8);
    const CameraClip plain(sharp);
    // The frame where the camera moves fastest sideways against its vertical motion.
    int fastest = 1;
    double speed = 0.0;
    const auto velocity = [&](int i, double half, bool x) {
        const CameraPose after = plain.PoseAt((i + half) / 30.0), before = plain.PoseAt((i - half) / 30.0);
        return (x ? after.X - before.X : after.Y - before.Y) / (2.0 * half);
    };
    for (int i = 1; i < sharp.Frames - 1; ++i) {
        const double v = std::abs(velocity(i, 0.05, true)) - std::abs(velocity(i, 0.05, false));
        if (v > speed) speed = v, fastest = i;
    }
    ASSERT_GT(speed, 3.0);  // pixels per frame
    const cv::Mat reference = plain.FrameGrey(fastest);

    CameraClipParams p = sharp;
    p.BlurSamples = 12;
    const cv::Mat blurred = CameraClip(p).FrameGrey(fastest);
    const double alongMotion = GradientEnergy(blurred, 1) / GradientEnergy(reference, 1);
    const double across = GradientEnergy(blurred, 0) / GradientEnergy(reference, 0);
    EXPECT_LT(alongMotion, 0.8);
    EXPECT_LT(alongMotion, across - 0.1);

    // Readout 0.5: the top row is read a quarter frame early and the bottom one a quarter late,
    // so the top and bottom bands lie apart by half the frame's motion.
    p = sharp;
    p.Readout = 0.5;
    const cv::Mat rolling = CameraClip(p).FrameGrey(fastest);
    const double skew = RowShift(reference, rolling, 150, 180) - RowShift(reference, rolling, 0, 30);
    // The motion over half a frame time: 0.5 frames of readout times (165 - 15) / 179 of it.
    const double half = 0.5 * velocity(fastest, 0.25, true);
    EXPECT_NEAR(skew, -half * 150.0 / 179.0, 0.25 * std::abs(half) + 0.3);
    EXPECT_LT(std::abs(RowShift(reference, rolling, 75, 105)), 0.3);  // the centre row is the truth's instant

    p = sharp;
    p.ReadNoise = 3.0;
    p.ShotNoise = 0.0;
    cv::Mat noisy, difference;
    CameraClip(p).FrameGrey(fastest).convertTo(noisy, CV_32F);
    reference.convertTo(difference, CV_32F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(noisy - difference, mean, deviation);
    EXPECT_NEAR(deviation[0], 3.0 * 0.668, 0.3);  // grey mixes three channels of independent noise

    p = sharp;
    p.CodecQuality = 30;
    const cv::Mat coded = CameraClip(p).FrameGrey(fastest);
    const double psnr = CentrePsnr(reference, coded, 1.0);
    EXPECT_GT(psnr, 24.0);
    EXPECT_LT(psnr, 45.0);
}

double Rms(const std::vector<double>& x) {
    double sum = 0.0;
    for (double v : x) sum += v * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}

// The named clips: the hand-held shake lies in 2-12 Hz with 5-20 px peaks and roll, the walk
// sways at half its step rate, the steady camera shakes by less than a pixel and drifts.
TEST_F(BenchCameraClipTest, NamedClipsShakeAsTheirKindsSay) {
    for (const std::string& name : CameraClipPresetNames()) EXPECT_TRUE(CameraClipPreset(name, nullptr)) << name;
    CameraClipParams unknown;
    unknown.Frames = 17;
    EXPECT_FALSE(CameraClipPreset("tripod", &unknown));
    EXPECT_EQ(unknown.Frames, 17);

    struct Case {
        const char* name;
        double minPeak, maxPeak;  // of the shake's x and y over the clip, pixels at 640x360
        double minRollDeg;
    } cases[] = {{"strong", 5.0, 20.0, 0.5}, {"walking", 5.0, 20.0, 0.5}, {"drift", 0.3, 2.0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraClipParams p;
        ASSERT_TRUE(CameraClipPreset(c.name, &p));
        EXPECT_EQ(p.Width, 640);
        EXPECT_EQ(p.Height, 360);
        const CameraClip clip(p);
        std::vector<double> sx, sy, sr;
        for (int k = 0; k < 4 * p.Frames; ++k) {  // at four times the frame rate
            const double t = k / (4.0 * p.FrameRate);
            const CameraPose a = clip.PoseAt(t), i = clip.IntendedPoseAt(t);
            sx.push_back(a.X - i.X);
            sy.push_back(a.Y - i.Y);
            sr.push_back((a.Roll - i.Roll) * 180.0 / kPi);
        }
        const auto peak = [](const std::vector<double>& v) {
            double m = 0.0;
            for (double x : v) m = std::max(m, std::abs(x));
            return m;
        };
        EXPECT_GT(std::max(peak(sx), peak(sy)), c.minPeak);
        EXPECT_LT(std::max(peak(sx), peak(sy)), c.maxPeak);
        EXPECT_GE(peak(sr), c.minRollDeg);
        if (std::string(c.name) == "strong") {
            // Little of the shake is slower than 2 Hz: a one-second mean leaves almost nothing.
            std::vector<double> slow;
            for (size_t k = 60; k + 60 < sx.size(); ++k) {
                double sum = 0.0;
                for (size_t j = k - 60; j < k + 60; ++j) sum += sx[j];
                slow.push_back(sum / 120.0);
            }
            EXPECT_LT(Rms(slow), 0.1 * Rms(sx));
        }
        if (std::string(c.name) == "drift") {
            // The intended path drifts steadily to the right.
            EXPECT_GT(clip.IntendedPose(p.Frames - 1).X - clip.IntendedPose(0).X, 20.0);
        }
    }
}

}  // namespace
