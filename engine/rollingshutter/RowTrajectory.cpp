/*
 * Fits a smooth curve of image shift and roll over time to tracked points, then uses it to tell
 * how far each pixel of a frame must move to match one reference time. RowTrajectoryDisplacement
 * drives the work: CollectRowObservations turns tracks into timed point pairs, FitRowTrajectory
 * solves for the curve's knots, and RowTrajectory::Move evaluates it per pixel. Times are in
 * frames relative to the current one, and a point's row adds its share of the readout. Just
 * differences along the curve carry meaning, so its constant offset is arbitrary.
 */
#include "rollingshutter/RowTrajectory.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Orvane::Quillane {

namespace {

// Fewest observations a fit takes; fewest points a frame's list must hold to count.
constexpr size_t kMinObservations = 16;
constexpr size_t kMinFramePoints = 8;
// Ridge that pins the free offset of the knots.
constexpr double kRidge = 1e-6;
// Tukey's weights vanish at this many robust scales.
constexpr double kTukeyScale = 3.0;

// The two knots around t and the weight of the second.
struct KnotWeight {
    int32_t index;
    double weight;
};

// Needs at least two knots. The index stops at knots - 2 so that index + 1 exists, and times
// outside the range stick to the end knots. With start 0, step 0.5 and 5 knots, t = 1.2 gives u =
// 2.4, so index 2 and weight 0.4; t = 2 gives index 3 and weight 1.
KnotWeight Locate(double t, double start, double step, int32_t knots) {
    const double u = std::clamp((t - start) / step, 0.0, static_cast<double>(knots - 1));
    const int32_t j = std::min(static_cast<int32_t>(u), knots - 2);
    return {j, u - j};
}

// A symmetric band matrix: the lower triangle of rows i, columns i - width .. i.
class BandMatrix {
public:
    // A row takes width + 1 slots with the diagonal in the last, so memory grows with n and not
    // with its square. With width 2, entry (5, 4) sits at 5 x 3 + 1 = 16.
    BandMatrix(int32_t n, int32_t width) : n_(n), w_(width), v_(static_cast<size_t>(n) * (width + 1), 0.0) {}
    // Row i >= column j, i - j <= width.
    double& At(int32_t i, int32_t j) { return v_[static_cast<size_t>(i) * (w_ + 1) + (j - i + w_)]; }
    void Clear() { std::fill(v_.begin(), v_.end(), 0.0); }

    // Factors in place (L L^T) and solves for b; false when not positive definite.
    bool Solve(std::vector<double>& b) {
        // Cholesky by columns, written over the matrix itself, so it must be filled again before
        // another solve.
        for (int32_t j = 0; j < n_; ++j) {
            const int32_t k0 = std::max(0, j - w_);
            double d = At(j, j);
            for (int32_t k = k0; k < j; ++k) d -= At(j, k) * At(j, k);
            // Written as a negation so that a NaN pivot is refused as well as a zero or negative
            // one.
            if (!(d > 0.0)) return false;
            d = std::sqrt(d);
            At(j, j) = d;
            for (int32_t i = j + 1; i <= std::min(n_ - 1, j + w_); ++i) {
                double v = At(i, j);
                // The sum starts at the band's edge: an entry further left counts as zero, and its
                // slot would fall into the row before.
                for (int32_t k = std::max(k0, i - w_); k < j; ++k) v -= At(i, k) * At(j, k);
                At(i, j) = v / d;
            }
        }
        // Forward substitution with L; b turns into the intermediate vector in place.
        for (int32_t i = 0; i < n_; ++i) {
            double v = b[static_cast<size_t>(i)];
            for (int32_t k = std::max(0, i - w_); k < i; ++k) v -= At(i, k) * b[static_cast<size_t>(k)];
            b[static_cast<size_t>(i)] = v / At(i, i);
        }
        // Back substitution with the transpose, read as At(k, i) because just the lower triangle
        // is stored. Afterwards b holds the solution.
        for (int32_t i = n_ - 1; i >= 0; --i) {
            double v = b[static_cast<size_t>(i)];
            for (int32_t k = i + 1; k <= std::min(n_ - 1, i + w_); ++k) v -= At(k, i) * b[static_cast<size_t>(k)];
            b[static_cast<size_t>(i)] = v / At(i, i);
        }
        return true;
    }

private:
    int32_t n_, w_;
    std::vector<double> v_;
};

// The lookup's result is not passed on; callers judge the list by its size.
PointList Copy(PointDictionary& d, const MediaTime& t) {
    PointList out;
    std::lock_guard<PointDictionary> guard(d);
    d.TryGet(t, out);
    return out;
}

}  // namespace

// Linear between two knots and constant beyond the ends. One knot is handled apart because Locate
// needs two.
cv::Vec3d RowTrajectory::At(double t) const {
    const int32_t n = static_cast<int32_t>(knots.size());
    if (n == 0) return {0.0, 0.0, 0.0};
    if (n == 1) return knots[0];
    const KnotWeight k = Locate(t, start, step, n);
    return knots[static_cast<size_t>(k.index)] * (1.0 - k.weight) + knots[static_cast<size_t>(k.index) + 1] * k.weight;
}

cv::Point2d RowTrajectory::Move(const cv::Point2d& q, double t0, double t1) const {
    const cv::Vec3d d = At(t1) - At(t0);
    const double roll = d[2] / radius;
    return {q.x + d[0] - roll * (q.y - centre.y), q.y + d[1] + roll * (q.x - centre.x)};
}

bool FitRowTrajectory(const std::vector<RowObservation>& observations, double start, double end,
                      const RowTrajectorySettings& settings, RowTrajectory* trajectory, double* objective) {
    // The negated comparison refuses NaN bounds too. Since end lies after start, there are at
    // least two knots below, as Locate requires.
    if (observations.size() < kMinObservations || !(end > start) || settings.knotsPerFrame < 1) return false;
    RowTrajectory& r = *trajectory;
    r.step = 1.0 / settings.knotsPerFrame;
    r.start = start;
    // Rounding up puts the last knot at or after end: 2 frames at 4 knots per frame give 8 steps
    // and 9 knots.
    const int32_t J = static_cast<int32_t>(std::ceil((end - start) / r.step)) + 1;
    // A roll about another centre is the same roll and another translation: the points' mean
    // and spread only condition the fit.
    cv::Point2d mean(0.0, 0.0);
    for (const RowObservation& o : observations) mean += cv::Point2d(o.from.x, o.from.y);
    r.centre = mean * (1.0 / static_cast<double>(observations.size()));
    double spread = 0.0;
    for (const RowObservation& o : observations) {
        const cv::Point2d d = cv::Point2d(o.from.x, o.from.y) - r.centre;
        spread += d.dot(d);
    }
    // The root mean square distance brings the lever arms near 1, so the roll unknown is in pixels
    // like the shifts. The floor of 1 prevents a division by zero when the points coincide.
    r.radius = std::max(1.0, std::sqrt(spread / static_cast<double>(observations.size())));

    // Per observation its knots and the roll's lever arms at its middle.
    struct Row {
        KnotWeight a, b;
        double gx, gy, dx, dy;
    };
    std::vector<Row> rows;
    rows.reserve(observations.size());
    int32_t span = 2;  // knots a row of the normal equations reaches: the smoothness's
    for (const RowObservation& o : observations) {
        // The arms are taken halfway between the two positions, which treats both directions of a
        // track alike.
        const double mx = 0.5 * (o.from.x + o.to.x) - r.centre.x, my = 0.5 * (o.from.y + o.to.y) - r.centre.y;
        const Row row{Locate(o.fromTime, start, r.step, J),
                      Locate(o.toTime, start, r.step, J),
                      -my / r.radius,
                      mx / r.radius,
                      static_cast<double>(o.to.x) - o.from.x,
                      static_cast<double>(o.to.y) - o.from.y};
        // An observation also touches the knot after each index. Indices 3 and 7 reach knots 3 to
        // 8, a distance of 5 = 4 + 1, and the band width 3 x 5 + 2 = 17 just holds unknowns 9 to
        // 26.
        span = std::max(span, std::abs(row.b.index - row.a.index) + 1);
        rows.push_back(row);
    }
    std::vector<double> weights(rows.size(), 1.0);

    // Unknowns 3j + axis: x, y and roll x radius of knot j.
    BandMatrix N(3 * J, 3 * span + 2);
    std::vector<double> u;
    double meanSquare = 0.0;
    for (int32_t round = 0; round < std::max(settings.rounds, 1); ++round) {
        // Solve left its factor in the matrix and the solution in u, so both are reset before the
        // sums are built again.
        N.Clear();
        u.assign(static_cast<size_t>(3 * J), 0.0);
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& o = rows[i];
            // The knots' coefficients of p(to) - p(from); the roll follows the same pattern.
            const int32_t index[4] = {o.b.index, o.b.index + 1, o.a.index, o.a.index + 1};
            const double c[4] = {1.0 - o.b.weight, o.b.weight, -(1.0 - o.a.weight), -o.a.weight};
            for (int32_t axis = 0; axis < 2; ++axis) {
                const double g = axis == 0 ? o.gx : o.gy, d = axis == 0 ? o.dx : o.dy;
                int32_t at[8];
                double coef[8];
                for (int32_t k = 0; k < 4; ++k) {
                    // Even slots hold the shift of this axis, odd slots the roll of the same knot
                    // times the lever arm.
                    at[2 * k] = 3 * index[k] + axis;
                    coef[2 * k] = c[k];
                    at[2 * k + 1] = 3 * index[k] + 2;
                    coef[2 * k + 1] = c[k] * g;
                }
                // When both ends share a knot, at holds the same unknown twice. Adding every pair,
                // including (p, q) and (q, p) with equal indices, yields the square of the summed
                // coefficient on the diagonal.
                for (int32_t p = 0; p < 8; ++p) {
                    const double wp = weights[i] * coef[p];
                    for (int32_t q = 0; q < 8; ++q)
                        if (at[q] <= at[p]) N.At(at[p], at[q]) += wp * coef[q];
                    u[static_cast<size_t>(at[p])] += wp * d;
                }
            }
        }
        const double mu = settings.smoothness;
        const double second[3] = {1.0, -2.0, 1.0};
        // Penalizes the squared second difference of neighbouring knots: 2, 4, 6 costs nothing,
        // while 0, 0, 3 costs 9 mu. This also carries the curve across knots that no observation
        // touches. Two knots have no such term.
        for (int32_t j = 1; j + 1 < J; ++j)
            for (int32_t axis = 0; axis < 3; ++axis)
                for (int32_t p = 0; p < 3; ++p)
                    for (int32_t q = 0; q <= p; ++q)
                        N.At(3 * (j - 1 + p) + axis, 3 * (j - 1 + q) + axis) += mu * second[p] * second[q];
        // Observations and smoothness see just differences, so adding a constant to all knots
        // changes neither. Without this term the matrix would be singular.
        for (int32_t k = 0; k < 3 * J; ++k) N.At(k, k) += kRidge;
        if (!N.Solve(u)) return false;

        // The first solve weighs every point alike; then Huber's weights bring the fit near the
        // bulk, and Tukey's drop the points that a tracker lost (a wrong bar of a repeated
        // texture lies many pixels off).
        double sum = 0.0;
        const double delta = settings.robustScale, c = kTukeyScale * settings.robustScale;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& o = rows[i];
            auto at = [&](const KnotWeight& k, int32_t axis) {
                return u[static_cast<size_t>(3 * k.index + axis)] * (1.0 - k.weight) +
                       u[static_cast<size_t>(3 * (k.index + 1) + axis)] * k.weight;
            };
            const double roll = at(o.b, 2) - at(o.a, 2);
            const double ex = at(o.b, 0) - at(o.a, 0) + roll * o.gx - o.dx;
            const double ey = at(o.b, 1) - at(o.a, 1) + roll * o.gy - o.dy;
            const double e = std::sqrt(ex * ex + ey * ey);
            const double v = std::min(e / c, 1.0), keep = 1.0 - v * v;
            // These weights serve the next round. With robustScale 1, an error of 4 gets 0.25
            // after the first solve and 0 after later ones, where an error of 1.5 gets 0.75
            // squared = 0.5625. The first test also keeps a zero error out of the division.
            weights[i] = round == 0 ? (e <= delta ? 1.0 : delta / e) : keep * keep;
            // Tukey's loss, scaled to a squared residual for small residuals.
            sum += c * c / 3.0 * (1.0 - keep * keep * keep);
        }
        // Describes the solution of the latest solve. A lost point adds at most c x c / 3, so a
        // few of them can't swamp the mean.
        meanSquare = sum / static_cast<double>(rows.size());
    }
    r.knots.resize(static_cast<size_t>(J));
    for (int32_t j = 0; j < J; ++j) {
        const size_t k = static_cast<size_t>(3 * j);
        // The roll stays multiplied by radius, as Move expects.
        r.knots[static_cast<size_t>(j)] = cv::Vec3d(u[k], u[k + 1], u[k + 2]);
    }
    if (objective) *objective = meanSquare;
    return true;
}

// Returns how many point lists link cur with a direct neighbour, in either direction; 0 means that
// no track ties the curve to cur. The observations themselves span the whole window.
int32_t CollectRowObservations(CQuillaneOpticalFeature& state, const MediaTime& cur, int32_t halfWindow, float readout,
                               std::vector<RowObservation>* observations) {
    observations->clear();
    const int64_t d = cur.TicksPerFrame;
    // Both values are divisors below. The list is already cleared, so this exit leaves it empty.
    if (d <= 0 || state.scanSize.height <= 0) return 0;
    MediaTime first, end, b, e;
    state.ClipToFrameRange(&first, &end, state.frameRange);
    // With halfWindow 4 the window starts 4 frames before cur and lasts 9 frames, -4 to 4.
    const MediaTimeRange window{state.FrameOffset(cur, -halfWindow), {(2 * halfWindow + 1) * d, d, cur.TicksPerSecond}};
    // Must come before the loop, which reads the filtered tracks of these frames.
    state.UpdateHomoFltFeaturePoints(window, nullptr);
    state.ClipToFrameRange(&b, &e, window);
    const double H = state.scanSize.height;
    const float shift = state.interlaced ? state.fieldRowShift : 0.0f;
    const int64_t oddRows = state.firstField ? 1 : 0;
    auto frameOf = [&](const MediaTime& t) { return (t.Ticks - cur.Ticks) / d; };
    const int64_t firstFrame = frameOf(first), endFrame = frameOf(end);
    const int64_t curIndex = cur.Ticks / d;
    // Time of a point of frame k, and the point on the even-row field's rows.
    auto place = [&](int64_t k, const cv::Point2f& p, cv::Point2f* placed) {
        *placed = p;
        // The bitwise test gives the right parity for negative indices too. Just the placed point
        // is shifted; the time below uses the original row: k = -1, readout 0.8 and row 270 of
        // 1080 give -1 + 0.2 = -0.8.
        if (shift != 0.0f && ((curIndex + k) & 1) == oddRows) placed->y += shift;
        return static_cast<double>(k) + readout * p.y / H;
    };
    auto add = [&](int64_t k0, const PointList& from, int64_t k1, const PointList& to) {
        // Points correspond by index, so a surplus in the longer list is ignored. Too short a list
        // adds nothing and does not count.
        const size_t count = std::min(from.size(), to.size());
        if (count < kMinFramePoints) return false;
        for (size_t i = 0; i < count; ++i) {
            RowObservation o;
            o.fromTime = place(k0, from[i], &o.from);
            o.toTime = place(k1, to[i], &o.to);
            observations->push_back(o);
        }
        return true;
    };
    int32_t reaching = 0;
    for (const MediaTime& t : state.TimeCodes(b, e)) {
        const int64_t k = frameOf(t);
        const PointList reference = Copy(state.filteredReference, t);
        if (reference.size() < kMinFramePoints) continue;
        // The range is tested first, then add stores the pairs, and the test on k just decides the
        // count. Targets are held against the frame range and not the window, so frame 4 may still
        // pair with 5.
        if (k + 1 < endFrame && add(k, reference, k + 1, Copy(state.filteredNext, t)) && (k == 0 || k == -1))
            ++reaching;
        if (k - 1 >= firstFrame && add(k, reference, k - 1, Copy(state.filteredPrevious, t)) && (k == 0 || k == 1))
            ++reaching;
    }
    return reaching;
}

bool RowTrajectoryDisplacement(CQuillaneOpticalFeature& state, const MediaTime& cur, float readout, float reference,
                               cv::Size flowSize, cv::Mat* displacement) {
    constexpr int32_t kHalfWindow = 4;
    if (flowSize.width <= 0 || flowSize.height <= 0) return false;
    std::vector<RowObservation> observations;
    if (CollectRowObservations(state, cur, kHalfWindow, readout, &observations) == 0) return false;
    // Starting from 0 and 1 makes the knots cover the current frame even when the observations do
    // not.
    double earliest = 0.0, latest = 1.0;
    for (const RowObservation& o : observations) {
        earliest = std::min({earliest, o.fromTime, o.toTime});
        latest = std::max({latest, o.fromTime, o.toTime});
    }
    RowTrajectory trajectory;
    if (!FitRowTrajectory(observations, earliest, latest, RowTrajectorySettings{}, &trajectory, nullptr)) return false;
    // Scan pixels per flow pixel. The motion is worked out in scan pixels and divided back: 1920
    // to 480 columns gives 4, so a move of 8 becomes 2.
    const double sx = static_cast<double>(state.scanSize.width) / flowSize.width;
    const double sy = static_cast<double>(state.scanSize.height) / flowSize.height;
    // Reached after a successful fit, so a false result leaves displacement as it was.
    displacement->create(flowSize, CV_32FC2);
    for (int32_t y = 0; y < flowSize.height; ++y) {
        // Rows share a time, by the same rule as the observations: with readout 0.8, row 72 of 144
        // lies at 0.4.
        const double t = readout * static_cast<double>(y) / flowSize.height;
        cv::Vec2f* row = displacement->ptr<cv::Vec2f>(y);
        for (int32_t x = 0; x < flowSize.width; ++x) {
            const cv::Point2d q(x * sx, y * sy);
            // Gives where the point seen at q at its row's time t stands at the reference time; a
            // row whose time equals reference gets zero displacement.
            const cv::Point2d moved = trajectory.Move(q, t, reference);
            row[x] = cv::Vec2f(static_cast<float>((moved.x - q.x) / sx), static_cast<float>((moved.y - q.y) / sy));
        }
    }
    return true;
}

}  // namespace Orvane::Quillane
