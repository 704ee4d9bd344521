// The platform asset's video track: its minimum frame duration and nominal rate as the movie's
// own container gives them, whatever the container's clock.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/MediaAsset.h"
#include "PlatformTestFolder.h"

namespace fs = std::filesystem;
using namespace QuilPlatform;

namespace {

// A movie of `frames` frames at `rate` (an FFmpeg rate text), one key frame every `gop` frames.
std::string AssetMovie(const std::string& name, const std::string& rate, int frames, int gop) {
    const std::string path = (PlatformTest::Folder("asset") / name).string();
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=96x64:rate=" + rate +
                                " -frames:v " + std::to_string(frames) + " -c:v libx264 -g " + std::to_string(gop) +
                                " -pix_fmt yuv420p '" + path + "'";
    return std::system(command.c_str()) == 0 ? path : std::string();
}

}  // namespace

// A container whose clock cannot name a frame's duration exactly (Matroska and WebM count
// milliseconds: 33 and 34 ms for 29.97 frames per second) still gives the stream's own frame
// duration; one that can (MPEG-4, QuickTime, MPEG-TS) gives its exact one. A duration taken from
// the clock's rounded ticks made an exported movie run 1 % fast, its sound cut to match.
TEST(MediaAsset, FrameDurationIsTheStreamsWhateverTheContainersClock) {
    struct Case {
        const char* name;
        const char* rate;
        double fps;
        int frames, gop;
    };
    const Case cases[] = {
        {"ntsc.mkv", "30000/1001", 30000.0 / 1001, 90, 30},  {"ntsc.mp4", "30000/1001", 30000.0 / 1001, 90, 30},
        {"ntsc.ts", "30000/1001", 30000.0 / 1001, 90, 30},   {"film.mkv", "24000/1001", 24000.0 / 1001, 72, 24},
        {"pal.mkv", "25", 25.0, 75, 25},                     {"sixty.mkv", "60000/1001", 60000.0 / 1001, 180, 60},
        {"long_gop.mkv", "30000/1001", 30000.0 / 1001, 300, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = AssetMovie(c.name, c.rate, c.frames, c.gop);
        ASSERT_FALSE(path.empty());
        auto asset = MediaAsset::createWithPath(path);
        ASSERT_TRUE(asset->load()) << asset->error();
        const auto video = asset->tracksWithMediaType(MediaType::Video);
        ASSERT_EQ(video.size(), 1u);
        EXPECT_NEAR(video[0]->nominalFrameRate, c.fps, 1e-3);
        const MediaTime step = video[0]->minFrameDuration;
        ASSERT_TRUE(step.isNumeric());
        EXPECT_NEAR(step.seconds() * c.fps, 1.0, 1e-5) << step.value << "/" << step.timescale;
    }
}
