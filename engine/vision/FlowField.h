// Dense-flow helpers. A flow field is a CV_32FC2 matrix holding per pixel its displacement
// (u along the columns, v along the rows); a remap map has the same type and holds absolute
// source coordinates; a mask is CV_8UC1 of the field's size, 255 valid and 0 missing (any
// non-zero byte counts as valid on input).
//
// Each function checks its arguments, creates its outputs on the calling thread and then
// runs its per-band work as a claim job (media/ParallelJob.h). Argument failures are thrown
// as IException; a failed work item fails the call with an IException whose text is
// "Perform <function>" and whose status is the item's own.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>

#include "runtime/ThreadPool.h"

namespace Orvane::Quillane {

// Band heights of the per-band work.
inline constexpr int32_t kInvertFlowBandRows = 8;
inline constexpr int32_t kDistanceMaskBandRows = 8;
inline constexpr int32_t kFlowForRemapBandRows = 16;
inline constexpr int32_t kRemapFillMaskBandRows = 32;
// Arrays of flow fields hold fewer elements than this.
inline constexpr int32_t kMaxFlowArrayCount = 256;

// Inverts count flow fields by forward splatting: a pixel p with flow f (skipped where its
// flow mask is 0) writes -f at the target trunc(p + f) when that lies inside the field, and
// sets the result mask there to 255. Results and masks are created and cleared to 0 first,
// so targets that nothing reaches hold (0, 0) and mask 0. Where several sources reach one
// target, one of them wins. pFlowMask and its elements may be null.
void CalcFastInvertOpticalFlow(cv::Mat* const* pResultFlow, cv::Mat* const* pResultMask,
                               const cv::Mat* const* pFlow, const cv::Mat* const* pFlowMask, int32_t count);

// direction != 0: the remap map of a flow, (x + u * sx, y + v * sy); direction 0: the flow
// of a map, ((X - x) * sx, (Y - y) * sy). The result may be the flow itself (same data). With
// a pool, bands of 16 rows run on it.
void FlowForRemap(cv::Mat* pResultFlow, const cv::Mat& flow, const float scale[2], int32_t direction,
                  Tessary::IThreadPool* pool);
// The remap map of a flow kept to the rectangle rect {x, y, width, height} (null: none):
// mode 1 clamps coordinates to the rectangle; any other mode moves a coordinate outside it
// by twice the rectangle's distance from the image edge, for a remap that reflects there.
void FlowForRemap2(cv::Mat* pResultFlow, const cv::Mat& flow, const float scale[2], const int32_t* rect,
                   int32_t mode, Tessary::IThreadPool* pool);

// 255 where the map's source position (X, Y) lies at least one pixel inside an image of the
// map's own size (1 <= X < W - 1, 1 <= Y < H - 1), else 0.
void GetRemapFillMask(cv::Mat* mask, const cv::Mat& map);

// Consistency masks of count pairs of flow fields: 255 where A and B agree within distance
// by the mode (-1: A(p) ~ B(p) and p + A inside; 1: A(p) ~ -B(p); 2: A(p) ~ -B(p + A);
// 3: as 1, or else the round trip through both targets; 0 and others: never).
void CalcOpticalFlowDistanceMaskFilter(cv::Mat* const* pResultMask, const cv::Mat* const* pFlowA,
                                       const cv::Mat* const* pFlowAMask, const cv::Mat* const* pFlowB,
                                       const cv::Mat* const* pFlowBMask, int32_t count, float distance, int32_t mode);

}  // namespace Orvane::Quillane
