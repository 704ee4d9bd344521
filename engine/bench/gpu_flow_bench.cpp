// Time per dense flow of the GPU TV-L1 (through the flow object on a GL worker; llvmpipe where
// no GPU driver is present) and of OpenCV's CPU TV-L1 with the same levels, warps and
// iterations, at 640 x 360 and 1280 x 720, on a textured pair moved by a known smooth motion
// (shift (2, 1) px and 1 degree about the centre). Prints time, GPU/CPU ratio and each one's
// mean endpoint error against the truth (8 px border left out). Asserts nothing.
//
//   gpu_flow_bench [repeats]
#include <opencv2/imgproc.hpp>
#include <opencv2/optflow.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <GL/glew.h>

#include "gpu/OglFeatureProvider.h"
#include "gpu/OglOpticalFlowTVL1.h"
#include "media/MediaGuids.h"
#include "runtime/ComServer.h"
#include "runtime/GlobalSingleton.h"

using namespace Orvane::Quillane;
using namespace Orvane::Tessary;

namespace {

cv::Mat Texture(int w, int h, unsigned seed) {
    cv::RNG rng(seed);
    cv::Mat noise(h, w, CV_32F), fine, coarse;
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 255.0);
    cv::GaussianBlur(noise, fine, cv::Size(0, 0), 1.5);
    cv::GaussianBlur(noise, coarse, cv::Size(0, 0), 6.0);
    cv::Mat mix = 0.6 * fine + 0.4 * coarse, out;
    cv::normalize(mix, mix, 10, 245, cv::NORM_MINMAX);
    mix.convertTo(out, CV_8U);
    return out;
}

void Warp(const cv::Mat& a, cv::Mat* b, cv::Mat* truth) {
    const double cx = (a.cols - 1) * 0.5, cy = (a.rows - 1) * 0.5, t = CV_PI / 180.0;
    const double c = std::cos(t), s = std::sin(t);
    const cv::Matx23d m(c, -s, cx - c * cx + s * cy + 2.0, s, c, cy - s * cx - c * cy + 1.0);
    cv::warpAffine(a, *b, cv::Mat(m), a.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
    truth->create(a.size(), CV_32FC2);
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x)
            truth->at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(m(0, 0) * x + m(0, 1) * y + m(0, 2) - x),
                                                   static_cast<float>(m(1, 0) * x + m(1, 1) * y + m(1, 2) - y));
}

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

Orvane::Media::CVideoFrameCpuMemoryProperty Describe(const cv::Mat& m, const GUID& format) {
    Orvane::Media::CVideoFrameCpuMemoryProperty p{};
    p.Format = format;
    p.Width = m.cols;
    p.Height = m.rows;
    p.Planes[0].Data = const_cast<uint8_t*>(m.ptr<uint8_t>(0));
    p.Planes[0].Pitch = static_cast<int32_t>(m.step[0]);
    return p;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (Library_Initialize() < 0) return 1;
    ComPtr<Gpu::ICommonOglFeatureProvider> provider;
    if (GetSharedInstance(Gpu::CLSID_OglFeatureProvider, &provider) < 0 ||
        provider->GetFeature(nullptr, IID_IOpticalFlowTVL1) != S_OK) {
        std::printf("GPU TV-L1 not available here: nothing to compare\n");
        return 0;
    }
    ComPtr<IOpticalFlowTVL1> flow;
    if (CreateClassObject(CLSID_OglOpticalFlowTVL1, &flow) < 0) return 1;
    const T_TVL1Param& p = kDefaultTVL1Param;
    std::printf("GPU: levels %d, warps %d (+%d over the levels), inner %d, outer %d, smoothing %d\n", p.levels, p.warps,
                p.warpIncrement, p.innerIterations, p.outerIterations, p.flags & 1);
    const int cpuWarps = p.warps + (p.warpIncrement + 1) / 2;  // the GPU's mean warps per level
    std::printf("CPU: cv::optflow::DualTVL1OpticalFlow, scales %d, warps %d, inner %d, outer %d, threads %d\n",
                p.levels, cpuWarps, p.innerIterations, p.outerIterations, cv::getNumThreads());
    std::printf("%-10s %12s %12s %10s %12s %12s\n", "size", "GPU ms", "CPU ms", "GPU/CPU", "GPU EPE px", "CPU EPE px");
    const int sizes[2][2] = {{640, 360}, {1280, 720}};
    for (const auto& s : sizes) {
        const cv::Mat a = Texture(s[0], s[1], 17);
        cv::Mat b, truth;
        Warp(a, &b, &truth);
        cv::Mat gpu(a.size(), CV_32FC2);
        const Orvane::Media::CVideoFrameCpuMemoryProperty frames[2] = {
            Describe(a, Orvane::Media::MediaFormat_Gray_UNIT8), Describe(b, Orvane::Media::MediaFormat_Gray_UNIT8)};
        Orvane::Media::CVideoFrameCpuMemoryProperty result = Describe(gpu, Orvane::Media::MediaFormat_UV_FLOAT32);
        if (flow->Run(0, frames, nullptr, 2, &result, 1) < 0) return 1;  // context and programs made
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) flow->Run(0, frames, nullptr, 2, &result, 1);
        const double gpuMs = Seconds(t0) * 1000.0 / repeats;

        auto cpuFlow = cv::optflow::DualTVL1OpticalFlow::create();
        cpuFlow->setScalesNumber(p.levels);
        cpuFlow->setWarpingsNumber(cpuWarps);
        cpuFlow->setInnerIterations(p.innerIterations);
        cpuFlow->setOuterIterations(p.outerIterations);
        cv::Mat cpu;
        t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) cpuFlow->calc(a, b, cpu);
        const double cpuMs = Seconds(t0) * 1000.0 / repeats;
        std::printf("%4dx%-5d %12.1f %12.1f %10.2f %12.3f %12.3f\n", s[0], s[1], gpuMs, cpuMs, gpuMs / cpuMs,
                    Epe(gpu, truth), Epe(cpu, truth));
    }
    flow.Reset();
    provider->Dispose();
    return 0;
}
