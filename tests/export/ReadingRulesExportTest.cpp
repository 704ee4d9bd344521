// The frames a clip counts are the frames every reader delivers, through import, playback,
// analysis and export: an AVI cut short exports every whole picture it counts; a capture whose
// "not coded" frames keep their places exports all of them, each such frame showing the picture
// before it; Matroska block times that repeat or run backwards inside each cluster export at the
// stream's step, the sound as long as the pictures; an MP4 whose edit list presents more than its
// header states exports every frame it counts. A frame that still cannot be delivered fails the
// export as soon as it is reached, naming that frame and why.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MovieRecipes.h"
#include "../support/ReadingRuleMovies.h"
#include "platform/CompositionReader.h"
#include "platform/MediaAsset.h"

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
using namespace MovieRecipes;

namespace {

struct ReadingMovie : Recipe {
    std::vector<int> notCoded;  // frames the decoder gives no picture for
};

std::vector<double> FrameTimes(const std::string& path) {
    return ProbedNumbers(ProbeText("-select_streams v:0 -show_entries frame=best_effort_timestamp_time", path));
}

class ReadingRules : public ExportOfMovies<ReadingMovie> {
protected:
    ReadingRules() : ExportOfMovies("reading_rules") {}

    // Imports the movie as the media pool does and checks its count against its table; the clip.
    QuilClipRef Import(const std::string& movie, int64_t* frames) {
        const MediaAssetRef asset = MediaAsset::createWithPath(movie);
        EXPECT_TRUE(asset->load()) << asset->error();
        const AssetTrackRef video = asset->tracksWithMediaType(MediaType::Video).front();
        *frames = int64_t(video->frameTicks.size());
        auto item = QuilAssetItem::createWithURLAsset(asset);
        EXPECT_EQ(item->frameCount(), *frames);
        EXPECT_NEAR(item->streamLength(), (video->timeRange.start + video->timeRange.duration).seconds(), 1e-6)
            << "the clip's range is its track's";
        return QuilClip::createClip(item);
    }

    void Analyse(const QuilClipRef& clip, int64_t frames) {
        ASSERT_TRUE(clip->analyze());
        ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil([&] { return !clip->runInFlight(); }, 120s)) << "awaited the end of the analysis";
        ASSERT_TRUE(clip->analyzed()) << clip->analyzeError();
        EXPECT_EQ(clip->analyzedFrame(), frames - 1) << "the last frame scanned";
    }
};

// ---- AVIs cut short ----------------------------------------------------------------------------

#define CUT(codec, gop, percent) \
    ReadingMovie { {"cut_" #codec "_g" #gop "_" #percent ".avi", ReadingRuleMovies::CutAvi(#codec, gop, percent)}, {} }

const ReadingMovie kCutAvis[] = {
    CUT(msmpeg4v2, 1, 40), CUT(msmpeg4v2, 1, 60), CUT(msmpeg4v2, 1, 80), CUT(msmpeg4v2, 12, 40),
    CUT(msmpeg4v2, 12, 60), CUT(msmpeg4v2, 12, 80), CUT(mpeg4, 1, 40), CUT(mpeg4, 1, 60),
    CUT(mpeg4, 1, 80), CUT(mpeg4, 12, 40), CUT(mpeg4, 12, 60), CUT(mpeg4, 12, 80),
};

class CutAvis : public ReadingRules {};

// The clip counts every whole picture of the cut file (the decoder also delivers the one its data
// ends inside, damaged); playback, the analysis and the export take each of them, the export
// every one in order and nothing else. (The length the demuxer estimates from the bytes ends before
// the last whole picture: a range of that length left the export short of the clip's count.)
TEST_P(CutAvis, EveryWholePictureIsPlayedAnalysedAndExported) {
    const std::string movie = make(GetParam());
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    const int counted = CountedFrames(movie);
    int64_t frames = 0;
    const QuilClipRef clip = Import(movie, &frames);
    ASSERT_TRUE(frames == counted || frames == counted - 1) << frames << " frames of " << counted << " decoded";
    EXPECT_EQ(PlayedFrames(clip), frames);
    Analyse(clip, frames);
    const std::string out = exportWhole(clip, GetParam().name);
    ASSERT_FALSE(HasFailure()) << "the export";
    const std::vector<double> times = FrameTimes(out);
    ASSERT_EQ(int64_t(times.size()), frames);
    for (int64_t n = 0; n < frames; ++n) EXPECT_NEAR(times[size_t(n)] - times[0], n / 30.0, 1e-3) << "frame " << n;
    ExpectEachShowsItsOwnSource(Brightness(movie), Brightness(out), int(frames));
}

INSTANTIATE_TEST_SUITE_P(Movies, CutAvis, ::testing::ValuesIn(kCutAvis), [](const auto& info) {
    std::string n = info.param.name;
    n = n.substr(0, n.find('.'));
    for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return n;
});

// ---- "not coded" frames ---------------------------------------------------------------------------

const ReadingMovie kNotCoded[] = {
    {{"not_coded_one.avi", ReadingRuleMovies::NotCodedAvi("20", 1, "one")}, {20}},
    {{"not_coded_three.avi", ReadingRuleMovies::NotCodedAvi("20,21,22", 1, "three")}, {20, 21, 22}},
    {{"not_coded_in_gop.avi", ReadingRuleMovies::NotCodedAvi("40", 12, "in_gop")}, {40}},
    {{"not_coded_first.avi", ReadingRuleMovies::NotCodedAvi("0", 1, "first")}, {0}},
    {{"not_coded_last.avi", ReadingRuleMovies::NotCodedAvi("89", 1, "last")}, {89}},
};

class NotCodedFrames : public ReadingRules {};

// A capture with "not coded" frames anywhere imports as a whole file of 90 frames, analyses and
// exports whole: each such frame keeps its place and shows the picture before it (at the very
// first frame, the next one).
TEST_P(NotCodedFrames, ImportAnalyseAndExportWholeShowingThePictureBefore) {
    const ReadingMovie& m = GetParam();
    const std::string movie = make(m);
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    const std::vector<double> source = Brightness(movie);
    ASSERT_EQ(source.size(), 90 - m.notCoded.size()) << "the decoder gives no picture for a frame not coded";
    std::vector<int> shown;
    int picture = -1;
    for (int n = 0; n < 90; ++n) {
        if (std::find(m.notCoded.begin(), m.notCoded.end(), n) == m.notCoded.end()) ++picture;
        shown.push_back(std::max(picture, 0));
    }
    int64_t frames = 0;
    const QuilClipRef clip = Import(movie, &frames);
    ASSERT_EQ(frames, 90);
    EXPECT_FALSE(MediaAsset::createWithPath(movie)->tracksWithMediaType(MediaType::Video).front()->dataCut) << "a whole file";
    EXPECT_EQ(PlayedFrames(clip), 90);
    Analyse(clip, frames);
    const std::string out = exportWhole(clip, m.name);
    ASSERT_FALSE(HasFailure()) << "the export";
    const std::vector<double> times = FrameTimes(out);
    ASSERT_EQ(times.size(), 90u);
    for (int n = 0; n < 90; ++n) EXPECT_NEAR(times[size_t(n)] - times[0], n / 30.0, 1e-3) << "frame " << n;
    const std::vector<double> exported = Brightness(out);
    ASSERT_EQ(exported.size(), 90u);
    ExpectEachShowsItsOwnSource(source, exported, 90, shown);
}

INSTANTIATE_TEST_SUITE_P(Movies, NotCodedFrames, ::testing::ValuesIn(kNotCoded), [](const auto& info) {
    std::string n = info.param.name;
    return n.substr(0, n.find('.'));
});

// ---- times inside Matroska clusters ------------------------------------------------------------

const ReadingMovie kClusterTimes[] = {
    {{"cluster_times_zero.mkv", ReadingRuleMovies::ClusterTimesMkv("zero")}, {}},
    {{"cluster_times_backward.mkv", ReadingRuleMovies::ClusterTimesMkv("backward")}, {}},
};

class ClusterTimes : public ReadingRules {};

// Block times that repeat or run backwards inside each cluster export at the stream's step: 90
// frames over 3 s, no frame longer than the step (or the little more up to a cluster whose time a
// sound block set), each showing its own picture in the decoder's order, and the sound as long as
// the pictures (it was padded with silence to the stretched timeline).
TEST_P(ClusterTimes, ExportAtTheStreamsStepWithTheSoundAsLong) {
    const ReadingMovie& m = GetParam();
    const std::string movie = make(m);
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    int64_t frames = 0;
    const QuilClipRef clip = Import(movie, &frames);
    ASSERT_EQ(frames, 90);
    EXPECT_NEAR(clip->assetItem()->streamLength(), 3.0, 0.05);
    Analyse(clip, frames);
    const std::string out = exportWhole(clip, m.name);
    ASSERT_FALSE(HasFailure()) << "the export";
    const std::vector<double> times = FrameTimes(out);
    ASSERT_EQ(times.size(), 90u);
    for (size_t n = 1; n < times.size(); ++n) {
        EXPECT_LE(times[n] - times[n - 1], 0.034 + 1024.0 / 48000) << "frame " << n;
        EXPECT_GE(times[n] - times[n - 1], 0.032) << "frame " << n;
    }
    const double span = times.back() - times.front() + 1.0 / 30;
    EXPECT_NEAR(span, 3.0, 0.05);
    ExpectEachShowsItsOwnSource(Brightness(movie), Brightness(out), 90);
    const std::vector<double> sound =
        ProbedNumbers(ProbeText("-select_streams a:0 -show_entries frame=best_effort_timestamp_time,pkt_duration_time", out));
    ASSERT_GE(sound.size(), 4u);
    EXPECT_NEAR(sound[sound.size() - 2] + sound.back() - sound[0], span, 1024.0 / 44100 + 1e-3) << "the sound's length";
}

INSTANTIATE_TEST_SUITE_P(Movies, ClusterTimes, ::testing::ValuesIn(kClusterTimes), [](const auto& info) {
    std::string n = info.param.name;
    return n.substr(0, n.find('.'));
});

// ---- single cases ----------------------------------------------------------------------------------

class ReadingRuleCases : public ReadingRules {};

// An edit list with an empty edit in the middle presents 4 s of pictures while the movie's header
// states 3 s: the clip's count, its range and its export agree on every picture.
TEST_F(ReadingRuleCases, AnEditListLongerThanItsHeaderExportsEveryFrameItCounts) {
    const std::string movie = make(Recipe{"empty_edit_header_3s.mp4", ReadingRuleMovies::EmptyEditMp4()});
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    int64_t frames = 0;
    const QuilClipRef clip = Import(movie, &frames);
    ASSERT_EQ(frames, CountedFrames(movie));
    ASSERT_GT(frames, 90) << "more pictures than the media's 90";
    EXPECT_NEAR(clip->assetItem()->streamLength(), frames / 30.0, 1e-6);
    EXPECT_EQ(clip->getFrameCount(true), frames);
    const std::string out = exportWhole(clip, "empty_edit_header_3s");
    ASSERT_FALSE(HasFailure()) << "the export";
    EXPECT_EQ(int64_t(FrameTimes(out).size()), frames);
}

// A frame whose data is damaged is the first that cannot be delivered: the export fails as soon as
// it reaches it, naming that frame and why, and writes nothing.
TEST_F(ReadingRuleCases, ADamagedFrameFailsTheExportAtOnceNamingIt) {
    const std::string movie = make(
        Recipe{"damaged_20.avi",
          {ReadingRuleMovies::kFfmpeg + ReadingRuleMovies::Pictures("160x96") + "-t 3 -c:v mpeg4 -g 1 -q:v 3 {dir}/intact.avi",
           "python3 - {dir}/intact.avi {out} 20 <<'EOF'\n"
           "import random, subprocess, sys\n"
           "src, dst, n = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
           "d = bytearray(open(src, 'rb').read())\n"
           "rows = subprocess.check_output(['ffprobe', '-v', 'error', '-select_streams', 'v', '-show_entries', "
           "'packet=size,pos', '-of', 'csv=p=0', src]).split()\n"
           "size, pos = map(int, rows[n].split(b','))\n"
           "noise = random.Random(7)\n"
           "for i in range(pos + size // 3, pos + 2 * size // 3): d[i] = noise.randrange(256)\n"
           "open(dst, 'wb').write(d)\n"
           "EOF"}});
    ASSERT_FALSE(HasFailure()) << "the movie could not be made";
    int64_t frames = 0;
    const QuilClipRef clip = Import(movie, &frames);
    ASSERT_EQ(frames, 90);
    exporter_->setExportResolutionName("160x96");
    const std::string out = folder_ + "/damaged.out.mp4";
    clip->setOutputURL(out);
    ASSERT_TRUE(exporter_->exportClip(clip));
    std::optional<uint64_t> reached;
    ASSERT_TRUE(QuilPlatform::MainQueuePumpUntil(
        [&] {
            if (!exporter_->exportDone() && exporter_->exportedFrame()) reached = exporter_->exportedFrame();
            return exporter_->exportDone();
        },
        120s));
    EXPECT_EQ(exporter_->result(), ExportResult::Failed);
    const std::string& text = exporter_->errorText();
    EXPECT_EQ(text.rfind(movie + ", track 1: ", 0), 0u) << text;
    EXPECT_NE(text.find("frame 20 is damaged; stopped at frame 20 of 90"), std::string::npos) << text;
    EXPECT_LE(reached.value_or(0), 20u) << "no frame after it was written";
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
