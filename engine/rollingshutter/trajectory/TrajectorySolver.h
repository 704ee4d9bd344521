// The trajectory solver: fits the N x K band velocities of a solve window to the window's point
// pairs. Each pair becomes a sample with the band times of both points (from their rows and the
// shutter speed); an initial fit per band is refined by an iterative optimiser that predicts
// every matched point from the current trajectory, fits per band the motion the prediction
// misses, smooths, and evaluates a window error at set iterations. The best trajectory is kept
// per frame time for later solves (warm start) and renders.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "rollingshutter/trajectory/TrajectoryEngine.h"

namespace Orvane::Quillane {

// A pair as band-time sample: p in frame j, q in frame j + 1, pred = q moved into p's pose.
struct BandSample {
    float px, py, qx, qy, predx, predy, tp, tq;
};
static_assert(sizeof(BandSample) == 32);

struct BandSampleList {
    std::vector<BandSample> items;
    std::vector<uint32_t> pairStart;  // first item of each frame pair (N - 1 entries)
    uint32_t count = 0;

    // First item and item count of frame pair j.
    void PairItems(int32_t j, uint32_t* first, uint32_t* n) const;
};

// Items of frames (pairs of window frames j and j + 1) whose band times
// tp = K (j + (p.y - y0) / (H s)) and tq = K (j + 1 + (q.y - y0) / (H s)) lie in the window:
// tq >= K (j + 1) - 1, tq < N K, tp >= 0 and tq <= K (j + 2) + 2.
void BuildBandSamples(BandSampleList& samples, const std::vector<FramePointPairs>& frames, int32_t K, float y0,
                      float H, float s);

// Linear fill of every run of weight-0 samples between two valid ones (weight 1 after); the
// leading and trailing runs stay. The scaled form multiplies the filled values by factor.
void InterpolateMissingSamples(std::vector<TrajectorySample>& samples);
void InterpolateMissingSamplesScaled(std::vector<TrajectorySample>& samples, float factor);

// Box blur of the values as a column (h x h, reflected border), less the mean of the blurred
// values, times f.
void RemoveMeanScaled(std::vector<float>& values, int32_t h, float f);

// What the optimiser does after an iteration.
enum class OptimizerStep { Continue, Stop };

// The optimiser's stop rules over the errors of its evaluation passes.
struct OptimizerProgress {
    int32_t maxIterations = 200;
    int32_t bands = 19;
    float previousError = -1.0f;
    int32_t bestIteration = -1;

    // The error E of an evaluation at iteration i; *takeBest tells whether the samples become
    // the best copy.
    OptimizerStep Evaluate(int32_t i, float E, bool* takeBest);
    // Whether iteration i (without a best copy yet: always) evaluates.
    static bool Evaluates(int32_t i, bool haveBest);
    // Step value of iteration i.
    static float StepValue(int32_t i);
    // Whether a continuing iteration i smooths (median and band bias).
    static bool Smooths(int32_t i);
};

class TrajectorySolver {
public:
    // Builds the samples of the window's frames and the initial estimate into window.samples
    // (resized to frames x K).
    TrajectorySolver(std::vector<FramePointPairs>* frames, TrajectoryWindow* window, int32_t K, float y0,
                     float frameHeight, float shutterSpeed, Tessary::IThreadPool* pool);

    void InitialVelocityFit();
    // One update pass (evaluate false) or evaluation pass.
    void IterateTrajectory(bool evaluate);
    void SmoothPositionVelocities();
    void SmoothAngleVelocities();
    // Fit (or measure, evaluate true) band b with the scratch of slot.
    void PerformRowCorrection(int32_t b, int32_t slot, bool evaluate);
    // Bands K-1 .. n-2 on the calling thread, update mode.
    void PerformRowCorrectionAll();
    void ApplyCorrections();
    void MedianSmoothSamples();
    void RemoveBandBias(float strength);
    // pred of every item from the current path, on the calling thread.
    void PredictAllSamples();
    // The window error of the current samples (after an evaluation pass).
    float WindowError() const;
    // Copies the stored samples of the window frames 0 .. N-2 that D holds into the window:
    // whole for frame indexes below K, else only the velocities, times 0.9.
    void WarmStart(TrajectoryDictionary& D);
    // Iterates to the stop rules, stores the best copy per window frame in D (frames D holds
    // skipped, except time) and reports best iteration and error to record (may be null).
    void OptimizeTrajectory(TrajectoryDictionary& D, const MediaTime& time, int32_t maxIterations,
                            TrajectoryStatistics* record);

    int32_t slots;
    std::vector<PointList> sources;      // per slot
    std::vector<PointList> predictions;  // per slot
    CumulativeTrajectory path;
    BandSampleList samples;
    std::vector<FramePointPairs>* frames;
    TrajectoryWindow* window;
    float H;
    float s;
    float y0;
    int32_t K;
    int32_t N;
    std::vector<TrajectorySample> accumulators;
    std::vector<cv::Point2f> laplacian;
    std::vector<float> angleLaplacian;
    int32_t iteration = 0;
    float translationWeight = 0.0f;
    float angleWeight = 0.0f;
    int32_t fitWeight = 1;
    Tessary::IThreadPool* pool;

private:
    void RunUpdateJob();
    void RunRowCorrectionJob(bool evaluate);
};

// Solves the window for time unless the final trajectories hold it: optimise into the
// per-frame trajectories, copy the time's entry into the final ones, fill the statistics.
void SolveTrajectory(CQuillaneUnshearT& engine, TrajectoryWindow& window, const MediaTime& time);

}  // namespace Orvane::Quillane
