// Rectify maps of lens transforms, point mappings through them, and undistortion maps.
#include "vision/RectifyMaps.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "media/ParallelCv.h"
#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane {

using namespace LensMath;
using Tessary::SourceLocation;

namespace {

constexpr int kMapUndistortIterations = 5;
constexpr float kFisheyeInvalidFactor = 9.99f;
constexpr int32_t kGridRowsPerBlock = 8;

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

// The map builder of the transform's lens pairing, or null when the pairing has none.
using MapBuilder = void (*)(cv::Mat&, const GridShape&, const LensTransform&, const SourceLocation&);

MapBuilder SelectMapBuilder(const LensTransform& transform) {
    const int32_t typeD = ReducedLensType(transform.output);
    const int32_t typeS = ReducedLensType(transform.source);
    if (IsPolynomialType(typeD) && IsPolynomialType(typeS)) {
        const Lens d = PolynomialSide(transform.output);
        const Lens s = PolynomialSide(transform.source);
        if (d != Lens::None && s != Lens::None) {
            if (d == Lens::Full || s == Lens::Full) return &BuildMap<Lens::Full, Lens::Full>;
            return &BuildMap<Lens::Radial, Lens::Radial>;
        }
        if (d == Lens::None) {
            if (s == Lens::Full) return &BuildMap<Lens::None, Lens::Full>;
            if (s == Lens::Radial) return &BuildMap<Lens::None, Lens::Radial>;
            return &BuildMap<Lens::None, Lens::None>;
        }
        if (d == Lens::Full) return &BuildMap<Lens::Full, Lens::None>;
        return &BuildMap<Lens::Radial, Lens::None>;
    }
    if (!IsFisheyePairType(typeD) || !IsFisheyePairType(typeS)) return nullptr;
    const bool fisheyeD = typeD == kLensTypeFisheye;
    const bool fisheyeS = typeS == kLensTypeFisheye;
    if (fisheyeD && fisheyeS) return &BuildMap<Lens::Fisheye, Lens::Fisheye>;
    if (fisheyeS) return &BuildMap<Lens::None, Lens::Fisheye>;
    return &BuildMap<Lens::Fisheye, Lens::None>;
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
