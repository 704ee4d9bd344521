// Stress of the GL workers: the dense TV-L1 flow of the rolling-shutter correction's method 1
// (its parameters, colour frames of 640x360) computed without pause by three threads as the
// flow processor's three slots do (slots 0 and 2 on worker 0, slot 1 on worker 1), the third
// thread joining late so that worker 1's context is made while worker 0 renders; then a
// second phase in which the shared provider is replaced every 2 s while the flows go on, so
// that new contexts start and old ones are deleted while others render. Runs on whatever OpenGL renderer there is (Mesa's software
// rasteriser included). Not a test: it prints what ran, and ends by a signal if the driver
// crashes.
//
//   gpu_worker_stress [seconds] [rounds]     default: 60 s of flows, then 30 provider rounds
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "gpu/OglFeatureProvider.h"
#include "gpu/OglOpticalFlowTVL1.h"
#include "media/MediaTime.h"
#include "runtime/ComServer.h"
#include "runtime/GlobalSingleton.h"
#include "vision/OpticalFlowMapsProcessor.h"
#include "vision/OpticalFlowTVL1.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;

namespace {

// The method-1 profile of the rolling-shutter object.
constexpr T_TVL1Param kMethodOne{7, 1, 0.5f, 0.249f, 0.09f, 0.15f, 0.01f, 4, 1, 0, 1, 3, 10, 0};

cv::Mat Texture(uint64_t seed) {
    cv::Mat m(360, 640, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::Mat blurred;
    cv::blur(m, blurred, cv::Size(5, 5));
    return blurred;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QUILLANE_ALLOW_SOFTWARE_GL", "1", 1);
    if (Library_Initialize() < 0) return 1;
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 60.0;
    const int rounds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 30;
    ComPtr<Gpu::ICommonOglFeatureProvider> provider;
    if (GetSharedInstance(Gpu::CLSID_OglFeatureProvider, &provider) < 0 ||
        provider->GetFeature(nullptr, IID_IOpticalFlowTVL1) != S_OK) {
        std::printf("GPU TV-L1 not available here\n");
        return 0;
    }
    std::vector<cv::Mat> frames;
    for (uint64_t i = 0; i < 6; ++i) frames.push_back(Texture(i + 1));
    std::atomic<bool> stop{false};
    std::atomic<long> flows{0}, failures{0};
    auto flowLoop = [&](int32_t slot) {
        const float unit[2] = {1.0f, 1.0f};
        for (int64_t n = 0; !stop.load(); ++n) {
            const Orvane::Media::MediaTime a{(n * 3 + slot) * 1001, 1001, 30000}, b{(n * 3 + slot + 1) * 1001, 1001, 30000};
            cv::Mat flow;
            try {
                CalcOpticalFlowOGLTVL1(&flow, frames[size_t(n % 6)], frames[size_t((n + 1) % 6)], &a, &b, &kMethodOne,
                                       unit, slot);
                ++flows;
            } catch (IException* e) {
                e->Release();
                ++failures;
            }
        }
    };
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::vector<std::thread> threads;
    threads.emplace_back(flowLoop, 0);
    threads.emplace_back(flowLoop, 2);
    while (flows.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads.emplace_back(flowLoop, 1);  // worker 1 starts while worker 0 renders
    while (elapsed() < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("%.0f s of flows on both workers: %ld flows, %ld failed\n", elapsed(), flows.load(), failures.load());
    std::fflush(stdout);
    // The shared provider is dropped every 2 s while the flows go on: the next flow makes a new
    // provider whose two workers start their contexts (and compile every kernel afresh) while
    // the old provider's workers finish their jobs and delete theirs.
    provider.Reset();
    for (int r = 0; r < rounds; ++r) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (IGlobalSingleton* singleton = GetGlobalSingleton()) singleton->UnregisterObject(Gpu::CLSID_OglFeatureProvider);
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    std::printf("%d providers replaced meanwhile; %ld flows in all, %ld failed, %.0f s\n", rounds, flows.load(),
                failures.load(), elapsed());
    return failures.load() == 0 ? 0 : 1;
}
