// Closes small holes by repeated local averaging. In each pass every missing pixel (mask byte
// 0) whose 3 x 3 window holds v >= 1 valid pixels with v + 1 >= n / 2 (n: window positions
// inside the image) takes their channel-wise average (truncated for integer channels) and
// becomes valid (255). Passes repeat until none is missing, a pass fills nothing, or the pass
// budget is used up.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

namespace Orvane::Quillane {

// Rows per work item of a pass.
inline constexpr int32_t kNeighborPixelBlockRows = 16;

// Fills image (CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC3 or CV_32FC2) where mask (CV_8UC1 of its
// size, 0 missing) is 0, and updates the mask. True when a pass ended with no missing pixel
// left; false when the budget ran out, a pass filled nothing, or passes <= 0.
//
// On the calling thread (usePool false, or no level-1 pool) every pass goes through the rows
// top to bottom and each row left to right, and pixels filled earlier in the pass count as
// valid for the ones after them. On the level-1 pool the blocks of 16 rows run in parallel;
// inside a block the same order holds, while the rows a block reads from its neighbouring
// blocks are taken as they were at the start of the pass: the results do not depend on the
// threads' timing.
//
// Throws IException: 0x80070057 "size differs" (mask and image sizes), 0x80070057 "mask
// format" (mask not CV_8UC1), 0x80500002 "image format" (only when a pass runs), and a failed
// pass with its status and "Perform NeighborPixelInpainter".
bool NeighborPixelInpainter(cv::Mat& mask, cv::Mat& image, int32_t passes, bool usePool);

}  // namespace Orvane::Quillane
