// Split-screen composition and aligned pasting.
#include "media/Splitscreen.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined only for x86, whose intrinsics the stream copies use. On other platforms CopyBytes is a
// plain memcpy and Fence does nothing.
#define QUILLANE_SPLIT_STREAM 1
#endif

#include "media/MediaGuids.h"
#include "media/RefColor.h"
#include "runtime/Exception.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

namespace {

// Whole fills T from B alone. The split modes put A in the left or upper half and B in the right
// or lower one. None stands for an unknown split value, for which T is left as it is, labels
// included.
enum class SplitMode { Whole, LeftToRight, TopToBottom, None };

SplitMode ModeOf(const GUID& split) {
    if (split == GUID_Null || split == MediaSplitscreenValue_OnlyTarget) return SplitMode::Whole;
    if (split == MediaSplitscreenValue_LeftToRightSplit) return SplitMode::LeftToRight;
    if (split == MediaSplitscreenValue_TopToBottomSplit) return SplitMode::TopToBottom;
    return SplitMode::None;
}

// Targets of at least this many bytes are written with stores that bypass the cache: the
// picture would not stay there, and the lines need not be read before they are written.
constexpr size_t kStreamBytes = size_t(2) << 20;
constexpr size_t kLine = 64;

#ifdef QUILLANE_SPLIT_STREAM
// The stream copies prefetch `ahead` (the same bytes of the source's next row, or null) as
// they go: the half rows of a split are short runs that the hardware prefetcher picks up
// late, and prefetches spread over the copy keep few misses outstanding at a time.
__attribute__((target("avx2"))) void StreamAvx2(uint8_t* d, const uint8_t* s, size_t n, const uint8_t* ahead) {
    // d must be 32-byte aligned, because the stream stores fault otherwise; CopyBytes ensures this
    // by starting at a cache line. The source may have any alignment, hence the unaligned loads.
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        if (ahead) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + i + 64), _MM_HINT_T0);
        }
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 64));
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 96));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i + 32), b);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i + 64), c);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i + 96), e);
    }
    // CopyBytes passes multiples of 64, so after the 128-byte turns either nothing or 64 bytes
    // remain, which is two turns here. The memcpy below matters only for other lengths.
    for (; i + 32 <= n; i += 32) {
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
    }
    if (i < n) std::memcpy(d + i, s + i, n - i);
}

// Fallback for processors without AVX2. Its stores need only 16-byte alignment, and it handles one
// cache line per turn, so one prefetch is enough.
void StreamSse2(uint8_t* d, const uint8_t* s, size_t n, const uint8_t* ahead) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + i), _MM_HINT_T0);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
    }
    if (i < n) std::memcpy(d + i, s + i, n - i);
}

bool HasAvx2() {
    // Asked once and remembered. StreamAvx2 may run only after this test, since its instructions
    // are illegal on processors that lack them.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Copies n bytes; with `stream`, the whole cache lines of d are written around the cache
// while `ahead` (null or n bytes) is prefetched. Fence orders stream stores before anyone
// reads T.
void CopyBytes(uint8_t* d, const uint8_t* s, size_t n, bool stream, const uint8_t* ahead) {
#ifdef QUILLANE_SPLIT_STREAM
    // At least two lines are required so that one whole line is sure to remain after up to 63
    // bytes of alignment.
    if (stream && n >= 2 * kLine) {
        // Bytes up to d's next line boundary. With d 16 bytes into a line and n = 1000, head is
        // 48, body is 14 * 64 = 896 and the last memcpy takes 56.
        const size_t head = (kLine - reinterpret_cast<uintptr_t>(d) % kLine) % kLine;
        std::memcpy(d, s, head);
        const size_t body = (n - head) / kLine * kLine;
        const uint8_t* next = ahead ? ahead + head : nullptr;
        if (HasAvx2()) {
            StreamAvx2(d + head, s + head, body, next);
        } else {
            StreamSse2(d + head, s + head, body, next);
        }
        std::memcpy(d + head + body, s + head + body, n - head - body);
        return;
    }
#else
    (void)stream;
    (void)ahead;
#endif
    std::memcpy(d, s, n);
}

void Fence() {
#ifdef QUILLANE_SPLIT_STREAM
    _mm_sfence();
#endif
}


// A picture without data has nothing to copy, and one that starts at T's own data is already in
// place, so both are skipped. This lets a caller compose onto T directly.
bool CopiedFrom(const cv::Mat& picture, const cv::Mat& T) { return picture.data && picture.data != T.data; }

// Larger pictures are accepted: rows and columns are read at T's own coordinates, so what lies
// beyond T's size is ignored.
void CheckPicture(const cv::Mat& picture, const cv::Mat& T, const char* name) {
    if (picture.type() != T.type() || picture.cols < T.cols || picture.rows < T.rows) {
        TESSARY_THROW(E_INVALIDARG, name);
    }
}

void Paste(cv::Mat& T, const cv::Mat* label, const cv::Rect& region, int32_t h, int32_t v) {
    if (label && label->data) PasteMatAligned(T, *label, &region, h, v);
}

}  // namespace

// Works in three stages: all checks, then one pass over the rows for pictures and bar, then the
// labels on top. Since the explicit throws come before the first write, a rejected picture or
// format leaves T unchanged.
void ComposeSplitscreen(cv::Mat& T, const cv::Mat& A, const cv::Mat& B, const GUID& split, const GUID& format,
                        int32_t barWidth, const SplitscreenLabels* labels, int32_t placement) {
    const SplitMode mode = ModeOf(split);
    if (mode == SplitMode::None) return;
    const int32_t W = T.cols;
    const int32_t H = T.rows;
    // Turns placement into an alignment sign for PasteMatAligned: 1 gives -1, the top or left
    // side; anything else gives 1, the bottom or right side.
    const int32_t s = placement == 1 ? -1 : 1;

    const bool copyB = CopiedFrom(B, T);
    const bool copyA = mode != SplitMode::Whole && CopiedFrom(A, T);
    if (copyB) CheckPicture(B, T, "B");
    if (copyA) CheckPicture(A, T, "A");

    // The bar's colour, checked against T's element before anything is written.
    uint8_t sample[16] = {};
    int32_t sampleBytes = 0;
    int32_t group = 1;
    const bool split2 = mode != SplitMode::Whole;
    bool bar = split2 && format != GUID_Null && barWidth > 0 && T.data && W > 0 && H > 0;
    if (bar) {
        int32_t used = 0;
        // Holds the room in `sample` going in and the number of bytes of the colour coming out.
        int32_t sizes[1] = {static_cast<int32_t>(sizeof sample)};
        uint8_t* values[1] = {sample};
        // A format without a reference colour just means no bar; it is not an error.
        bar = GetFormatRefColor(format, MediaRefColor_Black, 1, &used, sizes, values, &group) >= 0;
        if (bar) {
            if (group < 1) group = 1;
            sampleBytes = sizes[0];
            // One sample covers `group` neighbouring pixels. With group 2 and 2-byte elements it
            // must be 4 bytes; any other size would not fit the pixel grid that fillBar steps
            // along.
            if (static_cast<size_t>(sampleBytes) != static_cast<size_t>(group) * T.elemSize()) {
                TESSARY_THROW(E_INVALIDARG, "format");
            }
        }
    }

    cv::Rect processed(0, 0, W, H);
    cv::Rect source(0, 0, 0, 0);
    if (mode == SplitMode::LeftToRight) {
        processed = cv::Rect(W / 2, 0, W / 2, H);
        source = cv::Rect(0, 0, W / 2, H);
    } else if (mode == SplitMode::TopToBottom) {
        processed = cv::Rect(0, H / 2, W, H / 2);
        source = cv::Rect(0, 0, W, H / 2);
    }

    // The bar's columns (left/right) or rows (top/bottom) [first, last], clipped to T.
    int64_t first = 0;
    int64_t last = -1;
    if (bar) {
        const int32_t extent = mode == SplitMode::LeftToRight ? W : H;
        // Centres the bar on the split. For W = 1920 and barWidth 6, first is 960 - 3 = 957 and
        // last is 962.
        first = static_cast<int64_t>(extent / 2) - barWidth / 2;
        last = first + barWidth - 1;
        // Moves the start left to a group boundary, so 957 becomes 956 for group 2. The double
        // modulo keeps this right for a negative first, when the bar is wider than the picture: -3
        // becomes -4. Clipping comes afterwards, and 0 is itself a boundary.
        if (mode == SplitMode::LeftToRight && group >= 2) first -= ((first % group) + group) % group;
        first = std::max<int64_t>(first, 0);
        last = std::min<int64_t>(last, extent - 1);
    }

    const size_t elem = T.elemSize();
    const auto fillBar = [&](uint8_t* row, int64_t from, int64_t to) {
        if (group == 1 && elem == 4) {
            uint32_t pixel;
            std::memcpy(&pixel, sample, 4);
            for (int64_t x = to; x >= from; --x) std::memcpy(row + 4 * x, &pixel, 4);
            return;
        }
        for (int64_t x = to; x >= from; --x) {
            // Writes only at group starts and skips a group that would run past the row. From 956
            // to 962 with group 2, the starts are 962, 960, 958 and 956, so pixels 956 to 963 are
            // covered.
            if ((x - from) % group != 0 || x + group > W) continue;
            std::memcpy(row + x * static_cast<int64_t>(elem), sample, static_cast<size_t>(sampleBytes));
        }
    };
    // Per row: B's part, A's part, then the bar. Large targets are streamed, except the
    // cache lines the bar writes afterwards (the bar's columns, or the bar's rows), which are
    // copied through the cache so that the bar does not read them back from memory.
    const bool stream = T.total() * elem >= kStreamBytes;
    size_t hotBegin = 0;
    size_t hotEnd = 0;
    if (bar && mode == SplitMode::LeftToRight) {
        hotBegin = static_cast<size_t>(first) * elem;
        // The group is added because a sample starting at `last` reaches group - 1 pixels beyond
        // it. Without a left/right bar both limits stay 0, and copyPart then never splits a row.
        hotEnd = static_cast<size_t>(last + group) * elem;
    }
    // Copies one row of a part from the same coordinates in the source, so B's right half lands in
    // T's right half without shifting. Rows outside the part are ignored, which lets the main loop
    // call this for every row.
    const auto copyPart = [&](const cv::Mat& from, const cv::Rect& part, int32_t y, uint8_t* row, bool streamRow) {
        if (part.width <= 0 || y < part.y || y >= part.y + part.height) return;
        const size_t begin = static_cast<size_t>(part.x) * elem;
        const size_t end = begin + static_cast<size_t>(part.width) * elem;
        const uint8_t* src = from.ptr<uint8_t>(y);
        // Stays null on the part's last row, so that no row outside it is prefetched.
        const uint8_t* next = y + 1 < part.y + part.height ? from.ptr<uint8_t>(y + 1) : nullptr;
        const auto at = [&](size_t offset) { return next ? next + offset : nullptr; };
        if (!streamRow || hotEnd <= begin || hotBegin >= end) {
            CopyBytes(row + begin, src + begin, end - begin, streamRow, at(begin));
            return;
        }
        // The bar's lines (widened to whole lines of T) through the cache, the rest streamed.
        const uintptr_t base = reinterpret_cast<uintptr_t>(row);
        // Rounding is done on addresses, not offsets, because a row need not begin at a line
        // boundary. Take an aligned row with 4-byte elements and bar bytes 3824 to 3856: A's part,
        // 0 to 3840, keeps 3776 to 3840 in the cache, and B's part keeps 3840 to 3904.
        const uintptr_t lo = (base + std::max(begin, hotBegin)) / kLine * kLine;
        const uintptr_t hi = (base + std::min(end, hotEnd) + kLine - 1) / kLine * kLine;
        // Widening may reach past the part, so both ends are limited to it; otherwise this copy
        // would write into the other half.
        const size_t hot0 = lo <= base + begin ? begin : lo - base;
        const size_t hot1 = hi >= base + end ? end : hi - base;
        CopyBytes(row + begin, src + begin, hot0 - begin, true, at(begin));
        std::memcpy(row + hot0, src + hot0, hot1 - hot0);
        CopyBytes(row + hot1, src + hot1, end - hot1, true, at(hot1));
    };
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* row = T.ptr<uint8_t>(y);
        const bool barRow = bar && mode == SplitMode::TopToBottom && y >= first && y <= last;
        // The bar overlaps both halves, so it has to be drawn after the two copies of the row.
        if (copyB) copyPart(B, processed, y, row, stream && !barRow);
        if (copyA) copyPart(A, source, y, row, stream && !barRow);
        if (!bar) continue;
        if (mode == SplitMode::LeftToRight) {
            fillBar(row, first, last);
        } else if (barRow) {
            fillBar(row, 0, W - 1);
        }
    }
    // Stream stores are weakly ordered. One fence after all rows is enough, and it must come
    // before another thread can be told that T is ready.
    if (stream) Fence();

    if (!labels) return;
    switch (mode) {
        case SplitMode::Whole:
            Paste(T, labels->Processed, processed, 1, s);
            break;
        case SplitMode::LeftToRight:
            // The signs put both labels beside the dividing line: B's at the left edge of the
            // right half, A's at the right edge of the left half. The top/bottom case does the
            // same vertically.
            Paste(T, labels->Processed, processed, -1, s);
            Paste(T, labels->Source, source, 1, s);
            break;
        case SplitMode::TopToBottom:
            Paste(T, labels->Processed, processed, s, -1);
            Paste(T, labels->Source, source, s, 1);
            break;
        case SplitMode::None:
            break;
    }
}

// Negative, zero and positive h mean left, centre and right; v does the same for top, middle and
// bottom. A label that is larger than T or of another type is left out silently.
void PasteMatAligned(cv::Mat& T, const cv::Mat& S, const cv::Rect* region, int32_t h, int32_t v) {
    if (!T.data || !S.data) return;
    const int32_t W = T.cols;
    const int32_t H = T.rows;
    const int32_t sw = S.cols;
    const int32_t sh = S.rows;
    if (sw > W || sh > H || S.type() != T.type()) return;
    const cv::Rect r = region ? *region : cv::Rect(0, 0, W, H);
    // Margins come from the whole picture and not from the region, so they are equal in both
    // halves: 80 and 45 pixels for 1920x1080.
    const int32_t mx = W / 24;
    const int32_t my = H / 24;
    // For a 200-pixel label in the left half of a 1920-pixel picture, h < 0 gives 80, h = 0 gives
    // (960 - 200) / 2 = 380 and h > 0 gives 960 - 80 - 200 = 680.
    int32_t x = h < 0 ? r.x + mx : (h == 0 ? r.x + (r.width - sw) / 2 : r.x + r.width - mx - sw);
    int32_t y = v < 0 ? r.y + my : (v == 0 ? r.y + (r.height - sh) / 2 : r.y + r.height - my - sh);
    // Keeps the label inside T, though not necessarily inside its region. As the label is no
    // larger than T, the later clamp to 0 cannot push it out on the far side.
    if (x + sw > W) x = W - sw;
    if (y + sh > H) y = H - sh;
    x = std::max(x, 0);
    y = std::max(y, 0);
    // This header shares T's pixels. Size and type match the label, so copyTo writes into T
    // instead of allocating a new matrix.
    cv::Mat target = T(cv::Rect(x, y, sw, sh));
    S.copyTo(target);
}

}  // namespace Orvane::Media
