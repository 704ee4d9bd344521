// Quality figures of a (stabilised) movie, measured from its pictures alone:
//  - ITF: mean PSNR between consecutive frames on a centre crop (borders ignored);
//  - inter-frame motion: a similarity transform per pair of consecutive frames, from
//    pyramidal Lucas-Kanade tracks of corners and a RANSAC fit (estimateAffinePartial2D);
//  - stability: share of low-frequency energy in that motion (DFT bins 1..5 of the whole
//    series, DC excluded; translation and roll at the half-diagonal, in pixels). For an
//    output that barely moves, measurement noise dominates the share: read it together with
//    the jitter and the mean speed;
//  - jitter: RMS of the high-frequency part of the inter-frame translation (the series minus
//    its Gaussian low-pass);
//  - residual shake: the RMS of the movie's own camera path (the inter-frame motion summed
//    up) minus its Gaussian low-pass, per axis and for the roll, with the ends cut off;
//  - zoom: the scale between an input frame and the matching output frame.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <vector>

#include <opencv2/core.hpp>

namespace QuillaneBench {

struct MotionOptions {
    int TrackWidth = 960;           // frames wider than this are shrunk for tracking
    int MaxCorners = 300;
    double Margin = 0.1;            // corners are taken from the centre, this share in from each edge
    double RansacThreshold = 1.0;   // pixels at the tracking size
    double BackTrackLimit = 0.5;    // forward-backward error limit in pixels at the tracking size
    // Refine the rotation and translation by dense intensity alignment (ECC, Euclidean) of the
    // centre, started from the tracked fit. Tracked corners leave about 0.1 px of noise per
    // pair on real footage; the dense fit resolves motion well below that, which a nearly
    // still camera needs. Slower; pairs whose refinement fails keep the tracked fit.
    bool Dense = false;
};

// The similarity motion that carries `from` onto `to`, as the displacement of the picture
// centre, the rotation and the scale. Translation in pixels of the frames given.
struct FrameMotion {
    double Dx = 0.0;
    double Dy = 0.0;
    double Angle = 0.0;  // radians
    double Scale = 1.0;
    int Inliers = 0;
    bool Valid = false;
    bool Dense = false;  // rotation and translation from the dense refinement
};

// Both frames 8-bit grey of the same size.
FrameMotion EstimateFrameMotion(const cv::Mat& from, const cv::Mat& to, const MotionOptions& options = {});

// PSNR of two 8-bit grey frames over the centred rectangle of `cropShare` of width and
// height; 100 dB for identical pictures.
double CentrePsnr(const cv::Mat& a, const cv::Mat& b, double cropShare);

// Share of the energy of the series (jointly) in DFT bins 1..lowBins; the mean of each
// series is removed. 0 for series shorter than 4 or without energy.
double LowFrequencyShare(const std::vector<std::vector<double>>& series, int lowBins = 5);

// Gaussian low-pass of a series (reflected at the ends).
std::vector<double> GaussianLowPass(const std::vector<double>& x, double sigma);

// RMS length of the high-frequency part of a 2-D series: sqrt(mean(hx^2 + hy^2)) with
// h = x - GaussianLowPass(x, sigma).
double HighFrequencyRms(const std::vector<double>& x, const std::vector<double>& y, double sigma);

// RMS of the residual of the path that the steps sum up to (path[0] = 0, path[k] = path[k-1]
// + steps[k-1]): path - GaussianLowPass(path, sigma), over the path's points with `trim`
// points left out at each end (all points when fewer would remain than 2 * trim + 1).
double PathResidualRms(const std::vector<double>& steps, double sigma, int trim);

struct ZoomFigures {
    int Frames = 0;
    double Mean = 0.0;   // mean zoom factor
    double Worst = 0.0;  // largest zoom factor
    // Share of the picture area cropped away, 1 - 1/zoom^2, at the mean and worst zoom.
    double MeanCrop() const { return Mean > 0.0 ? 1.0 - 1.0 / (Mean * Mean) : 0.0; }
    double WorstCrop() const { return Worst > 0.0 ? 1.0 - 1.0 / (Worst * Worst) : 0.0; }
};

ZoomFigures SummariseZoom(const std::vector<double>& zooms);

struct QualityOptions {
    double CropShare = 0.7;      // centre crop of the ITF
    int LowBins = 5;             // stability band
    double JitterSigma = 3.0;    // frames; the low-pass that separates jitter from intended motion
    double PathSigma = 5.0;      // frames; the low-pass of the residual shake
    int PathTrim = 5;            // path points left out at each end of the residual shake
    int Threads = 1;             // pairs measured at once; 1 measures inside Add
    MotionOptions Motion;
};

struct QualityFigures {
    int Frames = 0;
    int Pairs = 0;
    int FailedPairs = 0;         // pairs whose motion could not be fitted (counted as no motion)
    double Itf = 0.0;            // dB
    double Stability = 0.0;      // 0..1, higher is steadier
    double Jitter = 0.0;         // pixels
    double MeanSpeed = 0.0;      // mean length of the inter-frame translation, pixels
    double RollJitter = 0.0;     // RMS of the high-frequency part of the inter-frame roll, degrees
    double JitterTrimmed = 0.0;  // the jitter without the last pair, pixels
    double ShakeX = 0.0;         // residual shake of the camera path, pixels
    double ShakeY = 0.0;
    double ShakeRoll = 0.0;      // degrees
};

// Figures from a per-pair motion series and the per-pair PSNR values.
QualityFigures FiguresFromSeries(const std::vector<FrameMotion>& motion, const std::vector<double>& psnr, int width,
                                 int height, const QualityOptions& options = {});

// Accumulates the figures of one movie, frame by frame.
class QualityMeter {
public:
    explicit QualityMeter(const QualityOptions& options = {});
    ~QualityMeter();
    // The next frame of the movie, 8-bit grey; the meter keeps its own copy.
    void Add(const cv::Mat& grey);
    // Waits for pairs still being measured.
    QualityFigures Figures();
    const std::vector<FrameMotion>& Motions();

private:
    struct Pair {
        FrameMotion motion;
        double psnr = 0.0;
    };
    void Collect(size_t keep);

    QualityOptions options_;
    cv::Mat previous_;
    int frames_ = 0;
    std::deque<std::future<Pair>> pending_;
    std::vector<FrameMotion> motion_;
    std::vector<double> psnr_;
};

// Accumulates the zoom between matching input and output frames.
class ZoomMeter {
public:
    explicit ZoomMeter(const MotionOptions& options = {}, int threads = 1);
    ~ZoomMeter();
    // Both 8-bit grey of one size; pairs whose fit fails are left out.
    void Add(const cv::Mat& input, const cv::Mat& output);
    ZoomFigures Figures();
    int Failed();

private:
    void Collect(size_t keep);

    MotionOptions options_;
    int threads_;
    std::deque<std::future<FrameMotion>> pending_;
    std::vector<double> zooms_;
    int failed_ = 0;
};

}  // namespace QuillaneBench
