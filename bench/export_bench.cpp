// Export speed: the real clip and a generated 1080p clip written as H.264 .mp4 and ProRes
// .mov through the exporter (an unanalysed clip: the compositor passes frames through), with
// frames/s and peak memory, beside the ffmpeg command-line transcode of the same files with
// the same encoder settings, timed in the same run. Prints figures; asserts nothing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/ProcessMemory.h"
#include "export/QuilExporter.h"
#include "model/QuilEngineBridge.h"
#include "platform/Dispatch.h"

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
    std::printf("  %-20s %s: %5.0f frames in %6.2f s = %6.1f frames/s, peak RSS %ld MiB; ffmpeg CLI %6.2f s, ratio %.2fx\n",
                codec, exporter->result() == ExportResult::Succeeded ? "ok    " : "FAILED", frames, ours, frames / ours,
                peak / 1024, cli, cli > 0 ? ours / cli : 0.0);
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
    const std::string h264 = "-c:v libx264 -preset fast -crf 20 -pix_fmt yuv420p";
    const std::string prores = "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le";
    for (const std::string& source : {std::string(QUILLANE_REAL_CLIP), generated}) {
        if (!fs::exists(source)) continue;
        std::printf("%s (compositor in bypass)\n", source.c_str());
        Run(source, folder, "MPEG-4 (mp4)", "H.264 (avc1)", "mp4", h264);
        Run(source, folder, "QuickTime Movie (mov)", "ProRes 422 (apcn)", "mov", prores);
    }
    fs::remove_all(folder);
    MainQueuePump();
    return 0;
}
