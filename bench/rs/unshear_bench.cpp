// Rolling-shutter correction through the engine's six rolling-shutter exports.
//
// Speed: for the real camera clip and a generated 1080p skewed pan, the estimate and the render
// in frames per second, each beside the speed of decoding the same clip alone in the same run
// (as a ratio), and the memory high-water mark of the correction. Method 2 (tracked feature
// points) always; method 1 (GPU dense flow) where the engine offers it.
//
// Accuracy (--table): a picture filmed row by row (frames of the real clip, else the generated
// texture) on a slow swinging pan, smooth or shaken by 6-14 Hz hand vibration, at readouts of
// 0.5 and 0.9 frame periods, 640x360 and 1280x720, written as H.264 movies; for methods 1 and 2
// the estimated readout against the truth and the output's row skew against the global-shutter
// truth, at the estimated and at the true speed, and how each frame's correction follows its
// own skew and its neighbours'.
//
//   unshear_bench [movie ...]     default: the real clip and a generated 1080p clip
//   unshear_bench --table [frames]     default: 40 frames per clip
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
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
    return WriteClip(QuillaneKit::SkewedPan(o), (dir / "skewed-1080p.mp4").string(), frames);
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

// ---- Accuracy table ----

// A grey picture for the table's scene at frame size `size`: six frames of the real clip, three
// by two, scaled to 1.4 frame heights; none without the clip.
cv::Mat Photo(cv::Size size) {
    MovieReader reader;
    if (!std::filesystem::exists(QUILLANE_REAL_CLIP) || !reader.Open(QUILLANE_REAL_CLIP, FrameFormat::BGRA, 1))
        return {};
    std::vector<cv::Mat> tiles;
    cv::Mat frame;
    for (int n = 0; tiles.size() < 6 && reader.Read(&frame); ++n) {
        if (n % 50 != 25) continue;
        cv::Mat grey;
        cv::cvtColor(frame, grey, cv::COLOR_BGRA2GRAY);
        tiles.push_back(grey);
    }
    if (tiles.size() < 6) return {};
    cv::Mat top, bottom, mosaic, scene;
    cv::hconcat(std::vector<cv::Mat>(tiles.begin(), tiles.begin() + 3), top);
    cv::hconcat(std::vector<cv::Mat>(tiles.begin() + 3, tiles.end()), bottom);
    cv::vconcat(top, bottom, mosaic);
    const double scale = 1.4 * size.height / mosaic.rows;
    cv::resize(mosaic, scene, cv::Size(), scale, scale, scale < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
    return scene;
}

struct SkewRun {
    UnshearRunResult result;
    std::vector<double> in, out;  // row skew of input and output against the truth, measured frames
};

SkewRun Measure(const QuillaneKit::SkewedPan& pan, const std::string& path, int frames, int32_t method,
                float fixedSpeed) {
    SkewRun run;
    MovieFrameSupply supply(path), decoded(path);
    MovieReader probe;
    probe.Open(path, FrameFormat::BGRA);
    const MovieInfo info = probe.Info();
    probe.Close();
    UnshearRunOptions options;
    options.Method = method;
    options.FixedSpeed = fixedSpeed;
    options.BorderFill = UJBFILMD_Reflect;
    const int margin = 6;
    options.OnFrame = [&](int64_t n, const cv::Mat& corrected) {
        if (n < margin || n >= frames - margin) return;
        // The truth at the middle of the frame's readout, where the correction puts every row.
        const double readout = 1.0 / pan.Options().Speed;
        const cv::Mat truth = pan.Render(static_cast<double>(n) + 0.5 * readout, QuillaneKit::kGlobalShutter);
        cv::Mat source;
        if (!decoded.Frame(n, &source)) return;
        run.in.push_back(QuillaneKit::MeasureSkew(source, truth));
        run.out.push_back(QuillaneKit::MeasureSkew(corrected, truth));
    };
    run.result = RunUnshear(supply, info, frames, options);
    return run;
}

void Table(int frames) {
    std::string pattern = (std::filesystem::temp_directory_path() / "unshear_table.XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    const std::filesystem::path dir = pattern;
    bool photo = true;
    std::printf(
        "rolling-shutter table: %d frames per clip (H.264, CRF 16), measured on frames 6-%d; residual = RMS "
        "of the output's row skew against the global-shutter truth at the middle of the readout over the "
        "input's; follow = each frame's "
        "correction fitted as own x its input skew + previous x the previous frame's + next x the next "
        "frame's\n\n",
        frames, frames - 7);
    std::printf(
        "| size | readout | motion | method | estimated readout (error) | residual | residual at the true "
        "speed | follow own / previous / next |\n|---|---|---|---|---|---|---|---|\n");
    for (const cv::Size size : {cv::Size(640, 360), cv::Size(1280, 720)}) {
        const double scale = size.width / 640.0;
        const cv::Mat scene = Photo(size);
        photo = photo && !scene.empty();
        for (const double readout : {0.5, 0.9}) {
            for (const bool vibration : {true, false}) {
                QuillaneKit::SkewedPanOptions o;
                o.Size = size;
                o.Speed = 1.0 / readout;
                o.PanSpeed = 6.0 * scale;
                o.Swing = 4.0 * scale;
                o.Period = 20.0;
                o.Vibration.Amplitude = vibration ? 10.0 * scale : 0.0;
                o.Scene = scene;
                o.MaxFrames = frames + 8;
                const QuillaneKit::SkewedPan pan(o);
                char name[64];
                std::snprintf(name, sizeof name, "%dx%d-%.1f-%s.mp4", size.width, size.height, readout,
                              vibration ? "vibration" : "smooth");
                MovieWriterOptions writing;
                writing.Crf = 16;
                const std::string path = WriteClip(pan, (dir / name).string(), frames, writing);
                if (path.empty()) continue;
                for (const int32_t method : {UJMthTyp_PTek_OF, UJMthTyp_PTek_FP}) {
                    const SkewRun measured = Measure(pan, path, frames, method, 0.0f);
                    const SkewRun fixed = Measure(pan, path, frames, method, static_cast<float>(1.0 / readout));
                    std::printf("| %dx%d | %.1f | %s | %d | ", size.width, size.height, readout,
                                vibration ? "vibration" : "smooth", method);
                    if (measured.result.Status < 0 || fixed.result.Status < 0) {
                        std::printf("%s failed 0x%08X | | | |\n", measured.result.Failure.c_str(),
                                    static_cast<unsigned>(measured.result.Status));
                        continue;
                    }
                    if (measured.result.Method != method) {
                        std::printf("not available here | | | |\n");
                        continue;
                    }
                    const double estimate = measured.result.MeanSpeed > 0 ? 1.0 / measured.result.MeanSpeed : 0.0;
                    const QuillaneKit::SkewFollow atEstimate = QuillaneKit::FollowSkews(measured.in, measured.out);
                    const QuillaneKit::SkewFollow atTruth = QuillaneKit::FollowSkews(fixed.in, fixed.out);
                    std::printf("%.3f (%+.1f %%) | %.3f | %.3f | %.2f / %.2f / %.2f |\n", estimate,
                                100.0 * (estimate - readout) / readout, atEstimate.residual, atTruth.residual,
                                atTruth.own, atTruth.previous, atTruth.next);
                    std::fflush(stdout);
                }
            }
        }
    }
    std::printf("\nscene: %s\n", photo ? "six frames of the real clip, three by two" : "the generated texture");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    // The GPU kernels run on whatever renderer there is, Mesa's software one included (the
    // shipped program takes only an accelerated one).
    ::setenv("QUILLANE_ALLOW_SOFTWARE_GL", "1", 0);
    if (QuillaneVersion() == 0) {
        std::fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    QuietMovieLibraries();
    if (argc > 1 && std::string(argv[1]) == "--table") {
        Table(argc > 2 ? std::max(24, std::atoi(argv[2])) : 40);
        return 0;
    }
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
