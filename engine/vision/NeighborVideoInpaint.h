// Fills the missing or partly valid pixels of a video frame from neighbouring frames,
// following each neighbour's flow field to the corresponding place.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace Orvane::Quillane {

inline constexpr int32_t kMaxVideoInpaintNeighbors = 15;
// Rows per work item.
inline constexpr int32_t kVideoInpaintBlockRows = 8;

// Margins of the usable neighbour positions: left <= X < width - right, top <= Y < height -
// bottom.
struct InpaintMargins {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// For every pixel of currVid (CV_8UC3, CV_16UC3 or CV_8UC4) whose mask byte m (CV_8U, currVid's
// size) is not 255, neighbours k = neighborCount - 1 down to 0 are tried: the flow of k
// (CV_32FC2, any size, scaled to the frame by s_k = frame size / flow size) is sampled at
// (trunc(x / s_k.x), trunc(y / s_k.y)); the neighbour position is trunc(f * s_k + base), with
// base = baseMap(x, y) (CV_32FC2 of currVid's size, e.g. a remap map) or (0, 0) when baseMap
// is null or empty. A usable position blends neighbour colour n into the pixel c:
//   composeMode 0: c = n; 1: c = n + m (c - n) / 256; 2: c = n + t[m] (c - n) / 256 with
//   t[m] = max(0, 2m - 256);
// then the mask byte and m become 255. In mode 0 the lowest usable index decides.
// Mask-255 pixels are never changed. Blocks of 8 rows run on the level-1 pool.
//
// Checked before anything is written; IException 0x80070057 unless noted:
//   "currVid, mask"  mask not CV_8U or not of currVid's size
//   "neighborCount"  neighborCount outside 0..15
//   "composeMode"    outside 0..2
//   "warpMode"       not 0
//   "currVid format" (0x80500002) another pixel type
//   "margins"        a negative margin
//   "baseMap"        a base map not CV_32FC2 of currVid's size
//   "neighborFrames" the array or an element null, or a frame not of currVid's size and type
//   "neighborFlows"  the array or an element null, or a flow empty or not CV_32FC2
// A failed block is thrown with its status and "Perform SimpleNeighborVideoInpaint".
void SimpleNeighborVideoInpaint(cv::Mat& mask, cv::Mat& currVid, const cv::Mat* baseMap,
                                const cv::Mat* const* neighborFrames, const cv::Mat* const* neighborFlows,
                                int32_t neighborCount, const InpaintMargins& margins, int32_t composeMode,
                                int32_t warpMode);

}  // namespace Orvane::Quillane
