/*
 * Runs feature tracking, optical flow maps and point filters on synthetic input whose motion is
 * known in advance, so the results can be checked against numbers. For tracking and flow, images
 * are put in an ImageDictionary, a CImageDictionarySource makes them readable by time, and the
 * results land in dictionaries keyed by time, which the tests read under the dictionary's own
 * lock. The filters work on plain point lists, either directly or through dictionaries of such
 * lists. Refused and failing calls go through Thrown, which yields an error code and a text; the
 * tests compare these and, in several cases, also check that nothing was stored.
 */
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include <array>
#include <cmath>
#include <vector>

#include "FillTestSupport.h"
#include "FlowTestSupport.h"
#include "media/MediaGuids.h"
#include "media/OcvImageSource.h"
#include "vision/TrackedPoints.h"

using namespace Orvane::Quillane;
using namespace FlowTesting;
using FillTesting::Thrown;
using Orvane::Media::CImageDictionarySource;
using Orvane::Tessary::E_INVALIDARG;
using Orvane::Tessary::E_POINTER;

namespace {

// Frames 0..n-1 of one texture, frame k shifted by k x (1.5, -0.75).
struct ShiftClip {
    explicit ShiftClip(int n, int rows = 240, int cols = 320) {
        // Each frame is shifted from this one base and not from the frame before it, so resampling
        // errors do not add up along the clip.
        const cv::Mat base = Texture(rows, cols, 7);
        for (int k = 0; k < n; ++k) {
            frames.Set(FrameTime(k), Shifted(base, 1.5f * static_cast<float>(k), -0.75f * static_cast<float>(k)));
            times.push_back(FrameTime(k));
        }
    }
    ImageDictionary frames;
    std::vector<MediaTime> times;
    // Built from the address of this object's own frames, so the clip has to stay alive and in
    // place while a call reads through the source.
    CImageDictionarySource source{&frames};
};

class TrackedPointsTest : public FillTesting::FillTest {};

// Reads one list under the dictionary's lock. A missing time also gives an empty list, but it
// records a test failure, so callers that expect an empty list still tell a stored empty list from
// a missing one.
PointList Stored(PointDictionary& d, const MediaTime& t) {
    PointList out;
    std::lock_guard<PointDictionary> guard(d);
    EXPECT_TRUE(d.TryGet(t, out));
    return out;
}

}  // namespace

TEST_F(TrackedPointsTest, TrackedListsAlignAndFollowTheShift) {
    ShiftClip clip(6);
    // Element 0 tracks into the previous frame, element 1 into the next.
    std::vector<MediaTime> times(clip.times.begin() + 1, clip.times.end() - 1);
    std::vector<MediaTime> prev, next;
    // The times are frames 1 to 4 of 6, so both neighbours exist for each. times[j] is
    // clip.times[j + 1], which makes clip.times[j] the previous frame and clip.times[j + 2] the
    // next: for j = 0 these are frames 0, 1 and 2.
    for (size_t j = 0; j < times.size(); ++j) {
        prev.push_back(clip.times[j]);
        next.push_back(clip.times[j + 2]);
    }
    PointDictionary result, toPrev, toNext;
    // A stored time is skipped: its list stays as it was.
    result.Set(times[0], PointList{{1, 1}});
    // Both arrays are indexed by element: points tracked to the times in partners[e] are stored in
    // track[e], under the time they started from.
    PointDictionary* track[2] = {&toPrev, &toNext};
    const std::vector<MediaTime>* partners[2] = {&prev, &next};
    CvDetector detector;
    CvTracker tracker;
    UpdateTrackFeaturePoints(nullptr, GetThreadPoolLevel2(), nullptr, &result, times, track, 90.0f, partners, 2,
                             &detector, &tracker, &clip.source, nullptr, nullptr, 0, 8);
    EXPECT_EQ(Stored(result, times[0]).size(), 1u);
    // The skip covers the whole time: with a list already in result, no tracked list is written
    // for it either.
    EXPECT_FALSE(toPrev.Contains(times[0]));
    for (size_t j = 1; j < times.size(); ++j) {
        // The three lists run in parallel: index k is the same feature at its own time, in the
        // previous frame and in the next one.
        const PointList p = Stored(result, times[j]), a = Stored(toPrev, times[j]), b = Stored(toNext, times[j]);
        // The lower bound keeps the loop below from passing on a nearly empty list. The equal
        // sizes asserted next make indexing a and b with k valid.
        ASSERT_GE(p.size(), 50u);
        ASSERT_EQ(a.size(), p.size());
        ASSERT_EQ(b.size(), p.size());
        int far = 0;
        for (size_t k = 0; k < p.size(); ++k) {
            // Keep clear of the reflected border, where the texture does not move.
            if (p[k].x < 12 || p[k].y < 12 || p[k].x > 308 || p[k].y > 228) continue;
            // One frame forward adds (1.5, -0.75) and one frame back subtracts it: a point at
            // (100, 100) is expected at (101.5, 99.25) in the next frame and at (98.5, 100.75) in
            // the previous one. A point that misses in both directions counts twice.
            far += std::abs(b[k].x - p[k].x - 1.5f) > 0.1f || std::abs(b[k].y - p[k].y + 0.75f) > 0.1f;
            far += std::abs(a[k].x - p[k].x + 1.5f) > 0.1f || std::abs(a[k].y - p[k].y - 0.75f) > 0.1f;
        }
        EXPECT_EQ(far, 0) << "time " << j;
    }
}

TEST_F(TrackedPointsTest, TooFewSurvivorsStoreEmptyListsEverywhere) {
    ShiftClip clip(2);
    // Seven features: a detector that finds exactly seven corners.
    CvDetector detector(7);
    CvTracker tracker;
    PointDictionary result, tracked, features;
    PointDictionary* track[1] = {&tracked};
    std::vector<MediaTime> times{clip.times[0]}, partner{clip.times[1]};
    const std::vector<MediaTime>* partners[1] = {&partner};
    // Runs without a status and without a thread pool, and passes a features dictionary, which
    // receives the detected points before tracking reduces them.
    UpdateTrackFeaturePoints(nullptr, nullptr, &features, &result, times, track, 90.0f, partners, 1, &detector,
                             &tracker, &clip.source, nullptr, nullptr, 0, 8);
    // The seven detected features stay stored although the tracked result is dropped. The two
    // lists below must be present and empty, since Stored fails on a missing time.
    EXPECT_EQ(Stored(features, times[0]).size(), 7u);
    EXPECT_TRUE(Stored(result, times[0]).empty());
    EXPECT_TRUE(Stored(tracked, times[0]).empty());
}

TEST_F(TrackedPointsTest, AbortStopsBetweenBatchesAndKeepsResults) {
    // 200 times of two small frames: the status aborts once the first batch is stored.
    ImageDictionary frames;
    frames.Set(FrameTime(0), Texture(48, 64, 3));
    frames.Set(FrameTime(1), Texture(48, 64, 3));
    CImageDictionarySource source(&frames);
    std::vector<MediaTime> times, partner;
    std::vector<MediaTime> readable;
    // Every time reads frame 0 or 1 through a dictionary of its own.
    ImageDictionary many;
    for (int k = 0; k < 200; ++k) {
        // The times start at 100, so none of them is the partner time 1. All images are the same
        // texture, so there is no motion to follow.
        times.push_back(FrameTime(100 + k));
        partner.push_back(FrameTime(1));
        many.Set(FrameTime(100 + k), Texture(48, 64, 3));
    }
    many.Set(FrameTime(1), Texture(48, 64, 3));
    CImageDictionarySource manySource(&many);
    PointDictionary result, tracked;
    // Reads the live size of result, so the condition turns true as soon as a full batch has been
    // stored. The test needs kTrackBatchSize to be below 200, or there would be no later batch to
    // hold back.
    auto until = [&] { return result.Size() >= static_cast<size_t>(kTrackBatchSize); };
    AbortStatus<decltype(until)> status(until);
    CvDetector detector(20);
    CvTracker tracker;
    PointDictionary* track[1] = {&tracked};
    const std::vector<MediaTime>* partners[1] = {&partner};
    UpdateTrackFeaturePoints(&status, GetThreadPoolLevel2(), nullptr, &result, times, track, 90.0f, partners, 1,
                             &detector, &tracker, &manySource, nullptr, nullptr, 0, 1);
    // Exact equality checks both sides: fewer entries would mean that finished work was lost, more
    // would mean that another batch ran after the abort.
    EXPECT_EQ(result.Size(), static_cast<size_t>(kTrackBatchSize));
    EXPECT_EQ(tracked.Size(), static_cast<size_t>(kTrackBatchSize));
}

TEST_F(TrackedPointsTest, TrackingRefusals) {
    ShiftClip clip(2);
    CvDetector detector;
    CvTracker tracker;
    PointDictionary result, tracked;
    PointDictionary* track[1] = {&tracked};
    PointDictionary* nullTrack[1] = {nullptr};
    std::vector<MediaTime> times{clip.times[0], clip.times[1]}, shortPartner{clip.times[1]};
    const std::vector<MediaTime>* partners[1] = {&shortPartner};
    const std::vector<MediaTime>* nullPartners[1] = {nullptr};
    struct Case {
        PointDictionary* const* track;
        const std::vector<MediaTime>* const* partners;
        Orvane::Media::IOcvImageSource* source;
        int32_t elements;
        HRESULT code;
        const char* text;
    };
    // The rows that pass partners hand over one partner time for two times. The null rows among
    // them still expect their own text, so those null checks have to come before the length check,
    // which only the last row reaches.
    const Case cases[] = {
        {nullptr, partners, &clip.source, 1, E_POINTER, "trackPointDictionary"},
        {track, nullptr, &clip.source, 1, E_POINTER, "trackTimeCode"},
        {track, partners, nullptr, 1, E_POINTER, "imageSource"},
        {track, partners, &clip.source, 0, E_INVALIDARG, "elementCount"},
        {nullTrack, partners, &clip.source, 1, E_POINTER, "trackPointDictionary[]"},
        {track, nullPartners, &clip.source, 1, E_POINTER, "trackTimeCode[]"},
        // Fewer partner times than times.
        {track, partners, &clip.source, 1, E_INVALIDARG, "trackTimeCode[]"},
    };
    for (const Case& c : cases) {
        const auto [code, text] = Thrown([&] {
            UpdateTrackFeaturePoints(nullptr, nullptr, nullptr, &result, times, c.track, 90.0f, c.partners, c.elements,
                                     &detector, &tracker, c.source, nullptr, nullptr, 0, 8);
        });
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(text, c.text);
    }
    // Holds after all the refused calls together: none of them stored a list before it threw.
    EXPECT_EQ(result.Size(), 0u);
}

// ---- Flow maps ----

TEST_F(TrackedPointsTest, FlowMapsComputeOnlyTheGivenDirection) {
    ShiftClip clip(4, 96, 128);
    CvFlowCalculator calc;
    ImageDictionary map21;
    const float scale[2] = {1, 1};
    // Pair i is first[i] with second[i], two neighbouring frames. Four frames give three pairs.
    std::vector<MediaTime> first(clip.times.begin(), clip.times.end() - 1), second(clip.times.begin() + 1, clip.times.end());
    // The first map pointer is null, so only the second-to-first direction is asked for. The
    // calculator's counters below confirm that the other direction is not computed and then thrown
    // away.
    UpdateOpticalFlowMaps(&calc, nullptr, &map21, first, 0, second, 0, 3, &clip.source,
                          &Orvane::Media::MediaFormat_Gray_UNIT8, nullptr, scale, nullptr, GetThreadPoolLevel1(), 2);
    EXPECT_EQ(calc.Forward(), 0);
    EXPECT_EQ(calc.Backward(), 3);
    EXPECT_EQ(map21.Size(), 3u);
    cv::Mat f;
    {
        // The braces end the lock here, before map21 is handed to the second call.
        std::lock_guard<ImageDictionary> guard(map21);
        // The map is stored under the time of the pair's first frame, although its vectors start
        // from the second.
        ASSERT_TRUE(map21.TryGet(first[1], f));
    }
    EXPECT_EQ(f.type(), CV_32FC2);
    // Second -> first: content moves back by the shift.
    const cv::Vec2f mid = f.at<cv::Vec2f>(48, 64);
    // Each frame moves the content by (1.5, -0.75), so the way back is (-1.5, 0.75). The sample is
    // the centre of the 96 x 128 image, away from the borders.
    EXPECT_NEAR(mid[0], -1.5f, 0.2f);
    EXPECT_NEAR(mid[1], 0.75f, 0.2f);
    // A second call computes nothing more.
    UpdateOpticalFlowMaps(&calc, nullptr, &map21, first, 0, second, 0, 3, &clip.source,
                          &Orvane::Media::MediaFormat_Gray_UNIT8, nullptr, scale, nullptr, GetThreadPoolLevel1(), 2);
    EXPECT_EQ(calc.Backward(), 3);
}

TEST_F(TrackedPointsTest, FlowMapsKeepEachSlotToOneComputation) {
    ShiftClip clip(25, 48, 64);
    const float scale[2] = {1, 1};
    std::vector<MediaTime> first(clip.times.begin(), clip.times.end() - 1), second(clip.times.begin() + 1, clip.times.end());
    for (int32_t groups : {1, 2, 3}) {
        // A new calculator and new maps for each group count: maps kept from the round before
        // would already hold the pairs, and nothing would be computed.
        CvFlowCalculator calc;
        ImageDictionary map12, map21;
        UpdateOpticalFlowMaps(&calc, &map12, &map21, first, 0, second, 0, 24, &clip.source,
                              &Orvane::Media::MediaFormat_Gray_UNIT8, nullptr, scale, nullptr, GetThreadPoolLevel1(),
                              groups);
        EXPECT_EQ(map12.Size(), 24u);
        EXPECT_EQ(map21.Size(), 24u);
        // The slot a computation runs in has to be a valid group index: with 3 groups, only 0, 1
        // and 2 are accepted.
        for (int32_t s : calc.Slots()) EXPECT_TRUE(s >= 0 && s < groups) << s;
        // A value of 1 means that no two computations were busy in the same slot at once, although
        // pairs may run in parallel.
        EXPECT_EQ(calc.MaxBusyPerSlot(), 1) << groups;
    }
}

TEST_F(TrackedPointsTest, FailingCalculatorThrowsAndLeavesThePairMissing) {
    ShiftClip clip(2, 48, 64);
    CvFlowCalculator calc;
    calc.SetFail(true);
    ImageDictionary map12;
    const float scale[2] = {1, 1};
    std::vector<MediaTime> first{clip.times[0]}, second{clip.times[1]};
    const auto [code, text] = Thrown([&] {
        UpdateOpticalFlowMaps(&calc, &map12, nullptr, first, 0, second, 0, 1, &clip.source,
                              &Orvane::Media::MediaFormat_Gray_UNIT8, nullptr, scale, nullptr, nullptr, 1);
    });
    EXPECT_EQ(code, Orvane::Tessary::E_FAIL);
    // The text names the whole operation and not the calculator, so a caller sees which call
    // failed.
    EXPECT_EQ(text, "Perform UpdateOpticalFlowMaps");
    EXPECT_FALSE(map12.Contains(clip.times[0]));
}

TEST_F(TrackedPointsTest, FlowMapRefusals) {
    ShiftClip clip(3, 48, 64);
    CvFlowCalculator calc;
    ImageDictionary map12;
    const float unit[2] = {1, 1}, half[2] = {0.5f, 1};
    // Holds exactly 96 times, so offset 0 plus count 96 fits the list. That row can only be
    // refused for the size of the count itself.
    std::vector<MediaTime> many(96, clip.times[0]);
    std::vector<MediaTime> two{clip.times[0], clip.times[1]};
    struct Case {
        const std::vector<MediaTime>* first;
        int32_t firstOffset;
        const std::vector<MediaTime>* second;
        int32_t secondOffset;
        int32_t count;
        const float* scale;
        const char* text;
    };
    const Case cases[] = {
        {&many, 0, &many, 0, 96, unit, "count"},
        {&two, 0, &two, 0, -1, unit, "count"},
        {&two, 1, &two, 0, 2, unit, "count"},   // first offset + count beyond the first times
        {&two, 0, &two, 1, 2, unit, "count"},   // second offset + count beyond the second times
        {&two, -1, &two, 0, 1, unit, "count"},
        {&two, 0, &two, 0, 1, half, "scale"},
    };
    for (const Case& c : cases) {
        const auto [code, text] = Thrown([&] {
            UpdateOpticalFlowMaps(&calc, &map12, nullptr, *c.first, c.firstOffset, *c.second, c.secondOffset, c.count,
                                  &clip.source, &Orvane::Media::MediaFormat_Gray_UNIT8, nullptr, c.scale, nullptr,
                                  nullptr, 1);
        });
        EXPECT_EQ(code, E_INVALIDARG) << c.text << " " << c.count;
        EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(map12.Size(), 0u);
    // The arguments are checked before any flow is computed, so the calculator was not used in
    // either direction.
    EXPECT_EQ(calc.Forward() + calc.Backward(), 0);
}

// ---- Filters ----

namespace {

// Records the times it is called at and can fail.
class ProbeFilter final : public CTrackedPointsFilter {
public:
    void FilterPoints(PointList* const*, PointList* const*, int32_t count, const MediaTime* time) override {
        // Guards both vectors in case calls overlap. The order of calls is not relied on either:
        // the test sorts seen before it compares.
        std::lock_guard<std::mutex> guard(lock);
        // Dividing by 1001 turns the ticks of FrameTime(k) back into k. The call is recorded
        // before the failure check, so a failing call is listed too.
        seen.push_back(time->Ticks / 1001);
        counts.push_back(count);
        if (fail) {
            const Orvane::Tessary::SourceLocation where{"Test", 0, "FilterPoints"};
            throw Orvane::Tessary::CreateException(Orvane::Tessary::E_FAIL, &where, "probe");
        }
    }
    std::mutex lock;
    std::vector<int64_t> seen;
    std::vector<int32_t> counts;
    bool fail = false;
};

}  // namespace

TEST_F(TrackedPointsTest, FilterTrackedPointsRangeRefusalsAndFailure) {
    std::vector<MediaTime> times;
    PointDictionary a, b;
    for (int k = 0; k < 8; ++k) {
        times.push_back(FrameTime(k));
        a.Set(FrameTime(k), PointList{{1, 2}});
    }
    b.Set(FrameTime(3), PointList{{1, 2}});
    PointDictionary* src[2] = {&a, &b};
    PointDictionary* tgt[2] = {&a, &b};
    ProbeFilter probe;
    // Index 2 and count 3 cover times 2, 3 and 4. Times 2 and 4 are missing from b, yet the filter
    // is still called for them, with a count other than 2.
    FilterTrackedPoints(nullptr, &probe, times, 2, 3, src, tgt, 2);
    std::sort(probe.seen.begin(), probe.seen.end());
    EXPECT_EQ(probe.seen, (std::vector<int64_t>{2, 3, 4}));
    // Only time 3 is in both dictionaries.
    EXPECT_EQ(std::count(probe.counts.begin(), probe.counts.end(), 2), 1);

    struct Case {
        int32_t index, count, dics;
        const char* text;
    };
    // The last row asks for times 6 to 8 of a list that ends at 7: 6 + 3 = 9 is more than 8.
    const Case cases[] = {{0, 1, 0, "dicCount"},           {0, 1, 32, "dicCount"},
                          {-1, 1, 1, "timeCodeIndex, timeCount"}, {0, -1, 1, "timeCodeIndex, timeCount"},
                          {6, 3, 1, "timeCodeIndex, timeCount"}};
    // Has 32 entries to match the largest dicCount passed, so the array itself is long enough even
    // for the row that is refused.
    PointDictionary* many[32];
    for (auto& d : many) d = &a;
    for (const Case& c : cases) {
        const auto [code, text] = Thrown([&] { FilterTrackedPoints(nullptr, &probe, times, c.index, c.count, many, many, c.dics); });
        EXPECT_EQ(code, E_INVALIDARG) << c.text;
        EXPECT_EQ(text, c.text);
    }
    // A failing filter fails the call.
    probe.fail = true;
    const auto [code, text] = Thrown([&] { FilterTrackedPoints(nullptr, &probe, times, 0, 8, src, tgt, 2); });
    EXPECT_EQ(code, Orvane::Tessary::E_FAIL);
    // The filter's own text, probe, is replaced by the name of the operation.
    EXPECT_EQ(text, "Perform FilterTrackedPoints");
}

TEST_F(TrackedPointsTest, DistanceFilterDropsOutliers) {
    // Three lists: 1 moved by (2, 1) and 2 by (-1, 3) with small noise; entries 5 and 17 jump.
    cv::RNG rng(11);
    PointList s0, s1, s2;
    for (int k = 0; k < 40; ++k) {
        const cv::Point2f p(static_cast<float>(rng.uniform(0.0, 300.0)), static_cast<float>(rng.uniform(0.0, 200.0)));
        s0.push_back(p);
        s1.push_back(p + cv::Point2f(2.0f + static_cast<float>(rng.gaussian(0.1)), 1.0f));
        s2.push_back(p + cv::Point2f(-1.0f, 3.0f + static_cast<float>(rng.gaussian(0.1))));
    }
    // Entry 5 is wrong only in s1 and entry 17 only in s2. An entry that fails in one pair is
    // removed from all lists, which keeps them aligned: 40 - 2 = 38.
    s1[5] += cv::Point2f(30, -20);
    s2[17] += cv::Point2f(-25, 40);
    const PointList o0 = s0, o1 = s1;
    PointList t0, t1;
    PointList* sources[3] = {&s0, &s1, &s2};
    PointList* targets[3] = {&t0, &t1, &s2};  // the third in place
    // Each row names two lists to compare, here list 0 with list 1 and list 0 with list 2.
    const int32_t map[2][2] = {{0, 1}, {0, 2}};
    CDistancePointFilter filter(map, 2, 2.0f, 1.0f);
    filter.FilterPoints(sources, targets, 3, nullptr);
    ASSERT_EQ(t0.size(), 38u);
    EXPECT_EQ(t1.size(), 38u);
    EXPECT_EQ(s2.size(), 38u);
    for (const auto& p : t0) {
        EXPECT_NE(p, o0[5]);
        EXPECT_NE(p, o0[17]);
    }
    // Entry 5 is gone, so the former entry 6 moves up into its place.
    EXPECT_EQ(t1[5], o1[6]);  // order kept

    // Refusals.
    PointList shortList(39);
    PointList* unequal[2] = {&s0, &shortList};
    const int32_t self[1][2] = {{1, 1}};
    const int32_t outside[1][2] = {{0, 3}};
    // The filter plain uses only the first row of map, {0, 1}, which is valid for two lists. Its
    // refusal therefore comes from the lengths, 40 against 39.
    CDistancePointFilter selfFilter(self, 1, 2.0f, 1.0f), outsideFilter(outside, 1, 2.0f, 1.0f), plain(map, 1, 2.0f, 1.0f);
    // Both lists have 38 points, so only the pair table can be at fault: {1, 1} compares a list
    // with itself, and {0, 3} names a list beyond the two given.
    PointList* two[2] = {&t0, &t1};
    EXPECT_EQ(Thrown([&] { selfFilter.FilterPoints(two, two, 2, nullptr); }).second, "CompareMap[][2]");
    EXPECT_EQ(Thrown([&] { outsideFilter.FilterPoints(two, two, 2, nullptr); }).second, "CompareMap[][2]");
    EXPECT_EQ(Thrown([&] { plain.FilterPoints(unequal, unequal, 2, nullptr); }).second, "Point-Count");
}

TEST_F(TrackedPointsTest, DistanceFilterSizesItsMemoryIn64Bits) {
    // 1024 points and 2^20 pairs need m + 4m x pairs = 2^32 + 1024 bytes, refused before any
    // work; a 32-bit sum would wrap to 1024.
    std::vector<std::array<int32_t, 2>> pairs(size_t{1} << 20, std::array<int32_t, 2>{0, 1});
    // The cast relies on std::array<int32_t, 2> having the layout of int32_t[2], so that the
    // vector reads as one table of pairs. Each pair is {0, 1}, which is valid, so the call gets
    // past the pair check to the size check.
    CDistancePointFilter filter(reinterpret_cast<const int32_t(*)[2]>(pairs.data()), static_cast<int32_t>(pairs.size()),
                                0.0f, 1.0f);
    PointList a(1024), b(1024);
    PointList* lists[2] = {&a, &b};
    const auto [code, text] = Thrown([&] { filter.FilterPoints(lists, lists, 2, nullptr); });
    EXPECT_EQ(code, E_INVALIDARG);
    EXPECT_EQ(text, "Alloc");
}

TEST_F(TrackedPointsTest, HomographyFilter) {
    // 3 points: every target emptied.
    PointList a3{{0, 0}, {1, 0}, {0, 1}}, b3 = a3, t3{{5, 5}};
    PointList* s3[2] = {&a3, &b3};
    PointList* tt3[2] = {&t3, &b3};
    // A homography needs at least four point pairs, so three cannot be filtered. The target t3
    // starts with a point of its own, which shows that targets are cleared and not just left
    // unfilled.
    CHomographyPointFilter filter(nullptr, 0, 4.0f, 0.67f, 1);
    filter.FilterPoints(s3, tt3, 2, nullptr);
    EXPECT_TRUE(t3.empty());
    EXPECT_TRUE(b3.empty());

    // One iteration keeps exactly the inliers of one RANSAC homography at max(t0, 1).
    cv::RNG rng(5);
    PointList a, b;
    const cv::Matx33d H(1.01, 0.02, 4.0, -0.01, 0.99, -3.0, 0.0, 0.0, 1.0);
    for (int k = 0; k < 120; ++k) {
        const cv::Point2f p(static_cast<float>(rng.uniform(0.0, 640.0)), static_cast<float>(rng.uniform(0.0, 360.0)));
        // The last row of H is (0, 0, 1), so q[2] stays 1. For example, (100, 100) goes to (101 +
        // 2 + 4, -1 + 99 - 3) = (107, 95).
        cv::Vec3d q = H * cv::Vec3d(p.x, p.y, 1.0);
        cv::Point2f r(static_cast<float>(q[0] / q[2]), static_cast<float>(q[1] / q[2]));
        // Spoils k = 0, 6, ..., 114, which is 20 of the 120 points. Each is moved by at least 10
        // along both axes, well beyond the largest threshold of 4.
        if (k % 6 == 0) r += cv::Point2f(static_cast<float>(rng.uniform(10.0, 40.0)), static_cast<float>(rng.uniform(-40.0, -10.0)));
        a.push_back(p);
        b.push_back(r);
    }
    // 4 is used as it is, while 0.5 is raised to 1. The second round would differ from expected if
    // the filter used 0.5 directly.
    for (float t0 : {4.0f, 0.5f}) {
        cv::setRNGSeed(77);
        cv::Mat mask;
        ASSERT_TRUE(CheckHomography(a, b, &mask, std::max(t0, 1.0f)));
        PointList expected;
        for (int k = 0; k < mask.rows; ++k)
            if (mask.at<uint8_t>(k)) expected.push_back(a[static_cast<size_t>(k)]);
        // RANSAC draws random samples, so the seed is set back to the same value before the filter
        // runs. Otherwise its samples, and with them its inliers, could differ from those of the
        // reference call.
        cv::setRNGSeed(77);
        PointList ta, tb;
        PointList* src[2] = {&a, &b};
        PointList* tgt[2] = {&ta, &tb};
        CHomographyPointFilter one(nullptr, 0, t0, 0.67f, 1);
        one.FilterPoints(src, tgt, 2, nullptr);
        EXPECT_EQ(ta, expected) << t0;
        EXPECT_EQ(tb.size(), expected.size());
        // 120 points less the 20 spoiled ones. This also guards against the reference and the
        // filter agreeing on a wrong set.
        EXPECT_EQ(ta.size(), 100u) << t0;
    }
    // A pair naming a list that was not collected is refused.
    const int32_t beyond[1][2] = {{0, 2}};
    CHomographyPointFilter wrong(beyond, 1, 4.0f, 0.67f, 1);
    PointList* src[2] = {&a, &b};
    const auto [code, text] = Thrown([&] { wrong.FilterPoints(src, src, 2, nullptr); });
    EXPECT_EQ(code, E_INVALIDARG);
    EXPECT_EQ(text, "CompareMap[][2]");
}
