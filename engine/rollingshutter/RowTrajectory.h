// The camera's image motion over time, fitted to tracked feature points each seen at its row's
// capture time. A rolling-shutter frame captures row y at y / (v H) frame periods after its
// start, so a tracked pair of points tells how far the picture moved between two instants
// that differ from row to row; from the pairs of a few frames around a frame follows how the
// picture moved during that frame's own readout, vibration included.
//
// The motion is a translation and a roll about the scan centre per knot, knots every
// 1 / knotsPerFrame frame, linear between them; the fit is a robust least-squares fit with a
// penalty on the second differences of the knots.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "rollingshutter/OpticalFeature.h"

namespace Orvane::Quillane {

// One tracked pair: the content at `from` at time fromTime lies at `to` at time toTime (scan
// pixels; times in frames, relative to the frame the fit is about).
struct RowObservation {
    cv::Point2f from, to;
    double fromTime, toTime;
};

struct RowTrajectorySettings {
    int32_t knotsPerFrame = 8;
    // Weight of a knot's squared second difference against a point's squared residual.
    double smoothness = 10.0;
    // Residuals (scan pixels) beyond this weigh less after the first solve (Huber's weights),
    // and beyond 3 times it nothing in later solves (Tukey's); solves in all.
    double robustScale = 1.0;
    int32_t rounds = 4;
};

struct RowTrajectory {
    double start = 0.0;            // time of knot 0
    double step = 0.125;           // frames between knots
    cv::Point2d centre{0.0, 0.0};  // of the roll
    double radius = 1.0;           // the roll is kept as roll x radius
    std::vector<cv::Vec3d> knots;  // x, y, roll x radius
    // Where the content at q at time t0 lies at time t1 (times clamped to the knots' span).
    cv::Point2d Move(const cv::Point2d& q, double t0, double t1) const;
    // x, y and roll x radius at time t.
    cv::Vec3d At(double t) const;
};

// Fits the knots over [start, end] frames to the observations (the roll about their mean).
// False when fewer than 16 observations are given or the fit fails. objective (may be null)
// receives the mean of Tukey's loss of the residuals (their square while small).
bool FitRowTrajectory(const std::vector<RowObservation>& observations, double start, double end,
                      const RowTrajectorySettings& settings, RowTrajectory* trajectory, double* objective);

// The observations of the frames within halfWindow frames of cur (inside the frame range) from
// the homography-filtered tracks, for a readout of `readout` frame periods: each frame's
// points paired with their next-frame and their previous-frame positions. Odd-row field points
// of interlaced content are moved onto the even-row field's rows. Answers the frames whose
// tracks reach into the frame at cur (its own and its predecessor's).
int32_t CollectRowObservations(CQuillaneOpticalFeature& state, const MediaTime& cur, int32_t halfWindow, float readout,
                               std::vector<RowObservation>* observations);

// The displacement (CV_32FC2 of flowSize, in its pixels) that moves each pixel's content of the
// frame at cur from its row's capture time to `reference` frame periods after the frame's
// start, from the tracks of the frames around it: the displacement UnshearDisplacement turns
// into a correction flow. False when the tracks do not reach into the frame.
bool RowTrajectoryDisplacement(CQuillaneOpticalFeature& state, const MediaTime& cur, float readout, float reference,
                               cv::Size flowSize, cv::Mat* displacement);

}  // namespace Orvane::Quillane
