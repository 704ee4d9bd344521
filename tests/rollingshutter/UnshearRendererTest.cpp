// The row-correction renderer over synthetic clips: pass-through cases, the on-demand speed
// update, the straightening of a skewed pan and of a vibrating one.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "FeatureStateSupport.h"
#include "RollingShutterSource.h"
#include "TestOutputDir.h"
#include "PngFile.h"
#include "rollingshutter/UnshearRenderer.h"
#include "runtime/DebugOutput.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;

namespace {

class UnshearRendererTest : public FeatureStateTest {};

// The renderer's owner: the state over the clip, the renderer at the clip's render size.
struct Renderer {
    Renderer(CRollingShutterSource* source, int frames) : f(source, frames), p(&f.state) {
        f.state.gpuDeviceCount = 0;
        p.source = source;
        p.renderSize = {640, 360};
        p.useOpticalFlow = false;
    }
    cv::Mat Render(double frame) {
        cv::Mat out;
        EXPECT_EQ(p.RenderMat(out, nullptr, nullptr, Frame(frame), nullptr), 0);
        return out;
    }
    cv::Mat Source(double frame) {
        BulletMediaMat m;
        const MediaTime t = Frame(frame);
        EXPECT_EQ(f.state.trackingSource->ReadMat(m, &t, &p.renderFormat, &p.renderSize), 0);
        return m.mat;
    }
    FeatureState f;
    CQuillaneUnshearP p;
};

bool Same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// The skew of a picture against a global-shutter render of the same frame: the difference of
// the horizontal shifts of a band near the bottom and a band near the top.
double Skew(const cv::Mat& picture, const cv::Mat& global) {
    auto shift = [&](int y) {
        cv::Mat a, b;
        cv::cvtColor(picture(cv::Rect(64, y, 512, 48)), a, cv::COLOR_BGR2GRAY);
        cv::cvtColor(global(cv::Rect(64, y, 512, 48)), b, cv::COLOR_BGR2GRAY);
        a.convertTo(a, CV_64F);
        b.convertTo(b, CV_64F);
        return cv::phaseCorrelate(b, a).x;
    };
    return shift(290) - shift(22);
}

}  // namespace

TEST_F(UnshearRendererTest, PassThroughCasesGiveTheSourceExactly) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    struct Case {
        const char* name;
        float speed;
        float stored;  // 0: empty map
        bool onlySource, noFlows;
    };
    const Case cases[] = {
        {"only source", 2.0f, 0, true, false},
        {"measured global shutter", 0, 9.0f, false, false},
        {"empty speed map", 0, 0, false, false},
        {"no flows", 5.0f, 0, false, true},
    };
    for (const Case& c : cases) {
        Renderer r(&source, 30);
        r.p.speed = c.speed;
        if (c.stored > 0) r.f.state.speedMap.speeds.Set(Frame(10), c.stored);
        r.f.state.speedDone = true;
        if (c.onlySource) r.p.splitscreen = Orvane::Media::MediaSplitscreenValue_OnlySource;
        if (c.noFlows) r.p.useFeatureFlow = false;
        TessaryTesting::DiagnosticLevelScope level(Orvane::Tessary::DebugLevel_Info);
        cv::Mat out;
        const std::string log = TessaryTesting::CaptureStderrOf(
            [&] { EXPECT_EQ(r.p.RenderMat(out, nullptr, nullptr, Frame(10), nullptr), 0); });
        EXPECT_TRUE(Same(out, r.Source(10))) << c.name;
        EXPECT_EQ(log.find("Calc Flows failed; Copy Image") != std::string::npos, c.noFlows) << c.name;
    }
}

TEST_F(UnshearRendererTest, AnUnscannedTimeUpdatesTheSpeedsAroundItOnce) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    Renderer r(&source, 90);
    r.p.splitscreen = Orvane::Media::MediaSplitscreenValue_OnlySource;  // only the speed path
    r.Render(45);
    // {15, 60 frames} less its end frames.
    EXPECT_EQ(r.f.state.speedMap.scanned.Start.Ticks, 16000);
    EXPECT_EQ(r.f.state.speedMap.scanned.Duration.Ticks, 57000);
    const size_t stored = r.f.state.speedMap.speeds.Size();
    EXPECT_EQ(stored, 4u);
    r.Render(46);
    EXPECT_EQ(r.f.state.speedMap.speeds.Size(), stored);
}

// One entry per readout speed.
class UnshearRendererPanTest : public UnshearRendererTest, public ::testing::WithParamInterface<double> {};

TEST_P(UnshearRendererPanTest, TheCorrectionStraightensASkewedPan) {
    const double v = GetParam();
    RollingShutterClip clip;
    clip.speed = v;
    CRollingShutterSource source(clip);
    RollingShutterClip globalClip = clip;
    globalClip.speed = kGlobalShutter;
    CRollingShutterSource global(globalClip);
    Renderer fixed(&source, 60), measured(&source, 60);
    fixed.p.speed = static_cast<float>(v);
    fixed.p.borderFill = UJBFILMD_Reflect;
    measured.p.borderFill = UJBFILMD_Reflect;
    double in = 0, outFixed = 0, outMeasured = 0;
    for (int n : {20, 27, 34}) {
        cv::Mat g;
        cv::cvtColor(global.Render(n), g, cv::COLOR_GRAY2BGR);
        if (n == 20 && v == 1.5) {
            // Source above, corrected below.
            const std::filesystem::path dir = TessaryTesting::TestOutputDir();
            cv::Mat pair;
            cv::vconcat(fixed.Source(n), fixed.Render(n), pair);
            EXPECT_TRUE(TessaryTesting::WritePng((dir / "unshear-before-after.png").string(), pair));
        }
        in += std::fabs(Skew(fixed.Source(n), g));
        outFixed += std::fabs(Skew(fixed.Render(n), g));
        outMeasured += std::fabs(Skew(measured.Render(n), g));
    }
    std::printf(
        "[ figures ] v=%.1f skew in %.2f px, corrected at the true speed %.2f px (%.0f %%), at the "
        "measured speed %.2f px (%.0f %%)\n",
        v, in / 3, outFixed / 3, 100 * outFixed / in, outMeasured / 3, 100 * outMeasured / in);
    EXPECT_GT(in / 3, 3.0);
    EXPECT_LE(outFixed, 0.10 * in) << v;
    EXPECT_LE(outMeasured, 0.25 * in) << v;
}

INSTANTIATE_TEST_SUITE_P(Speeds, UnshearRendererPanTest, ::testing::Values(1.5, 2.0),
                         [](const auto& info) { return info.param == 1.5 ? "Speed1_5" : "Speed2_0"; });

// Hand vibration of 6-14 Hz changes the camera's speed from frame to frame and within a frame:
// each frame's correction follows its own skew, not its neighbours', at the true and at the
// measured speed.
// One entry per readout and speed source (the true speed or the measured one).
class UnshearRendererVibrationTest : public UnshearRendererTest,
                                     public ::testing::WithParamInterface<std::tuple<double, bool>> {};

TEST_P(UnshearRendererVibrationTest, TheCorrectionFollowsEachFramesOwnSkew) {
    const auto [readout, measured] = GetParam();
    QuillaneKit::VibrationOptions shake;
    shake.Amplitude = 12.0;
    RollingShutterClip clip;
    clip.speed = 1.0 / readout;
    clip.path = Shaken(SwingingPan(6.0, 4.0, 20.0), shake);
    CRollingShutterSource source(clip);
    RollingShutterClip globalClip = clip;
    globalClip.speed = kGlobalShutter;
    CRollingShutterSource global(globalClip);
    Renderer r(&source, 30);
    r.p.borderFill = UJBFILMD_Reflect;
    if (measured) {
        r.f.state.TrackAllFeaturePoints(nullptr);
        r.f.state.UpdateCmosSensorShutterSpeedAll(nullptr);
    } else {
        r.p.speed = static_cast<float>(clip.speed);
    }
    std::vector<double> in, out;
    for (int n = 7; n < 23; ++n) {
        // The correction moves every row to the middle of the readout.
        const cv::Mat truth = global.Render(n + readout / 2);
        in.push_back(QuillaneKit::MeasureSkew(r.Source(n), truth));
        out.push_back(QuillaneKit::MeasureSkew(r.Render(n), truth));
    }
    const QuillaneKit::SkewFollow f = QuillaneKit::FollowSkews(in, out);
    std::printf(
        "[ figures ] vibration, readout %.1f, %s speed: residual %.3f of the input's skew; correction "
        "%.2f x own + %.2f x previous + %.2f x next frame's skew\n",
        readout, measured ? "measured" : "true", f.residual, f.own, f.previous, f.next);
    EXPECT_LE(f.residual, 0.15);
    EXPECT_NEAR(f.own, 1.0, 0.1);
    EXPECT_LE(std::fabs(f.previous), 0.1);
    EXPECT_LE(std::fabs(f.next), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Readouts, UnshearRendererVibrationTest,
                         ::testing::Combine(::testing::Values(0.5, 0.9), ::testing::Bool()), [](const auto& info) {
                             return std::string(std::get<0>(info.param) == 0.5 ? "Readout0_5" : "Readout0_9") +
                                    (std::get<1>(info.param) ? "Measured" : "TrueSpeed");
                         });

TEST_F(UnshearRendererTest, AGlobalShutterClipRendersItsSource) {
    RollingShutterClip clip;
    CRollingShutterSource source(clip);
    Renderer r(&source, 40);
    for (int n : {5, 20, 33}) EXPECT_TRUE(Same(r.Render(n), r.Source(n))) << n;
}

TEST_F(UnshearRendererTest, BorderModesOnAFrameThatMovesRight) {
    RollingShutterClip clip;
    clip.speed = 1.5;
    CRollingShutterSource source(clip);
    struct Case {
        int32_t mode;
        bool black;
    };
    // The scene is never darker than 12: black pixels are uncovered ones.
    for (const Case c : {Case{UJBFILMD_None, true}, Case{UJBFILMD_Reflect, false}, Case{UJBFILMD_Replicate, false},
                         Case{UJBFILMD_Inpaint, false}, Case{7, false}}) {
        Renderer r(&source, 40);
        r.p.speed = 1.5f;
        r.p.borderFill = c.mode;
        const cv::Mat out = r.Render(20);
        cv::Mat grey;
        cv::cvtColor(out, grey, cv::COLOR_BGR2GRAY);
        const int black = cv::countNonZero(grey == 0);
        EXPECT_EQ(black > 0, c.black) << c.mode << " " << black;
        EXPECT_FALSE(Same(out, r.Source(20))) << c.mode;
    }
}

TEST_F(UnshearRendererTest, TheDirectRenderCorrectsAGivenSource) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    RollingShutterClip globalClip = clip;
    globalClip.speed = kGlobalShutter;
    CRollingShutterSource global(globalClip);
    Renderer r(&source, 40);
    r.p.speed = 2.0f;
    const cv::Mat src = r.Source(20);
    cv::Mat out, flow;
    ASSERT_EQ(r.p.RenderDirectMat(out, &flow, Frame(20), src, &source), 0);
    ASSERT_EQ(out.size(), src.size());
    EXPECT_EQ(flow.size(), src.size());
    cv::Mat g;
    cv::cvtColor(global.Render(20), g, cv::COLOR_GRAY2BGR);
    EXPECT_LT(std::fabs(Skew(out, g)), 0.2 * std::fabs(Skew(src, g)));
    // A global-shutter verdict writes nothing.
    Renderer ccd(&source, 40);
    ccd.f.state.speedMap.speeds.Set(Frame(20), 12.0f);
    ccd.f.state.speedDone = true;
    cv::Mat untouched;
    ASSERT_EQ(ccd.p.RenderDirectMat(untouched, nullptr, Frame(20), src, &source), 0);
    EXPECT_TRUE(untouched.empty());
}

TEST_F(UnshearRendererTest, InterlacedContentPassesFieldByField) {
    RollingShutterClip clip;
    clip.interlaced = true;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    for (bool firstField : {true, false}) {
        Renderer r(&source, 60);
        // The time base counts fields.
        r.f.state.ticksPerSecond = 2 * kTicksPerSecond;
        r.f.state.frameRange = {{0, 1000, 60000}, {60000, 1000, 60000}};
        r.f.state.interlaced = true;
        r.f.state.firstField = firstField;
        r.p.splitscreen = Orvane::Media::MediaSplitscreenValue_OnlySource;
        r.p.speed = 2.0f;
        cv::Mat out;
        ASSERT_EQ(r.p.RenderMat(out, nullptr, nullptr, MediaTime{21000, 1000, 60000}, nullptr), 0);
        auto field = [&](int n) {
            BulletMediaMat m;
            const MediaTime t{n * 1000, 1000, 60000};
            EXPECT_EQ(source.ReadMat(m, &t, &r.p.renderFormat, &r.p.renderSize), 0);
            return m.mat;
        };
        // Pass 0 is field 20, pass 1 field 21; each takes its source's first-field rows.
        const cv::Mat f20 = field(20), f21 = field(21);
        const int first = firstField ? 0 : 1, second = 1 - first;
        for (int k : {0, 2, 100}) {
            EXPECT_TRUE(Same(out.row(k + first), f20.row(k))) << firstField << " " << k;
            EXPECT_TRUE(Same(out.row(k + second), f21.row(k))) << firstField << " " << k;
        }
        // Without the field flag: one progressive pass.
        const bool progressive = false;
        ASSERT_EQ(r.p.RenderMat(out, nullptr, nullptr, MediaTime{21000, 1000, 60000}, &progressive), 0);
        EXPECT_TRUE(Same(out, f21));
    }
}

namespace {

// A flow engine whose jobs hang (a stalled GL worker) until released: the flow processor's
// readers give up on it.
class CStalledFlowCalculator final : public IOpticalFlowCalculator {
public:
    void CalcFlow(int32_t, cv::Mat& flow, const cv::Mat& from, const cv::Mat&, const MediaTime&,
                  const MediaTime&) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++calls_;
        released_.wait_for(lock, std::chrono::seconds(30), [&] { return release_; });
        flow = cv::Mat::zeros(from.size(), CV_32FC2);
    }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }
    int Calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    int calls_ = 0;
};

}  // namespace

// A dense flow that times out counts as that flow kind failing: the render falls back to the
// tracked feature points and gives what a feature-flow render gives.
TEST_F(UnshearRendererTest, AFlowTimeoutFallsBackToTheFeatureFlow) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    Renderer features(&source, 40);
    features.p.speed = 2.0f;
    const cv::Mat expected = features.Render(20);

    CStalledFlowCalculator stalled;
    {
        // Goes before the renderer on every exit: the hung job ends before the processor waits.
        struct LetGo {
            CStalledFlowCalculator& c;
            ~LetGo() { c.Release(); }
        };
        Renderer r(&source, 40);
        const LetGo letGo{stalled};
        r.f.state.flowProcessor = &stalled;
        r.f.state.gpuDeviceCount = 1;  // the flows come from the processor's worker
        ASSERT_EQ(r.f.state.SetupOpticalFlowProcessor(), 0);
        r.p.useOpticalFlow = true;
        r.p.speed = 2.0f;
        cv::Mat out;
        ASSERT_EQ(r.p.RenderMat(out, nullptr, nullptr, Frame(20), nullptr), 0);
        EXPECT_GE(stalled.Calls(), 1);
        EXPECT_TRUE(Same(out, expected));
    }
}
