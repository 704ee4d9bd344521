// The rolling-shutter object on method 1 (dense GPU flow) through its exports: it straightens
// the synthetic skewed pan at least as well as method 2, its flow processor may ask for frames
// between exports, and a delete right after a render leaves no frame callback running.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "../rollingshutter/RollingShutterSource.h"
#include "GpuTestSupport.h"
#include "Quillane.h"

using namespace RollingShutterTesting;

namespace {

struct Supply {
    explicit Supply(const RollingShutterClip& clip) : source(clip) {}
    CRollingShutterSource source;
    std::atomic<int> inFlight{0};
    std::atomic<int> calls{0};
    std::atomic<int> betweenExports{0};
    std::atomic<int> afterDelete{0};
    std::atomic<bool> inExport{false};
    std::atomic<bool> deleted{false};
};

int32_t Callback(T_Unshear* pUJ, const T_UnshearFrameArguments* args, UnshearPushFrameFunc push, void* handle) {
    uint64_t data = 0;
    QuillaneGetUnshearValue(pUJ, UJVTyp_UserData, nullptr, 0, &data, 8);
    auto* s = reinterpret_cast<Supply*>(static_cast<uintptr_t>(data));
    ++s->inFlight;
    ++s->calls;
    if (!s->inExport.load()) ++s->betweenExports;
    if (s->deleted.load()) ++s->afterDelete;
    cv::Mat bgrx;
    cv::cvtColor(s->source.Render(static_cast<double>(args->FrameNumber)), bgrx, cv::COLOR_GRAY2BGRA);
    T_UnshearFrameImage image{};
    image.Image.Width = bgrx.cols;
    image.Image.Height = bgrx.rows;
    image.Image.PixelAspect = 1.0f;
    image.Image.Format = QuillaneFormat_BGRX_8;
    image.Image.Plane[0].Pitch = static_cast<int32_t>(bgrx.step[0]);
    image.Image.Plane[0].Data = bgrx.data;
    const int32_t r = push(pUJ, handle, args->FrameNumber, &image);
    --s->inFlight;
    return r;
}

double Skew(const cv::Mat& picture, const cv::Mat& global) {
    auto shift = [&](int y) {
        cv::Mat a, b;
        cv::cvtColor(picture(cv::Rect(64, y, 512, 48)), a, cv::COLOR_BGR2GRAY);
        global(cv::Rect(64, y, 512, 48)).copyTo(b);
        a.convertTo(a, CV_64F);
        b.convertTo(b, CV_64F);
        return cv::phaseCorrelate(b, a).x;
    };
    return shift(290) - shift(22);
}

struct Outcome {
    double in = 0, out = 0;
    int32_t method = 0;
};

Outcome Correct(double v, int32_t method, Supply& s, bool* gpuAvailable) {
    Outcome o;
    T_Unshear* uj = nullptr;
    EXPECT_EQ(QuillaneCreateUnshear(&uj, 640, 360, 0, 1.0f, 30.0f), 0);
    const uint64_t data = reinterpret_cast<uintptr_t>(&s);
    const int64_t range[2] = {0, 50};
    const int32_t border = UJBFILMD_Reflect;
    s.inExport = true;
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_UserData, nullptr, 0, &data, 8), 0);
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_FrameCallback, nullptr, 0, reinterpret_cast<const void*>(&Callback), 8),
              0);
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_FrameNumberRange, nullptr, 0, range, 16), 0);
    const int32_t set = QuillaneSetUnshearValue(uj, UJVTyp_Method, nullptr, 0, &method, 4);
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_BorderFillMode, nullptr, 0, &border, 4), 0);
    EXPECT_EQ(QuillaneGetUnshearValue(uj, UJVTyp_Method, nullptr, 0, &o.method, 4), 0);
    *gpuAvailable = set == 0 || method == 2;
    EXPECT_EQ(QuillaneEstimateUnshearShutterSpeed(uj, nullptr), 0);
    s.inExport = false;
    RollingShutterClip global;
    global.speed = kGlobalShutter;
    CRollingShutterSource truth(global);
    cv::Mat out(360, 640, CV_8UC3);
    T_UnshearRenderParam p{};
    p.Tar.Width = 640;
    p.Tar.Height = 360;
    p.Tar.PixelAspect = 1.0f;
    p.Tar.Format = QuillaneFormat_BGR_8;
    p.Tar.Plane[0].Pitch = static_cast<int32_t>(out.step[0]);
    p.Tar.Plane[0].Data = out.data;
    for (int n : {20, 27, 34}) {
        s.inExport = true;
        EXPECT_EQ(QuillaneUnshearRenderFrame(uj, n, &p), 0) << n;
        s.inExport = false;
        cv::Mat src;
        cv::cvtColor(s.source.Render(n), src, cv::COLOR_GRAY2BGR);
        const cv::Mat g = truth.Render(n);
        o.in += std::fabs(Skew(src, g));
        o.out += std::fabs(Skew(out, g));
    }
    EXPECT_EQ(QuillaneDeleteUnshear(uj), 0);  // right after a render
    EXPECT_EQ(s.inFlight.load(), 0);
    s.deleted = true;
    (void)v;
    return o;
}

}  // namespace

TEST(UnshearMethodOneTest, DenseFlowStraightensTheSkewedPanAtLeastAsWellAsFeaturePoints) {
    GPU_TEST_REQUIRE_GL();
    ASSERT_NE(QuillaneVersion(), 0u);
    for (double v : {1.5, 2.0}) {
        RollingShutterClip clip;
        clip.speed = v;
        Supply two(clip), one(clip);
        bool available = false;
        const Outcome o2 = Correct(v, UJMthTyp_PTek_FP, two, &available);
        const Outcome o1 = Correct(v, UJMthTyp_PTek_OF, one, &available);
        if (!available) GTEST_SKIP() << "the GPU TV-L1 feature is not offered here";
        EXPECT_EQ(o1.method, UJMthTyp_PTek_OF);
        std::printf("[ figures ] v=%.1f skew in %.2f px; method 2 out %.2f px (%.0f %%); method 1 out %.2f px (%.0f "
                    "%%); method-1 callbacks %d, %d between exports\n",
                    v, o1.in / 3, o2.out / 3, 100 * o2.out / o2.in, o1.out / 3, 100 * o1.out / o1.in, one.calls.load(),
                    one.betweenExports.load());
        EXPECT_LE(o1.out, 0.25 * o1.in) << v;
        EXPECT_LE(o1.out, o2.out + 0.05 * o1.in) << v;  // at least as good, within measurement noise
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(one.afterDelete.load(), 0);
        EXPECT_EQ(two.afterDelete.load(), 0);
    }
}
