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

struct SampleParams {
    float s, c;
    float scaleX, scaleY;  // result size / flow size
};

// Splats the samples of rows [rowBegin, rowEnd) into W and M.
void SplatBand(const cv::Mat& B, const cv::Mat& F, cv::Mat& W, cv::Mat& M, const SampleParams& p, int32_t rowBegin,
               int32_t rowEnd) {
    const int32_t rows = F.rows;
    const int32_t cols = F.cols;
    const float frows = static_cast<float>(rows);
    const float targetCols = static_cast<float>(cols - kTargetRightMargin);
    const float s = p.s, c = p.c;
    const float cc = c * c, ss = s * s, cs = c * s;
    for (int32_t y = rowBegin; y < rowEnd - 1; y += kRowStep) {
        const cv::Vec2f* b = B.ptr<cv::Vec2f>(y);
        const cv::Vec2f* f = F.ptr<cv::Vec2f>(y);
        const float fy = static_cast<float>(y);
        for (int32_t x = kUnshearMargin; x < cols - kSampleRightMargin; x += kColumnStep) {
            const float Bu = b[x][0], Bv = b[x][1];
            const float Fu = f[x][0], Fv = f[x][1];
            const float D = (Fv * s + c) * (Bv * s - c);
            // D = 0 (or a non-finite flow) has no finite displacement.
            if (!std::isfinite(D) || D == 0.0f) continue;
            const float K = -0.5f / D;
            const float dy = K * (cc * Fv + 2.0f * ss * fy * Bv * Fv - cs * fy * Fv + cs * fy * Bv - cs * Bv * Fv);
            const float dx =
                K * (cc * Fu + ss * fy * (Bv * Fu + Bu * Fv) - cs * fy * Fu + cs * fy * Bu - cs * Bv * Fu);
            if (!std::isfinite(dx) || !std::isfinite(dy)) continue;
            const float ty = fy + dy;
            const float tx = static_cast<float>(x) + dx;
            // trunc(t) lies in [0, n) exactly when -1 < t < n.
            if (!(ty > -1.0f && ty < frows && tx > -1.0f && tx < targetCols)) continue;
            const int32_t iy = static_cast<int32_t>(ty);
            const int32_t ix = static_cast<int32_t>(tx);
            StoreFlowVector(W.ptr<cv::Vec2f>(iy) + ix, -dx * p.scaleX, -dy * p.scaleY);
            StoreMaskByte(M.ptr<uint8_t>(iy) + ix, 255);
        }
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
    const int32_t rows = F.rows;
    const int32_t cols = F.cols;
    cv::Mat W(rows, cols, CV_32FC2, cv::Scalar::all(0));
    cv::Mat M(rows, cols, CV_8UC1, cv::Scalar::all(0));

    SampleParams p;
    p.s = s;
    p.c = c;
    p.scaleX = static_cast<float>(resultSize[0]) / static_cast<float>(cols);
    p.scaleY = static_cast<float>(resultSize[1]) / static_cast<float>(rows);
    const int32_t bands = BandsPerElement(rows, kUnshearBandRows);
    const int32_t lastRow = rows - kUnshearMargin;
    PerformItems(GetThreadPoolLevel1(), bands, "UnshearPluger", TESSARY_HERE, [&](int32_t k) {
        const int32_t begin = kUnshearMargin + k * kUnshearBandRows;
        const int32_t end = std::min(begin + kUnshearBandRows, lastRow);
        SplatBand(B, F, W, M, p, begin, end);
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
