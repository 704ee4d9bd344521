#include "media/ParallelCv.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "media/ParallelJob.h"
#include "media/RemapCubic8u4.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/Exception.h"

namespace Orvane::Quillane {

using namespace Orvane::Tessary;

namespace {

// Elements per stock call on the calling thread: OpenCV runs a loop of at most this size
// without its own threads.
constexpr int32_t kSerialElements = 65536;

// The stripes of one loop as work items; a plan of one stripe is the whole range.
class CParallelLoopJob final : public CClaimJob {
public:
    CParallelLoopJob(const cv::Range& range, const StripePlan& plan, const cv::ParallelLoopBody& body)
        : CClaimJob(plan.runInline ? 1 : plan.stripeCount, SourceLocation{__FILE__, __LINE__, "ThreadFunc"}),
          range_(range),
          height_(plan.stripeHeight),
          inline_(plan.runInline),
          body_(body) {}

protected:
    void DoItem(int32_t item) override {
        if (inline_) {
            body_(range_);
            return;
        }
        const int64_t begin = static_cast<int64_t>(range_.start) + static_cast<int64_t>(item) * height_;
        const int64_t end = std::min<int64_t>(begin + height_, range_.end);
        body_(cv::Range(static_cast<int>(begin), static_cast<int>(end)));
    }

private:
    const cv::Range range_;
    const int32_t height_;
    const bool inline_;
    const cv::ParallelLoopBody& body_;
};

// Runs the stripes; with rethrow, a failure is thrown again on the calling thread as it was
// raised, and an inline loop runs the body without a handler.
HRESULT RunStripes(IThreadPool* pool, const cv::Range& range, const cv::ParallelLoopBody& body,
                   double stripeEstimate, bool rethrow) {
    const StripePlan plan = PlanRowStripes(range.end - range.start, stripeEstimate);
    const bool runInline = !pool || plan.runInline;
    if (runInline && rethrow) {
        body(range);
        return S_OK;
    }
    CParallelLoopJob job(range, runInline ? StripePlan{true, range.end - range.start, 1} : plan, body);
    uint8_t abortFlag = 0;
    const int32_t r = runInline ? job.Run(&abortFlag)
                                : pool->Perform(&job, &abortFlag, false, nullptr,
                                                static_cast<uint32_t>(plan.stripeCount));
    if (rethrow) {
        job.RethrowFailure();
        if (r < 0) TESSARY_THROW(r, "ParallelForViaThreadArray");
        return S_OK;
    }
    if (job.Status() < 0) return job.Status();
    return r < 0 ? r : S_OK;
}

// cv::remap over a band of destination rows, in chunks small enough that OpenCV keeps each
// chunk on the calling thread.
class CRemapRows final : public cv::ParallelLoopBody {
public:
    CRemapRows(const cv::Mat& src, const cv::Mat& dst, const cv::Mat& map1, const cv::Mat& map2, int interpolation,
               int borderMode, const cv::Scalar& borderValue)
        : src_(src),
          dst_(dst),
          map1_(map1),
          map2_(map2),
          interpolation_(interpolation),
          borderMode_(borderMode),
          borderValue_(borderValue) {}

    void operator()(const cv::Range& rows) const override {
        const int chunk = std::max(1, kSerialElements / std::max(1, dst_.cols));
        for (int y = rows.start; y < rows.end; y += chunk) {
            const int end = std::min(rows.end, y + chunk);
            cv::Mat out = dst_.rowRange(y, end);
            const cv::Mat map2 = map2_.empty() ? cv::Mat() : map2_.rowRange(y, end);
            cv::remap(src_, out, map1_.rowRange(y, end), map2, interpolation_, borderMode_, borderValue_);
        }
    }

private:
    const cv::Mat& src_;
    const cv::Mat& dst_;
    const cv::Mat& map1_;
    const cv::Mat& map2_;
    const int interpolation_;
    const int borderMode_;
    const cv::Scalar borderValue_;
};

// The bicubic remap of 8-bit four-channel images over a band of destination rows.
class CCubicRemapRows final : public cv::ParallelLoopBody {
public:
    CCubicRemapRows(const cv::Mat& src, const cv::Mat& dst, const CubicRemapMaps& maps, int borderMode,
                    const cv::Scalar& borderValue)
        : src_(src), dst_(dst), maps_(maps), borderMode_(borderMode), borderValue_(borderValue) {}

    void operator()(const cv::Range& rows) const override {
        RemapCubic8u4Rows(src_, dst_, maps_, borderMode_, borderValue_, rows.start, rows.end);
    }

private:
    const cv::Mat& src_;
    const cv::Mat& dst_;
    const CubicRemapMaps& maps_;
    const int borderMode_;
    const cv::Scalar borderValue_;
};

bool SharesMemory(const cv::Mat& a, const cv::Mat& b) {
    if (!a.data || !b.data) return false;
    return a.datastart < b.dataend && b.datastart < a.dataend;
}

}  // namespace

StripePlan PlanRowStripes(int32_t rows, double stripeEstimate) {
    const int32_t whole = rows > 0 ? rows : 0;
    if (rows <= 0) return {true, whole, 1};
    const double est = stripeEstimate + 0.000001;
    const double m = static_cast<double>(rows) / est;
    // Compared before the conversion, which would overflow for a tiny estimate.
    if (!(m < static_cast<double>(rows))) return {true, whole, 1};
    const int32_t height = m < 4.0 ? 1 : static_cast<int32_t>(m) / 2;
    const int64_t count = (static_cast<int64_t>(rows) + height - 1) / height;
    return {false, height, static_cast<int32_t>(count)};
}

HRESULT ParallelForOnPool(IThreadPool* pool, const cv::Range& range, const cv::ParallelLoopBody& body,
                          double stripeEstimate) {
    return RunStripes(pool, range, body, stripeEstimate, false);
}

HRESULT ParallelForViaThreadArray(const cv::Range& range, const cv::ParallelLoopBody& body, double stripeEstimate) {
    return RunStripes(GetThreadPoolLevel1(), range, body, stripeEstimate, false);
}

void RemapBand(const cv::Mat& src, const cv::Mat& dst, const cv::Mat& map1, const cv::Mat& map2, int interpolation,
               int borderMode, const cv::Scalar& borderValue) {
    CubicRemapMaps maps;
    if (CanRemapCubic8u4(src, map1, map2, interpolation, borderMode, maps)) {
        RemapCubic8u4Rows(src, dst, maps, borderMode, borderValue, 0, dst.rows);
        return;
    }
    const CRemapRows rows(src, dst, map1, map2, interpolation, borderMode, borderValue);
    rows(cv::Range(0, dst.rows));
}

void ParallelRemapOnPool(IThreadPool* pool, cv::InputArray src, cv::OutputArray dst, cv::InputArray map1,
                         cv::InputArray map2, int interpolation, int borderMode, const cv::Scalar& borderValue) {
    const cv::Mat m1 = map1.getMat();
    if (src.isMat() && dst.isMat()) {
        // Bicubic 8-bit four-channel images take the engine's own kernel at every size.
        cv::Mat s = src.getMat();
        const cv::Mat m2 = map2.getMat();
        CubicRemapMaps maps;
        if (CanRemapCubic8u4(s, m1, m2, interpolation, borderMode, maps)) {
            dst.create(maps.map1.size(), s.type());
            const cv::Mat d = dst.getMat();
            if (SharesMemory(s, d)) s = s.clone();
            const CCubicRemapRows body(s, d, maps, borderMode, borderValue);
            RunStripes(pool, cv::Range(0, d.rows), body, StripeEstimateFor(static_cast<int64_t>(d.total())), true);
            return;
        }
    }
    if (m1.empty() || m1.dims > 2 || PlanImageStripes(m1.rows, m1.cols).runInline) {
        // Small or malformed: the stock call, which also makes OpenCV's own checks.
        cv::remap(src, dst, map1, map2, interpolation, borderMode, borderValue);
        return;
    }
    cv::Mat s = src.getMat();
    const cv::Mat m2 = map2.getMat();
    dst.create(m1.size(), s.type());
    const cv::Mat d = dst.getMat();
    // As OpenCV does for dst == src: stripes must read the source as it was.
    if (SharesMemory(s, d)) s = s.clone();
    const CRemapRows body(s, d, m1, m2, interpolation, borderMode, borderValue);
    RunStripes(pool, cv::Range(0, d.rows), body, StripeEstimateFor(static_cast<int64_t>(d.total())), true);
}

void ParallelRemap(cv::InputArray src, cv::OutputArray dst, cv::InputArray map1, cv::InputArray map2,
                   int interpolation, int borderMode, const cv::Scalar& borderValue) {
    ParallelRemapOnPool(GetThreadPoolLevel1(), src, dst, map1, map2, interpolation, borderMode, borderValue);
}

// Resize, warp and the filters are the stock calls: a row stripe of them computed by a stock
// call would not equal the whole result (their coordinates depend on the whole size).
void ParallelResize(cv::InputArray src, cv::OutputArray dst, cv::Size dsize, double fx, double fy,
                    int interpolation) {
    cv::resize(src, dst, dsize, fx, fy, interpolation);
}

void ParallelWarpPerspective(cv::InputArray src, cv::OutputArray dst, cv::InputArray M, cv::Size dsize, int flags,
                             int borderMode, const cv::Scalar& borderValue) {
    cv::warpPerspective(src, dst, M, dsize, flags, borderMode, borderValue);
}

void ParallelBoxFilter(cv::InputArray src, cv::OutputArray dst, int ddepth, cv::Size ksize, cv::Point anchor,
                       bool normalize, int borderType) {
    cv::boxFilter(src, dst, ddepth, ksize, anchor, normalize, borderType);
}

void ParallelBlur(cv::InputArray src, cv::OutputArray dst, cv::Size ksize, cv::Point anchor, int borderType) {
    ParallelBoxFilter(src, dst, -1, ksize, anchor, true, borderType);
}

void ParallelMedianBlur(cv::InputArray src, cv::OutputArray dst, int ksize) { cv::medianBlur(src, dst, ksize); }

void ParallelGaussianBlur(cv::InputArray src, cv::OutputArray dst, cv::Size ksize, double sigmaX, double sigmaY,
                          int borderType) {
    cv::GaussianBlur(src, dst, ksize, sigmaX, sigmaY, borderType);
}

}  // namespace Orvane::Quillane
