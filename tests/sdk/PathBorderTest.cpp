#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "PathTestSupport.h"
#include "sdk/path/PathBorder.h"
#include "sdk/path/PathSmoothing.h"

using namespace Orvane::Quillane;
using namespace PathTesting;

namespace {

// A camera-path record: translation (map units) and roll, as the smoothing leaves it.
T_FrameMotion CameraRecord(float x, float y, float roll = 0.0f) {
    T_FrameMotion r{};
    SetNeutralMotion(&r);
    r.X = x;
    r.Y = y;
    r.SinZ = std::sin(roll);
    r.CosZ = std::cos(roll);
    MotionToMatrix(r.Matrix, &r, 540.0f);
    return r;
}

class PathBorderTest : public PathTest {
protected:
    void SetUp() override {
        PathTest::SetUp();
        gmp_ = NewPath(std::vector<FrameStep>(200));
        ASSERT_NE(gmp_, nullptr);
    }

    T_FrameMotion Measure(const T_FrameMotion& record) {
        FrameDataEnv env;
        SetupFrameDataEnv(&env, gmp_);
        T_FrameMotion r = record;
        CalcFisheyeFrameData(env, gmp_, &r);
        return r;
    }

    T_GlobalMotionPath* gmp_ = nullptr;
};

TEST_F(PathBorderTest, RequiredZoomFromTheCorrectedCorners) {
    // Media 1920 x 1080 analysed at 960 x 540: one map pixel is two media pixels.
    const struct {
        float x, y, roll;
        float zoom;
    } cases[] = {
        {0.0f, 0.0f, 0.0f, 1.0f},
        {10.0f, 0.0f, 0.0f, 1920.0f / (1920.0f - 40.0f)},
        {-10.0f, 0.0f, 0.0f, 1920.0f / (1920.0f - 40.0f)},
        {0.0f, 15.0f, 0.0f, 1080.0f / (1080.0f - 60.0f)},
        {10.0f, -30.0f, 0.0f, 1080.0f / (1080.0f - 120.0f)},  // the larger of the two
        {470.0f, 0.0f, 0.0f, 1920.0f / 40.0f},                // nearly half the frame
        {481.0f, 0.0f, 0.0f, kImpossibleZoom},                // half the frame: no zoom covers it
        {0.0f, -300.0f, 0.0f, kImpossibleZoom},
    };
    for (const auto& c : cases) {
        const T_FrameMotion r = Measure(CameraRecord(c.x, c.y, c.roll));
        EXPECT_NEAR(r.RequiredZoom, c.zoom, 1e-3f * c.zoom) << c.x << "," << c.y;
        // The shift is stored back in map units; the corner offsets hold no shift.
        EXPECT_NEAR(r.X, c.x, 1e-3f);
        EXPECT_NEAR(r.Y, c.y, 1e-3f);
        for (const T_CornerOffset& k : r.Corner) {
            EXPECT_NEAR(k.X, 0.0f, 1e-3f);
            EXPECT_NEAR(k.Y, 0.0f, 1e-3f);
        }
    }
}

TEST_F(PathBorderTest, RollMovesTheCornersAboutThePrincipalPoint) {
    const float a = 0.02f;
    const T_FrameMotion r = Measure(CameraRecord(0.0f, 0.0f, a));
    // The matrix rotates normalised coordinates by a; with equal focal lengths the media
    // corner (0, 0), at (-960, -540) from the principal point, moves to R(a) of it.
    const float c = std::cos(a), s = std::sin(a);
    const float mx = c * -960.0f - s * -540.0f + 960.0f, my = s * -960.0f + c * -540.0f + 540.0f;
    EXPECT_NEAR(r.Corner[0].X, mx * 0.5f, 1e-2f);
    EXPECT_NEAR(r.Corner[0].Y, my * 0.5f, 1e-2f);
    // Overshoot into the frame: the left corner's x and the top corner's y, whichever is larger
    // in relation to the frame.
    const float overX = std::max({0.0f, mx, -(c * 960.0f - s * 540.0f - 960.0f)});
    const float overY = std::max({0.0f, my, s * 960.0f + c * -540.0f + 540.0f});
    const float zoom = std::max(1920.0f / (1920.0f - 2.0f * overX), 1080.0f / (1080.0f - 2.0f * overY));
    EXPECT_NEAR(r.RequiredZoom, zoom, 1e-4f);
    EXPECT_GT(r.RequiredZoom, 1.0f);
}

TEST_F(PathBorderTest, LensDistortionUsesTheTwelveBorderPoints) {
    // A pincushion source lens pulls the border inwards once rectified, a barrel lens pushes
    // it out: only the first needs an enlargement.
    const struct {
        double k1;
        bool enlarged;
    } cases[] = {{0.05, true}, {-0.05, false}};
    for (const auto& c : cases) {
        gmp_->Intrinsic[0].K[0] = c.k1;
        const T_FrameMotion still = Measure(CameraRecord(0.0f, 0.0f));
        EXPECT_TRUE(std::isfinite(still.RequiredZoom));
        if (c.enlarged) {
            EXPECT_GT(still.RequiredZoom, 1.001f) << c.k1;
        } else {
            EXPECT_FLOAT_EQ(still.RequiredZoom, 1.0f) << c.k1;
        }
        // A shift adds to the requirement.
        const T_FrameMotion moved = Measure(CameraRecord(20.0f, 0.0f));
        EXPECT_GT(moved.RequiredZoom, still.RequiredZoom) << c.k1;
        EXPECT_NEAR(moved.X, 20.0f, 1e-3f);
        const T_FrameMotion lost = Measure(CameraRecord(500.0f, 0.0f));
        EXPECT_EQ(lost.RequiredZoom, kImpossibleZoom) << c.k1;
    }
}

TEST_F(PathBorderTest, PathWithoutGeometryNeedsNoZoom) {
    gmp_->MapWidth = 0;
    const T_FrameMotion r = Measure(CameraRecord(50.0f, 0.0f));
    EXPECT_EQ(r.RequiredZoom, 1.0f);
}

TEST_F(PathBorderTest, FailingFrameIsReportedAndTheOthersAreProcessed) {
    // With a distorting lens every frame's matrix is inverted; frame 50's is singular.
    gmp_->Intrinsic[0].K[0] = 0.05;
    T_FrameMotion* C = gmp_->CameraPath->Records;
    for (int32_t i = 0; i < 200; ++i) C[i] = CameraRecord(0.0f, 0.0f);
    C[50].Matrix[0] = C[50].Matrix[5] = 0.0f;  // the frame collapses onto a point
    C[50].RequiredZoom = -7.0f;
    const TessaryTesting::DiagnosticLevelScope level(0x40);
    for (const bool pooled : {false, true}) {
        SetMultiThreaded(pooled);
        for (int32_t i = 0; i < 200; ++i) C[i].RequiredZoom = i == 50 ? -7.0f : 0.0f;
        StartCapture();
        const HRESULT hr = ProcessAllFrames(gmp_, 200);
        const std::string err = StopCapture();
        EXPECT_EQ(hr, QUILLANE_E_INVALIDARG);
        EXPECT_NE(err.find("InvertLU"), std::string::npos) << err;
        EXPECT_EQ(C[50].RequiredZoom, -7.0f);
        for (int32_t i = 0; i < 200; ++i) {
            if (i != 50) {
                ASSERT_GT(C[i].RequiredZoom, 1.0f) << i;
            }
        }
    }
}

TEST_F(PathBorderTest, ZoomCurveWindowRule) {
    const struct {
        float s, r;
        int32_t length, step, half;
    } cases[] = {
        {1.0f, 25.0f, 41, 1, 20},   // (0 + 100) * 25 / 60
        {1.0f, 30.0f, 50, 1, 25},
        {0.0f, 30.0f, 471, 16, 235},  // 7550 in steps of 16
        {0.5f, 60.0f, 481, 8, 240},   // 3850 in steps of 8
        {1.0f, 1.0f, 2, 1, 1},        // at least 2
    };
    for (const auto& c : cases) {
        const ZoomCurveWindow w = GetZoomCurveWindow(c.s, c.r);
        EXPECT_EQ(w.Length, c.length) << c.s << "@" << c.r;
        EXPECT_EQ(w.Step, c.step) << c.s << "@" << c.r;
        EXPECT_EQ(w.HalfWidth, c.half) << c.s << "@" << c.r;
    }
}

MPathConf RateConf(float rate) {
    MPathConf c{};
    c.FrameRate = rate;
    return c;
}

TEST_F(PathBorderTest, ZoomCurveCoversEveryRequirementSmoothly) {
    // 30 frames, one needing 1.5: the extended ends supply the missing neighbours, every
    // frame gets a zoom, the peak is covered and the zoom falls off on both sides of it.
    std::vector<T_FrameMotion> path(30);
    for (auto& r : path) r.RequiredZoom = 1.0f;
    path[15].RequiredZoom = 1.5f;
    ASSERT_EQ(SmoothZoomCurve(RateConf(25.0f), path.data(), 30, 1.0f), 0);
    for (int32_t i = 0; i < 30; ++i) EXPECT_GE(path[i].FrameZoom, path[i].RequiredZoom) << i;
    EXPECT_LT(path[15].FrameZoom, 1.6f);
    for (int32_t i = 1; i <= 15; ++i) {
        EXPECT_LE(path[i - 1].FrameZoom, path[i].FrameZoom) << i;
        EXPECT_LE(path[30 - i].FrameZoom, path[29 - i].FrameZoom) << i;
    }
    EXPECT_GT(path[10].FrameZoom, 1.0f);

    // A requirement above 2 counts as 2.
    path[3].RequiredZoom = 7.0f;
    ASSERT_EQ(SmoothZoomCurve(RateConf(25.0f), path.data(), 30, 1.0f), 0);
    EXPECT_GE(path[3].FrameZoom, 2.0f);
    for (const auto& r : path) EXPECT_LT(r.FrameZoom, 2.5f);

    // Frames of one sample share its zoom (16 frames per sample here), without interpolation.
    std::vector<T_FrameMotion> longer(100);
    for (int32_t i = 0; i < 100; ++i) longer[i].RequiredZoom = 1.0f + 0.01f * float(i % 7);
    ASSERT_EQ(SmoothZoomCurve(RateConf(30.0f), longer.data(), 100, 0.0f), 0);
    for (int32_t i = 0; i < 100; ++i) EXPECT_EQ(longer[i].FrameZoom, longer[16 * (i / 16)].FrameZoom) << i;
}

TEST_F(PathBorderTest, ZoomCurvePooledEqualsUnpooledAndFailsWithoutMemory) {
    std::vector<T_FrameMotion> single(3000), pooled(3000);
    for (int32_t i = 0; i < 3000; ++i) {
        single[i].RequiredZoom = pooled[i].RequiredZoom = 1.0f + std::fabs(Jitter(i, 0.3f)) * (i % 37 == 0 ? 3.0f : 1.0f);
    }
    SetProcessorCountOverride(8);
    SetMultiThreaded(false);
    ASSERT_EQ(SmoothZoomCurve(RateConf(30.0f), single.data(), 3000, 0.9f), 0);
    SetMultiThreaded(true);
    ASSERT_EQ(SmoothZoomCurve(RateConf(30.0f), pooled.data(), 3000, 0.9f), 0);
    EXPECT_TRUE(SameRecords(single.data(), pooled.data(), 3000));

    for (auto& r : pooled) r.FrameZoom = 3.0f;
    SetPathWorkAllocFault(1);
    EXPECT_EQ(SmoothZoomCurve(RateConf(30.0f), pooled.data(), 3000, 0.9f), QUILLANE_E_OUTOFMEMORY);
    SetPathWorkAllocFault(0);
    for (const auto& r : pooled) ASSERT_EQ(r.FrameZoom, 3.0f);
}

TEST_F(PathBorderTest, ShutterPathWeightsEachFramesOwnDriftByItsAlignmentCost) {
    const struct {
        float cost;
        float presence;
        float weight;
    } cases[] = {{0.0f, 1.0f, 1.0f},
                 {2000.0f, 1.0f, 1.0f},
                 {3000.0f, 1.0f, 2.0f * std::exp(-1.5f)},
                 {6000.0f, 1.0f, 2.0f * std::exp(-6.0f)},
                 {0.0f, 0.5f, 0.5f},
                 {0.0f, 0.0f, 0.0f}};
    for (const auto& c : cases) {
        T_FrameMotion real[2]{}, work[2]{};
        SetIdentity4x4(real[0].Matrix);
        SetIdentity4x4(real[1].Matrix);
        SetReadout(&real[1], 540.0f);
        work[1].Reserved3 = c.cost;
        work[1].ShutterX = 12.0f;
        work[1].ShutterY = 6.0f;
        work[1].X = 20.0f;  // the camera's motion into the frame, beyond the drift
        work[1].Y = 10.0f;
        ApplyShutterPath(real, work, 2, c.presence, 540.0f);
        const float t = c.weight;
        EXPECT_NEAR(real[1].Matrix[4], t * 12.0f / (540.0f - t * 6.0f), 1e-5f) << c.cost << " " << c.presence;
        EXPECT_NEAR(real[1].Matrix[5], 540.0f / (540.0f - t * 6.0f), 1e-5f) << c.cost << " " << c.presence;
        EXPECT_EQ(real[0].Matrix[4], 0.0f);  // frame 0 has no drift of its own
        EXPECT_EQ(real[0].Matrix[5], 1.0f);
    }
}

// A frame's rows drift with the camera while they are read, within one frame period: the drift
// that shears a frame is kept between 0 and the smaller of the motions into and out of it (the
// drift search spreads a jerk over the frames read before and after it).
TEST_F(PathBorderTest, ShutterPathKeepsEachDriftWithinTheMotionAroundItsFrame) {
    const struct {
        const char* name;
        float into, out;  // the camera's motion into and out of frame 1, x
        float readout;    // frame 1's readout value (map height 540)
        float drift, applied;
    } cases[] = {
        {"within the motion", 10.0f, 12.0f, 540.0f, 8.0f, 8.0f},
        {"beyond the smaller motion", 10.0f, 12.0f, 540.0f, 15.0f, 10.0f},
        {"a jerk after the frame", 1.0f, 14.0f, 540.0f, 9.0f, 1.0f},
        {"against the motion", -10.0f, -12.0f, 540.0f, 5.0f, 0.0f},
        {"the motion turns", 10.0f, -4.0f, 540.0f, 8.0f, 0.0f},
        {"leftwards", -10.0f, -3.0f, 540.0f, -8.0f, -3.0f},
        {"a faster readout value", 10.0f, 12.0f, 1080.0f, 15.0f, 15.0f},
    };
    for (const auto& c : cases) {
        T_FrameMotion real[3]{}, work[3]{};
        for (T_FrameMotion& r : real) {
            SetIdentity4x4(r.Matrix);
            SetReadout(&r, c.readout);
        }
        work[1].X = c.into;
        work[2].X = c.out;
        work[1].ShutterX = c.drift;
        ApplyShutterPath(real, work, 3, 1.0f, 540.0f);
        EXPECT_NEAR(real[1].Matrix[4], c.applied / c.readout, 1e-6f) << c.name;
        EXPECT_NEAR(real[1].Matrix[5], 1.0f, 1e-6f) << c.name;
    }
}

// The analysed shear of a rolling-shutter camera follows the change of its motion; footage
// taken at once (or straightened in the camera) shows shear that does not, and parallax shears
// with the motion itself.
TEST_F(PathBorderTest, RollingShutterPresenceFromTheAnalysedShear) {
    const int32_t n = 120;
    const struct {
        const char* name;
        float change;    // shear per unit change of motion
        float velocity;  // shear per unit of motion
        float noise;     // shear noise
        int32_t frames;
        float low, high;
    } cases[] = {
        {"rolling shutter", 0.4f, 0.0f, 1.0f, n, 1.0f, 1.0f},
        {"rolling shutter and parallax", 0.4f, -0.3f, 1.0f, n, 1.0f, 1.0f},
        {"slow readout, noisy fits", 0.15f, 0.0f, 0.5f, n, 1.0f, 1.0f},
        {"global shutter", 0.0f, 0.0f, 1.0f, n, 0.0f, 0.0f},
        {"global shutter, parallax", 0.0f, 0.2f, 0.3f, n, 0.0f, 0.0f},
        {"shear against the change", -0.4f, 0.0f, 1.0f, n, 0.0f, 0.0f},
        {"too few frames to tell", 0.0f, 0.0f, 1.0f, 8, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<T_FrameMotion> records(static_cast<size_t>(c.frames));
        cv::RNG rng(11);
        for (int32_t i = 0; i < c.frames; ++i) {
            T_FrameMotion& r = records[size_t(i)];
            SetNeutralMotion(&r);
            r.Measured = 1;
            r.PointCount = i == 0 ? 0 : 200;
            r.X = static_cast<float>(rng.gaussian(4.0));
            r.Y = static_cast<float>(rng.gaussian(3.0));
        }
        for (int32_t i = 1; i < c.frames; ++i) {
            T_FrameMotion& r = records[size_t(i)];
            const T_FrameMotion& before = records[size_t(i) - 1];
            r.ShutterX = c.change * (r.X - before.X) + c.velocity * r.X + static_cast<float>(rng.gaussian(c.noise));
            r.ShutterY = c.change * (r.Y - before.Y) + c.velocity * r.Y + static_cast<float>(rng.gaussian(c.noise));
        }
        const float presence = RollingShutterPresence(records.data(), c.frames);
        EXPECT_GE(presence, c.low);
        EXPECT_LE(presence, c.high);
    }
}

TEST_F(PathBorderTest, ShutterCompensationFindsReadoutsOfAtLeastTheMapHeight) {
    // A pan with shake; the analysed records carry a shutter shear proportional to the motion.
    auto steps = PanWithJitter(150, 3.0f, 0.5f, [](int32_t i) { return Jitter(i, 4.0f, 31); });
    T_GlobalMotionPath* gmp = NewPath(steps);
    for (int32_t i = 1; i < 150; ++i) {
        T_FrameMotion& a = gmp->AnalysedMotion->Records[i];
        a.ShutterX = 0.6f * a.X;
        a.ShutterY = 0.6f * a.Y;
    }
    MPathConf conf{};
    conf.Comp = {1, 0};
    conf.TransFactor = conf.ZRotationFactor = conf.ZoomFactor = 0.3f;
    conf.FrameRate = 30.0f;
    conf.ShutterCompensation = 1;
    ASSERT_EQ(SmoothCameraPath(conf, gmp), 0);
    EXPECT_EQ(gmp->SmoothMapHeight, 540);
    for (int32_t i = 0; i < 150; ++i) {
        const float readout = ReadoutOf(gmp->RealPath->Records[i]);
        ASSERT_GE(readout, 540.0f) << i;
        ASSERT_TRUE(std::isfinite(readout)) << i;
        for (float m : gmp->RealPath->Records[i].Matrix) ASSERT_TRUE(std::isfinite(m)) << i;
        ASSERT_TRUE(std::isfinite(gmp->CameraPath->Records[i].FrameZoom)) << i;
    }
}

// A nearly still camera (a slow sway of a twentieth of a pixel per frame and per-frame estimates
// off by a few tenths): the rolling-shutter compensation adds next to no frame-to-frame shake of
// its own to the output (camera plus correction, near the top and bottom of the picture, where
// the shear of the rows shows); a drift search that stops at steps of a tenth of a pixel shears
// every frame by its own error and adds about 8 %.
TEST_F(PathBorderTest, ShutterCompensationOfAStillCameraAddsNoShake) {
    const int32_t n = 240;
    std::vector<FrameStep> truth(static_cast<size_t>(n)), estimate(static_cast<size_t>(n));
    truth[0].pointCount = estimate[0].pointCount = 0;
    cv::RNG rng(5);
    for (int32_t i = 1; i < n; ++i) {
        const float angle = float(i) * 2.0f * float(M_PI) / 60.0f;
        truth[size_t(i)].dx = 0.05f * std::sin(angle);
        truth[size_t(i)].dy = 0.05f * std::cos(angle);
        estimate[size_t(i)].dx = truth[size_t(i)].dx + static_cast<float>(rng.gaussian(0.2));
        estimate[size_t(i)].dy = truth[size_t(i)].dy + static_cast<float>(rng.gaussian(0.2));
    }
    double jitter[2] = {0.0, 0.0};
    for (int shutter = 0; shutter < 2; ++shutter) {
        T_GlobalMotionPath* gmp = NewPath(estimate);
        // The fits show the shear of a camera that reads its rows one after the other.
        T_FrameMotion* A = gmp->AnalysedMotion->Records;
        for (int32_t i = 2; i < n; ++i) {
            A[i].ShutterX = 0.4f * (A[i].X - A[i - 1].X);
            A[i].ShutterY = 0.4f * (A[i].Y - A[i - 1].Y);
        }
        MPathConf conf{};
        conf.Version = 1;
        conf.AnalysisAlgo = 1;
        conf.Comp = {1, 0};
        conf.FitEnabled = 1;
        conf.TransFactor = conf.ZRotationFactor = conf.ZoomFactor = 0.3f;
        conf.FrameRate = 30.0f;
        conf.ShutterCompensation = shutter;
        ASSERT_EQ(SmoothCameraPath(conf, gmp), 0);
        // The output's motion at points near the top and bottom of the picture, where a shear
        // of the rows moves them.
        double sum = 0.0;
        int32_t count = 0;
        for (float row : {-240.0f, 240.0f}) {
            double previous[2] = {0.0, 0.0};
            for (int32_t i = 0; i < n; ++i) {
                float x, y;
                TransformPoint2D(gmp->CameraPath->Records[i].Matrix, 0.0f, row, &x, &y);
                const double at[2] = {Accumulated(truth, size_t(i), &FrameStep::dx) + x,
                                      Accumulated(truth, size_t(i), &FrameStep::dy) + y};
                if (i > 0) {
                    const double dx = at[0] - previous[0], dy = at[1] - previous[1];
                    sum += dx * dx + dy * dy;
                    ++count;
                }
                previous[0] = at[0];
                previous[1] = at[1];
            }
        }
        jitter[shutter] = std::sqrt(sum / count);
    }
    EXPECT_LT(jitter[1], 1.05 * jitter[0]) << "without the compensation " << jitter[0] << ", with it " << jitter[1];
}

}  // namespace
