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

// State shared by a test and its frame callback, reached through the object's user data. The
// members changed during a run are atomic because callbacks may arrive on another thread. The test
// sets inExport and deleted, and the callback files each call under them. It must outlive the
// object that holds its address.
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

// Finds its Supply through the user data, renders the wanted frame and pushes it. inFlight goes up
// before the rendering and comes down only after push has returned, so a nonzero count means a
// callback is still at work.
int32_t Callback(T_Unshear* pUJ, const T_UnshearFrameArguments* args, UnshearPushFrameFunc push, void* handle) {
    uint64_t data = 0;
    QuillaneGetUnshearValue(pUJ, UJVTyp_UserData, nullptr, 0, &data, 8);
    auto* s = reinterpret_cast<Supply*>(static_cast<uintptr_t>(data));
    ++s->inFlight;
    ++s->calls;
    // The flag is read once, on entry: a call that starts during an export and outlasts it does
    // not count as between exports.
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
    // The image borrows the memory of the local bgrx, so the pixels are valid only until this
    // function returns.
    image.Image.Plane[0].Data = bgrx.data;
    const int32_t r = push(pUJ, handle, args->FrameNumber, &image);
    --s->inFlight;
    return r;
}

// Measures the horizontal shift of the picture against the unskewed one in two bands, and returns
// bottom minus top. A shift common to both bands cancels: 5 px below and 1 px above give 4, while
// 3 and 3 give 0. The bands, rows 22 to 69 and 290 to 337, lie equally far from the top and bottom
// of 360 rows, and 64 columns are left out on either side.
double Skew(const cv::Mat& picture, const cv::Mat& global) {
    auto shift = [&](int y) {
        cv::Mat a, b;
        cv::cvtColor(picture(cv::Rect(64, y, 512, 48)), a, cv::COLOR_BGR2GRAY);
        global(cv::Rect(64, y, 512, 48)).copyTo(b);
        // phaseCorrelate takes floating-point input only.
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

// Runs one method through create, set-up, estimate, three renders and delete. The skews in the
// result are sums over the three frames, which is why the caller divides by 3 for its printed
// figures.
Outcome Correct(double v, int32_t method, Supply& s, bool* gpuAvailable) {
    Outcome o;
    T_Unshear* uj = nullptr;
    EXPECT_EQ(QuillaneCreateUnshear(&uj, 640, 360, 0, 1.0f, 30.0f), 0);
    const uint64_t data = reinterpret_cast<uintptr_t>(&s);
    const int64_t range[2] = {0, 50};
    const int32_t border = UJBFILMD_Reflect;
    // Raised before the callback is installed and held until the estimate is done, so that calls
    // made during the set-up do not count as between exports.
    s.inExport = true;
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_UserData, nullptr, 0, &data, 8), 0);
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_FrameCallback, nullptr, 0, reinterpret_cast<const void*>(&Callback), 8),
              0);
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_FrameNumberRange, nullptr, 0, range, 16), 0);
    // The result is kept rather than expected to be 0, because method 1 may be refused where the
    // GPU feature is missing. Reading the method back below shows which one is in force.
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
        // Absolute values are summed, so that a frame corrected too far cannot cancel one
        // corrected too little.
        o.in += std::fabs(Skew(src, g));
        o.out += std::fabs(Skew(out, g));
    }
    EXPECT_EQ(QuillaneDeleteUnshear(uj), 0);  // right after a render
    EXPECT_EQ(s.inFlight.load(), 0);
    // Set once the delete has returned. From here on a callback that still arrives adds to
    // afterDelete.
    s.deleted = true;
    (void)v;
    return o;
}

}  // namespace

TEST(UnshearMethodOneTest, DenseFlowStraightensTheSkewedPanAtLeastAsWellAsFeaturePoints) {
    GPU_TEST_REQUIRE_GL();
#if defined(__SANITIZE_THREAD__)
    // The software GL under ThreadSanitizer needs longer per dense flow than the flow
    // processor waits (5 s), so every render would fail on its timeout.
    GTEST_SKIP() << "dense GPU flow is too slow under ThreadSanitizer";
#endif
    ASSERT_NE(QuillaneVersion(), 0u);
    for (double v : {1.5, 2.0}) {
        RollingShutterClip clip;
        clip.speed = v;
        // A Supply for each method keeps the counts apart. Both live to the end of the loop body,
        // past the wait below, so a late callback would still find a live object to count in.
        Supply two(clip), one(clip);
        bool available = false;
        const Outcome o2 = Correct(v, UJMthTyp_PTek_FP, two, &available);
        // Method 1 runs second because both calls write available, and the check below must see
        // the answer for method 1.
        const Outcome o1 = Correct(v, UJMthTyp_PTek_OF, one, &available);
        if (!available) GTEST_SKIP() << "the GPU TV-L1 feature is not offered here";
        EXPECT_EQ(o1.method, UJMthTyp_PTek_OF);
        std::printf("[ figures ] v=%.1f skew in %.2f px; method 2 out %.2f px (%.0f %%); method 1 out %.2f px (%.0f "
                    "%%); method-1 callbacks %d, %d between exports\n",
                    v, o1.in / 3, o2.out / 3, 100 * o2.out / o2.in, o1.out / 3, 100 * o1.out / o1.in, one.calls.load(),
                    one.betweenExports.load());
        // Both sums cover the same three frames, so their ratio equals that of the means. With 30
        // px in and 3 px out of method 2, method 1 may leave 7.5 px by this limit and 4.5 px by
        // the next.
        EXPECT_LE(o1.out, 0.25 * o1.in) << v;
        EXPECT_LE(o1.out, o2.out + 0.05 * o1.in) << v;  // at least as good, within measurement noise
        // Gives a callback left running after the delete time to show up in the counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(one.afterDelete.load(), 0);
        EXPECT_EQ(two.afterDelete.load(), 0);
    }
}

// ---- The range's first and last frames ----

namespace {

// The clips of the range-end cases: the swinging pan seen row by row at a readout (frame
// periods), smooth or shaken by hand vibration.
struct RangeEndCase {
    const char* name;
    double readout;
    double vibration;  // px; 0: the pan alone
};

// GoogleTest prints a parameter with this operator, so a failure shows the case's name instead of
// its raw bytes.
std::ostream& operator<<(std::ostream& out, const RangeEndCase& c) { return out << c.name; }

// The skew (bottom band's shift minus the top band's) of a picture against the global-shutter
// frame of the middle of its readout.
double MidReadoutSkew(const cv::Mat& picture, const cv::Mat& global) {
    auto shift = [&](int y) {
        cv::Mat a, b;
        // Rendered output has three channels and the source's own frames have one, and both kinds
        // are measured here.
        if (picture.channels() == 3)
            cv::cvtColor(picture(cv::Rect(64, y, 512, 48)), a, cv::COLOR_BGR2GRAY);
        else
            picture(cv::Rect(64, y, 512, 48)).copyTo(a);
        global(cv::Rect(64, y, 512, 48)).copyTo(b);
        a.convertTo(a, CV_64F);
        b.convertTo(b, CV_64F);
        return cv::phaseCorrelate(b, a).x;
    };
    return shift(290) - shift(22);
}

}  // namespace

class UnshearMethodOneRangeEndsTest : public ::testing::TestWithParam<RangeEndCase> {};

// The range's first frame has no previous frame and its last no next one: method 1 corrects
// each from the frames inside the range, as well as the frame after the first (the residual
// skew in proportion to the input's).
TEST_P(UnshearMethodOneRangeEndsTest, TheFirstAndLastFramesAreCorrectedAsTheFrameAfterTheFirst) {
    GPU_TEST_REQUIRE_GL();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "dense GPU flow is too slow under ThreadSanitizer";
#endif
    ASSERT_NE(QuillaneVersion(), 0u);
    const RangeEndCase k = GetParam();
    RollingShutterClip clip;
    // Speed is the inverse of the readout time: a readout of 0.5 frame periods gives 2.0, and 0.9
    // gives about 1.11.
    clip.speed = 1.0 / k.readout;
    if (k.vibration > 0.0) {
        QuillaneKit::VibrationOptions shake;
        shake.Amplitude = k.vibration;
        clip.path = Shaken(SwingingPan(6.0, 4.0, 20.0), shake);
    }
    // Copied after the path is chosen, so that both clips follow the same motion and differ only
    // in shutter speed.
    RollingShutterClip globalClip = clip;
    globalClip.speed = kGlobalShutter;
    const CRollingShutterSource global(globalClip);
    Supply s(clip);
    T_Unshear* uj = nullptr;
    ASSERT_EQ(QuillaneCreateUnshear(&uj, 640, 360, 0, 1.0f, 30.0f), 0);
    const uint64_t data = reinterpret_cast<uintptr_t>(&s);
    const int64_t range[2] = {0, 30};
    const int32_t method = UJMthTyp_PTek_OF, border = UJBFILMD_Reflect;
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_UserData, nullptr, 0, &data, 8), 0);
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_FrameCallback, nullptr, 0, reinterpret_cast<const void*>(&Callback), 8),
              0);
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_FrameNumberRange, nullptr, 0, range, 16), 0);
    if (QuillaneSetUnshearValue(uj, UJVTyp_Method, nullptr, 0, &method, 4) != 0) {
        // GTEST_SKIP returns from the test, so the object has to be deleted first.
        QuillaneDeleteUnshear(uj);
        GTEST_SKIP() << "the GPU TV-L1 feature is not offered here";
    }
    EXPECT_EQ(QuillaneSetUnshearValue(uj, UJVTyp_BorderFillMode, nullptr, 0, &border, 4), 0);
    ASSERT_EQ(QuillaneEstimateUnshearShutterSpeed(uj, nullptr), 0);
    cv::Mat out(360, 640, CV_8UC3);
    T_UnshearRenderParam p{};
    p.Tar.Width = 640;
    p.Tar.Height = 360;
    p.Tar.PixelAspect = 1.0f;
    p.Tar.Format = QuillaneFormat_BGR_8;
    p.Tar.Plane[0].Pitch = static_cast<int32_t>(out.step[0]);
    p.Tar.Plane[0].Data = out.data;
    double in[3], corrected[3];
    // Frame 1 has neighbours on both sides and sets the standard. Frames 0 and 29 are the two
    // ends, the range's upper bound of 30 being exclusive.
    const int frames[3] = {0, 1, 29};
    for (int i = 0; i < 3; ++i) {
        const int n = frames[i];
        ASSERT_EQ(QuillaneUnshearRenderFrame(uj, n, &p), 0) << n;
        // The truth is taken at the middle of the readout: frame 29 with a readout of 0.9 is
        // compared with the scene at 29.45.
        const cv::Mat truth = global.Render(n + 0.5 * k.readout);
        in[i] = std::fabs(MidReadoutSkew(s.source.Render(n), truth));
        corrected[i] = std::fabs(MidReadoutSkew(out, truth));
    }
    EXPECT_EQ(QuillaneDeleteUnshear(uj), 0);
    std::printf("[ figures ] %s: skew in / out: frame 0 %.2f / %.3f px (%.3f), frame 1 %.2f / %.3f px (%.3f), last "
                "%.2f / %.3f px (%.3f)\n",
                k.name, in[0], corrected[0], corrected[0] / in[0], in[1], corrected[1], corrected[1] / in[1], in[2],
                corrected[2], corrected[2] / in[2]);
    // The ratios below divide by the input skew, and would say little if the frame had hardly any.
    ASSERT_GT(in[0], 1.0) << "the first frame is skewed";
    ASSERT_GT(in[2], 1.0) << "the last frame is skewed";
    // Ratios are compared because the frames are not equally skewed. If frame 1 keeps 0.10 of its
    // skew, an end frame may keep 0.15, which is 1.2 px of 8 px.
    EXPECT_LE(corrected[0] / in[0], corrected[1] / in[1] + 0.05) << "first frame";
    EXPECT_LE(corrected[2] / in[2], corrected[1] / in[1] + 0.05) << "last frame";
}

// Two motions at two readouts. The names write 0.5 as 0_5 because a test name may not contain a
// dot.
INSTANTIATE_TEST_SUITE_P(Clips, UnshearMethodOneRangeEndsTest,
                         ::testing::Values(RangeEndCase{"Pan0_5", 0.5, 0.0}, RangeEndCase{"Pan0_9", 0.9, 0.0},
                                           RangeEndCase{"Vibration0_5", 0.5, 12.0},
                                           RangeEndCase{"Vibration0_9", 0.9, 12.0}),
                         [](const auto& info) { return std::string(info.param.name); });
