// The trajectory engine's shared records: per-band velocities, the camera poses integrated
// from them, the transfer of a point between two poses, the per-time stores of solved
// velocities and the per-time statistics record.
//
// Band time: time in bands of 1/K frame from the start of a solve window.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "media/MediaTimeDictionary.h"
#include "rollingshutter/RowHelpers.h"

namespace Orvane::Quillane {

// Velocity of one band: translation in pixels and rotation in radians per frame time.
struct TrajectorySample {
    float dx = 0.0f;
    float dy = 0.0f;
    float dangle = 0.0f;
    float residual = 0.0f;  // error measure of the solver's evaluation pass
    int32_t weight = 0;     // 0: no estimate
};

// Camera pose per band time relative to band time 0: position[i] and angle[i] are the sums of
// the velocities of the bands before i, divided by K.
struct CumulativeTrajectory {
    explicit CumulativeTrajectory(int32_t bands = 19) : bandsPerFrame(bands) {}

    // Poses for band times 0 .. n-1 from n samples.
    void Integrate(const std::vector<TrajectorySample>& samples);
    // Linear between the poses around t; t clamped to [0, count - 1], the last index using the
    // slope of the last segment. (0, 0) with fewer than two poses.
    cv::Point2f PositionAt(float t) const;
    // The same for the angle; 0 with fewer than two angles.
    float AngleAt(float t) const;

    std::vector<cv::Point2f> position;
    std::vector<float> angle;
    int32_t count = 0;
    int32_t bandsPerFrame;
};

// The point q observed in pose b, expressed in pose a.
cv::Point2f TransferBetweenPoses(cv::Point2f poseA, cv::Point2f poseB, cv::Point2f q, float angleA, float angleB);
// The point q observed at band time tb, expressed in the pose at band time ta.
cv::Point2f TransferPoint(const CumulativeTrajectory& path, cv::Point2f q, float ta, float tb);

// Media time to the K samples of a frame (or the window of a solve); stored vectors are copies.
class TrajectoryDictionary : public TMediaTimeMap<std::vector<TrajectorySample>> {
public:
    // Takes the lock. A copy of the vector of t; false (out untouched) when absent.
    bool Get(const MediaTime& t, std::vector<TrajectorySample>& out) {
        std::lock_guard<TrajectoryDictionary> guard(*this);
        const auto* stored = Find(t);
        if (!stored) return false;
        out = *stored;
        return true;
    }
};

inline constexpr int32_t kMaxStatisticsSamples = 80;

// Diagnostics of one rendered time.
struct TrajectoryStatistics {
    int32_t bestIteration = 0;
    float error = 0.0f;
    int32_t sampleCount = 0;  // at most 80
    float dx[kMaxStatisticsSamples] = {};      // divided by the frame width
    float dy[kMaxStatisticsSamples] = {};      // divided by the frame height
    float dangle[kMaxStatisticsSamples] = {};
    FlowProfile overlay = {};  // profile of the rendered map
};

class TrajectoryStatisticsMap : public TMediaTimeMap<TrajectoryStatistics> {};

}  // namespace Orvane::Quillane
