// The CMOS shutter-speed search: the readout speed at which the row-time-corrected points of
// two consecutive frame pairs fit one similarity motion best, per block of frames.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "rollingshutter/OpticalFeature.h"
#include "rollingshutter/RowTrajectory.h"
#include "runtime/DebugOutput.h"
#include "runtime/Exception.h"
#include "runtime/System.h"
#include "vision/ShearRegression.h"
#include "vision/TrackedPoints.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

constexpr const char* kFindName = "CmosFindSensorShutterSpeed";
// Golden-section steps of the readout refinement: its bracket shrinks to 0.618^n.
constexpr int32_t kRefineSteps = 14;
// A stiffer trajectory than the correction's: a wrong readout bends it at every frame's start,
// which the stiffness makes cost more.
constexpr double kReadoutSmoothness = 100.0;
// The check of a found readout against how the frame pairs shear: rows it needs (two per pair)
// and how many standard errors below the readout's shear rule it out.
constexpr int32_t kEvidenceMinRows = 16;
// Three standard errors, so a noisy shear estimate alone seldom throws a readout away.
constexpr double kEvidenceSigmas = 3.0;
// Points of one frame pair the readout's fit takes at most (evenly spread over the list).
constexpr size_t kReadoutPairPoints = 200;

void TraceAbort() {
    TESSARY_TRACE(DebugLevel_Trace, "Abort %s ThreadID:%lld\n", kFindName,
                  static_cast<long long>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
}

// A null status means the work cannot be cancelled; any negative status counts as an abort.
bool Aborted(ITaskStatus* status) { return status && status->GetStatus() < 0; }

// The stored list of t, or null; no insertion, no lock (the dictionaries are only read).
const PointList* Lookup(PointDictionary* d, const MediaTime& t) { return d ? d->Find(t) : nullptr; }

// Moves the points of the odd-row field onto the even-row field's row grid: for each time
// code t the reference list lies at t, the previous list one field earlier, the next one later.
void AlignFieldRows(const std::vector<MediaTime>& times, PointDictionary* dictionaries[3],
                    const ShutterFieldRows& fields) {
    // A zero shift means there is no field offset to take out, and the lists stay as they are.
    if (fields.shift == 0.0f) return;
    // The order must match the dictionaries array the caller passes: the previous list holds
    // points seen one frame before t, the next list points seen one frame after.
    static const int64_t kOffsets[3] = {0, -1, 1};  // reference, previous, next
    for (const MediaTime& t : times) {
        if (t.TicksPerFrame == 0) continue;
        // Floor division. C++ truncates towards zero, so -1500 ticks at 1000 per frame would give
        // -1; the negative remainder lowers it to -2 and keeps the parity alternating across time
        // zero.
        int64_t index = t.Ticks / t.TicksPerFrame;
        if (t.Ticks % t.TicksPerFrame < 0) --index;
        for (int32_t d = 0; d < 3; ++d) {
            // The parity is that of the frame the points were seen in, not of t. With
            // oddRowsParity 1 and index 4 the reference list stays, while the lists of frames 3
            // and 5 are shifted.
            if (((index + kOffsets[d]) & 1) != (fields.oddRowsParity & 1)) continue;
            std::lock_guard<PointDictionary> guard(*dictionaries[d]);
            if (PointList* points = dictionaries[d]->Find(t)) {
                // The shift is made in place, so a second call on the same dictionaries would
                // shift the points twice.
                for (cv::Point2f& p : *points) p.y += fields.shift;
            }
        }
    }
}

double Seconds(const MediaTime& t) {
    return t.TicksPerSecond == 0 ? 0.0 : static_cast<double>(t.Ticks) / static_cast<double>(t.TicksPerSecond);
}

}  // namespace

// ---- Geometry ----

void ShutterCorrectPoints(const PointList& earlier, const PointList& later, PointList& out, float x, float H) {
    // Points pair by index, and the surplus of the longer list is dropped. Each pair is taken as
    // moving in a straight line between its two capture times, x P.y / H and 1 + x Q.y / H frame
    // periods, and is placed on that line at one common instant.
    const size_t n = std::min(earlier.size(), later.size());
    out.resize(n);
    // The common instant is 1.1 frame periods after the earlier frame's start. Using the same
    // offset for both pairs of a triple leaves their corrected points exactly one frame period
    // apart.
    const float c = 1.1f * H;
    for (size_t i = 0; i < n; ++i) {
        const cv::Point2f P = earlier[i], Q = later[i];
        // The time between the two captures, times H. It stays above zero while a point moves up
        // by less than H / x rows.
        const float D = H + x * (Q.y - P.y);
        out[i].x = (P.x * (H - c) + Q.x * c + (P.x * x * Q.y - Q.x * x * P.y)) / D;
        // The x terms of the line above cancel for y. With H 1000, x 0.5, P.y 100 and Q.y 110, D
        // is 1005 and the row comes out as (-10000 + 121000) / 1005, about 110.45.
        out[i].y = (P.y * (H - c) + Q.y * c) / D;
    }
}

PointSetMotion FitPointSetMotion(const cv::Point2f* a, const cv::Point2f* b, int32_t count, int32_t flags) {
    // Null or empty input gives the identity with the last member false; one point can only give a
    // translation, which counts as a valid fit.
    if (count <= 0 || !a || !b) return {0, 0, 1, 1, 0, false};
    if (count == 1) return {double(b[0].x) - a[0].x, double(b[0].y) - a[0].y, 1, 1, 0, true};
    const double n = count;
    double max = 0, may = 0, mbx = 0, mby = 0;
    for (int32_t i = 0; i < count; ++i) {
        max += a[i].x;
        may += a[i].y;
        mbx += b[i].x;
        mby += b[i].y;
    }
    max /= n;
    may /= n;
    mbx /= n;
    mby /= n;
    double tx = mbx - max, ty = mby - may;
    double sn = 0.0, cs = 1.0, angle = 0.0;
    if (flags & kFitRotation) {
        double cross = 0.0, norm = 0.0;
        for (int32_t i = 0; i < count; ++i) {
            const double ax = a[i].x - max, ay = a[i].y - may, bx = b[i].x - mbx, by = b[i].y - mby;
            // Cross products over products of lengths give a mean sine of the turn in which points
            // far from the mean weigh more.
            cross += ax * by - ay * bx;
            norm += std::sqrt((ax * ax + ay * ay) * (bx * bx + by * by));
        }
        // When the points of either set all coincide there is no direction to compare, and the
        // angle stays zero.
        if (norm > 1e-18) {
            // The clamp keeps rounding from pushing the sine past 1, which would make the root
            // below NaN. Taking the positive root limits the angle to a quarter turn either way.
            sn = std::clamp(cross / norm, -1.0, 1.0);
            cs = std::sqrt(1.0 - sn * sn);
            angle = std::atan2(sn, cs);
            // The turn is about the origin, so the translation is rewritten to keep the mean of a
            // landing on the mean of b.
            tx += sn * may + (1.0 - cs) * max;
            ty += (1.0 - cs) * may - sn * max;
        }
    }
    double s = 1.0;
    if (flags & kFitScale) {
        // Spreads about the means: the ratio of the rotated source's spread to the target's.
        double num = 0.0, den = 0.0;
        for (int32_t i = 0; i < count; ++i) {
            const double ax = a[i].x - max, ay = a[i].y - may;
            const double rx = ax * cs - ay * sn, ry = ax * sn + ay * cs;
            const double bx = b[i].x - mbx, by = b[i].y - mby;
            num += bx * bx + by * by;
            den += rx * rx + ry * ry;
        }
        if (den > 1e-18 && num > 1e-18) {
            // Target spread over source spread: targets twice as far from their mean give num /
            // den = 4 and a scale of 2.
            s = std::sqrt(num / den);
            // Scaling about the origin moves the mean as well, so the translation is worked out
            // anew from the means rather than corrected.
            tx = mbx - s * (max * cs - may * sn);
            ty = mby - s * (max * sn + may * cs);
        }
    }
    return {tx, ty, s, s, angle, true};
}

// ---- Cost and search ----

float ShutterSpeedCost(const ShutterSearchInput& input, const std::vector<MediaTime>& samples, float speed,
                       PointList work[2]) {
    if (samples.empty()) return 0.0f;
    // The readout in frame periods: speed 2 reads the frame in half a period.
    const float x = 1.0f / speed;
    double sum = 0.0;
    for (const MediaTime& t : samples) {
        const PointList* P = Lookup(input.previous, t);
        // A sample without previous points adds nothing to the sum but still counts in the divisor
        // at the end.
        if (!P || P->empty()) continue;
        const PointList* R = Lookup(input.reference, t);
        if (!R || R->empty()) {
            sum += 1e-5;
            continue;
        }
        const PointList* N = Lookup(input.next, t);
        static const PointList kEmpty;
        // Both calls share the reference points, so entry j of the two work lists is the same
        // feature one frame period apart. At the right speed one similarity should carry the first
        // list onto the second.
        ShutterCorrectPoints(*P, *R, work[0], x, input.H);
        // Without a next list the second result is empty, m becomes 0 and the sample adds only the
        // small floor.
        ShutterCorrectPoints(*R, N ? *N : kEmpty, work[1], x, input.H);
        const int32_t m = static_cast<int32_t>(std::min(work[0].size(), work[1].size()));
        double e = 0.0;
        if (m > 0) {
            const PointSetMotion f = FitPointSetMotion(work[0].data(), work[1].data(), m, 7);
            const double cs = std::cos(f.angle), sn = std::sin(f.angle);
            for (int32_t j = 0; j < m; ++j) {
                const cv::Point2f p = work[0][static_cast<size_t>(j)], q = work[1][static_cast<size_t>(j)];
                const double fx = f.sx * (p.x * cs - p.y * sn) + f.tx;
                const double fy = f.sy * (p.x * sn + p.y * cs) + f.ty;
                e += (fx - q.x) * (fx - q.x) + (fy - q.y) * (fy - q.y);
            }
            e /= m;
        }
        // The root mean square miss in pixels. The floor keeps the sample's cost above zero, which
        // matters because the descent's step length grows with the root of the cost.
        sum += std::sqrt(e) + 1e-5;
    }
    return static_cast<float>(sum / static_cast<double>(samples.size()));
}

std::vector<MediaTime> ShutterSampleList(const ShutterSearchInput& input, const std::vector<MediaTime>& times,
                                         int32_t centre, int32_t window) {
    std::vector<MediaTime> samples;
    const int64_t n = static_cast<int64_t>(times.size());
    // The target is twice the window. With window 4 and centre 10, all frames usable, the list is
    // 10, 10, 9, 11, 8, 12, 7, 13: nearest first, not in time order, and with the centre counted
    // twice.
    const size_t wanted = static_cast<size_t>(std::max(window, 0)) * 2;
    auto qualifies = [&](int64_t index) {
        if (index < 0 || index >= n) return false;
        const PointList* R = Lookup(input.reference, times[static_cast<size_t>(index)]);
        return R && !R->empty();
    };
    // The walk goes up to 8 windows out to replace frames without reference points, then settles
    // for what it has, possibly nothing.
    for (int64_t k = 0; k <= 8 * static_cast<int64_t>(window); ++k) {
        if (qualifies(centre - k)) samples.push_back(times[static_cast<size_t>(centre - k)]);
        if (qualifies(centre + k)) samples.push_back(times[static_cast<size_t>(centre + k)]);
        if (samples.size() >= wanted) break;
    }
    return samples;
}

float SearchShutterSpeed(const std::function<float(float)>& cost) {
    constexpr int32_t N = 8;
    constexpr float kProbeDivisor = 1.5f * N;
    // g scales the step and q the probe distance; both are halved as the search closes in.
    float g = 2.0f, q = 0.6f;
    // The descent starts at the slowest speed it allows, a readout lasting a whole frame period.
    float bestCost = cost(1.0f);
    float pos = 1.0f, best = 1.0f, prevCost = bestCost;
    int32_t prevSign = 0, flips = 0;
    for (int32_t i = 0; i < N; ++i) {
        // The probe distance shrinks with each round: 0.6 in the first, 0.25 in the eighth if q is
        // not halved.
        const float d = (kProbeDivisor - static_cast<float>(i)) * q / kProbeDivisor;
        const float c1 = cost(pos + d);
        const float dy = c1 - prevCost;
        // The squared cosine of the slope shortens the step where the cost is steep, so a sharp
        // wall does not throw the search far away.
        const float cosA = d / std::sqrt(d * d + dy * dy);
        const int32_t sign = dy > 0.0f ? 1 : (dy < 0.0f ? -1 : 0);
        // A slope of the opposite sign means the last step jumped over a minimum, so the steps are
        // halved.
        const bool flip = i > 0 && prevSign * sign < 0;
        if (flip) g /= 2.0f;
        // Moves against the slope. At speed 1 with cost 0.5 and a nearly flat falling slope, the
        // root is 2 and g is 2, giving a step of about 4.
        const float np = pos - std::sqrt(prevCost * pos * 8.0f) * cosA * cosA * g * static_cast<float>(sign);
        const float next = std::max(np, 1.0f);
        if (np < 1.0f) q /= 2.0f;
        const float c2 = cost(next);
        // Counts the signs that the minimum is enclosed: a slope reversal, or a push against the
        // lower limit of 1.
        flips += (np < 1.0f ? 1 : 0) + (flip ? 1 : 0);
        // Probes and steps both compete for the best, so the answer is the cheapest speed
        // evaluated, not the last one.
        if (c1 < bestCost) {
            best = pos + d;
            bestCost = c1;
        }
        if (c2 < bestCost) {
            best = next;
            bestCost = c2;
        }
        // prevCost is still the cost at the start of this round. The search stops early only from
        // the fifth round on and only once a minimum has been enclosed.
        if (i > 3 && flips > 0 && std::fabs(prevCost - c2) < 0.0005f) break;
        prevSign = sign;
        prevCost = c2;
        pos = next;
    }
    // Without any flip the cost only kept falling towards faster readouts, so no finite speed was
    // measured.
    return flips > 0 ? best : kUnbracketedShutterSpeed;
}

float RowTrajectoryCost(const ShutterSearchInput& input, const std::vector<MediaTime>& samples, float readout) {
    // The sample list holds the centre twice and runs outwards. Sorting and removing duplicates
    // keeps a pair from counting twice and makes the first entry the earliest frame, from which
    // times are counted.
    std::vector<MediaTime> times = samples;
    std::sort(times.begin(), times.end(), MediaTimeLess{});
    times.erase(std::unique(times.begin(), times.end(),
                            [](const MediaTime& a, const MediaTime& b) { return !MediaTimeLess{}(a, b); }),
                times.end());
    // A negative result means that no cost could be had; RefineShutterSpeed tests for it.
    if (times.empty() || times.front().TicksPerFrame <= 0 || !(input.H > 0.0f)) return -1.0f;
    const MediaTime& origin = times.front();
    std::vector<RowObservation> observations;
    auto add = [&](int64_t k0, const PointList& from, int64_t k1, const PointList* to) {
        if (!to) return;
        const size_t count = std::min(from.size(), to->size());
        // Rounded up so that the limit holds: 450 points give a stride of 3 and 150 observations.
        const size_t stride = (count + kReadoutPairPoints - 1) / kReadoutPairPoints;
        for (size_t i = 0; i < count; i += std::max<size_t>(stride, 1)) {
            const cv::Point2f a = from[i], b = (*to)[i];
            // Each end gets its own row's capture time. With readout 0.8 and H 1080, row 540 of
            // frame 3 is seen at 3.4.
            observations.push_back({a, b, static_cast<double>(k0) + readout * a.y / input.H,
                                    static_cast<double>(k1) + readout * b.y / input.H});
        }
    };
    int64_t last = 0;
    for (const MediaTime& t : times) {
        const PointList* R = Lookup(input.reference, t);
        if (!R || R->empty()) continue;
        const int64_t k = (t.Ticks - origin.Ticks) / origin.TicksPerFrame;
        add(k, *R, k + 1, Lookup(input.next, t));
        add(k, *R, k - 1, Lookup(input.previous, t));
        // The times are sorted, so this ends as the latest frame that has points.
        last = k;
    }
    RowTrajectory trajectory;
    double objective = 0.0;
    RowTrajectorySettings settings;
    settings.smoothness = kReadoutSmoothness;
    // The span starts at -1 for the first frame's previous points. The last frame's next points
    // lie in frame last + 1, whose readout of at most one period ends by last + 2.
    if (!FitRowTrajectory(observations, -1.0, static_cast<double>(last) + 2.0, settings, &trajectory, &objective))
        return -1.0f;
    return static_cast<float>(std::sqrt(objective));
}

float RefineShutterSpeed(const ShutterSearchInput& input, const std::vector<MediaTime>& samples, float speed) {
    // Golden-section search of the readout around the descent's, below a whole frame period.
    constexpr double kRatio = 0.6180339887498949;
    // The bracket is 0.7 to 1.4 times the descent's readout. Speed 1.25 means readout 0.8, so the
    // bracket is 0.56 to 1.0, the upper end cut from 1.12.
    double lo = 0.7 / speed, hi = std::min(1.4 / speed, 1.0);
    // A speed that is not positive, or so slow that the cap leaves no bracket, is handed back
    // unchanged.
    if (!(speed > 0.0f) || !(hi > lo)) return speed;
    auto cost = [&](double x) { return RowTrajectoryCost(input, samples, static_cast<float>(x)); };
    double a = hi - kRatio * (hi - lo), b = lo + kRatio * (hi - lo);
    float ca = cost(a), cb = cost(b);
    if (ca < 0.0f || cb < 0.0f) return speed;
    for (int32_t i = 0; i < kRefineSteps; ++i) {
        // The minimum is taken to lie on the side of the cheaper inner point. Because of the
        // golden ratio the surviving inner point falls where the smaller bracket needs one, so
        // each step costs a single new fit.
        if (ca <= cb) {
            hi = b;
            b = a;
            cb = ca;
            a = hi - kRatio * (hi - lo);
            ca = cost(a);
        } else {
            lo = a;
            a = b;
            ca = cb;
            b = lo + kRatio * (hi - lo);
            cb = cost(b);
        }
        // One failed fit makes the comparison meaningless, so the descent's result stands.
        if (ca < 0.0f || cb < 0.0f) return speed;
    }
    return static_cast<float>(1.0 / (ca <= cb ? a : b));
}

float SearchShutterSpeed(const ShutterSearchInput& input, const std::vector<MediaTime>& times, int32_t centre,
                         int32_t window) {
    // Both searches use the same samples. The first compares frame triples and finds the rough
    // region; the second fits one trajectory through all of them.
    const std::vector<MediaTime> samples = ShutterSampleList(input, times, centre, window);
    PointList work[2];
    const float found = SearchShutterSpeed([&](float speed) { return ShutterSpeedCost(input, samples, speed, work); });
    // A speed at or above the unbracketed mark has no minimum to refine and passes through.
    return found >= kUnbracketedShutterSpeed ? found : RefineShutterSpeed(input, samples, found);
}

namespace {

struct PairShape {
    double motion[2] = {0.0, 0.0};  // mean displacement, x and y
    double shear[2] = {0.0, 0.0};   // (dx/dy + dy/dx) H and (dy/dy - dx/dx) H
};

// The affine least-squares shape of the displacement from the points of one frame to the same
// points in the next; false with too few points or points on a line.
bool FitPairShape(const PointList& from, const PointList& to, float H, PairShape* shape) {
    const size_t count = std::min(from.size(), to.size());
    if (count < 12) return false;
    double mx = 0.0, my = 0.0;
    for (size_t i = 0; i < count; ++i) mx += from[i].x, my += from[i].y;
    mx /= double(count), my /= double(count);
    double xx = 0.0, xy = 0.0, yy = 0.0, dxx = 0.0, dxy = 0.0, dyx = 0.0, dyy = 0.0, sdx = 0.0, sdy = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double x = from[i].x - mx, y = from[i].y - my;
        const double dx = to[i].x - from[i].x, dy = to[i].y - from[i].y;
        // The displacements need no centring: x and y sum to zero about their means, so a constant
        // displacement drops out of the products.
        xx += x * x, xy += x * y, yy += y * y;
        dxx += dx * x, dxy += dx * y, dyx += dy * x, dyy += dy * y;
        sdx += dx, sdy += dy;
    }
    const double det = xx * yy - xy * xy;
    // The test is relative to the spreads, so it does not depend on the points' scale. Written as
    // a negation it also refuses NaN and points that all coincide.
    if (!(det > 1e-9 * xx * yy)) return false;
    // d = t + G (p - mean): G's rows from the normal equations.
    const double gxx = (dxx * yy - dxy * xy) / det, gxy = (dxy * xx - dxx * xy) / det;
    const double gyx = (dyx * yy - dyy * xy) / det, gyy = (dyy * xx - dyx * xy) / det;
    shape->motion[0] = sdx / double(count);
    shape->motion[1] = sdy / double(count);
    // A small turn gives gxy = -gyx and a zoom gives gxx = gyy, so both cancel here and below.
    // What is left is shear and stretch, in pixels over the frame's height.
    shape->shear[0] = (gxy + gyx) * H;
    shape->shear[1] = (gyy - gxx) * H;
    return true;
}

}  // namespace

bool ReadoutContradicted(const ShutterSearchInput& input, const std::vector<MediaTime>& times, float readout) {
    // Callers pass 0 when no block measured a readout, and then there is nothing to contradict.
    if (!(readout > 0.0f)) return false;
    std::vector<PairShape> shapes(times.size());
    std::vector<bool> known(times.size(), false);
    for (size_t k = 0; k < times.size(); ++k) {
        const PointList* R = Lookup(input.reference, times[k]);
        const PointList* N = Lookup(input.next, times[k]);
        known[k] = R && N && FitPairShape(*R, *N, input.H, &shapes[k]);
    }
    CShearRegression regression;
    // The motion's change is a central difference, so a pair needs fitted neighbours on both sides
    // and the first and last times are left out. Horizontal change goes with the first shear term,
    // vertical change with the second.
    for (size_t k = 1; k + 1 < times.size(); ++k) {
        if (!known[k - 1] || !known[k] || !known[k + 1]) continue;
        for (int32_t a = 0; a < 2; ++a)
            regression.Add(shapes[k].motion[a], 0.5 * (shapes[k + 1].motion[a] - shapes[k - 1].motion[a]),
                           shapes[k].shear[a]);
    }
    CShearRegression::Fit fit;
    // Too little evidence counts as no contradiction, and the readout is kept.
    if (!regression.Solve(kEvidenceMinRows, &fit)) return false;
    // A readout r shears each pair by about r times the motion's change (more with motion blur);
    // the pairs rule it out when their coefficient lies well below half of it.
    const double half = 0.5 * readout;
    // For readout 0.8 the half is 0.4. A coefficient of 0.1 with error 0.05 rules it out, as 0.3
    // exceeds 0.15; with error 0.12 the limit is 0.36 and the readout stays.
    return fit.change < half && half - fit.change > kEvidenceSigmas * fit.changeError;
}

void StoreShutterSpeeds(ShutterSpeedMap& map, const std::vector<MediaTime>& times, int32_t step,
                        std::vector<float> results) {
    const size_t B = results.size();
    std::vector<float> median(B);
    for (size_t b = 0; b < B; ++b) {
        // A median of three removes a single outlying block: 1.4, 9, 1.5 gives 1.5. The end blocks
        // stand in for their missing neighbour and so keep their own value. The medians go to a
        // separate array so that each is taken from unsmoothed results.
        float v[3] = {results[b == 0 ? 0 : b - 1], results[b], results[b + 1 < B ? b + 1 : b]};
        std::sort(v, v + 3);
        median[b] = v[1];
    }
    for (size_t b = 0; b < B; ++b) {
        // A block's speed is stored at its first time code; InterpolateShutterSpeed fills in the
        // times between.
        const size_t index = b * static_cast<size_t>(step);
        if (index >= times.size()) break;
        map.speeds.Set(times[index], median[b]);
    }
}

namespace {

// One block search per claimed block; each run keeps its own work lists.
class CBlockSearchJob final : public IThreadFunction {
public:
    CBlockSearchJob(const ShutterSearchInput& input, const std::vector<MediaTime>& times, int32_t window,
                    int32_t step, ITaskStatus* status, std::vector<float>& results)
        : input_(input), times_(times), window_(window), step_(step), status_(status), results_(results) {}

    int32_t Run(void* abortFlag) override {
        try {
            for (;;) {
                if (IsAbortFlagSet(abortFlag)) return 0;
                // The threads share this one job and claim blocks through the counter, which
                // starts at -1 so that the first claim is block 0. Relaxed order is enough, as
                // only the uniqueness of the number matters and each thread writes its own element
                // of the results.
                const int32_t b = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
                if (b >= static_cast<int32_t>(results_.size())) return 0;
                const float r = SearchShutterSpeed(input_, times_, b * step_, window_);
                results_[static_cast<size_t>(b)] = std::min(r, kMaxStoredShutterSpeed);
                // An abort is not a failure: the run ends with 0, and the caller checks the status
                // itself before it uses the results.
                if (Aborted(status_)) {
                    TraceAbort();
                    return 0;
                }
            }
        } catch (IException* e) {
            Keep(e->GetHResult(), e);
        } catch (const std::bad_alloc&) {
            Keep(E_OUTOFMEMORY, nullptr);
        } catch (...) {
            Keep(E_UNEXPECTED, nullptr);
        }
        return failure_.load(std::memory_order_acquire);
    }
    int32_t Abort() override { return 0; }

    HRESULT Failure() const { return failure_.load(std::memory_order_acquire); }
    ~CBlockSearchJob() override {
        // Releases an exception that nobody took.
        if (exception_) exception_->Release();
    }
    // Hands the exception over to the caller; clearing the member keeps the destructor from
    // releasing it too.
    IException* TakeException() { return std::exchange(exception_, nullptr); }

private:
    void Keep(HRESULT code, IException* e) {
        HRESULT expected = 0;
        // Only the first failure is kept. A later one loses the exchange and its exception is
        // released here. A code that is not negative becomes E_FAIL, so that a failure stays
        // recognisable as one.
        if (failure_.compare_exchange_strong(expected, code < 0 ? code : E_FAIL, std::memory_order_acq_rel)) {
            exception_ = e;
        } else if (e) {
            e->Release();
        }
    }

    const ShutterSearchInput input_;
    // Held by reference, like the results, so both must outlive the job.
    const std::vector<MediaTime>& times_;
    const int32_t window_;
    const int32_t step_;
    ITaskStatus* const status_;
    std::vector<float>& results_;
    std::atomic<int32_t> counter_{-1};
    std::atomic<HRESULT> failure_{0};
    IException* exception_ = nullptr;
};

}  // namespace

void CmosFindSensorShutterSpeed(ITaskStatus* status, ShutterSpeedMap& map, const std::vector<MediaTime>& times,
                                PointDictionary* previous, PointDictionary* reference, PointDictionary* next, float H,
                                int32_t window, int32_t step, IThreadPool* pool, uint32_t threads,
                                const ShutterFieldRows& fields) {
    const int32_t n = static_cast<int32_t>(times.size());
    if (n == 0) return;
    // Must come before the block count, which divides by step.
    if (step < 1) TESSARY_THROW(E_INVALIDARG, "step");
    const double start = GetTimeSeconds();
    // Rounded up: 25 times with step 10 make 3 blocks, starting at 0, 10 and 20.
    const int32_t B = (n + step - 1) / step;
    std::vector<float> results(static_cast<size_t>(B), 0.0f);
    if (n < kMinShutterSearchTimes) {
        TESSARY_TRACE(DebugLevel_Info, "CmosFindSensorShutterSpeed: %d time codes measure no readout\n", n);
        std::fill(results.begin(), results.end(), kMaxStoredShutterSpeed);
        StoreShutterSpeeds(map, times, step, std::move(results));
        return;
    }

    // The filter writes to local dictionaries, so the field shift below does not alter the
    // caller's points.
    PointDictionary localReference, localPrevious, localNext;
    static const int32_t kCompare[2][2] = {{0, 1}, {0, 2}};
    CDistancePointFilter filter(kCompare, 2, 2.0f, 1.0f);
    // Reference, previous, next: the order AlignFieldRows assumes for the targets.
    PointDictionary* sources[3] = {reference, previous, next};
    PointDictionary* targets[3] = {&localReference, &localPrevious, &localNext};
    FilterTrackedPoints(status, &filter, times, 0, n, sources, targets, 3);
    // Has to be finished before the threads start, since the search reads the lists without
    // locking.
    AlignFieldRows(times, targets, fields);

    const ShutterSearchInput input{&localPrevious, &localReference, &localNext, H};
    CBlockSearchJob job(input, times, window, step, status, results);
    const HRESULT hr = PerformOnThreadPool(pool, &job, kFindName, threads);
    // The original exception goes first, as it says more than the bare code thrown after it.
    if (IException* e = job.TakeException()) throw e;
    if (job.Failure() < 0) TESSARY_THROW(job.Failure(), "Perform CmosFindSensorShutterSpeed");
    // An aborted search leaves blocks at 0, so nothing is written to the map.
    if (Aborted(status)) {
        TraceAbort();
        return;
    }
    if (hr < 0) TESSARY_THROW(hr, "Perform CmosFindSensorShutterSpeed");
    {
        std::vector<float> readouts;
        for (const float r : results)
            if (r > 0.0f && r < kCmosSpeedLimit) readouts.push_back(1.0f / r);
        float readout = 0.0f;
        if (!readouts.empty()) {
            // The middle readout of the blocks that measured one; of an even number, the upper of
            // the two middle ones.
            std::nth_element(readouts.begin(), readouts.begin() + readouts.size() / 2, readouts.end());
            readout = readouts[readouts.size() / 2];
        }
        if (ReadoutContradicted(input, times, readout)) {
            TESSARY_TRACE(DebugLevel_Info, "CmosFindSensorShutterSpeed: readout %f not borne out by the pairs' shear\n",
                          static_cast<double>(readout));
            // The evidence is gathered over all the times together, so a contradiction discards
            // every block's speed, not just the median one.
            std::fill(results.begin(), results.end(), kMaxStoredShutterSpeed);
        }
    }
    StoreShutterSpeeds(map, times, step, std::move(results));
    const double medianDone = GetTimeSeconds();

    if (GetGlobalObserverLevel() & DebugLevel_Trace) {
        const double full = GetTimeSeconds() - start, med = medianDone - start;
        TESSARY_TRACE(DebugLevel_Trace, "Runtime CmosFindSensorShutterSpeed Count:%d Full:[%f %fc/s] Med:[%f %fc/s]\n",
                      n, full, full > 0 ? 1.0 / full : 0.0, med, med > 0 ? 1.0 / med : 0.0);
    }
}

void ScanShutterSpeeds(ShutterSpeedMap& map, ITaskStatus* status, PointDictionary* previous, PointDictionary* reference,
                       PointDictionary* next, float H, const std::vector<MediaTime>& times, IThreadPool* pool,
                       uint32_t threads, const ShutterFieldRows& fields) {
    if (times.empty()) return;
    MediaTime span;
    Media::SubtractMediaTime(&span, &times.back(), &times.front());
    const MediaTimeRange covered{times.front(), span};
    // UpdateCmosSensorShutterSpeedAround looks at this range to avoid searching the same stretch
    // again.
    Media::UnionMediaTimeRange(&map.scanned, &map.scanned, &covered);
    CmosFindSensorShutterSpeed(status, map, times, previous, reference, next, H, map.window, map.step, pool, threads,
                               fields);
}

float InterpolateShutterSpeed(ShutterSpeedMap& map, const MediaTime& t, float fallback) {
    // Held to the end, because the iterators point into the dictionary.
    std::lock_guard<SpeedDictionary> guard(map.speeds);
    SpeedDictionary& d = map.speeds;
    if (d.begin() == d.end()) return fallback;
    auto upper = d.LowerBoundLocked(t);
    // Times outside the stored ones take the nearest stored speed instead of extrapolating; an
    // exact hit is returned as it is.
    if (upper == d.end()) return std::prev(upper)->second;
    if (upper == d.begin() || !MediaTimeLess{}(t, upper->first)) return upper->second;
    const auto lower = std::prev(upper);
    const double lt = Seconds(lower->first), ut = Seconds(upper->first), tt = Seconds(t);
    const double span = ut - lt;
    if (span == 0.0) return upper->second;
    // Linear in seconds: 1.4 stored at 0 s and 1.8 at 2 s give 1.5 at 0.5 s.
    return static_cast<float>(lower->second + (upper->second - lower->second) * (tt - lt) / span);
}

// ---- Feature-state paths ----

void CQuillaneOpticalFeature::UpdateCmosSensorShutterSpeed(const MediaTimeRange& request, ITaskStatus* status) {
    if (speedDone.load(std::memory_order_acquire)) return;
    MediaTime s, e;
    ClipToFrameRange(&s, &e, request);
    // One frame is taken off each end, since a sample needs tracks to both its neighbours.
    s = FrameOffset(s, 1);
    e = FrameOffset(e, -1);
    if (GetGlobalObserverLevel() & DebugLevel_Info) {
        const std::string a = Media::SmpteTimecodeString(s, 0, 0), b = Media::SmpteTimecodeString(e, 0, 0);
        TESSARY_TRACE(DebugLevel_Info, "UpdateCmosSensorShutterSpeed: %s -> %s\n", a.c_str(), b.c_str());
    }
    const std::vector<MediaTime> times = TimeCodes(s, e);
    if (times.empty()) return;
    // The tracks are brought up to date over the whole frame range, not just the request, before
    // the scan reads them.
    UpdateTrackFeaturePoints(frameRange, nullptr);
    // Progressive content gets a zero shift, which turns AlignFieldRows into a no-op.
    const ShutterFieldRows fields{interlaced ? fieldRowShift : 0.0f, firstField ? 1 : 0};
    ScanShutterSpeeds(speedMap, status, &previousPoints, &referencePoints, &nextPoints,
                      static_cast<float>(scanSize.height), times, SearchPool(), searchThreads, fields);
}

void CQuillaneOpticalFeature::UpdateCmosSensorShutterSpeedAll(ITaskStatus* status) {
    UpdateCmosSensorShutterSpeed(frameRange, status);
    // Set only after a run that was not aborted, so an aborted one can be repeated. Once set, both
    // update paths return at once.
    if (!Aborted(status)) speedDone.store(true, std::memory_order_release);
}

void CQuillaneOpticalFeature::UpdateCmosSensorShutterSpeedAround(const MediaTime& t) {
    if (speedDone.load(std::memory_order_acquire)) return;
    const int32_t n = speedMap.window;
    const MediaTimeRange around{FrameOffset(t, -(n / 2)), {n * t.TicksPerFrame, t.TicksPerFrame, t.TicksPerSecond}};
    MediaTimeRange inner;
    if (Media::IntersectMediaTimeRange(&inner, &around, &frameRange)) {
        // Two frames come off each end, so a mere touch at the edge does not count as scanned.
        // With a window of 20 around frame 100, the range 90 to 110 becomes 92 to 108.
        inner.Start = FrameOffset(inner.Start, 2);
        MediaTime shorter;
        const MediaTime four{4 * inner.Start.TicksPerFrame, inner.Start.TicksPerFrame, inner.Start.TicksPerSecond};
        Media::SubtractMediaTime(&shorter, &inner.Duration, &four);
        inner.Duration = shorter;
        if (Media::IntersectMediaTimeRange(nullptr, &inner, &speedMap.scanned)) return;
    }
    // The search covers twice the width of the test, frames 80 to 120 in that example, so nearby
    // requests often find their stretch already scanned.
    UpdateCmosSensorShutterSpeed({FrameOffset(t, -n), {2 * n * t.TicksPerFrame, t.TicksPerFrame, t.TicksPerSecond}},
                                 nullptr);
}

bool CQuillaneOpticalFeature::GetCmosSensorShutterSpeedAt(const MediaTime& t, float* speed, bool* isCmos) {
    // With nothing stored the fallback is the limit itself, which is reported as not CMOS.
    const float v = InterpolateShutterSpeed(speedMap, t, kCmosSpeedLimit);
    // The negated comparison also turns away NaN; the outputs are then left untouched.
    if (!(v >= kMinShutterSpeed)) return false;
    if (speed) *speed = v;
    if (isCmos) *isCmos = v < kCmosSpeedLimit;
    return true;
}

}  // namespace Orvane::Quillane
