// Before/after composition in place: the processed picture alone, or the source's left (top)
// half beside the processed right (bottom) half with a black bar along the split, plus two
// small label pictures pasted near the split. Nothing is allocated but matrix headers.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "runtime/Guid.h"

namespace Orvane::Media {

using Tessary::GUID;

// Label pictures: for the processed side and for the source side. Either may be null or
// empty (not pasted).
struct SplitscreenLabels {
    const cv::Mat* Processed;
    const cv::Mat* Source;
};

// Composes T from A (source: left or top) and B (processed: right or bottom, or alone); A or B
// may be T itself (then not copied). split:
//   GUID_Null, MediaSplitscreenValue_OnlyTarget: B over the whole of T; label 1 at the right;
//   MediaSplitscreenValue_LeftToRightSplit: A's left half, B's right half (halves truncated),
//     a bar over columns W/2 - p/2 .. W/2 - p/2 + p - 1; label 1 at the left of the right
//     half, label 2 at the right of the left half;
//   MediaSplitscreenValue_TopToBottomSplit: the same with top and bottom halves and rows;
//   any other GUID (MediaSplitscreenValue_OnlySource among them): T untouched.
// Labels sit at the top (left for top/bottom) when placement is 1, else at the bottom (right).
// The bar is black in format (GetFormatRefColor), clipped to T, and drawn only in the split
// modes when format is not GUID_Null and barWidth > 0.
// Checked before T is touched, each an IException: a copied A or B smaller than T or of
// another element type, E_INVALIDARG "A" / "B"; a bar colour whose sample group is not T's
// element size, E_INVALIDARG "format"; a format without a reference colour, GetFormatRefColor's
// error. On a refusal T is left as it was.
void ComposeSplitscreen(cv::Mat& T, const cv::Mat& A, const cv::Mat& B, const GUID& split, const GUID& format,
                        int32_t barWidth, const SplitscreenLabels* labels, int32_t placement);

// Copies S into T inside region (null: all of T), aligned by h (< 0 left, 0 centre, > 0
// right) and v (< 0 top, 0 centre, > 0 bottom) with a margin of T's width / 24 and height /
// 24, then moved into T where it sticks out. Nothing happens when either matrix has no data,
// S is wider or taller than T, or their element types differ.
void PasteMatAligned(cv::Mat& T, const cv::Mat& S, const cv::Rect* region, int32_t h, int32_t v);

}  // namespace Orvane::Media
