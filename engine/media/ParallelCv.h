// OpenCV image loops on the engine's level-1 thread pool. A destination's rows are cut into
// stripes by the stripe rule below, and each stripe runs the stock OpenCV call on its rows
// (the bicubic remap of 8-bit four-channel images runs the engine's vector kernel instead),
// so results equal OpenCV's bit for bit. OpenCV's own parallel back end is left as it is.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>

#include "runtime/Status.h"
#include "runtime/ThreadPool.h"

namespace Orvane::Quillane {

using Tessary::HRESULT;

// How a loop over `rows` rows with a stripe estimate is split: on the calling thread, or
// in stripeCount stripes of stripeHeight rows (the last one may be shorter).
struct StripePlan {
    bool runInline;
    int32_t stripeHeight;
    int32_t stripeCount;
};

// The stripe rule. With est = stripeEstimate + 1e-6 and m = rows / est truncated: inline
// when m >= rows (always for rows <= 0); else height 1 when m < 4, otherwise m / 2, and
// count = ceil(rows / height).
StripePlan PlanRowStripes(int32_t rows, double stripeEstimate);
// The estimate of every image loop: the destination's element count / 65536.
inline double StripeEstimateFor(int64_t elementCount) { return static_cast<double>(elementCount) / 65536.0; }
inline StripePlan PlanImageStripes(int32_t rows, int32_t cols) {
    return PlanRowStripes(rows, StripeEstimateFor(static_cast<int64_t>(rows) * cols));
}

// Runs body over range (destination rows) by the stripe rule: inline, or as stripes that
// the threads of the level-1 pool claim one by one (inline while there is no pool). A
// failed stripe fails the call: 0, or the first failure's status (0x8000FFFF for a
// cv::Exception, printed as "ocv-Excption\n %s\n"; an IException's code, reported); after a
// failure no further stripes are started.
HRESULT ParallelForViaThreadArray(const cv::Range& range, const cv::ParallelLoopBody& body, double stripeEstimate);
// The same on the given pool (null: the calling thread does every stripe).
HRESULT ParallelForOnPool(Tessary::IThreadPool* pool, const cv::Range& range, const cv::ParallelLoopBody& body,
                          double stripeEstimate);

// OpenCV's functions of the same role, with their signatures and results. The remap runs
// in stripes on the level-1 pool; a bicubic remap of a CV_8UC4 image with float or
// fixed-point maps runs the engine's kernel (RemapCubic8u4.h) at every size, every other
// remap the stock call. The others are the stock calls. Failures are thrown as
// OpenCV throws them, also when they happen in a stripe on a pool thread.
void ParallelRemap(cv::InputArray src, cv::OutputArray dst, cv::InputArray map1, cv::InputArray map2,
                   int interpolation, int borderMode = cv::BORDER_CONSTANT,
                   const cv::Scalar& borderValue = cv::Scalar());
void ParallelResize(cv::InputArray src, cv::OutputArray dst, cv::Size dsize, double fx = 0, double fy = 0,
                    int interpolation = cv::INTER_LINEAR);
void ParallelWarpPerspective(cv::InputArray src, cv::OutputArray dst, cv::InputArray M, cv::Size dsize,
                             int flags = cv::INTER_LINEAR, int borderMode = cv::BORDER_CONSTANT,
                             const cv::Scalar& borderValue = cv::Scalar());
void ParallelBoxFilter(cv::InputArray src, cv::OutputArray dst, int ddepth, cv::Size ksize,
                       cv::Point anchor = cv::Point(-1, -1), bool normalize = true,
                       int borderType = cv::BORDER_DEFAULT);
// ParallelBoxFilter with ddepth -1 and normalize true.
void ParallelBlur(cv::InputArray src, cv::OutputArray dst, cv::Size ksize, cv::Point anchor = cv::Point(-1, -1),
                  int borderType = cv::BORDER_DEFAULT);
void ParallelMedianBlur(cv::InputArray src, cv::OutputArray dst, int ksize);
void ParallelGaussianBlur(cv::InputArray src, cv::OutputArray dst, cv::Size ksize, double sigmaX, double sigmaY = 0,
                          int borderType = cv::BORDER_DEFAULT);

// One band of a remap on the calling thread: dst (destination rows, written in place; it must
// have map1's size and src's type and share no memory with src) from src through map1 (and
// map2) of those rows, with cv::remap's results: the engine's kernel for the bicubic remap
// of CV_8UC4 images, otherwise cv::remap in calls small enough that OpenCV keeps them on the
// calling thread. OpenCV's exceptions pass through.
void RemapBand(const cv::Mat& src, const cv::Mat& dst, const cv::Mat& map1, const cv::Mat& map2, int interpolation,
               int borderMode, const cv::Scalar& borderValue);

// ParallelRemap on the given pool (null: all stripes on the calling thread).
void ParallelRemapOnPool(Tessary::IThreadPool* pool, cv::InputArray src, cv::OutputArray dst, cv::InputArray map1,
                         cv::InputArray map2, int interpolation, int borderMode = cv::BORDER_CONSTANT,
                         const cv::Scalar& borderValue = cv::Scalar());

}  // namespace Orvane::Quillane
