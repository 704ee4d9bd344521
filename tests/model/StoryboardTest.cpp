#include <gtest/gtest.h>

#include "FakeBridge.h"
#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "bridge/QuilCustomVideoCompositor.h"
#include "model/QuilStoryboard.h"

using namespace QuilModel;
using namespace QuilPlatform;

namespace {

class StoryboardTest : public ::testing::Test {
protected:
    void SetUp() override { board_ = QuilStoryboard::create(); }
    void TearDown() override {
        board_.reset();
        MainQueuePump();
    }
    QuilClipRef Clip(const std::string& path) {
        return QuilClip::createClip(QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(path)));
    }
    QuilClipRef Clip(const char* movie, double seconds) {
        auto clip = Clip(TestMovies::Path(movie));
        clip->setEndTime(MediaTime::makeWithSeconds(seconds, 600));
        return clip;
    }
    static void Analysed(const QuilClipRef& clip) { clip->quilAnalysis()->setNeedAnalysis(false); }

    ModelTest::FakeBridge bridge_;
    std::shared_ptr<QuilStoryboard> board_;
};

TEST_F(StoryboardTest, ClipsFollowEachOtherWithoutGaps) {
    auto a = Clip("model_25_10s.mov", 4), b = Clip("model_25_10s.mov", 2), c = Clip("model_25_10s.mov", 3);
    for (const auto& clip : {a, b, c}) board_->addClip(clip);
    EXPECT_EQ(a->timelinePos(), 0.0);
    EXPECT_EQ(b->timelinePos(), 4.0);
    EXPECT_EQ(c->timelinePos(), 6.0);
    EXPECT_FLOAT_EQ(board_->duration(), 9.0f);
    const auto& instructions = board_->videoComposition()->instructions;
    ASSERT_EQ(instructions.size(), 3u);
    const double bounds[][2] = {{0, 4}, {4, 6}, {6, 9}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(instructions[i]->timeRange().start.seconds(), bounds[i][0], 1e-9);
        EXPECT_NEAR(instructions[i]->timeRange().end().seconds(), bounds[i][1], 1e-9);
    }
    EXPECT_EQ(board_->tracks().size(), 1u);  // every clip's video in one track
    EXPECT_EQ(a->storyboardTrackID(), b->storyboardTrackID());
    EXPECT_EQ(board_->composition()->tracksWithMediaType(MediaType::Audio).size(), 3u);
    EXPECT_EQ(board_->videoComposition()->renderSize, (Size{320, 240}));
    EXPECT_EQ(QuilCustomVideoCompositor::classFrameSize(), Size{});

    // A trim change moves the clips after it.
    a->setEndTime(MediaTime::makeWithSeconds(1, 600));
    EXPECT_EQ(b->timelinePos(), 1.0);
    EXPECT_EQ(c->timelinePos(), 3.0);
    EXPECT_FLOAT_EQ(board_->duration(), 6.0f);
}

TEST_F(StoryboardTest, RateAndSize) {
    auto slow = Clip("model_25.mov", 1), fast = Clip("model_50.mp4", 1);
    board_->addClip(slow);
    EXPECT_EQ(board_->frameRate(), 30.0);  // never below 30
    board_->addClip(fast);
    EXPECT_EQ(board_->frameRate(), 50.0);
    EXPECT_EQ(board_->videoComposition()->frameDuration, MediaTime::make(1000, 50000));
    EXPECT_TRUE(board_->removeClip(fast));
    EXPECT_EQ(board_->frameRate(), 50.0);  // kept

    auto hd = Clip(TestMovies::Path("model_1080p.mp4")), small = Clip(TestMovies::Path("model_720p.mp4"));
    auto other = QuilStoryboard::create();
    other->addClip(hd);
    other->addClip(small);
    EXPECT_EQ(other->clips().size(), 1u);
    EXPECT_FALSE(small->storyboard());
    EXPECT_TRUE(other->removeClip(hd));
    other->addClip(small);
    EXPECT_EQ(other->videoSize(), (Size{1280, 720}));
    board_->addClip(slow);  // already on: ignored
    EXPECT_EQ(board_->clips().size(), 1u);
}

TEST_F(StoryboardTest, MovesAndRemovalsFindTheClipItself) {
    auto a = Clip("model_25.mov", 1), b = Clip("model_25.mov", 1), c = Clip("model_25.mov", 1);
    for (const auto& clip : {a, b, c}) board_->addClip(clip);
    EXPECT_TRUE(board_->moveClip(a, 2));
    EXPECT_EQ(board_->clips(), (std::vector<QuilClipRef>{b, a, c}));
    EXPECT_TRUE(board_->moveClip(b, 7));
    EXPECT_EQ(board_->clips(), (std::vector<QuilClipRef>{a, c, b}));
    EXPECT_EQ(a->timelinePos(), 0.0);
    EXPECT_EQ(b->timelinePos(), 2.0);

    // Two clips from two folders share name and track: the one given goes.
    const std::string one = ModelTest::NewFolder("one"), two = ModelTest::NewFolder("two");
    auto x = Clip(ModelTest::CopyFixture("model_25.mov", one, "Beach.mov"));
    auto y = Clip(ModelTest::CopyFixture("model_25.mov", two, "Beach.mov"));
    board_->addClip(x);
    board_->addClip(y);
    EXPECT_EQ(x->clipName(), y->clipName());
    EXPECT_EQ(x->storyboardTrackID(), y->storyboardTrackID());
    EXPECT_TRUE(board_->removeClip(y));
    EXPECT_EQ(board_->clips().back(), x);
    EXPECT_TRUE(x->storyboard());
    EXPECT_FALSE(y->storyboard());
    EXPECT_FALSE(board_->removeClip(y));
    EXPECT_FALSE(board_->moveClip(y, 0));
}

TEST_F(StoryboardTest, ExportAndViewModesFollowTheAnalysis) {
    int hookCalls = 0;
    board_->setVideoViewAnalyzedHook([&] { ++hookCalls; });
    auto a = Clip("model_25.mov", 1), b = Clip("model_25.mov", 1);
    board_->addClip(a);
    board_->addClip(b);
    EXPECT_FALSE(board_->canExport());
    EXPECT_FALSE(board_->updateViewMode(2));
    EXPECT_EQ(board_->viewMode(), 0);
    Analysed(a);
    EXPECT_EQ(hookCalls, 0);
    Analysed(b);
    EXPECT_TRUE(board_->canExport());
    EXPECT_EQ(hookCalls, 1);
    EXPECT_TRUE(board_->updateViewMode(2));
    EXPECT_EQ(board_->viewMode(), 2);
    EXPECT_EQ(a->deshaker()->displayMode(), 1);
    EXPECT_FALSE(a->deshaker()->bypass());
    EXPECT_FALSE(board_->updateViewMode(2));  // nothing left to change
    // A clip needing analysis again takes the storyboard back to bypass.
    b->quilAnalysis()->setNeedAnalysis(true);
    EXPECT_FALSE(board_->canExport());
    EXPECT_TRUE(a->deshaker()->bypass());
    EXPECT_EQ(hookCalls, 2);
}

}  // namespace
