// A movie whose data ends early (its index kept, the later data cut off) imports with the frames
// whose data is there and is said to be cut, once; playback, thumbnails, analysis and export
// take every one of those frames and end at the last, without failing.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "export/QuilExporter.h"
#include "model/QuilEngineBridge.h"
#include "model/QuilMediaManager.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "platform/AssetReader.h"
#include "platform/Dispatch.h"
#include "platform/PixelFormat.h"
#include "platform/Player.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Keeps a copy of each alert in order of arrival, so a test can wait for an import to end and then
// count what was said. SetUp puts it in the shared media manager and TearDown takes it out again.
class Alerts : public IQuilAlertPresenter {
public:
    void presentAlert(const QuilAlert& alert) override { shown.push_back(alert); }
    std::vector<QuilAlert> shown;
};

// Measures the movie before testing it: SetUp decodes the cut copy to its end and counts the
// frames in readable_. The tests compare the model, the analysis, the export and the alert's text
// with that count, so no frame number is written into them.
class DataEndsEarly : public ::testing::Test {
protected:
    void SetUp() override {
        InstallEngineBridgeFactory();
        alerts_ = std::make_shared<Alerts>();
        QuilMediaManager::mediaManager()->setAlertPresenter(alerts_);
        folder_ = ModelTest::NewFolder("data_ends_early");
        // The copy's name matters: the import alert is later searched for cut.mp4.
        movie_ = ModelTest::CopyFixture("cut_data.mp4", folder_, "cut.mp4");
        // The frames that decode, in order: the whole reading ends without a failure.
        const MediaAssetRef asset = MediaAsset::createWithPath(movie_);
        auto reader = AssetReader::create(asset);
        ASSERT_TRUE(reader);
        OutputSettings settings;
        settings.pixelFormat = PixelFormat::BGRA32;
        auto output = AssetReaderTrackOutput::create(asset->tracksWithMediaType(MediaType::Video).front(), settings);
        ASSERT_TRUE(reader->addOutput(output) && reader->startReading());
        while (output->copyNextSampleBuffer()) ++readable_;
        // A null sample ends the loop after a failure as well as at the end of the data; the
        // status tells the two apart.
        ASSERT_EQ(reader->status(), AssetReaderStatus::Completed) << reader->error();
        // The lower bound keeps the playback test's start valid: with the smallest count allowed,
        // 6, readable_ - 4 is frame 2 and the last frame is 5.
        ASSERT_GT(readable_, 5);
        ASSERT_LT(readable_, 45);
        item_ = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(movie_));
        clip_ = QuilClip::createClip(item_);
    }
    void TearDown() override {
        QuilMediaManager::mediaManager()->setAlertPresenter(nullptr);
        SetBridgeFactory({});
        // Pumped last, so that blocks still queued for the main queue run while the fixture's
        // members exist.
        MainQueuePump();
    }
    // Frames count from 0, so FrameTime(readable_ - 1) is the last frame's time and
    // FrameTime(readable_) is the clip's end.
    MediaTime FrameTime(int64_t n) const { return clip_->framesToTime(n); }

    std::shared_ptr<Alerts> alerts_;
    std::string folder_, movie_;
    int64_t readable_ = 0;
    QuilAssetItemRef item_;
    QuilClipRef clip_;
};

TEST_F(DataEndsEarly, AnalysisAndExportTakeEveryFrameItsDataHolds) {
    // Both counts must follow the frames that decode and not the longer index that the cut file
    // kept.
    EXPECT_EQ(item_->frameCount(), readable_);
    EXPECT_EQ(clip_->getFrameCount(true), readable_);

    ASSERT_TRUE(clip_->analyze());
    // analyze() just starts the run. Its end is seen by pumping the main queue, and success is
    // then asked for separately, since a failed run is no longer in flight either.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip_->runInFlight(); }, 120s));
    EXPECT_FALSE(clip_->analyzeFailed()) << clip_->analyzeError();
    EXPECT_TRUE(clip_->analyzed());
    EXPECT_EQ(clip_->analyzedFrame(), readable_ - 1) << "the last frame scanned";

    auto exporter = QuilExporter::create();
    exporter->setExportResolutionName("64x48");
    const std::string out = (fs::path(folder_) / "out.mp4").string();
    clip_->setOutputURL(out);
    ASSERT_TRUE(exporter->exportClip(clip_));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return exporter->exportDone(); }, 120s));
    EXPECT_EQ(exporter->result(), ExportResult::Succeeded) << exporter->errorText();
    const MediaAssetRef written = MediaAsset::createWithPath(out);
    ASSERT_TRUE(written->load());
    // The export is opened as a new asset and its own frames are counted, so the exporter's word
    // is not taken for it.
    EXPECT_EQ(int64_t(written->tracksWithMediaType(MediaType::Video).front()->frameTicks.size()), readable_);
}

TEST_F(DataEndsEarly, ThumbnailsAndPlaybackEndAtTheLastFrameAndTheImportSaysSoOnce) {
    // Thumbnails at the first and the last frame, and at the clip's end, without an error.
    const std::vector<MediaTime> times = {FrameTime(0), FrameTime(readable_ - 1), FrameTime(readable_)};
    struct Result {
        QImage image;
        MediaTime actual;
        ImageGeneratorResult result;
        std::string error;
    };
    // The callback fills this by reference, so the wait below must see one result for each
    // requested time before the vector is read. The checks by index rely on the results coming in
    // the order of the times.
    std::vector<Result> results;
    auto generator = item_->thumbsImageGenerator({64, 48});
    ASSERT_TRUE(generator);
    generator->generateImagesAsynchronously(times, [&](const MediaTime&, const QImage& image, const MediaTime& actual,
                                                       ImageGeneratorResult result, const std::string& error) {
        results.push_back({image, actual, result, error});
    });
    ASSERT_TRUE(MainQueuePumpUntil([&] { return results.size() == times.size(); }, kHangGuard));
    for (const Result& r : results) {
        EXPECT_EQ(r.result, ImageGeneratorResult::Succeeded) << r.error;
        EXPECT_FALSE(r.image.isNull());
        EXPECT_TRUE(r.error.empty()) << r.error;
    }
    // The first and last pictures must differ, or the equality after this would also hold for a
    // generator that gives the same picture at any time.
    EXPECT_NE(results[0].image, results[1].image);
    EXPECT_EQ(results[2].image, results[1].image) << "the clip's end shows its last frame";

    // Played from a few frames before the end, the player stops on the last frame, unharmed.
    auto pool = QuilMediaPool::create();
    auto player = CompositionPlayer::create();
    auto transport = TransportObject::create(player);
    transport->setMediaPool(pool);
    transport->setClip(clip_);
    ASSERT_EQ(player->status(), PlayerStatus::ReadyToPlay);
    bool sought = false;
    // With 20 readable frames this seeks to frame 16, which leaves 16 to 19 to play. Playing waits
    // for the seek's completion, so that it starts from there.
    player->seekToTime(FrameTime(readable_ - 4), [&](bool finished) { sought = finished; });
    ASSERT_TRUE(MainQueuePumpUntil([&] { return sought; }, kHangGuard));
    player->play();
    // Nobody pauses the player here: a rate of 0 means that it stopped by itself at the end.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return player->rate() == 0.0f; }, kHangGuard)) << "playback stops";
    MainQueuePump();
    EXPECT_TRUE(player->error().empty()) << player->error();
    // The frame's time is brought to the player's timescale first, so that the two are compared in
    // the same units.
    EXPECT_EQ(player->shownTime(), FrameTime(readable_ - 1).convertScale(player->shownTime().timescale));
    transport->setClip(nullptr);

    // Imported, the movie is said to be cut, once.
    auto manager = QuilMediaManager::create(pool);
    ASSERT_TRUE(manager->addMedia({movie_}, false));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !manager->importing(); }, kHangGuard));
    MainQueuePump();
    // Exactly one alert: neither the readings in SetUp nor the playback above may have added
    // another.
    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_NE(alerts_->shown[0].message.find("cut.mp4"), std::string::npos) << alerts_->shown[0].message;
    EXPECT_NE(alerts_->shown[0].message.find("cut short"), std::string::npos) << alerts_->shown[0].message;
    // The message must carry the measured count: with 20 readable frames it says "first 20
    // frames".
    EXPECT_NE(alerts_->shown[0].message.find("first " + std::to_string(readable_) + " frames"), std::string::npos)
        << alerts_->shown[0].message;
    EXPECT_EQ(alerts_->shown[0].informativeText, "Playback, analysis and export take every one of those frames.");
}

}  // namespace
