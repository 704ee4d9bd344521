// Split-screen composition and aligned pasting.
#include "media/Splitscreen.h"

#include <algorithm>
#include <cstring>

#include "media/MediaGuids.h"
#include "media/RefColor.h"
#include "runtime/Exception.h"

namespace Orvane::Media {

using namespace Orvane::Tessary;

namespace {

enum class SplitMode { Whole, LeftToRight, TopToBottom, None };

SplitMode ModeOf(const GUID& split) {
    if (split == GUID_Null || split == MediaSplitscreenValue_OnlyTarget) return SplitMode::Whole;
    if (split == MediaSplitscreenValue_LeftToRightSplit) return SplitMode::LeftToRight;
    if (split == MediaSplitscreenValue_TopToBottomSplit) return SplitMode::TopToBottom;
    return SplitMode::None;
}

constexpr int32_t kBandRows = 64;

bool CopiedFrom(const cv::Mat& picture, const cv::Mat& T) { return picture.data && picture.data != T.data; }

void CheckPicture(const cv::Mat& picture, const cv::Mat& T, const char* name) {
    if (picture.type() != T.type() || picture.cols < T.cols || picture.rows < T.rows) {
        TESSARY_THROW(E_INVALIDARG, name);
    }
}

void Paste(cv::Mat& T, const cv::Mat* label, const cv::Rect& region, int32_t h, int32_t v) {
    if (label && label->data) PasteMatAligned(T, *label, &region, h, v);
}

}  // namespace

void ComposeSplitscreen(cv::Mat& T, const cv::Mat& A, const cv::Mat& B, const GUID& split, const GUID& format,
                        int32_t barWidth, const SplitscreenLabels* labels, int32_t placement) {
    const SplitMode mode = ModeOf(split);
    if (mode == SplitMode::None) return;
    const int32_t W = T.cols;
    const int32_t H = T.rows;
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
        int32_t sizes[1] = {static_cast<int32_t>(sizeof sample)};
        uint8_t* values[1] = {sample};
        bar = GetFormatRefColor(format, MediaRefColor_Black, 1, &used, sizes, values, &group) >= 0;
        if (bar) {
            if (group < 1) group = 1;
            sampleBytes = sizes[0];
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
        first = static_cast<int64_t>(extent / 2) - barWidth / 2;
        last = first + barWidth - 1;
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
            if ((x - from) % group != 0 || x + group > W) continue;
            std::memcpy(row + x * static_cast<int64_t>(elem), sample, static_cast<size_t>(sampleBytes));
        }
    };
    const auto copyRow = [&](const cv::Mat& from, const cv::Rect& part, int32_t y, uint8_t* row) {
        if (part.width <= 0 || y < part.y || y >= part.y + part.height) return;
        const size_t offset = static_cast<size_t>(part.x) * elem;
        std::memcpy(row + offset, from.ptr<uint8_t>(y) + offset, static_cast<size_t>(part.width) * elem);
    };
    // Bands of rows, each receiving B's part, then A's part, then the bar: one source at a
    // time keeps the reads sequential. On the calling thread: the copy is bounded by memory
    // speed, and a pool job would wait for every pool thread to be scheduled.
    for (int32_t y0 = 0; y0 < H; y0 += kBandRows) {
        const int32_t y1 = std::min(H, y0 + kBandRows);
        if (copyB) {
            for (int32_t y = y0; y < y1; ++y) copyRow(B, processed, y, T.ptr<uint8_t>(y));
        }
        if (copyA) {
            for (int32_t y = y0; y < y1; ++y) copyRow(A, source, y, T.ptr<uint8_t>(y));
        }
        if (!bar) continue;
        for (int32_t y = y0; y < y1; ++y) {
            if (mode == SplitMode::LeftToRight) {
                fillBar(T.ptr<uint8_t>(y), first, last);
            } else if (y >= first && y <= last) {
                fillBar(T.ptr<uint8_t>(y), 0, W - 1);
            }
        }
    }

    if (!labels) return;
    switch (mode) {
        case SplitMode::Whole:
            Paste(T, labels->Processed, processed, 1, s);
            break;
        case SplitMode::LeftToRight:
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

void PasteMatAligned(cv::Mat& T, const cv::Mat& S, const cv::Rect* region, int32_t h, int32_t v) {
    if (!T.data || !S.data) return;
    const int32_t W = T.cols;
    const int32_t H = T.rows;
    const int32_t sw = S.cols;
    const int32_t sh = S.rows;
    if (sw > W || sh > H || S.type() != T.type()) return;
    const cv::Rect r = region ? *region : cv::Rect(0, 0, W, H);
    const int32_t mx = W / 24;
    const int32_t my = H / 24;
    int32_t x = h < 0 ? r.x + mx : (h == 0 ? r.x + (r.width - sw) / 2 : r.x + r.width - mx - sw);
    int32_t y = v < 0 ? r.y + my : (v == 0 ? r.y + (r.height - sh) / 2 : r.y + r.height - my - sh);
    if (x + sw > W) x = W - sw;
    if (y + sh > H) y = H - sh;
    x = std::max(x, 0);
    y = std::max(y, 0);
    cv::Mat target = T(cv::Rect(x, y, sw, sh));
    S.copyTo(target);
}

}  // namespace Orvane::Media
