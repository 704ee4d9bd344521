// Rolling-shutter correction speed through the engine's six rolling-shutter exports: for the
// real camera clip and a generated 1080p skewed pan, the estimate and the render in frames per
// second, each beside the speed of decoding the same clip alone in the same run (as a ratio),
// and the memory high-water mark of the correction. Method 2 (tracked feature points) always;
// method 1 (GPU dense flow) where the engine offers it.
//
//   unshear_bench [movie ...]     default: the real clip and a generated 1080p clip
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Quillane.h"
#include "bench/media/MovieReader.h"
#include "bench/media/MovieWriter.h"
#include "bench/rs/UnshearRun.h"
#include "kit/ProcessMemory.h"
#include "kit/SkewedPan.h"

using namespace QuillaneBench;

namespace {

// Decodes the whole movie once (BGRA, as the frame callback does); frames per second.
double DecodeAlone(const std::string& path, int64_t* frames) {
    MovieReader reader;
    if (!reader.Open(path, FrameFormat::BGRA, 1)) return 0.0;
    cv::Mat frame;
    const auto start = std::chrono::steady_clock::now();
    while (reader.Read(&frame)) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *frames = reader.FramesRead();
    return seconds > 0 ? static_cast<double>(*frames) / seconds : 0.0;
}

std::string WriteSkewedClip(const std::filesystem::path& dir, int frames) {
    QuillaneKit::SkewedPanOptions o;
    o.Size = {1920, 1080};
    o.Speed = 1.8;
    o.PanSpeed = 40.0;
    o.Swing = 20.0;
    o.MaxFrames = frames * 3;
    const QuillaneKit::SkewedPan pan(o);
    const std::string path = (dir / "skewed-1080p.mp4").string();
    MovieWriter writer;
    if (!writer.Open(path, 1920, 1080)) {
        std::fprintf(stderr, "%s\n", writer.Error().c_str());
        return {};
    }
    for (int n = 0; n < frames; ++n) {
        cv::Mat bgra;
        cv::cvtColor(pan.Render(n), bgra, cv::COLOR_GRAY2BGRA);
        writer.Write(bgra);
    }
    if (!writer.Close()) {
        std::fprintf(stderr, "%s\n", writer.Error().c_str());
        return {};
    }
    return path;
}

void Run(const std::string& path) {
    MovieReader probe;
    if (!probe.Open(path, FrameFormat::BGRA)) {
        std::printf("%s: %s\n", path.c_str(), probe.Error().c_str());
        return;
    }
    const MovieInfo info = probe.Info();
    probe.Close();
    int64_t frames = 0;
    const double decodeFps = DecodeAlone(path, &frames);
    std::printf("\n%s\n  %dx%d, %.3f frames/s, %lld frames; decoding alone %.1f frames/s\n",
                std::filesystem::path(path).filename().c_str(), info.Width, info.Height, info.FrameRate(),
                static_cast<long long>(frames), decodeFps);
    for (int32_t method : {UJMthTyp_PTek_FP, UJMthTyp_PTek_OF}) {
        MovieFrameSupply supply(path);
        UnshearRunOptions options;
        options.Method = method;
        QuillaneKit::ResetPeak();
        const long before = QuillaneKit::StatusKiB("VmRSS:");
        const UnshearRunResult r = RunUnshear(supply, info, frames, options);
        const long peak = QuillaneKit::StatusKiB("VmHWM:");
        if (r.Status < 0) {
            std::printf("  method %d: %s failed 0x%08X %s\n", method, r.Failure.c_str(), static_cast<unsigned>(r.Status),
                        supply.Error().c_str());
            continue;
        }
        if (r.Method != method) {
            std::printf("  method %d: not available here (the engine uses method %d)\n", method, r.Method);
            continue;
        }
        const double estimateFps = r.EstimateSeconds > 0 ? frames / r.EstimateSeconds : 0.0;
        const double renderFps = r.RenderSeconds > 0 ? r.Rendered / r.RenderSeconds : 0.0;
        std::printf("  method %d: estimate %.1f frames/s (%.2f x decoding), speed %.2f (%s); render %.1f frames/s "
                    "(%.2f x decoding); memory high-water %.0f MiB (%.0f MiB above the start), %d readers\n",
                    method, estimateFps, decodeFps > 0 ? estimateFps / decodeFps : 0.0, r.MeanSpeed,
                    r.MeanSpeed < 8.0f ? "Cmos" : "Ccd", renderFps, decodeFps > 0 ? renderFps / decodeFps : 0.0,
                    peak / 1024.0, (peak - before) / 1024.0, supply.Readers());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (QuillaneVersion() == 0) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    QuietMovieLibraries();
    std::vector<std::string> movies(argv + 1, argv + argc);
    std::filesystem::path dir;
    if (movies.empty()) {
        if (std::filesystem::exists(QUILLANE_REAL_CLIP)) movies.push_back(QUILLANE_REAL_CLIP);
        std::string pattern = (std::filesystem::temp_directory_path() / "unshear_bench.XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            dir = pattern;
            const std::string generated = WriteSkewedClip(dir, 120);
            if (!generated.empty()) movies.push_back(generated);
        }
    }
    for (const std::string& m : movies) Run(m);
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return 0;
}
