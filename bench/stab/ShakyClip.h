// A synthetic shaky clip: a procedurally textured still seen by a camera that follows a
// known smooth path (pan, tilt and roll) plus random jitter. Everything derives from the
// parameters and the seed, so a clip can be rebuilt and its true motion is known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace QuillaneBench {

struct ShakyClipParams {
    int Width = 1920;
    int Height = 1080;
    int Frames = 300;
    double FrameRate = 30.0;
    double PanPx = -1.0;         // amplitude of the smooth path in pixels; < 0: 6 % of the width
    double SmoothRollDeg = 1.0;  // amplitude of the smooth roll
    double JitterPx = 6.0;       // standard deviation of the translation jitter per axis
    double RollJitterDeg = 0.3;  // standard deviation of the roll jitter
    double JitterCorrelation = 0.5;  // frame-to-frame correlation of the jitter, 0 <= c < 1
    double NoiseSigma = 0.0;     // grey-level noise added to every frame
    uint32_t Seed = 1;
};

// Where the camera looks: the offset of the view centre on the still in pixels (right and
// down are positive) and the roll in radians (clockwise on screen is positive).
struct CameraPose {
    double X = 0.0;
    double Y = 0.0;
    double Roll = 0.0;
};

// A textured still of the given size, CV_8UC4 BGRA (alpha 255): multi-scale value noise
// under random shapes, lines and small text, so that corners exist at every scale.
cv::Mat MakeTexturedStill(int width, int height, uint32_t seed);

class ShakyClip {
public:
    explicit ShakyClip(const ShakyClipParams& params);

    const ShakyClipParams& Params() const { return params_; }
    const cv::Mat& Still() const { return still_; }

    CameraPose SmoothPose(int frame) const { return smooth_.at(static_cast<size_t>(frame)); }
    CameraPose JitterPose(int frame) const { return jitter_.at(static_cast<size_t>(frame)); }
    // Smooth pose plus jitter.
    CameraPose Pose(int frame) const;

    // The frame as the camera sees it, CV_8UC4 BGRA of the clip size.
    void RenderFrame(int frame, cv::Mat* bgra) const;

    // One line per frame: frame, pose x, y, roll in degrees, then the smooth pose.
    bool WriteTruthCsv(const std::string& path) const;

private:
    ShakyClipParams params_;
    std::vector<CameraPose> smooth_;
    std::vector<CameraPose> jitter_;
    cv::Mat still_;
};

}  // namespace QuillaneBench
