// The split-screen composition, the grey row kernels of ConvertMat and the image-source cache,
// against the OpenCV calls of the same job. Prints median times and ratios; asserts nothing.
//
//   ComposeSplitscreen (left/right, bar 5, two labels) of 1080p and 4K BGRA, as a ratio to one
//     cv::Mat::copyTo of the whole frame (both on the calling thread);
//   ConvertMat BGRA to grey at full size against cv::cvtColor, and at half size against
//     cv::cvtColor followed by cv::resize INTER_AREA: the engine on the level-1 pool against
//     OpenCV on its own threads, then both on one thread;
//   one cache hit of COcvImageSourceCache::ReadMat, in nanoseconds per read.
//
//   sources_bench [runs per measurement]
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "media/ConvertMat.h"
#include "media/MediaGuids.h"
#include "media/OcvImageSourceCache.h"
#include "media/Splitscreen.h"
#include "media/ThreadPoolBoxes.h"
#include "runtime/ComServer.h"

using namespace Orvane::Media;
using namespace Orvane::Quillane;
using Orvane::Tessary::Library_Initialize;

namespace {

double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double MedianOf(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// Median wall time of fn in milliseconds.
double Median(int runs, const std::function<void()>& fn) {
    fn();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double t0 = NowMs();
        fn();
        times.push_back(NowMs() - t0);
    }
    return MedianOf(times);
}

// Median wall times of a and b, measured in alternation so that both see the same load.
std::pair<double, double> MedianPair(int runs, const std::function<void()>& a, const std::function<void()>& b) {
    a();
    b();
    std::vector<double> ta;
    std::vector<double> tb;
    for (int i = 0; i < runs; ++i) {
        double t0 = NowMs();
        a();
        ta.push_back(NowMs() - t0);
        t0 = NowMs();
        b();
        tb.push_back(NowMs() - t0);
    }
    return {MedianOf(ta), MedianOf(tb)};
}

cv::Mat Noise(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
    return m;
}

class StillSource final : public IOcvImageSource {
public:
    explicit StillSource(cv::Mat picture) : picture_(std::move(picture)) {}
    HRESULT ReadMat(BulletMediaMat& out, const MediaTime*, const GUID*, const cv::Size*) override {
        out.Assign(picture_);
        return 0;
    }

private:
    cv::Mat picture_;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    if (Library_Initialize() < 0 || ValidateThreadPoolBoxLevel1() < 0) {
        std::fprintf(stderr, "sources_bench: the framework or the level-1 pool did not start\n");
        return 1;
    }
    std::printf("sources_bench: median of %d runs, OpenCV threads %d, level-1 pool threads %d\n", runs,
                cv::getNumThreads(), GetThreadPoolLevel1() ? GetThreadPoolLevel1()->GetThreadCount() : 0);

    std::printf("\nComposeSplitscreen (left/right, bar 5, labels) against one copyTo of the frame\n");
    std::printf("  %-6s %12s %12s %8s\n", "size", "compose ms", "copyTo ms", "ratio");
    for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
        const cv::Mat A = Noise(size.height, size.width, CV_8UC4);
        const cv::Mat B = Noise(size.height, size.width, CV_8UC4);
        cv::Mat T(size, CV_8UC4, cv::Scalar::all(0));
        const cv::Mat label(40, 160, CV_8UC4, cv::Scalar(255, 255, 255, 255));
        const SplitscreenLabels labels{&label, &label};
        const auto [compose, copy] = MedianPair(
            runs,
            [&] {
                ComposeSplitscreen(T, A, B, MediaSplitscreenValue_LeftToRightSplit, MediaFormat_BGRA_UNIT8, 5, &labels,
                                   1);
            },
            [&] { B.copyTo(T); });
        std::printf("  %-6s %12.3f %12.3f %7.2fx\n", size.width == 1920 ? "1080p" : "4K", compose, copy,
                    compose / copy);
    }

    std::printf("\nConvertMat BGRA to grey against OpenCV (1080p)\n");
    std::printf("  %-5s %12s %12s %8s\n", "size", "engine ms", "OpenCV ms", "ratio");
    {
        const cv::Mat bgra = Noise(1080, 1920, CV_8UC4);
        cv::Mat grey;
        cv::Mat cvGrey;
        cv::Mat cvHalf;
        const auto [full, cvFull] = MedianPair(
            runs, [&] { ConvertMat(&grey, 17, bgra, 1, false, nullptr); },
            [&] { cv::cvtColor(bgra, cvGrey, cv::COLOR_BGRA2GRAY); });
        std::printf("  %-5s %12.3f %12.3f %7.2fx\n", "full", full, cvFull, full / cvFull);
        const cv::Size half(960, 540);
        cv::Mat halfGrey;
        const auto [engineHalf, cvHalfMs] = MedianPair(
            runs, [&] { ConvertMat(&halfGrey, 17, bgra, 1, false, &half); },
            [&] {
                cv::cvtColor(bgra, cvGrey, cv::COLOR_BGRA2GRAY);
                cv::resize(cvGrey, cvHalf, half, 0, 0, cv::INTER_AREA);
            });
        std::printf("  %-5s %12.3f %12.3f %7.2fx\n", "half", engineHalf, cvHalfMs, engineHalf / cvHalfMs);
        // The kernels on the calling thread, against OpenCV on one thread: the same work without
        // the wake-up of pool threads, which dominates on a loaded machine.
        const int threads = cv::getNumThreads();
        cv::setNumThreads(1);
        const auto [inlineFull, cvFull1] = MedianPair(
            runs, [&] { ConvertMatOnPool(nullptr, &grey, 17, bgra, 1, false, nullptr); },
            [&] { cv::cvtColor(bgra, cvGrey, cv::COLOR_BGRA2GRAY); });
        const auto [inlineHalf, cvHalf1] = MedianPair(
            runs, [&] { ConvertMatOnPool(nullptr, &halfGrey, 17, bgra, 1, false, &half); },
            [&] {
                cv::cvtColor(bgra, cvGrey, cv::COLOR_BGRA2GRAY);
                cv::resize(cvGrey, cvHalf, half, 0, 0, cv::INTER_AREA);
            });
        cv::setNumThreads(threads);
        std::printf("  %-5s %12.3f %12.3f %7.2fx  (one thread each)\n", "full", inlineFull, cvFull1,
                    inlineFull / cvFull1);
        std::printf("  %-5s %12.3f %12.3f %7.2fx  (one thread each)\n", "half", inlineHalf, cvHalf1,
                    inlineHalf / cvHalf1);
    }

    std::printf("\nCOcvImageSourceCache: one hit\n");
    {
        StillSource source(Noise(1080, 1920, CV_8UC1));
        COcvImageSourceCache cache(&source);
        constexpr int kKeys = 64;
        std::vector<MediaTime> times;
        for (int i = 0; i < kKeys; ++i) times.push_back({i * 1001, 1001, 30000});
        cache.SetByteBudget(uint64_t{kKeys + 1} * 1920 * 1080);
        BulletMediaMat out;
        for (const MediaTime& t : times) cache.ReadMat(out, &t, &MediaFormat_Gray_UNIT8, nullptr);
        constexpr int kReads = 200000;
        const double ms = Median(std::max(3, runs / 5), [&] {
            for (int i = 0; i < kReads; ++i) cache.ReadMat(out, &times[i % kKeys], &MediaFormat_Gray_UNIT8, nullptr);
        });
        std::printf("  %.1f ns per read (%d entries)\n", ms * 1e6 / kReads, kKeys);
    }
    return 0;
}
