// Synthetic clips with a known camera motion: frames rendered from one generated textured
// image, each frame's content moved against the previous one by a similarity (translation,
// roll and zoom about the frame centre).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <opencv2/core.hpp>

namespace QuillaneTesting {

// Content motion from time j-1 to time j: a point p of frame j-1 appears in frame j at
// c + Zoom * R(Roll) * (p - c) + (Dx, Dy), with c = (width / 2, height / 2) and R(a) the
// rotation [cos a, -sin a; sin a, cos a] of image coordinates (x right, y down).
struct CameraStep {
    double Dx = 0.0;
    double Dy = 0.0;
    double Roll = 0.0;  // radians
    double Zoom = 1.0;
};

// A generated texture with smooth shading and many sharp-edged shapes (good corners).
cv::Mat MakeTexture(cv::Size size, uint64_t seed);

// How the texture looks through the camera: a Gaussian blur (sigma in pixels, 0: none), then
// the grey levels pulled towards mid-grey (128 + Contrast * (v - 128)). The defaults leave
// the texture as made.
struct TextureLook {
    double BlurSigma = 0.0;
    double Contrast = 1.0;
};

class SyntheticClip {
public:
    // times: the number of time steps (frames, or fields of an interlaced clip); motion(j)
    // for j >= 1 gives the step into time j. The cumulative motion must stay within a fifth
    // of the frame size.
    SyntheticClip(cv::Size frameSize, int32_t times, const std::function<CameraStep(int32_t)>& motion,
                  uint64_t seed = 7, const TextureLook& look = {});

    cv::Size FrameSize() const { return size_; }
    int32_t Times() const { return static_cast<int32_t>(steps_.size()); }
    const CameraStep& Step(int32_t j) const { return steps_[static_cast<size_t>(j)]; }

    // The full 8-bit grey frame at time j.
    cv::Mat Frame(int32_t j) const;
    // The frame at time j in 4-channel BGRA (grey in B, G and R).
    cv::Mat FrameBgra(int32_t j) const;
    // An interlaced frame: the rows of parity firstParity from time 2f, the other rows from
    // time 2f + 1.
    cv::Mat WovenFrame(int32_t f, int32_t firstParity) const;
    // One field of the frame at time j: its rows of the given parity (height / 2 rows).
    cv::Mat FieldImage(int32_t j, int32_t parity) const;

private:
    cv::Size size_;
    cv::Mat texture_;
    cv::Point2d origin_;  // frame 0's top-left corner in the texture
    std::vector<CameraStep> steps_;
    std::vector<cv::Matx33d> toFrame_;  // frame-0 coordinates to frame-j coordinates
};

}  // namespace QuillaneTesting
