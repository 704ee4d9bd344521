// OpenCV-backed engines and generated frames for the tracking and flow-map tests.
#pragma once

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/Task.h"
#include "vision/FlowEngines.h"

namespace FlowTesting {

using Orvane::Media::MediaTime;
using Orvane::Quillane::PointList;

// Ticks grow by 1001 per frame, so FrameTime(3) has 3003. Later frames have larger Ticks, which
// CvFlowCalculator uses to tell directions apart.
inline MediaTime FrameTime(int64_t n) { return MediaTime{n * 1001, 1001, 30000}; }

// Smooth random texture, so that features and dense flow are well defined.
inline cv::Mat Texture(int rows, int cols, uint64_t seed) {
    cv::Mat noise(rows, cols, CV_8UC1);
    // The upper bound is exclusive, so values run from 0 to 255, and an equal seed repeats the
    // same image.
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2.0);
    // Blurring pulls the noise towards mid-grey; this stretches it back to the full range.
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

// base seen after a camera shift of (dx, dy): content moves by (dx, dy).
inline cv::Mat Shifted(const cv::Mat& base, float dx, float dy) {
    // warpAffine treats this as the map from source to output: with (4, -2), the content at (10,
    // 10) appears at (14, 8). The uncovered edge is filled by reflection, so flow there doesn't
    // follow the shift.
    cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    cv::Mat out;
    cv::warpAffine(base, out, m, base.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

class CvDetector final : public Orvane::Quillane::IFeaturePointDetector {
public:
    explicit CvDetector(int maxCorners = 400) : maxCorners_(maxCorners) {}
    void Detect(const cv::Mat& image, const cv::Mat& mask, PointList& points) override {
        // Keeps at most maxCorners_ corners, at least 8 pixels apart and only where mask is
        // nonzero; an empty mask admits the whole image.
        cv::goodFeaturesToTrack(image, points, maxCorners_, 0.01, 8, mask);
    }

private:
    int maxCorners_;
};

class CvTracker final : public Orvane::Quillane::IFeaturePointTracker {
public:
    void Track(const cv::Mat& from, const cv::Mat& to, const PointList& points, PointList& tracked,
               std::vector<uint8_t>& status, std::vector<float>& errors) override {
        // Entry i of tracked, status and errors belongs to points[i], and a zero status means that
        // point was lost.
        cv::calcOpticalFlowPyrLK(from, to, points, tracked, status, errors, cv::Size(21, 21), 3);
    }
};

// Farneback flow; counts calls and the directions asked for; can fail every call.
class CvFlowCalculator final : public Orvane::Quillane::IOpticalFlowCalculator {
public:
    void CalcFlow(int32_t slot, cv::Mat& flow, const cv::Mat& from, const cv::Mat& to, const MediaTime& timeFrom,
                  const MediaTime& timeTo) override {
        // A result above 1 means calls overlap on one counter. Slots are folded to eight counters,
        // so slots 1 and 9 would count as the same.
        const int busy = ++busy_[static_cast<size_t>(slot & 7)];
        {
            std::lock_guard<std::mutex> guard(lock_);
            slots_.insert(slot);
            maxBusyPerSlot_ = std::max(maxBusyPerSlot_, busy);
            // Counted before the failure check, so failing calls are included. Equal times count
            // as backward.
            if (timeFrom.Ticks < timeTo.Ticks) ++forward_; else ++backward_;
        }
        // Lowers the busy count on every way out from here on, including the throw below.
        struct Leave {
            std::atomic<int>& b;
            ~Leave() { --b; }
        } leave{busy_[static_cast<size_t>(slot & 7)]};
        if (fail_) {
            const Orvane::Tessary::SourceLocation where{"FlowTestSupport", __LINE__, "CalcFlow"};
            throw Orvane::Tessary::CreateException(Orvane::Tessary::E_FAIL, &where, "probe failure");
        }
        cv::Mat a = from, b = to;
        if (a.channels() == 3) {
            // a starts as a header on from's pixels; the conversion gives it a new buffer, so the
            // input isn't modified.
            cv::cvtColor(from, a, cv::COLOR_BGR2GRAY);
            cv::cvtColor(to, b, cv::COLOR_BGR2GRAY);
        }
        cv::calcOpticalFlowFarneback(a, b, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
    }
    void SetFail(bool on) { fail_ = on; }
    // The getters lock because CalcFlow may be updating these values on worker threads.
    int Forward() { std::lock_guard<std::mutex> g(lock_); return forward_; }
    int Backward() { std::lock_guard<std::mutex> g(lock_); return backward_; }
    std::set<int32_t> Slots() { std::lock_guard<std::mutex> g(lock_); return slots_; }
    int MaxBusyPerSlot() { std::lock_guard<std::mutex> g(lock_); return maxBusyPerSlot_; }

private:
    std::atomic<bool> fail_{false};
    std::atomic<int> busy_[8] = {};
    std::mutex lock_;
    std::set<int32_t> slots_;
    int maxBusyPerSlot_ = 0;
    int forward_ = 0, backward_ = 0;
};

// A status object that reports abort once `until` answers true.
template <class Until>
class AbortStatus final : public Orvane::Tessary::ITaskStatus {
public:
    explicit AbortStatus(Until until) : until_(until) {}
    Orvane::Tessary::HRESULT QueryInterface(const Orvane::Tessary::GUID&, void**) override {
        return Orvane::Tessary::E_NOINTERFACE;
    }
    // Fixed counts: the object never deletes itself, so its creator has to keep it alive while it
    // is in use.
    int32_t AddRef() override { return 2; }
    int32_t Release() override { return 1; }
    // Asks until_ afresh on each poll, so the predicate may count polls. It is a copy, so state
    // shared with the test must be captured by reference.
    Orvane::Tessary::HRESULT GetStatus() override { return until_() ? Orvane::Tessary::E_ABORT : 0; }

private:
    Until until_;
};

}  // namespace FlowTesting
