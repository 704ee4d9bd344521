// Every frame a movie decodes to is a frame of its clip, is analysed and is exported, once
// and in order: movies of 1, 2, 3, 30 and 31 frames at 24, 25, 29.97 and 30 frames per
// second, with constant and with jittered (variable) frame times, each frame marked by its
// luma; some of them also in Matroska, whose millisecond clock cannot name their frame times.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "export/QuilExporter.h"
#include "model/QuilEngineBridge.h"
#include "platform/AssetReader.h"
#include "platform/Dispatch.h"
#include "platform/PixelFormat.h"

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The rate is kept as a fraction, since 29.97 is exactly 30000/1001. The matroska flag has a
// default, so a case given with four values stays in MP4.
struct EveryFrameCase {
    int frames;
    int rateNum, rateDen;
    bool variable;
    bool matroska = false;
};

// Builds the fixture's file name: 31 jittered frames at 30000/1001 give
// frames_31_30000_1001_v.mp4. The matroska flag has no part in it, because the test makes that
// movie from the MP4 fixture.
std::string MovieName(const EveryFrameCase& c) {
    return "frames_" + std::to_string(c.frames) + "_" + std::to_string(c.rateNum) + "_" + std::to_string(c.rateDen) + "_" +
           (c.variable ? "v" : "c") + ".mp4";
}

// The frame numbers shown by a movie's frames in decoding order, read from the luma of
// each frame's centre; a failure to read is a -1 entry.
std::vector<int> FrameNumbers(const std::string& path) {
    std::vector<int> numbers;
    const MediaAssetRef asset = MediaAsset::createWithPath(path);
    const auto tracks = asset->tracksWithMediaType(MediaType::Video);
    auto reader = tracks.empty() ? nullptr : AssetReader::create(asset);
    // A movie without a video track and one that cannot be opened both give {-1}, which no
    // expected list equals.
    if (!reader) return {-1};
    OutputSettings settings;
    settings.pixelFormat = PixelFormat::Grey8;
    auto output = AssetReaderTrackOutput::create(tracks.front(), settings);
    if (!reader->addOutput(output) || !reader->startReading()) return {-1};
    while (SampleBufferRef sample = output->copyNextSampleBuffer()) {
        const cv::Mat grey = sample->imageBuffer->mat();
        const cv::Rect centre(grey.cols / 2 - 8, grey.rows / 2 - 8, 16, 16);
        // Frame n is marked with luma 16 + 4n, so a mean of 136.3 gives 30.075 and rounds to 30.
        // Coding may shift the mean by almost 2 levels before the number changes; averaging the 16
        // x 16 centre keeps the shift small.
        numbers.push_back(int(std::lround((cv::mean(grey(centre))[0] - 16.0) / 4.0)));
    }
    // Frames read before a failure stay in the list. The -1 after them makes it differ from the
    // expected one even if the failure came after the last frame.
    if (reader->status() != AssetReaderStatus::Completed) numbers.push_back(-1);
    return numbers;
}

class EveryFrame : public ::testing::TestWithParam<EveryFrameCase> {
protected:
    void SetUp() override {
        InstallEngineBridgeFactory();
        exporter_ = QuilExporter::create();
        folder_ = ModelTest::NewFolder("every_frame");
    }
    void TearDown() override {
        SetBridgeFactory({});
        MainQueuePump();
    }
    std::shared_ptr<QuilExporter> exporter_;
    std::string folder_;
};

TEST_P(EveryFrame, EachDecodedFrameIsAClipFrameAnalysedAndExportedOnce) {
    const EveryFrameCase& c = GetParam();
    std::string movie = TestMovies::Path(MovieName(c));
    ASSERT_FALSE(movie.empty());
    if (c.matroska) {
        const std::string remuxed = (fs::path(folder_) / "movie.mkv").string();
        // The packets are copied without encoding them again, so the luma marks stay as they were
        // and just the container's frame times change. -nostdin keeps ffmpeg from reading the
        // test's own input.
        ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -i '" + movie + "' -c copy '" + remuxed + "'").c_str()), 0);
        movie = remuxed;
    }
    std::vector<int> expected(size_t(c.frames));
    for (int i = 0; i < c.frames; ++i) expected[size_t(i)] = i;
    // Read before a clip is made, so that a bad movie is reported as such and not as a fault of
    // the model. Comparing whole lists catches a dropped, a doubled and a swapped frame alike.
    ASSERT_EQ(FrameNumbers(movie), expected) << "the fixture";

    auto item = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(movie));
    auto clip = QuilClip::createClip(item);
    EXPECT_EQ(item->frameCount(), c.frames);
    EXPECT_EQ(clip->startFrame(), 0);
    // The end frame is exclusive: 31 frames run from 0 to 31, and the last one analysed is 30. A
    // movie of one frame must report 0 as its last.
    EXPECT_EQ(clip->endFrame(), c.frames);
    EXPECT_EQ(clip->getFrameCount(true), c.frames);

    ASSERT_TRUE(clip->analyze());
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip->runInFlight(); }, 120s));
    EXPECT_TRUE(clip->analyzed());
    EXPECT_FALSE(clip->analyzeCanceled());
    EXPECT_EQ(clip->analyzedFrame(), c.frames - 1) << "the last frame scanned";

    exporter_->setExportResolutionName("64x48");
    const std::string out = (fs::path(folder_) / "out.mp4").string();
    clip->setOutputURL(out);
    ASSERT_TRUE(exporter_->exportClip(clip));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return exporter_->exportDone(); }, 120s));
    ASSERT_EQ(exporter_->result(), ExportResult::Succeeded) << exporter_->errorText();
    EXPECT_EQ(exporter_->frameCount(), c.frames);
    // At 64x48 the centre square covers columns 24 to 39 and rows 16 to 31, so the marks can still
    // be read after scaling.
    EXPECT_EQ(FrameNumbers(out), expected) << "the exported movie";
    // At the movie's own rate: a constant-rate movie's export lasts its frames' time.
    if (!c.variable) {
        const auto tracks = MediaAsset::createWithPath(out)->tracksWithMediaType(MediaType::Video);
        ASSERT_EQ(tracks.size(), 1u);
        // 30000/1001 is 29.97003, so a tolerance of 0.001 still tells it from 30. Jittered movies
        // are left out, as they have no single rate to compare.
        EXPECT_NEAR(tracks[0]->nominalFrameRate, double(c.rateNum) / c.rateDen, 1e-3);
    }
}

// Gives 43 cases: two kinds of timing by four rates by five lengths make 40, and three in Matroska
// follow.
std::vector<EveryFrameCase> Cases() {
    std::vector<EveryFrameCase> cases;
    for (bool variable : {false, true})
        for (auto [num, den] : {std::pair{24, 1}, {25, 1}, {30000, 1001}, {30, 1}})
            for (int frames : {1, 2, 3, 30, 31}) cases.push_back({frames, num, den, variable});
    // A frame lasts 41.67 ms at 24 frames per second and 33.37 ms at 30000/1001, neither a whole
    // millisecond; 25 would give an exact 40 and prove nothing here.
    for (auto [num, den] : {std::pair{24, 1}, {30000, 1001}}) cases.push_back({31, num, den, false, true});
    cases.push_back({31, 30000, 1001, true, true});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Movies, EveryFrame, ::testing::ValuesIn(Cases()), [](const auto& info) {
    const EveryFrameCase& c = info.param;
    // GoogleTest takes letters, digits and underscores in these names and wants them unique, so
    // the fraction is written 2997. That fits because 30000/1001 is the one rate in Cases with a
    // denominator other than 1.
    const std::string rate = c.rateDen == 1 ? std::to_string(c.rateNum) : "2997";
    return "F" + std::to_string(c.frames) + "_" + rate + (c.variable ? "_Variable" : "_Constant") +
           (c.matroska ? "_Matroska" : "");
});

}  // namespace
