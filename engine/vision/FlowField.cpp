/*
 * Inverts flows, converts between flows and remap maps, marks the map coordinates that fall inside
 * the image, and marks the pixels where two flows agree. Each operation checks its arguments on
 * the calling thread, then splits the rows into bands that PerformItems runs. The array operations
 * first have CreateMats check and zero the results of all elements, because their items write only
 * the pixels that succeed. The inversion scatters its vectors to rows that may belong to another
 * band, while the other operations write only rows of their own band.
 */
#include "vision/FlowField.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"
#include "vision/FlowStore.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Conversion toward zero that saturates (NaN gives the minimum) instead of overflowing.
inline int32_t TruncToInt(float v) {
    // The negated comparison also catches NaN. The upper test uses 2147483648.0f because INT32_MAX
    // has no exact float value.
    if (!(v > -2147483648.0f)) return INT32_MIN;
    if (!(v < 2147483648.0f)) return INT32_MAX;
    return static_cast<int32_t>(v);
}

// Takes 64-bit coordinates because callers add a saturated step to a pixel position, and x +
// INT32_MAX can overflow 32 bits. A NaN step arrives as INT32_MIN, which makes the sum negative
// and so outside.
inline bool Inside(int64_t x, int64_t y, const cv::Mat& m) { return x >= 0 && y >= 0 && x < m.cols && y < m.rows; }

// Squared length, compared with squared limits so that no root is needed. A NaN component makes
// the result NaN, and a test of the form limit > Norm2 then fails.
inline float Norm2(float du, float dv) { return du * du + dv * dv; }

inline bool SameSize(const cv::Mat& a, const cv::Mat& b) { return a.rows == b.rows && a.cols == b.cols; }
// The dims test is needed because a matrix of more than two dimensions reports rows and cols as
// -1.
inline bool IsFlow(const cv::Mat& m) { return m.type() == CV_32FC2 && m.dims <= 2; }
// A default-constructed matrix has type CV_8UC1 and passes this test, so an empty mask has to be
// caught by its size or its data pointer.
inline bool IsMask(const cv::Mat& m) { return m.type() == CV_8UC1 && m.dims <= 2; }

// Checks element i of the inversion's arrays and prepares its outputs.
void CreateMats(cv::Mat* const* pResultFlow, cv::Mat* const* pResultMask, const cv::Mat* const* pFlow,
                const cv::Mat* const* pFlowMask, int32_t i) {
    // The caller goes from the last element to the first, so pFlow[0], the size reference, has not
    // had its own turn yet and is checked for null on each call.
    TESSARY_CHECK(pResultFlow[i] && pResultMask[i] && pFlow[i] && pFlow[0], E_POINTER,
                  "pResultFlow[], pResultMask[], pFlow[] ");
    const cv::Mat& flow = *pFlow[i];
    TESSARY_CHECK(IsFlow(flow), E_INVALIDARG, "Flow must CV_32FC2");
    TESSARY_CHECK(SameSize(flow, *pFlow[0]), E_INVALIDARG, "All Mats must have same size");
    // Only a null entry means no mask here. A matrix without data is not taken as absent, as it is
    // in the consistency filter, and must match the flow's size.
    if (pFlowMask && pFlowMask[i]) {
        TESSARY_CHECK(IsMask(*pFlowMask[i]), E_INVALIDARG, "FlowMask must CV_8UC1");
        TESSARY_CHECK(SameSize(*pFlowMask[i], flow), E_INVALIDARG, "All Mats must have same size");
    }
    // Target pixels that no vector reaches keep the zeros set here. The clearing comes before the
    // flows are read, so a result must not share data with an input.
    pResultFlow[i]->create(flow.rows, flow.cols, CV_32FC2);
    pResultFlow[i]->setTo(cv::Scalar::all(0));
    pResultMask[i]->create(flow.rows, flow.cols, CV_8UC1);
    pResultMask[i]->setTo(cv::Scalar::all(0));
}

// Checks element i of the consistency filter's arrays and prepares its mask.
void CreateMats(cv::Mat* const* pResultMask, const cv::Mat* const* pFlowA, const cv::Mat* const* pFlowAMask,
                const cv::Mat* const* pFlowB, const cv::Mat* const* pFlowBMask, int32_t i) {
    TESSARY_CHECK(pResultMask[i] && pFlowA[i] && pFlowB[i] && pFlowA[0], E_POINTER,
                  "pResultMask[], pFlowA[], pFlowB[]");
    const cv::Mat& a = *pFlowA[i];
    const cv::Mat& b = *pFlowB[i];
    TESSARY_CHECK(IsFlow(a), E_INVALIDARG, "FlowA must CV_32FC2");
    TESSARY_CHECK(IsFlow(b), E_INVALIDARG, "FlowB must CV_32FC2");
    // Both flows are held to the size of pFlowA[0], because the caller takes the row and column
    // counts of all elements from it.
    TESSARY_CHECK(SameSize(a, *pFlowA[0]), E_INVALIDARG, "FlowA must same size");
    TESSARY_CHECK(SameSize(b, a), E_INVALIDARG, "FlowB must same size");
    // A matrix without data counts as no mask, the same test that GivenMask makes when the items
    // read the masks.
    if (pFlowAMask && pFlowAMask[i] && pFlowAMask[i]->data) {
        TESSARY_CHECK(IsMask(*pFlowAMask[i]), E_INVALIDARG, "FlowAMask must CV_8UC1");
        TESSARY_CHECK(SameSize(*pFlowAMask[i], a), E_INVALIDARG, "FlowAMask must same size");
    }
    if (pFlowBMask && pFlowBMask[i] && pFlowBMask[i]->data) {
        TESSARY_CHECK(IsMask(*pFlowBMask[i]), E_INVALIDARG, "FlowBMask must CV_8UC1");
        TESSARY_CHECK(SameSize(*pFlowBMask[i], a), E_INVALIDARG, "FlowBMask must same size");
    }
    // The filter writes nothing but 255, so rejected and masked-out pixels depend on this
    // clearing. A result that shared data with an input would wipe it here.
    pResultMask[i]->create(a.rows, a.cols, CV_8UC1);
    pResultMask[i]->setTo(cv::Scalar::all(0));
}

// Returns null for a missing array, a null entry and a matrix without data, so the items have a
// single pointer to test.
const cv::Mat* GivenMask(const cv::Mat* const* masks, int32_t e) {
    return (masks && masks[e] && masks[e]->data) ? masks[e] : nullptr;
}

// The row operation of the remap-map functions.
enum class RemapOp { ToFlow, AddInPlace, Scaled, Clamp, Reflect };

// Prepared once per call and read by all bands. The rectangle fields stay 0 unless a rectangle is
// given; W and H are the size of the map itself.
struct RemapParams {
    RemapOp op;
    float sx, sy;
    float x0, y0, x1, y1;  // rectangle: x0 + w, y0 + h
    float W, H;
};

// Converts rows rowBegin up to, but not including, rowEnd. A pixel is read before it is written
// and depends on no other pixel, so in and out may be the same matrix.
void RemapRows(const cv::Mat_<cv::Vec2f>& in, cv::Mat_<cv::Vec2f>& out, const RemapParams& p, int32_t rowBegin,
               int32_t rowEnd) {
    const int32_t cols = in.cols;
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        const cv::Vec2f* src = in[y];
        cv::Vec2f* dst = out[y];
        const float fy = static_cast<float>(y);
        switch (p.op) {
            // Map to displacement: the pixel's own position is taken off before scaling. At x = 10
            // a map value of 14 with sx = 0.5 gives (14 - 10) * 0.5 = 2.
            case RemapOp::ToFlow:
                for (int32_t x = 0; x < cols; ++x) {
                    const cv::Vec2f f = src[x];
                    dst[x] = cv::Vec2f((f[0] - static_cast<float>(x)) * p.sx, (f[1] - fy) * p.sy);
                }
                break;
            case RemapOp::AddInPlace:
                for (int32_t x = 0; x < cols; ++x) {
                    dst[x][0] = src[x][0] + static_cast<float>(x);
                    dst[x][1] = src[x][1] + fy;
                }
                break;
            // Displacement to map: the scale applies to the displacement and not to the position.
            // At x = 10 a displacement of 4 with sx = 0.5 gives 12.
            case RemapOp::Scaled:
                for (int32_t x = 0; x < cols; ++x) {
                    const cv::Vec2f f = src[x];
                    dst[x] = cv::Vec2f(static_cast<float>(x) + f[0] * p.sx, fy + f[1] * p.sy);
                }
                break;
            // Both ends of the range are allowed results. With x0 = 10 and a width of 100, x1 is
            // 110, so 5 becomes 10 and 115 becomes 110. NaN fails both comparisons and passes
            // through.
            case RemapOp::Clamp:
                for (int32_t x = 0; x < cols; ++x) {
                    const cv::Vec2f f = src[x];
                    float X = static_cast<float>(x) + f[0] * p.sx;
                    float Y = fy + f[1] * p.sy;
                    if (X <= p.x0) {
                        X = p.x0;
                    } else if (X > p.x1) {
                        X = p.x1;
                    }
                    if (Y <= p.y0) {
                        Y = p.y0;
                    } else if (Y > p.y1) {
                        Y = p.y1;
                    }
                    dst[x] = cv::Vec2f(X, Y);
                }
                break;
            case RemapOp::Reflect: {
                // Coordinates beyond the rectangle are shifted past the image edge, not mirrored
                // here. With x0 = 10, x1 = 110 and W = 200, 5 becomes -15 and 115 becomes 295.
                // Mirroring at the image edges 0 and 200 then gives 15 and 105, the reflections of
                // 5 about 10 and of 115 about 110. A rectangle covering the whole image makes both
                // shifts 0.
                const float lowX = 2.0f * p.x0, highX = 2.0f * (p.x1 - p.W);
                const float lowY = 2.0f * p.y0, highY = 2.0f * (p.y1 - p.H);
                for (int32_t x = 0; x < cols; ++x) {
                    const cv::Vec2f f = src[x];
                    float X = static_cast<float>(x) + f[0] * p.sx;
                    float Y = fy + f[1] * p.sy;
                    if (X <= p.x0) {
                        X = X - lowX;
                    } else if (X >= p.x1) {
                        X = X - highX;
                    }
                    if (Y <= p.y0) {
                        Y = Y - lowY;
                    } else if (Y >= p.y1) {
                        Y = Y - highY;
                    }
                    dst[x] = cv::Vec2f(X, Y);
                }
                break;
            }
        }
    }
}

// Shared by FlowForRemap and FlowForRemap2 once the result pointer is checked.
void RunFlowForRemap(cv::Mat* pResultFlow, const cv::Mat& flow, const float scale[2], bool toMap,
                     const int32_t* rect, int32_t mode, IThreadPool* pool, const SourceLocation& where) {
    // Shares the data of a CV_32FC2 flow and holds a reference to it, so the input survives should
    // create() below reallocate the same matrix. A flow of another depth is converted into a new
    // buffer.
    const cv::Mat_<cv::Vec2f> in = flow;
    // True when the result already is the input's buffer, so that the conversion overwrites the
    // flow in place.
    const bool shared = pResultFlow->data && pResultFlow->data == in.data && pResultFlow->type() == CV_32FC2 &&
                        pResultFlow->dims <= 2 && SameSize(*pResultFlow, in);
    if (!shared) pResultFlow->create(in.rows, in.cols, CV_32FC2);
    cv::Mat_<cv::Vec2f> out = *pResultFlow;

    RemapParams p{};
    p.sx = scale[0];
    p.sy = scale[1];
    p.W = static_cast<float>(out.cols);
    p.H = static_cast<float>(out.rows);
    if (!toMap) {
        p.op = RemapOp::ToFlow;
    } else if (rect) {
        // Mode 1 clamps; any other mode reflects. Without a rectangle the mode has no effect.
        p.op = mode == 1 ? RemapOp::Clamp : RemapOp::Reflect;
        p.x0 = static_cast<float>(rect[0]);
        p.y0 = static_cast<float>(rect[1]);
        p.x1 = p.x0 + static_cast<float>(rect[2]);
        p.y1 = p.y0 + static_cast<float>(rect[3]);
    } else if (std::abs(p.sx - 1.0f) <= 1e-6f && std::abs(p.sy - 1.0f) <= 1e-6f && shared) {
        // With both scales within 1e-6 of 1 the multiplication is skipped and the pixel position
        // is simply added to the stored vector.
        p.op = RemapOp::AddInPlace;
    } else {
        p.op = RemapOp::Scaled;
    }

    const int32_t rows = in.rows;
    int32_t height = kFlowForRemapBandRows;
    // Without a pool, or with too few rows for two bands, the band height becomes the full row
    // count and PerformItems is given no pool.
    if (!pool || BandsPerElement(rows, height) < 2) {
        pool = nullptr;
        height = rows;
    }
    const int32_t bands = BandsPerElement(rows, height);
    // Both public functions run under this name; the source location passed in tells them apart.
    PerformItems(pool, bands, "FlowForRemap", where, [&](int32_t item) {
        const BandItem band = GetBandItem(item, bands, height, rows);
        RemapRows(in, out, p, band.rowBegin, band.rowEnd);
    });
}

}  // namespace

void CalcFastInvertOpticalFlow(cv::Mat* const* pResultFlow, cv::Mat* const* pResultMask,
                               const cv::Mat* const* pFlow, const cv::Mat* const* pFlowMask, int32_t count) {
    // The unsigned comparison also refuses negative counts, since -1 becomes 4294967295.
    TESSARY_CHECK(static_cast<uint32_t>(count) < static_cast<uint32_t>(kMaxFlowArrayCount), E_INVALIDARG, "count");
    if (count == 0) return;
    TESSARY_CHECK_POINTER(pResultFlow);
    TESSARY_CHECK_POINTER(pResultMask);
    TESSARY_CHECK_POINTER(pFlow);
    // All elements are checked before the first item starts. A failure at element i leaves the
    // results of the elements after it already cleared.
    for (int32_t i = count - 1; i >= 0; --i) CreateMats(pResultFlow, pResultMask, pFlow, pFlowMask, i);

    const int32_t rows = pFlow[0]->rows;
    const int32_t cols = pFlow[0]->cols;
    const int32_t bands = BandsPerElement(rows, kInvertFlowBandRows);
    PerformItems(GetThreadPoolLevel1(), count * bands, "CalcFastInvertOpticalFlow", TESSARY_HERE, [&](int32_t item) {
        const BandItem band = GetBandItem(item, bands, kInvertFlowBandRows, rows);
        const cv::Mat& flow = *pFlow[band.element];
        const cv::Mat* mask = (pFlowMask && pFlowMask[band.element]) ? pFlowMask[band.element] : nullptr;
        cv::Mat& result = *pResultFlow[band.element];
        cv::Mat& resultMask = *pResultMask[band.element];
        const float frows = static_cast<float>(rows);
        const float fcols = static_cast<float>(cols);
        for (int32_t y = band.rowBegin; y < band.rowEnd; ++y) {
            const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
            const uint8_t* m = mask ? mask->ptr<uint8_t>(y) : nullptr;
            const float fy = static_cast<float>(y);
            // Columns run from right to left, so when two pixels of one row hit the same target,
            // the left one is stored last. Between bands that run at the same time the winner is
            // not fixed.
            for (int32_t x = cols - 1; x >= 0; --x) {
                if (m && m[x] == 0) continue;
                const float u = f[x][0];
                const float v = f[x][1];
                const float ty = fy + v;
                const float tx = static_cast<float>(x) + u;
                // trunc(t) lies in [0, n) exactly when -1 < t < n.
                if (!(ty > -1.0f && ty < frows && tx > -1.0f && tx < fcols)) continue;
                // The fraction is dropped from the target position but kept in the vector: x = 10
                // with u = 2.6 gives tx = 12.6, so column 12 receives -2.6. A tx of -0.4 still
                // lands in column 0.
                const int32_t iy = static_cast<int32_t>(ty);
                const int32_t ix = static_cast<int32_t>(tx);
                // The target row can lie in another item's band, so two items may write the same
                // pixel. That is why these stores go through the FlowStore helpers and not through
                // plain assignments.
                StoreFlowVector(result.ptr<cv::Vec2f>(iy) + ix, -u, -v);
                StoreMaskByte(resultMask.ptr<uint8_t>(iy) + ix, 255);
            }
        }
    });
}

// Direction 0 turns a map into a flow; any other value turns a flow into a map, with no rectangle.
void FlowForRemap(cv::Mat* pResultFlow, const cv::Mat& flow, const float scale[2], int32_t direction,
                  IThreadPool* pool) {
    TESSARY_CHECK_POINTER(pResultFlow);
    TESSARY_CHECK_POINTER(scale);
    RunFlowForRemap(pResultFlow, flow, scale, direction != 0, nullptr, 0, pool, TESSARY_HERE);
}

// Converts from flow to map only. A null rectangle gives the plain scaled map.
void FlowForRemap2(cv::Mat* pResultFlow, const cv::Mat& flow, const float scale[2], const int32_t* rect,
                   int32_t mode, IThreadPool* pool) {
    TESSARY_CHECK_POINTER(pResultFlow);
    TESSARY_CHECK_POINTER(scale);
    RunFlowForRemap(pResultFlow, flow, scale, true, rect, mode, pool, TESSARY_HERE);
}

// Coordinates are compared with the map's own width and height, so the mask describes sampling
// from an image of the map's size.
void GetRemapFillMask(cv::Mat* mask, const cv::Mat& map) {
    TESSARY_CHECK_POINTER(mask);
    TESSARY_CHECK(IsFlow(map), E_NOT_SUPPORTED_BY_INSTANCE, "warp format");
    const cv::Mat source = map;  // keeps the map's data should mask and map be one matrix
    mask->create(source.rows, source.cols, CV_8UC1);
    cv::Mat out = *mask;
    const int32_t rows = source.rows;
    const int32_t W = source.cols;
    const int32_t H = source.rows;
    const int32_t bands = BandsPerElement(rows, kRemapFillMaskBandRows);
    PerformItems(GetThreadPoolLevel1(), bands, "GetRemapFillMask", TESSARY_HERE, [&](int32_t item) {
        const BandItem band = GetBandItem(item, bands, kRemapFillMaskBandRows, rows);
        for (int32_t y = band.rowBegin; y < band.rowEnd; ++y) {
            const cv::Vec2f* m = source.ptr<cv::Vec2f>(y);
            uint8_t* o = out.ptr<uint8_t>(y);
            for (int32_t x = 0; x < W; ++x) {
                const float X = m[x][0];
                const float Y = m[x][1];
                // Apart from float rounding this accepts 1 <= X < W - 1, and the same for Y: with
                // W = 100, 1.0 passes and 99.0 does not. NaN saturates to INT32_MIN and fails the
                // first test. A map narrower or lower than 3 pixels gets an all-zero mask.
                const bool inside = TruncToInt(X + 1.0f) > 1 && TruncToInt(X - 1.0f) < W - 2 &&
                                    TruncToInt(Y + 1.0f) > 1 && TruncToInt(Y - 1.0f) < H - 2;
                o[x] = inside ? 255 : 0;
            }
        }
    });
}

void CalcOpticalFlowDistanceMaskFilter(cv::Mat* const* pResultMask, const cv::Mat* const* pFlowA,
                                       const cv::Mat* const* pFlowAMask, const cv::Mat* const* pFlowB,
                                       const cv::Mat* const* pFlowBMask, int32_t count, float distance,
                                       int32_t mode) {
    TESSARY_CHECK(static_cast<uint32_t>(count) < static_cast<uint32_t>(kMaxFlowArrayCount), E_INVALIDARG, "count");
    if (count == 0) return;
    TESSARY_CHECK_POINTER(pResultMask);
    TESSARY_CHECK_POINTER(pFlowA);
    TESSARY_CHECK_POINTER(pFlowB);
    for (int32_t i = count - 1; i >= 0; --i) CreateMats(pResultMask, pFlowA, pFlowAMask, pFlowB, pFlowBMask, i);
    // Tested after CreateMats, so an unknown mode still reports bad arguments and leaves zeroed
    // masks.
    if (mode != -1 && mode != 1 && mode != 2 && mode != 3) return;  // these modes accept nothing

    // The limit itself is rejected: with distance = 2, an error of 1.9 gives 3.61 < 4 and passes,
    // while 2.0 fails. A distance of 0 therefore accepts nothing, and squaring makes the sign
    // irrelevant.
    const float t = distance * distance;
    // Limit for the sum of two squared errors in mode 3, so one of them may exceed t if the other
    // makes up for it.
    const float t2 = 2.0f * t;
    const int32_t rows = pFlowA[0]->rows;
    const int32_t cols = pFlowA[0]->cols;
    const int32_t bands = BandsPerElement(rows, kDistanceMaskBandRows);
    PerformItems(GetThreadPoolLevel1(), count * bands, "CalcOpticalFlowDistanceMaskFilter", TESSARY_HERE,
                 [&](int32_t item) {
        const BandItem band = GetBandItem(item, bands, kDistanceMaskBandRows, rows);
        const int32_t e = band.element;
        const cv::Mat& A = *pFlowA[e];
        const cv::Mat& B = *pFlowB[e];
        const cv::Mat* maskA = GivenMask(pFlowAMask, e);
        // Modes other than 3 ignore the mask of B, although CreateMats has still checked its type
        // and size.
        const cv::Mat* maskB = mode == 3 ? GivenMask(pFlowBMask, e) : nullptr;
        cv::Mat& result = *pResultMask[e];
        for (int32_t y = band.rowBegin; y < band.rowEnd; ++y) {
            const cv::Vec2f* a = A.ptr<cv::Vec2f>(y);
            const cv::Vec2f* b = B.ptr<cv::Vec2f>(y);
            const uint8_t* ma = maskA ? maskA->ptr<uint8_t>(y) : nullptr;
            const uint8_t* mb = maskB ? maskB->ptr<uint8_t>(y) : nullptr;
            uint8_t* out = result.ptr<uint8_t>(y);
            for (int32_t x = 0; x < cols; ++x) {
                if (ma && ma[x] == 0) continue;
                if (mb && mb[x] == 0) continue;
                const cv::Vec2f fa = a[x];
                // The pixel that A's vector points to, with the step truncated toward zero: 3.7
                // moves 3 columns and -3.7 moves -3.
                const int64_t qx = static_cast<int64_t>(x) + TruncToInt(fa[0]);
                const int64_t qy = static_cast<int64_t>(y) + TruncToInt(fa[1]);
                bool accept = false;
                switch (mode) {
                    // Compares two flows of the same direction at one pixel, so equal vectors give
                    // 0. The vector must also end inside the image.
                    case -1:
                        accept = Inside(qx, qy, B) && t > Norm2(fa[0] - b[x][0], fa[1] - b[x][1]);
                        break;
                    // Expects B to run the opposite way, so matching vectors cancel: (3, 0) and
                    // (-3, 0) sum to 0. Both are read at the same pixel, and the target may lie
                    // outside.
                    case 1:
                        accept = t > Norm2(fa[0] + b[x][0], fa[1] + b[x][1]);
                        break;
                    // Round trip: B is read where A's vector ends. At x = 10 a vector (3.7, 0)
                    // leads to column 13; if B holds (-3.5, 0) there, the squared error is about
                    // 0.04.
                    case 2:
                        if (Inside(qx, qy, B)) {
                            const cv::Vec2f fb = B.at<cv::Vec2f>(static_cast<int>(qy), static_cast<int>(qx));
                            accept = t > Norm2(fa[0] + fb[0], fa[1] + fb[1]);
                        }
                        break;
                    case 3: {
                        const cv::Vec2f fb = b[x];
                        if (t > Norm2(fa[0] + fb[0], fa[1] + fb[1])) {
                            accept = true;
                            break;
                        }
                        // Reached when the vectors do not cancel at the pixel itself. The round
                        // trip is then tried from both sides, A then B and B then A, and both
                        // targets must be inside before either is read. With distance = 1, squared
                        // errors of 1.5 and 0.4 sum to 1.9 < 2 and pass.
                        const int64_t rx = static_cast<int64_t>(x) + TruncToInt(fb[0]);
                        const int64_t ry = static_cast<int64_t>(y) + TruncToInt(fb[1]);
                        if (Inside(qx, qy, B) && Inside(rx, ry, A)) {
                            const cv::Vec2f bq = B.at<cv::Vec2f>(static_cast<int>(qy), static_cast<int>(qx));
                            const cv::Vec2f ar = A.at<cv::Vec2f>(static_cast<int>(ry), static_cast<int>(rx));
                            accept = t2 > Norm2(fa[0] + bq[0], fa[1] + bq[1]) + Norm2(fb[0] + ar[0], fb[1] + ar[1]);
                        }
                        break;
                    }
                    default:
                        break;
                }
                // A plain store is enough, because an item writes only rows of its own band.
                if (accept) out[x] = 255;
            }
        }
    });
}

}  // namespace Orvane::Quillane
