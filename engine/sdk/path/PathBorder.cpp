#include "sdk/path/PathBorder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include <opencv2/core.hpp>

#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "sdk/EngineBase.h"
#include "sdk/EnginePool.h"
#include "sdk/path/PathSmoothing.h"
#include "vision/RectifyMaps.h"
#include "vision/ShearRegression.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Keeps the first failure of a parallel step.
void KeepFirstFailure(std::atomic<int32_t>* first, HRESULT hr) {
    int32_t expected = 0;
    first->compare_exchange_strong(expected, hr);
}

// Runs one frame's or sample's work, reporting a failure at the step's location; the step
// goes on with the other items.
template <class Fn>
void RunReported(const char* step, std::atomic<int32_t>* firstFailure, Fn&& fn) {
    const SourceLocation where{"CameraGeometricPathSmoothing", __LINE__, step};
    try {
        fn();
    } catch (IException* e) {
        KeepFirstFailure(firstFailure, e->GetHResult());
        ReportException(&where, e);
        e->Release();
    } catch (const cv::Exception& e) {
        KeepFirstFailure(firstFailure, E_UNEXPECTED);
        ReportAt(DebugLevel_Error, where.file, where.line, step, "ocv-Excption\n %s\n", e.what());
    } catch (const std::bad_alloc&) {
        KeepFirstFailure(firstFailure, HandleOutOfMemory(where));
    }
}

// ---- Border data -------------------------------------------------------------------------------

// A source pixel through the frame matrix onto the target camera, without the shift.
cv::Point2f MapThroughFrameMatrix(const RenderEnv& env, const RenderFrameMatrix& frame, float u, float v) {
    const LensProfile& S = env.Source;
    const LensProfile& T = env.Target;
    const float x = static_cast<float>((u - S.cx) / S.fx);
    const float y = static_cast<float>((v - S.cy) / S.fy);
    const float* M = frame.M;
    const float px = M[0] * x + M[1] * y + M[2];
    const float py = M[3] * x + M[4] * y + M[5];
    const float pw = M[6] * x + M[7] * y + M[8];
    return {static_cast<float>(px / pw * T.fx + T.cx), static_cast<float>(py / pw * T.fy + T.cy)};
}

}  // namespace

float ReadoutOf(const T_FrameMotion& record) {
    float value;
    std::memcpy(&value, &record.Reserved2, sizeof value);
    return value;
}

void SetReadout(T_FrameMotion* record, float readout) { std::memcpy(&record->Reserved2, &readout, sizeof readout); }

void SetupFrameDataEnv(FrameDataEnv* env, const T_GlobalMotionPath* gmp) {
    const int32_t frameSize[2] = {gmp->MapWidth, gmp->MapHeight};
    const int32_t mediaSize[2] = {gmp->Media.Width, gmp->Media.Height};
    env->Valid = frameSize[0] > 0 && frameSize[1] > 0 && mediaSize[0] > 0 && mediaSize[1] > 0;
    const float aspect = gmp->Media.PixelAspect;
    env->PixelAspect = (aspect >= 0.1f && aspect <= 10.0f) ? aspect : 1.0f;
    if (!env->Valid) {
        env->RatioX = env->RatioY = 1.0f;
        return;
    }
    SetupGlobalRenderEnv(&env->Env, gmp->Intrinsic[0], gmp->Intrinsic[1], frameSize, mediaSize, 0, 0);
    env->RatioX = static_cast<float>(frameSize[0]) / static_cast<float>(mediaSize[0]);
    env->RatioY = static_cast<float>(frameSize[1]) / static_cast<float>(mediaSize[1]);
}

void CalcFisheyeFrameData(const FrameDataEnv& data, const T_GlobalMotionPath* gmp, T_FrameMotion* record) {
    if (!data.Valid) {
        std::memset(record->Corner, 0, sizeof record->Corner);
        record->RequiredZoom = 1.0f;
        return;
    }
    const RenderEnv& env = data.Env;
    const float W = static_cast<float>(env.Width);
    const float H = static_cast<float>(env.Height);
    RenderFrameMatrix frame;
    // The path object carries no extra roll of its own: the roll angle is 0.
    BuildFrameMatrix(&frame, env, gmp, *record, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);

    T_CornerOffset corner[4];
    float zoom;
    if (!env.HasDistortion) {
        const cv::Point2f points[4] = {{0.0f, 0.0f}, {W, 0.0f}, {W, H}, {0.0f, H}};
        for (int k = 0; k < 4; ++k) {
            const cv::Point2f mapped = MapThroughFrameMatrix(env, frame, points[k].x, points[k].y);
            corner[k] = {mapped.x - points[k].x, mapped.y - points[k].y};
        }
        // How far the source frame's edges reach into the target, shift included.
        const float mx = std::max({0.0f, corner[0].X + frame.Tx, corner[3].X + frame.Tx, -(corner[1].X + frame.Tx),
                                   -(corner[2].X + frame.Tx)});
        const float my = std::max({0.0f, corner[0].Y + frame.Ty, corner[1].Y + frame.Ty, -(corner[2].Y + frame.Ty),
                                   -(corner[3].Y + frame.Ty)});
        if (!(mx < W * 0.5f) || !(my < H * 0.5f)) {
            zoom = kImpossibleZoom;
        } else {
            zoom = std::max(W / (W - 2.0f * mx), H / (H - 2.0f * my));
        }
    } else {
        LensTransform transform;
        SetupRender(&transform, env, frame);
        // The points go from source to output pixels through the matrix as stored.
        float forward[9];
        if (InvertLU(forward, transform.matrix) < 0)
            ThrowAt(E_INVALIDARG, "RenderFrame", __LINE__, "SetupRender", "InvertLU");
        std::memcpy(transform.matrix, forward, sizeof forward);

        const float ix = W * 0.002f, iy = H * 0.002f;  // corner inset
        const float ex = W * 0.001f, ey = H * 0.001f;  // edge inset
        enum { TL, TR, BR, BL, T1, T2, T3, B1, B2, B3, LM, RM, kPoints };
        const cv::Point2f in[kPoints] = {{ix, iy},         {W - ix, iy},     {W - ix, H - iy}, {ix, H - iy},
                                         {W * 0.25f, ey},  {W * 0.5f, ey},   {W * 0.75f, ey},  {W * 0.25f, H - ey},
                                         {W * 0.5f, H - ey}, {W * 0.75f, H - ey}, {ex, H * 0.5f}, {W - ex, H * 0.5f}};
        cv::Point2f out[kPoints];
        uint8_t valid[kPoints];
        CalcFisheyeRectifyPoints(transform, in, out, valid, kPoints, false, true);
        float dl = 0.0f, dr = 0.0f, dt = 0.0f, db = 0.0f;
        const auto dx = [&](int k) { return out[k].x - in[k].x; };
        const auto dy = [&](int k) { return out[k].y - in[k].y; };
        for (int k : {TL, BL, LM}) {
            if (valid[k]) dl = std::max(dl, dx(k));
        }
        for (int k : {TR, BR, RM}) {
            if (valid[k]) dr = std::min(dr, dx(k));
        }
        for (int k : {TL, T1, T2, T3, TR}) {
            if (valid[k]) dt = std::max(dt, dy(k));
        }
        for (int k : {BL, B1, B2, B3, BR}) {
            if (valid[k]) db = std::min(db, dy(k));
        }
        if (!(std::max(-dr, dl) < W * 0.5f) || !(std::max(-db, dt) < H * 0.5f)) {
            zoom = kImpossibleZoom;
        } else {
            zoom = std::max({1.0f, W / (W - 2.0f * dl), H / (H - 2.0f * dt), W / (W + 2.0f * dr),
                             H / (H + 2.0f * db)});
        }
        for (int k = 0; k < 4; ++k) corner[k] = valid[k] ? T_CornerOffset{dx(k), dy(k)} : T_CornerOffset{0.0f, 0.0f};
    }

    // Back to analysis-map units.
    const float sx = data.RatioX / data.PixelAspect;
    const float sy = data.RatioY;
    for (int k = 0; k < 4; ++k) record->Corner[k] = {corner[k].X * sx, corner[k].Y * sy};
    record->X = frame.Tx * sx;
    record->Y = frame.Ty * sy;
    record->RequiredZoom = zoom;
}

HRESULT ProcessAllFrames(T_GlobalMotionPath* gmp, int32_t n) {
    if (!gmp || !gmp->CameraPath || n <= 0) return S_OK;
    std::atomic<int32_t> firstFailure{0};
    FrameDataEnv env;
    RunReported("ProcessAllFrames", &firstFailure, [&] { SetupFrameDataEnv(&env, gmp); });
    if (firstFailure.load() < 0) return firstFailure.load();
    T_FrameMotion* records = gmp->CameraPath->Records;
    const HRESULT hr = EngineParallelFor(
        n,
        [&](int32_t i) {
            RunReported("ProcessAllFrames", &firstFailure, [&] { CalcFisheyeFrameData(env, gmp, &records[i]); });
        },
        8, n < kFrameDataInlineFrames ? 1 : 0);
    if (hr < 0) KeepFirstFailure(&firstFailure, hr);
    return firstFailure.load();
}

// ---- Dynamic zoom ----------------------------------------------------------------------------------

ZoomCurveWindow GetZoomCurveWindow(float s, float r) {
    const float rest = 1.0f - s;
    const int32_t base = static_cast<int32_t>(rest * rest * 5000.0f * 3.0f) + 100;
    int32_t o = static_cast<int32_t>(static_cast<float>(base) * r / 60.0f);
    const int32_t u = o / 500 + 1;
    o = std::clamp(o / u, 2, 6000);
    return {o, u, o / 2};
}

HRESULT SmoothZoomCurve(const MPathConf& conf, T_FrameMotion* path, int32_t n, float dynScaleFactor) {
    if (n <= 0) return S_OK;
    const ZoomCurveWindow window = GetZoomCurveWindow(dynScaleFactor, conf.FrameRate);
    const int32_t o = window.Length, u = window.Step, h = window.HalfWidth;
    const int32_t sampleCount = (n + u - 1) / u;
    const int64_t total = int64_t(sampleCount) + 2 * int64_t(o);

    // Kernel (2h + 1), then per sample: requirement, working value, smoothed value, raise.
    const int64_t kernelLength = 2 * int64_t(h) + 1;
    auto* block = static_cast<float*>(PathWorkAlloc(uint64_t(kernelLength + 4 * total) * sizeof(float)));
    if (!block) return E_OUTOFMEMORY;
    float* g = block + h;  // g[-h .. h]
    float* q = block + kernelLength;
    float* v = q + total;
    float* m = v + total;
    float* e = m + total;

    double sum = 0.0;
    const double spread = 2.7 / h;
    for (int32_t k = -h; k <= h; ++k) {
        const double w = k == 0 ? 1.0 : std::exp(-double(k) * k * 0.5 * spread * spread);
        g[k] = static_cast<float>(w);
        sum += w;
    }
    double energy = 0.0;
    for (int32_t k = -h; k <= h; ++k) {
        g[k] = static_cast<float>(g[k] / sum);
        energy += double(g[k]) * g[k];
    }
    const float energyFactor = static_cast<float>(1.0 / energy);

    for (int32_t k = 0; k < sampleCount; ++k) {
        float need = 1.0f;
        const int32_t last = std::min<int64_t>(int64_t(k) * u + u, n - 1);
        for (int32_t i = k * u; i <= last; ++i) need = std::max(need, std::min(path[i].RequiredZoom, 2.0f));
        q[o + k] = need;
    }
    for (int32_t j = 0; j < o; ++j) {
        q[j] = q[o];
        q[o + sampleCount + j] = q[o + sampleCount - 1];
    }
    std::memcpy(v, q, sizeof(float) * size_t(total));

    const int32_t threads = total < kZoomCurveInlineSamples ? 1 : 0;
    const int32_t count = static_cast<int32_t>(total);
    std::atomic<int32_t> firstFailure{0};
    for (const float weight : {0.2f, 0.6f, 1.0f}) {
        HRESULT hr = EngineParallelFor(
            count,
            [&](int32_t j) {
                double s = 0.0;
                for (int32_t k = -h; k <= h; ++k) s += double(g[k]) * v[std::clamp(j + k, 0, count - 1)];
                m[j] = static_cast<float>(s);
                e[j] = 0.0f;
            },
            64, threads);
        if (hr >= 0) {
            hr = EngineParallelFor(
                count,
                [&](int32_t j) {
                    if (!(q[j] > m[j])) return;
                    const float deficit = energyFactor * (q[j] - m[j]) * weight;
                    for (int32_t k = -h; k <= h; ++k) {
                        const int32_t at = j + k;
                        if (at < 0 || at >= count) continue;
                        const float raise = deficit * g[k];
                        std::atomic_ref<float> target(e[at]);
                        float seen = target.load(std::memory_order_relaxed);
                        while (seen < raise && !target.compare_exchange_weak(seen, raise, std::memory_order_relaxed)) {
                        }
                    }
                },
                64, threads);
        }
        if (hr < 0) {
            KeepFirstFailure(&firstFailure, hr);
            break;
        }
        for (int32_t j = 0; j < count; ++j) v[j] += e[j];
    }
    if (firstFailure.load() >= 0) {
        for (int32_t i = 0; i < n; ++i) {
            const int32_t j = o + i / u;
            path[i].FrameZoom = m[j] + e[j];
        }
    }
    EngineFree(block);
    return firstFailure.load();
}

// ---- Rolling-shutter compensation ----------------------------------------------------------------

namespace {

constexpr float kShearK = -0.5f;
constexpr int32_t kShutterIterations = 60;
constexpr int32_t kShutterMinIterations = 15;
constexpr int32_t kReadoutWindow = 120;
constexpr int32_t kReadoutHalfWindow = 60;
// Pairs of analysed frames below which the footage cannot tell whether it has a rolling
// shutter; the t statistic of the shear's dependence on the change of motion at which the
// compensation starts to count, and the span to its full count.
constexpr int32_t kPresenceMinPairs = 8;
constexpr double kPresenceT0 = 3.0;
constexpr double kPresenceTSpan = 3.0;

const cv::Point2f kReferencePoints[4] = {{-100.0f, -100.0f}, {100.0f, -100.0f}, {100.0f, 100.0f}, {-100.0f, 100.0f}};

struct Drift {
    float X;
    float Y;
};

// A readout shear with its translation (S), and an inverse one (IS).
void ShearTranslation(float* M, float readout, Drift d) {
    SetIdentity4x4(M);
    SetReadoutShearTranslation4x4(M, readout, d.X, d.Y, kShearK);
}

void InverseShearTranslation(float* M, float readout, Drift d) {
    SetIdentity4x4(M);
    SetInverseReadoutShearTranslation4x4(M, readout, d.X, d.Y, kShearK);
}

// The squared displacements of the reference points under a x b x c (a applied first).
float ChainDisplacement2(const float* a, const float* b, const float* c) {
    float total = 0.0f;
    for (const cv::Point2f& p : kReferencePoints) {
        float x, y;
        TransformPoint2D(a, p.x, p.y, &x, &y);
        TransformPoint2D(b, x, y, &x, &y);
        TransformPoint2D(c, x, y, &x, &y);
        const float dx = x - p.x, dy = y - p.y;
        total += dx * dx + dy * dy;
    }
    return total;
}

// Moves value by step while the cost improves; a worse trial reverses and halves the step.
// Ends when |step| is at most minStep or after maxTrials trials; answers the best cost.
template <class Cost>
float LineSearch(float* value, float step, float minStep, int32_t maxTrials, Cost&& cost) {
    float best = cost(*value);
    for (int32_t trial = 0; trial < maxTrials && std::fabs(step) > minStep; ++trial) {
        const float candidate = *value + step;
        const float c = cost(candidate);
        if (c < best) {
            *value = candidate;
            best = c;
        } else {
            step *= -0.5f;
        }
    }
    return best;
}

// The drift's line search ends at steps of 0.1, which on a nearly still camera leaves each
// frame's drift off by several hundredths and shakes the picture from frame to frame; each
// search is finished on the parabola through the costs this far either side of its result.
constexpr float kDriftRefineStep = 0.05f;

// Moves value to the vertex of the parabola through the costs at value - h, value and value + h
// (at most h away) when the cost there is lower; answers the best cost.
template <class Cost>
float ParabolaRefine(float* value, float h, Cost&& cost) {
    const float c0 = cost(*value), below = cost(*value - h), above = cost(*value + h);
    const float curvature = below - 2.0f * c0 + above;
    if (!(curvature > 0.0f)) return c0;
    const float candidate = *value + std::clamp(0.5f * h * (below - above) / curvature, -h, h);
    const float c = cost(candidate);
    if (!(c < c0)) return c0;
    *value = candidate;
    return c;
}

struct ShutterState {
    int32_t n;
    float mapHeight;
    const float* inverses;  // 16 per frame
    float* readout;
    Drift* drift;
    float* cost;
    // Results of one parallel step, committed afterwards.
    float* nextReadout;
    Drift* nextDrift;
    float* nextCost;

    const float* Inverse(int32_t i) const { return inverses + size_t(i) * 16; }
};

// The best drift of frame j against its neighbours (frame j - 1 and j + 1).
void ShutterDriftSearch(const ShutterState& st, int32_t j) {
    const int32_t i = j - 1;
    const Drift di = i == 0 ? Drift{0.0f, 0.0f} : st.drift[i];
    const bool hasNext = i + 2 < st.n;
    const float nextReadout = hasNext ? st.readout[i + 2] : st.readout[j];
    const Drift nextDrift = hasNext ? st.drift[i + 2] : Drift{0.0f, 0.0f};

    float inverseShearI[16], shearNext[16];
    InverseShearTranslation(inverseShearI, st.readout[i], di);
    ShearTranslation(shearNext, nextReadout, nextDrift);
    const auto cost = [&](float x, float y) {
        float shearJ[16], inverseShearJ[16];
        ShearTranslation(shearJ, st.readout[j], {x, y});
        InverseShearTranslation(inverseShearJ, st.readout[j], {x, y});
        return ChainDisplacement2(shearJ, inverseShearI, st.Inverse(i)) +
               ChainDisplacement2(shearNext, inverseShearJ, st.Inverse(j));
    };

    float x = st.drift[j].X * 0.5f, y = st.drift[j].Y * 0.5f;
    float total = 0.0f;
    for (int round = 0; round < 2; ++round) {
        const auto alongY = [&](float t) { return cost(x, t); };
        LineSearch(&y, 1.0f, 0.1f, 100, alongY);
        ParabolaRefine(&y, kDriftRefineStep, alongY);
        const auto alongX = [&](float t) { return cost(t, y); };
        LineSearch(&x, 1.0f, 0.1f, 100, alongX);
        total += ParabolaRefine(&x, kDriftRefineStep, alongX);
    }
    st.nextDrift[j] = {x, y};
    st.nextCost[j] = total;
}

float ReadoutWindowWeight(int32_t frame, int32_t centre) {
    const float d = static_cast<float>(frame - centre) / kReadoutHalfWindow;
    return std::exp(-2.0f * d * d);
}

// The best common readout of the frames [first, end) of a window centred on centre;
// answers it in nextReadout[first].
void ShutterReadoutSearch(const ShutterState& st, int32_t first, int32_t end, int32_t centre) {
    const auto blend = [&](int32_t k, float b) {
        return st.readout[k] + ReadoutWindowWeight(k, centre) * (b - st.readout[k]);
    };
    const float penaltyScale = 360.0f / st.mapHeight;
    const auto cost = [&](float b) {
        double sum = 0.0;
        int32_t pairs = 0;
        for (int32_t m = first; m < end && m + 1 < st.n; ++m) {
            const bool firstPair = m == 0;
            float shear[16], inverseShear[16];
            ShearTranslation(shear, blend(m + 1, b), firstPair ? Drift{0.0f, 0.0f} : st.drift[m + 1]);
            InverseShearTranslation(inverseShear, blend(m, b), firstPair ? Drift{0.0f, 0.0f} : st.drift[m]);
            sum += std::sqrt(ChainDisplacement2(shear, inverseShear, st.Inverse(m)));
            ++pairs;
        }
        const double mean = pairs ? sum / pairs : 0.0;
        return static_cast<float>(mean * (std::log10(penaltyScale * b) + 1.0));
    };
    float b = st.readout[std::clamp(centre, first, end - 1)];
    LineSearch(&b, 16.0f, 1.0f, 49, cost);
    st.nextReadout[first] = b;
}

}  // namespace

HRESULT ShutterPathCompensation(T_GlobalMotionPath* gmp, T_FrameMotion* work, const float* inverses, int32_t n,
                                T_FrameMotion* realPath) {
    if (n <= 0) return S_OK;
    const float F = static_cast<float>(gmp->MapHeight);
    gmp->SmoothMapHeight = gmp->MapHeight;

    const uint64_t perFrame = 3 * sizeof(float) + 2 * sizeof(Drift);
    auto* block = static_cast<uint8_t*>(PathWorkAlloc(perFrame * uint64_t(n)));
    if (!block) return E_OUTOFMEMORY;
    ShutterState st{};
    st.n = n;
    st.mapHeight = F;
    st.inverses = inverses;
    st.drift = reinterpret_cast<Drift*>(block);
    st.nextDrift = st.drift + n;
    st.readout = reinterpret_cast<float*>(st.nextDrift + n);
    st.nextReadout = st.readout + n;
    st.cost = st.nextReadout + n;
    st.nextCost = st.cost;  // the alignment costs are only written by the drift search

    for (int32_t i = 0; i < n; ++i) {
        st.readout[i] = F;
        st.drift[i] = {work[i].X, work[i].Y};
        st.cost[i] = 0.0f;
    }

    const int32_t threads = n <= kSmoothInlineFrames ? 1 : 0;
    std::atomic<int32_t> firstFailure{0};
    const auto keep = [&](HRESULT hr) {
        if (hr < 0) KeepFirstFailure(&firstFailure, hr);
        return hr >= 0;
    };
    for (int32_t iteration = 0; iteration < kShutterIterations; ++iteration) {
        bool changed = false;
        std::memcpy(st.nextDrift, st.drift, sizeof(Drift) * size_t(n));
        if (!keep(EngineParallelFor(n - 1, [&](int32_t k) { ShutterDriftSearch(st, k + 1); }, 1, threads))) break;
        for (int32_t j = 1; j < n; ++j) {
            if (std::fabs(st.nextDrift[j].X - st.drift[j].X) > 0.05f ||
                std::fabs(st.nextDrift[j].Y - st.drift[j].Y) > 0.05f) {
                changed = true;
            }
        }
        std::memcpy(st.drift, st.nextDrift, sizeof(Drift) * size_t(n));

        if (iteration >= 2) {
            if (iteration >= 10 && iteration <= 19 && n > 1) {
                double squares = 0.0;
                for (int32_t j = 1; j < n; ++j) squares += double(st.cost[j]) * st.cost[j];
                const float limit = std::max(3.0f * static_cast<float>(std::sqrt(squares / (n - 1))), 2500.0f);
                for (int32_t j = 1; j < n; ++j) {
                    if (st.cost[j] > limit) st.drift[j] = {0.0f, 0.0f};
                }
            }

            // Windows of kReadoutWindow frames, their starts moved by 30 frames per iteration.
            int32_t start = (iteration % 4) * 30 - 1;
            while (start > 0) start -= kReadoutWindow;
            const int32_t windows = (n - 1 - start + kReadoutWindow - 1) / kReadoutWindow;
            const auto windowFirst = [&](int32_t w) { return std::max(start + w * kReadoutWindow, 0); };
            const auto windowEnd = [&](int32_t w) { return std::min(start + (w + 1) * kReadoutWindow, n - 1); };
            if (windows > 0) {
                if (!keep(EngineParallelFor(
                        windows,
                        [&](int32_t w) {
                            const int32_t first = windowFirst(w), end = windowEnd(w);
                            if (first < end) {
                                ShutterReadoutSearch(st, first, end, start + w * kReadoutWindow + kReadoutHalfWindow);
                            }
                        },
                        1, threads))) {
                    break;
                }
                for (int32_t w = 0; w < windows; ++w) {
                    const int32_t first = windowFirst(w), end = windowEnd(w);
                    const int32_t centre = start + w * kReadoutWindow + kReadoutHalfWindow;
                    if (first >= end) continue;
                    const float b = st.nextReadout[first];
                    for (int32_t m = first; m < end; ++m) {
                        st.readout[m] += ReadoutWindowWeight(m, centre) * (b - st.readout[m]);
                    }
                }
            }

            // Each readout becomes the weighted mean around it, at least the map height.
            if (!keep(EngineParallelFor(
                    n,
                    [&](int32_t i) {
                        double sum = 0.0, weights = 0.0;
                        for (int32_t d = -kReadoutHalfWindow; d <= kReadoutHalfWindow; ++d) {
                            const int32_t k = i + d;
                            if (k < 0 || k >= n) continue;
                            const double t = double(d) / kReadoutHalfWindow;
                            const double w = std::exp(-4.0 * t * t);
                            sum += w * st.readout[k];
                            weights += w;
                        }
                        st.nextReadout[i] = std::max(F, static_cast<float>(sum / weights));
                    },
                    16, threads))) {
                break;
            }
            for (int32_t i = 0; i < n; ++i) {
                if (std::fabs(st.nextReadout[i] - st.readout[i]) > 0.1f) changed = true;
                st.readout[i] = st.nextReadout[i];
            }
        }
        if (iteration + 1 >= kShutterMinIterations && !changed) break;
    }

    for (int32_t i = 0; i < n; ++i) {
        work[i].ShutterX = st.drift[i].X;
        work[i].ShutterY = st.drift[i].Y;
        work[i].Reserved3 = st.cost[i];
        SetReadout(&work[i], st.readout[i]);
        SetReadout(&realPath[i], st.readout[i]);
    }
    EngineFree(block);
    return firstFailure.load();
}

float RollingShutterPresence(const T_FrameMotion* analysed, int32_t n) {
    // Each fit's shear (x and y alike) against the motion into its frame and that motion's
    // change from the frame before.
    const auto known = [&](int32_t i) { return analysed[i].Measured == 1 && analysed[i].PointCount > 0; };
    CShearRegression regression;
    for (int32_t i = 2; i < n; ++i) {
        if (!known(i) || !known(i - 1)) continue;
        const double motion[2] = {analysed[i].X, analysed[i].Y};
        const double before[2] = {analysed[i - 1].X, analysed[i - 1].Y};
        const double shear[2] = {analysed[i].ShutterX, analysed[i].ShutterY};
        for (int32_t k = 0; k < 2; ++k) regression.Add(motion[k], motion[k] - before[k], shear[k]);
    }
    CShearRegression::Fit fit;
    if (!regression.Solve(2 * kPresenceMinPairs, &fit)) return 1.0f;
    if (!(fit.change > 0.0)) return 0.0f;
    if (!(fit.changeError > 0.0)) return 1.0f;
    // The change's coefficient in units of its standard error: a few units tell a rolling
    // shutter from chance.
    return static_cast<float>(std::clamp((fit.change / fit.changeError - kPresenceT0) / kPresenceTSpan, 0.0, 1.0));
}

namespace {

// How far frame i's rows may drift along one axis, in the drift's units (over the readout value
// R of rows; F the map height): the rows are read within one frame period, so they move at most
// as far as the camera in the period before the frame and in the one after it, and with it.
// The drift search spreads a jerk of the camera over the frames around it, whose rows were read
// before or after it.
float DriftLimit(const T_FrameMotion* work, int32_t n, int32_t i, float T_FrameMotion::*axis, float R, float F) {
    float motion = work[i].*axis;
    if (i + 1 < n) {
        const float after = work[i + 1].*axis;
        motion = (motion > 0.0f) != (after > 0.0f) ? 0.0f : (std::fabs(after) < std::fabs(motion) ? after : motion);
    }
    return F > 0.0f ? motion * R / F : 0.0f;
}

// The drift kept between 0 and the limit.
float LimitDrift(float drift, float limit) {
    return limit >= 0.0f ? std::clamp(drift, 0.0f, limit) : std::clamp(drift, limit, 0.0f);
}

}  // namespace

void ApplyShutterPath(T_FrameMotion* realPath, const T_FrameMotion* work, int32_t n, float presence, float F) {
    for (int32_t i = 0; i < n; ++i) {
        const float c = work[i].Reserved3;
        const float t = presence * std::min(2.0f * std::exp(-c * c * 1.6666667e-7f), 1.0f);
        if (t == 0.0f) continue;
        const float R = ReadoutOf(realPath[i]);
        const float x = LimitDrift(work[i].ShutterX, DriftLimit(work, n, i, &T_FrameMotion::X, R, F));
        const float y = LimitDrift(work[i].ShutterY, DriftLimit(work, n, i, &T_FrameMotion::Y, R, F));
        float shear[16];
        SetIdentity4x4(shear);
        SetReadoutShear4x4(shear, R, t * x, t * y);
        Multiply4x4(realPath[i].Matrix, shear, realPath[i].Matrix);
    }
}

}  // namespace Orvane::Quillane
