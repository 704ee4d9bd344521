// Render speed and memory through the engine's exports: a generated shaky 1080p BGRA clip is
// analysed (a few frames are enough), its data stream built, and QuillaneStreamRenderFrame
// timed for 1080p BGRA with bilinear and bicubic interpolation, side by side in the same run
// with one cv::remap of the same size through a precomputed CV_32FC2 map of a similar warp on
// OpenCV's threads (8). Prints median and best times, the ratios render / cv::remap, and the peak
// resident memory that rendering adds (VmHWM after the render loop against VmRSS before it,
// with freed memory handed back to the system first). Asserts nothing.
//
//   render_bench [frames analysed [runs per measurement]]
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "kit/Bitmaps.h"
#include "kit/ProcessMemory.h"
#include "kit/ShakyClip.h"
#include "kit/StreamView.h"
#include "Quillane.h"

using QuillaneKit::BitmapOf;
using QuillaneKit::ResetPeak;
using QuillaneKit::StatusKiB;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kOpenCvThreads = 8;


double Seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor time of the whole process (all threads).
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}


// The data stream of the clip's first frames under preset 45, its settings filled in.
bool BuildStream(const QuillaneKit::ShakyClip& clip, int32_t frames, std::vector<uint64_t>* stream,
                 uint64_t* size) {
    T_SettingsB requested{};
    if (!QuillaneApplyProfile(45, &requested)) return false;
    T_GlobalMotionPath* gmp = nullptr;
    if (QuillaneCreateGmp(&gmp, frames, 0) < 0) return false;
    cv::Mat frame;
    for (int32_t i = 0; i < frames; ++i) {
        clip.RenderFrame(i, &frame);
        T_ScanImageParam scan{};
        scan.Image = BitmapOf(frame);
        scan.FrameRate = 30.0f;
        scan.Settings = requested;
        if (QuillaneGmpScanImage(gmp, i, &scan) < 0) {
            QuillaneDeleteGmp(gmp);
            return false;
        }
    }
    T_SettingsB applied{};
    T_QuillaneStreamTag tags[5] = {{QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_RealFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_MediaInfo, 0, nullptr},
                                   {QuillaneStreamKey_SettingsB, 0, nullptr},
                                   {QuillaneStreamKey_CameraIntrinsic, 0, nullptr}};
    bool ok = QuillaneGmpApplySettings(gmp, 0, &requested, &applied) >= 0 &&
              QuillaneGetDataStreamTag(gmp, tags, tags, 5) >= 0 && QuillaneCalcDataStreamSize(size, tags, 5) >= 0;
    if (ok) {
        stream->assign((*size + 7) / 8, 0);
        ok = QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream->data()), *size, tags, 5) >=
                 0 &&
             QuillaneKit::WriteStreamSettings(stream->data(), *size, requested, applied, 45);
    }
    QuillaneDeleteGmp(gmp);
    return ok;
}

// A stabiliser-like warp for cv::remap: a slight rotation and zoom about the centre plus a shift.
cv::Mat NearIdentityMap() {
    cv::Mat map(kHeight, kWidth, CV_32FC2);
    const double a = 0.8 * CV_PI / 180.0, z = 1.06;
    const double c = std::cos(a) / z, s = std::sin(a) / z;
    const double cx = kWidth / 2.0, cy = kHeight / 2.0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const double dx = x - cx, dy = y - cy;
            map.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(cx + c * dx - s * dy + 4.25),
                                                static_cast<float>(cy + s * dx + c * dy - 2.5));
        }
    }
    return map;
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t frames = argc > 1 ? std::max(3, std::atoi(argv[1])) : 8;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    if (QuillaneVersion() != QUILLANE_VERSION) {
        std::printf("engine start failed\n");
        return 1;
    }
    cv::setNumThreads(kOpenCvThreads);

    QuillaneKit::ShakyClipParams params;
    params.Width = kWidth;
    params.Height = kHeight;
    params.Frames = frames;
    const QuillaneKit::ShakyClip clip(params);
    std::vector<uint64_t> stream;
    uint64_t streamSize = 0;
    if (!BuildStream(clip, frames, &stream, &streamSize)) {
        std::printf("analysis or stream build failed\n");
        return 1;
    }
    const auto* data = reinterpret_cast<const T_QuillaneDataStream*>(stream.data());
    const int64_t frame = frames / 2;

    cv::Mat source = clip.Frame(static_cast<int32_t>(frame));
    cv::Mat target(kHeight, kWidth, CV_8UC4, cv::Scalar::all(0));
    auto render = [&](int32_t mode) {
        T_StreamRenderParam param{};
        param.Src = BitmapOf(source);
        param.Tar = BitmapOf(target);
        param.RemapMode = mode;
        return QuillaneStreamRenderFrame(data, frame, &param);
    };
    const struct {
        const char* name;
        int32_t mode;
        int interpolation;
        double goal;  // render time / cv::remap time
    } modes[] = {{"bilinear", QREMPMD_Linear, cv::INTER_LINEAR, 1.15}, {"bicubic", QREMPMD_Cubic, cv::INTER_CUBIC, 0.5}};

    // Memory first, in a process that has not yet rendered: freed memory goes back to the
    // system, the peak is reset, and only rendering runs until it is read.
    malloc_trim(0);
    const long rssBefore = StatusKiB("VmRSS:");
    ResetPeak();
    const long hwmReset = StatusKiB("VmHWM:");
    for (int i = 0; i < 5; ++i) {
        for (const auto& m : modes) {
            if (render(m.mode) != QUILLANE_S_OK) {
                std::printf("render failed\n");
                return 1;
            }
        }
    }
    const long hwmAfter = StatusKiB("VmHWM:");

    const cv::Mat map = NearIdentityMap();
    cv::Mat remapped;
    std::printf("1080p BGRA render of frame %lld of a %d-frame analysed clip, %d runs each (median), OpenCV threads %d, "
                "processors %d\n",
                static_cast<long long>(frame), frames, runs, cv::getNumThreads(), cv::getNumberOfCPUs());
    for (const auto& m : modes) {
        render(m.mode);  // warm-up
        cv::remap(source, remapped, map, cv::noArray(), m.interpolation, cv::BORDER_CONSTANT);
        std::vector<double> renderMs, remapMs, renderCpu, remapCpu;
        // Alternating, so that both see the same load on a shared machine.
        for (int i = 0; i < runs; ++i) {
            double c0 = CpuSeconds();
            double t0 = Seconds();
            render(m.mode);
            renderMs.push_back((Seconds() - t0) * 1000.0);
            renderCpu.push_back((CpuSeconds() - c0) * 1000.0);
            c0 = CpuSeconds();
            t0 = Seconds();
            cv::remap(source, remapped, map, cv::noArray(), m.interpolation, cv::BORDER_CONSTANT);
            remapMs.push_back((Seconds() - t0) * 1000.0);
            remapCpu.push_back((CpuSeconds() - c0) * 1000.0);
        }
        const double r = Median(renderMs), c = Median(remapMs);
        const double rBest = *std::min_element(renderMs.begin(), renderMs.end());
        const double cBest = *std::min_element(remapMs.begin(), remapMs.end());
        std::printf("  %-8s  render %7.2f ms   cv::remap %7.2f ms   ratio %.2f (goal <= %.2f);  best of each: %.2f / %.2f "
                    "ms, ratio %.2f\n",
                    m.name, r, c, r / c, m.goal, rBest, cBest, rBest / cBest);
        std::printf("            processor time (all threads, median): render %.2f ms, cv::remap %.2f ms\n",
                    Median(renderCpu), Median(remapCpu));
    }
    std::printf("  render-stage peak memory growth: %.1f MiB (VmHWM %ld KiB after rendering, VmRSS %ld KiB before, "
                "peak reset to %ld KiB; goal < 40 MiB)\n",
                (hwmAfter - rssBefore) / 1024.0, hwmAfter, rssBefore, hwmReset);
    return 0;
}
