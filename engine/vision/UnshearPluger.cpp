#include "vision/UnshearPluger.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "media/ParallelCv.h"
#include "media/ParallelJob.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"
#include "vision/FlowStore.h"
#include "vision/PyramidalFlowInpaint.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Sample step along the columns and the rows.
constexpr int32_t kColumnStep = 4;
constexpr int32_t kRowStep = 2;
// Columns kept clear at the right: of the samples and of their targets.
constexpr int32_t kSampleRightMargin = 11;
constexpr int32_t kTargetRightMargin = 8;
// Repair of the samples: interpolating, no erosion, a coarse value taken where the fine weight
// is below half the coarse one.
constexpr int32_t kRepairMode = 1;
constexpr float kErosionFactor = 0.0f;
constexpr float kAcceptance = 0.5f;

// Splats the samples of rows [rowBegin, rowEnd) of a rows x cols grid into W and M: the sample
// at (x, y) with displacement d (from displacement(x, y, &d); false skips it) goes to
// trunc((x, y) + d), which takes -d scaled to the result's pixels.
template <class Displacement>
void SplatBand(int32_t rows, int32_t cols, cv::Mat& W, cv::Mat& M, float scaleX, float scaleY, int32_t rowBegin,
               int32_t rowEnd, const Displacement& displacement) {
    const float frows = static_cast<float>(rows);
    const float targetCols = static_cast<float>(cols - kTargetRightMargin);
    for (int32_t y = rowBegin; y < rowEnd - 1; y += kRowStep) {
        for (int32_t x = kUnshearMargin; x < cols - kSampleRightMargin; x += kColumnStep) {
            cv::Vec2f d;
            if (!displacement(x, y, &d)) continue;
            const float dx = d[0], dy = d[1];
            if (!std::isfinite(dx) || !std::isfinite(dy)) continue;
            const float ty = static_cast<float>(y) + dy;
            const float tx = static_cast<float>(x) + dx;
            // trunc(t) lies in [0, n) exactly when -1 < t < n.
            if (!(ty > -1.0f && ty < frows && tx > -1.0f && tx < targetCols)) continue;
            const int32_t iy = static_cast<int32_t>(ty);
            const int32_t ix = static_cast<int32_t>(tx);
            StoreFlowVector(W.ptr<cv::Vec2f>(iy) + ix, -dx * scaleX, -dy * scaleY);
            StoreMaskByte(M.ptr<uint8_t>(iy) + ix, 255);
        }
    }
}

// The correction flow of resultSize from the displacements of a rows x cols grid: splatted in
// bands on the level-1 pool, continued to every pixel, resized to the result.
template <class Displacement>
void SplatCorrection(cv::Mat* resultFlowMat, int32_t rows, int32_t cols, const int32_t resultSize[2],
                     const char* jobName, const SourceLocation& where, const Displacement& displacement) {
    cv::Mat W(rows, cols, CV_32FC2, cv::Scalar::all(0));
    cv::Mat M(rows, cols, CV_8UC1, cv::Scalar::all(0));
    const float scaleX = static_cast<float>(resultSize[0]) / static_cast<float>(cols);
    const float scaleY = static_cast<float>(resultSize[1]) / static_cast<float>(rows);
    const int32_t bands = BandsPerElement(rows, kUnshearBandRows);
    const int32_t lastRow = rows - kUnshearMargin;
    PerformItems(GetThreadPoolLevel1(), bands, jobName, where, [&](int32_t k) {
        const int32_t begin = kUnshearMargin + k * kUnshearBandRows;
        const int32_t end = std::min(begin + kUnshearBandRows, lastRow);
        SplatBand(rows, cols, W, M, scaleX, scaleY, begin, end, displacement);
    });

    cv::Mat* flows[] = {&W};
    const cv::Mat* inFlows[] = {&W};
    const cv::Mat* masks[] = {&M};
    PyramidalFlowInpaint(flows, nullptr, inFlows, masks, 1, kRepairMode, kErosionFactor, kAcceptance,
                         GetThreadPoolLevel2(), nullptr);

    if (resultSize[0] == cols && resultSize[1] == rows) {
        *resultFlowMat = W;
    } else {
        ParallelResize(W, *resultFlowMat, cv::Size(resultSize[0], resultSize[1]), 0.0, 0.0, cv::INTER_NEAREST);
    }
}

inline bool IsFlow(const cv::Mat& m) { return m.type() == CV_32FC2 && m.dims == 2; }

}  // namespace

void UnshearPluger(cv::Mat* resultFlowMat, const cv::Mat& backwardFlow, const cv::Mat& forwardFlow,
                   const int32_t resultSize[2], float s, float c) {
    TESSARY_CHECK(resultFlowMat, E_POINTER, "resultFlowMat");
    TESSARY_CHECK(backwardFlow.data, E_POINTER, "backwardFlow");
    TESSARY_CHECK(forwardFlow.data, E_POINTER, "forwardFlow");
    TESSARY_CHECK(backwardFlow.size == forwardFlow.size, E_INVALIDARG,
                  "backwardFlow and forwardFlow must have the same size");
    TESSARY_CHECK(IsFlow(backwardFlow) && IsFlow(forwardFlow), E_INVALIDARG,
                  "backwardFlow and forwardFlow must be 32FC2");
    TESSARY_CHECK(resultSize, E_POINTER, "resultSize");
    TESSARY_CHECK(resultSize[0] > 0 && resultSize[1] > 0, E_INVALIDARG, "resultSize");

    // Headers of their own: the result may be one of the flows.
    const cv::Mat B = backwardFlow;
    const cv::Mat F = forwardFlow;
    const float cc = c * c, ss = s * s, cs = c * s;
    auto displacement = [&](int32_t x, int32_t y, cv::Vec2f* d) {
        const cv::Vec2f b = B.at<cv::Vec2f>(y, x), f = F.at<cv::Vec2f>(y, x);
        const float Bu = b[0], Bv = b[1];
        const float Fu = f[0], Fv = f[1];
        const float D = (Fv * s + c) * (Bv * s - c);
        // D = 0 (or a non-finite flow) has no finite displacement.
        if (!std::isfinite(D) || D == 0.0f) return false;
        const float K = -0.5f / D;
        const float fy = static_cast<float>(y);
        (*d)[1] = K * (cc * Fv + 2.0f * ss * fy * Bv * Fv - cs * fy * Fv + cs * fy * Bv - cs * Bv * Fv);
        (*d)[0] = K * (cc * Fu + ss * fy * (Bv * Fu + Bu * Fv) - cs * fy * Fu + cs * fy * Bu - cs * Bv * Fu);
        return true;
    };
    SplatCorrection(resultFlowMat, F.rows, F.cols, resultSize, "UnshearPluger", TESSARY_HERE, displacement);
}

void UnshearDisplacement(cv::Mat* resultFlowMat, const cv::Mat& displacement, const int32_t resultSize[2]) {
    TESSARY_CHECK(resultFlowMat, E_POINTER, "resultFlowMat");
    TESSARY_CHECK(displacement.data, E_POINTER, "displacement");
    TESSARY_CHECK(IsFlow(displacement), E_INVALIDARG, "displacement must be 32FC2");
    TESSARY_CHECK(resultSize, E_POINTER, "resultSize");
    TESSARY_CHECK(resultSize[0] > 0 && resultSize[1] > 0, E_INVALIDARG, "resultSize");
    const cv::Mat D = displacement;
    auto at = [&](int32_t x, int32_t y, cv::Vec2f* d) {
        *d = D.at<cv::Vec2f>(y, x);
        return true;
    };
    SplatCorrection(resultFlowMat, D.rows, D.cols, resultSize, "UnshearDisplacement", TESSARY_HERE, at);
}

void UnshearPlugerPoints(cv::Point2f* resultPoints, const cv::Point2f* predPoints, const cv::Point2f* currPoints,
                         int32_t pointCount, float s, float c) {
    TESSARY_CHECK(resultPoints, E_POINTER, "resultPoints");
    TESSARY_CHECK(predPoints, E_POINTER, "predPoints");
    TESSARY_CHECK(currPoints, E_POINTER, "currPoints");
    TESSARY_CHECK(pointCount >= 0, E_INVALIDARG, "pointCount");
    for (int32_t i = 0; i < pointCount; ++i) {
        const float px = predPoints[i].x, py = predPoints[i].y;
        const float x = currPoints[i].x, y = currPoints[i].y;
        const float g = 1.0f / (y * s - py * s + c);
        resultPoints[i] = cv::Point2f((x * c + (px * s * y - x * s * py)) * g, y * c * g);
    }
}

void UnshearPlugerPoints(std::vector<cv::Point2f>* resultPoints, const std::vector<cv::Point2f>& predPoints,
                         const std::vector<cv::Point2f>& currPoints, float s, float c) {
    TESSARY_CHECK(resultPoints, E_POINTER, "resultPoints");
    TESSARY_CHECK(currPoints.size() <= static_cast<size_t>(INT32_MAX), E_INVALIDARG, "currPoints");
    TESSARY_CHECK(predPoints.size() >= currPoints.size(), E_INVALIDARG, "predPoints");
    const size_t n = currPoints.size();
    // The result may be one of the inputs: resizing it to n then keeps its first n points in
    // place, and each point is read before it is written.
    resultPoints->resize(n);
    if (n > 0) {
        UnshearPlugerPoints(resultPoints->data(), predPoints.data(), currPoints.data(), static_cast<int32_t>(n), s,
                            c);
    }
}

}  // namespace Orvane::Quillane
