// Time per dense flow of the GPU TV-L1 (through the flow object on a GL worker; llvmpipe where
// no GPU driver is present) and of OpenCV's CPU TV-L1 with the same levels, warps and
// iterations, at 640 x 360 and 1280 x 720, on a textured pair moved by a known smooth motion
// (shift (2, 1) px and 1 degree about the centre). Prints time, GPU/CPU ratio and each one's
// mean endpoint error against the truth (8 px border left out). Then the GPU KLT at 1080p:
// detect and track time per frame (pipeline with gain, 32 x 32 features, 4 levels) beside
// OpenCV's goodFeaturesToTrack plus calcOpticalFlowPyrLK (7 x 7 window, 4 levels, 5
// iterations) on the same frames, each frame moved by (2.5, -1.5) px, with the mean error of
// the tracks. Asserts nothing.
//
//   gpu_flow_bench [repeats]
#include <opencv2/imgproc.hpp>
#include <opencv2/optflow.hpp>
#include <opencv2/video/tracking.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <GL/glew.h>

#include "gpu/GpuKLT.h"
#include "gpu/OglFeatureProvider.h"
#include "gpu/OglOpticalFlowTVL1.h"
#include "media/MediaGuids.h"
#include "runtime/ComServer.h"
#include "runtime/GlobalSingleton.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;

namespace {

// Mixes fine and coarse blurred noise, so there is detail to match at full size and structure that
// survives on the small pyramid levels. The same seed gives the same image.
cv::Mat Texture(int w, int h, unsigned seed) {
    cv::RNG rng(seed);
    cv::Mat noise(h, w, CV_32F), fine, coarse;
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 255.0);
    cv::GaussianBlur(noise, fine, cv::Size(0, 0), 1.5);
    cv::GaussianBlur(noise, coarse, cv::Size(0, 0), 6.0);
    cv::Mat mix = 0.6 * fine + 0.4 * coarse, out;
    // Blurring flattens the noise towards its mean; stretching it to 10..245 restores the contrast
    // before the conversion to 8 bits.
    cv::normalize(mix, mix, 10, 245, cv::NORM_MINMAX);
    mix.convertTo(out, CV_8U);
    return out;
}

// Makes b from a, and the exact flow from a to b, out of one matrix. The translation terms keep
// the rotation about the centre: putting (cx, cy) through m gives (cx + 2, cy + 1), so the flow
// there is (2, 1). At 640 x 360 the rotation alone moves a corner by about 6.4 px.
void Warp(const cv::Mat& a, cv::Mat* b, cv::Mat* truth) {
    const double cx = (a.cols - 1) * 0.5, cy = (a.rows - 1) * 0.5, t = CV_PI / 180.0;
    const double c = std::cos(t), s = std::sin(t);
    const cv::Matx23d m(c, -s, cx - c * cx + s * cy + 2.0, s, c, cy - s * cx - c * cy + 1.0);
    // Without WARP_INVERSE_MAP, warpAffine reads m as going from a to b, the same direction as the
    // truth below.
    cv::warpAffine(a, *b, cv::Mat(m), a.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
    truth->create(a.size(), CV_32FC2);
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x)
            truth->at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(m(0, 0) * x + m(0, 1) * y + m(0, 2) - x),
                                                   static_cast<float>(m(1, 0) * x + m(1, 1) * y + m(1, 2) - y));
}

// Both images must be CV_32FC2, of the same size and more than 16 px each way; otherwise no pixel
// is left inside the border to average.
double Epe(const cv::Mat& f, const cv::Mat& t) {
    double sum = 0;
    int n = 0;
    for (int y = 8; y < f.rows - 8; ++y)
        for (int x = 8; x < f.cols - 8; ++x) {
            const cv::Vec2f d = f.at<cv::Vec2f>(y, x) - t.at<cv::Vec2f>(y, x);
            sum += std::sqrt(d[0] * d[0] + d[1] * d[1]);
            ++n;
        }
    return sum / n;
}

// The descriptor points into the Mat's own pixels and copies nothing, so the Mat must outlive it
// and must not be reallocated. The const_cast lets one function describe both the inputs and the
// flow image that is written.
Orvane::Media::CVideoFrameCpuMemoryProperty Describe(const cv::Mat& m, const GUID& format) {
    Orvane::Media::CVideoFrameCpuMemoryProperty p{};
    p.Format = format;
    p.Width = m.cols;
    p.Height = m.rows;
    p.Planes[0].Data = const_cast<uint8_t*>(m.ptr<uint8_t>(0));
    // The row distance is in bytes, taken from the Mat so that padded rows are described
    // correctly.
    p.Planes[0].Pitch = static_cast<int32_t>(m.step[0]);
    return p;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs a function on a GL worker of the provider.
class FunctionJob final : public Gpu::COglJob {
public:
    explicit FunctionJob(std::function<void()> f) : f_(std::move(f)) {}
    // Turns an engine exception into a result code on the worker itself. The code and the message
    // are read before Release, which may destroy the exception.
    HRESULT ThreadFunc(Gpu::COglThreadContext*) override {
        try {
            f_();
            return S_OK;
        } catch (IException* e) {
            const HRESULT hr = e->GetHResult();
            std::printf("GPU KLT failed: %s\n", e->GetMessage());
            e->Release();
            return hr;
        }
    }

private:
    std::function<void()> f_;
};

// The GPU part runs as a job on a worker, the OpenCV part afterwards on the calling thread, both
// over the same sequence.
void BenchKLT(Gpu::ICommonOglFeatureProvider* provider, int repeats) {
    if (provider->GetFeature(nullptr, Gpu::IID_IOglKLT) != S_OK) {
        std::printf("GPU KLT not available here\n");
        return;
    }
    // One frame to detect on plus one per repeat: the default of 3 repeats gives 4 frames and 3
    // tracking steps. The minimum of 2 keeps the divisor frames - 1 above zero.
    const int w = 1920, h = 1080, frames = std::max(2, repeats + 1);
    const float dx = 2.5f, dy = -1.5f;
    std::vector<cv::Mat> seq{Texture(w, h, 23)};
    for (int i = 1; i < frames; ++i) {
        // Each frame is warped from frame 0, not from the one before it, so interpolation blur
        // does not build up. Frame 3 is moved by (7.5, -4.5).
        const cv::Matx23d m(1, 0, dx * i, 0, 1, dy * i);
        cv::Mat moved;
        cv::warpAffine(seq[0], moved, cv::Mat(m), seq[0].size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
        seq.push_back(moved);
    }
    double gpuDetectMs = 0, gpuTrackMs = 0, gpuErr = 0;
    int gpuDetected = 0, gpuTracked = 0;
    // The lambda writes its results into locals of this function by reference; they are printed
    // after RunJob, so the job has to be finished by the time RunJob returns.
    FunctionJob job([&] {
        Gpu::KLT_Pipeline pipeline{Gpu::KLT_PipelineParams{}};
        pipeline.allocate(w, h, 4, 32, 32, 64, 64);
        std::vector<Gpu::KLT_TrackedFeature> records(static_cast<size_t>(pipeline.capacity()));
        int count = pipeline.capacity();
        pipeline.detect(seq[0].data, count, records.data());  // programs compiled
        // The count goes in as the room in records and comes back as the number found, so it is
        // set again before the timed call.
        count = pipeline.capacity();
        auto t0 = std::chrono::steady_clock::now();
        pipeline.detect(seq[0].data, count, records.data());
        gpuDetectMs = Seconds(t0) * 1000.0;
        gpuDetected = count;
        // Tracking updates records in place; this copy keeps the starting positions for the error.
        std::vector<Gpu::KLT_TrackedFeature> start = records;
        double err = 0;
        int n = 0;
        t0 = std::chrono::steady_clock::now();
        for (int i = 1; i < frames; ++i) pipeline.track(seq[static_cast<size_t>(i)].data, gpuTracked, records.data());
        gpuTrackMs = Seconds(t0) * 1000.0 / (frames - 1);
        for (size_t k = 0; k < records.size(); ++k) {
            // Only features with status 0 enter the mean error.
            if (records[k].status != 0) continue;
            // Positions are fractions of the frame, hence the factors w and h. The expected motion
            // is that of all steps together: 2.5 * 3 = 7.5 px in x for 4 frames.
            const float ex = (records[k].x - start[k].x) * w - dx * (frames - 1);
            const float ey = (records[k].y - start[k].y) * h - dy * (frames - 1);
            err += std::sqrt(ex * ex + ey * ey);
            ++n;
        }
        gpuErr = n ? err / n : 0;
        // Freed inside the job, on the same worker thread that allocated it, because GL objects
        // need their context current.
        pipeline.deallocate();
    });
    job.worker = 0;
    // If the job fails, the OpenCV half is skipped too, as there would be nothing to compare it
    // with.
    if (provider->RunJob(&job) < 0) return;

    std::vector<cv::Point2f> corners, next, cur;
    // An untimed first call, matching the warm-up on the GPU side. The limit of 1024 corners
    // equals the GPU's 32 x 32 features.
    cv::goodFeaturesToTrack(seq[0], corners, 1024, 0.01, 5, cv::noArray(), 7, false);
    auto t0 = std::chrono::steady_clock::now();
    cv::goodFeaturesToTrack(seq[0], corners, 1024, 0.01, 5, cv::noArray(), 7, false);
    const double cpuDetectMs = Seconds(t0) * 1000.0;
    std::vector<uint8_t> status;
    std::vector<float> errors;
    // A copy, since corners must keep the starting points for the error below.
    cur = corners;
    t0 = std::chrono::steady_clock::now();
    for (int i = 1; i < frames; ++i) {
        // A maximum level of 3 means levels 0 to 3, the same 4 levels as on the GPU. Iteration
        // stops after 5 steps or once a step is below 0.01 px.
        cv::calcOpticalFlowPyrLK(seq[static_cast<size_t>(i - 1)], seq[static_cast<size_t>(i)], cur, next, status, errors,
                                 cv::Size(7, 7), 3, cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 5, 0.01));
        // Lost points are not removed, so index k means the same feature in cur, corners and
        // status to the end.
        cur = next;
    }
    const double cpuTrackMs = Seconds(t0) * 1000.0 / (frames - 1);
    double cpuErr = 0;
    int n = 0, cpuTracked = 0;
    for (size_t k = 0; k < cur.size(); ++k) {
        // The status array is rewritten by each call, so this is the result of the last step.
        if (!status[k]) continue;
        ++cpuTracked;
        const cv::Point2f e = cur[k] - corners[k] - cv::Point2f(dx * (frames - 1), dy * (frames - 1));
        cpuErr += std::sqrt(e.x * e.x + e.y * e.y);
        ++n;
    }
    cpuErr = n ? cpuErr / n : 0;
    std::printf("\nKLT at %dx%d, %d frames moved by (%.1f, %.1f) px each\n", w, h, frames - 1, dx, dy);
    std::printf("%-22s %10s %10s %10s %10s %12s\n", "", "detect ms", "track ms", "features", "tracked", "mean err px");
    std::printf("%-22s %10.1f %10.1f %10d %10d %12.3f\n", "GPU KLT pipeline", gpuDetectMs, gpuTrackMs, gpuDetected,
                gpuTracked, gpuErr);
    std::printf("%-22s %10.1f %10.1f %10d %10d %12.3f\n", "OpenCV GFTT + PyrLK", cpuDetectMs, cpuTrackMs,
                static_cast<int>(corners.size()), cpuTracked, cpuErr);
    std::printf("%-22s %10.2f %10.2f\n", "GPU/CPU", gpuDetectMs / cpuDetectMs, gpuTrackMs / cpuTrackMs);
}

}  // namespace

int main(int argc, char** argv) {
    // The GPU kernels run on whatever renderer there is, Mesa's software one included (the
    // shipped program takes only an accelerated one).
    ::setenv("QUILLANE_ALLOW_SOFTWARE_GL", "1", 0);
    // Text that is not a number reads as 0 and becomes 1, which keeps the divisions by repeats
    // valid.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (Library_Initialize() < 0) return 1;
    ComPtr<Gpu::ICommonOglFeatureProvider> provider;
    if (GetSharedInstance(Gpu::CLSID_OglFeatureProvider, &provider) < 0 ||
        provider->GetFeature(nullptr, IID_IOpticalFlowTVL1) != S_OK) {
        // Having no usable GPU flow is an expected outcome here, so the program ends with 0,
        // unlike a failed start.
        std::printf("GPU TV-L1 not available here: nothing to compare\n");
        return 0;
    }
    ComPtr<IOpticalFlowTVL1> flow;
    if (CreateClassObject(CLSID_OglOpticalFlowTVL1, &flow) < 0) return 1;
    const T_TVL1Param& p = kDefaultTVL1Param;
    std::printf("GPU: levels %d, warps %d (+%d over the levels), inner %d, outer %d, smoothing %d\n", p.levels, p.warps,
                p.warpIncrement, p.innerIterations, p.outerIterations, p.flags & 1);
    // Half the increment, rounded up: an increment of 3 adds 2 warps.
    const int cpuWarps = p.warps + (p.warpIncrement + 1) / 2;  // the GPU's mean warps per level
    std::printf("CPU: cv::optflow::DualTVL1OpticalFlow, scales %d, warps %d, inner %d, outer %d, threads %d\n",
                p.levels, cpuWarps, p.innerIterations, p.outerIterations, cv::getNumThreads());
    std::printf("%-10s %12s %12s %10s %12s %12s\n", "size", "GPU ms", "CPU ms", "GPU/CPU", "GPU EPE px", "CPU EPE px");
    const int sizes[2][2] = {{640, 360}, {1280, 720}};
    for (const auto& s : sizes) {
        const cv::Mat a = Texture(s[0], s[1], 17);
        cv::Mat b, truth;
        Warp(a, &b, &truth);
        // Allocated in advance because the result descriptor below points into this memory.
        cv::Mat gpu(a.size(), CV_32FC2);
        const Orvane::Media::CVideoFrameCpuMemoryProperty frames[2] = {
            Describe(a, Orvane::Media::MediaFormat_Gray_UNIT8), Describe(b, Orvane::Media::MediaFormat_Gray_UNIT8)};
        Orvane::Media::CVideoFrameCpuMemoryProperty result = Describe(gpu, Orvane::Media::MediaFormat_UV_FLOAT32);
        // The first run at each size is checked but not timed, so one-off setup stays out of the
        // mean.
        if (flow->Run(0, frames, nullptr, 2, &result, 1) < 0) return 1;  // context and programs made
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) flow->Run(0, frames, nullptr, 2, &result, 1);
        const double gpuMs = Seconds(t0) * 1000.0 / repeats;

        auto cpuFlow = cv::optflow::DualTVL1OpticalFlow::create();
        // Levels, warps and iterations follow the GPU's parameters; the other settings keep
        // OpenCV's defaults.
        cpuFlow->setScalesNumber(p.levels);
        cpuFlow->setWarpingsNumber(cpuWarps);
        cpuFlow->setInnerIterations(p.innerIterations);
        cpuFlow->setOuterIterations(p.outerIterations);
        cv::Mat cpu;
        t0 = std::chrono::steady_clock::now();
        // OpenCV does not use the old flow as a start by default, so each repeat does the full
        // work although cpu is reused.
        for (int r = 0; r < repeats; ++r) cpuFlow->calc(a, b, cpu);
        const double cpuMs = Seconds(t0) * 1000.0 / repeats;
        std::printf("%4dx%-5d %12.1f %12.1f %10.2f %12.3f %12.3f\n", s[0], s[1], gpuMs, cpuMs, gpuMs / cpuMs,
                    Epe(gpu, truth), Epe(cpu, truth));
    }
    // The flow object lets go of what it holds while the provider is still in place; Dispose comes
    // last, after the KLT job.
    flow.Reset();
    BenchKLT(provider.Get(), repeats);
    provider->Dispose();
    return 0;
}
