/*
 * Fills the pixels whose mask byte is 0 with the mean of their known neighbours, pass by pass, so
 * that holes close from their rims inwards. Each pass splits the image into blocks of rows and
 * picks a filler for the pixel format. When the blocks go to the thread pool, the rows at their
 * borders are copied first, so no block reads a row that another is writing. The blocks report
 * through two shared flags whether holes remain and whether anything was filled, and these decide
 * if another pass runs. Image and mask are both changed in place.
 */
#include "vision/NeighborPixelInpainter.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Copies of the rows at block edges as they were at the start of a pass: for block b >= 1,
// the last row of block b - 1 (read by b's first row) and the first row of block b (read by
// the last row of b - 1).
class CEdgeRows {
public:
    void Take(const cv::Mat& mask, const cv::Mat& image, int32_t blockRows) {
        blockRows_ = blockRows;
        const int32_t blocks = BandsPerElement(image.rows, blockRows);
        imageBytes_ = static_cast<size_t>(image.cols) * image.elemSize();
        maskBytes_ = static_cast<size_t>(mask.cols);
        // A single block has no inner border, so nothing is copied.
        const size_t edges = blocks > 1 ? static_cast<size_t>(blocks - 1) : 0;
        image_.resize(edges * 2 * imageBytes_);
        mask_.resize(edges * 2 * maskBytes_);
        for (size_t e = 0; e < edges; ++e) {
            const int32_t lower = static_cast<int32_t>(e + 1) * blockRows;
            for (int32_t k = 0; k < 2; ++k) {
                // k = 0 is the last row above the border, k = 1 the first row below it.
                const int32_t row = lower - 1 + k;
                std::memcpy(&image_[(2 * e + k) * imageBytes_], image.ptr(row), imageBytes_);
                std::memcpy(&mask_[(2 * e + k) * maskBytes_], mask.ptr(row), maskBytes_);
            }
        }
    }
    // The copy of `row`, which must be the last row of a block above the last one, or the
    // first row of a block below the first one.
    const uint8_t* ImageRow(int32_t row) const { return &image_[Slot(row) * imageBytes_]; }
    const uint8_t* MaskRow(int32_t row) const { return &mask_[Slot(row) * maskBytes_]; }

private:
    // With blocks of 64 rows, row 63 gives slot 0, row 64 slot 1 and row 127 slot 2, the order in
    // which Take stores them.
    size_t Slot(int32_t row) const {
        const int32_t lower = (row + 1) / blockRows_ * blockRows_;  // the block edge at or below row
        const int32_t edge = lower / blockRows_ - 1;
        return static_cast<size_t>(2 * edge + (row - lower + 1));
    }

    int32_t blockRows_ = 1;
    size_t imageBytes_ = 0;
    size_t maskBytes_ = 0;
    std::vector<uint8_t> image_;
    std::vector<uint8_t> mask_;
};

// Both flags start at the value that no block needs to report, and blocks only ever flip them, so
// the order of their writes does not matter.
struct PassState {
    std::atomic<bool> complete{true};
    std::atomic<bool> changed{false};
};

// Fills rows [rowBegin, rowEnd) in order. Rows outside that range come from `edges` when
// given (a pooled pass), else from the image itself.
template <class T, int N, class Sum>
void FillRows(cv::Mat& mask, cv::Mat& image, int32_t rowBegin, int32_t rowEnd, const CEdgeRows* edges,
              PassState& pass) {
    const int32_t rows = image.rows;
    const int32_t cols = image.cols;
    bool complete = true;
    bool changed = false;
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        uint8_t* maskRow = mask.ptr<uint8_t>(y);
        // A row without holes is skipped whole.
        if (!std::memchr(maskRow, 0, static_cast<size_t>(cols))) continue;
        const T* img[3] = {nullptr, image.ptr<T>(y), nullptr};
        const uint8_t* msk[3] = {nullptr, maskRow, nullptr};
        for (int32_t k : {0, 2}) {
            const int32_t r = y + k - 1;
            // Rows outside the image keep null pointers and are left out of n below, which lowers
            // the threshold at the borders.
            if (r < 0 || r >= rows) continue;
            if (edges && (r < rowBegin || r >= rowEnd)) {
                img[k] = reinterpret_cast<const T*>(edges->ImageRow(r));
                msk[k] = edges->MaskRow(r);
            } else {
                img[k] = image.ptr<T>(r);
                msk[k] = mask.ptr<uint8_t>(r);
            }
        }
        // Writing into the row being read means that a pixel filled here already counts as known
        // for the next one in the same pass.
        T* out = image.ptr<T>(y);
        for (int32_t x = 0; x < cols; ++x) {
            if (maskRow[x] != 0) continue;
            const int32_t x0 = x > 0 ? x - 1 : 0;
            const int32_t x1 = x + 1 < cols ? x + 1 : x;
            int32_t n = 0;
            int32_t v = 0;
            Sum sum[N] = {};
            for (int32_t k = 0; k < 3; ++k) {
                if (!msk[k]) continue;
                n += x1 - x0 + 1;
                for (int32_t xx = x0; xx <= x1; ++xx) {
                    if (msk[k][xx] == 0) continue;
                    ++v;
                    const T* p = img[k] + static_cast<ptrdiff_t>(xx) * N;
                    for (int c = 0; c < N; ++c) sum[c] += static_cast<Sum>(p[c]);
                }
            }
            // n includes the pixel itself. Inside the image n = 9, so 3 known neighbours are
            // needed; at an edge n = 6 needs 2, and in a corner n = 4 needs 1.
            if (v >= 1 && v + 1 >= n / 2) {
                T* o = out + static_cast<ptrdiff_t>(x) * N;
                // Whole-number formats round down: 10 and 11 give 10.
                for (int c = 0; c < N; ++c) o[c] = static_cast<T>(sum[c] / static_cast<Sum>(v));
                maskRow[x] = 255;
                changed = true;
            } else {
                complete = false;
            }
        }
    }
    if (!complete) pass.complete.store(false, std::memory_order_relaxed);
    if (changed) pass.changed.store(true, std::memory_order_relaxed);
}

using RowFiller = void (*)(cv::Mat&, cv::Mat&, int32_t, int32_t, const CEdgeRows*, PassState&);

// The template arguments must match the format's element type and channel count, as rows are read
// through typed pointers. The 32-bit sums hold eight 16-bit neighbours with ease.
RowFiller ChooseFiller(int type) {
    switch (type) {
        case CV_8UC3:
            return &FillRows<uint8_t, 3, uint32_t>;
        case CV_8UC1:
            return &FillRows<uint8_t, 1, uint32_t>;
        case CV_32FC2:
            return &FillRows<float, 2, float>;
        case CV_16UC3:
            return &FillRows<uint16_t, 3, uint32_t>;
        case CV_8UC4:
            return &FillRows<uint8_t, 4, uint32_t>;
        default:
            return nullptr;
    }
}

RowFiller CheckedFiller(int type) {
    const RowFiller filler = ChooseFiller(type);
    if (!filler) {
        const SourceLocation where{__FILE__, __LINE__, "CNeighborPixelInpainter"};
        throw CreateException(E_NOT_SUPPORTED_BY_INSTANCE, &where, "image format");
    }
    return filler;
}

}  // namespace

// Returns true once a pass leaves no hole, and false if passes run out or progress stops; what was
// filled by then stays.
bool NeighborPixelInpainter(cv::Mat& mask, cv::Mat& image, int32_t passes, bool usePool) {
    TESSARY_CHECK(mask.dims <= 2 && image.dims <= 2 && mask.rows == image.rows && mask.cols == image.cols,
                  E_INVALIDARG, "size differs");
    TESSARY_CHECK(mask.type() == CV_8UC1, E_INVALIDARG, "mask format");
    IThreadPool* pool = usePool ? GetThreadPoolLevel1() : nullptr;
    const int32_t blocks = BandsPerElement(image.rows, kNeighborPixelBlockRows);
    CEdgeRows edges;
    while (passes > 0) {
        // Checked inside the loop, so with passes at 0 or below an unsupported format raises no
        // error and the result is false.
        const RowFiller filler = CheckedFiller(image.type());
        PassState pass;
        const bool pooled = pool && blocks > 1;
        // Taken anew for each pass, since the last one may have changed these rows.
        if (pooled) edges.Take(mask, image, kNeighborPixelBlockRows);
        const CEdgeRows* edgeRows = pooled ? &edges : nullptr;
        auto fillBlock = [&](int32_t item) {
            const BandItem band = GetBandItem(item, blocks, kNeighborPixelBlockRows, image.rows);
            filler(mask, image, band.rowBegin, band.rowEnd, edgeRows, pass);
        };
        PerformItems(pooled ? pool : nullptr, blocks, "NeighborPixelInpainter", TESSARY_HERE, fillBlock);
        if (pass.complete.load()) return true;
        --passes;
        // Holes remain but none could be filled, as with a mask of all zeros, so a further pass
        // would change nothing.
        if (!pass.changed.load()) return false;
    }
    return false;
}

}  // namespace Orvane::Quillane
