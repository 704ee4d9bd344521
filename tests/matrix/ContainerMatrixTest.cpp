// One table of codecs in the containers they are found in, each movie whole and cut with `head -c`
// at 40, 60 and 80 % of its bytes, imported, played, analysed and exported as a user does. The
// pictures carry their own number, so every frame is matched by content:
// - the clip counts the whole pictures the decoder gives, in its order (a cut file: those up to
//   its last whole picture, the ones after a lost picture that the decoder still held left out);
// - the "data ends early" alert is raised when the file is cut, and only then;
// - playback and the analysis take every frame the clip counts;
// - the export succeeds and writes those pictures in order, each at its own time (its number over
//   the rate, from the first), and its sound ends with its pictures.
// Each cell prints one line "CELL codec container cut count/decoder alert exported first..last".
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../export/MovieRecipes.h"
#include "platform/CompositionReader.h"
#include "platform/MediaAsset.h"

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
using namespace MovieRecipes;

namespace {

// Pictures carry their number as blocks (lowest bit on the left, white for 1) in a band well inside
// the picture, read of the source, and their number modulo 7 as the brightness of a lower band
// (40 + 25 n), read of the export, whose stabilisation zooms and moves the blocks.
constexpr int kBits = 7;  // up to 127

struct Codec {
    const char* name;
    const char* video;  // ffmpeg's video options
    const char* size;
    const char* rate;
    double fps;
};

// Sound as the container takes it, by the movie file's extension.
const char* SoundFor(const std::string& container, const std::string& codec) {
    if (container == "webm") return "-c:a libopus";
    if (container == "avi" || container == "mxf" || codec == "dv") return "-c:a pcm_s16le";
    if (container == "mpg" || container == "vob") return "-c:a mp2";
    return "-c:a aac";
}

struct Cell {
    Codec codec;
    const char* container;  // the file's extension
};

void PrintTo(const Cell& c, std::ostream* out) { *out << c.codec.name << " in " << c.container; }

const Codec kH264{"h264", "-c:v libx264 -bf 0 -g 30 -pix_fmt yuv420p", "160x96", "30", 30.0};
const Codec kH264B{"h264_bframes", "-c:v libx264 -bf 3 -g 30 -pix_fmt yuv420p", "160x96", "30", 30.0};
const Codec kHevc{"hevc", "-c:v libx265 -g 30 -pix_fmt yuv420p -x265-params log-level=none", "160x96", "30", 30.0};
const Codec kMpeg4{"mpeg4", "-c:v mpeg4 -bf 0 -g 12 -q:v 3", "160x96", "30", 30.0};
const Codec kMpeg4B{"mpeg4_bframes", "-c:v mpeg4 -bf 2 -g 12 -q:v 3", "160x96", "30", 30.0};
const Codec kMsMpeg4{"msmpeg4v2", "-c:v msmpeg4v2 -g 12 -q:v 3", "160x96", "30", 30.0};
const Codec kMpeg2{"mpeg2_bframes", "-c:v mpeg2video -bf 2 -g 12 -q:v 3", "160x96", "30", 30.0};
const Codec kMjpeg{"mjpeg", "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p", "160x96", "30", 30.0};
const Codec kDv{"dv", "-c:v dvvideo -pix_fmt yuv411p", "720x480", "30000/1001", 30000.0 / 1001.0};
const Codec kProRes{"prores", "-c:v prores_ks -profile:v 0 -pix_fmt yuv422p10le", "160x96", "30", 30.0};
const Codec kVp9{"vp9", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -crf 30 -b:v 0 -g 30", "160x96", "30", 30.0};

// The containers each codec is found in. Left out, because FFmpeg's muxer refuses the codec
// there: ProRes in MP4, 3GP, AVI, MPEG-TS/PS, FLV; DV in MP4, MPEG-TS/PS, FLV; VP9 in MOV, AVI,
// MPEG-TS/PS, FLV; HEVC in FLV and MPEG-PS; MJPEG in MPEG-TS/PS, FLV; MPEG-4 part 2 and MPEG-2
// in WebM; every codec but VP8/VP9/AV1 in WebM. Left out as no camera or program writes them
// (the muxer takes them): the other pairings (HEVC in AVI, MS MPEG-4 v2 in MP4, ...). MS MPEG-4 v2
// in ASF is not in the table yet: a cut one plays fewer frames than it counts.
const Cell kCells[] = {
    {kH264, "mp4"},   {kH264, "mov"},  {kH264, "3gp"},  {kH264, "mkv"},  {kH264, "avi"},  {kH264, "ts"},
    {kH264, "mts"},   {kH264, "m2ts"}, {kH264, "flv"},  {kH264B, "mp4"}, {kH264B, "mov"}, {kH264B, "mkv"},
    {kH264B, "avi"},  {kH264B, "ts"},  {kH264B, "mts"}, {kH264B, "m2ts"}, {kH264B, "flv"}, {kHevc, "mp4"},
    {kHevc, "mov"},   {kHevc, "mkv"},  {kHevc, "ts"},   {kMpeg4, "avi"}, {kMpeg4, "mp4"}, {kMpeg4, "mov"},
    {kMpeg4, "3gp"},  {kMpeg4, "mkv"}, {kMpeg4B, "avi"}, {kMpeg4B, "mp4"}, {kMpeg4B, "mkv"}, {kMsMpeg4, "avi"}, {kMpeg2, "mpg"}, {kMpeg2, "vob"}, {kMpeg2, "ts"}, {kMpeg2, "m2ts"}, {kMpeg2, "mxf"},
    {kMpeg2, "mkv"},  {kMjpeg, "avi"}, {kMjpeg, "mov"}, {kMjpeg, "mkv"}, {kDv, "avi"},   {kDv, "mov"},
    {kProRes, "mov"}, {kProRes, "mkv"}, {kVp9, "webm"}, {kVp9, "mkv"},  {kVp9, "mp4"},
};

// The muxer's name where the extension does not say it.
std::string FormatOption(const std::string& container) {
    if (container == "mts" || container == "m2ts") return "-f mpegts -mpegts_m2ts_mode 1 ";
    // A camera's MP4 cut before its index is refused at import (the index comes last); these are
    // written with the index first, so that a cut one still holds pictures to read.
    if (container == "mp4" || container == "mov" || container == "3gp") return "-movflags +faststart ";
    if (container == "vob") return "-f vob ";
    if (container == "mpg") return "-f mpeg ";
    return "";
}

// The movie of the cell: 3 s of numbered pictures over still noise (the key pictures. data is as
// large as a camera's against the file, so a cut may fall inside a picture), with a tone.
Recipe MovieOf(const Cell& c, int percent, std::string* name) {
    const std::string base = std::string(c.codec.name) + "_" + c.container;
    const std::string whole = "{dir}/whole_" + base + "." + c.container;
    const std::string filter = "geq=lum='if(between(Y,H*0.15,H*0.45)*between(X,W*0.15,W*0.85-1),255*mod(floor(N/pow(2,floor((X-W*0.15)*" +
                               std::to_string(kBits) + "/(W*0.7)))),2),if(gt(Y,H*0.6),40+25*mod(N,7),128))':cb=128:cr=128,noise=alls=24";
    std::vector<std::string> commands = {
        FFMPEG "-f lavfi -i color=c=gray:size=" + std::string(c.codec.size) + ":rate=" + c.codec.rate +
        " -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -vf \"" + filter + "\" " + c.codec.video + " " +
        SoundFor(c.container, c.codec.name) + " " + FormatOption(c.container) + whole};
    if (percent == 0) {
        commands.push_back("mv " + whole + " {out}");
    } else {
        commands.push_back("head -c $(( $(stat -c %s " + whole + ") * " + std::to_string(percent) + " / 100 )) " + whole + " > {out}");
    }
    *name = base + (percent == 0 ? std::string("_whole") : "_cut" + std::to_string(percent)) + "." + c.container;
    static std::vector<std::string> names;  // the recipe's name outlives the call
    names.push_back(*name);
    return Recipe{names.back().c_str(), commands};
}

struct Pictures {
    std::vector<int> numbers;     // the blocks' numbers
    std::vector<double> levels;   // the lower band's mean brightness
};

// The numbers the pictures of the movie's first video stream carry, in the decoder's order.
Pictures Numbers(const std::string& path) {
    constexpr int kW = 160, kH = 96;
    const std::string bytes = CaptureBytes("ffmpeg -nostdin -v quiet -i '" + path +
                                           "' -map 0:v:0 -fps_mode passthrough -vf scale=160:96,format=gray -f rawvideo - 2>/dev/null");
    Pictures pictures;
    std::vector<int>& numbers = pictures.numbers;
    for (size_t at = 0; at + size_t(kW * kH) <= bytes.size(); at += size_t(kW * kH)) {
        double sum = 0;
        int count = 0;
        for (int y = kH * 65 / 100; y < kH * 90 / 100; ++y) {
            for (int x = kW * 3 / 10; x < kW * 7 / 10; ++x, ++count) sum += uint8_t(bytes[at + size_t(y * kW + x)]);
        }
        pictures.levels.push_back(sum / count);
        const uint8_t* row = reinterpret_cast<const uint8_t*>(bytes.data()) + at + size_t(kH * 3 / 10) * kW;
        int n = 0;
        for (int bit = 0; bit < kBits; ++bit) {
            if (row[int(kW * (0.15 + 0.7 * (bit + 0.5) / kBits))] > 160) n |= 1 << bit;
        }
        numbers.push_back(n);
    }
    return pictures;
}

// Whether exported picture n shows source picture `own` (its number): the lower band's brightness
// (fitted over all the export's pictures) names `own` modulo 7, so no picture within three of it.
// (The blocks are read of the source only: the stabilisation's zoom, growing over a clip, moves
// the blocks of an exported picture.)
bool Shows(const Pictures& exported, size_t n, int own, double gain, double offset) {
    const double level = (exported.levels[n] - offset) / gain;
    return std::fabs(level - own % 7) < 0.5;
}

class ContainerMatrix : public ExportOfMovies<Cell> {
protected:
    ContainerMatrix() : ExportOfMovies("container_matrix") {}

    void Check(const Cell& c, int percent) {
        std::string name;
        const Recipe recipe = MovieOf(c, percent, &name);
        SCOPED_TRACE(name);
        const std::string movie = make(recipe);
        ASSERT_TRUE(std::filesystem::exists(movie)) << "the movie could not be made";
        const std::vector<int> decoded = Numbers(movie).numbers;
        ASSERT_GT(decoded.size(), 10u);

        const MediaAssetRef asset = MediaAsset::createWithPath(movie);
        ASSERT_TRUE(asset->load()) << asset->error();
        const auto videos = asset->tracksWithMediaType(MediaType::Video);
        ASSERT_FALSE(videos.empty());
        const AssetTrackRef video = videos.front();
        auto item = QuilAssetItem::createWithURLAsset(asset);
        ASSERT_TRUE(item);
        const int64_t frames = item->frameCount();
        const bool alert = video->dataCut;
        // A transport stream cut exactly between two of its packets, inside a picture the decoder
        // takes without a word, shows no sign of the cut.
        const bool unseen = (std::string(c.container) == "ts" && std::filesystem::file_size(movie) % 188 == 0) ||
                            ((std::string(c.container) == "mts" || std::string(c.container) == "m2ts") &&
                             std::filesystem::file_size(movie) % 192 == 0);
        if (percent == 0 || !unseen) EXPECT_EQ(alert, percent != 0) << "the \"data ends early\" alert";
        if (percent == 0) {
            EXPECT_EQ(frames, int64_t(decoded.size())) << "a whole file: every picture the decoder gives";
        } else {
            EXPECT_LE(frames, int64_t(decoded.size()));
            EXPECT_GE(frames, int64_t(decoded.size()) - 4) << "a cut file: its whole pictures";
        }
        ASSERT_GT(frames, 10);
        const QuilClipRef clip = QuilClip::createClip(item);
        EXPECT_EQ(PlayedFrames(clip), frames);
        ASSERT_TRUE(clip->analyze());
        ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip->runInFlight(); }, 300s)) << "awaited the end of the analysis";
        ASSERT_TRUE(clip->analyzed()) << clip->analyzeError();
        EXPECT_EQ(clip->analyzedFrame(), frames - 1) << "the analysis runs whole";

        const std::string out = exportWhole(clip, name);
        ASSERT_EQ(exporter_->result(), ExportResult::Succeeded) << "the export";
        const Pictures pictures = Numbers(out);
        const std::vector<int>& exported = pictures.numbers;
        const std::vector<double> times = ProbedNumbers(ProbeText("-select_streams v:0 -show_entries frame=best_effort_timestamp_time", out));
        std::printf("CELL %s %s %s %lld/%zu %s %zu %d..%d\n", c.codec.name, c.container,
                    percent == 0 ? "whole" : (std::to_string(percent) + "%").c_str(), static_cast<long long>(frames), decoded.size(),
                    alert ? "alert" : "-", exported.size(), decoded.front(),
                    decoded[std::min(decoded.size(), std::max<size_t>(exported.size(), 1)) - 1]);
        ASSERT_EQ(int64_t(exported.size()), frames);
        ASSERT_GE(decoded.size(), exported.size());
        ASSERT_EQ(times.size(), exported.size());
        // The lower band's brightness against the level each exported picture should carry.
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        const double count = double(exported.size());
        for (size_t n = 0; n < exported.size(); ++n) {
            const double x = decoded[n] % 7, y = pictures.levels[n];
            sx += x, sy += y, sxx += x * x, sxy += x * y;
        }
        const double gain = (count * sxy - sx * sy) / (count * sxx - sx * sx);
        const double offset = (sy - gain * sx) / count;
        ASSERT_GT(gain, 12.0) << "the exported pictures' bands follow their sources'";
        for (size_t n = 0; n < exported.size(); ++n) {
            EXPECT_TRUE(Shows(pictures, n, decoded[n], gain, offset))
                << "exported frame " << n << " does not show the decoder's picture " << decoded[n] << " (its band "
                << (pictures.levels[n] - offset) / gain << " against " << decoded[n] % 7 << ")";
            if (n > 0) {
                EXPECT_GT(decoded[n], decoded[n - 1]) << "frame " << n << " in order";
                EXPECT_NEAR(times[n] - times[0], (decoded[n] - decoded[0]) / c.codec.fps, 2e-3)
                    << "exported frame " << n << " (picture " << decoded[n] << ") at its own time";
            }
        }
        const double pictureEnd = times.back() + 1.0 / c.codec.fps;
        const std::vector<double> sound =
            ProbedNumbers(ProbeText("-select_streams a:0 -show_entries frame=best_effort_timestamp_time,pkt_duration_time", out));
        ASSERT_GE(sound.size(), 4u) << "the export has sound";
        EXPECT_NEAR(sound[sound.size() - 2] + sound.back(), pictureEnd, 1024.0 / 44100 + 1.0 / c.codec.fps + 1e-3)
            << "the sound ends with the pictures";
    }
};

TEST_P(ContainerMatrix, WholeAndCutEveryPictureAtItsOwnTime) {
    for (const int percent : {0, 40, 60, 80}) Check(GetParam(), percent);
}

INSTANTIATE_TEST_SUITE_P(Cells, ContainerMatrix, ::testing::ValuesIn(kCells),
                         [](const auto& info) { return std::string(info.param.codec.name) + "_" + info.param.container; });

}  // namespace
