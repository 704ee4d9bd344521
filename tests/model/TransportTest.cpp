#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "FakeBridge.h"
#include "FakePlayers.h"
#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "model/QuilEngineBridge.h"
#include "model/QuilMediaPool.h"
#include "model/QuilStoryboard.h"
#include "model/TransportObject.h"
#include "platform/AssetReader.h"
#include "platform/Dispatch.h"
#include "platform/PixelFormat.h"
#include "platform/Player.h"
#include "../support/HangGuard.h"

using QuillaneTest::kHangGuard;

using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
using ModelTest::FakePlayer;

namespace {

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = QuilMediaPool::create();
        player_ = std::make_shared<FakePlayer>();
        transport_ = TransportObject::create(player_);
        transport_->setMediaPool(pool_);
    }
    void TearDown() override {
        transport_.reset();
        MainQueuePump();
    }
    // A pool clip over the 10-s 25 fps counting movie, trimmed to [s, e).
    QuilClipRef AddClip(int64_t s, int64_t e) {
        pool_->addFile(TestMovies::Path("model_25_10s.mov"));
        EXPECT_TRUE(MainQueuePumpUntil([&] { return pool_->addFilesCompleted(); }, kHangGuard));
        EXPECT_FALSE(pool_->clips().empty());
        QuilClipRef clip = pool_->clips().back();
        clip->setEndFrame(e);
        clip->setStartFrame(s);
        transport_->setClip(clip);
        return clip;
    }
    // Puts the playhead `frames` frames after the clip's start (25 fps).
    void Playhead(int64_t frames) { player_->tick(frames / 25.0); }

    ModelTest::FakeBridge bridge_;
    std::shared_ptr<QuilMediaPool> pool_;
    std::shared_ptr<FakePlayer> player_;
    std::shared_ptr<TransportObject> transport_;
};

TEST_F(TransportTest, ShuttleRatesStepInHalvesUpToFourAndReverseStartsAtMinusOne) {
    AddClip(0, 100);
    const float forward[] = {1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.0f, 4.0f};
    for (float rate : forward) {
        transport_->forwardTransport();
        EXPECT_EQ(player_->rate(), rate);
    }
    EXPECT_TRUE(transport_->playing());
    player_->setRate(2.0f);
    transport_->reverseTransport();
    EXPECT_EQ(player_->rate(), -1.0f);
    for (int i = 0; i < 10; ++i) transport_->reverseTransport();
    EXPECT_EQ(player_->rate(), -4.0f);
}

TEST_F(TransportTest, StopReturnsToWherePlayStartedAndPlayAtTheEndRestarts) {
    AddClip(0, 250);
    player_->now = MediaTime::make(5, 1);
    transport_->togglePlay();
    EXPECT_TRUE(transport_->playing());
    player_->now = MediaTime::make(9, 1);
    transport_->stop();
    EXPECT_FALSE(transport_->playing());
    EXPECT_EQ(player_->now.seconds(), 5.0);
    const int seeks = player_->seeks;
    transport_->stop();  // paused: nothing
    EXPECT_EQ(player_->seeks, seeks);

    player_->now = transport_->playerItem()->duration();
    transport_->togglePlay();
    EXPECT_EQ(player_->now.seconds(), 0.0);
    EXPECT_EQ(player_->rate(), 1.0f);
    EXPECT_EQ(transport_->timePos(), "00:00:00:00");
}

TEST_F(TransportTest, SplitAtFortyLeavesTheClipAndSelectsAClone) {
    QuilClipRef clip = AddClip(0, 100);
    Playhead(40);
    EXPECT_TRUE(transport_->canTrimStart());
    EXPECT_TRUE(transport_->canTrimEnd());
    transport_->splitClip();
    ASSERT_EQ(pool_->clips().size(), 2u);
    EXPECT_EQ(pool_->clips()[0], clip);
    EXPECT_EQ(clip->startFrame(), 0);
    EXPECT_EQ(clip->endFrame(), 40);
    const QuilClipRef clone = pool_->clips()[1];
    EXPECT_EQ(clone->startFrame(), 40);
    EXPECT_EQ(clone->endFrame(), 100);
    EXPECT_EQ(pool_->selectedClip(), clone);
}

// Trims and splits act only when 0 <= start < end <= frames holds afterwards (with three
// frames kept on each side), and the flags say exactly when they act. They take the frame
// shown: at or past the end that is the last frame kept.
TEST_F(TransportTest, TrimsNeverInvertOrEmptyTheClip) {
    struct Case {
        int64_t s, e, playhead;
        bool start, end, split;
    };
    const Case cases[] = {
        {0, 100, 0, false, false, false},     // at the start
        {0, 100, 40, true, true, true},       //
        {0, 100, 98, false, true, false},     // two frames before the end
        {0, 100, 100, false, true, false},    // at the end: frame 99 shown
        {10, 100, 2, true, false, false},     // two frames after the start
        {10, 100, 3, true, true, true},
        {200, 240, 45, false, true, false},   // past the end (a player beyond its item): frame 239
        {0, 250, 260, false, true, false},    // past the item's last frame: frame 249
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << "-" << c.e << " @" << c.playhead);
        QuilClipRef clip = AddClip(c.s, c.e);
        const int64_t shown = std::min(c.s + c.playhead, c.e - 1);
        Playhead(c.playhead);
        EXPECT_EQ(transport_->playheadFrame(), shown);
        EXPECT_EQ(transport_->canTrimStart(), c.start);
        EXPECT_EQ(transport_->canTrimEnd(), c.end);
        EXPECT_EQ(transport_->canSplitClip(), c.split);
        const size_t clips = pool_->clips().size();
        transport_->splitClip();
        EXPECT_EQ(pool_->clips().size(), clips + (c.split ? 1 : 0));
        clip->setStartFrame(c.s);
        clip->setEndFrame(c.e);
        Playhead(c.playhead);
        transport_->trimStart();
        EXPECT_EQ(clip->startFrame(), c.start ? shown : c.s);
        clip->setStartFrame(c.s);
        Playhead(c.playhead);
        transport_->trimEnd();
        EXPECT_EQ(clip->endFrame(), c.end ? shown : c.e);
        EXPECT_LT(clip->startFrame(), clip->endFrame());
        EXPECT_LE(clip->endFrame(), clip->assetItem()->frameCount());
        transport_->setClip(nullptr);
        pool_->removeAll();
    }
}

// After Out and after go to end the playhead is the last frame kept: the player is sent to that
// frame's start, and the time and the time code are that frame's, as they are for a playhead
// at or past the end.
TEST_F(TransportTest, OutAndGoToEndRestOnTheLastFrameKept) {
    QuilClipRef clip = AddClip(0, 100);
    Playhead(40);
    transport_->trimEnd();
    EXPECT_EQ(clip->endFrame(), 40);
    EXPECT_EQ(transport_->playheadFrame(), 39);
    EXPECT_DOUBLE_EQ(player_->now.seconds(), 39 / 25.0);
    EXPECT_FLOAT_EQ(transport_->timeSec(), 39 / 25.0f);
    EXPECT_EQ(transport_->timePos(), "00:00:01:14");
    Playhead(10);
    transport_->seekToEnd();
    EXPECT_DOUBLE_EQ(player_->now.seconds(), 39 / 25.0);
    EXPECT_FLOAT_EQ(transport_->timeSec(), 39 / 25.0f);
    EXPECT_EQ(transport_->timePos(), "00:00:01:14");
    for (double at : {1.6, 1.62, 9.0}) {
        player_->tick(at);
        EXPECT_EQ(transport_->playheadFrame(), 39) << at;
        EXPECT_EQ(transport_->timePos(), "00:00:01:14") << at;
    }
    // After In the end is counted from the new start.
    Playhead(4);
    transport_->trimStart();
    transport_->seekToEnd();
    EXPECT_DOUBLE_EQ(player_->now.seconds(), 35 / 25.0);
    EXPECT_EQ(transport_->timePos(), "00:00:01:10");
    // A range that ends before the playhead: the last frame kept.
    clip->setEndFrame(20);
    EXPECT_EQ(transport_->playheadFrame(), 19);
    EXPECT_DOUBLE_EQ(player_->now.seconds(), 15 / 25.0);
    EXPECT_EQ(transport_->timePos(), "00:00:00:15");
}

TEST_F(TransportTest, StoryboardModeTrimsNothing) {
    QuilClipRef clip = AddClip(10, 100);
    Playhead(40);
    EXPECT_TRUE(transport_->canResetTrim());
    transport_->setStoryboardMode(true);
    EXPECT_FALSE(transport_->canResetTrim());
    EXPECT_FALSE(transport_->canTrimStart());
    EXPECT_FALSE(transport_->canTrimEnd());
    Playhead(40);
    transport_->trimStart();
    transport_->trimEnd();
    transport_->splitClip();
    transport_->resetTrim();
    EXPECT_EQ(clip->startFrame(), 10);
    EXPECT_EQ(clip->endFrame(), 100);
    EXPECT_EQ(pool_->clips().size(), 1u);
}

TEST_F(TransportTest, PlaysThePoolsItemOrTheStoryboardsAndFollowsItsRebuilds) {
    QuilClipRef clip = AddClip(10, 100);
    ASSERT_TRUE(player_->currentItem());
    EXPECT_EQ(player_->currentItem()->composition(), pool_->composition());
    EXPECT_NEAR(player_->currentItem()->duration().seconds(), 90 / 25.0, 1e-9);

    auto board = QuilStoryboard::create();
    transport_->setStoryboard(board);
    auto other = QuilClip::createClip(clip->assetItem());
    other->setEndFrame(50);
    board->addClip(other);
    transport_->setStoryboardMode(true);
    EXPECT_EQ(player_->currentItem(), board->playerItem());
    EXPECT_NEAR(player_->currentItem()->duration().seconds(), 2.0, 1e-9);
    // A trim of a storyboard clip replaces the storyboard's item; the player follows.
    other->setEndFrame(25);
    EXPECT_EQ(player_->currentItem(), board->playerItem());
    EXPECT_NEAR(player_->currentItem()->duration().seconds(), 1.0, 1e-9);
    transport_->setStoryboardMode(false);
    EXPECT_EQ(player_->currentItem()->composition(), pool_->composition());
    transport_->setStoryboard(nullptr);
    board->removeClip(other);
}

TEST_F(TransportTest, TrimStartKeepsTheSameMediaFrameUnderThePlayhead) {
    QuilClipRef clip = AddClip(0, 200);
    Playhead(60);
    transport_->trimStart();
    EXPECT_EQ(clip->startFrame(), 60);
    EXPECT_EQ(transport_->timeSec(), 0.0f);
    transport_->resetTrim();
    EXPECT_EQ(clip->startFrame(), 0);
    EXPECT_EQ(clip->endFrame(), 250);
    EXPECT_NEAR(transport_->timeSec(), 60 / 25.0, 1e-6);
}

TEST_F(TransportTest, HoverReturnsAndPlaysFromTheTimeBeforeHovering) {
    AddClip(0, 250);
    player_->now = MediaTime::make(2, 1);
    transport_->setHoverMode(true);
    transport_->setHoverTime(7.0);
    EXPECT_EQ(player_->now.seconds(), 7.0);
    transport_->stepForward();  // no steps while hovering
    EXPECT_EQ(player_->steps, 0);
    transport_->togglePlay();
    EXPECT_FALSE(transport_->hoverMode());
    EXPECT_EQ(player_->now.seconds(), 2.0);
    EXPECT_EQ(player_->rate(), 1.0f);
}

TEST(TransportTexts, TimeCodes) {
    struct Case {
        int64_t frames;
        double fps;
        bool drop;
        const char* text;
    };
    const Case cases[] = {
        {1, 25, false, "00:00:00:01"},
        {1800, 30000.0 / 1001, true, "00:01:00;02"},
        {1, 30000.0 / 1001, true, "00:00:00;01"},
        {4, 120, false, "00:00:00:001"},     // counted at 30
        {240, 120, false, "00:00:02:000"},
        {1200, 20, false, "00:01:00.00"},    // counted at 30 without dropping
        {12000, 20, false, "00:10:00.00"},
        {4500, 75, false, "00:01:00:00"},
        {150, 12.5, false, "00:00:12:00"},
        {150, 17, false, "00:00:08.24"},     // a whole rate without a standard
        {25 * 3600 + 24, 25, false, "01:00:00:24"},
    };
    for (const Case& c : cases) EXPECT_EQ(TransportObject::framesToHMSF(c.frames, c.fps, c.drop), c.text) << c.frames << "@" << c.fps;
    EXPECT_EQ(TransportObject::secondsToHMSF(60.0, 20, false), "00:01:00.00");
}

TEST_F(TransportTest, TimeTextWithoutAClipCountsAtThirty) {
    player_->tick(1.0);
    EXPECT_EQ(transport_->timePos(), "00:00:01:00");
    AddClip(0, 250);
    Playhead(26);
    EXPECT_EQ(transport_->timePos(), "00:00:01:01");
}

// ---- the composition player under the transport ----

class RealPlayerTest : public ::testing::Test {
protected:
    void SetUp() override { InstallEngineBridgeFactory(); }
    void TearDown() override {
        SetBridgeFactory({});
        MainQueuePump();
    }
};

int Grey(const PixelBufferRef& buffer) { return buffer->baseAddress()[10 * buffer->bytesPerRow() + 40 + 1]; }

// The grey level of the movie's own frame n, decoded to 32-bit ARGB as compositions get it.
int MovieGrey(const std::string& path, int n) {
    const MediaAssetRef asset = MediaAsset::createWithPath(path);
    auto reader = AssetReader::create(asset);
    const auto track = asset->tracksWithMediaType(MediaType::Video).front();
    reader->setTimeRange({MediaTime::make(n, 25), MediaTime::positiveInfinity()});
    OutputSettings settings;
    settings.pixelFormat = PixelFormat::ARGB32;
    auto output = AssetReaderTrackOutput::create(track, settings);
    reader->addOutput(output);
    reader->startReading();
    const SampleBufferRef sample = output->copyNextSampleBuffer();
    reader->cancelReading();
    return sample && sample->imageBuffer ? Grey(sample->imageBuffer) : -1;
}

TEST_F(RealPlayerTest, ExactSeekStepAndPlay) {
    const std::string movie = TestMovies::Path("model_25.mov");
    int ref[75];
    for (int n : {0, 28, 39, 40, 41, 50, 60, 73, 74}) ref[n] = MovieGrey(movie, n);
    ASSERT_NE(ref[40], ref[39]);
    ASSERT_NE(ref[40], ref[41]);
    ASSERT_NE(ref[74], ref[73]);
    auto pool = QuilMediaPool::create();
    pool->addFile(movie);
    ASSERT_TRUE(MainQueuePumpUntil([&] { return pool->addFilesCompleted(); }, kHangGuard));
    ASSERT_EQ(pool->clips().size(), 1u);
    auto player = CompositionPlayer::create();
    int frames = 0;
    player->setFrameHandler([&](const PixelBufferRef&, MediaTime) { ++frames; });
    auto transport = TransportObject::create(player);
    transport->setMediaPool(pool);
    transport->setClip(pool->clips()[0]);
    ASSERT_EQ(player->status(), PlayerStatus::ReadyToPlay);
    EXPECT_FALSE(transport->offline());
    ASSERT_TRUE(MainQueuePumpUntil([&] { return frames > 0; }, kHangGuard));
    EXPECT_EQ(Grey(player->shownFrame()), ref[0]);

    bool done = false;
    player->seekToTime(MediaTime::make(40, 25), [&](bool finished) { done = finished; });
    ASSERT_TRUE(MainQueuePumpUntil([&] { return done; }, kHangGuard));
    EXPECT_EQ(Grey(player->shownFrame()), ref[40]);
    EXPECT_EQ(player->currentTime(), MediaTime::make(40, 25));

    transport->stepForward();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return player->currentTime() == MediaTime::make(41, 25); }, kHangGuard));
    EXPECT_TRUE(MainQueuePumpUntil([&] { return Grey(player->shownFrame()) == ref[41]; }, kHangGuard)) << "frame 41 shown";
    transport->stepReverse();
    transport->stepReverse();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return player->currentTime() == MediaTime::make(39, 25); }, kHangGuard));
    EXPECT_TRUE(MainQueuePumpUntil([&] { return Grey(player->shownFrame()) == ref[39]; }, kHangGuard)) << "frame 39 shown";

    // A seek past the end shows the last frame and rests on its start, from which steps count.
    done = false;
    player->seekToTime(MediaTime::make(10, 1), [&](bool finished) { done = finished; });
    EXPECT_EQ(player->currentTime(), MediaTime::make(74, 25));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return done; }, kHangGuard));
    EXPECT_EQ(Grey(player->shownFrame()), ref[74]);
    EXPECT_EQ(player->currentTime(), MediaTime::make(74, 25));
    transport->stepReverse();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return player->currentTime() == MediaTime::make(73, 25); }, kHangGuard));
    EXPECT_TRUE(MainQueuePumpUntil([&] { return Grey(player->shownFrame()) == ref[73]; }, kHangGuard)) << "frame 73 shown";

    // Paused, the player rests on the frame on screen: the time is that frame's and the
    // picture is that frame's picture, at once and once the worker has settled.
    auto pausedOnShownFrame = [&] {
        EXPECT_EQ(player->currentTime(), player->shownTime());
        EXPECT_TRUE(MainQueuePumpUntil([&] { return player->workerIdle(); }, kHangGuard)) << "the paused worker to settle";
        MainQueuePump();
        EXPECT_EQ(player->currentTime(), player->shownTime());
        const int index = int(std::llround(player->shownTime().seconds() * 25));
        EXPECT_EQ(Grey(player->shownFrame()), MovieGrey(movie, index)) << index;
        return index;
    };

    // Play from 1 s: the playhead moves on the main queue and the shown frames follow.
    transport->seekTo(MediaTime::make(1, 1));
    ASSERT_TRUE(MainQueuePumpUntil([&] { return Grey(player->shownFrame()) == MovieGrey(movie, 25); }, kHangGuard));
    transport->togglePlay();
    EXPECT_TRUE(transport->playing());
    ASSERT_TRUE(MainQueuePumpUntil([&] { return transport->timeSec() > 1.2f && player->shownTime().seconds() > 1.1; }, kHangGuard));
    transport->togglePlay();
    EXPECT_FALSE(transport->playing());
    MainQueuePump();
    EXPECT_GT(pausedOnShownFrame(), 27);

    // Pauses at any moment of a frame's wait, over and over: none shows a frame after the
    // pause took its time.
    for (int i = 0; i < 12; ++i) {
        if (player->currentTime() > MediaTime::make(2, 1)) {
            done = false;
            player->seekToTime(MediaTime::make(1, 1), [&](bool finished) { done = finished; });
            ASSERT_TRUE(MainQueuePumpUntil([&] { return done; }, kHangGuard));
        }
        const uint64_t shownBefore = player->shownFrames();
        transport->togglePlay();
        // Play is under way once it has shown a frame; the pause then comes at a varied point
        // of a 40 ms frame's decode or wait.
        ASSERT_TRUE(MainQueuePumpUntil([&] { return player->shownFrames() > shownBefore; }, kHangGuard)) << "a frame of the play";
        std::this_thread::sleep_for(std::chrono::milliseconds(7 * i % 40));
        transport->togglePlay();
        ASSERT_FALSE(transport->playing());
        pausedOnShownFrame();
    }

    // Played to its end, the player pauses by itself; play then starts again at 0.
    player->seekToTime(MediaTime::make(70, 25), nullptr);
    ASSERT_TRUE(MainQueuePumpUntil([&] { return Grey(player->shownFrame()) == MovieGrey(movie, 70); }, kHangGuard));
    transport->togglePlay();
    ASSERT_TRUE(MainQueuePumpUntil([&] { return !transport->playing(); }, kHangGuard));
    EXPECT_EQ(Grey(player->shownFrame()), ref[74]);
    EXPECT_EQ(pausedOnShownFrame(), 74);
    transport->togglePlay();
    EXPECT_TRUE(transport->playing());
    ASSERT_TRUE(MainQueuePumpUntil([&] { return transport->timeSec() < 1.0f; }, kHangGuard));
    transport->togglePlay();
    MainQueuePump();

    // Reverse: from frame 50 backwards at -0.5 (slow enough that a loaded or instrumented
    // run still shows a frame before the clock reaches 0).
    player->seekToTime(MediaTime::make(50, 25), nullptr);
    ASSERT_TRUE(MainQueuePumpUntil([&] { return Grey(player->shownFrame()) == ref[50]; }, kHangGuard));
    player->setRate(-0.5f);
    ASSERT_TRUE(MainQueuePumpUntil([&] { return player->shownTime() < MediaTime::make(45, 25); }, kHangGuard));
    player->setRate(0);
    MainQueuePump();
    const int back = pausedOnShownFrame();
    EXPECT_LT(back, 45);
    EXPECT_GT(back, 0);
}

}  // namespace
