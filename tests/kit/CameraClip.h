// Clips that look like a camera's, for the stabilisation tests and benchmarks: a scene of two
// depth layers (a far textured still, a near layer of posts and a ragged bank in front of it
// that moves NearParallax times as far as the far one) with a small object moving across the
// far layer, seen by a camera whose motion is known at every instant. Every frame integrates
// its exposure over BlurSamples sub-frame instants (motion blur along the motion), reads its
// rows one after another over Readout of the frame time (rolling shutter), and gets sensor
// noise; an optional JPEG-like block quantisation (8x8 DCT of luma and chroma with the usual
// quantisation tables) stands in for a codec where no encoder is at hand.
//
// The camera path is a sum of an intended part (the slow pan a user means) and a shake whose
// kind the parameters name: a strong hand-held shake, the sway and step bounce of a walk, or
// the small vibration of a steady camera that drifts slowly. The truth of a frame is the far
// layer's pose at the frame's reference instant: the middle of the exposure of the centre row.
// Everything derives from the parameters and the seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "kit/ShakyClip.h"

namespace QuillaneKit {

enum class CameraShake {
    // Shake of 2-12 Hz, amplitude falling with frequency, 5-20 px at 640x360 with roll, on a
    // slow wander.
    Handheld,
    // A walk: sideways sway and roll at half the step rate, a bounce at the step rate with a
    // jolt at every step, a little hand tremor; on a slow turn.
    Walking,
    // Vibration below a pixel with a little wobble, on a slow steady drift.
    Steady,
};

// A sudden jerk of the camera, on top of its shake: from At seconds on, the view moves by
// (Dx, Dy) px (given for 640 columns) within Duration seconds along a half cosine, and stays.
struct CameraJerk {
    double At = 0.0;
    double Dx = 0.0;
    double Dy = 0.0;
    double Duration = 0.04;
};

struct CameraClipParams {
    int Width = 640;
    int Height = 360;
    int Frames = 300;
    double FrameRate = 30.0;
    CameraShake Shake = CameraShake::Handheld;
    // Every shake amplitude (translation and roll) times this; the intended path keeps its size.
    double ShakeScale = 1.0;
    // Exposure: BlurSamples instants spread over Exposure of the frame time (1: a sharp frame).
    int BlurSamples = 12;
    double Exposure = 0.5;
    // Time the rows take to be read, top to bottom, as a share of the frame time (0: global
    // shutter).
    double Readout = 0.5;
    // Sensor noise: standard deviation in grey levels ReadNoise + ShotNoise * sqrt(level).
    double ReadNoise = 1.5;
    double ShotNoise = 0.25;
    // Quality (1..100, as JPEG's) of the block quantisation after the noise (0: none).
    int CodecQuality = 0;
    // The near layer's translation against the far layer's (1.5 to 2 for a near layer).
    double NearParallax = 1.75;
    bool NearLayer = true;
    bool MovingObject = true;
    std::vector<CameraJerk> Jerks;
    uint32_t Seed = 1;
};

// Named parameter sets at 640x360, 300 frames: "strong" (hand-held), "walking", "drift"
// (steady); false for an unknown name (*params is then unchanged).
bool CameraClipPreset(const std::string& name, CameraClipParams* params);
std::vector<std::string> CameraClipPresetNames();

class CameraClip {
public:
    explicit CameraClip(const CameraClipParams& params);

    const CameraClipParams& Params() const { return params_; }
    cv::Size FrameSize() const { return cv::Size(params_.Width, params_.Height); }

    // The far layer's pose at time t in seconds (frame k's reference instant is k / FrameRate),
    // and the intended part of it. Pixels of the frame size; x right and y down; roll in radians.
    CameraPose PoseAt(double t) const;
    CameraPose IntendedPoseAt(double t) const;
    // At frame k's reference instant.
    CameraPose Pose(int frame) const;
    CameraPose IntendedPose(int frame) const;

    // How far the far layer's pose moves while frame k's rows are read (from the first row's
    // instant to the last row's, in the middle of the exposure): the input's own row skew is
    // X and Y over the frame height. Zero for a global shutter.
    CameraPose ReadoutSpan(int frame) const;

    // The frame as CV_8UC4 (alpha 255) into *out.
    void RenderFrame(int frame, cv::Mat* out) const;
    cv::Mat FrameBgra(int frame) const;
    cv::Mat FrameGrey(int frame) const;

    // One line per frame as ShakyClip writes it: frame, pose x, y, roll in degrees, then the
    // intended pose. False for a file that cannot be written.
    bool WriteTruthCsv(const std::string& path) const;

    // Where a point of the far layer seen at frame pixel `at` in frame `from` lies in frame
    // `to`, both at their reference instants: the content motion between the two frames.
    cv::Point2d FarPointMotion(int from, int to, cv::Point2d at) const;

private:
    struct Tone {
        double Amplitude, Hz, Phase;
    };
    struct Signal {
        std::vector<Tone> Tones;
        double Slope = 0.0;
        double At(double t) const;
    };
    struct Axes {
        Signal X, Y, Roll;
    };
    static Signal Band(cv::RNG& rng, int tones, double lowHz, double highHz, double power, double rms);
    void MakeScene(double reach);
    double WalkAt(int axis, double t) const;
    double JerkAt(int axis, double t) const;

    CameraClipParams params_;
    Axes intended_;
    Axes shake_;
    // Walking: the step phase's modulation and the time of every step's jolt.
    std::vector<double> steps_;
    double stepHz_ = 0.0;
    cv::Mat far_;     // BGRA
    cv::Mat near_;    // BGRA, alpha = coverage
    cv::Mat object_;  // BGRA, alpha = coverage
    cv::Point2d objectStart_;
    cv::Point2d objectVelocity_;  // far-layer pixels per second
};

}  // namespace QuillaneKit
