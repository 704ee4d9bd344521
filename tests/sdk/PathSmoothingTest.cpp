#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include <opencv2/core.hpp>

#include "PathTestSupport.h"
#include "sdk/EnginePool.h"
#include "sdk/path/PathSmoothing.h"
#include "sdk/analysis/ScanConf.h"

using namespace Orvane::Quillane;
using namespace PathTesting;

namespace {

// A configuration with every factor f, translation and roll compensated.
MPathConf Conf(float f) {
    MPathConf c{};
    c.Version = 1;
    c.AnalysisAlgo = 1;
    c.Comp = {1, 0};
    c.FitEnabled = 1;
    c.TransFactor = c.ZRotationFactor = c.ZoomFactor = c.XRotationFactor = c.YRotationFactor = f;
    c.FrameRate = 30.0f;
    return c;
}

// The horizontal translation of a camera-path record's transform.
float CorrectionX(const T_FrameMotion& r) { return r.Matrix[12]; }

class PathSmoothingTest : public PathTest {};

TEST_F(PathSmoothingTest, KernelHalfWidthRule) {
    const struct {
        float f;
        int32_t h;
    } cases[] = {
        {1.0f, 0},   {0.995f, 0},  // above 0.99: no kernel
        {0.99f, 599},               // 642.6 is limited to 599
        {0.0f, 1},   {0.01f, 1},   // below 2 gives 1
        {0.325f, 91},               // preset 45 (TransFac 0x8000) at 30 fps: 0.5 * 0.65; 91.99 -> 91
        {0.5f, 195},                // 194.6 -> 195 (odd already)
        {0.2f, 39},                 // 38.4 -> 38 -> 39
    };
    for (const auto& c : cases) EXPECT_EQ(SmoothKernelHalfWidth(c.f), c.h) << c.f;
}

TEST_F(PathSmoothingTest, KernelWeightsAreNormalisedWithTheEdgeAtSixtyFourTenThousandths) {
    std::vector<float> w(kMaxKernelWeights, -1.0f);
    EXPECT_EQ(MakeSmoothKernel(1.0f, w.data()), 0);
    EXPECT_EQ(w[0], -1.0f);  // nothing written

    // Factor 0: three taps (0.64, 100, 0.64) normalised.
    ASSERT_EQ(MakeSmoothKernel(0.0f, w.data()), 1);
    EXPECT_NEAR(w[0], 0.64 / 101.28, 1e-7);
    EXPECT_NEAR(w[1], 100.0 / 101.28, 1e-6);
    EXPECT_NEAR(w[2], 0.64 / 101.28, 1e-7);

    for (const float f : {0.1f, 0.325f, 0.9f}) {
        const int32_t h = MakeSmoothKernel(f, w.data());
        ASSERT_GT(h, 1);
        const double sum = std::accumulate(w.begin(), w.begin() + 2 * h + 1, 0.0);
        EXPECT_NEAR(sum, 1.0, 1e-5) << f;
        EXPECT_NEAR(w[0] / w[h], 0.0064, 1e-6) << f;
        EXPECT_FLOAT_EQ(w[0], w[2 * h]) << f;
        for (int32_t k = 1; k <= h; ++k) ASSERT_LT(w[h + k], w[h + k - 1]) << f;
    }
}

TEST_F(PathSmoothingTest, LockedCameraKeepsTheFullCorrection) {
    const auto steps = PanWithJitter(80, 1.5f, -0.5f, [](int32_t i) { return Jitter(i, 3.0f); });
    T_GlobalMotionPath* gmp = NewPath(steps);
    ASSERT_EQ(SmoothCameraPath(Conf(1.0f), gmp), 0);
    const T_FrameMotion* B = gmp->RealPath->Records;
    const T_FrameMotion* C = gmp->CameraPath->Records;
    for (int32_t i = 0; i < 80; ++i) {
        // The correction brings every frame back onto frame 0: the smooth camera stands still.
        EXPECT_NEAR(CorrectionX(C[i]), -Accumulated(steps, i, &FrameStep::dx), 1e-3f) << i;
        EXPECT_NEAR(C[i].Matrix[13], -Accumulated(steps, i, &FrameStep::dy), 1e-3f) << i;
        EXPECT_NEAR(C[i].X, B[i].X, 1e-4f);
        EXPECT_NEAR(C[i].Y, B[i].Y, 1e-4f);
    }
    EXPECT_EQ(gmp->SmoothedFrameCount, 80);
}

TEST_F(PathSmoothingTest, FactorZeroCorrectsAlmostNothing) {
    // A steady pan: the three-tap kernel follows it, so the correction is about none.
    const auto steps = PanWithJitter(60, 2.0f, 1.0f, nullptr);
    T_GlobalMotionPath* gmp = NewPath(steps);
    ASSERT_EQ(SmoothCameraPath(Conf(0.0f), gmp), 0);
    const T_FrameMotion* C = gmp->CameraPath->Records;
    for (int32_t i = 2; i < 58; ++i) {
        EXPECT_NEAR(CorrectionX(C[i]), 0.0f, 1e-3f) << i;
        EXPECT_NEAR(C[i].Matrix[13], 0.0f, 1e-3f) << i;
    }
    // The last frame's window repeats the last frame: a small lag only.
    EXPECT_LT(std::fabs(CorrectionX(C[59])), 0.05f);
}

// Shake: two fast oscillations (periods of 6.3 and 9.7 frames) plus a little white noise.
float Shake(int32_t i, float amplitude, uint32_t seed) {
    const float t = float(i);
    return amplitude * (std::sin(6.2831853f * t / 6.3f + float(seed)) + std::sin(6.2831853f * t / 9.7f + 1.0f)) +
           Jitter(i, 0.25f * amplitude, seed);
}

TEST_F(PathSmoothingTest, SmoothPathRemovesJitterAndFollowsASlowPan) {
    // A slow pan of 1.2 px per frame with about 2 px of shake in both directions and a roll
    // shake. The smooth camera (camera position plus correction) follows the low-frequency
    // motion (the pan, offset by frame 0's shake, the path's reference): its residual against
    // it stays below 5 % of the injected shake.
    const int32_t n = 400;
    auto steps = PanWithJitter(
        n, 1.2f, 0.3f, [](int32_t i) { return Shake(i, 2.0f, 7); }, [](int32_t i) { return Shake(i, 2.0f, 11); });
    for (int32_t i = 1; i < n; ++i) steps[i].roll = Shake(i, 0.004f, 5) - Shake(i - 1, 0.004f, 5);
    T_GlobalMotionPath* gmp = NewPath(steps);
    ASSERT_EQ(SmoothCameraPath(Conf(0.325f), gmp), 0);
    const T_FrameMotion* C = gmp->CameraPath->Records;

    const int32_t h = SmoothKernelHalfWidth(0.325f);
    const struct {
        float FrameStep::*field;
        float slope;
        float shake0;
        float (*correction)(const T_FrameMotion&);
    } axes[] = {
        {&FrameStep::dx, 1.2f, Shake(0, 2.0f, 7), [](const T_FrameMotion& c) { return c.Matrix[12]; }},
        {&FrameStep::dy, 0.3f, Shake(0, 2.0f, 11), [](const T_FrameMotion& c) { return c.Matrix[13]; }},
        {&FrameStep::roll, 0.0f, Shake(0, 0.004f, 5), [](const T_FrameMotion& c) { return std::atan2(c.SinZ, c.CosZ); }},
    };
    for (const auto& axis : axes) {
        double shake2 = 0.0, residual2 = 0.0;
        int32_t count = 0;
        for (int32_t i = h; i < n - h; ++i) {
            const float camera = Accumulated(steps, i, axis.field);
            const float low = axis.slope * float(i) - axis.shake0;
            const float smooth = camera + axis.correction(C[i]);
            shake2 += double(camera - low) * (camera - low);
            residual2 += double(smooth - low) * (smooth - low);
            ++count;
        }
        const double shake = std::sqrt(shake2 / count), residual = std::sqrt(residual2 / count);
        EXPECT_LT(residual, 0.05 * shake) << "shake " << shake << " residual " << residual;
    }
}

// Each analysed record carries the fit's own error (its split-half spread). A nearly still
// camera whose estimates are mostly that error gets a path without it: the output (camera plus
// correction) moves far less from frame to frame than when the error is not known. A strongly
// shaken camera keeps its correction as it was: the shake stands far above the error.
TEST_F(PathSmoothingTest, TheFitsOwnErrorStaysOutOfThePath) {
    const int32_t n = 240;
    const struct {
        const char* name;
        float FrameStep::*field;
        float sway;   // per-frame amplitude of a slow sway (period 60 frames)
        float shake;  // amplitude of the position shake
        float error;  // standard deviation of the estimate's error per frame
    } cases[] = {
        {"still x", &FrameStep::dx, 0.05f, 0.0f, 0.15f},
        {"still roll", &FrameStep::roll, 0.0002f, 0.0f, 0.0005f},
        {"shaken x", &FrameStep::dx, 0.05f, 3.0f, 0.15f},
        {"shaken roll", &FrameStep::roll, 0.0002f, 0.01f, 0.0005f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FrameStep> truth(static_cast<size_t>(n)), estimate(static_cast<size_t>(n));
        truth[0].pointCount = estimate[0].pointCount = 0;
        std::vector<float> spread(size_t(n), 0.0f);
        cv::RNG rng(3);
        for (int32_t i = 1; i < n; ++i) {
            const float step = c.sway * std::sin(float(i) * 2.0f * float(M_PI) / 60.0f) + Jitter(i, c.shake, 9) -
                               Jitter(i - 1, c.shake, 9);
            truth[size_t(i)].*c.field = step;
            estimate[size_t(i)].*c.field = step + static_cast<float>(rng.gaussian(c.error));
            spread[size_t(i)] = static_cast<float>(rng.gaussian(c.error));
        }
        const auto correction = [&](const T_FrameMotion& r) {
            return c.field == &FrameStep::roll ? std::atan2(r.SinZ, r.CosZ) : r.Matrix[12];
        };
        // Output positions with and without the error recorded.
        std::vector<double> output[2];
        for (int known = 0; known < 2; ++known) {
            T_GlobalMotionPath* gmp = NewPath(estimate);
            if (known) {
                for (int32_t i = 1; i < n; ++i) {
                    const float s = spread[size_t(i)];
                    T_FrameMotion* a = &gmp->AnalysedMotion->Records[i];
                    c.field == &FrameStep::roll ? SetFitSpread(a, 0.0f, 0.0f, s) : SetFitSpread(a, s, 0.0f, 0.0f);
                }
            }
            ASSERT_EQ(SmoothCameraPath(Conf(0.3f), gmp), 0);
            for (int32_t i = 0; i < n; ++i) {
                output[known].push_back(Accumulated(truth, size_t(i), c.field) +
                                        correction(gmp->CameraPath->Records[i]));
            }
        }
        const auto jitter = [&](const std::vector<double>& o) {
            double sum = 0.0;
            for (int32_t i = 1; i < n; ++i) sum += (o[size_t(i)] - o[size_t(i) - 1]) * (o[size_t(i)] - o[size_t(i) - 1]);
            return std::sqrt(sum / (n - 1));
        };
        const double unknown = jitter(output[0]), known = jitter(output[1]);
        if (c.shake == 0.0f) {
            EXPECT_LT(known, 0.5 * unknown) << "error unknown " << unknown << ", known " << known;
        } else {
            double moved = 0.0, correction2 = 0.0;
            for (int32_t i = 0; i < n; ++i) {
                const double path = Accumulated(truth, size_t(i), c.field);
                moved += (output[1][size_t(i)] - output[0][size_t(i)]) * (output[1][size_t(i)] - output[0][size_t(i)]);
                correction2 += (output[0][size_t(i)] - path) * (output[0][size_t(i)] - path);
            }
            EXPECT_LT(std::sqrt(moved), 0.03 * std::sqrt(correction2));
            EXPECT_LT(known, 1.02 * unknown);
        }
    }
}

TEST_F(PathSmoothingTest, LeadInRampsTheCorrectionFromZero) {
    const auto steps = PanWithJitter(100, 0.0f, 0.0f, [](int32_t i) { return Jitter(i, 5.0f, 3); });
    T_GlobalMotionPath* gmp = NewPath(steps);
    gmp->LeadInFrames = 10;
    ASSERT_EQ(SmoothCameraPath(Conf(1.0f), gmp), 0);
    const T_FrameMotion* C = gmp->CameraPath->Records;
    const float* peak = gmp->LeadInPeak;
    // The start peak is the largest magnitude over records 0..10 of the locked correction.
    float largest = 0.0f;
    for (int32_t i = 0; i <= 10; ++i) largest = std::max(largest, std::fabs(Accumulated(steps, i, &FrameStep::dx)));
    EXPECT_NEAR(peak[0], largest, 1e-3f);
    EXPECT_NEAR(CorrectionX(C[0]), 0.0f, 1e-6f);
    EXPECT_EQ(C[0].Matrix[13], 0.0f);
    for (int32_t i = 1; i < 10; ++i) {
        EXPECT_LE(std::fabs(C[i].X), peak[0] * float(i) / 10.0f + 1e-4f) << i;
        EXPECT_LE(std::fabs(C[i].Y), peak[1] * float(i) / 10.0f + 1e-4f) << i;
    }
    EXPECT_LE(std::fabs(C[5].X), 0.5f * peak[0] + 1e-4f);
    // Past the lead-in the full correction stays.
    EXPECT_NEAR(CorrectionX(C[50]), -Accumulated(steps, 50, &FrameStep::dx), 1e-3f);
}

TEST_F(PathSmoothingTest, LeadOutRampsTheCorrectionToZeroAndTheZoomDown) {
    const auto steps = PanWithJitter(60, 0.0f, 0.0f, [](int32_t i) { return Jitter(i, 5.0f, 9); });
    T_GlobalMotionPath* gmp = NewPath(steps);
    gmp->LeadOutFrames = 8;
    ASSERT_EQ(SmoothCameraPath(Conf(1.0f), gmp), 0);
    const T_FrameMotion* C = gmp->CameraPath->Records;
    EXPECT_NEAR(CorrectionX(C[59]), 0.0f, 1e-6f);
    for (int32_t j = 52; j < 60; ++j) {
        EXPECT_LE(std::fabs(C[j].X), gmp->LeadOutPeak[0] * float(59 - j) / 8.0f + 1e-4f) << j;
    }
    // The zoom of the last 8 frames ramps down: the last frame keeps an eighth of the rise.
    const float z = C[40].FrameZoom;
    ASSERT_GT(z, 1.0f);
    EXPECT_NEAR(C[59].FrameZoom, 1.0f + (z - 1.0f) / 8.0f, 1e-5f);
    EXPECT_FLOAT_EQ(C[52].FrameZoom, z);
}

TEST_F(PathSmoothingTest, LeadZoomRampTable) {
    std::vector<T_FrameMotion> r(10);
    for (auto& rec : r) rec.FrameZoom = 2.0f;
    LeadZoomRamp(r.data(), 10, 4, 2);
    const float expected[10] = {1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f, 1.5f};
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(r[i].FrameZoom, expected[i]) << i;
}

TEST_F(PathSmoothingTest, RecordsWithoutDataAreInterpolatedOrKept) {
    // Frames 3 and 4 were rejected by the fit (no points) but carry a motion; frame 6 is
    // empty. The rejected frames get the motion interpolated between frames 2 and 5.
    std::vector<FrameStep> steps = PanWithJitter(8, 0.0f, 0.0f, nullptr);
    steps[2].dx = 1.0f;
    steps[3] = {9.0f, 0.0f, 0.0f, 0.0f, 0};
    steps[4] = {9.0f, 0.0f, 0.0f, 0.0f, 0};
    steps[5].dx = 4.0f;
    T_GlobalMotionPath* gmp = NewPath(steps);
    std::memset(static_cast<void*>(&gmp->AnalysedMotion->Records[6]), 0, sizeof(T_FrameMotion));
    ASSERT_EQ(SmoothCameraPath(Conf(1.0f), gmp), 0);
    const T_FrameMotion* B = gmp->RealPath->Records;
    // Positions: 0, 0, 1, 1 + 2, 3 + 3, 6 + 4, 10 (empty frame), 10.
    const float positions[8] = {0, 0, 1, 3, 6, 10, 10, 10};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(B[i].Matrix[12], -positions[i], 1e-4f) << i;

    // When no frame has data, the analysed records stay as they are.
    std::vector<FrameStep> none = PanWithJitter(6, 2.0f, 0.0f, nullptr);
    for (auto& s : none) s.pointCount = 0;
    none[0].pointCount = 0;
    T_GlobalMotionPath* other = NewPath(none);
    ASSERT_EQ(SmoothCameraPath(Conf(1.0f), other), 0);
    EXPECT_NEAR(other->RealPath->Records[5].Matrix[12], -10.0f, 1e-4f);
}

TEST_F(PathSmoothingTest, RealPathIsReusedUntilFramesOrShutterChange) {
    const auto steps = PanWithJitter(30, 1.0f, 0.0f, nullptr);
    T_GlobalMotionPath* gmp = NewPath(steps);
    ASSERT_EQ(SmoothCameraPath(Conf(1.0f), gmp), 0);
    EXPECT_NEAR(gmp->RealPath->Records[29].Matrix[12], -29.0f, 1e-3f);
    ASSERT_EQ(GetGmpConfRecords(gmp)->Path.ShutterCompensation, 0);

    // Same frame count and shutter switch: the real path of the last finishing stays.
    gmp->AnalysedMotion->Records[10].X = 50.0f;
    ASSERT_EQ(SmoothCameraPath(Conf(1.0f), gmp), 0);
    EXPECT_NEAR(gmp->RealPath->Records[29].Matrix[12], -29.0f, 1e-3f);

    // One more analysed frame: rebuilt.
    gmp->LastAnalysedFrame = 28;
    ASSERT_EQ(SmoothCameraPath(Conf(1.0f), gmp), 0);
    EXPECT_EQ(gmp->SmoothedFrameCount, 29);
    EXPECT_NEAR(gmp->RealPath->Records[28].Matrix[12], -77.0f, 1e-3f);

    // The shutter switch differs from the kept configuration: rebuilt.
    gmp->AnalysedMotion->Records[10].X = 1.0f;
    MPathConf shutter = Conf(1.0f);
    shutter.ShutterCompensation = 1;
    ASSERT_EQ(SmoothCameraPath(shutter, gmp), 0);
    EXPECT_EQ(GetGmpConfRecords(gmp)->Path.ShutterCompensation, 1);
    EXPECT_NE(gmp->RealPath->Records[28].Matrix[12], -77.0f);
}

TEST_F(PathSmoothingTest, CompensationChoicesShapeTheCameraPath) {
    auto steps = PanWithJitter(40, 0.0f, 0.0f, [](int32_t i) { return Jitter(i, 2.0f); });
    for (int32_t i = 1; i < 40; ++i) {
        steps[i].roll = Jitter(i, 0.01f, 2) - Jitter(i - 1, 0.01f, 2);
        steps[i].zoom = Jitter(i, 3.0f, 4) - Jitter(i - 1, 3.0f, 4);
    }
    T_GlobalMotionPath* gmp = NewPath(steps);
    MPathConf conf = Conf(1.0f);
    conf.Comp = {0, 0};  // translation only
    ASSERT_EQ(SmoothCameraPath(conf, gmp), 0);
    for (int32_t i = 0; i < 40; ++i) {
        const T_FrameMotion& c = gmp->CameraPath->Records[i];
        EXPECT_NEAR(c.Matrix[1], 0.0f, 1e-6f) << i;  // no roll left
        EXPECT_EQ(c.Matrix[14], 0.0f) << i;          // no zoom term
        EXPECT_NEAR(c.SinZ, 0.0f, 1e-6f);
        EXPECT_EQ(c.SinX, 0.0f);
        EXPECT_EQ(c.CosY, 1.0f);
    }
    conf.Comp = {1, 1};
    ASSERT_EQ(SmoothCameraPath(conf, gmp), 0);
    const T_FrameMotion& c = gmp->CameraPath->Records[20];
    EXPECT_NEAR(c.Matrix[14], -Accumulated(steps, 20, &FrameStep::zoom), 1e-3f);
    EXPECT_NEAR(std::atan2(c.SinZ, c.CosZ), -Accumulated(steps, 20, &FrameStep::roll), 1e-5f);
}

TEST_F(PathSmoothingTest, BorderLimitPullsTheCorrectionIntoTheMargins) {
    // A slow sway of 40 px that the gentle smoothing hardly follows: with a border view scale
    // the correction is pulled into the margins, without one it is left.
    const auto steps = PanWithJitter(200, 0.0f, 0.0f, [](int32_t i) { return 40.0f * std::sin(0.05f * float(i)); });
    T_GlobalMotionPath* free = NewPath(steps);
    T_GlobalMotionPath* bounded = NewPath(steps);
    MPathConf conf = Conf(0.9f);
    ASSERT_EQ(SmoothCameraPath(conf, free), 0);
    EXPECT_EQ(free->BorderMargins[0], 0.0f);
    conf.BorderViewScale = 0.1f;
    ASSERT_EQ(SmoothCameraPath(conf, bounded), 0);
    EXPECT_FLOAT_EQ(bounded->BorderMargins[0], 960.0f * 0.02f);
    EXPECT_FLOAT_EQ(bounded->BorderMargins[1], 540.0f * 0.02f);
    EXPECT_FLOAT_EQ(bounded->BorderMargins[2], (0.9f * 0.7f + 0.01f) * 3.14159265f * 0.02f);
    float freeWorst = 0.0f, boundedWorst = 0.0f;
    for (int32_t i = 0; i < 200; ++i) {
        freeWorst = std::max(freeWorst, std::fabs(free->CameraPath->Records[i].X));
        boundedWorst = std::max(boundedWorst, std::fabs(bounded->CameraPath->Records[i].X));
    }
    EXPECT_GT(freeWorst, 25.0f);
    // The correction ends within a tenth beyond the horizontal margin.
    EXPECT_LT(boundedWorst, 1.1f * bounded->BorderMargins[0]);
}

TEST_F(PathSmoothingTest, ZoomIsConstantWithoutDynamicZoomAndOneImpossibleFrameSetsItForAll) {
    // The constant zoom is the largest requirement of the clip; a frame no enlargement can
    // cover makes it 1000 for every frame (the renderer then draws such zooms unzoomed).
    auto steps = PanWithJitter(50, 0.0f, 0.0f, [](int32_t i) { return Jitter(i, 3.0f); });
    T_GlobalMotionPath* gmp = NewPath(steps);
    ASSERT_EQ(SmoothCameraPath(Conf(1.0f), gmp), 0);
    const T_FrameMotion* C = gmp->CameraPath->Records;
    float largest = 1.0f;
    for (int32_t i = 0; i < 50; ++i) largest = std::max(largest, C[i].RequiredZoom);
    ASSERT_GT(largest, 1.0f);
    ASSERT_LT(largest, 1.1f);
    for (int32_t i = 0; i < 50; ++i) EXPECT_EQ(C[i].FrameZoom, largest) << i;
    EXPECT_EQ(gmp->ZoomSummary[0], largest);
    EXPECT_EQ(gmp->ZoomSummary[1], largest);
    EXPECT_FLOAT_EQ(gmp->ZoomSummary[2], largest);

    steps[25].dx = 600.0f;  // more than half the frame: no zoom covers it
    steps[26].dx = -600.0f;
    T_GlobalMotionPath* impossible = NewPath(steps);
    ASSERT_EQ(SmoothCameraPath(Conf(1.0f), impossible), 0);
    EXPECT_EQ(impossible->CameraPath->Records[25].RequiredZoom, 1000.0f);
    for (int32_t i = 0; i < 50; ++i) EXPECT_EQ(impossible->CameraPath->Records[i].FrameZoom, 1000.0f) << i;
    EXPECT_EQ(impossible->ZoomSummary[2], 1000.0f);

    // A dynamic zoom counts the impossible frame as 2 and stays near its neighbours' needs
    // elsewhere.
    MPathConf dynamic = Conf(1.0f);
    dynamic.DynScaleFactor = 0.8f;
    ASSERT_EQ(SmoothCameraPath(dynamic, impossible), 0);
    const T_FrameMotion* D = impossible->CameraPath->Records;
    EXPECT_GE(D[25].FrameZoom, 2.0f);
    for (int32_t i = 0; i < 50; ++i) {
        EXPECT_GE(D[i].FrameZoom, std::min(D[i].RequiredZoom, 2.0f)) << i;
        EXPECT_LT(D[i].FrameZoom, 2.5f) << i;
    }
}

TEST_F(PathSmoothingTest, PooledEqualsUnpooledAndAMissingPoolRunsInline) {
    auto steps = PanWithJitter(
        700, 0.8f, -0.2f, [](int32_t i) { return Jitter(i, 6.0f, 21); }, [](int32_t i) { return Jitter(i, 3.0f, 22); });
    for (int32_t i = 1; i < 700; ++i) steps[i].roll = Jitter(i, 0.02f, 23) - Jitter(i - 1, 0.02f, 23);
    MPathConf conf = Conf(0.3f);
    conf.DynamicCamera = 1;
    conf.BorderViewScale = 0.2f;
    conf.DynScaleFactor = 0.5f;
    conf.XRotationCompensation = 1;
    conf.ShutterCompensation = 1;

    const auto run = [&] {
        T_GlobalMotionPath* gmp = NewPath(steps);
        EXPECT_EQ(SmoothCameraPath(conf, gmp), 0);
        return gmp;
    };
    SetProcessorCountOverride(8);
    SetMultiThreaded(false);
    T_GlobalMotionPath* single = run();
    SetMultiThreaded(true);
    T_GlobalMotionPath* pooled = run();

    // A pool that cannot be had: the steps run on the calling thread.
    ParallelOps noPool = *GetParallelOps();
    noPool.AcquirePool = [] { return static_cast<EnginePool*>(nullptr); };
    SetParallelOps(&noPool);
    T_GlobalMotionPath* inlined = run();
    SetParallelOps(nullptr);

    for (T_GlobalMotionPath* other : {pooled, inlined}) {
        EXPECT_TRUE(SameRecords(single->RealPath->Records, other->RealPath->Records, 700));
        EXPECT_TRUE(SameRecords(single->CameraPath->Records, other->CameraPath->Records, 700));
        EXPECT_EQ(std::memcmp(single->ZoomSummary, other->ZoomSummary, sizeof single->ZoomSummary), 0);
    }
}

TEST_F(PathSmoothingTest, WorkArrayAllocationFailureLeavesThePathAsItWas) {
    const auto steps = PanWithJitter(60, 1.0f, 0.0f, [](int32_t i) { return Jitter(i, 2.0f); });
    T_GlobalMotionPath* gmp = NewPath(steps);
    ASSERT_EQ(SmoothCameraPath(Conf(0.5f), gmp), 0);
    std::vector<T_FrameMotion> before(gmp->CameraPath->Records, gmp->CameraPath->Records + 60);
    float summary[3];
    std::memcpy(summary, gmp->ZoomSummary, sizeof summary);

    gmp->LastAnalysedFrame = 58;  // would rebuild the real path
    SetPathWorkAllocFault(1);
    EXPECT_EQ(SmoothCameraPath(Conf(0.2f), gmp), QUILLANE_E_OUTOFMEMORY);
    SetPathWorkAllocFault(0);
    EXPECT_TRUE(SameRecords(before.data(), gmp->CameraPath->Records, 60));
    EXPECT_EQ(std::memcmp(summary, gmp->ZoomSummary, sizeof summary), 0);
    EXPECT_EQ(gmp->SmoothedFrameCount, 60);
}

}  // namespace
