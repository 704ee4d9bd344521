// A synthetic rolling-shutter clip for the tests and the benchmarks: a textured scene with dark
// vertical bars seen by a camera on a swinging pan, optionally shaken by hand vibration, each
// row y of frame n captured at n + y / (v H) frame periods for a true shutter speed v (the
// frame period over the readout time; infinity: global shutter). Interlaced clips weave two
// fields half a frame apart, each read out over 1 / v of the field period.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

namespace QuillaneKit {

inline constexpr double kGlobalShutter = std::numeric_limits<double>::infinity();

// Hand vibration: per axis a few sinusoids at frequencies drawn between LowHz and HighHz with
// drawn phases, their amplitudes summing to Amplitude.
struct VibrationOptions {
    double Amplitude = 0.0;  // px per axis; 0: none
    double LowHz = 6.0;
    double HighHz = 14.0;
    double FrameRate = 30.0;
    int Components = 3;
    uint64_t Seed = 5;
};

class HandVibration {
public:
    explicit HandVibration(const VibrationOptions& options);
    // The camera's offset in px at a time in frames.
    cv::Point2d At(double frame) const;

private:
    struct Wave {
        double amplitude, radiansPerFrame, phase;
    };
    std::vector<Wave> x_, y_;
};

struct SkewedPanOptions {
    cv::Size Size{640, 360};
    double Speed = kGlobalShutter;
    double PanSpeed = 16.0;  // px per frame on average
    double Swing = 8.0;      // +- px per frame, period Period frames
    double Period = 5.0;
    VibrationOptions Vibration;
    // A grey picture to film in place of the generated texture (reflected beyond its edges;
    // the camera starts 64 px inside its top left corner).
    cv::Mat Scene;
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
    // The camera's position in scene px at a time in frames: the picture shows the scene from
    // there.
    cv::Point2d Camera(double frame) const;
    const SkewedPanOptions& Options() const { return options_; }

private:
    SkewedPanOptions options_;
    HandVibration vibration_;
    cv::Mat scene_;
};

// The skew of a picture against the global-shutter picture of the same frame (grey or BGR,
// at least 160 x 120): the horizontal shift of a band near the bottom less that of a band
// near the top, in pixels.
double MeasureSkew(const cv::Mat& picture, const cv::Mat& global);

// How the corrections of a run of frames follow their skews, from each frame's skew before
// (in) and after (out) the correction.
struct SkewFollow {
    double residual = 0.0;  // RMS of out over RMS of in
    // The correction in - out of frame n fitted as own in[n] + previous in[n - 1] + next in[n + 1]
    // (least squares over the frames with both neighbours; 0 with fewer than 5 frames).
    double own = 0.0, previous = 0.0, next = 0.0;
};
SkewFollow FollowSkews(const std::vector<double>& in, const std::vector<double>& out);

}  // namespace QuillaneKit
