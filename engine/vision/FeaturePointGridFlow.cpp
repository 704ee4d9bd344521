/*
 * Turns scattered point displacements into a dense flow by binning, taking medians, filling gaps
 * and resizing. The single form checks its arguments, carves the cell lists out of one allocation
 * and passes over the points once, with Enter storing point indices. FillCells then reduces the
 * lists to one vector per cell and sets the mask that the gap filling reads. Gaps can be filled
 * only once medians and mask are complete, and the vectors are in result pixels before the resize,
 * which interpolates them without rescaling. The array form runs the single form once per element.
 */
#include "vision/FeaturePointGridFlow.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"
#include "vision/AverageInpainter.h"
#include "vision/NeighborPixelInpainter.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Neighbour-pixel passes before the averaging inpainter takes over.
constexpr int32_t kNeighborPasses = 3;
// Quarter-cell coordinates at or beyond this size lie far outside any grid: such points are
// dropped before their conversion to int.
constexpr float kQuarterCellLimit = 16777216.0f;
// The second cell of a point near a cell edge, by the low two bits of its quarter-cell
// coordinate.
constexpr int32_t kSecondCellStep[4] = {-1, 0, 0, 1};

// The cell lists of one call, carved from one allocation: per cell a count and up to 1024
// point indices, then the two sort buffers.
struct CellLists {
    // Entries in use per cell, at most kMaxGridCellPoints; the cell number is cy * gw + cx.
    int32_t* counts;
    // Cell c owns the slots from c * kMaxGridCellPoints on; slots at or past counts[c] are
    // uninitialised.
    uint32_t* indices;  // point indices: pointCount may exceed INT32_MAX
    // Scratch for the displacements of one cell at a time, reordered by the median search and
    // overwritten by the next cell.
    float* dx;
    float* dy;
};

// A NaN would break the ordering that std::nth_element relies on. The difference of two finite
// coordinates can overflow to infinity but is never NaN.
inline bool Finite(const cv::Point2f& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Appends a point to a cell and silently ignores full cells and cells outside the grid, so the
// caller need not clip: a point in the last half cell of the frame's width, for example, arrives
// with cx == gw.
void Enter(const CellLists& cells, int32_t gw, int32_t gh, int32_t cx, int32_t cy, uint32_t point) {
    if (cx < 0 || cy < 0 || cx >= gw || cy >= gh) return;
    const int64_t cell = static_cast<int64_t>(cy) * gw + cx;
    int32_t& count = cells.counts[cell];
    if (count >= kMaxGridCellPoints) return;
    cells.indices[cell * kMaxGridCellPoints + count] = point;
    ++count;
}

// Fills the cells of the grid flow (CV_32FC2, gh x gw) that hold at least 3 points with the
// upper medians of their displacements, scaled to the result's pixels, and marks them in the
// mask; answers how many cells were filled.
int64_t FillCells(const CellLists& cells, const cv::Point2f* features, const cv::Point2f* tracks, cv::Mat& grid,
                  cv::Mat& mask, float scaleX, float scaleY) {
    int64_t filled = 0;
    for (int32_t cy = 0; cy < grid.rows; ++cy) {
        cv::Vec2f* flow = grid.ptr<cv::Vec2f>(cy);
        uint8_t* valid = mask.ptr<uint8_t>(cy);
        for (int32_t cx = 0; cx < grid.cols; ++cx) {
            const int64_t cell = static_cast<int64_t>(cy) * grid.cols + cx;
            const int32_t n = cells.counts[cell];
            // Three values are the fewest whose median outvotes one bad track. A smaller cell
            // keeps its zero vector and mask byte 0, which marks it as a gap.
            if (n < 3) {
                cells.counts[cell] = 0;
                continue;
            }
            const uint32_t* index = cells.indices + cell * kMaxGridCellPoints;
            for (int32_t i = 0; i < n; ++i) {
                cells.dx[i] = tracks[index[i]].x - features[index[i]].x;
                cells.dy[i] = tracks[index[i]].y - features[index[i]].y;
            }
            // Each component is ordered by itself, so the two medians may come from different
            // points. With n = 4, index n / 2 = 2 picks the third smallest value, the upper of the
            // two middle ones.
            std::nth_element(cells.dx, cells.dx + n / 2, cells.dx + n);
            std::nth_element(cells.dy, cells.dy + n / 2, cells.dy + n);
            flow[cx] = cv::Vec2f(cells.dx[n / 2] * scaleX, cells.dy[n / 2] * scaleY);
            valid[cx] = 255;
            ++filled;
        }
    }
    return filled;
}

// Empty cells none of whose neighbours (inside the grid) is filled.
int64_t CountIsolatedEmptyCells(const cv::Mat& mask) {
    int64_t isolated = 0;
    for (int32_t y = 0; y < mask.rows; ++y) {
        for (int32_t x = 0; x < mask.cols; ++x) {
            if (mask.at<uint8_t>(y, x) != 0) continue;
            bool touches = false;
            // The window includes the cell itself, whose byte is 0 here and so cannot count as a
            // filled neighbour.
            for (int32_t ny = std::max(0, y - 1); ny <= std::min(mask.rows - 1, y + 1) && !touches; ++ny) {
                for (int32_t nx = std::max(0, x - 1); nx <= std::min(mask.cols - 1, x + 1); ++nx) {
                    if (mask.at<uint8_t>(ny, nx) != 0) {
                        touches = true;
                        break;
                    }
                }
            }
            if (!touches) ++isolated;
        }
    }
    return isolated;
}

// Overwrites the whole grid, filled cells included, with the mean of the filled cells. The count
// passed in is the divisor, so it must be above 0 and match the non-zero mask bytes.
void SetToMeanOfFilled(cv::Mat& grid, const cv::Mat& mask, int64_t filled) {
    double su = 0.0, sv = 0.0;
    for (int32_t y = 0; y < grid.rows; ++y) {
        const cv::Vec2f* flow = grid.ptr<cv::Vec2f>(y);
        const uint8_t* valid = mask.ptr<uint8_t>(y);
        for (int32_t x = 0; x < grid.cols; ++x) {
            if (!valid[x]) continue;
            su += flow[x][0];
            sv += flow[x][1];
        }
    }
    const double inv = 1.0 / static_cast<double>(filled);
    grid.setTo(cv::Scalar(su * inv, sv * inv));
}

}  // namespace

void CalcOpticalFlowFeaturePointGrid(cv::Mat* pResultFlow, const cv::Point2f* pFeaturesPoints,
                                     const cv::Point2f* pTrackPoints, uint32_t pointCount,
                                     const int32_t resultSize[2], const int32_t frameSize[2],
                                     const GridFlowSettings* settings) {
    TESSARY_CHECK(pResultFlow, E_POINTER, "pResultFlow");
    // Without points both arrays may be null, because neither the binning loop nor FillCells then
    // reads them.
    if (pointCount > 0) {
        TESSARY_CHECK(pFeaturesPoints, E_POINTER, "pFeaturesPoints");
        TESSARY_CHECK(pTrackPoints, E_POINTER, "pTrackPoints");
    }
    TESSARY_CHECK(resultSize, E_POINTER, "resultSize");
    TESSARY_CHECK(frameSize, E_POINTER, "frameSize");
    TESSARY_CHECK(settings, E_POINTER, "settings");
    const int32_t gw = settings->gridWidth;
    const int32_t gh = settings->gridHeight;
    TESSARY_CHECK(gw >= 1 && gw <= kMaxGridFlowSide && gh >= 1 && gh <= kMaxGridFlowSide, E_INVALIDARG, "GridSize");
    TESSARY_CHECK(settings->method == 0, E_INVALIDARG, "Method");
    TESSARY_CHECK(resultSize[0] > 0 && resultSize[1] > 0, E_INVALIDARG, "resultSize");
    TESSARY_CHECK(frameSize[0] > 0 && frameSize[1] > 0, E_INVALIDARG, "frameSize");
    const int64_t cellCount = static_cast<int64_t>(gw) * gh;
    // The product needs 64 bits: 1999 x 1999 cells would come to about 16.4e9 bytes. A grid of 722
    // x 722 passes the limit, while 723 x 723 is refused.
    const int64_t budget = cellCount * kGridFlowCellBytes + kGridFlowExtraBytes;
    TESSARY_CHECK(budget <= INT32_MAX, E_INVALIDARG, "Alloc");

    // Counts, index lists and the two sort buffers; only the counts need clearing.
    const size_t countBytes = static_cast<size_t>(cellCount) * sizeof(int32_t);
    const size_t indexBytes = countBytes * kMaxGridCellPoints;
    const size_t sortBytes = 2 * kMaxGridCellPoints * sizeof(float);
    // The parts all hold 4-byte elements and the first two are multiples of 4 bytes long, so each
    // part starts aligned. The nothrow form turns a failed allocation into E_OUTOFMEMORY instead
    // of std::bad_alloc.
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[countBytes + indexBytes + sortBytes]);
    TESSARY_CHECK(storage, E_OUTOFMEMORY, "Alloc");
    CellLists cells;
    cells.counts = reinterpret_cast<int32_t*>(storage.get());
    cells.indices = reinterpret_cast<uint32_t*>(storage.get() + countBytes);
    cells.dx = reinterpret_cast<float*>(storage.get() + countBytes + indexBytes);
    cells.dy = cells.dx + kMaxGridCellPoints;
    std::fill(cells.counts, cells.counts + cellCount, 0);

    const float W = static_cast<float>(frameSize[0]);
    const float H = static_cast<float>(frameSize[1]);
    const float toCellX = static_cast<float>(gw) / W;
    const float toCellY = static_cast<float>(gh) / H;
    // Runs from the last point to the first, so a cell that overflows keeps the points with the
    // highest indices. The signed 64-bit k holds any uint32_t index and can still drop below 0 to
    // end the loop.
    for (int64_t k = static_cast<int64_t>(pointCount) - 1; k >= 0; --k) {
        const cv::Point2f& f = pFeaturesPoints[k];
        if (!Finite(f) || !Finite(pTrackPoints[k])) continue;
        const float qu = f.x * toCellX * 4.0f;
        const float qv = f.y * toCellY * 4.0f;
        if (!(std::fabs(qu) < kQuarterCellLimit && std::fabs(qv) < kQuarterCellLimit)) continue;
        const int32_t U = static_cast<int32_t>(qu);
        const int32_t V = static_cast<int32_t>(qv);
        // Rounds to the nearest cell centre. With cells 10 pixels wide, x = 14 gives qu = 5.6, U =
        // 5 and column 7 / 4 = 1, while x = 16 gives U = 6 and column 2. Division truncates toward
        // zero, so slightly negative positions still fall in column 0.
        const int32_t cx = (U + 2) / 4;
        const int32_t cy = (V + 2) / 4;
        const uint32_t point = static_cast<uint32_t>(k);
        Enter(cells, gw, gh, cx, cy, point);
        const int32_t bu = U & 3;
        const int32_t bv = V & 3;
        // Under this condition at least one step is non-zero, so a point never enters the same
        // cell twice. U = 4 gives column 1 and second column 0; U = 7 gives column 2 and second
        // column 3. An axis whose low bits are 1 or 2 keeps its coordinate.
        if (bu == 0 || bu == 3 || bv == 0 || bv == 3) {
            Enter(cells, gw, gh, cx + kSecondCellStep[bu], cy + kSecondCellStep[bv], point);
        }
    }

    cv::Mat grid(gh, gw, CV_32FC2, cv::Scalar::all(0));
    cv::Mat mask(gh, gw, CV_8UC1, cv::Scalar::all(0));
    // Displacements are measured in frame pixels: 8 pixels in a frame 1920 wide become 4 in a
    // result 960 wide.
    const float scaleX = static_cast<float>(resultSize[0]) / W;
    const float scaleY = static_cast<float>(resultSize[1]) / H;
    const int64_t filled = FillCells(cells, pFeaturesPoints, pTrackPoints, grid, mask, scaleX, scaleY);
    // Frees the lists, which can approach 2 GB, before the gap filling and the resize run.
    storage.reset();

    const int64_t minCells = settings->minCells;
    // With no filled cell the grid stays zero, and a full grid has no gaps. The test also keeps
    // the divisor of SetToMeanOfFilled above 0.
    if (filled > 0 && filled < cellCount) {
        // Cells minus isolated ones are the filled cells plus the empty ones touching them. One
        // filled cell inside a 10 x 10 grid gives 1 + 8 = 9, so minCells = 10 takes the mean and
        // minCells = 9 goes on to the inpainters.
        if (filled < minCells && cellCount - CountIsolatedEmptyCells(mask) < minCells) {
            SetToMeanOfFilled(grid, mask, filled);
        } else if (!NeighborPixelInpainter(mask, grid, kNeighborPasses, false)) {
            PerformPhotoInpainter_32FC2(mask, grid);
        }
    }

    // The resize writes through the result matrix and can reuse its buffer. With equal sizes the
    // header is replaced instead, so the result takes over the grid's buffer and its former buffer
    // is not written.
    if (gw != resultSize[0] || gh != resultSize[1]) {
        cv::resize(grid, *pResultFlow, cv::Size(resultSize[0], resultSize[1]), 0.0, 0.0, cv::INTER_LINEAR);
    } else {
        *pResultFlow = grid;
    }
}

void CalcOpticalFlowFeaturePointGrid(cv::Mat* const* pResultFlow, const cv::Point2f* const* pFeaturesPoints,
                                     const cv::Point2f* const* pTrackPoints, const uint32_t* pointCount,
                                     int32_t elementCount, const int32_t resultSize[2], const int32_t frameSize[2],
                                     const GridFlowSettings* settings) {
    TESSARY_CHECK(pResultFlow, E_POINTER, "pResultFlow");
    TESSARY_CHECK(pFeaturesPoints, E_POINTER, "pFeaturesPoints");
    TESSARY_CHECK(pTrackPoints, E_POINTER, "pTrackPoints");
    TESSARY_CHECK(pointCount, E_POINTER, "pointCount");
    TESSARY_CHECK(elementCount >= 1, E_INVALIDARG, "elementCount");
    TESSARY_CHECK(resultSize, E_POINTER, "resultSize");
    TESSARY_CHECK(frameSize, E_POINTER, "frameSize");
    TESSARY_CHECK(settings, E_POINTER, "settings");
    // Pointers of single elements are checked inside the single form, so a bad element may be
    // found after others have finished. Items can run at the same time, so each element needs its
    // own result matrix.
    PerformItems(GetThreadPoolLevel1(), elementCount, "CalcOpticalFlowFeaturePointGrid", TESSARY_HERE,
                 [&](int32_t e) {
                     CalcOpticalFlowFeaturePointGrid(pResultFlow[e], pFeaturesPoints[e], pTrackPoints[e],
                                                     pointCount[e], resultSize, frameSize, settings);
                 });
}

}  // namespace Orvane::Quillane
