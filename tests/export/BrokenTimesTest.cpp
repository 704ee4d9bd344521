// Movies whose container times break as people's files do: two camcorder recordings joined byte
// for byte (times running on, restarting or leaping hours ahead), copies that start at 10 s,
// frames with equal or decreasing times. The clip counts every picture the decoder delivers,
// on a timeline that runs on across each break at the stream's step; analysis and export take
// every one of them, each exported frame shows its own source picture at its own time, and the
// sound spans the pictures. An intact file raises no alert; a copy cut short is said to be cut
// and ends, sound and all, with its last picture that decodes. Stills come from anywhere on the
// continued timeline.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "MovieRecipes.h"
#include "export/QuilExporter.h"
#include "model/QuilEngineBridge.h"
#include "platform/Dispatch.h"
#include "platform/AssetReader.h"
#include "platform/MediaAsset.h"
#include "platform/PixelFormat.h"

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace MovieRecipes;

namespace {

struct BrokenMovie : Recipe {
    int frames;  // the pictures the decoder delivers, one every 1/30 s on the continued timeline
    bool cut = false;  // the file ends early: as many pictures as decode of it, said to be cut
};

// Each picture's brightness tells its number modulo 7, whatever the stabilisation makes of it; the
// sound clicks 1 s after each recording's first picture.
#define CAMERA                                                                                                              \
    "-f lavfi -i testsrc2=size=160x96:rate=30 "                                                                              \
    "-f lavfi -i \"aevalsrc='0.2*sin(2*PI*440*t)+0.7*sin(2*PI*1000*t)*between(t,1,1.05)':s=48000\" -t 3 "                     \
    "-vf \"format=yuv420p,geq=lum='lum(X,Y)/4+30*mod(N,7)':cb='cb(X,Y)':cr='cr(X,Y)'\" "
#define CAMERA_TS FFMPEG CAMERA "-c:v libx264 -pix_fmt yuv420p -c:a aac -f mpegts "
#define NO_B FFMPEG CAMERA "-c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac "

const BrokenMovie kMovies[] = {
    // Joined with `cat`, as camera's split recordings are: times running on, restarting, leaping.
    {"join_continuous.ts",
     {CAMERA_TS "-output_ts_offset 0 {dir}/c1.ts", CAMERA_TS "-output_ts_offset 3 {dir}/c2.ts", "cat {dir}/c1.ts {dir}/c2.ts > {out}"},
     180},
    {"join_restart.ts",
     {CAMERA_TS "-output_ts_offset 10 {dir}/r1.ts", CAMERA_TS "-output_ts_offset 0 {dir}/r2.ts", "cat {dir}/r1.ts {dir}/r2.ts > {out}"},
     180},
    {"join_same.ts", {CAMERA_TS "-output_ts_offset 0 {dir}/s1.ts", "cat {dir}/s1.ts {dir}/s1.ts > {out}"}, 180},
    {"join_leap.ts",
     {CAMERA_TS "-output_ts_offset 10 {dir}/l1.ts", CAMERA_TS "-output_ts_offset 50000 {dir}/l2.ts", "cat {dir}/l1.ts {dir}/l2.ts > {out}"},
     180},
    // Intact copies whose times start at 10 s.
    {"from_10s.mkv", {NO_B "-output_ts_offset 10 {out}"}, 90},
    {"from_10s.webm",
     {FFMPEG CAMERA "-c:v libvpx -deadline realtime -cpu-used 8 -b:v 300k -c:a libopus -output_ts_offset 10 {out}"},
     90},
    // Blocks with the time of the one before, or earlier.
    {"equal_times.mkv",
     {NO_B "{dir}/e.mkv", FFMPEG "-i {dir}/e.mkv -c copy -bsf:v \"setts=pts='if(eq(N,45),PREV_INPTS,PTS)':dts='if(eq(N,45),PREV_INDTS,DTS)'\" {out}"},
     90},
    {"decreasing_times.mkv",
     {NO_B "{dir}/d.mkv", FFMPEG "-i {dir}/d.mkv -c copy -bsf:v \"setts=pts='if(eq(N,45),PTS-100,PTS)':dts='DTS-200'\" {out}"}, 90},
    // The last sample's step in the sample table is 0: it shares its time with the one before.
    {"zero_last_step.mp4",
     {NO_B "{dir}/z.mp4", FFMPEG "-i {dir}/z.mp4 -c copy -bsf:v \"setts=ts='if(eq(N,89),PREV_INPTS,PTS)'\" {dir}/z1.mp4",
      "python3 -c \"import sys,struct; d=bytearray(open(sys.argv[1],'rb').read()); i=d.find(b'stts'); n=struct.unpack('>I',d[i+8:i+12])[0]; "
      "e=[i+12+8*k for k in range(n) if struct.unpack('>I',d[i+16+8*k:i+20+8*k])[0]==1]; assert e; d[e[0]+4:e[0]+8]=b'\\0\\0\\0\\0'; "
      "open(sys.argv[2],'wb').write(d)\" {dir}/z1.mp4 {out}"},
     90},
    // An edit with a pause: the media's first 1.8 s, an empty edit of 1 s, the rest (the edit
    // list of every track rewritten, as an editor saves a gap). The decoder fills the pause with
    // the media's first second, so its 120 pictures run on without a break.
    {"empty_edit_in_middle.mp4", {NO_B "{dir}/g.mp4", "python3 - {dir}/g.mp4 {out} <<'EOF'\n" kGapInEditList "EOF"}, 120},
    // Copies cut short with `head -c`: a camera's AVI, a phone's MP4 with its index in front.
    {"cut_60.avi",
     {FFMPEG CAMERA "-c:v mjpeg -q:v 3 -c:a pcm_s16le {dir}/cam.avi", "head -c $(( $(stat -c %s {dir}/cam.avi) * 60 / 100 )) {dir}/cam.avi > {out}"},
     0, true},
    {"cut_60.mp4",
     {NO_B "-movflags +faststart {dir}/phone.mp4", "head -c $(( $(stat -c %s {dir}/phone.mp4) * 60 / 100 )) {dir}/phone.mp4 > {out}"},
     0, true},
    {"cut_70.mp4",
     {NO_B "-movflags +faststart {dir}/phone.mp4", "head -c $(( $(stat -c %s {dir}/phone.mp4) * 70 / 100 )) {dir}/phone.mp4 > {out}"},
     0, true},
};

// The times of the clicks in a movie's sound, from its first picture.
std::vector<double> Clicks(const std::string& path) {
    const std::vector<double> video = ProbedNumbers(ProbeText("-select_streams v:0 -show_entries stream=start_time", path));
    const std::vector<double> audio = ProbedNumbers(ProbeText("-select_streams a:0 -show_entries stream=start_time", path));
    const std::string bytes = CaptureBytes("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:0 -ac 1 -ar 48000 -f f32le - 2>/dev/null");
    std::vector<double> clicks;
    if (video.empty() || audio.empty()) return clicks;
    int64_t last = -48000;
    for (size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
        float x = 0;
        std::memcpy(&x, bytes.data() + i, sizeof(x));
        const int64_t n = int64_t(i / sizeof(float));
        if (std::fabs(x) > 0.5f && n - last > 24000) clicks.push_back(audio[0] + double(n) / 48000 - video[0]);
        if (std::fabs(x) > 0.5f) last = n;
    }
    return clicks;
}

class BrokenTimes : public MovieRecipes::ExportOfMovies<BrokenMovie> {
protected:
    BrokenTimes() : ExportOfMovies("broken_times") {}
};

TEST_P(BrokenTimes, EveryPictureRunsOnAtItsStepThroughAnalysisAndExport) {
    const BrokenMovie& m = GetParam();
    const std::string movie = make(m);
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    const int counted = CountedFrames(movie);
    ASSERT_GT(counted, 0);
    if (!m.cut) {
        ASSERT_EQ(counted, m.frames) << "the recipe's pictures, as the decoder counts them";
    }

    const MediaAssetRef asset = MediaAsset::createWithPath(movie);
    ASSERT_TRUE(asset->load()) << asset->error();
    const AssetTrackRef video = asset->tracksWithMediaType(MediaType::Video).front();
    EXPECT_EQ(video->dataCut, m.cut) << "an alert on a cut file, none on an intact one";
    // Every picture the decoder delivers; of a cut file, every whole one (the decoder also
    // delivers the picture the data ends inside, as far as it goes).
    const int frames = int(video->frameTicks.size());
    if (m.cut) {
        ASSERT_GE(frames, counted - 1);
        ASSERT_LE(frames, counted);
    } else {
        ASSERT_EQ(frames, counted);
    }
    // (The pictures may start after the sound: times count from the first picture.)
    const double first = video->frameTime(0).seconds();
    for (int n = 0; n < frames; ++n) ASSERT_NEAR(video->frameTime(n).seconds() - first, n / 30.0, 1e-3) << "frame " << n;
    EXPECT_NEAR(video->timeRange.duration.seconds() - first, frames / 30.0, 2e-3) << "(within a tick of a millisecond clock)";

    auto item = QuilAssetItem::createWithURLAsset(asset);
    auto clip = QuilClip::createClip(item);
    EXPECT_EQ(item->frameCount(), frames);
    // The stream's rate, whatever steps the container's times broke with; pictures that start with
    // the movie lie on its grid, so the window counts them (and writes their time codes) by it.
    EXPECT_NEAR(item->frameRate(), 30.0, 1e-4);
    if (first == 0) {
        EXPECT_FALSE(item->followsFrameTable()) << "a frame off the rate's grid";
    }
    ASSERT_TRUE(clip->analyze());
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip->runInFlight(); }, 120s)) << "awaited the end of the analysis";
    ASSERT_TRUE(clip->analyzed()) << clip->analyzeError();

    const std::string out = exportWhole(clip, m.name);
    ASSERT_FALSE(HasFailure()) << "the export";

    // Every frame at its time on the continued timeline, showing its own source picture.
    const std::vector<double> times = ProbedNumbers(ProbeText("-select_streams v:0 -show_entries frame=best_effort_timestamp_time", out));
    ASSERT_EQ(int(times.size()), frames);
    for (int n = 0; n < frames; ++n) EXPECT_NEAR(times[size_t(n)] - times[0], n / 30.0, 1e-3) << "frame " << n;
    const std::vector<double> source = Brightness(movie);
    const std::vector<double> exported = Brightness(out);
    ASSERT_EQ(int(source.size()), counted);
    ASSERT_EQ(int(exported.size()), frames);
    ExpectEachShowsItsOwnSource(source, exported, frames);
    // The sound spans the pictures, within one audio frame.
    const std::vector<double> sound =
        ProbedNumbers(ProbeText("-select_streams a:0 -show_entries frame=best_effort_timestamp_time,pkt_duration_time", out));
    ASSERT_GE(sound.size(), 4u);
    EXPECT_NEAR(sound[sound.size() - 2] + sound.back() - sound[0], frames / 30.0, 1024.0 / 44100 + 1e-3) << "the sound's length";
    // In step with the pictures across each join: each recording's click 1 s after its first
    // picture, every 3 s on the continued timeline.
    std::vector<double> expected;
    for (double t = 1.0; t + 0.05 < frames / 30.0; t += 3.0) expected.push_back(t);
    const std::vector<double> clicks = Clicks(out);
    ASSERT_EQ(clicks.size(), expected.size()) << "the clicks heard: " << ::testing::PrintToString(clicks);
    for (size_t i = 0; i < clicks.size(); ++i) EXPECT_NEAR(clicks[i], expected[i], 1024.0 / 44100) << "click " << i;
}

// Stills asked for in any order, back and forth across the breaks, show the picture of the
// frame at that time on the continued timeline.
TEST_P(BrokenTimes, StillsBackAndForthShowEachTimesOwnPicture) {
    const BrokenMovie& m = GetParam();
    const std::string movie = make(m);
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    const MediaAssetRef asset = MediaAsset::createWithPath(movie);
    ASSERT_TRUE(asset->load()) << asset->error();
    const AssetTrackRef video = asset->tracksWithMediaType(MediaType::Video).front();
    const int frames = int(video->frameTicks.size());
    ASSERT_GT(frames, 30);
    const std::vector<double> source = Brightness(movie);
    ASSERT_GE(int(source.size()), frames);
    OutputSettings settings;
    settings.pixelFormat = PixelFormat::Grey8;
    std::string error;
    const auto seeker = AssetFrameSeeker::create(asset, video, settings, &error);
    ASSERT_TRUE(seeker) << error;
    for (const int n : {0, frames - 1, frames / 2, 1, frames / 2 + 1, frames / 4, 3 * frames / 4, frames / 2 - 1, 89, 90, 45, 44}) {
        if (n >= frames) continue;
        SCOPED_TRACE("frame " + std::to_string(n));
        const SampleBufferRef still = seeker->copyFrameAtTime(video->frameTime(n), 0.0, &error);
        ASSERT_TRUE(still && still->imageBuffer) << error;
        EXPECT_NEAR(still->presentationTime.seconds(), video->frameTime(n).seconds(), 1e-4);
        // The middle of the picture, as the source's brightness is measured.
        const PixelBuffer& image = *still->imageBuffer;
        double sum = 0;
        int count = 0;
        for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y) {
            for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x, ++count) sum += image.baseAddress()[size_t(y) * image.bytesPerRow() + size_t(x)];
        }
        const double mean = sum / count;
        for (int k = std::max(0, n - 3); k <= std::min(frames - 1, n + 3); ++k) {
            if (k != n) {
                EXPECT_LT(std::fabs(mean - source[size_t(n)]), std::fabs(mean - source[size_t(k)])) << "against source frame " << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Movies, BrokenTimes, ::testing::ValuesIn(kMovies), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return n;
});

// Raw streams, whose pictures carry no time (raw H.264, a transport stream whose packets lost
// theirs) or no stated length (raw MJPEG, timed by its demuxer), play at their stream's rate: the
// clip holds every picture the decoder delivers, the n-th at n steps, and the export writes each
// at that time.
struct UntimedStream : Recipe {
    double rate;        // the stream's own, or the demuxer's when it states none
    bool packetTimes;   // the demuxer gives each picture a time
};

#define PICTURES                                                                                  \
    FFMPEG "-f lavfi -i testsrc2=size=160x96:rate=30 -t 2 "                                         \
           "-vf \"format=yuv420p,geq=lum='lum(X,Y)/4+30*mod(N,7)':cb='cb(X,Y)':cr='cr(X,Y)'\" "

const UntimedStream kUntimed[] = {
    {{"raw.h264", {PICTURES "-c:v libx264 -bf 0 -pix_fmt yuv420p -f h264 {out}"}}, 30, false},
    {{"raw.mjpeg", {PICTURES "-c:v mjpeg -q:v 3 -f mjpeg {out}"}}, 25, true},
    {{"untimed.ts", {PICTURES "-c:v mpeg4 -q:v 3 -f mpegts {dir}/timed.ts", "python3 - {dir}/timed.ts {out} <<'EOF'\n" kNoPesTimes "EOF"}}, 30, false},
};

class UntimedStreams : public MovieRecipes::ExportOfMovies<UntimedStream> {
protected:
    UntimedStreams() : ExportOfMovies("untimed_streams") {}
};

TEST_P(UntimedStreams, EveryPictureAtItsStepThroughExport) {
    const UntimedStream& m = GetParam();
    const std::string movie = make(m);
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    ASSERT_EQ(ProbeText("-select_streams v:0 -show_entries packet=pts,dts", movie).find_first_of("0123456789") != std::string::npos,
              m.packetTimes)
        << "the recipe's packets carry times, or none";
    const int counted = CountedFrames(movie);
    ASSERT_GT(counted, 30);

    const MediaAssetRef asset = MediaAsset::createWithPath(movie);
    ASSERT_TRUE(asset->load()) << asset->error();
    const AssetTrackRef video = asset->tracksWithMediaType(MediaType::Video).front();
    const int frames = int(video->frameTicks.size());
    ASSERT_EQ(frames, counted);
    for (int n = 0; n < frames; ++n) ASSERT_NEAR(video->frameTime(n).seconds(), n / m.rate, 1e-4) << "frame " << n;
    EXPECT_NEAR(video->timeRange.duration.seconds(), frames / m.rate, 1e-4);

    auto clip = QuilClip::createClip(QuilAssetItem::createWithURLAsset(asset));
    EXPECT_EQ(clip->assetItem()->frameCount(), frames);
    const std::string out = exportWhole(clip, m.name);
    ASSERT_FALSE(HasFailure()) << "the export";
    const std::vector<double> times = ProbedNumbers(ProbeText("-select_streams v:0 -show_entries frame=best_effort_timestamp_time", out));
    ASSERT_EQ(int(times.size()), frames);
    for (int n = 0; n < frames; ++n) EXPECT_NEAR(times[size_t(n)] - times[0], n / m.rate, 1e-3) << "frame " << n;
    const std::vector<double> exported = Brightness(out);
    ASSERT_EQ(int(exported.size()), frames);
    ExpectEachShowsItsOwnSource(Brightness(movie), exported, frames);
}

INSTANTIATE_TEST_SUITE_P(Streams, UntimedStreams, ::testing::ValuesIn(kUntimed), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return n;
});

}  // namespace
