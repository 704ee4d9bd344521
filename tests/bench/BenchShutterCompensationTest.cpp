// The engine's rolling-shutter compensation on camera clips, rendered through its exports: a
// clip whose rows are read one after the other comes out with less frame-to-frame shear of
// its rows than without the compensation, and no shakier; a clip taken all at once comes out
// as it does without the compensation.
#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <vector>

#include "BenchTest.h"
#include "bench/stab/EngineRun.h"
#include "bench/stab/QualityMetrics.h"
#include "kit/CameraClip.h"

using namespace QuillaneBench;
using namespace QuillaneKit;

namespace {

constexpr int kShutterClipWidth = 640, kShutterClipHeight = 360;
#if defined(__SANITIZE_THREAD__)
// Serial OpenCV makes the two stabilisations slow under ThreadSanitizer: a shorter clip still
// holds the strong preset's shakes and shows the threads.
constexpr int kShutterClipFrames = 40;
#else
constexpr int kShutterClipFrames = 90;
#endif

class BenchShutterCompensationTest : public BenchTest {
protected:
    // RMS over the frame pairs of the shear of an affine map fitted to tracked corners of the
    // centre: the change of the rows' skew from one frame to the next.
    static double ShearJitter(const std::vector<cv::Mat>& grey) {
        const int w = grey[0].cols, h = grey[0].rows;
        cv::Mat mask(grey[0].size(), CV_8UC1, cv::Scalar(0));
        mask(cv::Rect(w / 10, h / 10, w * 8 / 10, h * 8 / 10)).setTo(255);
        const cv::Point2f centre(0.5f * w, 0.5f * h);
        double sum = 0.0;
        int pairs = 0;
        for (size_t i = 1; i < grey.size(); ++i) {
            std::vector<cv::Point2f> corners, tracked, from, to;
            std::vector<uchar> found;
            std::vector<float> error;
            cv::goodFeaturesToTrack(grey[i - 1], corners, 400, 0.005, 6, mask, 3);
            if (corners.size() < 20) continue;
            cv::calcOpticalFlowPyrLK(grey[i - 1], grey[i], corners, tracked, found, error, cv::Size(21, 21), 3);
            for (size_t k = 0; k < corners.size(); ++k) {
                if (!found[k]) continue;
                from.push_back(corners[k] - centre);
                to.push_back(tracked[k] - centre);
            }
            std::vector<uchar> inliers;
            const cv::Mat m = cv::estimateAffine2D(from, to, inliers, cv::RANSAC, 1.0);
            if (m.empty()) continue;
            const double shear = m.at<double>(0, 1) + m.at<double>(1, 0);
            sum += shear * shear;
            ++pairs;
        }
        return pairs > 0 ? std::sqrt(sum / pairs) : 0.0;
    }

    // The clip stabilised by preset 42, with or without the rolling-shutter compensation.
    static std::vector<cv::Mat> Stabilised(const std::vector<cv::Mat>& frames, bool shutter) {
        EngineOptions options;
        options.Preset = 42;
        options.ShutterCompensation = shutter;
        options.RemapMode = QREMPMD_Linear;
        EngineRun engine;
        std::vector<cv::Mat> out;
        EXPECT_TRUE(engine.Start(static_cast<int64_t>(frames.size()), options)) << engine.Error();
        for (size_t i = 0; i < frames.size(); ++i) {
            cv::Mat grey;
            cv::cvtColor(frames[i], grey, cv::COLOR_BGRA2GRAY);
            if (!engine.Scan(static_cast<int32_t>(i), grey.data, grey.cols, grey.rows,
                             static_cast<int>(grey.step[0]))) {
                ADD_FAILURE() << engine.Error();
                return out;
            }
        }
        if (!engine.Finish() || !engine.BuildStream()) {
            ADD_FAILURE() << engine.Error();
            return out;
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            const cv::Mat& source = frames[i];
            cv::Mat target(source.size(), CV_8UC4), grey;
            if (!engine.Render(static_cast<int64_t>(i), kFormatBGRA, source.data, static_cast<int>(source.step[0]),
                               target.data, static_cast<int>(target.step[0]), source.cols, source.rows)) {
                ADD_FAILURE() << engine.Error();
                return out;
            }
            cv::cvtColor(target, grey, cv::COLOR_BGRA2GRAY);
            out.push_back(grey);
        }
        return out;
    }
};

TEST_F(BenchShutterCompensationTest, StraightensRowsReadOneAfterTheOtherAndLeavesAGlobalShutterAlone) {
    for (const double readout : {0.5, 0.0}) {
        SCOPED_TRACE(readout);
        CameraClipParams p;
        ASSERT_TRUE(CameraClipPreset("strong", &p));
        p.Width = kShutterClipWidth;
        p.Height = kShutterClipHeight;
        p.Frames = kShutterClipFrames;
        p.BlurSamples = 6;
        p.CodecQuality = 75;
        p.Readout = readout;
        const CameraClip clip(p);
        std::vector<cv::Mat> frames;
        for (int i = 0; i < p.Frames; ++i) frames.push_back(clip.FrameBgra(i));

        const std::vector<cv::Mat> plain = Stabilised(frames, false), compensated = Stabilised(frames, true);
        ASSERT_EQ(plain.size(), frames.size());
        ASSERT_EQ(compensated.size(), frames.size());
        const double shearPlain = ShearJitter(plain), shearCompensated = ShearJitter(compensated);
        QualityMeter plainMeter, compensatedMeter;
        for (size_t i = 0; i < frames.size(); ++i) {
            plainMeter.Add(plain[i]);
            compensatedMeter.Add(compensated[i]);
        }
        const QualityFigures a = plainMeter.Figures(), b = compensatedMeter.Figures();
        if (readout > 0.0) {
            EXPECT_LT(shearCompensated, 0.8 * shearPlain)
                << "shear without " << shearPlain << ", with " << shearCompensated;
            EXPECT_LT(b.Jitter, 1.1 * a.Jitter) << "jitter without " << a.Jitter << ", with " << b.Jitter;
        } else {
            double difference = 0.0;
            for (size_t i = 0; i < frames.size(); ++i)
                difference = std::max(difference, cv::norm(plain[i], compensated[i], cv::NORM_INF));
            EXPECT_EQ(difference, 0.0) << "shear without " << shearPlain << ", with " << shearCompensated;
        }
    }
}

}  // namespace
