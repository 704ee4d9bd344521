// A clip that is already steady must not come out shakier: the generated steady clip (soft,
// low-contrast, held still to a fraction of a pixel, then one second of pan) and the steady
// camera clip (vibration below a pixel on a slow drift, with motion blur, rolling shutter,
// parallax, a moving object and noise) through the engine's exports, measured from the
// pictures alone as the benchmark measures any stabiliser.
#include <cstdint>
#include <string>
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

// The presets of the table: as written (the ones without rolling-shutter compensation, which
// assumes a camera that has it), rendered bilinear as the benchmark's table compares them.
#if defined(__SANITIZE_THREAD__)
// Serial OpenCV makes the table slow under ThreadSanitizer: one preset shows the threads.
const int32_t kPresets[] = {42};
#elif defined(__SANITIZE_ADDRESS__)
// The presets share their code: two show it to AddressSanitizer.
const int32_t kPresets[] = {42, 45};
#else
const int32_t kPresets[] = {35, 39, 42, 45, 47};
#endif

cv::Mat Grey(const cv::Mat& frame) {
    cv::Mat g;
    cv::cvtColor(frame, g, cv::COLOR_BGRA2GRAY);
    return g;
}

QualityOptions MeterOptions() {
    QualityOptions options;
    options.Threads = 4;
#if defined(__SANITIZE_THREAD__)
    // A third of the tracking work; the comparisons keep their margins (twice and more for the
    // generated clip, which alone is wider than this).
    options.Motion.TrackWidth = 480;
#endif
    return options;
}

// A steady clip with the input's own figures, made once per process.
struct SteadyClip {
    std::vector<cv::Mat> bgra;
    QualityFigures input;
};

template <class Clip>
SteadyClip Measured(const Clip& source, int frames) {
    SteadyClip clip;
    QualityMeter meter(MeterOptions());
    for (int i = 0; i < frames; ++i) {
        clip.bgra.push_back(source.FrameBgra(i));
        meter.Add(Grey(clip.bgra.back()));
    }
    clip.input = meter.Figures();
    return clip;
}

// The generated steady clip: soft, low-contrast, held still for three seconds, then the pan.
const SteadyClip& GeneratedSteady() {
    static const SteadyClip clip = [] {
        ShakyClipParams p;
        if (!ShakyClipPreset("steady", &p)) return SteadyClip{};
        p.Frames = 120;
        return Measured(ShakyClip(p), p.Frames);
    }();
    return clip;
}

// The steady camera clip: vibration below a pixel on a slow drift.
const SteadyClip& DriftingCamera() {
    static const SteadyClip clip = [] {
        CameraClipParams p;
        if (!CameraClipPreset("drift", &p)) return SteadyClip{};
        p.Width = 480;
        p.Height = 270;
        p.Frames = 90;
        p.BlurSamples = 6;
        p.CodecQuality = 75;
        return Measured(CameraClip(p), p.Frames);
    }();
    return clip;
}

// The preset's output: residual shake and jitter at most the input's.
void ExpectNotShakier(const SteadyClip& clip, int32_t preset) {
    const std::vector<cv::Mat>& bgra = clip.bgra;
    const QualityFigures& input = clip.input;
    ASSERT_FALSE(bgra.empty()) << "no such clip preset";
    ASSERT_GT(input.ShakeX, 0.0);
    const int n = static_cast<int>(bgra.size());
    EngineOptions engineOptions;
    engineOptions.Preset = preset;
    engineOptions.RemapMode = QREMPMD_Linear;
    EngineRun engine;
    ASSERT_TRUE(engine.Start(n, engineOptions)) << engine.Error();
    for (int i = 0; i < n; ++i) {
        const cv::Mat g = Grey(bgra[static_cast<size_t>(i)]);
        ASSERT_TRUE(engine.Scan(i, g.data, g.cols, g.rows, static_cast<int>(g.step[0]))) << engine.Error();
    }
    ASSERT_TRUE(engine.Finish()) << engine.Error();
    ASSERT_TRUE(engine.BuildStream()) << engine.Error();

    QualityMeter meter(MeterOptions());
    for (int i = 0; i < n; ++i) {
        const cv::Mat& source = bgra[static_cast<size_t>(i)];
        cv::Mat target(source.size(), CV_8UC4, cv::Scalar::all(0));
        ASSERT_TRUE(engine.Render(i, kFormatBGRA, source.data, static_cast<int>(source.step[0]), target.data,
                                  static_cast<int>(target.step[0]), source.cols, source.rows))
            << engine.Error();
        meter.Add(Grey(target));
    }
    const QualityFigures out = meter.Figures();
    EXPECT_EQ(out.FailedPairs, 0);
    EXPECT_LE(out.ShakeX, input.ShakeX);
    EXPECT_LE(out.ShakeY, input.ShakeY);
    EXPECT_LE(out.ShakeRoll, input.ShakeRoll);
    EXPECT_LE(out.JitterTrimmed, input.JitterTrimmed);
}

// One CTest entry per preset, so the table runs side by side.
class BenchSteadyClipTest : public BenchTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(BenchSteadyClipTest, NoPresetLeavesMoreShakeThanTheInputHas) { ExpectNotShakier(GeneratedSteady(), GetParam()); }

TEST_P(BenchSteadyClipTest, NoPresetLeavesTheDriftingCameraShakier) { ExpectNotShakier(DriftingCamera(), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Presets, BenchSteadyClipTest, ::testing::ValuesIn(kPresets),
                         [](const auto& info) { return "preset" + std::to_string(info.param); });

}  // namespace
