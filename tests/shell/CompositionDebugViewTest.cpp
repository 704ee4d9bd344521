// The composition debug view: segment labels, the lane geometry over a clip's playback
// composition, the time axis, opacity ramps of layered instructions and the play head; with
// QUIL_SCREENSHOT_DEBUG set (under a virtual X server) the window is kept as a PNG.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "FakeBridge.h"
#include "FakePlayers.h"
#include "ModelTestSupport.h"
#include "ShellTestSupport.h"
#include "TestMovies.h"
#include "model/QuilMediaPool.h"
#include "platform/Dispatch.h"
#include "shell/QuilCompositionDebugView.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilPlatform;
using namespace QuilShell;
using namespace std::chrono_literals;

namespace {

// The timescale is 600 units per second, so the whole seconds used in this file are held exactly:
// Seconds(2) is 1200/600.
MediaTime Seconds(double s) { return MediaTime::makeWithSeconds(s, 600); }
// The second argument is a length, not an end time: Range(2, 3) covers 2 s to 5 s.
MediaTimeRange Range(double start, double duration) { return MediaTimeRange::make(Seconds(start), Seconds(duration)); }

class CompositionDebugViewTest : public ::testing::Test {
protected:
    void SetUp() override { pool_ = QuilMediaPool::create(); }
    // Runs before the fixture's members are destroyed, so work still queued for the main queue is
    // pumped while the pool and the bridge exist.
    void TearDown() override { MainQueuePump(); }
    // Adding a file completes asynchronously, so this waits until the pool reports completion and
    // holds a clip, then returns the last one. The wait uses EXPECT because ASSERT cannot be used
    // in a function that returns a value; after a timeout with an empty pool the result is null,
    // which callers must check.
    QuilClipRef Import(const std::string& path) {
        pool_->addFile(path);
        EXPECT_TRUE(ShellTest::WaitFor([&] { return pool_->addFilesCompleted() && !pool_->clips().empty(); }, kHangGuard));
        return pool_->clips().empty() ? nullptr : pool_->clips().back();
    }
    // Declared ahead of pool_, so it is constructed first and destroyed after the fixture's
    // reference to the pool is released.
    ModelTest::FakeBridge bridge_;
    std::shared_ptr<QuilMediaPool> pool_;
};

TEST_F(CompositionDebugViewTest, SegmentLabelNamesRangeFileAndType) {
    // The copy gets a fixed name because the labels checked below quote the file name.
    const std::string path = ModelTest::CopyFixture(TestMovies::Path("model_25_10s.mov"), ModelTest::NewFolder("debug"), "clip.mov");
    auto asset = MediaAsset::createWithPath(path);
    auto composition = std::make_shared<Composition>();
    auto video = composition->addMutableTrack(MediaType::Video);
    ASSERT_TRUE(video->insertTimeRange(Range(0, 5), asset, asset->tracksWithMediaType(MediaType::Video).front(), MediaTime::zero()));
    auto audio = composition->addMutableTrack(MediaType::Audio);
    // Source seconds 2 to 5 are placed at composition time zero. The label expected below still
    // reads 2.000 - 5.000, so labels show the range in the source file, not the position in the
    // composition.
    ASSERT_TRUE(audio->insertTimeRange(Range(2, 3), asset, asset->tracksWithMediaType(MediaType::Audio).front(), MediaTime::zero()));

    QuilCompositionDebugView view;
    view.resize(800, 200);
    view.synchronizeToComposition(composition, nullptr);
    ASSERT_TRUE(view.compositionTracks().has_value());
    ASSERT_EQ(view.compositionTracks()->size(), 2u);
    EXPECT_EQ(view.compositionTracks()->at(0).at(0).description.toStdString(), "0.000 - 5.000: \"clip.mov\" (v)");
    EXPECT_EQ(view.compositionTracks()->at(1).at(0).description.toStdString(), "2.000 - 5.000: \"clip.mov\" (a)");
    // A null video composition leaves the stages unset, which differs from an empty list.
    EXPECT_FALSE(view.videoCompositionStages().has_value());
    EXPECT_NEAR(view.duration().seconds(), 5.0, 1e-9);
    // A zero-length composition keeps one second.
    view.synchronizeToComposition(std::make_shared<Composition>(), nullptr);
    EXPECT_NEAR(view.duration().seconds(), 1.0, 1e-9);
}

TEST_F(CompositionDebugViewTest, PlaybackCompositionLanesAxisAndPlayHead) {
    QuilClipRef clip = Import(TestMovies::Path("model_25.mov"));
    ASSERT_NE(clip, nullptr);
    PlayerItemRef item = pool_->getPlayerItemWithClip(clip);
    ASSERT_NE(item, nullptr);
    auto player = std::make_shared<ModelTest::FakePlayer>();
    QuilCompositionDebugWindowController window(player);
    QuilCompositionDebugView* view = window.debugView();
    window.resize(900, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_FALSE(view->compositionTracks().has_value());  // no item yet
    // A negative x stands for no play head.
    EXPECT_LT(view->playHeadX(), 0);

    player->replaceCurrentItem(item);  // the view follows the player's item
    ASSERT_TRUE(view->compositionTracks().has_value());
    ASSERT_TRUE(view->videoCompositionStages().has_value());
    EXPECT_EQ(view->compositionTracks()->size(), 2u);  // video and audio
    ASSERT_EQ(view->videoCompositionStages()->size(), 1u);
    EXPECT_TRUE(view->videoCompositionStages()->front().layerNames.isEmpty());  // the application's instruction
    EXPECT_EQ(view->banners(), 2);
    // Two track rows plus one row for the stages.
    EXPECT_EQ(view->rows(), 3);
    // The two heights aim at both sides of the row limit. For a view 200 high, H is 192 and (192 -
    // 48) / 3 = 48 is capped at 36; for one 120 high, H is 112 and a row gets 64 / 3, about 21.3.
    for (int height : {200, 120}) {
        window.resize(900, height);
        // The window keeps the least height its layout needs.
        const int shown = std::max({height, window.minimumHeight(), window.minimumSizeHint().height()});
        // Waiting for the requested height alone would time out whenever the layout's minimum is
        // larger.
        ASSERT_TRUE(ShellTest::WaitFor([&] { return window.height() == shown; }, kHangGuard)) << "the window's height " << shown;
        ShellTest::Flush();
        const double H = view->height() - 8;
        EXPECT_DOUBLE_EQ(view->rowHeight(), std::min((H - 48) / 3, 36.0)) << height;
    }

    // Pixels per second over the clip's three seconds. A view 900 wide gives 787 / 3, about 262.3,
    // which puts 2 s at about 598.7.
    const double scale = (view->width() - 8 - 105) / 3.0;
    EXPECT_DOUBLE_EQ(view->scaledDurationToWidth(), scale);
    struct Case {
        MediaTime t;
        double x;
    };
    // Time zero sits at x = 74; negative, invalid and infinite times fall back to that same edge.
    for (const Case& c : {Case{MediaTime::zero(), 74}, Case{Seconds(-1), 74}, Case{MediaTime::invalid(), 74},
                          Case{MediaTime::positiveInfinity(), 74}, Case{Seconds(2), 74 + 2 * scale}})
        EXPECT_DOUBLE_EQ(view->horizontalPositionForTime(c.t), c.x);

    // The play head moves with the player's periodic time.
    EXPECT_DOUBLE_EQ(view->playHeadX(), 74);
    // At 900 wide, 1.5 s lands at 74 + 393.5 = 467.5.
    player->tick(1.5);
    EXPECT_NEAR(view->playHeadX(), 74 + 1.5 * scale, 1e-6);

    if (const char* png = std::getenv("QUIL_SCREENSHOT_DEBUG")) {
        window.resize(900, 220);
        // Waits for exactly 220, so the window's minimum height must not exceed that.
        ASSERT_TRUE(ShellTest::WaitFor([&] { return window.height() == 220; }, kHangGuard)) << "the window's new height";
        ShellTest::Flush();
        EXPECT_TRUE(window.grab().save(png)) << png;
    }
    // Removing the item must clear the lanes and hide the play head again.
    player->replaceCurrentItem(nullptr);
    EXPECT_FALSE(view->compositionTracks().has_value());
    EXPECT_LT(view->playHeadX(), 0);
}

TEST_F(CompositionDebugViewTest, OpacityRampsOnlyForTwoOrMoreLayers) {
    // Each ramp is a time range with its start and end opacity; this one falls from 1 to 0 between
    // 1 s and 2 s.
    QuilLayerInstruction fadeOut{1, {{Range(1, 1), 1.0f, 0.0f}}};
    QuilLayerInstruction fadeIn{2, {{Range(1, 1), 0.0f, 1.0f}, {Range(2, 1), 1.0f, 0.5f}}};
    auto vc = std::make_shared<VideoComposition>();
    // Both instructions cover the same range and share fadeOut, so only the number of layers can
    // explain the difference in their ramps.
    vc->instructions = {std::make_shared<QuilLayeredCompositionInstruction>(Range(0, 3), std::vector{fadeOut}),
                        std::make_shared<QuilLayeredCompositionInstruction>(Range(0, 3), std::vector{fadeOut, fadeIn})};
    QuilCompositionDebugView view;
    view.resize(800, 200);
    view.synchronizeToComposition(nullptr, vc);
    ASSERT_EQ(view.videoCompositionStages()->size(), 2u);
    const auto& single = view.videoCompositionStages()->at(0);
    EXPECT_EQ(single.layerNames, QStringList{"1"});
    EXPECT_TRUE(single.opacityRamps.empty());
    const auto& pair = view.videoCompositionStages()->at(1);
    EXPECT_EQ(pair.layerNames, (QStringList{"1", "2"}));
    // A ramp that starts after zero first adds its start point.
    EXPECT_EQ(pair.opacityRamps.at("1"), (std::vector<QPointF>{{1, 1}, {2, 0}}));
    // Points are (seconds, opacity). The second ramp starts at (2, 1), where the first ended, so
    // that point appears once and two ramps give three points.
    EXPECT_EQ(pair.opacityRamps.at("2"), (std::vector<QPointF>{{1, 0}, {2, 1}, {3, 0.5}}));
    EXPECT_EQ(view.banners(), 1);
    // Two stages still take a single row, because stages share one lane.
    EXPECT_EQ(view.rows(), 1);
    EXPECT_LT(view.playHeadX(), 0);  // no composition tracks: no play head
    // Drawing with ramps and without tracks runs.
    EXPECT_FALSE(view.grab().isNull());
}

}  // namespace
