// Motion analysis throughput: synthetic 1080p and 4K clips (grey frames rendered from a
// textured image with a known camera motion) scanned through QuillaneGmpScanImage into a
// motion path, on one thread (engine and OpenCV) and with every engine thread (OpenCV as
// configured). Prints frames per second, processor time per frame, the peak memory the
// analysis adds, and the error of the analysed motion against the truth.
//
//   analysis_bench [frames-1080p [frames-4k [preset]]]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/sdk/SyntheticClip.h"
#include "sdk/EnginePool.h"
#include "sdk/analysis/MotionAnalyser.h"
#include "sdk/path/MotionPath.h"
#include "Quillane.h"

using namespace Orvane::Quillane;
using QuillaneTesting::CameraStep;
using QuillaneTesting::SyntheticClip;

namespace {

// Resident-set figures of /proc/self/status in KiB (VmHWM: peak, VmRSS: now).
long StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, std::strlen(key), key) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
    }
    return -1;
}

// Resets the peak to the current resident set (Linux 4.0 and later).
void ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

CameraStep Shake(int32_t j) {
    CameraStep s;
    s.Dx = 6.0 * std::sin(0.9 * j) + 2.0 * std::sin(2.3 * j);
    s.Dy = -4.0 * std::cos(0.7 * j);
    s.Roll = 0.012 * std::sin(1.3 * j);
    s.Zoom = 1.0 + 0.006 * std::sin(0.8 * j);
    return s;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct RunResult {
    double seconds;
    double cpuSeconds;
    long peakKiB;
    double translationError;  // mean |(X, Y) - truth| over the fitted frames, map pixels
    double rollError;         // mean |roll - truth|, degrees
    int32_t fitted;
};

RunResult Run(const std::vector<cv::Mat>& frames, const SyntheticClip& clip, int32_t threads, int32_t preset) {
    SetProcessorCountOverride(threads);
    const int32_t openCvThreads = cv::getNumThreads();
    if (threads == 1) cv::setNumThreads(1);
    T_SettingsB settings{};
    QuillaneApplyProfile(preset, &settings);
    const long before = StatusKiB("VmRSS:");
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    T_GlobalMotionPath* gmp = nullptr;
    QuillaneCreateGmp(&gmp, static_cast<int64_t>(frames.size()), 0);
    for (size_t f = 0; f < frames.size(); ++f) {
        T_ScanImageParam p{};
        p.Image.Width = frames[f].cols;
        p.Image.Height = frames[f].rows;
        p.Image.PixelAspect = 1.0f;
        p.Image.Format = QuillaneFormat_Gray_8;
        p.Image.Plane[0].Pitch = static_cast<int32_t>(frames[f].step[0]);
        p.Image.Plane[0].Data = frames[f].data;
        p.FrameRate = 30.0f;
        p.Settings = settings;
        if (QuillaneGmpScanImage(gmp, static_cast<int32_t>(f), &p) < 0) std::printf("  scan %zu failed\n", f);
    }
    SyncGmpAnalyser(gmp, kSyncFull);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RunResult r{seconds, CpuSeconds() - cpuStart, StatusKiB("VmHWM:") - before, 0.0, 0.0, 0};
    const double scale = static_cast<double>(gmp->MapWidth) / clip.FrameSize().width;
    for (int32_t k = 1; k + 1 < static_cast<int32_t>(frames.size()); ++k) {
        const T_FrameMotion& m = gmp->AnalysedMotion->Records[k];
        if (!m.Measured || m.PointCount == 0) continue;
        const CameraStep& s = clip.Step(k);
        r.translationError += std::hypot(m.X - s.Dx * scale, m.Y - s.Dy * scale);
        r.rollError += std::fabs(std::atan2(m.SinZ, m.CosZ) - s.Roll) * 180.0 / 3.14159265358979323846;
        ++r.fitted;
    }
    if (r.fitted > 0) {
        r.translationError /= r.fitted;
        r.rollError /= r.fitted;
    }
    QuillaneDeleteGmp(gmp);
    SetProcessorCountOverride(0);
    cv::setNumThreads(openCvThreads);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int32_t frames1080 = argc > 1 ? std::atoi(argv[1]) : 90;
    const int32_t frames4k = argc > 2 ? std::atoi(argv[2]) : 40;
    const int32_t preset = argc > 3 ? std::atoi(argv[3]) : 45;
    if (QuillaneVersion() != QUILLANE_VERSION) {
        std::printf("engine start failed\n");
        return 1;
    }
    const int32_t all = GetThreadCount();
    std::printf("motion analysis, preset %d, %d engine threads, %d OpenCV threads\n", preset, all, cv::getNumThreads());
    const struct {
        const char* name;
        cv::Size size;
        int32_t frames;
    } clips[] = {{"1080p", cv::Size(1920, 1080), frames1080}, {"4K", cv::Size(3840, 2160), frames4k}};
    for (const auto& c : clips) {
        if (c.frames < 3) continue;
        const SyntheticClip clip(c.size, c.frames, Shake);
        std::vector<cv::Mat> frames;
        for (int32_t j = 0; j < c.frames; ++j) frames.push_back(clip.Frame(j));
        for (int32_t threads : {1, all}) {
            const RunResult r = Run(frames, clip, threads, preset);
            std::printf("%-6s %4d frames  %2d thread%s  %7.1f frames/s  %6.1f cpu-ms/frame  peak +%6.1f MiB  "
                        "error %.3f px %.4f deg over %d frames\n",
                        c.name, c.frames, threads, threads == 1 ? " " : "s", c.frames / r.seconds,
                        1000.0 * r.cpuSeconds / c.frames, r.peakKiB / 1024.0, r.translationError, r.rollError,
                        r.fitted);
            if (all == 1) break;
        }
    }
    return 0;
}
