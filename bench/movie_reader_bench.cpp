// Sequential read speed of the movie frame reader in "L008", "BGRA" and 32, each beside a
// plain FFmpeg decode of the same file in the same run. Movies: a generated 1080p H.264 clip
// and the real camera clip (or the files given on the command line). Prints, asserts nothing.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "PlainDecode.h"
#include "bridge/QuilAVVideoReader.h"
#include "platform/PixelFormat.h"

using namespace QuilPlatform;
using Clock = std::chrono::steady_clock;

namespace {

// Frames per second of demuxing and decoding every video frame (decoder threads: auto); 0 when
// the movie cannot be decoded.
double PlainDecode(const std::string& path, int64_t* frames) {
    const BenchDecode::Decoded decoded = BenchDecode::DecodeEveryFrame(path);
    *frames = std::max<int64_t>(0, decoded.frames);
    return decoded.frames > 0 && decoded.seconds > 0 ? double(decoded.frames) / decoded.seconds : 0.0;
}

class Item : public IQuilAssetItem {
public:
    explicit Item(const std::string& path) : asset_(MediaAsset::createWithPath(path)) {}
    MediaAssetRef urlAsset() const override { return asset_; }
    uint8_t rotation() const override { return 0; }

private:
    MediaAssetRef asset_;
};

// cached: a reader made from the file (4-frame cache of copies); else one made from an asset
// item (frames used in place).
double ReaderRead(const std::string& path, uint32_t format, bool cached, int64_t* frames) {
    Item item(path);
    auto reader = cached ? QuilAVVideoReader::createVideoReaderWithURL(path) : QuilAVVideoReader::createVideoReader(&item);
    if (reader->open() != 0) {
        std::fprintf(stderr, "%s\n", reader->lastError().c_str());
        return 0;
    }
    reader->setPixelFormatType(format);
    const int64_t count = reader->frameCount();
    int32_t planes;
    uint8_t* base[3];
    int32_t w[3], h[3], bpr[3];
    const auto t0 = Clock::now();
    int64_t n = 0;
    for (int64_t i = 0; i < count; ++i) {
        if (reader->getFrame(i, &planes, base, w, h, bpr) != 0) break;
        ++n;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    *frames = n;
    return n / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    QuietMediaLibraries();
    std::vector<std::string> movies;
    for (int i = 1; i < argc; ++i) movies.push_back(argv[i]);
    if (movies.empty()) {
        const auto dir = std::filesystem::temp_directory_path() / ("quil-reader-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string clip = (dir / "testsrc2_1080p.mp4").string();
        const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 10 "
                                "-c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p " + clip;
        if (std::system(cmd.c_str()) == 0) movies.push_back(clip);
        const char* real = QUILLANE_REAL_CLIP;
        if (std::filesystem::exists(real)) movies.push_back(real);
    }
    std::printf("%-26s %-6s %-6s %7s %9s %8s %7s\n", "movie", "format", "reader", "frames", "frames/s", "plain/s", "ratio");
    for (const std::string& movie : movies) {
        const std::string name = std::filesystem::path(movie).filename().string();
        for (bool cached : {false, true}) {
            for (uint32_t format : {PixelFormat::Grey8, PixelFormat::BGRA32, PixelFormat::ARGB32}) {
                int64_t plainFrames = 0, frames = 0;
                // Plain decode right before each reader run, so both see the same machine load.
                const double plain = PlainDecode(movie, &plainFrames);
                const double fps = ReaderRead(movie, format, cached, &frames);
                std::printf("%-26s %-6s %-6s %7lld %9.1f %8.1f %6.2fx\n", name.c_str(), PixelFormatName(format).c_str(),
                            cached ? "file" : "item", (long long)frames, fps, plain, plain > 0 ? fps / plain : 0.0);
            }
        }
    }
    return 0;
}
