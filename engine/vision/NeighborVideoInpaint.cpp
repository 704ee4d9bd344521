/*
 * Fills each frame pixel whose mask is below 255 with colour fetched from other frames along their
 * flow. The entry function checks its inputs, packs pointers, scales and limits into one FillArgs,
 * and picks a row filler instantiated for the pixel type and compose mode. That filler then runs
 * over bands of rows on the level-1 pool. A band writes only its own rows of the frame and mask
 * but may read any row of a neighbour frame, so neighbour frames must not share pixels with the
 * frame being filled.
 */
#include "vision/NeighborVideoInpaint.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// One neighbour, borrowed from the caller for the length of the call. scaleX and scaleY turn flow
// vectors into frame pixels; the inverse pair turns a frame position into a flow cell.
struct Neighbor {
    const cv::Mat* frame;
    const cv::Mat* flow;
    float scaleX;  // frame size / flow size
    float scaleY;
    float invScaleX;
    float invScaleY;
};

// Shared by all bands and not changed once they start; only the pixels behind mask and frame are
// written.
struct FillArgs {
    cv::Mat* mask;
    cv::Mat* frame;
    const cv::Mat* base;  // null: (0, 0)
    std::array<Neighbor, kMaxVideoInpaintNeighbors> neighbors;
    int32_t count;
    // Usable neighbour positions: xMin <= X < xEnd, yMin <= Y < yEnd.
    int32_t xMin, xEnd, yMin, yEnd;
    std::array<int32_t, 256> blend;  // t[m] of mode 2
};

// Truncation toward zero of a finite value inside [lo, hi); false otherwise (NaN too).
inline bool UsableCoordinate(float v, int32_t lo, int32_t hi, int32_t& out) {
    // The range test must precede the cast, because converting an out-of-range float to int is
    // undefined. Its negated form also rejects NaN, for which both comparisons are false.
    // Truncation lets -0.5 become 0, which is usable when lo is 0.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return false;
    out = static_cast<int32_t>(v);
    return out >= lo && out < hi;
}

// T is the channel type, N the channel count and Mode the compose mode, so the blend choice is
// settled at compile time instead of per pixel.
template <class T, int N, int Mode>
void FillRows(const FillArgs& a, int32_t rowBegin, int32_t rowEnd) {
    const int32_t cols = a.frame->cols;
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        uint8_t* maskRow = a.mask->ptr<uint8_t>(y);
        T* row = a.frame->ptr<T>(y);
        const cv::Vec2f* baseRow = a.base ? a.base->ptr<cv::Vec2f>(y) : nullptr;
        for (int32_t x = 0; x < cols; ++x) {
            int32_t m = maskRow[x];
            if (m == 255) continue;
            const cv::Vec2f b = baseRow ? baseRow[x] : cv::Vec2f(0.0f, 0.0f);
            T* c = row + static_cast<ptrdiff_t>(x) * N;
            // The loop does not stop at the first usable neighbour. In mode 0 each later hit
            // overwrites the colour, so index 0 wins if usable. In modes 1 and 2 the first hit
            // sets m to 255, so later ones barely count: with c = 200 and n = 100, mode 1 gives
            // 100 + 255 * 100 / 256 = 199.
            for (int32_t k = a.count - 1; k >= 0; --k) {
                const Neighbor& nb = a.neighbors[static_cast<size_t>(k)];
                // With a frame 1920 wide and a flow 480 wide, invScaleX is 0.25 and x = 7 reads
                // flow column 1. The min keeps float rounding at the right and bottom edges inside
                // the flow.
                const int32_t fx = std::min(static_cast<int32_t>(static_cast<float>(x) * nb.invScaleX), nb.flow->cols - 1);
                const int32_t fy = std::min(static_cast<int32_t>(static_cast<float>(y) * nb.invScaleY), nb.flow->rows - 1);
                const cv::Vec2f f = nb.flow->ptr<cv::Vec2f>(fy)[fx];
                int32_t X = 0;
                int32_t Y = 0;
                if (!UsableCoordinate(f[0] * nb.scaleX + b[0], a.xMin, a.xEnd, X)) continue;
                if (!UsableCoordinate(f[1] * nb.scaleY + b[1], a.yMin, a.yEnd, Y)) continue;
                const T* n = nb.frame->ptr<T>(Y) + static_cast<ptrdiff_t>(X) * N;
                for (int ch = 0; ch < N; ++ch) {
                    if constexpr (Mode == 0) {
                        c[ch] = n[ch];
                    } else {
                        // Signed 32-bit arithmetic is needed since c - n can be negative; even 255
                        // * 65535 fits. The weight stays below 256, so the result lies between n
                        // and c and the cast cannot overflow. Mode 1 with m = 64, c = 200, n = 100
                        // gives 100 + 6400 / 256 = 125.
                        const int32_t nv = n[ch];
                        const int32_t weight = Mode == 1 ? m : a.blend[static_cast<size_t>(m)];
                        c[ch] = static_cast<T>(nv + weight * (static_cast<int32_t>(c[ch]) - nv) / 256);
                    }
                }
                // Reached only after a usable position; a pixel with none keeps both its colour
                // and its mask byte.
                maskRow[x] = 255;
                m = 255;
            }
        }
    }
}

using RowFiller = void (*)(const FillArgs&, int32_t, int32_t);

template <class T, int N>
RowFiller ForMode(int32_t mode) {
    switch (mode) {
        case 0:
            return &FillRows<T, N, 0>;
        case 1:
            return &FillRows<T, N, 1>;
        case 2:
            return &FillRows<T, N, 2>;
        default:
            return nullptr;
    }
}

// A null result means an unsupported pair of type and mode, and the caller must test for it before
// starting any band.
RowFiller ChooseFiller(int type, int32_t mode) {
    switch (type) {
        case CV_8UC3:
            return ForMode<uint8_t, 3>(mode);
        case CV_16UC3:
            return ForMode<uint16_t, 3>(mode);
        case CV_8UC4:
            return ForMode<uint8_t, 4>(mode);
        default:
            return nullptr;
    }
}

// OpenCV sets rows and cols to -1 for matrices of more than two dimensions, so without the dims
// test two such matrices would compare as equal.
inline bool SameSize(const cv::Mat& a, const cv::Mat& b) {
    return a.dims <= 2 && b.dims <= 2 && a.rows == b.rows && a.cols == b.cols;
}

}  // namespace

void SimpleNeighborVideoInpaint(cv::Mat& mask, cv::Mat& currVid, const cv::Mat* baseMap,
                                const cv::Mat* const* neighborFrames, const cv::Mat* const* neighborFlows,
                                int32_t neighborCount, const InpaintMargins& margins, int32_t composeMode,
                                int32_t warpMode) {
    TESSARY_CHECK(SameSize(mask, currVid) && mask.type() == CV_8U, E_INVALIDARG, "currVid, mask");
    TESSARY_CHECK(neighborCount >= 0 && neighborCount <= kMaxVideoInpaintNeighbors, E_INVALIDARG, "neighborCount");
    TESSARY_CHECK(composeMode >= 0 && composeMode <= 2, E_INVALIDARG, "composeMode");
    TESSARY_CHECK(warpMode == 0, E_INVALIDARG, "warpMode");
    const int type = currVid.type();
    TESSARY_CHECK(type == CV_8UC3 || type == CV_16UC3 || type == CV_8UC4, E_NOT_SUPPORTED_BY_INSTANCE,
                  "currVid format");
    TESSARY_CHECK(margins.left >= 0 && margins.top >= 0 && margins.right >= 0 && margins.bottom >= 0, E_INVALIDARG,
                  "margins");
    const cv::Mat* base = (baseMap && !baseMap->empty()) ? baseMap : nullptr;
    if (base) TESSARY_CHECK(base->type() == CV_32FC2 && SameSize(*base, currVid), E_INVALIDARG, "baseMap");
    if (neighborCount > 0) {
        TESSARY_CHECK(neighborFrames != nullptr, E_INVALIDARG, "neighborFrames");
        TESSARY_CHECK(neighborFlows != nullptr, E_INVALIDARG, "neighborFlows");
    }

    FillArgs args{};
    args.mask = &mask;
    args.frame = &currVid;
    args.base = base;
    args.count = neighborCount;
    for (int32_t k = 0; k < neighborCount; ++k) {
        const cv::Mat* frame = neighborFrames[k];
        const cv::Mat* flow = neighborFlows[k];
        TESSARY_CHECK(frame && SameSize(*frame, currVid) && frame->type() == type, E_INVALIDARG, "neighborFrames");
        TESSARY_CHECK(flow && flow->dims <= 2 && !flow->empty() && flow->type() == CV_32FC2, E_INVALIDARG,
                      "neighborFlows");
        Neighbor& nb = args.neighbors[static_cast<size_t>(k)];
        nb.frame = frame;
        nb.flow = flow;
        // The flow was checked to be non-empty above, so neither division has a zero divisor.
        nb.scaleX = static_cast<float>(frame->cols) / static_cast<float>(flow->cols);
        nb.scaleY = static_cast<float>(frame->rows) / static_cast<float>(flow->rows);
        nb.invScaleX = 1.0f / nb.scaleX;
        nb.invScaleY = 1.0f / nb.scaleY;
    }

    const RowFiller filler = ChooseFiller(type, composeMode);
    if (!filler) {
        const SourceLocation where{__FILE__, __LINE__, "CSimpleNeighborVideoInpaint"};
        throw CreateException(E_POINTER, &where, "Unsuppoted combination");
    }
    // Mode 2 ignores the old colour up to m = 128 and then ramps up: t[127] = 0, t[128] = 0,
    // t[200] = 144, t[255] = 254.
    for (int32_t m = 0; m < 256; ++m) args.blend[static_cast<size_t>(m)] = m <= 127 ? 0 : 2 * m - 256;
    args.xMin = margins.left;
    // Margins wider than the frame leave an empty range: no position is usable and no pixel
    // changes.
    args.xEnd = currVid.cols - margins.right;
    args.yMin = margins.top;
    args.yEnd = currVid.rows - margins.bottom;
    if (neighborCount == 0) return;

    const int32_t blocks = BandsPerElement(currVid.rows, kVideoInpaintBlockRows);
    // The lambda holds args and filler by reference, so both must stay alive until the last band
    // has ended.
    PerformItems(GetThreadPoolLevel1(), blocks, "SimpleNeighborVideoInpaint", TESSARY_HERE, [&](int32_t item) {
        const BandItem band = GetBandItem(item, blocks, kVideoInpaintBlockRows, currVid.rows);
        filler(args, band.rowBegin, band.rowEnd);
    });
}

}  // namespace Orvane::Quillane
