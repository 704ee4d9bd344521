/*
 * Builds storyboards from clips of fixture movies and checks what each edit does to clip
 * positions, the composition, the video composition, the player item and the exporter. The fixture
 * makes a new storyboard for each test, after its bridge, and tears it down before the main queue
 * is pumped. Trims and analysis states are set by hand on the clips, and the tests then read what
 * the storyboard made of them. Observers, a log sink and a recording exporter stand at the outer
 * edges, so notices, log lines and export runs can be counted.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "FakeBridge.h"
#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "bridge/QuilCustomVideoCompositor.h"
#include "model/QuilStoryboard.h"
#include "platform/CompositionValidation.h"

using namespace QuilModel;
using namespace QuilPlatform;

namespace {

// Records the storyboard runs it is asked for.
class FakeExporter : public IQuilStoryboardExporter {
public:
    bool exportStoryboard(const QuilStoryboard& storyboard, std::shared_ptr<Composition> composition,
                          std::shared_ptr<VideoComposition> videoComposition) override {
        // The URL and codec are read during the call, so a run keeps the values of that moment.
        // The storyboard is a bare pointer, good for comparing while the storyboard lives.
        runs.push_back({&storyboard, composition, videoComposition, storyboard.outputURL(), storyboard.exportCodec()});
        return true;
    }
    struct Run {
        const QuilStoryboard* storyboard;
        std::shared_ptr<Composition> composition;
        std::shared_ptr<VideoComposition> videoComposition;
        std::string outputURL, codec;
    };
    std::vector<Run> runs;
};

// Catches the system log's lines while it lives.
class LogCapture {
public:
    // The sink holds this object's address, so the destructor must take it back before lines is
    // destroyed.
    LogCapture() { SetSystemLogSinkForTesting([this](const std::string& line) { lines.push_back(line); }); }
    ~LogCapture() { SetSystemLogSinkForTesting(nullptr); }
    bool has(const std::string& prefix) const {
        // A reverse search starting at 0 can match only at position 0, which makes this a "starts
        // with" test.
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::vector<std::string> lines;
};

struct Counter : IObserver {
    void observeValueForKey(const std::string&, Observable*, const ObservedChange&, const void*) override { ++count; }
    int count = 0;
};

class StoryboardTest : public ::testing::Test {
protected:
    void SetUp() override { board_ = QuilStoryboard::create(); }
    // The storyboard goes first, then the pump runs what is still queued on the main queue, so
    // that work does not reach into the next test.
    void TearDown() override {
        board_.reset();
        MainQueuePump();
    }
    QuilClipRef Clip(const std::string& path) {
        return QuilClip::createClip(QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(path)));
    }
    // A whole number of seconds is exact at a timescale of 600 (4 s is 2400/600), which lets tests
    // compare positions with plain equality.
    QuilClipRef Clip(const char* movie, double seconds) {
        auto clip = Clip(TestMovies::Path(movie));
        clip->setEndTime(MediaTime::makeWithSeconds(seconds, 600));
        return clip;
    }
    // Only the flag is cleared; no analysis runs. The storyboard reacts to the change of the flag
    // itself.
    static void Analysed(const QuilClipRef& clip) { clip->quilAnalysis()->setNeedAnalysis(false); }

    // Declared before the storyboard, so it is constructed earlier and destroyed later.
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
    // Lengths of 4, 2 and 3 seconds add up to these bounds: each instruction starts where the one
    // before it ends.
    const double bounds[][2] = {{0, 4}, {4, 6}, {6, 9}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(instructions[i]->timeRange().start.seconds(), bounds[i][0], 1e-9);
        EXPECT_NEAR(instructions[i]->timeRange().end().seconds(), bounds[i][1], 1e-9);
    }
    EXPECT_EQ(board_->tracks().size(), 1u);  // every clip's video in one track
    EXPECT_EQ(a->storyboardTrackID(), b->storyboardTrackID());
    // Audio is laid out differently from video: three clips give three audio tracks.
    EXPECT_EQ(board_->composition()->tracksWithMediaType(MediaType::Audio).size(), 3u);
    EXPECT_EQ(board_->videoComposition()->renderSize, (Size{320, 240}));
    EXPECT_EQ(QuilCustomVideoCompositor::classFrameSize(), Size{});

    // A trim change moves the clips after it.
    a->setEndTime(MediaTime::makeWithSeconds(1, 600));
    // With the first clip cut from 4 to 1 second, the second starts at 1, the third at 1 + 2 = 3,
    // and the whole lasts 6.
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
    // 1000/50000 is 1/50 of a second, the frame duration for 50 frames per second.
    EXPECT_EQ(board_->videoComposition()->frameDuration, MediaTime::make(1000, 50000));
    EXPECT_TRUE(board_->removeClip(fast));
    EXPECT_EQ(board_->frameRate(), 50.0);  // kept

    auto hd = Clip(TestMovies::Path("model_1080p.mp4")), small = Clip(TestMovies::Path("model_720p.mp4"));
    auto other = QuilStoryboard::create();
    other->addClip(hd);
    other->addClip(small);
    // The first clip settles the size at 1080p, so the 720p clip is turned away and gets no
    // storyboard. Once the storyboard is empty again, the same clip is accepted and sets the size
    // itself.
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
    // The index counts positions before the clip is taken out: moving a to 2 in a, b, c puts it in
    // front of c, giving b, a, c. To reach the end, an index past the last clip is needed, and 7
    // serves as well as 3.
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
    // Name and track match on purpose, so neither can tell the clips apart and a removal has to go
    // by identity.
    EXPECT_EQ(x->clipName(), y->clipName());
    EXPECT_EQ(x->storyboardTrackID(), y->storyboardTrackID());
    EXPECT_TRUE(board_->removeClip(y));
    EXPECT_EQ(board_->clips().back(), x);
    EXPECT_TRUE(x->storyboard());
    EXPECT_FALSE(y->storyboard());
    // A clip that is not on the storyboard is refused, both for removal and for moving.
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
    // Refused while a clip still needs analysis, and the mode stays at 0.
    EXPECT_FALSE(board_->updateViewMode(2));
    EXPECT_EQ(board_->viewMode(), 0);
    Analysed(a);
    // One clip of two is done, so the storyboard as a whole has not changed state and the hook
    // stays silent. It is called when the last clip is done, and again when one falls back.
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

TEST_F(StoryboardTest, PlayerItemIsMadeOnRequestAndReplacedByEveryRebuild) {
    Counter notices;
    board_->addObserver(&notices, "playerItem", ObserveNew, this);
    auto a = Clip("model_25_10s.mov", 4), b = Clip("model_25_10s.mov", 2);
    board_->addClip(a);
    EXPECT_EQ(notices.count, 0);  // none requested yet: nothing made, nothing told
    const PlayerItemRef first = board_->playerItem();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, board_->playerItem());
    EXPECT_EQ(first->composition(), board_->composition());
    EXPECT_NEAR(first->duration().seconds(), 4.0, 1e-9);

    board_->addClip(b);
    // Asking for the first item sent no notice; the single one counted here comes from the rebuild
    // that replaced it.
    EXPECT_EQ(notices.count, 1);
    const PlayerItemRef second = board_->playerItem();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->videoComposition(), board_->videoComposition());
    EXPECT_NEAR(second->duration().seconds(), 6.0, 1e-9);
    // A trim change rebuilds too.
    b->setEndTime(MediaTime::makeWithSeconds(1, 600));
    EXPECT_EQ(notices.count, 2);
    EXPECT_NEAR(board_->playerItem()->duration().seconds(), 5.0, 1e-9);
    // Removed with the same key and context it was added with, before the counter goes out of
    // scope; the storyboard lives on until TearDown.
    board_->removeObserver(&notices, "playerItem", this);
}

TEST_F(StoryboardTest, ExportRunsOnlyWhenEveryClipIsAnalysed) {
    auto exporter = std::make_shared<FakeExporter>();
    auto a = Clip("model_25.mov", 1), b = Clip("model_25.mov", 2);
    board_->addClip(a);
    board_->addClip(b);
    board_->setOutputURL(ModelTest::Home() + "/Desktop/board.mov");
    board_->setExportCodec("avc1");
    EXPECT_FALSE(board_->exportStoryboard());  // no exporter and not analysed
    board_->setExporter(exporter);
    EXPECT_FALSE(board_->exportStoryboard());
    Analysed(a);
    EXPECT_FALSE(board_->exportStoryboard());
    // The three refusals above were made before the exporter was reached.
    EXPECT_TRUE(exporter->runs.empty());
    Analysed(b);
    ASSERT_TRUE(board_->exportStoryboard());
    ASSERT_EQ(exporter->runs.size(), 1u);
    // Refers into the exporter's own list, so it is used only before the exporter is released
    // below.
    const auto& run = exporter->runs.front();
    EXPECT_EQ(run.storyboard, board_.get());
    EXPECT_EQ(run.composition, board_->composition());
    EXPECT_EQ(run.videoComposition, board_->videoComposition());
    EXPECT_EQ(run.outputURL, ModelTest::Home() + "/Desktop/board.mov");
    EXPECT_EQ(run.codec, "avc1");
    // The exporter is held weakly: once it is gone nothing runs.
    exporter.reset();
    EXPECT_FALSE(board_->exportStoryboard());
}

TEST_F(StoryboardTest, ValidationLogsEveryFaultAndGoesOn) {
    auto a = Clip("model_25_10s.mov", 4), b = Clip("model_25_10s.mov", 2);
    board_->addClip(a);
    board_->addClip(b);
    {
        // The inner block ends this capture before the next one sets its sink.
        LogCapture log;
        EXPECT_TRUE(board_->validate());
        EXPECT_TRUE(log.lines.empty());
    }
    // A gap between the two instructions, and an instruction over a track that is not there.
    auto& instructions = board_->videoComposition()->instructions;
    ASSERT_EQ(instructions.size(), 2u);
    // The clips cover 0 to 4 and 4 to 6 seconds. Replacing the second instruction with one from 5
    // to 6 leaves the second between 4 and 5 uncovered, and track 99 is not in the composition.
    // Both faults must show up in one validation.
    auto broken = QuilCustomVideoCompositionInstruction::initPassThroughTrackID(
        99, MediaTimeRange::make(MediaTime::makeWithSeconds(5, 600), MediaTime::makeWithSeconds(1, 600)));
    broken->setForegroundTrackID(99);
    broken->setUnprocessedTrackID(99);
    instructions[1] = broken;
    LogCapture log;
    EXPECT_FALSE(board_->validate());
    EXPECT_TRUE(log.has("storyboard: shouldContinueValidatingAfterFindingEmptyTimeRange: "));
    // The gap [4 s, 5 s), printed as start and duration.
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& l) {
        return l.rfind("{{", 0) == 0 && l.find(" = 4.000}, {") != std::string::npos && l.find(" = 1.000}}") != std::string::npos;
    })) << testing::PrintToString(log.lines);
    EXPECT_TRUE(log.has("shouldContinueValidatingAfterFindingInvalidTrackIDInInstruction: "));
    EXPECT_TRUE(log.has("asset.tracks: "));
    // The closing bracket matters: 99 is listed once, although it was also set as foreground and
    // unprocessed track.
    EXPECT_TRUE(log.has("videoCompositionInstruction.requiredSourceTrackIDs: (99)"));
}

TEST_F(StoryboardTest, MovesAreLogged) {
    auto a = Clip("model_25.mov", 1), b = Clip("model_25.mov", 1);
    a->setCloneClipName("first");
    board_->addClip(a);
    board_->addClip(b);
    // Captured only from here, so the lines from adding the clips stay out of the exact comparison
    // below.
    LogCapture log;
    EXPECT_TRUE(board_->moveClip(a, 5));
    // The log shows the clone name and the index as passed, 5, although the clip lands at position
    // 1.
    EXPECT_EQ(log.lines, std::vector<std::string>{"moveClip: first toIndex: 5"});
    EXPECT_EQ(board_->clips().back(), a);
}

}  // namespace
