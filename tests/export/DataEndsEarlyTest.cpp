// A movie whose data ends early (its index kept, the later data cut off) imports with every
// frame its index promises; playback, thumbnails, analysis and export stop at the last frame
// that can be read, with a message naming the file and that frame, and an analysis or export
// of the clip ends as failed with that message.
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

using namespace QuilExport;
using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class Alerts : public IQuilAlertPresenter {
public:
    void presentAlert(const QuilAlert& alert) override { shown.push_back(alert); }
    std::vector<QuilAlert> shown;
};

// Whether `text` names the movie and the frame reached.
::testing::AssertionResult NamesFileAndFrame(const std::string& text, int64_t reached) {
    const std::string frame = "stopped at frame " + std::to_string(reached) + " of 50";
    if (text.find("cut.mp4") != std::string::npos && text.find(frame) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" does not name cut.mp4 and \"" << frame << "\"";
}

class DataEndsEarly : public ::testing::Test {
protected:
    void SetUp() override {
        InstallEngineBridgeFactory();
        alerts_ = std::make_shared<Alerts>();
        QuilMediaManager::mediaManager()->setAlertPresenter(alerts_);
        folder_ = ModelTest::NewFolder("data_ends_early");
        movie_ = ModelTest::CopyFixture("cut_data.mp4", folder_, "cut.mp4");
        // The frames that decode, in order, before the reader fails.
        const MediaAssetRef asset = MediaAsset::createWithPath(movie_);
        auto reader = AssetReader::create(asset);
        ASSERT_TRUE(reader);
        OutputSettings settings;
        settings.pixelFormat = PixelFormat::BGRA32;
        auto output = AssetReaderTrackOutput::create(asset->tracksWithMediaType(MediaType::Video).front(), settings);
        ASSERT_TRUE(reader->addOutput(output) && reader->startReading());
        while (output->copyNextSampleBuffer()) ++readable_;
        ASSERT_EQ(reader->status(), AssetReaderStatus::Failed);
        ASSERT_TRUE(NamesFileAndFrame(reader->error(), readable_));
        ASSERT_GT(readable_, 5);
        ASSERT_LT(readable_, 45);
        item_ = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(movie_));
        clip_ = QuilClip::createClip(item_);
    }
    void TearDown() override {
        QuilMediaManager::mediaManager()->setAlertPresenter(nullptr);
        SetBridgeFactory({});
        MainQueuePump();
    }
    MediaTime FrameTime(int64_t n) const { return clip_->framesToTime(n); }

    std::shared_ptr<Alerts> alerts_;
    std::string folder_, movie_;
    int64_t readable_ = 0;
    QuilAssetItemRef item_;
    QuilClipRef clip_;
};

TEST_F(DataEndsEarly, AnalysisAndExportFailWithTheMessage) {
    EXPECT_EQ(item_->frameCount(), 50);
    EXPECT_EQ(clip_->getFrameCount(true), 50);

    ASSERT_TRUE(clip_->analyze());
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip_->runInFlight(); }, 120s));
    EXPECT_TRUE(clip_->analyzeFailed());
    EXPECT_FALSE(clip_->analyzeCanceled());
    EXPECT_FALSE(clip_->analyzed());
    EXPECT_FALSE(clip_->shouldAnalyze());
    EXPECT_TRUE(NamesFileAndFrame(clip_->analyzeError(), readable_));
    EXPECT_EQ(clip_->analyzedFrame(), readable_ - 1) << "the last frame scanned";

    auto exporter = QuilExporter::create();
    exporter->setExportResolutionName("64x48");
    const std::string out = (fs::path(folder_) / "out.mp4").string();
    clip_->setOutputURL(out);
    ASSERT_TRUE(exporter->exportClip(clip_));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return exporter->exportDone(); }, 120s));
    EXPECT_EQ(exporter->result(), ExportResult::Failed);
    EXPECT_TRUE(NamesFileAndFrame(exporter->errorText(), readable_));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(ModelTest::Capture("ls -A '" + folder_ + "'"), "cut.mp4\n") << "no output and no temporary file";
}

TEST_F(DataEndsEarly, ThumbnailsAndPlaybackStopAtTheLastReadableFrameAndSaySoOnce) {
    // Thumbnails past the cut show the last frame that decodes, with the message.
    const std::vector<int64_t> frames = {0, readable_ - 1, readable_ + 3, 45};
    std::vector<MediaTime> times;
    for (int64_t n : frames) times.push_back(FrameTime(n));
    struct Result {
        QImage image;
        MediaTime actual;
        ImageGeneratorResult result;
        std::string error;
    };
    std::vector<Result> results;
    auto generator = item_->thumbsImageGenerator({64, 48});
    ASSERT_TRUE(generator);
    generator->generateImagesAsynchronously(times, [&](const MediaTime&, const QImage& image, const MediaTime& actual,
                                                       ImageGeneratorResult result, const std::string& error) {
        results.push_back({image, actual, result, error});
    });
    ASSERT_TRUE(MainQueuePumpUntil([&] { return results.size() == times.size(); }, 60s));
    for (const Result& r : results) {
        EXPECT_EQ(r.result, ImageGeneratorResult::Succeeded) << r.error;
        EXPECT_FALSE(r.image.isNull());
    }
    EXPECT_TRUE(results[0].error.empty()) << results[0].error;
    EXPECT_TRUE(results[1].error.empty()) << results[1].error;
    EXPECT_NE(results[0].image, results[1].image);
    for (size_t i : {size_t(2), size_t(3)}) {
        EXPECT_EQ(results[i].image, results[1].image) << "thumbnail " << i << " shows the last readable frame";
        EXPECT_EQ(results[i].actual, results[1].actual);
        EXPECT_TRUE(NamesFileAndFrame(results[i].error, readable_));
    }
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !alerts_->shown.empty(); }, 10s));
    EXPECT_TRUE(NamesFileAndFrame(item_->dataFailure(), readable_));

    // Play from a few frames before the cut: the player stops on the last readable frame
    // and tells why, and the transport hands the message to the item (told once already).
    auto pool = QuilMediaPool::create();
    auto player = CompositionPlayer::create();
    auto transport = TransportObject::create(player);
    transport->setMediaPool(pool);
    transport->setClip(clip_);
    ASSERT_EQ(player->status(), PlayerStatus::ReadyToPlay);
    bool sought = false;
    player->seekToTime(FrameTime(readable_ - 4), [&](bool finished) { sought = finished; });
    ASSERT_TRUE(MainQueuePumpUntil([&] { return sought; }, 10s));
    EXPECT_TRUE(player->error().empty()) << player->error();
    player->play();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return player->rate() == 0.0f; }, 10s)) << "playback stops";
    // The worker stops the clock before the main queue has run its notices of the stop.
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !player->error().empty(); }, 10s)) << "the cause reaches the player";
    EXPECT_TRUE(NamesFileAndFrame(player->error(), readable_));
    EXPECT_EQ(player->shownTime(), FrameTime(readable_ - 1).convertScale(player->shownTime().timescale));
    EXPECT_EQ(player->currentTime(), player->shownTime());
    MainQueuePump();
    ASSERT_EQ(alerts_->shown.size(), 1u) << "told once per movie";
    EXPECT_TRUE(NamesFileAndFrame(alerts_->shown[0].message, readable_));
    transport->setClip(nullptr);
}

}  // namespace
