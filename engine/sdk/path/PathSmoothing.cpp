#include "sdk/path/PathSmoothing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#include "sdk/EngineBase.h"
#include "sdk/EnginePool.h"
#include "sdk/path/PathBorder.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

std::atomic<int32_t> gAllocFaultCountdown{0};

constexpr float kPi = std::numbers::pi_v<float>;

// A smoothing kernel: weights w[-h .. h]; h 0 means no kernel.
struct Kernel {
    const float* w = nullptr;
    int32_t h = 0;
    explicit operator bool() const { return h > 0; }
};

// Window positions below 1 use frame 1 and past the last frame the last frame: frame 0, the
// reference of the real path, never enters a window.
inline int32_t WindowIndex(int32_t j, int32_t n) { return j < 1 ? 1 : (j > n - 1 ? n - 1 : j); }

// The parallel-for of the smoothing. Frames are claimed in runs, so that neighbouring records
// are written by one worker. A loop runs on the calling thread for short paths and when its
// work (the frames times a frame's cost, in rough nanoseconds) is less than waking the pool
// costs; every frame is computed alone, so the results are the same either way.
constexpr int32_t kFramesPerClaim = 64;
constexpr int64_t kPooledWork = int64_t(1) << 17;
constexpr int64_t kRecordCost = 100;      // a record's transform to or from its motion fields
constexpr int64_t kAngleWeightCost = 20;  // a window weight that takes a sine and a cosine
template <class Fn>
HRESULT ForEachFrame(int32_t n, int64_t frameCost, Fn&& fn) {
    const bool inlined = n <= kSmoothInlineFrames || int64_t(n) * frameCost < kPooledWork;
    return EngineParallelFor(n, [&](int32_t i) { fn(i); }, kFramesPerClaim, inlined ? 1 : 0);
}

// The weights a window of half-width h reads.
int64_t WindowCost(int32_t h) { return 2 * int64_t(h) + 1; }

// Everything one smoothing works on.
struct SmoothWork {
    const MPathConf* conf;
    T_GlobalMotionPath* gmp;
    int32_t n;
    float F;  // analysis map height
    T_FrameMotion* B;
    T_FrameMotion* C;
    T_FrameMotion* W;  // the work copy of a pass
    float* kernel;     // kMaxKernelWeights
    float* seriesX;    // per-frame series
    float* seriesY;
    float* seriesA;
    float* smoothX;
    float* smoothY;
    float* smoothA;
    HRESULT failure = S_OK;

    bool Keep(HRESULT hr) {
        if (hr < 0 && failure >= 0) failure = hr;
        return hr >= 0;
    }
    Kernel MakeKernel(float f) {
        const int32_t h = MakeSmoothKernel(f, kernel);
        return {kernel + h, h};
    }
};

// ---- Smoothing passes -------------------------------------------------------------------------

template <class Fn>
void Pass(SmoothWork& s, float factor, Fn&& perFrame) {
    const Kernel k = s.MakeKernel(factor);
    if (!k) return;
    std::memcpy(static_cast<void*>(s.W), s.C, sizeof(T_FrameMotion) * size_t(s.n));
    s.Keep(ForEachFrame(s.n, WindowCost(k.h) + kRecordCost, [&](int32_t i) { perFrame(k, i); }));
}

void TranslationPass(SmoothWork& s) {
    Pass(s, s.conf->TransFactor, [&](const Kernel& k, int32_t i) {
        double tx = 0.0, ty = 0.0;
        for (int32_t d = -k.h; d <= k.h; ++d) {
            const T_FrameMotion& w = s.W[WindowIndex(i + d, s.n)];
            tx += double(k.w[d]) * w.Matrix[12];
            ty += double(k.w[d]) * w.Matrix[13];
        }
        float T[16];
        SetIdentity4x4(T);
        T[12] = static_cast<float>(-tx);
        T[13] = static_cast<float>(-ty);
        Multiply4x4(s.C[i].Matrix, T, s.W[i].Matrix);
    });
}

void RollPass(SmoothWork& s) {
    Pass(s, s.conf->ZRotationFactor, [&](const Kernel& k, int32_t i) {
        double sn = 0.0, cs = 0.0;
        for (int32_t d = -k.h; d <= k.h; ++d) {
            const T_FrameMotion& w = s.W[WindowIndex(i + d, s.n)];
            sn += double(k.w[d]) * w.SinZ;
            cs += double(k.w[d]) * w.CosZ;
        }
        const float a = static_cast<float>(std::atan2(sn, cs));
        float R[16];
        SetIdentity4x4(R);
        PreRotate4x4(R, std::sin(-a), std::cos(-a));
        Multiply4x4(s.C[i].Matrix, R, s.W[i].Matrix);
    });
}

// The tilt or pan pair of each frame loses its smoothed angle.
void AxisRotationPass(SmoothWork& s, float factor, float T_FrameMotion::*sine, float T_FrameMotion::*cosine) {
    Pass(s, factor, [&](const Kernel& k, int32_t i) {
        double sn = 0.0, cs = 0.0;
        for (int32_t d = -k.h; d <= k.h; ++d) {
            const T_FrameMotion& w = s.W[WindowIndex(i + d, s.n)];
            sn += double(k.w[d]) * (w.*sine);
            cs += double(k.w[d]) * (w.*cosine);
        }
        const float a = static_cast<float>(std::atan2(sn, cs));
        const float angle = std::atan2(s.W[i].*sine, s.W[i].*cosine) - a;
        s.C[i].*sine = std::sin(angle);
        s.C[i].*cosine = std::cos(angle);
    });
}

void ZoomPass(SmoothWork& s) {
    Pass(s, s.conf->ZoomFactor, [&](const Kernel& k, int32_t i) {
        double z = 0.0;
        for (int32_t d = -k.h; d <= k.h; ++d) z += double(k.w[d]) * s.W[WindowIndex(i + d, s.n)].Zoom;
        float T[16];
        SetIdentity4x4(T);
        T[14] = static_cast<float>(-z);
        Multiply4x4(s.C[i].Matrix, T, s.W[i].Matrix);
    });
}

// ---- Lead limits ------------------------------------------------------------------------------

// The eleven peak fields, in the order of the path's lead peak records.
constexpr int kPeakFields = 11;
float T_FrameMotion::*const kPeakMembers[kPeakFields] = {
    &T_FrameMotion::X,    &T_FrameMotion::Y,    &T_FrameMotion::ShutterX, &T_FrameMotion::ShutterY,
    &T_FrameMotion::SinZ, &T_FrameMotion::CosZ, &T_FrameMotion::SinX,     &T_FrameMotion::CosX,
    &T_FrameMotion::SinY, &T_FrameMotion::CosY, &T_FrameMotion::Zoom};

void PeakOf(float* peak, const T_FrameMotion* records, int32_t first, int32_t last) {
    for (int f = 0; f < kPeakFields; ++f) peak[f] = std::fabs(records[first].*kPeakMembers[f]);
    for (int32_t i = first + 1; i <= last; ++i) {
        for (int f = 0; f < kPeakFields; ++f) peak[f] = std::max(peak[f], std::fabs(records[i].*kPeakMembers[f]));
    }
}

void LimitToPeak(T_FrameMotion* r, const float* peak, float weight, float F) {
    const auto clampTo = [](float v, float limit) {
        limit = std::fabs(limit);
        return std::clamp(v, -limit, limit);
    };
    for (int f = 0; f < kPeakFields; ++f) {
        float& v = r->*kPeakMembers[f];
        const bool cosine = f == 5 || f == 7 || f == 9;
        v = cosine ? 1.0f + clampTo(v - 1.0f, weight * (peak[f] - 1.0f)) : clampTo(v, weight * peak[f]);
    }
    MotionToMatrix(r->Matrix, r, F);
}

void LeadLimits(SmoothWork& s) {
    T_GlobalMotionPath* gmp = s.gmp;
    const int32_t n = s.n;
    const int32_t E = std::clamp(gmp->LeadInFrames, 0, n - 1);
    const int32_t Fo = std::clamp(gmp->LeadOutFrames, 0, n - 1);
    const int32_t R = n - Fo;
    float* start = gmp->LeadInPeak;
    float* end = gmp->LeadOutPeak;
    PeakOf(start, s.C, 0, E);
    if (Fo == 0) {
        PeakOf(end, s.C, n - 1, n - 1);
    } else {
        PeakOf(end, s.C, R, n - 1);
    }
    if (E >= R) {
        for (int f = 0; f < kPeakFields; ++f) start[f] = end[f] = std::max(start[f], end[f]);
    }
    const auto outWeight = [&](int32_t i) { return Fo == 0 ? 1.0f : float(n - 1 - i) / float(Fo); };
    for (int32_t i = 0; i < E; ++i) {
        float weight = float(i) / float(E);
        if (i > R) weight = std::min(weight, outWeight(i));
        LimitToPeak(&s.C[i], start, std::clamp(weight, 0.0f, 1.0f), s.F);
    }
    for (int32_t j = std::max(E, R); j < n; ++j) LimitToPeak(&s.C[j], end, std::clamp(outWeight(j), 0.0f, 1.0f), s.F);
}

// ---- Series smoothing (dynamic camera, border limit) ------------------------------------------------

void UpdateAll(SmoothWork& s) {
    s.Keep(ForEachFrame(s.n, kRecordCost, [&](int32_t i) { UpdateRecordFromTransform(&s.C[i], *s.conf, s.F); }));
}

// Smooths the translation series (seriesX, seriesY) with the kernel of fTrans and the roll
// series (seriesA) with the kernel of fRoll, then takes both out of every frame's
// transform: rotation by minus the roll, then translation by minus the translation.
void SmoothAndApplySeries(SmoothWork& s, float fTrans, float fRoll) {
    const Kernel kt = s.MakeKernel(fTrans);
    // Both kernels share the kernel array: the translation series is smoothed first.
    if (kt) {
        s.Keep(ForEachFrame(s.n, WindowCost(kt.h), [&](int32_t i) {
            double x = 0.0, y = 0.0;
            for (int32_t d = -kt.h; d <= kt.h; ++d) {
                const int32_t at = WindowIndex(i + d, s.n);
                x += double(kt.w[d]) * s.seriesX[at];
                y += double(kt.w[d]) * s.seriesY[at];
            }
            s.smoothX[i] = static_cast<float>(x);
            s.smoothY[i] = static_cast<float>(y);
        }));
    } else {
        std::memcpy(s.smoothX, s.seriesX, sizeof(float) * size_t(s.n));
        std::memcpy(s.smoothY, s.seriesY, sizeof(float) * size_t(s.n));
    }
    const Kernel kr = s.MakeKernel(fRoll);
    if (kr) {
        s.Keep(ForEachFrame(s.n, WindowCost(kr.h) * kAngleWeightCost, [&](int32_t i) {
            double sn = 0.0, cs = 1.0;
            for (int32_t d = -kr.h; d <= kr.h; ++d) {
                const float a = s.seriesA[WindowIndex(i + d, s.n)];
                sn += double(kr.w[d]) * std::sin(a);
                cs += double(kr.w[d]) * std::cos(a);
            }
            s.smoothA[i] = static_cast<float>(std::atan2(sn, cs));
        }));
    } else {
        std::memcpy(s.smoothA, s.seriesA, sizeof(float) * size_t(s.n));
    }
    s.Keep(ForEachFrame(s.n, kRecordCost, [&](int32_t i) {
        float L[16];
        SetIdentity4x4(L);
        PreRotate4x4(L, std::sin(-s.smoothA[i]), std::cos(-s.smoothA[i]));
        L[12] = -s.smoothX[i];
        L[13] = -s.smoothY[i];
        Multiply4x4(s.C[i].Matrix, L, s.C[i].Matrix);
    }));
}

// The signed root of the mean signed square of values[first .. last].
float SignedRootMeanSquare(const float* values, int32_t first, int32_t last) {
    double sum = 0.0;
    for (int32_t k = first; k <= last; ++k) sum += double(values[k]) * std::fabs(values[k]);
    const double mean = sum / double(last - first + 1);
    const double root = std::sqrt(std::fabs(mean));
    return static_cast<float>(mean < 0.0 ? -root : root);
}

int32_t DynamicWindow(const MPathConf& conf) {
    const float t = conf.TransFactor;
    if (!(t < 0.98f) || !conf.DynamicCamera) return 0;
    return std::min(static_cast<int32_t>((t - 0.1f) * t * t * 2.0f * 500.0f + 75.0f), 400);
}

void DynamicCameraRefinement(SmoothWork& s, int32_t D) {
    const int32_t n = s.n;
    UpdateAll(s);
    // The translations and the roll angles, raised by whole turns so that none is negative;
    // the smooth arrays serve as their columns until the series are smoothed.
    float* xs = s.smoothX;
    float* ys = s.smoothY;
    float* angles = s.smoothA;
    float lowest = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        xs[i] = s.C[i].X;
        ys[i] = s.C[i].Y;
        angles[i] = std::atan2(s.C[i].SinZ, s.C[i].CosZ);
        lowest = i == 0 ? angles[i] : std::min(lowest, angles[i]);
    }
    if (lowest < 0.0f) {
        const float turns = std::ceil(-lowest / (2.0f * kPi));
        for (int32_t i = 0; i < n; ++i) angles[i] += turns * 2.0f * kPi;
    }

    // Local motion levels: the wider the local range of a column, the shorter the window of
    // its signed root mean square.
    const auto halfWindow = [&](float range, float scale) {
        const float l = scale * std::log(range + 1.0f);
        return std::max(static_cast<int32_t>(float(D) / std::max(l * l, 1.0f) + 0.5f), 2);
    };
    const auto rangeOf = [&](const float* column, int32_t i) {
        const int32_t first = std::max(i - D, 0), last = std::min(i + D, n - 1);
        float lo = column[first], hi = column[first];
        for (int32_t k = first + 1; k <= last; ++k) {
            lo = std::min(lo, column[k]);
            hi = std::max(hi, column[k]);
        }
        return hi - lo;
    };
    const auto level = [&](const float* column, int32_t i, int32_t h) {
        return SignedRootMeanSquare(column, std::max(i - h, 0), std::min(i + h, n - 1));
    };
    constexpr float kTranslationScale = 2.0f / kPi;
    constexpr float kRollScale = 4.4563384f;
    // Three ranges and three root mean squares of up to 2 D + 1 (the roll's 4 D + 1) values.
    s.Keep(ForEachFrame(n, 7 * WindowCost(D), [&](int32_t i) {
        s.seriesX[i] = level(xs, i, halfWindow(rangeOf(xs, i), kTranslationScale));
        s.seriesY[i] = level(ys, i, halfWindow(rangeOf(ys, i), kTranslationScale));
        const float rollRange = rangeOf(angles, i);
        s.seriesA[i] = level(angles, i, rollRange > 1.5f * kPi ? 2 * D : halfWindow(rollRange, kRollScale));
    }));
    const float t = s.conf->TransFactor;
    const float z = s.conf->ZRotationFactor;
    SmoothAndApplySeries(s, std::max(t / 2.0f, 0.06f), std::max(z / 2.0f, 0.06f));
}

// How far v lies beyond plus or minus margin.
float Excess(float v, float margin) {
    if (v > margin) return v - margin;
    if (v < -margin) return v + margin;
    return 0.0f;
}

float RollExcess(float a, float margin) {
    float excess = Excess(a, margin);
    const float deg15 = kPi / 12.0f, deg165 = kPi * 165.0f / 180.0f;
    if (std::fabs(a) > deg15) {
        const float t = std::sqrt(std::min((std::fabs(a) - deg15) / deg165, 1.0f));
        const float more = margin * (0.5f - 0.5f * std::cos(kPi * t));
        excess += a < 0.0f ? -more : more;
    }
    return excess;
}

void BorderLimit(SmoothWork& s) {
    const float* margins = s.gmp->BorderMargins;
    const float t = s.conf->TransFactor;
    const float z = s.conf->ZRotationFactor;
    const float factors[4][2] = {{t / 5.0f + 0.06f, z / 5.0f + 0.06f}, {0.06f, 0.06f}, {0.03f, 0.03f}, {0.0f, 0.0f}};
    for (const auto& f : factors) {
        UpdateAll(s);
        const float scale = f[0] < 0.05f ? 2.0f : 1.0f;
        const float hm = margins[0] * scale, vm = margins[1] * scale, rm = margins[2] * scale;
        s.Keep(ForEachFrame(s.n, kRecordCost, [&](int32_t i) {
            const T_FrameMotion& c = s.C[i];
            float a = std::atan2(c.SinZ, c.CosZ);
            if (a <= -kPi) a += 2.0f * kPi;
            s.seriesX[i] = Excess(c.X, hm);
            s.seriesY[i] = Excess(c.Y, vm);
            s.seriesA[i] = RollExcess(a, rm);
        }));
        SmoothAndApplySeries(s, f[0], f[1]);
    }
}

// ---- Real path ------------------------------------------------------------------------------------

// Cleans the analysed records into r: empty records become neutral, records without data
// between two records with data are interpolated; the shutter pair stays the analysed one.
void CleanAnalysedRecords(const T_FrameMotion* A, T_FrameMotion* r, int32_t n, float F) {
    // The nearest record with data at or before each frame, searching back to frame 1.
    int32_t before = -1;
    for (int32_t i = 0; i < n; ++i) {
        r[i] = A[i];
        const T_FrameMotion& a = A[i];
        if (std::fabs(a.SinZ) < 0.001f && std::fabs(a.CosZ) < 0.001f) {
            SetNeutralMotion(&r[i]);
        } else if (a.PointCount == 0 && before >= 1) {
            int32_t after = i + 1;
            while (after < n && A[after].PointCount == 0) ++after;
            if (after < n) {
                T_FrameMotion step = A[after];
                SubtractMotion(&step, &A[before]);
                r[i] = A[before];
                ComposeMotionScaled(&r[i], &step, float(i - before) / float(after - before));
            }
        }
        r[i].ShutterX = a.ShutterX;
        r[i].ShutterY = a.ShutterY;
        MotionToMatrix(r[i].Matrix, &r[i], F);
        if (i >= 1 && a.PointCount != 0) before = i;
    }
}

// Frames on each side of a frame over which its motion's bands and the fit's error are compared.
constexpr int32_t kSpreadWindow = 30;
// Standard deviations, in frames, of the low-passes that split each motion series into bands.
constexpr double kBandSigmas[2] = {4.0, 16.0};

struct LowPass {
    int32_t h = 0;
    std::vector<double> w;  // 2h + 1 weights
    explicit LowPass(double sigma) : h(static_cast<int32_t>(std::ceil(3.0 * sigma))), w(size_t(2 * h + 1)) {
        double sum = 0.0;
        for (int32_t d = -h; d <= h; ++d) sum += w[size_t(d + h)] = std::exp(-0.5 * d * d / (sigma * sigma));
        for (double& v : w) v /= sum;
    }
    double At(int32_t d) const { return d < -h || d > h ? 0.0 : w[size_t(d + h)]; }
    // The series (indices 1 .. n-1, ends held) through the low-pass.
    std::vector<double> Apply(const std::vector<double>& v, int32_t n) const {
        std::vector<double> out(size_t(n), 0.0);
        for (int32_t i = 1; i < n; ++i) {
            double t = 0.0;
            for (int32_t d = -h; d <= h; ++d) t += w[size_t(d + h)] * v[size_t(std::clamp(i + d, 1, n - 1))];
            out[size_t(i)] = t;
        }
        return out;
    }
};

// Takes the fit's own error out of the per-frame motions (X, Y and roll of records 1 .. n-1):
// each series is split by two low-passes into a fine band, a middle band and a trend, and each
// band is scaled by the share of its variance (over the frames around) that the fit's error (its
// split-half spread carried through the band) does not explain. Where the camera's motion stands
// well above the fit's error the bands are kept whole; where it does not, the estimate's noise
// stays out of the path.
void DenoiseSeries(const T_FrameMotion* A, T_FrameMotion* r, int32_t n, float F) {
    const LowPass fine(kBandSigmas[0]), coarse(kBandSigmas[1]);
    // Each band's share of a white per-frame error.
    double bandGain[2] = {0.0, 0.0};
    for (int32_t d = -coarse.h; d <= coarse.h; ++d) {
        const double a = (d == 0 ? 1.0 : 0.0) - fine.At(d), b = fine.At(d) - coarse.At(d);
        bandGain[0] += a * a;
        bandGain[1] += b * b;
    }
    std::vector<double> known(size_t(n), 0.0);
    std::vector<double> series[3], noise[3];
    for (int c = 0; c < 3; ++c) {
        series[c].assign(size_t(n), 0.0);
        noise[c].assign(size_t(n), 0.0);
    }
    for (int32_t i = 1; i < n; ++i) {
        series[0][size_t(i)] = r[i].X;
        series[1][size_t(i)] = r[i].Y;
        series[2][size_t(i)] = std::atan2(double(r[i].SinZ), double(r[i].CosZ));
        float x, y, a;
        FitSpreadOf(A[i], &x, &y, &a);
        if (A[i].Measured == 1 && A[i].PointCount > 0 && (x != 0.0f || y != 0.0f || a != 0.0f)) {
            known[size_t(i)] = 1.0;
            noise[0][size_t(i)] = double(x) * x;
            noise[1][size_t(i)] = double(y) * y;
            noise[2][size_t(i)] = double(a) * a;
        }
    }
    const auto prefix = [n](const std::vector<double>& v) {
        std::vector<double> p(size_t(n) + 1, 0.0);
        for (int32_t i = 0; i < n; ++i) p[size_t(i) + 1] = p[size_t(i)] + v[size_t(i)];
        return p;
    };
    const std::vector<double> knownSum = prefix(known);
    std::vector<double> out[3];
    for (int c = 0; c < 3; ++c) {
        const std::vector<double> lf = fine.Apply(series[c], n), lc = coarse.Apply(series[c], n);
        std::vector<double> band[2] = {std::vector<double>(size_t(n), 0.0), std::vector<double>(size_t(n), 0.0)};
        for (int32_t i = 1; i < n; ++i) {
            band[0][size_t(i)] = series[c][size_t(i)] - lf[size_t(i)];
            band[1][size_t(i)] = lf[size_t(i)] - lc[size_t(i)];
        }
        // Running sums of each band's squares.
        std::vector<double> squareSum[2];
        for (int b = 0; b < 2; ++b) {
            squareSum[b].assign(size_t(n) + 1, 0.0);
            for (int32_t i = 0; i < n; ++i) {
                squareSum[b][size_t(i) + 1] = squareSum[b][size_t(i)] + band[b][size_t(i)] * band[b][size_t(i)];
            }
        }
        const std::vector<double> noiseSum = prefix(noise[c]);
        out[c] = series[c];
        for (int32_t i = 1; i < n; ++i) {
            const size_t lo = size_t(std::max(i - kSpreadWindow, 1)), hi = size_t(std::min(i + kSpreadWindow, n - 1)) + 1;
            const double count = knownSum[hi] - knownSum[lo];
            if (count < 1.0) continue;
            const double error = (noiseSum[hi] - noiseSum[lo]) / count;
            double value = lc[size_t(i)];
            for (int b = 0; b < 2; ++b) {
                const double v = (squareSum[b][hi] - squareSum[b][lo]) / double(hi - lo);
                const double g = v > 0.0 ? std::clamp(1.0 - bandGain[b] * error / v, 0.0, 1.0) : 1.0;
                value += g * band[b][size_t(i)];
            }
            out[c][size_t(i)] = value;
        }
    }
    for (int32_t i = 1; i < n; ++i) {
        r[i].X = static_cast<float>(out[0][size_t(i)]);
        r[i].Y = static_cast<float>(out[1][size_t(i)]);
        r[i].SinZ = static_cast<float>(std::sin(out[2][size_t(i)]));
        r[i].CosZ = static_cast<float>(std::cos(out[2][size_t(i)]));
        MotionToMatrix(r[i].Matrix, &r[i], F);
    }
}

// The records are left as they were when the work space cannot be had.
HRESULT DenoiseAnalysedMotion(const T_FrameMotion* A, T_FrameMotion* r, int32_t n, float F) {
    if (n < 3) return S_OK;
    try {
        DenoiseSeries(A, r, n, F);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT RebuildRealPath(SmoothWork& s, T_FrameMotion* r, float* inverses) {
    const int32_t n = s.n;
    const float F = s.F;
    const T_FrameMotion* A = s.gmp->AnalysedMotion->Records;
    T_FrameMotion* B = s.B;
    CleanAnalysedRecords(A, r, n, F);
    s.Keep(DenoiseAnalysedMotion(A, r, n, F));

    const bool shutter = s.conf->ShutterCompensation == 1;
    if (shutter) {
        for (int32_t i = 0; i < n; ++i) {
            float* inv = inverses + size_t(i) * 16;
            SetIdentity4x4(inv);
            Invert4x4(inv, r[i].Matrix);
        }
        s.Keep(ShutterPathCompensation(s.gmp, r, inverses, n, B));
    }
    for (int32_t i = 0; i < n; ++i) {
        float S[16];
        SetIdentity4x4(S);
        SetInverseReadoutShear4x4(S, F, A[i].ShutterX, A[i].ShutterY);
        Multiply4x4(r[i].Matrix, S, r[i].Matrix);
    }

    float M[16];
    SetIdentity4x4(M);
    if (n > 0) {
        SetNeutralMotion(&B[0]);
        SetIdentity4x4(B[0].Matrix);
    }
    for (int32_t i = 1; i < n; ++i) {
        Multiply4x4(M, r[i].Matrix, M);
        CopyMotion(&B[i], &B[i - 1]);
        ComposeMotion(&B[i], &r[i]);
        std::memcpy(B[i].Matrix, M, sizeof M);
    }
    if (shutter) ApplyShutterPath(B, r, n, RollingShutterPresence(A, n), F);
    for (int32_t i = 0; i < n; ++i) {
        Invert4x4(B[i].Matrix, B[i].Matrix);
        MatrixToMotion(&B[i], B[i].Matrix, F);
    }
    s.gmp->SmoothedFrameCount = n;
    s.gmp->SmoothMapHeight = s.gmp->MapHeight;
    return S_OK;
}

}  // namespace

void SetPathWorkAllocFault(int32_t nth) { gAllocFaultCountdown.store(nth > 0 ? nth : 0); }

void* PathWorkAlloc(uint64_t bytes) {
    int32_t countdown = gAllocFaultCountdown.load();
    while (countdown > 0) {
        if (gAllocFaultCountdown.compare_exchange_weak(countdown, countdown - 1)) {
            if (countdown == 1) return nullptr;
            break;
        }
    }
    return EngineAlloc(bytes, EngineAlloc_Zero);
}

int32_t SmoothKernelHalfWidth(float f) {
    if (f > 0.99f) return 0;
    int32_t h = static_cast<int32_t>(std::pow(std::max(f, 0.0f), 1.75f) * 654.0f + 0.5f);
    h |= 1;
    return std::clamp(h, 1, kMaxKernelHalfWidth);
}

int32_t MakeSmoothKernel(float f, float* weights) {
    const int32_t h = SmoothKernelHalfWidth(f);
    if (h == 0) return 0;
    const double b = std::pow(0.08, 1.0 / h);
    double sum = 0.0;
    for (int32_t k = -h; k <= h; ++k) {
        const double w = k == 0 ? 100.0 : 100.0 * std::pow(b, 2.0 * std::abs(k));
        weights[k + h] = static_cast<float>(w);
        sum += w;
    }
    for (int32_t k = 0; k <= 2 * h; ++k) weights[k] = static_cast<float>(weights[k] / sum);
    return h;
}

int32_t AnalysedFrameCount(const T_GlobalMotionPath* gmp) {
    if (!gmp || !gmp->AnalysedMotion) return 0;
    const int64_t analysed = int64_t(gmp->LastAnalysedFrame) + 1;
    return static_cast<int32_t>(std::clamp<int64_t>(analysed, 0, gmp->AnalysedMotion->Count));
}

void UpdateRecordFromTransform(T_FrameMotion* record, const MPathConf& conf, float F) {
    if (!conf.Comp.Zoom) record->Matrix[14] = 0.0f;
    if (!conf.Comp.Roll) RemoveRoll4x4(record->Matrix);
    if (!conf.XRotationCompensation) {
        record->SinX = 0.0f;
        record->CosX = 1.0f;
    }
    if (!conf.YRotationCompensation) {
        record->SinY = 0.0f;
        record->CosY = 1.0f;
    }
    MatrixToMotion(record, record->Matrix, F);
}

void LeadZoomRamp(T_FrameMotion* records, int32_t n, int32_t leadIn, int32_t leadOut) {
    const int32_t E = std::clamp(leadIn, 0, n);
    const int32_t F = std::clamp(leadOut, 0, n);
    for (int32_t i = 0; i < E; ++i) {
        float& z = records[i].FrameZoom;
        z = std::min(z, 1.0f + float(i) * (z - 1.0f) / float(E));
    }
    for (int32_t e = F; e >= 1; --e) {
        float& z = records[n - e].FrameZoom;
        z = std::min(z, 1.0f + float(e) * (z - 1.0f) / float(F));
    }
}

HRESULT SmoothCameraPath(const MPathConf& conf, T_GlobalMotionPath* gmp) {
    if (!gmp || !gmp->AnalysedMotion || !gmp->RealPath || !gmp->CameraPath) return E_POINTER;
    GmpConfRecords* kept = GetGmpConfRecords(gmp);
    if (!kept) return E_OUTOFMEMORY;
    const int32_t n = AnalysedFrameCount(gmp);
    const bool rebuild = n != gmp->SmoothedFrameCount || conf.ShutterCompensation != kept->Path.ShutterCompensation;
    const bool shutter = conf.ShutterCompensation == 1;

    // One work block: the kernel, the pass copy, six series and, for a rebuild, the cleaned
    // records and (for the shutter compensation) their inverse transforms.
    const uint64_t frames = uint64_t(std::max(n, 1));
    const uint64_t recordBytes = frames * sizeof(T_FrameMotion);
    const uint64_t bytes = kMaxKernelWeights * sizeof(float) + recordBytes + 6 * frames * sizeof(float) +
                           (rebuild ? recordBytes : 0) + (rebuild && shutter ? frames * 16 * sizeof(float) : 0);
    auto* block = static_cast<uint8_t*>(PathWorkAlloc(bytes));
    if (!block) return E_OUTOFMEMORY;

    SmoothWork s{};
    s.conf = &conf;
    s.gmp = gmp;
    s.n = n;
    s.F = static_cast<float>(gmp->MapHeight);
    s.B = gmp->RealPath->Records;
    s.C = gmp->CameraPath->Records;
    uint8_t* at = block;
    s.kernel = reinterpret_cast<float*>(at);
    at += kMaxKernelWeights * sizeof(float);
    s.W = reinterpret_cast<T_FrameMotion*>(at);
    at += recordBytes;
    float** series[6] = {&s.seriesX, &s.seriesY, &s.seriesA, &s.smoothX, &s.smoothY, &s.smoothA};
    for (float** p : series) {
        *p = reinterpret_cast<float*>(at);
        at += frames * sizeof(float);
    }
    T_FrameMotion* cleaned = rebuild ? reinterpret_cast<T_FrameMotion*>(at) : nullptr;
    if (rebuild) at += recordBytes;
    float* inverses = rebuild && shutter ? reinterpret_cast<float*>(at) : nullptr;

    // Border margins.
    float* margins = gmp->BorderMargins;
    if (conf.BorderViewScale > 0.000001f) {
        const float scale = conf.BorderViewScale / 5.0f;
        margins[0] = static_cast<float>(gmp->MapWidth) * scale;
        margins[1] = static_cast<float>(gmp->MapHeight) * scale;
        margins[2] = (conf.ZRotationFactor * 0.7f + 0.01f) * kPi * scale;
    } else {
        margins[0] = margins[1] = margins[2] = 0.0f;
    }

    if (rebuild) s.Keep(RebuildRealPath(s, cleaned, inverses));

    if (n > 0) {
        std::memcpy(static_cast<void*>(s.C), s.B, sizeof(T_FrameMotion) * size_t(n));
        if (n >= 2) {
            TranslationPass(s);
            RollPass(s);
            if (conf.XRotationCompensation) AxisRotationPass(s, conf.XRotationFactor, &T_FrameMotion::SinX, &T_FrameMotion::CosX);
            if (conf.YRotationCompensation) AxisRotationPass(s, conf.YRotationFactor, &T_FrameMotion::SinY, &T_FrameMotion::CosY);
            ZoomPass(s);
        }
        LeadLimits(s);
        if (n >= 2) {
            const int32_t D = DynamicWindow(conf);
            if (D > 0) DynamicCameraRefinement(s, D);
            if (margins[0] > 0.0f || margins[1] > 0.0f || margins[2] > 0.0f) BorderLimit(s);
        }
        UpdateAll(s);
    }
    EngineFree(block);

    // Border data and zoom.
    s.Keep(ProcessAllFrames(gmp, n));
    T_FrameMotion* C = s.C;
    if (conf.DynScaleFactor > 0.0001f) {
        s.Keep(SmoothZoomCurve(conf, C, n, conf.DynScaleFactor));
    } else {
        float zoom = 1.0f;
        for (int32_t i = 0; i < n; ++i) zoom = std::max(zoom, C[i].RequiredZoom);
        for (int32_t i = 0; i < n; ++i) C[i].FrameZoom = zoom;
    }
    if (gmp->LeadInFrames > 0 || gmp->LeadOutFrames > 0) {
        LeadZoomRamp(C, n, std::clamp(gmp->LeadInFrames, 0, std::max(n - 1, 0)),
                     std::clamp(gmp->LeadOutFrames, 0, std::max(n - 1, 0)));
    }

    // Zoom summary.
    float largest = 1.0f, smallest = 1000.0f;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        largest = std::max(largest, C[i].FrameZoom);
        smallest = std::min(smallest, C[i].FrameZoom);
        sum += C[i].FrameZoom;
    }
    gmp->ZoomSummary[0] = largest;
    gmp->ZoomSummary[1] = smallest;
    gmp->ZoomSummary[2] = n > 0 ? static_cast<float>(sum / n) : 0.0f;

    kept->Path = conf;
    gmp->Intrinsic[3] = gmp->Intrinsic[1];
    return s.failure;
}

}  // namespace Orvane::Quillane
