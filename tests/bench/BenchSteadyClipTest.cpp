// A clip that is already steady must not come out shakier: the generated steady clip (soft,
// low-contrast, held still to a fraction of a pixel, then one second of pan) and the steady
// camera clip (vibration below a pixel on a slow drift, with motion blur, rolling shutter,
// parallax, a moving object and noise) through the engine's exports, measured from the
// pictures alone as the benchmark measures any stabiliser.
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "BenchTest.h"
#include "bench/stab/EngineRun.h"
#include "bench/stab/QualityMetrics.h"
#include "kit/CameraClip.h"
#include "kit/ShakyClip.h"

using namespace QuillaneBench;
using namespace QuillaneKit;

namespace {

// Presets as written (the ones without rolling-shutter compensation, which assumes a camera
// that has it), rendered bilinear as the benchmark's table compares them; each output's
// residual shake and jitter at most the input's.
void ExpectNoPresetShakier(const std::vector<cv::Mat>& bgra) {
    QualityOptions options;
    options.Threads = 4;
    const auto grey = [](const cv::Mat& frame) {
        cv::Mat g;
        cv::cvtColor(frame, g, cv::COLOR_BGRA2GRAY);
        return g;
    };
    QualityMeter inputMeter(options);
    for (const cv::Mat& frame : bgra) inputMeter.Add(grey(frame));
    const QualityFigures input = inputMeter.Figures();
    ASSERT_GT(input.ShakeX, 0.0);
    const int n = static_cast<int>(bgra.size());
#if defined(__SANITIZE_THREAD__)
    // Serial OpenCV makes the table slow under ThreadSanitizer: one preset shows the threads.
    const std::vector<int32_t> presets = {42};
#else
    const std::vector<int32_t> presets = {35, 39, 42, 45, 47};
#endif
    for (const int32_t preset : presets) {
        SCOPED_TRACE(preset);
        EngineOptions engineOptions;
        engineOptions.Preset = preset;
        engineOptions.RemapMode = QREMPMD_Linear;
        EngineRun engine;
        ASSERT_TRUE(engine.Start(n, engineOptions)) << engine.Error();
        for (int i = 0; i < n; ++i) {
            const cv::Mat g = grey(bgra[static_cast<size_t>(i)]);
            ASSERT_TRUE(engine.Scan(i, g.data, g.cols, g.rows, static_cast<int>(g.step[0]))) << engine.Error();
        }
        ASSERT_TRUE(engine.Finish()) << engine.Error();
        ASSERT_TRUE(engine.BuildStream()) << engine.Error();

        QualityMeter meter(options);
        for (int i = 0; i < n; ++i) {
            const cv::Mat& source = bgra[static_cast<size_t>(i)];
            cv::Mat target(source.size(), CV_8UC4, cv::Scalar::all(0));
            ASSERT_TRUE(engine.Render(i, kFormatBGRA, source.data, static_cast<int>(source.step[0]), target.data,
                                      static_cast<int>(target.step[0]), source.cols, source.rows))
                << engine.Error();
            meter.Add(grey(target));
        }
        const QualityFigures out = meter.Figures();
        EXPECT_EQ(out.FailedPairs, 0);
        EXPECT_LE(out.ShakeX, input.ShakeX);
        EXPECT_LE(out.ShakeY, input.ShakeY);
        EXPECT_LE(out.ShakeRoll, input.ShakeRoll);
        EXPECT_LE(out.JitterTrimmed, input.JitterTrimmed);
    }
}

class BenchSteadyClipTest : public BenchTest {};

TEST_F(BenchSteadyClipTest, NoPresetLeavesMoreShakeThanTheInputHas) {
    ShakyClipParams p;
    ASSERT_TRUE(ShakyClipPreset("steady", &p));
    p.Frames = 120;  // still for three seconds, then the pan
    const ShakyClip clip(p);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < p.Frames; ++i) frames.push_back(clip.FrameBgra(i));
    ExpectNoPresetShakier(frames);
}

TEST_F(BenchSteadyClipTest, NoPresetLeavesTheDriftingCameraShakier) {
    CameraClipParams p;
    ASSERT_TRUE(CameraClipPreset("drift", &p));
    p.Width = 480;
    p.Height = 270;
    p.Frames = 90;
    p.BlurSamples = 6;
    p.CodecQuality = 75;
    const CameraClip clip(p);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < p.Frames; ++i) frames.push_back(clip.FrameBgra(i));
    ExpectNoPresetShakier(frames);
}

}  // namespace
