/*
 * Fills the pixels whose mask byte is 0 with the average of their already valid neighbours,
 * working inwards from the known area in fast-marching order. Frame and mask are both changed in
 * place: a filled pixel gets mask byte 255 and then serves as a source for the next ones. The
 * entry points check size and type, pick the pixel kind and run CFastMarching, which keeps its
 * flags, distances and heap in a FastMarchingState. The free functions march only the rows around
 * the holes with a fresh state per call, while CAverageInpainter marches the whole image and
 * reuses its own state, so one instance must not run two calls at once.
 */
#include "vision/AverageInpainter.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

constexpr size_t kInitialHeapRoom = 32000;

// Only the text that gets reported; MaskFits also demands at most two dimensions.
constexpr const char* kMaskCheck = "mask.size() == frame.size() && mask.type() == CV_8U";

// Throws cv::Exception. The line comes from the caller, so the report names the failed check and
// not this helper.
[[noreturn]] void RaiseCheck(const char* text, const char* function, int line) {
    cv::error(cv::Error::StsAssert, text, function, __FILE__, line);
}

// The dimension tests come first because a cv::Mat with more than two dimensions has no usable
// rows and cols.
inline bool MaskFits(const cv::Mat& mask, const cv::Mat& frame) {
    return mask.dims <= 2 && frame.dims <= 2 && mask.size() == frame.size() && mask.type() == CV_8U;
}

// Channel arithmetic of one pixel type.
template <class T, int N, class Sum>
struct PixelKind {
    using Channel = T;
    using Accum = Sum;
    static constexpr int kChannels = N;
};
using Kind8UC1 = PixelKind<uint8_t, 1, uint32_t>;
using Kind8UC3 = PixelKind<uint8_t, 3, uint32_t>;
using Kind8UC4 = PixelKind<uint8_t, 4, uint32_t>;
using Kind16UC3 = PixelKind<uint16_t, 3, int32_t>;
using Kind32FC2 = PixelKind<float, 2, float>;

// The fast-marching core on one mask and frame of the same size.
template <class Kind>
class CFastMarching {
    using T = typename Kind::Channel;
    using Sum = typename Kind::Accum;
    static constexpr int N = Kind::kChannels;

public:
    CFastMarching(FastMarchingState& state, cv::Mat& mask, cv::Mat& frame)
        : st_(state), mask_(mask), frame_(frame), w_(mask.cols), h_(mask.rows) {}

    void Run() {
        if (mask_.type() != CV_8U) RaiseCheck("mask.type() == CV_8U", "run", __LINE__);
        // The flags are a working copy with another meaning than the mask: 255 is settled, 1 is in
        // the band (on the heap), 0 is not reached yet. The mask only says whether a pixel holds a
        // usable value, which is true as soon as it is filled and thus before it is settled.
        mask_.copyTo(st_.flags);
        st_.distance.create(h_, w_, CV_32F);
        st_.heapIndex.create(h_, w_, CV_32S);
        // create keeps the old contents when size and type match, so a reused state would
        // otherwise carry heap positions from the previous image. The distances need no reset,
        // since Initialise writes each of them.
        st_.heapIndex.setTo(cv::Scalar::all(-1));
        st_.heap.clear();
        st_.count = 0;
        if (w_ <= 0 || h_ <= 0) return;

        Initialise();
        // Starts at the last node that has a child, for example node 1 of 5 entries; with 0 or 1
        // entries the loop does not run.
        for (int32_t k = st_.count / 2 - 1; k >= 0; --k) SiftDown(k);
        March();
    }

private:
    uint8_t& Flag(int x, int y) { return st_.flags.ptr<uint8_t>(y)[x]; }
    float& Dist(int x, int y) { return st_.distance.ptr<float>(y)[x]; }
    int32_t& HeapPos(int x, int y) { return st_.heapIndex.ptr<int32_t>(y)[x]; }
    bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_; }
    bool Settled(int x, int y) { return Inside(x, y) && Flag(x, y) == 255; }

    // Visits every pixel in raster order: known, inside or band (filled at once).
    void Initialise() {
        // Rewriting flags during the scan does not disturb later tests: only 255 counts as known,
        // and the scan writes just 0 and 1 over other bytes. A mask byte from 1 to 254 is not
        // known here either, although AverageKnownNeighbours accepts it as a source.
        const float inf = st_.infinity;
        for (int y = 0; y < h_; ++y) {
            const uint8_t* up = y > 0 ? st_.flags.ptr<uint8_t>(y - 1) : nullptr;
            uint8_t* row = st_.flags.ptr<uint8_t>(y);
            const uint8_t* down = y + 1 < h_ ? st_.flags.ptr<uint8_t>(y + 1) : nullptr;
            float* dist = st_.distance.ptr<float>(y);
            for (int x = 0; x < w_; ++x) {
                if (row[x] == 255) {
                    dist[x] = 0.0f;
                    continue;
                }
                bool any = false;
                bool known = false;
                if (x > 0) {
                    any = true;
                    known |= row[x - 1] == 255;
                }
                if (up) {
                    any = true;
                    known |= up[x] == 255;
                }
                if (x + 1 < w_) {
                    any = true;
                    known |= row[x + 1] == 255;
                }
                if (down) {
                    any = true;
                    known |= down[x] == 255;
                }
                // A pixel without any 4-neighbour exists only in a 1x1 image; it joins the band
                // and keeps its value. In a larger image without a single 255, no pixel joins, the
                // heap stays empty and nothing is filled.
                if (any && !known) {
                    row[x] = 0;
                    dist[x] = inf;
                } else {
                    row[x] = 1;
                    dist[x] = 0.0f;
                    // Filling at once makes the result depend on raster order. In a one-row image
                    // with mask 255, 0, 0, 255 and values 10, ?, ?, 40, the second pixel becomes
                    // 10, and the third averages that 10 with 40 to 25.
                    AverageKnownNeighbours(x, y);
                    st_.heap.push_back({0.0f, x, y});
                    HeapPos(x, y) = st_.count++;
                }
            }
        }
    }

    void March() {
        static constexpr int kDx[4] = {-1, 0, 1, 0};
        static constexpr int kDy[4] = {0, -1, 0, 1};
        while (st_.count > 0) {
            // Copied, because Pop moves and removes this entry.
            const FastMarchingState::Entry root = st_.heap[0];
            Pop();
            Flag(root.x, root.y) = 255;
            for (int i = 0; i < 4; ++i) {
                const int nx = root.x + kDx[i];
                const int ny = root.y + kDy[i];
                if (!Inside(nx, ny)) continue;
                uint8_t& flag = Flag(nx, ny);
                if (flag == 255) continue;
                // One solution per pair of a horizontal and a vertical neighbour; the smallest is
                // the arrival distance.
                float T = Solve(nx - 1, ny, nx, ny - 1);
                T = std::min(T, Solve(nx + 1, ny, nx, ny - 1));
                T = std::min(T, Solve(nx - 1, ny, nx, ny + 1));
                T = std::min(T, Solve(nx + 1, ny, nx, ny + 1));
                Dist(nx, ny) = T;
                if (flag == 1) {
                    const int32_t pos = HeapPos(nx, ny);
                    // The key of a queued pixel is only ever lowered, so moving it up is enough to
                    // restore the heap.
                    if (pos >= 0 && T < st_.heap[pos].T) {
                        st_.heap[pos].T = T;
                        SiftUp(pos);
                    }
                } else if (flag == 0) {
                    flag = 1;
                    // The pixel is filled on entering the band, not when it is popped, so its
                    // value comes from the neighbours valid at this moment, the popped root among
                    // them.
                    AverageKnownNeighbours(nx, ny);
                    Push({T, nx, ny});
                }
            }
        }
    }

    // Solves (t - a)^2 + (t - b)^2 = 1 for the settled neighbours and takes the smaller root that
    // is not below a or b. With a = b = 0, r is about 1.414, s = -0.707 is rejected and s + r =
    // 0.707 is returned. With a = 0 and b = 2, q is -2 and the pair gives infinity. A single
    // settled neighbour gives its distance plus 1.
    float Solve(int x1, int y1, int x2, int y2) {
        const float inf = st_.infinity;
        if (Settled(x1, y1)) {
            const float a = Dist(x1, y1);
            if (!Settled(x2, y2)) return a + 1.0f;
            const float b = Dist(x2, y2);
            const float q = 2.0f - (a - b) * (a - b);
            // Negated so that a NaN also ends here.
            if (!(q >= 0.0f)) return inf;
            const float r = std::sqrt(q);
            const float s = (a + b - r) / 2.0f;
            if (s >= a && s >= b) return s;
            if (s + r >= a && s + r >= b) return s + r;
            return inf;
        }
        if (Settled(x2, y2)) return Dist(x2, y2) + 1.0f;
        return inf;
    }

    // The average of the valid 8-neighbours (mask byte non-zero); none: nothing changes.
    void AverageKnownNeighbours(int x, int y) {
        static constexpr int kDx[8] = {1, 1, 1, 0, 0, -1, -1, -1};
        static constexpr int kDy[8] = {1, 0, -1, 1, -1, 1, 0, -1};
        // Eight neighbours at most keep the sums in range: 8 * 65535 = 524280 for 16-bit channels.
        Sum sum[N] = {};
        int count = 0;
        for (int i = 0; i < 8; ++i) {
            const int nx = x + kDx[i];
            const int ny = y + kDy[i];
            if (!Inside(nx, ny) || mask_.ptr<uint8_t>(ny)[nx] == 0) continue;
            const T* p = frame_.ptr<T>(ny) + static_cast<ptrdiff_t>(nx) * N;
            for (int c = 0; c < N; ++c) sum[c] += static_cast<Sum>(p[c]);
            ++count;
        }
        if (count == 0) return;
        T* out = frame_.ptr<T>(y) + static_cast<ptrdiff_t>(x) * N;
        // Integer sums divide with truncation, float sums by the count as a float.
        for (int c = 0; c < N; ++c) out[c] = static_cast<T>(sum[c] / static_cast<Sum>(count));
        mask_.ptr<uint8_t>(y)[x] = 255;
    }

    // Exchanges two entries and updates heapIndex with them; March finds a queued pixel's slot
    // only through that map, so entries must not be moved in any other way.
    void Swap(int32_t i, int32_t j) {
        std::swap(st_.heap[i], st_.heap[j]);
        HeapPos(st_.heap[i].x, st_.heap[i].y) = i;
        HeapPos(st_.heap[j].x, st_.heap[j].y) = j;
    }

    void SiftDown(int32_t k) {
        for (;;) {
            const int32_t left = 2 * k + 1;
            if (left >= st_.count) return;
            int32_t child = left;
            const int32_t right = left + 1;
            if (right < st_.count && st_.heap[right].T < st_.heap[child].T) child = right;
            if (!(st_.heap[k].T > st_.heap[child].T)) return;
            Swap(k, child);
            k = child;
        }
    }

    void SiftUp(int32_t k) {
        while (k > 0) {
            const int32_t parent = (k - 1) / 2;
            if (!(st_.heap[parent].T > st_.heap[k].T)) return;
            Swap(k, parent);
            k = parent;
        }
    }

    void Push(const FastMarchingState::Entry& e) {
        st_.heap.push_back(e);
        const int32_t pos = st_.count++;
        HeapPos(e.x, e.y) = pos;
        SiftUp(pos);
    }

    void Pop() {
        const int32_t last = st_.count - 1;
        // The root goes to the end so that pop_back removes it. Its heapIndex entry becomes stale,
        // but March skips settled pixels before reading it.
        if (last > 0) Swap(0, last);
        st_.heap.pop_back();
        st_.count = last;
        SiftDown(0);
    }

    FastMarchingState& st_;
    cv::Mat& mask_;
    cv::Mat& frame_;
    const int w_;
    const int h_;
};

template <class Kind>
void RunCore(FastMarchingState& state, cv::Mat& mask, cv::Mat& frame) {
    CFastMarching<Kind>(state, mask, frame).Run();
}

// Rows [first, last] to work on: the rows holding a mask byte of 0, widened by one row
// above and below within the image. False when no byte is 0.
bool FindBand(const cv::Mat& mask, int& first, int& last) {
    first = -1;
    last = -1;
    const size_t cols = static_cast<size_t>(mask.cols);
    for (int y = 0; y < mask.rows; ++y) {
        if (cols && std::memchr(mask.ptr<uint8_t>(y), 0, cols)) {
            if (first < 0) first = y;
            last = y;
        }
    }
    if (first < 0) return false;
    // The extra row on each side brings in all 8-neighbours of the holes. With zeros in rows 4 and
    // 7 of 10, the band is rows 3 to 8.
    first = first > 0 ? first - 1 : 0;
    last = last + 1 < mask.rows ? last + 1 : last;
    return true;
}

template <class Kind>
void InpaintBand(cv::Mat& mask, cv::Mat& frame) {
    int first = 0;
    int last = 0;
    if (!FindBand(mask, first, last)) return;
    // Both bands are views on the caller's pixels, so the results need no copying back. The end of
    // rowRange is exclusive, hence last + 1.
    cv::Mat maskBand = mask.rowRange(first, last + 1);
    cv::Mat frameBand = frame.rowRange(first, last + 1);
    FastMarchingState state;
    RunCore<Kind>(state, maskBand, frameBand);
}

}  // namespace

FastMarchingState::FastMarchingState() { heap.reserve(kInitialHeapRoom); }

void PerformPhotoInpainter(cv::Mat& mask, cv::Mat& frame) {
    if (!MaskFits(mask, frame)) RaiseCheck(kMaskCheck, __func__, __LINE__);
    switch (frame.type()) {
        case CV_8UC3:
            PerformPhotoInpainter_8UC3(mask, frame);
            return;
        case CV_16UC3:
            PerformPhotoInpainter_16UC3(mask, frame);
            return;
        case CV_8UC4:
            PerformPhotoInpainter_8UC4(mask, frame);
            return;
        default:
            RaiseCheck("Unsupported format", __func__, __LINE__);
    }
}

void PerformPhotoInpainter_8UC3(cv::Mat& mask, cv::Mat& frame) {
    if (!MaskFits(mask, frame)) RaiseCheck(kMaskCheck, __func__, __LINE__);
    if (frame.type() != CV_8UC3) RaiseCheck("frame.type() == CV_8UC3", __func__, __LINE__);
    InpaintBand<Kind8UC3>(mask, frame);
}

void PerformPhotoInpainter_8UC4(cv::Mat& mask, cv::Mat& frame) {
    if (!MaskFits(mask, frame)) RaiseCheck(kMaskCheck, __func__, __LINE__);
    if (frame.type() != CV_8UC4) RaiseCheck("frame.type() == CV_8UC4", __func__, __LINE__);
    InpaintBand<Kind8UC4>(mask, frame);
}

void PerformPhotoInpainter_16UC3(cv::Mat& mask, cv::Mat& frame) {
    if (!MaskFits(mask, frame)) RaiseCheck(kMaskCheck, __func__, __LINE__);
    if (frame.type() != CV_16UC3) RaiseCheck("frame.type() == CV_16UC3", __func__, __LINE__);
    InpaintBand<Kind16UC3>(mask, frame);
}

void PerformPhotoInpainter_32FC2(cv::Mat& mask, cv::Mat& frame) {
    if (!MaskFits(mask, frame)) RaiseCheck(kMaskCheck, __func__, __LINE__);
    if (frame.type() != CV_32FC2) {
        RaiseCheck("mask.size() == frame.size() && frame.type() == CV_32FC2", __func__, __LINE__);
    }
    InpaintBand<Kind32FC2>(mask, frame);
}

// Here the flow fields come before the masks, the reverse of the single-image overload. The count
// limit is exclusive, and all pointers are checked before any item starts, so a null one leaves
// every image untouched. Items must not share a frame or mask, as each is written.
void PerformPhotoInpainter_32FC2(cv::Mat* const* flowFields, cv::Mat* const* masks, int32_t count) {
    TESSARY_CHECK(count >= 0 && count < kMaxPhotoInpainterCount, E_INVALIDARG, "count");
    if (count == 0) return;
    TESSARY_CHECK(flowFields && masks, E_POINTER, "flowFields, masks");
    for (int32_t i = 0; i < count; ++i) {
        TESSARY_CHECK(flowFields[i] && masks[i], E_POINTER, "flowFields[], masks[]");
    }
    PerformItems(GetThreadPoolLevel2(), count, "PerformPhotoInpainter_32FC2", TESSARY_HERE,
                 [&](int32_t i) { PerformPhotoInpainter_32FC2(*masks[i], *flowFields[i]); });
}

// Accepts CV_8UC1, which PerformPhotoInpainter refuses, but not CV_16UC3.
void CAverageInpainter::Inpaint(cv::Mat& frame, cv::Mat& mask) {
    if (!MaskFits(mask, frame)) RaiseCheck(kMaskCheck, "Inpaint", __LINE__);
    switch (frame.type()) {
        case CV_8UC3:
            RunCore<Kind8UC3>(state_, mask, frame);
            return;
        case CV_8UC4:
            RunCore<Kind8UC4>(state_, mask, frame);
            return;
        case CV_8UC1:
            RunCore<Kind8UC1>(state_, mask, frame);
            return;
        default:
            TESSARY_THROW(E_NOT_SUPPORTED_BY_INSTANCE, "Frame-Format");
    }
}

}  // namespace Orvane::Quillane
