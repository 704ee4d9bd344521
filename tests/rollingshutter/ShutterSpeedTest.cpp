// The shutter-speed search on exact tracks: the motion fit, the row-time correction, the cost,
// the descent, the block results, the speed map's answers and the update paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "ExactTracks.h"
#include "FeatureStateSupport.h"
#include "RollingShutterSource.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;

namespace {

class ShutterSpeedTest : public FeatureStateTest {};

std::vector<float> SpeedValues(CQuillaneOpticalFeature& s) {
    std::vector<float> out;
    std::lock_guard<SpeedDictionary> guard(s.speedMap.speeds);
    for (auto it = s.speedMap.speeds.begin(); it != s.speedMap.speeds.end(); ++it) out.push_back(it->second);
    return out;
}

}  // namespace

TEST_F(ShutterSpeedTest, PointSetMotionFit) {
    // A cloud, and the same cloud rotated by r, scaled by k and moved by (7, -2).
    std::vector<cv::Point2f> a;
    cv::RNG rng(5);
    for (int i = 0; i < 40; ++i) a.emplace_back(rng.uniform(0.f, 300.f), rng.uniform(0.f, 160.f));
    auto moved = [&](double r, double k) {
        std::vector<cv::Point2f> b;
        for (const auto& p : a)
            b.emplace_back(static_cast<float>(k * (p.x * std::cos(r) - p.y * std::sin(r)) + 7.0),
                           static_cast<float>(k * (p.x * std::sin(r) + p.y * std::cos(r)) - 2.0));
        return b;
    };
    struct Case {
        const char* name;
        std::vector<cv::Point2f> from, to;
        int32_t flags;
        PointSetMotion expected;
        double tolerance;
    };
    const std::vector<cv::Point2f> one{{3, 4}}, oneTo{{5, 1}};
    const Case cases[] = {
        {"no points", {}, {}, 7, {0, 0, 1, 1, 0, false}, 0},
        {"one point", one, oneTo, 7, {2, -3, 1, 1, 0, true}, 0},
        {"identical", a, a, 7, {0, 0, 1, 1, 0, true}, 1e-9},
        {"rotation and scale", a, moved(0.3, 1.25), 7, {7, -2, 1.25, 1.25, 0.3, true}, 1e-4},
        {"rotation only", a, moved(-0.2, 1.0), 3, {7, -2, 1, 1, -0.2, true}, 1e-4},
    };
    for (const Case& c : cases) {
        const PointSetMotion m =
            FitPointSetMotion(c.from.data(), c.to.data(), static_cast<int32_t>(c.from.size()), c.flags);
        EXPECT_EQ(m.valid, c.expected.valid) << c.name;
        EXPECT_NEAR(m.tx, c.expected.tx, c.tolerance * 100) << c.name;
        EXPECT_NEAR(m.ty, c.expected.ty, c.tolerance * 100) << c.name;
        EXPECT_NEAR(m.sx, c.expected.sx, c.tolerance) << c.name;
        EXPECT_EQ(m.sx, m.sy) << c.name;
        EXPECT_NEAR(m.angle, c.expected.angle, c.tolerance) << c.name;
    }
    // A turn beyond a quarter circle keeps a non-negative cosine: only its sine is kept.
    const std::vector<cv::Point2f> turned = moved(2.0, 1.0);
    const PointSetMotion m = FitPointSetMotion(a.data(), turned.data(), 40, 7);
    EXPECT_NEAR(std::sin(m.angle), std::sin(2.0), 1e-4);
    EXPECT_GE(std::cos(m.angle), 0.0);
    // Without the rotation flag the angle stays 0 and the fit is the mean shift.
    const PointSetMotion t = FitPointSetMotion(a.data(), turned.data(), 40, kFitTranslation);
    EXPECT_EQ(t.angle, 0.0);
    EXPECT_EQ(t.sx, 1.0);
}

TEST_F(ShutterSpeedTest, RowTimeCorrectionRecoversTheInstantAfterTheLaterFrame) {
    // A feature moving by u per frame from X0, seen in frames 0 and 1 by a readout fraction x.
    for (double x : {0.0, 0.35, 0.8})
        for (cv::Point2d u : {cv::Point2d(9, 0), cv::Point2d(-4, 6), cv::Point2d(3, -7)}) {
            const CameraPath path = [u](double t) { return -u * t; };
            const cv::Point2d X0(120, 70);
            const PointList P{Imaged(X0, 0, x, path)}, Q{Imaged(X0, 1, x, path)};
            PointList out;
            ShutterCorrectPoints(P, Q, out, static_cast<float>(x), kH);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_NEAR(out[0].x, X0.x + 1.1 * u.x, 2e-3) << x;
            EXPECT_NEAR(out[0].y, X0.y + 1.1 * u.y, 2e-3) << x;
        }
}

TEST_F(ShutterSpeedTest, TheSearchFindsTheTrueSpeedOfExactTracks) {
    for (double v : {1.2, 1.5, 3.0, 5.0}) {
        ExactState e(40, v, ScanPath(SwingingPan()));
        const ShutterSearchInput input{&e.f.state.previousPoints, &e.f.state.referencePoints,
                                       &e.f.state.nextPoints, kH};
        std::vector<MediaTime> times;
        for (int n = 1; n < 39; ++n) times.push_back(Frame(n));
        const float found = SearchShutterSpeed(input, times, 19, 30);
        EXPECT_NEAR(1.0 / found, 1.0 / v, 0.05 / v) << v;
    }
}

// A pan shaken by 6-14 Hz vibration changes its speed within a frame: the descent's cost,
// which takes each pair's motion as steady, misses the readout; the refinement on the row
// trajectory finds it.
TEST_F(ShutterSpeedTest, TheRefinementFindsTheReadoutOfAShakenPan) {
    QuillaneKit::VibrationOptions shake;
    shake.Amplitude = 12.0;
    const CameraPath path = ScanPath(Shaken(SwingingPan(6.0, 4.0, 20.0), shake));
    for (double readout : {0.5, 0.9}) {
        ExactState e(40, 1.0 / readout, path);
        const ShutterSearchInput input{&e.f.state.previousPoints, &e.f.state.referencePoints, &e.f.state.nextPoints,
                                       kH};
        std::vector<MediaTime> times;
        for (int n = 1; n < 39; ++n) times.push_back(Frame(n));
        const std::vector<MediaTime> samples = ShutterSampleList(input, times, 19, 30);
        PointList work[2];
        const float descent = SearchShutterSpeed([&](float v) { return ShutterSpeedCost(input, samples, v, work); });
        const float found = SearchShutterSpeed(input, times, 19, 30);
        std::printf("[ figures ] shaken pan, readout %.1f: the descent alone %.3f, refined %.3f\n", readout,
                    1.0 / descent, 1.0 / found);
        EXPECT_NEAR(1.0 / found, readout, 0.01 * readout);
        const float atTruth = RowTrajectoryCost(input, samples, static_cast<float>(readout));
        for (double off : {0.9, 1.1})
            EXPECT_GT(RowTrajectoryCost(input, samples, static_cast<float>(off * readout)), atTruth) << off;
    }
    // Without tracks there is nothing to fit: the descent's speed stands.
    const ShutterSearchInput none{nullptr, nullptr, nullptr, kH};
    EXPECT_LT(RowTrajectoryCost(none, {Frame(3)}, 0.5f), 0.0f);
    EXPECT_EQ(RefineShutterSpeed(none, {Frame(3)}, 2.5f), 2.5f);
}

// How the frame pairs shear tells a readout from what mimics one: on a shaken pan the readout
// stands; on the same pan filmed at once, with or without a near layer that moves 1.75 times the
// far one (parallax, which shears each pair with its motion), it is ruled out; a steady pan, whose
// motion never changes, cannot tell.
TEST_F(ShutterSpeedTest, ThePairsShearRulesOutAReadoutTheyDoNotShow) {
    QuillaneKit::VibrationOptions shake;
    shake.Amplitude = 12.0;
    const CameraPath path = ScanPath(Shaken(SwingingPan(6.0, 4.0, 20.0), shake));
    std::vector<MediaTime> times;
    for (int n = 1; n < 39; ++n) times.push_back(Frame(n));
    auto contradicted = [&](FeatureState& f, float readout) {
        const ShutterSearchInput input{&f.state.previousPoints, &f.state.referencePoints, &f.state.nextPoints, kH};
        return ReadoutContradicted(input, times, readout);
    };
    for (double readout : {0.3, 0.5, 0.9}) {
        ExactState rolling(40, 1.0 / readout, path);
        EXPECT_FALSE(contradicted(rolling.f, float(readout))) << readout;
    }
    ExactState global(40, kGlobalShutter, path);
    EXPECT_TRUE(contradicted(global.f, 0.5f));

    FeatureState parallax(nullptr, 40);
    const CameraPath near = [&](double t) { return path(t) * 1.75; };
    for (int n = 0; n < 40; ++n) {
        PointList prev, ref, next;
        for (int gy = 15; gy < 170; gy += 15)
            for (int gx = 20; gx < 300; gx += 20) {
                const CameraPath& layer = gy < 90 ? path : near;
                const cv::Point2d scene = cv::Point2d(gx, gy) + layer(n);
                prev.push_back(Imaged(scene, n - 1, 0.0, layer));
                ref.push_back(Imaged(scene, n, 0.0, layer));
                next.push_back(Imaged(scene, n + 1, 0.0, layer));
            }
        parallax.state.previousPoints.Set(Frame(n), prev);
        parallax.state.referencePoints.Set(Frame(n), ref);
        parallax.state.nextPoints.Set(Frame(n), next);
    }
    EXPECT_TRUE(contradicted(parallax, 0.3f));

    ExactState steady(40, 2.0, ScanPath(ConstantPan()));
    EXPECT_FALSE(contradicted(steady.f, 0.5f));
    EXPECT_FALSE(contradicted(global.f, 0.0f)) << "no readout found, nothing to rule out";

    // Through the search: the shaken pan keeps its readout, the global shutter's clip and the
    // parallax are stored as a global shutter (nothing for the correction to do).
    ExactState rolling(40, 2.0, path);
    for (CQuillaneOpticalFeature* state : {&rolling.f.state, &global.f.state, &parallax.state}) {
        state->trackedAll = true;
        state->UpdateCmosSensorShutterSpeedAll(nullptr);
        float speed = 0.0f;
        bool isCmos = true;
        ASSERT_TRUE(state->GetCmosSensorShutterSpeedAt(Frame(20), &speed, &isCmos));
        if (state == &rolling.f.state) {
            EXPECT_TRUE(isCmos);
            EXPECT_NEAR(1.0 / speed, 0.5, 0.01);
        } else {
            EXPECT_FALSE(isCmos) << speed;
        }
    }
}

TEST_F(ShutterSpeedTest, AConstantPanCarriesNoReadout) {
    // The shear of a steady pan is the same in both frame pairs: the cost is flat.
    ExactState e(40, 1.5, ScanPath(ConstantPan()));
    const ShutterSearchInput input{&e.f.state.previousPoints, &e.f.state.referencePoints, &e.f.state.nextPoints, kH};
    std::vector<MediaTime> samples;
    for (int n = 1; n < 39; ++n) samples.push_back(Frame(n));
    PointList work[2];
    const float c1 = ShutterSpeedCost(input, samples, 1.0f, work);
    EXPECT_LT(c1, 2e-3f);
    for (float speed : {1.5f, 3.0f, 10.0f}) EXPECT_NEAR(ShutterSpeedCost(input, samples, speed, work), c1, 2e-3f);
    // A swinging pan of the same readout has a clear valley at it.
    ExactState swing(40, 1.5, ScanPath(SwingingPan()));
    const ShutterSearchInput in2{&swing.f.state.previousPoints, &swing.f.state.referencePoints,
                                 &swing.f.state.nextPoints, kH};
    const float atTruth = ShutterSpeedCost(in2, samples, 1.5f, work);
    for (float speed : {1.0f, 3.0f, 10.0f})
        EXPECT_GT(ShutterSpeedCost(in2, samples, speed, work), 1.5f * atTruth) << speed;
}

TEST_F(ShutterSpeedTest, TheDescentOnModelCosts) {
    // Ever falling: never brackets a minimum.
    EXPECT_EQ(SearchShutterSpeed([](float s) { return 10.0f / s; }), 1000.0f);
    // Flat (no qualifying sample): never moves.
    int calls = 0;
    EXPECT_EQ(SearchShutterSpeed([&](float) { ++calls; return 0.0f; }), 1000.0f);
    EXPECT_EQ(calls, 17);
    // A readout-shaped valley.
    for (float v : {1.3f, 2.0f, 4.0f}) {
        const float found = SearchShutterSpeed([v](float s) { return 3.0f * std::fabs(1.0f / s - 1.0f / v); });
        EXPECT_NEAR(1.0f / found, 1.0f / v, 0.1f / v) << v;
    }
    // Rising from the start: a speed of 1.
    EXPECT_EQ(SearchShutterSpeed([](float s) { return s; }), 1.0f);
}

TEST_F(ShutterSpeedTest, BlockResultsAreMedianFilteredBeforeTheyAreStored) {
    struct Case {
        std::vector<float> results, stored;
    };
    const Case cases[] = {
        {{3, 9, 4}, {3, 4, 4}},
        {{5}, {5}},
        {{12, 2, 12, 12}, {12, 12, 12, 12}},
        {{2, 3}, {2, 3}},
    };
    for (const Case& c : cases) {
        ShutterSpeedMap map;
        std::vector<MediaTime> times;
        for (int n = 0; n < 15 * static_cast<int>(c.results.size()); ++n) times.push_back(Frame(n));
        StoreShutterSpeeds(map, times, 15, c.results);
        ASSERT_EQ(map.speeds.Size(), c.stored.size());
        std::lock_guard<SpeedDictionary> guard(map.speeds);
        for (size_t b = 0; b < c.stored.size(); ++b) {
            const float* v = map.speeds.Find(Frame(15.0 * static_cast<double>(b)));
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, c.stored[b]) << b;
        }
    }
}

TEST_F(ShutterSpeedTest, TheSpeedMapAnswersOverTime) {
    CQuillaneOpticalFeature s;
    float speed = 0;
    bool cmos = true;
    ASSERT_TRUE(s.GetCmosSensorShutterSpeedAt(Frame(3), &speed, &cmos));
    EXPECT_EQ(speed, 8.0f);
    EXPECT_FALSE(cmos);

    s.speedMap.speeds.Set(Frame(10), 2.0f);
    s.speedMap.speeds.Set(Frame(20), 4.0f);
    s.speedMap.speeds.Set(Frame(40), 10.0f);
    struct Case {
        MediaTime t;
        float speed;
        bool cmos;
    };
    const Case cases[] = {
        {Frame(0), 2.0f, true},     // before the first key
        {Frame(10), 2.0f, true},    // on a key
        {Frame(15), 3.0f, true},    // halfway
        {Frame(17.5), 3.5f, true},
        {Frame(30), 7.0f, true},
        {Frame(35), 8.5f, false},
        {Frame(40), 10.0f, false},
        {Frame(90), 10.0f, false},  // after the last key
        {MediaTime{1, 2, 60}, 2.0f, true},  // frame 0.5 in another time base
        {MediaTime{5, 1, 10}, 3.0f, true},  // 0.5 s: frame 15
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(s.GetCmosSensorShutterSpeedAt(c.t, &speed, &cmos)) << c.t.Ticks;
        EXPECT_NEAR(speed, c.speed, 1e-5f) << c.t.Ticks << "/" << c.t.TicksPerSecond;
        EXPECT_EQ(cmos, c.cmos) << c.t.Ticks;
    }
    // A stored speed below 1e-4 is no measurement.
    s.speedMap.speeds.Set(Frame(50), 0.0f);
    EXPECT_FALSE(s.GetCmosSensorShutterSpeedAt(Frame(60), &speed, &cmos));
}

TEST_F(ShutterSpeedTest, EmptyAndTinyRangesSearchNothing) {
    ExactState e(1, 1.5, ScanPath(SwingingPan()));
    CQuillaneOpticalFeature& s = e.f.state;
    ScanShutterSpeeds(s.speedMap, nullptr, &s.previousPoints, &s.referencePoints, &s.nextPoints, kH, {}, nullptr, 1);
    EXPECT_TRUE(Orvane::Media::IsUndefinedMediaTime(s.speedMap.scanned.Start));
    EXPECT_EQ(s.speedMap.speeds.Size(), 0u);
    // One frame: no frame with both neighbours.
    s.UpdateCmosSensorShutterSpeedAll(nullptr);
    EXPECT_EQ(s.speedMap.speeds.Size(), 0u);
    EXPECT_TRUE(Orvane::Media::IsUndefinedMediaTime(s.speedMap.scanned.Start));
    // Outside the frame range.
    ExactState wide(40, 1.5, ScanPath(SwingingPan()));
    wide.f.state.UpdateCmosSensorShutterSpeed(Frames(50, 30), nullptr);
    EXPECT_EQ(wide.f.state.speedMap.speeds.Size(), 0u);
}

TEST_F(ShutterSpeedTest, AnAbortLeavesTheMapAndALaterCallResumes) {
    ExactState e(40, 2.0, ScanPath(SwingingPan()));
    CQuillaneOpticalFeature& s = e.f.state;
    s.speedMap.speeds.Set(Frame(100), 5.0f);
    SwitchStatus status;
    status.abort = true;
    s.UpdateCmosSensorShutterSpeedAll(&status);
    EXPECT_EQ(SpeedValues(s), std::vector<float>{5.0f});
    EXPECT_FALSE(s.speedDone);
    EXPECT_GT(status.queries.load(), 0);

    status.abort = false;
    s.UpdateCmosSensorShutterSpeedAll(&status);
    EXPECT_TRUE(s.speedDone);
    const std::vector<float> stored = SpeedValues(s);
    ASSERT_EQ(stored.size(), 4u);
    for (size_t i = 0; i + 1 < stored.size(); ++i) EXPECT_NEAR(1.0f / stored[i], 0.5f, 0.05f);
    // Once done, neither path searches again.
    s.speedMap.speeds.Set(Frame(1), 0.5f);
    s.UpdateCmosSensorShutterSpeedAround(Frame(20));
    s.UpdateCmosSensorShutterSpeedAll(nullptr);
    float v = 0;
    ASSERT_TRUE(s.GetCmosSensorShutterSpeedAt(Frame(1), &v, nullptr));
    EXPECT_EQ(v, 0.5f);
}

TEST_F(ShutterSpeedTest, OnDemandUpdatesSearchAWindowOnce) {
    ExactState e(120, 3.0, ScanPath(SwingingPan()));
    CQuillaneOpticalFeature& s = e.f.state;
    s.UpdateCmosSensorShutterSpeedAround(Frame(60));
    // {30, 60 frames} less the end frames: 58 time codes from frame 31, blocks at 31, 46, 61, 76.
    EXPECT_EQ(s.speedMap.speeds.Size(), 4u);
    EXPECT_EQ(s.speedMap.scanned.Start.Ticks, 31000);
    EXPECT_EQ(s.speedMap.scanned.Duration.Ticks, 57000);
    float v = 0;
    bool cmos = false;
    ASSERT_TRUE(s.GetCmosSensorShutterSpeedAt(Frame(50), &v, &cmos));
    EXPECT_NEAR(1.0f / v, 1.0f / 3.0f, 0.1f / 3.0f);
    EXPECT_TRUE(cmos);
    EXPECT_FALSE(s.speedDone);
    // Inside the scanned span: nothing more.
    s.UpdateCmosSensorShutterSpeedAround(Frame(70));
    EXPECT_EQ(s.speedMap.speeds.Size(), 4u);
    // Far away: a second window.
    s.UpdateCmosSensorShutterSpeedAround(Frame(110));
    EXPECT_GT(s.speedMap.speeds.Size(), 4u);
}
