/*
 * Turns band velocities into camera poses and uses them to carry a point from one band time to
 * another. Integrate fills position, angle and count together and has to run again after a
 * velocity changes; the lookups read whatever it left.
 */
#include "rollingshutter/trajectory/TrajectoryPoses.h"

#include <algorithm>
#include <cmath>

namespace Orvane::Quillane {

void CumulativeTrajectory::Integrate(const std::vector<TrajectorySample>& samples) {
    const size_t n = samples.size();
    position.resize(n);
    angle.resize(n);
    const double k = bandsPerFrame > 0 ? 1.0 / bandsPerFrame : 0.0;
    double x = 0.0, y = 0.0, a = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // The pose is stored before its sample is added, so pose 0 is zero and the last sample
        // enters no pose. With K = 19, a steady dx of 19 gives 0, 1, 2.
        position[i] = cv::Point2f(static_cast<float>(x * k), static_cast<float>(y * k));
        angle[i] = static_cast<float>(a * k);
        x += samples[i].dx;
        y += samples[i].dy;
        a += samples[i].dangle;
    }
    count = static_cast<int32_t>(n);
}

namespace {

// Index and fraction of t on count poses, clamped; the last index keeps its fraction 0 and
// interpolates with the last segment's slope.
template <class T>
T Interpolate(const std::vector<T>& values, int32_t count, float t) {
    const int32_t n = std::min(count, static_cast<int32_t>(values.size()));
    if (n < 2) return T{};
    if (!(t >= 0.0f)) t = 0.0f;  // NaN too
    t = std::min(t, static_cast<float>(n - 1));
    const int32_t i = std::min(static_cast<int32_t>(std::floor(t)), n - 1);
    const T slope = i == n - 1 ? values[i] - values[i - 1] : values[i + 1] - values[i];
    return values[i] + slope * (t - static_cast<float>(i));
}

}  // namespace

cv::Point2f CumulativeTrajectory::PositionAt(float t) const { return Interpolate(position, count, t); }

float CumulativeTrajectory::AngleAt(float t) const { return Interpolate(angle, count, t); }

cv::Point2f TransferBetweenPoses(cv::Point2f poseA, cv::Point2f poseB, cv::Point2f q, float angleA, float angleB) {
    const float delta = angleB - angleA;
    const float c = std::cos(delta), s = std::sin(delta);
    // The offset from pose b is turned by minus delta and put onto pose a: with delta = 90
    // degrees, (1, 0) becomes (0, -1).
    const cv::Point2f d = q - poseB;
    return {poseA.x + c * d.x + s * d.y, poseA.y - s * d.x + c * d.y};
}

cv::Point2f TransferPoint(const CumulativeTrajectory& path, cv::Point2f q, float ta, float tb) {
    return TransferBetweenPoses(path.PositionAt(ta), path.PositionAt(tb), q, path.AngleAt(ta), path.AngleAt(tb));
}

}  // namespace Orvane::Quillane
