// Tracking, the track tables and their linking, and the consistency passes.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "kit/ShakyClip.h"
#include "TessaryTest.h"
#include "sdk/path/MotionPath.h"
#include "sdk/Profiles.h"
#include "sdk/analysis/Tracking.h"

using namespace Orvane::Quillane;
using namespace TessaryTesting;

namespace {

class TrackingTest : public TessaryTest {
protected:
    void SetUp() override {
        TessaryTest::SetUp();
        tables_ = CreatePointerList(64);
        ASSERT_NE(tables_, nullptr);
    }
    void TearDown() override {
        FreePointerList(tables_);
        TessaryTest::TearDown();
    }

    // A table for frame k with one entry per (position, displacement), all flags as given.
    TrackList* Table(int32_t k, const std::vector<cv::Vec4f>& entries, uint8_t flags = 1) {
        TrackList* t = CreateTrackList(static_cast<int32_t>(entries.size()));
        for (size_t j = 0; j < entries.size(); ++j) {
            TrackEntry& e = t->Entries[j];
            e.X = entries[j][0];
            e.Y = entries[j][1];
            e.DX = entries[j][2];
            e.DY = entries[j][3];
            e.Inlier0 = e.Selected0 = e.Inlier1 = e.Selected1 = flags;
        }
        EngineFreeAt(k);
        tables_->Elements[k] = t;
        return t;
    }
    void EngineFreeAt(int32_t k) {
        std::free(tables_->Elements[k]);
        tables_->Elements[k] = nullptr;
    }

    PointerList* tables_ = nullptr;
};

cv::Mat Shifted(const cv::Mat& image, double dx, double dy) {
    const cv::Matx23d m(1, 0, dx, 0, 1, dy);
    cv::Mat out;
    cv::warpAffine(image, out, cv::Mat(m), image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

TEST_F(TrackingTest, LucasKanadeRecoversAShift) {
    const cv::Mat a = QuillaneKit::MakeTexture(cv::Size(320, 240), 11);
    const cv::Mat b = Shifted(a, 5.0, 3.0);
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(a, corners, 400, 0.01, 7);
    // Away from the border, where the shifted image repeats the reflected edge.
    corners.erase(std::remove_if(corners.begin(), corners.end(),
                                 [](const cv::Point2f& p) { return p.x < 20 || p.y < 20 || p.x > 300 || p.y > 220; }),
                  corners.end());
    ASSERT_GT(corners.size(), 100u);
    std::vector<cv::Point2f> start, end;
    const TrackPair pair{&a, &b, &corners, 1, 0, nullptr};
    const int32_t n = TrackFeatures(pair, start, end);
    EXPECT_GE(n, static_cast<int32_t>(corners.size()) - 2);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_NEAR(end[i].x - start[i].x, 5.0, 0.05) << i;
        EXPECT_NEAR(end[i].y - start[i].y, 3.0, 0.05) << i;
    }
    // No corners, or maps of different sizes: no pairs.
    const std::vector<cv::Point2f> none;
    EXPECT_EQ(TrackFeatures({&a, &b, &none, 1, 0, nullptr}, start, end), 0);
    const cv::Mat smaller = b(cv::Rect(0, 0, 100, 100)).clone();
    EXPECT_EQ(TrackFeatures({&a, &smaller, &corners, 1, 0, nullptr}, start, end), 0);
    EXPECT_TRUE(start.empty() && end.empty());
}

// Field input moves the tracked ends by half a row into the previous field's grid: +0.5 when
// (index even) equals (field bit 1 clear), else -0.5.
TEST_F(TrackingTest, FieldInputMovesEndsByHalfARow) {
    const cv::Mat a = QuillaneKit::MakeTexture(cv::Size(160, 120), 5);
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(a, corners, 50, 0.01, 7);
    const struct {
        int32_t field, index;
        float dy;
    } cases[] = {{0, 2, 0.0f},  {5, 2, -0.5f}, {5, 3, 0.5f}, {6, 2, 0.5f},
                 {6, 3, -0.5f}, {1, 4, -0.5f}, {2, 4, 0.5f}, {2, 7, -0.5f}};
    T_CameraIntrinsic undistorted = kDefaultCameraIntrinsic;  // K[0] = 0: no rectification
    for (const auto& c : cases) {
        std::vector<cv::Point2f> start, end;
        const int32_t n = TrackFeatures({&a, &a, &corners, c.index, c.field, &undistorted}, start, end);
        ASSERT_GT(n, 10);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_NEAR(end[i].y - start[i].y, c.dy, 0.01) << c.field << " " << c.index;
            EXPECT_NEAR(end[i].x - start[i].x, 0.0f, 0.01);
        }
    }
}

// A lens with distortion rectifies both ends of every pair (the map is the lens's frame): a
// still picture keeps zero displacement, the centre stays, points away from it move, and
// pairs leaving the lens's valid region are dropped.
TEST_F(TrackingTest, DistortingLensesRectifyBothEnds) {
    const cv::Mat a = QuillaneKit::MakeTexture(cv::Size(320, 240), 8);
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(a, corners, 200, 0.01, 7);
    corners.insert(corners.begin(), cv::Point2f(160, 120));
    T_CameraIntrinsic lens = kDefaultCameraIntrinsic;
    lens.K[0] = -0.2;
    std::vector<cv::Point2f> rawStart, rawEnd, start, end;
    const int32_t raw = TrackFeatures({&a, &a, &corners, 1, 0, nullptr}, rawStart, rawEnd);
    const int32_t n = TrackFeatures({&a, &a, &corners, 1, 0, &lens}, start, end);
    ASSERT_GT(n, 50);
    EXPECT_LE(n, raw);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_NEAR(end[i].x, start[i].x, 0.01);
        EXPECT_NEAR(end[i].y, start[i].y, 0.01);
    }
    EXPECT_NEAR(start[0].x, 160.0f, 1e-3);
    EXPECT_NEAR(start[0].y, 120.0f, 1e-3);
    int32_t unchanged = 0;
    for (int32_t i = 0; i < n; ++i) unchanged += std::find(rawStart.begin(), rawStart.end(), start[i]) != rawStart.end();
    EXPECT_LT(unchanged, n / 4);
}

TEST_F(TrackingTest, FirstPairCreatesTheReferenceTableAndTracksChainOverFrames) {
    const std::vector<cv::Point2f> s1 = {{10, 10}, {50, 20}, {90, 70}};
    const std::vector<cv::Point2f> e1 = {{12, 11}, {52, 21}, {92, 71}};
    ASSERT_TRUE(StoreTracks(tables_, 1, s1.data(), e1.data(), 3));
    const TrackList* t0 = GetTrackList(tables_, 0);
    const TrackList* t1 = GetTrackList(tables_, 1);
    ASSERT_NE(t0, nullptr);
    ASSERT_NE(t1, nullptr);
    for (int32_t j = 0; j < 3; ++j) {
        EXPECT_EQ(t0->Entries[j].Next, j);
        EXPECT_EQ(t0->Entries[j].Prev, -1);
        EXPECT_EQ(t1->Entries[j].Prev, j);
        EXPECT_EQ(t1->Entries[j].Next, -1);
        EXPECT_EQ(t0->Entries[j].X, s1[j].x);
        EXPECT_EQ(t0->Entries[j].DX, 0.0f);
        EXPECT_EQ(t1->Entries[j].DX, 2.0f);
        EXPECT_EQ(t1->Entries[j].DY, 1.0f);
        EXPECT_TRUE(t1->Entries[j].Inlier0 && t1->Entries[j].Selected0 && t1->Entries[j].Inlier1 &&
                    t1->Entries[j].FitInlier);
        EXPECT_FALSE(t1->Entries[j].Selected1);
    }
    // Frame 2's tracks start near frame 1's ends, in another order: linking joins them.
    const std::vector<cv::Point2f> s2 = {{92.2f, 71}, {12, 11.3f}, {200, 200}};
    const std::vector<cv::Point2f> e2 = {{94, 72}, {14, 12}, {202, 201}};
    ASSERT_TRUE(StoreTracks(tables_, 2, s2.data(), e2.data(), 3));
    LinkTracks(tables_, 2, s2.data(), 3);
    const TrackList* t2 = GetTrackList(tables_, 2);
    EXPECT_EQ(t1->Entries[0].Next, 1);
    EXPECT_EQ(t1->Entries[1].Next, -1);
    EXPECT_EQ(t1->Entries[2].Next, 0);
    EXPECT_EQ(t2->Entries[0].Prev, 2);
    EXPECT_EQ(t2->Entries[1].Prev, 0);
    EXPECT_EQ(t2->Entries[2].Prev, -1);
    // Frame 0 -> 1 -> 2 is one chain.
    EXPECT_EQ(t1->Entries[t0->Entries[0].Next].Next, 1);
}

TEST_F(TrackingTest, LinkingRadiusIsFivePixels) {
    const struct {
        float dx;
        bool linked;
    } cases[] = {{4.9f, true}, {5.0f, false}, {-4.9f, true}, {-5.0f, false}, {0.0f, true}};
    for (const auto& c : cases) {
        Table(4, {{100, 100, 1, 1}, {140, 130, 1, 1}});
        // Start points of frame 5 (positions in frame 4).
        const std::vector<cv::Point2f> start = {{100 + c.dx, 100}, {300, 300}};
        Table(5, {{0, 0, 0, 0}, {0, 0, 0, 0}});
        LinkTracks(tables_, 5, start.data(), 2);
        EXPECT_EQ(GetTrackList(tables_, 4)->Entries[0].Next, c.linked ? 0 : -1) << c.dx;
        EXPECT_EQ(GetTrackList(tables_, 5)->Entries[0].Prev, c.linked ? 0 : -1) << c.dx;
        EXPECT_EQ(GetTrackList(tables_, 4)->Entries[1].Next, -1) << c.dx;
    }
    // Several old ends nearest to one start point: each links forward, the start point's Prev
    // is the lowest of them. An old end outside the start points' rectangle stays unlinked.
    Table(4, {{60, 60, 0, 0}, {61, 61, 0, 0}, {59, 61, 0, 0}, {10, 10, 0, 0}});
    Table(5, {{0, 0, 0, 0}, {0, 0, 0, 0}});
    const std::vector<cv::Point2f> start = {{60, 61}, {90, 90}};
    LinkTracks(tables_, 5, start.data(), 2);
    for (int32_t j = 0; j < 3; ++j) EXPECT_EQ(GetTrackList(tables_, 4)->Entries[j].Next, 0) << j;
    EXPECT_EQ(GetTrackList(tables_, 4)->Entries[3].Next, -1);
    EXPECT_EQ(GetTrackList(tables_, 5)->Entries[0].Prev, 0);
    // Index 1, no start points or no table: nothing.
    LinkTracks(tables_, 1, start.data(), 2);
    EXPECT_EQ(GetTrackList(tables_, 0), nullptr);
}

// With many start points every old end finds its own start point through the subdivision.
TEST_F(TrackingTest, LinkingFindsTheNearestAmongManyPoints) {
    cv::RNG rng(17);
    constexpr int32_t kPoints = 1800;
    std::vector<cv::Point2f> start(kPoints);
    for (cv::Point2f& p : start) p = cv::Point2f(rng.uniform(0.0f, 960.0f), rng.uniform(0.0f, 540.0f));
    // Old ends: the start points jittered by up to 0.3 pixel, in reverse order; drop points
    // whose neighbour is too close for the jitter to decide.
    std::vector<cv::Vec4f> old;
    std::vector<int32_t> expected;
    for (int32_t i = kPoints - 1; i >= 0; --i) {
        bool crowded = false;
        for (int32_t k = 0; k < kPoints && !crowded; ++k) {
            crowded = k != i && cv::norm(start[k] - start[i]) < 1.0;
        }
        if (crowded) continue;
        old.emplace_back(start[i].x + rng.uniform(-0.3f, 0.3f), start[i].y + rng.uniform(-0.3f, 0.3f), 0, 0);
        expected.push_back(i);
    }
    Table(7, old);
    Table(8, std::vector<cv::Vec4f>(kPoints, cv::Vec4f(0, 0, 0, 0)));
    LinkTracks(tables_, 8, start.data(), kPoints);
    const TrackList* t7 = GetTrackList(tables_, 7);
    const TrackList* t8 = GetTrackList(tables_, 8);
    for (size_t j = 0; j < expected.size(); ++j) {
        ASSERT_EQ(t7->Entries[j].Next, expected[j]) << j;
        EXPECT_EQ(t8->Entries[expected[j]].Prev, static_cast<int32_t>(j));
    }
}

TEST_F(TrackingTest, ConsistencyRejectsTracksAgainstTheCamera) {
    cv::RNG rng(3);
    std::vector<cv::Vec4f> entries;
    for (int32_t j = 0; j < 120; ++j) {
        entries.emplace_back(rng.uniform(10.0f, 310.0f), rng.uniform(10.0f, 230.0f), 4.0f, -2.0f);
    }
    // A group moving against the camera.
    for (int32_t j = 0; j < 25; ++j) entries.emplace_back(200.0f + j, 100.0f + (j % 5), -6.0f, 3.0f);
    TrackList* t = Table(9, entries, 0);
    CheckConsistency(tables_, 9, 0, false);
    for (int32_t j = 0; j < t->Count; ++j) EXPECT_EQ(t->Entries[j].Inlier0, j < 120 ? 1 : 0) << j;

    // Pass 1 looks at the selected entries only (least median of squares, or RANSAC in the
    // alternate mode); the others are no inliers of it.
    for (bool alternate : {false, true}) {
        for (int32_t j = 0; j < t->Count; ++j) t->Entries[j].Selected0 = j % 3 != 0;
        CheckConsistency(tables_, 9, 1, alternate);
        for (int32_t j = 0; j < t->Count; ++j) {
            EXPECT_EQ(t->Entries[j].Inlier1, j < 120 && j % 3 != 0 ? 1 : 0) << j << " " << alternate;
        }
    }

    // Up to 8 candidates: no homography, every entry is an inlier.
    std::vector<cv::Vec4f> few(entries.end() - 8, entries.end());
    few[0] = cv::Vec4f(10, 10, 30, 30);
    TrackList* small = Table(10, few, 0);
    CheckConsistency(tables_, 10, 0, false);
    for (int32_t j = 0; j < small->Count; ++j) EXPECT_EQ(small->Entries[j].Inlier0, 1);
}

// A chain of 20 frames e .. e+19 of inliers: length 20, K 20; normal score (2K) / (length + 1)
// + 0.5 = 1.5, alternate score K + length^2 + d / 4 with d = sum of 0.75^(2i).
TEST_F(TrackingTest, TracksAreScoredAlongTheirLinks) {
    constexpr int32_t e = 20;
    for (int32_t k = e; k < e + 20; ++k) {
        TrackList* t = Table(k, {{0, 0, 0, 0}, {0, 0, 0, 0}});
        t->Entries[0].Prev = k > e ? 0 : -1;
        t->Entries[0].Next = k < e + 19 ? 0 : -1;
    }
    std::vector<TrackScore> items = ScoreTracks(tables_, 0, false, e, e - 1500 < 0 ? 0 : e - 1500, e + 19);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].Length, 20);
    EXPECT_EQ(items[0].K, 20);
    EXPECT_FLOAT_EQ(items[0].Score, 1.5f);
    EXPECT_EQ(items[1].Length, 1);
    EXPECT_EQ(items[1].K, 1);
    EXPECT_FLOAT_EQ(items[1].Score, 1.5f);  // (2 * 1) / 2 + 0.5

    double d = 1.0, h = 1.0;
    for (int32_t i = 1; i < 20; ++i, h *= 0.75) d += h * h;
    items = ScoreTracks(tables_, 0, true, e, 0, e + 19);
    EXPECT_NEAR(items[0].Score, 20 + 400 + 0.25 * d, 1e-3);

    // Misses decay: frame e+1 an outlier of pass 0 costs 1, frame e+3 costs 0.36.
    GetTrackList(tables_, e + 1)->Entries[0].Inlier0 = 0;
    GetTrackList(tables_, e + 3)->Entries[0].Inlier0 = 0;
    items = ScoreTracks(tables_, 0, false, e, 0, e + 19);
    EXPECT_EQ(items[0].K, 18 - 1);  // 18 hits, misses 1 + 0.36 rounded to 1
    // Pass 1 reads its own flags; the range ends the walk.
    items = ScoreTracks(tables_, 1, false, e + 5, e + 3, e + 8);
    EXPECT_EQ(items[0].Length, 6);
    EXPECT_EQ(items[0].K, 6);
}

TEST_F(TrackingTest, SelectionKeepsTheConsistentTracks) {
    TrackList* t = Table(3, std::vector<cv::Vec4f>(6, cv::Vec4f(0, 0, 0, 0)), 0);
    // Pass 0: by K 6, 5, 5, 5, 3, 0, item 3 gives the median K 5 and r = 4; selected are
    // K >= 4 with (length - 2) / K < 2.
    std::vector<TrackScore> items = {{0, 6, 5, 0}, {1, 20, 6, 0}, {2, 13, 5, 0},
                                     {3, 5, 3, 0}, {4, 11, 5, 0}, {5, 3, 0, 0}};
    SelectTracks(tables_, 0, 3, items);
    const uint8_t selected0[] = {1, 0, 0, 0, 1, 0};
    for (int32_t j = 0; j < 6; ++j) EXPECT_EQ(t->Entries[j].Selected0, selected0[j]) << j;
    // A median K of 0 or 1 still asks for K >= 2 (and never divides by K = 0).
    items = {{0, 2, 0, 0}, {1, 3, 1, 0}, {2, 2, 2, 0}};
    SelectTracks(tables_, 0, 3, items);
    EXPECT_EQ(t->Entries[0].Selected0, 0);
    EXPECT_EQ(t->Entries[1].Selected0, 0);
    EXPECT_EQ(t->Entries[2].Selected0, 1);

    // Pass 1 with 6 items: b = 3 + (57 * 3) / 120 = 4; threshold = the 5th best score; scores
    // below 1 are never selected.
    items = {{0, 1, 1, 1.5f}, {1, 1, 1, 0.5f}, {2, 1, 1, 3.5f}, {3, 1, 1, 2.5f}, {4, 1, 1, 1.0f}, {5, 1, 1, 0.9f}};
    SelectTracks(tables_, 1, 3, items);
    const uint8_t selected1[] = {1, 0, 1, 1, 1, 0};
    for (int32_t j = 0; j < 6; ++j) EXPECT_EQ(t->Entries[j].Selected1, selected1[j]) << j;

    // A frame without entries (a previous frame without corners) has no items.
    Table(4, {});
    items = ScoreTracks(tables_, 0, false, 4, 0, 10);
    EXPECT_TRUE(items.empty());
    SelectTracks(tables_, 0, 4, items);
    SelectTracks(tables_, 1, 4, items);
    EXPECT_TRUE(ScoreTracks(tables_, 0, false, 40, 0, 50).empty());
}

}  // namespace
