// The application's analysis speed: a clip's analysis run through its analysis object (the
// clip's movie frame reader delivering 8-bit grey frames, the scan loop on the background
// queue, the path finished and the data stream built) beside the engine alone scanning the same
// frames held in memory, finishing and building the stream, and beside plain FFmpeg decoding of
// the same movie (every frame, the decoder's own threads, nothing else), all in the same
// process. The clip's reader is made and opened over the loaded asset as importing a clip does
// (not timed); a run through a reader made from the file, with its asset loading and format
// probes, is printed as well. Movies: the real camera clip and a generated shaky 1080p H.264
// clip (or the files given on the command line). Prints frames per second and their ratios,
// where the application's scan thread spent its time (waiting for frames or in the engine),
// the fingerprint of the stream the application built (equal before and after a change that
// must not change results), with the machine's load; asserts nothing.
//
//   analysis_app_bench [movie ...]
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Fingerprint.h"
#include "MachineLoad.h"
#include "PlainDecode.h"
#include "bridge/QuilAnalysis.h"
#include "bridge/QuilDataStreamHelpers.h"
#include "kit/ShakyClip.h"
#include "platform/Dispatch.h"
#include "platform/PixelFormat.h"
#include "platform/UsableCores.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 2;

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Wall and processor seconds of one measured run; for a run through the application, the
// fingerprint of the data stream it built.
struct Timing {
    double wall = -1;
    double cpu = 0;
    uint64_t stream = 0;
    double scanRead = 0;    // the scan thread waiting for frames, seconds
    double scanEngine = 0;  // the scan thread in the engine, seconds
};

// The fingerprint of a data stream's bytes.
uint64_t Fingerprint(const QuilDataStream& s) {
    return BenchFingerprint::Fnv1a(reinterpret_cast<const uint8_t*>(s.stream.get()), s.stream ? size_t(s.bufferSize) : 0);
}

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

// An imported clip's asset item: the asset loaded and the item's reader open, as importing does.
class Item : public IQuilAssetItem {
public:
    explicit Item(const std::string& path) : asset_(QuilPlatform::MediaAsset::createWithPath(path)) {
        if (asset_->load()) reader_ = QuilAVVideoReader::createVideoReader(this);
        if (reader_ && reader_->open() != 0) reader_.reset();
    }
    QuilPlatform::MediaAssetRef urlAsset() const override { return asset_; }
    uint8_t rotation() const override { return 0; }
    const std::shared_ptr<QuilAVVideoReader>& reader() const { return reader_; }

private:
    QuilPlatform::MediaAssetRef asset_;
    std::shared_ptr<QuilAVVideoReader> reader_;
};

// One run through the analysis object, with the imported clip's reader (or, fromFile, with a
// reader made from the file); wall time negative when it failed.
Timing AppRun(const std::string& path, int64_t frames, bool fromFile) {
    auto analysis = QuilAnalysis::createQuilAnalysis();
    auto deshake = QuilDeshakeObj::createQuilDeshake();
    const Item item(path);
    auto reader = fromFile ? QuilAVVideoReader::createVideoReaderWithURL(path) : item.reader();
    if (!reader) return {};
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    analysis->analyze(reader, deshake, 0, frames);
    const bool done = QuilPlatform::MainQueuePumpUntil(
        [&] { return !analysis->internalQuilAnalysis()->runInFlight(); }, std::chrono::minutes(30));
    Timing t{std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - c0};
    if (!done || analysis->internalQuilAnalysis()->lastRunStatus() < 0 || analysis->needAnalysis()) return {};
    t.stream = Fingerprint(deshake->internalDeShake()->dataStream());
    t.scanRead = analysis->internalQuilAnalysis()->lastScanReadSeconds();
    t.scanEngine = analysis->internalQuilAnalysis()->lastScanEngineSeconds();
    return t;
}

// The imported clip's reader alone delivering every frame in 8-bit grey, used in place.
Timing ReadAlone(const std::string& path, int64_t frames) {
    const Item item(path);
    const auto& reader = item.reader();
    if (!reader) return {};
    reader->setPixelFormatType(QuilPlatform::PixelFormat::Grey8);
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    for (int64_t i = 0; i < frames; ++i) {
        if (!reader->getFrameBuffer(i)) return {};
    }
    Timing t{std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - c0};
    reader->close();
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

// Frames per second of a timing, 0 for a failed one.
double Fps(int64_t frames, const Timing& t) { return t.wall > 0 ? double(frames) / t.wall : 0.0; }

double CpuMsPerFrame(int64_t frames, const Timing& t) { return 1e3 * t.cpu / double(frames); }

// The faster of two timings; a failed one loses.
Timing Best(const Timing& a, const Timing& b) {
    if (a.wall < 0) return b;
    if (b.wall < 0) return a;
    return a.wall <= b.wall ? a : b;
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
    const GreyFrames grey = ReadGrey(path, frames);
    if (int64_t(grey.frames.size()) != frames) {
        std::printf("%s: only %zu of %lld frames readable\n", label.c_str(), grey.frames.size(), (long long)frames);
        return;
    }
    Timing app, fromFile, engine, read, decode;
    for (int round = 0; round < kRounds; ++round) {
        const double dc0 = CpuSeconds();
        const BenchDecode::Decoded decoded = BenchDecode::DecodeEveryFrame(path);
        // Per frame of the clip's range (the movie may hold more); processor time with opening.
        const Timing d{decoded.frames > 0 ? decoded.seconds * double(frames) / double(decoded.frames) : -1, CpuSeconds() - dc0};
        const Timing r = ReadAlone(path, frames);
        const Timing e = EngineRun(grey);
        const Timing a = AppRun(path, frames, false);
        const Timing f = AppRun(path, frames, true);
        if (a.stream != f.stream || (app.wall > 0 && a.stream != app.stream)) {
            std::printf("%s: the runs built different streams (%016llx, %016llx)\n", label.c_str(), (unsigned long long)a.stream,
                        (unsigned long long)f.stream);
        }
        if (e.wall < 0 || a.wall < 0 || f.wall < 0) {
            std::printf("%s: a run failed (engine %.3f s, application %.3f s, from the file %.3f s)\n", label.c_str(), e.wall, a.wall, f.wall);
            return;
        }
        decode = Best(decode, d);
        read = Best(read, r);
        engine = Best(engine, e);
        app = Best(app, a);
        fromFile = Best(fromFile, f);
    }
    const double appFps = Fps(frames, app), engineFps = Fps(frames, engine), decodeFps = Fps(frames, decode);
    std::printf("%-10s %4.0fx%-4.0f %4lld frames  application %7.1f fps (%5.2f ms CPU/frame)  engine in memory %7.1f fps "
                "(%5.2f ms CPU/frame)  ratio %.2fx (goal >= 0.80)\n",
                label.c_str(), size.width, size.height, (long long)frames, appFps, CpuMsPerFrame(frames, app), engineFps,
                CpuMsPerFrame(frames, engine), appFps / engineFps);
    std::printf("%-10s plain FFmpeg decode %7.1f fps (%5.2f ms CPU/frame): application over decode %.2fx\n", "", decodeFps,
                CpuMsPerFrame(frames, decode), decodeFps > 0 ? appFps / decodeFps : 0.0);
    std::printf("%-10s the clip's reader alone (grey, frames used in place) %7.1f fps (%5.2f ms CPU/frame)\n", "",
                Fps(frames, read), CpuMsPerFrame(frames, read));
    std::printf("%-10s application with a reader made from the file (asset loading and format probes timed) %7.1f fps\n", "",
                Fps(frames, fromFile));
    // The rest of the run's wall time: setting up, finishing the path and building the stream.
    std::printf("%-10s the application's scan thread per frame: %.3f ms waiting for the reader, %.3f ms in the engine's scan "
                "(the run's other %.3f ms: set-up, finish, stream)\n", "", 1e3 * app.scanRead / double(frames),
                1e3 * app.scanEngine / double(frames), 1e3 * std::max(0.0, app.wall - app.scanRead - app.scanEngine) / double(frames));
    std::printf("%-10s analysis stream fingerprint %016llx\n", "", (unsigned long long)app.stream);
    // Scanning and reading need their processor time whatever overlaps: with every usable core
    // busy, the application runs at most at cores / (scan + read processor time per frame).
    const double busyMs = CpuMsPerFrame(frames, engine) + CpuMsPerFrame(frames, read);
    const int cores = QuilPlatform::UsableCores();
    if (busyMs > 0) {
        const double ceiling = 1e3 * cores / busyMs;
        std::printf("%-10s processor-bound ceiling on %d cores %7.1f fps: %.2fx the engine in memory\n", "", cores, ceiling,
                    ceiling / engineFps);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QuilPlatform::BindMainQueueToCurrentThread();
    if (QuillaneVersion() != QUILLANE_VERSION) {
        std::printf("engine did not start\n");
        return 1;
    }
    std::printf("load average at start: %s\n", BenchLoad::LoadAverage().c_str());
    std::printf("analysis through the application (reader + scan loop + finish + stream) against the engine on frames "
                "in memory; best of %d rounds\n", kRounds);
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) Measure(fs::path(argv[i]).filename().string(), argv[i], 100000);
        std::printf("load average at end: %s\n", BenchLoad::LoadAverage().c_str());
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
    std::printf("load average at end: %s\n", BenchLoad::LoadAverage().c_str());
    return 0;
}
