// The residual shake of a stabilised clip split into its sources, for a clip whose true camera
// path is known (a generated clip and its truth file).
//
// Every motion is a map of frame pixels, summed up along the clip into a path of the picture
// centre's content (x, y) and of the roll, as the quality figures sum the measured inter-frame
// motion. With T the true path of the input, S the engine's own view of the output's path (its
// planned correction applied to its estimated motion), O_plan the planned correction applied
// to the true motion, O the output's path as measured from its pictures and L an ideal
// low-pass of T (a Gaussian of 15 frames):
//  - estimation error   e = S - O_plan  (the estimated motion against the truth, as the
//                                        correction carries it into the output);
//  - path error         p = S - L(T)    (the smoothed path against the ideal one);
//  - render error       r = O - O_plan  (the output's measured motion against the planned
//                                        correction; it includes the meter's own error);
// so that O = L(T) + p - e + r exactly. Each figure is the residual shake of its series: the
// RMS of the series minus its Gaussian low-pass, as the residual shake of a movie. Without a
// truth (a real clip) the input's motion as measured from its pictures stands in for T, so
// the estimation error is then measured against the meter, and the render error is that of
// the output's measure against the input's.
//
// The planned correction is read from the renderer itself: a picture whose pixels carry their
// own coordinates is rendered through the smoothed path with the nearest-neighbour remap. The
// estimated motion is the analysed motion of every frame (GmpVTyp_FrameMotion and
// GmpVTyp_FrameRotation), from analysis-map to media pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/stab/EngineRun.h"
#include "bench/stab/QualityMetrics.h"

namespace QuillaneBench {

// Frame pixels of the source to the pixels the renderer puts them at, an affine map fitted to
// the rendered coordinates. False with *error set when the render fails or too few pixels come
// from the source.
bool RenderedMap(EngineRun& engine, int64_t frame, int width, int height, cv::Matx33d* map, std::string* error);

// One frame of a truth file: the camera's view offset on the far layer and its roll.
struct TruthPose {
    double X = 0.0;
    double Y = 0.0;
    double RollDeg = 0.0;
};

// The frames of a truth file (frame,x,y,roll_deg,...), in frame order; false when it cannot be
// read or holds no frame.
bool ReadTruthCsv(const std::string& path, std::vector<TruthPose>* poses);

// A step of the content from one frame to the next, at the picture centre.
struct Step {
    double Dx = 0.0;
    double Dy = 0.0;
    double Angle = 0.0;  // radians
};

// The steps a motion CSV of the quality measure holds (pair,dx,dy,roll_deg,scale,valid,...);
// invalid pairs count as no motion, as the quality figures count them.
bool ReadMotionCsv(const std::string& path, std::vector<Step>* steps);

// Each frame's correction map (input to output pixels of a width x height frame) and the
// analysed motion into the frame as CSV lines
// frame,a,b,tx,c,d,ty,zoom,roll_deg,shift_x,shift_y,motion_x,motion_y,motion_roll_deg: the map's
// first two rows, the zoom and roll of its similarity part, the shift of the picture centre and
// the motion (frames without one in `motion` write zeros). False when it cannot be written.
bool WriteCorrectionCsv(const std::string& path, const std::vector<cv::Matx33d>& maps, const std::vector<Step>& motion,
                        int width, int height);

// The content map of the true camera motion from pose a to pose b (pixels of a frame whose
// centre is `centre`); the map of a step (rotation about the centre, then the shift); and a
// map's step at the centre.
cv::Matx33d TrueStepMap(const TruthPose& a, const TruthPose& b, cv::Point2d centre);
cv::Matx33d StepMap(const Step& step, cv::Point2d centre);
Step StepAt(const cv::Matx33d& map, cv::Point2d centre);

// Residual shake of one series: x and y in pixels, roll in degrees.
struct ShakeFigures {
    double X = 0.0;
    double Y = 0.0;
    double Roll = 0.0;
};

struct SplitInput {
    int Width = 0;
    int Height = 0;
    std::vector<TruthPose> Truth;             // per frame; empty: the measured input stands in
    std::vector<cv::Matx33d> Correction;      // per frame: source to output (smoothed path)
    std::vector<Step> Estimated;              // per frame: the analysed motion into it, media pixels
    std::vector<Step> MeasuredOutput;         // per frame pair: the output's motion as measured
    std::vector<Step> MeasuredInput;          // per frame pair: the input's motion as measured
};

struct ErrorSplit {
    int Frames = 0;
    bool Truth = false;       // false: the measured input motion stood in for the truth
    ShakeFigures Input;       // the input's true residual shake
    ShakeFigures Meter;       // the measured input's path against the truth
    ShakeFigures Estimation;  // e
    ShakeFigures Path;        // p
    ShakeFigures Render;      // r
    ShakeFigures Planned;     // O_plan: the output if rendering and measuring were exact
    ShakeFigures Output;      // O: the measured output
};

// The split over the frames that every series covers; Frames 0 when fewer than 3 do.
ErrorSplit SplitResidual(const SplitInput& input, const QualityOptions& options = {});

}  // namespace QuillaneBench
