// A synthetic rolling-shutter clip for the tests and the benchmarks: a textured scene with dark
// vertical bars seen by a camera on a swinging pan, each row y of frame n captured at
// n + y / (v H) frame periods for a true shutter speed v (the frame period over the readout
// time; infinity: global shutter). Interlaced clips weave two fields half a frame apart, each
// read out over 1 / v of the field period.
#pragma once

#include <cstdint>
#include <limits>

#include <opencv2/core.hpp>

namespace QuillaneKit {

inline constexpr double kGlobalShutter = std::numeric_limits<double>::infinity();

struct SkewedPanOptions {
    cv::Size Size{640, 360};
    double Speed = kGlobalShutter;
    double PanSpeed = 16.0;  // px per frame on average
    double Swing = 8.0;      // +- px per frame, period Period frames
    double Period = 5.0;
    bool Interlaced = false;
    int MaxFrames = 256;  // the scene is wide enough for this many frames
    uint64_t Seed = 11;
};

class SkewedPan {
public:
    explicit SkewedPan(const SkewedPanOptions& options);
    // Frame time `frame` as CV_8UC1; speed overrides the clip's (use kGlobalShutter for the
    // undistorted truth of the same instant).
    cv::Mat Render(double frame) const { return Render(frame, options_.Speed); }
    cv::Mat Render(double frame, double speed) const;
    const SkewedPanOptions& Options() const { return options_; }

private:
    SkewedPanOptions options_;
    cv::Mat scene_;
};

// The skew of a picture against the global-shutter picture of the same frame (grey or BGR,
// at least 160 x 120): the horizontal shift of a band near the bottom less that of a band
// near the top, in pixels.
double MeasureSkew(const cv::Mat& picture, const cv::Mat& global);

}  // namespace QuillaneKit
