// The trajectory engine over synthetic skewed pans: the solved velocities, the straightened
// frames, the speed cases, field passes, caches and the thread count.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>
#include <string>

#include "FeatureStateSupport.h"
#include "RollingShutterSource.h"
#include "TestOutputDir.h"
#include "PngFile.h"
#include "rollingshutter/trajectory/TrajectoryEngine.h"
#include "runtime/DebugOutput.h"
#include "runtime/System.h"
#include "runtime/ThreadPool.h"
#include "vision/FlowTestSupport.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;

namespace {

class TrajectoryEngineTest : public FeatureStateTest {};

// The engine's owner: the state over the clip, the engine at the clip's render size.
struct Engine {
    // The order matters: the device count and the flow calculator are in place before
    // SetupOpticalFlowProcessor runs, and the engine gets its source and size before
    // CommitSettings. A setting a test changes afterwards is not covered by this commit.
    Engine(CRollingShutterSource* source, int frames, cv::Size render = {640, 360}) : f(source, frames), e(&f.state) {
        f.state.gpuDeviceCount = 0;
        f.state.flowProcessor = &flows;
        EXPECT_EQ(f.state.SetupOpticalFlowProcessor(), 0);
        e.source = source;
        e.renderSize = render;
        e.CommitSettings();
    }
    // An exception is turned into a code and text and recorded as a test failure. The picture is
    // returned even then, so after a failed render the caller may hold an empty one.
    cv::Mat Render(double frame) {
        cv::Mat out;
        const auto [code, text] = Thrown([&] { EXPECT_EQ(e.RenderMat(out, nullptr, nullptr, Frame(frame), nullptr), 0); });
        EXPECT_EQ(code, 0) << text;
        return out;
    }
    // Reads the uncorrected frame with the engine's own render format and size, so that it can be
    // compared with the output of Render pixel by pixel.
    cv::Mat Source(double frame) {
        BulletMediaMat m;
        const MediaTime t = Frame(frame);
        EXPECT_EQ(f.state.trackingSource->ReadMat(m, &t, &e.renderFormat, &e.renderSize), 0);
        return m.mat;
    }
    // The members are built in this order and destroyed in reverse. The state points at flows and
    // the engine at the state, so each pointer's target must stay declared before its user.
    FlowTesting::CvFlowCalculator flows;
    FeatureState f;
    CQuillaneUnshearT e;
};

// Size and type are compared first because cv::norm raises an error on pictures that differ in
// either. A largest difference of 0 then means that the pictures agree in every channel of every
// pixel.
bool Same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// The shift of a band of a picture against the same band of a global-shutter render.
cv::Point2d BandShift(const cv::Mat& picture, const cv::Mat& global, const cv::Rect& band) {
    // phaseCorrelate takes single-channel floating-point pictures, hence the grey conversion and
    // CV_64F. The global band goes in first, so the result is how far the picture has moved from
    // it.
    cv::Mat a, b;
    cv::cvtColor(picture(band), a, cv::COLOR_BGR2GRAY);
    cv::cvtColor(global(band), b, cv::COLOR_BGR2GRAY);
    a.convertTo(a, CV_64F);
    b.convertTo(b, CV_64F);
    return cv::phaseCorrelate(b, a);
}

// The horizontal shift of a band near the bottom less that of a band near the top (a shear and
// a rotation both show here), in render pixels over 268 rows.
double Skew(const cv::Mat& picture, const cv::Mat& global) {
    // Both bands are 48 rows high, so their centres lie 290 - 22 = 268 rows apart. A shift common
    // to the whole picture cancels in the difference.
    return BandShift(picture, global, {64, 290, 512, 48}).x - BandShift(picture, global, {64, 22, 512, 48}).x;
}

// The shear alone: Skew plus the vertical shift of a band near the right edge less that of a
// band near the left edge (scaled to the same 268-pixel span), so that a rotation cancels.
double Shear(const cv::Mat& picture, const cv::Mat& global) {
    // The bands are 48 columns wide and start at 568 and 24, so their centres lie 544 columns
    // apart.
    const double vertical =
        BandShift(picture, global, {568, 32, 48, 296}).y - BandShift(picture, global, {24, 32, 48, 296}).y;
    // A small rotation by a moves the lower band by -268a horizontally and the right band by 544a
    // vertically. Scaled by 268 / 544 the second becomes 268a and the sum is 0, while a pure
    // horizontal shear has no vertical part and is kept whole.
    return Skew(picture, global) + vertical * 268.0 / 544.0;
}

}  // namespace

// The same pan is filmed twice, with a rolling and with a global shutter. The global clip serves
// as the truth: the skew of the source and of the corrected frame are both measured against it,
// and the solved velocities are checked against the pan itself.
TEST_F(TrajectoryEngineTest, ASkewedPanIsSolvedAndStraightened) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    clip.path = ConstantPan(16.0);
    CRollingShutterSource source(clip);
    RollingShutterClip globalClip = clip;
    globalClip.speed = kGlobalShutter;
    CRollingShutterSource global(globalClip);
    Engine r(&source, 60);
    // The speed is given explicitly and equals the clip's, so the result depends on the solver and
    // not on a measured speed.
    r.e.shutterSpeed = 2.0f;

    double skewIn = 0, skewOut = 0, shearIn = 0, shearOut = 0;
    for (int n : {20, 27, 34}) {
        const cv::Mat corrected = r.Render(n);
        ASSERT_EQ(corrected.size(), cv::Size(640, 360));
        cv::Mat g;
        // The clip renders grey, while BandShift converts both of its pictures from BGR.
        cv::cvtColor(global.Render(n), g, cv::COLOR_GRAY2BGR);
        if (n == 20) {
            // Source above, corrected below.
            cv::Mat pair;
            cv::vconcat(r.Source(n), corrected, pair);
            EXPECT_TRUE(TessaryTesting::WritePng((TessaryTesting::TestOutputDir() / "trajectory-before-after.png").string(), pair));
        }
        const cv::Mat src = r.Source(n);
        // Absolute values are summed, so that skews of opposite sign in different frames cannot
        // cancel.
        skewIn += std::fabs(Skew(src, g));
        skewOut += std::fabs(Skew(corrected, g));
        shearIn += std::fabs(Shear(src, g));
        shearOut += std::fabs(Shear(corrected, g));

        // The pan moves the scene 16 render pixels, 8 scan pixels, left per frame.
        std::vector<TrajectorySample> solved;
        ASSERT_TRUE(r.e.finalTrajectories.Get(Frame(n), solved)) << n;
        ASSERT_EQ(solved.size(), 19u);
        // Only the 17 inner bands are held to the pan; the first and the last are left out. The
        // tolerance of 0.8 is a tenth of the pan's 8 scan pixels per frame.
        for (int k = 1; k < 18; ++k) {
            EXPECT_NEAR(solved[k].dx, -8.0f, 0.8f) << n << " band " << k;
            EXPECT_NEAR(solved[k].dy, 0.0f, 0.8f) << n << " band " << k;
            EXPECT_NEAR(solved[k].dangle, 0.0f, 0.004f) << n << " band " << k;
        }
    }
    // The centring on the border points takes out the rotation part of the correction's shear,
    // so the corrected frame keeps a small tilt: it shows in Skew, not in Shear.
    std::printf("[ figures ] shear in %.2f px, corrected %.2f px (%.0f %%); horizontal skew in %.2f px, corrected "
                "%.2f px (%.0f %%)\n",
                shearIn / 3, shearOut / 3, 100 * shearOut / shearIn, skewIn / 3, skewOut / 3, 100 * skewOut / skewIn);
    // Guards the ratios below against an input with nothing to correct. At 16 pixels per frame and
    // a readout of half a frame, the shear over 268 of 360 rows is about 16 * 0.5 * 268 / 360 = 6
    // pixels.
    EXPECT_GT(shearIn / 3, 3.0);
    EXPECT_LE(shearOut, 0.25 * shearIn);
    EXPECT_LE(skewOut, 0.30 * skewIn);
}

// The first engine, on one thread, is the reference. The others must match it exactly, in pixels
// and in solved values, so the result may not depend on how the work is divided among threads.
TEST_F(TrajectoryEngineTest, OnePoolThreadAndEightGiveTheSameFrames) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    // One thread, eight, and more threads than the solver has scratch slots (the processor
    // count): the threads beyond the slots take no work.
    const int counts[3] = {1, 8, 2 * std::max(Orvane::Tessary::GetProcessorCount(), 1)};
    Orvane::Tessary::CThreadPool* pools[3] = {};
    for (int i = 0; i < 3; ++i) {
        pools[i] = Orvane::Tessary::CreateThreadPool(counts[i], "TrajectoryTest", false, 0);
        ASSERT_NE(pools[i], nullptr);
    }
    {
        // This scope destroys the engines, which hold pointers to the pools, before the pools are
        // released.
        Engine reference(&source, 40);
        reference.e.pool = pools[0];
        reference.e.shutterSpeed = 2.0f;
        // Every engine renders frame 15 and then 16, so that the second render meets caches filled
        // in the same way.
        const cv::Mat first[2] = {reference.Render(15), reference.Render(16)};
        for (int i = 1; i < 3; ++i) {
            Engine other(&source, 40);
            other.e.pool = pools[i];
            other.e.shutterSpeed = 2.0f;
            for (int n : {15, 16}) {
                EXPECT_TRUE(Same(other.Render(n), first[n - 15])) << counts[i] << " threads, frame " << n;
                std::vector<TrajectorySample> a, b;
                ASSERT_TRUE(reference.e.finalTrajectories.Get(Frame(n), a));
                ASSERT_TRUE(other.e.finalTrajectories.Get(Frame(n), b));
                ASSERT_EQ(a.size(), b.size());
                for (size_t k = 0; k < a.size(); ++k) {
                    // An exact comparison on purpose: a tolerance would hide sums whose rounding
                    // depends on the order in which threads finish.
                    EXPECT_EQ(a[k].dx, b[k].dx) << counts[i] << " " << n << " " << k;
                    EXPECT_EQ(a[k].dangle, b[k].dangle) << counts[i] << " " << n << " " << k;
                }
            }
        }
    }
    for (Orvane::Tessary::CThreadPool* pool : pools) pool->Release();
}

TEST_F(TrajectoryEngineTest, SpeedCases) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    struct Case {
        const char* name;
        float speed;   // the engine's field
        float stored;  // measured speed at the frame (0: none stored)
        float used;    // the window's speed after the render (0: a failure)
        bool passThrough;
    };
    // The floor of 1.05 applies to a measured speed, while an explicit one is used as it is, even
    // at 0.5. Speeds of 8 and above pass the source through. The last case does store a value, but
    // 0.00005 lies below the 1e-4 that the speed map accepts, so the render fails.
    const Case cases[] = {
        {"measured 1.0 is floored", 0, 1.0f, 1.05f, false},
        {"explicit 0.5 is kept", 0.5f, 0, 0.5f, false},
        {"measured 8 is a global shutter", 0, 8.0f, 8.0f, true},
        {"measured 12 is a global shutter", 0, 12.0f, 12.0f, true},
        {"no measurement", 0, 0.00005f, 0, false},
    };
    for (const Case& c : cases) {
        Engine r(&source, 30);
        r.e.shutterSpeed = c.speed;
        r.e.borderFill = false;
        if (c.stored > 0) r.f.state.speedMap.speeds.Set(Frame(10), c.stored);
        // Marks the speed search as finished, so that a render takes the value stored above
        // instead of searching the clip.
        r.f.state.speedDone = true;
        // Handing in a window lets the test read back the speed and the samples that the render
        // used.
        TrajectoryWindow window(&r.e.applied, &r.f.state.scanSize);
        cv::Mat out;
        const auto [code, text] =
            Thrown([&] { EXPECT_EQ(r.e.RenderMat(out, nullptr, nullptr, Frame(10), &window), 0); });
        // A failed render leaves no picture or speed to check, so the case ends with its error
        // code and text.
        if (c.used == 0) {
            EXPECT_EQ(code, Orvane::Tessary::E_INVALIDARG) << c.name;
            EXPECT_EQ(text, "GetCmosSensorShutterSpeedAt: time range not scanned") << c.name;
            continue;
        }
        ASSERT_EQ(code, 0) << c.name << ": " << text;
        EXPECT_FLOAT_EQ(window.shutterSpeed, c.used) << c.name;
        // A pass-through must give the source unchanged and leave no final trajectory. Every other
        // case must do the opposite, which shows that a correction took place.
        EXPECT_EQ(Same(out, r.Source(10)), c.passThrough) << c.name;
        EXPECT_EQ(r.e.finalTrajectories.Contains(Frame(10)), !c.passThrough) << c.name;
        if (c.passThrough) {
            EXPECT_TRUE(window.samples.empty()) << c.name;
        }
    }
}

TEST_F(TrajectoryEngineTest, AWindowBelowThreeFramesOrWithoutBandsIsRefused) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    // Each pair breaks one limit only: 2 and 1 frames come with 19 bands, and 0 bands with 10
    // frames.
    for (const auto& [N, K] : {std::pair{2, 19}, std::pair{1, 19}, std::pair{10, 0}}) {
        Engine r(&source, 30);
        r.e.shutterSpeed = 2.0f;
        r.e.windowFrames = N;
        r.e.bandsPerFrame = K;
        // The constructor has already committed the default counts, so the changed ones need a
        // commit of their own.
        r.e.CommitSettings();
        cv::Mat out;
        const auto [code, text] = Thrown([&] { r.e.RenderMat(out, nullptr, nullptr, Frame(10), nullptr); });
        EXPECT_EQ(code, Orvane::Tessary::E_INVALIDARG) << N << " " << K;
        // A refused render must not leave an entry that a later render would take for a solved
        // frame.
        EXPECT_TRUE(r.e.finalTrajectories.Size() == 0);
    }
}

TEST_F(TrajectoryEngineTest, ASecondRenderReusesTheFinalTrajectory) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    Engine r(&source, 40);
    r.e.shutterSpeed = 2.0f;
    const cv::Mat first = r.Render(20);
    // One render collects the points of ten frames but stores a final trajectory only for the
    // frame asked for.
    EXPECT_EQ(r.e.pointCache.Size(), 10u);
    EXPECT_EQ(r.e.finalTrajectories.Size(), 1u);
    // Without the point cache a new collection would show in it.
    r.e.pointCache.Clear();
    r.e.nextPointCache.Clear();
    EXPECT_TRUE(Same(r.Render(20), first));
    EXPECT_EQ(r.e.pointCache.Size(), 0u);
    // A neighbour is collected and solved; its window reuses the cached pairs of the first.
    r.Render(21);
    EXPECT_EQ(r.e.finalTrajectories.Size(), 2u);
}

TEST_F(TrajectoryEngineTest, CommitSettingsClearsTheStoresOnlyOnAChange) {
    RollingShutterClip clip;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    Engine r(&source, 40);
    r.e.shutterSpeed = 2.0f;
    r.e.statistics = true;
    r.Render(20);
    // The order counts: the loop over the changes expects the first five stores to be emptied and
    // the sixth, the flow cache, to keep its size.
    auto sizes = [&] {
        return std::vector<size_t>{r.e.frameTrajectories.Size(), r.e.finalTrajectories.Size(), r.e.statisticsMap.Size(),
                                   r.e.pointCache.Size(), r.e.nextPointCache.Size(), r.e.flowCache[0].Size()};
    };
    const std::vector<size_t> before = sizes();
    for (size_t i = 0; i < before.size(); ++i) EXPECT_GT(before[i], 0u) << i;
    {
        // The record is a pointer into the map, so the lock is held while it is read. The scope
        // ends both before the commits below, which clear the map.
        std::lock_guard<TrajectoryStatisticsMap> guard(r.e.statisticsMap);
        const TrajectoryStatistics* record = r.e.statisticsMap.Find(Frame(20));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->sampleCount, 19);
        // The statistics hold the motion as a fraction of the scan width: -8 / 320 = -0.025. Band
        // 9 is the middle one of 19.
        EXPECT_NEAR(record->dx[9], -8.0f / 320.0f, 0.01f);
        EXPECT_NE(record->overlay.values[0], 0.0f);
    }
    // The speed and the statistics flag were set after the constructor's commit, yet this commit
    // must not empty a store.
    r.e.CommitSettings();
    EXPECT_EQ(sizes(), before);
    struct Change {
        const char* name;
        std::function<void(CQuillaneUnshearT&)> apply;
    };
    // The changes add up, since all are applied to the same engine. Each must therefore differ
    // from the value in force at its turn, or the commit would see no change.
    const Change changes[] = {
        {"bands", [](CQuillaneUnshearT& e) { e.bandsPerFrame = 17; }},
        {"iterations", [](CQuillaneUnshearT& e) { e.maxIterations = 100; }},
        {"point source", [](CQuillaneUnshearT& e) { e.useTrackedPoints = false; }},
        {"target lens", [](CQuillaneUnshearT& e) { e.targetLens.coef[0] = 0.01; }},
    };
    for (const Change& c : changes) {
        // The previous change has emptied the stores. Without new entries the next commit would
        // have nothing to clear and the check would pass by itself.
        r.e.frameTrajectories.Set(Frame(1), {});
        r.e.pointCache.Set(Frame(1), {});
        c.apply(r.e);
        r.e.CommitSettings();
        const std::vector<size_t> after = sizes();
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(after[i], 0u) << c.name << " " << i;
        EXPECT_EQ(after[5], before[5]) << c.name;  // the flow cache stays
    }
}

TEST_F(TrajectoryEngineTest, InterlacedContentRendersTwoFieldPassesWithHalvedVerticalMaps) {
    RollingShutterClip clip;
    clip.interlaced = true;
    clip.speed = 2.0;
    CRollingShutterSource source(clip);
    for (bool firstField : {true, false}) {
        Engine r(&source, 60);
        // The time base is doubled so that one step of 1000 ticks is a field: 60 fields fill the
        // one second of 60000 ticks.
        r.f.state.ticksPerSecond = 2 * kTicksPerSecond;
        r.f.state.frameRange = {{0, 1000, 60000}, {60000, 1000, 60000}};
        r.f.state.interlaced = true;
        r.f.state.firstField = firstField;
        r.e.shutterSpeed = 2.0f;
        r.e.borderFill = false;
        // 0 is cv::INTER_NEAREST, the mode of the remap that the test repeats below. The two must
        // agree for the pictures to be comparable.
        r.e.remapInterpolation = 0;
        cv::Mat out, maps;
        // The time asked for is field 21, the second of the pair 20 and 21, and the one call has
        // to render both.
        const auto [code, text] = Thrown(
            [&] { EXPECT_EQ(r.e.RenderMat(out, &maps, nullptr, MediaTime{21000, 1000, 60000}, nullptr), 0); });
        ASSERT_EQ(code, 0) << text;
        ASSERT_EQ(out.size(), cv::Size(640, 360));
        ASSERT_EQ(maps.size(), cv::Size(640, 360));
        // Both passes were solved, at their field times.
        EXPECT_TRUE(r.e.finalTrajectories.Contains(MediaTime{20000, 1000, 60000}));
        EXPECT_TRUE(r.e.finalTrajectories.Contains(MediaTime{21000, 1000, 60000}));
        for (int pass = 0; pass < 2; ++pass) {
            BulletMediaMat m;
            const MediaTime t{(20 + pass) * 1000, 1000, 60000};
            ASSERT_EQ(source.ReadMat(m, &t, &r.e.renderFormat, &r.e.renderSize), 0);
            // The pass reads the first-field rows of its source and writes its own target rows.
            const int targetRow = (firstField ? 0 : 1) ^ pass;
            cv::Mat field(180, 640, m.mat.type()), map(180, 640, CV_32FC2), target(180, 640, out.type());
            for (int y = 0; y < 180; ++y) {
                m.mat.row(2 * y).copyTo(field.row(y));
                maps.row(2 * y + targetRow).copyTo(map.row(y));
                out.row(2 * y + targetRow).copyTo(target.row(y));
            }
            cv::Mat expected[2];
            // Half 0 repeats the remap with the vertical offset halved, half 1 with the full
            // offset as a counter-check. The map counts rows of the full frame and a field has
            // half as many, so an offset of 4 frame rows is 2 field rows.
            for (int half = 0; half < 2; ++half) {
                cv::Mat mapX(map.size(), CV_32F), mapY(map.size(), CV_32F);
                for (int y = 0; y < map.rows; ++y)
                    for (int x = 0; x < map.cols; ++x) {
                        const cv::Vec2f v = map.at<cv::Vec2f>(y, x);
                        // The map holds offsets, while cv::remap takes absolute source positions,
                        // so the pixel's own position is added.
                        mapX.at<float>(y, x) = static_cast<float>(x) + v[0];
                        mapY.at<float>(y, x) = static_cast<float>(y) + v[1] * (half == 0 ? 0.5f : 1.0f);
                    }
                cv::remap(field, expected[half], mapX, mapY, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
            }
            cv::Mat vertical;
            cv::extractChannel(map, vertical, 1);
            double lo = 0, hi = 0;
            cv::minMaxLoc(vertical, &lo, &hi);
            // With vertical offsets near 0 the halved and the full map would pick the same rows,
            // and the comparison below could not tell them apart.
            EXPECT_GT(std::max(std::fabs(lo), std::fabs(hi)), 1.0) << "the map moves rows";
            auto mismatched = [&](const cv::Mat& e) {
                cv::Mat d;
                cv::absdiff(e, target, d);
                // countNonZero takes one channel only, so the channels are laid side by side
                // first. The result is the share of channel values that differ by more than 2
                // levels.
                return cv::countNonZero(d.reshape(1) > 2) / static_cast<double>(d.total() * d.channels());
            };
            EXPECT_LT(mismatched(expected[0]), 0.01) << firstField << " pass " << pass;
            // The full offset must fit clearly worse, which proves that the picture has enough
            // detail for the 1 % limit above to mean something.
            EXPECT_GT(mismatched(expected[1]), 0.05) << firstField << " pass " << pass;
        }
    }
}
