/*
 * Collects, for each frame of a solve window, point pairs that lead to the next frame, thinned so
 * that they spread over the image. CollectPointPairs drives the rest: it answers from the engine's
 * point caches where it can, else offers tracked pairs, flow pairs and freshly matched pairs to
 * one PairGrid in turn until a coverage test passes. What is left goes through the displacement
 * filter and into the caches. A grid cell takes pairs in the order offered, so earlier sources win
 * over later ones.
 */
#include "rollingshutter/trajectory/TrajectoryPairs.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "rollingshutter/RowHelpers.h"
#include "rollingshutter/trajectory/TrajectoryEngine.h"

namespace Orvane::Quillane {

// ---- Pair grid ----

void PairGrid::Reset(cv::Size frame, int32_t columns, int32_t rows) {
    width_ = frame.width;
    height_ = frame.height;
    columns_ = std::max(columns, 0);
    rows_ = std::max(rows, 0);
    counters_.assign(static_cast<size_t>(columns_) * static_cast<size_t>(rows_), 0);
    points.clear();
    nextPoints.clear();
}

void PairGrid::Clear() {
    std::fill(counters_.begin(), counters_.end(), 0);
    points.clear();
    nextPoints.clear();
}

bool PairGrid::Add(cv::Point2f p, cv::Point2f q, int32_t capacity) {
    if (width_ <= 0 || height_ <= 0 || columns_ <= 0 || rows_ <= 0) return false;
    // Written as a negated test so that a NaN coordinate is refused too. Only p is tested; q may
    // lie outside the frame.
    if (!(p.x >= 0.0f && p.y >= 0.0f && p.x < static_cast<float>(width_) && p.y < static_cast<float>(height_)))
        return false;
    // Multiplying before dividing keeps the cells even, and 64 bits keep the product from
    // overflowing. With width 1920 and 20 columns, x = 100.7 gives 100 * 20 / 1920 = column 1, and
    // x = 1919 gives column 19.
    const int64_t column = static_cast<int64_t>(static_cast<int32_t>(p.x)) * columns_ / width_;
    const int64_t row = static_cast<int64_t>(static_cast<int32_t>(p.y)) * rows_ / height_;
    if (column < 0 || column >= columns_ || row < 0 || row >= rows_) return false;
    int32_t& counter = counters_[static_cast<size_t>(row * columns_ + column)];
    if (counter >= capacity) return false;
    ++counter;
    points.push_back(p);
    nextPoints.push_back(q);
    return true;
}

void PairGrid::AddFeaturePairs(const PointList& a, const PointList& b, int32_t capacity) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) Add(a[i], b[i], capacity);
}

namespace {

// The flow vector at the integer pixel of p where the mask is set.
bool FlowAt(const cv::Mat& flow, const cv::Mat& mask, cv::Point2f p, cv::Vec2f& v) {
    if (!(p.x >= 0.0f && p.y >= 0.0f && p.x < static_cast<float>(flow.cols) && p.y < static_cast<float>(flow.rows)))
        return false;
    const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
    if (!mask.empty()) {
        if (x >= mask.cols || y >= mask.rows || mask.at<uint8_t>(y, x) == 0) return false;
    }
    v = flow.at<cv::Vec2f>(y, x);
    return true;
}

bool UsableFlow(const cv::Mat& flow, const cv::Mat& mask) {
    return !flow.empty() && flow.type() == CV_32FC2 && (mask.empty() || mask.type() == CV_8UC1);
}

}  // namespace

void PairGrid::AddFlowPairs(const PointList& a, const cv::Mat& flow, const cv::Mat& mask, int32_t capacity) {
    if (!UsableFlow(flow, mask)) return;
    for (const cv::Point2f& p : a) {
        cv::Vec2f v;
        if (FlowAt(flow, mask, p, v)) Add(p, {p.x + v[0], p.y + v[1]}, capacity);
    }
}

void PairGrid::AddTrackedFlowPairs(const PointList& a, const PointList& tracked, const cv::Mat& flow,
                                   const cv::Mat& mask, int32_t capacity) {
    if (!UsableFlow(flow, mask)) return;
    const size_t n = std::min(a.size(), tracked.size());
    for (size_t i = 0; i < n; ++i) {
        const cv::Point2f p = a[i];
        cv::Vec2f v;
        if (!FlowAt(flow, mask, p, v)) continue;
        const cv::Point2f q(p.x + v[0], p.y + v[1]);
        const cv::Point2f d = tracked[i] - q;
        // 25 is the squared 5 pixel limit. The flow's own end point is stored, the track only
        // confirms it. A NaN distance fails the test.
        if (d.x * d.x + d.y * d.y < 25.0f) Add(p, q, capacity);
    }
}

void PairGrid::SampleFlowGrid(const cv::Mat& flow, const cv::Mat& mask, int32_t capacity) {
    if (!UsableFlow(flow, mask) || columns_ <= 0 || rows_ <= 0) return;
    // Steps are in 1/65536 pixel, so fractions of a pixel add up instead of being lost at each
    // cell. With 960 flow columns and 20 grid columns the step is 48 pixels: even rows sample x =
    // 24, 72 and so on, odd rows x = 0, 48 and so on.
    const int64_t rowStep = (static_cast<int64_t>(flow.rows) << 16) / rows_;
    const int64_t columnStep = (static_cast<int64_t>(flow.cols) << 16) / columns_;
    int64_t fy = rowStep / 2;
    for (int32_t r = 0; r < rows_; ++r, fy += rowStep) {
        const int y = static_cast<int>(fy >> 16);
        if (y >= flow.rows) break;
        int64_t fx = (r % 2 == 0) ? columnStep / 2 : 0;
        for (int32_t c = 0; c < columns_; ++c, fx += columnStep) {
            const int x = static_cast<int>(fx >> 16);
            if (x >= flow.cols) break;
            if (!mask.empty() && (x >= mask.cols || y >= mask.rows || mask.at<uint8_t>(y, x) == 0)) continue;
            const cv::Vec2f v = flow.at<cv::Vec2f>(y, x);
            Add(cv::Point2f(static_cast<float>(x), static_cast<float>(y)),
                cv::Point2f(static_cast<float>(x) + v[0], static_cast<float>(y) + v[1]), capacity);
        }
    }
}

bool PairGrid::CheckGridCoverage(float fraction) const {
    const int32_t C = columns_, R = rows_;
    if (C <= 0 || R <= 0) return false;
    // Half-widths of the test window. With 20 columns and 38 rows, a fraction of 0.2 gives hc = (4
    // + 1) / 2 = 2 and hr = (7 + 1) / 2 = 4, so windows of 5 x 9 cells; a fraction of 0.5 gives 11
    // x 21.
    const int32_t hc = (static_cast<int32_t>(static_cast<double>(C) * fraction) + 1) / 2;
    const int32_t hr = (static_cast<int32_t>(static_cast<double>(R) * fraction) + 1) / 2;
    if (2 * hr >= R) return false;
    int64_t centreSum = 0;
    for (int32_t r = hr; r <= R - hr - 1; ++r)
        for (int32_t c = hc; c <= C - hc - 1; ++c) centreSum += Counter(r, c);
    for (int32_t r = hr; r <= R - hr - 1; ++r) {
        for (int32_t c = hc; c <= C - hc - 1; ++c) {
            int64_t window = 0;
            for (int32_t wr = std::max(r - hr, 0); wr <= std::min(r + hr, R - 1) && window == 0; ++wr)
                for (int32_t wc = std::max(c - hc, 0); wc <= std::min(c + hc, C - 1); ++wc) window += Counter(wr, wc);
            if (window == 0) return false;
        }
    }
    // At a capacity of 1 this asks for 60 occupied centre cells. On a 20 x 38 grid with fraction
    // 0.5 the centre is columns 5 to 14 and rows 10 to 27, so 60 of 180 cells.
    return centreSum >= 60;
}

// ---- Pair tools ----

void RemoveHomographyMotion(const cv::Mat& H, const PointList& points, const PointList& nextPoints, PointList& out) {
    const size_t n = std::min(points.size(), nextPoints.size());
    out.resize(n);
    cv::Mat h;
    H.convertTo(h, CV_64F);
    const double* m = h.ptr<double>(0);
    for (size_t i = 0; i < n; ++i) {
        const double x = points[i].x, y = points[i].y;
        double w = m[6] * x + m[7] * y + m[8];
        // A zero denominator maps the point to (0, 0) instead of dividing by zero.
        w = w != 0.0 ? 1.0 / w : 0.0;
        const double hx = (m[0] * x + m[1] * y + m[2]) * w, hy = (m[3] * x + m[4] * y + m[5]) * w;
        out[i] = cv::Point2f(static_cast<float>(nextPoints[i].x - hx + x), static_cast<float>(nextPoints[i].y - hy + y));
    }
}

int32_t FilterPairsByDisplacement(PointList& points, PointList& nextPoints) {
    const size_t n = std::min(points.size(), nextPoints.size());
    points.resize(n);
    nextPoints.resize(n);
    if (n <= 3) return static_cast<int32_t>(n);
    std::vector<double> d(n);
    double mean = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const cv::Point2f v = nextPoints[i] - points[i];
        d[i] = std::sqrt(static_cast<double>(v.x) * v.x + static_cast<double>(v.y) * v.y);
        mean += d[i];
    }
    mean /= static_cast<double>(n);
    double var = 0.0;
    for (double x : d) var += (x - mean) * (x - mean);
    var /= static_cast<double>(n);
    // The half-width follows the spread but is capped by the mean. A mean of 10 with variance 10
    // gives a = 5 + 4 = 9 and keeps lengths up to 19; a mean of 5 with variance 1000 gives 54,
    // capped to 25, and keeps lengths up to 30.
    double a = std::sqrt(2.5 * var) + 4.0;
    a = std::min(a, mean + 20.0);
    a = std::max(a, 2.0);
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        if (d[i] >= mean - 2.0 * a && d[i] <= mean + a) {
            points[kept] = points[i];
            nextPoints[kept] = nextPoints[i];
            ++kept;
        }
    }
    points.resize(kept);
    nextPoints.resize(kept);
    return static_cast<int32_t>(kept);
}

// ---- Caches and collection ----

void TrimFlowCache(CQuillaneUnshearT& engine) {
    // The four dictionaries are filled together in GetNeighborFlows and are emptied together,
    // judged by the first one alone.
    if (engine.flowCache[0].Size() < 26) return;
    for (ImageDictionary& d : engine.flowCache) d.Clear();
}

bool GetNeighborFlows(CQuillaneUnshearT& engine, cv::Mat* out1, cv::Mat* out2, cv::Mat* out3, cv::Mat* out4,
                      const MediaTime& t) {
    cv::Mat* outs[4] = {out1, out2, out3, out4};
    if (engine.flowCache[0].Contains(t) && engine.flowCache[1].Contains(t)) {
        for (int i = 0; i < 4; ++i) {
            if (!outs[i]) continue;
            std::lock_guard<ImageDictionary> guard(engine.flowCache[i]);
            // The entry can be gone between Contains and this read; the output is then emptied
            // while the answer stays true, so callers have to test the matrix as well, as
            // CollectPointPairs does.
            if (!engine.flowCache[i].TryGet(t, *outs[i])) outs[i]->release();
        }
        return true;
    }
    // Trimming comes before the new entry is added, so that the entry survives. When the
    // calculation fails, nothing is cached and the outputs are left alone; the next call tries
    // again.
    TrimFlowCache(engine);
    cv::Mat results[4];
    const bool ok = CalcOpticalNeighborFlow(*engine.state, &results[0], &results[1], &results[2], &results[3], t);
    if (ok) {
        for (int i = 0; i < 4; ++i) {
            engine.flowCache[i].Set(t, results[i]);
            if (outs[i]) *outs[i] = results[i];
        }
    }
    return ok;
}

namespace {

bool CachedPairs(CQuillaneUnshearT& engine, const MediaTime& t, PointList& points, PointList& nextPoints) {
    if (!engine.pointCache.Contains(t) || !engine.nextPointCache.Contains(t)) return false;
    // Both lists are read into locals and moved out only when both are found, so a miss between
    // the two reads leaves the caller's lists untouched.
    PointList a, b;
    {
        std::lock_guard<PointDictionary> guard(engine.pointCache);
        if (!engine.pointCache.TryGet(t, a)) return false;
    }
    {
        std::lock_guard<PointDictionary> guard(engine.nextPointCache);
        if (!engine.nextPointCache.TryGet(t, b)) return false;
    }
    points = std::move(a);
    nextPoints = std::move(b);
    return true;
}

bool FilteredPairs(CQuillaneOpticalFeature& state, const MediaTime& t, PointList& points, PointList& nextPoints) {
    {
        std::lock_guard<PointDictionary> guard(state.filteredReference);
        if (!state.filteredReference.TryGet(t, points)) return false;
    }
    std::lock_guard<PointDictionary> guard(state.filteredNext);
    return state.filteredNext.TryGet(t, nextPoints);
}

}  // namespace

void CollectPointPairs(CQuillaneUnshearT& engine, std::vector<FramePointPairs>& frames, const MediaTime& time,
                       int32_t start, int32_t count, PointList* outPoints, PointList* outNextPoints) {
    CQuillaneOpticalFeature& state = *engine.state;
    frames.resize(static_cast<size_t>(std::max(count, 0)));
    PairGrid grid;
    // Two rows per band: the counters follow the grid, whatever K is.
    grid.Reset(state.scanSize, kPairGridColumns, 2 * engine.bandsPerFrame);
    // A hit needs both caches, so they are emptied together, and before the loop, so that this
    // call's own entries stay.
    if (engine.pointCache.Size() > 100) {
        engine.pointCache.Clear();
        engine.nextPointCache.Clear();
    }
    for (int32_t i = 0; i < count; ++i) {
        const MediaTime ti{time.Ticks + static_cast<int64_t>(start + i) * time.TicksPerFrame, time.TicksPerFrame,
                           time.TicksPerSecond};
        grid.Clear();
        // Cached pairs go straight into the lists and leave the counters at zero, so the coverage
        // test has no meaning for them.
        if (!CachedPairs(engine, ti, grid.points, grid.nextPoints)) {
            state.PrepareTrackedPoints(ti, 3);
            bool covered = false;
            if (engine.useTrackedPoints) {
                PointList a, b;
                if (FilteredPairs(state, ti, a, b)) {
                    grid.AddFeaturePairs(a, b, 1);
                    // Pairs stay in the grid when the test fails, so the next source only fills
                    // cells that are still empty.
                    covered = grid.CheckGridCoverage(0.2f);
                }
            }
            if (engine.useFlowPairs && !covered) {
                cv::Mat flow, mask;
                if (GetNeighborFlows(engine, &flow, &mask, nullptr, nullptr, ti) && !flow.empty()) {
                    if (!engine.useTrackedPoints) {
                        PointList detected;
                        if (state.DetectFeaturePoints(ti, detected)) grid.AddFlowPairs(detected, flow, mask, 1);
                    } else {
                        PointList reference, next;
                        if (state.GetTrackedPoints(ti, nullptr, &reference, &next))
                            grid.AddTrackedFlowPairs(reference, next, flow, mask, 1);
                    }
                    // The larger fraction uses wider windows, so gaps that fail the test above can
                    // pass here.
                    covered = grid.CheckGridCoverage(0.5f);
                }
            }
            if (!covered) {
                PointList a, b;
                const MediaTime next{ti.Ticks + ti.TicksPerFrame, ti.TicksPerFrame, ti.TicksPerSecond};
                if (state.DetectAndTrackPointPair(ti, next, a, b)) grid.AddFeaturePairs(a, b, 1);
            }
            // Fewer than 10 remaining pairs count as no result. The empty lists are cached too, so
            // the search is not repeated for this frame while they stay there.
            if (FilterPairsByDisplacement(grid.points, grid.nextPoints) < 10) {
                grid.points.clear();
                grid.nextPoints.clear();
            }
            engine.pointCache.Set(ti, grid.points);
            engine.nextPointCache.Set(ti, grid.nextPoints);
        }
        if (Media::CompareMediaTime(&ti, &time) == 0) {
            if (outPoints) *outPoints = grid.points;
            if (outNextPoints) *outNextPoints = grid.nextPoints;
        }
        FramePointPairs& f = frames[static_cast<size_t>(i)];
        f.time = ti;
        f.points = grid.points;
        f.nextPoints = grid.nextPoints;
    }
}

}  // namespace Orvane::Quillane
