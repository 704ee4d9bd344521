// One frame everywhere in the window: on movies whose frames lie off a constant rate (a long first
// frame, a gap in the middle, steps alternating between 25 and 45 ms) and on a constant-rate
// control, the picture the player shows, the transport's frame and its time code name the same
// frame after every ruler click, hover and step, steps visit every frame once in order, and In
// and Out take the frame on screen. The pictures carry their frame number as a row of black and
// white blocks, read back from the frames the player shows.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ModelTestSupport.h"
#include "MovieRecipes.h"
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
namespace fs = std::filesystem;

namespace {

struct NumberedMovie {
    const char* name;
    const char* pts;  // each frame's time in 90 kHz ticks; empty: 30 fps as made
    int frames;
};

const NumberedMovie kMovies[] = {
    {"constant_30", "", 150},
    // A phone's first frame of 0.1756 s, then 1/30 s.
    {"long_first_frame", "if(eq(N,0),0,15804+3000*(N-1))", 150},
    // A step of 7/30 s after frame 99.
    {"gap_after_99", "3000*N+if(gte(N,100),18000,0)", 150},
    // Steps of 25 and 45 ms in turn.
    {"alternating_25_45", "floor(N/2)*6300+mod(N,2)*2250", 150},
};

void PrintTo(const NumberedMovie& m, std::ostream* out) { *out << m.name; }

// A 160x96 H.264 movie whose pictures carry their frame numbers, with the frame times `pts`.
void MakeNumberedMovie(const NumberedMovie& m, const std::string& path) {
    std::string filter = NumberFilter();
    std::string timing = "-r 30 ";
    if (*m.pts) {
        filter += ",settb=1/90000,setpts='" + std::string(m.pts) + "'";
        timing = "-fps_mode passthrough -enc_time_base 1/90000 -video_track_timescale 90000 ";
    }
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=gray:size=160x96:rate=30 -vf \"trim=end_frame=" +
                                std::to_string(m.frames) + "," + filter + "\" " + timing +
                                "-c:v libx264 -bf 0 -crf 8 -pix_fmt yuv420p {out}";
    const std::string name = fs::path(path).filename().string();
    std::string failed;
    const std::string made = MovieRecipes::MadeOnce({name.c_str(), {command}}, &failed);
    ASSERT_FALSE(made.empty()) << failed;
    fs::copy_file(made, path, fs::copy_options::overwrite_existing);
}

class WindowFrames : public ::testing::TestWithParam<NumberedMovie> {
protected:
    void SetUp() override {
        InstallEngineBridgeFactory();
        const NumberedMovie& m = GetParam();
        const std::string movie = (fs::path(ModelTest::NewFolder(std::string("window_frames_") + m.name)) / (std::string(m.name) + ".mp4")).string();
        MakeNumberedMovie(m, movie);
        item_ = QuilAssetItem::createWithURLAsset(MediaAsset::createWithPath(movie));
        ASSERT_TRUE(item_);
        ASSERT_EQ(item_->frameCount(), m.frames);
        ASSERT_EQ(item_->followsFrameTable(), *m.pts != 0) << "the movie's frames lie as made";
        clip_ = QuilClip::createClip(item_);
        pool_ = QuilMediaPool::create();
        player_ = CompositionPlayer::create();
        transport_ = TransportObject::create(player_);
        transport_->setMediaPool(pool_);
        transport_->setClip(clip_);
        ASSERT_EQ(player_->status(), PlayerStatus::ReadyToPlay);
        ASSERT_TRUE(MainQueuePumpUntil([&] { return NumberOf(player_->shownFrame()) == 0; }, 60s)) << "the first frame shown";
    }
    void TearDown() override {
        if (transport_) transport_->setClip(nullptr);
        transport_.reset();
        player_.reset();
        SetBridgeFactory({});
        MainQueuePump();
    }

    // Waits until the player has shown a frame since `shownBefore` and the transport reports
    // the time the player rests on.
    void settle(uint64_t shownBefore, const std::string& what) {
        ASSERT_TRUE(MainQueuePumpUntil(
            [&] {
                return player_->shownFrames() > shownBefore && transport_->timeSec() == float(player_->currentTime().seconds());
            },
            60s))
            << "awaited the picture and the playhead after " << what;
    }
    // Waits until the picture shows frame n (after an item change, whose first picture may be
    // the clip's start).
    void awaitPicture(int n, const std::string& what) {
        ASSERT_TRUE(MainQueuePumpUntil(
            [&] { return NumberOf(player_->shownFrame()) == n && transport_->timeSec() == float(player_->currentTime().seconds()); },
            60s))
            << "awaited frame " << n << " on screen after " << what << "; it shows " << NumberOf(player_->shownFrame());
    }
    // The picture, the transport's frame and the time code name one frame; that frame.
    int oneFrame(const std::string& where) {
        const int shown = NumberOf(player_->shownFrame());
        EXPECT_EQ(transport_->playheadFrame(), shown) << where << ": the transport's frame against the picture";
        EXPECT_EQ(transport_->timePos(), TransportObject::clipFrameToHMSF(*clip_, shown, clip_->startFrame()))
            << where << ": the time code against the picture (frame " << shown << ")";
        return shown;
    }
    // `count` steps of one frame (+1 or -1 each); every step shows the next frame of the movie.
    void stepAll(int count, int direction, const std::string& where) {
        int previous = NumberOf(player_->shownFrame());
        for (int i = 1; i <= count; ++i) {
            const uint64_t before = player_->shownFrames();
            if (direction > 0)
                transport_->stepForward();
            else
                transport_->stepReverse();
            const std::string what = where + ", step " + std::to_string(direction * i);
            settle(before, what);
            if (HasFatalFailure()) return;
            const int shown = oneFrame(what);
            ASSERT_EQ(shown, previous + direction) << what << ": a frame skipped or shown twice";
            previous = shown;
        }
    }
    // A ruler click at `seconds` of the item, as the timeline sends it: the frame whose span
    // holds that time is shown.
    int rulerClick(double seconds) {
        const uint64_t before = player_->shownFrames();
        const int64_t expected = item_->frameAtSeconds(seconds);
        transport_->seekTo(clip_->snapPlayhead(seconds - clip_->startTimeSeconds()));
        const std::string what = "a ruler click at " + std::to_string(seconds) + " s";
        settle(before, what);
        const int shown = oneFrame(what);
        EXPECT_EQ(shown, expected) << what << ": the frame whose span holds the time";
        return shown;
    }

    QuilAssetItemRef item_;
    QuilClipRef clip_;
    std::shared_ptr<QuilMediaPool> pool_;
    std::shared_ptr<CompositionPlayer> player_;
    std::shared_ptr<TransportObject> transport_;
};

TEST_P(WindowFrames, RulerClicksAndStepsShowEveryFrameOnceWithItsTimeCode) {
    const double length = item_->frameSeconds(item_->frameCount());
    // Three places of the ruler, each between two frames' starts.
    for (double at : {0.02, 0.37, 0.71}) {
        const double seconds = at * length + 0.004;
        rulerClick(seconds);
        if (HasFatalFailure()) return;
        stepAll(30, +1, "from " + std::to_string(seconds) + " s");
        if (HasFatalFailure()) return;
        stepAll(30, -1, "back to " + std::to_string(seconds) + " s");
        if (HasFatalFailure()) return;
    }
    if (GetParam().name == std::string("long_first_frame")) {
        // A step across the long first frame moves the time code by its length: 0.1756 s, read
        // in milliseconds (the clip is off its rate's grid).
        rulerClick(0.0);
        const uint64_t before = player_->shownFrames();
        transport_->stepForward();
        settle(before, "a step from frame 0");
        EXPECT_EQ(transport_->timePos(), "00:00:00.175");
    }
}

TEST_P(WindowFrames, HoverShowsTheFrameUnderThePointer) {
    transport_->setHoverMode(true);
    for (double seconds : {0.15, 1.71, 3.333}) {
        const uint64_t before = player_->shownFrames();
        transport_->setHoverTime(seconds);
        ASSERT_TRUE(MainQueuePumpUntil(
            [&] { return player_->shownFrames() > before && transport_->hoverTimeSec() == float(player_->currentTime().seconds()); },
            60s))
            << "awaited the hover picture at " << seconds << " s";
        const int shown = oneFrame("hover at " + std::to_string(seconds) + " s");
        EXPECT_EQ(shown, item_->frameAtSeconds(seconds)) << "hover at " << seconds << " s";
    }
    transport_->setHoverMode(false);
}

TEST_P(WindowFrames, InAndOutTakeTheFrameOnScreen) {
    // In on a frame reached by a click and steps: it becomes the first frame kept and stays on
    // screen.
    const double length = item_->frameSeconds(item_->frameCount());
    const int clicked = rulerClick(0.3 * length);
    stepAll(7, +1, "to In");
    if (HasFatalFailure()) return;
    const int in = clicked + 7;
    transport_->trimStart();
    EXPECT_EQ(clip_->startFrame(), in) << "In on frame " << in;
    awaitPicture(in, "In");
    if (HasFatalFailure()) return;
    oneFrame("after In");
    // Steps in the trimmed clip, then Out: the frame shown becomes the end, the picture goes to
    // the last frame kept.
    stepAll(20, +1, "in the trimmed clip");
    if (HasFatalFailure()) return;
    const int out = in + 20;
    transport_->trimEnd();
    EXPECT_EQ(clip_->endFrame(), out) << "Out on frame " << out;
    awaitPicture(out - 1, "Out");
    if (HasFatalFailure()) return;
    EXPECT_EQ(oneFrame("Out"), out - 1);
    // From the end, a step back moves picture and time code to the frame before.
    const uint64_t before = player_->shownFrames();
    transport_->stepReverse();
    settle(before, "a step back from the end");
    EXPECT_EQ(oneFrame("a step back from the end"), out - 2);
    // A ruler click inside the trimmed range, then steps back to the first frame kept.
    const int mid = rulerClick(0.5 * (clip_->startTimeSeconds() + clip_->endTimeSeconds()));
    stepAll(mid - in, -1, "to the first frame kept");
}

INSTANTIATE_TEST_SUITE_P(Movies, WindowFrames, ::testing::ValuesIn(kMovies), [](const auto& info) { return std::string(info.param.name); });

}  // namespace
