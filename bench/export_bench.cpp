// Export speed: the real clip and a generated 1080p clip written as H.264 .mp4 and ProRes
// .mov through the exporter (an unanalysed clip: the compositor passes frames through), with
// frames/s and peak memory, beside the ffmpeg command-line transcode of the same files with
// the same encoder settings, timed in the same run. Then a generated shaky 1080p clip,
// analysed, exported stabilised as H.264 .mp4 and ProRes .mov, each beside the same clip
// exported in bypass with the same encoder (goal at least 0.9) and the engine's render-only
// rate on the same frames held in memory. Prints figures; asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "MachineLoad.h"
#include "kit/ProcessMemory.h"
#include "kit/ShakyClip.h"
#include "bridge/QuilDeshakeObj.h"
#include "platform/AssetReader.h"
#include "platform/PixelFormat.h"
#include "export/QuilExporter.h"
#include "model/QuilEngineBridge.h"
#include "platform/Dispatch.h"
#include "platform/UsableCores.h"

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
namespace fs = std::filesystem;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Cli(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system((command + " > /dev/null 2>&1").c_str()) != 0) return -1;
    return Seconds(start);
}

void Run(const std::string& source, const std::string& folder, const char* format, const char* codec, const char* ext,
         const std::string& cliCodec) {
    auto exporter = QuilExporter::create();
    auto clip = QuilClip::createClip(QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(source)));
    exporter->setExportFormatName(format);
    exporter->setExportCodecName(codec);
    exporter->setExportResolutionName("source");
    const std::string out = folder + "/out." + ext;
    clip->setOutputURL(out);
    QuillaneKit::ResetPeak();
    const long before = QuillaneKit::StatusKiB("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    if (!exporter->exportClip(clip) || !MainQueuePumpUntil([&] { return exporter->exportDone(); }, std::chrono::hours(1))) {
        std::printf("  %-28s export did not finish\n", codec);
        return;
    }
    const double ours = Seconds(start);
    const long peak = QuillaneKit::StatusKiB("VmHWM:");
    const double cli = Cli("ffmpeg -y -nostdin -i '" + source + "' -map 0:v:0 -map 0:a:0? " + cliCodec +
                           " -c:a aac -b:a 128k -ar 44100 -ac 2 '" + folder + "/cli." + ext + "'");
    const double frames = double(exporter->exportedFrame().value_or(0));
    std::printf("  %-20s %s: %5.0f frames in %6.2f s = %6.1f frames/s, peak RSS %ld MiB (%ld MiB before); ffmpeg CLI "
                "%6.2f s, ratio %.2fx (goal <= 1.10)\n",
                codec, exporter->result() == ExportResult::Succeeded ? "ok    " : "FAILED", frames, ours, frames / ours,
                peak / 1024, before / 1024, cli, cli > 0 ? ours / cli : 0.0);
    clip->closeClip();
}

// A shaky 1920x1080 30 fps H.264 movie of `frames` frames; false when ffmpeg failed.
bool WriteShakyMovie(const std::string& path, int frames) {
    QuillaneKit::ShakyClipParams params;
    params.Width = 1920;
    params.Height = 1080;
    params.Frames = frames;
    params.JitterPx = 8.0;
    params.Seed = 5;
    QuillaneKit::ShakyClip clip(params);
    const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i - "
                                "-c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p '" +
                                path + "'";
    FILE* pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) return false;
    bool ok = true;
    for (int i = 0; i < frames && ok; ++i) {
        const cv::Mat frame = clip.FrameBgra(i);
        ok = std::fwrite(frame.data, frame.total() * frame.elemSize(), 1, pipe) == 1;
    }
    return ::pclose(pipe) == 0 && ok;
}

// The first `count` video frames of a movie as BGRA buffers.
std::vector<PixelBufferRef> Decode(const std::string& path, size_t count) {
    std::vector<PixelBufferRef> out;
    auto reader = AssetReader::create(MediaAsset::createWithPath(path));
    if (!reader) return out;
    auto output = AssetReaderTrackOutput::create(reader->asset()->tracksWithMediaType(MediaType::Video).front(),
                                                 OutputSettings{PixelFormat::BGRA32, false, 0, 0, 0});
    if (!reader->addOutput(output) || !reader->startReading()) return out;
    while (out.size() < count) {
        auto sample = output->copyNextSampleBuffer();
        if (!sample) break;
        if (sample->imageBuffer) out.push_back(sample->imageBuffer);
    }
    return out;
}

// Stabilised export speed against the engine rendering the same frames from memory.
void RunStabilised(const std::string& folder) {
    const int frames = 150;
    const std::string source = folder + "/shaky1080.mp4";
    if (!WriteShakyMovie(source, frames)) {
        std::printf("  the shaky clip could not be made\n");
        return;
    }
    auto clip = QuilClip::createClip(QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(source)));
    auto exporter = QuilExporter::create();
    exporter->setExportResolutionName("source");
    // Exports the clip to folder/name; seconds taken, or -1.
    auto timed = [&](const std::string& name) {
        clip->setOutputURL(folder + "/" + name);
        const auto start = std::chrono::steady_clock::now();
        if (!exporter->exportClip(clip) || !MainQueuePumpUntil([&] { return exporter->exportDone(); }, std::chrono::hours(1)) ||
            exporter->result() != ExportResult::Succeeded) {
            return -1.0;
        }
        return Seconds(start);
    };
    struct Codec {
        const char* format;
        const char* codec;
        const char* ext;
        double bypassRate = 0;
    };
    Codec codecs[] = {{"MPEG-4 (mp4)", "H.264 (avc1)", "mp4"}, {"QuickTime Movie (mov)", "ProRes 422 (apcn)", "mov"}};
    // The same clip unanalysed first (the compositor passes frames through): the encoder's share.
    for (Codec& c : codecs) {
        exporter->setExportFormatName(c.format);
        exporter->setExportCodecName(c.codec);
        const double seconds = timed(std::string("bypass.") + c.ext);
        if (seconds < 0) {
            std::printf("  the bypass export (%s) failed: %s\n", c.codec, exporter->errorText().c_str());
            return;
        }
        c.bypassRate = double(exporter->exportedFrame().value_or(0)) / seconds;
    }

    clip->setShouldAnalyze(true);
    if (!clip->analyze() || !MainQueuePumpUntil([&] { return !clip->runInFlight(); }, std::chrono::hours(1)) ||
        !clip->analyzed()) {
        std::printf("  the analysis did not finish\n");
        return;
    }
    double exported = 0;
    for (const Codec& c : codecs) {
        exporter->setExportFormatName(c.format);
        exporter->setExportCodecName(c.codec);
        QuillaneKit::ResetPeak();
        const long before = QuillaneKit::StatusKiB("VmRSS:");
        const double seconds = timed(std::string("steady.") + c.ext);
        if (seconds < 0) {
            std::printf("  the stabilised export (%s) failed: %s\n", c.codec, exporter->errorText().c_str());
            return;
        }
        const long peak = QuillaneKit::StatusKiB("VmHWM:");
        exported = double(exporter->exportedFrame().value_or(0));
        const double rate = exported / seconds;
        std::printf("  stabilised %-18s %5.0f frames in %6.2f s = %6.1f frames/s, peak RSS %ld MiB (%ld MiB before)\n"
                    "  %-29s bypass %6.1f frames/s: stabilised over bypass %.2f (goal >= 0.90)\n",
                    c.codec, exported, seconds, rate, peak / 1024, before / 1024, "", c.bypassRate, rate / c.bypassRate);
    }

    // The engine alone renders every frame number from pixels decoded beforehand (the first
    // second's frames over and over: rendering costs the same whatever the pixels).
    const auto render = clip->deshaker()->renderObject();
    const auto decoded = Decode(source, 30);
    if (!render || decoded.empty()) {
        std::printf("  no render object or no frames\n");
        return;
    }
    std::vector<uint8_t> target(size_t(decoded.front()->bytesPerRow()) * size_t(decoded.front()->height()));
    const auto renderStart = std::chrono::steady_clock::now();
    for (int i = 0; i < int(exported); ++i) {
        const auto& f = decoded[size_t(i) % decoded.size()];
        render->renderImage(f->width(), f->height(), 1.0f, int64_t(i), PixelFormat::BGRA32, 0, int32_t(f->bytesPerRow()),
                            f->baseAddress(), f->width(), f->height(), 1.0f, int32_t(f->bytesPerRow()), target.data());
    }
    const double renderRate = exported / Seconds(renderStart);
    std::printf("  engine render only %6.1f frames/s\n", renderRate);
    clip->closeClip();
}

}  // namespace

int main() {
    BindMainQueueToCurrentThread();
    QuietMediaLibraries();
    InstallEngineBridgeFactory();
    char pattern[] = "/tmp/quil-export-bench-XXXXXX";
    const std::string folder = ::mkdtemp(pattern);
    const std::string generated = folder + "/gen1080.mp4";
    std::system(("ffmpeg -y -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=5 -f lavfi -i "
                 "sine=frequency=440:sample_rate=48000:duration=5 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac '" +
                 generated + "' > /dev/null 2>&1")
                    .c_str());
    std::printf("load average at start: %s\n", BenchLoad::LoadAverage().c_str());
    // The writer's encoder settings, its thread count (one per core) included.
    const std::string threads = " -threads " + std::to_string(QuilPlatform::UsableCores());
    const std::string h264 = "-c:v libx264 -preset fast -crf 20 -pix_fmt yuv420p" + threads;
    const std::string prores = "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le" + threads;
    for (const std::string& source : {std::string(QUILLANE_REAL_CLIP), generated}) {
        if (!fs::exists(source)) continue;
        std::printf("%s (compositor in bypass)\n", source.c_str());
        Run(source, folder, "MPEG-4 (mp4)", "H.264 (avc1)", "mp4", h264);
        Run(source, folder, "QuickTime Movie (mov)", "ProRes 422 (apcn)", "mov", prores);
    }
    std::printf("generated shaky 1920x1080 clip, analysed (stabilised export)\n");
    RunStabilised(folder);
    std::printf("load average at end: %s\n", BenchLoad::LoadAverage().c_str());
    fs::remove_all(folder);
    MainQueuePump();
    return 0;
}
