// Tracking of every frame's features into its neighbours, the homography filter and the
// detect-and-track pairs.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "FeatureStateSupport.h"
#include "RollingShutterSource.h"
#include "media/OcvImageSource.h"

using namespace Orvane::Quillane;
using namespace RollingShutterTesting;
using Orvane::Media::CImageDictionarySource;

namespace {

// Checks feature tracking in stages on rendered clips, blob images and hand-made tracks. Tracking
// stores three lists per frame time, where index k is the same feature in the previous, reference
// and next frame; the homography filter reads these and writes three filtered lists of the same
// shape. The flags trackedAll, filteredAll and speedDone say which stages are up to date, and new
// data from an earlier stage clears the later ones. Tests that fill the tracks by hand pass a null
// source and run the filter alone.
class FeatureTrackingTest : public FeatureStateTest {};

// A global-shutter clip panning 16 render px (8 scan px) per frame to the right.
RollingShutterClip TranslationClip() {
    RollingShutterClip clip;
    clip.path = ConstantPan(16.0);
    return clip;
}

// A grid of points and, for the previous and the next frame, the grid moved by -d and +d.
void FillTranslatedTracks(CQuillaneOpticalFeature& s, int frames, cv::Point2f d) {
    for (int n = 0; n < frames; ++n) {
        PointList ref, prev, next;
        for (int y = 20; y < 170; y += 20)
            for (int x = 20; x < 300; x += 40) {
                // The grid has 8 rows of 7 points, 56 per frame. Adding n % 3 makes the lists of
                // neighbouring frames differ: the first point is at x = 20 in frame 0 and x = 21
                // in frame 1.
                const cv::Point2f p(static_cast<float>(x + n % 3), static_cast<float>(y));
                ref.push_back(p);
                prev.push_back(p - d);
                next.push_back(p + d);
            }
        s.referencePoints.Set(Frame(n), ref);
        s.previousPoints.Set(Frame(n), prev);
        s.nextPoints.Set(Frame(n), next);
    }
}

// Dark image with `count` bright blobs, each a single corner for the detector.
cv::Mat Blobs(int count, cv::Point2f shift) {
    cv::Mat m(180, 320, CV_8UC1, cv::Scalar(0));
    const cv::Point2f at[] = {{60, 40}, {250, 50}, {80, 140}, {230, 130}, {160, 90}, {120, 60}};
    // `count` may be at most 6, the length of `at`. The centre is rounded to whole pixels on its
    // way into cv::circle, so only whole-number shifts move the blobs by exactly the stated
    // amount.
    for (int i = 0; i < count; ++i) cv::circle(m, at[i] + shift, 4, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    // With an empty kernel size OpenCV derives the kernel from the sigma of 1.5.
    cv::GaussianBlur(m, m, cv::Size(0, 0), 1.5);
    return m;
}

}  // namespace

TEST_F(FeatureTrackingTest, APureTranslationIsTrackedExactly) {
    CRollingShutterSource source(TranslationClip());
    FeatureState f(&source, 12);
    f.state.UpdateTrackFeaturePoints(Frames(0, 12), nullptr);
    f.state.UpdateHomoFltFeaturePoints(Frames(0, 12), nullptr);
    EXPECT_EQ(f.state.referencePoints.Size(), 12u);
    EXPECT_EQ(f.state.filteredReference.Size(), 12u);
    // Content moves 8 scan px left per frame. Raw tracks hold the odd mistrack; the filtered
    // ones none.
    auto offTrack = [](const PointList& prev, const PointList& ref, const PointList& next, int* checked) {
        int off = 0;
        for (size_t k = 0; k < ref.size(); ++k) {
            // Features near the border are skipped because their match can fall outside the
            // picture: one at x = 5 would be at -3 in the next frame.
            if (ref[k].x < 24 || ref[k].x > 288 || ref[k].y < 12 || ref[k].y > 168) continue;
            ++*checked;
            // A feature counts once however many of its coordinates miss. One at x = 100 is on
            // track with 92 in the next frame and 108 in the previous one, each within 0.1.
            off += std::fabs(next[k].x - ref[k].x + 8.0f) > 0.1f || std::fabs(next[k].y - ref[k].y) > 0.1f ||
                   std::fabs(prev[k].x - ref[k].x - 8.0f) > 0.1f || std::fabs(prev[k].y - ref[k].y) > 0.1f;
        }
        return off;
    };
    int raw = 0, rawOff = 0, filtered = 0, filteredOff = 0;
    for (int n = 0; n < 12; ++n) {
        PointList prev, ref, next;
        ASSERT_TRUE(f.state.GetTrackedPoints(Frame(n), &prev, &ref, &next));
        ASSERT_GE(ref.size(), 100u) << n;
        ASSERT_EQ(prev.size(), ref.size());
        ASSERT_EQ(next.size(), ref.size());
        rawOff += offTrack(prev, ref, next, &raw);
        const PointList fr = Stored(f.state.filteredReference, Frame(n));
        const PointList fp = Stored(f.state.filteredPrevious, Frame(n)), fn = Stored(f.state.filteredNext, Frame(n));
        ASSERT_EQ(fp.size(), fr.size());
        ASSERT_EQ(fn.size(), fr.size());
        filteredOff += offTrack(fp, fr, fn, &filtered);
    }
    EXPECT_GT(raw, 1000);
    EXPECT_LE(rawOff, raw / 200);
    // Guards against a filter that reaches zero mistracks by dropping nearly everything: of 1200
    // raw features more than 1080 must remain.
    EXPECT_GT(filtered, raw * 9 / 10);
    EXPECT_EQ(filteredOff, 0);
}

TEST_F(FeatureTrackingTest, RetrackingAddsNothingAndOutsideRequestsTrackNothing) {
    CRollingShutterSource source(TranslationClip());
    FeatureState f(&source, 10);
    f.state.UpdateTrackFeaturePoints(Frames(2, 4), nullptr);
    EXPECT_EQ(f.state.referencePoints.Size(), 4u);
    EXPECT_FALSE(f.state.filteredAll);

    // Set by hand so that the repeated request can show it leaves the flag alone when no frame is
    // new.
    f.state.filteredAll = true;
    const int reads = source.Reads();
    f.state.UpdateTrackFeaturePoints(Frames(2, 4), nullptr);
    EXPECT_EQ(f.state.referencePoints.Size(), 4u);
    EXPECT_EQ(source.Reads(), reads);
    EXPECT_TRUE(f.state.filteredAll);

    // Beyond the range's end, and before its start.
    f.state.UpdateTrackFeaturePoints(Frames(10, 5), nullptr);
    // Starts at tick -6000 and lasts 5400, so it ends at -600, off the frame grid and less than
    // one frame before the range.
    f.state.UpdateTrackFeaturePoints(Frames(-6, 5.4), nullptr);
    EXPECT_EQ(source.Reads(), reads);
    EXPECT_EQ(f.state.referencePoints.Size(), 4u);

    // New frames clear filtered-all; the whole range then sets tracked-all.
    EXPECT_TRUE(f.state.TrackAllFeaturePoints(nullptr));
    // The four frames tracked earlier are kept and the other six are added.
    EXPECT_EQ(f.state.referencePoints.Size(), 10u);
    EXPECT_FALSE(f.state.filteredAll);
    EXPECT_TRUE(f.state.trackedAll);
}

TEST_F(FeatureTrackingTest, AnAbortedWholeRangeTrackLeavesTrackedAllClear) {
    CRollingShutterSource source(TranslationClip());
    FeatureState f(&source, 6);
    SwitchStatus status;
    status.abort = true;
    EXPECT_FALSE(f.state.TrackAllFeaturePoints(&status));
    EXPECT_FALSE(f.state.trackedAll);
    status.abort = false;
    // The same state is used again, so an abort must leave it in a condition from which a later
    // call can finish all six frames.
    EXPECT_TRUE(f.state.TrackAllFeaturePoints(&status));
    EXPECT_TRUE(f.state.trackedAll);
    EXPECT_EQ(f.state.referencePoints.Size(), 6u);
}

TEST_F(FeatureTrackingTest, AFailingSourceFailsTheTrackingAndTheDetection) {
    CRollingShutterSource source(TranslationClip());
    source.FailFrom(5);
    FeatureState f(&source, 10);
    // Tracking reports the failure by throwing. Thrown answers code 0 when nothing is thrown, so
    // the comparison with E_FAIL also catches a missing exception.
    const auto [code, text] = Thrown([&] { f.state.UpdateTrackFeaturePoints(Frames(0, 10), nullptr); });
    EXPECT_EQ(code, Orvane::Tessary::E_FAIL);
    EXPECT_FALSE(f.state.trackedAll);
    PointList points, other;
    // Detection reports the same failure through its return value instead. Frame 1 can still be
    // read, and the pair below fails although only its second frame is out of reach.
    EXPECT_FALSE(f.state.DetectFeaturePoints(Frame(6), points));
    EXPECT_TRUE(f.state.DetectFeaturePoints(Frame(1), points));
    EXPECT_GT(points.size(), 100u);
    EXPECT_FALSE(f.state.DetectAndTrackPointPair(Frame(4), Frame(5), points, other));
}

TEST_F(FeatureTrackingTest, FilteredDictionariesBeyondTheLimitAreEmptiedFirst) {
    struct Case {
        int stale;
        size_t after;
    };
    // 100 frames to filter: the limit is 1000 entries.
    for (const Case c : {Case{40000, 100}, Case{1000, 1100}}) {
        FeatureState f(nullptr, 100);
        FillTranslatedTracks(f.state, 100, {3.0f, -1.0f});
        // The stale entries lie at frames 1000 and up, clear of the filtered frames 0 to 99, so no
        // key coincides and the final sizes are plain sums.
        for (int k = 0; k < c.stale; ++k) {
            const MediaTime t = Frame(1000 + k);
            f.state.filteredReference.Set(t, PointList{{1, 1}});
            f.state.filteredNext.Set(t, PointList{{1, 1}});
            f.state.filteredPrevious.Set(t, PointList{{1, 1}});
        }
        f.state.speedDone = true;
        f.state.UpdateHomoFltFeaturePoints(Frames(0, 100), nullptr);
        // 40000 entries exceed the limit and are dropped, leaving the 100 new ones. Exactly 1000
        // do not exceed it, so they stay and the total is 1100; the size is judged before the new
        // entries are added.
        EXPECT_EQ(f.state.filteredReference.Size(), c.after) << c.stale;
        EXPECT_EQ(f.state.filteredNext.Size(), c.after) << c.stale;
        EXPECT_EQ(f.state.filteredPrevious.Size(), c.after) << c.stale;
        // A shutter speed worked out from the old filtered points no longer holds once new ones
        // are stored.
        EXPECT_FALSE(f.state.speedDone);
        // All 56 points of a frame share one motion, so the filter has no outlier to remove.
        EXPECT_EQ(Stored(f.state.filteredReference, Frame(99)).size(), Stored(f.state.referencePoints, Frame(99)).size());
    }
}

TEST_F(FeatureTrackingTest, TheHomographyFilterRemovesAnOutlierGroup) {
    FeatureState f(nullptr, 4);
    FillTranslatedTracks(f.state, 4, {3.0f, -1.0f});
    // Eight features of frame 2 move against the rest.
    PointList ref = Stored(f.state.referencePoints, Frame(2)), next = Stored(f.state.nextPoints, Frame(2));
    const size_t inliers = ref.size();
    for (int i = 0; i < 8; ++i) {
        const cv::Point2f p(30.0f + 30.0f * static_cast<float>(i), 95.0f);
        ref.push_back(p);
        // The grid moves by (3, -1) while these eight move by (-12, 9), so one homography cannot
        // fit both groups. The 56 grid points outnumber them.
        next.push_back(p + cv::Point2f(-12.0f, 9.0f));
    }
    PointList prev = Stored(f.state.previousPoints, Frame(2));
    // The three lists are matched by index and must stay equally long, so the previous list is
    // padded from 56 to 64 entries.
    prev.resize(ref.size(), cv::Point2f(0, 0));
    f.state.referencePoints.Set(Frame(2), ref);
    f.state.nextPoints.Set(Frame(2), next);
    f.state.previousPoints.Set(Frame(2), prev);

    f.state.UpdateHomoFltFeaturePoints(Frames(0, 4), nullptr);
    const PointList kept = Stored(f.state.filteredReference, Frame(2));
    const PointList keptNext = Stored(f.state.filteredNext, Frame(2));
    const PointList keptPrev = Stored(f.state.filteredPrevious, Frame(2));
    // A rejected feature leaves all three lists at the same index. The differences below would not
    // stay at 3 if one list were cut differently.
    ASSERT_EQ(kept.size(), inliers);
    ASSERT_EQ(keptNext.size(), inliers);
    ASSERT_EQ(keptPrev.size(), inliers);
    for (size_t k = 0; k < kept.size(); ++k) {
        EXPECT_NEAR(keptNext[k].x - kept[k].x, 3.0f, 1e-4f);
        EXPECT_NEAR(kept[k].x - keptPrev[k].x, 3.0f, 1e-4f);
    }
    // The frame before is filtered too: PrepareTrackedPoints finds both and does nothing.
    EXPECT_TRUE(f.state.PrepareTrackedPoints(Frame(2), 1));
}

TEST_F(FeatureTrackingTest, DetectAndTrackPairsNeedFiveSurvivors) {
    for (int count : {4, 5, 6}) {
        ImageDictionary frames;
        frames.Set(Frame(0), Blobs(count, {0, 0}));
        frames.Set(Frame(1), Blobs(count, {2.0f, 1.0f}));
        CImageDictionarySource source(&frames);
        FeatureState f(&source, 2);
        // The lists start with leftovers of unequal length, so the size checks below also show
        // that old contents are replaced, not appended to.
        PointList a{{9, 9}}, b{{9, 9}, {8, 8}};
        EXPECT_EQ(f.state.DetectAndTrackPointPair(Frame(0), Frame(1), a, b), count >= 5) << count;
        // With four blobs the call answers false, yet both lists still hold the four tracked
        // pairs.
        ASSERT_EQ(a.size(), static_cast<size_t>(count));
        ASSERT_EQ(b.size(), a.size());
        for (size_t k = 0; k < a.size(); ++k) {
            EXPECT_NEAR(b[k].x - a[k].x, 2.0f, 0.1f);
            EXPECT_NEAR(b[k].y - a[k].y, 1.0f, 0.1f);
        }
    }
}

TEST_F(FeatureTrackingTest, TooFewFeaturesStoreEmptyLists) {
    ImageDictionary frames;
    // Frames -1 and 4 are outside the range of four but are the outer neighbours of frames 0 and
    // 3, which are tracked one frame each way.
    for (int n = -1; n <= 4; ++n) frames.Set(Frame(n), Blobs(5, {static_cast<float>(n), 0}));
    CImageDictionarySource source(&frames);
    FeatureState f(&source, 4);
    f.state.UpdateTrackFeaturePoints(Frames(0, 4), nullptr);
    // A frame with too few features still gets an entry, which marks it as tracked; only its lists
    // are empty.
    EXPECT_EQ(f.state.referencePoints.Size(), 4u);
    EXPECT_TRUE(Stored(f.state.referencePoints, Frame(1)).empty());
    EXPECT_TRUE(Stored(f.state.nextPoints, Frame(1)).empty());
    // No qualifying sample: every block stores the global-shutter verdict.
    f.state.UpdateCmosSensorShutterSpeedAll(nullptr);
    // Both start at values other than the expected ones, so the checks pass only if the call
    // writes them.
    float speed = 0;
    bool cmos = true;
    ASSERT_TRUE(f.state.GetCmosSensorShutterSpeedAt(Frame(2), &speed, &cmos));
    EXPECT_EQ(speed, 12.0f);
    EXPECT_FALSE(cmos);
}

TEST_F(FeatureTrackingTest, PushedTracksMakeAndGrowTheFrameRange) {
    // Built without the FeatureState helper, so it has no frame range or time base until the first
    // push supplies them.
    CQuillaneOpticalFeature s;
    s.filteredAll = true;
    s.speedDone = true;
    const PointList a{{1, 1}, {2, 2}, {3, 3}}, b{{4, 4}, {5, 5}, {6, 6}};
    // The count of 2 takes just the first two points of each three-point list, and the null next
    // list reads back as empty.
    s.PushTrackedPoints(Frame(5), 2, &a, &b, nullptr);
    EXPECT_TRUE(s.trackedAll);
    EXPECT_FALSE(s.filteredAll || s.speedDone);
    EXPECT_EQ(s.frameRange.Start.Ticks, 5000);
    EXPECT_EQ(s.frameRange.Duration.Ticks, 1000);
    EXPECT_EQ(s.ticksPerFrame, kTicksPerFrame);
    s.PushTrackedPoints(Frame(8), 3, nullptr, &a, &b);
    EXPECT_EQ(s.frameRange.Start.Ticks, 5000);
    // The range now runs from tick 5000 to the end of frame 8 at 9000. Frames 6 and 7 fall inside
    // it without any pushed points, which is why frame 6 answers 0 below.
    EXPECT_EQ(s.frameRange.Duration.Ticks, 4000);
    PointList prev, next;
    EXPECT_EQ(s.GetTrackedPointData(Frame(5), &prev, &next), 2);
    EXPECT_EQ(prev, PointList({{1, 1}, {2, 2}}));
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(s.GetTrackedPointData(Frame(8), &prev, &next), 3);
    EXPECT_TRUE(prev.empty());
    EXPECT_EQ(next, b);
    EXPECT_EQ(s.GetTrackedPointData(Frame(6), &prev, &next), 0);
}
