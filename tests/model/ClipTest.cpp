#include <chrono>
#include <cmath>
#include <filesystem>

#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

#include "FakeBridge.h"
#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "model/ModelPaths.h"
#include "model/QuilClip.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilPlatform;

namespace {

// A frame number turned into seconds and back must give the same number. The check runs up to
// frame 200000, which is 8000 s at 25 fps, and remembers the first mismatch for the message.
TEST(ClipFrames, FrameToSecondsAndBackHoldsAtCommonRates) {
    for (double fps : {25.0, 30.0, 24000.0 / 1001, 30000.0 / 1001, 60000.0 / 1001}) {
        int64_t wrong = 0, first = -1;
        for (int64_t n = 0; n <= 200000; ++n) {
            if (QuilClip::SecondsToFrames(QuilClip::FrameToSeconds(n, fps), fps) != n) {
                if (wrong++ == 0) first = n;
            }
        }
        EXPECT_EQ(wrong, 0) << fps << " fps, first at frame " << first;
    }
    EXPECT_DOUBLE_EQ(QuilClip::FrameToSeconds(3, 25), 0.12);
    EXPECT_EQ(QuilClip::SecondsToFrames(0.12, 25), 3);
    // 1001/30000 is 0.03336666..., so the expected value shows the time cut, not rounded, after
    // seven decimals. The cut comes after multiplying by the frame number: three times 0.0333666
    // would be 0.1000998, not the 0.1001 expected next. Going back, 0.0333666 * 29.97 is about
    // 0.999998, which rounds to 1.
    EXPECT_NEAR(QuilClip::FrameToSeconds(1, 30000.0 / 1001), 0.0333666, 1e-12);
    EXPECT_NEAR(QuilClip::FrameToSeconds(3, 30000.0 / 1001), 0.1001, 1e-12);
    // Here -0.02 * 25 is -0.5.
    EXPECT_EQ(QuilClip::SecondsToFrames(-0.02, 25), -1);  // halves away from zero
}

// bridge_ installs the fake factory when the fixture is built, so it is in place before Clip()
// runs. It also outlives the pump in TearDown, which delivers what a test left queued.
class ClipTest : public ::testing::Test {
protected:
    // The item is kept in item_ so that tests can compare its reader and URL or build a second
    // clip on it.
    QuilClipRef Clip(const char* movie = "model_25.mov") {
        item_ = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(TestMovies::Path(movie)));
        return QuilClip::createClip(item_);
    }
    // The cast is unchecked and holds only for clips made while the fake factory is installed.
    std::shared_ptr<ModelTest::FakeAnalysis> Analysis(const QuilClipRef& clip) {
        return std::static_pointer_cast<ModelTest::FakeAnalysis>(clip->quilAnalysis());
    }
    void TearDown() override { MainQueuePump(); }

    ModelTest::FakeBridge bridge_;
    QuilAssetItemRef item_;
};

// Notes the key of each notice and ignores the object, the change and the context. It is
// registered by address, so a test removes it with the same key and context before it goes out of
// scope.
class Recorder : public IObserver {
public:
    void observeValueForKey(const std::string& key, Observable*, const ObservedChange&, const void*) override { keys.push_back(key); }
    size_t count(const std::string& key) const { return size_t(std::count(keys.begin(), keys.end(), key)); }
    std::vector<std::string> keys;
};

TEST_F(ClipTest, ANewClipCoversTheWholeMovie) {
    auto clip = Clip();
    auto analysis = Analysis(clip);
    EXPECT_EQ(clip->startFrame(), 0);
    // 3 s at 25 fps is 75 frames, numbered 0 to 74. The end is exclusive, and the analysis gets
    // the same 75 as its last frame.
    EXPECT_EQ(clip->endFrame(), 75);
    EXPECT_DOUBLE_EQ(clip->endTimeSeconds(), 3.0);
    EXPECT_EQ(analysis->startFrame, 0);
    EXPECT_EQ(analysis->lastFrame, 75);
    EXPECT_EQ(analysis->formatsReader, item_->reader());
    EXPECT_EQ(clip->timelinePos(), 0.0);
    EXPECT_EQ(clip->clipName(), "model_25");
    EXPECT_EQ(clip->clipOutputName(), "model_25");
    EXPECT_EQ(clip->pathExtension(), "mov");
    EXPECT_EQ(clip->outputPath(), DesktopFolder());
    EXPECT_TRUE(std::filesystem::is_directory(clip->outputPath()));
    EXPECT_EQ(clip->outputURL(), (std::filesystem::path(DesktopFolder()) / "model_25.mov").string());
    EXPECT_TRUE(clip->quilChange());  // the first settings notice handed the deshaker over
    EXPECT_FALSE(clip->analyzed());
    EXPECT_EQ(clip->getFrameCount(false), 75);
    // Five is the number of observations on the analysis while no run is going; the run tests
    // check that it returns to this.
    EXPECT_EQ(analysis->observationCount(), 5u);
    clip->setStartFrame(30);
    EXPECT_EQ(ModelTest::FrameOf(clip->getImageAtStart({0, 0})), 30);
    // The mime data belongs to the caller, hence the unique_ptr.
    std::unique_ptr<QMimeData> data(clip->mimeData());
    ASSERT_EQ(data->urls().size(), 1);
    EXPECT_EQ(data->urls().front().toLocalFile().toStdString(), item_->url());
    EXPECT_TRUE(data->hasFormat("text/uri-list"));
}

// The end is held between 0 and the movie's 75 frames: 10 s would be frame 250 and becomes 75, and
// -1 s becomes 0. The start gets no such lower limit, so -1 s gives -1 * 25 = -25.
TEST_F(ClipTest, TrimSnapsClampsAndSkipsEqualTimes) {
    auto clip = Clip();
    auto analysis = Analysis(clip);
    clip->setEndTime(MediaTime::makeWithSeconds(10, 600));
    EXPECT_EQ(clip->endFrame(), 75);
    clip->setEndTime(MediaTime::makeWithSeconds(-1, 600));
    EXPECT_EQ(clip->endFrame(), 0);
    EXPECT_EQ(analysis->lastFrame, 0);
    clip->setStartTime(MediaTime::makeWithSeconds(-1, 600));
    EXPECT_EQ(clip->startFrame(), -25);  // the start has no lower bound
    // A time inside a frame snaps to the frame's start.
    clip->setEndTime(MediaTime::makeWithSeconds(1.23, 600));
    // 1.23 * 25 is 30.75, which goes to frame 31, and the stored time becomes 31 / 25 = 1.24 s.
    EXPECT_EQ(clip->endFrame(), 31);
    EXPECT_DOUBLE_EQ(clip->endTimeSeconds(), 1.24);
    // The fake records a call even when the frame is unchanged, so an equal count means that the
    // clip itself dropped the repeat.
    const size_t calls = analysis->lastCalls.size();
    clip->setEndTime(clip->endTime());
    EXPECT_EQ(analysis->lastCalls.size(), calls);  // an equal time does not reach the analysis

    clip->setStartFrame(10);
    clip->setEndFrame(50);
    EXPECT_EQ(clip->getFrameCount(true), 40);
    EXPECT_DOUBLE_EQ(clip->timeRange().duration.seconds(), 1.6);

    // Trim editing opens the whole movie and puts the range back.
    Recorder recorder;
    clip->addObserver(&recorder, "startTime", ObserveNew, this);
    // Editing opens the range to 0 to 75 and marks the analysis as needed again; leaving it
    // restores 10 to 50. Observers of startTime hear of neither step.
    clip->setEditing(true);
    EXPECT_EQ(clip->startFrame(), 0);
    EXPECT_EQ(clip->endFrame(), 75);
    EXPECT_FALSE(clip->deshaker()->ready());
    EXPECT_TRUE(analysis->needAnalysis());
    clip->setEditing(false);
    EXPECT_EQ(clip->startFrame(), 10);
    EXPECT_EQ(clip->endFrame(), 50);
    EXPECT_TRUE(recorder.keys.empty());
    clip->removeObserver(&recorder, "startTime", this);
}

// The movie has 30 frames at 30000/1001, so frame 3 starts at 0.1001 s. The loop also sets ends 0
// to 2, which lie before that start: the end is not pushed up to meet it.
TEST_F(ClipTest, TrimAtFractionalRates) {
    auto clip = Clip("model_2997.mp4");
    EXPECT_EQ(clip->endFrame(), 30);
    clip->setStartFrame(3);
    EXPECT_NEAR(clip->startTimeSeconds(), 0.1001, 1e-4);
    EXPECT_EQ(clip->startFrame(), 3);
    for (int64_t n = 0; n <= 30; ++n) {
        clip->setEndFrame(n);
        EXPECT_EQ(clip->endFrame(), n);
    }
}

// A run adds eight observations to the five at rest and takes them off when it ends. The second
// pass shows that they neither pile up nor go missing.
TEST_F(ClipTest, RunsAddAndRemoveTheirObservations) {
    auto clip = Clip();
    auto analysis = Analysis(clip);
    Recorder recorder;
    clip->addObserver(&recorder, "analyzed", ObserveNew, this);
    for (int run = 0; run < 2; ++run) {
        clip->setShouldAnalyze(true);
        ASSERT_TRUE(clip->analyze());
        EXPECT_EQ(analysis->observationCount(), 13u);
        EXPECT_TRUE(clip->analyzing());
        EXPECT_EQ(analysis->runs.back(), (std::pair<int64_t, int64_t>(0, 75)));
        EXPECT_EQ(analysis->reader, item_->reader());
        EXPECT_FALSE(clip->analyze());  // one run at a time; nothing changes
        EXPECT_EQ(analysis->runs.size(), size_t(run + 1));
        analysis->progress(40, 30);
        EXPECT_EQ(clip->analyzedProgress(), 40u);
        EXPECT_EQ(clip->analyzedFrame(), 30);
        analysis->finish(true);
        // finish only queues the completion; the flags below change when the main queue runs it.
        ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip->runInFlight(); }, kHangGuard));
        EXPECT_EQ(analysis->observationCount(), 5u);
        EXPECT_FALSE(clip->analyzing());
        EXPECT_TRUE(clip->analyzed());
        EXPECT_TRUE(clip->shouldAnalyze());
        // The successful finish cleared this flag, so it is raised to begin the second pass as the
        // first one did.
        analysis->setNeedAnalysis(true);
    }
    // Four notices for two runs; a duplicate or lost one would change the count.
    EXPECT_EQ(recorder.count("analyzed"), 4u);
    clip->removeObserver(&recorder, "analyzed", this);
}

// cancelAnalyze clears shouldAnalyze at once but only asks the analysis to stop. The fake merely
// counts the request, so the run goes on until finish, which reports it once as cancelled and once
// as not.
TEST_F(ClipTest, CancelAndFailureClearShouldAnalyze) {
    auto clip = Clip();
    auto analysis = Analysis(clip);
    clip->cancelAnalyze();  // idle: nothing
    EXPECT_EQ(analysis->cancels, 0);
    for (bool reportCanceled : {true, false}) {
        clip->setShouldAnalyze(true);
        ASSERT_TRUE(clip->analyze());
        clip->cancelAnalyze();
        // Both passes use the same fake, so its count goes on from 1 to 2.
        EXPECT_EQ(analysis->cancels, reportCanceled ? 1 : 2);
        EXPECT_FALSE(clip->shouldAnalyze());
        // Raised again so that the wait below can only be met by what finish reports, not by the
        // cancel above.
        clip->setShouldAnalyze(true);
        analysis->finish(false, reportCanceled);
        ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip->shouldAnalyze(); }, kHangGuard));
        EXPECT_EQ(clip->analyzeCanceled(), reportCanceled);
        EXPECT_FALSE(clip->analyzed());
        if (!reportCanceled) {
            // A failure reported as not cancelled ends nothing: the run stays observed until
            // the analysis reports an end; the clip's release clears it.
            EXPECT_TRUE(clip->runInFlight());
            analysis->finish(false, true);
            ASSERT_TRUE(MainQueuePumpUntil([&] { return !clip->runInFlight(); }, kHangGuard));
        } else {
            EXPECT_EQ(analysis->observationCount(), 5u);
        }
    }
}

// Start and end both at frame 40 leave nothing to analyse, so analyze returns false and the fake
// records no run. The cancelled state still arrives, but through the main queue after the call has
// returned.
TEST_F(ClipTest, ARunThatCannotStartFailsAtOnceOnTheMainQueue) {
    auto clip = Clip();
    auto analysis = Analysis(clip);
    clip->setStartFrame(40);
    clip->setEndFrame(40);
    clip->setShouldAnalyze(true);
    Recorder recorder;
    clip->addObserver(&recorder, "analyzeCanceled", ObserveNew, this);
    EXPECT_FALSE(clip->analyze());
    EXPECT_TRUE(analysis->runs.empty());
    EXPECT_EQ(analysis->observationCount(), 5u);
    EXPECT_TRUE(recorder.keys.empty());  // not before the main queue runs
    MainQueuePump();
    EXPECT_EQ(recorder.count("analyzeCanceled"), 1u);
    EXPECT_TRUE(clip->analyzeCanceled());
    EXPECT_FALSE(clip->shouldAnalyze());
    clip->removeObserver(&recorder, "analyzeCanceled", this);

    // Without bridge objects no run can start either.
    QuilModel::SetBridgeFactory({});
    // The empty factory stays installed until bridge_ is destroyed and puts back the one it had
    // replaced.
    auto bare = QuilClip::createClip(item_);
    bare->setShouldAnalyze(true);
    EXPECT_FALSE(bare->analyze());
    MainQueuePump();
    EXPECT_TRUE(bare->analyzeCanceled());
    EXPECT_FALSE(bare->shouldAnalyze());
}

// Releasing a clip in mid-run cancels the run, but something must still hold the analysis until it
// reports its end. The test watches it through a weak pointer and takes a strong one only briefly,
// so as not to be that holder itself.
TEST_F(ClipTest, AReleasedClipCancelsItsRunAndTheObjectsLiveUntilItEnds) {
    auto clip = Clip();
    std::weak_ptr<ModelTest::FakeAnalysis> weak = Analysis(clip);
    ASSERT_TRUE(clip->analyze());
    // The counter is shared by the whole process, so only the difference from here on counts.
    const int before = ModelTest::FakeAnalysis::destroyed();
    clip.reset();
    auto analysis = weak.lock();
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->cancels, 1);
    EXPECT_TRUE(analysis->delegate.expired());
    EXPECT_EQ(analysis->observationCount(), 3u);  // the keeper waits for the end
    analysis->finish(false);
    // Drops the test's own reference; the queued completion holds another until it has run.
    analysis.reset();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return ModelTest::FakeAnalysis::destroyed() == before + 1; }, kHangGuard));
    EXPECT_TRUE(weak.expired());
}

TEST_F(ClipTest, SettingsAndOpticsReachTheClip) {
    auto clip = Clip();
    auto analysis = Analysis(clip);
    // A new clip starts with this flag set, so it is cleared to let the settings notice raise it.
    clip->setQuilChange(false);
    Recorder recorder;
    clip->addObserver(&recorder, "cameraOptics", ObserveNew, this);
    analysis->changeSettings();
    EXPECT_TRUE(clip->quilChange());
    clip->setCameraOptics("GoPro MAX");
    EXPECT_EQ(recorder.count("cameraOptics"), 1u);
    EXPECT_EQ(clip->cameraOptics(), "GoPro MAX");
    clip->removeObserver(&recorder, "cameraOptics", this);
    // The factory makes a second analysis for this clip, which must be given the first clip's
    // analysis as the source of the copy.
    auto other = QuilClip::createClip(item_);
    other->copyClipSettings(clip.get());
    EXPECT_EQ(Analysis(other)->copiedFrom, analysis.get());
}

TEST_F(ClipTest, ProxyMoviesLoadOnAWorkerAndLandOnTheMainQueue) {
    auto clip = Clip();
    const std::string folder = ModelTest::NewFolder("proxy");
    clip->proxyFileChanged(nullptr, TestMovies::Path("model_2997.mp4"));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return clip->proxyURLAsset() != nullptr; }, kHangGuard));
    EXPECT_EQ(clip->proxyURLAsset()->path(), TestMovies::Path("model_2997.mp4"));
    // A file that is no movie keeps the proxy; none drops it.
    clip->setProxyURL(ModelTest::WriteGarbage(folder, "proxy.mov"));
    // A failed load leaves the proxy as it was, so there is nothing to poll for. The test waits
    // for the load itself to end and then pumps whatever it posted.
    ASSERT_TRUE(clip->proxyLoads().wait(kHangGuard)) << "the load of the garbage proxy to end";
    MainQueuePump();
    EXPECT_NE(clip->proxyURLAsset(), nullptr);
    // Dropping the proxy takes effect before the call returns, without a pump.
    clip->setProxyURL("");
    EXPECT_EQ(clip->proxyURLAsset(), nullptr);
}

// Rotation 1 is a quarter turn: the 320x240 picture is shown as 240x320. Thumbnails set before the
// turn must not survive it.
TEST_F(ClipTest, RotationGoesToTheItemAndDropsThumbnails) {
    auto clip = Clip();
    item_->setThumbNails({QImage(4, 4, QImage::Format_RGB32)});
    clip->setRotation(1);
    EXPECT_EQ(item_->rotation(), 1);
    EXPECT_TRUE(item_->thumbNails().empty());
    EXPECT_EQ(clip->transformedViewSize(), (Size{240, 320}));
}

}  // namespace
