// A clip that is already steady must not come out shakier: the generated steady clip (soft,
// low-contrast, held still to a fraction of a pixel, then one second of pan) through the
// engine's exports, measured from the pictures alone as the benchmark measures any stabiliser.
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "BenchTest.h"
#include "bench/stab/EngineRun.h"
#include "bench/stab/QualityMetrics.h"
#include "kit/ShakyClip.h"

using namespace QuillaneBench;
using namespace QuillaneKit;

namespace {

class BenchSteadyClipTest : public BenchTest {
protected:
    static void SetUpTestSuite() {
        ShakyClipParams p;
        ASSERT_TRUE(ShakyClipPreset("steady", &p));
        p.Frames = 120;  // still for three seconds, then the pan
        clip_ = new ShakyClip(p);
        QualityMeter meter(Options());
        for (int i = 0; i < p.Frames; ++i) meter.Add(Grey(i));
        input_ = meter.Figures();
    }
    static void TearDownTestSuite() {
        delete clip_;
        clip_ = nullptr;
    }

    static QualityOptions Options() {
        QualityOptions options;
        options.Threads = 4;
        return options;
    }

    static cv::Mat Bgra(int frame) {
        cv::Mat bgra;
        clip_->RenderFrame(frame, &bgra);
        return bgra;
    }

    static cv::Mat Grey(int frame) {
        cv::Mat grey;
        cv::cvtColor(Bgra(frame), grey, cv::COLOR_BGRA2GRAY);
        return grey;
    }

    static ShakyClip* clip_;
    static QualityFigures input_;
};

ShakyClip* BenchSteadyClipTest::clip_ = nullptr;
QualityFigures BenchSteadyClipTest::input_;

// Presets as written (the ones without rolling-shutter compensation, which assumes a camera
// that has it), rendered bilinear as the benchmark's table compares them; one CTest entry per
// preset.
class BenchSteadyClipPresetTest : public BenchSteadyClipTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(BenchSteadyClipPresetTest, NoPresetLeavesMoreShakeThanTheInputHas) {
    const int n = clip_->Params().Frames;
    ASSERT_GT(input_.ShakeX, 0.0);
    EngineOptions options;
    options.Preset = GetParam();
    options.RemapMode = QREMPMD_Linear;
    EngineRun engine;
    ASSERT_TRUE(engine.Start(n, options)) << engine.Error();
    for (int i = 0; i < n; ++i) {
        const cv::Mat grey = Grey(i);
        ASSERT_TRUE(engine.Scan(i, grey.data, grey.cols, grey.rows, static_cast<int>(grey.step[0]))) << engine.Error();
    }
    ASSERT_TRUE(engine.Finish()) << engine.Error();
    ASSERT_TRUE(engine.BuildStream()) << engine.Error();

    QualityMeter meter(Options());
    for (int i = 0; i < n; ++i) {
        const cv::Mat source = Bgra(i);
        cv::Mat target(source.size(), CV_8UC4, cv::Scalar::all(0));
        ASSERT_TRUE(engine.Render(i, kFormatBGRA, source.data, static_cast<int>(source.step[0]), target.data,
                                  static_cast<int>(target.step[0]), source.cols, source.rows))
            << engine.Error();
        cv::Mat grey;
        cv::cvtColor(target, grey, cv::COLOR_BGRA2GRAY);
        meter.Add(grey);
    }
    const QualityFigures out = meter.Figures();
    EXPECT_EQ(out.FailedPairs, 0);
    EXPECT_LE(out.ShakeX, input_.ShakeX);
    EXPECT_LE(out.ShakeY, input_.ShakeY);
    EXPECT_LE(out.ShakeRoll, input_.ShakeRoll);
    EXPECT_LE(out.JitterTrimmed, input_.JitterTrimmed);
}

#if defined(__SANITIZE_THREAD__)
// Serial OpenCV makes the table slow under ThreadSanitizer: one preset shows the threads.
INSTANTIATE_TEST_SUITE_P(Presets, BenchSteadyClipPresetTest, ::testing::Values(42));
#else
INSTANTIATE_TEST_SUITE_P(Presets, BenchSteadyClipPresetTest, ::testing::Values(35, 39, 42, 45, 47));
#endif

}  // namespace
