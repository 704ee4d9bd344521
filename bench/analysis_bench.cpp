// Motion analysis throughput through the engine's exports: generated 1080p and 4K clips (grey
// frames of the test kit's shaky clip, moved by known steps) scanned frame by frame into a
// motion path with QuillaneGmpScanImage. The analysis runs in the background of the scan calls;
// QuillaneGmpApplySettings waits for it and finishes the path, so the time runs from the first
// scan to the end of the finishing. Prints frames per second, processor time per frame, the
// peak memory the analysis adds, and the error of the analysed motion against the truth. The
// exports take no thread count: the engine sizes its own pools from the processor count, and
// the figures are for those pools.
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
#include <thread>
#include <vector>

#include "kit/ProcessMemory.h"
#include "kit/ShakyClip.h"
#include "kit/StreamView.h"
#include "Quillane.h"

using QuillaneKit::CameraStep;
using QuillaneKit::ShakyClip;

using QuillaneKit::ResetPeak;
using QuillaneKit::StatusKiB;

namespace {

constexpr double kPi = 3.14159265358979323846;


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
    bool ok = false;
    double seconds = 0.0;
    double finishSeconds = 0.0;  // the wait for the background analysis and the finishing
    double cpuSeconds = 0.0;
    long peakKiB = 0;
    double translationError = 0.0;  // mean |(X, Y) - truth| over the compared frames, map pixels
    double rollError = 0.0;         // mean |roll - truth|, degrees
    int32_t compared = 0;
};

// The analysis map's width, from the media record of a stream built for it alone.
int32_t MapWidth(T_GlobalMotionPath* gmp) {
    T_QuillaneStreamTag tag = {QuillaneStreamKey_MediaInfo, 0, nullptr};
    uint64_t size = 0;
    if (QuillaneGetDataStreamTag(gmp, &tag, &tag, 1) < 0 || QuillaneCalcDataStreamSize(&size, &tag, 1) < 0) return 0;
    std::vector<uint64_t> stream((size + 7) / 8);
    if (QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), size, &tag, 1) < 0) {
        return 0;
    }
    QuillaneKit::StreamView view;
    T_QuillaneStreamMediaInfo info{};
    if (!view.Attach(stream.data(), size) || !view.ReadMediaInfo(&info)) return 0;
    return info.ScanWidth;
}

RunResult Run(const std::vector<cv::Mat>& frames, const ShakyClip& clip, int32_t preset) {
    RunResult r;
    T_SettingsB settings{};
    if (!QuillaneApplyProfile(preset, &settings)) {
        std::printf("  preset %d refused\n", preset);
        return r;
    }
    const long before = StatusKiB("VmRSS:");
    ResetPeak();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    T_GlobalMotionPath* gmp = nullptr;
    if (QuillaneCreateGmp(&gmp, static_cast<int64_t>(frames.size()), 0) < 0) {
        std::printf("  QuillaneCreateGmp failed\n");
        return r;
    }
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
    const auto scanned = std::chrono::steady_clock::now();
    T_SettingsB applied{};
    const int32_t finished = QuillaneGmpApplySettings(gmp, 0, &settings, &applied);
    const auto end = std::chrono::steady_clock::now();
    r.cpuSeconds = CpuSeconds() - cpuStart;
    r.peakKiB = StatusKiB("VmHWM:") - before;
    r.seconds = std::chrono::duration<double>(end - start).count();
    r.finishSeconds = std::chrono::duration<double>(end - scanned).count();
    if (finished < 0) {
        std::printf("  QuillaneGmpApplySettings failed with 0x%08X\n", static_cast<uint32_t>(finished));
        QuillaneDeleteGmp(gmp);
        return r;
    }

    const int32_t mapWidth = MapWidth(gmp);
    const double scale = static_cast<double>(mapWidth) / clip.FrameSize().width;
    for (int64_t k = 1; k + 1 < static_cast<int64_t>(frames.size()); ++k) {
        float motion[3], rotation[3];
        if (QuillaneGetGmpValue(gmp, GmpVTyp_FrameMotion, &k, sizeof(k), motion, sizeof(motion)) < 0 ||
            QuillaneGetGmpValue(gmp, GmpVTyp_FrameRotation, &k, sizeof(k), rotation, sizeof(rotation)) < 0) {
            continue;
        }
        const CameraStep& s = clip.Step(static_cast<int32_t>(k));
        r.translationError += std::hypot(motion[0] - s.Dx * scale, motion[1] - s.Dy * scale);
        r.rollError += std::fabs(rotation[2] - s.Roll) * 180.0 / kPi;
        ++r.compared;
    }
    if (r.compared > 0) {
        r.translationError /= r.compared;
        r.rollError /= r.compared;
    }
    QuillaneDeleteGmp(gmp);
    r.ok = mapWidth > 0;
    if (!r.ok) std::printf("  the analysis map size could not be read from a stream\n");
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
    std::printf("motion analysis, preset %d, %u hardware threads (the engine's own pools)\n", preset,
                std::thread::hardware_concurrency());
    const struct {
        const char* name;
        cv::Size size;
        int32_t frames;
    } clips[] = {{"1080p", cv::Size(1920, 1080), frames1080}, {"4K", cv::Size(3840, 2160), frames4k}};
    for (const auto& c : clips) {
        if (c.frames < 3) continue;
        const ShakyClip clip(c.size, c.frames, Shake);
        std::vector<cv::Mat> frames;
        for (int32_t j = 0; j < c.frames; ++j) frames.push_back(clip.Frame(j));
        const RunResult r = Run(frames, clip, preset);
        if (!r.ok) continue;
        std::printf("%-6s %4d frames  %7.1f frames/s (finishing %.2f s)  %6.1f cpu-ms/frame  peak +%6.1f MiB  "
                    "error %.3f px %.4f deg over %d frames\n",
                    c.name, c.frames, c.frames / r.seconds, r.finishSeconds, 1000.0 * r.cpuSeconds / c.frames,
                    r.peakKiB / 1024.0, r.translationError, r.rollError, r.compared);
    }
    return 0;
}
