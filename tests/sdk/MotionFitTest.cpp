// The motion fit of one frame from its point list.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "TessaryTest.h"
#include "sdk/EngineBase.h"
#include "sdk/analysis/MotionFit.h"
#include "sdk/Profiles.h"
#include "sdk/analysis/ScanConf.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kWidth = 320, kHeight = 240;

struct PointListDeleter {
    void operator()(PointList* p) const { EngineFree(p); }
};
using PointListPtr = std::unique_ptr<PointList, PointListDeleter>;

// Points spread over the map (their previous positions above the row lowest) whose previous
// positions map to the current ones by a similarity about the map centre: current =
// c + z R(roll) (previous - c) + (dx, dy), with x measured in aspect-scaled units. Every point is
// a candidate.
PointListPtr SimilarityPoints(int32_t count, double dx, double dy, double roll = 0.0, double zoom = 1.0,
                              float aspect = 1.0f, uint64_t seed = 1, double lowest = kHeight - 10.0) {
    PointListPtr list(CreatePointList(static_cast<uint32_t>(count), kWidth, kHeight, aspect));
    cv::RNG rng(seed);
    const double cx = kWidth / 2.0, cy = kHeight / 2.0;
    const double c = std::cos(roll) * zoom, s = std::sin(roll) * zoom;
    for (int32_t i = 0; i < count; ++i) {
        const double px = rng.uniform(10.0, kWidth - 10.0), py = rng.uniform(10.0, lowest);
        // In scaled centred units.
        const double ax = (px - cx) * aspect, ay = py - cy;
        const double bx = c * ax - s * ay + dx, by = s * ax + c * ay + dy;
        T_MotionPoint& p = list->Points[i];
        p.X = static_cast<float>(bx / aspect + cx);
        p.Y = static_cast<float>(by + cy);
        p.DX = static_cast<float>(p.X - px);
        p.DY = static_cast<float>(p.Y - py);
        p.Input = p.Valid = 1;
    }
    list->Count = static_cast<uint32_t>(count);
    return list;
}

MPathConf FitConf() {
    MPathConf conf{};
    conf.Version = 1;
    conf.FitEnabled = 1;
    return conf;
}

class MotionFitTest : public TessaryTest {};

TEST_F(MotionFitTest, TranslationFromWellSpreadPoints) {
    PointListPtr list = SimilarityPoints(200, 5.0, 3.0);
    T_FrameMotion rec;
    std::memset(&rec, 0x5A, sizeof rec);
    FitFrameMotion(FitConf(), &kDefaultCameraIntrinsic, &rec, list.get(), 0);
    EXPECT_NEAR(rec.X, 5.0f, 1e-3);
    EXPECT_NEAR(rec.Y, 3.0f, 1e-3);
    EXPECT_NEAR(rec.SinZ, 0.0f, 1e-5);
    EXPECT_NEAR(rec.CosZ, 1.0f, 1e-6);
    EXPECT_NEAR(rec.Zoom, 0.0f, 1e-3);
    EXPECT_NEAR(rec.ShutterX, 0.0f, 1e-3);
    EXPECT_NEAR(rec.ShutterY, 0.0f, 1e-3);
    EXPECT_EQ(rec.PointCount, 200);
    EXPECT_EQ(rec.Measured, 1);
    EXPECT_EQ(rec.Matrix[0], 1.0f);
    EXPECT_EQ(rec.Matrix[1], 0.0f);
    EXPECT_EQ(rec.RequiredZoom, 0.0f);
    EXPECT_EQ(rec.Corner[2].X, 0.0f);
    for (uint32_t i = 0; i < list->Count; ++i) {
        EXPECT_EQ(list->Points[i].Valid, 1);
        EXPECT_NEAR(list->Points[i].DX, 0.0f, 1e-3);  // the residual replaced the displacement
        EXPECT_LT(list->Points[i].Err, 1e-5f);
    }
}

TEST_F(MotionFitTest, RollAndZoomAreSeparated) {
    const struct {
        double roll, zoom, dx, dy;
    } cases[] = {{2.0, 1.0, 0, 0}, {-1.5, 1.0, 1, -2}, {0.0, 1.02, 0, 0}, {0.0, 0.97, -3, 1}, {1.0, 1.015, 2, 2}};
    for (const auto& c : cases) {
        PointListPtr list = SimilarityPoints(300, c.dx, c.dy, c.roll * kPi / 180.0, c.zoom);
        T_FrameMotion rec{};
        FitFrameMotion(FitConf(), &kDefaultCameraIntrinsic, &rec, list.get(), 0);
        SCOPED_TRACE(testing::Message() << c.roll << " " << c.zoom);
        // The damped steps leave a little of the roll in the shear and scale.
        EXPECT_NEAR(std::atan2(rec.SinZ, rec.CosZ) * 180.0 / kPi, c.roll, 1e-3);
        EXPECT_NEAR(rec.Zoom, kHeight * (c.zoom - 1.0) * 0.9, 0.05);
        EXPECT_NEAR(rec.X, c.dx, 1e-2);
        EXPECT_NEAR(rec.Y, c.dy, 1e-2);
        EXPECT_NEAR(rec.ShutterX, 0.0f, 0.1);
        EXPECT_NEAR(rec.ShutterY, 0.0f, 0.1);
    }
}

// Fewer than 25 inliers, or correspondences crowded into a small area, keep only the mean
// translation.
TEST_F(MotionFitTest, FewOrCrowdedPointsGiveTranslationOnly) {
    PointListPtr few = SimilarityPoints(20, 5.0, 3.0, 1.0 * kPi / 180.0);
    double mdx = 0, mdy = 0;
    for (uint32_t i = 0; i < few->Count; ++i) {
        mdx += few->Points[i].DX / 20.0;
        mdy += few->Points[i].DY / 20.0;
    }
    T_FrameMotion rec{};
    FitFrameMotion(FitConf(), nullptr, &rec, few.get(), 0);
    EXPECT_NEAR(rec.X, mdx, 1e-4);
    EXPECT_NEAR(rec.Y, mdy, 1e-4);
    EXPECT_EQ(rec.PointCount, 20);
    EXPECT_EQ(rec.Measured, 1);
    EXPECT_EQ(rec.SinZ, 0.0f);
    EXPECT_EQ(rec.CosZ, 1.0f);
    EXPECT_EQ(rec.Zoom, 0.0f);

    PointListPtr crowded = SimilarityPoints(100, 4.0, -1.0);
    for (uint32_t i = 0; i < crowded->Count; ++i) {
        T_MotionPoint& p = crowded->Points[i];
        p.X = 150.0f + (i % 10) * 0.5f;
        p.Y = 100.0f + (i / 10) * 0.5f;
        p.DX = 4.0f;
        p.DY = -1.0f;
    }
    FitFrameMotion(FitConf(), nullptr, &rec, crowded.get(), 0);
    EXPECT_NEAR(rec.X, 4.0f, 1e-4);
    EXPECT_NEAR(rec.Y, -1.0f, 1e-4);
    EXPECT_EQ(rec.Measured, 1);
    EXPECT_EQ(rec.PointCount, 100);
}

TEST_F(MotionFitTest, FramesWithoutUsableDataGetNoMotion) {
    // No points: zero record, measured, PointCount 0.
    PointListPtr empty(CreatePointList(0, kWidth, kHeight, 1.0f));
    T_FrameMotion rec;
    std::memset(&rec, 0x5A, sizeof rec);
    FitFrameMotion(FitConf(), nullptr, &rec, empty.get(), 0);
    T_FrameMotion expected{};
    expected.Measured = 1;
    EXPECT_EQ(std::memcmp(&rec, &expected, sizeof rec), 0);

    // Two candidates: rejected, neutral with PointCount 0.
    PointListPtr two = SimilarityPoints(10, 1.0, 1.0);
    for (uint32_t i = 2; i < two->Count; ++i) two->Points[i].Input = 0;
    FitFrameMotion(FitConf(), nullptr, &rec, two.get(), 0);
    EXPECT_EQ(rec.PointCount, 0);
    EXPECT_EQ(rec.Measured, 0);
    EXPECT_EQ(rec.X, 0.0f);
    EXPECT_EQ(rec.CosZ, 1.0f);
    for (uint32_t i = 0; i < two->Count; ++i) EXPECT_EQ(two->Points[i].Valid, 0);

    // The fit switched off: only the zeroing.
    PointListPtr points = SimilarityPoints(100, 2.0, 2.0);
    MPathConf off = FitConf();
    off.FitEnabled = 0;
    FitFrameMotion(off, nullptr, &rec, points.get(), 0);
    const T_FrameMotion zero{};
    EXPECT_EQ(std::memcmp(&rec, &zero, sizeof rec), 0);
}

// Each fit records the spread of fits to two halves of its points, the path's measure of the
// fit's own error: over many frames of noisy correspondences its root mean square matches the
// fit's real error in X, Y and roll, for points over the whole map and for points bunched in
// its upper half (where the error is larger); rejected and translation-only frames record none.
TEST_F(MotionFitTest, SplitHalfSpreadMatchesTheFitsOwnError) {
    constexpr int32_t kDraws = 150;
    for (const bool upperHalf : {false, true}) {
        for (int32_t mode : {0, kFitModeRansacRefine}) {
            SCOPED_TRACE(testing::Message() << "upper half " << upperHalf << ", mode " << mode);
            double error[3] = {0, 0, 0}, spread[3] = {0, 0, 0};
            cv::RNG rng(7);
            for (int32_t d = 0; d < kDraws; ++d) {
                const double dx = rng.uniform(-3.0, 3.0), dy = rng.uniform(-3.0, 3.0);
                const double roll = rng.uniform(-0.2, 0.2) * kPi / 180.0;
                PointListPtr list = SimilarityPoints(150, dx, dy, roll, 1.0, 1.0f, uint64_t(d) + 11, upperHalf ? kHeight / 2.0 : kHeight - 10.0);
                for (uint32_t i = 0; i < list->Count; ++i) {
                    T_MotionPoint& p = list->Points[i];
                    const float nx = static_cast<float>(rng.gaussian(0.3)), ny = static_cast<float>(rng.gaussian(0.3));
                    p.X += nx;
                    p.DX += nx;
                    p.Y += ny;
                    p.DY += ny;
                }
                T_FrameMotion rec{};
                FitFrameMotion(FitConf(), nullptr, &rec, list.get(), mode);
                ASSERT_EQ(rec.Measured, 1);
                float s[3];
                FitSpreadOf(rec, &s[0], &s[1], &s[2]);
                const double e[3] = {rec.X - dx, rec.Y - dy, std::atan2(rec.SinZ, rec.CosZ) - roll};
                for (int k = 0; k < 3; ++k) {
                    error[k] += e[k] * e[k] / kDraws;
                    spread[k] += double(s[k]) * s[k] / kDraws;
                }
            }
            for (int k = 0; k < 3; ++k) {
                const double ratio = std::sqrt(spread[k] / error[k]);
                EXPECT_GT(ratio, 0.75) << "component " << k << ": error " << std::sqrt(error[k]);
                EXPECT_LT(ratio, 1.33) << "component " << k << ": error " << std::sqrt(error[k]);
            }
        }
    }

    float s[3];
    PointListPtr two = SimilarityPoints(10, 1.0, 1.0);
    for (uint32_t i = 2; i < two->Count; ++i) two->Points[i].Input = 0;
    T_FrameMotion rec{};
    FitFrameMotion(FitConf(), nullptr, &rec, two.get(), 0);
    FitSpreadOf(rec, &s[0], &s[1], &s[2]);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_EQ(s[2], 0.0f);
    PointListPtr few = SimilarityPoints(20, 5.0, 3.0, 1.0 * kPi / 180.0);
    FitFrameMotion(FitConf(), nullptr, &rec, few.get(), 0);
    FitSpreadOf(rec, &s[0], &s[1], &s[2]);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[1], 0.0f);
    EXPECT_EQ(s[2], 0.0f);
}

// A group moving on its own is left out. The refining mode's RANSAC threshold of 100 pixels
// (its input has passed both consistency passes) only leaves out what is farther away.
TEST_F(MotionFitTest, OutliersAreLeftOutOfTheFit) {
    for (int32_t mode : {0, kFitFlagRansac, kFitModeRansacRefine}) {
        PointListPtr list = SimilarityPoints(230, -4.0, 2.5, 0.5 * kPi / 180.0);
        const cv::Point2f away = mode == kFitModeRansacRefine ? cv::Point2f(80, -90) : cv::Point2f(7, -5);
        for (uint32_t i = 200; i < list->Count; ++i) {
            list->Points[i].DX = away.x;
            list->Points[i].DY = away.y;
        }
        list->Points[5].Input = 0;  // not a candidate
        T_FrameMotion rec{};
        FitFrameMotion(FitConf(), nullptr, &rec, list.get(), mode);
        SCOPED_TRACE(mode);
        EXPECT_NEAR(rec.X, -4.0f, 0.02);
        EXPECT_NEAR(rec.Y, 2.5f, 0.02);
        EXPECT_NEAR(std::atan2(rec.SinZ, rec.CosZ) * 180.0 / kPi, 0.5, 0.01);
        for (uint32_t i = 0; i < list->Count; ++i) {
            const bool inlier = i < 200 && i != 5;
            EXPECT_EQ(list->Points[i].Valid, inlier ? 1 : 0) << i;
            if (!inlier) {
                EXPECT_EQ(list->Points[i].Err, 1e6f) << i;
            }
        }
    }
}

// The default modes' fit rests on every correspondence that agrees with the robust estimate,
// not only on its tight core: points off by a pixel and a half (a track on a soft or distant
// structure) count as inliers and enter the estimate; what lies farther off stays out.
TEST_F(MotionFitTest, AgreeingCorrespondencesAllEnterTheFit) {
    for (int32_t mode : {0, kFitFlagRansac}) {
        SCOPED_TRACE(mode);
        PointListPtr list = SimilarityPoints(420, 3.0, -2.0, 0.4 * kPi / 180.0);
        // Points 300..399 off by 1.5 px in turning directions (they cancel out), 400.. by 12 px.
        for (uint32_t i = 300; i < list->Count; ++i) {
            const double a = 2.0 * kPi * (i % 8) / 8.0, r = i < 400 ? 1.5 : 12.0;
            list->Points[i].DX += static_cast<float>(r * std::cos(a));
            list->Points[i].DY += static_cast<float>(r * std::sin(a));
        }
        T_FrameMotion rec{};
        FitFrameMotion(FitConf(), nullptr, &rec, list.get(), mode);
        EXPECT_NEAR(rec.X, 3.0f, 0.05);
        EXPECT_NEAR(rec.Y, -2.0f, 0.05);
        EXPECT_NEAR(std::atan2(rec.SinZ, rec.CosZ) * 180.0 / kPi, 0.4, 0.02);
        uint32_t offInliers = 0;
        for (uint32_t i = 0; i < list->Count; ++i) {
            if (i < 300) {
                EXPECT_EQ(list->Points[i].Valid, 1) << i;
            } else if (i < 400) {
                offInliers += list->Points[i].Valid;
            } else {
                EXPECT_EQ(list->Points[i].Valid, 0) << i;
            }
        }
        EXPECT_EQ(offInliers, 100u);
    }
}

// With twice the pixel aspect (single-field input) the estimate works on x scaled by 2; the
// residuals are measured in the same coordinates, so a pure translation fits without
// residual and is accepted. X carries the scaled translation.
TEST_F(MotionFitTest, PixelAspectScalesXInEstimateAndResidual) {
    for (double dx : {1.0, 6.0, -9.0}) {
        PointListPtr list = SimilarityPoints(200, 2.0 * dx, -2.0, 0.0, 1.0, 2.0f);
        T_FrameMotion rec{};
        FitFrameMotion(FitConf(), nullptr, &rec, list.get(), 0);
        SCOPED_TRACE(dx);
        EXPECT_EQ(rec.PointCount, 200);
        EXPECT_EQ(rec.Measured, 1);
        EXPECT_NEAR(rec.X, 2.0 * dx, 1e-3);
        EXPECT_NEAR(rec.Y, -2.0, 1e-3);
        int32_t valid = 0;
        for (uint32_t i = 0; i < list->Count; ++i) {
            valid += list->Points[i].Valid;
            EXPECT_NEAR(list->Points[i].DX, 0.0f, 1e-3);
        }
        EXPECT_EQ(valid, 200);
    }
}

TEST_F(MotionFitTest, FitFrameWritesResidualsBackIntoTheTable) {
    TrackList* table = CreateTrackList(60);
    cv::RNG rng(4);
    for (int32_t j = 0; j < 60; ++j) {
        TrackEntry& e = table->Entries[j];
        e.X = rng.uniform(10.0f, 310.0f);
        e.Y = rng.uniform(10.0f, 230.0f);
        e.DX = j < 50 ? 3.0f : -8.0f;
        e.DY = 1.0f;
        e.Selected0 = j != 7;
        e.Selected1 = 0;
        e.FitInlier = 1;
    }
    const MPathConf conf = FitConf();
    PointList* copy = nullptr;
    T_FrameMotion rec{};
    PointList* list = FitFrame(table, {0, false, kWidth, kHeight, 1.0f, &conf, nullptr, &copy}, &rec);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Count, 60u);
    EXPECT_EQ(copy->Points[0].DX, 3.0f);  // as handed to the fit
    EXPECT_EQ(copy->Points[7].Input, 0);
    EXPECT_NEAR(rec.X, 3.0f, 1e-3);
    for (int32_t j = 0; j < 60; ++j) {
        const TrackEntry& e = table->Entries[j];
        EXPECT_EQ(e.FitInlier, (j < 50 && j != 7) ? 1 : 0) << j;
        EXPECT_NEAR(e.ResX, j < 50 ? 0.0f : -11.0f, 1e-3) << j;
        EXPECT_EQ(e.DX, j < 50 ? 3.0f : -8.0f);  // the table keeps its displacement
    }
    // Pass 1 takes its candidates from Selected1: none here, so nothing is fitted.
    PointList* none = FitFrame(table, {1, false, kWidth, kHeight, 1.0f, &conf, nullptr, nullptr}, &rec);
    EXPECT_EQ(rec.PointCount, 0);
    EXPECT_EQ(FitFrame(nullptr, {0, false, kWidth, kHeight, 1.0f, &conf, nullptr, nullptr}, &rec), nullptr);
    EngineFree(none);
    EngineFree(list);
    EngineFree(copy);
    EngineFree(table);
}

}  // namespace
