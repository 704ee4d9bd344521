// The application's analysis speed: a clip's analysis run through its analysis object (the
// movie frame reader delivering 8-bit grey frames, the scan loop on the background queue,
// the path finished and the data stream built) beside the engine alone scanning the same
// frames held in memory, finishing and building the stream, in the same process. Movies: the
// real camera clip and a generated shaky 1080p H.264 clip (or the files given on the command
// line). Prints frames per second and their ratio; asserts nothing.
//
//   analysis_app_bench [movie ...]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/QuilAnalysis.h"
#include "bridge/QuilDataStreamHelpers.h"
#include "kit/ShakyClip.h"
#include "platform/Dispatch.h"
#include "platform/PixelFormat.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 2;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Wall and processor seconds of one measured run.
struct Timing {
    double wall = -1;
    double cpu = 0;
};

std::string GeneratedClip(int frames) {
    const fs::path path = fs::temp_directory_path() / ("analysis_app_bench_" + std::to_string(::getpid()) + ".mp4");
    QuillaneKit::ShakyClipParams params;  // 1920x1080, strong correlated jitter
    params.Frames = frames;
    QuillaneKit::ShakyClip clip(params);
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i - "
                                "-c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p " + path.string();
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) return {};
    bool ok = true;
    for (int i = 0; i < frames && ok; ++i) {
        cv::Mat f = clip.FrameBgra(i);
        ok = std::fwrite(f.data, f.total() * f.elemSize(), 1, pipe) == 1;
    }
    ok = ::pclose(pipe) == 0 && ok;
    return ok ? path.string() : std::string();
}

// One run through the analysis object; wall time negative when it failed.
Timing AppRun(const std::string& path, int64_t frames) {
    auto analysis = QuilAnalysis::createQuilAnalysis();
    auto deshake = QuilDeshakeObj::createQuilDeshake();
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(path);
    if (!reader) return {};
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    analysis->analyze(reader, deshake, 0, frames);
    const bool done = QuilPlatform::MainQueuePumpUntil(
        [&] { return !analysis->internalQuilAnalysis()->runInFlight(); }, std::chrono::minutes(30));
    Timing t{std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - c0};
    if (!done || analysis->internalQuilAnalysis()->lastRunStatus() < 0 || analysis->needAnalysis()) return {};
    return t;
}

// The frames as 8-bit grey in memory, read once beforehand (not timed).
struct GreyFrames {
    std::vector<cv::Mat> frames;
    float rate = 30.0f;
    float aspect = 1.0f;
};

GreyFrames ReadGrey(const std::string& path, int64_t frames) {
    GreyFrames out;
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(path);
    auto probe = QuilAnalysis::createQuilAnalysis();
    probe->setRequiredFormats(reader);
    reader->setPixelFormatType(QuilPlatform::PixelFormat::Grey8);
    if (reader->open() != 0) return out;
    out.rate = float(reader->frameRate());
    out.aspect = float(reader->pixelAspectRatio());
    for (int64_t i = 0; i < frames; ++i) {
        int32_t planes = 0;
        uint8_t* data[3] = {};
        int32_t w[3] = {}, h[3] = {}, bpr[3] = {};
        if (reader->getFrame(i, &planes, data, w, h, bpr) != 0) break;
        out.frames.push_back(cv::Mat(h[0], w[0], CV_8UC1, data[0], size_t(bpr[0])).clone());
    }
    reader->close();
    return out;
}

// The engine alone on frames in memory, with the analysis object's settings.
Timing EngineRun(const GreyFrames& grey) {
    auto settingsOf = QuilAnalysis::createQuilAnalysis();
    const T_SettingsB settings = settingsOf->internalQuilAnalysis()->settings();
    const bool variation = settingsOf->internalQuilAnalysis()->supportVariation();
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    T_GlobalMotionPath* gmp = nullptr;
    if (QuillaneCreateGmp(&gmp, int64_t(grey.frames.size()), 0) < 0) return {};
    bool ok = true;
    for (size_t i = 0; i < grey.frames.size() && ok; ++i) {
        const cv::Mat& f = grey.frames[i];
        T_ScanImageParam p{};
        p.Image.Width = f.cols;
        p.Image.Height = f.rows;
        p.Image.PixelAspect = grey.aspect;
        p.Image.Format = QuillaneFormat_Gray_8;
        p.Image.Plane[0].Pitch = int32_t(f.step[0]);
        p.Image.Plane[0].Data = f.data;
        p.FrameRate = grey.rate;
        p.Settings = settings;
        ok = QuillaneGmpScanImage(gmp, int32_t(i), &p) >= 0;
    }
    T_SettingsB applied{};
    ok = ok && QuillaneGmpApplySettings(gmp, variation ? 0x10 : 0, &settings, &applied) >= 0;
    ok = ok && QuilCreateSettledStream(gmp, settings, applied, 0);
    Timing t{std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - c0};
    QuillaneDeleteGmp(gmp);
    return ok ? t : Timing{};
}

void Measure(const std::string& label, const std::string& path, int64_t limit) {
    auto reader = QuilAVVideoReader::createVideoReaderWithURL(path);
    if (!reader || reader->open() != 0) {
        std::printf("%s: cannot open %s\n", label.c_str(), path.c_str());
        return;
    }
    const int64_t frames = std::min(reader->frameCount(), limit);
    const QuilPlatform::Size size = reader->frameSize();
    reader->close();
    const auto r0 = Clock::now();
    const double rc0 = CpuSeconds();
    const GreyFrames grey = ReadGrey(path, frames);
    const Timing read{std::chrono::duration<double>(Clock::now() - r0).count(), CpuSeconds() - rc0};
    if (int64_t(grey.frames.size()) != frames) {
        std::printf("%s: only %zu of %lld frames readable\n", label.c_str(), grey.frames.size(), (long long)frames);
        return;
    }
    Timing app{1e30, 0}, engine{1e30, 0};
    for (int round = 0; round < kRounds; ++round) {
        const Timing e = EngineRun(grey);
        const Timing a = AppRun(path, frames);
        if (e.wall < 0 || a.wall < 0) {
            std::printf("%s: a run failed (engine %.3f s, application %.3f s)\n", label.c_str(), e.wall, a.wall);
            return;
        }
        if (e.wall < engine.wall) engine = e;
        if (a.wall < app.wall) app = a;
    }
    const double appFps = double(frames) / app.wall, engineFps = double(frames) / engine.wall;
    std::printf("%-10s %4.0fx%-4.0f %4lld frames  application %7.1f fps (%5.2f ms CPU/frame)  engine in memory %7.1f fps "
                "(%5.2f ms CPU/frame)  ratio %.2fx\n",
                label.c_str(), size.width, size.height, (long long)frames, appFps, 1e3 * app.cpu / double(frames), engineFps,
                1e3 * engine.cpu / double(frames), appFps / engineFps);
    std::printf("%-10s reading alone (grey, with the copy into memory) %7.1f fps (%5.2f ms CPU/frame)\n", "",
                double(frames) / read.wall, 1e3 * read.cpu / double(frames));
}

}  // namespace

int main(int argc, char** argv) {
    QuilPlatform::BindMainQueueToCurrentThread();
    if (QuillaneVersion() != QUILLANE_VERSION) {
        std::printf("engine did not start\n");
        return 1;
    }
    std::printf("analysis through the application (reader + scan loop + finish + stream) against the engine on frames "
                "in memory; best of %d rounds\n", kRounds);
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) Measure(fs::path(argv[i]).filename().string(), argv[i], 100000);
        return 0;
    }
    if (fs::exists(QUILLANE_REAL_CLIP)) {
        Measure("real clip", QUILLANE_REAL_CLIP, 100000);
    } else {
        std::printf("real clip: %s not found\n", QUILLANE_REAL_CLIP);
    }
    const std::string generated = GeneratedClip(240);
    if (generated.empty()) {
        std::printf("1080p: the clip could not be generated (ffmpeg)\n");
    } else {
        Measure("1080p", generated, 240);
        std::error_code ec;
        fs::remove(generated, ec);
    }
    return 0;
}
