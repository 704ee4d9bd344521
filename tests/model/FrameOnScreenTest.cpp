// The frame on screen and its time code. On numbered movies whose frames lie on a constant rate
// or off it (a phone's 33.32 ms steps, steps of 25 and 45 ms in turn, a long first frame, a gap),
// no two frames share a time code, counted from the start or from In, and after Out, go to end,
// In, Reset and a change of the range by times (a handle drag's), the picture the player shows,
// the transport's frame and its time code name the same frame; the next step moves both.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "TestMovies.h"
#include "model/QuilEngineBridge.h"
#include "model/QuilMediaPool.h"
#include "model/TransportObject.h"
#include "platform/Dispatch.h"
#include "platform/Player.h"
#include "../support/NumberedPictures.h"

using namespace QuilModel;
using namespace QuilPlatform;
using namespace std::chrono_literals;
using namespace numbered_pictures;

namespace frame_on_screen_test {

struct NumberedMovie {
    const char* name;
    const char* rate;  // the rate the frames are made at (and stored at, without `pts`)
    const char* pts;   // each frame's time in 90 kHz ticks; empty: the rate's grid
    int bFrames;
    int frames;
    bool sound;  // with a sound track from 0 s
    int digits;  // the time code's form: 0 the rate's frame count, else the digits after "."
    // A frame, the In it is counted from and its time code.
    struct Code {
        int frame, origin;
        const char* text;
    } codes[3];
};

const NumberedMovie kMovies[] = {
    {"constant_30", "30", "", 0, 120, false, 0, {{30, 0, "00:00:01:00"}, {31, 1, "00:00:01:00"}, {119, 0, "00:00:03:29"}}},
    {"b_frames_2997", "30000/1001", "", 3, 120, false, 0, {{30, 0, "00:00:01:00"}, {45, 10, "00:00:01:05"}, {119, 0, "00:00:03:29"}}},
    // A phone's steps of 33.32 ms: a rate of 30.01, faster than the 30 its format counts at.
    {"phone_3332", "30", "2999*N", 0, 120, false, 3, {{1, 0, "00:00:00.033"}, {31, 0, "00:00:01.032"}, {31, 1, "00:00:00.999"}}},
    {"alternating_25_45", "30", "floor(N/2)*6300+mod(N,2)*2250", 0, 120, false, 3,
     {{1, 0, "00:00:00.025"}, {2, 0, "00:00:00.070"}, {4, 3, "00:00:00.045"}}},
    {"long_first_frame", "30", "if(eq(N,0),0,15804+3000*(N-1))", 0, 120, false, 3,
     {{1, 0, "00:00:00.175"}, {2, 0, "00:00:00.208"}, {2, 1, "00:00:00.033"}}},
    {"gap_after_99", "30", "3000*N+if(gte(N,100),18000,0)", 0, 120, false, 3,
     {{99, 0, "00:00:03.300"}, {100, 0, "00:00:03.533"}, {100, 99, "00:00:00.233"}}},
    // On its rate's grid, but two frames to each count of the 30 it is counted at.
    {"constant_60", "60", "", 0, 120, false, 3, {{1, 0, "00:00:00.016"}, {60, 0, "00:00:01.000"}, {61, 1, "00:00:01.000"}}},
    // Steps of 25 and 45 ms whose first picture comes 20 ms after the sound: counted from the first
    // frame's own time, not from the movie's start.
    {"late_alternating", "30", "1800+floor(N/2)*6300+mod(N,2)*2250", 0, 120, true, 3,
     {{1, 0, "00:00:00.025"}, {2, 0, "00:00:00.070"}, {119, 0, "00:00:04.155"}}},
};

void PrintTo(const NumberedMovie& m, std::ostream* out) { *out << m.name; }

// A 160x96 H.264 movie whose pictures carry their frame numbers.
std::string MakeNumberedMovie(const NumberedMovie& m) {
    const std::string path = ModelTest::NewFolder(std::string("frame_on_screen_") + m.name) + "/" + m.name + ".mp4";
    std::string filter = NumberFilter();
    std::string timing = std::string("-r ") + m.rate + " ";
    if (*m.pts) {
        filter += ",settb=1/90000,setpts='" + std::string(m.pts) + "'";
        timing = "-fps_mode passthrough -enc_time_base 1/90000 -video_track_timescale 90000 ";
    }
    const std::string sound = m.sound ? " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5" : "";
    const std::string command = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=gray:size=160x96:rate=") + m.rate +
                                sound + " -vf \"trim=end_frame=" + std::to_string(m.frames) + "," + filter + "\" " + timing +
                                "-c:v libx264 -bf " + std::to_string(m.bFrames) + " -crf 8 -pix_fmt yuv420p " +
                                (m.sound ? "-c:a aac " : "") + "'" + path + "'";
    return std::system(command.c_str()) == 0 ? path : std::string();
}

class FrameOnScreen : public ::testing::TestWithParam<NumberedMovie> {
protected:
    void SetUp() override {
        InstallEngineBridgeFactory();
        const NumberedMovie& m = GetParam();
        const std::string movie = MakeNumberedMovie(m);
        ASSERT_FALSE(movie.empty()) << "the movie " << m.name << " made";
        item_ = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(movie));
        ASSERT_TRUE(item_);
        ASSERT_EQ(item_->frameCount(), m.frames);
        clip_ = QuilClip::createClip(item_);
    }
    void TearDown() override {
        if (transport_) transport_->setClip(nullptr);
        transport_.reset();
        player_.reset();
        SetBridgeFactory({});
        MainQueuePump();
    }
    std::string code(int frame) const { return TransportObject::clipFrameToHMSF(*clip_, frame, clip_->startFrame()); }

    void play() {
        pool_ = QuilMediaPool::create();
        player_ = CompositionPlayer::create();
        transport_ = TransportObject::create(player_);
        transport_->setMediaPool(pool_);
        transport_->setClip(clip_);
        ASSERT_EQ(player_->status(), PlayerStatus::ReadyToPlay);
        await(0, "the clip shown");
    }
    // The picture shows frame n and the transport reports the time the player rests on.
    void await(int n, const std::string& what) {
        ASSERT_TRUE(MainQueuePumpUntil(
            [&] { return NumberOf(player_->shownFrame()) == n && transport_->timeSec() == float(player_->currentTime().seconds()); }, 60s))
            << "awaited frame " << n << " on screen after " << what << "; it shows " << NumberOf(player_->shownFrame());
    }
    // The picture, the transport's frame, its playhead time and its time code name frame n.
    void oneFrame(int n, const std::string& what) {
        await(n, what);
        if (HasFatalFailure()) return;
        EXPECT_EQ(transport_->playheadFrame(), n) << what << ": the transport's frame";
        EXPECT_EQ(transport_->timePos(), code(n)) << what << ": the time code against the picture (frame " << n << ")";
        EXPECT_NEAR(player_->currentTime().seconds(), clip_->playheadTimeOfFrame(n).seconds(), 1e-4)
            << what << ": the player rests on the frame's start";
    }
    // A step (+1 or -1) shows frame n; at the clip's end or start a step shows the same frame
    // again (the player shows it anew, so the check waits for that).
    void step(int direction, int n, const std::string& what) {
        const uint64_t before = player_->shownFrames();
        direction > 0 ? transport_->stepForward() : transport_->stepReverse();
        ASSERT_TRUE(MainQueuePumpUntil([&] { return player_->shownFrames() > before; }, 60s)) << "a frame after " << what;
        oneFrame(n, what);
    }
    void seekToFrame(int n) {
        transport_->seekTo(clip_->playheadTimeOfFrame(n));
        oneFrame(n, "a seek to frame " + std::to_string(n));
    }

    QuilAssetItemRef item_;
    QuilClipRef clip_;
    std::shared_ptr<QuilMediaPool> pool_;
    std::shared_ptr<CompositionPlayer> player_;
    std::shared_ptr<TransportObject> transport_;
};

TEST_P(FrameOnScreen, EveryFrameHasATimeCodeOfItsOwn) {
    const NumberedMovie& m = GetParam();
    EXPECT_EQ(item_->timeCodeDigits(), m.digits) << "the form of the time code";
    for (const auto& c : m.codes) EXPECT_EQ(TransportObject::clipFrameToHMSF(*clip_, c.frame, c.origin), c.text) << c.frame << " from " << c.origin;
    for (int origin : {0, 1, 7}) {
        std::string previous;
        for (int n = origin; n < m.frames; ++n) {
            const std::string text = TransportObject::clipFrameToHMSF(*clip_, n, origin);
            // Time codes of one form read in the order of their times.
            EXPECT_LT(previous, text) << "frame " << n << " from " << origin << " after frame " << n - 1;
            previous = text;
        }
    }
}

TEST_P(FrameOnScreen, OutGoToEndInResetAndRangeChangesLeaveTheTimeCodeOnThePicture) {
    play();
    if (HasFatalFailure()) return;
    seekToFrame(40);
    step(+1, 41, "a step to 41");
    step(+1, 42, "a step to 42");
    step(+1, 43, "a step to 43");
    if (HasFatalFailure()) return;

    // Out on 43: the picture and the time code go to the last frame kept; the next steps move
    // both, and none passes the end.
    transport_->trimEnd();
    EXPECT_EQ(clip_->endFrame(), 43);
    oneFrame(42, "Out on 43");
    step(+1, 42, "a step on from the end");
    step(-1, 41, "a step back from the end");
    step(+1, 42, "a step to the end again");
    if (HasFatalFailure()) return;

    // Go to end from elsewhere: the last frame kept, then steps from it.
    seekToFrame(12);
    transport_->seekToEnd();
    oneFrame(42, "go to end");
    step(+1, 42, "a step on from go to end");
    step(-1, 41, "a step back from go to end");
    if (HasFatalFailure()) return;

    // In on 10: the picture stays and the time code counts from it.
    seekToFrame(10);
    transport_->trimStart();
    EXPECT_EQ(clip_->startFrame(), 10);
    oneFrame(10, "In on 10");
    EXPECT_EQ(transport_->timePos(), TransportObject::clipFrameToHMSF(*clip_, 10, 10));
    transport_->seekToEnd();
    oneFrame(42, "go to end after In");
    step(-1, 41, "a step back from the end after In");
    step(+1, 42, "a step to the end after In");
    if (HasFatalFailure()) return;

    // Reset: the same frame stays under the playhead, counted from the movie's start.
    transport_->resetTrim();
    EXPECT_EQ(clip_->startFrame(), 0);
    EXPECT_EQ(clip_->endFrame(), GetParam().frames);
    oneFrame(42, "Reset");
    step(+1, 43, "a step after Reset");
    if (HasFatalFailure()) return;

    // A drag of the end handle to before the playhead (the range set by times, as the timeline
    // sets it), then one of the start handle: the picture goes to the last frame kept.
    clip_->setEditing(true);
    clip_->setEditing(false);
    clip_->setEndTime(clip_->framesToTime(30));
    EXPECT_EQ(clip_->endFrame(), 30);
    oneFrame(29, "the end dragged to 30");
    clip_->setStartTime(clip_->framesToTime(20));
    EXPECT_EQ(clip_->startFrame(), 20);
    oneFrame(29, "the start dragged to 20");
    step(+1, 29, "a step on from the dragged end");
    step(-1, 28, "a step back from the dragged end");
}

INSTANTIATE_TEST_SUITE_P(Movies, FrameOnScreen, ::testing::ValuesIn(kMovies), [](const auto& info) { return std::string(info.param.name); });

// The real camera clip (29.97 fps, on its rate's grid) keeps the rate's frame count.
TEST(FrameOnScreenCamera, ACameraClipOnItsGridCountsFrames) {
    const std::string path = TestMovies::CameraClip();
    if (path.empty()) GTEST_SKIP() << "no camera clip on this machine";
    auto item = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(path));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->timeCodeDigits(), 0);
    auto clip = QuilClip::createClip(item);
    EXPECT_EQ(TransportObject::clipFrameToHMSF(*clip, 30, 0), "00:00:01:00");
}

}  // namespace frame_on_screen_test
