// Import's reading of a movie: the time MediaAsset::load takes (one packet scan for the frame
// table, plus the tail check where the container has no sample table) on movies of about 1 GB
// in MP4, Matroska, AVI and a transport stream (warm disk: best of two loads), or on the files
// given on the command line. Prints, asserts nothing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/MediaAsset.h"

using namespace QuilPlatform;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    QuietMediaLibraries();
    std::vector<std::string> movies;
    for (int i = 1; i < argc; ++i) movies.push_back(argv[i]);
    fs::path dir;
    if (movies.empty()) {
        dir = fs::temp_directory_path() / ("quil-asset-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // 1080p noise in lossless H.264: about 1 GB in 10 s of pictures, quick to make.
        const std::string base = (dir / "big.mp4").string();
        const std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine -t 10 "
                                 "-vf noise=alls=30:allf=t -c:v libx264 -preset ultrafast -qp 0 -pix_fmt yuv420p -c:a aac " + base;
        if (std::system(make.c_str()) != 0) return 1;
        movies.push_back(base);
        for (const char* ext : {"mkv", "avi", "ts"}) {
            const std::string copy = (dir / (std::string("big.") + ext)).string();
            const std::string remux = "ffmpeg -nostdin -v error -y -i " + base + " -c copy " + copy;
            if (std::system(remux.c_str()) == 0) movies.push_back(copy);
        }
    }
    std::printf("%-12s %9s %8s %9s %8s\n", "movie", "MB", "frames", "load s", "GB/s");
    for (const std::string& movie : movies) {
        double best = 1e9;
        int64_t frames = 0;
        for (int round = 0; round < 2; ++round) {
            auto asset = MediaAsset::createWithPath(movie);
            const auto start = Clock::now();
            const bool ok = asset->load();
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!ok) break;
            best = std::min(best, seconds);
            const auto videos = asset->tracksWithMediaType(MediaType::Video);
            frames = videos.empty() ? 0 : int64_t(videos.front()->frameTicks.size());
        }
        const double mb = double(fs::file_size(movie)) / 1e6;
        std::printf("%-12s %9.0f %8lld %9.3f %8.2f\n", fs::path(movie).filename().c_str(), mb, (long long)frames, best,
                    best > 0 && best < 1e9 ? mb / 1000.0 / best : 0.0);
    }
    if (!dir.empty()) fs::remove_all(dir);
    return 0;
}
