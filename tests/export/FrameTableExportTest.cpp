// Movies made as cameras and phones write them keep every frame at its own time through import,
// analysis and export: the clip counts the frames the decoder delivers, each exported frame
// lies within 1 ms of its source frame's time (from the movie's start), the sound keeps its
// length, and a trimmed export holds exactly the source frames whose times lie in the range.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "MovieRecipes.h"
#include "export/QuilExporter.h"
#include "model/QuilEngineBridge.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "platform/Dispatch.h"
#include "platform/ImageGenerator.h"
#include "platform/Player.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace MovieRecipes;

namespace {

struct CameraMovie : Recipe {
    double trimStart = 0, trimEnd = 0;  // seconds; 0, 0: the whole clip
};

#define PICTURE "-f lavfi -i testsrc2=size=160x96:rate=30 "
#define SOUND "-f lavfi -i sine=frequency=440:sample_rate=48000 "
#define PHONE_SOUND "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=5.2 "
// Frame times in a 90 kHz clock, as phones write them.
#define PHONE_CLOCK "-fps_mode passthrough -enc_time_base 1/90000 -video_track_timescale 90000 "
// A phone's clip whose first frame lasts 0.1756 s, then a frame every 1/30 s.
#define PHONE_PICTURE "-f lavfi -i testsrc2=size=160x96:rate=30:duration=5 "
#define FIRST_LONG FFMPEG PHONE_PICTURE PHONE_SOUND "-vf \"settb=1/90000,setpts='if(eq(N,0),0,15804+3000*(N-1))'\" " PHONE_CLOCK
// A camera that dropped frames: one step of 0.1756 s at frame 75.
#define MID_STEP FFMPEG PHONE_PICTURE PHONE_SOUND "-vf \"settb=1/90000,setpts='3000*N+if(gte(N,75),12804,0)'\" " PHONE_CLOCK

const CameraMovie kMovies[] = {
    {"first_long.mp4", {FIRST_LONG "-c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac {out}"}},
    {"first_long_trimmed.mp4", {FIRST_LONG "-c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac {out}"}, 2.0, 4.01},
    {"mid_step.mp4", {MID_STEP "-c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac {out}"}},
    {"mid_step_trimmed.mov", {MID_STEP "-c:v prores_ks -c:a aac {out}"}, 2.4, 3.0},
    // An edit list starts the pictures 0.2 s after the sound.
    {"late_pictures.mp4",
     {FFMPEG PICTURE "-t 2 -c:v libx264 -pix_fmt yuv420p {dir}/pictures.mp4",
      FFMPEG "-itsoffset 0.2 -i {dir}/pictures.mp4 " SOUND "-t 2.2 -map 0:v -map 1:a -c:v copy -c:a aac {out}"}},
    // An empty video chunk (a dropped frame) at 0.033 s.
    {"empty_chunk.avi", {FFMPEG PICTURE SOUND "-t 2 -c:v msmpeg4v2 -c:a mp3 {out}"}},
    // Frames 40-44 dropped by a capture that keeps the rate: empty chunks in the middle.
    {"empty_chunks_middle.avi",
     {FFMPEG PICTURE SOUND "-t 3 -vf \"select='not(between(n,40,44))'\" -fps_mode passthrough -c:v mpeg4 -c:a mp3 {out}"}},
    // A Matroska copy cut inside its last frames.
    {"cut.mkv",
     {FFMPEG PICTURE SOUND "-t 3 -c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac {dir}/whole.mkv",
      "head -c $(( $(stat -c %s {dir}/whole.mkv) * 995 / 1000 )) {dir}/whole.mkv > {out}"}},
    {"b_frames_2997.mp4", {FFMPEG PICTURE SOUND "-t 2 -r 30000/1001 -c:v libx264 -bf 2 -pix_fmt yuv420p -c:a aac {out}"}},
    {"from_10s.ts", {FFMPEG PICTURE SOUND "-t 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -output_ts_offset 10 {out}"}},
};

// Decoded frames' times from the movie's start, and the sound's length.
struct ProbedTiming {
    std::vector<double> frames;
    double sound = 0;
};

ProbedTiming ProbedTimingOf(const std::string& path) {
    ProbedTiming t;
    const std::vector<double> start = ProbedNumbers(ProbeText("-show_entries format=start_time", path));
    const double origin = start.empty() ? 0.0 : start[0];
    for (double f : ProbedNumbers(ProbeText("-select_streams v:0 -show_entries frame=best_effort_timestamp_time", path))) t.frames.push_back(f - origin);
    // The sound from its first decoded frame (not before the movie's start) to its last one's end.
    const std::vector<double> sound = ProbedNumbers(ProbeText("-select_streams a:0 -show_entries frame=best_effort_timestamp_time,pkt_duration_time", path));
    if (sound.size() >= 4) t.sound = sound[sound.size() - 2] + sound.back() - std::max(sound[0], origin);
    return t;
}

class FrameTable : public MovieRecipes::ExportOfMovies<CameraMovie> {
protected:
    FrameTable() : ExportOfMovies("frame_table") {}
};

TEST_P(FrameTable, EveryFrameKeepsItsTimeAndTheSoundItsLength) {
    const CameraMovie& m = GetParam();
    const std::string movie = make(m);
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    const ProbedTiming source = ProbedTimingOf(movie);
    ASSERT_GT(source.frames.size(), 10u);
    const int counted = CountedFrames(movie);
    ASSERT_GT(counted, 0);

    auto item = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(movie));
    auto clip = QuilClip::createClip(item);
    EXPECT_EQ(item->frameCount(), int64_t(counted));
    if (m.trimEnd > 0) {
        clip->setStartTime(clip->secondsToTime(m.trimStart));
        clip->setEndTime(clip->secondsToTime(m.trimEnd));
    }
    ASSERT_TRUE(clip->analyze());
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip->runInFlight(); }, 120s));
    ASSERT_TRUE(clip->analyzed()) << clip->analyzeError();

    // The source frames within the clip's range, from its start; with a trim, the frames
    // shown from the range's start to its end.
    const MediaTimeRange range = clip->timeRange();
    const double from = range.start.seconds(), to = range.end().seconds();
    std::vector<double> expected;
    for (double t : source.frames) {
        if (t >= from - 1e-6 && t < to - 1e-6) expected.push_back(t - from);
    }
    if (m.trimEnd <= 0) {
        EXPECT_EQ(int64_t(expected.size()), int64_t(counted)) << "the whole clip holds every frame";
    } else {
        // Exactly the frames whose times lie in the trimmed range.
        std::vector<double> inTrim;
        for (double t : source.frames) {
            if (t >= m.trimStart - 1e-6 && t < m.trimEnd - 1e-6) inTrim.push_back(t - from);
        }
        EXPECT_EQ(expected, inTrim);
    }

    exporter_->setExportResolutionName("160x96");
    const std::string out = (fs::path(folder_) / (std::string(m.name) + ".out.mp4")).string();
    clip->setOutputURL(out);
    ASSERT_TRUE(exporter_->exportClip(clip));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return exporter_->exportDone(); }, 120s));
    ASSERT_EQ(exporter_->result(), ExportResult::Succeeded) << exporter_->errorText();

    const ProbedTiming exported = ProbedTimingOf(out);
    ASSERT_EQ(exported.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(exported.frames[i], expected[i], 1e-3) << "frame " << i;
    // The sound of the same span, within one audio frame.
    const double length = std::min(to - from, source.sound - from);
    EXPECT_NEAR(exported.sound, length, 1152.0 / 44100) << "the sound";
}

// A movie's clip on the window's transport and player, as the preview pane holds them.
struct Transported {
    explicit Transported(const std::string& movie)
        : item(QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(movie))),
          clip(QuilClip::createClip(item)),
          pool(QuilMediaPool::create()),
          player(CompositionPlayer::create()),
          transport(TransportObject::create(player)) {
        transport->setMediaPool(pool);
        transport->setClip(clip);
    }
    ~Transported() { transport->setClip(nullptr); }
    Transported(const Transported&) = delete;
    Transported& operator=(const Transported&) = delete;

    decltype(QuilAssetItem::createWithURLAsset(nullptr)) item;
    decltype(QuilClip::createClip(nullptr)) clip;
    decltype(QuilMediaPool::create()) pool;
    decltype(CompositionPlayer::create()) player;
    decltype(TransportObject::create(nullptr)) transport;
};

// Stepping the play head goes from frame to frame of the movie, across a long first frame and a
// dropped-frame gap alike: the n-th step lands on frame n's time.
TEST_P(FrameTable, StepsLandOnEachFrame) {
    const CameraMovie& m = GetParam();
    if (m.trimEnd > 0) GTEST_SKIP() << "the whole clip is stepped";
    const std::string movie = make(m);
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    Transported t(movie);
    ASSERT_EQ(t.player->status(), PlayerStatus::ReadyToPlay);
    const auto& [item, clip, pool, player, transport] = t;
    const int64_t steps = std::min<int64_t>(item->frameCount() - 1, 80);
    for (int64_t n = 1; n <= steps; ++n) {
        player->stepByCount(1);
        const double expected = clip->frameToSeconds(n) - clip->timeRange().start.seconds();
        ASSERT_TRUE(MainQueuePumpUntil([&] { return std::fabs(player->currentTime().seconds() - expected) < 1e-4; }, kHangGuard))
            << "step " << n << " to " << expected << " s stopped at " << player->currentTime().seconds() << " s";
    }
}

// Steps pressed faster than the frames decode each count, redraws among them or not: the play
// head and the time the transport shows end on frame n after n steps.
TEST_P(FrameTable, RapidStepsEachCount) {
    const CameraMovie& m = GetParam();
    if (m.trimEnd > 0) GTEST_SKIP() << "the whole clip is stepped";
    const std::string movie = make(m);
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    Transported t(movie);
    ASSERT_EQ(t.player->status(), PlayerStatus::ReadyToPlay);
    const auto& [item, clip, pool, player, transport] = t;
    const int64_t steps = std::min<int64_t>(item->frameCount() - 2, 60);
    const double start = clip->timeRange().start.seconds();
    for (const bool redraws : {false, true}) {
        transport->rtz();
        // Where the play head rests at the start: the frame the steps count from.
        ASSERT_TRUE(MainQueuePumpUntil([&] { return transport->timeSec() == static_cast<float>(player->currentTime().seconds()); }, kHangGuard))
            << "the shown time at the player's after going to the start";
        const int64_t first = clip->frameAtPlayhead(player->currentTime().seconds());
        for (int64_t n = 1; n <= steps; ++n) {
            transport->stepForward();
            if (redraws && n % 3 == 0) transport->forceFrameRedraw();
            MainQueuePump();  // what the player posted so far, as an event loop between presses
        }
        const double expected = clip->frameToSeconds(first + steps) - start;
        ASSERT_TRUE(MainQueuePumpUntil([&] { return std::fabs(transport->timeSec() - expected) < 1e-3; }, kHangGuard))
            << (redraws ? "with" : "without") << " redraws: " << steps << " steps from frame " << first << " to " << expected
            << " s show " << transport->timeSec() << " s, the player at " << player->currentTime().seconds() << " s";
        EXPECT_NEAR(player->currentTime().seconds(), expected, 1e-4) << (redraws ? "with" : "without") << " redraws";
    }
}

// The timeline's thumbnails show a picture for every time of the clip, up to its end.
TEST_P(FrameTable, ThumbnailsShowAPictureUpToTheEnd) {
    const CameraMovie& m = GetParam();
    if (m.trimEnd > 0) GTEST_SKIP() << "the whole clip is looked at";
    const std::string movie = make(m);
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    auto item = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(movie));
    auto clip = QuilClip::createClip(item);
    const double end = clip->timeRange().end().seconds();
    std::vector<MediaTime> times;
    for (int i = 0; i <= 20; ++i) times.push_back(MediaTime::makeWithSeconds(end * i / 20.0 - (i == 20 ? 1e-3 : 0.0), 90000));
    std::vector<std::pair<QImage, std::string>> results;
    auto generator = item->thumbsImageGenerator({64, 48});
    ASSERT_TRUE(generator);
    generator->generateImagesAsynchronously(times, [&](const MediaTime&, const QImage& image, const MediaTime&, ImageGeneratorResult result,
                                                       const std::string& error) {
        results.emplace_back(result == ImageGeneratorResult::Succeeded ? image : QImage(), error);
    });
    ASSERT_TRUE(MainQueuePumpUntil([&] { return results.size() == times.size(); }, kHangGuard));
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_FALSE(results[i].first.isNull()) << "at " << times[i].seconds() << " s: " << results[i].second;
        EXPECT_EQ(results[i].second, "") << "at " << times[i].seconds() << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(Movies, FrameTable, ::testing::ValuesIn(kMovies), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return n;
});

}  // namespace
