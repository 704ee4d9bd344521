/*
 * Finds the camera velocity of each band of a solve window from matched point pairs.
 * SolveTrajectory builds a TrajectorySolver, whose constructor times the pairs and makes a first
 * fit, and then runs OptimizeTrajectory. Each round smooths the velocities in window->samples,
 * integrates them into path, carries the second point of each pair back to the time of the first,
 * and fits what is left between the two as a correction. These steps share path, samples and
 * accumulators, so their order matters. The best velocities are stored per frame in a dictionary,
 * from which the asked time is read back.
 */
#include "rollingshutter/trajectory/TrajectorySolver.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "rollingshutter/trajectory/TrajectoryJobs.h"
#include "runtime/System.h"

namespace Orvane::Quillane {

namespace {

// Rounds towards minus infinity for positive b: FloorDiv(-1, 19) is -1 where plain division gives
// 0.
inline int32_t FloorDiv(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

inline float Median3(float a, float b, float c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Translation only below 6 pairs, with rotation from there.
PointSetMotion FitBand(const PointList& from, const PointList& to, bool rotation) {
    return FitPointSetMotion(from.data(), to.data(), static_cast<int32_t>(from.size()),
                             kFitTranslation | (rotation ? kFitRotation : 0));
}

}  // namespace

// ---- Samples ----

void BandSampleList::PairItems(int32_t j, uint32_t* first, uint32_t* n) const {
    // The items of pair j lie in one run that ends where pair j + 1 starts, or at count for the
    // last pair. A j out of range gets an empty run.
    const size_t pairs = pairStart.size();
    if (j < 0 || static_cast<size_t>(j) >= pairs) {
        *first = count;
        *n = 0;
        return;
    }
    const uint32_t begin = pairStart[static_cast<size_t>(j)];
    const uint32_t end = static_cast<size_t>(j) + 1 < pairs ? pairStart[static_cast<size_t>(j) + 1] : count;
    *first = begin;
    *n = end > begin ? end - begin : 0;
}

void BuildBandSamples(BandSampleList& samples, const std::vector<FramePointPairs>& frames, int32_t K, float y0,
                      float H, float s) {
    const int32_t N = static_cast<int32_t>(frames.size());
    samples.items.clear();
    samples.items.reserve(static_cast<size_t>(std::max(N, 1)) * 2000);
    samples.pairStart.assign(static_cast<size_t>(std::max(N - 1, 0)), 0);
    samples.count = 0;
    const float rows = H * s;
    const float k = static_cast<float>(K);
    for (int32_t j = 0; j + 1 < N; ++j) {
        samples.pairStart[static_cast<size_t>(j)] = samples.count;
        if (!(rows > 0.0f)) continue;
        const FramePointPairs& f = frames[static_cast<size_t>(j)];
        const size_t n = std::min(f.points.size(), f.nextPoints.size());
        for (size_t i = 0; i < n; ++i) {
            const cv::Point2f p = f.points[i], q = f.nextPoints[i];
            // Each point gets the band time of its own row. With K = 19, y0 = 0 and rows = 1000, a
            // point of frame 0 at row 500 has tp = 9.5, and its match at row 520 of frame 1 has tq
            // = 19 * 1.52 = 28.88.
            const float tp = k * (static_cast<float>(j) + (p.y - y0) / rows);
            const float tq = k * (static_cast<float>(j + 1) + (q.y - y0) / rows);
            // Keeps matches from one band before the next frame's start to two bands past its end,
            // within the window. The negated comparisons also drop NaN times.
            if (!(tq >= k * static_cast<float>(j + 1) - 1.0f) || !(tq < static_cast<float>(N) * k) || !(tp >= 0.0f) ||
                !(tq <= k * static_cast<float>(j + 2) + 2.0f))
                continue;
            samples.items.push_back({p.x, p.y, q.x, q.y, q.x, q.y, tp, tq});
            ++samples.count;
        }
    }
}

// Fills gaps that have an estimate on both sides; a run at the start or end keeps its values and
// weight 0. With factor 1, dx = 2 at index 3 and 8 at index 6 give 4 and 6 between them. The
// factor scales the filled samples only.
void InterpolateMissingSamplesScaled(std::vector<TrajectorySample>& v, float factor) {
    const size_t n = v.size();
    size_t a = 0;
    while (a < n && v[a].weight == 0) ++a;
    while (a < n) {
        size_t c = a + 1;
        while (c < n && v[c].weight == 0) ++c;
        if (c >= n) break;  // trailing run stays
        const float span = static_cast<float>(c - a);
        for (size_t k = a + 1; k < c; ++k) {
            const float w = static_cast<float>(k - a) / span;
            v[k].dx = (v[a].dx + (v[c].dx - v[a].dx) * w) * factor;
            v[k].dy = (v[a].dy + (v[c].dy - v[a].dy) * w) * factor;
            v[k].dangle = (v[a].dangle + (v[c].dangle - v[a].dangle) * w) * factor;
            v[k].weight = 1;
        }
        a = c;
    }
}

void InterpolateMissingSamples(std::vector<TrajectorySample>& v) { InterpolateMissingSamplesScaled(v, 1.0f); }

void RemoveMeanScaled(std::vector<float>& values, int32_t h, float f) {
    if (values.empty()) return;
    h = std::max(h, 1);
    // The column shares memory with values, while the blur writes elsewhere. Each value ends as f
    // times the distance of its smoothed value from the mean, not of the value itself.
    cv::Mat column(static_cast<int>(values.size()), 1, CV_32F, values.data());
    cv::Mat blurred;
    cv::blur(column, blurred, cv::Size(h, h));
    const double mean = cv::mean(blurred)[0];
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((blurred.at<float>(static_cast<int>(i)) - mean) * f);
}

// ---- Stop rules ----

bool OptimizerProgress::Evaluates(int32_t i, bool haveBest) {
    // True for i = 63, 127, 191, 255, then 511, 767 and so on, and for each i until a first best
    // exists.
    const int32_t P = i < 256 ? 64 : 256;
    return !haveBest || i % P == P - 1;
}

float OptimizerProgress::StepValue(int32_t i) {
    if (i < 50) return 0.05f;
    if (i < 100) return 0.005f;
    if (i < 500) return 0.0005f;
    if (i < 1000) return 0.00005f;
    return 0.000005f;
}

bool OptimizerProgress::Smooths(int32_t i) {
    const int32_t G = i < 256 ? 16 : (i < 1024 ? 32 : 256);
    return i % G == G - 1;
}

OptimizerStep OptimizerProgress::Evaluate(int32_t i, float E, bool* takeBest) {
    const int32_t minimum = maxIterations / 3;
    if (previousError < 0.0f) {
        *takeBest = true;
        bestIteration = i;
        previousError = E;
        return OptimizerStep::Continue;
    }
    // previousError changes only on acceptance, so it is the error of the best result so far. With
    // maxIterations = 900 the minimum is 300: a worse result at i = 255 is passed over, while one
    // at i = 511 stops the run.
    if (E > previousError || E > 5.0f) {
        *takeBest = false;
        return i >= minimum ? OptimizerStep::Stop : OptimizerStep::Continue;
    }
    *takeBest = true;
    bestIteration = i;
    previousError = E;
    // Good enough at any iteration: with 19 bands the limit is about 0.00017.
    if (E < 0.00325f / static_cast<float>(std::max(bands, 1))) return OptimizerStep::Stop;
    if (i < minimum) return OptimizerStep::Continue;
    // The limit is looked at on evaluated iterations only: with 900 the run can go on to i = 1023.
    return i >= maxIterations ? OptimizerStep::Stop : OptimizerStep::Continue;
}

// ---- Solver ----

TrajectorySolver::TrajectorySolver(std::vector<FramePointPairs>* windowFrames, TrajectoryWindow* w, int32_t bands,
                                   float firstRow, float frameHeight, float shutterSpeed, Tessary::IThreadPool* p)
    : slots(std::max(Tessary::GetProcessorCount(), 1)),
      path(bands),
      frames(windowFrames),
      window(w),
      H(frameHeight),
      s(shutterSpeed),
      y0(firstRow),
      K(std::max(bands, 1)),
      N(static_cast<int32_t>(windowFrames->size())),
      pool(p) {
    // One pair of scratch lists per slot, so that bands fitted at the same time do not share them.
    sources.resize(static_cast<size_t>(slots));
    predictions.resize(static_cast<size_t>(slots));
    for (int32_t i = 0; i < slots; ++i) {
        sources[static_cast<size_t>(i)].reserve(8000);
        predictions[static_cast<size_t>(i)].reserve(8000);
    }
    const size_t n = static_cast<size_t>(N) * static_cast<size_t>(K);
    window->samples.assign(n, TrajectorySample{});
    accumulators.assign(n, TrajectorySample{});
    laplacian.assign(n, cv::Point2f());
    angleLaplacian.assign(n, 0.0f);
    BuildBandSamples(samples, *frames, K, y0, H, s);
    InitialVelocityFit();
}

void TrajectorySolver::InitialVelocityFit() {
    std::vector<TrajectorySample>& v = window->samples;
    const int32_t n = static_cast<int32_t>(v.size());
    PointList& from = sources[0];
    PointList& to = predictions[0];
    for (int32_t b = 0; b < n; ++b) {
        v[static_cast<size_t>(b)] = TrajectorySample{};
        from.clear();
        to.clear();
        const float fb = static_cast<float>(b);
        const int32_t kBegin = std::max(FloorDiv(b, K) - 1, 0), kEnd = std::min(FloorDiv(b + K, K), N - 2);
        for (int32_t k = kBegin; k <= kEnd; ++k) {
            uint32_t first = 0, count = 0;
            samples.PairItems(k, &first, &count);
            for (uint32_t i = first; i < first + count; ++i) {
                const BandSample& it = samples.items[i];
                // The pair must span the band with one band to spare on each side, which also
                // keeps tq - tp above 2 and the division below away from zero.
                if (!(it.tp < fb - 1.0f && it.tq > fb + 1.0f)) continue;
                // Rescales the motion to one frame time: 30 pixels over 28.5 bands become 20 at K
                // = 19.
                const float scale = static_cast<float>(K) / (it.tq - it.tp);
                from.emplace_back(it.px, it.py);
                to.emplace_back(it.px + (it.qx - it.px) * scale, it.py + (it.qy - it.py) * scale);
            }
        }
        if (from.empty()) continue;
        const PointSetMotion m = FitBand(from, to, from.size() >= 6);
        const TrajectorySample fitted{static_cast<float>(m.tx), static_cast<float>(m.ty), static_cast<float>(m.angle),
                                      0.0f, 1};
        v[static_cast<size_t>(b)] = fitted;
        accumulators[static_cast<size_t>(b)] = fitted;
    }
}

void TrajectorySolver::PredictAllSamples() {
    for (uint32_t i = 0; i < samples.count; ++i) {
        BandSample& it = samples.items[i];
        const cv::Point2f pred = TransferPoint(path, {it.qx, it.qy}, it.tp, it.tq);
        it.predx = pred.x;
        it.predy = pred.y;
    }
}

// Carries q from tq back to tp along the path, which must already be integrated from the current
// velocities. For a perfect path the result is p, so the difference from p shows the path's error.
// Each index writes only its own item, so the items can run in any order.
void TrajectorySolver::RunUpdateJob() {
    RunTrajectoryJob(pool, "CUpdateThread", 0, static_cast<int32_t>(samples.count), 0, [this](int32_t i, int32_t) {
        BandSample& it = samples.items[static_cast<size_t>(i)];
        const cv::Point2f pred = TransferPoint(path, {it.qx, it.qy}, it.tp, it.tq);
        it.predx = pred.x;
        it.predy = pred.y;
    });
}

void TrajectorySolver::RunRowCorrectionJob(bool evaluate) {
    const int32_t n = static_cast<int32_t>(window->samples.size());
    // Starts at band K, so the bands of the first frame get no fit here and are changed by the
    // smoothing steps instead.
    RunTrajectoryJob(pool, "CPerformRowCThread", K, n - 1, slots,
                     [this, evaluate](int32_t b, int32_t slot) { PerformRowCorrection(b, slot, evaluate); });
}

void TrajectorySolver::PerformRowCorrection(int32_t b, int32_t slot, bool evaluate) {
    PointList& from = sources[static_cast<size_t>(slot)];
    PointList& to = predictions[static_cast<size_t>(slot)];
    const float fb = static_cast<float>(b);
    const int32_t kBegin = std::max(FloorDiv(b, K) - 1, 0), kEnd = std::min(FloorDiv(b + K, K) + 1, N - 2);
    auto collect = [&](float after) {
        from.clear();
        to.clear();
        for (int32_t k = kBegin; k <= kEnd; ++k) {
            uint32_t first = 0, count = 0;
            samples.PairItems(k, &first, &count);
            for (uint32_t i = first; i < first + count; ++i) {
                const BandSample& it = samples.items[i];
                if (!(it.tp < fb && it.tq > after)) continue;
                from.emplace_back(it.px, it.py);
                to.emplace_back(it.predx, it.predy);
            }
        }
    };
    // Prefers pairs that end more than one band after b; with fewer than 40 of them the lists are
    // refilled with pairs that end anywhere after b.
    collect(fb + 1.0f);
    if (from.size() < 40) collect(fb);
    if (evaluate) {
        if (from.empty()) return;
        double mx = 0.0, my = 0.0;
        for (size_t i = 0; i < from.size(); ++i) {
            mx += to[i].x - from[i].x;
            my += to[i].y - from[i].y;
        }
        mx /= static_cast<double>(from.size());
        my /= static_cast<double>(from.size());
        // Squared length of the mean offset: a mean of (0.3, 0.4) adds 0.25. Opposite offsets
        // cancel, so this measures common drift and not scatter.
        window->samples[static_cast<size_t>(b)].residual += static_cast<float>(mx * mx + my * my);
        return;
    }
    // With too few pairs the weight stays 0, and ApplyCorrections fills the band from its
    // neighbours where it can.
    if (from.size() < 21) return;
    const PointSetMotion m = FitBand(from, to, true);
    TrajectorySample& a = accumulators[static_cast<size_t>(b)];
    a.dx += static_cast<float>(m.tx);
    a.dy += static_cast<float>(m.ty);
    a.dangle += static_cast<float>(m.angle);
    // ApplyCorrections divides the sum by this weight, so after one fit a fitWeight of 2 applies
    // half of the correction and 1 applies all of it.
    a.weight += fitWeight;
}

void TrajectorySolver::PerformRowCorrectionAll() {
    const int32_t n = static_cast<int32_t>(window->samples.size());
    for (int32_t b = std::max(K - 1, 0); b <= n - 2; ++b) PerformRowCorrection(b, 0, false);
}

void TrajectorySolver::SmoothPositionVelocities() {
    const float w = translationWeight;
    std::vector<TrajectorySample>& v = window->samples;
    const size_t n = v.size();
    if (w <= 1e-10f || n < 2) return;
    // The differences are all taken before any velocity changes, so the result does not depend on
    // the order of the bands. With both neighbours at 1, a value of 4 and w = 0.02, the difference
    // is -3 and the value becomes 3.94.
    for (size_t k = 1; k + 1 < n; ++k)
        laplacian[k] = cv::Point2f((v[k - 1].dx + v[k + 1].dx) * 0.5f - v[k].dx, (v[k - 1].dy + v[k + 1].dy) * 0.5f - v[k].dy);
    laplacian[0] = cv::Point2f(2.0f * (v[1].dx - v[0].dx), 2.0f * (v[1].dy - v[0].dy));
    laplacian[n - 1] = cv::Point2f(2.0f * (v[n - 2].dx - v[n - 1].dx), 2.0f * (v[n - 2].dy - v[n - 1].dy));
    for (size_t k = 0; k < n; ++k) {
        v[k].dx += w * laplacian[k].x;
        v[k].dy += w * laplacian[k].y;
    }
}

void TrajectorySolver::SmoothAngleVelocities() {
    const float w = angleWeight;
    std::vector<TrajectorySample>& v = window->samples;
    const size_t n = v.size();
    if (w <= 1e-10f || n < 2) return;
    for (size_t k = 1; k + 1 < n; ++k) angleLaplacian[k] = (v[k - 1].dangle + v[k + 1].dangle) * 0.5f - v[k].dangle;
    angleLaplacian[0] = 2.0f * (v[1].dangle - v[0].dangle);
    angleLaplacian[n - 1] = 2.0f * (v[n - 2].dangle - v[n - 1].dangle);
    for (size_t k = 0; k < n; ++k) v[k].dangle += w * angleLaplacian[k];
}

void TrajectorySolver::ApplyCorrections() {
    for (TrajectorySample& a : accumulators) {
        if (a.weight > 1) {
            const float w = static_cast<float>(a.weight);
            a.dx /= w;
            a.dy /= w;
            a.dangle /= w;
            a.residual /= w;
        }
    }
    InterpolateMissingSamples(accumulators);
    std::vector<TrajectorySample>& v = window->samples;
    // Caps the speed at two frame heights per frame time without turning its direction: with H =
    // 1000, (3000, 0) becomes (2000, 0). The angle is held to 0.3 radians either way.
    const float limit = 2.0f * H;
    for (size_t k = 0; k < v.size(); ++k) {
        v[k].dx += accumulators[k].dx;
        v[k].dy += accumulators[k].dy;
        const float length = std::sqrt(v[k].dx * v[k].dx + v[k].dy * v[k].dy);
        if (length > limit && length > 0.0f) {
            v[k].dx *= limit / length;
            v[k].dy *= limit / length;
        }
        v[k].dangle = std::clamp(v[k].dangle + accumulators[k].dangle, -0.3f, 0.3f);
    }
    ++iteration;
}

void TrajectorySolver::IterateTrajectory(bool evaluate) {
    std::vector<TrajectorySample>& v = window->samples;
    if (evaluate) {
        // The row job adds to the residuals, so they start from zero here. The velocities
        // themselves stay unchanged in an evaluation pass.
        for (TrajectorySample& x : v) x.residual = 0.0f;
        path.Integrate(v);
        RunUpdateJob();
        RunRowCorrectionJob(true);
        return;
    }
    std::fill(accumulators.begin(), accumulators.end(), TrajectorySample{});
    // Smoothing has to come before Integrate: the corrections are measured against the path and
    // must be added to the same velocities it was built from.
    SmoothPositionVelocities();
    SmoothAngleVelocities();
    path.Integrate(v);
    RunUpdateJob();
    RunRowCorrectionJob(false);
    ApplyCorrections();
}

void TrajectorySolver::MedianSmoothSamples() {
    std::vector<TrajectorySample>& v = window->samples;
    const size_t n = v.size();
    if (n < 4) return;
    // The medians read this copy, so an already filtered value does not feed its neighbour.
    const std::vector<TrajectorySample> before = v;
    auto median = [&](size_t a, size_t b, size_t c, TrajectorySample& out) {
        out.dx = Median3(before[a].dx, before[b].dx, before[c].dx);
        out.dy = Median3(before[a].dy, before[b].dy, before[c].dy);
        out.dangle = Median3(before[a].dangle, before[b].dangle, before[c].dangle);
    };
    median(0, 1, 2, v[0]);
    median(n - 3, n - 2, n - 1, v[n - 1]);
    for (size_t k = 1; k + 1 < n; ++k) median(k - 1, k, k + 1, v[k]);
    const float jump = H / 4.0f;
    // Works in sequence on the filtered values and moves only the earlier one: with H = 1000, a dx
    // of 0 followed by 400 exceeds the 250 limit and becomes 200, while 400 stays.
    for (size_t k = 1; k < n; ++k) {
        if (std::fabs(v[k - 1].dx - v[k].dx) >= jump) v[k - 1].dx = (v[k - 1].dx + v[k].dx) * 0.5f;
        if (std::fabs(v[k - 1].dy - v[k].dy) >= jump) v[k - 1].dy = (v[k - 1].dy + v[k].dy) * 0.5f;
        if (std::fabs(v[k - 1].dangle - v[k].dangle) >= 0.785375f) v[k - 1].dangle = (v[k - 1].dangle + v[k].dangle) * 0.5f;
    }
}

void TrajectorySolver::RemoveBandBias(float strength) {
    std::vector<TrajectorySample>& v = window->samples;
    const int32_t n = static_cast<int32_t>(v.size());
    if (n < 4) return;
    const int32_t F = (K + n - 1) / K;
    // Each bin sums one band position over the frames, which brings out a pattern that repeats
    // from frame to frame. Five frames of 19 bands give F = 5 and, at strength 0.1, a factor of
    // 0.02: a smoothed deviation of 1 per frame sums to 5, and 0.1 of it is taken off per call.
    const float factor = strength / static_cast<float>(F);
    float TrajectorySample::*components[3] = {&TrajectorySample::dangle, &TrajectorySample::dx, &TrajectorySample::dy};
    std::vector<float> bins(static_cast<size_t>(K));
    for (float TrajectorySample::*c : components) {
        std::fill(bins.begin(), bins.end(), 0.0f);
        for (int32_t k = 0; k < n; ++k) bins[static_cast<size_t>(k % K)] += v[static_cast<size_t>(k)].*c;
        RemoveMeanScaled(bins, (K + 7) / 8, factor);
        for (int32_t k = 0; k < n; ++k) v[static_cast<size_t>(k)].*c -= bins[static_cast<size_t>(k % K)];
    }
}

float TrajectorySolver::WindowError() const {
    const std::vector<TrajectorySample>& v = window->samples;
    const int32_t n = static_cast<int32_t>(v.size());
    // Counts the velocity steps left without the first and last frame: 5 frames of 19 bands give
    // 95 - 38 - 1 = 56. With no such steps the error is 0.
    const int32_t h = n - 2 * K - 1;
    if (h <= 0) return 0.0f;
    double S = 0.0;
    for (int32_t j = K + 1; j <= n - K - 1; ++j) {
        const TrajectorySample &a = v[static_cast<size_t>(j)], &b = v[static_cast<size_t>(j - 1)];
        const double da = a.dangle - b.dangle, dx = a.dx - b.dx, dy = a.dy - b.dy;
        S += 0.5 * da * da + 0.001 * (dx * dx + dy * dy);
    }
    double residual = 0.0;
    for (int32_t j = K; j <= n - K - 1; ++j) residual += v[static_cast<size_t>(j)].residual;
    // Roughness counts only beyond h / 2: with h = 56, an S of 20 adds nothing and an S of 84 adds
    // 56 / 56 = 1.
    return static_cast<float>((std::max(S - h / 2.0, 0.0) + residual) / h);
}

void TrajectorySolver::WarmStart(TrajectoryDictionary& D) {
    std::vector<TrajectorySample>& v = window->samples;
    // Stored results replace the initial fit, and a frame missing from D keeps that fit. The last
    // frame is not looked up, just as OptimizeTrajectory does not store it.
    for (int32_t i = 0; i + 1 < N; ++i) {
        std::vector<TrajectorySample> stored;
        if (!D.Get((*frames)[static_cast<size_t>(i)].time, stored)) continue;
        const size_t base = static_cast<size_t>(i) * static_cast<size_t>(K);
        const size_t count = std::min(stored.size(), static_cast<size_t>(K));
        for (size_t k = 0; k < count && base + k < v.size(); ++k) {
            if (i < K) {
                v[base + k] = stored[k];
            } else {
                v[base + k].dx = stored[k].dx * 0.9f;
                v[base + k].dy = stored[k].dy * 0.9f;
                v[base + k].dangle = stored[k].dangle * 0.9f;
            }
        }
    }
}

void TrajectorySolver::OptimizeTrajectory(TrajectoryDictionary& D, const MediaTime& time, int32_t maxIterations,
                                          TrajectoryStatistics* record) {
    std::vector<TrajectorySample>& v = window->samples;
    WarmStart(D);
    OptimizerProgress progress{maxIterations, K};
    std::vector<TrajectorySample> best;
    bool haveBest = false;
    for (int32_t i = 0;; ++i) {
        // Smoothing weakens as the iterations go on, but returns to 0.5 while the accepted error
        // is above 20.
        const float f = progress.previousError > 20.0f ? 0.5f : OptimizerProgress::StepValue(i);
        translationWeight = 0.4f * f;
        angleWeight = 0.7f * f;
        // Corrections are halved until the error falls below 0.001 and applied in full from there;
        // they are also full while previousError is still negative.
        fitWeight = progress.previousError < 0.001f ? 1 : 2;
        IterateTrajectory(false);
        if (OptimizerProgress::Evaluates(i, haveBest)) {
            IterateTrajectory(true);
            bool take = false;
            const OptimizerStep step = progress.Evaluate(i, WindowError(), &take);
            if (take) {
                // Copied before the smoothing below, so best holds exactly the velocities that
                // were evaluated.
                best = v;
                haveBest = true;
            }
            if (step == OptimizerStep::Stop) break;
        }
        if (OptimizerProgress::Smooths(i)) {
            MedianSmoothSamples();
            RemoveBandBias(0.1f);
        }
    }

    for (int32_t i = 0; i + 1 < N; ++i) {
        const MediaTime& t = (*frames)[static_cast<size_t>(i)].time;
        // Frames already in D keep their entry, except the asked time, which takes the new result.
        if (D.Contains(t) && Media::CompareMediaTime(&t, &time) != 0) continue;
        const size_t base = static_cast<size_t>(i) * static_cast<size_t>(K);
        if (base + static_cast<size_t>(K) > best.size()) break;
        D.Set(t, std::vector<TrajectorySample>(best.begin() + static_cast<std::ptrdiff_t>(base),
                                               best.begin() + static_cast<std::ptrdiff_t>(base + K)));
    }
    if (record) {
        record->bestIteration = progress.bestIteration;
        record->error = progress.previousError;
    }
}

void SolveTrajectory(CQuillaneUnshearT& engine, TrajectoryWindow& window, const MediaTime& time) {
    if (engine.finalTrajectories.Contains(time)) return;
    const cv::Size frame = engine.state->scanSize;
    TrajectorySolver solver(&window.frames, &window, engine.bandsPerFrame, 0.0f, static_cast<float>(frame.height),
                            window.shutterSpeed, engine.Pool());
    TrajectoryStatistics record;
    {
        // The lock is not held during the solve, so the entry is copied here and looked up again
        // afterwards instead of keeping the reference.
        std::lock_guard<TrajectoryStatisticsMap> guard(engine.statisticsMap);
        TrajectoryStatistics& stored = engine.statisticsMap.GetOrCreate(time);
        stored.sampleCount = 0;
        record = stored;
    }
    solver.OptimizeTrajectory(engine.frameTrajectories, time, engine.maxIterations, &record);
    std::vector<TrajectorySample> solved;
    if (engine.frameTrajectories.Get(time, solved)) engine.finalTrajectories.Set(time, solved);
    if (engine.statistics && !solved.empty()) {
        const int32_t count = std::min(solver.K, kMaxStatisticsSamples);
        const size_t size = solved.size();
        for (int32_t s = 0; s < count; ++s) {
            const TrajectorySample& m = solved[static_cast<size_t>(s) * size / static_cast<size_t>(count)];
            record.dx[s] = frame.width > 0 ? m.dx / static_cast<float>(frame.width) : 0.0f;
            record.dy[s] = frame.height > 0 ? m.dy / static_cast<float>(frame.height) : 0.0f;
            record.dangle[s] = m.dangle;
        }
        record.sampleCount = count;
    }
    std::lock_guard<TrajectoryStatisticsMap> guard(engine.statisticsMap);
    TrajectoryStatistics& stored = engine.statisticsMap.GetOrCreate(time);
    // The overlay is taken from the entry as it is now, so one written during the solve is not
    // replaced by the older copy.
    const FlowProfile overlay = stored.overlay;
    stored = record;
    stored.overlay = overlay;
}

}  // namespace Orvane::Quillane
