// The rolling-shutter flow combiner. Row y of a rolling-shutter frame is captured later than
// row 0; from the dense flows of the current frame to the previous frame (backward) and to the
// next frame (forward), UnshearPluger computes where each pixel's content would lie had the
// whole frame been captured at one reference time, and answers the inverse of that
// displacement as a flow field. The scalars s and c, given by the caller, set how the row
// position maps to capture time; for uniform horizontal motion U the displacement of row y is
// U (0.5 - s y / c), so row c / 2s stays in place.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace Orvane::Quillane {

// Rows per work item of the sample splatting.
inline constexpr int32_t kUnshearBandRows = 8;
// Margin of the samples: they start at row and column 4 and keep 4 rows and 11 columns clear of
// the far edges; targets keep 8 columns clear of the right edge.
inline constexpr int32_t kUnshearMargin = 4;

// Writes into *resultFlowMat the correction flow of resultSize {width, height} (CV_32FC2, in
// pixels of that size). Exact vectors are computed at every 4th column and 2nd row inside the
// margin and written at their targets (colliding targets keep one of the values); samples
// whose result is not finite are skipped. PyramidalFlowInpaint continues them to every pixel
// (its steps on the level-1 pool, given the level-2 pool), and a result of another size is
// resized from them by nearest neighbour.
//
// Throws IException (function "UnshearPluger"): 0x80004003 "resultFlowMat", "backwardFlow"
// (no data), "forwardFlow" (no data), "resultSize"; 0x80070057 "backwardFlow and forwardFlow
// must have the same size", "backwardFlow and forwardFlow must be 32FC2", "resultSize" (a side
// of 0 or less); a failed band with its status and "Perform UnshearPluger"; what
// PyramidalFlowInpaint throws (flows of fewer than 3 rows or 2 columns are refused there).
void UnshearPluger(cv::Mat* resultFlowMat, const cv::Mat& backwardFlow, const cv::Mat& forwardFlow,
                   const int32_t resultSize[2], float s, float c);

// The correction flow from a known displacement (CV_32FC2, in its own pixels) of each pixel's
// content to the reference time, sampled, splatted, continued and resized as UnshearPluger
// does with the displacement it computes. Throws IException (function
// "UnshearDisplacement"): 0x80004003 "resultFlowMat", "displacement" (no data), "resultSize";
// 0x80070057 "displacement must be 32FC2", "resultSize" (a side of 0 or less); what the
// splatting and PyramidalFlowInpaint throw.
void UnshearDisplacement(cv::Mat* resultFlowMat, const cv::Mat& displacement, const int32_t resultSize[2]);

// The correction of tracked points: for point i at (px, py) in the previous frame and (x, y) in
// the current one, with g = 1 / (y s - py s + c): x' = (x c + (px s y - x s py)) g,
// y' = y c g. A point that moved only horizontally gets x' = x - (s y / c)(x - px), y' = y.
// Throws IException (function "UnshearPlugerPoints"): 0x80004003 "resultPoints",
// "predPoints", "currPoints"; 0x80070057 "pointCount" below 0. A count of 0 does nothing.
void UnshearPlugerPoints(cv::Point2f* resultPoints, const cv::Point2f* predPoints, const cv::Point2f* currPoints,
                         int32_t pointCount, float s, float c);

// The vector form: *resultPoints gets one point per current point. Throws IException
// 0x80004003 "resultPoints"; 0x80070057 "predPoints" when predPoints holds fewer points than
// currPoints, "currPoints" when it holds more than INT32_MAX.
void UnshearPlugerPoints(std::vector<cv::Point2f>* resultPoints, const std::vector<cv::Point2f>& predPoints,
                         const std::vector<cv::Point2f>& currPoints, float s, float c);

}  // namespace Orvane::Quillane
