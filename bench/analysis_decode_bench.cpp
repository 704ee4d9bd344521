// The engine's motion analysis beside plain FFmpeg decoding of the same movie. For each movie:
// `ffmpeg -benchmark -i movie -f null -` (its real time), then the movie's grey frames held in
// memory and scanned through the engine's exports into a motion path, which is finished
// (QuillaneGmpApplySettings waits for the background analysis). Prints both rates and their
// ratio, the time spent inside the scan calls and the processor time per frame, and a
// fingerprint of the analysis (the real and smoothed frame matrices of the built stream), so
// that a change meant to alter speed alone can be checked for identical results.
//
//   analysis_decode_bench [--preset N] [--runs N] [--no-ffmpeg] movie...
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/Fingerprint.h"
#include "bench/MachineLoad.h"
#include "bench/media/MovieReader.h"
#include "kit/Bitmaps.h"
#include "Quillane.h"

namespace {

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The real time of `ffmpeg -benchmark` decoding the movie to the null muxer; < 0 when it fails.
double FfmpegDecodeSeconds(const std::string& movie) {
    std::string quoted = "'";
    for (char c : movie) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string command = "ffmpeg -nostdin -hide_banner -benchmark -i " + quoted + " -an -f null - 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1.0;
    double seconds = -1.0;
    char line[4096];
    while (std::fgets(line, sizeof(line), pipe)) {
        if (const char* at = std::strstr(line, "rtime=")) seconds = std::atof(at + 6);
    }
    return pclose(pipe) == 0 ? seconds : -1.0;
}

struct Analysis {
    bool ok = false;
    double seconds = 0.0;      // first scan to the end of the finishing
    double scanSeconds = 0.0;  // inside the scan calls
    double finishSeconds = 0.0;  // the wait for the background analysis and the finishing
    double cpuSeconds = 0.0;
    uint64_t fingerprint = 0;
};

// The real and smoothed frame matrices and the media record of the finished path.
uint64_t StreamFingerprint(T_GlobalMotionPath* gmp) {
    T_QuillaneStreamTag tags[3] = {{QuillaneStreamKey_SmoothFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_RealFrameMatrix, 0, nullptr},
                                   {QuillaneStreamKey_MediaInfo, 0, nullptr}};
    uint64_t size = 0;
    if (QuillaneGetDataStreamTag(gmp, tags, tags, 3) < 0 || QuillaneCalcDataStreamSize(&size, tags, 3) < 0) return 0;
    std::vector<uint64_t> stream((size + 7) / 8);
    if (QuillaneBuildDataStream(gmp, reinterpret_cast<T_QuillaneDataStream*>(stream.data()), size, tags, 3) < 0) {
        return 0;
    }
    return BenchFingerprint::Fnv1a(reinterpret_cast<const uint8_t*>(stream.data()), size);
}

Analysis Analyse(std::vector<cv::Mat>& frames, const T_SettingsB& settings, float frameRate) {
    Analysis r;
    T_GlobalMotionPath* gmp = nullptr;
    if (QuillaneCreateGmp(&gmp, static_cast<int64_t>(frames.size()), 0) < 0) return r;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuSeconds();
    for (size_t f = 0; f < frames.size(); ++f) {
        T_ScanImageParam p{};
        p.Image = QuillaneKit::BitmapOf(frames[f], QuillaneFormat_Gray_8);
        p.FrameRate = frameRate;
        p.Settings = settings;
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t hr = QuillaneGmpScanImage(gmp, static_cast<int32_t>(f), &p);
        r.scanSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (hr < 0) {
            QuillaneDeleteGmp(gmp);
            return r;
        }
    }
    T_SettingsB applied{};
    const auto scanned = std::chrono::steady_clock::now();
    const int32_t finished = QuillaneGmpApplySettings(gmp, 0, &settings, &applied);
    const auto end = std::chrono::steady_clock::now();
    r.seconds = std::chrono::duration<double>(end - start).count();
    r.finishSeconds = std::chrono::duration<double>(end - scanned).count();
    r.cpuSeconds = CpuSeconds() - cpuStart;
    if (finished >= 0) {
        r.fingerprint = StreamFingerprint(gmp);
        r.ok = true;
    }
    QuillaneDeleteGmp(gmp);
    return r;
}

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: analysis_decode_bench [--preset N] [--runs N] [--no-ffmpeg] movie...\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int32_t preset = 42;
    int32_t runs = 3;
    bool ffmpeg = true;
    std::vector<std::string> movies;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--preset" && i + 1 < argc) {
            preset = std::atoi(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(std::atoi(argv[++i]), 1);
        } else if (a == "--no-ffmpeg") {
            ffmpeg = false;
        } else if (!a.empty() && a[0] == '-') {
            Usage();
        } else {
            movies.push_back(a);
        }
    }
    if (movies.empty()) Usage();
    if (QuillaneVersion() != QUILLANE_VERSION) {
        std::printf("engine start failed\n");
        return 1;
    }
    T_SettingsB settings{};
    if (!QuillaneApplyProfile(preset, &settings)) {
        std::printf("preset %d refused\n", preset);
        return 1;
    }
    QuillaneBench::QuietMovieLibraries();
    std::printf("engine analysis (frames in memory, preset %d) beside `ffmpeg -benchmark` decoding; best of %d runs; "
                "%u hardware threads; load %s\n",
                preset, runs, std::thread::hardware_concurrency(), BenchLoad::LoadAverage().c_str());
    int status = 0;
    for (const std::string& movie : movies) {
        QuillaneBench::MovieReader reader;
        if (!reader.Open(movie, QuillaneBench::FrameFormat::Grey)) {
            std::printf("%s: %s\n", movie.c_str(), reader.Error().c_str());
            status = 1;
            continue;
        }
        std::vector<cv::Mat> frames;
        for (cv::Mat frame; reader.Read(&frame);) frames.push_back(frame.clone());
        const float rate = static_cast<float>(reader.Info().FrameRate());
        if (frames.size() < 3) {
            std::printf("%s: %zu frames, too few\n", movie.c_str(), frames.size());
            status = 1;
            continue;
        }
        const double n = static_cast<double>(frames.size());
        double decodeBest = 0.0;
        Analysis best;
        bool same = true;
        uint64_t fingerprint = 0;
        for (int32_t run = 0; run < runs; ++run) {
            if (ffmpeg) {
                const double s = FfmpegDecodeSeconds(movie);
                if (s > 0 && (decodeBest == 0.0 || s < decodeBest)) decodeBest = s;
            }
            const Analysis a = Analyse(frames, settings, rate > 1.0f ? rate : 30.0f);
            if (!a.ok) continue;
            if (fingerprint == 0) fingerprint = a.fingerprint;
            same = same && a.fingerprint == fingerprint;
            if (!best.ok || a.seconds < best.seconds) best = a;
        }
        const char* name = std::strrchr(movie.c_str(), '/') ? std::strrchr(movie.c_str(), '/') + 1 : movie.c_str();
        if (!best.ok) {
            std::printf("%s: the analysis failed\n", name);
            status = 1;
            continue;
        }
        std::printf("%-28s %4dx%-4d %4zu frames  engine %7.1f frames/s", name, frames[0].cols, frames[0].rows,
                    frames.size(), n / best.seconds);
        if (decodeBest > 0) std::printf("  ffmpeg %7.1f frames/s  ratio %.2f", n / decodeBest, decodeBest / best.seconds);
        std::printf("  scan calls %.3f ms/frame  finishing %.1f ms  cpu %.2f ms/frame  analysis %016llx%s\n",
                    1000.0 * best.scanSeconds / n, 1000.0 * best.finishSeconds, 1000.0 * best.cpuSeconds / n,
                    static_cast<unsigned long long>(fingerprint),
                    same ? "" : " (runs differ)");
    }
    std::printf("load after %s\n", BenchLoad::LoadAverage().c_str());
    return status;
}
