// Feature tracking and dense flow maps over media times: drivers that run per-frame work for
// many times at once on a thread pool and keep the results in media-time dictionaries, so a
// later call finds what an earlier one computed, and the point filters run over them.
//
// Every driver checks its arguments first (IException, nothing computed), then works its items
// as a claim job; a failed item fails the call with an IException "Perform <driver>" carrying
// the item's status. Results stored by other items stay. Dictionaries are locked for each
// look-up or store only, never across a computation.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaTime.h"
#include "media/MediaTimeDictionary.h"
#include "media/OcvImageSource.h"
#include "media/OcvTimeCodePreProcessor.h"
#include "runtime/Guid.h"
#include "runtime/Task.h"
#include "runtime/ThreadPool.h"
#include "vision/FlowEngines.h"

namespace Orvane::Quillane {

using Tessary::GUID;

// Times per pool run of UpdateTrackFeaturePoints: an abort takes effect between runs.
inline constexpr int32_t kTrackBatchSize = 128;
// Pairs per UpdateOpticalFlowMaps call.
inline constexpr int32_t kMaxFlowPairsPerCall = 95;

// Detects features at every time not yet in resultDictionary and tracks them into the partner
// frame of each element (trackTimeCode[e][j] for times[j]); keeps the points found in every
// partner with an error <= maxError, and stores per time equal-length, equal-order lists: the
// features in resultDictionary, their tracked positions in trackPointDictionary[e]. Fewer than
// minCount survivors store empty lists everywhere. featureDictionary (may be null) supplies and
// keeps the detected features; maskSource (may be null) the detection masks. chain != 0 tracks
// element e > 0 from element e - 1's partner image (start positions stay the features).
// status (may be null) reporting a negative status aborts between items and batches; results
// stored so far stay.
// Throws: E_POINTER "trackPointDictionary", "trackTimeCode", "imageSource",
// "resultDictionary", "detector", "tracker", "trackPointDictionary[]", "trackTimeCode[]";
// E_INVALIDARG "elementCount" (< 1), "trackTimeCode[]" (shorter than times); a failed batch
// "Perform UpdateTrackFeaturePoints".
void UpdateTrackFeaturePoints(Tessary::ITaskStatus* status, Tessary::IThreadPool* pool, PointDictionary* featureDictionary,
                              PointDictionary* resultDictionary, const std::vector<MediaTime>& times,
                              PointDictionary* const* trackPointDictionary, float maxError,
                              const std::vector<MediaTime>* const* trackTimeCode, int32_t elementCount,
                              IFeaturePointDetector* detector, IFeaturePointTracker* tracker,
                              Media::IOcvImageSource* imageSource, Media::IOcvImageSource* maskSource,
                              const cv::Size* size, uint8_t chain, int32_t minCount);

// Pair i of count is (firstTimes[firstOffset + i], secondTimes[secondOffset + i]); map12
// receives the flow first -> second and map21 second -> first, both keyed by the first time,
// for the pairs whose entry is missing (either map may be null). The needed pairs are split
// into about groupCount items run by at most max(groupCount, 1) pool threads, each thread with
// its own slot 0 .. groupCount - 1, so no slot computes two flows at once. notify (may be
// null) is triggered after every pair that stored a flow. scale must be (1, 1).
// Throws: E_POINTER "calculator", "imageSource", "format", "scale"; E_INVALIDARG "count"
// (count > 95 or negative, an offset negative or offset + count beyond its vector), "scale";
// a failed pair "Perform UpdateOpticalFlowMaps" (its maps stay without the entry).
void UpdateOpticalFlowMaps(IOpticalFlowCalculator* calculator, ImageDictionary* map12, ImageDictionary* map21,
                           const std::vector<MediaTime>& firstTimes, int32_t firstOffset,
                           const std::vector<MediaTime>& secondTimes, int32_t secondOffset, int32_t count,
                           Media::IOcvImageSource* imageSource, const GUID* format, const cv::Size* size,
                           const float scale[2], Media::ITimeCodeTrigger* notify, Tessary::IThreadPool* pool,
                           int32_t groupCount);

// A filter over lists of points that belong together (entry k of every list is one feature).
// FilterPoints writes the kept points of sources[i] into targets[i] (in place when the same
// list); time is handed on.
class CTrackedPointsFilter {
public:
    virtual ~CTrackedPointsFilter() = default;
    virtual void FilterPoints(PointList* const* sources, PointList* const* targets, int32_t count,
                              const MediaTime* time) = 0;
};

// Keeps the points whose distance between lists a and b stays within sd x factor + mean +
// offset for every CompareMap pair {a, b}.
// Throws: E_INVALIDARG "Point-Count" (sources of unequal length), "CompareMap[][2]" (a pair
// outside 0..count-1 or a == b), "Alloc" (working memory beyond 2^31 - 1 bytes); E_POINTER
// "CompareMap" for null pairs with a positive pair count.
class CDistancePointFilter final : public CTrackedPointsFilter {
public:
    CDistancePointFilter(const int32_t (*compareMap)[2], int32_t pairCount, float offset, float factor)
        : compareMap_(compareMap), pairCount_(pairCount), offset_(offset), factor_(factor) {}
    void FilterPoints(PointList* const* sources, PointList* const* targets, int32_t count,
                      const MediaTime* time) override;

private:
    const int32_t (*compareMap_)[2];
    int32_t pairCount_;
    float offset_;
    float factor_;
};

// Keeps the RANSAC inliers of the homography between lists a and b (the first CompareMap pair,
// (0, 1) without one), adding inliers of further homographies of the rest while the kept share
// stays at or below targetShare.
// Throws: E_INVALIDARG "CompareMap[][2]" (the pair names a list not given, or a == b),
// "Point-Count" (sources of unequal length).
class CHomographyPointFilter final : public CTrackedPointsFilter {
public:
    CHomographyPointFilter(const int32_t (*compareMap)[2], int32_t pairCount, float threshold, float targetShare,
                           int32_t iterations)
        : compareMap_(compareMap), pairCount_(pairCount), threshold_(threshold), targetShare_(targetShare),
          iterations_(iterations) {}
    void FilterPoints(PointList* const* sources, PointList* const* targets, int32_t count,
                      const MediaTime* time) override;

private:
    const int32_t (*compareMap_)[2];
    int32_t pairCount_;
    float threshold_;
    float targetShare_;
    int32_t iterations_;
};

// Runs filter at times[timeCodeIndex .. timeCodeIndex + timeCount - 1] on the level-2 pool: the
// lists of every source dictionary that holds the time, each paired with the target
// dictionary's list (created empty when missing; the source list itself when both are one
// dictionary). status as in UpdateTrackFeaturePoints.
// Throws: E_POINTER "sourcePointDictionary", "targetPointDictionary", "filter" and for null
// elements "sourcePointDictionary[]", "targetPointDictionary[]"; E_INVALIDARG "dicCount"
// (outside 1..31), "timeCodeIndex, timeCount"; a failed filter "Perform FilterTrackedPoints".
void FilterTrackedPoints(Tessary::ITaskStatus* status, CTrackedPointsFilter* filter, const std::vector<MediaTime>& times,
                         int32_t timeCodeIndex, int32_t timeCount, PointDictionary* const* sourcePointDictionary,
                         PointDictionary* const* targetPointDictionary, int32_t dicCount);

// RANSAC homography a -> b at threshold: false for fewer than 4 points or when none is found
// (a warning "findHomography failed"); else true with one mask byte per point (non-zero:
// inlier).
bool CheckHomography(const PointList& a, const PointList& b, cv::Mat* inlierMask, float threshold);

}  // namespace Orvane::Quillane
