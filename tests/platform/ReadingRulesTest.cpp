// What the readers make of movies as cameras and capture programs leave them. Every reader (a
// reader's run from the first frame or from any other, whatever its decoder's threads, and a
// still) delivers one picture for every frame the clip counts: of an AVI cut short, each whole
// picture, and the track holds them all; of a capture with "not coded" frames, the picture before
// each (the next one at the very first frame). Times that repeat or run backwards inside a
// Matroska cluster run on at the stream's step. An MP4 whose edit list presents more than its
// header states lasts as long as its pictures. An MP4 cut before its index says so.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PlatformTestFolder.h"
#include "../support/ReadingRuleMovies.h"
#include "platform/AssetReader.h"
#include "platform/MediaAsset.h"
#include "platform/MediaProbe.h"
#include "platform/PixelFormat.h"

using namespace QuilPlatform;
namespace fs = std::filesystem;

namespace {

// Makes the movie `name` by the recipe's commands into the folder; its path (empty on failure).
std::string Make(const std::string& name, const std::vector<std::string>& recipe) {
    const fs::path folder = PlatformTest::Folder("reading_rules");
    const std::string out = (folder / name).string();
    for (std::string command : recipe) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{out}", out}, {"{dir}", folder.string()}}) {
            for (size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), "'" + value + "'");
        }
        if (std::system(command.c_str()) != 0) return {};
    }
    return out;
}

std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

// Every picture the decoder delivers, in its order, as the bytes of its luma plane (4:2:0 pictures).
std::vector<std::string> Decoded(const std::string& path, int width, int height) {
    const std::string bytes = Output("ffmpeg -nostdin -v quiet -i '" + path +
                                     "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p - 2>/dev/null");
    const size_t luma = size_t(width) * size_t(height);
    const size_t size = luma + 2 * (size_t(width / 2) * size_t(height / 2));
    std::vector<std::string> pictures;
    for (size_t at = 0; at + size <= bytes.size(); at += size) pictures.push_back(bytes.substr(at, luma));
    return pictures;
}

std::string Luma(const SampleBufferRef& sample) {
    const PixelBuffer& image = *sample->imageBuffer;
    std::string bytes;
    for (int y = 0; y < image.height(); ++y) {
        bytes.append(reinterpret_cast<const char*>(image.baseAddress() + size_t(y) * image.bytesPerRow()), size_t(image.width()));
    }
    return bytes;
}

struct Read {
    std::vector<double> times;
    std::vector<std::string> pictures;
    AssetReaderStatus status = AssetReaderStatus::Unknown;
    std::string error;
};

// A reader's run from `start` to the end, in grey, with `threads` decoder threads (0: the decoder's
// choice).
Read ReadFrom(const MediaAssetRef& asset, MediaTime start, int threads) {
    Read read;
    const AssetTrackRef track = asset->tracksWithMediaType(MediaType::Video).front();
    auto reader = AssetReader::create(asset);
    OutputSettings settings;
    settings.pixelFormat = PixelFormat::Grey8;
    settings.decoderThreads = threads;
    auto output = AssetReaderTrackOutput::create(track, settings);
    reader->setTimeRange({start, MediaTime::positiveInfinity()});
    if (!reader->addOutput(output) || !reader->startReading()) {
        read.error = reader->error();
        return read;
    }
    while (SampleBufferRef sample = output->copyNextSampleBuffer()) {
        read.times.push_back(sample->presentationTime.seconds());
        read.pictures.push_back(Luma(sample));
    }
    read.status = reader->status();
    read.error = reader->error();
    return read;
}

std::vector<double> TableTimes(const AssetTrack& track, int64_t from = 0) {
    std::vector<double> times;
    for (int64_t n = from; n < int64_t(track.frameTicks.size()); ++n) times.push_back(track.frameTime(n).seconds());
    return times;
}

// ---- AVIs cut short ----------------------------------------------------------------------------

struct CutCase {
    const char* codec;
    int gop;
    int percent;
};

class CutAvis : public ::testing::TestWithParam<CutCase> {};

// The clip counts every whole picture of the cut file (the decoder also delivers the one the data
// ends inside, damaged): the track's range holds each of them (the length the demuxer estimates
// from the bytes ends before the last), and every run delivers exactly those pictures, at their
// times, whatever its decoder's threads.
TEST_P(CutAvis, EveryRunDeliversEveryWholePictureTheTrackHolds) {
    const CutCase& c = GetParam();
    const std::string movie = Make(std::string("cut_") + c.codec + "_g" + std::to_string(c.gop) + "_" + std::to_string(c.percent) +
                                       ".avi",
                                   ReadingRuleMovies::CutAvi(c.codec, c.gop, c.percent));
    ASSERT_FALSE(movie.empty());
    const std::vector<std::string> decoded = Decoded(movie, 320, 180);
    auto asset = MediaAsset::createWithPath(movie);
    ASSERT_TRUE(asset->load()) << asset->error();
    const AssetTrackRef track = asset->tracksWithMediaType(MediaType::Video).front();
    const int64_t frames = int64_t(track->frameTicks.size());
    EXPECT_TRUE(track->dataCut);
    ASSERT_GE(frames, int64_t(decoded.size()) - 1);
    ASSERT_LE(frames, int64_t(decoded.size()));
    ASSERT_GT(frames, 10);
    const MediaTime end = track->timeRange.start + track->timeRange.duration;
    EXPECT_GE(end.seconds(), track->frameTime(frames - 1).seconds() + 1.0 / 30 - 1e-6) << "the track holds its last frame";
    EXPECT_GE(asset->duration().seconds(), end.seconds() - 1e-6);

    const std::vector<std::string> whole(decoded.begin(), decoded.begin() + frames);
    for (const int threads : {0, 1, 3}) {
        SCOPED_TRACE("decoder threads " + std::to_string(threads));
        const Read read = ReadFrom(asset, MediaTime::zero(), threads);
        EXPECT_EQ(read.status, AssetReaderStatus::Completed) << read.error;
        EXPECT_EQ(read.times, TableTimes(*track));
        EXPECT_TRUE(read.pictures == whole) << read.pictures.size() << " pictures read of " << frames;
    }
    // From the last frames on, as a player or an export of the clip's end starts.
    for (const int64_t from : {frames - 3, frames - 1}) {
        const Read read = ReadFrom(asset, track->frameTime(from), 0);
        EXPECT_EQ(read.status, AssetReaderStatus::Completed) << read.error;
        EXPECT_EQ(read.times, TableTimes(*track, from));
        EXPECT_TRUE(read.pictures == std::vector<std::string>(whole.begin() + from, whole.end())) << "from frame " << from;
    }
}

INSTANTIATE_TEST_SUITE_P(Movies, CutAvis,
                         ::testing::Values(CutCase{"msmpeg4v2", 1, 40}, CutCase{"msmpeg4v2", 1, 60}, CutCase{"msmpeg4v2", 1, 80},
                                           CutCase{"msmpeg4v2", 12, 40}, CutCase{"msmpeg4v2", 12, 60}, CutCase{"msmpeg4v2", 12, 80},
                                           CutCase{"mpeg4", 1, 40}, CutCase{"mpeg4", 1, 60}, CutCase{"mpeg4", 1, 80},
                                           CutCase{"mpeg4", 12, 40}, CutCase{"mpeg4", 12, 60}, CutCase{"mpeg4", 12, 80}),
                         [](const auto& info) {
                             return std::string(info.param.codec) + "_gop" + std::to_string(info.param.gop) + "_cut" +
                                    std::to_string(info.param.percent);
                         });

// ---- "not coded" frames ---------------------------------------------------------------------------

struct NotCodedCase {
    const char* name;
    const char* marks;  // the frames not coded
    int gop;
};

class NotCodedFrames : public ::testing::TestWithParam<NotCodedCase> {};

std::vector<int> Marks(const std::string& text) {
    std::vector<int> marks;
    for (size_t from = 0; from <= text.size();) {
        const size_t comma = std::min(text.find(',', from), text.size());
        marks.push_back(std::stoi(text.substr(from, comma - from)));
        from = comma + 1;
    }
    return marks;
}

// A capture's "not coded" frame keeps its place: the clip counts all 90 frames, the file is whole
// (also when its last frame is one), and every run, from the start or from any frame, shows the
// picture before each such frame there (the next picture at the very first frame); a still at its
// time shows the same.
TEST_P(NotCodedFrames, EachShowsThePictureBeforeIt) {
    const NotCodedCase& c = GetParam();
    const std::string movie = Make(c.name, ReadingRuleMovies::NotCodedAvi(c.marks, c.gop, c.name));
    ASSERT_FALSE(movie.empty());
    const std::vector<int> marks = Marks(c.marks);
    const std::vector<std::string> decoded = Decoded(movie, 160, 96);
    ASSERT_EQ(decoded.size(), 90 - marks.size()) << "the decoder gives no picture for a frame not coded";
    // Frame n shows the decoder's picture of the last coded frame up to n (the first one before any).
    std::vector<std::string> expected;
    int64_t shown = -1;
    for (int n = 0; n < 90; ++n) {
        if (std::find(marks.begin(), marks.end(), n) == marks.end()) ++shown;
        expected.push_back(decoded[size_t(std::max<int64_t>(shown, 0))]);
    }

    auto asset = MediaAsset::createWithPath(movie);
    ASSERT_TRUE(asset->load()) << asset->error();
    const AssetTrackRef track = asset->tracksWithMediaType(MediaType::Video).front();
    ASSERT_EQ(track->frameTicks.size(), 90u);
    EXPECT_FALSE(track->dataCut) << "a whole file";
    EXPECT_NEAR(track->timeRange.duration.seconds(), 3.0, 1e-6);

    for (const int threads : {0, 1}) {
        SCOPED_TRACE("decoder threads " + std::to_string(threads));
        const Read read = ReadFrom(asset, MediaTime::zero(), threads);
        EXPECT_EQ(read.status, AssetReaderStatus::Completed) << read.error;
        EXPECT_EQ(read.times, TableTimes(*track));
        ASSERT_EQ(read.pictures.size(), 90u);
        for (int n = 0; n < 90; ++n) EXPECT_TRUE(read.pictures[size_t(n)] == expected[size_t(n)]) << "frame " << n;
    }
    OutputSettings grey;
    grey.pixelFormat = PixelFormat::Grey8;
    std::string error;
    auto seeker = AssetFrameSeeker::create(asset, track, grey, &error);
    ASSERT_TRUE(seeker) << error;
    for (const int mark : marks) {
        for (const int from : {mark, mark + 1}) {
            if (from >= 90) continue;
            SCOPED_TRACE("from frame " + std::to_string(from));
            const Read read = ReadFrom(asset, track->frameTime(from), 0);
            EXPECT_EQ(read.status, AssetReaderStatus::Completed) << read.error;
            ASSERT_EQ(read.pictures.size(), size_t(90 - from));
            EXPECT_TRUE(read.pictures.front() == expected[size_t(from)]);
            EXPECT_TRUE(read.pictures.back() == expected.back());
        }
        const SampleBufferRef still = seeker->copyFrameAtTime(track->frameTime(mark), 0.0, &error);
        ASSERT_TRUE(still && still->imageBuffer) << error;
        EXPECT_TRUE(Luma(still) == expected[size_t(mark)]) << "the still at frame " << mark;
    }
}

INSTANTIATE_TEST_SUITE_P(Movies, NotCodedFrames,
                         ::testing::Values(NotCodedCase{"not_coded_one.avi", "20", 1},
                                           NotCodedCase{"not_coded_three.avi", "20,21,22", 1},
                                           NotCodedCase{"not_coded_in_gop.avi", "40", 12},
                                           NotCodedCase{"not_coded_first.avi", "0", 1},
                                           NotCodedCase{"not_coded_last.avi", "89", 1}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             return n.substr(0, n.find('.'));
                         });

// ---- times inside Matroska clusters ------------------------------------------------------------

// Block times that repeat (all the cluster's own) or run backwards inside each cluster run on at
// the stream's step: no frame lasts longer than the file has it last (the step, or the little
// more up to a cluster whose time a sound block set), the 90 frames span 3 s from the earliest time
// the file holds, the sound ends with them, and the pictures come in the decoder's order.
TEST(BrokenClusterTimes, RunOnAtTheStreamsStep) {
    for (const char* mode : {"zero", "backward"}) {
        SCOPED_TRACE(mode);
        const std::string movie = Make(std::string("cluster_") + mode + ".mkv", ReadingRuleMovies::ClusterTimesMkv(mode));
        ASSERT_FALSE(movie.empty());
        auto asset = MediaAsset::createWithPath(movie);
        ASSERT_TRUE(asset->load()) << asset->error();
        const AssetTrackRef track = asset->tracksWithMediaType(MediaType::Video).front();
        ASSERT_EQ(track->frameTicks.size(), 90u);
        EXPECT_TRUE(track->continuedTimes);
        EXPECT_FALSE(track->dataCut);
        for (int n = 1; n < 90; ++n) {
            const double step = track->frameTime(n).seconds() - track->frameTime(n - 1).seconds();
            EXPECT_GE(step, 0.032) << "frame " << n;
            EXPECT_LE(step, 0.034 + 1024.0 / 48000) << "frame " << n;
        }
        EXPECT_LT(track->frameTime(0).seconds(), 0.034) << "the first frame at the earliest time the file holds";
        const double end = (track->timeRange.start + track->timeRange.duration).seconds();
        EXPECT_NEAR(end - track->frameTime(0).seconds(), 3.0, 0.05);
        const AssetTrackRef sound = asset->tracksWithMediaType(MediaType::Audio).front();
        EXPECT_NEAR((sound->timeRange.start + sound->timeRange.duration).seconds(), end, 1e-6);
        EXPECT_NEAR(asset->duration().seconds(), end, 1e-6);
        const Read read = ReadFrom(asset, MediaTime::zero(), 0);
        EXPECT_EQ(read.status, AssetReaderStatus::Completed) << read.error;
        EXPECT_EQ(read.times, TableTimes(*track));
        EXPECT_TRUE(read.pictures == Decoded(movie, 160, 96));
    }
}

// ---- the length of an edit list -------------------------------------------------------------------

// An edit list with an empty edit in the middle presents 4 s of pictures in a movie whose header
// states 3 s: the track and the movie last as long as the pictures the clip counts.
TEST(EditLists, ALongerEditListThanTheHeaderStatesHoldsEveryPicture) {
    const std::string movie = Make("empty_edit_header_3s.mp4", ReadingRuleMovies::EmptyEditMp4());
    ASSERT_FALSE(movie.empty());
    auto asset = MediaAsset::createWithPath(movie);
    ASSERT_TRUE(asset->load()) << asset->error();
    const AssetTrackRef track = asset->tracksWithMediaType(MediaType::Video).front();
    const int64_t frames = int64_t(track->frameTicks.size());
    ASSERT_EQ(frames, int64_t(Decoded(movie, 160, 96).size()));
    ASSERT_GT(frames, 90) << "the edit list presents more than the media's 90 pictures";
    const double end = track->frameTime(frames - 1).seconds() + 1.0 / 30;
    EXPECT_NEAR((track->timeRange.start + track->timeRange.duration).seconds(), end, 1e-6);
    EXPECT_GE(asset->duration().seconds(), end - 1e-6);
    const Read read = ReadFrom(asset, MediaTime::zero(), 0);
    EXPECT_EQ(read.status, AssetReaderStatus::Completed) << read.error;
    EXPECT_EQ(int64_t(read.pictures.size()), frames);
}

// ---- a stated length counted from the movie's start ----------------------------------------------

// ASF states the file's play length for every stream, counted from the movie's start: a whole WMV
// whose pictures start after its sound holds every picture and is not said to be cut.
TEST(StatedLengths, AWholeMovieWhosePicturesStartAfterItsSoundIsNotCut) {
    const std::string movie = Make("sound_first.wmv", {ReadingRuleMovies::kFfmpeg +
                                                       "-f lavfi -i testsrc2=size=160x96:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                                                       "-t 3 -c:v wmv2 -c:a wmav2 {out}"});
    ASSERT_FALSE(movie.empty());
    auto asset = MediaAsset::createWithPath(movie);
    ASSERT_TRUE(asset->load()) << asset->error();
    const AssetTrackRef track = asset->tracksWithMediaType(MediaType::Video).front();
    EXPECT_GT(track->frameTime(0).seconds(), 0.0) << "the pictures start after the sound";
    EXPECT_EQ(track->frameTicks.size(), Decoded(movie, 160, 96).size());
    EXPECT_EQ(track->frameTicks.size(), 75u);
    EXPECT_FALSE(track->dataCut) << "a whole file";
}

// ---- an index cut off -----------------------------------------------------------------------------

// An MP4 whose index follows its data, cut inside the data, says that its index is missing; an
// intact one, one cut after its index (the index first) and a file that is no movie do not.
TEST(MovieIndex, AnMp4CutBeforeItsIndexSaysSo) {
    const std::string movie = Make("index_cut_off.mp4", ReadingRuleMovies::IndexCutOff());
    ASSERT_FALSE(movie.empty());
    auto asset = MediaAsset::createWithPath(movie);
    EXPECT_FALSE(asset->load());
    EXPECT_EQ(asset->error(), movie + ": the movie's index is missing: the file may be cut short");
    const MovieProbe probe = ProbeMovie(asset);
    EXPECT_FALSE(probe.readable);
    EXPECT_TRUE(probe.indexMissing);

    const fs::path folder = PlatformTest::Folder("reading_rules");
    const std::string intact = (folder / "index_last.mp4").string();
    EXPECT_TRUE(MediaAsset::createWithPath(intact)->load());
    EXPECT_FALSE(MovieIndexMissing(intact));
    const std::string first = Make("index_first_cut.mp4",
                                   {ReadingRuleMovies::kFfmpeg + "-i {dir}/index_last.mp4 -c copy -movflags +faststart {dir}/index_first.mp4",
                                    "head -c $(( $(stat -c %s {dir}/index_first.mp4) * 60 / 100 )) {dir}/index_first.mp4 > {out}"});
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(MovieIndexMissing(first));
    EXPECT_TRUE(MediaAsset::createWithPath(first)->load()) << "its data ends early, its index is there";
    const std::string text = (folder / "notes.mp4").string();
    ASSERT_EQ(std::system(("echo 'not a movie' > '" + text + "'").c_str()), 0);
    EXPECT_FALSE(MovieIndexMissing(text));
    EXPECT_FALSE(ProbeMovie(MediaAsset::createWithPath(text)).indexMissing);
}

}  // namespace
