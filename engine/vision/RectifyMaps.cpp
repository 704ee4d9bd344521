// Rectify maps of lens transforms, point mappings through them, and undistortion maps.
#include "vision/RectifyMaps.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "media/ParallelCv.h"
#include "media/ParallelJob.h"
#include "media/RemapCubic8u4.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane {

using namespace LensMath;
using Tessary::SourceLocation;

namespace {

constexpr int kMapUndistortIterations = 5;
constexpr float kFisheyeInvalidFactor = 9.99f;
constexpr int32_t kGridRowsPerBlock = 8;
// Map entries per band of a band-wise remap.
constexpr int32_t kBandEntries = 32768;

// ---- per-point mapping ----------------------------------------------------------------------

// How one side of a transform bends points.
enum class Lens { None, Radial, Full, Fisheye };

// Output pixel -> source pixel for one lens pairing; the pairing is fixed at compile time so
// that the inner loops carry no per-point branches.
template <Lens D, Lens S>
class CPointMapper {
public:
    explicit CPointMapper(const LensTransform& t) : t_(t) {
        constexpr bool fisheye = D == Lens::Fisheye || S == Lens::Fisheye;
        centreX_ = fisheye ? t.source.cx : t.source.cx + t.shift[0];
        centreY_ = fisheye ? t.source.cy : t.source.cy + t.shift[1];
        if constexpr (D == Lens::Fisheye) {
            const float h = t.output.k[0] / t.output.k[1];
            invC_ = 1.0f / t.output.k[1];
            h2_ = h * h;
            invH2_ = h2_ > 0.0f ? 1.0f / h2_ : INFINITY;
        }
    }

    // False (and the invalid marker in the result) outside a fisheye output lens's valid region.
    bool Map(float x, float y, cv::Vec2f& result) const {
        const LensModel& d = t_.output;
        const LensModel& s = t_.source;
        const float xn = (x - centreX_) * d.invScaleX / d.fx;
        const float yn = (y - centreY_) * d.invScaleY / d.fy;

        float xu = xn;
        float yu = yn;
        if constexpr (D == Lens::Radial) {
            PolyInverse<false>(d.k, d.p, xn, yn, kMapUndistortIterations, xu, yu);
        } else if constexpr (D == Lens::Full) {
            PolyInverse<true>(d.k, d.p, xn, yn, kMapUndistortIterations, xu, yu);
        } else if constexpr (D == Lens::Fisheye) {
            const float factor = FisheyeInverseFactor(invC_, h2_, invH2_, xn * xn + yn * yn);
            if (factor >= kFisheyeInvalidFactor) {
                result = cv::Vec2f(kRectifyMapInvalid, kRectifyMapInvalid);
                return false;
            }
            xu = xn * factor;
            yu = yn * factor;
        }

        const float xc = xu * d.fx / s.fx + t_.offset[0];
        const float yc = yu * d.fy / s.fy + t_.offset[1];

        const float* m = t_.matrix;
        float w = m[6] * xc + m[7] * yc + m[8];
        if (w != 0.0f) w = 1.0f / w;
        const float xh = (m[0] * xc + m[1] * yc + m[2]) * w;
        const float yh = (m[3] * xc + m[4] * yc + m[5]) * w;

        float xd = xh;
        float yd = yh;
        if constexpr (S == Lens::Radial) {
            PolyForward<false>(s.k, s.p, xh, yh, xd, yd);
        } else if constexpr (S == Lens::Full) {
            PolyForward<true>(s.k, s.p, xh, yh, xd, yd);
        } else if constexpr (S == Lens::Fisheye) {
            const float sx = xh / s.invScaleX;
            const float sy = yh / s.invScaleY;
            const float factor = FisheyeForwardFactor(s.k[0], s.k[1], sx * sx + sy * sy);
            xd = xh * factor;
            yd = yh * factor;
        }
        result = cv::Vec2f(xd * s.fx + s.cx, yd * s.fy + s.cy);
        return true;
    }

private:
    const LensTransform t_;
    float centreX_ = 0.0f;
    float centreY_ = 0.0f;
    float invC_ = 1.0f;
    float h2_ = 0.0f;
    float invH2_ = INFINITY;
};

// a + (b - a) t.
inline float Lerp(float a, float b, float t) { return a + (b - a) * t; }

// ---- jobs -----------------------------------------------------------------------------------

// Shape of a map's exact grid.
struct GridShape {
    int32_t w, h, sx, sy;
    int32_t gridCols;  // grid columns 0, sx, ... below w
    int32_t gridRows;
    bool extraCol;     // w - 1 is not a grid column
    bool extraRow;

    GridShape(cv::Size size, cv::Size step)
        : w(size.width),
          h(size.height),
          sx(step.width),
          sy(step.height),
          gridCols((size.width - 1) / step.width + 1),
          gridRows((size.height - 1) / step.height + 1),
          extraCol((size.width - 1) % step.width != 0),
          extraRow((size.height - 1) % step.height != 0) {}

    int32_t GridBlocks() const { return (gridRows + kGridRowsPerBlock - 1) / kGridRowsPerBlock; }
    int32_t CellBlocks() const { return (gridRows - 1 + kGridRowsPerBlock - 1) / kGridRowsPerBlock; }
};

// Exact values: the last column at the grid rows, the last row at the grid columns and the
// corner (items 0..2, each only where it is not already a grid point), then blocks of 8
// grid rows.
template <Lens D, Lens S>
class CGridBuilder {
public:
    CGridBuilder(cv::Mat& map, const GridShape& g, const LensTransform& t) : map_(map), g_(g), mapper_(t) {}

    int32_t ItemCount() const { return 3 + g_.GridBlocks(); }

    void operator()(int32_t k) {
        if (k == 0) {
            if (g_.extraCol) {
                for (int32_t j = 0; j < g_.gridRows; ++j) Put(g_.w - 1, j * g_.sy);
            }
        } else if (k == 1) {
            if (g_.extraRow) {
                for (int32_t i = 0; i < g_.gridCols; ++i) Put(i * g_.sx, g_.h - 1);
            }
        } else if (k == 2) {
            if (g_.extraCol && g_.extraRow) Put(g_.w - 1, g_.h - 1);
        } else {
            const int32_t first = (k - 3) * kGridRowsPerBlock;
            const int32_t end = std::min(first + kGridRowsPerBlock, g_.gridRows);
            for (int32_t j = first; j < end; ++j) {
                const int32_t y = j * g_.sy;
                cv::Vec2f* row = map_.ptr<cv::Vec2f>(y);
                for (int32_t i = 0; i < g_.gridCols; ++i) {
                    const int32_t x = i * g_.sx;
                    mapper_.Map(static_cast<float>(x), static_cast<float>(y), row[x]);
                }
            }
        }
    }

private:
    void Put(int32_t x, int32_t y) {
        mapper_.Map(static_cast<float>(x), static_cast<float>(y), map_.at<cv::Vec2f>(y, x));
    }

    cv::Mat& map_;
    const GridShape g_;
    const CPointMapper<D, S> mapper_;
};

// Every other entry, bilinear inside its cell: blocks of 8 cell rows between grid rows,
// then one item for the rows from the last grid row to the last row.
class CGridFiller {
public:
    CGridFiller(cv::Mat& map, const GridShape& g) : map_(map), g_(g) {}

    int32_t ItemCount() const { return g_.CellBlocks() + 1; }

    void operator()(int32_t k) {
        const int32_t blocks = g_.CellBlocks();
        if (k < blocks) {
            const int32_t first = k * kGridRowsPerBlock;
            const int32_t end = std::min(first + kGridRowsPerBlock, g_.gridRows - 1);
            for (int32_t j = first; j < end; ++j) {
                const int32_t y0 = j * g_.sy;
                FillCell(y0, y0 + g_.sy, y0 + g_.sy);
            }
            return;
        }
        const int32_t lastGrid = (g_.gridRows - 1) * g_.sy;
        const int32_t lastRow = g_.h - 1;
        if (lastRow > lastGrid) FillCell(lastGrid, lastRow, lastRow);
        const cv::Vec2f* last = map_.ptr<cv::Vec2f>(lastRow);
        FillRow(lastRow, last, last, 0.0f, true);
    }

private:
    // Row y of a cell whose top and bottom exact rows are top and bottom, at fraction v;
    // exactRow: y is itself an exact row (top), whose exact entries are kept.
    void FillRow(int32_t y, const cv::Vec2f* top, const cv::Vec2f* bottom, float v, bool exactRow) {
        cv::Vec2f* row = map_.ptr<cv::Vec2f>(y);
        for (int32_t i = 0; i < g_.gridCols; ++i) {
            const int32_t x0 = i * g_.sx;
            const int32_t x1 = (i + 1 < g_.gridCols) ? x0 + g_.sx : g_.w - 1;
            if (x1 == x0) break;  // the last grid column is the last column
            const float leftX = Lerp(top[x0][0], bottom[x0][0], v);
            const float leftY = Lerp(top[x0][1], bottom[x0][1], v);
            const float rightX = Lerp(top[x1][0], bottom[x1][0], v);
            const float rightY = Lerp(top[x1][1], bottom[x1][1], v);
            const float du = 1.0f / static_cast<float>(x1 - x0);
            float u = 0.0f;
            int32_t x = x0;
            if (exactRow) {
                ++x;
                u = du;
            }
            for (; x < x1; ++x, u += du) {
                row[x][0] = Lerp(leftX, rightX, u);
                row[x][1] = Lerp(leftY, rightY, u);
            }
        }
        if (!exactRow) {
            const int32_t x = g_.w - 1;
            row[x][0] = Lerp(top[x][0], bottom[x][0], v);
            row[x][1] = Lerp(top[x][1], bottom[x][1], v);
        }
    }

    // Rows [y0, yEnd) of the cell between exact rows y0 and y1.
    void FillCell(int32_t y0, int32_t y1, int32_t yEnd) {
        const cv::Vec2f* top = map_.ptr<cv::Vec2f>(y0);
        const cv::Vec2f* bottom = map_.ptr<cv::Vec2f>(y1);
        const float dv = 1.0f / static_cast<float>(y1 - y0);
        float v = 0.0f;
        for (int32_t y = y0; y < yEnd; ++y, v += dv) FillRow(y, top, bottom, v, y == y0);
    }

    cv::Mat& map_;
    const GridShape g_;
};


int32_t ReducedLensType(const LensModel& m) {
    if (m.LensType == kLensTypeRadial && (m.flags & (kLensFlagTangential | kLensFlagRadial)) == 0) {
        return kLensTypePolynomial;
    }
    return m.LensType;
}

Lens PolynomialSide(const LensModel& m) {
    if (m.flags & kLensFlagTangential) return Lens::Full;
    if (m.flags & kLensFlagRadial) return Lens::Radial;
    return Lens::None;
}

bool IsPolynomialType(int32_t type) { return type == kLensTypePolynomial || type == kLensTypeRadial; }
bool IsFisheyePairType(int32_t type) { return type == kLensTypePolynomial || type == kLensTypeFisheye; }

// Runs both jobs of one lens pairing on the level-1 pool; a failed job is thrown.
template <Lens D, Lens S>
void BuildMap(cv::Mat& map, const GridShape& g, const LensTransform& t, const SourceLocation& where) {
    CGridBuilder<D, S> build(map, g, t);
    PerformItems(GetThreadPoolLevel1(), build.ItemCount(), "CBuildFisheyeRectifyMapBase3", where, build);
    CGridFiller fill(map, g);
    PerformItems(GetThreadPoolLevel1(), fill.ItemCount(), "CFillFisheyeRectifyMapBase3", where, fill);
}

// The lens pairing of a transform: how its output and its source side bend points.
struct Pairing {
    Lens d;
    Lens s;
};

// The pairing of the transform, or false when it has no mapping.
bool SelectPairing(const LensTransform& transform, Pairing* pairing) {
    const int32_t typeD = ReducedLensType(transform.output);
    const int32_t typeS = ReducedLensType(transform.source);
    if (IsPolynomialType(typeD) && IsPolynomialType(typeS)) {
        const Lens d = PolynomialSide(transform.output);
        const Lens s = PolynomialSide(transform.source);
        if (d != Lens::None && s != Lens::None) {
            *pairing = (d == Lens::Full || s == Lens::Full) ? Pairing{Lens::Full, Lens::Full}
                                                            : Pairing{Lens::Radial, Lens::Radial};
        } else {
            *pairing = {d, s};
        }
        return true;
    }
    if (!IsFisheyePairType(typeD) || !IsFisheyePairType(typeS)) return false;
    const bool fisheyeD = typeD == kLensTypeFisheye;
    const bool fisheyeS = typeS == kLensTypeFisheye;
    if (fisheyeD && fisheyeS) {
        *pairing = {Lens::Fisheye, Lens::Fisheye};
    } else if (fisheyeS) {
        *pairing = {Lens::None, Lens::Fisheye};
    } else {
        *pairing = {Lens::Fisheye, Lens::None};
    }
    return true;
}

// Calls make.template operator()<D, S>() for the pairing's lens types.
template <class Make>
auto DispatchPairing(const Pairing& p, Make&& make) {
    switch (p.d) {
        case Lens::None:
            switch (p.s) {
                case Lens::None:
                    return make.template operator()<Lens::None, Lens::None>();
                case Lens::Radial:
                    return make.template operator()<Lens::None, Lens::Radial>();
                case Lens::Full:
                    return make.template operator()<Lens::None, Lens::Full>();
                case Lens::Fisheye:
                    return make.template operator()<Lens::None, Lens::Fisheye>();
            }
            break;
        case Lens::Radial:
            if (p.s == Lens::Radial) return make.template operator()<Lens::Radial, Lens::Radial>();
            return make.template operator()<Lens::Radial, Lens::None>();
        case Lens::Full:
            if (p.s == Lens::Full) return make.template operator()<Lens::Full, Lens::Full>();
            return make.template operator()<Lens::Full, Lens::None>();
        case Lens::Fisheye:
            if (p.s == Lens::Fisheye) return make.template operator()<Lens::Fisheye, Lens::Fisheye>();
            return make.template operator()<Lens::Fisheye, Lens::None>();
    }
    return make.template operator()<Lens::None, Lens::None>();
}

// The map builder of the transform's lens pairing, or null when the pairing has none.
using MapBuilder = void (*)(cv::Mat&, const GridShape&, const LensTransform&, const SourceLocation&);

MapBuilder SelectMapBuilder(const LensTransform& transform) {
    Pairing pairing;
    if (!SelectPairing(transform, &pairing)) return nullptr;
    return DispatchPairing(pairing, []<Lens D, Lens S>() -> MapBuilder { return &BuildMap<D, S>; });
}

// ---- band-wise maps ---------------------------------------------------------------------------
//
// A band of map rows is built exactly as the whole map is: the same exact values at the grid
// points (the same function of the same coordinates), the same interpolation formula on the
// same operands, and the same running sums of the cell fractions (taken from tables that
// accumulate them in the same order). Only the exact values are shared between bands.

// The exact values of one map row at the grid columns and the last column ("compact row":
// gridCols entries, one more when the last column is no grid column).
class IExactRows {
public:
    virtual ~IExactRows() = default;
    virtual void Row(int32_t y, cv::Vec2f* out) const = 0;
};

template <Lens D, Lens S>
class CExactRows final : public IExactRows {
public:
    CExactRows(const GridShape& g, const LensTransform& t) : g_(g), mapper_(t) {}

    void Row(int32_t y, cv::Vec2f* out) const override {
        const float fy = static_cast<float>(y);
        for (int32_t i = 0; i < g_.gridCols; ++i) mapper_.Map(static_cast<float>(i * g_.sx), fy, out[i]);
        if (g_.extraCol) mapper_.Map(static_cast<float>(g_.w - 1), fy, out[g_.gridCols]);
    }

private:
    const GridShape g_;
    const CPointMapper<D, S> mapper_;
};

std::unique_ptr<IExactRows> MakeExactRows(const Pairing& pairing, const GridShape& g, const LensTransform& t) {
    return DispatchPairing(pairing, [&]<Lens D, Lens S>() -> std::unique_ptr<IExactRows> {
        return std::make_unique<CExactRows<D, S>>(g, t);
    });
}

// The compact exact rows of one map, computed once by whichever band first needs a row;
// a band that finds a row being computed by another thread computes its own copy.
class CExactGrid {
public:
    CExactGrid(const IExactRows& rows, const GridShape& g)
        : rows_(rows),
          g_(g),
          width_(g.gridCols + (g.extraCol ? 1 : 0)),
          count_(g.gridRows + (g.extraRow ? 1 : 0)),
          values_(new float[static_cast<size_t>(width_) * count_ * 2]),
          state_(new std::atomic<uint8_t>[static_cast<size_t>(count_)]()) {}

    int32_t Width() const { return width_; }
    // Index of the compact row of the last map row.
    int32_t LastRow() const { return count_ - 1; }

    // Compact row j: grid row j, or the last map row for j == gridRows. scratch (Width()
    // entries) holds it when another thread is computing the shared copy.
    const cv::Vec2f* Row(int32_t j, cv::Vec2f* scratch) {
        const int32_t y = j < g_.gridRows ? j * g_.sy : g_.h - 1;
        cv::Vec2f* shared = reinterpret_cast<cv::Vec2f*>(values_.get()) + static_cast<size_t>(j) * width_;
        std::atomic<uint8_t>& state = state_[static_cast<size_t>(j)];
        uint8_t s = state.load(std::memory_order_acquire);
        if (s == kReady) return shared;
        if (s == kFree && state.compare_exchange_strong(s, kBusy, std::memory_order_acq_rel)) {
            rows_.Row(y, shared);
            state.store(kReady, std::memory_order_release);
            return shared;
        }
        if (s == kReady) return shared;
        rows_.Row(y, scratch);
        return scratch;
    }

private:
    static constexpr uint8_t kFree = 0;
    static constexpr uint8_t kBusy = 1;
    static constexpr uint8_t kReady = 2;

    const IExactRows& rows_;
    const GridShape g_;
    const int32_t width_;
    const int32_t count_;
    std::unique_ptr<float[]> values_;  // not initialised: a row is read only once it is ready
    std::unique_ptr<std::atomic<uint8_t>[]> state_;
};

// The running sums 0, d, d + d, ... (n terms, d = 1 / span), as the whole-map filler adds them
// up; paired: each term twice, for the two channels of a map entry.
std::vector<float> RunningFractions(int32_t span, int32_t n, bool paired) {
    if (n <= 0) return {};
    std::vector<float> t(static_cast<size_t>(n) * (paired ? 2 : 1));
    const float d = 1.0f / static_cast<float>(span);
    float f = 0.0f;
    for (int32_t k = 0; k < n; ++k, f += d) {
        if (paired) {
            t[2 * k] = f;
            t[2 * k + 1] = f;
        } else {
            t[k] = f;
        }
    }
    return t;
}

// Band rows of the map of one size, step and transform.
class CBandMapper {
public:
    CBandMapper(CExactGrid& grid, const GridShape& g) : grid_(grid), g_(g) {
        const int32_t lastCol = (g.gridCols - 1) * g.sx;
        const int32_t lastGrid = (g.gridRows - 1) * g.sy;
        uFull_ = RunningFractions(g.sx, g.sx, true);
        uLast_ = RunningFractions(g.w - 1 - lastCol, g.w - 1 - lastCol, true);
        vFull_ = RunningFractions(g.sy, g.sy, false);
        vLast_ = RunningFractions(g.h - 1 - lastGrid, g.h - 1 - lastGrid, false);
    }

    // Floats of work memory that Fill needs.
    size_t ScratchFloats() const { return static_cast<size_t>(grid_.Width()) * 6; }

    // Rows [r0, r1) into out (rows of g.w entries, stride entries apart; stride 0: every row
    // into the same memory), calling done(y, row) after each row y.
    template <class Done>
    void Fill(int32_t r0, int32_t r1, cv::Vec2f* out, size_t stride, float* scratch, Done&& done) const {
        const int32_t nc = grid_.Width();
        cv::Vec2f* scratchTop = reinterpret_cast<cv::Vec2f*>(scratch);
        cv::Vec2f* scratchBottom = scratchTop + nc;
        float* lerped = scratch + 4 * static_cast<size_t>(nc);
        const int32_t lastGrid = (g_.gridRows - 1) * g_.sy;
        int32_t y = r0;
        while (y < r1) {
            cv::Vec2f* row = out + static_cast<size_t>(y - r0) * stride;
            if (y == g_.h - 1) {
                // The last row: exact, interpolated along itself.
                const cv::Vec2f* last = grid_.Row(grid_.LastRow(), scratchTop);
                FillRow(row, last, last, 0.0f, true, lerped);
                done(y, row);
                ++y;
                continue;
            }
            // The cell of row y: between grid rows j and j + 1, or from the last grid row to
            // the last row.
            int32_t y0, y1, top, bottom;
            const float* v;
            if (y >= lastGrid) {
                y0 = lastGrid;
                y1 = g_.h - 1;
                top = g_.gridRows - 1;
                bottom = grid_.LastRow();
                v = vLast_.data();
            } else {
                top = y / g_.sy;
                bottom = top + 1;
                y0 = top * g_.sy;
                y1 = y0 + g_.sy;
                v = vFull_.data();
            }
            const cv::Vec2f* t = grid_.Row(top, scratchTop);
            const cv::Vec2f* b = grid_.Row(bottom, scratchBottom);
            const int32_t end = std::min(y1, r1);
            for (; y < end; ++y, row += stride) {
                FillRow(row, t, b, v[y - y0], y == y0, lerped);
                done(y, row);
            }
        }
    }

private:
    // One map row between the compact exact rows top and bottom at fraction v; exact: the row
    // is the exact row top itself, whose exact entries are kept.
    void FillRow(cv::Vec2f* row, const cv::Vec2f* top, const cv::Vec2f* bottom, float v, bool exact,
                 float* lerped) const {
        const int32_t nc = grid_.Width();
        // The grid columns' values at this row: Lerp(top, bottom, v), both channels.
        const float* t = reinterpret_cast<const float*>(top);
        const float* b = reinterpret_cast<const float*>(bottom);
        int32_t j = 0;
#if CV_SIMD128
        const cv::v_float32x4 vv = cv::v_setall_f32(v);
        for (; j + 4 <= 2 * nc; j += 4) {
            const cv::v_float32x4 vt = cv::v_load(t + j);
            cv::v_store(lerped + j, vt + (cv::v_load(b + j) - vt) * vv);
        }
#endif
        for (; j < 2 * nc; ++j) lerped[j] = Lerp(t[j], b[j], v);

        // The cells: every full one of the step, then the last one up to the last column.
        float* d = reinterpret_cast<float*>(row);
        const int32_t full = g_.gridCols - 1;
        if (g_.sx == 8) {
            FullCells<4>(d, lerped, full);
        } else if (g_.sx == 16) {
            FullCells<8>(d, lerped, full);
        } else {
            for (int32_t i = 0; i < full; ++i) CellScalar(d + 2 * i * g_.sx, lerped + 2 * i, g_.sx, uFull_.data());
        }
        const int32_t lastCol = full * g_.sx;
        if (lastCol < g_.w - 1) CellScalar(d + 2 * lastCol, lerped + 2 * full, g_.w - 1 - lastCol, uLast_.data());

        if (exact) {
            for (int32_t i = 0; i < g_.gridCols; ++i) row[i * g_.sx] = top[i];
            row[g_.w - 1] = top[nc - 1];
        } else {
            row[g_.w - 1] = cv::Vec2f(lerped[2 * (nc - 1)], lerped[2 * (nc - 1) + 1]);
        }
    }

    // n entries of one cell: Lerp(left, right, u_k) for both channels, left and right the
    // lerped values at lr[0..1] and lr[2..3], u the paired fractions.
    static void CellScalar(float* d, const float* lr, int32_t n, const float* u) {
        const float lx = lr[0], ly = lr[1];
        const float dx = lr[2] - lx, dy = lr[3] - ly;
        for (int32_t k = 0; k < n; ++k) {
            d[2 * k] = lx + dx * u[2 * k];
            d[2 * k + 1] = ly + dy * u[2 * k + 1];
        }
    }

    // count full cells of a step of 2 K columns from column 0, in vectors of two entries.
    template <int K>
    void FullCells(float* d, const float* lerped, int32_t count) const {
#if CV_SIMD128
        cv::v_float32x4 u[K];
        for (int k = 0; k < K; ++k) u[k] = cv::v_load(uFull_.data() + 4 * k);
        for (int32_t i = 0; i < count; ++i, d += 4 * K) {
            const cv::v_float32x4 left = PairOf(lerped + 2 * i);
            const cv::v_float32x4 delta = PairOf(lerped + 2 * i + 2) - left;
            for (int k = 0; k < K; ++k) cv::v_store(d + 4 * k, left + delta * u[k]);
        }
#else
        for (int32_t i = 0; i < count; ++i) CellScalar(d + 4 * K * i, lerped + 2 * i, 2 * K, uFull_.data());
#endif
    }

#if CV_SIMD128
    // (p[0], p[1], p[0], p[1]).
    static cv::v_float32x4 PairOf(const float* p) {
#if CV_SIMD128_64F
        double pair;
        std::memcpy(&pair, p, sizeof pair);
        return cv::v_reinterpret_as_f32(cv::v_setall_f64(pair));
#else
        return cv::v_float32x4(p[0], p[1], p[0], p[1]);
#endif
    }
#endif

    CExactGrid& grid_;
    const GridShape g_;
    std::vector<float> uFull_, uLast_, vFull_, vLast_;
};

// Work buffers of one job: a thread takes a free one for an item and gives it back after, so
// no more buffers are made than threads work at once.
class CBufferSlots {
public:
    explicit CBufferSlots(size_t floats) : floats_(floats) {}

    class Lease {
    public:
        explicit Lease(CBufferSlots& slots) : slots_(slots), slot_(slots.Acquire()) {
            if (slot_ < 0) {
                own_.reset(new float[slots_.floats_]);
                data_ = own_.get();
                return;
            }
            std::unique_ptr<float[]>& buffer = slots_.buffers_[static_cast<size_t>(slot_)];
            if (!buffer) buffer.reset(new float[slots_.floats_]);
            data_ = buffer.get();
        }
        ~Lease() {
            if (slot_ >= 0) slots_.Release(slot_);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        float* Data() const { return data_; }

    private:
        CBufferSlots& slots_;
        const int slot_;
        std::unique_ptr<float[]> own_;
        float* data_ = nullptr;
    };

private:
    static constexpr int kSlots = 64;

    int Acquire() {
        uint64_t free = free_.load(std::memory_order_acquire);
        while (free != 0) {
            const int slot = std::countr_zero(free);
            if (free_.compare_exchange_weak(free, free & ~(uint64_t{1} << slot), std::memory_order_acq_rel)) {
                return slot;
            }
        }
        return -1;  // more threads than slots: a buffer of the item's own
    }
    void Release(int slot) { free_.fetch_or(uint64_t{1} << slot, std::memory_order_release); }

    const size_t floats_;
    std::atomic<uint64_t> free_{~uint64_t{0}};
    std::unique_ptr<float[]> buffers_[kSlots];
};

// Rows per band: about 32768 map entries, whole cells of the grid where a cell fits.
int32_t BandRows(const GridShape& g) {
    int32_t rows = std::max<int32_t>(1, kBandEntries / std::max<int32_t>(1, g.w));
    if (rows >= g.sy) rows -= rows % g.sy;
    return rows;
}

// Inverse of a 3x3 matrix from its cofactors; false when the determinant is 0.
bool Invert3x3(const float* m, float* inverse) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double c00 = e * i - f * h;
    const double c01 = f * g - d * i;
    const double c02 = d * h - e * g;
    const double det = a * c00 + b * c01 + c * c02;
    if (det == 0.0) return false;
    const double r = 1.0 / det;
    inverse[0] = static_cast<float>(c00 * r);
    inverse[1] = static_cast<float>((c * h - b * i) * r);
    inverse[2] = static_cast<float>((b * f - c * e) * r);
    inverse[3] = static_cast<float>(c01 * r);
    inverse[4] = static_cast<float>((a * i - c * g) * r);
    inverse[5] = static_cast<float>((c * d - a * f) * r);
    inverse[6] = static_cast<float>(c02 * r);
    inverse[7] = static_cast<float>((b * g - a * h) * r);
    inverse[8] = static_cast<float>((a * e - b * d) * r);
    return true;
}

void ApplyHomography(const float* m, float x, float y, float& xh, float& yh) {
    float w = m[6] * x + m[7] * y + m[8];
    if (w != 0.0f) w = 1.0f / w;
    xh = (m[0] * x + m[1] * y + m[2]) * w;
    yh = (m[3] * x + m[4] * y + m[5]) * w;
}

// The profile at width x height: principal point and focal lengths scaled per axis.
LensProfile RescaledProfile(const LensProfile& profile, int32_t width, int32_t height) {
    LensProfile result = profile;
    const double rx = static_cast<double>(width) / profile.width;
    const double ry = static_cast<double>(height) / profile.height;
    result.width = width;
    result.height = height;
    result.cx *= rx;
    result.fx *= rx;
    result.cy *= ry;
    result.fy *= ry;
    return result;
}

}  // namespace

void BuildFisheyeRectifyMap(cv::Mat* pOutMat, cv::Size size, const LensTransform& transform, cv::Size step) {
    TESSARY_CHECK(pOutMat != nullptr, Tessary::E_POINTER, "pOutMat");
    TESSARY_CHECK(step.width > 0 && step.height > 0, Tessary::E_INVALIDARG, "step");
    TESSARY_CHECK(size.width >= 0 && size.height >= 0, Tessary::E_INVALIDARG, "size");

    const MapBuilder builder = SelectMapBuilder(transform);
    TESSARY_CHECK(builder != nullptr, Tessary::E_NOT_SUPPORTED_BY_INSTANCE, "LensType");

    pOutMat->create(size.height, size.width, CV_32FC2);
    if (size.width == 0 || size.height == 0) return;
    builder(*pOutMat, GridShape(size, step), transform, TESSARY_HERE);
}

void RemapThroughRectifyMap(const cv::Mat& source, cv::Mat& target, const LensTransform& transform, cv::Size step,
                            int interpolation, int borderMode, const cv::Scalar& borderValue) {
    TESSARY_CHECK(step.width > 0 && step.height > 0, Tessary::E_INVALIDARG, "step");
    TESSARY_CHECK(target.dims <= 2 && target.type() == source.type(), Tessary::E_INVALIDARG, "target");
    Pairing pairing;
    TESSARY_CHECK(SelectPairing(transform, &pairing), Tessary::E_NOT_SUPPORTED_BY_INSTANCE, "LensType");
    if (target.empty()) return;

    const GridShape g(target.size(), step);
    const std::unique_ptr<IExactRows> exact = MakeExactRows(pairing, g, transform);
    CExactGrid grid(*exact, g);
    const CBandMapper bands(grid, g);
    const int32_t bandRows = BandRows(g);
    const int32_t count = (g.h + bandRows - 1) / bandRows;
    // Every interpolation but nearest reads the map in fixed point: the band's rows are
    // converted as they are made (as cv::remap converts a float map), so that only one row of
    // floats is kept. Nearest rounds the float map itself.
    const bool fixedPoint = interpolation != cv::INTER_NEAREST;
    const size_t entries = static_cast<size_t>(bandRows) * g.w;
    const size_t rowFloats = static_cast<size_t>(g.w) * 2;
    // Floats of memory: the float map, or one float row, the positions (two shorts an entry)
    // and the fractions (one short an entry, rounded up to whole floats).
    const size_t mapFloats = fixedPoint ? rowFloats + entries + (entries + 1) / 2 : entries * 2;
    CBufferSlots slots(mapFloats + bands.ScratchFloats());

    // As cv::remap does for dst == src: the bands read the source as it was.
    const bool overlap = source.data && target.data && source.datastart < target.dataend &&
                         target.datastart < source.dataend;
    const cv::Mat src = overlap ? source.clone() : source;
    const cv::Mat none;

    auto band = [&](int32_t item) {
        const int32_t r0 = item * bandRows;
        const int32_t r1 = std::min(r0 + bandRows, g.h);
        const CBufferSlots::Lease lease(slots);
        float* memory = lease.Data();
        cv::Vec2f* map = reinterpret_cast<cv::Vec2f*>(memory);
        float* scratch = memory + mapFloats;
        if (!fixedPoint) {
            bands.Fill(r0, r1, map, static_cast<size_t>(g.w), scratch, [](int32_t, const cv::Vec2f*) {});
            const cv::Mat mapRows(r1 - r0, g.w, CV_32FC2, map);
            RemapBand(src, target.rowRange(r0, r1), mapRows, none, interpolation, borderMode, borderValue);
            return;
        }
        short* xy = reinterpret_cast<short*>(memory + rowFloats);
        ushort* frac = reinterpret_cast<ushort*>(memory + rowFloats + entries);
        bands.Fill(r0, r1, map, 0, scratch, [&](int32_t y, const cv::Vec2f* row) {
            const size_t k = static_cast<size_t>(y - r0) * g.w;
            ConvertMapToFixedPoint(reinterpret_cast<const float*>(row), g.w, xy + 2 * k, frac + k);
        });
        const cv::Mat positions(r1 - r0, g.w, CV_16SC2, xy);
        const cv::Mat fractions(r1 - r0, g.w, CV_16UC1, frac);
        RemapBand(src, target.rowRange(r0, r1), positions, fractions, interpolation, borderMode, borderValue);
    };
    const SourceLocation where = TESSARY_HERE;
    TClaimJob<decltype(band)> job(count, SourceLocation{where.file, where.line, "ThreadFunc"}, band);
    const HRESULT hr = RunClaimJob(GetThreadPoolLevel1(), job, "CRemapRectifyMapBands");
    // A failed band is thrown again as it was raised (an image-library exception as such).
    job.RethrowFailure();
    if (hr < 0) throw Tessary::CreateException(hr, &where, "Perform CRemapRectifyMapBands");
}

void BuildFisheyeRectifyMapRows(cv::Mat* pOutMat, cv::Size size, const LensTransform& transform, cv::Size step,
                                int32_t rowBegin, int32_t rowEnd) {
    TESSARY_CHECK(pOutMat != nullptr, Tessary::E_POINTER, "pOutMat");
    TESSARY_CHECK(step.width > 0 && step.height > 0, Tessary::E_INVALIDARG, "step");
    TESSARY_CHECK(size.width >= 0 && size.height >= 0, Tessary::E_INVALIDARG, "size");
    TESSARY_CHECK(0 <= rowBegin && rowBegin <= rowEnd && rowEnd <= size.height, Tessary::E_INVALIDARG, "rows");
    Pairing pairing;
    TESSARY_CHECK(SelectPairing(transform, &pairing), Tessary::E_NOT_SUPPORTED_BY_INSTANCE, "LensType");
    pOutMat->create(rowEnd - rowBegin, size.width, CV_32FC2);
    if (size.width == 0 || rowEnd == rowBegin) return;
    const GridShape g(size, step);
    const std::unique_ptr<IExactRows> exact = MakeExactRows(pairing, g, transform);
    CExactGrid grid(*exact, g);
    const CBandMapper bands(grid, g);
    std::vector<float> scratch(bands.ScratchFloats());
    bands.Fill(rowBegin, rowEnd, pOutMat->ptr<cv::Vec2f>(), pOutMat->step1() / 2, scratch.data(),
               [](int32_t, const cv::Vec2f*) {});
}

void BuildFisheyeRectifyMap(cv::Mat* pOutMat, cv::Size size, const LensProfile& sourceProfile,
                            const LensProfile& outputProfile, const cv::Mat& recti, const float zoom[2],
                            cv::Size step) {
    TESSARY_CHECK(pOutMat != nullptr, Tessary::E_POINTER, "pOutMat");
    TESSARY_CHECK(recti.rows == 3 && recti.cols == 3 && recti.channels() == 1, Tessary::E_INVALIDARG, "recti");
    TESSARY_CHECK(zoom != nullptr, Tessary::E_POINTER, "zoom");

    LensTransform transform;
    InitLensTransform(&transform, sourceProfile, outputProfile);
    cv::Mat rectification;
    recti.convertTo(rectification, CV_64F);
    cv::Mat inverse;
    cv::invert(rectification, inverse, cv::DECOMP_LU);
    SetLensTransformMatrix(&transform, inverse.ptr<double>(), static_cast<int32_t>(inverse.step1()));
    const double frameSize[2] = {outputProfile.width, outputProfile.height};
    ScaleLensModel(&transform, zoom, frameSize);
    UpdateLensRotation(&transform);
    BuildFisheyeRectifyMap(pOutMat, size, transform, step);
}

void CalcFisheyeRectifyPoints(const LensTransform& transform, const cv::Point2f* in, cv::Point2f* out,
                              uint8_t* valid, int32_t count, bool followMap, bool toOutput) {
    if (count <= 0) return;
    TESSARY_CHECK_POINTER(in);
    TESSARY_CHECK_POINTER(out);

    float m[9];
    if (followMap == toOutput) {
        TESSARY_CHECK(Invert3x3(transform.matrix, m), Tessary::E_INVALIDARG, "InvertLU");
    } else {
        std::copy(transform.matrix, transform.matrix + 9, m);
    }
    const LensModel& s = transform.source;
    const LensModel& d = transform.output;
    const LensPointParams paramsS = PrepareLensPointParams(s);
    const LensPointParams paramsD = PrepareLensPointParams(d);
    const float* o = transform.offset;
    const float* t = transform.shift;

    for (int32_t i = count - 1; i >= 0; --i) {
        const cv::Point2f p = in[i];
        float xn;
        float yn;
        bool ok = true;
        cv::Point2f u;
        if (!toOutput) {
            xn = (p.x - s.cx) * d.invScaleX / d.fx;
            yn = (p.y - s.cy) * d.invScaleY / d.fy;
            UndistortNormalizedPoint(&u, paramsD, &ok, xn, yn);
        } else {
            xn = (p.x - s.cx) / s.fx;
            yn = (p.y - s.cy) / s.fy;
            UndistortNormalizedPoint(&u, paramsS, &ok, xn, yn);
        }
        if (!ok) {
            out[i] = cv::Point2f(xn, yn);
            if (valid) valid[i] = 0;
            continue;
        }
        cv::Point2f r;
        if (!toOutput) {
            float xh;
            float yh;
            ApplyHomography(m, u.x * d.fx / s.fx + o[0], u.y * d.fy / s.fy + o[1], xh, yh);
            DistortNormalizedPoint(&r, paramsS, xh, yh);
            out[i] = cv::Point2f(r.x * s.fx + s.cx, r.y * s.fy + s.cy);
        } else {
            float xh;
            float yh;
            ApplyHomography(m, u.x, u.y, xh, yh);
            DistortNormalizedPoint(&r, paramsD, (xh - o[0]) * s.fx / d.fx, (yh - o[1]) * s.fy / d.fy);
            out[i] = cv::Point2f(r.x * d.fx / d.invScaleX + s.cx + t[0], r.y * d.fy / d.invScaleY + s.cy + t[1]);
        }
        if (valid) valid[i] = 1;
    }
}

void CreateUndistortRectifyMap(cv::Mat* pRectifyMap, cv::Size size, const LensProfile* sourceProfile,
                               const LensProfile* newCameraProfile, const cv::Mat* rotation, bool pixelHomography) {
    TESSARY_CHECK(pRectifyMap != nullptr, Tessary::E_POINTER, "pRectifyMap");
    const LensProfile& source = sourceProfile ? *sourceProfile : DefaultLensProfile;
    const LensProfile& camera = newCameraProfile ? *newCameraProfile : source;

    const cv::Matx33d k(source.fx, 0.0, source.cx, 0.0, source.fy, source.cy, 0.0, 0.0, 1.0);
    const cv::Matx33d newK(camera.fx, 0.0, camera.cx, 0.0, camera.fy, camera.cy, 0.0, 0.0, 1.0);
    const cv::Matx<double, 1, 8> distortion(source.coef[0], source.coef[1], source.coef[4], source.coef[5],
                                            source.coef[2], 0.0, 0.0, 0.0);
    cv::Matx33d r = cv::Matx33d::eye();
    if (rotation && !rotation->empty()) {
        cv::Mat r64;
        rotation->convertTo(r64, CV_64F);
        r = cv::Matx33d(r64);
    }
    if (pixelHomography) r = newK.inv(cv::DECOMP_LU) * r * k;
    cv::initUndistortRectifyMap(k, distortion, r, newK, size, CV_32FC2, *pRectifyMap, cv::noArray());
}

CLensUndistortMap::CLensUndistortMap() : sourceProfile(DefaultLensProfile), targetProfile(DefaultLensProfile) {}

void CLensUndistortMap::Prepare() {
    if ((std::fabs(sourceProfile.coef[0]) < 1e-9 && std::fabs(sourceProfile.coef[1]) < 1e-9) || width <= 0 ||
        height <= 0) {
        map.release();
        return;
    }
    const LensProfile source = RescaledProfile(sourceProfile, width, height);
    LensProfile target;
    const LensProfile* newCamera = nullptr;
    if (useTarget) {
        target = RescaledProfile(targetProfile, width, height);
        newCamera = &target;
    }
    CreateUndistortRectifyMap(&map, cv::Size(width, height), &source, newCamera, nullptr, false);
}

void CLensUndistortMap::Apply(const cv::Mat& source, cv::Mat& target, int interpolation) const {
    if (map.empty()) {
        if (source.data != target.data) source.copyTo(target);
        return;
    }
    // In place (source and target the same image) the remap reads from a copy of the source.
    ParallelRemap(source, target, map, cv::noArray(), interpolation, cv::BORDER_CONSTANT, cv::Scalar());
}

}  // namespace Orvane::Quillane
