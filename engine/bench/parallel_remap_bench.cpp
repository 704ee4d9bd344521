// A 1080p BGRA remap through the engine against cv::remap, bilinear and bicubic, with a
// precomputed near-identity float map (a stabiliser's warp). Prints median times of
// cv::remap on one thread and on OpenCV's own threads (8), of ParallelRemap on the calling
// thread and on the level-1 pool, and of ParallelRemapOnPool on a pool of 8 threads, the
// ratio of the engine's time to OpenCV's at 8 threads, and whether every result is
// identical; asserts nothing.
//
//   parallel_remap_bench [runs per measurement]
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <vector>

#include "media/ParallelCv.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/ComServer.h"
#include "runtime/System.h"
#include "runtime/ThreadPool.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A stabiliser-like warp: a slight rotation and zoom about the centre plus a shift.
cv::Mat MakeMap() {
    cv::Mat map(kHeight, kWidth, CV_32FC2);
    const double a = 1.5 * CV_PI / 180.0, z = 1.08;
    const double c = std::cos(a) / z, s = std::sin(a) / z;
    const double cx = kWidth / 2.0, cy = kHeight / 2.0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double dx = x - cx, dy = y - cy;
            map.at<cv::Vec2f>(y, x) =
                cv::Vec2f(static_cast<float>(cx + c * dx - s * dy + 7.25), static_cast<float>(cy + s * dx + c * dy - 3.5));
        }
    }
    return map;
}

struct Timing {
    double wallMs;
    double cpuMs;  // process processor time: above the wall time when several threads work
};

Timing Measure(int runs, const std::function<void()>& fn) {
    fn();  // warm-up
    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        const std::clock_t c0 = std::clock();
        const double t0 = GetTimeSeconds();
        fn();
        wall.push_back((GetTimeSeconds() - t0) * 1000.0);
        cpu.push_back(static_cast<double>(std::clock() - c0) * 1000.0 / CLOCKS_PER_SEC);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// cv::remap inside a one-item OpenCV parallel loop: OpenCV runs nested loops on the
// calling thread, so the whole-frame call stays on one thread without changing OpenCV's
// thread settings.
class OneThreadRemap final : public cv::ParallelLoopBody {
public:
    OneThreadRemap(const cv::Mat& src, cv::Mat& dst, const cv::Mat& map, int interpolation)
        : src_(src), dst_(dst), map_(map), interpolation_(interpolation) {}
    void operator()(const cv::Range&) const override {
        cv::remap(src_, dst_, map_, cv::noArray(), interpolation_, cv::BORDER_CONSTANT);
    }

private:
    const cv::Mat& src_;
    cv::Mat& dst_;
    const cv::Mat& map_;
    const int interpolation_;
};

bool Identical(const cv::Mat& a, const cv::Mat& b) {
    return a.size == b.size && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    constexpr int kThreads = 8;
    if (Library_Initialize() < 0 || ValidateThreadPoolBoxLevel1() < 0) {
        std::fprintf(stderr, "level-1 pool unavailable\n");
        return 1;
    }
    IThreadPool* pool = GetThreadPoolLevel1();
    CThreadPool* pool8 = CreateThreadPool(kThreads, "remap-bench", false, 0);
    cv::setNumThreads(kThreads);

    cv::Mat src(kHeight, kWidth, CV_8UC4);
    cv::randu(src, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(src, src, cv::Size(5, 5), 1.5);
    const cv::Mat map = MakeMap();
    const StripePlan plan = PlanImageStripes(kHeight, kWidth);

    std::printf("1080p remap: %dx%d CV_8UC4, CV_32FC2 near-identity map, %d runs (median)\n", kWidth, kHeight, runs);
    std::printf("level-1 pool: %d threads; private pool: %d threads; OpenCV threads: %d; stripes: %d of %d rows; "
                "processors: %d\n",
                pool->GetThreadCount(), pool8 ? pool8->GetThreadCount() : 0, cv::getNumThreads(), plan.stripeCount,
                plan.stripeHeight, GetProcessorCount());

    const struct {
        const char* name;
        int interpolation;
    } modes[] = {{"bilinear", cv::INTER_LINEAR}, {"bicubic", cv::INTER_CUBIC}};
    for (const auto& mode : modes) {
        cv::Mat single, alone, pooled, pooled8, opencv;
        const OneThreadRemap body(src, single, map, mode.interpolation);
        const Timing one = Measure(runs, [&] { cv::parallel_for_(cv::Range(0, 1), body); });
        const Timing own = Measure(runs, [&] { cv::remap(src, opencv, map, cv::noArray(), mode.interpolation); });
        const Timing calling = Measure(
            runs, [&] { ParallelRemapOnPool(nullptr, src, alone, map, cv::noArray(), mode.interpolation); });
        const Timing par =
            Measure(runs, [&] { ParallelRemap(src, pooled, map, cv::noArray(), mode.interpolation); });
        const Timing par8 = Measure(
            runs, [&] { ParallelRemapOnPool(pool8, src, pooled8, map, cv::noArray(), mode.interpolation); });
        std::printf("\n%s:\n", mode.name);
        std::printf("  cv::remap, one thread            %8.2f ms  (cpu %8.2f ms)\n", one.wallMs, one.cpuMs);
        std::printf("  cv::remap, OpenCV threads (%d)    %8.2f ms  (cpu %8.2f ms)\n", kThreads, own.wallMs,
                    own.cpuMs);
        std::printf("  ParallelRemap, calling thread    %8.2f ms  (cpu %8.2f ms)\n", calling.wallMs, calling.cpuMs);
        std::printf("  ParallelRemap, level-1 pool      %8.2f ms  (cpu %8.2f ms)\n", par.wallMs, par.cpuMs);
        std::printf("  ParallelRemap, pool of %d         %8.2f ms  (cpu %8.2f ms)  %.2fx the time of cv::remap (%d)\n",
                    kThreads, par8.wallMs, par8.cpuMs, par8.wallMs / own.wallMs, kThreads);
        std::printf("  results identical: %s\n", Identical(single, alone) && Identical(single, pooled) &&
                                                         Identical(single, pooled8) &&
                                                         Identical(single, opencv)
                                                     ? "yes"
                                                     : "NO");
    }
    if (pool8) pool8->Release();
    Library_Shutdown();
    return 0;
}
