// Matched point pairs (a point in one frame and the same scene point in the next) for the
// trajectory engine's solve window: the pair grid that spreads them over the frame, its
// coverage test, the displacement filter, and the engine's pair and neighbour-flow caches.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaTimeDictionary.h"

namespace Orvane::Quillane {

class CQuillaneUnshearT;

// The pairs of one window frame: pair k is (points[k], nextPoints[k]).
struct FramePointPairs {
    MediaTime time{};
    cv::Mat images[2];     // left empty by the trajectory engine
    PointList lists[4];    // left empty by the trajectory engine
    PointList points;
    PointList nextPoints;
};

inline constexpr int32_t kPairGridColumns = 20;

// A coarse grid of columns x rows cells over a frame, each cell taking at most `capacity`
// pairs. A point falls into column int(x) * columns / width and row int(y) * rows / height;
// points outside the frame are never accepted.
class PairGrid {
public:
    // Sets the frame and grid size (the counters are sized by the grid) and clears.
    void Reset(cv::Size frame, int32_t columns, int32_t rows);
    // Zeroes the counters and empties the lists.
    void Clear();

    void AddFeaturePairs(const PointList& points, const PointList& nextPoints, int32_t capacity);
    // (p, p + flow(p)) at the integer pixel of p, where the mask is set.
    void AddFlowPairs(const PointList& points, const cv::Mat& flow, const cv::Mat& mask, int32_t capacity);
    // As AddFlowPairs, kept only where the tracked position lies within 5 pixels of p + flow(p).
    void AddTrackedFlowPairs(const PointList& points, const PointList& tracked, const cv::Mat& flow,
                             const cv::Mat& mask, int32_t capacity);
    // One sample per cell on a staggered raster of the flow (16.16 fixed-point steps).
    void SampleFlowGrid(const cv::Mat& flow, const cv::Mat& mask, int32_t capacity);
    // Whether the pairs cover the frame: every window of (about) fraction x the grid around a
    // centre cell holds a pair, and the centre cells hold 60 or more.
    bool CheckGridCoverage(float fraction) const;

    int32_t Counter(int32_t row, int32_t column) const { return counters_[static_cast<size_t>(row * columns_ + column)]; }
    int32_t Columns() const { return columns_; }
    int32_t Rows() const { return rows_; }

    PointList points;
    PointList nextPoints;

private:
    bool Add(cv::Point2f p, cv::Point2f q, int32_t capacity);

    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t columns_ = 0;
    int32_t rows_ = 0;
    std::vector<int32_t> counters_;
};

// out[i] = nextPoints[i] - H(points[i]) + points[i]: each pair's motion left after the
// homography H (3 x 3, CV_64F).
void RemoveHomographyMotion(const cv::Mat& H, const PointList& points, const PointList& nextPoints, PointList& out);

// Removes pairs whose displacement lies outside [m - 2a, m + a] (m the mean displacement length,
// a = clamp(sqrt(2.5 var) + 4, at most m + 20, at least 2)), keeping the order; 3 pairs or fewer
// are all kept. Both lists end at the kept count, which is answered.
int32_t FilterPairsByDisplacement(PointList& points, PointList& nextPoints);

// Fills frames with `count` records for the frames time + start ... (frame steps of the time's
// own frame duration), each from the engine's point cache or else from the feature state's
// tracks, dense flows or detect-and-track pairs, thinned on the pair grid and filtered; caches
// them. The pairs of `time` itself are also copied into the outputs that are given.
void CollectPointPairs(CQuillaneUnshearT& engine, std::vector<FramePointPairs>& frames, const MediaTime& time,
                       int32_t start, int32_t count, PointList* outPoints, PointList* outNextPoints);

// The four results of CalcOpticalNeighborFlow for t through the engine's flow cache (each output
// may be null). False when the flows cannot be computed.
bool GetNeighborFlows(CQuillaneUnshearT& engine, cv::Mat* out1, cv::Mat* out2, cv::Mat* out3, cv::Mat* out4,
                      const MediaTime& t);
// Empties the flow cache when its first dictionary holds 26 or more entries.
void TrimFlowCache(CQuillaneUnshearT& engine);

}  // namespace Orvane::Quillane
